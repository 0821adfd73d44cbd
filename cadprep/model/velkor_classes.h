// Identification classes of the pre-processor's model: which edge ends are
// one point of a face's uv plane, which 3D ends are one vertex, which edge
// and wire records are one curve, which trimming curves of a face form one
// chain.
//
// Every edge end, 3D end and edge or wire record gets an identifier of its
// own when the classes are built (1, 2, ... per kind; 0 is no identifier).
// A class table is a ptr_array indexed by identifier: slot k points to the
// class holding k, and after merges several slots point to one class.  A
// class keeps the list of its identifiers (`members`), and `id`, the one that
// represents it, which a merge keeps and only a dissociation replaces.
// Repair steps merge classes, split one identifier out, and ask whether two
// classes share a face; nothing is ever moved to record a decision.
//
// Identifiers are always read through the checked accessors below: an id of
// 0, or above the count handed out, names no class.  A merge given such an id
// returns 0; velkor_remove_edge skips such an end.
#ifndef NORVANE_CADPREP_VELKOR_CLASSES_H
#define NORVANE_CADPREP_VELKOR_CLASSES_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// uv-point class flags.
constexpr uint32_t VELKOR_UV_DEGENERATE_TRIM_END = 0x1;  // holds a loop end of a degenerate trim
constexpr uint32_t VELKOR_UV_SIDE_UMIN = 0x6;            // two-bit side fields
constexpr uint32_t VELKOR_UV_SIDE_UMAX = 0x18;
constexpr uint32_t VELKOR_UV_SIDE_VMIN = 0x60;
constexpr uint32_t VELKOR_UV_SIDE_VMAX = 0x180;
constexpr uint32_t VELKOR_UV_LOOP_END_JOIN = 0x600;  // two-bit field of the loop-end joining

// Status marks of point and curve classes (set by the XYZ operators).
constexpr uint32_t VELKOR_CLASS_PROCESSED_REJECTED = 0x1;
constexpr uint32_t VELKOR_CLASS_PROCESSED = 0x2;
constexpr uint32_t VELKOR_CLASS_DONE = 0x4;
constexpr uint32_t VELKOR_CLASS_RETRY = 0x8;

// A point of a face's uv plane.  `id` is the first field of every class.
struct velkor_uv_point_class {
    int32_t id;
    int_array *members;      // uv ids
    int_array *edges;        // curve_id of each edge end in the class (twice for a record with both ends)
    int32_t split_number;    // 0, or the number the two classes at a split's cut share
    int32_t member_count;
    int32_t live_end_count;  // ends of edge records that are not removed
    uint32_t flags;
};

// A 3D vertex.
struct velkor_point_class {
    int32_t id;
    int32_t member_count;
    int_hash *curves;    // topological ids of the records with an end in the class
    int_hash *faces;     // face numbers of those edge records
    int_array *members;  // point ids
    uint32_t flags;      // status mark (VELKOR_CLASS_*)
};

// A curve: the edge and wire records found to be one.
struct velkor_curve_class {
    int32_t id;
    int32_t member_count;
    int32_t live_face_count;  // member records that are not removed
    int_hash *faces;          // face numbers of the member edge records (removed ones stay)
    int_array *members;       // topological ids
    uint32_t flags;           // status mark (VELKOR_CLASS_*)
};

// A chain of a face's trimming curves.
struct velkor_edge_component {
    int32_t id;
    int32_t member_count;
    int_array *members;  // component ids
    uint32_t sides;      // two-bit fields u-min (bits 0-1), u-max (2-3), v-min (4-5), v-max (6-7)
};

// ---- Checked access -------------------------------------------------------------

// The class of identifier id in a table of `count` classes handed out, or
// null for 0, an id above the count, or a missing table.
template <class C>
inline C *velkor_class_at(const ptr_array *table, int32_t count, int32_t id)
{
    if (!table || id < 1 || id > count || id >= table->slot_count) return nullptr;
    return static_cast<C *>(table->slots[id]);
}

// The class of an identifier, or null for 0, an id above the count handed
// out, or a missing table.
inline velkor_uv_point_class *velkor_uv_point_class_of(const velkor_face *face, int32_t uv_id)
{
    // Inline, as the entries and edges below: the UV stage's searches look
    // classes up by the hundred thousand.
    return face ? velkor_class_at<velkor_uv_point_class>(face->uv_point_classes, face->uv_point_class_count, uv_id)
                : nullptr;
}
velkor_point_class *velkor_point_class_of(const velkor_model *model, int32_t point_id);
velkor_curve_class *velkor_curve_class_of(const velkor_model *model, int32_t curve_id);
velkor_edge_component *velkor_edge_component_of(const velkor_face *face, int32_t component_id);
// The entry of a topological id, or null.
inline velkor_entity *velkor_entity_of(const velkor_model *model, int32_t curve_id)
{
    return model ? velkor_class_at<velkor_entity>(model->entities, model->curve_class_count, curve_id) : nullptr;
}
// The edge record of a topological id: null for none, a wire, or an entry
// without record.
inline velkor_edge *velkor_edge_of(const velkor_model *model, int32_t curve_id)
{
    const velkor_entity *entity = velkor_entity_of(model, curve_id);
    if (!entity || entity->kind != VELKOR_ENTITY_EDGE) return nullptr;
    return static_cast<velkor_edge *>(entity->record);
}
// A record that exists and is not removed.
inline bool velkor_edge_live(const velkor_edge *edge) { return edge && !(edge->flags & VELKOR_EDGE_REMOVED); }
// A loop edge: a live record on a boundary loop that is not an internal point.
inline bool velkor_edge_is_loop(const velkor_edge *edge)
{
    return velkor_edge_live(edge) && (edge->flags & VELKOR_EDGE_BOUNDARY) && !(edge->flags & VELKOR_EDGE_INTERNAL_POINT);
}

// ---- Building and releasing ---------------------------------------------------------

// The driver step "Initialising...": numbers the faces, rebuilds the curve
// classes (with the entity table), the point classes and each face's
// uv-point classes, clears the status marks and records the initial entity
// count.  0, or -5 when memory runs out (what that builder made is released).
int velkor_initialise_classes(velkor_model *model);

// Each builder gives every end (record) an identifier and a class of its own
// and fills the original-id maps; 0, or -5 with everything it made released.
int velkor_face_init_uv_point_classes(velkor_face *face);
int velkor_init_point_classes(velkor_model *model);
int velkor_init_curve_classes(velkor_model *model);  // also the entity table
int velkor_face_init_edge_components(velkor_face *face);

// Release the classes with their table (and the maps that go with them),
// clearing the table pointers and counts; nothing when there is no table.
void velkor_face_free_uv_point_classes(velkor_face *face);
void velkor_free_point_classes(velkor_model *model);
void velkor_free_curve_classes(velkor_model *model);  // also the entity table
void velkor_face_free_edge_components(velkor_face *face);

// ---- Merging -----------------------------------------------------------------------

// Merge the classes of a and b.  The class with more members is kept (the
// first argument's on a tie; for point classes a class whose representative
// has an original id wins over one whose representative has none); it keeps
// its `id` and takes over the other's members and their table slots, and the
// other class is freed.  The member count of the absorbed class; 0 when a
// and b are in one class or one of them names no class; -5 when memory runs
// out, with nothing changed.
int32_t velkor_merge_uv_point_classes(velkor_face *face, int32_t a, int32_t b);
int32_t velkor_merge_point_classes(velkor_model *model, int32_t a, int32_t b);
int32_t velkor_merge_curve_classes(velkor_model *model, int32_t a, int32_t b);
int32_t velkor_merge_edge_components(velkor_face *face, int32_t a, int32_t b);

// ---- One more identifier -------------------------------------------------------------

// A new identifier with a class of its own for a record made by a repair
// step; 0, with nothing changed, when memory runs out.  The caller stores it
// in the record.  A new uv-point class counts no live end; a new curve class
// counts one live face unless the edge is removed, and enters the edge in the
// entity table; a new point id has no original id.
int32_t velkor_new_uv_point_class(velkor_edge *edge);
int32_t velkor_new_point_class(velkor_model *model, velkor_edge *edge);
int32_t velkor_new_curve_class(velkor_model *model, velkor_edge *edge);

// ---- Other operations -------------------------------------------------------------

// In the class of uv_id (in old_edge's face), the first `edges` entry of
// old_edge's curve id is replaced by new_edge's.  Returns uv_id, or 0 when
// uv_id names no class or memory runs out (nothing changed).
int32_t velkor_uv_point_class_swap_edge(velkor_edge *new_edge, velkor_edge *old_edge, int32_t uv_id);

// Takes uv_id (an end of `edge`) out of its class into a new class of its
// own.  The representative left to the old class (its first remaining
// member), or 0 when the class has only that member, uv_id names no class or
// memory runs out (nothing changed then).
int32_t velkor_dissociate_uv_point(velkor_edge *edge, int32_t uv_id);

// 1 when the classes of a and b carry one non-zero split number, else 0.
int velkor_uv_points_same_split(velkor_face *face, int32_t a, int32_t b);

// 1 when the two classes have a face number in common, else 0.
int velkor_point_classes_share_face(const velkor_model *model, int32_t a, int32_t b);
int velkor_curve_classes_share_face(const velkor_model *model, int32_t a, int32_t b);

// Takes the edge record out of the topology: flags it removed and takes one
// off its curve class's live face count and off the live end count of its
// two uv-point classes.  Member lists stay as they are.  The remaining live
// face count, or 0 when the record was removed already (or has no curve
// class).
int32_t velkor_remove_edge(velkor_edge *edge);

// 1 when the two records may be identified as one curve, 0 when not: never a
// required record while required entities are respected, and never two
// records with required discretizations of different CAD edges unless the
// input topology is discarded (then with a warning).
int velkor_edges_identifiable(const velkor_edge *a, const velkor_edge *b);

// Room for `extra` more keys in a set.  A set that outgrows its buckets is
// rebuilt with more of them, its keys re-inserted in entry order (so entry
// numbers and iteration order stay): a set that grows large stays quick to
// search.  False when memory runs out (the set is left as it was).
bool velkor_reserve_set(int_hash **set, int32_t extra);

#endif
