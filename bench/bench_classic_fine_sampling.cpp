// The classic fine sampling of patch boundary curves: the time of
// tvs_smo2d_fine per curve over every face edge of analytic models (one
// patch per face, one curve per edge, default tolerances), with the points
// per curve and the largest deviations of the curve from the sampling's
// chords, as fractions of the tolerances (probed outside the timing); beside
// it, the pre-processor's discretization of the same edges
// (velkor_discretize_edge over each edge's range), measured the same way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cadprep/model/velkor_curves.h"
#include "cadprep/model/velkor_import.h"
#include "cadprep/model/velkor_model.h"
#include "classic/model/fine_sampling.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/models.h"

namespace {

// Measures two ways of sampling face edges on the same analytic models. sampled_model builds the
// CAD and fills a classic workspace with one patch per face and one curve per edge, whose
// parameter ranges both benchmarks use. Each benchmark first samples the curves once to gather
// point counts and deviations, and then repeats the sampling alone in the timing loop. The second
// also builds a pre-processor model of the same geometry and pairs its edges with the classic
// curves, but still measures deviations with the classic evaluators.
constexpr int probes = 16;  // parameters probed inside each sampling interval

// There is no destructor: close() has to be called after open(), also when open() failed.
struct sampled_model {
    norvane_context *context = nullptr;
    tvw *w = nullptr;
    tvs_services services{};
    std::vector<norvane_cad_face *> faces;
    std::vector<std::pair<int32_t, int32_t>> curves;  // (patch, curve)

    // Returns false when the model or a record cannot be built, leaving the object partly filled
    // for close() to release.
    bool open(const std::string &name)
    {
        context = norvane_context_new();
        const nvtest::model_entry *entry = nvtest::find_model(name);
        norvane_cad *cad = context && entry ? entry->build(context, {}) : nullptr;
        w = tvw_new();
        int32_t nf = 0;
        if (!cad || !w || norvane_cad_get_face_count(cad, &nf) != 0 || nf < 1) return false;
        // Faces are numbered from 1 and entry 0 stays null. The services keep the address of this
        // array, so the vector must not be resized afterwards; its entries are filled in the loop
        // below.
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
                S.TC[ic].iccad = ic;
                // The curve keeps the CAD edge's own parameter range, over which it is later
                // sampled and probed.
                norvane_cad_edge_get_range(edge, &S.TC[ic].tmin, &S.TC[ic].tmax);
                curves.push_back({is, ic});
            }
        }
        tvs_init(w);
        // the model diagonal from points along every curve
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        // The bounding box is taken from 65 points per curve, both ends included. Points inside
        // the faces are not looked at, so a face that bulges beyond its boundary curves does not
        // enlarge it.
        for (const auto &c : curves) {
            const tsmo_curve &tc = g.TSMO[c.first].TC[c.second];
            for (int j = 0; j <= 64; ++j) {
                double uv[2], xyz[3];
                // A curve parameter goes to space in two steps: curv0 gives the point in the
                // patch's parameter plane, and the face maps that to xyz.
                curv0(w, c.first, c.second, tc.tmin + (tc.tmax - tc.tmin) * j / 64, uv);
                tarnel_face_xyz(w, c.first, uv, xyz);
                for (int d = 0; d < 3; ++d) {
                    lo[d] = std::min(lo[d], xyz[d]);
                    hi[d] = std::max(hi[d], xyz[d]);
                }
            }
        }
        // The diagonal turns the relative tolerance eps_subdi_xyz into a length, so it has to be
        // set before any deviation is measured. Extents of 1, 1 and 0 give about 1.414.
        g.diagonal = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                               (hi[2] - lo[2]) * (hi[2] - lo[2]));
        return w->err.status == 0;
    }
    void close()
    {
        if (w) {
            tvs_free(w);
            // TSMO is reached through w, so it has to be freed before w itself; the context goes
            // last. The tests on w and context let this run after a partial open().
            norvane_free(w->tvs_glo.TSMO);
            tvw_free(w);
        }
        if (context) norvane_context_delete(context);
    }

    // The largest deviations of the current sampling of (is, ic).
    void deviations(int32_t is, int32_t ic, double &uv_ratio, double &xyz_ratio)
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        // The workspace stores the parameters from index 1 but the points from index 0, hence the
        // shift of stack_a alone.
        deviations(is, ic, g.stack_n, g.stack_a + 1, g.stack_uv, g.stack_xyz, uv_ratio, xyz_ratio);
    }
    // The same for n points given by their parameters t_of[k], uv_of[2 k]
    // and xyz_of[3 k] (k = 0..n-1).
    void deviations(int32_t is, int32_t ic, int32_t n, const double *t_of, const double *uv_of, const double *xyz_of,
                    double &uv_ratio, double &xyz_ratio)
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        const tsmo_patch &S = g.TSMO[is];
        // Parameter-plane distances are measured after dividing by the patch's extent in u and v,
        // so they are fractions of that extent. Both extents have to be non-zero.
        const double su = 1.0 / (S.uvmax[0] - S.uvmin[0]), sv = 1.0 / (S.uvmax[1] - S.uvmin[1]);
        // With fewer than two points there is no chord and the ratios are left as they were.
        for (int32_t k = 1; k < n; ++k) {
            const double *ua = uv_of + 2 * (k - 1), *ub = uv_of + 2 * k;
            const double a[2] = {ua[0] * su, ua[1] * sv}, b[2] = {ub[0] * su, ub[1] * sv};
            const double ta = t_of[k - 1], tb = t_of[k];
            // The interval ends are left out because they are the chord's own ends. Between t = 0
            // and t = 1.6 the probes fall at 0.1, 0.2, up to 1.5.
            for (int j = 1; j < probes; ++j) {
                const double t = ta + (tb - ta) * j / probes;
                double uv[2], xyz[3], s, d2;
                curv0(w, is, ic, t, uv);
                tarnel_face_xyz(w, is, uv, xyz);
                const double q[2] = {uv[0] * su, uv[1] * sv};
                segment_distance2_2d(q, a, b, &s, &d2);
                // The ratios are only ever raised, so a caller starts them at 0 and gathers the
                // maximum over several curves. A value of 0.5 means half the tolerance is used,
                // and one above 1 that it is exceeded.
                uv_ratio = std::max(uv_ratio, std::sqrt(d2) / w->tvsenv.eps_subdi_uv);
                segment_distance2_3d(xyz, xyz_of + 3 * (k - 1), xyz_of + 3 * k, &s, &d2);
                xyz_ratio = std::max(xyz_ratio, std::sqrt(d2) / (g.diagonal * w->tvsenv.eps_subdi_xyz));
            }
        }
    }
};

void BM_fine_sampling(benchmark::State &state, const std::string &name)
{
    sampled_model m;
    if (!m.open(name)) {
        m.close();
        state.SkipWithError("model");
        return;
    }
    double points = 0.0, uv_ratio = 0.0, xyz_ratio = 0.0;
    for (const auto &c : m.curves) {
        // The sampling is left in the workspace, where the next curve's call puts its own, so the
        // count and deviations are read before moving on.
        tvs_smo2d_fine(m.w, c.first, c.second);
        points += m.w->tvs_glo.stack_n;
        m.deviations(c.first, c.second, uv_ratio, xyz_ratio);
    }
    for (auto _ : state)
        for (const auto &c : m.curves) {
            tvs_smo2d_fine(m.w, c.first, c.second);
            benchmark::DoNotOptimize(m.w->tvs_glo.stack_n);
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.curves.size()));
    state.counters["points_per_curve"] = points / static_cast<double>(m.curves.size());
    state.counters["max_uv_ratio"] = uv_ratio;
    state.counters["max_xyz_ratio"] = xyz_ratio;
    // An error raised while sampling does not stop the benchmark; it shows as a non-zero value
    // here.
    state.counters["status"] = m.w->err.status;
    m.close();
}

// The pre-processor's discretization of the same edges: its records follow
// the CAD's faces and edges in order, so edge e of face f is curve e + 1 of
// patch f + 1 (a model whose counts differ is skipped).
void BM_velkor_sampling(benchmark::State &state, const std::string &name)
{
    sampled_model m;
    if (!m.open(name)) {
        m.close();
        state.SkipWithError("model");
        return;
    }
    velkor_session *session = velkor_session_new(m.context);
    session->progress_max = 0;
    // open() has already succeeded with this name, so the entry is known to exist.
    const nvtest::model_entry *entry = nvtest::find_model(name);
    nvtest::model_options options;
    options.support_vertices = false;
    // The session gets a second build of the model, separate from the one held by m and with
    // different options.
    session->cad = entry->build(m.context, options);
    int status = 0;
    velkor_model *model = velkor_model_new(session, &status);
    std::vector<std::pair<velkor_edge *, std::pair<int32_t, int32_t>>> edges;
    // A null model or a differing face count clears the flag, which also keeps the loops below
    // from running. A differing edge count stops them at that face.
    bool same = model && model->face_count == m.w->tvs_glo.ns;
    for (int32_t f = 0; same && f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        same = face->edge_count == m.w->tvs_glo.TSMO[f + 1].nc;
        for (int32_t e = 0; same && e < face->edge_count; ++e) edges.push_back({velkor_face_edge(face, e), {f + 1, e + 1}});
    }
    if (!same) {
        state.SkipWithError("the pre-processor's records do not follow the CAD");
    } else {
        double points = 0.0, uv_ratio = 0.0, xyz_ratio = 0.0;
        for (auto &e : edges) {
            const tsmo_curve &tc = m.w->tvs_glo.TSMO[e.second.first].TC[e.second.second];
            // The range comes from the classic curve, so that both methods sample the same stretch
            // of the edge.
            velkor_discretize_edge(e.first, tc.tmin, tc.tmax);
            const velkor_edge *edge = e.first;
            // Both first and last are included: 3 to 7 makes 5 points.
            const int32_t n = edge->last - edge->first + 1;
            points += n;
            // The point records are spread into flat arrays, the layout deviations() reads: t[k],
            // uv[2 k] and xyz[3 k].
            std::vector<double> t, uv, xyz;
            for (int32_t i = edge->first; i <= edge->last; ++i) {
                const velkor_point &p = edge->points[i];
                t.push_back(p.t);
                uv.insert(uv.end(), p.uv, p.uv + 2);
                xyz.insert(xyz.end(), p.xyz, p.xyz + 3);
            }
            m.deviations(e.second.first, e.second.second, n, t.data(), uv.data(), xyz.data(), uv_ratio, xyz_ratio);
        }
        for (auto _ : state)
            for (auto &e : edges) {
                const tsmo_curve &tc = m.w->tvs_glo.TSMO[e.second.first].TC[e.second.second];
                velkor_discretize_edge(e.first, tc.tmin, tc.tmax);
                benchmark::DoNotOptimize(e.first->last);
            }
        state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(edges.size()));
        state.counters["points_per_curve"] = points / static_cast<double>(edges.size());
        state.counters["max_uv_ratio"] = uv_ratio;
        state.counters["max_xyz_ratio"] = xyz_ratio;
    }
    // Released in the reverse order of creation: the model was made from the session, and the
    // session from the context that m.close() deletes.
    velkor_model_delete(model);
    velkor_session_delete(session);
    m.close();
}

BENCHMARK_CAPTURE(BM_fine_sampling, unit_square, std::string("unit_square"));
BENCHMARK_CAPTURE(BM_fine_sampling, square_with_hole, std::string("square_with_hole"));
BENCHMARK_CAPTURE(BM_fine_sampling, cylinder, std::string("cylinder"));
BENCHMARK_CAPTURE(BM_fine_sampling, sphere, std::string("sphere"));
BENCHMARK_CAPTURE(BM_fine_sampling, torus, std::string("torus"));
BENCHMARK_CAPTURE(BM_velkor_sampling, unit_square, std::string("unit_square"));
BENCHMARK_CAPTURE(BM_velkor_sampling, square_with_hole, std::string("square_with_hole"));
BENCHMARK_CAPTURE(BM_velkor_sampling, cylinder, std::string("cylinder"));
BENCHMARK_CAPTURE(BM_velkor_sampling, sphere, std::string("sphere"));
BENCHMARK_CAPTURE(BM_velkor_sampling, torus, std::string("torus"));

}  // namespace
