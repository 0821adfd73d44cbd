// Placing 3D points on the classic model: queries per second of the nearest
// curve and nearest support searches, and of the full placement of a point
// (nearest support, descent onto the surface, nearest curve, descent along
// it), with the mean iterations of the two descents.  The patches are those
// of analytic models (one per face, their curves the face's edges sampled by
// the fine sampling), their supports built by the support driver; the
// queries are points near the surfaces, drawn once per model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "classic/model/fine_sampling.h"
#include "classic/model/projection.h"
#include "classic/model/search_grids.h"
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

// One benchmark iteration answers all of these queries, so the time per iteration covers 512 of
// them.
constexpr int query_count = 512;
constexpr int32_t bench_memory = 20000;
// The factor bounds the shift of each coordinate separately, so a query can lie up to sqrt(3)
// times this, about 0.035 of the diagonal, from its surface point.
constexpr double query_offset = 0.02;  // of the diagonal: how far the queries lie off the surface

// The triangle mesher's stages that the library does not have yet do
// nothing (the supports are then refined triangulations of their boundary
// points).
void no_stage(tvw *) {}

// Copies the library's default table once, on the first call, and fills its null entries. The copy
// is static, so the returned pointer stays valid for every model of the run.
const kvtms_stage_table *stages_with_gaps_filled()
{
    static kvtms_stage_table table = [] {
        kvtms_stage_table t = *kvtms_default_stages();
        // The table is walked as an array of function pointers, which holds only while each of its
        // members is a kvtms_stage_function.
        kvtms_stage_function *f = reinterpret_cast<kvtms_stage_function *>(&t);
        for (size_t k = 0; k < sizeof(t) / sizeof(kvtms_stage_function); ++k)
            if (!f[k]) f[k] = no_stage;
        return t;
    }();
    return &table;
}

// open builds everything up to the query points and close frees it. There is no destructor, so the
// caller must call close exactly once, after a failed open as well. The workspace points into
// services and faces, so the object must not be moved once opened.
struct placed_model {
    norvane_context *context = nullptr;
    tvw *w = nullptr;
    tvs_services services{};
    std::vector<norvane_cad_face *> faces;
    std::vector<std::array<double, 3>> queries;

    template <typename T>
    static T *allocate(size_t n)
    {
        // The memory is zeroed, which keep_sampling relies on for the first arc lengths; a failed
        // allocation gives null and is left to the caller to test.
        return static_cast<T *>(norvane_calloc(n, sizeof(T)));
    }

    // Copies the fine sampling of (is, ic) into the curve record.
    bool keep_sampling(int32_t is, int32_t ic)
    {
        // open samples one curve after another into the same workspace stack, so each result has
        // to be copied out before the next curve is sampled.
        tvw_tvs_glo &g = w->tvs_glo;
        tsmo_curve &c = g.TSMO[is].TC[ic];
        const int32_t n = g.stack_n;
        c.np = n;
        // The parameter and the two arc lengths are indexed from 1 and need n + 1 entries, while
        // uv and xyz are packed from 0: point k lies at uv + 2 (k - 1) and xyz + 3 (k - 1).
        c.t = allocate<double>(n + 1);
        c.s2d = allocate<double>(n + 1);
        c.s3d = allocate<double>(n + 1);
        c.uv = allocate<double>(2 * n);
        c.xyz = allocate<double>(3 * n);
        if (!c.t || !c.s2d || !c.s3d || !c.uv || !c.xyz) return false;
        std::memcpy(c.uv, g.stack_uv, 2 * n * sizeof(double));
        std::memcpy(c.xyz, g.stack_xyz, 3 * n * sizeof(double));
        for (int32_t k = 1; k <= n; ++k) {
            c.t[k] = g.stack_a[k];
            // The first point has no predecessor; its arc lengths keep the zero of the allocation.
            if (k == 1) continue;
            // The negative indices below reach the previous point: for k = 2, u[-2] and u[-1] are
            // uv[0] and uv[1].
            const double *u = c.uv + 2 * (k - 1), *x = c.xyz + 3 * (k - 1);
            // Arc lengths are running sums of chords. The uv points (0, 0), (3, 4), (3, 5) give 0,
            // 5 and 6.
            c.s2d[k] = c.s2d[k - 1] + std::hypot(u[0] - u[-2], u[1] - u[-1]);
            c.s3d[k] = c.s3d[k - 1] + std::sqrt((x[0] - x[-3]) * (x[0] - x[-3]) + (x[1] - x[-2]) * (x[1] - x[-2]) +
                                                (x[2] - x[-1]) * (x[2] - x[-1]));
        }
        return true;
    }

    // The order is fixed by what each step reads: settings and patch records, then the curve
    // samples, the bounding box and the tolerances taken from it, then the supports, the search
    // grids and the queries. Any failure returns false and leaves the cleaning up to close.
    bool open(const std::string &name)
    {
        context = norvane_context_new();
        const nvtest::model_entry *entry = nvtest::find_model(name);
        norvane_cad *cad = context && entry ? entry->build(context, {}) : nullptr;
        w = tvw_new();
        int32_t nf = 0;
        if (!cad || !w || norvane_cad_get_face_count(cad, &nf) != 0 || nf < 1) return false;
        faces.assign(nf + 1, nullptr);
        // The table is handed over while its entries are still null; the patch loop fills them in
        // place, so the vector must keep its storage.
        services.face_table = faces.data();
        services.face_count = nf;
        w->services = &services;
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        // Set before the transfer on the next line, so that the mesher's settings are derived from
        // this value and not from the default.
        w->tvsenv.memory = bench_memory;
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
        tvw_tvs_glo &g = w->tvs_glo;
        g.TSMO = allocate<tsmo_patch>(nf + 1);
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
            // The inverse of the parametric extent: a range from 0 to 4 gives 0.25. An empty range
            // would divide by zero.
            for (int d = 0; d < 2; ++d) S.uvscale[d] = 1.0 / (S.uvmax[d] - S.uvmin[d]);
            for (int32_t ic = 1; ic <= ne; ++ic) {
                norvane_cad_edge *edge = nullptr;
                norvane_cad_face_get_edge(faces[is], ic, &edge);
                tsmo_curve &c = S.TC[ic];
                c.iccad = ic;
                c.sens = 1;
                c.typc = 1;
                norvane_cad_edge_get_id(edge, &c.refc);
                norvane_cad_edge_get_extremities(edge, &c.refp1, &c.refp2);
                norvane_cad_edge_get_uv_extremities(edge, &c.ref2d[0], &c.ref2d[1]);
                // Keeps the largest uv extremity number over the patch's curves: pairs (1, 2), (2,
                // 3), (3, 1) give 3.
                S.nref2d = std::max({S.nref2d, c.ref2d[0], c.ref2d[1]});
                norvane_cad_edge_get_range(edge, &c.tmin, &c.tmax);
            }
        }
        tvs_init(w);
        if (w->err.status) return false;
        w->env.communication = 1;  // the support driver sets up the mesher's arrays itself
        // The box starts inverted, so the first sample sets both of its ends.
        for (int d = 0; d < 3; ++d) {
            g.bb_min[d] = 1e300;
            g.bb_max[d] = -1e300;
        }
        // A provisional value while the curves are sampled, since the real diagonal can only come
        // from those samples.
        g.diagonal = 1.0;
        for (int32_t is = 1; is <= nf; ++is)
            for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
                tvs_smo2d_fine(w, is, ic);
                if (w->err.status || !keep_sampling(is, ic)) return false;
                const tsmo_curve &c = g.TSMO[is].TC[ic];
                // The samples are read from 0 here, as xyz is packed without an unused first
                // entry.
                for (int32_t k = 0; k < c.np; ++k)
                    for (int d = 0; d < 3; ++d) {
                        g.bb_min[d] = std::min(g.bb_min[d], c.xyz[3 * k + d]);
                        g.bb_max[d] = std::max(g.bb_max[d], c.xyz[3 * k + d]);
                    }
            }
        // The box covers the sampled curves only; a surface that bulges beyond its edges may reach
        // outside it.
        double diag2 = 0.0;
        for (int d = 0; d < 3; ++d) diag2 += (g.bb_max[d] - g.bb_min[d]) * (g.bb_max[d] - g.bb_min[d]);
        g.diagonal = std::sqrt(diag2);
        // Both tolerances follow the model's size: a diagonal of 2 gives 0.02 and 0.00002.
        w->tvsenv.eps_sup3d_d = 0.01 * g.diagonal;
        w->tvsenv.eps_sup3d_l = 1e-5 * g.diagonal;
        kvtms_msh *m = kvtms_msh_get(w);
        if (!m) return false;
        // The completed stage table has to be in place before the supports are built, as that
        // build runs the triangle mesher.
        m->stages = stages_with_gaps_filled();
        build_supports(w);
        // Each grid is built only if the steps before it left no error; the first one needs the
        // finished supports.
        if (!w->err.status) build_support_grid(w);
        if (!w->err.status) build_smo2d_grid(w);
        if (!w->err.status) build_smo3d_grid(w);
        if (w->err.status) return false;
        // queries: surface points of random uv, moved off along a random direction
        std::mt19937 random(11);
        // The generator has a fixed seed, so repeated runs with the same standard library get the
        // same queries.
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int q = 0; q < query_count; ++q) {
            // The draw lies in [0, 1): with 3 faces, 0.7 gives 2 and hence patch 3. The remainder
            // wraps a product rounded up to nf back to patch 1 instead of running past the table.
            const int32_t is = 1 + static_cast<int32_t>(unit(random) * nf) % nf;
            const tsmo_patch &S = g.TSMO[is];
            // Points are drawn over the whole parametric rectangle, without regard to the face's
            // edges, so some may fall outside the face itself. The braces fix the order of the
            // draws, u before v.
            const double uv[2] = {S.uvmin[0] + unit(random) * (S.uvmax[0] - S.uvmin[0]),
                                  S.uvmin[1] + unit(random) * (S.uvmax[1] - S.uvmin[1])};
            double xyz[3];
            tarnel_face_xyz(w, is, uv, xyz);
            std::array<double, 3> p;
            for (int d = 0; d < 3; ++d) p[d] = xyz[d] + (2.0 * unit(random) - 1.0) * query_offset * g.diagonal;
            queries.push_back(p);
        }
        return true;
    }
    void close()
    {
        if (w) {
            // The records and the workspace go before the context that the model was built in.
            tvs_free(w);
            norvane_free(w->tvs_glo.TSMO);
            tvw_free(w);
        }
        if (context) norvane_context_delete(context);
    }
};

enum query_kind { nearest_curve, nearest_surface, placement };

void BM_classic_projection(benchmark::State &state, const std::string &name, query_kind kind)
{
    placed_model m;
    // All set-up happens before the timing loop, so only the searches and descents are measured.
    if (!m.open(name)) {
        m.close();
        state.SkipWithError("model");
        return;
    }
    tvw *w = m.w;
    double surface_iterations = 0.0, curve_iterations = 0.0, runs = 0.0;
    for (auto _ : state)
        for (const auto &p : m.queries) {
            int32_t is = 0, ic = 0;
            double t = 0.0, d2 = 0.0, uv[2];
            if (kind == nearest_curve) {
                find_nearest_curve(w, p.data(), &is, &ic, &t, &d2);
                // The result is otherwise unused, and the compiler could drop work whose outcome
                // nobody reads.
                benchmark::DoNotOptimize(d2);
                continue;
            }
            find_nearest_surface(w, p.data(), &is, uv, &d2);
            benchmark::DoNotOptimize(d2);
            if (kind == nearest_surface) continue;
            double uv_s[2], xyz_s[3], uv_c[2], xyz_c[3];
            // The search's uv is the start of the descent, which gives the point on the surface
            // and returns its iteration count.
            surface_iterations += steepest_dsc_surface(w, p.data(), is, uv, uv_s, xyz_s);
            // The curve search starts from the point on the surface, not from the query. It
            // overwrites is, so the curve found may belong to another patch, and the descent below
            // must use the new pair.
            find_nearest_curve(w, xyz_s, &is, &ic, &t, &d2);
            // t serves both as the starting parameter and as the place for the result.
            curve_iterations += steepest_dsc_curve(w, xyz_s, is, ic, t, &t, uv_c, xyz_c);
            benchmark::DoNotOptimize(xyz_c[0]);
            runs += 1.0;
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.queries.size()));
    // runs counts placements only, so the two plain searches report no descent means and nothing
    // is divided by zero.
    if (runs > 0.0) {
        state.counters["surface_descent_iterations"] = surface_iterations / runs;
        state.counters["curve_descent_iterations"] = curve_iterations / runs;
    }
    int64_t triangles = 0;
    for (int32_t is = 1; is <= w->tvs_glo.ns; ++is) triangles += w->tvs_glo.TSMO[is].support.nt;
    state.counters["support_triangles"] = static_cast<double>(triangles);
    // Errors do not stop the loop; a value other than 0 here marks a run whose figures should not
    // be used.
    state.counters["status"] = w->err.status;
    m.close();
}

// The string is the key passed to find_model; a name it does not know makes open fail and the run
// is reported as skipped.
BENCHMARK_CAPTURE(BM_classic_projection, cylinder_curve, std::string("cylinder"), nearest_curve);
BENCHMARK_CAPTURE(BM_classic_projection, cylinder_surface, std::string("cylinder"), nearest_surface);
BENCHMARK_CAPTURE(BM_classic_projection, cylinder_placement, std::string("cylinder"), placement);
BENCHMARK_CAPTURE(BM_classic_projection, sphere_curve, std::string("sphere"), nearest_curve);
BENCHMARK_CAPTURE(BM_classic_projection, sphere_surface, std::string("sphere"), nearest_surface);
BENCHMARK_CAPTURE(BM_classic_projection, sphere_placement, std::string("sphere"), placement);
BENCHMARK_CAPTURE(BM_classic_projection, torus_curve, std::string("torus"), nearest_curve);
BENCHMARK_CAPTURE(BM_classic_projection, torus_surface, std::string("torus"), nearest_surface);
BENCHMARK_CAPTURE(BM_classic_projection, torus_placement, std::string("torus"), placement);

}  // namespace
