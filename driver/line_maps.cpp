// Line maps and face maps: the size records (and, for face nodes, the model
// nodes and coordinates) of the nodes of line meshes and face meshes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/parallel.h"
#include "driver/line_sizes.h"
#include "driver/line_sizes_internal.h"
#include "norvane/alloc.h"
#include "sizing/aniso.h"
#include "sizing/edge_size.h"
#include "suite/nv_memory.h"

using namespace line_sizes;

namespace {

// How the computed lines get their node records: sample evaluates sizes at the nodes, interpolate
// reads the records stored with the line's class, and nothing leaves the node records untouched.
enum class map_mode { nothing, sample, interpolate };

// The choice depends on the pass and on PROCESS_CAD_STAGE_TOGGLE. With pass <= 1, a clear flag
// gives sample and a set flag gives nothing; in a later pass a clear flag gives interpolate and a
// set flag gives sample.
map_mode mode_of(const tarnel_process_cad *model)
{
    const bool after_faces = (model->flags & PROCESS_CAD_STAGE_TOGGLE) != 0;
    if (model->process->pass <= 1) return after_faces ? map_mode::nothing : map_mode::sample;
    return after_faces ? map_mode::sample : map_mode::interpolate;
}

const aniso_size &vertex_record(const tarnel_process_cad *model, int32_t vertex, bool snapshot)
{
    // The snapshot is an untyped array indexed by vertex like the vertices themselves. When there
    // is none, the request falls back to the vertex's current size, so callers need not check for
    // it.
    if (snapshot && model->vertex_data) return static_cast<const aniso_size *>(model->vertex_data)[vertex];
    return model->vertices[vertex].size;
}

// Interpolation of the backmap `record` at the interior nodes of a line mesh
// of n nodes with abscissas s; `metric` gives the anisotropic record of node
// k from the two samples around it.
template <class Metric>
int interpolate(tarnel_process_cad *model, const process_edge_class *record, int32_t n, const int32_t *nodes,
                const double *s, Metric metric)
{
    const tarnel_process_params *P = params_of(model);
    const int32_t m = record->line_map_count;
    // A class without stored samples is not an error: the node records stay as they were.
    if (m < 1 || !record->line_map_sizes || n < 1) return 0;
    const aniso_size *h = record->line_map_sizes;
    const double *a = record->line_map_values;
    // The end nodes take the first and last samples unchanged, whatever their abscissas. With n ==
    // 1 both writes hit the same node and the last sample stays.
    model->node_sizes[nodes[0]] = h[0];
    model->node_sizes[nodes[n - 1]] = h[m - 1];
    if (m < 2) {
        for (int32_t k = 1; k < n - 1; ++k) model->node_sizes[nodes[k]] = h[0];
        return 0;
    }
    // j is the upper end of the bracketing interval [j - 1, j] and stays within 1..m - 1, so both
    // samples exist. With a = {0, 1, 3} and s[k] = 2, j moves from 1 to 2 and lambda is (2 - 1) /
    // 2 = 0.5.
    int32_t j = 1;
    for (int32_t k = 1; k < n - 1; ++k) {
        while (j < m - 1 && a[j] < s[k]) ++j;
        aniso_size *node = &model->node_sizes[nodes[k]];
        // An anisotropic record is left to the callback, which knows the edge or wire and so the
        // geometry at node k; only isotropic sizes are blended linearly here.
        if (is_aniso(P)) {
            const int status = metric(k, &h[j - 1], &h[j], node);
            if (status != 0) return status;
        } else {
            const double span = a[j] - a[j - 1];
            // Two samples at the same abscissa would divide by zero; the lower one is then used
            // alone.
            const float lambda = span != 0.0 ? static_cast<float>((s[k] - a[j - 1]) / span) : 0.0f;
            const float h0 = record_iso_size(h[j - 1]), h1 = record_iso_size(h[j]);
            record_set_iso_size(node, h0 + lambda * (h1 - h0));
        }
        // Stepping back one interval lets the next node lie slightly before this one; for
        // increasing abscissas the while loop simply moves forward again.
        if (j > 1) --j;
    }
    return 0;
}

// Sizes from the spacing of a given discretization; the nodes' sizes are
// then fixed.
void given_sizes(tarnel_process_cad *model, int32_t n, const int32_t *nodes, const double *a)
{
    const tarnel_process_params *P = params_of(model);
    // Two nodes are the minimum, since the end nodes take their size from a neighbouring interval.
    if (n < 2 || !nodes || !a) return;
    auto spacing = [&](int32_t i) { return bound_size(a[i + 1] - a[i], P->min_size, P->max_size); };
    // An end node takes its only interval and an inner node the larger of its two. For a = {0, 1,
    // 4}, with limits that change nothing, the sizes are 1, 3 and 3.
    for (int32_t k = 0; k < n; ++k) {
        double h;
        if (k == 0)
            h = spacing(0);
        else if (k == n - 1)
            h = spacing(n - 2);
        else
            h = std::max(spacing(k - 1), spacing(k));
        record_of_size(P, h, &model->node_sizes[nodes[k]]);
        model->node_flags[nodes[k]] = 1;
    }
}

// Edges and wires both keep their abscissas in the untyped values array, one double per node.
const double *abscissas_of(const process_line_data *data)
{
    return data ? static_cast<const double *>(data->values) : nullptr;
}

// Requiring n >= 1 makes nodes[0] and nodes[n - 1] valid for the callers; the inner loops from 1
// to n - 2 are then empty for one or two nodes.
bool has_line(const process_line_data *data, const int32_t *nodes, int32_t n)
{
    return data && data->parameters && data->values && nodes && n >= 1;
}

// A point of a face surface at uv (a copy of uv brought into the surface's
// range for a second try when the first evaluation fails).
int surface_xyz(norvane_cad_face *face, const double uv[2], double xyz[3])
{
    // The caller's uv is never changed, so after a successful second try xyz may belong to a
    // slightly different parameter point than the one the mesh stores.
    double at[2] = {uv[0], uv[1]};
    int status = norvane_cad_face_surface(face, at, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status == 0) return 0;
    norvane_cad_face_check_point_parametric_range(face, at, nullptr);
    return norvane_cad_face_surface(face, at, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

namespace {

// The sizes of the owner's end nodes: those of its end vertices.
void size_end_nodes(tarnel_process_cad *model, const process_face_edge *owner)
{
    // The first node pairs with vertex 0 of the edge and the last with vertex 1. The snapshot is
    // preferred here, unlike for wires, which read the current vertex sizes.
    const int32_t *nodes = owner->node_indices;
    model->node_sizes[nodes[0]] = vertex_record(model, owner->vertex_indices[0], true);
    model->node_sizes[nodes[owner->node_count - 1]] = vertex_record(model, owner->vertex_indices[1], true);
}

// The sampled sizes of the line nodes of the CAD edge of its owning use,
// over every use: its end nodes (the vertex records) when `ends`, its
// interior nodes when `interior`.  The interior nodes are the edge's own;
// the end nodes are vertex nodes that every edge at the vertex sets alike.
// *use_count, when given, is set to the number of uses walked.
int sample_edge_nodes(process_face_edge *owner, bool ends, bool interior, int32_t *use_count = nullptr)
{
    tarnel_process_cad *model = owner->face->cad_model;
    const tarnel_process_params *P = params_of(model);
    const int32_t n = owner->node_count;
    const int32_t *nodes = owner->node_indices;
    // The edge's parameters hold three doubles per node: the curve parameter t first, then the
    // values passed on to use_uv.
    const double *line = owner->dcm_data->parameters;
    const int32_t row = edge_row(model, owner->id);
    // An edge without a row has no uses: nothing is written, not even the end nodes, and the
    // result is still 0.
    const int32_t uses = row ? multimap_count(model->edge_faces, row) : 0;
    if (use_count) *use_count = uses;
    for (int32_t i = 1; i <= uses; ++i) {
        const process_face_edge *use = edge_use(model, row, i);
        if (!use) return -1;
        const bool is_owner = use == owner;
        // Vertex records do not depend on the use, so writing the end nodes once, at the first use
        // found, is enough.
        if (ends && i == 1) size_end_nodes(model, owner);
        if (!interior) continue;
        // The hint is carried from node to node along one use and starts again at 0 for the next,
        // as a position found on one use means nothing on another.
        int32_t hint = 0;
        for (int32_t k = 1; k < n - 1; ++k) {
            const double t = line[3 * k];
            const double *x = model->node_coordinates + 3 * nodes[k];
            double uv[2];
            int status = use_uv(owner, use, t, line + 3 * k + 1, &hint, uv);
            if (status != 0) return status;
            aniso_size r;
            status = curve_record(owner, use, t, uv, x, &r);
            if (status != 0) return status;
            // The record of a node builds up over the uses: combine receives the zero-based number
            // of the use and the node's current record. The uses must therefore be walked in
            // order, and one edge's nodes cannot be split by use between threads.
            combine(P, i - 1, is_owner, r, &model->node_sizes[nodes[k]]);
        }
    }
    return 0;
}

// Whether line_maps_edge samples the owner's line nodes.
bool samples_edge(const process_face_edge *owner)
{
    // These tests mirror the early returns of line_maps_edge and must change together with them,
    // or the threaded and the serial paths would sample different edges.
    return (owner->flags & PROCESS_EDGE_TO_DISCRETISE) &&
           has_line(owner->dcm_data, owner->node_indices, owner->node_count) &&
           mode_of(owner->face->cad_model) == map_mode::sample;
}

// The interior line nodes of the rows are sampled on several threads, in
// chunks of at least this many rows (at most edge_sample_max_chunks).
constexpr int32_t edge_sample_chunk_min = 4;
// This limit also caps the chunks of the owner look-up in line_maps_edges.
constexpr int32_t edge_sample_max_chunks = 64;

// Edges with either flag take their sizes from their given spacing, so the sampling passes over
// them and line_maps_edges treats them in a loop of its own.
constexpr uint32_t given_edge_flags = PROCESS_EDGE_DCAD | PROCESS_EDGE_IMPOSED;

// The rows of a threaded sampling, with what the pass over the end nodes
// needs of each row.
struct edge_sampling {
    // Shared by the chunks, which write only the interior nodes of their own rows.
    tarnel_process_cad *model;
    // Per row, the sampled owner whose end nodes the end pass sizes (null
    // for a row without); null when it could not be allocated.
    process_face_edge **owners;
};

// Handles the half-open range [begin, end) of zero-based rows, while the edge table counts from 1:
// the range 4 to 8 covers table rows 5 to 8. End nodes are left out because edges meeting at a
// vertex share its node, and two threads could write it at once.
int sample_interior_rows(void *argument, int32_t, int32_t begin, int32_t end)
{
    const edge_sampling *job = static_cast<const edge_sampling *>(argument);
    tarnel_process_cad *model = job->model;
    for (int32_t r = begin; r < end; ++r) {
        process_face_edge *owner = owner_of_row(model, r + 1);
        if (!owner) return -1;
        process_face_edge *ends = nullptr;
        if (!(owner->flags & given_edge_flags) && samples_edge(owner)) {
            int32_t uses = 0;
            const int status = sample_edge_nodes(owner, false, true, &uses);
            if (status != 0) return status;
            // An owner without uses is not recorded, since the serial path would not size its end
            // nodes either.
            if (uses > 0) ends = owner;
        }
        // Null is stored too: the array comes unset, and the end pass reads an entry for each row.
        if (job->owners) job->owners[r] = ends;
    }
    return 0;
}

// Rows per chunk of the threaded look-up of the rows' owners.
constexpr int32_t owner_check_chunk_min = 16;

// Does the part of the serial loop that still matters when there is nothing to map: a row without
// an owner gives -1. It writes nothing to the model.
int check_owner_rows(void *argument, int32_t, int32_t begin, int32_t end)
{
    const tarnel_process_cad *model = static_cast<const tarnel_process_cad *>(argument);
    for (int32_t r = begin; r < end; ++r)
        if (!owner_of_row(model, r + 1)) return -1;
    return 0;
}

// The sampling of line_maps_edges with the interior nodes on the model's
// threads: every row's own nodes, then the end nodes in row order.  A
// failure is the first failing row's, as on one thread.
int sample_edges_threaded(tarnel_process_cad *model, int32_t rows, int32_t threads)
{
    // The interior pass walks every use of the sampled owners, as the end
    // pass would: once it succeeds, the end pass only writes the end nodes
    // of the owners it recorded.  Without room for the records, the end pass
    // looks the owners up again.
    nv_scratch<process_face_edge *> owners;
    // The entries hold garbage until the interior pass has gone through the rows, so they may be
    // read only after it returns 0.
    const bool recorded = owners.allocate_unset(static_cast<size_t>(rows));
    edge_sampling job{model, recorded ? owners.data() : nullptr};
    const int32_t chunks = nv_chunk_count(rows, edge_sample_chunk_min, edge_sample_max_chunks);
    const int status = nv_parallel_ranges(threads, rows, chunks, sample_interior_rows, &job);
    if (status != 0) return status;
    if (recorded) {
        // Row order matters because rows can share an end node: the last writer is then the same
        // as on one thread.
        for (int32_t r = 0; r < rows; ++r)
            if (owners[r]) size_end_nodes(model, owners[r]);
        return 0;
    }
    for (int32_t row = 1; row <= rows; ++row) {
        // No null test is needed here: the interior pass has already returned -1 for a row without
        // an owner.
        process_face_edge *owner = owner_of_row(model, row);
        if ((owner->flags & given_edge_flags) || !samples_edge(owner)) continue;
        const int s = sample_edge_nodes(owner, true, false);
        if (s != 0) return s;
    }
    return 0;
}

}  // namespace

// Maps one edge according to the model's mode. An edge not marked for discretisation, or without a
// complete line, is skipped with 0, so a zero result does not mean that nodes were written.
int line_maps_edge(process_face_edge *owner)
{
    if (!(owner->flags & PROCESS_EDGE_TO_DISCRETISE)) return 0;
    tarnel_process_cad *model = owner->face->cad_model;
    const int32_t n = owner->node_count;
    if (!has_line(owner->dcm_data, owner->node_indices, n)) return 0;
    const map_mode mode = mode_of(model);
    const int32_t *nodes = owner->node_indices;
    if (mode == map_mode::interpolate) {
        // The class index is checked before it is used to address edge_classes; one out of range
        // is an error, unlike a class that merely has no samples.
        if (owner->class_index < 0 || owner->class_index >= model->edge_class_count) return -1;
        return interpolate(model, &model->edge_classes[owner->class_index], n, nodes, abscissas_of(owner->dcm_data),
                           [&](int32_t k, const aniso_size *a, const aniso_size *b, aniso_size *out) {
                               return edge_node_metric(owner, k, a, b, out);
                           });
    }
    if (mode != map_mode::sample) return 0;
    return sample_edge_nodes(owner, true, true);
}

// Does not look at the edge's flags: the caller must have selected an edge with a given
// discretization. An incomplete line is passed over and the result is 0 in either case.
int line_maps_given_edge(process_face_edge *owner)
{
    tarnel_process_cad *model = owner->face->cad_model;
    if (has_line(owner->dcm_data, owner->node_indices, owner->node_count))
        given_sizes(model, owner->node_count, owner->node_indices, abscissas_of(owner->dcm_data));
    return 0;
}

int line_maps_edges(tarnel_process_cad *model)
{
    if (model->face_count == 0 || !model->edge_faces) return 0;
    const int32_t rows = model->edge_faces->keys->count;
    const uint32_t given = given_edge_flags;
    const int32_t threads = params_of(model)->max_number_of_threads;
    const map_mode mode = mode_of(model);
    // Only the sample and nothing modes are threaded; interpolate runs serially below whatever the
    // thread count.
    if (threads >= 2 && mode == map_mode::sample) {
        const int status = sample_edges_threaded(model, rows, threads);
        if (status != 0) return status;
    } else if (threads >= 2 && mode == map_mode::nothing) {
        // No line node to map: only the rows' owners are looked up, -1 for a
        // row without one.
        const int32_t chunks = nv_chunk_count(rows, owner_check_chunk_min, edge_sample_max_chunks);
        const int status = nv_parallel_ranges(threads, rows, chunks, check_owner_rows, model);
        if (status != 0) return status;
    } else {
        for (int32_t row = 1; row <= rows; ++row) {
            process_face_edge *owner = owner_of_row(model, row);
            if (!owner) return -1;
            if (owner->flags & given) continue;
            const int status = line_maps_edge(owner);
            if (status != 0) return status;
        }
    }
    // Given edges come after the computed ones. At a node shared by both, the size from the given
    // spacing thus replaces the vertex record; in the other order it would be lost. This happens
    // in the nothing mode as well.
    if (!(model->flags & PROCESS_CAD_DISCRETIZED)) return 0;
    for (int32_t row = 1; row <= rows; ++row) {
        process_face_edge *owner = owner_of_row(model, row);
        // The owner can be used unchecked because each branch above has returned -1 if a row had
        // none.
        if (owner->flags & given) line_maps_given_edge(owner);
    }
    return 0;
}

// The wire counterpart of line_maps_edge. A wire has no list of uses to combine, so each interior
// node is evaluated once and its record written directly.
int line_maps_wire(process_wire *wire)
{
    if (!(wire->flags & PROCESS_WIRE_TO_DISCRETISE)) return 0;
    tarnel_process_cad *model = wire->cad_model;
    const tarnel_process_params *P = params_of(model);
    const int32_t n = wire->node_count;
    if (!has_line(wire->dcm_data, wire->node_indices, n)) return 0;
    const map_mode mode = mode_of(model);
    const int32_t *nodes = wire->node_indices;
    if (mode == map_mode::interpolate) {
        if (wire->class_index < 0 || wire->class_index >= model->edge_class_count) return -1;
        return interpolate(model, &model->edge_classes[wire->class_index], n, nodes, abscissas_of(wire->dcm_data),
                           [&](int32_t k, const aniso_size *a, const aniso_size *b, aniso_size *out) {
                               return wire_node_metric(wire, k, a, b, out);
                           });
    }
    if (mode != map_mode::sample) return 0;
    // The current vertex sizes are read here, not the snapshot that edges prefer.
    model->node_sizes[nodes[0]] = vertex_record(model, wire->vertex_indices[0], false);
    model->node_sizes[nodes[n - 1]] = vertex_record(model, wire->vertex_indices[1], false);
    for (int32_t k = 1; k < n - 1; ++k) {
        // A wire stores one parameter per node, where an edge stores three values.
        const double t = wire->dcm_data->parameters[k];
        const double *x = model->node_coordinates + 3 * nodes[k];
        aniso_size *node = &model->node_sizes[nodes[k]];
        int status;
        // The anisotropic evaluation writes the node's record itself; the isotropic one yields a
        // plain size, which is turned into a record only on success.
        if (is_aniso(P)) {
            status = wire_metric_at(wire, t, x, node);
        } else {
            double h = 0.0;
            status = wire_size_at(wire, t, x, &h);
            if (status == 0) record_of_size(P, h, node);
        }
        if (status != 0) return status;
    }
    return 0;
}

int line_maps_given_wire(process_wire *wire)
{
    if (has_line(wire->dcm_data, wire->node_indices, wire->node_count))
        given_sizes(wire->cad_model, wire->node_count, wire->node_indices, abscissas_of(wire->dcm_data));
    return 0;
}

// Same order as for edges: computed wires first, then the given ones, so that the given spacing
// decides at a shared node. The wires are handled on one thread and the first failure stops the
// loop.
int line_maps_wires(tarnel_process_cad *model)
{
    const uint32_t given = PROCESS_WIRE_DCAD | PROCESS_WIRE_IMPOSED;
    for (int32_t w = 0; w < model->wire_count; ++w) {
        if (model->wires[w]->flags & given) continue;
        const int status = line_maps_wire(model->wires[w]);
        if (status != 0) return status;
    }
    if (!(model->flags & PROCESS_CAD_DISCRETIZED)) return 0;
    for (int32_t w = 0; w < model->wire_count; ++w)
        if (model->wires[w]->flags & given) line_maps_given_wire(model->wires[w]);
    return 0;
}

// Relies on the numbering in which vertex v is also model node v, so one index serves both arrays.
// A vertex reached through several faces is copied again with the same record.
int line_maps_copy_nodes(tarnel_process_cad *model)
{
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        for (int32_t k = 0; k < face->point_count; ++k) {
            const int32_t v = face->points[k]->vertex_index;
            model->node_sizes[v] = model->vertices[v].size;
        }
    }
    for (int32_t i = 0; i < model->polygonal_face_count; ++i) {
        const process_polygonal_face *face = model->polygonal_faces[i];
        for (int32_t k = 0; k < face->side_count; ++k) {
            const int32_t v = face->vertex_indices[k];
            model->node_sizes[v] = model->vertices[v].size;
        }
    }
    return 0;
}

// ---- Face maps ------------------------------------------------------------------------

namespace {

// The model's node tables grow by this factor at least when a face's new
// nodes do not fit: the faces add their nodes one after the other, and a
// small step would copy (and clear) the whole tables again every few faces.
constexpr int64_t face_node_table_growth = 2;

}  // namespace

int face_node_tables_reserve(tarnel_process_cad *model, int64_t count)
{
    // The sum is formed in 64 bits, as node_count + count could overflow 32 bits before the limit
    // is tested.
    const int64_t need = static_cast<int64_t>(model->node_count) + count;
    if (need <= model->node_capacity) return 0;
    // With 900 nodes, capacity 1000 and 200 more wanted, need is 1100 and the tables grow to 2000;
    // with 1500 more, need is 2400 and wins over the doubling.
    const int64_t grown = std::max(need, face_node_table_growth * model->node_capacity);
    const int64_t most = std::numeric_limits<int32_t>::max();
    // Only the real need can fail with -5; a doubling that passes the 32-bit limit is just cut
    // back to it. node_count itself is left to the caller.
    if (need > most) return -5;
    return model_entries_resize(model, static_cast<int32_t>(std::min(grown, most)));
}

// Appends the face's interior nodes to the model one at a time, then places its points. On failure
// the nodes already appended remain; surface_failed tells a failed surface evaluation from a
// failed size or allocation.
int face_node_xyz_sizes(process_face *face, bool *surface_failed)
{
    if (surface_failed) *surface_failed = false;
    tarnel_process_cad *model = face->cad_model;
    face_mesh_store *store = &face->mesh_store;
    // Boundary and embedded nodes come first in the store and are not created here; new model
    // nodes start at this index.
    const int32_t first = store->boundary_node_count + store->embedded_node_count;
    const int32_t count = store->node_count - first;
    if (count > 0) {
        int status = face_node_tables_reserve(model, count);
        // The second argument is the number of entries to add, not the total: 50 nodes with 20
        // indices in use ask for 30.
        if (status == 0 && store->node_count > face->node_index_capacity)
            status = face_int_array_reserve(face, store->node_count - face->node_index_count);
        if (status != 0) return status;
    }
    for (int32_t i = first; i < store->node_count; ++i) {
        const double *uv = store->nodes + 2 * i;
        const int32_t id = model->node_count;
        // The table address is taken after the reservation, which may have moved the tables.
        double *xyz = model->node_coordinates + 3 * id;
        int status = surface_xyz(face->face, uv, xyz);
        if (status != 0) {
            if (surface_failed) *surface_failed = true;
            return status;
        }
        face->node_indices[i] = id;
        if (face->node_index_count < i + 1) face->node_index_count = i + 1;
        status = face_point_record(face, uv, xyz, &model->node_sizes[id], nullptr);
        if (status != 0) return status;
        // The node counts only once both its coordinates and its record are set, so a failing
        // node's slot is reused by the next one appended.
        ++model->node_count;
    }
    // The points are nodes already, under their vertex index; only their coordinates are set, from
    // the surface, and their size records are left alone.
    for (int32_t k = 0; k < face->point_count; ++k) {
        const process_face_point *point = face->points[k];
        const int status = surface_xyz(face->face, point->uv, model->node_coordinates + 3 * point->vertex_index);
        if (status != 0) {
            if (surface_failed) *surface_failed = true;
            return status;
        }
    }
    return 0;
}

// Makes room for one face's results and frees what the maps held before, so they must be
// initialised before the first call. The contents stay unset until the set functions fill them.
int face_node_maps_reserve(face_node_maps *maps, int32_t nodes, int32_t points)
{
    face_node_maps_free(maps);
    if (nodes < 0 || points < 0) return -1;
    // One array holds the nodes' coordinates followed by the points': 10 nodes and 2 points take
    // 36 doubles, with the points starting at 30.
    const size_t values = 3 * (static_cast<size_t>(nodes) + static_cast<size_t>(points));
    if (values) maps->xyz = static_cast<double *>(norvane_malloc(values * sizeof(double)));
    if (nodes) maps->sizes = static_cast<aniso_size *>(norvane_malloc(static_cast<size_t>(nodes) * sizeof(aniso_size)));
    // A null pointer means failure only where something was requested; a face with no new nodes
    // and no points succeeds without allocating.
    if ((values && !maps->xyz) || (nodes && !maps->sizes)) {
        face_node_maps_free(maps);
        return -5;
    }
    maps->node_count = nodes;
    maps->point_count = points;
    return 0;
}

// Resetting the whole struct also clears the counts and the status of an earlier evaluation, so
// the maps can be reserved again.
void face_node_maps_free(face_node_maps *maps)
{
    norvane_free(maps->xyz);
    norvane_free(maps->sizes);
    *maps = face_node_maps{};
}

// Here i counts from the first new node, not from the start of the face's mesh. A failure is both
// returned and kept in maps->status for the later placement, with surface_failed set only if the
// surface was the cause.
int face_node_maps_set_node(face_node_maps *maps, const process_face *face, int32_t i, const double uv[2])
{
    double *xyz = maps->xyz + 3 * static_cast<size_t>(i);
    int status = surface_xyz(face->face, uv, xyz);
    if (status != 0) {
        maps->surface_failed = true;
        return maps->status = status;
    }
    if ((status = face_point_record(face, uv, xyz, &maps->sizes[i], nullptr))) maps->status = status;
    return status;
}

int face_node_maps_set_points(face_node_maps *maps, const process_face *face)
{
    double *xyz = maps->xyz + 3 * static_cast<size_t>(maps->node_count);
    for (int32_t k = 0; k < maps->point_count; ++k) {
        const int status = surface_xyz(face->face, face->points[k]->uv, xyz + 3 * k);
        if (status != 0) {
            maps->surface_failed = true;
            return maps->status = status;
        }
    }
    return 0;
}

// Computes what face_node_xyz_sizes would, but into the maps, leaving the model's node tables
// unchanged. A failed evaluation still returns 0: it waits in maps->status until the placement
// reports it. Only inconsistent counts or failed allocation are returned directly.
int face_node_maps_evaluate(const process_face *face, face_node_maps *maps)
{
    const face_mesh_store &store = face->mesh_store;
    const int32_t first = store.boundary_node_count + store.embedded_node_count;
    if (store.node_count < first) return -1;
    const int status = face_node_maps_reserve(maps, store.node_count - first, face->point_count);
    if (status) return status;
    for (int32_t i = 0; i < maps->node_count; ++i)
        if (face_node_maps_set_node(maps, face, i, store.nodes + 2 * static_cast<size_t>(first + i))) return 0;
    face_node_maps_set_points(maps, face);
    return 0;
}

// Gives the new nodes their model indices and writes the points' coordinates. The new nodes' own
// coordinates and records are not filled: the caller must do so with face_node_maps_copy_nodes,
// starting from *first_node, which stays -1 when there are none.
int face_node_xyz_sizes_place_from_maps(process_face *face, const face_node_maps *maps, bool *surface_failed,
                                        int32_t *first_node)
{
    if (surface_failed) *surface_failed = false;
    *first_node = -1;
    tarnel_process_cad *model = face->cad_model;
    face_mesh_store *store = &face->mesh_store;
    const int32_t first = store->boundary_node_count + store->embedded_node_count;
    const int32_t count = store->node_count - first;
    // Maps made for a different state of the mesh are refused before anything is written, as their
    // rows would not match the nodes.
    if (count < 0 || maps->node_count != count || maps->point_count != face->point_count) return -1;
    if (maps->status != 0) {
        // A failure appends nothing; the face is then dropped or the stage ends.
        if (surface_failed) *surface_failed = maps->surface_failed;
        return maps->status;
    }
    if (count > 0) {
        int status = face_node_tables_reserve(model, count);
        if (status == 0 && store->node_count > face->node_index_capacity)
            status = face_int_array_reserve(face, store->node_count - face->node_index_count);
        if (status != 0) return status;
        // The indices are consecutive: with 100 nodes in the model, three new ones become 100, 101
        // and 102. This is what allows block copies later.
        const int32_t id = model->node_count;
        int32_t *indices = face->node_indices + first;
        for (int32_t i = 0; i < count; ++i) indices[i] = id + i;
        if (face->node_index_count < store->node_count) face->node_index_count = store->node_count;
        model->node_count = id + count;
        *first_node = id;
    }
    const double *point_xyz = maps->xyz + 3 * static_cast<size_t>(count);
    for (int32_t k = 0; k < face->point_count; ++k)
        std::memcpy(model->node_coordinates + 3 * static_cast<size_t>(face->points[k]->vertex_index),
                    point_xyz + 3 * k, 3 * sizeof(double));
    return 0;
}

// Copies rows [begin, end) of the maps, so a face can be copied in pieces: first_node 100 with the
// range 2 to 5 fills model nodes 102 to 104. The tables must already be large enough and must not
// be resized meanwhile.
void face_node_maps_copy_nodes(tarnel_process_cad *model, const face_node_maps *maps, int32_t first_node,
                               int32_t begin, int32_t end)
{
    if (begin >= end) return;
    const size_t id = static_cast<size_t>(first_node) + static_cast<size_t>(begin);
    const size_t rows = static_cast<size_t>(end - begin);
    std::memcpy(model->node_coordinates + 3 * id, maps->xyz + 3 * static_cast<size_t>(begin),
                3 * rows * sizeof(double));
    std::memcpy(model->node_sizes + id, maps->sizes + begin, rows * sizeof(aniso_size));
}

// Placement and copy in one step, for a caller that does not split the copying.
int face_node_xyz_sizes_from_maps(process_face *face, const face_node_maps *maps, bool *surface_failed)
{
    int32_t first_node = -1;
    const int status = face_node_xyz_sizes_place_from_maps(face, maps, surface_failed, &first_node);
    if (status == 0 && first_node >= 0) face_node_maps_copy_nodes(face->cad_model, maps, first_node, 0, maps->node_count);
    return status;
}

// Recomputes the records of interior nodes that already exist, at their stored coordinates. Nodes
// beyond node_index_count have no model index yet and are skipped.
int face_node_sizes(process_face *face)
{
    tarnel_process_cad *model = face->cad_model;
    const face_mesh_store *store = &face->mesh_store;
    const int32_t first = store->boundary_node_count + store->embedded_node_count;
    for (int32_t i = first; i < store->node_count && i < face->node_index_count; ++i) {
        const int32_t id = face->node_indices[i];
        const int status =
            face_point_record(face, store->nodes + 2 * i, model->node_coordinates + 3 * id, &model->node_sizes[id],
                              nullptr);
        if (status != 0) return status;
    }
    return 0;
}

int polyline_tangent_at(const process_face_edge *edge, const process_wire *wire, double s, double tangent[3])
{
    // The edge takes precedence if both are given; with neither, n is 0 and the result is -1.
    const int32_t n = edge ? edge->support_count : wire ? wire->support_count : 0;
    const double *a = edge ? edge->support_length : wire ? wire->support_length : nullptr;
    const double *p = edge ? edge->support_xyz : wire ? wire->support_xyz : nullptr;
    if (n < 2 || !a || !p) return -1;
    // The bisection keeps lo < hi and ends on one segment; an s outside the range gives the first
    // or last one. For lengths {0, 1, 3} and s = 1, mid = 1 becomes lo, so a value on a point
    // selects the segment after it.
    int32_t lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        if (s < a[mid])
            hi = mid;
        else
            lo = mid;
    }
    // Coincident points give no direction, so the segment is widened by one point at each end
    // until its chord has a length. With four points and a null segment 1-2, the next try is 0-3.
    for (;;) {
        double d[3];
        for (int c = 0; c < 3; ++c) d[c] = p[3 * hi + c] - p[3 * lo + c];
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (length > 0.0) {
            for (int c = 0; c < 3; ++c) tangent[c] = d[c] / length;
            return 0;
        }
        // The whole polyline has been tried and its ends coincide: there is no direction to give,
        // and tangent is left unwritten.
        if (hi == n - 1 && lo == 0) return -1;
        if (hi < n - 1) ++hi;
        if (lo > 0) --lo;
    }
}
