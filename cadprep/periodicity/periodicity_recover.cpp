// The final periodicity step: after the topology processing every
// periodicity specification is recovered on the processed model, edge
// specifications first, then face specifications, those that share a side
// one after the other; a specification that cannot be respected is
// reported to the host; the step ends with its report and validation
// lines.  The recovery of one specification builds its workspace, computes
// the possible images, searches the best covering combination and reads it
// back into the model.
#include <algorithm>
#include <cmath>
#include <cstdarg>

#include "cadprep/periodicity/periodicity_internal.h"
#include "cadprep/periodicity/periodicity_recovery.h"
#include "cadprep/model/velkor_classes.h"

namespace {

constexpr int32_t kHarmonisePassLimit = 10;
// A best total above this many periodic tolerances is reported.
constexpr double kHighDistanceFactor = 10.0;
// Value buckets per key of the treated pieces and of edge_pieces.
constexpr int32_t kTreatedBucketsPerKey = 3;
// One bucket per key, since an unsplit CAD edge has a single curve; an edge cut into pieces simply
// puts more values under its key.
constexpr int32_t kEdgePieceBucketsPerKey = 1;

// ---- One specification ------------------------------------------------------------------------

int build_sides(velkor_model *model, periodicity_workspace *ws, const periodicity_record *record, bool is_face,
                int32_t *removed)
{
    *removed = 0;
    // Both face sides come from one call, while edge sides are built one after the other. In
    // either case 0 does not mean success: `spec_failed` and `*removed` must be looked at as well.
    if (is_face) return periodicity_build_face_sides(model, record, ws, removed);
    int status = periodicity_build_edge_side(model, record->side_ids[0], record->side_count[0], 0, ws, 0);
    // A refusal comes back as status 0 with the flag set, so both are tested before the second
    // side is started on a first one that is incomplete.
    if (status != 0 || periodicity_of(model)->spec_failed) return status;
    // The last argument is the number of records side 1 produced, so side 1 has to be complete
    // first: with 4 records there, side 2 is given 4.
    return periodicity_build_edge_side(model, record->side_ids[1], record->side_count[1], 1, ws, ws->sides[0].count);
}

// The combination state: choices, used marks, treated pieces and the two
// association lists.  0 or -5.
int allocate_search(periodicity_workspace *ws)
{
    // At least one element is requested, because a zero-size allocation may give null, which the
    // test below would take for memory running out.
    const size_t liberty = static_cast<size_t>(std::max(ws->liberty_count, 1));
    const int32_t records = std::max(ws->sides[0].count + ws->sides[1].count, 1);
    ws->choice = static_cast<int32_t *>(norvane_calloc(liberty, sizeof(int32_t)));
    ws->fixed = static_cast<int32_t *>(norvane_calloc(liberty, sizeof(int32_t)));
    ws->used = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(std::max(ws->trial_count, 1)), sizeof(int32_t)));
    ws->treated_pieces = pair_multimap_new_sized(records, records, kTreatedBucketsPerKey, kTreatedBucketsPerKey);
    // What was allocated before a failure stays in the workspace;
    // periodicity_recover_specification releases it on its way out.
    if (!ws->choice || !ws->fixed || !ws->used || !ws->treated_pieces) return -5;
    return 0;
}

// The number of combinations: the image counts of the first `liberty_count` trial points
// multiplied together. Counts 2, 3 and 2 give 12, no point gives 1, and a point without image
// gives 0. It is a double because 40 points with 2 images each already make about 1.1e12, beyond
// int32_t.
double liberty_product(const periodicity_workspace *ws)
{
    double product = 1.0;
    for (int32_t i = 0; i < ws->liberty_count; ++i) product *= ws->trial_points[i].image_count;
    return product;
}

// Appends a recovery's best total to the association distances, growing
// them when full.  0 or -5.
int record_distance(periodicity_context *c, double distance)
{
    if (c->association_count >= c->association_capacity) {
        // Capacities go 0, 4, 8, 16; the doubling is done in 64 bits so that it can be checked
        // against INT32_MAX before it is narrowed.
        const int64_t grown = std::max<int64_t>(2 * static_cast<int64_t>(c->association_capacity), 4);
        if (grown > INT32_MAX) return -5;
        void *block = norvane_realloc(c->association_distances, static_cast<size_t>(grown) * sizeof(double));
        // On failure the old block and its capacity are still in the context and still match.
        if (!block) return -5;
        c->association_distances = static_cast<double *>(block);
        // realloc leaves the added tail uninitialised. The fill starts at the old capacity, so it
        // must come before the capacity is updated.
        std::fill(c->association_distances + c->association_capacity, c->association_distances + grown, 0.0);
        c->association_capacity = static_cast<int32_t>(grown);
    }
    c->association_distances[c->association_count++] = distance;
    c->association_distance_max = std::max(c->association_distance_max, distance);
    return 0;
}

// Two channels carry the outcome: a non-zero status is an error, while a specification that cannot
// be respected gives 0 with `spec_failed` set. A specification whose entities were removed gives 0
// without the flag: it is neither reported as failed nor given a distance.
int recover_in_workspace(velkor_model *model, periodicity_workspace *ws, const periodicity_record *record,
                         bool is_face, int32_t index)
{
    periodicity_context *c = periodicity_of(model);
    int32_t dropped = 0;
    double product = 0;
    int status = periodicity_prepare_recovery(model, ws, record, is_face ? 1 : 0, &dropped, &product);
    if (status != 0 || dropped || c->spec_failed) return status;
    periodicity_note(model, kPeriodicityTraceVerbosity, "Covering combination :\n");
    status = periodicity_fix_forced_choices(model, ws);
    // The flag is read before the status, so that a refusal returns 0 whatever status came with
    // it.
    if (c->spec_failed) return 0;
    if (status != 0) return -1;
    double best = HUGE_VAL;
    int32_t found = 0, evaluated = 0;
    status = periodicity_search_combinations(model, ws, record, product, &best, &found, &evaluated);
    if (status != 0) return status;
    if (!found) {
        periodicity_note(model, kPeriodicityRefusalVerbosity, "No combination covered by the algorithm for %s periodicity %d\n",
                         is_face ? "face" : "edge", index);
        // The flag, not the return value, makes recover_specs report this specification to the
        // host.
        c->spec_failed = 1;
        return 0;
    }
    const double high = kHighDistanceFactor * periodicity_tolerance(model);
    // Only a warning: the combination is kept and read back all the same. With a tolerance of
    // 0.01, a best total of 0.25 exceeds the limit of 0.1 and is reported.
    if (best > high)
        periodicity_note(model, 0, "The distance between the periodic entities is too high (%e > %e)\n", best, high);
    periodicity_note(model, kPeriodicityTraceVerbosity, "complex periodicity recovery progress : 100%%\n");
    periodicity_note(model, kPeriodicityTraceVerbosity, "reading history\n");
    status = periodicity_read_history(model, record, is_face ? 1 : 0, ws);
    // The distance is entered last, so the association count covers only specifications whose
    // history was read back without error.
    return status == 0 ? record_distance(c, best) : status;
}

// ---- The loops over the specifications -----------------------------------------------------------

// The failure report of one specification: its position in the waiting
// list, then each side's count and ids.  0 or -5.
int report_failure(velkor_model *model, const periodicity_record &record, bool faces, int32_t position)
{
    periodicity_context *c = periodicity_of(model);
    ++c->failed_spec_count;
    // The message data is flat: position, then for each side its count followed by its ids.
    // Position 3 with sides {5, 7} and {9} gives 3, 2, 5, 7, 1, 9.
    periodicity_scratch<int32_t> data;
    if (!data.push(position)) return -5;
    for (int s = 0; s < 2; ++s) {
        const int_hash *ids = record.side_ids[s];
        const int32_t n = ids ? ids->count : 0;
        if (!data.push(n)) return -5;
        // The keys of the set are numbered from 1; an id listed twice in the CAD appears once
        // here.
        for (int32_t i = 1; i <= n; ++i)
            if (!data.push(ids->keys[i])) return -5;
    }
    velkor_data(model->session, faces ? VELKOR_MSG_FACE_PERIODICITY_FAILED : VELKOR_MSG_EDGE_PERIODICITY_FAILED,
                data.items, data.count, nullptr, 0,
                faces ? "Face periodicity #%d cannot be respected\n" : "Edge periodicity #%d cannot be respected\n",
                position);
    return 0;
}

// Every record of one kind, those that share a side class one after the
// other.  0 or -5.
int recover_specs(velkor_model *model, bool faces)
{
    // The records are walked as a graph whose nodes are side classes. With classes (1,2), (3,4)
    // and (2,5), class 1 takes record 0 and queues 2, class 2 takes record 2 and queues 5, class 5
    // finds nothing, and the empty queue is then seeded with 3 for record 1. The order is 0, 2, 1.
    periodicity_context *c = periodicity_of(model);
    periodicity_record *records = faces ? c->face_records : c->edge_records;
    const int32_t n = faces ? c->face_record_count : c->edge_record_count;
    periodicity_scratch<int32_t> waiting, queue;
    if (!waiting.reserve(n) || !queue.reserve(std::max(faces ? c->face_side_class_count : c->edge_side_class_count, 1)))
        return -5;
    // The pushes go unchecked because room for all n was reserved above.
    for (int32_t i = 0; i < n; ++i) waiting.push(i);
    while (waiting.count > 0) {
        // The seed is a class of a record still waiting, so that round removes at least one
        // record. Classes are otherwise queued only when a record is removed, which is why the
        // loop ends.
        if (queue.count == 0 && !queue.push(records[waiting[0]].side_class[0])) return -5;
        const int32_t side_class = queue[0];
        for (int32_t i = 0; i < waiting.count;) {
            const int32_t r = waiting[i];
            periodicity_record &record = records[r];
            if (record.side_class[0] != side_class && record.side_class[1] != side_class) {
                ++i;
                continue;
            }
            // Starts as failed, so a record refused at reading is reported without any attempt to
            // recover it.
            bool failed = true;
            if (record.valid) {
                const int status = periodicity_recover_specification(model, faces ? &record : nullptr,
                                                                     faces ? nullptr : &record, r);
                // Only lack of memory stops the whole loop; another non-zero status fails this one
                // specification and the next ones still get their turn.
                if (status == -5) return status;
                failed = status != 0 || c->spec_failed;
            }
            if (failed) {
                const int status = report_failure(model, record, faces, i + 1);
                if (status != 0) return status;
            }
            // Must be cleared before the next record: the flag left set would make
            // periodicity_prepare_recovery give up on it at once.
            c->spec_failed = 0;
            // The other side's class is queued, so that the records tied to this one through that
            // side come next.
            if (!queue.push(record.side_class[0] == side_class ? record.side_class[1] : record.side_class[0]))
                return -5;
            // The last waiting record fills the gap and `i` stays put, so the moved record is
            // tested in this same round. The list therefore loses its original order.
            waiting[i] = waiting[--waiting.count];
        }
        // The head is replaced by the last entry rather than by shifting, so classes are not
        // treated first in, first out.
        queue[0] = queue[queue.count - 1];
        --queue.count;
    }
    return 0;
}

// One report line at verbosity 10 or more.
void report_line(const velkor_model *model, const char *format, ...) __attribute__((format(printf, 2, 3)));
void report_line(const velkor_model *model, const char *format, ...)
{
    if (!velkor_verbose(model->session, kPeriodicityReportVerbosity)) return;
    va_list args;
    va_start(args, format);
    velkor_vinfo(model->session, format, args);
    va_end(args);
}

// Validation lines, whatever the verbosity, when `valid` is on.
void valid_line(const velkor_model *model, const char *name, int32_t value)
{
    if (model->session->options.valid) velkor_info(model->session, "VALID.Velkor.%s = %i\n", name, value);
}

void valid_real_line(const velkor_model *model, const char *name, double value)
{
    if (model->session->options.valid) velkor_info(model->session, "VALID.Velkor.%s = %e\n", name, value);
}

}  // namespace

// Has four outcomes: an error status, or 0 with `*dropped` set, with `spec_failed` set, or with
// the workspace ready for the search. `*product` is meaningful only in the last case, being 0 in
// the earlier exits, and callers must check all of them before searching.
int periodicity_prepare_recovery(velkor_model *model, periodicity_workspace *ws, const periodicity_record *record,
                                 int32_t is_face, int32_t *dropped, double *product)
{
    periodicity_context *c = periodicity_of(model);
    *dropped = 0;
    *product = 0;
    periodicity_note(model, kPeriodicityTraceVerbosity, "Initializing the edges_bis array\n");
    int status = build_sides(model, ws, record, is_face != 0, dropped);
    if (status != 0) return status;
    if (*dropped) {
        periodicity_note(model, kPeriodicityTraceVerbosity,
                         "periodic entities removed : keep going without this periodicity requirement\n");
        return 0;
    }
    if (c->spec_failed) return 0;
    // Sized for the records of both sides together, hence only after both sides are built.
    if (periodicity_resize_trial_points(ws, ws->sides[0].count + ws->sides[1].count) != 0) return -5;
    periodicity_note(model, kPeriodicityTraceVerbosity,
                     "Completing the edges_bis array, construction of the trial_points array\n");
    ws->side1_extremity_count = ws->liberty_count = 0;
    status = periodicity_possible_images(model, ws, record);
    if (status != 0) return status;
    // Has to follow the image computation, since the arrays are sized from `liberty_count` and
    // `trial_count`.
    if (allocate_search(ws) != 0) return -5;
    *product = liberty_product(ws);
    // Clamped for the message only, as converting a double beyond INT32_MAX to int32_t is
    // undefined; the caller receives the full product.
    periodicity_note(model, kPeriodicityTraceVerbosity, "Liberty degre number : %d\n",
                     static_cast<int32_t>(std::min(*product, static_cast<double>(INT32_MAX))));
    ws->best_associations = periodicity_association_list_new();
    ws->current_associations = periodicity_association_list_new();
    return ws->best_associations && ws->current_associations ? 0 : -5;
}

// The face record wins when both are given, and its presence selects the face treatment. The
// workspace is created on first use and kept for later specifications, its contents being released
// before and after each. A return of 0 still leaves `spec_failed` for the caller to test.
int periodicity_recover_specification(velkor_model *model, const periodicity_record *face_record,
                                      const periodicity_record *edge_record, int32_t index)
{
    periodicity_context *c = periodicity_of(model);
    const periodicity_record *record = face_record ? face_record : edge_record;
    if (!c || !record) return -1;
    if (!c->workspace) {
        c->workspace = nv_new_record<periodicity_workspace>();
        if (!c->workspace) return -5;
    }
    // A re-run for the same specification replaces what its caller built.
    periodicity_free_recovery_state(c->workspace);
    const int status = recover_in_workspace(model, c->workspace, record, face_record != nullptr, index);
    periodicity_free_recovery_state(c->workspace);
    return status;
}

// Maps each periodic CAD edge id to the curves now standing for it, going from an edge's
// `initial_id` through `curve_original_ids` to the CAD id. If CAD edge 12 was split into curves 30
// and 31, key 12 holds both.
int periodicity_map_edge_pieces(velkor_model *model)
{
    periodicity_context *c = periodicity_of(model);
    if (!c) return -1;
    multimap_free(c->edge_pieces);
    c->edge_pieces = nullptr;
    const int32_t n = c->periodic_edge_ids ? c->periodic_edge_ids->count : 0;
    // Without periodic edge ids the map stays null and the result is 0, so users of `edge_pieces`
    // must accept null.
    if (n == 0) return 0;
    // n keys are enough, since only ids found in `periodic_edge_ids` are entered.
    c->edge_pieces = multimap_new_sized(n, n, kEdgePieceBucketsPerKey, kEdgePieceBucketsPerKey);
    bool ok = c->edge_pieces != nullptr;
    for (int32_t f = 0; ok && f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        for (int32_t e = 0; ok && e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            int32_t cad_id = 0;
            if (!edge || !edge->initial_id || !int_map_find(model->curve_original_ids, edge->initial_id, &cad_id) ||
                !int_hash_find(c->periodic_edge_ids, cad_id))
                continue;
            ok = multimap_insert(c->edge_pieces, &cad_id, &edge->curve_id) != 0;
        }
    }
    if (ok) return 0;
    // A partly filled map would look like edges with missing pieces, so none is kept.
    multimap_free(c->edge_pieces);
    c->edge_pieces = nullptr;
    return -5;
}

int periodicity_recover_edge_specs(velkor_model *model) { return recover_specs(model, false); }

int periodicity_recover_face_specs(velkor_model *model) { return recover_specs(model, true); }

// Each figure goes out twice, as a report line that depends on the verbosity and as a validation
// line that depends on the `valid` option. The failure count appears only when it is not zero.
void periodicity_report(velkor_model *model)
{
    const periodicity_context *c = periodicity_of(model);
    if (!c || !model->session) return;
    if (c->failed_spec_count != 0) {
        report_line(model, "Number of failed periodic specifications : %i\n", c->failed_spec_count);
        valid_line(model, "periodicity_issue.count", c->failed_spec_count);
    }
    report_line(model, "Splits on periodic entities : %i\n", c->split_count);
    valid_line(model, "periodicity.split_curve.count", c->split_count);
    report_line(model, "Number of periodic specifications : %i\n", c->association_count);
    valid_line(model, "periodic_specifications.count", c->association_count);
    report_line(model, "Number of periodic tolerance conflicts : %i\n", c->tolerance_conflict_count);
    valid_line(model, "periodic_tolerance_conflicts.count", c->tolerance_conflict_count);
    for (int32_t k = 1; k <= c->association_count; ++k) {
        report_line(model, "association %i : distance : %e\n", k, c->association_distances[k - 1]);
        valid_line(model, "association", k);
        valid_real_line(model, "distance", c->association_distances[k - 1]);
    }
    report_line(model, "Distance maximum : %e\n", c->association_distance_max);
    valid_real_line(model, "distance.max", c->association_distance_max);
}

// Resets the counters and tables, maps the edge pieces, then treats edge specifications before
// face ones. Specifications that cannot be respected do not change the status; an error skips the
// later steps and the report, but not the release of the workspace.
int periodicity_recover(velkor_model *model)
{
    if (!model) return -1;
    periodicity_context *c = periodicity_of(model);
    if (!c) return 0;
    c->link_counter = c->edge_link_class_count = c->face_link_class_count = 0;
    c->spec_failed = c->failed_spec_count = 0;
    c->recovery_mode = 1;
    c->harmonise_pass_limit = kHarmonisePassLimit;
    c->harmonise_passes = 0;
    c->combination_count = 0;
    // The tables of an earlier run are released before new ones are made.
    periodicity_free_tables(model);
    int status = periodicity_init_tables(model, 1);
    if (status == 0 && (c->edge_record_count > 0 || c->face_record_count > 0)) status = periodicity_map_edge_pieces(model);
    if (status == 0 && c->edge_record_count > 0) status = periodicity_recover_edge_specs(model);
    if (status == 0 && c->face_record_count > 0) status = periodicity_recover_face_specs(model);
    // The contents go before the workspace itself, and the pointer is then nulled so that a later
    // run allocates a new one.
    if (c->workspace) periodicity_free_recovery_state(c->workspace);
    norvane_free(c->workspace);
    c->workspace = nullptr;
    if (status == 0) periodicity_report(model);
    return status;
}
