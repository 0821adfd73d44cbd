// The XYZ topology passes of the driver: the xyz operators on a schedule of
// growing tolerances, the wire passes, the topology processing of
// `fix_topology` with the collapse of thin curves and the correction of
// "stolg" artifacts, the count of free and non-manifold curves, and the
// degeneration of micro curves.
#include <algorithm>
#include <cmath>

#include "cadprep/edit/velkor_distance.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/model/velkor_import.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "cadprep/xyz/velkor_xyz_internal.h"
#include "common/geom.h"
#include "common/vec3.h"

using namespace velkor_xyz;

namespace {

constexpr int32_t kWarningVerbosity = 5;
constexpr int32_t kStolgVerbosity = 10;
constexpr int32_t kStepVerbosity = 20;
constexpr int32_t kToleranceVerbosity = 30;
constexpr int32_t kAbortVerbosity = 70;
constexpr int32_t kTraceVerbosity = 100;
// Skip masks of the projection and overlap: the XYZ steps leave out the
// points that had a rejected candidate, the topology processing every point
// already treated.
constexpr uint32_t kStepMask = VELKOR_CLASS_PROCESSED_REJECTED;
constexpr uint32_t kProcessingMask = VELKOR_CLASS_PROCESSED_REJECTED | VELKOR_CLASS_PROCESSED;
// The schedule of the XYZ and wire passes: from s / 1000, times 10 before
// each of the first two steps, then s itself.
constexpr double kScheduleStart = 1e-3;
constexpr double kScheduleFactor = 10.0;
constexpr int kScheduleSteps = 2;
// The topology processing: at most this many thin-curve rounds; passes at a
// tolerance growing by kPassGrowth while it stays below kPassBound (model
// units).
constexpr int kThinRounds = 5;
constexpr double kPassGrowth = 1.21;
constexpr double kPassBound = 0.01;
// A stolg artifact: chords at least this cosine apart, the longer curve at
// most kStolgLengthRatio times the shorter.
constexpr double kStolgCosine = 0.785398163;
constexpr double kStolgLengthRatio = 2.0;

// The session holds the options, so passes on models that share a session also share one sewing
// tolerance.
velkor_session *session_of(const velkor_model *model) { return model->session; }

// Returns a reference into the session's options: writing through it changes the tolerance the
// operators of this file work with, and a reference kept by a caller follows later writes.
double &tolerance_of(velkor_model *model) { return model->session->options.sewing_tolerance; }

// A step line of the passes.
template <class... Args>
void line(const velkor_model *model, int32_t level, const char *format, Args... args)
{
    // The arguments are evaluated by the caller before the level is tested, so an expression such
    // as edge->face->number needs a valid face even when nothing is printed.
    if (verbose(model, level)) velkor_info(session_of(model), format, args...);
}

// The tolerance of the passes, put back when the pass ends, whatever the
// outcome.
struct scaled_tolerance {
    velkor_model *model;
    double saved;
    // The value is saved at construction, so the object must exist before the pass first writes
    // the tolerance.
    explicit scaled_tolerance(velkor_model *m) : model(m), saved(tolerance_of(m)) {}
    // A copy would write the saved value back a second time when it dies, perhaps in the middle of
    // a pass, so copying is ruled out.
    scaled_tolerance(const scaled_tolerance &) = delete;
    scaled_tolerance &operator=(const scaled_tolerance &) = delete;
    // Covers the early returns of a failed step. After an explicit restore() the destructor writes
    // the same value again, which changes nothing.
    ~scaled_tolerance() { restore(); }
    void restore() { tolerance_of(model) = saved; }
};

// The shared schedule of the XYZ and wire passes.  `step` runs the operators
// of one step at the current tolerance; `letter` opens the tolerance lines.
template <class Step, class Last>
int run_schedule(velkor_model *model, const char *tolerance_line, Step step, Last last)
{
    scaled_tolerance scaled(model);
    const bool debug = model->session->options.debug != 0;
    double &tolerance = tolerance_of(model);
    // With a tolerance of 0.01 this gives 1e-5; the loop multiplies before it works, so the steps
    // run at 1e-4 and 1e-3, and `last` runs at 0.01.
    tolerance = scaled.saved * kScheduleStart;
    for (int s = 1; s <= kScheduleSteps; ++s) {
        tolerance *= kScheduleFactor;
        line(model, kToleranceVerbosity, tolerance_line, tolerance, tolerance * model->size);
        velkor_analyse_topology(model);
        // A non-zero status of either sign ends the schedule here, unlike the topology processing,
        // which stops for -5 alone.
        if (const int status = step(s)) return status;
        if (debug) {
            line(model, kStepVerbosity, "Analysing topology...\n");
            velkor_analyse_topology(model);
        }
    }
    // Puts back the saved value itself instead of multiplying once more, so the last step has no
    // rounding drift. `tolerance` refers to the same option and therefore reads the restored value
    // in the next line.
    scaled.restore();
    line(model, kStepVerbosity, tolerance_line, tolerance, tolerance * model->size);
    velkor_analyse_topology(model);
    return last();
}

// ---- Free and thin curves ----------------------------------------------------------------------

bool eligible(const velkor_edge *edge)
{
    // Curves flagged as holding an internal point are kept out of both the thin-curve collapse and
    // the first curve of a stolg pair.
    return sound(edge) && (edge->flags & VELKOR_EDGE_BOUNDARY) && !(edge->flags & VELKOR_EDGE_INTERNAL_POINT);
}

// The free records other than `edge` in a point class's curve set that pass
// `test`.
template <class Test>
int32_t count_free_at(const velkor_model *model, const velkor_point_class *c, const velkor_edge *edge, Test test)
{
    int32_t n = 0;
    // Keys are numbered from 1. A missing class or curve set gives a count of 0 rather than an
    // error.
    for (int32_t k = 1; c && c->curves && k <= c->curves->count; ++k) {
        // `edge` is left out by comparing pointers, so it must be the record velkor_edge_of
        // returns for its curve; another record of the same curve would be counted as a neighbour.
        const velkor_edge *other = velkor_edge_of(model, c->curves->keys[k]);
        if (other && other != edge && test(other) && free_curve(model, other)) ++n;
    }
    return n;
}

// The neighbour counts demand a sound record, while the search for a closing pair accepts any live
// one; the two tests are not interchangeable.
bool sound_boundary(const velkor_edge *e) { return sound(e) && (e->flags & VELKOR_EDGE_BOUNDARY); }
bool live_boundary(const velkor_edge *e) { return velkor_edge_live(e) && (e->flags & VELKOR_EDGE_BOUNDARY); }

bool thin_candidate(const velkor_model *model, const velkor_edge *edge)
{
    if (!eligible(edge)) return false;
    // A curve with at most one live face is a candidate by itself. One with two or more needs
    // another free curve at an end, so a curve inside a closed region is left out.
    if (live_faces(model, edge) <= 1) return true;
    return count_free_at(model, end_class(model, edge, 0), edge, sound_boundary) > 0 ||
           count_free_at(model, end_class(model, edge, 1), edge, sound_boundary) > 0;
}

bool curves_within(const velkor_edge *a, const velkor_edge *b, double e2)
{
    // The relative orientation is worked out first, so that curves running in opposite directions
    // can be compared. The two measures are required outputs that nobody reads here; the limit e2
    // is a squared distance.
    double largest = 0.0, mean = 0.0;
    return velkor_curves_close(a, b, e2, velkor_curve_orientation(a, b), &largest, &mean) != 0;
}

// Step 2.5: a pair of free curves, one at each end, that lie within e of
// each other.
bool free_pair_closes(const velkor_model *model, const velkor_edge *edge, double e2)
{
    const velkor_point_class *A = end_class(model, edge, 0), *B = end_class(model, edge, 1);
    for (int32_t i = 1; A && i <= A->curves->count; ++i) {
        const velkor_edge *a = velkor_edge_of(model, A->curves->keys[i]);
        if (a == edge || !live_boundary(a) || !free_curve(model, a)) continue;
        bool any = false;
        for (int32_t j = 1; B && j <= B->curves->count; ++j) {
            const velkor_edge *b = velkor_edge_of(model, B->curves->keys[j]);
            // A curve joining both ends belongs to both sets, so b == a is skipped: it would
            // otherwise match itself at distance zero.
            if (b == edge || b == a || !live_boundary(b) || !free_curve(model, b)) continue;
            any = true;
            if (curves_within(a, b, e2)) return true;
        }
        if (!any) return false;
    }
    return false;
}

// Clears the marks of the curve classes around a point whose surroundings have changed, so that
// they no longer count as treated. The mark of the point itself is left to the caller.
void zero_curve_marks_at(const velkor_model *model, int32_t point_id)
{
    const velkor_point_class *c = velkor_point_class_of(model, point_id);
    for (int32_t k = 1; c && c->curves && k <= c->curves->count; ++k)
        if (velkor_curve_class *curve = velkor_curve_class_of(model, c->curves->keys[k])) curve->flags = 0;
}

// Step 2 for one candidate: collapses it when it is thin.  0, or -5.
int collapse_if_thin(velkor_model *model, velkor_edge *edge, bool manifold, double e2, int32_t *collapsed)
{
    // Counted before any merge, because joining the two ends changes the curve sets these numbers
    // come from; the trace at the end relies on the old values.
    const int32_t nA = count_free_at(model, end_class(model, edge, 0), edge, sound_boundary);
    const int32_t nB = count_free_at(model, end_class(model, edge, 1), edge, sound_boundary);
    const int32_t faces = live_faces(model, edge);
    // Repeats the candidate test on the present state: an earlier collapse in the same walk may
    // have closed the neighbours that made this curve a candidate.
    if (nA == 0 && nB == 0 && faces == 2) return 0;
    // A required discretization wins over the collapse. The conflict is reported and counted in
    // the statistics, and the walk goes on with status 0.
    if (edge->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION) {
        line(model, kWarningVerbosity,
             "Warning : Not collapsing a curve because of its required discretization @%i (ts)\n", edge->face->number);
        model->stats.required_conflicts += 1;
        return 0;
    }
    // When a manifold result is wanted, a curve with three or more faces goes without further
    // proof. For others, two free curves, one from each end, must lie within the tolerance, so
    // that the collapse lets them meet.
    if (!(manifold && faces >= 3) && !free_pair_closes(model, edge, e2)) return 0;
    // Asked before anything is modified: once the points are merged there is no way back in this
    // function.
    if (!velkor_can_collapse_curve(edge, 0)) return 0;
    *collapsed += 1;
    // The id is read before the merge and the collapse, so that the lookups after them do not
    // depend on what those calls leave in the record.
    const int32_t start = edge->start_point_id;
    if (velkor_merge_points_collapsing_curves(model, start, edge->end_point_id) != 0) return -5;
    // The zero mark makes the loop of velkor_collapse_thin_curves pass over further candidates
    // that end at this point, since their lengths and neighbours were judged before the merge.
    if (velkor_point_class *c = velkor_point_class_of(model, start)) c->flags = 0;
    if (velkor_collapse_curve(edge) != 0) return -5;
    zero_curve_marks_at(model, start);
    // A trace and no more: the collapse above stands and the status is still 0.
    if (nA < 1 || nB < 1)
        line(model, kAbortVerbosity, "abort thc @%i\n", edge->face->number);
    return 0;
}

// The point of a record's end away from the point class c, with its class.
const velkor_point &far_end(const velkor_model *model, const velkor_edge *edge, const velkor_point_class *c,
                            const velkor_point_class **far_class)
{
    // If both ends belong to c, end 1 is taken as the far one. near_end makes the complementary
    // choice, so the two functions always name opposite ends of a record.
    const int end = end_class(model, edge, 0) == c ? 1 : 0;
    *far_class = end_class(model, edge, end);
    return end_point(edge, end);
}

const velkor_point &near_end(const velkor_model *model, const velkor_edge *edge, const velkor_point_class *c)
{
    return end_point(edge, end_class(model, edge, 0) == c ? 0 : 1);
}

// Step 3.2 to 3.6 for the pair (a, b) at the point class c: 1 when their far
// ends were merged, 0 when not, -5.
int correct_stolg_pair(velkor_model *model, const velkor_point_class *c, const velkor_edge *a, const velkor_edge *b,
                       double e2)
{
    const velkor_point_class *A = nullptr, *B = nullptr;
    const velkor_point &fa = far_end(model, a, c, &A), &fb = far_end(model, b, c, &B);
    // Far points whose classes already share a face are not merged, nor are ends without a class.
    if (!A || !B || velkor_point_classes_share_face(model, A->id, B->id)) return 0;
    if (vec3_dist2(fa.xyz, fb.xyz) > e2) return 0;
    double ca[3], cb[3];
    // Each chord starts at the record's own near point, not at a common one: the two records may
    // hold slightly different coordinates for the class c.
    vec3_sub(fa.xyz, near_end(model, a, c).xyz, ca);
    vec3_sub(fb.xyz, near_end(model, b, c).xyz, cb);
    const double la = vec3_norm(ca), lb = vec3_norm(cb);
    // A chord of zero length has no direction; the cosine is then set to 0, which avoids a
    // division by zero and still gives the trace a value.
    const double cosine = la > 0.0 && lb > 0.0 ? vec3_dot(ca, cb) / (la * lb) : 0.0;
    const bool chords = la > 0.0 && lb > 0.0;
    const bool aligned = chords && cosine >= kStolgCosine;
    const double shorter = std::min(a->xyz_length, b->xyz_length), longer = std::max(a->xyz_length, b->xyz_length);
    // The ratio uses curve lengths, not chord lengths. Lengths 1.0 and 1.8 pass, since 1.8 <= 2.0;
    // lengths 1.0 and 2.5 are refused.
    const bool accepted = aligned && longer <= kStolgLengthRatio * shorter;
    // Written for refused pairs too, with 0 or 1 as the verdict; the lengths appear as 0 when the
    // direction test has already failed.
    line(model, kStolgVerbosity, "  Correcting stolg artifact @%i : %i : %lf | (%lf, %lf)\n", a->face->number,
         accepted ? 1 : 0, cosine, aligned ? shorter : 0.0, aligned ? longer : 0.0);
    if (!accepted) return 0;
    // The ids are copied first, because the merge may change the classes that A, B and c point to.
    const int32_t a_far = A->id, b_far = B->id, here = c->id;
    if (velkor_merge_point_classes(model, a_far, b_far) < 0) return -5;
    zero_curve_marks_at(model, here);
    return 1;
}

bool free_eligible(const velkor_model *model, const velkor_edge *edge)
{
    return eligible(edge) && free_curve(model, edge);
}

// Step 3: the stolg correction over every point class.  0 or -5.
int correct_stolg_artifacts(velkor_model *model, double e2)
{
    for (int32_t k = 1; k <= model->point_class_count; ++k) {
        const velkor_point_class *c = velkor_point_class_of(model, k);
        // Of the ids merged into one class, just the one equal to the class's own id is handled,
        // so a class is not walked twice.
        if (!c || c->id != k || !c->curves) continue;
        bool merged = false;
        for (int32_t i = 1; i <= c->curves->count && !merged; ++i) {
            const velkor_edge *a = velkor_edge_of(model, c->curves->keys[i]);
            if (!free_eligible(model, a)) continue;
            // Starting at i + 1 tries a pair once, not in both orders.
            for (int32_t j = i + 1; j <= c->curves->count && !merged; ++j) {
                const velkor_edge *b = velkor_edge_of(model, c->curves->keys[j]);
                // The flag tests come first and the curve comparison last, so the geometry is
                // compared just for pairs that could qualify.
                if (!velkor_edge_live(b) || !free_curve(model, b) || !(b->flags & VELKOR_EDGE_BOUNDARY) ||
                    (b->flags & VELKOR_EDGE_INTERNAL_POINT) || !curves_within(a, b, e2))
                    continue;
                const int status = correct_stolg_pair(model, c, a, b, e2);
                if (status < 0) return status;
                // A merge ends both inner loops, as the curve set being walked may no longer be
                // the same. The outer loop goes on with the next class, so one call makes at most
                // one merge per starting class.
                merged = status == 1;
            }
        }
    }
    return 0;
}

// The sewing, projection and overlap of the topology processing; -5 ends
// it, other statuses are left.
bool out_of_memory(int status) { return status == -5; }

}  // namespace

// ---- XYZ and wire passes ---------------------------------------------------------------------------

int velkor_process_xyz_topology(velkor_model *model)
{
    auto step = [model](int s) {
        line(model, kStepVerbosity, "Processing XYZ topology - step %i-1...\n", s);
        // Degenerated edges are marked before the projection in the two scaled steps; the final
        // step at full tolerance does not repeat the marking.
        int status = velkor_mark_degenerated_edges(model);
        if (status == 0) status = velkor_project_points_on_curves(model, kStepMask);
        if (status != 0) return status;
        line(model, kStepVerbosity, "Processing XYZ topology - step %i-2...\n", s);
        return velkor_correct_face_overlaps(model, kStepMask);
    };
    auto last = [model]() {
        line(model, kStepVerbosity, "Processing XYZ topology - step %i-1...\n", kScheduleSteps + 1);
        const int status = velkor_project_points_on_curves(model, kStepMask);
        if (status != 0) return status;
        line(model, kStepVerbosity, "Processing XYZ topology - step %i-2...\n", kScheduleSteps + 1);
        return velkor_correct_face_overlaps(model, kStepMask);
    };
    return run_schedule(model, "e : %e - %e\n", step, last);
}

namespace {

int wire_passes(velkor_model *model, int (*wire_operator)(velkor_model *))
{
    // Without wires the schedule is skipped altogether, including its topology analyses.
    if (model->wire_count < 1) return 0;
    auto step = [model, wire_operator](int s) {
        line(model, kStepVerbosity, "Processing wire XYZ topology - step %i-1...\n", s);
        return wire_operator(model);
    };
    auto last = [model]() {
        line(model, kStepVerbosity, "Processing wire XYZ topology - step %i-1...\n", kScheduleSteps + 1);
        // At full tolerance the general projection replaces the wire operator, whichever of the
        // two wire passes is running.
        return velkor_project_points_on_curves(model, kStepMask);
    };
    return run_schedule(model, "w : %e - %e\n", step, last);
}

}  // namespace

int velkor_wire_xyz_topology_by_proximity(velkor_model *model)
{
    return wire_passes(model, velkor_identify_wire_ends);
}

int velkor_wire_xyz_topology_by_projection(velkor_model *model)
{
    return wire_passes(model, velkor_project_wire_points_on_curves);
}

// ---- Topology processing ------------------------------------------------------------------------------

void velkor_count_nonmanifold_curves(velkor_model *model, int32_t *free_count, int32_t *nonmanifold_count)
{
    *free_count = *nonmanifold_count = 0;
    for (int32_t i = 1; i <= model->curve_class_count; ++i) {
        const velkor_edge *edge = velkor_edge_of(model, i);
        velkor_curve_class *c = velkor_curve_class_of(model, i);
        // Counts a merged curve once, through the id that represents its class.
        if (!sound(edge) || !c || c->id != i) continue;
        // Curves with two live faces are in order and keep their marks. A count of 0 enters
        // neither total, but its marks are still cleared below.
        if (c->live_face_count == 2) continue;
        if (c->live_face_count == 1) *free_count += 1;
        else if (c->live_face_count > 2) *nonmanifold_count += 1;
        // More than a count: clearing the marks of the faulty curves and their end points lets the
        // next projection and overlap, which skip treated points, take them up again.
        for (int end = 0; end < 2; ++end)
            if (velkor_point_class *p = end_class(model, edge, end)) p->flags = 0;
        c->flags = 0;
    }
}

int velkor_collapse_thin_curves(velkor_model *model, int32_t *collapsed, int manifold)
{
    *collapsed = 0;
    const double e = sewing_tolerance(model), e2 = e * e;
    int32_t n = 0;
    for (int32_t i = 1; i <= model->curve_class_count; ++i)
        if (thin_candidate(model, velkor_edge_of(model, i))) ++n;
    // With no candidate the stolg correction is not run either.
    if (n == 0) return 0;
    record_buffer<keyed_record> list;  // (squared length, topological id)
    if (!list.reserve(n)) return -5;
    // A reference to the list's own counter, so filling the list also sets its size. Nothing
    // changes between the two walks, so the second finds the same n entries that were reserved.
    int32_t &count = list.count;
    for (int32_t i = 1; i <= model->curve_class_count; ++i) {
        const velkor_edge *edge = velkor_edge_of(model, i);
        if (thin_candidate(model, edge)) list[count++] = keyed_record{0.0, edge->xyz_length * edge->xyz_length, i, 0};
    }
    // Shortest first: the early exit of the loop below depends on this order.
    heapsort_keyed_records(count, list.data);
    int status = 0;
    for (int32_t k = 0; k < count && status == 0; ++k) {
        velkor_edge *edge = velkor_edge_of(model, list[k].id);
        // The list was made before the first collapse, so the record is tested again; an end with
        // a zero mark shows that its point has been changed or released since its last treatment.
        if (!eligible(edge)) continue;
        const velkor_point_class *A = end_class(model, edge, 0), *B = end_class(model, edge, 1);
        if (!A || !B || A->flags == 0 || B->flags == 0) continue;
        const double length2 = list[k].key;
        // Both sides are squared. With e = 0.01 the limit is 1e-4: a length of 0.008 (6.4e-5) is
        // tried, one of 0.012 (1.44e-4) ends the walk, as the remaining entries are at least as
        // long.
        if (length2 > e2) {
            line(model, kTraceVerbosity, "thcl @%i : (%e / %e) \n", edge->face->number, length2, e2);
            break;
        }
        line(model, kTraceVerbosity, "thcc @%i : (%e / %e) \n", edge->face->number, length2, e2);
        status = collapse_if_thin(model, edge, manifold == 1, e2, collapsed);
    }
    if (status != 0) return status;
    // Runs even when no curve was collapsed. Its merges are not added to `collapsed`, so they do
    // not keep a caller's loop going.
    return correct_stolg_artifacts(model, e2);
}

namespace {

// Step 2: the thin-curve rounds.  0 or -5.
int thin_rounds(velkor_model *model, bool manifold)
{
    double &tolerance = tolerance_of(model);
    for (int r = 0; r < kThinRounds; ++r) {
        line(model, kStepVerbosity, "Processing topology...substep 1-%i (%e - %e) ...\n", r, tolerance,
             tolerance * model->size);
        int32_t collapsed = 0;
        if (out_of_memory(velkor_collapse_thin_curves(model, &collapsed, manifold ? 1 : 0))) return -5;
        // A round without a collapse leaves nothing for the projection and overlap to repair, so
        // the remaining rounds are dropped.
        if (collapsed == 0) break;
        int32_t F = 0, N = 0;
        // The two totals are not used here; the call is made for the marks it clears before the
        // projection.
        velkor_count_nonmanifold_curves(model, &F, &N);
        line(model, kStepVerbosity, "Processing topology...substep 2-%i...\n", r);
        if (out_of_memory(velkor_project_points_on_curves(model, kProcessingMask))) return -5;
        line(model, kStepVerbosity, "Processing topology...substep 3-%i...\n", r);
        if (out_of_memory(velkor_correct_face_overlaps(model, kProcessingMask))) return -5;
    }
    return 0;
}

bool removing_duplicates(const velkor_model *model)
{
    return (model->session->topology_flags & VELKOR_TOPO_REMOVE_DUPLICATE_CAD_FACES) != 0;
}

// Step 5.4: sewing and thin-curve collapse until nothing is collapsed.  The
// status of the last collapse, or -5.
int sew_and_collapse(velkor_model *model, int p, bool manifold)
{
    // No limit on the rounds: the loop ends when a collapse call reports no collapsed curve or a
    // non-zero status, or when memory runs out.
    for (;;) {
        if (out_of_memory(velkor_sew_curves(model))) return -5;
        line(model, kStepVerbosity, "Processing topology...pass %i substep 4-%i...\n", p, 0);
        int32_t collapsed = 0;
        const int status = velkor_collapse_thin_curves(model, &collapsed, manifold ? 1 : 0);
        if (status != 0 || collapsed == 0) return status;
        line(model, kStepVerbosity, "Processing topology...pass %i substep 4a-%i...\n", p, 0);
        // A collapse moves points, so projection and overlap run again before the next sewing.
        if (out_of_memory(velkor_project_points_on_curves(model, kProcessingMask))) return -5;
        line(model, kStepVerbosity, "Processing topology...pass %i substep 4b-%i...\n", p, 0);
        if (out_of_memory(velkor_correct_face_overlaps(model, kProcessingMask))) return -5;
        line(model, kStepVerbosity, "Processing topology...pass %i substep 4c-%i...\n", p, 0);
    }
}

}  // namespace

int velkor_process_topology(velkor_model *model, int manifold, int closed)
{
    double &tolerance = tolerance_of(model);
    const bool debug = model->session->options.debug != 0;
    line(model, kStepVerbosity, "Processing topology...substep 0-%i (%e - %e) ...\n", 0, tolerance,
         tolerance * model->size);
    if (out_of_memory(velkor_sew_curves(model))) return -5;
    if (thin_rounds(model, manifold == 1) != 0) return -5;
    line(model, kStepVerbosity, "Processing topology...substep 4...\n");
    // This status is what the function returns if no growing pass follows; statuses other than -5
    // are passed on without stopping the work.
    int result = velkor_sew_curves(model);
    if (out_of_memory(result)) return -5;
    if (removing_duplicates(model)) {
        line(model, kStepVerbosity, "Processing topology...substep 5...\n");
        if (out_of_memory(velkor_remove_duplicate_faces(model))) return -5;
    }
    int32_t F = 0, N = 0;
    velkor_count_nonmanifold_curves(model, &F, &N);
    // Passes run for a manifold result alone: while non-manifold curves remain or, if a closed one
    // is also wanted, while free curves do.
    for (int p = 1; manifold == 1 && (N > 0 || (closed == 1 && F > 0)); ++p) {
        if (debug) velkor_analyse_topology(model);
        tolerance *= kPassGrowth;
        // The step that would reach the bound is undone before leaving. From 0.001, twelve passes
        // run, the last at about 0.00985, since a thirteenth would need 0.0119. The grown
        // tolerance is not reset on return.
        if (tolerance >= kPassBound) {
            tolerance /= kPassGrowth;
            break;
        }
        line(model, kStepVerbosity, "Processing topology...pass %i substep 1 (%e - %e)...\n", p,
             tolerance / model->size, tolerance);
        if (out_of_memory(velkor_project_points_on_curves(model, kProcessingMask))) return -5;
        line(model, kStepVerbosity, "Processing topology...pass %i substep 2...\n", p);
        if (out_of_memory(velkor_correct_face_overlaps(model, kProcessingMask))) return -5;
        line(model, kStepVerbosity, "Processing topology...pass %i substep 3...\n", p);
        result = sew_and_collapse(model, p, manifold == 1);
        if (out_of_memory(result)) return -5;
        if (removing_duplicates(model)) {
            line(model, kStepVerbosity, "Processing topology...pass %i substep 5...\n", p);
            if (out_of_memory(velkor_remove_duplicate_faces(model))) return -5;
        }
        // N is still the number that opened this pass; it is counted anew after the removal, and
        // that new count decides whether another pass follows.
        if (N > 0) {
            line(model, kStepVerbosity, "Processing topology...pass %i substep 6...\n", p);
            velkor_remove_nonmanifold_faces(model);
        }
        velkor_count_nonmanifold_curves(model, &F, &N);
    }
    return result;
}

// ---- Micro curves --------------------------------------------------------------------------------------

int velkor_degenerate_micro_curves(velkor_model *model)
{
    const bool discard = (model->session->topology_flags & VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY) != 0;
    // Faces and their edges are numbered from 0 here, unlike the class ids of the other passes.
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        for (int32_t i = 0; i < face->edge_count; ++i) {
            velkor_edge *edge = velkor_face_edge(face, i);
            if (!velkor_edge_live(edge) || !free_curve(model, edge)) continue;
            // Any one of three conditions is enough: an internal point, a micro length, or the
            // flag of a degenerate side closing.
            if (!(edge->flags & VELKOR_EDGE_INTERNAL_POINT) && !velkor_edge_is_micro(edge) &&
                !(edge->flags & VELKOR_EDGE_DEGENERATE_SIDE_CLOSING))
                continue;
            const velkor_point_class *a = end_class(model, edge, 0), *b = end_class(model, edge, 1);
            // Both ends are already one point class, so the mark is enough and no merge is needed.
            if (a && a == b) {
                edge->flags |= VELKOR_EDGE_DEGENERATED;
                line(model, kStepVerbosity, "degen2 @%i : %i\n", face->number, edge->curve_id);
                continue;
            }
            int32_t original_a = 0, original_b = 0;
            const bool found_a = a && int_map_find(model->point_original_ids, a->id, &original_a);
            const bool found_b = b && int_map_find(model->point_original_ids, b->id, &original_b);
            // Unless the input topology is discarded, two points with different known originals
            // stay apart: originals 12 and 15 leave the edge untouched, while 12 and 12, or 12 and
            // none, let it degenerate.
            if (!discard && found_a && found_b && original_a != 0 && original_b != 0 && original_a != original_b)
                continue;
            edge->flags |= VELKOR_EDGE_DEGENERATED;
            line(model, kStepVerbosity, "degen2 @%i : %i\n", face->number, edge->curve_id);
            // The mark alone would leave two distinct end points, so their classes are joined as
            // well. A failure returns at once and keeps the edges degenerated so far.
            if (velkor_merge_point_classes(model, edge->start_point_id, edge->end_point_id) < 0) return -5;
        }
    }
    return 0;
}
