// The conversion of the context into the output mesh, its reports, and the
// vertex-location queries.
#include "postproc/mpp_output.h"

#include <algorithm>
#include <numeric>
#include <type_traits>

#include "common/parallel.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "postproc/mpp_internal.h"
#include "suite/mesh_internal.h"

namespace {

// Message codes of the conversion's warnings.
constexpr int32_t MPP_CODE_OFF_GEOMETRY = 8111;
constexpr int32_t MPP_CODE_INVALID_QUAD = 8424;
constexpr int32_t MPP_CODE_INVALID_TRIANGLE = 8425;

bool is_output_edge(const mpp_edge &e) { return mpp_edge_live(e) && (mpp_level(e.flags) != 0 || e.tag != 0); }

// An id map of count + 1 entries of which only entry 0 (unused, 0) is set:
// for a map whose every other entry its filler writes.
uint32_t *new_filled_ids(int32_t count)
{
    auto *ids = static_cast<uint32_t *>(norvane_malloc((static_cast<size_t>(count) + 1) * sizeof(uint32_t)));
    if (ids) ids[0] = 0;
    return ids;
}

// What an output entity carries besides its vertices.
struct entity_attributes {
    int32_t tag;
    int32_t periodic_id;
    int32_t required;
};

entity_attributes attributes_of(const mpp_context *ctx, uint32_t tag, uint32_t periodic_id, uint32_t flags)
{
    entity_attributes a;
    a.tag = (ctx->option_flags & MPP_CLEAR_TAGS) ? 0 : static_cast<int32_t>(tag);
    a.periodic_id = static_cast<int32_t>(periodic_id);
    a.required = (mpp_level(flags) == MPP_LEVEL_REQUIRED && !(ctx->option_flags & MPP_CLEAR_REQUIRED)) ? 1 : 0;
    return a;
}

// The setters of one kind of output entity.
struct entity_setters {
    int (*tag)(norvane_mesh *, int32_t, int32_t);
    int (*periodic_id)(norvane_mesh *, int32_t, int32_t);
    int (*required)(norvane_mesh *, int32_t, int32_t);
};

const entity_setters vertex_setters = {norvane_mesh_set_vertex_tag, norvane_mesh_set_vertex_periodic_id,
                                       norvane_mesh_set_vertex_required_property};
const entity_setters edge_setters = {norvane_mesh_set_edge_tag, norvane_mesh_set_edge_periodic_id,
                                     norvane_mesh_set_edge_required_property};
const entity_setters triangle_setters = {norvane_mesh_set_triangle_tag, norvane_mesh_set_triangle_periodic_id,
                                         norvane_mesh_set_triangle_required_property};
const entity_setters quadrangle_setters = {norvane_mesh_set_quadrangle_tag, norvane_mesh_set_quadrangle_periodic_id,
                                           norvane_mesh_set_quadrangle_required_property};

// Tag, periodic id (only when periodic ids go out) and required property.
int set_attributes(const mpp_context *ctx, norvane_mesh *mesh, const entity_setters &set, int32_t id,
                   const entity_attributes &a)
{
    int status = set.tag(mesh, id, a.tag);
    if (!status && (ctx->option_flags & MPP_PERIODIC_IDS)) status = set.periodic_id(mesh, id, a.periodic_id);
    if (!status) status = set.required(mesh, id, a.required);
    return status;
}

// Renumbers n nodes; false when one of them is not an output vertex.
bool renumber(const uint32_t *old_to_new, const uint32_t *nodes, int n, int32_t *out)
{
    for (int i = 0; i < n; ++i) {
        if (nodes[i] == 0 || !(out[i] = static_cast<int32_t>(old_to_new[nodes[i]]))) return false;
    }
    return true;
}

// The conversion cuts each kind of entity into ranges of this many
// entities at least, at most this many ranges per kind (a fixed cut: the
// output never depends on the thread count).
constexpr int32_t OUTPUT_CHUNK_ITEMS = 4096;
constexpr int32_t OUTPUT_MAX_CHUNKS = 64;

// The step between the tasks taken one after the other on several
// threads, in thousandths of the task count (near the golden ratio: any
// few consecutive ones then lie well apart).
constexpr int32_t OUTPUT_SPREAD_PER_MILLE = 618;

enum output_kind : int32_t { OUTPUT_VERTICES, OUTPUT_EDGES, OUTPUT_ELEMENTS, OUTPUT_KINDS };

// A live vertex at a ghost end of an imported discretization.
bool is_ghost_end(const mpp_vertex &v) { return mpp_vertex_live(v) && (v.flags & MPP_DISCRETIZATION_END); }

// The non-zero original ids of the CAD edges under the build's locations of
// the live level-3 edges around vertex i (from 0), appended to the list.
int collect_unkept_at(mpp_context *ctx, int32_t i, int_array *list)
{
    int status = 0;
    mpp_detail::any_value(ctx->vertex_edges, i + 1, [&](int32_t id) {
        const mpp_edge &e = *mpp_edge_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_edge_live(e) || mpp_level(e.flags) != MPP_LEVEL_REQUIRED) return false;
        for (int32_t k = 0; k < e.initial_location_count && k < e.location_count && !status; ++k) {
            const mpp_edge_location &loc = ctx->edge_locations[e.locations[k]];
            if (loc.kind != MPP_EDGE_ON_CAD_EDGE) continue;
            auto *edge = static_cast<norvane_cad_edge *>(loc.entity);
            int32_t n = 0;
            if ((status = norvane_cad_edge_get_original_id_count(edge, &n))) break;
            for (int32_t j = 1; j <= n && !status; ++j) {
                int32_t original = 0;
                if ((status = norvane_cad_edge_get_original_id(edge, j, &original))) break;
                if (original != 0 && !int_array_append(list, original)) status = -5;
            }
        }
        return status != 0;
    });
    return status;
}

int element_class(const mpp_element &el)
{
    if (!mpp_element_live(el)) return -1;
    return el.vertex_count == 3 ? 0 : (el.vertex_count == 4 ? 1 : -1);
}

// The output numbering of the vertices, edges and elements, in context
// order, computed on ranges: the ranges of every kind make one list of
// tasks that run together; each task counts its entities of each class
// (triangles and quadrangles are the two classes of the elements), the
// counts become the tasks' first numbers in task order, and each task
// numbers its entities from its own.  A kind left out has no tasks.  A task
// writes every entry of its range in the maps of its kind (0 for an entity
// of the other class or not written), so that the maps need no clearing.
struct output_numbering {
    struct task {
        output_kind kind;
        int32_t begin, end;
        uint32_t first[2];  // entities of each class before the task
        uint32_t count[2];  // and in the task: its numbers are first + 1 to first + count
    };
    const mpp_context *ctx;
    task tasks[OUTPUT_KINDS * OUTPUT_MAX_CHUNKS];
    int32_t task_count = 0;
    uint32_t total[OUTPUT_KINDS][2] = {};
    uint32_t *ids[OUTPUT_KINDS][2] = {};  // entity id -> number (entry 0 unused); null for a class not met
    // On several threads, the class of every entity (from 0) as the count
    // found it, so that the numbering reads a byte per entity instead of
    // the entity's record; null when it could not be made.
    int8_t *classes[OUTPUT_KINDS] = {};
    int32_t kind_count[OUTPUT_KINDS] = {};

    ~output_numbering()
    {
        for (int8_t *kept : classes) norvane_free(kept);
    }

    void add_kind(output_kind kind, int32_t n)
    {
        kind_count[kind] = n;
        const int32_t chunks = nv_chunk_count(n, OUTPUT_CHUNK_ITEMS, OUTPUT_MAX_CHUNKS);
        for (int32_t c = 0; c < chunks && n > 0; ++c)
            tasks[task_count++] =
                task{kind, nv_chunk_begin(n, chunks, c), nv_chunk_begin(n, chunks, c + 1), {0, 0}, {0, 0}};
    }

    // The class (0 or 1) of the entity of kind K at index i, -1 when it is
    // not written.
    template <output_kind K>
    int class_of(int32_t i) const
    {
        if constexpr (K == OUTPUT_VERTICES) return mpp_vertex_live(ctx->vertices[i]) ? 0 : -1;
        if constexpr (K == OUTPUT_EDGES) return is_output_edge(ctx->edges[i]) ? 0 : -1;
        if constexpr (K == OUTPUT_ELEMENTS) return element_class(ctx->elements[i]);
    }

    // f(kind) with the task's kind as a compile-time constant, so that the
    // loops over entities are made for each kind.
    template <class F>
    static int with_kind(output_kind kind, F &&f)
    {
        switch (kind) {
            case OUTPUT_VERTICES: return f(std::integral_constant<output_kind, OUTPUT_VERTICES>{});
            case OUTPUT_EDGES: return f(std::integral_constant<output_kind, OUTPUT_EDGES>{});
            default: return f(std::integral_constant<output_kind, OUTPUT_ELEMENTS>{});
        }
    }

    // Runs f(task) on every task, on up to `threads` threads; the status of
    // the first failing task in task order.  On several threads the c-th
    // task taken is task c * step mod task_count, the step about 0.618 of
    // the task count and prime to it: the tasks that run at the same time
    // then lie far apart in their arrays, and the pages that their writes
    // bring in lie in different page tables, whose locks the faults take.
    template <class F>
    int on_tasks(int32_t threads, F &f)
    {
        struct spread_run {
            F *f;
            int32_t step, count;
            int statuses[OUTPUT_KINDS * OUTPUT_MAX_CHUNKS];
        } run{&f, threads < 2 ? 1 : spread_step(task_count), task_count, {}};
        (void)nv_parallel_ranges(
            threads, task_count, task_count,
            [](void *argument, int32_t, int32_t begin, int32_t end) {
                auto &r = *static_cast<spread_run *>(argument);
                for (int32_t c = begin; c < end; ++c) {
                    const int32_t t = static_cast<int32_t>(static_cast<int64_t>(c) * r.step % r.count);
                    r.statuses[t] = (*r.f)(t);
                }
                return 0;
            },
            &run);  // never fails: each task keeps its status
        for (int32_t t = 0; t < task_count; ++t)
            if (run.statuses[t]) return run.statuses[t];
        return 0;
    }

    // The smallest step from OUTPUT_SPREAD_PER_MILLE of n on that is prime
    // to n (1 for n up to 2).
    static int32_t spread_step(int32_t n)
    {
        if (n <= 2) return 1;
        int32_t step = std::max<int32_t>(1, n * OUTPUT_SPREAD_PER_MILLE / 1000);
        while (std::gcd(step, n) != 1) ++step;
        return step;
    }

    // Numbers the task's entities from its first numbers; their count per
    // class into `seen`.
    template <output_kind K>
    void number_task(const task &k, uint32_t seen[2])
    {
        uint32_t next[2] = {k.first[0], k.first[1]};
        uint32_t *const out[2] = {ids[K][0], ids[K][1]};
        const int8_t *const kept = classes[K];
        for (int32_t i = k.begin; i < k.end; ++i) {
            const int c = kept ? kept[i] : class_of<K>(i);
            out[0][i + 1] = c == 0 ? ++next[0] : 0;
            if (out[1]) out[1][i + 1] = c == 1 ? ++next[1] : 0;
        }
        seen[0] = next[0] - k.first[0];
        seen[1] = next[1] - k.first[1];
    }

    // Every task numbered into the maps (set before) with the totals.  On
    // one thread the tasks run in order, each from the totals of those
    // before it; on several, every task counts first.
    int run(int32_t threads)
    {
        if (threads < 2) {
            for (int32_t t = 0; t < task_count; ++t) {
                task &k = tasks[t];
                k.first[0] = total[k.kind][0];
                k.first[1] = total[k.kind][1];
                uint32_t seen[2] = {0, 0};
                with_kind(k.kind, [&](auto kind) {
                    number_task<decltype(kind)::value>(k, seen);
                    return 0;
                });
                k.count[0] = seen[0];
                k.count[1] = seen[1];
                total[k.kind][0] += seen[0];
                total[k.kind][1] += seen[1];
            }
            return 0;
        }
        // Without room for the classes the numbering reads the records again.
        for (int kind = 0; kind < OUTPUT_KINDS; ++kind)
            if (kind_count[kind] > 0)
                classes[kind] = static_cast<int8_t *>(norvane_malloc(static_cast<size_t>(kind_count[kind])));
        auto count = [this](int32_t t) {
            task &k = tasks[t];
            return with_kind(k.kind, [&](auto kind) {
                uint32_t seen[2] = {0, 0};
                int8_t *const kept = classes[k.kind];
                for (int32_t i = k.begin; i < k.end; ++i) {
                    const int c = class_of<decltype(kind)::value>(i);
                    if (kept) kept[i] = static_cast<int8_t>(c);
                    if (c >= 0) ++seen[c];
                }
                k.first[0] = seen[0];
                k.first[1] = seen[1];
                return 0;
            });
        };
        if (const int status = on_tasks(threads, count)) return status;
        for (int32_t t = 0; t < task_count; ++t)
            for (int c = 0; c < 2; ++c) {
                const uint32_t seen = tasks[t].first[c];
                tasks[t].first[c] = total[tasks[t].kind][c];
                tasks[t].count[c] = seen;
                total[tasks[t].kind][c] += seen;
            }
        auto number = [this](int32_t t) {
            const task &k = tasks[t];
            uint32_t seen[2] = {0, 0};
            return with_kind(k.kind, [&](auto kind) {
                number_task<decltype(kind)::value>(k, seen);
                return 0;
            });
        };
        const int status = on_tasks(threads, number);
        for (int8_t *&kept : classes) {
            norvane_free(kept);
            kept = nullptr;
        }
        return status;
    }
};

// The three output id maps of the numbering (edges, triangles,
// quadrangles), each with one entry per entity id; 0 or -5 (none made).
int new_entity_maps(const mpp_context *ctx, output_numbering *numbering)
{
    uint32_t *edges = new_filled_ids(ctx->edge_count);
    uint32_t *triangles = new_filled_ids(ctx->element_count);
    uint32_t *quadrangles = new_filled_ids(ctx->element_count);
    if (!triangles || !quadrangles || !edges) {
        norvane_free(triangles);
        norvane_free(quadrangles);
        norvane_free(edges);
        return -5;
    }
    numbering->ids[OUTPUT_EDGES][0] = edges;
    numbering->ids[OUTPUT_ELEMENTS][0] = triangles;
    numbering->ids[OUTPUT_ELEMENTS][1] = quadrangles;
    return 0;
}

// Hands the numbering's entity maps to the context (in place of its own).
void take_entity_maps(mpp_context *ctx, output_numbering *numbering)
{
    norvane_free(ctx->edge_output_ids);
    norvane_free(ctx->triangle_output_ids);
    norvane_free(ctx->quadrangle_output_ids);
    ctx->edge_output_ids = numbering->ids[OUTPUT_EDGES][0];
    ctx->triangle_output_ids = numbering->ids[OUTPUT_ELEMENTS][0];
    ctx->quadrangle_output_ids = numbering->ids[OUTPUT_ELEMENTS][1];
    numbering->ids[OUTPUT_EDGES][0] = numbering->ids[OUTPUT_ELEMENTS][0] = numbering->ids[OUTPUT_ELEMENTS][1] = nullptr;
}

void free_entity_maps(output_numbering *numbering)
{
    norvane_free(numbering->ids[OUTPUT_EDGES][0]);
    norvane_free(numbering->ids[OUTPUT_ELEMENTS][0]);
    norvane_free(numbering->ids[OUTPUT_ELEMENTS][1]);
}

// The conversion's working state: the mesh, the old-to-new vertex map and
// the numbering.  Every entity is numbered before any is written, so that
// the writes run on the numbering's tasks, each entity at its own number.
struct conversion {
    mpp_context *ctx;
    norvane_mesh *mesh;
    uint32_t *old_to_new;
    output_numbering numbering{};

    ~conversion() { free_entity_maps(&numbering); }

    int number()
    {
        numbering.ctx = ctx;
        numbering.add_kind(OUTPUT_VERTICES, ctx->vertex_count);
        numbering.add_kind(OUTPUT_EDGES, ctx->edge_count);
        numbering.add_kind(OUTPUT_ELEMENTS, ctx->element_count);
        const int status = new_entity_maps(ctx, &numbering);
        numbering.ids[OUTPUT_VERTICES][0] = old_to_new;
        return status ? status : numbering.run(ctx->thread_count);
    }

    // The mesh's counts, its entities left for the write tasks to clear
    // (each clears the numbers it writes), and the output vertices'
    // sources, each written by its vertex.
    int set_counts()
    {
        const uint32_t vertices = numbering.total[OUTPUT_VERTICES][0];
        norvane_free(ctx->output_vertex_source);
        ctx->output_vertex_count = 0;
        ctx->output_vertex_source = new_filled_ids(static_cast<int32_t>(vertices));
        if (!ctx->output_vertex_source) return -5;
        int status = nv_mesh_set_count_uncleared(mesh, NV_MESH_VERTICES, static_cast<int32_t>(vertices));
        if (!status)
            status = nv_mesh_set_count_uncleared(mesh, NV_MESH_EDGES, static_cast<int32_t>(numbering.total[OUTPUT_EDGES][0]));
        if (!status)
            status = nv_mesh_set_count_uncleared(mesh, NV_MESH_TRIANGLES,
                                                 static_cast<int32_t>(numbering.total[OUTPUT_ELEMENTS][0]));
        if (!status)
            status = nv_mesh_set_count_uncleared(mesh, NV_MESH_QUADRANGLES,
                                                 static_cast<int32_t>(numbering.total[OUTPUT_ELEMENTS][1]));
        return status;
    }

    // Clears the output entities that the task numbered.
    int clear_task(const output_numbering::task &k)
    {
        const nv_mesh_kind kinds[OUTPUT_KINDS][2] = {{NV_MESH_VERTICES, NV_MESH_VERTICES},
                                                    {NV_MESH_EDGES, NV_MESH_EDGES},
                                                    {NV_MESH_TRIANGLES, NV_MESH_QUADRANGLES}};
        const int classes = k.kind == OUTPUT_ELEMENTS ? 2 : 1;
        for (int c = 0; c < classes; ++c)
            if (k.count[c] > 0)
                if (const int status = nv_mesh_clear_entities(mesh, kinds[k.kind][c], static_cast<int32_t>(k.first[c]) + 1,
                                                              static_cast<int32_t>(k.count[c])))
                    return status;
        return 0;
    }

    // A live vertex, and its output vertex's source.
    int write_vertex(int32_t i)
    {
        const mpp_vertex &v = ctx->vertices[i];
        const int32_t id = static_cast<int32_t>(old_to_new[i + 1]);
        if (!id) return 0;
        ctx->output_vertex_source[id] = static_cast<uint32_t>(i + 1);
        const int status = norvane_mesh_set_vertex_coordinates(mesh, id, v.xyz);
        return status ? status
                      : set_attributes(ctx, mesh, vertex_setters, id, attributes_of(ctx, v.tag, v.periodic_id, v.flags));
    }

    int write_edge(int32_t i)
    {
        const mpp_edge &e = ctx->edges[i];
        const int32_t id = static_cast<int32_t>(ctx->edge_output_ids[i + 1]);
        if (!id) return 0;
        int32_t ends[2];
        renumber(old_to_new, e.vertices, 2, ends);
        int status = norvane_mesh_set_edge_vertices(mesh, id, ends);
        if (!status && ctx->element_order == 2) {
            uint32_t mid = e.mid_node ? e.mid_node : mpp_edge_mid_node(ctx, e.vertices);
            int32_t node = 0;
            if (mid && renumber(old_to_new, &mid, 1, &node))
                status = norvane_mesh_set_edge_extra_vertices(mesh, id, NORVANE_MESH_EXTRA_EDGE_P2, &node);
        }
        if (!status) status = set_attributes(ctx, mesh, edge_setters, id, attributes_of(ctx, e.tag, e.periodic_id, e.flags));
        return status;
    }

    int write_element(int32_t i)
    {
        const mpp_element &el = ctx->elements[i];
        const int kind = element_class(el);
        if (kind < 0) return 0;
        const bool triangle = kind == 0;
        const int32_t id =
            static_cast<int32_t>(triangle ? ctx->triangle_output_ids[i + 1] : ctx->quadrangle_output_ids[i + 1]);
        int32_t corners[4] = {0, 0, 0, 0};
        renumber(old_to_new, el.vertices, el.vertex_count, corners);
        int status = triangle ? norvane_mesh_set_triangle_vertices(mesh, id, corners)
                              : norvane_mesh_set_quadrangle_vertices(mesh, id, corners);
        if (!status && ctx->element_order == 2) {
            uint32_t nodes[5] = {el.mid_nodes[0], el.mid_nodes[1], el.mid_nodes[2], el.mid_nodes[3], el.centre_node};
            if (triangle) nodes[3] = 0;
            int32_t extra[5];
            if (triangle && renumber(old_to_new, nodes, 3, extra))
                status = norvane_mesh_set_triangle_extra_vertices(mesh, id, NORVANE_MESH_EXTRA_TRIANGLE_P2, extra);
            else if (!triangle && renumber(old_to_new, nodes, 5, extra))
                status = norvane_mesh_set_quadrangle_extra_vertices(mesh, id, NORVANE_MESH_EXTRA_QUADRANGLE_Q2, extra);
        }
        if (!status)
            status = set_attributes(ctx, mesh, triangle ? triangle_setters : quadrangle_setters, id,
                                    attributes_of(ctx, el.tag, el.periodic_id, el.flags));
        return status;
    }

    // Every entity cleared and written at its number, on the numbering's
    // tasks; the status of the first failing entity of the first failing
    // task.
    int write()
    {
        auto write_task = [this](int32_t t) {
            const output_numbering::task &k = numbering.tasks[t];
            if (const int status = clear_task(k)) return status;
            return output_numbering::with_kind(k.kind, [&](auto kind) {
                constexpr output_kind K = decltype(kind)::value;
                for (int32_t i = k.begin; i < k.end; ++i) {
                    int status = 0;
                    if constexpr (K == OUTPUT_VERTICES) status = write_vertex(i);
                    if constexpr (K == OUTPUT_EDGES) status = write_edge(i);
                    if constexpr (K == OUTPUT_ELEMENTS) status = write_element(i);
                    if (status) return status;
                }
                return 0;
            });
        };
        return numbering.on_tasks(ctx->thread_count, write_task);
    }

    int run()
    {
        int status = number();
        if (!status && ctx->off_geometry_vertices) status = mpp_report_off_geometry_vertices(ctx, old_to_new);
        if (status) return status;
        take_entity_maps(ctx, &numbering);
        status = set_counts();
        if (!status) status = write();
        if (status) return status;
        ctx->output_vertex_count = static_cast<int32_t>(numbering.total[OUTPUT_VERTICES][0]);
        if (ctx->invalid_jacobian_elements) status = mpp_report_invalid_jacobians(ctx);
        return status;
    }
};

// The i-th location of `kind` of an output vertex (i from 1), or its count
// when `i` is 0: null with the status on failure.
const mpp_vertex_location *output_location(mpp_context *ctx, int32_t vertex, uint8_t kind, int32_t i,
                                           int32_t *count, int *status)
{
    *status = -1;
    if (!ctx || !ctx->output_vertex_source || vertex < 1 || vertex > ctx->output_vertex_count) return nullptr;
    const mpp_vertex *v = mpp_vertex_of(ctx, ctx->output_vertex_source[vertex]);
    int32_t seen = 0;
    for (int16_t k = 0; k < v->location_count; ++k) {
        const mpp_vertex_location &loc = ctx->vertex_locations[v->locations[k]];
        if (loc.kind != kind) continue;
        if (++seen == i) {
            *status = 0;
            return &loc;
        }
    }
    if (count) {
        *count = seen;
        *status = 0;
    }
    return nullptr;
}

int location_count(mpp_context *ctx, int32_t vertex, uint8_t kind, int32_t *count)
{
    if (!count) return -1;
    int status = -1;
    output_location(ctx, vertex, kind, 0, count, &status);
    return status;
}

// The answer of the i-th location: the entity and parameters on the
// original geometry once the exact projection set them, else the
// location's own with flag 0.  -1 when there is no such location or no
// entity to hand out.
template <class Entity>
int location_answer(mpp_context *ctx, int32_t vertex, uint8_t kind, int32_t i, Entity **entity, double *params,
                    int n_params, int32_t *exact)
{
    if (!entity || !exact || (n_params > 0 && !params) || i < 1) return -1;
    int status = -1;
    const mpp_vertex_location *loc = output_location(ctx, vertex, kind, i, nullptr, &status);
    if (!loc) return -1;
    const bool projected = loc->exact_entity != nullptr;
    void *answer = projected ? loc->exact_entity : loc->entity;
    if (!answer) return -1;
    *entity = static_cast<Entity *>(answer);
    for (int k = 0; k < n_params; ++k) params[k] = projected ? loc->exact_params[k] : loc->params[k];
    *exact = (projected && (loc->flags & MPP_EXACT)) ? 1 : 0;
    return 0;
}

}  // namespace

int mpp_to_mesh(mpp_context *ctx, norvane_mesh **mesh)
{
    if (!mesh) return -1;
    *mesh = nullptr;
    if (!ctx) return -1;
    norvane_mesh *m = norvane_mesh_new_in_memory(ctx->context);
    if (!m) return -5;
    conversion c{ctx, m, new_filled_ids(ctx->vertex_count)};
    const int status = c.old_to_new ? c.run() : -5;
    norvane_free(c.old_to_new);
    if (status) {
        norvane_mesh_delete(m);
        return status;
    }
    *mesh = m;
    return 0;
}

int mpp_number_output_entities(mpp_context *ctx)
{
    output_numbering numbering{};
    numbering.ctx = ctx;
    numbering.add_kind(OUTPUT_EDGES, ctx->edge_count);
    numbering.add_kind(OUTPUT_ELEMENTS, ctx->element_count);
    int status = new_entity_maps(ctx, &numbering);
    if (!status) status = numbering.run(ctx->thread_count);
    if (!status) take_entity_maps(ctx, &numbering);
    free_entity_maps(&numbering);
    return status;
}

int mpp_report_off_geometry_vertices(mpp_context *ctx, const uint32_t *old_to_new)
{
    if (!ctx || !ctx->off_geometry_vertices || !old_to_new) return -1;
    int_hash *set = ctx->off_geometry_vertices;
    for (int32_t e = 1; e <= set->count; ++e) {
        const int32_t v = set->keys[e];
        const int32_t id = (v >= 1 && v <= ctx->vertex_count) ? static_cast<int32_t>(old_to_new[v]) : 0;
        mpp_report(ctx, MPP_CODE_OFF_GEOMETRY, id, "Node with id %i is not exactly on the geometry\n", id);
    }
    hash_free(set);
    ctx->off_geometry_vertices = nullptr;
    return 0;
}

int mpp_report_invalid_jacobians(mpp_context *ctx)
{
    if (!ctx || !ctx->invalid_jacobian_elements || !ctx->triangle_output_ids || !ctx->quadrangle_output_ids)
        return -1;
    int_array *list = ctx->invalid_jacobian_elements;
    for (int32_t k = 0; k < list->count; ++k) {
        const int32_t element = list->data[k];
        if (element < 1 || element > ctx->element_count) continue;
        if (mpp_element_of(ctx, static_cast<uint32_t>(element))->vertex_count == 3) {
            const int32_t id = static_cast<int32_t>(ctx->triangle_output_ids[element]);
            mpp_report(ctx, MPP_CODE_INVALID_TRIANGLE, id, "Triangle with id %i has an invalid jacobian\n", id);
        } else {
            const int32_t id = static_cast<int32_t>(ctx->quadrangle_output_ids[element]);
            mpp_report(ctx, MPP_CODE_INVALID_QUAD, id, "Quad with id %i has an invalid jacobian\n", id);
        }
    }
    int_array_free(list);
    ctx->invalid_jacobian_elements = nullptr;
    return 0;
}

// For each live vertex at a ghost end of an imported discretization, each
// live edge around it at level 3, each of the edge's locations from the
// build (the first initial_location_count) on a CAD edge: the CAD edge's
// non-zero original ids.
int mpp_collect_unkept_discretizations(mpp_context *ctx, int_array *list)
{
    if (!ctx || !list || !ctx->vertex_edges) return -1;
    // The ranges of vertices that hold a ghost end are found on the threads;
    // only those ranges are read, in vertex order, on this thread.
    const int32_t n = ctx->vertex_count;
    const int32_t chunks = nv_chunk_count(n, OUTPUT_CHUNK_ITEMS, OUTPUT_MAX_CHUNKS);
    struct ghost_scan {
        const mpp_context *ctx;
        bool holds[OUTPUT_MAX_CHUNKS];
    } scan{ctx, {}};
    (void)nv_parallel_ranges(
        ctx->thread_count, n, chunks,
        [](void *argument, int32_t chunk, int32_t begin, int32_t end) {
            auto &job = *static_cast<ghost_scan *>(argument);
            bool holds = false;
            for (int32_t i = begin; i < end && !holds; ++i) holds = is_ghost_end(job.ctx->vertices[i]);
            job.holds[chunk] = holds;
            return 0;
        },
        &scan);
    int status = 0;
    for (int32_t c = 0; c < chunks && !status; ++c)
        if (scan.holds[c])
            for (int32_t i = nv_chunk_begin(n, chunks, c); i < nv_chunk_begin(n, chunks, c + 1) && !status; ++i)
                if (is_ghost_end(ctx->vertices[i])) status = collect_unkept_at(ctx, i, list);
    return status;
}

// ---- Vertex-location queries ------------------------------------------------------

int mpp_get_vertex_location_on_edge_count(mpp_context *ctx, int32_t vertex, int32_t *count)
{
    return location_count(ctx, vertex, MPP_LOCATION_EDGE, count);
}

int mpp_get_vertex_location_on_edge(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_edge **edge, double *t,
                                    int32_t *exact)
{
    return location_answer(ctx, vertex, MPP_LOCATION_EDGE, i, edge, t, 1, exact);
}

int mpp_get_vertex_location_on_wire_count(mpp_context *ctx, int32_t vertex, int32_t *count)
{
    return location_count(ctx, vertex, MPP_LOCATION_WIRE, count);
}

int mpp_get_vertex_location_on_wire(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_wire **wire, double *t,
                                    int32_t *exact)
{
    return location_answer(ctx, vertex, MPP_LOCATION_WIRE, i, wire, t, 1, exact);
}

int mpp_get_vertex_location_on_face_count(mpp_context *ctx, int32_t vertex, int32_t *count)
{
    return location_count(ctx, vertex, MPP_LOCATION_FACE, count);
}

int mpp_get_vertex_location_on_face(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_face **face,
                                    double uv[2], int32_t *exact)
{
    return location_answer(ctx, vertex, MPP_LOCATION_FACE, i, face, uv, 2, exact);
}

int mpp_get_vertex_location_on_vertex_count(mpp_context *ctx, int32_t vertex, int32_t *count)
{
    return location_count(ctx, vertex, MPP_LOCATION_VERTEX, count);
}

int mpp_get_vertex_location_on_vertex(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_vertex **cad_vertex,
                                      int32_t *exact)
{
    return location_answer(ctx, vertex, MPP_LOCATION_VERTEX, i, cad_vertex, nullptr, 0, exact);
}
