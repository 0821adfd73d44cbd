// The meshing driver of the default path: the passes over the process CAD
// model, and the line stage that starts every pass.
//
// A pass: the line stage (the line mesher discretizes the face boundaries
// and wires that need it, the line meshes are imported with their model
// nodes and sized), the face stage (every face marked for meshing), the line
// maps again, the end-of-pass marks, the node compaction and, with several
// threads, the renumbering; between passes the gradation grades the node
// sizes and marks what changed.  A model without gradation gets one pass; a
// surface or volume gradation gives gradation_iterations + 1 passes (a
// negative count counts as 0, at most TARNEL_MAX_GRADATION_ITERATIONS
// count).
//
// The face stages and the gradation are called through `driver_stages`, so
// that the stages can be supplied apart from the loop.
//
// The wall-clock time of each stage is added to the process's stage_times
// (line stage, face stage, nodes, gradation), pass after pass.
#ifndef NORVANE_DRIVER_MESHING_DRIVER_H
#define NORVANE_DRIVER_MESHING_DRIVER_H

#include <cstdint>

#include "process/process.h"
#include "process/process_cad.h"

// The stages the pass loop calls.  A face stage returns 0 (failed faces are
// reported by the stage, which sets their failed bits and the model's
// face-failed flag) or a negative status; the gradation grades the node
// sizes between two passes and marks the faces, edge uses and wires whose
// sizes changed.  A missing stage that a pass needs fails with -1.
struct driver_stages {
    int (*sequential_face_stage)(tarnel_process *process);  // patch mesher, on the calling thread
    int (*threaded_face_stage)(tarnel_process *process);    // patch mesher, on the thread pool
    int (*domain_face_stage)(tarnel_process *process);      // the 2D domain meshers
    int (*gradation)(tarnel_process_cad *model);
};

// The stages of the library.
const driver_stages *driver_default_stages();

// Runs the passes with the library's stages: 0, 1 when some face could not
// be meshed, or the negative status of the first step that failed.
int process_generate_mesh(tarnel_process *process);
int process_generate_mesh_with(tarnel_process *process, const driver_stages *stages);

// The number of passes the parameter block asks for.
int32_t driver_pass_count(const tarnel_process_params *params);
// The number of the last pass when the sizes are graded: the gradation
// iterations + 1, a negative count taken as 0 and a larger one than
// TARNEL_MAX_GRADATION_ITERATIONS as that.
int32_t driver_last_pass(const tarnel_process_params *params);

// Clears the to-mesh bits of the faces, the renewed bits of the edge uses
// and the to-discretize bits of the wires.  0.
int clear_remesh_marks(tarnel_process_cad *model);

// Keeps the model nodes in use (by face node lists, polygonal faces, edge
// uses and wires; the vertex nodes always), in their order, and rewrites
// every reference.  Sizes, coordinates and fixed-size flags move together.
// 0 or -5.
int compact_model_nodes(tarnel_process_cad *model);

// Numbers the nodes after the vertex nodes in the order of their first use,
// faces first, then wires.  0 or -5.
int process_renumber_nodes(tarnel_process_cad *model);

// compact_model_nodes then process_renumber_nodes in one go: the same nodes,
// numbers, tables and references, with one copy of the tables.  0 or -5.
int compact_and_renumber_model_nodes(tarnel_process_cad *model);

// ---- Line stage ----------------------------------------------------------------

int process_line_stage(tarnel_process_cad *model);

// The periodic edge classes handed to the line mesher (one shared
// discretization per class, each edge in its relative orientation).  0, -1
// (the line mesher not built, a class member or an orientation missing) or
// -5.
int dcm_set_periodicities(tarnel_process_cad *model);
int dcm_periodic_classes(tarnel_process_cad *model);

// The host's required point counts (size map of kind 10) on edges and wires;
// an entity whose question fails is left as it is.  0.
int set_required_point_counts(tarnel_process_cad *model);

// Two nodes (no interior node) on every edge of a polygonal face.  0.
int impose_polygonal_face_edges(tarnel_process_cad *model);

// The marks and target size integrals of the line mesher's edges and wires,
// from the backmaps.  0, -5 or a tangent's status.
int dcm_set_backmaps(tarnel_process *process);

// The line meshes made in this pass copied into the edge uses and wires,
// with their new model nodes.  0, -1 (line meshes that do not match) or -5.
int line_mesh_import(tarnel_process *process);

// inverse_size_integral_linear: sizing/edge_size.h.

#endif
