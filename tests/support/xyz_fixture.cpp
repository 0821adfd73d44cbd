// The preparation of models for the XYZ topology passes (see xyz_fixture.h).
#include "support/xyz_fixture.h"

#include <set>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/model/velkor_import.h"
#include "cadprep/model/velkor_surface.h"
#include "cadprep/xyz/velkor_xyz.h"

namespace nvtest {

namespace {

// The import of the input topology while the driver has none: the ends and
// curves the input gives one id are identified.
int identify_input_topology(velkor_model *model)
{
    // The curves are joined only if the ends were, and the first nonzero status is returned.
    const int status = identify_input_ends(model);
    return status != 0 ? status : identify_input_curves(model);
}

}  // namespace

// Replaces the session's model and takes it through the driver's steps up to the XYZ passes. On
// success failed points to an empty text, otherwise to the name of the step that failed. After a
// step other than the import fails, the result is null but the model stays in the session.
velkor_model *prepare_for_xyz(velkor_session *session, norvane_cad *cad, bool input_topology, const char **failed,
                              bool uv_stage)
{
    static const char *const none = "";
    *failed = none;
    velkor_model_delete(session->model);
    session->model = nullptr;
    session->cad = cad;
    int status = 0;
    velkor_model *model = session->model = velkor_model_new(session, &status);
    if (!model) {
        *failed = "import";
        return nullptr;
    }
    const velkor_steps &steps = velkor_default_steps;
    // Records the name of a failing step. The chains below stop at the first failure, so the name
    // is not overwritten by a later step.
    auto step = [failed](int result, const char *name) {
        if (result != 0) *failed = name;
        return result == 0;
    };
    if (!step(velkor_session_compute_tolerances(session, model->size), "tolerances") ||
        !step(velkor_initialise_classes(model), "classes") || !step(velkor_analyse_topology(model), "analysis") ||
        !step(steps.build_proximity_grid(model), "grid"))
        return nullptr;
    // Without the UV stage the faces only get the joins of their input uv ends. Both functions
    // take a face and return a status, so one loop serves for either.
    int (*process_uv_topology)(velkor_face *) = uv_stage ? steps.process_uv_topology : velkor_face_join_input_uv_ends;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!(face->flags & VELKOR_FACE_REMOVED)) process_uv_topology(face);  // its status is ignored
    }
    // The analysis runs a second time because the uv joins made since the first run have now been
    // reported to the model.
    if (!step(steps.report_uv_topology_to_xyz(model), "report") || !step(steps.analyse_surfaces(model), "surfaces") ||
        !step(velkor_analyse_topology(model), "analysis"))
        return nullptr;
    // The driver's own step is preferred; the identification by input ids is used only when that
    // pointer is null.
    int (*import)(velkor_model *) = steps.import_input_topology ? steps.import_input_topology : identify_input_topology;
    if (input_topology && !step(import(model), "input topology")) return nullptr;
    return model;
}

velkor_model *xyz_topology_test::prepare(norvane_cad *cad, const preparation &how)
{
    // EXPECT does not leave the function, and the fatal ASSERT cannot be used where a value is
    // returned, hence the separate test for null.
    EXPECT_NE(cad, nullptr);
    if (!cad) return nullptr;
    option("process_3d_topology", how.process_3d ? "1" : "0");
    const char *failed = nullptr;
    model = prepare_for_xyz(session, cad, how.input_topology, &failed, how.uv_stage);
    EXPECT_NE(model, nullptr) << failed;
    return model;
}

// Works on a copy, so the caller's preparation is unchanged and its other settings carry over.
xyz_topology_test::preparation xyz_topology_test::without_uv_stage(preparation how)
{
    how.uv_stage = false;
    return how;
}

xyz_topology_test::preparation xyz_topology_test::without_uv_stage() { return without_uv_stage(preparation{}); }

velkor_model *xyz_topology_test::sewn(norvane_cad *cad)
{
    if (!prepare(cad)) return nullptr;
    const int status = velkor_process_xyz_topology(model);
    EXPECT_EQ(status, 0);
    // On failure the caller gets null, while the member model still points to the prepared model.
    return status == 0 ? model : nullptr;
}

// Closed means that every counted curve has exactly two live faces. A cube whose faces are all
// joined has 12 such curves, so its test would pass 12.
void xyz_topology_test::expect_closed(int32_t manifold) const
{
    const topology_counts n = counts();
    EXPECT_EQ(n.free_curves, 0);
    EXPECT_EQ(n.nonmanifold_curves, 0);
    EXPECT_EQ(n.manifold_curves, manifold);
}

void xyz_topology_test::option(const char *name, const char *value)
{
    EXPECT_EQ(velkor_set_option(session, name, value), 0) << name << " " << value;
}

topology_counts xyz_topology_test::counts() const { return count_topology(model); }

topology_counts count_topology(const velkor_model *model)
{
    topology_counts n;
    // The sets hold class pointers, so records merged into one class count once: an edge shared by
    // two faces adds two live records but one curve.
    std::set<const velkor_curve_class *> curves, on_loops;
    std::set<const velkor_point_class *> points;
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        // Counting a removed face does not skip it; whether its records count is decided by the
        // test of each record below.
        if (face->flags & VELKOR_FACE_REMOVED) ++n.removed_faces;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (!velkor_edge_live(edge) || (edge->flags & VELKOR_EDGE_INTERNAL_POINT)) continue;
            ++n.live_records;
            curves.insert(velkor_curve_class_of(model, edge->curve_id));
            // Collects the curves with at least one boundary record, which the count of internal
            // curves needs further down.
            if (edge->flags & VELKOR_EDGE_BOUNDARY) on_loops.insert(velkor_curve_class_of(model, edge->curve_id));
            points.insert(velkor_point_class_of(model, edge->start_point_id));
            points.insert(velkor_point_class_of(model, edge->end_point_id));
        }
    }
    for (const velkor_curve_class *c : curves) {
        if (!c) continue;
        // One live face makes a curve free, two manifold, three or more nonmanifold; a curve with
        // none is not counted. Internal curves are a part of the free ones, those without a
        // boundary record, so adding the two would count them twice.
        if (c->live_face_count == 1) {
            ++n.free_curves;
            if (!on_loops.count(c)) ++n.internal_curves;
        }
        else if (c->live_face_count == 2) ++n.manifold_curves;
        else if (c->live_face_count > 2) ++n.nonmanifold_curves;
    }
    n.point_classes = static_cast<int32_t>(points.size());
    return n;
}

int32_t xyz_topology_test::messages_with_code(int32_t code, bool with_data) const
{
    // A message and its data line have different codes, and one call counts only one of the two
    // kinds.
    const int32_t expected = with_data ? velkor_message_data_code(code) : code;
    int32_t n = 0;
    for (const received_message &m : inbox.messages)
        if (m.code == expected) ++n;
    return n;
}

int32_t xyz_topology_test::lines_with(const std::string &part) const
{
    int32_t n = 0;
    for (const received_message &m : inbox.messages)
        if (m.text.find(part) != std::string::npos) ++n;
    return n;
}

// face_number starts at 1, while the model's faces start at 0. The first record with that CAD edge
// id is returned, whether live or not, and null if there is none.
velkor_edge *xyz_topology_test::record_of(int32_t face_number, int32_t cad_edge_id) const
{
    const velkor_face *face = velkor_model_face(model, face_number - 1);
    for (int32_t e = 0; face && e < face->edge_count; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        int32_t id = 0;
        if (edge->cad_edge && norvane_cad_edge_get_id(edge->cad_edge, &id) == 0 && id == cad_edge_id) return edge;
    }
    return nullptr;
}

void driver_run_test::TearDown()
{
    // The output goes before the base class deletes the context.
    norvane_cad_delete(out);
    xyz_topology_test::TearDown();
}

int driver_run_test::run(norvane_cad *cad, option_list options, const velkor_steps *steps)
{
    EXPECT_NE(cad, nullptr);
    session->cad = cad;
    session->progress_max = 0;
    for (const auto &o : options) option(o.first, o.second);
    // The options have to be set by now, since the run works with the session as it stands. Null
    // steps mean the driver's ordinary run.
    const int status = steps ? velkor_run_steps(session, steps) : velkor_run(session);
    model = session->model;
    // Both 0 and 1 are expected to come with an output model; after another status none is
    // fetched.
    if (status == 0 || status == 1) {
        out = velkor_get_cad(session);
        EXPECT_NE(out, nullptr) << session->result_status;
    }
    return status;
}

int32_t driver_run_test::output_faces() const
{
    // Starts at -1 so that a failed query is not mistaken for an output without faces.
    int32_t n = -1;
    norvane_cad_get_face_count(out, &n);
    return n;
}

int32_t driver_run_test::output_vertices() const
{
    int32_t n = -1;
    norvane_cad_get_vertex_count(out, &n);
    return n;
}

int32_t driver_run_test::output_edges() const
{
    // An edge used by two faces has two handles with one id, so the ids are collected in a set: 24
    // handles on a closed cube give 12 edges.
    std::set<int32_t> ids;
    for (const handle_ref &h : all_handles(out)) {
        int32_t id = 0;
        norvane_cad_edge_get_id(h.edge, &id);
        ids.insert(id);
    }
    return static_cast<int32_t>(ids.size());
}

}  // namespace nvtest
