// The result of a run: the numbering of the kept vertices and triangles, the
// output normals, the quality summary and the run history.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "decimate/dravik_fan.h"
#include "norvane/alloc.h"

namespace {

constexpr int32_t LINE_OUTPUT_NORMALS_MEMORY = 11013;
constexpr int32_t LINE_QUALITY_FILE = 12165;
constexpr double HD_SCALE = 50.0;  // the HD quality of a deviation
constexpr double RUN_NUMBER_SCALE = 50000.0;
constexpr double MEBIBYTE = 1048576.0;

// A triangle is output only if it is active and its three corners are still in use.
bool used_by_triangle(const dravik_mesh *m, const dravik_triangle &t)
{
    return t.active && m->vx[t.v[0]].ball && m->vx[t.v[1]].ball && m->vx[t.v[2]].ball;
}

// A zero-quality triangle is kept only with a neighbour on two of its sides
// at least and three distinct vertices.
bool keeps_degenerate(const dravik_triangle &t)
{
    const bool a = t.adj[0] != 0, b = t.adj[1] != 0, c = t.adj[2] != 0;
    // True when at least two flags are set: with a alone, the pair (b, c) fails, while two flags
    // leave no pair empty.
    const bool two = (a || b) && (b || c) && (a || c);
    return two && t.v[0] != t.v[1] && t.v[1] != t.v[2] && t.v[0] != t.v[2];
}

}  // namespace

int32_t dravik_run_number(const dravik_settings *s)
{
    // Adding 0.5 before truncation rounds to the nearest integer for non-negative values: a
    // product of 0.002 gives 100. The number goes into the file names.
    return static_cast<int32_t>(s->levels * s->level_length * RUN_NUMBER_SCALE + 0.5);
}

// Gives kept entities consecutive numbers from 1 and the rest 0; vertices with balls 5, 0 and 7
// get 1, 0 and 2. Degenerate triangles must be dropped before the triangles are numbered, or the
// numbers would have holes.
void dravik_number_entities(dravik_mesh *m)
{
    int32_t n = 0;
    for (int32_t v = 1; v <= m->nv; ++v) m->vx[v].number = m->vx[v].ball ? ++n : 0;
    m->nv_out = n;
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        // The test reads only the triangle's own links and corners, so dropping one triangle does
        // not affect the decision on another.
        if (tri.active && tri.surface == 0.0 && !keeps_degenerate(tri)) tri.active = 0;
    }
    n = 0;
    for (int32_t t = 1; t <= m->ns; ++t) m->sx[t].number = used_by_triangle(m, m->sx[t]) ? ++n : 0;
    m->ns_out = n;
}

// Builds a table of normals numbered from 1, with one row for each smooth sector met around a
// vertex, and redirects the triangles' nrm to it. After that nrm no longer indexes m->gy, so
// dravik_write_mesh_quality has to run earlier. The caller receives the table, or null with an
// error set and nrm unchanged.
double (*dravik_output_normals(dravik_mesh *m, dravik_settings *s, int32_t *count))[3]
{
    *count = 0;
    // The first pass finds an upper bound: one row per vertex plus one per non-smooth crossing.
    // The second pass may use fewer, as the first triangle opens just one row even if its crossing
    // was counted.
    int64_t needed = 0;
    for (int32_t v = 1; v <= m->nv; ++v) {
        if (m->vx[v].ball <= 0) continue;
        ++needed;
        dravik_walk_fan(m, nullptr, v, m->vx[v].ball, [&](int32_t, int, uint8_t crossed) {
            needed += crossed != DRAVIK_EDGE_SMOOTH;
            return true;
        });
    }
    const int64_t bytes = (needed + 1) * static_cast<int64_t>(sizeof(double[3]));
    // The limit keeps row numbers within int32_t, and the extra row is the unused row 0. Cleared
    // memory leaves a zero normal where a corner has no valid record.
    auto *table = needed < INT32_MAX ? static_cast<double(*)[3]>(norvane_calloc(static_cast<size_t>(needed) + 1,
                                                                               sizeof(double[3])))
                                     : nullptr;
    if (!table) {
        dravik_set_error(s, DRAVIK_ERROR_MEMORY, LINE_OUTPUT_NORMALS_MEMORY,
                         "     error --> not enough memory for %d normals (%ld bytes)\n", static_cast<int>(needed),
                         static_cast<long>(bytes));
        return nullptr;
    }
    dravik_log(s, 0.5, "       %ld bytes (%7.2f Mbytes) allocated for %d normals\n", static_cast<long>(bytes),
               static_cast<double>(bytes) / MEBIBYTE, static_cast<int>(needed));
    int32_t n = 0;
    for (int32_t v = 1; v <= m->nv; ++v) {
        if (m->vx[v].ball <= 0) continue;
        bool first = true;
        dravik_walk_fan(m, nullptr, v, m->vx[v].ball, [&](int32_t t, int k, uint8_t crossed) {
            dravik_triangle &tri = m->sx[t];
            if (first || crossed != DRAVIK_EDGE_SMOOTH) {
                ++n;
                // The old index has to be read before nrm is overwritten below, since it still
                // refers to m->gy.
                const int32_t r = tri.nrm[k];
                if (m->gy && r >= 1 && r <= m->nn) {
                    table[n][0] = m->gy[r].x, table[n][1] = m->gy[r].y, table[n][2] = m->gy[r].z;
                }
                first = false;
            }
            tri.nrm[k] = n;
            return true;
        });
    }
    *count = n;
    return table;
}

// Reduces the active triangles to minima, maxima and averages in m->quality and, in a standalone
// run, writes the worst values at each vertex to a file.
void dravik_write_mesh_quality(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    dravik_log(s, 0.0, "<<<<<<<<<< WRITE MESH QUALITY >>>>>>>>>>\n");
    const size_t bytes = (static_cast<size_t>(m->nv) + 1) * sizeof(double[3]);
    auto *per_vertex = static_cast<double(*)[3]>(norvane_malloc(bytes));
    // Running out of memory here gives only a warning; m->quality and the writing time keep their
    // previous values.
    if (!per_vertex) {
        dravik_log(s, -1.0, "     warning --> not enough memory for %d s-vertices (%ld bytes)\n", m->nv,
                   static_cast<long>(bytes));
        return;
    }
    dravik_log(s, 0.5, "       %ld bytes (%7.2f Mbytes) allocated for %d s-vertices\n", static_cast<long>(bytes),
               static_cast<double>(bytes) / MEBIBYTE, m->nv);
    // The columns hold the smallest gap, the smallest shape quality and the largest deviation,
    // starting from the neutral values for those comparisons.
    for (int32_t v = 0; v <= m->nv; ++v) per_vertex[v][0] = 1.0, per_vertex[v][1] = 1.0, per_vertex[v][2] = 0.0;
    double shape_min = 1.0, shape_sum = 0.0, hd_max = 0.0, hd_sum = 0.0, gap_min = 1.0, gap_sum = 0.0;
    int32_t counted = 0;
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        ++counted;
        double g = 1.0;
        for (int k = 0; k < 3; ++k) {
            const int32_t r = tri.nrm[k];
            // A corner without a normal record counts as a perfect gap of 1.
            const double gk = m->gy && r >= 1 && r <= m->nn ? m->gy[r].gap : 1.0;
            per_vertex[tri.v[k]][0] = std::min(per_vertex[tri.v[k]][0], gk);
            g = std::min(g, gk);
        }
        // Each triangle contributes its worst corner, both to the minimum and to the average.
        gap_min = std::min(gap_min, g);
        gap_sum += g;
        const double q = tri.surface * DRAVIK_QUALITY_SCALE, hd = HD_SCALE * tri.deviation;
        shape_min = std::min(shape_min, q);
        shape_sum += q;
        hd_max = std::max(hd_max, hd);
        hd_sum += hd;
        for (int k = 0; k < 3; ++k) {
            per_vertex[tri.v[k]][1] = std::min(per_vertex[tri.v[k]][1], q);
            per_vertex[tri.v[k]][2] = std::max(per_vertex[tri.v[k]][2], hd);
        }
    }
    // Avoids a division by zero on an empty mesh, which reports averages of 0 while the minima
    // stay at 1.
    const double c = counted ? static_cast<double>(counted) : 1.0;
    m->quality[0] = shape_min;
    m->quality[1] = counted ? shape_sum / c : 0.0;
    m->quality[2] = hd_max;
    m->quality[3] = counted ? hd_sum / c : 0.0;
    m->quality[4] = gap_min;
    m->quality[5] = counted ? gap_sum / c : 0.0;
    if (s->standalone) {
        const bool named = s->smoothing ? dravik_file_name(s, "%s%s_s.qual.BB", s->directory, s->input_name)
                                        : dravik_file_name(s, "%s%s_h%d.qual.BB", s->directory, s->input_name,
                                                           dravik_run_number(s));
        FILE *file = named ? std::fopen(s->file_name, "w") : nullptr;
        dravik_log(s, 0.3, "   ***** write mesh BB -- %s *****\n", s->file_name);
        if (!file) {
            // Without a file name nothing was opened, and no file error is added here.
            if (named) dravik_set_error(s, DRAVIK_ERROR_FILE, LINE_QUALITY_FILE, "   error --> file %s not found\n", s->file_name);
        } else {
            int32_t used = 0;
            // The header states the number of rows, so the vertices are counted first with the
            // same test as in the writing loop.
            for (int32_t v = 1; v <= m->nv; ++v) used += m->vx[v].ball != 0;
            bool ok = std::fprintf(file, "3 4 1 1 1 1 %d 2\n", used) > 0;
            // Writing stops at the first failure. Shape quality comes before gap, unlike the
            // column order in memory, and kind is printed as a signed byte, so 255 would appear as
            // -1.
            for (int32_t v = 1; v <= m->nv && ok; ++v)
                if (m->vx[v].ball)
                    ok = std::fprintf(file, "%1.17e %1.17e %1.17e %d\n", per_vertex[v][1], per_vertex[v][0],
                                      per_vertex[v][2], static_cast<int>(static_cast<int8_t>(m->vx[v].kind))) > 0;
            // fclose comes first in the condition so that the file is closed even after a failed
            // write; it can also report buffered data that could not be written.
            if (std::fclose(file) != 0 || !ok)
                dravik_set_error(s, DRAVIK_ERROR_FILE, LINE_QUALITY_FILE, "   error --> file %s not written\n",
                                 s->file_name);
        }
    }
    norvane_free(per_vertex);
    m->t_writing += nv_wall_clock_seconds() - start;
}

// Logs the summary of the run from the timers and from m->quality, so the quality pass has to come
// first for its figures to be current.
void dravik_mesh_history(dravik_mesh *m, dravik_settings *s)
{
    if (!(s->verbosity > 0.0) || !s->log) return;
    const int32_t error = s->error;  // the history's name never fails the run
    if (!dravik_file_name(s, "%s%s_h%d.mesh", s->directory, s->input_name, dravik_run_number(s))) s->error = error;
    int32_t points = 0, triangles = 0;
    for (int32_t v = 1; v <= m->nv; ++v) points += m->vx[v].ball > 0;
    for (int32_t t = 1; t <= m->ns; ++t) triangles += used_by_triangle(m, m->sx[t]);
    // The first total covers the processing phases; the second adds reading and writing and is the
    // base of the percentages.
    const double ht = m->t_topology + m->t_geometry + m->t_quality + m->t_removal + m->t_comparison;
    const double tt = ht + m->t_reading + m->t_writing;
    auto share = [tt](double seconds) { return tt > 0.0 ? 100.0 * seconds / tt : 0.0; };
    dravik_log(s, 0.0, "<<<<<<<<<< MESH HISTORY >>>>>>>>>>\n");
    dravik_log(s, 0.0, "MESH           -->  %s %d points, %d triangles\n", s->file_name, points, triangles);
    dravik_log(s, 0.0, "MEMORY         -->  %ld bytes (%7.2f Mbytes)\n", static_cast<long>(m->memory),
               m->memory / MEBIBYTE);
    if (!s->smoothing) {
        // The integer division truncates to whole percents: 333 of 1000 points gives 33 and so 67
        // percent removed. The 64-bit product keeps 100 * points from overflowing on large meshes.
        const double by_points = 100.0 - (m->nv ? (100 * static_cast<int64_t>(points)) / m->nv : 0);
        const double by_triangles = 100.0 - (m->ns ? (100 * static_cast<int64_t>(triangles)) / m->ns : 0);
        // Reports the smaller of the two reductions.
        dravik_log(s, 0.0, "DECIMATION     -->  %5.2f%%\n", std::min(by_points, by_triangles));
    }
    dravik_log(s, 0.0, "GAP   QUALITY  -->  minimum %lf, average %lf\n", m->quality[4], m->quality[5]);
    dravik_log(s, 0.0, "SHAPE QUALITY  -->  minimum %lf, average %lf\n", m->quality[0], m->quality[1]);
    if (!s->smoothing) {
        dravik_log(s, 0.0, "HD    QUALITY  -->  maximum %lf, average %lf\n", m->quality[2], m->quality[3]);
        const double removed = m->ns - triangles;
        // Triangles removed per second of processing time, then of total time; a zero total gives
        // 0 instead of a division by zero.
        dravik_log(s, 0.0, "SPEED          -->  %d (%d) triangles / second\n",
                   ht > 0.0 ? static_cast<int>(removed / ht) : 0, tt > 0.0 ? static_cast<int>(removed / tt) : 0);
    }
    dravik_log(s, 0.0, "CPU TIME       --> %8.2f s (HT)   -- %8.2f s (TT)\n", ht, tt);
    const char *rule = "   -------------------------------------------------\n";
    dravik_log(s, 0.0, "%s", rule);
    dravik_log(s, 0.0, "   Mesh Reading                --> %8.2f   %4.1f\n", m->t_reading, share(m->t_reading));
    dravik_log(s, 0.0, "   Topology Setting            --> %8.2f   %4.1f\n", m->t_topology, share(m->t_topology));
    dravik_log(s, 0.0, "   Geometry Setting            --> %8.2f   %4.1f\n", m->t_geometry, share(m->t_geometry));
    dravik_log(s, 0.0, "   Quality Optimization        --> %8.2f   %4.1f\n", m->t_quality, share(m->t_quality));
    // The removal and comparison lines depend on the settings, but their times are part of the
    // totals either way.
    if (!s->smoothing && s->collapse)
        dravik_log(s, 0.0, "   Edges Removal               --> %8.2f   %4.1f\n", m->t_removal, share(m->t_removal));
    if (s->compare)
        dravik_log(s, 0.0, "   Meshes Comparison           --> %8.2f   %4.1f\n", m->t_comparison,
                   share(m->t_comparison));
    dravik_log(s, 0.0, "   Mesh Writing                --> %8.2f   %4.1f\n", m->t_writing, share(m->t_writing));
    dravik_log(s, 0.0, "%s", rule);
}
