// The triangle mesher's last optimisation stage: up to three cycles of swaps
// and point moves on the linear mesh, the rigid corrections, the final
// quality report and the edge-length statistics.
#include "common/clock.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_optimize.h"
#include "domainmesh/kvtms_sizes.h"

namespace {

constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
constexpr int32_t METRIC_FROM_SURFACE = 1;
// edgesizemax is compared with this value exactly, so "no maximum" must be stored as this same
// constant to switch the length check off.
constexpr double NO_EDGE_SIZE = 1e38;
constexpr int P1_CYCLES = 3;
constexpr int RIGID_CORRECTIONS = 10;
constexpr int32_t STATISTICS_MARK = 4;

bool failed(const tvw *w) { return w->err.status != TVW_OK; }

// The vertices' points, read only by the qualities on the surface.
void surface_points(tvw *w)
{
    if (w->env.metric_flag == METRIC_FROM_SURFACE) kvtms_compute_vertex_xyz(w);
}

// ---- P1-mesh optimisation -----------------------------------------------------------------

struct p1_times {
    double optimization, moves;
};

// Runs one round of swaps, then of point moves. The message shows time summed over the cycles,
// while time_total receives only the new share: calls of 2 s and 1 s print 2, then 3, and add 3 in
// all.
void p1_cycle(tvw *w, int cycle, int32_t length_check, p1_times *times)
{
    kvtms_msh *m = w->msh;
    double start = nv_cpu_clock_seconds();
    Optimize(w, length_check);
    double spent = nv_cpu_clock_seconds() - start;
    times->optimization += spent;
    m->time_total += spent;
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      %d -- Optimize --> %20.6f s\n", cycle, times->optimization);
    // Only elements whose name starts with p have their points moved.
    if (w->env.element[0] != 'p') return;
    start = nv_cpu_clock_seconds();
    MovePoints(w);
    spent = nv_cpu_clock_seconds() - start;
    times->moves += spent;
    m->time_total += spent;
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      %d -- MovePoints --> %20.6f s\n", cycle, times->moves);
}

// The rigid corrections; whether one of them inserted a point.
bool rigid_corrections(tvw *w)
{
    const kvtms_msh *m = w->msh;
    if (!m->rigid_on) return false;
    bool inserted = false;
    int32_t count = 0;
    // Repeats until a round changes nothing, an error occurs or ten rounds are done. The closing
    // message shows the last round's count, so 0 there means the corrections settled.
    for (int k = 0; k < RIGID_CORRECTIONS; ++k) {
        count = kvtms_rigid_correction(w);
        if (count == 0) break;
        inserted = true;
        if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      Correction %d points E %d\n", count, w->env.is);
        if (failed(w)) break;
    }
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      Correction %d points F %d\n", count, w->env.is);
    return inserted;
}

}  // namespace

// The surface points must be ready before the first quality report. An error in a cycle still
// leaves the stage times stored.
void kvtms_p1_mesh_optimization(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< P1-MESH OPTIMIZATION >>>>>>>>>>\n");
    surface_points(w);
    if (failed(w)) return;
    kvtms_p1_mesh_quality(w, 0);
    const int32_t length_check = w->env.edgesizemax != NO_EDGE_SIZE ? 1 : 0;
    p1_times times{0.0, 0.0};
    // An intermediate pass gets a single cycle, and only the final one gets all three.
    const int cycles = w->intermediate_pass == 0 ? P1_CYCLES : 1;
    for (int cycle = 1; cycle <= cycles && !failed(w); ++cycle) p1_cycle(w, cycle, length_check, &times);
    m->time_stage[KVTMS_TIME_OPTIMIZATION] = times.optimization;
    m->time_stage[KVTMS_TIME_SMOOTHING] = times.moves;
    // The moves have displaced vertices, so surface points computed earlier no longer match. This
    // is cleared before the error test so that a failed run does not leave them marked valid.
    m->xyz_valid = 0;
    if (failed(w)) return;
    const double start = nv_cpu_clock_seconds();
    const bool inserted = rigid_corrections(w);
    const double spent = nv_cpu_clock_seconds() - start;
    m->time_stage[KVTMS_TIME_FIELD_POINTS] += spent;
    m->time_total += spent;
    kvtms_p1_mesh_quality(w, inserted ? 0 : 1);
    // A requested length file is written at any verbosity; otherwise the statistics are computed
    // only for the detailed messages.
    if (w->env.length_file)
        kvtms_edge_length_statistics(w, STATISTICS_MARK, 1);
    else if (w->env.verb >= VERB_DETAIL)
        kvtms_edge_length_statistics(w, STATISTICS_MARK, 0);
}
