// Small helpers shared by the files of the quad-dominant stage: what a
// triangle is (inside, single, locked, its partner), pairing and stamping.
#ifndef NORVANE_PATCHMESH_PATCH_QUAD_INTERNAL_H
#define NORVANE_PATCHMESH_PATCH_QUAD_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "patchmesh/patch_field.h"

namespace quadx {

inline void xyz_of(const patch_mesh *mesh, int32_t v, double out[3])
{
    const patch_vertex &p = mesh->vertices[v];
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
}

inline bool inside(const patch_mesh *mesh, int32_t t)
{
    return t && mesh->triangles[t].v[0] && !(mesh->triangles[t].flags & PATCH_TRIANGLE_OUTSIDE);
}

inline bool locked(const patch_mesh *mesh, int32_t t) { return mesh->locks && mesh->locks[t]; }

inline int32_t partner_of(const patch_mesh *mesh, int32_t t)
{
    const int32_t *q = &mesh->quad_pairs[3 * t];
    return q[0] ? q[0] : q[1] ? q[1] : q[2];
}

inline bool single(const patch_mesh *mesh, int32_t t) { return inside(mesh, t) && !partner_of(mesh, t); }

inline void stamp_vertex(patch_mesh *mesh, const int32_t *counter, int32_t v)
{
    if (counter && mesh->vertex_modified && v) mesh->vertex_modified[v] = *counter;
}

inline void stamp_triangle(patch_mesh *mesh, const int32_t *counter, int32_t t)
{
    if (!counter || !mesh->triangle_modified || !mesh->vertex_modified || !t || !mesh->triangles[t].v[0]) return;
    mesh->triangle_modified[t] = *counter;
    for (int k = 0; k < 3; ++k) mesh->vertex_modified[mesh->triangles[t].v[k]] = *counter;
}

inline void unpair(patch_mesh *mesh, int32_t t) { std::memset(&mesh->quad_pairs[3 * t], 0, 3 * sizeof(int32_t)); }

// Dissolves the pair of t (its partner is cleared too).
inline void dissolve(patch_mesh *mesh, int32_t t)
{
    const int32_t p = partner_of(mesh, t);
    unpair(mesh, t);
    if (p) unpair(mesh, p);
}

inline int side_towards(const patch_mesh *mesh, int32_t t, int32_t n)
{
    for (int j = 0; j < 3; ++j)
        if (mesh->neighbours[3 * t + j] == n) return j;
    return -1;
}

// Pairs t with its neighbour n (their former pairs dissolved); false when
// they are not neighbours or their common side is constrained.
inline bool pair_up(patch_mesh *mesh, int32_t t, int32_t n)
{
    const int k = side_towards(mesh, t, n), j = side_towards(mesh, n, t);
    if (k < 0 || j < 0 || mesh->triangles[t].mark[k]) return false;
    dissolve(mesh, t);
    dissolve(mesh, n);
    mesh->quad_pairs[3 * t + k] = n;
    mesh->quad_pairs[3 * n + j] = t;
    return true;
}

}  // namespace quadx

#endif
