// Planar triangulations built through the triangulator's interface, and the
// properties a valid constrained Delaunay triangulation has: live triangles
// counter-clockwise, mutual neighbour links, the live area equal to the frame
// square, no vertex strictly inside the circumcircle of a neighbour across a
// free edge.
#ifndef NORVANE_TESTS_SUPPORT_D2D_CHECK_H
#define NORVANE_TESTS_SUPPORT_D2D_CHECK_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "common/d2d.h"

namespace nvtest {

struct d2d_deleter {
    void operator()(d2d_triangulation *t) const { d2d_free(t); }
};
using d2d_ptr = std::unique_ptr<d2d_triangulation, d2d_deleter>;

struct uv_point {
    double u, v;
};

// A triangulation of the points (vertices 5, 6, ... in order) over their
// box, the points set but not inserted; null when a call fails.
inline d2d_ptr d2d_with_points(const std::vector<uv_point> &points, int32_t nbuckets = 11)
{
    const int32_t n = static_cast<int32_t>(points.size());
    double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
    for (const uv_point &p : points) {
        lo[0] = std::fmin(lo[0], p.u), lo[1] = std::fmin(lo[1], p.v);
        hi[0] = std::fmax(hi[0], p.u), hi[1] = std::fmax(hi[1], p.v);
    }
    if (points.empty()) lo[0] = lo[1] = hi[0] = hi[1] = 0.0;
    d2d_ptr t(d2d_new(n, nbuckets, 2 * n + 2, nullptr, nullptr));
    if (!t || d2d_init_box(t.get(), lo, hi) != 0 || d2d_set_vertex_count(t.get(), n + 4) != 0) return nullptr;
    for (int32_t k = 0; k < n; ++k) {
        const double uv[2] = {points[k].u, points[k].v}, xyz[3] = {points[k].u, points[k].v, 0.0};
        if (d2d_set_vertex(t.get(), k + 5, uv, xyz) != 0) return nullptr;
    }
    return t;
}

// The same with the points inserted.
inline d2d_ptr d2d_of_points(const std::vector<uv_point> &points)
{
    d2d_ptr t = d2d_with_points(points);
    if (!t || d2d_insert_vertices(t.get()) != 0) return nullptr;
    return t;
}

// Adds a constrained edge (flags as the edge table holds them).
inline bool d2d_add_constraint(d2d_triangulation *t, int32_t a, int32_t b, int32_t flags)
{
    const int32_t record[6] = {a, b, flags, 0, 0, 0};
    return edge_record_hash_insert(t->edges, record) != 0;
}

// Random numbers from a 64-bit Mersenne twister, the same on every platform.
struct uniform_source {
    std::mt19937_64 engine;
    explicit uniform_source(uint64_t seed) : engine(seed) {}
    double next() { return static_cast<double>(engine() >> 11) * (1.0 / 9007199254740992.0); }
};

inline std::vector<uv_point> uniform_points(int n, uint64_t seed)
{
    uniform_source r(seed);
    std::vector<uv_point> p(static_cast<size_t>(n));
    for (uv_point &q : p) q.u = r.next(), q.v = r.next();
    return p;
}

// Points in a few tight gaussian-like clusters (sums of uniforms).
inline std::vector<uv_point> clustered_points(int n, uint64_t seed)
{
    uniform_source r(seed);
    const uv_point centres[4] = {{0.2, 0.3}, {0.75, 0.25}, {0.5, 0.8}, {0.52, 0.5}};
    std::vector<uv_point> p(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const uv_point &c = centres[k % 4];
        const double spread = k % 4 == 3 ? 0.002 : 0.05;
        const double du = r.next() + r.next() + r.next() - 1.5, dv = r.next() + r.next() + r.next() - 1.5;
        p[static_cast<size_t>(k)] = {c.u + spread * du, c.v + spread * dv};
    }
    return p;
}

// An m x m lattice (full of cocircular points) in a random order.
inline std::vector<uv_point> lattice_points(int m, uint64_t seed)
{
    std::vector<uv_point> p;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) p.push_back({static_cast<double>(i), static_cast<double>(j)});
    std::mt19937_64 engine(seed);
    for (size_t k = p.size(); k > 1; --k) std::swap(p[k - 1], p[engine() % k]);
    return p;
}

struct d2d_report {
    int live = 0;
    int not_ccw = 0;
    int bad_links = 0;    // a link not mutual, to a deleted triangle, or an edge pair that differs
    int open_edges = 0;   // an outside link on an edge that is not a frame side
    int violations = 0;   // vertices strictly inside a neighbour's circumcircle across a free edge
    double area_error = 0.0;  // |live area - frame area| / frame area
};

inline double d2d_frame_area(const d2d_triangulation &t, int32_t a, int32_t b, int32_t c)
{
    const d2d_vertex &p = t.vertices[a], &q = t.vertices[b], &r = t.vertices[c];
    return 0.5 * ((q.u - p.u) * (r.v - p.v) - (r.u - p.u) * (q.v - p.v));
}

// Whether d lies strictly inside the circumcircle of (a, b, c) by more than
// a relative tolerance.
inline bool d2d_strictly_in_circle(const d2d_triangulation &t, const int32_t abc[3], int32_t d, double rel)
{
    const d2d_vertex &A = t.vertices[abc[0]], &B = t.vertices[abc[1]], &C = t.vertices[abc[2]], &D = t.vertices[d];
    const double au = A.u - D.u, av = A.v - D.v, bu = B.u - D.u, bv = B.v - D.v, cu = C.u - D.u, cv = C.v - D.v;
    const double a2 = au * au + av * av, b2 = bu * bu + bv * bv, c2 = cu * cu + cv * cv;
    const double det = a2 * (bu * cv - cu * bv) - b2 * (au * cv - cu * av) + c2 * (au * bv - bu * av);
    const double scale = a2 * (std::fabs(bu * cv) + std::fabs(cu * bv)) + b2 * (std::fabs(au * cv) + std::fabs(cu * av)) +
                         c2 * (std::fabs(au * bv) + std::fabs(bu * av));
    return det > rel * scale;
}

inline bool d2d_has_corner(const d2d_triangulation &t, const d2d_triangle &tri)
{
    for (int j = 0; j < 3; ++j)
        if (t.vertices[tri.v[j]].flags & D2D_VERTEX_CORNER) return true;
    return false;
}

inline d2d_report d2d_inspect(const d2d_triangulation &t, double rel = 1e-9)
{
    d2d_report r;
    double area = 0.0;
    for (int32_t k = 1; k <= t.triangle_count; ++k) {
        const d2d_triangle &tri = t.triangles[k];
        if (tri.v[0] == 0) continue;
        ++r.live;
        const double a = d2d_frame_area(t, tri.v[0], tri.v[1], tri.v[2]);
        area += a;
        if (!(a > 0.0)) ++r.not_ccw;
        for (int j = 0; j < 3; ++j) {
            const int32_t p = tri.v[(j + 1) % 3], q = tri.v[(j + 2) % 3], n = tri.nb[j];
            if (!n) {
                const d2d_vertex &P = t.vertices[p], &Q = t.vertices[q];
                const bool side = (P.u == Q.u && (P.u == 0.0 || P.u == 10000.0)) ||
                                  (P.v == Q.v && (P.v == 0.0 || P.v == 10000.0));
                if (!side) ++r.open_edges;
                continue;
            }
            const d2d_triangle &m = t.triangles[n];
            int back = -1;
            for (int i = 0; i < 3; ++i)
                if (m.nb[i] == k) back = i;
            if (m.v[0] == 0 || back < 0 || m.v[(back + 1) % 3] != q || m.v[(back + 2) % 3] != p) {
                ++r.bad_links;
                continue;
            }
            if (n < k || tri.mark[j] != D2D_MARK_FREE || d2d_has_corner(t, tri) || d2d_has_corner(t, m)) continue;
            if (d2d_strictly_in_circle(t, tri.v, m.v[back], rel) || d2d_strictly_in_circle(t, m.v, tri.v[j], rel))
                ++r.violations;
        }
    }
    r.area_error = std::fabs(area - 1e8) / 1e8;
    return r;
}

// Expects a valid triangulation of the frame square and, unless edges were
// recovered by swaps (which keep it valid, not Delaunay), no violation.
inline void expect_valid_d2d(const d2d_triangulation &t, const char *what, bool delaunay = true)
{
    const d2d_report r = d2d_inspect(t);
    EXPECT_EQ(r.not_ccw, 0) << what;
    EXPECT_EQ(r.bad_links, 0) << what;
    EXPECT_EQ(r.open_edges, 0) << what;
    if (delaunay) {
        EXPECT_EQ(r.violations, 0) << what;
    }
    EXPECT_LT(r.area_error, 1e-9) << what;
}

// The (triangle, slot) sides of the edge (a, b) in the live triangles.
inline std::vector<std::pair<int32_t, int>> d2d_edge_sides(const d2d_triangulation &t, int32_t a, int32_t b)
{
    std::vector<std::pair<int32_t, int>> sides;
    for (int32_t k = 1; k <= t.triangle_count; ++k) {
        const d2d_triangle &T = t.triangles[k];
        if (!T.v[0]) continue;
        for (int j = 0; j < 3; ++j) {
            const int32_t p = T.v[(j + 1) % 3], q = T.v[(j + 2) % 3];
            if ((p == a && q == b) || (p == b && q == a)) sides.push_back({k, j});
        }
    }
    return sides;
}

}  // namespace nvtest

#endif
