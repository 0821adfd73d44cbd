// The joins of the input's own topology that the driver makes while the UV
// stage is not available: each face's loop ends are identified as the
// input's (u, v) vertices say.  Nothing is joined across faces.
#include "cadprep/model/velkor_classes.h"
#include "cadprep/velkor_driver.h"
#include "common/cad_uv_ends.h"
#include "norvane/cad.h"
#include "suite/nv_memory.h"

namespace {

constexpr int OK = 0;
constexpr int NO_MEMORY = -5;

// Whether a record takes part in the face's loops: live, not an internal
// point, made from a CAD edge of the face.
bool loop_record(const velkor_edge *edge, int32_t cad_edges)
{
    return edge && !(edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_INTERNAL_POINT)) && edge->index >= 0 &&
           edge->index < cad_edges;
}

// Merges the class of `id` with the first one that `key` met (entered in
// `first` when new).  0 or -5.
template <class Merge>
int join_on_key(int_map *first, int32_t key, int32_t id, Merge merge)
{
    int32_t seen = 0;
    if (!int_map_find(first, key, &seen)) return int_map_set(first, key, id) ? OK : NO_MEMORY;
    return merge(seen, id) < 0 ? NO_MEMORY : OK;
}

// `join` on every face that is not removed, until one fails.
int for_each_live_face(velkor_model *model, int (*join)(velkor_face *))
{
    int status = OK;
    for (int32_t f = 0; f < model->face_count && status == OK; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (face && !(face->flags & VELKOR_FACE_REMOVED)) status = join(face);
    }
    return status;
}

}  // namespace

int velkor_face_join_input_uv_ends(velkor_face *face)
{
    if (!face || !face->model || !face->model->cad) return -1;
    norvane_cad_face *host = nullptr;
    int32_t cad_edges = 0;
    int status = norvane_cad_get_face(face->model->cad, face->number, &host);
    if (status == OK && host) status = norvane_cad_face_get_edge_count(host, &cad_edges);
    if (status != OK || !host || cad_edges == 0) return status;
    nv_scratch<int32_t> ends(2 * static_cast<size_t>(cad_edges));
    if (!ends.ok()) return NO_MEMORY;
    status = cad_face_uv_ends(host, cad_edges, ends.data());
    if (status != OK) return status;
    int_map *first = int_map_new(2 * cad_edges, 2 * cad_edges);
    if (!first) return NO_MEMORY;
    for (int32_t e = 0; e < face->edge_count && status == OK; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!loop_record(edge, cad_edges)) continue;
        const int32_t uv[2] = {edge->start_uv_id, edge->end_uv_id};
        for (int end = 0; end < 2 && status == OK; ++end)
            status = join_on_key(first, ends[2 * static_cast<size_t>(edge->index) + end], uv[end],
                                 [face](int32_t a, int32_t b) { return velkor_merge_uv_point_classes(face, a, b); });
    }
    int_map_free(first);
    return status;
}

int velkor_join_input_uv_ends(velkor_model *model) { return for_each_live_face(model, velkor_face_join_input_uv_ends); }
