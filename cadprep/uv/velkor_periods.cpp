// Period jumps, bounds and iso lines of uv polylines, the seam corner and
// the period origins of a face, and the loop direction tests of uv-point
// classes.
#include "cadprep/uv/velkor_periods.h"

#include <algorithm>
#include <cmath>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "norvane/cad.h"

namespace {

// The histogram of one period: its bins, and the width of the window and
// the fall-off of the smoothing.
constexpr int32_t kPeriodBins = 500;
constexpr int32_t kSmoothingReach = 29;
constexpr double kSmoothingScale = 5.0;
// Beyond the first empty bin on a side, the smoothing adds only this share.
constexpr double kSmoothingLeak = 1e-6;
// Spread of an iso line as a share of the face's extent.
constexpr double kIsoTolerance = 0.05;
// Weights: a segment, the factor of an iso line in its direction and of an
// edge's first and last segment; a seam point's own segment and the bins on
// either side of it.
constexpr double kSegmentWeight = 1.0;
constexpr double kIsoFactor = 1000.0;
constexpr double kEndSegmentFactor = 1000.0;
constexpr double kSeamSegmentWeight = 2000.0;
constexpr double kSeamSideWeight = 660.0;
constexpr int32_t kSeamSideBins = 164;
// A linked face's seam corner must land within this share of the face's
// diagonal (and the periodic tolerance).
constexpr double kLinkedOriginFraction = 0.01;
// Cosines closer than this tie in the agreement test.
constexpr double kCosineTie = 0.001;
constexpr int32_t kTraceVerbosity = 100;

velkor_session *session_of(const velkor_face *face) { return face->model ? face->model->session : nullptr; }

bool tracing(const velkor_face *face) { return velkor_verbose(session_of(face), kTraceVerbosity); }

// The periods of the face's surface, 0 for a direction that is not
// periodic; false when they cannot be read.
bool surface_periods(const velkor_face *face, double period[2])
{
    int32_t periodic[2] = {0, 0};
    double p[2] = {0.0, 0.0};
    period[0] = period[1] = 0.0;
    if (!face->cad_face ||
        norvane_cad_face_get_surface_periodicity(face->cad_face, &periodic[0], &periodic[1], &p[0], &p[1]) != 0)
        return false;
    for (int k = 0; k < 2; ++k) period[k] = periodic[k] ? p[k] : 0.0;
    return true;
}

// +1 or -1 when the step from a to b is shorter with the period added to
// (taken from) b, else 0.
int32_t step_jump(double a, double b, double period)
{
    if (period == 0.0) return 0;
    const double d = std::fabs(b - a);
    if (d > std::fabs(b + period - a)) return 1;
    if (d > std::fabs(b - period - a)) return -1;
    return 0;
}

bool segment_jumps(const velkor_point &a, const velkor_point &b, const double period[2])
{
    return step_jump(a.uv[0], b.uv[0], period[0]) != 0 || step_jump(a.uv[1], b.uv[1], period[1]) != 0;
}

// Smallest and largest coordinate k of the record's valid points.
void spread(const velkor_edge *edge, int k, double *lo, double *hi)
{
    *lo = HUGE_VAL;
    *hi = -HUGE_VAL;
    for (int32_t i = edge->first; i <= edge->last; ++i) {
        *lo = std::min(*lo, edge->points[i].uv[k]);
        *hi = std::max(*hi, edge->points[i].uv[k]);
    }
}

int near_bounds(const velkor_edge *edge, int k, const double range[2], double relative_tolerance, int32_t *low,
                int32_t *high)
{
    double lo = 0.0, hi = 0.0;
    spread(edge, k, &lo, &hi);
    const double tol = (range[1] - range[0]) * relative_tolerance;
    *low = tol > std::fabs(lo - range[0]) ? (tol > std::fabs(hi - range[0]) ? 2 : 1) : 0;
    *high = tol > std::fabs(hi - range[1]) ? (tol > std::fabs(lo - range[1]) ? 2 : 1) : 0;
    return *low != 0 || *high != 0 ? 1 : 0;
}

double max_distance(const velkor_edge *edge, int k, double c)
{
    double lo = 0.0, hi = 0.0;
    spread(edge, k, &lo, &hi);
    return std::max(std::fabs(c - lo), std::fabs(c - hi));
}

int iso_line(const velkor_edge *edge, int k, double relative_tolerance, double *position)
{
    double lo = 0.0, hi = 0.0;
    spread(edge, k, &lo, &hi);
    *position = 0.0;
    const velkor_face *face = edge->face;
    if (!((face->uv_max[k] - face->uv_min[k]) * relative_tolerance > hi - lo)) return 0;
    *position = 0.5 * (lo + hi);
    return 1;
}


// Another live record of the edge's curve on the same face (the other side
// of a seam), or null.
const velkor_edge *twin_on_face(const velkor_edge *edge)
{
    const velkor_model *model = edge->face->model;
    const velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
    if (!curve || !curve->members) return nullptr;
    for (int32_t i = 0; i < curve->members->count; ++i) {
        const velkor_edge *other = velkor_edge_of(model, curve->members->data[i]);
        if (velkor_edge_live(other) && other != edge && other->face == edge->face) return other;
    }
    return nullptr;
}

int32_t representative(const velkor_model *model, int32_t point_id)
{
    const velkor_point_class *c = velkor_point_class_of(model, point_id);
    return c ? c->id : 0;
}

// The live, not degenerated edge records with an end at the vertex,
// visited in the order of the vertex's curve set.
template <class Visit>
void for_each_incident_edge(const velkor_model *model, int32_t vertex, Visit visit)
{
    const velkor_point_class *c = velkor_point_class_of(model, vertex);
    if (!c || !c->curves) return;
    for (int32_t e = 1; e <= c->curves->count; ++e) {
        const velkor_edge *edge = velkor_edge_of(model, c->curves->keys[e]);
        if (!velkor_edge_live(edge) || (edge->flags & VELKOR_EDGE_DEGENERATED)) continue;
        if (visit(edge)) return;
    }
}

double incident_length(const velkor_model *model, int32_t vertex)
{
    double total = 0.0;
    for_each_incident_edge(model, vertex, [&total](const velkor_edge *edge) {
        total += edge->xyz_length;
        return false;
    });
    return total;
}

// Owns the count map of the seam corner search.
struct map_guard {
    int_map *map;
    ~map_guard() { int_map_free(map); }
};

// ---- Period histograms ---------------------------------------------------------

struct period_histogram {
    double *bins;      // kPeriodBins raw weights
    double *smoothed;  // kPeriodBins
    double low;        // the box minimum of the direction
    double width;      // period / kPeriodBins
};

int32_t bin_of(const period_histogram &h, double x)
{
    const double b = std::floor((x - h.low) / h.width);
    if (!(b > 0.0)) return 0;
    return b >= kPeriodBins - 1 ? kPeriodBins - 1 : static_cast<int32_t>(b);
}

int32_t wrap(int32_t b)
{
    if (b >= 0 && b < kPeriodBins) return b;
    return ((b % kPeriodBins) + kPeriodBins) % kPeriodBins;
}

// The smoothing's fall-off exp(-(j / kSmoothingScale)^2) for j = 1 to
// kSmoothingReach (entry 0 unused): the same values the smoothing would
// compute bin by bin, evaluated once per histogram.
struct smoothing_weights {
    double at[kSmoothingReach + 1];
};

smoothing_weights make_smoothing_weights()
{
    smoothing_weights w{};
    for (int32_t j = 1; j <= kSmoothingReach; ++j) {
        const double x = j / kSmoothingScale;
        w.at[j] = std::exp(-x * x);
    }
    return w;
}

// Adds w to the bins covered from x0 to x1 (either order); returns the
// lower and the higher bin.
void load_span(period_histogram &h, double x0, double x1, double w, int32_t *lo_out = nullptr,
               int32_t *hi_out = nullptr)
{
    int32_t lo = bin_of(h, x0), hi = bin_of(h, x1);
    if (lo > hi) std::swap(lo, hi);
    for (int32_t b = lo; b <= hi; ++b) h.bins[b] += w;
    if (lo_out) *lo_out = lo;
    if (hi_out) *hi_out = hi;
}

// The segment of the record nearest to a seam point, its bins and the bins
// around them loaded in each histogram.
void load_seam_point(period_histogram *h[2], const velkor_edge *edge, const double *seam)
{
    if (edge->last - edge->first < 1) return;
    int32_t k = edge->first;
    double best = HUGE_VAL;
    for (int32_t i = edge->first; i < edge->last; ++i) {
        const double *p = edge->points[i].xyz;
        const double d = (p[0] - seam[0]) * (p[0] - seam[0]) + (p[1] - seam[1]) * (p[1] - seam[1]) +
                         (p[2] - seam[2]) * (p[2] - seam[2]);
        if (d < best) {
            best = d;
            k = i;
        }
    }
    for (int dir = 0; dir < 2; ++dir) {
        if (!h[dir]) continue;
        int32_t lo = 0, hi = 0;
        load_span(*h[dir], edge->points[k].uv[dir], edge->points[k + 1].uv[dir], kSeamSegmentWeight, &lo, &hi);
        for (int32_t j = 1; j <= kSeamSideBins; ++j) {
            h[dir]->bins[wrap(hi + j)] += kSeamSideWeight;
            h[dir]->bins[wrap(lo - j)] += kSeamSideWeight;
        }
    }
}

void load_seam_points(period_histogram *h[2], const velkor_edge *edge)
{
    const velkor_model *model = edge->face->model;
    if (model->seam_point_count < 1 || !model->seam_points || !model->seam_map || !model->curve_original_ids) return;
    int32_t cad_id = 0;
    if (!int_map_find(model->curve_original_ids, edge->initial_id, &cad_id)) return;
    multimap_iter iter{};
    iter.map = model->seam_map;
    multimap_iter_begin(&iter, &cad_id);
    for (int32_t entry = multimap_iter_next(&iter); entry != 0; entry = multimap_iter_next(&iter)) {
        const int32_t n = model->seam_map->values[entry * model->seam_map->value_width];
        if (n >= 1 && n <= model->seam_point_count) load_seam_point(h, edge, model->seam_points + 3 * (n - 1));
    }
}

void load_segments(period_histogram *h[2], const velkor_edge *edge, const double period[2])
{
    double position = 0.0;
    const bool iso[2] = {velkor_edge_iso_u(edge, kIsoTolerance, &position) != 0,
                         velkor_edge_iso_v(edge, kIsoTolerance, &position) != 0};
    load_seam_points(h, edge);
    for (int32_t i = edge->first; i < edge->last; ++i) {
        const velkor_point &a = edge->points[i], &b = edge->points[i + 1];
        if (segment_jumps(a, b, period)) continue;
        const double end_factor = (i == edge->first || i == edge->last - 1) ? kEndSegmentFactor : 1.0;
        for (int dir = 0; dir < 2; ++dir)
            if (h[dir])
                load_span(*h[dir], a.uv[dir], b.uv[dir],
                          kSegmentWeight * (iso[dir] ? kIsoFactor : 1.0) * end_factor);
    }
}

// For every bin, the number of loaded bins (weight above 0) that follow it
// without a gap on each side, up to kSmoothingReach and without wrapping:
// where the spread of an inside bin meets its first empty neighbour.
struct loaded_runs {
    int32_t below[kPeriodBins];  // bins b - 1, b - 2, ...
    int32_t above[kPeriodBins];  // bins b + 1, b + 2, ...
};

void count_loaded_runs(const double *bins, loaded_runs *runs)
{
    runs->below[0] = 0;
    for (int32_t b = 1; b < kPeriodBins; ++b)
        runs->below[b] = bins[b - 1] > 0.0 ? std::min(runs->below[b - 1] + 1, kSmoothingReach) : 0;
    runs->above[kPeriodBins - 1] = 0;
    for (int32_t b = kPeriodBins - 2; b >= 0; --b)
        runs->above[b] = bins[b + 1] > 0.0 ? std::min(runs->above[b + 1] + 1, kSmoothingReach) : 0;
}

// The spread of bin b's value to one side when all 29 neighbours on it lie
// inside the histogram (no wrap): the same sums as the general spread, with
// the full share (a factor 1) up to the first empty neighbour (`run` loaded
// neighbours come first) and the leak from it on, written as plain runs of
// neighbours.
void spread_inside(period_histogram &h, int32_t b, int side, int32_t run, double value,
                   const smoothing_weights &weights)
{
    double *smoothed = h.smoothed;
    const int32_t empty = run + 1;
    for (int32_t j = 1; j < empty; ++j) smoothed[b + side * j] += value * weights.at[j];
    for (int32_t j = empty; j <= kSmoothingReach; ++j) smoothed[b + side * j] += value * weights.at[j] * kSmoothingLeak;
}

// Spreads each loaded bin over its 29 neighbours on either side, fully as
// long as they are loaded, by a millionth from the first empty one on.
void smooth(period_histogram &h)
{
    const smoothing_weights weights = make_smoothing_weights();
    loaded_runs runs;
    count_loaded_runs(h.bins, &runs);
    std::copy(h.bins, h.bins + kPeriodBins, h.smoothed);
    for (int32_t b = 0; b < kPeriodBins; ++b) {
        const double value = h.bins[b];
        if (!(value > 0.0)) continue;
        const bool inside = b >= kSmoothingReach && b + kSmoothingReach < kPeriodBins;
        for (int side : {-1, 1}) {
            if (inside) {
                spread_inside(h, b, side, side < 0 ? runs.below[b] : runs.above[b], value, weights);
                continue;
            }
            double share = 1.0;
            for (int32_t j = 1; j <= kSmoothingReach; ++j) {
                const int32_t n = wrap(b + side * j);
                if (!(h.bins[n] > 0.0)) share = kSmoothingLeak;
                h.smoothed[n] += value * weights.at[j] * share;
            }
        }
    }
}

double lightest_bin_start(const period_histogram &h)
{
    const int32_t best = static_cast<int32_t>(std::min_element(h.smoothed, h.smoothed + kPeriodBins) - h.smoothed);
    return h.low + best * h.width;
}

// ---- Loop directions ------------------------------------------------------------

// The walk shared by the two tests.  For each loop edge of the class, the
// cosine between dir and the edge's chord away from the class, and the sign
// of the loop there; `consider(cos, sign, curve)` decides.  Writes the last
// end side seen and the last member.
struct loop_walk {
    int32_t last_z = 0;
    const velkor_edge *last_member = nullptr;
};

template <class Consider>
loop_walk walk_loop_edges(const velkor_face *face, const velkor_uv_point_class *c, const double dir[2],
                          Consider consider)
{
    loop_walk walk;
    const double dir_norm = std::hypot(dir[0], dir[1]);
    for (int32_t i = 0; i < c->edges->count; ++i) {
        const velkor_edge *edge = velkor_edge_of(face->model, c->edges->data[i]);
        if (!edge) continue;
        walk.last_member = edge;
        if (!velkor_edge_is_loop(edge) || edge->first > edge->last) continue;
        const int32_t z = velkor_uv_point_class_of(face, edge->start_uv_id) == c ? 0 : 1;
        walk.last_z = z;
        const double *at = edge->points[z == 0 ? edge->first : edge->last].uv;
        const double *other = edge->points[z == 0 ? edge->last : edge->first].uv;
        const double w[2] = {other[0] - at[0], other[1] - at[1]};
        const double norms = dir_norm * std::hypot(w[0], w[1]);
        if (!(norms > 0.0)) {
            if (tracing(face))
                velkor_info(session_of(face), " Warning : computing iemax on a null uv sized curve \n");
            continue;
        }
        int32_t orientation = 1;
        if (!edge->cad_edge || norvane_cad_edge_get_orientation(edge->cad_edge, &orientation) != 0) orientation = 1;
        int32_t sign = z == 0 ? -1 : 1;
        if (orientation == -1) sign = -sign;
        consider((dir[0] * w[0] + dir[1] * w[1]) / norms, sign, edge->curve_id);
    }
    return walk;
}

void trace_walk(const velkor_face *face, const char *tag, const velkor_uv_point_class *c, const loop_walk &walk,
                int32_t answer, double best)
{
    if (!tracing(face) || c->edges->count == 0) return;
    const velkor_edge *m = walk.last_member;
    const velkor_uv_point_class *s = m ? velkor_uv_point_class_of(face, m->start_uv_id) : nullptr;
    const velkor_uv_point_class *e = m ? velkor_uv_point_class_of(face, m->end_uv_id) : nullptr;
    velkor_info(session_of(face), "%s %i (%i-%i) (%i-%i) (%i %i): %i (%e)\n", tag, c->id, s ? s->id : 0,
                e ? e->id : 0, m ? m->start_uv_id : 0, m ? m->end_uv_id : 0, walk.last_z, c->edges->count, answer,
                best);
}

}  // namespace

// ---- Periods and bounds ----------------------------------------------------------

int velkor_edge_find_period_jump(const velkor_edge *edge, int32_t *index, int32_t *u_jump, int32_t *v_jump)
{
    *index = 0;
    *u_jump = *v_jump = 0;
    double period[2];
    if (!surface_periods(edge->face, period)) return 0;
    for (int32_t i = edge->first + 1; i <= edge->last; ++i) {
        const int32_t ju = step_jump(edge->points[i - 1].uv[0], edge->points[i].uv[0], period[0]);
        const int32_t jv = step_jump(edge->points[i - 1].uv[1], edge->points[i].uv[1], period[1]);
        if (ju == 0 && jv == 0) continue;
        *index = i - 1;
        *u_jump = ju;
        *v_jump = jv;
        return 1;
    }
    return 0;
}

int velkor_edge_near_u_bounds(const velkor_edge *edge, const double range[2], double relative_tolerance, int32_t *low,
                              int32_t *high)
{
    return near_bounds(edge, 0, range, relative_tolerance, low, high);
}

int velkor_edge_near_v_bounds(const velkor_edge *edge, const double range[2], double relative_tolerance, int32_t *low,
                              int32_t *high)
{
    return near_bounds(edge, 1, range, relative_tolerance, low, high);
}

double velkor_edge_max_u_distance(const velkor_edge *edge, double c) { return max_distance(edge, 0, c); }
double velkor_edge_max_v_distance(const velkor_edge *edge, double c) { return max_distance(edge, 1, c); }

int velkor_edge_iso_u(const velkor_edge *edge, double relative_tolerance, double *position)
{
    return iso_line(edge, 0, relative_tolerance, position);
}

int velkor_edge_iso_v(const velkor_edge *edge, double relative_tolerance, double *position)
{
    return iso_line(edge, 1, relative_tolerance, position);
}

// ---- Period origins ----------------------------------------------------------------

int velkor_face_seam_corner(const velkor_face *face, double xyz[3], int32_t *found)
{
    *found = 0;
    if (face->edge_count < 1) return 0;
    const velkor_model *model = face->model;
    map_guard counts{int_map_new(face->edge_count, face->edge_count)};
    if (!counts.map) return -5;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge) || (edge->flags & VELKOR_EDGE_INTERNAL_POINT)) continue;
        const velkor_edge *seam = (edge->flags & VELKOR_EDGE_CLOSING) ? edge : twin_on_face(edge);
        if (!seam) continue;
        for (int32_t point : {seam->start_point_id, seam->end_point_id}) {
            const int32_t vertex = representative(model, point);
            if (vertex != 0 && int_map_increment(counts.map, vertex) == 0) return -5;
        }
    }
    int32_t taken = 0, taken_count = 0;
    double taken_length = 0.0;
    for (int32_t e = 1; e <= counts.map->count; ++e) {
        const int32_t vertex = counts.map->keys[e], count = counts.map->values[e];
        if (count < taken_count) continue;
        const double length = incident_length(model, vertex);
        if (count == taken_count && !(length > taken_length)) continue;
        taken = vertex;
        taken_count = count;
        taken_length = length;
    }
    if (taken == 0) return 0;
    for_each_incident_edge(model, taken, [&](const velkor_edge *edge) {
        const velkor_point *p = nullptr;
        if (representative(model, edge->start_point_id) == taken) p = &edge->points[edge->first];
        else if (representative(model, edge->end_point_id) == taken) p = &edge->points[edge->last];
        if (!p || edge->first > edge->last) return false;
        std::copy(p->xyz, p->xyz + 3, xyz);
        *found = 1;
        return true;
    });
    return 0;
}

int velkor_face_period_origin_from_links(const velkor_face *face, double origin[2], int32_t *found)
{
    *found = 0;
    const velkor_model *model = face->model;
    periodicity_context *context = model->periodicity;
    int32_t group = 0;
    if (!context || !context->face_link_class || !context->face_link_members ||
        !int_map_find(context->face_link_class, face->number, &group))
        return -1;
    double best = HUGE_VAL, best_uv[2] = {0.0, 0.0};
    multimap_iter iter{};
    iter.map = context->face_link_members;
    multimap_iter_begin(&iter, &group);
    for (int32_t entry = multimap_iter_next(&iter); entry != 0; entry = multimap_iter_next(&iter)) {
        const int32_t g = context->face_link_members->values[entry * context->face_link_members->value_width];
        const velkor_face *linked = g < face->number ? velkor_model_face(model, g - 1) : nullptr;
        if (!linked || !linked->model->periodicity || !linked->model->periodicity->periodic_face_ids) continue;
        int32_t cad_id = 0;
        int status = norvane_cad_face_get_id(linked->cad_face, &cad_id);
        if (status != 0) return status;
        if (!int_hash_find(linked->model->periodicity->periodic_face_ids, cad_id)) continue;
        double corner[3];
        int32_t has_corner = 0;
        status = velkor_face_seam_corner(linked, corner, &has_corner);
        if (status != 0) return status;
        if (!has_corner || !context->face_transform_index) continue;
        const int32_t pair[2] = {g, face->number};
        const int32_t *index = pair_map_find(context->face_transform_index, pair);
        if (!index || *index < 0 || *index >= context->face_transform_count || !context->face_transforms) continue;
        const transform_entry &transform = context->face_transforms[*index];
        if (!transform.function) continue;
        double image[3];
        status = transform.function(corner, image, transform.data);
        if (status != 0) return status;
        double distance = HUGE_VAL, uv[2] = {0.0, 0.0};
        status = velkor_face_point_to_uv(image, const_cast<velkor_face *>(face), &distance, uv);
        if (status != 0) return status;
        if (distance < best) {
            best = distance;
            best_uv[0] = uv[0];
            best_uv[1] = uv[1];
        }
    }
    const double near = kLinkedOriginFraction * face->xyz_size;
    const double periodic = model->session ? model->session->options.periodic_tolerance : 0.0;
    if (best <= std::min(near * near, periodic * periodic)) {
        origin[0] = best_uv[0];
        origin[1] = best_uv[1];
        *found = 1;
    }
    return 0;
}

int velkor_face_best_period_origin(const velkor_face *face, double origin[2])
{
    if (velkor_face_in_periodicity(face)) {
        int32_t found = 0;
        const int status = velkor_face_period_origin_from_links(face, origin, &found);
        if (status != 0) return status;
        if (found) return 0;
    }
    int32_t periodic[2] = {0, 0};
    double period[2] = {0.0, 0.0};
    if (!face->cad_face ||
        norvane_cad_face_get_surface_periodicity(face->cad_face, &periodic[0], &periodic[1], &period[0],
                                                 &period[1]) != 0 ||
        (!periodic[0] && !periodic[1]))
        return -1;
    origin[0] = face->uv_min[0];
    origin[1] = face->uv_min[1];
    for (int dir = 0; dir < 2; ++dir) {
        if (!periodic[dir]) period[dir] = 0.0;
        else if (period[dir] == 0.0) return -1;
    }
    // The raw and the smoothed bins of each direction (a few kilobytes): on
    // the stack, the raw ones zeroed for the directions that are periodic.
    double storage[4 * kPeriodBins];
    period_histogram histograms[2];
    period_histogram *h[2] = {nullptr, nullptr};
    for (int dir = 0; dir < 2; ++dir) {
        if (!periodic[dir]) continue;
        histograms[dir] = {storage + 2 * dir * kPeriodBins, storage + (2 * dir + 1) * kPeriodBins, face->uv_min[dir],
                           period[dir] / kPeriodBins};
        std::fill(histograms[dir].bins, histograms[dir].bins + kPeriodBins, 0.0);
        h[dir] = &histograms[dir];
    }
    for (int32_t i = 0; i < face->edge_count; ++i)
        if (const velkor_edge *edge = velkor_face_edge(face, i)) load_segments(h, edge, period);
    for (int dir = 0; dir < 2; ++dir) {
        if (!h[dir]) continue;
        smooth(*h[dir]);
        origin[dir] = lightest_bin_start(*h[dir]);
    }
    return 0;
}

// ---- Loop directions ---------------------------------------------------------------------

int32_t velkor_uv_point_class_loop_direction(const velkor_face *face, int32_t c, const double dir[2],
                                             int32_t *curve)
{
    *curve = 0;
    const velkor_uv_point_class *cls = velkor_uv_point_class_of(face, c);
    if (!cls || !cls->edges) return 0;
    int32_t answer = 0;
    double best = HUGE_VAL;
    const loop_walk walk = walk_loop_edges(face, cls, dir, [&](double cosine, int32_t sign, int32_t id) {
        if (!(cosine < best)) return;
        best = cosine;
        *curve = id;
        answer = sign;
    });
    trace_walk(face, "iemax", cls, walk, answer, best);
    return answer;
}

int32_t velkor_uv_point_class_loop_agreement(const velkor_face *face, int32_t c, const double dir[2],
                                             int32_t *curve, double s)
{
    *curve = 0;
    const velkor_uv_point_class *cls = velkor_uv_point_class_of(face, c);
    if (!cls || !cls->edges) return 1;
    int32_t sign = 0;
    double best = HUGE_VAL;
    const loop_walk walk = walk_loop_edges(face, cls, dir, [&](double cosine, int32_t candidate, int32_t id) {
        const bool better = cosine < best - kCosineTie;
        const bool tie = std::fabs(cosine - best) < kCosineTie && candidate * s >= 0.0;
        if (!better && !tie) return;
        best = cosine;
        *curve = id;
        sign = candidate;
    });
    trace_walk(face, "iemaxo", cls, walk, sign, best);
    if (sign == 0) return 1;
    return sign * s < 0.0 ? 0 : 2;
}
