// A stage table for triangle-mesher runs whose field-point and optimisation
// stages are stand-ins: the field points are a list of (u, v) points that
// the stand-in inserts one by one through the Delaunay kernel, optionally
// with a point removed before the end (a vertex record that no triangle
// uses, marked removed as an optimisation leaves it) and a point that falls
// on an existing vertex.  The optimisation stages do nothing.  The finishing
// stages are the library's.
#ifndef NORVANE_TESTS_SUPPORT_KVTMS_STAGES_H
#define NORVANE_TESTS_SUPPORT_KVTMS_STAGES_H

#include <array>
#include <cmath>
#include <vector>

#include "domainmesh/kvtms.h"

namespace nvtest {

struct kvtms_field_plan {
    std::vector<std::array<double, 2>> points;
    int removed_after = -1;  // >= 0: a removed point follows points[removed_after]
    bool duplicate = false;  // a last point on boundary vertex 1
    // filled by the run: the internal coordinates of the points kept, in order
    std::vector<std::array<double, 2>> kept;
    int32_t duplicate_slot = 0;
};

inline kvtms_field_plan *&kvtms_current_plan()
{
    static kvtms_field_plan *plan = nullptr;
    return plan;
}

inline void kvtms_noop_stage(tvw *) {}

// A new vertex record at internal (x, y) with vertex 1's metric; false
// (code 2) past the vertex capacity.
inline bool kvtms_new_field_vertex(tvw *w, double x, double y)
{
    kvtms_msh *m = w->msh;
    if (m->nv + 1 > m->vcap) {
        tvw_set_error(w, "test", 1, TVW_ERR_MEMORY, "field points past the capacity\n");
        return false;
    }
    m->nv += 1;
    kvtms_vertex &v = m->vx[m->nv];
    const kvtms_vertex &model = m->vx[1];
    v = kvtms_vertex{};
    v.x = x;
    v.y = y;
    v.m11 = model.m11;
    v.m12 = model.m12;
    v.m22 = model.m22;
    v.sqrtdet = model.sqrtdet;
    v.h = model.h;
    v.w = 1.0;
    v.iter = 2;
    return true;
}

inline void kvtms_plan_field_points(tvw *w)
{
    kvtms_field_plan *plan = kvtms_current_plan();
    if (!plan) return;
    kvtms_msh *m = w->msh;
    plan->kept.clear();
    auto insert = [&](double x, double y) {
        if (!kvtms_new_field_vertex(w, x, y)) return false;
        kvtms_set_current_point(w, m->nv);
        kvtms_insert_point(w);
        return w->err.status == TVW_OK;
    };
    for (size_t k = 0; k < plan->points.size(); ++k) {
        const double x = std::trunc((plan->points[k][0] - m->umin) * m->scale + KVTMS_FRAME_OFFSET);
        const double y = std::trunc((plan->points[k][1] - m->vmin) * m->scale + KVTMS_FRAME_OFFSET);
        if (!insert(x, y)) return;
        plan->kept.push_back({x, y});
        if (static_cast<int>(k) == plan->removed_after) {
            if (!kvtms_new_field_vertex(w, x + 1.0, y)) return;
            m->vx[m->nv].simplex = -1;
        }
    }
    if (plan->duplicate) {
        if (!insert(m->vx[1].x, m->vx[1].y)) return;
        plan->duplicate_slot = m->nv;
    }
}

// The library's stages with the stand-ins.
inline kvtms_stage_table kvtms_test_stages()
{
    kvtms_stage_table s = *kvtms_default_stages();
    s.empty_mesh_optimization = kvtms_noop_stage;
    s.field_points_insertion_advancing_front = kvtms_plan_field_points;
    s.field_points_insertion_v1 = kvtms_plan_field_points;
    s.field_points_insertion_optimization = kvtms_noop_stage;
    s.p1_mesh_optimization = kvtms_noop_stage;
    return s;
}

// A lattice of step `h` over the box (u0, v0)-(u1, v1), offset by h / 2,
// keeping the points that `keep` accepts.
template <class Keep>
std::vector<std::array<double, 2>> kvtms_lattice(double u0, double v0, double u1, double v1, double h, Keep keep)
{
    std::vector<std::array<double, 2>> out;
    for (double v = v0 + h / 2; v < v1; v += h)
        for (double u = u0 + h / 2; u < u1; u += h)
            if (keep(u, v)) out.push_back({u, v});
    return out;
}

}  // namespace nvtest

#endif
