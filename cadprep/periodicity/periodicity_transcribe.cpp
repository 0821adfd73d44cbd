// Transcription of the link classes into the output CAD: every pair of faces
// of a face class becomes a face periodicity, every pair of edge uses of an
// edge class an edge periodicity with its orientation and the pairs of their
// end points point periodicities.  Output ids: faces by number, edges by the
// representative of their curve class, points by their point class.
#include "cadprep/periodicity/periodicity_internal.h"
#include "cadprep/model/velkor_classes.h"

namespace {

// The members of key row `row` of a multimap, in order, value_width
// integers each.  False when memory runs out; *walked false when the row
// cannot be walked as counted.
bool row_values(const multimap *map, int32_t row, periodicity_scratch<int32_t> *out, bool *walked)
{
    const int32_t n = multimap_count(map, row);
    *walked = true;
    for (int32_t i = 1; i <= n; ++i) {
        int32_t *value = nullptr;
        if (!multimap_get(map, row, i, &value) || !value) {
            *walked = false;
            return true;
        }
        for (int32_t k = 0; k < map->value_width; ++k)
            if (!out->push(value[k])) return false;
    }
    return true;
}

// Calls visit(mi, mj) for every pair i < j of the members of every key row
// of the multimap, rows in key order, members in their order (each a
// pointer to its value_width integers); its first non-zero status ends the
// walk.  -1 for a row that cannot be walked as counted, -5.
template <class Visit>
int for_each_member_pair(const multimap *map, Visit visit)
{
    const int32_t width = map ? map->value_width : 0;
    for (int32_t row = 1; map && row <= map->keys->count; ++row) {
        periodicity_scratch<int32_t> members;
        bool walked = true;
        if (!row_values(map, row, &members, &walked)) return -5;
        if (!walked) return -1;
        for (int32_t i = 0; i + width < members.count; i += width)
            for (int32_t j = i + width; j < members.count; j += width) {
                const int status = visit(&members[i], &members[j]);
                if (status != 0) return status;
            }
    }
    return 0;
}

int transcribe_faces(velkor_model *model, norvane_cad *cad)
{
    periodicity_note(model, kPeriodicityTraceVerbosity, "Transcripting periodic faces informations\n");
    return for_each_member_pair(periodicity_of(model)->face_link_members, [&](const int32_t *mi, const int32_t *mj) {
        const int status = norvane_cad_add_face_periodicity(cad, *mj, *mi);
        if (status == 0) periodicity_note(model, kPeriodicityRefusalVerbosity, "\nfaces : %d ----> %d", *mj, *mi);
        return status;
    });
}

// The output edge id of a model edge and the record that stands for it.
struct output_edge {
    int32_t id;
    const velkor_edge *record;
};

bool output_edge_of(const velkor_model *model, int32_t edge, output_edge *out)
{
    const velkor_curve_class *curve = velkor_curve_class_of(model, edge);
    const velkor_entity *entity = curve ? velkor_entity_of(model, curve->id) : nullptr;
    if (!entity || entity->kind != VELKOR_ENTITY_EDGE || !entity->record) return false;
    *out = {curve->id, static_cast<const velkor_edge *>(entity->record)};
    return true;
}

// The output point id of a point id (its point class), 0 when none.
int32_t output_point(const velkor_model *model, int32_t point_id)
{
    const velkor_point_class *point = velkor_point_class_of(model, point_id);
    return point ? point->id : 0;
}

bool internal_point(const velkor_edge *record) { return (record->flags & VELKOR_EDGE_INTERNAL_POINT) != 0; }

// One pair of edge uses (edge, face, orientation).
int transcribe_edge_pair(velkor_model *model, norvane_cad *cad, const int32_t *ui, const int32_t *uj)
{
    output_edge ei{}, ej{};
    if (!output_edge_of(model, ui[0], &ei) || !output_edge_of(model, uj[0], &ej)) return -1;
    const int32_t o = ui[2] * uj[2];
    const int32_t fi = ui[1], fj = uj[1];
    if (!internal_point(ei.record) && !internal_point(ej.record)) {
        int status = norvane_cad_add_edge_periodicity(cad, fi, ei.id, fj, ej.id, o);
        if (status != 0) return status;
        periodicity_note(model, kPeriodicityTraceVerbosity, "\ncourbes : (%d, %d) --->(%d, %d)", fi, ei.id, fj,
                         ej.id);
        const int32_t pi = output_point(model, ei.record->start_point_id);
        const int32_t pj = output_point(model, o == 1 ? ej.record->start_point_id : ej.record->end_point_id);
        status = norvane_cad_add_point_periodicity(cad, ei.id, pi, ej.id, pj);
        if (status != 0) return status;
        periodicity_note(model, kPeriodicityTraceVerbosity, "\npoints  : (%d, %d) ->(%d, %d)\n", pi, ei.id, pj,
                         ej.id);
    }
    const int32_t pi = output_point(model, ei.record->end_point_id);
    const int32_t pj = output_point(model, o == 1 ? ej.record->end_point_id : ej.record->start_point_id);
    const int status = norvane_cad_add_point_periodicity(cad, ei.id, pi, ej.id, pj);
    if (status != 0) return status;
    periodicity_note(model, kPeriodicityTraceVerbosity, "          (%d, %d) ->(%d, %d)\n", pi, ei.id, pj, ej.id);
    return 0;
}

int transcribe_edges(velkor_model *model, norvane_cad *cad)
{
    periodicity_note(model, kPeriodicityTraceVerbosity, "\nTranscripting periodic edges informations\n");
    return for_each_member_pair(periodicity_of(model)->edge_link_uses, [&](const int32_t *ui, const int32_t *uj) {
        return transcribe_edge_pair(model, cad, ui, uj);
    });
}

}  // namespace

int periodicity_transcribe_to_cad(velkor_model *model, norvane_cad *cad)
{
    if (!model) return -1;
    periodicity_context *c = periodicity_of(model);
    if (!c) return 0;
    if (!cad) return -1;
    int status = 0;
    if (c->face_link_class_count != 0) status = transcribe_faces(model, cad);
    if (status == 0 && c->edge_link_class_count != 0) status = transcribe_edges(model, cad);
    return status;
}
