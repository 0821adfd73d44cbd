// Checks of a triangle-mesher triangulation held in a workspace: adjacency
// symmetric, triangles counter-clockwise, equal edge flags on both sides, a
// consistent free-slot stack, and every input edge present with the flag of
// its kind.  Each failure is reported as a GoogleTest failure.
#ifndef NORVANE_TESTS_SUPPORT_KVTMS_CHECK_H
#define NORVANE_TESTS_SUPPORT_KVTMS_CHECK_H

#include <gtest/gtest.h>

#include <vector>

#include "domainmesh/kvtms.h"

namespace nvtest {

// Live triangle slots: every slot 1..nt that is not on the free stack.
inline std::vector<bool> kvtms_live_slots(const kvtms_msh *m)
{
    std::vector<bool> live(static_cast<size_t>(m->nt) + 1, true);
    live[0] = false;
    for (int32_t k = 1; k <= m->sxr_top; ++k) live[static_cast<size_t>(m->sxr[k])] = false;
    return live;
}

inline double kvtms_area2(const kvtms_msh *m, const kvtms_triangle &t)
{
    const kvtms_vertex &a = m->vx[t.v[0]], &b = m->vx[t.v[1]], &c = m->vx[t.v[2]];
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

inline int32_t kvtms_flag_of_kind(int32_t ref) { return ref == 1 ? 1 : (ref == 2 ? 2 : -1); }

// The checks; `edges_present` also asks for every input edge.
inline void kvtms_check_mesh(const tvw *w, bool edges_present = true)
{
    const kvtms_msh *m = w->msh;
    ASSERT_NE(m, nullptr);
    // Free stack: distinct slots in 1..nt.
    std::vector<int> on_stack(static_cast<size_t>(m->nt) + 1, 0);
    for (int32_t k = 1; k <= m->sxr_top; ++k) {
        const int32_t s = m->sxr[k];
        ASSERT_TRUE(s >= 1 && s <= m->nt) << "free slot " << s;
        EXPECT_EQ(on_stack[static_cast<size_t>(s)]++, 0) << "slot " << s << " freed twice";
    }
    const std::vector<bool> live = kvtms_live_slots(m);
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)]) continue;
        const kvtms_triangle &x = m->sx[t];
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(x.v[i] >= 1 && x.v[i] <= m->nv) << "triangle " << t;
        EXPECT_GT(kvtms_area2(m, x), 0.0) << "triangle " << t << " is not counter-clockwise";
        for (int i = 0; i < 3; ++i) {
            const int32_t n = x.adj[i];
            if (n == 0) continue;
            ASSERT_TRUE(n >= 1 && n <= m->nt && live[static_cast<size_t>(n)]) << "triangle " << t << " edge " << i;
            const int j = x.adj_index[i];
            ASSERT_TRUE(j >= 0 && j < 3);
            const kvtms_triangle &y = m->sx[n];
            EXPECT_EQ(y.adj[j], t) << "triangle " << t << " edge " << i;
            EXPECT_EQ(y.adj_index[j], i) << "triangle " << t << " edge " << i;
            EXPECT_EQ(y.flag[j], x.flag[i]) << "triangle " << t << " edge " << i;
            // The shared edge has the same two vertices, reversed.
            EXPECT_EQ(x.v[(i + 1) % 3], y.v[(j + 2) % 3]);
            EXPECT_EQ(x.v[(i + 2) % 3], y.v[(j + 1) % 3]);
        }
    }
    if (!edges_present) return;
    for (int32_t k = 1; k <= m->ne; ++k) {
        const kvtms_edge &e = m->ee[k];
        bool found = false;
        for (int32_t t = 1; t <= m->nt && !found; ++t) {
            if (!live[static_cast<size_t>(t)]) continue;
            const kvtms_triangle &x = m->sx[t];
            for (int i = 0; i < 3 && !found; ++i) {
                const int32_t p = x.v[(i + 1) % 3], q = x.v[(i + 2) % 3];
                if ((p == e.a && q == e.b) || (p == e.b && q == e.a)) {
                    found = true;
                    EXPECT_EQ(x.flag[i], kvtms_flag_of_kind(e.ref)) << "edge " << k;
                }
            }
        }
        EXPECT_TRUE(found) << "input edge " << k << " (" << e.a << ", " << e.b << ") is missing";
    }
}

}  // namespace nvtest

#endif
