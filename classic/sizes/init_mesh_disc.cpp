// The background map of the later classic passes.
#include <cmath>

#include "classic/sizes/background.h"
#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "classic/sizes/sizes_internal.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/meshfiles.h"
#include "norvane/alloc.h"

namespace {

// Builds the target size at the vertices of the background meshes, stored from index 1 in
// tvs_glo.backmap with sizes.backmap_count as its length. init_mesh_disc adjusts the geometric
// flag and runs mesh_disc, which first makes a physical map (constant, computed, copied or read
// from a file) and lowers it by the geometric map. Short curves, imported curves, wires and volume
// proximity follow, and gradation comes last. The stages work on the same map, so their order
// matters. Errors are recorded in w->err, which mesh_disc tests between stages.
const char *const source_file = "tavor_m";
constexpr int32_t verb_stage = 10;
constexpr int32_t verb_progress = 20;
constexpr int32_t aniso_flag_base = 10;
constexpr int32_t max_cycles = 3;
// Relative change below which the gradation cycles stop: 0.04 ends them, while 0.05 asks for
// another cycle.
constexpr double settled_change = 0.05;
constexpr int32_t kind_per_vertex = 2;
constexpr int32_t kind_per_triangle = 1;

template <typename T>
T *allocate(tvw *w, long long count, const char *field)
{
    T *p = static_cast<T *>(norvane_calloc(static_cast<size_t>(count), sizeof(T)));
    // The error is recorded here, so callers just return when they get a null pointer.
    if (!p) tvw_set_malloc_error(w, source_file, __LINE__, field, count);
    return p;
}

bool failed(const tvw *w) { return w->err.status != TVW_OK; }

// The parameter on the reference patch curve (is, ic) of the point at
// abscissa s of a global curve: forward search from interval *i.
double parameter_at(const tsmo_curve &c, double s, int32_t *i)
{
    // One point gives no interval to interpolate in, so its own parameter is returned, or 0
    // without an array.
    if (c.np < 2) return c.t ? c.t[1] : 0.0;
    while (*i < c.np - 1 && s > c.s3d[*i + 1]) ++*i;
    // With s3d = 0, 2, 4 and t = 0, 0.5, 1, abscissa 3 moves *i to 2, gives f = 0.5 and returns
    // 0.75.
    const double ds = c.s3d[*i + 1] - c.s3d[*i];
    // An interval of zero length would divide by zero, so its start is taken instead.
    const double f = ds > 0.0 ? (s - c.s3d[*i]) / ds : 0.0;
    return c.t[*i] + f * (c.t[*i + 1] - c.t[*i]);
}

// Finds the patch and curve that stand for a global curve. The head is a number counted from 1,
// with 0 for a curve that has none, and selects a triple: k = 2 reads curv_list[4] and
// curv_list[5]. The outputs stay unset when it returns false.
bool reference_pair(const tvw_tvs_glo &g, int32_t igloc, int32_t *is, int32_t *ic)
{
    if (!g.curv_head || !g.curv_list || igloc > g.ncglo || g.curv_head[igloc] == 0) return false;
    const int32_t k = g.curv_head[igloc];
    *is = g.curv_list[3 * (k - 1) + 1];
    *ic = g.curv_list[3 * (k - 1) + 2];
    return true;
}

// Calls f(igloc, j, t, vertex) for every interior point of every global
// curve of `BACKC3D`, t its parameter on the reference patch curve.
template <typename F>
void for_curve_interiors(tvw *w, F f)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t igloc = 1; igloc <= g.BACKC3D.nc && !failed(w); ++igloc) {
        const tsmo_curve &c = g.BACKC3D.TC[igloc];
        int32_t is, ic;
        // Curves of fewer than three points have no interior; one_segment_curves handles those of
        // two points.
        if (c.np < 3 || !c.s3d || !reference_pair(g, igloc, &is, &ic)) continue;
        const tsmo_curve &r = g.TSMO[is].TC[ic];
        if (r.np < 1 || !r.s3d || !r.t) continue;
        // Kept from one point to the next, which needs abscissas that grow along the curve: the
        // search in parameter_at only moves forward.
        int32_t interval = 1;
        for (int32_t j = 2; j < c.np && !failed(w); ++j) {
            const int32_t v = tvs_curve_vertex(c, j);
            if (v < 1 || v > g.maxps) continue;
            f(igloc, is, parameter_at(r, c.s3d[j], &interval), v);
        }
    }
}

// The interior points of background patch is: k from npb + 1 to the last
// point before the box corners.
template <typename F>
void for_patch_interiors(tvw *w, int32_t is, F f)
{
    const tsmo_patch &B = w->tvs_glo.BACKTC2D[is];
    // P holds two coordinates per point and k counts from 1, so point 5 starts at P + 8.
    for (int32_t k = B.npb + 1; k <= B.ms2d.np - tvs_box_corners && !failed(w); ++k) {
        const int32_t v = tvs_background_vertex(B, k);
        if (v >= 1 && v <= w->tvs_glo.maxps) f(k, B.ms2d.P + 2 * (k - 1), v);
    }
}

// Drops the previous map and allocates arrays for the flags whose values are computed or copied in
// memory. Flags 3 and 5 get their array from read_map_file and have no backflags.
bool allocate_map(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    norvane_free(g.backmap);
    norvane_free(g.backflags);
    // Cleared so that an early return below leaves no pointer to freed memory.
    g.backmap = nullptr;
    g.backflags = nullptr;
    w->sizes.backmap_count = 0;
    const int32_t flag = w->tvsenv.hphy_flag;
    if (flag < 3 || flag == 4) {
        // One entry more than the number of vertices, because index 0 is not used.
        const long long n = static_cast<long long>(g.maxps) + 1;
        if (!(g.backmap = allocate<double>(w, n, "tvw->tvs_glo.backmap"))) return false;
        if (!(g.backflags = allocate<int32_t>(w, n, "tvw->tvs_glo.backflags"))) return false;
    }
    return true;
}

// Reads the size file "<dir><prefix><suffix>" of kind `kind` into backmap.
bool read_map_file(tvw *w, const char *suffix, int32_t kind)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (tvw_format_fname(w, source_file, __LINE__, "%s%s%s", w->prefix, w->tvsenv.prefix, suffix) != 0) return false;
    double *carte = nullptr;
    int32_t n = 0, type = 0;
    read_metricmap(w, &carte, &n, &type);
    if (failed(w)) return false;
    // Stored before the kind is checked, so tvs_glo owns the array even when the kind is refused,
    // and the next allocate_map frees it.
    g.backmap = carte;
    w->sizes.backmap_count = n;
    if (type != kind) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "typec %d != %d\n", type, kind);
        return false;
    }
    return true;
}

// Fills backmap from the source chosen by hphy_flag and sets its count. Failures are left in
// w->err for mesh_disc to find.
void physical_map(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tvs_env &e = w->tvsenv;
    const int32_t NP = g.maxps;
    switch (e.hphy_flag) {
        case 0:
        case 1:
            // Flag 0 sets no physical limit, which leaves the later minimum to the geometric size.
            for (int32_t i = 1; i <= NP; ++i) g.backmap[i] = e.hphy_flag == 0 ? tvs_no_size : e.hphydef;
            w->sizes.backmap_count = NP;
            return;
        case 2:
            w->sizes.backmap_count = NP;
            creer_cartephy(w, g.backmap);
            return;
        case 3: {
            if (!read_map_file(w, ".back.bb", kind_per_vertex)) return;
            const int32_t n = w->sizes.backmap_count;
            // A file may hold more values than there are vertices, but not fewer, since later
            // stages index the map by vertex.
            if (n < NP) {
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                              "init_mesh_disc: number of points in %s = %d < %d\n", w->fname, n, NP);
                return;
            }
            for (int32_t i = 1; i <= n; ++i) g.backmap[i] = std::fmin(std::fmax(g.backmap[i], e.hphymin), e.hphymax);
            return;
        }
        case 4:
            w->sizes.backmap_count = NP;
            for (int32_t i = 1; i <= NP; ++i) g.backmap[i] = g.sizemap ? g.sizemap[i] : tvs_no_size;
            return;
        case 5:
            if (read_map_file(w, ".bb", kind_per_triangle)) triangles_to_vertices_metricmap(w);
            return;
        default: tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "init_mesh_disc: hphy_flag %d\n", e.hphy_flag);
    }
}

// Keeps the smaller of the physical and geometric size at each vertex. With physical 2.0 and
// geometric 0.5 the map gets 0.5.
void geometric_map(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->tvsenv.hgeo_flag == 0) return;
    const int32_t NP = g.maxps;
    if (w->env.verb >= verb_stage) tvw_sendf(w, 0, "Computing the geometric map at %d points\n", NP);
    double *geo = allocate<double>(w, static_cast<long long>(NP) + 1, "cartegeo");
    if (!geo) return;
    creer_cartegeo(w, geo);
    if (!failed(w))
        for (int32_t i = 1; i <= std::min(NP, w->sizes.backmap_count); ++i)
            g.backmap[i] = std::fmin(g.backmap[i], geo[i]);
    norvane_free(geo);
}

// Can only reduce a size. The range test also drops the 0 that tvs_curve_vertex returns for a
// point without a vertex.
void lower(tvw *w, int32_t v, double h)
{
    if (v >= 1 && v <= w->sizes.backmap_count && h < w->tvs_glo.backmap[v]) w->tvs_glo.backmap[v] = h;
}

// Limits the sizes at both ends of a two-point curve by the abscissa of its second point, then
// applies the imported curves.
void one_segment_curves(tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (w->tvsenv.size_computation)
        for (int32_t igloc = 1; igloc <= g.BACKC3D.nc; ++igloc) {
            const tsmo_curve &c = g.BACKC3D.TC[igloc];
            if (c.np != 2 || !c.s3d) continue;
            // The limit itself has a floor: abscissa 0.3 with hgeomin 0.5 limits both ends to 0.5.
            const double h = std::fmax(c.s3d[2], w->tvsenv.hgeomin);
            lower(w, tvs_curve_vertex(c, 1), h);
            lower(w, tvs_curve_vertex(c, 2), h);
        }
    // Runs after the limits because imported sizes replace what is in the map, larger or smaller.
    set_backmap_imported_curves(w);
}

void line_mesher_wires(tvw *w)
{
    const tvs_services *s = w->services;
    if (!s || s->use_deprecated_lineic_mesher || s->free_wire_count == 0) return;
    if (!s->set_hphyc_lines) {
        tvw_set_error(w, source_file, __LINE__, 1, "set_hphyc_lines: missing service\n");
        return;
    }
    // The general error is recorded only if the service has not left a more precise one.
    if (s->set_hphyc_lines(s->line_user, w) != 0 && !failed(w))
        tvw_set_error(w, source_file, __LINE__, 1, "init_mesh_disc: set_hphyc_lines failed\n");
}

void write_graded_map(tvw *w)
{
    if (tvw_format_fname(w, source_file, __LINE__, "%s%s-metricmap.bb", w->prefix, w->tvsenv.prefix) != 0) return;
    write_carte(w, w->tvs_glo.backmap, w->sizes.backmap_count);
}

// Alternates gradation and periodic equalisation, because equal sizes on periodic entities can
// break the gradation and the reverse. It stops after one gradation without periodicity, and
// otherwise when the changes are small or max_cycles is reached.
void gradation_cycles(tvw *w, int32_t remembered_flag)
{
    const tvs_services *s = w->services;
    for (int32_t cycle = 1; cycle <= max_cycles; ++cycle) {
        if (w->tvsenv.gradation_iterations > 0) {
            if (w->tvsenv.hphy_flag == 3) {
                gradate_vol(w);
                if (!failed(w)) write_graded_map(w);
            } else {
                // init_mesh_disc lowered the flag to 1 for the earlier stages. From here
                // gradate_sizes and tvs_periodic_equalise must see the anisotropic value.
                if (remembered_flag >= aniso_flag_base) w->tvsenv.hgeo_flag = remembered_flag;
                gradate_sizes(w);
            }
            if (failed(w)) return;
        }
        if (!s || !s->has_periodicity) return;
        double change = 0.0;
        tvs_periodic_equalise(w, &change);
        if (failed(w) || change < settled_change) return;
    }
}

void mesh_disc(tvw *w, int32_t remembered_flag)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (!g.TSMO || !g.BACKTC2D) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "init_mesh_disc: TSMO == NULL\n");
        return;
    }
    if (w->env.verb >= verb_progress) tvw_send(w, 0, "init_mesh_disc: TSMO has already been created\n");
    if (!allocate_map(w)) return;
    physical_map(w);
    if (failed(w)) return;
    geometric_map(w);
    if (failed(w)) return;
    one_segment_curves(w);
    if (failed(w)) return;
    line_mesher_wires(w);
    if (failed(w)) return;
    if (w->use_volume_proximity) tvs_volume_proximity(w);
    if (failed(w)) return;
    gradation_cycles(w, remembered_flag);
}

}  // namespace

// Gives the global vertex of point j, counted from 1. Without the iglopc table only the two ends
// are known, and an interior point gives 0, which callers must skip.
int32_t tvs_curve_vertex(const tsmo_curve &c, int32_t j)
{
    if (c.iglopc) return c.iglopc[j];
    if (j == 1) return c.refp1;
    if (j == c.np) return c.refp2;
    return 0;
}

// Replaces an anisotropic flag by 1 while the isotropic map is built, and puts the caller's value
// back however mesh_disc ends.
void init_mesh_disc(tvw *w)
{
    const int32_t remembered = w->tvsenv.hgeo_flag;
    if (remembered >= aniso_flag_base) w->tvsenv.hgeo_flag = 1;
    mesh_disc(w, remembered);
    w->tvsenv.hgeo_flag = remembered;
}

// Computes the physical size at points, then inside curves, then inside patches, writing each
// result at its global vertex.
void creer_cartephy(tvw *w, double *carte)
{
    tvw_tvs_glo &g = w->tvs_glo;
    set_hphyp(w, carte);
    if (failed(w)) return;
    for_curve_interiors(w, [w, carte](int32_t igloc, int32_t, double t, int32_t v) {
        set_hphyc(w, igloc, t, &carte[v]);
    });
    for (int32_t is = 1; is <= g.ns && !failed(w); ++is) {
        const tsmo_patch &S = g.TSMO[is];
        const tsmo_patch &B = g.BACKTC2D[is];
        const int32_t first = B.npb + 1;
        for_patch_interiors(w, is, [&](int32_t k, const double *uv, int32_t v) {
            // The first S.np interior vertices are the patch's own interior points, in the order
            // of internes_refp. With npb = 10, k = 12 gives j = 2.
            const int32_t j = k - first + 1;
            if (j <= S.np && S.internes_refp) {
                set_hs_min(w, is, S.internes_refp[j], uv, &carte[v]);
                return;
            }
            set_hphys(w, S.refs, uv, &carte[v]);
            // A negative size stops the walk, since for_patch_interiors tests the error before
            // each vertex.
            if (carte[v] < 0.0)
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "creer_cartephy: h < 0: %d %d %lf\n", is, k,
                              carte[v]);
        });
    }
}

void creer_cartegeo(tvw *w, double *carte)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Vertices that no later step reaches keep this value and so do not lower the physical map.
    for (int32_t i = 1; i <= g.maxps; ++i) carte[i] = tvs_no_size;
    set_hgeop(w, carte);
    if (failed(w)) return;
    for_curve_interiors(w, [w, carte, &g](int32_t igloc, int32_t is, double t, int32_t v) {
        set_hgeoc(w, igloc, t, &carte[v], g.TSMO[is].nref2d + 1);
    });
    for (int32_t is = 1; is <= g.ns && !failed(w); ++is)
        for_patch_interiors(w, is, [&](int32_t k, const double *uv, int32_t v) { set_hgeos(w, is, k, uv, &carte[v]); });
}

// Turns one size per triangle into one per vertex, taking the smallest over the triangles around
// it. With hphymin 1, triangles of size 2 and 0.5 give their shared vertex 1, provided hphymax is
// at least 1.
void triangles_to_vertices_metricmap(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tvs_env &e = w->tvsenv;
    const int32_t NP = g.maxps;
    if (w->env.verb >= verb_stage) tvw_send(w, 0, "triangles_to_vertices_metricmap\n");
    double *carte = allocate<double>(w, static_cast<long long>(NP) + 1, "carte");
    if (!carte) return;
    for (int32_t i = 1; i <= NP; ++i) carte[i] = e.hphymax;
    const int32_t values = w->sizes.backmap_count;
    // Runs on across all patches, so the file must list its values patch by patch in triangle
    // order.
    int32_t used = 0;
    for (int32_t is = 1; is <= g.ns && !failed(w); ++is) {
        const tsmo_patch &B = g.BACKTC2D[is];
        if (tvs_element_of(B.ms2d.element) != tvs_element_p1) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "element %s\n", B.ms2d.element);
            break;
        }
        for (int32_t t = 1; t <= B.ms2d.ne && !failed(w); ++t) {
            // Triangles outside the numbered subdomains have no value in the file and must not
            // advance the counter.
            if (!B.ms2d.FRef || B.ms2d.FRef[t] < 1 || B.ms2d.FRef[t] > B.ms2d.nsubdomain) continue;
            if (++used > values) {
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                              "number of triangles in background mesh %d > in metricmap %d\n", used, values);
                break;
            }
            const double v = std::fmax(g.backmap[used], e.hphymin);
            for (int32_t j = 0; j < 3; ++j) {
                const int32_t ip = tvs_background_vertex(B, B.ms2d.F[3 * (t - 1) + j]);
                if (ip < 1 || ip > NP) {
                    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "ip %d np %d\n", ip, NP);
                    // Leaves only the loop over the corners; the recorded error then ends the two
                    // outer loops.
                    break;
                }
                carte[ip] = std::fmin(carte[ip], v);
            }
        }
    }
    if (!failed(w) && used != values)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "number of triangles in background mesh %d > in metricmap %d\n", used, values);
    if (failed(w)) {
        norvane_free(carte);
        return;
    }
    // The triangle values are still read in the loops above, so they are freed only once the
    // vertex map is complete.
    norvane_free(g.backmap);
    g.backmap = carte;
    w->sizes.backmap_count = NP;
}

// Copies the sizes given with imported curves to their vertices. Where two such curves share a
// vertex, the one with the higher number wins.
void set_backmap_imported_curves(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t igloc = 1; igloc <= g.BACKC3D.nc; ++igloc) {
        const tsmo_curve &c = g.BACKC3D.TC[igloc];
        if (!c.given || !c.carte) continue;
        for (int32_t j = 1; j <= c.np; ++j) {
            const int32_t v = tvs_curve_vertex(c, j);
            if (v < 1 || v > w->sizes.backmap_count) continue;
            g.backmap[v] = c.carte[j];
            // Marks the vertex as imposed when the flag array exists; maps read from a file have
            // none.
            if (g.backflags) g.backflags[v] = 1;
        }
    }
}
