// GEOMETRY RECTIFICATION and GLOBAL SUBDIVISION: the linear result made
// quadratic, each edge with a mid-edge vertex on its curve.
#include <cmath>
#include <cstring>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "norvane/alloc.h"

namespace {

constexpr double FOLD_LIMIT = 2e-5;  // (a x b) . N at a corner at or below it folds
constexpr int32_t LINE_SUBDIVISION_MEMORY = 10847;
constexpr int64_t VERTEX_RECORD_BYTES = 64;  // the module's count of a vertex record in `memory`

void unit(double v[3])
{
    // A zero vector is left as it is. In the rectification its cross product is then zero too,
    // which does not exceed FOLD_LIMIT, so the corner counts as folded.
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (l > 0.0) v[0] /= l, v[1] /= l, v[2] /= l;
}

// Gives a vertex kind 252; true when it did not have it.
bool rectify(dravik_mesh *m, int32_t v)
{
    if (m->vx[v].kind == DRAVIK_KIND_RECTIFIED) return false;
    m->vx[v].kind = DRAVIK_KIND_RECTIFIED;
    return true;
}

}  // namespace

void dravik_geometry_rectification(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.0, "<<<<<<<<<< GEOMETRY RECTIFICATION >>>>>>>>>>\n");
    // Passes repeat until one changes no vertex. The loop must end, because rectify returns true
    // at most once per vertex and nothing in the loop takes the kind back. c1 counts vertices
    // changed because of folds, c2 those changed because an edge had no tangents.
    for (;;) {
        int32_t c1 = 0, c2 = 0;
        for (int32_t t = 1; t <= m->ns; ++t) {
            dravik_triangle &tri = m->sx[t];
            if (!tri.active) continue;
            double ta[3][3], tb[3][3];
            int ok[3];
            for (int k = 0; k < 3; ++k)
                ok[k] = tri.edge_kind[k] != DRAVIK_EDGE_SMOOTH ? dravik_ridge_edge_tangents(m, t, k, ta[k], tb[k])
                                                               : dravik_curved_edge_tangents(m, t, k, ta[k], tb[k]);
            for (int k = 0; k < 3; ++k)
                if (!ok[k]) {
                    // Edge k joins corners k + 1 and k + 2, so these are its two ends.
                    c2 += rectify(m, tri.v[m->mod3[k + 1]]);
                    c2 += rectify(m, tri.v[m->mod3[k + 2]]);
                }
            for (int i = 0; i < 3; ++i) {
                const int e1 = m->mod3[i + 1], e2 = m->mod3[i + 2];
                // A corner is tested only when both edges meeting there have tangents; the others
                // were dealt with just above.
                if (!ok[e1] || !ok[e2]) continue;
                // Edge e2 starts at corner i and edge e1 ends there, so these are the two tangents
                // at that corner. For i = 0, edge 2 joins corners 0 and 1, and edge 1 joins
                // corners 2 and 0.
                double a[3] = {ta[e2][0], ta[e2][1], ta[e2][2]}, b[3] = {tb[e1][0], tb[e1][1], tb[e1][2]};
                unit(a);
                unit(b);
                const int32_t r = tri.nrm[i];
                if (!m->gy || r < 1 || r > m->nn) continue;
                const dravik_normal &n = m->gy[r];
                // The cross product must point to the side of the corner's own normal by more than
                // FOLD_LIMIT, or the curved corner counts as folded.
                const double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
                if (c[0] * n.x + c[1] * n.y + c[2] * n.z > FOLD_LIMIT) continue;
                // The corner itself is marked first. If it already was and the fold is still
                // there, the two other corners are marked instead.
                if (m->vx[tri.v[i]].kind == DRAVIK_KIND_RECTIFIED) {
                    c1 += rectify(m, tri.v[e1]);
                    c1 += rectify(m, tri.v[e2]);
                } else {
                    c1 += rectify(m, tri.v[i]);
                }
                // Along a ridge edge the far end is marked as well: edge e1 joins corners e2 and
                // i, and edge e2 joins i and e1.
                if (tri.edge_kind[e1] != DRAVIK_EDGE_SMOOTH) c1 += rectify(m, tri.v[e2]);
                if (tri.edge_kind[e2] != DRAVIK_EDGE_SMOOTH) c1 += rectify(m, tri.v[e1]);
            }
        }
        dravik_log(s, 0.5, "     rectification --> %5d   %5d\n", c1, c2);
        if (c1 + c2 == 0) return;
    }
}

void dravik_global_subdivision(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.0, "<<<<<<<<<< GLOBAL SUBDIVISION >>>>>>>>>>\n");
    int64_t edges = 0;
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        for (int k = 0; k < 3; ++k) {
            // 0 means that the edge has no mid-edge vertex yet; the insertion loop depends on it.
            tri.work[k] = 0;
            // Counts an edge once. A border edge has a single triangle, and an inner one is seen
            // in opposite directions by its two triangles: edge 4-9 counts where it runs from 4 to
            // 9 and not where it runs from 9 to 4.
            if (tri.adj[k] == 0 || tri.v[m->mod3[k + 1]] < tri.v[m->mod3[k + 2]]) ++edges;
        }
    }
    // The existing vertices, the unused slot 0 and one new vertex per edge. The sum is 64-bit so
    // that it can be compared with INT32_MAX before any narrowing.
    const int64_t records = static_cast<int64_t>(m->nv) + 1 + edges;
    auto *grown = records < INT32_MAX ? static_cast<dravik_vertex *>(norvane_realloc(
                                            m->vx, static_cast<size_t>(records) * sizeof(dravik_vertex)))
                                      : nullptr;
    // The result is held in grown first, so m->vx is not overwritten by a null pointer on failure.
    if (!grown) {
        dravik_set_error(s, DRAVIK_ERROR_MEMORY, LINE_SUBDIVISION_MEMORY,
                         "     error --> not enough memory for %d vertices (%ld bytes)\n", m->nv,
                         static_cast<long>(records * VERTEX_RECORD_BYTES));
        return;
    }
    m->vx = grown;
    m->vx_capacity = static_cast<int32_t>(records);
    m->memory += static_cast<uint32_t>(edges * VERTEX_RECORD_BYTES);
    dravik_log(s, 0.5, "       %ld bytes (%7.2f Mbytes) allocated for %d vertices\n",
               static_cast<long>(edges * VERTEX_RECORD_BYTES), edges * VERTEX_RECORD_BYTES / 1048576.0,
               static_cast<int>(edges));
    int32_t inserted = 0, failed = 0;
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        for (int k = 0; k < 3; ++k) {
            if (tri.work[k] != 0) continue;
            const int32_t v = ++m->nv;
            dravik_vertex &mid = m->vx[v];
            // The records added by the reallocation hold no defined contents, so fields not set
            // below must be cleared here.
            std::memset(&mid, 0, sizeof(mid));
            mid.ball = -t;
            mid.kind = tri.edge_kind[k] != DRAVIK_EDGE_SMOOTH ? 2 : 0;
            tri.work[k] = v;
            // The neighbour gets the same number on its side of the edge. When its turn comes it
            // finds work set and skips the edge, so both triangles share one vertex.
            if (tri.adj[k]) m->sx[tri.adj[k]].work[tri.adj_edge[k]] = v;
            double p[3], n[3], n2[3];
            const int ok = tri.edge_kind[k] != DRAVIK_EDGE_SMOOTH ? dravik_ridge_edge_point(m, t, k, 1, p, n, n2, 0.5)
                                                                  : dravik_curved_edge_point(m, t, k, 1, p, n, 0.5);
            if (ok) {
                ++inserted;
            } else {
                // Without a curve point the vertex goes to the middle of the straight edge. It is
                // still created and only counted as failed, so every edge of an active triangle
                // has its vertex afterwards.
                const dravik_vertex &a = m->vx[tri.v[m->mod3[k + 1]]], &b = m->vx[tri.v[m->mod3[k + 2]]];
                p[0] = 0.5 * (a.x + b.x), p[1] = 0.5 * (a.y + b.y), p[2] = 0.5 * (a.z + b.z);
                ++failed;
            }
            mid.x = p[0], mid.y = p[1], mid.z = p[2];
        }
    }
    dravik_log(s, 0.5, "     insertion --> %5d   %5d\n", inserted, failed);
}
