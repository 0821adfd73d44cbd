// The quadrilateral mesher's complix operations beyond the driver's table
// (domainmesh/kvqms.h): the degree walks and statistics of the bis mesh, the
// quality settings and statistics of the bis mesh, edge lengths in the
// metric, the size function at a new point, and the seven topology
// operators with their workers.
#ifndef NORVANE_DOMAINMESH_KVQMS_OPS_H
#define NORVANE_DOMAINMESH_KVQMS_OPS_H

#include <cstdint>

#include "domainmesh/kvqms.h"

// Passes of the topology optimisation at most.
constexpr int32_t KVQMS_TOPOLOGY_PASS_LIMIT = 1000;

// A quadrangle of quality 0.05 or less is split back by the complix validity.
constexpr double KVQMS_SPLIT_QUALITY = 0.05;

// Degree walks and statistics on the bis mesh.
void kvqms_complix_bis_degree_at(tvw *w, int32_t vertex, int32_t *quadrangles, int32_t *triangles);
void kvqms_complix_bis_degree(tvw *w);

// Quality of the bis complix b (its worst corner), the settings and the
// statistics of the bis mesh.
void kvqms_complix_bis_quality(tvw *w, int32_t b);
void kvqms_complix_bis_quality_setting(tvw *w);
void kvqms_complix_bis_quality_stats(tvw *w);

// Length in the metric of the straight edge a -> b (Simpson's rule on the
// end metrics and the metric at the middle).
double kvqms_edge_length(tvw *w, const kvqms_vertex *a, const kvqms_vertex *b);
// At verb >= 50: stamps the edges of the inside bis complixes with `stamp`
// in their `mid` slots and reports their lengths; nothing below.
void kvqms_edge_length_stats(tvw *w, int32_t stamp);

// The metric of the size function for size h at uv on face or patch `is`
// (through the process object with `process_mode`, else the classic
// model); 0, or -1 with the error record set (*out unchanged then).
int kvqms_size_metric(tvw *w, const double uv[2], double h, kvqms_metric *out);
// The size between ha and hb: their mean, or their geometric mean with
// `metric_interpol`.
double kvqms_mean_size(const tvw *w, double ha, double hb);

// The topology operators: each scans the complixes once and returns how
// many operations it made.
int32_t kvqms_remove_doublet(tvw *w);
int32_t kvqms_swap_two_adjacent(tvw *w);
int32_t kvqms_swap_two_opposite(tvw *w);
int32_t kvqms_swap_corner(tvw *w);
int32_t kvqms_remove_valence3(tvw *w);
int32_t kvqms_remove_valence2(tvw *w);
int32_t kvqms_merge_triangles(tvw *w);

#endif
