// Skeleton application of the model build (module "tavor_m"): a skeleton
// file (classicmodel/meshfiles.h, read_skeleton) prescribes the patch
// boundaries from outside.
#ifndef NORVANE_CLASSIC_MODEL_SKELETON_H
#define NORVANE_CLASSIC_MODEL_SKELETON_H

#include "classicmodel/meshfiles.h"
#include "classicmodel/workspace.h"

// Rewrites the curve lists, `refc`, `refp1` and `refp2` of every patch from
// the skeleton, in stages: (1) the curve count of every patch, less its null
// curves and plus its additional vertices, must match its chain of interface
// edges; (2) the null curves leave their patches, last listed first, those
// longer than `eps_pardom` in the patch's scaled (u, v) kept aside; (3)
// every patch curve gets a number of its own; (4) each additional vertex
// splits its curve (insert_tsmo_point); (5) each curve's ends take the
// references of the vertices that start and end its chain of edges; (6) the
// vertices of a link group denote the point of its first vertex (a group of
// fewer than one vertex is skipped); (7) the patch curves of a link group
// share one new number, and a group of none deletes its curve; (9) the kept
// null curves come back, appended to their patches as degenerate curves at
// the end point nearest in space to their first point, each with a new
// number.  A failed check is status 4 "modify_tsmo_using_skeleton: stage %d
// is %d ns %d ic %d nc %d\n"; memory, status 2.  The skeleton's arrays are
// released on every path; a failure leaves the model as far as it was
// changed.
void modify_tsmo_using_skeleton(tvw *w, sk *s);

#endif
