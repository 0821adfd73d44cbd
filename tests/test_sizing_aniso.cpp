// Anisotropic size records: tensors, eigen decomposition, the cubic solver,
// the size along a direction, combinations, bounds and curve frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <cstring>
#include <string>

#include "norvane/context.h"
#include "process/process.h"
#include "sizing/aniso.h"
#include "support/message_sink.h"

namespace {

// A process whose messages are collected, for the warnings of the size
// records.
struct warned_process {
    // Members are initialised in the order they are declared, so the context has to stand before
    // the process that is created from it.
    norvane_context *context = norvane_context_new();
    tarnel_process *process = tarnel_process_new(context);
    nvtest::message_inbox inbox;
    tarnel_process_params params{};
    // The process keeps the address of this object's inbox, so the object must stay where it was
    // built. A copy would also free the same process and context a second time.
    warned_process()
    {
        process->message_callback = nvtest::message_inbox::collect;
        process->message_user_data = &inbox;
        params.process = process;
    }
    // Frees in reverse order of creation: the process goes before the context it was made from.
    ~warned_process()
    {
        tarnel_process_free(process);
        norvane_context_delete(context);
    }
    // The texts received since the last call, one after the other.
    std::string taken()
    {
        std::string all;
        for (const auto &m : inbox.messages) all += m.text;
        inbox.messages.clear();
        return all;
    }
};

// Only two directions are stored; h[2] is the size along the axis perpendicular to both. Nothing
// is normalised here, so callers pass unit vectors at right angles.
aniso_size record(std::array<float, 3> d1, std::array<float, 3> d2, std::array<float, 3> h)
{
    aniso_size r;
    for (int i = 0; i < 3; ++i) r.dir1[i] = d1[i], r.dir2[i] = d2[i], r.h[i] = h[i];
    return r;
}

aniso_size iso(float s)
{
    aniso_size r;
    aniso_set_isotropic(&r, s);
    return r;
}

// The defaults switch every limit off: ratio 0 means no ratio limit, and the bounds 0 and 1e30
// leave the sizes used here alone. The block has no process; tests that expect warnings use
// warned_process instead.
tarnel_process_params block(double ratio = 0.0, double min_size = 0.0, double max_size = 1e30)
{
    tarnel_process_params p{};
    p.anisotropic_ratio = ratio;
    p.min_size = min_size;
    p.max_size = max_size;
    return p;
}

// Builds a new host for each call, so the returned text holds the warnings of this one evaluation.
std::string along_output(const aniso_size &r, const double d[3], double *value)
{
    warned_process host;
    *value = aniso_size_along(&r, d, &host.params);
    return host.taken();
}

TEST(AnisoAlong, IsotropicZeroIsQuietAndZeroAxisWarns)
{
    const double d[3] = {0.6, 0.8, 0.0};
    double value = -1;
    EXPECT_EQ(along_output(iso(0.0f), d, &value), "");
    EXPECT_EQ(value, 0.0);
    // One zero among nonzero sizes is an invalid record and warns, whereas the all-zero record
    // above gives 0 silently.
    EXPECT_EQ(along_output(record({1, 0, 0}, {0, 1, 0}, {1, 0, 1}), d, &value),
              "Warning, wrong anisotropic definition\n");
    EXPECT_EQ(value, 0.0);
    // Along an axis the size is that axis' size; in between the ellipse.
    const aniso_size r = record({1, 0, 0}, {0, 1, 0}, {1, 2, 4});
    const double x[3] = {1, 0, 0}, z[3] = {0, 0, 1};
    // The parameter block may be left out, as in these three calls.
    EXPECT_NEAR(aniso_size_along(&r, x), 1.0, 1e-12);
    EXPECT_NEAR(aniso_size_along(&r, z), 4.0, 1e-12);
    // Each component of d is divided by the size of its axis: (0.6/1)^2 = 0.36 and (0.8/2)^2 =
    // 0.16, so the size is 1/sqrt(0.52), about 1.387.
    EXPECT_NEAR(aniso_size_along(&r, d), 1.0 / std::sqrt(0.36 + 0.16), 1e-7);
}

TEST(AnisoCombine, IntersectUnionRatioClamp)
{
    const tarnel_process_params none = block();
    aniso_size out;
    const aniso_size two = iso(2), one = iso(1);
    // Intersecting keeps the smaller size on each axis, the union below the larger.
    aniso_size_intersect(&none, &two, &one, &out);
    for (float h : out.h) EXPECT_EQ(h, 1.0f);
    aniso_size_union(&none, &two, &one, &out);
    for (float h : out.h) EXPECT_EQ(h, 2.0f);

    // a's frame stays; b is measured along a's axes.
    const aniso_size a = record({0, 1, 0}, {0, 0, 1}, {5, 5, 5});
    const aniso_size b = record({1, 0, 0}, {0, 1, 0}, {1, 2, 3});
    aniso_size_intersect(&none, &a, &b, &out);
    EXPECT_EQ(out.dir1[1], 1.0f);
    // The axes of a are y, z and x, along which b measures 2, 3 and 1. All are below a's 5, so
    // they replace it in that order.
    EXPECT_NEAR(out.h[0], 2.0, 1e-6);
    EXPECT_NEAR(out.h[1], 3.0, 1e-6);
    EXPECT_NEAR(out.h[2], 1.0, 1e-6);
    aniso_size in_place = a;
    // The output may be one of the inputs; the result has to equal the one written to a separate
    // record.
    aniso_size_intersect(&none, &in_place, &b, &in_place);
    EXPECT_EQ(0, std::memcmp(&in_place, &out, sizeof out));

    // A record that the size along rejects constrains nothing.
    const aniso_size broken = record({1, 0, 0}, {0, 1, 0}, {1, 0, 1});
    warned_process host;
    // The output still holds 2, 3, 1 from above, so finding 5 shows that a's own sizes were
    // written.
    aniso_size_intersect(&host.params, &a, &broken, &out);
    EXPECT_NE(host.taken().find("Warning, wrong anisotropic definition\n"), std::string::npos);
    for (float h : out.h) EXPECT_EQ(h, 5.0f);

    // Both expected triples start from the same input: limited is the result of aniso_limit_ratio
    // alone, clamped that of aniso_clamp alone.
    struct {
        double ratio, min_size, max_size;
        std::array<float, 3> in, limited, clamped;
    } cases[] = {
        {0.25, 0, 1e30, {1, 8, 2}, {1, 4, 2}, {1, 4, 2}},
        {0.0, 0, 1e30, {1, 8, 2}, {1, 8, 2}, {1, 8, 2}},
        {0.0, 0.1, 10, {0.01f, 20, 5}, {0.01f, 20, 5}, {0.1f, 10, 5}},
        {0.5, 0.1, 10, {0.01f, 20, 5}, {0.01f, 0.02f, 0.02f}, {0.1f, 0.2f, 0.2f}},
    };
    // With ratio 0.25 and smallest size 1 the cap is 1/0.25 = 4, so 8 becomes 4. In the last row
    // the clamp applies the bounds first, giving 0.1, 10, 5, and then the cap 0.1/0.5 = 0.2. In
    // the other order the ratio would give 0.01, 0.02, 0.02 and the lower bound would turn all
    // three into 0.1.
    for (const auto &c : cases) {
        const tarnel_process_params p = block(c.ratio, c.min_size, c.max_size);
        aniso_size r = record({1, 0, 0}, {0, 1, 0}, c.in), s = r;
        aniso_limit_ratio(&p, &r);
        aniso_clamp(&p, &s);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FLOAT_EQ(r.h[i], c.limited[i]) << c.ratio << " axis " << i;
            EXPECT_FLOAT_EQ(s.h[i], c.clamped[i]) << c.ratio << " axis " << i;
        }
    }
}

TEST(AnisoTensor, DiagonalNegativeAndZeroSize)
{
    const float diagonal[6] = {0.25f, 0, 1.0f / 9, 0, 0, 1};  // order B
    aniso_size r;
    ASSERT_EQ(tensor_to_aniso(diagonal, &r), 0);
    // A diagonal tensor keeps the coordinate axes in their order, so the sizes come back as 2, 3,
    // 1, each 1/sqrt of its entry, and not sorted.
    EXPECT_EQ(r.dir1[0], 1.0f);
    EXPECT_EQ(r.dir2[1], 1.0f);
    EXPECT_NEAR(r.h[0], 2, 1e-6);
    EXPECT_NEAR(r.h[1], 3, 1e-6);
    EXPECT_NEAR(r.h[2], 1, 1e-6);
    // The -1 on the diagonal rules out three positive eigenvalues, and a size 1/sqrt(eigenvalue)
    // needs a positive one.
    const float negative[6] = {1, 0.5f, -1, 0.2f, 0, 1};
    EXPECT_EQ(tensor_to_aniso(negative, &r), -1);
    float tensor[6] = {7, 7, 7, 7, 7, 7};
    const aniso_size flat = record({1, 0, 0}, {0, 1, 0}, {1, 0, 2});
    // A size of 0 has no 1/h^2. The tensor is preset to 7 to show that a refusal writes nothing.
    EXPECT_EQ(aniso_to_tensor(&flat, tensor), -1);
    for (float v : tensor) EXPECT_EQ(v, 7.0f);
}

TEST(AnisoCubic, RootKinds)
{
    struct {
        // Coefficients from the constant up, with a leading 1 for x^3 left out: -2, 5, -4 stands
        // for x^3 - 4x^2 + 5x - 2 = (x-1)^2 (x-2).
        double c[3];
        // 1 for three distinct real roots, 2 for a double root, 3 for a triple one, and 0 when
        // there are not three real roots, as in x^3 + x.
        int kind;
        std::array<double, 3> roots;  // sorted
    } cases[] = {
        {{-6, 11, -6}, 1, {1, 2, 3}},
        {{-2, 5, -4}, 2, {1, 1, 2}},
        {{-1, 3, -3}, 3, {1, 1, 1}},
        {{0, 1, 0}, 0, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        double roots[3] = {0, 0, 0};
        EXPECT_EQ(cubic_real_roots(c.c, roots), c.kind) << c.c[0];
        if (c.kind == 0) continue;
        // Sorted because this loop does not test the order of the roots; the double-root case is
        // checked for its order below.
        std::sort(roots, roots + 3);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(roots[i], c.roots[i], 1e-9);
    }
    // A double root is reported first, twice.
    double roots[3];
    ASSERT_EQ(cubic_real_roots(cases[1].c, roots), 2);
    EXPECT_NEAR(roots[0], 1, 1e-12);
    EXPECT_NEAR(roots[1], 1, 1e-12);
    EXPECT_NEAR(roots[2], 2, 1e-12);
}

TEST(AnisoFrame, NormalRule)
{
    // Where the tangent has a zero component, the normal is that coordinate axis. The last row has
    // none: its normal is (0, -0.48, 0.64) divided by 0.8, which is at right angles to the
    // tangent.
    struct {
        double t[3], n[3];
    } cases[] = {
        {{0, 0.6, 0.8}, {1, 0, 0}},
        {{0.6, 0.8, 0}, {0, 0, 1}},
        {{0.6, 0, 0.8}, {0, 1, 0}},
        {{0.6, 0.64, 0.48}, {0, -0.6, 0.8}},
    };
    for (const auto &c : cases) {
        double n[3];
        ASSERT_EQ(aniso_normal_of(c.t, n), 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(n[i], c.n[i], 1e-12);
    }
    // A straight support polyline: the tangent and its normal.
    const double t[3] = {0, 1, 2};
    const double xyz[9] = {0, 0, 0, 0, 0.6, 0.8, 0, 1.2, 1.6};
    process_face_edge edge{};
    edge.support_count = 3;
    edge.support_t = t;
    edge.support_xyz = xyz;
    aniso_size r = iso(3);
    ASSERT_EQ(aniso_curve_frame(&edge, nullptr, 1.5, &r), 0);
    // dir1 is the tangent (0, 0.6, 0.8), whose zero x component makes dir2 the x axis, as in the
    // first row above. The sizes already in the record are kept.
    EXPECT_FLOAT_EQ(r.dir1[1], 0.6f);
    EXPECT_FLOAT_EQ(r.dir2[0], 1.0f);
    EXPECT_EQ(r.h[0], 3.0f);
    // The polyline still has a tangent, but the flag takes precedence and the frame becomes the x
    // and y axes.
    edge.flags = PROCESS_EDGE_DEGENERATED;
    ASSERT_EQ(aniso_curve_frame(&edge, nullptr, 1.5, &r), 0);
    EXPECT_EQ(r.dir1[0], 1.0f);
    EXPECT_EQ(r.dir2[1], 1.0f);
}

// Random orthonormal frames with chosen sizes: record -> tensor (order A) ->
// order B -> record.  A float tensor carries its eigenvalues to about 1e-7 of
// the largest one: the eigenvalues 1/h^2 come back within 1e-6 of the largest
// for sizes over three decades, the sizes themselves within 1e-6 when the
// anisotropy is moderate; the tensor of the new record is the old tensor
// (within 1e-5 of its scale over three decades, 1e-6 when moderate).
void round_trips(double low, double high, bool compare_sizes, double tensor_tolerance)
{
    // The seed is fixed, so a round number printed by a failure can be met again in the next run.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), size(low, high);
    int failures = 0;
    for (int n = 0; n < 10000; ++n) {
        double a[3] = {unit(rng), unit(rng), unit(rng)}, b[3] = {unit(rng), unit(rng), unit(rng)};
        const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        for (double &x : a) x /= la;
        const double ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        // Removes the part of b along a, so that the two are at right angles; b then has to be
        // normalised anew.
        for (int i = 0; i < 3; ++i) b[i] -= ab * a[i];
        const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
        for (double &x : b) x /= lb;
        float h[3] = {float(size(rng)), float(size(rng)), float(size(rng))};
        if (n % 3 == 1) h[1] = h[0];         // a double eigenvalue
        if (n % 3 == 2) h[1] = h[2] = h[0];  // a triple one
        const aniso_size in = record({float(a[0]), float(a[1]), float(a[2])}, {float(b[0]), float(b[1]), float(b[2])},
                                     {h[0], h[1], h[2]});
        float A[6];
        ASSERT_EQ(aniso_to_tensor(&in, A), 0);
        // Order A has the diagonal at 0, 3 and 5, order B at 0, 2 and 5, so exchanging entries 2
        // and 3 converts one into the other.
        const float B[6] = {A[0], A[1], A[3], A[2], A[4], A[5]};
        aniso_size out;
        // A refused tensor is counted and skipped, so the remaining rounds still run; the total
        // must be 0 at the end.
        if (tensor_to_aniso(B, &out) != 0) {
            ++failures;
            continue;
        }
        double expected[3], got[3];
        for (int i = 0; i < 3; ++i) {
            expected[i] = 1.0 / (double(in.h[i]) * in.h[i]);
            got[i] = 1.0 / (double(out.h[i]) * out.h[i]);
        }
        // Repeated sizes leave the axes free to turn, and their order may change as well. Hence
        // sorted values and the rebuilt tensor are compared, not the directions.
        std::sort(expected, expected + 3);
        std::sort(got, got + 3);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], 1e-6 * expected[2]) << n;
        // Sizes 0.01 and 10 have the eigenvalues 10000 and 0.01. The tolerance of 1e-6 times the
        // largest is then 0.01, as much as the small eigenvalue itself, so the large size cannot
        // be recovered closely and this check is left to moderate ranges.
        if (compare_sizes) {
            float hs[3] = {in.h[0], in.h[1], in.h[2]}, ho[3] = {out.h[0], out.h[1], out.h[2]};
            std::sort(hs, hs + 3);
            std::sort(ho, ho + 3);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(ho[i], hs[i], 1e-6 * hs[i]) << n;
        }
        float A2[6];
        ASSERT_EQ(aniso_to_tensor(&out, A2), 0);
        // In a tensor with positive eigenvalues no entry exceeds the largest diagonal one, so that
        // entry measures the whole tensor.
        const double scale = std::max({std::fabs(A[0]), std::fabs(A[3]), std::fabs(A[5])});
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(A2[i], A[i], tensor_tolerance * scale) << n << " entry " << i;
    }
    EXPECT_EQ(failures, 0);
}

TEST(AnisoTensor, RoundTripsOverThreeDecadesOfSizes) { round_trips(0.01, 10.0, false, 1e-5); }
// Sizes between 1 and 2 give eigenvalues between 0.25 and 1, close enough together for the sizes
// themselves to be compared.
TEST(AnisoTensor, RoundTripsWithModerateAnisotropy) { round_trips(1.0, 2.0, true, 1e-6); }

}  // namespace
