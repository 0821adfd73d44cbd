// The quadrilateral mesher's smoothing on grids of squares written into its
// complix meshes: a regular grid is a fixed point of both variants, a
// jittered grid gets better without any element falling below the floor or
// inverting, the stored qualities follow the moves, and edges without metric
// length add no target.  Also the trial-quality kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "support/kvqms_check.h"
#include "support/kvtms_fixture.h"
#include "support/message_sink.h"

namespace {

// Lays a hand-made grid of unit-square cells into one of the two complix meshes, runs the matching
// smoother and compares places, stored qualities and reported pass lines with what was there
// before. The grid step has to come first: it allocates the arrays, fills vertices, cells and
// qualities, records the starting places and hooks up the message sink that the later helpers
// read. The trial-quality kernels are called directly on one cell of such a grid. The last test
// leaves the hand-made grid and smooths a mixed mesh that the earlier mesher stages make from a
// triangle mesh.
constexpr int32_t CELLS = 8;
constexpr double H = 1.0 / CELLS;

enum class target { quad_dominant, all_quadrangle };

struct kvqms_smoothing : nvtest::kvtms_workspace {
    nvtest::text_sink out;
    // Starting places by vertex number, entry 0 unused, like the mesher's own one-based arrays.
    // They are taken at the end of grid(), so displacement() has a meaning only after that call.
    std::vector<double> start_u, start_v;

    kvqms_complix *mesh(target t) { return t == target::quad_dominant ? msh()->quad.cx : msh()->quad.cbx; }

    // The unit square cut into CELLS x CELLS squares, written into the mesh of
    // `t`: the border points first, then the interior ones (moved by `jitter`
    // cells), then four box corners held by nothing; every vertex with the
    // metric of size H scaled by `metric_scale`.
    void grid(target t, double jitter, double metric_scale = 1.0)
    {
        const int32_t side = CELLS + 1;
        // Room for 9 * 9 + 4 = 85 vertices and 2 * 64 = 128 triangles, two per cell.
        kvqms_alloc_arrays(w, side * side + 4, 2 * CELLS * CELLS);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvqms_initialization(w);
        kvtms_msh *m = msh();
        kvqms_share *q = &m->quad;
        std::vector<int32_t> number(static_cast<size_t>(side * side));
        int32_t next = 0;
        auto border = [&](int32_t i, int32_t j) { return i == 0 || j == 0 || i == CELLS || j == CELLS; };
        // The first pass numbers the 32 border points 1 to 32, the second the 49 interior ones 33
        // to 81, which leaves 82 to 85 for the box corners. The fixed vertices are then exactly
        // the numbers up to nbv and the last four, and the tests rely on these two ranges.
        for (int pass = 0; pass < 2; ++pass)
            for (int32_t j = 0; j <= CELLS; ++j)
                for (int32_t i = 0; i <= CELLS; ++i)
                    if (border(i, j) == (pass == 0)) number[static_cast<size_t>(j * side + i)] = ++next;
        m->nbv = 4 * CELLS;
        m->nsd = 1;
        m->nv = q->nv_read = next + 4;
        auto at = [&](int32_t i, int32_t j) { return number[static_cast<size_t>(j * side + i)]; };
        for (int32_t j = 0; j <= CELLS; ++j)
            for (int32_t i = 0; i <= CELLS; ++i) {
                kvqms_vertex &x = q->qvx[at(i, j)];
                // The reset clears what the grid of the previous target left behind. Without it
                // the degree counted up further down would start from an old value.
                x = kvqms_vertex{};
                // The sine and cosine serve as a repeatable scatter, so every run gets the same
                // grid. With a jitter of 0.3 a coordinate moves by at most 0.3 * H; border points
                // get no shift and keep the square's outline.
                const double shift = border(i, j) ? 0.0 : jitter * H;
                x.u = i * H + shift * std::sin(12.9898 * i + 78.233 * j);
                x.v = j * H + shift * std::cos(4.1414 * i + 17.5 * j);
                // With scale 1 this is 64, so an edge of length H = 1/8 has metric length sqrt(64
                // / 64) = 1. A scale of 0 makes every edge length vanish.
                x.m11 = x.m22 = metric_scale / (H * H);
            }
        for (int32_t k = next + 1; k <= m->nv; ++k) {
            q->qvx[k] = kvqms_vertex{};
            // A vertex that no complix holds is marked by -1, since positive numbers name a cell.
            q->qvx[k].complix = -1;
        }
        kvqms_complix *c = mesh(t);
        auto cell = [](int32_t i, int32_t j) { return j * CELLS + i + 1; };
        for (int32_t j = 0; j < CELLS; ++j)
            for (int32_t i = 0; i < CELLS; ++i) {
                kvqms_complix &x = c[cell(i, j)];
                // Corners run counterclockwise from the lower left, and neighbour k lies across
                // the edge from corner k to corner k + 1: below, right, above, left. A 0 stands
                // for no neighbour, which works because cells are numbered from 1.
                x = kvqms_complix{{at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)},
                                  {j > 0 ? cell(i, j - 1) : 0, i + 1 < CELLS ? cell(i + 1, j) : 0,
                                   j + 1 < CELLS ? cell(i, j + 1) : 0, i > 0 ? cell(i - 1, j) : 0},
                                  4, 1, 0, 1, 0, {}, {}, 0.0};
                for (int32_t k = 0; k < 4; ++k) {
                    // Later cells overwrite earlier ones, so a vertex ends up naming the last
                    // visited cell that holds it. The degree counts the cells around it: 4 inside,
                    // 2 along a side, 1 at a corner of the square.
                    q->qvx[x.v[k]].complix = cell(i, j);
                    ++q->qvx[x.v[k]].degree;
                }
            }
        (t == target::quad_dominant ? q->ncx : q->ncbx) = CELLS * CELLS;
        // The cells were written with quality 0.0, and the real values can be computed only now
        // that all their vertices have places and metrics.
        for (int32_t k = 1; k <= CELLS * CELLS; ++k) set_quality(t, k);
        start_u.assign(static_cast<size_t>(m->nv) + 1, 0.0);
        start_v.assign(static_cast<size_t>(m->nv) + 1, 0.0);
        for (int32_t k = 1; k <= m->nv; ++k) {
            start_u[static_cast<size_t>(k)] = q->qvx[k].u;
            start_v[static_cast<size_t>(k)] = q->qvx[k].v;
        }
        w->message = nvtest::text_sink::send;
        w->message_user = &out;
    }
    void set_quality(target t, int32_t k)
    {
        if (t == target::quad_dominant)
            kvqms_complix_quality(w, k);
        else
            kvqms_complix_bis_quality(w, k);
    }
    // The assertion returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test itself.
    void smooth(target t)
    {
        if (t == target::quad_dominant)
            kvqms_geometry_optimization(w);
        else
            kvqms_complix_bis_optimization(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
    // Plain distance in the u, v plane, not a metric length, so it also works on the grid whose
    // metric is zero.
    double displacement(int32_t k) const
    {
        const kvqms_vertex &x = msh()->quad.qvx[k];
        return std::hypot(x.u - start_u[static_cast<size_t>(k)], x.v - start_v[static_cast<size_t>(k)]);
    }
    struct figures {
        double min = 1.0, mean = 0.0;
    };
    // Reads the stored qualities without recomputing them, so the figures show what the smoother
    // itself left in the mesh.
    figures stored(target t)
    {
        figures f;
        for (int32_t k = 1; k <= CELLS * CELLS; ++k) {
            f.min = std::min(f.min, mesh(t)[k].quality);
            f.mean += mesh(t)[k].quality / (CELLS * CELLS);
        }
        return f;
    }
    // The pass lines "move %2d --> examined failed distance".
    struct pass_line {
        int examined, failed;
        double distance;
    };
    std::vector<pass_line> passes() const
    {
        std::vector<pass_line> lines;
        for (const std::string &l : out.lines) {
            int pass = 0;
            pass_line p{};
            // Only a line that yields all four numbers counts as a pass line; other messages are
            // skipped.
            if (std::sscanf(l.c_str(), "move %d --> %d %d %lf", &pass, &p.examined, &p.failed, &p.distance) == 4)
                lines.push_back(p);
        }
        return lines;
    }
};

const target BOTH[] = {target::quad_dominant, target::all_quadrangle};
const char *name_of(target t) { return t == target::quad_dominant ? "cx" : "cbx"; }

TEST_F(kvqms_smoothing, a_regular_grid_is_a_fixed_point)
{
    for (target t : BOTH) {
        SCOPED_TRACE(name_of(t));
        ASSERT_NO_FATAL_FAILURE(grid(t, 0.0));
        // The sink keeps collecting over both targets, so without this the second round would
        // count the first one's pass lines as well.
        out.lines.clear();
        w->env.verb = KVQMS_VERB_DETAIL;
        ASSERT_NO_FATAL_FAILURE(smooth(t));
        for (int32_t k = 1; k <= msh()->nv; ++k) EXPECT_LT(displacement(k), 1e-14) << "vertex " << k;
        const auto lines = passes();
        ASSERT_EQ(lines.size(), 10u);
        for (const pass_line &p : lines) {
            // Only the 7 * 7 = 49 interior vertices are candidates for a move; the border is not
            // examined.
            EXPECT_EQ(p.examined, (CELLS - 1) * (CELLS - 1));
            EXPECT_EQ(p.failed, 0);
            EXPECT_LT(p.distance, 1e-9);
        }
        EXPECT_GT(stored(t).min, 0.999);
    }
}

TEST_F(kvqms_smoothing, a_jittered_grid_improves_and_no_element_falls_below_the_floor)
{
    for (target t : BOTH) {
        SCOPED_TRACE(name_of(t));
        ASSERT_NO_FATAL_FAILURE(grid(t, 0.3));
        const figures before = stored(t);
        ASSERT_NO_FATAL_FAILURE(smooth(t));
        const figures after = stored(t);
        // the stored qualities are those of the new places
        for (int32_t k = 1; k <= CELLS * CELLS; ++k) {
            // The smoother's value is saved first because set_quality overwrites it with one
            // computed afresh from the moved vertices. A move that failed to update one of its
            // cells would show up as a difference.
            const double kept = mesh(t)[k].quality;
            set_quality(t, k);
            EXPECT_NEAR(mesh(t)[k].quality, kept, 1e-12) << "complix " << k;
            EXPECT_GE(kept, 0.001) << "complix " << k;
            EXPECT_GT(nvtest::kvqms_area2(&msh()->quad, mesh(t)[k]), 0.0) << "complix " << k;
        }
        // The worst cell may lose up to one percent, so 0.500 may end at 0.495, while the mean has
        // to rise strictly.
        EXPECT_GE(after.min, 0.99 * before.min);
        EXPECT_GT(after.mean, before.mean);
        // the border points and the box corners stay
        for (int32_t k = 1; k <= msh()->nbv; ++k) EXPECT_EQ(displacement(k), 0.0) << "vertex " << k;
        for (int32_t k = msh()->nv - 3; k <= msh()->nv; ++k) EXPECT_EQ(displacement(k), 0.0) << "vertex " << k;
        std::printf("%s jittered grid: quality min %.3f -> %.3f, mean %.3f -> %.3f\n", name_of(t), before.min, after.min,
                    before.mean, after.mean);
    }
}

// Every edge of no metric length adds no target and every trial is refused:
// nothing moves and nothing turns into a non-number.
TEST_F(kvqms_smoothing, a_mesh_without_metric_lengths_stays_in_place)
{
    for (target t : BOTH) {
        SCOPED_TRACE(name_of(t));
        ASSERT_NO_FATAL_FAILURE(grid(t, 0.3, 0.0));
        ASSERT_NO_FATAL_FAILURE(smooth(t));
        for (int32_t k = 1; k <= msh()->nv; ++k) {
            // The comparison is exact because a refused trial must leave the coordinates
            // untouched, not merely close.
            EXPECT_EQ(displacement(k), 0.0) << "vertex " << k;
            EXPECT_TRUE(std::isfinite(msh()->quad.qvx[k].u)) << "vertex " << k;
        }
    }
}

TEST_F(kvqms_smoothing, trial_qualities_refuse_an_inverted_corner)
{
    ASSERT_NO_FATAL_FAILURE(grid(target::quad_dominant, 0.0));
    // Number 10 is the cell at i = 1, j = 1, whose four corners are all interior points.
    const kvqms_complix &x = msh()->quad.cx[CELLS + 2];  // an inner cell
    const kvqms_vertex &a = msh()->quad.qvx[x.v[0]], &c = msh()->quad.qvx[x.v[2]];
    const struct {
        double p[2];
        double low, high;
    } cases[] = {
        {{a.u, a.v}, 0.999, 1.001},                             // in place: a square
        {{a.u + 0.25 * H, a.v + 0.25 * H}, 0.01, 0.999},        // towards the centre
        {{c.u + 0.5 * H, c.v + 0.5 * H}, 0.0, 0.0},             // beyond the opposite corner
    };
    for (const auto &k : cases) {
        // The trial point stands in for the first corner while the vertex array keeps its old
        // place. The case points were copied as numbers beforehand, so moving vertices further
        // down does not disturb them.
        const double g = kvqms_trial_quad_quality(w, k.p, x.v[0], x.v[1], x.v[2], x.v[3]);
        EXPECT_GE(g, k.low);
        EXPECT_LE(g, k.high);
    }
    // an equilateral triangle measures 1, its mirror image is negative
    kvqms_vertex *v = msh()->quad.qvx;
    // Two corners of the cell are moved in place to form a triangle with sides H. Listing them in
    // swapped order reverses the orientation, which gives the mirror image.
    v[x.v[1]].u = a.u + H;
    v[x.v[1]].v = a.v;
    v[x.v[2]].u = a.u + 0.5 * H;
    v[x.v[2]].v = a.v + 0.5 * std::sqrt(3.0) * H;
    const double p[2] = {a.u, a.v};
    EXPECT_NEAR(kvqms_trial_triangle_quality(w, p, x.v[0], x.v[1], x.v[2]), 1.0, 1e-5);
    EXPECT_LT(kvqms_trial_triangle_quality(w, p, x.v[0], x.v[2], x.v[1]), 0.0);
}

// The quad-dominant mesh the pairing and the topology optimisation make of a
// triangle mesh, quadrangles and triangles mixed.
TEST_F(kvqms_smoothing, a_quad_dominant_mesh_keeps_its_floor_and_its_neighbours)
{
    const struct {
        const char *name;
        nvtest::kvtms_domain (*domain)(double h);
        double h;
    } cases[] = {{"square_with_hole", nvtest::square_with_hole_domain, 0.05},
                 {"cylinder_patch", nvtest::cylinder_patch_domain, 0.1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const double h = c.h;
        tvw_clear_error(w);
        w->env.frontal = 0;
        std::snprintf(w->env.element, sizeof w->env.element, "%s", "q1.0");
        std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "%s", "q1.0");
        load(c.domain(h), h);
        kvtms_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvqms_alloc_arrays(w, msh()->nv, msh()->nt);
        kvqms_initialization(w);
        // Each stage works on the arrays left by the one before, so the order is fixed and an
        // error is caught at the stage that raised it.
        for (auto stage : {kvqms_read_data, kvqms_edge_definition, kvqms_q1_generation}) {
            stage(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
        }
        kvqms_topology_optimization(w);
        kvqms_topology_renumbering(w);
        kvqms_complix_degree(w, 0);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvqms_share *q = &msh()->quad;
        std::vector<double> u(static_cast<size_t>(msh()->nv) + 1), v(u.size());
        for (int32_t k = 1; k <= msh()->nv; ++k) u[static_cast<size_t>(k)] = q->qvx[k].u, v[static_cast<size_t>(k)] = q->qvx[k].v;
        const nvtest::kvqms_figures before = nvtest::kvqms_measure(w);
        std::vector<double> initial(static_cast<size_t>(q->ncx) + 1);
        // Kept to tell touched elements from untouched ones: an element that was below the floor
        // before smoothing and never moved is not held to it.
        for (int32_t c = 1; c <= q->ncx; ++c) initial[static_cast<size_t>(c)] = q->cx[c].quality;
        kvqms_geometry_optimization(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // These copies must be taken before the second measurement, which overwrites the stored
        // qualities.
        std::vector<double> kept(static_cast<size_t>(q->ncx) + 1);
        for (int32_t c = 1; c <= q->ncx; ++c) kept[static_cast<size_t>(c)] = q->cx[c].quality;
        ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_complixes(w, false, true));
        const nvtest::kvqms_figures after = nvtest::kvqms_measure(w);  // recomputes the qualities
        for (int32_t c = 1; c <= q->ncx; ++c) {
            if (!nvtest::kvqms_inside(w, q->cx[c])) continue;
            EXPECT_NEAR(q->cx[c].quality, kept[static_cast<size_t>(c)], 1e-12) << "complix " << c;
            // an element that a move touched keeps the floor
            if (q->cx[c].quality != initial[static_cast<size_t>(c)]) {
                EXPECT_GE(q->cx[c].quality, 0.001) << "complix " << c;
            }
        }
        EXPECT_GE(after.quality_min, 0.99 * before.quality_min);
        EXPECT_GT(after.quality_mean, before.quality_mean);
        EXPECT_NEAR(after.area, before.area, 1e-12);
        for (int32_t k = 1; k <= msh()->nv; ++k) {
            // Skips the interior vertices, which are free to move; what remains is the boundary up
            // to nbv and the four box corners at the end.
            if (k > msh()->nbv && k <= msh()->nv - 4) continue;
            EXPECT_EQ(q->qvx[k].u, u[static_cast<size_t>(k)]) << "vertex " << k;
            EXPECT_EQ(q->qvx[k].v, v[static_cast<size_t>(k)]) << "vertex " << k;
        }
        std::printf("%s: quality min %.3f -> %.3f, mean %.3f -> %.3f (%d quadrangles, %d triangles)\n", c.name,
                    before.quality_min, after.quality_min, before.quality_mean, after.quality_mean, after.quadrangles,
                    after.triangles);
    }
}

}  // namespace
