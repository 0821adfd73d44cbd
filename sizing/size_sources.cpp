// Size sources on CAD edges and their multi-level search grid.
#include "sizing/size_sources.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/geom.h"
#include "sizing/aniso.h"
#include "sizing/host_sizes.h"
#include "suite/nv_memory.h"

namespace {

const tarnel_process_params *params_of(const tarnel_process_cad *model) { return model->process->params; }

// The box of segment s, enlarged by its source's thickness.
void segment_box(const size_grid *grid, uint32_t s, double low[3], double high[3])
{
    const double *a = grid->segments + 6 * s, *b = a + 3;
    const double T = grid->sources[grid->segment_source[s]].thickness;
    for (int i = 0; i < 3; ++i) {
        // A point within distance T of the segment is within T of it on each axis too, so it lies
        // in this box. That is why looking up the one cell under a point finds the segments whose
        // layers could reach it. bgrid_split_cell computes boxes again through this function, so
        // it must keep giving the box that was inserted.
        low[i] = std::fmin(a[i], b[i]) - T;
        high[i] = std::fmax(a[i], b[i]) + T;
    }
}

// The cell range of a box on a level, clamped and ordered per axis.
void cell_range(const bgrid_level *level, const double low[3], const double high[3], uint32_t lo[3], uint32_t hi[3])
{
    bgrid_cell_index(level, low, lo);
    bgrid_cell_index(level, high, hi);
    // Callers loop from lo to hi and compute hi - lo + 1 in unsigned arithmetic. A reversed pair
    // would skip the loop and make the count wrap around.
    for (int a = 0; a < 3; ++a)
        if (lo[a] > hi[a]) std::swap(lo[a], hi[a]);
}

// Flattens (i, j, k) with k running fastest. With cells_per_axis 2, 3, 4 the cell (1, 2, 3)
// becomes (1 * 3 + 2) * 4 + 3 = 23, the last of 24.
inline uint32_t cell_number(const bgrid_level *level, uint32_t i, uint32_t j, uint32_t k)
{
    return (i * level->cells_per_axis[1] + j) * level->cells_per_axis[2] + k;
}

// Pushes item value v at the head of node n's list.
void push_item(bgrid *g, uint32_t node, uint32_t item, uint32_t value)
{
    g->items[item].value = value;
    // The item's former link is lost here, so whoever moves an item between lists must read its
    // next beforehand. Item 0 marks the end of a list.
    g->items[item].next = g->nodes[node].first_item;
    g->nodes[node].first_item = item;
    g->nodes[node].item_count += 1;
}

}  // namespace

// ---- Multi-level grid -------------------------------------------------------------

int bgrid_insert_box(bgrid *g, uint32_t level, uint32_t value, const double low[3], const double high[3],
                     uint32_t depth)
{
    uint32_t lo[3], hi[3];
    // The range is limited to this level's own cells, so the recursion below can hand down the
    // whole box and each sub-level takes only the part that concerns it.
    cell_range(&g->levels[level], low, high, lo, hi);
    for (uint32_t i = lo[0]; i <= hi[0]; ++i) {
        for (uint32_t j = lo[1]; j <= hi[1]; ++j) {
            for (uint32_t k = lo[2]; k <= hi[2]; ++k) {
                // Splits append levels: the level record is fetched anew.
                const uint32_t c = cell_number(&g->levels[level], i, j, k);
                uint32_t node = g->levels[level].cells[c];
                // A cell entry has three meanings: 0 is an empty cell, 1 to node_limit is a node
                // with an item list, and anything larger is a sub-level, stored as
                // BGRID_SUBLEVEL_BASE minus its index.
                if (node > g->node_limit) {
                    if (bgrid_insert_box(g, BGRID_SUBLEVEL_BASE - node, value, low, high, depth + 1) != 0) return -1;
                    continue;
                }
                if (node == 0) {
                    node = bgrid_add_node(g);
                    if (node == 0) return -1;
                    g->levels[level].cells[c] = node;
                }
                const uint32_t item = bgrid_add_item(g);
                if (item == 0) return -1;
                push_item(g, node, item, value);
                // The value is already listed when the limit is tested, so a split moves it along
                // with the older items and it need not be inserted again. With a refine_count of
                // 10 the eleventh item triggers this. At max_depth the list simply grows, which
                // bounds the number of frames a walk needs.
                if (depth < g->max_depth && g->nodes[node].item_count > g->refine_count) {
                    // The countdown belongs to the level, not to the cell: an overflow in any of
                    // its cells uses up one step.
                    if (g->levels[level].countdown != 0) {
                        g->levels[level].countdown -= 1;
                    } else {
                        const uint32_t cell[3] = {i, j, k};
                        if (bgrid_split_cell(g, level, cell) != 0) return -1;
                    }
                }
            }
        }
    }
    return 0;
}

// Works in three stages: set up a sub-level over the cell, weigh in refine_mode whether it would
// separate the items well enough, then relink the items into its cells and replace the parent's
// entry. A refused split also returns 0, because the cell's list is still intact and usable.
int bgrid_split_cell(bgrid *g, uint32_t parent, const uint32_t cell[3])
{
    double low[3], high[3];
    for (int a = 0; a < 3; ++a) {
        const bgrid_level &P = g->levels[parent];
        // inverse_size is in cells per unit of length, so dividing by it turns a cell number into
        // an offset. With origin 0, inverse_size 2 and cell 3, low is 1.5 and high is 2.0.
        low[a] = P.origin[a] + cell[a] / P.inverse_size[a];
        high[a] = low[a] + 1.0 / P.inverse_size[a];
    }
    const uint32_t index = bgrid_add_level(g);
    // Level 0 is the root and is never a sub-level, which leaves index 0 free to signal failure.
    if (index == 0) return -1;
    if (bgrid_level_init(&g->levels[index], low, high, g->sublevel_cells) != 0) {
        // No cell refers to the new record yet, so it can be withdrawn by lowering the count, and
        // the parent's list is untouched.
        g->level_count -= 1;
        return -1;
    }
    const uint32_t parent_cell = cell_number(&g->levels[parent], cell[0], cell[1], cell[2]);
    const uint32_t node = g->levels[parent].cells[parent_cell];
    const size_grid *owner = static_cast<const size_grid *>(g->user);
    if (g->refine_mode != 0) {
        const bgrid_level *L = &g->levels[index];
        double sum = 0.0;
        uint32_t count = 0;
        for (uint32_t it = g->nodes[node].first_item; it != 0; it = g->items[it].next) {
            double bl[3], bh[3];
            uint32_t lo[3], hi[3];
            segment_box(owner, g->items[it].value, bl, bh);
            cell_range(L, bl, bh, lo, hi);
            // Multiplied as doubles so that the product cannot wrap in 32 bits. In a sub-level of
            // 4 x 4 x 4 cells, an item spanning 4 x 4 x 2 covers 32 of 64 and adds 0.5 to the sum.
            const double covered = double(hi[0] - lo[0] + 1) * double(hi[1] - lo[1] + 1) * double(hi[2] - lo[2] + 1);
            sum += covered / L->cell_count;
            ++count;
        }
        // At half coverage or more, splitting would mostly copy the same items into many cells.
        // The trial level is taken back, and the parent's cell still names its old node.
        if (count > 0 && sum / count >= 0.5) {
            norvane_free(g->levels[index].cells);
            g->levels[index].cells = nullptr;
            g->levels[index].cell_count = 0;
            if (index == g->level_count - 1) g->level_count -= 1;
            // With 100 items the next 100 overflows on this level only count down and the one
            // after them tries again; with 20 items the wait is 71.
            g->levels[parent].countdown = std::max<uint32_t>(g->nodes[node].item_count, 71u);
            return 0;
        }
    }
    // Move the items: the old list is emptied and given to the first empty
    // cell that receives an item; the first cell of each item reuses it.
    uint32_t it = g->nodes[node].first_item;
    g->nodes[node].first_item = 0;
    g->nodes[node].item_count = 0;
    bool old_node_free = true;
    while (it != 0) {
        // Both fields are read before the loops, because push_item overwrites the link when this
        // record is reused in a new list.
        const uint32_t next = g->items[it].next;
        const uint32_t value = g->items[it].value;
        double bl[3], bh[3];
        uint32_t lo[3], hi[3];
        // Items carry only a segment number, so the box is derived again from the owner's arrays.
        // The grid's user pointer must therefore be a size_grid whose entries for this segment are
        // already filled.
        segment_box(owner, value, bl, bh);
        cell_range(&g->levels[index], bl, bh, lo, hi);
        bool first = true;
        for (uint32_t i = lo[0]; i <= hi[0]; ++i) {
            for (uint32_t j = lo[1]; j <= hi[1]; ++j) {
                for (uint32_t k = lo[2]; k <= hi[2]; ++k) {
                    const uint32_t c = cell_number(&g->levels[index], i, j, k);
                    uint32_t target = g->levels[index].cells[c];
                    if (target == 0) {
                        if (old_node_free) {
                            target = node;
                            old_node_free = false;
                        } else {
                            target = bgrid_add_node(g);
                            if (target == 0) return -1;
                        }
                        g->levels[index].cells[c] = target;
                    }
                    // An item that lands in four sub-cells needs four records: its own for the
                    // first cell and three new ones for the rest.
                    uint32_t item = it;
                    if (!first) {
                        item = bgrid_add_item(g);
                        if (item == 0) return -1;
                    }
                    first = false;
                    push_item(g, target, item, value);
                }
            }
        }
        it = next;
    }
    // Done last, once every item has its place in the sub-level. The old node may by now serve one
    // of the sub-cells, so the parent must stop naming it.
    g->levels[parent].cells[parent_cell] = BGRID_SUBLEVEL_BASE - index;
    return 0;
}

void bgrid_iter_push_level(bgrid_box_iter *iter, bgrid_iter_frame *frame, uint32_t level)
{
    frame->level = level;
    cell_range(&iter->grid->levels[level], iter->low, iter->high, frame->low, frame->high);
    for (int a = 0; a < 3; ++a) frame->current[a] = frame->low[a];
    // Frames are reused as the walk climbs and descends again, so leftovers from an earlier level
    // must be cleared.
    frame->item = 0;
    frame->done = 0;
}

void bgrid_box_iter_begin(bgrid_box_iter *iter, const bgrid *grid, bgrid_iter_frame *frames, int32_t capacity,
                          const double low[3], const double high[3])
{
    iter->grid = grid;
    for (int a = 0; a < 3; ++a) {
        iter->low[a] = low[a];
        iter->high[a] = high[a];
    }
    iter->frames = frames;
    iter->capacity = capacity;
    iter->depth = 1;
    bgrid_iter_push_level(iter, &frames[0], 0);
}

// A depth-first walk that can be resumed, its state held in the frames. Each call continues the
// top frame's item list, then its remaining cells; a sub-level pushes a frame, which is popped
// when its range is used up. An item registered in several visited cells is returned once for each
// of them, so callers with a wide box must expect repeats.
uint32_t bgrid_box_iter_next(bgrid_box_iter *iter)
{
    const bgrid *g = iter->grid;
    while (iter->depth > 0) {
        bgrid_iter_frame *f = &iter->frames[iter->depth - 1];
        if (f->item != 0) {
            const uint32_t next = g->items[f->item].next;
            if (next != 0) {
                f->item = next;
                return g->items[next].value;
            }
            f->item = 0;
        }
        // Tested only after the item list, since done is already set while the items of the last
        // cell are still being returned.
        if (f->done) {
            iter->depth -= 1;
            continue;
        }
        const bgrid_level *L = &g->levels[f->level];
        // The entry is read before current advances, and current advances before the entry is
        // used. When a sub-level is pushed below, this frame thus already points at the cell to
        // resume with.
        const uint32_t value = L->cells[cell_number(L, f->current[0], f->current[1], f->current[2])];
        // Advance: k fastest, then j, then i.
        if (f->current[2] < f->high[2]) {
            f->current[2] += 1;
        } else {
            f->current[2] = f->low[2];
            if (f->current[1] < f->high[1]) {
                f->current[1] += 1;
            } else {
                f->current[1] = f->low[1];
                if (f->current[0] < f->high[0])
                    f->current[0] += 1;
                else
                    f->done = 1;
            }
        }
        if (value == 0) continue;
        if (value > g->node_limit) {
            if (iter->depth >= iter->capacity) continue;  // deeper than the walk can follow
            bgrid_iter_push_level(iter, &iter->frames[iter->depth], BGRID_SUBLEVEL_BASE - value);
            iter->depth += 1;
            continue;
        }
        const uint32_t first = g->nodes[value].first_item;
        if (first != 0) {
            f->item = first;
            return g->items[first].value;
        }
    }
    return 0;
}

// ---- Sources ------------------------------------------------------------------------

void size_grid_free(size_grid *grid)
{
    if (!grid) return;
    norvane_free(grid->sources);
    norvane_free(grid->segment_source);
    norvane_free(grid->segments);
    if (grid->grid) {
        bgrid_free_contents(grid->grid);
        norvane_free(grid->grid);
    }
    norvane_free(grid);
}

bool size_grid_has_sources(const size_grid *grid) { return grid && grid->source_count > 0 && grid->grid; }

namespace {

void drop_grid(tarnel_process_params *P)
{
    size_grid_free(P->size_grid);
    // Clearing the pointer keeps size_grid_prepare from taking a released grid for one already
    // built.
    P->size_grid = nullptr;
}

// Asks the host about each edge class that has a CAD edge and is not a wire, and keeps those with
// layers. Without a host function it succeeds with no sources, and size_grid_build then skips the
// segments. A nonzero host status ends the build and is passed up.
int build_sources(tarnel_process_cad *model, size_grid *G)
{
    tarnel_process_params *P = model->process->params;
    void *data = nullptr;
    auto f = host_size_function<norvane_sizemap_size_source_function>(P, NORVANE_SIZEMAP_SIZE_SOURCE, &data);
    G->source_capacity = model->edge_class_count;
    if (G->source_capacity > 0) {
        G->sources = static_cast<size_source *>(norvane_calloc(G->source_capacity, sizeof(size_source)));
        if (!G->sources) return NORVANE_STATUS_NOMEM;
    }
    if (!f) return 0;
    for (int32_t c = 0; c < model->edge_class_count; ++c) {
        const process_edge_class &cls = model->edge_classes[c];
        if (cls.wire || !cls.edge) continue;
        size_source s{};
        s.edge_id = cls.id;
        const int status = f(cls.id, &s.layer_count, &s.along_size, &s.first_size, &s.growth, data);
        if (status != 0) return status;
        if (s.layer_count == 0) continue;
        s.edge = cls.edge->edge;
        // The first layer is not part of layer_count, so the sum starts at 1. With first_size 1,
        // growth 2 and layer_count 2 the layers are 1, 2 and 4, and the thickness is 7.
        double sum = 1.0, power = 1.0;
        for (int32_t k = 1; k <= s.layer_count; ++k) {
            power *= s.growth;
            sum += power;
        }
        s.thickness = s.first_size * sum;
        // The array has room for every edge class and each class adds at most one source, so
        // appending needs no capacity test.
        G->sources[G->source_count++] = s;
    }
    return 0;
}

// Makes two passes over the sources: the first checks the polylines and adds up their vertices so
// that the arrays are allocated once, the second cuts them into segments and registers these.
int build_segments(tarnel_process_cad *model, size_grid *G)
{
    int64_t capacity = 0;
    for (int32_t i = 0; i < G->source_count; ++i) {
        int32_t count = 0;
        const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
        const int status = norvane_cad_edge_get_support_vertices(G->sources[i].edge, &count, &t, &uv, &xyz);
        if (status != 0) return status;
        if (count < 2 || !t || !uv || !xyz) return NORVANE_STATUS_ERROR;
        capacity += count;
    }
    if (capacity > INT32_MAX - 1) return NORVANE_STATUS_NOMEM;
    G->segment_capacity = static_cast<int32_t>(capacity);
    // The extra slot is there because numbering starts at 1. A polyline of n vertices gives only n
    // - 1 segments, so a capacity counted in vertices is sufficient.
    G->segment_source = static_cast<int32_t *>(norvane_calloc(capacity + 1, sizeof(int32_t)));
    G->segments = static_cast<double *>(norvane_calloc(6 * (capacity + 1), sizeof(double)));
    if (!G->segment_source || !G->segments) return NORVANE_STATUS_NOMEM;
    G->grid = bgrid_new(model->bbox_min, model->bbox_max, static_cast<uint32_t>(capacity), G);
    if (!G->grid) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < G->source_count; ++i) {
        int32_t count = 0;
        const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
        norvane_cad_edge_get_support_vertices(G->sources[i].edge, &count, &t, &uv, &xyz);
        for (int32_t v = 0; v + 1 < count; ++v) {
            // Incrementing first keeps number 0 free, which the walk returns as its end mark. The
            // source index and end points must be stored before the insertion, since segment_box
            // reads them here and again whenever the insertion splits a cell.
            const int32_t s = ++G->segment_count;
            G->segment_source[s] = i;
            std::copy(xyz + 3 * v, xyz + 3 * v + 6, G->segments + 6 * s);
            double low[3], high[3];
            segment_box(G, static_cast<uint32_t>(s), low, high);
            if (bgrid_insert_box(G->grid, 0, static_cast<uint32_t>(s), low, high, 0) != 0)
                return NORVANE_STATUS_NOMEM;
        }
    }
    return 0;
}

}  // namespace

int size_grid_build(tarnel_process_cad *model)
{
    tarnel_process_params *P = model->process->params;
    drop_grid(P);
    size_grid *G = nv_new_record<size_grid>();
    if (!G) return NORVANE_STATUS_NOMEM;
    // Attached before it is filled, so that drop_grid can release a partly built grid on failure.
    P->size_grid = G;
    P->size_grid_free = size_grid_free;
    int status = build_sources(model, G);
    if (status == 0 && G->source_count > 0) status = build_segments(model, G);
    if (status != 0) {
        drop_grid(P);
        return status;
    }
    return 0;
}

int size_grid_prepare(tarnel_process_cad *model)
{
    const tarnel_process_params *P = model->process->params;
    if (P->size_grid || !has_host_size_function(P, NORVANE_SIZEMAP_SIZE_SOURCE)) return 0;
    return size_grid_build(model);
}

int size_source_metric(const size_grid *grid, int32_t s, double d, aniso_size *out)
{
    const size_source &S = grid->sources[grid->segment_source[s]];
    double g = 0.0;
    // A distance equal to first_size still belongs to the first layer, while the outer layers need
    // reach > d. With first_size 1, growth 2 and layer_count 2 the reaches are 1, 3 and 7: d = 1
    // gives size 1, d = 2 gives 2, d = 3 gives 4, and d = 7 is outside.
    if (S.first_size >= d && S.first_size != 0.0) {
        g = S.first_size;
    } else {
        double layer = S.first_size, reach = S.first_size;
        for (int32_t k = 1; k <= S.layer_count; ++k) {
            layer *= S.growth;
            reach += layer;
            if (reach > d) {
                g = layer;
                break;
            }
        }
    }
    if (g == 0.0) return 0;
    const double *a = grid->segments + 6 * s, *b = a + 3;
    double e[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double length = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    // Without a length there is no direction to orient the record along. The negated form also
    // turns away a NaN.
    if (!(length > 0.0)) return 0;
    for (double &c : e) c /= length;
    double n[3];
    if (aniso_normal_of(e, n) != 0) return 0;
    for (int i = 0; i < 3; ++i) {
        out->dir1[i] = static_cast<float>(e[i]);
        out->dir2[i] = static_cast<float>(n[i]);
    }
    out->h[0] = static_cast<float>(S.along_size);
    // Both sizes across are equal, so the result around the segment does not depend on which
    // perpendicular was picked.
    out->h[1] = out->h[2] = static_cast<float>(g);
    return 1;
}

int size_grid_query(const tarnel_process_cad *model, const double p[3], int *found, aniso_size *out)
{
    const tarnel_process_params *P = params_of(model);
    const size_grid *G = P->size_grid;
    if (!size_grid_has_sources(G)) return 0;
    // Levels lie at depths 0 to max_depth, one frame each. Up to a max_depth of 13 the local array
    // is enough and nothing is allocated.
    const int32_t frames_needed = static_cast<int32_t>(G->grid->max_depth) + 1;
    bgrid_iter_frame local[14];
    nv_scratch<bgrid_iter_frame> heap;
    bgrid_iter_frame *frames = local;
    if (frames_needed > 14) {
        if (!heap.allocate(frames_needed)) return NORVANE_STATUS_NOMEM;
        frames = heap.data();
    }
    const int32_t capacity = frames_needed > 14 ? frames_needed : 14;
    bgrid_box_iter iter;
    // With p as both corners the walk visits one cell per level, so a segment comes up at most
    // once.
    bgrid_box_iter_begin(&iter, G->grid, frames, capacity, p, p);
    uint32_t nearest = 0;
    double t_near = 0.0;
    double best = std::numeric_limits<double>::infinity();
    for (uint32_t s = bgrid_box_iter_next(&iter); s != 0; s = bgrid_box_iter_next(&iter)) {
        const double *a = G->segments + 6 * s;
        const double d = std::sqrt(point_segment_dist2_3d(p, a, a + 3, &t_near));
        if (d < best) {
            best = d;
            nearest = s;
        }
    }
    if (nearest == 0) return 0;
    // The nearest segment decides alone: if its layers stop short of p, the answer is 0 even when
    // a thicker source farther away would reach it.
    if (size_source_metric(G, static_cast<int32_t>(nearest), best, out) == 0) {
        *found = 0;
        return 0;
    }
    // A second walk is needed because the nearest segment is known only after the first. Its
    // record already fills out, and each further one that reaches p is intersected into it.
    bgrid_box_iter_begin(&iter, G->grid, frames, capacity, p, p);
    for (uint32_t s = bgrid_box_iter_next(&iter); s != 0; s = bgrid_box_iter_next(&iter)) {
        if (s == nearest) continue;
        const double *a = G->segments + 6 * s;
        const double d = std::sqrt(point_segment_dist2_3d(p, a, a + 3, &t_near));
        aniso_size other;
        if (size_source_metric(G, static_cast<int32_t>(s), d, &other) == 1) aniso_size_intersect(P, out, &other, out);
    }
    *found = 1;
    return 0;
}
