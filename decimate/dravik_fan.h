// Walking the fan of a vertex, shared by the stages of the module.
//
// From a triangle of the vertex's fan, the walk steps to the neighbour across
// the edge that joins the vertex to the corner before it (edge mod3[k + 1]
// when the vertex is corner k), and goes on until it is back at the start or
// meets an edge without neighbour.  With consistently oriented triangles this
// turns around the vertex in one direction; from the `ball` that the ridge
// computation sets, it visits the whole fan of a boundary vertex too.  A walk
// longer than the mesh (a damaged record) ends with error 5.
#ifndef NORVANE_DECIMATE_DRAVIK_FAN_H
#define NORVANE_DECIMATE_DRAVIK_FAN_H

#include "decimate/dravik.h"

// The corner of vertex v in triangle t, or -1.
inline int dravik_corner_of(const dravik_triangle &t, int32_t v)
{
    return t.v[0] == v ? 0 : t.v[1] == v ? 1 : t.v[2] == v ? 2 : -1;
}

struct dravik_fan_end {
    int32_t last;   // the last triangle visited
    int corner;     // the vertex's corner in it
    bool closed;    // back at the start (else ended at an edge without neighbour)
    bool failed;    // the walk broke off (error 5 recorded when a settings block was given)
};

// Walks v's fan from `start`, calling visit(t, k, crossed) for every triangle
// t (the vertex is its corner k); `crossed` is the `edge_kind` of the edge the
// walk came across (0 for the start).  visit returns false to stop early.
// `backward` turns the other way (across the edge to the corner after v).
template <class Visit>
dravik_fan_end dravik_walk_fan(const dravik_mesh *m, dravik_settings *s, int32_t v, int32_t start, Visit visit,
                               bool backward = false)
{
    dravik_fan_end end{start, -1, false, false};
    int32_t t = start;
    uint8_t crossed = 0;
    for (int32_t steps = 0;; ++steps) {
        const int k = t >= 1 && t <= m->ns ? dravik_corner_of(m->sx[t], v) : -1;
        if (k < 0 || steps > m->ns) {
            end.failed = true;
            if (s) dravik_set_error(s, DRAVIK_ERROR_TOPOLOGY, __LINE__, "   error --> fan of vertex %d broken\n", v);
            return end;
        }
        end.last = t;
        end.corner = k;
        if (!visit(t, k, crossed)) return end;
        const int e = m->mod3[backward ? k + 2 : k + 1];
        const int32_t n = m->sx[t].adj[e];
        if (n == 0) return end;
        if (n == start) {
            end.closed = true;
            return end;
        }
        crossed = m->sx[t].edge_kind[e];
        t = n;
    }
}

#endif
