// The pass driver of the post-processor and its own passes.
#include "postproc/mpp_passes.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/grid.h"
#include "common/hash.h"
#include "common/int_array.h"
#include "common/interrupt.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "postproc/mpp_duplicates.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_jacobian.h"
#include "postproc/mpp_project.h"
#include "postproc/mpp_remove.h"
#include "postproc/mpp_repair.h"
#include "postproc/mpp_quadratic.h"
#include "postproc/mpp_split.h"
#include "postproc/mpp_swap.h"

namespace {

// Longest text of a driver message (a terminator follows).
constexpr size_t DRIVER_TEXT_MAX = 256;
constexpr const char *no_memory_for_message = "Unable to allocate memmory for message output !\n";
// The text speaks of an abort, but only the repair ends there: the later passes still run, and if
// none of them fails the run returns 1 instead of 0.
constexpr const char *repair_out_of_memory =
    "Not enough memory for intersection prevention algorithm. Abort the process.\n";

// Message code of the intersection repair's memory warning.
constexpr int32_t REPAIR_MEMORY_WARNING = 3000;

// Ratio and relative tolerance of the splits of the overconstrained pass
// and of the max-size refinement.
constexpr double OVERCONSTRAINED_SPLIT_RATIO = 0.5;
constexpr double OVERCONSTRAINED_SPLIT_TOLERANCE = 0.2;
constexpr double MAX_SIZE_SPLIT_RATIO = 0.5;
constexpr double MAX_SIZE_SPLIT_TOLERANCE = 0.1;

// A text with data through a fresh buffer of the driver's size; its
// fallback when the buffer cannot be allocated.
void send_with_data(mpp_context *ctx, int32_t code, const char *text)
{
    // The extra byte holds the terminator. Without a buffer the caller's code and text are dropped
    // and the fallback goes out with code -1.
    char *buffer = static_cast<char *>(norvane_malloc(DRIVER_TEXT_MAX + 1));
    if (!buffer) {
        mpp_send_plain(ctx, -1, no_memory_for_message);
        return;
    }
    // Longer texts are cut to DRIVER_TEXT_MAX characters, and the "%s" keeps a percent sign in the
    // text from being read as a format.
    std::snprintf(buffer, DRIVER_TEXT_MAX + 1, "%s", text);
    // The buffer is freed as soon as this returns, so the text is valid only during the call.
    mpp_message_with_data(ctx, code, nullptr, 0, nullptr, 0, buffer);
    norvane_free(buffer);
}

// Deleted elements keep their slot in the element array, so every loop over ids has to test for
// life before it uses the corners.
bool is_live_triangle(const mpp_element &e) { return mpp_element_live(e) && e.vertex_count == 3; }

// An empty entry of the table: nothing done, success.
template <class F, class... A>
int call(F *function, A... arguments)
{
    // With an empty entry the output arguments stay untouched, so callers set results such as
    // `inserted` to 0 beforehand. The arguments are passed by value; results come back through
    // pointers. An entry that returns void cannot go through here.
    return function ? function(arguments...) : 0;
}

// ---- Steps of the driver ---------------------------------------------------------

// Whether the host's interrupt asks for a stop now (nv_stop_asked) or did
// during a pass; asked on the calling thread between
// two passes.
bool interrupted(mpp_context *ctx)
{
    // `stop_asked` is 0 while no stop is wanted, 1 once one is asked for and 2 once it has been
    // announced. A pass may set it to 1 itself; the message is then sent here, at the next check.
    if (!ctx->interrupt_callback) return false;
    // Once a stop is recorded the host is not asked again, so a stop cannot be taken back by a
    // later answer.
    if (!ctx->stop_asked && nv_stop_asked(ctx->interrupt_callback, ctx->interrupt_user_data)) ctx->stop_asked = 1;
    if (ctx->stop_asked == 1) {
        (void)mpp_message_with_data(ctx, 0, nullptr, 0, nullptr, 0, "Interruption initiated by the host\n");
        ctx->stop_asked = 2;  // said once
    }
    return ctx->stop_asked != 0;
}

// Step 3 and step 12: swap sweep, bad-element collapse, swap sweep.
int optimise(mpp_context *ctx, const mpp_operators *ops, int32_t second_run)
{
    // `second_run` is 0 in step 3 and 1 in step 12; it is handed on to the operators, and both
    // sweeps use the same value.
    const auto swap = [&] { return call(ops->swap_sweep, ctx, second_run); };
    int status = mpp_timed(ctx, MPP_TIME_SWAP, swap);
    // An interrupt is turned into an error status, so that the status tests below skip the
    // remaining sweeps and the caller ends the run.
    if (!status && interrupted(ctx)) status = NORVANE_STATUS_ERROR;
    if (!status) status = mpp_timed(ctx, MPP_TIME_COLLAPSE, [&] { return call(ops->collapse_bad_elements, ctx, second_run); });
    if (!status && interrupted(ctx)) status = NORVANE_STATUS_ERROR;
    if (!status) status = mpp_timed(ctx, MPP_TIME_SWAP, swap);
    return status;
}

// Step 3: the first optimisation, with the intersection checks off.
int first_optimisation(mpp_context *ctx, const mpp_operators *ops)
{
    if (ctx->option_flags & MPP_ANISOTROPIC) return 0;
    // Holds the flag's bit or 0, so that the OR below restores exactly what was set before: a flag
    // that was off stays off.
    const uint32_t correct = ctx->option_flags & MPP_CORRECT_INTERSECTIONS;
    // The driver builds the intersection grid only in step 6, after this optimisation.
    ctx->option_flags &= ~static_cast<uint32_t>(MPP_CORRECT_INTERSECTIONS);
    const int status = optimise(ctx, ops, 0);
    // Restored before the status is returned, so a failed or interrupted optimisation does not
    // leave the option switched off.
    ctx->option_flags |= correct;
    return status;
}

// Shared by step 6, which builds the grid, and step 14, which frees it. It reads the context as it
// is at the call, so a mode flag changed between the two steps changes the answer.
bool checks_intersections(const mpp_context *ctx)
{
    return (ctx->option_flags & MPP_CORRECT_INTERSECTIONS) && !(ctx->mode_flags & MPP_HAS_QUADS) &&
           ctx->element_count > 0;
}

// Step 6: the grid of element boxes and the repair of self-intersections.
// A repair that runs out of memory sends its warning and does not stop the
// passes (`*warned`).
int repair_intersections(mpp_context *ctx, const mpp_operators *ops, bool *warned)
{
    if (!checks_intersections(ctx)) return 0;
    // The grid must exist before it is filled, and the normals are computed only after both
    // succeeded. A failure here, even for lack of memory, ends the run; only the repair itself may
    // run out of memory and let the passes go on.
    int status = mpp_timed(ctx, MPP_TIME_GRID, [&] {
        int made = mpp_new_intersection_grid(ctx);
        if (!made) made = call(ops->fill_intersection_grid, ctx);
        // This entry gives no status, so it is tested by hand instead of going through call().
        if (!made && ops->compute_element_normals) ops->compute_element_normals(ctx);
        return made;
    });
    if (status) return status;
    if (interrupted(ctx)) return NORVANE_STATUS_ERROR;
    status = mpp_timed(ctx, MPP_TIME_REPAIR, [&] { return call(ops->repair_intersections, ctx); });
    // Only this status is turned into a warning; any other failure of the repair is returned and
    // ends the passes.
    if (status == NORVANE_STATUS_NOMEM) {
        send_with_data(ctx, REPAIR_MEMORY_WARNING, repair_out_of_memory);
        *warned = true;
        status = 0;
    }
    return status;
}

// Step 9: quadratic nodes, their periodic numbering and alignment, the first
// Jacobian correction.
int quadratic_nodes(mpp_context *ctx, const mpp_operators *ops)
{
    if (ctx->element_order != 2) return 0;
    int status = call(ops->build_quadratic_nodes, ctx);
    // The periodic steps need at least one periodic vertex. The nodes are built first, then
    // numbered, then aligned, and the Jacobian correction comes last, so that it judges the
    // elements with their nodes in the aligned positions.
    if (!status && ctx->periodic_vertices && ctx->periodic_vertices->keys->count > 0) {
        status = call(ops->number_periodic_nodes, ctx);
        if (!status) status = call(ops->align_periodic_nodes, ctx);
    }
    if (!status && (ctx->option_flags & MPP_CORRECT_JACOBIAN)) status = call(ops->correct_jacobians, ctx);
    return status;
}

// Step 10 and step 13.
int remove_small_entities(mpp_context *ctx, const mpp_operators *ops, bool ghosts)
{
    return mpp_timed(ctx, MPP_TIME_REMOVE, [&] {
        // Step 10 passes true and step 13 false, so ghost vertices are removed once per run while
        // tiny edges are removed twice. The interrupt is asked in both cases.
        int status = ghosts ? call(ops->remove_ghost_vertices, ctx) : 0;
        if (!status && interrupted(ctx)) status = NORVANE_STATUS_ERROR;
        if (!status) status = call(ops->remove_tiny_edges, ctx);
        return status;
    });
}

// Step 15: the quadrangle split and the second Jacobian correction.
int second_jacobian_correction(mpp_context *ctx, const mpp_operators *ops)
{
    if (ctx->element_order != 2 || !(ctx->option_flags & MPP_CORRECT_JACOBIAN)) return 0;
    int status = 0;
    // The two options are independent: respecting the geometry turns off the straightening but not
    // the quadrangle split, which comes first so that the straightening sees its result.
    if (ctx->option_flags & MPP_JACOBIAN_SPLIT_QUADS) status = call(ops->split_invalid_quads, ctx);
    if (!status && !(ctx->option_flags & MPP_JACOBIAN_RESPECT_GEOMETRY))
        status = call(ops->straighten_jacobians, ctx);
    return status;
}

// Step 18.
void send_statistics(mpp_context *ctx)
{
    // The counters are read only here, after the last pass, so a run that fails or is stopped
    // sends no statistics.
    if (!(ctx->mode_flags & MPP_VALID)) return;
    mpp_send_statistic(ctx, "operation.edge_swaped.count", ctx->swap_count);
    mpp_send_statistic(ctx, "operation.edge_collapsed.count", ctx->collapse_count);
    mpp_send_statistic(ctx, "operation.ghost_removed.count", ctx->ghost_removed_count);
    mpp_send_statistic(ctx, "operation.vertices_inserted", ctx->inserted_vertex_count);
    mpp_send_statistic(ctx, "corrections.folding.count", ctx->folding_count);
    mpp_send_statistic(ctx, "corrections.pinch.count", ctx->pinch_count);
    mpp_send_statistic(ctx, "operation.quadratic.quadrangle.split.count", ctx->quad_split_count);
}

// The passes in their order; the first failure ends them, and so does a
// stop asked between two of them (-1).
int run_steps(mpp_context *ctx, const mpp_operators *ops, bool *warned)
{
    constexpr int STOPPED = NORVANE_STATUS_ERROR;
    int status = 0;
    // The assignments inside the conditions are intended: a pass runs only if the test before it
    // holds, and a non-zero status returns at once. The numbers on the right are the step numbers
    // used in the comments above.
    if (ctx->unmatched_side_count > 0 && (status = call(ops->correct_pinches, ctx))) return status;  // 1
    // Both counters start at 0 because what is left in them at the end decides whether step 16
    // runs and whether the run returns 1.
    ctx->intersecting_edge_count = 0;                                                                // 2
    ctx->intersecting_element_count = 0;
    mpp_reset_stamps(ctx);
    if (interrupted(ctx)) return STOPPED;
    if ((status = first_optimisation(ctx, ops))) return status;                                      // 3
    if (interrupted(ctx)) return STOPPED;
    if ((status = mpp_timed(ctx, MPP_TIME_DUPLICATES, [&] { return call(ops->split_duplicate_elements, ctx); })))
        return status;                                                                               // 4
    if ((ctx->option_flags & MPP_SPLIT_OVERCONSTRAINED) && (status = mpp_split_overconstrained(ctx, ops)))
        return status;                                                                               // 5
    if (interrupted(ctx)) return STOPPED;
    if ((status = repair_intersections(ctx, ops, warned))) return status;                            // 6
    // For both forced sizes, exactly 0.0 means that the refinement is not requested.
    if (ctx->forced_chordal_error != 0.0 && (status = call(ops->chordal_refinement, ctx))) return status;  // 7
    if (ctx->forced_max_size != 0.0 && (status = mpp_refine_max_size(ctx, ops))) return status;      // 8
    if (interrupted(ctx)) return STOPPED;
    if ((status = quadratic_nodes(ctx, ops))) return status;                                         // 9
    if (interrupted(ctx)) return STOPPED;
    if ((status = remove_small_entities(ctx, ops, true))) return status;                             // 10
    mpp_stamp_edge_surroundings(ctx);                                                                // 11
    if (interrupted(ctx)) return STOPPED;
    // Unlike step 3, this run also needs MPP_OPTIMISATION and leaves the intersection option as
    // the caller set it, so the grid from step 6 must still exist here; that is why it is not
    // freed before step 14.
    if (!(ctx->option_flags & MPP_ANISOTROPIC) && (ctx->option_flags & MPP_OPTIMISATION) &&
        (status = optimise(ctx, ops, 1)))
        return status;                                                                               // 12
    if (interrupted(ctx)) return STOPPED;
    if ((status = remove_small_entities(ctx, ops, false))) return status;                            // 13
    // The last check between steps: from step 14 on the driver runs to its end without asking the
    // host again.
    if (interrupted(ctx)) return STOPPED;
    if (checks_intersections(ctx) && (ctx->option_flags & MPP_TINY_EDGE_AVOID_INTERSECTIONS)) {      // 14
        // The pointer is cleared at once, so that nothing after this step can reach the freed grid
        // or free it a second time.
        grid3d_free(ctx->intersection_grid);
        ctx->intersection_grid = nullptr;
    }
    if ((status = second_jacobian_correction(ctx, ops))) return status;                              // 15
    if ((ctx->intersecting_edge_count != 0 || ctx->intersecting_element_count != 0) &&
        (status = mpp_compact_intersection_lists(ctx)))
        return status;                                                                               // 16
    // Done after the corrections and splits, so the list holds the elements that are still invalid
    // and the node map refers to the final elements.
    if (ctx->element_order == 2) {                                                                   // 17
        if ((status = call(ops->list_invalid_jacobians, ctx))) return status;
        if ((status = mpp_build_node_elements(ctx))) return status;
    }
    send_statistics(ctx);                                                                            // 18
    return 0;
}

// Removes from `list` (its first `*count` entries) the ids whose entity is
// deleted, keeping the order.
template <class Live>
void compact(int_array *list, int32_t *count, Live &&live)
{
    // Without a list the counter is set to 0, so that it cannot claim entries that do not exist.
    if (!list) {
        *count = 0;
        return;
    }
    // The counter and the list's own count are kept separately; the smaller one bounds the reads.
    const int32_t n = std::min(*count, list->count);
    int32_t kept = 0;
    // The list is compacted in place: `kept` never exceeds i, so no entry is overwritten before it
    // is read. With ids 4, 7, 9 and 7 deleted, 9 moves to slot 1 and both counts become 2.
    for (int32_t i = 0; i < n; ++i)
        if (live(list->data[i])) list->data[kept++] = list->data[i];
    list->count = kept;
    *count = kept;
}

// The operators built so far; the others stay empty.
mpp_operators make_library_operators()
{
    // Entries not assigned below stay null, and call() takes a null entry as a pass with nothing
    // to do.
    mpp_operators ops = {};
    ops.project_exact_geometry = mpp_project_exact_geometry;
    ops.fill_intersection_grid = mpp_fill_intersection_grid;
    ops.compute_element_normals = mpp_compute_element_normals;
    ops.split_edge = mpp_split_edge;
    ops.swap_sweep = mpp_swap_sweep;
    ops.collapse_bad_elements = mpp_collapse_bad_elements;
    ops.remove_ghost_vertices = mpp_remove_ghost_vertices;
    ops.remove_tiny_edges = mpp_remove_tiny_edges;
    ops.correct_pinches = mpp_correct_pinches;
    ops.split_duplicate_elements = mpp_split_duplicate_elements;
    ops.split_triangle_at_centre = mpp_split_triangle_at_centre;
    ops.repair_intersections = mpp_repair_intersections;
    ops.chordal_refinement = mpp_chordal_refinement;
    ops.build_quadratic_nodes = mpp_build_quadratic_nodes;
    ops.number_periodic_nodes = mpp_number_periodic_nodes;
    ops.align_periodic_nodes = mpp_align_periodic_nodes;
    ops.correct_jacobians = mpp_correct_jacobians;
    ops.split_invalid_quads = mpp_split_invalid_quads;
    ops.straighten_jacobians = mpp_straighten_jacobians;
    ops.list_invalid_jacobians = mpp_list_invalid_jacobians;
    return ops;
}

// Filled during static initialisation, so static initialisers in other source files must not rely
// on it; the table does not change afterwards.
const mpp_operators library_operators = make_library_operators();

}  // namespace

const mpp_operators *mpp_default_operators() { return &library_operators; }

int mpp_run_passes(mpp_context *ctx) { return mpp_run_passes_with(ctx, mpp_default_operators()); }

// Returns 0 for a result without warnings, 1 for a usable result with warnings, and otherwise the
// status of the step that failed. A failure takes precedence over a warning raised earlier. Tests
// can pass their own table here, with entries left null.
int mpp_run_passes_with(mpp_context *ctx, const mpp_operators *ops)
{
    if (!ctx || !ops) return NORVANE_STATUS_ERROR;
    bool warned = false;
    const int status = run_steps(ctx, ops, &warned);
    if (status != 0) return status;
    if (ctx->mode_flags & (MPP_JACOBIAN_LEFT | MPP_JACOBIAN_UNCORRECTED)) return 1;
    // Intersections or contacts left listed, or a repair that its
    // wall-clock safety stop ended: a result with warnings.
    if (ctx->intersecting_element_count > 0 || ctx->intersecting_edge_count > 0 || ctx->intersection_clock_stop)
        return 1;
    return warned ? 1 : 0;
}

int mpp_split_overconstrained(mpp_context *ctx, const mpp_operators *ops)
{
    if (!ctx || !ops) return NORVANE_STATUS_ERROR;
    // One hundredth of the edge count, but at least 11: 5000 edges give 50, while 1000 edges give
    // 10 and so 11.
    const int32_t size = std::max(static_cast<int32_t>(0.01 * ctx->edge_count), 11);
    // Tables that already exist are kept and added to; they belong to the context and are not
    // freed here, even on failure.
    if (!ctx->split_vertices && !(ctx->split_vertices = int_hash_new(size, size))) return NORVANE_STATUS_NOMEM;
    if (!ctx->split_edges && !(ctx->split_edges = pair_hash_new(size, size))) return NORVANE_STATUS_NOMEM;
    const double cosine_limit = std::cos(ctx->overconstrained_angle);
    // Takes the last vertex of the context as the new one, so it must be called right after a
    // split that inserted a vertex, before anything else adds one.
    auto record_split = [ctx](uint32_t corner) {
        const int32_t vertex = ctx->vertex_count;
        if (!int_hash_insert(ctx->split_vertices, vertex)) return false;
        const int32_t side[2] = {static_cast<int32_t>(corner), vertex};
        return pair_hash_insert_unordered(ctx->split_edges, side) != 0;
    };
    // The element count is read at every step: elements made by the splits
    // are visited too.
    for (int32_t id = 1; id <= ctx->element_count; ++id) {
        const mpp_element &element = ctx->elements[id - 1];
        if (!is_live_triangle(element)) continue;
        uint32_t corner[3];
        // The corners are copied because the split operators change the element and add new ones;
        // the centre case still needs the old corners after its split.
        std::memcpy(corner, element.vertices, sizeof corner);
        bool constrained[3];
        int count = 0;
        for (int i = 0; i < 3; ++i) {
            const uint32_t side[2] = {corner[i], corner[(i + 1) % 3]};
            const uint32_t edge = mpp_find_edge_on_cad_edge(ctx, side);
            // A side counts as constrained only when its mesh edge lies on a CAD edge and carries
            // a non-zero tag.
            constrained[i] = edge != 0 && mpp_edge_of(ctx, edge)->tag != 0;
            count += constrained[i];
        }
        // With all three sides constrained there is no side to split, so a vertex is put inside
        // and its three connections to the old corners are recorded.
        if (count == 3) {
            int32_t inserted = 0;
            const int status = call(ops->split_triangle_at_centre, ctx, static_cast<uint32_t>(id), &inserted);
            if (status) return status;
            if (inserted) {
                const int32_t vertex = ctx->vertex_count;
                if (!int_hash_insert(ctx->split_vertices, vertex)) return NORVANE_STATUS_NOMEM;
                for (uint32_t c : corner) {
                    const int32_t side[2] = {static_cast<int32_t>(c), vertex};
                    if (!pair_hash_insert_unordered(ctx->split_edges, side)) return NORVANE_STATUS_NOMEM;
                }
            }
        } else if (count == 2) {
            // The corner between the two constrained sides: side i runs from
            // corner i to corner i + 1, so the free side's opposite corner.
            int free_side = 0;
            while (constrained[free_side]) ++free_side;
            // Exactly one side is free here, so the loop above ends. If side 1 is free, sides 0
            // and 2 meet at corner 0: (1 + 2) % 3 = 0, and the side to split runs from corner 1 to
            // corner 2.
            const uint32_t c = corner[(free_side + 2) % 3];
            const uint32_t p = corner[free_side], q = corner[(free_side + 1) % 3];
            const double *xc = mpp_vertex_of(ctx, c)->xyz, *xp = mpp_vertex_of(ctx, p)->xyz,
                         *xq = mpp_vertex_of(ctx, q)->xyz;
            const double u[3] = {xp[0] - xc[0], xp[1] - xc[1], xp[2] - xc[2]};
            const double v[3] = {xq[0] - xc[0], xq[1] - xc[1], xq[2] - xc[2]};
            const double lu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            const double lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            // A side of zero length has no direction, and the division below would fail.
            if (lu == 0.0 || lv == 0.0) continue;
            const double cosine = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (lu * lv);
            // The absolute value rejects corners close to 0 as well as close to 180 degrees. With
            // a limit angle of 0.5 rad the bound is about 0.878: a corner of 0.3 rad (0.955) or
            // 2.9 rad (-0.971) is left alone, a right angle (0) is split.
            if (std::fabs(cosine) > cosine_limit) continue;
            int32_t inserted = 0, refused = 0;
            const int status = call(ops->split_edge, ctx, static_cast<uint32_t>(id), p, q,
                                    OVERCONSTRAINED_SPLIT_RATIO, OVERCONSTRAINED_SPLIT_TOLERANCE, &inserted, &refused);
            if (status) return status;
            if (inserted && !record_split(c)) return NORVANE_STATUS_NOMEM;
        }
    }
    return 0;
}

int mpp_refine_max_size(mpp_context *ctx, const mpp_operators *ops)
{
    if (!ctx || !ops) return NORVANE_STATUS_ERROR;
    if (ctx->mode_flags & MPP_HAS_QUADS) return 0;
    const int32_t size = std::max(2 * ctx->element_count, 1);
    // Holds the sides found short enough, in either direction, so a side shared by two triangles
    // is measured once over all rounds. Sides over the limit are not entered and are measured
    // again if they are still there.
    pair_hash *tested = pair_hash_new(size, size);
    if (!tested) return NORVANE_STATUS_NOMEM;
    int status = 0;
    for (int round = 0; round < MPP_MAX_SIZE_ROUNDS && status == 0; ++round) {
        bool split = false;
        // The count is fixed for the round, so elements made by its splits wait for the next one.
        // With a limit of 3 and exact halving, a side of 8 becomes two of 4 in the first round and
        // four of 2 in the second.
        const int32_t n = ctx->element_count;
        for (int32_t id = 1; id <= n && status == 0; ++id) {
            for (int i = 0; i < 3 && status == 0; ++i) {
                // The element may have been split by an earlier side.
                const mpp_element &element = ctx->elements[id - 1];
                if (!is_live_triangle(element)) break;
                // Read anew for each side, since a split on an earlier side may have given this
                // element other corners.
                const uint32_t a = element.vertices[i], b = element.vertices[(i + 1) % 3];
                const int32_t side[2] = {static_cast<int32_t>(a), static_cast<int32_t>(b)};
                if (pair_hash_find_unordered(tested, side)) continue;
                const double *xa = mpp_vertex_of(ctx, a)->xyz, *xb = mpp_vertex_of(ctx, b)->xyz;
                const double d2 = (xb[0] - xa[0]) * (xb[0] - xa[0]) + (xb[1] - xa[1]) * (xb[1] - xa[1]) +
                                  (xb[2] - xa[2]) * (xb[2] - xa[2]);
                // Squared lengths are compared, which saves the root; a side exactly at the limit
                // is kept.
                if (d2 > ctx->forced_max_size_squared) {
                    int32_t inserted = 0, refused = 0;
                    status = call(ops->split_edge, ctx, static_cast<uint32_t>(id), a, b, MAX_SIZE_SPLIT_RATIO,
                                  MAX_SIZE_SPLIT_TOLERANCE, &inserted, &refused);
                    // Any side over the limit asks for another round, whatever the operator did
                    // with it; MPP_MAX_SIZE_ROUNDS bounds the loop if such sides remain.
                    split = true;
                } else if (!pair_hash_insert_unordered(tested, side)) {
                    status = NORVANE_STATUS_NOMEM;
                }
            }
        }
        if (!split) break;
    }
    // The loops test the status instead of returning, so the table is freed on failure too.
    hash_free(tested);
    return status;
}

int mpp_compact_intersection_lists(mpp_context *ctx)
{
    if (!ctx) return NORVANE_STATUS_ERROR;
    compact(ctx->intersecting_elements, &ctx->intersecting_element_count, [ctx](int32_t id) {
        // Ids count from 1, so the range is checked before the array is indexed; 0 and ids past
        // the end are dropped like deleted elements.
        return id >= 1 && id <= ctx->element_count && mpp_element_live(ctx->elements[id - 1]);
    });
    compact(ctx->intersecting_edges, &ctx->intersecting_edge_count, [ctx](int32_t id) {
        return id >= 1 && id <= ctx->edge_count && mpp_edge_live(ctx->edges[id - 1]);
    });
    return 0;
}

int mpp_build_node_elements(mpp_context *ctx)
{
    if (!ctx) return NORVANE_STATUS_ERROR;
    const int32_t keys = std::max(static_cast<int32_t>(0.5 * ctx->vertex_count), 2);
    // The previous map is dropped first, so a second call replaces it instead of adding every
    // element twice.
    multimap_free(ctx->node_elements);
    ctx->node_elements = multimap_new_sized(keys, keys, 1, 2);
    if (!ctx->node_elements) return NORVANE_STATUS_NOMEM;
    for (int32_t id = 1; id <= ctx->element_count; ++id) {
        const mpp_element &element = ctx->elements[id - 1];
        if (!mpp_element_live(element)) continue;
        // Room for the largest case, a quadrangle with four mid nodes and its centre node; a
        // triangle fills three.
        uint32_t nodes[5];
        int n = 0;
        for (int i = 0; i < element.vertex_count; ++i) nodes[n++] = element.mid_nodes[i];
        if (element.vertex_count == 4) nodes[n++] = element.centre_node;
        for (int i = 0; i < n; ++i) {
            // Id 0 means that the element has no node in that slot.
            if (nodes[i] == 0) continue;
            const int32_t key = static_cast<int32_t>(nodes[i]);
            // One key can hold several elements: the mid node of a side shared by two triangles is
            // entered once for each. If an insertion fails, the partly filled map stays in the
            // context.
            if (!multimap_insert(ctx->node_elements, &key, &id)) return NORVANE_STATUS_NOMEM;
        }
    }
    return 0;
}
