// The triangle domain mesher against the patch mesher on the same process
// faces, built through the public CAD interface and line-meshed at a global
// size h: triangles per second on one core and the figures of each mesh,
// measured by one helper for both (count against the ideal count, shape
// quality 4 sqrt(3) area / sum of squared edges in 3D with its deciles,
// share of edges of 3D length in [h/sqrt(2), h sqrt(2)]).  The domain
// mesher runs the whole stage sequence with surface sizes and the
// field-point optimisation; the stages after the linear mesh are no-ops
// here and the live triangles of the sub-domains are read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "domainmesh/kvtms.h"
#include "driver/face_setup.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/session_process.h"
#include "support/kvtms_fixture.h"
#include "support/line_mesh_fill.h"
#include "sizing/aniso.h"
#include "sizing/curvature.h"
#include "sizing/face_size.h"
#include "support/models.h"

namespace {

struct model_process {
    norvane_context *context = norvane_context_new();
    norvane_tarnel_session *session = nullptr;
    explicit model_process(nvtest::model_builder build)
    {
        norvane_context_set_banner(context, 0);
        session = norvane_tarnel_session_new(context);
        norvane_tarnel_set_cad(session, build(context, {}));
    }
    ~model_process()
    {
        tarnel_process_free(session->process);
        session->process = nullptr;
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
    }
    // A fresh process with its line meshes at size h; 0 or a status.
    int prepare(double h)
    {
        tarnel_process_free(session->process);
        session->process = tarnel_process_new(context);
        if (!session->process) return -5;
        session->process->cad_model->cad = session->cad;
        int status = tarnel_set_process_params(session);
        if (!status) status = tarnel_process_cad_build(session->process->cad_model);
        if (!status) status = tarnel_check_global_sizes(session->process);
        if (status) return status;
        nvtest::use_global_size(session->process->params, h);
        if (geometric) session->process->params->geometric_size_mode = PROCESS_SIZE_MODE_GLOBAL;
        tarnel_process_cad *model = session->process->cad_model;
        for (int32_t i = 0; i < model->face_count; ++i) model->faces[i]->flags |= PROCESS_FACE_TO_MESH;
        return nvtest::fill_line_meshes(model, h);
    }
    process_face *face() const { return session->process->cad_model->faces[0]; }
    // Sizes from the curvature, anisotropic, as a host asks for them: chords
    // of `angle` degrees across, the global size along the flat directions.
    // Before prepare.
    void use_anisotropic_geometric_sizes(double angle)
    {
        const std::string degrees = std::to_string(angle);
        norvane_tarnel_set_param(session, "metric", "anisotropic");
        norvane_tarnel_set_param(session, "geometric_size_mode", "global");
        norvane_tarnel_set_param(session, "geometric_approximation", degrees.c_str());
        geometric = true;
    }
    bool geometric = false;
};

// The anisotropic case's curvature angle (degrees), 0 for isotropic runs.
struct size_options {
    double angle = 0;
};

// ---- One measuring helper for both meshers -----------------------------------------------

struct figures {
    int64_t triangles = 0;
    double ideal = 0, q_min = 0, q_mean = 0, in_band = 0;
    int64_t deciles[10] = {};
};

// The 3D metric tensors (order xx, xy, xz, yy, yz, zz) of the face's sizes
// at the nodes, when anisotropic; empty otherwise.
std::vector<double> node_tensors(const process_face *face, const std::vector<double> &uv)
{
    std::vector<double> tensors;
    if (!(face->cad_model->process->params->param_options & PROCESS_PARAM_ANISOTROPIC)) return tensors;
    for (size_t k = 0; k < uv.size() / 2; ++k) {
        aniso_size record{};
        int from_sources = 0;
        float t[6] = {0, 0, 0, 0, 0, 0};
        (void)face_metric_at(face, &uv[2 * k], nullptr, &from_sources, &record);
        (void)aniso_to_tensor(&record, t);
        tensors.insert(tensors.end(), t, t + 6);
    }
    return tensors;
}

// x^T M y for a tensor of node_tensors.
double metric_dot(const double *m, const double *x, const double *y)
{
    return m[0] * x[0] * y[0] + m[3] * x[1] * y[1] + m[5] * x[2] * y[2] + m[1] * (x[0] * y[1] + x[1] * y[0]) +
           m[2] * (x[0] * y[2] + x[2] * y[0]) + m[4] * (x[1] * y[2] + x[2] * y[1]);
}

// Triangles (0-based node triples) over (u, v) nodes of the face.  With
// tensors, lengths and qualities are measured in the metric (the mean of the
// ends' tensors for an edge, of the corners' for a triangle) and the band is
// [1/sqrt(2), sqrt(2)]; h is then 1.
figures measure(norvane_cad_face *face, const std::vector<double> &uv, const std::vector<int32_t> &triangles,
                double h, const std::vector<double> &tensors = {})
{
    figures f;
    const size_t n = uv.size() / 2;
    std::vector<double> xyz(3 * n);
    for (size_t k = 0; k < n; ++k)
        norvane_cad_face_surface(face, &uv[2 * k], &xyz[3 * k], nullptr, nullptr, nullptr, nullptr, nullptr);
    const bool in_metric = !tensors.empty();
    auto mean_tensor = [&](std::initializer_list<int32_t> nodes, double m[6]) {
        for (int c = 0; c < 6; ++c) m[c] = 0;
        for (int32_t k : nodes)
            for (int c = 0; c < 6; ++c) m[c] += tensors[6 * static_cast<size_t>(k) + c] / nodes.size();
    };
    std::vector<std::pair<int32_t, int32_t>> edges;
    double area = 0, sum = 0, lowest = 1;
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        const double *p[3] = {&xyz[3 * triangles[t]], &xyz[3 * triangles[t + 1]], &xyz[3 * triangles[t + 2]]};
        double e[3][3], l2 = 0;
        double m[6] = {1, 0, 0, 1, 0, 1};
        if (in_metric) mean_tensor({triangles[t], triangles[t + 1], triangles[t + 2]}, m);
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 3; ++c) e[k][c] = p[(k + 1) % 3][c] - p[k][c];
            l2 += metric_dot(m, e[k], e[k]);
            const int32_t a = triangles[t + k], b = triangles[t + (k + 1) % 3];
            edges.emplace_back(std::min(a, b), std::max(a, b));
        }
        // Twice the area from the Gram matrix of two sides in the metric.
        const double g11 = metric_dot(m, e[0], e[0]), g22 = metric_dot(m, e[2], e[2]), g12 = metric_dot(m, e[0], e[2]);
        const double a2 = std::sqrt(std::max(0.0, g11 * g22 - g12 * g12));
        area += a2 / 2;
        const double q = l2 > 0 ? 2 * std::sqrt(3.0) * a2 / l2 : 0.0;
        lowest = std::min(lowest, q);
        sum += q;
        f.deciles[std::clamp(static_cast<int>(10 * q), 0, 9)] += 1;
        f.triangles += 1;
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    int64_t in_band = 0;
    for (const auto &e : edges) {
        const double *a = &xyz[3 * e.first], *b = &xyz[3 * e.second];
        const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
        double m[6] = {1, 0, 0, 1, 0, 1};
        if (in_metric) mean_tensor({e.first, e.second}, m);
        const double l = std::sqrt(metric_dot(m, d, d));
        if (l >= h / std::sqrt(2.0) && l <= h * std::sqrt(2.0)) ++in_band;
    }
    f.ideal = area / (std::sqrt(3.0) / 4 * h * h);  // in the metric when anisotropic
    f.q_min = f.triangles ? lowest : 0;
    f.q_mean = f.triangles ? sum / static_cast<double>(f.triangles) : 0;
    f.in_band = edges.empty() ? 0 : static_cast<double>(in_band) / static_cast<double>(edges.size());
    return f;
}

void report(benchmark::State &state, const figures &f, int64_t made)
{
    state.counters["triangles"] = static_cast<double>(f.triangles);
    state.counters["count_vs_ideal"] = static_cast<double>(f.triangles) / f.ideal;
    state.counters["q_min"] = f.q_min;
    state.counters["q_mean"] = f.q_mean;
    state.counters["edges_in_band"] = f.in_band;
    state.counters["tri_per_s"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
    std::string label = "q deciles:";
    for (int64_t d : f.deciles) label += " " + std::to_string(d);
    state.SetLabel(label);
}

// ---- The domain mesher ------------------------------------------------------------------

void no_stage(tvw *) {}

// The default stages with the missing entries made no-ops.
kvtms_stage_table stages_that_run_through()
{
    kvtms_stage_table s = *kvtms_default_stages();
    kvtms_stage_function *entries[] = {&s.empty_mesh_optimization, &s.field_points_insertion_advancing_front,
                                       &s.field_points_insertion_v1, &s.field_points_insertion_optimization,
                                       &s.p1_mesh_optimization, &s.p2_mesh_generation, &s.p2_mesh_optimization,
                                       &s.compression, &s.renumbering, &s.data_writing, &s.h_variation,
                                       &s.front_file, &s.interpolation, &s.mesh_history, &s.write_medial_axis,
                                       &s.merge_box_mesh, &s.boundary_dump};
    for (kvtms_stage_function *e : entries)
        if (!*e) *e = no_stage;
    return s;
}

// The face's boundary as a domain of the mesher.
bool face_domain(process_face *f, nvtest::kvtms_domain *d)
{
    if (face_prepare_boundary(f) != 0) return false;
    const int32_t n = f->mesh_store.boundary_node_count;
    for (int32_t i = 0; i < n; ++i) d->point(f->mesh_store.nodes[2 * i], f->mesh_store.nodes[2 * i + 1]);
    if (face_for_each_boundary_segment(f, [&](int32_t a, int32_t b, const process_face_edge *) {
            d->edges.push_back({a + 1, b + 1, 1});
            return 0;
        }) != 0)
        return false;
    d->fit_box();
    return true;
}

// `area`: the face's area, for the vertex capacity.
void run_domain_mesher(benchmark::State &state, nvtest::model_builder build, double h, double area,
                       size_options sizes = {})
{
    model_process model(build);
    if (sizes.angle > 0) model.use_anisotropic_geometric_sizes(sizes.angle);
    nvtest::kvtms_host host;
    const kvtms_stage_table stages = stages_that_run_through();
    figures f;
    int64_t made = 0;
    double field_time = 0, optimization_time = 0, smoothing_time = 0;
    int64_t iterations = 0, collapses = 0, splits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nvtest::kvtms_domain d;
        if (model.prepare(h) != 0) {
            state.SkipWithError("model set-up failed");
            break;
        }
        if (!face_domain(model.face(), &d)) {
            state.SkipWithError("model set-up failed");
            break;
        }
        const bool aniso = sizes.angle > 0;
        // Room for more than twice the vertices of the face.
        const int32_t capacity = static_cast<int32_t>(3.0 * area / (h * h)) + 10 * static_cast<int32_t>(d.u.size());
        if (!host.w) host.make(capacity);
        tvw *w = host.w;
        w->process = model.session->process;
        w->process_mode = 1;
        w->env.is = 0;
        // The face stage's settings: surface sizes, isotropic or the 3D metric.
        w->env.metric_flag = aniso ? 2 : 1;
        w->env.geom_flag = aniso ? 3 : 2;
        w->env.interpol_flag = 0;
        w->env.bg = 0;
        w->use_fp3 = 1;
        host.load(d, h);
        // The caller's boundary metrics: the face's (u, v) metric of the size
        // h, regularised where the surface degenerates (the sphere's poles).
        kvtms_msh *m = w->msh;
        for (int32_t k = 1; k <= m->nv; ++k) {
            const double uv[2] = {d.u[static_cast<size_t>(k - 1)], d.v[static_cast<size_t>(k - 1)]};
            double metric[3] = {0, 0, 0};
            if (aniso) {
                aniso_size record{};
                int from_sources = 0;
                float t[6] = {0, 0, 0, 0, 0, 0};
                (void)face_metric_at(model.face(), uv, nullptr, &from_sources, &record);
                (void)aniso_to_tensor(&record, t);
                metric_3d_to_uv(model.face(), 1, uv, t, metric);
                m->vx[k].h = 1.0;
            } else {
                iso_size_to_uv_metric(model.face(), 1, uv, static_cast<float>(h), metric);
            }
            m->vx[k].m11 = metric[0];
            m->vx[k].m12 = metric[1];
            m->vx[k].m22 = metric[2];
        }
        m->boundary_metric_components = 3;
        w->msh->stages = &stages;
        state.ResumeTiming();
        kvtms_mesh(w);
        state.PauseTiming();
        if (w->err.status != 0) {
            state.SkipWithError(w->err.text);
            break;
        }
        std::vector<double> uv(2 * static_cast<size_t>(m->nv));
        for (int32_t k = 1; k <= m->nv; ++k) {
            uv[2 * (k - 1)] = m->vx[k].x;
            uv[2 * (k - 1) + 1] = m->vx[k].y;
        }
        std::vector<bool> live(static_cast<size_t>(m->nt) + 1, true);
        for (int32_t k = 1; k <= m->sxr_top; ++k) live[static_cast<size_t>(m->sxr[k])] = false;
        std::vector<int32_t> triangles;
        for (int32_t t = 1; t <= m->nt; ++t) {
            const kvtms_triangle &x = m->sx[t];
            if (!live[static_cast<size_t>(t)] || x.ref < 1 || x.ref > m->nsd) continue;
            for (int i = 0; i < 3; ++i) triangles.push_back(x.v[i] - 1);
        }
        f = measure(model.face()->face, uv, triangles, aniso ? 1.0 : h, node_tensors(model.face(), uv));
        made += f.triangles;
        field_time = m->time_stage[KVTMS_TIME_FIELD_POINTS];
        optimization_time = m->time_stage[KVTMS_TIME_OPTIMIZATION];
        smoothing_time = m->time_stage[KVTMS_TIME_SMOOTHING];
        iterations = m->iteration;
        collapses = m->collapse_count;
        splits = m->split_count;
        w->process = nullptr;
        state.ResumeTiming();
    }
    report(state, f, made);
    state.counters["field_s"] = field_time;
    state.counters["optimize_s"] = optimization_time;
    state.counters["move_s"] = smoothing_time;
    state.counters["iterations"] = static_cast<double>(iterations);
    state.counters["collapses"] = static_cast<double>(collapses);
    state.counters["splits"] = static_cast<double>(splits);
    if (host.w) tvw_free(host.w);
}

// ---- The patch mesher -------------------------------------------------------------------

void run_patch_mesher(benchmark::State &state, nvtest::model_builder build, double h, size_options sizes = {})
{
    model_process model(build);
    if (sizes.angle > 0) model.use_anisotropic_geometric_sizes(sizes.angle);
    figures f;
    int64_t made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (model.prepare(h) != 0) {
            state.SkipWithError("model set-up failed");
            break;
        }
        if (face_prepare_boundary(model.face()) != 0) {
            state.SkipWithError("model set-up failed");
            break;
        }
        process_face *face = model.face();
        state.ResumeTiming();
        const int status = patch_mesh_face(face);
        state.PauseTiming();
        if (status != 0) {
            state.SkipWithError("patch mesher failed");
            break;
        }
        const face_mesh_store &s = face->mesh_store;
        std::vector<double> uv(s.nodes, s.nodes + 2 * static_cast<size_t>(s.node_count));
        std::vector<int32_t> triangles;
        for (int32_t e = 0; e < s.kept_element_count; ++e) {
            const int32_t *x = &s.elements[6 * e];
            if (x[0] != 3) continue;
            for (int i = 0; i < 3; ++i) triangles.push_back(x[1 + i] - 1);
        }
        f = measure(face->face, uv, triangles, sizes.angle > 0 ? 1.0 : h, node_tensors(face, uv));
        made += f.triangles;
        state.ResumeTiming();
    }
    report(state, f, made);
}

norvane_cad *quarter_cylinder(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_cylinder_patch(context, 1.0, 1.5707963267948966, options);
}

norvane_cad *sphere(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_sphere(context, options);
}

double size_of(const benchmark::State &state) { return 1.0 / static_cast<double>(state.range(0)); }
void kvtms_unit_square(benchmark::State &state)
{
    run_domain_mesher(state, nvtest::make_unit_square, size_of(state), 1.0);
}
void patch_unit_square(benchmark::State &state) { run_patch_mesher(state, nvtest::make_unit_square, size_of(state)); }
void kvtms_sphere(benchmark::State &state) { run_domain_mesher(state, sphere, size_of(state), 4 * M_PI); }
void patch_sphere(benchmark::State &state) { run_patch_mesher(state, sphere, size_of(state)); }
void kvtms_cylinder_patch(benchmark::State &state)
{
    run_domain_mesher(state, quarter_cylinder, size_of(state), M_PI / 2);
}
void patch_cylinder_patch(benchmark::State &state) { run_patch_mesher(state, quarter_cylinder, size_of(state)); }
// The cylinder with chords of 2 degrees across and the global size along.
constexpr size_options CYLINDER_ANISO{2.0};
void kvtms_cylinder_aniso(benchmark::State &state)
{
    run_domain_mesher(state, quarter_cylinder, size_of(state), M_PI / 2, CYLINDER_ANISO);
}
void patch_cylinder_aniso(benchmark::State &state)
{
    run_patch_mesher(state, quarter_cylinder, size_of(state), CYLINDER_ANISO);
}

}  // namespace

// h = 0.05, 0.01 and 0.002 on the unit square: about 10^3, 10^4.6 and 10^6
// triangles.
BENCHMARK(kvtms_unit_square)->Arg(20)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(patch_unit_square)->Arg(20)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);
// The whole unit sphere, through its poles.
BENCHMARK(kvtms_sphere)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(patch_sphere)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(kvtms_cylinder_patch)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(patch_cylinder_patch)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);
// Global size 0.1 (line meshes at that size), chords of 2 degrees across.
BENCHMARK(kvtms_cylinder_aniso)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(patch_cylinder_aniso)->Arg(10)->Unit(benchmark::kMillisecond);
