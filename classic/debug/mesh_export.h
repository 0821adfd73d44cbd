// The surface mesh of the classic mesher written to an open text stream in
// the mesh text format: the model's box, the vertices with their point tags,
// optionally the curves as ridges or edges, the elements with their face
// tags in the patches' orientation, then normals, size map, tag tables and
// the meshing status of the patches as the tavor setting `export_flag`
// asks (1 ridges, 2 normals, 3 both, 4 tags and status, 5 the curve
// segments as edges between the mesh vertices; normals and "SizeMap"
// whenever the workspace holds a size map).
//
// Status in the workspace's error record: 4 without patches or for an
// unknown element (the stream then ends without "End"), 2 when memory runs
// out, 3 when a write fails.
#ifndef NORVANE_CLASSIC_DEBUG_MESH_EXPORT_H
#define NORVANE_CLASSIC_DEBUG_MESH_EXPORT_H

#include <cstdio>

struct tvw;

void export_mesh_all(tvw *w, FILE *file);

// "Normals", "NormalAtTriangleVertices" and "AverageNormals" of the result,
// built in a temporary hand-over record (empty sections for an element
// other than "p1").
void write_normals(tvw *w, FILE *file);

#endif
