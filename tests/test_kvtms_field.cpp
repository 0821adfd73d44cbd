// The triangle mesher's field points, by edge subdivision and by the
// advancing front, on the test domains, isotropic and anisotropic.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/kvtms_check.h"
#include "support/kvtms_field_checks.h"
#include "support/kvtms_fixture.h"

namespace {

using nvtest::kvtms_domain;

// The values are also stored in w->env.frontal by the tests that run kvtms_mesh, so 0 and 1 must
// stay the numbers by which the mesher picks subdivision or front.
enum method { SUBDIVISION = 0, FRONT = 1 };

// Runs one field-point stage on its own. The workspace must already hold the boundary's
// triangulation, which prepare leaves; the outcome is read from w->err.
void field_stage(tvw *w, method how)
{
    if (how == SUBDIVISION) kvtms_field_points_insertion_v1(w);
    else kvtms_field_points_insertion_advancing_front(w);
}

// An anisotropic metric in (u, v) units: size h along 30 degrees, h / 3
// across.
std::vector<double> aniso_metric(double h)
{
    // The matrix is R diag(l1, l2) R^T for a rotation R by 30 degrees, stored as m11, m12, m22.
    // For h = 0.05, l1 = 400 and l2 = 3600 give 1200, about -1385.6 and 2800, whose determinant is
    // 400 * 3600 = 1440000.
    const double c = std::cos(0.5235987755982988), s = std::sin(0.5235987755982988);
    // A metric's eigenvalue is one over the size squared, so a size of h / 3 gives 9 / h^2.
    const double l1 = 1.0 / (h * h), l2 = 9.0 / (h * h);
    return {l1 * c * c + l2 * s * s, (l1 - l2) * c * s, l1 * s * s + l2 * c * c};
}

// Splits a run in two: prepare stops just before the field points, and fill goes on through them.
// Tests that need a hook or a changed setting in between call prepare and then the stage
// themselves.
struct kvtms_field : nvtest::kvtms_workspace {
    // The boundary mesh of d with size h, then the field points.
    void fill(const kvtms_domain &d, double h, method how, bool aniso = false, const char *element = "p1")
    {
        // A failed ASSERT in prepare only returns from prepare. The macro passes the failure on,
        // so the field stage does not start on a missing boundary mesh.
        ASSERT_NO_FATAL_FAILURE(prepare(d, h, aniso, element));
        // The stage's status is not asserted here, so that tests which expect a failure, such as
        // code 2, can use fill too.
        field_stage(w, how);
    }
    void prepare(const kvtms_domain &d, double h, bool aniso = false, const char *element = "p1")
    {
        const std::vector<double> metric = aniso_metric(h);
        tvw_clear_error(w);  // a caller reads the outcome of the last run, then starts anew
        // A null metric leaves h as the only size. With a metric, h has already entered through
        // aniso_metric.
        load(d, h, aniso ? metric.data() : nullptr);
        std::snprintf(w->env.element, sizeof(w->env.element), "%s", element);
        std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "%s", element);
        stages_until(4);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // Taken before any field point exists and compared in expect_valid_mesh. Inserting points
        // inside the domain may redivide its triangles but must not change their total area.
        area_before = nvtest::kvtms_domain_area2(msh());
    }
    // The mesh is a valid triangulation that keeps the input edges and the
    // domain's area.
    void expect_valid_mesh() const
    {
        nvtest::kvtms_check_mesh(w);
        // The tolerance is relative to the area, so it does not depend on the scale of the mesh's
        // coordinates.
        EXPECT_NEAR(nvtest::kvtms_domain_area2(msh()), area_before, 1e-12 * area_before);
    }
    double area_before = 0;
};

// One run of the domain test. The name is used in the test's title together with how and aniso.
struct field_case {
    const char *name;
    kvtms_domain (*build)(double h);
    double h;
    method how;
    bool aniso;
};

class kvtms_field_domains : public kvtms_field, public ::testing::WithParamInterface<field_case> {};

TEST_P(kvtms_field_domains, field_points_fill_the_domain_at_unit_spacing)
{
    const field_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(fill(c.build(c.h), c.h, c.how, c.aniso));
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
    const kvtms_msh *m = msh();
    // Vertices 1 to nbv are the boundary's and four more follow them, so field points start at nbv
    // + 5.
    EXPECT_GT(m->nv, m->nbv + 4) << "no field point";
    EXPECT_EQ(nvtest::kvtms_crowded_field_points(m), 0);
    // Most edges have about unit length in the metric.
    EXPECT_GT(nvtest::kvtms_unit_edge_share(m), 0.6);
}

// Crosses five domains with two methods and two metrics, 20 cases in all. The cases keep only
// pointers to string literals and functions, which stay valid after the local table is gone.
std::vector<field_case> field_cases()
{
    struct domain {
        const char *name;
        kvtms_domain (*build)(double);
        double h;
    };
    // Each domain has its own h. The strip uses 0.005, a tenth of the size for the square.
    const domain domains[] = {{"square", nvtest::square_domain, 0.05},
                              {"square_with_hole", nvtest::square_with_hole_domain, 0.05},
                              {"l_shape", nvtest::l_shape_domain, 0.05},
                              {"thin_strip", nvtest::thin_strip_domain, 0.005},
                              {"cylinder_patch", nvtest::cylinder_patch_domain, 0.1}};
    std::vector<field_case> cases;
    for (const domain &d : domains)
        for (const method how : {SUBDIVISION, FRONT})
            for (const bool aniso : {false, true}) cases.push_back({d.name, d.build, d.h, how, aniso});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(domains, kvtms_field_domains, ::testing::ValuesIn(field_cases()),
                         [](const ::testing::TestParamInfo<field_case> &info) {
                             // Test names within a suite must be unique, and the domain name alone
                             // occurs four times. The suffixes give, for example,
                             // square_front_aniso.
                             return std::string(info.param.name) + (info.param.how == FRONT ? "_front" : "_subdivision") +
                                    (info.param.aniso ? "_aniso" : "_iso");
                         });

// ---- Edge subdivision ------------------------------------------------------------------

TEST(kvtms_segments, an_edge_gets_the_nearer_segment_count)
{
    // The lengths lie on both sides of sqrt(1 * 2) = 1.4142 and sqrt(2 * 3) = 2.4495, where a
    // length is equally far, as a ratio, from two counts: 1.42 / 1 exceeds 2 / 1.42, so 1.42 gives
    // 2. A length of zero still gives one segment.
    const struct {
        double length;
        int32_t segments;
    } cases[] = {{0.0, 1}, {1.4, 1}, {1.42, 2}, {2.44, 2}, {2.45, 3}, {11.2, 11}};
    for (const auto &c : cases) EXPECT_EQ(kvtms_segments_of_length(c.length), c.segments) << c.length;
}

TEST_F(kvtms_field, adaptation_with_a_background_of_kind_2_creates_no_point)
{
    load(nvtest::square_domain(0.05), 0.05);
    stages_until(4);
    ASSERT_EQ(w->err.status, 0);
    const int32_t before = msh()->nv;
    // Both settings are made after the boundary stages, so they act on the field stage alone. The
    // iteration counter must still end at 1 although no point is created.
    msh()->adapt_it = 1;
    w->env.bg = 2;
    kvtms_field_points_insertion_v1(w);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(msh()->nv, before);
    EXPECT_EQ(msh()->iteration, 1);
}

TEST_F(kvtms_field, one_iteration_when_coiter_is_1)
{
    // Must be set before fill, because the stage reads it while it runs. One pass is still enough
    // to create some field points.
    w->env.coiter = 1;
    ASSERT_NO_FATAL_FAILURE(fill(nvtest::square_domain(0.05), 0.05, SUBDIVISION));
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(msh()->iteration, 1);
    EXPECT_GT(msh()->nv, msh()->nbv + 4);
    ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
}

// With the rigid correction no interior edge joins two boundary vertices.
TEST_F(kvtms_field, the_rigid_correction_splits_edges_between_boundary_vertices)
{
    // Both methods run in the same workspace, and fill loads the domain afresh for each.
    for (const method how : {SUBDIVISION, FRONT}) {
        w->env.rigid = 1;
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::thin_strip_domain(0.01), 0.02, how));
        EXPECT_EQ(w->err.status, 0) << w->err.text;
        ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
        const kvtms_msh *m = msh();
        const std::vector<bool> live = nvtest::kvtms_live_slots(m);
        int32_t between_boundary = 0;
        for (int32_t t = 1; t <= m->nt; ++t) {
            // Slots freed by insertions hold no current triangle, and a ref below 1 marks a
            // triangle outside the domain. Neither may count.
            if (!live[static_cast<size_t>(t)] || m->sx[t].ref < 1) continue;
            const kvtms_triangle &x = m->sx[t];
            for (int i = 0; i < 3; ++i) {
                // Entry i of flag belongs to the edge opposite vertex i, which joins vertices i +
                // 1 and i + 2 modulo 3. Edges flagged 1, 2 or -1 are left out, and the rule is
                // checked on the others.
                const int32_t f = x.flag[i];
                if (f == 1 || f == 2 || f == -1) continue;
                // An edge can be met from both of its triangles and count twice, which does no
                // harm because the expected total is zero.
                if (x.v[(i + 1) % 3] <= m->nbv && x.v[(i + 2) % 3] <= m->nbv) between_boundary += 1;
            }
        }
        EXPECT_EQ(between_boundary, 0) << how;
    }
}

// ---- Capacity, interruption, reproducibility ------------------------------------------

struct stop_after {
    // State of the interrupt callback: the calls so far and the call at which it asks for a stop.
    int32_t calls, stop_at;
};

// The stop request goes through *stop; the return value stays 0. With stop_at = 25, calls 1 to 24
// write 0 and call 25 writes 1.
int count_and_stop(int32_t *stop, void *user)
{
    stop_after *s = static_cast<stop_after *>(user);
    s->calls += 1;
    *stop = s->calls >= s->stop_at ? 1 : 0;
    return 0;
}

TEST_F(kvtms_field, an_interruption_after_the_nth_point_leaves_a_valid_mesh_with_code_8)
{
    const struct {
        method how;
        const char *element;
    } runs[] = {{SUBDIVISION, "p1"}, {FRONT, "p1"}, {FRONT, "q1.0"}};
    // The third run takes the front with a quadrangle element, whose candidates are right-angled,
    // so both kinds of front are interrupted.
    for (const auto &run : runs) {
        const method how = run.how;
        ASSERT_NO_FATAL_FAILURE(prepare(nvtest::square_domain(0.05), 0.05, false, run.element));
        stop_after counter{0, 25};
        // Installed after prepare, so the boundary stages' work is not counted and the 25 calls
        // all come from the field stage.
        w->interrupt = count_and_stop;
        w->interrupt_user_data = &counter;
        field_stage(w, how);
        EXPECT_EQ(w->err.status, 8) << how << run.element;
        EXPECT_STREQ(w->err.text, "      interruption initiated by a user.\n");
        // Exactly 25 means that the stage does not call back again once a stop was asked for.
        EXPECT_EQ(counter.calls, 25);
        ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
        // The n points accepted are in the mesh.
        const kvtms_msh *m = msh();
        int32_t inserted = 0;
        for (int32_t k = m->nbv + 5; k <= m->nv; ++k) inserted += m->vx[k].simplex != 0 ? 1 : 0;
        // As many vertices as calls: the callback runs once per point, and the point whose call
        // asked for the stop is kept.
        EXPECT_EQ(m->nv - m->nbv - 4, 25);
        // A vertex with a non-zero simplex is attached to a triangle. This tells points really in
        // the mesh from vertices that were only allotted a number.
        EXPECT_EQ(inserted, 25);
        // The counter lives in this loop body, so the hook must go before it does. The stop flag
        // is put back as well, because the next run uses the same workspace.
        w->interrupt = nullptr;
        w->stop = 0;
    }
}

// What the retry callback needs to start over. It owns neither the host nor the domain, so both
// must outlive the call of kvtms_run_with_retries.
struct retry_run {
    nvtest::kvtms_host *host;
    const kvtms_domain *domain;
    double h;
    int runs;
};

// One attempt of the retry loop. The input is loaded again before each attempt, so that meshing
// starts from the boundary and not from the partial mesh of the attempt before. The meshing
// outcome is left in w->err; the return value is 0 even when meshing failed.
int reload_and_mesh(tvw *w, void *user)
{
    retry_run *r = static_cast<retry_run *>(user);
    r->runs += 1;
    r->host->load_again(*r->domain, r->h);
    kvtms_mesh(w);
    return 0;
}

// First runs the mesher directly to see the failure, then lets the retry loop overcome it from the
// same budget.
TEST_F(kvtms_field, a_budget_too_small_ends_with_code_2_and_meshes_through_the_retries)
{
    const kvtms_domain d = nvtest::square_domain(0.1);
    const kvtms_stage_table stages = nvtest::kvtms_field_only_stages();
    for (const method how : {SUBDIVISION, FRONT}) {
        // make replaces w with a new workspace, so the old one is freed first. Settings such as
        // the stage table have to be made again on the new one.
        tvw_free(w);
        ASSERT_NO_FATAL_FAILURE(make(60));
        msh()->stages = &stages;
        w->env.frontal = how;
        load(d, 0.1);
        kvtms_mesh(w);
        EXPECT_EQ(w->err.status, 2) << how;
        EXPECT_STREQ(w->err.text, "      error insufficient memory!\n");
        // Running out of room must leave a valid partial triangulation, since an insertion is
        // either complete or not begun.
        nvtest::kvtms_check_mesh(w);
        w->automatic_memory = 1;
        retry_run state{this, &d, 0.1, 0};
        const kvtms_retry retry{reload_and_mesh, &state, 0, 0};
        EXPECT_EQ(kvtms_run_with_retries(w, &retry), 0) << w->err.text;
        // At least two attempts show that the original budget failed again and a later attempt
        // succeeded.
        EXPECT_GE(state.runs, 2);
        // The user's setting still reads 60 after the retries, whatever room the successful
        // attempt had.
        EXPECT_EQ(w->env.memory, 60);
        nvtest::kvtms_check_mesh(w);
        // The final mesh has more than 60 vertices beyond the boundary's, so it could not have
        // come from the first budget.
        EXPECT_GT(msh()->nv, msh()->nbv + 60);
    }
}

// A triangle array that fills during an insertion (the cavity is then half
// replaced) ends the stage with code 2 for the retry: the point is not
// dropped as a refused one would be.
TEST_F(kvtms_field, a_triangle_array_full_during_an_insertion_is_code_2)
{
    const kvtms_domain d = nvtest::square_domain(0.1);
    const kvtms_stage_table stages = nvtest::kvtms_field_only_stages();
    for (const method how : {SUBDIVISION, FRONT}) {
        tvw_free(w);
        ASSERT_NO_FATAL_FAILURE(make(2000));
        msh()->stages = &stages;
        // The vertex budget of 2000 is ample, so lowering this limit makes the triangle array the
        // first to fill.
        msh()->sx_cap = 120;  // room for the boundary's triangulation and a few points
        w->env.frontal = how;
        load(d, 0.1);
        kvtms_mesh(w);
        EXPECT_EQ(w->err.status, 2) << how;
        // A vertex shortage ends with code 2 as well, so only the text shows that the triangle
        // array was the cause.
        EXPECT_NE(std::strstr(w->err.text, "not enough memory for simplices"), nullptr) << how << ": " << w->err.text;
    }
}

// Guards against results that depend on what a previous run left in the shared workspace.
TEST_F(kvtms_field, the_same_face_gives_the_same_mesh_twice_and_after_another_face)
{
    for (const method how : {SUBDIVISION, FRONT}) {
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::l_shape_domain(0.05), 0.05, how));
        const uint64_t first = nvtest::kvtms_mesh_hash(msh());
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::l_shape_domain(0.05), 0.05, how));
        EXPECT_EQ(nvtest::kvtms_mesh_hash(msh()), first);
        // A different domain, size and metric leave other data behind in the arrays. This mesh is
        // not compared itself; the l-shape after it must give the first hash again.
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::square_with_hole_domain(0.04), 0.04, how, true));
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::l_shape_domain(0.05), 0.05, how));
        EXPECT_EQ(nvtest::kvtms_mesh_hash(msh()), first) << how;
    }
}

}  // namespace

namespace {

// ---- Advancing front -------------------------------------------------------------------

using accept_function = void (*)(tvw *, int32_t *);

// A triangle, the metric length its longest edge is to have, and whether the accept function
// should take it.
struct length_case {
    const char *name;
    accept_function accept;
    std::vector<std::array<double, 2>> corners;
    double longest;  // metric length of the longest edge
    bool passes;
};

class kvtms_front_length : public kvtms_field, public ::testing::WithParamInterface<length_case> {};

// One domain triangle with a constant isotropic size: its edges have known
// metric lengths, and the length test accepts it or not.
TEST_P(kvtms_front_length, a_triangle_is_accepted_by_its_edge_lengths)
{
    const length_case &c = GetParam();
    kvtms_domain d;
    // The spacing of 10 is far longer than any side, so the corners remain the only boundary
    // points. Otherwise the count of one inner triangle below would fail.
    d.loop(c.corners, 10.0);
    d.fit_box();
    double longest = 0;
    for (size_t k = 0; k < c.corners.size(); ++k) {
        const auto &p = c.corners[k], &q = c.corners[(k + 1) % c.corners.size()];
        longest = std::max(longest, std::hypot(q[0] - p[0], q[1] - p[1]));
    }
    // Scales the size so that the longest edge gets the wanted length. For RIGHT with 1.4141, h =
    // 1.41421 / 1.4141 = 1.00008, and the legs measure 0.99992.
    const double h = longest / c.longest;
    load(d, h);
    stages_until(4);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvtms_msh *m = msh();
    int32_t inside = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        // No length stored by an earlier stage is left for the accept function to take as current.
        m->sx[t].len[0] = m->sx[t].len[1] = m->sx[t].len[2] = -1.0;
        // Collects the triangles with mark 0 in gsx from index 1 on; entry 0 is kept for the
        // count.
        if (m->sx[t].mark == 0) m->gsx[++inside] = t;
    }
    ASSERT_EQ(inside, 1);
    // The accept function is called outside the front's own loop, so the list's count and the
    // iteration number are set by hand.
    m->gsx[0] = inside;
    m->iteration = 1;
    int32_t count = 0;
    c.accept(w, &count);
    EXPECT_EQ(count, c.passes ? 1 : 0);
    EXPECT_EQ(m->sx[m->gsx[1]].mark, c.passes ? 1 : 0);
}

const std::vector<std::array<double, 2>> RIGHT = {{{0, 0}}, {{1, 0}}, {{0, 1}}};          // 1, 1, sqrt 2
const std::vector<std::array<double, 2>> FLAT = {{{0, 0}}, {{1.5, 0}}, {{0.75, 0.6}}};    // 1.5, 0.96, 0.96
const std::vector<std::array<double, 2>> TALL = {{{0, 0}}, {{1, 0}}, {{0.5, 1.2}}};       // 1, 1.3, 1.3

// Each pair lies closely on both sides of a bound: sqrt 2, 2^(3/4) = 1.6818 and 1.01. For
// quadrangles the longest edge alone does not decide: TALL at 1.3 has h = 1 and edges 1, 1.3, 1.3,
// and is refused although 1.3 is below 1.6818, while FLAT at 1.6817 passes with its two other
// edges near 1.077.
INSTANTIATE_TEST_SUITE_P(
    bounds, kvtms_front_length,
    ::testing::Values(length_case{"p1_below_sqrt2", kvtms_front_accept_p1, RIGHT, 1.4141, true},
                      length_case{"p1_above_sqrt2", kvtms_front_accept_p1, RIGHT, 1.4143, false},
                      length_case{"quad_long_below", kvtms_front_accept_quad, FLAT, 1.6817, true},
                      length_case{"quad_long_above", kvtms_front_accept_quad, FLAT, 1.6819, false},
                      length_case{"quad_three_short", kvtms_front_accept_quad, TALL, 1.1891, true},
                      length_case{"quad_one_short", kvtms_front_accept_quad, TALL, 1.3, false},
                      length_case{"capped_below", kvtms_front_accept_capped, RIGHT, 1.0099, true},
                      length_case{"capped_above", kvtms_front_accept_capped, RIGHT, 1.0101, false}),
    [](const ::testing::TestParamInfo<length_case> &info) { return std::string(info.param.name); });

// The share of the domain's triangles with a corner within 10 degrees of a
// right angle.
double right_corner_share(const kvtms_msh *m)
{
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    int64_t triangles = 0, right = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)] || m->sx[t].ref < 1) continue;
        triangles += 1;
        const kvtms_triangle &x = m->sx[t];
        for (int i = 0; i < 3; ++i) {
            // Takes each corner o in turn with the two other vertices p and q. Angles are measured
            // in x and y without the metric, which suits the isotropic meshes this is used on.
            const kvtms_vertex &o = m->vx[x.v[i]], &p = m->vx[x.v[(i + 1) % 3]], &q = m->vx[x.v[(i + 2) % 3]];
            const double ux = p.x - o.x, uy = p.y - o.y, vx = q.x - o.x, vy = q.y - o.y;
            const double angle = std::acos((ux * vx + uy * vy) / (std::hypot(ux, uy) * std::hypot(vx, vy)));
            if (std::fabs(angle - 1.5707963267948966) <= 0.17453292519943295) {
                right += 1;
                // One fitting corner is enough. Without the break a triangle with angles 85, 85
                // and 10 would count twice.
                break;
            }
        }
    }
    // A mesh without domain triangles gives 0 instead of a division by zero.
    return triangles > 0 ? static_cast<double>(right) / static_cast<double>(triangles) : 0.0;
}

// The right-angled candidates prepare the pairing into quadrangles: far more
// corners near 90 degrees than the equilateral ones leave.
TEST_F(kvtms_field, the_right_angled_front_makes_square_corners)
{
    ASSERT_NO_FATAL_FAILURE(fill(nvtest::square_domain(0.02), 0.02, FRONT, false, "p1"));
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // Must be taken before the next fill, which replaces the mesh in the same workspace.
    const double equilateral = right_corner_share(msh());
    ASSERT_NO_FATAL_FAILURE(fill(nvtest::square_domain(0.02), 0.02, FRONT, false, "q1.0"));
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
    EXPECT_EQ(nvtest::kvtms_crowded_field_points(msh()), 0);
    const double square = right_corner_share(msh());
    RecordProperty("right_corner_share_p1", std::to_string(equilateral));
    RecordProperty("right_corner_share_q1", std::to_string(square));
    EXPECT_GT(square, 0.5);
    // The relative bound is the stricter one when the equilateral share is above one third: a
    // share of 0.4 asks for more than 0.6.
    EXPECT_GT(square, 1.5 * equilateral);
}

}  // namespace

namespace {

// A domain whose one triangle is short enough from the start: the front
// accepts it in its first iteration and finds nothing in the second; the
// subdivision finds no edge to divide and stops after its first.
TEST_F(kvtms_field, a_domain_already_at_size_ends_after_its_empty_iterations)
{
    std::vector<std::string> messages;
    w->message_user = &messages;
    // The lambda captures nothing, so that it converts to a plain function pointer; the vector
    // reaches it through message_user.
    w->message = [](void *user, int32_t, const char *text) {
        static_cast<std::vector<std::string> *>(user)->push_back(text);
        return 0;
    };
    for (const method how : {SUBDIVISION, FRONT}) {
        kvtms_domain d;
        d.loop(RIGHT, 10.0);
        d.fit_box();
        // With h = 1 the edges measure 1, 1 and sqrt 2. The hypotenuse sits right at the bound and
        // must still count as short enough for both methods.
        ASSERT_NO_FATAL_FAILURE(prepare(d, 1.0));
        const int32_t before = msh()->nv;
        w->env.verb = 50;
        // Drops what prepare reported. Verbosity is raised only around the stage, so that the
        // vector then holds the stage's messages alone.
        messages.clear();
        field_stage(w, how);
        w->env.verb = 0;
        EXPECT_EQ(w->err.status, 0);
        EXPECT_EQ(msh()->nv, before);
        std::vector<std::string> iterations;
        for (const std::string &s : messages)
            if (s.rfind("      iteration", 0) == 0) iterations.push_back(s);
        // The front's line has three counts and the subdivision's two, so the expected texts
        // differ as well as the number of iterations.
        if (how == FRONT) {
            ASSERT_EQ(iterations.size(), 2u);
            EXPECT_EQ(iterations[0], "      iteration   0  -->       0         0        0\n");
            EXPECT_EQ(iterations[1], "      iteration   1  -->       0         0        0\n");
        } else {
            ASSERT_EQ(iterations.size(), 1u);
            EXPECT_EQ(iterations[0], "      iteration   0  -->       0         0\n");
        }
    }
    // The vector ends with this test body, while the workspace lives on until TearDown, so the
    // hook may not stay.
    w->message = nullptr;
}

}  // namespace

namespace {

// Without surface sizes the largest edge size means nothing: both stages
// reset it.
TEST_F(kvtms_field, the_edge_size_bound_is_dropped_without_surface_sizes)
{
    for (const method how : {SUBDIVISION, FRONT}) {
        // Set again in each pass, because the stage before has left 1e38 here.
        w->env.edgesizemax = 0.5;
        ASSERT_NO_FATAL_FAILURE(fill(nvtest::square_domain(0.1), 0.1, how));
        EXPECT_EQ(w->env.edgesizemax, 1e38);
    }
    // Within the run only: a whole run gives the setting back.
    w->env.edgesizemax = 0.5;
    tvw_clear_error(w);
    load(nvtest::square_domain(0.1), 0.1);
    // kvtms_mesh is needed here because the setting is given back by the whole run; a stage called
    // alone leaves 1e38, as the loop above shows.
    msh()->stages = kvtms_default_stages();
    kvtms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(w->env.edgesizemax, 0.5);
}

// A leg length and one line that the statistics must then print. The hypotenuse measures sqrt 2
// times the leg.
struct statistics_case {
    double legs;  // metric length of the legs of a right triangle
    const char *line;
};

class kvtms_statistics : public kvtms_field, public ::testing::WithParamInterface<statistics_case> {};

// The lengths of the domain's edges (two legs and the hypotenuse) in the
// counts and the histogram.
TEST_P(kvtms_statistics, edge_lengths_fall_in_their_counts_and_bins)
{
    std::vector<std::string> messages;
    w->message_user = &messages;
    w->message = [](void *user, int32_t, const char *text) {
        static_cast<std::vector<std::string> *>(user)->push_back(text);
        return 0;
    };
    kvtms_domain d;
    d.loop(RIGHT, 10.0);
    d.fit_box();
    // The legs are 1 long in (u, v), so a size of 1 / legs gives them the wanted metric length.
    ASSERT_NO_FATAL_FAILURE(prepare(d, 1.0 / GetParam().legs));
    // Leaves the statistics' own output only, so that the first message must be its heading.
    messages.clear();
    kvtms_edge_length_statistics(w, 3, 0);
    bool found = false;
    // The whole text is compared, trailing blanks included, so a change in the print format fails
    // here too.
    for (const std::string &s : messages) found = found || s == GetParam().line;
    EXPECT_TRUE(found) << GetParam().line;
    EXPECT_EQ(messages.front(), "      ---------- EDGES LENGTH ----------\n");
    w->message = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    lengths, kvtms_statistics,
    ::testing::Values(statistics_case{0.5, "      Length edge <= 0.5 --> 2\n"},
                      statistics_case{2.0, "      Length edge >= 2.0 --> 3\n"},
                      statistics_case{1.02, "        0.95 <= L <  1.05 -->          2    66.667   "},
                      statistics_case{25.0, "       20.00 <= L         -->          3    100.000   "}));

}  // namespace

namespace {

// The diagonal of a square of four points, 11.2 sizes long: 11 segments,
// of which one iteration creates only the first and the last division
// points, with the metric of their ends.
TEST_F(kvtms_field, an_edge_of_more_than_ten_segments_gets_its_two_end_points)
{
    kvtms_domain d;
    d.loop({{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}}, 10.0);
    d.fit_box();
    // A second iteration could divide the long middle part further and hide what the first one
    // creates.
    w->env.coiter = 1;
    // The size is sqrt 2 / 11.2, so the diagonal measures 11.2. The sides measure about 7.9, but
    // as boundary edges they get no points.
    ASSERT_NO_FATAL_FAILURE(prepare(d, 1.4142135623730951 / 11.2));
    kvtms_msh *m = msh();
    int32_t a = 0, b = 0;
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    // Either diagonal may be the one in the mesh, so it is looked up: the edge with flag 0 whose
    // two triangles are both not marked -1.
    for (int32_t t = 1; t <= m->nt && a == 0; ++t) {
        if (!live[static_cast<size_t>(t)] || m->sx[t].mark == -1) continue;
        for (int i = 0; i < 3; ++i)
            if (m->sx[t].flag[i] == 0 && m->sx[m->sx[t].adj[i]].mark != -1) {
                a = m->sx[t].v[(i + 1) % 3];
                b = m->sx[t].v[(i + 2) % 3];
            }
    }
    ASSERT_NE(a, 0);
    // Copies of the ends from before the stage, from which the expected positions are worked out.
    const kvtms_vertex va = m->vx[a], vb = m->vx[b];
    kvtms_field_points_insertion_v1(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // Eleven segments have ten division points, but only two vertices may be added to the
    // boundary's and the four after them.
    ASSERT_EQ(m->nv, m->nbv + 4 + 2);
    const double ts[2] = {1.0 / 11, 10.0 / 11};
    for (int k = 0; k < 2; ++k) {
        // The order matters: the first new vertex is expected at 1/11 from a and the second at
        // 10/11, near b.
        const kvtms_vertex &p = m->vx[m->nbv + 5 + k];
        // x and y are the mesher's internal coordinates, so the tolerance is one internal unit and
        // not a length in (u, v).
        EXPECT_NEAR(p.x, va.x + ts[k] * (vb.x - va.x), 1.0) << k;
        EXPECT_NEAR(p.y, va.y + ts[k] * (vb.y - va.y), 1.0) << k;
        EXPECT_NEAR(p.m11, va.m11, 1e-12 * va.m11);
        EXPECT_EQ(p.prev, 0);
        EXPECT_EQ(p.next, 0);
        EXPECT_NE(p.simplex, 0);
    }
    ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
}

}  // namespace

namespace {

// A capacity failure of the rigid correction is kept: the caller's retry
// runs instead of leaving a partial correction.
TEST_F(kvtms_field, a_capacity_failure_of_the_rigid_correction_is_kept)
{
    const kvtms_domain d = nvtest::thin_strip_domain(0.01);
    for (const method how : {SUBDIVISION, FRONT}) {
        // Indexed by the rigid setting: the final vertex count without the correction and with it.
        int32_t counts[2] = {0, 0};
        for (const int32_t rigid : {0, 1}) {
            w->env.rigid = rigid;
            ASSERT_NO_FATAL_FAILURE(fill(d, 0.02, how));
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            counts[rigid] = msh()->nv;
        }
        // Only one midpoint will have room below, so the correction must need at least two for the
        // shortage to occur within it.
        ASSERT_GE(counts[1] - counts[0], 2) << "the correction adds points";
        // Room for the field points and one midpoint.
        tvw_free(w);
        // The vertex limit is the budget plus four. If the field stage alone ends at 100 vertices,
        // a budget of 97 allows 101: the same mesh and one midpoint.
        ASSERT_NO_FATAL_FAILURE(make(counts[0] - 3));
        w->env.rigid = 1;
        ASSERT_NO_FATAL_FAILURE(fill(d, 0.02, how));
        EXPECT_EQ(w->err.status, 2) << how;
        EXPECT_STREQ(w->err.text, "      error insufficient memory!\n");
        // Shows where the room ran out: all field points and one midpoint are in, so the shortage
        // came from the correction and not from the field points.
        EXPECT_EQ(msh()->nv, counts[0] + 1);
        ASSERT_NO_FATAL_FAILURE(expect_valid_mesh());
        tvw_free(w);
        // The next method first measures its own counts, which needs an ample budget again.
        ASSERT_NO_FATAL_FAILURE(make(20000));
    }
}

}  // namespace
