// The topological proximity grid: its sizing on boxes of every shape, the
// registration of the records of the test models (every point of a polyline
// found in its cells, every cell within the tolerance of the polyline, the
// two directions of the registration agreeing, no empty cell made), the
// widening at cell faces and corners, clamped queries, repeated insertion,
// rebuilding, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"
#include "support/models.h"
#include "support/test_util.h"
#include "support/velkor_records.h"

namespace {

struct grid_test : nvtest::velkor_records_test {
    velkor_model *load_with_grid(const std::string &name)
    {
        velkor_model *m = load_identified(name);
        if (m) {
            EXPECT_EQ(velkor_build_proximity_grid(m), 0);
        }
        return m;
    }
    double tolerance() const { return session->options.eps_topo * model->size; }
};

// ---- Sizing --------------------------------------------------------------------------

TEST_F(grid_test, sizing_follows_the_box_proportions)
{
    struct sizing_case {
        const char *what;
        double extent[3];
        double size;
        double cell_size;
        int32_t n[3];
        bool warned;  // "computing topo on a null sized xyz domain"
    };
    const double unit = std::cbrt(1.0 / 51000.0);
    const sizing_case cases[] = {
        {"unit cube", {1, 1, 1}, std::sqrt(3.0), unit, {37, 37, 37}, false},
        {"2 x 1 x 1 box", {2, 1, 1}, std::sqrt(6.0), std::cbrt(2.0 / 51000.0), {58, 29, 29}, false},
        {"planar unit square", {1, 1, 0}, std::sqrt(2.0), std::cbrt(0.0001 / 51000.0), {798, 798, 1}, false},
        {"slender box", {1, 1e-9, 1e-9}, 1.0, std::cbrt(1e-8 / 51000.0), {17213, 1, 1}, false},
        {"box without extent", {0, 0, 0}, 2.0, 0.2, {1, 1, 1}, false},
        {"box without extent or size", {0, 0, 0}, 0.0, 1.0, {1, 1, 1}, true},
        {"empty box", {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}, HUGE_VAL, 1.0, {1, 1, 1}, true},
    };
    session->options.verbosity = 100;
    for (const sizing_case &c : cases) {
        SCOPED_TRACE(c.what);
        velkor_model *m = velkor_model_new_empty(session);
        ASSERT_NE(m, nullptr);
        std::copy(c.extent, c.extent + 3, m->extent);
        m->size = c.size;
        inbox.messages.clear();
        velkor_size_proximity_grid(m);
        EXPECT_NEAR(m->grid.cell_size, c.cell_size, 1e-12 * c.cell_size);
        EXPECT_EQ(m->grid.nx, c.n[0]);
        EXPECT_EQ(m->grid.ny, c.n[1]);
        EXPECT_EQ(m->grid.nz, c.n[2]);
        EXPECT_EQ(m->grid.cell_count, c.n[0] * c.n[1] * c.n[2]);
        EXPECT_EQ(sent("Warning : computing topo on a null sized xyz domain"), c.warned);
        velkor_model_delete(m);
    }
    EXPECT_EQ(50653, 37 * 37 * 37);
}

TEST_F(grid_test, builds_report_their_sizes_and_make_only_the_cells_they_use)
{
    session->options.verbosity = 20;
    ASSERT_NE(load_with_grid("box"), nullptr);
    EXPECT_EQ(model->grid.cell_count, 48778);
    EXPECT_TRUE(sent("topnhc : 48778 58-29-29"));
    EXPECT_TRUE(sent("topest : 3 "));
    EXPECT_TRUE(sent(" avg nb of ephc : "));
    EXPECT_TRUE(sent(" avg nb of hcpe : "));

    ASSERT_NE(load_with_grid("unit_square"), nullptr);
    const velkor_proximity_grid &grid = model->grid;
    EXPECT_EQ(grid.nx, 798);
    EXPECT_EQ(grid.ny, 798);
    EXPECT_EQ(grid.nz, 1);
    EXPECT_EQ(grid.cell_count, 636804);
    int32_t made = 0;
    for (int32_t c = 0; c < grid.cell_count; ++c)
        if (grid.cells[c]) {
            ++made;
            EXPECT_GT(grid.cells[c]->count, 0) << "cell " << c;
        }
    // The four sides cross about 4 x 798 cells, each within the tolerance of
    // at most one neighbour across the line.
    EXPECT_GT(made, 4 * 797);
    EXPECT_LT(made, 3 * 4 * 798);
}

// ---- Registration --------------------------------------------------------------------------

// A cell as a box: [lo, hi) per axis, the first and last cells of an axis
// reaching out without bound (points beyond the grid are clamped into them).
struct cell_box {
    double lo[3], hi[3];
};

cell_box box_of(const velkor_model *m, int32_t c)
{
    const velkor_proximity_grid &grid = m->grid;
    const int32_t i[3] = {c / (grid.ny * grid.nz), (c / grid.nz) % grid.ny, c % grid.nz};
    const int32_t n[3] = {grid.nx, grid.ny, grid.nz};
    cell_box box;
    for (int k = 0; k < 3; ++k) {
        box.lo[k] = i[k] == 0 ? -HUGE_VAL : m->box_min[k] + i[k] * grid.cell_size;
        box.hi[k] = i[k] == n[k] - 1 ? HUGE_VAL : m->box_min[k] + (i[k] + 1) * grid.cell_size;
    }
    return box;
}

// Chebyshev distance from point p to a cell box.
double box_distance(const double p[3], const cell_box &box)
{
    double d = 0.0;
    for (int k = 0; k < 3; ++k) d = std::max(d, std::max({box.lo[k] - p[k], p[k] - box.hi[k], 0.0}));
    return d;
}

// The least Chebyshev distance from the cell box to the segment ab (a convex
// function of the segment parameter, searched by ternary search).
double box_segment_distance(const double a[3], const double b[3], const cell_box &box)
{
    auto at = [&](double s) {
        const double p[3] = {a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1]), a[2] + s * (b[2] - a[2])};
        return box_distance(p, box);
    };
    double s0 = 0.0, s1 = 1.0;
    for (int i = 0; i < 100; ++i) {
        const double m0 = s0 + (s1 - s0) / 3, m1 = s1 - (s1 - s0) / 3;
        if (at(m0) <= at(m1)) s1 = m1;
        else s0 = m0;
    }
    return std::min({at(0.0), at(1.0), at(0.5 * (s0 + s1))});
}

// The cells that list each id.
std::map<int32_t, std::set<int32_t>> cells_by_id(const velkor_model *m)
{
    std::map<int32_t, std::set<int32_t>> listed;
    for (int32_t c = 0; c < m->grid.cell_count; ++c)
        if (const int_hash *ids = m->grid.cells[c])
            for (int32_t e = 1; e <= ids->count; ++e) listed[ids->keys[e]].insert(c);
    return listed;
}

template <class Record>
void check_record(const velkor_model *m, const Record *record, const std::set<int32_t> &listed, double tol)
{
    SCOPED_TRACE("record " + std::to_string(record->curve_id));
    const int_hash *cells = record->cells;
    ASSERT_NE(cells, nullptr);
    // Both directions of the registration agree, cells listed ascending.
    ASSERT_EQ(static_cast<size_t>(cells->count), listed.size());
    for (int32_t e = 1; e <= cells->count; ++e) {
        EXPECT_TRUE(listed.count(cells->keys[e]));
        if (e > 1) {
            EXPECT_LT(cells->keys[e - 1], cells->keys[e]);
        }
    }
    // Every point of the polyline lies in one of its cells.  (Between its
    // points the polyline is sampled at most 0.9 cell apart, so a cell it
    // only clips between two samples may be left out.)
    for (int32_t i = record->first; i <= record->last; ++i) {
        const int32_t c = velkor_proximity_grid_cell(m, record->points[i].xyz);
        ASSERT_TRUE(listed.count(c)) << "point " << i << " in cell " << c;
    }
    // Every cell lies within the tolerance of the polyline.
    for (int32_t c : listed) {
        const cell_box box = box_of(m, c);
        double nearest = HUGE_VAL;
        for (int32_t i = record->first; i <= record->last && !(nearest < tol); ++i) {
            const int32_t j = i < record->last ? i + 1 : i;
            const double *a = record->points[i].xyz, *b = record->points[j].xyz;
            // A segment whose own box is farther than the tolerance is not searched.
            const cell_box around = {{std::min(a[0], b[0]), std::min(a[1], b[1]), std::min(a[2], b[2])},
                                     {std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2])}};
            bool apart = false;
            for (int k = 0; k < 3; ++k) apart = apart || around.lo[k] - box.hi[k] > tol || box.lo[k] - around.hi[k] > tol;
            if (!apart) nearest = std::min(nearest, box_segment_distance(a, b, box));
        }
        EXPECT_LT(nearest, tol * (1 + 1e-9)) << "cell " << c;
    }
}

TEST_F(grid_test, every_record_is_found_in_its_cells_and_only_near_them)
{
    for (const char *name : {"unit_square", "box", "cylinder", "sphere", "wires", "square_with_points", "torus"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(load_with_grid(name), nullptr);
        auto listed = cells_by_id(model);
        for (int32_t f = 0; f < model->face_count; ++f) {
            const velkor_face *face = velkor_model_face(model, f);
            for (int32_t e = 0; e < face->edge_count; ++e) {
                const velkor_edge *edge = velkor_face_edge(face, e);
                check_record(model, edge, listed[edge->curve_id], tolerance());
            }
        }
        for (int32_t w = 0; w < model->wire_count; ++w) {
            const velkor_wire *wire = velkor_model_wire(model, w);
            check_record(model, wire, listed[wire->curve_id], tolerance());
        }
        for (int32_t c = 0; c < model->grid.cell_count; ++c)
            if (model->grid.cells[c]) {
                EXPECT_GT(model->grid.cells[c]->count, 0);
            }
    }
}

// The ids of every cell and the cells of every record, in their orders.
std::vector<std::vector<int32_t>> grid_contents(const velkor_model *model)
{
    std::vector<std::vector<int32_t>> out;
    auto keys = [&out](const int_hash *set) {
        out.emplace_back();
        for (int32_t e = 1; set && e <= set->count; ++e) out.back().push_back(set->keys[e]);
    };
    for (int32_t c = 0; c < model->grid.cell_count; ++c) keys(model->grid.cells[c]);
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        for (int32_t e = 0; e < face->edge_count; ++e) keys(velkor_face_edge(face, e)->cells);
    }
    for (int32_t w = 0; w < model->wire_count; ++w) keys(velkor_model_wire(model, w)->cells);
    return out;
}

// The record cell sets are filled by chunks of 1024 ids when there are at
// least two chunks of them: the 20 x 20 pin-fin sink has more ids.
constexpr int32_t kLargeSinkPins = 20;
constexpr int32_t kChunkedFillIds = 2048;

// On several threads the samples are taken by chunks of records and the
// cells filled by slabs: every cell and every record's cell set comes out
// as on one thread, orders included.
TEST_F(grid_test, a_grid_built_on_several_threads_is_the_grid_of_one_thread)
{
    // The pin-fin sink has enough records for many chunks of them, and cells
    // that records of several chunks pass through; the large one has enough
    // ids for the record cell sets to be filled by chunks too.
    for (const char *name : {"box", "cylinder", "sphere", "wires", "torus", "pin_fin_sink", "large_pin_fin_sink"}) {
        SCOPED_TRACE(name);
        if (std::string(name).find("pin_fin_sink") != std::string::npos) {
            const bool large = std::string(name) == "large_pin_fin_sink";
            ASSERT_NE(load(nvtest::make_pin_fin_sink(context, large ? kLargeSinkPins : 3)), nullptr);
            ASSERT_EQ(velkor_initialise_classes(model), 0);
            if (large) {
                ASSERT_GT(model->curve_class_count, kChunkedFillIds);
            }
        } else {
            ASSERT_NE(load_identified(name), nullptr);
        }
        std::vector<std::vector<int32_t>> contents[2];
        const int32_t threads[2] = {1, 4};
        for (int k = 0; k < 2; ++k) {
            session->thread_count = threads[k];
            ASSERT_EQ(velkor_build_proximity_grid(model), 0);
            contents[k] = grid_contents(model);
            for (int32_t f = 0; f < model->face_count; ++f) {
                const velkor_face *face = velkor_model_face(model, f);
                for (int32_t e = 0; e < face->edge_count; ++e) int_hash_clear(velkor_face_edge(face, e)->cells);
            }
            for (int32_t w = 0; w < model->wire_count; ++w) int_hash_clear(velkor_model_wire(model, w)->cells);
        }
        session->thread_count = 0;
        EXPECT_EQ(contents[0], contents[1]);
    }
}

TEST_F(grid_test, samples_near_cell_faces_and_corners_widen_to_the_neighbours)
{
    ASSERT_NE(load_with_grid("box"), nullptr);
    const double h = model->grid.cell_size, tol = tolerance(), *lo = model->box_min;
    ASSERT_LT(tol, 0.5 * h);
    struct sample_case {
        const char *what;
        double offset[3];  // from the corner of cell (5, 5, 5), in cells
        size_t cells;
    };
    const double near = 0.5 * tol / h, far = 0.5;
    const sample_case cases[] = {
        {"inside a cell", {far, far, far}, 1},
        {"just inside a face", {near, far, far}, 2},
        {"just outside a face", {-near, far, far}, 2},
        {"on a face", {0.0, far, far}, 2},
        {"near an edge of the cell", {near, -near, far}, 4},
        {"near a corner", {near, near, -near}, 8},
        {"beyond the tolerance of a face", {2 * tol / h, far, far}, 1},
    };
    velkor_face *face = velkor_model_face(model, 0);
    for (const sample_case &c : cases) {
        SCOPED_TRACE(c.what);
        velkor_edge *edge = velkor_edge_new(face, nullptr);
        ASSERT_NE(edge, nullptr);
        edge->points = static_cast<velkor_point *>(norvane_calloc(1, sizeof(velkor_point)));
        ASSERT_NE(edge->points, nullptr);
        edge->point_capacity = 1;
        edge->curve_id = 10000;
        for (int k = 0; k < 3; ++k) edge->points[0].xyz[k] = lo[k] + (5 + c.offset[k]) * h;
        EXPECT_EQ(velkor_proximity_grid_insert_edge(edge), 0);
        EXPECT_EQ(static_cast<size_t>(edge->cells->count), c.cells);
        for (int32_t e = 1; e <= edge->cells->count; ++e)
            EXPECT_TRUE(int_hash_find(velkor_proximity_grid_cell_ids(model, edge->cells->keys[e]), 10000));
        velkor_edge_free(edge);
    }
}

TEST_F(grid_test, queries_outside_the_box_are_clamped)
{
    ASSERT_NE(load_with_grid("box"), nullptr);
    const velkor_proximity_grid &grid = model->grid;
    const double below[3] = {-100, -100, -100}, above[3] = {100, 100, 100};
    EXPECT_EQ(velkor_proximity_grid_cell(model, below), 0);
    EXPECT_EQ(velkor_proximity_grid_cell(model, above), grid.cell_count - 1);
    const double left[3] = {-5.0, 0.5, 0.5}, on_left[3] = {0.0, 0.5, 0.5};
    EXPECT_EQ(velkor_proximity_grid_cell(model, left), velkor_proximity_grid_cell(model, on_left));
    const double inside[3] = {1.0, 0.25, 0.75};
    const int32_t ix = static_cast<int32_t>(1.0 / grid.cell_size), iy = static_cast<int32_t>(0.25 / grid.cell_size),
                  iz = static_cast<int32_t>(0.75 / grid.cell_size);
    EXPECT_EQ(velkor_proximity_grid_cell(model, inside), (ix * grid.ny + iy) * grid.nz + iz);
    EXPECT_EQ(velkor_proximity_grid_cell_ids(model, -1), nullptr);
    EXPECT_EQ(velkor_proximity_grid_cell_ids(model, grid.cell_count), nullptr);
}

TEST_F(grid_test, a_record_inserted_again_or_rebuilt_is_listed_once)
{
    ASSERT_NE(load_with_grid("cylinder"), nullptr);
    std::vector<int32_t> counts(static_cast<size_t>(model->grid.cell_count));
    auto snapshot = [this, &counts] {
        for (int32_t c = 0; c < model->grid.cell_count; ++c)
            counts[static_cast<size_t>(c)] = model->grid.cells[c] ? model->grid.cells[c]->count : 0;
    };
    snapshot();
    const std::vector<int32_t> before = counts;
    velkor_edge *edge = velkor_face_edge(velkor_model_face(model, 0), 0);
    const int32_t cells = edge->cells->count;
    EXPECT_EQ(velkor_proximity_grid_insert_edge(edge), 0);
    EXPECT_EQ(velkor_proximity_grid_insert_edge(edge), 0);
    EXPECT_EQ(edge->cells->count, cells);
    snapshot();
    EXPECT_EQ(counts, before);
    // A rebuild frees the old grid and lists every record once again.
    EXPECT_EQ(velkor_build_proximity_grid(model), 0);
    EXPECT_EQ(edge->cells->count, cells);
    snapshot();
    EXPECT_EQ(counts, before);
}

TEST_F(grid_test, without_a_grid_nothing_is_registered)
{
    ASSERT_NE(load("unit_square"), nullptr);
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    velkor_edge *edge = velkor_face_edge(velkor_model_face(model, 0), 0);
    const double p[3] = {0.5, 0.5, 0.0};
    EXPECT_EQ(velkor_proximity_grid_cell(model, p), -1);
    EXPECT_EQ(velkor_proximity_grid_cell_ids(model, 0), nullptr);
    EXPECT_EQ(velkor_proximity_grid_insert_edge(edge), 0);
    EXPECT_EQ(edge->cells->count, 0);
    velkor_free_proximity_grid(model);  // nothing to free
}

TEST_F(grid_test, allocation_failures_give_minus_five_and_leak_nothing)
{
    session->options.verbosity = 20;
    ASSERT_NE(load("box"), nullptr);
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    const int64_t live = norvane_alloc_test_live_blocks();
    // On one thread, and on several (the registration and the record cell
    // sets by chunks).
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        session->thread_count = threads;
        const int64_t met = nvtest::for_each_allocation_failure([this] {
            const int status = velkor_build_proximity_grid(model);
            EXPECT_TRUE(status == 0 || status == -5) << status;
            if (status == 0) {
                EXPECT_EQ(model->grid.cell_count, 48778);
            }
            velkor_free_proximity_grid(model);
            for (int32_t f = 0; f < model->face_count; ++f) {
                const velkor_face *face = velkor_model_face(model, f);
                for (int32_t e = 0; e < face->edge_count; ++e) int_hash_clear(velkor_face_edge(face, e)->cells);
            }
            return status == 0;
        });
        EXPECT_GT(met, 10);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
    }
    session->thread_count = 0;

    // A record whose cell set cannot grow.
    ASSERT_EQ(velkor_build_proximity_grid(model), 0);
    velkor_edge *edge = velkor_face_edge(velkor_model_face(model, 0), 0);
    hash_free(edge->cells);
    edge->cells = int_hash_new(1, 1);
    ASSERT_NE(edge->cells, nullptr);
    ASSERT_NE(int_hash_insert(edge->cells, -1), 0);  // full
    norvane_alloc_test_fail_at(1, 1);
    EXPECT_EQ(velkor_proximity_grid_insert_edge(edge), -5);
    norvane_alloc_test_reset();
}

}  // namespace
