// The line stage of a pass: backmaps, the line mesher's set-up and run, the
// import of its line meshes into the process CAD model and the line maps.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/line_sizes.h"
#include "driver/line_sizes_internal.h"
#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "common/parallel.h"
#include "linemesh/dcm.h"
#include "sizing/edge_size.h"
#include "norvane/sizemap.h"
#include "process/process_names.h"
#include "sizing/aniso.h"
#include "sizing/periodic_sizes.h"
#include "suite/nv_memory.h"

using namespace line_sizes;

namespace {

dcm_face_edge *dcm_edge_of(const dcm_context *dcm, const int32_t *use)
{
    if (!dcm || use[0] < 0 || use[0] >= dcm->face_count) return nullptr;
    const dcm_face *face = &dcm->faces[use[0]];
    if (!face->edges || use[1] < 0 || use[1] >= face->edge_count) return nullptr;
    return &face->edges[use[1]];
}

dcm_wire *dcm_wire_of(const dcm_context *dcm, int32_t w)
{
    if (!dcm || !dcm->wires || w < 0 || w >= dcm->wire_count) return nullptr;
    return &dcm->wires[w];
}

// Calls f(use, dcm edge, (face, position)) for every edge use through the
// edge -> uses map; the first non-zero status ends the walk.
template <class F>
int for_each_use(tarnel_process_cad *model, F f)
{
    if (!model->edge_faces) return 0;
    const dcm_context *dcm = model->process->dcm;
    for (int32_t row = 1; row <= model->edge_faces->keys->count; ++row) {
        const int32_t uses = multimap_count(model->edge_faces, row);
        for (int32_t i = 1; i <= uses; ++i) {
            int32_t *value = nullptr;
            if (!pair_multimap_get(model->edge_faces, row, i, &value)) return -1;
            process_face_edge *use = model->faces[value[0]]->edges[value[1]];
            dcm_face_edge *fe = dcm_edge_of(dcm, value);
            if (!fe) return -1;
            const int status = f(use, fe);
            if (status != 0) return status;
        }
    }
    return 0;
}

// The target of the line mesher from a backmap: the abscissas and the
// running integral of 1/h, each size floored at the minimal size.
template <class Size>
int backmap_integral(const tarnel_process_params *P, const process_edge_class *record, Size size,
                     nv_scratch<double> *positions, nv_scratch<double> *integral)
{
    const int32_t m = record->line_map_count;
    if (!positions->allocate(static_cast<size_t>(m)) || !integral->allocate(static_cast<size_t>(m))) return -5;
    double previous = 0.0;
    for (int32_t k = 0; k < m; ++k) {
        double h = 0.0;
        const int status = size(k, &h);
        if (status != 0) return status;
        h = std::max(h, P->min_size);
        (*positions)[k] = record->line_map_values[k];
        (*integral)[k] = k == 0 ? 0.0
                                : (*integral)[k - 1] + (record->line_map_values[k] - record->line_map_values[k - 1]) *
                                                           inverse_size_integral_linear(previous, h);
        previous = h;
    }
    return 0;
}

// The line mesher's chain of a face edge or wire as point indices.
int chain_points(const dcm_segment *first, nv_array<int32_t> *out)
{
    if (!first) return 0;
    if (!nv_array_push(out, first->point_a)) return -5;
    for (const dcm_segment *s = first; s; s = s->next)
        if (!nv_array_push(out, s->point_b)) return -5;
    return 0;
}

// New line data of n nodes (t, u, v per node for an edge, t for a wire, and
// the abscissas) with node ids, replacing the old ones.
int line_allocate(process_line_data **data, int32_t **nodes, int32_t n, int width)
{
    auto *fresh = nv_new_record<process_line_data>();
    auto *ids = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n), sizeof(int32_t)));
    if (fresh) {
        fresh->parameters = static_cast<double *>(norvane_calloc(static_cast<size_t>(width) * n, sizeof(double)));
        fresh->values = norvane_calloc(static_cast<size_t>(n), sizeof(double));
    }
    if (!fresh || !ids || !fresh->parameters || !fresh->values) {
        if (fresh) {
            norvane_free(fresh->parameters);
            norvane_free(fresh->values);
        }
        norvane_free(fresh);
        norvane_free(ids);
        return -5;
    }
    if (*data) {
        norvane_free((*data)->parameters);
        norvane_free((*data)->values);
        norvane_free(*data);
    }
    norvane_free(*nodes);
    *data = fresh;
    *nodes = ids;
    return 0;
}

// Interior nodes of a reference line: new model nodes, or the end node on a
// degenerated edge (one point in space); every node gets the line mesher's
// coordinates.
void reference_nodes(tarnel_process_cad *model, const dcm_context *dcm, const nv_array<int32_t> &points,
                     const int32_t ends[2], int32_t *nodes, bool one_point = false)
{
    const int32_t n = points.count;
    for (int32_t k = 0; k < n; ++k) {
        if (k == 0)
            nodes[k] = ends[0];
        else if (k == n - 1)
            nodes[k] = ends[1];
        else
            nodes[k] = one_point ? ends[0] : model->node_count++;
        std::memcpy(model->node_coordinates + 3 * nodes[k], dcm->points[points.items[k]].xyz, 3 * sizeof(double));
    }
}

// `points` is the caller's room for the chain's point indices, reused from
// line to line.
int import_use(tarnel_process_cad *model, process_face_edge *use, const dcm_face_edge *fe,
               const process_face_edge *reference, nv_array<int32_t> *points)
{
    const dcm_context *dcm = model->process->dcm;
    points->count = 0;
    int status = chain_points(fe->first_segment, points);
    if (status != 0) return status;
    const int32_t n = points->count;
    if (n < 2) return -1;
    if (reference && reference->node_count != n) return -1;
    if (!reference) {
        status = model_entries_reserve(model, n);
        if (status != 0) return status;
    }
    status = line_allocate(&use->dcm_data, &use->node_indices, n, 3);
    if (status != 0) return status;
    use->node_count = n;
    use->line_direction = fe->first_segment->direction;
    const double scale = fe->length_scale != 0.0 ? fe->length_scale : 1.0;
    double *line = use->dcm_data->parameters;
    double *s = static_cast<double *>(use->dcm_data->values);
    for (int32_t k = 0; k < n; ++k) {
        const dcm_point *p = &dcm->points[points->items[k]];
        const double *uv = (p->flags & DCM_POINT_HAS_TWIN) ? p->twin_uv : p->uv;
        line[3 * k] = p->t;
        line[3 * k + 1] = uv[0];
        line[3 * k + 2] = uv[1];
        s[k] = p->s_xyz * scale;
    }
    s[n - 1] = use->support_length[use->support_count - 1];
    if (!reference) {
        reference_nodes(model, dcm, *points, use->vertex_indices, use->node_indices,
                        (use->flags & PROCESS_EDGE_DEGENERATED) != 0);
    } else {
        const bool reversed = use->coorientation != reference->coorientation;
        for (int32_t k = 0; k < n; ++k) use->node_indices[k] = reference->node_indices[reversed ? n - 1 - k : k];
    }
    return 0;
}

int import_wire(tarnel_process_cad *model, process_wire *wire, const dcm_wire *dw, nv_array<int32_t> *points)
{
    const dcm_context *dcm = model->process->dcm;
    points->count = 0;
    int status = chain_points(dw->first_segment, points);
    if (status != 0) return status;
    const int32_t n = points->count;
    if (n < 2) return -1;
    status = model_entries_reserve(model, n);
    if (status == 0) status = line_allocate(&wire->dcm_data, &wire->node_indices, n, 1);
    if (status != 0) return status;
    wire->node_count = n;
    double *s = static_cast<double *>(wire->dcm_data->values);
    for (int32_t k = 0; k < n; ++k) {
        const dcm_point *p = &dcm->points[points->items[k]];
        wire->dcm_data->parameters[k] = p->t;
        s[k] = p->s_xyz;
    }
    s[n - 1] = wire->support_length[wire->support_count - 1];
    reference_nodes(model, dcm, *points, wire->vertex_indices, wire->node_indices);
    return 0;
}

// Stores (e, p) -> value in a pair map grown by steps.  0 or -5.
int store_pair(pair_map *map, const int32_t key[2], int32_t value)
{
    if (int32_t *slot = pair_map_find(map, key)) {
        *slot = value;
        return 0;
    }
    if (map->table->count >= map->capacity && pair_map_resize(map, map->capacity + std::max(map->capacity / 10, 11)) != 0)
        return -5;
    const int32_t entry = pair_hash_insert(map->table, key);
    if (!entry || entry > map->capacity) return -5;
    map->values[entry] = value;
    return 0;
}

// Copies every pair (e, p) -> orientation of the periodicity model.
int copy_orientations(const pair_map *from, pair_map *to)
{
    const pair_hash *table = from->table;
    for (int32_t e = 1; e <= table->count && e <= from->capacity; ++e) {
        const int32_t pair[2] = {table->pairs[2 * e], table->pairs[2 * e + 1]};
        if (store_pair(to, pair, from->values[e]) != 0) return -5;
    }
    return 0;
}

}  // namespace

int dcm_periodic_classes(tarnel_process_cad *model)
{
    dcm_context *dcm = model->process->dcm;
    const periodicity_model *pm = model->periodicity;
    if (!pm || !pm->edge_class_members || !pm->orient_per) return -1;
    dcm->curve_tables = nv_new_record<dcm_curve_tables>();
    if (!dcm->curve_tables) return -5;
    dcm->curve_tables->curves = multimap_new(10, 10);
    dcm->curve_tables->pairs = pair_map_new(10, 10);
    if (!dcm->curve_tables->curves || !dcm->curve_tables->pairs) return -5;
    const multimap *members = pm->edge_class_members;
    for (int32_t row = 1; row <= members->keys->count; ++row) {
        const int32_t key = members->keys->keys[row];
        for (int32_t i = 1; i <= multimap_count(members, row); ++i) {
            int32_t *id = nullptr;
            multimap_get(members, row, i, &id);
            if (!multimap_insert(dcm->curve_tables->curves, &key, id)) return -5;
        }
    }
    int status = copy_orientations(pm->orient_per, dcm->curve_tables->pairs);
    if (status != 0) return status;

    // One shared discretization per class: the groups of the members' first
    // uses joined, each entry oriented by its member's orientation.  Every
    // member and orientation is looked up before any group is touched, so a
    // failure leaves the line mesher's groups as they were.
    for (int32_t row = 1; row <= members->keys->count; ++row) {
        const int32_t count = multimap_count(members, row);
        if (count < 2) continue;
        nv_scratch<dcm_segment *> heads;
        nv_scratch<int32_t> orientations;
        if (!heads.allocate(static_cast<size_t>(count)) || !orientations.allocate(static_cast<size_t>(count)))
            return -5;
        int32_t total = 0, first_id = 0;
        for (int32_t i = 1; i <= count; ++i) {
            int32_t *id = nullptr;
            multimap_get(members, row, i, &id);
            if (!id) return -1;
            if (i == 1) first_id = *id;
            int32_t orientation = 1;
            if (i > 1) {
                orientation = periodic_orientation(pm, first_id, *id);
                if (orientation == 0) orientation = periodic_orientation(pm, *id, first_id);
                if (orientation == 0) return -1;
            }
            const int32_t r = key_index_find(dcm->edge_uses->keys, id);
            if (!r) return -1;
            int32_t *use = nullptr;
            pair_multimap_get(dcm->edge_uses, r, 1, &use);
            dcm_face_edge *fe = use ? dcm_edge_of(dcm, use) : nullptr;
            if (!fe || !fe->first_segment) return -1;
            heads[i - 1] = fe->first_segment;
            orientations[i - 1] = orientation;
            total += multimap_count(dcm->edge_uses, r);
        }
        auto *joined = static_cast<dcm_segment **>(norvane_calloc(static_cast<size_t>(total), sizeof(dcm_segment *)));
        if (!joined) return -5;
        int32_t n = 0;
        for (int32_t i = 0; i < count; ++i) {
            dcm_segment *head = heads[i];
            dcm_segment **old = head->group;
            const int32_t old_count = old ? head->group_count : 1;
            for (int32_t j = 0; j < old_count && n < total; ++j) {
                dcm_segment *member = old ? old[j] : head;
                if (!member) continue;
                member->orientation *= orientations[i];
                joined[n++] = member;
            }
            norvane_free(old);
        }
        for (int32_t j = 0; j < n; ++j) {
            joined[j]->group = joined;
            joined[j]->group_count = n;
            joined[j]->group_capacity = total;
            joined[j]->group_number = joined[0]->group_number;
        }
    }
    return 0;
}

int dcm_set_periodicities(tarnel_process_cad *model)
{
    dcm_context *dcm = model->process->dcm;
    if (!(model->flags & PROCESS_CAD_PERIODIC)) {
        if (dcm && dcm->curve_tables) {
            multimap_free(dcm->curve_tables->curves);
            pair_map_free(dcm->curve_tables->pairs);
            norvane_free(dcm->curve_tables);
            dcm->curve_tables = nullptr;
        }
        return 0;
    }
    if (!dcm || !(dcm->options & DCM_BUILT)) return -1;
    if (dcm->curve_tables) return 0;
    return dcm_periodic_classes(model);
}

int set_required_point_counts(tarnel_process_cad *model)
{
    const tarnel_process_params *P = params_of(model);
    void *data = nullptr;
    auto ask = host_size_function<norvane_sizemap_cad_edge_point_count_function>(
        P, NORVANE_SIZEMAP_CAD_EDGE_POINT_COUNT, &data);
    if (!ask) return 0;
    dcm_context *dcm = model->process->dcm;
    if (model->edge_faces) {
        for (int32_t row = 1; row <= model->edge_faces->keys->count; ++row) {
            const int32_t id = model->edge_faces->keys->keys[row];
            int32_t count = -1;
            if (ask(id, &count, data) != 0 || count < 1) continue;
            for (int32_t i = 1; i <= multimap_count(model->edge_faces, row); ++i) {
                int32_t *value = nullptr;
                pair_multimap_get(model->edge_faces, row, i, &value);
                dcm_face_edge *fe = dcm_edge_of(dcm, value);
                if (!fe) return -1;
                fe->required_point_count = count;
                model->faces[value[0]]->edges[value[1]]->flags |= PROCESS_EDGE_IMPOSED;
            }
            model->flags |= PROCESS_CAD_DISCRETIZED;
        }
    }
    for (int32_t w = 0; w < model->wire_count; ++w) {
        process_wire *wire = model->wires[w];
        int32_t count = -1;
        if (ask(wire->id, &count, data) != 0 || count < 1) continue;
        dcm_wire *dw = dcm_wire_of(dcm, w);
        if (!dw) return -1;
        dw->required_point_count = count;
        wire->flags |= PROCESS_WIRE_IMPOSED;
        model->flags |= PROCESS_CAD_DISCRETIZED;
    }
    return 0;
}

int impose_polygonal_face_edges(tarnel_process_cad *model)
{
    if (!model->polygonal_edges) return 0;
    dcm_context *dcm = model->process->dcm;
    for (int32_t f = 0; f < model->face_count; ++f) {
        process_face *face = model->faces[f];
        for (int32_t p = 0; p < face->edge_count; ++p) {
            process_face_edge *use = face->edges[p];
            if (!int_hash_find(model->polygonal_edges, use->id)) continue;
            const int32_t at[2] = {f, p};
            if (dcm_face_edge *fe = dcm_edge_of(dcm, at)) fe->required_point_count = 2;
            use->flags |= PROCESS_EDGE_IMPOSED;
            model->flags |= PROCESS_CAD_DISCRETIZED;
        }
    }
    hash_free(model->polygonal_edges);
    model->polygonal_edges = nullptr;
    return 0;
}

namespace {

// The line mesher's target on one edge use from its class's backmap, and its
// active mark.
int set_use_backmap(const tarnel_process *process, process_face_edge *use, dcm_face_edge *fe)
{
    const tarnel_process_cad *model = process->cad_model;
    const tarnel_process_params *P = process->params;
    if (!(use->flags & PROCESS_EDGE_TO_DISCRETISE)) {
        fe->flags &= ~DCM_EDGE_ACTIVE;
        return 0;
    }
    fe->flags |= DCM_EDGE_ACTIVE;
    if (!(use->flags & PROCESS_EDGE_REPRESENTATIVE)) return 0;
    if (use->class_index < 0 || use->class_index >= model->edge_class_count) return -1;
    const process_edge_class *record = &model->edge_classes[use->class_index];
    if (record->line_map_count < 2 || !record->line_map_sizes) return 0;
    nv_scratch<double> positions, integral;
    int s = backmap_integral(
        P, record,
        [&](int32_t k, double *h) {
            if (!is_aniso(P)) {
                *h = record_iso_size(record->line_map_sizes[k]);
                return 0;
            }
            if (use->flags & PROCESS_EDGE_DEGENERATED) {
                *h = P->max_size;
                return 0;
            }
            double tangent[3];
            const int t = polyline_tangent_at(use, nullptr, record->line_map_values[k], tangent);
            if (t != 0) return t;
            *h = aniso_size_along(&record->line_map_sizes[k], tangent, P);
            return 0;
        },
        &positions, &integral);
    if (s == 0) s = dcm_set_face_edge_size_integral(fe, record->line_map_count, positions.data(), integral.data());
    return s;
}

// On several threads the edge uses are listed in the order of for_each_use,
// then set in fixed chunks of that list, each use on its own records; the
// first failing use in that order gives the status, as in the walk.

// Chunks of the uses' targets: at most this many, of at least this many uses.
constexpr int32_t kMaxBackmapChunks = 64;
constexpr int32_t kMinBackmapUses = 16;

struct backmap_use {
    process_face_edge *use;
    dcm_face_edge *fe;
};

struct backmap_job {
    const tarnel_process *process;
    const backmap_use *uses;
};

int set_backmap_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    const auto *job = static_cast<const backmap_job *>(argument);
    for (int32_t u = begin; u < end; ++u) {
        const int status = set_use_backmap(job->process, job->uses[u].use, job->uses[u].fe);
        if (status != 0) return status;
    }
    return 0;
}

int set_use_backmaps(tarnel_process *process)
{
    tarnel_process_cad *model = process->cad_model;
    const dcm_context *dcm = process->dcm;
    auto walk = [&] {
        return for_each_use(model, [&](process_face_edge *use, dcm_face_edge *fe) {
            return set_use_backmap(process, use, fe);
        });
    };
    if (!model->edge_faces || dcm->thread_count < 2) return walk();
    const multimap *rows = model->edge_faces;
    int64_t total = 0;
    for (int32_t row = 1; row <= rows->keys->count; ++row) total += multimap_count(rows, row);
    nv_scratch<backmap_use> uses;
    if (total > INT32_MAX || !uses.allocate(static_cast<size_t>(total))) return walk();
    // The list up to the first use that cannot be found: the walk would set
    // the ones before it, then fail there.
    int32_t n = 0;
    int lookup = 0;
    for (int32_t row = 1; row <= rows->keys->count && lookup == 0; ++row)
        for (int32_t i = 1; i <= multimap_count(rows, row); ++i) {
            int32_t *value = nullptr;
            dcm_face_edge *fe = pair_multimap_get(rows, row, i, &value) ? dcm_edge_of(dcm, value) : nullptr;
            if (!fe) {
                lookup = -1;
                break;
            }
            uses[n++] = backmap_use{model->faces[value[0]]->edges[value[1]], fe};
        }
    backmap_job job = {process, uses.data()};
    const int status = nv_parallel_ranges(dcm->thread_count, n, nv_chunk_count(n, kMinBackmapUses, kMaxBackmapChunks),
                                          set_backmap_range, &job);
    return status != 0 ? status : lookup;
}

}  // namespace

int dcm_set_backmaps(tarnel_process *process)
{
    tarnel_process_cad *model = process->cad_model;
    const tarnel_process_params *P = process->params;
    int status = set_use_backmaps(process);
    for (int32_t w = 0; w < model->wire_count && status == 0; ++w) {
        process_wire *wire = model->wires[w];
        dcm_wire *dw = dcm_wire_of(process->dcm, w);
        if (!dw) return -1;
        if (!(wire->flags & PROCESS_WIRE_TO_DISCRETISE)) {
            dw->flags &= ~DCM_WIRE_ACTIVE;
            continue;
        }
        dw->flags |= DCM_WIRE_ACTIVE;
        if (wire->class_index < 0 || wire->class_index >= model->edge_class_count) return -1;
        const process_edge_class *record = &model->edge_classes[wire->class_index];
        if (record->line_map_count < 2 || !record->line_map_sizes) continue;
        nv_scratch<double> positions, integral;
        status = backmap_integral(
            P, record,
            [&](int32_t k, double *h) {
                if (!is_aniso(P)) {
                    *h = record_iso_size(record->line_map_sizes[k]);
                    return 0;
                }
                double tangent[3];
                const int t = polyline_tangent_at(nullptr, wire, record->line_map_values[k], tangent);
                if (t != 0) return t;
                *h = aniso_size_along(&record->line_map_sizes[k], tangent, P);
                return 0;
            },
            &positions, &integral);
        if (status == 0)
            status = dcm_set_wire_size_integral(dw, record->line_map_count, positions.data(), integral.data());
    }
    return status;
}

namespace {

// A use whose line the line mesher changed (for a correction or an
// intersection) is discretised from now on, and said so once.
void note_rediscretised(tarnel_process *process, process_face_edge *use)
{
    if (use->flags & PROCESS_EDGE_TO_DISCRETISE) return;
    const int32_t host = process_host_edge_id(use->face->cad_model, use);
    if (host != 0) {
        tarnel_process_messagef(process, 0,
                                "The edge of id %d has been rediscretized for correction or intersection purpose | %d\n",
                                host, process->pass);
    } else {
        const process_name name = process_edge_name(use->face->cad_model, use);
        tarnel_process_messagef(process, 0,
                                "The edge %s has been rediscretized for correction or intersection purpose | %d\n",
                                name.text, process->pass);
    }
    use->flags |= PROCESS_EDGE_TO_DISCRETISE;
}

// Room for the nodes of every line the import may take: the points of the
// first use of each CAD edge and of the wires to discretise.  Only room: the
// lines reserve what they need anyway, this spares the node tables a copy
// per line as they grow.
int reserve_line_nodes(tarnel_process_cad *model, const dcm_context *dcm)
{
    int64_t nodes = 0;
    if (model->edge_faces) {
        for (int32_t row = 1; row <= model->edge_faces->keys->count; ++row) {
            if (multimap_count(model->edge_faces, row) < 1) continue;
            int32_t *value = nullptr;
            pair_multimap_get(model->edge_faces, row, 1, &value);
            const dcm_face_edge *fe = value ? dcm_edge_of(dcm, value) : nullptr;
            if (fe) nodes += std::max(fe->point_count, 0);
        }
    }
    for (int32_t w = 0; w < model->wire_count; ++w) {
        if (!(model->wires[w]->flags & PROCESS_WIRE_TO_DISCRETISE)) continue;
        if (const dcm_wire *dw = dcm_wire_of(dcm, w)) nodes += std::max(dw->point_count, 0);
    }
    if (nodes <= 0 || nodes > INT32_MAX - static_cast<int64_t>(model->node_count)) return 0;
    return model_entries_reserve(model, static_cast<int32_t>(nodes));
}

}  // namespace

namespace {

// The import on several threads.  A first loop walks every use's chain on
// the threads for its point count and last point; then, in row order on the
// calling thread, each use is checked, reported and given its node numbers
// as the import one use at a time does it (and the reference lines' end
// nodes their coordinates, in that order); last, on the threads, each use
// gets its line data, which every use allocates for itself, and its line is
// filled, each use on its own data and its own new nodes.  A use whose line
// data cannot be had keeps its old line (and node count), and the import
// fails with -5.

// Chunks of the uses: a fixed cut, at most this many.
constexpr int32_t kMaxImportChunks = 64;

struct imported_use {
    process_face_edge *use;
    const dcm_face_edge *fe;
    int32_t point_count;  // of the chain
    int32_t last_point;   // of the chain
    int32_t ends[2];      // the end nodes of the reference line
    int32_t node_base;    // the first interior node of the reference line
    bool reference;       // the reference line: its interior nodes get their coordinates
    bool one_point;       // a degenerated edge: every node is the first end node
    bool reversed;        // the nodes are the reference's, in reverse
    bool imported;
};

struct import_job {
    const dcm_context *dcm;
    tarnel_process_cad *model;
    imported_use *uses;
    const int32_t *first_use;  // per row of the edge -> uses map, and one past the last
};

// Rows per chunk of the listing of the uses.
constexpr int32_t kMinListRows = 16;

// The uses of the rows [begin, end) (0-based) with their line mesher edges,
// at their rows' positions in the list.
int list_uses(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *job = static_cast<import_job *>(argument);
    const multimap *rows = job->model->edge_faces;
    for (int32_t r = begin; r < end; ++r) {
        imported_use *entry = &job->uses[job->first_use[r]];
        const int32_t count = job->first_use[r + 1] - job->first_use[r];
        for (int32_t i = 1; i <= count; ++i, ++entry) {
            int32_t *value = nullptr;
            pair_multimap_get(rows, r + 1, i, &value);
            entry->fe = value ? dcm_edge_of(job->dcm, value) : nullptr;
            entry->use = entry->fe ? job->model->faces[value[0]]->edges[value[1]] : nullptr;
        }
    }
    return 0;
}

int count_chains(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *job = static_cast<import_job *>(argument);
    for (int32_t u = begin; u < end; ++u) {
        imported_use *entry = &job->uses[u];
        const dcm_segment *first = entry->fe ? entry->fe->first_segment : nullptr;
        if (!first) continue;
        int32_t n = 1, last = first->point_a;
        for (const dcm_segment *s = first; s; s = s->next) {
            ++n;
            last = s->point_b;
        }
        entry->point_count = n;
        entry->last_point = last;
    }
    return 0;
}

int fill_lines(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *job = static_cast<import_job *>(argument);
    const dcm_context *dcm = job->dcm;
    tarnel_process_cad *model = job->model;
    int status = 0;
    for (int32_t u = begin; u < end; ++u) {
        const imported_use *entry = &job->uses[u];
        if (!entry->imported) continue;
        process_face_edge *use = entry->use;
        const dcm_face_edge *fe = entry->fe;
        const int32_t n = entry->point_count;
        if (line_allocate(&use->dcm_data, &use->node_indices, n, 3) != 0) {
            status = -5;
            continue;
        }
        use->node_count = n;
        const double scale = fe->length_scale != 0.0 ? fe->length_scale : 1.0;
        double *line = use->dcm_data->parameters;
        double *s = static_cast<double *>(use->dcm_data->values);
        auto node_at = [&](int32_t k) {  // of the reference line
            if (entry->one_point && k > 0 && k < n - 1) return entry->ends[0];
            return k == 0 ? entry->ends[0] : (k == n - 1 ? entry->ends[1] : entry->node_base + k - 1);
        };
        int32_t k = 0;
        auto take = [&](int32_t index) {
            const dcm_point *p = &dcm->points[index];
            const double *uv = (p->flags & DCM_POINT_HAS_TWIN) ? p->twin_uv : p->uv;
            line[3 * k] = p->t;
            line[3 * k + 1] = uv[0];
            line[3 * k + 2] = uv[1];
            s[k] = p->s_xyz * scale;
            if (entry->reversed) {
                use->node_indices[k] = node_at(n - 1 - k);
            } else {
                const int32_t node = node_at(k);
                use->node_indices[k] = node;
                if (entry->reference && k > 0 && k < n - 1)
                    std::memcpy(model->node_coordinates + 3 * node, p->xyz, 3 * sizeof(double));
            }
            ++k;
        };
        take(fe->first_segment->point_a);
        for (const dcm_segment *seg = fe->first_segment; seg; seg = seg->next) take(seg->point_b);
        s[n - 1] = use->support_length[use->support_count - 1];
    }
    return status;
}

// The edge lines on `threads` threads; as import_use one use after the other.
int import_edges_threaded(tarnel_process *process, int32_t threads)
{
    tarnel_process_cad *model = process->cad_model;
    const dcm_context *dcm = process->dcm;
    const multimap *rows = model->edge_faces;
    const int32_t row_count = rows->keys->count;
    // first_use[r] the position of row r + 1's first use in the list.
    nv_scratch<int32_t> first_use;
    if (!first_use.allocate_unset(static_cast<size_t>(row_count) + 1)) return -5;
    int64_t total = 0;
    for (int32_t row = 1; row <= row_count; ++row) {
        first_use[row - 1] = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
        total += multimap_count(rows, row);
    }
    if (total > INT32_MAX) return -5;
    first_use[row_count] = static_cast<int32_t>(total);
    const int32_t n = static_cast<int32_t>(total);
    nv_scratch<imported_use> uses(static_cast<size_t>(n));
    if (!uses.ok()) return -5;
    import_job job = {dcm, model, uses.data(), first_use.data()};
    if (row_count > 0)
        nv_parallel_ranges(threads, row_count, nv_chunk_count(row_count, kMinListRows, kMaxImportChunks), list_uses,
                           &job);
    const int32_t chunks = nv_chunk_count(n, 1, kMaxImportChunks);
    nv_parallel_ranges(threads, n, chunks, count_chains, &job);

    int32_t u = 0;
    for (int32_t row = 1; row <= row_count; ++row) {
        const int32_t count = first_use[row] - first_use[row - 1];
        const imported_use *reference = nullptr;
        for (int32_t i = 1; i <= count; ++i) {
            imported_use *entry = &uses[u + i - 1];
            if (!entry->fe) return -1;
            process_face_edge *use = entry->use;
            const bool marked = (entry->fe->flags & DCM_EDGE_ACTIVE) != 0;
            if (!marked && !(use->flags & PROCESS_EDGE_TO_DISCRETISE)) break;
            if (marked) note_rediscretised(process, use);
            const int32_t points = entry->point_count;
            if (points < 2) return -1;
            if (reference && reference->point_count != points) return -1;
            if (!reference) {
                const int status = model_entries_reserve(model, points);
                if (status != 0) return status;
            }
            use->line_direction = entry->fe->first_segment->direction;
            entry->imported = true;
            if (!reference) {
                entry->ends[0] = use->vertex_indices[0];
                entry->ends[1] = use->vertex_indices[1];
                entry->node_base = model->node_count;
                entry->reference = true;
                entry->one_point = (use->flags & PROCESS_EDGE_DEGENERATED) != 0;
                if (!entry->one_point) model->node_count += points - 2;
                std::memcpy(model->node_coordinates + 3 * entry->ends[0],
                            dcm->points[entry->fe->first_segment->point_a].xyz, 3 * sizeof(double));
                std::memcpy(model->node_coordinates + 3 * entry->ends[1], dcm->points[entry->last_point].xyz,
                            3 * sizeof(double));
                reference = entry;
            } else {
                entry->ends[0] = reference->ends[0];
                entry->ends[1] = reference->ends[1];
                entry->node_base = reference->node_base;
                entry->one_point = reference->one_point;
                entry->reversed = use->coorientation != reference->use->coorientation;
            }
        }
        u += count;
    }
    return nv_parallel_ranges(threads, n, chunks, fill_lines, &job);
}

}  // namespace

int line_mesh_import(tarnel_process *process)
{
    tarnel_process_cad *model = process->cad_model;
    const dcm_context *dcm = process->dcm;
    if (const int status = reserve_line_nodes(model, dcm)) return status;
    // The point indices of one chain at a time, in one block for all.
    nv_array<int32_t> points = {};
    struct release {
        nv_array<int32_t> *p;
        ~release() { nv_array_free(p); }
    } guard{&points};
    if (model->edge_faces && dcm->thread_count >= 2) {
        const int status = import_edges_threaded(process, dcm->thread_count);
        if (status != 0) return status;
    } else if (model->edge_faces) {
        for (int32_t row = 1; row <= model->edge_faces->keys->count; ++row) {
            const process_face_edge *reference = nullptr;
            const int32_t uses = multimap_count(model->edge_faces, row);
            for (int32_t i = 1; i <= uses; ++i) {
                int32_t *value = nullptr;
                pair_multimap_get(model->edge_faces, row, i, &value);
                const dcm_face_edge *fe = value ? dcm_edge_of(dcm, value) : nullptr;
                if (!fe) return -1;
                process_face_edge *use = model->faces[value[0]]->edges[value[1]];
                const bool marked = (fe->flags & DCM_EDGE_ACTIVE) != 0;
                if (!marked && !(use->flags & PROCESS_EDGE_TO_DISCRETISE)) break;
                if (marked) note_rediscretised(process, use);
                const int status = import_use(model, use, fe, reference, &points);
                if (status != 0) return status;
                if (!reference) reference = use;
            }
        }
    }
    for (int32_t w = 0; w < model->wire_count; ++w) {
        process_wire *wire = model->wires[w];
        if (!(wire->flags & PROCESS_WIRE_TO_DISCRETISE)) continue;
        const dcm_wire *dw = dcm_wire_of(dcm, w);
        if (!dw) return -1;
        const int status = import_wire(model, wire, dw, &points);
        if (status != 0) return status;
    }
    return 0;
}

namespace {

int line_maps_all(tarnel_process_cad *model)
{
    int status = line_maps_edges(model);
    if (status == 0) status = line_maps_wires(model);
    if (status == 0) status = line_maps_copy_nodes(model);
    return status;
}

}  // namespace

int process_line_stage(tarnel_process_cad *model)
{
    tarnel_process *process = model->process;
    const tarnel_process_params *P = process->params;
    dcm_context *dcm = process->dcm;
    const int32_t pass = process->pass;
    if (!dcm) return -1;
    auto fail = [&](int status, const char *text, bool with_pass) {
        if (with_pass)
            tarnel_process_messagef(process, 0, text, pass);
        else
            tarnel_process_messagef(process, 0, "%s", text);
        return status;
    };

    int status = line_backmaps(model);
    if (status != 0) return fail(status, "Failure in computing line backmaps (%d)\n", true);
    if (pass == 1) {
        status = dcm_build(dcm);
        if (status != 0) return fail(status, "Failure in computing line meshes (%d)\n", true);
        status = dcm_set_periodicities(model);
        if (status != 0) return fail(status, "Failure in setting the dcm periodicities (%d)\n", true);
        if ((P->geometric_size_mode == PROCESS_SIZE_MODE_LOCAL || P->physical_size_mode == PROCESS_SIZE_MODE_LOCAL) &&
            has_host_size_function(P, NORVANE_SIZEMAP_CAD_EDGE_POINT_COUNT)) {
            status = set_required_point_counts(model);
            if (status != 0) return fail(status, "Failure in setting the edge required number of point (%d)\n", true);
        }
        if (model->polygonal_face_count > 0) impose_polygonal_face_edges(model);
    }
    status = dcm_set_backmaps(process);
    if (status != 0) return fail(status, "Failure in setting dcm backmaps\n", false);
    if (pass > 1) {
        status = dcm_update(dcm);
        if (status != 0) return fail(status, "Failure in computing line meshes (%d)\n", true);
    }
    dcm->round_up_point_counts = P->force_chordal_error ? 1.0 : 0.0;
    if (model->forced_max_size != 0.0) dcm->forced_max_size = model->forced_max_size;
    dcm->min_size = P->min_size > 0.0 ? P->min_size : 0.0;
    status = dcm_run(dcm);
    if (status != 0) return fail(status, "Failure in generating the lineic mesh\n", false);
    status = line_mesh_import(process);
    if (status != 0) return fail(status, "Failure in importing the lineic mesh\n", false);
    status = mark_faces_for_remeshing(model);
    if (status != 0) return status;
    status = line_maps_all(model);
    if (status != 0) return fail(status, "Failure in computing line maps (%d)\n", true);
    return 0;
}
