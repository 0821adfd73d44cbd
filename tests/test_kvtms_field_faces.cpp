// Field points of the triangle mesher on a face of a CAD model built through
// the public CAD interface: the new points take their sizes from the face
// (`metric_flag` 1), isotropic physical sizes or the anisotropic 3D metric.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "domainmesh/kvtms_sizes.h"
#include "driver/face_setup.h"
#include "sizing/curvature.h"
#include "support/face_stage_fixture.h"
#include "support/kvtms_check.h"
#include "support/kvtms_field_checks.h"
#include "support/kvtms_fixture.h"

namespace {

// Passed by name to mesh_model, so its signature must stay that of a model builder.
// 1.5707963267948966 is pi/2, the quarter turn.
norvane_cad *quarter_cylinder(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_cylinder_patch(context, 1.0, 1.5707963267948966, options);
}

// `frontal` goes into the environment and also picks the insertion routine the test calls;
// `geom_flag` decides which `h` the new points must carry.
struct surface_case {
    const char *name;
    int32_t frontal;
    int32_t geom_flag;
    double edgesizemax;  // 1e38: none
};

class kvtms_field_faces : public nvtest::face_stage_fixture, public ::testing::WithParamInterface<surface_case> {};

TEST_P(kvtms_field_faces, field_points_on_a_curved_face_have_the_face_sizes)
{
    const surface_case &c = GetParam();
    const double h = 0.1;
    ASSERT_NO_FATAL_FAILURE(mesh_model(quarter_cylinder, h));
    process_face *f = face(0);
    ASSERT_EQ(face_prepare_boundary(f), 0);
    nvtest::kvtms_domain d;
    const int32_t n = f->mesh_store.boundary_node_count;
    for (int32_t i = 0; i < n; ++i) d.point(f->mesh_store.nodes[2 * i], f->mesh_store.nodes[2 * i + 1]);
    // The callback's node numbers start at 0 and the domain's at 1, hence the `+ 1` on both ends.
    // Returning 0 lets the walk go on to the next segment.
    ASSERT_EQ(face_for_each_boundary_segment(f,
                                             [&](int32_t a, int32_t b, const process_face_edge *) {
                                                 d.edges.push_back({a + 1, b + 1, 1});
                                                 return 0;
                                             }),
              0);
    d.fit_box();
    nvtest::kvtms_host host;
    host.make(20000);
    ASSERT_NE(host.w, nullptr);
    tvw *w = host.w;
    // The process belongs to the face fixture and is only lent to the workspace; the link is cut
    // again before `tvw_free` at the end.
    w->process = process();
    w->process_mode = 1;
    w->env.is = 0;
    w->env.metric_flag = 1;
    w->env.bg = 0;  // the sizes come from the face, not from interpolation
    w->env.geom_flag = c.geom_flag;
    w->env.frontal = c.frontal;
    w->env.edgesizemax = c.edgesizemax;
    host.load(d, h);
    // The caller's boundary metrics: the face's metric of the size h.
    kvtms_msh *m = w->msh;
    // Mesh vertices count from 1 and the domain's points from 0. The metrics are replaced after
    // `load` and before the stages run, so the stages already work with the face's values.
    for (int32_t k = 1; k <= m->nv; ++k) {
        const double uv[2] = {d.u[static_cast<size_t>(k - 1)], d.v[static_cast<size_t>(k - 1)]};
        double metric[3];
        ASSERT_EQ(iso_size_to_uv_metric(f, 0, uv, static_cast<float>(h), metric), 0);
        m->vx[k].m11 = metric[0];
        m->vx[k].m12 = metric[1];
        m->vx[k].m22 = metric[2];
    }
    // Three components per vertex (m11, m12, m22) instead of a single size.
    m->boundary_metric_components = 3;
    host.stages_until(4);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // Reference taken before the insertion: new points subdivide the domain but must leave its
    // area as it was, up to a relative 1e-12.
    const double area = nvtest::kvtms_domain_area2(m);
    if (c.frontal) kvtms_field_points_insertion_advancing_front(w);
    else kvtms_field_points_insertion_v1(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    nvtest::kvtms_check_mesh(w);
    EXPECT_NEAR(nvtest::kvtms_domain_area2(m), area, 1e-12 * area);
    // Field points are numbered from nbv + 5, so this asks for more than 50 of them.
    EXPECT_GT(m->nv, m->nbv + 4 + 50);
    EXPECT_EQ(nvtest::kvtms_crowded_field_points(m), 0);
    // The new points' metric is the face's: sizes about h on the surface.
    kvtms_compute_vertex_xyz(w);
    // The lengths below read `xyz`, which has meaning only once this flag is set.
    ASSERT_EQ(m->xyz_valid, 1);
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    int64_t edges = 0, in_band = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        // Skips freed slots and triangles that lie outside the domain.
        if (!live[static_cast<size_t>(t)] || m->sx[t].ref < 1) continue;
        for (int i = 0; i < 3; ++i) {
            // Side i is the one opposite vertex i: i = 0 joins v[1] and v[2]. A side shared by two
            // domain triangles is counted twice, a boundary side once.
            const kvtms_vertex &a = m->vx[m->sx[t].v[(i + 1) % 3]], &b = m->vx[m->sx[t].v[(i + 2) % 3]];
            const double l = std::sqrt((a.xyz[0] - b.xyz[0]) * (a.xyz[0] - b.xyz[0]) +
                                       (a.xyz[1] - b.xyz[1]) * (a.xyz[1] - b.xyz[1]) +
                                       (a.xyz[2] - b.xyz[2]) * (a.xyz[2] - b.xyz[2])) /
                             h;
            edges += 1;
            // The band runs from 1/sqrt(2) to sqrt(2) in units of h, so for h = 0.1 from about
            // 0.071 to 0.141 in space.
            in_band += (l >= 0.70710678118654752 && l <= 1.4142135623730951) ? 1 : 0;
        }
    }
    // With no edge counted the quotient is 0/0, and the comparison with NaN fails the test as
    // well.
    EXPECT_GT(static_cast<double>(in_band) / static_cast<double>(edges), 0.6);
    for (int32_t k = m->nbv + 5; k <= m->nv; ++k) {
        const kvtms_vertex &v = m->vx[k];
        // With the anisotropic metric the size sits in the tensor and `h` stays 1. The other cases
        // expect 0.1, also the one with geom_flag 1, so the geometric size must not fall below h
        // on this patch.
        if (c.geom_flag == 3) EXPECT_EQ(v.h, 1.0) << k;
        else EXPECT_NEAR(v.h, h, 1e-6) << k;
        EXPECT_GT(v.m11 * v.m22 - v.m12 * v.m12, 0.0) << k;
    }
    // Undoes the loan, so that the workspace is freed without a link to the fixture's process.
    w->process = nullptr;
    tvw_free(w);
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
// The last case bounds the edges at 0.15, which is 1.5 times h.
INSTANTIATE_TEST_SUITE_P(sizes, kvtms_field_faces,
                         ::testing::Values(surface_case{"subdivision_physical", 0, 0, 1e38},
                                           surface_case{"front_physical", 1, 0, 1e38},
                                           surface_case{"front_smaller_of_geometric", 1, 1, 1e38},
                                           surface_case{"front_anisotropic_metric", 1, 3, 1e38},
                                           // the length test of the capped front
                                           surface_case{"front_edge_size_bound", 1, 0, 0.15}),
                         [](const ::testing::TestParamInfo<surface_case> &info) { return std::string(info.param.name); });

}  // namespace
