// The global curves of the classic road built from the classic line
// mesher's chains, their sizes, and the given discretizations of a discrete
// CAD model read into them.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "classic/input/classic_input.h"
#include "classic/input/input_common.h"
#include "classic/mesh/curve_discretization.h"
#include "classic/mesh/patch_boundary.h"
#include "classic/sizes/size_maps.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/status.h"

namespace {

const char *const source_file = "tarnel_session";

constexpr int OK = NORVANE_STATUS_OK;
constexpr int FAILED = NORVANE_STATUS_ERROR;
constexpr int NOMEM = NORVANE_STATUS_NOMEM;
constexpr int32_t verb_curves = 70;            // "curve %d/%d" lines
constexpr int32_t aniso_geometric_flag = 10;   // `hgeo_flag` from which the end sizes come from BACKC3D

template <typename T>
T *zeroed(long long count)
{
    // A count of zero or less still asks for one element, so callers can read null purely as an
    // allocation failure. Most arrays here are 1-based and pass n + 1, which leaves slot 0 unused.
    return static_cast<T *>(norvane_calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(T)));
}

double distance3(const double *a, const double *b)
{
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The CAD edge of patch curve (is, ic), or null.
norvane_cad_edge *patch_curve_edge(const tvw *w, int32_t is, int32_t ic)
{
    const tvs_services *s = w->services;
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!s || !s->face_table || !g.TSMO || is < 1 || is > g.ns || ic < 1 || ic > g.TSMO[is].nc) return nullptr;
    // A positive `refs` redirects to another patch's CAD face and a positive `iccad` to another
    // position on it; otherwise the patch's and curve's own indices serve. tvs_line_face_edge
    // applies the same rule, so the CAD edge and the mesher edge of a curve correspond. The face
    // table is indexed from 1 here.
    const int32_t face = g.TSMO[is].refs > 0 ? g.TSMO[is].refs : is;
    const int32_t position = g.TSMO[is].TC[ic].iccad > 0 ? g.TSMO[is].TC[ic].iccad : ic;
    if (face < 1 || face > s->face_count || !s->face_table[face]) return nullptr;
    norvane_cad_edge *edge = nullptr;
    if (norvane_cad_face_get_edge(s->face_table[face], position, &edge) != OK) return nullptr;
    return edge;
}

// The size at a point of a size curve: the background size of its vertex, or
// its own `carte`.
double background_size(const tvw *w, const tsmo_curve &B, int32_t k)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // Below the flag the size is looked up through the vertex number in the shared `backmap`; from
    // the flag on it is stored per point in the curve's own `carte`. Missing tables or a vertex
    // number below 1 give 0.0 rather than an error.
    if (w->tvsenv.hgeo_flag < aniso_geometric_flag) {
        const int32_t v = B.iglopc ? B.iglopc[k] : 0;
        return g.backmap && v >= 1 ? g.backmap[v] : 0.0;
    }
    return B.carte ? B.carte[k] : 0.0;
}

// The size positions that the sizes of F's global curve are read from: F's
// own, or those of a member of its edge group on the same CAD edge running
// the other way, measured from its far end (*reversed set, *length its last
// position).
const dcm_face_edge *size_source(const dcm_face_edge *F, bool *reversed, double *length)
{
    *reversed = false;
    *length = 0.0;
    // F is returned when it has its own positions, when it has no group to search, and also when
    // the search finds nothing. The result can therefore still lack `size_positions`, and the
    // caller has to test for that.
    if (F->size_positions || !F->first_segment || !F->first_segment->group) return F;
    const dcm_segment *first = F->first_segment;
    for (int32_t k = 0; k < first->group_count; ++k) {
        const dcm_segment *member = first->group[k];
        const dcm_face_edge *M = member ? member->face_edge : nullptr;
        // Only another edge with the same `id`, the opposite coorientation and at least one
        // position qualifies. The count must be positive because the last position is read as the
        // length just below.
        if (!M || M == F || M->id != F->id || !M->size_positions || M->size_integral_count < 1 ||
            M->coorientation == F->coorientation)
            continue;
        *reversed = true;
        *length = M->size_positions[M->size_integral_count - 1];
        return M;
    }
    return F;
}

// Position k (0-based) of the size source.
double source_position(const dcm_face_edge *E, bool reversed, double length, int32_t k)
{
    // Reading from the far end and subtracting the length turns the positions back into an
    // ascending run from 0. Positions 0, 1, 3 with length 3 become 0, 2, 3 for k = 0, 1, 2.
    return reversed ? std::fabs(E->size_positions[E->size_integral_count - 1 - k] - length)
                    : E->size_positions[k];
}

// Copies the fields of the first use into a global curve.
void copy_curve_fields(const tsmo_curve &r, tsmo_curve &G, int32_t igloc)
{
    G.refc = igloc;
    G.typc = r.typc, G.refp1 = r.refp1, G.refp2 = r.refp2, G.iccad = r.iccad;
    G.tmin = r.tmin, G.tmax = r.tmax;
    G.cycle = r.cycle, G.igloccad = r.igloccad, G.sens = r.sens;
}

// Walks the chain of F: point j of `count` takes point_a of segment j, the
// last point point_b of the last segment.  -1 when the chain does not have
// count - 1 segments.
template <typename Take>
int walk_chain(const dcm_context *context, const dcm_face_edge *F, int32_t count, Take take)
{
    // Segment j supplies its start point, and the end point of segment count - 1 closes the run,
    // so 4 points need 3 segments. `take` gets 1-based indices. A count of 1 succeeds without
    // calling `take`, which leaves the caller's zero-filled arrays as they are.
    const dcm_segment *segment = F->first_segment;
    int32_t j = 0;
    while (segment && j < count - 1) {
        take(++j, context->points[segment->point_a]);
        if (j == count - 1) take(count, context->points[segment->point_b]);
        segment = segment->next;
    }
    return j == count - 1 ? OK : FAILED;
}

// Builds global curve igloc from its first use: copies the descriptive fields, walks the mesher
// chain for coordinates and arc lengths, then has set_carte_mc3d compute the sizes. g.C3D must
// already be initialised for g.ncglo curves. NOMEM is returned directly when an array cannot be
// allocated; data failures are also recorded in the workspace.
int global_curve(tvw *w, dcm_context *context, int32_t igloc)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->tvsenv.verb >= verb_curves) tvw_sendf(w, 0, "curve %d/%d\n", igloc, g.ncglo);
    int32_t is = 0, ic = 0;
    if (!tvs_first_use(w, igloc, &is, &ic)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "create_mc3d: no first use of curve %d\n", igloc);
        return FAILED;
    }
    const tsmo_curve &r = g.TSMO[is].TC[ic];
    tsmo_curve &G = g.C3D.TC[igloc];
    copy_curve_fields(r, G, igloc);
    // The use lists and the patch curve must agree on the global number. set_carte_mc3d finds its
    // target through the patch curve's `refc`, so a mismatch would put the sizes on another curve.
    if (r.refc != igloc) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "create_mc3d: bad call to discretize1 and setcurvemap (igloc %d != %d/%d)\n", r.refc, igloc,
                      g.ncglo);
        return FAILED;
    }
    const dcm_face_edge *F = tvs_line_face_edge(w, is, ic);
    if (!F || F->point_count < 1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "create_mc3d: curve %d has no line mesh\n", igloc);
        return FAILED;
    }
    G.given = (F->flags & DCM_EDGE_GIVEN_DISCRETIZATION) ? 1 : 0;
    const int32_t n = F->point_count;
    tsmo_curve_free(&G);
    G.s3d = zeroed<double>(n + 1LL);
    G.xyz = zeroed<double>(3LL * n);
    if (!G.s3d || !G.xyz) return NOMEM;
    G.np = n;
    // -1.0 marks a patch curve without sampled arc lengths; the last point then keeps the mesher's
    // scaled length.
    const double total = r.s3d && r.np >= 1 ? r.s3d[r.np] : -1.0;
    const int status = walk_chain(context, F, n, [&](int32_t j, const dcm_point &p) {
        for (int d = 0; d < 3; ++d) G.xyz[3 * (j - 1) + d] = p.xyz[d];
        // The last point takes the sampled total instead of the scaled chain length, so the curve
        // ends exactly where the patch curve's own sampling ends. set_carte_mc3d later looks these
        // positions up in that sampling.
        G.s3d[j] = j == n && n > 1 && total >= 0.0 ? total : p.s_xyz * F->length_scale;
    });
    G.s3d[1] = 0.0;
    if (status != OK) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "create_mc3d: the chain of curve %d is broken\n",
                      igloc);
        return FAILED;
    }
    // The sizes are computed last because set_carte_mc3d reads the `np` and `s3d` just filled.
    // Given curves are passed over here; set_carte_imported runs once after all curves are built.
    if (!G.given) set_carte_mc3d(w, is, ic);
    return w->err.status ? FAILED : OK;
}

// Fills the 2D curves of patch is with the same point counts as their global curves, taking the uv
// coordinates and uv arc lengths from this patch's own chain. The global curves must be complete
// first, since `np` and `iglopmax` are read from them.
int patch_curves(tvw *w, dcm_context *context, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &S = g.TSMO[is];
    tsmo_patch &P = g.TC2D[is];
    tsmo_patch_init(w, &P, S.nc);
    if (w->err.status) return NOMEM;
    P.refs = is;
    P.side = S.side;
    P.iglopmax = g.C3D.iglopmax;
    P.nref2d = S.nref2d;
    P.npb = S.nref2d;
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        const tsmo_curve &K = S.TC[ic];
        tsmo_curve &T = P.TC[ic];
        T.refc = K.refc, T.typc = K.typc, T.ref2d[0] = K.ref2d[0], T.ref2d[1] = K.ref2d[1];
        T.refp1 = K.refp1, T.refp2 = K.refp2, T.tmin = K.tmin, T.tmax = K.tmax, T.sens = K.sens;
        if (K.refc < 1 || K.refc > g.C3D.nc) return FAILED;
        const int32_t n = g.C3D.TC[K.refc].np;
        // `npb` starts at the reference points and each curve adds only its interior points, so
        // shared ends are not counted again. With 4 reference points and four curves of 5 points,
        // it is 4 + 4 * 3 = 16.
        P.npb += n - 2;
        T.s2d = zeroed<double>(n + 1LL);
        T.uv = zeroed<double>(2LL * n);
        if (!T.s2d || !T.uv) return NOMEM;
        T.np = n;
        const dcm_face_edge *F = tvs_line_face_edge(w, is, ic);
        // This walks the patch's own edge with the point count of the global curve, which may come
        // from another patch's edge. A chain too short for that count is reported as a mismatch.
        if (!F || walk_chain(context, F, n, [&](int32_t j, const dcm_point &p) {
                T.uv[2 * (j - 1)] = p.uv[0];
                T.uv[2 * (j - 1) + 1] = p.uv[1];
                T.s2d[j] = p.s_uv;
            }) != OK) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                          "create_mc3d: curve %d of patch %d does not match its global curve\n", ic, is);
            return FAILED;
        }
    }
    set_iglopc_tc2d(w, is);
    if (!w->err.status) set_carte_tc2d(w, is);
    return w->err.status ? (w->err.status == TVW_ERR_MEMORY ? NOMEM : FAILED) : OK;
}

int build_tc2d(tvw *w, dcm_context *context)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (g.TC2D) {
        // The old array is released using the current g.ns, so g.ns must still be the count it was
        // allocated with.
        for (int32_t is = 0; is <= g.ns; ++is) tsmo_patch_free(w, &g.TC2D[is]);
        norvane_free(g.TC2D);
        g.TC2D = nullptr;
    }
    // Zero-filled entries let a build that stops partway leave the later patches empty; the
    // partial array stays in g.TC2D and the next call releases it.
    g.TC2D = zeroed<tsmo_patch>(static_cast<long long>(g.ns) + 1);
    if (!g.TC2D) return NOMEM;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const int status = patch_curves(w, context, is);
        if (status != OK) return status;
    }
    return OK;
}

}  // namespace

bool tvs_first_use(const tvw *w, int32_t igloc, int32_t *is, int32_t *ic)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!g.curv_head || !g.curv_list || !g.TSMO || igloc < 1 || igloc > g.ncglo) return false;
    // `curv_head` gives a 1-based record number and each record in `curv_list` takes three
    // entries, the last two being patch and curve. For k = 4 the patch is entry 10 and the curve
    // entry 11.
    const int32_t k = g.curv_head[igloc];
    if (k < 1) return false;
    *is = g.curv_list[3 * (k - 1) + 1];
    *ic = g.curv_list[3 * (k - 1) + 2];
    // The outputs are already written when this range test fails, so a caller must not rely on
    // them after a false result.
    return *is >= 1 && *is <= g.ns && *ic >= 1 && *ic <= g.TSMO[*is].nc;
}

dcm_face_edge *tvs_line_face_edge(const tvw *w, int32_t is, int32_t ic)
{
    const dcm_context *context = tvs_line_context(w);
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!context || !context->faces || !g.TSMO || is < 1 || is > g.ns || ic < 1 || ic > g.TSMO[is].nc)
        return nullptr;
    const int32_t face = g.TSMO[is].refs > 0 ? g.TSMO[is].refs : is;
    const int32_t position = g.TSMO[is].TC[ic].iccad > 0 ? g.TSMO[is].TC[ic].iccad : ic;
    if (face > context->face_count) return nullptr;
    // The mesher's faces and edges are 0-based while patch and curve numbers start at 1, hence the
    // subtractions here and below.
    dcm_face &f = context->faces[face - 1];
    if (!f.edges || position > f.edge_count) return nullptr;
    return &f.edges[position - 1];
}

// Converts the curve parameters of a given edge discretization into arc length positions on the
// global curve. Returns 1 when the curve has given positions and 0 when there are none or they
// cannot be read. The new array is installed only after every vertex has been read, so a failure
// leaves the global curve unchanged.
int tarnel_import_edge_discretization(tvw *w, int32_t is, int32_t ic)
{
    const tvs_services *s = w ? w->services : nullptr;
    if (!s || !s->dcad) return 0;
    norvane_cad_edge *edge = patch_curve_edge(w, is, ic);
    norvane_dcad_edge_discretization *given = nullptr;
    if (!edge || norvane_dcad_query_edge_discretization(s->dcad, edge, &given) != OK || !given) return 0;
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &K = g.TSMO[is].TC[ic];
    if (K.refc < 1 || K.refc > g.C3D.nc || !g.C3D.TC) return 0;
    tsmo_curve &G = g.C3D.TC[K.refc];
    // Several patch curves can share one global curve; once it is marked given, its positions are
    // kept.
    if (G.given) return 1;
    int32_t n = 0, start_ghost = 0, end_ghost = 0;
    if (norvane_dcad_edge_discretization_get_vertex_count(given, &n) != OK ||
        norvane_dcad_edge_discretization_query_property(given, NORVANE_DCAD_PROPERTY_START_GHOST, &start_ghost) !=
            OK ||
        norvane_dcad_edge_discretization_query_property(given, NORVANE_DCAD_PROPERTY_END_GHOST, &end_ghost) != OK ||
        n < 1)
        return 0;
    // Each ghost end adds one point to the n vertices. With n = 3 and both ghosts there are 5
    // points, and the array gets 6 entries because slot 0 is unused.
    const int32_t a = start_ghost ? 1 : 0, b = end_ghost ? 1 : 0;
    auto *s3d = zeroed<double>(static_cast<long long>(n) + a + b + 1);
    if (!s3d) return 0;
    int32_t m = 1, entry = 1;
    // Entry 1 stays at 0.0 as the curve's start. Without a start ghost, vertex 1 is that start and
    // reading begins at vertex 2; with one, vertex 1 is an interior point and is read into entry
    // 2.
    for (int32_t k = 2 - a; k <= n; ++k) {
        double t = 0.0, uv[2] = {0.0, 0.0}, xyz[3] = {0.0, 0.0, 0.0};
        if (norvane_dcad_edge_discretization_get_vertex_coordinates(given, k, &t, uv, xyz) != OK) {
            norvane_free(s3d);
            return 0;
        }
        while (K.t && m + 1 < K.np && t > K.t[m + 1]) ++m;
        const double base = K.s3d && K.np >= 1 ? K.s3d[m] : 0.0;
        // The position is the arc length at the last sample before t plus the straight distance
        // from that sample to the vertex. With samples at t = 0, 0.5, 1, a vertex at t = 0.7 is
        // measured from sample 2. m only moves forward, so the vertices must come in ascending t.
        s3d[++entry] = base + (K.xyz && K.np >= 1 ? distance3(K.xyz + 3 * (m - 1), xyz) : 0.0);
    }
    if (b) {
        // The end ghost sits at the full sampled length, or on the last vertex's position if the
        // curve has no sampling.
        const double total = K.s3d && K.np >= 1 ? K.s3d[K.np] : s3d[entry];
        s3d[++entry] = total;
    }
    norvane_free(G.s3d);
    G.s3d = s3d;
    G.np = n + a + b;
    return 1;
}

// Computes one size per point of the global curve of patch curve (is, ic), whose `np` and `s3d`
// must already be set. Without a background, interior sizes come from set_hc_min at the point's
// curve parameter; with one, they are interpolated between the background sizes. Errors are left
// in the workspace, so callers must check w->err.
void set_carte_mc3d(tvw *w, int32_t is, int32_t ic)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &K = g.TSMO[is].TC[ic];
    const int32_t igloc = K.refc;
    tsmo_curve &G = g.C3D.TC[igloc];
    const int32_t n = G.np;
    int32_t fs = is, fc = ic;
    // A failed lookup may have overwritten fs and fc, so both are set back to the curve passed in.
    if (!tvs_first_use(w, igloc, &fs, &fc)) fs = is, fc = ic;
    const dcm_face_edge *F = tvs_line_face_edge(w, fs, fc);
    bool reversed = false;
    double length = 0.0;
    const dcm_face_edge *E = F ? size_source(F, &reversed, &length) : nullptr;
    norvane_free(G.carte);
    G.carte = zeroed<double>(static_cast<long long>(n) + 1);
    if (!G.carte) return tvw_set_malloc_error(w, source_file, __LINE__, "curve->carte", static_cast<long long>(n) + 1);
    if (n < 1) return;
    const tsmo_patch &B = g.BACKC3D;
    const tsmo_curve *back = B.TC && igloc <= B.nc ? &B.TC[igloc] : nullptr;
    const bool geometric_ends = w->tvsenv.hgeo_flag >= aniso_geometric_flag;
    if (w->tvsenv.background == 0) {
        // k is the slot in the background curve, 1 for the start and 2 for the end, and matters
        // only when the end sizes come from BACKC3D. Otherwise the size is looked up by vertex
        // number.
        auto end_size = [&](int32_t vertex, int32_t k) {
            if (!geometric_ends) return g.carte_extrem && vertex >= 1 ? g.carte_extrem[vertex] : 0.0;
            return back && back->carte ? back->carte[k] : 0.0;
        };
        G.carte[1] = end_size(K.refp1, 1);
        // Two points need only the end sizes. Interior points need at least two samples, because
        // the interpolation below reads samples m and m + 1.
        if (n > 2 && (!K.s3d || !K.t || K.np < 2)) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_carte_mc3d: curve %d has no sampling\n", igloc);
            return;
        }
        int32_t m = 1;
        for (int32_t k = 2; k <= n - 1; ++k) {
            const double s = G.s3d[k];
            while (m + 1 < K.np && s > K.s3d[m + 1]) ++m;
            const double step = K.s3d[m + 1] - K.s3d[m];
            const double lambda = step > 0.0 ? (s - K.s3d[m]) / step : 0.0;
            // Arc length is turned into a curve parameter by linear interpolation between samples.
            // For s = 2.5 between samples at 2 and 3 with t = 0.4 and 0.6, lambda is 0.5 and t is
            // 0.5. Coincident samples give lambda 0, avoiding a division by zero.
            const double t = K.t[m] + lambda * (K.t[m + 1] - K.t[m]);
            double h = 0.0;
            set_hc_min(w, igloc, t, &h, g.TSMO[is].nref2d + 1);
            if (w->err.status) return;
            G.carte[k] = h;
        }
        if (n > 1) G.carte[n] = end_size(K.refp2, 2);
        return;
    }
    if (!back || back->np < 1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_carte_mc3d: curve %d has no background\n", igloc);
        return;
    }
    G.carte[1] = background_size(w, *back, 1);
    if (n > 1) G.carte[n] = background_size(w, *back, back->np);
    const int32_t count = E && E->size_positions ? E->size_integral_count : 0;
    int32_t m = 0;  // 0-based among the positions
    for (int32_t k = 2; k <= n - 1; ++k) {
        // Fewer than two positions leave no interval to interpolate in, so interior points repeat
        // the first size.
        if (count < 2) {
            G.carte[k] = G.carte[1];
            continue;
        }
        const double s = G.s3d[k];
        while (m + 2 < count && s > source_position(E, reversed, length, m + 1)) ++m;
        const double s0 = source_position(E, reversed, length, m), s1 = source_position(E, reversed, length, m + 1);
        const double lambda = s1 - s0 > 0.0 ? (s - s0) / (s1 - s0) : 0.0;
        // Positions are 0-based and background points 1-based, hence the shift; the clamp keeps
        // both indices within the background curve. With positions 0, 1, 3 and s = 2, m is 1,
        // lambda is 0.5, and background points 2 and 3 are blended.
        const int32_t p0 = std::min(m + 1, back->np), p1 = std::min(m + 2, back->np);
        G.carte[k] = interpolate_size(w, background_size(w, *back, p0), background_size(w, *back, p1), lambda);
    }
}

void set_carte_imported(tvw *w) { set_carte_imported_curves(w); }

// Rebuilds all global curves, then the patch curves that depend on them. The order matters:
// set_carte_imported and set_iglopc_c3d work once every global curve exists, and `iglopmax` is
// read for `maxps` and copied into each patch only after that numbering call. Any previous C3D is
// freed first, and a failure stops the build with the curves made so far left in place.
int create_mc3d_dcad(tvw *w)
{
    dcm_context *context = w ? tvs_line_context(w) : nullptr;
    if (!context) return FAILED;
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch_free(w, &g.C3D);
    tsmo_patch_init(w, &g.C3D, g.ncglo);
    if (w->err.status) return NOMEM;
    g.C3D.side = 0;
    g.C3D.surforient = 0;
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        const int status = global_curve(w, context, igloc);
        // An allocation failure can arrive as the returned status or only as the workspace's
        // error, as when set_carte_mc3d runs out of memory, so both are checked to report NOMEM.
        if (status != OK) return status == NOMEM || w->err.status == TVW_ERR_MEMORY ? NOMEM : FAILED;
    }
    set_carte_imported(w);
    if (!w->err.status) set_iglopc_c3d(w);
    if (w->err.status) return w->err.status == TVW_ERR_MEMORY ? NOMEM : FAILED;
    g.maxps = g.C3D.iglopmax;
    return build_tc2d(w, context);
}
