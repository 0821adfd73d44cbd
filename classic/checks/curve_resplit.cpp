// ModifMC3d: the marked curve edges split in the global curves.
#include <cstring>

#include "classic/checks/boundary_checks.h"
#include "classic/mesh/mesh_common.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

// The fine curve of global curve igloc (its representative patch curve), or
// null.
const tsmo_curve *fine_curve(const tvw *w, int32_t igloc)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!g.curv_head || !g.curv_list || igloc < 1 || igloc > g.ncglo) return nullptr;
    const int32_t k = g.curv_head[igloc];
    if (k < 1) return nullptr;
    const int32_t is = g.curv_list[3 * (k - 1) + 1], ic = g.curv_list[3 * (k - 1) + 2];
    if (is < 1 || is > g.ns || ic < 1 || ic > g.TSMO[is].nc) return nullptr;
    return &g.TSMO[is].TC[ic];
}

bool joins(const tsmo_curve &C, int32_t k, int32_t a, int32_t b) { return C.iglopc[k] == a && C.iglopc[k + 1] == b; }

// The position k of the edge between points p and q (p <= q) of curve C:
// points k and k + 1 carry them; 0 when no such edge.
int32_t locate_edge(const tsmo_curve &C, int32_t p, int32_t q)
{
    if (!C.iglopc || C.np < 2) return 0;
    if (joins(C, 1, p, q)) return 1;
    if (joins(C, C.np - 1, q, p)) return C.np - 1;
    const int32_t guess = q - C.iglopc[2] + 1;
    if (guess >= 1 && guess < C.np && joins(C, guess, p, q)) return guess;
    for (int32_t k = 1; k < C.np; ++k)
        if (joins(C, k, p, q) || joins(C, k, q, p)) return k;
    return 0;
}

// The point at 3D length s on the fine curve r; without one, between the
// curve's own points a and b at ratio t.
void place_point(const tsmo_curve *r, double s, const double *a, const double *b, double t, double *xyz)
{
    if (r && r->xyz && r->s3d && r->np >= 2) {
        const int32_t lo = tvs_locate(r->s3d, r->np, s);
        const int32_t hi = lo < r->np ? lo + 1 : lo;
        const double d = r->s3d[hi] - r->s3d[lo];
        const double theta = d > 0.0 ? (s - r->s3d[lo]) / d : 0.0;
        for (int c = 0; c < 3; ++c)
            xyz[c] = r->xyz[3 * (lo - 1) + c] + theta * (r->xyz[3 * (hi - 1) + c] - r->xyz[3 * (lo - 1) + c]);
        return;
    }
    for (int c = 0; c < 3; ++c) xyz[c] = a[c] + t * (b[c] - a[c]);
}

template <typename V> V *allocate(tvw *w, long long n, const char *name)
{
    V *p = static_cast<V *>(norvane_calloc(static_cast<size_t>(n), sizeof(V)));
    if (!p) tvw_set_malloc_error(w, source_file, __LINE__, name, n);
    return p;
}

struct split_arrays {
    double *s3d = nullptr;
    double *carte = nullptr;
    double *xyz = nullptr;
    int32_t *iglopc = nullptr;
    void release()
    {
        norvane_free(s3d), norvane_free(carte), norvane_free(xyz), norvane_free(iglopc);
        s3d = carte = xyz = nullptr, iglopc = nullptr;
    }
};

// Every new array of the split before any is replaced, so that a failure
// leaves the curve as it was.
bool allocate_split(tvw *w, const tsmo_curve &C, int32_t nsa, split_arrays &out)
{
    const long long n = static_cast<long long>(C.np) + nsa, a = nsa - 1;
    out.s3d = allocate<double>(w, n, "new_s");
    if (out.s3d && C.carte) out.carte = allocate<double>(w, n, "new_carte");
    if (out.s3d && (out.carte || !C.carte) && C.xyz) out.xyz = allocate<double>(w, 3 * (C.np + a), "new_coor");
    if (!w->err.status) out.iglopc = allocate<int32_t>(w, n, "new_iglopc");
    if (!w->err.status) return true;
    out.release();
    return false;
}

// Splits edge k of global curve igloc into nsa pieces of equal 3D length.
void split_edge(tvw *w, int32_t igloc, int32_t k, int32_t nsa)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_curve &C = g.C3D.TC[igloc];
    split_arrays n;
    if (!allocate_split(w, C, nsa, n)) return;
    const int32_t a = nsa - 1, np = C.np;
    const tsmo_curve *r = fine_curve(w, igloc);
    for (int32_t j = 1; j <= np; ++j) {
        const int32_t to = j <= k ? j : j + a;
        n.s3d[to] = C.s3d[j];
        n.iglopc[to] = C.iglopc[j];
        if (n.carte) n.carte[to] = C.carte[j];
        if (n.xyz) std::memcpy(n.xyz + 3 * (to - 1), C.xyz + 3 * (j - 1), 3 * sizeof(double));
    }
    for (int32_t i = 1; i <= a; ++i) {
        const double t = static_cast<double>(i) / nsa;
        const double s = C.s3d[k] + i * (C.s3d[k + 1] - C.s3d[k]) / nsa;
        n.s3d[k + i] = s;
        if (n.carte) n.carte[k + i] = interpolate_size(w, C.carte[k], C.carte[k + 1], t);
        if (n.xyz) place_point(r, s, C.xyz + 3 * (k - 1), C.xyz + 3 * k, t, n.xyz + 3 * (k + i - 1));
        // the points of a degenerate curve are all its pole
        n.iglopc[k + i] = C.sens != 0 ? ++g.C3D.iglopmax : C.iglopc[k];
    }
    norvane_free(C.s3d), norvane_free(C.carte), norvane_free(C.xyz), norvane_free(C.iglopc);
    C.s3d = n.s3d, C.carte = n.carte, C.xyz = n.xyz, C.iglopc = n.iglopc;
    C.np = np + a;
}

// ---- periodic classes of curves ------------------------------------------------

constexpr int32_t err_periodic_data = 1;        // a class, leader or pair orientation missing
constexpr int32_t err_face_orientation = 98;    // an edge missing from the face-edge orientations
const char *const session_source = "tarnel_session";

// The curve classes of the session, keyed by the session's edge numbers
// (`renumc` of the global curves).
struct curve_classes {
    tvw *w;
    const tvs_services *s;
    tvs_classes c;

    // The position of global curve igloc among the class members, 0 none.
    int32_t member_of(int32_t igloc) const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        if (!g.renumc || igloc < 1 || igloc > g.ncglo) return 0;
        for (int32_t m = c.start[1]; m < c.start[c.count + 1]; ++m)
            if (c.members[m] == g.renumc[igloc]) return m;
        return 0;
    }
    int32_t class_of_member(int32_t m) const
    {
        for (int32_t k = 1; k <= c.count; ++k)
            if (m >= c.start[k] && m < c.start[k + 1]) return k;
        return 0;
    }
    // The global curve of the member at position m, 0 none.
    int32_t curve_of(int32_t m) const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t igloc = 1; g.renumc && igloc <= g.ncglo; ++igloc)
            if (g.renumc[igloc] == c.members[m]) return igloc;
        return 0;
    }
    // The orientation of member m against its class's first member, through
    // the stored pair value and the orientations of both in their faces; 0
    // with the error set.
    int32_t relative(int32_t m, int32_t first, int32_t igloc) const
    {
        int32_t pair = 1;
        if (m != first) {
            if (s->edge_pair_orientation) {
                if (s->edge_pair_orientation(s->size_user, c.members[m], c.members[first], &pair) != 1 &&
                    s->edge_pair_orientation(s->size_user, c.members[first], c.members[m], &pair) != 1) {
                    tvw_set_error(w, source_file, __LINE__, err_periodic_data,
                                  "ModifMC3d: no orientation for the periodic curves %d %d\n", c.members[m],
                                  c.members[first]);
                    return 0;
                }
            } else if (c.orientation) {
                pair = c.orientation[m];
            }
        }
        return pair * in_face(igloc);
    }
    int32_t in_face(int32_t igloc) const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        int32_t o = 0;
        if (s->edge_orientation && g.curv_head && igloc >= 1 && igloc <= g.ncglo && g.curv_head[igloc] > 0) {
            const int32_t e = g.curv_head[igloc];
            const int32_t is = g.curv_list[3 * (e - 1) + 1], ic = g.curv_list[3 * (e - 1) + 2];
            const int32_t face = g.renums ? g.renums[is] : g.TSMO[is].refs;
            o = s->edge_orientation(s->size_user, face, g.TSMO[is].TC[ic].iccad);
        }
        if (o == 0)
            tvw_set_error(w, session_source, __LINE__, err_face_orientation,
                          "ModifMC3d: the orientation of curve %d in its face is not known\n", igloc);
        return o;
    }
};

// Splits edge k of the leader r (class member position mr) and the edge at
// the same place on every other curve of its class, mirrored on a curve
// running the other way.  Every member and orientation is looked up before
// any curve changes.
void split_class(tvw *w, const curve_classes &cc, int32_t r, int32_t mr, int32_t k, int32_t nsa)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t cl = cc.class_of_member(mr);
    const int32_t first = cc.c.start[cl], end = cc.c.start[cl + 1];
    const int32_t orientation_r = cc.relative(mr, first, r);
    if (w->err.status) return;
    const int32_t n = end - first;
    struct owned {
        int32_t *p;
        ~owned() { norvane_free(p); }
    } at{static_cast<int32_t *>(norvane_calloc(2 * static_cast<size_t>(n), sizeof(int32_t)))};
    if (!at.p) return tvw_set_malloc_error(w, source_file, __LINE__, "periodic split positions", 2LL * n);
    for (int32_t m = first; m < end; ++m) {
        const int32_t igloc = cc.curve_of(m);
        if (igloc == r) continue;
        if (igloc < 1 || igloc > g.C3D.nc || g.C3D.TC[igloc].np != g.C3D.TC[r].np || !g.C3D.TC[igloc].s3d)
            return tvw_set_error(w, source_file, __LINE__, err_periodic_data,
                                 "ModifMC3d: periodic curve %d does not follow curve %d\n", cc.c.members[m], r);
        const int32_t o = cc.relative(m, first, igloc) * orientation_r;
        if (w->err.status) return;
        at.p[2 * (m - first)] = igloc;
        at.p[2 * (m - first) + 1] = o == -1 ? g.C3D.TC[igloc].np - k : k;
    }
    for (int32_t i = 0; i < n && !w->err.status; ++i)
        if (at.p[2 * i]) split_edge(w, at.p[2 * i], at.p[2 * i + 1], nsa);
    if (!w->err.status) split_edge(w, r, k, nsa);
}

}  // namespace

void ModifMC3d(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, w->tvsenv.element, numbers);
    if (w->err.status) return;
    const int32_t nsa = numbers[0];
    const tvs_services *s = w->services;
    const bool periodic = s && s->has_periodicity && s->edge_classes.start && s->edge_classes.members &&
                          s->edge_classes.count > 0;
    const curve_classes cc{w, s, s ? s->edge_classes : tvs_classes{}};
    // the leader of each class for this call: the curve of its first mark
    struct owned {
        int32_t *p;
        ~owned() { norvane_free(p); }
    } leader{nullptr};
    if (periodic && g.npil > 0) {
        leader.p = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(cc.c.count) + 1, sizeof(int32_t)));
        if (!leader.p) return tvw_set_malloc_error(w, source_file, __LINE__, "periodic class leaders", cc.c.count + 1LL);
    }
    for (int32_t e = 0; e < g.npil; ++e) {
        const int32_t *x = g.PilAretes + 3 * e;
        const int32_t igloc = x[0], p = x[1], q = x[2];
        const int32_t member = periodic ? cc.member_of(igloc) : 0;
        const int32_t cl = member ? cc.class_of_member(member) : 0;
        if (cl) {
            if (leader.p[cl] == 0) leader.p[cl] = igloc;
            if (leader.p[cl] != igloc) continue;  // only the leader's marks in one call
        }
        const int32_t k = igloc >= 1 && igloc <= g.C3D.nc ? locate_edge(g.C3D.TC[igloc], p, q) : 0;
        if (k == 0 || !g.C3D.TC[igloc].s3d) {
            tvw_sendf(w, 0, "ModifMC3d: edge not found - curve %d - points %d %d\n", igloc, p, q);
            continue;
        }
        if (cl)
            split_class(w, cc, igloc, member, k, nsa);
        else
            split_edge(w, igloc, k, nsa);
        if (w->err.status) return;
    }
}
