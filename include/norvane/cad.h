/*
 * CAD models.
 *
 * A CAD model (norvane_cad) is a set of trimmed parametric faces, free 3D
 * curves (wires), CAD vertices, polygonal faces and periodicity declarations,
 * built by the host through callbacks exactly as a CAD kernel adapter would.
 *
 * Faces.  A face has an id (may be negative), a surface given by an evaluation
 * callback in its own (u, v) parameters, an orientation, a tag, an optional
 * parametric range and surface periodicity, original ids, a uid, the edges
 * that trim it and the points embedded in it.
 *
 * Edges.  An edge handle belongs to one face: it gives the trimming curve in
 * that face's (u, v) space (the pcurve).  An edge that bounds two faces is two
 * handles with the same id, one per face; a seam is two handles with the same
 * id on one face.  Handles of one id are one CAD edge: they must join the same
 * two CAD points and give the same 3D polyline.  The handles of a face are
 * numbered from 1 in creation order.
 *
 * Points are ids: edges name their extremities by CAD point id, and the same
 * id is used at the ends of all edges that meet there.  A CAD vertex
 * (norvane_cad_vertex) gives a point id its 3D position, tag and uid.  A face
 * point (norvane_cad_point) is a point embedded inside a face at a (u, v).
 *
 * What a model must say for the mesher to get it right:
 * - Loops.  Walk each handle of a face along t when its orientation is 1 and
 *   against t when it is -1: the trimmed domain then lies on the left in the
 *   face's (u, v), so the outer loop runs counter-clockwise and holes run
 *   clockwise.  This holds whatever the face's orientation (which only says
 *   which side of the surface is the outside).  Loops must close: a loop
 *   that does not enclose a domain leaves the face without elements, and it
 *   is reported as a face that cannot be meshed.
 * - CAD points.  Both ends of every edge name a CAD point id (0 is no point):
 *   the ends that meet at one corner of the model carry one id, and every
 *   use of one id lies at one 3D place.  Ends meeting at one (u, v) corner
 *   of a face with different points, or one point at places half an edge
 *   apart make the model unmeshable (-1, with a message naming the face,
 *   edge and point ids); uses a little apart get a warning.  An edge end
 *   without a point: with the CAD pre-processor (the default) it takes the
 *   point of the other uses of its edge id that end at the same place (with
 *   a warning), so the faces stay joined; an edge that several handles
 *   share and none of whose uses names a point at any end is refused (-1,
 *   with a message naming the face and the edge).  A model of one face
 *   without points is meshed whole.  Without the pre-processor any end
 *   without a point is refused (-1, naming the face, edge and end).
 * - One CAD edge.  The handles of one edge id share the edge's parameter
 *   range [tmin, tmax] and its 3D polyline: a handle of coorientation 1 is at
 *   the edge's point of parameter t, one of coorientation -1 at tmin + tmax -
 *   t.  One face uses an id at most twice (a seam).  With the pre-processor,
 *   a face that uses one id more than twice (several sides given one id)
 *   has each of those handles take the id of the edge of another face it
 *   lies along (with a warning), so that the model stays closed; a model of
 *   one face is meshed whole.  Without the pre-processor it is refused (-1,
 *   naming the face and the edge).
 * - (u, v) extremities (norvane_cad_edge_set_uv_extremities) number the
 *   corners of a face's own loops; they matter where two corners of the
 *   face are one 3D point (a seam's ends, a pole).  An end left at 0 is
 *   numbered by the library from the coincidence of the pcurve ends in the
 *   face's (u, v), within 1e-6 of the loops' (u, v) box; a handle's own two
 *   ends are one corner only when it is closed (the CLOSED_UV property, or
 *   one CAD point at both ends).  Seams (an id twice on one face) and
 *   degenerated edges (norvane_cad_edge_set_degenerated: a pole or an apex)
 *   are declared as such.
 * - Support vertices.  The default meshing path discretizes every edge from
 *   its support vertices (norvane_cad_edge_set_support_vertex_count and
 *   friends: at least two, t increasing from tmin to tmax): the boundary
 *   nodes are placed along that polyline, at its uv and its xyz, so sample
 *   it finely enough to follow the curve.  Where the support xyz and the
 *   surface at the pcurve disagree, the support xyz wins for the boundary
 *   nodes; the nodes inside a face are evaluated on the surface.  A model
 *   without support vertices goes through the CAD pre-processor, which
 *   makes them.
 * - Evaluation.  A surface or curve callback that fails (non-zero), or that
 *   answers a value that is not a finite number, makes the evaluation fail;
 *   a face whose mesh needs such a point is reported as not meshed (status
 *   1), and the other faces are meshed.
 *
 * Conventions.  Every function returns a status: 0 success, -1 bad argument,
 * -5 out of memory; a failing getter writes nothing.  Outputs that are passed
 * as null are not computed.  Indices are 1-based.  Orientation and
 * coorientation answers are 1, -1, or anything else for unknown.  Evaluation
 * functions and getters may be called from several threads at once when the
 * model declares itself thread-safe (the host's callbacks must then be
 * reentrant); building and changing a model is done from one thread.
 *
 * Ownership.  A model is attached to its context and owns its faces (with
 * their edges and points), wires, vertices and polygonal faces.  Clones and
 * copies are detached objects owned by the caller until they are attached.
 * Arrays that a getter lends stay valid until the model (or the detached
 * object) is deleted or the data they show are rewritten.
 */
#ifndef NORVANE_CAD_H
#define NORVANE_CAD_H

#include <stddef.h>

#include "export.h"
#include "status.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Callbacks ---------------------------------------------------------- */

/* Surface of a face at (u, v): the point and its first and second partial
 * derivatives.  Every output may be null; the function must fill every
 * non-null one.  Non-zero means failure. */
typedef int (*norvane_cad_surface_function)(const double uv[2], double xyz[3], double xyz_u[3],
                                            double xyz_v[3], double xyz_uu[3], double xyz_uv[3],
                                            double xyz_vv[3], void *user_data);

/* Parameter curve of an edge in its face's (u, v): the point at t and its
 * first and second derivatives; outputs may be null. */
typedef int (*norvane_cad_pcurve_function)(double t, double uv[2], double duv[2], double d2uv[2],
                                           void *user_data);

/* 3D curve of an edge: the point at t. */
typedef int (*norvane_cad_curve3d_function)(double t, double xyz[3], void *user_data);

/* Curve of a wire: the point at t and its first and second derivatives;
 * outputs may be null. */
typedef int (*norvane_cad_wire_curve_function)(double t, double xyz[3], double d1[3], double d2[3],
                                               void *user_data);

/* Transformation of a periodicity: the image of a 3D point.  Non-zero means
 * failure. */
typedef int (*norvane_cad_transformation_function)(const double in[3], double out[3], void *user_data);

/* Edge property bits (norvane_cad_edge_set_property and friends). */
#define NORVANE_CAD_EDGE_PROPERTY_INTERNAL 1        /* an internal curve, not a boundary */
#define NORVANE_CAD_EDGE_PROPERTY_REQUIRED 2        /* required (constraint level 1) */
#define NORVANE_CAD_EDGE_PROPERTY_REQUIRED_2 4      /* required, level 2 */
#define NORVANE_CAD_EDGE_PROPERTY_FIXED 8           /* fixed: discretization kept */
#define NORVANE_CAD_EDGE_PROPERTY_CLOSED_UV 16      /* both ends form one (u, v) point */
#define NORVANE_CAD_EDGE_PROPERTY_IGNORE_SIZEMAP 32 /* sizes along it ignore edge size maps */

/* ---- Model -------------------------------------------------------------- */

/* A new empty model on `context`, attached to it.  Not thread-safe, without
 * vertex tags, without a tag system.  Null when memory runs out. */
NORVANE_CORE_API norvane_cad *norvane_cad_new(norvane_context *context);

/* Detaches the model from its context and deletes it with everything it owns.
 * A discrete CAD model built on it must not be used afterwards (deleting it
 * is still safe).  Null is accepted. */
NORVANE_CORE_API int norvane_cad_delete(norvane_cad *cad);

NORVANE_CORE_API int norvane_cad_get_context(norvane_cad *cad, norvane_context **context);

/* Whether the evaluation functions may be called from several threads. */
NORVANE_CORE_API int norvane_cad_set_thread_safety(norvane_cad *cad, int32_t thread_safe);
NORVANE_CORE_API int norvane_cad_get_thread_safety(norvane_cad *cad, int32_t *thread_safe);

/* Whether the tags of edge extremities are vertex tags (1); without them the
 * tag of an extremity is its point id. */
NORVANE_CORE_API int norvane_cad_set_use_vtag(norvane_cad *cad, int32_t use_vtag);
NORVANE_CORE_API int norvane_cad_get_use_vtag(norvane_cad *cad, int32_t *use_vtag);

/* The model takes ownership of the tag system (null removes and deletes the
 * current one).  The getter gives null when the model has none. */
NORVANE_CORE_API int norvane_cad_set_tag_system(norvane_cad *cad, norvane_tag_system *tag_system);
NORVANE_CORE_API int norvane_cad_get_tag_system(norvane_cad *cad, norvane_tag_system **tag_system);

NORVANE_CORE_API int norvane_cad_get_face_count(norvane_cad *cad, int32_t *count);
NORVANE_CORE_API int norvane_cad_get_face(norvane_cad *cad, int32_t index, norvane_cad_face **face);
/* The first face with this id, or null (status 0) when there is none. */
NORVANE_CORE_API int norvane_cad_get_face_by_id(norvane_cad *cad, int32_t id, norvane_cad_face **face);
NORVANE_CORE_API int norvane_cad_get_wire_count(norvane_cad *cad, int32_t *count);
NORVANE_CORE_API int norvane_cad_get_wire(norvane_cad *cad, int32_t index, norvane_cad_wire **wire);
NORVANE_CORE_API int norvane_cad_get_vertex_count(norvane_cad *cad, int32_t *count);
NORVANE_CORE_API int norvane_cad_get_vertex_by_index(norvane_cad *cad, int32_t index, norvane_cad_vertex **vertex);
/* The CAD vertex of point id `id`, or null (status 0) when that point is not a
 * CAD vertex of the model. */
NORVANE_CORE_API int norvane_cad_get_vertex(norvane_cad *cad, int32_t id, norvane_cad_vertex **vertex);
NORVANE_CORE_API int norvane_cad_get_polygonal_face_count(norvane_cad *cad, int32_t *count);
NORVANE_CORE_API int norvane_cad_get_polygonal_face(norvane_cad *cad, int32_t index,
                                                    norvane_cad_polygonal_face **face);

/* A zeroed buffer of `count` * `size` bytes for the lists that the model's
 * getters hand out; released with norvane_cad_free_generic_buffer (null is
 * accepted). */
NORVANE_CORE_API void *norvane_cad_calloc_generic_buffer(norvane_cad *cad, size_t count, size_t size);
NORVANE_CORE_API void norvane_cad_free_generic_buffer(void *buffer);

/* ---- Faces -------------------------------------------------------------- */

/* A new face of the model with `id` and the surface `function` with its user
 * data.  Orientation 1, tag 0, uid `id`, original ids {id}, no parametric
 * range, no periodicity.  Null when memory runs out. */
NORVANE_CORE_API norvane_cad_face *norvane_cad_face_new(norvane_cad *cad, int32_t id,
                                                        norvane_cad_surface_function function, void *user_data);

/* A detached copy of the face's surface and attributes (id, tag, orientation,
 * uid, range, periodicity, original ids, original geometry), without its
 * edges and points.  The user data is cloned with the face's clone function;
 * without one the copy shares it and does not delete it.  Null on failure.
 * norvane_cad_face_clone and norvane_cad_face_new_copy make the same copy. */
NORVANE_CORE_API norvane_cad_face *norvane_cad_face_clone(norvane_cad_face *face);
NORVANE_CORE_API norvane_cad_face *norvane_cad_face_new_copy(norvane_cad_face *face);

/* A face that evaluates the surface of `face` through an affine change of
 * parameters: with swap_uv 0 the new parameters are
 * (u', v') = (scale[0] u + offset[0], scale[1] v + offset[1]); with swap_uv 1
 * they are (scale[0] v + offset[0], scale[1] u + offset[1]).  Ranges and
 * periods follow; reverse_orientation flips the orientation (it is not
 * changed otherwise, even when the map reverses the normal Su x Sv: a caller
 * that swaps or negates a parameter sets reverse_orientation to keep it).  It
 * gets `id`, keeps the other attributes and has no edges; without a declared
 * range it answers the mapped range of the old face (see
 * norvane_cad_face_get_surface_parametric_range).  It is attached to `cad` when
 * that is not null, else detached.  The old face is not changed and must
 * outlive the new one unless its user data has a clone function.  Null for a
 * zero scale or on failure. */
NORVANE_CORE_API norvane_cad_face *norvane_cad_face_new_pafftrans(norvane_cad *cad, norvane_cad_face *face,
                                                                  int32_t id, const double scale[2],
                                                                  const double offset[2], int32_t swap_uv,
                                                                  int32_t reverse_orientation);

/* Appends a detached face to the model; -1 when it is already attached. */
NORVANE_CORE_API int norvane_cad_face_attach(norvane_cad_face *face, norvane_cad *cad);

/* Deletes the face with its edges and points, removing it from its model
 * first when it is attached.  Null is accepted. */
NORVANE_CORE_API int norvane_cad_face_delete(norvane_cad_face *face);

/* The model the face is attached to, or null. */
NORVANE_CORE_API int norvane_cad_face_get_cad(norvane_cad_face *face, norvane_cad **cad);

NORVANE_CORE_API int norvane_cad_face_set_id(norvane_cad_face *face, int32_t id);
NORVANE_CORE_API int norvane_cad_face_get_id(norvane_cad_face *face, int32_t *id);
NORVANE_CORE_API int norvane_cad_face_set_tag(norvane_cad_face *face, int32_t tag);
NORVANE_CORE_API int norvane_cad_face_get_tag(norvane_cad_face *face, int32_t *tag);
NORVANE_CORE_API int norvane_cad_face_set_uid(norvane_cad_face *face, int32_t uid);
NORVANE_CORE_API int norvane_cad_face_get_uid(norvane_cad_face *face, int32_t *uid);
/* 1: the face's normal is Su x Sv; -1: the opposite. */
NORVANE_CORE_API int norvane_cad_face_set_orientation(norvane_cad_face *face, int32_t orientation);
NORVANE_CORE_API int norvane_cad_face_get_orientation(norvane_cad_face *face, int32_t *orientation);

/* Original ids: the ids of the input faces this face stands for. */
NORVANE_CORE_API int norvane_cad_face_get_original_id_count(norvane_cad_face *face, int32_t *count);
NORVANE_CORE_API int norvane_cad_face_get_original_id(norvane_cad_face *face, int32_t index, int32_t *id);
NORVANE_CORE_API int norvane_cad_face_add_original_id(norvane_cad_face *face, int32_t id);
NORVANE_CORE_API int norvane_cad_face_reset_original_id(norvane_cad_face *face);

/* Surface function and user data; the function takes the face's own
 * parameters.  For a face made by norvane_cad_face_new_pafftrans they are an
 * evaluator of the core library and a record of the face (valid while the
 * face lives) that apply the change of parameters around the host function;
 * it is as reentrant as the host function. */
NORVANE_CORE_API int norvane_cad_face_get_surf(norvane_cad_face *face, norvane_cad_surface_function *function,
                                               void **user_data);
/* Called with the user data when the face is deleted (null: none). */
NORVANE_CORE_API int norvane_cad_face_set_delete_function(norvane_cad_face *face,
                                                          norvane_delete_function function);
/* Called to copy the user data when the face is cloned or copied. */
NORVANE_CORE_API int norvane_cad_face_set_clone_function(norvane_cad_face *face, norvane_clone_function function);

/* Parametric range of the surface: u in [urange[0], urange[1]], v in
 * [vrange[0], vrange[1]].  Two nulls clear it. */
NORVANE_CORE_API int norvane_cad_face_set_surface_parametric_range(norvane_cad_face *face, const double urange[2],
                                                                   const double vrange[2]);
/* Whether a range was declared (1) or not (0). */
NORVANE_CORE_API int norvane_cad_face_has_surface_parametric_range(norvane_cad_face *face, int32_t *has_range);
/* Always a finite range: the declared one, else the (u, v) box of the face's
 * boundary (its edges but the internal ones: their support vertices, or their
 * sampled pcurves), else for a copy or
 * a re-parametrised face the range its source answered when it was made (so
 * mapped for the latter), else [0, 1] x [0, 1].  -5 when building the edge
 * box runs out of memory. */
NORVANE_CORE_API int norvane_cad_face_get_surface_parametric_range(norvane_cad_face *face, double urange[2],
                                                                   double vrange[2]);

/* Surface periodicity: a flag and a period per direction (a flag with period
 * 0 is kept as given). */
NORVANE_CORE_API int norvane_cad_face_set_surface_periodicity(norvane_cad_face *face, int32_t u_periodic,
                                                              int32_t v_periodic, double u_period,
                                                              double v_period);
/* Whether periodicity information was declared (1), periodic or not. */
NORVANE_CORE_API int norvane_cad_face_has_surface_periodicity(norvane_cad_face *face, int32_t *has_periodicity);
/* Without a declaration: not periodic, periods 0. */
NORVANE_CORE_API int norvane_cad_face_get_surface_periodicity(norvane_cad_face *face, int32_t *u_periodic,
                                                              int32_t *v_periodic, double *u_period,
                                                              double *v_period);

/* The face's edge handles, in creation order (a seam appears twice). */
NORVANE_CORE_API int norvane_cad_face_get_edge_count(norvane_cad_face *face, int32_t *count);
NORVANE_CORE_API int norvane_cad_face_get_edge(norvane_cad_face *face, int32_t index, norvane_cad_edge **edge);
/* The points embedded in the face. */
NORVANE_CORE_API int norvane_cad_face_get_point_count(norvane_cad_face *face, int32_t *count);
NORVANE_CORE_API int norvane_cad_face_get_point(norvane_cad_face *face, int32_t index, norvane_cad_point **point);

/* The surface at `uv`, with the derivatives that are asked for.  Fails (-1,
 * outputs untouched) outside the parametric range in a direction that is not
 * periodic, for a non-finite uv, when the host function answers a value that
 * is not a finite number, and when the host function fails (its status is
 * returned).  Pcurves, 3D curves and wire curves fail the same way.  A face without a declared range evaluates wherever its
 * function does.  The range check allows 1e-10 times the largest of the
 * range's width and end magnitudes, so that rounding in computed parameters
 * does not fail a point on the range's boundary. */
NORVANE_CORE_API int norvane_cad_face_surface(norvane_cad_face *face, const double uv[2], double xyz[3],
                                              double xyz_u[3], double xyz_v[3], double xyz_uu[3],
                                              double xyz_uv[3], double xyz_vv[3]);

/* Moves `uv` into the face's parametric range (norvane_cad_face_get_surface_
 * parametric_range) in place, in every direction that is not periodic.
 * `reserved` must be null. */
NORVANE_CORE_API int norvane_cad_face_check_point_parametric_range(norvane_cad_face *face, double uv[2],
                                                                   void *reserved);

/* Whether `uv` lies inside the trimmed face (1) or not (0): a point-in-polygon
 * test on the face's (u, v) loops, built from the support vertices of its
 * edges or from sampled pcurves; internal curves
 * (NORVANE_CAD_EDGE_PROPERTY_INTERNAL) bound nothing and are left out.  A
 * point within `tolerance` (in uv) of the boundary counts as inside; a point
 * on the boundary is inside with tolerance 0.  In a periodic direction uv is
 * first brought into the period of the loops.  A face without edges (or with
 * internal ones only) contains every point of its range.  Pcurves
 * without support vertices are sampled at 64 even steps, refined where they
 * leave their chord by more than 1e-5 of their box (at most 32 times finer);
 * the boundary is built once, when first needed, and rebuilt after the face's
 * edges, their support vertices or their internal property change.  "On the boundary" allows, besides
 * `tolerance` (>= 0, else -1), a rounding slack of 1e-12 times the loops' box
 * size.  -5 when building the boundary runs out of memory. */
NORVANE_CORE_API int norvane_cad_face_check_uv(norvane_cad_face *face, const double uv[2], double tolerance,
                                               int32_t *inside);

/* The face this face stands for in the input model (itself unless a mapping
 * was installed) and the parameters there.  A copy or a re-parametrised face
 * stands for what its source stood for when it was made (the source itself
 * when that had no mapping), so deleting intermediate copies keeps it valid;
 * the face it names must outlive it. */
NORVANE_CORE_API int norvane_cad_face_get_original_geometry(norvane_cad_face *face, const double uv[2],
                                                            norvane_cad_face **original, double original_uv[2]);
/* Installs an identity mapping onto `original` (null: the face itself). */
NORVANE_CORE_API int norvane_cad_face_set_original_geometry(norvane_cad_face *face, norvane_cad_face *original);

/* ---- Face points -------------------------------------------------------- */

/* A point with `id` embedded in the face at `uv`.  Tag 0, not required.  Null
 * when memory runs out. */
NORVANE_CORE_API norvane_cad_point *norvane_cad_point_new(norvane_cad_face *face, int32_t id, const double uv[2]);
NORVANE_CORE_API int norvane_cad_point_get_face(norvane_cad_point *point, norvane_cad_face **face);
NORVANE_CORE_API int norvane_cad_point_get_id(norvane_cad_point *point, int32_t *id);
NORVANE_CORE_API int norvane_cad_point_get_uv(norvane_cad_point *point, double uv[2]);
NORVANE_CORE_API int norvane_cad_point_set_tag(norvane_cad_point *point, int32_t tag);
NORVANE_CORE_API int norvane_cad_point_get_tag(norvane_cad_point *point, int32_t *tag);
NORVANE_CORE_API int norvane_cad_point_set_required_property(norvane_cad_point *point, int32_t required);
NORVANE_CORE_API int norvane_cad_point_get_required_property(norvane_cad_point *point, int32_t *required);

/* ---- Edges -------------------------------------------------------------- */

/* A new edge handle of `face` with `id`, parameter range [tmin, tmax]
 * (tmin < tmax) and the pcurve `function` with its user data.  Orientation 1,
 * coorientation 0 (unknown), no properties, extremities 0, tag 0, uid `id`,
 * original ids {id}.  Null for a bad range or when memory runs out. */
NORVANE_CORE_API norvane_cad_edge *norvane_cad_edge_new(norvane_cad_face *face, int32_t id, double tmin, double tmax,
                                                        norvane_cad_pcurve_function function, void *user_data);

/* A straight (u, v) segment from uv_a to uv_b, parametrised by (u, v) arc
 * length over [0, |uv_b - uv_a|]; its two ends are its support vertices (their
 * xyz from the face's surface, zero without a face).  With a face, the handle
 * belongs to it; with a null face it is a detached edge (its 3D evaluation
 * then fails).  Null for coincident ends or on failure. */
NORVANE_CORE_API norvane_cad_edge *norvane_cad_edge_new_segment(norvane_cad_face *face, int32_t id,
                                                                const double uv_a[2], const double uv_b[2]);

/* A polyline edge of `count` >= 2 points, with uv[2 count] and xyz[3 count],
 * parametrised by (u, v) arc length over [0, uv length]; the pcurve is the
 * linear interpolation of uv (exact at the points, which are its support
 * vertices), the 3D point is the surface at it.  Outside its range the pcurve
 * goes on along its first or last piece.  A null xyz takes the surface points
 * (zeros where the surface fails).  Null on failure (also for fewer than 2
 * points or a zero uv length). */
NORVANE_CORE_API norvane_cad_edge *norvane_cad_edge_new_newton1(norvane_cad_face *face, int32_t id, int32_t count,
                                                                const double *uv, const double *xyz);

/* As norvane_cad_edge_new_newton1, and each point k lies on the edge
 * `source_edges[k]` at its parameter `source_t[k]`: these give the edge's
 * original geometry (through the sources' own original geometry).  A null
 * source makes its points fall back on the neighbouring ones.  Between two
 * points on one original edge the original parameter is interpolated
 * linearly; between points on different original edges (or without one) the
 * nearer point with an original edge gives it, its parameter carried on along
 * that edge's trend and clamped into that edge's range.  Without any source
 * the edge is its own original. */
NORVANE_CORE_API norvane_cad_edge *norvane_cad_edge_new_newton1_with_ea(norvane_cad_face *face, int32_t id,
                                                                        int32_t count, const double *uv,
                                                                        const double *xyz,
                                                                        norvane_cad_edge *const *source_edges,
                                                                        const double *source_t);

/* `edge` expressed on `face`, a face made by norvane_cad_face_new_pafftrans
 * from the edge's face with the same change of parameters: the new pcurve is
 * M uv + offset, with M = matrix (row-major 2 x 2) when that is not null, else
 * diag(scale).  Same id, range, attributes and support vertices (uv mapped).
 * A detached handle owned by the caller, whose face is `face`.  Null on
 * failure. */
NORVANE_CORE_API norvane_cad_edge *norvane_cad_edge_new_afftrans(norvane_cad_face *face, norvane_cad_edge *edge,
                                                                 const double *matrix, const double scale[2],
                                                                 const double offset[2]);

/* A detached copy with every attribute, curve, support vertex and original id
 * of the source; it still evaluates on the source's face, which must outlive
 * it (so must the face of an afftrans handle).  The user data is
 * cloned as for faces.  Null on failure. */
NORVANE_CORE_API norvane_cad_edge *norvane_cad_edge_clone(norvane_cad_edge *edge);

/* Deletes the edge, removing it from its face first when it belongs to one.
 * Null is accepted. */
NORVANE_CORE_API int norvane_cad_edge_delete(norvane_cad_edge *edge);

/* The face the handle evaluates on (null for a detached segment). */
NORVANE_CORE_API int norvane_cad_edge_get_face(norvane_cad_edge *edge, norvane_cad_face **face);

NORVANE_CORE_API int norvane_cad_edge_set_id(norvane_cad_edge *edge, int32_t id);
NORVANE_CORE_API int norvane_cad_edge_get_id(norvane_cad_edge *edge, int32_t *id);
NORVANE_CORE_API int norvane_cad_edge_set_tag(norvane_cad_edge *edge, int32_t tag);
NORVANE_CORE_API int norvane_cad_edge_get_tag(norvane_cad_edge *edge, int32_t *tag);
NORVANE_CORE_API int norvane_cad_edge_set_uid(norvane_cad_edge *edge, int32_t uid);
NORVANE_CORE_API int norvane_cad_edge_get_uid(norvane_cad_edge *edge, int32_t *uid);

/* CAD point ids of the two ends (equal ids: a closed edge).  0 is no point:
 * the mesher needs a point at both ends of every edge. */
NORVANE_CORE_API int norvane_cad_edge_set_extremities(norvane_cad_edge *edge, int32_t start, int32_t end);
NORVANE_CORE_API int norvane_cad_edge_get_extremities(norvane_cad_edge *edge, int32_t *start, int32_t *end);
NORVANE_CORE_API int norvane_cad_edge_set_extremities_tag(norvane_cad_edge *edge, int32_t start_tag,
                                                          int32_t end_tag);
NORVANE_CORE_API int norvane_cad_edge_get_extremities_tag(norvane_cad_edge *edge, int32_t *start_tag,
                                                          int32_t *end_tag);
NORVANE_CORE_API int norvane_cad_edge_set_extremities_required_property(norvane_cad_edge *edge, int32_t start,
                                                                        int32_t end);
NORVANE_CORE_API int norvane_cad_edge_get_extremities_required_property(norvane_cad_edge *edge, int32_t *start,
                                                                        int32_t *end);
/* Ids of the two ends in the face's own (u, v) topology: equal ids for ends
 * that are one corner of the face's loops (0: not given, numbered by the
 * library from the coincidence of the pcurve ends; see the top of this
 * file). */
NORVANE_CORE_API int norvane_cad_edge_set_uv_extremities(norvane_cad_edge *edge, int32_t start, int32_t end);
NORVANE_CORE_API int norvane_cad_edge_get_uv_extremities(norvane_cad_edge *edge, int32_t *start, int32_t *end);

/* Property bits (NORVANE_CAD_EDGE_PROPERTY_*); several may be given at once.
 * The query answers 1 when every bit of `property` is set. */
NORVANE_CORE_API int norvane_cad_edge_set_property(norvane_cad_edge *edge, int32_t property);
NORVANE_CORE_API int norvane_cad_edge_unset_property(norvane_cad_edge *edge, int32_t property);
NORVANE_CORE_API int norvane_cad_edge_query_property(norvane_cad_edge *edge, int32_t property, int32_t *is_set);

/* -1: the face uses the edge reversed; 1: as it runs.  Its loop walks the
 * handle along t (1) or against t (-1), with the domain on the left (see the
 * top of this file). */
NORVANE_CORE_API int norvane_cad_edge_set_orientation(norvane_cad_edge *edge, int32_t orientation);
NORVANE_CORE_API int norvane_cad_edge_get_orientation(norvane_cad_edge *edge, int32_t *orientation);
/* Whether the handle runs along its CAD edge (1) or against it (-1). */
NORVANE_CORE_API int norvane_cad_edge_set_coorientation(norvane_cad_edge *edge, int32_t coorientation);
NORVANE_CORE_API int norvane_cad_edge_get_coorientation(norvane_cad_edge *edge, int32_t *coorientation);
/* 1 when the edge is degenerated: a pole or an apex, one 3D point. */
NORVANE_CORE_API int norvane_cad_edge_set_degenerated(norvane_cad_edge *edge, int32_t degenerated);
NORVANE_CORE_API int norvane_cad_edge_get_degenerated(norvane_cad_edge *edge, int32_t *degenerated);
/* Whether the edge's discretization is well defined by its support. */
NORVANE_CORE_API int norvane_cad_edge_set_wdef(norvane_cad_edge *edge, int32_t wdef);
NORVANE_CORE_API int norvane_cad_edge_get_wdef(norvane_cad_edge *edge, int32_t *wdef);

/* Parameter range.  Setting it re-parametrises the edge affinely: the old
 * range is mapped onto [tmin, tmax] (tmin < tmax), support vertices
 * included (the ends exactly, so the curve at tmin and tmax is the curve at
 * the old ends); the 3D curve and the original geometry follow. */
NORVANE_CORE_API int norvane_cad_edge_get_range(norvane_cad_edge *edge, double *tmin, double *tmax);
NORVANE_CORE_API int norvane_cad_edge_set_range(norvane_cad_edge *edge, double tmin, double tmax);

NORVANE_CORE_API int norvane_cad_edge_get_original_id_count(norvane_cad_edge *edge, int32_t *count);
NORVANE_CORE_API int norvane_cad_edge_get_original_id(norvane_cad_edge *edge, int32_t index, int32_t *id);
NORVANE_CORE_API int norvane_cad_edge_add_original_id(norvane_cad_edge *edge, int32_t id);
NORVANE_CORE_API int norvane_cad_edge_reset_original_id(norvane_cad_edge *edge);

NORVANE_CORE_API int norvane_cad_edge_set_delete_function(norvane_cad_edge *edge, norvane_delete_function function);
NORVANE_CORE_API int norvane_cad_edge_set_clone_function(norvane_cad_edge *edge, norvane_clone_function function);

/* The (u, v) on the handle's face at t, with the derivatives asked for.
 * Nothing is written when it fails. */
NORVANE_CORE_API int norvane_cad_edge_curve(norvane_cad_edge *edge, double t, double uv[2], double duv[2],
                                            double d2uv[2]);

/* An explicit 3D curve for the edge (null removes it), with its user data
 * (not owned).  It takes the edge's parameter as it was when the edge was
 * made: norvane_cad_edge_set_range re-parametrises it with the pcurve. */
NORVANE_CORE_API int norvane_cad_edge_set_curve3d(norvane_cad_edge *edge, norvane_cad_curve3d_function function,
                                                  void *user_data);
/* The explicit 3D curve, or a null function when the edge has none. */
NORVANE_CORE_API int norvane_cad_edge_get_curve3d(norvane_cad_edge *edge, norvane_cad_curve3d_function *function,
                                                  void **user_data);
NORVANE_CORE_API int norvane_cad_edge_has_curve3d(norvane_cad_edge *edge, int32_t *has_curve3d);
/* The 3D point at t: the explicit 3D curve, else the face's surface at the
 * pcurve (clamped into the face's range when the first evaluation fails). */
NORVANE_CORE_API int norvane_cad_edge_curve3d(norvane_cad_edge *edge, double t, double xyz[3]);

/* Support vertices: a polyline of `count` points along the edge with their
 * parameters t (increasing), (u, v) in the handle's face and xyz.  The arrays
 * are lent (count 0 and null arrays when the edge has none).  The default
 * meshing path places the edge's nodes along this polyline (see the top of
 * this file). */
NORVANE_CORE_API int norvane_cad_edge_get_support_vertices(norvane_cad_edge *edge, int32_t *count,
                                                           const double **t, const double **uv,
                                                           const double **xyz);
/* Replaces the support by `count` zeroed vertices (0 removes it); the arrays
 * lent before become invalid. */
NORVANE_CORE_API int norvane_cad_edge_set_support_vertex_count(norvane_cad_edge *edge, int32_t count);
/* Sets support vertex `index` (1-based); uv or xyz may be null to keep the
 * current values. */
NORVANE_CORE_API int norvane_cad_edge_set_support_vertex(norvane_cad_edge *edge, int32_t index, double t,
                                                         const double uv[2], const double xyz[3]);

/* The edge this handle stands for in the input model, the parameter there and
 * that edge's range (as it was when the mapping was made).  Itself with t
 * unchanged unless a mapping was installed
 * (norvane_cad_edge_new_newton1_with_ea, norvane_cad_edge_set_original_geometry).
 * Clones and afftrans handles stand for what their source stood for when they
 * were made, as for faces; the same holds for wires. */
NORVANE_CORE_API int norvane_cad_edge_get_original_geometry(norvane_cad_edge *edge, double t,
                                                            norvane_cad_edge **original, double *original_t,
                                                            double original_range[2]);
/* Installs an identity mapping onto `original` (null: the edge itself). */
NORVANE_CORE_API int norvane_cad_edge_set_original_geometry(norvane_cad_edge *edge, norvane_cad_edge *original);

/* ---- Wires (free 3D curves) -------------------------------------------- */

/* A new wire of the model with `id`, range [tmin, tmax] and the curve
 * `function` with its user data.  Tag 0, extremities 0, uid `id`, original
 * ids {id}.  Null for a bad range or on failure. */
NORVANE_CORE_API norvane_cad_wire *norvane_cad_wire_new(norvane_cad *cad, int32_t id, double tmin, double tmax,
                                                        norvane_cad_wire_curve_function function, void *user_data);
/* A polyline wire of `count` >= 2 points xyz[3 count], attached to the model,
 * parametrised by 3D arc length, whose points are its support vertices. */
NORVANE_CORE_API norvane_cad_wire *norvane_cad_wire_new_newton1(norvane_cad *cad, int32_t id, int32_t count,
                                                                const double *xyz);
/* Detached copies with every attribute (user data cloned as for faces). */
NORVANE_CORE_API norvane_cad_wire *norvane_cad_wire_clone(norvane_cad_wire *wire);
NORVANE_CORE_API norvane_cad_wire *norvane_cad_wire_new_copy(norvane_cad_wire *wire);
/* Appends a detached wire to the model; -1 when it is already attached. */
NORVANE_CORE_API int norvane_cad_wire_attach(norvane_cad_wire *wire, norvane_cad *cad);
/* Removes the wire from its model when attached, then deletes it. */
NORVANE_CORE_API int norvane_cad_wire_delete(norvane_cad_wire *wire);

NORVANE_CORE_API int norvane_cad_wire_set_id(norvane_cad_wire *wire, int32_t id);
NORVANE_CORE_API int norvane_cad_wire_get_id(norvane_cad_wire *wire, int32_t *id);
NORVANE_CORE_API int norvane_cad_wire_set_tag(norvane_cad_wire *wire, int32_t tag);
NORVANE_CORE_API int norvane_cad_wire_get_tag(norvane_cad_wire *wire, int32_t *tag);
NORVANE_CORE_API int norvane_cad_wire_set_uid(norvane_cad_wire *wire, int32_t uid);
NORVANE_CORE_API int norvane_cad_wire_get_uid(norvane_cad_wire *wire, int32_t *uid);
NORVANE_CORE_API int norvane_cad_wire_set_extremities(norvane_cad_wire *wire, int32_t start, int32_t end);
NORVANE_CORE_API int norvane_cad_wire_get_extremities(norvane_cad_wire *wire, int32_t *start, int32_t *end);
NORVANE_CORE_API int norvane_cad_wire_set_extremities_tag(norvane_cad_wire *wire, int32_t start_tag,
                                                          int32_t end_tag);
NORVANE_CORE_API int norvane_cad_wire_get_extremities_tag(norvane_cad_wire *wire, int32_t *start_tag,
                                                          int32_t *end_tag);
NORVANE_CORE_API int norvane_cad_wire_set_extremities_required_property(norvane_cad_wire *wire, int32_t start,
                                                                        int32_t end);
NORVANE_CORE_API int norvane_cad_wire_get_extremities_required_property(norvane_cad_wire *wire, int32_t *start,
                                                                        int32_t *end);
NORVANE_CORE_API int norvane_cad_wire_get_range(norvane_cad_wire *wire, double *tmin, double *tmax);
/* Re-parametrises affinely, as for edges. */
NORVANE_CORE_API int norvane_cad_wire_set_range(norvane_cad_wire *wire, double tmin, double tmax);
NORVANE_CORE_API int norvane_cad_wire_get_original_id_count(norvane_cad_wire *wire, int32_t *count);
NORVANE_CORE_API int norvane_cad_wire_get_original_id(norvane_cad_wire *wire, int32_t index, int32_t *id);
NORVANE_CORE_API int norvane_cad_wire_add_original_id(norvane_cad_wire *wire, int32_t id);
NORVANE_CORE_API int norvane_cad_wire_reset_original_id(norvane_cad_wire *wire);
NORVANE_CORE_API int norvane_cad_wire_set_delete_function(norvane_cad_wire *wire, norvane_delete_function function);
NORVANE_CORE_API int norvane_cad_wire_set_clone_function(norvane_cad_wire *wire, norvane_clone_function function);

/* The point at t with the derivatives asked for. */
NORVANE_CORE_API int norvane_cad_wire_curve(norvane_cad_wire *wire, double t, double xyz[3], double d1[3],
                                            double d2[3]);

/* Support vertices of a wire: parameters and xyz, lent as for edges. */
NORVANE_CORE_API int norvane_cad_wire_get_support_vertices(norvane_cad_wire *wire, int32_t *count,
                                                           const double **t, const double **xyz);
NORVANE_CORE_API int norvane_cad_wire_set_support_vertex_count(norvane_cad_wire *wire, int32_t count);
NORVANE_CORE_API int norvane_cad_wire_set_support_vertex(norvane_cad_wire *wire, int32_t index, double t,
                                                         const double xyz[3]);

NORVANE_CORE_API int norvane_cad_wire_get_original_geometry(norvane_cad_wire *wire, double t,
                                                            norvane_cad_wire **original, double *original_t,
                                                            double original_range[2]);
NORVANE_CORE_API int norvane_cad_wire_set_original_geometry(norvane_cad_wire *wire, norvane_cad_wire *original);

/* ---- CAD vertices ------------------------------------------------------- */

/* The CAD vertex of point id `id` at `xyz`.  When the model already has a
 * vertex with that id, its coordinates are replaced and that vertex is
 * returned.  Tag 0, uid `id`, not required.  Null on failure. */
NORVANE_CORE_API norvane_cad_vertex *norvane_cad_vertex_new(norvane_cad *cad, int32_t id, const double xyz[3]);
NORVANE_CORE_API int norvane_cad_vertex_get_id(norvane_cad_vertex *vertex, int32_t *id);
NORVANE_CORE_API int norvane_cad_vertex_get_coordinates(norvane_cad_vertex *vertex, double xyz[3]);
NORVANE_CORE_API int norvane_cad_vertex_set_tag(norvane_cad_vertex *vertex, int32_t tag);
NORVANE_CORE_API int norvane_cad_vertex_get_tag(norvane_cad_vertex *vertex, int32_t *tag);
NORVANE_CORE_API int norvane_cad_vertex_set_uid(norvane_cad_vertex *vertex, int32_t uid);
NORVANE_CORE_API int norvane_cad_vertex_get_uid(norvane_cad_vertex *vertex, int32_t *uid);
NORVANE_CORE_API int norvane_cad_vertex_set_required_property(norvane_cad_vertex *vertex, int32_t required);
NORVANE_CORE_API int norvane_cad_vertex_get_required_property(norvane_cad_vertex *vertex, int32_t *required);
NORVANE_CORE_API int norvane_cad_vertex_get_original_geometry(norvane_cad_vertex *vertex,
                                                              norvane_cad_vertex **original);
NORVANE_CORE_API int norvane_cad_vertex_set_original_geometry(norvane_cad_vertex *vertex,
                                                              norvane_cad_vertex *original);

/* ---- Polygonal faces ---------------------------------------------------- */

/* A flat face of `side_count` (3 or 4) corners with coordinates[3 side_count],
 * attached to the model; its sides run from corner k to corner k + 1.  Ids,
 * tags and required flags of corners and sides start at 0.  Null for another
 * side count or on failure. */
NORVANE_CORE_API norvane_cad_polygonal_face *norvane_cad_polygonal_face_new(norvane_cad *cad, int32_t id,
                                                                            int32_t side_count,
                                                                            const double *coordinates);
NORVANE_CORE_API int norvane_cad_polygonal_face_get_id(norvane_cad_polygonal_face *face, int32_t *id);
NORVANE_CORE_API int norvane_cad_polygonal_face_get_side_count(norvane_cad_polygonal_face *face, int32_t *count);
NORVANE_CORE_API int norvane_cad_polygonal_face_set_tag(norvane_cad_polygonal_face *face, int32_t tag);
NORVANE_CORE_API int norvane_cad_polygonal_face_get_tag(norvane_cad_polygonal_face *face, int32_t *tag);
/* Per corner: coordinates (3 doubles each), point ids, tags, required flags;
 * per side: edge ids, tags, required flags.  Arrays hold one entry per corner
 * or side. */
NORVANE_CORE_API int norvane_cad_polygonal_face_get_points_coordinates(norvane_cad_polygonal_face *face,
                                                                       double *coordinates);
NORVANE_CORE_API int norvane_cad_polygonal_face_set_points_ids(norvane_cad_polygonal_face *face, const int32_t *ids);
NORVANE_CORE_API int norvane_cad_polygonal_face_get_points_ids(norvane_cad_polygonal_face *face, int32_t *ids);
NORVANE_CORE_API int norvane_cad_polygonal_face_set_points_tags(norvane_cad_polygonal_face *face,
                                                                const int32_t *tags);
NORVANE_CORE_API int norvane_cad_polygonal_face_get_points_tags(norvane_cad_polygonal_face *face, int32_t *tags);
NORVANE_CORE_API int norvane_cad_polygonal_face_set_points_required_properties(norvane_cad_polygonal_face *face,
                                                                               const int32_t *required);
NORVANE_CORE_API int norvane_cad_polygonal_face_get_points_required_properties(norvane_cad_polygonal_face *face,
                                                                               int32_t *required);
NORVANE_CORE_API int norvane_cad_polygonal_face_set_edges_ids(norvane_cad_polygonal_face *face, const int32_t *ids);
NORVANE_CORE_API int norvane_cad_polygonal_face_get_edges_ids(norvane_cad_polygonal_face *face, int32_t *ids);
NORVANE_CORE_API int norvane_cad_polygonal_face_set_edges_tags(norvane_cad_polygonal_face *face,
                                                               const int32_t *tags);
NORVANE_CORE_API int norvane_cad_polygonal_face_get_edges_tags(norvane_cad_polygonal_face *face, int32_t *tags);
NORVANE_CORE_API int norvane_cad_polygonal_face_set_edges_required_properties(norvane_cad_polygonal_face *face,
                                                                              const int32_t *required);
NORVANE_CORE_API int norvane_cad_polygonal_face_get_edges_required_properties(norvane_cad_polygonal_face *face,
                                                                              int32_t *required);

/* ---- Periodicity by id -------------------------------------------------- */

/* Declarations are stored symmetrically: declaring (a, b) also answers b's
 * queries with a.  A declaration that is already known is accepted and not
 * stored twice. */

/* Face `face1` is periodic with face `face2`. */
NORVANE_CORE_API int norvane_cad_add_face_periodicity(norvane_cad *cad, int32_t face1, int32_t face2);
/* Edge `edge1` of face `face1` is periodic with edge `edge2` of face `face2`
 * (face 0 when none is given); orientation 1 when they run alike, -1 when
 * reversed, 0 unknown. */
NORVANE_CORE_API int norvane_cad_add_edge_periodicity(norvane_cad *cad, int32_t face1, int32_t edge1, int32_t face2,
                                                      int32_t edge2, int32_t orientation);
/* Point `point1` of edge `edge1` is periodic with point `point2` of edge
 * `edge2`. */
NORVANE_CORE_API int norvane_cad_add_point_periodicity(norvane_cad *cad, int32_t edge1, int32_t point1,
                                                       int32_t edge2, int32_t point2);

NORVANE_CORE_API int norvane_cad_get_face_id_periodicity_count(norvane_cad *cad, int32_t face_id, int32_t *count);
NORVANE_CORE_API int norvane_cad_get_face_id_periodicity(norvane_cad *cad, int32_t face_id, int32_t index,
                                                         int32_t *partner_face_id);
NORVANE_CORE_API int norvane_cad_get_edge_id_periodicity_count(norvane_cad *cad, int32_t edge_id, int32_t *count);
/* The face on this edge's side, the face on the partner's side, the partner
 * edge and the orientation. */
NORVANE_CORE_API int norvane_cad_get_edge_id_periodicity(norvane_cad *cad, int32_t edge_id, int32_t index,
                                                         int32_t *face_id, int32_t *partner_face_id,
                                                         int32_t *partner_edge_id, int32_t *orientation);
NORVANE_CORE_API int norvane_cad_get_point_id_periodicity_count(norvane_cad *cad, int32_t point_id,
                                                                int32_t *count);
/* The edge of this point, the edge of the partner and the partner point. */
NORVANE_CORE_API int norvane_cad_get_point_id_periodicity(norvane_cad *cad, int32_t point_id, int32_t index,
                                                          int32_t *edge_id, int32_t *partner_edge_id,
                                                          int32_t *partner_point_id);

/* ---- Multiple periodicities --------------------------------------------- */

/* The faces (edges) of list 1 map onto those of list 2 through `function`
 * (may be null: no transformation given) with its user data, which stays the
 * host's.  The lists are copied. */
NORVANE_CORE_API int norvane_cad_add_face_multiple_periodicity(norvane_cad *cad, const int32_t *ids1,
                                                               int32_t count1, const int32_t *ids2, int32_t count2,
                                                               norvane_cad_transformation_function function,
                                                               void *user_data);
NORVANE_CORE_API int norvane_cad_add_edge_multiple_periodicity(norvane_cad *cad, const int32_t *ids1,
                                                               int32_t count1, const int32_t *ids2, int32_t count2,
                                                               norvane_cad_transformation_function function,
                                                               void *user_data);
NORVANE_CORE_API int norvane_cad_get_face_multiple_periodicity_count(norvane_cad *cad, int32_t *count);
NORVANE_CORE_API int norvane_cad_get_edge_multiple_periodicity_count(norvane_cad *cad, int32_t *count);
/* Declaration `index`: the two id lists are new buffers from
 * norvane_cad_calloc_generic_buffer, which the caller releases with
 * norvane_cad_free_generic_buffer; the function and user data are lent. */
NORVANE_CORE_API int norvane_cad_get_face_multiple_periodicity(norvane_cad *cad, int32_t index, int32_t **ids1,
                                                               int32_t *count1, int32_t **ids2, int32_t *count2,
                                                               norvane_cad_transformation_function *function,
                                                               void **user_data);
NORVANE_CORE_API int norvane_cad_get_edge_multiple_periodicity(norvane_cad *cad, int32_t index, int32_t **ids1,
                                                               int32_t *count1, int32_t **ids2, int32_t *count2,
                                                               norvane_cad_transformation_function *function,
                                                               void **user_data);

#ifdef __cplusplus
}
#endif

#endif
