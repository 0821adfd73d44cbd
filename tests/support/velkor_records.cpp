// Pre-processor records of the test CAD models (see velkor_records.h).
#include "support/velkor_records.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/model/velkor_import.h"
#include "cadprep/uv/velkor_uv.h"
#include "norvane/alloc.h"
#include "suite/alloc_testing.h"
#include "support/defect_models.h"

namespace nvtest {

namespace {

// Only ever widens the box, so a box already inside it changes nothing. For example 0..1 on one
// axis, given lo = hi = 3, becomes 0..3.
void grow_box(velkor_model *model, const double lo[3], const double hi[3])
{
    for (int k = 0; k < 3; ++k) {
        model->box_min[k] = std::fmin(model->box_min[k], lo[k]);
        model->box_max[k] = std::fmax(model->box_max[k], hi[k]);
    }
}

// Flags the CAD gives an edge record.
bool read_edge_flags(velkor_edge *edge)
{
    // All four queries come before the first flag is set, so a failing one leaves the record's
    // flags as they were.
    int32_t internal = 0, required = 0, closed = 0, start = 0, end = 0;
    if (norvane_cad_edge_query_property(edge->cad_edge, NORVANE_CAD_EDGE_PROPERTY_INTERNAL, &internal) != 0 ||
        norvane_cad_edge_query_property(edge->cad_edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED, &required) != 0 ||
        norvane_cad_edge_query_property(edge->cad_edge, NORVANE_CAD_EDGE_PROPERTY_CLOSED_UV, &closed) != 0 ||
        norvane_cad_edge_get_extremities_required_property(edge->cad_edge, &start, &end) != 0)
        return false;
    // The CAD property has the opposite sense of the flag: internal = 0 marks a boundary record.
    if (!internal) edge->flags |= VELKOR_EDGE_BOUNDARY;
    if (required) edge->flags |= VELKOR_EDGE_REQUIRED;
    if (closed) edge->flags |= VELKOR_EDGE_CLOSED_UV;
    if (start) edge->flags |= VELKOR_EDGE_START_REQUIRED;
    if (end) edge->flags |= VELKOR_EDGE_END_REQUIRED;
    return true;
}

// Points of an edge record from its CAD edge's support vertices.
bool read_edge_points(velkor_edge *edge)
{
    // The three arrays run in parallel with different strides. Point i takes t[i], two uv values
    // from 2 * i and three xyz values from 3 * i, so point 2 reads uv[4..5] and xyz[6..8].
    int32_t n = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    if (norvane_cad_edge_get_support_vertices(edge->cad_edge, &n, &t, &uv, &xyz) != 0) return false;
    // Stays null when the CAD edge has no support vertices. The record then gets an empty
    // polyline, which is not a failure.
    velkor_point *points = nullptr;
    if (n > 0) {
        points = static_cast<velkor_point *>(norvane_calloc(static_cast<size_t>(n), sizeof(velkor_point)));
        if (!points) return false;
    }
    for (int32_t i = 0; i < n; ++i) points[i] = velkor_make_point(t[i], uv + 2 * i, xyz + 3 * i);
    velkor_edge_set_polyline(edge, points, n);
    velkor_edge_compute_lengths(edge);
    // Uses the length computed on the line before, so the two cannot be swapped.
    edge->required_end = edge->xyz_length;
    return true;
}

// A one-point record for a face point at its surface point.
velkor_edge *internal_point(velkor_face *face, norvane_cad_point *point)
{
    // There is no CAD edge behind such a record, hence the null. It is tied to the CAD by
    // cad_point instead.
    velkor_edge *edge = velkor_edge_new(face, nullptr);
    if (!edge) return nullptr;
    edge->points = static_cast<velkor_point *>(norvane_calloc(1, sizeof(velkor_point)));
    // The order of the tests matters: the array must exist before the uv is written into it, and
    // the surface is evaluated at that uv. Whichever one fails, the record is freed and null
    // returned.
    if (!edge->points || norvane_cad_point_get_uv(point, edge->points[0].uv) != 0 ||
        norvane_cad_face_surface(face->cad_face, edge->points[0].uv, edge->points[0].xyz, nullptr, nullptr, nullptr,
                                 nullptr, nullptr) != 0) {
        velkor_edge_free(edge);
        return nullptr;
    }
    // The array was put in the record directly and not through velkor_edge_set_polyline, so its
    // capacity is set by hand.
    edge->point_capacity = 1;
    edge->cad_point = point;
    edge->flags |= VELKOR_EDGE_INTERNAL_POINT;
    return edge;
}

// Fills one slot array with the edge records first and the internal points after them. With 3
// edges and 2 points the edges take slots 0 to 2 and the points slots 3 and 4, and each record's
// index equals its slot. False means that the face may be only partly filled, and records_from_cad
// then deletes the whole model.
bool read_face(velkor_face *face, norvane_cad_face *cad_face)
{
    int32_t edges = 0, points = 0;
    if (norvane_cad_face_get_edge_count(cad_face, &edges) != 0 ||
        norvane_cad_face_get_point_count(cad_face, &points) != 0)
        return false;
    face->edges = ptr_array_new(edges + points);
    if (!face->edges) return false;
    face->edge_count = edges + points;
    // The CAD numbers its edges and points from 1, the slots start at 0.
    for (int32_t i = 1; i <= edges; ++i) {
        norvane_cad_edge *cad_edge = nullptr;
        if (norvane_cad_face_get_edge(cad_face, i, &cad_edge) != 0) return false;
        velkor_edge *edge = velkor_edge_new(face, cad_edge);
        if (!edge) return false;
        // Stored before its flags and points are read, so that a failure below leaves the record
        // attached to the face and not lost.
        face->edges->slots[i - 1] = edge;
        edge->index = i - 1;
        if (!read_edge_flags(edge) || !read_edge_points(edge)) return false;
    }
    for (int32_t k = 1; k <= points; ++k) {
        norvane_cad_point *point = nullptr;
        if (norvane_cad_face_get_point(cad_face, k, &point) != 0) return false;
        velkor_edge *edge = internal_point(face, point);
        if (!edge) return false;
        face->edges->slots[edges + k - 1] = edge;
        edge->index = edges + k - 1;
    }
    // The boxes come last, when every record of the face has its points.
    velkor_face_uv_box(face);
    velkor_face_xyz_box(face);
    return true;
}

// The counterpart of read_edge_points for a wire, which has no uv: point 1 takes t[1] and
// xyz[3..5]. A wire without support vertices gets an empty polyline.
bool read_wire(velkor_wire *wire)
{
    int32_t n = 0;
    const double *t = nullptr, *xyz = nullptr;
    if (norvane_cad_wire_get_support_vertices(wire->cad_wire, &n, &t, &xyz) != 0) return false;
    velkor_wire_point *points = nullptr;
    if (n > 0) {
        points = static_cast<velkor_wire_point *>(norvane_calloc(static_cast<size_t>(n), sizeof(velkor_wire_point)));
        if (!points) return false;
    }
    for (int32_t i = 0; i < n; ++i) points[i] = velkor_wire_point{t[i], {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}};
    velkor_wire_set_polyline(wire, points, n);
    velkor_wire_compute_length(wire);
    return true;
}

// Reads the faces, then the wires, and measures the model last, because extent and size depend on
// the box that both have widened. It stops at the first failure and leaves the cleaning up to its
// caller.
bool read_model(velkor_model *model)
{
    int32_t faces = 0, wires = 0;
    if (norvane_cad_get_face_count(model->cad, &faces) != 0 || norvane_cad_get_wire_count(model->cad, &wires) != 0)
        return false;
    model->faces = ptr_array_new(faces);
    if (!model->faces) return false;
    model->face_count = faces;
    for (int32_t i = 1; i <= faces; ++i) {
        norvane_cad_face *cad_face = nullptr;
        if (norvane_cad_get_face(model->cad, i, &cad_face) != 0) return false;
        velkor_face *face = velkor_face_new(model, cad_face);
        if (!face) return false;
        // As with the edge records, the face is attached to the model before it is read, so
        // deleting the model can reach it.
        model->faces->slots[i - 1] = face;
        if (!read_face(face, cad_face)) return false;
        // Must follow read_face, which computes the face's box.
        grow_box(model, face->box_min, face->box_max);
    }
    // Without wires no array is made, and the loop below does not run.
    if (wires > 0) {
        model->wires = ptr_array_new(wires);
        if (!model->wires) return false;
        model->wire_count = wires;
    }
    for (int32_t i = 1; i <= wires; ++i) {
        norvane_cad_wire *cad_wire = nullptr;
        if (norvane_cad_get_wire(model->cad, i, &cad_wire) != 0) return false;
        velkor_wire *wire = velkor_wire_new(model, cad_wire);
        if (!wire) return false;
        model->wires->slots[i - 1] = wire;
        if (!read_wire(wire)) return false;
        // The range of used points includes wire->last. Each point is passed as both corners of a
        // box without volume.
        for (int32_t p = wire->first; p <= wire->last; ++p) grow_box(model, wire->points[p].xyz, wire->points[p].xyz);
    }
    for (int k = 0; k < 3; ++k) model->extent[k] = model->box_max[k] - model->box_min[k];
    // The size is the diagonal of the model box: extents 2, 3 and 6 give the root of 49, which is
    // 7. The import path hands the same field to the tolerance computation.
    model->size = std::sqrt(model->extent[0] * model->extent[0] + model->extent[1] * model->extent[1] +
                            model->extent[2] * model->extent[2]);
    return true;
}

}  // namespace

namespace {

// Merges, through `merge`, the identifiers that a map (identifier -> input
// id) gives one input id.
template <class Merge>
int merge_by_input_id(const int_map *map, Merge merge)
{
    // No map means that there is nothing to join, which counts as success.
    if (!map) return 0;
    // Input id to the first identifier seen with it. With the entries 4 -> 10, 5 -> 11 and 6 ->
    // 10, the only merge is (4, 6).
    std::map<int32_t, int32_t> first;
    // The entries of the map are at 1 to count, so index 0 is not read.
    for (int32_t e = 1; e <= map->count; ++e) {
        // emplace does not replace an existing entry, so each later identifier is merged with the
        // first one, not with the one before it.
        const auto found = first.emplace(map->values[e], map->keys[e]);
        // Only a negative result is an error; zero and positive results of a merge let the loop go
        // on.
        if (!found.second && merge(found.first->second, map->keys[e]) < 0) return -5;
    }
    return 0;
}

}  // namespace

// Does the uv ends face by face, then the points over the whole model. The first failure stops it,
// and merges already made stay in place.
int identify_input_ends(velkor_model *model)
{
    for (int32_t f = 0; f < model->face_count; ++f)
        if (join_uv_ends_by_input(velkor_model_face(model, f)) != 0) return -5;
    return merge_by_input_id(model->point_original_ids,
                             [model](int32_t a, int32_t b) { return velkor_merge_point_classes(model, a, b); });
}

int identify_input_curves(velkor_model *model)
{
    std::map<int32_t, int32_t> first;  // CAD edge id -> curve id of its first record
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        for (int32_t e = 0; e < face->edge_count; ++e) {
            velkor_edge *edge = velkor_face_edge(face, e);
            int32_t id = 0;
            // A record whose CAD id cannot be read is passed over like one without a CAD edge; it
            // does not make the function fail.
            if ((edge->flags & VELKOR_EDGE_INTERNAL_POINT) || !edge->cad_edge ||
                norvane_cad_edge_get_id(edge->cad_edge, &id) != 0)
                continue;
            // If two records of one CAD edge have the curve ids 3 and 9, the first stores 3 and
            // the second merges 3 with 9. The map spans all faces, so records on different faces
            // are joined too.
            const auto found = first.emplace(id, edge->curve_id);
            if (!found.second && velkor_merge_curve_classes(model, found.first->second, edge->curve_id) < 0)
                return -5;
        }
    }
    return 0;
}

void set_polyline(velkor_edge *edge, const std::vector<velkor_point> &points)
{
    // Room for one point is asked for even when there are none, since calloc of zero elements may
    // return null and the check below would take that for a failure. The count given to the record
    // is still 0.
    auto *copy = static_cast<velkor_point *>(norvane_calloc(points.empty() ? 1 : points.size(), sizeof(velkor_point)));
    // A fatal failure returns from this function only: the record keeps its old polyline and the
    // caller goes on.
    ASSERT_NE(copy, nullptr);
    std::copy(points.begin(), points.end(), copy);
    velkor_edge_set_polyline(edge, copy, static_cast<int32_t>(points.size()));
    velkor_edge_compute_lengths(edge);
}

// The record must belong to a face with a CAD face, because the xyz values come from its surface.
void set_surface_polyline(velkor_edge *edge, const std::vector<std::array<double, 2>> &uv)
{
    std::vector<velkor_point> points;
    for (size_t i = 0; i < uv.size(); ++i) {
        // Zeroed first, because the status of the surface call below is not checked.
        velkor_point p{};
        // The parameter is just the index, so three points get t = 0, 1 and 2.
        p.t = static_cast<double>(i);
        p.uv[0] = uv[i][0];
        p.uv[1] = uv[i][1];
        norvane_cad_face_surface(edge->face->cad_face, p.uv, p.xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
        points.push_back(p);
    }
    set_polyline(edge, points);
}

// Evaluates no surface. A second pair (2, 5) becomes t = 1, uv = (2, 5) and xyz = (2, 5, 0), which
// fits the face only where its parameters are x and y in the plane z = 0.
void set_planar_polyline(velkor_edge *edge, const std::vector<std::array<double, 2>> &xy)
{
    std::vector<velkor_point> points;
    for (size_t i = 0; i < xy.size(); ++i)
        points.push_back(velkor_point{static_cast<double>(i), {xy[i][0], xy[i][1]}, {xy[i][0], xy[i][1], 0.0}});
    set_polyline(edge, points);
}

velkor_model *records_from_cad(velkor_session *session)
{
    velkor_model *model = velkor_model_new_empty(session);
    if (!model) return nullptr;
    // A partly read model is deleted here, so the caller gets either a complete model or null.
    if (!model->cad || !read_model(model)) {
        velkor_model_delete(model);
        return nullptr;
    }
    return model;
}

// The merges stay inside this face, because the identifiers in its map are those of its own uv
// points.
int join_uv_ends_by_input(velkor_face *face)
{
    return merge_by_input_id(face->uv_id_map,
                             [face](int32_t a, int32_t b) { return velkor_merge_uv_point_classes(face, a, b); });
}

void velkor_records_test::SetUp()
{
    // A fatal failure in SetUp keeps the test body from running, so tests can use context and
    // session without checking them.
    context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    session = velkor_session_new(context);
    ASSERT_NE(session, nullptr);
    session->message_callback = message_inbox::collect;
    // The session keeps the address of a member of this fixture. TearDown deletes the context, and
    // the session with it, before that member is destroyed.
    session->message_user_data = &inbox;
}

void velkor_records_test::TearDown()
{
    norvane_context_delete(context);
    // Clears an allocation failure that a test may have left set, so that it does not reach the
    // next test.
    norvane_alloc_test_reset();
}

velkor_model *velkor_records_test::load(norvane_cad *cad)
{
    // A null CAD leaves the previous model loaded, whereas import_model drops it.
    if (!cad) return nullptr;
    velkor_model_delete(session->model);
    session->cad = cad;
    // The session and the fixture share one pointer, and both become null when reading fails.
    session->model = model = records_from_cad(session);
    return model;
}

namespace {

// The test, defect or UV defect model of that name built on the context
// (the test fails on a wrong name: null).
norvane_cad *build_named(norvane_context *context, const std::string &name, const model_options &options)
{
    // The defect tables are searched before the ordinary models, so a name found in both gives the
    // defect model.
    for (const auto *table : {&defect_model_table(), &uv_defect_model_table()})
        for (const defect_model &entry : *table)
            if (name == entry.name) return entry.build(context, options);
    const model_entry *entry = find_model(name);
    EXPECT_NE(entry, nullptr) << name;
    return entry ? entry->build(context, options) : nullptr;
}

}  // namespace

velkor_model *velkor_records_test::load(const std::string &name, const model_options &options)
{
    return load(build_named(context, name, options));
}

velkor_model *velkor_records_test::load_identified(const std::string &name, const model_options &options)
{
    velkor_model *m = load(name, options);
    EXPECT_NE(m, nullptr) << name;
    if (!m) return nullptr;
    // The classes must exist before the two calls below can merge them. A failure in the three
    // steps is recorded, but the model is still returned.
    EXPECT_EQ(velkor_initialise_classes(m), 0) << name;
    EXPECT_EQ(identify_input_ends(m), 0) << name;
    EXPECT_EQ(identify_input_curves(m), 0) << name;
    return m;
}

velkor_model *velkor_records_test::import_model(const std::string &name, const model_options &options)
{
    norvane_cad *cad = build_named(context, name, options);
    if (!cad) {
        // Drops the old model, so that a test cannot go on with the one from an earlier call.
        velkor_model_delete(session->model);
        session->model = model = nullptr;
        return nullptr;
    }
    return import_cad(cad);
}

velkor_model *velkor_records_test::import_cad(norvane_cad *cad, norvane_dcad *dcad)
{
    velkor_model_delete(session->model);
    // Both pointers are cleared before the import, so neither refers to the deleted model while
    // the new one is made.
    session->model = model = nullptr;
    session->cad = cad;
    session->dcad = dcad;
    session->model = model = velkor_model_new(session, &import_status);
    if (!model) return nullptr;
    // The tolerances need the size of the imported model. If either step fails the result is null,
    // yet the model stays in the session and is deleted with it or by the next import.
    if (velkor_session_compute_tolerances(session, model->size) != 0 || velkor_initialise_classes(model) != 0)
        return nullptr;
    return model;
}

namespace {

// The statuses of the UV stage of the run going on.
std::vector<int> *uv_stage_statuses = nullptr;

// A step is a plain function that receives only the face, so the statuses reach the fixture
// through the pointer above. The status is passed on unchanged, and the driver sees what its own
// step would have returned.
int recorded_uv_stage(velkor_face *face)
{
    const int status = velkor_face_process_uv_topology(face);
    if (uv_stage_statuses) uv_stage_statuses->push_back(status);
    return status;
}

// The driver's steps up to step 15, the UV stage's statuses recorded.
velkor_steps steps_to_the_uv_stage()
{
    // The braces set every step to null, so those not assigned below are left out of the run.
    velkor_steps steps{};
    steps.build_proximity_grid = velkor_default_steps.build_proximity_grid;
    steps.process_uv_topology = recorded_uv_stage;
    steps.import_2d_topology = velkor_default_steps.import_2d_topology;
    steps.remove_bad_internal_points = velkor_default_steps.remove_bad_internal_points;
    return steps;
}

}  // namespace

velkor_model *velkor_records_test::run_uv_stage(const std::string &name, const model_options &options)
{
    return run_uv_stage(build_named(context, name, options));
}

velkor_model *velkor_records_test::run_uv_stage(norvane_cad *cad)
{
    velkor_model_delete(session->model);
    session->model = model = nullptr;
    if (!cad) return nullptr;
    session->cad = cad;
    uv_statuses.clear();
    const velkor_steps steps = steps_to_the_uv_stage();
    // Set only around the run, so that the pointer does not go on referring to the vector of a
    // fixture that is gone.
    uv_stage_statuses = &uv_statuses;
    run_status = velkor_run_steps(session, &steps);
    uv_stage_statuses = nullptr;
    // The model is returned even when run_status reports an error; a test that cares has to check
    // the status itself.
    return model = session->model;
}

velkor_model *velkor_records_test::uv_stage()
{
    uv_statuses.clear();
    if (!model || velkor_analyse_topology(model) != 0) return nullptr;
    // A periodicity context a test filled by hand is kept.
    if (!model->periodicity &&
        (periodicity_new(model) != 0 ||
         (model->periodicity && (periodicity_read_input(model) != 0 || periodicity_associate_faces(model) != 0))))
        return nullptr;
    if (velkor_build_proximity_grid(model) != 0) return nullptr;
    // With this option off no face is processed and uv_statuses stays empty.
    if (session->topology_flags & VELKOR_TOPO_PROCESS_2D_TOPOLOGY) {
        for (int32_t f = 0; f < model->face_count; ++f) {
            velkor_face *face = velkor_model_face(model, f);
            // A removed face adds 0 without being processed, which keeps uv_statuses[f] in step
            // with face f. A failing face does not stop the loop.
            uv_statuses.push_back(face->flags & VELKOR_FACE_REMOVED ? 0 : velkor_face_process_uv_topology(face));
        }
    }
    // A failure here gives null too, although uv_statuses is already filled.
    if (velkor_remove_bad_internal_points(model) != 0) return nullptr;
    return model;
}

velkor_face *velkor_records_test::uv_face(const std::string &name,
                                         const std::vector<std::vector<std::array<double, 2>>> &records,
                                         const std::array<double, 4> &range)
{
    if (!import_model(name)) return nullptr;
    velkor_face *face = velkor_model_face(model, 0);
    for (int32_t e = 0; e < face->edge_count; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        // With four records and two polylines, records 0 and 1 are reshaped and 2 and 3 removed.
        // Polylines beyond the face's record count are ignored.
        if (e < static_cast<int32_t>(records.size())) set_surface_polyline(edge, records[static_cast<size_t>(e)]);
        else velkor_remove_edge(edge);
    }
    face->srange_umin = range[0];
    face->srange_umax = range[1];
    face->srange_vmin = range[2];
    face->srange_vmax = range[3];
    // The import computed the boxes from the old polylines, so they are made again after the
    // edits.
    velkor_face_uv_box(face);
    velkor_face_xyz_box(face);
    velkor_face_check_orientations(face);
    velkor_face_filter_cmc(face, 0, nullptr, nullptr);
    return face;
}

bool velkor_records_test::sent(const std::string &part) const
{
    for (const received_message &m : inbox.messages)
        if (m.text.find(part) != std::string::npos) return true;
    return false;
}

velkor_uv_point_class *velkor_uv_face_test::class_of(int32_t uv) const { return velkor_uv_point_class_of(f, uv); }

void velkor_uv_face_test::join(int32_t a, int32_t b) { velkor_merge_uv_point_classes(f, a, b); }

int32_t velkor_uv_face_test::lines_starting(const std::string &part) const
{
    int32_t n = 0;
    for (const received_message &m : inbox.messages)
        if (m.text.compare(0, part.size(), part) == 0) ++n;
    return n;
}

int32_t velkor_uv_face_test::lines_ending(const std::string &part) const
{
    int32_t n = 0;
    // The length check must come first: sizes are unsigned, so 3 - 5 would wrap to a huge position
    // and compare would throw.
    for (const received_message &m : inbox.messages)
        if (m.text.size() >= part.size() && m.text.compare(m.text.size() - part.size(), part.size(), part) == 0) ++n;
    return n;
}

}  // namespace nvtest
