// Pre-processor models of the test CAD models, made with the record
// operations of the pre-processor (velkor_model.h) the way its import makes
// them: one face record per CAD face with an edge record per handle (its
// points taken from the handle's support vertices) and one per face point,
// one wire record per wire, every record measured.  Tests of the record and
// class operations run on them.
#ifndef NORVANE_TESTS_SUPPORT_VELKOR_RECORDS_H
#define NORVANE_TESTS_SUPPORT_VELKOR_RECORDS_H

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cadprep/velkor.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/message_sink.h"
#include "support/models.h"

namespace nvtest {

// The records of the session's CAD model: clones of its faces, handles and
// wires, points from their support vertices (none without them), internal
// points at the surface point of each face point, and the record flags the
// CAD gives (boundary unless property 1, required for property 2, closed uv
// for property 16, the required extremities).  Lengths, face boxes and the
// model box and size are computed.  Null when memory runs out or a CAD call
// fails (nothing left allocated).
velkor_model *records_from_cad(velkor_session *session);

// Joins the uv-point classes of the record ends to which the CAD gives one
// uv extremity id (the face's uv id map, after velkor_initialise_classes),
// the way the topology analysis joins the ends that meet.  0 or -5.
int join_uv_ends_by_input(velkor_face *face);

// Identifies the ends of the records as the input CAD gives them, with the
// class merges of the pre-processor: in each face, the uv-point classes of
// the ends that carry one uv extremity id of the input; in the model, the
// point classes of the ends that carry one original CAD point id.  The
// classes must have been built (velkor_initialise_classes).  0, or -5 when
// a merge runs out of memory.
int identify_input_ends(velkor_model *model);

// Identifies as one curve the edge records of one CAD edge (velkor_merge_
// curve_classes), internal points aside.  0, or -5 when a merge runs out of
// memory.
int identify_input_curves(velkor_model *model);

// Puts copies of `points` in place of the record's polyline (first 0, the
// first history piece spanning them) and measures it.
void set_polyline(velkor_edge *edge, const std::vector<velkor_point> &points);
// The same for a record of a planar face whose parameters are x and y: each
// (x, y) becomes the point (t = i, uv = xy, xyz = (x, y, 0)).
void set_planar_polyline(velkor_edge *edge, const std::vector<std::array<double, 2>> &xy);

// The same for a record of any face: each (u, v) becomes the point (t = i,
// uv, xyz = the face's surface at uv, 0 where it fails).
void set_surface_polyline(velkor_edge *edge, const std::vector<std::array<double, 2>> &uv);

// A context with a pre-processor session on it; deleting it deletes both
// (and the session's model).
struct velkor_session_holder {
    norvane_context *context = norvane_context_new();
    velkor_session *session = context ? velkor_session_new(context) : nullptr;
    velkor_session_holder() = default;
    velkor_session_holder(const velkor_session_holder &) = delete;
    velkor_session_holder &operator=(const velkor_session_holder &) = delete;
    ~velkor_session_holder() { norvane_context_delete(context); }
};

// A context, a pre-processor session on it with messages collected, and the
// records of a CAD model built on the context; deleting the context deletes
// all.
class velkor_records_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds `cad` (one of the models' builders, or any CAD model of the
    // context) into `model`, held by the session.
    velkor_model *load(norvane_cad *cad);
    velkor_model *load(const std::string &name, const model_options &options = {});
    // `load` with the classes built, and the ends and curves identified as
    // the input gives them (identify_input_ends, identify_input_curves).
    velkor_model *load_identified(const std::string &name, const model_options &options = {});
    // The pre-processor's own model of a test or defect model: the import
    // (velkor_model_new, its status in `import_status`), the tolerances and
    // the classes, as the driver makes them.  Null when one fails.
    velkor_model *import_model(const std::string &name, const model_options &options = {});
    // The same for any CAD model of the context, with its discrete CAD model.
    velkor_model *import_cad(norvane_cad *cad, norvane_dcad *dcad = nullptr);
    // The model after the UV stage: velkor_run on the session's options with
    // the driver's steps up to the removal of bad internal points (step 15)
    // and none after them (the run's status in `run_status`, the status of
    // each face's UV stage in `uv_statuses`, face order).  Null when the run
    // made no model.
    velkor_model *run_uv_stage(const std::string &name, const model_options &options = {});
    velkor_model *run_uv_stage(norvane_cad *cad);
    // The driver's steps 9 to 15 on the model already in `model` (the classes
    // kept as they are): the topology analysis, the periodicity reading (a
    // context filled by hand is kept), the proximity grid, the UV stage and
    // the removal of bad internal points.  Null when a step before the UV
    // stage fails.
    velkor_model *uv_stage();
    // Face 1 of the imported model `name` with its first records given these
    // uv polylines (set_surface_polyline) and the others removed, every end
    // in a class of its own, the surface range set to `range` (umin, umax,
    // vmin, vmax), its boxes, orientations and line marks made.  Null when
    // the import fails.
    velkor_face *uv_face(const std::string &name, const std::vector<std::vector<std::array<double, 2>>> &records,
                         const std::array<double, 4> &range);

    // The texts sent so far, and whether one contains `part`.
    bool sent(const std::string &part) const;

    norvane_context *context = nullptr;
    velkor_session *session = nullptr;
    velkor_model *model = nullptr;
    message_inbox inbox;  // what the session sends
    int import_status = 0;
    int run_status = 0;
    std::vector<int> uv_statuses;
};

// A records test on one face: `f`, face 1 of the model loaded last.
struct velkor_uv_face_test : velkor_records_test {
    velkor_face *f = nullptr;
    // uv_face, or the imported model's face 1.
    velkor_face *make_face(const std::string &name, const std::vector<std::vector<std::array<double, 2>>> &records,
                           const std::array<double, 4> &range)
    {
        return f = uv_face(name, records, range);
    }
    velkor_face *imported(const std::string &name)
    {
        return f = import_model(name) ? velkor_model_face(model, 0) : nullptr;
    }
    velkor_edge *edge(int32_t i) const { return velkor_face_edge(f, i); }
    velkor_uv_point_class *class_of(int32_t uv) const;
    bool same_class(int32_t a, int32_t b) const { return class_of(a) == class_of(b); }
    // Merges the uv-point classes of a and b.
    void join(int32_t a, int32_t b);
    // The texts sent so far that start (end) with `part`.
    int32_t lines_starting(const std::string &part) const;
    int32_t lines_ending(const std::string &part) const;
};

}  // namespace nvtest

#endif
