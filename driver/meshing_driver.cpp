// The pass loop of the meshing driver, the end-of-pass marks, the node
// compaction and the renumbering.
#include "driver/meshing_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/parallel.h"
#include "driver/element_estimate.h"
#include "driver/face_stage.h"
#include "driver/face_stage_domain.h"
#include "driver/line_sizes.h"
#include "linemesh/dcm.h"
#include "sizing/gradation.h"
#include "suite/nv_memory.h"

namespace {

int sequential_stage(tarnel_process *process) { return face_stage_sequential(process->cad_model); }
int threaded_stage(tarnel_process *process) { return face_stage_threaded(process->cad_model); }

const driver_stages library_stages = {sequential_stage, threaded_stage, face_stage_domain, model_gradation};

// Calls f(node id slot) for every node reference of the model's owner u:
// the face u (its node list, then its edge uses) for u below the face
// count, then the wires, then the polygonal faces (their corners).
template <class F>
void references_of_owner(tarnel_process_cad *model, int32_t u, F &f)
{
    if (u < model->face_count) {
        process_face *face = model->faces[u];
        for (int32_t k = 0; k < face->node_index_count && face->node_indices; ++k) f(&face->node_indices[k]);
        for (int32_t p = 0; p < face->edge_count; ++p) {
            process_face_edge *use = face->edges[p];
            for (int32_t k = 0; k < use->node_count && use->node_indices; ++k) f(&use->node_indices[k]);
        }
        return;
    }
    u -= model->face_count;
    if (u < model->wire_count) {
        process_wire *wire = model->wires[u];
        for (int32_t k = 0; k < wire->node_count && wire->node_indices; ++k) f(&wire->node_indices[k]);
        return;
    }
    process_polygonal_face *face = model->polygonal_faces[u - model->wire_count];
    for (int32_t k = 0; k < face->side_count; ++k) f(&face->vertex_indices[k]);
}

// The owners of node references: faces and wires, with the polygonal faces
// when `corners`.
int32_t reference_owner_count(const tarnel_process_cad *model, bool corners)
{
    return model->face_count + model->wire_count + (corners ? model->polygonal_face_count : 0);
}

// Calls f(node id slot) for every node reference of the model: face node
// lists, edge uses, wires, polygonal corners (the corners only when
// `corners`).
template <class F>
void for_each_reference(tarnel_process_cad *model, bool corners, F f)
{
    const int32_t owners = reference_owner_count(model, corners);
    for (int32_t u = 0; u < owners; ++u) references_of_owner(model, u, f);
}

// Reference owners per chunk of the threaded walk (one: the owners' reference
// counts differ widely, small chunks spread them), and its most chunks.
constexpr int32_t reference_chunk_owners = 1;
constexpr int32_t reference_max_chunks = 64;

// The threads of the driver's own loops: those of the face stage.
int32_t driver_thread_count(const tarnel_process_cad *model)
{
    const tarnel_process *process = model->process;
    return process && process->params ? std::max(process->params->max_number_of_threads, 1) : 1;
}

// for_each_reference on the driver's threads, the owners in fixed chunks:
// for an f whose effect does not depend on the order of the references
// (each owner's arrays are its own, so f may write the slot it is given).
template <class F>
void for_each_reference_threaded(tarnel_process_cad *model, bool corners, F f)
{
    struct job_type {
        tarnel_process_cad *model;
        F *f;
    } job{model, &f};
    const nv_range_function run = [](void *argument, int32_t, int32_t begin, int32_t end) {
        job_type &j = *static_cast<job_type *>(argument);
        for (int32_t u = begin; u < end; ++u) references_of_owner(j.model, u, *j.f);
        return 0;
    };
    const int32_t owners = reference_owner_count(model, corners);
    nv_parallel_ranges(driver_thread_count(model), owners,
                       nv_chunk_count(owners, reference_chunk_owners, reference_max_chunks), run,
                       &job);  // never fails
}

void send_start_progress(tarnel_process *process)
{
    char *text = static_cast<char *>(norvane_malloc(257));
    if (!text) {
        tarnel_process_message(process, -1, "Unable to allocate memmory for message output !\n");
        return;
    }
    const double start = process->progress_start;
    std::snprintf(text, 257, "Progress : %.2lf%%\n", start);
    tarnel_process_message_with_data(process, 9001, nullptr, 0, &start, 1, text);
    norvane_free(text);
}

int fail(tarnel_process *process, int status, const char *text)
{
    tarnel_process_messagef(process, 0, "%s", text);
    return status;
}

// Adds the wall-clock time since *since to *stage and restarts *since.
void lap(double *since, double *stage)
{
    const double now = nv_wall_clock_seconds();
    *stage += now - *since;
    *since = now;
}

// Numbers the ids in [0, count) by first use: the first `fixed` keep theirs,
// then come the ids met, through `map` (a reference to the id it stands for),
// in the faces' node lists, the wires' and the other references, then the
// ids met by none.
template <class Map>
void number_by_first_use(tarnel_process_cad *model, int32_t count, int32_t fixed, int32_t *new_id, Map map)
{
    std::fill(new_id, new_id + count, -1);
    for (int32_t i = 0; i < fixed; ++i) new_id[i] = i;
    int32_t next = fixed;
    auto meet = [&](int32_t *id) {
        const int32_t c = map(*id);
        if (c >= 0 && c < count && new_id[c] < 0) new_id[c] = next++;
    };
    // Faces, then wires: the order of the first uses; the line nodes of a
    // face without a node list come last.
    for (int32_t i = 0; i < model->face_count; ++i) {
        process_face *face = model->faces[i];
        for (int32_t k = 0; k < face->node_index_count && face->node_indices; ++k) meet(&face->node_indices[k]);
    }
    for (int32_t w = 0; w < model->wire_count; ++w) {
        process_wire *wire = model->wires[w];
        for (int32_t k = 0; k < wire->node_count && wire->node_indices; ++k) meet(&wire->node_indices[k]);
    }
    // Then the other references in their order: every face node list and
    // wire has been met, the edge uses remain.
    for (int32_t i = 0; i < model->face_count; ++i) {
        process_face *face = model->faces[i];
        for (int32_t p = 0; p < face->edge_count; ++p) {
            process_face_edge *use = face->edges[p];
            for (int32_t k = 0; k < use->node_count && use->node_indices; ++k) meet(&use->node_indices[k]);
        }
    }
    for (int32_t i = 0; i < count; ++i)
        if (new_id[i] < 0) new_id[i] = next++;
}

// The moves of the node tables run on the stage's threads in chunks of at
// least this many nodes (at most node_move_max_chunks of them): the new
// tables are touched for the first time there, which costs more than the
// copy itself.
constexpr int32_t node_move_chunk_min = 8192;
constexpr int32_t node_move_max_chunks = 64;

// New node j takes old node source[j] - 1 (zeroed entries when source[j] is
// 0).  The flag table has three integers per entry of which the nodes use
// the first `count` (one per node); the range of nodes [begin, end) zeroes
// its share of the rest, [count + 2 begin, count + 2 end).
struct node_gather {
    const tarnel_process_cad *model;
    const int32_t *source;
    model_node_tables *tables;
    int32_t count;
};

int gather_nodes(void *argument, int32_t, int32_t begin, int32_t end)
{
    const node_gather *g = static_cast<const node_gather *>(argument);
    const tarnel_process_cad *model = g->model;
    model_node_tables *tables = g->tables;
    for (int32_t j = begin; j < end; ++j) {
        const int32_t i = g->source[j] - 1;
        if (i < 0) {
            std::memset(&tables->sizes[j], 0, sizeof(aniso_size));
            std::memset(tables->coordinates + 3 * j, 0, 3 * sizeof(double));
            tables->flags[j] = 0;
            continue;
        }
        tables->sizes[j] = model->node_sizes[i];
        std::memcpy(tables->coordinates + 3 * j, model->node_coordinates + 3 * i, 3 * sizeof(double));
        tables->flags[j] = model->node_flags[i];
    }
    const size_t unused = static_cast<size_t>(g->count) + 2 * static_cast<size_t>(begin);
    std::memset(tables->flags + unused, 0, 2 * static_cast<size_t>(end - begin) * sizeof(int32_t));
    return 0;
}

// New node tables of `capacity` entries, new entry j taking old node
// source[j] - 1 (source[j] 0: a zeroed entry): 0, or -5 with the old tables
// kept.  The new entries are gathered from their sources on the driver's
// threads, an entry without one zeroed there: the tables are first written
// by the threads, each in its own range, rather than cleared on the calling
// thread.
int gather_node_tables(tarnel_process_cad *model, const int32_t *source, size_t capacity)
{
    const int32_t count = static_cast<int32_t>(capacity);
    model_node_tables tables;
    if (model_node_tables_new_unset(capacity, &tables)) return -5;
    node_gather g{model, source, &tables, count};
    const int32_t chunks = nv_chunk_count(count, node_move_chunk_min, node_move_max_chunks);
    nv_parallel_ranges(driver_thread_count(model), count, chunks, gather_nodes, &g);  // never fails
    model_node_tables_take(model, tables, count);
    return 0;
}

// New node tables of `capacity` entries, with old node i (i < n) at
// target(i), a node of target -1 left out: 0, or -5 with the old tables kept.
template <class Target>
int move_node_tables(tarnel_process_cad *model, int32_t n, size_t capacity, Target target)
{
    nv_scratch<int32_t> source;
    if (capacity > 0 && !source.allocate(capacity)) return -5;  // zeroed: no source
    for (int32_t i = 0; i < n; ++i) {
        const int32_t j = target(i);
        if (j >= 0) source[j] = i + 1;
    }
    return gather_node_tables(model, source.data(), capacity);
}

// ---- The compaction and numbering on several threads --------------------------------
//
// The same numbers as compact_and_renumber_model_nodes computes on one
// thread, from loops over fixed chunks whose counts are merged in chunk
// order.  The compaction numbers the used nodes in id order: each chunk of
// ids counts its used ones, and numbers them from the sum of the counts
// before it.  The numbering by first use gives every reference its position
// in the walk of number_by_first_use; a compacted id's first use is the
// smallest position among its references (an atomic minimum over chunks of
// positions), and a reference that is its id's first use takes the next
// number in position order: again counted per chunk of positions, then
// numbered from the counts before it.  The ids without a use follow in id
// order, counted and numbered the same way.

// Ids per chunk of the loops over nodes, and positions per chunk of the
// loops over references (at most parallel_max_chunks chunks each).
constexpr int32_t parallel_node_chunk_min = 4096;
constexpr int32_t parallel_reference_chunk_min = 4096;
constexpr int32_t parallel_max_chunks = 64;

// The position of a compacted id that no reference uses.
constexpr int32_t position_unused = INT32_MAX;

// Threads from which the compaction and numbering run on them: their extra
// counting passes over the nodes and references cost more than two threads
// win back (both ways number the nodes alike).
constexpr int32_t parallel_numbering_min_threads = 4;

// f(chunk, begin, end) for every chunk of [0, n) cut into `chunks`, on the
// driver's threads.
template <class F>
void for_each_chunk(const tarnel_process_cad *model, int32_t n, int32_t chunks, F f)
{
    const nv_range_function run = [](void *argument, int32_t chunk, int32_t begin, int32_t end) {
        (*static_cast<F *>(argument))(chunk, begin, end);
        return 0;
    };
    nv_parallel_ranges(driver_thread_count(model), n, chunks, run, &f);  // never fails
}

// Turns the per-chunk counts into the first number of each chunk, from
// `start`; returns the number after the last chunk.
int32_t chunk_starts(int32_t *counts, int32_t chunks, int32_t start)
{
    for (int32_t c = 0; c < chunks; ++c) {
        const int32_t count = counts[c];
        counts[c] = start;
        start += count;
    }
    return start;
}

// One id list of the walk of number_by_first_use, with the position of its
// first id in the walk.
struct id_list {
    const int32_t *ids;
    int32_t count;
    int32_t offset;
};

// The non-empty id lists in the order of number_by_first_use: the faces'
// node lists, the wires', then the edge uses face by face.  0, -5, or 1 when
// the walk has INT32_MAX references or more (positions are int32_t).
int first_use_lists(const tarnel_process_cad *model, nv_scratch<id_list> *lists, int32_t *list_count, int32_t *total)
{
    int64_t most = static_cast<int64_t>(model->face_count) + model->wire_count;
    for (int32_t i = 0; i < model->face_count; ++i) most += model->faces[i]->edge_count;
    if (!lists->allocate_unset(static_cast<size_t>(most))) return -5;
    int32_t count = 0;
    int64_t position = 0;
    auto add = [&](const int32_t *ids, int32_t n) {
        if (!ids || n <= 0) return;
        (*lists)[count++] = id_list{ids, n, static_cast<int32_t>(position)};
        position += n;
    };
    for (int32_t i = 0; i < model->face_count && position < position_unused; ++i)
        add(model->faces[i]->node_indices, model->faces[i]->node_index_count);
    for (int32_t w = 0; w < model->wire_count && position < position_unused; ++w)
        add(model->wires[w]->node_indices, model->wires[w]->node_count);
    for (int32_t i = 0; i < model->face_count && position < position_unused; ++i) {
        const process_face *face = model->faces[i];
        for (int32_t p = 0; p < face->edge_count && position < position_unused; ++p)
            add(face->edges[p]->node_indices, face->edges[p]->node_count);
    }
    if (position >= position_unused) return 1;
    *list_count = count;
    *total = static_cast<int32_t>(position);
    return 0;
}

// f(position, id) for the references at positions [begin, end) of the walk.
template <class F>
void for_each_position(const id_list *lists, int32_t list_count, int32_t begin, int32_t end, F &&f)
{
    const id_list *l = std::upper_bound(lists, lists + list_count, begin,
                                        [](int32_t position, const id_list &x) { return position < x.offset; }) -
                       1;
    for (int32_t position = begin; l < lists + list_count && position < end; ++l) {
        const int32_t stop = std::min(end, l->offset + l->count);
        for (; position < stop; ++position) f(position, l->ids[position - l->offset]);
    }
}

// The compaction and the numbering of compact_and_renumber_model_nodes once
// `kept_id` holds 0 for the used nodes and -1 for the others: kept_id
// becomes the compaction, new_id the numbering over [0, *kept) and source
// its inverse (new entry j from old node source[j] - 1).  0, -5, or 1 when
// the walk is too long for it (nothing done then).
int compact_and_number_threaded(tarnel_process_cad *model, int32_t n, int32_t *kept_id, nv_scratch<int32_t> *new_id,
                                nv_scratch<int32_t> *source, int32_t *kept_count)
{
    nv_scratch<id_list> lists;
    int32_t list_count = 0, total = 0;
    int status = first_use_lists(model, &lists, &list_count, &total);
    if (status) return status;

    // The compaction, with the compacted ids' first positions and their old
    // ids: each chunk writes its own range of them.
    const int32_t node_chunks = nv_chunk_count(n, parallel_node_chunk_min, parallel_max_chunks);
    int32_t counts[parallel_max_chunks];
    for_each_chunk(model, n, node_chunks, [&](int32_t chunk, int32_t begin, int32_t end) {
        int32_t used = 0;
        for (int32_t i = begin; i < end; ++i) used += kept_id[i] >= 0;
        counts[chunk] = used;
    });
    const int32_t kept = chunk_starts(counts, node_chunks, 0);
    *kept_count = kept;
    if (kept == 0) return 0;
    nv_scratch<int32_t> first, old_id;
    if (!first.allocate_unset(static_cast<size_t>(kept)) || !old_id.allocate_unset(static_cast<size_t>(kept)) ||
        !new_id->allocate_unset(static_cast<size_t>(kept)) || !source->allocate_unset(static_cast<size_t>(kept)))
        return -5;
    int32_t *first_at = first.data(), *old_of = old_id.data(), *number = new_id->data(), *from = source->data();
    for_each_chunk(model, n, node_chunks, [&](int32_t chunk, int32_t begin, int32_t end) {
        int32_t k = counts[chunk];
        for (int32_t i = begin; i < end; ++i) {
            if (kept_id[i] < 0) continue;
            kept_id[i] = k;
            old_of[k] = i;
            first_at[k] = position_unused;
            ++k;
        }
    });

    // The first uses.
    const int32_t fixed = std::min(model->vertex_count, kept);
    const id_list *walk = lists.data();
    auto compacted = [&](int32_t id) { return id >= 0 && id < n ? kept_id[id] : -1; };
    const int32_t reference_chunks = nv_chunk_count(total, parallel_reference_chunk_min, parallel_max_chunks);
    if (total > 0) {
        for_each_chunk(model, total, reference_chunks, [&](int32_t, int32_t begin, int32_t end) {
            for_each_position(walk, list_count, begin, end, [&](int32_t position, int32_t id) {
                const int32_t c = compacted(id);
                if (c < fixed) return;  // -1 included
                int32_t seen = __atomic_load_n(&first_at[c], __ATOMIC_RELAXED);
                while (position < seen && !__atomic_compare_exchange_n(&first_at[c], &seen, position, true,
                                                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                }
            });
        });
        // The numbers of the first uses, in position order.
        for_each_chunk(model, total, reference_chunks, [&](int32_t chunk, int32_t begin, int32_t end) {
            int32_t met = 0;
            for_each_position(walk, list_count, begin, end, [&](int32_t position, int32_t id) {
                const int32_t c = compacted(id);
                met += c >= fixed && first_at[c] == position;
            });
            counts[chunk] = met;
        });
    }
    const int32_t met_end = total > 0 ? chunk_starts(counts, reference_chunks, fixed) : fixed;
    if (total > 0) {
        for_each_chunk(model, total, reference_chunks, [&](int32_t chunk, int32_t begin, int32_t end) {
            int32_t j = counts[chunk];
            for_each_position(walk, list_count, begin, end, [&](int32_t position, int32_t id) {
                const int32_t c = compacted(id);
                if (c < fixed || first_at[c] != position) return;
                number[c] = j;
                from[j] = old_of[c] + 1;
                ++j;
            });
        });
    }
    // The fixed ids keep theirs, the ids without a use come last in id order.
    const int32_t kept_chunks = nv_chunk_count(kept, parallel_node_chunk_min, parallel_max_chunks);
    for_each_chunk(model, kept, kept_chunks, [&](int32_t chunk, int32_t begin, int32_t end) {
        int32_t unused = 0;
        for (int32_t c = std::max(begin, fixed); c < end; ++c) unused += first_at[c] == position_unused;
        counts[chunk] = unused;
    });
    chunk_starts(counts, kept_chunks, met_end);
    for_each_chunk(model, kept, kept_chunks, [&](int32_t chunk, int32_t begin, int32_t end) {
        int32_t j = counts[chunk];
        for (int32_t c = begin; c < end; ++c) {
            if (c < fixed) {
                number[c] = c;
                from[c] = old_of[c] + 1;
            } else if (first_at[c] == position_unused) {
                number[c] = j;
                from[j] = old_of[c] + 1;
                ++j;
            }
        }
    });
    return 0;
}

}  // namespace

const driver_stages *driver_default_stages() { return &library_stages; }

int32_t driver_pass_count(const tarnel_process_params *params)
{
    if (params->gradation == 0.0 && params->volume_gradation == 0.0) return 1;
    return driver_last_pass(params);
}

int32_t driver_last_pass(const tarnel_process_params *params)
{
    return std::min(std::max(params->gradation_iterations, 0), TARNEL_MAX_GRADATION_ITERATIONS) + 1;
}

int clear_remesh_marks(tarnel_process_cad *model)
{
    for (int32_t i = 0; i < model->face_count; ++i) {
        process_face *face = model->faces[i];
        face->flags &= ~static_cast<uint32_t>(PROCESS_FACE_TO_MESH);
        for (int32_t p = 0; p < face->edge_count; ++p)
            face->edges[p]->flags &= ~static_cast<uint32_t>(PROCESS_EDGE_TO_DISCRETISE);
    }
    for (int32_t w = 0; w < model->wire_count; ++w)
        model->wires[w]->flags &= ~static_cast<uint32_t>(PROCESS_WIRE_TO_DISCRETISE);
    return 0;
}

int compact_model_nodes(tarnel_process_cad *model)
{
    const int32_t n = model->node_count;
    if (n == 0) return 0;
    nv_scratch<int32_t> new_id;
    if (!new_id.allocate_unset(static_cast<size_t>(n))) return -5;
    std::fill(new_id.data(), new_id.data() + n, -1);
    for (int32_t i = 0; i < model->vertex_count && i < n; ++i) new_id[i] = 0;
    for_each_reference(model, true, [&](int32_t *id) {
        if (*id >= 0 && *id < n) new_id[*id] = 0;
    });
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (new_id[i] < 0) continue;
        new_id[i] = kept;
        if (kept != i) {
            model->node_sizes[kept] = model->node_sizes[i];
            std::memcpy(model->node_coordinates + 3 * kept, model->node_coordinates + 3 * i, 3 * sizeof(double));
            model->node_flags[kept] = model->node_flags[i];
        }
        ++kept;
    }
    for_each_reference(model, false, [&](int32_t *id) {
        if (*id >= 0 && *id < n) *id = new_id[*id];
    });
    model->node_count = kept;
    return model_entries_resize(model, kept);
}

int process_renumber_nodes(tarnel_process_cad *model)
{
    const int32_t n = model->node_count;
    if (n == 0) return 0;
    nv_scratch<int32_t> new_id;
    if (!new_id.allocate_unset(static_cast<size_t>(n))) return -5;
    number_by_first_use(model, n, std::min(model->vertex_count, n), new_id.data(), [](int32_t id) { return id; });
    const size_t capacity = static_cast<size_t>(std::max(model->node_capacity, n));
    if (move_node_tables(model, n, capacity, [&](int32_t i) { return new_id[i]; })) return -5;
    for_each_reference(model, true, [&](int32_t *id) {
        if (*id >= 0 && *id < n) *id = new_id[*id];
    });
    return 0;
}

int compact_and_renumber_model_nodes(tarnel_process_cad *model)
{
    const int32_t n = model->node_count;
    // compact_model_nodes keeps every node then; with nothing left,
    // process_renumber_nodes has nothing to number.
    if (n == 0 || n <= model->vertex_count) {
        const int status = compact_model_nodes(model);
        return status ? status : process_renumber_nodes(model);
    }
    // The compaction: kept[i] the compacted id of old node i, -1 when unused.
    // Both arrays are left unset: kept_id is filled below, new_id numbered
    // over the compacted ids, the only ones read from it.
    nv_scratch<int32_t> kept_id, new_id;
    if (!kept_id.allocate_unset(static_cast<size_t>(n))) return -5;
    const bool threaded = driver_thread_count(model) >= parallel_numbering_min_threads;
    const int32_t vertices = std::min(model->vertex_count, n);
    if (threaded) {
        int32_t *start = kept_id.data();
        for_each_chunk(model, n, nv_chunk_count(n, parallel_node_chunk_min, parallel_max_chunks),
                       [start, vertices](int32_t, int32_t begin, int32_t end) {
                           for (int32_t i = begin; i < end; ++i) start[i] = i < vertices ? 0 : -1;
                       });
    } else {
        std::fill(kept_id.data(), kept_id.data() + n, -1);
        std::fill(kept_id.data(), kept_id.data() + vertices, 0);
    }
    // The used nodes marked on the threads (a node that several references
    // use is marked by each of them, with the same value).
    int32_t *used = kept_id.data();
    for_each_reference_threaded(model, true, [used, n](int32_t *id) {
        if (*id >= 0 && *id < n) __atomic_store_n(&used[*id], 0, __ATOMIC_RELAXED);
    });
    int32_t kept = 0;
    int threaded_status = 1;  // 0 once the threads have compacted and numbered
    if (threaded) {
        nv_scratch<int32_t> source;
        threaded_status = compact_and_number_threaded(model, n, kept_id.data(), &new_id, &source, &kept);
        if (threaded_status < 0) return threaded_status;
        if (threaded_status == 0) {
            if (kept == 0) return model_entries_resize(model, 0);  // no node left, no reference to one
            if (gather_node_tables(model, source.data(), static_cast<size_t>(kept))) return -5;
        }
    }
    if (threaded_status != 0) {
        if (!new_id.allocate_unset(static_cast<size_t>(n))) return -5;
        for (int32_t i = 0; i < n; ++i)
            if (kept_id[i] >= 0) kept_id[i] = kept++;
        if (kept == 0) return model_entries_resize(model, 0);  // no node left, no reference to one
        // The numbering of the compacted ids by first use (new_id over [0,
        // kept)), reading through the compaction the references that it
        // rewrites: all but the polygonal corners.
        number_by_first_use(model, kept, std::min(model->vertex_count, kept), new_id.data(),
                            [&](int32_t id) { return id >= 0 && id < n ? kept_id[id] : id; });
        if (move_node_tables(model, n, static_cast<size_t>(kept),
                             [&](int32_t i) { return kept_id[i] < 0 ? -1 : new_id[kept_id[i]]; }))
            return -5;
    }
    model->node_count = kept;
    // The references: through both numberings, the polygonal corners (which
    // the compaction leaves as they are) through the second only.
    const int32_t *to_kept = kept_id.data(), *to_new = new_id.data();
    for_each_reference_threaded(model, false, [to_kept, to_new, n](int32_t *id) {
        if (*id >= 0 && *id < n) *id = to_new[to_kept[*id]];
    });
    for (int32_t i = 0; i < model->polygonal_face_count; ++i) {
        process_polygonal_face *face = model->polygonal_faces[i];
        for (int32_t k = 0; k < face->side_count; ++k) {
            int32_t *id = &face->vertex_indices[k];
            if (*id >= 0 && *id < kept) *id = new_id[*id];
        }
    }
    return 0;
}

int process_generate_mesh(tarnel_process *process)
{
    return process_generate_mesh_with(process, driver_default_stages());
}

int process_generate_mesh_with(tarnel_process *process, const driver_stages *stages)
{
    if (!process || !process->params || !process->cad_model || !stages) return -1;
    tarnel_stage_times *times = &process->stage_times;
    double since = nv_wall_clock_seconds();
    if (!process->dcm) {
        const int status = dcm_process_context_new(process);
        if (status != 0) return status;
    }
    tarnel_process_cad *model = process->cad_model;
    const tarnel_process_params *P = process->params;
    model->forced_max_size = P->forced_max_size;
    process->progress_total = static_cast<double>(model->face_count) * driver_pass_count(P);
    send_start_progress(process);
    if (const int status = driver_check_element_estimate(process)) return status;

    const int32_t last_pass = driver_last_pass(P);
    const bool threads = P->max_number_of_threads >= 2;
    for (;;) {
        model->flags &= ~static_cast<uint32_t>(PROCESS_CAD_STAGE_TOGGLE);
        int status = process_line_stage(model);
        lap(&since, &times->line_stage);
        if (status != 0) return fail(process, status, "Failure in the lineic mesh generation\n");

        const bool patch_mesher = (process->options & PROCESS_USE_PATCH_MESHER) != 0;
        if (patch_mesher) {
            auto stage = threads ? stages->threaded_face_stage : stages->sequential_face_stage;
            status = stage ? stage(process) : -1;
            if (status < 0) {
                fail(process, status,
                     threads ? "Failure in the multithread surface mesh generation\n"
                             : "Failure in the sequential surface mesh generation\n");
                return fail(process, status, "Failure in the surface mesh generation\n");
            }
        } else if (!stages->domain_face_stage) {
            tarnel_process_messagef(process, 0, "Error : the 2D domain meshers are not available in this version\n");
            return fail(process, -1, "Failure in the surface mesh generation\n");
        } else {
            status = stages->domain_face_stage(process);
            if (status < 0) return fail(process, status, "Failure in the surface mesh generation\n");
        }
        model->flags |= PROCESS_CAD_STAGE_TOGGLE;
        lap(&since, &times->face_stage);

        status = line_maps_edges(model);
        if (status == 0) status = line_maps_wires(model);
        if (status == 0) status = line_maps_copy_nodes(model);
        if (!patch_mesher) face_stage_domain_release(process);
        if (status != 0) {
            tarnel_process_messagef(process, 0, "Failure in computing line maps (%d)\n", process->pass);
            return status;
        }

        clear_remesh_marks(model);
        // Nodes are renumbered by first use after every face stage, also a
        // sequential one, so that node ids do not depend on the thread count.
        status = compact_and_renumber_model_nodes(model);
        lap(&since, &times->nodes);
        if (status != 0) return fail(process, status, "Failure when renumbering the mesh\n");

        if (process->pass == last_pass) break;
        if (P->gradation == 0.0 && P->volume_gradation == 0.0) {
            ++process->pass;
            break;
        }
        status = stages->gradation ? stages->gradation(model) : -1;
        lap(&since, &times->gradation);
        if (status != 0) return fail(process, status, "Failure in gradation of the mesh\n");
        ++process->pass;
    }
    return (model->flags & PROCESS_CAD_FACE_FAILED) ? 1 : 0;
}
