// Shared utilities of the 2D domain meshers and the classic core mesher:
// element numbers, sizes along an edge, segment counts, the edge stack, the
// sampling table, cube layers, segment tests, searches and sorting, the error
// report and the time stamp.  Failures go to the workspace's error record
// with the source "kvshare".
#ifndef NORVANE_COMMON_KVSHARE_H
#define NORVANE_COMMON_KVSHARE_H

#include <cstdint>

#include "common/workspace.h"

// Nodes per element edge, nodes per element and background triangles per
// element of an element type name (exact match): "p1" 2 3 1, "p2" 3 6 4,
// "q1.0" and "q1.1" 2 4 2, "q2.0" and "q2.1" 3 8 8.  Any other name: status 4
// "set_element_numbers: unknown element '%s'\n" and 0 0 0.
void set_element_numbers(tvw *w, const char *element, int32_t numbers[3]);

#endif
