// The classic path of the compute step: the classic core mesher run over the
// session's classic input, and its result handed to the post-processing step.
#ifndef NORVANE_SESSION_CLASSIC_PATH_H
#define NORVANE_SESSION_CLASSIC_PATH_H

#include "session/session_internal.h"

// The choice of the line mesher variant: `use_deprecated_lineic_mesher`
// becomes 1 (the classic core mesher discretizes the curves itself) for the
// element type "q1.1", a non-zero `topo_curves`, `topo_points` or
// `topo_project`, or a patch curve with a uv extremity number of 0 at either
// end; otherwise it is left as the host set it.
void tarnel_choose_line_mesher(norvane_tarnel_session *session);

// The per-face and per-edge local geometric settings from the host's
// geometric size functions (kinds 5 and 6), normalised; an array without its
// function is freed.  0, -5, or a failing core call's status.
int tarnel_classic_geometric_sizes(norvane_tarnel_session *session);

// The wires-only path, for a model with wires and no faces, in one pass:
// the line mesher context built, the classic size settings completed from
// its diagonal, the curve tables and wire sizes, the line mesher run, then
// the post-processing step.  The first failing status, else that of the
// post-processing step; the session stays in state 3.
int tarnel_compute_wires(norvane_tarnel_session *session);

// The classic path from session state 2: the line mesher context, the
// services the classic core mesher reads, tvs_init, the geometric settings,
// tvs_mesh, the orientation (state 4), then the post-processing step (state 5
// after it).  0, 1 (a patch stayed unmeshed or the post-processing step
// warned), -1, -5 (after "Not enough memory\n"), or a step's status.  A model
// with neither faces nor wires answers 0 without a mesh (state 3); one with
// wires only takes the wires-only path.
int tarnel_compute_classic(norvane_tarnel_session *session);

// The decimation route of the hand-over: with debug on, the classic result
// is written to "tss_btk.mesh" in the debug directory; the decimation
// module, in library mode at the level `patch_independent`, runs over the
// classic result (through the lumora record) and its mesh becomes the
// session's output mesh, which the session owns.  The decimation mesh is
// released in every case; the classic data stay.  0; -1 (a conversion
// failure in the workspace's error record, or the module's failure, sent
// as its message with code -|error|; a memory failure of the module also
// sets the workspace's memory error), -5 or a core status.
int tarnel_dravik_remesh(norvane_tarnel_session *session);

// Fills `mesh` from a numbered decimation mesh: its output vertices (with
// their references as tags), the kept tagged edges between two output
// vertices (tag, required), and its output triangles (with their
// references as tags), in slot order.  0, -1 (a null argument) or the
// status of a failing count setter.
int tarnel_output_mesh_from_dravik(const dravik_mesh *pmsh, norvane_mesh *mesh);

#endif
