// The topological proximity grid: sizing, registration of the records'
// polylines, the records' cell sets, the single-record insertion and the
// cell of a point.
#include "cadprep/edit/velkor_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cadprep/model/velkor_classes.h"
#include "common/parallel.h"
#include "norvane/alloc.h"

namespace {

// Cells of a box of comparable extents: its volume over this.
constexpr double kCellsPerBox = 51000.0;
// No extent counts as less than this fraction of the largest.
constexpr double kThinExtent = 0.0001;
// Cell size of a box without extent, as a fraction of the model size.
constexpr double kNullBoxCellFraction = 0.1;
// Samples along a polyline are at most this many cells apart.
constexpr double kSampleSpacing = 0.9;
// The per-cell estimate of ids: kIdsPerCellFactor x ids / cells, within
// [kMinCellEstimate, kMaxCellEstimate]; the buckets and room of a cell set.
constexpr int64_t kIdsPerCellFactor = 35;
constexpr int32_t kMinCellEstimate = 3;
constexpr int32_t kMaxCellEstimate = 111;
// The registration on several threads: records per chunk of the sampling,
// most chunks of it and of the slabs of cells, and the first room of a
// chunk's list of sample boxes.
constexpr int32_t kRecordsPerChunk = 16;
constexpr int32_t kMaxRecordChunks = 64;
constexpr int32_t kMaxSlabChunks = 32;
constexpr int32_t kBoxListRoom = 256;
// The record cell sets on several threads: cells per chunk of the gathering
// and ids per chunk of the filling, and the most chunks of either.  An id
// takes under a microsecond: a model with too few ids for two chunks (a few
// hundred faces) fills its sets directly, on the calling thread, without
// the gathering.
constexpr int32_t kCellsPerFillChunk = 1024;
constexpr int32_t kIdsPerFillChunk = 1024;
constexpr int32_t kMaxFillChunks = 64;
// Verbosity of the statistics lines and of the precision warnings.
constexpr int32_t kStatisticsVerbosity = 20;
constexpr int32_t kWarningVerbosity = 100;

bool verbose(const velkor_model *model, int32_t level) { return velkor_verbose(model->session, level); }

// A box extent as the grid sees it: 0 for an empty or undefined box.
double usable_extent(double extent) { return std::isfinite(extent) && extent > 0.0 ? extent : 0.0; }

int32_t cell_estimate(const velkor_model *model)
{
    const velkor_proximity_grid &grid = model->grid;
    if (grid.cell_count < 1) return kMinCellEstimate;
    const int64_t estimate = kIdsPerCellFactor * model->curve_class_count / grid.cell_count;
    return static_cast<int32_t>(std::clamp<int64_t>(estimate, kMinCellEstimate, kMaxCellEstimate));
}

// What the registration of one polyline needs.
struct registration {
    velkor_model *model;
    int32_t estimate;    // buckets and room of a new cell set
    double tolerance;    // registration tolerance
    double threshold;    // squared segment length from which a segment is subdivided
    const char *overflow_warning;
};

// The registration tolerance: `eps_topo` of the model size.
double registration_tolerance(const velkor_model *model)
{
    const double size = std::isfinite(model->size) ? model->size : 0.0;
    return model->session ? model->session->options.eps_topo * size : 0.0;
}

registration start_registration(velkor_model *model, const char *overflow_warning)
{
    const double h = model->grid.cell_size;
    registration r{model, cell_estimate(model), registration_tolerance(model), 0.0, overflow_warning};
    r.threshold = (kSampleSpacing * h) * (kSampleSpacing * h);
    if (!(r.threshold > 0.0)) {
        if (verbose(model, kWarningVerbosity))
            velkor_info(model->session, "Warning : max pecision reached for dxyz2 \n");
        r.threshold = h;
    }
    return r;
}

// The cell range along one axis of a coordinate: its cell, widened to the
// neighbours whose interval lies within the tolerance.
void axis_range(double x, double lo, double h, int32_t n, double tolerance, int32_t *first, int32_t *last)
{
    const double f = std::floor((x - lo) / h);
    int32_t i = 0;
    if (f >= static_cast<double>(n - 1)) i = n - 1;
    else if (f > 0.0) i = static_cast<int32_t>(f);
    int32_t a = i, b = i;
    while (a >= 1 && x - (lo + a * h) < tolerance) --a;
    while (b < n - 1 && (lo + (b + 1) * h) - x < tolerance) ++b;
    *first = a;
    *last = b;
}

// Enters `id` in the cell's set, created on first use; false when memory
// runs out.
bool enter_in_cell(const registration &r, int32_t cell, int32_t id)
{
    int_hash *&set = r.model->grid.cells[cell];
    if (!set) {
        set = int_hash_new(r.estimate, r.estimate);
        if (!set) return false;
    }
    return int_hash_insert(set, id) != 0;
}

// Enters a cell in a record's cell set.  A long record enters thousands of
// cells: its set gets more buckets as it grows, so that entering stays
// quick.  False when memory runs out.
bool enter_record_cell(int_hash **cells, int32_t cell)
{
    return velkor_reserve_set(cells, 1) && int_hash_insert(*cells, cell) != 0;
}

// The cell box of the record's previous sample: a sample whose widened box
// is the same enters nothing new (each id and cell is already in its sets).
struct sample_box {
    int32_t first[3], last[3];
    bool set = false;
};

// The widened cell box of a sample into *box; false when it is that of the
// record's previous sample (then nothing changes).
bool new_sample_box(const registration &r, const double x[3], sample_box *box)
{
    const velkor_proximity_grid &grid = r.model->grid;
    const int32_t n[3] = {grid.nx, grid.ny, grid.nz};
    int32_t first[3], last[3];
    for (int k = 0; k < 3; ++k)
        axis_range(x[k], r.model->box_min[k], grid.cell_size, n[k], r.tolerance, &first[k], &last[k]);
    bool same = box->set;
    for (int k = 0; k < 3 && same; ++k) same = first[k] == box->first[k] && last[k] == box->last[k];
    if (same) return false;
    for (int k = 0; k < 3; ++k) {
        box->first[k] = first[k];
        box->last[k] = last[k];
    }
    box->set = true;
    return true;
}

// Registers one sample in every cell of its widened box (x outermost, z
// innermost), and each of those cells in the record's cell set when given.
bool register_sample(const registration &r, const double x[3], int32_t id, int_hash **record_cells,
                     sample_box *previous)
{
    if (!new_sample_box(r, x, previous)) return true;
    const velkor_proximity_grid &grid = r.model->grid;
    const int32_t *first = previous->first, *last = previous->last;
    for (int32_t ix = first[0]; ix <= last[0]; ++ix)
        for (int32_t iy = first[1]; iy <= last[1]; ++iy)
            for (int32_t iz = first[2]; iz <= last[2]; ++iz) {
                const int32_t cell = (ix * grid.ny + iy) * grid.nz + iz;
                if (!enter_in_cell(r, cell, id)) return false;
                if (record_cells && !enter_record_cell(record_cells, cell)) return false;
            }
    return true;
}

// Samples a record's polyline at most 0.9 cell apart: each point, and the
// points between it and the previous one; visit(x) for each sample, false
// to stop (then false).
template <class Record, class Visit>
bool for_each_sample(const registration &r, const Record *record, Visit visit)
{
    for (int32_t i = record->first; i <= record->last; ++i) {
        const double *p = record->points[i].xyz;
        if (i == record->first) {
            if (!visit(p)) return false;
            continue;
        }
        const double *q = record->points[i - 1].xyz;
        const double d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
        const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        int32_t n = 1;
        if (!(d2 < r.threshold)) {
            const double count = std::ceil(std::sqrt(d2 / r.threshold));
            if (count >= 1.0 && count <= static_cast<double>(std::numeric_limits<int32_t>::max())) {
                n = static_cast<int32_t>(count);
            } else if (verbose(r.model, kWarningVerbosity)) {
                velkor_info(r.model->session, "%s", r.overflow_warning);
            }
        }
        for (int32_t k = 0; k < n; ++k) {
            const double s = static_cast<double>(k) / n;
            const double x[3] = {p[0] + d[0] * s, p[1] + d[1] * s, p[2] + d[2] * s};
            if (!visit(x)) return false;
        }
    }
    return true;
}

// Registers the record's samples; false when memory runs out.
template <class Record>
bool register_polyline(const registration &r, const Record *record, int_hash **record_cells)
{
    sample_box previous;
    return for_each_sample(r, record, [&](const double x[3]) {
        return register_sample(r, x, record->curve_id, record_cells, &previous);
    });
}

bool has_polyline(int32_t first, int32_t last, const void *points) { return points && first <= last; }

// Enters every cell in the cell sets of the records (wires and edges)
// registered in it, cells in ascending order: one walk of the grid for both
// kinds, each record's set filled as by a walk for its kind alone.
bool fill_record_cells(velkor_model *model)
{
    const velkor_proximity_grid &grid = model->grid;
    for (int32_t cell = 0; cell < grid.cell_count; ++cell) {
        const int_hash *ids = grid.cells[cell];
        if (!ids) continue;
        for (int32_t e = 1; e <= ids->count; ++e) {
            const velkor_entity *entity = velkor_entity_of(model, ids->keys[e]);
            if (!entity || !entity->record) continue;
            if (entity->kind != VELKOR_ENTITY_WIRE && entity->kind != VELKOR_ENTITY_EDGE) continue;
            int_hash **cells = entity->kind == VELKOR_ENTITY_WIRE
                                   ? &static_cast<velkor_wire *>(entity->record)->cells
                                   : &static_cast<velkor_edge *>(entity->record)->cells;
            if (*cells && !enter_record_cell(cells, cell)) return false;
        }
    }
    return true;
}

// The record cell sets on several threads.  The cells' entries of the
// records that have a cell set are gathered by chunks of cells (in cell
// order), sorted by id (each id's cells staying in cell order), and each
// record's set is then filled from its run of cells by chunks of ids: every
// set gets the same cells in the same order as in fill_record_cells.  Taken
// only when no two ids share a record (a set then has a single writer).
struct cell_entry {
    int32_t id, cell;
};

// A chunk's entries, in cell and entry order.
struct entry_list {
    cell_entry *entries;
    int32_t count, capacity;
};

struct record_cells_fill {
    const velkor_model *model;
    int_hash ***sets;     // per id (0 to curve_class_count): its record's cell set, or null
    entry_list *lists;    // per chunk of cells
    int32_t *first;       // per id (and one past the last): its run in `cells`
    int32_t *cells;       // the cells of every id, id after id
};

bool append_entry(entry_list *list, int32_t id, int32_t cell)
{
    if (list->count == list->capacity) {
        const int32_t capacity = list->capacity < kBoxListRoom ? kBoxListRoom : 2 * list->capacity;
        auto *grown = static_cast<cell_entry *>(
            norvane_realloc(list->entries, static_cast<size_t>(capacity) * sizeof(cell_entry)));
        if (!grown) return false;
        list->entries = grown;
        list->capacity = capacity;
    }
    list->entries[list->count++] = cell_entry{id, cell};
    return true;
}

int gather_range(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    const record_cells_fill &w = *static_cast<const record_cells_fill *>(argument);
    const velkor_proximity_grid &grid = w.model->grid;
    const int32_t ids = w.model->curve_class_count;
    entry_list *list = &w.lists[chunk];
    for (int32_t cell = begin; cell < end; ++cell) {
        const int_hash *set = grid.cells[cell];
        if (!set) continue;
        for (int32_t e = 1; e <= set->count; ++e) {
            const int32_t id = set->keys[e];
            if (id >= 0 && id <= ids && w.sets[id] && !append_entry(list, id, cell)) return -5;
        }
    }
    return 0;
}

int enter_id_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    const record_cells_fill &w = *static_cast<const record_cells_fill *>(argument);
    for (int32_t id = begin; id < end; ++id)
        for (int32_t k = w.first[id]; k < w.first[id + 1]; ++k)
            if (!enter_record_cell(w.sets[id], w.cells[k])) return -5;
    return 0;
}

// The cell set each id enters (null for none), into sets[0..ids]; false when
// two ids enter the same set.
bool id_sets(const velkor_model *model, int_hash ***sets, int32_t ids)
{
    for (int32_t id = 0; id <= ids; ++id) {
        sets[id] = nullptr;
        const velkor_entity *entity = velkor_entity_of(model, id);
        if (!entity || !entity->record) continue;
        if (entity->kind != VELKOR_ENTITY_WIRE && entity->kind != VELKOR_ENTITY_EDGE) continue;
        int_hash **cells = entity->kind == VELKOR_ENTITY_WIRE ? &static_cast<velkor_wire *>(entity->record)->cells
                                                              : &static_cast<velkor_edge *>(entity->record)->cells;
        if (*cells) sets[id] = cells;
    }
    // Sorted copies: a shared set shows as two equal neighbours.
    auto *sorted = static_cast<int_hash ***>(norvane_malloc(static_cast<size_t>(ids + 1) * sizeof(int_hash **)));
    if (!sorted) return false;
    int32_t n = 0;
    for (int32_t id = 0; id <= ids; ++id)
        if (sets[id]) sorted[n++] = sets[id];
    std::sort(sorted, sorted + n);
    const bool distinct = std::adjacent_find(sorted, sorted + n) == sorted + n;
    norvane_free(sorted);
    return distinct;
}

// The record cell sets on `threads` threads: 1 when done, 0 when memory ran
// out filling them, -1 when the sets are left to fill_record_cells (too few
// ids for two chunks, ids sharing a record, or no memory for the work).
int fill_record_cells_in_parallel(velkor_model *model, int32_t threads)
{
    const int32_t ids = model->curve_class_count, cell_count = model->grid.cell_count;
    if (ids < 1 || cell_count < 1) return -1;
    const int32_t chunks = nv_chunk_count(cell_count, kCellsPerFillChunk, kMaxFillChunks);
    // Too few ids for two chunks of the filling: the sets are filled
    // directly, on the calling thread.
    const int32_t id_chunks = nv_chunk_count(ids + 1, kIdsPerFillChunk, kMaxFillChunks);
    if (id_chunks < 2) return -1;
    record_cells_fill w{model, nullptr, nullptr, nullptr, nullptr};
    w.sets = static_cast<int_hash ***>(norvane_malloc(static_cast<size_t>(ids + 1) * sizeof(int_hash **)));
    w.lists = static_cast<entry_list *>(norvane_calloc(static_cast<size_t>(chunks), sizeof(entry_list)));
    w.first = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(ids) + 2, sizeof(int32_t)));
    int result = w.sets && w.lists && w.first && id_sets(model, w.sets, ids) ? 1 : -1;
    if (result == 1 && nv_parallel_ranges(threads, cell_count, chunks, gather_range, &w) != 0) result = -1;
    int64_t total = 0;
    for (int32_t c = 0; result == 1 && c < chunks; ++c) total += w.lists[c].count;
    if (result == 1 && total < std::numeric_limits<int32_t>::max()) {
        w.cells = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(std::max<int64_t>(total, 1)) * sizeof(int32_t)));
        if (!w.cells) result = -1;
    } else if (result == 1) {
        result = -1;
    }
    if (result == 1) {
        // Counting sort by id: runs in id order, each in chunk (cell) order.
        for (int32_t c = 0; c < chunks; ++c)
            for (int32_t k = 0; k < w.lists[c].count; ++k) ++w.first[w.lists[c].entries[k].id + 1];
        for (int32_t id = 0; id <= ids; ++id) w.first[id + 1] += w.first[id];
        for (int32_t c = 0; c < chunks; ++c)
            for (int32_t k = 0; k < w.lists[c].count; ++k) {
                const cell_entry &entry = w.lists[c].entries[k];
                w.cells[w.first[entry.id]++] = entry.cell;
            }
        // Each id's counter now stands at the start of the next id's run.
        for (int32_t id = ids; id > 0; --id) w.first[id] = w.first[id - 1];
        w.first[0] = 0;
        const int status = nv_parallel_ranges(threads, ids + 1, id_chunks, enter_id_range, &w);
        result = status == 0 ? 1 : 0;
    }
    for (int32_t c = 0; w.lists && c < chunks; ++c) norvane_free(w.lists[c].entries);
    norvane_free(w.lists);
    norvane_free(w.sets);
    norvane_free(w.first);
    norvane_free(w.cells);
    return result;
}

// ---- The registration on several threads ---------------------------------------------------

// The records of the build in registration order: every face's edge records,
// then the wires.
struct grid_record {
    const velkor_edge *edge;  // or null for a wire
    const velkor_wire *wire;
};

// A sample's cell box and the id it registers.
struct id_box {
    int32_t first[3], last[3];
    int32_t id;
};

// The boxes of one chunk of records, in their order.
struct box_list {
    id_box *boxes;
    int32_t count, capacity;
};

bool append_box(box_list *list, const sample_box &box, int32_t id)
{
    if (list->count == list->capacity) {
        const int32_t capacity = list->capacity < kBoxListRoom ? kBoxListRoom : 2 * list->capacity;
        auto *grown =
            static_cast<id_box *>(norvane_realloc(list->boxes, static_cast<size_t>(capacity) * sizeof(id_box)));
        if (!grown) return false;
        list->boxes = grown;
        list->capacity = capacity;
    }
    id_box &b = list->boxes[list->count++];
    for (int k = 0; k < 3; ++k) {
        b.first[k] = box.first[k];
        b.last[k] = box.last[k];
    }
    b.id = id;
    return true;
}

struct parallel_registration {
    const registration *r;
    const grid_record *records;
    int32_t record_count;
    box_list *lists;  // one per record chunk
    int32_t list_count;
};

template <class Record>
bool collect_boxes(const registration &r, const Record *record, box_list *list)
{
    sample_box previous;
    return for_each_sample(r, record, [&](const double x[3]) {
        return !new_sample_box(r, x, &previous) || append_box(list, previous, record->curve_id);
    });
}

// Step 1, a chunk of records: the boxes of their samples.
int collect_range(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    const parallel_registration &p = *static_cast<const parallel_registration *>(argument);
    box_list *list = &p.lists[chunk];
    for (int32_t i = begin; i < end; ++i) {
        const grid_record &g = p.records[i];
        if (!(g.edge ? collect_boxes(*p.r, g.edge, list) : collect_boxes(*p.r, g.wire, list))) return -5;
    }
    return 0;
}

// Step 2, a slab of cells [begin, end) along x: every box, in record and
// sample order, enters its id in the slab's cells of the box.  Each cell
// gets its ids in the order of the serial registration.  The slab's cells
// are one range of the fresh, zeroed cell array: the slab writes them
// (still empty) before it reads them, so that their pages are mapped for
// writing at once instead of first to the shared zero page and then
// copied, with a flush on every thread, at the first entry.
int enter_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    const parallel_registration &p = *static_cast<const parallel_registration *>(argument);
    const velkor_proximity_grid &grid = p.r->model->grid;
    const int64_t slab = static_cast<int64_t>(grid.ny) * grid.nz;
    std::fill(grid.cells + begin * slab, grid.cells + end * slab, nullptr);
    for (int32_t l = 0; l < p.list_count; ++l)
        for (int32_t k = 0; k < p.lists[l].count; ++k) {
            const id_box &b = p.lists[l].boxes[k];
            const int32_t x0 = std::max(b.first[0], begin), x1 = std::min(b.last[0], end - 1);
            for (int32_t ix = x0; ix <= x1; ++ix)
                for (int32_t iy = b.first[1]; iy <= b.last[1]; ++iy)
                    for (int32_t iz = b.first[2]; iz <= b.last[2]; ++iz)
                        if (!enter_in_cell(*p.r, (ix * grid.ny + iy) * grid.nz + iz, b.id)) return -5;
        }
    return 0;
}

// The registration of every record of the build on `threads` threads: the
// sample boxes by chunks of records, then the cells by slabs.  0 or -5.
int register_in_parallel(const registration &r, int32_t threads)
{
    velkor_model *model = r.model;
    int32_t count = model->wire_count;
    for (int32_t f = 0; f < model->face_count; ++f)
        if (const velkor_face *face = velkor_model_face(model, f)) count += face->edge_count;
    auto *records =
        static_cast<grid_record *>(norvane_malloc(static_cast<size_t>(std::max(count, 1)) * sizeof(grid_record)));
    if (!records) return -5;
    int32_t n = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        if (!face) continue;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (edge && has_polyline(edge->first, edge->last, edge->points) && edge->curve_id > 0)
                records[n++] = grid_record{edge, nullptr};
        }
    }
    for (int32_t w = 0; w < model->wire_count; ++w) {
        const velkor_wire *wire = velkor_model_wire(model, w);
        if (wire && has_polyline(wire->first, wire->last, wire->points) && wire->curve_id > 0)
            records[n++] = grid_record{nullptr, wire};
    }
    const int32_t lists = nv_chunk_count(n, kRecordsPerChunk, kMaxRecordChunks);
    auto *chunk_lists = static_cast<box_list *>(norvane_calloc(static_cast<size_t>(lists), sizeof(box_list)));
    parallel_registration p{&r, records, n, chunk_lists, lists};
    int status = p.lists ? 0 : -5;
    if (status == 0) status = nv_parallel_ranges(threads, n, lists, collect_range, &p);
    if (status == 0)
        status = nv_parallel_ranges(threads, model->grid.nx, nv_chunk_count(model->grid.nx, 1, kMaxSlabChunks),
                                    enter_range, &p);
    for (int32_t l = 0; p.lists && l < lists; ++l) norvane_free(p.lists[l].boxes);
    norvane_free(p.lists);
    norvane_free(records);
    return status;
}

void log_statistics(velkor_model *model)
{
    const velkor_proximity_grid &grid = model->grid;
    double ids = 0.0;
    for (int32_t cell = 0; cell < grid.cell_count; ++cell)
        if (grid.cells[cell]) ids += grid.cells[cell]->count;
    velkor_info(model->session, " avg nb of ephc : %e\n", ids / grid.cell_count);
    double sum = 0.0, smallest = HUGE_VAL, largest = 0.0;
    for (int32_t id = 1; id <= model->curve_class_count; ++id) {
        const velkor_entity *entity = velkor_entity_of(model, id);
        if (!entity || !entity->record) continue;
        const int_hash *cells = entity->kind == VELKOR_ENTITY_WIRE
                                    ? static_cast<const velkor_wire *>(entity->record)->cells
                                    : static_cast<const velkor_edge *>(entity->record)->cells;
        const double n = cells ? cells->count : 0;
        sum += n;
        smallest = std::min(smallest, n);
        largest = std::max(largest, n);
    }
    if (smallest > largest) smallest = 0.0;
    const double count = model->curve_class_count > 0 ? model->curve_class_count : 1;
    velkor_info(model->session, " avg nb of hcpe : %e (%e, %e)\n", sum / count, smallest, largest);
}

}  // namespace

void velkor_size_proximity_grid(velkor_model *model)
{
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = usable_extent(model->extent[k]);
    const double thin = kThinExtent * std::max({d[0], d[1], d[2]});
    for (double &extent : d) extent = std::max(extent, thin);
    double h = std::cbrt(d[0] * d[1] * d[2] / kCellsPerBox);
    if (!(h > 0.0)) {
        const double size = std::isfinite(model->size) ? model->size : 0.0;
        if (size > 0.0) {
            h = size * kNullBoxCellFraction;
        } else {
            if (verbose(model, kWarningVerbosity))
                velkor_info(model->session, "Warning : computing topo on a null sized xyz domain \n");
            h = 1.0;
        }
    }
    int32_t n[3];
    for (int k = 0; k < 3; ++k) {
        const double cells = d[k] / h;
        n[k] = cells > 1.0 ? static_cast<int32_t>(cells) : 1;
    }
    velkor_proximity_grid &grid = model->grid;
    grid.cell_size = h;
    grid.nx = n[0];
    grid.ny = n[1];
    grid.nz = n[2];
    grid.cell_count = n[0] * n[1] * n[2];
}

int velkor_build_proximity_grid(velkor_model *model)
{
    velkor_free_proximity_grid(model);
    velkor_size_proximity_grid(model);
    velkor_proximity_grid &grid = model->grid;
    if (verbose(model, kStatisticsVerbosity))
        velkor_info(model->session, "topnhc : %i %i-%i-%i (%e-%e)\n", grid.cell_count, grid.nx, grid.ny, grid.nz,
                    grid.cell_size, registration_tolerance(model));
    grid.cells = static_cast<int_hash **>(norvane_calloc(static_cast<size_t>(grid.cell_count), sizeof(int_hash *)));
    if (!grid.cells) return -5;
    if (verbose(model, kStatisticsVerbosity)) velkor_info(model->session, "topest : %i \n", cell_estimate(model));
    const registration r = start_registration(model, "Warning : max pecision reached for sd@t \n");
    // On several threads, unless the sampling may warn (its warning goes out
    // from the calling thread, in record order).
    const int32_t threads = model->session ? model->session->thread_count : 0;
    if (threads > 1 && !verbose(model, kWarningVerbosity)) {
        if (register_in_parallel(r, threads) != 0) return -5;
        const int filled = fill_record_cells_in_parallel(model, threads);
        if (filled == 0 || (filled < 0 && !fill_record_cells(model))) return -5;
        if (verbose(model, kStatisticsVerbosity)) log_statistics(model);
        return 0;
    }
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        if (!face) continue;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (edge && has_polyline(edge->first, edge->last, edge->points) && edge->curve_id > 0 &&
                !register_polyline(r, edge, nullptr))
                return -5;
        }
    }
    for (int32_t w = 0; w < model->wire_count; ++w) {
        const velkor_wire *wire = velkor_model_wire(model, w);
        if (wire && has_polyline(wire->first, wire->last, wire->points) && wire->curve_id > 0 &&
            !register_polyline(r, wire, nullptr))
            return -5;
    }
    if (!fill_record_cells(model)) return -5;
    if (verbose(model, kStatisticsVerbosity)) log_statistics(model);
    return 0;
}

int velkor_proximity_grid_insert_edge(velkor_edge *edge)
{
    velkor_model *model = edge->face->model;
    if (!model->grid.cells || !has_polyline(edge->first, edge->last, edge->points) || edge->curve_id <= 0) return 0;
    const registration r = start_registration(model, "Warning : max pecision reached for sd@e\n");
    return register_polyline(r, edge, edge->cells ? &edge->cells : nullptr) ? 0 : -5;
}

int32_t velkor_proximity_grid_cell(const velkor_model *model, const double point[3])
{
    const velkor_proximity_grid &grid = model->grid;
    if (!grid.cells) return -1;
    const double n[3] = {static_cast<double>(grid.nx), static_cast<double>(grid.ny), static_cast<double>(grid.nz)};
    double f[3];
    for (int k = 0; k < 3; ++k) {
        f[k] = std::floor((point[k] - model->box_min[k]) / grid.cell_size);
        f[k] = f[k] > n[k] - 1.0 ? n[k] - 1.0 : f[k];
        f[k] = f[k] >= 0.0 ? f[k] : 0.0;
    }
    return static_cast<int32_t>((n[1] * f[0] + f[1]) * n[2] + f[2]);
}

const int_hash *velkor_proximity_grid_cell_ids(const velkor_model *model, int32_t cell)
{
    const velkor_proximity_grid &grid = model->grid;
    if (!grid.cells || cell < 0 || cell >= grid.cell_count) return nullptr;
    return grid.cells[cell];
}
