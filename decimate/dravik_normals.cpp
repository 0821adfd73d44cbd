// NORMAL-GAP COMPUTATION in its two forms, the gap histograms and the ridge
// tangents.
//
// Corners of one vertex share one normal within each smooth sector of its fan
// (the triangles between two ridge crossings).  The gap of a normal is the
// smallest cosine between it and the unit normals of its triangles.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "decimate/dravik_fan.h"
#include "norvane/alloc.h"

namespace {

constexpr int32_t LINE_NORMALS_MEMORY = 4139;
constexpr float UNSET_GAP = -1.1f;  // below every cosine
constexpr int GAP_BINS = 11;
constexpr double BAR_WIDTH = 30.0;

void banner(const dravik_settings *s) { dravik_log(s, 0.0, "<<<<<<<<<< NORMAL-GAP COMPUTATION >>>>>>>>>>\n"); }

double dot_normal(const dravik_normal &n, const double v[3]) { return n.x * v[0] + n.y * v[1] + n.z * v[2]; }

// Normals are numbered from 1, so 0 stands for a corner without one. While nn is 0 every number is
// refused, which keeps compute_gaps away from gy after an allocation in
// dravik_normal_gap_computation has failed.
bool valid_normal(const dravik_mesh *m, int32_t k) { return k >= 1 && k <= m->nn; }

// Each normal's gap: the smallest cosine with its triangles (1 for a
// triangle of zero surface).
void compute_gaps(dravik_mesh *m, dravik_settings *s)
{
    // Each gap restarts at 1, the largest cosine, so that the min below can only lower it. Values
    // stored earlier are lost, a cap set by dravik_gap_cap among them. A normal that no counted
    // triangle uses keeps 1.
    for (int32_t k = 1; k <= m->nn; ++k) m->gy[k].gap = 1.0;
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.active || tri.surface == 0.0) continue;
        for (int c = 0; c < 3; ++c) {
            const int32_t k = tri.nrm[c];
            if (!valid_normal(m, k)) continue;
            m->gy[k].gap = std::min(m->gy[k].gap, dot_normal(m->gy[k], tri.n));
        }
    }
    (void)s;
}

void bar(const dravik_settings *s, int32_t count, int32_t total)
{
    // Rounds to the nearest star: 5 of 20 gives 7.5 + 0.5, cut to 8 stars. BAR_WIDTH is a double,
    // so the product cannot overflow an integer, and a total of 0 draws an empty bar instead of
    // dividing by it.
    const int stars = total > 0 ? static_cast<int>(count * BAR_WIDTH / total + 0.5) : 0;
    for (int k = 0; k < stars; ++k) dravik_log(s, 0.5, "*");
    dravik_log(s, 0.5, "\n");
}

// The eleven lines of a gap histogram.
void print_bins(const dravik_settings *s, const int32_t bins[GAP_BINS], int32_t count)
{
    for (int k = 0; k < GAP_BINS; ++k) {
        // With nothing counted the shares are printed as 0, avoiding a division by zero.
        const double share = count ? 100.0 * bins[k] / count : 0.0;
        if (k + 1 < GAP_BINS)
            dravik_log(s, 0.5, "    %4.1f <= G < %4.1f --> %10d    %6.3f   ", k / 10.0, (k + 1) / 10.0, bins[k], share);
        else
            dravik_log(s, 0.5, "    %4.1f <= G        --> %10d    %6.3f   ", 1.0, bins[k], share);
        bar(s, bins[k], count);
    }
}

// Running totals shared by the normal and the ridge histogram. When no value falls below 1,
// minimum stays 1.0 and worst stays 0, which is the index of no normal or vertex.
struct gap_summary {
    int32_t bins[GAP_BINS] = {};
    int32_t count = 0, worst = 0;
    double minimum = 1.0, sum = 0.0;
    void add(double g, int32_t index)
    {
        // A negative value has no bin but still enters count, sum and minimum, so the printed
        // shares can add up to less than 100. The min keeps a cosine that rounding has pushed
        // above 1 inside the array.
        if (g >= 0.0) ++bins[std::min(GAP_BINS - 1, static_cast<int>(g * 10.0 + 0.5))];
        ++count;
        sum += g;
        // The comparison is strict, so among equal minima the first index added is the one
        // reported.
        if (g < minimum) minimum = g, worst = index;
    }
};

// The other ridge neighbour of a ridge-through vertex v, away from `from`.
int32_t ridge_beyond(const dravik_mesh *m, int32_t v, int32_t from)
{
    // Stays 0 when the fan has no second ridge edge; tangent_at then keeps the straight edge as
    // its tangent.
    int32_t beyond = 0;
    auto visit = [&](int32_t t, int k, uint8_t) {
        const dravik_triangle &tri = m->sx[t];
        const int after = m->mod3[k + 1], before = m->mod3[k + 2];
        // Edge e lies opposite corner e. For k = 0, after is corner 1 and before is corner 2, and
        // the edge from v to corner 1 is edge 2, the one opposite corner 2.
        const int to_after = m->mod3[k + 2], to_before = m->mod3[k + 1];  // edges from v
        if ((tri.edge_kind[to_after] != DRAVIK_EDGE_SMOOTH || tri.adj[to_after] == 0) && tri.v[after] != from)
            beyond = tri.v[after];
        // Only a border is looked for on this side. An inner ridge edge is the to_after edge of
        // the neighbouring triangle in the fan and is found there, whereas a border edge has no
        // neighbour to show it.
        if (tri.adj[to_before] == 0 && tri.v[before] != from) beyond = tri.v[before];
        // The walk goes on only while nothing has been found.
        return beyond == 0;
    };
    dravik_walk_fan(m, nullptr, v, m->vx[v].ball, visit);
    return beyond;
}

void difference(const dravik_mesh *m, int32_t from, int32_t to, double d[3])
{
    d[0] = m->vx[to].x - m->vx[from].x;
    d[1] = m->vx[to].y - m->vx[from].y;
    d[2] = m->vx[to].z - m->vx[from].z;
}

double length(const double d[3]) { return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]); }

}  // namespace

void dravik_normal_corrections(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    banner(s);
    int32_t corrections = 0;
    // An error raised during a walk ends the loop, and the remaining fans keep the normal numbers
    // they had.
    for (int32_t v = 1; v <= m->nv && s->error == 0; ++v) {
        if (m->vx[v].ball == 0) continue;
        int32_t current = 0;
        // nrm is a reference into the triangle, so assigning to it below changes the mesh at once.
        dravik_walk_fan(m, s, v, m->vx[v].ball, [&](int32_t t, int k, uint8_t crossed) {
            int32_t &nrm = m->sx[t].nrm[k];
            // The first triangle, or one reached over a ridge, opens a sector and its normal
            // becomes the sector's. Any other triangle with a different number is given that
            // normal: numbers 5, 5, 7 with no ridge between them become 5, 5, 5 and count as one
            // correction.
            if (current == 0 || crossed != DRAVIK_EDGE_SMOOTH) {
                current = nrm;
            } else if (nrm != current) {
                nrm = current;
                ++corrections;
            }
            return true;
        });
    }
    dravik_log(s, 0.5, "     %d normal corrections\n", corrections);
    // Corrected corners now use normals whose gaps did not include their triangles. The gaps are
    // lowered from their present values and not reset as in compute_gaps, so existing caps survive
    // and no gap can rise here.
    if (m->gy)
        for (int32_t t = 1; t <= m->ns; ++t) {
            const dravik_triangle &tri = m->sx[t];
            if (!tri.active || tri.surface == 0.0) continue;
            for (int c = 0; c < 3; ++c)
                if (valid_normal(m, tri.nrm[c]))
                    m->gy[tri.nrm[c]].gap = std::min(m->gy[tri.nrm[c]].gap, dot_normal(m->gy[tri.nrm[c]], tri.n));
        }
    m->t_geometry += nv_wall_clock_seconds() - start;
}

void dravik_normal_gap_computation(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    banner(s);
    // 1. One normal per used vertex and per ridge crossed around it.
    int64_t needed = 0;
    int32_t used = 0;
    // Counting pass. One normal per vertex plus one per crossing is the upper limit for the second
    // walk, which starts new normals at these same places: a fan with two crossings reserves
    // three.
    for (int32_t v = 1; v <= m->nv && s->error == 0; ++v) {
        if (m->vx[v].ball == 0) continue;
        ++used;
        ++needed;
        dravik_walk_fan(m, s, v, m->vx[v].ball, [&](int32_t, int, uint8_t crossed) {
            needed += crossed != DRAVIK_EDGE_SMOOTH;
            return true;
        });
    }
    // Returns before the old array is touched, so a failed walk leaves the previous normals and nn
    // in place.
    if (s->error) return;
    // The old array goes before the new one is requested, and nn drops to 0 with it. If the
    // allocation fails, gy is null and the loops over 1..nn do nothing.
    norvane_free(m->gy);
    m->nn = 0;
    // The extra record is slot 0, which stays unused because normals are numbered from 1.
    const int64_t bytes = (needed + 1) * static_cast<int64_t>(sizeof(dravik_normal));
    // The limit keeps every normal number within int32_t. The records must come zeroed, since the
    // weighted sums below are added straight into them.
    m->gy = needed < INT32_MAX ? static_cast<dravik_normal *>(norvane_calloc(static_cast<size_t>(needed) + 1,
                                                                             sizeof(dravik_normal)))
                               : nullptr;
    if (!m->gy) {
        dravik_set_error(s, DRAVIK_ERROR_MEMORY, LINE_NORMALS_MEMORY,
                         "     error --> not enough memory for %d normals (%ld bytes)\n", static_cast<int>(needed),
                         static_cast<long>(bytes));
        return;
    }
    m->memory += static_cast<uint32_t>(bytes);
    dravik_log(s, 0.5, "       %ld bytes (%7.2f Mbytes) allocated for %d normals\n", static_cast<long>(bytes),
               static_cast<double>(bytes) / 1048576.0, static_cast<int>(needed));
    // 2. The angle-weighted sums, sector by sector.
    int32_t null_normals = 0, null_vertices = 0;
    // Turns a finished sector's sum into a unit normal. A zero sum, as from triangles that cancel
    // out or have no surface, is left as the zero vector, counted, and reported by returning
    // false.
    auto close = [&](int32_t k) {
        dravik_normal &n = m->gy[k];
        const double l = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        if (l > 0.0) {
            n.x /= l, n.y /= l, n.z /= l;
            return true;
        }
        ++null_normals;
        return false;
    };
    for (int32_t v = 1; v <= m->nv; ++v) {
        if (m->vx[v].ball == 0) continue;
        int32_t current = ++m->nn;
        bool vertex_null = false;
        dravik_walk_fan(m, s, v, m->vx[v].ball, [&](int32_t t, int k, uint8_t crossed) {
            // A crossing finishes the normal in progress and starts the next one. The comparison
            // with needed keeps nn inside the allocated array; at the limit the triangle is added
            // to the current normal.
            if (crossed != DRAVIK_EDGE_SMOOTH && m->nn < needed) {
                // close must stand to the left of the ||. On the right it would be skipped once
                // vertex_null is true, and the later sectors of that vertex would never be
                // normalised.
                vertex_null = !close(current) || vertex_null;
                current = ++m->nn;
            }
            dravik_triangle &tri = m->sx[t];
            if (tri.surface != 0.0) {
                // Weighting by the corner angle makes the result independent of how a flat sector
                // is cut up: two coplanar triangles with angles of 30 and 60 degrees add the same
                // vector as one with 90.
                const double w = dravik_corner_angle(m, tri.v, k);
                m->gy[current].x += w * tri.n[0];
                m->gy[current].y += w * tri.n[1];
                m->gy[current].z += w * tri.n[2];
            }
            // Triangles of zero surface add nothing to the sum but still receive the sector's
            // number, so each corner visited by the walk ends up with a normal.
            tri.nrm[k] = current;
            return true;
        });
        // The last sector has no crossing after it to close it, so it is closed here. The vertex
        // then counts once in null_vertices, however many of its sectors were null.
        vertex_null = !close(current) || vertex_null;
        null_vertices += vertex_null;
    }
    for (int32_t k = 1; k <= m->nn; ++k) m->gy[k].turned = 0;
    dravik_log(s, 0.5, "     %d vertex normals (%d additional normals)\n", m->nn, m->nn - used);
    if (null_normals) dravik_log(s, 0.5, "     %d (%d vertices) null normals\n", null_normals, null_vertices);
    // 4. Gaps.
    compute_gaps(m, s);
    m->t_geometry += nv_wall_clock_seconds() - start;
}

void dravik_gap_cap(dravik_mesh *m, const dravik_settings *s)
{
    // Gaps above the level are lowered to it and the others stay: with a level of 0.9, 0.97
    // becomes 0.9 and 0.4 is unchanged.
    for (int32_t k = 1; k <= m->nn; ++k) m->gy[k].gap = std::min(m->gy[k].gap, s->level_gap_cos);
}

void dravik_gap_histogram(dravik_mesh *m, dravik_settings *s, int recompute)
{
    const double start = nv_wall_clock_seconds();
    // Recomputing writes to the mesh even when nothing is printed, and it replaces gaps lowered by
    // dravik_gap_cap. Without it the histogram shows the gaps as they stand.
    if (recompute && m->gy) {
        for (int32_t k = 1; k <= m->nn; ++k) m->gy[k].gap = UNSET_GAP;
        compute_gaps(m, s);
    }
    if (s->verbosity > 0.5 && s->log && m->gy) {
        dravik_log(s, 0.5, "   ***** gap histogram *****\n");
        gap_summary g;
        for (int32_t k = 1; k <= m->nn; ++k) {
            const double gap = m->gy[k].gap;
            // Values below -1 are not cosines but marks such as UNSET_GAP, so they stay out of the
            // count, the average and the minimum.
            if (gap < -1.0) continue;
            if (gap < 0.0) dravik_log(s, 1.2, "            warning --> gap (%d) = %lf\n", k, gap);
            g.add(gap, k);
        }
        dravik_log(s, 0.5, "     gap min     --> %lf  %d\n", g.minimum, g.worst);
        dravik_log(s, 0.5, "     gap average --> %lf\n", g.count ? g.sum / g.count : 0.0);
        print_bins(s, g.bins, g.count);
    }
    m->t_geometry += nv_wall_clock_seconds() - start;
}

void dravik_ridge_tangent_gaps(const dravik_mesh *m, int32_t t, int i, dravik_ridge_tangents *out)
{
    const dravik_triangle &tri = m->sx[t];
    const int32_t a = tri.v[m->mod3[i + 1]], b = tri.v[m->mod3[i + 2]];
    double edge[3];
    difference(m, a, b, edge);
    const double l = length(edge);
    // Defaults for both ends: a third of the straight edge, with a gap of 1. They remain when the
    // edge has zero length, when an end is not of kind 2, or when no further ridge neighbour is
    // found.
    for (int d = 0; d < 3; ++d) out->tangent_a[d] = out->tangent_b[d] = edge[d] / 3.0;
    out->gap_a = out->gap_b = 1.0;
    if (l == 0.0) return;
    // At a ridge-through end, the tangent runs from the ridge vertex before
    // the edge to the one after it, scaled to a third of the edge.
    auto tangent_at = [&](int32_t end, int32_t other, bool at_start, double tangent[3], double *gap) {
        if (m->vx[end].kind != 2) return;
        const int32_t beyond = ridge_beyond(m, end, other);
        if (beyond == 0) return;
        double chord[3];
        // Both chords run in the direction from a to b, so their product with the edge is positive
        // on a ridge that goes straight on. With the order swapped at one end, a straight ridge
        // would give -1 there.
        if (at_start)
            difference(m, beyond, other, chord);
        else
            difference(m, other, beyond, chord);
        // With a at (0,0,0), b at (3,0,0) and the vertex before a at (-1,3,0), the chord is
        // (4,-3,0) with c = 5. The tangent becomes (0.8,-0.6,0), a third of the edge's length, and
        // the gap is 12 / 15 = 0.8.
        const double c = length(chord);
        if (c == 0.0) return;
        for (int d = 0; d < 3; ++d) tangent[d] = chord[d] * l / (3.0 * c);
        *gap = (chord[0] * edge[0] + chord[1] * edge[1] + chord[2] * edge[2]) / (c * l);
    };
    tangent_at(a, b, true, out->tangent_a, &out->gap_a);
    tangent_at(b, a, false, out->tangent_b, &out->gap_b);
}

void dravik_ridge_gap_histogram(dravik_mesh *m, dravik_settings *s)
{
    if (m->nridge == 0 || !(s->verbosity > 0.5)) return;
    const double start = nv_wall_clock_seconds();
    dravik_log(s, 0.5, "   ***** ridge gap histogram *****\n");
    const size_t bytes = (static_cast<size_t>(m->nv) + 1) * sizeof(double);
    auto *values = static_cast<double *>(norvane_malloc(bytes));
    if (!values) {
        dravik_log(s, -1.0, "     warning --> not enough memory for RidgeGapHistogram (%ld bytes)\n",
                   static_cast<long>(bytes));
        // Only the report is lost: a warning is logged and s->error is not set here, so the run
        // can continue.
        return;
    }
    dravik_log(s, 0.5, "       %ld bytes allocated for RidgeGapHistogram \n", static_cast<long>(bytes));
    // Starting at 1 lets min work from the first edge, and a ridge vertex that no ridge edge
    // reaches is reported with a gap of 1.
    std::fill(values, values + m->nv + 1, 1.0);
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        for (int i = 0; i < 3; ++i) {
            // A ridge edge between two active triangles is handled from both sides. That is
            // harmless, because the results are merged by min and not by a sum.
            if (tri.edge_kind[i] == DRAVIK_EDGE_SMOOTH) continue;
            dravik_ridge_tangents r;
            dravik_ridge_tangent_gaps(m, t, i, &r);
            const int32_t a = tri.v[m->mod3[i + 1]], b = tri.v[m->mod3[i + 2]];
            values[a] = std::min(values[a], r.gap_a);
            values[b] = std::min(values[b], r.gap_b);
        }
    }
    gap_summary g;
    for (int32_t v = 1; v <= m->nv; ++v) {
        if (m->vx[v].kind == DRAVIK_KIND_REGULAR) continue;
        if (values[v] < 0.0) dravik_log(s, 1.2, "            warning --> ridge gap (%d) = %lf\n", v, values[v]);
        g.add(values[v], v);
    }
    dravik_log(s, 0.5, "     ridge gap min     --> %lf  %d\n", g.minimum, g.worst);
    dravik_log(s, 0.5, "     ridge gap average --> %lf\n", g.count ? g.sum / g.count : 0.0);
    print_bins(s, g.bins, g.count);
    norvane_free(values);
    m->t_geometry += nv_wall_clock_seconds() - start;
}
