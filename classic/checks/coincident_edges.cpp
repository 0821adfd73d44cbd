// Repair of coincident edges of the patch meshes.
#include "classic/checks/coincident_edges.h"

#include <cmath>
#include <cstring>

#include "classic/mesh/curve_discretization.h"
#include "classic/mesh/mesh_common.h"
#include "classicmodel/kvshare.h"
#include "classic/tvs_services.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";
constexpr int32_t box_corners = 4;         // the triangle mesher's box points, last in a patch mesh
constexpr int32_t verb_rounds = 10;        // the count of coincident edges per round
constexpr int32_t rounds_max = 2;          // detections (and repairs) at most
constexpr int32_t value_coincident = 1;    // marked table: a coincident edge
constexpr int32_t value_marked = 2;        // marked table: an edge of the region
// Has to stay above `uses_coincident`, so that an edge whose ends are one global point counts as
// coincident from its first use.
constexpr int32_t value_same_point = 3;    // detection: an edge whose ends are one global point
// An interior edge of one patch is used by two elements. A third use means that another pair of
// elements, in the same or another patch, joins the same two global points.
constexpr int32_t uses_coincident = 2;     // detection: uses above this make an edge coincident
constexpr double unset_uv = 1e38;          // a new point's uv before it is computed
constexpr double no_deviation = 1e38;      // bound of the split choice
constexpr int32_t deviation_samples = 8;   // candidate edges sampled at 1/8 .. 7/8

// The caller passes its own `__LINE__`, so that the error record points at the failing lookup and
// not at this helper.
void edge_not_found(tvw *w, int line) { tvw_set_error(w, source_file, line, TVW_ERR_DATA, "edge not found\n"); }

// Elements with a reference outside 1 .. `nsubdomain` lie outside the patch domain. They are
// neither counted nor cut, only renumbered.
bool domain_element(const ms &m, int32_t k) { return m.FRef[k] >= 1 && m.FRef[k] <= m.nsubdomain; }

// Elements and points are numbered from 1 but `F` is stored from 0: element 2 has its vertices at
// F[3], F[4] and F[5].
const int32_t *vertices(const ms &m, int32_t k) { return m.F + 3 * (k - 1); }

// Relies on the boundary points being numbered first, 1 to `npb`, an order the split has to keep.
bool touches_boundary(const tsmo_patch &P, int32_t k)
{
    const int32_t *v = vertices(P.ms2d, k);
    return v[0] <= P.npb || v[1] <= P.npb || v[2] <= P.npb;
}

bool has_mesh(const tsmo_patch &P) { return P.ms2d.F && P.ms2d.FRef && P.iglops && P.ms2d.np > box_corners; }

int32_t real_points(const tsmo_patch &P) { return P.ms2d.np - box_corners; }

int32_t *zeroed_ints(tvw *w, const char *name, long long n)
{
    // A size of 0 gives a null pointer without an error, so callers that need to tell failure from
    // an empty array test the error status.
    if (n <= 0) return nullptr;
    auto *a = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n), sizeof(int32_t)));
    if (!a) tvw_set_malloc_error(w, source_file, __LINE__, name, n);
    return a;
}

void table_free(tvs_edge_table *t)
{
    norvane_free(t->head);
    norvane_free(t->list);
    *t = tvs_edge_table{};
}

void table_alloc(tvw *w, tvs_edge_table *t, const char *head, const char *list, long long nhead, long long capacity)
{
    *t = tvs_edge_table{};
    // Does nothing once an error is set, so `size_tables` can call it three times in a row without
    // tests. `nhead` and `capacity` are set last: after a failed allocation the table still reads
    // as empty and refuses pushes.
    if (w->err.status) return;
    t->head = zeroed_ints(w, head, nhead + 1);
    if (w->err.status) return;
    t->list = zeroed_ints(w, list, 3 * capacity);
    if (w->err.status) return;
    t->nhead = static_cast<int32_t>(nhead);
    t->capacity = static_cast<int32_t>(capacity);
}

// Adds 1 to the value of edge (a, b), pushing it with `fresh` when absent.
void table_count(tvw *w, tvs_edge_table *t, int32_t a, int32_t b, int32_t fresh)
{
    // Serves both counts of uses, in local numbers for a patch boundary and in global numbers for
    // the whole model. `fresh` lets the first use start at a value other than 1.
    const int32_t e = tvs_edge_table_find(t, a, b);
    if (e)
        ++t->list[3 * (e - 1) + 2];
    else
        tvs_edge_table_push(w, t, a, b, fresh);
}

// The six tables of one round, sized from the current patch meshes.
struct round_tables {
    tvs_edge_table f, l, g;
};

void size_tables(tvw *w, round_tables *t)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    long long npb = 0, nb3 = 0, np = 0, u_max = 0, u_sum = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        if (!has_mesh(P)) continue;
        long long nb = 0;
        for (int32_t k = 1; k <= P.ms2d.ne; ++k) nb += domain_element(P.ms2d, k) && touches_boundary(P, k) ? 1 : 0;
        // Upper bound of the distinct edges of a patch. Edges shared by two elements number at
        // most 3 ne / 2, and the second term makes room for unshared ones: a single triangle on
        // the boundary gives 1 + 3 = 4 places for its 3 edges.
        const long long u = 3LL * P.ms2d.ne / 2 + 3 * nb;
        npb = P.npb > npb ? P.npb : npb;
        nb3 = 3 * nb > nb3 ? 3 * nb : nb3;
        np = real_points(P) > np ? real_points(P) : np;
        u_max = u > u_max ? u : u_max;
        u_sum += u;
    }
    // `f` is keyed by boundary points and `l` by local points of one patch, so the largest patch
    // sets their size and they are reused from patch to patch. `g` is keyed by global points and
    // collects edges of the whole model, hence the sum.
    table_alloc(w, &t->f, "headf", "listf", npb, nb3);
    table_alloc(w, &t->l, "headl", "listl", np, u_max);
    table_alloc(w, &t->g, "headg", "listg", g.maxps, u_sum);
}

// ---- the choice of a split --------------------------------------------------

void surface_point(tvw *w, int32_t face, const double uv[2], double xyz[3])
{
    // Zeroed first, so that the point is defined even if the evaluation writes nothing.
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    tarnel_face_xyz(w, face, uv, xyz);
}

double squared_distance_to_segment(const double p[3], const double a[3], const double b[3])
{
    double ab[3], ap[3], d2 = 0.0, t = 0.0;
    // After this loop t / d2 is the position of the foot of the perpendicular along the segment.
    // For a = (0,0,0), b = (2,0,0) and p = (1,1,0), d2 is 4 and t is 2, so the foot lies at 0.5
    // and the squared distance is 1.
    for (int c = 0; c < 3; ++c) ab[c] = b[c] - a[c], ap[c] = p[c] - a[c], d2 += ab[c] * ab[c], t += ab[c] * ap[c];
    auto dist2 = [&](const double q[3]) {
        double s = 0.0;
        for (int c = 0; c < 3; ++c) s += (p[c] - q[c]) * (p[c] - q[c]);
        return s;
    };
    // A segment of length zero has no direction, and the division below would fail.
    if (d2 == 0.0) return dist2(a);
    t /= d2;
    // The foot lies beyond an end, so the nearer end counts. With the segment above and p =
    // (3,1,0), t is 1.5 and the result is 2, the squared distance to b.
    if (t < 0.0 || t > 1.0) {
        const double da = dist2(a), db = dist2(b);
        return da < db ? da : db;
    }
    double foot[3];
    for (int c = 0; c < 3; ++c) foot[c] = a[c] + t * ab[c];
    return dist2(foot);
}

// ---- the split of one patch ---------------------------------------------------

struct patch_split {
    // Counts before and after the split: `b_` boundary points, `p_` points without the box
    // corners, `e_new` elements. `g_old` is the highest curve point number before the curves were
    // cut.
    int32_t is, g_old, b_old, b_new, p_old, p_new, e_new;
    // Owned by this record until `split_patch` hands the arrays to the patch and nulls them here;
    // `repair_coincid_split` frees whatever is left after a failure.
    double *P;
    int32_t *iglops, *F, *FRef;
    int32_t ne;  // elements written
};

int32_t new_number(const patch_split &s, int32_t k)
{
    // The new order is old boundary, new boundary, old interior, new interior, box corners, which
    // keeps boundary points first and corners last. With b_old 10, b_new 12, p_old 50 and p_new
    // 57, point 10 stays, 11 becomes 13, 50 becomes 52 and corner 51 becomes 58.
    if (k <= s.b_old) return k;
    if (k <= s.p_old) return k - s.b_old + s.b_new;
    return k - s.p_old + s.p_new;  // a box corner
}

void midpoint(tvw *w, const tvs_edge_table *g, patch_split &s, const int32_t *old_iglops, int32_t a_old,
              int32_t b_old, int32_t m)
{
    double *uv = s.P + 2 * (m - 1);
    // An interior edge is met from both of its elements. The second visit stops here, otherwise
    // the point would get a second global number.
    if (uv[0] != unset_uv) return;
    const int32_t a = new_number(s, a_old), b = new_number(s, b_old);
    uv[0] = 0.5 * (s.P[2 * (a - 1)] + s.P[2 * (b - 1)]);
    uv[1] = 0.5 * (s.P[2 * (a - 1) + 1] + s.P[2 * (b - 1) + 1]);
    // A boundary point has to be the one inserted in the curve, so that patches sharing the curve
    // stay joined. Its number was stored in `g` by `repair_coincid_cutcurv`, under the global end
    // numbers from before the shift.
    if (m <= s.b_new) {
        const int32_t v = tvs_edge_table_value(g, old_iglops[a_old], old_iglops[b_old]);
        if (v == 0) return edge_not_found(w, __LINE__);
        s.iglops[m] = v;
    } else {
        // An interior point gets a number of its own in each patch. This is what separates
        // coincident edges: they shared both ends, and their halves now meet at different points.
        s.iglops[m] = ++w->tvs_glo.maxps;
    }
}

void append(patch_split &s, int32_t k, int32_t a, int32_t b, int32_t c, int32_t ref)
{
    int32_t *f = s.F + 3 * (k - 1);
    f[0] = a, f[1] = b, f[2] = c;
    s.FRef[k] = ref;
}

// The three-cut element: element k and three appended ones by the split.
void split_in_four(tvw *w, patch_split &s, int32_t k, const int32_t V[3], const int32_t M[3], int32_t ref)
{
    double uv[6][2];
    for (int j = 0; j < 3; ++j) {
        std::memcpy(uv[j], s.P + 2 * (V[j] - 1), sizeof uv[j]);
        std::memcpy(uv[3 + j], s.P + 2 * (M[j] - 1), sizeof uv[j]);
    }
    // `M` holds the new points of edges AB, BC and CA in that order, which gives the point order 0
    // to 5 that `repair_coincid_choose_split` expects.
    const int32_t split = repair_coincid_choose_split(w, s.is, uv);
    const int32_t A = V[0], B = V[1], C = V[2], ab = M[0], bc = M[1], ca = M[2];
    // Rows follow the split numbers 1 to 4: the middle triangle with three corners, then the fans
    // around the new points of AB, BC and CA. The triangles keep the orientation of A B C. A
    // change here must be matched in the `splits` list of `repair_coincid_choose_split`.
    const int32_t table[4][4][3] = {
        {{ab, bc, ca}, {A, ab, ca}, {B, bc, ab}, {C, ca, bc}},
        {{ab, B, bc}, {ab, bc, C}, {ab, C, ca}, {ab, ca, A}},
        {{bc, C, ca}, {bc, ca, A}, {bc, A, ab}, {bc, ab, B}},
        {{ca, A, ab}, {ca, ab, B}, {ca, B, bc}, {ca, bc, C}},
    };
    const int32_t (*t)[3] = table[split - 1];
    // The first triangle takes the place of element k and the others go to the end, so elements
    // not yet visited keep their numbers.
    append(s, k, t[0][0], t[0][1], t[0][2], ref);
    for (int q = 1; q < 4; ++q) append(s, ++s.ne, t[q][0], t[q][1], t[q][2], ref);
}

void split_elements(tvw *w, const tvs_edge_table *l, const tvs_edge_table *g, patch_split &s)
{
    tsmo_patch &P = w->tvs_glo.TC2D[s.is];
    const ms &m = P.ms2d;
    // Appended elements start after the old ones. `e_new` counted one more element per cut, so the
    // arrays are exactly filled when the loop ends.
    s.ne = m.ne;
    for (int32_t k = 1; k <= m.ne && !w->err.status; ++k) {
        const int32_t *v = vertices(m, k);
        const int32_t V[3] = {new_number(s, v[0]), new_number(s, v[1]), new_number(s, v[2])};
        // Outside elements are not cut even beside a cut boundary edge. `number_new_points` leaves
        // them out of `e_new` in the same way.
        if (!domain_element(m, k)) {
            append(s, k, V[0], V[1], V[2], m.FRef[k]);
            continue;
        }
        int32_t M[3], cuts = 0, first = -1;
        for (int j = 0; j < 3; ++j) {
            M[j] = tvs_edge_table_value(l, v[j], v[(j + 1) % 3]);
            if (M[j]) {
                ++cuts;
                if (first < 0) first = j;
                midpoint(w, g, s, P.iglops, v[j], v[(j + 1) % 3], M[j]);
            }
        }
        if (w->err.status) return;
        if (cuts == 0) {
            append(s, k, V[0], V[1], V[2], m.FRef[k]);
        } else if (cuts == 1) {
            // The triangle is turned so that the cut edge runs from a to b. Joining its new point
            // to c gives two triangles with the orientation of the old one.
            const int32_t a = V[first], b = V[(first + 1) % 3], c = V[(first + 2) % 3], mm = M[first];
            append(s, k, a, mm, c, m.FRef[k]);
            append(s, ++s.ne, mm, b, c, m.FRef[k]);
        } else if (cuts == 2) {
            // `mark_coincident_region` extends the marks until no domain element has exactly two
            // marked edges, so this case means that the tables and the mesh disagree.
            return tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "ncut = 2\n");
        } else {
            split_in_four(w, s, k, V, M, m.FRef[k]);
        }
    }
}

void split_patch(tvw *w, const tvs_edge_table *l, const tvs_edge_table *g, patch_split &s)
{
    tvw_tvs_glo &gl = w->tvs_glo;
    tsmo_patch &P = gl.TC2D[s.is];
    // Cutting the curves used the numbers just above `g_old` for the new curve points. Interior
    // points held those numbers before and move up by the same amount.
    const int32_t shift = gl.C3D.iglopmax - s.g_old;
    const long long points = s.p_new + box_corners;
    s.P = static_cast<double *>(norvane_malloc(static_cast<size_t>(2 * points) * sizeof(double)));
    if (!s.P) return tvw_set_malloc_error(w, source_file, __LINE__, "Pnew", 2 * points);
    s.iglops = zeroed_ints(w, "iglopsnew", s.p_new + 1LL);
    if (!w->err.status) s.F = zeroed_ints(w, "Fnew", 3LL * s.e_new);
    if (!w->err.status) s.FRef = zeroed_ints(w, "FRefnew", s.e_new + 1LL);
    if (w->err.status) return;
    // The filler tells `midpoint` which points are still to be computed, so it has to be in place
    // before the old points are copied and the elements split.
    for (long long k = 0; k < 2 * points; ++k) s.P[k] = unset_uv;
    for (int32_t k = 1; k <= P.ms2d.np; ++k) {
        const int32_t n = new_number(s, k);
        s.P[2 * (n - 1)] = P.ms2d.P[2 * (k - 1)];
        s.P[2 * (n - 1) + 1] = P.ms2d.P[2 * (k - 1) + 1];
        // Box corners have no global number, hence the bound. With g_old 100 and 3 new curve
        // points, point 100 keeps its number and 101 becomes 104.
        if (k <= s.p_old) s.iglops[n] = P.iglops[k] > s.g_old ? P.iglops[k] + shift : P.iglops[k];
    }
    split_elements(w, l, g, s);
    if (w->err.status) return;
    // The old arrays are released only now, because `split_elements` reads the old elements and
    // old global numbers. On an earlier return the patch is still as it was.
    norvane_free(P.ms2d.P);
    norvane_free(P.iglops);
    norvane_free(P.ms2d.F);
    norvane_free(P.ms2d.FRef);
    P.ms2d.P = s.P, P.iglops = s.iglops, P.ms2d.F = s.F, P.ms2d.FRef = s.FRef;
    s.P = nullptr, s.iglops = nullptr, s.F = nullptr, s.FRef = nullptr;
    P.ms2d.ne = s.e_new;
    P.ms2d.np = s.p_new + box_corners;
    P.npb = s.b_new;
}

// The new points of patch is in l (old local numbers), counted in s.
void number_new_points(tvw *w, tvs_edge_table *f, tvs_edge_table *l, const tvs_edge_table *g, patch_split &s)
{
    const tsmo_patch &P = w->tvs_glo.TC2D[s.is];
    const ms &m = P.ms2d;
    // Clearing the heads up to `p_old` is enough: lookups for this patch use no larger number, and
    // a larger patch clears its own range.
    tvs_edge_table_clear(l, s.p_old);
    s.e_new = m.ne;
    int32_t next = s.b_old;
    auto cut = [&](const int32_t *v, int j) {
        return tvs_edge_table_value(g, P.iglops[v[j]], P.iglops[v[(j + 1) % 3]]) != 0;
    };
    // Two passes, since all new boundary points have to be numbered before the first interior one.
    // This pass takes cut edges used by a single element, the true boundary edges.
    for (int32_t k = 1; k <= m.ne && !w->err.status; ++k) {
        if (!domain_element(m, k)) continue;
        const int32_t *v = vertices(m, k);
        for (int j = 0; j < 3 && !w->err.status; ++j) {
            const int32_t a = v[j], b = v[(j + 1) % 3];
            if (a > P.npb || b > P.npb || !cut(v, j)) continue;
            const int32_t uses = tvs_edge_table_value(f, a, b);
            if (uses == 0) return edge_not_found(w, __LINE__);
            if (uses != 1) continue;
            // Each cut adds one element to the triangle it belongs to: one cut makes two, three
            // cuts make four. The count is per element, while the point itself is entered once per
            // edge.
            ++s.e_new;
            if (!tvs_edge_table_find(l, a, b)) tvs_edge_table_push(w, l, a, b, ++next);
        }
    }
    s.b_new = next;
    // New interior points follow the old interior points, which have themselves moved up by the
    // number of new boundary points.
    next = s.p_old + (s.b_new - s.b_old);
    for (int32_t k = 1; k <= m.ne && !w->err.status; ++k) {
        if (!domain_element(m, k)) continue;
        const int32_t *v = vertices(m, k);
        for (int j = 0; j < 3 && !w->err.status; ++j) {
            const int32_t a = v[j], b = v[(j + 1) % 3];
            if (!cut(v, j)) continue;
            // Both ends on the boundary do not make a boundary edge: with two uses it crosses the
            // interior and gets its point in this pass.
            if (a <= P.npb && b <= P.npb && tvs_edge_table_value(f, a, b) == 1) continue;
            ++s.e_new;
            if (!tvs_edge_table_find(l, a, b)) tvs_edge_table_push(w, l, a, b, ++next);
        }
    }
    s.p_new = next;
}

// ---- the cut of one curve segment ----------------------------------------------

int32_t find_segment(const tsmo_curve &C, int32_t a, int32_t b)
{
    const int32_t n = C.np;
    const int32_t *p = C.iglopc;
    if (n < 2) return 0;
    // Tries the likely places before the full scan: the first segment, the last one, then a
    // position computed from consecutive numbers of the inner points.
    if (p[1] == a && p[2] == b) return 1;
    if (p[n - 1] == b && p[n] == a) return n - 1;
    // With inner points numbered from 101 at position 2, segment 103-104 gives i = 104 - 101 + 1 =
    // 4, and points 4 and 5 are indeed 103 and 104. The guess is checked, because an inserted
    // point breaks the sequence.
    const int32_t i = b - p[2] + 1;
    if (i > 0 && i < n && p[i] == a && p[i + 1] == b) return i;
    for (int32_t j = 1; j < n; ++j)
        if ((p[j] == a && p[j + 1] == b) || (p[j] == b && p[j + 1] == a)) return j;
    return 0;
}

// The point at arc length s on the polyline of the first patch curve of
// global curve igloc.
void point_at(const tvw *w, int32_t igloc, double s, double xyz[3])
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // The point stays at the origin when the curve has no usable patch curve; no error is set.
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    if (!g.curv_head || !g.curv_list || igloc > g.ncglo || g.curv_head[igloc] < 1) return;
    const int32_t e = g.curv_head[igloc];
    const int32_t is = g.curv_list[3 * (e - 1) + 1], ic = g.curv_list[3 * (e - 1) + 2];
    if (is < 1 || is > g.ns || ic < 1 || ic > g.TSMO[is].nc) return;
    const tsmo_curve &c = g.TSMO[is].TC[ic];
    if (c.np < 2 || !c.s3d || !c.xyz) return;
    const int32_t j = tvs_locate(c.s3d, c.np, s);
    const double d = c.s3d[j + 1] - c.s3d[j];
    // Position between the two samples: arc lengths 2 and 4 with s = 2.5 give t = 0.25. Repeated
    // arc lengths would divide by zero and take the first sample instead.
    const double t = d != 0.0 ? (s - c.s3d[j]) / d : 0.0;
    for (int k = 0; k < 3; ++k) xyz[k] = c.xyz[3 * (j - 1) + k] + t * (c.xyz[3 * j + k] - c.xyz[3 * (j - 1) + k]);
}

// Inserts a point between points i and i + 1 of curve igloc; its global
// number into *v.
void insert_curve_point(tvw *w, int32_t igloc, int32_t i, int32_t a, int32_t b, int32_t *v)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_curve &C = g.C3D.TC[igloc];
    // All new arrays are allocated before the curve is touched, so a failed allocation leaves it
    // unchanged. `s3d`, `carte` and `iglopc` are indexed from 1, hence n + 1 places, while `xyz`
    // starts at 0.
    const int32_t n = C.np + 1;
    auto *s = static_cast<double *>(norvane_calloc(static_cast<size_t>(n) + 1, sizeof(double)));
    if (!s) return tvw_set_malloc_error(w, source_file, __LINE__, "new_s", n + 1LL);
    double *carte = nullptr;
    if (C.carte) {
        carte = static_cast<double *>(norvane_calloc(static_cast<size_t>(n) + 1, sizeof(double)));
        if (!carte) {
            norvane_free(s);
            return tvw_set_malloc_error(w, source_file, __LINE__, "new_carte", n + 1LL);
        }
    }
    auto *xyz = static_cast<double *>(norvane_calloc(3 * static_cast<size_t>(n), sizeof(double)));
    int32_t *iglopc = xyz ? zeroed_ints(w, "new_iglopc", n + 1LL) : nullptr;
    if (!xyz || !iglopc) {
        if (!xyz) tvw_set_malloc_error(w, source_file, __LINE__, "new_coor", 3LL * n);
        norvane_free(s), norvane_free(carte), norvane_free(xyz);
        return;
    }
    for (int32_t k = 1; k <= C.np; ++k) {
        // Points after i move up by one and leave place i + 1 free for the new point.
        const int32_t to = k <= i ? k : k + 1;
        s[to] = C.s3d[k];
        if (carte) carte[to] = C.carte[k];
        if (C.xyz) std::memcpy(xyz + 3 * (to - 1), C.xyz + 3 * (k - 1), 3 * sizeof(double));
        iglopc[to] = C.iglopc[k];
    }
    s[i + 1] = 0.5 * (C.s3d[i] + C.s3d[i + 1]);
    if (carte) carte[i + 1] = interpolate_size(w, C.carte[i], C.carte[i + 1], 0.5);
    point_at(w, igloc, s[i + 1], xyz + 3 * i);
    // A segment whose ends are one global point stays collapsed, so its middle is that same point
    // and no number is used up.
    iglopc[i + 1] = a == b ? a : ++g.C3D.iglopmax;
    norvane_free(C.s3d), norvane_free(C.carte), norvane_free(C.xyz), norvane_free(C.iglopc);
    C.s3d = s, C.carte = carte, C.xyz = xyz, C.iglopc = iglopc;
    C.np = n;
    *v = iglopc[i + 1];
}

}  // namespace

// ---- the edge tables ------------------------------------------------------------

int32_t tvs_edge_table_find(const tvs_edge_table *t, int32_t a, int32_t b)
{
    // An edge is stored under its smaller end, so the direction in which an element runs along it
    // does not matter.
    if (a > b) {
        const int32_t x = a;
        a = b, b = x;
    }
    // A number outside the heads means "absent" here, whereas `tvs_edge_table_push` treats it as
    // an error.
    if (!t->head || a < 1 || a > t->nhead) return 0;
    // An entry holds the next entry of the chain, the larger end and the value. Entries count from
    // 1, so that 0 can end a chain.
    for (int32_t e = t->head[a]; e; e = t->list[3 * (e - 1)])
        if (t->list[3 * (e - 1) + 1] == b) return e;
    return 0;
}

int32_t tvs_edge_table_value(const tvs_edge_table *t, int32_t a, int32_t b)
{
    // An absent edge gives 0, so a stored value has to be nonzero to be told apart from it.
    const int32_t e = tvs_edge_table_find(t, a, b);
    return e ? t->list[3 * (e - 1) + 2] : 0;
}

int32_t tvs_edge_table_push(tvw *w, tvs_edge_table *t, int32_t a, int32_t b, int32_t value)
{
    if (a > b) {
        const int32_t x = a;
        a = b, b = x;
    }
    // No search for duplicates is made; callers look the edge up first where it may already be
    // present. A full table or an end out of range sets the error and returns 0.
    if (!t->head || a < 1 || a > t->nhead || t->count >= t->capacity) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", t->capacity);
        return 0;
    }
    const int32_t e = ++t->count;
    int32_t *x = t->list + 3 * (e - 1);
    x[0] = t->head[a], x[1] = b, x[2] = value;
    t->head[a] = e;
    return e;
}

void tvs_edge_table_clear(tvs_edge_table *t, int32_t n)
{
    if (t->head) {
        // Only the heads and the count are reset, as old entries can no longer be reached. Heads
        // above n keep stale chains, so n must cover the numbers looked up next.
        const int32_t m = n < t->nhead ? n : t->nhead;
        for (int32_t k = 1; k <= m; ++k) t->head[k] = 0;
    }
    t->count = 0;
}

// ---- the steps -------------------------------------------------------------------

void patch_boundary_edges(tvw *w, tvs_edge_table *f, int32_t is)
{
    const tsmo_patch &P = w->tvs_glo.TC2D[is];
    tvs_edge_table_clear(f, f->nhead);
    if (!has_mesh(P)) return;
    for (int32_t k = 1; k <= P.ms2d.ne && !w->err.status; ++k) {
        // An edge between two boundary points belongs to an element touching the boundary, so the
        // others can be passed over. In the result, value 1 is a true boundary edge and 2 an
        // interior edge joining two boundary points.
        if (!domain_element(P.ms2d, k) || !touches_boundary(P, k)) continue;
        const int32_t *v = vertices(P.ms2d, k);
        for (int j = 0; j < 3 && !w->err.status; ++j)
            if (v[j] <= P.npb && v[(j + 1) % 3] <= P.npb) table_count(w, f, v[j], v[(j + 1) % 3], 1);
    }
}

int32_t collect_coincident_edges(tvw *w, tvs_edge_table *f, tvs_edge_table *g, int32_t *tflag1)
{
    const tvw_tvs_glo &gl = w->tvs_glo;
    tvs_edge_table_clear(g, g->nhead);
    for (int32_t is = 1; is <= gl.ns && !w->err.status; ++is) {
        const tsmo_patch &P = gl.TC2D[is];
        // The first round looks at all meshed patches, the next one only at those where
        // `mark_coincident_region` left the flag set.
        if (!tflag1[is] || !has_mesh(P)) continue;
        patch_boundary_edges(w, f, is);
        for (int32_t k = 1; k <= P.ms2d.ne && !w->err.status; ++k) {
            if (!domain_element(P.ms2d, k) || !touches_boundary(P, k)) continue;
            const int32_t *v = vertices(P.ms2d, k);
            bool boundary[3], skip = false;
            for (int j = 0; j < 3; ++j) {
                const int32_t a = v[j], b = v[(j + 1) % 3];
                boundary[j] = false;
                if (a > P.npb || b > P.npb) continue;
                const int32_t uses = tvs_edge_table_value(f, a, b);
                if (uses == 0) {
                    edge_not_found(w, __LINE__);
                    return g->count;
                }
                boundary[j] = uses == 1;
                // An element on a collapsed boundary edge is left out whole. Its two other edges
                // join the same global points, and with each neighbour counted too they would
                // reach 4 uses and look coincident; without it they stay at 2.
                if (boundary[j] && P.iglops[a] == P.iglops[b]) skip = true;
            }
            if (skip) continue;
            for (int j = 0; j < 3 && !w->err.status; ++j) {
                const int32_t a = v[j], b = v[(j + 1) % 3];
                // Curve edges are rightly shared between patches and are not counted. Edges with
                // both ends inside the patch are passed over too, since their points are not curve
                // points.
                if (boundary[j] || (a < b ? a : b) > P.npb) continue;
                const int32_t ga = P.iglops[a], gb = P.iglops[b];
                table_count(w, g, ga, gb, ga == gb ? value_same_point : 1);
            }
        }
    }
    // This is the number of distinct edges met, not of coincident ones; the caller picks those out
    // by their value.
    return g->count;
}

void mark_coincident_region(tvw *w, tvs_edge_table *g, int32_t *tflag1)
{
    tvw_tvs_glo &gl = w->tvs_glo;
    gl.npil = 0;
    // The coincident edges are saved on the mark stack first, because `g` is emptied next and
    // refilled with marks in place of use counts. The curve entry is 0, as these edges belong to
    // no curve.
    for (int32_t a = 1; a <= g->nhead && a <= gl.C3D.iglopmax; ++a)
        for (int32_t e = g->head[a]; e; e = g->list[3 * (e - 1)]) {
            if (g->list[3 * (e - 1) + 2] <= uses_coincident) continue;
            if (gl.npil >= gl.jmax_stack || !gl.PilAretes)
                return tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", gl.jmax_stack);
            int32_t *x = gl.PilAretes + 3 * gl.npil++;
            x[0] = 0, x[1] = a, x[2] = g->list[3 * (e - 1) + 1];
        }
    tvs_edge_table_clear(g, g->nhead);
    for (int32_t k = 0; k < gl.npil && !w->err.status; ++k)
        tvs_edge_table_push(w, g, gl.PilAretes[3 * k + 1], gl.PilAretes[3 * k + 2], value_coincident);
    auto global = [&](const tsmo_patch &P, const int32_t *v, int j, int32_t *ga, int32_t *gb) {
        *ga = P.iglops[v[j]], *gb = P.iglops[v[(j + 1) % 3]];
    };
    for (int32_t is = 1; is <= gl.ns && !w->err.status; ++is) {
        const tsmo_patch &P = gl.TC2D[is];
        if (!tflag1[is]) continue;
        // The flag is cleared and set again only if the patch holds an element with a coincident
        // edge, which narrows the detection of the next round.
        tflag1[is] = 0;
        if (!has_mesh(P)) continue;
        for (int32_t k = 1; k <= P.ms2d.ne && !w->err.status; ++k) {
            if (!domain_element(P.ms2d, k) || !touches_boundary(P, k)) continue;
            const int32_t *v = vertices(P.ms2d, k);
            bool coincident = false;
            for (int j = 0; j < 3; ++j) {
                int32_t ga, gb;
                global(P, v, j, &ga, &gb);
                coincident = coincident || tvs_edge_table_value(g, ga, gb) == value_coincident;
            }
            if (!coincident) continue;
            tflag1[is] = 1;
            // The whole triangle is cut, not just its coincident edge. The lookup keeps edges
            // already listed from being entered twice.
            for (int j = 0; j < 3 && !w->err.status; ++j) {
                int32_t ga, gb;
                global(P, v, j, &ga, &gb);
                if (!tvs_edge_table_find(g, ga, gb)) tvs_edge_table_push(w, g, ga, gb, value_marked);
            }
        }
    }
    // An element with two marked edges gets its third marked, which may give a neighbour its
    // second, so the passes repeat until one adds nothing. Elements then have 0, 1 or 3 cuts, the
    // cases `split_elements` can handle. It ends because the mesh has a finite number of edges.
    for (bool pushed = true; pushed && !w->err.status;) {
        pushed = false;
        // Patches without the flag take part as well, since a marked curve edge also cuts the
        // elements on the other side of the curve.
        for (int32_t is = 1; is <= gl.ns && !w->err.status; ++is) {
            const tsmo_patch &P = gl.TC2D[is];
            if (!has_mesh(P)) continue;
            for (int32_t k = 1; k <= P.ms2d.ne && !w->err.status; ++k) {
                if (!domain_element(P.ms2d, k)) continue;
                const int32_t *v = vertices(P.ms2d, k);
                int32_t listed = 0, missing = -1;
                for (int j = 0; j < 3; ++j) {
                    int32_t ga, gb;
                    global(P, v, j, &ga, &gb);
                    if (tvs_edge_table_value(g, ga, gb) != 0)
                        ++listed;
                    else
                        missing = j;
                }
                if (listed != 2) continue;
                int32_t ga, gb;
                global(P, v, missing, &ga, &gb);
                tvs_edge_table_push(w, g, ga, gb, value_marked);
                pushed = true;
            }
        }
    }
}

void repair_coincid_cutcurv(tvw *w, tvs_edge_table *g)
{
    tvw_tvs_glo &gl = w->tvs_glo;
    // The segments are listed first and cut afterwards: an insertion replaces the arrays of the
    // curve and shifts its positions. The list therefore holds point numbers, and each position is
    // searched just before its cut.
    gl.npil = 0;
    for (int32_t igloc = 1; igloc <= gl.C3D.nc && !w->err.status; ++igloc) {
        const tsmo_curve &C = gl.C3D.TC[igloc];
        if (!C.iglopc) continue;
        for (int32_t i = 1; i < C.np && !w->err.status; ++i)
            if (tvs_edge_table_value(g, C.iglopc[i], C.iglopc[i + 1]) != 0)
                edge_stack_push(w, C.refc, C.iglopc[i], C.iglopc[i + 1]);
    }
    for (int32_t k = 0; k < gl.npil && !w->err.status; ++k) {
        const int32_t igloc = gl.PilAretes[3 * k], a = gl.PilAretes[3 * k + 1], b = gl.PilAretes[3 * k + 2];
        const int32_t i = igloc >= 1 && igloc <= gl.C3D.nc ? find_segment(gl.C3D.TC[igloc], a, b) : 0;
        if (i == 0) {
            tvw_sendf(w, 0, "repair_coincid_cutcurv: edge not found - curve %d - points %d %d\n", igloc, a, b);
            continue;
        }
        int32_t v = 0;
        insert_curve_point(w, igloc, i, a, b, &v);
        if (w->err.status) return;
        const int32_t e = tvs_edge_table_find(g, a, b);
        if (e == 0) return edge_not_found(w, __LINE__);
        // The mark gives way to the number of the inserted point, which `midpoint` reads later. It
        // is nonzero, so the edge still counts as cut.
        g->list[3 * (e - 1) + 2] = v;
    }
}

void repair_coincid_split(tvw *w, tvs_edge_table *f, tvs_edge_table *l, tvs_edge_table *g, int32_t g_old)
{
    tvw_tvs_glo &gl = w->tvs_glo;
    const int32_t shift = gl.C3D.iglopmax - g_old;
    // Done before the first patch is split, so that new interior points are numbered above the
    // shifted old ones.
    gl.maxps += shift;
    for (int32_t is = 1; is <= gl.ns && !w->err.status; ++is) {
        tsmo_patch &P = gl.TC2D[is];
        if (!has_mesh(P)) continue;
        patch_boundary_edges(w, f, is);
        patch_split s{};
        s.is = is, s.g_old = g_old, s.b_old = P.npb, s.p_old = real_points(P);
        // `f` must describe this patch at this moment, since it decides which cuts fall on the
        // boundary.
        if (!w->err.status) number_new_points(w, f, l, g, s);
        if (w->err.status) return;
        // A patch without cuts keeps its mesh, but its interior points still need the shift or
        // they would clash with the new curve points.
        if (s.p_new == s.p_old) {
            for (int32_t k = 1; k <= s.p_old; ++k)
                if (P.iglops[k] > g_old) P.iglops[k] += shift;
            continue;
        }
        split_patch(w, l, g, s);
        // After a successful split these are null; after a failure they still hold the unused
        // arrays.
        norvane_free(s.P), norvane_free(s.iglops), norvane_free(s.F), norvane_free(s.FRef);
    }
}

int32_t repair_coincid_choose_split(tvw *w, int32_t is, const double uv[6][2])
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t face = g.renums ? g.renums[is] : g.TSMO[is].refs;
    double xyz[6][3];
    for (int k = 0; k < 6; ++k) surface_point(w, face, uv[k], xyz[k]);
    // candidate edges by point index: the vertices A B C 0 1 2, the new
    // points of AB BC CA 3 4 5
    const int ends[6][2] = {{3, 4}, {4, 5}, {5, 3}, {3, 2}, {4, 0}, {5, 1}};
    double deviation[6];
    // The deviation of a candidate edge is the largest squared distance, over 7 inner samples,
    // between the surface and the straight segment joining the ends of the edge.
    for (int c = 0; c < 6; ++c) {
        const int p = ends[c][0], q = ends[c][1];
        double worst = 0.0;
        for (int k = 1; k < deviation_samples; ++k) {
            const double t = static_cast<double>(k) / deviation_samples;
            const double at[2] = {uv[p][0] + t * (uv[q][0] - uv[p][0]), uv[p][1] + t * (uv[q][1] - uv[p][1])};
            double s[3];
            surface_point(w, face, at, s);
            const double d = squared_distance_to_segment(s, xyz[p], xyz[q]);
            // A NaN replaces the worst value and then stays, since no later comparison with it is
            // true.
            worst = d > worst || std::isnan(d) ? d : worst;
        }
        deviation[c] = worst;
    }
    // The inner edges of each split, as indices into `ends`, in the row order of the table in
    // `split_in_four`.
    const int splits[4][3] = {{0, 1, 2}, {0, 3, 2}, {0, 1, 4}, {1, 2, 5}};
    double best = no_deviation;
    int32_t chosen = 0;
    for (int k = 0; k < 4; ++k) {
        double d = 0.0;
        for (int j = 0; j < 3; ++j) {
            const double e = deviation[splits[k][j]];
            d = e > d || std::isnan(e) ? e : d;
        }
        // The split with the smallest worst edge wins. Deviations 1, 4, 1, 0.5, 9, 9 give 4, 1, 9
        // and 9, so split 2 is taken. Ties go to the lower number, and a split with a NaN is never
        // chosen.
        if (d < best) best = d, chosen = k + 1;
    }
    return chosen ? chosen : 1;
}

void repair_coincident(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (!g.TC2D || g.ns < 1) return;
    const char *element = g.TC2D[1].ms2d.element;
    if (std::strcmp(element, "p1") != 0) {
        tvw_sendf(w, 0, "repair_coincident: element type %s (not p1) is ignored\n", element);
        return;
    }
    int32_t *tflag1 = zeroed_ints(w, "tflag1", g.ns + 1LL);
    if (!tflag1) return;
    for (int32_t is = 1; is <= g.ns; ++is) tflag1[is] = 1;
    for (int32_t r = 1; r <= rounds_max && !w->err.status; ++r) {
        // The tables are sized anew each round, because a repair adds points, elements and global
        // numbers.
        round_tables t{};
        size_tables(w, &t);
        if (!w->err.status) {
            collect_coincident_edges(w, &t.f, &t.g, tflag1);
            int32_t coincident = 0;
            for (int32_t e = 1; e <= t.g.count; ++e) coincident += t.g.list[3 * (e - 1) + 2] > uses_coincident ? 1 : 0;
            if (!w->err.status && w->tvsenv.verb >= verb_rounds)
                tvw_sendf(w, 0, "-- iteration %d: %d coincident edges\n", r, coincident);
            if (!w->err.status && coincident > 0) {
                // Has to be read before the curves are cut: it is the border between curve points
                // and interior points in the old numbering, still used by the patches until they
                // are split.
                const int32_t g_old = g.C3D.iglopmax;
                mark_coincident_region(w, &t.g, tflag1);
                if (!w->err.status) repair_coincid_cutcurv(w, &t.g);
                if (!w->err.status) repair_coincid_split(w, &t.f, &t.l, &t.g, g_old);
            } else {
                // Nothing to repair, or an error: this ends the loop after the tables are freed.
                r = rounds_max;
            }
        }
        table_free(&t.f), table_free(&t.l), table_free(&t.g);
    }
    norvane_free(tflag1);
}
