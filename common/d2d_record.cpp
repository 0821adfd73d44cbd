// The planar triangulation record: creation and release, sizing, the frame, vertices,
// the seed grid, vertex and neighbour links, circumcircles, the backup copy
// and the debug writer.
#include <cmath>
#include <cstring>

#include "common/d2d.h"
#include "common/d2d_internal.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "norvane/context.h"
#include "norvane/mesh.h"
#include "suite/nv_memory.h"

namespace {

// Vertex coordinates u and v live in a square running from 0 to this value on both axes. set_frame
// builds the mapping into it, while set_frame_triangles and d2d_build_grid rely on the same
// extent.
constexpr double kFrameSide = 10000.0;
constexpr double kFrameMargin = 1.11;  // half the frame side over the larger box extent
constexpr int kCornerFlags = D2D_VERTEX_CORNER | D2D_VERTEX_INSERTED | D2D_VERTEX_GIVEN;
constexpr double kGridVerticesPerCell = 10.0;
constexpr double kGridKeepRatio = 0.05;  // a grid whose side changes less is kept

// Reallocates an array of records to `wanted` records plus `spare` (slot 0
// of the numbered arrays) by the resize rule: -1 or the current capacity
// leaves it, 0 frees it, the new records are zeroed and the count is cut to
// the capacity.  0, -1 or -5.
template <class T>
int resize_records(T **array, int32_t *capacity, int32_t *count, int32_t wanted, size_t width, int spare)
{
    if (wanted == -1 || wanted == *capacity) return 0;
    // Anything below -1 is refused before the array, capacity or count is touched.
    if (wanted < 0) return -1;
    if (wanted == 0) {
        norvane_free(*array);
        *array = nullptr;
        *capacity = 0;
        *count = 0;
        return 0;
    }
    // A null array has no old slots, not even the spare one, so the clearing below then covers
    // slot 0 too. Growing from 4 to 6 records with width 1 and spare 1 goes from 5 slots to 7 and
    // clears slots 5 and 6.
    const size_t old_slots = *array ? (static_cast<size_t>(*capacity) + spare) * width : 0;
    const size_t slots = (static_cast<size_t>(wanted) + spare) * width;
    T *grown = static_cast<T *>(norvane_realloc(*array, slots * sizeof(T)));
    // The caller's pointer, capacity and count still hold their old values here, because they are
    // written only once the new block exists.
    if (!grown) return -5;
    if (slots > old_slots) std::memset(static_cast<void *>(grown + old_slots), 0, (slots - old_slots) * sizeof(T));
    *array = grown;
    *capacity = wanted;
    if (*count > wanted) *count = wanted;
    return 0;
}

// A copy of the first `records` records of width `width`, null for none;
// false when memory runs out.
template <class T>
bool copy_records(const T *source, size_t records, size_t width, T **copy_out)
{
    bool ok = true;
    *copy_out = source ? nv_dup_array(source, records * width, &ok) : nullptr;
    return ok;
}

// Forgets the arrays the record owns (not its backup).
void clear_arrays(d2d_triangulation *t)
{
    // Only the pointers are reset; counts and capacities keep their values, so a caller must
    // overwrite them or release the record. d2d_save_backup needs this after copying the whole
    // record, as both records would otherwise own the same arrays.
    t->vertices = nullptr;
    t->triangles = nullptr;
    t->rejected = nullptr;
    t->failed_edges = nullptr;
    t->grid = nullptr;
    t->edges = nullptr;
}

void free_arrays(d2d_triangulation *t)
{
    norvane_free(t->vertices);
    norvane_free(t->triangles);
    norvane_free(t->rejected);
    norvane_free(t->failed_edges);
    norvane_free(t->grid);
    hash_free(t->edges);
    clear_arrays(t);
}

// The frame square around the box: scale, offsets and their inverse.
void set_frame(d2d_triangulation *t, const double lo[2], const double hi[2])
{
    // This is half the frame side in the caller's units. A box from (0, 0) to (10, 4) gives 11.1,
    // hence a scale of about 450.45 and offsets of about 2747.7 and 4099.1. In u the box then
    // spans about 2747.7 to 7252.3, centred on 5000.
    double e = kFrameMargin * std::fmax(hi[0] - lo[0], hi[1] - lo[1]);
    // The negated test also catches NaN. A box shrunk to one point gets scale 0.5 instead of a
    // division by zero, and the point lands in the middle of the frame.
    if (!(e > 0.0)) e = kFrameSide;
    const double scale = kFrameSide / (2.0 * e);
    const double cu = 0.5 * (lo[0] + hi[0]), cv = 0.5 * (lo[1] + hi[1]);
    t->scale_u = t->scale_v = scale;
    t->offset_u = -(cu - e) * scale;
    t->offset_v = -(cv - e) * scale;
    // The inverse mapping is step * frame value + origin, which write_vertices uses to get the
    // caller's coordinates back.
    t->origin_u = -t->offset_u / scale;
    t->origin_v = -t->offset_v / scale;
    t->step_u = t->step_v = 1.0 / scale;
    t->box_umin = scale * lo[0] + t->offset_u;
    t->box_vmin = scale * lo[1] + t->offset_v;
    t->box_umax = scale * hi[0] + t->offset_u;
    t->box_vmax = scale * hi[1] + t->offset_v;
}

// Vertices 1 to 4 at the frame corners, triangles (1, 2, 3) and (3, 4, 1)
// across the diagonal 1-3.
void set_frame_triangles(d2d_triangulation *t)
{
    static const double corners[4][2] = {{0, 0}, {kFrameSide, 0}, {kFrameSide, kFrameSide}, {0, kFrameSide}};
    for (int k = 0; k < 4; ++k) {
        d2d_vertex &v = t->vertices[k + 1];
        v = d2d_vertex{};
        v.u = corners[k][0];
        v.v = corners[k][1];
        v.flags = kCornerFlags;
        // Vertices 1 and 2 name triangle 1, and 3 and 4 name triangle 2; each corner needs just
        // one triangle that contains it.
        v.triangle = k < 2 ? 1 : 2;
    }
    d2d_triangle &a = t->triangles[1], &b = t->triangles[2];
    a = d2d_triangle{};
    b = d2d_triangle{};
    a.v[0] = 1, a.v[1] = 2, a.v[2] = 3;
    b.v[0] = 3, b.v[1] = 4, b.v[2] = 1;
    // Slot k of nb lies across the edge opposite v[k]. Slot 1 is opposite vertex 2 in the first
    // triangle and opposite vertex 4 in the second, so both refer to the diagonal; the remaining
    // links stay 0 for the outside.
    a.nb[1] = 2;
    b.nb[1] = 1;
    t->vertex_count = 4;
    t->triangle_count = 2;
    t->neighbours_valid = 1;
}

}  // namespace

// Walks the backup chain in a loop, reading each link before its record is released. A null
// argument does nothing.
void d2d_free(d2d_triangulation *t)
{
    while (t) {  // the record, then its backup chain
        d2d_triangulation *backup = t->backup;
        free_arrays(t);
        norvane_free(t);
        t = backup;
    }
}

// Makes room for n vertices plus the four frame corners, but sets up neither the frame nor the
// corners; d2d_init_box does that and must come before d2d_set_vertex, which needs the scale. Any
// failure releases what was built and gives null, so the caller can't tell the reasons apart.
d2d_triangulation *d2d_new(int32_t n, int32_t nbuckets, int32_t ntriangles, d2d_surface_fn surface,
                           void *surface_data)
{
    d2d_triangulation *t = nv_new_record<d2d_triangulation>();
    if (!t) return nullptr;
    t->surface = surface;
    t->surface_data = surface_data;
    const int32_t buckets = nbuckets > 2 ? nbuckets : 2;
    t->edges = edge_record_hash_new(buckets, buckets);
    if (!t->edges || d2d_resize(t, (n > 0 ? n : 0) + 4, ntriangles > 0 ? ntriangles : 0) != 0) {
        d2d_free(t);
        return nullptr;
    }
    return t;
}

// Vertices are resized before triangles, so a failure on the triangles leaves the vertices already
// at their new capacity. Either array may move, so references into them must be fetched again
// afterwards.
int d2d_resize(d2d_triangulation *t, int32_t vertex_capacity, int32_t triangle_capacity)
{
    const int status = resize_records(&t->vertices, &t->vertex_capacity, &t->vertex_count, vertex_capacity, 1, 1);
    if (status) return status;
    return resize_records(&t->triangles, &t->triangle_capacity, &t->triangle_count, triangle_capacity, 1, 1);
}

// A rejected record takes two entries and a failed edge four, both counted from slot 0 with no
// spare record.
int d2d_resize_work_arrays(d2d_triangulation *t, int32_t rejected_capacity, int32_t failed_edge_capacity)
{
    const int status =
        resize_records(&t->rejected, &t->rejected_capacity, &t->rejected_count, rejected_capacity, 2, 0);
    if (status) return status;
    return resize_records(&t->failed_edges, &t->failed_edge_capacity, &t->failed_edge_count,
                          failed_edge_capacity, 4, 0);
}

// Sets the frame first, then makes sure four vertices and two triangles fit, passing -1 to leave a
// capacity that is already enough. The corners restart both counts at 4 and 2, dropping earlier
// contents. The grid comes last because it is seeded from linked vertices.
int d2d_init_box(d2d_triangulation *t, const double lo[2], const double hi[2])
{
    set_frame(t, lo, hi);
    const int status = d2d_resize(t, t->vertex_capacity < 4 ? 4 : -1, t->triangle_capacity < 2 ? 2 : -1);
    if (status) return status;
    set_frame_triangles(t);
    return d2d_build_grid(t);
}

// Growing goes exactly to n, without headroom, and rebuilds the grid because its size follows the
// vertex capacity. The count changes only after both succeed. Lowering it leaves the records
// beyond n as they are.
int d2d_set_vertex_count(d2d_triangulation *t, int32_t n)
{
    if (n < 0) return -1;
    if (n > t->vertex_capacity) {
        int status = d2d_resize(t, n, -1);
        if (!status) status = d2d_build_grid(t);
        if (status) return status;
    }
    t->vertex_count = n;
    return 0;
}

// Stores vertex i with uv mapped into the frame, so the frame must be set beforehand. It doesn't
// place the vertex in any triangle.
int d2d_set_vertex(d2d_triangulation *t, int32_t i, const double uv[2], const double xyz[3])
{
    if (i < 1) return -1;
    if (i > t->vertex_capacity) {
        // Growth takes the largest of 10 percent more, 11 more and i itself, in 64 bits so the sum
        // can't overflow. Capacity 100 becomes 111, since 110 is less than 100 + 11, while 1000
        // becomes 1100.
        const int64_t c = t->vertex_capacity;
        int64_t grown = static_cast<int64_t>(1.1 * static_cast<double>(c));
        if (grown < c + 11) grown = c + 11;
        if (grown < i) grown = i;
        if (grown > INT32_MAX - 1) grown = INT32_MAX - 1;
        const int status = d2d_resize(t, static_cast<int32_t>(grown), -1);
        if (status) return status;
    }
    d2d_vertex &v = t->vertices[i];
    v.u = t->scale_u * uv[0] + t->offset_u;
    v.v = t->scale_v * uv[1] + t->offset_v;
    // Given coordinates take precedence over the surface function, which receives the caller's uv
    // rather than the frame values. With neither, xyz keeps its previous contents.
    if (xyz) {
        v.xyz[0] = xyz[0], v.xyz[1] = xyz[1], v.xyz[2] = xyz[2];
    } else if (t->surface) {
        const int status = t->surface(uv, v.xyz, nullptr, nullptr, nullptr, nullptr, nullptr, t->surface_data);
        // The frame coordinates are already stored at this point, but the flags, triangle link and
        // count are not yet updated.
        if (status) return status;
    }
    v.flags = (v.flags | D2D_VERTEX_GIVEN) & ~(D2D_VERTEX_INSERTED | D2D_VERTEX_REMOVED);
    // Zero means not linked to a triangle, and d2d_build_grid skips such vertices.
    v.triangle = 0;
    // Setting a vertex past the end raises the count to i, so the numbers skipped in between count
    // as vertices too.
    if (i > t->vertex_count) t->vertex_count = i;
    return 0;
}

int d2d_build_grid(d2d_triangulation *t)
{
    // Capacity 1000 gives the square root of 100.1, rounded up to 11, plus one: 12 cells a side.
    const int side =
        static_cast<int>(std::ceil(std::sqrt((t->vertex_capacity + 1) / kGridVerticesPerCell))) + 1;
    // A kept grid also keeps its seeds. With 12 rows the limit is 0.6, so only an equal side
    // passes; with 40 rows a difference of 1 still does.
    if (t->grid && std::fabs(static_cast<double>(side - t->grid_rows)) < kGridKeepRatio * t->grid_rows)
        return 0;
    int32_t *cells = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(side) * side, sizeof(int32_t)));
    if (!cells) return -5;
    // The old grid is released only once the new one is allocated, so running out of memory leaves
    // it in place.
    norvane_free(t->grid);
    t->grid = cells;
    t->grid_rows = t->grid_columns = side;
    // The cells tile the whole frame square: the cell of a point is counted
    // from the frame origin, so cells sized on the box alone would send
    // every point beyond the box's first side into the last row or column.
    t->cell_width = t->cell_height = kFrameSide / side;
    // A cell holds one vertex number, the highest among the linked vertices falling in it, or 0
    // when there are none.
    for (int32_t k = 1; k <= t->vertex_count; ++k)
        if (t->vertices[k].triangle) cells[d2d_grid_cell(t, d2d_frame_point(t, k))] = k;
    return 0;
}

// Gives each corner of a live triangle a triangle that contains it; the highest numbered one wins.
// Vertices used by no live triangle keep their old link. Run it before d2d_build_grid when links
// are stale, as the grid reads them.
void d2d_link_vertices(d2d_triangulation *t)
{
    for (int32_t k = 1; k <= t->triangle_count; ++k) {
        const d2d_triangle &tri = t->triangles[k];
        if (!d2d_live(tri)) continue;
        for (int j = 0; j < 3; ++j) t->vertices[tri.v[j]].triangle = k;
    }
}

// Collects every live triangle's sides under their edge, then links the triangles found on the
// same edge. Nothing happens while neighbours_valid is set, so code that changes triangles without
// updating the links must clear it first. Links are written only after all sides are stored, so a
// failure leaves them untouched.
int d2d_build_neighbours(d2d_triangulation *t)
{
    if (t->neighbours_valid) return 0;
    const int32_t buckets = 2 * t->triangle_count / 3 > 11 ? 2 * t->triangle_count / 3 : 11;
    multimap *sides = edge_multimap_new(buckets, static_cast<int32_t>(1.5 * buckets));
    if (!sides) return -5;
    for (int32_t k = 1; k <= t->triangle_count; ++k) {
        const d2d_triangle &tri = t->triangles[k];
        if (!d2d_live(tri)) continue;
        for (int j = 0; j < 3; ++j) {
            // Triangle (1, 2, 3) names its slot 1 edge as 3-1, and (3, 4, 1) names the same edge
            // as 1-3. Pairing them depends on the edge map treating both directions as one key.
            const int32_t key[2] = {tri.v[d2d_next_slot(j)], tri.v[d2d_prev_slot(j)]};
            const int32_t value[2] = {k, j};
            if (!edge_multimap_insert(sides, key, value)) {
                multimap_free(sides);
                return -5;
            }
        }
    }
    // The triangles of one edge are chained: each one's link goes to the
    // next, the last one's to the first; a lone side borders the outside.
    for (int32_t r = 1; r <= sides->edge_keys->count; ++r) {
        const int32_t m = multimap_count(sides, r);
        int32_t *first = nullptr;
        multimap_get(sides, r, 1, &first);
        for (int32_t i = 1; i <= m; ++i) {
            int32_t *value = nullptr, *following = nullptr;
            multimap_get(sides, r, i, &value);
            if (i < m) multimap_get(sides, r, i + 1, &following);
            // Two triangles end up pointing at each other. Three, say 4, 7 and 9, form a one-way
            // ring 4 to 7 to 9 to 4, so the neighbour across an edge need not point back;
            // d2d_set_edge_mark checks for that.
            t->triangles[value[0]].nb[value[1]] = m == 1 ? 0 : i < m ? following[0] : first[0];
        }
    }
    multimap_free(sides);
    t->neighbours_valid = 1;
    return 0;
}

// Solves for the centre relative to the first corner, in frame coordinates. Corners (0, 0), (4, 0)
// and (0, 2) give D = 16, centre (2, 1) and squared radius 5. Reversing the corner order flips the
// sign of both D and the numerators, so the result is the same.
void d2d_triangle_circumcircle(d2d_triangulation *t, int32_t k)
{
    d2d_triangle &tri = t->triangles[k];
    const d2d_vertex &p = t->vertices[tri.v[0]];
    const d2d_vertex &q = t->vertices[tri.v[1]];
    const d2d_vertex &r = t->vertices[tri.v[2]];
    const double bu = q.u - p.u, bv = q.v - p.v, cu = r.u - p.u, cv = r.v - p.v;
    const double D = 2.0 * (bu * cv - cu * bv);
    // Corners exactly in line have no circle; the infinite radius makes every finite point count
    // as inside.
    if (D == 0.0) {
        tri.cx = p.u;
        tri.cy = p.v;
        tri.r2 = HUGE_VAL;
    } else {
        const double b2 = bu * bu + bv * bv, c2 = cu * cu + cv * cv;
        const double du = (cv * b2 - bv * c2) / D, dv = (bu * c2 - cu * b2) / D;
        tri.cx = p.u + du;
        tri.cy = p.v + dv;
        tri.r2 = du * du + dv * dv;
    }
    // The flag vouches for the circle of the present corners only, so it must not outlive a change
    // to them.
    tri.flags |= D2D_TRIANGLE_CIRCLE_VALID;
}

// Keeps a deep copy of the record for d2d_restore_backup. If a backup already exists, it is
// dropped and -1 returned without saving a new one.
int d2d_save_backup(d2d_triangulation *t)
{
    if (t->backup) {
        d2d_free(t->backup);
        t->backup = nullptr;
        return -1;
    }
    d2d_triangulation *b = nv_new_record<d2d_triangulation>();
    if (!b) return -5;
    *b = *t;
    // The struct copy shares every array with t, so the pointers must be cleared before any step
    // can fail; otherwise the d2d_free below would release the arrays of t.
    clear_arrays(b);
    b->backup = nullptr;
    // Only the records in use are copied, so the capacities shrink to the counts. After a restore,
    // the next added vertex therefore reallocates.
    b->vertex_capacity = t->vertex_count;
    b->triangle_capacity = t->triangle_count;
    b->rejected_capacity = t->rejected_count;
    b->failed_edge_capacity = t->failed_edge_count;
    bool ok = copy_records(t->vertices, static_cast<size_t>(t->vertex_count) + 1, 1, &b->vertices) &&
              copy_records(t->triangles, static_cast<size_t>(t->triangle_count) + 1, 1, &b->triangles) &&
              copy_records(t->rejected_count ? t->rejected : nullptr, static_cast<size_t>(t->rejected_count), 2,
                           &b->rejected) &&
              copy_records(t->failed_edge_count ? t->failed_edges : nullptr,
                           static_cast<size_t>(t->failed_edge_count), 4, &b->failed_edges) &&
              copy_records(t->grid, static_cast<size_t>(t->grid_rows) * t->grid_columns, 1, &b->grid);
    if (ok && t->edges) {
        b->edges = edge_record_hash_copy(t->edges);
        ok = b->edges != nullptr;
    }
    if (!ok) {
        d2d_free(b);
        return -5;
    }
    t->backup = b;
    return 0;
}

// Discards the current arrays and takes over those of the backup, which is used up: a second
// restore without a new save returns -1. Pointers into the old arrays become invalid.
int d2d_restore_backup(d2d_triangulation *t)
{
    d2d_triangulation *b = t->backup;
    if (!b) return -1;
    free_arrays(t);
    *t = *b;
    t->backup = nullptr;
    // Only the emptied shell is released; d2d_free would also free the arrays that t now owns.
    norvane_free(b);
    return 0;
}

namespace {

// The two debug meshes and their context, released on every path.
struct debug_meshes {
    norvane_context *context = nullptr;
    norvane_mesh *mesh[2] = {nullptr, nullptr};
    ~debug_meshes()
    {
        // The meshes go before the context they were created in.
        norvane_mesh_delete(mesh[0]);
        norvane_mesh_delete(mesh[1]);
        if (context) norvane_context_delete(context);
    }
};

// Number of the vertex in the written meshes, 0 for one that is not written.
inline int32_t written(const nv_scratch<int32_t> &number, const d2d_triangulation *t, int32_t v)
{
    // The range check keeps number, which has vertex_count + 1 entries, from being read outside
    // its bounds by an edge or triangle that refers to a vertex beyond the count.
    return v >= 1 && v <= t->vertex_count ? number[static_cast<size_t>(v)] : 0;
}

int write_vertices(d2d_triangulation *t, debug_meshes &m, const nv_scratch<int32_t> &number, int32_t n)
{
    int status = 0;
    for (int k = 0; k < 2 && !status; ++k) status = norvane_mesh_set_vertex_count(m.mesh[k], n);
    for (int32_t v = 1; v <= t->vertex_count && !status; ++v) {
        const int32_t id = written(number, t, v);
        if (!id) continue;
        const d2d_vertex &x = t->vertices[v];
        const double uv[3] = {t->step_u * x.u + t->origin_u, t->step_v * x.v + t->origin_v, 0.0};
        // Frame corners start with the inserted flag too, so they are tagged 1 unless
        // d2d_set_vertex has since replaced them.
        const int tag = (x.flags & D2D_VERTEX_INSERTED) ? 1 : 0;
        status = norvane_mesh_set_vertex_coordinates(m.mesh[0], id, uv);
        if (!status) status = norvane_mesh_set_vertex_coordinates(m.mesh[1], id, x.xyz);
        for (int k = 0; k < 2 && !status; ++k) status = norvane_mesh_set_vertex_tag(m.mesh[k], id, tag);
    }
    return status;
}

int write_edges(d2d_triangulation *t, debug_meshes &m, const nv_scratch<int32_t> &number)
{
    const int32_t records = t->edges ? t->edges->count : 0;
    int32_t n = 0;
    // Edge records are six integers wide and start at 1, with the end vertices first: record 3 has
    // them at entries 18 and 19. This pass counts the edges to announce, and the one below repeats
    // the same test so that id ends at n.
    for (int32_t e = 1; e <= records; ++e)
        if (written(number, t, t->edges->records[6 * e]) && written(number, t, t->edges->records[6 * e + 1])) ++n;
    int status = 0;
    for (int k = 0; k < 2 && !status; ++k) status = norvane_mesh_set_edge_count(m.mesh[k], n);
    for (int32_t e = 1, id = 0; e <= records && !status; ++e) {
        const int32_t ends[2] = {written(number, t, t->edges->records[6 * e]),
                                 written(number, t, t->edges->records[6 * e + 1])};
        if (!ends[0] || !ends[1]) continue;
        ++id;
        for (int k = 0; k < 2 && !status; ++k) status = norvane_mesh_set_edge_vertices(m.mesh[k], id, ends);
    }
    return status;
}

int write_triangles(d2d_triangulation *t, debug_meshes &m, const nv_scratch<int32_t> &number)
{
    // Fills all three numbers and tells whether the triangle is written: it must be live and have
    // no removed corner.
    auto corners = [&](const d2d_triangle &tri, int32_t out[3]) {
        for (int j = 0; j < 3; ++j) out[j] = written(number, t, tri.v[j]);
        return d2d_live(tri) && out[0] && out[1] && out[2];
    };
    int32_t n = 0, ids[3];
    for (int32_t k = 1; k <= t->triangle_count; ++k)
        if (corners(t->triangles[k], ids)) ++n;
    int status = 0;
    for (int k = 0; k < 2 && !status; ++k) status = norvane_mesh_set_triangle_count(m.mesh[k], n);
    for (int32_t k = 1, id = 0; k <= t->triangle_count && !status; ++k) {
        const d2d_triangle &tri = t->triangles[k];
        if (!corners(tri, ids)) continue;
        ++id;
        for (int j = 0; j < 2 && !status; ++j) status = norvane_mesh_set_triangle_vertices(m.mesh[j], id, ids);
        // The outside tag goes to the uv mesh alone.
        if (!status) status = norvane_mesh_set_triangle_tag(m.mesh[0], id, (tri.flags & D2D_TRIANGLE_OUTSIDE) ? 1 : 0);
    }
    return status;
}

}  // namespace

int d2d_write_meshes(d2d_triangulation *t, const char *uv_path, const char *xyz_path)
{
    debug_meshes m;
    m.context = norvane_context_new();
    if (!m.context) return -5;
    for (norvane_mesh *&mesh : m.mesh)
        if (!(mesh = norvane_mesh_new_in_memory(m.context))) return -5;
    nv_scratch<int32_t> number(static_cast<size_t>(t->vertex_count) + 1);
    if (!number.ok()) return -5;
    int32_t n = 0;
    // Numbers stay consecutive across removed vertices: with vertex 3 of 5 removed, the entries
    // are 1, 2, 0, 3, 4. All three writers share this table, so both meshes use the same numbers.
    for (int32_t v = 1; v <= t->vertex_count; ++v)
        if (!(t->vertices[v].flags & D2D_VERTEX_REMOVED)) number[static_cast<size_t>(v)] = ++n;
    int status = write_vertices(t, m, number, n);
    if (!status) status = write_edges(t, m, number);
    if (!status) status = write_triangles(t, m, number);
    // Both meshes are complete before either file is written. If the first write fails, the second
    // isn't tried.
    if (!status) status = norvane_mesh_write_mesh(m.mesh[0], uv_path);
    if (!status) status = norvane_mesh_write_mesh(m.mesh[1], xyz_path);
    return status;
}
