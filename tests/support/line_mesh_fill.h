// Line meshes of the process CAD model's edge uses made for tests of the
// face stage, in place of the line stage.
#ifndef NORVANE_TESTS_SUPPORT_LINE_MESH_FILL_H
#define NORVANE_TESTS_SUPPORT_LINE_MESH_FILL_H

#include <algorithm>
#include <cmath>

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "process/process.h"
#include "process/process_cad.h"

namespace nvtest {

// A global physical size h (bounds h / 10 and 10 h) and no geometric size.
inline void use_global_size(tarnel_process_params *P, double h)
{
    P->geometric_size_mode = PROCESS_SIZE_MODE_NONE;
    P->physical_size_mode = PROCESS_SIZE_MODE_GLOBAL;
    P->global_physical_size = h;
    P->max_size = 10 * h;
    P->min_size = h / 10;
}

// Line meshes of every CAD edge, as the line stage leaves them: n nodes
// spread evenly in the curve parameter, one model node per interior node
// shared by every use of the edge, the ends on the vertices' nodes (which get
// their coordinates); every node of a degenerated edge is its vertex's.
inline int fill_line_meshes(tarnel_process_cad *model, double h)
{
    multimap *uses = model->edge_faces;
    for (int32_t r = 1; r <= uses->keys->count; ++r) {
        int32_t *value = nullptr;
        if (!pair_multimap_get(uses, r, 1, &value)) return -1;
        const process_face_edge *first = model->faces[value[0]]->edges[value[1]];
        const double length = first->support_length[first->support_count - 1];
        const int32_t n = std::max<int32_t>(3, static_cast<int32_t>(std::ceil(length / h)) + 1);
        const double t0 = first->support_t[0], t1 = first->support_t[first->support_count - 1];
        if (model_entries_reserve(model, n)) return -5;
        // The end vertices' nodes sit at the curve's ends.
        for (int end = 0; end < 2; ++end) {
            double uv[2];
            if (norvane_cad_edge_curve(first->edge, end ? t1 : t0, uv, nullptr, nullptr)) return -1;
            if (norvane_cad_face_surface(first->face->face, uv, model->node_coordinates + 3 * first->vertex_indices[end],
                                         nullptr, nullptr, nullptr, nullptr, nullptr))
                return -1;
        }
        const int32_t base = model->node_count;
        for (int32_t k = 1; k + 1 < n; ++k) {
            const double t = t0 + (t1 - t0) * k / (n - 1);
            double uv[2];
            if (norvane_cad_edge_curve(first->edge, t, uv, nullptr, nullptr)) return -1;
            if (norvane_cad_face_surface(first->face->face, uv, model->node_coordinates + 3 * model->node_count,
                                         nullptr, nullptr, nullptr, nullptr, nullptr))
                return -1;
            ++model->node_count;
        }
        for (int32_t i = 1; i <= multimap_count(uses, r); ++i) {
            pair_multimap_get(uses, r, i, &value);
            process_face_edge *use = model->faces[value[0]]->edges[value[1]];
            use->dcm_data = static_cast<process_line_data *>(norvane_calloc(1, sizeof(process_line_data)));
            if (!use->dcm_data) return -5;
            use->dcm_data->parameters = static_cast<double *>(norvane_calloc(3 * n, sizeof(double)));
            use->node_indices = static_cast<int32_t *>(norvane_calloc(n, sizeof(int32_t)));
            if (!use->dcm_data->parameters || !use->node_indices) return -5;
            use->node_count = n;
            // A use that runs the other way has its own parameter range.
            const bool same_way = use->extremities[0] == first->extremities[0];
            const double u0 = use->support_t[0], u1 = use->support_t[use->support_count - 1];
            for (int32_t k = 0; k < n; ++k) {
                double *p = use->dcm_data->parameters + 3 * k;
                p[0] = u0 + (u1 - u0) * k / (n - 1);
                const int32_t j = same_way ? k : n - 1 - k;
                if (norvane_cad_edge_curve(use->edge, p[0], p + 1, nullptr, nullptr)) return -1;
                if (use->flags & PROCESS_EDGE_DEGENERATED)
                    use->node_indices[k] = use->vertex_indices[0];
                else
                    use->node_indices[k] = k == 0 ? use->vertex_indices[0]
                                              : (k == n - 1 ? use->vertex_indices[1] : base + j - 1);
            }
        }
    }
    return 0;
}

}  // namespace nvtest

#endif
