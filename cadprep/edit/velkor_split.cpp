// The split of an edge record in two at a point of one of its segments.
//
// The split is made in two phases so that a failure leaves the record as it
// was: everything that can run out of memory (the new record, both point
// arrays, the new classes, room in the class and cell sets that receive a
// new id) is made first; only then is E changed, by steps that cannot fail.
// Identifiers handed out by a failed split stay unused.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_curves.h"
#include "cadprep/edit/velkor_edit.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"

namespace {

constexpr int32_t kWarningVerbosity = 5;
constexpr int32_t kSeamVerbosity = 70;
constexpr int32_t kTraceVerbosity = 100;
// The cut point is searched again when the curve's point lies farther than
// this factor squared of the segment's length from the segment, and the
// search is asked for a point within this much of the cut's fraction.
constexpr double kDeviationFactor = 0.21;
constexpr double kSearchWindow = 0.1;
// The cut's fraction must lie in (kInnerFraction, 1 - kInnerFraction) for
// the point to be checked against the segment.
constexpr double kInnerFraction = 0.001;
// A cut point nearer than this share of the squared uv length of its
// segment to the nearer end replaces that end.
constexpr double kFilterShare = 0.01;

velkor_session *session_of(const velkor_edge *edge) { return edge->face->model->session; }

bool verbose(const velkor_edge *edge, int32_t level) { return velkor_verbose(session_of(edge), level); }

double dist2_uv(const double a[2], const double b[2])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]);
}

double dist2_xyz(const double a[3], const double b[3])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

velkor_point lerp(const velkor_point &a, const velkor_point &b, double s)
{
    velkor_point x;
    x.t = a.t + s * (b.t - a.t);
    for (int k = 0; k < 2; ++k) x.uv[k] = a.uv[k] + s * (b.uv[k] - a.uv[k]);
    for (int k = 0; k < 3; ++k) x.xyz[k] = a.xyz[k] + s * (b.xyz[k] - a.xyz[k]);
    return x;
}

// Room for `extra` more keys in a set without growing it later; false when
// memory runs out.
bool room_in_set(int_hash *set, int32_t extra)
{
    const int32_t need = set->count + extra;
    return need <= set->capacity || int_hash_resize(set, need) == need;
}

bool room_in_list(int_array *list)
{
    if (list->count < list->capacity) return true;
    const int32_t capacity = 2 * list->capacity + 1;
    return int_array_resize(list, capacity) == capacity;
}

// What the preparation of a split made; `undo` releases it when the split
// cannot go on.
struct split_plan {
    velkor_edge *E = nullptr;
    velkor_edge *N = nullptr;
    velkor_point *start_points = nullptr;  // the start part's new array
    velkor_point *end_points = nullptr;    // the end part's new array
    int32_t start_capacity = 0, end_capacity = 0;
    int32_t N_curve = 0;
    int32_t N_point = 0, E_point = 0;  // the new point ids of the two ends at the cut
    int32_t N_uv = 0, E_uv = 0;        // the new uv ids of the two ends at the cut
    velkor_point cut{};
    uint8_t search_failures = 0;  // of the point search for the cut

    void undo()
    {
        velkor_model *model = E->face->model;
        if (N_curve != 0) {
            if (velkor_entity *entity = velkor_entity_of(model, N_curve)) entity->record = nullptr;
            if (velkor_curve_class *c = velkor_curve_class_of(model, N_curve)) c->live_face_count = 0;
        }
        for (int32_t id : {N_point, E_point})
            if (velkor_point_class *c = velkor_point_class_of(model, id)) {
                int_hash_clear(c->curves);
                int_hash_clear(c->faces);
            }
        for (int32_t id : {N_uv, E_uv})
            if (velkor_uv_point_class *c = velkor_uv_point_class_of(E->face, id)) c->edges->count = 0;
        norvane_free(start_points);
        norvane_free(end_points);
        velkor_edge_free(N);
    }
};

// ---- The cut point -----------------------------------------------------------------

// Moves the cut point's parameter in direction k by whole periods towards the
// segment's two ends.
void choose_period(const velkor_edge *E, velkor_point *X, const velkor_point &a, const velkor_point &b, int k,
                   double period)
{
    if (!(period > 0.0)) return;
    const int other = 1 - k;
    auto D = [&](double x) {
        return (a.uv[k] - x) * (a.uv[k] - x) + (a.uv[other] - X->uv[other]) * (a.uv[other] - X->uv[other]) +
               (b.uv[k] - x) * (b.uv[k] - x) + (b.uv[other] - X->uv[other]) * (b.uv[other] - X->uv[other]);
    };
    const double old = X->uv[k];
    double x = old, d = D(x);
    for (double step : {period, -period}) {
        bool moved = false;
        while (D(x + step) < d) {
            x += step;
            d = D(x);
            moved = true;
        }
        if (moved) break;
    }
    if (x == old) return;
    X->uv[k] = x;
    if (verbose(E, kSeamVerbosity))
        velkor_info(session_of(E), "Set on %cperiod while splitting curve : %lf -> %lf (%lf)\n", k == 0 ? 'u' : 'v',
                    old, x, period);
}

// The point of the curve at fraction s of segment (a, b), searched again
// when it strays from the segment and placed on the period nearest to it.
// The point search runs on N (a clone of E's curve) and its failures are
// counted in plan->search_failures.
void compute_cut(split_plan *plan, const velkor_point &a, const velkor_point &b, double s)
{
    velkor_edge *E = plan->E;
    plan->cut = lerp(a, b, s);
    if (E->flags & VELKOR_EDGE_NOT_ON_CURVE) return;
    const double t = a.t + s * (b.t - a.t);
    velkor_point X;
    if (velkor_edge_eval(&X, E->face->cad_face, E->cad_edge, t) != 0) return;
    const double h = E->uv_length * E->uv_length;
    if (s > kInnerFraction && s < 1.0 - kInnerFraction && velkor_segment_needs_split(&a, &b, h, E)) {
        const velkor_point linear = lerp(a, b, s);
        const double deviation = dist2_xyz(X.xyz, linear.xyz), length = dist2_xyz(b.xyz, a.xyz);
        if (deviation > kDeviationFactor * kDeviationFactor * length) {
            if (verbose(E, kTraceVerbosity))
                velkor_info(session_of(E), "need spf : %e - %e \n", deviation, length);
            velkor_point Y;
            velkor_edge *N = plan->N;
            const uint8_t before = N->failure_counter;
            const int found = velkor_relax_precision_locally(N, &a, &b, &Y, s - kSearchWindow, s, s + kSearchWindow);
            plan->search_failures = static_cast<uint8_t>(N->failure_counter - before);
            N->failure_counter = before;
            if (found == 1 || found == 2) X = Y;
            else if (verbose(E, kSeamVerbosity))
                velkor_info(session_of(E), "error for spf : %e \n", s);
        }
    }
    int32_t periodic[2] = {0, 0};
    double period[2] = {0.0, 0.0};
    if (norvane_cad_face_get_surface_periodicity(E->face->cad_face, &periodic[0], &periodic[1], &period[0],
                                                 &period[1]) == 0)
        for (int k = 0; k < 2; ++k) choose_period(E, &X, a, b, k, periodic[k] ? period[k] : 0.0);
    plan->cut = X;
}

// ---- Preparation ---------------------------------------------------------------------

// Point arrays of the two parts (n the capacity of E): the start part takes
// points 0..i and the cut, the end part the cut and points i+1..n-1.
bool make_point_arrays(split_plan *plan, int32_t i)
{
    const velkor_edge *E = plan->E;
    const int32_t n = E->point_capacity;
    plan->start_capacity = i + 2;
    plan->end_capacity = n - i;
    plan->start_points =
        static_cast<velkor_point *>(norvane_calloc(static_cast<size_t>(plan->start_capacity), sizeof(velkor_point)));
    plan->end_points =
        static_cast<velkor_point *>(norvane_calloc(static_cast<size_t>(plan->end_capacity), sizeof(velkor_point)));
    if (!plan->start_points || !plan->end_points) return false;
    std::copy(E->points, E->points + i + 2, plan->start_points);  // slot i + 1 is the cut's
    std::copy(E->points + i + 1, E->points + n, plan->end_points + 1);  // slot 0 is the cut's
    return true;
}

// The new classes of the cut, the cut's point merged with point p (when not
// 0), and room in the sets that will receive N's curve id (the point class
// of E's end, or of its start, and E's cells).
bool make_classes(split_plan *plan, int32_t p, int32_t new_takes_start)
{
    velkor_edge *E = plan->E, *N = plan->N;
    velkor_model *model = E->face->model;
    plan->N_curve = velkor_new_curve_class(model, N);
    if (plan->N_curve == 0) return false;
    N->curve_id = plan->N_curve;
    plan->N_point = velkor_new_point_class(model, N);
    if (plan->N_point == 0) return false;
    plan->E_point = velkor_new_point_class(model, E);
    if (plan->E_point == 0) return false;
    plan->N_uv = velkor_new_uv_point_class(N);
    if (plan->N_uv == 0) return false;
    plan->E_uv = velkor_new_uv_point_class(E);
    if (plan->E_uv == 0) return false;
    // Two classes of one member each merge without memory.
    velkor_merge_point_classes(model, plan->N_point, plan->E_point);
    if (p != 0 && velkor_merge_point_classes(model, p, plan->N_point) < 0) return false;
    // The far end's point class gets N's id; its uv class swaps E for N.
    const int32_t far_point = new_takes_start ? E->start_point_id : E->end_point_id;
    const int32_t far_uv = new_takes_start ? E->start_uv_id : E->end_uv_id;
    if (velkor_point_class *c = velkor_point_class_of(model, far_point))
        if (!room_in_set(c->curves, 1)) return false;
    if (velkor_uv_point_class *c = velkor_uv_point_class_of(E->face, far_uv))
        if (!room_in_list(c->edges)) return false;
    return true;
}

bool make_cell_room(split_plan *plan)
{
    velkor_edge *E = plan->E, *N = plan->N;
    velkor_proximity_grid &grid = E->face->model->grid;
    if (!E->cells) return true;
    if (!velkor_reserve_set(&N->cells, E->cells->count)) return false;
    if (!grid.cells) return true;
    for (int32_t e = 1; e <= E->cells->count; ++e) {
        const int32_t cell = E->cells->keys[e];
        if (cell < 0 || cell >= grid.cell_count) continue;
        int_hash *&set = grid.cells[cell];
        if (!set) set = int_hash_new(1, 1);
        if (!set || !room_in_set(set, 1)) return false;
    }
    return true;
}

// ---- The changes, which cannot fail ---------------------------------------------------

// The start part record R and the end part record of the split.
struct parts {
    velkor_edge *start, *end;
};

// Drops the nearer end of the cut segment from the part that holds it when
// the cut point lies next to it in uv and that part keeps another segment.
void filter_support_point(velkor_edge *E, const parts &p, const velkor_point &a, const velkor_point &b,
                          const velkor_point &X, double s)
{
    const velkor_point &c = s > 0.5 ? b : a;
    if (!(dist2_uv(X.uv, c.uv) < kFilterShare * dist2_uv(b.uv, a.uv))) return;
    if (verbose(E, kTraceVerbosity)) velkor_info(session_of(E), "Filtering support point @%d\n", E->face->number);
    velkor_edge *holder = s > 0.5 ? p.end : p.start;
    if (holder->last - holder->first <= 1) return;
    if (s > 0.5) ++holder->first;
    else --holder->last;
}

void place_points(split_plan *plan, int32_t i, int32_t new_takes_start)
{
    velkor_edge *E = plan->E, *N = plan->N;
    const int32_t old_first = E->first, old_last = E->last;
    velkor_point *old_points = E->points;
    if (!new_takes_start) {
        E->points = plan->start_points;
        E->point_capacity = plan->start_capacity;
        E->last = i + 1;
        N->points = plan->end_points;
        N->point_capacity = plan->end_capacity;
        N->first = 0;
        N->last = old_last - i;
    } else {
        N->points = plan->start_points;
        N->point_capacity = plan->start_capacity;
        N->first = old_first;
        N->last = i + 1;
        E->points = plan->end_points;
        E->point_capacity = plan->end_capacity;
        E->first = 0;
        E->last = old_last - i;
    }
    plan->start_points = plan->end_points = nullptr;
    norvane_free(old_points);
}

void move_classes(split_plan *plan, int32_t new_takes_start, int32_t overlap)
{
    velkor_edge *E = plan->E, *N = plan->N;
    velkor_face *face = E->face;
    velkor_model *model = face->model;
    velkor_point_class *start_class = velkor_point_class_of(model, E->start_point_id);
    velkor_point_class *end_class = velkor_point_class_of(model, E->end_point_id);
    for (velkor_point_class *c : {start_class, end_class})
        if (c) int_hash_remove(c->curves, E->curve_id);
    // Room was made: neither insertion can fail.
    if (!new_takes_start) {
        if (start_class) int_hash_insert(start_class->curves, E->curve_id);
        if (end_class) int_hash_insert(end_class->curves, N->curve_id);
        N->start_point_id = plan->N_point;
        N->end_point_id = E->end_point_id;
        E->end_point_id = plan->E_point;
        N->flags |= E->flags & (VELKOR_EDGE_END_TAGGED | VELKOR_EDGE_END_REQUIRED);
        N->flags &= ~VELKOR_EDGE_START_REQUIRED;
        E->flags &= ~VELKOR_EDGE_END_REQUIRED;
        velkor_merge_point_classes(model, N->start_point_id, E->end_point_id);
        N->start_uv_id = plan->N_uv;
        N->end_uv_id = velkor_uv_point_class_swap_edge(N, E, E->end_uv_id);
        E->end_uv_id = plan->E_uv;
        if (!overlap) velkor_merge_uv_point_classes(face, E->end_uv_id, N->start_uv_id);
    } else {
        if (start_class) int_hash_insert(start_class->curves, N->curve_id);
        if (end_class) int_hash_insert(end_class->curves, E->curve_id);
        N->start_point_id = E->start_point_id;
        E->start_point_id = plan->E_point;
        N->end_point_id = plan->N_point;
        N->flags |= E->flags & (VELKOR_EDGE_START_TAGGED | VELKOR_EDGE_START_REQUIRED);
        E->flags &= ~VELKOR_EDGE_START_REQUIRED;
        N->flags &= ~VELKOR_EDGE_END_REQUIRED;
        velkor_merge_point_classes(model, N->end_point_id, E->start_point_id);
        N->end_uv_id = plan->N_uv;
        N->start_uv_id = velkor_uv_point_class_swap_edge(N, E, E->start_uv_id);
        E->start_uv_id = plan->E_uv;
        if (!overlap) velkor_merge_uv_point_classes(face, N->end_uv_id, E->start_uv_id);
    }
    face->split_counter += 1;
    for (int32_t uv : {plan->N_uv, plan->E_uv})
        if (velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv)) c->split_number = face->split_counter;
}

void share_cells(split_plan *plan)
{
    velkor_edge *E = plan->E, *N = plan->N;
    velkor_proximity_grid &grid = E->face->model->grid;
    if (!E->cells) return;
    for (int32_t e = 1; e <= E->cells->count; ++e) {
        const int32_t cell = E->cells->keys[e];
        int_hash_insert(N->cells, cell);
        if (grid.cells && cell >= 0 && cell < grid.cell_count) int_hash_insert(grid.cells[cell], N->curve_id);
    }
}

// The required-vertex interval of E cut where the parts meet in 3D length.
void share_required_interval(const parts &p, velkor_edge *E, velkor_edge *N, int32_t new_takes_start)
{
    const double L = E->xyz_length + N->xyz_length;
    const double r = L > 0.0 ? p.start->xyz_length / L : 0.0;
    const double m = E->required_start + r * (E->required_end - E->required_start);
    if (!new_takes_start) {
        N->required_end = E->required_end;
        E->required_end = m;
        N->required_start = m;
    } else {
        N->required_start = E->required_start;
        N->required_end = m;
        E->required_start = m;
    }
}

}  // namespace

velkor_edge *velkor_split_curve(velkor_edge *E, int32_t i, int32_t p, double s, int32_t overlap,
                                int32_t new_takes_start)
{
    if (i < E->first || (i == E->first && s == 0.0) || i > E->last - 1 || (i == E->last - 1 && s == 1.0))
        return nullptr;
    velkor_face *face = E->face;
    velkor_model *model = face->model;

    split_plan plan;
    plan.E = E;
    plan.N = velkor_edge_new(face, E->cad_edge);
    if (!plan.N) return nullptr;
    velkor_edge *N = plan.N;
    const velkor_point a = E->points[i], b = E->points[i + 1];
    if (!make_point_arrays(&plan, i) || !make_classes(&plan, p, new_takes_start) || !make_cell_room(&plan)) {
        plan.undo();
        return nullptr;
    }
    if (!overlap) compute_cut(&plan, a, b, s);

    // From here on nothing can fail.
    if (E->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION) {
        if (verbose(E, kWarningVerbosity))
            velkor_info(session_of(E), "  Warning : splitting a curve with a required discretization @%i\n",
                        face->number);
        model->stats.required_conflicts += 1;
    }
    place_points(&plan, i, new_takes_start);
    const parts part = new_takes_start ? parts{N, E} : parts{E, N};
    N->component_id = E->component_id;
    N->multiplicity = E->multiplicity;
    N->flags |= E->flags & (VELKOR_EDGE_BOUNDARY | VELKOR_EDGE_REQUIRED | VELKOR_EDGE_REQUIRED_DISCRETIZATION);
    if (overlap) {
        part.start->points[part.start->last] = b;
        part.end->points[part.end->first] = a;
        E->flags |= VELKOR_EDGE_NOT_ON_CURVE;
        N->flags |= VELKOR_EDGE_NOT_ON_CURVE;
    } else {
        N->flags |= E->flags & VELKOR_EDGE_NOT_ON_CURVE;
        filter_support_point(E, part, a, b, plan.cut, s);
        part.start->points[part.start->last] = plan.cut;
        part.end->points[part.end->first] = plan.cut;
    }
    // The point search ran for the start part.
    if (!new_takes_start && plan.search_failures) {
        const int total = E->failure_counter + plan.search_failures;
        E->failure_counter = static_cast<uint8_t>(std::min(total, 255));
    }
    N->failure_counter = E->failure_counter;
    N->flags |= E->flags & VELKOR_EDGE_DISCRETIZATION_FAILED;
    if (!overlap) {
        // A rediscretization that runs out of memory keeps the part's polyline.
        velkor_rediscretize_edge(part.start, 1);
        velkor_rediscretize_edge(part.end, 0);
    }
    velkor_edge_compute_lengths(E);
    velkor_edge_compute_lengths(N);
    E->chord_deviation = velkor_edge_chord_deviation(E);
    N->chord_deviation = velkor_edge_chord_deviation(N);
    share_required_interval(part, E, N, new_takes_start);

    N->initial_id = E->initial_id;
    N->required = E->required;
    velkor_required_discretization_hold(N->required);
    share_cells(&plan);
    move_classes(&plan, new_takes_start, overlap);
    for (velkor_edge *record : {E, N}) {
        record->flags |= VELKOR_EDGE_SPLIT_PIECE;
        if (record->piece_count > 0) {
            record->pieces[0].first = record->first;
            record->pieces[0].last = record->last;
        }
    }
    return N;
}
