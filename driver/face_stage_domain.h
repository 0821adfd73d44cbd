// The face stage through the 2D domain meshers: every face of the process
// CAD model marked for meshing is meshed in its parameter domain by the
// triangle domain mesher, one after the other on the calling thread, inside
// the session's classic workspace.
//
// A face's boundary comes from face_prepare_boundary; its vertices, their uv
// metrics and its boundary segments go into the mesher's input arrays; the
// mesher runs in memory mode with the process object as its source of
// surface metrics, and its triangles go into the face's mesh store (inside
// ones first, then those between the face and the mesher's box, with domain
// number 0).  The random sequence of the workspace is seeded again before
// every face, so a face's mesh does not depend on the faces meshed before
// it.
//
// A face the mesher cannot mesh is reported with the workspace's error code
// (" The CAD face with id %d cannot be meshed (%d)\n" per original id, then
// "Cannot generate mesh for patch %d (id : %d | error %d)\n"), marked failed,
// and the stage goes on; memory exhaustion of the library's own records ends
// the stage with -5.
//
// The input arrays are sized at the start of the stage for its largest face;
// the driver releases them after the line maps of the pass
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
