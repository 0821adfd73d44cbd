// The patch mesher's session, options and run.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

#include "norvane/context.h"
#include "support/message_sink.h"
#include "support/patch_test.h"
#include "support/test_util.h"

using namespace nvtest;

namespace {

// Drives a patch mesher session from boundary input to finished mesh and checks statuses, output
// and memory use. The fixture creates a context and a session attached to it, and load() fills the
// boundary and points the callbacks at the fixture's own plane and size. The tests then set
// options, run the mesher and read session->output, with output_area() and output_edges() reducing
// the element list to figures that can be compared with the input polygon. Bad input gives -1, a
// failed allocation gives -5, and a nonzero status from the size callback comes back as it is. The
// last two tests use no fixture, because they count live blocks around the whole life of a
// context.
struct session_fixture : ::testing::Test {
    norvane_context *context = nullptr;
    patch_mesher_session *session = nullptr;
    plane surface = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    double size = 0.2;
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use context and
    // session without checking them again. TearDown still runs in that case.
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        session = patch_mesher_session_new(context);
        ASSERT_NE(session, nullptr);
    }
    // Only the context is deleted, because the session is attached to it and is released with it.
    void TearDown() override { norvane_context_delete(context); }

    // Hands a boundary over; sizes given at every vertex unless `given` is 0.
    void load(const uv_boundary &b, double given)
    {
        // The session keeps addresses of fixture members, not values. A test can therefore change
        // `size` after load() and the run sees the new value, and the members outlive the session
        // because TearDown runs before they are destroyed.
        session->size_function = constant_size;
        session->size_data = &size;
        session->surface = plane_surface;
        session->surface_data = &surface;
        // The count has to come before the vertices, since a vertex index is refused until it lies
        // within the count. A count is accepted once, so load() can be used once per session.
        ASSERT_EQ(patch_mesher_set_boundary_vertex_count(session, b.nb()), 0);
        // Vertex numbers start at 1 while b.uv is a flat array from 0: vertex 3 reads b.uv[4] and
        // b.uv[5]. On this plane x = u and y = v, so the point is consistent with the surface
        // callback.
        for (int32_t i = 1; i <= b.nb(); ++i) {
            const double xyz[3] = {b.uv[2 * i - 2], b.uv[2 * i - 1], 0.0};
            ASSERT_EQ(patch_mesher_set_boundary_vertex(session, i, &b.uv[2 * i - 2], xyz, i), 0);
            ASSERT_EQ(patch_mesher_set_boundary_vertex_size(session, i, given), 0);
        }
        ASSERT_EQ(patch_mesher_set_boundary_edge_count(session, b.ne()), 0);
        // Edges use the same numbering: edge 3 takes its end vertices from b.edges[4] and
        // b.edges[5] and its flags from b.flags[2].
        for (int32_t j = 1; j <= b.ne(); ++j)
            ASSERT_EQ(patch_mesher_set_boundary_edge(session, j, b.edges[2 * j - 2], b.edges[2 * j - 1],
                                                     b.flags[j - 1], j),
                      0);
    }
};

// Area of the output elements inside (outside = false) or outside the face.
double output_area(const patch_output *out, bool outside)
{
    double a = 0.0;
    for (int32_t k = 0; k < out->ne; ++k) {
        const patch_output_element &e = out->elements[k];
        // The flag test is turned into a bool before the comparison, because the masked value need
        // not be 1.
        if (((e.flags & PATCH_OUTPUT_OUTSIDE) != 0) != outside) continue;
        // Element corners are vertex numbers from 1, hence the - 1 into the vertex array.
        const patch_output_vertex &p = out->vertices[e.v[0] - 1], &q = out->vertices[e.v[1] - 1],
                                  &r = out->vertices[e.v[2] - 1];
        a += uv_area(p.u, p.v, q.u, q.v, r.u, r.v);
        // The first triangle covers corners 0, 1, 2; a quadrangle adds 0, 2, 3, so the two parts
        // share the diagonal 0-2 and nothing is counted twice.
        if (e.nodes == 4) {
            const patch_output_vertex &w = out->vertices[e.v[3] - 1];
            a += uv_area(p.u, p.v, r.u, r.v, w.u, w.v);
        }
    }
    return a;
}

std::set<std::pair<int32_t, int32_t>> output_edges(const patch_output *out)
{
    std::set<std::pair<int32_t, int32_t>> edges;
    for (int32_t k = 0; k < out->ne; ++k) {
        const patch_output_element &e = out->elements[k];
        // The modulus closes the loop over 3 or 4 corners: in a triangle, i = 2 joins corner 2 to
        // corner 0.
        for (int i = 0; i < e.nodes; ++i) {
            const int32_t a = e.v[i], b = e.v[(i + 1) % e.nodes];
            // The smaller number goes first, so a side that two neighbours run through in opposite
            // directions is stored once, and a lookup must order its ends in the same way.
            edges.insert({std::min(a, b), std::max(a, b)});
        }
    }
    return edges;
}

}  // namespace

TEST_F(session_fixture, defaults_of_a_new_session)
{
    EXPECT_STREQ(session->element_generation, "triangle");
    EXPECT_TRUE(session->options & PATCH_SESSION_OPTIMISE);
    EXPECT_EQ(session->anisotropic_ratio, 1.0);
    EXPECT_EQ(session->umin, -1e30);
    EXPECT_EQ(session->vmin, -1e30);
    EXPECT_EQ(session->umax, 1e30);
    EXPECT_EQ(session->vmax, 1e30);
    EXPECT_NE(session->boundary, nullptr);
    // Creating a session must attach it to its context; the fixture relies on this to have it
    // freed.
    int32_t attached = 0;
    norvane_context_is_object_attached(context, session, &attached);
    EXPECT_EQ(attached, 1);
}

TEST_F(session_fixture, options_table)
{
    struct row {
        const char *key, *good, *bad;
    };
    const row rows[] = {
        {"discrete", "yes", "maybe"},        {"optimise", "no", "on"},
        {"anisotropic_ratio", "2.5", "abc"}, {"du2", "0.25", "x1"},
        {"dv2", "0.5", ""},                  {"tight_uv_mode", "true", "TRUE"},
        {"has_periodicity", "1", "2"},       {"element_generation", "quad_dominant", "full_quad"},
        {"quadrilateral_equiangle_skew", "0.3", "skew"},
        {"respect_chordal_error", "0.01", "none"},
        {"max_size", "0.5", "big"},
    };
    // The bad value is tried first, against an untouched snapshot. A good value must differ from
    // what the session already holds or the last check fails: "optimise" uses "no" because a new
    // session has it on, and anisotropic_ratio uses 2.5 because the default is 1.0.
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        patch_mesher_session before = *session;
        EXPECT_EQ(patch_mesher_set_option(session, r.key, r.bad), -1);
        EXPECT_EQ(std::memcmp(&before, session, sizeof(before)), 0) << "a refused value changed the session";
        EXPECT_EQ(patch_mesher_set_option(session, r.key, r.good), 0);
        EXPECT_NE(std::memcmp(&before, session, sizeof(before)), 0) << "a good value changed nothing";
    }
    // Read back after the whole table has been applied, so an option that overwrote the field of
    // an earlier one would show up here.
    EXPECT_EQ(session->discrete, 1);
    EXPECT_FALSE(session->options & PATCH_SESSION_OPTIMISE);
    EXPECT_EQ(session->anisotropic_ratio, 2.5);
    EXPECT_EQ(session->du2, 0.25);
    EXPECT_EQ(session->dv2, 0.5);
    EXPECT_TRUE(session->options & PATCH_SESSION_TIGHT_UV);
    EXPECT_TRUE(session->options & PATCH_SESSION_HAS_PERIODICITY);
    EXPECT_STREQ(session->element_generation, "quad_dominant");
    EXPECT_EQ(session->quadrilateral_equiangle_skew, 0.3);
    EXPECT_EQ(session->respect_chordal_error, 0.01);
    EXPECT_EQ(session->max_size, 0.5);
    // Every boolean word.
    const char *on[] = {"yes", "1", "true"}, *off[] = {"no", "0", "false"};
    for (const char *w : off) {
        ASSERT_EQ(patch_mesher_set_option(session, "optimise", w), 0);
        EXPECT_FALSE(session->options & PATCH_SESSION_OPTIMISE);
    }
    for (const char *w : on) {
        ASSERT_EQ(patch_mesher_set_option(session, "optimise", w), 0);
        EXPECT_TRUE(session->options & PATCH_SESSION_OPTIMISE);
    }
    // An unknown key returns 0 and changes nothing, so a status of 0 does not prove that an option
    // took effect.
    patch_mesher_session before = *session;
    EXPECT_EQ(patch_mesher_set_option(session, "unknown_key", "1"), 0);
    EXPECT_EQ(std::memcmp(&before, session, sizeof(before)), 0);
}

TEST_F(session_fixture, boundary_setters_check_counts_and_indices)
{
    const double uv[2] = {0, 0}, xyz[3] = {0, 0, 0};
    EXPECT_EQ(patch_mesher_set_boundary_vertex(session, 1, uv, xyz, 1), -1) << "no vertices yet";
    nvtest::message_inbox inbox;
    // With a message callback installed, the two refused counts must each deliver one message to
    // the inbox and print nothing, which is why stdout is captured around them.
    session->message = nvtest::message_inbox::collect;
    session->message_data = &inbox;
    testing::internal::CaptureStdout();
    EXPECT_EQ(patch_mesher_set_boundary_vertex_count(session, 0), -1);
    EXPECT_EQ(patch_mesher_set_boundary_edge_count(session, -2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(inbox.messages.size(), 2u);
    for (const auto &m : inbox.messages) EXPECT_EQ(m.text, "Invalid input boundary mesh\n");
    // The refused count of 0 does not use up the single chance to set it, so 3 is still accepted
    // here.
    ASSERT_EQ(patch_mesher_set_boundary_vertex_count(session, 3), 0);
    EXPECT_EQ(session->boundary->nb, 3);
    EXPECT_EQ(patch_mesher_set_boundary_vertex_count(session, 4), -1) << "the count is set once";
    // With a count of 3 the valid numbers are 1 to 3, so 0 and 4 test both sides of the range.
    EXPECT_EQ(patch_mesher_set_boundary_vertex(session, 0, uv, xyz, 1), -1);
    EXPECT_EQ(patch_mesher_set_boundary_vertex(session, 4, uv, xyz, 1), -1);
    // 70000 does not fit in 16 bits, where it would wrap to 70000 - 65536 = 4464. Vertex 3 is
    // stored at index 2.
    EXPECT_EQ(patch_mesher_set_boundary_vertex(session, 3, uv, xyz, 70000), 0);
    EXPECT_EQ(session->boundary->vertices[2].reference, 70000) << "references keep 32 bits";
    const double data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(patch_mesher_set_boundary_vertex_data(session->boundary, 4, data), -1);
    EXPECT_EQ(patch_mesher_set_boundary_vertex_data(nullptr, 1, data), -1);
    EXPECT_EQ(patch_mesher_set_boundary_vertex_data(session->boundary, 2, data), 0);
    // Each vertex owns nine consecutive floats, so vertex 2 starts at index 9 and its last value,
    // 9, lies at index 17.
    EXPECT_EQ(session->boundary->data[9 + 8], 9.0f);
    ASSERT_EQ(patch_mesher_set_boundary_edge_count(session, 2), 0);
    EXPECT_EQ(patch_mesher_set_boundary_edge_count(session, 2), -1);
    EXPECT_EQ(patch_mesher_set_boundary_edge(session, 3, 1, 2, 0, 0), -1);
    EXPECT_EQ(patch_mesher_set_boundary_edge(session, 2, 1, 2, 0, 0), 0);
}

TEST_F(session_fixture, run_refuses_missing_or_bad_input)
{
    EXPECT_EQ(patch_mesher_run(nullptr), -1);
    EXPECT_EQ(patch_mesher_run(session), -1) << "no vertices or edges";
    EXPECT_EQ(session->output, nullptr);
    uv_boundary b;
    b.polygon(0, 0, 1, 4);
    // This is the second end of edge 1. The edge setter accepts it, as load() expects status 0, so
    // the range of vertex numbers is left for the run to check.
    b.edges[1] = 9;  // a vertex number beyond nb
    load(b, 0.2);
    EXPECT_EQ(patch_mesher_run(session), -1);
    EXPECT_EQ(session->output, nullptr);
    session->boundary->edges[1].b = 2;  // edge (2, 2) joins a vertex to itself
    session->boundary->edges[1].a = 2;
    EXPECT_EQ(patch_mesher_run(session), -1);
}

TEST_F(session_fixture, run_meshes_a_square_with_a_square_hole)
{
    uv_boundary b;
    b.rectangle(0, 0, 4, 4, 8);
    b.rectangle(1, 1, 3, 3, 4);
    load(b, size);
    ASSERT_EQ(patch_mesher_run(session), 0);
    // A successful run leaves no boundary in the session, so the checks below compare the output
    // with `b`.
    EXPECT_EQ(session->boundary, nullptr);
    const patch_output *out = session->output;
    ASSERT_NE(out, nullptr);
    ASSERT_GT(out->nv, 4 + b.nb()) << "field vertices follow the boundary ones";
    // Four other vertices come first in the output, so boundary vertex i has number i + 4 and
    // index i + 3. Vertex 1 is at index 4, and its size is the first of its nine floats, data[36].
    for (int32_t i = 1; i <= b.nb(); ++i) {
        EXPECT_DOUBLE_EQ(out->vertices[i + 3].u, b.uv[2 * i - 2]);
        EXPECT_DOUBLE_EQ(out->vertices[i + 3].v, b.uv[2 * i - 1]);
        EXPECT_FLOAT_EQ(out->data[9 * (i + 3)], static_cast<float>(size));
    }
    // The outer square has area 4 * 4 = 16 and the hole 2 * 2 = 4. Elements flagged as outside are
    // left out, so a hole that was filled by mistake would give more than 12.
    EXPECT_NEAR(output_area(out, false), 16.0 - 4.0, 1e-9);
    const std::set<std::pair<int32_t, int32_t>> edges = output_edges(out);
    for (int32_t j = 0; j < b.ne(); ++j) {
        // Boundary edges must survive as element sides. Their ends are shifted by the same four
        // vertices, so input edge (1, 2) is looked up as (5, 6).
        const int32_t a = b.edges[2 * j] + 4, c = b.edges[2 * j + 1] + 4;
        EXPECT_TRUE(edges.count({std::min(a, c), std::max(a, c)})) << "edge " << j + 1;
    }
}

TEST_F(session_fixture, sizes_not_given_are_evaluated)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 12);
    // A given size of 0 means that none was set, so the run has to ask the size function, here for
    // boundary and field vertices alike.
    load(b, 0.0);
    ASSERT_EQ(patch_mesher_set_option(session, "optimise", "no"), 0);
    ASSERT_EQ(patch_mesher_run(session), 0);
    const patch_output *out = session->output;
    for (int32_t v = 5; v <= out->nv; ++v) EXPECT_FLOAT_EQ(out->data[9 * (v - 1)], static_cast<float>(size));
}

TEST_F(session_fixture, size_callback_statuses_end_the_run)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 12);
    load(b, 0.0);
    // Set after load(), which stored the address of `size`. The boundary sizes are 0 as well, so
    // the run has to call the function and meets the 0.
    size = 0.0;  // the size function answers 0
    EXPECT_EQ(patch_mesher_run(session), -1);
}

TEST_F(session_fixture, failing_size_callback_status_passes_through)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 12);
    load(b, 0.0);
    // 7 differs from the mesher's own -1 and -5, so getting it back shows that the callback's
    // status was not translated.
    session->size_function = [](surface_point *, double *, void *) { return 7; };
    EXPECT_EQ(patch_mesher_run(session), 7);
}

TEST_F(session_fixture, quad_dominant_run_writes_the_element_list)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 16);
    load(b, size);
    ASSERT_EQ(patch_mesher_set_option(session, "element_generation", "quad_dominant"), 0);
    ASSERT_EQ(patch_mesher_run(session), 0);
    const patch_output *out = session->output;
    int32_t quads = 0;
    for (int32_t k = 0; k < out->ne; ++k) {
        EXPECT_TRUE(out->elements[k].nodes == 3 || out->elements[k].nodes == 4);
        quads += out->elements[k].nodes == 4;
    }
    EXPECT_GT(quads, 0);
    // A regular polygon with 16 corners and radius 1 consists of 16 triangles of area 0.5 *
    // sin(22.5 degrees), about 3.0615 in total. The unit disc's 3.1416 would be wrong, because the
    // boundary edges are straight.
    EXPECT_NEAR(output_area(out, false), 16 * 0.5 * std::sin(2 * M_PI / 16), 1e-9);
}

TEST_F(session_fixture, anisotropic_run_copies_the_size_records)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 20);
    session->options |= PATCH_SESSION_ANISOTROPIC;
    load(b, 0.0);
    const double record[9] = {1, 0, 0, 0, 1, 0, 0.1, 0.3, 1.0};
    for (int32_t i = 1; i <= b.nb(); ++i)
        ASSERT_EQ(patch_mesher_set_boundary_vertex_data(session->boundary, i, record), 0);
    // Replaces the callback that load() installed, so this has to come after it. The cast is
    // needed because size_data is not a pointer to const.
    session->size_function = constant_record;
    session->size_data = const_cast<double *>(record);
    ASSERT_EQ(patch_mesher_run(session), 0);
    const patch_output *out = session->output;
    // The loop starts at number 5 to pass over the four leading vertices. The record is compared
    // as float because the output stores floats.
    for (int32_t v = 5; v <= out->nv; ++v)
        for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(out->data[9 * (v - 1) + k], static_cast<float>(record[k]));
}

TEST(patch_mesher_session, deleted_before_or_with_its_context)
{
    // Taken before the context exists, so the count must return to exactly this value once the
    // context is gone.
    const int64_t live = norvane_alloc_test_live_blocks();
    for (const bool by_hand : {true, false}) {
        norvane_context *context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        patch_mesher_session *s = patch_mesher_session_new(context);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(patch_mesher_set_boundary_vertex_count(s, 3), 0);
        int32_t attached = 0;
        ASSERT_EQ(norvane_context_is_object_attached(context, s, &attached), 0);
        EXPECT_EQ(attached, 1);
        // Deleting the session by hand must detach it, or the context would still hold a freed
        // pointer. In the other round the context has to free the session and the boundary
        // allocated for it.
        if (by_hand) {
            patch_mesher_session_delete(s);
            ASSERT_EQ(norvane_context_is_object_attached(context, s, &attached), 0);
            EXPECT_EQ(attached, 0);
        }
        EXPECT_EQ(norvane_context_delete(context), 0);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << by_hand;
    }
}

TEST(patch_mesher_run, memory_failures_are_reported_and_leak_nothing)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    plane surface = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    double size = 0.3;
    uv_boundary b;
    b.rectangle(0, 0, 2, 2, 4);
    b.rectangle(0.5, 0.5, 1.5, 1.5, 2);
    const int64_t met = for_each_allocation_failure([&]() {
        norvane_context *context = norvane_context_new();
        if (!context) return false;
        patch_mesher_session *s = patch_mesher_session_new(context);
        int status = s ? 0 : -5;
        // A session can exist without its boundary when that allocation failed, so this is treated
        // as out of memory before a setter is called.
        if (s && !s->boundary) status = -5;
        // Each step runs only while status is 0, so the first failure skips the rest and goes
        // straight to the cleanup.
        if (!status) status = patch_mesher_set_boundary_vertex_count(s, b.nb());
        if (!status) status = patch_mesher_set_boundary_edge_count(s, b.ne());
        if (!status) {
            s->size_function = constant_size;
            s->size_data = &size;
            s->surface = plane_surface;
            s->surface_data = &surface;
            for (int32_t i = 1; i <= b.nb(); ++i) {
                const double xyz[3] = {b.uv[2 * i - 2], b.uv[2 * i - 1], 0};
                patch_mesher_set_boundary_vertex(s, i, &b.uv[2 * i - 2], xyz, 0);
            }
            for (int32_t j = 1; j <= b.ne(); ++j)
                patch_mesher_set_boundary_edge(s, j, b.edges[2 * j - 2], b.edges[2 * j - 1], 0, 0);
            status = patch_mesher_run(s);
            // The input is valid, so a run that does not succeed may report only the failed
            // allocation, -5.
            EXPECT_TRUE(status == 0 || status == -5) << status;
        }
        // Reached on every path that has a context, including those where the session is missing,
        // so each attempt cleans up after itself before the next one.
        norvane_context_delete(context);
        return status == 0;
    });
    // Guards against passing without testing anything: more than ten allocation failures must
    // really have been met.
    EXPECT_GT(met, 10);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}
