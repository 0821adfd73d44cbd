// Building a small model with every kind of CAD entity while the N-th
// allocation fails, for N = 1, 2, ...: every step reports null or -5, the
// objects stay usable, and nothing leaks.
#include <gtest/gtest.h>

#include <cmath>

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/tags.h"
#include "suite/alloc_testing.h"
#include "support/cad_callbacks.h"
#include "support/test_util.h"

namespace {

using nvtest::circle2;
using nvtest::line2;

// The copy comes from norvane_malloc, so it counts among the allocations that can be made to fail;
// on failure the null goes straight back to the library as the clone result. Each block made here
// needs its own free_int.
void *clone_int(void *data)
{
    auto *copy = static_cast<int *>(norvane_malloc(sizeof(int)));
    if (copy) *copy = *static_cast<int *>(data);
    return copy;
}

void free_int(void *data) { norvane_free(data); }

// A status that is not 0 must be -5; a failed step ends the build.
#define STEP(expr)                                   \
    do {                                             \
        const int step_status = (expr);              \
        if (step_status != 0) {                      \
            EXPECT_EQ(step_status, -5) << #expr;     \
            return false;                            \
        }                                            \
    } while (0)

// For functions that report failure by a null pointer and have no status to compare with -5. It
// returns from the enclosing function, so anything not yet owned by the model has to be released
// before it is used.
#define MADE(pointer)             \
    do {                          \
        if (!(pointer)) return false; \
    } while (0)

// The library receives the addresses of these members as callback data, so the object must outlive
// every context built on it. The test keeps one instance for all runs.
struct fixture_data {
    nvtest::plane plane = nvtest::xy_plane();
    // Each side starts where the one before ends, so the four close the square from (0, 0) to (4,
    // 4).
    line2 sides[4] = {{{0, 0}, {4, 0}}, {{4, 0}, {4, 4}}, {{4, 4}, {0, 4}}, {{0, 4}, {0, 0}}};
    circle2 hole{{2, 2}, 1.0};
};

// d1 and d2 are the first and second derivatives of xyz in t. As z = t, their last components are
// 1 and 0.
int helix(double t, double xyz[3], double d1[3], double d2[3], void *)
{
    nvtest::set3(xyz, std::cos(t), std::sin(t), t);
    nvtest::set3(d1, -std::sin(t), std::cos(t), 1);
    nvtest::set3(d2, -std::cos(t), -std::sin(t), 0);
    return 0;
}

// Returns true only when every step succeeded. An early return leaves the model as it is: the
// caller deletes the context, which takes the model and everything attached to it. Only objects
// that are not attached yet are released here by hand.
bool build(norvane_context *context, fixture_data *d)
{
    norvane_cad *cad = norvane_cad_new(context);
    MADE(cad);
    norvane_tag_system *tags = norvane_tag_system_new(0);
    MADE(tags);
    STEP(norvane_cad_set_tag_system(cad, tags));

    // A face trimmed by lines and a hole, with extra polyline edges and a point.
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &d->plane);
    MADE(face);
    norvane_cad_edge *sides[4];
    for (int k = 0; k < 4; ++k) {
        sides[k] = norvane_cad_edge_new(face, k + 1, 0.0, 1.0, nvtest::line_pcurve, &d->sides[k]);
        MADE(sides[k]);
    }
    MADE(norvane_cad_edge_new(face, 5, 0.0, 2 * M_PI, nvtest::circle_pcurve, &d->hole));
    const double a[2] = {0.5, 0.5}, b[2] = {1.0, 0.5};
    MADE(norvane_cad_edge_new_segment(face, 6, a, b));
    // Three (u, v) pairs, which is why the count passed with them is 3.
    const double uv[6] = {0.5, 3.0, 1.0, 3.2, 1.5, 3.0};
    MADE(norvane_cad_edge_new_newton1(face, 7, 3, uv, nullptr));
    // Three sources and three values of st, one for each of the three uv points; an edge may occur
    // more than once.
    norvane_cad_edge *const sources[3] = {sides[0], sides[0], sides[1]};
    const double st[3] = {0.0, 0.5, 0.25};
    MADE(norvane_cad_edge_new_newton1_with_ea(face, 8, 3, uv, nullptr, sources, st));
    const double puv[2] = {3.0, 3.0};
    norvane_cad_point *point = norvane_cad_point_new(face, 9, puv);
    MADE(point);

    // Setters that allocate: a failure leaves the value as it was.
    int32_t before = 0, after = 0;
    norvane_cad_edge_get_original_id_count(sides[0], &before);
    const int status = norvane_cad_edge_add_original_id(sides[0], 100);
    norvane_cad_edge_get_original_id_count(sides[0], &after);
    // Checked before STEP, which would return on a failure and skip the very case of interest: the
    // count must then still equal before, with no half-added id.
    EXPECT_EQ(after, status == 0 ? before + 1 : before);
    STEP(status);
    STEP(norvane_cad_face_add_original_id(face, 200));
    // The count has to be set first; the two calls below then fill vertices 1 and 2, numbered from
    // one. Their uv values are the ends of sides[1] at t = 0 and t = 1.
    STEP(norvane_cad_edge_set_support_vertex_count(sides[1], 2));
    const double s0[2] = {4, 0}, s1[2] = {4, 4};
    STEP(norvane_cad_edge_set_support_vertex(sides[1], 1, 0.0, s0, nullptr));
    STEP(norvane_cad_edge_set_support_vertex(sides[1], 2, 1.0, s1, nullptr));

    // Evaluation services that build caches.
    const double q[2] = {0.5, 2.0};
    // Starts at -1 so that an output left unwritten cannot pass for an answer. The point (0.5, 2)
    // is within the square and 1.5 from the hole's centre, beyond its radius of 1, so 1 is
    // expected.
    int32_t inside = -1;
    STEP(norvane_cad_face_check_uv(face, q, 0.0, &inside));
    EXPECT_EQ(inside, 1);
    double ur[2], vr[2];
    STEP(norvane_cad_face_get_surface_parametric_range(face, ur, vr));

    // Copies, affine images, clones.
    norvane_cad_face *copy = norvane_cad_face_new_copy(face);
    MADE(copy);
    // The copy belongs to no model until it is attached. If attaching fails, deleting the context
    // would not reach it, so it is deleted here.
    if (norvane_cad_face_attach(copy, cad) != 0) {
        norvane_cad_face_delete(copy);
        return false;
    }
    const double scale[2] = {2.0, 3.0}, offset[2] = {0.0, 1.0};
    // Made directly in the model under id 10, so it needs no attach; the periodicities below refer
    // to that id.
    norvane_cad_face *mapped = norvane_cad_face_new_pafftrans(cad, face, 10, scale, offset, 0, 0);
    MADE(mapped);
    norvane_cad_edge *image = norvane_cad_edge_new_afftrans(mapped, sides[1], nullptr, scale, offset);
    MADE(image);
    norvane_cad_edge_delete(image);
    norvane_cad_edge *clone = norvane_cad_edge_clone(sides[2]);
    MADE(clone);
    norvane_cad_edge_delete(clone);

    // Wires with owned user data.
    int *wire_data = static_cast<int *>(norvane_malloc(sizeof(int)));
    MADE(wire_data);
    *wire_data = 5;
    norvane_cad_wire *wire = norvane_cad_wire_new(cad, 1, 0.0, 1.0, helix, wire_data);
    // Without a wire nobody else owns wire_data, so it is freed here. Once the delete function is
    // set below, the wire frees it and this function must not.
    if (!wire) {
        norvane_free(wire_data);
        return false;
    }
    norvane_cad_wire_set_delete_function(wire, free_int);
    // Needed before the copy is made: with the block cloned, each wire frees its own; sharing one
    // block would free it twice.
    norvane_cad_wire_set_clone_function(wire, clone_int);
    norvane_cad_wire *wire_copy = norvane_cad_wire_new_copy(wire);
    MADE(wire_copy);
    if (norvane_cad_wire_attach(wire_copy, cad) != 0) {
        norvane_cad_wire_delete(wire_copy);
        return false;
    }
    const double pts[6] = {0, 0, 0, 1, 1, 1};
    MADE(norvane_cad_wire_new_newton1(cad, 2, 2, pts));

    // Vertices, a repeated id, a polygonal face.
    const double v1[3] = {0, 0, 0}, v2[3] = {4, 0, 0};
    MADE(norvane_cad_vertex_new(cad, 1, v1));
    MADE(norvane_cad_vertex_new(cad, 2, v2));
    // Id 1 is already taken, so this goes through the path that updates an existing vertex and not
    // the one that adds a new one.
    MADE(norvane_cad_vertex_new(cad, 1, v2));
    const double corners[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    MADE(norvane_cad_polygonal_face_new(cad, 1, 3, corners));

    // Periodicities.
    STEP(norvane_cad_add_face_periodicity(cad, 1, 10));
    STEP(norvane_cad_add_edge_periodicity(cad, 1, 1, 10, 3, -1));
    STEP(norvane_cad_add_point_periodicity(cad, 1, 1, 3, 2));
    const int32_t l1[2] = {1, 2}, l2[2] = {3, 4};
    STEP(norvane_cad_add_face_multiple_periodicity(cad, l1, 2, l2, 2, nullptr, nullptr));
    STEP(norvane_cad_add_edge_multiple_periodicity(cad, l1, 2, l2, 2, nullptr, nullptr));
    int32_t *g1 = nullptr, *g2 = nullptr, n1 = 0, n2 = 0;
    STEP(norvane_cad_get_face_multiple_periodicity(cad, 1, &g1, &n1, &g2, &n2, nullptr, nullptr));
    // Both buffers belong to the caller, and deleting the model would not release them.
    norvane_cad_free_generic_buffer(g1);
    norvane_cad_free_generic_buffer(g2);
    return true;
}

TEST(CadFailure, EveryAllocationFailureIsReportedAndLeaksNothing)
{
    fixture_data d;
    const int64_t live = norvane_alloc_test_live_blocks();
    int completed = 0;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_context *context = norvane_context_new();
        if (!context) return false;
        const bool ok = build(context, &d);
        // Runs after failed builds as well, since this is what releases whatever build left
        // behind; only then can the live count be compared with the starting value.
        norvane_context_delete(context);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        completed += ok ? 1 : 0;
        return ok;
    });
    // Guards against an empty success: if the failures never reached the library, the first run
    // would complete and the other checks would prove nothing.
    EXPECT_GT(met, 40);
    EXPECT_EQ(completed, 1);  // only the run without a failure completes
}

// Face copies whose user-data clone function allocates.
TEST(CadFailure, FaceCopiesWithClonedUserData)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_context *context = norvane_context_new();
        if (!context) return false;
        norvane_cad *cad = norvane_cad_new(context);
        bool ok = false;
        int *data = static_cast<int *>(norvane_malloc(sizeof(int)));
        norvane_cad_face *face = (cad && data) ? norvane_cad_face_new(cad, 1, nvtest::saddle_surface, data) : nullptr;
        if (!face) {
            // Reached when the model, the data or the face could not be made. The face never took
            // the data over, so it is freed here.
            norvane_free(data);
        } else {
            norvane_cad_face_set_delete_function(face, free_int);
            norvane_cad_face_set_clone_function(face, clone_int);
            const double scale[2] = {1.0, 2.0};
            norvane_cad_face *copy = norvane_cad_face_clone(face);
            // With a null model the image is attached to nothing, so it is deleted by hand below,
            // like the clone. Both copies are tried even if the first one failed.
            norvane_cad_face *mapped = norvane_cad_face_new_pafftrans(nullptr, face, 2, scale, nullptr, 1, 0);
            ok = copy && mapped;
            norvane_cad_face_delete(copy);
            norvane_cad_face_delete(mapped);
        }
        norvane_context_delete(context);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return ok;
    });
    EXPECT_GT(met, 5);
}

// The xy plane, defined on [0, 1]^2 only (the host fails elsewhere).
int unit_plane(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
               double svv[3], void *)
{
    if (uv[0] < 0.0 || uv[0] > 1.0 || uv[1] < 0.0 || uv[1] > 1.0) return 1;
    nvtest::plane p = nvtest::xy_plane();
    return nvtest::plane_surface(uv, xyz, su, sv, suu, suv, svv, &p);
}

// A polyline edge whose support xyz come from the surface: a point the host
// refuses is clamped into the face's range (the box of its edges, built on
// demand) and evaluated again.  When building that box runs out of memory the
// edge is not made, rather than made with a wrong point.
TEST(CadFailure, PolylineSupportPointsNeedingTheRangeClampAreRightOrNotMade)
{
    line2 sides[4] = {{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 1}}, {{0, 1}, {0, 0}}};
    // Clamped to u = 1, the second point becomes (1, 0.5), which unit_plane accepts and maps to x
    // = 1, y = 0.5.
    const double uv[4] = {0.5, 0.5, 1.5, 0.5};  // the second point lies beyond u = 1
    const int64_t live = norvane_alloc_test_live_blocks();
    int made = 0;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_context *context = norvane_context_new();
        if (!context) return false;
        norvane_cad *cad = norvane_cad_new(context);
        norvane_cad_face *face = cad ? norvane_cad_face_new(cad, 1, unit_plane, nullptr) : nullptr;
        bool ok = face != nullptr;
        for (int k = 0; ok && k < 4; ++k)
            ok = norvane_cad_edge_new(face, k + 1, 0.0, 1.0, nvtest::line_pcurve, &sides[k]) != nullptr;
        norvane_cad_edge *edge = ok ? norvane_cad_edge_new_newton1(face, 5, 2, uv, nullptr) : nullptr;
        // Checked in every run that yields an edge, so an edge made despite a failed allocation
        // must have the right point too. Entries 3 and 4 are x and y of the second vertex.
        if (edge) {
            ++made;
            int32_t count = 0;
            const double *xyz = nullptr;
            EXPECT_EQ(norvane_cad_edge_get_support_vertices(edge, &count, nullptr, nullptr, &xyz), 0);
            EXPECT_EQ(count, 2);
            if (count == 2) {
                EXPECT_EQ(xyz[3], 1.0);  // S(1, 0.5), not zeros
                EXPECT_EQ(xyz[4], 0.5);
            }
        }
        norvane_context_delete(context);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return edge != nullptr;
    });
    EXPECT_GT(met, 5);
    EXPECT_GE(made, 1);
}

}  // namespace
