// The decimation and optimisation module (prefix `dravik_`).
//
// The module works on one linear triangle surface held in a mesh record,
// `dravik_mesh`, under one settings block, `dravik_settings`.  It analyses the
// surface (adjacency through an edge hash, oriented connected components,
// flat-triangle flips, shape qualities, ridges and corners, normals per smooth
// sector and their gaps) and edits it with local operators (edge swaps, edge
// collapses, vertex eliminations) that keep every relation of the record
// consistent.
//
// Life cycle.  A caller fills the settings with dravik_set_defaults and
// changes what it needs, clears the mesh record (dravik_mesh_clear), calls
// dravik_init, fills the vertices, triangles and, when it has them, normals
// and tags (or lets dravik_read_mesh read a file), runs the stages, and
// releases the arrays with dravik_free.  The classic mesher keeps both
// records in its workspace and hands its finished mesh over this way.
//
// Numbering.  Every array is 1-based: index 0 means "none".  Entry 0 of the
// vertex array holds no vertex; triangle 0 is a sentinel whose vertices,
// neighbours and normals are 0 and whose three edges are unclassified (255).
// Edge i of a triangle joins its corners mod3[i + 1] and mod3[i + 2] and lies
// opposite corner i: edge 0 = (v[1], v[2]), edge 1 = (v[2], v[0]), edge 2 =
// (v[0], v[1]).  The orientation (P1 - P0) x (P2 - P0) gives the normal.
//
// Failures.  A stage never prints its failure: it fills the error fields of
// the settings block (`message`, `error`, `source`, `line`) and returns; the
// caller reads `error`.  Codes: 2 memory, 3 file not found, 4 invalid data,
// 5 adjacency or topology failure.  The record stays valid for dravik_free
// after any failure.
//
// Log.  Information goes only to the settings' `log` file handle (none when
// null), gated by `verbosity`; each stage adds its processor time to one of
// the mesh's timing fields.
#ifndef NORVANE_DECIMATE_DRAVIK_H
#define NORVANE_DECIMATE_DRAVIK_H

#include <cstdint>
#include <cstdio>

// ---- Constants ----------------------------------------------------------------

constexpr double DRAVIK_PI = 3.1415926536;                   // pi as the module takes it
constexpr double DRAVIK_QUALITY_SCALE = 3.464101615137755;   // 2 sqrt(3): equilateral shows 1
constexpr double DRAVIK_NO_MAX_LENGTH = 1e38;                // `max_length` when unbounded
constexpr int DRAVIK_GRID_ENTRIES = (1 << 18) + 1;           // encoding grids
constexpr int DRAVIK_NAME_MAX = 81;                          // element and base names
constexpr int DRAVIK_TEXT_MAX = 256;                         // message, source, paths

// Error codes of the settings block.
enum {
    DRAVIK_OK = 0,
    DRAVIK_ERROR_MEMORY = 2,
    DRAVIK_ERROR_FILE = 3,
    DRAVIK_ERROR_DATA = 4,
    DRAVIK_ERROR_TOPOLOGY = 5,
};

// Vertex kinds (`kind`): 0 regular, 1..252 the number of ridge edges at the
// vertex, and these.
enum : uint8_t {
    DRAVIK_KIND_REGULAR = 0,
    DRAVIK_KIND_RECTIFIED = 252,
    DRAVIK_KIND_NON_MANIFOLD = 253,
    DRAVIK_KIND_CORNER = 254,
    DRAVIK_KIND_MULTIPLE = 255,  // the vertex's fan is not connected
};

// Edge kinds (`edge_kind`).
enum : uint8_t {
    DRAVIK_EDGE_SMOOTH = 0,
    DRAVIK_EDGE_RIDGE = 1,             // ridge or fixed edge
    DRAVIK_EDGE_REFERENCE_RIDGE = 254, // reference change of the stand-alone path
    DRAVIK_EDGE_UNCLASSIFIED = 255,
};

// A triangle waiting on the swap stack has this `active` value.
constexpr int32_t DRAVIK_ACTIVE_ON_STACK = 1001;

// ---- Settings block -------------------------------------------------------------

struct dravik_settings {
    double gap_angle;          // degrees; init derives level_gap_cos
    double ridge_angle;        // dihedral ridge angle, degrees; init derives ridge_cos
    double tolerance;          // percent of the box diagonal, then a length
    double tolerance_abs;      // > 0: absolute tolerance
    double max_distance;       // collapse distance bound, as tolerance
    double max_distance_abs;   // > 0: absolute bound
    char element[DRAVIK_NAME_MAX];
    char input_name[DRAVIK_NAME_MAX];
    char geometry_name[DRAVIK_NAME_MAX];
    int32_t smoothing;
    int32_t null_surfaces;
    int32_t collapse;
    int32_t relocation;
    double verbosity;
    int32_t keep_references;
    double level_length;
    double level_length_abs;
    double weight;
    double flat_angle_max;
    double flat_angle;
    double cfm;
    double cfn;
    double level_gap_cos;
    double ridge_cos;
    double corner_cos;
    int32_t smoothing_iterations;
    int32_t levels;
    int32_t pam_option;
    int32_t gap_optimization;
    int32_t mode;              // 0 plain; 1 references and normals; 2 tags; 3 ridges by references; 4 no dihedral ridges
    int32_t normals_given;
    double normal_cos;
    double corner_angle;
    char message[DRAVIK_TEXT_MAX];
    int32_t error;
    char source[DRAVIK_TEXT_MAX];
    int32_t line;
    int32_t compare;
    int32_t write_vrml;
    int32_t write_pam;
    int32_t write_nastran;
    int32_t planar;            // areas are signed z components, z ignored in qualities
    int32_t write_option;
    FILE *log;
    char directory[DRAVIK_TEXT_MAX];
    char file_name[DRAVIK_TEXT_MAX];
    int32_t standalone;
    double max_length;
    int32_t p2;
};

// ---- Mesh record ----------------------------------------------------------------

struct dravik_vertex {
    double x, y, z;
    double size;       // from the size map, 0 when none
    int32_t ball;      // a triangle using the vertex; 0: unused or removed
    int32_t number;    // normal given at the vertex (file mode), then the output number
    int32_t ref;
    int32_t fixed;     // 1: may neither move nor disappear
    uint8_t kind;
    uint8_t mark;
    uint8_t work_byte[2];
    int32_t work[3];
};

struct dravik_triangle {
    int32_t v[3];
    int32_t adj[3];        // triangle across edge i, 0: boundary or non-manifold
    int8_t adj_edge[3];    // index of that edge in the neighbour
    uint8_t edge_kind[3];
    uint8_t work_byte[2];
    int32_t work[3];       // mid-edge slots of the subdivision
    int32_t nrm[3];        // normal at each corner (index into gy)
    double n[3];           // unit normal
    double deviation;
    double surface;        // doubled area, then the shape quality
    int32_t component;
    int32_t ref;
    int32_t active;        // 0 removed; 1 present; + corner bits; 1001 on the swap stack
    int32_t number;
    int32_t work2[2];
};

// Edge hash record: the edge (a, b) lives in the chain of head
// (a + b) mod nv + 1, as the record whose `lo` is min(a, b).
struct dravik_hash_record {
    int32_t lo;
    int32_t next;
    int32_t tri;
    int32_t edge;     // edge index in `tri`; the swap stacks reuse this field
    int32_t tag;
    uint16_t count;   // triangles sharing the edge
};

struct dravik_normal {
    double x, y, z;
    double gap;
    int32_t turned;   // -1: not turned yet
};

struct dravik_vertex_tag {
    int32_t first;    // vertex number (file mode) or the vertex's kind (library mode)
    int32_t tag;
    int32_t third;
};

struct dravik_edge_tag {
    int32_t a, b;
    int32_t tag;
    int32_t keep;     // 1: part of the result
    int32_t fifth;
};

struct dravik_mesh {
    dravik_vertex *vx;
    dravik_triangle *sx;
    dravik_hash_record *hcodes;
    dravik_normal *gy;
    void *refs;
    int32_t ntg_v;
    int32_t ntg_e;
    struct {
        dravik_vertex_tag **v;
        dravik_edge_tag **e;
    } tg;
    int32_t *fixed_v;
    int32_t *fixed_e;  // pairs
    int32_t *fixed_t;
    int32_t nv;
    int32_t ns;
    int32_t hfree;
    int32_t nn;
    int32_t nridge;
    int32_t ncorner;
    int32_t nunused;
    int32_t first_unused;
    int32_t stack_top;
    int32_t nfixed_v, nfixed_e, nfixed_t;
    int32_t nv_out;
    int32_t ns_out;
    double xmin, ymin, zmin, xmax, ymax, zmax;
    uint32_t *grid1;
    uint32_t *grid2;
    double cell;
    double epsilon;
    double input_box[6];
    double dbx;
    double max_length2;
    double quality[6];
    double tangent_tolerance;
    int32_t mod3[5];
    uint32_t memory;
    double t_reading, t_topology, t_geometry, t_quality, t_removal;
    double t_comparison, t_writing;
    // Capacities of the arrays (entries, index 0 included), kept so that the
    // operators can check an index before they use it.
    int32_t vx_capacity;
    int32_t sx_capacity;
    int32_t hcodes_capacity;
    // The swap stack of the collapses: triangles to revisit, 1..stack_top.
    int32_t *swap_stack;
    int32_t swap_stack_capacity;
};

// ---- Life cycle -----------------------------------------------------------------

// The defaults of every setting.
void dravik_set_defaults(dravik_settings *settings);

// Zeroes the whole record (the state dravik_init expects).
void dravik_mesh_clear(dravik_mesh *mesh);

// Prepares the record and derives the settings (cosines, percentages,
// clamps).  Fails with error 2 when an encoding grid cannot be allocated.
void dravik_init(dravik_mesh *mesh, dravik_settings *settings);

// Releases every array of the record and nulls its pointer.
void dravik_free(dravik_mesh *mesh);

// Records an error in the settings block (the text is formatted).
void dravik_set_error(dravik_settings *settings, int32_t code, int32_t line, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

// Formats `file_name`; false, with error 3 and an empty name, when the name
// does not fit.
bool dravik_file_name(dravik_settings *settings, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Writes to the settings' log when it is set and `verbosity` > threshold.
void dravik_log(const dravik_settings *settings, double threshold, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// ---- File mode reader -------------------------------------------------------------

// READ MESH: reads directory + input_name + ".mesh" into the record (after
// dravik_init).  Errors 2, 3 or 4 in the settings.
void dravik_read_mesh(dravik_mesh *mesh, dravik_settings *settings);

// ---- Edge hash ------------------------------------------------------------------

int dravik_hash_insert_face_edge(dravik_mesh *mesh, dravik_settings *settings, int32_t t, int i, int32_t a,
                                 int32_t b);
int dravik_hash_absent(const dravik_mesh *mesh, int32_t a, int32_t b);
int dravik_hash_insert(dravik_mesh *mesh, dravik_settings *settings, int32_t a, int32_t b);
int dravik_hash_insert_tri(dravik_mesh *mesh, dravik_settings *settings, int32_t t, int32_t a, int32_t b);
void dravik_hash_remove(dravik_mesh *mesh, int32_t a, int32_t b);
int32_t dravik_hash_tag(dravik_mesh *mesh, int32_t a, int32_t b, int32_t k);
// The record of the edge (a, b), or 0 when it is not in the table.
int32_t dravik_hash_find(const dravik_mesh *mesh, int32_t a, int32_t b);
// Points the records of t's three edges (those in the table) at t.
void dravik_hash_refresh(dravik_mesh *mesh, int32_t t);

// ---- Analysis stages -------------------------------------------------------------

void dravik_initialize_mesh(dravik_mesh *mesh, dravik_settings *settings);
void dravik_set_face_adjacency(dravik_mesh *mesh, dravik_settings *settings);
void dravik_set_face_topology(dravik_mesh *mesh, dravik_settings *settings);
void dravik_edges_tags_encoding(dravik_mesh *mesh, dravik_settings *settings);
void dravik_surface_computation(dravik_mesh *mesh, dravik_settings *settings);

// ---- Angles, flips and quality ---------------------------------------------------

double dravik_corner_angle(const dravik_mesh *mesh, const int32_t v[3], int k);
double dravik_max_angle(const dravik_mesh *mesh, int32_t t);
int dravik_flat_test(const dravik_mesh *mesh, const dravik_settings *settings, int32_t t);
void dravik_flip(dravik_mesh *mesh, int32_t t, int i);
// The exchange of the diagonal of dravik_flip (corners, neighbours, edge
// kinds, balls) without the edge-hash updates.
void dravik_rewire_diagonal(dravik_mesh *mesh, int32_t t, int i);
int dravik_unit_normal(const dravik_settings *settings, const double p0[3], const double p1[3],
                       const double p2[3], double normal[3], double *size);
int dravik_triangle_normal(dravik_mesh *mesh, const dravik_settings *settings, int32_t t);
double dravik_quality_of(const dravik_settings *settings, const double p0[3], const double p1[3],
                         const double p2[3], double s);
void dravik_triangle_quality(dravik_mesh *mesh, const dravik_settings *settings, int32_t t);
void dravik_angle_computation(dravik_mesh *mesh, dravik_settings *settings);
void dravik_quality_computation(dravik_mesh *mesh, dravik_settings *settings, int from_stored);

// ---- Edge swaps --------------------------------------------------------------------

// A candidate swap of edge i of t: P = corner i, A = corner mod3[i + 1],
// B = corner mod3[i + 2], Q = the neighbour's corner across; the new
// triangles are (P, A, Q) for t and (P, Q, B) for the neighbour.
struct dravik_swap_result {
    double n1[3], n2[3];
    double q1, q2;
    double d1, d2;
};
int dravik_swap_test(const dravik_mesh *mesh, const dravik_settings *settings, int32_t t, int i, double bound,
                     dravik_swap_result *out);
int dravik_null_swap_test(const dravik_mesh *mesh, const dravik_settings *settings, int32_t t, int i,
                          dravik_swap_result *out);
void dravik_swap(dravik_mesh *mesh, int32_t t, int i, const dravik_swap_result *result, int32_t sweep);
void dravik_swap_unmarked(dravik_mesh *mesh, int32_t t, int i, const dravik_swap_result *result);
int32_t dravik_swap_pass(dravik_mesh *mesh, dravik_settings *settings, double bound);
int32_t dravik_null_swap_pass(dravik_mesh *mesh, dravik_settings *settings);
// The triangles of the swap stack (1..stack_top) and those their swaps
// reach; pushing marks a triangle DRAVIK_ACTIVE_ON_STACK.
int32_t dravik_stack_swap_pass(dravik_mesh *mesh, dravik_settings *settings, double bound);
// Starts the swap stack afresh; false (error 2) when it cannot be allocated.
bool dravik_stack_reset(dravik_mesh *mesh, dravik_settings *settings);
void dravik_stack_push(dravik_mesh *mesh, int32_t t);
// Solves the symmetric system (a11, a12, a13, a22, a23, a33) x = b into x:
// 1, or 0 when it is singular.
int dravik_solve_sym3(const double a[6], const double b[3], double x[3]);

// ---- Collapses and eliminations --------------------------------------------------------

int dravik_collapse(dravik_mesh *mesh, dravik_settings *settings, int32_t t, int32_t v, double bound, double length2,
                    int control);
int32_t dravik_collapse_pass(dravik_mesh *mesh, dravik_settings *settings, double bound, int32_t level);
int32_t dravik_null_collapse_pass(dravik_mesh *mesh, dravik_settings *settings);
void dravik_remove_3_vertex(dravik_mesh *mesh, dravik_settings *settings, int32_t v);
void dravik_null_3_vertices_elimination(dravik_mesh *mesh, dravik_settings *settings);
int32_t dravik_3_vertices_elimination(dravik_mesh *mesh, dravik_settings *settings);
int32_t dravik_small_vertices_elimination(dravik_mesh *mesh, dravik_settings *settings, int32_t level);

// ---- Curved edges -------------------------------------------------------------------

// Every edge is a cubic Bezier curve: a smooth edge leaves each end in that
// end's tangent plane, a ridge edge follows the ridge.  Edge k of a triangle
// runs from corner k + 1 (A) to corner k + 2 (B).  The point operations give
// the curve at s in [0, 1]; with `check` they also form the normal there and
// fail when it is degenerate.  The tangent operations give P1 - A and P2 - B.
int dravik_curved_edge_point(const dravik_mesh *mesh, int32_t t, int k, int check, double point[3],
                             double normal[3], double s);
int dravik_ridge_edge_point(const dravik_mesh *mesh, int32_t t, int k, int check, double point[3],
                            double normal[3], double neighbour_normal[3], double s);
int dravik_curved_edge_tangents(const dravik_mesh *mesh, int32_t t, int k, double ta[3], double tb[3]);
int dravik_ridge_edge_tangents(const dravik_mesh *mesh, int32_t t, int k, double ta[3], double tb[3]);

// ---- Point relocation ------------------------------------------------------------------

// Moves the regular and ridge vertices over the surface the mesh describes
// (a local quadric, or a parabola along a ridge), within the deviation
// budget: towards better shapes, or towards smaller normal gaps.  Both
// return the relative mean displacement, 100 x (sum of the moves) /
// (eligible vertices x dbx).
double dravik_relocate_points_shape(dravik_mesh *mesh, dravik_settings *settings, double budget, int32_t *moved);
double dravik_relocate_points_gap(dravik_mesh *mesh, dravik_settings *settings, double budget);

// ---- Drivers -----------------------------------------------------------------------------

void dravik_decimation(dravik_mesh *mesh, dravik_settings *settings);
void dravik_gap_optimization(dravik_mesh *mesh, dravik_settings *settings);
int32_t dravik_relocation_passes(dravik_mesh *mesh, dravik_settings *settings, double tolerance, double budget,
                                 double *displacement);
void dravik_quality_optimization_1(dravik_mesh *mesh, dravik_settings *settings, double tolerance, double budget);
void dravik_smoothing(dravik_mesh *mesh, dravik_settings *settings);
// One Laplacian step with coefficient c into `work` (nv + 1 positions), then
// applied; the relative displacement.
double dravik_smoothing_step(dravik_mesh *mesh, double (*work)[3], double c);

// Runs the whole module on one mesh: the analysis, one treatment, the
// quality summary, the numbering of the result and, in file mode, the
// reading and writing of the files.  The caller reads `error`.
void dravik_s(dravik_mesh *mesh, dravik_settings *settings);

// ---- Quadratic result ------------------------------------------------------------------

// Marks (kind 252) the vertices where the curved triangles would fold or an
// edge curve cannot be built, so that their smooth curves use the flat
// normal; then gives every edge a mid-edge vertex on its curve (`ball` -t,
// the triangle that made it; the triangles' work slots hold them).
void dravik_geometry_rectification(dravik_mesh *mesh, dravik_settings *settings);
void dravik_global_subdivision(dravik_mesh *mesh, dravik_settings *settings);

// ---- Files ------------------------------------------------------------------------------

// The mesh text file of the result ("_h<run>.mesh" or "_s.mesh"), and the
// quadratic result as four triangles per triangle ("_h<run>_p2.mesh").
void dravik_write_mesh(dravik_mesh *mesh, dravik_settings *settings);
void dravik_write_p2(dravik_mesh *mesh, dravik_settings *settings);
// Shell cards (".ps"), NASTRAN bulk data (".nas") and VRML 2.0 (".wrl").
void dravik_write_pam_mesh(dravik_mesh *mesh, dravik_settings *settings);
void dravik_write_nastran_mesh(dravik_mesh *mesh, dravik_settings *settings);
void dravik_write_vrml(dravik_mesh *mesh, dravik_settings *settings);

// ---- Comparison ----------------------------------------------------------------------

// A compact copy of the mesh for the comparison of the result with the mesh
// the run started from.
struct dravik_cvertex {
    double x, y, z;
    int32_t triangle;  // the csimplex of the vertex's ball
    int32_t next;      // next cvertex in the same grid cell
    double distance;   // squared, then relative distance to the other copy
};

struct dravik_csimplex {
    int32_t v[3];
    int32_t adj[3];
    int8_t adj_edge[3];
};

struct dravik_encoding {
    dravik_cvertex *cvertices;
    dravik_csimplex *csimplices;
    int32_t ncv;
    int32_t ncs;
};

// Copies the mesh into `encoding` (copy 1 enters grid1, copy 2 grid2).
void dravik_mesh_encoding(dravik_mesh *mesh, dravik_settings *settings, dravik_encoding *encoding, int copy);
void dravik_encoding_free(dravik_encoding *encoding);
// The nearest cvertex of copy A to `point` (0 when none lies within dbx).
int32_t dravik_nearest_cvertex(const dravik_mesh *mesh, const dravik_encoding *a, const double point[3],
                               double *squared);
double dravik_point_triangle_distance(const double p[3], const double a[3], const double b[3], const double c[3]);
// Every vertex of B gets its distance to the surface of A, reported against
// the run's tolerance and written to "_h<run>.BB" (or "_s.BB").
void dravik_meshes_comparison(dravik_mesh *mesh, dravik_settings *settings, dravik_encoding *a, dravik_encoding *b);

// ---- Result --------------------------------------------------------------------------------

// Numbers the vertices and triangles of the result (`number`, `nv_out`,
// `ns_out`), dropping the degenerate triangles that cannot be kept.
void dravik_number_entities(dravik_mesh *mesh);
// The output normal table: one normal per vertex and smooth sector, the
// corners' `nrm` renumbered onto it.  Null (error 2) when it cannot be
// allocated; the caller releases it with norvane_free.
double (*dravik_output_normals(dravik_mesh *mesh, dravik_settings *settings, int32_t *count))[3];
// The quality summary (`quality`: shape minimum and mean, HD maximum and
// mean, gap minimum and mean); in file mode also the per-vertex file.
void dravik_write_mesh_quality(dravik_mesh *mesh, dravik_settings *settings);
// The run summary in the log.
void dravik_mesh_history(dravik_mesh *mesh, dravik_settings *settings);
// The run number of the file names: 1000 times the level length.
int32_t dravik_run_number(const dravik_settings *settings);

// ---- Ridges, corners, fixed entities ---------------------------------------------

// The form for meshes that carry normals (references, normals and tags
// decide) and the dihedral form (references and angles decide).
void dravik_ridge_corner_computation(dravik_mesh *mesh, dravik_settings *settings);
void dravik_ridge_corner_dihedral(dravik_mesh *mesh, dravik_settings *settings);
void dravik_fixed_entities(dravik_mesh *mesh, dravik_settings *settings);
void dravik_interface_normals(dravik_mesh *mesh, dravik_settings *settings);

// ---- Vertex normals and gaps ------------------------------------------------------

void dravik_normal_corrections(dravik_mesh *mesh, dravik_settings *settings);
void dravik_normal_gap_computation(dravik_mesh *mesh, dravik_settings *settings);
void dravik_gap_cap(dravik_mesh *mesh, const dravik_settings *settings);
void dravik_gap_histogram(dravik_mesh *mesh, dravik_settings *settings, int recompute);
void dravik_ridge_gap_histogram(dravik_mesh *mesh, dravik_settings *settings);

// Tangents and gaps at the two ends A, B of ridge edge i of t: at an end
// where a ridge passes straight through (kind 2) the tangent follows the
// ridge vertex beyond it (length |B - A| / 3) and the gap is the cosine
// between the edge and that tangent; elsewhere the tangent is the edge's
// and the gap 1.
struct dravik_ridge_tangents {
    double tangent_a[3], tangent_b[3];
    double gap_a, gap_b;
};
void dravik_ridge_tangent_gaps(const dravik_mesh *mesh, int32_t t, int i, dravik_ridge_tangents *out);

#endif
