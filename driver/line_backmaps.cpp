// Line backmaps: the size function along every CAD edge and wire as samples,
// the vertex sizes they gather and their grading along each curve.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/parallel.h"
#include "driver/line_sizes.h"
#include "suite/nv_memory.h"
#include "driver/line_sizes_internal.h"
#include "norvane/sizemap.h"
#include "sizing/aniso.h"
#include "sizing/edge_size.h"
#include "sizing/face_size.h"
#include "sizing/host_sizes.h"

using namespace line_sizes;

// Isotropic runs pack one size into the record, while anisotropic runs let face_metric_at fill all
// of it. Only the anisotropic branch can set overrides to non-zero, and curve_record uses that to
// leave out the edge's own metric. In the isotropic branch a failing status returns before the
// record is written, so the caller must not read it then.
int face_point_record(const process_face *face, const double uv[2], const double xyz[3], aniso_size *record,
                      int *overrides)
{
    const tarnel_process_params *P = face->cad_model->process->params;
    int from_sources = 0;
    if (overrides) *overrides = 0;
    if (is_aniso(P)) {
        const int status = face_metric_at(face, uv, xyz, &from_sources, record);
        if (overrides) *overrides = from_sources;
        return status;
    }
    double h = 0.0;
    const int status = face_size_at(face, uv, xyz, &h);
    if (status != 0) return status;
    std::memset(record, 0, sizeof *record);
    record_set_iso_size(record, static_cast<float>(h));
    return 0;
}

namespace line_sizes {

// Zero is the mark of a record that has not been given a size, so records have to start out
// zeroed. In anisotropic mode only h[1] is tested, which makes that component the one to keep
// non-zero in a valid record.
bool record_unset(const tarnel_process_params *P, const aniso_size &record)
{
    return is_aniso(P) ? record.h[1] == 0.0f : record_iso_size(record) == 0.0f;
}

// Both branches give a record of the form the current mode expects. The isotropic one clears the
// whole record first, so no field is left undefined when the record is copied into a vertex or a
// sample.
void record_of_size(const tarnel_process_params *P, double h, aniso_size *record)
{
    if (is_aniso(P)) {
        aniso_set_isotropic(record, h);
    } else {
        std::memset(record, 0, sizeof *record);
        record_set_iso_size(record, static_cast<float>(h));
    }
}

// A vertex takes `r` when unset, else the smaller size (isotropic) or the
// intersection (anisotropic, `r` first when `r_first`).
void vertex_take(const tarnel_process_params *P, aniso_size *vertex, const aniso_size &r, bool r_first)
{
    if (record_unset(P, *vertex)) {
        *vertex = r;
    } else if (is_aniso(P)) {
        if (r_first)
            aniso_size_intersect(P, &r, vertex, vertex);
        else
            aniso_size_intersect(P, vertex, &r, vertex);
    } else {
        record_set_iso_size(vertex, std::min(record_iso_size(*vertex), record_iso_size(r)));
    }
}

// Rows count from 1, so 0 can stand for "no row". Callers test for it before asking for the number
// of uses, and a model without the edge_faces table gives the same answer.
int32_t edge_row(const tarnel_process_cad *model, int32_t id)
{
    return model->edge_faces ? key_index_find(model->edge_faces->keys, &id) : 0;
}

process_face_edge *edge_use(const tarnel_process_cad *model, int32_t row, int32_t i)
{
    return process_edge_occurrence(model, row, i);
}

// The owner's uv is already stored with its support points and is copied. On another face the same
// point has another curve parameter, so t is first mapped from the owner's curve to that of the
// use, and the uv then comes from evaluating the use's edge at the mapped value. The hint is
// carried from call to call along one use.
int use_uv(const process_face_edge *owner, const process_face_edge *use, double t, const double *owner_uv,
           int32_t *hint, double uv[2])
{
    if (use == owner) {
        uv[0] = owner_uv[0];
        uv[1] = owner_uv[1];
        return 0;
    }
    double tu = 0.0;
    int status = discrete_curve_map_param(owner, use, t, hint, &tu);
    if (status != 0) return status;
    return norvane_cad_edge_curve(use->edge, tu, uv, nullptr, nullptr);
}

// Every use contributes the size of its own face, but the size of the edge itself is added for the
// owner alone, so it enters a sample once however many faces share the edge.
int curve_record(const process_face_edge *owner, const process_face_edge *use, double t, const double uv[2],
                 const double xyz[3], aniso_size *record)
{
    const tarnel_process_params *P = params_of(owner->face->cad_model);
    int overrides = 0;
    int status = face_point_record(use->face, uv, xyz, record, &overrides);
    if (status != 0 || use != owner) return status;
    if (is_aniso(P)) {
        // When the face's metric was overridden by sources, the record stands as it is and the
        // edge metric is not intersected into it.
        if (overrides) return 0;
        aniso_size e;
        status = edge_metric_at(owner, t, uv, &e);
        if (status != 0) return status;
        // The order of the operands is chosen on purpose here, so the two intersect calls are not
        // interchangeable.
        if (physical_callback_first(P))
            aniso_size_intersect(P, record, &e, record);
        else
            aniso_size_intersect(P, &e, record, record);
        return 0;
    }
    double he = 0.0;
    status = edge_size_at(owner, t, uv, &he);
    if (status != 0) return status;
    record_set_iso_size(record, static_cast<float>(std::min<double>(record_iso_size(*record), he)));
    return 0;
}

// The first use overwrites the node, and later ones can only refine it. The owner need not be the
// first use in the row, hence the separate flag that puts its record first in the intersection.
// Isotropic example: uses giving 4, 2 and 3 leave 4, then 2, then 2.
void combine(const tarnel_process_params *P, int32_t u, bool is_owner, const aniso_size &r, aniso_size *node)
{
    if (u == 0) {
        *node = r;
    } else if (is_aniso(P)) {
        if (is_owner)
            aniso_size_intersect(P, &r, node, node);
        else
            aniso_size_intersect(P, node, &r, node);
    } else {
        record_set_iso_size(node, std::min(record_iso_size(*node), record_iso_size(r)));
    }
}

}  // namespace line_sizes

namespace {

// Replaces a backmap's samples by `count` zeroed ones.  0 or -5 (the old
// samples then stay).
int backmap_allocate(process_edge_class *record, int32_t count)
{
    // Both arrays are obtained before the old ones are released, so a failure leaves the class
    // with a matching pair of sizes and abscissas and an unchanged count.
    auto *sizes = static_cast<aniso_size *>(norvane_calloc(static_cast<size_t>(count), sizeof(aniso_size)));
    auto *abscissas = static_cast<double *>(norvane_calloc(static_cast<size_t>(count), sizeof(double)));
    if (!sizes || !abscissas) {
        norvane_free(sizes);
        norvane_free(abscissas);
        return -5;
    }
    norvane_free(record->line_map_sizes);
    norvane_free(record->line_map_values);
    record->line_map_sizes = sizes;
    record->line_map_values = abscissas;
    record->line_map_count = count;
    return 0;
}

// A line without discretisation data yields null, which backmap_from_line takes as nothing to do.
const double *line_abscissas(const process_line_data *data)
{
    return data ? static_cast<const double *>(data->values) : nullptr;
}

// Later passes: the samples are the current line nodes, the end vertices
// take the records of their nodes.
int backmap_from_line(tarnel_process_cad *model, process_edge_class *record, int32_t n, const int32_t *nodes,
                      const double *abscissas, const int32_t ends[2])
{
    // A line with no nodes or no abscissas is no error: the class keeps the samples it had and the
    // end vertices keep their records.
    if (n < 1 || !nodes || !abscissas) return 0;
    const int status = backmap_allocate(record, n);
    if (status != 0) return status;
    for (int32_t k = 0; k < n; ++k) {
        record->line_map_sizes[k] = model->node_sizes[nodes[k]];
        record->line_map_values[k] = abscissas[k];
    }
    // The vertex index is used directly as a node index, so the model's vertices must have the
    // same numbers in node_sizes as in the vertex array. This assignment replaces the vertex
    // record instead of refining it; vertex_face_sizes, which runs afterwards, may then reduce it.
    for (int e = 0; e < 2; ++e) model->vertices[ends[e]].size = model->node_sizes[ends[e]];
    return 0;
}

// A null result covers a missing class table as well as an index out of range, negative ones
// included, so callers need one test only.
process_edge_class *class_of(tarnel_process_cad *model, int32_t index)
{
    if (!model->edge_classes || index < 0 || index >= model->edge_class_count) return nullptr;
    return &model->edge_classes[index];
}

}  // namespace

namespace {

// The first pass's samples of the backmap of the CAD edge of its owning use
// (over every use); the vertex records at its ends are handed to
// take(vertex, r, sample) with the use's record there and the sample after
// that use, in the order of the uses and of the ends.
template <class Take>
int sample_edge_backmap(process_face_edge *owner, process_edge_class *record, Take take)
{
    tarnel_process_cad *model = owner->face->cad_model;
    const tarnel_process_params *P = params_of(model);
    const int32_t m = owner->support_count;
    // The samples start zeroed. An edge without a row or without uses therefore ends up with zero
    // sizes and zero abscissas, and take is not called for it.
    int status = backmap_allocate(record, m);
    if (status != 0) return status;
    const int32_t row = edge_row(model, owner->id);
    const int32_t uses = row ? multimap_count(model->edge_faces, row) : 0;
    for (int32_t i = 1; i <= uses; ++i) {
        const process_face_edge *use = edge_use(model, row, i);
        if (!use) return -1;
        const int32_t u = i - 1;
        const bool is_owner = use == owner;
        // The hint belongs to one pair of curves, so it starts again for each use and then follows
        // the samples in increasing k.
        int32_t hint = 0;
        for (int32_t k = 0; k < m; ++k) {
            const double t = owner->support_t[k];
            const double *x = owner->support_xyz + 3 * k;
            double uv[2];
            status = use_uv(owner, use, t, owner->support_uv + 2 * k, &hint, uv);
            if (status != 0) return status;
            aniso_size r;
            status = curve_record(owner, use, t, uv, x, &r);
            if (status != 0) return status;
            aniso_size *sample = &record->line_map_sizes[k];
            // The combination must come before take, because take receives the sample as it stands
            // after this use, not just the use's own record.
            combine(P, u, is_owner, r, sample);
            if (k == 0 || k == m - 1) take(owner->vertex_indices[k == 0 ? 0 : 1], r, *sample);
            // The abscissa is the owner's length at the support point, whichever use is being
            // sampled, so later uses write the same value again.
            record->line_map_values[k] = owner->support_length[k];
        }
    }
    return 0;
}

// Anisotropic: an unset vertex copies the sample, a set one is intersected
// with this use's record.
void take_end(tarnel_process_cad *model, int32_t v, const aniso_size &r, const aniso_size &sample)
{
    // The unset test has to be made before vertex_take, which would otherwise copy r. The sample
    // already holds the earlier uses of this edge, so an anisotropic vertex that is still unset
    // loses none of them.
    const tarnel_process_params *P = params_of(model);
    aniso_size *vertex = &model->vertices[v].size;
    vertex_take(P, vertex, is_aniso(P) && record_unset(P, *vertex) ? sample : r, true);
}

// A vertex record contribution of a row sampled on a thread, applied after
// all rows in row order.
struct backmap_end {
    aniso_size r;
    aniso_size sample;
    int32_t vertex;
};

// The first pass's edge backmaps on several threads, in chunks of at least
// this many rows (at most edge_backmap_max_chunks).
constexpr int32_t edge_backmap_chunk_min = 4;
constexpr int32_t edge_backmap_max_chunks = 64;

// The state shared by the threads. Model, owners and offsets are read, and a thread writes only
// the slots of its own rows in ends, counts and statuses. Samples go straight into the class
// records without a lock, which relies on no two rows having the same class index.
struct backmap_rows {
    tarnel_process_cad *model;
    process_face_edge **owners;  // per row
    const int32_t *first;        // per row: its first entry in `ends` (2 per use)
    backmap_end *ends;
    int32_t *counts;             // per row: entries written
    int32_t *statuses;           // per row
};

// The threads must not touch the vertex records, since several edges meet at one vertex and the
// result depends on the order of the contributions. The callback therefore only stores them. A
// row's failure goes into its status and the function still returns 0, so that the other rows of
// the range are sampled too.
int sample_backmap_rows(void *argument, int32_t, int32_t begin, int32_t end)
{
    const backmap_rows *b = static_cast<const backmap_rows *>(argument);
    for (int32_t r = begin; r < end; ++r) {
        process_face_edge *owner = b->owners[r];
        backmap_end *ends = b->ends + b->first[r];
        int32_t *count = &b->counts[r];
        b->statuses[r] = sample_edge_backmap(owner, class_of(b->model, owner->class_index),
                                             [&](int32_t v, const aniso_size &rec, const aniso_size &sample) {
                                                 ends[*count] = backmap_end{rec, sample, v};
                                                 // The count is advanced in place, so it must be zero
                                                 // when the row starts. After a failing use it holds
                                                 // just the contributions made up to then, which is
                                                 // what the replay needs.
                                                 ++*count;
                                             });
    }
    return 0;
}

// The rows' samples on the threads, then their vertex records in row order:
// the same records, and the same failure (the first failing row's, with the
// vertex records of the rows before it and of its uses so far), as one row
// after the other.  1 when the rows are not all well formed (nothing done).
int edge_backmaps_threaded(tarnel_process_cad *model, int32_t rows, int32_t threads)
{
    nv_scratch<process_face_edge *> owners;
    nv_scratch<int32_t> first, counts, statuses;
    if (!owners.allocate(static_cast<size_t>(rows)) || !first.allocate(static_cast<size_t>(rows) + 1) ||
        !counts.allocate(static_cast<size_t>(rows)) || !statuses.allocate(static_cast<size_t>(rows)))
        return -5;
    // The offsets are running totals of two entries per use, one for each end of the edge. Rows
    // with 2, 1 and 3 uses get first = 0, 4, 6 and a total of 12. The sum is kept in 64 bits so
    // that the test against INT32_MAX works before an offset is narrowed.
    int64_t total = 0;
    for (int32_t r = 0; r < rows; ++r) {
        process_face_edge *owner = owner_of_row(model, r + 1);
        // Returning 1 instead of an error sends the caller to the loop over single rows, which
        // handles the rows before the malformed one and then reports -1 itself.
        if (!owner || !class_of(model, owner->class_index)) return 1;
        owners[r] = owner;
        first[r] = static_cast<int32_t>(total);
        const int32_t row = edge_row(model, owner->id);
        total += 2 * static_cast<int64_t>(row ? multimap_count(model->edge_faces, row) : 0);
        if (total > INT32_MAX) return 1;
    }
    first[rows] = static_cast<int32_t>(total);
    nv_scratch<backmap_end> ends;
    if (total > 0 && !ends.allocate(static_cast<size_t>(total))) return -5;
    backmap_rows b{model, owners.data(), first.data(), ends.data(), counts.data(), statuses.data()};
    const int32_t chunks = nv_chunk_count(rows, edge_backmap_chunk_min, edge_backmap_max_chunks);
    const int status = nv_parallel_ranges(threads, rows, chunks, sample_backmap_rows, &b);
    if (status != 0) return status;
    // The replay runs on the calling thread. A failing row's contributions are applied before its
    // status is returned, as the direct path would have done, and the rows after it contribute
    // nothing to the vertices.
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t e = 0; e < counts[r]; ++e) {
            const backmap_end &end = ends[first[r] + e];
            take_end(model, end.vertex, end.r, end.sample);
        }
        if (statuses[r] != 0) return statuses[r];
    }
    return 0;
}

}  // namespace

// In the first pass the samples come from the owner's support points and the vertices are updated
// at once. In later passes an edge that is not marked for discretising keeps its samples, and the
// others take over the graded sizes of their line nodes.
int edge_backmap(process_face_edge *owner)
{
    tarnel_process_cad *model = owner->face->cad_model;
    process_edge_class *record = class_of(model, owner->class_index);
    if (!record) return -1;
    if (model->process->pass > 1) {
        if (!(owner->flags & PROCESS_EDGE_TO_DISCRETISE)) return 0;
        return backmap_from_line(model, record, owner->node_count, owner->node_indices,
                                 line_abscissas(owner->dcm_data), owner->vertex_indices);
    }
    return sample_edge_backmap(owner, record, [&](int32_t v, const aniso_size &r, const aniso_size &sample) {
        take_end(model, v, r, sample);
    });
}

int edge_backmaps(tarnel_process_cad *model)
{
    if (model->face_count == 0 || !model->edge_faces) return 0;
    const int32_t rows = model->edge_faces->keys->count;
    const int32_t threads = params_of(model)->max_number_of_threads;
    // Only the first pass goes through the threads, since later ones just copy node records. A
    // result of 1 means that no sample and no vertex has been changed, so the loop below can start
    // from the first row.
    if (threads >= 2 && model->process->pass == 1 && rows > 0) {
        const int status = edge_backmaps_threaded(model, rows, threads);
        if (status != 1) return status;
    }
    for (int32_t row = 1; row <= rows; ++row) {
        process_face_edge *owner = owner_of_row(model, row);
        if (!owner) return -1;
        const int status = edge_backmap(owner);
        if (status != 0) return status;
    }
    return 0;
}

// A wire has no faces to combine, so each sample is written once from the wire's own size
// function. Later passes follow the same rule as edge_backmap: unmarked wires keep their samples,
// marked ones copy their line nodes.
int wire_backmap(process_wire *wire)
{
    tarnel_process_cad *model = wire->cad_model;
    const tarnel_process_params *P = params_of(model);
    process_edge_class *record = class_of(model, wire->class_index);
    if (!record) return -1;
    if (model->process->pass > 1) {
        if (!(wire->flags & PROCESS_WIRE_TO_DISCRETISE)) return 0;
        return backmap_from_line(model, record, wire->node_count, wire->node_indices,
                                 line_abscissas(wire->dcm_data), wire->vertex_indices);
    }
    const int32_t m = wire->support_count;
    int status = backmap_allocate(record, m);
    if (status != 0) return status;
    for (int32_t k = 0; k < m; ++k) {
        const double t = wire->support_t[k];
        const double *x = wire->support_xyz + 3 * k;
        aniso_size *sample = &record->line_map_sizes[k];
        if (is_aniso(P)) {
            status = wire_metric_at(wire, t, x, sample);
        } else {
            double h = 0.0;
            status = wire_size_at(wire, t, x, &h);
            record_of_size(P, h, sample);
        }
        if (status != 0) return status;
        if (k == 0 || k == m - 1) {
            // The first and last samples are offered to the end vertices, where they meet the
            // records left by the edges and wires handled before.
            aniso_size *vertex = &model->vertices[wire->vertex_indices[k == 0 ? 0 : 1]].size;
            vertex_take(P, vertex, *sample, true);
        }
        record->line_map_values[k] = wire->support_length[k];
    }
    return 0;
}

// Runs in every pass, after the edges and wires. Face points add the face's size at their uv.
// Polygonal faces have no size function here, so each corner takes the shorter of its two adjacent
// sides instead.
int vertex_face_sizes(tarnel_process_cad *model)
{
    const tarnel_process_params *P = params_of(model);
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        for (int32_t k = 0; k < face->point_count; ++k) {
            const process_face_point *point = face->points[k];
            aniso_size r;
            const int status = face_point_record(face, point->uv, nullptr, &r, nullptr);
            if (status != 0) return status;
            vertex_take(P, &model->vertices[point->vertex_index].size, r, true);
        }
    }
    for (int32_t i = 0; i < model->polygonal_face_count; ++i) {
        const process_polygonal_face *face = model->polygonal_faces[i];
        const int32_t n = face->side_count;
        // Room for four sides: side_count must not exceed 4.
        double d[4];
        for (int32_t k = 0; k < n; ++k) {
            const double *a = model->node_coordinates + 3 * face->vertex_indices[k];
            const double *b = model->node_coordinates + 3 * face->vertex_indices[(k + 1) % n];
            d[k] = std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                             (b[2] - a[2]) * (b[2] - a[2]));
        }
        for (int32_t k = 0; k < n; ++k) {
            aniso_size r;
            // Side k runs from corner k to the next one, so corner k touches sides k and k - 1,
            // with wrap-around at corner 0. For a triangle with d = 3, 4, 5 the corners get min(3,
            // 5) = 3, min(4, 3) = 3 and min(5, 4) = 4.
            record_of_size(P, std::min(d[k], d[(k + n - 1) % n]), &r);
            vertex_take(P, &model->vertices[face->vertex_indices[k]].size, r, true);
        }
    }
    return 0;
}

// Adds the size attached to each vertex itself. The anisotropic branch starts from max_size, so a
// vertex that nothing else has reached still ends up with a record, and one that already has a
// size is intersected with that bound.
int vertex_point_sizes(tarnel_process_cad *model)
{
    const tarnel_process_params *P = params_of(model);
    for (int32_t i = 0; i < model->vertex_count; ++i) {
        process_vertex *vertex = &model->vertices[i];
        if (!is_aniso(P)) {
            double h = 0.0;
            const int status = vertex_size_at(P, vertex, &h);
            if (status != 0) return status;
            aniso_size r;
            record_of_size(P, h, &r);
            vertex_take(P, &vertex->size, r, false);
            continue;
        }
        double h = P->max_size;
        void *data = nullptr;
        if (P->geometric_size_mode == PROCESS_SIZE_MODE_LOCAL) {
            if (auto f = host_size_function<norvane_sizemap_geometric_cad_point_function>(
                    P, NORVANE_SIZEMAP_GEOMETRIC_CAD_POINT, &data)) {
                // Both values are preset to -1, so a host function that leaves the second one
                // alone counts as giving no size. With max_size 10, a second value of 3 gives 3,
                // while 0, -1 or 25 give 10. The first value is not used.
                double first = -1.0, second = -1.0;
                const int status = f(vertex->point_id, &first, &second, data);
                if (status != 0) return status;
                h = second <= 0.0 ? P->max_size : std::min(P->max_size, second);
            }
        }
        aniso_size r;
        record_of_size(P, h, &r);
        vertex_take(P, &vertex->size, r, false);
    }
    return 0;
}

// Limits the size at both ends of a curve to the length of that curve, so that a short curve is
// not given a vertex size greater than itself.
int vertex_sizes_to_curve_length(tarnel_process_cad *model)
{
    const tarnel_process_params *P = params_of(model);
    for (int32_t c = 0; c < model->edge_class_count; ++c) {
        const process_edge_class *record = &model->edge_classes[c];
        const int32_t *ends = nullptr;
        const double *length = nullptr;
        int32_t count = 0;
        if (record->edge) {
            ends = record->edge->vertex_indices;
            length = record->edge->support_length;
            count = record->edge->support_count;
        } else if (record->wire) {
            ends = record->wire->vertex_indices;
            length = record->wire->support_length;
            count = record->wire->support_count;
        }
        // Classes with neither an edge nor a wire, or without support points, have no length to
        // offer and are passed over.
        if (!ends || !length || count < 1) continue;
        aniso_size r;
        // The last support length is the length of the whole curve. It is raised to min_size
        // first: with min_size 0.5, a curve of length 0.2 offers 0.5 and one of length 3 offers 3.
        record_of_size(P, std::max(length[count - 1], P->min_size), &r);
        for (int e = 0; e < 2; ++e) vertex_take(P, &model->vertices[ends[e]].size, r, false);
    }
    return 0;
}

// Copies the vertex records back into the first and last samples, so that all curves meeting at a
// vertex have the same size there. It has to run after the last contribution to the vertices, or
// the curves would keep differing end values.
int backmap_end_sizes(tarnel_process_cad *model)
{
    for (int32_t c = 0; c < model->edge_class_count; ++c) {
        process_edge_class *record = &model->edge_classes[c];
        const int32_t *ends = record->edge ? record->edge->vertex_indices
                                           : record->wire ? record->wire->vertex_indices : nullptr;
        if (!ends || record->line_map_count < 1 || !record->line_map_sizes) continue;
        record->line_map_sizes[0] = model->vertices[ends[0]].size;
        record->line_map_sizes[record->line_map_count - 1] = model->vertices[ends[1]].size;
    }
    return 0;
}

// Keeps a copy of the vertex sizes as they are before grading, since backmaps_grade lowers the
// records in place. The old snapshot is released only once the new one exists.
int vertex_snapshot(tarnel_process_cad *model)
{
    const size_t n = static_cast<size_t>(model->vertex_count);
    // At least one element is requested, so a null result means failure even for a model without
    // vertices.
    auto *snapshot = static_cast<aniso_size *>(norvane_malloc((n ? n : 1) * sizeof(aniso_size)));
    if (!snapshot) return -5;
    for (size_t i = 0; i < n; ++i) snapshot[i] = model->vertices[i].size;
    norvane_free(model->vertex_data);
    model->vertex_data = snapshot;
    return 0;
}

int backmap_grade_pair(const tarnel_process_params *params, process_edge_class *record, int32_t k, double factor,
                       double *change)
{
    aniso_size *a = &record->line_map_sizes[k - 1], *b = &record->line_map_sizes[k];
    // The growth allowed between the two samples is their distance along the curve times the
    // factor. With a distance of 2 and a factor of 0.5, sizes (1, 2, 4) are widened to (2, 3, 5)
    // before they are intersected with the other sample.
    const double d = (record->line_map_values[k] - record->line_map_values[k - 1]) * factor;
    // Both widened copies are made before either sample is changed, so each side is limited by the
    // other's size from before this call and not by one just reduced.
    aniso_size ga = *a, gb = *b;
    for (int i = 0; i < 3; ++i) {
        ga.h[i] = static_cast<float>(ga.h[i] + d);
        gb.h[i] = static_cast<float>(gb.h[i] + d);
    }
    const aniso_size old_a = *a, old_b = *b;
    aniso_size_intersect(params, a, &gb, a);
    aniso_size_intersect(params, b, &ga, b);
    double largest = 0.0;
    for (int i = 0; i < 3; ++i) {
        // The change is relative to the old size, component by component. A zero component is left
        // out because it would be divided by.
        if (old_a.h[i] != 0.0f) largest = std::max<double>(largest, std::fabs(old_a.h[i] - a->h[i]) / old_a.h[i]);
        if (old_b.h[i] != 0.0f) largest = std::max<double>(largest, std::fabs(old_b.h[i] - b->h[i]) / old_b.h[i]);
    }
    *change = largest;
    return 0;
}

// Grades one curve and then hands its end samples to the vertices. The change it reports is
// measured at the end vertices alone, because that is all other curves can see; changes inside the
// curve only decide whether it is swept again.
int backmap_grade(tarnel_process_cad *model, process_edge_class *record, double factor, double *change)
{
    const tarnel_process_params *P = params_of(model);
    *change = 0.0;
    const int32_t m = record->line_map_count;
    if (m < 1 || !record->line_map_sizes) return 0;
    aniso_size *h = record->line_map_sizes;
    const double *a = record->line_map_values;
    // A sweep goes forward, so a small size spreads all the way to higher k at once but only one
    // sample back per sweep. With sizes 9, 9, 1, unit steps and factor 1, the first sweep gives 9,
    // 2, 1 and the second 3, 2, 1. The third changes nothing and ends the loop.
    for (int sweep = 0; m >= 2 && sweep < 3; ++sweep) {
        double largest = 0.0;
        for (int32_t k = 1; k < m; ++k) {
            if (is_aniso(P)) {
                double c = 0.0;
                backmap_grade_pair(P, record, k, factor, &c);
                largest = std::max(largest, c);
                continue;
            }
            const double d = a[k] - a[k - 1];
            const float h0 = record_iso_size(h[k - 1]), h1 = record_iso_size(h[k]);
            // An unset sample neither limits its neighbour nor is limited by it, and two samples
            // at the same abscissa are left as they are.
            if (h0 == 0.0f || h1 == 0.0f || d == 0.0) continue;
            const int32_t larger = h0 < h1 ? k : k - 1;
            const double smaller = std::min(h0, h1);
            const double old = record_iso_size(h[larger]);
            // Only the larger of the two is lowered. Sizes 1 and 5 at distance 2 with factor 0.5
            // give min(5, 1 + 1) = 2, a relative change of 0.6, so another sweep follows if one is
            // left.
            const double graded = std::min(old, smaller + factor * d);
            record_set_iso_size(&h[larger], static_cast<float>(graded));
            largest = std::max(largest, (old - record_iso_size(h[larger])) / old);
        }
        if (largest <= 0.001) break;
    }
    const int32_t *ends = record->edge ? record->edge->vertex_indices
                                       : record->wire ? record->wire->vertex_indices : nullptr;
    if (!ends) return 0;
    for (int e = 0; e < 2; ++e) {
        aniso_size *vertex = &model->vertices[ends[e]].size;
        const aniso_size &sample = h[e == 0 ? 0 : m - 1];
        double c = 0.0;
        if (is_aniso(P)) {
            for (int i = 0; i < 3; ++i)
                if (vertex->h[i] != 0.0f) c = std::max<double>(c, std::fabs(sample.h[i] - vertex->h[i]) / vertex->h[i]);
            // Equal records are not intersected again, which keeps the vertex exactly as it is
            // when nothing has changed.
            if (c != 0.0) aniso_size_intersect(P, vertex, &sample, vertex);
        } else {
            const double v = record_iso_size(*vertex), s = record_iso_size(sample);
            if (v > 0.0) {
                // The difference counts even when the sample is the larger one, which happens when
                // another curve has lowered the vertex in the meantime. With v = 2 and s = 3 the
                // vertex stays at 2 but c is 0.5, so the caller iterates again and this curve is
                // graded from the lower end size.
                c = std::fabs(s - v) / v;
                record_set_iso_size(vertex, static_cast<float>(std::min(v, s)));
            } else {
                // A vertex without a size takes the sample's.
                c = s != 0.0 ? 1.0 : 0.0;
                record_set_iso_size(vertex, static_cast<float>(s));
            }
        }
        *change = std::max(*change, c);
    }
    return 0;
}

// Alternates between grading every curve and copying the vertices back into the end samples, which
// is how a small size passes through a vertex into the neighbouring curves. There are at most
// three rounds, fewer once no vertex differs by more than one per cent.
int backmaps_grade(tarnel_process_cad *model)
{
    const tarnel_process_params *P = params_of(model);
    // A gradation of 1 or less leaves the sizes ungraded. Written as a negation, the test also
    // returns for a value that is not a number.
    if (!(P->gradation > 1.0)) return 0;
    const double g = P->log_gradation;
    for (int iteration = 0; iteration < 3; ++iteration) {
        double largest = 0.0;
        for (int32_t c = 0; c < model->edge_class_count; ++c) {
            double change = 0.0;
            const int status = backmap_grade(model, &model->edge_classes[c], g, &change);
            if (status != 0) return status;
            largest = std::max(largest, change);
        }
        // Done before the test for leaving the loop, so the end samples agree with the vertices in
        // the last round as well.
        backmap_end_sizes(model);
        if (largest <= 0.01) break;
    }
    return 0;
}

// The order matters: edges, wires and faces first gather the vertex records, then the curve
// lengths and the vertices' own sizes reduce them, and only then do the end samples, the snapshot
// and the grading use them.
int line_backmaps(tarnel_process_cad *model)
{
    const tarnel_process_params *P = params_of(model);
    int status = edge_backmaps(model);
    for (int32_t w = 0; w < model->wire_count && status == 0; ++w) status = wire_backmap(model->wires[w]);
    if (status == 0) status = vertex_face_sizes(model);
    // Later passes stop here, as their samples and vertices were copied from the node sizes; the
    // remaining steps belong to the first pass. A failure in the steps above leaves by the same
    // return.
    if (status != 0 || model->process->pass != 1) return status;
    if (model->process->options & PROCESS_SIZE_COMPUTATION) status = vertex_sizes_to_curve_length(model);
    if (status == 0) status = vertex_point_sizes(model);
    if (status == 0) status = backmap_end_sizes(model);
    if (status == 0) status = vertex_snapshot(model);
    if (status == 0 && (P->gradation != 0.0 || P->volume_gradation != 0.0)) status = backmaps_grade(model);
    return status;
}
