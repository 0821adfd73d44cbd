// Steps of the UV stage that come with the import of the input topology and
// the tiny-edge clean-up.  Until they are built they change nothing, so that
// the stage runs end to end on what it has: each returns 0, except the
// conformation to the input 2D topology, for which the joins of the input's
// uv ends stand in.
#include "cadprep/velkor_driver.h"
#include "cadprep/velkor_uv.h"

int velkor_face_conform_2d_topology(velkor_face *face) { return velkor_face_join_input_uv_ends(face); }
int velkor_fix_tangent_ratio(velkor_face *) { return 0; }
int velkor_identify_uv_topology(velkor_face *) { return 0; }
int velkor_remove_tiny_edges(velkor_face *) { return 0; }
int velkor_remove_multiple_curves(velkor_face *) { return 0; }
int velkor_remove_curve_cycles(velkor_face *) { return 0; }
