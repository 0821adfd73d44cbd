// The first steps of the mesh-to-CAD builder on one thread, on finely
// tessellated shapes of about 10^4, 10^5 and 10^6 triangles (a box, a capped
// cylinder, an icosphere): the reading of the mesh (vertices, faces, input
// edges, adjacency), the line detection (ridges, corners, soft and aniso
// ridges, followed lines, edge bytes) and the plane classes.  Counters: the
// triangles, ridges, corners, plane classes, the faces left for the flat
// classes, and the heap the builder's context holds after the step (MB).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <map>
#include <utility>

#include "cadprep/velkor.h"
#include "mesh2cad/mesh2cad.h"
#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_import.h"
#include "norvane/context.h"
#include "mesh2cad_bench.h"
#include "support/surface_meshes.h"

namespace {

enum shape { box = 0, cylinder = 1, sphere = 2 };

nvtest::surface_mesh tables(int kind, int size)
{
    // size 0, 1, 2: about 10^4, 10^5, 10^6 triangles.
    switch (kind) {
    case box: {
        const int n[3] = {29, 91, 289};
        return nvtest::tessellated_box(n[size]);
    }
    case cylinder: {
        const int m[3] = {64, 200, 640}, h[3] = {40, 125, 400}, r[3] = {20, 63, 190};
        return nvtest::capped_cylinder(m[size], h[size], r[size]);
    }
    default: {
        const int level[3] = {5, 6, 8};
        return nvtest::icosphere(level[size]);
    }
    }
}

using bench_input = mesh2cad_bench_input;

bench_input &input(int kind, int size) { return mesh2cad_bench_mesh(kind, size, tables); }

double heap_mb()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

int32_t corner_count(const mesh2cad_context *c)
{
    int32_t n = 0;
    for (int32_t v = 1; v <= c->vertex_count; ++v) n += (c->vertices[v].flags & MESH2CAD_VERTEX_CORNER) ? 1 : 0;
    return n;
}

void set_counters(benchmark::State &state, const bench_input &in, const mesh2cad_context *c, double mb)
{
    state.counters["triangles"] = in.triangles;
    state.counters["context_MB"] = mb;
    if (c->ridges) {
        state.counters["ridges"] = c->ridges->count;
        state.counters["corners"] = corner_count(c);
    }
}

enum step { read_mesh = 0, detect_lines = 1, plane_classes = 2 };

// Runs the steps before `timed` untimed, then `timed` timed, on a fresh
// context per iteration.
void BM_mesh2cad(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0)), size = static_cast<int>(state.range(1));
    const int timed = static_cast<int>(state.range(2));
    bench_input &in = input(kind, size);
    int32_t classes = 0, left = 0;
    double mb = 0.0;
    mesh2cad_context *last = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        mesh2cad_free(last);
        const double before = heap_mb();
        mesh2cad_context *c = mesh2cad_new(in.session, in.mesh);
        int status = 0;
        if (timed > read_mesh) status = mesh2cad_read_mesh(c);
        if (status == 0 && timed > detect_lines) status = mesh2cad_detect_lines(c);
        state.ResumeTiming();
        if (status == 0) {
            switch (timed) {
            case read_mesh: status = mesh2cad_read_mesh(c); break;
            case detect_lines: status = mesh2cad_detect_lines(c); break;
            default:
                status = mesh2cad_required_classes(c);
                if (status == 0) status = mesh2cad_plane_classes(c);
                break;
            }
        }
        state.PauseTiming();
        if (status != 0) state.SkipWithError("step failed");
        mb = heap_mb() - before;
        last = c;
        state.ResumeTiming();
    }
    if (last && timed == plane_classes) {
        for (int32_t f = 1; f <= last->face_count; ++f) {
            classes += (last->faces[f].flags & MESH2CAD_FACE_OWNS_CLASS) ? 1 : 0;
            left += last->faces[f].klass ? 0 : 1;
        }
        state.counters["plane_classes"] = classes;
        state.counters["faces_left"] = left;
    }
    if (last) set_counters(state, in, last, mb);
    mesh2cad_free(last);
}

void shapes(benchmark::internal::Benchmark *b)
{
    for (int kind : {box, cylinder, sphere})
        for (int size : {0, 1, 2})
            for (int timed : {read_mesh, detect_lines, plane_classes}) b->Args({kind, size, timed});
    b->ArgNames({"shape", "size", "step"});
}

BENCHMARK(BM_mesh2cad)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
