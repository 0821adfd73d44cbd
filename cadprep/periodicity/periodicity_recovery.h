// The recovery of one periodicity specification after the topology changes:
// its workspace (the two sides as lists of model edges, the trial points
// that must have an image on the other side), the possible images of the
// trial points, the search for the covering combination whose pieces lie
// closest to each other through the transformation, and the reading of the
// best combination back into the model (curves split at the images, face
// pairs, edge links).
//
// Sides are indexed 0 (side 1) and 1 (side 2).  Trial points are numbered
// from 1 in `trial_points`; side records carry a 1-based `index` over side 1
// then side 2 and are otherwise addressed by their 0-based position in
// their side.  A trial list holds trial point numbers along the record's
// edge, its start first and its end last; a slot is a position in it.
#ifndef NORVANE_CADPREP_PERIODICITY_RECOVERY_H
#define NORVANE_CADPREP_PERIODICITY_RECOVERY_H

#include <cstdint>

#include "cadprep/periodicity/periodicity.h"
#include "common/grid.h"
#include "suite/nv_memory.h"

// ---- Records -----------------------------------------------------------------------------

// Kinds of side records: an edge that bounds one face of its side (or any
// edge of an edge specification), an internal curve of a face, an edge
// between two faces of one side.  Kind 0 is evaluated first.
constexpr int32_t PERIODICITY_SIDE_EDGE_SINGLE = 0;
constexpr int32_t PERIODICITY_SIDE_EDGE_INTERNAL = 1;
constexpr int32_t PERIODICITY_SIDE_EDGE_SHARED = 2;

// One model edge of a side (a record of the debug lines' `edges_bis`).
struct periodicity_side_record {
    velkor_edge *edge;
    int32_t index;         // 1-based over side 1 then side 2
    int_hash *faces;       // face numbers of this side that the edge bounds; null for an edge specification
    int32_t trial_count, trial_capacity;
    int32_t *trials;       // trial point numbers along the edge
    int32_t *slot_flags;   // one per slot once the images are known
    int32_t kind;          // PERIODICITY_SIDE_EDGE_*
};

// Kinds of trial points: the end of a side edge (standing for a whole point
// class), or a point projected inside an edge of the other side.
constexpr int32_t PERIODICITY_EXTREMITY_POINT = 1;
constexpr int32_t PERIODICITY_PROJECTED_POINT = 2;

struct periodicity_trial_point {
    int32_t index;        // its number
    int32_t kind;         // PERIODICITY_*_POINT
    int32_t point_class;  // 0 for a projected point
    velkor_edge *edge;    // the edge it lies on (for an extremity, the first side edge met that ends at it)
    int32_t segment;      // extremity: index of the edge's first or last point; projected: its segment
    double parameter;     // 0.0 start, 1.0 end, the fraction along the segment for a projected point
    double uv[2], xyz[3];
    int32_t side;         // 1 side 1, -1 side 2
    int32_t image_count;  // 0, 1 or 2
    int32_t images[2];    // trial point numbers on the other side: the nearest end first, a projection second
};

// The part of a side record between two of its slots.
struct periodicity_edge_piece {
    int32_t record;     // position of the side record in its side
    int32_t side;       // 0 or 1
    int32_t from_slot, to_slot;
    int32_t from_point, to_point;  // the trial points in those slots
};

struct periodicity_piece_association {
    periodicity_edge_piece piece1, piece2;  // on side 1, on side 2
    double distance;
};

// Associations of corresponding pieces (capacity 10 when made, doubled when
// full).
struct periodicity_association_list {
    int32_t count, capacity;
    periodicity_piece_association *items;
};

// A segment item of a side's search grid: the side record and the index of
// the segment's first point.
struct periodicity_grid_segment {
    int32_t record;
    int32_t point;
};

// A vertex of a piece's polyline.
struct periodicity_xyz {
    double xyz[3];
};

struct periodicity_side {
    int32_t count, capacity;
    periodicity_side_record *records;  // the side's edges
    int_map *edge_index;               // model edge id -> position of its record
    int_hash *faces;                   // face numbers of the side (face specifications)
    grid3d *grid;                      // segments (items 1, 2, ...) and edge ends (items -1, -2, ...)
    nv_array<periodicity_grid_segment> segment_items;  // item k at k - 1
    nv_array<int32_t> end_items;                       // point class of item -k at k - 1
    int_map *point_class_trial;        // point class -> position of its trial point (while images are computed)
    nv_array<periodicity_edge_piece> pieces;  // the piece list of the pair in hand
};

struct periodicity_workspace {
    periodicity_side sides[2];
    int32_t trial_count, trial_capacity;
    periodicity_trial_point *trial_points;  // trial point k at k - 1
    int32_t side1_extremity_count;  // extremity trial points of side 1
    int32_t liberty_count;          // extremity trial points of both sides: 1 .. liberty_count
    int32_t *choice;                // per liberty point: 0 first image, 1 second
    int32_t *fixed;                 // per liberty point: 1 when its choice is forced
    int32_t *used;                  // per trial point, set by the acceptability check
    int_map *coupled;               // liberty position -> position of the point switched with it
    multimap *treated_pieces;       // side record index -> (from point, to point) of the pieces matched
    periodicity_association_list *current_associations, *best_associations;
    int32_t closed_piece;           // the last piece search found a closed edge
    nv_array<periodicity_xyz> piece_vertices[2];  // scratch of the piece distance
};

// ---- Workspace (sides and trial points) ---------------------------------------------------

// Side 1 then side 2 of a face specification.  *removed when a named face
// was removed (side 2 is then not built).  0, -1 (a face id the model lacks)
// or -5; a side left with no record sets spec_failed and returns 0.
int periodicity_build_face_sides(velkor_model *model, const periodicity_record *record,
                                 periodicity_workspace *workspace, int32_t *removed);
// One side of a face specification from its face ids: records, edge index
// and face set.  `offset` is the number of records before this side.
int periodicity_build_face_side(velkor_model *model, const int_hash *ids, int32_t count, int32_t side,
                                periodicity_workspace *workspace, int32_t offset, int32_t *removed);
// One side of an edge specification from its CAD edge ids through
// edge_pieces: 0, -1 (an id without entry) or -5; no record: spec_failed, 0.
int periodicity_build_edge_side(velkor_model *model, const int_hash *ids, int32_t count, int32_t side,
                                periodicity_workspace *workspace, int32_t offset);

// Appends one trial point per point class met at the ends of the side's
// records and puts them at both ends of the trial lists.  Side 0 first.  0
// or -5.
int periodicity_add_extremity_trial_points(velkor_model *model, periodicity_workspace *workspace, int32_t side);

// Appends a zeroed trial point numbered trial_count + 1, doubling the array
// when full; null when memory runs out.
periodicity_trial_point *periodicity_append_trial_point(periodicity_workspace *workspace);

// Puts trial point `trial` into the record's list: mode 1 as its single
// entry, mode 2 after the first entry, mode 0 between the two ends in
// (segment, parameter) order.  *done set to 1.  0 or -5.
constexpr int32_t PERIODICITY_INSERT_ORDERED = 0;
constexpr int32_t PERIODICITY_INSERT_FIRST = 1;
constexpr int32_t PERIODICITY_INSERT_SECOND = 2;
int periodicity_side_insert_trial_point(const periodicity_workspace *workspace, periodicity_side_record *record,
                                        int32_t trial, int32_t segment, double parameter, int32_t *done,
                                        int32_t mode);

// Slot flags of every record of both sides: allocated zeroed (0 or -5), or
// cleared.
int periodicity_alloc_slot_flags(periodicity_workspace *workspace);
void periodicity_clear_slot_flags(periodicity_workspace *workspace);

// An empty association list of capacity 10, or null.  Released with
// periodicity_association_list_free (null accepted).
periodicity_association_list *periodicity_association_list_new();
void periodicity_association_list_free(periodicity_association_list *list);
// Appends an association, doubling the capacity when full; 0 or -5.
int periodicity_association_list_append(periodicity_association_list *list,
                                        const periodicity_piece_association &association);

// Resize a side's records or the trial points to n (0 frees them, records
// beyond n are freed, new ones zeroed); 0 or -5.
int periodicity_resize_side_records(periodicity_workspace *workspace, int32_t side, int32_t n);
int periodicity_resize_trial_points(periodicity_workspace *workspace, int32_t n);
// Frees what one side record owns.
void periodicity_free_side_record(periodicity_side_record *record);
// Frees everything the workspace holds and zeroes it.
void periodicity_free_recovery_state(periodicity_workspace *workspace);

// The position in `side` of the record of model edge `edge_id`, or -1.
int32_t periodicity_side_position(const periodicity_workspace *workspace, int32_t side, int32_t edge_id);
// Trial point k (1-based).
inline periodicity_trial_point &periodicity_trial(periodicity_workspace *workspace, int32_t k)
{
    return workspace->trial_points[k - 1];
}
// The 0-based side of a trial point.
inline int32_t periodicity_trial_side(const periodicity_trial_point &point) { return point.side == 1 ? 0 : 1; }

// The point class of a point id, 0 when it has none.
int32_t periodicity_point_class(const velkor_model *model, int32_t point_id);

// The live edge record standing for the curve of `edge` on a side: the
// representative of its curve class when it is live (not removed, on a live
// face), else the first live member; null when there is none.
velkor_edge *periodicity_curve_record(const velkor_model *model, const velkor_edge *edge);

// The recovery of one specification up to its search: both sides, the
// trial points and their images, the combination state and empty
// association lists, *product the liberty product.  *dropped when a face of
// the periodicity specification was removed (nothing else is built).  0 (also with
// spec_failed set when a side has no edge left), -1, -5 or a
// transformation's status.
int periodicity_prepare_recovery(velkor_model *model, periodicity_workspace *workspace,
                                 const periodicity_record *record, int32_t is_face, int32_t *dropped,
                                 double *product);

// ---- Possible images ----------------------------------------------------------------------

// The extremity trial points of both sides, the search grids and the images
// of every extremity point.  0, -1 (a point without image), -5 or a
// transformation's status.
int periodicity_possible_images(velkor_model *model, periodicity_workspace *workspace,
                                const periodicity_record *record);
int periodicity_build_side_grids(velkor_model *model, periodicity_workspace *workspace,
                                 const periodicity_record *record);
int periodicity_compute_images(velkor_model *model, periodicity_workspace *workspace,
                               const periodicity_record *record);
// The nearest trial point (its number, -1 when the other side's grid holds
// none) and the nearest segment of the other side (the position of its
// record, -1 when none) to `position`, for trial point `point`; *violated 1
// when the distance found is above the periodic tolerance.  0, -1 or -5.
int periodicity_nearest_trial_point(velkor_model *model, periodicity_workspace *workspace,
                                    const periodicity_trial_point *point, const double position[3], int32_t *index,
                                    int32_t *violated, double *distance);
int periodicity_nearest_side_edge(velkor_model *model, periodicity_workspace *workspace,
                                  const periodicity_trial_point *point, const double position[3], int32_t *index,
                                  int32_t *violated, double *distance);
// Whether the projection of x onto the edge's polyline falls strictly inside
// it (neither at nor beyond either end).
bool periodicity_point_inside_edge(const velkor_edge *edge, const double x[3]);
// 1 when the point at fraction t of segment s of the edge is farther than
// the periodic split tolerance from both ends, by distance or else by arc
// length; 0 otherwise.
int periodicity_split_is_far_from_ends(const velkor_model *model, const velkor_edge *edge, double t, int32_t s);

// ---- Covering combinations -------------------------------------------------------------------

// Forced choices and coupled points.  0, or -1: with spec_failed when no
// acceptable choice exists, without it when memory runs out.
int periodicity_fix_forced_choices(velkor_model *model, periodicity_workspace *workspace);
// Moves the choices to an acceptable combination (mode 0: step first; 1:
// check first; 2: switch every coupled pair to its second images first).  0
// standing on one, 1 when the enumeration is exhausted.
int periodicity_next_combination(periodicity_workspace *workspace, int32_t mode);
// The next untreated piece of the record: 1 with its trial points (slots
// marked), 0 when none is left.
int periodicity_next_piece(periodicity_workspace *workspace, int32_t side, int32_t position, int32_t *from,
                           int32_t *to);
// The piece lists of both sides for trial points p and q of side `side` and
// for their images.  0, -1 or -5.
int periodicity_piece_lists(velkor_model *model, int32_t p, int32_t q, int32_t pass,
                            periodicity_workspace *workspace, int32_t side);
// The pieces between trial points a and b of `side` into its piece list.
// 0, -1 (an edge missing from the side) or -5.
int periodicity_find_pieces(velkor_model *model, int32_t a, int32_t b, int32_t pass,
                            periodicity_workspace *workspace, int32_t side);
// Assigns the pieces of the two lists to each other with the smallest sum
// of distances, appends the pairs to current_associations and records the
// pieces as treated.  *total the sum, *largest the largest distance kept.
// 0, -5 or a transformation's status.
int periodicity_match_pieces(velkor_model *model, periodicity_workspace *workspace,
                             const periodicity_record *record, double *total, double *largest);
// The distance through the transformation between a side-1 and a side-2
// piece: the largest distance of an interior vertex of either to the other
// mapped alike; for two pieces without interior vertex, the larger distance
// between their mapped from-ends and their mapped to-ends.  0, -5 or the
// transformation's status.
int periodicity_piece_distance(velkor_model *model, periodicity_workspace *workspace,
                               const periodicity_record *record, const periodicity_edge_piece &piece1,
                               const periodicity_edge_piece &piece2, double *distance);
// The assignment of each of `rows` items to a distinct one of `columns`
// items (rows <= columns) with the smallest sum of costs (cost[i * columns +
// j]); exhaustive for up to kExhaustiveAssignment columns, ties keeping the
// first assignment found in lexicographic order, an optimal assignment
// algorithm beyond.  `assignment` gets rows column numbers.  The sum, or -1
// (a negative value) when memory runs out.
constexpr int32_t kExhaustiveAssignment = 8;
double periodicity_best_assignment(const double *cost, int32_t rows, int32_t columns, int32_t *assignment);

// How the evaluation of one combination ended: every piece matched within
// the tolerance; a pair of points whose pieces differ in number between the
// sides; stopped at a piece distance beyond the tolerance (with the partial
// total reached); stopped because its total reached the best one.
constexpr int32_t PERIODICITY_COMBINATION_COMPLETE = 0;
constexpr int32_t PERIODICITY_COMBINATION_INCOHERENT = 1;
constexpr int32_t PERIODICITY_COMBINATION_BEYOND_TOLERANCE = 2;
constexpr int32_t PERIODICITY_COMBINATION_BEATEN = 3;
// Whether a combination just evaluated replaces the best one so far (of
// total best_total, complete or not): a complete one when the best is not
// complete or its total is smaller; one beyond the tolerance only while no
// complete one was kept, when its total is smaller; never another.
bool periodicity_combination_replaces_best(int32_t outcome, double total, double best_total, bool best_complete);

// The selection loop: at most 50 acceptable combinations evaluated, the one
// with the smallest total kept in best_associations.  *found 0 when not even
// the first combination is acceptable.  0, -1, -5 or a transformation's
// status.
int periodicity_search_combinations(velkor_model *model, periodicity_workspace *workspace,
                                    const periodicity_record *record, double liberty_product, double *best_total,
                                    int32_t *found, int32_t *evaluated);

// ---- History ----------------------------------------------------------------------------------

// Reads the best combination into the model: checks the coverage, pairs
// the faces, splits the curves at the used projected points (with the
// curves linked to them), links the corresponding edges, or runs the
// recovery again when the sides changed.  0 (also with spec_failed set),
// -1, -5 or a passed-on status.
int periodicity_read_history(velkor_model *model, const periodicity_record *record, int32_t is_face,
                             periodicity_workspace *workspace);
// The pair left by elimination between the face sets a (side 1) and b (side
// 2): 1 with it, 0 when none is left to find, -1 when the pairing so far is
// not consistent with these sets.
int periodicity_face_by_elimination(const int_hash *a, const int_hash *b, const int_map *a_to_b, const int_map *b_to_a,
                                    int32_t *face_a, int32_t *face_b);

#endif
