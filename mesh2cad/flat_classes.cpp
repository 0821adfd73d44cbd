// Flat classes: smooth groups, seeds, the fan test, backup and rollback of a
// class's attempts, and the growth of the classes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/geom.h"
#include "common/vec3.h"
#include "mesh2cad/class_check.h"
#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_import.h"
#include "norvane/alloc.h"
#include "suite/nv_memory.h"

namespace {

// Error-line code of an ill-defined input triangle.
constexpr int32_t kIllDefinedCode = -2222;
// Local edges of a face tried when a line is followed from it.
constexpr int kLineTries = 3;

// Whether g, the neighbour of h across local edge k, has h as its neighbour
// across the same edge.
bool mutual(const mesh2cad_context *context, int32_t h, int k)
{
    const mesh2cad_face *face = &context->faces[h];
    const int32_t g = face->adj[k];
    return g != 0 && context->faces[g].adj[face->adj_edge[k]] == h;
}

// Whether an edge of a face is crossed when a group spreads: no ridge, no
// feature line, mutual adjacency.
bool spreads_across(const mesh2cad_context *context, int32_t h, int k)
{
    const mesh2cad_face *face = &context->faces[h];
    return !face->ridge[k] && !face->feature[k] && mutual(context, h, k);
}

struct list_holder {
    int_array *list = nullptr;
    ~list_holder() { int_array_free(list); }
};

// Lists breadth-first in `list` the faces reached from face f across
// spreading edges; take(g) tells whether a face is reached (and marks it so
// that it is not taken twice), f itself is taken first.  0, -5.
template <class Take>
int spread(mesh2cad_context *context, int32_t f, int_array *list, Take take)
{
    list->count = 0;
    take(f);
    if (!int_array_append(list, f)) return -5;
    for (int32_t i = 0; i < list->count; ++i) {
        const int32_t h = list->data[i];
        for (int k = 1; k <= 3; ++k) {
            const int32_t g = context->faces[h].adj[k];
            if (!g || !spreads_across(context, h, k) || !take(g)) continue;
            if (!int_array_append(list, g)) return -5;
        }
    }
    return 0;
}

// Spreads group number `number` from face f to the faces whose group is not
// above `limit`.  0, -5.
int spread_group(mesh2cad_context *context, int32_t f, int32_t number, int32_t limit, int_array *list)
{
    return spread(context, f, list, [&](int32_t g) {
        mesh2cad_face *face = &context->faces[g];
        if (face->group == number || face->group > limit) return false;
        face->group = number;
        return true;
    });
}

int32_t work_list_size(const mesh2cad_context *context) { return std::max(context->face_count / 1000, 11); }

// The unit normal of a face (normals are only compared by dot products).
void face_normal(const mesh2cad_context *context, int32_t f, double n[3])
{
    const mesh2cad_face *face = &context->faces[f];
    triangle_normal_3d(mesh2cad_point(context, face->v[1]), mesh2cad_point(context, face->v[2]), mesh2cad_point(context, face->v[3]), n);
}

double face_area(const mesh2cad_context *context, int32_t f)
{
    const mesh2cad_face *face = &context->faces[f];
    return triangle_area_3d(mesh2cad_point(context, face->v[1]), mesh2cad_point(context, face->v[2]), mesh2cad_point(context, face->v[3]));
}

// The smooth region of face f for the seed choice, stamped with `stamp`; its
// area.  -1 when the work list cannot grow.
double seed_region_area(mesh2cad_context *context, int32_t f, int32_t stamp, int_array *list)
{
    double nf[3];
    face_normal(context, f, nf);
    list->count = 0;
    context->faces[f].stamp = stamp;
    if (!int_array_append(list, f)) return -1.0;
    double area = std::fabs(face_area(context, f));
    for (int32_t i = 0; i < list->count; ++i) {
        const int32_t h = list->data[i];
        const mesh2cad_face *face = &context->faces[h];
        for (int k = 1; k <= 3; ++k) {
            const int32_t g = face->adj[k];
            if (!g || face->ridge[k] || !mutual(context, h, k)) continue;
            mesh2cad_face *other = &context->faces[g];
            if (other->stamp == stamp || other->klass) continue;
            // A neighbour that runs through the shared edge the same way is
            // oriented the other way round: its normal is turned.
            const bool same_way = mesh2cad_edge_start(face, k) == mesh2cad_edge_start(other, face->adj_edge[k]);
            double ng[3];
            face_normal(context, g, ng);
            if (vec3_dot(nf, ng) * (same_way ? -1.0 : 1.0) < kMesh2cadSeedSmoothness) continue;
            other->stamp = stamp;
            if (!int_array_append(list, g)) return -1.0;
            area += std::fabs(face_area(context, g));
        }
    }
    return area;
}

void free_backup_copies(mesh2cad_backup_record *b)
{
    multimap_free(b->vertex_map);
    multimap_free(b->edge_map);
    hash_free(b->faces);
    norvane_free(b->vertices);
    b->vertex_map = b->edge_map = nullptr;
    b->faces = nullptr;
    b->vertices = nullptr;
    b->vertex_count = b->vertex_capacity = 0;
}

// The containers of a new flat class.
multimap *new_vertex_map() { return multimap_new_sized(kMesh2cadFlatSetSize, kMesh2cadFlatSetSize, 3, 3); }
multimap *new_edge_map() { return edge_multimap_new3(kMesh2cadFlatSetSize, kMesh2cadFlatSetSize); }
int_hash *new_face_set() { return int_hash_new(kMesh2cadFlatSetSize, kMesh2cadFlatSetSize); }

// Exchanges a live container with its backup copy; a copy that is null (the
// container was empty) gives an empty container.  False when that one
// cannot be made.
template <class T, class Make>
bool restore_container(T **live, T **copy, Make make)
{
    T *restored = *copy ? *copy : make();
    if (!restored) return false;
    *copy = *live;
    *live = restored;
    return true;
}

// Undoes the layout part of an attempt: the triangles of the faces added
// since the backup, which are the last ones of the layout.  False when they
// are not.
bool drop_added_triangles(mesh2cad_context *context, mesh2cad_class *klass)
{
    const int_value_index *added = klass->added_faces;
    flat_surface *s = klass->flat;
    const int32_t n = added ? added->table->count : 0;
    const int32_t kept = s->triangle_count - n;
    for (int32_t e = 1; e <= n; ++e) {
        mesh2cad_face *face = &context->faces[added->table->keys[e]];
        if (added->values[e] <= kept || added->values[e] > s->triangle_count) return false;
        face->triangle = -1;
        if (face->klass == klass) face->klass = nullptr;
    }
    s->triangle_count = kept;
    return true;
}

// The uv box of a finished layout.
void set_uv_box(flat_surface *s)
{
    s->grid_u0 = s->grid_v0 = HUGE_VAL;
    s->u_max = s->v_max = -HUGE_VAL;
    for (int32_t k = 1; k <= s->vertex_count; ++k) {
        const flat_surface_vertex &v = s->vertices[k];
        s->grid_u0 = std::min(s->grid_u0, v.u);
        s->grid_v0 = std::min(s->grid_v0, v.v);
        s->u_max = std::max(s->u_max, v.u);
        s->v_max = std::max(s->v_max, v.v);
    }
}

// ---- the growth -----------------------------------------------------------

// The work lists of the growth and the class being built.
struct flat_growth {
    mesh2cad_context *context = nullptr;
    int_array *accepted = nullptr;  // L: faces accepted in the current attempt
    int_array *refused = nullptr;   // R: faces met across ridges, and failing faces
    int_array *seeds = nullptr;     // Q: candidate seeds of later classes
    int_array *pending = nullptr;   // P: pending seeds of the current class
    int_hash *used_seeds = nullptr;
    mesh2cad_class *klass = nullptr;  // the open class, owned here until finished
    int32_t seed = 0;
    int32_t stamp = 0;
    int32_t attempt = 0;
    int32_t count = 0;  // faces of the class
    int32_t failing = 0, failing_edge = 0;

    ~flat_growth()
    {
        release_class();
        int_array_free(accepted);
        int_array_free(refused);
        int_array_free(seeds);
        int_array_free(pending);
        hash_free(used_seeds);
    }

    // Releases the open class and takes it off its faces.
    void release_class()
    {
        if (!klass) return;
        const int_hash *set = klass->faces;
        for (int32_t e = 1; set && e <= set->count; ++e) {
            mesh2cad_face *face = &context->faces[set->keys[e]];
            if (face->klass == klass) face->klass = nullptr;
        }
        mesh2cad_class_free(klass);
        klass = nullptr;
    }
};

bool append(int_array *list, int32_t value) { return int_array_append(list, value) != 0; }

// Step 1: the work lists, the used seeds and the group flags.
int create_work(flat_growth *g)
{
    mesh2cad_context *context = g->context;
    const int32_t size = work_list_size(context);
    g->accepted = int_array_new(size);
    g->refused = int_array_new(size);
    g->seeds = int_array_new(size);
    g->pending = int_array_new(size);
    g->used_seeds = int_hash_new(kMesh2cadUsedSeedsSize, kMesh2cadUsedSeedsSize);
    if (!g->accepted || !g->refused || !g->seeds || !g->pending || !g->used_seeds) return -5;
    const int32_t capacity = std::max(context->group_count + context->group_count / 2, 11);
    norvane_free(context->group_flags);
    context->group_flags =
        static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(capacity) + 1, sizeof(int32_t)));
    context->group_capacity = context->group_flags ? capacity : 0;
    return context->group_flags ? 0 : -5;
}

// Step 6: the group flags follow the group count (by half when it passes
// their capacity minus 2).
int grow_group_flags(mesh2cad_context *context)
{
    if (context->group_count <= context->group_capacity - 2) return 0;
    const int64_t capacity = static_cast<int64_t>(context->group_capacity) + context->group_capacity / 2;
    if (capacity >= INT32_MAX) return -5;
    void *block = norvane_realloc(context->group_flags, static_cast<size_t>(capacity + 1) * sizeof(int32_t));
    if (!block) return -5;
    context->group_flags = static_cast<int32_t *>(block);
    std::memset(context->group_flags + context->group_capacity + 1, 0,
                static_cast<size_t>(capacity - context->group_capacity) * sizeof(int32_t));
    context->group_capacity = static_cast<int32_t>(capacity);
    return 0;
}

// Step 2: a new class from the seed.
int open_class(flat_growth *g)
{
    mesh2cad_context *context = g->context;
    g->pending->count = 0;
    std::memset(context->group_flags, 0, (static_cast<size_t>(context->group_capacity) + 1) * sizeof(int32_t));
    if (mesh2cad_spread_keys(g->used_seeds) != 0 || !int_hash_insert(g->used_seeds, g->seed)) return -5;
    g->klass = mesh2cad_new_flat_class(context);
    if (!g->klass) return -5;
    g->stamp = mesh2cad_next_stamp(context);
    context->faces[g->seed].stamp = g->stamp;
    g->attempt = 0;
    g->count = 0;
    return 0;
}

// A face joins the class in the current attempt.
int join(flat_growth *g, int32_t f)
{
    ++g->count;
    g->context->faces[f].klass = g->klass;
    return append(g->accepted, f) ? 0 : -5;
}

// The messages of an invalid input mesh found by the class check; -1.
int report_invalid(mesh2cad_context *context, int32_t result, int32_t f)
{
    if (result == CLASS_CHECK_INVALID_MESH) {
        if (mesh2cad_verbose(context, 0)) velkor_info(context->session, "Invalid input mesh\n");
    } else if (mesh2cad_verbose(context, 0)) {
        velkor_data(context->session, kIllDefinedCode, &f, 1, nullptr, 0,
                    "Invalid input mesh : the triangle number %d is ill defined.\n", f);
    }
    return -1;
}

// Step 3.4 for the neighbour of face h across local edge k.
int visit_neighbour(flat_growth *g, int32_t h, int k, int32_t group0)
{
    mesh2cad_context *context = g->context;
    const mesh2cad_face *face = &context->faces[h];
    const int32_t n = face->adj[k];
    if (!n) return 0;
    mesh2cad_face *other = &context->faces[n];
    if (other->stamp == g->stamp || other->klass) return 0;
    if (face->ridge[k]) return append(g->refused, n) ? 0 : -5;
    // A line followed from an earlier failing face stops the class like a
    // ridge, even inside its group: a line that does not cut the group
    // apart (a loop around a tube) becomes the class's cut, where it would
    // otherwise grow across it, fail again beside it and leave a strip a
    // few faces wide between the two lines.
    if (face->feature[k] && other->group == group0 &&
        mesh2cad_edge_in(context->followed_lines, mesh2cad_edge_start(face, k), mesh2cad_edge_end(face, k)))
        return append(g->refused, n) ? 0 : -5;
    if (!face->feature[k] || other->group == group0) {
        if (mesh2cad_class_fan_test(context, n, g->klass) || !mutual(context, h, k)) return 0;
        other->stamp = g->stamp;
        int32_t result = CLASS_CHECK_NO_FIT;
        const int status = class_check_add_face(context, g->klass, n, &result);
        if (status) return status;
        if (result == CLASS_CHECK_JOINED) return join(g, n);
        if (result == CLASS_CHECK_INVALID_MESH || result == CLASS_CHECK_ILL_DEFINED)
            return report_invalid(context, result, n);
        g->failing = n;
        g->failing_edge = face->adj_edge[k];
        return 0;
    }
    int32_t *flag = &context->group_flags[other->group];
    if (*flag) return 0;
    *flag = 1;
    return append(g->pending, n) ? 0 : -5;
}

// Step 3.5: the first accepted face whose triangle is too distorted, or
// shrinks the surface too much.
void distortion_scan(flat_growth *g)
{
    const flat_surface *s = g->klass->flat;
    for (int32_t i = 0; i < g->accepted->count; ++i) {
        const int32_t f = g->accepted->data[i];
        const flat_surface_triangle &t = s->triangles[g->context->faces[f].triangle];
        if (t.distortion > kMesh2cadDistortionLimit || t.mark) {
            g->failing = f;
            g->failing_edge = 1;
            return;
        }
    }
}

// Step 3: one attempt from seed s.  g->failing is the failing face, 0 when
// the attempt succeeded.  `pending_mark` receives the size of P at its start.
int run_attempt(flat_growth *g, int32_t s, int32_t *pending_mark)
{
    mesh2cad_context *context = g->context;
    mesh2cad_class *klass = g->klass;
    ++g->attempt;
    g->accepted->count = 0;
    g->failing = 0;
    const int32_t group0 = context->faces[s].group;
    klass->snapshot_triangles = klass->flat->triangle_count;
    klass->snapshot_vertices = klass->flat->vertex_count;
    *pending_mark = g->pending->count;
    int status = mesh2cad_class_backup(klass);
    if (status) return status;
    // A pending seed that a class has taken meanwhile starts nothing.
    if (context->faces[s].klass || mesh2cad_class_fan_test(context, s, klass)) return 0;
    int32_t result = CLASS_CHECK_NO_FIT;
    status = class_check_add_face(context, klass, s, &result);
    if (status) return status;
    if (klass->flat->triangle_count == 0 && result != CLASS_CHECK_JOINED) return -1;
    if (result != CLASS_CHECK_JOINED) return 0;
    status = join(g, s);
    for (int32_t i = 0; i < g->accepted->count && !status && !g->failing; ++i)
        for (int k = 1; k <= 3 && !status && !g->failing; ++k)
            status = visit_neighbour(g, g->accepted->data[i], k, group0);
    if (!status && !g->failing) distortion_scan(g);
    return status;
}

// Step 6: a new line from the failing face, a new group for the seed's
// region, and the class released so that it is built again.
int follow_line_and_restart(flat_growth *g)
{
    mesh2cad_context *context = g->context;
    const mesh2cad_face *face = &context->faces[g->failing];
    int32_t followed = 0;
    for (int i = 0; i < kLineTries && !followed; ++i) {
        const int k = (g->failing_edge - 1 + i) % 3 + 1;
        const int32_t edge[2] = {mesh2cad_edge_start(face, k), mesh2cad_edge_end(face, k)};
        const int status = mesh2cad_follow_edge(context, edge, &followed);
        if (status) return status;
    }
    if (!followed) return -1;
    int status = mesh2cad_regroup(context, g->seed);
    if (!status) status = grow_group_flags(context);
    if (status) return status;
    int_hash_remove(g->used_seeds, g->seed);
    g->release_class();
    return 0;
}

// Step 7: the class is kept when it holds two faces or more.
void finish_class(flat_growth *g)
{
    mesh2cad_class *klass = g->klass;
    const int_hash *set = klass->faces;
    if (set->count < 2) {
        g->release_class();
        return;
    }
    g->klass = nullptr;
    for (int32_t e = 1; e <= set->count; ++e) g->context->faces[set->keys[e]].klass = klass;
    g->context->faces[set->keys[1]].flags |= MESH2CAD_FACE_OWNS_CLASS;
    flat_surface *s = klass->flat;
    flat_surface_reserve(klass, s->vertex_count, s->triangle_count);
    set_uv_box(s);
    mesh2cad_class_free_check_work(klass);
    mesh2cad_class_backup_free(klass->backup);
    klass->backup = nullptr;
    pair_map_free(klass->added_faces);
    klass->added_faces = nullptr;
}

// Steps 2 to 7 for one seed.
int build_class(flat_growth *g)
{
    for (;;) {
        int status = open_class(g);
        if (status) return status;
        int32_t s = g->seed;
        bool restart = false;
        for (;;) {
            int32_t pending_mark = 0;
            status = run_attempt(g, s, &pending_mark);
            if (status) return status;
            if (g->failing) {
                if (!append(g->refused, g->failing)) return -5;
                if (g->attempt == 1) {
                    status = follow_line_and_restart(g);
                    if (status) return status;
                    restart = true;
                    break;
                }
                status = mesh2cad_class_rollback(g->context, g->klass);
                if (status) return status;
                g->count = g->klass->flat->triangle_count;
                g->pending->count = pending_mark;
            }
            if (g->pending->count == 0) break;
            s = g->pending->data[--g->pending->count];
        }
        if (!restart) {
            finish_class(g);
            return 0;
        }
    }
}

bool used(const flat_growth *g, int32_t f) { return int_hash_find(g->used_seeds, f) != 0; }

bool free_seed(const flat_growth *g, int32_t f) { return !g->context->faces[f].klass && !used(g, f); }

// Step 8: the next seed, 0 when none is left.
int next_seed(flat_growth *g, int32_t *seed_out)
{
    mesh2cad_context *context = g->context;
    *seed_out = 0;
    for (int32_t i = 0; i < g->refused->count; ++i) {
        const int32_t f = g->refused->data[i];
        if (!context->faces[f].klass && !append(g->seeds, f)) return -5;
    }
    g->refused->count = 0;
    while (g->seeds->count > 0) {
        const int32_t f = g->seeds->data[--g->seeds->count];
        if (!append(g->refused, f)) return -5;
        if (free_seed(g, f)) {
            *seed_out = f;
            return 0;
        }
    }
    int32_t s = 0;
    const int status = mesh2cad_flat_seed(context, &s);
    if (status || !s) return status;
    if (used(g, s)) {
        s = 0;
        for (int32_t f = 1; f <= context->face_count && !s; ++f)
            if (free_seed(g, f)) s = f;
    }
    *seed_out = s;
    return 0;
}

}  // namespace

mesh2cad_class *mesh2cad_new_flat_class(mesh2cad_context *context)
{
    auto *klass = nv_new_record<mesh2cad_class>();
    if (!klass) return nullptr;
    klass->kind = MESH2CAD_CLASS_FLAT;
    klass->faces = new_face_set();
    klass->vertex_map = new_vertex_map();
    klass->edge_map = new_edge_map();
    if (!klass->faces || !klass->vertex_map || !klass->edge_map ||
        flat_surface_reserve(klass, kMesh2cadFlatSetSize, kMesh2cadFlatSetSize) != 0) {
        mesh2cad_class_free(klass);
        return nullptr;
    }
    flat_surface *s = klass->flat;
    s->grid_u0 = s->grid_v0 = HUGE_VAL;
    s->u_max = s->v_max = -HUGE_VAL;
    klass->id = ++context->last_class_id;
    return klass;
}

int mesh2cad_number_groups(mesh2cad_context *context)
{
    for (int32_t f = 1; f <= context->face_count; ++f) context->faces[f].group = 0;
    context->group_count = 0;
    list_holder work{int_array_new(work_list_size(context))};
    if (!work.list) return -5;
    for (int32_t f = 1; f <= context->face_count; ++f) {
        if (context->faces[f].group) continue;
        const int status = spread_group(context, f, ++context->group_count, 0, work.list);
        if (status) return status;
    }
    return 0;
}

int mesh2cad_regroup(mesh2cad_context *context, int32_t f)
{
    const int32_t group = context->faces[f].group;
    list_holder work{int_array_new(work_list_size(context))};
    if (!work.list) return -5;
    // The faces of the group, reached over the edges that still spread it:
    // their followed lines get their feature bytes.
    int_array *list = work.list;
    const int32_t stamp = mesh2cad_next_stamp(context);
    int status = spread(context, f, list, [&](int32_t g) {
        mesh2cad_face *face = &context->faces[g];
        if (face->group != group || face->stamp == stamp) return false;
        face->stamp = stamp;
        return true;
    });
    if (status) return status;
    // Both ends of a followed line are marked vertices: the set is only
    // asked about the edges between two of them that are not marked yet.
    for (int32_t i = 0; i < list->count; ++i) {
        mesh2cad_face *face = &context->faces[list->data[i]];
        for (int k = 1; k <= 3; ++k) {
            const int32_t a = mesh2cad_edge_start(face, k), b = mesh2cad_edge_end(face, k);
            if (face->feature[k] || !mesh2cad_vertex_marked(context, a) || !mesh2cad_vertex_marked(context, b))
                continue;
            if (mesh2cad_edge_in(context->followed_lines, a, b)) face->feature[k] = 1;
        }
    }
    const int32_t limit = context->group_count;
    status = spread_group(context, f, limit + 1, limit, list);
    if (status) return status;
    context->group_count = limit + 1;
    return 0;
}

int mesh2cad_flat_seed(mesh2cad_context *context, int32_t *seed_out)
{
    *seed_out = 0;
    list_holder work{int_array_new(work_list_size(context))};
    if (!work.list) return -5;
    const int32_t stamp = mesh2cad_next_stamp(context);
    double best = -std::numeric_limits<double>::infinity();
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        if (face->klass || face->stamp == stamp) continue;
        const double area = seed_region_area(context, f, stamp, work.list);
        if (area < 0.0) return -5;
        if (area > best) {
            best = area;
            *seed_out = f;
        }
    }
    return 0;
}

int mesh2cad_class_fan_test(const mesh2cad_context *context, int32_t f, const mesh2cad_class *klass)
{
    const mesh2cad_face *face = &context->faces[f];
    for (int k = 1; k <= 3; ++k) {
        int32_t count = 0;
        int32_t g = face->adj[k], edge = face->adj_edge[k];
        // The cycle around the edge returns to the face; the bound only
        // guards against a broken cycle.
        for (int32_t steps = 0; g != 0 && g != f && steps < context->face_count; ++steps) {
            const mesh2cad_face *other = &context->faces[g];
            if (other->klass == klass) ++count;
            const int32_t next = other->adj[edge];
            edge = other->adj_edge[edge];
            g = next;
        }
        if (count > 1) return 1;
    }
    return 0;
}

int mesh2cad_class_backup(mesh2cad_class *klass)
{
    if (!klass->backup) {
        klass->backup = nv_new_record<mesh2cad_backup_record>();
        if (!klass->backup) return -5;
    }
    mesh2cad_backup_record *b = klass->backup;
    free_backup_copies(b);
    bool ok = true;
    if (klass->edge_map->edge_keys->count > 0) ok = (b->edge_map = edge_multimap_copy(klass->edge_map)) != nullptr;
    if (ok && klass->vertex_map->keys->count > 0) ok = (b->vertex_map = multimap_copy(klass->vertex_map)) != nullptr;
    if (ok && klass->faces->count > 0) ok = (b->faces = int_hash_copy(klass->faces)) != nullptr;
    const flat_surface *s = klass->flat;
    if (ok) {
        b->vertices = nv_dup_array(s->vertices, static_cast<size_t>(s->vertex_count) + 1, &ok);
        b->vertex_count = b->vertex_capacity = ok ? s->vertex_count : 0;
    }
    b->perimeter = klass->perimeter;
    pair_map_free(klass->added_faces);
    klass->added_faces = nullptr;
    if (ok) {
        klass->added_faces = int_value_index_new(kMesh2cadAddedFacesBuckets, kMesh2cadAddedFacesBuckets);
        ok = klass->added_faces != nullptr;
    }
    if (!ok) return -5;
    d2d_triangulation *t = klass->triangulation;
    if (!t) return 0;
    d2d_free(t->backup);
    t->backup = nullptr;
    return d2d_save_backup(t) == 0 ? 0 : -5;
}

int mesh2cad_class_rollback(mesh2cad_context *context, mesh2cad_class *klass)
{
    mesh2cad_backup_record *b = klass->backup;
    if (!b || !drop_added_triangles(context, klass)) return -1;
    if (!restore_container(&klass->vertex_map, &b->vertex_map, new_vertex_map) ||
        !restore_container(&klass->edge_map, &b->edge_map, new_edge_map) ||
        !restore_container(&klass->faces, &b->faces, new_face_set))
        return -5;
    flat_surface *s = klass->flat;
    if (b->vertices) {
        std::swap(s->vertices, b->vertices);
        s->vertex_count = b->vertex_count;
        s->vertex_capacity = b->vertex_capacity;
    }
    klass->perimeter = b->perimeter;
    // The triangulation vertices of the layout vertices kept.
    klass->d2d_vertex_count = std::min(klass->d2d_vertex_count, s->vertex_count);
    free_backup_copies(b);
    pair_map_free(klass->added_faces);
    klass->added_faces = nullptr;
    return klass->triangulation ? d2d_restore_backup(klass->triangulation) : 0;
}

int mesh2cad_classify_flat(mesh2cad_context *context)
{
    flat_growth g;
    g.context = context;
    int status = create_work(&g);
    if (!status) status = mesh2cad_flat_seed(context, &g.seed);
    while (!status && g.seed) {
        status = build_class(&g);
        if (!status) status = next_seed(&g, &g.seed);
    }
    return status;
}
