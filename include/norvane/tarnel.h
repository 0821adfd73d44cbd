/*
 * Tarnel: the surface mesher's C interface.
 *
 * A host creates a core context, opens a session on it, sets parameters and
 * input, computes, and reads the result:
 *
 *     norvane_tarnel_session *session = norvane_tarnel_session_new(context);
 *     norvane_tarnel_set_param(session, "max_size", "0.1r");
 *     norvane_tarnel_set_cad(session, cad);
 *     if (norvane_tarnel_compute_mesh(session) >= 0) {
 *         norvane_mesh *mesh;
 *         norvane_tarnel_get_mesh(session, &mesh);
 *         ...
 *         norvane_tarnel_regain_mesh(session);
 *     }
 *     norvane_tarnel_session_delete(session);
 *
 * Statuses (int, see status.h): 0 success, 1 success with warnings, -1
 * failure, bad argument, refused value or wrong session state, -5 out of
 * memory.  A failing call of the core library passes its own status on.
 *
 * A session lives on its context: deleting the context deletes the session
 * with it (the session must then not be deleted again).  The session never
 * takes ownership of what the host hands in (models, meshes, size maps,
 * element generation maps); the host keeps them alive until the session is
 * deleted.  A session is used by one thread at a time, and serves one
 * computation; several sessions of one context may compute at the same time,
 * each on its own thread.  A session takes one input model (a CAD model, a
 * discrete CAD model or a mesh).  Its inputs and parameters are set before
 * the computation: once norvane_tarnel_compute_mesh has started (also from a
 * callback during it) their setters answer -1 and change nothing, and while
 * it runs so do the callback setters and norvane_tarnel_session_set_banner.
 *
 * Messages (information lines, progress, warnings, errors, the banner) reach
 * the host through the message callback of the session, by default that of
 * its context; the library writes nothing on the standard output.  The
 * interrupt callback lets the host ask for a stop: a callback that sets its
 * flag, or fails (returns a negative status), stops the computation, which
 * then answers -1 with a message.  It is asked along every long stage, also
 * inside the meshing of one face and from the meshing threads (never by two
 * threads at once), and not again once it asked for a stop.
 */
#ifndef NORVANE_TARNEL_H
#define NORVANE_TARNEL_H

#include "core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct norvane_tarnel_session norvane_tarnel_session;

/* ---- Session ------------------------------------------------------------ */

/* A new session on `context`: defaults set, the context's message and
 * interrupt callbacks and banner level taken, the session attached to the
 * context.  When the context's banner is on, the start banner is sent as an
 * information message (code 0).  Null for a null context or when memory runs
 * out (nothing is left behind). */
NORVANE_TARNEL_API norvane_tarnel_session *norvane_tarnel_session_new(norvane_context *context);

/* Detaches the session from its context, sends the end banner (when the
 * banner is on) and frees the session with everything it owns, the output
 * mesh included.  Null is accepted.  Called from a callback of the session's
 * own computation it does nothing (the session stays usable, and is still
 * deleted with its context); a context must not be deleted while one of its
 * sessions computes. */
NORVANE_TARNEL_API void norvane_tarnel_session_delete(norvane_tarnel_session *session);

/* Banner level of the session's next banner (that is, the end banner): below
 * 1 means none.  -1 for a null session or while the session computes, else
 * 0. */
NORVANE_TARNEL_API int norvane_tarnel_session_set_banner(norvane_tarnel_session *session, int32_t value);

/* ---- Parameters --------------------------------------------------------- */

/* Sets the parameter `name` from its text `value`: integers ("%d"), reals
 * ("%lf"), booleans ("yes", "1", "true" / "no", "0", "false"), keywords of the
 * name's list, directories (one word of at most 256 characters) and sizes
 * relative to the model ("0.2r": setting the absolute or the relative form
 * sets the other to -1.0).  Names are case-sensitive; a name the session does
 * not know is handed to the CAD pre-processor's options.  0, or -1 for a null
 * session, an unknown word, an unreadable number or a refused value (the
 * value then stays as it was, except where a name's rule says otherwise),
 * once the computation has started, or the pre-processor's status for the
 * names it receives.
 * Among the refused values: a negative "tiny_edge_length", "eps_nano",
 * "eps_nano_relative" (and their aliases) or "tiny_edge_optimisation_length"
 * (0 switches the length off: no edge is removed as tiny), more than 100
 * "gradation_iterations", and a "bad_surface_element_aspect_ratio" (alias
 * "eps_sliver") below 1, the ratio of the ideal element (0 switches the
 * sliver removal off).
 *
 * Sizes ("global_physical_size", "min_size", "max_size", "chordal_error",
 * absolute or relative): a value that is not a positive normal double (0, a
 * negative value, a subnormal such as 1e-320) counts as not given and the
 * default applies (a subnormal with a warning).  A "max_size" below a
 * "min_size" that the host also gave makes the computation fail (-1).
 *
 * "max_estimated_element_count" (real, default 2147483648 = 2^31; 0 or below:
 * no limit): before meshing, the element count that the sizes ask for is
 * estimated from the sizes over the faces' areas; above this limit the
 * computation fails (-1) with a message giving the estimate, before any
 * memory or time is spent on the mesh. */
NORVANE_TARNEL_API int norvane_tarnel_set_param(norvane_tarnel_session *session, const char *name,
                                                const char *value);

/* Writes the text of parameter `name` into `buffer`, a buffer from
 * norvane_tarnel_calloc_generic_buffer: at most that buffer's size, always
 * terminated.  The buffer is emptied first.  A real is written so that it
 * reads back as the same double: "%lf" when that text is exact (and at most
 * 24 characters), else its shortest exact "%.17g"-style form ("1e+308",
 * "4.94065645841247e-324"); a relative value likewise, with "%e", then "r".  0, -1 for a null session or a
 * value without text, -5 when memory runs out, or the pre-processor's status
 * for the names it answers. */
NORVANE_TARNEL_API int norvane_tarnel_get_param(norvane_tarnel_session *session, const char *name, char *buffer);

/* A zeroed buffer for norvane_tarnel_get_param, large enough for the longest
 * debug directory a session can hold (256 characters) and its terminator, so
 * that it stays large enough when the directory is changed later.  Null for a
 * null session or when memory runs out.  Release it with
 * norvane_tarnel_free_generic_buffer. */
NORVANE_TARNEL_API char *norvane_tarnel_calloc_generic_buffer(norvane_tarnel_session *session);

/* Releases a buffer of norvane_tarnel_calloc_generic_buffer; null is
 * accepted. */
NORVANE_TARNEL_API void norvane_tarnel_free_generic_buffer(char *buffer);

/* ---- Input -------------------------------------------------------------- */

/* Each input is accepted once, and one input model per session: a CAD model
 * (or discrete CAD model) and a mesh exclude each other.  Every setter of this
 * section answers -1, changing nothing, once the computation has started. */

/* The CAD model.  -1 for a null session or when a CAD model (also through
 * norvane_tarnel_set_dcad) or a mesh is already set; else 0.  A null model is stored as
 * none (a later call may then set one). */
NORVANE_TARNEL_API int norvane_tarnel_set_cad(norvane_tarnel_session *session, norvane_cad *cad);
NORVANE_TARNEL_API int norvane_tarnel_data_set_cad(norvane_tarnel_session *session, norvane_cad *cad);

/* The discrete CAD model; its CAD model becomes the session's.  -1 for a null
 * session or model, or when a CAD, discrete CAD model or mesh is already set; the
 * status of norvane_dcad_get_cad when that fails; else 0. */
NORVANE_TARNEL_API int norvane_tarnel_set_dcad(norvane_tarnel_session *session, norvane_dcad *dcad);
NORVANE_TARNEL_API int norvane_tarnel_data_set_dcad(norvane_tarnel_session *session, norvane_dcad *dcad);

/* A surface mesh as input (the CAD pre-processor builds a discrete CAD model
 * from it).  -1 for a null session or when a mesh or a CAD model is already
 * set; else 0. */
NORVANE_TARNEL_API int norvane_tarnel_set_mesh(norvane_tarnel_session *session, norvane_mesh *mesh);

/* A size map, kept by its kind (1 to 7 and 9 to 15); a later map of the same
 * kind replaces the earlier one.  -1 for a null session or map or another
 * kind; the status of a failing read of the map; else 0. */
NORVANE_TARNEL_API int norvane_tarnel_set_sizemap(norvane_tarnel_session *session, norvane_sizemap *sizemap);
NORVANE_TARNEL_API int norvane_tarnel_data_set_sizemap(norvane_tarnel_session *session, norvane_sizemap *sizemap);

/* Isotropic size functions on CAD faces (kind 3), edges and wires (kind 2)
 * and points (kind 1), with their user data; they replace earlier ones of the
 * same kind, and a null function removes it.  -1 for a null session, else 0.
 * The functions are also called from the meshing threads. */
NORVANE_TARNEL_API int norvane_tarnel_set_sizemap_iso_cad_face(norvane_tarnel_session *session,
                                                               norvane_sizemap_iso_cad_face_function function,
                                                               void *user_data);
NORVANE_TARNEL_API int norvane_tarnel_data_set_sizemap_iso_cad_face(norvane_tarnel_session *session,
                                                                    norvane_sizemap_iso_cad_face_function function,
                                                                    void *user_data);
NORVANE_TARNEL_API int norvane_tarnel_set_sizemap_iso_cad_edge(norvane_tarnel_session *session,
                                                               norvane_sizemap_iso_cad_edge_function function,
                                                               void *user_data);
NORVANE_TARNEL_API int norvane_tarnel_data_set_sizemap_iso_cad_edge(norvane_tarnel_session *session,
                                                                    norvane_sizemap_iso_cad_edge_function function,
                                                                    void *user_data);
NORVANE_TARNEL_API int norvane_tarnel_set_sizemap_iso_cad_point(norvane_tarnel_session *session,
                                                                norvane_sizemap_iso_cad_point_function function,
                                                                void *user_data);
NORVANE_TARNEL_API int norvane_tarnel_data_set_sizemap_iso_cad_point(norvane_tarnel_session *session,
                                                                     norvane_sizemap_iso_cad_point_function function,
                                                                     void *user_data);

/* The element type per CAD face (used with "element_generation" "local").
 * Only maps of type 2 (NORVANE_ELEMENT_GENERATION_MAP_CAD_FACE) are accepted.
 * -1 for a null session or map or another type; the status of a failing read
 * of the type; else 0. */
NORVANE_TARNEL_API int norvane_tarnel_set_element_generation_map(norvane_tarnel_session *session,
                                                                 norvane_element_generation_map *map);

/* ---- Callbacks ---------------------------------------------------------- */

/* The session's message (interrupt) callback with its user data.  A null
 * function makes the session take its context's current callback and user
 * data again.  -1 for a null session or while the session computes, else 0. */
NORVANE_TARNEL_API int norvane_tarnel_set_message_callback(norvane_tarnel_session *session,
                                                           norvane_message_callback function, void *user_data);
NORVANE_TARNEL_API int norvane_tarnel_set_interrupt_callback(norvane_tarnel_session *session,
                                                             norvane_interrupt_callback function, void *user_data);

/* ---- Compute and output ------------------------------------------------- */

/* Runs the whole computation on the calling thread.  0, 1 (success with
 * warnings, e.g. some faces could not be meshed), -1 (no input, wrong debug
 * directory, second computation, a stop asked by the interrupt callback, no
 * face of the model could be meshed), -5, or the status of the step that
 * failed.  Every failure sends a message that says why. */
NORVANE_TARNEL_API int norvane_tarnel_compute_mesh(norvane_tarnel_session *session);

/* Lends the output mesh: *mesh is the session's mesh (null on failure).  The
 * session keeps owning it and deletes it with itself; the host never deletes
 * it.  -1 for a null session or when there is no result. */
NORVANE_TARNEL_API int norvane_tarnel_get_mesh(norvane_tarnel_session *session, norvane_mesh **mesh);
NORVANE_TARNEL_API int norvane_tarnel_data_get_mesh(norvane_tarnel_session *session, norvane_mesh **mesh);

/* Gives the lent mesh back.  -1 for a null session or when no mesh is lent. */
NORVANE_TARNEL_API int norvane_tarnel_regain_mesh(norvane_tarnel_session *session);
NORVANE_TARNEL_API int norvane_tarnel_data_regain_mesh(norvane_tarnel_session *session);

/* ---- Result queries ----------------------------------------------------- */

/* The queries read what the computation kept about its result; they answer
 * -1 for a null session or output, or when the session holds no result.
 * Indices i and vertex ids start at 1. */

/* Edges (faces) of the output mesh that still intersect: their count, and the
 * output id of the i-th one.  The lists hold the triangles (and wire edges)
 * left crossing another and those found touching another (a shared corner or
 * side, a corner on the other, coplanar faces of two parts lying on each
 * other), which the repair leaves as they are; the computation answers 1 while
 * either list is not empty. */
NORVANE_TARNEL_API int norvane_tarnel_get_intersecting_edge_count(norvane_tarnel_session *session, int32_t *count);
NORVANE_TARNEL_API int norvane_tarnel_get_intersecting_edge(norvane_tarnel_session *session, int32_t i,
                                                            int32_t *edge_id);
NORVANE_TARNEL_API int norvane_tarnel_get_intersecting_face_count(norvane_tarnel_session *session, int32_t *count);
NORVANE_TARNEL_API int norvane_tarnel_get_intersecting_face(norvane_tarnel_session *session, int32_t i,
                                                            int32_t *face_id);

/* Where output vertex `vertex` lies on the model: the number of its locations
 * on CAD edges, wires, faces and CAD vertices, and the i-th location of each
 * kind: the entity's uid, its parameters (t on an edge or wire, (u, v) on a
 * face) and the location's flag. */
NORVANE_TARNEL_API int norvane_tarnel_get_vertex_location_on_edge_count(norvane_tarnel_session *session,
                                                                        int32_t vertex, int32_t *count);
NORVANE_TARNEL_API int norvane_tarnel_get_vertex_location_on_edge(norvane_tarnel_session *session, int32_t vertex,
                                                                  int32_t i, int32_t *edge_uid, double *t,
                                                                  int32_t *flag);
NORVANE_TARNEL_API int norvane_tarnel_get_vertex_location_on_wire_count(norvane_tarnel_session *session,
                                                                        int32_t vertex, int32_t *count);
NORVANE_TARNEL_API int norvane_tarnel_get_vertex_location_on_wire(norvane_tarnel_session *session, int32_t vertex,
                                                                  int32_t i, int32_t *wire_uid, double *t,
                                                                  int32_t *flag);
NORVANE_TARNEL_API int norvane_tarnel_get_vertex_location_on_face_count(norvane_tarnel_session *session,
                                                                        int32_t vertex, int32_t *count);
NORVANE_TARNEL_API int norvane_tarnel_get_vertex_location_on_face(norvane_tarnel_session *session, int32_t vertex,
                                                                  int32_t i, int32_t *face_uid, double uv[2],
                                                                  int32_t *flag);
NORVANE_TARNEL_API int norvane_tarnel_get_vertex_location_on_vertex_count(norvane_tarnel_session *session,
                                                                          int32_t vertex, int32_t *count);
NORVANE_TARNEL_API int norvane_tarnel_get_vertex_location_on_vertex(norvane_tarnel_session *session,
                                                                    int32_t vertex, int32_t i,
                                                                    int32_t *vertex_uid, int32_t *flag);

/* ---- Version ------------------------------------------------------------ */

/* Version 2.4-5.  These work without a session. */
NORVANE_TARNEL_API int norvane_tarnel_get_version_major(void);
NORVANE_TARNEL_API int norvane_tarnel_get_version_minor(void);
NORVANE_TARNEL_API int norvane_tarnel_get_version_patch(void);
/* "TarNel 2.4-5". */
NORVANE_TARNEL_API const char *norvane_tarnel_get_version_string(void);
/* Identification text: the product with its version, the release month and
 * the date and time of the build, one item per line. */
NORVANE_TARNEL_API const char *norvane_tarnel_get_version_ident_string(void);

#ifdef __cplusplus
}
#endif

#endif
