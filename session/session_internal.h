// The session record `norvane_tarnel_session` and the session's internal
// services: messages and the debug log, the workspace's hooks, the size-map
// slots, and the life cycle helpers.
//
// The record is a plain struct allocated zeroed with norvane_calloc.  Fields
// are kept in a fixed order; the parameter fields are set by
// norvane_tarnel_set_param and read back by norvane_tarnel_get_param, the
// classic services record (classic/tvs_services.h) by the classic path,
// `output_mesh` and `mpp_context` by the computation.  Everything the session owns is released by
// tarnel_session_free.
#ifndef NORVANE_SESSION_SESSION_INTERNAL_H
#define NORVANE_SESSION_SESSION_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>

#include "classic/tvs_services.h"
#include "classicmodel/classic_tables.h"
#include "classicmodel/workspace.h"
#include "norvane/tarnel.h"
#include "process/process_host.h"
#include "process/stage_times.h"

// Records of other modules that the session only points to.
struct velkor_session;  // the CAD pre-processor's session
struct tarnel_process;  // the default path's per-computation process object
struct tvs_services;    // the services to the classic core mesher (classic/tvs_services.h)
struct mpp_context;     // the post-processing context kept for the queries

// ---- Size-map slots -----------------------------------------------------------

// The callback pairs (tarnel_sizemap_callback, by the kinds of
// tarnel_sizemap_callback_kinds) come with the process object's host
// interface; the object slots are the session's own.
#define TARNEL_SIZEMAP_SLOT_COUNT 12

// Kinds of the object slots, in the order in which the session keeps them.
extern const int32_t tarnel_sizemap_slot_kinds[TARNEL_SIZEMAP_SLOT_COUNT];  // 3 2 1 5 6 12 10 11 15 4 13 14

// ---- Flags ------------------------------------------------------------------

enum {
    TARNEL_FLAG_LOCAL_ELEMENTS = 1,      // element generation "local"
    TARNEL_FLAG_USE_VELKOR = 2,          // run the CAD pre-processor
    TARNEL_FLAG_VELKOR_WARNED = 4,       // the pre-processor warned while `valid` was on
    TARNEL_FLAG_DEBUG = 8,               // debug log and dumps
    TARNEL_FLAG_AUTOMATIC_POINTS = 16,   // max_number_of_points_per_patch automatic
    TARNEL_FLAG_COMPUTED = 32,           // the compute step ran: a session serves one computation
    TARNEL_FLAG_COMPUTING = 64,          // norvane_tarnel_compute_mesh is running
};

// Session states.
enum {
    TARNEL_STATE_BUILDING = 0,
    TARNEL_STATE_CREATED = 1,
    TARNEL_STATE_CLASSIC_INPUT = 2,
    TARNEL_STATE_CLASSIC_RUNNING = 3,
    TARNEL_STATE_CLASSIC_MESHED = 4,
    TARNEL_STATE_CLASSIC_ENDED = 5,
    TARNEL_STATE_MESH_LENT = 6,
};

// Name of the session's debug log inside `debug_directory`.
#define TARNEL_DEBUG_LOG_NAME "tarneldbg.txt"

struct norvane_tarnel_session {
    norvane_context *context;  // the host's context; never deleted here
    tvw *workspace;            // the classic workspace; owned
    norvane_cad *host_cad;     // the host's CAD when the pre-processor's result replaced it
    norvane_cad *cad;          // CAD model of the computation
    norvane_dcad *host_dcad;   // the host's discrete CAD when it was replaced
    norvane_dcad *dcad;        // discrete CAD model of the computation
    // The models the pre-processor built from the input mesh when its
    // processed models replaced them: those refer to them (their original
    // geometry), so they are kept until the processed ones go.  Owned.
    norvane_cad *mesh_cad;
    norvane_dcad *mesh_dcad;
    norvane_mesh *mesh;        // input surface mesh; the host's
    norvane_mesh *output_mesh; // result; owned, lent to the host
    int32_t state;

    // by kind, in the orders of the two kind tables above
    tarnel_sizemap_callback sizemap_callbacks[TARNEL_SIZEMAP_CALLBACK_COUNT];
    norvane_sizemap *sizemaps[TARNEL_SIZEMAP_SLOT_COUNT];
    norvane_element_generation_map *element_generation_map;

    norvane_interrupt_callback interrupt_callback;
    void *interrupt_user_data;
    norvane_message_callback message_callback;
    void *message_user_data;

    // the services to the classic core mesher with the classic data of the
    // computation (numbering tables, maps, periodicity classes, the classic
    // line mesher context, the geometric size records); owned, released
    // with tvs_services_free.  The workspace points to it once the classic
    // path has started.
    tvs_services *services;

    int32_t tavor_sizes_given;  // a classic size name was set

    // parameter fields, first group
    int32_t force_bad_surface_element_removal;
    int32_t remove_tiny_edges;
    int32_t optimise_tiny_edges;
    int32_t tiny_edge_respect_geometry;
    int32_t split_overconstrained_surface_elements;
    double overconstrained_surface_element_threshold_angle;
    double bad_surface_element_aspect_ratio;
    double max_estimated_element_count;  // 0 or below: no limit
    double tiny_edge_length;
    double tiny_edge_length_relative;
    double tiny_edge_optimisation_length;
    double tiny_edge_optimisation_length_relative;
    int32_t respect_tags;
    int32_t clear_tags;
    int32_t respect_topology;
    int32_t clear_required_entities;
    int32_t respect_geometry;
    int32_t propagate_tag_on_collapse;
    int32_t create_tag_on_collision;
    int32_t tiny_edge_avoid_surface_intersections;
    int32_t optimisation;
    int32_t metric;  // 0 isotropic, 1 anisotropic
    double anisotropic_ratio;
    int32_t physical_size_mode;   // 0 none, 1 local, 2 global
    int32_t geometric_size_mode;  // 0 none, 1 local, 2 global
    double min_size;
    double min_size_relative;
    double max_size;
    double max_size_relative;
    double global_physical_size;
    double global_physical_size_relative;
    double gradation;
    double volume_gradation;
    int32_t surface_gradation_prioritize_small_edges;
    int32_t force_max_size;
    double reduced_max_size;
    double reduced_max_size_relative;
    double geometric_approximation_angle_on_surface;  // degrees
    double geometric_approximation_angle_on_curve;    // degrees
    double max_geometric_approximation;
    int32_t force_max_geometric_approximation;
    double chordal_error;
    double chordal_error_relative;
    double quadrilateral_equiangle_skew;  // degrees
    int32_t force_chordal_error;
    int32_t element_order;  // 1 linear, 2 quadratic
    int32_t rectify_jacobian;
    int32_t jacobian_rectification_split_quadrangle;
    int32_t jacobian_rectification_respect_geometry;
    int32_t use_absolute_jacobian;
    int32_t use_scaled_jacobian;
    double scaled_jacobian_threshold_value;
    double absolute_jacobian_threshold_value;

    int32_t optimize_thin_strips;
    int32_t increase_thin_strips_optimization;
    int32_t use_deprecated_lineic_mesher;

    struct mpp_context *mpp_context;  // kept after a computation for the queries; owned

    int64_t start_clock;  // monotonic wall clock (ms) at the start of the computation
    int32_t correct_surface_intersections;
    double surface_intersections_processing_max_cost;
    double meshing_seconds;
    tarnel_stage_times stage_times;  // of the last computation, all stages

    char debug_directory[TARNEL_DEBUG_DIRECTORY_MAX + 1];
    int32_t valid;
    int32_t verbose;
    int32_t max_number_of_threads;
    FILE *debug_log;
    int32_t patch_independent;
    int32_t banner;
    int32_t new_size_management;  // 1 default path, 0 classic path
    int32_t new_patch_mesher;
    int32_t tight_uv_mode;
    tarnel_process *process;
    norvane_context *velkor_context;  // sub-context of the pre-processor; owned
    struct velkor_session *velkor_session;  // released after the pre-processing step
    uint32_t flags;                   // TARNEL_FLAG_*

    // Implementation fields.
    // The host's own size maps and element generation map, by object slot:
    // the objects the session must never delete.
    norvane_sizemap *host_sizemaps[TARNEL_SIZEMAP_SLOT_COUNT];
    norvane_element_generation_map *host_element_generation_map;
    // Serialises the formatting and sending of the session's messages and
    // the debug log lines (messages may come from worker threads).  Built in
    // place at creation; `message_lock_ready` says it was.
    alignas(std::recursive_mutex) unsigned char message_lock_storage[sizeof(std::recursive_mutex)];
    int32_t message_lock_ready;
};

// The classic tables of the session's services, or null.
inline classic_tables *tarnel_classic_tables(const norvane_tarnel_session *session)
{
    return session && session->services ? session->services->tables : nullptr;
}

inline std::recursive_mutex &tarnel_message_lock(norvane_tarnel_session *session)
{
    return *std::launder(reinterpret_cast<std::recursive_mutex *>(session->message_lock_storage));
}

// ---- Life cycle --------------------------------------------------------------

// Inputs and parameters are fixed once the computation has started (also
// for a callback called during it): their setters answer -1.
inline bool tarnel_settings_closed(const norvane_tarnel_session *session)
{
    return (session->flags & TARNEL_FLAG_COMPUTED) != 0;
}

// A computation is running: the callbacks and the banner are fixed too.
inline bool tarnel_computing(const norvane_tarnel_session *session)
{
    return (session->flags & TARNEL_FLAG_COMPUTING) != 0;
}

// Frees the session and everything it owns; null is accepted.  Also the
// delete function under which the session is attached to its context, so
// deleting the context frees the session (without the end banner).
void tarnel_session_free(void *session);

// ---- Parameters --------------------------------------------------------------

// The most that norvane_tarnel_get_param writes: the larger of 256 bytes and
// the length of `debug_directory` plus 1.  A buffer of
// norvane_tarnel_calloc_generic_buffer never holds less.
size_t tarnel_generic_buffer_size(const norvane_tarnel_session *session);

// ---- Messages ----------------------------------------------------------------

// Sends `text` to the host with `code` unchanged and the source "Tarnel";
// with `debug` on, also appends "tarneldbg : %i - %s" to the debug log.
// Returns the callback's status (0 without a callback), or -1 when the
// message cannot be created.
int tarnel_message(norvane_tarnel_session *session, int32_t code, const char *text);

// As tarnel_message, with integer and real data (a null pointer with count 0:
// none), and the code mapped for the host: the remainder r of `code` by
// 1000000 (sign of `code`) is sent as r + 3000000 when r >= 0, else as
// r - 3000000.  The log line carries the internal code.
int tarnel_message_with_data(norvane_tarnel_session *session, int32_t code,
                                                const int32_t *integers, int32_t integer_count,
                                                const double *reals, int32_t real_count, const char *text);

// Formats into the workspace's message buffer (bounded) and sends the text
// with tarnel_message; formatting and sending are one locked step.
int tarnel_messagef(norvane_tarnel_session *session, int32_t code, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// The code that tarnel_message_with_data hands to the host for `code`.
int32_t tarnel_map_message_code(int32_t code);

// Opens the debug log anew in `debug_directory` (an open one is closed
// first; an existing file is truncated).  0, or -1 when the path is too
// long or the file cannot be opened (the log is then closed).
int tarnel_open_debug_log(norvane_tarnel_session *session);

// Closes the debug log when it is open.
void tarnel_close_debug_log(norvane_tarnel_session *session);

// The workspace's message function: user data is the session.
int tarnel_workspace_message(void *session, int32_t code, const char *text);

// The workspace's message-with-data function: user data is the session.
int tarnel_workspace_message_with_data(void *session, int32_t code, const int32_t *integers,
                                       int32_t integer_count, const double *reals, int32_t real_count,
                                       const char *text);

// ---- Workspace hooks ---------------------------------------------------------

// Brings the workspace's hooks and switches in step with the session: the
// message hooks (user data the session), the interrupt callback with its
// user data, the debug and automatic-points switches.  Called whenever one
// of them changes; the interrupt check (tarnel_check_interrupt, on the
// workspace) then asks the host's callback directly.
void tarnel_update_workspace_hooks(norvane_tarnel_session *session);

// Copies the host's size callback pairs into the classic tables, when the
// classic path starts.
void tarnel_copy_classic_callbacks(norvane_tarnel_session *session);

// ---- Size maps ---------------------------------------------------------------

// Index of `kind` among the object slots, or -1 when the session keeps no
// object slot for that kind (tarnel_sizemap_callback_index: among the
// callback pairs).
int tarnel_sizemap_slot_index(int32_t kind);

// The callback pair (object slot) of `kind`, or null when there is none.
tarnel_sizemap_callback *tarnel_sizemap_callback_of(norvane_tarnel_session *session,
                                                                       int32_t kind);
norvane_sizemap **tarnel_sizemap_slot_of(norvane_tarnel_session *session, int32_t kind);

// For kinds 3, 2 and 1 in this order: when the kind has a function and no
// size map object, creates one on `cad` and stores it.  0, or -5 when a
// creation fails.
int tarnel_make_iso_sizemaps(norvane_tarnel_session *session);

#endif
