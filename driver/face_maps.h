// Face maps: the model nodes, coordinates and sizes of the vertices that a
// face mesher created inside a face.
//
// The new vertices of a face are those of its mesh store after the boundary
// vertices and the face points.  Both functions write only the model's node
// tables and the face's node list.
#ifndef NORVANE_DRIVER_FACE_MAPS_H
#define NORVANE_DRIVER_FACE_MAPS_H

#include "session/process_cad.h"

// Gives every new vertex of the face a new model node (in store order) with
// its coordinates on the CAD face and its size at the face point, then
// evaluates every face point again into its model node's coordinates.  0, an
// evaluation's status, or -5.
int face_node_xyz_sizes(process_face *face);

// Only the sizes of the new vertices, whose model nodes already exist.
int face_node_sizes(process_face *face);

#endif
