// The classic road's gradations on backgrounds of about 10^5 nodes: the
// edge-graph gradation of a grid from sizes of 0.2 with one corner at 0.001,
// the anisotropic surface gradation of a bump's records, and the volume
// gradation and volume proximity of two parallel plates 0.1 apart.  The
// sweeps made and the largest violation of the goal are counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "classicmodel/gradate_generic.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/background_fixture.h"
#include "support/models.h"

namespace {

// Every benchmark here opens a bench_background, builds a background mesh in its workspace,
// applies the settings and then times one sizing routine on that workspace. A failed set-up ends
// as a skipped benchmark. Sizes that a routine changes in place are refilled with the clock
// stopped, except in the surface case, which fills its map once and runs a single iteration. The
// two gradations that report a violation measure it after the timed loop, edge by edge, on the
// sizes the last call left.
constexpr int32_t side = 317;        // 317^2 = 100489 nodes
constexpr int32_t plate_side = 224;  // 2 x 224^2 = 100352 nodes
constexpr double goal = 1.2;

// The iteration count of the last "end of loop" line.
int count_sweeps(void *user, int32_t, const char *text)
{
    int it = 0;
    // The first scan takes a line that begins with the number. The second steps over the goal and
    // its exponent with %*g, which stores nothing and is not counted, so a hit still returns 1.
    // Each hit overwrites the former count, and a line without a number leaves it alone.
    if (text && (std::strstr(text, "End of loop after") || std::strstr(text, "| end of loop")))
        if (std::sscanf(text, "%d", &it) == 1 ||
            std::sscanf(text, "Goal %*g = exp(%*g) | End of loop after %d", &it) == 1)
            *static_cast<long *>(user) = it;
    return 0;
}

// Context and cad stay null for the flat grids; the bump benchmark fills them. Slot 0 of the face
// table is a filler, since faces are numbered from 1. The workspace keeps a pointer to `sweeps`,
// so the object must not move once opened.
struct bench_background : nvtest::background_model {
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    std::vector<norvane_cad_face *> faces{nullptr, nullptr};
    long sweeps = 0;

    bool open_bench()
    {
        if (!open()) return false;
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        // `sweeps` is fed by message text alone, so a verbosity that held back the end-of-loop
        // lines would leave it at 0.
        w->env.verb = 20;
        w->message = count_sweeps;
        w->message_user = &sweeps;
        services.use_deprecated_lineic_mesher = 1;
        return true;
    }
    ~bench_background()
    {
        // The workspace goes first because its services can still point at faces of the CAD model,
        // and the context goes last.
        close();
        if (cad) norvane_cad_delete(cad);
        if (context) norvane_context_delete(context);
    }
    void settings(double diag)
    {
        w->tvs_glo.diagonal = diag;
        w->tvsenv.hphymax = 10.0;
        compute_env(w);
        // Set after compute_env, so that these two values stand whatever it derives from the
        // diagonal and hphymax.
        w->tvsenv.gradation_iterations = 2;
        w->env.gradation = goal;
    }
    void map(double value)
    {
        tvw_tvs_glo &g = w->tvs_glo;
        // Freeing the former arrays lets the map be reset before every iteration without a leak.
        // Nodes count from 1, hence the extra slot, and calloc brings the flags back to zero.
        norvane_free(g.backmap);
        norvane_free(g.backflags);
        g.backmap = static_cast<double *>(norvane_calloc(g.maxps + 1, sizeof(double)));
        g.backflags = static_cast<int32_t *>(norvane_calloc(g.maxps + 1, sizeof(int32_t)));
        for (int32_t i = 1; i <= g.maxps; ++i) g.backmap[i] = value;
        w->sizes.backmap_count = g.maxps;
    }
};

// With the size growing geometrically along an edge, the edge's length counted in sizes is L (r -
// 1) / (H ln r); the growth rate is ln r over that. Sizes 0.1 and 0.2 with L = 0.5 give 0.693 /
// 3.607 = 0.192, which is 0.010 above ln 1.2 = 0.182. The result is 0 when no edge exceeds the
// goal.
double worst_violation(tvw *w, const double *h, const double *L)
{
    const tvw_share_glo &s = w->share_glo;
    double x = 0;
    for (int32_t e = 1; e <= s.count; ++e) {
        const int32_t a = s.list[3 * (e - 1) + 1], b = s.list[3 * (e - 1) + 2];
        const double H = std::max(h[a], h[b]), m = std::min(h[a], h[b]), r = H / m;
        // Nearly equal sizes would divide by a logarithm close to zero, and they cannot break the
        // goal noticeably.
        if (r < 1.000001) continue;
        x = std::max(x, std::log(r) / ((r - 1) / H / std::log(r) * L[e]));
    }
    return std::max(0.0, x - std::log(goal));
}

void BM_classic_gradate_generic(benchmark::State &state)
{
    bench_background b;
    if (!b.open_bench() ||
        !b.build_background({{side, [](double u, double v) { return nvtest::point3{u, v, 0.0}; }}})) {
        state.SkipWithError("background");
        return;
    }
    b.settings(std::sqrt(2.0));
    tvw *w = b.w;
    // A planar triangulation of n nodes has fewer than 2 n triangles, so 6 n exceeds the sides of
    // all triangles even with shared ones counted twice.
    share_glo_init(w, w->tvs_glo.maxps, 6 * w->tvs_glo.maxps + 100);
    const tsmo_patch &B = w->tvs_glo.BACKTC2D[1];
    // The triangles hold patch vertex numbers and iglops turns them into global nodes. A side
    // shared by two triangles is offered twice, once from each.
    for (int32_t t = 1; t <= B.ms2d.ne; ++t)
        for (int k = 0; k < 3; ++k)
            stock_a(w, B.iglops[B.ms2d.F[3 * (t - 1) + k]], B.iglops[B.ms2d.F[3 * (t - 1) + (k + 1) % 3]]);
    double *L = tvs_edge_lengths(w, "L");
    std::vector<double> h(w->tvs_glo.maxps + 1);
    int32_t iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The gradation works in place, so a second run on its own result would have little left
        // to do.
        std::fill(h.begin(), h.end(), 0.2);
        h[1] = 0.001;
        state.ResumeTiming();
        iterations = gradate_generic(w, h.data(), nullptr, w->tvs_glo.maxps, L);
    }
    state.counters["nodes"] = w->tvs_glo.maxps;
    state.counters["sweeps"] = iterations;
    state.counters["violation"] = worst_violation(w, h.data(), L);
    norvane_free(L);
    share_glo_free(w);
}
BENCHMARK(BM_classic_gradate_generic)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_classic_gradate_surf_aniso(benchmark::State &state)
{
    bench_background b;
    b.context = norvane_context_new();
    b.cad = nvtest::make_bump_square(b.context, 0.3);
    if (!b.open_bench() || !b.cad || norvane_cad_get_face(b.cad, 1, &b.faces[1]) != 0) {
        state.SkipWithError("model");
        return;
    }
    b.services.face_table = b.faces.data();
    b.services.face_count = 1;
    norvane_cad_face *face = b.faces[1];
    auto on_bump = [face](double u, double v) {
        nvtest::point3 p;
        const double uv[2] = {u, v};
        norvane_cad_face_surface(face, uv, p.data(), nullptr, nullptr, nullptr, nullptr, nullptr);
        return p;
    };
    if (!b.build_background({{side, on_bump}})) {
        state.SkipWithError("background");
        return;
    }
    tvw *w = b.w;
    w->tvs_glo.TSMO[1].uvmax[0] = w->tvs_glo.TSMO[1].uvmax[1] = 1.0;
    w->tvsenv.hgeo_flag = 11;
    b.settings(std::sqrt(2.0));
    // hgeomin is read only now, after settings has run compute_env with hgeo_flag in place.
    b.map(w->tvsenv.hgeomin);
    for (auto _ : state) {
        w->sizes.first_cycle = 1;
        gradate_surf_aniso(w);
    }
    // the largest growth left along an edge, beyond the goal
    const tsmo_patch &B = w->tvs_glo.BACKTC2D[1];
    double worst = 0;
    for (int32_t t = 1; t <= B.ms2d.ne; ++t)
        for (int k = 0; k < 3; ++k) {
            const int32_t a = B.ms2d.F[3 * (t - 1) + k], c = B.ms2d.F[3 * (t - 1) + (k + 1) % 3];
            const double *p = w->tvs_glo.vertices_xyz + 3 * (B.iglops[a] - 1);
            const double *q = w->tvs_glo.vertices_xyz + 3 * (B.iglops[c] - 1);
            double e[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
            const double L = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
            for (double &x : e) x /= L;
            // The frames are indexed by patch vertex while the coordinates above go through
            // iglops. The direction has unit length by now, so both sizes are measured along the
            // edge itself.
            const double ha = tvs_aniso_size_on(B.backmap_aniso + tvs_frame_size * (a - 1), e);
            const double hc = tvs_aniso_size_on(B.backmap_aniso + tvs_frame_size * (c - 1), e);
            const double H = std::max(ha, hc), h = std::min(ha, hc), r = H / h;
            if (r < 1.000001) continue;
            worst = std::max(worst, std::log(r) / (L * (r - 1) / (H * std::log(r))));
        }
    state.counters["nodes"] = w->tvs_glo.maxps;
    state.counters["sweeps"] = static_cast<double>(b.sweeps);
    state.counters["violation"] = std::max(0.0, worst - std::log(goal));
    if (w->err.status) state.SkipWithError(w->err.text);
}
BENCHMARK(BM_classic_gradate_surf_aniso)->Unit(benchmark::kMillisecond)->Iterations(1);

bool plates(bench_background &b)
{
    const auto at = [](double z) { return [z](double u, double v) { return nvtest::point3{u, v, z}; }; };
    if (!b.open_bench() || !b.build_background({{plate_side, at(0.0)}, {plate_side, at(0.1)}})) return false;
    // The box of the two plates measures 1 by 1 by 0.1, and 1 + 1 + 0.01 = 2.01.
    b.settings(std::sqrt(2.01));
    return true;
}

void BM_classic_volume_gradation(benchmark::State &state)
{
    bench_background b;
    if (!plates(b)) {
        state.SkipWithError("background");
        return;
    }
    tvw *w = b.w;
    w->sizes.volume_gradation = goal;
    for (auto _ : state) {
        state.PauseTiming();
        b.map(0.2);
        w->tvs_glo.backmap[1] = 0.001;
        state.ResumeTiming();
        gradate_sizes(w);
    }
    state.counters["nodes"] = w->tvs_glo.maxps;
    if (w->err.status) state.SkipWithError(w->err.text);
}
BENCHMARK(BM_classic_volume_gradation)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_classic_volume_proximity(benchmark::State &state)
{
    bench_background b;
    if (!plates(b)) {
        state.SkipWithError("background");
        return;
    }
    tvw *w = b.w;
    for (auto _ : state) {
        state.PauseTiming();
        b.map(1.0);
        state.ResumeTiming();
        tvs_volume_proximity(w);
    }
    state.counters["nodes"] = w->tvs_glo.maxps;
    // One sample at node 100352 / 4 = 25088, not an extreme or a mean; the map started at 1.0
    // everywhere.
    state.counters["size"] = w->tvs_glo.backmap[w->tvs_glo.maxps / 4];
    if (w->err.status) state.SkipWithError(w->err.text);
}
BENCHMARK(BM_classic_volume_proximity)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
