// Boundary point insertion and boundary edge recovery of the triangle domain
// mesher for n boundary points on a circle, and on a circle whose radius
// wobbles by 2 per cent: the boundaries of bench_patchmesh.cpp.  Reports the
// time per point and the recovery swaps per point.
//
// The finishing stages on a rectangle filled with a lattice of field points
// (inserted through the kernel): compression and renumbering, the P2 nodes,
// and the P2 optimisation on the plane and on a quarter cylinder (qualities
// measured on the surface).  Reports the time per 10^5 triangles, and for the
// optimisation the P2 qualities before and after and the passes per phase.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>

#include "domainmesh/kvtms_result.h"
#include "domainmesh/kvtms_sizes.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/kvtms_fixture.h"
#include "support/kvtms_stages.h"
#include "support/models.h"

namespace {

// Points lie in order of angle on a circle of radius 1 whose radius is scaled by up to `wobble`.
// The sine of the index stands in for random numbers, so each call with the same arguments gives
// the same boundary and runs can be compared.
nvtest::kvtms_domain circle(int32_t n, double wobble)
{
    nvtest::kvtms_domain d;
    for (int32_t i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n, r = 1.0 + wobble * std::sin(12345.678 * i);
        d.point(r * std::cos(a), r * std::sin(a));
        // Edges carry 1-based point numbers and the last one closes the loop: for n = 4 they are
        // 1-2, 2-3, 3-4 and 4-1.
        d.edges.push_back({i + 1, i + 1 == n ? 1 : i + 2, 1});
    }
    d.fit_box(0.01);
    return d;
}

// Only the stages up to 3 are timed. Loading the domain is kept outside the clock and repeated in
// each iteration, so each one starts from the bare boundary.
void run_boundary(benchmark::State &state, double wobble)
{
    const int32_t n = static_cast<int32_t>(state.range(0));
    const nvtest::kvtms_domain d = circle(n, wobble);
    // Mean arc length between neighbours on the unit circle: n = 1000 gives about 0.00628.
    const double h = 2.0 * M_PI / n;
    nvtest::kvtms_host host;
    host.make(n + 100);
    if (!host.w) {
        state.SkipWithError("no workspace");
        return;
    }
    int64_t swaps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        host.load(d, h);
        state.ResumeTiming();
        host.stages_until(3);
        // SkipWithError does not end the loop by itself, so it must be left by hand.
        if (host.w->err.status != 0) {
            state.SkipWithError(host.w->err.text);
            break;
        }
        // Overwritten rather than summed: the counter shows the last iteration's swaps.
        swaps = host.w->msh->recovery_swaps;
        benchmark::DoNotOptimize(host.w->msh->nt);
    }
    // The library computes n * iterations / time and inverts it, which gives seconds per point:
    // 1000 points, 10 iterations and 0.02 s make 2e-6.
    state.counters["per_point"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
    state.counters["swaps_per_point"] = static_cast<double>(swaps) / n;
    state.SetComplexityN(n);
    tvw_free(host.w);
}

void kvtms_boundary_circle(benchmark::State &state) { run_boundary(state, 0.0); }
void kvtms_boundary_wobbly_circle(benchmark::State &state) { run_boundary(state, 0.02); }

// ---- Finishing stages ------------------------------------------------------------------

constexpr double TRIANGLE_UNIT = 1e5;

// The quarter cylinder of radius 1 (u the angle, v the height) as patch 1 of
// a classic model.
struct cylinder_face {
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    norvane_cad_face *face = nullptr;
    kvtms_classic_hooks hooks{};

    // The hooks are lambdas without captures, so they reach the face through this pointer. Only
    // one cylinder can therefore be in use at a time.
    static cylinder_face *current;
    // On false the members made so far stay set and the destructor releases them.
    bool make()
    {
        context = norvane_context_new();
        if (!context) return false;
        cad = nvtest::make_cylinder_patch(context, 1.0, 0.5 * M_PI, {});
        if (!cad || norvane_cad_get_face(cad, 1, &face) != 0 || !face) return false;
        hooks.patch_face = [](tvw *, int32_t) { return current->face; };
        hooks.uv_extents = [](tvw *, int32_t, double extent[2]) { extent[0] = extent[1] = 1.0; };
        current = this;
        return true;
    }
    // The model goes before the context it was made in. An object on which make was never called
    // has nothing to release.
    ~cylinder_face()
    {
        if (cad) norvane_cad_delete(cad);
        if (context) norvane_context_delete(context);
        current = nullptr;
    }
};
cylinder_face *cylinder_face::current = nullptr;

// Owns the workspace and the inputs it is reloaded from, so linear can rebuild the same mesh as
// often as the benchmarks need it.
struct lattice_mesh {
    nvtest::kvtms_host host;
    nvtest::kvtms_domain d;
    nvtest::kvtms_field_plan plan;
    double h = 0;
    double metric[3] = {0, 0, 0};

    // A rectangle of side u by 1 with about `triangles` triangles.
    bool make(double u, int64_t triangles)
    {
        // Counts each triangle as h * h / 2, half a square of side h: u = 1 and 10000 triangles
        // give h of about 0.0141.
        h = std::sqrt(2.0 * u / static_cast<double>(triangles));
        d.loop({{{0, 0}}, {{u, 0}}, {{u, 1}}, {{0, 1}}}, h);
        d.fit_box();
        // Lattice points closer than a quarter of h to a side are dropped, since the sides get
        // their own points from the loop above.
        plan.points = nvtest::kvtms_lattice(0, 0, u, 1, h, [&](double pu, double pv) {
            return pu > 0.25 * h && pu < u - 0.25 * h && pv > 0.25 * h && pv < 1 - 0.25 * h;
        });
        // The metric in which a length of h measures 1; the middle, mixed term stays 0.
        metric[0] = metric[2] = 1.0 / (h * h);
        host.make(static_cast<int32_t>(5 * (plan.points.size() + d.u.size())) + 100);
        return host.w != nullptr;
    }
    // The linear mesh with its field points, in the internal frame; then the
    // P2 nodes when asked.
    bool linear(bool p2)
    {
        tvw *w = host.w;
        // Needed on each call: an earlier round may have left "p2" in the workspace.
        std::snprintf(w->env.element, sizeof(w->env.element), "p1");
        host.load(d, h, w->env.metric_flag == 1 ? metric : nullptr);
        host.stages_until(4);
        // The plan is handed over through a global, set just for this call and cleared even when
        // an earlier stage has failed.
        nvtest::kvtms_current_plan() = &plan;
        if (w->err.status == 0) nvtest::kvtms_plan_field_points(w);
        nvtest::kvtms_current_plan() = nullptr;
        if (p2 && w->err.status == 0) {
            std::snprintf(w->env.element, sizeof(w->env.element), "p2");
            kvtms_p2_mesh_generation(w);
        }
        return w->err.status == 0;
    }
    ~lattice_mesh() { tvw_free(host.w); }
};

// With 10000 triangles the base value is 0.1, so an iteration of 0.005 s is reported as 0.05 s per
// 10^5.
void per_triangles(benchmark::State &state, int32_t nt)
{
    state.counters["per_1e5_triangles"] = benchmark::Counter(
        static_cast<double>(nt) / TRIANGLE_UNIT, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["triangles"] = nt;
}

void kvtms_compaction(benchmark::State &state)
{
    lattice_mesh mesh;
    if (!mesh.make(1.0, state.range(0))) return state.SkipWithError("no workspace");
    for (auto _ : state) {
        state.PauseTiming();
        // The timed stages change the mesh, so it is built anew, off the clock, for each
        // iteration.
        const bool ok = mesh.linear(false);
        state.ResumeTiming();
        if (!ok) return state.SkipWithError(mesh.host.w->err.text);
        kvtms_compression(mesh.host.w);
        kvtms_renumbering(mesh.host.w);
    }
    per_triangles(state, mesh.host.w->msh->nt);
}

void kvtms_p2_generation(benchmark::State &state)
{
    lattice_mesh mesh;
    if (!mesh.make(1.0, state.range(0))) return state.SkipWithError("no workspace");
    for (auto _ : state) {
        state.PauseTiming();
        const bool ok = mesh.linear(false);
        state.ResumeTiming();
        if (!ok) return state.SkipWithError(mesh.host.w->err.text);
        // The linear mesh was made as "p1"; the element name has to change before the P2 stage
        // runs, as in linear.
        std::snprintf(mesh.host.w->env.element, sizeof(mesh.host.w->env.element), "p2");
        kvtms_p2_mesh_generation(mesh.host.w);
    }
    per_triangles(state, mesh.host.w->msh->nt);
}

// The phases' pass counts, from the pass lines between the quality reports.
std::string pass_log;
// Reduces the mesher's messages to one character each: '0' for a pass line, '|' for a quality
// report. Other lines are dropped.
int log_pass_lines(void *, int32_t, const char *text)
{
    // 17 is the full length of the prefix, six leading blanks included.
    if (std::strncmp(text, "      move type 0", 17) == 0) pass_log += '0';
    else if (std::strstr(text, "QUALITY ----------")) pass_log += '|';
    return 0;
}

// Runs one more optimisation, outside the timed loop, on a freshly built mesh, so the logging and
// the measuring don't weigh on the reported times. If the build fails, no figures are added.
void p2_figures(benchmark::State &state, lattice_mesh &mesh)
{
    tvw *w = mesh.host.w;
    if (!mesh.linear(true)) return;
    // A negative `true_quality` selects the extended measure; 0 and 1 are passed on. The measures
    // share the same result fields, so these are copied into counters before the next call.
    auto measure = [&](const char *name, int true_quality) {
        if (true_quality < 0) kvtms_p2_extended_mesh_quality(w);
        else kvtms_p2_mesh_quality(w, true_quality);
        state.counters[std::string(name) + "_min"] = w->msh->quality_min;
        state.counters[std::string(name) + "_mean"] = w->msh->quality_mean;
        state.counters[std::string(name) + "_negative"] = w->msh->quality_negative;
    };
    measure("split_before", 0);
    measure("true_before", 1);
    measure("extended_before", -1);
    // The log outlives a benchmark, so passes from an earlier one must be cleared.
    pass_log.clear();
    w->env.verb = 50;
    w->message = log_pass_lines;
    kvtms_p2_mesh_optimization(w);
    // Logging stops before the closing measures, so their messages cannot reach the log.
    w->env.verb = 0;
    w->message = nullptr;
    measure("split_after", 0);
    measure("true_after", 1);
    measure("extended_after", -1);
    // Runs of '0' separated by reports: reflection passes, then control-point passes.
    int phase = 0, run = 0;
    // The added '|' closes a run that ends the log. "|000||00" gives 3 reflection passes and 2
    // control-point passes; the doubled bar is skipped because its run is empty.
    for (char c : pass_log + '|') {
        if (c == '0') {
            run += 1;
        } else if (run > 0) {
            state.counters[phase == 0 ? "reflection_passes" : "control_point_passes"] = run;
            phase += 1;
            run = 0;
        }
    }
}

void run_p2_optimization(benchmark::State &state, bool surface)
{
    lattice_mesh mesh;
    cylinder_face cylinder;
    // On the surface the rectangle is as wide as the quarter cylinder's angle range, so (u, v)
    // covers the patch.
    if (!mesh.make(surface ? 0.5 * M_PI : 1.0, state.range(0))) return state.SkipWithError("no workspace");
    if (surface) {
        if (!cylinder.make()) return state.SkipWithError("no cylinder");
        kvtms_set_classic_hooks(mesh.host.w, &cylinder.hooks);
        // Must be set before linear, which passes the boundary metric only when this flag is 1.
        mesh.host.w->env.metric_flag = 1;
        mesh.host.w->env.is = 1;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool ok = mesh.linear(true);
        state.ResumeTiming();
        if (!ok) return state.SkipWithError(mesh.host.w->err.text);
        kvtms_p2_mesh_optimization(mesh.host.w);
    }
    per_triangles(state, mesh.host.w->msh->nt);
    // Rebuilds the mesh, so the hooks must still be installed here.
    p2_figures(state, mesh);
    // The workspace holds a pointer into `cylinder`, which is destroyed before `mesh`.
    kvtms_set_classic_hooks(mesh.host.w, nullptr);
}

void kvtms_p2_optimization_plane(benchmark::State &state) { run_p2_optimization(state, false); }
void kvtms_p2_optimization_cylinder(benchmark::State &state) { run_p2_optimization(state, true); }

}  // namespace

// A fixed count keeps the library from repeating the costly untimed rebuild until its minimum time
// is reached.
BENCHMARK(kvtms_compaction)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(kvtms_p2_generation)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(kvtms_p2_optimization_plane)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(kvtms_p2_optimization_cylinder)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The fit uses the n given to SetComplexityN, over the three sizes.
BENCHMARK(kvtms_boundary_circle)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
BENCHMARK(kvtms_boundary_wobbly_circle)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
