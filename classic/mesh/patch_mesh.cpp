// Meshing one classic patch with the triangle domain mesher.
#include "classic/mesh/patch_mesh.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "classic/debug/boundary_writers.h"
#include "classic/debug/debug_writers.h"
#include "classic/mesh/mesh_common.h"
#include "classic/mesh/metric_interpolation.h"
#include "classic/mesh/patch_boundary.h"
#include "classic/model/fine_sampling.h"
#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/meshfiles.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_sizes.h"
#include "linemesh/dcm.h"
#include "norvane/alloc.h"

namespace {

// Meshes one patch in its parameter domain: the boundary and its sizes are loaded into the
// triangle mesher, and the result becomes the patch's `ms2d`, through the quadrilateral mesher for
// linear quadrangles. `create_ms2d_cont` serves a first pass; `create_ms2d_disc` serves a later
// one and adds the previous mesh and sizes as background. Both set the kv2d environment and go
// through `run_patch_mesher`, which installs the hooks, to `mesh_and_finish`, whose callback
// `run_once` does the loading. The counts in `ms2d` and `ipinch` must already be set for the same
// patch. Failures travel in the error record, which is tested between steps.
const char *const source_file = "tavor_m";
// The box corners are the last four points of a finished mesh. They get no size and no global
// number, so counts of usable points subtract them.
constexpr int32_t box_corners = 4;
constexpr int32_t in_memory = 2;            // kv2d `communication` of the library
constexpr int32_t aniso_flag_base = 10;     // hgeo_flag of the anisotropic sizes
constexpr int32_t aniso_terms = 6;          // xx, xy, xz, yy, yz, zz of a 3D metric
constexpr int32_t verb_banner = 30;
constexpr int32_t pinch_points = 2;
constexpr int32_t pinch_edge_ref = 2;
constexpr int64_t budget_divisor = 12;
// The value given to the mesher as `nsd`: 1 when the patch's `side` names a curve that marks the
// sub-domain, -1 when it is 0.
constexpr int32_t sign_with_subdomain = 1;
constexpr int32_t sign_without_subdomain = -1;

void not_available(tvw *w, const char *what)
{
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s is not available in this version\n", what);
}

// The CAD face number of the patch: `renums` when present, else the reference in `TSMO`. The
// services and the intermediate file setting work with this number, not with the patch index.
int32_t face_of(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

// Null when there are no services, no face table, or when the face number lies outside 1 to
// face_count.
norvane_cad_face *hook_patch_face(tvw *w, int32_t is)
{
    const tvs_services *s = w->services;
    const int32_t f = face_of(w, is);
    return s && s->face_table && f >= 1 && f <= s->face_count ? s->face_table[f] : nullptr;
}
int32_t hook_face_index(tvw *w, int32_t is) { return face_of(w, is); }
int32_t hook_boundary_points(tvw *w, int32_t is) { return w->tvs_glo.TC2D ? w->tvs_glo.TC2D[is].npb : 0; }
void hook_uv_extents(tvw *w, int32_t is, double extent[2])
{
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    // A scale that is zero or negative is replaced by 1, so both extents handed to the mesher are
    // positive.
    for (int k = 0; k < 2; ++k) extent[k] = S.uvscale[k] > 0.0 ? S.uvscale[k] : 1.0;
}

// Sub-edge steps of the element: nodes per edge - 1, doubled for the full
// quadrangles.
int32_t sub_edge_steps(tvw *w)
{
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, w->tvsenv.element, numbers);
    // The 0 returned here comes with the error set; `put_dc` tests the error record before it
    // looks at the value.
    if (w->err.status) return 0;
    int32_t k = numbers[0] - 1;
    if (tvs_full_quadrangles(w->tvsenv.element)) k *= 2;
    return k;
}

// Point number of point k of curve T (the running number advanced for the
// interior points).
int32_t point_number(const tsmo_curve &T, int32_t k, int32_t *running)
{
    // Callers must ask for each point of a curve once and in order, curve after curve, because an
    // interior point takes its number by advancing the counter. The two ends leave the counter
    // unchanged.
    if (k == 1) return T.ref2d[0];
    if (k == T.np) return T.ref2d[1];
    return ++*running;
}

// The edge record of a sub-edge of nsa + 1 nodes.
kvtms_edge sub_edge(const int32_t *nodes, int32_t nsa, int32_t ref)
{
    kvtms_edge e{nodes[0], nodes[nsa], 0, 0, 0, ref};
    if (nsa == 2) e.mid = nodes[1];
    // With four steps the middle node is nodes[2] and the quarter nodes are nodes[1] and nodes[3];
    // with one step these three fields stay 0.
    if (nsa == 4) e.mid = nodes[2], e.q1 = nodes[1], e.q3 = nodes[3];
    return e;
}

// The nodes of the sub-edges of curve i, numbered as put_dc numbers them;
// `visit` receives each sub-edge (nsa + 1 nodes, reversed when side < 0).
template <typename V>
bool walk_sub_edges(tvw *w, const tsmo_patch &P, int32_t nsa, int32_t *running, int32_t i, V visit)
{
    const tsmo_curve &T = P.TC[i];
    // The np - 1 intervals must divide evenly into sub-edges: with nsa = 4, 9 points make two
    // sub-edges and 8 points are refused.
    if ((T.np - 1) % nsa != 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "put_dc: wrong number of points ic %d n %d nsa %d\n", i,
                      T.np, nsa);
        return false;
    }
    int32_t nodes[5];
    for (int32_t k = 1; k < T.np; k += nsa) {
        // A sub-edge starts at the node where the previous one ended, which is the last number
        // given out. With np = 5, nsa = 2, ends 1 and 2 and the counter at 4, the sub-edges are 1
        // 5 6 and 6 7 2.
        nodes[0] = k == 1 ? T.ref2d[0] : *running;
        for (int32_t q = 1; q < nsa; ++q) nodes[q] = ++*running;
        nodes[nsa] = k + nsa == T.np ? T.ref2d[1] : ++*running;
        // The order is turned around after the numbering, so the point numbers do not depend on
        // `side`; the quarter nodes change places along with the ends.
        if (P.side < 0)
            for (int32_t a = 0, b = nsa; a < b; ++a, --b) std::swap(nodes[a], nodes[b]);
        visit(nodes);
    }
    return true;
}

// What `run_once` needs to know, passed through the mesher's untyped user pointer. One object
// serves both the main run and the box run, so it must stay alive through both.
struct mesh_run {
    int32_t is;
    bool on_background;  // a later pass: the previous pass's mesh and sizes go first
    bool box;            // the box run of full quadrangles: the boundary counts below
    int32_t boundary_points, boundary_edges;
};

// Whether patch `is` is the one whose intermediate files are written.
bool intermediate_patch(tvw *w, int32_t is)
{
    return w->tvsenv.intermedfile == 1 && face_of(w, is) == w->tvsenv.refs;
}

// The intermediate files of what the triangle mesher is handed: the
// background sizes of a later pass, then the boundary in the plane and in
// space ("cont" on the first pass, "disc" on a later one).
void write_intermediate_input(tvw *w, int32_t is, bool on_background)
{
    if (!intermediate_patch(w, is)) return;
    const int32_t refs = w->tvsenv.refs;
    if (on_background) {
        if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-%d-hs.mesh", w->prefix, refs) != 0) return;
        write_intermed_hs(w, is);
    }
    for (int32_t dimension = 2; dimension <= 3 && !w->err.status; ++dimension) {
        if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-%d-dc-%s-%dd.mesh", w->prefix, refs,
                             on_background ? "disc" : "cont", dimension) != 0)
            return;
        write_intermed_dis(w, is, dimension);
    }
}

// One attempt of the triangle mesher, which loads all its input again. The order matters: the size
// functions read the uv that `put_dc` and `put_background_mesh` stored in the vertices. It returns
// 0 even after a failure, which is found in the error record.
int run_once(tvw *w, void *user)
{
    const mesh_run &run = *static_cast<mesh_run *>(user);
    const int32_t is = run.is;
    if (run.box) {
        // the boundary again, with its own counts in place of the mesh's
        ms &M = w->tvs_glo.TC2D[is].ms2d;
        // By the box run `ms2d` holds the finished quadrangle mesh, but `put_dc` takes the
        // boundary counts from its np and nedge. They are swapped for the call and put back before
        // the error test, so the mesh keeps its own counts even on failure.
        const int32_t np = M.np, nedge = M.nedge;
        M.np = run.boundary_points;
        M.nedge = run.boundary_edges;
        put_dc(w, is);
        M.np = np;
        M.nedge = nedge;
    } else {
        put_dc(w, is);
    }
    if (w->err.status) return 0;
    if (run.on_background) {
        put_background_mesh(w, is);
        if (!w->err.status) background_sizes(w, is);
        if (w->err.status) return 0;
    }
    // The box run loads the same boundary again, so the files are written for the main run only.
    if (!run.box) write_intermediate_input(w, is, run.on_background);
    if (w->err.status) return 0;
    boundary_sizes(w, is);
    if (w->err.status) return 0;
    kvtms_mesh(w);
    return 0;
}

}  // namespace

// `background_mesh` is not filled here; `run_patch_mesher` adds it on a later pass.
void tvs_fill_patch_hooks(kvtms_classic_hooks *hooks)
{
    hooks->patch_face = hook_patch_face;
    hooks->patch_face_index = hook_face_index;
    hooks->boundary_point_count = hook_boundary_points;
    hooks->uv_extents = hook_uv_extents;
    hooks->xyz_from_disc_curve = tvs_boundary_point_xyz;
    tvs_fill_size_hooks(hooks);
}

// Finds the point by walking the curves in the same order as the numbering, so the cost grows with
// the size of the boundary. The coordinates come from the global curve and not from the face, so
// patches that share the curve get identical values.
int tvs_boundary_point_xyz(tvw *w, int32_t is, int32_t ip, double xyz[3])
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &P = g.TC2D[is];
    int32_t running = P.nref2d;
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &T = P.TC[ic];
        const tsmo_curve &C = g.C3D.TC[T.refc];
        const int32_t sens = g.TSMO[is].TC[ic].sens;
        for (int32_t k = 1; k <= T.np; ++k) {
            // The counter advances before the number is compared, because every interior point
            // must be counted even when it is not the one wanted.
            const int32_t number = k == 1 ? T.ref2d[0] : (k == T.np ? T.ref2d[1] : ++running);
            // A matching point on a curve without xyz is passed over; an extremity can still be
            // found on another curve that ends there.
            if (number != ip || !C.xyz) continue;
            const int32_t j = sens == 1 ? k : C.np + 1 - k;
            for (int d = 0; d < 3; ++d) xyz[d] = C.xyz[3 * (j - 1) + d];
            return 0;
        }
    }
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "patch %d has no boundary point %d\n", is, ip);
    return -1;
}

int32_t tvs_patch_point_budget(const tvw *w, int32_t is)
{
    const tsmo_patch &P = w->tvs_glo.TC2D[is];
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    int64_t m = 0, d = 0;
    // m becomes the largest point count among the ordinary curves and d the number of degenerate
    // ones.
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        if (S.TC[ic].degenerated)
            ++d;
        else if (P.TC[ic].np > m)
            m = P.TC[ic].np;
    }
    // Each degenerate curve adds as many points as the longest ordinary curve, and more than one
    // doubles the total. With m = 20, npb = 60 and one degenerate curve, e is 80 and the budget
    // 6400 / 12 = 533; with two, e is 200 and the budget 3333.
    int64_t e = m * d + P.npb;
    if (d > 1) e *= 2;
    const int64_t budget = e * e / budget_divisor;
    // The square is formed in 64 bits and cut to the 32-bit range here. Small boundaries can give
    // 0, since the division drops the remainder.
    return budget > INT32_MAX ? INT32_MAX : static_cast<int32_t>(budget);
}

void put_dc(tvw *w, int32_t is)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &P = g.TC2D[is];
    const tsmo_patch &S = g.TSMO[is];
    // The boundary counts are kept aside because `ms2d` is later cleared and filled with the
    // finished mesh; the box run of the full quadrangles needs them again.
    P.ms2d.np_second = P.ms2d.np;
    P.ms2d.nedge_second = P.ms2d.nedge;
    const int32_t sign = P.side != 0 ? sign_with_subdomain : sign_without_subdomain;
    const int32_t nsa = sub_edge_steps(w);
    if (w->err.status) return;
    // `sub_edge` knows where to store the inner nodes for these step counts only, and the node
    // buffer in `walk_sub_edges` holds five.
    if (nsa != 1 && nsa != 2 && nsa != 4) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "put_dc: wrong number of subedges %d %d %d\n", nsa, is,
                      P.nc);
        return;
    }
    // The vertex array is used from index 1, so the highest point number must stay below its
    // capacity; that is why equality is already refused.
    const int32_t needed = S.np + P.npb + (g.ipinch ? pinch_points : 0);
    if (w->tvsenv.memory < needed || needed >= m->vx_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow (too many points) %d\n",
                      w->tvsenv.memory);
        return;
    }
    kvtms_input_counts counts{P.ms2d.np, P.ms2d.nedge, 0, 0};
    // The background sizes of the request go in together with the boundary's, so that
    // `put_background_mesh` finds room for its points.
    if (w->tvsenv.background == 1 && g.BACKTC2D) {
        counts.background_vertices = g.BACKTC2D[is].ms2d.np;
        counts.background_elements = g.BACKTC2D[is].ms2d.ne;
    }
    kvtms_alloc_input(w, &counts);
    if (w->err.status) return;
    std::memcpy(w->env.element_mc, w->tvsenv.element, sizeof w->env.element_mc);
    m->nv = P.ms2d.np;
    m->ne = P.ms2d.nedge;
    m->nsd = sign;
    m->umin = S.uvmin[0], m->vmin = S.uvmin[1], m->umax = S.uvmax[0], m->vmax = S.uvmax[1];
    // points
    auto set_point = [&](int32_t number, const double uv[2]) {
        if (number < 1 || number >= m->vx_cap) return;
        kvtms_vertex &v = m->vx[number];
        // The whole vertex is reset before its uv is stored, so no metric or size from an earlier
        // attempt remains in it.
        v = kvtms_vertex{};
        v.x = uv[0], v.y = uv[1];
    };
    // The counter starts again at nref2d for each walk over the curves. The points here, the edges
    // below and the sizes later thus agree on every number without a stored table.
    int32_t running = P.nref2d;
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &T = P.TC[ic];
        for (int32_t k = 1; k <= T.np; ++k) set_point(point_number(T, k, &running), T.uv + 2 * (k - 1));
    }
    for (int32_t k = 1; k <= S.np; ++k) set_point(P.npb + k, S.internes_uv + 2 * (k - 1));
    if (g.ipinch) {
        const tsmo_curve &a = P.TC[g.ipinch - 1], &b = P.TC[g.ipinch + 1];
        const double *p = a.uv + 2 * (a.np - 2), *q = b.uv + 2;
        for (int32_t k = 1; k <= pinch_points; ++k) {
            // The two pinch points lie at one third and two thirds of the uv segment from the
            // point before the pole to the point after it, and they are numbered after the imposed
            // points.
            const double r = k / 3.0;
            const double uv[2] = {p[0] + r * (q[0] - p[0]), p[1] + r * (q[1] - p[1])};
            set_point(P.npb + S.np + k, uv);
        }
    }
    // edges
    int32_t e = 0, anchor = 0;
    running = P.nref2d;
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const int32_t ref = P.TC[ic].typc;  // 1 a boundary curve, 2 an internal one
        const bool ok = walk_sub_edges(w, P, nsa, &running, ic, [&](const int32_t *nodes) {
            if (++e < m->ee_cap) m->ee[e] = sub_edge(nodes, nsa, ref);
        });
        if (!ok) return;
        // After curve ipinch - 1 the counter stands at that curve's last interior point, the one
        // before the pole, where the chain of pinch edges starts.
        if (ic == g.ipinch - 1) anchor = running;
    }
    if (g.ipinch) {
        const int32_t p1 = P.npb + S.np + 1, p2 = p1 + 1;
        const int32_t ends[3][2] = {{anchor, p1}, {p1, p2}, {p2, anchor + 1}};
        for (const auto &x : ends)
            if (++e < m->ee_cap) m->ee[e] = kvtms_edge{x[0], x[1], 0, 0, 0, pinch_edge_ref};
    }
    // The number of edges actually walked replaces the expected count set above.
    m->ne = e;
    // the sub-domain edge: the first sub-edge of curve |side|
    if (sign == sign_with_subdomain) {
        // The absolute value of `side` is the curve number; its sign only chooses the direction,
        // which `walk_sub_edges` applies.
        const int32_t c = P.side < 0 ? -P.side : P.side;
        if (c < 1 || c > P.nc) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "put_dc: side %d of patch %d\n", P.side, is);
            return;
        }
        running = P.nref2d;
        // The counter is moved past the curves before c as if they had been walked. With 4
        // extremities and curves of 5 and 3 points before curve 3, it reaches 8 and the first
        // interior point of curve 3 is 9.
        for (int32_t ic = 1; ic < c; ++ic) running += P.TC[ic].np - 2;
        bool first = true;
        // The result is not tested because the same curve has already passed this walk in the edge
        // loop. Only its first sub-edge is kept.
        walk_sub_edges(w, P, nsa, &running, c, [&](const int32_t *nodes) {
            if (!first) return;
            first = false;
            const kvtms_edge x = sub_edge(nodes, nsa, 0);
            m->sd[1] = kvtms_subdomain{x.a, x.b, x.mid, x.q1, x.q3};
        });
    }
}

namespace {

// The 3D metric of a frame of ten values (classic_geometry.h).
void frame_metric(const double *f, double tensor[6])
{
    kvtms_frame frame{};
    for (int k = 0; k < 3; ++k) frame.d1[k] = f[tvs_frame_d1 + k], frame.d2[k] = f[tvs_frame_d2 + k];
    frame.h1 = f[tvs_frame_h1];
    frame.h2 = f[tvs_frame_h2];
    aniso_metric_from_frame(&frame, tensor);
}

}  // namespace

namespace {

// The pinch points take the metric of the next-to-last point of curve
// ipinch - 1.
void copy_pinch_metrics(tvw *w, int32_t is, double *metrics)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!g.ipinch || w->err.status) return;
    const tsmo_patch &P = g.TC2D[is];
    const tsmo_curve &a = P.TC[g.ipinch - 1];
    // The number of point np - 1 of the curve, counted past the interior points of the curves
    // before it. With nref2d = 3, ipinch = 2 and 6 points on curve 1, it is 3 + 4 = 7. Its metric
    // must already be in the table, so this function runs last.
    int32_t number = P.nref2d;
    for (int32_t ic = 1; ic < g.ipinch - 1; ++ic) number += P.TC[ic].np - 2;
    number += a.np - 2;
    for (int32_t k = 1; k <= pinch_points; ++k)
        std::memcpy(metrics + aniso_terms * (static_cast<int64_t>(P.npb) + g.TSMO[is].np + k - 1),
                    metrics + aniso_terms * (static_cast<int64_t>(number) - 1), aniso_terms * sizeof(double));
}

// The metric of point `number` of the background patch B (its frames), false
// when it has none.
bool background_point_metric(const tsmo_patch &B, int32_t number, double tensor[6])
{
    if (!B.backmap_aniso || number < 1 || number > B.ms2d.np - box_corners) return false;
    frame_metric(B.backmap_aniso + tvs_frame_size * (static_cast<int64_t>(number) - 1), tensor);
    return true;
}

// The metrics of a later pass from the previous pass's frames: the
// extremity and the imposed points from their background points, the curve
// points interpolated along the previous discretization of their global
// curve by arc length.
void background_metrics_aniso(tvw *w, int32_t is, double *metrics)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &P = g.TC2D[is];
    const tsmo_patch &S = g.TSMO[is];
    if (!g.BACKTC2D || !g.BACKTC2D[is].backmap_aniso)
        return not_available(w, "a later pass without anisotropic sizes on the previous one");
    const tsmo_patch &B = g.BACKTC2D[is];
    auto missing = [&](int32_t number) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "boundary_metrics_aniso: no background metric at %d\n",
                      number);
    };
    for (int32_t ic = 1; ic <= P.nc && !w->err.status; ++ic) {
        const tsmo_curve &T = P.TC[ic];
        const tsmo_curve &C = g.C3D.TC[T.refc];
        const tsmo_curve &Cb = g.BACKC3D.TC[T.refc];
        const int32_t sens = S.TC[ic].sens;
        for (int32_t k = 1; k <= T.np && !w->err.status; ++k) {
            const int32_t number = patch_curve_point_number(P, ic, k);
            double *out = metrics + aniso_terms * (static_cast<int64_t>(number) - 1);
            // An extremity point is looked up in the background patch under its own number, with
            // no interpolation.
            if (number <= P.nref2d) {
                if (!background_point_metric(B, number, out)) missing(number);
                continue;
            }
            if (!C.s3d || !Cb.s3d || Cb.np < 2 || B.TC == nullptr || ic > B.nc) {
                missing(number);
                continue;
            }
            // Arc lengths are tabulated along the global curve, so the patch's point is first
            // turned into a global index. The two background points found there are turned back
            // into the patch's direction by point_of.
            const int32_t j = sens == 1 ? k : C.np + 1 - k;  // along the global curve
            const double s = C.s3d[j];
            const int32_t low = tvs_locate(Cb.s3d, Cb.np, s);
            const double length = Cb.s3d[low + 1] - Cb.s3d[low];
            double f = length > 0.0 ? (s - Cb.s3d[low]) / length : 0.0;
            // The two passes discretize the curve separately and their lengths can differ a
            // little, so the fraction is held within 0 and 1 and never extrapolates. Between
            // previous points at 2 and 4, a point at 2.5 gets 0.25.
            f = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
            // the two background points on the background patch's curve
            auto point_of = [&](int32_t jb) {
                return patch_curve_point_number(B, ic, sens == 1 ? jb : Cb.np + 1 - jb);
            };
            double m1[aniso_terms], m2[aniso_terms];
            // Both neighbours must have a frame; one alone is not enough, and the point is then
            // reported as missing.
            if (!background_point_metric(B, point_of(low), m1) || !background_point_metric(B, point_of(low + 1), m2)) {
                missing(number);
                continue;
            }
            metric_interpolate(f, m1, m2, out);
        }
    }
    // Imposed points keep their rank k from one pass to the next, but npb changes with the
    // discretization, so each side adds its own npb.
    for (int32_t k = 1; k <= S.np && !w->err.status; ++k)
        if (!background_point_metric(B, B.npb + k, metrics + aniso_terms * (static_cast<int64_t>(P.npb) + k - 1)))
            missing(P.npb + k);
}

}  // namespace

// Fills six values per point, with point `number` at 6 * (number - 1). The caller provides the
// table, which must cover the boundary, the imposed points and the pinch points.
void boundary_metrics_aniso(tvw *w, int32_t is, double *metrics)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &P = g.TC2D[is];
    const tsmo_patch &S = g.TSMO[is];
    // A later pass takes its metrics from the frames of the previous pass instead of evaluating
    // the sizes on the face again.
    if (w->tvsenv.background != 0) {
        background_metrics_aniso(w, is, metrics);
        copy_pinch_metrics(w, is, metrics);
        return;
    }
    auto at_uv = [&](int32_t number, const double uv[2]) {
        double f[tvs_frame_size] = {};
        set_hgeos_aniso(w, is, number, uv, f);
        frame_metric(f, metrics + aniso_terms * (static_cast<int64_t>(number) - 1));
    };
    int32_t running = P.nref2d;
    for (int32_t ic = 1; ic <= P.nc && !w->err.status; ++ic) {
        const tsmo_curve &T = P.TC[ic];
        for (int32_t k = 1; k <= T.np && !w->err.status; ++k) {
            // The number is taken before any choice is made, because this call also advances the
            // counter for the points that follow.
            const int32_t number = point_number(T, k, &running);
            const bool extremity = number <= P.nref2d;
            // An extremity point takes the frame stored for it in `TSMO` when there is one; every
            // other point is evaluated at its uv.
            if (extremity && S.backmap_aniso && number <= S.nref2d)
                frame_metric(S.backmap_aniso + tvs_frame_size * (static_cast<int64_t>(number) - 1),
                             metrics + aniso_terms * (static_cast<int64_t>(number) - 1));
            else
                at_uv(number, T.uv + 2 * (k - 1));
        }
    }
    for (int32_t k = 1; k <= S.np && !w->err.status; ++k) at_uv(P.npb + k, S.internes_uv + 2 * (k - 1));
    copy_pinch_metrics(w, is, metrics);
}

void boundary_sizes_aniso(tvw *w, int32_t is)
{
    kvtms_msh *m = w->msh;
    const int32_t n = m->nv;
    // At least one point is allocated, so that an empty boundary does not ask for zero entries.
    const size_t entries = static_cast<size_t>(aniso_terms) * static_cast<size_t>(n > 0 ? n : 1);
    auto *metrics = static_cast<double *>(norvane_calloc(entries, sizeof(double)));
    if (!metrics)
        return tvw_set_malloc_error(w, source_file, __LINE__, "map_aniso", static_cast<long long>(aniso_terms) * n);
    boundary_metrics_aniso(w, is, metrics);
    for (int32_t number = 1; number <= n && number < m->vx_cap && !w->err.status; ++number) {
        kvtms_vertex &v = m->vx[number];
        const double uv[2] = {v.x, v.y};
        const double *tensor = metrics + aniso_terms * (static_cast<int64_t>(number) - 1);
        double metric[3] = {0, 0, 0};
        // The 3D tensor is turned into the metric of the parameter plane at this uv, which the
        // mesher works with. It relies on `put_dc` having stored the vertex coordinates.
        surface_metric_aniso(w, is, number, uv, tensor, metric);
        v.m11 = metric[0], v.m12 = metric[1], v.m22 = metric[2];
        // the size kept for the new points: the smaller of the two
        const double largest = tensor[0] + tensor[3] + tensor[5];
        // The trace sums 1 / size² over the directions, so the result lies at or just below the
        // smallest size: sizes 1 and 2 give 1 / sqrt(1.25) = 0.894. A trace that is not positive
        // falls back on the default of `tvs_valid_size`.
        v.h = largest > 0.0 ? 1.0 / std::sqrt(largest) : tvs_valid_size(w, 0.0);
    }
    // The loops above stop on an error instead of returning, so the table is released on that path
    // too.
    norvane_free(metrics);
    m->boundary_metric_count = n;
    m->boundary_metric_components = aniso_terms;
}

void boundary_sizes(tvw *w, int32_t is)
{
    // From this value of `hgeo_flag` on, the sizes are anisotropic and every point carries a
    // tensor instead of one number.
    if (w->tvsenv.hgeo_flag >= aniso_flag_base) return boundary_sizes_aniso(w, is);
    kvtms_msh *m = w->msh;
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &P = g.TC2D[is];
    const tsmo_patch &S = g.TSMO[is];
    auto set_size = [&](int32_t number, double h) {
        if (number < 1 || number >= m->vx_cap) return;
        kvtms_vertex &v = m->vx[number];
        // The metric depends on where the point lies, so the uv is read back from the vertex;
        // `put_dc` must have run before.
        const double uv[2] = {v.x, v.y};
        double metric[3] = {0, 0, 0};
        v.h = h;
        surface_metric_iso(w, is, number, uv, h, metric);
        v.m11 = metric[0], v.m12 = metric[1], v.m22 = metric[2];
    };
    int32_t running = P.nref2d;
    for (int32_t ic = 1; ic <= P.nc && !w->err.status; ++ic) {
        const tsmo_curve &T = P.TC[ic];
        // An extremity point is set once for each curve that ends there, and the last of these
        // curves decides its size.
        for (int32_t k = 1; k <= T.np; ++k) set_size(point_number(T, k, &running), tvs_valid_size(w, T.carte[k]));
    }
    const tsmo_patch *B = w->tvsenv.background == 1 && g.BACKTC2D ? &g.BACKTC2D[is] : nullptr;
    for (int32_t k = 1; k <= S.np && !w->err.status; ++k) {
        double h = 0.0;
        set_hs_min(w, is, S.internes_refp ? S.internes_refp[k] : 0, S.internes_uv + 2 * (k - 1), &h);
        // An imposed point also looks at its size from the previous pass, found through its global
        // vertex number, and keeps the smaller one: 2.0 now and 0.5 before give 0.5. Box corners
        // and numbers outside the size table are left out.
        if (B && B->iglops && g.backmap && B->npb + k <= B->ms2d.np - box_corners) {
            const int32_t v = B->iglops[B->npb + k];
            if (v >= 1 && v <= w->sizes.backmap_count && g.backmap[v] < h) h = g.backmap[v];
        }
        set_size(P.npb + k, tvs_valid_size(w, h));
    }
    if (g.ipinch) {
        const tsmo_curve &a = P.TC[g.ipinch - 1];
        // Both pinch points take the size at the point before the pole, the same value that
        // `find_pinch_curve` required on the two sides of the pole.
        for (int32_t k = 1; k <= pinch_points; ++k) set_size(P.npb + S.np + k, tvs_valid_size(w, a.carte[a.np - 1]));
    }
    m->boundary_metric_count = m->nv;
    m->boundary_metric_components = 1;
}

void ms2d_from_kvtms(tvw *w, int32_t is)
{
    const kvtms_msh *m = w->msh;
    ms &M = w->tvs_glo.TC2D[is].ms2d;
    // This drops the expected counts that `ms2d` held until now; from here on it describes the
    // finished mesh.
    clear_ms(&M);
    const bool p2 = !std::strcmp(w->env.element, "p2");
    std::strcpy(M.element, p2 ? "p2" : "p1");
    const int32_t nodes = p2 ? 6 : 3;
    M.dimension = 2;
    M.np = m->nv;
    M.ne = m->nt;
    M.P = static_cast<double *>(norvane_calloc(2 * static_cast<size_t>(M.np > 0 ? M.np : 1), sizeof(double)));
    if (!M.P) return tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->P", 2LL * M.np);
    M.F = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(nodes) * (M.ne > 0 ? M.ne : 1), sizeof(int32_t)));
    if (!M.F) return tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->F", static_cast<long long>(nodes) * M.ne);
    // References are indexed from 1, hence the extra entry, while P and F are packed from 0 and
    // use k - 1.
    M.FRef = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(M.ne) + 1, sizeof(int32_t)));
    if (!M.FRef) return tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->FRef", static_cast<long long>(M.ne) + 1);
    for (int32_t k = 1; k <= M.np; ++k) {
        M.P[2 * (k - 1)] = m->vx[k].x;
        M.P[2 * (k - 1) + 1] = m->vx[k].y;
    }
    int32_t largest_ref = 0;
    for (int32_t k = 1; k <= M.ne; ++k) {
        const kvtms_triangle &t = m->sx[k];
        int32_t *f = M.F + nodes * (k - 1);
        for (int c = 0; c < 3; ++c) f[c] = t.v[c];
        if (p2) f[3] = t.mid[2], f[4] = t.mid[0], f[5] = t.mid[1];
        M.FRef[k] = t.ref;
        largest_ref = t.ref > largest_ref ? t.ref : largest_ref;
    }
    // Without a positive sub-domain count from the mesher, the largest triangle reference stands
    // for the number of sub-domains.
    M.nsubdomain = m->nsd > 0 ? m->nsd : largest_ref;
}

void get_ms2d_from_kvqms(tvw *w, int32_t is)
{
    const kvtms_msh *m = w->msh;
    const kvqms_share &q = m->quad;
    ms &M = w->tvs_glo.TC2D[is].ms2d;
    clear_ms(&M);
    std::memcpy(M.element, w->env.element, sizeof M.element);
    // The copy has a fixed length, so the terminator is forced before the name is used as a
    // string.
    M.element[sizeof M.element - 1] = 0;
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, M.element, numbers);
    if (w->err.status) return;
    const int32_t nodes = numbers[1];
    // Only quadrangles with four nodes can be stored here, since the loop below writes four
    // corners per element.
    if (M.element[0] != 'q' || nodes != 4) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "get_ms2d_from_kvqms: element %s nodes_per_element %d\n", M.element, nodes);
        return;
    }
    const bool full = M.element[3] != '0';  // the all-quadrangle result
    M.dimension = 2;
    M.np = m->nv;
    // The quadrilateral mesher keeps two element lists, and the count must come from the same one
    // that is read below.
    M.ne = full ? q.ncbx : q.ncx;
    M.nsubdomain = m->nsd;
    M.P = static_cast<double *>(norvane_calloc(2 * static_cast<size_t>(M.np > 0 ? M.np : 1), sizeof(double)));
    if (!M.P) return tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->P", 2LL * M.np);
    M.F = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(nodes) * (M.ne > 0 ? M.ne : 1), sizeof(int32_t)));
    if (!M.F) return tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->F", static_cast<long long>(nodes) * M.ne);
    M.FRef = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(M.ne) + 1, sizeof(int32_t)));
    if (!M.FRef) return tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->FRef", static_cast<long long>(M.ne) + 1);
    for (int32_t k = 1; k <= M.np; ++k) {
        // The coordinates are those of the quadrilateral mesher's own vertices, not those of the
        // triangle mesh it started from.
        M.P[2 * (k - 1)] = q.qvx[k].u;
        M.P[2 * (k - 1) + 1] = q.qvx[k].v;
    }
    for (int32_t c = 1; c <= M.ne; ++c) {
        const kvqms_complix &x = full ? q.cbx[c] : q.cx[c];
        int32_t *f = M.F + nodes * (c - 1);
        for (int32_t k = 0; k < 4; ++k) f[k] = x.v[k < x.nvert ? k : x.nvert - 1];  // a triangle repeats its third
        M.FRef[c] = x.ref;
    }
}

namespace {

// The triangle mesher with the capacity retries, then the patch's mesh from
// its result (through the quadrilateral mesher for quadrangles).
// The triangles between the full quadrangles and the box: the triangle
// mesher's box run on the patch's boundary, merged into its mesh.
void box_run(tvw *w, mesh_run *run)
{
    kv2d_env &e = w->env;
    if (e.verb >= verb_banner)
        tvw_send(w, 0, "\n######## KVTMS (box = 1) - begin - TRIANGLE MESH GENERATION ########\n");
    run->box = true;
    e.box = 1;
    // No point budget is given here, unlike in the main run, which passes
    // `tvs_patch_point_budget`.
    const kvtms_retry retry{run_once, run, 0, 0};
    const int status = kvtms_run_with_retries(w, &retry);
    // A negative status without a recorded error is turned into a memory error, so that callers
    // can rely on the error record alone.
    if (status < 0 && !w->err.status) tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, nullptr);
    // The flag is reset after a failure as well, or the next patch would start as a box run.
    e.box = 0;
    if (e.verb >= verb_banner) tvw_send(w, 0, "\n######## KVTMS (box = 1) - end ########\n");
}

void mesh_and_finish(tvw *w, int32_t is, int32_t file_h, bool on_background)
{
    const tvs_env &t = w->tvsenv;
    const kv2d_env &e = w->env;
    tvw_tvs_glo &g = w->tvs_glo;
    mesh_run run{is, on_background, false, 0, 0};
    const kvtms_retry retry{run_once, &run, tvs_patch_point_budget(w, is), 0};
    const int status = kvtms_run_with_retries(w, &retry);
    if (status < 0 && !w->err.status) tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, nullptr);
    if (w->err.status) return;
    if (e.verb >= verb_banner) tvw_send(w, 0, "\n######## KVTMS - end ########\n");
    // The sizes are taken from the triangle mesher's vertices at this point, before the
    // quadrilateral mesher starts. The box corners are left out, and the table is indexed from 1
    // like the vertices.
    if (file_h == 1) {
        tsmo_size &hs = g.TC2D[is].hsiso;
        norvane_free(hs.carte);
        hs.count = w->msh->nv - box_corners > 0 ? w->msh->nv - box_corners : 0;
        hs.kind = 1;
        hs.carte = static_cast<double *>(norvane_calloc(static_cast<size_t>(hs.count) + 1, sizeof(double)));
        if (!hs.carte) return tvw_set_malloc_error(w, source_file, __LINE__, "hsiso->carte", hs.count + 1LL);
        for (int32_t k = 1; k <= hs.count; ++k) hs.carte[k] = w->msh->vx[k].h;
    }
    if (!std::strcmp(t.element, "p1") || !std::strcmp(t.element, "p2")) {
        ms2d_from_kvtms(w, is);
    } else if (!std::strcmp(t.element, "q1.0") || !std::strcmp(t.element, "q1.1")) {
        const ms &M = g.TC2D[is].ms2d;
        // These counts must be read before `get_ms2d_from_kvqms`, which clears `ms2d`.
        run.boundary_points = M.np_second;
        run.boundary_edges = M.nedge_second;
        if (e.verb >= verb_banner)
            tvw_send(w, 0, "########## KVQMS - begin - QUADRILATERAL MESH GENERATION ##########\n");
        kvqms_alloc_arrays(w, w->msh->nv, w->msh->nt);
        if (!w->err.status) kvqms_mesh(w);
        if (e.verb >= verb_banner) tvw_send(w, 0, "########## KVQMS - end ##########\n");
        if (!w->err.status) get_ms2d_from_kvqms(w, is);
        // The box run comes last because it starts from the finished quadrangle mesh; the mixed
        // element q1.0 does not need it.
        if (!w->err.status && tvs_full_quadrangles(t.element)) box_run(w, &run);
    } else {
        // the quadratic quadrangles
        return not_available(w, "the quadrilateral mesher for this element");
    }
}

// The patch's debug meshes in the plane and in space, and its intermediate
// meshes when it is the patch of the intermediate files.
void write_patch_files(tvw *w, int32_t is)
{
    const tvs_services *s = w->services;
    // Without a line mesher context the run number is given as 0.
    write_patch_debug_meshes(w, is, s && s->line_mesher_context ? s->line_mesher_context->run : 0);
}

}  // namespace

namespace {

// The run's `file_h`: the setting, forced to 1 with `decim` or quadrangles;
// false, with the error set, where threads or the exchange mode refuse it.
bool patch_run_file_h(tvw *w, const char *caller, int32_t *file_h)
{
    const tvs_env &t = w->tvsenv;
    *file_h = t.decim || t.element[0] == 'q' ? 1 : t.file_h;
    // The test uses the value after it was forced, so threads are refused for quadrangles or
    // `decim` even when the setting `file_h` is 0.
    if (t.number_of_threads > 0 && *file_h == 1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number_of_threads = %d and file_h = 1\n",
                      t.number_of_threads);
        return false;
    }
    if (w->env.communication != in_memory) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s: env.communication = %d\n", caller,
                      w->env.communication);
        return false;
    }
    return true;
}

const ms *hook_background_mesh(tvw *w, int32_t is);

// The patch through the domain meshers with the classic hooks (the
// previous pass's patch mesh as background on a later pass), then its files.
void run_patch_mesher(tvw *w, int32_t is, int32_t file_h, bool on_background)
{
    if (w->env.verb >= verb_banner)
        tvw_send(w, 0, "\n######## KVTMS - begin - TRIANGLE MESH GENERATION ########\n");
    // the hooks answer both domain meshers for this patch
    kvtms_classic_hooks hooks{};
    tvs_fill_patch_hooks(&hooks);
    // On a first pass this hook stays null, which tells the mesher that it has no background mesh.
    if (on_background) hooks.background_mesh = hook_background_mesh;
    kvtms_set_classic_hooks(w, &hooks);
    mesh_and_finish(w, is, file_h, on_background);
    // This is reached after a failure too, since `mesh_and_finish` reports through the error
    // record. The hooks are local to this function and must not stay installed after it returns.
    kvtms_set_classic_hooks(w, nullptr);
    if (!w->err.status) write_patch_files(w, is);
}

}  // namespace

void create_ms2d_cont(tvw *w, int32_t is)
{
    tvs_env &t = w->tvsenv;
    kv2d_env &e = w->env;
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t file_h = 0;
    if (!patch_run_file_h(w, "create_ms2d_cont", &file_h)) return;
    int32_t interpol_flag = 0;
    // For this setting the host's size function is tried once, at the first point of the patch's
    // first curve. A positive size there turns interpolation off; without a function, or without a
    // usable answer, it stays on.
    if (t.hphy_flag == 2) {
        interpol_flag = 1;
        const tvs_services *s = w->services;
        const tsmo_curve &c = g.TSMO[is].TC[1];
        if (s && s->face_size && c.t) {
            // h starts at the value meaning no size, so a function that succeeds without writing
            // anything counts as giving none.
            double uv[2] = {0, 0}, h = tvs_host_no_size;
            curv0(w, is, 1, c.t[1], uv);
            if (w->err.status) return;
            if (s->face_size(s->size_user, face_of(w, is), uv, &h) == 0 && h > 0.0 && h != tvs_host_no_size)
                interpol_flag = 0;
        }
    }
    // With `hgeo_flag` 0 the result is 0; with it set, the result is 2 when `hphy_flag` is 0 and 1
    // otherwise. Anisotropic sizes then override it with 3, whatever `hphy_flag` is.
    int32_t geom_flag = t.hphy_flag == 0 && t.hgeo_flag != 0 ? 2 : (t.hphy_flag != 0 && t.hgeo_flag != 0 ? 1 : 0);
    int32_t metric_flag = 1;
    if (t.hgeo_flag >= aniso_flag_base) metric_flag = 2, geom_flag = 3;
    e.adapt = 0;
    e.bg = 0;
    // When the setting holds no size, the environment keeps the limit it already had.
    if (t.edgesizemax != tvs_no_size) e.edgesizemax = t.edgesizemax;
    e.file_h = file_h;
    e.file_interpol = 0;
    e.geom_flag = geom_flag;
    e.interpol_flag = interpol_flag;
    e.is = is;
    e.metric_flag = metric_flag;
    std::strcpy(e.prefix, "x");
    run_patch_mesher(w, is, file_h, false);
}

namespace {

// Null for a patch number outside 1 to ns or when there is no previous pass. The mesh stays the
// property of `BACKTC2D`.
const ms *hook_background_mesh(tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.BACKTC2D && is >= 1 && is <= g.ns ? &g.BACKTC2D[is].ms2d : nullptr;
}

// The background patch's mesh and its sizes are usable.
bool background_usable(tvw *w, int32_t is)
{
    // `BACKTC2D` must exist before this is called; `create_ms2d_disc` makes sure of it. The global
    // size table is required for anisotropic sizes as well.
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &B = g.BACKTC2D[is];
    if (B.ms2d.np <= box_corners || !B.ms2d.P || !B.iglops || !g.backmap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "background patch %d has no mesh\n", is);
        return false;
    }
    return true;
}

}  // namespace

void put_background_mesh(tvw *w, int32_t is)
{
    kvtms_msh *m = w->msh;
    if (!background_usable(w, is)) return;
    const ms &B = w->tvs_glo.BACKTC2D[is].ms2d;
    // Points are stored from index 1, so np + 1 entries are needed.
    if (!m || B.np + 1 > m->bvx_cap || !m->bsx) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow (too many points) %d\n", B.np);
        return;
    }
    m->nbgv = B.np;
    m->nbgt = B.ne;
    m->nbref = B.nsubdomain;
    // Only the points are copied, the box corners among them; for the elements just the count is
    // set, and the mesh itself can be reached through `hook_background_mesh`.
    for (int32_t k = 1; k <= B.np; ++k) {
        kvtms_bg_vertex &v = m->bvx[k];
        v = kvtms_bg_vertex{};
        v.u = B.P[2 * (k - 1)];
        v.v = B.P[2 * (k - 1) + 1];
    }
    std::snprintf(w->env.element_bms, sizeof w->env.element_bms, "%s", B.element);
}

void background_sizes_aniso(tvw *w, int32_t is)
{
    if (!background_usable(w, is)) return;
    kvtms_msh *m = w->msh;
    const tsmo_patch &B = w->tvs_glo.BACKTC2D[is];
    if (!B.backmap_aniso) return not_available(w, "a later pass without anisotropic sizes on the previous one");
    // The sizes stop before the four box corners, although their coordinates were loaded with the
    // other points.
    const int32_t count = B.ms2d.np - box_corners;
    for (int32_t k = 1; k <= count && !w->err.status; ++k) {
        kvtms_bg_vertex &v = m->bvx[k];
        double tensor[aniso_terms], metric[3] = {0, 0, 0};
        // The result needs no test: the frames are known to exist and k stays within the range the
        // function accepts.
        background_point_metric(B, k, tensor);
        const double uv[2] = {v.u, v.v};
        surface_metric_aniso(w, is, k, uv, tensor, metric);
        v.m11 = metric[0], v.m12 = metric[1], v.m22 = metric[2];
        const double det = v.m11 * v.m22 - v.m12 * v.m12;
        // The root is stored with the vertex beside its metric; a determinant that is not positive
        // gives 0 instead of an invalid root. For m11 = 4, m22 = 9 and m12 = 0 it is 6.
        v.sqrtdet = det > 0.0 ? std::sqrt(det) : 0.0;
        const double largest = tensor[0] + tensor[3] + tensor[5];
        v.h = largest > 0.0 ? 1.0 / std::sqrt(largest) : tvs_valid_size(w, 0.0);
    }
    m->background_metric_count = count;
    m->background_metric_components = aniso_terms;
}

void background_sizes(tvw *w, int32_t is)
{
    if (w->tvsenv.hgeo_flag >= aniso_flag_base) return background_sizes_aniso(w, is);
    if (!background_usable(w, is)) return;
    kvtms_msh *m = w->msh;
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &B = g.BACKTC2D[is];
    const int32_t count = B.ms2d.np - box_corners;
    for (int32_t k = 1; k <= count && !w->err.status; ++k) {
        kvtms_bg_vertex &v = m->bvx[k];
        const int32_t vertex = B.iglops[k];
        // The size is stored per global vertex, so the patch point goes through `iglops` first. A
        // number outside the table passes 0 on to `tvs_valid_size`, which chooses the size to use.
        const double h = tvs_valid_size(w, vertex >= 1 && vertex <= w->sizes.backmap_count ? g.backmap[vertex] : 0.0);
        const double uv[2] = {v.u, v.v};
        double metric[3] = {0, 0, 0};
        v.h = h;
        surface_metric_iso(w, is, k, uv, h, metric);
        v.m11 = metric[0], v.m12 = metric[1], v.m22 = metric[2];
        const double det = v.m11 * v.m22 - v.m12 * v.m12;
        v.sqrtdet = det > 0.0 ? std::sqrt(det) : 0.0;
    }
    m->background_metric_count = count;
    // One component per point marks isotropic sizes; the anisotropic version records six.
    m->background_metric_components = 1;
}

void create_ms2d_disc(tvw *w, int32_t is)
{
    tvs_env &t = w->tvsenv;
    kv2d_env &e = w->env;
    tvw_tvs_glo &g = w->tvs_glo;
    // A patch that failed on the previous pass has no mesh to adapt from, so it is refused here
    // before the environment is changed.
    if (!g.BACKTC2D || g.BACKTC2D[is].status != 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "nonzero status for background patch %d\n", is);
        return;
    }
    int32_t file_h = 0;
    if (!patch_run_file_h(w, "create_ms2d_disc", &file_h)) return;
    e.adapt = 1;
    e.bg = 1;
    if (t.edgesizemax != tvs_no_size) e.edgesizemax = t.edgesizemax;
    e.file_h = file_h;
    e.file_interpol = 0;
    e.is = is;
    e.metric_flag = 1;
    // For isotropic sizes `geom_flag` keeps the value it already had in the environment, and so
    // does `interpol_flag` in both cases; only `create_ms2d_cont` works them out.
    if (t.hgeo_flag >= aniso_flag_base) e.metric_flag = 2, e.geom_flag = 3;
    std::strcpy(e.prefix, "x");
    run_patch_mesher(w, is, file_h, true);
}
