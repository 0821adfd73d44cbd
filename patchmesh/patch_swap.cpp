// Local operators of the patch mesher: the diagonal swap of two triangles in
// its four variants (tests on area, circles, metric length, quality and
// chordal deviation; metric Delaunay; optimisation; forced) and the collapse
// of a field vertex onto a neighbour.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "patchmesh/patch_mesh.h"
#include "common/geom.h"
#include "common/int_array.h"
#include "common/vec3.h"

namespace {

const double SQRT3_12 = 0.14433756729740646;

// The four vertices of the pair across side s of t.
struct swap_pair {
    int32_t t, t2;
    int s, j;  // side in t, position of d in t2
    int32_t a, b, c, d;
};

// Inline: every swap test starts with it.
__attribute__((always_inline)) inline bool pair_of(const patch_mesh *mesh, int32_t t, int s, swap_pair *p)
{
    const int32_t t2 = mesh->neighbours[3 * t + s];
    if (!t2) return false;
    const int32_t *tv = mesh->triangles[t].v;
    p->t = t;
    p->t2 = t2;
    p->s = s;
    p->a = tv[s];
    p->b = tv[tri_next(s)];
    p->c = tv[tri_prev(s)];
    const int32_t *uv = mesh->triangles[t2].v;
    p->j = -1;
    for (int k = 0; k < 3; ++k)
        if (uv[k] != p->b && uv[k] != p->c) p->j = k;
    if (p->j < 0) return false;
    p->d = uv[p->j];
    return true;
}

inline double badness_3d(const double p[3], const double q[3], const double r[3], double area, void *);

// The criteria's badness; the 3d one, which the optimising swap takes, is
// called directly so that it is inlined.
inline double criteria_badness(const swap_criteria *criteria, const double p[3], const double q[3],
                               const double r[3], double area)
{
    if (criteria->badness == triangle_badness_3d) return badness_3d(p, q, r, area, criteria->badness_data);
    return criteria->badness(p, q, r, area, criteria->badness_data);
}

void xyz_of(const patch_mesh *mesh, int32_t v, double out[3])
{
    const patch_vertex &p = mesh->vertices[v];
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
}

void uv_of(const patch_mesh *mesh, int32_t v, double out[3])
{
    const patch_vertex &p = mesh->vertices[v];
    out[0] = p.u;
    out[1] = p.v;
    out[2] = 0.0;
}

bool common_refusal(const patch_mesh *mesh, const swap_pair &p, const swap_criteria *criteria)
{
    if (mesh->triangles[p.t].mark[p.s]) return true;
    if (criteria->frozen_reference && mesh->regions &&
        (mesh->regions[p.t] == criteria->frozen_reference || mesh->regions[p.t2] == criteria->frozen_reference))
        return true;
    return false;
}

// The area rule: a swapped triangle below the minimum area is refused when
// the swapped pair's smaller area is smaller than the present pair's.
inline bool vertex_area_refusal(const patch_vertex &A, const patch_vertex &B, const patch_vertex &C,
                                const patch_vertex &D, double min_area)
{
    const double n1 = uv_area(A.u, A.v, D.u, D.v, C.u, C.v), n2 = uv_area(A.u, A.v, B.u, B.v, D.u, D.v);
    if (n1 >= min_area && n2 >= min_area) return false;
    const double o1 = uv_area(A.u, A.v, B.u, B.v, C.u, C.v), o2 = uv_area(B.u, B.v, D.u, D.v, C.u, C.v);
    return std::min(n1, n2) < std::min(o1, o2);
}

inline bool area_refusal(const patch_mesh *mesh, const swap_pair &p, double min_area)
{
    return vertex_area_refusal(mesh->vertices[p.a], mesh->vertices[p.b], mesh->vertices[p.c], mesh->vertices[p.d],
                               min_area);
}

// Squared chordal deviation of the edge (p, q): the surface at the uv
// midpoint minus the midpoint of the two points.
int deviation2(patch_mesh *mesh, int32_t p, int32_t q, double *dev2)
{
    const patch_vertex &a = mesh->vertices[p], &b = mesh->vertices[q];
    const double uv[2] = {((a.u + b.u) * 0.5) * mesh->inv_su + mesh->inv_ou,
                          ((a.v + b.v) * 0.5) * mesh->inv_sv + mesh->inv_ov};
    double s[3];
    const int status = mesh->eval(uv, s, nullptr, nullptr, nullptr, nullptr, nullptr, mesh->eval_data);
    if (status) return status;
    const double dx = s[0] - (a.x + b.x) * 0.5, dy = s[1] - (a.y + b.y) * 0.5, dz = s[2] - (a.z + b.z) * 0.5;
    *dev2 = dx * dx + dy * dy + dz * dz;
    return 0;
}

double badness_xyz(const patch_mesh *mesh, const swap_criteria *criteria, int32_t p, int32_t q, int32_t r)
{
    double a[3], b[3], c[3];
    xyz_of(mesh, p, a);
    xyz_of(mesh, q, b);
    xyz_of(mesh, r, c);
    return criteria_badness(criteria, a, b, c, triangle_area_3d(a, b, c));
}

double badness_uv(const patch_mesh *mesh, const swap_criteria *criteria, int32_t p, int32_t q, int32_t r)
{
    double a[3], b[3], c[3];
    uv_of(mesh, p, a);
    uv_of(mesh, q, b);
    uv_of(mesh, r, c);
    return criteria->badness(a, b, c, patch_vertex_area(mesh, p, q, r), criteria->badness_data);
}

// Whether the vertex's size is cached, so that asking for it has no effect.
bool known_size(const patch_mesh *mesh, int32_t v)
{
    return mesh->sizes && (mesh->sizes[v].flags & PATCH_SIZE_KNOWN);
}

void replace_neighbour(patch_mesh *mesh, int32_t n, int32_t from, int32_t to)
{
    if (!n) return;
    for (int k = 0; k < 3; ++k)
        if (mesh->neighbours[3 * n + k] == from) {
            mesh->neighbours[3 * n + k] = to;
            return;
        }
}

// The diagonal swap of a pair found by pair_of.
void swap_pair_diagonal(patch_mesh *mesh, const swap_pair &p)
{
    const int32_t t = p.t, t2 = p.t2;
    const int s = p.s;
    int32_t *nt = &mesh->neighbours[3 * t], *nt2 = &mesh->neighbours[3 * t2];
    const int32_t nb_ca = nt[tri_next(s)], nb_ab = nt[tri_prev(s)];
    const uint8_t mk_ca = mesh->triangles[t].mark[tri_next(s)], mk_ab = mesh->triangles[t].mark[tri_prev(s)];
    // In t2 = (d, c, b) from d: the side opposite c joins b and d, the one
    // opposite b joins d and c.
    const int j = p.j;
    const int pos_c = tri_next(j), pos_b = tri_prev(j);
    const int32_t nb_bd = nt2[pos_c], nb_dc = nt2[pos_b];
    const uint8_t mk_bd = mesh->triangles[t2].mark[pos_c], mk_dc = mesh->triangles[t2].mark[pos_b];

    patch_triangle &A = mesh->triangles[t];
    A.v[0] = p.a;
    A.v[1] = p.d;
    A.v[2] = p.c;
    A.mark[0] = mk_dc;
    A.mark[1] = mk_ca;
    A.mark[2] = 0;
    nt[0] = nb_dc;
    nt[1] = nb_ca;
    nt[2] = t2;
    patch_triangle &B = mesh->triangles[t2];
    B.v[0] = p.a;
    B.v[1] = p.b;
    B.v[2] = p.d;
    B.mark[0] = mk_bd;
    B.mark[1] = 0;
    B.mark[2] = mk_ab;
    nt2[0] = nb_bd;
    nt2[1] = t;
    nt2[2] = nb_ab;
    replace_neighbour(mesh, nb_dc, t2, t);
    replace_neighbour(mesh, nb_ab, t, t2);
    mesh->vertices[p.a].triangle = t;
    mesh->vertices[p.d].triangle = t;
    mesh->vertices[p.c].triangle = t;
    mesh->vertices[p.b].triangle = t2;
    if (mesh->circles) {
        mesh->circles[t].r2 = -1.0;
        mesh->circles[t2].r2 = -1.0;
    }
}

}  // namespace

namespace {

inline double badness_3d(const double p[3], const double q[3], const double r[3], double area, void *)
{
    if (!(area > 0.0)) return HUGE_VAL;
    const double a = vec3_dist(p, q), b = vec3_dist(q, r), c = vec3_dist(r, p);
    return (a + b + c) * std::max(a, std::max(b, c)) * SQRT3_12 / area;
}

}  // namespace

double triangle_badness_3d(const double p[3], const double q[3], const double r[3], double area, void *data)
{
    return badness_3d(p, q, r, area, data);
}

double triangle_badness_uv(const double p[3], const double q[3], const double r[3], double area, void *)
{
    if (!(area > 0.0)) return HUGE_VAL;
    const double pp[3] = {p[0], p[1], 0}, qq[3] = {q[0], q[1], 0}, rr[3] = {r[0], r[1], 0};
    const double a = vec3_dist(pp, qq), b = vec3_dist(qq, rr), c = vec3_dist(rr, pp);
    return (a + b + c) * std::max(a, std::max(b, c)) / area;
}

void patch_swap_diagonal(patch_mesh *mesh, int32_t t, int s)
{
    swap_pair p;
    if (pair_of(mesh, t, s, &p)) swap_pair_diagonal(mesh, p);
}

int edge_swap(patch_mesh *mesh, int32_t t, int s, const swap_criteria *criteria, int *done)
{
    *done = 0;
    swap_pair p;
    if (!pair_of(mesh, t, s, &p)) return 0;
    if (common_refusal(mesh, p, criteria)) return 0;
    if (area_refusal(mesh, p, criteria->min_area)) return 0;
    if (criteria->circle_mode) {
        const patch_vertex &d = mesh->vertices[p.d], &a = mesh->vertices[p.a];
        const triangle_circle c1 = *triangle_circle_get(mesh, t);
        const triangle_circle c2 = *triangle_circle_get(mesh, p.t2);
        const double d1 = (d.u - c1.cu) * (d.u - c1.cu) + (d.v - c1.cv) * (d.v - c1.cv);
        const double d2 = (a.u - c2.cu) * (a.u - c2.cu) + (a.v - c2.cv) * (a.v - c2.cv);
        if (c1.r2 > d1 || c2.r2 > d2) {
            swap_pair_diagonal(mesh, p);
            *done = 1;
            return 0;
        }
    }
    if (criteria->length_factor != 0.0) {
        double l_old, l_new;
        int status = patch_vertex_length(mesh, p.b, p.c, &l_old);
        if (!status) status = patch_vertex_length(mesh, p.a, p.d, &l_new);
        if (status) return status;
        if (std::fabs(l_old - 1.0) < criteria->length_factor * std::fabs(l_new - 1.0)) return 0;
    }
    if (criteria->quality_factor != 0.0) {
        const double o = std::max(badness_xyz(mesh, criteria, p.a, p.b, p.c), badness_xyz(mesh, criteria, p.b, p.d, p.c));
        const double n = std::max(badness_xyz(mesh, criteria, p.a, p.d, p.c), badness_xyz(mesh, criteria, p.a, p.b, p.d));
        if (criteria->threshold == 0.0 || o > criteria->threshold) {
            if (o < criteria->quality_factor * n) return 0;
        }
        if (criteria->force != 0.0 && o > criteria->force) {
            swap_pair_diagonal(mesh, p);
            *done = 1;
            return 0;
        }
    }
    if (criteria->uv_quality_factor != 0.0) {
        const double o = std::max(badness_uv(mesh, criteria, p.a, p.b, p.c), badness_uv(mesh, criteria, p.b, p.d, p.c));
        const double n = std::max(badness_uv(mesh, criteria, p.a, p.d, p.c), badness_uv(mesh, criteria, p.a, p.b, p.d));
        if (o < criteria->uv_quality_factor * n) return 0;
    }
    if (criteria->chordal_factor != 0.0 && mesh->eval) {
        double d_old, d_new;
        int status = deviation2(mesh, p.b, p.c, &d_old);
        if (!status) status = deviation2(mesh, p.a, p.d, &d_new);
        if (status) return status;
        const double f = criteria->chordal_factor;
        if (d_old < f * f * d_new) return 0;
    }
    swap_pair_diagonal(mesh, p);
    *done = 1;
    return 0;
}

int edge_swap_metric_delaunay(patch_mesh *mesh, int32_t t, int s, const swap_criteria *criteria, int *done)
{
    *done = 0;
    swap_pair p;
    if (!pair_of(mesh, t, s, &p)) return 0;
    if (common_refusal(mesh, p, criteria)) return 0;
    if (area_refusal(mesh, p, criteria->min_area)) return 0;
    // The four metrics in the order a, b, c, d (a missing one is computed
    // and cached); written out, as the lookups are inlined.
    const vertex_metric *m[4];
    int status = patch_vertex_metric_get(mesh, p.a, &m[0]);
    if (!status) status = patch_vertex_metric_get(mesh, p.b, &m[1]);
    if (!status) status = patch_vertex_metric_get(mesh, p.c, &m[2]);
    if (!status) status = patch_vertex_metric_get(mesh, p.d, &m[3]);
    if (status) return status;
    const double M11 = (m[0]->m11 + m[1]->m11 + m[2]->m11) / 3.0 + m[3]->m11;
    const double M12 = (m[0]->m12 + m[1]->m12 + m[2]->m12) / 3.0 + m[3]->m12;
    const double M22 = (m[0]->m22 + m[1]->m22 + m[2]->m22) / 3.0 + m[3]->m22;
    auto q = [&](double du, double dv) { return M11 * du * du + 2.0 * M12 * du * dv + M22 * dv * dv; };
    const patch_vertex &A = mesh->vertices[p.a], &B = mesh->vertices[p.b], &C = mesh->vertices[p.c],
                       &D = mesh->vertices[p.d];
    // The centre X = a + Y at equal M-distances from a, b and c:
    // 2 (q - a)^T M Y = (q - a)^T M (q - a) for q = b and q = c.
    auto row = [&](const patch_vertex &Q, double out[3]) {
        const double eu = Q.u - A.u, ev = Q.v - A.v;
        out[0] = 2.0 * (M11 * eu + M12 * ev);
        out[1] = 2.0 * (M12 * eu + M22 * ev);
        out[2] = q(eu, ev);
    };
    double r1[3], r2[3];
    row(B, r1);
    row(C, r2);
    const double det = r1[0] * r2[1] - r1[1] * r2[0];
    if (det == 0.0) return 0;
    const double yu = (r1[2] * r2[1] - r1[1] * r2[2]) / det;
    const double yv = (r1[0] * r2[2] - r1[2] * r2[0]) / det;
    const double rad2 = q(yu, yv);
    const double del2 = q(D.u - A.u - yu, D.v - A.v - yv);
    if (!(rad2 > 0.0) || !(del2 > 0.0)) return 0;
    if ((std::sqrt(del2) - std::sqrt(rad2)) / std::sqrt(rad2) >= 0.0) return 0;
    swap_pair_diagonal(mesh, p);
    *done = 1;
    return 0;
}

namespace {

// What the optimising swap compares of a live triangle: its badness and its
// unit normal.
struct triangle_shape {
    double badness;
    double normal[3];
    bool has_normal;  // false when the normal's norm is not positive
};

// badness_3d of the triangle (p, q, r) from its side vectors pq, qr and rp,
// each in either direction (a length does not depend on the sign).
inline double badness_of_sides(const double pq[3], const double qr[3], const double rp[3], double area)
{
    if (!(area > 0.0)) return HUGE_VAL;
    const double a = vec3_norm(pq), b = vec3_norm(qr), c = vec3_norm(rp);
    return (a + b + c) * std::max(a, std::max(b, c)) * SQRT3_12 / area;
}

// The criteria's badness of the triangle (p, q, r) whose raw normal has norm
// `norm`, given its sides pq = q - p and rp = r - p (either direction);
// Builtin: the criteria's badness is triangle_badness_3d.
template <bool Builtin>
inline double triangle_badness(const swap_criteria *criteria, const double p[3], const double q[3],
                               const double r[3], const double pq[3], const double rp[3], double norm)
{
    if (!Builtin) return criteria->badness(p, q, r, 0.5 * norm, criteria->badness_data);
    double qr[3];
    vec3_sub(r, q, qr);
    return badness_of_sides(pq, qr, rp, 0.5 * norm);
}

// The triangle's badness and unit normal, each from its cache when held
// there.  The two caches are cleared together, so a missing one is mostly
// missing with the other: both then come from one raw normal, (c - a) x
// (b - a), the normal of triangle_unit_normal_3d, whose norm is that of the
// (b - a) x (c - a) of triangle_area_3d.  Builtin: the criteria's badness is
// triangle_badness_3d.
//
// The computation is out of line, the lookups that mostly find both are
// inlined at the call.
template <bool Builtin>
__attribute__((noinline)) void shape_compute(patch_mesh *mesh, const swap_criteria *criteria, int32_t tri,
                                             bool have_badness, bool have_normal, triangle_shape *out)
{
    double *badness = mesh->badness;
    int32_t *normal_flags = mesh->normal_flags;
    const int32_t *tv = mesh->triangles[tri].v;
    double a[3], b[3], c[3], ab[3], ac[3], n[3];
    xyz_of(mesh, tv[0], a);
    xyz_of(mesh, tv[1], b);
    xyz_of(mesh, tv[2], c);
    vec3_sub(b, a, ab);
    vec3_sub(c, a, ac);
    vec3_cross(ac, ab, n);
    const double norm = vec3_norm(n);
    if (!have_badness) {
        const double q = triangle_badness<Builtin>(criteria, a, b, c, ab, ac, norm);
        if (badness) badness[tri] = q;
        out->badness = q;
    }
    if (!have_normal) {
        // The cached normals only ever meet in dot products with each
        // other, so their common orientation does not matter.
        const bool ok = norm > 0.0;
        if (ok) {
            n[0] /= norm;
            n[1] /= norm;
            n[2] /= norm;
        }
        std::memcpy(out->normal, n, sizeof(n));
        out->has_normal = ok;
        if (ok && normal_flags) {
            normal_flags[tri] = 1;
            std::memcpy(&mesh->normals[3 * tri], n, sizeof(n));
        }
    }
}

template <bool Builtin>
inline void cached_shape(patch_mesh *mesh, const swap_criteria *criteria, int32_t tri, triangle_shape *out)
{
    const bool have_badness = mesh->badness && mesh->badness[tri] != 0.0;
    const bool have_normal = mesh->normal_flags && mesh->normal_flags[tri] == 1;
    if (have_badness) out->badness = mesh->badness[tri];
    if (have_normal) {
        std::memcpy(out->normal, &mesh->normals[3 * tri], sizeof(out->normal));
        out->has_normal = true;
    }
    if (!have_badness || !have_normal) shape_compute<Builtin>(mesh, criteria, tri, have_badness, have_normal, out);
}

template <bool Builtin>
int optimise_pair(patch_mesh *mesh, const swap_pair &p, const swap_criteria *criteria, int *done)
{
    const int32_t t = p.t, t2 = p.t2;
    const patch_vertex &A = mesh->vertices[p.a], &B = mesh->vertices[p.b], &C = mesh->vertices[p.c],
                       &D = mesh->vertices[p.d];
    if (mesh->max_size != 0.0) {
        const double xa[3] = {A.x, A.y, A.z}, xb[3] = {B.x, B.y, B.z}, xc[3] = {C.x, C.y, C.z},
                     xd[3] = {D.x, D.y, D.z};
        const double l_ad = vec3_dist(xa, xd), l_bc = vec3_dist(xb, xc);
        if (l_ad * l_ad > mesh->max_size2 && l_bc * l_bc < l_ad * l_ad) return 0;
    }
    if (vertex_area_refusal(A, B, C, D, criteria->min_area)) return 0;
    // The present triangles first: the points below are then not held
    // across the calls that compute what the caches lack.
    triangle_shape old1, old2;
    cached_shape<Builtin>(mesh, criteria, t, &old1);
    cached_shape<Builtin>(mesh, criteria, t2, &old2);
    const double Qt = old1.badness, Qt2 = old2.badness;
    const double xa[3] = {A.x, A.y, A.z}, xb[3] = {B.x, B.y, B.z}, xc[3] = {C.x, C.y, C.z},
                 xd[3] = {D.x, D.y, D.z};
    // The sides from a, shared by the swapped triangles' normals and
    // badness: ad is the new diagonal.
    double ab[3], ac[3], ad[3];
    vec3_sub(xb, xa, ab);
    vec3_sub(xc, xa, ac);
    vec3_sub(xd, xa, ad);
    // The raw normals of the swapped triangles (a, b, d) and (a, d, c), as
    // triangle_raw_normal_3d, give both their unit normals and their areas.
    double n_abd[3], n_adc[3];
    vec3_cross(ad, ab, n_abd);
    vec3_cross(ac, ad, n_adc);
    const double norm_abd = vec3_norm(n_abd), norm_adc = vec3_norm(n_adc);
    const double Q1 = triangle_badness<Builtin>(criteria, xa, xd, xc, ad, ac, norm_adc);
    // The second swapped triangle's badness is taken when needed: the
    // common refusal on flat pairs is already decided by the first.
    double Q2 = 0.0;
    bool have_q2 = false;
    auto take_q2 = [&]() {
        if (!have_q2) Q2 = triangle_badness<Builtin>(criteria, xa, xb, xd, ab, ad, norm_abd);
        have_q2 = true;
        return Q2;
    };
    // As triangle_unit_normal_3d: the raw normal divided by its norm when
    // that is positive.
    auto unit = [](double n[3], double norm) {
        if (!(norm > 0.0)) return false;
        n[0] /= norm;
        n[1] /= norm;
        n[2] /= norm;
        return true;
    };
    const bool e_t = old1.has_normal, e_t2 = old2.has_normal;
    const bool e_abd = unit(n_abd, norm_abd);
    const bool e_adc = unit(n_adc, norm_adc);
    if ((e_abd ? 1 : 0) + (e_adc ? 1 : 0) < (e_t ? 1 : 0) + (e_t2 ? 1 : 0)) return 0;
    const double cos_old = (e_t && e_t2) ? vec3_dot(old1.normal, old2.normal) : 1.0;
    const double cos_new = (e_abd && e_adc) ? vec3_dot(n_abd, n_adc) : 1.0;
    if (cos_new < -0.3 && cos_new < cos_old) return 0;
    // The metric lengths of the two diagonals are needed by few of the
    // branches below.  With the four sizes known they are a pure lookup and
    // are taken only where needed; otherwise they are taken here, where the
    // sizes they ask for are computed and cached.
    double l_old = 0.0, l_new = 0.0;
    int status = 0;
    const bool sizes_known = known_size(mesh, p.a) && known_size(mesh, p.b) && known_size(mesh, p.c) &&
                             known_size(mesh, p.d);
    bool have_lengths = false;
    auto take_lengths = [&]() {
        if (have_lengths) return 0;
        have_lengths = true;
        int taken = patch_vertex_length(mesh, p.b, p.c, &l_old);
        if (!taken) taken = patch_vertex_length(mesh, p.a, p.d, &l_new);
        return taken;
    };
    if (!sizes_known && (status = take_lengths())) return status;
    const double eps = mesh->chordal_error != 0.0 ? 1e-9 : 0.05;
    const double max_old = std::max(Qt, Qt2);
    bool swap = false;
    if (std::fabs(cos_old - 1.0) >= eps || std::fabs(cos_new - 1.0) >= eps) {
        const double max_new = std::max(Q1, take_q2());
        if (criteria->chordal_factor == 0.0) {
            if (max_new * criteria->quality_factor < max_old) {
                swap = true;
            } else {
                if ((status = take_lengths())) return status;
                swap = !(std::fabs(l_old - 1.0) <= criteria->length_factor * std::fabs(l_new - 1.0));
            }
        } else {
            const double f = criteria->chordal_factor;
            double d_old = 0.0, d_new = 0.0;
            if (mesh->eval) {
                status = deviation2(mesh, p.b, p.c, &d_old);
                if (!status) status = deviation2(mesh, p.a, p.d, &d_new);
                if (status) return status;
            }
            bool decided = false;
            if (max_old <= criteria->quality_factor * max_new) {
                if (d_old < f * f * d_new) return 0;
            } else if (f * f * d_new < d_old) {
                swap = decided = true;
            }
            if (!decided && max_new <= criteria->threshold) {
                if ((d_old > 4.0 * d_new && 0.6 * max_new < max_old) ||
                    (d_old > 16.0 * d_new && 0.3 * max_new < max_old) ||
                    (d_old > 100.0 * d_new && 0.12 * max_new < max_old))
                    swap = decided = true;
            }
            if (!decided) {
                if (criteria->threshold != 0.0 && Qt < criteria->threshold && Qt2 < criteria->threshold) return 0;
                swap = max_old > 5.0 * max_new;
            }
        }
    } else {
        // max(Q1, Q2) is at least Q1 (it is Q1 when Q2 is not a number).
        if (Q1 >= max_old) return 0;
        const double max_new = std::max(Q1, take_q2());
        if (max_old <= max_new) return 0;
        if ((status = take_lengths())) return status;
        if (std::fabs(l_old - 1.0) <= 0.8 * std::fabs(l_new - 1.0) && max_old <= criteria->threshold) return 0;
        swap = true;
    }
    if (!swap) return 0;
    swap_pair_diagonal(mesh, p);
    if (mesh->badness) {
        mesh->badness[t] = Q1;
        mesh->badness[t2] = take_q2();
    }
    if (mesh->normal_flags) {
        mesh->normal_flags[t] = e_adc ? 1 : 0;
        mesh->normal_flags[t2] = e_abd ? 1 : 0;
        if (e_adc) std::memcpy(&mesh->normals[3 * t], n_adc, sizeof(n_adc));
        if (e_abd) std::memcpy(&mesh->normals[3 * t2], n_abd, sizeof(n_abd));
    }
    *done = 1;
    return 0;
}

}  // namespace

int edge_swap_optimise(patch_mesh *mesh, int32_t t, int s, const swap_criteria *criteria, int *done)
{
    *done = 0;
    swap_pair p;
    if (!pair_of(mesh, t, s, &p)) return 0;
    if (common_refusal(mesh, p, criteria)) return 0;
    if (criteria->badness == triangle_badness_3d) return optimise_pair<true>(mesh, p, criteria, done);
    return optimise_pair<false>(mesh, p, criteria, done);
}

int edge_swap_forced(patch_mesh *mesh, int32_t t, int s, int *done)
{
    *done = 0;
    swap_pair p;
    if (!pair_of(mesh, t, s, &p)) return 0;
    const bool paired = mesh->quad_pairs && mesh->quad_pairs[3 * t + s] == p.t2;
    if (!paired && mesh->triangles[t].mark[s]) return 0;
    if (area_refusal(mesh, p, 1e-8)) return 0;
    if (paired) {
        std::memset(&mesh->quad_pairs[3 * t], 0, 3 * sizeof(int32_t));
        std::memset(&mesh->quad_pairs[3 * p.t2], 0, 3 * sizeof(int32_t));
    }
    swap_pair_diagonal(mesh, p);
    if (mesh->badness) {
        const int32_t *a = mesh->triangles[t].v, *b = mesh->triangles[p.t2].v;
        double x[3], y[3], z[3];
        xyz_of(mesh, a[0], x);
        xyz_of(mesh, a[1], y);
        xyz_of(mesh, a[2], z);
        mesh->badness[t] = triangle_badness_3d(x, y, z, triangle_area_3d(x, y, z), nullptr);
        xyz_of(mesh, b[0], x);
        xyz_of(mesh, b[1], y);
        xyz_of(mesh, b[2], z);
        mesh->badness[p.t2] = triangle_badness_3d(x, y, z, triangle_area_3d(x, y, z), nullptr);
    }
    if (mesh->normal_flags) {
        mesh->normal_flags[t] = 0;
        mesh->normal_flags[p.t2] = 0;
    }
    *done = 1;
    return 0;
}

int edge_collapse(patch_mesh *mesh, int32_t v, int32_t w, const int_array *ball, int *done)
{
    *done = 0;
    if (v <= mesh->boundary_vertex_count) return 0;
    int_array *own = nullptr;
    if (!ball) {
        own = int_array_new(32);
        if (!own) return -5;
        const int status = vertex_ball(mesh, v, own);
        if (status) {
            int_array_free(own);
            return status;
        }
        ball = own;
    }
    const patch_vertex &W = mesh->vertices[w];
    int32_t with_w[2] = {0, 0};
    int count = 0;
    bool valid = true;
    for (int32_t i = 0; i < ball->count && valid; ++i) {
        const int32_t t = ball->data[i];
        const int32_t *tv = mesh->triangles[t].v;
        if (tv[0] == w || tv[1] == w || tv[2] == w) {
            if (count < 2) with_w[count] = t;
            ++count;
            continue;
        }
        double u[3], vv[3], nu[3], nv[3];
        for (int k = 0; k < 3; ++k) {
            const patch_vertex &q = mesh->vertices[tv[k]];
            u[k] = nu[k] = q.u;
            vv[k] = nv[k] = q.v;
            if (tv[k] == v) {
                nu[k] = W.u;
                nv[k] = W.v;
            }
        }
        if (!(uv_area(u[0], vv[0], u[1], vv[1], u[2], vv[2]) * uv_area(nu[0], nv[0], nu[1], nv[1], nu[2], nv[2]) > 0.0))
            valid = false;
    }
    if (!valid || count != 2) {
        int_array_free(own);
        return 0;
    }
    for (int k = 0; k < 2; ++k) {
        const int32_t t = with_w[k];
        const int iv = triangle_vertex_index(mesh, t, v), iw = triangle_vertex_index(mesh, t, w);
        const int ix = 3 - iv - iw;
        const int32_t x = mesh->triangles[t].v[ix];
        // Across the side opposite w lies the neighbour that had v, across
        // the side opposite v the one that has w.
        const int32_t n_v = mesh->neighbours[3 * t + iw], n_w = mesh->neighbours[3 * t + iv];
        int side_v = -1, side_w = -1;
        for (int j = 0; j < 3; ++j) {
            if (n_v && mesh->neighbours[3 * n_v + j] == t) side_v = j;
            if (n_w && mesh->neighbours[3 * n_w + j] == t) side_w = j;
        }
        if (n_v && side_v >= 0) {
            mesh->neighbours[3 * n_v + side_v] = n_w;
            if (mesh->quad_pairs && mesh->quad_pairs[3 * n_v + side_v] == t) mesh->quad_pairs[3 * n_v + side_v] = 0;
        }
        if (n_w && side_w >= 0) {
            mesh->neighbours[3 * n_w + side_w] = n_v;
            if (mesh->quad_pairs && mesh->quad_pairs[3 * n_w + side_w] == t) mesh->quad_pairs[3 * n_w + side_w] = 0;
        }
        if (n_v && n_w && side_v >= 0 && side_w >= 0) {
            uint8_t &mv = mesh->triangles[n_v].mark[side_v], &mw = mesh->triangles[n_w].mark[side_w];
            if (mw)
                mv = mw;
            else
                mw = mv;
        }
        const int32_t live = n_w ? n_w : n_v;
        mesh->vertices[x].triangle = live;
        mesh->vertices[w].triangle = n_w ? n_w : live;
        mesh->triangles[t].v[0] = 0;
        if (mesh->quad_pairs) std::memset(&mesh->quad_pairs[3 * t], 0, 3 * sizeof(int32_t));
    }
    for (int32_t i = 0; i < ball->count; ++i) {
        const int32_t t = ball->data[i];
        if (t == with_w[0] || t == with_w[1]) continue;
        patch_triangle &tr = mesh->triangles[t];
        for (int k = 0; k < 3; ++k)
            if (tr.v[k] == v) tr.v[k] = w;
        if (mesh->circles) mesh->circles[t].r2 = -1.0;
        if (mesh->normal_flags) mesh->normal_flags[t] = 0;
        if (mesh->badness) mesh->badness[t] = 0.0;
    }
    mesh->vertices[v].flags |= PATCH_VERTEX_REMOVED;
    mesh->vertices[v].triangle = 0;
    int_array_free(own);
    *done = 1;
    return 0;
}
