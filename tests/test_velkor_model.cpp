// The pre-processor's model records: creation and deletion (also when
// memory runs out), shared required discretizations, the orientation of two
// records of one curve, lengths and boxes, the periodicity membership
// queries, and the stand-ins of the periodicity stage and of the mesh-to-CAD
// builder.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "support/defect_models.h"
#include "support/leak_fixture.h"
#include "support/test_util.h"
#include "support/velkor_records.h"

namespace {

using nvtest::velkor_records_test;

// Empty boxes are expected to keep infinite bounds, and the table of box cases compares against
// this value.
const double inf = std::numeric_limits<double>::infinity();
const double pi = 3.14159265358979323846;

// The identity map into the plane z = 0, so 3D positions equal the uv values and both first
// derivatives are constant. su and sv may be null and are then skipped.
int plane_xy(const double uv[2], double xyz[3], double *su, double *sv, double *, double *, double *, void *)
{
    xyz[0] = uv[0];
    xyz[1] = uv[1];
    xyz[2] = 0;
    if (su) su[0] = 1, su[1] = 0, su[2] = 0;
    if (sv) sv[0] = 0, sv[1] = 1, sv[2] = 0;
    return 0;
}

// A plane face with the segments (0,0)-(1,0) and (1,0)-(0,1) and the face
// point 7 at (0.25, 0.25).
norvane_cad *two_edges_and_a_point(norvane_context *context)
{
    norvane_cad *cad = norvane_cad_new(context);
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, plane_xy, nullptr);
    const double a[2] = {0, 0}, b[2] = {1, 0}, c[2] = {0, 1}, p[2] = {0.25, 0.25};
    norvane_cad_edge *e1 = norvane_cad_edge_new_segment(face, 1, a, b);
    norvane_cad_edge *e2 = norvane_cad_edge_new_segment(face, 2, b, c);
    // The shared id 2 makes (1,0) one common vertex of both segments. The ends 1 and 3 stay free,
    // so the outline is open.
    norvane_cad_edge_set_extremities(e1, 1, 2);
    norvane_cad_edge_set_extremities(e2, 2, 3);
    norvane_cad_point_new(face, 7, p);
    return cad;
}

// ---- Records ----------------------------------------------------------------------

TEST_F(velkor_records_test, face_with_two_edges_and_a_point_has_three_records)
{
    ASSERT_NE(load(two_edges_and_a_point(context)), nullptr);
    ASSERT_EQ(model->face_count, 1);
    velkor_face *face = velkor_model_face(model, 0);
    // The host's face point becomes a record of its own in the same array, placed after the two
    // edges. Code that walks the edges of a face therefore meets points too.
    ASSERT_EQ(face->edge_count, 3);
    for (int i = 0; i < 2; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        EXPECT_NE(edge->cad_edge, nullptr);
        // An edge taken over unchanged consists of a single piece, and that piece holds a
        // different clone from the record.
        EXPECT_EQ(edge->piece_count, 1);
        EXPECT_NE(edge->pieces[0].cad_edge, edge->cad_edge);  // a clone of its own
        EXPECT_EQ(edge->flags & VELKOR_EDGE_INTERNAL_POINT, 0u);
        EXPECT_EQ(edge->multiplicity, 1);
        EXPECT_NE(edge->cells, nullptr);
    }
    velkor_edge *point = velkor_face_edge(face, 2);
    // A point record has no CAD edge and no pieces, only a CAD point. Its first and last are both
    // 0, so the inclusive range holds exactly one point.
    EXPECT_EQ(point->cad_edge, nullptr);
    EXPECT_EQ(point->piece_count, 0);
    EXPECT_NE(point->cad_point, nullptr);
    EXPECT_EQ(point->flags & VELKOR_EDGE_INTERNAL_POINT, VELKOR_EDGE_INTERNAL_POINT);
    EXPECT_EQ(point->flags & VELKOR_EDGE_BOUNDARY, 0u);
    EXPECT_EQ(point->first, 0);
    EXPECT_EQ(point->last, 0);
    EXPECT_DOUBLE_EQ(point->points[0].xyz[0], 0.25);
    EXPECT_EQ(velkor_face_edge(face, 3), nullptr);  // past the records in use
    EXPECT_EQ(velkor_face_edge(face, -1), nullptr);
}

TEST_F(velkor_records_test, records_keep_their_own_clones_of_the_host_entities)
{
    norvane_cad *cad = nvtest::make_wires(context);
    ASSERT_NE(load(cad), nullptr);
    ASSERT_EQ(model->wire_count, 3);
    norvane_cad_wire *host = nullptr;
    norvane_cad_get_wire(cad, 1, &host);
    velkor_wire *wire = velkor_model_wire(model, 0);
    // The host's wire, the record's and the piece's are three separate objects, but the id is
    // carried over, as the check for id 1 shows.
    EXPECT_NE(wire->cad_wire, host);
    EXPECT_NE(wire->pieces[0].cad_wire, wire->cad_wire);
    int32_t id = 0;
    norvane_cad_wire_get_id(wire->cad_wire, &id);
    EXPECT_EQ(id, 1);
    // The chords of a polygon inscribed in the circle are shorter than the arcs, so the length can
    // approach 2 pi only from below. With n equal chords it is 2 n sin(pi / n), and 13 of them are
    // the first to pass 99 percent.
    EXPECT_GT(wire->xyz_length, 2 * pi * 0.99);  // the unit circle, by its support vertices
    EXPECT_LE(wire->xyz_length, 2 * pi);
    EXPECT_EQ(velkor_model_wire(model, 3), nullptr);
}

// Tests on this fixture create whatever context they need themselves and compare counts of live
// blocks.
struct records_memory : nvtest::leak_fixture {};

TEST_F(records_memory, two_holders_of_a_required_discretization_free_it_once)
{
    const int64_t before = norvane_alloc_test_live_blocks();
    velkor_required_discretization *block = velkor_required_discretization_new(3);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->count, 3);
    // Creating the block does not count as holding it. Each record that stores the pointer must be
    // matched by one call of hold.
    EXPECT_EQ(block->use_count, 0);
    const int64_t with_block = norvane_alloc_test_live_blocks();
    velkor_edge *a = velkor_edge_new(nullptr, nullptr);
    // Counts the blocks of one bare record, the yardstick for what freeing a may give back further
    // down.
    const int64_t one_record = norvane_alloc_test_live_blocks() - with_block;
    velkor_edge *b = velkor_edge_new(nullptr, nullptr);
    ASSERT_TRUE(a && b);
    // Storing the pointer does not raise the count, so the two holds below are needed. With only
    // one, freeing a would take the block away while b still points at it.
    a->required = b->required = block;
    velkor_required_discretization_hold(block);
    velkor_required_discretization_hold(block);
    const int64_t with_both = norvane_alloc_test_live_blocks();
    velkor_edge_free(a);
    EXPECT_EQ(block->use_count, 1);  // still held by b
    const int64_t with_one = norvane_alloc_test_live_blocks();
    EXPECT_EQ(with_both - with_one, one_record);  // a's own blocks only
    // The last holder takes the count from 1 to 0 and frees the block with it, which brings the
    // total back to the starting count.
    velkor_edge_free(b);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
}

// A model of a thread-safe CAD model is freed whatever the session's thread
// count: every block goes, its proximity grid's cell sets too, and a
// required discretization that records of different faces hold among them
// once.
TEST_F(velkor_records_test, a_model_freed_on_one_or_several_threads_leaves_no_block)
{
    for (const int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        // Counted before the CAD model is made, so both the records and the CAD model must be gone
        // at the end of each pass.
        const int64_t before = norvane_alloc_test_live_blocks();
        norvane_cad *cad = nvtest::make_square_lattice(context, 4);
        ASSERT_NE(cad, nullptr);
        ASSERT_NE(load(cad), nullptr);
        // The parallel case is only meaningful for a model marked as thread-safe, so the test
        // stops here if the mark is missing.
        ASSERT_TRUE(model->cad_thread_safe);
        ASSERT_GE(model->face_count, 16);
        ASSERT_EQ(velkor_initialise_classes(model), 0);
        ASSERT_EQ(velkor_build_proximity_grid(model), 0);
        ASSERT_GE(model->grid.cell_count, 4096);
        int32_t filled = 0;
        // A cell without content has a null entry, so this counts the sets that really exist.
        // Requiring more than 64 gives the threads real work to share.
        for (int32_t c = 0; c < model->grid.cell_count; ++c) filled += model->grid.cells[c] ? 1 : 0;
        ASSERT_GT(filled, 64);
        velkor_required_discretization *shared = velkor_required_discretization_new(2);
        ASSERT_NE(shared, nullptr);
        for (int32_t f = 0; f < model->face_count; ++f) {
            velkor_edge *edge = velkor_face_edge(velkor_model_face(model, f), 0);
            ASSERT_NE(edge, nullptr);
            // One block is held once per face, so with 16 faces the count reaches 16. Records of
            // different faces may be freed by different threads, yet the last release has to free
            // the block exactly once.
            edge->required = shared;
            velkor_required_discretization_hold(shared);
        }
        session->thread_count = threads;
        velkor_model_delete(model);
        // Both pointers are cleared because the model is already gone; otherwise the fixture's
        // cleanup could reach freed records.
        session->model = model = nullptr;
        session->thread_count = 0;
        // The session must drop its pointer before the CAD model is deleted on the next line. The
        // records went first, while their host entities still existed.
        session->cad = nullptr;
        norvane_cad_delete(cad);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
    }
}

TEST_F(records_memory, every_creation_under_allocation_failure_returns_null_and_leaks_nothing)
{
    norvane_context *context = norvane_context_new();
    norvane_cad *cad = nvtest::make_square_with_points(context);
    norvane_cad *wires = nvtest::make_wires(context);
    ASSERT_TRUE(cad && wires);
    norvane_cad_face *cad_face = nullptr;
    norvane_cad_edge *cad_edge = nullptr;
    norvane_cad_wire *cad_wire = nullptr;
    // The host entities are fetched once and must outlive all the creations, since the lambdas
    // below capture the raw pointers.
    norvane_cad_get_face(cad, 1, &cad_face);
    norvane_cad_face_get_edge(cad_face, 1, &cad_edge);
    norvane_cad_get_wire(wires, 2, &cad_wire);
    velkor_session *session = velkor_session_new(context);
    ASSERT_NE(session, nullptr);

    // Each entry frees its result without testing it, so in the failing runs the free functions
    // receive null and have to accept it.
    struct creation {
        const char *name;
        std::function<bool()> run;  // creates, checks and frees; true when it succeeded
    };
    const std::vector<creation> creations = {
        {"ptr_array", [] {
             ptr_array *a = ptr_array_new(5);
             ptr_array_free(a);
             return a != nullptr;
         }},
        {"required discretization", [] {
             velkor_required_discretization *r = velkor_required_discretization_new(4);
             // Nobody has held this block, so it is released at a count of 0. That must free it as
             // well, or the live count after the loop would be too high.
             velkor_required_discretization_release(r);
             return r != nullptr;
         }},
        {"edge with a CAD edge", [cad_edge] {
             velkor_edge *e = velkor_edge_new(nullptr, cad_edge);
             velkor_edge_free(e);
             return e != nullptr;
         }},
        {"internal point", [] {
             velkor_edge *e = velkor_edge_new(nullptr, nullptr);
             velkor_edge_free(e);
             return e != nullptr;
         }},
        {"wire", [cad_wire] {
             velkor_wire *w = velkor_wire_new(nullptr, cad_wire);
             velkor_wire_free(w);
             return w != nullptr;
         }},
        {"face", [cad_face] {
             velkor_face *f = velkor_face_new(nullptr, cad_face);
             velkor_face_free(f);
             return f != nullptr;
         }},
        {"whole model", [session, cad] {
             // Builds all the records in one go, so a failure can strike at any depth and
             // everything already made must be taken down again before null is returned.
             session->cad = cad;
             velkor_model *m = nvtest::records_from_cad(session);
             velkor_model_delete(m);
             return m != nullptr;
         }},
    };
    for (const creation &c : creations) {
        // Taken anew for each creation, so a leak is reported under the name of the entry that
        // caused it.
        const int64_t live = norvane_alloc_test_live_blocks();
        int successes = 0;
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            if (c.run()) ++successes;
            return true;
        });
        // If no failure was met, the creation allocated nothing through the counted allocator, and
        // the other two checks would prove nothing.
        EXPECT_GE(met, 1) << c.name;
        EXPECT_EQ(successes, 1) << c.name;  // only the run that met no failure
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << c.name;
    }
    // Nothing else is deleted here: the session and both CAD models are left to the context.
    norvane_context_delete(context);
}

TEST_F(records_memory, pointer_array_resize_and_wrap)
{
    ptr_array *a = ptr_array_new(2);
    ASSERT_NE(a, nullptr);
    int x = 0;
    // The slot points to a local variable. The array does not own what its slots refer to, so
    // neither shrinking to 0 nor freeing may touch it.
    a->slots[1] = &x;
    // The result is the slot count after the call, not a status. A caller detects failure by
    // comparing it with the size it asked for: 40 requested and 6 returned means nothing changed.
    EXPECT_EQ(ptr_array_resize(a, 6), 6);
    EXPECT_EQ(a->slots[1], &x);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(a->slots[i], nullptr);
    norvane_alloc_test_fail_at(1, 0);
    EXPECT_EQ(ptr_array_resize(a, 40), 6);  // unchanged when memory runs out
    EXPECT_EQ(a->slots[1], &x);
    // A negative size is refused and leaves the 6 slots alone, whereas 0 is a valid size and
    // empties the array.
    EXPECT_EQ(ptr_array_resize(a, -1), 6);
    EXPECT_EQ(ptr_array_resize(a, 0), 0);
    ptr_array_free(a);
    // The block has to come from norvane_calloc, because the array takes it over and frees it. The
    // wrapper cannot know its length, so slot_count is 0 although there are 3 slots.
    void **data = static_cast<void **>(norvane_calloc(3, sizeof(void *)));
    ptr_array *w = ptr_array_wrap(data);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->slots, data);
    EXPECT_EQ(w->slot_count, 0);
    ptr_array_free(w);  // frees the wrapped block too
    ptr_array_free(nullptr);
}

TEST_F(records_memory, face_free_releases_the_surface_analysis_and_its_triangulation_chain)
{
    norvane_context *context = norvane_context_new();
    norvane_cad *cad = nvtest::make_unit_square(context);
    norvane_cad_face *cad_face = nullptr;
    norvane_cad_get_face(cad, 1, &cad_face);
    // Counted after the CAD model is made, so only the face and what is attached to it below are
    // measured.
    const int64_t live = norvane_alloc_test_live_blocks();
    velkor_face *face = velkor_face_new(nullptr, cad_face);
    ASSERT_NE(face, nullptr);
    // Fills each array the triangulation owns with a small block, so that forgetting any one of
    // them when freeing shows up in the live count.
    auto triangulation = [] {
        auto *t = static_cast<d2d_triangulation *>(norvane_calloc(1, sizeof(d2d_triangulation)));
        t->vertices = static_cast<d2d_vertex *>(norvane_calloc(8, sizeof(d2d_vertex)));
        t->triangles = static_cast<d2d_triangle *>(norvane_calloc(8, sizeof(d2d_triangle)));
        t->edges = edge_record_hash_new(3, 3);
        t->grid = static_cast<int32_t *>(norvane_calloc(4, sizeof(int32_t)));
        t->rejected = static_cast<int32_t *>(norvane_calloc(4, sizeof(int32_t)));
        t->failed_edges = static_cast<int32_t *>(norvane_calloc(4, sizeof(int32_t)));
        return t;
    };
    face->surface_analysis =
        static_cast<velkor_surface_analysis *>(norvane_calloc(1, sizeof(velkor_surface_analysis)));
    // A pointer back to the owner. Freeing the analysis must leave the face alone, since the face
    // is already being freed at that moment.
    face->surface_analysis->face = face;
    face->surface_analysis->triangulation = triangulation();
    // The backup is a full triangulation again, so freeing has to follow the chain and not stop at
    // the first one.
    face->surface_analysis->triangulation->backup = triangulation();
    face->absorbed_faces = int_array_new(3);
    velkor_face_free(face);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
    d2d_free(nullptr);
    norvane_context_delete(context);
}

// ---- Orientation of two records of one curve ---------------------------------------

// One face of hand-made records, each a polyline of 3D points (uv = xy), with
// the classes built.
struct hand_model : nvtest::velkor_records_test {
    velkor_face *face = nullptr;

    // Loads a unit square only to obtain a valid model with one face, then swaps that face's
    // records for the given polylines. It can be called repeatedly in one test, as each call loads
    // a new model.
    void build(const std::vector<std::vector<std::array<double, 3>>> &polylines)
    {
        ASSERT_NE(load(nvtest::make_unit_square(context)), nullptr);
        face = velkor_model_face(model, 0);
        // The old records are freed before the array is resized. Shrinking first would drop the
        // slots past the new count and lose the records in them.
        for (int32_t e = 0; e < face->edge_count; ++e) velkor_edge_free(velkor_face_edge(face, e));
        ptr_array_resize(face->edges, static_cast<int32_t>(polylines.size()));
        face->edge_count = static_cast<int32_t>(polylines.size());
        for (size_t e = 0; e < polylines.size(); ++e) {
            velkor_edge *edge = velkor_edge_new(face, nullptr);
            const int32_t n = static_cast<int32_t>(polylines[e].size());
            edge->points = static_cast<velkor_point *>(norvane_calloc(static_cast<size_t>(n), sizeof(velkor_point)));
            edge->point_capacity = n;
            // last is inclusive, so 5 points give 4; first stays at 0.
            edge->last = n - 1;
            for (int32_t i = 0; i < n; ++i) {
                velkor_point &p = edge->points[i];
                p.t = i;
                p.uv[0] = polylines[e][static_cast<size_t>(i)][0];
                p.uv[1] = polylines[e][static_cast<size_t>(i)][1];
                for (int k = 0; k < 3; ++k) p.xyz[k] = polylines[e][static_cast<size_t>(i)][static_cast<size_t>(k)];
            }
            // Overwrites all the flags. A record created without a CAD edge would otherwise pass
            // for an internal point instead of a boundary curve.
            edge->flags = VELKOR_EDGE_BOUNDARY;
            face->edges->slots[e] = edge;
        }
        // Must come after the records are in place, since it gives them the start and end point
        // ids that the merges below use.
        ASSERT_EQ(velkor_initialise_classes(model), 0);
    }
    velkor_edge *edge(int i) { return velkor_face_edge(face, i); }
    // Puts both ends of a and the start of b in one point class.
    void close_onto(velkor_edge *a, velkor_edge *b)
    {
        // Sharing a class is what makes a curve closed here. Equal coordinates do not count: after
        // build, ends that coincide in space are still in different classes.
        velkor_merge_point_classes(model, a->start_point_id, a->end_point_id);
        velkor_merge_point_classes(model, a->start_point_id, b->start_point_id);
    }
};

using poly = std::vector<std::array<double, 3>>;
// The first point is repeated at the end, so a square has 5 points and 4 segments. Both squares
// start at the origin and differ only in the sense of travel.
const poly square_ccw = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}};
const poly square_cw = {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}};

TEST_F(hand_model, orientation_of_records_whose_starts_are_in_different_classes_is_minus_one)
{
    build({square_ccw, square_ccw});
    // Same geometry, but nothing identified: opposite without looking.
    EXPECT_EQ(velkor_curve_orientation(edge(0), edge(1)), -1);
}

TEST_F(hand_model, orientation_of_a_closed_curve_compares_its_first_segment_with_both_ends_of_the_other)
{
    build({square_ccw, square_ccw, square_cw});
    close_onto(edge(0), edge(1));
    // Only the start of the third record is merged. Its first segment leads to (0,1), but the
    // point before its end is (1,0), the same as the second point of record 0, so the two run in
    // opposite senses and the result is -1.
    velkor_merge_point_classes(model, edge(0)->start_point_id, edge(2)->start_point_id);
    EXPECT_EQ(velkor_curve_orientation(edge(0), edge(1)), 1);
    EXPECT_EQ(velkor_curve_orientation(edge(0), edge(2)), -1);
}

TEST_F(hand_model, orientation_of_an_open_curve_with_one_start_class_is_one)
{
    build({{{0, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {0, 1, 0}}});
    // Record 0 keeps its two ends in different classes and so is open. A common start class then
    // settles the answer: it is 1 although the segments lead to (1,0) and (0,1).
    velkor_merge_point_classes(model, edge(0)->start_point_id, edge(1)->start_point_id);
    EXPECT_EQ(velkor_curve_orientation(edge(0), edge(1)), 1);
}

TEST_F(hand_model, undecided_orientation_of_a_closed_curve_is_one_and_reported_at_verbosity_20)
{
    // The first segment has no length. Its second point (0,0) lies at distance 1 from both (0,1)
    // and (1,0), the neighbours of the start in the other square, so neither sense wins.
    const poly stutter = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}};
    for (int32_t verbosity : {10, 20}) {
        build({stutter, square_cw});
        close_onto(edge(0), edge(1));
        session->options.verbosity = verbosity;
        // Cleared after build, so only what the orientation call itself sends is examined.
        inbox.messages.clear();
        // The fallback of 1 is the same at both verbosities; only the report depends on the
        // setting, so it is expected in the second pass alone.
        EXPECT_EQ(velkor_curve_orientation(edge(0), edge(1)), 1);
        EXPECT_EQ(sent("Unable to decide curve orientation (0.000000e+00, 1.000000e+00, 1.000000e+00) !!\n"),
                  verbosity >= 20);
    }
}

// ---- Lengths and boxes --------------------------------------------------------------------

TEST_F(hand_model, lengths_of_edges_and_wires)
{
    // The third record separates the two measures: in uv it covers (3,4), which gives 5, and in 3D
    // (3,4,12), which gives 13.
    build({square_ccw, {{2, 2, 2}, {2, 2, 2}}, {{0, 0, 0}, {3, 4, 12}}});
    EXPECT_DOUBLE_EQ(edge(0)->xyz_length, 0.0);  // computed by no one yet
    velkor_edge_compute_lengths(edge(0));
    velkor_edge_compute_lengths(edge(1));
    velkor_edge_compute_lengths(edge(2));
    EXPECT_DOUBLE_EQ(edge(0)->uv_length, 4);
    EXPECT_DOUBLE_EQ(edge(0)->xyz_length, 4);
    EXPECT_EQ(edge(1)->uv_length, 0);  // two identical points
    EXPECT_EQ(edge(1)->xyz_length, 0);
    EXPECT_DOUBLE_EQ(edge(2)->uv_length, 5);
    EXPECT_DOUBLE_EQ(edge(2)->xyz_length, 13);
    // first now equals last, so no segment is left. The length has to be set to 0 and must not
    // keep the earlier 13.
    edge(2)->first = 1;  // one valid point
    velkor_edge_compute_lengths(edge(2));
    EXPECT_EQ(edge(2)->xyz_length, 0);

    velkor_wire wire = {};
    // The segments measure 5 and 1, which add up to 6. Wire and points live on the stack, so they
    // must not be passed to velkor_wire_free.
    velkor_wire_point points[3] = {{0, {0, 0, 0}}, {1, {0, 3, 4}}, {2, {0, 3, 5}}};
    wire.points = points;
    wire.last = 2;
    EXPECT_EQ(velkor_wire_compute_length(&wire), 0);
    EXPECT_DOUBLE_EQ(wire.xyz_length, 6);
}

TEST_F(hand_model, thin_boxes_and_empty_boxes)
{
    struct box_case {
        const char *name;
        std::vector<poly> polylines;
        std::vector<int> removed;
        double du, dv, size;  // expected extents and uv size
    };
    // An extent below 1e-5 of the other is replaced by 1 percent of the other: with du = 2 and dv
    // = 0, dv becomes 0.02. The size still comes from the raw extents and stays 2. With all
    // records removed an extent is -inf minus inf, which is -inf, and the size is inf.
    const std::vector<box_case> cases = {
        {"square", {square_ccw}, {}, 1, 1, std::sqrt(2.0)},
        {"on one line v = c (dv = 0)", {{{0, 0.5, 0}, {2, 0.5, 0}}}, {}, 2, 0.02, 2},
        {"on one line u = c (du = 0)", {{{0.5, 0, 0}, {0.5, 3, 0}}}, {}, 0.03, 3, 3},
        {"dv below 1e-5 du", {{{0, 0, 0}, {1, 1e-6, 0}}}, {}, 1, 0.01, std::sqrt(1 + 1e-12)},
        {"removed records leave the box", {square_ccw, {{5, 5, 0}, {9, 5, 0}}}, {1}, 1, 1, std::sqrt(2.0)},
        {"all removed", {square_ccw}, {0}, -inf, -inf, inf},
    };
    for (const box_case &c : cases) {
        build(c.polylines);
        // The flag is set after build and before the boxes are computed, so a removed record is
        // still in the array and has to be skipped there.
        for (int r : c.removed) edge(r)->flags |= VELKOR_EDGE_REMOVED;
        EXPECT_EQ(velkor_face_uv_box(face), 0);
        EXPECT_EQ(velkor_face_xyz_box(face), 0);
        EXPECT_DOUBLE_EQ(face->uv_extent[0], c.du) << c.name;
        EXPECT_DOUBLE_EQ(face->uv_extent[1], c.dv) << c.name;
        EXPECT_DOUBLE_EQ(face->uv_size, c.size) << c.name;
        if (c.size == inf) {
            // With nothing to include, the minima stay at +inf and the maxima at -inf. A caller
            // can recognise an empty box by its infinite size.
            EXPECT_EQ(face->uv_min[0], inf);
            EXPECT_EQ(face->uv_max[1], -inf);
            EXPECT_EQ(face->box_min[2], inf);
            EXPECT_EQ(face->xyz_size, inf);
        } else {
            // The stored bounds are the raw ones, and the 3D box is not adjusted.
            EXPECT_DOUBLE_EQ(face->uv_max[1] - face->uv_min[1], face->box_max[1] - face->box_min[1]) << c.name;
            EXPECT_DOUBLE_EQ(face->extent[2], 0) << c.name;
            EXPECT_DOUBLE_EQ(face->xyz_size, c.size) << c.name;
        }
    }
}

TEST_F(velkor_records_test, internal_points_take_part_in_the_face_boxes)
{
    ASSERT_NE(load("square_with_points"), nullptr);
    velkor_face *face = velkor_model_face(model, 0);
    // The first four records are the sides of the square. Once they are marked as removed, only
    // the internal points can shape the box, which then spans 0.25 to 0.75 in u.
    for (int32_t e = 0; e < 4; ++e) velkor_face_edge(face, e)->flags |= VELKOR_EDGE_REMOVED;
    velkor_face_uv_box(face);
    EXPECT_DOUBLE_EQ(face->uv_min[0], 0.25);
    EXPECT_DOUBLE_EQ(face->uv_max[0], 0.75);
    EXPECT_DOUBLE_EQ(face->uv_extent[1], 0.25);
}

TEST_F(velkor_records_test, records_of_the_regular_models_are_measured)
{
    for (const char *name : {"unit_square", "box", "cylinder", "sphere", "torus"}) {
        ASSERT_NE(load(name), nullptr) << name;
        double length = 0;
        for (int32_t f = 0; f < model->face_count; ++f) {
            velkor_face *face = velkor_model_face(model, f);
            for (int32_t e = 0; e < face->edge_count; ++e) length += velkor_face_edge(face, e)->xyz_length;
            EXPECT_GT(face->xyz_size, 0) << name;
        }
        // Only the sum over all records is checked, so a single edge of length zero would not fail
        // the test.
        EXPECT_GT(length, 0) << name;
        EXPECT_GT(model->size, 0) << name;
    }
    ASSERT_NE(load("box"), nullptr);
    EXPECT_DOUBLE_EQ(model->size, std::sqrt(6.0));
}

// ---- Periodicity ----------------------------------------------------------------------------

TEST_F(velkor_records_test, periodicity_membership_reads_the_sets_of_a_context)
{
    ASSERT_NE(load("two_squares"), nullptr);
    velkor_face *left = velkor_model_face(model, 0), *right = velkor_model_face(model, 1);
    // Without a context both queries answer 0 and do not fail, so callers need not check for
    // periodicity first.
    EXPECT_EQ(velkor_face_in_periodicity(left), 0);  // no context
    EXPECT_EQ(velkor_edge_in_periodicity(velkor_face_edge(left, 0)), 0);
    // The context is allocated with norvane_calloc because the model owns it from here on and
    // frees it. Zeroing leaves the members that are not set below null.
    model->periodicity = static_cast<periodicity_context *>(norvane_calloc(1, sizeof(periodicity_context)));
    model->periodicity->periodic_face_ids = int_hash_new(3, 3);
    model->periodicity->periodic_edge_ids = int_hash_new(3, 3);
    model->periodicity->face_link_members = multimap_new(3, 3);
    // The sets hold ids and not indices. Id 2 is the right face, which has index 1; in the edge
    // set it is the edge that both squares share.
    int_hash_insert(model->periodicity->periodic_face_ids, 2);
    int_hash_insert(model->periodicity->periodic_edge_ids, 2);
    EXPECT_EQ(velkor_face_in_periodicity(left), 0);
    EXPECT_EQ(velkor_face_in_periodicity(right), 1);
    EXPECT_EQ(velkor_edge_in_periodicity(velkor_face_edge(left, 0)), 0);  // edge 1
    EXPECT_EQ(velkor_edge_in_periodicity(velkor_face_edge(left, 1)), 1);  // edge 2
    // The lookup goes by edge id, so the records of the shared edge answer the same from either
    // face.
    EXPECT_EQ(velkor_edge_in_periodicity(velkor_face_edge(right, 3)), 1);
    // The context goes with the model (the fixture checks nothing leaks).
}

TEST_F(records_memory, a_context_filled_by_hand_is_freed_with_the_model)
{
    norvane_context *context = norvane_context_new();
    velkor_session *session = velkor_session_new(context);
    session->cad = nvtest::make_unit_square(context);
    // The session and its CAD model already exist and are left out of the count. Only the records
    // and the context must vanish with the model.
    const int64_t live = norvane_alloc_test_live_blocks();
    velkor_model *model = nvtest::records_from_cad(session);
    auto *p = static_cast<periodicity_context *>(norvane_calloc(1, sizeof(periodicity_context)));
    p->face_link_class = int_map_new(3, 3);
    p->face_link_members = multimap_new(3, 3);
    p->edge_link_members = multimap_new(3, 3);
    p->face_transform_index = pair_map_new(3, 3);
    p->face_transforms = static_cast<transform_entry *>(norvane_calloc(2, sizeof(transform_entry)));
    p->periodic_face_ids = int_hash_new(3, 3);
    p->periodic_edge_ids = int_hash_new(3, 3);
    // From here on the context belongs to the model; freeing it separately as well would free it
    // twice.
    model->periodicity = p;
    velkor_model_delete(model);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
    norvane_context_delete(context);
}

TEST_F(velkor_records_test, without_multiple_periodicity_the_stage_passes_and_with_it_a_context_is_made)
{
    ASSERT_NE(load("unit_square"), nullptr);
    // With nothing declared, success means that no context is made. The later stages must then
    // accept the null context and return 0, so they can be called unconditionally.
    EXPECT_EQ(periodicity_new(model), 0);
    EXPECT_EQ(model->periodicity, nullptr);
    EXPECT_EQ(periodicity_read_input(model), 0);
    EXPECT_EQ(periodicity_associate_faces(model), 0);
    EXPECT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(periodicity_transcribe_to_cad(model, nullptr), 0);
    periodicity_free(model);
    EXPECT_TRUE(inbox.messages.empty());

    ASSERT_NE(load("periodic_squares"), nullptr);
    EXPECT_EQ(periodicity_new(model), 0);
    ASSERT_NE(model->periodicity, nullptr);
    // The model declares one periodicity between faces and none between edges, so the two counts
    // also show that the kinds are kept apart.
    EXPECT_EQ(model->periodicity->face_spec_declared, 1);
    EXPECT_EQ(model->periodicity->edge_spec_declared, 0);
    EXPECT_EQ(model->periodicity->link_capacity, 5);
    EXPECT_TRUE(inbox.messages.empty());
}

TEST_F(velkor_records_test, point_projection_needs_records_with_original_ids)
{
    // Before the classes are built no record carries an original id.
    ASSERT_NE(load("unit_square"), nullptr);
    velkor_face *face = velkor_model_face(model, 0);
    // The sevens mark what the call writes. On failure uv keeps them, while the distance is set to
    // HUGE_VAL, so a search for the smallest distance passes over this face.
    double uv[2] = {7, 7}, d2 = 7;
    const double xyz[3] = {0.5, 0.5, 0};
    EXPECT_EQ(velkor_face_point_to_uv(xyz, face, &d2, uv), -1);
    EXPECT_EQ(uv[0], 7);
    EXPECT_EQ(d2, HUGE_VAL);
    EXPECT_TRUE(inbox.messages.empty());
}

// ---- Mesh-to-CAD builder -------------------------------------------------------------------

struct hook_calls {
    // The hooks are plain function pointers, so the counter has to be static to be reached from
    // build.
    static int builds;
    static int build(norvane_mesh *, velkor_session *session, norvane_cad **cad, norvane_dcad **)
    {
        ++builds;
        *cad = session->cad;
        // A status other than 0 and -1, so finding it in the caller shows that the builder's
        // result is passed on unchanged.
        return 3;
    }
    // Hands out the address of the counter merely as a pointer that is not null; the test compares
    // it with null and never reads through it.
    static int transfer(mesh2cad_context *, norvane_sizemap *, norvane_cad *, norvane_sizemap **out)
    {
        *out = reinterpret_cast<norvane_sizemap *>(&builds);
        return 0;
    }
};
int hook_calls::builds = 0;

TEST_F(velkor_records_test, mesh_input_needs_the_builder)
{
    // The outputs start out non-null, so the checks below can tell that a failed call really
    // resets them. These addresses must not be dereferenced.
    norvane_cad *cad = reinterpret_cast<norvane_cad *>(&inbox);
    norvane_dcad *dcad = reinterpret_cast<norvane_dcad *>(&inbox);
    EXPECT_EQ(velkor_mesh2cad_build_cad(session, nullptr, &cad, &dcad), -1);
    EXPECT_EQ(cad, nullptr);
    EXPECT_EQ(dcad, nullptr);
    EXPECT_TRUE(sent("the mesh-to-CAD builder is not available"));
    norvane_sizemap *map = reinterpret_cast<norvane_sizemap *>(&inbox);
    EXPECT_EQ(velkor_mesh2cad_transfer_sizemap(session, nullptr, nullptr, &map), -1);
    EXPECT_EQ(map, nullptr);

    velkor_mesh2cad_hooks hooks = {};
    hooks.build_cad = hook_calls::build;
    hooks.transfer_sizemap = hook_calls::transfer;
    velkor_session_set_mesh2cad_hooks(session, &hooks);
    session->cad = nvtest::make_unit_square(context);
    EXPECT_EQ(velkor_mesh2cad_build_cad(session, nullptr, &cad, &dcad), 3);  // the builder's status
    EXPECT_EQ(cad, session->cad);
    // One call only: the first attempt, made without hooks, ended before reaching any builder.
    EXPECT_EQ(hook_calls::builds, 1);
    // A transfer needs the builder's context as well.
    EXPECT_EQ(velkor_mesh2cad_transfer_sizemap(session, nullptr, nullptr, &map), -1);
    int stand_in = 0;
    // Any non-null address will do, because the transfer hook above ignores its context argument.
    session->mesh2cad = reinterpret_cast<mesh2cad_context *>(&stand_in);
    EXPECT_EQ(velkor_mesh2cad_transfer_sizemap(session, nullptr, nullptr, &map), 0);
    EXPECT_NE(map, nullptr);
    // The pointer refers to a local variable and has to be cleared before the test ends, so that
    // the session is not left holding it during cleanup.
    session->mesh2cad = nullptr;
    // Passing null removes the hooks again, and the session then has no builder, as at the start.
    velkor_session_set_mesh2cad_hooks(session, nullptr);
    EXPECT_EQ(session->mesh2cad_hooks.build_cad, nullptr);
}

}  // namespace
