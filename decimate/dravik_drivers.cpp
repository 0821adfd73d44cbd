// The module's driver and its treatments: decimation level by level, gap
// optimisation, null-surface elimination and smoothing.
#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "decimate/dravik_fan.h"
#include "norvane/alloc.h"

namespace {

// The decimation report divides by a literal 3 to print per-round averages, so changing this count
// means changing that line as well.
constexpr int RELOCATION_ROUNDS = 3;
// Passed to dravik_set_error in the place where the edge hash passes __LINE__, so the reported
// position does not shift when this file is edited.
constexpr int32_t LINE_EMPTY_MESH = 98;
constexpr int32_t LINE_SMOOTHING_MEMORY = 9363;
constexpr int SMOOTHING_REPORT_EVERY = 10;

// The level schedule shared by the decimation and the gap optimisation:
// level l works with tolerance (l - 1/2) D and cosine 1 - l delta.
struct schedule {
    // The cosine of the current level is not kept here: it lives in the settings, and next_level
    // lowers it there by delta. The budget stays the same for all levels, while the tolerance
    // grows by step.
    double delta, budget, tolerance, step;
};

// Call this before the first next_level, because delta is derived from the cosine that the
// settings hold at that moment. With a cosine of 0.9, 3 levels and D = 0.2, delta is 0.1, the
// budget 0.6, and the tolerances run 0.1, 0.3, 0.5.
schedule start_schedule(const dravik_settings *s)
{
    const double d = s->level_length;
    return {1.0 - s->level_gap_cos, s->levels * d, d / 2.0, d};
}

// Callers run this after every level, the last one included, so they add delta back once after
// their loop.
void next_level(dravik_settings *s, schedule *sc)
{
    s->level_gap_cos -= sc->delta;
    sc->tolerance += sc->step;
}

int level_angle(const dravik_settings *s)
{
    // The clamp keeps acos defined when repeated subtraction takes the cosine below -1. Adding 0.5
    // before the cast rounds to whole degrees: 0.9 gives 25.84 and prints as 26.
    return static_cast<int>(std::acos(std::clamp(s->level_gap_cos, -1.0, 1.0)) * 180.0 / DRAVIK_PI + 0.5);
}

// ---- Smoothing ----------------------------------------------------------------------

// The mean point a vertex is pulled to.
bool average_point(const dravik_mesh *m, int32_t p, double mean[3])
{
    const dravik_vertex &v = m->vx[p];
    double sum[3] = {0, 0, 0};
    int count = 0;
    auto add = [&](int32_t q) {
        sum[0] += m->vx[q].x, sum[1] += m->vx[q].y, sum[2] += m->vx[q].z;
        ++count;
    };
    if (v.kind == DRAVIK_KIND_REGULAR) {
        dravik_walk_fan(m, nullptr, p, v.ball, [&](int32_t t, int k, uint8_t) {
            // Taking only the corner after p counts each neighbour of a closed fan once, since the
            // corner before p is the next triangle's corner after it.
            add(m->sx[t].v[m->mod3[k + 1]]);
            return true;
        });
    } else if (v.kind == 2) {
        // The first neighbour is taken without testing the kind of its edge, so this relies on
        // `ball` being the triangle where the ridge starts the fan.
        const dravik_triangle &ball = m->sx[v.ball];
        add(ball.v[m->mod3[dravik_corner_of(ball, p) + 1]]);
        int32_t other = 0;
        dravik_walk_fan(m, nullptr, p, v.ball, [&](int32_t t, int k, uint8_t) {
            const dravik_triangle &tri = m->sx[t];
            const int before = m->mod3[k + 1];
            // The edge tested is the one the walk would cross next, so the walk stops before
            // leaving the smooth sector, and the edge's far end is the second neighbour.
            if (tri.edge_kind[before] != DRAVIK_EDGE_SMOOTH || tri.adj[before] == 0) {
                other = tri.v[m->mod3[k + 2]];
                return false;
            }
            return true;
        });
        // Vertex numbers start at 1, so 0 means that no such edge was met. The mean is then the
        // first neighbour alone.
        if (other) add(other);
    } else {
        return false;  // handled by the pass over the triangles
    }
    // Nothing is counted when the walk breaks off at its first triangle. No settings block is
    // passed to the walk, so that records no error, and the caller keeps the vertex in place.
    if (count == 0) return false;
    for (int d = 0; d < 3; ++d) mean[d] = sum[d] / count;
    return true;
}

}  // namespace

// Moves each vertex that has a `ball` by c times the way to its mean point, and returns the
// average signed move as a percentage of dbx. New positions are gathered in `work` and copied back
// only at the end, so the result does not depend on the vertex order. `work` needs nv + 1 entries.
double dravik_smoothing_step(dravik_mesh *m, double (*work)[3], double c)
{
    // Vertices of other kinds average every triangle that holds them: one
    // pass over the triangles gathers those sums, the triangle counts going
    // to the vertices' scratch field.
    for (int32_t p = 1; p <= m->nv; ++p) {
        work[p][0] = work[p][1] = work[p][2] = 0.0;
        m->vx[p].work[2] = 0;
    }
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        for (int k = 0; k < 3; ++k) {
            const int32_t p = tri.v[k];
            const uint8_t kind = m->vx[p].kind;
            if (kind == DRAVIK_KIND_REGULAR || kind == 2) continue;
            ++m->vx[p].work[2];
            for (const int q : {m->mod3[k + 1], m->mod3[k + 2]}) {
                work[p][0] += m->vx[tri.v[q]].x;
                work[p][1] += m->vx[tri.v[q]].y;
                work[p][2] += m->vx[tri.v[q]].z;
            }
        }
    }
    double sum = 0.0;
    int32_t used = 0;
    for (int32_t p = 1; p <= m->nv; ++p) {
        dravik_vertex &v = m->vx[p];
        if (v.ball == 0) continue;
        ++used;
        double mean[3];
        if (v.kind == DRAVIK_KIND_REGULAR || v.kind == 2) {
            if (!average_point(m, p, mean)) mean[0] = v.x, mean[1] = v.y, mean[2] = v.z;
        } else {
            const int32_t n = v.work[2];
            // Each triangle added two corners, hence the 2n. In a closed fan of 4 triangles the 8
            // additions hold each of the 4 neighbours twice; in an open fan the two end neighbours
            // weigh half as much as the inner ones. Without triangles the vertex stays put.
            for (int d = 0; d < 3; ++d) mean[d] = n ? work[p][d] / (2.0 * n) : (&v.x)[d];
        }
        const double step[3] = {mean[0] - v.x, mean[1] - v.y, mean[2] - v.z};
        // c keeps its sign here, so a step with negative c lowers the sum: c = -0.5 over a
        // distance of 0.2 adds -0.1.
        sum += c * std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]);
        work[p][0] = v.x + c * step[0];
        work[p][1] = v.y + c * step[1];
        work[p][2] = v.z + c * step[2];
    }
    for (int32_t p = 1; p <= m->nv; ++p) {
        dravik_vertex &v = m->vx[p];
        // This must be the same test as in the loop above. For a skipped vertex `work` holds zeros
        // or a raw sum of corners, not a position.
        if (v.ball == 0) continue;
        v.x = work[p][0], v.y = work[p][1], v.z = work[p][2];
    }
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    // For example, a sum of 0.5 over 10 vertices with dbx = 2 gives 100 * 0.5 / 20 = 2.5.
    return used ? 100.0 * sum / (used * dbx) : 0.0;
}

void dravik_smoothing(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.3, "   ***** Smoothing (CFM = %lf  --  CFN = %lf) *****\n", s->cfm, s->cfn);
    const double start = nv_wall_clock_seconds();
    const size_t bytes = (static_cast<size_t>(m->nv) + 1) * sizeof(double[3]);
    // Vertices index the array directly from 1 to nv, so entry 0 is allocated but unused.
    auto *work = static_cast<double(*)[3]>(norvane_calloc(static_cast<size_t>(m->nv) + 1, sizeof(double[3])));
    if (!work) {
        dravik_set_error(s, DRAVIK_ERROR_MEMORY, LINE_SMOOTHING_MEMORY,
                         "     error --> not enough memory for %d s-vertices (%ld bytes)\n", m->nv,
                         static_cast<long>(bytes));
        return;
    }
    dravik_log(s, 0.5, "       %ld bytes allocated for %d s-vertices\n", static_cast<long>(bytes), m->nv);
    double sum = 0.0;
    for (int32_t i = 1; i <= s->smoothing_iterations; ++i) {
        // One iteration is two full steps over the mesh, the second starting from the positions
        // the first has written.
        sum += dravik_smoothing_step(m, work, s->cfm) + dravik_smoothing_step(m, work, s->cfn);
        // Iterations after the last multiple of ten still move the mesh but are not reported: with
        // 25 iterations, lines appear at 10 and 20.
        if (i % SMOOTHING_REPORT_EVERY == 0) {
            dravik_log(s, 0.5, "     iteration %3d --> %lf\n", i, sum / SMOOTHING_REPORT_EVERY);
            sum = 0.0;
        }
    }
    norvane_free(work);
    m->t_quality += nv_wall_clock_seconds() - start;
}

// ---- Decimation and gap optimisation ----------------------------------------------------

int32_t dravik_relocation_passes(dravik_mesh *m, dravik_settings *s, double tolerance, double budget,
                                 double *displacement)
{
    const double start = nv_wall_clock_seconds();
    int32_t moves = 0;
    *displacement = 0.0;
    if (!s->relocation) {
        // With relocation switched off the edges are still swapped once, and both the moves and
        // the displacement stay zero.
        dravik_swap_pass(m, s, tolerance);
    } else {
        for (int round = 0; round < RELOCATION_ROUNDS && s->error == 0; ++round) {
            dravik_swap_pass(m, s, tolerance);
            int32_t moved = 0;
            *displacement += dravik_relocate_points_shape(m, s, budget, &moved);
            // Moves add up over the rounds, so a vertex moved in all three counts three times.
            moves += moved;
        }
    }
    m->t_quality += nv_wall_clock_seconds() - start;
    return moves;
}

void dravik_quality_optimization_1(dravik_mesh *m, dravik_settings *s, double tolerance, double budget)
{
    const double start = nv_wall_clock_seconds();
    dravik_log(s, 0.3, "   ***** quality optimization 1 *****\n");
    // The same alternation as in dravik_relocation_passes, but with the gap-driven relocation and
    // without a switch to turn it off.
    for (int round = 0; round < RELOCATION_ROUNDS && s->error == 0; ++round) {
        const int32_t swaps = dravik_swap_pass(m, s, tolerance);
        const double r = dravik_relocate_points_gap(m, s, budget);
        dravik_log(s, 0.5, "     %7d edge swap -- %lf point relocation\n", swaps, r);
    }
    m->t_quality += nv_wall_clock_seconds() - start;
}

void dravik_decimation(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.0, "<<<<<<<<<< DECIMATION >>>>>>>>>>\n");
    schedule sc = start_schedule(s);
    for (int32_t level = 1; level <= s->levels && s->error == 0; ++level) {
        dravik_gap_cap(m, s);
        const int32_t flips = dravik_swap_pass(m, s, sc.tolerance);
        int32_t removed = 0;
        if (s->collapse)
            for (int32_t k = 1;; ++k) {
                // Collapsing repeats at the same tolerance, with k telling the pass its number,
                // until a pass removes nothing or records an error.
                const int32_t made = dravik_collapse_pass(m, s, sc.tolerance, k);
                removed += made;
                if (made == 0 || s->error) break;
            }
        double displacement = 0.0;
        const int32_t moved = dravik_relocation_passes(m, s, sc.tolerance, sc.budget, &displacement);
        dravik_log(s, 0.5, "     %2d -->   %8d flips   %8d removed   %8d moved (%lf)\n", level_angle(s), flips, removed,
                   moved / 3, displacement / 3.0);
        next_level(s, &sc);
    }
    // Takes back the surplus next_level of the last level, so the eliminations below run with that
    // level's cosine and not one step beyond it.
    s->level_gap_cos += sc.delta;
    if (s->collapse && s->error == 0) {
        const int32_t small = dravik_small_vertices_elimination(m, s, s->levels);
        const int32_t three = dravik_3_vertices_elimination(m, s);
        dravik_log(s, 0.5, "                               %8d removed\n", small + three);
    }
}

void dravik_gap_optimization(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.0, "<<<<<<<<<< GAP OPTIMIZATION >>>>>>>>>>\n");
    schedule sc = start_schedule(s);
    for (int32_t level = 1; level <= s->levels && s->error == 0; ++level) {
        dravik_gap_cap(m, s);
        dravik_log(s, 0.5, "     deviation --> %d\n", level_angle(s));
        const int32_t swaps = dravik_swap_pass(m, s, sc.tolerance);
        dravik_log(s, 0.5, "     %7d edge swap\n", swaps);
        // This begins with a swap pass of its own, so each level swaps once more before any point
        // moves.
        dravik_quality_optimization_1(m, s, sc.tolerance, sc.budget);
        next_level(s, &sc);
    }
    s->level_gap_cos += sc.delta;
}

// ---- The driver ---------------------------------------------------------------------------

namespace {

bool analyse(dravik_mesh *m, dravik_settings *s)
{
    // This has to come first: the edge hash takes its chain heads modulo nv, which would divide by
    // zero for a mesh without vertices.
    if (m->nv < 1 || m->ns < 1) {
        dravik_set_error(s, DRAVIK_ERROR_DATA, LINE_EMPTY_MESH, "dravik_s: number of vertices (simplices) %d (%d)\n",
                         m->nv, m->ns);
        return false;
    }
    dravik_initialize_mesh(m, s);
    dravik_set_face_adjacency(m, s);
    if (s->error) return false;
    dravik_set_face_topology(m, s);
    if (s->error) return false;
    dravik_angle_computation(m, s);
    if (s->mode >= 2) dravik_edges_tags_encoding(m, s);
    dravik_surface_computation(m, s);
    dravik_quality_computation(m, s, 0);
    // Supplied normals count only when the mode is non-zero or the surface is planar; in mode 0 on
    // a non-planar surface they are ignored. The flag selects both the ridge step and the later
    // normal step, which must stay a matching pair.
    const bool given = (s->mode != 0 || s->planar) && s->normals_given;
    if (given)
        dravik_ridge_corner_computation(m, s);
    else
        dravik_ridge_corner_dihedral(m, s);
    if (s->error) return false;
    dravik_fixed_entities(m, s);
    if (s->error) return false;
    if (given)
        dravik_normal_corrections(m, s);
    else
        dravik_normal_gap_computation(m, s);
    if (s->error) return false;
    dravik_gap_histogram(m, s, 0);
    dravik_ridge_gap_histogram(m, s);
    return true;
}

// Null surfaces: swaps and 3-vertex eliminations while zero-length edges
// collapse.
void eliminate_null_surfaces(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.0, "<<<<<<<<<< NULL SURFACES ELIMINATION >>>>>>>>>>\n");
    // The swaps and eliminations run at least once, and again after each pass that collapsed
    // something, since a collapse changes the triangles they work on.
    do {
        dravik_null_swap_pass(m, s);
        dravik_null_3_vertices_elimination(m, s);
    } while (s->error == 0 && dravik_null_collapse_pass(m, s) > 0);
}

}  // namespace

void dravik_s(dravik_mesh *m, dravik_settings *s)
{
    if (s->verbosity >= 0.1) dravik_log(s, -1.0, "########## DRAVIK (begin) ##########\n");
    // Both start out zeroed because they are freed on every path, even when no comparison was
    // asked for or the analysis failed.
    dravik_encoding before{}, after{};
    bool stop = false;
    if (s->standalone) {
        dravik_init(m, s);
        if (s->error == 0) dravik_read_mesh(m, s);
        stop = s->error != 0;
    }
    if (!stop && analyse(m, s)) {
        if (s->compare) dravik_mesh_encoding(m, s, &before, 1);
        // One treatment.
        int from_stored = 0;
        // The treatments exclude one another: null surfaces win over smoothing, and smoothing over
        // decimation. Gap optimisation is only a prelude to decimation and is ignored in the other
        // two cases.
        if (s->null_surfaces) {
            eliminate_null_surfaces(m, s);
            dravik_surface_computation(m, s);
            dravik_normal_gap_computation(m, s);
        } else if (s->smoothing) {
            dravik_smoothing(m, s);
            // The vertices have moved, so the surface data and normal gaps computed by the
            // analysis no longer fit and are computed again before the final quality figures.
            dravik_surface_computation(m, s);
            dravik_normal_gap_computation(m, s);
        } else {
            if (s->gap_optimization) {
                dravik_gap_optimization(m, s);
                dravik_quality_computation(m, s, 1);
            }
            dravik_decimation(m, s);
            dravik_interface_normals(m, s);
            from_stored = 1;
        }
        dravik_quality_computation(m, s, from_stored);
        dravik_gap_histogram(m, s, 1);
        if (s->compare) {
            dravik_mesh_encoding(m, s, &after, 2);
            dravik_meshes_comparison(m, s, &before, &after);
        }
        dravik_write_mesh_quality(m, s);
        // Subdivision comes after the quality report, which therefore describes the mesh before
        // it, and ahead of the numbering, which therefore covers its result.
        if (s->p2) {
            dravik_geometry_rectification(m, s);
            dravik_global_subdivision(m, s);
        }
        dravik_number_entities(m);
        // In library mode files go only where the caller said.
        const bool may_write = s->standalone || s->directory[0] != '\0';
        if (!s->p2) {
            if (s->write_pam && may_write) dravik_write_pam_mesh(m, s);
            if (s->write_nastran && may_write) dravik_write_nastran_mesh(m, s);
            if (s->write_vrml && may_write) dravik_write_vrml(m, s);
            // The main mesh file is tied to standalone mode alone; a directory given in library
            // mode enables only the three optional formats above.
            if (s->standalone) dravik_write_mesh(m, s);
        } else if (s->standalone) {
            dravik_write_p2(m, s);
        }
        dravik_mesh_history(m, s);
    }
    // In library mode the mesh stays with the caller, who still needs the result.
    if (s->standalone) dravik_free(m);
    dravik_encoding_free(&before);
    dravik_encoding_free(&after);
    if (s->verbosity >= 0.1) dravik_log(s, -1.0, "########## DRAVIK (end)   ##########\n");
}
