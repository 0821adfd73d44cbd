// Walks over the current mesh of the process CAD model, shared by the
// gradation, its dumps and the volume size rules: the faces' own elements
// and the wires' segments, as node-table positions.
#ifndef NORVANE_SIZING_MODEL_WALK_H
#define NORVANE_SIZING_MODEL_WALK_H

#include <cstdint>

#include "process/process_cad.h"

// f(face, nodes, n) for every own element of every face, in order: its n (3
// or 4) corners as node-table positions.  The first false answer stops the
// walk, which then answers false.
template <class F>
bool for_each_face_element(const tarnel_process_cad *model, F &&f)
{
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        const face_mesh_store &store = face->mesh_store;
        for (int32_t e = 0; e < store.kept_element_count; ++e) {
            const int32_t *r = store.elements + 6 * e;
            const int n = r[0] == 4 ? 4 : 3;
            int32_t nodes[4] = {0, 0, 0, 0};
            for (int k = 0; k < n; ++k) nodes[k] = face->node_indices[r[1 + k] - 1];
            if (!f(face, nodes, n)) return false;
        }
    }
    return true;
}

// f(a, b) for every segment of a line mesh given by its nodes, in order; the
// first false answer stops.
template <class F>
bool for_each_segment(const int32_t *nodes, int32_t count, F &&f)
{
    for (int32_t k = 0; k + 1 < count && nodes; ++k)
        if (!f(nodes[k], nodes[k + 1])) return false;
    return true;
}

// The segments of a line mesh of `count` nodes.
inline int32_t segment_count(const int32_t *nodes, int32_t count) { return nodes && count > 1 ? count - 1 : 0; }

#endif
