// The outputs of a classic result of about 10^5 triangles (the box meshed
// by a classic pass): the surface mesh export (export_mesh_all, with
// `export_flag` 0 and 3) beside the suite's mesh writer on the same
// triangles, and the hand-over record (tavor_to_lumora); and the red point
// removal on strips of 10 and 1000 red points.  Rates are triangles (or red
// points) per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classic/debug/mesh_export.h"
#include "classic/handover/lumora.h"
#include "classic/handover/red_points.h"
#include "norvane/alloc.h"
#include "norvane/mesh.h"
#include "support/classic_result_fixture.h"
#include "support/test_util.h"

namespace {

// Times what is done with a finished classic mesh: exporting it, copying it to a hand-over record,
// and removing red points from such a record. The first three benchmarks share one box mesh, built
// at the first request and kept, while the red point benchmark builds a small synthetic strip for
// every iteration. The mesh writer's input is itself made from the hand-over record, so that it
// writes the same triangles as the export.
constexpr double box_size = 0.0155;  // about 10^5 triangles on the box

// The empty TestBody makes the test fixture a concrete class, so it can be created outside a test
// run.
struct bench_result : nvtest::classic_result_fixture {
    void TestBody() override {}
};

// Meshes the box once and returns the same object afterwards. No test runner is involved, so SetUp
// is called by hand before meshing. Changes to its workspace are seen by later benchmarks.
bench_result &result()
{
    static std::unique_ptr<bench_result> r;
    if (!r) {
        r = std::make_unique<bench_result>();
        r->SetUp();
        r->mesh(nvtest::make_box, "p1", box_size);
    }
    return *r;
}

void BM_export_mesh_all(benchmark::State &state)
{
    bench_result &r = result();
    nvtest::temp_dir dir;
    const std::string path = dir.file("x.mesh");
    r.w->tvsenv.export_flag = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        // Opening with "w" empties the file, so each iteration writes one whole mesh. Opening and
        // closing are part of the time.
        std::FILE *f = std::fopen(path.c_str(), "w");
        export_mesh_all(r.w, f);
        std::fclose(f);
        if (r.w->err.status) state.SkipWithError(r.w->err.text);
    }
    state.SetItemsProcessed(state.iterations() * r.w->mesh_statistics.number_of_triangles);
    state.counters["triangles"] = r.w->mesh_statistics.number_of_triangles;
}
BENCHMARK(BM_export_mesh_all)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_write_mesh_of_the_same_triangles(benchmark::State &state)
{
    bench_result &r = result();
    lumora rec{};
    tavor_to_lumora(r.w, &rec);
    norvane_mesh *m = norvane_mesh_new_in_memory(r.context);
    norvane_mesh_set_vertex_count(m, rec.number_of_nodes);
    // Mesh entities are numbered from 1 and the record's arrays from 0: vertex 2 reads its
    // coordinates from node_xyz + 3.
    for (int32_t v = 1; v <= rec.number_of_nodes; ++v) {
        norvane_mesh_set_vertex_coordinates(m, v, rec.node_xyz + 3 * (v - 1));
        norvane_mesh_set_vertex_tag(m, v, rec.node_references[v - 1]);
    }
    norvane_mesh_set_triangle_count(m, rec.number_of_elements);
    for (int32_t t = 1; t <= rec.number_of_elements; ++t) {
        norvane_mesh_set_triangle_vertices(m, t, rec.element_vertices + 3 * (t - 1));
        norvane_mesh_set_triangle_tag(m, t, rec.element_references[t - 1]);
    }
    lumora_free(&rec);
    nvtest::temp_dir dir;
    const std::string path = dir.file("y.mesh");
    for (auto _ : state) norvane_mesh_write_mesh(m, path.c_str());
    state.SetItemsProcessed(state.iterations() * r.w->mesh_statistics.number_of_triangles);
    norvane_mesh_delete(m);
}
BENCHMARK(BM_write_mesh_of_the_same_triangles)->Unit(benchmark::kMillisecond);

void BM_tavor_to_lumora(benchmark::State &state)
{
    bench_result &r = result();
    for (auto _ : state) {
        // Each iteration fills a fresh record and frees it, so the time covers allocation and
        // release as well.
        lumora rec{};
        tavor_to_lumora(r.w, &rec);
        lumora_free(&rec);
    }
    state.SetItemsProcessed(state.iterations() * r.w->mesh_statistics.number_of_triangles);
}
BENCHMARK(BM_tavor_to_lumora)->Unit(benchmark::kMillisecond);

// A strip of n red points on the curve y = 0: for red point i at (2i + 1,
// 0) the fan of B0 (2i, 0), B1 (2i + 2, 0), A0 (2i + 1, 1) and X, with the
// curves B0 -> R, R -> B1 and the imported piece R -> A0, all on one
// imported curve; vertices 5i + 1 .. 5i + 5.
struct strip {
    tvw *w = nullptr;
    lumora r{};
    // Patch numbers start at 1, so entry 0 is unused.
    std::vector<tsmo_patch> patches = std::vector<tsmo_patch>(2);
    std::vector<tsmo_curve> curves;
    std::vector<int32_t> head, list;

    // Copies a vector into norvane_calloc memory, because the record and the import are released
    // by lumora_free and ti_free and cannot borrow a vector's storage. The extra zeroed element
    // keeps the request non-empty for an empty vector.
    template <class T>
    static T *copy_of(const std::vector<T> &v)
    {
        auto *p = static_cast<T *>(norvane_calloc(v.size() + 1, sizeof(T)));
        std::memcpy(p, v.data(), v.size() * sizeof(T));
        return p;
    }

    explicit strip(int32_t n)
    {
        w = tvw_new();
        w->tvsenv.edgesizemax = 1e38;
        tvw_tvs_glo &g = w->tvs_glo;
        g.jmax_stack = 1000;
        g.stack2_ijk = static_cast<int32_t *>(norvane_calloc(3 * 1000, sizeof(int32_t)));
        g.stack2_a = static_cast<double *>(norvane_calloc(1001, sizeof(double)));
        std::vector<double> xyz, up;
        std::vector<int32_t> tri, ev, ei{0}, er;
        curves.assign(static_cast<size_t>(3 * n) + 1, tsmo_curve{});
        for (int32_t i = 0; i < n; ++i) {
            const double x = 2.0 * i;
            const int32_t o = 5 * i;
            // The order is B0, B1, the red point, A0, X. The fans share no vertices: B1 of fan 0
            // is vertex 2 and B0 of fan 1 is vertex 6, both at (2, 0).
            xyz.insert(xyz.end(), {x, 0, 0, x + 2, 0, 0, x + 1, 0, 0, x + 1, 1, 0, x + 1.8, 0.9, 0});
            // The triangles are B0-R-A0, R-X-A0 and R-B1-X, all counter-clockwise seen from +z,
            // which agrees with the normals (0, 0, 1) given below.
            tri.insert(tri.end(), {o + 1, o + 3, o + 4, o + 3, o + 5, o + 4, o + 3, o + 2, o + 5});
            const int32_t ends[3][2] = {{o + 1, o + 3}, {o + 3, o + 2}, {o + 3, o + 4}};
            for (int32_t k = 0; k < 3; ++k) {
                ev.insert(ev.end(), {ends[k][0], ends[k][1]});
                // Curves are numbered from 1, three per red point: fan 1 has curves 4, 5 and 6.
                // Every curve is a single edge, so the offsets in ei grow by one.
                er.push_back(3 * i + k + 1);
                ei.push_back(static_cast<int32_t>(er.size()));
                tsmo_curve &c = curves[static_cast<size_t>(3 * i + k + 1)];
                c.refp1 = ends[k][0], c.refp2 = ends[k][1], c.cycle = k == 2 ? 1 : 0;
            }
        }
        for (size_t v = 0; v < xyz.size() / 3; ++v) up.insert(up.end(), {0, 0, 1});
        r.number_of_nodes = static_cast<int32_t>(xyz.size() / 3);
        r.node_xyz = copy_of(xyz);
        r.AverageNormals = copy_of(up);
        r.number_of_average_normals = r.number_of_nodes;
        r.number_of_elements = 3 * n;
        r.number_of_element_vertices = r.number_of_element_normals = 9 * n;
        r.element_vertices = copy_of(tri);
        // There is one normal per vertex under the same number, so the triangles' vertex list also
        // serves as their normal list.
        r.element_normals = copy_of(tri);
        std::vector<int32_t> idx;
        for (int32_t e = 0; e <= 3 * n; ++e) idx.push_back(3 * e);
        r.element_indices = copy_of(idx);
        // The patch bounds count triangle corners, not triangles: 3 n triangles make 9 n entries.
        r.element_patchindices = copy_of(std::vector<int32_t>{0, 9 * n});
        r.element_references = copy_of(std::vector<int32_t>(static_cast<size_t>(3 * n), 1));
        r.number_of_patches = 1;
        r.number_of_curves = 3 * n;
        r.number_of_edges = 3 * n;
        r.edge_vertices = copy_of(ev);
        r.edge_indices = copy_of(ei);
        r.edge_references = copy_of(er);
        patches[1].nc = 3 * n;
        // The patch borrows the vector's storage, so curves must not be resized from here on.
        patches[1].TC = curves.data();
        g.TSMO = patches.data();
        g.ns = 1;
        g.ncglo = 3 * n;
        head.assign(static_cast<size_t>(3 * n) + 1, 0);
        for (int32_t c = 1; c <= 3 * n; ++c) {
            head[static_cast<size_t>(c)] = c;
            // One triple per curve, holding 0, patch 1 and curve c; head[c] = c is its position
            // counted from 1.
            list.insert(list.end(), {0, 1, c});
        }
        g.curv_head = head.data();
        g.curv_list = list.data();
        g.nti = 1;
        g.TI = static_cast<tsmo_import *>(norvane_calloc(2, sizeof(tsmo_import)));
        tsmo_import &ti = g.TI[1];
        ti.count = n;
        std::vector<int32_t> pcs{0}, ori{0}, is{0}, ic{0};
        // The four arrays are filled from index 1 after a leading 0. Each ic names the first curve
        // of a fan, B0 to R: 1, 4, 7 and so on.
        for (int32_t i = 0; i < n; ++i) pcs.push_back(1), ori.push_back(4), is.push_back(1), ic.push_back(3 * i + 1);
        ti.pcs = copy_of(pcs), ti.pcsori = copy_of(ori), ti.is = copy_of(is), ti.ic = copy_of(ic);
        w->mesh_statistics.number_of_triangles = r.number_of_elements;
    }
    ~strip()
    {
        lumora_free(&r);
        tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t i = 1; i <= g.nti; ++i) ti_free(&g.TI[i]);
        norvane_free(g.TI);
        norvane_free(g.stack2_ijk);
        norvane_free(g.stack2_a);
        // Several of these fields point into this object's vectors or to memory just freed, so
        // they are cleared before the workspace is released.
        g = tvw_tvs_glo{};
        tvw_free(w);
    }
};

void BM_remove_redpts(benchmark::State &state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    int32_t left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // remove_redpts changes the record in place, so every iteration needs a new strip;
        // building and destroying it are kept out of the time.
        auto s = std::make_unique<strip>(n);
        state.ResumeTiming();
        remove_redpts(s->w, &s->r);
        // The count starts at 3 n, 30 for n = 10; the value reported is that of the last
        // iteration.
        left = s->r.number_of_elements;
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
    state.counters["triangles_left"] = left;
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_remove_redpts)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
