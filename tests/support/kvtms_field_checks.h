// Checks of a triangle-mesher mesh after its field points: the domain's
// area, the spacing of the field points in the metric, the metric lengths
// of the edges, a hash of the mesh; and a stage table that runs the field
// points for real and nothing after them.
#ifndef NORVANE_TESTS_SUPPORT_KVTMS_FIELD_CHECKS_H
#define NORVANE_TESTS_SUPPORT_KVTMS_FIELD_CHECKS_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "domainmesh/kvtms.h"
#include "support/kvtms_check.h"

namespace nvtest {

inline void kvtms_no_stage(tvw *) {}

// The field-point stages of the library; every later stage does nothing.
inline kvtms_stage_table kvtms_field_only_stages()
{
    kvtms_stage_table s{};
    const kvtms_stage_table &library = *kvtms_default_stages();
    s.field_points_insertion_v1 = library.field_points_insertion_v1;
    s.field_points_insertion_advancing_front = library.field_points_insertion_advancing_front;
    for (kvtms_stage_function *f :
         {&s.empty_mesh_optimization, &s.field_points_insertion_optimization, &s.p1_mesh_optimization,
          &s.p2_mesh_generation, &s.p2_mesh_optimization, &s.compression, &s.renumbering, &s.data_writing,
          &s.h_variation, &s.front_file, &s.interpolation, &s.mesh_history, &s.write_medial_axis, &s.merge_box_mesh})
        *f = kvtms_no_stage;
    return s;
}

// Twice the area of the triangles coloured 1..nsd (mesh coordinates).
inline double kvtms_domain_area2(const kvtms_msh *m)
{
    const std::vector<bool> live = kvtms_live_slots(m);
    double area = 0;
    for (int32_t t = 1; t <= m->nt; ++t)
        if (live[static_cast<size_t>(t)] && m->sx[t].ref >= 1 && m->sx[t].ref <= m->nsd)
            area += kvtms_area2(m, m->sx[t]);
    return area;
}

inline double kvtms_metric_length2(const kvtms_vertex &v, double dx, double dy)
{
    return v.m11 * dx * dx + 2.0 * v.m12 * dx * dy + v.m22 * dy * dy;
}

// Field points (after the boundary vertices and the box corners) that lie
// within 1/sqrt 2 of another vertex in both metrics (internal coordinates;
// a relative slack for the rounding of the positions), their neighbours
// along the edge they split left out.
inline int32_t kvtms_crowded_field_points(const kvtms_msh *m, double slack = 1e-5)
{
    const double limit = 0.5 * (1.0 - slack);
    int32_t crowded = 0;
    for (int32_t k = m->nbv + 5; k <= m->nv; ++k) {
        const kvtms_vertex &p = m->vx[k];
        if (p.simplex == 0) continue;
        for (int32_t j = 1; j <= m->nv; ++j) {
            if (j == k || (j > m->nbv && j <= m->nbv + 4) || m->vx[j].simplex == 0) continue;
            const kvtms_vertex &q = m->vx[j];
            // Neighbours along one split edge are spaced by its graduation,
            // not by the proximity test.
            if (p.prev == j || p.next == j || q.prev == k || q.next == k) continue;
            const double dx = q.x - p.x, dy = q.y - p.y;
            if (kvtms_metric_length2(p, dx, dy) < limit && kvtms_metric_length2(q, dx, dy) < limit) {
                crowded += 1;
                break;
            }
        }
    }
    return crowded;
}

// The share of the domain's edges whose metric length (the mean of the two
// ends' metrics) lies in [1/sqrt 2, sqrt 2].
inline double kvtms_unit_edge_share(const kvtms_msh *m)
{
    const std::vector<bool> live = kvtms_live_slots(m);
    int64_t edges = 0, in_band = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)] || m->sx[t].ref < 1) continue;
        const kvtms_triangle &x = m->sx[t];
        for (int i = 0; i < 3; ++i) {
            const int32_t a = x.v[(i + 1) % 3], b = x.v[(i + 2) % 3];
            if (x.adj[i] != 0 && m->sx[x.adj[i]].ref >= 1 && a > b) continue;  // once per edge
            const kvtms_vertex &va = m->vx[a], &vb = m->vx[b];
            const double dx = vb.x - va.x, dy = vb.y - va.y;
            const double l = 0.5 * (std::sqrt(kvtms_metric_length2(va, dx, dy)) + std::sqrt(kvtms_metric_length2(vb, dx, dy)));
            edges += 1;
            if (l >= 0.70710678118654752 && l <= 1.4142135623730951) in_band += 1;
        }
    }
    return edges > 0 ? static_cast<double>(in_band) / static_cast<double>(edges) : 0.0;
}

// A hash of the vertices and of the live triangles (FNV-1a).
inline uint64_t kvtms_mesh_hash(const kvtms_msh *m)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void *data, size_t size) {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        for (size_t k = 0; k < size; ++k) h = (h ^ p[k]) * 1099511628211ull;
    };
    for (int32_t k = 1; k <= m->nv; ++k) {
        mix(&m->vx[k].x, sizeof(double));
        mix(&m->vx[k].y, sizeof(double));
    }
    const std::vector<bool> live = kvtms_live_slots(m);
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!live[static_cast<size_t>(t)]) continue;
        mix(m->sx[t].v, sizeof(m->sx[t].v));
        mix(&m->sx[t].ref, sizeof(int32_t));
    }
    return h;
}

}  // namespace nvtest

#endif
