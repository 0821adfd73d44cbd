// The triangles of a patch's support: the sampling pattern, the sizes handed
// to the triangle domain mesher, the triangles kept from its result, and
// their recursive refinement into four while the surface leaves them.
#include <cmath>
#include <initializer_list>
#include <cstdio>
#include <cstring>

#include "classic/model/supports.h"
#include "classic/model/support_work.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

using namespace support_work;

namespace {

// Fills a patch boundary with triangles and splits them until surface samples stay within a
// tolerance of the flat pieces. support_pattern prepares the samples by subdividing a reference
// triangle in the shared work arrays, so it must not run while a patch is being built. For each
// patch the points get sizes, the mesher runs, its triangles are compacted and tied to boundary
// edges, and refine_support_triangle splits them recursively. Triangles on the boundary are
// sampled through a trial subdivision numbered like the reference one. A triangle flag holds a
// signed boundary edge number, or 0 for an inner side.
constexpr int32_t pattern_levels = 3;        // subdivisions of the reference triangle
constexpr int32_t pattern_steps = 8;         // 2^pattern_levels steps per side
constexpr int32_t pattern_centroid = 67;     // the point appended at the reference centroid
// A distance of 0.001, far below the 1/8 spacing of the pattern, so it absorbs rounding without
// matching a neighbouring point.
constexpr double pattern_match2 = 1e-06;     // squared uv distance of a pattern entry to its point
constexpr int32_t trial_centre_first = 4;    // pattern entries whose points estimate a curved centroid
constexpr int32_t trial_centre_last = 6;
constexpr double no_length = 1e38;
constexpr double empty_box = 1e38;
constexpr int32_t verb_lengths = 50;

double distance2_3d(const double a[3], const double b[3])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

void blend3(const double lambda[3], const double *a, const double *b, const double *c, double out[3])
{
    for (int k = 0; k < 3; ++k) out[k] = lambda[0] * a[k] + lambda[1] * b[k] + lambda[2] * c[k];
}

// ---- Sampling pattern --------------------------------------------------------------------

struct pattern_point {
    double lambda[3];
    double key;
};

// Entries 4..45: the points of the reference triangle at steps of 1/8, edge
// midpoints excluded, from the centroid outwards (exchange sort on the
// squared distance to the centroid).
void sorted_reference_points(pattern_point points[SUPPORT_PATTERN_SIZE - 4])
{
    const double s = std::sqrt(3.0) * 0.5;
    const double cx = 0.5, cy = s / 3.0;
    int32_t n = 0;
    constexpr int32_t half = pattern_steps / 2;
    for (int32_t i = 0; i <= pattern_steps; ++i) {
        for (int32_t j = 0; j <= pattern_steps - i; ++j) {
            // Nine steps per side give 45 points, and 42 remain without the midpoints, which
            // support_pattern puts in entries 1 to 3 itself.
            if ((i == 0 && j == half) || (i == half && j == 0) || (i == half && j == half)) continue;
            const double a = i / static_cast<double>(pattern_steps), b = j / static_cast<double>(pattern_steps);
            const double c = (1.0 - a) - b;
            // Uses the same corners as reference_subdivision: (0, 0), (1, 0) and (0.5, s).
            const double x = b + 0.5 * c, y = s * c;
            points[n++] = pattern_point{{a, b, 1.0 - a - b}, (x - cx) * (x - cx) + (y - cy) * (y - cy)};
        }
    }
    for (int32_t i = 0; i + 1 < n; ++i)
        for (int32_t j = i + 1; j < n; ++j)
            if (points[j].key < points[i].key) {
                const pattern_point swap = points[i];
                points[i] = points[j];
                points[j] = swap;
            }
}

// The working support of patch 1 set to the reference triangle, subdivided
// three levels, with its centroid appended as point 67.
void reference_subdivision(tvw *w)
{
    const double s = std::sqrt(3.0) * 0.5;
    tsmo_support &sup = support(w, 1);
    const double corners[3][2] = {{0.0, 0.0}, {1.0, 0.0}, {0.5, s}};
    for (int32_t p = 1; p <= 3; ++p) set_uv(w, p, corners[p - 1]);
    sup.np = 3;
    sup.ne = 0;
    sup.nt = 1;
    kvtms_triangle &t = triangle(w, 1);
    t.v[0] = 1;
    t.v[1] = 2;
    t.v[2] = 3;
    // With no boundary edge under any side, every split takes plain midpoints and adds no edge.
    t.flag[0] = t.flag[1] = t.flag[2] = 0;
    for (int32_t level = 0; level < pattern_levels; ++level) {
        // Frozen for the level, since each split appends three triangles: 1, 4, 16, then 64.
        // Neighbours do not share midpoints, so the levels add 3, 12 and 48 points and the count
        // goes from 3 to 66.
        const int32_t nt = sup.nt;
        for (int32_t it = 1; it <= nt; ++it) {
            make_4_subtriangles_p1(w, 1, it, 0);
            if (failed(w)) return;
        }
    }
    // Points count from 1, so the new number has to stay below the capacity.
    if (sup.np + 1 >= w->msh->vx_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "np %d > max %d\n", sup.np + 1, max_points(w));
        return;
    }
    const double centroid[2] = {0.5, s / 3.0};
    set_uv(w, ++sup.np, centroid);
}

// ---- Trial subdivision of a boundary triangle ------------------------------------------------

struct saved_triangle {
    int32_t np, ne, nt;
    int32_t v[3];
    int32_t flag[3];
    int32_t second[3];  // second point and end parameter of each boundary edge under an edge
    double tb[3];
};

// Keeps what a subdivision of triangle it can overwrite: the counts, the triangle itself and the
// far end of each boundary edge under it. A split shortens an existing edge at its b end only, so
// its a, its start parameter and its curve need no copy.
saved_triangle save_triangle(tvw *w, int32_t is, int32_t it)
{
    const tsmo_support &s = support(w, is);
    const kvtms_triangle &t = triangle(w, it);
    saved_triangle saved{s.np, s.ne, s.nt, {t.v[0], t.v[1], t.v[2]}, {t.flag[0], t.flag[1], t.flag[2]}, {}, {}};
    for (int k = 0; k < 3; ++k) {
        // The sign gives only the direction of the side; the magnitude is the edge number.
        const int32_t r = t.flag[k] < 0 ? -t.flag[k] : t.flag[k];
        if (r == 0) continue;
        saved.second[k] = edge(w, r).b;
        saved.tb[k] = edge_tb(w, r);
    }
    return saved;
}

// Lowering the counts drops whatever was added since the save. The slots keep their contents, and
// first_deviating_sample still reads the trial points from them.
void restore_triangle(tvw *w, int32_t is, int32_t it, const saved_triangle &saved)
{
    tsmo_support &s = support(w, is);
    s.np = saved.np;
    s.ne = saved.ne;
    s.nt = saved.nt;
    kvtms_triangle &t = triangle(w, it);
    for (int k = 0; k < 3; ++k) {
        t.v[k] = saved.v[k];
        t.flag[k] = saved.flag[k];
    }
    for (int k = 0; k < 3; ++k) {
        const int32_t r = saved.flag[k] < 0 ? -saved.flag[k] : saved.flag[k];
        if (r == 0) continue;
        edge(w, r).b = saved.second[k];
        edge_tb(w, r) = saved.tb[k];
    }
}

// Three levels of splits of triangle it and its descendants, then the
// estimate of the curved triangle's centroid; the points stay in the vertex
// array beyond the counts restored afterwards.
void trial_subdivision(tvw *w, int32_t is, int32_t it, const int32_t *order_c, const saved_triangle &saved)
{
    tsmo_support &s = support(w, is);
    for (int32_t level = 0; level < pattern_levels; ++level) {
        // The splits run in the same order as in reference_subdivision, with triangle it in the
        // place of triangle 1, so the point numbers correspond. Reference points 1 to 3 are the
        // corners, and reference point 4 is saved.np + 1 here, which is why saved.np - 3 is added
        // to the table's numbers.
        const int32_t nt = s.nt;
        make_4_subtriangles_p1(w, is, it, 0);
        if (failed(w)) return;
        for (int32_t t = saved.nt + 1; t <= nt; ++t) {
            make_4_subtriangles_p1(w, is, t, 0);
            if (failed(w)) return;
        }
    }
    // The reference centroid is point 67, so centre is saved.np + 64, the first slot after the 63
    // points of the trial.
    const int32_t centre = saved.np - 3 + order_c[0];
    if (centre >= w->msh->vx_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "np %d > max %d\n", centre, max_points(w));
        return;
    }
    // The three samples nearest the centroid have the weights 3/8, 3/8 and 2/8 in some order, and
    // these average to 1/3 each. Their mean therefore stands in for the centroid and follows the
    // curved sides.
    double mean[2] = {0.0, 0.0};
    for (int32_t k = trial_centre_first; k <= trial_centre_last; ++k) {
        const double *uv = uv_of(w, saved.np - 3 + order_c[k]);
        mean[0] += uv[0];
        mean[1] += uv[1];
    }
    constexpr double count = trial_centre_last - trial_centre_first + 1;
    mean[0] /= count;
    mean[1] /= count;
    set_uv(w, centre, mean);
}

// The first sample of the pattern where the surface leaves the flat
// triangle by more than the tolerance; -1 when none (or on an error).
int32_t first_deviating_sample(tvw *w, int32_t is, int32_t it, const double *xyz, const double *order_d,
                               const int32_t *order_c, int32_t trial_np)
{
    // Squared to match distance2_3d, which takes no root.
    const double D = w->tvsenv.eps_sup3d_d * w->tvsenv.eps_sup3d_d;
    const kvtms_triangle &t = triangle(w, it);
    const double *a = uv_of(w, t.v[0]), *b = uv_of(w, t.v[1]), *c = uv_of(w, t.v[2]);
    const double *A3 = xyz + 3 * (t.v[0] - 1), *B3 = xyz + 3 * (t.v[1] - 1), *C3 = xyz + 3 * (t.v[2] - 1);
    for (int32_t k = 0; k < SUPPORT_PATTERN_SAMPLES; ++k) {
        double lambda[3], uv[2];
        // A negative trial_np marks a triangle without boundary sides, whose samples follow
        // directly from the weights. Otherwise the sample is a trial point, and its weights are
        // looked up in the flat uv triangle; beyond a curved side they are those of the nearest
        // edge.
        if (trial_np < 0) {
            for (int i = 0; i < 3; ++i) lambda[i] = order_d[3 * k + i];
            uv[0] = lambda[0] * a[0] + lambda[1] * b[0] + lambda[2] * c[0];
            uv[1] = lambda[0] * a[1] + lambda[1] * b[1] + lambda[2] * c[1];
        } else {
            get_uv(w, trial_np - 3 + order_c[k], uv);
            double d2 = 0.0;
            locate_in_triangle_2d(uv, a, b, c, &d2, lambda);
        }
        double P3[3], F[3];
        surface_point(w, is, uv, P3);
        // The same value as for no deviation, so the caller must test failed() before it uses the
        // result.
        if (failed(w)) return -1;
        blend3(lambda, A3, B3, C3, F);
        // The surface point is compared with the flat triangle at the same weights. The centroid
        // and the edge midpoints come first, and the first excess ends the loop, which spares the
        // remaining surface evaluations.
        if (distance2_3d(P3, F) > D) return k;
    }
    return -1;
}

// Writes the 2D error dump of a failed split (with `intermedfile` only) and
// keeps the split's error unless the writer failed with its own.
void dump_failed_split(tvw *w, int32_t is, const double *xyz)
{
    if (w->tvsenv.intermedfile != 1) return;
    // Set aside because failed() must show afterwards whether the writer raised an error of its
    // own.
    const tvw_error kept = w->err;
    tvw_clear_error(w);
    if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-%d-support%d%d-err-2d.mesh", w->prefix,
                         face_reference(w, is), 0, 1) == 0)
        write_support_step(w, is, 1, 2, xyz);
    if (!failed(w)) w->err = kept;
}

// ---- make_4_subtriangles_p1 ------------------------------------------------------------

// Splits edge k of the triangle (points p, q, boundary edge reference r) at a
// new point m: the references of its two halves in `first`, `second`.
void split_triangle_edge(tvw *w, int32_t is, int32_t it, int32_t p, int32_t q, int32_t r, int32_t m, int32_t *first,
                         int32_t *second)
{
    tsmo_support &s = support(w, is);
    *first = *second = 0;
    // An inner side gets its straight midpoint. The neighbour across it makes a point of its own
    // when it is split, so one place can have several point numbers.
    if (r == 0) {
        const double *up = uv_of(w, p), *uq = uv_of(w, q);
        // Only ends that coincide exactly are refused here; flipped or flat children are left to
        // the area test in make_4_subtriangles_p1.
        if (up[0] == uq[0] && up[1] == uq[1]) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_GEOMETRY, "flat triangle is %d it %d\n", is, it);
            return;
        }
        const double mid[2] = {(up[0] + uq[0]) * 0.5, (up[1] + uq[1]) * 0.5};
        set_uv(w, m, mid);
        return;
    }
    const int32_t e = r < 0 ? -r : r;
    s.ne += 1;
    // Two limits apply: the permitted number of edges, and the allocated slots, where numbers from
    // 1 must stay below ee_cap.
    if (s.ne > max_edges(w) || s.ne >= w->msh->ee_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "ne %d > max %d\n", s.ne, max_edges(w));
        return;
    }
    const int32_t n = s.ne;
    kvtms_edge &old = edge(w, e);
    double uvA[2], uvB[2], uv[2], t = 0.0;
    get_uv(w, old.a, uvA);
    get_uv(w, old.b, uvB);
    // The new point comes with its curve parameter t, which ends one half of the edge and starts
    // the other.
    curve_arc_midpoint(w, is, edge_curve(w, e), edge_ta(w, e), edge_tb(w, e), uvA, uvB, &t, uv);
    if (failed(w)) return;
    set_uv(w, m, uv);
    kvtms_edge &added = edge(w, n);
    // The slot may still hold an edge from an abandoned trial, so it is cleared before it is
    // filled.
    added = kvtms_edge{};
    added.a = m;
    added.b = old.b;
    added.ref = old.ref;
    edge_ta(w, n) = t;
    edge_tb(w, n) = edge_tb(w, e);
    edge_curve(w, n) = edge_curve(w, e);
    edge_done(w, n) = 0;
    // The old edge may be shortened only now, after the new one has copied its b and its end
    // parameter. Edge e then runs from a to m, and edge n from m to the former b.
    old.b = m;
    edge_tb(w, e) = t;
    // The first half touches p, the second q. A positive r runs along the edge, so e comes first.
    // A negative r runs against it: r = -5 with a new edge 13 gives -13 and -5.
    if (r > 0) {
        *first = e;
        *second = n;
    } else {
        *first = -n;
        *second = r;
    }
}

// Positive when the corners run counterclockwise in the parameter plane.
double signed_area(tvw *w, const kvtms_triangle &t)
{
    const double *p = uv_of(w, t.v[0]), *q = uv_of(w, t.v[1]), *r = uv_of(w, t.v[2]);
    return ((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])) * 0.5;
}

// Flag k belongs to the side from v[k] to the next corner, so flag[2] is for the side back to
// v[0]. The other fields of the slot are left alone.
void set_triangle(kvtms_triangle &t, int32_t a, int32_t b, int32_t c, int32_t ra, int32_t rb, int32_t rc)
{
    t.v[0] = a;
    t.v[1] = b;
    t.v[2] = c;
    t.flag[0] = ra;
    t.flag[1] = rb;
    t.flag[2] = rc;
}

}  // namespace

// Turns triangle it into its own middle triangle and appends the three corner triangles. A
// successful split adds exactly three points, one per side, and one edge per boundary side.
// refine_support_triangle relies on the new points and triangles being the last three of each.
void make_4_subtriangles_p1(tvw *w, int32_t is, int32_t it, int32_t /*conforming*/)
{
    tsmo_support &s = support(w, is);
    // Room for points and triangles is tested before anything changes; edges are tested one at a
    // time as the sides are split.
    if (s.np + 3 > max_points(w) || s.np + 3 >= w->msh->vx_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "np %d > max %d\n", s.np, max_points(w));
        return;
    }
    if (s.nt + 3 > max_triangles(w) || s.nt + 3 >= w->msh->sx_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "nt %d > max %d\n", s.nt,
                      static_cast<int32_t>(max_triangles(w)));
        return;
    }
    const int32_t np0 = s.np, ne0 = s.ne, nt0 = s.nt;
    // A copy, because slot it is overwritten below while the old corners and flags are still
    // needed.
    const kvtms_triangle parent = triangle(w, it);
    const int32_t *p = parent.v;
    int32_t m[3], first[3], second[3];
    for (int k = 0; k < 3; ++k) {
        m[k] = ++s.np;
        split_triangle_edge(w, is, it, p[k], p[(k + 1) % 3], parent.flag[k], m[k], &first[k], &second[k]);
        if (failed(w)) return;
    }
    set_triangle(triangle(w, it), m[0], m[1], m[2], 0, 0, 0);
    // Each corner triangle keeps the parent's orientation and takes the two half sides that meet
    // at its corner: for p[0] the first half of side 0 and the second half of side 2. The side
    // facing the middle triangle is inner, hence 0.
    set_triangle(triangle(w, nt0 + 1), p[0], m[0], m[2], first[0], 0, second[2]);
    set_triangle(triangle(w, nt0 + 2), p[1], m[1], m[0], first[1], 0, second[0]);
    set_triangle(triangle(w, nt0 + 3), p[2], m[2], m[1], first[2], 0, second[1]);
    s.nt = nt0 + 3;
    for (int32_t t : {nt0 + 3, nt0 + 2, nt0 + 1, it}) {
        // A midpoint taken on a curve can lie so far off the chord that a child flips. Testing for
        // greater than zero sends a NaN area to the error as well.
        if (signed_area(w, triangle(w, t)) > 0.0) continue;
        const kvtms_triangle &bad = triangle(w, t);
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_GEOMETRY,
                      "make_4_subtriangles_p1: triangle is not P1-valid -- is %d it %d vertices %d %d %d\n", is, t,
                      bad.v[0], bad.v[1], bad.v[2]);
        // Comes after the message, which reads the corners of the rejected child; that child may
        // be slot it, rewritten just below.
        s.np = np0;
        s.ne = ne0;
        s.nt = nt0;
        kvtms_triangle &back = triangle(w, it);
        for (int k = 0; k < 3; ++k) {
            back.v[k] = parent.v[k];
            back.flag[k] = parent.flag[k];
        }
        return;
    }
}

// Fills two tables with a common index: order_d holds the weights of a sample, order_c the number
// of the same point in the reference subdivision. On success the caller owns both arrays; after an
// error neither stays allocated. Work points and triangles are overwritten from slot 1 on.
void support_pattern(tvw *w, double **order_d, int32_t **order_c)
{
    *order_d = static_cast<double *>(norvane_calloc(3 * SUPPORT_PATTERN_SIZE, sizeof(double)));
    if (!*order_d) {
        tvw_set_malloc_error(w, source_file, __LINE__, "support_order_d", 3 * SUPPORT_PATTERN_SIZE);
        return;
    }
    *order_c = static_cast<int32_t *>(norvane_calloc(SUPPORT_PATTERN_SIZE, sizeof(int32_t)));
    if (!*order_c) {
        tvw_set_malloc_error(w, source_file, __LINE__, "support_order_c", SUPPORT_PATTERN_SIZE);
        norvane_free(*order_d);
        *order_d = nullptr;
        return;
    }
    double *d = *order_d;
    const double third = 1.0 / 3.0;
    // Entry 0 is the centroid; entries 1 to 3 are the midpoints of the sides (b, c), (a, c) and
    // (a, b).
    const double heads[4][3] = {{third, third, third}, {0.0, 0.5, 0.5}, {0.5, 0.0, 0.5}, {0.5, 0.5, 0.0}};
    std::memcpy(d, heads, sizeof(heads));
    pattern_point points[SUPPORT_PATTERN_SIZE - 4];
    sorted_reference_points(points);
    for (int32_t k = 4; k < SUPPORT_PATTERN_SIZE; ++k)
        for (int i = 0; i < 3; ++i) d[3 * k + i] = points[k - 4].lambda[i];

    // The subdivision runs on the counts of patch 1, which are put back.
    tsmo_support &sup = support(w, 1);
    const tsmo_support kept = sup;
    reference_subdivision(w);
    const int32_t count = sup.np;
    // Done before any test for an error, so the record of patch 1 gets its counts back in either
    // case.
    sup.np = kept.np;
    sup.ne = kept.ne;
    sup.nt = kept.nt;
    const double s = std::sqrt(3.0) * 0.5;
    for (int32_t k = 0; k < SUPPORT_PATTERN_SIZE && !failed(w); ++k) {
        // Weights turned into a position in the reference triangle: entry 1, (0, 0.5, 0.5), gives
        // x = 0.75 and y of about 0.433.
        const double x = d[3 * k + 1] + 0.5 * d[3 * k + 2], y = s * d[3 * k + 2];
        int32_t found = 0;
        // Where several points share a place, the lowest number is taken.
        for (int32_t i = 1; i <= count && found == 0; ++i) {
            const double *uv = uv_of(w, i);
            if ((uv[0] - x) * (uv[0] - x) + (uv[1] - y) * (uv[1] - y) <= pattern_match2) found = i;
        }
        if (found == 0) tvw_set_error(w, source_file, __LINE__, TVW_ERR_GEOMETRY, "point %d not found\n", k);
        (*order_c)[k] = found;
    }
    if (failed(w)) {
        norvane_free(*order_d);
        norvane_free(*order_c);
        *order_d = nullptr;
        *order_c = nullptr;
    }
}

void build_support_one_patch(tvw *w, int32_t is)
{
    const tsmo_support &s = support(w, is);
    kvtms_vertex *vx = w->msh->vx;
    // Until the last loop, m11 holds the sum and m12 the number of the boundary edge lengths at a
    // point.
    for (int32_t p = 1; p <= s.np; ++p) vx[p].m11 = vx[p].m12 = 0.0;
    double shortest = no_length, longest = 0.0;
    for (int32_t e = 1; e <= s.ne; ++e) {
        const kvtms_edge &x = edge(w, e);
        const double *a = uv_of(w, x.a), *b = uv_of(w, x.b);
        const double L = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]));
        for (int32_t p : {x.a, x.b}) {
            vx[p].m11 += L;
            vx[p].m12 += 1.0;
        }
        if (L < shortest) shortest = L;
        if (L > longest) longest = L;
    }
    if (w->env.verb >= verb_lengths)
        tvw_sendf(w, 0, "build_support_one_patch: shortest edge %g - longest edge %g\n", shortest, longest);
    // A point whose edges all have length 0 would get h = 0 and an infinite metric, so one such
    // edge ends the step.
    if (shortest == 0.0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_GEOMETRY, "at least one boundary edge is of length 0\n");
        return;
    }
    for (int32_t p = 1; p <= s.np; ++p) {
        kvtms_vertex &v = vx[p];
        // The mean length of the edges at the point, or the shortest edge for a point on none.
        // Lengths 0.1 and 0.3 give h = 0.2 and q = 25, the same in all directions because m12
        // becomes 0.
        const double h = v.m12 > 0.0 ? v.m11 / v.m12 : shortest;
        const double q = 1.0 / (h * h);
        v.m11 = q;
        v.m12 = 0.0;
        v.m22 = q;
        // The determinant of this metric is q * q, so its root is q.
        v.sqrtdet = q;
        v.h = h;
    }
}

void triangulate_support(tvw *w, int32_t is)
{
    const tsmo_support &s = support(w, is);
    kv2d_env &env = w->env;
    env.insert = 1;
    env.is = is;
    env.adapt = 0;
    env.bg = 0;
    env.rigid = 0;
    env.metric_flag = 0;
    env.geom_flag = 0;
    std::snprintf(env.element_mc, sizeof(env.element_mc), "%s", "p1");
    kvtms_msh *m = w->msh;
    // The points already sit in the mesher's vertex array, so only the counts and the box are
    // passed on.
    m->nv = s.np;
    m->ne = s.ne;
    m->nsd = -1;
    // The box starts inside out, so the first point sets all four limits.
    double umin = empty_box, umax = -empty_box, vmin = empty_box, vmax = -empty_box;
    for (int32_t p = 1; p <= s.np; ++p) {
        const double *uv = uv_of(w, p);
        umin = std::fmin(umin, uv[0]);
        umax = std::fmax(umax, uv[0]);
        vmin = std::fmin(vmin, uv[1]);
        vmax = std::fmax(vmax, uv[1]);
    }
    m->umin = umin;
    m->umax = umax;
    m->vmin = vmin;
    m->vmax = vmax;
    m->boundary_metric_count = s.np;
    m->boundary_metric_components = 1;
    // A support is linear whatever elements the computation asks for: the
    // mesher would refuse linear boundary edges for quadratic elements.
    char element[sizeof(env.element)];
    // The whole buffer is saved, and it is put back after the mesher returns, whether or not that
    // failed.
    std::memcpy(element, env.element, sizeof(element));
    std::snprintf(env.element, sizeof(env.element), "%s", "p1");
    kvtms_mesh(w);
    std::memcpy(env.element, element, sizeof(element));
}

// Makes the mesher's result the working support. On entry s.np must still be the number of
// boundary points, since it separates them from the points the mesher added. The new counts are
// set last, once every position has been computed.
void renumber_support_triangles(tvw *w, int32_t is, double *xyz)
{
    tsmo_support &s = support(w, is);
    kvtms_msh *m = w->msh;
    const int32_t inputs = s.np;  // the boundary points handed to the mesher
    int32_t *renum = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(m->nt) + 1, sizeof(int32_t)));
    if (!renum) {
        tvw_set_malloc_error(w, source_file, __LINE__, "renum", static_cast<long long>(m->nt) + 1);
        return;
    }
    int32_t kept = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &x = m->sx[t];
        if (x.ref < 1 || x.ref > m->nsd || x.mark == -1) continue;
        renum[t] = ++kept;
        // kept never exceeds t, so a triangle not yet read is never overwritten; when the two are
        // equal, both references name the same slot.
        kvtms_triangle &to = m->sx[kept];
        const int32_t v[3] = {x.v[0], x.v[1], x.v[2]};
        for (int k = 0; k < 3; ++k) to.v[k] = v[k];
    }
    norvane_free(renum);
    // The boundary edges leaving each input point, by increasing number: the
    // first edge (p, q) and the first (q, p) are found in p's and q's lists.
    const int64_t heads = static_cast<int64_t>(inputs) + 2;
    int32_t *start = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(heads + s.ne), sizeof(int32_t)));
    if (!start) {
        tvw_set_malloc_error(w, source_file, __LINE__, "renum_edges", heads + s.ne);
        return;
    }
    int32_t *list = start + heads;
    // Counted one place higher, so that the sums below give the starts. Three edges leaving points
    // 1, 1 and 2 make start[1], start[2] and start[3] equal to 0, 2 and 3.
    for (int32_t e = 1; e <= s.ne; ++e) start[edge(w, e).a + 1] += 1;
    for (int32_t p = 1; p <= inputs + 1; ++p) start[p] += start[p - 1];
    for (int32_t e = 1; e <= s.ne; ++e) list[start[edge(w, e).a]++] = e;
    // Filling the list moved each start to that of the next point; shifting by one place undoes
    // this.
    for (int32_t p = inputs + 1; p >= 1; --p) start[p] = start[p - 1];
    start[0] = 0;
    auto first_edge = [&](int32_t p, int32_t q) {
        for (int32_t k = start[p]; k < start[p + 1]; ++k)
            if (edge(w, list[k]).b == q) return list[k];
        return 0;
    };
    for (int32_t t = 1; t <= kept; ++t) {
        kvtms_triangle &x = m->sx[t];
        for (int k = 0; k < 3; ++k) {
            const int32_t p = x.v[k], q = x.v[(k + 1) % 3];
            x.flag[k] = 0;
            // A point added by the mesher ends no boundary edge, so the side is an inner one.
            if (p > inputs || q > inputs) continue;
            const int32_t along = first_edge(p, q), against = first_edge(q, p);
            // If edges exist in both directions, the lower number wins. The sign records the
            // direction: for p = 3 and q = 4, an edge 7 that runs from 4 to 3 gives -7.
            if (along != 0 && (against == 0 || along < against)) x.flag[k] = along;
            else if (against != 0) x.flag[k] = -against;
        }
    }
    norvane_free(start);
    // Only the added points are evaluated; the boundary points keep the positions they have in
    // xyz.
    for (int32_t p = inputs + 1; p <= m->nv; ++p) {
        surface_point(w, is, uv_of(w, p), xyz_of(xyz, p));
        if (failed(w)) return;
    }
    s.np = m->nv;
    s.nt = kept;
}

// Splits triangle it if a sample leaves the flat piece, then treats the four children the same
// way. The recursion has no depth limit of its own: it ends when the samples stay within the
// tolerance, or with an error when points, edges or triangles run out.
void refine_support_triangle(tvw *w, int32_t is, int32_t it, double *xyz, const double *order_d,
                             const int32_t *order_c, int32_t /*last*/)
{
    const kvtms_triangle &t = triangle(w, it);
    int32_t deviating = -1;
    // Such a triangle splits at straight midpoints, so its samples need no trial subdivision.
    if (t.flag[0] == 0 && t.flag[1] == 0 && t.flag[2] == 0) {
        deviating = first_deviating_sample(w, is, it, xyz, order_d, order_c, -1);
    } else {
        const saved_triangle saved = save_triangle(w, is, it);
        trial_subdivision(w, is, it, order_c, saved);
        const bool trial_failed = failed(w);
        // Undone before the result is judged, because the deviation is measured against the
        // undivided triangle.
        restore_triangle(w, is, it, saved);
        if (trial_failed) {
            // A failed trial does not stop the patch: the error is cleared and the triangle stays
            // as it is.
            tvw_sendf(w, 0, "Warning: cannot make 4 subtriangles - case 5 is %d it %d\n", is, it);
            tvw_clear_error(w);
            return;
        }
        deviating = first_deviating_sample(w, is, it, xyz, order_d, order_c, saved.np);
    }
    if (failed(w) || deviating < 0) return;
    make_4_subtriangles_p1(w, is, it, 0);
    if (failed(w)) {
        dump_failed_split(w, is, xyz);
        return;
    }
    const tsmo_support &s = support(w, is);
    // Taken before the recursion, which raises s.nt, so that the list below names the children of
    // this split.
    const int32_t nt1 = s.nt;
    // The children use the three new points as corners, so their positions in space must be there
    // before the children are sampled.
    for (int32_t p = s.np - 2; p <= s.np; ++p) {
        surface_point(w, is, uv_of(w, p), xyz_of(xyz, p));
        if (failed(w)) return;
    }
    for (int32_t child : {it, nt1 - 2, nt1 - 1, nt1}) {
        refine_support_triangle(w, is, child, xyz, order_d, order_c, SUPPORT_PATTERN_LAST);
        if (failed(w)) return;
    }
}
