// The classic meshing pass: tvs_init and tvs_mesh on patch records laid
// over the faces of the box, the cylinder, the torus and the grid of 121
// separate squares, with the classic mesher's own curves and a constant
// size, at three sizes, for triangles ("p1"),
// quad-dominant meshes ("q1.0") and all-quadrangle meshes ("q1.1").
// Reported: elements per second, the element count, the triangle quality
// (min and mean of 4 sqrt(3) area / sum of squared sides) and the share of
// the element sides whose length lies in [h / sqrt(2), h sqrt(2)] (h / 2
// for "q1.1", whose subdivision halves the sides).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "classic/mesh/mesh_pass.h"
#include "classic/mesh/surface_orientation.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/models.h"

namespace {

// The second and third benchmark arguments index these two tables, so an entry added here runs
// only once the index lists of ArgsProduct at the end grow with it.
constexpr double sizes[] = {0.1, 0.05, 0.02};
const char *const elements[] = {"p1", "q1.0", "q1.1"};
// The last four local vertices of a patch mesh are left out by measure: with np = 104, only
// numbers 1 to 100 count as corners.
constexpr int32_t box_corners = 4;

int quiet(void *, int32_t, const char *) { return 0; }

// The workspace keeps raw pointers to the services member and to the storage of the face vector,
// so an object must stay where it was built and the vector must not be resized after the
// constructor.
struct classic_pass {
    norvane_context *context = norvane_context_new();
    norvane_cad *cad = nullptr;
    tvw *w = tvw_new();
    tvs_services services{};
    std::vector<norvane_cad_face *> faces;

    explicit classic_pass(int32_t model)
    {
        // Each early return leaves cad null or the face table empty, which is how ok() detects a
        // failed set-up.
        if (!context || !w) return;
        switch (model) {
        case 0: cad = nvtest::make_box(context); break;
        case 1: cad = nvtest::make_cylinder(context); break;
        case 2: cad = nvtest::make_torus(context); break;
        default: cad = nvtest::make_square_grid(context); break;
        }
        int32_t F = 0;
        if (!cad || norvane_cad_get_face_count(cad, &F) != 0) return;
        // Faces are numbered from 1. Entry 0 stays null, so a table of size 1 means a model
        // without faces.
        faces.assign(static_cast<size_t>(F) + 1, nullptr);
        for (int32_t i = 1; i <= F; ++i) norvane_cad_get_face(cad, i, &faces[i]);
        services.face_table = faces.data();
        services.face_count = F;
        services.use_deprecated_lineic_mesher = 1;
        w->services = &services;
        w->message = quiet;
        w->automatic_memory = 1;  // a patch of more points than the default capacity grows it
    }
    ~classic_pass()
    {
        // The patch records are reached through the workspace, so they go first, then the
        // workspace, then the context.
        release();
        tvw_free(w);
        if (context) norvane_context_delete(context);
    }
    bool ok() const { return cad && faces.size() > 1; }

    void release()
    {
        tvs_free(w);
        norvane_free(w->tvs_glo.TSMO);
        // prepare and the destructor both come through here; clearing the pointer and the count
        // keeps the second call from freeing the same table again.
        w->tvs_glo.TSMO = nullptr;
        w->tvs_glo.ns = 0;
    }

    // The settings and the session's records: patch i on face i, a curve
    // per face edge.
    bool prepare(double h, const char *element)
    {
        // Every iteration starts by dropping the mesh and records of the one before, so no pass
        // builds on an earlier result.
        release();
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        // This transfer runs before the values below are set, so verbosity, size and element name
        // are then written by hand to both tvsenv and env.
        kv2d_settings_from_tvs(w);
        w->tvsenv.verb = w->env.verb = 0;
        w->tvsenv.CheckWellDefined = 0;
        w->tvsenv.hphy_flag = 1;
        w->tvsenv.hgeo_flag = 0;
        w->tvsenv.hphydef = w->env.hphydef = h;
        // The bounds lie far outside the sizes 0.02 to 0.1, which leaves h between them in every
        // run.
        w->tvsenv.hphymin = 1e-3;
        w->tvsenv.hphymax = 1e3;
        std::strcpy(w->tvsenv.element, element);
        std::strcpy(w->env.element, element);
        // The work arrays are set up here, inside the untimed preparation, so the timed section of
        // the benchmark holds tvs_mesh alone.
        tvs_init(w);
        if (w->err.status) return false;
        const int32_t F = services.face_count;
        tvw_tvs_glo &g = w->tvs_glo;
        g.TSMO = static_cast<tsmo_patch *>(norvane_calloc(static_cast<size_t>(F) + 1, sizeof(tsmo_patch)));
        if (!g.TSMO) return false;
        g.ns = F;
        for (int32_t i = 1; i <= F; ++i) {
            int32_t nc = 0;
            norvane_cad_face_get_edge_count(faces[i], &nc);
            tsmo_patch &S = g.TSMO[i];
            tsmo_patch_init(w, &S, nc);
            if (w->err.status) return false;
            S.refs = i;
            for (int32_t j = 1; j <= nc; ++j) {
                norvane_cad_edge *edge = nullptr;
                norvane_cad_face_get_edge(faces[i], j, &edge);
                tsmo_curve &c = S.TC[j];
                int32_t degenerated = 0;
                norvane_cad_edge_get_id(edge, &c.refc);
                norvane_cad_edge_get_extremities(edge, &c.refp1, &c.refp2);
                norvane_cad_edge_get_uv_extremities(edge, &c.ref2d[0], &c.ref2d[1]);
                norvane_cad_edge_get_degenerated(edge, &degenerated);
                c.typc = 1;
                c.degenerated = degenerated ? 1 : 0;
            }
        }
        return true;
    }
};

double distance(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The measures of the assembled mesh (every domain element through its
// global vertices).
void measure(benchmark::State &state, const tvw *w, double h)
{
    // This runs after the timing loop and reads the mesh of the last iteration, which stays in the
    // workspace until the next release.
    const tvw_tvs_glo &g = w->tvs_glo;
    int64_t sides = 0, in_range = 0, triangles = 0;
    double qmin = 1.0, qsum = 0.0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        if (!P.iglops || !P.ms2d.F) continue;
        // Both q elements store four corners per record, even where an element is a triangle; p1
        // stores three.
        const int32_t corners = P.ms2d.element[0] == 'q' ? 4 : 3;
        for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
            if (P.ms2d.FRef[e] < 1 || P.ms2d.FRef[e] > P.ms2d.nsubdomain) continue;
            std::vector<const double *> x;
            for (int32_t c = 0; c < corners; ++c) {
                // Elements count from 1 but F starts at 0: element 2 has its corners at F[3] to
                // F[5] with three per record, and at F[4] to F[7] with four.
                const int32_t local = P.ms2d.F[corners * (e - 1) + c];
                if (local < 1 || local > P.ms2d.np - box_corners) continue;
                const double *p = g.vertices_xyz + 3 * (P.iglops[local] - 1);
                // Addresses are compared, not coordinates. A record a, b, c, c or a, b, c, a
                // therefore shrinks to the triangle a, b, c.
                if (x.empty() || (p != x.back() && p != x.front())) x.push_back(p);
            }
            if (x.size() < 3) continue;
            double squares = 0.0;
            for (size_t c = 0; c < x.size(); ++c) {
                const double l = distance(x[c], x[(c + 1) % x.size()]);
                // Sides are counted per element, so one shared by two elements enters the share
                // twice.
                squares += l * l;
                ++sides;
                // The comparison adds 0 or 1. For h = 0.1 the accepted lengths run from about
                // 0.0707 to 0.1414.
                in_range += l >= h / std::sqrt(2.0) && l <= h * std::sqrt(2.0);
            }
            // Quadrangles count for the side lengths but not for the triangle quality.
            if (x.size() != 3) continue;
            double u[3], v[3], n[3];
            for (int c = 0; c < 3; ++c) u[c] = x[1][c] - x[0][c], v[c] = x[2][c] - x[0][c];
            n[0] = u[1] * v[2] - u[2] * v[1], n[1] = u[2] * v[0] - u[0] * v[2], n[2] = u[0] * v[1] - u[1] * v[0];
            const double area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // An equilateral triangle of side 1 has area sqrt(3) / 4 and squares 3, which gives
            // exactly 1; flatter ones tend to 0. The test avoids dividing by zero when all corners
            // coincide.
            const double q = squares > 0.0 ? 4.0 * std::sqrt(3.0) * area / squares : 0.0;
            qmin = std::min(qmin, q);
            qsum += q;
            ++triangles;
        }
    }
    // qmin starts at 1, so a mesh without triangles must report 0 here or it would look perfect.
    state.counters["triangle_quality_min"] = triangles ? qmin : 0.0;
    state.counters["triangle_quality_mean"] = triangles ? qsum / triangles : 0.0;
    state.counters["sides_in_range"] = sides ? static_cast<double>(in_range) / sides : 0.0;
}

// Arguments: model (0 box, 1 cylinder, 2 torus, 3 grid of squares), size
// index, element index.
void BM_classic_pass(benchmark::State &state)
{
    const auto model = static_cast<int32_t>(state.range(0));
    const double h = sizes[state.range(1)];
    const char *element = elements[state.range(2)];
    classic_pass m(model);
    if (!m.ok()) {
        state.SkipWithError("model set-up failed");
        return;
    }
    int64_t count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool prepared = m.prepare(h, element);
        state.ResumeTiming();
        if (!prepared) {
            state.SkipWithError("preparation failed");
            return;
        }
        tvs_mesh(m.w);
        if (m.w->err.status) {
            state.SkipWithError(m.w->err.text);
            return;
        }
        // The status walk, the numbering and the reading of the count stay outside the timing.
        state.PauseTiming();
        for (int32_t is = 1; is <= m.w->tvs_glo.ns; ++is)
            if (m.w->tvs_glo.TC2D[is].status != 0) {
                state.SkipWithError("a patch failed");
                return;
            }
        assign_tvs_mesh_num(m.w);
        count = m.w->mesh_statistics.number_of_elements;
        state.ResumeTiming();
    }
    // the all-quadrangle subdivision halves the sides
    measure(state, m.w, std::strcmp(element, "q1.1") ? h : 0.5 * h);
    state.counters["elements"] = static_cast<double>(count);
    // The rate multiplies the count by the iterations before dividing by the time: 1000 elements
    // over 10 iterations in 2 s give 5000 per second.
    state.counters["elements_per_s"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
// Four models, three sizes and three elements make 36 runs.
BENCHMARK(BM_classic_pass)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}, {0, 1, 2}})
    ->ArgNames({"model", "size", "element"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
