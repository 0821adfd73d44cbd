// A structured planar triangulation for the point location tests and
// benchmarks: m x m squares of the frame, each split along its diagonal into
// (a, b, c) and (c, d, a), with neighbour links, incident triangles and a
// seed grid.  The arrays live in the fixture; the record points into them.
#ifndef NORVANE_TESTS_SUPPORT_D2D_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_D2D_FIXTURE_H

#include <cmath>
#include <vector>

#include "common/d2d.h"

namespace nvtest {

struct d2d_grid_fixture {
    int m = 0;
    double lo = 0, h = 0;  // frame coordinate of the first line and square edge
    std::vector<d2d_vertex> vertices;
    std::vector<d2d_triangle> triangles;
    std::vector<int32_t> grid;
    d2d_triangulation t = {};

    int vertex(int i, int j) const { return 1 + i * (m + 1) + j; }
    // Lower (a, b, c) and upper (c, d, a) triangle of square (i, j).
    int lower(int i, int j) const { return 1 + 2 * (i * m + j); }
    int upper(int i, int j) const { return 2 + 2 * (i * m + j); }

    // The squares cover [lo, lo + m h]^2 of the frame; the uv plane is the
    // frame scaled by `scale` (uv = U / scale).
    void build(int squares, double first, double edge, double scale = 1.0)
    {
        m = squares;
        lo = first;
        h = edge;
        vertices.assign(static_cast<size_t>((m + 1) * (m + 1) + 1), d2d_vertex{});
        triangles.assign(static_cast<size_t>(2 * m * m + 1), d2d_triangle{});
        for (int i = 0; i <= m; ++i)
            for (int j = 0; j <= m; ++j) {
                d2d_vertex &v = vertices[vertex(i, j)];
                v.u = lo + i * h;
                v.v = lo + j * h;
                v.xyz[0] = v.u;
                v.xyz[1] = v.v;
                v.flags = D2D_VERTEX_INSERTED | D2D_VERTEX_GIVEN;
            }
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) {
                const int a = vertex(i, j), b = vertex(i + 1, j);
                const int c = vertex(i + 1, j + 1), d = vertex(i, j + 1);
                d2d_triangle &l = triangles[lower(i, j)];
                l.v[0] = a, l.v[1] = b, l.v[2] = c;
                l.nb[0] = i + 1 < m ? upper(i + 1, j) : 0;
                l.nb[1] = upper(i, j);
                l.nb[2] = j > 0 ? upper(i, j - 1) : 0;
                d2d_triangle &u = triangles[upper(i, j)];
                u.v[0] = c, u.v[1] = d, u.v[2] = a;
                u.nb[0] = i > 0 ? lower(i - 1, j) : 0;
                u.nb[1] = lower(i, j);
                u.nb[2] = j + 1 < m ? lower(i, j + 1) : 0;
                for (int k = 0; k < 3; ++k) {
                    vertices[l.v[k]].triangle = lower(i, j);
                    vertices[u.v[k]].triangle = upper(i, j);
                }
            }
        t = d2d_triangulation{};
        t.vertices = vertices.data();
        t.triangles = triangles.data();
        t.vertex_count = t.vertex_capacity = static_cast<int32_t>(vertices.size() - 1);
        t.triangle_count = t.triangle_capacity = static_cast<int32_t>(triangles.size() - 1);
        t.scale_u = t.scale_v = scale;
        t.step_u = t.step_v = 1.0 / scale;
        t.box_umin = t.box_vmin = lo;
        t.box_umax = t.box_vmax = lo + m * h;
        t.neighbours_valid = 1;
        build_seed_grid();
    }

    // Square grid of side ceil(sqrt((capacity + 1) / 10)) + 1 over the
    // frame [0, 10000]^2; a later vertex overwrites an earlier one.
    void build_seed_grid()
    {
        const int side = static_cast<int>(std::ceil(std::sqrt((t.vertex_capacity + 1) / 10.0))) + 1;
        grid.assign(static_cast<size_t>(side) * side, 0);
        t.grid = grid.data();
        t.grid_rows = t.grid_columns = side;
        t.cell_width = t.cell_height = 10000.0 / side;
        for (int k = 1; k <= t.vertex_count; ++k) {
            if (!vertices[k].triangle) continue;
            int i = static_cast<int>(vertices[k].u / t.cell_width);
            int j = static_cast<int>(vertices[k].v / t.cell_height);
            i = i < 0 ? 0 : i > side - 1 ? side - 1 : i;
            j = j < 0 ? 0 : j > side - 1 ? side - 1 : j;
            grid[static_cast<size_t>(i) * side + j] = k;
        }
    }
};

}  // namespace nvtest

#endif
