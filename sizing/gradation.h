// Iterative size gradation between two meshing passes.
//
// The node sizes of the current mesh (the node table's size records) are
// made to respect the gradation: along every mesh edge a size may exceed the
// other end's by at most ln(gradation) times the edge's length
// (ln(volume_gradation) along the edges that the volume mesher finds through
// the volume).  The edges come from the face meshes, the polygonal faces and
// the wires; the relaxation sweeps them until no size moves by more than
// 1e-4 (isotropic: one size per node, the record's first value) or 0.01
// (anisotropic: the whole records, floored by an isotropic grading of their
// smaller size).  Sizes fixed by a given or imposed discretization (or by
// the size sources of an anisotropic metric) are never lowered: they raise
// their neighbours instead.  Volume proximity may lower the sizes first, and
// the periodic partners are made to agree in every sweep.  At the end every
// face, edge use and wire whose sizes changed is marked for the next pass.
//
// Everything runs on the thread that calls the meshing driver, between two
// face stages.  Messages go through the process's message buffer with code
// 0.  Every function returns 0 or the first failing status (-5 when memory
// runs out).
#ifndef NORVANE_SIZING_GRADATION_H
#define NORVANE_SIZING_GRADATION_H

#include <cstdint>

#include "process/process.h"
#include "process/process_cad.h"

// Bits of gradation_edge::flags.
enum : uint32_t {
    GRADATION_EDGE_VOLUME = 1u << 0,  // through the volume: grows with ln(volume_gradation)
};

struct gradation_edge {
    int32_t node_a;  // positions in the node table
    int32_t node_b;
    double length;   // between the two nodes' coordinates
    uint32_t flags;  // GRADATION_EDGE_*
};

// The edges the relaxation runs on, kept in the model's `gradation_edges`
// while model_gradation runs.
struct gradation_edge_list {
    int32_t count;
    int32_t capacity;
    gradation_edge *edges;
    int32_t *fixed;  // 1 per node whose size is imposed, or null
};

// The iteration bounds and the convergence thresholds of the relaxation.
constexpr int32_t gradation_max_iterations = 500;
constexpr double gradation_iso_tolerance = 1e-4;
constexpr double gradation_aniso_tolerance = 0.01;
constexpr int32_t gradation_max_cycles = 3;
constexpr double gradation_cycle_tolerance = 0.05;

// The whole step: fixed nodes, volume proximity, the cycles, the marks of
// what changed (periodic partners included) and, with the debug switch, the
// size dumps "gradation0", "prox" and "gradation" in the debug directory.
int model_gradation(tarnel_process_cad *model);

// Up to three cycles, each the surface edges and, with a volume gradation,
// the volume edges, until a cycle moves no size by more than 0.05.
int gradation_cycles(tarnel_process_cad *model);
// One relaxation on the current edge list; *largest grows to the largest
// change made.
int gradation_cycle(tarnel_process_cad *model, double *largest);

// Sweeps until converged (or 500 sweeps), on the first value of `sizes`
// (one record per node).
int gradate_iso_iterate(tarnel_process_cad *model, aniso_size *sizes, double *largest);
// Sweeps until converged on the records, each size kept at least at the
// first value of its node's `floor` record; a sweep after the first visits
// only the edges with an end changed in the sweep before.
int gradate_aniso_iterate(tarnel_process_cad *model, aniso_size *sizes, const aniso_size *floor, double *largest);

// One edge, isotropic: the larger end comes down to the smaller end plus the
// growth, or, when the larger end is fixed, the smaller goes up to it less
// the growth and becomes fixed.  *change is the relative change (0 when
// nothing moved).  `logs` are ln(gradation) and ln(volume_gradation).
int gradate_iso_edge(tarnel_process_cad *model, aniso_size *sizes, const gradation_edge *edge, const double logs[2],
                     float *change);
// One edge, anisotropic: each end intersected with the other end's previous
// record grown along the edge, then raised to its floor.
int gradate_aniso_edge(tarnel_process_cad *model, aniso_size *sizes, const aniso_size *floor,
                       const aniso_size *previous, const gradation_edge *edge, const double logs[2],
                       double *change_a, double *change_b);

// The edges of the face meshes (each side of a face's own elements once per
// face), of the polygonal faces and of the wires' line meshes, appended to
// the model's list.
int gradation_edges_faces(tarnel_process_cad *model);
int gradation_edges_polygons(tarnel_process_cad *model);
int gradation_edges_wires(tarnel_process_cad *model);
// Room for n more edges (new ones zeroed).
int gradation_edges_reserve(gradation_edge_list *list, int32_t n);

// The list's fixed marks: the line nodes of edges and wires with a given or
// imposed discretization, the corners of polygonal faces and, with the size
// sources and an anisotropic metric, the face nodes whose metric they give.
int gradation_fixed_nodes(tarnel_process_cad *model);

// Marks for the next pass every face with a changed interior node (or,
// without interior nodes, a node below max_size), every edge use and wire
// with a changed line node, then the faces of the marked edges.  A node
// changed when its size record differs from `before`.  0.
int mark_changed_sizes(tarnel_process_cad *model, const aniso_size *before);

// The model's mesh with one size per node: "<name>.mesh" and "<name>.sol".
// The writers' statuses are not looked at; 0 or -5.
int write_size_dump(tarnel_process_cad *model, const char *name);
// The size-map function of the dump: the size of node vertex - 1.  0.
int dump_node_size(int32_t vertex, double *size, void *model);

#endif
