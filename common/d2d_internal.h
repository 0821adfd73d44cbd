// Small helpers shared by the planar triangulator's sources: slot
// arithmetic, frame points, edge lookup inside a triangle and the segment
// crossing test of edge recovery.  Not part of the module's interface.
#ifndef NORVANE_COMMON_D2D_INTERNAL_H
#define NORVANE_COMMON_D2D_INTERNAL_H

#include "common/d2d.h"
#include "common/geom.h"

inline int d2d_next_slot(int k) { return k == 2 ? 0 : k + 1; }
inline int d2d_prev_slot(int k) { return k == 0 ? 2 : k - 1; }

inline bool d2d_live(const d2d_triangle &tri) { return tri.v[0] != 0; }

inline const double *d2d_frame_point(const d2d_triangulation *t, int32_t vertex)
{
    return &t->vertices[vertex].u;
}

// Area of the frame triangle (a, b, c) of three vertices (triangle_area_2d).
inline double d2d_vertex_area(const d2d_triangulation *t, int32_t a, int32_t b, int32_t c)
{
    return triangle_area_2d(d2d_frame_point(t, a), d2d_frame_point(t, b), d2d_frame_point(t, c));
}

// Slot of vertex v in the triangle, -1 when absent.
inline int d2d_vertex_slot(const d2d_triangle &tri, int32_t v)
{
    return tri.v[0] == v ? 0 : tri.v[1] == v ? 1 : tri.v[2] == v ? 2 : -1;
}

// Slot whose neighbour is n, -1 when none.
inline int d2d_neighbour_slot(const d2d_triangle &tri, int32_t n)
{
    return tri.nb[0] == n ? 0 : tri.nb[1] == n ? 1 : tri.nb[2] == n ? 2 : -1;
}

// Sets the mark of the edge in slot k of triangle tri and on the same edge of
// the neighbour across it.
inline void d2d_set_edge_mark(d2d_triangulation *t, int32_t tri, int k, int32_t mark)
{
    d2d_triangle &a = t->triangles[tri];
    a.mark[k] = mark;
    const int32_t n = a.nb[k];
    if (!n) return;
    const int back = d2d_neighbour_slot(t->triangles[n], tri);
    if (back >= 0) t->triangles[n].mark[back] = mark;
}

// The segment from s to e crosses or touches the edge from c to d.
inline bool d2d_segment_crosses(const d2d_triangulation *t, int32_t s, int32_t e, int32_t c, int32_t d)
{
    return d2d_vertex_area(t, s, e, d) * d2d_vertex_area(t, s, e, c) <= 0.0 &&
           d2d_vertex_area(t, c, d, e) * d2d_vertex_area(t, c, d, s) <= 0.0;
}

// Half the cross product of the frame coordinates of three vertices, without
// the flatness rule of triangle_area_2d.
inline double d2d_signed_area(const d2d_vertex &a, const d2d_vertex &b, const d2d_vertex &c)
{
    return 0.5 * ((b.u - a.u) * (c.v - a.v) - (c.u - a.u) * (b.v - a.v));
}

#endif
