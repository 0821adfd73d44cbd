// The flat surface record: capacities, delete and clone.
#include "mesh2cad/flat_surface.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/geom.h"
#include "mesh2cad/mesh2cad.h"
#include "mesh2cad/uv_grid.h"
#include "norvane/alloc.h"
#include "suite/nv_memory.h"

namespace {

// Brings a 1-based array of records to capacity + 1 slots; false when memory
// runs out (the array is then unchanged).
template <class T>
bool resize_records(T **array, int32_t capacity)
{
    // The sum is done in size_t, so capacity + 1 cannot overflow int32_t. The extra slot is number
    // 0, since records are numbered from 1.
    void *block = norvane_realloc(*array, (static_cast<size_t>(capacity) + 1) * sizeof(T));
    if (!block) return false;
    *array = static_cast<T *>(block);
    return true;
}

// A copy of the first `count` values of an array (count 0: null, no failure).
template <class T>
bool copy_values(const T *values, size_t count, T **copy_out)
{
    bool ok = true;
    *copy_out = values ? nv_dup_array(values, count, &ok) : nullptr;
    return ok;
}

}  // namespace

int32_t flat_surface_grown_capacity(int32_t count, int32_t capacity, int32_t n)
{
    const int64_t needed = static_cast<int64_t>(count) + n;
    // The test is strict, so an array is already enlarged when count + n equals its capacity. With
    // count 10, capacity 10 and n 1, needed is 11 and the result is max(11, 10 + 11 + 2) = 23.
    if (needed < capacity) return capacity;
    const int64_t grown = std::max<int64_t>(
        needed, static_cast<int64_t>(capacity) + kFlatSurfaceGrowthStep + capacity / kFlatSurfaceGrowthDivisor);
    // INT32_MAX - 1 is the largest capacity flat_surface_reserve accepts.
    return static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX - 1));
}

int flat_surface_reserve(mesh2cad_class *klass, int32_t vertex_capacity, int32_t triangle_capacity)
{
    if (!klass || vertex_capacity < 0 || triangle_capacity < 0 || vertex_capacity == INT32_MAX ||
        triangle_capacity == INT32_MAX)
        return -1;
    // Remembers that this call made the record. A new record has its arrays allocated whatever its
    // capacity fields say, and it is removed again if that fails.
    bool created = false;
    if (!klass->flat) {
        klass->flat = nv_new_record<flat_surface>();
        if (!klass->flat) return -5;
        created = true;
    }
    flat_surface *s = klass->flat;
    // A capacity of 0 means "leave as is", so it is exempt from the test that no stored record may
    // be cut off.
    if ((vertex_capacity && vertex_capacity < s->vertex_count) ||
        (triangle_capacity && triangle_capacity < s->triangle_count))
        return -1;
    // Both arrays or neither: a second failure leaves the first one resized
    // but its capacity unchanged, which is still a valid record.
    bool ok = true;
    if (vertex_capacity && (created || vertex_capacity != s->vertex_capacity)) {
        ok = resize_records(&s->vertices, vertex_capacity);
        if (ok) s->vertex_capacity = vertex_capacity;
    }
    if (ok && triangle_capacity && (created || triangle_capacity != s->triangle_capacity)) {
        ok = resize_records(&s->triangles, triangle_capacity);
        if (ok) s->triangle_capacity = triangle_capacity;
    }
    // Only a record made by this call is taken back, leaving the class without a layout as before.
    // An existing record keeps its contents, and its capacity fields still describe slots that
    // exist.
    if (!ok && created) {
        flat_surface_delete(klass->flat);
        klass->flat = nullptr;
    }
    return ok ? 0 : -5;
}

int flat_surface_grow_vertices(mesh2cad_class *klass, int32_t n)
{
    if (!klass || !klass->flat || n < 0) return -1;
    const flat_surface *s = klass->flat;
    const int32_t capacity = flat_surface_grown_capacity(s->vertex_count, s->vertex_capacity, n);
    if (capacity == s->vertex_capacity && s->vertices) return 0;
    return flat_surface_reserve(klass, capacity, 0);
}

int flat_surface_grow_triangles(mesh2cad_class *klass)
{
    if (!klass || !klass->flat) return -1;
    const flat_surface *s = klass->flat;
    const int32_t capacity = flat_surface_grown_capacity(s->triangle_count, s->triangle_capacity, 1);
    if (capacity == s->triangle_capacity && s->triangles) return 0;
    return flat_surface_reserve(klass, 0, capacity);
}

// Solves fb = ub * Fu + vb * Fv and fc = uc * Fu + vc * Fv by Cramer's rule, one component at a
// time. For corners (0, 0), (2, 0), (0, 4) the determinant is 8; a component that rises by 6 at b
// and by 0 at c gets Fu = (6 * 4 - 0) / 8 = 3 and Fv = 0. Swapping two corners flips numerator and
// determinant together, so the orientation does not matter.
void triangle_gradient_uv(const double uv_a[2], const double uv_b[2], const double uv_c[2], const double F_a[3],
                          const double F_b[3], const double F_c[3], double dF_du_out[3], double dF_dv_out[3])
{
    const double ub = uv_b[0] - uv_a[0], vb = uv_b[1] - uv_a[1];
    const double uc = uv_c[0] - uv_a[0], vc = uv_c[1] - uv_a[1];
    const double det = ub * vc - uc * vb;
    for (int i = 0; i < 3; ++i) {
        const double fb = F_b[i] - F_a[i], fc = F_c[i] - F_a[i];
        if (dF_du_out) dF_du_out[i] = (fb * vc - fc * vb) / det;
        if (dF_dv_out) dF_dv_out[i] = (fc * ub - fb * uc) / det;
    }
}

namespace {

void vertex_xyz(const flat_surface_vertex &v, double out[3])
{
    out[0] = v.x, out[1] = v.y, out[2] = v.z;
}

void copy3(const double in[3], double out[3])
{
    if (out) out[0] = in[0], out[1] = in[1], out[2] = in[2];
}

// The corners of triangle t: their uv and xyz.
struct triangle_corners {
    double uv[3][2], xyz[3][3];
};

triangle_corners corners(const flat_surface *s, int32_t t)
{
    triangle_corners c;
    for (int k = 0; k < 3; ++k) {
        const flat_surface_vertex &v = s->vertices[s->triangles[t].v[k]];
        flat_vertex_uv(&v, c.uv[k]);
        vertex_xyz(v, c.xyz[k]);
    }
    return c;
}

// An exact test without tolerance: the area is half the determinant that triangle_gradient_uv
// divides by, so callers test this before asking for a gradient.
bool flat_triangle(const triangle_corners &c) { return flat_uv_area(c.uv[0], c.uv[1], c.uv[2]) == 0.0; }

// The barycentric coordinates (of corners 1 and 2) of the point of the
// triangle's sides nearest to uv, in uv: a point that no layout triangle
// holds (beyond the layout's border) answers a point of the input surface,
// not one of the affine map's extension off it.
void nearest_on_triangle(const double uv[2], const triangle_corners &c, double *lb, double *lc)
{
    double best = HUGE_VAL;
    // Tries the sides 0-1, 1-2 and 2-0 in turn; on equal distances the earlier side stays. On side
    // 2-0 with t = 0.25 the weights are 0.75 for corner 2 and 0.25 for corner 0, which gives lb =
    // 0 and lc = 0.75.
    for (int k = 0; k < 3; ++k) {
        const int l = (k + 1) % 3;
        double t = 0.0;
        const double d = point_segment_dist2_2d(uv, c.uv[k], c.uv[l], &t);
        if (!(d < best)) continue;
        best = d;
        // The point (1 - t) corner k + t corner l.
        double w[3] = {0.0, 0.0, 0.0};
        w[k] = 1.0 - t;
        w[l] = t;
        *lb = w[1];
        *lc = w[2];
    }
}

}  // namespace

int flat_surface_build_grid(flat_surface *surface) { return uv_grid_build(surface); }

int32_t flat_surface_locate(const flat_surface *surface, const double uv[2]) { return uv_grid_locate(surface, uv); }

namespace {

// The averaged derivatives of a vertex record: Xu, then Xv.
const double *averaged_u(const flat_surface *s, int32_t v)
{
    // Six doubles per vertex record, with slot 0 present but unused: for vertex 3, Xu starts at
    // value 18 and Xv at value 21.
    return s->vertex_derivatives + kFlatVertexDerivatives * static_cast<size_t>(v);
}
const double *averaged_v(const flat_surface *s, int32_t v) { return averaged_u(s, v) + 3; }

// The second derivatives of a triangle of non-zero uv area: those of the
// affine interpolation of its corners' averaged first derivatives.
void second_derivatives(const flat_surface *s, int32_t t, const triangle_corners &c, double uu[3], double uv[3],
                        double vv[3])
{
    const int32_t *v = s->triangles[t].v;
    double p[3], q[3], ignored[3];
    // The first call differentiates the averaged Xu, giving uu and, in p, its derivative along v;
    // the second differentiates Xv, giving its derivative along u in q, and vv. The two mixed
    // derivatives come from separate interpolations and need not agree, so uv takes their mean.
    triangle_gradient_uv(c.uv[0], c.uv[1], c.uv[2], averaged_u(s, v[0]), averaged_u(s, v[1]), averaged_u(s, v[2]),
                         uu ? uu : ignored, p);
    triangle_gradient_uv(c.uv[0], c.uv[1], c.uv[2], averaged_v(s, v[0]), averaged_v(s, v[1]), averaged_v(s, v[2]), q,
                         vv ? vv : ignored);
    if (uv)
        for (int i = 0; i < 3; ++i) uv[i] = 0.5 * (p[i] + q[i]);
}

}  // namespace

int flat_surface_prepare(flat_surface *s)
{
    int status = flat_surface_build_grid(s);
    if (status) return status;
    const size_t n = static_cast<size_t>(s->vertex_count) + 1;
    nv_scratch<double> weight(n);
    // Freeing the old array first lets a record be prepared again; the new one must start at zero
    // because the loop below adds into it.
    norvane_free(s->vertex_derivatives);
    s->vertex_derivatives = static_cast<double *>(norvane_calloc(kFlatVertexDerivatives * n, sizeof(double)));
    if (!weight.ok() || !s->vertex_derivatives) return -5;
    double *g = s->vertex_derivatives;
    // First pass: each triangle with a non-zero uv area gets its own constant gradient and adds
    // it, times its area, to its three corners. A vertex shared by areas 1 and 3 with Xu
    // components 2 and 6 ends at (2 + 18) / 4 = 5.
    for (int32_t t = 1; t <= s->triangle_count; ++t) {
        flat_surface_triangle &tri = s->triangles[t];
        const triangle_corners c = corners(s, t);
        if (flat_triangle(c)) continue;
        triangle_gradient_uv(c.uv[0], c.uv[1], c.uv[2], c.xyz[0], c.xyz[1], c.xyz[2], tri.Xu, tri.Xv);
        // The absolute value keeps a triangle laid out clockwise from subtracting its weight.
        const double a = std::fabs(flat_uv_area(c.uv[0], c.uv[1], c.uv[2]));
        for (int k = 0; k < 3; ++k) {
            const size_t v = static_cast<size_t>(tri.v[k]);
            weight[v] += a;
            for (int i = 0; i < 3; ++i) {
                g[kFlatVertexDerivatives * v + i] += a * tri.Xu[i];
                g[kFlatVertexDerivatives * v + 3 + i] += a * tri.Xv[i];
            }
        }
    }
    // A vertex that touches only triangles of zero uv area has no weight; it is skipped and keeps
    // zero derivatives.
    for (size_t v = 1; v < n; ++v)
        if (weight[v] > 0.0)
            for (size_t i = 0; i < kFlatVertexDerivatives; ++i) g[kFlatVertexDerivatives * v + i] /= weight[v];
    // Second pass, for the triangles left out above. It has to follow the division, since it reads
    // the finished vertex averages and not the weighted sums.
    for (int32_t t = 1; t <= s->triangle_count; ++t) {
        flat_surface_triangle &tri = s->triangles[t];
        if (!flat_triangle(corners(s, t))) continue;
        for (int i = 0; i < 3; ++i) {
            tri.Xu[i] = (averaged_u(s, tri.v[0])[i] + averaged_u(s, tri.v[1])[i] + averaged_u(s, tri.v[2])[i]) / 3.0;
            tri.Xv[i] = (averaged_v(s, tri.v[0])[i] + averaged_v(s, tri.v[1])[i] + averaged_v(s, tri.v[2])[i]) / 3.0;
        }
    }
    return 0;
}

int flat_surface_eval(const double uv[2], double xyz_out[3], double xyz_u_out[3], double xyz_v_out[3],
                      double xyz_uu_out[3], double xyz_uv_out[3], double xyz_vv_out[3], void *surface)
{
    const flat_surface *s = static_cast<const flat_surface *>(surface);
    // A null record is answered like one whose grid lists no triangle: -1, with no output written.
    const int32_t t = s ? flat_surface_locate(s, uv) : 0;
    if (!t) return -1;
    const flat_surface_triangle &tri = s->triangles[t];
    if (xyz_out) {
        const triangle_corners c = corners(s, t);
        if (flat_triangle(c)) {
            // Barycentric coordinates would divide by the zero area, so the corner closest in uv
            // answers; the first one wins a tie.
            int nearest = 0;
            double best = HUGE_VAL;
            for (int k = 0; k < 3; ++k) {
                const double d = std::hypot(uv[0] - c.uv[k][0], uv[1] - c.uv[k][1]);
                if (d < best) best = d, nearest = k;
            }
            copy3(c.xyz[nearest], xyz_out);
        } else {
            double lb = 0.0, lc = 0.0;
            uv_barycentric(uv, c.uv[0], c.uv[1], c.uv[2], &lb, &lc);
            // The located triangle may only be the nearest one. A negative weight, or two weights
            // that sum to more than 1, puts uv outside it, and the weights are then replaced by
            // those of the closest point on its sides.
            if (lb < 0.0 || lc < 0.0 || lb + lc > 1.0) nearest_on_triangle(uv, c, &lb, &lc);
            for (int i = 0; i < 3; ++i)
                xyz_out[i] = c.xyz[0][i] + lb * (c.xyz[1][i] - c.xyz[0][i]) + lc * (c.xyz[2][i] - c.xyz[0][i]);
        }
    }
    // The first derivatives are constant over a triangle, so they are copied as
    // flat_surface_prepare stored them, wherever uv lies.
    copy3(tri.Xu, xyz_u_out);
    copy3(tri.Xv, xyz_v_out);
    if (xyz_uu_out || xyz_uv_out || xyz_vv_out) {
        // Zeros go out first, so a triangle of zero uv area, or a record without averaged vertex
        // derivatives, still answers defined second derivatives.
        const double zero[3] = {0.0, 0.0, 0.0};
        copy3(zero, xyz_uu_out);
        copy3(zero, xyz_uv_out);
        copy3(zero, xyz_vv_out);
        const triangle_corners c = corners(s, t);
        if (s->vertex_derivatives && !flat_triangle(c)) second_derivatives(s, t, c, xyz_uu_out, xyz_uv_out, xyz_vv_out);
    }
    return 0;
}

// Does not look at shares: a record that may have several holders must go through
// flat_surface_release.
void flat_surface_delete(flat_surface *surface)
{
    if (!surface) return;
    norvane_free(surface->vertices);
    norvane_free(surface->triangles);
    norvane_free(surface->cell_start);
    norvane_free(surface->entry_triangle);
    norvane_free(surface->vertex_derivatives);
    norvane_free(surface);
}

flat_surface *flat_surface_share(flat_surface *surface)
{
    // Relaxed order is enough to count up, because the caller already holds the record and nothing
    // is read on the strength of the new count.
    if (surface) __atomic_add_fetch(&surface->shares, 1, __ATOMIC_RELAXED);
    return surface;
}

void flat_surface_release(flat_surface *surface)
{
    if (!surface) return;
    // The holder that finds no other share frees the record; the others only
    // count down (acquire-release, so that the last one sees every use).
    int32_t seen = __atomic_load_n(&surface->shares, __ATOMIC_ACQUIRE);
    // With three holders shares is 2: two releases take it to 1 and 0, and the third finds 0 and
    // frees. The weak exchange can fail because another thread changed the count or for no reason
    // at all; it then reloads seen, and the loop tests it again.
    while (seen > 0)
        if (__atomic_compare_exchange_n(&surface->shares, &seen, seen - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return;
    flat_surface_delete(surface);
}

flat_surface *flat_surface_clone(const flat_surface *surface)
{
    if (!surface) return nullptr;
    auto *copy = nv_new_record<flat_surface>();
    if (!copy) return nullptr;
    *copy = *surface;
    // The struct copy brought over the source's pointers. They are cleared before any array is
    // copied, so that the delete on failure frees the copy's arrays and not the source's.
    copy->vertices = nullptr;
    copy->triangles = nullptr;
    copy->cell_start = nullptr;
    copy->entry_triangle = nullptr;
    copy->vertex_derivatives = nullptr;
    // Only count + 1 slots are copied below, so the source's larger capacity would promise room
    // the copy lacks.
    copy->vertex_capacity = surface->vertex_count;
    copy->triangle_capacity = surface->triangle_count;
    // The copy has one holder, however many share the source.
    copy->shares = 0;
    const size_t starts = surface->cell_start ? static_cast<size_t>(surface->grid_cell_count) + 1 : 0;
    const size_t vertex_slots = static_cast<size_t>(surface->vertex_count) + 1;
    const size_t triangle_slots = static_cast<size_t>(surface->triangle_count) + 1;
    const size_t entries = surface->entry_triangle ? static_cast<size_t>(surface->entry_count) : 0;
    // The chain stops at the first failure; the arrays not reached are still null, which the
    // delete below accepts.
    bool ok = copy_values(surface->vertices, vertex_slots, &copy->vertices) &&
              copy_values(surface->triangles, triangle_slots, &copy->triangles) &&
              copy_values(surface->cell_start, starts, &copy->cell_start) &&
              copy_values(surface->entry_triangle, entries, &copy->entry_triangle) &&
              copy_values(surface->vertex_derivatives, kFlatVertexDerivatives * vertex_slots,
                          &copy->vertex_derivatives);
    if (!ok) {
        flat_surface_delete(copy);
        return nullptr;
    }
    return copy;
}
