// Helpers shared by the backmaps, the line maps and the line stage.
#ifndef NORVANE_DRIVER_LINE_SIZES_INTERNAL_H
#define NORVANE_DRIVER_LINE_SIZES_INTERNAL_H

#include "driver/line_sizes.h"
#include "sizing/host_sizes.h"
#include "sizing/surface_point.h"

namespace line_sizes {

inline const tarnel_process_params *params_of(const tarnel_process_cad *model) { return model->process->params; }

inline bool is_aniso(const tarnel_process_params *P) { return (P->param_options & PROCESS_PARAM_ANISOTROPIC) != 0; }

// With local physical sizes and the host's anisotropic size function, the
// physical record comes first in an intersection with a curve record.
inline bool physical_callback_first(const tarnel_process_params *P)
{
    return P->physical_size_mode == PROCESS_SIZE_MODE_LOCAL && has_host_size_function(P, NORVANE_SIZEMAP_ANISO_XYZ);
}

bool record_unset(const tarnel_process_params *P, const aniso_size &record);
// The isotropic record of size h in the block's mode.
void record_of_size(const tarnel_process_params *P, double h, aniso_size *record);
void vertex_take(const tarnel_process_params *P, aniso_size *vertex, const aniso_size &r, bool r_first);

// The row of CAD edge `id` in the model's edge -> uses map (0: none), and its
// i-th use (from 1).
int32_t edge_row(const tarnel_process_cad *model, int32_t id);
process_face_edge *edge_use(const tarnel_process_cad *model, int32_t row, int32_t i);

// The owning use of the CAD edge of a row: the representative of its class.
inline process_face_edge *owner_of_row(const tarnel_process_cad *model, int32_t row)
{
    const int32_t uses = multimap_count(model->edge_faces, row);
    for (int32_t i = 1; i <= uses; ++i) {
        process_face_edge *use = edge_use(model, row, i);
        if (use && (use->flags & PROCESS_EDGE_REPRESENTATIVE)) return use;
    }
    return nullptr;
}

// The uv on `use`'s face of the point at parameter t of the owning use
// (whose uv there is owner_uv).
int use_uv(const process_face_edge *owner, const process_face_edge *use, double t, const double *owner_uv,
           int32_t *hint, double uv[2]);

// The record at a point of a CAD edge seen from `use`'s face: the face's, and
// for the owning use also the edge's.
int curve_record(const process_face_edge *owner, const process_face_edge *use, double t, const double uv[2],
                 const double xyz[3], aniso_size *record);

// The running record of a sample or node over the uses u = 0, 1, ...
void combine(const tarnel_process_params *P, int32_t u, bool is_owner, const aniso_size &r, aniso_size *node);

}  // namespace line_sizes

#endif
