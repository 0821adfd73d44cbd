// The classic core mesher.
//
// The library's classic road: the session's patch records (one patch per
// CAD face, one curve per face edge) become the classic topology model, whose
// curves are discretized and whose patches are meshed one after the other in
// their parameter domains through the 2D domain meshers and assembled into
// one surface mesh.  It works on the records of classicmodel/ (the workspace
// `tvw`, its block `tvs_glo`, the patch records) and reads the session's
// data through the services record the session hangs on the workspace.
//
// Layout:
// - tvs_life.h: the life cycle (`tvs_init`, `tvs_free`);
// - tvs_services.h: the session's services record;
// - model/: the model build and its topology steps;
// - sizes/: the size maps of the classic road;
// - mesh/: the patch meshing and the assembly of the surface mesh;
// - handover/: the hand-over of the result to the session.
#ifndef NORVANE_CLASSIC_CLASSIC_H
#define NORVANE_CLASSIC_CLASSIC_H

#include "classic/tvs_life.h"
#include "classic/tvs_services.h"

#endif
