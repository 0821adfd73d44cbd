// The support triangulations of classic patches: the time of build_supports
// over every face of analytic models (one patch per face, one curve per face
// edge, default tolerances), with the triangles per patch and the largest
// deviation of the surface from the flat triangles at probes apart from the
// refinement's samples, as a fraction of `eps_sup3d_d` (probed outside the
// timing).  The triangle domain mesher's stages that the library lacks yet
// do nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "classic/model/supports.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/models.h"

namespace {

// Times build_supports on a workspace assembled by hand from a CAD model. support_model::open
// turns faces and edges into patch and curve records, derives the tolerances from the model's
// extent and installs a stage table without null entries. BM_supports then builds once to gather
// triangle counts and deviations, and rebuilds on the same workspace under the clock. The model
// has no destructor, so close must follow open on every path, including a failed one.
void no_stage(tvw *) {}

// Copies the default table and walks the copy as an array of function pointers, which holds only
// while kvtms_stage_table has nothing but such pointers as members. The copy is static: it is made
// once, and the pointer handed out stays valid for the whole run.
const kvtms_stage_table *stages_with_gaps_filled()
{
    static kvtms_stage_table table = [] {
        kvtms_stage_table t = *kvtms_default_stages();
        kvtms_stage_function *f = reinterpret_cast<kvtms_stage_function *>(&t);
        for (size_t k = 0; k < sizeof(t) / sizeof(kvtms_stage_function); ++k)
            if (!f[k]) f[k] = no_stage;
        return t;
    }();
    return &table;
}

double distance3(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The workspace keeps the addresses of `services` and of the storage of `faces`, so neither the
// object may move nor the vector grow between open and close.
struct support_model {
    norvane_context *context = nullptr;
    tvw *w = nullptr;
    tvs_services services{};
    std::vector<norvane_cad_face *> faces;

    bool open(const std::string &name)
    {
        context = norvane_context_new();
        const nvtest::model_entry *entry = nvtest::find_model(name);
        norvane_cad *cad = context && entry ? entry->build(context, {}) : nullptr;
        w = tvw_new();
        int32_t nf = 0;
        if (!cad || !w || norvane_cad_get_face_count(cad, &nf) != 0 || nf < 1) return false;
        // Faces, patches and curves are all numbered from 1, so the arrays sized here carry an
        // unused entry 0.
        faces.assign(nf + 1, nullptr);
        services.face_table = faces.data();
        services.face_count = nf;
        w->services = &services;
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
        tvw_tvs_glo &g = w->tvs_glo;
        g.TSMO = static_cast<tsmo_patch *>(norvane_calloc(nf + 1, sizeof(tsmo_patch)));
        if (!g.TSMO) return false;
        g.ns = nf;
        // The inverted box makes the first sampled point replace both corners.
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        for (int32_t is = 1; is <= nf; ++is) {
            if (norvane_cad_get_face(cad, is, &faces[is]) != 0) return false;
            int32_t ne = 0;
            norvane_cad_face_get_edge_count(faces[is], &ne);
            tsmo_patch &S = g.TSMO[is];
            tsmo_patch_init(w, &S, ne);
            if (w->err.status) return false;
            S.refs = is;
            double ur[2], vr[2];
            norvane_cad_face_get_surface_parametric_range(faces[is], ur, vr);
            S.uvmin[0] = ur[0];
            S.uvmax[0] = ur[1];
            S.uvmin[1] = vr[0];
            S.uvmax[1] = vr[1];
            for (int32_t ic = 1; ic <= ne; ++ic) {
                norvane_cad_edge *edge = nullptr;
                norvane_cad_face_get_edge(faces[is], ic, &edge);
                tsmo_curve &c = S.TC[ic];
                c.iccad = ic;
                c.typc = 1;
                c.sens = 1;
                norvane_cad_edge_get_range(edge, &c.tmin, &c.tmax);
                norvane_cad_edge_get_extremities(edge, &c.refp1, &c.refp2);
                norvane_cad_edge_get_uv_extremities(edge, &c.ref2d[0], &c.ref2d[1]);
                // Keeps the highest 2D point number used by the patch's curves.
                S.nref2d = std::max({S.nref2d, c.ref2d[0], c.ref2d[1]});
                // Seventeen samples with both ends included: j = 0 gives tmin, j = 8 the middle
                // and j = 16 gives tmax. Only edges are sampled, so a surface that bulges beyond
                // its edges does not widen the box.
                for (int j = 0; j <= 16; ++j) {
                    double uv[2], xyz[3];
                    norvane_cad_edge_curve(edge, c.tmin + (c.tmax - c.tmin) * j / 16, uv, nullptr, nullptr);
                    tarnel_face_xyz(w, is, uv, xyz);
                    for (int d = 0; d < 3; ++d) {
                        lo[d] = std::min(lo[d], xyz[d]);
                        hi[d] = std::max(hi[d], xyz[d]);
                    }
                }
            }
        }
        tvs_init(w);
        // Assigned after tvs_init so that the sampled extent is the value that stands, and before
        // the two tolerances that scale with it. A diagonal of 1.414 gives 0.01414 and 1.414e-5.
        g.diagonal = distance3(lo, hi);
        w->tvsenv.eps_sup3d_d = 0.01 * g.diagonal;
        w->tvsenv.eps_sup3d_l = 1e-5 * g.diagonal;
        kvtms_msh *m = kvtms_msh_get(w);
        if (!m) return false;
        // The table has to be in place before build_supports is called, or an empty stage could be
        // reached.
        m->stages = stages_with_gaps_filled();
        return w->err.status == 0;
    }
    void close()
    {
        // open can fail before the workspace or the context exists, so both are tested. The patch
        // array is allocated in open and is therefore released here, while w can still be read.
        if (w) {
            tvs_free(w);
            norvane_free(w->tvs_glo.TSMO);
            tvw_free(w);
        }
        if (context) norvane_context_delete(context);
    }

    // The largest deviation of the surface from the flat triangles of
    // patch is at barycentric probes off the refinement's 1/8 pattern.
    double deviation(int32_t is)
    {
        const tsmo_support &s = w->tvs_glo.TSMO[is].support;
        // The weights of each probe add up to 1, so every probe lies inside its triangle.
        const double probes[][3] = {{0.3, 0.3, 0.4}, {0.55, 0.15, 0.3}, {0.1, 0.45, 0.45}, {0.8, 0.1, 0.1},
                                    {0.05, 0.9, 0.05}, {0.07, 0.13, 0.8}, {0.61, 0.37, 0.02}};
        double worst = 0.0;
        for (int32_t t = 0; t < s.nt; ++t) {
            const int32_t *v = s.tt + 3 * t;
            for (const auto &l : probes) {
                // The same weights blend the corners in the parameter plane (q) and in space
                // (flat), and p is the surface at q. The distance thus includes any sliding along
                // the surface and is never less than the distance from the flat point to the
                // surface.
                double q[2] = {0, 0}, flat[3] = {0, 0, 0}, p[3];
                for (int k = 0; k < 3; ++k) {
                    for (int i = 0; i < 2; ++i) q[i] += l[k] * s.uv[2 * (v[k] - 1) + i];
                    for (int i = 0; i < 3; ++i) flat[i] += l[k] * s.xyz[3 * (v[k] - 1) + i];
                }
                tarnel_face_xyz(w, is, q, p);
                // A ratio of 1 means exactly at the tolerance. A patch without triangles returns
                // 0.
                worst = std::max(worst, distance3(p, flat) / w->tvsenv.eps_sup3d_d);
            }
        }
        return worst;
    }
};

void BM_supports(benchmark::State &state, const std::string &name)
{
    support_model m;
    if (!m.open(name)) {
        m.close();
        state.SkipWithError("model");
        return;
    }
    // This untimed build supplies the figures below, so the probing cost stays out of the measured
    // loop.
    build_supports(m.w);
    const int32_t ns = m.w->tvs_glo.ns;
    double triangles = 0.0, worst = 0.0;
    // An error ends the gathering early; the loop below still runs, and the error shows as a
    // nonzero `status` counter.
    for (int32_t is = 1; is <= ns && m.w->err.status == 0; ++is) {
        triangles += m.w->tvs_glo.TSMO[is].support.nt;
        worst = std::max(worst, m.deviation(is));
    }
    for (auto _ : state) {
        build_supports(m.w);
        benchmark::DoNotOptimize(m.w->tvs_glo.TSMO[1].support.nt);
    }
    // Items are patches, so the reported rate is patches per second.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ns));
    state.counters["triangles_per_patch"] = triangles / ns;
    state.counters["max_deviation_ratio"] = worst;
    state.counters["status"] = m.w->err.status;
    m.close();
}

// The macro needs an identifier for the benchmark's name and a string for the lookup, hence each
// name twice. A name that find_model does not know is reported as skipped.
BENCHMARK_CAPTURE(BM_supports, unit_square, std::string("unit_square"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, square_with_hole, std::string("square_with_hole"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, cylinder, std::string("cylinder"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, sphere, std::string("sphere"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, torus, std::string("torus"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, cone, std::string("cone"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, box, std::string("box"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, l_shape, std::string("l_shape"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, sector_pair, std::string("sector_pair"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, holed_plate, std::string("holed_plate"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, pin_fin_sink, std::string("pin_fin_sink"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_supports, two_squares, std::string("two_squares"))->Unit(benchmark::kMillisecond);

}  // namespace
