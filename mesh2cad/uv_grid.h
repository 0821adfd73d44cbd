// The uv bucket grid of a layout of triangles and the location of a point in
// it, shared by the flat surface (flat_surface.h) and the size records of the
// size-map transfer (mesh2cad_sizemap.h).  Both records carry the same grid
// fields (grid_columns, grid_rows, grid_cell_count, cell_width, cell_height,
// grid_u0, grid_v0, cell_start, entry_triangle, entry_count), their vertices
// as flat_surface_vertex records from 1, and answer corner_of(record, t, k)
// for corner k (0..2) of triangle t.
//
// The grid covers the uv box of the vertices with equal cells, about 51 per
// triangle; each cell lists, most recent first, the triangles whose uv box
// meets it.  The lists lie end to end in one array (cell c's at
// cell_start[c] .. cell_start[c + 1] - 1), counted before they are filled,
// so that the grid holds one number per entry and no spare room.  A point is
// located from its (clamped) cell outwards, ring by ring: the first triangle
// that holds it, else the triangle nearest to it (by the distance to its
// sides) in the first cell that lists any.
#ifndef NORVANE_MESH2CAD_UV_GRID_H
#define NORVANE_MESH2CAD_UV_GRID_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/geom.h"
#include "mesh2cad/flat_surface.h"
#include "norvane/alloc.h"

// Cells aimed at per triangle (at least 4 triangles), at most this many cells
// aimed at, and the most cells a grid keeps (both counts divided by 4 until
// it holds).
constexpr int32_t kUvGridCellsPerTriangle = 51;
constexpr int32_t kUvGridMinTriangles = 4;
constexpr double kUvGridAimedCells = 1000000.0;
constexpr int64_t kUvGridMaxCells = 1500000;
constexpr int32_t kUvGridShrink = 4;

// The cell of a coordinate along one axis, clamped to [0, n - 1] (0 for a
// cell of no width).
inline int32_t uv_grid_cell(double x, double origin, double width, int32_t n)
{
    if (!(width > 0.0)) return 0;
    const double c = std::floor((x - origin) / width);
    if (!(c >= 0.0)) return 0;
    return c >= n - 1 ? n - 1 : static_cast<int32_t>(c);
}

template <class R>
void uv_grid_free(R *r)
{
    norvane_free(r->cell_start);
    norvane_free(r->entry_triangle);
    r->cell_start = r->entry_triangle = nullptr;
    r->grid_cell_count = 0;
    r->entry_count = 0;
}

// The cells met by the uv box of triangle t: columns i0..i1, rows j0..j1.
struct uv_grid_span {
    int32_t i0, i1, j0, j1;
};

template <class R>
uv_grid_span uv_grid_span_of(const R *r, int32_t t)
{
    double tl[2] = {HUGE_VAL, HUGE_VAL}, th[2] = {-HUGE_VAL, -HUGE_VAL};
    for (int k = 0; k < 3; ++k) {
        const flat_surface_vertex &v = r->vertices[corner_of(r, t, k)];
        tl[0] = std::min(tl[0], v.u), tl[1] = std::min(tl[1], v.v);
        th[0] = std::max(th[0], v.u), th[1] = std::max(th[1], v.v);
    }
    return {uv_grid_cell(tl[0], r->grid_u0, r->cell_width, r->grid_columns),
            uv_grid_cell(th[0], r->grid_u0, r->cell_width, r->grid_columns),
            uv_grid_cell(tl[1], r->grid_v0, r->cell_height, r->grid_rows),
            uv_grid_cell(th[1], r->grid_v0, r->cell_height, r->grid_rows)};
}

// Counts the entries of every cell into cell_start[c]; false when the
// entries would not fit an int32_t.
template <class R>
bool uv_grid_count_entries(R *r)
{
    int64_t total = 0;
    for (int32_t t = 1; t <= r->triangle_count; ++t) {
        const uv_grid_span s = uv_grid_span_of(r, t);
        total += static_cast<int64_t>(s.i1 - s.i0 + 1) * (s.j1 - s.j0 + 1);
        if (total >= INT32_MAX) return false;
        for (int32_t i = s.i0; i <= s.i1; ++i)
            for (int32_t j = s.j0; j <= s.j1; ++j) ++r->cell_start[r->grid_rows * i + j];
    }
    r->entry_count = static_cast<int32_t>(total);
    return true;
}

// Turns the counts into the end of every cell's list, then lists the
// triangles in order, each one in front of the later ones: each cell lists
// its most recent triangle first, and cell_start[c] ends at the first entry
// of cell c (cell_start[grid_cell_count] holds the entry count).
template <class R>
void uv_grid_fill_entries(R *r)
{
    const int32_t count = r->grid_cell_count;
    for (int32_t c = 1; c <= count; ++c) r->cell_start[c] += r->cell_start[c - 1];
    for (int32_t t = 1; t <= r->triangle_count; ++t) {
        const uv_grid_span s = uv_grid_span_of(r, t);
        for (int32_t i = s.i0; i <= s.i1; ++i)
            for (int32_t j = s.j0; j <= s.j1; ++j) r->entry_triangle[--r->cell_start[r->grid_rows * i + j]] = t;
    }
}

// Builds the grid of the record's vertices and triangles.  0, -1 (no
// vertex), -5 (the record then has no grid).
template <class R>
int uv_grid_build(R *r)
{
    uv_grid_free(r);
    if (r->vertex_count < 1) return -1;
    double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
    for (int32_t k = 1; k <= r->vertex_count; ++k) {
        const flat_surface_vertex &v = r->vertices[k];
        lo[0] = std::min(lo[0], v.u), lo[1] = std::min(lo[1], v.v);
        hi[0] = std::max(hi[0], v.u), hi[1] = std::max(hi[1], v.v);
    }
    const double du = hi[0] - lo[0], dv = hi[1] - lo[1];
    const double m = std::min(static_cast<double>(kUvGridCellsPerTriangle) *
                                  std::max(r->triangle_count, kUvGridMinTriangles),
                              kUvGridAimedCells);
    if (!(du >= 0.0) || !(dv >= 0.0)) return -1;
    // A layout of no width along one axis gets one row (or column) of cells
    // along the other; a single point one cell.
    const double h = du * dv > 0.0 ? std::sqrt(du * dv / m) : std::max(du, dv) / m;
    const auto cells = [h](double extent) {
        const double n = h > 0.0 ? std::floor(extent / h) : 1.0;
        return n >= 1.0 ? static_cast<int32_t>(std::min(n, static_cast<double>(INT32_MAX))) : 1;
    };
    int32_t columns = cells(du), rows = cells(dv);
    while (static_cast<int64_t>(columns) * rows > kUvGridMaxCells) {
        columns = std::max(1, columns / kUvGridShrink);
        rows = std::max(1, rows / kUvGridShrink);
    }
    r->grid_columns = columns;
    r->grid_rows = rows;
    r->cell_width = du / columns;
    r->cell_height = dv / rows;
    r->grid_u0 = lo[0];
    r->grid_v0 = lo[1];
    const int32_t count = columns * rows;
    r->cell_start = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(count) + 1, sizeof(int32_t)));
    if (!r->cell_start) return -5;
    r->grid_cell_count = count;
    if (!uv_grid_count_entries(r)) {
        uv_grid_free(r);
        return -5;
    }
    r->entry_triangle =
        static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(std::max(r->entry_count, 1)) * sizeof(int32_t)));
    if (!r->entry_triangle) {
        uv_grid_free(r);
        return -5;
    }
    uv_grid_fill_entries(r);
    return 0;
}

// The triangle that holds the uv point, else the nearest one of the first
// cell that lists any; 0 when the grid lists no triangle.
template <class R>
int32_t uv_grid_locate(const R *r, const double uv[2])
{
    if (!r->cell_start || r->grid_cell_count < 1) return 0;
    const int32_t columns = r->grid_columns, rows = r->grid_rows;
    const int32_t i0 = uv_grid_cell(uv[0], r->grid_u0, r->cell_width, columns);
    const int32_t j0 = uv_grid_cell(uv[1], r->grid_v0, r->cell_height, rows);
    int32_t candidate = 0;
    double best = HUGE_VAL;
    // The triangles of one cell: the first holding the point is the answer
    // (1), else the nearest so far becomes the candidate.
    const auto scan = [&](int32_t i, int32_t j) {
        const int32_t c = rows * i + j;
        for (int32_t e = r->cell_start[c]; e < r->cell_start[c + 1]; ++e) {
            const int32_t t = r->entry_triangle[e];
            double p[3][2];
            for (int k = 0; k < 3; ++k) flat_vertex_uv(&r->vertices[corner_of(r, t, k)], p[k]);
            const double s = flat_uv_area(p[0], p[1], p[2]) >= 0.0 ? 1.0 : -1.0;
            if (s * flat_uv_area(uv, p[1], p[2]) >= 0.0 && s * flat_uv_area(uv, p[2], p[0]) >= 0.0 &&
                s * flat_uv_area(uv, p[0], p[1]) >= 0.0) {
                candidate = t;
                return true;
            }
            double d = HUGE_VAL, ignored = 0.0;
            for (int k = 0; k < 3; ++k) d = std::min(d, point_segment_dist2_2d(uv, p[k], p[(k + 1) % 3], &ignored));
            if (d < best) {
                best = d;
                candidate = t;
            }
        }
        return false;
    };
    const int32_t radius = std::max(columns, rows);
    for (int32_t ring = 0; ring <= radius; ++ring) {
        for (int32_t i = i0 - ring; i <= i0 + ring; ++i) {
            if (i < 0 || i >= columns) continue;
            const bool whole = i == i0 - ring || i == i0 + ring;
            for (int32_t j = j0 - ring; j <= j0 + ring; j += whole ? 1 : std::max(2 * ring, 1)) {
                if (j < 0 || j >= rows) continue;
                if (scan(i, j)) return candidate;
                if (candidate) return candidate;
            }
        }
    }
    return candidate;
}

// The barycentric coordinates (lambda_b, lambda_c) of a uv point in the uv
// triangle (a, b, c) (an affine extrapolation outside it).
inline void uv_barycentric(const double uv[2], const double a[2], const double b[2], const double c[2],
                           double *lambda_b, double *lambda_c)
{
    *lambda_b = ((c[1] - a[1]) * (uv[0] - a[0]) - (c[0] - a[0]) * (uv[1] - a[1])) /
                ((c[1] - a[1]) * (b[0] - a[0]) - (c[0] - a[0]) * (b[1] - a[1]));
    *lambda_c = ((uv[0] - a[0]) * (b[1] - a[1]) - (b[0] - a[0]) * (uv[1] - a[1])) /
                ((c[0] - a[0]) * (b[1] - a[1]) - (c[1] - a[1]) * (b[0] - a[0]));
}

#endif
