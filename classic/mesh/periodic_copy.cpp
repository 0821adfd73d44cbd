// Mesh copies for the periodic patches of the classic model.
#include "classic/mesh/periodic_copy.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "classic/mesh/patch_boundary.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/meshfiles.h"
#include "common/face_invert.h"
#include "common/geom.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"

namespace {

// Gives one patch of a periodicity class the mesh of another and supplies what is needed to place
// that copy in space and on its own face. Curves are paired first, by the CAD model's declarations
// or else by the edge classes; the resulting boundary map serves both the element copy and the
// computation of the rigid motion. On the copy, set_ms2d_points must run before recover_vertex_uv,
// which spreads u, v inwards from the boundary and reads the interior positions already present in
// `vertices_xyz`. Local point numbers and global vertex numbers both start at 1, and most failures
// are left in the workspace's error record.
const char *const source_file = "tavor_m";

constexpr int32_t box_corners = 4;        // the triangle mesher's box points, last in a patch mesh
constexpr int32_t failure = 1;            // the code of a copy that cannot be made
constexpr int32_t unknown_element = 98;   // recover_vertex_uv on an element it cannot walk
constexpr double near_origin = 1e-8;      // points this close to the frame's origin give no direction
constexpr double orthogonal_enough = 1e-8;  // |cos| at which the search for a second direction stops
constexpr double newton_tolerance = 1e-5;   // of the model's diagonal
constexpr int32_t newton_steps = 1000;      // invert_face_point's limit
constexpr int32_t verb_layers = 100;
constexpr int status_failed = -1;
constexpr int status_memory = -5;

// Uses the renumbering table when there is one, else the reference stored on the patch; the result
// indexes the services' face table.
int32_t face_of(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

// The position of member `value` in a class table and its class; false
// when no class holds it.
bool find_member(const tvs_classes &c, int32_t value, int32_t *cls, int32_t *at)
{
    // Class k occupies positions start[k] to start[k + 1] - 1, so `start` needs an entry one past
    // the last class. A value held by several classes is found in the first of them.
    if (!c.start || !c.members) return false;
    for (int32_t k = 1; k <= c.count; ++k)
        for (int32_t j = c.start[k]; j < c.start[k + 1]; ++j)
            if (c.members[j] == value) {
                *cls = k, *at = j;
                return true;
            }
    return false;
}

// A table without orientations counts as all 1, so the sign products in partner_curve then never
// report a reversal.
int32_t orientation_at(const tvs_classes &c, int32_t at) { return c.orientation ? c.orientation[at] : 1; }

// Returns the first curve carrying the edge; 0 is free to mean "not on this patch" because curves
// are numbered from 1.
int32_t curve_of_edge(const tsmo_patch &S, int32_t edge)
{
    for (int32_t jc = 1; jc <= S.nc; ++jc)
        if (S.TC[jc].refc == edge) return jc;
    return 0;
}

// The partner of curve ic of patch is on patch p among the edge
// periodicities the CAD model declares for its edge; 0 when none.
int32_t declared_partner(const tvw *w, int32_t is, int32_t ic, int32_t p, bool *reversed)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_services *s = w->services;
    const int32_t face = face_of(w, is);
    norvane_cad *cad = nullptr;
    // Face indices start at 1, so 0 and anything beyond `face_count` are refused before the table
    // is read. Each of these refusals returns 0, which sends partner_curve on to the edge classes
    // instead of raising an error.
    if (!s->face_table || face < 1 || face > s->face_count || !s->face_table[face] ||
        norvane_cad_face_get_cad(s->face_table[face], &cad) != 0 || !cad)
        return 0;
    const int32_t edge = g.TSMO[is].TC[ic].refc;
    int32_t count = 0;
    if (norvane_cad_get_edge_id_periodicity_count(cad, edge, &count) != 0) return 0;
    for (int32_t k = 1; k <= count; ++k) {
        // The two sides are only received because the call returns them; the choice rests on the
        // partner edge and the orientation.
        int32_t side = 0, partner_side = 0, partner = 0, orientation = 0;
        if (norvane_cad_get_edge_id_periodicity(cad, edge, k, &side, &partner_side, &partner, &orientation) != 0)
            continue;
        // An edge may have several declared partners, so the loop goes on until one lies on patch
        // p. An edge declared periodic with itself is skipped, since it would pair the curve with
        // its own edge.
        const int32_t jc = curve_of_edge(g.TSMO[p], partner);
        if (jc == 0 || partner == edge) continue;
        *reversed = orientation < 0;
        return jc;
    }
    return 0;
}

// The curve of patch p periodic to curve ic of patch is and whether it runs
// the other way: the CAD model's declaration, else the first other member
// of the edge's class on patch p; 0 when none.
int32_t partner_curve(const tvw *w, int32_t is, int32_t ic, int32_t p, bool *reversed)
{
    // A declaration takes precedence, and its direction is already in `reversed`; the class table
    // is searched only when it gives no curve on p.
    const int32_t declared = declared_partner(w, is, ic, p, reversed);
    if (declared) return declared;
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_classes &c = w->services->edge_classes;
    const int32_t edge = g.TSMO[is].TC[ic].refc;
    int32_t cls = 0, at = 0;
    if (!find_member(c, edge, &cls, &at)) return 0;
    for (int32_t j = c.start[cls]; j < c.start[cls + 1]; ++j) {
        // The edge itself is passed over, so two patches sharing this edge are not paired through
        // it. The direction comes from the product of the two orientations: -1 and 1 give -1,
        // reversed, while -1 and -1 give 1, the same way.
        if (c.members[j] == edge) continue;
        const int32_t jc = curve_of_edge(g.TSMO[p], c.members[j]);
        if (jc == 0) continue;
        *reversed = orientation_at(c, j) * orientation_at(c, at) < 0;
        return jc;
    }
    return 0;
}

// Global vertex v starts at offset 3 (v - 1), so vertex 1 is at 0 and vertex 5 at 12; the 64-bit
// product keeps large numbers from overflowing.
const double *vertex(const tvw_tvs_glo &g, int32_t v) { return g.vertices_xyz + 3 * (static_cast<int64_t>(v) - 1); }

double length(const double a[3]) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

void cross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// The orthonormal frame (rows) of the directions a and b; false when they
// are parallel or null.
bool frame_of(const double a[3], const double b[3], double F[9])
{
    double e1[3] = {a[0], a[1], a[2]}, e3[3], e2[3];
    const double la = length(e1);
    if (la <= 0.0) return false;
    for (double &x : e1) x /= la;
    cross(e1, b, e3);
    const double l3 = length(e3);
    if (l3 <= 0.0) return false;
    for (double &x : e3) x /= l3;
    cross(e3, e1, e2);
    for (int k = 0; k < 3; ++k) F[k] = e1[k], F[3 + k] = e2[k], F[6 + k] = e3[k];
    return true;
}

// One entry more than `size` lets the map be indexed directly by point numbers 1..size, with entry
// 0 unused. The entries start at 0, which means "no image", and the caller frees the map.
int32_t *new_map(tvw *w, int32_t size)
{
    auto *map = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(size > 0 ? size : 0) + 1, sizeof(int32_t)));
    if (!map) tvw_set_malloc_error(w, source_file, __LINE__, "periodic boundary map", size + 1LL);
    return map;
}

bool nodes_of_copy(tvw *w, const ms &source, ms &target, int32_t *nodes)
{
    const char *tavor = w->tvsenv.element, *kv2d = w->env.element;
    // For a triangle mesher the element name and node count follow the 2D element setting,
    // overwriting the name copied from the source: "p2" gives 6 nodes, anything else "p1" with 3.
    if (tavor[0] == 'p') {
        const bool p2 = !std::strcmp(kv2d, "p2");
        std::strcpy(target.element, p2 ? "p2" : "p1");
        *nodes = p2 ? 6 : 3;
        return true;
    }
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, source.element, numbers);
    if (w->err.status) return false;
    *nodes = numbers[1];
    // For quadrangles the count comes from the source's element name and must agree with the
    // setting: 4 nodes for a name beginning "q1", which covers "q1.0" and "q1.1", and 8 for any
    // other "q" name.
    const bool q1 = kv2d[0] == 'q' && kv2d[1] == '1';
    if (kv2d[0] != 'q' || *nodes != (q1 ? 4 : 8)) {
        tvw_set_error(w, source_file, __LINE__, failure, "put_ms: element %s nodes_per_element %d\n", source.element,
                      *nodes);
        return false;
    }
    return true;
}

}  // namespace

int32_t tvs_master_face(const tvw *w, int32_t face)
{
    if (!w->services) return 0;
    const tvs_classes &c = w->services->face_classes;
    int32_t cls = 0, at = 0;
    // A class's first member is its master, so a master face gets itself back.
    return find_member(c, face, &cls, &at) ? c.members[c.start[cls]] : 0;
}

void periodic_boundary_map(tvw *w, int32_t is, int32_t p, int32_t *map)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &T = g.TC2D[is], &S = g.TC2D[p];
    // `map` must have room for npb + 1 entries. They are cleared first, so that after an error, or
    // for a point no curve reaches, the entry reads 0.
    for (int32_t v = 0; v <= S.npb; ++v) map[v] = 0;
    for (int32_t ic = 1; ic <= T.nc; ++ic) {
        bool reversed = false;
        const int32_t jc = partner_curve(w, is, ic, p, &reversed);
        // Points are paired by rank along the two curves, which only works with equal counts; a
        // difference is treated like a missing partner.
        if (jc == 0 || T.TC[ic].np != S.TC[jc].np) {
            tvw_set_error(w, source_file, __LINE__, failure,
                          "periodic_boundary_map: curve %d of patch %d has no periodic curve in patch %d\n", ic, is, p);
            return;
        }
        const int32_t n = T.TC[ic].np;
        for (int32_t k = 1; k <= n; ++k) {
            // The rank runs backwards on the source when the curves are opposed: with n = 5, k = 1
            // takes source point 5, k = 2 takes point 4 and k = 5 takes point 1. A point shared by
            // two curves is written once for each, and the later curve's value stays.
            const int32_t v = patch_curve_point_number(S, jc, reversed ? n - k + 1 : k);
            if (v < 1 || v > S.npb) {
                tvw_set_error(w, source_file, __LINE__, failure, "periodic_boundary_map: point %d of patch %d\n", v, p);
                return;
            }
            map[v] = patch_curve_point_number(T, ic, k);
        }
    }
}

void put_ms(tvw *w, int32_t is, int32_t p, int32_t background)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Only a background of exactly 1 asks for the previous pass, and then patch is must have
    // status 0 there.
    if (background == 1 && (!g.BACKTC2D || g.BACKTC2D[is].status != 0)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "put_ms: nonzero status for background patch %d\n", is);
        return;
    }
    tsmo_patch &T = g.TC2D[is];
    const tsmo_patch &S = g.TC2D[p];
    // Interior numbers begin at npb + 1. They can be copied unchanged only if both patches have
    // the same npb; otherwise a source interior number could name a boundary point of the target.
    if (T.npb != S.npb || g.TSMO[is].np != g.TSMO[p].np) {
        tvw_set_error(w, source_file, __LINE__, failure, "put_ms: patch %d has %d boundary points, patch %d has %d\n",
                      is, T.npb, p, S.npb);
        return;
    }
    ms &M = T.ms2d;
    // The old mesh is released before the header fields are copied; F and FRef are then allocated
    // afresh, so the two patches share no arrays.
    clear_ms(&M);
    std::memcpy(M.element, S.ms2d.element, sizeof M.element);
    M.dimension = S.ms2d.dimension;
    M.nsubdomain = S.ms2d.nsubdomain;
    M.np = S.ms2d.np;
    M.ne = S.ms2d.ne;
    int32_t *map = new_map(w, S.npb);
    if (!map) return;
    periodic_boundary_map(w, is, p, map);
    int32_t nodes = 0;
    if (!w->err.status && nodes_of_copy(w, S.ms2d, M, &nodes)) {
        const int64_t entries = static_cast<int64_t>(nodes) * M.ne;
        M.F = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(entries > 0 ? entries : 1), sizeof(int32_t)));
        M.FRef = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(M.ne) + 1, sizeof(int32_t)));
        if (!M.F) {
            tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->F", entries);
        } else if (!M.FRef) {
            tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->FRef", M.ne + 1LL);
        } else {
            for (int64_t k = 0; k < entries && !w->err.status; ++k) {
                const int32_t v = S.ms2d.F[k];
                // Only boundary numbers are translated. With npb = 20, node 7 becomes map[7],
                // while node 25 stays 25, as do the box points at the end of the numbering. A
                // boundary node whose map entry is 0 stops the loop through the error status.
                M.F[k] = v >= 1 && v <= S.npb ? map[v] : v;
                if (v >= 1 && v <= S.npb && map[v] == 0)
                    tvw_set_error(w, source_file, __LINE__, failure, "put_ms: point %d of patch %d has no image\n", v,
                                  p);
            }
            // FRef is indexed from 1 by element, unlike F, whose entries start at 0.
            for (int32_t e = 1; e <= M.ne; ++e) M.FRef[e] = S.ms2d.FRef[e];
        }
    }
    norvane_free(map);
    // The sizes are copied only when `decim` is set, and not after an error.
    if (w->err.status || !w->tvsenv.decim) return;
    tsmo_size &hs = T.hsiso;
    norvane_free(hs.carte);
    hs.kind = 1;
    // The box points carry no size: a mesh with np = 104 gets 100 entries, numbered from 1.
    // Entries beyond the source's own count stay 0 from the allocation.
    hs.count = M.np - box_corners > 0 ? M.np - box_corners : 0;
    hs.carte = static_cast<double *>(norvane_calloc(static_cast<size_t>(hs.count) + 1, sizeof(double)));
    if (!hs.carte) return tvw_set_malloc_error(w, source_file, __LINE__, "hsiso->carte", hs.count + 1LL);
    for (int32_t k = 1; k <= hs.count && S.hsiso.carte && k <= S.hsiso.count; ++k) hs.carte[k] = S.hsiso.carte[k];
}

// Builds one frame from three boundary points of the source and another from their images, then
// solves for the rotation between them. Both patches' boundary vertices must already be in
// `vertices_xyz`. The outputs are complete only if no error was recorded, since c and t are filled
// before the later checks.
void map_periodic_edge_vertices(tvw *w, int32_t is, int32_t p, double c[3], double R[9], double t[3])
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &S = g.TC2D[p];
    // the source curve on the longest global curve
    int32_t chosen = 0;
    // The last entry of `s3d` serves as the curve's length. Starting from -1 lets a curve of
    // length 0 still be chosen, and curves with fewer than two points are left out because the
    // first direction needs two.
    double longest = -1.0;
    for (int32_t jc = 1; jc <= S.nc; ++jc) {
        const tsmo_curve &C = g.C3D.TC[S.TC[jc].refc];
        const double s = C.s3d && C.np >= 1 ? C.s3d[C.np] : 0.0;
        if (S.TC[jc].np >= 2 && s > longest) longest = s, chosen = jc;
    }
    int32_t *map = new_map(w, S.npb);
    if (!map) return;
    periodic_boundary_map(w, is, p, map);
    // Each failure after the map has been built goes through here, so that the map is freed
    // together with the error.
    auto fail = [&](const char *what) {
        tvw_set_error(w, source_file, __LINE__, failure, "map_periodic_edge_vertices: %s for patches %d and %d\n",
                      what, is, p);
        norvane_free(map);
    };
    if (w->err.status) return norvane_free(map);
    if (chosen == 0) return fail("no curve");
    const int32_t *source = S.iglops, *target = g.TC2D[is].iglops;
    // Both accessors take a boundary number of the source; the target one passes through `map`
    // first, so map[v] must be nonzero before it is used.
    auto source_at = [&](int32_t v) { return vertex(g, source[v]); };
    auto target_at = [&](int32_t v) { return vertex(g, target[map[v]]); };
    const int32_t v0 = patch_curve_point_number(S, chosen, 1), v1 = patch_curve_point_number(S, chosen, 2);
    if (map[v0] == 0 || map[v1] == 0) return fail("no image of the first curve");
    double a[3], a2[3];
    for (int k = 0; k < 3; ++k) {
        // c and t are the same point on the two patches, which makes x = c land exactly on t
        // whatever the rotation.
        c[k] = source_at(v0)[k], t[k] = target_at(v0)[k];
        a[k] = source_at(v1)[k] - c[k], a2[k] = target_at(v1)[k] - t[k];
    }
    const double la = length(a);
    if (la <= 0.0) return fail("a null first direction");
    // the boundary point seen from c most nearly across a
    int32_t best = 0;
    double best_cos = 2.0;
    // Keeps the point with the smallest |cos| against a, since a nearly parallel second direction
    // would make the frame's normal inaccurate. The search ends early once the directions are
    // practically perpendicular. Starting at 2, above any cosine, makes the first usable point a
    // candidate.
    for (int32_t v = 1; v <= S.npb && best_cos > orthogonal_enough; ++v) {
        double d[3];
        for (int k = 0; k < 3; ++k) d[k] = source_at(v)[k] - c[k];
        const double ld = length(d);
        if (ld < near_origin || map[v] == 0) continue;
        const double cosine = std::fabs((d[0] * a[0] + d[1] * a[1] + d[2] * a[2]) / (ld * la));
        if (cosine < best_cos) best_cos = cosine, best = v;
    }
    if (best == 0) return fail("no second direction");
    double b[3], b2[3], F[9], F2[9];
    for (int k = 0; k < 3; ++k) b[k] = source_at(best)[k] - c[k], b2[k] = target_at(best)[k] - t[k];
    if (!frame_of(a, b, F) || !frame_of(a2, b2, F2)) return fail("a flat frame");
    // R F^T = F2^T: row i of R solves F r = column i of F2^T (row i of F2 read down)
    for (int i = 0; i < 3; ++i) {
        // R must take each source direction to its target direction. Component i of the three
        // target directions is therefore the right-hand side, and the rows of F, dotted with row i
        // of R, must give it. If the source frame is the x, y, z axes, row i of R is simply this
        // right-hand side.
        const double rhs[3] = {F2[i], F2[3 + i], F2[6 + i]};
        double r[3];
        if (solve_3x3(F, rhs, r) == 0.0) return fail("a singular frame");
        for (int k = 0; k < 3; ++k) R[3 * i + k] = r[k];
    }
    norvane_free(map);
}

void set_ms2d_points(tvw *w, int32_t is)
{
    tsmo_patch &T = w->tvs_glo.TC2D[is];
    ms &M = T.ms2d;
    // The box points get no u, v, and the allocation keeps room for at least one point so that an
    // empty mesh still has an array.
    const int32_t n = M.np - box_corners > 0 ? M.np - box_corners : 0;
    norvane_free(M.P);
    M.P = static_cast<double *>(norvane_calloc(2 * static_cast<size_t>(n > 0 ? n : 1), sizeof(double)));
    if (!M.P) return tvw_set_malloc_error(w, source_file, __LINE__, "TC2D[is].ms2d.P", 2LL * n);
    for (int32_t ic = 1; ic <= T.nc; ++ic) {
        const tsmo_curve &C = T.TC[ic];
        for (int32_t k = 1; k <= C.np && C.uv; ++k) {
            const int32_t v = patch_curve_point_number(T, ic, k);
            // Local numbers start at 1 and the pairs in P at 0, so point 3 is stored at 4 and 5.
            // Interior points stay at (0, 0) until recover_vertex_uv replaces them.
            if (v < 1 || v > n) continue;
            M.P[2 * (v - 1)] = C.uv[2 * (k - 1)];
            M.P[2 * (v - 1) + 1] = C.uv[2 * (k - 1) + 1];
        }
    }
}

namespace {

// The scratch arrays of recover_vertex_uv; the destructor frees them on every return, including
// those in the middle of a layer.
struct layer_work {
    int32_t *known = nullptr;  // 0 unknown, else the layer that found the point (boundary: 0 -> -1)
    int32_t *list = nullptr, *next = nullptr;
    ~layer_work()
    {
        norvane_free(known);
        norvane_free(list);
        norvane_free(next);
    }
};

// Inverts the position of interior point u of patch is from the u, v of
// known point from; 0 or the inversion's failure.
int place_point(tvw *w, int32_t is, norvane_cad_face *face, int32_t u, int32_t from, double tolerance)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &T = g.TC2D[is];
    // The neighbour's u, v is the starting guess, so `from` must already have its own. The first
    // derivatives there give the initial tangent, stored as an su, sv pair for each of x, y and z.
    double uv[2] = {T.ms2d.P[2 * (from - 1)], T.ms2d.P[2 * (from - 1) + 1]};
    double xyz[3], su[3], sv[3];
    int status = norvane_cad_face_surface(face, uv, xyz, su, sv, nullptr, nullptr, nullptr);
    if (status != 0) return status;
    double tangent[6] = {su[0], sv[0], su[1], sv[1], su[2], sv[2]};
    double *target = g.vertices_xyz + 3 * (static_cast<int64_t>(T.iglops[u]) - 1);
    int32_t steps = 0;
    status = invert_face_point(uv, face, target, tangent, tolerance, &steps);
    T.ms2d.P[2 * (u - 1)] = uv[0];
    T.ms2d.P[2 * (u - 1) + 1] = uv[1];
    if (status != 0) return 0;  // the u, v stays, the transformed position too
    norvane_cad_face_check_point_parametric_range(face, uv, nullptr);
    if (norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) return 0;
    // An inversion that used all its steps is accepted only if the surface point lies within
    // `periodic_tolerance` of the wanted position; otherwise the vertex keeps its position, though
    // its new u, v is kept.
    if (steps >= newton_steps) {
        double d[3] = {xyz[0] - target[0], xyz[1] - target[1], xyz[2] - target[2]};
        if (length(d) > w->periodic_tolerance) return 0;
    }
    // Moves the global vertex itself onto the surface, so the mesh position and the stored u, v
    // agree.
    for (int k = 0; k < 3; ++k) target[k] = xyz[k];
    return 0;
}

}  // namespace

// Walks the elements in layers: each one touching a point known from an earlier layer places its
// unknown nodes from that point. The inversion thus starts from a node of the same element rather
// than from an arbitrary place on the face.
int recover_vertex_uv(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &T = g.TC2D[is];
    const ms &M = T.ms2d;
    const tvs_services *s = w->services;
    const int32_t face_index = face_of(w, is);
    if (!s || !s->face_table || face_index < 1 || face_index > s->face_count || !s->face_table[face_index])
        return status_failed;
    norvane_cad_face *face = s->face_table[face_index];
    double box[3];
    for (int k = 0; k < 3; ++k) box[k] = g.bb_max[k] - g.bb_min[k];
    // The tolerance scales with the model: a bounding box with a diagonal of 200 gives 0.002.
    const double tolerance = newton_tolerance * length(box);
    if (std::strcmp(M.element, "p1") != 0 && std::strcmp(M.element, "q1.0") != 0 &&
        std::strcmp(M.element, "q1.1") != 0) {
        tvw_set_error(w, source_file, __LINE__, unknown_element, "error %d\n", unknown_element);
        return status_failed;
    }
    const int32_t corners = M.element[0] == 'q' ? 4 : 3;
    const int32_t n = M.np - box_corners;
    // With no interior points, or without the arrays set_ms2d_points and the numbering provide,
    // there is nothing to place and the result is success.
    if (n <= T.npb || !M.P || !T.iglops) return 0;
    layer_work k;
    k.known = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
    k.list = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(M.ne) + 1, sizeof(int32_t)));
    k.next = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(M.ne) + 1, sizeof(int32_t)));
    if (!k.known || !k.list || !k.next) return status_memory;
    for (int32_t v = 1; v <= T.npb; ++v) k.known[v] = -1;
    int32_t count = 0;
    // Elements whose reference is outside 1..nsubdomain lie outside the patch's domain and are not
    // used to reach points.
    for (int32_t e = 1; e <= M.ne; ++e)
        if (M.FRef[e] >= 1 && M.FRef[e] <= M.nsubdomain) k.list[count++] = e;
    int32_t missing = n - T.npb;
    for (int32_t layer = 1; missing > 0; ++layer) {
        if (w->env.verb >= verb_layers) tvw_sendf(w, 0, "nb_couche : %d\n", layer);
        int32_t later = 0;
        for (int32_t j = 0; j < count; ++j) {
            const int32_t *f = M.F + static_cast<int64_t>(corners) * (k.list[j] - 1);
            int32_t from = 0;
            // A point placed in the current layer cannot serve as a start until the next one: in
            // layer 2, marks -1 and 1 qualify but 2 does not.
            for (int32_t c = 0; c < corners && !from; ++c)
                if (f[c] >= 1 && f[c] <= n && k.known[f[c]] != 0 && k.known[f[c]] != layer) from = f[c];
            // An element with no usable start waits for the next layer. Any other is finished
            // after this pass, because all its nodes in range are then known.
            if (!from) {
                k.next[later++] = k.list[j];
                continue;
            }
            for (int32_t c = 0; c < corners; ++c) {
                const int32_t u = f[c];
                // A triangle stored as a quadrangle repeats a node; the second occurrence is
                // already marked, so `missing` drops only once for it.
                if (u < 1 || u > n || k.known[u] != 0) continue;
                const int status = place_point(w, is, face, u, from, tolerance);
                if (status != 0) return status;
                k.known[u] = layer;
                --missing;
            }
        }
        // If every element was put off, no later layer could differ, so stopping here prevents an
        // endless loop.
        if (later == count && missing > 0) return status_failed;  // points no element reaches
        // The postponed elements become the next layer's list, and the old list is reused as
        // storage.
        std::swap(k.list, k.next);
        count = later;
    }
    return 0;
}
