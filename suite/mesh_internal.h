// What the library's own mesh writers use beyond the public mesh functions:
// counts set without clearing the new entities, for a writer that fills a
// new mesh on ranges of ids on several threads and clears each range right
// before it writes it (the memory is then cleared once, on the thread that
// writes it, instead of all at once on the calling thread).
#ifndef NORVANE_SUITE_MESH_INTERNAL_H
#define NORVANE_SUITE_MESH_INTERNAL_H

#include <cstdint>

#include "norvane/export.h"
#include "norvane/types.h"

enum nv_mesh_kind : int32_t { NV_MESH_VERTICES, NV_MESH_EDGES, NV_MESH_TRIANGLES, NV_MESH_QUADRANGLES };

// As norvane_mesh_set_*_count for the kind, but when the mesh has no
// entity of the kind allocated yet the `count` new entities are left
// uncleared: each must be cleared by nv_mesh_clear_entities before anything
// reads or sets it.  An array already allocated is set (and cleared) as
// the public setter does.  0, -1 (bad mesh, kind or count) or -5.
NORVANE_CORE_API int nv_mesh_set_count_uncleared(norvane_mesh *mesh, nv_mesh_kind kind, int32_t count);

// Clears entities [first, first + n) of the kind (ids from 1): every field
// 0, as a public count setter leaves a new entity.  0, or -1 for a bad mesh
// or kind or a range outside the count.
NORVANE_CORE_API int nv_mesh_clear_entities(norvane_mesh *mesh, nv_mesh_kind kind, int32_t first, int32_t n);

#endif
