// Face maps: model nodes, coordinates and sizes of a face's new vertices.
#include <cstring>

#include "driver/face_maps.h"
#include "norvane/cad.h"
#include "sizing/face_size.h"

namespace {

// The surface point at uv; a failed evaluation is retried once with the uv
// brought into the surface's parametric range.
int evaluate(const process_face *face, const double uv[2], double xyz[3])
{
    // The first try uses uv as given; the retry works on a copy, so the caller's stored uv keeps
    // its value even when the point had to be moved.
    if (norvane_cad_face_surface(face->face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) return 0;
    double moved[2] = {uv[0], uv[1]};
    norvane_cad_face_check_point_parametric_range(face->face, moved, nullptr);
    return norvane_cad_face_surface(face->face, moved, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The size record at a face point: the size in the first float (isotropic),
// or the metric record.
int node_size(const process_face *face, const double uv[2], const double xyz[3], aniso_size *record)
{
    const tarnel_process_params *P = face->cad_model->process->params;
    if (P->param_options & PROCESS_PARAM_ANISOTROPIC) {
        int from_sources = 0;
        return face_metric_at(face, uv, xyz, &from_sources, record);
    }
    double h = 0.0;
    const int status = face_size_at(face, uv, xyz, &h);
    if (status) return status;
    // The rest of the record is cleared because only its first float carries the isotropic size;
    // vertex_size_data reads that same float back.
    std::memset(record, 0, sizeof *record);
    reinterpret_cast<float *>(record)[0] = static_cast<float>(h);
    return 0;
}

int32_t first_new(const process_face *face)
{
    // The store's order is boundary vertices, face points, new vertices, so with 16 and 2 of the
    // first two the new ones start at index 18.
    return face->mesh_store.boundary_node_count + face->mesh_store.embedded_node_count;
}

}  // namespace

int face_node_xyz_sizes(process_face *face)
{
    if (!face) return -1;
    tarnel_process_cad *model = face->cad_model;
    const face_mesh_store &store = face->mesh_store;
    const int32_t first = first_new(face);
    // Room for all new nodes is reserved before the loop, which then writes into the model's
    // tables through plain pointers without checking their capacity.
    int status = model_entries_reserve(model, store.node_count - first);
    if (status) return status;
    for (int32_t i = first; i < store.node_count; ++i) {
        const int32_t node = model->node_count;
        double *xyz = model->node_coordinates + 3 * node;
        if ((status = evaluate(face, store.nodes + 2 * i, xyz))) return status;
        face->node_indices[i] = node;
        if ((status = node_size(face, store.nodes + 2 * i, xyz, &model->node_sizes[node]))) return status;
        // The node is counted only once both its coordinates and its size are written, so after a
        // failure the model's count does not include the half-filled entry.
        ++model->node_count;
    }
    // Face points already own a model node through vertex_index, so their coordinates are
    // overwritten in place and no node is added.
    for (int32_t k = 0; k < face->point_count; ++k) {
        const process_face_point *point = face->points[k];
        if ((status = evaluate(face, point->uv, model->node_coordinates + 3 * point->vertex_index))) return status;
    }
    return 0;
}

// Relies on node_indices and the node coordinates as face_node_xyz_sizes left them: the surface is
// not evaluated for the points here, and a failure leaves the sizes written so far in place.
int face_node_sizes(process_face *face)
{
    if (!face) return -1;
    tarnel_process_cad *model = face->cad_model;
    const face_mesh_store &store = face->mesh_store;
    for (int32_t i = first_new(face); i < store.node_count; ++i) {
        const int32_t node = face->node_indices[i];
        const int status =
            node_size(face, store.nodes + 2 * i, model->node_coordinates + 3 * node, &model->node_sizes[node]);
        if (status) return status;
    }
    return 0;
}
