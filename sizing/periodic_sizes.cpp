// Periodic size propagation and the marks of the faces to mesh again.
#include "sizing/periodic_sizes.h"

#include <algorithm>
#include <cmath>

#include "process/periodicity_model.h"
#include "suite/nv_memory.h"

namespace {

const periodicity_model *periodicity_of(const tarnel_process_cad *model)
{
    // The flag decides, not the pointer: a model without PROCESS_CAD_PERIODIC counts as not
    // periodic even if it holds a periodicity model. Callers take null as "nothing to do" and
    // return 0.
    return (model->flags & PROCESS_CAD_PERIODIC) ? model->periodicity : nullptr;
}

// Calls f(value) for the values of key number `row`, in the multimap's order.
template <class F>
void for_each_value(const multimap *map, int32_t row, F f)
{
    // Rows count from 1, so row 0, the answer for an unknown key, must not get here. Each row owns
    // buckets_per_key consecutive chain heads, and entry 0 ends a chain.
    const int32_t *heads = map->heads + static_cast<size_t>(row - 1) * map->buckets_per_key;
    for (int32_t b = 0; b < map->buckets_per_key; ++b)
        for (int32_t entry = heads[b]; entry; entry = map->next[entry]) f(map->values + entry * map->value_width);
}

// The first use of CAD edge `id`, or null when edge_faces does not know it.
const process_face_edge *first_use(const tarnel_process_cad *model, int32_t id)
{
    const int32_t row = model->edge_faces ? key_index_find(model->edge_faces->keys, &id) : 0;
    return row ? process_edge_occurrence(model, row, 1) : nullptr;
}

// The sizes the propagation takes the minimum of: the first value of an
// isotropic record, or each of the three sizes of an anisotropic one.
struct iso_sizes {
    static constexpr int count = 1;
    // Only this one value of an isotropic record is compared and written; the rest of the record
    // stays as it was.
    static float &size(aniso_size &record, int) { return record.dir1[0]; }
};
struct aniso_sizes {
    static constexpr int count = 3;
    static float &size(aniso_size &record, int c) { return record.h[c]; }
};

// One propagation over a model. Faces, edges and points run in that order on the same `sizes`, so
// each step starts from what the one before has lowered, and `change` gathers the maximum over all
// three.
template <class Sizes>
struct propagation {
    tarnel_process_cad *model;
    aniso_size *sizes;
    int32_t *marks;     // null in isotropic mode
    int32_t iteration;
    double change = 0.0;

    void write(int32_t node, int c, float value, bool mark)
    {
        float &h = Sizes::size(sizes[node], c);
        // The value is a minimum that includes the node's own size, so the decrease is not
        // negative: going from 2.0 to 1.5 gives (2.0 - 1.5) / 2.0 = 0.25. A zero size is left out
        // because it would be the divisor.
        if (h != 0.0f) change = std::max(change, (static_cast<double>(h) - value) / h);
        // The comparison needs the old size, so it must come before the assignment. With `mark`
        // set the node is marked even when its size stays the same.
        if (marks && (mark || h != value)) marks[node] = iteration;
        h = value;
    }

    // The nodes node(0) ... node(n - 1) all take their smallest size.
    template <class Node>
    void equalise(int32_t n, Node node)
    {
        // Each component has its own minimum, found over all nodes before any is written: sizes
        // (1, 4, 2) and (3, 2, 2) both become (1, 2, 2), which neither node had before.
        for (int c = 0; c < Sizes::count; ++c) {
            float m = HUGE_VALF;
            for (int32_t i = 0; i < n; ++i) m = std::min(m, Sizes::size(sizes[node(i)], c));
            for (int32_t i = 0; i < n; ++i) write(node(i), c, m, true);
        }
    }

    // 1. Faces whose mesh is their class's shared one.
    int faces(const periodicity_model *pm)
    {
        const multimap *classes = pm->face_class_members;
        if (!classes || !pm->face_index || model->face_count == 0) return 0;
        nv_scratch<const process_face *> members;
        // One buffer serves all classes, so it is sized for the largest possible one, every face
        // of the model.
        if (!members.allocate(static_cast<size_t>(model->face_count))) return -5;
        for (int32_t row = 1; row <= classes->keys->count; ++row) {
            int32_t count = 0;
            for_each_value(classes, row, [&](const int32_t *id) {
                const int32_t *index = int_value_index_find(pm->face_index, id);
                // The index is a position in model->faces, counted from 0. Ids that are unknown or
                // out of range are passed over without an error, unlike unknown edges in the next
                // step.
                if (!index || *index < 0 || *index >= model->face_count) return;
                const process_face *face = model->faces[*index];
                if (!(face->flags & PROCESS_FACE_PERIODIC_MESH) || !face->node_indices) return;
                // The first face admitted is the reference. Later ones must match both its total
                // and its boundary node count, or the position k below would not name
                // corresponding nodes in all of them.
                if (count > 0 && (face->node_index_count != members[0]->node_index_count ||
                                  face->mesh_store.boundary_node_count != members[0]->mesh_store.boundary_node_count))
                    return;
                // The bound protects the buffer should a class list more ids than the model has
                // faces.
                if (count < model->face_count) members[count++] = face;
            });
            if (count < 2) continue;
            const process_face *f0 = members[0];
            // The walk starts behind the boundary nodes, which come first in node_indices; here
            // only interior nodes are made equal.
            for (int32_t k = f0->mesh_store.boundary_node_count; k < f0->node_index_count; ++k)
                equalise(count, [&](int32_t i) { return members[i]->node_indices[k]; });
        }
        return 0;
    }

    // 2. Edges, node by node along the first use of each member.
    int edges(const periodicity_model *pm)
    {
        const multimap *classes = pm->edge_class_members;
        if (!classes) return 0;
        int status = 0;
        nv_scratch<const process_face_edge *> members;
        for (int32_t row = 1; row <= classes->keys->count && status == 0; ++row) {
            const int32_t n = multimap_count(classes, row);
            if (n < 2) continue;
            if (!members.allocate(static_cast<size_t>(n))) return -5;
            int32_t count = 0;
            for_each_value(classes, row, [&](const int32_t *id) {
                // The lambda can't leave the walk, so a missing use is noted in `status`. The
                // class is then skipped below and the loop condition ends the step with -1;
                // classes already handled keep their new sizes.
                const process_face_edge *use = first_use(model, *id);
                if (!use) {
                    status = -1;
                    return;
                }
                if (!use->node_indices || (count > 0 && use->node_count != members[0]->node_count)) return;
                members[count++] = use;
            });
            if (status != 0 || count < 2) continue;
            const process_face_edge *e0 = members[0];
            const int32_t m = e0->node_count;
            for (int32_t k = 0; k < m; ++k)
                equalise(count, [&](int32_t i) {
                    const process_face_edge *e = members[i];
                    // A member running against the first one is read from its far end: with m = 5,
                    // k = 1 pairs node 1 of e0 with node 3 of the other. The end nodes take part
                    // as well.
                    return e->node_indices[e == e0 || e->line_direction == e0->line_direction ? k : m - 1 - k];
                });
        }
        return status;
    }

    // 3. Points: the vertex nodes of one point class.
    int points(const periodicity_model *pm)
    {
        if (!pm->point_class || pm->point_class_count < 1) return 0;
        // Class numbers start at 1, so one extra group of slots keeps the indexing direct; class
        // 2, component 1 of three is slot 2 * 3 + 1 = 7.
        const size_t classes = static_cast<size_t>(pm->point_class_count) + 1;
        nv_scratch<float> smallest;
        if (!smallest.allocate(classes * Sizes::count)) return -5;
        std::fill(smallest.data(), smallest.data() + smallest.size(), HUGE_VALF);
        // Gives 0 for a vertex whose point has no class or a class number out of range, which both
        // loops below take as "leave alone".
        auto class_of = [&](int32_t v) {
            int32_t c = 0;
            if (!int_map_find(pm->point_class, model->vertices[v].point_id, &c) || c < 1 ||
                c > pm->point_class_count)
                return 0;
            return c;
        };
        // Vertex v is also position v of the node table, so the loops must stay within both
        // counts.
        const int32_t vertices = std::min(model->vertex_count, model->node_count);
        for (int32_t v = 0; v < vertices; ++v)
            if (const int32_t c = class_of(v))
                for (int s = 0; s < Sizes::count; ++s)
                    smallest[c * Sizes::count + s] = std::min(smallest[c * Sizes::count + s], Sizes::size(sizes[v], s));
        // A second pass is needed because a class minimum is known only once all vertices have
        // been seen. With `mark` false, a vertex already at the minimum gets no new mark.
        for (int32_t v = 0; v < vertices; ++v)
            if (const int32_t c = class_of(v))
                for (int s = 0; s < Sizes::count; ++s) write(v, s, smallest[c * Sizes::count + s], false);
        return 0;
    }

    // The first failing step ends the run: later steps are skipped and no message is sent, but
    // sizes already written stay.
    int run()
    {
        const periodicity_model *pm = periodicity_of(model);
        if (!pm) return 0;
        int status = faces(pm);
        if (status == 0) status = edges(pm);
        if (status == 0) status = points(pm);
        if (status == 0) tarnel_process_messagef(model->process, 0, "pmove max : %lf\n", change);
        return status;
    }
};

}  // namespace

int periodic_propagate_iso(tarnel_process_cad *model, aniso_size *sizes, double *change)
{
    propagation<iso_sizes> p{model, sizes, nullptr, 0};
    // The caller's change is set after a failure too, and then covers the nodes written up to that
    // point.
    const int status = p.run();
    *change = p.change;
    return status;
}

int periodic_propagate_aniso(tarnel_process_cad *model, aniso_size *sizes, int32_t *marks, int32_t iteration,
                             double *change)
{
    propagation<aniso_sizes> p{model, sizes, marks, iteration};
    const int status = p.run();
    *change = p.change;
    return status;
}

int mark_faces_for_remeshing(tarnel_process_cad *model)
{
    if (model->face_count == 0 || !model->edge_faces) return 0;
    for (int32_t row = 1; row <= model->edge_faces->keys->count; ++row) {
        const int32_t uses = multimap_count(model->edge_faces, row);
        for (int32_t i = 1; i <= uses; ++i) {
            process_face_edge *use = process_edge_occurrence(model, row, i);
            // Ends the uses of this edge only, not the loop over edges. If use 1 is unmarked, a
            // marked use 2 doesn't get its face marked.
            if (!use || !(use->flags & PROCESS_EDGE_TO_DISCRETISE)) break;
            use->face->flags |= PROCESS_FACE_TO_MESH;
        }
    }
    return 0;
}

int mark_periodic_faces_for_remeshing(tarnel_process_cad *model)
{
    const periodicity_model *pm = periodicity_of(model);
    // Not even mark_faces_for_remeshing runs for a model that is not periodic; a caller that needs
    // those marks has to call it itself.
    if (!pm) return 0;
    // 1. Edge classes.
    if (const multimap *classes = pm->edge_class_members) {
        for (int32_t row = 1; row <= classes->keys->count; ++row) {
            bool marked = false, missing = false;
            for_each_value(classes, row, [&](const int32_t *id) {
                const process_face_edge *use = first_use(model, *id);
                if (!use) missing = true;
                else if (use->flags & PROCESS_EDGE_TO_DISCRETISE) marked = true;
            });
            // Tested before this class is changed, so the second walk can rely on edge_faces and a
            // valid row for each member. Marks set for earlier classes remain.
            if (missing) return -1;
            if (!marked) continue;
            // Marks every use of every member, so that mark_faces_for_remeshing, which stops at
            // the first unmarked use, gets through to all their faces.
            for_each_value(classes, row, [&](const int32_t *id) {
                const int32_t edge_row = key_index_find(model->edge_faces->keys, id);
                const int32_t uses = multimap_count(model->edge_faces, edge_row);
                for (int32_t i = 1; i <= uses; ++i)
                    if (process_face_edge *use = process_edge_occurrence(model, edge_row, i))
                        use->flags |= PROCESS_EDGE_TO_DISCRETISE;
            });
        }
    }
    // 2. Their faces.
    mark_faces_for_remeshing(model);
    // 3. Face classes.
    if (!pm->face_class || pm->face_class_count < 1) return 0;
    nv_scratch<uint8_t> marked;
    if (!marked.allocate(static_cast<size_t>(pm->face_class_count) + 1)) return -5;
    auto class_of = [&](const process_face *face) {
        int32_t c = 0;
        if (!int_map_find(pm->face_class, face->id, &c) || c < 1 || c > pm->face_class_count) return 0;
        return c;
    };
    // Classes are collected in full before any mark is spread; a single loop would miss the
    // members that come before the first marked face.
    for (int32_t i = 0; i < model->face_count; ++i)
        if (model->faces[i]->flags & PROCESS_FACE_TO_MESH)
            if (const int32_t c = class_of(model->faces[i])) marked[c] = 1;
    for (int32_t i = 0; i < model->face_count; ++i)
        if (const int32_t c = class_of(model->faces[i]))
            if (marked[c]) model->faces[i]->flags |= PROCESS_FACE_TO_MESH;
    return 0;
}
