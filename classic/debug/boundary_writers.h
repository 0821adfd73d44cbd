// Debug writers of what the classic mesher hands to the triangle mesher for
// one patch, in the mesh text format, to the file named in the workspace's
// file-name buffer (opened with mode "w", announced at verbosity 30; status
// 3 when it cannot be opened or written):
// - `write_intermed_dis`: the boundary points as handed over, in (u, v)
//   (`dimension` 2) or on the patch's CAD face (3), and every sub-edge split
//   into its element edges with the curve's number in the patch.  A count
//   that does not fit the patch's curves is reported and ends the file
//   early (without "End").
// - `write_intermed_hs`: the background mesh of the sizes with, at each of
//   its points, the 16 points of its size ellipse and the edges closing it.
// Neither writes anything with the file-exchange mode of the 2D meshers
// (kv2d `communication` 1), which keeps no arrays in memory.
#ifndef NORVANE_CLASSIC_DEBUG_BOUNDARY_WRITERS_H
#define NORVANE_CLASSIC_DEBUG_BOUNDARY_WRITERS_H

#include <cstdint>

struct tvw;

void write_intermed_dis(tvw *w, int32_t is, int32_t dimension);
void write_intermed_hs(tvw *w, int32_t is);

#endif
