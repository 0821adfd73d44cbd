// A workspace made ready for the triangle mesher, and (u, v) domains given as
// boundary loops that a test loads into it as a caller does in memory mode.
#ifndef NORVANE_TESTS_SUPPORT_KVTMS_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_KVTMS_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "domainmesh/kvtms.h"

namespace nvtest {

// A domain: boundary points, edges (a, b, kind) on them, seeds, a box.
struct kvtms_domain {
    std::vector<double> u, v;
    struct edge {
        int32_t a, b, ref;
        int32_t mid = 0;  // middle node of a three-node edge
    };
    std::vector<edge> edges;
    std::vector<edge> seeds;  // a, b (ref unused)
    double umin = 0, vmin = 0, umax = 1, vmax = 1;

    int32_t point(double pu, double pv)
    {
        u.push_back(pu);
        v.push_back(pv);
        return static_cast<int32_t>(u.size());
    }
    // A closed polygon through the corners, each side cut into pieces of
    // about `h`; counter-clockwise corners make an outer loop.
    void loop(const std::vector<std::array<double, 2>> &corners, double h, int32_t ref = 1)
    {
        const int32_t first = static_cast<int32_t>(u.size()) + 1;
        for (size_t c = 0; c < corners.size(); ++c) {
            const auto &p = corners[c], &q = corners[(c + 1) % corners.size()];
            const double length = std::hypot(q[0] - p[0], q[1] - p[1]);
            const int n = std::max(1, static_cast<int>(std::lround(length / h)));
            for (int k = 0; k < n; ++k) point(p[0] + (q[0] - p[0]) * k / n, p[1] + (q[1] - p[1]) * k / n);
        }
        const int32_t last = static_cast<int32_t>(u.size());
        for (int32_t k = first; k <= last; ++k) edges.push_back({k, k == last ? first : k + 1, ref});
    }
    void fit_box(double margin = 0.0)
    {
        umin = vmin = 1e300;
        umax = vmax = -1e300;
        for (size_t k = 0; k < u.size(); ++k) {
            umin = std::min(umin, u[k]);
            umax = std::max(umax, u[k]);
            vmin = std::min(vmin, v[k]);
            vmax = std::max(vmax, v[k]);
        }
        umin -= margin;
        vmin -= margin;
        umax += margin;
        vmax += margin;
    }
};

// A workspace for the mesher, as a caller prepares it: the classic defaults,
// memory mode, arrays for `memory` vertices.
struct kvtms_host {
    tvw *w = nullptr;

    void make(int32_t memory)
    {
        w = tvw_new();
        ASSERT_NE(w, nullptr);
        kv2d_set_defaults(w);
        w->env.communication = 2;
        w->env.memory = w->env.maxc = w->env.maxs = memory;
        w->tvsenv.memory = memory;
        kvtms_alloc_arrays(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
    kvtms_msh *msh() const { return w->msh; }

    // Loads the domain with an isotropic size h at every boundary point
    // (`metric`: the (m11, m12, m22) of every point in u, v units instead).
    void load(const kvtms_domain &d, double h, const double *metric = nullptr, int32_t nsd = -1)
    {
        const kvtms_input_counts counts{static_cast<int32_t>(d.u.size()), static_cast<int32_t>(d.edges.size()), 0, 0};
        kvtms_alloc_input(w, &counts);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        load_again(d, h, metric, nsd);
    }
    // As load, in the input arrays already there.
    void load_again(const kvtms_domain &d, double h, const double *metric = nullptr, int32_t nsd = -1)
    {
        kvtms_msh *m = w->msh;
        m->nv = static_cast<int32_t>(d.u.size());
        m->ne = static_cast<int32_t>(d.edges.size());
        m->nsd = d.seeds.empty() ? nsd : static_cast<int32_t>(d.seeds.size());
        // A caller writes only what the vertex array holds; the data reading
        // reports a domain that does not fit.
        for (int32_t k = 1; k <= m->nv && k < m->vx_cap; ++k) {
            kvtms_vertex &x = m->vx[k];
            x = kvtms_vertex{};
            x.x = d.u[static_cast<size_t>(k - 1)];
            x.y = d.v[static_cast<size_t>(k - 1)];
            x.h = h;
            if (metric) {
                x.m11 = metric[0];
                x.m12 = metric[1];
                x.m22 = metric[2];
            }
        }
        for (int32_t k = 1; k <= m->ne; ++k) {
            const auto &e = d.edges[static_cast<size_t>(k - 1)];
            m->ee[k] = kvtms_edge{e.a, e.b, e.mid, 0, 0, e.ref};
        }
        for (size_t k = 0; k < d.seeds.size(); ++k) m->sd[k + 1] = kvtms_subdomain{d.seeds[k].a, d.seeds[k].b, 0, 0, 0};
        m->umin = d.umin;
        m->vmin = d.vmin;
        m->umax = d.umax;
        m->vmax = d.vmax;
        m->boundary_metric_count = m->nv;
        m->boundary_metric_components = metric ? 3 : 1;
        nv_rand_seed(&w->rng, 1);
    }
    // The first stages one by one, stopping at the first error; the
    // coordinates stay in the internal frame.
    void stages_until(int last)
    {
        using stage = void (*)(tvw *);
        const stage stages[] = {kvtms_initialization, kvtms_data_reading, kvtms_boundary_points_insertion,
                                kvtms_boundary_edges_insertion, kvtms_domain_identification};
        for (int k = 0; k <= last && w->err.status == 0; ++k) stages[k](w);
    }
    // Runs the stages up to the domain identification (the run ends there
    // when `medial_axis` is 2); the coordinates are back in (u, v).
    void triangulate()
    {
        w->env.medial_axis = 2;
        kvtms_mesh(w);
    }
};

// A test owning such a workspace.
struct kvtms_workspace : ::testing::Test, kvtms_host {
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(make(20000)); }
    void TearDown() override { tvw_free(w); }
};

// Domains of the tests.
inline kvtms_domain square_domain(double h)
{
    kvtms_domain d;
    d.loop({{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}}, h);
    d.fit_box();
    return d;
}

inline kvtms_domain square_with_hole_domain(double h)
{
    kvtms_domain d;
    d.loop({{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}}, h);
    d.loop({{{0.3, 0.3}}, {{0.3, 0.7}}, {{0.7, 0.7}}, {{0.7, 0.3}}}, h);  // clockwise: a hole
    d.fit_box();
    return d;
}

inline kvtms_domain l_shape_domain(double h)
{
    kvtms_domain d;
    d.loop({{{0, 0}}, {{1, 0}}, {{1, 0.5}}, {{0.5, 0.5}}, {{0.5, 1}}, {{0, 1}}}, h);
    d.fit_box();
    return d;
}

inline kvtms_domain thin_strip_domain(double h)
{
    kvtms_domain d;
    d.loop({{{0, 0}}, {{1, 0}}, {{1, 0.02}}, {{0, 0.02}}}, h);
    d.fit_box();
    return d;
}

// The parameter domain of a quarter cylinder patch: angle by height.
inline kvtms_domain cylinder_patch_domain(double h)
{
    kvtms_domain d;
    const double angle = 1.5707963267948966;
    d.loop({{{0, 0}}, {{angle, 0}}, {{angle, 2.0}}, {{0, 2.0}}}, h);
    d.fit_box();
    return d;
}

// The unit square with three-node boundary edges of about 2h.
inline kvtms_domain square_p2_domain(double h)
{
    kvtms_domain d = square_domain(h);
    const int32_t n = static_cast<int32_t>(d.u.size());
    d.edges.clear();
    for (int32_t k = 1; k < n; k += 2) d.edges.push_back({k, k + 2 > n ? 1 : k + 2, 1, k + 1});
    return d;
}

// The area of the triangles coloured `ref` (in u, v units).
inline double kvtms_ref_area(const kvtms_msh *m, int32_t ref)
{
    double area = 0;
    std::vector<bool> live(static_cast<size_t>(m->nt) + 1, true);
    for (int32_t k = 1; k <= m->sxr_top; ++k) live[static_cast<size_t>(m->sxr[k])] = false;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)] || m->sx[t].ref != ref) continue;
        const kvtms_vertex &a = m->vx[m->sx[t].v[0]], &b = m->vx[m->sx[t].v[1]], &c = m->vx[m->sx[t].v[2]];
        area += 0.5 * ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
    }
    return area;
}

}  // namespace nvtest

#endif
