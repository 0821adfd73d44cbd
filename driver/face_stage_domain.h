// The face stage through the 2D domain meshers: every face of the process
// CAD model marked for meshing is meshed in its parameter domain by the
// triangle domain mesher, one after the other on the calling thread, inside
// the session's classic workspace; faces of element type "q1.0" are then
// turned into quad-dominant meshes by the quadrilateral domain mesher, and
// faces of type "q1.1" into all-quadrangle meshes (their boundary edges
// cover two segments each, the node between them the edge's middle node,
// kept in the face's middle-node table).
//
// A face's boundary comes from face_prepare_boundary; its vertices, their uv
// metrics and its boundary edges go into the mesher's input arrays (the
// first pass evaluates the sizes at the boundary vertices, later passes take
// their graded records); the mesher runs in memory mode with the process
// object as its source of surface metrics, and its elements go into the
// face's mesh store (inside ones first, then those between the face and the
// mesher's box, with domain number 0).  A quad-dominant quadrangle whose
// corner triangles do not all turn to the side of the surface's normal (a
// pair valid in the uv metric but folded in space, where the surface is
// much distorted) is stored as two triangles.  In passes after the first, each
// face's size mesh (its previous mesh with the graded sizes) is the
// mesher's background.  The random sequence of the workspace is seeded
// again before every face, so a face's mesh does not depend on the faces
// meshed before it.  The later faces of a periodic class are copies of its
// first, as in the patch mesher stage.
//
// A face the mesher cannot mesh, or whose elements all collapse once its
// vertices are model nodes (the two sides of a seam, the nodes of a pole),
// is reported with the workspace's error code (" The CAD face with id %d
// cannot be meshed (%d)\n" per original id, code 8001, then "Cannot generate
// mesh for patch %d (id : %d | error %d)\n"), marked failed, and the stage
// goes on; memory exhaustion of the library's own records ends the stage
// with -5.
//
// The input arrays are sized at the start of the stage for its largest face
// and background; the driver releases them after the line maps of the pass
// (face_stage_domain_release).
#ifndef NORVANE_DRIVER_FACE_STAGE_DOMAIN_H
#define NORVANE_DRIVER_FACE_STAGE_DOMAIN_H

#include "process/process.h"

// 0, -1 on a stop request or a set-up that cannot run, or the status of a
// failing step.
int face_stage_domain(tarnel_process *process);

// Releases the input arrays of the pass.
void face_stage_domain_release(tarnel_process *process);

#endif
