#include "classic/model/curve_split.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "classic/model/curve_identity.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "sharesmo";

constexpr double far_away = 1e38;         // start of the nearest-segment search
constexpr double end_offset = 0.001;      // a split never falls on a curve end: the foot moves in by this fraction
constexpr int32_t verb_steps = 10;        // the name of the walk over the imported points
constexpr int32_t kind_start = 0;         // imported point kinds
constexpr int32_t kind_end = 1;
constexpr int32_t kind_inside_patch = 3;
const char *const format_is_ic_t = "is_ic_t";

template <typename T>
T *allocate(size_t count)
{
    return static_cast<T *>(norvane_calloc(count, sizeof(T)));
}

template <typename T>
void release(T *&pointer)
{
    norvane_free(pointer);
    pointer = nullptr;
}

// One occurrence of the global curve and where it is split: between points
// s and s + 1 at fraction p.
struct occurrence {
    int32_t is;
    int32_t ic;
    int32_t s;
    double p;
    int32_t sens;
};

// The new curve array of one patch holding occurrences, built before the
// model is changed.
struct patch_plan {
    int32_t is;
    int32_t first;  // its occurrences: entries first .. first + count - 1
    int32_t count;
    tsmo_curve *TC;  // nc + count + 1 records; the occurrences' parts allocated
};

double interpolate(double a, double b, double p) { return (1.0 - p) * a + p * b; }

// The nearest segment s of the curve's polyline to xyz and the parameter p
// of the foot, moved off the curve's ends.
void nearest_segment(const tsmo_curve &c, const double xyz[3], int32_t *s, double *p)
{
    double best = far_away;
    *s = 1;
    *p = 0.0;
    for (int32_t k = 1; k < c.np; ++k) {
        double t, d2;
        segment_distance2_3d(xyz, c.xyz + 3 * (k - 1), c.xyz + 3 * k, &t, &d2);
        if (d2 < best) {
            best = d2;
            *s = k;
            *p = t;
        }
    }
    if (*s == 1 && *p == 0.0) *p = end_offset;
    if (*s == c.np - 1 && *p == 1.0) *p = 1.0 - end_offset;
}

// The value of a 1-based per-point array at the split point.
double at_split(const double *a, const occurrence &o) { return o.p != 0.0 ? interpolate(a[o.s], a[o.s + 1], o.p) : a[o.s]; }

int32_t part_a_points(const occurrence &o) { return o.p != 0.0 ? o.s + 1 : o.s; }
int32_t part_b_points(const tsmo_curve &c, const occurrence &o) { return c.np - o.s + 1; }

bool has_point_arrays(const tsmo_curve &c) { return c.t && c.s2d && c.s3d && c.uv && c.xyz && c.np >= 2; }

// Step 1: the occurrences of igloc, in patch and curve order, with their
// directions and split points, and the patches holding them.  Returns the
// occurrence count (0 with an error in the record).
int32_t find_occurrences(tvw *w, int32_t igloc, const double xyz[3], occurrence *list, int32_t capacity)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t count = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &S = g.TSMO[is];
        for (int32_t ic = 1; ic <= S.nc && S.TC; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            if (c.refc != igloc) continue;
            if (!has_point_arrays(c)) {
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                              "insert_tsmo_point: curve igloc %d is %d ic %d has no points to split (np %d)\n",
                              igloc, is, ic, c.np);
                return 0;
            }
            if (count >= capacity) return 0;
            occurrence &o = list[count];
            o.is = is;
            o.ic = ic;
            o.sens = 1;
            if (count > 0) {
                set_sens_parcours(w, list[0].is, list[0].ic, is, ic, &o.sens);
                if (w->err.status) return 0;
            }
            nearest_segment(c, xyz, &o.s, &o.p);
            ++count;
        }
    }
    return count;
}

int32_t count_occurrences(const tvw *w, int32_t igloc)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t count = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc && g.TSMO[is].TC; ++ic)
            if (g.TSMO[is].TC[ic].refc == igloc) ++count;
    return count;
}

// Step 8, before anything changes: neither part may have no length in the
// parameter domain.
bool parts_have_length(tvw *w, int32_t igloc, const occurrence *list, int32_t count)
{
    for (int32_t k = 0; k < count; ++k) {
        const occurrence &o = list[k];
        const tsmo_curve &c = w->tvs_glo.TSMO[o.is].TC[o.ic];
        const double a_length = at_split(c.s2d, o);
        if (a_length == 0.0) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_GEOMETRY,
                          "zero length in parametric domain: igloc %d is %d ic %d np %d (case A)\n", igloc, o.is, o.ic,
                          part_a_points(o));
            return false;
        }
        if (c.s2d[c.np] - a_length == 0.0) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_GEOMETRY,
                          "zero length in parametric domain: igloc %d is %d ic %d np %d (case B)\n", igloc, o.is, o.ic,
                          part_b_points(c, o));
            return false;
        }
    }
    return true;
}

// Releases what a part owns of its own (its point arrays and, for a second
// part, its copy of the sub-curves).
void release_part(tsmo_curve &part, bool own_subcurves)
{
    tsmo_curve_free(&part);
    if (own_subcurves) release(part.subcurves);
}

// Allocates the point arrays of a part of `np` points; false with the
// malloc error naming `base` (such as "TCnew[ic]").
bool allocate_part(tvw *w, tsmo_curve &part, int32_t np, const char *base)
{
    const size_t n = static_cast<size_t>(np);
    part.np = np;
    part.t = allocate<double>(n + 1);
    part.s2d = part.t ? allocate<double>(n + 1) : nullptr;
    part.s3d = part.s2d ? allocate<double>(n + 1) : nullptr;
    part.uv = part.s3d ? allocate<double>(2 * n) : nullptr;
    part.xyz = part.uv ? allocate<double>(3 * n) : nullptr;
    if (part.xyz) return true;
    const char *field = !part.t ? "t" : !part.s2d ? "s2d" : !part.s3d ? "s3d" : !part.uv ? "uv" : "xyz";
    const long long requested = !part.t || !part.s2d || !part.s3d ? np + 1LL : (!part.uv ? 2LL : 3LL) * np;
    char name[32];
    std::snprintf(name, sizeof(name), "%s.%s", base, field);
    tvw_set_malloc_error(w, source_file, __LINE__, name, requested);
    tsmo_curve_free(&part);
    return false;
}

// Steps 5 and 6: the two parts of occurrence o, numbered: the new global
// curve and point, the patch's new node, the index of the second part.
bool build_parts(tvw *w, const occurrence &o, int32_t new_curve, int32_t new_point, int32_t new_node, int32_t b_index,
                 tsmo_curve &A, tsmo_curve &B)
{
    const tsmo_curve &c = w->tvs_glo.TSMO[o.is].TC[o.ic];
    const int32_t na = part_a_points(o), nb = part_b_points(c, o);
    A = c;
    B = c;
    A.iglopc = B.iglopc = nullptr;
    A.carte = B.carte = nullptr;
    A.t = A.s2d = A.s3d = A.uv = A.xyz = nullptr;
    B.t = B.s2d = B.s3d = B.uv = B.xyz = nullptr;
    B.subcurves = nullptr;
    if (!allocate_part(w, A, na, "TCnew[ic]")) return false;
    if (!allocate_part(w, B, nb, "TCnew[icnew]")) {
        release_part(A, false);
        return false;
    }
    if (c.subcurves && c.nsub > 0) {
        B.subcurves = allocate<tsmo_subcurve>(static_cast<size_t>(c.nsub) + 1);
        if (!B.subcurves) {
            tvw_set_malloc_error(w, source_file, __LINE__, "TCnew[icnew].subcurves", c.nsub + 1LL);
            release_part(A, false);
            release_part(B, false);
            return false;
        }
        std::memcpy(B.subcurves, c.subcurves, (static_cast<size_t>(c.nsub) + 1) * sizeof(tsmo_subcurve));
    }
    // part A: points 1 .. s, and the split point when it is not point s
    for (int32_t i = 1; i <= o.s; ++i) {
        A.t[i] = c.t[i];
        A.s2d[i] = c.s2d[i];
        A.s3d[i] = c.s3d[i];
        for (int k = 0; k < 2; ++k) A.uv[2 * (i - 1) + k] = c.uv[2 * (i - 1) + k];
        for (int k = 0; k < 3; ++k) A.xyz[3 * (i - 1) + k] = c.xyz[3 * (i - 1) + k];
    }
    if (na > o.s) {
        A.t[na] = interpolate(c.t[o.s], c.t[o.s + 1], o.p);
        A.s2d[na] = interpolate(c.s2d[o.s], c.s2d[o.s + 1], o.p);
        A.s3d[na] = interpolate(c.s3d[o.s], c.s3d[o.s + 1], o.p);
        for (int k = 0; k < 2; ++k)
            A.uv[2 * (na - 1) + k] = interpolate(c.uv[2 * (o.s - 1) + k], c.uv[2 * o.s + k], o.p);
        for (int k = 0; k < 3; ++k)
            A.xyz[3 * (na - 1) + k] = interpolate(c.xyz[3 * (o.s - 1) + k], c.xyz[3 * o.s + k], o.p);
    }
    // part B: the split point, then points s + 1 .. np
    B.t[1] = A.t[na];
    for (int k = 0; k < 2; ++k) B.uv[k] = A.uv[2 * (na - 1) + k];
    for (int k = 0; k < 3; ++k) B.xyz[k] = A.xyz[3 * (na - 1) + k];
    for (int32_t i = o.s + 1, j = 2; i <= c.np; ++i, ++j) {
        B.t[j] = c.t[i];
        B.s2d[j] = c.s2d[i] - A.s2d[na];
        B.s3d[j] = c.s3d[i] - A.s3d[na];
        for (int k = 0; k < 2; ++k) B.uv[2 * (j - 1) + k] = c.uv[2 * (i - 1) + k];
        for (int k = 0; k < 3; ++k) B.xyz[3 * (j - 1) + k] = c.xyz[3 * (i - 1) + k];
    }
    A.sens = B.sens = o.sens;
    A.refc = o.sens > 0 ? c.refc : new_curve;
    B.refc = o.sens < 1 ? c.refc : new_curve;
    A.refp2 = new_point;
    B.refp1 = new_point;
    A.ref2d[1] = new_node;
    B.ref2d[0] = new_node;
    A.tmax = A.t[na];
    B.tmin = A.tmax;
    A.partner = b_index;
    B.partner = 0;
    return true;
}

void release_plans(patch_plan *plans, int32_t plan_count, const occurrence *list)
{
    for (int32_t q = 0; q < plan_count; ++q) {
        patch_plan &plan = plans[q];
        if (!plan.TC) continue;
        for (int32_t k = 0; k < plan.count; ++k) {
            const occurrence &o = list[plan.first + k];
            release_part(plan.TC[o.ic], false);
        }
        // the second parts follow the old records
        for (int32_t k = 0; k < plan.count; ++k) release_part(plan.TC[k + 1 + (plan.TC[0].np)], true);
        release(plan.TC);
    }
}

// Step 3: the new curve arrays of the patches, every part built.
bool build_patch_arrays(tvw *w, const occurrence *list, int32_t count, patch_plan *plans, int32_t *plan_count,
                        int32_t new_curve, int32_t new_point)
{
    tvw_tvs_glo &g = w->tvs_glo;
    *plan_count = 0;
    for (int32_t k = 0; k < count;) {
        patch_plan &plan = plans[(*plan_count)++];
        plan.is = list[k].is;
        plan.first = k;
        plan.count = 0;
        while (k + plan.count < count && list[k + plan.count].is == plan.is) ++plan.count;
        k += plan.count;
        const tsmo_patch &S = g.TSMO[plan.is];
        const size_t records = static_cast<size_t>(S.nc) + plan.count + 1;
        plan.TC = allocate<tsmo_curve>(records);
        if (!plan.TC) {
            tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", static_cast<long long>(records));
            return false;
        }
        // record 0 is unused: it keeps the old curve count for the release
        plan.TC[0].np = S.nc;
        for (int32_t j = 0; j < plan.count; ++j) {
            const occurrence &o = list[plan.first + j];
            const int32_t b_index = S.nc + j + 1;
            if (!build_parts(w, o, new_curve, new_point, S.nref2d + j + 1, b_index, plan.TC[o.ic], plan.TC[b_index]))
                return false;
        }
    }
    return true;
}

// Step 7: the new arrays replace the old ones.
void commit(tvw *w, const occurrence *list, patch_plan *plans, int32_t plan_count)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t q = 0; q < plan_count; ++q) {
        patch_plan &plan = plans[q];
        tsmo_patch &S = g.TSMO[plan.is];
        int32_t next = 0;  // the next occurrence of this patch
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            if (next < plan.count && list[plan.first + next].ic == ic) {
                // the first part took over the sub-curves; the rest goes
                tsmo_curve_free(&S.TC[ic]);
                ++next;
                continue;
            }
            plan.TC[ic] = S.TC[ic];
        }
        plan.TC[0] = tsmo_curve{};
        norvane_free(S.TC);
        S.TC = plan.TC;
        plan.TC = nullptr;
        S.nc += plan.count;
        S.nref2d += plan.count;
        S.npb += plan.count;
    }
}

// ---- The walk over the imported points ----------------------------------------------

// Imported points filed by the global curve of their patch curve, so that a
// split revisits only the points of the split curve.
struct point_index {
    int32_t n;         // points of all imported curves
    int32_t curves;    // global curve numbers the heads can hold
    int32_t *head;     // curves + 1: first point of each global curve
    int32_t *next;     // n + 1
    int32_t *icimp;    // n + 1: imported curve and point of each entry
    int32_t *ip;
};

void index_free(point_index &x)
{
    release(x.head);
    release(x.next);
    release(x.icimp);
    release(x.ip);
}

bool index_init(tvw *w, tsmo_import *TI, int32_t nti, point_index &x)
{
    x.n = 0;
    for (int32_t icimp = 1; icimp <= nti; ++icimp) x.n += TI[icimp].count;
    // each point splits at most once, adding one global curve
    x.curves = w->tvs_glo.topo_iglocmax + x.n + 1;
    x.head = allocate<int32_t>(static_cast<size_t>(x.curves) + 1);
    x.next = allocate<int32_t>(static_cast<size_t>(x.n) + 1);
    x.icimp = allocate<int32_t>(static_cast<size_t>(x.n) + 1);
    x.ip = allocate<int32_t>(static_cast<size_t>(x.n) + 1);
    if (!x.head || !x.next || !x.icimp || !x.ip) {
        tvw_set_malloc_error(w, source_file, __LINE__, !x.head ? "insert_tsmo_points: curve heads" : "insert_tsmo_points: points",
                             !x.head ? x.curves + 1LL : x.n + 1LL);
        index_free(x);
        return false;
    }
    int32_t e = 0;
    for (int32_t icimp = 1; icimp <= nti; ++icimp)
        for (int32_t ip = 1; ip <= TI[icimp].count; ++ip) {
            ++e;
            x.icimp[e] = icimp;
            x.ip[e] = ip;
        }
    return true;
}

const tsmo_curve *point_curve(const tvw *w, const tsmo_import &ti, int32_t ip)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t is = ti.is[ip], ic = ti.ic[ip];
    if (is < 1 || is > g.ns || !g.TSMO[is].TC || ic < 1 || ic > g.TSMO[is].nc) return nullptr;
    return &g.TSMO[is].TC[ic];
}

// Files entry e under the global curve of its patch curve (not at all for a
// point inside a patch or on no valid curve).
void file_point(const tvw *w, tsmo_import *TI, point_index &x, int32_t e)
{
    const tsmo_import &ti = TI[x.icimp[e]];
    const int32_t ip = x.ip[e];
    if (ti.pcs[ip] == kind_inside_patch) return;
    const tsmo_curve *c = point_curve(w, ti, ip);
    if (!c || c->refc < 1 || c->refc > x.curves) return;
    x.next[e] = x.head[c->refc];
    x.head[c->refc] = e;
}

// Step 5: after entry `current` split global curve igloc into igloc and
// `fresh`, the points on the two parts are checked and filed anew.
void update_references(tvw *w, tsmo_import *TI, point_index &x, int32_t current, int32_t igloc, int32_t fresh)
{
    int32_t e = x.head[igloc];
    x.head[igloc] = 0;
    while (e) {
        const int32_t following = x.next[e];
        tsmo_import &ti = TI[x.icimp[e]];
        const int32_t ip = x.ip[e];
        const tsmo_curve *c = point_curve(w, ti, ip);
        if (c && (c->refc == igloc || c->refc == fresh)) {
            const double lo = c->tmin < c->tmax ? c->tmin : c->tmax;
            const double hi = c->tmin < c->tmax ? c->tmax : c->tmin;
            if (e == current)
                ti.pcs[ip] = kind_end;
            else if (c->partner > 0 && ((e > current && (ti.t[ip] < lo || ti.t[ip] > hi)) ||
                                        (e < current && ti.pcs[ip] == kind_end)))
                ti.ic[ip] = c->partner;
        }
        file_point(w, TI, x, e);
        e = following;
    }
}

double distance2(const double a[3], const double b[3])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

// Steps 2 and 3: the kind of an end, or -1 when the point is to be split in.
int32_t end_kind(tvw *w, const tsmo_import &ti, int32_t icimp, int32_t ip)
{
    if (std::strcmp(w->tvsenv.import_format, format_is_ic_t) == 0) {
        const tsmo_import_table *table = w->tvs_glo.import_input;
        if (table && table->TC && icimp <= table->nc) {
            const tsmo_curve &given = table->TC[icimp];
            if (ti.t[ip] == given.tmin) return kind_start;
            if (ti.t[ip] == given.tmax) return kind_end;
        }
        return -1;
    }
    const tsmo_curve *c = point_curve(w, ti, ip);
    if (!c || !c->xyz || c->np < 1) return -1;
    const double *p = ti.xyz + 3 * (ip - 1);
    const double d_first = distance2(p, c->xyz);
    const double d_last = distance2(p, c->xyz + 3 * (c->np - 1));
    const double eps = w->tvsenv.topo_eps1;
    if (d_last < d_first) return d_last < eps * eps ? kind_end : -1;
    return d_first < eps * eps ? kind_start : -1;
}

}  // namespace

void insert_tsmo_point(tvw *w, int32_t igloc, const double xyz[3])
{
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t count = g.TSMO ? count_occurrences(w, igloc) : 0;
    if (count == 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "insert_tsmo_point: curve igloc %d not found\n", igloc);
        return;
    }
    occurrence *list = allocate<occurrence>(static_cast<size_t>(count));
    patch_plan *plans = allocate<patch_plan>(static_cast<size_t>(count));
    if (!list || !plans) {
        norvane_free(list);
        norvane_free(plans);
        tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", count);
        return;
    }
    int32_t plan_count = 0;
    const int32_t new_curve = g.topo_iglocmax + 1, new_point = g.topo_iglopemax + 1;
    if (find_occurrences(w, igloc, xyz, list, count) == count && parts_have_length(w, igloc, list, count) &&
        build_patch_arrays(w, list, count, plans, &plan_count, new_curve, new_point)) {
        g.topo_iglocmax = new_curve;
        g.topo_iglopemax = new_point;
        commit(w, list, plans, plan_count);
    } else {
        release_plans(plans, plan_count, list);
    }
    norvane_free(list);
    norvane_free(plans);
}

void insert_tsmo_points(tvw *w, tsmo_import *TI)
{
    if (w->env.verb >= verb_steps) tvw_send(w, 0, "insert_tsmo_points\n");
    const int32_t nti = w->tvs_glo.nti;
    if (!TI || nti <= 0) return;
    point_index x{};
    if (!index_init(w, TI, nti, x)) return;
    for (int32_t e = 1; e <= x.n; ++e) file_point(w, TI, x, e);
    for (int32_t e = 1; e <= x.n; ++e) {
        const int32_t icimp = x.icimp[e], ip = x.ip[e];
        tsmo_import &ti = TI[icimp];
        if (ti.pcs[ip] == kind_inside_patch) continue;
        const int32_t kind = end_kind(w, ti, icimp, ip);
        if (kind >= 0) {
            ti.pcs[ip] = kind;
            continue;
        }
        const tsmo_curve *c = point_curve(w, ti, ip);
        const int32_t igloc = c ? c->refc : 0;
        if (igloc > w->tvs_glo.topo_iglocmax) {
            // the model numbers its global curves beyond its largest number
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                          "insert_tsmo_points: curve %d point %d: igloc %d above topo_iglocmax %d\n", icimp, ip, igloc,
                          w->tvs_glo.topo_iglocmax);
            break;
        }
        insert_tsmo_point(w, igloc, ti.xyz + 3 * (ip - 1));
        if (w->err.status) break;
        update_references(w, TI, x, e, igloc, w->tvs_glo.topo_iglocmax);
    }
    index_free(x);
}
