// The input model check of the model build, after the renumbering and the
// curve cycles: every copy of a global curve must name the same two end
// points and the CAD evaluation procedures must write their outputs (both
// fatal: status 5 after every message); the curve ends' 3D positions are
// compared, the boundary curves counted by the number of patches that use
// them (the manifold verdict), and the connected components of the free
// boundary listed.  Apart from `eps_ends` (a negative value becomes
// `topo_eps1`), nothing in the model changes.
#ifndef NORVANE_CLASSIC_MODEL_MODEL_CHECK_H
#define NORVANE_CLASSIC_MODEL_MODEL_CHECK_H

#include "classicmodel/workspace.h"

// Checks the patch model as above.  Messages are information lines: the
// fatal ones at every level, the others at the levels 10, 20 and 50.  An
// evaluation that leaves a status in the error record ends the check with
// that status; memory: status 2 "malloc failed: %s[%d]\n".
void check_tsmo(tvw *w);

#endif
