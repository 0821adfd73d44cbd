// The classification of the mesh-to-CAD builder on one thread, on shapes of
// about 10^4, 10^5 and 10^6 triangles: an icosphere, a torus and a box with
// rounded edges and corners.  The import runs untimed; the timed part is the
// classification driver's stages in its order.  Counters: the triangles, the
// plane, flat and single-plane classes, the largest and the mean distortion
// of the flat layouts, and the share of the time spent in the flat classes
// (the class check and the growth around it).
#include <benchmark/benchmark.h>

#include <chrono>

#include "cadprep/velkor.h"
#include "mesh2cad/mesh2cad.h"
#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_classify.h"
#include "mesh2cad/mesh2cad_import.h"
#include "norvane/context.h"
#include "mesh2cad_bench.h"
#include "support/surface_meshes.h"

namespace {

enum shape { sphere = 0, ring = 1, rounded = 2 };

nvtest::surface_mesh tables(int kind, int size)
{
    // size 0, 1, 2: about 10^4, 10^5, 10^6 triangles.
    switch (kind) {
    case sphere: {
        const int level[3] = {5, 6, 8};
        return nvtest::icosphere(level[size]);
    }
    case ring: {
        const int m[3] = {100, 320, 1000}, n[3] = {50, 160, 500};
        return nvtest::torus(m[size], n[size]);
    }
    default: {
        const int n[3] = {29, 91, 289};
        return nvtest::rounded_box(n[size], 0.15);
    }
    }
}

using bench_input = mesh2cad_bench_input;

bench_input &input(int kind, int size) { return mesh2cad_bench_mesh(kind, size, tables); }

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The driver's stages (the same calls in the same order), with the time of
// the flat classes on its own.
int classify(mesh2cad_context *c, double *flat_seconds)
{
    int status = c->required_face_count > 0 ? mesh2cad_required_classes(c) : 0;
    if (!status) status = mesh2cad_plane_classes(c);
    if (!status) status = mesh2cad_number_groups(c);
    const auto start = std::chrono::steady_clock::now();
    if (!status) status = mesh2cad_classify_flat(c);
    *flat_seconds = seconds_since(start);
    if (!status) status = mesh2cad_unclassified(c);
    if (!status && c->free_vertex_count > 0) status = mesh2cad_wires(c);
    for (int32_t f = 1; f <= c->face_count && !status; ++f) {
        const mesh2cad_face *face = &c->faces[f];
        if ((face->flags & MESH2CAD_FACE_OWNS_CLASS) && face->klass->kind == MESH2CAD_CLASS_FLAT)
            status = mesh2cad_correct_flat(c, face->klass);
    }
    if (!status) status = mesh2cad_class_boundaries(c);
    return status;
}

void set_counters(benchmark::State &state, const bench_input &in, const mesh2cad_context *c)
{
    int32_t plane = 0, flat = 0, single = 0, triangles = 0;
    double largest = 0.0, sum = 0.0;
    for (int32_t f = 1; f <= c->face_count; ++f) {
        const mesh2cad_face *face = &c->faces[f];
        if (!(face->flags & MESH2CAD_FACE_OWNS_CLASS)) continue;
        const mesh2cad_class *k = face->klass;
        if (k->kind == MESH2CAD_CLASS_PLANE) (k->faces->count >= 2 ? plane : single) += 1;
        if (k->kind != MESH2CAD_CLASS_FLAT) continue;
        ++flat;
        for (int32_t t = 1; t <= k->flat->triangle_count; ++t) {
            const double d = k->flat->triangles[t].distortion;
            largest = d > largest ? d : largest;
            sum += d;
            ++triangles;
        }
    }
    state.counters["triangles"] = in.triangles;
    state.counters["plane"] = plane;
    state.counters["flat"] = flat;
    state.counters["single"] = single;
    state.counters["cad_edges"] = c->cad_edge_count;
    state.counters["max_distortion"] = largest;
    state.counters["mean_distortion"] = triangles ? sum / triangles : 0.0;
}

void BM_classify(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0)), size = static_cast<int>(state.range(1));
    bench_input &in = input(kind, size);
    mesh2cad_context *last = nullptr;
    double flat_seconds = 0.0, total_seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        mesh2cad_free(last);
        mesh2cad_context *c = mesh2cad_new(in.session, in.mesh);
        int status = mesh2cad_import_mesh(c);
        mesh2cad_clear_stamps(c);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        double flat = 0.0;
        if (status == 0) status = classify(c, &flat);
        total_seconds += seconds_since(start);
        flat_seconds += flat;
        state.PauseTiming();
        if (status != 0) state.SkipWithError("classification failed");
        last = c;
        state.ResumeTiming();
    }
    if (last) set_counters(state, in, last);
    state.counters["flat_share"] = total_seconds > 0.0 ? flat_seconds / total_seconds : 0.0;
    mesh2cad_free(last);
}

void shapes(benchmark::internal::Benchmark *b)
{
    for (int kind : {sphere, ring, rounded})
        for (int size : {0, 1, 2}) b->Args({kind, size});
    b->ArgNames({"shape", "size"});
}

BENCHMARK(BM_classify)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
