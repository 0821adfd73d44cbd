// The final periodicity step while the recovery after topology changes is
// not built.  The tables are rebuilt in full mode; a refused specification
// is reported as failed; an accepted one is linked again when the
// processing left its entities as the input gave them: its faces all live,
// each of its CAD edges carried by one curve class whose representative is
// still that whole edge, and every edge of side 1 matched by its end points
// with exactly one edge of side 2 through the transformation.  Any other
// specification ends the step with -1 and an error line: it is neither
// dropped nor linked wrongly.
#include <cmath>

#include "cadprep/periodicity_internal.h"
#include "cadprep/velkor_classes.h"
#include "common/vec3.h"

namespace {

constexpr int32_t kHarmonisePassLimit = 10;

// One edge of a side: the representative record of a curve class.
struct side_edge {
    int32_t id;  // model edge id of the representative
    const velkor_edge *record;
};

// A matched pair of side edges with their relative orientation.
struct edge_match {
    int32_t a, b;
    int32_t orientation;
};

int missing_recovery(velkor_model *model, const char *kind, int32_t index)
{
    velkor_error(model->session,
                 "Unable to re-establish %s periodicity #%d: the recovery of periodicities after topology changes is "
                 "not available\n",
                 kind, index + 1);
    return -1;
}

// The failure report of one specification: its number, then each side's
// count and ids.  0 or -5.
int report_failure(velkor_model *model, const periodicity_record &record, bool faces, int32_t index)
{
    periodicity_context *c = periodicity_of(model);
    ++c->failed_spec_count;
    periodicity_scratch<int32_t> data;
    if (!data.push(index + 1)) return -5;
    for (int s = 0; s < 2; ++s) {
        const int_hash *ids = record.side_ids[s];
        const int32_t n = ids ? ids->count : 0;
        if (!data.push(n)) return -5;
        for (int32_t i = 1; i <= n; ++i)
            if (!data.push(ids->keys[i])) return -5;
    }
    velkor_data(model->session, faces ? VELKOR_MSG_FACE_PERIODICITY_FAILED : VELKOR_MSG_EDGE_PERIODICITY_FAILED,
                data.items, data.count, nullptr, 0,
                faces ? "Face periodicity #%d cannot be respected\n" : "Edge periodicity #%d cannot be respected\n",
                index + 1);
    return 0;
}

bool live(const velkor_edge *edge)
{
    return edge && !(edge->flags & VELKOR_EDGE_REMOVED) && edge->face && !(edge->face->flags & VELKOR_FACE_REMOVED);
}

// The representative of the record's curve class, when it is a live edge
// record.
bool representative_of(const velkor_model *model, const velkor_edge *edge, side_edge *out)
{
    const velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
    const velkor_entity *entity = curve ? velkor_entity_of(model, curve->id) : nullptr;
    if (!entity || entity->kind != VELKOR_ENTITY_EDGE || !live(static_cast<const velkor_edge *>(entity->record)))
        return false;
    *out = {curve->id, static_cast<const velkor_edge *>(entity->record)};
    return out->record->last >= out->record->first && out->record->points;
}

const double *start_of(const velkor_edge *e) { return e->points[e->first].xyz; }
const double *end_of(const velkor_edge *e) { return e->points[e->last].xyz; }

// How the image of side edge a lies on side edge b: 1 same way, -1
// reversed, 0 not on it, 2 undecided (ends that coincide, on a curve that
// is not degenerate nor a point).
int image_orientation(const side_edge &a, const side_edge &b, norvane_cad_transformation_function function,
                      void *data, double tolerance, int *status)
{
    double p[3], q[3];
    if (function(start_of(a.record), p, data) != 0 || function(end_of(a.record), q, data) != 0) {
        *status = -1;
        return 0;
    }
    const double t2 = tolerance * tolerance;
    const bool same = vec3_dist2(p, start_of(b.record)) <= t2 && vec3_dist2(q, end_of(b.record)) <= t2;
    const bool reversed = vec3_dist2(p, end_of(b.record)) <= t2 && vec3_dist2(q, start_of(b.record)) <= t2;
    if (same && reversed) {
        const uint32_t pointlike = VELKOR_EDGE_INTERNAL_POINT | VELKOR_EDGE_DEGENERATED;
        return (a.record->flags & pointlike) && (b.record->flags & pointlike) ? 1 : 2;
    }
    return same ? 1 : reversed ? -1 : 0;
}

// Every edge of side 1 matched with exactly one edge of side 2, one to one.
// 0 with the matches, 1 when that is not so, or a failing call's status.
int match_sides(const periodicity_scratch<side_edge> &side1, const periodicity_scratch<side_edge> &side2,
                norvane_cad_transformation_function function, void *data, double tolerance,
                periodicity_scratch<edge_match> *matches)
{
    if (side1.count != side2.count) return 1;
    periodicity_scratch<uint8_t> taken;
    if (!taken.reserve(side2.count)) return -5;
    for (int32_t j = 0; j < side2.count; ++j) taken.push(0);
    for (int32_t i = 0; i < side1.count; ++i) {
        int32_t found = -1, orientation = 0;
        for (int32_t j = 0; j < side2.count; ++j) {
            int status = 0;
            const int o = image_orientation(side1[i], side2[j], function, data, tolerance, &status);
            if (status != 0) return status;
            if (o == 2 || (o != 0 && found >= 0)) return 1;
            if (o != 0) found = j, orientation = o;
        }
        if (found < 0 || taken[found]) return 1;
        taken[found] = 1;
        if (!matches->push({side1[i].id, side2[found].id, orientation})) return -5;
    }
    return 0;
}

// The representatives of the live records of one face, each once.  0, 1
// when a record has no live representative, -5.
int face_side_edges(const velkor_model *model, const velkor_face *face, periodicity_scratch<side_edge> *out)
{
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!live(edge)) continue;
        side_edge rep{};
        if (!representative_of(model, edge, &rep)) return 1;
        bool seen = false;
        for (int32_t k = 0; k < out->count && !seen; ++k) seen = (*out)[k].id == rep.id;
        if (!seen && !out->push(rep)) return -5;
    }
    return 0;
}

// A face specification whose faces are all live, paired one to one so that
// every edge of a side-1 face matches an edge of its partner.
int relink_face_spec(velkor_model *model, const periodicity_record &record, int32_t index)
{
    const double tolerance = periodicity_tolerance(model);
    periodicity_scratch<const velkor_face *> faces[2];
    for (int s = 0; s < 2; ++s)
        for (int32_t i = 1; i <= record.side_ids[s]->count; ++i) {
            const velkor_face *face = periodicity_find_face(model, record.side_ids[s]->keys[i]);
            if (!face || (face->flags & VELKOR_FACE_REMOVED)) return missing_recovery(model, "face", index);
            if (!faces[s].push(face)) return -5;
        }
    if (faces[0].count != faces[1].count) return missing_recovery(model, "face", index);
    periodicity_scratch<int32_t> partner;  // side-2 position of each side-1 face
    periodicity_scratch<edge_match> matches;
    periodicity_scratch<int32_t> match_face;  // side-1 position of each match
    for (int32_t i = 0; i < faces[0].count; ++i) {
        periodicity_scratch<side_edge> edges1;
        int status = face_side_edges(model, faces[0][i], &edges1);
        if (status != 0) return status < 0 ? status : missing_recovery(model, "face", index);
        int32_t found = -1;
        for (int32_t j = 0; j < faces[1].count; ++j) {
            bool used = false;
            for (int32_t k = 0; k < partner.count && !used; ++k) used = partner[k] == j;
            if (used) continue;
            periodicity_scratch<side_edge> edges2;
            periodicity_scratch<edge_match> pair_matches;
            status = face_side_edges(model, faces[1][j], &edges2);
            if (status == 0)
                status = match_sides(edges1, edges2, record.transform, record.transform_data, tolerance, &pair_matches);
            if (status < 0) return status;
            if (status != 0) continue;
            if (found >= 0) return missing_recovery(model, "face", index);
            found = j;
            for (int32_t k = 0; k < pair_matches.count; ++k)
                if (!matches.push(pair_matches[k]) || !match_face.push(i)) return -5;
        }
        if (found < 0) return missing_recovery(model, "face", index);
        if (!partner.push(found)) return -5;
    }
    for (int32_t i = 0; i < faces[0].count; ++i) {
        const int status = periodicity_link_faces(model, faces[0][i]->number, faces[1][partner[i]]->number,
                                                  record.transform, record.transform_data);
        if (status != 0) return status;
    }
    for (int32_t k = 0; k < matches.count; ++k) {
        const int32_t i = match_face[k];
        const int status =
            periodicity_link_edges(model, matches[k].a, faces[0][i]->number, matches[k].b,
                                   faces[1][partner[i]]->number, record.transform, record.transform_data,
                                   matches[k].orientation, 1);
        if (status != 0) return status;
    }
    return 0;
}

// The side edges of an edge specification: for each CAD edge id of the
// side, the one curve class of the live records that carry it, whose
// representative holds that whole CAD edge.  0, 1 when that is not so, -5.
int edge_side_edges(const velkor_model *model, const int_hash *ids, periodicity_scratch<side_edge> *out)
{
    for (int32_t i = 1; i <= ids->count; ++i) {
        const int32_t cad_id = ids->keys[i];
        side_edge chosen{0, nullptr};
        for (int32_t f = 0; f < model->face_count; ++f) {
            const velkor_face *face = velkor_model_face(model, f);
            for (int32_t e = 0; face && e < face->edge_count; ++e) {
                const velkor_edge *edge = velkor_face_edge(face, e);
                int32_t carried = 0;
                if (!live(edge) || !edge->initial_id ||
                    !int_map_find(model->curve_original_ids, edge->initial_id, &carried) || carried != cad_id)
                    continue;
                side_edge rep{};
                if (!representative_of(model, edge, &rep) || (chosen.record && chosen.id != rep.id)) return 1;
                chosen = rep;
            }
        }
        int32_t piece_id = 0;
        if (!chosen.record || chosen.record->piece_count != 1 || !chosen.record->pieces[0].cad_edge ||
            norvane_cad_edge_get_id(chosen.record->pieces[0].cad_edge, &piece_id) != 0 || piece_id != cad_id)
            return 1;
        if (!out->push(chosen)) return -5;
    }
    return 0;
}

int relink_edge_spec(velkor_model *model, const periodicity_record &record, int32_t index)
{
    periodicity_scratch<side_edge> sides[2];
    periodicity_scratch<edge_match> matches;
    int status = edge_side_edges(model, record.side_ids[0], &sides[0]);
    if (status == 0) status = edge_side_edges(model, record.side_ids[1], &sides[1]);
    if (status == 0)
        status = match_sides(sides[0], sides[1], record.transform, record.transform_data, periodicity_tolerance(model),
                             &matches);
    if (status != 0) return status < 0 ? status : missing_recovery(model, "edge", index);
    for (int32_t k = 0; k < matches.count; ++k) {
        status = periodicity_link_edges(model, matches[k].a, 0, matches[k].b, 0, record.transform,
                                        record.transform_data, matches[k].orientation, 1);
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace

int periodicity_recover(velkor_model *model)
{
    if (!model) return -1;
    periodicity_context *c = periodicity_of(model);
    if (!c) return 0;
    c->link_counter = c->edge_link_class_count = c->face_link_class_count = 0;
    c->spec_failed = c->failed_spec_count = 0;
    c->recovery_mode = 1;
    c->harmonise_pass_limit = kHarmonisePassLimit;
    int status = periodicity_init_tables(model, 1);
    for (int32_t r = 0; status == 0 && r < c->edge_record_count; ++r)
        status = c->edge_records[r].valid ? relink_edge_spec(model, c->edge_records[r], r)
                                          : report_failure(model, c->edge_records[r], false, r);
    for (int32_t r = 0; status == 0 && r < c->face_record_count; ++r)
        status = c->face_records[r].valid ? relink_face_spec(model, c->face_records[r], r)
                                          : report_failure(model, c->face_records[r], true, r);
    return status;
}
