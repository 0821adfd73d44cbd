// A triangle result loaded by hand into the domain meshers' record, as the
// triangle mesher leaves it for the quadrilateral mesher: vertices (the last
// four are the box corners), triangles with references, boundary edges.
#ifndef NORVANE_TESTS_SUPPORT_KVQMS_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_KVQMS_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <vector>

#include "domainmesh/kvqms.h"
#include "support/kvtms_fixture.h"

namespace nvtest {

struct kvqms_triangulation {
    std::vector<std::array<double, 2>> points;  // vertex k + 1
    std::vector<std::array<int32_t, 4>> triangles;  // v0, v1, v2 counter-clockwise, ref
    std::vector<std::array<int32_t, 2>> edges;  // boundary edges a, b
    int32_t nbv = 0;
    int32_t nsd = 1;
    double h = 1.0;  // isotropic size at every vertex
};

// Loads t into the host's workspace as a triangle result (metric scale 1, one
// size per vertex) and sets the quadrilateral element names.
inline void kvqms_load_result(kvtms_host &host, const kvqms_triangulation &t, const char *element = "q1.0")
{
    tvw *w = host.w;
    const kvtms_input_counts counts{t.nbv, static_cast<int32_t>(t.edges.size()), 0, 0};
    kvtms_alloc_input(w, &counts);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvtms_msh *m = w->msh;
    m->nv = static_cast<int32_t>(t.points.size());
    m->nt = static_cast<int32_t>(t.triangles.size());
    m->nbv = m->nv_input = t.nbv;
    m->ne = static_cast<int32_t>(t.edges.size());
    m->nsd = t.nsd;
    m->scale2 = 1.0;
    m->size_kind = 1;
    m->umin = m->vmin = 1e300;
    m->umax = m->vmax = -1e300;
    for (int32_t k = 1; k <= m->nv; ++k) {
        kvtms_vertex &x = m->vx[k];
        x = kvtms_vertex{};
        x.x = t.points[static_cast<size_t>(k - 1)][0];
        x.y = t.points[static_cast<size_t>(k - 1)][1];
        x.h = t.h;
        x.m11 = x.m22 = 1.0 / (t.h * t.h);
        if (k <= t.nbv) {
            m->umin = std::min(m->umin, x.x);
            m->umax = std::max(m->umax, x.x);
            m->vmin = std::min(m->vmin, x.y);
            m->vmax = std::max(m->vmax, x.y);
        }
    }
    for (int32_t s = 1; s <= m->nt; ++s) {
        kvtms_triangle &x = m->sx[s];
        x = kvtms_triangle{};
        const auto &r = t.triangles[static_cast<size_t>(s - 1)];
        for (int k = 0; k < 3; ++k) x.v[k] = r[static_cast<size_t>(k)];
        x.ref = r[3];
    }
    for (int32_t e = 1; e <= m->ne; ++e) {
        const auto &r = t.edges[static_cast<size_t>(e - 1)];
        m->ee[e] = kvtms_edge{r[0], r[1], 0, 0, 0, 1};
    }
    std::snprintf(w->env.element, sizeof w->env.element, "%s", element);
    std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "%s", element);
    kvqms_alloc_arrays(w, m->nv, m->nt);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
}

// The unit square (boundary vertices 1..4) cut along 1-3, inside a box ring.
inline kvqms_triangulation kvqms_square_in_box()
{
    kvqms_triangulation t;
    t.points = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {-1, -1}, {2, -1}, {2, 2}, {-1, 2}};
    t.triangles = {{1, 2, 3, 1}, {1, 3, 4, 1}, {5, 6, 2, 0}, {5, 2, 1, 0}, {6, 7, 3, 0},
                   {6, 3, 2, 0}, {7, 8, 4, 0}, {7, 4, 3, 0}, {8, 5, 1, 0}, {8, 1, 4, 0}};
    t.edges = {{1, 2}, {2, 3}, {3, 4}, {4, 1}};
    t.nbv = 4;
    return t;
}

// The 2 x 1 rectangle (boundary vertices 1..6, counter-clockwise from the
// origin) cut into four triangles, inside a box ring.
inline kvqms_triangulation kvqms_rectangle_in_box()
{
    kvqms_triangulation t;
    t.points = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}, {-1, -1}, {3, -1}, {3, 2}, {-1, 2}};
    t.triangles = {{1, 2, 5, 1},  {1, 5, 6, 1},  {2, 3, 4, 1}, {2, 4, 5, 1}, {7, 2, 1, 0},  {7, 8, 2, 0}, {8, 3, 2, 0},
                   {8, 9, 3, 0},  {9, 4, 3, 0},  {9, 10, 5, 0}, {9, 5, 4, 0}, {10, 6, 5, 0}, {10, 7, 1, 0}, {10, 1, 6, 0}};
    t.edges = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 1}};
    t.nbv = 6;
    return t;
}

}  // namespace nvtest

#endif
