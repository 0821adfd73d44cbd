// The gradation between passes on a box meshed at 0.01 (about 10^5 nodes):
// the whole step (edge list, sweeps, marks) isotropic and anisotropic, from
// sizes of 0.2 everywhere with one corner at 0.001, with the sweeps made and
// the largest violation left as counters; and the two volume mesher
// stand-ins on the same nodes: the tetrahedra of the node cloud and the
// proximity sizes of the surface mesh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "norvane/context.h"
#include "norvane/kelvo.h"
#include "norvane/mesh.h"
#include "norvane/proximity.h"
#include "norvane/tarnel.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/session_process.h"
#include "sizing/aniso.h"
#include "sizing/gradation.h"
#include "sizing/volume_sizes.h"
#include "support/models.h"

namespace {

// The size reaches the session through std::to_string, which writes six decimals (0.010000), so a
// much smaller value would lose digits.
constexpr double mesh_size = 0.01;

// Sweeps counted from the messages: isotropic, anisotropic.
int count_sweeps(norvane_message *message, void *user_data)
{
    // Starting from null lets both tests below be skipped when no text is delivered.
    const char *text = nullptr;
    norvane_message_get_text(message, &text);
    long *sweeps = static_cast<long *>(user_data);
    // The count rests on the wording of the message: if that text changes, the sweep counters drop
    // to zero without any error.
    if (text && std::strstr(text, "Gradate iso : iter")) ++sweeps[0];
    if (text && std::strstr(text, "Gradate aniso : iter")) ++sweeps[1];
    return 0;
}

// The box meshed once in one pass.
struct meshed_box {
    norvane_context *context = nullptr;
    norvane_tarnel_session *session = nullptr;
    // The untouched starting sizes, one per model node, copied back before every gradation run.
    std::vector<aniso_size> start;
    long sweeps[2] = {0, 0};
    int status = 0;
    meshed_box()
    {
        context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        // The callback keeps a pointer to this object's own array, so the object must stay at its
        // address while the context lives. The single static instance in box() ensures that.
        norvane_context_set_message_callback(context, count_sweeps, sweeps);
        session = norvane_tarnel_session_new(context);
        norvane_tarnel_set_cad(session, nvtest::make_box(context, {}));
        norvane_tarnel_set_param(session, "physical_size_mode", "global");
        norvane_tarnel_set_param(session, "geometric_size_mode", "none");
        norvane_tarnel_set_param(session, "global_physical_size", std::to_string(mesh_size).c_str());
        norvane_tarnel_set_param(session, "max_number_of_threads", "8");
        session->process = tarnel_process_new(context);
        session->process->cad_model->cad = session->cad;
        // Each step runs only if the one before returned 0, so status keeps the first failure,
        // which BM_Gradation checks before it starts.
        status = tarnel_set_process_params(session);
        if (!status) status = tarnel_process_cad_build(session->process->cad_model);
        if (!status) status = build_periodicity(session->process->cad_model);
        if (!status) status = tarnel_check_global_sizes(session->process);
        if (!status) status = process_generate_mesh(session->process);
        tarnel_process_cad *m = model();
        for (int32_t k = 0; k < m->node_count; ++k) {
            aniso_size r;
            aniso_set_isotropic(&r, 0.2);
            start.push_back(r);
        }
        // The jump from 0.2 to 0.001 gives the gradation real work: at a slope of log 1.2, about
        // 0.182, a size needs a distance of about 0.199 / 0.182 = 1.09 to climb back to 0.2.
        aniso_set_isotropic(&start[0], 0.001);  // the corner (0, 0, 0)
        // Raised only after meshing, so the mesh run above keeps its own level. The gradation's
        // messages are what count_sweeps reads.
        session->process->verbose = 4;
    }
    // The process is freed first and its pointer cleared, so the session is not deleted while
    // holding a dangling one. The context goes last because the session was created from it.
    ~meshed_box()
    {
        tarnel_process_free(session->process);
        session->process = nullptr;
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
    }
    tarnel_process_cad *model() const { return session->process->cad_model; }
    tarnel_process_params *params() const { return session->process->params; }
};

meshed_box &box()
{
    // Built on the first call and shared by all three benchmarks. Each calls box() before its
    // timed loop, so meshing is never part of a measured time.
    static meshed_box shared;
    return shared;
}

// The largest excess of an edge of the face meshes over the bound, relative
// to the larger size.
double largest_violation(const tarnel_process_cad *m, bool aniso)
{
    // The bound allows two sizes on an edge of length d to differ by at most L * d.
    const double L = m->process->params->log_gradation;
    double worst = 0;
    for (int32_t i = 0; i < m->face_count; ++i) {
        const process_face *face = m->faces[i];
        const face_mesh_store &st = face->mesh_store;
        for (int32_t e = 0; e < st.kept_element_count; ++e) {
            const int32_t *r = st.elements + 6 * e;
            // Corners are in r[1] to r[3] as local indices counted from 1, which node_indices
            // turns into model nodes. The modulo closes the triangle: k = 2 pairs r[3] with r[1].
            // An edge shared by two triangles is visited twice, which does not alter a maximum.
            for (int k = 0; k < 3; ++k) {
                const int32_t a = face->node_indices[r[1 + k] - 1], b = face->node_indices[r[1 + (k + 1) % 3] - 1];
                const double *p = m->node_coordinates + 3 * a, *q = m->node_coordinates + 3 * b;
                const double d = std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                                           (p[2] - q[2]) * (p[2] - q[2]));
                // The isotropic run keeps its size in dir1[0] and the anisotropic one in h[0].
                // Only the first of the anisotropic sizes is compared.
                const double ha = aniso ? m->node_sizes[a].h[0] : m->node_sizes[a].dir1[0];
                const double hb = aniso ? m->node_sizes[b].h[0] : m->node_sizes[b].dir1[0];
                // With sizes 0.2 and 0.001 on an edge of 0.01 this is (0.199 - 0.0018) / 0.2,
                // about 0.99. Edges within the bound give zero or less and leave worst at 0.
                worst = std::max(worst, (std::fabs(ha - hb) - L * d) / std::max(ha, hb));
            }
        }
    }
    return worst;
}

void BM_Gradation(benchmark::State &state)
{
    const bool aniso = state.range(0) != 0;
    meshed_box &b = box();
    if (b.status) {
        state.SkipWithError("meshing failed");
        return;
    }
    tarnel_process_cad *m = b.model();
    tarnel_process_params *P = b.params();
    P->gradation = 1.2;
    // Both fields are set together because the logarithm is stored separately, and
    // largest_violation reads only that one.
    P->log_gradation = std::log(1.2);
    // The parameters belong to the shared box, so the flag has to be cleared as well as set, or
    // the isotropic case could inherit it from an earlier run.
    if (aniso)
        P->param_options |= PROCESS_PARAM_ANISOTROPIC;
    else
        P->param_options &= ~uint32_t(PROCESS_PARAM_ANISOTROPIC);
    long iso_sweeps = 0, aniso_sweeps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Gradation changes the node sizes in place. Without this copy the second iteration would
        // start from sizes already graded and have little left to do.
        std::copy(b.start.begin(), b.start.end(), m->node_sizes);
        // The isotropic run expects the plain size in dir1[0], so that field of the copied record
        // is overwritten with h[0].
        if (!aniso)
            for (int32_t k = 0; k < m->node_count; ++k) m->node_sizes[k].dir1[0] = b.start[k].h[0];
        // Cleared for each iteration, so the counters report the sweeps of the last run and not a
        // sum.
        b.sweeps[0] = b.sweeps[1] = 0;
        state.ResumeTiming();
        if (model_gradation(m) != 0) {
            state.SkipWithError("gradation failed");
            break;
        }
        iso_sweeps = b.sweeps[0];
        aniso_sweeps = b.sweeps[1];
    }
    state.counters["nodes"] = m->node_count;
    state.counters["iso_sweeps"] = static_cast<double>(iso_sweeps);
    state.counters["aniso_sweeps"] = static_cast<double>(aniso_sweeps);
    // Measured after the loop, on the sizes the last iteration left.
    state.counters["violation"] = largest_violation(m, aniso);
}

// The nodes as the volume mesher gets them, and the surface mesh as the
// proximity session gets it.
void BM_VolumeTetrahedra(benchmark::State &state)
{
    meshed_box &b = box();
    // A context of its own keeps this session's messages away from the sweep counter attached to
    // the box's context.
    norvane_context *context = norvane_context_new();
    norvane_mesh *cloud = nullptr;
    volume_point_mesh(b.model(), context, &cloud);
    int32_t tetrahedra = 0;
    for (auto _ : state) {
        // Session creation, meshing and deletion are all inside the timed loop. The point mesh is
        // built once outside it and reused.
        norvane_kelvo_session *session = norvane_kelvo_session_new(context);
        norvane_kelvo_set_surface_mesh(session, cloud);
        if (norvane_kelvo_mesh_before_boundary_integrity(session) != 0) state.SkipWithError("meshing failed");
        norvane_mesh *volume = nullptr;
        norvane_kelvo_get_mesh(session, &volume);
        norvane_mesh_get_tetrahedron_count(volume, &tetrahedra);
        norvane_mesh_delete(volume);
        norvane_kelvo_session_delete(session);
    }
    state.counters["vertices"] = b.model()->node_count;
    state.counters["tetrahedra"] = tetrahedra;
    norvane_context_delete(context);
}

void BM_ProximitySizes(benchmark::State &state)
{
    meshed_box &b = box();
    norvane_context *context = norvane_context_new();
    norvane_mesh *surface = norvane_mesh_new_in_memory(context);
    proximity_surface_mesh(b.model(), surface);
    int32_t triangles = 0;
    // The triangle count is taken from the input once, before timing, since the loop only reads
    // sizes off this surface.
    norvane_mesh_get_triangle_count(surface, &triangles);
    for (auto _ : state) {
        norvane_proximity_session *session = norvane_proximity_session_new(context);
        norvane_proximity_set_surface_mesh(session, surface);
        if (norvane_proximity_compute(session) != 0) state.SkipWithError("proximity failed");
        norvane_proximity_session_delete(session);
    }
    state.counters["vertices"] = b.model()->node_count;
    state.counters["triangles"] = triangles;
    norvane_context_delete(context);
}

}  // namespace

// The argument is the anisotropy switch: 0 runs the isotropic gradation, 1 the anisotropic one.
BENCHMARK(BM_Gradation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VolumeTetrahedra)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ProximitySizes)->Unit(benchmark::kMillisecond)->Iterations(3);
