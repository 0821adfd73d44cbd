// Helpers of the patch mesher tests: synthetic size functions, a builder of
// boundary triangulations, and checks of a patch mesh's validity.
#ifndef NORVANE_TESTS_SUPPORT_PATCH_TEST_H
#define NORVANE_TESTS_SUPPORT_PATCH_TEST_H

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/int_array.h"
#include "patchmesh/patch_mesh.h"
#include "patchmesh/patch_mesher.h"
#include "support/cad_callbacks.h"

namespace nvtest {

// Isotropic constant size: user data points to the size.
inline int constant_size(surface_point *, double *out, void *data)
{
    // Only the first value is written for an isotropic size; the zero returned means success to
    // the mesher.
    out[0] = *static_cast<const double *>(data);
    return 0;
}

// Anisotropic constant record: user data points to nine doubles.
inline int constant_record(surface_point *, double *out, void *data)
{
    std::memcpy(out, data, 9 * sizeof(double));
    return 0;
}

// A size graded with the distance to the uv origin, as on a sphere cap.
inline int graded_size(surface_point *p, double *out, void *data)
{
    const double h = *static_cast<const double *>(data);
    // The size is h at the uv origin and grows by h per unit of uv distance: with h = 0.1, the
    // point (3, 4) gets 0.1 * (1 + 5) = 0.6.
    out[0] = h * (1.0 + std::sqrt(p->uv[0] * p->uv[0] + p->uv[1] * p->uv[1]));
    return 0;
}

// Collects a boundary in flat arrays. Each shape appends to what is already there and numbers its
// points after the existing ones, so several loops, such as an outline and a hole, can share one
// boundary.
struct uv_boundary {
    std::vector<double> uv;          // 2 per vertex
    std::vector<int32_t> edges;      // 2 per edge, 1-based
    std::vector<uint32_t> flags;     // per edge

    // Returns the 1-based number of the new vertex, which is the vertex count after the two
    // pushes; edge() takes numbers of this kind.
    int32_t add(double u, double v)
    {
        uv.push_back(u);
        uv.push_back(v);
        return static_cast<int32_t>(uv.size() / 2);
    }
    void edge(int32_t a, int32_t b, uint32_t f = 0)
    {
        edges.push_back(a);
        edges.push_back(b);
        flags.push_back(f);
    }
    // A closed loop through the given points (counter-clockwise or not).
    void loop(const std::vector<double> &pts)
    {
        // Read before the points are added, as it is the number the first of them will get. With
        // four vertices present and n = 4, the edges are 5-6, 6-7, 7-8 and 8-5, the modulo closing
        // the loop.
        const int32_t first = static_cast<int32_t>(uv.size() / 2) + 1;
        const int32_t n = static_cast<int32_t>(pts.size() / 2);
        for (int32_t i = 0; i < n; ++i) add(pts[2 * i], pts[2 * i + 1]);
        for (int32_t i = 0; i < n; ++i) edge(first + i, first + (i + 1) % n);
    }
    void polygon(double cu, double cv, double r, int32_t n)
    {
        std::vector<double> pts;
        for (int32_t i = 0; i < n; ++i) {
            // The angle stops one step short of the full turn because loop() joins the last point
            // to the first.
            const double a = 2.0 * M_PI * i / n;
            pts.push_back(cu + r * std::cos(a));
            pts.push_back(cv + r * std::sin(a));
        }
        loop(pts);
    }
    void rectangle(double u0, double v0, double u1, double v1, int32_t per_side)
    {
        std::vector<double> pts;
        // Each side gives its starting corner and leaves its end corner to the next side, so no
        // corner appears twice. The unit square with per_side = 2 gives (0, 0), (0.5, 0), (1, 0),
        // (1, 0.5), (1, 1), (0.5, 1), (0, 1), (0, 0.5).
        for (int32_t i = 0; i < per_side; ++i) pts.insert(pts.end(), {u0 + (u1 - u0) * i / per_side, v0});
        for (int32_t i = 0; i < per_side; ++i) pts.insert(pts.end(), {u1, v0 + (v1 - v0) * i / per_side});
        for (int32_t i = 0; i < per_side; ++i) pts.insert(pts.end(), {u1 - (u1 - u0) * i / per_side, v1});
        for (int32_t i = 0; i < per_side; ++i) pts.insert(pts.end(), {u0, v1 - (v1 - v0) * i / per_side});
        loop(pts);
    }
    int32_t nb() const { return static_cast<int32_t>(uv.size() / 2); }
    int32_t ne() const { return static_cast<int32_t>(edges.size() / 2); }
};

// The boundary stages of a run on a plane, kept for inspection.
struct boundary_mesh {
    // Owned here and freed by the destructor. build() stores pointers to surface and size in it,
    // so this object must stay in place while the mesh is in use.
    patch_mesh *mesh = nullptr;
    plane surface = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    double size = 0.1;
    ~boundary_mesh() { patch_mesh_free(mesh); }

    // Steps of the run up to the stage given: 0 square only, 1 insertion,
    // 2 recovery, 3 classification.  Returns the first failing status.
    int build(const uv_boundary &b, int stage)
    {
        mesh = patch_mesh_new(nullptr);
        if (!mesh) return -5;
        const int32_t nb = b.nb();
        double umin = 1e300, vmin = 1e300, umax = -1e300, vmax = -1e300;
        for (int32_t i = 0; i < nb; ++i) {
            umin = std::fmin(umin, b.uv[2 * i]);
            umax = std::fmax(umax, b.uv[2 * i]);
            vmin = std::fmin(vmin, b.uv[2 * i + 1]);
            vmax = std::fmax(vmax, b.uv[2 * i + 1]);
        }
        int status = patch_mesh_reserve(mesh, 3 * nb + 4, 3 * nb + 4);
        if (status) return status;
        mesh->edges = patch_edge_hash_new(b.ne() > 2 ? b.ne() : 2);
        if (!mesh->edges) return -5;
        // Without vertices the extremes would still be 1e300 and -1e300, so an empty boundary gets
        // a zero box.
        mesh->box_umin = nb ? umin : 0;
        mesh->box_vmin = nb ? vmin : 0;
        mesh->box_umax = nb ? umax : 0;
        mesh->box_vmax = nb ? vmax : 0;
        mesh->eval = plane_surface;
        mesh->eval_data = &surface;
        if ((status = patch_mesh_init_square(mesh))) return status;
        mesh->work = int_array_new(111);
        if (!mesh->work) return -5;
        mesh->point->evaluate = plane_surface;
        mesh->point->evaluate_data = &surface;
        mesh->size_function = constant_size;
        mesh->size_data = &size;
        // Boundary vertices are numbered from 5, after the square's, which is why the edges below
        // add 4 to both ends: edge 1-2 is stored as 5-6.
        for (int32_t i = 0; i < nb; ++i) {
            const double xyz[3] = {b.uv[2 * i], b.uv[2 * i + 1], 0.0};
            if ((status = patch_mesh_set_vertex(mesh, i + 5, &b.uv[2 * i], xyz, 0))) return status;
        }
        for (int32_t j = 0; j < b.ne(); ++j) {
            // Of the flags given to edge(), only bit 0 is carried over, as PATCH_EDGE_INTERNAL.
            patch_edge e = {b.edges[2 * j] + 4, b.edges[2 * j + 1] + 4, 0,
                            (b.flags[j] & 1u) ? PATCH_EDGE_INTERNAL : 0u};
            if (!patch_edge_hash_insert(mesh->edges, &e)) return -5;
        }
        // Each stage works on the result of the one before, so a higher stage runs the lower ones
        // first.
        if (stage >= 1 && (status = boundary_insert(mesh))) return status;
        if (stage >= 2 && (status = boundary_recover(mesh))) return status;
        if (stage >= 3 && (status = patch_mesh_classify_domain(mesh))) return status;
        return 0;
    }
};

// Orientation, adjacency symmetry with matching vertices and marks, vertex
// triangle fields; "" when valid, else what is wrong.
inline std::string check_mesh(const patch_mesh *m)
{
    for (int32_t t = 1; t <= m->triangle_count; ++t) {
        const patch_triangle &tr = m->triangles[t];
        // A zero first vertex marks a deleted slot, which has nothing to check.
        if (!tr.v[0]) continue;
        // The negated comparison makes a NaN area fail as well.
        if (!(patch_vertex_area(m, tr.v[0], tr.v[1], tr.v[2]) > 0.0))
            return "triangle " + std::to_string(t) + " not counter-clockwise";
        for (int s = 0; s < 3; ++s) {
            // Side s lies opposite vertex s and runs from tri_next(s) to tri_prev(s); a neighbour
            // of 0 means there is none.
            const int32_t n = m->neighbours[3 * t + s];
            const int32_t p = tr.v[tri_next(s)], q = tr.v[tri_prev(s)];
            if (!n) continue;
            if (!m->triangles[n].v[0]) return "neighbour deleted at " + std::to_string(t);
            int back = -1;
            for (int k = 0; k < 3; ++k)
                if (m->neighbours[3 * n + k] == t) back = k;
            if (back < 0) return "adjacency not symmetric at " + std::to_string(t);
            const patch_triangle &o = m->triangles[n];
            // Both triangles should be counter-clockwise, so they run along the shared side in
            // opposite directions: p to q here is q to p in the neighbour.
            if (o.v[tri_next(back)] != q || o.v[tri_prev(back)] != p)
                return "neighbour does not share the side at " + std::to_string(t);
            if (o.mark[back] != tr.mark[s]) return "marks differ across a side at " + std::to_string(t);
        }
    }
    for (int32_t v = 1; v <= m->vertex_count; ++v) {
        const patch_vertex &p = m->vertices[v];
        if (!(p.flags & PATCH_VERTEX_INSERTED) || (p.flags & PATCH_VERTEX_REMOVED)) continue;
        const int32_t t = p.triangle;
        // The range tests come first because they guard the reads of the triangle table that
        // follow.
        if (t < 1 || t > m->triangle_count || !m->triangles[t].v[0] || triangle_vertex_index(m, t, v) < 0)
            return "vertex " + std::to_string(v) + " has a wrong triangle";
    }
    return "";
}

inline int32_t live_triangles(const patch_mesh *m)
{
    int32_t n = 0;
    for (int32_t t = 1; t <= m->triangle_count; ++t)
        if (m->triangles[t].v[0]) ++n;
    return n;
}

// Whether every boundary edge of the hash is a side of a triangle, marked.
inline bool edges_present(const patch_mesh *m)
{
    for (int32_t e = 1; e <= m->edges->count; ++e) {
        const patch_edge &x = m->edges->entries[e];
        bool found = false;
        for (int32_t t = 1; t <= m->triangle_count && !found; ++t) {
            const patch_triangle &tr = m->triangles[t];
            if (!tr.v[0]) continue;
            for (int s = 0; s < 3; ++s) {
                const int32_t p = tr.v[tri_next(s)], q = tr.v[tri_prev(s)];
                // The side may run either way, but it counts only when marked; a mark in one of
                // its triangles is enough.
                if (((p == x.a && q == x.b) || (p == x.b && q == x.a)) && tr.mark[s]) found = true;
            }
        }
        if (!found) return false;
    }
    return true;
}

// Total uv area of the live triangles with or without the outside flag.
inline double area_where(const patch_mesh *m, bool outside)
{
    double a = 0.0;
    for (int32_t t = 1; t <= m->triangle_count; ++t) {
        const patch_triangle &tr = m->triangles[t];
        if (!tr.v[0] || ((tr.flags & PATCH_TRIANGLE_OUTSIDE) != 0) != outside) continue;
        a += patch_vertex_area(m, tr.v[0], tr.v[1], tr.v[2]);
    }
    // The areas are summed in the mesh's scaled coordinates; the inverse scales of u and v bring
    // the total back to uv units.
    return a * m->inv_su * m->inv_sv;
}

}  // namespace nvtest

#endif
