// The pre-processor's periodicity stage: the context and its affine
// records, the transformations (translation from boxes, inversion,
// composition, comparison), the reading and validation of the CAD's
// multiple periodicities, the link classes of faces and edge uses, the
// final step on models the topology processing left as they were, the
// transcription into an output CAD, and the whole stage when memory runs
// out.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "support/models.h"
#include "support/periodicity_checks.h"
#include "support/test_util.h"
#include "support/velkor_records.h"

namespace {

using nvtest::edge_partners;
using nvtest::face_partners;
using nvtest::point_partners;
using nvtest::velkor_records_test;

const double pi = 3.14159265358979323846;

// ---- Host transformations ------------------------------------------------------------------

// Rotation by `angle` about the axis (0 x, 1 y, 2 z) through the origin,
// then a translation.
struct rotation {
    // The two coordinates that turn are taken cyclically after this one: axis 2 turns x towards y,
    // axis 1 turns z towards x.
    int axis;
    double angle;
    // Added after the turn, so the image of the origin is exactly this vector. The inversion test
    // relies on that when it expects the centre of the inverse to be the shift.
    double shift[3];
};

// Host callback: `data` must point to a `rotation` that outlives every call, because the
// specification tests hand the same pointer to the CAD. For a quarter turn about z, i = 0 and j =
// 1, so (1, 0, 0) goes to (0, 1, 0) before the shift is added.
int rotate(const double in[3], double out[3], void *data)
{
    const rotation *r = static_cast<const rotation *>(data);
    const int i = (r->axis + 1) % 3, j = (r->axis + 2) % 3;
    const double c = std::cos(r->angle), s = std::sin(r->angle);
    // The turned coordinates are built in a copy and `out` is written last, so the two new values
    // both come from the old ones, even when `in` and `out` are the same array.
    double p[3] = {in[0], in[1], in[2]};
    p[i] = c * in[i] - s * in[j];
    p[j] = s * in[i] + c * in[j];
    for (int k = 0; k < 3; ++k) out[k] = p[k] + r->shift[k];
    return 0;
}

// Not an isometry unless the factor is 1, which makes it the probe for how much stretching the
// inversion accepts. `data` points to one double, read at each call.
int scale(const double in[3], double out[3], void *data)
{
    const double f = *static_cast<const double *>(data);
    for (int k = 0; k < 3; ++k) out[k] = f * in[k];
    return 0;
}

// `data` points to three doubles. A specification that uses this callback keeps the pointer
// itself, so the array has to stay alive while the records are used.
int translate(const double in[3], double out[3], void *data)
{
    const double *t = static_cast<const double *>(data);
    for (int k = 0; k < 3; ++k) out[k] = in[k] + t[k];
    return 0;
}

// Reports an error without writing `out`. The status 7 differs from the -1 the tests expect, which
// shows that the callers replace a callback's status with their own.
int fails(const double *, double *, void *) { return 7; }

// Flattens every point onto z = 0.
int flatten(const double in[3], double out[3], void *)
{
    // The origin and the unit point on z get the same image, so the map has no inverse. It returns
    // 0, so only a check on the images themselves can refuse it.
    out[0] = in[0];
    out[1] = in[1];
    out[2] = 0;
    return 0;
}

// Starts from the identity to get a unit rotation and a zero centre, then clears the flags: the
// identity mark would no longer describe the record once a translation is set.
affine_transform translation_record(double x, double y, double z)
{
    affine_transform a;
    affine_transform_set_identity(&a);
    a.flags = 0;
    a.translation[0] = x;
    a.translation[1] = y;
    a.translation[2] = z;
    return a;
}

// Calls the function with the data stored beside it, so one helper serves host callbacks and
// affine records alike. The point is taken by value, which lets calls be nested to test a map
// followed by its inverse.
std::vector<double> apply(const transform_entry &t, std::vector<double> p)
{
    double out[3];
    EXPECT_EQ(t.function(p.data(), out, t.data), 0);
    return {out[0], out[1], out[2]};
}

// The tolerance is absolute and applies to each coordinate separately, not to the distance between
// the points.
void expect_near3(const std::vector<double> &a, const std::vector<double> &b, double tol = 1e-12)
{
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << "coordinate " << k;
}

// ---- Fixture ----------------------------------------------------------------------------------

struct periodicity_test : velkor_records_test {
    // The records of `cad` with their classes and tolerances, and a context;
    // `identified`: the ends and curves identified as the input gives them,
    // as the topology processing leaves them.
    void prepare(norvane_cad *cad, bool identified = false)
    {
        // Some tests prepare several models in a row; clearing here makes later message counts
        // concern the model being loaded. An ASSERT that fails in this helper leaves the helper
        // only, and the calling test goes on.
        inbox.messages.clear();
        ASSERT_NE(load(cad), nullptr);
        ASSERT_EQ(velkor_initialise_classes(model), 0);
        // Identification merges classes, so it has to follow their initialisation. Tests that need
        // an unmerged state, to merge chosen records by hand, leave `identified` false.
        if (identified) {
            ASSERT_EQ(nvtest::identify_input_ends(model), 0);
            ASSERT_EQ(nvtest::identify_input_curves(model), 0);
        }
        ASSERT_EQ(velkor_session_compute_tolerances(session, model->size), 0);
        // Comes last because the context is made from what the loaded CAD declares; a model
        // without multiple periodicities leaves it null.
        ASSERT_EQ(periodicity_new(model), 0);
    }
    // A row of n squares with the given face specifications (null function:
    // the translation is found from the boxes).
    struct spec {
        // Ids count from 1, as in the CAD. Empty and repeated ids are passed on unchanged, which
        // is how the refusal tests build their input.
        std::vector<int32_t> side1, side2;
        norvane_cad_transformation_function function = nullptr;
        // Handed on as a pointer, not copied here: it must outlive the use of the model.
        void *data = nullptr;
    };
    // Square k covers x from 2(k - 1) to 2(k - 1) + 1 and y from 0 to 1, so each square lies (2,
    // 0, 0) from the one before. Edges are numbered four to a square: 1 to 4 on the first, 5 to 8
    // on the second. The specifications go into the CAD before `prepare`, since the context is
    // made from them.
    void prepare_row(int32_t n, const std::vector<spec> &faces, const std::vector<spec> &edges = {})
    {
        norvane_cad *cad = nvtest::make_square_row(context, n);
        ASSERT_NE(cad, nullptr);
        for (const spec &s : faces)
            ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, s.side1.data(), int32_t(s.side1.size()),
                                                                s.side2.data(), int32_t(s.side2.size()), s.function,
                                                                s.data),
                      0);
        for (const spec &s : edges)
            ASSERT_EQ(norvane_cad_add_edge_multiple_periodicity(cad, s.side1.data(), int32_t(s.side1.size()),
                                                                s.side2.data(), int32_t(s.side2.size()), s.function,
                                                                s.data),
                      0);
        prepare(cad, true);
    }
    // Read from the model at each use, because a new `prepare` or `periodicity_new` replaces the
    // context and a kept pointer would go stale.
    periodicity_context *pc() const { return model->periodicity; }
    // Compares the whole text, trailing newline included; a message that merely contains the text
    // does not count.
    int32_t count(const std::string &text) const
    {
        int32_t n = 0;
        for (const auto &m : inbox.messages) n += m.text == text;
        return n;
    }
    // The members of a face class, in member order.
    std::vector<int32_t> face_members(int32_t c) const
    {
        std::vector<int32_t> out;
        // Entry number 0 ends the iteration, so it can never be a valid entry. The class id is the
        // key, and each entry holds one value, the face id.
        multimap_iter it{pc()->face_link_members, 0, 0, 0};
        multimap_iter_begin(&it, &c);
        for (int32_t e = multimap_iter_next(&it); e; e = multimap_iter_next(&it))
            out.push_back(pc()->face_link_members->values[e]);
        return out;
    }
    // The (edge, face, orientation) uses of an edge class.
    std::set<std::vector<int32_t>> uses(int32_t c) const
    {
        // A set, so the comparison does not depend on insertion order. Each entry holds three
        // integers, found at 3 times the entry number.
        std::set<std::vector<int32_t>> out;
        multimap_iter it{pc()->edge_link_uses, 0, 0, 0};
        multimap_iter_begin(&it, &c);
        for (int32_t e = multimap_iter_next(&it); e; e = multimap_iter_next(&it)) {
            const int32_t *v = pc()->edge_link_uses->values + 3 * e;
            out.insert({v[0], v[1], v[2]});
        }
        return out;
    }
    int32_t face_class(int32_t face) const
    {
        // Class ids start at 1, which leaves 0 free to mean that the face is not linked.
        int32_t c = 0;
        return int_map_find(pc()->face_link_class, face, &c) ? c : 0;
    }
    // The model edge id of edge record e of face f (both 0-based).
    int32_t edge_id(int32_t f, int32_t e) const { return velkor_face_edge(velkor_model_face(model, f), e)->curve_id; }
};

// ---- Context and affine records ------------------------------------------------------------

TEST(periodicity_affine, apply_subtracts_the_centre_rotates_and_translates)
{
    affine_transform a;
    affine_transform_set_identity(&a);
    EXPECT_EQ(a.flags, AFFINE_TRANSFORM_IDENTITY);
    // The centre makes the record something other than the identity, so the flag has to go. `out`
    // starts at 9 so that the zeros below prove it was written.
    a.flags = 0;
    a.centre[0] = 1, a.centre[1] = 2, a.centre[2] = 3;
    double in[3] = {1, 2, 3}, out[3] = {9, 9, 9};
    EXPECT_EQ(periodicity_affine_apply(in, out, &a), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    // A quarter turn about z with c = (1, 0, 0) and t = (0, 0, 5), in place.
    affine_transform q{};
    // The matrix is stored row by row. Traced: (2, 0, 0) minus the centre is (1, 0, 0), the turn
    // gives (0, 1, 0), the translation gives (0, 1, 5). Input and output are the same array, so a
    // result written too early would spoil the next coordinate.
    q.rotation[1] = -1, q.rotation[3] = 1, q.rotation[8] = 1;
    q.centre[0] = 1;
    q.translation[2] = 5;
    double p[3] = {2, 0, 0};
    periodicity_affine_apply(p, p, &q);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(p[2], 5);
}

TEST_F(periodicity_test, a_context_exists_only_for_declared_multiple_periodicities)
{
    prepare(nvtest::make_box(context));
    EXPECT_EQ(pc(), nullptr);
    // Without a context the stage functions return 0 and do nothing. The transcription does not
    // even need an output CAD then.
    EXPECT_EQ(periodicity_read_input(model), 0);
    EXPECT_EQ(periodicity_associate_faces(model), 0);
    EXPECT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(periodicity_transcribe_to_cad(model, nullptr), 0);

    prepare_row(6, {{{1}, {2}}, {{3}, {4}}, {{5}, {6}}});
    ASSERT_NE(pc(), nullptr);
    EXPECT_EQ(pc()->face_spec_declared, 3);
    EXPECT_EQ(pc()->edge_spec_declared, 0);
    // The capacities in this test fit five places per face specification and one per edge
    // specification: 3 x 5 = 15 here, and 5 + 2 = 7 for the model below.
    EXPECT_EQ(pc()->link_capacity, 15);

    prepare_row(2, {{{1}, {2}}}, {{{1}, {5}}, {{2}, {6}}});
    EXPECT_EQ(pc()->link_capacity, 7);
}

TEST_F(periodicity_test, a_failing_count_query_gives_its_status_and_no_context)
{
    prepare_row(2, {{{1}, {2}}});
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    norvane_cad *cad = model->cad;
    // An object of another kind stands in for the CAD, so that the first count query refuses it.
    // The -1 must come back unchanged, and the context made by `prepare_row` must no longer be
    // attached to the model.
    model->cad = reinterpret_cast<norvane_cad *>(mesh);
    EXPECT_EQ(periodicity_new(model), -1);
    EXPECT_EQ(pc(), nullptr);
    // Put back before the mesh is deleted, so that the model does not keep a pointer to a deleted
    // object.
    model->cad = cad;
    norvane_mesh_delete(mesh);
}

// ---- Transformations -------------------------------------------------------------------------

struct box_case {
    // One pair of side boxes and the expected answer. `t` is compared only when `found` is true,
    // so the refused cases leave it empty.
    const char *name;
    double min1[3], max1[3], min2[3], max2[3];
    bool found;
    double t[3];
};

TEST_F(periodicity_test, translation_from_the_side_boxes)
{
    ASSERT_NE(load(nvtest::make_unit_square(context)), nullptr);
    session->options.verbosity = 20;
    const double inf = HUGE_VAL;
    // The movement of the minima is compared with that of the maxima, against a hundredth of the
    // box diagonal. With a diagonal near 1.5 the limit is about 0.015: a difference of 0.02 is
    // refused, one of 0.01 accepted. The translation is then the mean of the two movements, hence
    // z = (0.01 + 0) / 2 = 0.005. Empty boxes are inverted infinite ones, whose movements are not
    // finite.
    const box_case cases[] = {
        {"apart by 10 in x", {0, 0, 0}, {1, 1, 1}, {10, 0, 0}, {11, 1, 1}, true, {10, 0, 0}},
        {"side 2 of zero size", {0, 0, 0}, {1, 1, 1}, {5, 5, 5}, {5, 5, 5}, false, {}},
        // Maxima move by (10, 0, 0), minima by (10, 0, 0.02); diagonal 1.5.
        {"mismatch above a hundredth", {0, 0, 0}, {1, 1, 0.52}, {10, 0, 0.02}, {11, 1, 0.52}, false, {}},
        {"mismatch below a hundredth", {0, 0, 0}, {1, 1, 0.51}, {10, 0, 0.01}, {11, 1, 0.51}, true, {10, 0, 0.005}},
        {"side 2 empty", {0, 0, 0}, {1, 1, 1}, {inf, inf, inf}, {-inf, -inf, -inf}, false, {}},
        {"side 1 empty", {inf, inf, inf}, {-inf, -inf, -inf}, {0, 0, 0}, {1, 1, 1}, false, {}},
    };
    for (const box_case &c : cases) {
        SCOPED_TRACE(c.name);
        inbox.messages.clear();
        // Everything but the boxes stays zero: the answer is expected to depend on nothing else in
        // the record.
        periodicity_record r{};
        for (int k = 0; k < 3; ++k) {
            r.side_min[0][k] = c.min1[k], r.side_max[0][k] = c.max1[k];
            r.side_min[1][k] = c.min2[k], r.side_max[1][k] = c.max2[k];
        }
        double t[3] = {0, 0, 0};
        EXPECT_EQ(periodicity_box_translation(model, &r, t), c.found ? 0 : -1);
        if (c.found) expect_near3({t[0], t[1], t[2]}, {c.t[0], c.t[1], c.t[2]}, 1e-12);
        EXPECT_EQ(count("Wrong periodic specification : cannot find any translation\n"), c.found ? 0 : 1);
    }
    // Below verbosity 20 the refusal is silent.
    session->options.verbosity = 10;
    inbox.messages.clear();
    // Both boxes are the single point at the origin, so the movements agree exactly, and the pair
    // is still refused for having no extent. The null result pointer shows that a refusal writes
    // no translation.
    periodicity_record r{};
    EXPECT_EQ(periodicity_box_translation(model, &r, nullptr), -1);
    EXPECT_TRUE(inbox.messages.empty());
}

TEST_F(periodicity_test, inversion_of_host_transformations)
{
    ASSERT_NE(load(nvtest::make_unit_square(context)), nullptr);
    session->options.verbosity = 20;
    // A quarter turn about z followed by a shift: the inverse turns back by
    // -90 degrees about T(0).
    rotation quarter{2, pi / 2, {1, 2, 3}};
    affine_transform inverse{};
    ASSERT_EQ(periodicity_invert_transform(model, rotate, &quarter, &inverse), 0);
    // The transpose of the quarter turn, row by row. Traced: (1, 0, 0) goes to (0, 1, 0) and with
    // the shift to (1, 3, 3); the inverse subtracts the centre (1, 2, 3), leaving (0, 1, 0), and
    // the first row gives back x = 1.
    const double expected[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(inverse.rotation[i], expected[i], 1e-15) << i;
    expect_near3({inverse.centre[0], inverse.centre[1], inverse.centre[2]}, {1, 2, 3});
    for (const std::vector<double> &p : {std::vector<double>{0.3, -2, 7}, {5, 5, 5}})
        expect_near3(apply({periodicity_affine_apply, &inverse}, apply({rotate, &quarter}, p)), p, 1e-12);
    // The identity record inverts to the identity record.
    affine_transform identity;
    affine_transform_set_identity(&identity);
    ASSERT_EQ(periodicity_invert_transform(model, periodicity_affine_apply, &identity, &inverse), 0);
    // The result carries the identity flag, not just a unit matrix, so later steps can recognise
    // it without comparing numbers.
    EXPECT_EQ(inverse.flags, AFFINE_TRANSFORM_IDENTITY);

    struct scale_case {
        double factor;
        int status;
    };
    // A stretch of 10 percent either way passes and one of 20 percent is refused. An accepted
    // stretch is not undone, since the inverse holds only the directions of the images.
    for (const scale_case &c : {scale_case{1.1, 0}, {0.9, 0}, {1.2, -1}, {0.8, -1}}) {
        SCOPED_TRACE(c.factor);
        inbox.messages.clear();
        double f = c.factor;
        EXPECT_EQ(periodicity_invert_transform(model, scale, &f, &inverse), c.status);
        EXPECT_EQ(count("Non enought isometric transformation\n"), c.status ? 1 : 0);
        if (c.status == 0) {  // built from the normalised images: the identity
            for (int i = 0; i < 9; ++i) EXPECT_NEAR(inverse.rotation[i], i % 4 == 0 ? 1 : 0, 1e-15);
        }
    }
    // Either way the caller sees -1: the callback's own status 7 is not passed on, and a map that
    // succeeds but is singular gets the same answer.
    EXPECT_EQ(periodicity_invert_transform(model, fails, nullptr, &inverse), -1);
    EXPECT_EQ(periodicity_invert_transform(model, flatten, nullptr, &inverse), -1);  // z collapses
}

TEST_F(periodicity_test, composition_and_comparison_of_transformations)
{
    affine_transform a = translation_record(1, 0, 0), b = translation_record(0, 2, 0), out{};
    // The first map is applied first, the second to its result. Two translations commute, so this
    // case cannot reveal a wrong order; the quarter turn below does.
    ASSERT_EQ(periodicity_compose_transforms(periodicity_affine_apply, &a, periodicity_affine_apply, &b, &out), 0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(out.rotation[i], i % 4 == 0 ? 1 : 0, 1e-15);
    expect_near3({out.centre[0], out.centre[1], out.centre[2]}, {0, 0, 0});
    expect_near3({out.translation[0], out.translation[1], out.translation[2]}, {1, 2, 0});
    // The result may be written over the second transformation's record.
    rotation quarter{2, pi / 2, {0, 0, 0}};
    // The record is both an input and the output, so the images must be taken before anything is
    // written. Order matters here: turning (1, 0, 0) gives (0, 1, 0) and the shift (0, 3, 0),
    // while shifting first would end at (-2, 1, 0).
    ASSERT_EQ(periodicity_compose_transforms(rotate, &quarter, periodicity_affine_apply, &b, &b), 0);
    expect_near3(apply({periodicity_affine_apply, &b}, {1, 0, 0}), {0, 3, 0});
    // Two identities compose to the identity record.
    affine_transform i1, i2;
    affine_transform_set_identity(&i1);
    affine_transform_set_identity(&i2);
    ASSERT_EQ(periodicity_compose_transforms(periodicity_affine_apply, &i1, periodicity_affine_apply, &i2, &out), 0);
    EXPECT_EQ(out.flags, AFFINE_TRANSFORM_IDENTITY);
    // A failure is caught in either position: a singular first map, then a second map that reports
    // an error.
    EXPECT_EQ(periodicity_compose_transforms(flatten, nullptr, periodicity_affine_apply, &i1, &out), -1);
    EXPECT_EQ(periodicity_compose_transforms(periodicity_affine_apply, &i1, fails, nullptr, &out), -1);

    rotation about_x{0, pi / 3, {0, 0, 0}}, about_z{2, pi / 3, {0, 0, 0}}, shifted{2, pi / 3, {-2, 5, 1}};
    // Mind the sense of the result: 0 means the linear parts agree, 1 that they differ, -1 that a
    // map failed. `shifted` agrees with `about_z` because translations are left out of the
    // comparison.
    EXPECT_EQ(periodicity_same_linear_part(rotate, &about_x, rotate, &about_z, 1e-10), 1);
    EXPECT_EQ(periodicity_same_linear_part(rotate, &about_z, rotate, &shifted, 1e-10), 0);
    EXPECT_EQ(periodicity_same_linear_part(rotate, &about_z, fails, nullptr, 1e-10), -1);
    // The tolerance bounds the squared difference of the unit images.
    rotation slightly{2, pi / 3 + 1e-3, {0, 0, 0}};
    // Turning by a further 0.001 moves a unit vector by about 0.001, so the squared difference is
    // near 1e-6: below 1e-5, above 1e-7. A tolerance meant as a distance must be squared before it
    // is passed.
    EXPECT_EQ(periodicity_same_linear_part(rotate, &about_z, rotate, &slightly, 1e-5), 0);
    EXPECT_EQ(periodicity_same_linear_part(rotate, &about_z, rotate, &slightly, 1e-7), 1);
}

// ---- Reading -----------------------------------------------------------------------------------

TEST_F(periodicity_test, chained_specifications_share_a_side_class)
{
    prepare_row(3, {{{1}, {2}}, {{2}, {3}}});
    ASSERT_EQ(periodicity_read_input(model), 0);
    ASSERT_EQ(pc()->face_record_count, 2);
    const periodicity_record &a = pc()->face_records[0], &b = pc()->face_records[1];
    EXPECT_EQ(a.valid, 1);
    EXPECT_EQ(b.valid, 1);
    // Sides are numbered by their set of faces: {1} is class 1, {2} class 2, {3} class 3. The
    // second side of the first specification and the first side of the second are the same set, so
    // both carry class 2.
    EXPECT_EQ(a.side_class[0], 1);
    EXPECT_EQ(a.side_class[1], 2);
    EXPECT_EQ(b.side_class[0], 2);
    EXPECT_EQ(b.side_class[1], 3);
    EXPECT_EQ(pc()->face_side_class_count, 3);
    // The translation found between the boxes, and its inverse.
    ASSERT_EQ(a.owns_transform_data, 1);
    // No function was given, so the map comes from the boxes [0, 1] and [2, 3] in x, and the
    // record owns the data behind it.
    expect_near3(apply({a.transform, a.transform_data}, {0.5, 0.5, 0}), {2.5, 0.5, 0});
    expect_near3(apply({a.inverse, a.inverse_data}, {2.5, 0.5, 0}), {0.5, 0.5, 0});
    expect_near3({a.side_min[1][0], a.side_max[1][0], a.side_max[1][1]}, {2, 3, 1});
    for (int32_t id : {1, 2, 3}) EXPECT_TRUE(int_hash_find(pc()->periodic_face_ids, id));
    EXPECT_FALSE(int_hash_find(pc()->periodic_face_ids, 4));
    int32_t number = 0;
    EXPECT_TRUE(int_map_find(pc()->face_index, 3, &number));
    EXPECT_EQ(number, 3);
    // Index 2 is the face with id 3: the model counts its faces from 0, the specifications from 1.
    EXPECT_EQ(velkor_face_in_periodicity(velkor_model_face(model, 2)), 1);
}

TEST_F(periodicity_test, a_repeat_in_either_direction_is_dropped)
{
    // Sides compare as sets and a specification equals its reverse, so the second and third are
    // the first one again, whatever the order of their ids. They take no record and send no
    // message, even at verbosity 100.
    prepare_row(4, {{{1, 2}, {3, 4}}, {{4, 3}, {2, 1}}, {{3, 4}, {1, 2}}});
    session->options.verbosity = 100;
    ASSERT_EQ(periodicity_read_input(model), 0);
    EXPECT_EQ(pc()->face_record_count, 1);
    EXPECT_TRUE(inbox.messages.empty());
}

struct refusal_case {
    const char *name;
    std::vector<int32_t> side1, side2;
    // Null for a refusal that sends no line at any of the verbosities tried.
    const char *text;
};

TEST_F(periodicity_test, refused_specifications_stay_counted_with_their_texts)
{
    // The first three are refused on their ids alone. The last has proper ids but boxes that do
    // not match: faces 1 and 2 together span x from 0 to 3 and face 3 from 4 to 5, so the minima
    // move by 4 and the maxima by only 2.
    const refusal_case cases[] = {
        {"repeated id", {1, 1}, {2}, "Same face 1 appears several times in the same group of periodicity\n"},
        {"shared id", {1, 2}, {2, 3}, "intersection not allowed : face 2 belongs to two groups of periodic face\n"},
        {"empty side", {}, {2}, "Wrong periodic specification : a group of periodic faces is empty\n"},
        {"unknown face", {1}, {99}, nullptr},
        {"no translation", {1, 2}, {3}, "Wrong periodic specification : cannot find any translation\n"},
    };
    for (int verbosity : {20, 10}) {
        for (const refusal_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at verbosity " + std::to_string(verbosity));
            // The second specification is a good one, placed after the refused one to show that a
            // refusal does not end the reading.
            prepare_row(4, {{c.side1, c.side2}, {{3}, {4}}});
            session->options.verbosity = verbosity;
            inbox.messages.clear();
            ASSERT_EQ(periodicity_read_input(model), 0);
            // The refused record keeps its place, so the position of a record still gives the
            // number of its specification when failures are reported.
            ASSERT_EQ(pc()->face_record_count, 2);
            EXPECT_EQ(pc()->face_records[0].valid, 0);
            EXPECT_EQ(pc()->face_records[1].valid, 1);
            EXPECT_EQ(inbox.messages.size(), c.text && verbosity >= 20 ? 1u : 0u);
            if (c.text && verbosity >= 20 && !inbox.messages.empty()) {
                EXPECT_EQ(inbox.messages[0].text, c.text);
            }
            // The first association skips the refused one.
            ASSERT_EQ(periodicity_associate_faces(model), 0);
            EXPECT_EQ(pc()->face_link_class_count, 1);
        }
    }
    // Faces lists that are all empty are read and refused, not a failure.
    prepare_row(2, {{{}, {}}});
    ASSERT_EQ(periodicity_read_input(model), 0);
    EXPECT_EQ(pc()->face_records[0].valid, 0);
}

TEST_F(periodicity_test, a_refused_specification_does_not_make_a_later_one_a_repeat)
{
    // With the repeat removed, {1, 1} is the same set as {1}. Were the refused specification
    // remembered for comparison, the good one after it would be dropped and the periodicity lost.
    prepare_row(2, {{{1, 1}, {2}}, {{1}, {2}}});
    ASSERT_EQ(periodicity_read_input(model), 0);
    ASSERT_EQ(pc()->face_record_count, 2);
    EXPECT_EQ(pc()->face_records[0].valid, 0);
    EXPECT_EQ(pc()->face_records[1].valid, 1);
}

TEST_F(periodicity_test, host_transformations_are_borrowed_and_inverted)
{
    double shift[3] = {2, 0, 0};
    double too_big = 1.3;
    // The shift is a proper isometry. The factor 1.3 lies beyond the stretch the inversion
    // accepts, so its record is read but marked as not valid.
    prepare_row(3, {{{1}, {2}, translate, shift}, {{2}, {3}, scale, &too_big}});
    session->options.verbosity = 20;
    ASSERT_EQ(periodicity_read_input(model), 0);
    const periodicity_record &a = pc()->face_records[0];
    EXPECT_EQ(a.valid, 1);
    EXPECT_EQ(a.owns_transform_data, 0);
    // Compares addresses, not values: the record keeps the caller's pointer and does not own it,
    // so it must not free it. The inverse is the context's own, since the caller supplies only one
    // direction.
    EXPECT_EQ(a.transform_data, shift);
    expect_near3(apply({a.inverse, a.inverse_data}, {3, 0, 0}), {1, 0, 0});
    EXPECT_EQ(pc()->face_records[1].valid, 0);
    EXPECT_EQ(count("Non enought isometric transformation\n"), 1);
}

TEST_F(periodicity_test, edge_specifications_use_the_points_of_the_edge_records)
{
    // Edges 1 (bottom of square 1) onto 5 (bottom of square 2); 3 twice.
    prepare_row(2, {}, {{{1}, {5}}, {{3, 3}, {7}}, {{2}, {2}}});
    // The first specification is good. The second repeats edge 3 on one side, and the third has
    // edge 2 on both sides, so both are refused but stay counted.
    ASSERT_EQ(periodicity_read_input(model), 0);
    ASSERT_EQ(pc()->edge_record_count, 3);
    const periodicity_record &a = pc()->edge_records[0];
    EXPECT_EQ(a.valid, 1);
    expect_near3(apply({a.transform, a.transform_data}, {0, 0, 0}), {2, 0, 0});
    expect_near3({a.side_min[0][0], a.side_max[0][0], a.side_max[0][1]}, {0, 1, 0});
    EXPECT_EQ(pc()->edge_records[1].valid, 0);
    EXPECT_EQ(pc()->edge_records[2].valid, 0);
    // The ids of refused specifications are entered as well, 3, 7 and 2 here, so membership says
    // that an edge was named, not that its periodicity holds.
    for (int32_t id : {1, 5, 3, 7, 2}) EXPECT_TRUE(int_hash_find(pc()->periodic_edge_ids, id)) << id;
    EXPECT_EQ(velkor_edge_in_periodicity(velkor_face_edge(velkor_model_face(model, 1), 0)), 1);  // edge 5
    EXPECT_EQ(velkor_edge_in_periodicity(velkor_face_edge(velkor_model_face(model, 1), 1)), 0);  // edge 6
    // Built for face specifications only, so code that reads it must expect null when a model
    // declares edges alone.
    EXPECT_EQ(pc()->face_index, nullptr);
}

TEST_F(periodicity_test, a_failing_core_call_ends_the_reading_with_its_status)
{
    prepare_row(2, {{{1}, {2}}});
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    norvane_cad *cad = model->cad;
    // The mesh makes the first core call fail. A failed reading must leave no records behind,
    // because the same context is then read again with the real CAD and has to give the full
    // result.
    model->cad = reinterpret_cast<norvane_cad *>(mesh);
    EXPECT_EQ(periodicity_read_input(model), -1);
    EXPECT_EQ(pc()->face_record_count, 0);
    EXPECT_EQ(pc()->face_records, nullptr);
    model->cad = cad;
    norvane_mesh_delete(mesh);
    EXPECT_EQ(periodicity_read_input(model), 0);
    EXPECT_EQ(pc()->face_record_count, 1);
}

// ---- Face links -------------------------------------------------------------------------------

TEST_F(periodicity_test, a_chain_of_specifications_forms_one_class_with_composed_maps)
{
    prepare_row(3, {{{1}, {2}}, {{2}, {3}}});
    ASSERT_EQ(periodicity_read_input(model), 0);
    ASSERT_EQ(periodicity_associate_faces(model), 0);
    EXPECT_EQ(pc()->face_link_class_count, 1);
    EXPECT_EQ(face_members(1), (std::vector<int32_t>{1, 2, 3}));
    // No specification links 1 and 3. Their map is composed on joining: (2, 0, 0) twice is (4, 0,
    // 0), so x goes from 0.5 to 4.5. Maps are registered for ordered pairs of different faces,
    // hence null for a face onto itself.
    const transform_entry *ac = periodicity_face_transform(pc(), 1, 3);
    const transform_entry *ca = periodicity_face_transform(pc(), 3, 1);
    ASSERT_TRUE(ac && ca);
    expect_near3(apply(*ac, {0.5, 0.5, 0}), {4.5, 0.5, 0});
    expect_near3(apply(*ca, {4.5, 0.5, 0}), {0.5, 0.5, 0});
    EXPECT_EQ(periodicity_face_transform(pc(), 1, 1), nullptr);
}

// Every registered map of x onto y composed with that of y onto x is the
// identity, and maps face x's box onto face y's.
void expect_consistent_pairs(const periodicity_context *c, const velkor_model *model, const std::vector<int32_t> &faces,
                             bool boxes)
{
    for (int32_t x : faces)
        for (int32_t y : faces) {
            if (x == y) continue;
            const transform_entry *xy = periodicity_face_transform(c, x, y), *yx = periodicity_face_transform(c, y, x);
            ASSERT_TRUE(xy && yx) << x << " " << y;
            // Composed as x to y, then y to x. Three points are tried, among them the origin,
            // which shows up a leftover translation, and two others that show up a wrong matrix.
            affine_transform round{};
            ASSERT_EQ(periodicity_compose_transforms(xy->function, xy->data, yx->function, yx->data, &round), 0);
            for (const std::vector<double> &p : {std::vector<double>{0, 0, 0}, {1, 2, 3}, {-4, 0.5, 2}})
                expect_near3(apply({periodicity_affine_apply, &round}, p), p, 1e-9);
            // Comparing minimum corners is right only for translations, since a rotation can send
            // the minimum corner elsewhere. It must also be off when faces were joined through the
            // identity, which does not carry one box onto the other.
            if (boxes) {
                const velkor_face *fx = velkor_model_face(model, x - 1), *fy = velkor_model_face(model, y - 1);
                expect_near3(apply(*xy, {fx->box_min[0], fx->box_min[1], fx->box_min[2]}),
                             {fy->box_min[0], fy->box_min[1], fy->box_min[2]}, 1e-9);
            }
        }
}

TEST_F(periodicity_test, a_link_between_two_classes_merges_them_into_the_smaller)
{
    // The first two specifications make classes {1, 2} and {3, 4}; the third then links a member
    // of each, which forces the merge.
    prepare_row(4, {{{1}, {2}}, {{3}, {4}}, {{2}, {3}}});
    ASSERT_EQ(periodicity_read_input(model), 0);
    ASSERT_EQ(periodicity_associate_faces(model), 0);
    EXPECT_EQ(pc()->face_link_class_count, 2);  // the larger id is no longer used
    for (int32_t f : {1, 2, 3, 4}) EXPECT_EQ(face_class(f), 1) << f;
    EXPECT_EQ(face_members(1), (std::vector<int32_t>{1, 2, 3, 4}));
    // Class 2 remains as a number without members. The count is thus the highest id given out, and
    // a loop over class ids has to cope with an empty one.
    EXPECT_TRUE(face_members(2).empty());
    // One map per ordered pair: 4 x 3 = 12, the pairs across the two former classes included.
    EXPECT_EQ(pc()->face_transform_count, 12);
    expect_consistent_pairs(pc(), model, {1, 2, 3, 4}, true);
}

TEST_F(periodicity_test, a_third_map_that_rotates_is_refused_as_cyclic)
{
    rotation quarter{2, pi / 2, {0, 0, 0}};
    // The first two specifications already give 3 onto 1 as (-4, 0, 0). Neither of these
    // translations equals it, yet both are accepted, because only the linear part of a closing map
    // is checked.
    double back[3] = {-2, 0, 0}, further[3] = {3, 0, 0};
    struct cyclic_case {
        const char *name;
        norvane_cad_transformation_function function;
        void *data;
        int status;
    };
    const cyclic_case cases[] = {
        {"rotation", rotate, &quarter, -1},
        {"translation (-2, 0, 0)", translate, back, 0},
        {"translation (3, 0, 0)", translate, further, 0},
    };
    for (const cyclic_case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_row(3, {{{1}, {2}}, {{2}, {3}}, {{3}, {1}, c.function, c.data}});
        session->options.verbosity = 20;
        ASSERT_EQ(periodicity_read_input(model), 0);
        ASSERT_EQ(pc()->face_record_count, 3);
        EXPECT_EQ(periodicity_associate_faces(model), c.status);
        EXPECT_EQ(count("cyclic face periodicity : not allowed\n"), c.status ? 1 : 0);
        if (c.status) {
            EXPECT_EQ(pc()->face_link_class, nullptr);  // the tables are freed
            EXPECT_EQ(pc()->face_link_class_count, 0);
        } else {
            // The closing specification adds nothing: the three faces had their 3 x 2 = 6 maps,
            // and the one found first stays in force, so (4, 0, 0) still goes to the origin.
            EXPECT_EQ(pc()->face_transform_count, 6);  // nothing changed
            expect_near3(apply(*periodicity_face_transform(pc(), 3, 1), {4, 0, 0}), {0, 0, 0});
        }
    }
}

TEST_F(periodicity_test, a_map_that_cannot_be_inverted_leaves_the_tables_as_they_were)
{
    prepare_row(3, {{{1}, {2}}});
    // Sets up empty tables directly, without reading the specification, so the links made below
    // are the only content.
    ASSERT_EQ(periodicity_init_tables(model, 0), 0);
    affine_transform shift = translation_record(2, 0, 0);
    double stretch = 1.3;
    // The inversion has to come before any table is changed. Otherwise a class with one member, or
    // a map without its opposite, would be left behind.
    EXPECT_EQ(periodicity_link_faces(model, 1, 2, scale, &stretch), -1);  // neither linked
    EXPECT_EQ(pc()->face_link_class_count, 0);
    EXPECT_EQ(face_class(1), 0);
    ASSERT_EQ(periodicity_link_faces(model, 1, 2, periodicity_affine_apply, &shift), 0);
    // The other path: face 2 already has a class and face 3 would join it. After the failure the
    // class still has its two members and their two maps.
    EXPECT_EQ(periodicity_link_faces(model, 2, 3, scale, &stretch), -1);  // joining
    EXPECT_EQ(face_class(3), 0);
    EXPECT_EQ(face_members(1), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(pc()->face_transform_count, 2);
    ASSERT_EQ(periodicity_link_edges(model, edge_id(0, 0), 0, edge_id(1, 0), 0, periodicity_affine_apply, &shift, 1, 0),
              0);
    // The edge links follow the same rule: the singular map adds neither the use nor a
    // transformation.
    EXPECT_EQ(periodicity_link_edges(model, edge_id(1, 0), 0, edge_id(2, 0), 0, flatten, nullptr, 1, 0), -1);
    EXPECT_EQ(uses(1).size(), 2u);
    EXPECT_EQ(pc()->edge_transform_count, 2);
}

TEST_F(periodicity_test, the_faces_of_side_one_join_through_the_identity)
{
    // Faces 1, 2, 3 onto 4: the translation of the boxes is (3, 0, 0) from
    // [0, 5] onto [6, 7]... which does not fit: give the map.
    double shift[3] = {6, 0, 0};
    prepare_row(4, {{{1, 2, 3}, {4}, translate, shift}});
    ASSERT_EQ(periodicity_read_input(model), 0);
    // Faces of one side are linked to the first of that side by the identity, so the class has one
    // reference face and each member reaches face 4 by the host's map unchanged: identity, then
    // (6, 0, 0).
    ASSERT_EQ(periodicity_associate_faces(model), 0);
    EXPECT_EQ(face_members(1), (std::vector<int32_t>{1, 2, 3, 4}));
    for (int32_t f : {2, 3}) {
        const transform_entry *t = periodicity_face_transform(pc(), 1, f);
        ASSERT_NE(t, nullptr);
        expect_near3(apply(*t, {0.5, 0.5, 0}), {0.5, 0.5, 0});
    }
    expect_near3(apply(*periodicity_face_transform(pc(), 1, 4), {0, 0, 0}), {6, 0, 0});
    expect_near3(apply(*periodicity_face_transform(pc(), 2, 4), {0, 0, 0}), {6, 0, 0});
    // Boxes are left out: the identity between faces 1, 2 and 3 is a bookkeeping map and does not
    // place one face on another.
    expect_consistent_pairs(pc(), model, {1, 2, 3, 4}, false);
}

TEST_F(periodicity_test, registered_isometries_are_inverse_pairs_in_a_large_class)
{
    // Ten squares chained in an order that both joins and merges classes.
    prepare_row(10, {{{1}, {2}}, {{5}, {6}}, {{2}, {3}}, {{8}, {9}}, {{6}, {7}}, {{3}, {4}}, {{9}, {10}},
                     {{4}, {5}}, {{7}, {8}}});
    ASSERT_EQ(periodicity_read_input(model), 0);
    // Links 1-2, 5-6 and 8-9 open classes 1, 2 and 3, which grow to {1, 2, 3, 4}, {5, 6, 7} and
    // {8, 9, 10}. Then 4-5 merges the second into the first and 7-8 the third, so the final class
    // id is 1.
    ASSERT_EQ(periodicity_associate_faces(model), 0);
    std::vector<int32_t> all;
    for (int32_t f = 1; f <= 10; ++f) {
        all.push_back(f);
        EXPECT_EQ(face_class(f), 1) << f;
    }
    // 10 x 9 ordered pairs. Composed maps build on composed maps here, which is where an error of
    // order or direction would accumulate.
    EXPECT_EQ(pc()->face_transform_count, 90);
    expect_consistent_pairs(pc(), model, all, true);
    // Freeing the tables twice is harmless.
    periodicity_free_tables(model);
    periodicity_free_tables(model);
    EXPECT_EQ(pc()->face_transforms, nullptr);
    EXPECT_EQ(pc()->face_link_class_count, 0);
}

// ---- Edge links --------------------------------------------------------------------------------

TEST_F(periodicity_test, edge_uses_join_merge_and_keep_their_orientations)
{
    prepare_row(3, {{{1}, {2}}});
    ASSERT_EQ(periodicity_init_tables(model, 0), 0);
    affine_transform shift = translation_record(2, 0, 0);
    const int32_t e1 = edge_id(0, 0), e2 = edge_id(1, 0), e3 = edge_id(2, 0), e4 = edge_id(2, 2);
    // Both uses are on face 0 and the last argument leaves out the correction against curve
    // representatives, so the orientations below come from `o` alone.
    auto link = [&](int32_t a, int32_t b, int32_t o) {
        return periodicity_link_edges(model, a, 0, b, 0, periodicity_affine_apply, &shift, o, 0);
    };
    ASSERT_EQ(link(e1, e2, 1), 0);
    ASSERT_EQ(link(e3, e4, -1), 0);
    EXPECT_EQ(uses(2), (std::set<std::vector<int32_t>>{{e3, 0, 1}, {e4, 0, -1}}));
    // Uses 2 (+1 in class 1) and 3 (+1 in class 2) run opposite ways: class
    // 2's orientations are negated as it folds into class 1.
    ASSERT_EQ(link(e2, e3, -1), 0);
    // Use e2 is +1, so the link with -1 asks for -1 on e3, which had +1. The whole of class 2 is
    // multiplied by -1: e3 becomes -1 and e4 becomes +1, which keeps them opposite to one another.
    EXPECT_EQ(uses(1), (std::set<std::vector<int32_t>>{{e1, 0, 1}, {e2, 0, 1}, {e3, 0, -1}, {e4, 0, 1}}));
    EXPECT_TRUE(uses(2).empty());
    EXPECT_EQ(pc()->edge_transform_count, 12);
    for (int32_t e : {e1, e2, e3, e4}) {
        int32_t c = 0;
        EXPECT_TRUE(int_map_find(pc()->edge_link_class, e, &c));
        EXPECT_EQ(c, 1);
    }
    // A fifth use joins with the orientation of its partner times its own.
    const int32_t e5 = edge_id(0, 2);
    // The new use is named first and the known one second, so the link works in either argument
    // order. Its orientation is that of e3 times the given one: -1 x -1 = +1. With five uses there
    // are 5 x 4 = 20 maps.
    ASSERT_EQ(periodicity_link_edges(model, e5, 1, e3, 0, periodicity_affine_apply, &shift, -1, 0), 0);
    EXPECT_TRUE(uses(1).count({e5, 1, 1}));
    EXPECT_EQ(pc()->edge_transform_count, 20);
}

TEST_F(periodicity_test, a_contradicting_edge_link_warns_in_recovery_and_fails_before)
{
    prepare_row(2, {{{1}, {2}}});
    ASSERT_EQ(periodicity_init_tables(model, 0), 0);
    session->options.verbosity = 20;
    affine_transform shift = translation_record(2, 0, 0);
    rotation quarter{2, pi / 2, {0, 0, 0}};
    const int32_t a = edge_id(0, 0), b = edge_id(1, 0);
    ASSERT_EQ(periodicity_link_edges(model, a, 0, b, 0, periodicity_affine_apply, &shift, 1, 0), 0);
    // Agreeing linear part: nothing to do.
    affine_transform other = translation_record(7, 0, 0);
    // The new translation is 7 where the registered one is 2. Only linear parts are compared, so
    // this counts as agreement and the first map stays.
    EXPECT_EQ(periodicity_link_edges(model, a, 0, b, 0, periodicity_affine_apply, &other, 1, 0), 0);
    EXPECT_EQ(periodicity_link_edges(model, a, 0, b, 0, rotate, &quarter, 1, 0), -1);
    EXPECT_EQ(count("cyclic edge periodicity : not allowed\n"), 1);
    // The same contradiction now gives 0 and a warning, which goes out even at verbosity 5. The
    // first link stays as it was, so in this mode a 0 does not mean that the map given was taken.
    pc()->recovery_mode = 1;
    session->options.verbosity = 5;
    EXPECT_EQ(periodicity_link_edges(model, a, 0, b, 0, rotate, &quarter, 1, 0), 0);
    EXPECT_EQ(count("warning, may have a cyclic periodicity\n"), 1);
    EXPECT_EQ(pc()->edge_transform_count, 2);
    EXPECT_EQ(pc()->edge_link_class_count, 1);
    EXPECT_EQ(uses(1).size(), 2u);
}

TEST_F(periodicity_test, orientation_is_corrected_against_the_curve_representatives)
{
    // Edge 2 is shared: its record on face 2 runs opposite to the one on
    // face 1; with the two in one curve class, face 2's record is not the
    // representative.
    norvane_cad *cad = nvtest::make_two_squares(context);
    const int32_t one = 1, two = 2;
    ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, &one, 1, &two, 1, nullptr, nullptr), 0);
    prepare(cad);
    velkor_edge *on_left = velkor_face_edge(velkor_model_face(model, 0), 1);
    velkor_edge *on_right = velkor_face_edge(velkor_model_face(model, 1), 3);
    // The two records run opposite ways along the shared edge, so the start of one is identified
    // with the end of the other. The points are merged before the curves, whose relative
    // orientation is then read from the records.
    ASSERT_GE(velkor_merge_point_classes(model, on_left->start_point_id, on_right->end_point_id), 0);
    ASSERT_GE(velkor_merge_point_classes(model, on_left->end_point_id, on_right->start_point_id), 0);
    const int32_t shared1 = on_left->curve_id, shared2 = on_right->curve_id, other = edge_id(1, 1);
    ASSERT_GT(velkor_merge_curve_classes(model, shared1, shared2), 0);
    // The class keeps the id of face 1's record, which makes that record the representative and
    // face 2's the one to be corrected.
    ASSERT_EQ(velkor_curve_class_of(model, shared2)->id, shared1);
    ASSERT_EQ(velkor_curve_orientation(on_right, on_left), -1);
    ASSERT_EQ(periodicity_init_tables(model, 0), 0);
    affine_transform shift = translation_record(1, 0, 0);
    // The last argument asks for the correction. `other` stands for its own curve and keeps +1,
    // while `shared2` runs against its representative and gets 1 x -1 = -1.
    ASSERT_EQ(periodicity_link_edges(model, other, 2, shared2, 2, periodicity_affine_apply, &shift, 1, 1), 0);
    EXPECT_EQ(uses(1), (std::set<std::vector<int32_t>>{{other, 2, 1}, {shared2, 2, -1}}));
}

TEST_F(periodicity_test, a_class_is_linked_again_between_the_edges_standing_for_its_curves)
{
    prepare_row(2, {{{1}, {2}}});
    ASSERT_EQ(periodicity_init_tables(model, 1), 0);
    affine_transform shift = translation_record(2, 0, 0);
    const int32_t a = edge_id(0, 0), b = edge_id(1, 0), a2 = edge_id(0, 2), b2 = edge_id(1, 2);
    // Class 1 now holds edge a on face 1 with +1 and edge b on face 2 with -1.
    ASSERT_EQ(periodicity_link_edges(model, a, 1, b, 2, periodicity_affine_apply, &shift, -1, 0), 0);
    // Maps the id of a curve class to the edge that stands for that curve. Each curve class met in
    // the link class needs an entry; the caller keeps ownership and frees the map.
    int_map *standing = int_map_new(4, 4);
    ASSERT_NE(standing, nullptr);
    int_map_set(standing, velkor_curve_class_of(model, a)->id, a2);
    EXPECT_EQ(periodicity_relink_edge_class(model, 1, standing), -1);  // b's class is missing
    int_map_set(standing, velkor_curve_class_of(model, b)->id, b2);
    ASSERT_EQ(periodicity_relink_edge_class(model, 1, standing), 0);
    // A new class takes the replaced edges with the faces and orientations of the old uses, and
    // the map from a to b serves for a2 to b2 unchanged. The failed attempt before left no class
    // behind, hence number 2.
    EXPECT_EQ(uses(2), (std::set<std::vector<int32_t>>{{a2, 1, 1}, {b2, 2, -1}}));
    const transform_entry *t = periodicity_edge_transform(pc(), a2, b2);
    ASSERT_NE(t, nullptr);
    expect_near3(apply(*t, {1, 1, 0}), {3, 1, 0});
    int_map_free(standing);
}

// ---- Transcription -------------------------------------------------------------------------------

int32_t point_of(const velkor_model *model, int32_t point_id) { return velkor_point_class_of(model, point_id)->id; }

TEST_F(periodicity_test, a_face_class_gives_every_pair_of_its_members)
{
    prepare_row(3, {{{1}, {2}}, {{2}, {3}}});
    ASSERT_EQ(periodicity_read_input(model), 0);
    ASSERT_EQ(periodicity_associate_faces(model), 0);
    session->options.verbosity = 100;
    // Verbosity is raised and the messages are cleared only after the association, so the list
    // below holds the lines of the transcription alone.
    inbox.messages.clear();
    norvane_cad *out = norvane_cad_new(context);
    ASSERT_EQ(periodicity_transcribe_to_cad(model, out), 0);
    std::vector<std::string> texts;
    for (const auto &m : inbox.messages) texts.push_back(m.text);
    // Each unordered pair is written once, the later member towards the earlier: three members
    // give 3 lines. The output CAD nevertheless answers from both sides, as the partner lists
    // show.
    EXPECT_EQ(texts, (std::vector<std::string>{"Transcripting periodic faces informations\n", "\nfaces : 2 ----> 1",
                                               "\nfaces : 3 ----> 1", "\nfaces : 3 ----> 2"}));
    EXPECT_EQ(face_partners(out, 1), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(face_partners(out, 3), (std::vector<int32_t>{1, 2}));
    // The step that links edges was not run, so face classes alone bring no edge pairs into the
    // output.
    EXPECT_TRUE(edge_partners(out, edge_id(0, 0)).empty());
}

TEST_F(periodicity_test, reversed_edge_uses_cross_their_end_points)
{
    prepare_row(2, {{{1}, {2}}});
    ASSERT_EQ(periodicity_init_tables(model, 0), 0);
    affine_transform shift = translation_record(2, 0, 0);
    const velkor_edge *a = velkor_face_edge(velkor_model_face(model, 0), 0);
    const velkor_edge *b = velkor_face_edge(velkor_model_face(model, 1), 0);
    ASSERT_EQ(periodicity_link_edges(model, a->curve_id, 1, b->curve_id, 2, periodicity_affine_apply, &shift, -1, 0),
              0);
    norvane_cad *out = norvane_cad_new(context);
    ASSERT_EQ(periodicity_transcribe_to_cad(model, out), 0);
    // Read from edge a: its face 1, the partner's face 2, the partner edge, and the relative
    // orientation.
    EXPECT_EQ(edge_partners(out, a->curve_id), (std::vector<std::vector<int32_t>>{{1, 2, b->curve_id, -1}}));
    const int32_t a_start = point_of(model, a->start_point_id), a_end = point_of(model, a->end_point_id);
    const int32_t b_start = point_of(model, b->start_point_id), b_end = point_of(model, b->end_point_id);
    // With orientation -1 the start of a corresponds to the end of b and its end to the start of
    // b. Pairing start with start would contradict the edge pair just written.
    EXPECT_EQ(point_partners(out, a_start), (std::vector<std::vector<int32_t>>{{a->curve_id, b->curve_id, b_end}}));
    EXPECT_EQ(point_partners(out, a_end), (std::vector<std::vector<int32_t>>{{a->curve_id, b->curve_id, b_start}}));
    EXPECT_EQ(face_partners(out, 1).size(), 0u);  // no face class
}

TEST_F(periodicity_test, internal_point_representatives_give_only_the_end_point_pair)
{
    norvane_cad *cad = nvtest::make_square_with_points(context);
    const int32_t one = 1;
    // Face 1 onto itself is not a usable specification, but it is never read here. It is declared
    // only because a model without any gets no context.
    ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, &one, 1, &one, 1, nullptr, nullptr), 0);
    prepare(cad);
    ASSERT_EQ(periodicity_init_tables(model, 0), 0);
    const velkor_face *face = velkor_model_face(model, 0);
    const velkor_edge *p5 = velkor_face_edge(face, 4), *p6 = velkor_face_edge(face, 5);
    ASSERT_TRUE(p5->flags & VELKOR_EDGE_INTERNAL_POINT);
    affine_transform move = translation_record(0.5, 0.25, 0);
    ASSERT_EQ(periodicity_link_edges(model, p5->curve_id, 1, p6->curve_id, 1, periodicity_affine_apply, &move, 1, 0),
              0);
    norvane_cad *out = norvane_cad_new(context);
    ASSERT_EQ(periodicity_transcribe_to_cad(model, out), 0);
    // An internal point has a record but no edge in the output, so an edge pair would name
    // something that does not exist. Only the pair of end points is written.
    EXPECT_TRUE(edge_partners(out, p5->curve_id).empty());
    EXPECT_EQ(point_partners(out, point_of(model, p5->end_point_id)),
              (std::vector<std::vector<int32_t>>{{p5->curve_id, p6->curve_id, point_of(model, p6->end_point_id)}}));
}

TEST_F(periodicity_test, transcription_without_classes_writes_nothing_and_failures_pass_through)
{
    prepare_row(2, {{{1}, {2}}});
    ASSERT_EQ(periodicity_read_input(model), 0);
    norvane_cad *out = norvane_cad_new(context);
    // Records were read but no classes formed yet, and the transcription works from the classes,
    // so it succeeds with nothing to write. With classes present it does call the core, and the
    // mesh makes that call fail.
    EXPECT_EQ(periodicity_transcribe_to_cad(model, out), 0);
    EXPECT_TRUE(face_partners(out, 1).empty());
    ASSERT_EQ(periodicity_associate_faces(model), 0);
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    EXPECT_EQ(periodicity_transcribe_to_cad(model, reinterpret_cast<norvane_cad *>(mesh)), -1);
    norvane_mesh_delete(mesh);
}

// ---- The final step ----------------------------------------------------------------------------

// The stage as the driver and the output builder run it, without topology
// processing in between.
int run_stage(velkor_model *model, norvane_cad *out)
{
    // The order is binding: the reading makes the records, the association turns the valid ones
    // into face classes, the recovery links the edges of the linked faces, and the transcription
    // writes the classes. The first status other than 0 stops the chain. A null `out` leaves out
    // the last step.
    int status = periodicity_read_input(model);
    if (status == 0) status = periodicity_associate_faces(model);
    if (status == 0) status = periodicity_recover(model);
    if (status == 0 && out) status = periodicity_transcribe_to_cad(model, out);
    return status;
}

TEST_F(periodicity_test, unchanged_periodic_squares_are_linked_face_and_edges)
{
    prepare(nvtest::make_periodic_squares(context), true);
    norvane_cad *out = norvane_cad_new(context);
    ASSERT_EQ(run_stage(model, out), 0);
    EXPECT_EQ(pc()->recovery_mode, 1);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(pc()->face_link_class_count, 1);
    // One class for each side of the square and its translate. Nothing was declared about edges:
    // they are found from the face link.
    EXPECT_EQ(pc()->edge_link_class_count, 4);
    EXPECT_EQ(face_partners(out, 1), (std::vector<int32_t>{2}));
    for (int32_t k = 0; k < 4; ++k) {
        const velkor_edge *a = velkor_face_edge(velkor_model_face(model, 0), k);
        const velkor_edge *b = velkor_face_edge(velkor_model_face(model, 1), k);
        // The two squares list their edges alike, so edge k of the first matches edge k of the
        // second, runs the same way, and start point pairs with start point.
        EXPECT_EQ(edge_partners(out, a->curve_id), (std::vector<std::vector<int32_t>>{{1, 2, b->curve_id, 1}}));
        EXPECT_EQ(point_partners(out, point_of(model, a->start_point_id)).at(0).at(2),
                  point_of(model, b->start_point_id));
    }
}

TEST_F(periodicity_test, a_refused_specification_is_reported_and_the_others_linked)
{
    // The sector pair's edge specification names edge 3 on both sides.
    prepare(nvtest::make_sector_pair(context), true);
    norvane_cad *out = norvane_cad_new(context);
    ASSERT_EQ(run_stage(model, out), 0);
    EXPECT_EQ(pc()->edge_records[0].valid, 0);
    EXPECT_EQ(pc()->failed_spec_count, 1);
    ASSERT_EQ(inbox.messages.size(), 1u);
    const auto &m = inbox.messages[0];
    EXPECT_EQ(m.code, velkor_message_data_code(VELKOR_MSG_EDGE_PERIODICITY_FAILED));
    EXPECT_EQ(m.text, "Edge periodicity #1 cannot be respected\n");
    // The number of the specification, then each side as a count and its ids: 4 edges 1, 2, 3, 4,
    // then 4 edges 3, 5, 6, 7. Edge 3 is in both, which is the reason for the refusal.
    EXPECT_EQ(m.integers, (std::vector<int32_t>{1, 4, 1, 2, 3, 4, 4, 3, 5, 6, 7}));
    EXPECT_EQ(pc()->face_link_class_count, 1);
    // The refused edge specification costs no link here, because the face specification is good
    // and its edges are matched in the recovery.
    EXPECT_EQ(pc()->edge_link_class_count, 4);
    for (int32_t c = 1; c <= 4; ++c) {
        const auto u = uses(c);
        ASSERT_EQ(u.size(), 2u);
        // The faces are 1 and 2, so a sum of 3 means one use on each; two uses on the same face
        // would give 2 or 4.
        EXPECT_EQ(u.begin()->at(1) + u.rbegin()->at(1), 3);  // one use on each face
    }
    EXPECT_EQ(face_partners(out, 2), (std::vector<int32_t>{1}));
}

TEST_F(periodicity_test, a_refused_face_specification_is_reported_with_all_its_ids)
{
    prepare_row(3, {{{1, 2, 1}, {3}}});
    ASSERT_EQ(run_stage(model, nullptr), 0);
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].code, velkor_message_data_code(VELKOR_MSG_FACE_PERIODICITY_FAILED));
    EXPECT_EQ(inbox.messages[0].text, "Face periodicity #1 cannot be respected\n");
    // The number 1, then 2 faces 1 and 2, then 1 face 3. The side given as {1, 2, 1} is reported
    // without its repeat, so the count is that of distinct ids.
    EXPECT_EQ(inbox.messages[0].integers, (std::vector<int32_t>{1, 2, 1, 2, 1, 3}));
    EXPECT_EQ(pc()->failed_spec_count, 1);
}

TEST_F(periodicity_test, imported_models_get_a_context_and_one_face_class_as_the_driver_runs_them)
{
    struct import_case {
        const char *name;
        bool periodic;
        int32_t failed;
    };
    const import_case cases[] = {
        {"periodic_squares", true, 0},
        {"sector_pair", true, 1},  // its edge specification is refused
        {"box", false, 0},
    };
    for (const import_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(import_model(c.name), nullptr);
        ASSERT_EQ(import_status, 0);
        // Brings the imported model to the state the stage expects: ends are joined in uv first,
        // then that topology is carried over to xyz. The context is made only afterwards.
        ASSERT_EQ(velkor_join_input_uv_ends(model), 0);
        ASSERT_EQ(velkor_report_uv_topology_to_xyz(model), 0);
        ASSERT_EQ(periodicity_new(model), 0);
        EXPECT_EQ(pc() != nullptr, c.periodic);
        norvane_cad *out = norvane_cad_new(context);
        // Runs for the box too: without a context each step has to return 0.
        ASSERT_EQ(run_stage(model, out), 0);
        if (!c.periodic) continue;
        EXPECT_EQ(pc()->face_link_class_count, 1);
        EXPECT_EQ(face_members(1), (std::vector<int32_t>{1, 2}));
        EXPECT_EQ(pc()->failed_spec_count, c.failed);
        EXPECT_EQ(face_partners(out, 2), (std::vector<int32_t>{1}));
    }
}

// ---- Memory ------------------------------------------------------------------------------------

TEST_F(periodicity_test, memory_failures_give_minus_five_and_leak_nothing)
{
    struct memory_case {
        const char *name;
        std::function<norvane_cad *(norvane_context *)> build;
    };
    const memory_case cases[] = {
        {"periodic squares", [](norvane_context *c) { return nvtest::make_periodic_squares(c); }},
        {"sector pair", [](norvane_context *c) { return nvtest::make_sector_pair(c); }},
        {"a chain joined face by face",
         [](norvane_context *c) {
             norvane_cad *cad = nvtest::make_square_row(c, 4);
             // Each specification adds one new face to the class of the face before, so the tables
             // grow by joining alone.
             for (int32_t k = 1; k < 4; ++k) {
                 const int32_t next = k + 1;
                 norvane_cad_add_face_multiple_periodicity(cad, &k, 1, &next, 1, nullptr, nullptr);
             }
             return cad;
         }},
        {"merged classes and edges",
         [](norvane_context *c) {
             norvane_cad *cad = nvtest::make_square_row(c, 4);
             // The third pair links the classes of the first two, so memory also runs out in the
             // middle of a merge. The edge specification below adds the reading of edge records.
             const int32_t pairs[3][2] = {{1, 2}, {3, 4}, {2, 3}};
             for (const auto &p : pairs) norvane_cad_add_face_multiple_periodicity(cad, &p[0], 1, &p[1], 1, nullptr, nullptr);
             const int32_t e1[2] = {1, 3}, e2[2] = {5, 7};
             norvane_cad_add_edge_multiple_periodicity(cad, e1, 2, e2, 2, nullptr, nullptr);
             return cad;
         }},
    };
    for (const memory_case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.build(context), true);
        session->options.verbosity = 100;  // the lines allocate too
        // The context made by `prepare` is freed before the blocks are counted. The body makes and
        // frees its own, so a baseline that included this one would be wrong from the first round
        // on.
        periodicity_free(model);
        const int64_t live = norvane_alloc_test_live_blocks();
        // The body is run again for each allocation made to fail, so it has to end in the state it
        // started from: same model, no context, same number of live blocks.
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            int status = periodicity_new(model);
            norvane_cad *out = status == 0 ? norvane_cad_new(context) : nullptr;
            // `norvane_cad_new` gives only a null pointer, so its failure is turned into the
            // status the stage uses for lack of memory.
            if (status == 0 && !out) status = -5;
            if (status == 0) status = run_stage(model, out);
            EXPECT_TRUE(status == 0 || status == -5) << status;
            // No allocation failed in this round, so -5 would have no cause and only 0 is right.
            if (norvane_alloc_test_failure_count() == 0) {
                EXPECT_EQ(status, 0);
            }
            // Tables are freed twice, then the context, after success and at whatever point the
            // stage broke off. The frees must therefore accept tables that are half built, already
            // freed, or absent with the context itself.
            periodicity_free_tables(model);
            periodicity_free_tables(model);
            periodicity_free(model);
            norvane_cad_delete(out);
            // Counted after the output CAD is deleted as well; a higher number is a block that the
            // interrupted step lost.
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        });
        EXPECT_GT(met, 20);
    }
}

// ---- Point placement ------------------------------------------------------------------------------

TEST_F(periodicity_test, a_point_on_a_torus_is_placed_from_the_nearest_sample)
{
    ASSERT_NE(load(nvtest::make_torus(context)), nullptr);
    velkor_face *face = velkor_model_face(model, 0);
    int32_t up = 0, vp = 0;
    double pu = 0, pv = 0;
    ASSERT_EQ(norvane_cad_face_get_surface_periodicity(face->cad_face, &up, &vp, &pu, &pv), 0);
    ASSERT_TRUE(up && vp);
    ASSERT_NEAR(pu, 2 * pi, 1e-12);
    // A point at a sample gives that sample: the samples are at multiples
    // of 2 pi / 9, both ends of the period included.
    const double at[2] = {2 * 2 * pi / 9, 9 * 2 * pi / 9};
    double xyz[3], uv[2] = {-1, -1}, sample[3];
    ASSERT_EQ(norvane_cad_face_surface(face->cad_face, at, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // Ten samples in each direction, both ends included, are 2 pi / 9 apart. The point was
    // evaluated at samples 2 and 9, so the search has to return that grid point itself and not one
    // near it.
    ASSERT_EQ(velkor_face_sample_nearest_uv(face, pu, pv, 10, xyz, uv, sample), 0);
    EXPECT_NEAR(uv[0], at[0], 1e-12);
    EXPECT_NEAR(std::fmod(uv[1], 2 * pi), 0, 1e-12);  // v = 0 and v = 2 pi are one point; 0 comes first
    expect_near3({sample[0], sample[1], sample[2]}, {xyz[0], xyz[1], xyz[2]}, 1e-12);

    // A ten-thousandth of the period, about 6.3e-4, compared with a distance in space. The targets
    // lie off the sample grid, so the nearest sample is only the start and has to be refined to
    // get this close.
    const double tolerance = 1e-4 * 2 * pi;
    for (const std::vector<double> &target_uv : {std::vector<double>{1.3, 4.1}, {5.9, 0.2}, {3.0, 3.0}}) {
        SCOPED_TRACE(target_uv[0]);
        double target[3], found[3], d2 = -1;
        ASSERT_EQ(norvane_cad_face_surface(face->cad_face, target_uv.data(), target, nullptr, nullptr, nullptr,
                                           nullptr, nullptr),
                  0);
        ASSERT_EQ(velkor_face_point_to_uv(target, face, &d2, uv), 0);
        ASSERT_EQ(norvane_cad_face_surface(face->cad_face, uv, found, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_LE(std::sqrt(d2), tolerance);
        // The returned value is the squared distance, and it must belong to the uv returned with
        // it, not to an earlier step of the refinement.
        EXPECT_NEAR(d2, (found[0] - target[0]) * (found[0] - target[0]) + (found[1] - target[1]) * (found[1] - target[1]) +
                            (found[2] - target[2]) * (found[2] - target[2]),
                    1e-15);
        // The same point of the surface, up to whole periods.
        for (int k = 0; k < 2; ++k) {
            // Any whole number of periods names the same point, so the difference in turns is
            // compared with its nearest integer instead of zero.
            const double turns = (uv[k] - target_uv[k]) / (2 * pi);
            EXPECT_NEAR(turns, std::round(turns), 1e-3);
        }
    }
}

int failing_surface(const double *, double *, double *, double *, double *, double *, double *, void *) { return 3; }

TEST_F(periodicity_test, a_periodic_surface_that_never_evaluates_gives_its_status)
{
    norvane_cad *cad = norvane_cad_new(context);
    norvane_cad_face *cad_face = norvane_cad_face_new(cad, 1, failing_surface, nullptr);
    ASSERT_NE(cad_face, nullptr);
    // Periodic in both directions, so the face goes by way of the samples and not by its boundary,
    // and each evaluation fails.
    ASSERT_EQ(norvane_cad_face_set_surface_periodicity(cad_face, 1, 1, 2 * pi, 2 * pi), 0);
    ASSERT_NE(load(cad), nullptr);
    velkor_face *face = velkor_model_face(model, 0);
    const double xyz[3] = {1, 2, 3};
    double uv[2] = {7, 7}, d2 = -1, sample[3] = {0, 0, 0};
    // The search itself returns 0 even when no sample could be evaluated, so its status does not
    // tell that a point was found. The sign is that `uv` is untouched; the full placement then
    // reports the failure.
    ASSERT_EQ(velkor_face_sample_nearest_uv(face, 2 * pi, 2 * pi, 10, xyz, uv, sample), 0);
    EXPECT_EQ(uv[0], 7);  // nothing evaluated: left as it was
    EXPECT_NE(velkor_face_point_to_uv(xyz, face, &d2, uv), 0);
    EXPECT_EQ(uv[0], 7);
}

TEST_F(periodicity_test, other_faces_take_the_uv_of_the_nearest_boundary_point)
{
    ASSERT_NE(load(nvtest::make_unit_square(context)), nullptr);
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    velkor_face *face = velkor_model_face(model, 0);
    double uv[2] = {-1, -1}, d2 = -1;
    // The centre is as near to all four sides: the first edge, y = 0, wins.
    const double centre[3] = {0.5, 0.5, 0};
    ASSERT_EQ(velkor_face_point_to_uv(centre, face, &d2, uv), 0);
    // The centre is 0.5 from each side, so the squared distance is 0.25. On a tie the edge met
    // first is kept, which makes the result depend on the order of the records.
    EXPECT_NEAR(d2, 0.25, 1e-15);
    EXPECT_NEAR(uv[0], 0.5, 1e-15);
    EXPECT_NEAR(uv[1], 0, 1e-15);
    // Halfway along a segment of edge 2: the uv halfway between its ends.
    const velkor_edge *edge = velkor_face_edge(face, 1);
    ASSERT_GE(edge->last - edge->first, 1);
    const velkor_point &a = edge->points[edge->first], &b = edge->points[edge->first + 1];
    const double middle[3] = {(a.xyz[0] + b.xyz[0]) / 2, (a.xyz[1] + b.xyz[1]) / 2, (a.xyz[2] + b.xyz[2]) / 2};
    // The point is projected onto the segment, and the same fraction, one half here, is applied
    // between the uv of its two ends.
    ASSERT_EQ(velkor_face_point_to_uv(middle, face, &d2, uv), 0);
    EXPECT_NEAR(d2, 0, 1e-15);
    EXPECT_NEAR(uv[0], (a.uv[0] + b.uv[0]) / 2, 1e-15);
    EXPECT_NEAR(uv[1], (a.uv[1] + b.uv[1]) / 2, 1e-15);
    // Records without an original id do not count.
    for (int32_t e = 0; e < face->edge_count; ++e) velkor_face_edge(face, e)->initial_id = 0;
    uv[0] = uv[1] = 7;
    // With no record left to search, the distance is still written, as infinity, while `uv` keeps
    // its old content. A caller has to look at the status before using it.
    EXPECT_EQ(velkor_face_point_to_uv(centre, face, &d2, uv), -1);
    EXPECT_EQ(d2, HUGE_VAL);
    EXPECT_EQ(uv[0], 7);
}

TEST_F(periodicity_test, a_face_periodic_in_u_only_takes_the_boundary_path)
{
    ASSERT_NE(load(nvtest::make_cylinder(context)), nullptr);
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    velkor_face *side = velkor_model_face(model, 0);
    int32_t up = 0, vp = 0;
    double pu = 0, pv = 0;
    ASSERT_EQ(norvane_cad_face_get_surface_periodicity(side->cad_face, &up, &vp, &pu, &pv), 0);
    ASSERT_TRUE(up && !vp);
    // A point of the surface halfway up: the inversion would place it
    // exactly, the boundary path at the nearest circle or seam point.
    const double at[2] = {2.0, 1.0};
    double xyz[3], uv[2], d2 = -1;
    ASSERT_EQ(norvane_cad_face_surface(side->cad_face, at, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(velkor_face_point_to_uv(xyz, side, &d2, uv), 0);
    // Height 1 is halfway between the circles at v = 0 and v = 2, so the nearest boundary point is
    // far off. A distance near zero would mean that the surface had been inverted instead.
    EXPECT_GT(d2, 0.5);
    // Accepts the lower circle, the upper circle or the seam, the last one up to whole turns,
    // because which of them is nearest is not what is tested.
    EXPECT_TRUE(std::fabs(uv[1]) < 1e-9 || std::fabs(uv[1] - 2) < 1e-9 || std::fabs(std::fmod(uv[0], 2 * pi)) < 1e-9)
        << uv[0] << " " << uv[1];
}

}  // namespace
