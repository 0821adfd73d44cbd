// The triangle mesher's result as its callers read it (boundary points
// first and exact, field points in creation order, box corners last,
// triangles without gaps), and its quadratic triangles: one node per edge,
// the boundary's own nodes, untangled elements, the capacity retry.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "domainmesh/kvtms_result.h"
#include "driver/face_setup.h"
#include "support/face_stage_fixture.h"
#include "support/kvtms_check.h"
#include "support/kvtms_fixture.h"
#include "support/kvtms_stages.h"

namespace {

using nvtest::kvtms_domain;
using inside_fn = bool (*)(double u, double v);

constexpr double HALF_PI = 1.5707963267948966;

// The limits are strict, so a lattice point that falls on an edge of the square is not taken as a
// field point. The same function later judges triangle centroids, which lie strictly on one side.
bool in_square(double u, double v) { return u > 0 && u < 1 && v > 0 && v < 1; }
// The hole is closed: a point on its rim counts as outside the domain. The hole is 0.4 by 0.4,
// which leaves the area 1 - 0.16 = 0.84 given in the case table.
bool in_square_with_hole(double u, double v)
{
    return in_square(u, v) && !(u >= 0.3 && u <= 0.7 && v >= 0.3 && v <= 0.7);
}
bool in_strip(double u, double v) { return u > 0 && u < 1 && v > 0 && v < 0.02; }
bool in_cylinder_patch(double u, double v) { return u > 0 && u < HALF_PI && v > 0 && v < 2; }

// Brings a coordinate of the mesher's working frame back to the domain's u: take off the frame
// offset, undo the scale, add the box minimum. The field points are compared with exact equality,
// so even a reordering of these operations could make the test fail through rounding.
double to_u(const kvtms_msh *m, double x) { return (x - KVTMS_FRAME_OFFSET) / m->scale + m->umin; }
double to_v(const kvtms_msh *m, double y) { return (y - KVTMS_FRAME_OFFSET) / m->scale + m->vmin; }

// One domain with its mesh size. `inside` has two uses, choosing the field points and predicting
// which triangles belong to the domain, and `area` must be the exact area of the same region.
struct contract_case {
    const char *name;
    kvtms_domain (*domain)(double h);
    double h;
    inside_fn inside;
    double area;
};

class kvtms_result_contract : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<contract_case> {
  protected:
    // The mesh holds only a pointer to this table, so it is a fixture member and outlives the run.
    kvtms_stage_table stages = nvtest::kvtms_test_stages();
    nvtest::kvtms_field_plan plan;

    // The current plan is a global pointer to a member of this fixture. It is cleared here so that
    // it does not dangle when the next test starts.
    void TearDown() override
    {
        nvtest::kvtms_current_plan() = nullptr;
        nvtest::kvtms_workspace::TearDown();
    }
};

TEST_P(kvtms_result_contract, boundary_first_field_points_in_order_corners_last_no_gaps)
{
    const contract_case &c = GetParam();
    const kvtms_domain d = c.domain(c.h);
    plan.points = nvtest::kvtms_lattice(d.umin, d.vmin, d.umax, d.vmax, c.h, c.inside);
    // The plan below also asks for a removal and a duplicate, so a nearly empty lattice would make
    // the test meaningless.
    ASSERT_GE(plan.points.size(), 3u);
    plan.removed_after = 1;
    plan.duplicate = true;
    nvtest::kvtms_current_plan() = &plan;
    load(d, c.h);
    msh()->stages = &stages;
    w->use_fp3 = 1;
    kvtms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const kvtms_msh *m = msh();
    const int32_t nbv = static_cast<int32_t>(d.u.size());
    ASSERT_EQ(m->nbv, nbv);
    // The removed point is squeezed out; the duplicate stays as a vertex.
    ASSERT_EQ(m->nv, nbv + static_cast<int32_t>(plan.kept.size()) + 1 + 4);
    // Mesh arrays count from 1 and the domain's vectors from 0, hence the i - 1. The comparison is
    // exact on purpose: callers match boundary points by value, without a tolerance.
    for (int32_t i = 1; i <= nbv; ++i) {
        EXPECT_EQ(m->vx[i].x, d.u[static_cast<size_t>(i - 1)]) << "boundary point " << i;
        EXPECT_EQ(m->vx[i].y, d.v[static_cast<size_t>(i - 1)]) << "boundary point " << i;
    }
    // Field points start right after the boundary. With 40 boundary points, say, kept point 0 is
    // vertex 41; after 80 kept points the duplicate is vertex 121 and the box corners are 122 to
    // 125, the last of the 125 vertices.
    for (size_t k = 0; k < plan.kept.size(); ++k) {
        const kvtms_vertex &v = m->vx[nbv + 1 + static_cast<int32_t>(k)];
        EXPECT_EQ(v.x, to_u(m, plan.kept[k][0])) << "field point " << k;
        EXPECT_EQ(v.y, to_v(m, plan.kept[k][1])) << "field point " << k;
    }
    for (int32_t i = m->nv - 3; i <= m->nv; ++i) {
        const kvtms_vertex &v = m->vx[i];
        // Both coordinates must be out of range, so a corner lies diagonally off the domain's box
        // and not merely beside it.
        EXPECT_TRUE((v.x < d.umin || v.x > d.umax) && (v.y < d.vmin || v.y > d.vmax)) << "corner " << i;
    }
    nvtest::kvtms_check_mesh(w);
    std::set<int32_t> used;
    double area = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &s = m->sx[t];
        // A negative reference marks a free slot, so finding one at or below `nt` means that the
        // triangles were not packed. Reference 0 is a live triangle outside the domain, and 1 to
        // `nsd` name the sub-domains.
        ASSERT_GE(s.ref, 0) << "triangle " << t;
        ASSERT_LE(s.ref, m->nsd) << "triangle " << t;
        double cu = 0, cv = 0;
        for (int k = 0; k < 3; ++k) {
            used.insert(s.v[k]);
            cu += m->vx[s.v[k]].x / 3;
            cv += m->vx[s.v[k]].y / 3;
            // Here 0, no middle node, is accepted; the quadratic check further down demands a node
            // on each edge of a domain triangle.
            EXPECT_TRUE(s.mid[k] >= 0 && s.mid[k] <= m->nv);
            if (s.ref >= 1) {
                // The corners are the last four vertices, nv - 3 to nv, so a domain triangle has
                // to stay below nv - 3.
                EXPECT_LT(s.v[k], m->nv - 3) << "a sub-domain triangle uses a corner";
            }
        }
        // The equality works in both directions: a triangle in the hole or between domain and box
        // must have reference 0, and one inside must not. The centroid is enough because no
        // correct triangle straddles the boundary.
        EXPECT_EQ(s.ref >= 1, c.inside(cu, cv)) << "triangle " << t << " ref " << s.ref;
        if (s.ref >= 1) area += 0.5 * nvtest::kvtms_area2(m, s);
    }
    // The sum catches overlaps and holes that the centroid test alone would let through. The
    // tolerance is relative, since the strip's area is only 0.02.
    EXPECT_NEAR(area, c.area, 1e-9 * c.area);
    const int32_t duplicate = nbv + static_cast<int32_t>(plan.kept.size()) + 1;
    for (int32_t i = 1; i <= m->nv; ++i)
        if (!used.count(i)) {
            EXPECT_EQ(i, duplicate) << "vertex " << i << " is used by no triangle";
        }
    // The loop above only says that no other vertex is unused. This line adds that the duplicate
    // really is left out of the triangles.
    EXPECT_FALSE(used.count(duplicate));
}

INSTANTIATE_TEST_SUITE_P(
    domains, kvtms_result_contract,
    ::testing::Values(contract_case{"square", nvtest::square_domain, 0.1, in_square, 1.0},
                      contract_case{"square_with_hole", nvtest::square_with_hole_domain, 0.1, in_square_with_hole,
                                    0.84},
                      contract_case{"cylinder_patch", nvtest::cylinder_patch_domain, 0.25, in_cylinder_patch,
                                    2 * HALF_PI},
                      contract_case{"thin_strip", nvtest::thin_strip_domain, 0.02, in_strip, 0.02}),
    [](const ::testing::TestParamInfo<contract_case> &info) { return std::string(info.param.name); });

// The same contract on the meshes the library's own stages make (field
// points by either method, the optimisations, removed points with
// `use_fp3`): boundary points first and bit-equal, corners last, every
// vertex used, sub-domain triangles inside and covering the domain.
class kvtms_full_run_contract : public nvtest::kvtms_workspace,
                                public ::testing::WithParamInterface<std::tuple<contract_case, int>> {
};

TEST_P(kvtms_full_run_contract, holds_after_the_field_points_and_optimisations)
{
    // No stage table is installed in this test, so the mesh keeps the stages it was loaded with.
    // The field points are therefore not known beforehand, and only their consequences are
    // checked.
    const contract_case &c = std::get<0>(GetParam());
    const kvtms_domain d = c.domain(c.h);
    load(d, c.h);
    w->use_fp3 = 1;
    // The second parameter selects the field point method, 0 for subdivision and 1 for the front,
    // so each domain is meshed once with each.
    w->env.frontal = std::get<1>(GetParam());
    kvtms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const kvtms_msh *m = msh();
    const int32_t nbv = static_cast<int32_t>(d.u.size());
    ASSERT_EQ(m->nbv, nbv);
    // A strip one size across may need none; the other domains do.
    if (std::string(c.name) != "thin_strip") {
        ASSERT_GT(m->nv, nbv + 4) << "no field point";
    }
    for (int32_t i = 1; i <= nbv; ++i) {
        EXPECT_EQ(m->vx[i].x, d.u[static_cast<size_t>(i - 1)]) << "boundary point " << i;
        EXPECT_EQ(m->vx[i].y, d.v[static_cast<size_t>(i - 1)]) << "boundary point " << i;
    }
    for (int32_t i = m->nv - 3; i <= m->nv; ++i) {
        const kvtms_vertex &v = m->vx[i];
        EXPECT_TRUE((v.x < d.umin || v.x > d.umax) && (v.y < d.vmin || v.y > d.vmax)) << "corner " << i;
    }
    nvtest::kvtms_check_mesh(w);
    std::set<int32_t> used;
    double area = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &s = m->sx[t];
        ASSERT_GE(s.ref, 0) << "triangle " << t;
        ASSERT_LE(s.ref, m->nsd) << "triangle " << t;
        double cu = 0, cv = 0;
        for (int k = 0; k < 3; ++k) {
            used.insert(s.v[k]);
            cu += m->vx[s.v[k]].x / 3;
            cv += m->vx[s.v[k]].y / 3;
        }
        EXPECT_EQ(s.ref >= 1, c.inside(cu, cv)) << "triangle " << t << " ref " << s.ref;
        if (s.ref >= 1) area += 0.5 * nvtest::kvtms_area2(m, s);
    }
    EXPECT_NEAR(area, c.area, 1e-9 * c.area);
    // The triangles outside the domain are counted too, which is how the box corners get into the
    // set. Without a planted duplicate, each of the `nv` vertices must appear.
    EXPECT_EQ(static_cast<int32_t>(used.size()), m->nv) << "a vertex no triangle uses";
}

INSTANTIATE_TEST_SUITE_P(
    domains, kvtms_full_run_contract,
    ::testing::Combine(
        ::testing::Values(contract_case{"square", nvtest::square_domain, 0.1, in_square, 1.0},
                          contract_case{"square_with_hole", nvtest::square_with_hole_domain, 0.1,
                                        in_square_with_hole, 0.84},
                          contract_case{"cylinder_patch", nvtest::cylinder_patch_domain, 0.25, in_cylinder_patch,
                                        2 * HALF_PI},
                          contract_case{"thin_strip", nvtest::thin_strip_domain, 0.02, in_strip, 0.02}),
        ::testing::Values(0, 1)),
    [](const ::testing::TestParamInfo<std::tuple<contract_case, int>> &info) {
        // The suffix keeps the names apart: each domain occurs twice, and GoogleTest does not
        // accept two instances with the same name.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_front" : "_subdivision");
    });

// Uses the parameterised fixture only for its stage table. As a plain TEST_F it has no parameter,
// so GetParam() must not be called here.
TEST_F(kvtms_result_contract, without_field_points_the_corners_follow_the_boundary_points)
{
    const kvtms_domain d = nvtest::square_with_hole_domain(0.1);
    load(d, 0.1);
    msh()->stages = &stages;
    w->env.insert = 0;
    kvtms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // With insertion switched off, nothing may come between the boundary points and the four
    // corners.
    EXPECT_EQ(msh()->nv, static_cast<int32_t>(d.u.size()) + 4);
    nvtest::kvtms_check_mesh(w);
}

TEST_F(kvtms_result_contract, compression_moves_neighbours_with_their_triangles)
{
    // Free every other slot of a chain of live triangles: the links follow.
    kvtms_msh *m = msh();
    m->nt = 6;
    for (int32_t t = 1; t <= 6; ++t) m->sx[t] = kvtms_triangle{};
    const int32_t live[3] = {2, 4, 6};
    // A reference of -1 frees a slot. The live triangles get references 0, 1 and 2, so the test
    // also shows that 0 must survive the packing.
    for (int32_t t : {1, 3, 5}) m->sx[t].ref = -1;
    for (int k = 0; k < 3; ++k) {
        // Slots 2, 4 and 6 should become 1, 2 and 3. Slot 4, for example, points to 6 through edge
        // 1 and to 2 through edge 2; once it is slot 2, those links must read 3 and 1. `v[0]` is a
        // tag that shows which triangle landed where.
        kvtms_triangle &s = m->sx[live[k]];
        s.v[0] = k + 1;
        s.ref = k;
        s.adj[1] = k < 2 ? live[k + 1] : 0;
        // `adj_index` is the edge number on the neighbour's side. Edge 1 of a triangle meets edge
        // 2 of the next one, so the two values mirror each other.
        s.adj_index[1] = 2;
        s.adj[2] = k > 0 ? live[k - 1] : 0;
        s.adj_index[2] = 1;
    }
    kvtms_compression(w);
    ASSERT_EQ(m->nt, 3);
    for (int32_t t = 1; t <= 3; ++t) {
        EXPECT_EQ(m->sx[t].v[0], t);
        // A 0 at either end of the chain means no neighbour and must stay 0, not be renumbered as
        // if it were a slot.
        EXPECT_EQ(m->sx[t].adj[1], t < 3 ? t + 1 : 0);
        EXPECT_EQ(m->sx[t].adj[2], t > 1 ? t - 1 : 0);
    }
}

// Collects what the message callback receives. The callback captures nothing, so the text has to
// live outside the test body, and each case must clear it first.
std::string history_text;

// `present` and `absent` are pieces of text that must, or must not, occur anywhere in the printed
// history.
struct history_case {
    const char *name;
    double total;
    int32_t nodes_per_edge;
    std::vector<const char *> present, absent;
};

class kvtms_history : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<history_case> {};

TEST_P(kvtms_history, prints_the_stage_table_only_for_a_measurable_time)
{
    const history_case &c = GetParam();
    kvtms_msh *m = msh();
    m->nv = 10;
    m->nt = 20;
    // With 20 triangles and a total of 2.0, the speed line has to read 20 / 2.0 = 10 triangles. A
    // total of 0.0 gives no rate, so the case without time expects neither the speed nor the stage
    // lines.
    m->time_total = c.total;
    m->nodes_per_edge = c.nodes_per_edge;
    w->env.verb = 50;
    history_text.clear();
    w->message = [](void *, int32_t, const char *text) {
        // Appended, not assigned, because the history may arrive in several messages.
        history_text += text;
        return 0;
    };
    kvtms_mesh_history(w);
    for (const char *line : c.present) EXPECT_NE(history_text.find(line), std::string::npos) << line;
    for (const char *line : c.absent) EXPECT_EQ(history_text.find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    times, kvtms_history,
    ::testing::Values(history_case{"no_time", 0.0, 1,
                                   {"MESH HISTORY", "10 points,", "SHAPE QUALITY", "LENGTH QUALITY", "CPU TIME"},
                                   {"Boundary points insertion", "SPEED"}},
                      history_case{"linear", 2.0, 1,
                                   {"Boundary points insertion", "Mesh optimization", "SPEED    -->  10 triangles"},
                                   {"Mesh p2 generation"}},
                      history_case{"quadratic", 2.0, 2, {"Mesh p2 generation"}, {}}),
    [](const ::testing::TestParamInfo<history_case> &info) { return std::string(info.param.name); });

// ---- Quadratic triangles -------------------------------------------------------------------

// A disc (and an annulus) whose boundary edges carry their arc middles.
kvtms_domain arc_loop(kvtms_domain d, double radius, int arcs, bool clockwise)
{
    // Number, counted from 1, of the first point this call adds. It lets a second loop be appended
    // to a domain that already has points.
    const int32_t first = static_cast<int32_t>(d.u.size()) + 1;
    for (int k = 0; k < 2 * arcs; ++k) {
        // Points are spaced by pi / arcs, half an edge: those at even k are edge ends, those at
        // odd k are arc middles. Eight arcs give edges of 45 degrees with a middle at 22.5. The
        // inner loop runs clockwise so that the domain stays on the left of its edges as well.
        const double a = (clockwise ? -1 : 1) * M_PI * k / arcs;
        d.point(radius * std::cos(a), radius * std::sin(a));
    }
    for (int k = 0; k < arcs; ++k) {
        // The last edge closes the loop on its first point. For the inner loop of the annulus,
        // which starts at point 25 after 24 outer ones, the edges are 25-27, 27-29, 29-31 and
        // 31-25, with middles 26, 28, 30 and 32.
        const int32_t a = first + 2 * k, b = k + 1 < arcs ? a + 2 : first;
        d.edges.push_back({a, b, 1, a + 1});
    }
    return d;
}

kvtms_domain disc_domain()
{
    kvtms_domain d = arc_loop({}, 1.0, 8, false);
    d.fit_box();
    return d;
}
// The inner loop's arcs bulge into the domain: field points just outside
// their middles make elements whose straight split is valid but whose
// curved edges cross.
kvtms_domain annulus_domain()
{
    kvtms_domain d = arc_loop(arc_loop({}, 1.0, 12, false), 0.5, 4, true);
    d.fit_box();
    return d;
}
// Stops at 0.7 to keep field points clear of the curved rim; the straight chords of the 45 degree
// edges come in to about 0.92.
bool in_disc(double u, double v) { return std::hypot(u, v) < 0.7; }
std::vector<std::array<double, 2>> disc_points(const kvtms_domain &d, double h)
{
    return nvtest::kvtms_lattice(d.umin, d.vmin, d.umax, d.vmax, h, in_disc);
}
// Four field points at radius r off the inner arcs' middles, ten on a ring.
std::vector<std::array<double, 2>> annulus_ring(double r)
{
    std::vector<std::array<double, 2>> out;
    // The inner arcs have their middles at 45, 135, 225 and 315 degrees on radius 0.5, the same
    // directions as these points. A radius of 0.62 thus leaves a gap of 0.12, and 0.66 leaves
    // 0.16.
    for (int k = 0; k < 4; ++k) out.push_back({r * std::cos(M_PI / 4 + k * M_PI / 2), r * std::sin(M_PI / 4 + k * M_PI / 2)});
    for (int k = 0; k < 10; ++k) out.push_back({0.8 * std::cos(k * M_PI / 5), 0.8 * std::sin(k * M_PI / 5)});
    return out;
}
// Crossing curved edges at the inner boundary, and valid ones that a
// vertex move must not invert (the move also bends the edges at the
// vertex's neighbours).
std::vector<std::array<double, 2>> annulus_crossing(const kvtms_domain &, double) { return annulus_ring(0.62); }
std::vector<std::array<double, 2>> annulus_near(const kvtms_domain &, double) { return annulus_ring(0.66); }

// The P2 optimisation with the true-quality negatives before and after.
int32_t negatives_before = -1, negatives_after = -1;
// Takes the place of the optimisation stage in the table and calls the real one between two
// measurements. Each quality call leaves its count in the mesh, so the first must be saved before
// the optimisation and the second measurement.
void measured_p2_optimization(tvw *w)
{
    kvtms_p2_mesh_quality(w, 1);
    negatives_before = w->msh->quality_negative;
    kvtms_p2_mesh_optimization(w);
    kvtms_p2_mesh_quality(w, 1);
    negatives_after = w->msh->quality_negative;
}

struct uv {
    double u, v;
};
double cross(uv a, uv b) { return a.u * b.v - a.v * b.u; }
uv minus(uv a, uv b) { return uv{a.u - b.u, a.v - b.v}; }

// Inverted corners of the quadratic triangle, from its (u, v) nodes: the
// Jacobian at a corner has the sign of the cross product of the control
// points of the corner's two edges.
int inverted_corners(const kvtms_msh *m, const kvtms_triangle &s)
{
    auto p = [&](int32_t n) { return uv{m->vx[n].x, m->vx[n].y}; };
    auto control = [&](int e) {  // edge opposite v[e]
        const uv a = p(s.v[(e + 1) % 3]), b = p(s.v[(e + 2) % 3]), n = p(s.mid[e]);
        // An edge node lies on the curve, while the control point is where the end tangents meet:
        // twice the node minus the middle of the chord. For ends (0, 0) and (10, 0) with node (2,
        // 3) it is (4 - 5, 6 - 0) = (-1, 6). A node in the middle of a straight edge is its own
        // control point.
        return uv{2 * n.u - (a.u + b.u) / 2, 2 * n.v - (a.v + b.v) / 2};
    };
    int bad = 0;
    for (int k = 0; k < 3; ++k) {
        const uv v = p(s.v[k]);
        // Edge k + 2 leaves the corner towards the next vertex and edge k + 1 towards the previous
        // one, so the product is positive in a sound counterclockwise element. A product of
        // exactly 0 is not counted as inverted.
        if (cross(minus(control((k + 2) % 3), v), minus(control((k + 1) % 3), v)) < 0) bad += 1;
    }
    return bad;
}

// `h` is both the mesh size and the spacing offered to `points`; the annulus functions ignore it
// because their points are fixed.
struct p2_case {
    const char *name;
    kvtms_domain (*domain)();
    std::vector<std::array<double, 2>> (*points)(const kvtms_domain &d, double h);
    double h;
    bool untangled;  // no inverted element after the optimisation
};

class kvtms_p2 : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<p2_case> {
  protected:
    kvtms_stage_table stages = nvtest::kvtms_test_stages();
    nvtest::kvtms_field_plan plan;

    void SetUp() override
    {
        nvtest::kvtms_workspace::SetUp();
        // Replaced before any run, so each mesh made through `prepare` records the negative
        // counts.
        stages.p2_mesh_optimization = measured_p2_optimization;
        std::snprintf(w->env.element, sizeof(w->env.element), "p2");
        std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "p2");
    }
    void TearDown() override
    {
        nvtest::kvtms_current_plan() = nullptr;
        nvtest::kvtms_workspace::TearDown();
    }
    // Can be called again after the workspace has been replaced: the stage pointer belongs to the
    // mesh and has to be set anew, whereas the plan and the table stay in the fixture.
    void prepare(const p2_case &c, const kvtms_domain &d)
    {
        plan.points = c.points(d, c.h);
        nvtest::kvtms_current_plan() = &plan;
        load(d, c.h);
        msh()->stages = &stages;
    }
};

// The P2 result: one node per domain edge, shared by both sides; the input
// nodes of the boundary edges kept in number and place.  Returns the
// elements with an inverted corner.
int32_t check_p2_mesh(const tvw *w, const kvtms_domain &d, size_t field_points)
{
    const kvtms_msh *m = w->msh;
    nvtest::kvtms_check_mesh(w);
    const int32_t nbv = static_cast<int32_t>(d.u.size());
    // A set, because a created node is met from both sides of an inner edge but must count once.
    std::set<int32_t> created;
    int32_t domain_edges = 0, inverted = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &s = m->sx[t];
        if (s.ref < 1) continue;
        // Counts elements, not corners: a triangle with two inverted corners adds 1.
        inverted += inverted_corners(m, s) > 0;
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(s.mid[k], 1) << "triangle " << t;
            EXPECT_LE(s.mid[k], m->nv - 4) << "triangle " << t;
            const int32_t n = s.adj[k];
            if (n != 0) {
                // Applies to neighbours outside the domain too, so the outer triangle at a
                // boundary edge must carry the same node.
                EXPECT_EQ(m->sx[n].mid[s.adj_index[k]], s.mid[k]) << "triangle " << t << " edge " << k;
            }
            // Count each edge once: from the lower-numbered domain side.
            if (n == 0 || m->sx[n].ref < 1 || n > t) domain_edges += 1;
            if (s.mid[k] > nbv) created.insert(s.mid[k]);
        }
    }
    // Each domain edge has one node, either created or given with a boundary edge. A square cut
    // into two triangles has 5 edges: 4 input nodes and 1 created on the diagonal. A node made
    // twice, or shared by two edges, breaks the sum.
    EXPECT_EQ(static_cast<int32_t>(created.size()) + m->ne, domain_edges);
    // The middles of the boundary edges are already part of `nbv`, so only the created nodes are
    // added to the linear mesh's vertices.
    EXPECT_EQ(m->nv, nbv + static_cast<int32_t>(field_points) + static_cast<int32_t>(created.size()) + 4);
    for (int32_t e = 1; e <= m->ne; ++e) {
        const kvtms_edge &edge = m->ee[e];
        int32_t t = 0, k = 0;
        // Looks for the domain triangle that runs along the edge from a to b in that same
        // direction, and stops at the first triangle that has it. Its local edge k is the one
        // opposite v[k].
        for (int32_t s = 1; s <= m->nt && !t; ++s)
            for (int i = 0; i < 3; ++i)
                if (m->sx[s].ref >= 1 && m->sx[s].v[(i + 1) % 3] == edge.a && m->sx[s].v[(i + 2) % 3] == edge.b) {
                    t = s;
                    k = i;
                }
        EXPECT_NE(t, 0) << "edge " << e;
        // Slot 0 is no triangle, so an edge that was not found must be skipped before `sx[t]` is
        // read.
        if (!t) continue;
        EXPECT_EQ(m->sx[t].mid[k], edge.mid) << "edge " << e;
        EXPECT_EQ(m->vx[edge.mid].x, d.u[static_cast<size_t>(edge.mid - 1)]);
        EXPECT_EQ(m->vx[edge.mid].y, d.v[static_cast<size_t>(edge.mid - 1)]);
    }
    return inverted;
}

TEST_P(kvtms_p2, one_node_per_edge_boundary_nodes_kept_elements_untangled)
{
    const p2_case &c = GetParam();
    const kvtms_domain d = c.domain();
    prepare(c, d);
    negatives_before = negatives_after = -1;
    kvtms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const int32_t inverted = check_p2_mesh(w, d, plan.kept.size());
    ASSERT_GE(negatives_before, 0);
    // Holds for each case: the optimisation may fail to repair an element but must not leave more
    // negative ones than it found.
    EXPECT_LE(negatives_after, negatives_before);
    RecordProperty("negative_before", negatives_before);
    RecordProperty("negative_after", negatives_after);
    // Two separate judgements have to agree: the library's own quality count and the corner test
    // computed here from the node positions.
    if (c.untangled) {
        EXPECT_EQ(negatives_after, 0);
        EXPECT_EQ(inverted, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(domains, kvtms_p2,
                         ::testing::Values(p2_case{"disc", disc_domain, disc_points, 0.35, true},
                                           p2_case{"annulus_crossing", annulus_domain, annulus_crossing, 0.3, true},
                                           p2_case{"annulus_near", annulus_domain, annulus_near, 0.3, true}),
                         [](const ::testing::TestParamInfo<p2_case> &info) { return std::string(info.param.name); });

// Passed to the retry callback through its void pointer, as a lambda without captures cannot reach
// the test's variables.
struct retry_state {
    kvtms_p2 *fixture;
    const kvtms_domain *domain;
    int runs;
};

TEST_F(kvtms_p2, nodes_past_the_vertex_capacity_give_code_2_and_the_retry_succeeds)
{
    const p2_case c{"disc", disc_domain, disc_points, 0.35, true};
    const kvtms_domain d = c.domain();
    // This first call is needed for its plan: the number of field points goes into the capacity
    // computed below.
    prepare(c, d);
    // Room for the linear mesh, not for its nodes.
    const int32_t linear = static_cast<int32_t>(d.u.size() + plan.points.size()) + 4;
    // The new workspace starts without the settings made in SetUp, so the element names and the
    // whole preparation are repeated after it is made.
    tvw_free(w);
    make(linear);
    std::snprintf(w->env.element, sizeof(w->env.element), "p2");
    std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "p2");
    prepare(c, d);
    kvtms_mesh(w);
    EXPECT_EQ(w->err.status, 2) << w->err.text;
    EXPECT_EQ(w->err.line, 13033);
    w->automatic_memory = 1;
    retry_state state{this, &d, 0};
    const kvtms_retry retry{[](tvw *ws, void *user) {
                                retry_state *s = static_cast<retry_state *>(user);
                                s->runs += 1;
                                // Each attempt starts again from the domain, not from what the
                                // failed run left. The callback returns 0 even if meshing fails;
                                // the failure is recorded in the workspace's error status.
                                s->fixture->load_again(*s->domain, 0.35);
                                kvtms_mesh(ws);
                                return 0;
                            },
                            &state, 0, 0};
    EXPECT_EQ(kvtms_run_with_retries(w, &retry), 0) << w->err.text;
    // One run would mean that the capacity was never too small, and the retry would not have been
    // tested.
    EXPECT_GE(state.runs, 2);
    nvtest::kvtms_check_mesh(w);
}

TEST_F(kvtms_p2, a_boundary_edge_missing_from_the_mesh_is_code_6)
{
    const kvtms_domain d = disc_domain();
    load(d, 0.35);
    stages_until(4);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    msh()->ee[2].b = msh()->ee[2].mid;  // a node that is not in the linear mesh
    // A marker value: if it is still -1 afterwards, the generation gave up before it recorded the
    // linear vertex count.
    msh()->nv_p1 = -1;
    kvtms_p2_mesh_generation(w);
    EXPECT_EQ(w->err.status, 6);
    EXPECT_EQ(w->err.line, 13007);
    // The whole text is compared, blanks and line end included. Edge 2 of the disc runs from 3 to
    // 5 with middle 4, so after the change above the pair reported is 3 4.
    EXPECT_EQ(std::string(w->err.text),
              "      edge 2 is not found (" + std::to_string(msh()->ee[2].a) + " " + std::to_string(msh()->ee[2].b) + ")\n");
    EXPECT_EQ(msh()->nv_p1, -1);  // nothing created
}

TEST_F(kvtms_p2, crossing_control_points_are_negative_in_the_true_quality_only)
{
    // One quadratic triangle whose split is positive but whose edge control
    // points cross at V0.
    kvtms_msh *m = msh();
    // Three corners, then the nodes of the edges opposite V0, V1 and V2. The last one, (2, 3),
    // gives the control point (-1, 6), while (0, 5) is its own. Their cross product at V0 is -1 *
    // 5 - 6 * 0 = -5, so that corner is inverted, although all four triangles of the straight
    // split keep a positive area.
    const double node[6][2] = {{0, 0}, {10, 0}, {0, 10}, {5, 5}, {0, 5}, {2, 3}};
    for (int32_t i = 1; i <= 6; ++i) {
        m->vx[i] = kvtms_vertex{};
        m->vx[i].x = node[i - 1][0];
        m->vx[i].y = node[i - 1][1];
        // A unit metric, so the quality depends on the node positions alone.
        m->vx[i].m11 = m->vx[i].m22 = m->vx[i].sqrtdet = 1.0;
    }
    m->nv = 6;
    m->nt = 1;
    m->nsd = 1;
    m->sx[1] = kvtms_triangle{};
    m->sx[1].v[0] = 1;
    m->sx[1].v[1] = 2;
    m->sx[1].v[2] = 3;
    m->sx[1].mid[0] = 4;
    m->sx[1].mid[1] = 5;
    m->sx[1].mid[2] = 6;
    m->sx[1].ref = 1;
    kvtms_p2_mesh_quality(w, 0);
    EXPECT_EQ(m->quality_negative, 0);
    EXPECT_GT(m->quality_min, 0);
    kvtms_p2_mesh_quality(w, 1);
    EXPECT_EQ(m->quality_negative, 1);
    EXPECT_LT(m->quality_min, 0);
}

}  // namespace

namespace {

// A quarter cylinder face of a CAD model in process mode: the qualities are
// measured on the surface (isotropic surface sizes).
class kvtms_p2_surface : public nvtest::face_stage_fixture {};

TEST_F(kvtms_p2_surface, a_cylinder_face_gets_one_node_per_edge_and_no_inverted_element)
{
    ASSERT_NO_FATAL_FAILURE(mesh_model(
        [](norvane_context *context, const nvtest::model_options &options) {
            return nvtest::make_cylinder_patch(context, 1.0, HALF_PI, options);
        },
        0.25));
    process_face *f = face(0);
    ASSERT_EQ(face_prepare_boundary(f), 0);
    // Three-node boundary edges: every second boundary node is a middle one.
    kvtms_domain d;
    const int32_t n = f->mesh_store.boundary_node_count;
    // The face stores its nodes as u, v pairs in one flat array.
    for (int32_t i = 0; i < n; ++i) d.point(f->mesh_store.nodes[2 * i], f->mesh_store.nodes[2 * i + 1]);
    std::vector<std::array<int32_t, 2>> segments;
    ASSERT_EQ(face_for_each_boundary_segment(f,
                                             [&](int32_t a, int32_t b, const process_face_edge *) {
                                                 // The face numbers its nodes from 0 and the mesher
                                                 // from 1.
                                                 segments.push_back({a + 1, b + 1});
                                                 return 0;
                                             }),
              0);
    // The segments are taken two at a time, so an odd number would leave half an edge over.
    ASSERT_EQ(segments.size() % 2, 0u);
    for (size_t k = 0; k + 1 < segments.size(); k += 2) {
        // The two halves must meet in the node that becomes the middle. Segments 1-2 and 2-3 make
        // the edge from 1 to 3 with middle 2; a pair that spans two loops would fail here.
        ASSERT_EQ(segments[k][1], segments[k + 1][0]);
        d.edges.push_back({segments[k][0], segments[k + 1][1], 1, segments[k][1]});
    }
    d.fit_box();
    nvtest::kvtms_host host;
    host.make(20000);
    ASSERT_NE(host.w, nullptr);
    host.w->process = process();
    host.w->process_mode = 1;
    host.w->env.is = 0;
    host.w->env.metric_flag = 1;
    std::snprintf(host.w->env.element, sizeof(host.w->env.element), "p2");
    std::snprintf(host.w->env.element_mc, sizeof(host.w->env.element_mc), "p2");
    // The metric is 1 / 0.25 = 4 in both directions, so a step of 0.5 has length sqrt(4 * 0.25) =
    // 1.
    const double h = 0.5, metric[3] = {1 / (h * h), 0, 1 / (h * h)};  // a unit cylinder: |Su| = |Sv| = 1
    host.load(d, h, metric);
    kvtms_stage_table stages = nvtest::kvtms_test_stages();
    stages.p2_mesh_optimization = measured_p2_optimization;
    host.msh()->stages = &stages;
    nvtest::kvtms_field_plan plan;
    plan.points = nvtest::kvtms_lattice(d.umin, d.vmin, d.umax, d.vmax, h,
                                        [](double u, double v) { return u > 0.1 && u < HALF_PI - 0.1 && v > 0.1 && v < 0.9; });
    nvtest::kvtms_current_plan() = &plan;
    negatives_before = negatives_after = -1;
    kvtms_mesh(host.w);
    // The plan is a local variable and no fixture clears the pointer here, so it is reset as soon
    // as the run is over.
    nvtest::kvtms_current_plan() = nullptr;
    // An expectation and an if, not an assertion: a fatal failure would return at once and skip
    // the release of the workspace at the end.
    EXPECT_EQ(host.w->err.status, 0) << host.w->err.text;
    if (host.w->err.status == 0) {
        EXPECT_EQ(check_p2_mesh(host.w, d, plan.kept.size()), 0);
        EXPECT_EQ(negatives_after, 0);
    }
    // The process belongs to the fixture and was only lent to this workspace, so it is detached
    // before the workspace is freed.
    host.w->process = nullptr;
    tvw_free(host.w);
}

}  // namespace
