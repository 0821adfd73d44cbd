// The adjustment of the topology imported from the input: a CAD edge whose
// curve the pre-processor left with fewer uses than the input has faces
// using it was collapsed somewhere; its other records follow.  And whether a
// curve lies on a face named by a periodicity specification.
#include <algorithm>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/edit/velkor_uv_xyz.h"
#include "norvane/cad.h"

namespace {

constexpr int OK = 0;
constexpr int NO_MEMORY = -5;

constexpr int32_t kMinimumEntities = 2;
constexpr int32_t kWarningVerbosity = 5;
constexpr int32_t kSuspectVerbosity = 20;
constexpr int32_t kDetailVerbosity = 100;

// What the input says of its CAD edges: the number of faces using each and
// the pairs of extremity point ids met for it.
struct input_edges {
    int_map *uses;   // CAD edge id -> faces using it
    multimap *ends;  // CAD edge id -> (smaller, larger) extremity ids
};

void release(input_edges *in)
{
    int_map_free(in->uses);
    multimap_free(in->ends);
}

bool live(const velkor_edge *edge)
{
    return edge && !(edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_DEGENERATED));
}

int32_t cad_edge_id(const velkor_model *model, const velkor_edge *edge)
{
    int32_t id = 0;
    if (!edge->initial_id || !model->curve_original_ids ||
        !int_map_find(model->curve_original_ids, edge->initial_id, &id))
        return 0;
    return id;
}

// One handle of the input: its extremities and one more use of its CAD
// edge.  0 or -5.
int record_handle(input_edges *in, norvane_cad_edge *handle)
{
    int32_t c = 0;
    if (norvane_cad_edge_get_id(handle, &c) != OK || c == 0) return OK;
    int32_t a = 0, b = 0;
    if (norvane_cad_edge_get_extremities(handle, &a, &b) != OK) a = b = 0;
    const int32_t pair[2] = {std::min(a, b), std::max(a, b)};
    if (!pair_multimap_insert(in->ends, &c, pair)) return NO_MEMORY;
    // A failed increment reads like a new key: look at the entry itself.
    int32_t uses = 0;
    int_map_increment(in->uses, c);
    return int_map_find(in->uses, c, &uses) && uses > 0 ? OK : NO_MEMORY;
}

// Steps 1 and 2.  0 or -5.
int read_input(const velkor_model *model, input_edges *in)
{
    const int32_t size = 2 * std::max(model->curve_class_count, kMinimumEntities);
    in->uses = int_map_new(size, size);
    in->ends = pair_multimap_new(size, size);
    if (!in->uses || !in->ends) return NO_MEMORY;
    int32_t faces = 0;
    if (norvane_cad_get_face_count(model->cad, &faces) != OK) return OK;
    for (int32_t f = 1; f <= faces; ++f) {
        norvane_cad_face *face = nullptr;
        int32_t edges = 0;
        if (norvane_cad_get_face(model->cad, f, &face) != OK || !face ||
            norvane_cad_face_get_edge_count(face, &edges) != OK)
            continue;
        for (int32_t e = 1; e <= edges; ++e) {
            norvane_cad_edge *handle = nullptr;
            if (norvane_cad_face_get_edge(face, e, &handle) != OK || !handle) continue;
            if (const int status = record_handle(in, handle)) return status;
        }
    }
    return OK;
}

// Step 3: the first CAD edge id of the class's live members and the sum of
// their multiplicities; false when the class is left (a closing edge or an
// internal point among them).
bool class_summary(const velkor_model *model, const velkor_curve_class *cls, int32_t *c, int32_t *uses)
{
    *c = 0;
    *uses = 0;
    for (int32_t i = 0; cls->members && i < cls->members->count; ++i) {
        const velkor_edge *edge = velkor_edge_of(model, cls->members->data[i]);
        if (!live(edge)) continue;
        if (edge->flags & (VELKOR_EDGE_CLOSING | VELKOR_EDGE_INTERNAL_POINT)) return false;
        if (*c == 0) *c = cad_edge_id(model, edge);
        *uses += edge->multiplicity;
    }
    return true;
}

// Step 4: the extremity pairs of CAD edge c, their number in *count and
// whether one holds 0, traced at verbosity 100 when suspect.
void extremity_pairs(const velkor_model *model, const input_edges &in, int32_t c, int32_t *count, bool *zero)
{
    const int32_t row = key_index_find(in.ends->keys, &c);
    *count = row ? multimap_count(in.ends, row) : 0;
    *zero = false;
    for (int32_t i = 1; i <= *count; ++i) {
        int32_t *pair = nullptr;
        if (pair_multimap_get(in.ends, row, i, &pair) && (pair[0] == 0 || pair[1] == 0)) *zero = true;
    }
    velkor_session *session = model->session;
    if (!velkor_verbose(session, kDetailVerbosity) || (*count <= 1 && !*zero)) return;
    velkor_info(session, "import topo correction :  %i %i %i \n", c, *count, *zero ? 1 : 0);
    for (int32_t i = 1; i <= *count; ++i) {
        int32_t *pair = nullptr;
        if (pair_multimap_get(in.ends, row, i, &pair)) velkor_info(session, "   %d - %d\n", pair[0], pair[1]);
    }
}

// Step 5's collapse: every member the collapse check allows.  0 or -5.
int collapse_members(velkor_model *model, const velkor_curve_class *cls, int32_t c)
{
    if (velkor_verbose(model->session, kWarningVerbosity))
        velkor_info(model->session,
                    "Warning : an edge from imported topology (%d) has been collapsed : collapsing its associated "
                    "ones\n",
                    c);
    for (int32_t i = 0; cls->members && i < cls->members->count; ++i) {
        velkor_edge *edge = velkor_edge_of(model, cls->members->data[i]);
        if (!edge || !velkor_can_collapse_curve(edge, 0)) continue;
        if (const int status = velkor_collapse_curve(edge)) return status;
    }
    return OK;
}

// Steps 3 to 5 for one class.  0 or -5.
int adjust_class(velkor_model *model, const input_edges &in, const velkor_curve_class *cls)
{
    int32_t c = 0, uses = 0;
    if (!class_summary(model, cls, &c, &uses) || uses == 0 || c == 0) return OK;
    int32_t pairs = 0;
    bool zero = false;
    extremity_pairs(model, in, c, &pairs, &zero);
    velkor_session *session = model->session;
    if (pairs >= 2) {
        if (velkor_verbose(session, kSuspectVerbosity))
            velkor_info(session, "Warning : suspect class of topology : incoherent data\n");
        return OK;
    }
    if (zero && pairs >= 1) {
        if (velkor_verbose(session, kSuspectVerbosity))
            velkor_info(session, "Warning : suspect class of topology : topology is missing\n");
        return OK;
    }
    int32_t faces = 0;
    if (!int_map_find(in.uses, c, &faces) || uses >= faces) return OK;
    return collapse_members(model, cls, c);
}

}  // namespace

int velkor_adjust_import_topology(velkor_model *model)
{
    input_edges in{nullptr, nullptr};
    int status = read_input(model, &in);
    for (int32_t id = 1; status == OK && id <= model->curve_class_count; ++id) {
        const velkor_curve_class *cls = velkor_curve_class_of(model, id);
        if (cls && cls->id == id) status = adjust_class(model, in, cls);
    }
    release(&in);
    return status;
}

int velkor_curve_on_periodic_face(const velkor_edge *edge)
{
    const velkor_model *model = edge->face->model;
    if (!model->periodicity) return 0;
    const velkor_curve_class *cls = velkor_curve_class_of(model, edge->curve_id);
    if (!cls || !cls->faces) return 0;
    for (int32_t i = 1; i <= cls->faces->count; ++i) {
        const velkor_face *face = velkor_model_face(model, cls->faces->keys[i] - 1);
        if (face && velkor_face_in_periodicity(face)) return 1;
    }
    return 0;
}
