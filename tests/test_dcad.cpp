// Discrete CAD models: discretizations of edge handles and wires, their
// vertices and properties, ownership and lifetime against the CAD model.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/dcad.h"
#include "support/test_util.h"

namespace {

// The plane (u, v, 0). Each output pointer may be null, and a null one is skipped.
int plane(const double uv[2], double xyz[3], double xyz_u[3], double xyz_v[3], double xyz_uu[3], double xyz_uv[3],
          double xyz_vv[3], void *)
{
    if (xyz) {
        xyz[0] = uv[0];
        xyz[1] = uv[1];
        xyz[2] = 0.0;
    }
    // All derivatives are zeroed first, and the two nonzero components are set afterwards; the
    // other order would wipe them out.
    for (double *d : {xyz_u, xyz_v, xyz_uu, xyz_uv, xyz_vv})
        if (d) d[0] = d[1] = d[2] = 0.0;
    if (xyz_u) xyz_u[0] = 1.0;
    if (xyz_v) xyz_v[1] = 1.0;
    return 0;
}

// The pcurve u = t, v = 2 t + 1, defined for t in [0, 1] only.
int slanted_line(double t, double uv[2], double duv[2], double d2uv[2], void *)
{
    // Refuses before writing anything. This is how a test makes the evaluation of uv fail, by
    // giving a vertex a t outside [0, 1].
    if (t < 0.0 || t > 1.0) return 3;
    if (uv) {
        uv[0] = t;
        uv[1] = 2.0 * t + 1.0;
    }
    if (duv) {
        duv[0] = 1.0;
        duv[1] = 2.0;
    }
    if (d2uv) d2uv[0] = d2uv[1] = 0.0;
    return 0;
}

// The line (t, 0, 5). Unlike the pcurve above it accepts any t; the range 0 to 2 is given when the
// wire is created.
int straight_wire(double t, double xyz[3], double d1[3], double d2[3], void *)
{
    if (xyz) {
        xyz[0] = t;
        xyz[1] = 0.0;
        xyz[2] = 5.0;
    }
    if (d1) {
        d1[0] = 1.0;
        d1[1] = d1[2] = 0.0;
    }
    if (d2) d2[0] = d2[1] = d2[2] = 0.0;
    return 0;
}

// A CAD model with one plane face carrying `edge_count` edge handles, and one
// wire.
struct small_model {
    // The pointers are borrowed: the CAD model belongs to the context it was built in, so this
    // struct has no destructor and frees nothing.
    norvane_cad *cad = nullptr;
    norvane_cad_face *face = nullptr;
    // Indexed from 0, while the edges are numbered from 1: edges[k - 1] is edge number k.
    std::vector<norvane_cad_edge *> edges;
    norvane_cad_wire *wire = nullptr;

    // Returns false at the first object that cannot be made. What was built by then stays attached
    // to the context and goes when the context is deleted.
    bool build(norvane_context *context, int edge_count)
    {
        cad = norvane_cad_new(context);
        if (!cad) return false;
        face = norvane_cad_face_new(cad, 1, plane, nullptr);
        if (!face) return false;
        for (int k = 1; k <= edge_count; ++k) {
            // All edges share one curve and one range, so they differ only in number and address.
            // A mix-up between two of them shows only in what is stored per edge.
            norvane_cad_edge *edge = norvane_cad_edge_new(face, k, 0.0, 1.0, slanted_line, nullptr);
            if (!edge) return false;
            edges.push_back(edge);
        }
        wire = norvane_cad_wire_new(cad, 100, 0.0, 2.0, straight_wire, nullptr);
        return wire != nullptr;
    }
};

// Gives each test a context, a model with three edges and a wire, and an empty discrete model on
// top. They are made in this order because each one needs the one before.
class DcadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        ASSERT_TRUE(model.build(context, 3));
        dcad = norvane_dcad_new(model.cad);
        ASSERT_NE(dcad, nullptr);
    }
    void TearDown() override
    {
        // Deleting the context also deletes the CAD model and the discrete model attached to it,
        // so neither is deleted here.
        norvane_context_delete(context);
        norvane_alloc_test_reset();
    }

    // Takes a position in model.edges, not an edge number, and creates the discretization if there
    // is none yet. A failure is recorded without stopping the test and null is returned, so
    // callers check the pointer.
    norvane_dcad_edge_discretization *edge_discretization(int index)
    {
        norvane_dcad_edge_discretization *d = nullptr;
        EXPECT_EQ(norvane_dcad_get_edge_discretization(dcad, model.edges[static_cast<size_t>(index)], &d), 0);
        return d;
    }

    norvane_context *context = nullptr;
    small_model model;
    norvane_dcad *dcad = nullptr;
};

TEST_F(DcadTest, CreateGetAndQuery)
{
    int32_t attached = 0;
    // The constructor attaches the discrete model to the context of its CAD model; the caller does
    // not have to.
    EXPECT_EQ(norvane_context_is_object_attached(context, dcad, &attached), 0);
    EXPECT_EQ(attached, 1);
    norvane_cad *cad = nullptr;
    EXPECT_EQ(norvane_dcad_get_cad(dcad, &cad), 0);
    EXPECT_EQ(cad, model.cad);
    EXPECT_EQ(norvane_dcad_new(nullptr), nullptr);

    norvane_cad_edge *edge = model.edges[1];
    // Starts as a pointer that is not null, so the check below holds only if the query really
    // writes null for an edge without a discretization.
    norvane_dcad_edge_discretization *queried = reinterpret_cast<norvane_dcad_edge_discretization *>(&cad);
    EXPECT_EQ(norvane_dcad_query_edge_discretization(dcad, edge, &queried), 0);
    EXPECT_EQ(queried, nullptr);

    norvane_dcad_edge_discretization *created = nullptr;
    // Get creates the discretization on first use, whereas query only looks. The earlier query
    // must therefore have left nothing behind, and the new object starts with no vertices.
    ASSERT_EQ(norvane_dcad_get_edge_discretization(dcad, edge, &created), 0);
    ASSERT_NE(created, nullptr);
    norvane_cad_edge *owner = nullptr;
    EXPECT_EQ(norvane_dcad_edge_discretization_get_edge(created, &owner), 0);
    EXPECT_EQ(owner, edge);
    int32_t count = -1;
    EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_count(created, &count), 0);
    EXPECT_EQ(count, 0);

    // The same discretization comes back from both; other edges still have none.
    norvane_dcad_edge_discretization *again = nullptr;
    EXPECT_EQ(norvane_dcad_get_edge_discretization(dcad, edge, &again), 0);
    EXPECT_EQ(again, created);
    EXPECT_EQ(norvane_dcad_query_edge_discretization(dcad, edge, &queried), 0);
    EXPECT_EQ(queried, created);
    // Creating one for edges[1] must not make one appear for its neighbour.
    EXPECT_EQ(norvane_dcad_query_edge_discretization(dcad, model.edges[0], &queried), 0);
    EXPECT_EQ(queried, nullptr);

    norvane_dcad_wire_discretization *wire_queried = nullptr;
    // Wires follow the same rules as edges: query finds nothing until get has created the entry,
    // and both then give the same pointer.
    EXPECT_EQ(norvane_dcad_query_wire_discretization(dcad, model.wire, &wire_queried), 0);
    EXPECT_EQ(wire_queried, nullptr);
    norvane_dcad_wire_discretization *wire_created = nullptr;
    ASSERT_EQ(norvane_dcad_get_wire_discretization(dcad, model.wire, &wire_created), 0);
    ASSERT_NE(wire_created, nullptr);
    norvane_cad_wire *wire = nullptr;
    EXPECT_EQ(norvane_dcad_wire_discretization_get_wire(wire_created, &wire), 0);
    EXPECT_EQ(wire, model.wire);
    EXPECT_EQ(norvane_dcad_query_wire_discretization(dcad, model.wire, &wire_queried), 0);
    EXPECT_EQ(wire_queried, wire_created);
}

TEST_F(DcadTest, EntitiesOfAnotherModelAreRefused)
{
    small_model other;
    // The second model lives in the same context, so the refusal has to rest on the CAD model and
    // not on the context.
    ASSERT_TRUE(other.build(context, 1));
    const double a[2] = {0.0, 0.0};
    const double b[2] = {1.0, 0.0};
    // An edge made without a face belongs to no CAD model at all. Nothing else owns it, so the
    // test deletes it at the end.
    norvane_cad_edge *detached = norvane_cad_edge_new_segment(nullptr, 9, a, b);
    ASSERT_NE(detached, nullptr);

    // Three ways to be wrong: an edge of another model, an edge of no model, and null.
    for (norvane_cad_edge *edge : {other.edges[0], detached, static_cast<norvane_cad_edge *>(nullptr)}) {
        // An arbitrary address used as a marker and never dereferenced. A refused call must leave
        // the output pointer alone, which differs from a query that finds nothing and writes null.
        auto *untouched = reinterpret_cast<norvane_dcad_edge_discretization *>(&other);
        EXPECT_EQ(norvane_dcad_get_edge_discretization(dcad, edge, &untouched), -1);
        EXPECT_EQ(norvane_dcad_query_edge_discretization(dcad, edge, &untouched), -1);
        EXPECT_EQ(untouched, reinterpret_cast<norvane_dcad_edge_discretization *>(&other));
    }
    for (norvane_cad_wire *wire : {other.wire, static_cast<norvane_cad_wire *>(nullptr)}) {
        auto *untouched = reinterpret_cast<norvane_dcad_wire_discretization *>(&other);
        EXPECT_EQ(norvane_dcad_get_wire_discretization(dcad, wire, &untouched), -1);
        EXPECT_EQ(norvane_dcad_query_wire_discretization(dcad, wire, &untouched), -1);
        EXPECT_EQ(untouched, reinterpret_cast<norvane_dcad_wire_discretization *>(&other));
    }
    // A null discrete CAD.
    norvane_dcad_edge_discretization *d = nullptr;
    norvane_cad *cad = model.cad;
    EXPECT_EQ(norvane_dcad_get_edge_discretization(nullptr, model.edges[0], &d), -1);
    EXPECT_EQ(norvane_dcad_query_edge_discretization(nullptr, model.edges[0], &d), -1);
    EXPECT_EQ(norvane_dcad_get_cad(nullptr, &cad), -1);
    // The failed call with a null discrete model must not have cleared this pointer.
    EXPECT_EQ(cad, model.cad);
    EXPECT_EQ(d, nullptr);
    norvane_cad_edge_delete(detached);
}

TEST_F(DcadTest, EdgeVerticesAreNumberedFromOne)
{
    norvane_dcad_edge_discretization *d = edge_discretization(0);
    ASSERT_NE(d, nullptr);
    // The count has to be set before the vertices, because it creates the slots 1 to 3 that the
    // setters fill.
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, 3), 0);
    const double uv[2] = {0.5, 2.0};
    for (int32_t k = 1; k <= 3; ++k) {
        // The values depend on k, so a vertex stored in the wrong slot would be noticed: vertex 2
        // gets t = 0.5, the point (2, 4, 6) and tag 12.
        const double xyz[3] = {1.0 * k, 2.0 * k, 3.0 * k};
        EXPECT_EQ(norvane_dcad_edge_discretization_set_vertex_coordinates(d, k, 0.25 * k, uv, xyz), 0);
        EXPECT_EQ(norvane_dcad_edge_discretization_set_vertex_tag(d, k, 10 + k), 0);
    }
    for (int32_t k = 1; k <= 3; ++k) {
        double t = 0.0, got_uv[2] = {0.0, 0.0}, xyz[3] = {0.0, 0.0, 0.0};
        int32_t tag = 0;
        EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_coordinates(d, k, &t, got_uv, xyz), 0);
        EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_tag(d, k, &tag), 0);
        EXPECT_EQ(t, 0.25 * k);
        EXPECT_EQ(got_uv[0], 0.5);
        EXPECT_EQ(got_uv[1], 2.0);
        EXPECT_EQ(xyz[2], 3.0 * k);
        EXPECT_EQ(tag, 10 + k);
    }
    // Outside 1..3: refused, nothing changed or written.
    const double xyz[3] = {7.0, 7.0, 7.0};
    // 0 and 4 lie just outside the range on either side, and -1 covers negative numbers.
    for (int32_t k : {0, 4, -1}) {
        SCOPED_TRACE(k);
        double t = -9.0;
        int32_t tag = -9;
        EXPECT_EQ(norvane_dcad_edge_discretization_set_vertex_coordinates(d, k, 0.0, uv, xyz), -1);
        EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_coordinates(d, k, &t, nullptr, nullptr), -1);
        EXPECT_EQ(norvane_dcad_edge_discretization_set_vertex_tag(d, k, 1), -1);
        EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_tag(d, k, &tag), -1);
        EXPECT_EQ(t, -9.0);
        EXPECT_EQ(tag, -9);
    }
    // The point is required even for a valid vertex number. Only uv may be left out, since it can
    // be computed from the pcurve.
    EXPECT_EQ(norvane_dcad_edge_discretization_set_vertex_coordinates(d, 1, 0.0, uv, nullptr), -1);

    // A new count replaces the vertices by zeroed ones; 0 removes them.
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, 2), 0);
    // Vertex 2 held t = 0.5 and tag 12 before. Its number is still valid under the smaller count,
    // yet nothing of the old content may survive.
    double t = -1.0, got_uv[2] = {-1.0, -1.0}, got_xyz[3] = {-1.0, -1.0, -1.0};
    int32_t tag = -1;
    EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_coordinates(d, 2, &t, got_uv, got_xyz), 0);
    EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_tag(d, 2, &tag), 0);
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(got_uv[0], 0.0);
    // A zeroed vertex has a stored uv of (0, 0). Were its uv treated as missing, the pcurve at t =
    // 0 would give v = 1 here.
    EXPECT_EQ(got_uv[1], 0.0);
    EXPECT_EQ(got_xyz[0], 0.0);
    EXPECT_EQ(tag, 0);
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, 0), 0);
    int32_t count = -1;
    EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_count(d, &count), 0);
    EXPECT_EQ(count, 0);
    // With no vertices left, even number 1 is out of range.
    EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_tag(d, 1, &tag), -1);
    // 0 is a valid count, a negative one is not.
    EXPECT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, -1), -1);
    EXPECT_EQ(norvane_dcad_edge_discretization_set_vertex_count(nullptr, 1), -1);
}

TEST_F(DcadTest, MissingUvIsReadFromThePcurve)
{
    norvane_dcad_edge_discretization *d = edge_discretization(2);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, 2), 0);
    // The point need not agree with t: both vertices get the same one, and the setter does not
    // compare it with the curve.
    const double xyz[3] = {0.25, 1.5, 0.0};
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_coordinates(d, 1, 0.25, nullptr, xyz), 0);
    // t = 1.5 is outside the pcurve's domain.
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_coordinates(d, 2, 1.5, nullptr, xyz), 0);

    double uv[2] = {-1.0, -1.0};
    // Each output may be null when it is not wanted; here only uv is asked for.
    EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_coordinates(d, 1, nullptr, uv, nullptr), 0);
    double expected[2] = {0.0, 0.0};
    // The value must agree with the CAD model's own evaluation and with the formula: 2 * 0.25 + 1
    // = 1.5.
    ASSERT_EQ(norvane_cad_edge_curve(model.edges[2], 0.25, expected, nullptr, nullptr), 0);
    EXPECT_DOUBLE_EQ(uv[0], expected[0]);
    EXPECT_DOUBLE_EQ(uv[1], expected[1]);
    EXPECT_DOUBLE_EQ(uv[1], 1.5);

    // When the pcurve fails, asking for uv fails and writes nothing; t and xyz
    // alone are still given.
    double t = -1.0, got_xyz[3] = {-1.0, -1.0, -1.0};
    uv[0] = uv[1] = -1.0;
    // Setting this vertex succeeded, since the pcurve is evaluated only when uv is read. The read
    // gives everything or nothing: t and xyz are known, but they must not be written once uv has
    // failed.
    EXPECT_NE(norvane_dcad_edge_discretization_get_vertex_coordinates(d, 2, &t, uv, got_xyz), 0);
    EXPECT_EQ(t, -1.0);
    EXPECT_EQ(uv[0], -1.0);
    EXPECT_EQ(got_xyz[0], -1.0);
    // Without uv the pcurve is not needed, so the bad t does no harm.
    EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_coordinates(d, 2, &t, nullptr, got_xyz), 0);
    EXPECT_EQ(t, 1.5);
    EXPECT_EQ(got_xyz[1], 1.5);

    // Giving uv again makes it stored rather than computed.
    const double given[2] = {4.0, 5.0};
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_coordinates(d, 2, 1.5, given, xyz), 0);
    // The pcurve still fails at t = 1.5, so success here shows that the stored pair is returned
    // without evaluating it.
    EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_coordinates(d, 2, nullptr, uv, nullptr), 0);
    EXPECT_EQ(uv[0], 4.0);
    EXPECT_EQ(uv[1], 5.0);
}

TEST_F(DcadTest, PropertiesAreBitsQueriedAllAtOnce)
{
    norvane_dcad_edge_discretization *edge = edge_discretization(0);
    norvane_dcad_wire_discretization *wire = nullptr;
    ASSERT_EQ(norvane_dcad_get_wire_discretization(dcad, model.wire, &wire), 0);
    ASSERT_NE(edge, nullptr);
    ASSERT_NE(wire, nullptr);
    // Returns 1 or 0, or -1 if the query wrote nothing. The status is checked inside, so each use
    // needs to compare only the answer.
    auto edge_has = [&](int32_t property) {
        int32_t set = -1;
        EXPECT_EQ(norvane_dcad_edge_discretization_query_property(edge, property, &set), 0);
        return set;
    };
    auto wire_has = [&](int32_t property) {
        int32_t set = -1;
        EXPECT_EQ(norvane_dcad_wire_discretization_query_property(wire, property, &set), 0);
        return set;
    };
    EXPECT_EQ(edge_has(NORVANE_DCAD_PROPERTY_REQUIRED), 0);
    // Several properties can be set in one call by combining their bits.
    ASSERT_EQ(norvane_dcad_edge_discretization_set_property(
                  edge, NORVANE_DCAD_PROPERTY_START_GHOST | NORVANE_DCAD_PROPERTY_END_GHOST),
              0);
    EXPECT_EQ(edge_has(NORVANE_DCAD_PROPERTY_START_GHOST), 1);
    EXPECT_EQ(edge_has(NORVANE_DCAD_PROPERTY_END_GHOST), 1);
    EXPECT_EQ(edge_has(NORVANE_DCAD_PROPERTY_START_GHOST | NORVANE_DCAD_PROPERTY_END_GHOST), 1);
    EXPECT_EQ(edge_has(NORVANE_DCAD_PROPERTY_REQUIRED), 0);
    // A query with several bits asks whether all of them are set. The start ghost alone is not
    // enough, so the answer is 0, not 1.
    EXPECT_EQ(edge_has(NORVANE_DCAD_PROPERTY_REQUIRED | NORVANE_DCAD_PROPERTY_START_GHOST), 0);
    // Only the named bit is cleared; the end ghost set in the same call stays.
    ASSERT_EQ(norvane_dcad_edge_discretization_unset_property(edge, NORVANE_DCAD_PROPERTY_START_GHOST), 0);
    EXPECT_EQ(edge_has(NORVANE_DCAD_PROPERTY_START_GHOST), 0);
    EXPECT_EQ(edge_has(NORVANE_DCAD_PROPERTY_END_GHOST), 1);

    ASSERT_EQ(norvane_dcad_wire_discretization_set_property(wire, NORVANE_DCAD_PROPERTY_REQUIRED), 0);
    EXPECT_EQ(wire_has(NORVANE_DCAD_PROPERTY_REQUIRED), 1);
    EXPECT_EQ(wire_has(NORVANE_DCAD_PROPERTY_END_GHOST), 0);
    ASSERT_EQ(norvane_dcad_wire_discretization_unset_property(wire, NORVANE_DCAD_PROPERTY_REQUIRED), 0);
    EXPECT_EQ(wire_has(NORVANE_DCAD_PROPERTY_REQUIRED), 0);

    // Unknown bits and no bit at all are refused; nothing is written.
    for (int32_t property : {0, 8, 1 | 16, -1}) {
        SCOPED_TRACE(property);
        int32_t untouched = 77;
        EXPECT_EQ(norvane_dcad_edge_discretization_set_property(edge, property), -1);
        EXPECT_EQ(norvane_dcad_edge_discretization_unset_property(edge, property), -1);
        EXPECT_EQ(norvane_dcad_edge_discretization_query_property(edge, property, &untouched), -1);
        EXPECT_EQ(norvane_dcad_wire_discretization_set_property(wire, property), -1);
        EXPECT_EQ(norvane_dcad_wire_discretization_query_property(wire, property, &untouched), -1);
        EXPECT_EQ(untouched, 77);
    }
    // A refused call has no partial effect. Had unset with -1 cleared the bits it knows, the end
    // ghost would be gone.
    EXPECT_EQ(edge_has(NORVANE_DCAD_PROPERTY_END_GHOST), 1);
}

TEST_F(DcadTest, WireVertices)
{
    norvane_dcad_wire_discretization *d = nullptr;
    ASSERT_EQ(norvane_dcad_get_wire_discretization(dcad, model.wire, &d), 0);
    // A wire lies on no face, so its vertices have a t and a point but no uv. Numbering and
    // refusals are those of edges.
    ASSERT_EQ(norvane_dcad_wire_discretization_set_vertex_count(d, 2), 0);
    const double a[3] = {0.0, 0.0, 5.0};
    const double b[3] = {2.0, 0.0, 5.0};
    EXPECT_EQ(norvane_dcad_wire_discretization_set_vertex_coordinates(d, 1, 0.0, a), 0);
    EXPECT_EQ(norvane_dcad_wire_discretization_set_vertex_coordinates(d, 2, 2.0, b), 0);
    EXPECT_EQ(norvane_dcad_wire_discretization_set_vertex_tag(d, 2, 4), 0);
    EXPECT_EQ(norvane_dcad_wire_discretization_set_vertex_coordinates(d, 3, 2.0, b), -1);
    // The number is valid, and the call is refused for the missing point alone.
    EXPECT_EQ(norvane_dcad_wire_discretization_set_vertex_coordinates(d, 1, 2.0, nullptr), -1);
    int32_t count = 0, tag = 0;
    double t = 0.0, xyz[3] = {0.0, 0.0, 0.0};
    EXPECT_EQ(norvane_dcad_wire_discretization_get_vertex_count(d, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(norvane_dcad_wire_discretization_get_vertex_coordinates(d, 2, &t, xyz), 0);
    EXPECT_EQ(norvane_dcad_wire_discretization_get_vertex_tag(d, 2, &tag), 0);
    EXPECT_EQ(t, 2.0);
    EXPECT_EQ(xyz[0], 2.0);
    EXPECT_EQ(xyz[2], 5.0);
    EXPECT_EQ(tag, 4);
    // Reset to a value no vertex holds, so that a write by the refused read would show.
    t = -3.0;
    EXPECT_EQ(norvane_dcad_wire_discretization_get_vertex_coordinates(d, 0, &t, xyz), -1);
    EXPECT_EQ(norvane_dcad_wire_discretization_get_vertex_tag(d, 3, &tag), -1);
    EXPECT_EQ(t, -3.0);
    // Still the tag read from vertex 2, as the refused call left the variable alone.
    EXPECT_EQ(tag, 4);
}

TEST(Dcad, ManyEdgesKeepTheirOwnDiscretization)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    small_model model;
    // 300 edges, of which the loop below gives 150 a discretization, at the even positions 0 to
    // 298.
    ASSERT_TRUE(model.build(context, 300));
    norvane_dcad *dcad = norvane_dcad_new(model.cad);
    ASSERT_NE(dcad, nullptr);
    // Every other edge gets a discretization with as many vertices as its
    // number, enough entries to make the table grow several times.
    for (size_t k = 0; k < model.edges.size(); k += 2) {
        norvane_dcad_edge_discretization *d = nullptr;
        ASSERT_EQ(norvane_dcad_get_edge_discretization(dcad, model.edges[k], &d), 0);
        // The count equals the edge number, so it identifies the edge: position 4 is edge 5 and
        // gets 5 vertices.
        ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, static_cast<int32_t>(k + 1)), 0);
    }
    for (size_t k = 0; k < model.edges.size(); ++k) {
        norvane_dcad_edge_discretization *d = nullptr;
        ASSERT_EQ(norvane_dcad_query_edge_discretization(dcad, model.edges[k], &d), 0);
        // Edges at odd positions were never given a discretization. The lookup must say so even
        // though the table is full of entries for their neighbours, and it must not create one.
        if (k % 2) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        norvane_cad_edge *edge = nullptr;
        int32_t count = 0;
        EXPECT_EQ(norvane_dcad_edge_discretization_get_edge(d, &edge), 0);
        EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_count(d, &count), 0);
        // Owner and count are both checked: an entry that was lost or swapped while the table grew
        // would fail one of them.
        EXPECT_EQ(edge, model.edges[k]);
        EXPECT_EQ(count, static_cast<int32_t>(k + 1));
    }
    EXPECT_EQ(norvane_context_delete(context), 0);
}

TEST(Dcad, QueriesRunFromSeveralThreads)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    small_model model;
    ASSERT_TRUE(model.build(context, 64));
    // Switched on before any thread starts, because the reads below evaluate the pcurve through
    // the CAD model.
    ASSERT_EQ(norvane_cad_set_thread_safety(model.cad, 1), 0);
    norvane_dcad *dcad = norvane_dcad_new(model.cad);
    ASSERT_NE(dcad, nullptr);
    // Everything is created on this thread. The threads afterwards only query and read, so this
    // covers concurrent reads and not concurrent creation.
    for (size_t k = 0; k < model.edges.size(); k += 2) {
        norvane_dcad_edge_discretization *d = nullptr;
        ASSERT_EQ(norvane_dcad_get_edge_discretization(dcad, model.edges[k], &d), 0);
        ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, 2), 0);
        // The z coordinate carries the edge's position, so a thread that receives another edge's
        // data can tell.
        const double xyz[3] = {0.0, 0.0, 1.0 * static_cast<double>(k)};
        // No uv is stored, so each read computes it: the pcurve at t = 0.5 gives (0.5, 2).
        ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_coordinates(d, 2, 0.5, nullptr, xyz), 0);
    }
    // Lookups and reads, uv computed from the pcurve included, from 8 threads.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                for (size_t k = 0; k < model.edges.size(); ++k) {
                    norvane_dcad_edge_discretization *d = nullptr;
                    // Counts an error when the status is nonzero or when a discretization is
                    // present at an odd position or absent at an even one.
                    if (norvane_dcad_query_edge_discretization(dcad, model.edges[k], &d) != 0 ||
                        (d == nullptr) != (k % 2 == 1)) {
                        ++wrong;
                        continue;
                    }
                    if (!d) continue;
                    double uv[2] = {0.0, 0.0}, xyz[3] = {0.0, 0.0, 0.0};
                    if (norvane_dcad_edge_discretization_get_vertex_coordinates(d, 2, nullptr, uv, xyz) != 0 ||
                        uv[1] != 2.0 || xyz[2] != static_cast<double>(k))
                        ++wrong;
                }
            }
        });
    }
    // The threads hold references to locals of this test, so they must all have ended before the
    // result is read and the context is deleted.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(norvane_context_delete(context), 0);
}

TEST(Dcad, DeletingTheDiscreteModelLeavesTheCadUsable)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    small_model model;
    ASSERT_TRUE(model.build(context, 2));
    norvane_dcad *dcad = norvane_dcad_new(model.cad);
    ASSERT_NE(dcad, nullptr);
    norvane_dcad_edge_discretization *d = nullptr;
    ASSERT_EQ(norvane_dcad_get_edge_discretization(dcad, model.edges[0], &d), 0);
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, 4), 0);
    // Deleting the discrete model also detaches it from the context; otherwise the context would
    // delete it a second time at the end.
    EXPECT_EQ(norvane_dcad_delete(dcad), 0);
    // Null is accepted and counts as success.
    EXPECT_EQ(norvane_dcad_delete(nullptr), 0);

    int32_t attached = 0, faces = 0, edges = 0;
    EXPECT_EQ(norvane_context_is_object_attached(context, dcad, &attached), 0);
    EXPECT_EQ(attached, 0);
    EXPECT_EQ(norvane_context_is_object_attached(context, model.cad, &attached), 0);
    EXPECT_EQ(attached, 1);
    EXPECT_EQ(norvane_cad_get_face_count(model.cad, &faces), 0);
    // The CAD model keeps its face and edges, as the discrete model only refers to them.
    EXPECT_EQ(norvane_cad_face_get_edge_count(model.face, &edges), 0);
    EXPECT_EQ(faces, 1);
    EXPECT_EQ(edges, 2);
    double uv[2] = {0.0, 0.0};
    // The curve can still be evaluated: 2 * 0.5 + 1 = 2.
    EXPECT_EQ(norvane_cad_edge_curve(model.edges[0], 0.5, uv, nullptr, nullptr), 0);
    EXPECT_EQ(uv[1], 2.0);

    // A new discrete model on the same CAD starts empty.
    dcad = norvane_dcad_new(model.cad);
    ASSERT_NE(dcad, nullptr);
    // d still holds the address from the deleted model, so the query has to overwrite it with
    // null. An entry found here would mean that something was kept with the CAD model.
    EXPECT_EQ(norvane_dcad_query_edge_discretization(dcad, model.edges[0], &d), 0);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(norvane_context_delete(context), 0);
}

TEST(Dcad, DeletingTheContextDeletesBoth)
{
    // Taken before the context exists, so that the final comparison covers the context, the CAD
    // model and the discrete model together.
    const int64_t live = norvane_alloc_test_live_blocks();
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    small_model model;
    ASSERT_TRUE(model.build(context, 2));
    norvane_dcad *dcad = norvane_dcad_new(model.cad);
    ASSERT_NE(dcad, nullptr);
    norvane_dcad_edge_discretization *d = nullptr;
    norvane_dcad_wire_discretization *w = nullptr;
    ASSERT_EQ(norvane_dcad_get_edge_discretization(dcad, model.edges[1], &d), 0);
    // Vertices are set on an edge and on a wire so that these nested arrays have to be released
    // too, not just the discrete model itself.
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, 5), 0);
    ASSERT_EQ(norvane_dcad_get_wire_discretization(dcad, model.wire, &w), 0);
    ASSERT_EQ(norvane_dcad_wire_discretization_set_vertex_count(w, 3), 0);
    // The only delete call in this test; all the rest must follow from it.
    EXPECT_EQ(norvane_context_delete(context), 0);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

TEST(Dcad, DetachedByHandItOutlivesItsContext)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    small_model model;
    ASSERT_TRUE(model.build(context, 1));
    norvane_dcad *dcad = norvane_dcad_new(model.cad);
    ASSERT_NE(dcad, nullptr);
    norvane_dcad_edge_discretization *d = nullptr;
    ASSERT_EQ(norvane_dcad_get_edge_discretization(dcad, model.edges[0], &d), 0);
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, 2), 0);
    // Detaching hands ownership to the caller: the context will no longer delete the object, and
    // norvane_dcad_delete has to be called by hand.
    ASSERT_EQ(norvane_context_detach_object(context, dcad), 0);
    EXPECT_EQ(norvane_context_delete(context), 0);
    // Its own data are still there; its CAD is gone with the context.
    int32_t count = 0;
    // Only the vertex count is read, which is stored in the discretization and needs neither the
    // edge nor the CAD model.
    EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_count(d, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(norvane_dcad_delete(dcad), 0);
}

TEST(DcadFailures, EveryAllocationFailureIsCleanAndLeavesNothing)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    // The model is built before failures are injected; only the discrete
    // model's own allocations fail.
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    small_model model;
    ASSERT_TRUE(model.build(context, 40));
    // A second baseline, with the model in place. Every run below must return to it, whereas the
    // first one is reached only after the context is gone.
    const int64_t model_blocks = norvane_alloc_test_live_blocks();
    // The body is run with allocations failing at different points and reports whether it got
    // through to the end. It makes and deletes its own discrete model, so no run depends on the
    // one before.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_dcad *dcad = norvane_dcad_new(model.cad);
        // Nothing to clean up here: a failed constructor returns null and leaves no blocks behind.
        if (!dcad) return false;
        bool ok = true;
        for (norvane_cad_edge *edge : model.edges) {
            norvane_dcad_edge_discretization *d = nullptr;
            const int status = norvane_dcad_get_edge_discretization(dcad, edge, &d);
            if (status != 0) {
                EXPECT_EQ(status, -5);
                // Running out of memory gives -5, and the output pointer must not refer to a
                // half-made discretization.
                EXPECT_EQ(d, nullptr);
                ok = false;
                // Leaves the loop but not the body, so the lookups and the deletion below also run
                // on a model that has just met a failure.
                break;
            }
            const int count_status = norvane_dcad_edge_discretization_set_vertex_count(d, 3);
            int32_t count = -1;
            // Read before the status is looked at, because the discretization must stay usable
            // either way: the count is 0, as when it was created, or 3.
            EXPECT_EQ(norvane_dcad_edge_discretization_get_vertex_count(d, &count), 0);
            if (count_status != 0) {
                // A failed count leaves the discretization as it was.
                EXPECT_EQ(count_status, -5);
                EXPECT_EQ(count, 0);
                ok = false;
                break;
            }
            EXPECT_EQ(count, 3);
        }
        norvane_dcad_wire_discretization *w = nullptr;
        // Tried only when every edge succeeded. A failure here is not an error of the test; it
        // marks the run as incomplete.
        if (ok && norvane_dcad_get_wire_discretization(dcad, model.wire, &w) != 0) ok = false;
        // Whatever was made is still found.
        for (norvane_cad_edge *edge : model.edges) {
            norvane_dcad_edge_discretization *d = nullptr;
            // Edges the loop never reached are asked for too. The query succeeds for them all,
            // with or without an entry, since a lookup does not depend on the failed step.
            EXPECT_EQ(norvane_dcad_query_edge_discretization(dcad, edge, &d), 0);
        }
        EXPECT_EQ(norvane_dcad_delete(dcad), 0);
        // Checked inside the body, so a leak is tied to the run that caused it.
        EXPECT_EQ(norvane_alloc_test_live_blocks(), model_blocks);
        return ok;
    });
    // Makes sure that at least one failure was really injected; with none, the checks for -5 would
    // never have run.
    EXPECT_GT(met, 0);
    EXPECT_EQ(norvane_context_delete(context), 0);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

}  // namespace
