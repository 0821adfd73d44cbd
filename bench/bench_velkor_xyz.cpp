// The XYZ topology passes of the pre-processor on the models of its tests:
// per model and pass, the time of the pass on a model prepared as the
// driver prepares it (counters: free and non-manifold curves before and
// after, faces removed); and the topology processing of a grid of 32 x 32
// separate unit squares with coincident unshared edges (grid cells made,
// curves left free).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "support/velkor_records.h"
#include "support/xyz_fixture.h"
#include "support/xyz_models.h"

namespace {

// One row of the fixture table. `build` is a plain function pointer, so the lambdas in the table
// must stay without captures. `manifold` stays text because it is handed unchanged to
// velkor_set_option.
struct fixture {
    const char *name;
    norvane_cad *(*build)(norvane_context *);
    // Handed to prepare_for_xyz, which makes the model anew in each iteration.
    bool input_topology;
    const char *manifold;  // `manifold_geometry`
};

// The position of a row is the value of range(0), so moving a row changes which benchmark
// arguments select it.
const fixture kFixtures[] = {
    {"separate box", [](norvane_context *c) { return nvtest::make_separate_box(c); }, false, "0"},
    {"t-junction", [](norvane_context *c) { return nvtest::make_t_junction(c, 0, false); }, false, "0"},
    {"t-junction 0.5 s", [](norvane_context *c) { return nvtest::make_t_junction(c, 0.5, false); }, false, "0"},
    {"t-junction 2 s", [](norvane_context *c) { return nvtest::make_t_junction(c, 2, false); }, false, "0"},
    {"t-junction shared below", [](norvane_context *c) { return nvtest::make_t_junction(c, 0, true); }, true, "0"},
    {"bowed pair", [](norvane_context *c) { return nvtest::make_bowed_pair(c, false); }, true, "0"},
    {"lens", [](norvane_context *c) { return nvtest::make_bowed_pair(c, true); }, true, "0"},
    {"box with twin face", [](norvane_context *c) { return nvtest::make_box_with_twin_face(c); }, false, "0"},
    {"twin cylinder patches", [](norvane_context *c) { return nvtest::make_twin_cylinder_patches(c); }, false, "0"},
    {"box with fin", [](norvane_context *c) { return nvtest::make_box_with_fin(c); }, false, "1"},
    {"split seam cylinder", [](norvane_context *c) { return nvtest::make_split_seam_cylinder(c); }, false, "0"},
    {"slot square", [](norvane_context *c) { return nvtest::make_slot_square(c); }, false, "0"},
    {"square with wires", [](norvane_context *c) { return nvtest::make_square_with_wires(c); }, false, "0"},
};
// Taken from the table itself, so a row added there is registered by xyz_arguments without another
// change.
constexpr int kFixtureCount = static_cast<int>(sizeof kFixtures / sizeof kFixtures[0]);

// The passes of the driver's step 25 and the duplicate faces of step 27.
enum pass { xyz, topology, wires, duplicates, all };
// Indexed by the values of `pass`: the texts must keep the order of the enumerators, with one text
// for each.
const char *const kPassNames[] = {"xyz passes", "topology processing", "wire passes", "duplicate faces", "all"};

// Runs one single pass and returns its status. `all` is no pass of its own: it would land in the
// default branch and run only the duplicate-face removal, so the caller spells it out as a loop.
int run_pass(velkor_model *model, int which, int manifold)
{
    switch (which) {
    case xyz: return velkor_process_xyz_topology(model);
    case topology: return velkor_process_topology(model, manifold, 0);
    case wires: {
        // The projection pass runs only when the proximity pass returned 0; otherwise the first
        // status is returned and the second pass is left out.
        const int status = velkor_wire_xyz_topology_by_proximity(model);
        return status != 0 ? status : velkor_wire_xyz_topology_by_projection(model);
    }
    default: return velkor_remove_duplicate_faces(model);
    }
}

// The curve counters are the plain counts of each moment, while the removed faces are a
// difference, so removals made before the `before` count are not credited to the timed pass.
void set_counters(benchmark::State &state, const nvtest::topology_counts &before, const nvtest::topology_counts &after)
{
    state.counters["free_before"] = before.free_curves;
    state.counters["free_after"] = after.free_curves;
    state.counters["nonmanifold_before"] = before.nonmanifold_curves;
    state.counters["nonmanifold_after"] = after.nonmanifold_curves;
    state.counters["faces_removed"] = after.removed_faces - before.removed_faces;
}

// range(0): the fixture, range(1): the pass; the passes before it run
// untimed on each fresh model.
void BM_xyz_pass(benchmark::State &state)
{
    const fixture &f = kFixtures[state.range(0)];
    const int which = static_cast<int>(state.range(1));
    state.SetLabel(std::string(f.name) + ": " + kPassNames[which]);
    nvtest::velkor_session_holder h;
    velkor_set_option(h.session, "process_3d_topology", "1");
    velkor_set_option(h.session, "manifold_geometry", f.manifold);
    norvane_cad *cad = f.build(h.context);
    // The same setting again as a number, because velkor_process_topology takes it as an argument
    // besides the session option: "1" gives 1, "0" gives 0.
    const int manifold = f.manifold[0] == '1' ? 1 : 0;
    // Declared outside the loop because the counters are set after it; they show the counts of the
    // last iteration.
    nvtest::topology_counts before, after;
    for (auto _ : state) {
        state.PauseTiming();
        const char *failed = nullptr;
        // A pass changes the model it runs on, so each iteration starts from a newly prepared one;
        // the CAD is built once and used again.
        velkor_model *model = nvtest::prepare_for_xyz(h.session, cad, f.input_topology, &failed);
        if (!model) {
            state.SkipWithError(failed);
            break;
        }
        // The session outlives the iteration, so a tolerance changed by a pass would carry over
        // into the next one. The value after preparation is kept here and put back after the
        // count.
        const double s = h.session->options.sewing_tolerance;
        // Brings the model to the state the timed pass expects. For `wires` (2) this runs passes 0
        // and 1; for `xyz` (0) and for `all` it runs nothing.
        for (int p = xyz; p < which && which != all; ++p) run_pass(model, p, manifold);
        // Counted after the earlier passes, so `free_before` of the wire passes is what the
        // topology processing left, not what the fixture started with.
        before = nvtest::count_topology(model);
        state.ResumeTiming();
        // With `all`, passes 0 to 3 run in order inside one timed stretch, each on the result of
        // the one before.
        if (which == all)
            for (int p = xyz; p < all; ++p) run_pass(model, p, manifold);
        else
            run_pass(model, which, manifold);
        // Counting and restoring stay out of the time; the timer is started again below so that
        // the next turn finds it running when it pauses.
        state.PauseTiming();
        after = nvtest::count_topology(model);
        h.session->options.sewing_tolerance = s;
        state.ResumeTiming();
    }
    set_counters(state, before, after);
}

// Registers the full product of fixtures and passes: 13 fixtures with 5 values of `pass` make 65
// benchmarks.
void xyz_arguments(benchmark::internal::Benchmark *b)
{
    for (int f = 0; f < kFixtureCount; ++f)
        for (int p = xyz; p <= all; ++p) b->Args({f, p});
}

// The fixed iteration count bounds the untimed preparation, which would otherwise be repeated
// until enough timed work had been gathered.
BENCHMARK(BM_xyz_pass)->Apply(xyz_arguments)->Iterations(20)->Unit(benchmark::kMicrosecond);

// The grid of n x n separate squares: range(0) = n; the XYZ passes then the
// topology processing (manifold and closed off), timed together.
void BM_separate_square_grid(benchmark::State &state)
{
    const int32_t n = static_cast<int32_t>(state.range(0));
    nvtest::velkor_session_holder h;
    velkor_set_option(h.session, "process_3d_topology", "1");
    norvane_cad *cad = nvtest::make_unsewn_square_grid(h.context, n);
    nvtest::topology_counts before, after;
    int32_t cells = 0, made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const char *failed = nullptr;
        velkor_model *model = nvtest::prepare_for_xyz(h.session, cad, false, &failed);
        if (!model) {
            state.SkipWithError(failed);
            break;
        }
        const double s = h.session->options.sewing_tolerance;
        before = nvtest::count_topology(model);
        state.ResumeTiming();
        velkor_process_xyz_topology(model);
        velkor_process_topology(model, 0, 0);
        state.PauseTiming();
        after = nvtest::count_topology(model);
        // Read while this iteration's model is still the current one, since the next turn prepares
        // another.
        cells = model->grid.cell_count;
        made = 0;
        // A null entry is a cell that was not made, so the two counters compare the size of the
        // grid with the part of it in use.
        for (int32_t c = 0; c < cells; ++c)
            if (model->grid.cells[c]) ++made;
        h.session->options.sewing_tolerance = s;
        state.ResumeTiming();
    }
    set_counters(state, before, after);
    state.counters["grid_cells"] = cells;
    state.counters["grid_cells_made"] = made;
}

BENCHMARK(BM_separate_square_grid)->Arg(32)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
