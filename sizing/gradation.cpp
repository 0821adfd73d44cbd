// Iterative size gradation: the edge list, the isotropic and anisotropic
// relaxations, the cycles with the volume edges, the marks of what changed
// and the size dumps.
#include "sizing/gradation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/vec3.h"
#include "norvane/mesh.h"
#include "norvane/sizemap.h"
#include "sizing/aniso.h"
#include "sizing/face_size.h"
#include "sizing/host_sizes.h"
#include "sizing/model_walk.h"
#include "sizing/periodic_sizes.h"
#include "sizing/volume_sizes.h"
#include "suite/nv_memory.h"

namespace {

// Edges added at a time when the list is full while the faces are walked.
constexpr int32_t gradation_list_step = 51;
// The verbosity from which every sweep is reported.
constexpr int32_t gradation_verbose_sweeps = 4;

// The block belongs to the process, not to the model; the helpers below read it through this
// pointer and change nothing in it.
const tarnel_process_params *params_of(const tarnel_process_cad *model) { return model->process->params; }

bool is_aniso(const tarnel_process_cad *model)
{
    return (params_of(model)->param_options & PROCESS_PARAM_ANISOTROPIC) != 0;
}

// Both the flag and the pointer are needed: a model flagged periodic whose periodicity is null is
// handled as an ordinary one, so the periodic calls are skipped for it.
bool is_periodic(const tarnel_process_cad *model)
{
    return (model->flags & PROCESS_CAD_PERIODIC) != 0 && model->periodicity;
}

void say_sweep(tarnel_process_cad *model, const char *kind, int32_t iteration)
{
    if (model->process->verbose >= gradation_verbose_sweeps)
        tarnel_process_messagef(model->process, 0, "\nGradate %s : iter %d\n", kind, iteration);
}

void say_move(tarnel_process_cad *model, double move)
{
    if (model->process->verbose >= gradation_verbose_sweeps)
        tarnel_process_messagef(model->process, 0, "move_max : %e\n", move);
}

// Appends one edge between two nodes (room made by the caller).
void append_edge(tarnel_process_cad *model, gradation_edge_list *list, int32_t a, int32_t b, uint32_t flags)
{
    // The slot at count is taken without a capacity check, so a reserve that falls short here
    // writes past the array. Positions are zero-based and each node has three consecutive
    // coordinates, hence the factor 3. The length is stored once and not refreshed if the
    // coordinates move later.
    gradation_edge &e = list->edges[list->count++];
    e.node_a = a;
    e.node_b = b;
    e.length = vec3_dist(model->node_coordinates + 3 * a, model->node_coordinates + 3 * b);
    e.flags = flags;
}

// The capacity is set to 0 although the block is still held, so the next reserve for at least one
// edge goes through the realloc again and zeroes the slots it hands out. The fixed marks are left
// alone: they carry over from one fill to the next within the same step.
void empty_list(gradation_edge_list *list)
{
    list->count = 0;
    list->capacity = 0;  // the array stays for the next fill
}

void free_list(gradation_edge_list *list)
{
    if (!list) return;
    norvane_free(list->edges);
    norvane_free(list->fixed);
    norvane_free(list);
}

// A null node array is accepted and marks nothing. Marking a node twice is harmless, which matters
// because lines that meet share their end nodes.
void fix_nodes(gradation_edge_list *list, const int32_t *nodes, int32_t count)
{
    for (int32_t k = 0; k < count && nodes; ++k) list->fixed[nodes[k]] = 1;
}

// The sum is made in double and rounded to float once, so a growth that is small against h is not
// rounded separately beforehand.
float grown(float h, double f) { return static_cast<float>(h + f); }

// The largest relative change |old - new| / old of the three sizes.
double record_change(const aniso_size &before, const aniso_size &after)
{
    double change = 0.0;
    // A size that was 0 before is left out, since there is nothing to divide by. Sizes going from
    // (2, 1, 0) to (1.5, 1, 3) give 0.25: the first moved by a quarter, the second not at all, and
    // the third is skipped.
    for (int c = 0; c < 3; ++c)
        if (before.h[c] != 0.0f)
            change = std::max(change, std::fabs(static_cast<double>(before.h[c]) - after.h[c]) / before.h[c]);
    return change;
}

// The isotropic relaxation writes only the first value of a record, so only that one is compared.
// Otherwise the records are compared byte for byte with no tolerance, and the smallest change in
// any component counts.
bool record_changed(bool aniso, const aniso_size &now, const aniso_size &before)
{
    if (!aniso) return now.dir1[0] != before.dir1[0];
    return std::memcmp(&now, &before, sizeof now) != 0;
}

// Any node of the list changed.
bool any_changed(bool aniso, const aniso_size *sizes, const aniso_size *before, const int32_t *nodes, int32_t from,
                 int32_t to)
{
    // The range is half open, [from, to), which lets a caller skip the leading nodes of a list. A
    // null list or an empty range counts as unchanged.
    for (int32_t k = from; k < to && nodes; ++k)
        if (record_changed(aniso, sizes[nodes[k]], before[nodes[k]])) return true;
    return false;
}

// The list built by gradation_cycles' step 4 from the volume pairs.
int volume_edges(tarnel_process_cad *model, const pair_hash *pairs)
{
    gradation_edge_list *list = model->gradation_edges;
    if (pairs->count > 0) {
        const int status = gradation_edges_reserve(list, pairs->count);
        if (status) return status;
    }
    // Rows of the pair table are counted from 1, so pair e sits at 2e and 2e + 1. The node numbers
    // in it are one-based too, and each is lowered by 1 to become a position in the node table.
    for (int32_t e = 1; e <= pairs->count; ++e)
        append_edge(model, list, pairs->pairs[2 * e] - 1, pairs->pairs[2 * e + 1] - 1, GRADATION_EDGE_VOLUME);
    return 0;
}

// A dump name in the debug directory: 0, or -1 when it does not fit.
int dump_in_directory(tarnel_process_cad *model, const char *stem)
{
    const tarnel_process *process = model->process;
    char name[TARNEL_DEBUG_DIRECTORY_MAX + 32];
    // snprintf returns the length the whole name would have had, so a value equal to the buffer
    // size already means that the last character was cut. Such a name is refused rather than
    // written to a shortened path.
    const int n = std::snprintf(name, sizeof name, "%s/%s", process->debug_directory, stem);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return -1;
    return write_size_dump(model, name);
}

}  // namespace

// ---- Edge list -----------------------------------------------------------------------

int gradation_edges_reserve(gradation_edge_list *list, int32_t n)
{
    // The sum is made in 64 bits so that it cannot wrap before it is compared with the capacity.
    const int64_t need = static_cast<int64_t>(list->count) + n;
    if (need <= list->capacity) return 0;
    const int64_t C = list->capacity;
    // Growth is by a tenth, by 11 at least, or straight to the need when that is larger. With room
    // for 200 edges, all used, asking for 5 gives 220; asking for 51 gives 251.
    const int64_t capacity = std::max(need, C + std::max<int64_t>(C / 10, 11));
    if (capacity > INT32_MAX) return -5;
    void *block = norvane_realloc(list->edges, static_cast<size_t>(capacity) * sizeof(gradation_edge));
    // On failure the old block is still in the list and still owned by it, with count and capacity
    // unchanged, so the list can be released as usual.
    if (!block) return -5;
    list->edges = static_cast<gradation_edge *>(block);
    std::memset(static_cast<void *>(list->edges + list->count), 0,
                static_cast<size_t>(capacity - list->count) * sizeof(gradation_edge));
    list->capacity = static_cast<int32_t>(capacity);
    return 0;
}

// Walks the sides of the kept elements and uses a pair table to list a side shared by two elements
// of a face once. The table is made anew for each face, so an edge on the border of two faces
// enters the list once from each. That costs time but does not alter the limit the edge imposes.
int gradation_edges_faces(tarnel_process_cad *model)
{
    gradation_edge_list *list = model->gradation_edges;
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        const face_mesh_store &store = face->mesh_store;
        const int32_t E = store.element_count;
        // Besides failed and empty faces, this skips those that keep no element. It also ensures
        // that the table below is asked for at least two entries.
        if ((face->flags & PROCESS_FACE_FAILED) || E < 1 || store.kept_element_count < 1) continue;
        pair_hash *taken = pair_hash_new(2 * E, 2 * E);
        if (!taken) return -5;
        // 2E is an estimate, not a bound: a lone triangle has 3 sides against 2 reserved, a lone
        // quadrangle 4. The check before each append makes up the difference.
        int status = gradation_edges_reserve(list, 2 * E);
        for (int32_t e = 0; e < store.kept_element_count && status == 0; ++e) {
            // An element row is six integers wide: the first tells a quadrangle (4) from a
            // triangle, and the corners follow from the second on. They are one-based numbers
            // within the face, and node_indices turns them into node table positions.
            const int32_t *r = store.elements + 6 * e;
            const int n = r[0] == 4 ? 4 : 3;
            for (int k = 0; k < n && status == 0; ++k) {
                const int32_t side[2] = {r[1 + k], r[1 + (k + 1) % n]};
                if (pair_hash_find_unordered(taken, side)) continue;
                const int32_t a = face->node_indices[side[0] - 1], b = face->node_indices[side[1] - 1];
                // Two different corners of the face can map to the same node of the model. Such a
                // side has no length to grade along and is not listed, but it is still entered in
                // the table.
                if (a != b) {
                    if (list->count >= list->capacity) status = gradation_edges_reserve(list, gradation_list_step);
                    if (status == 0) append_edge(model, list, a, b, 0);
                }
                if (status == 0 && !pair_hash_insert_unordered(taken, side)) status = -5;
            }
        }
        hash_free(taken);
        if (status) return status;
    }
    return 0;
}

// The side after the last corner closes the polygon through the modulo: three corners give 0-1,
// 1-2 and 2-0. Exactly n edges are appended, so one reserve per face is enough. Sides shared with
// other faces are not filtered out.
int gradation_edges_polygons(tarnel_process_cad *model)
{
    gradation_edge_list *list = model->gradation_edges;
    for (int32_t i = 0; i < model->polygonal_face_count; ++i) {
        const process_polygonal_face *face = model->polygonal_faces[i];
        const int32_t n = face->side_count;
        const int status = gradation_edges_reserve(list, n);
        if (status) return status;
        for (int32_t k = 0; k < n; ++k)
            append_edge(model, list, face->vertex_indices[k], face->vertex_indices[(k + 1) % n], 0);
    }
    return 0;
}

int gradation_edges_wires(tarnel_process_cad *model)
{
    gradation_edge_list *list = model->gradation_edges;
    for (int32_t w = 0; w < model->wire_count; ++w) {
        const process_wire *wire = model->wires[w];
        // The room comes from segment_count and the edges from for_each_segment, run on the same
        // nodes; the append relies on the two agreeing on the number of segments.
        const int status = gradation_edges_reserve(list, segment_count(wire->node_indices, wire->node_count));
        if (status) return status;
        for_each_segment(wire->node_indices, wire->node_count, [&](int32_t a, int32_t b) {
            append_edge(model, list, a, b, 0);
            return true;
        });
    }
    return 0;
}

// Builds a new array of marks, one per node and all 0, then lets each source set its own to 1. The
// sources only add marks, so their order does not matter. On failure the array stays with the list
// and is freed along with it.
int gradation_fixed_nodes(tarnel_process_cad *model)
{
    gradation_edge_list *list = model->gradation_edges;
    const tarnel_process_params *P = params_of(model);
    norvane_free(list->fixed);
    list->fixed = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(std::max(model->node_count, 1)), sizeof(int32_t)));
    if (!list->fixed) return -5;
    // 1. Edges with a given or imposed discretization.
    const uint32_t given = PROCESS_EDGE_DCAD | PROCESS_EDGE_IMPOSED;
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        for (int32_t p = 0; p < face->edge_count; ++p) {
            const process_face_edge *use = face->edges[p];
            // Only the representative use of an edge is looked at, and only when its
            // discretization is given or imposed; other uses add no marks of their own.
            if ((use->flags & PROCESS_EDGE_REPRESENTATIVE) && (use->flags & given))
                fix_nodes(list, use->node_indices, use->node_count);
        }
    }
    // 2. Face nodes whose metric the size sources give.
    if (has_host_size_function(P, NORVANE_SIZEMAP_SIZE_SOURCE) && is_aniso(model)) {
        for (int32_t i = 0; i < model->face_count; ++i) {
            const process_face *face = model->faces[i];
            // Each node needs both its position in the node table and its parameters in the face
            // mesh, so the shorter of the two lists sets the range.
            const int32_t n = std::min(face->node_index_count, face->mesh_store.node_count);
            for (int32_t k = 0; k < n; ++k) {
                const int32_t node = face->node_indices[k];
                // The record computed here is dropped; only the answer whether the sources
                // supplied the metric is used. One face answering yes is enough to fix a node that
                // several faces share.
                int from_sources = 0;
                aniso_size record;
                const int status = face_physical_metric(face, face->mesh_store.nodes + 2 * k,
                                                        model->node_coordinates + 3 * node, &from_sources, &record);
                if (status) return status;
                if (from_sources) list->fixed[node] = 1;
            }
        }
    }
    // 3. Polygon corners.
    for (int32_t i = 0; i < model->polygonal_face_count; ++i)
        fix_nodes(list, model->polygonal_faces[i]->vertex_indices, model->polygonal_faces[i]->side_count);
    // 4. Wires with a given or imposed discretization.
    for (int32_t w = 0; w < model->wire_count; ++w) {
        const process_wire *wire = model->wires[w];
        if (wire->flags & (PROCESS_WIRE_DCAD | PROCESS_WIRE_IMPOSED)) fix_nodes(list, wire->node_indices, wire->node_count);
    }
    return 0;
}

// ---- Relaxation --------------------------------------------------------------------

int gradate_iso_edge(tarnel_process_cad *model, aniso_size *sizes, const gradation_edge *edge, const double logs[2],
                     float *change)
{
    *change = 0.0f;
    const int32_t a = edge->node_a, b = edge->node_b;
    const float ha = sizes[a].dir1[0], hb = sizes[b].dir1[0];
    // A size of 0 at either end leaves the edge without effect, which also keeps the divisions by
    // hs and hl below away from zero. An edge of zero length is ignored as well, since with f = 0
    // it would force both ends to the same size.
    if (ha == 0.0f || hb == 0.0f || edge->length == 0.0) return 0;
    const int32_t s = ha <= hb ? a : b, l = ha <= hb ? b : a;
    const float hs = sizes[s].dir1[0], hl = sizes[l].dir1[0];
    // With a log of 0.25 and a length of 2, f is 0.5. Ends of 1 and 2 then break the limit: if the
    // larger is free it drops to 1.5 (change 0.25); if it is fixed the smaller rises to 1.5
    // (change 0.5).
    const double f = edge->length * logs[(edge->flags & GRADATION_EDGE_VOLUME) ? 1 : 0];
    const int32_t *fixed = model->gradation_edges ? model->gradation_edges->fixed : nullptr;
    if (fixed && fixed[l]) {
        if (fixed[s]) return 0;
        // The max leaves the smaller end where it is when the edge already respects the limit; the
        // change is then exactly 0 and the node does not become fixed.
        const float raised = static_cast<float>(std::max(static_cast<double>(hs), hl - f));
        const float c = (raised - hs) / hs;
        if (c == 0.0f) return 0;
        sizes[s].dir1[0] = raised;
        // Marking the raised end makes the imposed size spread: on later edges this node acts as a
        // fixed one too and cannot be pulled down again. The mark outlives the sweep and the
        // current edge list.
        model->gradation_edges->fixed[s] = 1;
        *change = c;
        return 0;
    }
    const float lowered = static_cast<float>(std::min(static_cast<double>(hl), hs + f));
    const float c = (hl - lowered) / hl;
    if (c == 0.0f) return 0;
    sizes[l].dir1[0] = lowered;
    *change = c;
    return 0;
}

// Sizes are updated in place, so an edge already sees what earlier edges of the same sweep did,
// and the result of one sweep depends on the order of the list. An empty list returns at once and
// leaves *largest as it was. Reaching the last allowed sweep also returns 0, even if sizes still
// move.
int gradate_iso_iterate(tarnel_process_cad *model, aniso_size *sizes, double *largest)
{
    const gradation_edge_list *list = model->gradation_edges;
    if (!list || list->count == 0) return 0;
    const tarnel_process_params *P = params_of(model);
    const double logs[2] = {P->log_gradation, P->log_volume_gradation};
    for (int32_t i = 1;; ++i) {
        say_sweep(model, "iso", i);
        double move = 0.0;
        for (int32_t e = 0; e < list->count; ++e) {
            float change = 0.0f;
            gradate_iso_edge(model, sizes, &list->edges[e], logs, &change);
            move = std::max(move, static_cast<double>(change));
        }
        // Making periodic partners agree can break the limit on edges already visited in this
        // sweep. Its change therefore counts in move, so that a sweep in which only partners moved
        // is not taken for convergence.
        if (is_periodic(model)) {
            double change = 0.0;
            const int status = periodic_propagate_iso(model, sizes, &change);
            if (status) return status;
            move = std::max(move, change);
        }
        say_move(model, move);
        *largest = std::max(*largest, move);
        if (move <= gradation_iso_tolerance || i == gradation_max_iterations) return 0;
    }
}

int gradate_aniso_edge(tarnel_process_cad *model, aniso_size *sizes, const aniso_size *floor,
                       const aniso_size *previous, const gradation_edge *edge, const double logs[2],
                       double *change_a, double *change_b)
{
    *change_a = *change_b = 0.0;
    const int32_t a = edge->node_a, b = edge->node_b;
    const int32_t *fixed = model->gradation_edges ? model->gradation_edges->fixed : nullptr;
    if (fixed && fixed[a] && fixed[b]) return 0;
    const tarnel_process_params *P = params_of(model);
    const double f = edge->length * logs[(edge->flags & GRADATION_EDGE_VOLUME) ? 1 : 0];
    // Both grown records are copied from the state before the sweep, not from `sizes`. Limiting b
    // first therefore has no influence on the record that a is then held to.
    aniso_size ga = previous[a], gb = previous[b];
    for (int c = 0; c < 3; ++c) {
        ga.h[c] = grown(ga.h[c], f);
        gb.h[c] = grown(gb.h[c], f);
    }
    // Each end within the other's grown record, then up to its floor.
    auto limit = [&](int32_t node, const aniso_size &other, double *change) {
        // The old record is kept because the intersection is written over its own input, and the
        // change has to be measured against what was there before.
        const aniso_size before = sizes[node];
        const int status = aniso_size_intersect(P, &sizes[node], &other, &sizes[node]);
        if (status) return status;
        const float low = floor[node].dir1[0];
        // The floor comes after the intersection so that it has the last word: intersecting can
        // give sizes below both inputs, and repeated over many sweeps this could shrink them
        // further and further.
        for (float &h : sizes[node].h) h = std::max(h, low);
        *change = record_change(before, sizes[node]);
        return 0;
    };
    int status = limit(b, ga, change_b);
    if (status == 0) status = limit(a, gb, change_a);
    return status;
}

// Unlike the isotropic sweeps, this one takes the neighbours' sizes from a copy made at the start
// of each sweep, while the intersections pile up in `sizes`. A change thus passes on through the
// neighbours' copies in the next sweep.
int gradate_aniso_iterate(tarnel_process_cad *model, aniso_size *sizes, const aniso_size *floor, double *largest)
{
    const gradation_edge_list *list = model->gradation_edges;
    if (!list || list->count == 0) return 0;
    const tarnel_process_params *P = params_of(model);
    const double logs[2] = {P->log_gradation, P->log_volume_gradation};
    const size_t n = static_cast<size_t>(std::max(model->node_count, 1));
    nv_scratch<aniso_size> previous;
    nv_scratch<int32_t> marks;  // the last sweep that changed each node
    if (!previous.allocate(n) || !marks.allocate(n)) return -5;
    for (int32_t i = 1; i <= gradation_max_iterations; ++i) {
        say_sweep(model, "aniso", i);
        std::memcpy(previous.data(), sizes, static_cast<size_t>(model->node_count) * sizeof(aniso_size));
        double move = 0.0;
        for (int32_t e = 0; e < list->count; ++e) {
            const gradation_edge &edge = list->edges[e];
            // In sweep 1 the marks are 0 and i - 1 is 0, so no edge is skipped. In sweep 5 an edge
            // is visited when one of its ends has mark 4, or mark 5 from earlier in the same
            // sweep. This relies on the marks starting at 0.
            if (marks[edge.node_a] < i - 1 && marks[edge.node_b] < i - 1) continue;
            double ca = 0.0, cb = 0.0;
            const int status = gradate_aniso_edge(model, sizes, floor, previous.data(), &edge, logs, &ca, &cb);
            if (status) return status;
            if (ca != 0.0) marks[edge.node_a] = i;
            if (cb != 0.0) marks[edge.node_b] = i;
            move = std::max(move, std::max(ca, cb));
        }
        if (is_periodic(model)) {
            double change = 0.0;
            const int status = periodic_propagate_aniso(model, sizes, marks.data(), i, &change);
            if (status) return status;
            move = std::max(move, change);
        }
        say_move(model, move);
        *largest = std::max(*largest, move);
        if (move <= gradation_aniso_tolerance) break;
    }
    return 0;
}

// The anisotropic case runs two relaxations on the same edges: first an isotropic one on a
// separate floor array, then one on the records themselves. Nodes that the first one fixes stay
// fixed for the second, and changes to the floor count in *largest as well.
int gradation_cycle(tarnel_process_cad *model, double *largest)
{
    if (!is_aniso(model)) return gradate_iso_iterate(model, model->node_sizes, largest);
    nv_scratch<aniso_size> floor;
    if (!floor.allocate(static_cast<size_t>(std::max(model->node_count, 1)))) return -5;
    for (int32_t k = 0; k < model->node_count; ++k)
        floor[k].dir1[0] = std::min(model->node_sizes[k].h[0], model->node_sizes[k].h[1]);
    int status = gradate_iso_iterate(model, floor.data(), largest);
    if (status == 0) status = gradate_aniso_iterate(model, model->node_sizes, floor.data(), largest);
    return status;
}

// Surface and volume edges are relaxed in turn, never in one list, because each pass can upset
// what the other settled. The volume pairs are found once and reused in each cycle, while the
// surface edges are gathered again after each emptying.
int gradation_cycles(tarnel_process_cad *model)
{
    const tarnel_process_params *P = params_of(model);
    gradation_edge_list *list = model->gradation_edges;
    pair_hash *pairs = nullptr;
    // Frees the pair table on each way out of the function. It holds the address of the pointer
    // because the table is only created after this object.
    struct release {
        pair_hash **pairs;
        ~release() { hash_free(*pairs); }
    } hold{&pairs};
    int status = 0;
    if (P->volume_gradation != 0.0 && (status = volume_gradation_edges(model, &pairs))) return status;
    for (int32_t r = 1; r <= gradation_max_cycles; ++r) {
        double largest = 0.0;
        if (P->gradation != 0.0) {
            status = gradation_edges_faces(model);
            if (status == 0) status = gradation_edges_polygons(model);
            if (status == 0) status = gradation_edges_wires(model);
            if (status) return status;
        }
        // With a gradation of 0 the list is still empty here and the relaxation moves nothing;
        // only the volume edges then have an effect.
        status = gradation_cycle(model, &largest);
        empty_list(list);
        if (status) return status;
        // Without volume edges nothing disturbs the surface pass afterwards, so one cycle is
        // enough.
        if (P->volume_gradation == 0.0 || !pairs || pairs->count == 0) break;
        status = volume_edges(model, pairs);
        if (status == 0) status = gradation_cycle(model, &largest);
        empty_list(list);
        if (status) return status;
        // `largest` covers both passes of this cycle. A cycle whose greatest relative change was
        // 0.03 is the last one; after one of 0.2 another follows, up to the limit of three.
        if (largest <= gradation_cycle_tolerance) break;
    }
    return 0;
}

// ---- The step --------------------------------------------------------------------------

int mark_changed_sizes(tarnel_process_cad *model, const aniso_size *before)
{
    const bool aniso = is_aniso(model);
    const double max_size = params_of(model)->max_size;
    const aniso_size *sizes = model->node_sizes;
    for (int32_t i = 0; i < model->face_count; ++i) {
        process_face *face = model->faces[i];
        // The nodes of a face come with the boundary ones first, so the interior ones start at
        // this position. Boundary nodes are left out of the test because their changes are handled
        // through the edge uses below.
        const int32_t boundary = std::min(face->mesh_store.boundary_node_count, face->node_index_count);
        bool remesh;
        if (face->node_index_count > boundary) {
            remesh = any_changed(aniso, sizes, before, face->node_indices, boundary, face->node_index_count);
        } else {
            // Without interior nodes there is no interior size to compare with `before`, so the
            // test is whether a node asks for less than the largest size. This can mark a face
            // although none of its sizes changed.
            remesh = false;
            for (int32_t k = 0; k < face->node_index_count && !remesh; ++k) {
                const aniso_size &h = sizes[face->node_indices[k]];
                remesh = aniso ? (h.h[0] < max_size || h.h[1] < max_size) : h.dir1[0] < max_size;
            }
        }
        if (remesh) face->flags |= PROCESS_FACE_TO_MESH;
        for (int32_t p = 0; p < face->edge_count; ++p) {
            process_face_edge *use = face->edges[p];
            if (any_changed(aniso, sizes, before, use->node_indices, 0, use->node_count))
                use->flags |= PROCESS_EDGE_TO_DISCRETISE;
        }
    }
    for (int32_t w = 0; w < model->wire_count; ++w) {
        process_wire *wire = model->wires[w];
        if (any_changed(aniso, sizes, before, wire->node_indices, 0, wire->node_count))
            wire->flags |= PROCESS_WIRE_TO_DISCRETISE;
    }
    // This has to come last, since it works from the edge marks set above. Flags are only added in
    // this function; marks left from earlier are not cleared.
    return mark_faces_for_remeshing(model);
}

// The status is carried through the steps instead of returning early, so that each path after the
// list is installed reaches the release at the end. Once a step fails, the following ones are
// skipped.
int model_gradation(tarnel_process_cad *model)
{
    tarnel_process *process = model->process;
    gradation_edge_list *list = nv_new_record<gradation_edge_list>();
    if (!list) return -5;
    free_list(model->gradation_edges);
    model->gradation_edges = list;
    nv_scratch<aniso_size> before;
    int status = 0;
    // On a model without this flag no marks are made here. The relaxation accepts a null array of
    // marks and then treats the nodes as free.
    if (model->flags & PROCESS_CAD_DISCRETIZED) status = gradation_fixed_nodes(model);
    if (status == 0 && !before.allocate(static_cast<size_t>(std::max(model->node_count, 1)))) status = -5;
    if (status == 0) {
        // The copy is taken before the volume proximity runs, so sizes lowered by proximity count
        // as changed too, even where the gradation itself moves nothing.
        std::memcpy(before.data(), model->node_sizes, static_cast<size_t>(model->node_count) * sizeof(aniso_size));
        if (process->debug) status = dump_in_directory(model, "gradation0");
    }
    if (status == 0 && process->params->use_volume_proximity) status = model_volume_proximity(model);
    if (status == 0 && process->debug) status = dump_in_directory(model, "prox");
    if (status == 0) status = gradation_cycles(model);
    if (status == 0) status = mark_changed_sizes(model, before.data());
    if (status == 0 && is_periodic(model)) status = mark_periodic_faces_for_remeshing(model);
    if (status == 0 && process->debug) status = dump_in_directory(model, "gradation");
    free_list(model->gradation_edges);
    // The list belongs to this step alone. Clearing the pointer keeps later code from using freed
    // memory, and the edge functions test it before they look for fixed marks.
    model->gradation_edges = nullptr;
    return status;
}

// ---- Dumps ------------------------------------------------------------------------------

int dump_node_size(int32_t vertex, double *size, void *model)
{
    const tarnel_process_cad *m = static_cast<const tarnel_process_cad *>(model);
    *size = (vertex >= 1 && vertex <= m->node_count) ? m->node_sizes[vertex - 1].dir1[0] : 0.0;
    return 0;
}

// Works in two passes over the same wires, edges, faces and polygons: the first counts, so that
// the mesh can be sized, and the second fills it. A filter added to one pass must be added to the
// other, or counts and contents will differ.
int write_size_dump(tarnel_process_cad *model, const char *name)
{
    // One buffer serves both file names in turn. The longer suffix, \".mesh\", needs 5 characters
    // and the terminating zero, so 21 leaves room to spare.
    const size_t size = std::strlen(name) + 21;
    nv_scratch<char> file;
    if (!file.allocate(size)) return -5;
    norvane_mesh *mesh = norvane_mesh_new_in_memory(model->process->context);
    if (!mesh) return -5;
    // Counts first.
    int32_t edges = 0, triangles = 0, quadrangles = 0;
    for (int32_t w = 0; w < model->wire_count; ++w) edges += segment_count(model->wires[w]->node_indices, model->wires[w]->node_count);
    // A model without the edge table has 0 rows and writes only its wires as edges.
    const int32_t rows = model->edge_faces ? model->edge_faces->keys->count : 0;
    for (int32_t row = 1; row <= rows; ++row)
        if (const process_face_edge *use = process_edge_occurrence(model, row, 1))
            edges += segment_count(use->node_indices, use->node_count);
    for_each_face_element(model, [&](const process_face *, const int32_t *, int n) {
        (n == 4 ? quadrangles : triangles)++;
        return true;
    });
    for (int32_t i = 0; i < model->polygonal_face_count; ++i)
        (model->polygonal_faces[i]->side_count == 4 ? quadrangles : triangles)++;
    norvane_mesh_set_vertex_count(mesh, model->node_count);
    norvane_mesh_set_edge_count(mesh, edges);
    norvane_mesh_set_triangle_count(mesh, triangles);
    norvane_mesh_set_quadrangle_count(mesh, quadrangles);
    for (int32_t k = 0; k < model->node_count; ++k)
        norvane_mesh_set_vertex_coordinates(mesh, k + 1, model->node_coordinates + 3 * k);
    int32_t edge = 0, triangle = 0, quadrangle = 0;
    auto segments = [&](const int32_t *nodes, int32_t count, bool tagged, int32_t tag) {
        for_each_segment(nodes, count, [&](int32_t a, int32_t b) {
            // Mesh vertices are numbered from 1 and node positions from 0, so each reference is
            // raised by 1. The counters are raised before use for the same reason.
            const int32_t ends[2] = {a + 1, b + 1};
            norvane_mesh_set_edge_vertices(mesh, ++edge, ends);
            if (tagged) norvane_mesh_set_edge_tag(mesh, edge, tag);
            return true;
        });
    };
    auto element = [&](const int32_t *v, int n, int32_t tag) {
        if (n == 4) {
            norvane_mesh_set_quadrangle_vertices(mesh, ++quadrangle, v);
            norvane_mesh_set_quadrangle_tag(mesh, quadrangle, tag);
        } else {
            norvane_mesh_set_triangle_vertices(mesh, ++triangle, v);
            norvane_mesh_set_triangle_tag(mesh, triangle, tag);
        }
    };
    // Wires go in before the face edges and without a tag, while face edges carry their id.
    for (int32_t w = 0; w < model->wire_count; ++w)
        segments(model->wires[w]->node_indices, model->wires[w]->node_count, false, 0);
    for (int32_t row = 1; row <= rows; ++row)
        if (const process_face_edge *use = process_edge_occurrence(model, row, 1))
            segments(use->node_indices, use->node_count, true, use->id);
    for_each_face_element(model, [&](const process_face *face, const int32_t *nodes, int n) {
        int32_t v[4];
        for (int k = 0; k < n; ++k) v[k] = nodes[k] + 1;
        element(v, n, face->id);
        return true;
    });
    for (int32_t i = 0; i < model->polygonal_face_count; ++i) {
        const process_polygonal_face *face = model->polygonal_faces[i];
        int32_t v[4];
        for (int32_t k = 0; k < face->side_count; ++k) v[k] = face->vertex_indices[k] + 1;
        element(v, face->side_count, face->id);
    }
    std::snprintf(file.data(), size, "%s.mesh", name);
    norvane_mesh_write_mesh(mesh, file.data());
    norvane_sizemap *sizes = norvane_sizemap_new(mesh, NORVANE_SIZEMAP_ISO_MESH_VERTEX,
                                                 reinterpret_cast<norvane_generic_function>(dump_node_size), model);
    int status = 0;
    if (sizes) {
        std::snprintf(file.data(), size, "%s.sol", name);
        norvane_sizemap_write_sol(sizes, file.data());
        // The size map was made on the mesh, so it is deleted first and the mesh after it. If it
        // cannot be made, the mesh is still freed and the \".mesh\" file has already been
        // requested.
        norvane_sizemap_delete(sizes);
    } else {
        status = -5;
    }
    norvane_mesh_delete(mesh);
    return status;
}
