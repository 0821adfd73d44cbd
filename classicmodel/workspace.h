// The classic workspace `tvw`: the state that the classic core mesher, the 2D
// domain meshers and their shared utilities work on.
//
// One zeroed workspace per session, created with the session and freed with
// it.  At its head the error record; then the file-name buffers, the two
// settings blocks (`env` of the 2D meshers, `tvsenv` of the classic core
// mesher) with the workspace's own parameter fields, the classic model's
// global data, and at its end the hooks through which it reaches its owner
// (messages, the interrupt check, the debug and automatic-points switches,
// the process object of the computation), the stop flag and the message
// buffer in which every classic line is formatted before it is sent.  The
// owner sets the hooks; the workspace never knows who its owner is.
//
// The domain meshers and the classic core mesher add their shares to this
// record (classicmodel/classicmodel.h); the fields below are the ones the
// shared utilities read and write.
#ifndef NORVANE_CLASSICMODEL_WORKSPACE_H
#define NORVANE_CLASSICMODEL_WORKSPACE_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "classicmodel/patch_records.h"
#include "common/random.h"
#include "decimate/dravik.h"
#include "norvane/context.h"

struct tarnel_process;  // the default path's process object (process/process.h)
struct kvtms_msh;       // the domain meshers' arrays and run state (domainmesh/kvtms.h)
struct tvs_services;    // the session's services to the classic core mesher (classic/tvs_services.h)

// Capacity of the file-name buffer and of the directory prefix.  A directory
// prefix may be 256 characters long; file names are built from it with a
// bound, and a name that does not fit is a file error (status 3).
#define NV_TVW_PATH_MAX 1024
#define NV_TVW_MESSAGE_MAX 512
#define NV_TVW_ERROR_TEXT_MAX 256

// Statuses of the error record.
enum {
    TVW_OK = 0,
    TVW_ERR_MEMORY = 2,
    TVW_ERR_FILE = 3,
    TVW_ERR_DATA = 4,
    TVW_ERR_TOPOLOGY = 5,
    TVW_ERR_GEOMETRY = 6,
    TVW_ERR_NUMERICAL = 7,
    TVW_ERR_INTERRUPTION = 8,
};

// Error record: the module that detected the failure, its position, the
// status and the detailed text.  `out` is the output stream of the classic
// modules (the standard error stream).
struct tvw_error {
    char file[256];
    int32_t line;
    int32_t status;
    char text[NV_TVW_ERROR_TEXT_MAX];
    FILE *out;
};

// Settings of the 2D domain meshers, in keyword order.
struct kv2d_env {
    // integers
    int32_t adapt;
    int32_t adjacency;
    int32_t bg;
    int32_t box;
    int32_t cartesian;
    int32_t coiter;
    int32_t communication;  // 1 exchange through files, 2 in memory
    int32_t file_h;
    int32_t file_interpol;
    int32_t formatted;
    int32_t front_file;
    int32_t frontal;
    int32_t geom;
    int32_t geom_flag;
    int32_t imposed_flag;
    int32_t insert;
    int32_t interpol_flag;
    int32_t is;
    int32_t length_file;
    int32_t maxc;
    int32_t maxs;
    int32_t medial_axis;
    int32_t memory;
    int32_t metric_flag;
    int32_t metric_interpol;
    int32_t Ng;
    int32_t ngp;
    int32_t nparts;
    int32_t ntools;
    int32_t optim;
    int32_t periodic[3];
    int32_t rigid;
    int32_t smooth;
    int32_t orvik_p;
    int32_t subdomains;
    int32_t verb;
    int32_t welldef;
    // reals
    double angle_corner;
    double angle_geom;
    double delta;
    double edgelengthmax;
    double edgelengthmin;
    double edgesizemax;
    double gradation;
    double hmax;
    double hmin;
    double hphydef;
    double LSS;
    // texts
    char element[8];
    char element_bms[8];
    char element_mc[8];
    char partbase[256];
    char prefix[256];
    char tool[256];
    char toolbase[256];
};

// Settings of the classic core mesher, in keyword order, followed by the
// relative forms of the size settings (no keyword).
struct tvs_env {
    // integers
    int32_t background;
    int32_t cad_topo;
    int32_t CheckAdjacentEdges;
    int32_t CheckCloseEdges;
    int32_t CheckWellDefined;
    int32_t clean_boundary;
    int32_t coincident;
    int32_t coiter;
    int32_t communication;
    int32_t decim;
    int32_t direct_curve;
    int32_t export_lumora;
    int32_t export_flag;
    int32_t file_h;
    int32_t frontal;
    int32_t gradation_iterations;
    int32_t gridnu;
    int32_t gridnv;
    int32_t hgeo_flag;
    int32_t hinterpol_flag;
    int32_t hmean_flag;
    int32_t hphy_flag;
    int32_t intermedfile;
    int32_t load;
    int32_t memory;
    int32_t merge_curves;
    int32_t normals;
    int32_t number_of_threads;
    int32_t optim;
    int32_t pinch;
    int32_t projection;
    int32_t refs;
    int32_t rigid;
    int32_t save;
    int32_t size_computation;
    int32_t support_conforming;
    int32_t support_degree;
    int32_t surforient;
    int32_t tconf;
    int32_t topo_collapse;
    int32_t topo_curves;
    int32_t topo_points;
    int32_t topo_project;
    int32_t verb;
    int32_t Z_addsurf_ivertex;
    // reals
    double angle_corner;
    double angle_merge_curves;
    double angle_meshc;
    double angle_meshs;
    double angle_normal;
    double aspect_ratio;
    double centering;
    double CoefRectangle;
    double edgelengthmax;
    double edgelengthmin;
    double edgesizemax;
    double eps_collapse;
    double eps_ends;
    double eps_importc;
    double eps_imports;
    double eps_kappa;
    double eps_pardom;
    double eps_subdi_uv;
    double eps_subdi_xyz;
    double eps_support_g;
    double eps_support_o;
    double eps_support_s;
    double eps_sup3d_d;
    double eps_sup3d_l;
    double eps_sup3d_r;
    double gradation;
    double hgeomax;
    double hgeomin;
    double hphydef;
    double hphymax;
    double hphymin;
    double LSS;
    double topo_eps1;
    double topo_eps2;
    double Z_addsurf_angle;
    double Z_addsurf_R;
    double Z_addsurf_H;
    double Z_addsurf_FG;
    double Z_addsurf_r;
    double Z_addsurf_PA;
    double Z_angle_compcurv;
    // texts
    char cad_format[16];
    char element[8];
    char export_format[16];
    char export_option[16];
    char import_format[16];
    char prefix[256];
    char skeleton[256];
    // relative forms of the size settings (fractions of the model diagonal),
    // -1.0 when unset, and the absolute chordal error
    double hphydef_r;
    double hphymin_r;
    double hphymax_r;
    double hgeomin_r;
    double hgeomax_r;
    double chordal_error_r;
    double chordal_error;
};

// Edge stack of the classic gradation: per point the last stored edge whose
// smaller end is that point; per edge (previous edge with the same smaller
// end, smaller end, larger end).
struct tvw_share_glo {
    int32_t *head;      // point_count + 1 entries (1-based)
    int32_t point_count;
    int32_t *list;      // 3 integers per edge, edge e at 3 (e - 1)
    int32_t count;      // edges stored
    int32_t capacity;   // edges the list can hold
};

// Global data of the classic core mesher (`tvs_glo`): counts, renumbering
// tables, work stacks, the patch model records, the assembled surface mesh
// and the search grids.  Arrays are owned by the block (1-based ones have an
// unused entry 0) except the `TSMO` array, which belongs to the session's
// input preparation; `tvs_init` prepares the block and `tvs_free` releases
// it (classic/tvs_life.h).
struct tvw_tvs_glo {
    int32_t ns;          // patches
    int32_t npglo;       // global extremity points; curve interiors are numbered after them
    int32_t maxps;       // vertices of the assembled surface mesh
    int32_t *renums;     // ns + 1: CAD face number of each patch
    int32_t *renumc;     // given reference of each global curve
    int32_t ncglo;       // global curves
    int32_t *renump;     // given reference (CAD point id) of each global point
    int32_t npil;        // entries of `PilAretes`
    int32_t *PilAretes;  // 3 jmax_stack: marked curve edges (global curve, smaller and
                         // larger global point number)
    int32_t jmax_stack;  // capacity of the work stacks
    int32_t *vertices_refp;  // maxps + 1: reference of each surface mesh vertex
    int32_t *curv_head;  // per global curve, the chain of the patch curves that use it
    int32_t *curv_list;
    double bb_min[3];    // box of the model
    double bb_max[3];
    double diagonal;     // length of the box diagonal
    double *echantil;    // sampling table, 21 reals
    int32_t echantil_count;  // 20
    double *carte_extrem;    // size at each global extremity point
    double *vertices_xyz;    // 3 maxps: the surface mesh vertices, packed
    double *sizemap;         // maxps + 1: size at each vertex (only with `decim`)
    int32_t *stack_ijk;      // integer work stacks, 3 jmax_stack each
    int32_t *stack2_ijk;
    int32_t *stack3_ijk;     // also the cube-layer cells, 3 integers each
    int32_t stack3_count;
    int32_t topo_iglocmax;   // largest global curve number
    int32_t topo_iglopemax;  // largest global extremity point number
    int32_t ipinch;          // curve of the current patch where the pinch applies, 0 none
    double *stack_a;         // jmax_stack + 1
    double *stack_b;         // jmax_stack + 1
    double *stack_uv;        // 2 jmax_stack
    double *stack_xyz;       // 3 jmax_stack
    int32_t stack_n;         // points held in the first value stacks
    double *stack2_a;
    double *stack2_b;
    double *stack2_uv;
    double *stack2_xyz;
    int32_t stack2_n;        // points held in the second value stacks
    tsmo_import_table *import_input;  // imported curves given with the input, null when none;
                                      // not owned
    tsmo_import *TI;         // nti + 1: imported curves
    int32_t nti;
    tsmo_patch *TSMO;        // ns + 1: the patch model; not owned
    tsmo_patch BACKC3D;      // the global curves of the previous meshing pass
    tsmo_patch *BACKTC2D;    // ns + 1: the 2D boundaries and meshes of the previous pass
    double *backmap;         // background size per vertex of the previous pass's mesh
    int32_t *backflags;      // flags of the background map
    tsmo_patch C3D;          // the global curves of the current pass
    tsmo_patch *TC2D;        // ns + 1: 2D boundary and 2D mesh of each patch
    // 3D search grid of the support triangulations: per cell the start of
    // its list, the lists, the cell counts, the box and the inverse cell size
    int32_t *support_grid_head;
    int32_t *support_grid_list;
    int32_t support_grid_n[3];
    double support_grid_min[3];
    double support_grid_max[3];
    double support_grid_scale;
    // 3D search grid of the patch curve samples, the same fields
    int32_t *smo3d_grid_head;
    int32_t *smo3d_grid_list;
    int32_t smo3d_grid_n[3];
    double smo3d_grid_min[3];
    double smo3d_grid_max[3];
    double smo3d_grid_scale;
};

// Values of the classic sizes derived from the settings and the model's box
// (compute_env), the session values the gradations read, and the count of
// the background map `tvs_glo.backmap`.
struct tvw_size_values {
    double lambdac;             // 2 sin angle_meshc
    double lambdas;             // 2 sin angle_meshs
    double kappamin;            // smallest curvature that counts
    double surface_angle_term;  // 1 - cos angle_meshs
    double forced_lambda;       // 2 sin max_geometric_approximation (when forced)
    double forced_angle_term;   // 1 - cos max_geometric_approximation (when forced)
    int32_t prioritize_small_edges;  // surface gradation: a fixed larger end enlarges nothing
    double volume_gradation;         // goal of the volume gradation, on when positive
    int32_t first_cycle;             // 1 during the first cycle of the gradation driver
    int32_t backmap_count;           // sizes in `tvs_glo.backmap`
};

// Counts of the classic path's finished mesh, read by its exports, its
// hand-over record and the session's output.
struct tvw_mesh_statistics {
    int32_t number_of_nodes;
    int32_t number_of_edges;
    int32_t number_of_elements;
    int32_t number_of_element_vertices;
    int32_t number_of_unmeshed_patches;
    int32_t number_of_null_patches;  // patches left with no area by the model build
    int32_t number_of_triangles;
    int32_t number_of_quadrilaterals;
};

// Sends one message on behalf of the workspace (code, text) with the hooks'
// user pointer.  Returns the owner's status.
typedef int (*tvw_message_function)(void *user, int32_t code, const char *text);

// As tvw_message_function, with integer and real data (a null pointer with
// count 0: none); the owner maps the code for the host.
typedef int (*tvw_message_with_data_function)(void *user, int32_t code, const int32_t *integers,
                                              int32_t integer_count, const double *reals, int32_t real_count,
                                              const char *text);

struct tvw;

// Releases a share that a folder above hangs on the workspace.
typedef void (*tvw_release_function)(tvw *w);

struct tvw {
    tvw_error err;

    char prefix[NV_TVW_PATH_MAX];  // directory prefix of the exchange-mode files
    char fname[NV_TVW_PATH_MAX];   // file-name buffer

    kv2d_env env;
    tvs_env tvsenv;

    // the workspace's own parameter fields
    int32_t relax_size;
    int32_t use_fp3;
    int32_t use_volume_proximity;
    int32_t volume_proximity_layers;
    double volume_proximity_ratio;
    double periodic_tolerance;
    double periodic_tolerance_relative;

    tvw_tvs_glo tvs_glo;
    tvw_mesh_statistics mesh_statistics;
    tvw_share_glo share_glo;
    tvw_size_values sizes;

    // mesh statistics of the classic result

    // the session's data read by the classic core mesher (classic/tvs_services.h);
    // set by the owner, not owned
    tvs_services *services;

    nv_rand rng;  // the classic modules' random sequence, seeded with 1

    // The decimation module's settings and mesh record (`pmsh`), which the
    // classic path fills with its finished mesh; tvw_free releases the mesh.
    dravik_settings dravik;
    dravik_mesh pmsh;

    // Hooks and switches, set by the owner (the session keeps them in step
    // with its own callbacks and parameters).
    tvw_message_function message;
    tvw_message_with_data_function message_with_data;
    void *message_user;  // user pointer of both message hooks
    norvane_interrupt_callback interrupt;  // the host's interrupt callback, or null
    void *interrupt_user_data;
    int32_t automatic_points;  // the number of points per patch is automatic
    int32_t debug;             // debug mode: debug lines and dumps
    char debug_directory[NV_TVW_PATH_MAX];  // where the debug dumps go (set with `debug`)
    tarnel_process *process;   // the computation's process object, set by the driver
                               // before it runs a domain mesher; not owned
    int32_t automatic_memory;  // the vertex capacity is automatic: capacity retries may
                               // enlarge it
    int32_t process_mode;      // 0: a classic caller drives the domain meshers; 1: the
                               // default path's face stage (evaluations through `process`)
    int32_t intermediate_pass; // 1 during a classic gradation iteration that is not the last

    // The domain meshers' share (domainmesh/): created by their allocation,
    // released by `msh_release`, which tvw_free calls.
    kvtms_msh *msh;
    tvw_release_function msh_release;

    int32_t stop;  // non-zero: the host asked to stop
    // progress of the classic meshing passes: patches done and the total
    // announced by tvs_mesh
    int64_t progress_count;
    double progress_total;
    // wall-clock seconds of the check rounds of the classic curves and of the
    // patch meshing, summed over the passes of the last tvs_mesh (for
    // benchmarks and traces)
    double check_rounds_seconds;
    double patch_meshing_seconds;
    char msg[NV_TVW_MESSAGE_MAX];
};

// A new zeroed workspace: stop flag 0, output stream stderr, random sequence
// seeded with 1, no message function.  Settings blocks are all zeros until
// `tvs_set_defaults` / `kv2d_set_defaults` fill them.  Null when memory runs
// out.
tvw *tvw_new(void);

// Frees the workspace and every array it owns (the domain meshers' share
// through its release hook); null is accepted.
void tvw_free(tvw *w);

// Releases the arrays of the shared utilities (sampling table, cube layers,
// edge stack) and zeroes their counts; the record stays.
void tvw_free_shared_arrays(tvw *w);

// ---- Error record ------------------------------------------------------------

// Sets an error: file and line, the status, the text "error %d\n" with the
// status, then, when `format` is not null, the detailed message over it
// (formatted with a bound; a longer text is cut).
void tvw_set_error(tvw *w, const char *file, int line, int status, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;
void tvw_set_error_v(tvw *w, const char *file, int line, int status, const char *format, va_list args);

// Clears the status (the texts stay as they were).
inline void tvw_clear_error(tvw *w) { w->err.status = TVW_OK; }

// Records a failed allocation: status 2, "malloc failed: %s[%d]\n" with the
// field path and the requested count.
void tvw_set_malloc_error(tvw *w, const char *file, int line, const char *field, long long count);

// Records a file that cannot be opened: status 3,
// "fopen failed: filename %s (mode %s)\n".
void tvw_set_fopen_error(tvw *w, const char *file, int line, const char *name, const char *mode);

// ---- Messages ----------------------------------------------------------------

// Sends a text through the workspace's message function; 0 when there is
// none.  Returns the message function's status.
int tvw_send(tvw *w, int32_t code, const char *text);

// Formats into the workspace message buffer (bounded; a longer line is cut)
// and sends it.
int tvw_sendf(tvw *w, int32_t code, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// ---- Interruption ------------------------------------------------------------

// Asks the interrupt hook (the `tarnel_` prefix is that of the session code
// it came from): a stop is asked when the callback sets the flag or fails
// (nv_stop_asked).  Sets the stop flag to 1 when a stop was asked, else 0,
// and returns the flag (1 for a failure that set none).  A null hook never
// asks for a stop.
int32_t tarnel_check_interrupt(tvw *w);

// ---- File names --------------------------------------------------------------

// Formats a file name into the workspace's file-name buffer.  0, or -1 when the
// name does not fit; the error record then holds status 3 and
// "file name too long: %s...\n", and the buffer an empty string.
int tvw_format_fname(tvw *w, const char *file, int line, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

#endif
