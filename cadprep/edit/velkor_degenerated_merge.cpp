// The merging of degenerated curves that meet end to end in a face (driver
// step "Ensuring strong CAD coherency...").
#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_cleanup.h"
#include "cadprep/uv/velkor_uv_internal.h"
#include "norvane/alloc.h"

namespace {

constexpr int OK = 0;
constexpr int32_t kInfoVerbosity = 20;

using velkor_uv::end_point_id;
using velkor_uv::end_uv_id;

bool live_degenerated(const velkor_edge *e) { return velkor_edge_live(e) && (e->flags & VELKOR_EDGE_DEGENERATED); }

// The one live record other than e1 with an end in the class of e1's end, or
// null when there are none or several.
velkor_edge *single_partner(const velkor_edge *e1, int32_t end)
{
    const velkor_uv_point_class *c = velkor_uv_point_class_of(e1->face, end_uv_id(e1, end));
    if (!c || !c->edges) return nullptr;
    velkor_edge *partner = nullptr;
    int32_t count = 0;
    for (int32_t k = 0; k < c->edges->count; ++k) {
        velkor_edge *e = velkor_edge_of(e1->face->model, c->edges->data[k]);
        if (!velkor_edge_live(e) || e == e1) continue;
        partner = e;
        ++count;
    }
    return count == 1 ? partner : nullptr;
}

// Pairs that are left alone: a record named by a periodicity specification,
// or one with a required discretization.
bool pair_excluded(const velkor_edge *e1, const velkor_edge *e2)
{
    if (velkor_edge_in_periodicity(e1) || velkor_edge_in_periodicity(e2)) return true;
    return ((e1->flags | e2->flags) & VELKOR_EDGE_REQUIRED_DISCRETIZATION) != 0;
}

void remove_from_uv_list(velkor_face *face, int32_t uv_id, int32_t curve_id, int32_t times)
{
    velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv_id);
    if (!c || !c->edges) return;
    for (int32_t k = 0; k < times; ++k) int_array_remove(c->edges, curve_id);
}

void append_to_uv_list(velkor_face *face, int32_t uv_id, int32_t curve_id)
{
    velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv_id);
    if (c && c->edges) int_array_append(c->edges, curve_id);  // room was freed by the removals
}

// The classes and the entity table after e1 and e2 (meeting at e1's end
// `end`) became j, which carries e1's curve id; then both are freed.
void record_degenerated_merge(velkor_model *model, velkor_edge *j, velkor_edge *e1, velkor_edge *e2, int32_t end)
{
    const int32_t id1 = e1->curve_id, id2 = e2->curve_id;
    if (velkor_entity *entity = velkor_entity_of(model, id1)) {
        entity->record = j;
        entity->kind = VELKOR_ENTITY_EDGE;
    }
    if (model->entities && id2 > 0 && id2 < model->entities->slot_count) {
        norvane_free(model->entities->slots[id2]);
        model->entities->slots[id2] = nullptr;
    }
    j->curve_id = id1;
    if (velkor_point_class *p = velkor_point_class_of(model, end_point_id(e1, end)); p && p->curves) {
        int_hash_remove(p->curves, id1);
        int_hash_remove(p->curves, id2);
        int_hash_insert(p->curves, id1);  // room was freed just above
    }
    velkor_face *face = j->face;
    for (int32_t k = 0; k < 2; ++k) {
        remove_from_uv_list(face, end_uv_id(e1, k), id1, 2);
        remove_from_uv_list(face, end_uv_id(e2, k), id2, 1);
        remove_from_uv_list(face, end_uv_id(e2, k), id1, 1);
    }
    // The joined record is listed at its own two ends only: the joint is no
    // end of it any more.
    append_to_uv_list(face, j->start_uv_id, id1);
    append_to_uv_list(face, j->end_uv_id, id1);
    velkor_edge_free(e1);
    velkor_edge_free(e2);
}

// Step 1 for record i of the face: true when it was merged with a partner.
bool merge_at_record(velkor_face *face, int32_t i)
{
    velkor_model *model = face->model;
    velkor_edge *e1 = velkor_face_edge(face, i);
    if (!live_degenerated(e1)) return false;
    for (int32_t end = 0; end < 2; ++end) {
        velkor_edge *e2 = single_partner(e1, end);
        if (!live_degenerated(e2)) continue;
        if (velkor_verbose(model->session, kInfoVerbosity))
            velkor_info(model->session, " Merging degenerated curves @%i \n", face->number);
        if (pair_excluded(e1, e2)) continue;
        velkor_edge *j = velkor_face_merge_two_edges(e1, e2);
        if (!j) continue;
        record_degenerated_merge(model, j, e1, e2, end);
        return true;
    }
    return false;
}

}  // namespace

int velkor_merge_degenerated_curves(velkor_model *model)
{
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || velkor_face_in_periodicity(face)) continue;
        for (int32_t i = 0; i < face->edge_count; ++i)
            if (merge_at_record(face, i)) i = -1;  // the walk starts again
    }
    return OK;
}
