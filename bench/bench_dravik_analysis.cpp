// The decimation module's analysis and operators on icospheres of 82k and
// 1.3M triangles (levels 6 and 8): each analysis stage in microseconds per
// triangle (the figure must stay flat between the two sizes), the file
// reader, and one swap pass and one collapse pass per 10^5 triangles.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "support/dravik_fixture.h"
#include "support/surface_meshes.h"
#include "support/test_util.h"

namespace {

// The map is static, so each level is built on its first request and then shared by every
// benchmark here. Callers may hold the reference across later calls, because inserting another
// level into a std::map does not move existing entries.
const nvtest::surface_mesh &sphere(int level)
{
    static std::map<int, nvtest::surface_mesh> cache;
    auto found = cache.find(level);
    if (found == cache.end()) found = cache.emplace(level, nvtest::icosphere(level)).first;
    return found->second;
}

// Per triangle, in microseconds.
void report(benchmark::State &state, const char *name, double seconds, double triangles)
{
    // The seconds are summed over all iterations, hence the last division: 0.246 s over 3
    // iterations on 82000 triangles gives 1 microsecond per triangle.
    state.counters[name] = seconds * 1e6 / triangles / static_cast<double>(state.iterations());
}

// Each stage has its own clock total, so the per-triangle counters leave out building and filling
// the case. The benchmark's own time includes both.
void BM_analysis_stages(benchmark::State &state)
{
    const nvtest::surface_mesh &tables = sphere(static_cast<int>(state.range(0)));
    const double triangles = static_cast<double>(tables.triangles.size());
    double t_init = 0, t_adjacency = 0, t_topology = 0, t_angles = 0, t_surfaces = 0, t_quality = 0, t_ridges = 0,
           t_normals = 0;
    for (auto _ : state) {
        // A new case per iteration makes the stages start from the plain tables instead of an
        // already analysed mesh.
        nvtest::dravik_case c(1);
        c.fill(tables);
        auto stage = [&](double *total, auto &&run) {
            const double start = nv_wall_clock_seconds();
            run();
            *total += nv_wall_clock_seconds() - start;
        };
        stage(&t_init, [&] { dravik_initialize_mesh(&c.mesh, &c.settings); });
        stage(&t_adjacency, [&] { dravik_set_face_adjacency(&c.mesh, &c.settings); });
        stage(&t_topology, [&] { dravik_set_face_topology(&c.mesh, &c.settings); });
        stage(&t_angles, [&] { dravik_angle_computation(&c.mesh, &c.settings); });
        stage(&t_surfaces, [&] { dravik_surface_computation(&c.mesh, &c.settings); });
        stage(&t_quality, [&] { dravik_quality_computation(&c.mesh, &c.settings, 0); });
        stage(&t_ridges, [&] { dravik_ridge_corner_dihedral(&c.mesh, &c.settings); });
        stage(&t_normals, [&] { dravik_normal_gap_computation(&c.mesh, &c.settings); });
        // The error is looked at once, after the last stage, so the message shown is the one the
        // settings hold at that point.
        if (c.settings.error) state.SkipWithError(c.settings.message);
    }
    state.counters["triangles"] = triangles;
    report(state, "init_us", t_init, triangles);
    report(state, "adjacency_us", t_adjacency, triangles);
    report(state, "topology_us", t_topology, triangles);
    report(state, "angles_us", t_angles, triangles);
    report(state, "surfaces_us", t_surfaces, triangles);
    report(state, "quality_us", t_quality, triangles);
    report(state, "ridges_us", t_ridges, triangles);
    report(state, "normals_us", t_normals, triangles);
}
// Level 6 has 20 * 4^6 = 81920 triangles and level 8 has 1310720, 16 times as many, so a stage
// that grows faster than linearly shows up as a larger per-triangle figure.
BENCHMARK(BM_analysis_stages)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_reader(benchmark::State &state)
{
    const nvtest::surface_mesh &tables = sphere(static_cast<int>(state.range(0)));
    nvtest::temp_dir dir;
    {
        // The inner block closes the stream at its end, which flushes the file before the timed
        // loop opens it.
        std::ofstream out(dir.file("x.mesh"));
        out << "MeshVersionFormatted 2\nDimension 3\nVertices\n" << tables.vertices.size() << "\n";
        char line[160];
        for (const auto &p : tables.vertices) {
            // 17 significant digits bring a double back exactly. Each number takes at most 24
            // characters, so a line needs under 80 of the 160 bytes.
            std::snprintf(line, sizeof(line), "%.17g %.17g %.17g 0\n", p[0], p[1], p[2]);
            out << line;
        }
        out << "Triangles\n" << tables.triangles.size() << "\n";
        for (const auto &t : tables.triangles) out << t[0] << " " << t[1] << " " << t[2] << " 1\n";
        out << "End\n";
    }
    for (auto _ : state) {
        nvtest::dravik_case c(0);
        // The directory carries its trailing slash, and the name leaves out the extension of the
        // x.mesh written above.
        std::snprintf(c.settings.directory, sizeof(c.settings.directory), "%s/", dir.path.c_str());
        std::snprintf(c.settings.input_name, sizeof(c.settings.input_name), "x");
        dravik_init(&c.mesh, &c.settings);
        dravik_read_mesh(&c.mesh, &c.settings);
        if (c.settings.error) state.SkipWithError(c.settings.message);
    }
    state.counters["triangles"] = static_cast<double>(tables.triangles.size());
}
BENCHMARK(BM_reader)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2);

// One whole-mesh swap pass, and one collapse level, per 10^5 triangles.
void BM_operator_passes(benchmark::State &state)
{
    const nvtest::surface_mesh &tables = sphere(static_cast<int>(state.range(0)));
    const double per = static_cast<double>(tables.triangles.size()) / 1e5;
    double t_swap = 0, t_collapse = 0;
    int64_t swaps = 0, collapses = 0;
    for (auto _ : state) {
        nvtest::dravik_case c(0);
        c.fill(tables);
        // The analysis runs before the first clock reading, so neither pass is charged for it.
        c.analyse();
        double start = nv_wall_clock_seconds();
        swaps += dravik_swap_pass(&c.mesh, &c.settings, 1.0);
        t_swap += nv_wall_clock_seconds() - start;
        start = nv_wall_clock_seconds();
        // The collapse pass works on the mesh the swap pass left, so a change in swapping can also
        // move the collapse figures.
        collapses += dravik_collapse_pass(&c.mesh, &c.settings, 1.0, 1);
        t_collapse += nv_wall_clock_seconds() - start;
    }
    const double n = static_cast<double>(state.iterations());
    // At level 8 the divisor is 13.1072, so 0.524288 s over 2 iterations reads as 20 ms per 10^5
    // triangles.
    state.counters["swap_ms_per_1e5"] = t_swap * 1e3 / per / n;
    state.counters["collapse_ms_per_1e5"] = t_collapse * 1e3 / per / n;
    // These two counts are means per iteration for the whole mesh, not scaled to 10^5 triangles.
    state.counters["swaps"] = static_cast<double>(swaps) / n;
    state.counters["collapses"] = static_cast<double>(collapses) / n;
}
BENCHMARK(BM_operator_passes)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
