/*
 * Turns the model and settings into a surface mesh with 3D vertices. A pass builds the model,
 * discretizes the curves, meshes the patches in parameter space in ascending order, numbering them
 * as it goes, and then gives the global vertices their positions. Without gradation there is one
 * pass; with it, the curves and patches of one pass become the background of the next. The steps
 * share the workspace: meshes live in `tvs_glo`, and a failure is left in `w->err`, on which the
 * pass stops. A failure confined to one patch is moved to that patch's `status` instead, so the
 * remaining patches are still meshed.
 */
#include "classic/mesh/mesh_pass.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "classic/checks/boundary_checks.h"
#include "classic/input/classic_input.h"
#include "classic/checks/coincident_edges.h"
#include "classic/mesh/curve_discretization.h"
#include "classic/mesh/patch_boundary.h"
#include "classic/mesh/patch_mesh.h"
#include "classic/mesh/periodic_copy.h"
#include "classic/mesh/periodic_ids.h"
#include "classic/model/model_build.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "classicmodel/classic_tables.h"
#include "classicmodel/kvshare.h"
#include "common/clock.h"
#include "domainmesh/kvtms.h"
#include "linemesh/dcm.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

// Loops over the real vertices of a patch therefore stop at np - box_corners: with np = 104 the
// local vertices 1 to 100 have a place on the surface.
constexpr int32_t box_corners = 4;            // the triangle mesher's box points, last in a patch mesh
constexpr int32_t verb_banner = 10;           // banners, time lines, counts
constexpr int32_t verb_detail = 20;           // one line per patch
constexpr int32_t verb_error_report = 50;     // the full error report of a failing patch
constexpr int32_t verb_error_line = 5;        // one error line per failing patch
constexpr int32_t verb_intermediate = 100;    // the patch of the intermediate files
constexpr int32_t message_progress = 9001;    // progress, with its percentage as datum
constexpr int32_t message_failed_face = 8001; // a face that cannot be meshed, with its id as datum
constexpr int32_t aniso_flag_base = 10;       // hgeo_flag from here: anisotropic
constexpr int32_t print_steps = 10;           // patch count lines at verb 10..19
// Both factors are above 1 so that the passes end short of 100%: 1 / 1.1 leaves them at 90%, and 1
// / 1.25 at 80%.
constexpr double progress_factor = 1.1;       // share of the progress taken by the passes
constexpr double progress_factor_repair = 1.25;  // the same when a self-intersection repair follows
constexpr int32_t degenerate_group = 3;       // quadrangles per degenerate group
constexpr int32_t kind_boundary = 2;          // get_degelem_vertices: a boundary neighbour
constexpr int32_t kind_pole = 3;              // ... the last interior point of a degenerate curve

void not_available(tvw *w, int32_t code, const char *what)
{
    tvw_set_error(w, source_file, __LINE__, code, "%s is not available in this version\n", what);
}

// The renumbering table has priority when it exists; otherwise the reference stored with the input
// patch is the face number.
int32_t face_of(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

bool has_periodicity(const tvw *w) { return w->services && w->services->has_periodicity; }

// A message with data through the data hook, else as a plain message.
void send_with_data(tvw *w, int32_t code, const int32_t *integers, int32_t ni, const double *reals, int32_t nr,
                    const char *text)
{
    if (w->message_with_data) {
        w->message_with_data(w->message_user, code, integers, ni, reals, nr, text);
        return;
    }
    tvw_send(w, code, text);
}

// A class map of the periodic faces: master face -> patch (0 none, -1 a
// patch that could not be meshed), by face number; null when the model has
// no periodicity.
struct class_map {
    // Indexed by face number from 1, hence the extra entry in `create`; entry 0 is unused because
    // `master` returns 0 for "no class". The struct owns the array, so an instance must not be
    // copied: both copies would free it.
    int32_t *at = nullptr;
    int32_t size = 0;
    bool create(tvw *w)
    {
        // Without periodicity the array stays null, which is success, and `master` then answers 0
        // for whatever patch is asked.
        if (!has_periodicity(w)) return true;
        size = w->services->face_count + 1;
        at = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(size), sizeof(int32_t)));
        if (!at) tvw_set_malloc_error(w, source_file, __LINE__, "class map", size);
        return at != nullptr;
    }
    int32_t master(const tvw *w, int32_t is) const
    {
        const int32_t m = at ? tvs_master_face(w, face_of(w, is)) : 0;
        // A master outside the table counts as no class, so callers can index `at` with a nonzero
        // result without a further check.
        return m >= 1 && m < size ? m : 0;
    }
    ~class_map() { norvane_free(at); }
};

// ---- MapMeshes ---------------------------------------------------------------

bool unset(const tvw_tvs_glo &g, int32_t v) { return g.vertices_xyz[3 * (v - 1)] == tvs_unset_position; }

// Overwrites a position already present, so callers that must keep an earlier one test `unset`
// first. Vertex v occupies three doubles from 3 * (v - 1); numbers outside 1..maxps are ignored.
void place_on_face(tvw *w, int32_t is, const double uv[2], int32_t v)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (v < 1 || v > g.maxps) return;
    tarnel_face_xyz(w, face_of(w, is), uv, g.vertices_xyz + 3 * (v - 1));
}

// Fills the table with a sentinel because `unset` decides from the x coordinate alone whether a
// vertex still needs a position. The count is 64-bit so that 3 * maxps cannot overflow, and one
// double is requested even for an empty table, since a zero-size request could return null and
// look like a failure.
void allocate_vertex_table(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const int64_t n = 3LL * (g.maxps > 0 ? g.maxps : 0);
    norvane_free(g.vertices_xyz);
    g.vertices_xyz = static_cast<double *>(norvane_malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(double)));
    if (!g.vertices_xyz) return tvw_set_malloc_error(w, source_file, __LINE__, "tvw->tvs_glo.vertices_xyz", n);
    for (int64_t k = 0; k < n; ++k) g.vertices_xyz[k] = tvs_unset_position;
}

// Must run before the patches are placed: vertices on shared curves get the curve's own 3D point,
// and the patches then leave them alone, so neighbouring faces agree exactly along the border.
void place_curve_vertices(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t igloc = 1; igloc <= g.C3D.nc; ++igloc) {
        const tsmo_curve &C = g.C3D.TC[igloc];
        if (!C.iglopc || !C.xyz) continue;
        for (int32_t k = 1; k <= C.np; ++k) {
            const int32_t v = C.iglopc[k];
            // The first curve to reach a vertex wins. A corner shared by several curves is written
            // once, and later curves skip it.
            if (v < 1 || v > g.maxps || !unset(g, v)) continue;
            std::memcpy(g.vertices_xyz + 3 * (v - 1), C.xyz + 3 * (k - 1), 3 * sizeof(double));
        }
    }
}

void allocate_references(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    norvane_free(g.vertices_refp);
    // Zeroed and one entry longer than maxps because vertices count from 1. Vertices after `npglo`
    // keep reference 0 unless a patch imposes one later.
    g.vertices_refp = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(g.maxps) + 1, sizeof(int32_t)));
    if (!g.vertices_refp)
        return tvw_set_malloc_error(w, source_file, __LINE__, "tvw->tvs_glo.vertices_refp", g.maxps + 1LL);
    if (!g.renump) return;
    for (int32_t p = 1; p <= g.npglo && p <= g.maxps; ++p) g.vertices_refp[p] = g.renump[p];
}

void place_own_vertices(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const ms &m = g.TC2D[is].ms2d;
    const int32_t *iglops = g.TC2D[is].iglops;
    // Evaluates the face at the vertex's u, v, but for unset vertices alone. Curve points keep
    // their position, and a global vertex met under two local numbers is placed from the first.
    for (int32_t k = 1; k <= m.np - box_corners; ++k) {
        const int32_t v = iglops[k];
        if (v >= 1 && v <= g.maxps && unset(g, v)) place_on_face(w, is, m.P + 2 * (k - 1), v);
    }
}

// A degenerate group with one pole neighbour: no boundary neighbour places
// the common vertex between its two neighbours in a quadrangle free of the
// pole; one boundary neighbour is placed at its own u, v.
void place_degenerate_groups(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &P = g.TC2D[is];
    const ms &m = P.ms2d;
    if (!m.degelem || !m.F) return;
    for (int32_t d = 0; d < m.ndegelem; ++d) {
        const int32_t *group = m.degelem + degenerate_group * d;
        int32_t v[4], kinds[4];
        // Entry 0 of v is the vertex common to the group and entries 1 to 3 are its neighbours,
        // with their kinds in the same places. A group that cannot be analysed is skipped and its
        // error dropped, leaving its vertices where place_own_vertices put them.
        get_degelem_vertices(w, is, group, v, kinds);
        if (w->err.status) {
            tvw_clear_error(w);
            continue;
        }
        int32_t poles = 0, boundary = 0, pole = 0, boundary_vertex = 0;
        for (int j = 1; j <= 3; ++j) {
            if (kinds[j] == kind_pole) ++poles, pole = v[j];
            if (kinds[j] == kind_boundary) ++boundary, boundary_vertex = v[j];
        }
        // With no pole or several, or with two or more boundary neighbours, neither rule applies
        // and the group stays as it is.
        if (poles != 1 || boundary > 1) continue;
        double uv[2];
        int32_t placed = 0;
        if (boundary == 1) {
            placed = boundary_vertex;
            uv[0] = m.P[2 * (placed - 1)], uv[1] = m.P[2 * (placed - 1) + 1];
        } else {
            for (int q = 0; q < degenerate_group && !placed; ++q) {
                const int32_t *f = m.F + 4 * (group[q] - 1);
                int32_t at = -1;
                bool with_pole = false;
                for (int c = 0; c < 4; ++c) {
                    if (f[c] == v[0]) at = c;
                    if (f[c] == pole) with_pole = true;
                }
                if (with_pole || at < 0) continue;
                // The corners before and after the common vertex, cyclically: when it is corner 0
                // they are corners 3 and 1. The midpoint of their u, v becomes its parameter
                // point.
                const int32_t a = f[(at + 3) % 4], b = f[(at + 1) % 4];
                uv[0] = 0.5 * (m.P[2 * (a - 1)] + m.P[2 * (b - 1)]);
                uv[1] = 0.5 * (m.P[2 * (a - 1) + 1] + m.P[2 * (b - 1) + 1]);
                placed = v[0];
            }
        }
        // Replaces the position given earlier by place_own_vertices, so this step must come after
        // it. `placed` is still 0 when each of the group's quadrangles contains the pole, and then
        // nothing moves.
        if (placed >= 1 && placed <= m.np - box_corners) place_on_face(w, is, uv, P.iglops[placed]);
    }
}

// The copy patch is of patch p: its interior vertices moved from p's, its
// u, v on its own face.
void place_copy_vertices(tvw *w, int32_t is, int32_t p)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &S = g.TC2D[p];
    tsmo_patch &T = g.TC2D[is];
    // The copy has the local numbering of its source, so the same k names matching vertices in
    // both. The source must already have its positions, which holds because MapMeshes enters a
    // patch in the class map just before placing it.
    const int32_t n = S.ms2d.np - box_corners;
    if (n <= 0 || !S.iglops || !T.iglops) return;
    double c[3], R[9], t[3];
    map_periodic_edge_vertices(w, is, p, c, R, t);
    if (w->err.status) return;
    int32_t moved = 0;
    // Starts after the boundary vertices, whose positions come from the curves.
    for (int32_t k = S.npb + 1; k <= n; ++k) {
        const int32_t from = S.iglops[k], to = T.iglops[k];
        if (from < 1 || from > g.maxps || unset(g, from) || to < 1 || to > g.maxps)
            return tvw_set_error(w, source_file, __LINE__, 1, "MapMeshes: vertex %d of patch %d has no position\n",
                                 k, p);
        const double *x = g.vertices_xyz + 3 * (from - 1);
        const double d[3] = {x[0] - c[0], x[1] - c[1], x[2] - c[2]};
        double *y = g.vertices_xyz + 3 * (to - 1);
        // Computes y = R (x - c) + t with R stored by rows. With R the identity, c = (0, 0, 0) and
        // t = (5, 0, 0), the point (1, 2, 3) moves to (6, 2, 3).
        for (int r = 0; r < 3; ++r) y[r] = R[3 * r] * d[0] + R[3 * r + 1] * d[1] + R[3 * r + 2] * d[2] + t[r];
        ++moved;
    }
    // The 3D positions are complete at this point, so the u, v on the copy's own face can be
    // recovered from them. With no interior vertex moved there is nothing to recover.
    set_ms2d_points(w, is);
    if (w->err.status || moved == 0) return;
    const int status = recover_vertex_uv(w, is);
    if (w->err.status) return;
    if (status == -5) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "recover_vertex_uv: not enough memory\n");
    } else if (status != 0) {
        tvw_set_error(w, source_file, __LINE__, 1, "recover_vertex_uv: error %d for patch %d\n", status, is);
    }
}

void set_imposed_references(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &S = g.TSMO[is];
    const tsmo_patch &P = g.TC2D[is];
    // Imposed interior points are the first local vertices after the boundary: with npb = 40,
    // imposed point 1 is local vertex 41. Needs the table from allocate_references.
    if (!S.internes_refp) return;
    for (int32_t k = 1; k <= S.np && P.npb + k <= P.ms2d.np - box_corners; ++k) {
        const int32_t v = P.iglops[P.npb + k];
        if (v >= 1 && v <= g.maxps) g.vertices_refp[v] = S.internes_refp[k];
    }
}

void fill_sizemap(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    norvane_free(g.sizemap);
    g.sizemap = static_cast<double *>(norvane_malloc((static_cast<size_t>(g.maxps) + 1) * sizeof(double)));
    if (!g.sizemap) return tvw_set_malloc_error(w, source_file, __LINE__, "tvw->tvs_glo.sizemap", g.maxps + 1LL);
    // Vertices that get no size keep the unset marker, as does the unused entry 0. Where patches
    // share a vertex, the patch with the highest number decides its size.
    for (int32_t v = 0; v <= g.maxps; ++v) g.sizemap[v] = tvs_unset_position;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        if (!P.iglops || !P.hsiso.carte) continue;
        for (int32_t k = 1; k <= P.ms2d.np - box_corners && k <= P.hsiso.count; ++k) {
            const int32_t v = P.iglops[k];
            if (v >= 1 && v <= g.maxps) g.sizemap[v] = P.hsiso.carte[k];
        }
    }
}

// ---- generate_mesh -----------------------------------------------------------

void check_size_modes(tvw *w)
{
    // At least one flag must be set, and an anisotropic geometric size cannot be combined with a
    // physical one: hphy_flag 0 with hgeo_flag 10 passes, hphy_flag 1 with hgeo_flag 10 is
    // refused.
    const tvs_env &t = w->tvsenv;
    if (t.hphy_flag == 0 && t.hgeo_flag == 0)
        return tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "generate_mesh: hphy_flag = hgeo_flag = 0\n");
    if (t.hphy_flag != 0 && t.hgeo_flag >= aniso_flag_base)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "generate_mesh: hphy_flag %d != 0 and hgeo_flag %d aniso\n", t.hphy_flag, t.hgeo_flag);
}

void build_model(tvw *w)
{
    // A pass without a background starts from the continuous model; the later gradation passes
    // start from the discrete one.
    if (w->tvsenv.background == 0) return init_mesh_cont(w);
    init_mesh_disc(w);
}

void discretize_curves(tvw *w)
{
    const tvs_env &t = w->tvsenv;
    // A workspace without services also takes this branch, and ends in the error below because it
    // has no line mesher context.
    if (!w->services || !w->services->use_deprecated_lineic_mesher) {
        dcm_context *line = w->services ? w->services->line_mesher_context : nullptr;
        if (!line) return not_available(w, 1, "the curves of the line mesher");
        // the line mesher's last run is that of the last gradation iteration
        if (w->intermediate_pass)
            line->options &= ~DCM_FINAL_RUN;
        else
            line->options |= DCM_FINAL_RUN;
        if (tarnel_line_mesher_curves(w) != 0) return;
    } else {
        create_mc3d(w);
        if (w->err.status) return;
        if (t.direct_curve != 0)
            return tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "direct_curve %d\n", t.direct_curve);
        // Needs the curves just built by create_mc3d, and the check rounds in turn need its patch
        // boundaries. Their time is summed over the passes.
        create_tc2d(w);
        if (w->err.status) return;
        const double since = nv_wall_clock_seconds();
        tvs_boundary_check_rounds(w);
        w->check_rounds_seconds += nv_wall_clock_seconds() - since;
    }
}

// ---- Element type per face -------------------------------------------------
//
// With a per-face element generation every patch is meshed with its face's
// choice: triangles or quad-dominant quadrangles.

constexpr int32_t face_choice_triangles = 0;
constexpr int32_t face_choice_quadrangles = 1;

// Null means one element for the whole model; callers use this as the test for per-face
// generation. The table is indexed by face number from 1.
const int32_t *face_element_choices(const tvw *w)
{
    const tvs_services *s = w->services;
    return s && s->local_elements && s->tables ? s->tables->face_element_types : nullptr;
}

// The two settings blocks must stay in step, and generate_mesh_patch compares the element of a
// finished mesh with the one in `tvsenv`.
void set_element_names(tvw *w, const char *name)
{
    std::snprintf(w->tvsenv.element, sizeof w->tvsenv.element, "%s", name);
    std::snprintf(w->env.element, sizeof w->env.element, "%s", name);
}

// The patch's face choice becomes the element of both settings blocks; a
// choice other than the two known ones leaves them as they are.
void set_patch_element(tvw *w, int32_t is)
{
    const int32_t *choice = face_element_choices(w);
    if (!choice) return;
    const int32_t face = face_of(w, is);
    if (face < 1 || face > w->services->tables->face_count) return;
    if (choice[face] == face_choice_triangles) set_element_names(w, "p1");
    if (choice[face] == face_choice_quadrangles) set_element_names(w, "q1.0");
}

// The expected counts of every patch mesh and the input arrays of the
// triangle mesher for the largest.
void prepare_patch_arrays(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // The arrays are allocated once and reused for the patches in turn, so the maximum of each
    // count is kept separately; the largest vertex and edge counts may come from different
    // patches.
    kvtms_input_counts counts{0, 0, 0, 0};
    for (int32_t is = 1; is <= g.ns; ++is) {
        // Set before counting, so that the counts are made under the patch's own element.
        set_patch_element(w, is);
        set_patch_boundary_counts(w, is);
        if (w->err.status) return;
        if (g.TC2D[is].ms2d.np > counts.vertices) counts.vertices = g.TC2D[is].ms2d.np;
        if (g.TC2D[is].ms2d.nedge > counts.edges) counts.edges = g.TC2D[is].ms2d.nedge;
    }
    if (w->tvsenv.background == 1 && g.BACKTC2D)
        for (int32_t is = 1; is <= g.ns; ++is) {
            set_patch_element(w, is);
            const ms &B = g.BACKTC2D[is].ms2d;
            if (B.np > counts.background_vertices) counts.background_vertices = B.np;
            if (B.ne > counts.background_elements) counts.background_elements = B.ne;
        }
    // per-face elements: the arrays are sized for quadrangles
    const bool per_face = face_element_choices(w) != nullptr;
    if (per_face) set_element_names(w, "q1.0");
    // Full quadrangle elements get twice the edge room: 300 edges become 600. Per-face generation
    // is not doubled, as its name was just set to "q1.0".
    if (!std::strcmp(w->tvsenv.element, "q1.1") || !std::strcmp(w->tvsenv.element, "q2.1")) counts.edges *= 2;
    if (w->env.communication != 1) kvtms_alloc_input(w, &counts);
    // Restores a defined starting element after the sizing; mesh_patches sets the face's choice
    // again before each patch.
    if (per_face) set_element_names(w, "p1");
}

void advance_progress(tvw *w)
{
    const double total = w->progress_total;
    const int64_t c = w->progress_count;
    if (total > 0.0) {
        const double before = std::floor(static_cast<double>(c) * 100.0 / total);
        const double after = std::floor(static_cast<double>(c + 1) * 100.0 / total);
        // Reports when the whole percentage changes, not per patch. With a total of 1100, going
        // from 10 to 11 patches moves from 0.9 to 1.0 and sends 1%; the next ten patches send
        // nothing.
        if (before != after) {
            char text[64];
            std::snprintf(text, sizeof text, "progress : %.2lf%%\n", after);
            send_with_data(w, message_progress, nullptr, 0, &after, 1, text);
        }
    }
    w->progress_count = c + 1;
}

// The patches from `from` on are left unmeshed after an interruption.
void mark_interrupted(tvw *w, int32_t from)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Includes the interrupted patch itself. Its partial mesh is dropped, and the error is then
    // cleared so that generate_mesh goes on to place the patches finished earlier.
    for (int32_t is = from; is <= g.ns; ++is) {
        tsmo_patch &P = g.TC2D[is];
        tsmo_patch_free(w, &P);
        tsmo_patch_init(w, &P, 0);
        P.status = TVW_ERR_INTERRUPTION;
        std::snprintf(P.ms2d.element, sizeof P.ms2d.element, "%s", w->tvsenv.element);
    }
    tvw_clear_error(w);
}

// Patch is of a class whose first patch p was meshed (p -1: it was not)
// takes a copy of p's mesh.  False when the pass ends (a failed copy: its
// error, after the patch is numbered).
bool copy_patch(tvw *w, int32_t is, int32_t p)
{
    tsmo_patch &P = w->tvs_glo.TC2D[is];
    const int32_t face = face_of(w, is);
    // The class's first patch failed, so there is no mesh to copy. This is not an error of the
    // pass: the patch is marked with status 1 and the caller goes on.
    if (p == -1) {
        tvw_sendf(w, 0, "Periodic patch %d not meshed\n", face);
        P.status = 1;
        P.ms2d.np = 0;
        return true;
    }
    put_ms(w, is, p, w->tvsenv.background);
    if (!w->err.status) {
        P.status = 0;
        return true;
    }
    char text[96];
    std::snprintf(text, sizeof text, "The CAD face with id %d cannot be meshed\n", face);
    send_with_data(w, message_failed_face, &face, 1, nullptr, 0, text);
    // SetIglops needs a clear error record, so the copy's error is set aside and put back
    // afterwards. If the numbering fails as well, its own error stands instead.
    const tvw_error kept = w->err;
    P.status = kept.status;
    tvw_clear_error(w);
    SetIglops(w, is);
    if (!w->err.status) w->err = kept;
    return false;
}

void mesh_patches(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Ascending order matters: the first patch of a class is meshed and later ones copy it. If
    // patches 3 and 7 share a master, patch 3 is stored in the map and patch 7 copies from it; if
    // patch 3 failed, -1 is stored and patch 7 is skipped.
    class_map classes;
    if (!classes.create(w)) return;
    for (int32_t is = 1; is <= g.ns; ++is) {
        set_patch_element(w, is);
        advance_progress(w);
        if (w->stop) return tvw_set_error(w, source_file, __LINE__, 1, "generate_mesh: stop asked\n");
        const int32_t master = classes.master(w, is);
        if (master && classes.at[master] != 0) {
            if (!copy_patch(w, is, classes.at[master])) return;
            // Such a patch has no mesh, so it is passed over without numbering.
            if (g.TC2D[is].status == 1 && classes.at[master] == -1) continue;
        } else {
            generate_mesh_patch(w, is);
            if (w->err.status == TVW_ERR_INTERRUPTION) return mark_interrupted(w, is);
            if (master) {
                // Judged by the mesh and not by `w->err`, because generate_mesh_patch has already
                // cleared an ordinary failure and emptied the patch.
                const bool meshed = g.TC2D[is].ms2d.P != nullptr;
                if (!meshed) tvw_sendf(w, 0, "Periodic patch %d not meshed\n", face_of(w, is));
                classes.at[master] = meshed ? is : -1;
            }
        }
        // Numbers the patch before the next one is treated.
        SetIglops(w, is);
        if (w->err.status) return;
    }
}

}  // namespace

// Rebuilds the vertex and reference tables from scratch, so it can be called again after the
// meshes change. Positions are set in order of authority: curve points, then copies or the patch's
// own u, v, then the corrections near degenerate curves.
void MapMeshes(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->env.verb >= verb_banner)
        tvw_sendf(w, 0, "MapMeshes: number of vertices on the surface (maxps) %d\n", g.maxps);
    allocate_vertex_table(w);
    if (w->err.status) return;
    place_curve_vertices(w);
    allocate_references(w);
    if (w->err.status) return;
    class_map classes;
    if (!classes.create(w)) return;
    for (int32_t is = 1; is <= g.ns && g.TC2D; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        const int32_t master = classes.master(w, is);
        // This map is separate from the one used while meshing: it holds the first patch of the
        // class that has a usable mesh, so a class whose first patch failed is served by the next
        // one that succeeded.
        if (master && classes.at[master] > 0 && classes.at[master] != is) {
            place_copy_vertices(w, is, classes.at[master]);
            if (w->err.status) return;
            if (P.iglops && P.ms2d.np > box_corners) set_imposed_references(w, is);
            continue;
        }
        if (!P.iglops || !P.ms2d.P || P.ms2d.np <= box_corners) continue;
        if (master && classes.at[master] == 0) classes.at[master] = is;
        place_own_vertices(w, is);
        place_degenerate_groups(w, is);
        set_imposed_references(w, is);
    }
    if (w->tvsenv.decim) fill_sizemap(w);
}

void generate_mesh_patch(tvw *w, int32_t is)
{
    tvs_env &t = w->tvsenv;
    kv2d_env &e = w->env;
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t verb = t.verb;
    const int32_t face = face_of(w, is);
    // Raises the verbosity for the one face whose intermediate files are wanted. The saved value
    // is put back at the end of the function, on failure too.
    if (t.intermedfile == 1 && face == t.refs) t.verb = e.verb = verb_intermediate;
    if (e.verb >= verb_detail) {
        tvw_sendf(w, 0, "%d/%d domain mesh\n", is, g.ns);
    } else if (e.verb >= verb_banner) {
        // Gives about ten lines for a large model: 57 patches print at 5, 10, 15 and so on, while
        // 15 patches print one line each because the step is at least 1.
        const int32_t step = g.ns / print_steps > 1 ? g.ns / print_steps : 1;
        if (is == 1 && step != 1) tvw_sendf(w, 0, "print step %d   total %d\n", step, g.ns);
        if (is % step == 0) tvw_sendf(w, 0, "%d/%d domain mesh\n", is, g.ns);
    }
    tsmo_patch &P = g.TC2D[is];
    P.side = g.TSMO[is].side;
    P.surforient = g.TSMO[is].surforient;
    // A patch without curves is a valid empty result with status 0, not a failure.
    if (P.nc == 0) {
        if (e.verb >= verb_detail) tvw_send(w, 0, "generate_mesh: empty domain\n");
        P.ms2d.np = 0;
        P.ms2d.ne = 0;
        P.status = 0;
    } else {
        if (t.background == 1) {
            create_ms2d_disc(w, is);
        } else {
            create_ms2d_cont(w, is);
        }
        // A mesh made of another element than the one requested is turned into a patch failure and
        // handled below like the others.
        if (!w->err.status && std::strcmp(P.ms2d.element, t.element) != 0)
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "generate_mesh: element \"%s\" should be \"%s\"",
                          P.ms2d.element, t.element);
        if (!w->err.status) P.status = 0;
    }
    if (w->err.status) {
        char text[96];
        std::snprintf(text, sizeof text, " The CAD face with id %d cannot be meshed\n", face);
        send_with_data(w, message_failed_face, &face, 1, nullptr, 0, text);
        if (e.verb >= verb_error_report) {
            tvw_sendf(w, 0, "generate_mesh: error for patch %d (refs %d):\n", is, face);
            print_error_record(w);
        } else if (e.verb >= verb_error_line) {
            tvw_sendf(w, 0, "generate_mesh: error %d for patch %d (refs %d)\n", w->err.status, is, face);
        }
        // An ordinary failure ends here: its code moves to the patch's status and the record is
        // cleared, so the caller continues. The code is read first because the clearing would lose
        // it. An interruption stays in the record, where mesh_patches looks for it.
        if (w->err.status != TVW_ERR_INTERRUPTION) {
            const int32_t code = w->err.status;
            tsmo_patch_free(w, &P);
            tsmo_patch_init(w, &P, 0);
            P.status = code;
            std::snprintf(P.ms2d.element, sizeof P.ms2d.element, "%s", t.element);
            tvw_clear_error(w);
        }
    }
    t.verb = e.verb = verb;
}

void generate_mesh(tvw *w)
{
    const kv2d_env &e = w->env;
    check_size_modes(w);
    // Order matters: the curves need the model, and the patch arrays need the boundaries the
    // curves give.
    if (!w->err.status) build_model(w);
    if (!w->err.status) discretize_curves(w);
    if (w->err.status) return;
    if (e.verb >= verb_banner) tvw_send(w, 0, "Mesh the parametric domains\n");
    prepare_patch_arrays(w);
    // A nonzero thread count is accepted on periodic models and refused on others. The error skips
    // the meshing but not the release of the arrays below.
    if (!w->err.status && w->tvsenv.number_of_threads != 0 && !has_periodicity(w))
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number_of_threads = %d\n", w->tvsenv.number_of_threads);
    if (!w->err.status) {
        if (e.verb >= verb_banner) {
            tvw_send(w, 0, "\n-------- domain mesh begin - ");
            print_local_time(w);
        }
        const double since = nv_wall_clock_seconds();
        mesh_patches(w);
        w->patch_meshing_seconds += nv_wall_clock_seconds() - since;
        if (e.verb >= verb_banner) {
            tvw_send(w, 0, "-------- domain mesh end   - ");
            print_local_time(w);
            tvw_send(w, 0, "\n");
        }
    }
    // Comes before the error test so that the input arrays are released on failure too; the
    // condition mirrors the one for their allocation.
    if (e.communication != 1) kvtms_free_input(w);
    if (w->err.status) return;
    if (e.verb >= verb_banner) tvw_send(w, 0, "Map the 2D meshes to the 3D space\n");
    MapMeshes(w);
}

namespace {

void start_progress(tvw *w)
{
    const tvs_services *s = w->services;
    // Triangles meshed patch by patch use the smaller factor even when intersection correction is
    // on.
    const bool to_decimation = s && s->patch_independent && !std::strcmp(w->tvsenv.element, "p1");
    const double f = s && s->correct_surface_intersections && !to_decimation ? progress_factor_repair
                                                                               : progress_factor;
    // One unit per patch and pass, enlarged by the factor: 2 gradation iterations on 100 patches
    // give 3 * 100 * 1.1 = 330, and the passes stop at 300, shown as 90%.
    w->progress_total = (w->tvsenv.gradation_iterations + 1.0) * w->tvs_glo.ns * f;
    w->progress_count = 0;
    const double zero = 0.0;
    send_with_data(w, message_progress, nullptr, 0, &zero, 1, "progress : 0%\n");
}

// The previous pass becomes the background of the next one.
void move_to_background(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // The older background must go first, or its arrays would be lost when the structure is
    // overwritten.
    tsmo_patch_free(w, &g.BACKC3D);
    g.BACKC3D = g.C3D;
    // The assignment above handed the arrays to BACKC3D. Zeroing C3D makes it forget them, so that
    // they have one owner and are not freed twice.
    std::memset(&g.C3D, 0, sizeof g.C3D);
    tsmo_patch_init(w, &g.C3D, 0);
    if (g.BACKTC2D) {
        for (int32_t is = 1; is <= g.ns; ++is) tsmo_patch_free(w, &g.BACKTC2D[is]);
        norvane_free(g.BACKTC2D);
    }
    g.BACKTC2D = g.TC2D;
    // The patches now belong to the background; the next pass must build its own array.
    g.TC2D = nullptr;
}

void gradation_passes(tvw *w)
{
    tvs_env &t = w->tvsenv;
    kv2d_env &e = w->env;
    const int32_t N = t.gradation_iterations;
    const char *banner = "\n-------- Creating a mesh with gradation %g, iteration %d/%d\n";
    if (e.verb >= verb_banner) tvw_sendf(w, 0, banner, e.gradation, 0, N);
    // `rigid` is forced to 1 for the passes before the last one and gets its requested value back
    // for the last. With N = 2 there are three passes: 0 and 1 run with 1, and pass 2 with the
    // setting.
    const int32_t rigid = t.rigid;
    e.rigid = t.rigid = 1;
    generate_mesh(w);
    if (w->err.status) return;
    // Set after the first pass, since from here on there is a previous mesh to take sizes from.
    t.background = 1;
    for (int32_t i = 1; i <= N; ++i) {
        if (e.verb >= verb_banner) tvw_sendf(w, 0, banner, e.gradation, i, N);
        if (i == N) e.rigid = t.rigid = rigid;
        move_to_background(w);
        if (w->err.status) return;
        // The two flags are opposites and must be set before the pass, as discretize_curves reads
        // `intermediate_pass` to tell the line mesher whether this is its final run.
        if (w->services) w->services->last_pass = i == N ? 1 : 0;
        w->intermediate_pass = i == N ? 0 : 1;
        generate_mesh(w);
        if (w->err.status) return;
    }
}

}  // namespace

void tvs_mesh(tvw *w)
{
    const tvs_env &t = w->tvsenv;
    const kv2d_env &e = w->env;
    if (e.verb >= verb_banner) {
        tvw_send(w, 0, "\n-------- tvs_mesh - ");
        print_local_time(w);
    }
    start_progress(w);
    // Reset here and not in generate_mesh, so that the times add up over the gradation passes.
    w->check_rounds_seconds = w->patch_meshing_seconds = 0.0;
    // Physical size modes 3 and 5 get a single pass even when gradation iterations are requested.
    if (t.gradation_iterations != 0 && t.hphy_flag != 3 && t.hphy_flag != 5) {
        gradation_passes(w);
    } else {
        if (e.verb >= verb_banner) tvw_send(w, 0, "Creating a mesh\n");
        generate_mesh(w);
    }
    if (w->err.status) return;
    if (t.coincident && !has_periodicity(w)) {
        repair_coincident(w);
        // The repair works on the finished meshes, so positions and references are computed again
        // from the result. Periodic models skip this branch and go on to the vertex ids.
        if (!w->err.status) MapMeshes(w);
        return;
    }
    if (!has_periodicity(w)) return;
    // Runs last, once the final pass has numbered and placed the vertices.
    const int status = assign_periodic_vertex_ids(w);
    if (status == -5) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "assign_periodic_vertex_ids: not enough memory\n");
    } else if (status != 0) {
        tvw_set_error(w, source_file, __LINE__, 1, "assign_periodic_vertex_ids: error %d\n", status);
    }
}
