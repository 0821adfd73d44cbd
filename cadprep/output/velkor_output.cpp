// The new CAD model of the processed model: tags collected from the input
// onto output ids, faces, polyline edges with their extremities, vertices and
// properties, internal points, wires, the tag system and the periodicity,
// and the counts of the required vertices carried over.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/output/velkor_output.h"
#include "cadprep/output/velkor_output_internal.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/tags.h"
#include "suite/nv_memory.h"

namespace {

// Builds a fresh CAD, and on request a discrete CAD, from the face, edge and wire records that
// survive in the model. Everything passes through one velkor_output_build. Input tags are first
// gathered into multimaps keyed by output id, and each output entity then asks for the single tag
// of its id. Output edges, internal points and wire ends are named by curve or point class, so
// records of one class meet on one id. The order is fixed: tag system, scan, collection, entities,
// then uids, tag system hand-over and the count check. A non-zero status stops the build, and the
// entry point deletes what was made.
constexpr int OK = 0;
constexpr int FAILED = -1;
constexpr int NO_MEMORY = -5;

// Verbosity of the tag mapping traces, and of the output warnings.
constexpr int32_t kTraceVerbosity = 100;
// A session at verbosity 5 or more gets the warning; at 4 it is silent, though the ghost count is
// still stored in the model.
constexpr int32_t kWarningVerbosity = 5;
// Buckets of the tag caches: one per so many classes, plus a few.
constexpr int32_t kCurveClassesPerCacheBucket = 20;
constexpr int32_t kPointClassesPerCacheBucket = 40;
constexpr int32_t kCacheExtraBuckets = 3;

// Keeps table sizes at 2 or more for empty or tiny models: 0 and 1 give 2, while 5 stays 5.
int32_t at_least_two(int32_t n) { return n > 2 ? n : 2; }

// ---- Working state --------------------------------------------------------------------

// Creates the working tables; false when one cannot be made.
bool make_tables(velkor_output_build &b)
{
    const velkor_model *m = b.model;
    // The vertex tags are sized from the curve classes, not from a vertex count: 10 classes give
    // 10 and 20 as the two arguments.
    const int32_t vertex_buckets = at_least_two(m->curve_class_count);
    b.vertex_tags = int_map_new(vertex_buckets, 2 * vertex_buckets);
    b.face_tags = multimap_new(at_least_two(m->face_count), at_least_two(m->face_count));
    b.edge_tags = multimap_new(at_least_two(m->curve_class_count), at_least_two(m->curve_class_count));
    b.point_tags = multimap_new(at_least_two(m->point_class_count), at_least_two(m->point_class_count));
    b.tag_list = int_array_new(at_least_two(m->face_count));
    // The tables made before a failure stay in b, and free_tables releases them, so there is no
    // clean-up here.
    return b.vertex_tags && b.face_tags && b.edge_tags && b.point_tags && b.tag_list;
}

bool make_caches(velkor_output_build &b)
{
    // Integer division, so the extra buckets keep the size above zero for small models: 100 curve
    // classes give 100 / 20 + 3 = 8, and 10 give 0 + 3 = 3.
    const int32_t curve = b.model->curve_class_count / kCurveClassesPerCacheBucket + kCacheExtraBuckets;
    const int32_t point = b.model->point_class_count / kPointClassesPerCacheBucket + kCacheExtraBuckets;
    b.curve_tag_cache = int_map_new(curve, curve);
    b.point_tag_cache = int_map_new(point, point);
    return b.curve_tag_cache && b.point_tag_cache;
}

// Releases the working tables only. The tag system, the CAD and the discrete CAD stay in b,
// because the entry point either hands them over or deletes them depending on the status.
void free_tables(velkor_output_build &b)
{
    int_map_free(b.vertex_tags);
    multimap_free(b.face_tags);
    multimap_free(b.edge_tags);
    multimap_free(b.point_tags);
    int_map_free(b.curve_tag_cache);
    int_map_free(b.point_tag_cache);
    int_array_free(b.tag_list);
    velkor_output_free_polylines(b);
    b.vertex_tags = b.curve_tag_cache = b.point_tag_cache = nullptr;
    b.face_tags = b.edge_tags = b.point_tags = nullptr;
    b.tag_list = nullptr;
}

// The tag system of the output: with composite tags a clone of the input's
// or a new one, else a clone of the input's when it has one.
int make_tag_system(velkor_output_build &b)
{
    norvane_tag_system *input = nullptr;
    (void)norvane_cad_get_tag_system(b.model->cad, &input);
    // Remembered because enter_base_tag registers input tags only in a system that starts empty; a
    // clone is left as it is.
    b.input_has_tag_system = input != nullptr;
    if (input) b.tag_system = norvane_tag_system_clone(input);
    else if (b.composite) b.tag_system = norvane_tag_system_new(0);
    const bool wanted = input || b.composite;
    // A null tag system is an error only when one was wanted. Without composite tags and without
    // an input system the output simply has none, and build skips the hand-over.
    return wanted && !b.tag_system ? NO_MEMORY : OK;
}

// ---- Tags of the input ----------------------------------------------------------------------

// A non-zero input tag becomes a base tag of the new tag system.
int enter_base_tag(velkor_output_build &b, int32_t tag)
{
    // Past this test the tag system was made new by make_tag_system, which fails when it cannot
    // make one, so the pointer is not null below.
    if (tag == 0 || !b.composite || b.input_has_tag_system) return OK;
    return norvane_tag_system_add_base_tag(b.tag_system, tag);
}

// The first non-zero tag met on a vertex id stays its tag.
int enter_vertex_tag(velkor_output_build &b, int32_t vertex, int32_t tag)
{
    // The base tag is entered before the lookup, so a tag that loses the vertex is still
    // registered. With vertex 7 met first with tag 3 and then with tag 9, the map keeps 7 -> 3,
    // while both 3 and 9 are offered as base tags.
    int status = enter_base_tag(b, tag);
    if (status != OK || tag == 0) return status;
    int32_t known = 0;
    // Tag 0 has already returned above, so an untagged end does not claim the vertex, and a later
    // end with a tag can still set it.
    if (int_map_find(b.vertex_tags, vertex, &known)) return OK;
    return int_map_set(b.vertex_tags, vertex, tag) ? OK : NO_MEMORY;
}

// The ends of an edge or a wire: their tags and vertex ids.
int enter_end_tags(velkor_output_build &b, const int32_t tags[2], const int32_t vertices[2])
{
    // The two arrays run in parallel: tags[0] belongs to vertices[0] and tags[1] to vertices[1].
    int status = OK;
    for (int end = 0; end < 2 && status == OK; ++end) status = enter_vertex_tag(b, vertices[end], tags[end]);
    return status;
}

// Goes through the edges and then the points of one input face. The getters' statuses are dropped,
// so the locals start at 0, the value that the enter functions take as "no tag". Only a failure to
// enter a tag stops the scan.
int scan_input_face(velkor_output_build &b, norvane_cad_face *face)
{
    int32_t tag = 0, edges = 0, points = 0;
    (void)norvane_cad_face_get_tag(face, &tag);
    int status = enter_base_tag(b, tag);
    (void)norvane_cad_face_get_edge_count(face, &edges);
    // The input CAD numbers its edges, points, faces and wires from 1, unlike the model's records,
    // which are read from 0.
    for (int32_t e = 1; e <= edges && status == OK; ++e) {
        norvane_cad_edge *edge = nullptr;
        (void)norvane_cad_face_get_edge(face, e, &edge);
        if (!edge) continue;
        int32_t edge_tag = 0, tags[2] = {0, 0}, vertices[2] = {0, 0};
        (void)norvane_cad_edge_get_tag(edge, &edge_tag);
        (void)norvane_cad_edge_get_extremities_tag(edge, &tags[0], &tags[1]);
        (void)norvane_cad_edge_get_extremities(edge, &vertices[0], &vertices[1]);
        status = enter_base_tag(b, edge_tag);
        if (status == OK) status = enter_end_tags(b, tags, vertices);
    }
    (void)norvane_cad_face_get_point_count(face, &points);
    for (int32_t k = 1; k <= points && status == OK; ++k) {
        norvane_cad_point *point = nullptr;
        (void)norvane_cad_face_get_point(face, k, &point);
        if (!point) continue;
        int32_t id = 0, point_tag = 0;
        (void)norvane_cad_point_get_id(point, &id);
        (void)norvane_cad_point_get_tag(point, &point_tag);
        status = enter_vertex_tag(b, id, point_tag);
    }
    return status;
}

// Step "scan": every tag of the input, the vertex tags by vertex id.
int scan_input_tags(velkor_output_build &b)
{
    norvane_cad *input = b.model->cad;
    int32_t faces = 0, wires = 0;
    (void)norvane_cad_get_face_count(input, &faces);
    int status = OK;
    for (int32_t f = 1; f <= faces && status == OK; ++f) {
        norvane_cad_face *face = nullptr;
        (void)norvane_cad_get_face(input, f, &face);
        if (face) status = scan_input_face(b, face);
    }
    (void)norvane_cad_get_wire_count(input, &wires);
    // Wires come after all faces, so when a wire end and a face's edge tag the same vertex
    // differently, the tag from the face is the one kept.
    for (int32_t w = 1; w <= wires && status == OK; ++w) {
        norvane_cad_wire *wire = nullptr;
        (void)norvane_cad_get_wire(input, w, &wire);
        if (!wire) continue;
        int32_t wire_tag = 0, tags[2] = {0, 0}, vertices[2] = {0, 0};
        (void)norvane_cad_wire_get_tag(wire, &wire_tag);
        (void)norvane_cad_wire_get_extremities_tag(wire, &tags[0], &tags[1]);
        (void)norvane_cad_wire_get_extremities(wire, &vertices[0], &vertices[1]);
        status = enter_base_tag(b, wire_tag);
        if (status == OK) status = enter_end_tags(b, tags, vertices);
    }
    return status;
}

// ---- Tags onto output ids ---------------------------------------------------------------------

int add_tag(multimap *tags, int32_t key, int32_t tag)
{
    // Both multimaps and keys are passed by address; a failed insertion is reported as lack of
    // memory.
    return multimap_insert(tags, &key, &tag) ? OK : NO_MEMORY;
}

// The tags of both ends of a record (point ids) under their point classes.
int collect_end_tags(velkor_output_build &b, int32_t start, int32_t end)
{
    // Each end goes through two maps: point id to the input vertex id, then that id to the tag
    // found by the scan. The result is filed under the point class, so tags of different input
    // vertices merged into one class gather under one key. An end without a class, an original id
    // or a tag is skipped and is no error.
    const velkor_model *m = b.model;
    int status = OK;
    for (int32_t point : {start, end}) {
        int32_t original = 0, tag = 0;
        const velkor_point_class *c = velkor_point_class_of(m, point);
        if (!c || !int_map_find(m->point_original_ids, point, &original)) continue;
        if (!int_map_find(b.vertex_tags, original, &tag) || tag == 0) continue;
        if (velkor_output_tracing(b, kTraceVerbosity))
            velkor_info(m->session, "point id tag mapping : %i <- %i : %i %i \n", c->id, point, original, tag);
        if ((status = add_tag(b.point_tags, c->id, tag)) != OK) break;
    }
    return status;
}

// A record can be made of several pieces of input edges, and every non-zero tag among them is
// filed under the one curve class. That is how a merged curve can collect more than one tag.
int collect_edge_tags(velkor_output_build &b, const velkor_edge *edge)
{
    const velkor_curve_class *c = velkor_curve_class_of(b.model, edge->curve_id);
    // An internal point is stored as an edge record but has no curve to tag; only its end tags are
    // collected below.
    if (c && !(edge->flags & VELKOR_EDGE_INTERNAL_POINT)) {
        for (int32_t p = 0; p < edge->piece_count; ++p) {
            int32_t tag = 0;
            // A piece without an input edge, or whose tag cannot be read, adds nothing and does
            // not stop the others.
            if (!edge->pieces[p].cad_edge || norvane_cad_edge_get_tag(edge->pieces[p].cad_edge, &tag) != OK ||
                tag == 0)
                continue;
            if (velkor_output_tracing(b, kTraceVerbosity))
                velkor_info(b.model->session, "edge id tag mapping : %i <- %i : %i (%i / %i) \n", c->id,
                            edge->curve_id, tag, p, edge->piece_count);
            if (const int status = add_tag(b.edge_tags, c->id, tag)) return status;
        }
    }
    return collect_end_tags(b, edge->start_point_id, edge->end_point_id);
}

// Accepts a null face and a face without an input CAD face, giving 0 for both; the loop over
// absorbed faces relies on this.
int32_t cad_face_tag(const velkor_face *face)
{
    int32_t tag = 0;
    if (face && face->cad_face) (void)norvane_cad_face_get_tag(face->cad_face, &tag);
    return tag;
}

// Files tags under the face's 1-based number, the same key output_face looks up later. The face's
// own tag goes in before those of the faces it absorbed.
int collect_face_tags(velkor_output_build &b, const velkor_face *face, int32_t number)
{
    const velkor_model *m = b.model;
    const bool trace = velkor_output_tracing(b, kTraceVerbosity);
    const int32_t tag = cad_face_tag(face);
    int status = OK;
    if (tag != 0) {
        if (trace) velkor_info(m->session, "face id tag mapping : %i : %i \n", number, tag);
        status = add_tag(b.face_tags, number, tag);
    }
    for (int32_t i = 0; face->absorbed_faces && i < face->absorbed_faces->count && status == OK; ++i) {
        // absorbed_faces holds 1-based face numbers while velkor_model_face takes a 0-based index:
        // number 4 reads record 3. An absorbed face contributes its tag here even if it is flagged
        // as removed.
        const int32_t absorbed = cad_face_tag(velkor_model_face(m, face->absorbed_faces->data[i] - 1));
        if (absorbed == 0) continue;
        if (trace) velkor_info(m->session, "face2 id tag mapping : %i : %i \n", number, absorbed);
        status = add_tag(b.face_tags, number, absorbed);
    }
    for (int32_t e = 0; e < face->edge_count && status == OK; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (edge && !(edge->flags & VELKOR_EDGE_REMOVED)) status = collect_edge_tags(b, edge);
    }
    return status;
}

// Step "collect": the input tags that land on each output face, curve class
// and point class.
int collect_tags(velkor_output_build &b)
{
    const velkor_model *m = b.model;
    int status = OK;
    for (int32_t f = 0; f < m->face_count && status == OK; ++f) {
        const velkor_face *face = velkor_model_face(m, f);
        // The key is the position plus one and is not renumbered after removals, so it matches the
        // ids given to the output faces.
        if (face && !(face->flags & VELKOR_FACE_REMOVED)) status = collect_face_tags(b, face, f + 1);
    }
    for (int32_t w = 0; w < m->wire_count && status == OK; ++w) {
        const velkor_wire *wire = velkor_model_wire(m, w);
        if (wire) status = collect_end_tags(b, wire->start_point_id, wire->end_point_id);
    }
    return status;
}

// ---- Faces -----------------------------------------------------------------------------------

int copy_face_original_ids(norvane_cad_face *from, norvane_cad_face *to)
{
    // The reset precedes the append, and the append is not tried when the reset fails.
    const int status = norvane_cad_face_reset_original_id(to);
    return status != OK ? status
                        : velkor_append_original_ids(from, to, norvane_cad_face_get_original_id_count,
                                                     norvane_cad_face_get_original_id, norvane_cad_face_add_original_id);
}

// An internal point of the face: a face point named by its point class.
int output_internal_point(velkor_output_build &b, const velkor_edge *edge, norvane_cad_face *face)
{
    // Works like a degenerate edge: only the start point id and the first discretization point are
    // read. Without a class the id is 0, and without points the uv stays (0, 0) and the position
    // is null, in which case velkor_output_vertex makes no new vertex.
    const velkor_point_class *c = velkor_point_class_of(b.model, edge->start_point_id);
    const int32_t id = c ? c->id : 0;
    double uv[2] = {0.0, 0.0};
    if (edge->points && edge->last >= edge->first) {
        uv[0] = edge->points[edge->first].uv[0];
        uv[1] = edge->points[edge->first].uv[1];
    }
    // The point is created on the face, so the error paths below return without deleting it.
    norvane_cad_point *point = norvane_cad_point_new(face, id, uv);
    if (!point) return NO_MEMORY;
    const double *xyz = edge->points && edge->last >= edge->first ? edge->points[edge->first].xyz : nullptr;
    int status = velkor_output_vertex(b, id, xyz);
    int32_t tag = 0;
    if (status == OK) status = velkor_output_point_tag(b, id, &tag);
    if (status == OK) status = norvane_cad_point_set_tag(point, tag);
    return status;
}

// Turns one model face into an output face, then writes its records onto it. Faces keep their
// model position as id, so removed faces leave gaps: with the second of three faces removed, the
// output ids are 1 and 3.
int output_face(velkor_output_build &b, const velkor_face *face, int32_t number)
{
    // A copy may already have been prepared for this 0-based position; otherwise it is made here,
    // on the calling thread.
    norvane_cad_face *copy = velkor_output_take_face_copy(b, number - 1);
    if (!copy) copy = norvane_cad_face_new_copy(face->cad_face);
    if (!copy) return NO_MEMORY;
    int status = norvane_cad_face_set_id(copy, number);
    if (status == OK) status = copy_face_original_ids(face->cad_face, copy);
    int32_t tag = 0;
    if (status == OK) status = velkor_output_tag(b, b.face_tags, number, &tag);
    if (status == OK) status = norvane_cad_face_attach(copy, b.cad);
    if (status != OK) {
        // Until the attachment succeeds the copy belongs to this function and must be deleted
        // here. After it, errors only return, since the copy goes with the output CAD that the
        // entry point deletes.
        norvane_cad_face_delete(copy);
        return status;
    }
    status = norvane_cad_face_set_tag(copy, tag);
    // The range and the periodicity are overwritten on the copy, so that it does not keep settings
    // brought along from the input face.
    if (status == OK) status = norvane_cad_face_set_surface_parametric_range(copy, nullptr, nullptr);
    if (status == OK) status = norvane_cad_face_set_surface_periodicity(copy, 0, 0, 0.0, 0.0);
    for (int32_t e = 0; e < face->edge_count && status == OK; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        if (!edge || (edge->flags & VELKOR_EDGE_REMOVED)) continue;
        // An internal point becomes a face point, while any other record that is not removed
        // becomes an edge of the output face.
        status = (edge->flags & VELKOR_EDGE_INTERNAL_POINT) ? output_internal_point(b, edge, copy)
                                                             : velkor_output_edge(b, edge, copy);
    }
    return status;
}

// ---- Wires -----------------------------------------------------------------------------------

int copy_wire_original_ids(norvane_cad_wire *from, norvane_cad_wire *to)
{
    const int status = norvane_cad_wire_reset_original_id(to);
    return status != OK ? status
                        : velkor_append_original_ids(from, to, norvane_cad_wire_get_original_id_count,
                                                     norvane_cad_wire_get_original_id, norvane_cad_wire_add_original_id);
}

// The required discretization of input wire `index` (1-based) copied vertex
// by vertex onto the output wire.
int copy_wire_discretization(velkor_output_build &b, int32_t index, norvane_cad_wire *wire)
{
    norvane_cad_wire *host = nullptr;
    norvane_dcad_wire_discretization *from = nullptr, *to = nullptr;
    int status = norvane_cad_get_wire(b.model->cad, index, &host);
    if (status == OK && host) status = norvane_dcad_query_wire_discretization(b.model->dcad, host, &from);
    // An input wire without a discretization leaves with status OK, and the output wire then gets
    // none either.
    if (status != OK || !from) return status;
    int32_t count = 0;
    status = norvane_dcad_wire_discretization_get_vertex_count(from, &count);
    if (status == OK) status = norvane_dcad_get_wire_discretization(b.dcad, wire, &to);
    // The count has to be set before the loop, which fills vertices 1 to count by index.
    if (status == OK) status = norvane_dcad_wire_discretization_set_vertex_count(to, count);
    for (int32_t j = 1; j <= count && status == OK; ++j) {
        double t = 0.0, xyz[3] = {0.0, 0.0, 0.0};
        int32_t tag = 0;
        status = norvane_dcad_wire_discretization_get_vertex_coordinates(from, j, &t, xyz);
        if (status == OK) status = norvane_dcad_wire_discretization_get_vertex_tag(from, j, &tag);
        if (status == OK) status = norvane_dcad_wire_discretization_set_vertex_coordinates(to, j, t, xyz);
        if (status == OK) status = norvane_dcad_wire_discretization_set_vertex_tag(to, j, tag);
    }
    // Marked as required only once every vertex has been copied, so a copy that fails midway does
    // not get the property.
    if (status == OK) status = norvane_dcad_wire_discretization_set_property(to, NORVANE_DCAD_PROPERTY_REQUIRED);
    return status;
}

// Wires follow the same ownership rule as faces: the copy is deleted here until it is attached.
// The wire's tag comes straight from its input wire, while the tags of its ends come from the
// point classes, so they agree with the edges that meet there.
int output_wire(velkor_output_build &b, const velkor_wire *wire, int32_t index)
{
    norvane_cad_wire *copy = norvane_cad_wire_new_copy(wire->cad_wire);
    if (!copy) return NO_MEMORY;
    const velkor_curve_class *c = velkor_curve_class_of(b.model, wire->curve_id);
    // The curve class names the wire, like an edge; a wire without a class falls back on its own
    // curve id.
    int status = norvane_cad_wire_set_id(copy, c ? c->id : wire->curve_id);
    if (status == OK) status = copy_wire_original_ids(wire->cad_wire, copy);
    if (status == OK) status = norvane_cad_wire_attach(copy, b.cad);
    if (status != OK) {
        norvane_cad_wire_delete(copy);
        return status;
    }
    const velkor_point_class *start = velkor_point_class_of(b.model, wire->start_point_id);
    const velkor_point_class *end = velkor_point_class_of(b.model, wire->end_point_id);
    const int32_t ids[2] = {start ? start->id : 0, end ? end->id : 0};
    int32_t tag = 0, tags[2] = {0, 0};
    if (!b.clear_tags) (void)norvane_cad_wire_get_tag(wire->cad_wire, &tag);
    status = norvane_cad_wire_set_extremities(copy, ids[0], ids[1]);
    if (status == OK) status = norvane_cad_wire_set_tag(copy, tag);
    for (int end_index = 0; end_index < 2 && status == OK; ++end_index) {
        // End 0 takes the first discretization point and end 1 the last. An empty range gives a
        // null position, which keeps new_output_vertex from making a vertex.
        const int32_t at = end_index == 0 ? wire->first : wire->last;
        const double *xyz = wire->points && wire->last >= wire->first ? wire->points[at].xyz : nullptr;
        status = velkor_output_vertex(b, ids[end_index], xyz);
        if (status == OK) status = velkor_output_point_tag(b, ids[end_index], &tags[end_index]);
    }
    if (status == OK) status = norvane_cad_wire_set_extremities_tag(copy, tags[0], tags[1]);
    if (status == OK && b.dcad && (wire->flags & VELKOR_WIRE_REQUIRED_DISCRETIZATION))
        status = copy_wire_discretization(b, index, copy);
    return status;
}

// ---- The end of the build ---------------------------------------------------------------------

// The counts of the required vertices carried over: validation lines, the
// ghost warning, and the failure when vertices were lost.
int check_required_vertices(velkor_output_build &b)
{
    velkor_model *m = b.model;
    velkor_session *session = m->session;
    const int32_t input = m->stats.required_vertices;
    // Each input vertex has to be accounted for as a duplicate or as an output vertex. With 10
    // input vertices and 2 duplicates, 8 output vertices pass, while 7 leave one lost and return
    // FAILED, which makes the entry point delete the whole output.
    const int32_t duplicates = m->duplicate_required_vertex_count;
    const int32_t output = m->output_required_vertex_count;
    if (session && session->options.valid) {
        const char *const key = "VALID.Velkor.%s = %i\n";
        velkor_info(session, key, "dcad.inserted_ghost.count", b.ghost_count);
        velkor_info(session, key, "dcad.input_required_vertices.count", input);
        velkor_info(session, key, "dcad.duplicate_required_vertices.count", duplicates);
        velkor_info(session, key, "dcad.output_required_vertices.count", output);
        velkor_info(session, key, "dcad.lost_vertices.count", input - duplicates - output);
    }
    if (b.ghost_count != 0) {
        if (velkor_output_tracing(b, kWarningVerbosity))
            velkor_info(session, "Warning : %i ghost extremities have been inserted in required edges discretization \n",
                        b.ghost_count);
        m->ghost_extremity_count = b.ghost_count;
    }
    // An equality, so a surplus fails as well as a loss; the count in the message is then
    // negative.
    if (duplicates + output == input) return OK;
    velkor_info(session, "ERROR : %i points have been removed from required edges discretization (%i %i %i)\n",
                input - output - duplicates, input, output + duplicates, b.ghost_count);
    return FAILED;
}

// The largest uid (or id) of the input's vertices, 0 when it has none: the
// vertices of the points the repairs made are numbered above it, so that a
// host tells them from its own.
int32_t largest_input_vertex_uid(norvane_cad *cad)
{
    int32_t count = 0, largest = 0;
    (void)norvane_cad_get_vertex_count(cad, &count);
    for (int32_t i = 1; i <= count; ++i) {
        norvane_cad_vertex *vertex = nullptr;
        int32_t uid = 0, id = 0;
        if (norvane_cad_get_vertex_by_index(cad, i, &vertex) != OK || !vertex) continue;
        (void)norvane_cad_vertex_get_uid(vertex, &uid);
        (void)norvane_cad_vertex_get_id(vertex, &id);
        // Both numbers count, because either may be the larger: a vertex with uid 0 and id 12
        // raises the result to 12, and the first fresh uid becomes 13.
        largest = std::max(largest, std::max(uid, id));
    }
    return largest;
}

// Euclidean distance between two points of three coordinates, in the unit of the model, so it can
// be compared directly with a length tolerance.
double distance(const double *a, const double *c)
{
    return std::sqrt((a[0] - c[0]) * (a[0] - c[0]) + (a[1] - c[1]) * (a[1] - c[1]) + (a[2] - c[2]) * (a[2] - c[2]));
}

// The input vertex within `tolerance` of `xyz` whose uid is not in `taken`,
// the first in the input's order; null for none.
norvane_cad_vertex *free_input_vertex_at(norvane_cad *input, const double *xyz, double tolerance,
                                         const int_hash *taken)
{
    int32_t count = 0;
    (void)norvane_cad_get_vertex_count(input, &count);
    for (int32_t i = 1; i <= count; ++i) {
        norvane_cad_vertex *vertex = nullptr;
        double at[3] = {0.0, 0.0, 0.0};
        int32_t uid = 0;
        if (norvane_cad_get_vertex_by_index(input, i, &vertex) != OK || !vertex) continue;
        if (norvane_cad_vertex_get_coordinates(vertex, at) != OK || norvane_cad_vertex_get_uid(vertex, &uid) != OK)
            continue;
        // The test includes equality, so a tolerance of 0 still accepts a vertex at exactly the
        // same coordinates. The first match is returned even if a later vertex lies nearer.
        if (!int_hash_find(taken, uid) && distance(at, xyz) <= tolerance) return vertex;
    }
    return nullptr;
}

// A point that the repairs made where an input vertex lies (the poles of a
// sphere whose degenerate sides were cut at a moved seam, a cone's apex)
// stands for that vertex when no other output vertex does: its vertex takes
// the input vertex's uid, so that a host finds its own vertex there.  The
// others keep their fresh uids.  0 or -5.
int reclaim_input_uids(velkor_output_build &b)
{
    const int32_t fresh_from = b.first_fresh_uid;
    // The counter starts one below first_fresh_uid. If the largest input number is 12, it is 12
    // against 13 until a fresh vertex is made, so there is nothing to reclaim in that case.
    if (b.last_vertex_uid < fresh_from) return OK;
    int32_t count = 0;
    (void)norvane_cad_get_vertex_count(b.cad, &count);
    int_hash *taken = int_hash_new(at_least_two(count), at_least_two(count));
    if (!taken) return NO_MEMORY;
    int status = OK;
    for (int32_t i = 1; i <= count && status == OK; ++i) {
        norvane_cad_vertex *vertex = nullptr;
        int32_t uid = 0;
        if (norvane_cad_get_vertex_by_index(b.cad, i, &vertex) != OK || !vertex) continue;
        (void)norvane_cad_vertex_get_uid(vertex, &uid);
        // The first pass gathers the uids already held by vertices that stand for input vertices.
        // It must finish before any uid is reclaimed, or a fresh vertex could take one that a
        // later output vertex holds.
        if (uid < fresh_from && !int_hash_insert(taken, uid)) status = NO_MEMORY;
    }
    const double tolerance = b.model->session ? b.model->session->options.nano_tolerance : 0.0;
    for (int32_t i = 1; i <= count && status == OK; ++i) {
        norvane_cad_vertex *vertex = nullptr;
        double xyz[3] = {0.0, 0.0, 0.0};
        int32_t uid = 0;
        if (norvane_cad_get_vertex_by_index(b.cad, i, &vertex) != OK || !vertex) continue;
        (void)norvane_cad_vertex_get_uid(vertex, &uid);
        if (uid < fresh_from || norvane_cad_vertex_get_coordinates(vertex, xyz) != OK) continue;
        norvane_cad_vertex *input = free_input_vertex_at(b.model->cad, xyz, tolerance, taken);
        if (!input) continue;
        (void)norvane_cad_vertex_get_uid(input, &uid);
        // uid now holds the input vertex's number. Entering it in taken stops a second fresh
        // vertex at the same place from claiming it too; that one keeps its own uid unless another
        // free input vertex lies there.
        status = int_hash_insert(taken, uid) ? norvane_cad_vertex_set_uid(vertex, uid) : NO_MEMORY;
    }
    hash_free(taken);
    return status;
}

// Runs the steps in the order their data needs: the tag system exists before the scan enters base
// tags, the scan fills the vertex tags that the collection reads, and the collection ends before
// the first output entity asks for a tag. On failure everything stays in b for the caller to
// release.
int build(velkor_output_build &b)
{
    velkor_model *m = b.model;
    if (!make_tables(b)) return NO_MEMORY;
    b.last_vertex_uid = largest_input_vertex_uid(m->cad);
    b.first_fresh_uid = b.last_vertex_uid + 1;
    // The counts live in the model and outlast a build, so they are cleared to keep an earlier
    // output from affecting the check at the end.
    m->output_required_vertex_count = 0;
    m->ghost_extremity_count = 0;
    int status = make_tag_system(b);
    if (status == OK && !make_caches(b)) status = NO_MEMORY;
    if (status == OK) status = scan_input_tags(b);
    if (status == OK) status = collect_tags(b);
    if (status != OK) return status;
    b.cad = norvane_cad_new(m->context);
    if (!b.cad) return NO_MEMORY;
    // The discrete CAD is built on the new CAD, so the CAD has to come first.
    if (b.want_dcad && !(b.dcad = norvane_dcad_new(b.cad))) return NO_MEMORY;
    velkor_output_write_polylines(b, m->session ? m->session->thread_count : 0);
    for (int32_t f = 0; f < m->face_count && status == OK; ++f) {
        const velkor_face *face = velkor_model_face(m, f);
        if (face && !(face->flags & VELKOR_FACE_REMOVED)) status = output_face(b, face, f + 1);
    }
    for (int32_t w = 0; w < m->wire_count && status == OK; ++w) {
        const velkor_wire *wire = velkor_model_wire(m, w);
        if (wire) status = output_wire(b, wire, w + 1);
    }
    // Has to wait for faces and wires, since both make vertices, and a uid is free only when no
    // output vertex holds it.
    if (status == OK) status = reclaim_input_uids(b);
    if (status == OK) status = velkor_output_polygonal_faces(m, b.cad);
    if (status == OK && b.tag_system) {
        status = norvane_cad_set_tag_system(b.cad, b.tag_system);
        // Once handed over, the tag system belongs to the output CAD. Clearing the pointer keeps
        // the entry point from deleting it a second time if a later step fails.
        if (status == OK) b.tag_system = nullptr;
    }
    if (status == OK && m->periodicity) status = periodicity_transcribe_to_cad(m, b.cad);
    // The required vertices are carried over by the discrete CAD only.
    if (status == OK && b.dcad) status = check_required_vertices(b);
    return status;
}

}  // namespace

// ---- Shared with the edge output ------------------------------------------------------------

bool velkor_output_tracing(const velkor_output_build &b, int32_t level)
{
    return b.model->session && b.model->session->options.verbosity >= level;
}

// Reduces all tags filed under a key to one. With composite tags the list goes to the tag system,
// which supplies the tag for that set; otherwise the first entry the iterator yields wins, or 0
// when there is none.
int velkor_output_tag(velkor_output_build &b, multimap *tags, int32_t key, int32_t *tag)
{
    *tag = 0;
    if (b.clear_tags) return OK;
    int_array *list = b.tag_list;
    // The list is shared scratch space in b, emptied at each call, so its contents do not survive
    // the next lookup.
    list->count = 0;
    multimap_iter iter{tags, 0, 0, 0};
    multimap_iter_begin(&iter, &key);
    // Entry 0 marks the end of the iteration. An entry is an index of a value record, hence the
    // multiplication by the record width.
    while (const int32_t entry = multimap_iter_next(&iter))
        if (!int_array_append(list, tags->values[entry * tags->value_width])) return NO_MEMORY;
    if (b.composite) return norvane_tag_system_get_composite_tag(b.tag_system, list->data, list->count, tag);
    *tag = list->count > 0 ? list->data[0] : 0;
    return OK;
}

namespace {

// The tag of a class through its cache: a computed non-zero tag is kept.
int cached_tag(velkor_output_build &b, int_map *cache, multimap *tags, int32_t id, int32_t *tag)
{
    *tag = 0;
    if (b.clear_tags) return OK;
    if (int_map_find(cache, id, tag)) return OK;
    const int status = velkor_output_tag(b, tags, id, tag);
    // A zero tag is not stored, so a class without tags is looked up again at each request; the
    // cached entries are non-zero.
    if (status != OK || *tag == 0) return status;
    return int_map_set(cache, id, *tag) ? OK : NO_MEMORY;
}

}  // namespace

int velkor_output_curve_tag(velkor_output_build &b, int32_t class_id, int32_t *tag)
{
    return cached_tag(b, b.curve_tag_cache, b.edge_tags, class_id, tag);
}

int velkor_output_point_tag(velkor_output_build &b, int32_t class_id, int32_t *tag)
{
    return cached_tag(b, b.point_tag_cache, b.point_tags, class_id, tag);
}

namespace {

// The vertex of a point that stands for no input vertex: made at the first
// end met, with the next uid; an id that has its vertex already keeps it.
int new_output_vertex(velkor_output_build &b, int32_t class_id, const double *xyz)
{
    // Class id 0 means that the point has no class and a null position that it has no
    // discretization point; neither can give a vertex, and neither is an error.
    if (class_id == 0 || !xyz) return OK;
    norvane_cad_vertex *made = nullptr;
    if (norvane_cad_get_vertex(b.cad, class_id, &made) == OK && made) return OK;
    norvane_cad_vertex *vertex = norvane_cad_vertex_new(b.cad, class_id, xyz);
    if (!vertex) return NO_MEMORY;
    // The counter is raised before use: with a largest input number of 12, the first new vertex
    // gets 13 and the next 14.
    return norvane_cad_vertex_set_uid(vertex, ++b.last_vertex_uid);
}

}  // namespace

// Gives a point class its output vertex. When the class id leads to an input vertex, the new one
// takes that vertex's coordinates, uid and original geometry, and xyz is ignored. Otherwise xyz
// places a fresh vertex.
int velkor_output_vertex(velkor_output_build &b, int32_t class_id, const double *xyz)
{
    if (!b.keep_vertices) return OK;
    int32_t original = 0;
    norvane_cad_vertex *input = nullptr;
    // Both a missing original id and an id without a vertex in the input CAD lead to the fresh
    // vertex.
    if (!int_map_find(b.model->point_original_ids, class_id, &original) ||
        norvane_cad_get_vertex(b.model->cad, original, &input) != OK || !input)
        return new_output_vertex(b, class_id, xyz);
    double at[3] = {0.0, 0.0, 0.0};
    int32_t uid = 0;
    int status = norvane_cad_vertex_get_coordinates(input, at);
    if (status == OK) status = norvane_cad_vertex_get_uid(input, &uid);
    if (status != OK) return status;
    norvane_cad_vertex *vertex = norvane_cad_vertex_new(b.cad, class_id, at);
    if (!vertex) return NO_MEMORY;
    // It stands for the host's vertex: the mesher names it by the host's id.
    status = norvane_cad_vertex_set_original_geometry(vertex, input);
    return status == OK ? norvane_cad_vertex_set_uid(vertex, uid) : status;
}

// ---- Interface ---------------------------------------------------------------------------------

int velkor_build_output_cad(velkor_model *model, norvane_cad **cad_out, norvane_dcad **dcad_out)
{
    // The results are cleared before the arguments are checked, so a caller finds null after any
    // failure, including a refused call.
    if (cad_out) *cad_out = nullptr;
    if (dcad_out) *dcad_out = nullptr;
    if (!model || (!cad_out && !dcad_out) || !model->cad || !model->curve_classes || !model->point_classes || !model->original_curve_ids ||
        !model->original_point_ids)
        return FAILED;
    const velkor_session *session = model->session;
    const uint32_t entity = session ? session->options.entity_flags : VELKOR_ENTITY_DEFAULT;
    const uint32_t topology = session ? session->topology_flags : VELKOR_TOPO_DEFAULT;
    // Value initialization sets the pointers to null and the counters to zero, so the clean-up
    // below can run however early build stopped.
    velkor_output_build b{};
    b.model = model;
    b.want_dcad = dcad_out != nullptr;
    // Either flag is enough to combine several tags into a composite one; with neither,
    // velkor_output_tag picks a single tag.
    b.composite = (entity & (VELKOR_ENTITY_CREATE_TAG_ON_COLLISION | VELKOR_ENTITY_PROPAGATE_TAG_ON_COLLAPSE)) != 0;
    b.clear_tags = (entity & VELKOR_ENTITY_TAGS_CLEAR) != 0;
    b.clear_required = (entity & VELKOR_ENTITY_REQUIRED_CLEAR) != 0;
    b.keep_vertices = !(topology & VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY);
    const int status = build(b);
    // The working tables go on success and failure alike; the output objects do not depend on this
    // call.
    free_tables(b);
    if (status != OK) {
        norvane_tag_system_delete(b.tag_system);
        // The discrete CAD refers to the CAD it was made from, so it is deleted first.
        norvane_dcad_delete(b.dcad);
        norvane_cad_delete(b.cad);
        return status;
    }
    if (cad_out) *cad_out = b.cad;
    if (dcad_out) *dcad_out = b.dcad;
    return OK;
}
