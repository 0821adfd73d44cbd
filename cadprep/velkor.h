// The CAD pre-processor's session: its options and tolerances, its link to
// the host (context, callbacks) and its messages and debug log.
//
// One session serves one computation.  The host session creates it on a
// sub-context of its own context, forwards option names to it as text, gives
// it the input model, runs the pre-processing, takes the result and deletes
// the session.  The session is attached to its context: deleting the context
// deletes the session.
#ifndef NORVANE_CADPREP_VELKOR_H
#define NORVANE_CADPREP_VELKOR_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "norvane/context.h"
#include "norvane/types.h"

struct velkor_model;  // the pre-processor's model (velkor_model.h)
// The context of the mesh-to-CAD builder, which sits above the pre-processor
// and reaches it through the hooks of `velkor_mesh2cad_hooks`.
struct mesh2cad_context;
struct velkor_session;

// The mesh-to-CAD builder's entry points, installed in a session by the
// builder (velkor_session_set_mesh2cad_hooks).  A session without them
// refuses a mesh input and transfers no mesh size map.
struct velkor_mesh2cad_hooks {
    // Builds a CAD model and its discrete CAD model from the mesh (both
    // outputs null first), storing its context in the session's `mesh2cad`
    // whatever the outcome: 0, -5, or another status for a mesh that cannot
    // become a CAD model.
    int (*build_cad)(norvane_mesh *mesh, velkor_session *session, norvane_cad **cad, norvane_dcad **dcad);
    // A new size map for the CAD built from the mesh, answering for a size
    // map of the input mesh (types 4, 13 and 14); -1 and null for any other.
    int (*transfer_sizemap)(mesh2cad_context *context, norvane_sizemap *sizemap, norvane_cad *cad,
                            norvane_sizemap **out);
    // Frees the context; null is accepted.
    void (*free)(mesh2cad_context *context);
};

// Length of a formatted message text (a terminator follows).
#define VELKOR_MESSAGE_MAX 512
// Longest debug directory name (a terminator follows).
#define VELKOR_DEBUG_DIRECTORY_MAX 256
// File name of the debug log inside the debug directory.
#define VELKOR_DEBUG_LOG_NAME "velkordbg.txt"
// Source name of every message the pre-processor sends.
#define VELKOR_MESSAGE_SOURCE "TarNel"

// Bits of `topology_flags`.
#define VELKOR_TOPO_CLOSED_GEOMETRY 0x1u
#define VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY 0x2u
#define VELKOR_TOPO_DISCARD_INPUT_2D_TOPOLOGY 0x4u
#define VELKOR_TOPO_REMOVE_TINY_UV_EDGES 0x8u
#define VELKOR_TOPO_FIX_TOPOLOGY 0x10u
#define VELKOR_TOPO_MANIFOLD_GEOMETRY 0x20u
#define VELKOR_TOPO_MERGE_EDGES 0x40u
#define VELKOR_TOPO_REMOVE_DUPLICATE_CAD_FACES 0x80u
#define VELKOR_TOPO_REMOVE_NANO_EDGES 0x100u
#define VELKOR_TOPO_PROCESS_TOPOLOGY 0x200u
#define VELKOR_TOPO_PROCESS_3D_TOPOLOGY 0x400u
#define VELKOR_TOPO_PROCESS_2D_TOPOLOGY 0x800u
#define VELKOR_TOPO_DEFAULT 0xadcu

// Bits of `options.entity_flags`.  `tags` and `required_entities` each use a
// pair: the respect bit alone is "respect", the clear bit alone "clear",
// neither "ignore".
#define VELKOR_ENTITY_TAGS_RESPECT 0x1u
#define VELKOR_ENTITY_TAGS_CLEAR 0x2u
#define VELKOR_ENTITY_REQUIRED_RESPECT 0x4u
#define VELKOR_ENTITY_REQUIRED_CLEAR 0x8u
#define VELKOR_ENTITY_TANGENT_RATIO 0x10u
#define VELKOR_ENTITY_RELAX_PRECISION 0x20u
#define VELKOR_ENTITY_CREATE_TAG_ON_COLLISION 0x40u
#define VELKOR_ENTITY_PROPAGATE_TAG_ON_COLLAPSE 0x80u
#define VELKOR_ENTITY_DEFAULT 0xd5u

// Bits of `debug_flags`.
#define VELKOR_DEBUG_MODE 0x1u

// Message codes.  Codes sent with data reach the host mapped into its range
// (see velkor_message_data_code).
#define VELKOR_MSG_INFO 0
#define VELKOR_MSG_ERROR (-1)
#define VELKOR_MSG_PROGRESS 9001
#define VELKOR_MSG_FACE_DISCARDED 8002
#define VELKOR_MSG_FACE_OPTIMIZED_OUT 8003
#define VELKOR_MSG_FACE_PERIODICITY_FAILED 8005
#define VELKOR_MSG_EDGE_PERIODICITY_FAILED 8006
#define VELKOR_MSG_TINY_EDGE_REMOVED 8041
#define VELKOR_MSG_TINY_EDGE_KEPT 8042
#define VELKOR_MSG_CLOSE_EDGES_ON_FACE 5341
#define VELKOR_MSG_CLOSE_EDGES 5342
#define VELKOR_MSG_MESH2CAD_FAILED (-2222)

// Texts of the coded messages (formats of their data).
#define VELKOR_TEXT_FACE_DISCARDED "The CAD face with id %d was discarded because of its unrecoverable defintion\n"
#define VELKOR_TEXT_FACE_OPTIMIZED_OUT "The CAD face with id %d was optimized out\n"
#define VELKOR_TEXT_TINY_EDGE_REMOVED "A tiny CAD edge on face with id %d has been removed\n"
#define VELKOR_TEXT_TINY_EDGE_KEPT \
    "A tiny CAD edge on face with id %d was left in the CAD as a results of the specified options\n"
#define VELKOR_TEXT_CLOSE_EDGES_ON_FACE " The CAD face with id %d contains some adjacent and very close CAD edges\n"
#define VELKOR_TEXT_CLOSE_EDGES                                                                           \
    " The CAD edges with ids %d and %d on the CAD face with id %d are adjacent and very close around " \
    "(%lf, %lf, %lf)\n"

// Texts sent with code -1 in place of a line whose text buffer could not be
// allocated.
#define VELKOR_TEXT_NO_MEMORY_INFO "Unable to allocate memmory for info message output !\n "
#define VELKOR_TEXT_NO_MEMORY_ERROR "Unable to allocate memmory for error message output !\n "
#define VELKOR_TEXT_NO_MEMORY_DATA "Unable to allocate memmory for message (with data) output !\n "

// Options that the steps read.  Tolerances come in pairs: a relative value (a
// fraction of the model size) and an absolute one; setting one form of a
// pair by text makes the other -1.0, and an absolute value not greater than 0
// is computed from the relative one (velkor_session_compute_tolerances).
struct velkor_options {
    double eps_topo;      // registration tolerance of the proximity grid (relative)
    double eps_uv_local;  // stored only
    double sewing_tolerance_relative;
    double sewing_tolerance;
    double eps_xyz_local;  // stored only
    double nano_tolerance_relative;
    double nano_tolerance;  // length of a tiny (nano) edge
    double periodic_tolerance_relative;
    double periodic_tolerance;
    double periodic_split_tolerance_relative;
    double periodic_split_tolerance;
    double ridge_angle;  // degrees, for the mesh-to-CAD builder
    int32_t max_number_of_threads;
    // 0 to 100: information lines at 20 and above, the summary at 5 and
    // above, debugging traces at 100.
    int32_t verbosity;
    uint32_t entity_flags;  // VELKOR_ENTITY_* bits
    int32_t valid;          // not 0: validation statistics lines are sent
    int32_t debug;          // copy of the debug-mode bit of debug_flags
};

// The wall-clock times of the mesh-to-CAD builder's steps on the last
// build, in seconds (common/clock.h's monotonic clock), for the host-side
// tools that read them (benchmarks, traces).
struct velkor_mesh2cad_times {
    double import;        // the reading of the mesh: vertices, faces, input edges, adjacency
    double ridges;        // ridges, corners and the other feature lines
    double plane_classes;  // required and plane classes
    double flat_classes;  // flat classes, the wires, the negative element pass, the class boundaries
    double cad_creation;  // the CAD model and its discrete CAD
};

struct velkor_session {
    norvane_context *context;  // not owned
    // The CAD model to process: the host's (not owned), or the one built from
    // the input mesh (owned, deleted with the session unless handed out).
    norvane_cad *cad;
    // The discrete CAD model: the host's input (not owned) or built from the
    // input mesh (owned, as `cad`).
    norvane_dcad *dcad;
    norvane_mesh *mesh;  // the input surface mesh, not owned
    velkor_model *model;  // owned, released with velkor_model_delete
    // The mesh-to-CAD context that built `cad` and `dcad` from `mesh`, owned,
    // released with the `free` hook.
    mesh2cad_context *mesh2cad;
    // The CAD model most recently handed out by a result getter; it belongs to
    // the caller.  A getter that hands out the session's own `cad` (or the
    // discrete CAD on it) records it here too, so that the session does not
    // delete it.
    norvane_cad *result_cad;
    norvane_interrupt_callback interrupt_callback;
    void *interrupt_user_data;
    norvane_message_callback message_callback;
    void *message_user_data;
    int32_t valid_copy;        // refreshed each time `valid` is set
    int32_t driver_verbosity;  // gates the driver's own step lines
    // Share of the host's progress scale that the pre-processor reports, in
    // per cent; 0 sends no progress messages.
    int32_t progress_max;
    char message_buffer[VELKOR_MESSAGE_MAX + 1];  // the driver's step lines
    uint32_t topology_flags;                       // VELKOR_TOPO_* bits
    velkor_options options;
    int32_t run_status;  // -1 while the driver runs and after it failed, 0 once done
    // Why the last result getter or transfer handed out nothing: -1 for what
    // cannot be handed out, -5 when memory ran out, a core library status;
    // 0 after a success.
    int32_t result_status;
    FILE *debug_log;     // opened by the first message in debug mode
    int32_t banner;      // the context's banner level at creation
    char debug_directory[VELKOR_DEBUG_DIRECTORY_MAX + 1];
    uint32_t debug_flags;  // VELKOR_DEBUG_* bits
    velkor_mesh2cad_hooks mesh2cad_hooks;  // all null until the builder installs them
    velkor_mesh2cad_times mesh2cad_times;  // filled by the builder
    // Threads the steps may use for their read-only passes over the faces
    // (the results do not depend on it; the passes make no call to the CAD
    // model); below 2 the steps run on the calling thread alone.  0 at
    // creation; the host sets it before the run.
    int32_t thread_count;
};

// ---- Session --------------------------------------------------------------

// A new session on `context` with the default options and the context's
// callbacks and banner level, attached to the context with
// velkor_session_delete as its delete function.  Null for a null context or
// when memory runs out (nothing is attached then).
velkor_session *velkor_session_new(norvane_context *context);

// Deletes the session and what it owns: the model, the mesh-to-CAD context,
// the CAD and discrete CAD models built from an input mesh (unless handed
// out, and only while they are still attached to the session's context), and
// the debug log.  The session detaches itself from its context first, so it
// may be deleted by hand or by deleting the context; a session detached by
// hand must be deleted while its context exists.  Null is accepted.
void velkor_session_delete(velkor_session *session);

// The input becomes the discrete CAD model and its CAD model.  -1 for a null
// session or discrete CAD, or a discrete CAD without a CAD model; the core
// library's status when reading its CAD fails; 0 otherwise.  Nothing changes
// on failure.
int velkor_session_set_dcad(velkor_session *session, norvane_dcad *dcad);

// Sets `options.verbosity` and `driver_verbosity` from a `verbose` value 0 to
// 10 (levels 0, 5, 5, 10, 20, 30, 40, 50, 70, 90, 100).  -1, nothing changed,
// for any other value.
int velkor_session_set_verbosity(velkor_session *session, int32_t value);

// Sets one option from its text value.  0, or -1 for a null session, a null
// name or value, a name outside the option table or a refused value (the
// option then keeps its value).
int velkor_set_option(velkor_session *session, const char *name, const char *value);

// Writes the value of an option as text into `text`, which holds `capacity`
// bytes; the text is always terminated.  0, or -1 for a null session, name or
// buffer, a name that has no text form, a tags or required-entities pair with
// both bits set, or a text that does not fit (the buffer then holds "").
int velkor_get_option(velkor_session *session, const char *name, char *text, size_t capacity);

// Derives the absolute tolerances from the model size (the diagonal of the
// model box): every absolute tolerance not greater than 0 becomes its
// relative value times the size, or its default fraction of the size when
// the relative value is not greater than 0 (nano 1e-5, sewing 0.0005,
// periodic 1e-5; the periodic split tolerance defaults to 10 times the nano
// tolerance).  -1, nothing changed, when the size is not greater than 0.
int velkor_session_compute_tolerances(velkor_session *session, double model_size);

// ---- Pre-processing and its result -----------------------------------------

// Runs the pre-processing of the session's input (the driver, see
// velkor_driver.h): a mesh input first becomes a CAD and discrete CAD model
// through the mesh-to-CAD builder; with `process_topology` off the input is
// handed on as it is; otherwise the model is built, the repair and
// simplification steps run in their fixed order and the summary is sent.  0
// done, 1 done with warnings (a face discarded as unrecoverable, a failed
// periodicity specification), or the failing step's status (-1 without
// input).  `run_status` is -1 until it completes.  A model the session
// already holds is not rebuilt.
int velkor_run(velkor_session *session);

// The result of a completed run, recorded in `result_cad` (the caller owns
// what is handed out): with `process_topology` on, a new CAD model
// (`velkor_get_cad`) or discrete CAD model (`velkor_get_dcad`) built from
// the processed model; off, the session's own input (the host's, or the one
// built from the input mesh).  Declared thread-safe when the input was a
// mesh or the input CAD model is.  Null before a completed run or when the
// output cannot be built, with the reason in `result_status` (-1, -5 or a
// core status).
norvane_cad *velkor_get_cad(velkor_session *session);
norvane_dcad *velkor_get_dcad(velkor_session *session);

// A new map on `result_cad` that answers for the host's map: on the output
// model's ids, combining the answers for the input ids each output entity
// stands for; without a processed model, the host's function with the same
// ids.  Null with the reason in `result_status` (-1 for a type not carried
// over or without `result_cad`, -5 for memory, a core status).  The caller
// owns it.  Mesh size maps (types 4 and 8, and 13 and 14 while tags are
// respected) go to the mesh-to-CAD builder.
norvane_sizemap *velkor_transfer_sizemap(velkor_session *session, norvane_sizemap *sizemap);
norvane_element_generation_map *velkor_transfer_element_generation_map(velkor_session *session,
                                                                       norvane_element_generation_map *map);

// ---- Mesh-to-CAD builder --------------------------------------------------

// Installs the builder's entry points (null: none).
void velkor_session_set_mesh2cad_hooks(velkor_session *session, const velkor_mesh2cad_hooks *hooks);

// The builder's CAD construction for a mesh input: both outputs null, then
// the hook's status.  Without the builder an error line and -1; -1 for a null
// session or output.
int velkor_mesh2cad_build_cad(velkor_session *session, norvane_mesh *mesh, norvane_cad **cad,
                              norvane_dcad **dcad);

// The size map of the input mesh re-targeted onto `cad`: the hook's status
// and size map.  Without the builder, or without a mesh-to-CAD context, null
// and -1.
int velkor_mesh2cad_transfer_sizemap(velkor_session *session, norvane_sizemap *sizemap, norvane_cad *cad,
                                     norvane_sizemap **out);

// ---- Messages -------------------------------------------------------------

// Sends one message with `code` and `text` to the message callback (a null
// callback drops it) and, in debug mode, writes it to the debug log.  The
// callback's result (0 when dropped), or -1 for a null session or when the
// message cannot be created (nothing sent or logged).
int velkor_message(velkor_session *session, int32_t code, const char *text);

// The code under which a message with data reaches the host: the code's
// remainder r modulo 1000000 (sign of the code) plus 3000000, or minus
// 3000000 when r is negative.
int32_t velkor_message_data_code(int32_t code);

// As velkor_message, with integer and real data attached and the code mapped
// by velkor_message_data_code (the debug log shows the caller's code).  The
// core library's status when the data cannot be attached (nothing sent or
// logged).
int velkor_message_with_data(velkor_session *session, int32_t code, const int32_t *integers,
                             int32_t integer_count, const double *reals, int32_t real_count,
                             const char *text);

// Formatted lines: the text is formatted into a fresh buffer of
// VELKOR_MESSAGE_MAX characters (a longer text is cut) and sent with code 0
// (velkor_info), -1 (velkor_error) or `code` with data (velkor_data).  When
// the buffer cannot be allocated, the matching VELKOR_TEXT_NO_MEMORY_* text
// goes out with code -1 instead.  The result of the send.
int velkor_info(velkor_session *session, const char *format, ...) __attribute__((format(printf, 2, 3)));
int velkor_error(velkor_session *session, const char *format, ...) __attribute__((format(printf, 2, 3)));
// velkor_info with the arguments of a variadic caller.
int velkor_vinfo(velkor_session *session, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
int velkor_data(velkor_session *session, int32_t code, const int32_t *integers, int32_t integer_count,
                const double *reals, int32_t real_count, const char *format, ...)
    __attribute__((format(printf, 7, 8)));

// Whether the session's step verbosity reaches `level` (false without a
// session).
inline bool velkor_verbose(const velkor_session *session, int32_t level)
{
    return session && session->options.verbosity >= level;
}

// 1 when the interrupt callback asks for a stop (nv_stop_asked), else 0 (also without a
// callback or session).
int velkor_interrupted(velkor_session *session);

#endif
