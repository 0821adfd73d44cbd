// Geometry of the pre-processor's edge records: the least-squares step, the
// two point inversions, the curve point search, the curve discretization
// with its split tests and precision relaxation, the small polyline
// operations and the rediscretization of an end region.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cadprep/model/velkor_curves.h"
#include "cadprep/model/velkor_import.h"
#include "common/face_invert.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "support/defect_models.h"
#include "support/test_util.h"
#include "support/velkor_records.h"

namespace {

using nvtest::velkor_records_test;

const double pi = 3.14159265358979323846;

// ---- Surfaces of the inversion tests ---------------------------------------------------

// S(u, v) = (a u + b v, c v, 0) with the uvs evaluated so far.
struct linear_surface {
    // Su is (a, 0, 0) and Sv is (b, c, 0), so the two are independent exactly when a and c are
    // both nonzero. With a = b and c = 0 they coincide, which is how a rank deficient surface is
    // made.
    double a, b, c;
    std::vector<std::array<double, 2>> calls;
};

// Each evaluation is appended to `calls` before the outputs are written, so a test can check every
// iterate of an inversion, not just its result. The second derivatives are left unwritten, and
// either first derivative pointer may be null.
int linear_eval(const double uv[2], double xyz[3], double *su, double *sv, double *, double *, double *,
                void *user_data)
{
    auto *s = static_cast<linear_surface *>(user_data);
    s->calls.push_back({uv[0], uv[1]});
    xyz[0] = s->a * uv[0] + s->b * uv[1];
    xyz[1] = s->c * uv[1];
    xyz[2] = 0;
    if (su) su[0] = s->a, su[1] = 0, su[2] = 0;
    if (sv) sv[0] = s->b, sv[1] = s->c, sv[2] = 0;
    return 0;
}

// Every test gets its own context. The tests delete only that context, never the CADs made from
// it.
struct inversion_test : ::testing::Test {
    norvane_context *context = nullptr;
    void SetUp() override { context = norvane_context_new(); }
    void TearDown() override { norvane_context_delete(context); }

    // A face on a linear surface with the parametric range [0, 1]^2.
    norvane_cad_face *linear_face(linear_surface *surface)
    {
        // The face keeps `surface` as its evaluator's user data, so the caller's linear_surface
        // must outlive every evaluation of the face.
        norvane_cad *cad = norvane_cad_new(context);
        norvane_cad_face *face = norvane_cad_face_new(cad, 1, linear_eval, surface);
        const double range[2] = {0, 1};
        norvane_cad_face_set_surface_parametric_range(face, range, range);
        return face;
    }
    norvane_cad_face *model_face(nvtest::model_builder build)
    {
        nvtest::model_options options;
        options.support_vertices = false;
        norvane_cad *cad = build(context, options);
        // Starts as null and stays so if the lookup of tag 1 does not set it, which is what the
        // caller's ASSERT_NE relies on.
        norvane_cad_face *face = nullptr;
        norvane_cad_get_face(cad, 1, &face);
        return face;
    }
};

TEST(least_squares, tangent_systems)
{
    struct row {
        const char *name;
        // Row-major 3 x 2 matrix: one row per coordinate x, y, z, one column per unknown. The skew
        // row reads a + b = 3 and b = 1, hence a = 2 and b = 1. In the orthonormal row w has a z
        // of 4 that no combination of the columns reaches; least squares ignores it and gives (2,
        // 3).
        double tangent[6];
        double w[3];
        int solved;
        double a, b;
    };
    // The failing rows cover both ways to have no usable answer: dependent columns, as (1, 1, 0)
    // and (2, 2, 0), whose normal matrix has determinant 2 x 8 - 4 x 4 = 0, and values that are
    // not finite, as 1e300 / 1e-300, which overflows a double.
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<row> rows = {
        {"orthonormal", {1, 0, 0, 1, 0, 0}, {2, 3, 4}, 1, 2, 3},
        {"skew", {1, 1, 0, 1, 0, 0}, {3, 1, 0}, 1, 2, 1},
        {"parallel columns", {1, 2, 1, 2, 0, 0}, {1, 1, 0}, 0, 0, 0},
        {"zero matrix", {0, 0, 0, 0, 0, 0}, {1, 1, 1}, 0, 0, 0},
        {"infinite entry", {inf, 0, 0, 1, 0, 0}, {1, 1, 0}, 0, 0, 0},
        {"infinite answer", {1e-300, 0, 0, 1e-300, 0, 0}, {1e300, 0, 0}, 0, 0, 0},
    };
    for (const row &r : rows) {
        // The sentinel -7 is the answer of no row, so finding it again after a failure shows that
        // the output was not touched.
        double ab[2] = {-7, -7};
        EXPECT_EQ(solve_tangent_least_squares(r.tangent, ab, r.w), r.solved) << r.name;
        if (r.solved) {
            EXPECT_DOUBLE_EQ(ab[0], r.a) << r.name;
            EXPECT_DOUBLE_EQ(ab[1], r.b) << r.name;
        } else {
            EXPECT_EQ(ab[0], -7) << r.name;  // nothing written
        }
    }
}

// Inversion of points of the plane, cylinder, sphere and torus from 10
// random starts near each: the distance reached and the steps needed.
TEST_F(inversion_test, converges_on_the_analytic_surfaces_from_random_starts)
{
    struct surface_case {
        const char *name;
        nvtest::model_builder build;
        double u0, u1, v0, v1;  // where the targets lie
    };
    const std::vector<surface_case> cases = {
        {"plane", nvtest::make_unit_square, 0.1, 0.9, 0.1, 0.9},
        {"cylinder", nvtest::make_cylinder, 0.5, 5.5, 0.2, 1.8},
        {"sphere", nvtest::make_sphere, 0.5, 5.5, -1.2, 1.2},
        {"torus", nvtest::make_torus, 0.5, 5.5, 0.5, 5.5},
    };
    // The seed is fixed, so a run can be repeated. The cases share one generator: adding or
    // reordering a case changes the targets and starts of those after it.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0, 1), offset(-0.4, 0.4);
    for (const surface_case &c : cases) {
        norvane_cad_face *face = model_face(c.build);
        ASSERT_NE(face, nullptr);
        int worst_steps = 0;
        for (int trial = 0; trial < 10; ++trial) {
            const double target_uv[2] = {c.u0 + (c.u1 - c.u0) * unit(rng), c.v0 + (c.v1 - c.v0) * unit(rng)};
            double target[3];
            ASSERT_EQ(norvane_cad_face_surface(face, target_uv, target, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
            // The start is off by at most 0.4 / 4, a tenth of the target range, in each direction.
            // For the cylinder that is 0.5 in u, so starts lie in [0, 6]; for the sphere 0.24 in
            // v, so they stay within 1.44 of zero.
            const double start[2] = {target_uv[0] + offset(rng) * (c.u1 - c.u0) / 4,
                                     target_uv[1] + offset(rng) * (c.v1 - c.v0) / 4};
            double uv[2] = {start[0], start[1]}, xyz[3], best = -1, gain = -1;
            // The tolerance and `best` are squared distances: 1e-20 means a distance of 1e-10. The
            // last argument 0 lets the search go on after a step that does not come closer, up to
            // the limit of 171 steps.
            ASSERT_EQ(velkor_face_invert_point(face, target, uv, xyz, 1e-20, nullptr, nullptr, &best, &gain, 171, 0), 0);
            EXPECT_LE(best, 1e-20) << c.name << " trial " << trial;
            EXPECT_GE(gain, 0);
            // The fewest steps that reach the tolerance.
            int steps = 0;
            // The inversion reports no step count here, so it is run again from the same start
            // with a growing limit until the tolerance is met. If no limit suffices, `steps`
            // leaves the loop at 172 and the bound of 30 below fails.
            for (; steps <= 171; ++steps) {
                double u2[2] = {start[0], start[1]}, b2 = 0;
                velkor_face_invert_point(face, target, u2, xyz, 1e-20, nullptr, nullptr, &b2, nullptr, steps, 0);
                if (b2 <= 1e-20) break;
            }
            worst_steps = std::max(worst_steps, steps);
        }
        EXPECT_LE(worst_steps, 30) << c.name;
        // Stored with the test's result in the report, so a slower convergence can be seen before
        // it reaches the bound.
        RecordProperty(std::string(c.name) + "_worst_steps", worst_steps);
    }
}

TEST_F(inversion_test, a_start_within_the_tolerance_returns_at_once)
{
    norvane_cad_face *face = model_face(nvtest::make_cylinder);
    const double uv0[2] = {1, 1};
    double target[3];
    norvane_cad_face_surface(face, uv0, target, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The -1 values show that both outputs are written even when no step is taken.
    double uv[2] = {1, 1}, xyz[3], best = -1, gain = -1;
    EXPECT_EQ(velkor_face_invert_point(face, target, uv, xyz, 1e-12, nullptr, nullptr, &best, &gain, 171, 0), 0);
    EXPECT_EQ(gain, 0);
    // Exact equality holds because the target came from evaluating the surface at this same uv.
    EXPECT_EQ(best, 0);
    double uv2[2] = {1, 1}, tangent[6] = {1, 0, 0, 1, 0, 0};
    int32_t counter = -1;
    EXPECT_EQ(invert_face_point(uv2, face, target, tangent, 1e-6, &counter), 0);
    // The counter includes the first distance check, so an immediate return leaves 1, not 0.
    EXPECT_EQ(counter, 1);
    // With max_steps 0 the start is the answer.
    const double other[3] = {2, 0, 1};
    // `uv` still holds (1, 1) from the first call. Running out of steps is not an error: the
    // status is 0 and `best` must be read to know whether the tolerance was met.
    EXPECT_EQ(velkor_face_invert_point(face, other, uv, xyz, 1e-12, nullptr, nullptr, &best, &gain, 0, 0), 0);
    EXPECT_EQ(uv[0], 1);
    EXPECT_EQ(uv[1], 1);
    // The z term is left out because the start and the target both have z = 1.
    EXPECT_DOUBLE_EQ(best, (xyz[0] - 2) * (xyz[0] - 2) + xyz[1] * xyz[1]);
    EXPECT_EQ(gain, 0);
}

TEST_F(inversion_test, a_rank_deficient_matrix_fails_and_writes_nothing)
{
    linear_surface flat = {1, 1, 0, {}};  // Su = Sv
    norvane_cad_face *face = linear_face(&flat);
    const double target[3] = {0.3, 0.2, 0};
    // The values of 7, and the unchanged uv, reveal any output written before the singular matrix
    // is noticed.
    double uv[2] = {0.5, 0.5}, xyz[3] = {7, 7, 7}, best = 7, gain = 7;
    EXPECT_EQ(velkor_face_invert_point(face, target, uv, xyz, 1e-12, nullptr, nullptr, &best, &gain, 10, 0), -1);
    EXPECT_EQ(uv[0], 0.5);
    EXPECT_EQ(xyz[0], 7);
    EXPECT_EQ(best, 7);
    EXPECT_EQ(gain, 7);
    linear_surface plane = {1, 0, 1, {}};
    norvane_cad_face *regular = linear_face(&plane);
    // Both columns are (1, 0, 0), although the surface itself is regular. The failure therefore
    // comes from the matrix passed in, not from the derivatives at the point.
    double tangent[6] = {1, 1, 0, 0, 0, 0};  // the caller's matrix is singular
    int32_t counter = 0;
    EXPECT_EQ(invert_face_point(uv, regular, target, tangent, 1e-9, &counter), -1);
}

TEST_F(inversion_test, no_iterate_goes_beyond_30_per_cent_of_the_box)
{
    linear_surface plane = {1, 0, 1, {}};
    norvane_cad_face *face = linear_face(&plane);
    const double target[3] = {0.95, 0.5, 0};  // on the surface, outside the box
    // The box is 0.2 wide, so 30 per cent beyond each side is 0.06 and iterates may lie in [0.34,
    // 0.66]. The limits given here are narrower than the face's own range [0, 1].
    const double lo[2] = {0.4, 0.4}, hi[2] = {0.6, 0.6};
    double uv[2] = {0.5, 0.5}, xyz[3], best = 0;
    EXPECT_EQ(velkor_face_invert_point(face, target, uv, xyz, 1e-20, lo, hi, &best, nullptr, 50, 0), 0);
    // The recorded calls cover every trial evaluation, so a step that overshot and was pulled back
    // later would be caught too.
    for (const auto &call : plane.calls) {
        EXPECT_LE(call[0], 0.66 + 1e-15);
        EXPECT_GE(call[0], 0.34 - 1e-15);
    }
    EXPECT_NEAR(uv[0], 0.66, 1e-12);
    // u stops at 0.66 while the target asks for 0.95, and v matches exactly, which leaves (0.95 -
    // 0.66) squared.
    EXPECT_NEAR(best, 0.29 * 0.29, 1e-12);
}

TEST_F(inversion_test, huge_derivatives_start_from_the_unit_rows)
{
    linear_surface steep = {1e4, 0, 1e4, {}};
    norvane_cad_face *face = linear_face(&steep);
    // Since x = 1e4 u and y = 1e4 v, the answer is uv = (0.3, 0.7).
    const double target[3] = {3000, 7000, 0};
    double uv[2] = {0.5, 0.5}, xyz[3], best = 1;
    EXPECT_EQ(velkor_face_invert_point(face, target, uv, xyz, 1e-12, nullptr, nullptr, &best, nullptr, 171, 0), 0);
    EXPECT_LE(best, 1e-12);
    // This is stricter than the line above: a squared distance of 1e-12 is 1e-6 in space, which
    // bounds the error in u only to 1e-6 / 1e4 = 1e-10.
    EXPECT_NEAR(uv[0], 0.3, 1e-12);
}

TEST_F(inversion_test, stop_when_worse_ends_at_the_first_step_that_does_not_come_closer)
{
    linear_surface plane = {1, 0, 1, {}};
    norvane_cad_face *face = linear_face(&plane);
    const double target[3] = {0.2, 0.2, 1};  // above the plane: the distance cannot fall below 1
    double uv[2] = {0.5, 0.5}, xyz[3], best = 0;
    // Drops any evaluation made while the face was built, so the count below belongs to the
    // inversion alone.
    plane.calls.clear();
    // The tolerance of 1e-20 cannot be met, so without the final argument 1 nothing but the limit
    // of 100 steps would end the search. The foot point (0.2, 0.2) must still be reached first, as
    // `best` shows.
    EXPECT_EQ(velkor_face_invert_point(face, target, uv, xyz, 1e-20, nullptr, nullptr, &best, nullptr, 100, 1), 0);
    EXPECT_NEAR(best, 1, 1e-12);
    EXPECT_LT(plane.calls.size(), 6u);
}

TEST_F(inversion_test, the_lighter_inversion_converges_or_stops_at_1000)
{
    norvane_cad_face *face = model_face(nvtest::make_torus);
    const double target_uv[2] = {2, 3};
    double target[3], su[3], sv[3];
    norvane_cad_face_surface(face, target_uv, target, su, sv, nullptr, nullptr, nullptr);
    // The x, y, z of Su and Sv are interleaved into the row-major 3 x 2 layout of the
    // least-squares step. Su and Sv laid one after the other would describe a different matrix.
    double tangent[6] = {su[0], sv[0], su[1], sv[1], su[2], sv[2]};
    double uv[2] = {2.2, 2.8};
    int32_t counter = 0;
    EXPECT_EQ(invert_face_point(uv, face, target, tangent, 1e-10, &counter), 0);
    EXPECT_LT(counter, 1000);
    EXPECT_NEAR(uv[0], 2, 1e-9);
    EXPECT_NEAR(uv[1], 3, 1e-9);
    // A point off the surface is never reached: the limit stops it.
    const double off[3] = {0, 0, 5};
    // Reaching the limit still returns 0. A caller can tell convergence from giving up only by the
    // counter, which is then exactly 1000.
    EXPECT_EQ(invert_face_point(uv, face, off, tangent, 1e-10, &counter), 0);
    EXPECT_EQ(counter, 1000);
}

TEST_F(inversion_test, an_edge_point_is_written_only_when_both_evaluations_succeed)
{
    norvane_cad *cad = nvtest::make_unit_square(context);
    norvane_cad_face *face = nullptr;
    norvane_cad_edge *edge = nullptr;
    norvane_cad_get_face(cad, 1, &face);
    norvane_cad_face_get_edge(face, 2, &edge);  // (1, t)
    velkor_point p = {7, {7, 7}, {7, 7, 7}};
    EXPECT_EQ(velkor_edge_eval(&p, face, edge, 0.25), 0);
    EXPECT_EQ(p.t, 0.25);
    EXPECT_DOUBLE_EQ(p.uv[1], 0.25);
    EXPECT_DOUBLE_EQ(p.xyz[0], 1);
    velkor_point q = {7, {7, 7}, {7, 7, 7}};
    // t = 3 gives v = 3, beyond the face's [0, 1]. The old t must survive, since a half-written
    // point would pair a new parameter with old coordinates.
    EXPECT_NE(velkor_edge_eval(&q, face, edge, 3.0), 0);  // outside the face's range
    EXPECT_EQ(q.t, 7);
}

// ---- Curve point search ---------------------------------------------------------------------

struct point_search_test : velkor_records_test {
    velkor_edge *edge_of(int32_t face, int32_t edge)
    {
        return velkor_face_edge(velkor_model_face(model, face), edge);
    }
    velkor_point at(velkor_edge *edge, double t)
    {
        velkor_point p;
        // EXPECT rather than ASSERT because the function returns a value, and ASSERT can be used
        // only in functions returning void. After a failure the point returned may be unset.
        EXPECT_EQ(velkor_edge_eval(&p, edge->face->cad_face, edge->cad_edge, t), 0);
        return p;
    }
    // Record `e` of the first face, measured as an import would, with its
    // points at t = 0 and t = 1.
    velkor_edge *prepare(int32_t e, velkor_point *a, velkor_point *b)
    {
        // The diagonal of the unit square, the square root of 1 + 1.
        model->size = std::sqrt(2.0);
        velkor_edge *edge = edge_of(0, e);
        edge->face->xyz_size = model->size;
        *a = at(edge, 0);
        *b = at(edge, 1);
        return edge;
    }
};

// u = t^2 on the plane z = 0, for t in [0, 1].
int squared_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *)
{
    // The speed is 2t, zero at t = 0, so the middle in t is far from the middle in length. Each
    // output may be null.
    if (uv) uv[0] = t * t, uv[1] = 0.5;
    if (duv) duv[0] = 2 * t, duv[1] = 0;
    if (d2uv) d2uv[0] = 2, d2uv[1] = 0;
    return 0;
}

TEST_F(point_search_test, a_uniform_edge_gives_a_balanced_point_at_once)
{
    ASSERT_NE(load("unit_square"), nullptr);
    velkor_point a, b, m;
    velkor_edge *edge = prepare(0, &a, &b);
    // The window 0.3 to 0.7 applies to the share A / (A + B), with A and B the squared lengths
    // from a to m and from m to b. Here t = 0.5 gives 0.25 / 0.5 = 0.5, the wanted share, and the
    // status 2 reports a balanced point.
    EXPECT_EQ(velkor_relax_precision_locally(edge, &a, &b, &m, 0.3, 0.5, 0.7), 2);
    EXPECT_EQ(m.t, 0.5);
    EXPECT_DOUBLE_EQ(m.xyz[0], 0.5);
    EXPECT_EQ(edge->failure_counter, 0);
    // Same t: m is a, without evaluating anything.
    EXPECT_EQ(velkor_relax_precision_locally(edge, &a, &a, &m, 0.3, 0.5, 0.7), 0);
    EXPECT_EQ(m.t, a.t);
    // A narrow window around 0.3 is reached by bisection.
    EXPECT_EQ(velkor_relax_precision_locally(edge, &a, &b, &m, 0.2, 0.3, 0.4), 2);
    const double A = m.xyz[0] * m.xyz[0], B = (1 - m.xyz[0]) * (1 - m.xyz[0]);
    // Shares of squared lengths are not parameters. Halving from 0.5 tries t = 0.25 with share
    // 0.1, too low, then t = 0.375 with 0.1406 / 0.5313 = 0.26, inside the window.
    EXPECT_NEAR(A / (A + B), 0.3, 0.1);
}

TEST_F(point_search_test, an_edge_without_3d_curve_is_searched_by_bisection)
{
    norvane_cad *cad = nvtest::make_unit_square(context);
    norvane_cad_face *face = nullptr;
    norvane_cad_get_face(cad, 1, &face);
    norvane_cad_edge *curve = norvane_cad_edge_new(face, 9, 0, 1, squared_pcurve, nullptr);
    ASSERT_NE(curve, nullptr);
    ASSERT_NE(load(cad), nullptr);
    velkor_point a, b, m;
    // The square has records 0 to 3, so the curve added above is record 4.
    velkor_edge *edge = prepare(4, &a, &b);
    EXPECT_EQ(velkor_relax_precision_locally(edge, &a, &b, &m, 0.3, 0.5, 0.7), 2);
    // t = 0.5 gives u = 0.25 (A / T = 0.1): the search moves up to t = 0.75.
    EXPECT_EQ(m.t, 0.75);
    EXPECT_DOUBLE_EQ(m.uv[0], 0.5625);
}

// ---- Discretization --------------------------------------------------------------------------

// The largest distance of the polyline's points from the edge's 3D curve
// (through the parametric curve and the surface when it has none), relative
// to the model size.
double largest_point_deviation(const velkor_edge *edge)
{
    double worst = 0;
    // `last` is the index of the last valid point, not one past it, and `first` need not be 0.
    for (int32_t i = edge->first; i <= edge->last; ++i) {
        double xyz[3];
        norvane_cad_edge_curve3d(edge->cad_edge, edge->points[i].t, xyz);
        double d2 = 0;
        for (int k = 0; k < 3; ++k) d2 += (xyz[k] - edge->points[i].xyz[k]) * (xyz[k] - edge->points[i].xyz[k]);
        worst = std::fmax(worst, std::sqrt(d2));
    }
    return worst / edge->face->model->size;
}

struct discretization_test : velkor_records_test {
    int import(const std::string &name, const nvtest::model_options &options = bare())
    {
        const nvtest::model_entry *entry = nvtest::find_model(name);
        norvane_cad *cad = nullptr;
        // The regular table is searched first; the loop over the defect models then replaces the
        // result if one of them has the same name.
        if (entry) cad = entry->build(context, options);
        for (const nvtest::defect_model &d : nvtest::defect_model_table())
            if (name == d.name) cad = d.build(context, options);
        EXPECT_NE(cad, nullptr) << name;
        return import(cad);
    }
    int import(norvane_cad *cad)
    {
        // The previous model is deleted before the session points to another. Pointers to its
        // edges and faces are invalid from here on, so tests fetch them again after each import.
        velkor_model_delete(session->model);
        session->cad = cad;
        int status = 0;
        // The session and the fixture hold the same model, and both pointers must change together.
        session->model = model = velkor_model_new(session, &status);
        return status;
    }
    static nvtest::model_options bare()
    {
        nvtest::model_options options;
        options.support_vertices = false;
        return options;
    }
    velkor_edge *edge_of(int32_t face, int32_t edge)
    {
        return velkor_face_edge(velkor_model_face(model, face), edge);
    }
    int32_t count(const velkor_edge *edge) const { return edge->last - edge->first + 1; }
};

// A helix on the lateral face of the cylinder: (u, v) = (t, t / 4) over
// two turns.
int helix_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *)
{
    // v climbs from 0 to 1.5 while t runs over [0, 4 pi].
    if (uv) uv[0] = t, uv[1] = t / (4 * pi) * 1.5;
    if (duv) duv[0] = 1, duv[1] = 1.5 / (4 * pi);
    if (d2uv) d2uv[0] = d2uv[1] = 0;
    return 0;
}

TEST_F(discretization_test, line_circle_helix_and_meridian_follow_their_curves)
{
    // Each model stays alive (its records are checked at the end).
    std::vector<velkor_model *> models;
    auto keep = [&](const char *name) {
        EXPECT_EQ(import(name), 0) << name;
        models.push_back(model);
        // Detaches the model from the session. Otherwise the next import would delete it, along
        // with the edges stored in `cases`.
        session->model = nullptr;
        return model;
    };
    struct curve_case {
        const char *name;
        velkor_edge *edge;
    };
    std::vector<curve_case> cases;
    cases.push_back({"line", velkor_face_edge(velkor_model_face(keep("unit_square"), 0), 0)});
    cases.push_back({"circle", velkor_face_edge(velkor_model_face(keep("cylinder"), 0), 0)});
    cases.push_back({"meridian through the poles", velkor_face_edge(velkor_model_face(keep("sphere"), 0), 1)});
    // The helix: one more handle on the cylinder's lateral face.
    norvane_cad *cad = nvtest::make_cylinder(context, bare());
    norvane_cad_face *lateral = nullptr;
    norvane_cad_get_face(cad, 1, &lateral);
    ASSERT_NE(norvane_cad_edge_new(lateral, 9, 0, 4 * pi, helix_pcurve, nullptr), nullptr);
    ASSERT_EQ(import(cad), 0);
    cases.push_back({"helix", edge_of(0, 4)});
    for (const curve_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The four levels that always split give 17 points; only the line
        // loses some of them to the merging of points that add nothing.
        if (std::string(c.name) == "line") {
            // Four levels of halving make 2^4 = 16 segments, hence 17 points.
            EXPECT_LT(count(c.edge), 17);
            EXPECT_LT(c.edge->merged_deviation, 1e-24);
        } else {
            EXPECT_GE(count(c.edge), 17);
        }
        EXPECT_LT(largest_point_deviation(c.edge), 1e-9);
        for (int32_t i = c.edge->first + 1; i <= c.edge->last; ++i)
            EXPECT_GT(c.edge->points[i].t, c.edge->points[i - 1].t);
        EXPECT_EQ(c.edge->flags & VELKOR_EDGE_DISCRETIZATION_FAILED, 0u);
        // The history piece must end where the polyline ends, also after points were merged away.
        EXPECT_EQ(c.edge->pieces[0].last, c.edge->last);
        EXPECT_GT(c.edge->xyz_length, 0);
    }
    // The helix's model is not in this list; the session still holds it.
    for (velkor_model *m : models) velkor_model_delete(m);
}

// A helix of five turns over the cylinder's lateral face, (u, v) =
// (t, t / 5 pi), t in [0, 10 pi]: about 16,000 segments by the standard split
// test.
int long_helix_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *)
{
    if (uv) uv[0] = t, uv[1] = t / (5 * pi);
    if (duv) duv[0] = 1, duv[1] = 1 / (5 * pi);
    if (d2uv) d2uv[0] = d2uv[1] = 0;
    return 0;
}

TEST_F(discretization_test, relaxed_precision_splits_down_to_level_11_only)
{
    for (const char *relax : {"0", "1"}) {
        norvane_cad *cad = nvtest::make_cylinder(context, bare());
        norvane_cad_face *lateral = nullptr;
        norvane_cad_get_face(cad, 1, &lateral);
        ASSERT_NE(norvane_cad_edge_new(lateral, 9, 0, 10 * pi, long_helix_pcurve, nullptr), nullptr);
        // Must come before the import, which is what discretizes the edges.
        ASSERT_EQ(velkor_set_option(session, "relax_precision", relax), 0);
        ASSERT_EQ(import(cad), 0);
        velkor_edge *helix = edge_of(0, 4);
        SCOPED_TRACE(relax);
        if (relax[0] == '1') {
            // Splitting levels 0 to 11 is twelve halvings, so at most 2^12 = 4096 segments.
            // Without the option the count exceeds that but stays within 2^15 = 32768.
            EXPECT_LE(count(helix) - 1, 1 << 12);
        } else {
            EXPECT_GT(count(helix) - 1, 1 << 12);
            EXPECT_LE(count(helix) - 1, 1 << 15);
        }
        EXPECT_NE(helix->flags & VELKOR_EDGE_UNSPLIT_SEGMENT, 0u);
        EXPECT_LT(largest_point_deviation(helix), 1e-9);
    }
}

TEST_F(discretization_test, memory_failures_keep_the_previous_polyline)
{
    ASSERT_EQ(import("cylinder"), 0);
    velkor_edge *circle = edge_of(0, 0);
    const int32_t points = count(circle);
    // The second point's parameter is kept as well as the count, since a polyline overwritten in
    // place could have the same number of points.
    const double t1 = circle->points[1].t;
    double tmin = 0, tmax = 0;
    norvane_cad_edge_get_range(circle->cad_edge, &tmin, &tmax);
    int failures = 0;
    nvtest::for_each_allocation_failure([&] {
        const int status = velkor_discretize_edge(circle, tmin, tmax);
        if (status != 0) {
            ++failures;
            EXPECT_EQ(status, -5);
            EXPECT_EQ(count(circle), points);
            EXPECT_EQ(circle->points[1].t, t1);
        }
        // A true result reports a run that got through despite the helper's failures; until then
        // each run must return -5 and leave the old polyline in place.
        return status == 0;
    });
    EXPECT_GE(failures, 5);  // the first array and its doublings
    EXPECT_EQ(count(circle), points);  // the same polyline again
}

TEST_F(discretization_test, removing_a_point)
{
    ASSERT_EQ(import("unit_square"), 0);
    velkor_edge *edge = edge_of(0, 0);
    // Three valid points in the middle of the array, two history pieces.
    edge->first = 2;
    // Indices 2 to 4 must exist, so this relies on the imported line having kept at least five
    // points after merging.
    edge->last = 4;
    // Resized with the library's allocator, as the edge owns the array. The result is checked
    // before it is stored, so a failure leaves edge->pieces valid.
    auto *pieces = static_cast<velkor_edge_piece *>(norvane_realloc(edge->pieces, 2 * sizeof(velkor_edge_piece)));
    ASSERT_NE(pieces, nullptr);
    edge->pieces = pieces;
    // A clone, so that the two pieces do not refer to the same handle.
    pieces[1].cad_edge = norvane_cad_edge_clone(pieces[0].cad_edge);
    edge->piece_count = 2;
    // Neighbouring pieces share their boundary point: index 3 ends the first and starts the
    // second.
    pieces[0].first = 2, pieces[0].last = 3;
    pieces[1].first = 3, pieces[1].last = 4;
    const double t3 = edge->points[3].t, t4 = edge->points[4].t;
    EXPECT_EQ(velkor_edge_remove_point(edge, 5), -1);  // not a valid point
    // The survivors 3 and 4 move to the front as 0 and 1, and the array shrinks to fit. The second
    // piece goes from 3..4 to 0..1: one less for the removed point, two less for the shift.
    ASSERT_EQ(velkor_edge_remove_point(edge, 2), 0);
    EXPECT_EQ(edge->first, 0);
    EXPECT_EQ(edge->last, 1);
    EXPECT_EQ(edge->point_capacity, 2);
    EXPECT_EQ(edge->points[0].t, t3);
    EXPECT_EQ(edge->points[1].t, t4);
    EXPECT_EQ(pieces[0].first, 0);  // the first piece with last > 2 loses its last
    EXPECT_EQ(pieces[0].last, 0);
    EXPECT_EQ(pieces[1].first, 0);
    EXPECT_EQ(pieces[1].last, 1);
    // Two valid points: nothing to remove.
    EXPECT_EQ(velkor_edge_remove_point(edge, 0), -1);
    EXPECT_EQ(edge->last, 1);
}

TEST_F(discretization_test, chord_deviation_and_the_middle_of_a_face)
{
    ASSERT_EQ(import("cylinder"), 0);
    velkor_edge *seam = edge_of(0, 1);  // straight
    EXPECT_LT(velkor_edge_chord_deviation(seam), 1e-24);
    velkor_edge *circle = edge_of(0, 0);  // closed: the chord is a point
    // With both ends at one place, the deviation is the squared distance to the farthest point: 2
    // squared for a circle of radius 1.
    EXPECT_NEAR(velkor_edge_chord_deviation(circle), 4.0, 1e-6);  // the diameter, squared
    velkor_face *face = velkor_model_face(model, 0);
    double uv[2];
    velkor_face_middle_uv(face, uv);
    EXPECT_NEAR(uv[0], pi, 1e-12);  // the box of the face's records
    EXPECT_NEAR(uv[1], 1, 1e-12);
    // One infinite bound makes the box of the records useless in u, and the surface's own range
    // takes over.
    face->uv_min[0] = -HUGE_VAL;
    velkor_face_middle_uv(face, uv);
    EXPECT_NEAR(uv[0], pi, 1e-12);  // the surface's range
}

TEST_F(discretization_test, every_point_search_in_place)
{
    // Every discretized edge of the regular models meets its curve.
    for (const char *name : {"unit_square", "square_with_hole", "l_shape", "box", "cylinder", "sphere", "cone",
                             "torus", "two_squares"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(import(name), 0);
        for (int32_t f = 0; f < model->face_count; ++f) {
            velkor_face *face = velkor_model_face(model, f);
            for (int32_t e = 0; e < face->edge_count; ++e) {
                velkor_edge *edge = velkor_face_edge(face, e);
                // Internal-point records are left out, as they are not expected to have a polyline
                // of two points or more.
                if (edge->flags & VELKOR_EDGE_INTERNAL_POINT) continue;
                EXPECT_GE(count(edge), 2);
                EXPECT_LT(largest_point_deviation(edge), 1e-8);
            }
        }
    }
}

// ---- Rediscretization of an end region -----------------------------------------------------

struct rediscretization_test : discretization_test {
    velkor_edge *edge = nullptr;
    void SetUp() override
    {
        // The base SetUp must run first because the import needs its session and context.
        discretization_test::SetUp();
        ASSERT_EQ(import("unit_square"), 0);
        edge = edge_of(0, 0);  // (t, 0, 0), t in [0, 1]
    }
    // Gives the edge the polyline of parameters `t`.
    void polyline(const std::vector<double> &t)
    {
        // The library reallocates and frees this array, so it must come from its allocator. The
        // capacity is set to the exact count, which leaves no room for a new point without
        // growing. The history pieces are not adjusted here.
        norvane_free(edge->points);
        edge->points = static_cast<velkor_point *>(norvane_calloc(t.size(), sizeof(velkor_point)));
        for (size_t i = 0; i < t.size(); ++i)
            velkor_edge_eval(&edge->points[i], edge->face->cad_face, edge->cad_edge, t[i]);
        edge->point_capacity = static_cast<int32_t>(t.size());
        edge->first = 0;
        edge->last = static_cast<int32_t>(t.size()) - 1;
    }
    std::vector<double> parameters() const
    {
        std::vector<double> t;
        for (int32_t i = edge->first; i <= edge->last; ++i) t.push_back(edge->points[i].t);
        return t;
    }
};

TEST_F(rediscretization_test, an_end_followed_by_a_long_segment_is_refined_up_to_the_next_point)
{
    polyline({0, 0.5, 0.6, 0.8, 1});
    ASSERT_EQ(velkor_rediscretize_edge(edge, 0), 0);
    const std::vector<double> t = parameters();
    // Fatal on failure, because the iterators taken four from the end need that many points.
    ASSERT_GT(t.size(), 5u);
    EXPECT_EQ(t.front(), 0);
    // Points were added before 0.5 only; what follows is untouched.
    const std::vector<double> tail(t.end() - 4, t.end());
    EXPECT_EQ(tail, (std::vector<double>{0.5, 0.6, 0.8, 1}));
    // Written as i + 4 < size to avoid an unsigned subtraction. It visits only the added points,
    // between the first point and the four kept ones.
    for (size_t i = 1; i + 4 < t.size(); ++i) EXPECT_LT(t[i], 0.5);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_GT(t[i], t[i - 1]);
    // The helper left the piece with its earlier range, so these checks show that the call itself
    // brings it in line with the new polyline.
    EXPECT_EQ(edge->pieces[0].first, edge->first);
    EXPECT_EQ(edge->pieces[0].last, edge->last);
    EXPECT_EQ(edge->point_capacity, edge->last + 1);

    polyline({0, 0.2, 0.4, 0.5, 1});
    // The argument 1 selects the last end: the long segment from 0.5 to 1 is refined and
    // everything before it is kept.
    ASSERT_EQ(velkor_rediscretize_edge(edge, 1), 0);
    const std::vector<double> u = parameters();
    const std::vector<double> head(u.begin(), u.begin() + 4);
    EXPECT_EQ(head, (std::vector<double>{0, 0.2, 0.4, 0.5}));
    EXPECT_EQ(u.back(), 1);
    EXPECT_GT(u.size(), 5u);
}

TEST_F(rediscretization_test, a_fine_end_region_is_left_alone)
{
    const double d = 1e-4;  // below the near-end distance 1e-3 x sqrt 2
    // The three points next to the end lie within 3e-4, well inside the limit of about 1.4e-3. The
    // long segment from 3e-4 to 0.5 does not trigger a refinement then. The comparison is exact,
    // so even a re-evaluated parameter would show.
    polyline({0, d, 2 * d, 3 * d, 0.5, 1});
    ASSERT_EQ(velkor_rediscretize_edge(edge, 0), 0);
    EXPECT_EQ(parameters(), (std::vector<double>{0, d, 2 * d, 3 * d, 0.5, 1}));
}

TEST_F(rediscretization_test, a_polyline_near_its_end_as_a_whole_is_discretized_again)
{
    // All points lie within 4e-4 of the end, so no farther point exists to stop at. Both end
    // parameters must come out exactly as given.
    polyline({0, 2e-4, 4e-4});
    ASSERT_EQ(velkor_rediscretize_edge(edge, 0), 0);
    // A whole discretization of [0, 4e-4] (a straight piece: merged down).
    EXPECT_GT(edge->last - edge->first + 1, 3);
    EXPECT_EQ(edge->points[edge->first].t, 0);
    EXPECT_EQ(edge->points[edge->last].t, 4e-4);
    EXPECT_NE(parameters(), (std::vector<double>{0, 2e-4, 4e-4}));
    // With flag 0x40 the points are midpoints of their neighbours instead.
    polyline({0, 2e-4, 4e-4});
    // The flag stays set on this edge for the rest of the test.
    edge->flags |= VELKOR_EDGE_NOT_ON_CURVE;
    ASSERT_EQ(velkor_rediscretize_edge(edge, 0), 0);
    const std::vector<double> t = parameters();
    EXPECT_EQ(t.front(), 0);
    EXPECT_EQ(t.back(), 4e-4);
}

TEST_F(rediscretization_test, memory_failures_keep_the_polyline)
{
    polyline({0, 0.5, 0.6, 0.8, 1});
    int failures = 0;
    nvtest::for_each_allocation_failure([&] {
        const int status = velkor_rediscretize_edge(edge, 0);
        if (status != 0) {
            ++failures;
            EXPECT_EQ(status, -5);
            // Comparing the whole list, not just its size, also catches points that were moved or
            // replaced before the failure.
            EXPECT_EQ(parameters(), (std::vector<double>{0, 0.5, 0.6, 0.8, 1}));
        }
        if (status == 0) {
            // The run that succeeds must do the full refinement, not return 0 with the old five
            // points.
            EXPECT_GT(parameters().size(), 5u);
        }
        return status == 0;
    });
    // At least two separate allocations must have been made to fail, so that more than the first
    // error path is covered.
    EXPECT_GE(failures, 2);
}

}  // namespace
