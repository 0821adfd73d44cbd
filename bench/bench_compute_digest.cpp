// Not a timing: the digest (FNV-1a over coordinates, connectivity and
// attributes) of the output mesh of the whole compute step on a set of test
// models at a constant size, on 1 and 8 threads, as the label of one run
// each.  Comparing the labels before and after a change to a kernel shows
// whether the change kept the meshes bit for bit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compute_bench.h"
#include "norvane/mesh.h"
#include "support/models.h"

namespace {

// Running hash of the raw bytes fed to it: each byte is xored into h before the multiplication, so
// the result depends on the order of the bytes as well as on their values.
struct digest {
    uint64_t h = 1469598103934665603ull;
    void add(const void *data, size_t size)
    {
        const auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    // Hashes the object's memory as it lies, so T should have no padding bytes; the calls here
    // pass int32_t. Byte order and the sign of a zero count too: 0.0 and -0.0 give different
    // digests.
    template <class T>
    void add(T value) { add(&value, sizeof value); }
};

// Feeds the mesh to one digest in a fixed order: counts, vertices, edges, triangles, quadrangles.
// Numbering is part of the result: the same surface with its vertices renumbered, or a triangle
// stored as 2 3 1 instead of 1 2 3, gives another digest.
uint64_t mesh_digest(norvane_mesh *mesh, int32_t *triangles)
{
    digest d;
    int32_t nv = 0, ne = 0, nt = 0, nq = 0;
    norvane_mesh_get_vertex_count(mesh, &nv);
    norvane_mesh_get_edge_count(mesh, &ne);
    norvane_mesh_get_triangle_count(mesh, &nt);
    norvane_mesh_get_quadrangle_count(mesh, &nq);
    // The counts go in first, so they fix where each section of the byte stream ends.
    d.add(nv), d.add(ne), d.add(nt), d.add(nq);
    // Entities are numbered from 1, so the loops run up to and including the count.
    for (int32_t i = 1; i <= nv; ++i) {
        double xyz[3];
        int32_t tag = 0;
        norvane_mesh_get_vertex_coordinates(mesh, i, xyz);
        norvane_mesh_get_vertex_tag(mesh, i, &tag);
        d.add(xyz, sizeof xyz), d.add(tag);
    }
    for (int32_t i = 1; i <= ne; ++i) {
        int32_t v[2], tag = 0;
        norvane_mesh_get_edge_vertices(mesh, i, v);
        norvane_mesh_get_edge_tag(mesh, i, &tag);
        d.add(v, sizeof v), d.add(tag);
    }
    for (int32_t i = 1; i <= nt; ++i) {
        int32_t v[3], tag = 0;
        norvane_mesh_get_triangle_vertices(mesh, i, v);
        norvane_mesh_get_triangle_tag(mesh, i, &tag);
        d.add(v, sizeof v), d.add(tag);
    }
    for (int32_t i = 1; i <= nq; ++i) {
        int32_t v[4], tag = 0;
        norvane_mesh_get_quadrangle_vertices(mesh, i, v);
        norvane_mesh_get_quadrangle_tag(mesh, i, &tag);
        d.add(v, sizeof v), d.add(tag);
    }
    *triangles = nt;
    return d.h;
}

// One row of the table below; `size` is used twice, for building the model and as the session's
// constant mesh size.
struct digest_case {
    const char *model;  // a model of the test table, or the name of `build`'s part
    double size;
    norvane_cad *(*build)(norvane_context *, const nvtest::model_options &);  // null: the table's
};

// The parts of bench_compute_parts, at their coarser size.
norvane_cad *holed_plate_10(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_holed_plate(context, 10, options);
}

norvane_cad *pin_fin_sink_10(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_pin_fin_sink(context, 10, options);
}

// The benchmark's first argument indexes this table, so a new row also needs its index in the
// ArgsProduct list at the end.
const digest_case cases[] = {{"box", 0.05, nullptr},
                             {"cylinder", 0.05, nullptr},
                             {"sphere", 0.05, nullptr},
                             {"torus", 0.05, nullptr},
                             {"cone", 0.05, nullptr},
                             {"holed_plate", 0.1, nullptr},
                             {"square_with_hole", 0.02, nullptr},
                             {"holed_plate_10x10", 0.1, holed_plate_10},
                             {"pin_fin_sink_10x10", 0.2, pin_fin_sink_10}};

void BM_compute_digest(benchmark::State &state)
{
    const digest_case &c = cases[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    uint64_t h = 0;
    int32_t triangles = 0;
    int status = 0;
    for (auto _ : state) {
        norvane_context *context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        nvtest::model_options options;
        options.size = c.size;
        const nvtest::model_entry *entry = c.build ? nullptr : nvtest::find_model(c.model);
        norvane_cad *cad = c.build ? c.build(context, options) : entry ? entry->build(context, options) : nullptr;
        norvane_tarnel_session *session = nvbench::constant_size_session(context, cad, c.size, threads);
        // A nonzero status doesn't stop the run: it goes into the label, and a mesh is still
        // digested if the session hands one out.
        status = norvane_tarnel_compute_mesh(session);
        norvane_mesh *mesh = nullptr;
        // Without a mesh, h and triangles keep their initial 0 and the label shows sixteen zeros.
        if (norvane_tarnel_get_mesh(session, &mesh) == 0 && mesh) {
            h = mesh_digest(mesh, &triangles);
            norvane_tarnel_regain_mesh(session);
        }
        norvane_tarnel_session_delete(session);
        norvane_cad_delete(cad);
        norvane_context_delete(context);
    }
    // The longest label fits: 18 characters of name, 27 of fixed text, two int32 values of at most
    // 11 and 16 hex digits make 83, plus the terminator.
    char label[96];
    std::snprintf(label, sizeof label, "%s status %d triangles %d digest %016llx", c.model, status, triangles,
                  static_cast<unsigned long long>(h));
    state.SetLabel(label);
}

// Nine models by two thread counts give 18 labels; the two of a model can also be compared with
// each other.
BENCHMARK(BM_compute_digest)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 8}})
    ->ArgNames({"model", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
