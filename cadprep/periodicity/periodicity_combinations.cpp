// Covering combinations of a periodicity specification under recovery: a
// choice of one image for every liberty point such that no point is taken
// twice and every liberty point taken as an image takes its taker back.
// The used trial points cut the side edges into pieces; the pieces between
// two used points of one side must match the pieces between their images,
// and the distances of the matched pieces through the transformation add
// up to the combination's total.  The smallest total of at most 50
// combinations wins.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cadprep/periodicity/periodicity_internal.h"
#include "cadprep/periodicity/periodicity_recovery.h"
#include "cadprep/model/velkor_classes.h"
#include "common/geom.h"
#include "common/vec3.h"

namespace {

// At most this many combinations are evaluated.
constexpr int32_t kMaxCombinations = 50;
// Buckets of the coupled point map.
constexpr int32_t kCoupledBuckets = 10;
// Value buckets per key of the treated pieces.
constexpr int32_t kTreatedBucketsPerKey = 3;
// Costs above this are treated as this by the assignment algorithm, so that
// its sums stay finite.
constexpr double kLargestCost = 1e150;

// Results of the acceptability check.
constexpr int kAcceptable = 0;
// Two points claim the same trial point as their image.
constexpr int kCollision = 1;
// A liberty point was taken as an image, but its own choice names another point than its taker.
constexpr int kAsymmetric = 2;


// Takes and returns zero-based liberty indices, unlike the one-based point numbers kept in images
// and trials; -1 stands for no partner.
int32_t coupled_with(const periodicity_workspace *ws, int32_t i)
{
    int32_t k = -1;
    return ws->coupled && int_map_find(ws->coupled, i, &k) ? k : -1;
}

// The chosen image of trial point k: the only image of a projected point.
int32_t chosen_image(periodicity_workspace *ws, int32_t k)
{
    // k is one-based. Numbers above liberty_count are not liberty points and have no digit in
    // choice, so indexing choice with them would be wrong.
    const periodicity_trial_point &p = periodicity_trial(ws, k);
    return k > ws->liberty_count ? p.images[0] : p.images[ws->choice[k - 1]];
}

// Tests the standing choices and, as a side effect, rebuilds ws->used, which the piece functions
// later read as the cuts of the side edges. The marks are complete only when no collision was met,
// so pieces may be asked for only after this returned kAcceptable.
int check_choices(periodicity_workspace *ws)
{
    const int32_t n = ws->liberty_count;
    std::memset(ws->used, 0, static_cast<size_t>(ws->trial_count) * sizeof(int32_t));
    for (int32_t i = 0; i < n; ++i) {
        const periodicity_trial_point &p = ws->trial_points[i];
        // A point with side -1 may already have been taken by an earlier point. If points 1 and 2
        // take each other, point 1 marks both, and point 2 claiming the marked point 1 would
        // wrongly count as a collision.
        if (p.side == -1 && ws->used[i]) continue;
        const int32_t image = p.images[ws->choice[i]];
        if (ws->used[image - 1]) return kCollision;
        ws->used[image - 1] = 1;
        ws->used[i] = 1;
    }
    // Symmetry needs a second loop because the image may come later in the order than its taker.
    // Images numbered above n have no choice of their own and are not tested.
    for (int32_t i = 0; i < n; ++i) {
        const int32_t j = ws->trial_points[i].images[ws->choice[i]];
        if (j <= n && ws->trial_points[j - 1].images[ws->choice[j - 1]] != i + 1) return kAsymmetric;
    }
    return kAcceptable;
}

// One step of the odometer whose last digit is the last liberty point;
// coupled points move together.  1 when the enumeration is exhausted.
int step_choices(periodicity_workspace *ws)
{
    // Two uncoupled free points with 2 and 3 images run through (0,0), (0,1), (0,2), (1,0) and so
    // on. A digit at its end goes back to 0 and carries to the point before it.
    for (int32_t i = ws->liberty_count - 1; i >= 0; --i) {
        if (ws->fixed[i]) {
            if (i == 0) return 1;
            continue;
        }
        if (ws->choice[i] + 1 < ws->trial_points[i].image_count) {
            const int32_t k = coupled_with(ws, i);
            // The later point of a couple does not count for itself but follows the earlier one:
            // it is raised only if the earlier one is raised, otherwise it stays at 0 and the
            // carry moves on. With points 0 and 1 coupled, (0,0) is therefore followed directly by
            // (1,1), and the mixed states are left out.
            if (k >= 0 && k < i) {
                if (ws->choice[k] != 0) {
                    ws->choice[i] = 1;
                    return 0;
                }
                ws->choice[i] = 0;
                continue;
            }
            ++ws->choice[i];
            // Raising the earlier point of a couple raises its partner in the same step. A fixed
            // partner keeps its forced choice.
            if (k > i && !ws->fixed[k]) ws->choice[k] = 1;
            return 0;
        }
        if (i == 0) return 1;
        ws->choice[i] = 0;
    }
    return 1;
}

// Puts the odometer back to its start; forced choices must survive, as no step ever restores them.
void reset_free_choices(periodicity_workspace *ws)
{
    for (int32_t i = 0; i < ws->liberty_count; ++i)
        if (!ws->fixed[i]) ws->choice[i] = 0;
}

// The key is the record's own index, not its position on a side. Both orders are looked up because
// a piece may have been stored in one direction and be met again in the other.
bool treated(const periodicity_workspace *ws, int32_t record_index, int32_t a, int32_t b)
{
    const int32_t ab[2] = {a, b}, ba[2] = {b, a};
    return pair_multimap_find(ws->treated_pieces, &record_index, ab) ||
           pair_multimap_find(ws->treated_pieces, &record_index, ba);
}

// Turns a trial point number into its place along the edge; -1 if the point does not lie on this
// record.
int32_t slot_of(const periodicity_side_record &record, int32_t trial)
{
    for (int32_t k = 0; k < record.trial_count; ++k)
        if (record.trials[k] == trial) return k;
    return -1;
}

// The piece stores the record's position within its side, while treated pieces are keyed by
// record.index; the two must not be mixed. Slot order gives the direction, so from_slot above
// to_slot means running against the edge. False means the list could not grow.
bool push_piece(periodicity_side &s, int32_t side, int32_t position, int32_t from_slot, int32_t to_slot)
{
    const periodicity_side_record &record = s.records[position];
    const periodicity_edge_piece piece{position, side, from_slot, to_slot, record.trials[from_slot],
                                       record.trials[to_slot]};
    return nv_array_push(&s.pieces, piece);
}

// Pieces between two extremity points: the live side edges joining their
// point classes.
int pieces_between_extremities(velkor_model *model, periodicity_workspace *ws, const periodicity_trial_point &a,
                               const periodicity_trial_point &b, int32_t pass, int32_t side)
{
    periodicity_side &s = ws->sides[side];
    const velkor_point_class *ca = velkor_point_class_of(model, a.point_class);
    const velkor_point_class *cb = velkor_point_class_of(model, b.point_class);
    if (!ca || !cb || !ca->curves || !cb->curves) return 0;
    // With both points in one class, only an edge that starts and ends in that class can join
    // them, that is, a closed edge.
    const bool same = a.point_class == b.point_class;
    // The keys of the curve table are stored from index 1. Looking up each one in the other
    // class's table leaves the curves common to both points.
    for (int32_t i = 1; i <= ca->curves->count; ++i) {
        const int32_t id = ca->curves->keys[i];
        if (!int_hash_find(cb->curves, id)) continue;
        const velkor_edge *edge = velkor_edge_of(model, id);
        const int32_t position = periodicity_side_position(ws, side, id);
        if (!velkor_edge_live(edge) || position < 0) continue;
        const int32_t start = periodicity_point_class(model, edge->start_point_id);
        const int32_t end = periodicity_point_class(model, edge->end_point_id);
        const bool joins = same ? start == a.point_class && end == a.point_class
                                : (start == a.point_class && end == b.point_class) ||
                                      (start == b.point_class && end == a.point_class);
        if (!joins) continue;
        const periodicity_side_record &record = s.records[position];
        // Single edges are matched in pass 0 and the other kinds in pass 1, so an edge of the
        // wrong kind is left for its own pass.
        const bool kind_in_pass = pass == 0 ? record.kind == PERIODICITY_SIDE_EDGE_SINGLE
                                            : record.kind != PERIODICITY_SIDE_EDGE_SINGLE;
        if (!kind_in_pass || treated(ws, record.index, a.index, b.index)) continue;
        const int32_t last = record.trial_count - 1;
        if (same) {
            // A closed edge can correspond to its image in either direction, so both directions
            // are pushed one after the other. closed_piece tells the matching step that such a
            // list holds an edge twice.
            if (!push_piece(s, side, position, 0, last) || !push_piece(s, side, position, last, 0)) return -5;
            ws->closed_piece = 1;
        } else if (!push_piece(s, side, position, record.trials[0] == a.index ? 0 : last,
                               record.trials[0] == a.index ? last : 0)) {
            return -5;
        }
    }
    return 0;
}

// Pieces on the record of projected point `projected` from or to the other
// point, a projected point of the same edge or an end of it.
int pieces_from_projection(velkor_model *model, periodicity_workspace *ws, const periodicity_trial_point &a,
                           const periodicity_trial_point &b, int32_t side)
{
    periodicity_side &s = ws->sides[side];
    const bool a_projected = a.kind == PERIODICITY_PROJECTED_POINT;
    const periodicity_trial_point &projected = a_projected ? a : b;
    const periodicity_trial_point &other = a_projected ? b : a;
    const int32_t position = periodicity_side_position(ws, side, projected.edge->curve_id);
    // A projected point whose edge is not on this side, or which is absent from that edge's trial
    // list, breaks the data's own rules and ends the search with -1 instead of giving an empty
    // list.
    if (position < 0) return -1;
    const periodicity_side_record &record = s.records[position];
    if (treated(ws, record.index, a.index, b.index)) return 0;
    const int32_t slot = slot_of(record, projected.index);
    if (slot < 0) return -1;
    if (other.kind == PERIODICITY_PROJECTED_POINT) {
        // Points projected on different edges have no piece in common. This is no error; the list
        // just stays empty on this side.
        if (other.edge != projected.edge) return 0;
        const int32_t other_slot = slot_of(record, other.index);
        if (other_slot < 0) return -1;
        return push_piece(s, side, position, a_projected ? slot : other_slot, a_projected ? other_slot : slot) ? 0 : -5;
    }
    const velkor_edge *edge = record.edge;
    const int32_t ends[2][2] = {{0, periodicity_point_class(model, edge->start_point_id)},
                                {record.trial_count - 1, periodicity_point_class(model, edge->end_point_id)}};
    // Both ends are tried without stopping at the first match: on a closed edge the two ends share
    // a class, and the piece may run to either of them. The direction still goes from a to b.
    for (const auto &end : ends) {
        if (end[1] != other.point_class) continue;
        if (!push_piece(s, side, position, a_projected ? slot : end[0], a_projected ? end[0] : slot)) return -5;
    }
    return 0;
}

// Drops from the side's piece list every piece that holds a used trial
// point strictly between its ends.
void drop_crossed_pieces(periodicity_workspace *ws, int32_t side)
{
    periodicity_side &s = ws->sides[side];
    // The last piece fills the gap of a dropped one, so i stays put to test the piece moved in,
    // and the list order is not kept.
    for (int32_t i = 0; i < s.pieces.count;) {
        const periodicity_edge_piece &piece = s.pieces.items[i];
        const periodicity_side_record &record = s.records[piece.record];
        const int32_t lo = std::min(piece.from_slot, piece.to_slot), hi = std::max(piece.from_slot, piece.to_slot);
        bool crossed = false;
        // Only slots strictly inside count. For slots 1 to 4, a used point in slot 2 or 3 means
        // the piece is really two pieces and is dropped; the used points in 1 and 4 are its ends.
        for (int32_t k = lo + 1; k < hi && !crossed; ++k) crossed = ws->used[record.trials[k] - 1] != 0;
        if (crossed)
            s.pieces.items[i] = s.pieces.items[--s.pieces.count];
        else
            ++i;
    }
}

// ---- Piece distance ---------------------------------------------------------------------

// The polyline of a piece, from its from-point to its to-point, into `out`.
bool piece_polyline(periodicity_workspace *ws, const periodicity_edge_piece &piece, nv_array<periodicity_xyz> *out)
{
    // The buffer is reused from call to call, so it is emptied first.
    out->count = 0;
    const periodicity_side_record &record = ws->sides[piece.side].records[piece.record];
    const velkor_edge *edge = record.edge;
    const periodicity_trial_point &a = periodicity_trial(ws, piece.from_point);
    const periodicity_trial_point &b = periodicity_trial(ws, piece.to_point);
    const bool forward = piece.from_slot < piece.to_slot;
    const bool a_projected = a.kind == PERIODICITY_PROJECTED_POINT, b_projected = b.kind == PERIODICITY_PROJECTED_POINT;
    auto push = [out](const double *xyz) {
        periodicity_xyz v;
        std::copy(xyz, xyz + 3, v.xyz);
        return nv_array_push(out, v);
    };
    if (a_projected && b_projected && a.segment == b.segment) return push(a.xyz) && push(b.xyz);
    if (a_projected && !push(a.xyz)) return false;
    // A projected point in segment s lies between vertices s and s + 1. Going forward from segment
    // 2 to segment 5 the vertices between are 3, 4, 5; going back from 5 to 2 they are 5, 4, 3. An
    // extremity point starts or ends at the edge's own end vertex instead, which the loop then
    // pushes itself.
    const int32_t first = a_projected ? (forward ? a.segment + 1 : a.segment) : (forward ? edge->first : edge->last);
    const int32_t last = b_projected ? (forward ? b.segment : b.segment + 1) : (forward ? edge->last : edge->first);
    if (forward) {
        for (int32_t k = first; k <= last; ++k)
            if (!push(edge->points[k].xyz)) return false;
    } else {
        for (int32_t k = first; k >= last; --k)
            if (!push(edge->points[k].xyz)) return false;
    }
    return !b_projected || push(b.xyz);
}

// j names the segment from vertex j to j + 1, so the line needs at least j + 2 points. The
// parameter t is not used.
double segment_distance(const double x[3], const periodicity_xyz *line, int32_t j)
{
    double t = 0;
    return std::sqrt(point_segment_dist2_3d(x, line[j].xyz, line[j + 1].xyz, &t));
}

// The largest distance of an interior vertex of `from` to the polyline
// `to`, each vertex measured by a march along `to` that never goes back;
// minus infinity without interior vertex.
double one_way_distance(const nv_array<periodicity_xyz> &from, const nv_array<periodicity_xyz> &to)
{
    double largest = -std::numeric_limits<double>::infinity();
    const int32_t segments = to.count - 1;
    if (segments < 1) return largest;
    int32_t j = 0;
    // The two end vertices are left out. j is kept from one vertex to the next, so both lines are
    // walked once and in the same direction; the pieces must therefore be oriented alike.
    for (int32_t i = 1; i + 1 < from.count; ++i) {
        const double *x = from.items[i].xyz;
        double best = segment_distance(x, to.items, j);
        while (j + 1 < segments) {
            const double next = segment_distance(x, to.items, j + 1);
            // An equal distance moves on. When the nearest point is the vertex shared by two
            // segments both distances are the same, and stopping there would hold the march back
            // from the segments beyond.
            if (next > best) break;
            best = next;
            ++j;
        }
        largest = std::max(largest, best);
    }
    return largest;
}

// ---- Assignment -------------------------------------------------------------------------

struct exhaustive_search {
    const double *cost;
    int32_t rows, columns;
    int32_t *current, *best;
    bool *taken;
    double best_sum;
};

// Gives the given row each free column in turn and recurses; taken is restored after each try so
// that sibling branches see the same free columns.
void assign_from(exhaustive_search *s, int32_t row, double sum)
{
    if (row == s->rows) {
        if (sum < s->best_sum) {
            s->best_sum = sum;
            std::copy(s->current, s->current + s->rows, s->best);
        }
        return;
    }
    for (int32_t j = 0; j < s->columns; ++j) {
        if (s->taken[j]) continue;
        const double next = sum + s->cost[static_cast<size_t>(row) * s->columns + j];
        if (!(next < s->best_sum)) continue;  // costs are not negative: it cannot end strictly smaller
        s->taken[j] = true;
        s->current[row] = j;
        assign_from(s, row + 1, next);
        s->taken[j] = false;
    }
}

// Needs rows <= columns <= kExhaustiveAssignment, as the work arrays have that fixed size. The
// identity is the first answer, so the result is valid even if nothing beats it. For costs {4, 1}
// and {2, 3} it starts at 7, drops the branch that reaches 7 again, and ends with columns 1 and 0
// at sum 3.
double exhaustive_assignment(const double *cost, int32_t rows, int32_t columns, int32_t *assignment)
{
    int32_t current[kExhaustiveAssignment];
    bool taken[kExhaustiveAssignment] = {};
    double first = 0;
    for (int32_t i = 0; i < rows; ++i) {
        assignment[i] = i;
        first += cost[static_cast<size_t>(i) * columns + i];
    }
    exhaustive_search s{cost, rows, columns, current, assignment, taken, first};
    assign_from(&s, 0, 0.0);
    return s.best_sum;
}

// Shortest augmenting paths with potentials on rows <= columns.
double hungarian_assignment(const double *cost, int32_t rows, int32_t columns, int32_t *assignment)
{
    const size_t n = static_cast<size_t>(rows), m = static_cast<size_t>(columns);
    // Rows and columns count from 1 here; column 0 is a helper and an owner of 0 means a free
    // column. u, v and owner are read before this function writes them, so it relies on them
    // starting at zero.
    nv_scratch<double> u(n + 1), v(m + 1), least(m + 1);
    nv_scratch<int32_t> owner(m + 1), way(m + 1);
    nv_scratch<uint8_t> visited(m + 1);
    // Costs are not negative, so -1 cannot be mistaken for a sum; the caller turns it into -5.
    if (!u.ok() || !v.ok() || !least.ok() || !owner.ok() || !way.ok() || !visited.ok()) return -1;
    // With an infinite cost no column might get below delta, j1 would stay 0 and the search would
    // never reach a free column. The cap affects only the search; the returned sum uses the costs
    // as given.
    auto c = [&](size_t i, size_t j) { return std::min(cost[(i - 1) * m + (j - 1)], kLargestCost); };
    const double infinity = std::numeric_limits<double>::infinity();
    for (size_t i = 1; i <= n; ++i) {
        // Row i enters through the helper column 0, and the path search starts from there. Since
        // rows <= columns, a free column is left for it.
        owner[0] = static_cast<int32_t>(i);
        size_t j0 = 0;
        for (size_t j = 0; j <= m; ++j) least[j] = infinity, visited[j] = 0;
        do {
            visited[j0] = 1;
            const size_t i0 = static_cast<size_t>(owner[j0]);
            double delta = infinity;
            size_t j1 = 0;
            for (size_t j = 1; j <= m; ++j) {
                if (visited[j]) continue;
                const double reduced = c(i0, j) - u[i0] - v[j];
                // way[j] remembers the column from which j was reached most cheaply, which is the
                // trail followed back once a free column is found.
                if (reduced < least[j]) least[j] = reduced, way[j] = static_cast<int32_t>(j0);
                if (least[j] < delta) delta = least[j], j1 = j;
            }
            // Shifting the potentials by delta makes the cheapest unvisited column reachable at
            // reduced cost 0 while no reduced cost becomes negative; that is what keeps the final
            // assignment minimal.
            for (size_t j = 0; j <= m; ++j) {
                if (visited[j])
                    u[static_cast<size_t>(owner[j])] += delta, v[j] -= delta;
                else
                    least[j] -= delta;
            }
            j0 = j1;
        } while (owner[j0] != 0);
        // Goes back along the path from the free column and hands each column the row of the one
        // before it. Row i leaves column 0, and rows placed earlier move but stay placed.
        do {
            const size_t j1 = static_cast<size_t>(way[j0]);
            owner[j0] = owner[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    double sum = 0;
    // Column 0 is left out, as it still holds the last row put in and is no real column.
    for (size_t j = 1; j <= m; ++j)
        if (owner[j] != 0) {
            assignment[owner[j] - 1] = static_cast<int32_t>(j - 1);
            sum += cost[(static_cast<size_t>(owner[j]) - 1) * m + (j - 1)];
        }
    return sum;
}

// ---- Evaluation -------------------------------------------------------------------------

bool kind_in_pass(int32_t kind, int32_t pass)
{
    return pass == 0 ? kind == PERIODICITY_SIDE_EDGE_SINGLE : kind != PERIODICITY_SIDE_EDGE_SINGLE;
}

// Evaluates the combination the choices stand on.  *total its total (the
// partial one when it stopped early).  0, -1, -5 or a transformation's
// status.
int evaluate(velkor_model *model, periodicity_workspace *ws, const periodicity_record *record, double best_total,
             bool best_complete, double *total, int32_t *outcome)
{
    const double tolerance = periodicity_tolerance(model);
    double largest = 0.0;
    *total = 0.0;
    *outcome = PERIODICITY_COMBINATION_COMPLETE;
    for (int32_t pass = 0; pass < 2; ++pass)
        for (int32_t side = 0; side < 2; ++side)
            for (int32_t r = 0; r < ws->sides[side].count; ++r) {
                // Both sides are walked, though matching a piece also treats its partner: a piece
                // reached from one side is then skipped on the other, and what is left there is
                // still checked.
                if (!kind_in_pass(ws->sides[side].records[r].kind, pass)) continue;
                int32_t p = 0, q = 0;
                while (periodicity_next_piece(ws, side, r, &p, &q)) {
                    int status = periodicity_piece_lists(model, p, q, pass, ws, side);
                    if (status != 0) return status;
                    if (ws->sides[0].pieces.count != ws->sides[1].pieces.count) {
                        periodicity_note(model, kPeriodicityTraceVerbosity,
                                         pass == 0 ? "changing combination because of incoherency\n"
                                                   : "  V0 : changing combination because of incoherency\n");
                        *outcome = PERIODICITY_COMBINATION_INCOHERENT;
                        return 0;
                    }
                    // Nothing to match on either side, for instance because the pieces are already
                    // treated. The loop still moves on, since the slot flags keep the same piece
                    // from being handed out twice.
                    if (ws->sides[0].pieces.count == 0) continue;
                    double sum = 0, piece_largest = 0;
                    status = periodicity_match_pieces(model, ws, record, &sum, &piece_largest);
                    if (status != 0) return status;
                    *total += sum;
                    largest = std::max(largest, piece_largest);
                    // The tolerance applies to the largest single distance, not to the sum, so
                    // many small distances may add up to more than it.
                    if (largest > tolerance) {
                        *outcome = PERIODICITY_COMBINATION_BEYOND_TOLERANCE;
                        return 0;
                    }
                    // Distances are not negative, so the total can only grow and a tie keeps the
                    // earlier combination. The test waits for a complete best, because the total
                    // of a stopped one is partial and bounds nothing.
                    if (best_complete && !(*total < best_total)) {
                        *outcome = PERIODICITY_COMBINATION_BEATEN;
                        return 0;
                    }
                }
            }
    return 0;
}

// Empties the treated pieces and both piece lists after a combination.
int reset_after_combination(periodicity_workspace *ws)
{
    // The map is replaced as a whole, so pieces treated in one combination do not hide pieces in
    // the next. The size is at least 1 even when both sides are empty.
    multimap_free(ws->treated_pieces);
    const int32_t n = std::max(ws->sides[0].count + ws->sides[1].count, 1);
    ws->treated_pieces = pair_multimap_new_sized(n, n, kTreatedBucketsPerKey, kTreatedBucketsPerKey);
    for (periodicity_side &s : ws->sides) s.pieces.count = 0;
    periodicity_clear_slot_flags(ws);
    return ws->treated_pieces ? 0 : -5;
}

}  // namespace

// ---- Forced choices and enumeration ----------------------------------------------------------

int periodicity_fix_forced_choices(velkor_model *model, periodicity_workspace *ws)
{
    const int32_t n = ws->liberty_count;
    for (int32_t i = 0; i < n; ++i) {
        const periodicity_trial_point &p = ws->trial_points[i];
        if (p.image_count != 2) continue;
        const periodicity_trial_point &q = periodicity_trial(ws, p.images[0]);
        // The first image q can go nowhere but to this point. If this point took its second image,
        // q would take a point that does not take it back, so choice 0 is forced.
        if (q.image_count == 1 && q.images[0] <= n && q.images[0] == i + 1) ws->choice[i] = 0, ws->fixed[i] = 1;
    }
    for (int32_t i = 0; i < n; ++i) {
        const periodicity_trial_point &p = ws->trial_points[i];
        if (p.images[0] > n) continue;
        const int32_t r = periodicity_trial(ws, p.images[0]).images[0];
        // If the first image itself prefers this point, the pair is mutual and nothing is forced.
        // This also leaves the choices fixed at 0 by the loop above untouched.
        if (r > n || r == i + 1) continue;
        if (p.image_count < 2) {
            periodicity_note(model, kPeriodicityWarningVerbosity,
                             "Not possible to find a good combination. Check the periodicity and rerun with other "
                             "periodic tolerance and split sensibility\n");
            periodicity_of(model)->spec_failed = 1;
            return -1;
        }
        // If the first image of point 3 is 7 and the first image of 7 is 5, point 3 gives way and
        // takes its second image.
        ws->choice[i] = 1;
        ws->fixed[i] = 1;
    }
    int_map_free(ws->coupled);
    ws->coupled = int_map_new(kCoupledBuckets, kCoupledBuckets);
    if (!ws->coupled) return -1;
    // Two liberty points with two images each, one being the first image of the other, are
    // coupled. The entry is stored both ways, with zero-based keys and values, so either can find
    // its partner.
    for (int32_t i = 0; i < n; ++i) {
        const periodicity_trial_point &p = ws->trial_points[i];
        const int32_t q = p.images[0];
        if (p.image_count != 2 || q > n || periodicity_trial(ws, q).image_count != 2) continue;
        if (!int_map_set(ws->coupled, i, q - 1) || !int_map_set(ws->coupled, q - 1, i)) return -1;
    }
    return 0;
}

// Moves the choices to the next acceptable combination and returns 0, or 1 when none is left. Mode
// 0 always steps first, mode 1 tries the standing choices before stepping, and mode 2 first raises
// all free couples to their second image at once.
int periodicity_next_combination(periodicity_workspace *ws, int32_t mode)
{
    if (mode == 2) {
        for (int32_t i = ws->liberty_count - 1; i >= 0; --i) {
            const int32_t k = coupled_with(ws, i);
            // k <= i drops points without a partner, where k is -1, and the second member of a
            // couple, so a couple is handled once, from its lower index.
            if (ws->fixed[i] || k <= i) continue;
            ws->choice[i] = 1;
            if (!ws->fixed[k]) ws->choice[k] = 1;
        }
        const int check = check_choices(ws);
        if (check == kAcceptable) return 0;
        // After a collision the jump is given up and stepping starts again from zero; after a mere
        // asymmetry it goes on from the raised choices.
        if (check == kCollision) reset_free_choices(ws);
    } else if (mode == 1 && check_choices(ws) == kAcceptable) {
        return 0;
    }
    for (;;) {
        if (step_choices(ws)) return 1;
        if (check_choices(ws) == kAcceptable) return 0;
    }
}

// ---- Pieces -------------------------------------------------------------------------------------

int periodicity_next_piece(periodicity_workspace *ws, int32_t side, int32_t position, int32_t *from, int32_t *to)
{
    periodicity_side_record &record = ws->sides[side].records[position];
    for (int32_t k = 0; k < record.trial_count; ++k) {
        if (!ws->used[record.trials[k] - 1]) continue;
        int32_t m = k + 1;
        while (m < record.trial_count && !ws->used[record.trials[m] - 1]) ++m;
        if (m == record.trial_count) return 0;
        // The flag on slot m says that the piece ending there was already handed out; only one
        // piece between neighbours ends at a slot, so one flag is enough.
        if (record.slot_flags[m] || treated(ws, record.index, record.trials[k], record.trials[m])) continue;
        record.slot_flags[k] = record.slot_flags[m] = 1;
        *from = record.trials[k];
        *to = record.trials[m];
        return 1;
    }
    return 0;
}

int periodicity_find_pieces(velkor_model *model, int32_t a, int32_t b, int32_t pass, periodicity_workspace *ws,
                            int32_t side)
{
    // Cleared on entry, so the flag tells about this call only; a caller that searches both sides
    // has to merge the two values itself.
    ws->closed_piece = 0;
    const periodicity_trial_point &pa = periodicity_trial(ws, a), &pb = periodicity_trial(ws, b);
    if (pa.kind == PERIODICITY_EXTREMITY_POINT && pb.kind == PERIODICITY_EXTREMITY_POINT)
        return pieces_between_extremities(model, ws, pa, pb, pass, side);
    return pieces_from_projection(model, ws, pa, pb, side);
}

// Fills the list of the given side with the pieces from p to q, and the other side's list with
// those between their chosen images. Both lists are cleared first, whatever they held.
int periodicity_piece_lists(velkor_model *model, int32_t p, int32_t q, int32_t pass, periodicity_workspace *ws,
                            int32_t side)
{
    for (periodicity_side &s : ws->sides) s.pieces.count = 0;
    int status = periodicity_find_pieces(model, p, q, pass, ws, side);
    // The second search clears the flag, so the first result is saved and joined afterwards; a
    // closed piece on either side counts.
    const int32_t closed = ws->closed_piece;
    if (status == 0) status = periodicity_find_pieces(model, chosen_image(ws, p), chosen_image(ws, q), pass, ws, 1 - side);
    ws->closed_piece = ws->closed_piece || closed;
    if (status != 0) return status;
    // Pieces are dropped only here, after both searches, and by the used marks of the current
    // combination. The caller's comparison of the counts depends on it.
    drop_crossed_pieces(ws, 0);
    drop_crossed_pieces(ws, 1);
    return 0;
}

int periodicity_piece_distance(velkor_model *model, periodicity_workspace *ws, const periodicity_record *record,
                               const periodicity_edge_piece &piece1, const periodicity_edge_piece &piece2,
                               double *distance)
{
    (void)model;
    nv_array<periodicity_xyz> &line1 = ws->piece_vertices[0], &line2 = ws->piece_vertices[1];
    if (!piece_polyline(ws, piece1, &line1) || !piece_polyline(ws, piece2, &line2)) return -5;
    // The first line is transformed in place, so piece1 must be from the side the transformation
    // starts from, and the buffers hold nothing lasting between calls.
    for (int32_t i = 0; i < line1.count; ++i) {
        double image[3];
        const int status = record->transform(line1.items[i].xyz, image, record->transform_data);
        if (status != 0) return status;
        std::copy(image, image + 3, line1.items[i].xyz);
    }
    // Without interior vertices both one-way distances would be minus infinity, so this case is
    // measured apart. If only one line has interior vertices, the maximum below simply drops the
    // infinite value.
    if (line1.count <= 2 && line2.count <= 2) {
        // No interior vertex on either side: the ends, which correspond.
        *distance = std::sqrt(std::max(vec3_dist2(line1.items[0].xyz, line2.items[0].xyz),
                                       vec3_dist2(line1.items[line1.count - 1].xyz, line2.items[line2.count - 1].xyz)));
        return 0;
    }
    *distance = std::max(one_way_distance(line1, line2), one_way_distance(line2, line1));
    return 0;
}

// cost is stored row by row with rows <= columns, and no entry may be negative: the bound of the
// exhaustive search and the use of a negative result as failure both rest on it.
double periodicity_best_assignment(const double *cost, int32_t rows, int32_t columns, int32_t *assignment)
{
    if (rows == 0) return 0.0;
    if (columns <= kExhaustiveAssignment) return exhaustive_assignment(cost, rows, columns, assignment);
    return hungarian_assignment(cost, rows, columns, assignment);
}

// Matches the two piece lists at the smallest sum of distances, then stores the chosen pairs and
// marks both pieces of each as treated.
int periodicity_match_pieces(velkor_model *model, periodicity_workspace *ws, const periodicity_record *record,
                             double *total, double *largest)
{
    const nv_array<periodicity_edge_piece> &list1 = ws->sides[0].pieces, &list2 = ws->sides[1].pieces;
    const int32_t c1 = list1.count, c2 = list2.count;
    // The assignment needs the shorter list as rows. When side 2 is shorter the table is turned
    // over, and i and j are swapped back when the pairs are stored.
    const bool by_side1 = c1 <= c2;
    const int32_t rows = by_side1 ? c1 : c2, columns = by_side1 ? c2 : c1;
    nv_scratch<double> cost(static_cast<size_t>(rows) * static_cast<size_t>(columns));
    nv_scratch<int32_t> assignment(static_cast<size_t>(rows));
    if (!cost.ok() || !assignment.ok()) return -5;
    for (int32_t i = 0; i < c1; ++i)
        for (int32_t j = 0; j < c2; ++j) {
            double d = 0;
            const int status = periodicity_piece_distance(model, ws, record, list1.items[i], list2.items[j], &d);
            if (status != 0) return status;
            cost[by_side1 ? static_cast<size_t>(i) * columns + j : static_cast<size_t>(j) * columns + i] = d;
        }
    const double sum = periodicity_best_assignment(cost.data(), rows, columns, assignment.data());
    if (sum < 0) return -5;
    *total = sum;
    *largest = 0.0;
    for (int32_t k = 0; k < rows; ++k) {
        // A closed edge stands in the list once per direction, so storing odd rows as well would
        // record it twice. Their cost stays in the total but does not count towards largest.
        if (ws->closed_piece && k % 2 != 0) continue;
        const int32_t i = by_side1 ? k : assignment[k], j = by_side1 ? assignment[k] : k;
        const periodicity_piece_association association{list1.items[i], list2.items[j],
                                                        cost[static_cast<size_t>(k) * columns + assignment[k]]};
        if (periodicity_association_list_append(ws->current_associations, association) != 0) return -5;
        *largest = std::max(*largest, association.distance);
        for (const periodicity_edge_piece *piece : {&association.piece1, &association.piece2}) {
            // The position is translated to the record's index here, because that is the key the
            // treated test looks up.
            const int32_t index = ws->sides[piece->side].records[piece->record].index;
            const int32_t pair[2] = {piece->from_point, piece->to_point};
            if (!pair_multimap_insert(ws->treated_pieces, &index, pair)) return -5;
        }
    }
    return 0;
}

// ---- Selection loop -----------------------------------------------------------------------------

bool periodicity_combination_replaces_best(int32_t outcome, double total, double best_total, bool best_complete)
{
    if (outcome == PERIODICITY_COMBINATION_COMPLETE) return !best_complete || total < best_total;
    if (outcome == PERIODICITY_COMBINATION_BEYOND_TOLERANCE) return !best_complete && total < best_total;
    return false;
}

int periodicity_search_combinations(velkor_model *model, periodicity_workspace *ws, const periodicity_record *record,
                                    double liberty_product, double *best_total, int32_t *found, int32_t *evaluated)
{
    periodicity_context *c = periodicity_of(model);
    // The progress counts against the number of possible choices or the limit, whichever is
    // smaller: with 1000 possible choices, 10 evaluated show as 20 %.
    const double denominator = std::min(liberty_product, static_cast<double>(kMaxCombinations));
    *best_total = HUGE_VAL;
    *found = 0;
    *evaluated = 0;
    bool best_complete = false;
    int32_t shown = -1;
    int status = reset_after_combination(ws);
    if (status != 0) return status;
    // Mode 1 lets the starting choices themselves be the first combination. If nothing is
    // acceptable, the function still returns 0 and found stays 0, so callers must test both.
    if (periodicity_next_combination(ws, 1) != 0) return 0;
    for (;;) {
        const int32_t percent = static_cast<int32_t>(*evaluated * 100 / denominator);
        if (percent != shown) {
            periodicity_note(model, kPeriodicityTraceVerbosity, "complex periodicity recovery progress : %d %%\n",
                             percent);
            shown = percent;
        }
        ++*evaluated;
        ++c->combination_count;
        periodicity_note(model, kPeriodicityTraceVerbosity, "cbi %d\n", *evaluated);
        double total = 0;
        int32_t outcome = PERIODICITY_COMBINATION_COMPLETE;
        status = evaluate(model, ws, record, *best_total, best_complete, &total, &outcome);
        if (status != 0) return status;
        if (periodicity_combination_replaces_best(outcome, total, *best_total, best_complete)) {
            // The swap keeps the winner's list without copying; the former best list becomes the
            // current one and is emptied below, which is why the clearing must come after it.
            std::swap(ws->current_associations, ws->best_associations);
            *best_total = total;
            best_complete = outcome == PERIODICITY_COMBINATION_COMPLETE;
            *found = 1;
        }
        ws->current_associations->count = 0;
        status = reset_after_combination(ws);
        if (status != 0) return status;
        // A complete combination within conflict_distance is good enough to end the search early;
        // a stopped one never does, however small its total.
        if (*evaluated >= kMaxCombinations || (best_complete && *best_total <= c->conflict_distance)) break;
        int32_t mode = 0;
        // The second try jumps to the raised couples. After it the free choices go back to zero,
        // so the third try steps on from the start of the enumeration instead of from the jump and
        // nothing in between is missed.
        if (*evaluated == 1) {
            mode = 2;
        } else if (*evaluated == 2) {
            reset_free_choices(ws);
        }
        if (periodicity_next_combination(ws, mode) != 0) break;
    }
    return 0;
}
