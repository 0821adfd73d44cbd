// Sizes at the CAD points, inside patches, on imported curves, and the
// anisotropic records of the patch nodes.
#include <cmath>

#include "classic/model/fine_sampling.h"
#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

namespace {

// Works out an isotropic size for each CAD point, then the anisotropic records and curve-end sizes
// built on the same model. The point path runs through set_point_sizes: physical and geometric
// sizes go into two temporary maps, their minimum goes into carte_extrem, curve lengths limit it,
// and imported curves override it last. set_backmaps reads carte_extrem, so its curve-end scaling
// needs set_point_sizes to have run first. Points, curves, patches and nodes are numbered from 1,
// which is why most arrays carry one spare entry. Failures go to the workspace's error record,
// which callers test after each step.
const char *const source_file = "tavor_m";
constexpr int32_t kind_start = 0;  // imported point at the start of a patch curve
constexpr int32_t kind_end = 1;    // at its end
constexpr int32_t kind_red = 4;    // a crossing point that is no CAD point
constexpr int32_t verb_stage = 10;

// Records the memory error itself, so callers only test for null. The recorded line is the one in
// this helper, so the field name is what tells one allocation from another.
template <typename T>
T *allocate(tvw *w, long long count, const char *field)
{
    T *p = static_cast<T *>(norvane_calloc(static_cast<size_t>(count), sizeof(T)));
    if (!p) tvw_set_malloc_error(w, source_file, __LINE__, field, count);
    return p;
}

// A host answer counts only with status 0 and a strictly positive size; zero, negative values and
// NaN are treated as no answer.
bool answered(int status, double h) { return status == 0 && h > 0.0 && h != tvs_host_no_size; }

double clamp_physical(const tvw *w, double h)
{
    // The upper bound is applied last, so an absent size of 1e38 comes out as hphymax.
    return std::fmin(std::fmax(h, w->tvsenv.hphymin), w->tvsenv.hphymax);
}

// Neutral start value for the mean chosen by hmean_flag: -1 takes the minimum, 1 the geometric
// mean, any other value the arithmetic mean. Sizes 2 and 8 give 2, 4 and 5 respectively. fold and
// finish must be given the same flag.
double mean_start(int32_t flag) { return flag == -1 ? tvs_no_size : flag == 1 ? 1.0 : 0.0; }

void fold(int32_t flag, double &acc, double h)
{
    if (flag == -1) acc = std::fmin(acc, h);
    else if (flag == 1) acc *= h;
    else acc += h;
}

// The count must not be zero for the two averaging modes; callers test it first.
double finish(int32_t flag, double acc, int32_t count)
{
    if (flag == -1) return acc;
    if (flag == 1) return std::pow(acc, 1.0 / count);
    return acc / count;
}

// The reference pair of global curve igloc, false when it has none.
bool reference_pair(const tvw_tvs_glo &g, int32_t igloc, int32_t *is, int32_t *ic)
{
    // Head 0 marks a curve without an entry; *is and *ic are then left unset, so callers must skip
    // the curve.
    if (!g.curv_head || !g.curv_list || g.curv_head[igloc] == 0) return false;
    // Entries are numbered from 1 and take three integers each: entry 2 has its patch in slot 4
    // and its patch curve in slot 5.
    const int32_t k = g.curv_head[igloc];
    *is = g.curv_list[3 * (k - 1) + 1];
    *ic = g.curv_list[3 * (k - 1) + 2];
    return true;
}

// The host knows points by their renumbered ids, while the arrays here stay indexed by i.
int32_t point_id(const tvw_tvs_glo &g, int32_t i) { return g.renump ? g.renump[i] : i; }

// The arrays of the physical sizes at CAD points, host mode.
struct point_means {
    // valid1 marks points the host sized directly, valid2 those with at least one edge answer. The
    // code only ever sets these flags, so it relies on the arrays arriving zeroed.
    int32_t *count = nullptr, *valid1 = nullptr, *valid2 = nullptr;
    double *acc = nullptr;
    // Releases the arrays on every return path of set_hphyp, including a failed allocation halfway
    // through.
    ~point_means()
    {
        norvane_free(count);
        norvane_free(valid1);
        norvane_free(valid2);
        norvane_free(acc);
    }
};

// First and strongest source of physical sizes. Without a point_size service the status is -1 for
// each point, so *all_valid turns false and the edge pass takes over.
void host_point_answers(tvw *w, double *carte, point_means &m, bool *all_valid)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_services *s = w->services;
    *all_valid = true;
    for (int32_t i = 1; i <= g.npglo; ++i) {
        double h = tvs_host_no_size;
        const int status = s && s->point_size ? s->point_size(s->size_user, point_id(g, i), &h) : -1;
        if (answered(status, h)) {
            m.valid1[i] = 1;
            carte[i] = clamp_physical(w, h);
        } else {
            *all_valid = false;
        }
    }
}

// Second source: averages the edge sizes at the curve ends meeting at each point not yet sized.
// Each global curve is asked once, through its reference pair, so an edge shared by two patches is
// not counted twice.
void edge_answers(tvw *w, double *carte, point_means &m)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_services *s = w->services;
    const int32_t flag = w->tvsenv.hmean_flag;
    for (int32_t i = 1; i <= g.npglo; ++i) m.count[i] = 0, m.acc[i] = mean_start(flag);
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        int32_t is, ic;
        if (!reference_pair(g, igloc, &is, &ic)) continue;
        const tsmo_curve &c = g.TSMO[is].TC[ic];
        if (c.np < 1 || !c.t) continue;
        for (int end = 0; end < 2; ++end) {
            const int32_t p = end == 0 ? c.refp1 : c.refp2;
            // Points with a direct host answer are final and must not be averaged over.
            if (p < 1 || p > g.npglo || m.valid1[p]) continue;
            double h = tvs_host_no_size;
            const double t = end == 0 ? c.t[1] : c.t[c.np];
            const int status = s && s->edge_size ? s->edge_size(s->size_user, g.TSMO[is].refs, c.iccad, t, &h) : -1;
            if (answered(status, h)) {
                h = clamp_physical(w, h);
                m.valid2[p] = 1;
            } else {
                // An unanswered edge still weighs in the mean, with hphymax. With hphymax 10 and
                // an arithmetic mean, one edge answering 2 and one silent give (2 + 10) / 2 = 6.
                // valid2 is set only by the edge that answered.
                h = w->tvsenv.hphymax;
            }
            ++m.count[p];
            fold(flag, m.acc[p], h);
        }
    }
    for (int32_t i = 1; i <= g.npglo; ++i)
        if (!m.valid1[i] && m.count[i] != 0) carte[i] = finish(flag, m.acc[i], m.count[i]);
}

// Last source: the face sizes at the patch curve ends. It walks every patch curve rather than the
// global ones, so a point contributes once per curve end in each patch around it.
void face_answers(tvw *w, double *carte, point_means &m)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_services *s = w->services;
    const int32_t flag = w->tvsenv.hmean_flag;
    // Restarts the mean of points whose edges all stayed silent, dropping the hphymax values that
    // edge_answers had folded in.
    for (int32_t i = 1; i <= g.npglo; ++i)
        if (!m.valid1[i] && !m.valid2[i]) m.count[i] = 0, m.acc[i] = mean_start(flag);
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[is].TC[ic];
            if (c.np < 1 || !c.t) continue;
            for (int end = 0; end < 2; ++end) {
                const int32_t p = end == 0 ? c.refp1 : c.refp2;
                if (p < 1 || p > g.npglo || m.valid1[p] || m.valid2[p]) continue;
                double uv[2];
                // The face service takes patch coordinates, so the curve end's parameter is first
                // turned into uv.
                curv0(w, is, ic, end == 0 ? c.t[1] : c.t[c.np], uv);
                if (w->err.status) return;
                double h = tvs_host_no_size;
                const int status = s && s->face_size ? s->face_size(s->size_user, g.TSMO[is].refs, uv, &h) : -1;
                h = answered(status, h) ? clamp_physical(w, h) : w->tvsenv.hphymax;
                ++m.count[p];
                fold(flag, m.acc[p], h);
            }
        }
    for (int32_t i = 1; i <= g.npglo; ++i)
        if (!m.valid1[i] && !m.valid2[i] && m.count[i] != 0) carte[i] = finish(flag, m.acc[i], m.count[i]);
}

double distance(const double *a, const double *b)
{
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The CAD point of imported point j, 0 when it lies at none.
int32_t import_cad_point(const tvw_tvs_glo &g, const tsmo_import &ti, int32_t j)
{
    const int32_t kind = ti.pcs[j];
    // Only the start and end kinds lie at a CAD point; the patch and curve indices are checked
    // before TSMO is read with them.
    if (kind == kind_start || kind == kind_end) {
        const int32_t is = ti.is[j], ic = ti.ic[j];
        if (!g.TSMO || is < 1 || is > g.ns || ic < 1 || ic > g.TSMO[is].nc) return 0;
        return kind == kind_start ? g.TSMO[is].TC[ic].refp1 : g.TSMO[is].TC[ic].refp2;
    }
    return 0;
}

// Gives each point of imported curve n a size from the spacing of its neighbours, in h, then
// writes the sizes at CAD points into carte_extrem. The first and last points must not be red;
// set_hp_import checks this.
void import_curve_sizes(tvw *w, int32_t n, double *h)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_import &ti = g.TI[n];
    const int32_t np = ti.count;
    const double *P = ti.xyz;
    // Points count from 1 but the coordinates start at offset 0, so point 3 is read at P + 6.
    auto at = [P](int32_t j) { return P + 3 * (j - 1); };
    for (int32_t j = 1; j <= np; ++j) {
        if (ti.pcs[j] == kind_red) continue;
        if (j == 1) {
            // The first point measures to the next point that is not red, so a crossing close to
            // the start does not shrink its size.
            int32_t k = 2;
            while (k <= np && ti.pcs[k] == kind_red) ++k;
            h[j] = k <= np ? distance(at(1), at(k)) : 0.0;
        } else if (j == np) {
            h[j] = distance(at(np), at(np - 1));
        } else {
            // Mean of the two adjacent segments: lengths 1 and 3 give 2. A neighbour may itself be
            // red.
            h[j] = 0.5 * (distance(at(j), at(j - 1)) + distance(at(j + 1), at(j)));
        }
    }
    // Red points come in a second pass because they interpolate between the sizes the first pass
    // gave to the nearest other points.
    for (int32_t j = 2; j < np; ++j) {
        if (ti.pcs[j] != kind_red) continue;
        // Neither search has a bound; they stop because both extremities are known not to be red.
        int32_t a = j - 1, b = j + 1;
        while (ti.pcs[a] == kind_red) --a;
        while (ti.pcs[b] == kind_red) ++b;
        const double L = distance(at(b), at(a));
        // Linear in straight distance from a. With h[a] = 2, h[b] = 4, L = 4 and the point at
        // distance 1, the size is 2.5. When a and b coincide the size of a is taken.
        h[j] = h[a] + (h[b] - h[a]) * (L > 0.0 ? distance(at(j), at(a)) / L : 0.0);
    }
    for (int32_t j = 1; j <= np; ++j) {
        const int32_t p = import_cad_point(g, ti, j);
        // Replaces the value, even by a larger one; where several imported curves meet a point,
        // the last one processed wins.
        if (p >= 1 && p <= g.npglo) g.carte_extrem[p] = h[j];
    }
}

// Collects the uv of each patch node from the curve ends that touch it, as pairs at uv[2 * node].
// Curves sharing a node overwrite each other, the last one staying.
void node_uv(const tsmo_patch &S, double *uv)
{
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        const tsmo_curve &c = S.TC[ic];
        if (c.np < 1 || !c.uv) continue;
        for (int end = 0; end < 2; ++end) {
            const int32_t node = c.ref2d[end];
            if (node < 1 || node > S.nref2d) continue;
            // The curve's uv pairs start at offset 0, so the last of np points sits at 2 * (np -
            // 1).
            const double *p = c.uv + (end == 0 ? 0 : 2 * (c.np - 1));
            uv[2 * node] = p[0];
            uv[2 * node + 1] = p[1];
        }
    }
}

void node_records(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &S = g.TSMO[is];
        // The records are rebuilt on each call, so the old array goes first; a patch without nodes
        // is left with null.
        norvane_free(S.backmap_aniso);
        S.backmap_aniso = nullptr;
        if (S.nref2d < 1) continue;
        S.backmap_aniso = allocate<double>(w, static_cast<long long>(tvs_frame_size) * S.nref2d,
                                           "TSMO[is].backmap_aniso");
        double *uv = allocate<double>(w, 2LL * (S.nref2d + 1), "set_backmaps.uv");
        // allocate has already recorded the error. Only the scratch uv is released here, since the
        // records belong to the patch.
        if (!S.backmap_aniso || !uv) {
            norvane_free(uv);
            return;
        }
        node_uv(S, uv);
        for (int32_t node = 1; node <= S.nref2d && w->err.status == 0; ++node)
            set_hgeos_aniso(w, is, node, uv + 2 * node, S.backmap_aniso + tvs_frame_size * (node - 1));
        norvane_free(uv);
        if (w->err.status) return;
    }
}

// Rebuilds BACKC3D with one two-point curve per global curve, whose carte holds the geometric
// sizes at tmin and tmax in entries 1 and 2.
void curve_end_sizes(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch_free(w, &g.BACKC3D);
    tsmo_patch_init(w, &g.BACKC3D, g.ncglo);
    if (w->err.status) return;
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        tsmo_curve &b = g.BACKC3D.TC[igloc];
        b.np = 2;
        b.carte = allocate<double>(w, 3, "BACKC3D.TC[igloc].carte");
        if (!b.carte) return;
        int32_t is, ic;
        // A curve without a reference pair keeps its allocated carte but gets no sizes or end
        // points.
        if (!reference_pair(g, igloc, &is, &ic)) continue;
        const tsmo_curve &c = g.TSMO[is].TC[ic];
        b.refc = igloc;
        b.refp1 = c.refp1;
        b.refp2 = c.refp2;
        set_hgeoc(w, igloc, c.tmin, &b.carte[1], c.ref2d[0]);
        if (w->err.status) return;
        set_hgeoc(w, igloc, c.tmax, &b.carte[2], c.ref2d[1]);
        if (w->err.status) return;
    }
}

}  // namespace

void set_hphyp(tvw *w, double *carte)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_env &e = w->tvsenv;
    // Flag 0 means no physical size and flag 1 one constant for all points; only flag 2 asks the
    // host.
    if (e.hphy_flag == 0 || e.hphy_flag == 1) {
        const double h = e.hphy_flag == 0 ? tvs_no_size : e.hphydef;
        for (int32_t i = 1; i <= g.npglo; ++i) carte[i] = h;
        return;
    }
    if (e.hphy_flag != 2) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_hphyp: hphy_flag %d\n", e.hphy_flag);
        return;
    }
    point_means m;
    const long long n = static_cast<long long>(g.npglo) + 1;
    if (!(m.count = allocate<int32_t>(w, n, "compteurs")) || !(m.valid1 = allocate<int32_t>(w, n, "valid1")) ||
        !(m.valid2 = allocate<int32_t>(w, n, "valid2")) || !(m.acc = allocate<double>(w, n, "compteurs")))
        return;
    bool all_valid;
    host_point_answers(w, carte, m, &all_valid);
    if (all_valid) return;
    edge_answers(w, carte, m);
    // The face pass runs only if some point has neither a host answer nor a curve end counted by
    // edge_answers.
    bool uncounted = false;
    for (int32_t i = 1; i <= g.npglo; ++i)
        if (!m.valid1[i] && m.count[i] == 0) uncounted = true;
    if (uncounted) face_answers(w, carte, m);
}

void set_hgeop(tvw *w, double *carte)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t flag = w->tvsenv.hgeo_flag;
    if (flag == 0) {
        for (int32_t i = 1; i <= g.npglo; ++i) carte[i] = tvs_no_size;
        return;
    }
    if (flag != 1 && flag != 2 && flag != 11 && flag != 12) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_hgeop: hgeo_flag %d\n", flag);
        return;
    }
    // Starts from the upper limit and keeps the smallest geometric size over the curve ends at
    // each point, so a point reached by no curve stays at hgeomax.
    for (int32_t i = 1; i <= g.npglo; ++i) carte[i] = w->tvsenv.hgeomax;
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        int32_t is, ic;
        if (!reference_pair(g, igloc, &is, &ic)) continue;
        const tsmo_curve &c = g.TSMO[is].TC[ic];
        if (c.np < 1 || !c.t) continue;
        for (int end = 0; end < 2; ++end) {
            const int32_t p = end == 0 ? c.refp1 : c.refp2;
            if (p < 1 || p > g.npglo) continue;
            double h = tvs_no_size;
            set_hgeoc(w, igloc, end == 0 ? c.t[1] : c.t[c.np], &h, c.ref2d[end]);
            if (w->err.status) return;
            if (h < carte[p]) carte[p] = h;
        }
    }
}

void set_hp_import(tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (w->env.verb >= verb_stage) tvw_send(w, 0, "set_hp_import\n");
    if (!g.TI || !g.carte_extrem) return;
    // One scratch array, sized for the longest imported curve, serves them all.
    int32_t largest = 0;
    for (int32_t n = 1; n <= g.nti; ++n)
        if (g.TI[n].count > largest) largest = g.TI[n].count;
    if (largest < 1) return;
    double *h = allocate<double>(w, static_cast<long long>(largest) + 1, "set_hp_import.h");
    if (!h) return;
    for (int32_t n = 1; n <= g.nti; ++n) {
        const tsmo_import &ti = g.TI[n];
        if (ti.count < 1 || !ti.pcs || !ti.xyz) continue;
        // A red extremity would leave the interpolation of import_curve_sizes without an anchor,
        // so the whole curve is skipped with a message and no error.
        if (ti.pcs[1] == kind_red || ti.pcs[ti.count] == kind_red) {
            if (w->env.verb >= verb_stage)
                tvw_sendf(w, 0, "an extremity of imported curve %d/%d is a red point (%d %d)\n", n, g.nti, ti.pcs[1],
                          ti.pcs[ti.count]);
            continue;
        }
        import_curve_sizes(w, n, h);
    }
    norvane_free(h);
}

void set_point_sizes(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const long long n = static_cast<long long>(g.npglo) + 1;
    // carte_extrem outlives the call and is reused next time; only the two temporary maps are
    // freed below.
    if (!g.carte_extrem && !(g.carte_extrem = allocate<double>(w, n, "tvw->tvs_glo.carte_extrem"))) return;
    double *phy = allocate<double>(w, n, "cartephy");
    double *geo = phy ? allocate<double>(w, n, "cartegeo") : nullptr;
    if (geo) {
        set_hphyp(w, phy);
        if (w->err.status == 0) set_hgeop(w, geo);
        if (w->err.status == 0) {
            // With no physical size (1e38) and a geometric size of 3, the minimum keeps 3.
            for (int32_t i = 1; i <= g.npglo; ++i) g.carte_extrem[i] = std::fmin(phy[i], geo[i]);
            limit_end_sizes_by_curve_length(w, g.carte_extrem);
            // Runs after the length limit so that the imported spacing has the last word at its
            // points.
            set_hp_import(w);
        }
    }
    norvane_free(phy);
    norvane_free(geo);
}

// Sizes imported curves from their own segment lengths. Ends are collected, sorted and made unique
// so that curves meeting at a CAD point share one size there, the longest end segment.
void set_carte_imported_curves(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &C = g.C3D;
    // Borrows the shared work stacks: ends and lengths are parallel arrays from index 1, and their
    // previous content is lost.
    int32_t *ends = g.stack_ijk;
    double *lengths = g.stack_a;
    const int32_t capacity = g.jmax_stack;
    int32_t n = 0;
    for (int32_t igloc = 1; igloc <= C.nc; ++igloc) {
        const tsmo_curve &c = C.TC[igloc];
        if (!c.given) continue;
        if (!ends || n + 2 > capacity - 2) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "too many imported curves %d %d\n", n, capacity);
            return;
        }
        ends[++n] = c.refp1;
        ends[++n] = c.refp2;
    }
    if (n == 0) return;
    heapsort_int(ends, n);
    // Compacts the sorted list in place, as int_bsearch needs: 3 3 5 8 8 becomes 3 5 8 and n
    // becomes 3.
    int32_t unique = 1;
    for (int32_t i = 2; i <= n; ++i)
        if (ends[i] != ends[unique]) ends[++unique] = ends[i];
    n = unique;
    for (int32_t i = 1; i <= n; ++i) lengths[i] = 0.0;
    for (int32_t igloc = 1; igloc <= C.nc; ++igloc) {
        const tsmo_curve &c = C.TC[igloc];
        if (!c.given || c.np < 2 || !c.s3d) continue;
        const double first = c.s3d[2] - c.s3d[1], last = c.s3d[c.np] - c.s3d[c.np - 1];
        const int32_t a = int_bsearch(ends, n, c.refp1), b = int_bsearch(ends, n, c.refp2);
        if (a) lengths[a] = std::fmax(lengths[a], first);
        if (b) lengths[b] = std::fmax(lengths[b], last);
    }
    for (int32_t igloc = 1; igloc <= C.nc; ++igloc) {
        tsmo_curve &c = C.TC[igloc];
        if (!c.given || c.np < 2 || !c.s3d) continue;
        norvane_free(c.carte);
        c.carte = allocate<double>(w, static_cast<long long>(c.np) + 1, "C3D.TC[igloc].carte");
        if (!c.carte) return;
        // Both ends were collected in the first loop, so the searches find them.
        c.carte[1] = lengths[int_bsearch(ends, n, c.refp1)];
        c.carte[c.np] = lengths[int_bsearch(ends, n, c.refp2)];
        // Interior points take the longer adjacent segment: abscissae 0, 1, 3, 4 give 2 at points
        // 2 and 3.
        for (int32_t j = 2; j < c.np; ++j)
            c.carte[j] = std::fmax(c.s3d[j] - c.s3d[j - 1], c.s3d[j + 1] - c.s3d[j]);
    }
}

void set_backmaps(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (!g.TSMO && g.ns > 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_backmaps: TSMO == NULL\n");
        return;
    }
    node_records(w);
    if (w->err.status) return;
    curve_end_sizes(w);
    if (w->err.status || !g.carte_extrem) return;
    double *kept = g.backmap;
    // aniso_curve_end_scaling reads isotropic sizes from backmap, so the CAD point sizes stand in
    // for it during the loop. The real map must be put back afterwards, or later readers would
    // index the wrong array.
    g.backmap = g.carte_extrem;
    for (int32_t is = 1; is <= g.ns; ++is) aniso_curve_end_scaling(w, is);
    g.backmap = kept;
}

void set_hs_min(tvw *w, int32_t is, int32_t point, const double uv[2], double *h)
{
    const tvs_env &e = w->tvsenv;
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_services *s = w->services;
    double physical;
    switch (e.hphy_flag) {
        case 0: physical = tvs_no_size; break;
        case 1: physical = e.hphydef; break;
        case 2: {
            physical = tvs_no_size;
            double a = tvs_host_no_size;
            // The point's own answer wins over the face's. Neither is clamped here, because the
            // final line clamps the combined size.
            if (s && s->point_size && answered(s->point_size(s->size_user, point_id(g, point), &a), a)) {
                physical = a;
                break;
            }
            double b = tvs_host_no_size;
            if (s && s->face_size && s->face_size(s->size_user, g.TSMO[is].refs, uv, &b) == 0 && b > 0.0)
                physical = b;
            break;
        }
        default: tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "hphy_flag %d\n", e.hphy_flag); return;
    }
    double geometric = tvs_no_size;
    set_hgeos(w, is, 0, uv, &geometric);
    if (w->err.status) return;
    *h = clamp_physical(w, std::fmin(physical, geometric));
}
