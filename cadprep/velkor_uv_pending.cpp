// The step of the UV stage that comes with the tangent-ratio fix.  Until it
// is built it changes nothing, so that the stage runs end to end on what it
// has: it returns 0.
#include "cadprep/velkor_uv.h"

int velkor_fix_tangent_ratio(velkor_face *) { return 0; }
