// Inside test of the trimmed face (norvane_cad_face_check_uv) and the (u, v)
// box of a face's edges.
//
// The boundary of a face is the set of (u, v) segments of its edge handles
// (but those of internal curves):
// the support vertices of an edge when it has at least two, else its pcurve
// sampled at 64 even steps and refined where the curve leaves the chord.  A
// seam appears as two handles, a degenerated edge as short or zero-length
// segments; neither needs special care in an even-odd crossing test.
//
// The segments are indexed by horizontal slabs of the box: a query looks only
// at the slab of its v (crossings of the ray towards +u) and at the slabs
// within the tolerance (distance to the boundary).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "suite/cad_internal.h"

namespace {

constexpr int32_t kUniformSteps = 64;
constexpr int32_t kMaxRefineDepth = 5;
constexpr double kRefineRelative = 1e-5;  // chord deviation, relative to the edge's uv box
constexpr double kBoundaryRelative = 1e-12;  // rounding slack of "on the boundary", relative to the box
constexpr int32_t kMaxSlabs = 1 << 16;

struct uv_point {
    double u;
    double v;
};

bool push_segment(nv_array<double> *segments, uv_point a, uv_point b)
{
    if (!nv_array_reserve(segments, segments->count + 4)) return false;
    double *s = segments->items + segments->count;
    s[0] = a.u;
    s[1] = a.v;
    s[2] = b.u;
    s[3] = b.v;
    segments->count += 4;
    return true;
}

bool finite(uv_point p) { return std::isfinite(p.u) && std::isfinite(p.v); }

bool eval_uv(const norvane_cad_edge *edge, double t, uv_point *p)
{
    double uv[2];
    if (nv_cad_edge_eval(edge, t, uv, nullptr, nullptr) != 0) return false;
    *p = uv_point{uv[0], uv[1]};
    return finite(*p);
}

// Segments from a to b along the pcurve, halving while the midpoint is more
// than `threshold` away from the chord.
bool refine(const norvane_cad_edge *edge, double ta, uv_point a, double tb, uv_point b, double threshold,
            int32_t depth, nv_array<double> *segments)
{
    if (depth < kMaxRefineDepth && threshold > 0.0) {
        const double tm = 0.5 * (ta + tb);
        uv_point m;
        if (eval_uv(edge, tm, &m)) {
            const double du = b.u - a.u;
            const double dv = b.v - a.v;
            const double length = std::hypot(du, dv);
            const double deviation = length > 0.0 ? std::fabs((m.u - a.u) * dv - (m.v - a.v) * du) / length
                                                  : std::hypot(m.u - a.u, m.v - a.v);
            if (deviation > threshold)
                return refine(edge, ta, a, tm, m, threshold, depth + 1, segments) &&
                       refine(edge, tm, m, tb, b, threshold, depth + 1, segments);
        }
    }
    return push_segment(segments, a, b);
}

bool add_edge_segments(const norvane_cad_edge *edge, nv_array<double> *segments)
{
    const nv_cad_support &support = edge->support;
    if (support.count >= 2) {
        bool have = false;
        uv_point previous{0.0, 0.0};
        for (int32_t k = 0; k < support.count; ++k) {
            const uv_point p{support.uv[2 * k], support.uv[2 * k + 1]};
            if (!finite(p)) continue;
            if (have && !push_segment(segments, previous, p)) return false;
            previous = p;
            have = true;
        }
        return true;
    }
    double t[kUniformSteps + 1];
    uv_point p[kUniformSteps + 1];
    bool ok[kUniformSteps + 1];
    double box[4] = {HUGE_VAL, -HUGE_VAL, HUGE_VAL, -HUGE_VAL};
    for (int32_t k = 0; k <= kUniformSteps; ++k) {
        const double lambda = static_cast<double>(k) / kUniformSteps;
        t[k] = k == kUniformSteps ? edge->range[1] : (1.0 - lambda) * edge->range[0] + lambda * edge->range[1];
        ok[k] = eval_uv(edge, t[k], &p[k]);
        if (!ok[k]) continue;
        box[0] = std::min(box[0], p[k].u);
        box[1] = std::max(box[1], p[k].u);
        box[2] = std::min(box[2], p[k].v);
        box[3] = std::max(box[3], p[k].v);
    }
    const double diagonal = box[0] <= box[1] ? std::hypot(box[1] - box[0], box[3] - box[2]) : 0.0;
    const double threshold = kRefineRelative * diagonal;
    int32_t previous = -1;
    for (int32_t k = 0; k <= kUniformSteps; ++k) {
        if (!ok[k]) continue;
        if (previous >= 0) {
            // Refine only between neighbouring samples; a gap left by failed
            // evaluations is bridged by its chord.
            const double th = (k == previous + 1) ? threshold : 0.0;
            if (!refine(edge, t[previous], p[previous], t[k], p[k], th, 0, segments)) return false;
        }
        previous = k;
    }
    return true;
}

int32_t slab_of(const nv_cad_trim *trim, double v)
{
    if (!(trim->slab_height > 0.0)) return 0;
    const double x = std::floor((v - trim->slab_vmin) / trim->slab_height);
    if (!(x >= 0.0)) return 0;
    if (x >= trim->slab_count - 1) return trim->slab_count - 1;
    return static_cast<int32_t>(x);
}

int64_t count_entries(const nv_cad_trim *trim)
{
    int64_t total = 0;
    for (int32_t i = 0; i < trim->segment_count; ++i) {
        const double *s = trim->segments + 4 * i;
        total += slab_of(trim, std::max(s[1], s[3])) - slab_of(trim, std::min(s[1], s[3])) + 1;
    }
    return total;
}

void set_slabs(nv_cad_trim *trim, int32_t count)
{
    const double height = trim->box[3] - trim->box[2];
    trim->slab_vmin = trim->box[2];
    if (height > 0.0 && count > 1) {
        trim->slab_count = count;
        trim->slab_height = height / count;
    } else {
        trim->slab_count = 1;
        trim->slab_height = 0.0;
    }
}

nv_cad_trim *build_trim(norvane_cad_face *face)
{
    nv_array<double> segments{};
    for (int32_t i = 0; i < face->edges.count; ++i) {
        // An internal curve lies inside the face: it bounds nothing.
        if (face->edges.items[i]->properties & NORVANE_CAD_EDGE_PROPERTY_INTERNAL) continue;
        if (!add_edge_segments(face->edges.items[i], &segments)) {
            nv_array_free(&segments);
            return nullptr;
        }
    }
    nv_cad_trim *trim = nv_new_record<nv_cad_trim>();
    if (!trim) {
        nv_array_free(&segments);
        return nullptr;
    }
    trim->segment_count = segments.count / 4;
    trim->segments = segments.items;  // handed over (null when there is none)
    if (trim->segment_count == 0) return trim;

    double *box = trim->box;
    box[0] = box[2] = HUGE_VAL;
    box[1] = box[3] = -HUGE_VAL;
    for (int32_t i = 0; i < 2 * trim->segment_count; ++i) {
        const double u = trim->segments[2 * i];
        const double v = trim->segments[2 * i + 1];
        box[0] = std::min(box[0], u);
        box[1] = std::max(box[1], u);
        box[2] = std::min(box[2], v);
        box[3] = std::max(box[3], v);
    }

    // About one slab per segment, fewer when long segments would make the
    // index much larger than the segment list.
    int32_t count = std::min(std::max(trim->segment_count, 1), kMaxSlabs);
    set_slabs(trim, count);
    int64_t entries = count_entries(trim);
    const int64_t budget = 16 * static_cast<int64_t>(trim->segment_count) + 4096;
    while (entries > budget && trim->slab_count > 1) {
        set_slabs(trim, trim->slab_count / 2);
        entries = count_entries(trim);
    }
    trim->slab_start =
        static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(trim->slab_count) + 1, sizeof(int32_t)));
    trim->slab_items = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(entries) * sizeof(int32_t)));
    if (!trim->slab_start || !trim->slab_items) {
        nv_cad_trim_free(trim);
        return nullptr;
    }
    int32_t *start = trim->slab_start;
    for (int32_t i = 0; i < trim->segment_count; ++i) {
        const double *s = trim->segments + 4 * i;
        const int32_t hi = slab_of(trim, std::max(s[1], s[3]));
        for (int32_t k = slab_of(trim, std::min(s[1], s[3])); k <= hi; ++k) ++start[k + 1];
    }
    for (int32_t k = 0; k < trim->slab_count; ++k) start[k + 1] += start[k];
    nv_scratch<int32_t> fill(static_cast<size_t>(trim->slab_count));
    if (!fill.ok()) {
        nv_cad_trim_free(trim);
        return nullptr;
    }
    for (int32_t i = 0; i < trim->segment_count; ++i) {
        const double *s = trim->segments + 4 * i;
        const int32_t hi = slab_of(trim, std::max(s[1], s[3]));
        for (int32_t k = slab_of(trim, std::min(s[1], s[3])); k <= hi; ++k)
            trim->slab_items[start[k] + fill[static_cast<size_t>(k)]++] = i;
    }
    return trim;
}

double distance2_to_segment(double u, double v, const double *s)
{
    const double du = s[2] - s[0];
    const double dv = s[3] - s[1];
    const double length2 = du * du + dv * dv;
    double lambda = 0.0;
    if (length2 > 0.0) lambda = std::min(1.0, std::max(0.0, ((u - s[0]) * du + (v - s[1]) * dv) / length2));
    const double eu = s[0] + lambda * du - u;
    const double ev = s[1] + lambda * dv - v;
    return eu * eu + ev * ev;
}

// Inside the loops (or within `tolerance` of them), for a point already in
// the loops' period window.
bool inside_loops(const nv_cad_trim *trim, double u, double v, double tolerance)
{
    const double *box = trim->box;
    if (u < box[0] - tolerance || u > box[1] + tolerance || v < box[2] - tolerance || v > box[3] + tolerance)
        return false;
    const double tol2 = tolerance * tolerance;
    const int32_t *items = trim->slab_items;
    const int32_t *start = trim->slab_start;
    const int32_t lo = slab_of(trim, v - tolerance);
    const int32_t hi = slab_of(trim, v + tolerance);
    for (int32_t k = lo; k <= hi; ++k)
        for (int32_t j = start[k]; j < start[k + 1]; ++j)
            if (distance2_to_segment(u, v, trim->segments + 4 * items[j]) <= tol2) return true;
    bool inside = false;
    const int32_t k = slab_of(trim, v);
    for (int32_t j = start[k]; j < start[k + 1]; ++j) {
        const double *s = trim->segments + 4 * items[j];
        if ((s[1] > v) == (s[3] > v)) continue;
        const double x = s[0] + (v - s[1]) * (s[2] - s[0]) / (s[3] - s[1]);
        if (x > u) inside = !inside;
    }
    return inside;
}

// The copies of x shifted by whole periods that fall in [lo, hi] (at most
// `capacity`); x itself when the direction is not periodic.
int32_t period_candidates(double x, bool periodic, double period, double lo, double hi, double *out,
                          int32_t capacity)
{
    if (!periodic || !(period > 0.0)) {
        out[0] = x;
        return 1;
    }
    double first = lo + std::fmod(x - lo, period);
    if (first < lo) first += period;
    double y = first;
    int32_t count = 0;
    while (count < capacity && y <= hi) {
        if (y >= lo) out[count++] = y;
        y += period;
    }
    if (count == 0) out[count++] = first;
    return count;
}

}  // namespace

void nv_cad_trim_free(nv_cad_trim *trim)
{
    if (!trim) return;
    norvane_free(trim->segments);
    norvane_free(trim->slab_start);
    norvane_free(trim->slab_items);
    norvane_free(trim);
}

void nv_cad_face_invalidate_trim(norvane_cad_face *face)
{
    nv_cad_trim_free(face->trim.exchange(nullptr, std::memory_order_acq_rel));
}

const nv_cad_trim *nv_cad_face_get_trim(norvane_cad_face *face)
{
    nv_cad_trim *trim = face->trim.load(std::memory_order_acquire);
    if (trim) return trim;
    trim = build_trim(face);
    if (!trim) return nullptr;
    nv_cad_trim *expected = nullptr;
    if (!face->trim.compare_exchange_strong(expected, trim, std::memory_order_acq_rel, std::memory_order_acquire)) {
        // Another thread published its copy first.
        nv_cad_trim_free(trim);
        return expected;
    }
    return trim;
}

extern "C" {

int norvane_cad_face_check_uv(norvane_cad_face *face, const double uv[2], double tolerance, int32_t *inside)
{
    if (!face || !uv || !std::isfinite(uv[0]) || !std::isfinite(uv[1]) || !(tolerance >= 0.0)) return -1;
    const bool pu = face->has_periodicity && face->u_periodic;
    const bool pv = face->has_periodicity && face->v_periodic;
    const nv_cad_trim *trim = nullptr;
    if (face->edges.count > 0) {
        trim = nv_cad_face_get_trim(face);
        if (!trim) return -5;
    }
    int32_t answer = 0;
    if (!trim || trim->segment_count == 0) {
        double range[4];
        const int status = nv_cad_face_effective_range(face, range);
        if (status != 0) return status;
        const bool in_u = pu || (uv[0] >= range[0] - tolerance && uv[0] <= range[1] + tolerance);
        const bool in_v = pv || (uv[1] >= range[2] - tolerance && uv[1] <= range[3] + tolerance);
        answer = in_u && in_v ? 1 : 0;
    } else {
        const double *box = trim->box;
        const double slack =
            std::max(tolerance, kBoundaryRelative * ((box[1] - box[0]) + (box[3] - box[2])));
        double us[4];
        double vs[4];
        const int32_t nu = period_candidates(uv[0], pu, face->u_period, box[0] - slack, box[1] + slack, us, 4);
        const int32_t nv = period_candidates(uv[1], pv, face->v_period, box[2] - slack, box[3] + slack, vs, 4);
        for (int32_t i = 0; i < nu && !answer; ++i)
            for (int32_t j = 0; j < nv && !answer; ++j)
                if (inside_loops(trim, us[i], vs[j], slack)) answer = 1;
    }
    if (inside) *inside = answer;
    return 0;
}

}  // extern "C"
