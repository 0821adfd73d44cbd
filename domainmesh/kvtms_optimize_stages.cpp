// The triangle mesher's first two optimisation stages: the swaps on the
// mesh of the boundary points, and the collapse and split cycles after the
// field points.
#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_optimize.h"
#include "domainmesh/kvtms_sizes.h"

namespace {

constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
constexpr int32_t METRIC_FROM_SURFACE = 1;
constexpr double NO_EDGE_SIZE = 1e38;
constexpr int FIELD_OPTIMIZATION_CYCLES = 20;
// Split points are tried at k/16 along the edge, k = 1..15.
constexpr int SPLIT_POSITIONS = 16;
constexpr double SPLIT_FIRST_POSITION = 0.5;
constexpr int LINE_SPLIT_MEMORY[3] = {11567, 11621, 11675};

bool in_domain(const kvtms_msh *m, const kvtms_triangle &t) { return t.ref >= 1 && t.ref <= m->nsd; }

bool failed(const tvw *w) { return w->err.status != TVW_OK; }

bool boundary_mark(int32_t f)
{
    return f == KVTMS_FLAG_KIND1 || f == KVTMS_FLAG_KIND2 || f == KVTMS_FLAG_OTHER;
}

// The vertices' points, read only by the qualities on the surface.
void surface_points(tvw *w)
{
    if (w->env.metric_flag == METRIC_FROM_SURFACE) kvtms_compute_vertex_xyz(w);
}

// The squared relative length of (p, q) with the points' parameters, and
// the squared 3D length in *len3.
double relative_length2(tvw *w, int32_t p, int32_t q, double *len3)
{
    const kvtms_msh *m = w->msh;
    double up[2], uq[2];
    kvtms_vertex_parameters(m, p, up);
    kvtms_vertex_parameters(m, q, uq);
    return set_length2_xyz_select(w, w->env.is, p, q, up, uq, m->vx[p].h, m->vx[q].h, len3);
}

// ---- Field-point optimisation ---------------------------------------------------------

struct cycle_counts {
    int32_t attempts, collapses, inserted;
};

// Collapses the edges shorter than `edgelengthmin`, at most one per
// triangle visited.
void collapse_pass(tvw *w, cycle_counts *counts)
{
    kvtms_msh *m = w->msh;
    const double shortest2 = w->env.edgelengthmin * w->env.edgelengthmin;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!in_domain(m, m->sx[t])) continue;
        for (int i = 0; i < 3; ++i) {
            const int32_t p = m->sx[t].v[i], q = m->sx[t].v[(i + 1) % 3];
            if (p >= q || (p <= m->nbv + 4 && q <= m->nbv + 4)) continue;
            double len3 = 0;
            if (!(relative_length2(w, p, q, &len3) < shortest2)) continue;
            counts->attempts += 1;
            const int32_t r = kvtms_collapse_edge(w, p, q);
            if (failed(w)) return;
            if (r != 0) {
                counts->collapses += 1;
                break;
            }
        }
    }
}

// The relative lengths from the edge's ends to the vertex `nv`.
void lengths_to_new_vertex(tvw *w, int32_t p, int32_t q, double *rp, double *rq, double *lp, double *lq)
{
    const kvtms_msh *m = w->msh;
    const int32_t v = m->nv;
    double up[2], uq[2], uv[2];
    kvtms_vertex_parameters(m, p, up);
    kvtms_vertex_parameters(m, q, uq);
    kvtms_vertex_parameters(m, v, uv);
    *rp = std::sqrt(set_length2_xyz_select(w, w->env.is, p, v, up, uv, m->vx[p].h, m->vx[v].h, lp));
    *rq = std::sqrt(set_length2_xyz_select(w, w->env.is, q, v, uq, uv, m->vx[q].h, m->vx[v].h, lq));
}

// Creates the split point of (p, q) (3D length squared L3) at the position
// that balances its relative lengths to both ends; false when the stage
// must end (code 2).
bool create_split_point(tvw *w, int32_t p, int32_t q, int edge, double L3, cycle_counts *counts)
{
    kvtms_msh *m = w->msh;
    if (m->nv + 1 > m->vcap) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_SPLIT_MEMORY[edge], TVW_ERR_MEMORY, "      error insufficient memory!\n");
        return false;
    }
    m->nv += 1;
    kvtms_vertex &v = m->vx[m->nv];
    v = kvtms_vertex{};
    v.w = 1.0;
    v.prev = p;
    v.next = q;
    m->ilast = p;
    const kvtms_vertex &a = m->vx[p], &b = m->vx[q];
    auto place = [&](double s) {
        const double point[2] = {(1 - s) * a.x + s * b.x, (1 - s) * a.y + s * b.y};
        return kvtms_new_vertex_at_point(w, point);
    };
    double best_s = SPLIT_FIRST_POSITION, best_ratio = 0.0, rp, rq, lp, lq;
    for (int k = 1; k < SPLIT_POSITIONS; ++k) {
        const double s = static_cast<double>(k) / SPLIT_POSITIONS;
        if (!place(s)) continue;
        lengths_to_new_vertex(w, p, q, &rp, &rq, &lp, &lq);
        const double ratio = std::min(rp, rq) / std::max(rp, rq);
        if (ratio > best_ratio) {
            best_ratio = ratio;
            best_s = s;
        }
    }
    const int located = place(best_s);
    lengths_to_new_vertex(w, p, q, &rp, &rq, &lp, &lq);
    if (!located || lp > L3 || lq > L3) {
        m->nv -= 1;
        return true;
    }
    counts->inserted += 1;
    return true;
}

// Plans a point on every edge too long in 3D or in the sizes; the points
// are created now and put on their edges after the pass.
void split_pass(tvw *w, cycle_counts *counts)
{
    kvtms_msh *m = w->msh;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!in_domain(m, m->sx[t]) || !(m->sx[t].quality > 0)) continue;
        for (int i = 0; i < 3; ++i) {
            const kvtms_triangle &x = m->sx[t];
            const int32_t p = x.v[i], q = x.v[(i + 1) % 3], n = x.adj[(i + 2) % 3];
            if (p >= q || n == 0 || !in_domain(m, m->sx[n])) continue;
            double L3 = 0;
            const double rel2 = relative_length2(w, p, q, &L3);
            const double H = std::max(m->vx[p].h, m->vx[q].h);
            const bool too_long_3d = L3 > m->edgesizemax2;
            const bool too_long = L3 > H * H && rel2 > m->edgelengthmax2 && p > m->nbv && q > m->nbv;
            if (!too_long_3d && !too_long) continue;
            if (!create_split_point(w, p, q, i, L3, counts)) return;
        }
    }
}

// Steps of a cycle after the passes: the report line, the planned points
// put in place, the swaps.
void place_split_points(tvw *w, int32_t first)
{
    kvtms_msh *m = w->msh;
    for (int32_t v = first; v <= m->nv && !failed(w); ++v) kvtms_insert_vertex_on_edge(w, v);
}

void prepare_field_optimization(tvw *w)
{
    kvtms_msh *m = w->msh;
    m->visit_stamp = 0;
    m->collapse_count = m->split_count = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        m->sx[t].cavity_pos = 0;
        if (in_domain(m, m->sx[t])) kvtms_triangle_surface_quality(w, t);
    }
}

void field_optimization_cycles(tvw *w)
{
    kvtms_msh *m = w->msh;
    for (int r = 1; r <= FIELD_OPTIMIZATION_CYCLES; ++r) {
        cycle_counts counts{0, 0, 0};
        collapse_pass(w, &counts);
        if (failed(w)) return;
        const int32_t first = m->nv + 1;
        split_pass(w, &counts);
        if (failed(w)) return;
        if (w->env.verb >= VERB_DETAIL)
            tvw_sendf(w, 0, "      %d --> %d(%d) << 1 -- %d >> 1\n", r, counts.attempts, counts.collapses,
                      counts.inserted);
        place_split_points(w, first);
        if (failed(w)) return;
        m->collapse_count += counts.collapses;
        m->split_count += counts.inserted;
        Optimize(w, 1);
        if (!kvtms_field_cycle_continues(r, counts.inserted, counts.collapses)) return;
    }
}

}  // namespace

int kvtms_field_cycle_continues(int32_t cycle, int32_t inserted, int32_t collapsed)
{
    return cycle < FIELD_OPTIMIZATION_CYCLES && inserted != 0 && collapsed < inserted;
}

void kvtms_empty_mesh_optimization(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< EMPTY-MESH OPTIMIZATION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    surface_points(w);
    if (failed(w)) return;
    kvtms_p1_mesh_quality(w, 0);
    Optimize(w, 0);
    for (int32_t t = 1; t <= m->nt; ++t) {
        kvtms_triangle &x = m->sx[t];
        if (x.mark == -1) continue;
        for (int i = 0; i < 3; ++i)
            if (!boundary_mark(x.flag[i])) x.flag[i] = KVTMS_FLAG_FREE;
    }
    const double spent = nv_cpu_clock_seconds() - start;
    m->time_stage[KVTMS_TIME_OPTIMIZATION] = spent;
    m->time_total += spent;
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      0 -- Optimize --> %20.6f s\n", spent);
    m->xyz_valid = 0;
}

void kvtms_field_points_insertion_optimization(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.metric_flag == 0) return;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< FIELD POINTS INSERTION (OPTIMIZATION) >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    prepare_field_optimization(w);
    const int32_t interpol_flag = w->env.interpol_flag;
    w->env.interpol_flag = 1;
    if (!failed(w)) field_optimization_cycles(w);
    w->env.interpol_flag = interpol_flag;
    const double spent = nv_cpu_clock_seconds() - start;
    m->time_stage[KVTMS_TIME_FIELD_POINTS] = spent;
    m->time_total += spent;
}
