// The topological proximity grid of the pre-processor: its build on the box,
// the planar unit square, the 121-square grid and a lattice of 1000 squares
// (time, cells, cells made, and the heap of the grid against the heap of
// cell sets made for every cell up front), and the query of one cell at the
// polyline points of every record.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/model/velkor_model.h"
#include "common/hash.h"
#include "norvane/alloc.h"
#include "support/models.h"
#include "support/velkor_records.h"

namespace {

// A context with a pre-processor session and the records of a model.
struct bench_model : nvtest::velkor_session_holder {
    velkor_model *model = nullptr;
};

bool load(bench_model &b, int which)
{
    nvtest::model_options options;
    switch (which) {
    case 0: b.session->cad = nvtest::make_box(b.context, options); break;
    case 1: b.session->cad = nvtest::make_unit_square(b.context, options); break;
    case 2: b.session->cad = nvtest::make_square_grid(b.context, options); break;
    default: b.session->cad = nvtest::make_square_lattice(b.context, 10, options); break;
    }
    if (!b.session->cad) return false;
    b.session->model = b.model = nvtest::records_from_cad(b.session);
    return b.model && velkor_initialise_classes(b.model) == 0;
}

const char *const names[] = {"box", "unit square", "121-square grid", "1000-square lattice"};

void BM_build_proximity_grid(benchmark::State &state)
{
    bench_model b;
    if (!load(b, static_cast<int>(state.range(0)))) {
        state.SkipWithError("model not built");
        return;
    }
    state.SetLabel(names[state.range(0)]);
    velkor_model *model = b.model;
    // The heap of one build, of the cell sets it made, and of sets made for
    // every cell (as if each cell got its set when the grid is made).
    size_t bytes = mallinfo2().uordblks;
    velkor_build_proximity_grid(model);
    const double lazy_bytes = static_cast<double>(mallinfo2().uordblks - bytes);
    int32_t made = 0, estimate = 0;
    for (int32_t c = 0; c < model->grid.cell_count; ++c)
        if (const int_hash *set = model->grid.cells[c]) {
            ++made;
            estimate = set->buckets;
        }
    {
        std::vector<int_hash *> eager(static_cast<size_t>(model->grid.cell_count));
        bytes = mallinfo2().uordblks;
        for (int_hash *&set : eager) set = int_hash_new(estimate, estimate);
        state.counters["eager_set_bytes"] = static_cast<double>(mallinfo2().uordblks - bytes);
        for (int_hash *set : eager) hash_free(set);
    }
    state.counters["grid_bytes"] = lazy_bytes;
    state.counters["cells"] = model->grid.cell_count;
    state.counters["cells_made"] = made;
    state.counters["ids"] = model->curve_class_count;
    state.counters["estimate"] = estimate;
    for (auto _ : state) benchmark::DoNotOptimize(velkor_build_proximity_grid(model));
}
BENCHMARK(BM_build_proximity_grid)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// One query per polyline point of every edge record: the cell of the point
// and a walk over its ids to the live edge records.
void BM_query_proximity_grid(benchmark::State &state)
{
    bench_model b;
    if (!load(b, static_cast<int>(state.range(0))) || velkor_build_proximity_grid(b.model) != 0) {
        state.SkipWithError("model not built");
        return;
    }
    state.SetLabel(names[state.range(0)]);
    velkor_model *model = b.model;
    std::vector<const double *> points;
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            for (int32_t i = edge->first; i <= edge->last; ++i) points.push_back(edge->points[i].xyz);
        }
    }
    int64_t found = 0;
    for (auto _ : state) {
        for (const double *p : points) {
            const int_hash *ids = velkor_proximity_grid_cell_ids(model, velkor_proximity_grid_cell(model, p));
            for (int32_t k = 1; ids && k <= ids->count; ++k) {
                const velkor_entity *entity = velkor_entity_of(model, ids->keys[k]);
                if (entity && entity->kind == VELKOR_ENTITY_EDGE && entity->record &&
                    !(static_cast<const velkor_edge *>(entity->record)->flags & VELKOR_EDGE_REMOVED))
                    ++found;
            }
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(points.size()));
    state.counters["queries"] = static_cast<double>(points.size());
}
BENCHMARK(BM_query_proximity_grid)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
