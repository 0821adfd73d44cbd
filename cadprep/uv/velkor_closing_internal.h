// The work records of one call of velkor_face_close_loops, shared by its
// steps: the side lists, the corners, the passes.  Not part of the library's
// interface.
#ifndef NORVANE_CADPREP_VELKOR_CLOSING_INTERNAL_H
#define NORVANE_CADPREP_VELKOR_CLOSING_INTERNAL_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"
#include "common/hash.h"

namespace velkor_closing {

// A point of the lists along the side lines of one direction (the u
// direction's lists run along v, the v direction's along u): per side (0 the
// low line, 1 the high line) a loop end with its class, the edge running
// from it along the line towards larger keys, and the corner mark.
struct closing_record {
    double key;               // position along the lines
    const double *point[2];   // (u, v) of the side's point, null when the side is empty
    int32_t class_id[2];      // the uv id naming the side's class; 0: the side is empty
    velkor_edge *edge[2];     // the edge along the line from this point, or null
    double distance[2];       // that edge's distance to the line, HUGE_VAL without one
    int16_t corner[2];        // 1: the side's point is a corner of the range
    int16_t drop[2];          // 1: the side empties at the end of the filtering
};

struct closing_list {
    closing_record *records;
    int32_t count;
    int32_t capacity;
};

// The state of one call.
struct closing_state {
    velkor_face *face;
    velkor_session *session;
    int_map *map;  // class id -> record index in the list being built
    closing_list list[2];  // U (direction 0) and V (direction 1)
    bool active[2];        // cu != 0, cv != 0
    double period[2];      // pu, pv (0 when not periodic)
    double corner[2][2][2];   // corner point (u side, v side) -> (u, v)
    int32_t corner_value[2][2];  // c00 c01 / c10 c11 by (u side, v side)
    int32_t excluded[2][2];      // per direction and side: no closing segment there
};

// Outcome of a closing pass.
enum pass_outcome {
    kPassDone = 0,     // the walk ran to its end
    kPassStopped = 1,  // a conflict ended the operation (boxes still recomputed)
    kPassRefused = -1,  // a closing segment was refused on a side that is not degenerate
    kPassNoMemory = -5,
};

// ---- Records ----------------------------------------------------------------------------

// 0, or -5 when the list cannot get room for `extra` more records.
int reserve(closing_list *list, int32_t extra);
// A zeroed record (distances HUGE_VAL) inserted at the front or appended.
closing_record *insert_front(closing_list *list);
closing_record *append(closing_list *list);
// Empties side s of a record (class, point, edge, distance, corner).
void clear_side(closing_record *r, int s);
// Copies side s of `from` into `to` (point, class, edge, distance, corner).
void copy_side(closing_record *to, const closing_record *from, int s);
bool has_class(const closing_record &r, int s);
bool is_empty(const closing_record &r);
// Removes the empty records, keeping the order of the others.
void remove_empty(closing_list *list);

// ---- Corners (the corner analysis, need, insertion and final treatment) ------

// The value of a corner from the agreement results (0, 1, 2) of the tests
// along its u line and its v line and their curves: the corner table, a 1
// settled by the curves (0 when one curve turns the corner, else 3).
int32_t corner_value(int32_t u_result, int32_t u_curve, int32_t v_result, int32_t v_curve);

int analyse_corners(closing_state *state, int32_t *cu, int32_t *cv);
int insert_corners(closing_state *state);
int finish_corners(closing_state *state);

// ---- Closing passes ----------------------------------------------------------------------

pass_outcome closing_pass(closing_state *state, int direction);

}  // namespace velkor_closing

#endif
