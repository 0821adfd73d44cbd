// The triangle mesher's improvement of a linear mesh on faces of CAD models
// built through the public CAD interface: the swap sweeps, the point moves,
// the edge collapse and the edge split keep a valid mesh that follows the
// surface's orientation and keeps every boundary edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "domainmesh/kvtms_optimize.h"
#include "domainmesh/kvtms_sizes.h"
#include "driver/face_setup.h"
#include "support/face_stage_fixture.h"
#include "support/kvtms_check.h"
#include "support/kvtms_fixture.h"

namespace {

// One model of the face tests. The name becomes part of the test's name and is also compared with
// "thin_strip" where the strip needs an exception; h is the one size given to all boundary points.
struct face_case {
    const char *name;
    nvtest::model_builder build;
    double h;
};

// Fixes the two extra arguments of the patch builder, the second being pi / 2, so that the
// function has the signature the table's build field needs.
norvane_cad *quarter_cylinder(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_cylinder_patch(context, 1.0, 1.5707963267948966, options);
}

const face_case FACES[] = {
    {"unit_square", nvtest::make_unit_square, 0.1},     {"square_with_hole", nvtest::make_square_with_hole, 0.1},
    {"l_shape", nvtest::make_l_shape, 0.2},             {"thin_strip", nvtest::make_thin_strip, 0.5},
    {"cylinder_patch", quarter_cylinder, 0.1},
};

// The workspace of one face, freed with the test.
struct face_host : nvtest::kvtms_host {
    // The process was only lent to the workspace by prepare(), so the pointer is cleared before
    // tvw_free() runs. Without a workspace, as when prepare() stopped early, there is nothing to
    // free.
    ~face_host()
    {
        if (!w) return;
        w->process = nullptr;
        tvw_free(w);
    }
};

// Surface qualities of the sub-domains' triangles: normalised shape ratios
// in 3D, and the triangles whose normal opposes the surface's.
struct surface_measure {
    // The minimum starts above any ratio, so the first triangle replaces it. With no triangle
    // counted it stays 1e300 while the mean stays 0.
    double min = 1e300, mean = 0;
    int32_t count = 0, inverted = 0;
};

void uv_of(const kvtms_msh *m, int32_t k, double uv[2]) { kvtms_vertex_parameters(m, k, uv); }

// Evaluates the surface itself at each corner instead of reading the qualities the mesher stored,
// so the tests have a measure independent of the code they check. Only live triangles of the
// sub-domains 1 to nsd count; the triangles between the domain and the box are passed over.
surface_measure measure_on_surface(const tvw *w, norvane_cad_face *face)
{
    const kvtms_msh *m = w->msh;
    surface_measure s;
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &x = m->sx[t];
        if (!live[static_cast<size_t>(t)] || x.ref < 1 || x.ref > m->nsd) continue;
        double p[3][3], centre[2] = {0, 0};
        for (int k = 0; k < 3; ++k) {
            double uv[2];
            uv_of(m, x.v[k], uv);
            centre[0] += uv[0] / 3;
            centre[1] += uv[1] / 3;
            EXPECT_EQ(norvane_cad_face_surface(face, uv, p[k], nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        }
        double xyz[3], su[3], sv[3];
        // The reference normal is su x sv at the mean of the corners' parameters, one normal per
        // triangle. On a curved face it differs slightly from the normals at the corners, which
        // does not matter for a test of sign.
        EXPECT_EQ(norvane_cad_face_surface(face, centre, xyz, su, sv, nullptr, nullptr, nullptr), 0);
        const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const double e3[3] = {p[2][0] - p[1][0], p[2][1] - p[1][1], p[2][2] - p[1][2]};
        auto cross = [](const double *x, const double *y, double *z) {
            z[0] = x[1] * y[2] - x[2] * y[1];
            z[1] = x[2] * y[0] - x[0] * y[2];
            z[2] = x[0] * y[1] - x[1] * y[0];
        };
        double n[3], sn[3];
        cross(e1, e2, n);
        cross(su, sv, sn);
        // A degenerate triangle has a zero normal and a zero product, so it counts as inverted
        // too.
        if (n[0] * sn[0] + n[1] * sn[1] + n[2] * sn[2] <= 0) s.inverted += 1;
        auto sq = [](const double *e) { return e[0] * e[0] + e[1] * e[1] + e[2] * e[2]; };
        // The length of n is twice the triangle's area. An equilateral triangle of side 1 gives 2
        // sqrt(3) (sqrt(3) / 2) / 3 = 1, the largest possible value; a right triangle with legs 1
        // gives 2 sqrt(3) / 4, about 0.87.
        const double q = 2 * std::sqrt(3.0) * std::sqrt(sq(n)) / (sq(e1) + sq(e2) + sq(e3));
        s.min = std::min(s.min, q);
        s.mean += q;
        s.count += 1;
    }
    if (s.count) s.mean /= s.count;
    return s;
}

// Message callback whose user pointer must be a std::string that outlives the hook. Texts are
// appended without a separator, so a search may rely only on the line breaks the messages bring
// themselves.
int collect_text(void *user, int32_t, const char *text)
{
    static_cast<std::string *>(user)->append(text);
    return 0;
}

// The live mesh, for comparing before and after a refused operation.
struct mesh_copy {
    // Holds connectivity, flags, coordinates and each vertex's triangle. Metrics, qualities and
    // marks are not copied, so a change in those goes unnoticed by the comparison.
    int32_t nv, nt, top;
    std::vector<int32_t> triangles;
    std::vector<double> points;
};

// Copies all slots up to nt, the unused ones included: a refused operation must leave even those
// as they were.
mesh_copy copy_mesh(const kvtms_msh *m)
{
    mesh_copy c{m->nv, m->nt, m->sxr_top, {}, {}};
    for (int32_t t = 1; t <= m->nt; ++t)
        for (int i = 0; i < 3; ++i) {
            c.triangles.push_back(m->sx[t].v[i]);
            c.triangles.push_back(m->sx[t].adj[i]);
            c.triangles.push_back(m->sx[t].flag[i]);
        }
    for (int32_t v = 1; v <= m->nv; ++v) {
        c.points.push_back(m->vx[v].x);
        c.points.push_back(m->vx[v].y);
        // The triangle number is stored as a double among the coordinates; a double holds any
        // 32-bit integer exactly, so the comparison stays exact.
        c.points.push_back(m->vx[v].simplex);
    }
    return c;
}

// Compares without a tolerance: an operation that moves a point and moves it back with a rounding
// difference counts as a change.
bool same_mesh(const mesh_copy &a, const mesh_copy &b)
{
    return a.nv == b.nv && a.nt == b.nt && a.top == b.top && a.triangles == b.triangles && a.points == b.points;
}

// Carries one CAD face through the mesher's early stages. A test calls prepare() first, which sets
// up the workspace and the surface, then usually add_field_points(), and checks with
// expect_valid() after each stage it runs.
class kvtms_optimize_face : public nvtest::face_stage_fixture {
protected:
    face_host host;
    norvane_cad_face *surface = nullptr;
    // Each test gets a new fixture object, so the jitter sequence restarts from this value and a
    // test sees the same points on every run.
    uint32_t seed = 12345;

    // A linear congruential generator whose unsigned product wraps by definition. Bits 8 to 23
    // give 0 to 65535, hence results from -0.5 to 0.5 - 1/65536; the weak lowest bits are left
    // out.
    double jitter()  // in [-0.5, 0.5)
    {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) & 0xffff) / 65536.0 - 0.5;
    }

    // The face's boundary triangulated with surface sizes: coordinates in
    // the internal frame.
    void prepare(const face_case &c)
    {
        ASSERT_NO_FATAL_FAILURE(mesh_model(c.build, c.h));
        process_face *f = face(0);
        ASSERT_EQ(face_prepare_boundary(f), 0);
        nvtest::kvtms_domain d;
        const int32_t n = f->mesh_store.boundary_node_count;
        // The node array holds u and v alternately, so node i is at 2 i and 2 i + 1.
        for (int32_t i = 0; i < n; ++i) d.point(f->mesh_store.nodes[2 * i], f->mesh_store.nodes[2 * i + 1]);
        ASSERT_EQ(face_for_each_boundary_segment(f,
                                                 [&](int32_t a, int32_t b, const process_face_edge *) {
                                                     // The face numbers its nodes from 0 and the domain
                                                     // its points from 1, so both ends are shifted by
                                                     // one. The points must have been added in node order
                                                     // for this to match.
                                                     d.edges.push_back({a + 1, b + 1, 1});
                                                     return 0;
                                                 }),
                  0);
        d.fit_box();
        host.make(20000);
        ASSERT_NE(host.w, nullptr);
        host.w->process = process();
        host.w->process_mode = 1;
        host.w->env.is = 0;
        // The face stage's settings for isotropic sizes.
        host.w->env.metric_flag = 1;
        host.w->env.geom_flag = 2;
        host.w->env.interpol_flag = 0;
        host.w->env.bg = 0;
        // The boundary points' (u, v) metrics of the size h: every face here
        // has unit orthogonal derivatives.
        const double metric[3] = {1 / (c.h * c.h), 0.0, 1 / (c.h * c.h)};
        // For h = 0.1 the metric is (100, 0, 100): a step of 0.1 in u has the metric length
        // sqrt(100 * 0.01) = 1.
        host.load(d, c.h, metric);
        host.stages_until(4);
        ASSERT_EQ(host.w->err.status, 0) << host.w->err.text;
        // Set last, so a test that goes on has both a boundary mesh without error and the face to
        // measure it on.
        surface = f->face;
    }

    // Inserts a new vertex at internal point p when it lies inside the
    // domain; its number, or 0.
    int32_t add_point(const double p[2])
    {
        tvw *w = host.w;
        kvtms_msh *m = w->msh;
        // The calls below take no vertex number, so the slot is claimed by raising nv before them.
        // When the point is refused nv goes down again and the next attempt reuses the slot.
        m->nv += 1;
        m->vx[m->nv] = kvtms_vertex{};
        m->vx[m->nv].w = 1.0;
        if (!kvtms_new_vertex_at_point(w, p) || !kvtms_point_in_domain(w)) {
            m->nv -= 1;
            return 0;
        }
        kvtms_insert_point(w);
        EXPECT_EQ(w->err.status, 0) << w->err.text;
        // Insertion can end without giving the vertex a triangle. The caller then gets 0 as for a
        // refused point, but here the slot stays counted in nv, and ilast keeps naming the vertex
        // before.
        if (m->vx[m->nv].simplex == 0) return 0;
        m->ilast = m->nv;
        return m->nv;
    }

    // Field points on a lattice of step h (in u, v) moved by up to
    // `amount` h.
    void add_field_points(double h, double amount)
    {
        // Walks the lattice row by row through the bounding box in internal units. The jitter is
        // at most one half, so an amount of 0.4 moves a point by at most 0.2 steps along each axis
        // and neighbours cannot change places.
        kvtms_msh *m = host.msh();
        const double step = h * m->scale;
        // A side shorter than the step gets one row in its middle.
        const double x0 = std::min(step, m->grid_nx - KVTMS_FRAME_GRID_EXTRA) / 2;
        const double y0 = std::min(step, m->grid_ny - KVTMS_FRAME_GRID_EXTRA) / 2;
        for (double y = KVTMS_FRAME_OFFSET + y0; y < m->grid_ny - 10000; y += step)
            for (double x = KVTMS_FRAME_OFFSET + x0; x < m->grid_nx - 10000; x += step) {
                const double p[2] = {x + amount * step * jitter(), y + amount * step * jitter()};
                // The result is ignored on purpose: lattice points in a hole or in the notch of
                // the L lie outside the domain and are simply dropped.
                add_point(p);
            }
        // Vertices 1 to nbv are the boundary, the next four the corners of the box, and field
        // points begin at nbv + 5. At least one must exist, or the tests after this would check
        // nothing.
        ASSERT_GT(m->nv, m->nbv + 4);
    }

    // Joins the check of the mesh's structure with one on the surface, since a triangle can be in
    // order in the plane of parameters and still needs its normal on the right side in space. The
    // trace names the stage in a failure.
    void expect_valid(const char *after)
    {
        SCOPED_TRACE(after);
        nvtest::kvtms_check_mesh(host.w);
        EXPECT_EQ(measure_on_surface(host.w, surface).inverted, 0);
    }
};

// ---- Swaps and moves -------------------------------------------------------------------

class kvtms_optimize_faces : public kvtms_optimize_face, public ::testing::WithParamInterface<face_case> {};

// Runs the swaps alone and then the moves alone, measuring between them, so that a loss of quality
// can be put down to one of the two.
TEST_P(kvtms_optimize_faces, swaps_and_moves_keep_the_mesh_valid_and_improve_it)
{
    const face_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(c));
    ASSERT_NO_FATAL_FAILURE(add_field_points(c.h, 0.4));
    tvw *w = host.w;
    const surface_measure q0 = measure_on_surface(w, surface);
    // With 0 the call computes and stores the triangles' qualities anew, so Optimize starts from
    // values that fit the jittered points.
    kvtms_p1_mesh_quality(w, 0);
    Optimize(w, 0);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    expect_valid("Optimize");
    const surface_measure q1 = measure_on_surface(w, surface);
    // The factor leaves room for one part in a thousand, because the swaps do not judge by exactly
    // the ratio measured here.
    EXPECT_GE(q1.min, q0.min * 0.999);

    // Surface points first, then qualities, then the moves: the inserted vertices need their xyz
    // before MovePoints works with them.
    kvtms_compute_vertex_xyz(w);
    kvtms_p1_mesh_quality(w, 0);
    MovePoints(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    expect_valid("MovePoints");
    const surface_measure q2 = measure_on_surface(w, surface);
    // The worst triangle may lose up to 3 % in exchange for a better mesh as a whole, but the mean
    // has to rise strictly.
    EXPECT_GE(q2.min, q1.min * 0.97);
    EXPECT_GT(q2.mean, q1.mean);
    // The moved points' surface points are current.
    const kvtms_msh *m = w->msh;
    for (int32_t v = m->nbv + 5; v <= m->nv; ++v) {
        double uv[2], xyz[3];
        kvtms_vertex_parameters(m, v, uv);
        ASSERT_EQ(norvane_cad_face_surface(surface, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(m->vx[v].xyz[k], xyz[k], 1e-12) << "vertex " << v;
    }
}

// Every collapse of an edge with a field end either leaves the mesh as it
// was or gives a valid mesh whose smallest quality around the remaining
// vertex lost at most 5 %; every split gives a valid mesh.
TEST_P(kvtms_optimize_faces, collapses_and_splits_keep_the_mesh_valid)
{
    const face_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(c));
    ASSERT_NO_FATAL_FAILURE(add_field_points(c.h, 0.45));
    tvw *w = host.w;
    kvtms_msh *m = w->msh;
    // The loop below reads the stored qualities for its baseline, so they are all filled in before
    // the first collapse.
    for (int32_t t = 1; t <= m->nt; ++t)
        if (m->sx[t].ref >= 1) kvtms_triangle_surface_quality(w, t);
    int accepted = 0, refused = 0;
    // The bound is taken once, so slots added later are not visited. A slot that an earlier
    // collapse rewrote is read with its present content.
    const int32_t nt = m->nt;
    for (int32_t t = 1; t <= nt; ++t) {
        const kvtms_triangle &x = m->sx[t];
        if (x.ref < 1 || x.ref > m->nsd) continue;
        const int32_t a = x.v[0], b = x.v[1];
        // Passes over edges whose ends are both boundary vertices or box corners; what remains has
        // at least one field point that may move or vanish.
        if (a <= m->nbv + 4 && b <= m->nbv + 4) continue;
        // The baseline is the worst quality among all triangles touching either end, including the
        // two that a collapse would remove.
        double before = 1e300;
        for (int32_t s = 1; s <= m->nt; ++s) {
            const kvtms_triangle &y = m->sx[s];
            const bool around = y.v[0] == a || y.v[1] == a || y.v[2] == a || y.v[0] == b || y.v[1] == b || y.v[2] == b;
            if (around && y.ref >= 1) before = std::min(before, y.quality);
        }
        const mesh_copy copy = copy_mesh(m);
        // Returns the vertex that remains, which can be a, b or a new one, and 0 for a refusal.
        const int32_t r = kvtms_collapse_edge(w, a, b);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        if (r == 0) {
            ++refused;
            EXPECT_TRUE(same_mesh(copy, copy_mesh(m))) << "the refused collapse of " << a << " " << b << " changed it";
            continue;
        }
        ++accepted;
        for (int32_t s = 1; s <= m->nt; ++s) {
            const kvtms_triangle &y = m->sx[s];
            if ((y.v[0] == r || y.v[1] == r || y.v[2] == r) && y.ref >= 1) {
                // With a worst quality of 0.20 before, each triangle around the remaining vertex
                // must keep at least 0.19.
                EXPECT_GE(y.quality, 0.95 * before);
            }
        }
        // Later collapses would work on a mesh already known to be wrong and bury the first
        // failure under others.
        if (::testing::Test::HasFailure()) break;
    }
    // Both outcomes must occur, or one branch of the loop would have passed without being tested.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    expect_valid("collapses");
    // Split every tenth interior edge at its middle.
    const int32_t slots = m->nt;
    int splits = 0;
    for (int32_t t = 1; t <= slots; t += 10) {
        const kvtms_triangle &x = m->sx[t];
        // Neighbour 2 lies across the edge opposite corner 2, which is the edge from v[0] to v[1].
        // Both its sides must be in a sub-domain, so edges of the outer boundary are left out.
        if (x.ref < 1 || x.ref > m->nsd || x.adj[2] == 0 || m->sx[x.adj[2]].ref < 1) continue;
        const int32_t p = x.v[0], q = x.v[1];
        m->nv += 1;
        m->vx[m->nv] = kvtms_vertex{};
        // The split is told only the new vertex's number; prev and next carry the two ends of the
        // edge it has to divide.
        m->vx[m->nv].prev = p;
        m->vx[m->nv].next = q;
        const double mid[2] = {(m->vx[p].x + m->vx[q].x) / 2, (m->vx[p].y + m->vx[q].y) / 2};
        ASSERT_TRUE(kvtms_new_vertex_at_point(w, mid));
        kvtms_insert_vertex_on_edge(w, m->nv);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        ++splits;
    }
    EXPECT_GT(splits, 0);
    expect_valid("splits");
}

// The edges between two field points longer than `factor` h in 3D.
int32_t long_edges(const tvw *w, norvane_cad_face *face, double h, double factor)
{
    const kvtms_msh *m = w->msh;
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    int32_t count = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &x = m->sx[t];
        if (!live[static_cast<size_t>(t)] || x.ref < 1 || x.ref > m->nsd) continue;
        for (int i = 0; i < 3; ++i) {
            const int32_t p = x.v[i], q = x.v[(i + 1) % 3];
            // Two neighbouring triangles run along their common edge in opposite directions, so
            // keeping p < q counts it once. As p is the smaller number, testing p alone ensures
            // that both ends are field points.
            if (p > q || p <= m->nbv + 4) continue;
            double a[2], b[2], pa[3], pb[3];
            kvtms_vertex_parameters(m, p, a);
            kvtms_vertex_parameters(m, q, b);
            norvane_cad_face_surface(face, a, pa, nullptr, nullptr, nullptr, nullptr, nullptr);
            norvane_cad_face_surface(face, b, pb, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (std::hypot(pa[0] - pb[0], pa[1] - pb[1], pa[2] - pb[2]) > factor * h) ++count;
        }
    }
    return count;
}

// Follows the two stages on a mesh whose field points are deliberately too sparse, with a spacing
// of 2.6 h, to make the second stage insert points by itself.
TEST_P(kvtms_optimize_faces, the_optimisation_stages_keep_the_mesh_valid)
{
    const face_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(c));
    tvw *w = host.w;
    kvtms_empty_mesh_optimization(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    expect_valid("empty-mesh optimisation");
    EXPECT_EQ(w->msh->xyz_valid, 0);
    const kvtms_msh *m = w->msh;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &x = m->sx[t];
        if (x.mark == -1) continue;
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(x.flag[i] >= -1 && x.flag[i] <= 2) << "triangle " << t;
    }
    // Field points too far apart for the sizes: the cycles split the edges
    // between them (the strip's single row has none).
    ASSERT_NO_FATAL_FAILURE(add_field_points(2.6 * c.h, 0.3));
    // Counted after the sparse points are in and before the stage, with the same length limit the
    // stage works with, so the two counts can be compared.
    const int32_t before = long_edges(w, surface, c.h, w->env.edgelengthmax);
    const int32_t nv = w->msh->nv;
    kvtms_field_points_insertion_optimization(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    expect_valid("field-point optimisation");
    if (std::string(c.name) != "thin_strip") {
        EXPECT_GT(w->msh->nv, nv);
        EXPECT_LT(long_edges(w, surface, c.h, w->env.edgelengthmax), before);
    }
    // The flag was 0 when prepare() set it, and the stage must hand it back with that value.
    EXPECT_EQ(w->env.interpol_flag, 0);
}

INSTANTIATE_TEST_SUITE_P(models, kvtms_optimize_faces, ::testing::ValuesIn(FACES),
                         [](const ::testing::TestParamInfo<face_case> &info) { return std::string(info.param.name); });

// ---- The stages after the field points ------------------------------------------------------

struct pipeline_case {
    face_case face;
    int32_t frontal;
};

class kvtms_optimize_pipeline : public kvtms_optimize_face, public ::testing::WithParamInterface<pipeline_case> {};

// Runs the stages in their working order, with the field points coming from the stage itself and
// not from the test's lattice. Each stage starts from the mesh the one before left, so validity is
// checked after every one.
TEST_P(kvtms_optimize_pipeline, every_stage_leaves_a_valid_mesh_on_the_surface)
{
    const pipeline_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(c.face));
    tvw *w = host.w;
    w->env.frontal = c.frontal;
    kvtms_empty_mesh_optimization(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    expect_valid("empty-mesh optimisation");
    if (c.frontal)
        kvtms_field_points_insertion_advancing_front(w);
    else
        kvtms_field_points_insertion_v1(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    if (std::string(c.face.name) != "thin_strip") {  // the strip is one size wide
        ASSERT_GT(w->msh->nv, w->msh->nbv + 4);
    }
    expect_valid("field points");
    kvtms_field_points_insertion_optimization(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    expect_valid("field-point optimisation");
    const surface_measure before = measure_on_surface(w, surface);
    kvtms_p1_mesh_optimization(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    expect_valid("P1-mesh optimisation");
    const surface_measure after = measure_on_surface(w, surface);
    EXPECT_GE(after.mean, before.mean);
    EXPECT_EQ(w->msh->xyz_valid, 0);
    // The report measured what the test measures.
    EXPECT_NEAR(w->msh->quality_mean, after.mean, 1e-3);
}

// Pairs each face with both ways of inserting field points: the five faces give ten cases.
std::vector<pipeline_case> pipeline_cases()
{
    std::vector<pipeline_case> cases;
    for (const face_case &f : FACES)
        for (int32_t frontal : {0, 1}) cases.push_back({f, frontal});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(models, kvtms_optimize_pipeline, ::testing::ValuesIn(pipeline_cases()),
                         [](const ::testing::TestParamInfo<pipeline_case> &info) {
                             // Every face occurs twice, and the test names of a suite must be
                             // unique, so the method is part of the name.
                             const char *method = info.param.frontal ? "_front" : "_subdivision";
                             return std::string(info.param.face.name) + method;
                         });

// What the P1-mesh stage runs, seen in its detail lines.
struct p1_case {
    // Texts in present must occur in the stage's messages and those in absent must not. They are
    // plain substrings, with their leading spaces and line breaks part of the match.
    const char *name;
    const char *element;
    int32_t intermediate_pass, rigid;
    double edgesizemax;
    std::vector<std::string> present, absent;
};

class kvtms_p1_stage : public kvtms_optimize_face, public ::testing::WithParamInterface<p1_case> {};

TEST_P(kvtms_p1_stage, runs_the_cycles_and_corrections_its_settings_select)
{
    const p1_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(FACES[0]));
    tvw *w = host.w;
    // Written before the first stage so that all stages see the same element; snprintf cuts a long
    // name to the buffer and still ends it with a zero.
    std::snprintf(w->env.element, sizeof(w->env.element), "%s", c.element);
    w->msh->rigid_on = c.rigid;
    kvtms_empty_mesh_optimization(w);
    kvtms_field_points_insertion_advancing_front(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    std::vector<double> points;
    for (int32_t v = 1; v <= w->msh->nv; ++v) points.insert(points.end(), {w->msh->vx[v].x, w->msh->vx[v].y});
    std::string text;
    // Hooked up only after the earlier stages, so the collected text holds nothing but the
    // messages of the P1-mesh stage.
    w->message = collect_text;
    w->message_user = &text;
    w->env.verb = 50;
    w->intermediate_pass = c.intermediate_pass;
    w->env.edgesizemax = c.edgesizemax;
    // The square is stored separately from the limit, so the two must be changed together.
    w->msh->edgesizemax2 = c.edgesizemax * c.edgesizemax;
    kvtms_p1_mesh_optimization(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    expect_valid("P1-mesh optimisation");
    for (const std::string &line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line;
    for (const std::string &line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line;
    // Of the cases only "q1.0" comes here. Comparing the whole vectors exactly also shows that no
    // vertex was added.
    if (c.element[0] != 'p') {
        std::vector<double> now;
        for (int32_t v = 1; v <= w->msh->nv; ++v) now.insert(now.end(), {w->msh->vx[v].x, w->msh->vx[v].y});
        EXPECT_EQ(now, points) << "the points moved";
    }
}

INSTANTIATE_TEST_SUITE_P(
    settings, kvtms_p1_stage,
    ::testing::Values(
        p1_case{"three_cycles", "p1", 0, 0, 1e38, {"      3 -- Optimize --> ", "      3 -- MovePoints --> "},
                {"Correction"}},
        p1_case{"intermediate_pass", "p1", 1, 0, 1e38, {"      1 -- MovePoints --> "}, {"      2 -- Optimize --> "}},
        p1_case{"quadrangles", "q1.0", 0, 0, 1e38, {"      3 -- Optimize --> "}, {"MovePoints"}},
        p1_case{"length_check", "p1", 0, 0, 1.0, {"      Optimize swap (0) --> "}, {"      Optimize swap (1) --> "}},
        p1_case{"rigid", "p1", 0, 1, 1e38, {"      Correction 0 points F 0\n"}, {" points E "}}),
    [](const ::testing::TestParamInfo<p1_case> &info) { return std::string(info.param.name); });

// ---- The collapse cases ---------------------------------------------------------------------

// The triangle that holds both a and b, or 0.
int32_t edge_triangle(const kvtms_msh *m, int32_t a, int32_t b)
{
    // Searches the slots in order and returns the first of the two triangles on the edge.
    // Triangles outside the sub-domains do not count, so 0 may also mean that the edge lies only
    // there.
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &x = m->sx[t];
        const bool ha = x.v[0] == a || x.v[1] == a || x.v[2] == a, hb = x.v[0] == b || x.v[1] == b || x.v[2] == b;
        if (ha && hb && x.ref >= 1) return t;
    }
    return 0;
}

class kvtms_collapse : public kvtms_optimize_face {
protected:
    void SetUp() override
    {
        // The base fixture must be ready before prepare() can build the model and mesh its edges.
        face_stage_fixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(prepare(FACES[0]));
        // Without jitter the points form an even lattice of step 0.1, so the tests can rely on how
        // far neighbours are apart.
        ASSERT_NO_FATAL_FAILURE(add_field_points(0.1, 0.0));
        kvtms_msh *m = host.msh();
        for (int32_t t = 1; t <= m->nt; ++t)
            if (m->sx[t].ref >= 1) kvtms_triangle_surface_quality(host.w, t);
    }
    // A new field point at `offset` (internal units) from vertex k, with the
    // qualities of its triangles.
    int32_t point_near(int32_t k, double dx, double dy)
    {
        // Insertion replaces triangles around the point, so the qualities are computed again for
        // the whole mesh before a collapse compares them. A point outside the domain gives 0.
        kvtms_msh *m = host.msh();
        const double p[2] = {m->vx[k].x + dx, m->vx[k].y + dy};
        const int32_t v = add_point(p);
        for (int32_t t = 1; t <= m->nt; ++t)
            if (m->sx[t].ref >= 1) kvtms_triangle_surface_quality(host.w, t);
        return v;
    }
    // The factor is the size of the unit square in FACES and has to follow it if that changes.
    double h_internal() const { return 0.1 * host.msh()->scale; }
    // A boundary vertex in the middle of a side, with the unit direction
    // into the square.
    int32_t side_vertex(double inward[2]) const
    {
        // Looks along the side v = 0 for a vertex with u between 0.3 and 0.7, well away from the
        // corners. The direction is written only when one is found; a result of 0 leaves it unset.
        const kvtms_msh *m = host.msh();
        for (int32_t k = 1; k <= m->nbv; ++k) {
            double uv[2];
            kvtms_vertex_parameters(m, k, uv);
            if (std::fabs(uv[0] - 0.5) < 0.2 && std::fabs(uv[1]) < 1e-12) {
                inward[0] = 0;
                inward[1] = 1;
                return k;
            }
        }
        return 0;
    }
};

TEST_F(kvtms_collapse, two_field_points_collapse_to_their_rounded_midpoint)
{
    kvtms_msh *m = host.msh();
    // Picks a field point from the middle of the number range. With nbv = 40 and nv = 144 there
    // are 100 field points and a is 45 + 50 = 95.
    const int32_t a = m->nbv + 5 + (m->nv - m->nbv - 4) / 2;
    // The new point is only about 0.18 h away, since sqrt(0.15^2 + 0.1^2) = 0.18, so removing the
    // short edge does not spoil the triangles around it.
    const int32_t b = point_near(a, 0.15 * h_internal(), 0.1 * h_internal());
    ASSERT_NE(b, 0);
    ASSERT_NE(edge_triangle(m, a, b), 0);
    // Internal coordinates are whole numbers, so the middle is rounded: 10000 and 10015 give
    // 10007.5 and then 10008.
    const double mx = std::trunc((m->vx[a].x + m->vx[b].x) / 2 + 0.5);
    const double my = std::trunc((m->vx[a].y + m->vx[b].y) / 2 + 0.5);
    const int32_t nv = m->nv;
    const int32_t r = kvtms_collapse_edge(host.w, a, b);
    // The midpoint is a new vertex in the next slot; the two old ones keep their slots and are
    // marked as removed by a simplex of -1.
    ASSERT_EQ(r, nv + 1);
    EXPECT_EQ(m->vx[r].x, mx);
    EXPECT_EQ(m->vx[r].y, my);
    EXPECT_GT(m->vx[r].sqrtdet, 0);
    EXPECT_EQ(m->vx[a].simplex, -1);
    EXPECT_EQ(m->vx[b].simplex, -1);
    EXPECT_EQ(edge_triangle(m, a, b), 0);
    expect_valid("collapse");
}

TEST_F(kvtms_collapse, a_field_point_collapses_onto_the_boundary_vertex_which_stays)
{
    kvtms_msh *m = host.msh();
    double in[2];
    const int32_t k = side_vertex(in);
    ASSERT_NE(k, 0);
    const int32_t f = point_near(k, 0.2 * h_internal() * in[0], 0.2 * h_internal() * in[1]);
    ASSERT_NE(f, 0);
    ASSERT_NE(edge_triangle(m, k, f), 0);
    const double x = m->vx[k].x, y = m->vx[k].y;
    const int32_t nv = m->nv;
    // The boundary vertex is passed second and still wins: it is returned, no slot is used, and
    // below its coordinates must be the same to the last bit.
    EXPECT_EQ(kvtms_collapse_edge(host.w, f, k), k);
    EXPECT_EQ(m->nv, nv);
    EXPECT_EQ(m->vx[k].x, x);
    EXPECT_EQ(m->vx[k].y, y);
    EXPECT_EQ(m->vx[f].simplex, -1);
    expect_valid("collapse");
}

TEST_F(kvtms_collapse, refusals_leave_the_mesh_unchanged)
{
    kvtms_msh *m = host.msh();
    // Under rigid, onto a boundary vertex.
    double in[2];
    const int32_t k = side_vertex(in);
    ASSERT_NE(k, 0);
    const int32_t f = point_near(k, 0.2 * h_internal() * in[0], 0.2 * h_internal() * in[1]);
    ASSERT_NE(f, 0);
    // The same offset collapses without trouble in the test above, so the refusal here can only
    // come from this flag.
    m->rigid_on = 1;
    mesh_copy copy = copy_mesh(m);
    EXPECT_EQ(kvtms_collapse_edge(host.w, f, k), 0);
    EXPECT_TRUE(same_mesh(copy, copy_mesh(m)));
    m->rigid_on = 0;
    // Two lattice neighbours: their midpoint would spoil the triangles
    // around them by more than 5 %.
    const int32_t a = m->nbv + 5 + (m->nv - m->nbv - 4) / 2;
    int32_t b = 0;
    // Takes the first field point that shares an edge with a. The point f is left out because it
    // sits off the lattice, close to the side.
    for (int32_t v = m->nbv + 5; v <= m->nv && !b; ++v)
        if (v != a && v != f && edge_triangle(m, a, v) != 0) b = v;
    ASSERT_NE(b, 0);
    copy = copy_mesh(m);
    EXPECT_EQ(kvtms_collapse_edge(host.w, a, b), 0);
    EXPECT_TRUE(same_mesh(copy, copy_mesh(m)));
    // A refusal is an ordinary answer and must not be recorded as an error.
    EXPECT_EQ(host.w->err.status, 0);
}

// ---- The quality report ------------------------------------------------------------------------

TEST_F(kvtms_collapse, the_report_bins_the_stored_qualities_and_hides_the_last_bin)
{
    kvtms_msh *m = host.msh();
    std::string text;
    host.w->message = collect_text;
    host.w->message_user = &text;
    host.w->env.verb = 50;
    int32_t counted = 0, last = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (m->sx[t].mark == -1) continue;
        m->sx[t].quality = 0.28867513;  // Q = 1.0000001: the hidden bin
        ++counted;
        last = t;
    }
    m->sx[last].quality = 0.28867;  // Q = 0.99998: the bin 0.9 .. 1.0
    // With 1 the report takes the stored qualities as they are, which keeps the values planted
    // above.
    kvtms_p1_mesh_quality(host.w, 1);
    EXPECT_NEAR(m->quality_min, 0.28867 * KVTMS_QUALITY_SCALE, 1e-12);
    EXPECT_NEAR(m->quality_mean, ((counted - 1) * 0.28867513 + 0.28867) * KVTMS_QUALITY_SCALE / counted, 1e-12);
    EXPECT_NE(text.find("      ---------- P1 MESH QUALITY ----------\n"), std::string::npos);
    // std::to_string writes six decimals, so eight characters hold the whole number; the report
    // then names the triangle that has this minimum.
    EXPECT_NE(text.find("quality min --> " + std::to_string(0.28867 * KVTMS_QUALITY_SCALE).substr(0, 8) + "  " +
                        std::to_string(last) + " ("),
              std::string::npos)
        << text;
    // Only the one lowered triangle is in this bin; all the others are in the bin that has no
    // line.
    EXPECT_NE(text.find("       0.9 < Q < 1.0 -->          1 "), std::string::npos) << text;
    EXPECT_NE(text.find("       0.0 < Q < 0.1 -->          0 "), std::string::npos) << text;
    EXPECT_EQ(text.find("1.0 < Q"), std::string::npos) << text;
    // An inverted triangle is stored with quality 0, in the first bin.
    const int32_t v = m->nbv + 5;
    const int32_t t = m->vx[v].simplex;
    const kvtms_triangle &x = m->sx[t];
    const int iv = x.v[0] == v ? 0 : (x.v[1] == v ? 1 : 2);
    const kvtms_vertex &a = m->vx[x.v[(iv + 1) % 3]], &b = m->vx[x.v[(iv + 2) % 3]];
    // Reflect v across its opposite edge.
    const double dx = b.x - a.x, dy = b.y - a.y;
    // The foot of the perpendicular from v, as a fraction of the edge from a to b. With a = (0,
    // 0), b = (4, 0) and v = (1, 2) it is 4 / 16 = 0.25, the foot is (1, 0) and v goes to (1, -2).
    const double s = ((m->vx[v].x - a.x) * dx + (m->vx[v].y - a.y) * dy) / (dx * dx + dy * dy);
    m->vx[v].x = std::trunc(2 * (a.x + s * dx) - m->vx[v].x);
    m->vx[v].y = std::trunc(2 * (a.y + s * dy) - m->vx[v].y);
    text.clear();
    // This time the argument must be 0, since the stored quality still belongs to the old position
    // of v.
    kvtms_p1_mesh_quality(host.w, 0);
    EXPECT_EQ(m->sx[t].quality, 0.0);
    EXPECT_EQ(m->quality_min, 0.0);
    // The text for an empty first bin must be missing, which shows that at least one triangle was
    // counted there.
    EXPECT_EQ(text.find("       0.0 < Q < 0.1 -->          0 "), std::string::npos) << text;
}

TEST_F(kvtms_collapse, a_point_whose_neighbours_metrics_differ_a_thousandfold_stays)
{
    kvtms_msh *m = host.msh();
    // Move the field points off the lattice so that they all have somewhere
    // to go, then make the metric of one neighbour of v 2000 times finer.
    for (int32_t k = m->nbv + 5; k <= m->nv; ++k) m->vx[k].x += 0.2 * h_internal();
    const int32_t v = m->nbv + 5 + (m->nv - m->nbv - 4) / 2;
    const kvtms_triangle &t = m->sx[m->vx[v].simplex];
    const int32_t n = t.v[0] == v ? t.v[1] : t.v[0];
    // Scaling m11 and m22 by 2000 multiplies the determinant by 2000 squared, so its stored root
    // takes the factor 2000 as well. Lengths measured at n grow by sqrt(2000), about 45.
    m->vx[n].m11 *= 2000;
    m->vx[n].m22 *= 2000;
    m->vx[n].sqrtdet *= 2000;
    // The points were shifted by hand above, so surface points and qualities are brought up to
    // date before the moves use them.
    kvtms_compute_vertex_xyz(host.w);
    kvtms_p1_mesh_quality(host.w, 0);
    std::string text;
    host.w->message = collect_text;
    host.w->message_user = &text;
    host.w->env.verb = 50;
    std::vector<double> before;
    for (int32_t k = 1; k <= m->nv; ++k) before.insert(before.end(), {m->vx[k].x, m->vx[k].y});
    MovePoints(host.w);
    // The field points next to n are left alone and not counted as not
    // moved; every other one that stayed is.
    std::vector<bool> next_to_n(static_cast<size_t>(m->nv) + 1, false);
    for (int32_t s = 1; s <= m->nt; ++s) {
        const kvtms_triangle &x = m->sx[s];
        if (x.mark == -1 || (x.v[0] != n && x.v[1] != n && x.v[2] != n)) continue;
        // Marks the corners of every triangle around n except n itself, which is judged with the
        // other points if it is a field point.
        for (int i = 0; i < 3; ++i) next_to_n[static_cast<size_t>(x.v[i])] = x.v[i] != n;
    }
    int32_t stayed = 0, left_alone = 0;
    for (int32_t k = m->nbv + 5; k <= m->nv; ++k) {
        // The copy starts at vertex 1, so vertex k has its pair at 2 (k - 1).
        const bool same = m->vx[k].x == before[2 * (k - 1)] && m->vx[k].y == before[2 * (k - 1) + 1];
        if (next_to_n[static_cast<size_t>(k)]) {
            EXPECT_TRUE(same) << "vertex " << k;
            ++left_alone;
        } else if (same) {
            ++stayed;
        }
    }
    EXPECT_TRUE(next_to_n[static_cast<size_t>(v)]);
    int fields = 0, not_moved = 0;
    ASSERT_NE(text.find("move -->"), std::string::npos) << text;
    // Skips the eight characters of the label and reads the number of field points and the number
    // that did not move.
    ASSERT_EQ(std::sscanf(text.c_str() + text.find("move -->") + 8, "%d %d", &fields, &not_moved), 2) << text;
    EXPECT_EQ(fields, m->nv - m->nbv - 4);
    EXPECT_EQ(not_moved, stayed);
    EXPECT_GT(left_alone, 1);
    expect_valid("MovePoints");
}

// ---- The split -------------------------------------------------------------------------------

TEST_F(kvtms_collapse, a_boundary_edge_splits_into_two_halves_of_its_flag)
{
    kvtms_msh *m = host.msh();
    double in[2];
    const int32_t p = side_vertex(in);
    ASSERT_NE(p, 0);
    int32_t q = 0;
    // Boundary edges are stored with a direction, so q is the vertex that follows p on the side.
    for (int32_t k = 1; k <= m->ne; ++k)
        if (m->ee[k].a == p) q = m->ee[k].b;
    ASSERT_NE(q, 0);
    int32_t index = -1;
    const int32_t t = kvtms_find_edge_triangle_index(host.w, p, q, &index);
    ASSERT_NE(t, 0);
    ASSERT_EQ(m->sx[t].flag[index], KVTMS_FLAG_KIND1);
    m->nv += 1;
    const int32_t v = m->nv;
    m->vx[v] = kvtms_vertex{};
    m->vx[v].prev = p;
    m->vx[v].next = q;
    const double mid[2] = {(m->vx[p].x + m->vx[q].x) / 2, (m->vx[p].y + m->vx[q].y) / 2};
    kvtms_new_vertex_at_point(host.w, mid);
    kvtms_insert_vertex_on_edge(host.w, v);
    ASSERT_EQ(host.w->err.status, 0);
    nvtest::kvtms_check_mesh(host.w, false);
    // Each half, in both its triangles, carries flag 1; the other edges at v
    // are free.
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    int halves = 0, free_edges = 0;
    for (int32_t s = 1; s <= m->nt; ++s) {
        if (!live[static_cast<size_t>(s)]) continue;
        const kvtms_triangle &x = m->sx[s];
        for (int i = 0; i < 3; ++i) {
            const int32_t e1 = x.v[(i + 1) % 3], e2 = x.v[(i + 2) % 3];
            // Flag i belongs to the edge opposite corner i, and only edges that end at the new
            // vertex are of interest.
            if (e1 != v && e2 != v) continue;
            const int32_t other = e1 == v ? e2 : e1;
            if (other == p || other == q) {
                EXPECT_EQ(x.flag[i], KVTMS_FLAG_KIND1);
                ++halves;
            } else {
                EXPECT_EQ(x.flag[i], KVTMS_FLAG_FREE);
                ++free_edges;
            }
        }
    }
    // Four triangles meet at the new vertex. The two halves and the two edges to the opposite
    // corners are each seen from both sides, which gives four counts of each kind.
    EXPECT_EQ(halves, 4);
    EXPECT_EQ(free_edges, 4);
}

// ---- The cycles of the field-point optimisation ----------------------------------------------

TEST_F(kvtms_collapse, with_metric_flag_0_the_field_point_optimisation_does_nothing)
{
    host.w->env.metric_flag = 0;
    const mesh_copy copy = copy_mesh(host.msh());
    kvtms_field_points_insertion_optimization(host.w);
    EXPECT_TRUE(same_mesh(copy, copy_mesh(host.msh())));
}

TEST(kvtms_field_optimization, cycles_stop_when_collapses_catch_up_with_insertions)
{
    struct row {
        int32_t cycle, inserted, collapsed;
        int goes_on;
    };
    // Equal counts stop the cycles, as 5 and 5 do, and so do more collapses than insertions. A
    // lead of one goes on in cycle 19 but not in cycle 20, which is the last in any case.
    const row rows[] = {{1, 5, 5, 0}, {1, 6, 5, 1}, {19, 6, 5, 1}, {20, 6, 5, 0}, {3, 0, 0, 0}, {3, 4, 7, 0}};
    for (const row &r : rows)
        EXPECT_EQ(kvtms_field_cycle_continues(r.cycle, r.inserted, r.collapsed), r.goes_on)
            << r.cycle << " " << r.inserted << " " << r.collapsed;
}

}  // namespace
