// The triangle domain mesher's first stages: the box triangulated with its
// boundary points, the boundary edges recovered, the domain identified.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/random.h"
#include "support/kvtms_check.h"
#include "support/kvtms_fixture.h"

namespace {

using nvtest::kvtms_domain;
using kvtms_stages = nvtest::kvtms_workspace;

// One row of the shape test: the domain builder, the size h handed both to the builder and to the
// load, and the area that colour 1 must cover.
struct shape_case {
    const char *name;
    kvtms_domain (*build)(double h);
    double h;
    double area;
};

class kvtms_shapes : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<shape_case> {};

// Runs the whole chain on one shape: build the domain, load it into the workspace, triangulate,
// then check the mesh in three ways: structure, coloured area and vertex coordinates. The status
// is asserted first because the later checks read a mesh that a failed run may have left half
// built.
TEST_P(kvtms_shapes, box_triangulation_recovers_every_boundary_edge_and_colours_the_domain)
{
    const shape_case &c = GetParam();
    const kvtms_domain d = c.build(c.h);
    load(d, c.h);
    triangulate();
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    nvtest::kvtms_check_mesh(w);
    const kvtms_msh *m = msh();
    EXPECT_EQ(m->nsd, 1);
    // The mesh holds four vertices more than the domain has points, as many as the box has
    // corners.
    EXPECT_EQ(m->nv, static_cast<int32_t>(d.u.size()) + 4);
    // The tolerance scales with the area, so the thin strip of area 0.02 is held to 2e-11 and the
    // unit square to 1e-9.
    EXPECT_NEAR(nvtest::kvtms_ref_area(m, 1), c.area, 1e-9 * c.area);
    // Inside exactly when coloured 1; the box outside (and a hole) marked -1.
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    // Triangles are numbered from 1 up to and including nt, and slots in that range can be dead,
    // so a slot is read only after the live table has accepted it.
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)]) continue;
        EXPECT_TRUE(m->sx[t].ref == 0 || m->sx[t].ref == 1);
        EXPECT_EQ(m->sx[t].mark == -1, m->sx[t].ref == 0) << "triangle " << t;
    }
    // The boundary vertices are back at their exact (u, v).
    for (int32_t k = 1; k <= m->nbv; ++k) {
        // Mesh vertices count from 1 while u and v count from 0, hence k - 1. The comparison is
        // exact on purpose: a coordinate that had only been scaled back from the working frame
        // could differ in its last bits.
        EXPECT_EQ(m->vx[k].x, d.u[static_cast<size_t>(k - 1)]);
        EXPECT_EQ(m->vx[k].y, d.v[static_cast<size_t>(k - 1)]);
    }
}

// The expected areas follow from the geometry: the hole is 0.4 by 0.4, so 1 - 0.16 = 0.84 remains,
// and the cylinder patch covers 2 times pi/2. The thin strip gets a smaller h than the others
// because its area is only 0.02.
INSTANTIATE_TEST_SUITE_P(
    domains, kvtms_shapes,
    ::testing::Values(shape_case{"square", nvtest::square_domain, 0.05, 1.0},
                      shape_case{"square_with_hole", nvtest::square_with_hole_domain, 0.05, 1.0 - 0.16},
                      shape_case{"l_shape", nvtest::l_shape_domain, 0.05, 0.75},
                      shape_case{"thin_strip", nvtest::thin_strip_domain, 0.01, 0.02},
                      shape_case{"cylinder_patch", nvtest::cylinder_patch_domain, 0.1, 2.0 * 1.5707963267948966}),
    [](const ::testing::TestParamInfo<shape_case> &info) { return std::string(info.param.name); });

// Finds the hole by position rather than by colour, so that a wrong colour cannot hide the
// triangles it should be checked on.
TEST_F(kvtms_stages, hole_triangles_are_outside_the_domain)
{
    load(nvtest::square_with_hole_domain(0.05), 0.05);
    triangulate();
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const kvtms_msh *m = msh();
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    int32_t in_hole = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)]) continue;
        const kvtms_triangle &x = m->sx[t];
        // The centroid, the mean of the three corners, decides whether a triangle lies in the
        // hole. Corners on the rim belong to triangles on both sides and could not tell them
        // apart.
        double cu = 0, cv = 0;
        for (int i = 0; i < 3; ++i) {
            cu += m->vx[x.v[i]].x / 3;
            cv += m->vx[x.v[i]].y / 3;
        }
        if (cu > 0.3 && cu < 0.7 && cv > 0.3 && cv < 0.7) {
            ++in_hole;
            EXPECT_EQ(x.mark, -1);
            EXPECT_EQ(x.ref, 0);
        }
    }
    // Without this the test would pass with no triangle found in the hole, since the expectations
    // in the loop would not run.
    EXPECT_GT(in_hole, 0);
}

// ---- Sub-domain modes ---------------------------------------------------------------

// An outer square and an inner square, both counter-clockwise and of kind 1.
kvtms_domain nested_squares()
{
    kvtms_domain d;
    d.loop({{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}}, 0.1);
    // The inner square is 0.4 by 0.4, so it splits the unit square into regions of area 0.84 and
    // 0.16, the two numbers the mode cases are built from.
    d.loop({{{0.3, 0.3}}, {{0.7, 0.3}}, {{0.7, 0.7}}, {{0.3, 0.7}}}, 0.1);
    d.fit_box();
    return d;
}

// One row of the mode test. The length of areas doubles as the expected nsd after the stage, so a
// row states the number of colours and their sizes together.
struct mode_case {
    const char *name;
    int32_t nsd;  // on entry; 1: the first outer edge as seed
    std::vector<double> areas;  // of the colours 1..nsd after the stage, in any order
};

class kvtms_subdomain_modes : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<mode_case> {};

TEST_P(kvtms_subdomain_modes, colours_follow_the_mode)
{
    const mode_case &c = GetParam();
    kvtms_domain d = nested_squares();
    // Mode 1 needs a seed to start from: the edge from vertex 1 to vertex 2, which is on the outer
    // square because that loop was added first.
    if (c.nsd == 1) d.seeds.push_back({1, 2, 0});
    load(d, 0.1, nullptr, c.nsd);
    triangulate();
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    nvtest::kvtms_check_mesh(w);
    const kvtms_msh *m = msh();
    // This has to be an assertion that stops the test: the loop further down indexes expected by
    // the positions of areas, so both must have the same length.
    ASSERT_EQ(m->nsd, static_cast<int32_t>(c.areas.size()));
    std::vector<double> areas;
    for (int32_t r = 1; r <= m->nsd; ++r) areas.push_back(nvtest::kvtms_ref_area(m, r));
    // Both lists are sorted because the numbering of the colours is not part of what is tested;
    // {0.16, 0.84} and {0.84, 0.16} count as equal.
    std::sort(areas.begin(), areas.end());
    std::vector<double> expected = c.areas;
    std::sort(expected.begin(), expected.end());
    for (size_t k = 0; k < areas.size(); ++k) EXPECT_NEAR(areas[k], expected[k], 1e-9);
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)]) continue;
        const kvtms_triangle &x = m->sx[t];
        EXPECT_GE(x.ref, 0);
        // Outside has two forms here: colour 0, or a colour above nsd for a region that was
        // coloured but is not counted as a sub-domain. Both must carry the mark -1, and a triangle
        // coloured 1..nsd must not.
        EXPECT_EQ(x.mark == -1, x.ref == 0 || x.ref > m->nsd);
    }
}

// The same two squares give one or two sub-domains depending on the mode. Modes 1 and -1 keep just
// the ring of 0.84, while 0, -2 and -3 also keep the inner square of 0.16.
INSTANTIATE_TEST_SUITE_P(
    modes, kvtms_subdomain_modes,
    ::testing::Values(mode_case{"explicit_seed", 1, {0.84}}, mode_case{"per_edge", 0, {0.84, 0.16}},
                      mode_case{"two_colours", -1, {0.84}}, mode_case{"every_region", -2, {0.84, 0.16}},
                      mode_case{"nesting_depth", -3, {0.84, 0.16}}),
    [](const ::testing::TestParamInfo<mode_case> &info) { return std::string(info.param.name); });

}  // namespace

// ---- Errors -----------------------------------------------------------------------

namespace {

// One row of the error test. Damage to the input goes into prepare and damage to the loaded
// workspace into adjust; code, line and text are then compared with the error record the run
// leaves behind.
struct error_case {
    const char *name;
    void (*prepare)(kvtms_domain &d);            // changes the domain before it is loaded
    void (*adjust)(tvw *w);                      // changes the workspace after the load
    int32_t code;
    int32_t line;
    const char *text;  // a part of the error text
};

// The test calls both hooks without checking for null, so a row that needs just one of them fills
// the other with a function that does nothing.
void no_domain_change(kvtms_domain &) {}
void no_adjustment(tvw *) {}

// The square built with h = 0.1 has 40 points, so the repeated one becomes number 41 and the
// message reads "41 --> 1".
void add_duplicate_point(kvtms_domain &d) { d.point(d.u[0], d.v[0]); }
void add_crossing_edges(kvtms_domain &d)
{
    // The two segments meet at (0.5, 0.5), inside both of them, where the domain has no vertex.
    const int32_t a = d.point(0.2, 0.5), b = d.point(0.8, 0.5), c = d.point(0.5, 0.2), e = d.point(0.5, 0.8);
    d.edges.push_back({a, b, 2});
    d.edges.push_back({c, e, 2});
}
void add_edge_through_vertex(kvtms_domain &d)
{
    // The middle point is not an end of the edge but lies exactly on it, so the edge from a to b
    // cannot exist in one piece.
    const int32_t a = d.point(0.2, 0.5);
    d.point(0.5, 0.5);
    const int32_t b = d.point(0.8, 0.5);
    d.edges.push_back({a, b, 2});
}
// The points are left alone and only the box shrinks, so those with u above 0.9 fall outside it.
void shrink_box(kvtms_domain &d) { d.umax = 0.9; }
void collapse_to_a_point(kvtms_domain &d)
{
    // Starting from an empty domain drops the square's points and edges, leaving one point in a
    // box whose width and height are both zero.
    d = kvtms_domain{};
    d.point(0.5, 0.5);
    d.umin = d.umax = d.vmin = d.vmax = 0.5;
}
// One past the last valid number: with 40 points the edge now ends at vertex 41.
void edge_past_the_vertices(kvtms_domain &d) { d.edges.back().b = static_cast<int32_t>(d.u.size()) + 1; }
void zero_size(tvw *w) { w->msh->vx[3].h = 0.0; }
// At this moment nv counts the 40 loaded points, so the count becomes 39 and the message compares
// 39 with 40.
void few_metrics(tvw *w) { w->msh->boundary_metric_count = w->msh->nv - 1; }
void small_memory(tvw *w) { w->env.memory = 3; }
// The smallest count over the limit; the expected text "9 subdomains" goes with a limit of 8.
void too_many_seeds(tvw *w) { w->msh->nsd = KVTMS_MEMORY_SEEDS + 1; }

// The two names are template arguments, so each combination is a plain function whose address fits
// the adjust pointer; a lambda capturing the names would not convert to it.
template <const char *element, const char *element_mc>
void types(tvw *w)
{
    std::snprintf(w->env.element, sizeof(w->env.element), "%s", element);
    std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "%s", element_mc);
}
// Named arrays are needed because a string literal cannot be a template argument itself.
constexpr char P1[] = "p1", P2[] = "p2", Q11[] = "q1.1", Q20[] = "q2.0", Q21[] = "q2.1";

class kvtms_errors : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<error_case> {};

// The order is fixed: prepare must run before load to reach the workspace, and adjust after it, or
// load could overwrite the change. The status is not asserted before triangulate, since the error
// is the expected result.
TEST_P(kvtms_errors, stop_the_run_with_their_code_line_and_text)
{
    const error_case &c = GetParam();
    kvtms_domain d = nvtest::square_domain(0.1);
    c.prepare(d);
    load(d, 0.1);
    c.adjust(w);
    triangulate();
    EXPECT_EQ(w->err.status, c.code) << w->err.text;
    EXPECT_EQ(w->err.line, c.line);
    EXPECT_STREQ(w->err.file, "kvtms_m");
    EXPECT_NE(std::string(w->err.text).find(c.text), std::string::npos) << w->err.text;
}

// The numbers in the texts come from the square with h = 0.1: ten edges a side give 40 vertices.
// The element rows leave the geometry unchanged and differ just in the pair of element names they
// write.
INSTANTIATE_TEST_SUITE_P(
    cases, kvtms_errors,
    ::testing::Values(
        error_case{"coincident_boundary_point", add_duplicate_point, no_adjustment, 166, 3589, "multiple point 41 --> 1"},
        error_case{"crossing_edges", add_crossing_edges, no_adjustment, 6, 920, "auto-intersection edge"},
        error_case{"edge_through_a_vertex", add_edge_through_vertex, no_adjustment, 6, 945, "passes through a vertex"},
        error_case{"point_outside_the_box", shrink_box, no_adjustment, 4, 929, "error bounding box: xmin 0 < 0"},
        error_case{"zero_extent", collapse_to_a_point, no_adjustment, 4, 303, "zero extent"},
        error_case{"vertex_number_out_of_range", edge_past_the_vertices, no_adjustment, 4, 825, "vertex out of 1..40"},
        error_case{"too_many_seeds", no_domain_change, too_many_seeds, 4, 824, "9 subdomains"},
        error_case{"zero_size", no_domain_change, zero_size, 4, 642, "error size 0 at vertex 3"},
        error_case{"fewer_metrics_than_vertices", no_domain_change, few_metrics, 4, 1263, "--> 39 < 40 !!"},
        error_case{"vertex_capacity", no_domain_change, small_memory, 2, 823, "(40 required instead of 3)"},
        error_case{"p2_on_p1_boundary", no_domain_change, types<P2, P1>, 4, 731, "x.0.0.mc incompatible"},
        error_case{"q21_on_p2_boundary", no_domain_change, types<Q21, P2>, 4, 737, "incompatible"},
        error_case{"p2_on_q11_boundary", no_domain_change, types<P2, Q11>, 4, 749, "incoherent"},
        error_case{"p2_on_q21_boundary", no_domain_change, types<P2, Q21>, 4, 756, "incoherent and overload"},
        error_case{"q11_on_p2_boundary", no_domain_change, types<Q11, P2>, 4, 768, "incoherent"},
        error_case{"q11_on_q20_boundary", no_domain_change, types<Q11, Q20>, 4, 775, "incoherent"},
        error_case{"q20_on_q11_boundary", no_domain_change, types<Q20, Q11>, 4, 785, "incoherent"},
        error_case{"q20_on_q21_boundary", no_domain_change, types<Q20, Q21>, 4, 792, "incoherent and overload"}),
    [](const ::testing::TestParamInfo<error_case> &info) { return std::string(info.param.name); });

// ---- Edge cases -----------------------------------------------------------------------

TEST_F(kvtms_stages, an_edge_already_in_the_mesh_is_marked_without_a_swap)
{
    // Two points: their edge is made by the point insertion itself.
    kvtms_domain d;
    d.point(0.2, 0.5);
    d.point(0.8, 0.5);
    d.edges.push_back({1, 2, 2});
    d.umin = d.vmin = 0;
    d.umax = d.vmax = 1;
    load(d, 0.1);
    // Stops before the boundary edges are recovered, so that this step can be called by hand and
    // the mesh compared before and after it.
    stages_until(2);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // Copies nt + 1 entries, slot 0 included, so that the copy is indexed by the same triangle
    // numbers as the mesh.
    std::vector<kvtms_triangle> before(msh()->sx, msh()->sx + msh()->nt + 1);
    kvtms_boundary_edges_insertion(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    int32_t e = 0;
    const int32_t t = kvtms_find_edge_triangle_index(w, 1, 2, &e);
    ASSERT_NE(t, 0);
    // The edge now carries the kind it was given in the domain, 2, which shows that it was
    // recognised and not merely left alone.
    EXPECT_EQ(msh()->sx[t].flag[e], 2);
    // Compares the corners slot by slot and in order, so a swap would show up even if it left the
    // number of triangles the same.
    for (int32_t k = 1; k <= msh()->nt; ++k)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(msh()->sx[k].v[i], before[static_cast<size_t>(k)].v[i]);
}

TEST_F(kvtms_stages, edges_of_kind_two_do_not_split_a_region)
{
    kvtms_domain d = nvtest::square_domain(0.1);
    const int32_t a = d.point(0.2, 0.5), b = d.point(0.8, 0.5);
    d.edges.push_back({a, b, 2});
    // Mode -2 gives each region its own colour, so a region split by the kind-2 edge would raise
    // nsd above 1 and leave colour 1 with less than the full area.
    load(d, 0.1, nullptr, -2);
    triangulate();
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    nvtest::kvtms_check_mesh(w);
    EXPECT_EQ(msh()->nsd, 1);
    EXPECT_NEAR(nvtest::kvtms_ref_area(msh(), 1), 1.0, 1e-9);
}

TEST_F(kvtms_stages, an_open_boundary_is_reported_in_the_two_colour_mode)
{
    // A kind-1 edge inside the square has the domain on both sides.
    kvtms_domain d = nvtest::square_domain(0.1);
    // The square already has 40 points, so these two are 41 and 42, the numbers in the expected
    // text.
    const int32_t a = d.point(0.2, 0.5), b = d.point(0.8, 0.5);
    d.edges.push_back({a, b, 1});
    load(d, 0.1, nullptr, -1);
    triangulate();
    EXPECT_EQ(w->err.status, 6);
    EXPECT_EQ(w->err.line, 4675);
    EXPECT_NE(std::string(w->err.text).find("open-boundary edge 41 --> 41 42 -- 1 1"), std::string::npos)
        << w->err.text;
}

TEST_F(kvtms_stages, a_second_seed_in_the_same_region_is_a_warning)
{
    kvtms_domain d = nvtest::square_domain(0.1);
    // Both seeds are edges of the same square and so lead to the same region. The run goes on with
    // status 0, nsd stays at 2, and colour 1 still covers the whole area.
    d.seeds.push_back({1, 2, 0});
    d.seeds.push_back({2, 3, 0});
    load(d, 0.1);
    triangulate();
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(msh()->nsd, 2);
    EXPECT_NEAR(nvtest::kvtms_ref_area(msh(), 1), 1.0, 1e-9);
}

TEST_F(kvtms_stages, a_point_in_an_outside_triangle_is_not_inserted)
{
    load(nvtest::square_with_hole_domain(0.1), 0.1);
    stages_until(4);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvtms_msh *m = msh();
    const int32_t before_nt = m->nt;
    // The refusal must be the same for both values of verb. The slot is reset and the error
    // cleared on each pass, so the second result does not rest on the first.
    for (int32_t verb : {0, 50}) {
        w->env.verb = verb;
        tvw_clear_error(w);
        const int32_t k = m->nv + 1;
        m->vx[k] = kvtms_vertex{};
        // After stage 4 the vertices are still in the working frame, so the centre of the hole is
        // shifted by the box minimum, scaled, offset and cut to a whole number like the
        // coordinates around it.
        m->vx[k].x = std::trunc((0.5 - m->umin) * m->scale + KVTMS_FRAME_OFFSET);
        m->vx[k].y = std::trunc((0.5 - m->vmin) * m->scale + KVTMS_FRAME_OFFSET);
        // The insertion takes no point argument; it works on the current point, which therefore
        // has to be set first.
        kvtms_set_current_point(w, k);
        kvtms_insert_point(w);
        EXPECT_EQ(w->err.status, 6) << "verb " << verb;
        EXPECT_EQ(w->err.line, 2695);
        // A refused point leaves no trace: it has no triangle of its own and the triangle count is
        // unchanged.
        EXPECT_EQ(m->vx[k].simplex, 0);
        EXPECT_EQ(m->nt, before_nt);
    }
}

TEST_F(kvtms_stages, a_point_on_an_edge_is_inserted_into_both_triangles)
{
    load(nvtest::square_domain(0.25), 0.25);
    stages_until(4);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvtms_msh *m = msh();
    // The midpoint of an inner edge of the domain.
    int32_t s = 0, e = 0;
    for (int32_t t = 1; t <= m->nt && s == 0; ++t) {
        if (m->sx[t].mark == -1) continue;
        for (int i = 0; i < 3; ++i) {
            const kvtms_vertex &p = m->vx[m->sx[t].v[(i + 1) % 3]], &q = m->vx[m->sx[t].v[(i + 2) % 3]];
            // Local edge i joins corners i + 1 and i + 2. It must be no boundary edge, and both
            // coordinate sums must be even, so that the midpoint is a whole number and lies
            // exactly on the edge: 5 and 8 add up to 13 and would give 6.5.
            if (m->sx[t].flag[i] == 0 && std::fmod(p.x + q.x, 2.0) == 0 && std::fmod(p.y + q.y, 2.0) == 0) {
                s = t;
                e = i;
                break;
            }
        }
    }
    ASSERT_NE(s, 0);
    const kvtms_vertex &p = m->vx[m->sx[s].v[(e + 1) % 3]], &q = m->vx[m->sx[s].v[(e + 2) % 3]];
    const int32_t k = m->nv + 1;
    m->vx[k] = kvtms_vertex{};
    m->vx[k].x = (p.x + q.x) / 2;
    m->vx[k].y = (p.y + q.y) / 2;
    // The reset above left m12 at zero, so setting m11 and m22 alike gives the new point an
    // isotropic metric of the same size as p.
    m->vx[k].m11 = m->vx[k].m22 = p.m11;
    m->nv = k;
    kvtms_set_current_point(w, k);
    kvtms_insert_point(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_NE(m->vx[k].simplex, 0);
    nvtest::kvtms_check_mesh(w);
    int32_t around = 0;
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    for (int32_t t = 1; t <= m->nt; ++t)
        if (live[static_cast<size_t>(t)])
            for (int i = 0; i < 3; ++i) around += m->sx[t].v[i] == k;
    // Splitting the two triangles that share the edge gives two around the new point on each side,
    // four in all. Landing in just one of them would give three; later swaps may add more.
    EXPECT_GE(around, 4);
}

TEST_F(kvtms_stages, a_field_point_on_a_vertex_is_counted_not_inserted)
{
    load(nvtest::square_domain(0.25), 0.25);
    stages_until(4);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvtms_msh *m = msh();
    const int32_t k = m->nv + 1;
    // An exact copy of vertex 2, with simplex cleared so that a nonzero value afterwards could
    // only come from the insertion.
    m->vx[k] = m->vx[2];
    m->vx[k].simplex = 0;
    kvtms_set_current_point(w, k);
    kvtms_insert_point(w);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(m->nduplicate, 1);
    EXPECT_EQ(m->vx[k].simplex, 0);
    // For a rejected duplicate cell_next holds the number of the vertex it coincides with, here 2.
    EXPECT_EQ(m->vx[k].cell_next, 2);
}

TEST_F(kvtms_stages, orientation_is_the_exact_integer_one)
{
    nv_rand r;
    nv_rand_seed(&r, 7);
    const int64_t span = static_cast<int64_t>(KVTMS_FRAME_SPAN) + 20000;
    auto coordinate = [&]() {
        // Joins two draws into one larger number, because a single draw may not reach across the
        // span; the remainder then lies in 0..span.
        return (static_cast<int64_t>(nv_rand_next(&r)) << 15 | nv_rand_next(&r)) % (span + 1);
    };
    for (int k = 0; k < 20000; ++k) {
        int64_t c[6];
        for (int64_t &x : c) x = coordinate();
        // Every fourth triple puts the third point at the midpoint of the first two. Integer
        // division moves it by at most half a unit, so the determinant is zero or tiny, where a
        // rounding error would flip the sign.
        if (k % 4 == 0) c[4] = c[0] + (c[2] - c[0]) / 2, c[5] = c[1] + (c[3] - c[1]) / 2;  // near-collinear
        // The reference value in 64-bit integers. For a = (0, 0), b = (1, 0) and c = (0, 1) it is
        // 0 * 1 - (-1) * 1 = 1, so positive means that c lies to the left of a to b.
        const int64_t exact = (c[4] - c[0]) * (c[5] - c[3]) - (c[4] - c[2]) * (c[5] - c[1]);
        const double side = kvtms_side(static_cast<double>(c[4]), static_cast<double>(c[5]), static_cast<double>(c[0]),
                                       static_cast<double>(c[1]), static_cast<double>(c[2]), static_cast<double>(c[3]));
        // The two assertions together also cover zero: if neither sign is reported, both values
        // must be zero.
        ASSERT_EQ(side > 0, exact > 0);
        ASSERT_EQ(side < 0, exact < 0);
    }
}

}  // namespace

// ---- Delaunay property ---------------------------------------------------------------

namespace {

// With h = 0.05 and ratio 10 the sizes are 0.05 and 0.005; angle turns the direction that has the
// larger one.
struct metric_case {
    const char *name;
    double ratio;  // anisotropy: sizes h and h / ratio
    double angle;  // of the first direction
};

class kvtms_delaunay : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<metric_case> {};

kvtms_domain circle_domain(int32_t n, double wobble)
{
    kvtms_domain d;
    nv_rand r;
    nv_rand_seed(&r, 3);
    for (int32_t k = 0; k < n; ++k) {
        const double a = 2 * 3.141592653589793 * k / n;
        // The radius varies within 1 - wobble to 1 + wobble, so the points do not all lie on one
        // circle. The fixed seed makes the same domain on each run.
        const double rho = 1.0 + wobble * (2.0 * nv_rand_next(&r) / NV_RAND_MAX - 1.0);
        d.point(rho * std::cos(a), rho * std::sin(a));
        // Closes the loop: with n = 300 the last edge runs from 300 back to 1.
        d.edges.push_back({k + 1, k + 1 == n ? 1 : k + 2, 1});
    }
    d.fit_box(0.1);
    return d;
}

TEST_P(kvtms_delaunay, circumcircles_in_the_metric_hold_no_boundary_point)
{
    const metric_case &c = GetParam();
    const double h = 0.05, c2 = std::cos(c.angle), s2 = std::sin(c.angle);
    // The eigenvalues are one over the size squared: for h = 0.05 and ratio 10 they are 400 and
    // 40000.
    const double l1 = 1 / (h * h), l2 = c.ratio * c.ratio / (h * h);
    // M = R diag(l1, l2) R^T, first direction (cos, sin).
    const double metric[3] = {l1 * c2 * c2 + l2 * s2 * s2, (l1 - l2) * c2 * s2, l1 * s2 * s2 + l2 * c2 * c2};
    load(circle_domain(300, 0.02), h, c.ratio == 1.0 ? nullptr : metric);
    // Stops before the boundary edges are recovered, because forcing an edge into the mesh can
    // break the empty-circle property tested here.
    stages_until(2);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    nvtest::kvtms_check_mesh(w, false);
    const kvtms_msh *m = msh();
    // The metric is read back from the mesh because the coordinates below are the mesh's own; the
    // input metric belongs to the (u, v) plane. One vertex is enough, as the metric is constant.
    const double m11 = m->vx[1].m11, m12 = m->vx[1].m12, m22 = m->vx[1].m22;
    auto q = [&](double x, double y) { return m11 * x * x + 2 * m12 * x * y + m22 * y * y; };
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    int32_t checked = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)]) continue;
        const kvtms_triangle &x = m->sx[t];
        // Vertices above nbv belong to the box, so triangles touching them are left out.
        if (x.v[0] > m->nbv || x.v[1] > m->nbv || x.v[2] > m->nbv) continue;
        const kvtms_vertex &a = m->vx[x.v[0]], &b = m->vx[x.v[1]], &cc = m->vx[x.v[2]];
        const double bx = b.x - a.x, by = b.y - a.y, cx = cc.x - a.x, cy = cc.y - a.y;
        // Centre relative to a: M O . (B - A) = |B - A|^2 / 2 and likewise for C.
        const double r1 = q(bx, by) / 2, r2 = q(cx, cy) / 2;
        const double a11 = m11 * bx + m12 * by, a12 = m12 * bx + m22 * by;
        const double a21 = m11 * cx + m12 * cy, a22 = m12 * cx + m22 * cy;
        const double det = a11 * a22 - a12 * a21;
        // Cramer's rule for the two equations. With the identity as metric, B - A = (2, 0) and C -
        // A = (0, 2), both right sides are 2 and det is 4, which puts the centre at (1, 1) and the
        // squared radius at 2.
        const double ox = (r1 * a22 - a12 * r2) / det, oy = (a11 * r2 - a21 * r1) / det;
        const double radius = q(ox, oy);
        for (int32_t k = 1; k <= m->nbv; ++k) {
            if (k == x.v[0] || k == x.v[1] || k == x.v[2]) continue;
            const kvtms_vertex &p = m->vx[k];
            // Both sides are squared metric lengths, so no root is needed. The small slack lets a
            // fourth point on the circle itself pass.
            ASSERT_GE(q(p.x - a.x - ox, p.y - a.y - oy), radius * (1 - 1e-9)) << "triangle " << t << " vertex " << k;
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(metrics, kvtms_delaunay,
                         ::testing::Values(metric_case{"constant_iso", 1.0, 0.0}, metric_case{"ten_to_one", 10.0, 0.0},
                                           metric_case{"ten_to_one_at_45", 10.0, 0.7853981633974483}),
                         [](const ::testing::TestParamInfo<metric_case> &info) { return std::string(info.param.name); });

}  // namespace

// ---- Metric kernels ---------------------------------------------------------------

namespace {

TEST_F(kvtms_stages, interpolating_two_equal_metrics_gives_the_same_metric)
{
    msh()->aniso = 1;
    const double a[3] = {4.0, 1.0, 3.0};
    for (double t : {0.0, 0.3, 1.0}) {
        double out[3];
        kvtms_metric_interpolate(w, t, a, a, 0, out);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], a[k], 1e-12 * a[0]) << "t " << t;
    }
}

TEST_F(kvtms_stages, the_geometric_rule_applies_outside_the_ratio_interval)
{
    msh()->aniso = 0;
    w->env.metric_interpol = 1;
    struct row {
        double hb;
        bool geometric;
    };
    // The sizes at the ends are 1 and hb, taken halfway. For 1.2 the geometric rule gives
    // sqrt(1.2) = 1.0954 and the arithmetic one 1.1, far enough apart for the tolerance to tell
    // them apart. The rows 1.19 and 1.2 also fix that 1.2 itself is geometric.
    for (const row &r : {row{1.19, false}, row{1.2, true}, row{0.83, true}, row{0.9, false}}) {
        const double a[3] = {1.0, 0.5, 1.0}, b[3] = {1 / (r.hb * r.hb), 0.0, 1 / (r.hb * r.hb)};
        double out[3];
        kvtms_metric_interpolate(w, 0.5, a, b, 0, out);
        const double h = 1 / std::sqrt(out[0]);
        const double expected = r.geometric ? std::sqrt(r.hb) : 0.5 * (1 + r.hb);
        EXPECT_NEAR(h, expected, 1e-12) << r.hb;
        EXPECT_EQ(out[1], 0.0);  // the isotropic case ignores m12
    }
}

TEST_F(kvtms_stages, segment_crossings)
{
    const double p[2] = {0, 0}, q[2] = {4, 0};
    struct row {
        double a[2], b[2];
        double t, s;
    };
    // t runs along pq and s along ab; a negative t means no crossing. In the first row x = 1 of 4
    // gives t = 0.25. In the last, q = 4 lies one third of the way from 3 to 6, so s = 1/3.
    const row rows[] = {
        {{1, -1}, {1, 1}, 0.25, 0.5},   // proper
        {{5, -1}, {5, 1}, -1.0, 0.0},   // beyond q
        {{1, 1}, {3, 1}, -1.0, 0.0},    // parallel
        {{1, 0}, {3, 0}, 0.75, 1.0},    // collinear inside: the farther end
        {{3, 0}, {6, 0}, 1.0, 1.0 / 3}, // collinear, q inside ab
    };
    for (const row &r : rows) {
        double s = 0, d = 0;
        const double t = kvtms_segment_crossing(p, q, r.a, r.b, &s, &d);
        EXPECT_NEAR(t, r.t, 1e-12);
        // Without a crossing s has no meaning, so it is compared only when t is not negative.
        if (r.t >= 0) {
            EXPECT_NEAR(s, r.s, 1e-12);
        }
    }
}

TEST_F(kvtms_stages, a_candidate_at_half_squared_distance_is_not_too_close)
{
    // Sizes well below the spacing: only vertex 1 is near the candidate.
    load(nvtest::square_domain(0.25), 0.05);
    stages_until(4);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvtms_msh *m = msh();
    const kvtms_vertex &v = m->vx[1];
    const int32_t k = m->nv + 1;
    m->vx[k] = v;
    // Squared metric distance exactly 0.5 along x (both metrics equal).
    const double dx = std::sqrt(0.5 / v.m11);
    m->edge_stamp = 1;  // no vertex carries it
    for (double scale : {1.0, 0.999}) {
        m->vx[k].x = v.x + dx * scale;
        kvtms_set_current_point(w, k);
        m->point_x = m->vx[k].x;
        int32_t cell = 0;
        double sqrtdet = 0;
        // The distance is recomputed from the stored coordinate, since rounding may put it a hair
        // below 0.5 even at scale 1.0; the expected answer follows the value actually reached.
        const double q = v.m11 * (m->point_x - v.x) * (m->point_x - v.x);
        EXPECT_EQ(kvtms_check_point_proximity(w, &cell, &sqrtdet), q < 0.5 ? 0 : 1) << scale;
    }
    // A vertex with the current edge stamp never rejects.
    m->edge_stamp = 77;
    m->vx[1].stamp = 77;
    int32_t cell = 0;
    double sqrtdet = 0;
    EXPECT_EQ(kvtms_check_point_proximity(w, &cell, &sqrtdet), 1);
}

}  // namespace

// ---- Swaps ------------------------------------------------------------------------

namespace {

// An inner edge of the domain whose swap gives two counter-clockwise
// triangles: (triangle, local index), or (0, 0).
std::pair<int32_t, int> swappable_edge(const kvtms_msh *m)
{
    const std::vector<bool> live = nvtest::kvtms_live_slots(m);
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)] || m->sx[t].mark == -1) continue;
        for (int i = 0; i < 3; ++i) {
            const kvtms_triangle &s = m->sx[t];
            const int32_t n = s.adj[i];
            if (n == 0 || s.flag[i] != 0 || m->sx[n].mark == -1) continue;
            // The shared edge runs from e1 to e2, p is the corner of t facing it and q the corner
            // of the neighbour facing it, found through adj_index.
            const int32_t p = s.v[i], e1 = s.v[(i + 1) % 3], e2 = s.v[(i + 2) % 3], q = m->sx[n].v[s.adj_index[i]];
            auto ccw = [&](int32_t a, int32_t b, int32_t c) {
                return kvtms_side(m->vx[c].x, m->vx[c].y, m->vx[a].x, m->vx[a].y, m->vx[b].x, m->vx[b].y) > 0;
            };
            // The swap replaces the diagonal e1-e2 by p-q, giving triangles p, e1, q and q, e2, p.
            // Both are counter-clockwise only if the four corners form a strictly convex
            // quadrilateral.
            if (ccw(p, e1, q) && ccw(q, e2, p)) return {t, i};
        }
    }
    return {0, 0};
}

TEST_F(kvtms_stages, the_quality_swap_refuses_below_the_threshold_and_keeps_the_mesh_valid_when_it_swaps)
{
    load(nvtest::square_domain(0.1), 0.1);
    stages_until(4);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvtms_msh *m = msh();
    const auto [t, i] = swappable_edge(m);
    ASSERT_NE(t, 0);
    // The neighbour and its local index are taken before any swap, because an accepted swap
    // rewires the adjacency.
    const int32_t n = m->sx[t].adj[i];
    const int j = m->sx[t].adj_index[i];
    // A threshold no triangle reaches: refused, the edge takes the mark.
    m->sx[t].quality = m->sx[n].quality = 1.0;
    EXPECT_EQ(kvtms_swap_edge_if_better(w, t, i, 1e9, 5, 0), KVTMS_NO_SWAP);
    EXPECT_EQ(m->sx[t].flag[i], 5);
    EXPECT_EQ(m->sx[n].flag[j], 5);
    // Different sub-domains: refused.
    m->sx[t].quality = m->sx[n].quality = 0.0;
    // Quality no longer stands in the way here, so the refusal has to come from the differing
    // colours. The colour is put back afterwards for the accepted swap.
    m->sx[n].ref = 2;
    EXPECT_EQ(kvtms_swap_edge_if_better(w, t, i, 1.0, 0, 0), KVTMS_NO_SWAP);
    m->sx[n].ref = m->sx[t].ref;
    // Accepted: the new diagonal takes the mark and the mesh stays valid.
    EXPECT_EQ(kvtms_swap_edge_if_better(w, t, i, 0.0, 4, 0), (i + 1) % 3);
    // The returned index names the new diagonal within t: i + 1 modulo 3, so an edge with i = 2
    // comes back as 0.
    EXPECT_EQ(m->sx[t].flag[(i + 1) % 3], 4);
    EXPECT_GT(m->sx[t].quality, 0.0);
    EXPECT_GT(m->sx[n].quality, 0.0);
    // The marks 3, 4 and 5 share the flag field with the boundary kinds, so they are cleared
    // before the mesh check reads the flags.
    for (int32_t k = 1; k <= m->nt; ++k)
        for (int e = 0; e < 3; ++e)
            if (m->sx[k].flag[e] == 4 || m->sx[k].flag[e] == 5 || m->sx[k].flag[e] == 3) m->sx[k].flag[e] = 0;
    nvtest::kvtms_check_mesh(w);
}

}  // namespace
