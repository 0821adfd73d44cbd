// The closing of a face's parameter domain along the sides of its surface
// range.  On a periodic surface, or along a degenerate side, a face's loops
// may end on the lines u = srange_umin, u = srange_umax, v = srange_vmin,
// v = srange_vmax instead of closing on themselves: the domain is then
// bounded in part by a side of the range that carries no CAD edge.  The
// closing lists the loop ends lying on each side line, orders them along it,
// filters out those that do not bound the domain, adds the range's corners
// where the domain needs them, and walks along each side joining consecutive
// ends by the edge already running there or by a new straight closing edge
// (flags 0x20000 | 0x40000); an edge found on the wrong copy of a periodic
// seam is moved across by one period first, and the closing edges of the two
// copies of a seam become one curve.
//
// Also here: small queries on uv-point classes that the closing and the
// other UV steps share, and the clean-up steps that follow the closing.
#ifndef NORVANE_CADPREP_VELKOR_CLOSING_H
#define NORVANE_CADPREP_VELKOR_CLOSING_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// Closes the face's loops in u when u_closing is not 0 and in v when
// v_closing is not 0 (the values of velkor_face_filter_cmc), then recomputes
// the face's uv and 3D boxes.  0 (also when a pass gives up on a conflict:
// the face keeps what was done); -1 when a closing segment along a v side
// that is not degenerate is refused; -5 when memory runs out.
int velkor_face_close_loops(velkor_face *face, int32_t u_closing, int32_t v_closing);

// A closing edge from a to b in the face's uv plane: a straight segment with
// a polyline, new curve, point and uv-point classes, appended to the face
// and entered in the proximity grid.  It stands for no input edge.  Null
// when the segment is shorter than 1e-8 of the face's uv size, or when it
// cannot be made (a record whose classes cannot all be made stays in the
// face, removed).
velkor_edge *velkor_face_add_segment_edge(velkor_face *face, const double a[2], const double b[2]);

// Widens the face's uv box to its surface range and its 3D box to 5 x 5
// samples of the surface over it (the box stays as it was when no sample
// evaluates).  Returns 0.
int velkor_face_widen_to_surface_range(velkor_face *face);

// ---- uv-point class queries -----------------------------------------------------

// The loop-end count of class c: the entries of its edge list whose record
// is a loop edge (a record with both ends in the class counts twice).
int32_t velkor_uv_point_class_count_marked(const velkor_face *face, int32_t c);
// 1 when a live member of class c is an internal point, else 0.
int velkor_uv_point_class_has_internal_point(const velkor_face *face, int32_t c);
// Removes every live member of class c (velkor_remove_edge); how many.
int32_t velkor_uv_point_class_remove_edges(velkor_face *face, int32_t c);
// The point of class c: that of its first live member (its last member when
// none is live) at its end in the class; null for no class or an empty
// member list.
velkor_point *velkor_uv_point_class_point(const velkor_face *face, int32_t c);

// ---- After the closing ----------------------------------------------------------------

// Collapses the closed records lying along a side line whose 3D length is at
// most twice their chord (or vanishing), when the collapse is allowed.
// Returns 0 (or -5).
int velkor_face_clean_closure(velkor_face *face);

// Removes the internal points whose uv point is also the end of another live
// record.  Returns 0.
int velkor_face_remove_redundant_points(velkor_face *face);

#endif
