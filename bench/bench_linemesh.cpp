// Line mesher: building the context, giving every edge a constant size and
// discretizing it, on a grid of planar squares that share their edges and on
// the analytic test models.  The counter "s_per_1000_faces" is the time for
// 1000 faces.
#include <benchmark/benchmark.h>

#include <vector>

#include "linemesh/dcm.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "suite/nv_memory.h"
#include "support/models.h"

namespace {

// Google Benchmark timings of the line mesher on flat grids and on ready-made test models. A
// benchmark creates a context, builds a CAD model once, and hands both to a timed loop that makes
// a fresh dcm_context per iteration, builds it, marks the face edges active, integrates a constant
// size along them and then runs the mesher. Status codes chain these steps, so the first failure
// skips the rest while the dcm_context is still freed. Grid surfaces hold raw pointers into a
// vector of origins, so that vector has to stay alive and unresized as long as the model is in
// use.
struct square_origin {
    double x, y;
};

// Evaluates the unit square shifted by its origin: uv (0.25, 0.5) with origin (3, 2) gives (3.25,
// 2.5, 0). Each output pointer is tested, so a caller may pass null for what it does not need.
int square_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                   double svv[3], void *user_data)
{
    const auto *origin = static_cast<const square_origin *>(user_data);
    if (xyz) {
        xyz[0] = origin->x + uv[0];
        xyz[1] = origin->y + uv[1];
        xyz[2] = 0.0;
    }
    // All derivatives are cleared first, then the one nonzero component of su and of sv is set.
    // The second derivatives stay zero because the surface is a plane.
    for (double *d : {su, sv, suu, suv, svv})
        if (d) d[0] = d[1] = d[2] = 0.0;
    if (su) su[0] = 1.0;
    if (sv) sv[1] = 1.0;
    return 0;
}

// n x n unit squares in z = 0; horizontal edges run +x, vertical ones +y.
norvane_cad *make_grid(norvane_context *context, int n, std::vector<square_origin> *origins)
{
    // Ids start at 1 and depend only on grid position, so neighbouring squares arrive at the same
    // id for a shared edge or vertex without any lookup.
    norvane_cad *cad = norvane_cad_new(context);
    if (!cad) return nullptr;
    // Sized once before the loop: the faces receive addresses of these elements as user data, and
    // a later reallocation would leave them dangling.
    origins->assign(static_cast<size_t>(n * n), {});
    auto vertex = [n](int i, int j) { return 1 + i + (n + 1) * j; };
    auto horizontal = [n](int i, int j) { return 1 + i + n * j; };              // from (i, j) to (i + 1, j)
    // Vertical ids follow the n * (n + 1) horizontal ones. For n = 2 the horizontal ids are 1 to 6
    // and the vertical ones 7 to 12; the right side of square (0, 0) and the left side of square
    // (1, 0) are both vertical(1, 0) = 9.
    auto vertical = [n](int i, int j) { return 1 + n * (n + 1) + j + n * i; };  // from (i, j) to (i, j + 1)
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            square_origin *origin = &(*origins)[static_cast<size_t>(i + n * j)];
            *origin = {static_cast<double>(i), static_cast<double>(j)};
            norvane_cad_face *face = norvane_cad_face_new(cad, 1 + i + n * j, square_surface, origin);
            if (!face) return nullptr;
            // Corners are in the face's own uv range, counterclockwise from (0, 0); square_surface
            // adds the origin. The tables ids and ends below must keep this same order, since k
            // indexes all three.
            const double corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
            const int ids[4] = {horizontal(i, j), vertical(i + 1, j), horizontal(i, j + 1), vertical(i, j)};
            const int ends[4][2] = {{vertex(i, j), vertex(i + 1, j)},
                                    {vertex(i + 1, j), vertex(i + 1, j + 1)},
                                    {vertex(i + 1, j + 1), vertex(i, j + 1)},
                                    {vertex(i, j + 1), vertex(i, j)}};
            for (int k = 0; k < 4; ++k) {
                norvane_cad_edge *edge = norvane_cad_edge_new_segment(face, ids[k], corners[k], corners[(k + 1) % 4]);
                if (!edge) return nullptr;
                norvane_cad_edge_set_extremities(edge, ends[k][0], ends[k][1]);
                // These numbers are local to the face, 1 to 4 around the loop; the modulo closes
                // it, so side k = 3 runs from 4 back to 1.
                norvane_cad_edge_set_uv_extremities(edge, k + 1, (k + 1) % 4 + 1);
                // The bottom and right sides are walked along +x and +y, the top and left sides
                // against them. The sign records this, so two squares sharing an edge give it
                // opposite signs.
                norvane_cad_edge_set_coorientation(edge, k < 2 ? 1 : -1);
            }
        }
    return cad;
}

// Size callback that ignores edge, wire and position; user_data must point to a double that
// outlives the integration call.
int constant_size(void *user_data, const dcm_face_edge *, const dcm_wire *, double, const double *, const double *,
                  double *size)
{
    *size = *static_cast<const double *>(user_data);
    return 0;
}

// One line mesher pass: build, sizes, discretization, release.
void run_pass(benchmark::State &state, norvane_context *context, norvane_cad *cad, double h)
{
    char element_type[8] = "p1";
    int32_t faces = 0;
    for (auto _ : state) {
        dcm_context *dcm = nv_new_record<dcm_context>();
        dcm->cad = cad;
        dcm->context = context;
        dcm->element_type = element_type;
        int status = dcm_build(dcm);
        // Testing status in both loop conditions stops the sweep at the first edge that fails, and
        // the discretization is then skipped.
        for (int32_t f = 0; status == 0 && f < dcm->face_count; ++f)
            for (int32_t e = 0; status == 0 && e < dcm->faces[f].edge_count; ++e) {
                // OR keeps the flags already on the edge after the build.
                dcm->faces[f].edges[e].flags |= DCM_EDGE_ACTIVE;
                status = dcm_integrate_face_edge(&dcm->faces[f].edges[e], constant_size, &h);
            }
        if (status == 0) status = dcm_discretize(dcm);
        // SkipWithError only marks the benchmark as failed and does not leave the iteration, so
        // the release below still runs.
        if (status != 0) state.SkipWithError("line mesher failed");
        faces = dcm->face_count;
        benchmark::DoNotOptimize(dcm->point_count);
        // dcm_free works on the record, so it has to come before the record's own memory is
        // released.
        dcm_free(dcm);
        norvane_free(dcm);
    }
    state.counters["faces"] = faces;
    // The rate is value times iterations over time, and kInvert turns it into time per value. With
    // 1024 faces the value is 1.024, so a pass of t seconds reports t / 1.024.
    state.counters["s_per_1000_faces"] = benchmark::Counter(
        faces / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_grid_of_squares(benchmark::State &state)
{
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    // Declared at function scope so that it is destroyed only after the context has been deleted.
    std::vector<square_origin> origins;
    norvane_cad *cad = make_grid(context, static_cast<int>(state.range(0)), &origins);
    if (!cad) {
        state.SkipWithError("model");
    } else {
        run_pass(state, context, cad, 0.1);
    }
    norvane_context_delete(context);
}
// The argument is the side n, so these are 64 and 1024 faces.
BENCHMARK(BM_grid_of_squares)->Arg(8)->Arg(32);

void BM_models(benchmark::State &state)
{
    // The state argument indexes both this table and names, so their order must match and the
    // DenseRange bounds, inclusive at both ends, must fit their length.
    static const nvtest::model_builder builders[] = {nvtest::make_box, nvtest::make_cylinder, nvtest::make_sphere,
                                                     nvtest::make_torus};
    static const char *names[] = {"box", "cylinder", "sphere", "torus"};
    state.SetLabel(names[state.range(0)]);
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    norvane_cad *cad = builders[state.range(0)](context, nvtest::model_options{0.025, true, true});
    if (!cad) {
        state.SkipWithError("model");
    } else {
        run_pass(state, context, cad, 0.1);
    }
    norvane_context_delete(context);
}
BENCHMARK(BM_models)->DenseRange(0, 3);

// A whole default run (discretization, thin strips, intersection removal
// with the 3D pass, statistics) after the build and sizes h, repeated while
// the state runs.  Counters: the split and halving counts and the uv
// crossings left (faces flagged).
void run_default(benchmark::State &state, norvane_context *context, norvane_cad *cad, double h)
{
    char element_type[8] = "p1";
    int32_t faces = 0, thin = 0, halved = 0, remaining = 0, points = 0;
    for (auto _ : state) {
        dcm_context *dcm = nv_new_record<dcm_context>();
        dcm->cad = cad;
        dcm->context = context;
        dcm->element_type = element_type;
        dcm->optimize_thin_strips = 1;
        dcm->options |= DCM_FINAL_RUN | DCM_CORRECT_SURFACE_INTERSECTIONS;
        // A null cad becomes a failure status here, which is why callers may pass a builder's
        // result unchecked.
        int status = cad ? dcm_build(dcm) : -1;
        for (int32_t f = 0; status == 0 && f < dcm->face_count; ++f)
            for (int32_t e = 0; status == 0 && e < dcm->faces[f].edge_count; ++e) {
                dcm->faces[f].edges[e].flags |= DCM_EDGE_ACTIVE;
                status = dcm_integrate_face_edge(&dcm->faces[f].edges[e], constant_size, &h);
            }
        if (status == 0) status = dcm_run(dcm);
        if (status != 0) state.SkipWithError("line mesher failed");
        faces = dcm->face_count;
        points = dcm->point_count;
        // Reset in each iteration so the counters describe the last pass instead of a sum over
        // passes, which would grow with the iteration count.
        thin = halved = remaining = 0;
        for (int32_t f = 0; f < dcm->face_count; ++f) {
            thin += dcm->faces[f].thin_strip_split_point_count;
            halved += dcm->faces[f].split_point_count;
            remaining += (dcm->faces[f].flags & DCM_FACE_REMAINING_INTERSECTION) ? 1 : 0;
        }
        dcm_free(dcm);
        norvane_free(dcm);
    }
    state.counters["faces"] = faces;
    state.counters["points"] = points;
    state.counters["thin_splits"] = thin;
    state.counters["halvings"] = halved;
    state.counters["faces_with_crossings"] = remaining;
    state.counters["s_per_1000_faces"] = benchmark::Counter(
        faces / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_run(benchmark::State &state)
{
    static const nvtest::model_builder builders[] = {nvtest::make_box, nvtest::make_cylinder, nvtest::make_sphere,
                                                     nvtest::make_torus, nvtest::make_square_with_hole,
                                                     nvtest::make_thin_strip};
    static const char *names[] = {"box", "cylinder", "sphere", "torus", "square_with_hole", "thin_strip"};
    const int which = static_cast<int>(state.range(0));
    state.SetLabel(names[which]);
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    norvane_cad *cad = builders[which](context, nvtest::model_options{0.025, true, true});
    // Index 5 is thin_strip, the one model run at size 9.0. Reordering the tables means changing
    // this test too.
    run_default(state, context, cad, which == 5 ? 9.0 : 0.3);
    norvane_context_delete(context);
}
BENCHMARK(BM_run)->DenseRange(0, 5);

// The default run at 0.1 on boundaries of different faces that meet in
// space (one curve given twice, a touch, a real crossing), with curved edges
// sampled by 5 to 316 support vertices: the 3D pass judges every crossing
// pair by the supports.
void BM_run_meeting_boundaries(benchmark::State &state)
{
    static const nvtest::model_builder builders[] = {nvtest::make_unsewn_patches, nvtest::make_pin_touching_box_edge,
                                                     nvtest::make_pin_over_box_edge};
    static const char *names[] = {"unsewn_patches", "pin_touching_box_edge", "pin_over_box_edge"};
    const int which = static_cast<int>(state.range(0));
    state.SetLabel(names[which]);
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    nvtest::model_options options;
    options.curve_support_count = static_cast<int32_t>(state.range(1));
    run_default(state, context, builders[which](context, options), 0.1);
    norvane_context_delete(context);
}
// Nine runs: the first argument picks the model, the second the support count of its curves.
BENCHMARK(BM_run_meeting_boundaries)->ArgsProduct({{0, 1, 2}, {5, 64, 316}});

// The default run on a grid of n x n squares.
void BM_run_grid(benchmark::State &state)
{
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    std::vector<square_origin> origins;
    norvane_cad *cad = make_grid(context, static_cast<int>(state.range(0)), &origins);
    char element_type[8] = "p1";
    const double h = 0.1;
    int32_t faces = 0;
    for (auto _ : state) {
        dcm_context *dcm = nv_new_record<dcm_context>();
        dcm->cad = cad;
        dcm->context = context;
        dcm->element_type = element_type;
        // run_default also sets optimize_thin_strips and DCM_CORRECT_SURFACE_INTERSECTIONS, so its
        // times are not directly comparable with these.
        dcm->options |= DCM_FINAL_RUN;
        int status = cad ? dcm_build(dcm) : -1;
        for (int32_t f = 0; status == 0 && f < dcm->face_count; ++f)
            for (int32_t e = 0; status == 0 && e < dcm->faces[f].edge_count; ++e) {
                dcm->faces[f].edges[e].flags |= DCM_EDGE_ACTIVE;
                // The cast only fits the void pointer parameter; constant_size reads the value
                // through a const pointer.
                status = dcm_integrate_face_edge(&dcm->faces[f].edges[e], constant_size, const_cast<double *>(&h));
            }
        if (status == 0) status = dcm_run(dcm);
        if (status != 0) state.SkipWithError("line mesher failed");
        faces = dcm->face_count;
        dcm_free(dcm);
        norvane_free(dcm);
    }
    state.counters["faces"] = faces;
    state.counters["s_per_1000_faces"] = benchmark::Counter(
        faces / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    norvane_context_delete(context);
}
BENCHMARK(BM_run_grid)->Arg(32);

}  // namespace
