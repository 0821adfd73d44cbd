// CAD faces: evaluation and its range check, ranges, periodicity, affine
// re-parametrisation, copies, user data and original geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "suite/alloc_testing.h"
#include "support/cad_callbacks.h"

namespace {

using nvtest::plane;
using nvtest::recording_surface;

// Every test runs with its own context and CAD, so ids, faces and counts from one test never reach
// another. A test adds faces to `cad` and mostly leaves them there, while copies and
// re-parametrised faces made without a CAD belong to the test, which deletes them or attaches
// them.
class CadFace : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        cad = norvane_cad_new(context);
        ASSERT_NE(cad, nullptr);
    }
    void TearDown() override { norvane_context_delete(context); }

    // Both pointers start as null because googletest still calls TearDown after a fatal failure in
    // SetUp, when one of them may not have been assigned.
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
};

// NaN compares false with every number, so a range check written as "below min or above max" would
// let it through. The tests feed it in to make sure that it is refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The host surface counts its calls, which shows that a refused point is caught before the host
// runs and not merely reported afterwards.
TEST_F(CadFace, EvaluationOutsideTheDeclaredRangeFailsAndWritesNothing)
{
    recording_surface host{};
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::recording_surface_function, &host);
    ASSERT_NE(face, nullptr);
    const double ur[2] = {0.0, 1.0};
    const double vr[2] = {0.0, 2.0};
    ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(face, ur, vr), 0);

    // The declared range is [0, 1] x [0, 2]. A u of 1 + 1e-12 passes while a v of -1e-3 fails, so
    // the check has a small tolerance somewhere between the two. Non-finite values are refused in
    // either direction.
    struct {
        double u, v;
        int status;
    } cases[] = {
        {0.5, 1.0, 0},         {0.0, 0.0, 0},  {1.0, 2.0, 0},  // inside and on the corners
        {1.0 + 1e-12, 2.0, 0},                                 // rounding above the range
        {1.1, 0.5, -1},        {-0.1, 0.5, -1}, {0.5, 2.5, -1}, {0.5, -1e-3, -1},
        {kNaN, 0.5, -1},       {0.5, kInf, -1},
    };
    for (const auto &c : cases) {
        const double uv[2] = {c.u, c.v};
        // No case uses -7 as a parameter, so any write to the outputs of a refused call would
        // show.
        double xyz[3] = {-7, -7, -7};
        double su[3] = {-7, -7, -7};
        host.calls = 0;
        EXPECT_EQ(norvane_cad_face_surface(face, uv, xyz, su, nullptr, nullptr, nullptr, nullptr), c.status)
            << c.u << " " << c.v;
        if (c.status == 0) {
            EXPECT_EQ(host.calls, 1);
            // The host echoes u and v into the point. EXPECT_DOUBLE_EQ allows only 4 units in the
            // last place, far less than 1e-12 near 1, so this also proves that a u just above the
            // range reaches the host as given and is not clamped to 1.
            EXPECT_DOUBLE_EQ(xyz[0], c.u);
            EXPECT_DOUBLE_EQ(xyz[1], c.v);
        } else {
            EXPECT_EQ(host.calls, 0);
            EXPECT_EQ(xyz[0], -7);
            EXPECT_EQ(su[0], -7);
        }
    }
}

// The first half follows the path a caller takes when a point is refused: evaluate, get -1, clamp,
// evaluate again. The second half shows that declaring a period lifts the limit in that direction
// only.
TEST_F(CadFace, ClampThenRetrySucceedsAndPeriodicDirectionsAreFree)
{
    plane p = nvtest::xy_plane();
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &p);
    const double ur[2] = {0.0, 2 * M_PI};
    const double vr[2] = {-1.0, 1.0};
    ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(face, ur, vr), 0);

    // Both parameters are too large: 7 is above 2 pi, about 6.283, and 3 is above 1.
    double uv[2] = {7.0, 3.0};
    double xyz[3];
    EXPECT_EQ(norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    // The clamp works in place on uv and returns 0 even when it has to move the point.
    EXPECT_EQ(norvane_cad_face_check_point_parametric_range(face, uv, nullptr), 0);
    // Exact comparison is right here, because clamping must give the declared bound itself and not
    // a value near it.
    EXPECT_EQ(uv[0], 2 * M_PI);
    EXPECT_EQ(uv[1], 1.0);
    EXPECT_EQ(norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    // Periodic in u: any u evaluates and is not clamped; v still is.
    ASSERT_EQ(norvane_cad_face_set_surface_periodicity(face, 1, 0, 2 * M_PI, 0.0), 0);
    // With u periodic, -25 lies about four periods below the range and is still evaluated,
    // although the declared u range is unchanged.
    double far[2] = {-25.0, 0.5};
    EXPECT_EQ(norvane_cad_face_surface(face, far, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // Now u is free but v = -4 is below -1, so evaluation still fails. The clamp then moves v to
    // -1 and leaves u at -25 rather than wrapping it into [0, 2 pi].
    double out_v[2] = {-25.0, -4.0};
    EXPECT_EQ(norvane_cad_face_surface(face, out_v, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(norvane_cad_face_check_point_parametric_range(face, out_v, nullptr), 0);
    EXPECT_EQ(out_v[0], -25.0);
    EXPECT_EQ(out_v[1], -1.0);

    // The last argument must be null. The uv passed here was clamped above and is in range, so the
    // non-null pointer is the only possible cause of the -1.
    int dummy = 0;
    EXPECT_EQ(norvane_cad_face_check_point_parametric_range(face, uv, &dummy), -1);
}

TEST_F(CadFace, OnlyTheRequestedOutputsAreAskedFromTheHost)
{
    recording_surface host{};
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::recording_surface_function, &host);
    const double uv[2] = {0.25, 0.75};
    // The 64 masks cover every subset of the six outputs. Bit k requests output k: mask 5, binary
    // 101, asks for the point and the second first derivative only. Mask 0 requests nothing and
    // must still succeed.
    for (int mask = 0; mask < 64; ++mask) {
        double out[6][3];
        double *ptr[6];
        for (int k = 0; k < 6; ++k) ptr[k] = (mask >> k) & 1 ? out[k] : nullptr;
        ASSERT_EQ(norvane_cad_face_surface(face, uv, ptr[0], ptr[1], ptr[2], ptr[3], ptr[4], ptr[5]), 0);
        // Clear bits are checked as well as set ones, so asking the host for an output the caller
        // did not want fails too.
        for (int k = 0; k < 6; ++k) EXPECT_EQ(host.asked[k], ((mask >> k) & 1) != 0) << mask << " " << k;
    }
}

TEST_F(CadFace, HostFailureStatusIsReturnedWithOutputsUntouched)
{
    recording_surface host{};
    host.fail = 1;
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::recording_surface_function, &host);
    const double uv[2] = {100.0, -100.0};  // no declared range: the host decides
    double xyz[3] = {1, 2, 3};
    double svv[3] = {4, 5, 6};
    // The 7 comes from the host and is passed on as it is, which lets a caller tell it from the -1
    // of the range check.
    EXPECT_EQ(norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, svv), 7);
    EXPECT_EQ(host.calls, 1);
    EXPECT_EQ(xyz[0], 1);
    EXPECT_EQ(svv[2], 6);
    // The same call succeeds once the host recovers, so a failure leaves no lasting mark on the
    // face.
    host.fail = 0;
    EXPECT_EQ(norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, svv), 0);
    EXPECT_EQ(xyz[0], 100.0);
}

// The range a face answers comes from the first source available: the declared range, then the uv
// box of its edges, then the unit square. The test climbs this order and comes back down by
// clearing the declaration.
TEST_F(CadFace, DeclaredRangeRulesAndTheEffectiveRange)
{
    plane p = nvtest::xy_plane();
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &p);
    double ur[2], vr[2];
    int32_t has = -1;

    // Nothing declared and no edge: the unit square.
    ASSERT_EQ(norvane_cad_face_get_surface_parametric_range(face, ur, vr), 0);
    EXPECT_EQ(ur[0], 0.0);
    EXPECT_EQ(ur[1], 1.0);
    EXPECT_EQ(vr[0], 0.0);
    EXPECT_EQ(vr[1], 1.0);

    // With edges: their uv box.
    const double a[2] = {-2.0, 1.0}, b[2] = {3.0, 1.5}, c[2] = {0.0, 4.0};
    // The segments join a, b and c into a triangle. Their u values -2, 3 and 0 give [-2, 3], and
    // their v values 1, 1.5 and 4 give [1, 4].
    ASSERT_NE(norvane_cad_edge_new_segment(face, 1, a, b), nullptr);
    ASSERT_NE(norvane_cad_edge_new_segment(face, 2, b, c), nullptr);
    ASSERT_NE(norvane_cad_edge_new_segment(face, 3, c, a), nullptr);
    ASSERT_EQ(norvane_cad_face_get_surface_parametric_range(face, ur, vr), 0);
    EXPECT_EQ(ur[0], -2.0);
    EXPECT_EQ(ur[1], 3.0);
    EXPECT_EQ(vr[0], 1.0);
    EXPECT_EQ(vr[1], 4.0);

    // Declared: it wins; min == max is allowed; min > max and half ranges are refused.
    const double dur[2] = {0.0, 10.0}, dvr[2] = {5.0, 5.0}, bad[2] = {2.0, 1.0};
    ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(face, dur, dvr), 0);
    EXPECT_EQ(norvane_cad_face_set_surface_parametric_range(face, bad, dvr), -1);
    EXPECT_EQ(norvane_cad_face_set_surface_parametric_range(face, dur, nullptr), -1);
    const double nan_range[2] = {kNaN, 1.0};
    EXPECT_EQ(norvane_cad_face_set_surface_parametric_range(face, nan_range, dvr), -1);
    // The three refused calls must leave the earlier declaration whole, so u still ends at 10 and
    // v is still [5, 5].
    ASSERT_EQ(norvane_cad_face_get_surface_parametric_range(face, ur, vr), 0);
    EXPECT_EQ(ur[1], 10.0);
    EXPECT_EQ(vr[0], 5.0);
    EXPECT_EQ(vr[1], 5.0);
    ASSERT_EQ(norvane_cad_face_has_surface_parametric_range(face, &has), 0);
    EXPECT_EQ(has, 1);
    // A range of zero width still accepts the one value it holds, here v = 5.
    const double on_line[2] = {3.0, 5.0};
    double xyz[3];
    EXPECT_EQ(norvane_cad_face_surface(face, on_line, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    // Two nulls clear the declaration.
    ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(face, nullptr, nullptr), 0);
    ASSERT_EQ(norvane_cad_face_has_surface_parametric_range(face, &has), 0);
    EXPECT_EQ(has, 0);
    // The edges are still there, so clearing the declaration brings back their box and not the
    // unit square.
    ASSERT_EQ(norvane_cad_face_get_surface_parametric_range(face, ur, vr), 0);
    EXPECT_EQ(ur[0], -2.0);
}

// The "has" query tells whether periodicity was ever declared, which is separate from whether a
// direction is periodic.
TEST_F(CadFace, PeriodicityInformationIsKeptAsDeclared)
{
    plane p = nvtest::xy_plane();
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &p);
    int32_t has = -1, up = -1, vp = -1;
    double upd = -1, vpd = -1;
    ASSERT_EQ(norvane_cad_face_has_surface_periodicity(face, &has), 0);
    EXPECT_EQ(has, 0);
    // Reading before any declaration succeeds and answers zeros, so a caller needs the "has" query
    // to tell this from a declared "not periodic".
    ASSERT_EQ(norvane_cad_face_get_surface_periodicity(face, &up, &vp, &upd, &vpd), 0);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(vp, 0);
    EXPECT_EQ(upd, 0.0);

    // "Not periodic" is information too.
    ASSERT_EQ(norvane_cad_face_set_surface_periodicity(face, 0, 0, 0.0, 0.0), 0);
    ASSERT_EQ(norvane_cad_face_has_surface_periodicity(face, &has), 0);
    EXPECT_EQ(has, 1);

    // A flag with period 0 is representable.
    ASSERT_EQ(norvane_cad_face_set_surface_periodicity(face, 0, 1, 0.0, 0.0), 0);
    ASSERT_EQ(norvane_cad_face_get_surface_periodicity(face, &up, &vp, &upd, &vpd), 0);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(vp, 1);
    EXPECT_EQ(vpd, 0.0);
}

// Evaluates `face` at uv with every output.
void eval_all(norvane_cad_face *face, const double uv[2], double out[6][3])
{
    // ASSERT returns from this void helper only, so the calling test continues after a failure
    // here.
    ASSERT_EQ(norvane_cad_face_surface(face, uv, out[0], out[1], out[2], out[3], out[4], out[5]), 0);
}

// Each new parameter is scale times an old parameter plus offset, with the old pair exchanged
// first when swap is set. The test follows one point through this map and checks the derivatives,
// range, period and original geometry against it, for both values of swap.
TEST_F(CadFace, PafftransEvaluatesTheOldSurfaceThroughTheChangeOfParameters)
{
    norvane_cad_face *old_face = norvane_cad_face_new(cad, 4, nvtest::saddle_surface, nullptr);
    const double ur[2] = {-1.0, 1.0}, vr[2] = {0.0, 2.0};
    ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(old_face, ur, vr), 0);
    ASSERT_EQ(norvane_cad_face_set_surface_periodicity(old_face, 1, 0, 2.0, 0.0), 0);
    norvane_cad_face_set_tag(old_face, 17);

    // The two scales differ in size, so mixing them up is noticed. The negative one reverses its
    // direction, which forces range ends to be exchanged and periods to use the absolute value.
    const double scale[2] = {2.0, -3.0};
    const double offset[2] = {1.0, 0.5};
    for (int32_t swap = 0; swap < 2; ++swap) {
        SCOPED_TRACE(swap);
        // A null CAD gives a face without an owner, which this test must delete. The id comes from
        // the argument and the tag from the old face, and the final 1 reverses the orientation,
        // read below as -1.
        norvane_cad_face *face = norvane_cad_face_new_pafftrans(nullptr, old_face, 40 + swap, scale, offset, swap, 1);
        ASSERT_NE(face, nullptr);
        // The owner starts as a non-null value so that the null read back must have been written
        // by the call.
        norvane_cad *owner = cad;
        ASSERT_EQ(norvane_cad_face_get_cad(face, &owner), 0);
        EXPECT_EQ(owner, nullptr);
        int32_t id = 0, tag = 0, orientation = 0;
        norvane_cad_face_get_id(face, &id);
        norvane_cad_face_get_tag(face, &tag);
        norvane_cad_face_get_orientation(face, &orientation);
        EXPECT_EQ(id, 40 + swap);
        EXPECT_EQ(tag, 17);
        EXPECT_EQ(orientation, -1);

        // (a, b) are the multipliers of the old first and second parameters.
        const double a = swap ? scale[1] : scale[0];
        const double b = swap ? scale[0] : scale[1];
        const double uv_old[2] = {0.3, 1.2};
        double uv_new[2];
        // The old point (0.3, 1.2) becomes (1.6, -3.1) without swap and (3.4, -0.4) with it. Both
        // lie inside the mapped ranges, so the evaluation below is not refused.
        if (!swap) {
            uv_new[0] = scale[0] * uv_old[0] + offset[0];
            uv_new[1] = scale[1] * uv_old[1] + offset[1];
        } else {
            uv_new[0] = scale[0] * uv_old[1] + offset[0];
            uv_new[1] = scale[1] * uv_old[0] + offset[1];
        }
        double o[6][3], n[6][3];
        eval_all(old_face, uv_old, o);
        eval_all(face, uv_new, n);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(n[0][k], o[0][k], 1e-12);
            // new S_u' is S along the old parameter behind u', divided by its multiplier.
            const double old_u = swap ? o[2][k] : o[1][k];
            const double old_v = swap ? o[1][k] : o[2][k];
            const double old_uu = swap ? o[5][k] : o[3][k];
            const double old_vv = swap ? o[3][k] : o[5][k];
            // For either value of swap this works out to su = scale[0] and sv = scale[1], since
            // scale is indexed by the new parameter.
            const double su = swap ? b : a;  // multiplier of the old parameter behind u'
            const double sv = swap ? a : b;
            EXPECT_NEAR(n[1][k] * su, old_u, 1e-12);
            EXPECT_NEAR(n[2][k] * sv, old_v, 1e-12);
            EXPECT_NEAR(n[3][k] * su * su, old_uu, 1e-12);
            // The mixed derivative needs no choice by swap because the order of differentiation
            // does not matter. It is divided by both multipliers, here 2 * -3 = -6.
            EXPECT_NEAR(n[4][k] * su * sv, o[4][k], 1e-12);
            EXPECT_NEAR(n[5][k] * sv * sv, old_vv, 1e-12);
        }

        // The function handed out by get_surf evaluates in the new parameters too.
        norvane_cad_surface_function function = nullptr;
        void *data = nullptr;
        // The function and the data pointer belong together: the function must be called with the
        // data returned alongside it.
        ASSERT_EQ(norvane_cad_face_get_surf(face, &function, &data), 0);
        double g[6][3];
        ASSERT_EQ(function(uv_new, g[0], g[1], g[2], g[3], g[4], g[5], data), 0);
        for (int j = 0; j < 6; ++j)
            for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(g[j][k], n[j][k]);

        // Ranges and periods follow the map.
        double nur[2], nvr[2];
        // With scale -3 the old ends 0 and 2 map to 0.5 and -5.5, so they must be exchanged to
        // keep min below max.
        ASSERT_EQ(norvane_cad_face_get_surface_parametric_range(face, nur, nvr), 0);
        if (!swap) {
            EXPECT_DOUBLE_EQ(nur[0], -1.0);  // 2 [-1, 1] + 1
            EXPECT_DOUBLE_EQ(nur[1], 3.0);
            EXPECT_DOUBLE_EQ(nvr[0], -5.5);  // -3 [0, 2] + 0.5
            EXPECT_DOUBLE_EQ(nvr[1], 0.5);
        } else {
            EXPECT_DOUBLE_EQ(nur[0], 1.0);  // 2 [0, 2] + 1
            EXPECT_DOUBLE_EQ(nur[1], 5.0);
            EXPECT_DOUBLE_EQ(nvr[0], -2.5);  // -3 [-1, 1] + 0.5
            EXPECT_DOUBLE_EQ(nvr[1], 3.5);
        }
        int32_t up = 0, vp = 0;
        double upd = 0, vpd = 0;
        ASSERT_EQ(norvane_cad_face_get_surface_periodicity(face, &up, &vp, &upd, &vpd), 0);
        EXPECT_EQ(swap ? vp : up, 1);
        EXPECT_EQ(swap ? up : vp, 0);
        // A period is a length, so the offset has no effect and the sign is dropped: 2 * 2 = 4
        // without swap and 2 * 3 = 6 with it. Swapping also moves the periodic flag to the second
        // parameter.
        EXPECT_DOUBLE_EQ(swap ? vpd : upd, 2.0 * std::fabs(a));

        // The original geometry maps back onto the old face.
        norvane_cad_face *original = nullptr;
        double back[2];
        // This runs the map backwards: without swap, (1.6 - 1) / 2 = 0.3 and (-3.1 - 0.5) / -3 =
        // 1.2.
        ASSERT_EQ(norvane_cad_face_get_original_geometry(face, uv_new, &original, back), 0);
        EXPECT_EQ(original, old_face);
        EXPECT_NEAR(back[0], uv_old[0], 1e-14);
        EXPECT_NEAR(back[1], uv_old[1], 1e-14);

        // A second change of parameters composes, and still maps back to the input face.
        const double s2[2] = {0.5, 4.0}, o2[2] = {-1.0, 2.0};
        // This map always swaps, so the pass with swap = 1 also tests two exchanges that cancel
        // out.
        norvane_cad_face *twice = norvane_cad_face_new_pafftrans(cad, face, 50, s2, o2, 1, 0);
        ASSERT_NE(twice, nullptr);
        norvane_cad_face_get_cad(twice, &owner);
        EXPECT_EQ(owner, cad);
        const double uv2[2] = {s2[0] * uv_new[1] + o2[0], s2[1] * uv_new[0] + o2[1]};
        double t2[6][3];
        eval_all(twice, uv2, t2);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(t2[0][k], o[0][k], 1e-12);
        ASSERT_EQ(norvane_cad_face_get_original_geometry(twice, uv2, &original, back), 0);
        // The answer is the face at the start of the chain, not the intermediate `face`.
        EXPECT_EQ(original, old_face);
        EXPECT_NEAR(back[0], uv_old[0], 1e-13);
        EXPECT_NEAR(back[1], uv_old[1], 1e-13);
        norvane_cad_face_delete(twice);
        norvane_cad_face_delete(face);
    }
    // A zero scale would flatten one direction and could not be inverted. A null offset is
    // accepted elsewhere in these tests, so the scale alone causes the refusal.
    const double zero[2] = {0.0, 1.0};
    EXPECT_EQ(norvane_cad_face_new_pafftrans(nullptr, old_face, 1, zero, nullptr, 0, 0), nullptr);
}

// The mapped face has no declared range and no edges of its own, yet it must not answer the unit
// square. It answers the edge box of its source carried through the map.
TEST_F(CadFace, PafftransOfAFaceWithoutRangeAnswersTheMappedEdgeBox)
{
    plane p = nvtest::xy_plane();
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &p);
    const double a[2] = {1.0, 2.0}, b[2] = {3.0, 5.0};
    ASSERT_NE(norvane_cad_edge_new_segment(face, 1, a, b), nullptr);
    const double scale[2] = {10.0, 0.5};
    norvane_cad_face *mapped = norvane_cad_face_new_pafftrans(nullptr, face, 2, scale, nullptr, 0, 0);
    ASSERT_NE(mapped, nullptr);
    int32_t has = -1, count = -1;
    norvane_cad_face_has_surface_parametric_range(mapped, &has);
    norvane_cad_face_get_edge_count(mapped, &count);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(count, 0);
    double ur[2], vr[2];
    ASSERT_EQ(norvane_cad_face_get_surface_parametric_range(mapped, ur, vr), 0);
    // The source box [1, 3] x [2, 5] scaled by 10 and 0.5 gives [10, 30] x [1, 2.5], with a null
    // offset counting as zero.
    EXPECT_DOUBLE_EQ(ur[0], 10.0);
    EXPECT_DOUBLE_EQ(ur[1], 30.0);
    EXPECT_DOUBLE_EQ(vr[0], 1.0);
    EXPECT_DOUBLE_EQ(vr[1], 2.5);
    norvane_cad_face_delete(mapped);
}

// User data whose copies and deletions are counted.
struct counted {
    // Starts at 1 and grows by one with each clone, so a copy can be told from its source by
    // content as well as by address.
    int value;
    int *clones;
    int *deletes;
    // Makes the clone function report failure, to test how a copy is abandoned.
    bool fail_clone;
};

void *counted_clone(void *data)
{
    auto *c = static_cast<counted *>(data);
    // Null is how a clone function signals failure. Returning before the counter and the
    // allocation means a failed clone leaves nothing to count or free.
    if (c->fail_clone) return nullptr;
    ++*c->clones;
    // The block comes from the library allocator because counted_delete hands it back with
    // norvane_free.
    auto *copy = static_cast<counted *>(norvane_malloc(sizeof(counted)));
    *copy = *c;
    copy->value += 1;
    return copy;
}

void counted_delete(void *data)
{
    auto *c = static_cast<counted *>(data);
    // The counter is reached through the block itself, so it must be updated before the block is
    // freed.
    ++*c->deletes;
    norvane_free(c);
}

counted *new_counted(int *clones, int *deletes)
{
    auto *c = static_cast<counted *>(norvane_malloc(sizeof(counted)));
    *c = counted{1, clones, deletes, false};
    return c;
}

// Follows who owns the user data when both callbacks are installed: each face made from another
// gets its own clone and later deletes exactly that one.
TEST_F(CadFace, UserDataIsClonedForCopiesAndDeletedOnce)
{
    int clones = 0, deletes = 0;
    counted *data = new_counted(&clones, &deletes);
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::saddle_surface, data);
    norvane_cad_face_set_delete_function(face, counted_delete);
    norvane_cad_face_set_clone_function(face, counted_clone);

    norvane_cad_face *copy = norvane_cad_face_new_copy(face);
    ASSERT_NE(copy, nullptr);
    const double scale[2] = {2.0, 2.0};
    norvane_cad_face *mapped = norvane_cad_face_new_pafftrans(nullptr, face, 2, scale, nullptr, 0, 0);
    ASSERT_NE(mapped, nullptr);
    // One clone was made for the plain copy and one for the re-parametrised face.
    EXPECT_EQ(clones, 2);
    void *copy_data = nullptr;
    norvane_cad_face_get_surf(copy, nullptr, &copy_data);
    EXPECT_NE(copy_data, data);
    EXPECT_EQ(static_cast<counted *>(copy_data)->value, 2);

    // The mapped face works after its source is gone: it owns its own copy.
    ASSERT_EQ(norvane_cad_face_delete(face), 0);
    // Only the source's own data is gone at this point; the two clones must survive it.
    EXPECT_EQ(deletes, 1);
    const double uv[2] = {1.0, 1.0};
    double xyz[3];
    EXPECT_EQ(norvane_cad_face_surface(mapped, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    norvane_cad_face_delete(copy);
    norvane_cad_face_delete(mapped);
    // One deletion for the source and one for each of its two copies.
    EXPECT_EQ(deletes, 3);

    // A failing clone function makes the copy fail without leaking.
    counted *other = new_counted(&clones, &deletes);
    other->fail_clone = true;
    norvane_cad_face *g = norvane_cad_face_new(cad, 2, nvtest::saddle_surface, other);
    norvane_cad_face_set_delete_function(g, counted_delete);
    norvane_cad_face_set_clone_function(g, counted_clone);
    // The block count is taken after the source face is complete, so any difference afterwards
    // comes from the two failing calls and would mean a half-built copy was left behind.
    const int64_t live = norvane_alloc_test_live_blocks();
    EXPECT_EQ(norvane_cad_face_clone(g), nullptr);
    EXPECT_EQ(norvane_cad_face_new_pafftrans(cad, g, 3, scale, nullptr, 0, 0), nullptr);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

// Without a clone function a copy holds the same pointer as its source. Only the source may then
// run the delete function, or the data would be freed twice.
TEST_F(CadFace, CopiesWithoutACloneFunctionShareAndNeverDelete)
{
    int clones = 0, deletes = 0;
    counted *data = new_counted(&clones, &deletes);
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::saddle_surface, data);
    norvane_cad_face_set_delete_function(face, counted_delete);
    norvane_cad_face *copy = norvane_cad_face_clone(face);
    void *copy_data = nullptr;
    norvane_cad_face_get_surf(copy, nullptr, &copy_data);
    EXPECT_EQ(copy_data, data);
    norvane_cad_face_delete(copy);
    EXPECT_EQ(deletes, 0);
    // Deleting the CAD deletes the face still attached to it, and with it the data. It is done
    // here, not left to teardown, so that the count can be checked inside the test.
    norvane_cad_delete(cad);
    cad = nullptr;
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(clones, 0);
}

TEST_F(CadFace, ClonesResolveTheirOriginalToTheInputFace)
{
    plane p = nvtest::xy_plane();
    norvane_cad_face *input = norvane_cad_face_new(cad, 5, nvtest::plane_surface, &p);
    norvane_cad_face *first = norvane_cad_face_clone(input);
    norvane_cad_face *second = norvane_cad_face_clone(first);
    // Removing the middle of the chain shows that the second clone refers to the input face
    // directly and does not go through the first.
    norvane_cad_face_delete(first);
    const double uv[2] = {0.1, 0.2};
    norvane_cad_face *original = nullptr;
    double ouv[2];
    ASSERT_EQ(norvane_cad_face_get_original_geometry(second, uv, &original, ouv), 0);
    EXPECT_EQ(original, input);
    EXPECT_EQ(ouv[0], 0.1);
    EXPECT_EQ(ouv[1], 0.2);
    ASSERT_EQ(norvane_cad_face_get_original_geometry(input, uv, &original, ouv), 0);
    EXPECT_EQ(original, input);

    // An installed identity mapping, and back to itself with null.
    ASSERT_EQ(norvane_cad_face_set_original_geometry(input, second), 0);
    norvane_cad_face_get_original_geometry(input, uv, &original, nullptr);
    EXPECT_EQ(original, second);
    ASSERT_EQ(norvane_cad_face_set_original_geometry(input, nullptr), 0);
    norvane_cad_face_get_original_geometry(input, uv, &original, nullptr);
    EXPECT_EQ(original, input);

    // A clone keeps the attributes.
    norvane_cad_face_set_tag(second, 3);
    norvane_cad_face_set_uid(second, 33);
    // One id is added and the count read below is 2, so the face already held one. Positions start
    // at 1, which places the added 77 at position 2.
    norvane_cad_face_add_original_id(second, 77);
    norvane_cad_face *third = norvane_cad_face_clone(second);
    int32_t id = 0, tag = 0, uid = 0, count = 0, oid = 0;
    norvane_cad_face_get_id(third, &id);
    norvane_cad_face_get_tag(third, &tag);
    norvane_cad_face_get_uid(third, &uid);
    norvane_cad_face_get_original_id_count(third, &count);
    norvane_cad_face_get_original_id(third, 2, &oid);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(tag, 3);
    EXPECT_EQ(uid, 33);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(oid, 77);
    norvane_cad_face_delete(third);
    norvane_cad_face_delete(second);
}

// Ids may be negative and may repeat, and a lookup by id answers the earliest matching face in the
// CAD. Deleting, renaming and attaching faces must all keep that lookup correct.
TEST_F(CadFace, FacesAreFoundByIdAndUnlinkedOnDelete)
{
    plane p = nvtest::xy_plane();
    norvane_cad_face *a = norvane_cad_face_new(cad, -3, nvtest::plane_surface, &p);
    norvane_cad_face *b = norvane_cad_face_new(cad, 8, nvtest::plane_surface, &p);
    norvane_cad_face *c = norvane_cad_face_new(cad, -3, nvtest::plane_surface, &p);
    norvane_cad_face *found = nullptr;
    ASSERT_EQ(norvane_cad_get_face_by_id(cad, -3, &found), 0);
    EXPECT_EQ(found, a);
    // An unknown id is not an error: the call returns 0 and sets the result to null. A position
    // beyond the end, tested further down, returns -1 instead.
    ASSERT_EQ(norvane_cad_get_face_by_id(cad, 99, &found), 0);
    EXPECT_EQ(found, nullptr);

    ASSERT_EQ(norvane_cad_face_delete(a), 0);
    norvane_cad_get_face_by_id(cad, -3, &found);
    // With the first holder of -3 gone, the later duplicate must become visible.
    EXPECT_EQ(found, c);
    int32_t count = 0;
    norvane_cad_get_face_count(cad, &count);
    EXPECT_EQ(count, 2);
    norvane_cad_face *second = nullptr;
    norvane_cad_get_face(cad, 2, &second);
    // Positions start at 1 and close up after a deletion, so b is now first and c second.
    EXPECT_EQ(second, c);
    EXPECT_EQ(norvane_cad_get_face(cad, 3, &second), -1);

    // Renaming keeps the index right; attaching twice is refused.
    ASSERT_EQ(norvane_cad_face_set_id(c, 8), 0);
    norvane_cad_get_face_by_id(cad, -3, &found);
    EXPECT_EQ(found, nullptr);
    norvane_cad_get_face_by_id(cad, 8, &found);
    EXPECT_EQ(found, b);
    EXPECT_EQ(norvane_cad_face_attach(b, cad), -1);

    // A clone belongs to no CAD until it is attached. Its id is changed before that, so attaching
    // must index the current id and not the one copied from b.
    norvane_cad_face *detached = norvane_cad_face_clone(b);
    norvane_cad_face_set_id(detached, 1000);
    ASSERT_EQ(norvane_cad_face_attach(detached, cad), 0);
    norvane_cad_get_face_by_id(cad, 1000, &found);
    EXPECT_EQ(found, detached);

    // Many faces: every id is found.
    for (int32_t id = 2000; id < 4000; ++id) ASSERT_NE(norvane_cad_face_new(cad, id, nvtest::plane_surface, &p), nullptr);
    // The lookups wait until all 2000 faces exist, so entries made early must survive the growth
    // of the index.
    for (int32_t id = 2000; id < 4000; ++id) {
        ASSERT_EQ(norvane_cad_get_face_by_id(cad, id, &found), 0);
        int32_t got = 0;
        norvane_cad_face_get_id(found, &got);
        ASSERT_EQ(got, id);
    }
}

// A point is created through its face and can be reached both ways: the face lists it by position
// and the point names its face.
TEST_F(CadFace, PointsLiveInTheirFace)
{
    plane p = nvtest::xy_plane();
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, nvtest::plane_surface, &p);
    const double uv[2] = {0.25, 0.5};
    norvane_cad_point *point = norvane_cad_point_new(face, 12, uv);
    ASSERT_NE(point, nullptr);
    norvane_cad_point_set_tag(point, 4);
    norvane_cad_point_set_required_property(point, 1);
    int32_t count = 0, id = 0, tag = 0, required = 0;
    double got[2];
    norvane_cad_face *owner = nullptr;
    norvane_cad_point *listed = nullptr;
    norvane_cad_face_get_point_count(face, &count);
    norvane_cad_face_get_point(face, 1, &listed);
    norvane_cad_point_get_face(point, &owner);
    norvane_cad_point_get_id(point, &id);
    norvane_cad_point_get_uv(point, got);
    norvane_cad_point_get_tag(point, &tag);
    norvane_cad_point_get_required_property(point, &required);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(listed, point);
    EXPECT_EQ(owner, face);
    EXPECT_EQ(id, 12);
    EXPECT_EQ(got[0], 0.25);
    EXPECT_EQ(got[1], 0.5);
    EXPECT_EQ(tag, 4);
    EXPECT_EQ(required, 1);
    // Positions start at 1 here too, so with a single point, position 2 is already past the end.
    EXPECT_EQ(norvane_cad_face_get_point(face, 2, &listed), -1);
}

}  // namespace
