// Polygonal faces: flat triangles and quadrilaterals given by their corners.
#include <cmath>
#include <cstring>

#include "suite/cad_internal.h"

namespace {

// Copies one value per side, so the source must hold 3 or 4 integers according to side_count. The
// null check on face comes before any use of the target, which lets callers pass a null target
// along with a null face.
int copy_in(norvane_cad_polygonal_face *face, int32_t *to, const int32_t *from)
{
    if (!face || !from) return -1;
    std::memcpy(to, from, static_cast<size_t>(face->side_count) * sizeof(int32_t));
    return 0;
}

// Reverse of copy_in, except that a null output array is allowed: the call then does nothing and
// returns 0.
int copy_out(norvane_cad_polygonal_face *face, int32_t *to, const int32_t *from)
{
    if (!face) return -1;
    if (to) std::memcpy(to, from, static_cast<size_t>(face->side_count) * sizeof(int32_t));
    return 0;
}

}  // namespace

extern "C" {

// Adds a face to the model without looking for an existing one with the same id, so two calls with
// one id give two faces. Null is returned on bad input or lack of memory.
norvane_cad_polygonal_face *norvane_cad_polygonal_face_new(norvane_cad *cad, int32_t id, int32_t side_count,
                                                           const double *coordinates)
{
    if (!nv_cad_valid(cad) || !coordinates || (side_count != 3 && side_count != 4)) return nullptr;
    // Three values per corner make 9 for a triangle and 12 for a quadrilateral. Infinite values
    // and NaN are refused before anything is allocated, so a rejected face leaves the model
    // unchanged.
    for (int32_t k = 0; k < 3 * side_count; ++k)
        if (!std::isfinite(coordinates[k])) return nullptr;
    norvane_cad_polygonal_face *face = nv_new_record<norvane_cad_polygonal_face>();
    if (!face) return nullptr;
    // Once pushed, the face belongs to the model and is freed by norvane_cad_delete; until then it
    // has to be freed here.
    if (!nv_array_push(&cad->polygonal_faces, face)) {
        norvane_free(face);
        return nullptr;
    }
    face->cad = cad;
    face->id = id;
    face->side_count = side_count;
    std::memcpy(face->coordinates, coordinates, static_cast<size_t>(3 * side_count) * sizeof(double));
    return face;
}

int norvane_cad_polygonal_face_get_id(norvane_cad_polygonal_face *face, int32_t *id)
{
    if (!face) return -1;
    if (id) *id = face->id;
    return 0;
}

int norvane_cad_polygonal_face_get_side_count(norvane_cad_polygonal_face *face, int32_t *count)
{
    if (!face) return -1;
    if (count) *count = face->side_count;
    return 0;
}

int norvane_cad_polygonal_face_set_tag(norvane_cad_polygonal_face *face, int32_t tag)
{
    if (!face) return -1;
    face->tag = tag;
    return 0;
}

int norvane_cad_polygonal_face_get_tag(norvane_cad_polygonal_face *face, int32_t *tag)
{
    if (!face) return -1;
    if (tag) *tag = face->tag;
    return 0;
}

int norvane_cad_polygonal_face_get_points_coordinates(norvane_cad_polygonal_face *face, double *coordinates)
{
    if (!face) return -1;
    // The caller's buffer must have room for 9 or 12 doubles, so the side count should be read
    // first if it is not known.
    if (coordinates)
        std::memcpy(coordinates, face->coordinates, static_cast<size_t>(3 * face->side_count) * sizeof(double));
    return 0;
}

int norvane_cad_polygonal_face_set_points_ids(norvane_cad_polygonal_face *face, const int32_t *ids)
{
    // The conditional avoids reading through a null face; copy_in then returns -1 for it. The
    // other array setters and getters below rely on the same pattern.
    return copy_in(face, face ? face->point_ids : nullptr, ids);
}

int norvane_cad_polygonal_face_get_points_ids(norvane_cad_polygonal_face *face, int32_t *ids)
{
    return copy_out(face, ids, face ? face->point_ids : nullptr);
}

int norvane_cad_polygonal_face_set_points_tags(norvane_cad_polygonal_face *face, const int32_t *tags)
{
    return copy_in(face, face ? face->point_tags : nullptr, tags);
}

int norvane_cad_polygonal_face_get_points_tags(norvane_cad_polygonal_face *face, int32_t *tags)
{
    return copy_out(face, tags, face ? face->point_tags : nullptr);
}

int norvane_cad_polygonal_face_set_points_required_properties(norvane_cad_polygonal_face *face,
                                                              const int32_t *required)
{
    // The values are stored as given and not reduced to 0 or 1, unlike the flags of the model.
    return copy_in(face, face ? face->point_required : nullptr, required);
}

int norvane_cad_polygonal_face_get_points_required_properties(norvane_cad_polygonal_face *face, int32_t *required)
{
    return copy_out(face, required, face ? face->point_required : nullptr);
}

int norvane_cad_polygonal_face_set_edges_ids(norvane_cad_polygonal_face *face, const int32_t *ids)
{
    // A closed polygon has as many edges as corners, so side_count is also the length of the edge
    // arrays.
    return copy_in(face, face ? face->edge_ids : nullptr, ids);
}

int norvane_cad_polygonal_face_get_edges_ids(norvane_cad_polygonal_face *face, int32_t *ids)
{
    return copy_out(face, ids, face ? face->edge_ids : nullptr);
}

int norvane_cad_polygonal_face_set_edges_tags(norvane_cad_polygonal_face *face, const int32_t *tags)
{
    return copy_in(face, face ? face->edge_tags : nullptr, tags);
}

int norvane_cad_polygonal_face_get_edges_tags(norvane_cad_polygonal_face *face, int32_t *tags)
{
    return copy_out(face, tags, face ? face->edge_tags : nullptr);
}

int norvane_cad_polygonal_face_set_edges_required_properties(norvane_cad_polygonal_face *face,
                                                             const int32_t *required)
{
    return copy_in(face, face ? face->edge_required : nullptr, required);
}

int norvane_cad_polygonal_face_get_edges_required_properties(norvane_cad_polygonal_face *face, int32_t *required)
{
    // The output needs room for one integer per edge, 3 or 4 in all.
    return copy_out(face, required, face ? face->edge_required : nullptr);
}

}  // extern "C"
