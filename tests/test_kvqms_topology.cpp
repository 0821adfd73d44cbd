// The quadrilateral mesher's complix mesh on real triangle meshes: the pairing
// result, the topology optimisation and the split of poor quadrangles keep a
// consistent, conforming mesh of the whole box with every boundary edge, and
// raise the quadrangle share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "driver/face_setup.h"
#include "support/face_stage_fixture.h"
#include "support/kvqms_check.h"
#include "support/kvtms_fixture.h"

namespace {

using nvtest::kvtms_domain;

// A triangle mesh made by the triangle mesher for "q1.0", with the
// quadrilateral mesher's arrays allocated for it.
struct kvqms_real : nvtest::kvtms_workspace {
    // `sizes`: constant h, graded from h at u = 0 to 10 h at u = 1, or the
    // anisotropic metric of size h along 0 or 45 degrees and h / 10 across.
    enum sizes { CONSTANT, GRADED, ANISO, ANISO45 };
    // Runs the triangle mesher on `d`, then keeps the domain's area and boundary edges for
    // expect_conforming. A fatal assertion only returns from this method, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void triangle_mesh(const kvtms_domain &d, double h, sizes kind = CONSTANT, bool frontal = true)
    {
        std::snprintf(w->env.element, sizeof(w->env.element), "%s", "q1.0");
        std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "%s", "q1.0");
        w->env.frontal = frontal ? 1 : 0;
        const double angle = kind == ANISO45 ? 0.7853981633974483 : 0.0;
        const double co = std::cos(angle), si = std::sin(angle), l1 = 1.0 / (h * h), l2 = 100.0 / (h * h);
        // The symmetric metric as its three distinct terms, with eigenvalue l1 along the angle and
        // l2 across it. For h = 0.1 at 45 degrees, l1 = 100 and l2 = 10000 give 5050, -4950, 5050.
        // A step of 0.1 along the diagonal then has length 1, and so has a step of 0.01 across it.
        const double metric[3] = {l1 * co * co + l2 * si * si, (l1 - l2) * co * si, l1 * si * si + l2 * co * co};
        load(d, h, kind == ANISO || kind == ANISO45 ? metric : nullptr);
        // The graded sizes replace the constant ones that load was given, so this has to come
        // after load and before the mesher runs. Vertices count from 1.
        if (kind == GRADED)
            for (int32_t k = 1; k <= msh()->nv; ++k) msh()->vx[k].h = h * (1.0 + 9.0 * msh()->vx[k].x);
        kvtms_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // The arrays are sized from the vertex and triangle counts of the finished triangle mesh,
        // so they cannot be allocated before kvtms_mesh.
        kvqms_alloc_arrays(w, msh()->nv, msh()->nt);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // Shoelace sum over the directed boundary edges, whose end numbers start at 1. A unit
        // square walked counterclockwise from the origin adds 0, 0.5, 0.5 and 0. A loop walked the
        // other way subtracts its area, which is how a hole is taken out.
        domain_area = 0;
        for (const auto &e : d.edges) {
            const size_t a = static_cast<size_t>(e.a - 1), b = static_cast<size_t>(e.b - 1);
            domain_area += 0.5 * (d.u[a] * d.v[b] - d.u[b] * d.v[a]);
        }
        edges = d.edges;
    }
    // The stages up to the pairing result.
    void until_generation()
    {
        kvqms_initialization(w);
        // The order matters, as each stage works on what the one before left in the workspace.
        // Checking the status after each one stops at the first stage that fails.
        for (auto stage : {kvqms_read_data, kvqms_edge_definition, kvqms_q1_generation}) {
            stage(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
        }
    }
    // Every boundary edge is an edge of two complixes, and the inside ones
    // cover the domain.
    void expect_conforming(bool use_live)
    {
        kvqms_share *q = kvqms_share_of(w);
        std::set<std::pair<int32_t, int32_t>> directed;
        for (int32_t c = 1; c <= q->ncx; ++c) {
            const kvqms_complix &x = q->cx[c];
            if (use_live && x.s != 1) continue;
            // Each side is stored in the walking direction of its complix, and the modulo closes
            // the loop: vertices 4, 7, 9 give 4-7, 7-9 and 9-4.
            for (int32_t k = 0; k < x.nvert; ++k) directed.insert({x.v[k], x.v[(k + 1) % x.nvert]});
        }
        for (const auto &e : edges) {
            // Two neighbours with the same orientation walk their common edge in opposite
            // directions. Finding both directions therefore shows that the edge has a complix on
            // the domain side and another on the box side.
            EXPECT_TRUE(directed.count({e.a, e.b})) << "boundary edge " << e.a << "-" << e.b;
            EXPECT_TRUE(directed.count({e.b, e.a})) << "boundary edge " << e.a << "-" << e.b;
        }
        // The edge test alone would not notice a gap or an overlap away from the boundary.
        // Comparing the areas does.
        EXPECT_NEAR(nvtest::kvqms_measure(w, use_live).area, domain_area, 1e-9);
    }
    double domain_area = 0;
    std::vector<kvtms_domain::edge> edges;
};

// One row of the parameter table. `name` becomes part of the test name, so it must be unique and
// made of letters, digits and underscores. `domain` is called with the same h that sets the mesh
// size.
struct real_case {
    const char *name;
    kvtms_domain (*domain)(double h);
    double h;
    kvqms_real::sizes kind;
    bool frontal;
};

class kvqms_real_meshes : public kvqms_real, public ::testing::WithParamInterface<real_case> {};

// Drives the stages by hand instead of calling kvqms_mesh, so that the mesh can be checked after
// every single operator and a failure names the operator and the pass.
TEST_P(kvqms_real_meshes, operators_keep_a_consistent_mesh_and_raise_the_quadrangle_share)
{
    const real_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(triangle_mesh(c.domain(c.h), c.h, c.kind, c.frontal));
    ASSERT_NO_FATAL_FAILURE(until_generation());
    kvqms_share *q = kvqms_share_of(w);
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_complixes(w, false, true));
    ASSERT_NO_FATAL_FAILURE(expect_conforming(false));
    const nvtest::kvqms_figures before = nvtest::kvqms_measure(w);
    // With no quadrangle at all, the later comparison of shares could hold as 0 against 0 and
    // prove nothing.
    EXPECT_GT(before.quadrangles, 0);

    // The passes of the optimisation, with the invariants after each operator.
    for (int32_t c2 = 1; c2 <= q->ncx; ++c2) q->cx[c2].s = 1;
    using op = int32_t (*)(tvw *);
    // Each operator returns the number of changes it made. Every complix was marked with s = 1
    // just before, because the checks in live mode look at no others.
    const op ops[] = {kvqms_remove_doublet,  kvqms_swap_two_adjacent, kvqms_swap_two_opposite, kvqms_swap_corner,
                      kvqms_remove_valence3, kvqms_remove_valence2,   kvqms_merge_triangles};
    int32_t changes = 1, passes = 0;
    // Passes repeat because one operator's change can open a place for another. The last pass,
    // which finds nothing, is counted too: changes of 12, 3 and 0 give passes = 3.
    for (; changes != 0 && passes < KVQMS_TOPOLOGY_PASS_LIMIT; ++passes) {
        changes = 0;
        for (size_t k = 0; k < sizeof(ops) / sizeof(ops[0]); ++k) {
            SCOPED_TRACE("operator " + std::to_string(k) + " pass " + std::to_string(passes));
            changes += ops[k](w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_complixes(w, true, true));
        }
    }
    // The loop also ends at the pass limit, with changes still above zero. This line tells a
    // settled mesh from one that ran out of passes.
    EXPECT_EQ(changes, 0);
    ASSERT_NO_FATAL_FAILURE(expect_conforming(true));
    const nvtest::kvqms_figures optimised = nvtest::kvqms_measure(w, true);
    // Equality is allowed, since a mesh may offer nothing to improve.
    EXPECT_GE(optimised.quad_share(), before.quad_share());
    // From here the checks read all entries up to ncx, without the live filter, so the renumbering
    // must have dropped the removed complixes and kept the vertex links right.
    kvqms_topology_renumbering(w);
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_complixes(w, false, true));
    ASSERT_NO_FATAL_FAILURE(expect_conforming(false));
    // The poor quadrangles split back leave no null element.
    kvqms_complix_validity(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_complixes(w, false, true));
    ASSERT_NO_FATAL_FAILURE(expect_conforming(false));
    // The quadrangle share is not compared again here: splitting poor quadrangles into triangles
    // can lower it.
    const nvtest::kvqms_figures after = nvtest::kvqms_measure(w);
    std::printf("%s: quadrangles %.3f -> %.3f, passes %d, valence 4 %.3f, quality min %.3f mean %.3f, nulls %d, unit edges %.3f\n",
                c.name, before.quad_share(), optimised.quad_share(), passes, after.valence4_share,
                after.quality_min, after.quality_mean, after.nulls, after.unit_edge_share);
    EXPECT_EQ(after.nulls, 0);
    // The box corners stay the last four vertices.
    const kvtms_msh *m = msh();
    for (int32_t k = m->nv - 3; k <= m->nv; ++k) {
        EXPECT_EQ(q->qvx[k].complix, -1) << k;
    }
}

// Runs the same cases through kvqms_mesh in one call and judges only the final mesh.
TEST_P(kvqms_real_meshes, a_run_gives_a_conforming_quad_dominant_mesh_of_the_box)
{
    const real_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(triangle_mesh(c.domain(c.h), c.h, c.kind, c.frontal));
    const kvtms_msh *m = msh();
    // The box corners are copied before the run and compared exactly afterwards, so the run has to
    // leave their coordinates unchanged to the last bit. nv is read again after the run, which
    // means the corners must still be last in whatever numbering it leaves.
    double corners[4][2];
    for (int k = 0; k < 4; ++k) {
        corners[k][0] = m->vx[m->nv - 3 + k].x;
        corners[k][1] = m->vx[m->nv - 3 + k].y;
    }
    kvqms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvqms_share *q = kvqms_share_of(w);
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_complixes(w, false, false));
    ASSERT_NO_FATAL_FAILURE(expect_conforming(false));
    // The box corners are the last four vertices, held by exterior complixes only.
    for (int k = 0; k < 4; ++k) {
        const kvqms_vertex &x = q->qvx[m->nv - 3 + k];
        EXPECT_EQ(x.u, corners[k][0]);
        EXPECT_EQ(x.v, corners[k][1]);
    }
    int32_t exterior = 0;
    // Adds 1 for each complix outside the domain. Some must remain, because a boundary edge needs
    // a partner on its outer side.
    for (int32_t k = 1; k <= q->ncx; ++k) exterior += !nvtest::kvqms_inside(w, q->cx[k]);
    EXPECT_GT(exterior, 0);
    const nvtest::kvqms_figures f = nvtest::kvqms_measure(w);
    EXPECT_EQ(f.nulls, 0);
    // These bounds are the same for all the cases, anisotropic and graded ones included.
    EXPECT_GT(f.quad_share(), 0.75);
    EXPECT_GT(f.quality_min, 0.0);
    std::printf("%s run: quadrangles %.3f (%d + %d triangles), passes %d, valence 4 %.3f, quality min %.3f mean %.3f, "
                "nulls %d, unit edges %.3f\n",
                c.name, f.quad_share(), f.quadrangles, f.triangles, q->topology_passes, f.valence4_share,
                f.quality_min, f.quality_mean, f.nulls, f.unit_edge_share);
}

// Both parameterised tests run on each of the ten rows, which makes twenty tests. For the graded
// rows h is the smallest size, so 0.01 grows to 0.1 across the square. The square, graded and
// aniso45 set-ups appear with the frontal flag on and off, so both ways of making the triangles
// feed the pairing.
INSTANTIATE_TEST_SUITE_P(domains, kvqms_real_meshes,
                         ::testing::Values(real_case{"square", nvtest::square_domain, 0.05, kvqms_real::CONSTANT, true},
                                           real_case{"square_subdivision", nvtest::square_domain, 0.05, kvqms_real::CONSTANT, false},
                                           real_case{"l_shape", nvtest::l_shape_domain, 0.05, kvqms_real::CONSTANT, false},
                                           real_case{"square_with_hole", nvtest::square_with_hole_domain, 0.05, kvqms_real::CONSTANT, false},
                                           real_case{"graded", nvtest::square_domain, 0.01, kvqms_real::GRADED, true},
                                           real_case{"graded_subdivision", nvtest::square_domain, 0.01, kvqms_real::GRADED, false},
                                           real_case{"aniso", nvtest::square_domain, 0.1, kvqms_real::ANISO, true},
                                           real_case{"aniso45", nvtest::square_domain, 0.1, kvqms_real::ANISO45, true},
                                           real_case{"aniso45_subdivision", nvtest::square_domain, 0.1, kvqms_real::ANISO45, false},
                                           real_case{"cylinder_patch", nvtest::cylinder_patch_domain, 0.1, kvqms_real::CONSTANT, false}),
                         [](const ::testing::TestParamInfo<real_case> &info) { return std::string(info.param.name); });

// ---- A face of the process, sizes from the size function ------------------------------

struct face_host : nvtest::kvtms_host {
    // The workspace only borrows the fixture's process, so the pointer is cleared before the
    // workspace is freed. w is null when make did not succeed.
    ~face_host()
    {
        if (!w) return;
        w->process = nullptr;
        tvw_free(w);
    }
};

norvane_cad *quarter_cylinder(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_cylinder_patch(context, 1.0, 1.5707963267948966, options);
}

class kvqms_process_face : public nvtest::face_stage_fixture {};

// Takes the boundary from a face of a meshed model instead of a prepared domain, then makes the
// same checks on the result.
TEST_F(kvqms_process_face, a_cylinder_patch_with_surface_sizes_gives_a_conforming_quad_dominant_mesh)
{
    const double h = 0.1;
    ASSERT_NO_FATAL_FAILURE(mesh_model(quarter_cylinder, h));
    process_face *f = face(0);
    ASSERT_EQ(face_prepare_boundary(f), 0);
    kvtms_domain d;
    const int32_t n = f->mesh_store.boundary_node_count;
    // Node coordinates lie in one flat array, u and v in turn, so node i is at 2i and 2i + 1.
    for (int32_t i = 0; i < n; ++i) d.point(f->mesh_store.nodes[2 * i], f->mesh_store.nodes[2 * i + 1]);
    ASSERT_EQ(face_for_each_boundary_segment(f,
                                             [&](int32_t a, int32_t b, const process_face_edge *) {
                                                 // Face nodes count from 0 and domain points from 1:
                                                 // segment 0-1 becomes edge 1-2.
                                                 d.edges.push_back({a + 1, b + 1, 1});
                                                 return 0;
                                             }),
              0);
    d.fit_box();
    // Each mode gets a new host and workspace, so nothing carries over from the first run. Only
    // the domain is shared.
    for (const int32_t frontal : {1, 0}) {
        SCOPED_TRACE(frontal ? "front" : "subdivision");
        face_host host;
        host.make(20000);
        tvw *w = host.w;
        ASSERT_NE(w, nullptr);
        w->process = process();
        w->process_mode = 1;
        w->env.is = 0;
        w->env.metric_flag = 1;
        w->env.geom_flag = 2;
        w->env.interpol_flag = 0;
        w->env.bg = 0;
        w->env.frontal = frontal;
        std::snprintf(w->env.element, sizeof(w->env.element), "%s", "q1.0");
        std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "%s", "q1.0");
        // An isotropic metric: 1 / h² is 100 for h = 0.1, so an edge of length 0.1 measures 1 in
        // any direction.
        const double metric[3] = {1 / (h * h), 0.0, 1 / (h * h)};
        host.load(d, h, metric);
        kvtms_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvqms_alloc_arrays(w, w->msh->nv, w->msh->nt);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvqms_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_complixes(w, false, false));
        kvqms_share *q = kvqms_share_of(w);
        std::set<std::pair<int32_t, int32_t>> directed;
        for (int32_t c = 1; c <= q->ncx; ++c)
            for (int32_t k = 0; k < q->cx[c].nvert; ++k)
                directed.insert({q->cx[c].v[k], q->cx[c].v[(k + 1) % q->cx[c].nvert]});
        for (const auto &e : d.edges) {
            EXPECT_TRUE(directed.count({e.a, e.b}) && directed.count({e.b, e.a})) << e.a << "-" << e.b;
        }
        const nvtest::kvqms_figures fig = nvtest::kvqms_measure(w);
        EXPECT_EQ(fig.nulls, 0);
        EXPECT_GT(fig.quad_share(), 0.75);
        // The patch fills its whole parameter rectangle, so the area of the box around its
        // boundary is the expected area. A trimmed face would need the shoelace sum instead.
        EXPECT_NEAR(fig.area, (d.umax - d.umin) * (d.vmax - d.vmin), 1e-9);
        std::printf("process cylinder run (%s): quadrangles %.3f (%d + %d triangles), passes %d, valence 4 %.3f, quality min "
                    "%.3f mean %.3f, nulls %d, unit edges %.3f\n",
                    frontal ? "front" : "subdivision",
                    fig.quad_share(), fig.quadrangles, fig.triangles, q->topology_passes, fig.valence4_share,
                    fig.quality_min, fig.quality_mean, fig.nulls, fig.unit_edge_share);
    }
}

}  // namespace
