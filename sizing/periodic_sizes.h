// Periodic size propagation and the faces to mesh again after a gradation.
//
// Periodic faces, edges and points are meshed alike, so the graded sizes of
// corresponding nodes must agree: in every sweep of the gradation of a
// periodic model the corresponding nodes of periodic faces, edges and points
// take their smallest size.  Faces take part only while their mesh is their
// class's shared one (PROCESS_FACE_PERIODIC_MESH: a copied source and its
// copies), whose interior node k corresponds to interior node k of every
// other such face; a member whose node count differs from the first
// member's is left out.  The line meshes of periodic edges correspond node
// by node, mirrored when the line-mesh directions of their first uses
// differ.
//
// After the gradation, the edge uses to re-discretise mark their faces to be
// meshed, and for a periodic model both marks spread over the periodic edge
// and face classes.
//
// Everything runs on the thread that calls the meshing driver, between two
// face stages.
#ifndef NORVANE_SIZING_PERIODIC_SIZES_H
#define NORVANE_SIZING_PERIODIC_SIZES_H

#include <cstdint>

#include "process/process.h"
#include "process/process_cad.h"

// The smallest size of corresponding nodes on all of them (the first value
// of the records); *change is the largest relative decrease made.  Sends
// "pmove max : %lf\n".  Nothing (0, *change 0) for a model that is not
// periodic.  0, -1 for an edge of the periodicity model without a use, -5.
int periodic_propagate_iso(tarnel_process_cad *model, aniso_size *sizes, double *change);
// The same on the three sizes of the records, each on its own (the frames
// stay); every node written gets the mark `iteration`.
int periodic_propagate_aniso(tarnel_process_cad *model, aniso_size *sizes, int32_t *marks, int32_t iteration,
                             double *change);

// For every CAD edge, the faces of its uses marked to be re-discretised, in
// the order of the uses, up to the first use that is not.  0.
int mark_faces_for_remeshing(tarnel_process_cad *model);

// For a periodic model: the re-discretisation marks over each periodic edge
// class whose first use of some member is marked, then
// mark_faces_for_remeshing, then the meshing marks over each periodic face
// class with a marked face.  0, -1 for an edge without a use, -5.
int mark_periodic_faces_for_remeshing(tarnel_process_cad *model);

#endif
