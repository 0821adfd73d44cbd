#include "classic/model/point_refs.h"

#include <cstdio>
#include <cstring>

#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_images = 30;   // 3D points that are images of several 2D points
constexpr int32_t verb_all = 100;     // every 3D point with its 2D points
constexpr int32_t shared_ends = 4;    // ends from which a 3D point may stand for several 2D points

double length3d(const tsmo_curve &c) { return c.s3d && c.np > 0 ? c.s3d[c.np] : 0.0; }

int32_t end_point(const tsmo_curve &c, int end) { return end == 0 ? c.refp1 : c.refp2; }

const double *end_uv(const tsmo_curve &c, int end)
{
    static const double origin[2] = {0.0, 0.0};
    if (!c.uv || c.np < 1) return origin;
    return end == 0 ? c.uv : c.uv + 2 * (c.np - 1);
}

void set_counts(tsmo_patch &S)
{
    int32_t interior = 0;
    for (int32_t ic = 1; ic <= S.nc; ++ic) interior += S.TC[ic].np - 2;
    S.npb = S.nref2d + interior;
}

// The distinct points of the curve ends in increasing order at a[1..m] and
// their end counts at a[m + 1..2m] (a holds 4 nc + 1 entries); m.
int32_t count_end_points(const tsmo_patch &S, int32_t *a)
{
    const int32_t n = 2 * S.nc;
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        a[2 * ic - 1] = S.TC[ic].refp1;
        a[2 * ic] = S.TC[ic].refp2;
    }
    heapsort_int(a, n);
    int32_t m = 0;
    int32_t *counts = a + n;  // counts[j] for j = 1..m, behind the sorted ends
    for (int32_t i = 1; i <= n; ++i) {
        if (m == 0 || a[i] != a[m]) {
            a[++m] = a[i];
            counts[m] = 0;
        }
        ++counts[m];
    }
    // the points with fewer than four ends form the list, in order
    int32_t kept = 0;
    for (int32_t j = 1; j <= m; ++j)
        if (counts[j] < shared_ends) a[++kept] = a[j];
    return kept;
}

// The 2D number of end `end` of curve ic at a point where 4 or more ends
// meet: that of the first earlier end at the same point and (u, v) place,
// else a new one.
int32_t shared_point_number(const tvw *w, const tsmo_patch &S, int32_t ic, int end, int32_t *counter)
{
    const tsmo_curve &c = S.TC[ic];
    const int32_t p = end_point(c, end);
    const double *uv = end_uv(c, end);
    const double eps2 = w->tvsenv.eps_pardom * w->tvsenv.eps_pardom;
    const int32_t before = 2 * (ic - 1) + end;  // ends met earlier, in curve order
    for (int32_t i = 0; i < before; ++i) {
        const tsmo_curve &d = S.TC[i / 2 + 1];
        const int e = i % 2;
        if (end_point(d, e) != p) continue;
        const double *q = end_uv(d, e);
        const double du = (uv[0] - q[0]) * S.uvscale[0];
        const double dv = (uv[1] - q[1]) * S.uvscale[1];
        if (du * du + dv * dv <= eps2 && d.ref2d[e] != 0) return d.ref2d[e];
    }
    return ++*counter;
}

void remove_point_curves(tvw *w, tsmo_patch &S)
{
    int32_t kept = 0;
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        tsmo_curve &c = S.TC[ic];
        if (c.ref2d[0] == c.ref2d[1] && length3d(c) <= w->tvsenv.topo_eps1) {
            tsmo_curve_free(&c);
            norvane_free(c.subcurves);
            c.subcurves = nullptr;
            c.nsub = 0;
            continue;
        }
        if (++kept != ic) S.TC[kept] = c;
    }
    for (int32_t ic = kept + 1; ic <= S.nc; ++ic) std::memset(static_cast<void *>(&S.TC[ic]), 0, sizeof(tsmo_curve));
    S.nc = kept;
}

// Appends " %d" to a line being built in `line` (bounded).
void append_number(char *line, size_t size, int32_t value)
{
    const size_t used = std::strlen(line);
    if (used + 1 < size) std::snprintf(line + used, size - used, " %d", value);
}

void list_images(tvw *w, int32_t is)
{
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    const int32_t cap = w->tvs_glo.jmax_stack;
    const bool all = w->env.verb >= verb_all;
    if (all) tvw_sendf(w, 0, "\nset_ref2dpe: patch %d (refs %d)\n", is, S.refs);
    if (2 * S.nc > 3 * (cap - 1)) {
        tvw_sendf(w, 0, "set_ref2dpe: patch %d (refs %d) too many curves for printing\n", is, S.refs);
        return;
    }
    const int32_t n = 2 * S.nc;
    char line[NV_TVW_MESSAGE_MAX];
    for (int32_t i = 0; i < n; ++i) {
        const tsmo_curve &c = S.TC[i / 2 + 1];
        const int32_t p = end_point(c, i % 2);
        bool seen = false;
        for (int32_t j = 0; j < i && !seen; ++j) seen = end_point(S.TC[j / 2 + 1], j % 2) == p;
        if (seen) continue;
        // the distinct 2D points of p, in order of appearance
        int32_t *refs2d = w->tvs_glo.stack2_ijk;
        int32_t count = 0;
        for (int32_t j = i; j < n; ++j) {
            const tsmo_curve &d = S.TC[j / 2 + 1];
            if (end_point(d, j % 2) != p) continue;
            const int32_t r = d.ref2d[j % 2];
            bool known = false;
            for (int32_t k = 0; k < count && !known; ++k) known = refs2d[k] == r;
            if (!known) refs2d[count++] = r;
        }
        if (all)
            std::snprintf(line, sizeof line, "ref3d %d <- ref2d", p);
        else if (count >= 2)
            std::snprintf(line, sizeof line,
                          "set_ref2dpe: patch %d (refs %d) point ref3d %d is the image of several points ref2d", is,
                          S.refs, p);
        else
            continue;
        for (int32_t k = 0; k < count; ++k) append_number(line, sizeof line - 1, refs2d[k]);
        std::strncat(line, "\n", sizeof line - std::strlen(line) - 1);
        tvw_send(w, 0, line);
    }
}

}  // namespace

void set_ref2dpe(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &S = g.TSMO[is];
    if (S.nc > 0 && S.TC[1].ref2d[0] != 0) {
        int32_t largest = 0;
        for (int32_t ic = 1; ic <= S.nc; ++ic)
            for (int e = 0; e < 2; ++e)
                if (S.TC[ic].ref2d[e] > largest) largest = S.TC[ic].ref2d[e];
        S.nref2d = largest;
        set_counts(S);
        return;
    }
    const int32_t cap = g.jmax_stack;
    if (4LL * S.nc + 1 > 3LL * cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d %d\n", 2 * S.nc, cap);
        return;
    }
    int32_t *list = g.stack_ijk;
    const int32_t listed = count_end_points(S, list);
    int32_t counter = listed;
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        for (int e = 0; e < 2; ++e) {
            tsmo_curve &c = S.TC[ic];
            const int32_t position = int_bsearch(list, listed, end_point(c, e));
            c.ref2d[e] = position > 0 ? position : shared_point_number(w, S, ic, e, &counter);
        }
    remove_point_curves(w, S);
    S.nref2d = counter;
    set_counts(S);
    if (w->env.verb >= verb_images) list_images(w, is);
}
