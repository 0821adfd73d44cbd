// Size queries of the patch mesher: the size record at a vertex or at a uv
// point through the run's size function, the uv metric it induces on the
// surface, metric lengths, and the sampling of a uv segment by metric length.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "norvane/alloc.h"
#include "patchmesh/patch_mesh.h"
#include "sizing/aniso.h"
#include "suite/nv_memory.h"

namespace {

// Vertices and samples hold uv in the mesh's scaled coordinates, while a surface_point takes the
// surface's own, so the moves in this file go through this pair. With inv_su = 2 and inv_ou = 1, a
// mesh u of 0.5 becomes 2.0.
inline double unscaled_u(const patch_mesh *m, double u) { return u * m->inv_su + m->inv_ou; }
inline double unscaled_v(const patch_mesh *m, double v) { return v * m->inv_sv + m->inv_ov; }

// The size kernel's record of nine stored floats.
inline aniso_size record_of(const float size[9])
{
    // The nine floats are two directions of three, then the three sizes: size[6..8] are the values
    // ask_size checks in the anisotropic case.
    aniso_size r;
    std::memcpy(r.dir1, size, 3 * sizeof(float));
    std::memcpy(r.dir2, size + 3, 3 * sizeof(float));
    std::memcpy(r.h, size + 6, 3 * sizeof(float));
    return r;
}

// Asks the size function at the point's current position.  A size of 0 or
// less (or not a number) is refused with -1: every length divides by it.
// Inlined: the sampling asks it at every midpoint.
__attribute__((always_inline)) inline int ask_size(patch_mesh *mesh, surface_point *point, float size[9])
{
    if (!mesh->size_function) return -1;
    double out[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The output starts at zero, so a size the function leaves unwritten is refused below. A
    // nonzero status goes back to the caller unchanged.
    const int status = mesh->size_function(point, out, mesh->size_data);
    if (status) return status;
    if (mesh->options & PATCH_ANISOTROPIC) {
        // Written as !(x > 0) because a plain x <= 0 test is false for a NaN and would let it
        // through.
        if (!(out[6] > 0.0) || !(out[7] > 0.0) || !(out[8] > 0.0)) return -1;
        for (int i = 0; i < 9; ++i) size[i] = static_cast<float>(out[i]);
    } else {
        if (!(out[0] > 0.0)) return -1;
        // An isotropic record uses size[0] alone; the rest is zeroed because callers copy all nine
        // floats.
        std::memset(size, 0, 9 * sizeof(float));
        size[0] = static_cast<float>(out[0]);
    }
    return 0;
}

int ensure_sizes(patch_mesh *mesh)
{
    // The array is made on first use; callers turn a failure into -5.
    return mesh->sizes ? 0 : patch_mesh_vertex_array(mesh, PV_SIZES);
}

}  // namespace

void surface_point_move(surface_point *point, double u, double v)
{
    point->uv[0] = u;
    point->uv[1] = v;
    // The hint and the cache bits belong to the old position. If they stayed set, later queries
    // could take the old coordinates or derivatives for those of the new uv.
    point->hint = 0;
    point->flags &= ~SURFACE_POINT_CACHE_BITS;
}

int patch_vertex_size_compute(patch_mesh *mesh, int32_t vertex, const float **size)
{
    if (ensure_sizes(mesh)) return -5;
    patch_vertex_size &entry = mesh->sizes[vertex];
    if (!(entry.flags & PATCH_SIZE_KNOWN)) {
        const patch_vertex &p = mesh->vertices[vertex];
        // This moves the mesh's shared point and leaves it at the vertex, which
        // patch_vertex_metric_compute relies on when it goes on to the derivatives.
        surface_point_move(mesh->point, unscaled_u(mesh, p.u), unscaled_v(mesh, p.v));
        // The size is taken into a local record and cached only on success, so after a failure the
        // entry stays unknown and the next query asks again.
        float record[9];
        const int status = ask_size(mesh, mesh->point, record);
        if (status) return status;
        std::memcpy(entry.s, record, sizeof(record));
        entry.flags |= PATCH_SIZE_KNOWN;
    }
    *size = entry.s;
    return 0;
}

// Builds the metric as the products of the surface derivatives measured in units of the size. With
// su = (3, 0, 0) and an isotropic size of 0.5, m11 = 9 / 0.25 = 36: a u step of 0.1 has length
// sqrt(0.36) = 0.6, which is 0.3 in space divided by 0.5. The point must already stand where the
// size was taken. The mesh's metric factor is not applied here.
int surface_point_uv_metric(patch_mesh *mesh, surface_point *point, const float size[9], vertex_metric *metric)
{
    double su[3], sv[3];
    int regular = 0;
    const int status = surface_point_get_first_derivatives(point, su, sv, &regular);
    if (status) return status;
    if (!(mesh->options & PATCH_ANISOTROPIC)) {
        const double h2 = static_cast<double>(size[0]) * size[0];
        // Without regular derivatives the isotropic metric falls back to 1/h2 on the diagonal, as
        // if uv distances were distances in space.
        if (!regular) {
            metric->m11 = static_cast<float>(1.0 / h2);
            metric->m12 = 0.0f;
            metric->m22 = static_cast<float>(1.0 / h2);
        } else {
            metric->m11 = static_cast<float>((su[0] * su[0] + su[1] * su[1] + su[2] * su[2]) / h2);
            metric->m12 = static_cast<float>((su[0] * sv[0] + su[1] * sv[1] + su[2] * sv[2]) / h2);
            metric->m22 = static_cast<float>((sv[0] * sv[0] + sv[1] * sv[1] + sv[2] * sv[2]) / h2);
        }
        return 0;
    }
    float t[6];
    const aniso_size record = record_of(size);
    // The conversion comes before the regularity test, so a record it refuses fails at irregular
    // points too.
    if (aniso_to_tensor(&record, t)) return -1;
    if (!regular) {
        // An irregular point gets a huge metric in the anisotropic case: a unit uv step then
        // measures sqrt(1e30) = 1e15.
        metric->m11 = 1e30f;
        metric->m12 = 0.0f;
        metric->m22 = 1e30f;
        return 0;
    }
    // The tensor is symmetric and t holds its upper triangle row by row, so t[1], t[2] and t[4]
    // each appear twice.
    const double M[3][3] = {{t[0], t[1], t[2]}, {t[1], t[3], t[4]}, {t[2], t[4], t[5]}};
    double Mu[3], Mv[3];
    for (int i = 0; i < 3; ++i) {
        Mu[i] = M[i][0] * su[0] + M[i][1] * su[1] + M[i][2] * su[2];
        Mv[i] = M[i][0] * sv[0] + M[i][1] * sv[1] + M[i][2] * sv[2];
    }
    metric->m11 = static_cast<float>(su[0] * Mu[0] + su[1] * Mu[1] + su[2] * Mu[2]);
    metric->m12 = static_cast<float>(sv[0] * Mu[0] + sv[1] * Mu[1] + sv[2] * Mu[2]);
    metric->m22 = static_cast<float>(sv[0] * Mv[0] + sv[1] * Mv[1] + sv[2] * Mv[2]);
    return 0;
}

static void scale_metric(const patch_mesh *mesh, vertex_metric *metric)
{
    // The factor multiplies squared lengths, so lengths grow by its square root: a factor of 4
    // doubles them. It must be applied once per metric. The flag set with it lets the result be
    // stored as a finished cache entry.
    const double f = mesh->metric_factor;
    metric->m11 = static_cast<float>(metric->m11 * f);
    metric->m12 = static_cast<float>(metric->m12 * f);
    metric->m22 = static_cast<float>(metric->m22 * f);
    metric->flags |= PATCH_SIZE_KNOWN;
}

// The size (and metric) at the point's current position.
static int size_here(patch_mesh *mesh, surface_point *point, vertex_metric *metric, float size[9])
{
    float record[9];
    int status = ask_size(mesh, point, record);
    if (status) return status;
    if (metric) {
        // Both outputs are written only after the last step that can fail, so on an error the
        // caller's metric and size keep their old values.
        vertex_metric m = {0, 0, 0, 0};
        status = surface_point_uv_metric(mesh, point, record, &m);
        if (status) return status;
        scale_metric(mesh, &m);
        *metric = m;
    }
    std::memcpy(size, record, sizeof(record));
    return 0;
}

int patch_point_size_eval(patch_mesh *mesh, surface_point *point, const double uv[2], vertex_metric *metric,
                          float size[9])
{
    surface_point_move(point, unscaled_u(mesh, uv[0]), unscaled_v(mesh, uv[1]));
    return size_here(mesh, point, metric, size);
}

int patch_vertex_metric_compute(patch_mesh *mesh, int32_t vertex, const vertex_metric **metric)
{
    if (!mesh->metrics && patch_mesh_vertex_array(mesh, PV_METRICS)) return -5;
    vertex_metric &entry = mesh->metrics[vertex];
    if (!(entry.flags & PATCH_SIZE_KNOWN)) {
        if (ensure_sizes(mesh)) return -5;
        const patch_vertex &p = mesh->vertices[vertex];
        const float *size = nullptr;
        int status;
        // The derivatives are taken at mesh->point, so it has to stand at this vertex. A cached
        // size involves no move, hence the explicit one here; computing a missing size makes the
        // same move in patch_vertex_size_compute.
        if (mesh->sizes[vertex].flags & PATCH_SIZE_KNOWN) {
            surface_point_move(mesh->point, unscaled_u(mesh, p.u), unscaled_v(mesh, p.v));
            size = mesh->sizes[vertex].s;
        } else if ((status = patch_vertex_size_get(mesh, vertex, &size))) {
            return status;
        }
        vertex_metric m = {0, 0, 0, 0};
        status = surface_point_uv_metric(mesh, mesh->point, size, &m);
        if (status) return status;
        scale_metric(mesh, &m);
        entry = m;
    }
    *metric = &entry;
    return 0;
}

// Averages the inverse sizes of the two ends along the segment's direction, not the sizes
// themselves. For a distance of 2 with sizes 1 and 0.5 the length is 2 * (1 + 2) * 0.5 = 3.
double metric_length_aniso(const double a[3], const float size_a[9], const double b[3], const float size_b[9])
{
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Coincident ends have no direction to normalise; they give 0 before the records are looked
    // at.
    if (n == 0.0) return 0.0;
    const double e[3] = {d[0] / n, d[1] / n, d[2] / n};
    const aniso_size ra = record_of(size_a), rb = record_of(size_b);
    const double ha = aniso_size_along(&ra, e), hb = aniso_size_along(&rb, e);
    // A refused record (size 0 along e) would divide by zero: the length is
    // then unbounded.
    if (!(ha > 0.0) || !(hb > 0.0)) return HUGE_VAL;
    return n * (1.0 / ha + 1.0 / hb) * 0.5;
}

int patch_vertex_length(patch_mesh *mesh, int32_t a, int32_t b, double *length)
{
    const float *sa = nullptr, *sb = nullptr;
    int status = patch_vertex_size_get(mesh, a, &sa);
    if (status) return status;
    status = patch_vertex_size_get(mesh, b, &sb);
    if (status) return status;
    const patch_vertex &p = mesh->vertices[a], &q = mesh->vertices[b];
    const double pa[3] = {p.x, p.y, p.z}, pb[3] = {q.x, q.y, q.z};
    *length = (mesh->options & PATCH_ANISOTROPIC) ? metric_length_aniso(pa, sa, pb, sb)
                                                  : metric_length_iso(pa, sa[0], pb, sb[0]);
    return 0;
}

// ---- Sample lists and segment sampling ---------------------------------------------

sample_list *sample_list_new(surface_point *point)
{
    sample_list *list = nv_new_record<sample_list>();
    if (!list) return nullptr;
    list->point = point;
    // Bit 0 allows stretches to be split, bit 1 asks for uv lengths as well.
    list->flags = 3u;
    list->count = 1;
    // The reservation reads the capacity and the array pointers, and the clean-up frees those
    // pointers, so the record must come zeroed from nv_new_record.
    if (sample_list_reserve(list, 11)) {
        sample_list_free(list);
        return nullptr;
    }
    return list;
}

int sample_list_reserve(sample_list *list, int32_t n)
{
    if (n <= list->capacity) return 0;
    void *uvl = norvane_realloc(list->uv_length, static_cast<size_t>(n) * sizeof(float));
    if (!uvl) return -5;
    // Each pointer is stored as soon as its block has been reallocated, since the old address may
    // no longer be valid. The capacity is raised last, so after a failure part-way it still states
    // a size that all three arrays hold.
    list->uv_length = static_cast<float *>(uvl);
    void *l = norvane_realloc(list->length, static_cast<size_t>(n) * sizeof(float));
    if (!l) return -5;
    list->length = static_cast<float *>(l);
    void *uv = norvane_realloc(list->uv, static_cast<size_t>(n) * 2 * sizeof(double));
    if (!uv) return -5;
    list->uv = static_cast<double *>(uv);
    list->capacity = n;
    return 0;
}

void sample_list_free(sample_list *list)
{
    // The surface point is not released: the list only borrows it.
    if (!list) return;
    norvane_free(list->uv_length);
    norvane_free(list->length);
    norvane_free(list->uv);
    norvane_free(list);
}

namespace {

struct sampler {
    patch_mesh *mesh;
    sample_list *list;
};

double piece_length(const patch_mesh *mesh, const sample_point *a, const sample_point *b)
{
    return sample_point_length(mesh, a, b);
}

int append_sample(sample_list *list, const sample_point *b, double length, double uv_length)
{
    if (list->count >= list->capacity) {
        // Growth is by a tenth of the capacity but at least 11 entries: 11 becomes 22, 200 becomes
        // 220.
        int32_t step = list->capacity / 10;
        if (step < 11) step = 11;
        if (sample_list_reserve(list, list->capacity + step)) return -5;
    }
    // The sampling starts the list with its first end: k is at least 1.
    const int32_t k = list->count;
    const float previous = list->length[k - 1];
    const float previous_uv = list->uv_length[k - 1];
    // Lengths are running totals from the segment's start, so samples have to be appended in order
    // along it. Without uv lengths the uv total just repeats its previous value.
    list->length[k] = static_cast<float>(previous + length);
    list->uv_length[k] = (list->flags & 2u) ? static_cast<float>(previous_uv + uv_length) : previous_uv;
    list->uv[2 * k] = b->uv[0];
    list->uv[2 * k + 1] = b->uv[1];
    list->count = k + 1;
    return 0;
}

int split_at_middle(sampler *s, const sample_point *a, const sample_point *b, double t0, double t1);

// Appends b when the stretch a-b is short enough (or may not be split), else
// splits it at its middle.  Kept inline so that the stretches that end the
// recursion do not pay the splitting frame.
inline int sample_piece(sampler *s, const sample_point *a, const sample_point *b, double t0, double t1)
{
    patch_mesh *mesh = s->mesh;
    sample_list *list = s->list;
    const double lambda = mesh->sample_length;
    const bool uv_too = (list->flags & 2u) != 0;
    const double L = piece_length(mesh, a, b);
    const double Luv = uv_too ? metric_length_uv(a->uv, &a->metric, b->uv, &b->metric) : 0.0;
    bool is_short = L < lambda && (!uv_too || Luv < lambda);
    // Two ends at the same nonzero level end the splitting, however long the stretch is.
    if (a->level != 0 && a->level == b->level) is_short = true;
    // A whole segment of length 0 is split once all the same.
    const bool whole_zero = is_short && L == 0.0 && t0 == 0.0 && t1 == 1.0;
    // The parameter tolerance bounds the recursion, as each split halves t1 - t0. With a tolerance
    // of 0.01, a stretch of 1/64 may still be split and one of 1/128 is appended.
    if ((is_short && !whole_zero) || !(list->flags & 1u) || t1 - t0 < mesh->parameter_tolerance)
        return append_sample(list, b, L, Luv);
    return split_at_middle(s, a, b, t0, t1);
}

// Samples both halves of a-b at the surface point of its uv middle.
__attribute__((noinline)) int split_at_middle(sampler *s, const sample_point *a, const sample_point *b, double t0,
                                              double t1)
{
    patch_mesh *mesh = s->mesh;
    sample_list *list = s->list;
    const bool uv_too = (list->flags & 2u) != 0;
    // Every field of the midpoint is written below (its metric stays zero
    // without uv lengths).
    sample_point m;
    m.metric = {0.0f, 0.0f, 0.0f, 0u};
    m.uv[0] = (a->uv[0] + b->uv[0]) * 0.5;
    m.uv[1] = (a->uv[1] + b->uv[1]) * 0.5;
    surface_point *point = list->point;
    surface_point_move(point, unscaled_u(mesh, m.uv[0]), unscaled_v(mesh, m.uv[1]));
    const int32_t level = std::max(a->level, b->level);
    // This has to follow the move, which resets the hint to 0.
    if (level > 0) point->hint = level;
    // The size goes straight into the midpoint, which a failure discards.
    int status = ask_size(mesh, point, m.size);
    if (status) return status;
    if (uv_too) {
        vertex_metric metric = {0, 0, 0, 0};
        if ((status = surface_point_uv_metric(mesh, point, m.size, &metric))) return status;
        scale_metric(mesh, &metric);
        m.metric = metric;
    }
    // The uv metric's derivatives leave the coordinates cached: they are
    // then copied here without the call.
    if (point->evaluate && (point->flags & SURFACE_POINT_XYZ)) {
        m.xyz[0] = point->xyz[0];
        m.xyz[1] = point->xyz[1];
        m.xyz[2] = point->xyz[2];
    } else if ((status = surface_point_get_xyz(point, m.xyz))) {
        return status;
    }
    // The level is read after the size and surface queries, so that a hint changed by them is the
    // one kept.
    m.level = point->hint;
    const double mid = (t0 + t1) * 0.5;
    // The first half must be finished before the second, since append_sample adds to the last
    // total. The recursion also moves the shared surface point, so by now m has to hold its own
    // copy of all it needs.
    status = sample_piece(s, a, &m, t0, mid);
    if (status) return status;
    // Once the running length passes 1, splitting is switched off for the rest of the segment.
    // Totals of 0, 0.6 and 1.1 trigger it: each stretch still pending is then appended whole, so
    // the list still reaches the far end, but more coarsely.
    if (list->count > 2 && list->length[list->count - 1] > 1.0f) list->flags &= ~1u;
    return sample_piece(s, &m, b, mid, t1);
}

}  // namespace

int segment_sample(patch_mesh *mesh, const sample_point *a, const sample_point *b, sample_list *list)
{
    if (!list->point) return -1;
    // The list can be reused: its count and first entry are reset here, while its arrays keep
    // their capacity. Slot 0 must exist already, as sample_list_new provides.
    list->count = 1;
    list->length[0] = 0.0f;
    list->uv_length[0] = 0.0f;
    list->uv[0] = a->uv[0];
    list->uv[1] = a->uv[1];
    // The split bit is saved because split_at_middle may clear it. It is put back on failure as
    // well, so the next segment sampled with this list starts with the caller's setting.
    const uint32_t split = list->flags & 1u;
    sampler s = {mesh, list};
    const int status = sample_piece(&s, a, b, 0.0, 1.0);
    list->flags = (list->flags & ~1u) | split;
    return status;
}
