// The polygonal faces of the input copied into the output CAD, their point
// and edge ids mapped to output ids.
#include "cadprep/model/velkor_classes.h"
#include "cadprep/output/velkor_output.h"
#include "norvane/cad.h"

namespace {

constexpr int OK = 0;
constexpr int FAILED = -1;
constexpr int NO_MEMORY = -5;

// A polygonal face has three or four corners (and as many sides).
constexpr int32_t kMinSides = 3;
constexpr int32_t kMaxSides = 4;

// What one polygonal face says of its corners and sides.
struct polygon {
    int32_t sides;
    double coordinates[3 * kMaxSides];
    int32_t id, tag;
    int32_t point_ids[kMaxSides], point_tags[kMaxSides], point_required[kMaxSides];
    int32_t edge_ids[kMaxSides], edge_tags[kMaxSides], edge_required[kMaxSides];
};

int read_polygon(norvane_cad_polygonal_face *face, polygon *p)
{
    *p = polygon{};
    int status = norvane_cad_polygonal_face_get_side_count(face, &p->sides);
    if (status != OK) return status;
    if (p->sides < kMinSides || p->sides > kMaxSides) return FAILED;
    status = norvane_cad_polygonal_face_get_points_coordinates(face, p->coordinates);
    if (status == OK) status = norvane_cad_polygonal_face_get_id(face, &p->id);
    if (status == OK) status = norvane_cad_polygonal_face_get_tag(face, &p->tag);
    if (status == OK) status = norvane_cad_polygonal_face_get_points_ids(face, p->point_ids);
    if (status == OK) status = norvane_cad_polygonal_face_get_points_tags(face, p->point_tags);
    if (status == OK) status = norvane_cad_polygonal_face_get_points_required_properties(face, p->point_required);
    if (status == OK) status = norvane_cad_polygonal_face_get_edges_ids(face, p->edge_ids);
    if (status == OK) status = norvane_cad_polygonal_face_get_edges_tags(face, p->edge_tags);
    if (status == OK) status = norvane_cad_polygonal_face_get_edges_required_properties(face, p->edge_required);
    return status;
}

// The output id of an input id through an original-id map: the class of the
// initial id it names, the fresh id an earlier polygonal face gave it, or a
// new fresh id (entered in the map).
template <class Class>
int map_id(int_map *originals, int32_t count, Class *(*class_of)(const velkor_model *, int32_t),
           const velkor_model *model, int32_t *fresh, int32_t *id)
{
    int32_t entry = 0;
    if (!int_map_find(originals, *id, &entry)) {
        entry = ++*fresh;
        if (!int_map_set(originals, *id, entry)) return NO_MEMORY;
        *id = entry;
    } else if (entry >= 1 && entry <= count) {
        const Class *c = class_of(model, entry);
        *id = c ? c->id : 0;
    } else {
        *id = entry;
    }
    return *id == 0 ? FAILED : OK;
}

int map_polygon(velkor_model *model, polygon *p, int32_t *fresh_curve, int32_t *fresh_point)
{
    int status = OK;
    for (int32_t k = 0; k < p->sides && status == OK; ++k)
        status = map_id(model->original_curve_ids, model->curve_class_count, velkor_curve_class_of, model, fresh_curve,
                        &p->edge_ids[k]);
    for (int32_t k = 0; k < p->sides && status == OK; ++k)
        status = map_id(model->original_point_ids, model->point_class_count, velkor_point_class_of, model, fresh_point,
                        &p->point_ids[k]);
    if (status != OK) return status;
    // Two consecutive corners (the last and the first included) on one point
    // leave a side of no length.
    for (int32_t k = 0; k < p->sides; ++k)
        if (p->point_ids[k] == p->point_ids[(k + p->sides - 1) % p->sides]) return FAILED;
    return OK;
}

int write_polygon(norvane_cad *cad, const polygon &p)
{
    norvane_cad_polygonal_face *face = norvane_cad_polygonal_face_new(cad, p.id, p.sides, p.coordinates);
    if (!face) return NO_MEMORY;
    int status = norvane_cad_polygonal_face_set_tag(face, p.tag);
    if (status == OK) status = norvane_cad_polygonal_face_set_points_ids(face, p.point_ids);
    if (status == OK) status = norvane_cad_polygonal_face_set_points_tags(face, p.point_tags);
    if (status == OK) status = norvane_cad_polygonal_face_set_points_required_properties(face, p.point_required);
    if (status == OK) status = norvane_cad_polygonal_face_set_edges_ids(face, p.edge_ids);
    if (status == OK) status = norvane_cad_polygonal_face_set_edges_tags(face, p.edge_tags);
    if (status == OK) status = norvane_cad_polygonal_face_set_edges_required_properties(face, p.edge_required);
    return status;
}

}  // namespace

int velkor_output_polygonal_faces(velkor_model *model, norvane_cad *cad)
{
    if (!model || !cad || !model->original_curve_ids || !model->original_point_ids) return FAILED;
    int32_t count = 0;
    int status = norvane_cad_get_polygonal_face_count(model->cad, &count);
    int32_t fresh_curve = model->curve_class_count, fresh_point = model->point_class_count;
    for (int32_t i = 1; i <= count && status == OK; ++i) {
        norvane_cad_polygonal_face *face = nullptr;
        polygon p;
        status = norvane_cad_get_polygonal_face(model->cad, i, &face);
        if (status == OK) status = read_polygon(face, &p);
        if (status == OK) status = map_polygon(model, &p, &fresh_curve, &fresh_point);
        if (status == OK) status = write_polygon(cad, p);
        if (status == FAILED)
            velkor_error(model->session, "ERROR : the polygonal face %i of the input cannot be carried over\n", i);
    }
    return status;
}
