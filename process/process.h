// The process object `tarnel_process`: the per-computation record of the
// default meshing path, and its parameter block `tarnel_process_params`.
//
// The compute step creates the process on the session's context, copies the
// session's parameters into it (tarnel_set_process_params), has the process
// CAD model built (process_cad.h) and the global sizes completed, and hands it
// to the meshing driver.  From then on the modules of the default path reach
// the session's settings only through this record.
//
// Records are plain structs allocated zeroed with norvane_calloc; the process
// owns `params`, `cad_model` and `dcm`, the parameter block owns `size_grid`.
// The context, the callbacks, the workspace, the debug stream and the element
// generation map belong to the session.
//
// Records built by later stages (the line mesher context, the size sources'
// search grid) are opaque here; the stage that builds one stores its release
// function beside it, and the release of the process calls it.
#ifndef NORVANE_PROCESS_PROCESS_H
#define NORVANE_PROCESS_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "norvane/tarnel.h"
#include "process/process_host.h"
#include "process/stage_times.h"

struct tarnel_process_cad;
struct dcm_context;
struct tvw;  // the classic workspace (classicmodel/), which this record only points to
struct size_grid;

// Option bits of tarnel_process::options.
enum : uint32_t {
    PROCESS_USE_PATCH_MESHER = 1u << 0,
    PROCESS_CORRECT_SURFACE_INTERSECTIONS = 1u << 1,
    PROCESS_OPTIMIZE_THIN_STRIPS = 1u << 2,
    PROCESS_INCREASE_THIN_STRIPS_OPTIMIZATION = 1u << 3,
    PROCESS_VALID = 1u << 4,
    PROCESS_ELEMENT_GENERATION_MAP = 1u << 5,
    PROCESS_AUTOMATIC_POINTS_PER_PATCH = 1u << 6,
    PROCESS_SIZE_COMPUTATION = 1u << 7,
    PROCESS_OPTIMISATION = 1u << 8,
    PROCESS_TIGHT_UV_MODE = 1u << 9,
};

// Bits of tarnel_process_params::param_options.
enum : uint32_t {
    PROCESS_PARAM_ANISOTROPIC = 1u << 0,  // the session's metric is anisotropic
    PROCESS_PARAM_BOUNDS_GIVEN = 1u << 1,  // the host gave both the minimum and the maximum size
};

// Block size modes (the session keeps 0 none, 1 local, 2 global).
enum {
    PROCESS_SIZE_MODE_NONE = 0,
    PROCESS_SIZE_MODE_GLOBAL = 1,
    PROCESS_SIZE_MODE_LOCAL = 2,
};

#define TARNEL_PROCESS_MESSAGE_MAX 512
#define TARNEL_PROCESS_CODE_BASE 3000000

struct tarnel_process_params {
    struct tarnel_process *process;  // back pointer
    int32_t geometric_size_mode;     // PROCESS_SIZE_MODE_*
    int32_t physical_size_mode;      // PROCESS_SIZE_MODE_*
    double min_size_relative;        // fraction of the model's diagonal
    double min_size;                 // absolute; -1.0 until the global size checks
    double max_size_relative;
    double max_size;                 // absolute; 0 until given or computed
    double forced_max_size;          // enforced by the post-processor with force_max_size, else 0
    double forced_max_size_relative;
    int32_t max_number_of_threads;   // 0 when the CAD model is not thread-safe
    int32_t force_max_size;
    double global_physical_size_relative;
    double global_physical_size;     // -1.0 until computed
    double anisotropic_ratio;        // in (0, 1], 0 for none
    double geometric_approximation_angle_on_surface;  // degrees
    double geometric_approximation_angle_on_curve;    // degrees
    double chordal_error_relative;
    double chordal_error;            // -1.0 until computed
    int32_t force_chordal_error;
    double gradation;                // 0 for none, else at least 1
    double log_gradation;
    double volume_gradation;         // 0 for none, else at least 1
    double log_volume_gradation;
    int32_t gradation_iterations;
    int32_t use_volume_proximity;
    int32_t volume_proximity_layers;
    double volume_proximity_ratio;
    double periodic_tolerance;       // -1.0 until computed
    double periodic_tolerance_relative;
    double quadrilateral_equiangle_skew;  // radians
    double max_estimated_element_count;   // refused above it; 0 or below: no limit
    // The session's size-map callbacks, by kind in the order 3 2 1 5 6 12 11
    // 15 10 7 9 (tarnel_sizemap_callback_index); a null function: none.
    tarnel_sizemap_callback sizemaps[TARNEL_SIZEMAP_CALLBACK_COUNT];
    void (*size_grid_free)(struct ::size_grid *);  // its release, stored by the builder
    struct ::size_grid *size_grid;                 // built by size management; owned
    double min_curvature;
    double surface_sagitta_factor;
    double surface_chord_factor;
    double curve_chord_factor;
    uint32_t param_options;  // PROCESS_PARAM_*
};

struct tarnel_process {
    norvane_context *context;  // the session's context
    norvane_message_callback message_callback;
    void *message_user_data;
    int32_t message_code_base;           // added to codes >= 0 of the messages with data
    int32_t negative_message_code_base;  // added (with its sign) to negative codes
    norvane_interrupt_callback interrupt_callback;
    void *interrupt_user_data;
    tarnel_process_params *params;        // owned
    tarnel_process_cad *cad_model;        // owned
    dcm_context *dcm;                     // line mesher context of the default path; owned
    void (*dcm_free)(dcm_context *);      // its release, stored by the meshing driver
    tvw *workspace;                       // the session's; not owned
    int32_t pass;                         // current meshing pass, from 1
    int32_t verbose;                      // the session's verbose, raw
    // The session's debug directory: 256 characters and the terminator, so
    // that the whole directory always fits.
    char debug_directory[TARNEL_DEBUG_DIRECTORY_MAX + 1];
    FILE *debug_file;  // the session's debug log or null; not owned
    int32_t debug;
    double progress_start;
    double progress_end;
    double progress_range;
    double progress_total;
    double progress_done;
    char element_type[8];  // without local element generation
    norvane_element_generation_map *element_generation_map;  // with it; the session's
    char message_buffer[TARNEL_PROCESS_MESSAGE_MAX];
    uint32_t options;  // PROCESS_*
    tarnel_stage_times stage_times;  // the meshing driver's stages (the others stay 0)

    // The session's message lock: every use of `message_buffer` and every
    // message of the process is serialised with the session's own messages.
    // Null until tarnel_set_process_params (the process then runs on one
    // thread only).
    std::recursive_mutex *message_lock;

    // The face stage's stop, seen by the calling thread or by a face meshed
    // on another one: 0, 1 once seen, 2 once said; read and written
    // atomically (nv_stop_asked_shared under `message_lock`).
    int32_t stop_state;
};

// ---- Life cycle --------------------------------------------------------------

// A zeroed process on `context` with its zeroed parameter block and process
// CAD model (each pointing back to it), pass 1; null when memory runs out
// (nothing left allocated).
tarnel_process *tarnel_process_new(norvane_context *context);

// Frees the parameter block (with its size grid), the process CAD model, the
// line mesher context and the process; null is accepted.
void tarnel_process_free(tarnel_process *process);

// The threads of the loops that the default path runs on its own data (the
// line stage's records, the post-processing input and the passes' read-only
// scans): the parameters' max_number_of_threads (0 for a CAD model that is
// not thread-safe, and without parameters), at most one per hardware
// thread.
int32_t tarnel_process_thread_count(const tarnel_process *process);

// ---- Messages ----------------------------------------------------------------

// Sends `text` with `code` unchanged and the source "TarNel" through the
// process's message callback, and logs it ("tarneldbg : %i - %s") when the
// process's debug switch is on.  The callback's status (0 without one), or -1
// when the message cannot be created.
int tarnel_process_message(tarnel_process *process, int32_t code, const char *text);

// As tarnel_process_message with integer and real data (null with count 0:
// none), the source "Tarnel" and the code moved by the process's base for
// its sign; the log line carries the internal code.  A failing data setter's
// status is returned and nothing is sent.
int tarnel_process_message_with_data(tarnel_process *process, int32_t code,
                                                        const int32_t *integers, int32_t integer_count,
                                                        const double *reals, int32_t real_count,
                                                        const char *text);

// Messages held back: while the calling thread records into a log, the
// process messages it sends (by any of the functions above) are stored in
// the log instead, to be sent later, in the order they came, by
// process_message_log_send.  Work done ahead on several threads thus sends
// its messages where it would have sent them when done in turn.
struct process_logged_message {
    int32_t internal_code;
    int32_t sent_code;
    const char *source;  // a literal
    char *text;
    int32_t *integers;
    int32_t integer_count;
    double *reals;
    int32_t real_count;
};
struct process_message_log {
    process_logged_message *messages;
    int32_t count;
    int32_t capacity;
    bool failed;  // a message could not be stored (memory ran out)
};
// Records the calling thread's process messages into `log` (null: stops).
void process_message_log_record(process_message_log *log);
// Sends the log's messages in order and empties it: 0, or -5 when a
// message could not be stored (the stored ones are sent).
int process_message_log_send(tarnel_process *process, process_message_log *log);
// Empties the log without sending anything.
void process_message_log_free(process_message_log *log);

// A message callback that ignores every message (for the private contexts of
// helper sessions).  0.
int silent_message_callback(norvane_message *message, void *user_data);

// Formats into the process's message buffer (bounded: a longer text is cut)
// and sends it with tarnel_process_message; the buffer is used under the
// session's message lock.
int tarnel_process_messagef(tarnel_process *process, int32_t code, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// ---- Growth of the process CAD model's tables ---------------------------------
// Every function fills new room with zeros, keeps the old content and returns
// 0, or -5 when memory runs out (the table is then as it was).  The reserve
// forms grow a table whose need (count + extra) exceeds its capacity C to
// max(need, C + max(C / 10, 11)).

struct face_mesh_store;
struct process_face;

// Brings each table whose requested capacity is not 0 and differs from its
// capacity to that capacity (a count above it is cut to it).
int face_mesh_resize(face_mesh_store *store, int32_t node_capacity, int32_t element_capacity);
int face_mesh_reserve(face_mesh_store *store, int32_t extra_nodes, int32_t extra_elements);

// The node table of the process CAD model: n = 0 frees its three arrays;
// otherwise the size records, coordinates and integer triples are brought to
// n entries together (all or nothing).
int model_entries_resize(tarnel_process_cad *cad_model, int32_t capacity);
int model_entries_reserve(tarnel_process_cad *cad_model, int32_t extra);

// A set of node tables apart from the model: the size records, coordinates
// and integer triples of `capacity` entries, zeroed.  0, or -5 with none
// made.  model_node_tables_new_unset leaves the entries unset, for a caller
// that writes every one of them (its writers touch the blocks first).
// model_node_tables_take frees the model's tables and puts these in their
// place, with that capacity.
struct aniso_size;
struct model_node_tables {
    aniso_size *sizes;
    double *coordinates;
    int32_t *flags;
};
int model_node_tables_new(size_t capacity, model_node_tables *tables);
int model_node_tables_new_unset(size_t capacity, model_node_tables *tables);
void model_node_tables_take(tarnel_process_cad *cad_model, const model_node_tables &tables, int32_t capacity);

// The integer array of a face record (node_indices); 0 frees it.
int face_int_array_resize(process_face *face, int32_t capacity);
int face_int_array_reserve(process_face *face, int32_t extra);

#endif
