// Proximity sessions: per vertex of a surface mesh, the distance along its
// normal, either way, to the first triangle that does not have the vertex
// as a corner, divided by the layer count.
//
// The triangles are listed in the cells of a uniform grid over the mesh's box
// that their boxes cover (cells of about the same edge on every axis, about
// two cells per triangle); each ray walks the grid cell by cell (the cells it
// crosses, in order) and stops once the nearest hit found lies before the
// cell it leaves.  A triangle listed in several cells is tested once per ray.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "norvane/alloc.h"
#include "norvane/context.h"
#include "norvane/proximity.h"
#include "suite/nv_memory.h"
#include "suite/volume_input.h"

// Runs a session from settings to results: the setters store a borrowed mesh and parameters, the
// compute call reads the mesh into flat arrays, and the getter and the writer serve the stored
// sizes. Within a computation, vertex normals come first, then the grid is sized and filled, and
// one ray caster sends two opposite rays from each vertex that has a normal. A mesh must be set
// before computing, and a computation must succeed before sizes can be read. The session is
// attached to a context together with a callback that deletes it, while the mesh is never freed
// here.
struct norvane_proximity_session {
    nv_volume_session_head head;
    norvane_mesh *surface;
    int32_t verbose;
    int32_t debug;
    int32_t holes;
    int32_t mark_intersections;
    int32_t layers;
    double gradation;
    // Nonzero only while `sizes` holds a complete result; the getter and the writer refuse to run
    // without it.
    int32_t computed;
    // The length of `sizes`, fixed at computation time, so index checks do not depend on later
    // changes to the mesh.
    int32_t vertex_count;
    double *sizes;  // per vertex, of the last computation
};

namespace {

// Hits closer than this share of the box diagonal are the vertex's own
// surface, not a facing one.
constexpr double touching_share = 1e-12;
// Barycentric slack of the ray-triangle test, so that a ray through a shared
// edge of two triangles hits one of them.
constexpr double edge_slack = 1e-9;
constexpr double cells_per_triangle = 2.0;
// Keeps every cell index within int32_t and bounds the memory of the per-cell arrays.
constexpr int64_t max_cells = int64_t(1) << 22;

// The cell lists are packed: the triangles of cell c are items[first[c]] up to, but not including,
// items[first[c + 1]]. size_grid must set the geometry before fill_grid allocates and fills the
// arrays.
struct triangle_grid {
    double lo[3];
    double cell[3];
    int32_t n[3];
    nv_scratch<int32_t> first;   // per cell, its first entry in `items`; one more at the end
    nv_scratch<int32_t> items;   // triangle numbers, cell after cell
    nv_scratch<uint32_t> seen;   // per triangle, the last ray that tested it

    int64_t cell_count() const { return int64_t(n[0]) * n[1] * n[2]; }
    int32_t index(int32_t i, int32_t j, int32_t k) const { return (i * n[1] + j) * n[2] + k; }
    // Clamps to the grid, so a point on the upper face lands in the last cell: with lo 0, cell 0.5
    // and n 4, x = 2.0 gives q = 4 and returns 3. The comparisons are made on the double, before
    // the cast, so a huge q cannot overflow the integer; the negated test also sends NaN to cell
    // 0.
    int32_t coordinate(int c, double x) const
    {
        const double q = std::floor((x - lo[c]) / cell[c]);
        if (!(q > 0.0)) return 0;
        return q >= n[c] - 1 ? n[c] - 1 : static_cast<int32_t>(q);
    }
};

// Cells of about one edge h on every axis, h chosen for about two cells per
// triangle (an axis of no extent gets one cell).
void size_grid(const nv_surface &s, triangle_grid *g)
{
    double extent[3], largest = 0.0;
    for (int c = 0; c < 3; ++c) {
        extent[c] = s.box_max[c] - s.box_min[c];
        largest = std::fmax(largest, extent[c]);
    }
    // The margin gives a flat axis a positive width, so the cell width is never zero when
    // coordinate() divides by it. A box of no extent at all gets a margin of 1.
    const double pad = largest > 0.0 ? 1e-9 * largest : 1.0;
    const double wanted = std::min(static_cast<double>(max_cells),
                                   std::max(1.0, cells_per_triangle * s.triangle_count));
    double h = largest + 2.0 * pad;
    auto cells_for = [&](double edge) {
        double product = 1.0;
        for (int c = 0; c < 3; ++c) product *= std::max(1.0, std::ceil((extent[c] + 2.0 * pad) / edge));
        return product;
    };
    // Starts from one cell per axis and shrinks the edge by a tenth while the next count still
    // fits. For a unit cube with 500 triangles, wanted is 1000: after 21 rounds h is about 0.109,
    // giving 10 cells per axis; another round would give 11 per axis, 1331 in all, so it stops.
    for (int round = 0; round < 200 && cells_for(h * 0.9) <= wanted; ++round) h *= 0.9;
    for (int c = 0; c < 3; ++c) {
        g->lo[c] = s.box_min[c] - pad;
        g->n[c] = static_cast<int32_t>(std::max(1.0, std::ceil((extent[c] + 2.0 * pad) / h)));
        // The count was rounded up, so the width is recomputed to make n cells span the padded box
        // exactly; in the cube example it becomes 0.1, slightly less than h.
        g->cell[c] = (extent[c] + 2.0 * pad) / g->n[c];
    }
}

// The cells of each triangle's box: 0 or -5.
int fill_grid(const nv_surface &s, triangle_grid *g)
{
    const int64_t cells = g->cell_count();
    if (!g->first.allocate(static_cast<size_t>(cells) + 1) ||
        !g->seen.allocate(static_cast<size_t>(s.triangle_count > 0 ? s.triangle_count : 1)))
        return NORVANE_STATUS_NOMEM;
    auto for_cells = [&](int32_t t, auto &&f) {
        int32_t a[3], b[3];
        for (int c = 0; c < 3; ++c) {
            double lo = HUGE_VAL, hi = -HUGE_VAL;
            for (int k = 0; k < 3; ++k) {
                const double x = s.xyz[3 * s.triangles[3 * t + k] + c];
                lo = std::fmin(lo, x);
                hi = std::fmax(hi, x);
            }
            a[c] = g->coordinate(c, lo);
            b[c] = g->coordinate(c, hi);
        }
        for (int32_t i = a[0]; i <= b[0]; ++i)
            for (int32_t j = a[1]; j <= b[1]; ++j)
                for (int32_t k = a[2]; k <= b[2]; ++k) f(g->index(i, j, k));
    };
    int64_t total = 0;
    for (int32_t t = 0; t < s.triangle_count; ++t)
        for_cells(t, [&](int32_t cell) {
            // Counts are kept one slot up, so that the running sum below turns them into start
            // offsets in place.
            ++g->first[static_cast<size_t>(cell) + 1];
            ++total;
        });
    // Must come before the running sum, whose int32_t offsets could not hold a larger total.
    if (total > INT32_MAX) return NORVANE_STATUS_NOMEM;
    // Counts of 2, 0 and 3 become the offsets 0, 2, 2, 5: the second cell is empty and the last
    // offset is the total.
    for (int64_t c = 0; c < cells; ++c) g->first[c + 1] += g->first[c];
    if (!g->items.allocate(static_cast<size_t>(total > 0 ? total : 1))) return NORVANE_STATUS_NOMEM;
    // Entries already placed per cell, held apart so that `first` keeps the start offsets.
    nv_scratch<int32_t> fill;
    if (!fill.allocate(static_cast<size_t>(cells))) return NORVANE_STATUS_NOMEM;
    for (int32_t t = 0; t < s.triangle_count; ++t)
        for_cells(t, [&](int32_t cell) { g->items[g->first[cell] + fill[cell]++] = t; });
    return 0;
}

// The distance along the unit direction d from o to triangle t, or +inf.
double ray_triangle(const nv_surface &s, int32_t t, const double o[3], const double d[3])
{
    const double *a = s.xyz + 3 * s.triangles[3 * t];
    const double *b = s.xyz + 3 * s.triangles[3 * t + 1];
    const double *c = s.xyz + 3 * s.triangles[3 * t + 2];
    double e1[3], e2[3], q[3], p[3], r[3];
    for (int i = 0; i < 3; ++i) {
        e1[i] = b[i] - a[i];
        e2[i] = c[i] - a[i];
        r[i] = o[i] - a[i];
    }
    p[0] = d[1] * e2[2] - d[2] * e2[1];
    p[1] = d[2] * e2[0] - d[0] * e2[2];
    p[2] = d[0] * e2[1] - d[1] * e2[0];
    const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
    const double scale = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]) *
                         std::sqrt(e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
    // The limit is relative to the edge lengths, so the test does not depend on the mesh's units.
    // Written as a negated comparison, it also rejects a triangle with a zero-length edge, where
    // both sides are 0, and NaN.
    if (!(std::fabs(det) > 1e-14 * scale)) return HUGE_VAL;  // parallel or flat
    const double u = (r[0] * p[0] + r[1] * p[1] + r[2] * p[2]) / det;
    if (u < -edge_slack || u > 1.0 + edge_slack) return HUGE_VAL;
    q[0] = r[1] * e1[2] - r[2] * e1[1];
    q[1] = r[2] * e1[0] - r[0] * e1[2];
    q[2] = r[0] * e1[1] - r[1] * e1[0];
    const double v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) / det;
    if (v < -edge_slack || u + v > 1.0 + edge_slack) return HUGE_VAL;
    return (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
}

// Walks rays through a filled grid, stamping `seen` in the grid with its own ray counter. The two
// belong together: a second caster on the same grid would start again at 1 and take old stamps for
// its own, and rays cannot be cast in parallel on one grid.
struct ray_caster {
    const nv_surface &s;
    triangle_grid &g;
    uint32_t ray = 0;

    // The nearest hit beyond `near` along d from vertex v, or +inf.
    double cast(int32_t v, const double d[3], double near)
    {
        const double *o = s.xyz + 3 * v;
        // Stamp 0 means never tested, so when the counter wraps around, all stamps are cleared and
        // numbering restarts at 1.
        if (++ray == 0) {
            std::fill(g.seen.data(), g.seen.data() + g.seen.size(), 0u);
            ray = 1;
        }
        // For each axis, `next` is the distance along the ray to the face where it leaves the
        // current cell, and `delta` the distance between successive faces. An axis the ray does
        // not move along gets infinity and is never chosen for a step while another axis is
        // finite.
        int32_t cell[3], step[3];
        double next[3], delta[3];
        for (int c = 0; c < 3; ++c) {
            cell[c] = g.coordinate(c, o[c]);
            if (d[c] > 0.0) {
                step[c] = 1;
                delta[c] = g.cell[c] / d[c];
                next[c] = (g.lo[c] + (cell[c] + 1) * g.cell[c] - o[c]) / d[c];
            } else if (d[c] < 0.0) {
                step[c] = -1;
                delta[c] = -g.cell[c] / d[c];
                next[c] = (g.lo[c] + cell[c] * g.cell[c] - o[c]) / d[c];
            } else {
                step[c] = 0;
                delta[c] = next[c] = HUGE_VAL;
            }
        }
        double best = HUGE_VAL;
        for (;;) {
            const int32_t index = g.index(cell[0], cell[1], cell[2]);
            for (int32_t e = g.first[index]; e < g.first[index + 1]; ++e) {
                const int32_t t = g.items[e];
                if (g.seen[t] == ray) continue;
                // Stamped before the corner test, so a triangle touching the vertex is also
                // dismissed just once per ray.
                g.seen[t] = ray;
                const int32_t *corner = s.triangles + 3 * t;
                if (corner[0] == v || corner[1] == v || corner[2] == v) continue;
                const double hit = ray_triangle(s, t, o, d);
                if (hit > near && hit < best) best = hit;
            }
            // The axis whose face is reached first; ties go to the lower axis. With next = {2.0,
            // 0.5, 1.5} the ray leaves through axis 1.
            const int c = next[0] <= next[1] ? (next[0] <= next[2] ? 0 : 2) : (next[1] <= next[2] ? 1 : 2);
            // A listed triangle may be hit outside the current cell: with a hit at 1.7 and the
            // exit at 1.0, a later cell could still hold one at 1.3, so the walk goes on. Infinity
            // here means that no axis moves, and the loop would otherwise not end.
            if (best <= next[c] || next[c] == HUGE_VAL) break;
            cell[c] += step[c];
            if (cell[c] < 0 || cell[c] >= g.n[c]) break;
            next[c] += delta[c];
        }
        return best;
    }
};

// Area-weighted vertex normals (zero for a vertex without a triangle).
int vertex_normals(const nv_surface &s, nv_scratch<double> *normals)
{
    if (!normals->allocate(3 * static_cast<size_t>(s.vertex_count))) return NORVANE_STATUS_NOMEM;
    double *n = normals->data();
    for (int32_t t = 0; t < s.triangle_count; ++t) {
        const int32_t *v = s.triangles + 3 * t;
        const double *a = s.xyz + 3 * v[0], *b = s.xyz + 3 * v[1], *c = s.xyz + 3 * v[2];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // Left unnormalized: its length is twice the triangle's area, which gives the weighting
        // when summed. Its sense follows the corner order.
        const double cross[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) n[3 * v[k] + i] += cross[i];
    }
    for (int32_t i = 0; i < s.vertex_count; ++i) {
        double *p = n + 3 * i;
        const double length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        // A zero sum, also possible when opposite triangles cancel, stays exactly zero;
        // compute_sizes tests for that to skip the rays.
        for (int c = 0; c < 3; ++c) p[c] = length > 0.0 ? p[c] / length : 0.0;
    }
    return 0;
}

// Fills one size per vertex, or returns an error status with `sizes` possibly unwritten. `layers`
// must be at least 1, as it divides the distance.
int compute_sizes(const nv_surface &s, int32_t layers, double *sizes)
{
    nv_scratch<double> normals;
    int status = vertex_normals(s, &normals);
    if (status) return status;
    triangle_grid grid;
    size_grid(s, &grid);
    if ((status = fill_grid(s, &grid))) return status;
    // Used as it is, not divided by the layers, where neither ray hits anything or the vertex has
    // no normal.
    const double none = s.diagonal > 0.0 ? s.diagonal : 1.0;
    const double near = touching_share * none;
    ray_caster caster{s, grid};
    for (int32_t v = 0; v < s.vertex_count; ++v) {
        const double *n = normals.data() + 3 * v;
        double distance = HUGE_VAL;
        if (n[0] != 0.0 || n[1] != 0.0 || n[2] != 0.0) {
            const double back[3] = {-n[0], -n[1], -n[2]};
            distance = std::fmin(caster.cast(v, n, near), caster.cast(v, back, near));
        }
        // Hits at 0.6 ahead and 0.4 behind with 4 layers give 0.1.
        sizes[v] = distance < HUGE_VAL ? distance / layers : none;
    }
    return 0;
}

// Adapts the session's delete function to the untyped callback given at attachment, so that the
// stored sizes are released on that path too.
void delete_attached(void *object)
{
    norvane_proximity_session_delete(static_cast<norvane_proximity_session *>(object));
}

}  // namespace

norvane_proximity_session *norvane_proximity_session_new(norvane_context *context)
{
    if (!context) return nullptr;
    auto *session = nv_new_record<norvane_proximity_session>();
    if (!session) return nullptr;
    // Matches the lower bound set_param enforces, so a computation without `nb_layer` divides by
    // 1.
    session->layers = 1;
    if (nv_volume_session_attach(&session->head, context, session, delete_attached) != 0) {
        // Freed directly, since a session that failed to attach has nothing to detach and no sizes
        // yet.
        norvane_free(session);
        return nullptr;
    }
    return session;
}

int norvane_proximity_session_delete(norvane_proximity_session *session)
{
    if (!session) return NORVANE_STATUS_OK;
    // Detached before the memory goes, so that the context does not keep a pointer to a freed
    // session.
    nv_volume_session_detach(&session->head, session);
    norvane_free(session->sizes);
    norvane_free(session);
    return NORVANE_STATUS_OK;
}

// Names must match exactly, and an unknown one is an error. New values take effect at the next
// computation; sizes already stored are not rescaled.
int norvane_proximity_set_param(norvane_proximity_session *session, const char *name, const char *value)
{
    if (!session || !name || !value) return NORVANE_STATUS_ERROR;
    if (!std::strcmp(name, "verbose")) return nv_param_integer(value, &session->verbose);
    if (!std::strcmp(name, "debug")) return nv_param_integer(value, &session->debug);
    if (!std::strcmp(name, "holes")) return nv_param_integer(value, &session->holes);
    if (!std::strcmp(name, "mark_intersections")) return nv_param_integer(value, &session->mark_intersections);
    if (!std::strcmp(name, "gradation")) {
        double g = 0.0;
        if (nv_param_real(value, &g) != 0 || g < 0.0) return NORVANE_STATUS_ERROR;
        session->gradation = g;
        return 0;
    }
    if (!std::strcmp(name, "nb_layer")) {
        // Parsed into a local first, so a rejected value such as 0 leaves the previous layer count
        // in place.
        int32_t layers = 0;
        if (nv_param_integer(value, &layers) != 0 || layers < 1) return NORVANE_STATUS_ERROR;
        session->layers = layers;
        return 0;
    }
    return NORVANE_STATUS_ERROR;
}

int norvane_proximity_set_surface_mesh(norvane_proximity_session *session, norvane_mesh *mesh)
{
    if (!session || !mesh) return NORVANE_STATUS_ERROR;
    // Only the pointer is kept, so the mesh must still exist when the computation runs. Earlier
    // results stay readable until then.
    session->surface = mesh;
    return NORVANE_STATUS_OK;
}

int norvane_proximity_compute(norvane_proximity_session *session)
{
    if (!session || !session->surface) return NORVANE_STATUS_ERROR;
    // The old result is dropped before anything can fail, so a failed run leaves no sizes to read
    // rather than outdated ones.
    norvane_free(session->sizes);
    session->sizes = nullptr;
    session->computed = 0;
    session->vertex_count = 0;
    // Zeroed because nv_surface_free runs on every path below, including after a failed read.
    nv_surface surface = {};
    int status = nv_surface_read(session->surface, true, &surface);
    if (status == 0 && surface.vertex_count < 1) status = NORVANE_STATUS_ERROR;
    double *sizes = nullptr;
    if (status == 0) {
        sizes = static_cast<double *>(norvane_malloc(static_cast<size_t>(surface.vertex_count) * sizeof(double)));
        if (!sizes) status = NORVANE_STATUS_NOMEM;
    }
    if (status == 0) status = compute_sizes(surface, session->layers, sizes);
    // The session takes ownership of the array only once it is completely filled; otherwise it is
    // freed here.
    if (status == 0) {
        session->sizes = sizes;
        session->vertex_count = surface.vertex_count;
        session->computed = 1;
    } else {
        norvane_free(sizes);
    }
    nv_surface_free(&surface);
    return status;
}

// Vertices are numbered from 1, so vertex 1 reads sizes[0]. On an error `*size` is left untouched.
int norvane_proximity_get_vertex_size(norvane_proximity_session *session, int32_t vertex, double *size)
{
    if (!session || !size || !session->computed || vertex < 1 || vertex > session->vertex_count)
        return NORVANE_STATUS_ERROR;
    *size = session->sizes[vertex - 1];
    return NORVANE_STATUS_OK;
}

int norvane_proximity_write_vertex_sizes(norvane_proximity_session *session, const char *path)
{
    if (!session || !path || !session->computed) return NORVANE_STATUS_ERROR;
    FILE *file = std::fopen(path, "w");
    if (!file) return NORVANE_STATUS_ERROR;
    bool ok = std::fprintf(file, "3 1 %d 2\n", session->vertex_count) > 0;
    // Stops at the first failed write; 17 significant digits let each double be read back exactly.
    for (int32_t i = 0; i < session->vertex_count && ok; ++i)
        ok = std::fprintf(file, "%.17g\n", session->sizes[i]) > 0;
    // fclose comes first in the condition so that the file is closed even after a failed write;
    // its result matters because buffered data may only reach the disk, and fail, at this point.
    ok = std::fclose(file) == 0 && ok;
    return ok ? NORVANE_STATUS_OK : NORVANE_STATUS_ERROR;
}
