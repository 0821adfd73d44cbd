// Meshing one classic patch with the triangle domain mesher.
#include "classic/mesh/patch_mesh.h"

#include <cstring>
#include <utility>

#include "classic/debug/debug_writers.h"
#include "classic/mesh/mesh_common.h"
#include "classic/model/fine_sampling.h"
#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/meshfiles.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_sizes.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";
constexpr int32_t box_corners = 4;
constexpr int32_t in_memory = 2;            // kv2d `communication` of the library
constexpr int32_t aniso_flag_base = 10;     // hgeo_flag of the anisotropic sizes
constexpr int32_t verb_banner = 30;
constexpr int32_t pinch_points = 2;
constexpr int32_t pinch_edge_ref = 2;
constexpr int64_t budget_divisor = 12;
constexpr int32_t sign_with_subdomain = 1;
constexpr int32_t sign_without_subdomain = -1;

void not_available(tvw *w, const char *what)
{
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s is not available in this version\n", what);
}

int32_t face_of(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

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
    for (int k = 0; k < 2; ++k) extent[k] = S.uvscale[k] > 0.0 ? S.uvscale[k] : 1.0;
}

// Sub-edge steps of the element: nodes per edge - 1, doubled for the full
// quadrangles.
int32_t sub_edge_steps(tvw *w)
{
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, w->tvsenv.element, numbers);
    if (w->err.status) return 0;
    int32_t k = numbers[0] - 1;
    if (tvs_full_quadrangles(w->tvsenv.element)) k *= 2;
    return k;
}

// Point number of point k of curve T (the running number advanced for the
// interior points).
int32_t point_number(const tsmo_curve &T, int32_t k, int32_t *running)
{
    if (k == 1) return T.ref2d[0];
    if (k == T.np) return T.ref2d[1];
    return ++*running;
}

// The edge record of a sub-edge of nsa + 1 nodes.
kvtms_edge sub_edge(const int32_t *nodes, int32_t nsa, int32_t ref)
{
    kvtms_edge e{nodes[0], nodes[nsa], 0, 0, 0, ref};
    if (nsa == 2) e.mid = nodes[1];
    if (nsa == 4) e.mid = nodes[2], e.q1 = nodes[1], e.q3 = nodes[3];
    return e;
}

// The nodes of the sub-edges of curve i, numbered as put_dc numbers them;
// `visit` receives each sub-edge (nsa + 1 nodes, reversed when side < 0).
template <typename V>
bool walk_sub_edges(tvw *w, const tsmo_patch &P, int32_t nsa, int32_t *running, int32_t i, V visit)
{
    const tsmo_curve &T = P.TC[i];
    if ((T.np - 1) % nsa != 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "put_dc: wrong number of points ic %d n %d nsa %d\n", i,
                      T.np, nsa);
        return false;
    }
    int32_t nodes[5];
    for (int32_t k = 1; k < T.np; k += nsa) {
        nodes[0] = k == 1 ? T.ref2d[0] : *running;
        for (int32_t q = 1; q < nsa; ++q) nodes[q] = ++*running;
        nodes[nsa] = k + nsa == T.np ? T.ref2d[1] : ++*running;
        if (P.side < 0)
            for (int32_t a = 0, b = nsa; a < b; ++a, --b) std::swap(nodes[a], nodes[b]);
        visit(nodes);
    }
    return true;
}

struct mesh_run {
    int32_t is;
};

int run_once(tvw *w, void *user)
{
    const int32_t is = static_cast<mesh_run *>(user)->is;
    put_dc(w, is);
    if (w->err.status) return 0;
    boundary_sizes(w, is);
    if (w->err.status) return 0;
    kvtms_mesh(w);
    return 0;
}

}  // namespace

void tvs_fill_patch_hooks(kvtms_classic_hooks *hooks)
{
    hooks->patch_face = hook_patch_face;
    hooks->patch_face_index = hook_face_index;
    hooks->boundary_point_count = hook_boundary_points;
    hooks->uv_extents = hook_uv_extents;
    hooks->xyz_from_disc_curve = tvs_boundary_point_xyz;
    tvs_fill_size_hooks(hooks);
}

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
            const int32_t number = k == 1 ? T.ref2d[0] : (k == T.np ? T.ref2d[1] : ++running);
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
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        if (S.TC[ic].degenerated)
            ++d;
        else if (P.TC[ic].np > m)
            m = P.TC[ic].np;
    }
    int64_t e = m * d + P.npb;
    if (d > 1) e *= 2;
    const int64_t budget = e * e / budget_divisor;
    return budget > INT32_MAX ? INT32_MAX : static_cast<int32_t>(budget);
}

void put_dc(tvw *w, int32_t is)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &P = g.TC2D[is];
    const tsmo_patch &S = g.TSMO[is];
    P.ms2d.np_second = P.ms2d.np;
    P.ms2d.nedge_second = P.ms2d.nedge;
    const int32_t sign = P.side != 0 ? sign_with_subdomain : sign_without_subdomain;
    const int32_t nsa = sub_edge_steps(w);
    if (w->err.status) return;
    if (nsa != 1 && nsa != 2 && nsa != 4) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "put_dc: wrong number of subedges %d %d %d\n", nsa, is,
                      P.nc);
        return;
    }
    const int32_t needed = S.np + P.npb + (g.ipinch ? pinch_points : 0);
    if (w->tvsenv.memory < needed || needed >= m->vx_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow (too many points) %d\n",
                      w->tvsenv.memory);
        return;
    }
    const kvtms_input_counts counts{P.ms2d.np, P.ms2d.nedge, 0, 0};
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
        v = kvtms_vertex{};
        v.x = uv[0], v.y = uv[1];
    };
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
        if (ic == g.ipinch - 1) anchor = running;
    }
    if (g.ipinch) {
        const int32_t p1 = P.npb + S.np + 1, p2 = p1 + 1;
        const int32_t ends[3][2] = {{anchor, p1}, {p1, p2}, {p2, anchor + 1}};
        for (const auto &x : ends)
            if (++e < m->ee_cap) m->ee[e] = kvtms_edge{x[0], x[1], 0, 0, 0, pinch_edge_ref};
    }
    m->ne = e;
    // the sub-domain edge: the first sub-edge of curve |side|
    if (sign == sign_with_subdomain) {
        const int32_t c = P.side < 0 ? -P.side : P.side;
        if (c < 1 || c > P.nc) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "put_dc: side %d of patch %d\n", P.side, is);
            return;
        }
        running = P.nref2d;
        for (int32_t ic = 1; ic < c; ++ic) running += P.TC[ic].np - 2;
        bool first = true;
        walk_sub_edges(w, P, nsa, &running, c, [&](const int32_t *nodes) {
            if (!first) return;
            first = false;
            const kvtms_edge x = sub_edge(nodes, nsa, 0);
            m->sd[1] = kvtms_subdomain{x.a, x.b, x.mid, x.q1, x.q3};
        });
    }
}

void boundary_sizes(tvw *w, int32_t is)
{
    if (w->tvsenv.hgeo_flag >= aniso_flag_base) return not_available(w, "the anisotropic boundary metric");
    kvtms_msh *m = w->msh;
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &P = g.TC2D[is];
    const tsmo_patch &S = g.TSMO[is];
    auto set_size = [&](int32_t number, double h) {
        if (number < 1 || number >= m->vx_cap) return;
        kvtms_vertex &v = m->vx[number];
        const double uv[2] = {v.x, v.y};
        double metric[3] = {0, 0, 0};
        v.h = h;
        surface_metric_iso(w, is, number, uv, h, metric);
        v.m11 = metric[0], v.m12 = metric[1], v.m22 = metric[2];
    };
    int32_t running = P.nref2d;
    for (int32_t ic = 1; ic <= P.nc && !w->err.status; ++ic) {
        const tsmo_curve &T = P.TC[ic];
        for (int32_t k = 1; k <= T.np; ++k) set_size(point_number(T, k, &running), tvs_valid_size(w, T.carte[k]));
    }
    for (int32_t k = 1; k <= S.np && !w->err.status; ++k) {
        double h = 0.0;
        set_hs_min(w, is, S.internes_refp ? S.internes_refp[k] : 0, S.internes_uv + 2 * (k - 1), &h);
        set_size(P.npb + k, tvs_valid_size(w, h));
    }
    if (g.ipinch) {
        const tsmo_curve &a = P.TC[g.ipinch - 1];
        for (int32_t k = 1; k <= pinch_points; ++k) set_size(P.npb + S.np + k, tvs_valid_size(w, a.carte[a.np - 1]));
    }
    m->boundary_metric_count = m->nv;
    m->boundary_metric_components = 1;
}

void ms2d_from_kvtms(tvw *w, int32_t is)
{
    const kvtms_msh *m = w->msh;
    ms &M = w->tvs_glo.TC2D[is].ms2d;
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
    M.nsubdomain = m->nsd > 0 ? m->nsd : largest_ref;
}

void get_ms2d_from_kvqms(tvw *w, int32_t is)
{
    const kvtms_msh *m = w->msh;
    const kvqms_share &q = m->quad;
    ms &M = w->tvs_glo.TC2D[is].ms2d;
    clear_ms(&M);
    std::memcpy(M.element, w->env.element, sizeof M.element);
    M.element[sizeof M.element - 1] = 0;
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, M.element, numbers);
    if (w->err.status) return;
    const int32_t nodes = numbers[1];
    if (M.element[0] != 'q' || nodes != 4) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "get_ms2d_from_kvqms: element %s nodes_per_element %d\n", M.element, nodes);
        return;
    }
    M.dimension = 2;
    M.np = m->nv;
    M.ne = q.ncx;
    M.nsubdomain = m->nsd;
    M.P = static_cast<double *>(norvane_calloc(2 * static_cast<size_t>(M.np > 0 ? M.np : 1), sizeof(double)));
    if (!M.P) return tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->P", 2LL * M.np);
    M.F = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(nodes) * (M.ne > 0 ? M.ne : 1), sizeof(int32_t)));
    if (!M.F) return tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->F", static_cast<long long>(nodes) * M.ne);
    M.FRef = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(M.ne) + 1, sizeof(int32_t)));
    if (!M.FRef) return tvw_set_malloc_error(w, source_file, __LINE__, "ms2d->FRef", static_cast<long long>(M.ne) + 1);
    for (int32_t k = 1; k <= M.np; ++k) {
        M.P[2 * (k - 1)] = q.qvx[k].u;
        M.P[2 * (k - 1) + 1] = q.qvx[k].v;
    }
    for (int32_t c = 1; c <= M.ne; ++c) {
        const kvqms_complix &x = q.cx[c];
        int32_t *f = M.F + nodes * (c - 1);
        for (int32_t k = 0; k < 4; ++k) f[k] = x.v[k < x.nvert ? k : x.nvert - 1];  // a triangle repeats its third
        M.FRef[c] = x.ref;
    }
}

namespace {

// The triangle mesher with the capacity retries, then the patch's mesh from
// its result (through the quadrilateral mesher for quadrangles).
void mesh_and_finish(tvw *w, int32_t is, int32_t file_h)
{
    const tvs_env &t = w->tvsenv;
    const kv2d_env &e = w->env;
    tvw_tvs_glo &g = w->tvs_glo;
    mesh_run run{is};
    const kvtms_retry retry{run_once, &run, tvs_patch_point_budget(w, is), 0};
    const int status = kvtms_run_with_retries(w, &retry);
    if (status < 0 && !w->err.status) tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, nullptr);
    if (w->err.status) return;
    if (e.verb >= verb_banner) tvw_send(w, 0, "\n######## KVTMS - end ########\n");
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
    } else if (!std::strcmp(t.element, "q1.0")) {
        if (e.verb >= verb_banner)
            tvw_send(w, 0, "########## KVQMS - begin - QUADRILATERAL MESH GENERATION ##########\n");
        kvqms_alloc_arrays(w, w->msh->nv, w->msh->nt);
        if (!w->err.status) kvqms_mesh(w);
        if (e.verb >= verb_banner) tvw_send(w, 0, "########## KVQMS - end ##########\n");
        if (!w->err.status) get_ms2d_from_kvqms(w, is);
    } else {
        // the full quadrangles and the quadratic quadrangles
        return not_available(w, "the quadrilateral mesher for this element");
    }
}

// The patch's debug meshes in the plane and in space, and its intermediate
// meshes when it is the patch of the intermediate files.
void write_patch_files(tvw *w, int32_t is)
{
    const tvs_services *s = w->services;
    write_patch_debug_meshes(w, is, s ? s->line_mesher_build_counter : 0);
}

}  // namespace

void create_ms2d_cont(tvw *w, int32_t is)
{
    tvs_env &t = w->tvsenv;
    kv2d_env &e = w->env;
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t file_h = t.file_h;
    if (t.decim || t.element[0] == 'q') file_h = 1;
    if (t.number_of_threads > 0 && file_h == 1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number_of_threads = %d and file_h = 1\n",
                      t.number_of_threads);
        return;
    }
    if (e.communication != in_memory) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "create_ms2d_cont: env.communication = %d\n",
                      e.communication);
        return;
    }
    int32_t interpol_flag = 0;
    if (t.hphy_flag == 2) {
        interpol_flag = 1;
        const tvs_services *s = w->services;
        const tsmo_curve &c = g.TSMO[is].TC[1];
        if (s && s->face_size && c.t) {
            double uv[2] = {0, 0}, h = tvs_host_no_size;
            curv0(w, is, 1, c.t[1], uv);
            if (w->err.status) return;
            if (s->face_size(s->size_user, face_of(w, is), uv, &h) == 0 && h > 0.0 && h != tvs_host_no_size)
                interpol_flag = 0;
        }
    }
    int32_t geom_flag = t.hphy_flag == 0 && t.hgeo_flag != 0 ? 2 : (t.hphy_flag != 0 && t.hgeo_flag != 0 ? 1 : 0);
    int32_t metric_flag = 1;
    if (t.hgeo_flag >= aniso_flag_base) metric_flag = 2, geom_flag = 3;
    e.adapt = 0;
    e.bg = 0;
    if (t.edgesizemax != tvs_no_size) e.edgesizemax = t.edgesizemax;
    e.file_h = file_h;
    e.file_interpol = 0;
    e.geom_flag = geom_flag;
    e.interpol_flag = interpol_flag;
    e.is = is;
    e.metric_flag = metric_flag;
    std::strcpy(e.prefix, "x");
    if (t.intermedfile == 1 && face_of(w, is) == t.refs) return not_available(w, "the intermediate boundary files");
    if (e.verb >= verb_banner) tvw_send(w, 0, "\n######## KVTMS - begin - TRIANGLE MESH GENERATION ########\n");
    // the hooks answer both domain meshers for this patch
    kvtms_classic_hooks hooks{};
    tvs_fill_patch_hooks(&hooks);
    kvtms_set_classic_hooks(w, &hooks);
    mesh_and_finish(w, is, file_h);
    kvtms_set_classic_hooks(w, nullptr);
    if (!w->err.status) write_patch_files(w, is);
}
