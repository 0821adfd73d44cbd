// Field points, periodic pairs and the quad-dominant stage of the patch
// mesher, through whole face runs and on the stages' own records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "patchmesh/patch_field.h"
#include "support/patch_quality.h"
#include "support/patch_test.h"
#include "support/test_util.h"

using namespace nvtest;

namespace {

// Owns one context for the whole test. Sessions made on it live until TearDown deletes it, so a
// test can hold the outputs of several runs at once and must not free a session itself.
struct run_fixture : ::testing::Test {
    norvane_context *context = nullptr;
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override { norvane_context_delete(context); }
    // Runs the case; the session belongs to the context.
    patch_mesher_session *run(face_case &c, bool optimise = true)
    {
        patch_mesher_session *s = case_session(context, c, optimise);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(s ? patch_mesher_run(s) : -5, 0);
        return s && s->output ? s : nullptr;
    }
};

// A planar case with one target size; the fields not set here keep the defaults of face_case, and
// callers change single ones afterwards (v1, gradient, ratio, elements).
face_case flat(double h)
{
    face_case c;
    c.surface = flat_surface;
    c.h = h;
    return c;
}

// Every boundary edge of the input is a side of an inside element.
bool boundary_kept(const patch_output *out, int32_t nb)
{
    std::set<std::pair<int32_t, int32_t>> sides;
    for (int32_t k = 0; k < out->ne; ++k) {
        const patch_output_element &e = out->elements[k];
        if (e.flags & PATCH_OUTPUT_OUTSIDE) continue;
        // The modulo closes the element: in a quadrangle i = 3 gives the side from v[3] back to
        // v[0], in a triangle i = 2 gives v[2] to v[0].
        for (int i = 0; i < e.nodes; ++i) sides.insert({e.v[i], e.v[(i + 1) % e.nodes]});
    }
    // Input vertex i has the number i + 4 in the output, and edge i leads to the next vertex. With
    // nb = 8, edge 1 is the side {5, 6} and edge 8 wraps round to {12, 5}.
    for (int32_t i = 1; i <= nb; ++i)
        if (!sides.count({i + 4, i % nb + 5})) return false;
    return true;
}

}  // namespace

TEST_F(run_fixture, field_vertices_keep_the_metric_spacing)
{
    face_case c = flat(0.08);
    // Run without optimisation, so that the spacing measured is the one the field points were
    // given and not one improved afterwards.
    patch_mesher_session *s = run(c, false);
    ASSERT_NE(s, nullptr);
    const patch_output *out = s->output;
    // Enough vertices that the smallest distance says something about the interior and not only
    // about the boundary.
    ASSERT_GT(out->nv, 100);
    double closest = HUGE_VAL;
    // Compares each pair once, from number 5 on, where the input's vertices begin. Numbers count
    // from 1 and the array from 0, hence the - 1.
    for (int32_t a = 5; a <= out->nv; ++a)
        for (int32_t b = a + 1; b <= out->nv; ++b) {
            const patch_output_vertex &p = out->vertices[a - 1], &q = out->vertices[b - 1];
            closest = std::fmin(closest, std::hypot(p.x - q.x, p.y - q.y) / c.h);
        }
    // Distances are in units of the target size: with h = 0.08 no two vertices may be closer than
    // 0.048.
    EXPECT_GE(closest, 0.6);
}

// The figures of whole runs on planar and curved patches, with graded and
// anisotropic sizes: a valid mesh, the ideal count, shapes and lengths.
TEST_F(run_fixture, face_meshes_are_valid_and_close_to_the_size)
{
    // A row holds its own copy of the case, so changing a case after the push_back has no effect
    // on the run.
    struct row {
        const char *name;
        face_case c;
    };
    std::vector<row> rows;
    rows.push_back({"plane", flat(0.05)});
    face_case sphere;
    sphere.surface = sphere_surface;
    sphere.u1 = 1.5, sphere.v0 = 0.05, sphere.v1 = 0.8, sphere.h = 0.05;
    rows.push_back({"sphere near the pole", sphere});
    face_case cone;
    cone.surface = cone_surface;
    cone.u1 = 1.5, cone.v0 = 0.05, cone.h = 0.05;
    rows.push_back({"cone near the apex", cone});
    face_case torus;
    torus.surface = torus_surface;
    torus.v1 = 3.0, torus.h = 0.05;
    rows.push_back({"torus", torus});
    face_case strip = flat(0.01);
    strip.v1 = 0.04;
    rows.push_back({"thin strip", strip});
    face_case graded = flat(0.02);
    graded.gradient = 4.0;
    rows.push_back({"size gradient", graded});
    face_case aniso = flat(0.03);
    aniso.ratio = 4.0;
    rows.push_back({"anisotropic", aniso});
    for (row &r : rows) {
        patch_mesher_session *s = run(r.c);
        ASSERT_NE(s, nullptr) << r.name;
        const mesh_figures f = measure_output(r.c, s->output);
        // The boundary is generated again from the case just to learn its vertex count; uv holds
        // two numbers per vertex, hence the division by 2 below.
        std::vector<double> uv;
        case_boundary(r.c, uv);
        EXPECT_EQ(f.fault, "") << r.name;
        EXPECT_TRUE(boundary_kept(s->output, static_cast<int32_t>(uv.size() / 2))) << r.name;
        // The triangle count may lie between 0.8 and 1.2 times the ideal one.
        EXPECT_NEAR(f.triangles / f.ideal, 1.0, 0.2) << r.name;
        EXPECT_GE(f.mean_quality, 0.9) << r.name;
        EXPECT_GE(f.min_quality, 0.3) << r.name;
        EXPECT_GE(f.in_band, 0.9) << r.name;
    }
}

TEST_F(run_fixture, runs_are_deterministic)
{
    face_case c;
    c.surface = torus_surface;
    c.v1 = 2.0;
    c.h = 0.06;
    patch_mesher_session *a = run(c);
    patch_mesher_session *b = run(c);
    // Both sessions still exist here, so the first output can be read after the second run. The
    // counts are asserted first because the loops below index both outputs with the limits of a.
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->output->nv, b->output->nv);
    ASSERT_EQ(a->output->ne, b->output->ne);
    // Coordinates are compared for equality with no tolerance: a change that only alters the order
    // of floating-point operations between two runs would show up here.
    for (int32_t v = 0; v < a->output->nv; ++v) {
        EXPECT_EQ(a->output->vertices[v].u, b->output->vertices[v].u);
        EXPECT_EQ(a->output->vertices[v].v, b->output->vertices[v].v);
    }
    // Four entries are compared for triangles too, so the unused fourth one has to be the same in
    // both runs.
    for (int32_t k = 0; k < a->output->ne; ++k)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(a->output->elements[k].v[i], b->output->elements[k].v[i]);
}

TEST_F(run_fixture, quad_dominant_pairs_a_square_and_a_cylinder_patch)
{
    face_case square = flat(0.05);
    square.elements = "quad_dominant";
    face_case cyl;
    // The lambda captures nothing and ignores its data argument. It builds the unit cylinder for
    // each evaluation, so the case needs no record that outlives this scope.
    cyl.surface = [](const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                     double svv[3], void *) {
        cylinder k = {1.0};
        return cylinder_surface(uv, xyz, su, sv, suu, suv, svv, &k);
    };
    cyl.u1 = 2.0, cyl.v1 = 1.0, cyl.h = 0.05;
    cyl.elements = "quad_dominant";
    for (face_case *c : {&square, &cyl}) {
        for (bool optimise : {false, true}) {
            patch_mesher_session *s = run(*c, optimise);
            ASSERT_NE(s, nullptr);
            const mesh_figures f = measure_output(*c, s->output);
            EXPECT_EQ(f.fault, "");
            // A quadrangle weighs as much as two triangles. For example 40 quadrangles and 20
            // triangles give 80 / 100 = 0.8, which just passes.
            const double share = 2.0 * f.quads / (2.0 * f.quads + f.triangles);
            EXPECT_GE(share, 0.8) << "share of the area in quadrangles, optimise " << optimise;
            // Every quadrangle is convex with corners of at most 90 degrees
            // plus the tolerance of the 1.1 limit (any angle) only: check
            // convexity in uv.
            for (int32_t k = 0; k < s->output->ne; ++k) {
                const patch_output_element &e = s->output->elements[k];
                if (e.nodes != 4) continue;
                // Takes each corner with its two successors, so i = 3 looks at corners 3, 0 and 1.
                // A negative area would mean a turn the wrong way; three corners in line, with
                // area 0, are accepted.
                for (int i = 0; i < 4; ++i) {
                    const patch_output_vertex &p = s->output->vertices[e.v[i] - 1],
                                              &q = s->output->vertices[e.v[(i + 1) % 4] - 1],
                                              &r = s->output->vertices[e.v[(i + 2) % 4] - 1];
                    EXPECT_GE(uv_area(p.u, p.v, q.u, q.v, r.u, r.v), 0.0);
                }
            }
        }
    }
}

// Triangles carry the number of the last region that marked them, and a fresh number makes old
// marks stale without touching the array. That holds only while numbers aren't reused, so a
// restart has to clear the array: a leftover 7 would look current when the counter got to 7 again.
TEST(field_points, region_counter_wraps_and_clears_the_array)
{
    boundary_mesh bm;
    uv_boundary b;
    b.polygon(0, 0, 1, 8);
    ASSERT_EQ(bm.build(b, 3), 0);
    patch_mesh *m = bm.mesh;
    ASSERT_EQ(patch_mesh_triangle_array(m, PT_REGIONS), 0);
    for (int32_t t = 1; t <= m->triangle_count; ++t) m->regions[t] = 7;
    m->region_counter = 65000;
    EXPECT_EQ(region_reference_next(m), 65001);
    // An ordinary step must leave the marks alone; only the restart below pays for a pass over the
    // array.
    EXPECT_EQ(m->regions[1], 7);
    EXPECT_EQ(region_reference_next(m), 1) << "past 65000 the counter restarts";
    for (int32_t t = 1; t <= m->triangle_count; ++t) EXPECT_EQ(m->regions[t], 0);
}

// Placement on the boundary triangulation of a square: a side placed from
// the inside proposes a point in the face, the same side turned outwards
// drops out, and an opposite vertex close to both ends is reused.
TEST(field_points, placement_of_a_front_side)
{
    boundary_mesh bm;
    uv_boundary b;
    b.rectangle(0, 0, 1, 1, 10);
    bm.size = 0.1;
    ASSERT_EQ(bm.build(b, 3), 0);
    patch_mesh *m = bm.mesh;
    m->sample_length = 0.6;
    m->parameter_tolerance = 0.0005;
    // The surface's limits are set equal to the box of the boundary, so a point outside the square
    // is outside both.
    m->surf_umin = m->box_umin, m->surf_vmin = m->box_vmin, m->surf_umax = m->box_umax, m->surf_vmax = m->box_vmax;
    for (int k = 0; k < 2; ++k) ASSERT_NE(m->samples[k] = sample_list_new(m->point), nullptr);
    // A triangle inside the face on the bottom side.
    int32_t t = 0, s = -1;
    // Looks for an existing triangle inside the face with a marked side on the bottom. Slots with
    // v[0] = 0 hold no triangle and are skipped.
    for (int32_t i = 1; i <= m->triangle_count && !t; ++i) {
        const patch_triangle &tr = m->triangles[i];
        if (!tr.v[0] || (tr.flags & PATCH_TRIANGLE_OUTSIDE)) continue;
        // Side k lies opposite corner k, so its ends are the next and the previous corner.
        for (int k = 0; k < 3; ++k)
            if (tr.mark[k] && m->vertices[tr.v[tri_next(k)]].v == m->box_vmin &&
                m->vertices[tr.v[tri_prev(k)]].v == m->box_vmin) {
                t = i;
                s = k;
            }
    }
    ASSERT_NE(t, 0);
    front_edge e;
    // Everything not set below has to start at zero, the flags above all, since they are read
    // after the placement.
    std::memset(&e, 0, sizeof(e));
    e.points = e.mode = 1;
    e.a = m->triangles[t].v[tri_next(s)];
    e.b = m->triangles[t].v[tri_prev(s)];
    e.open = t;
    int ok = 0;
    ASSERT_EQ(front_point_place(m, &e, &ok), 0);
    ASSERT_EQ(ok, 1);
    // Either outcome is valid: the side reuses an existing vertex, or it proposes a new point
    // above the bottom at the target size from a, within 0.002 for the size 0.1.
    if (e.flags & FRONT_EDGE_APEX) {
        EXPECT_NE(e.p[0].vertex, 0);
    } else {
        EXPECT_GT(e.p[0].v, m->box_vmin);
        const double side = std::hypot(m->vertices[e.b].x - m->vertices[e.a].x, m->vertices[e.b].y - m->vertices[e.a].y);
        EXPECT_NEAR(std::hypot(e.p[0].x - m->vertices[e.a].x, e.p[0].y - m->vertices[e.a].y), bm.size, 0.02 * bm.size + 0 * side);
    }
    // Swapping the ends turns the side round, so its apex falls below v = 0. The triangle it
    // opened is cleared too, as it lies on the other side now.
    std::swap(e.a, e.b);
    e.open = 0;
    // A rejected point is no error: the status stays 0 and only ok tells that the side has nothing
    // to offer.
    ASSERT_EQ(front_point_place(m, &e, &ok), 0);
    EXPECT_EQ(ok, 0) << "the apex of the outward side leaves the boxes";
    // Two sides placed in the quad mode of a first front may be 3 apart.
    e.a = m->triangles[t].v[tri_next(s)];
    e.b = m->triangles[t].v[tri_prev(s)];
    e.points = e.mode = 2;
    ASSERT_EQ(quad_front_points_place(m, &e, 1, &ok), 0);
    ASSERT_EQ(ok, 1);
    // In this mode the first point should stand one target size from a, here 0.1 within 0.001, and
    // above the bottom.
    EXPECT_NEAR(std::hypot(e.p[0].x - m->vertices[e.a].x, e.p[0].y - m->vertices[e.a].y), bm.size, 0.01 * bm.size);
    EXPECT_GT(e.p[0].v, m->box_vmin);
}

TEST(field_points, apex_formulas_agree_on_an_isotropic_metric)
{
    // The factor 4 doubles lengths, so the side of 0.5 has metric length 1. The ideal apex then
    // completes an equilateral triangle of side 0.5: halfway along at 0.25, and 0.5 * sqrt(3) / 2
    // = 0.433 high.
    const vertex_metric m = {4.0f, 0.0f, 4.0f, 1u};
    const double a[2] = {0, 0}, b[2] = {0.5, 0};
    double p[2], q[2];
    metric_apex(a, &m, b, &m, p);
    metric_apex_iso(a, &m, b, &m, q);
    EXPECT_NEAR(p[0], 0.25, 1e-12);
    EXPECT_NEAR(p[1], 0.5 * std::sqrt(3.0) / 2.0, 1e-6);
    EXPECT_NEAR(q[0], p[0], 1e-6);
    EXPECT_NEAR(q[1], p[1], 1e-6);
    // Its determinant is 1 * 1 - 2 * 2 = -3. With such a metric both formulas must give the very
    // same point, compared without a tolerance, unlike the valid case above.
    const vertex_metric bad = {1.0f, 2.0f, 1.0f, 1u};  // not positive definite
    metric_apex(a, &bad, b, &m, p);
    metric_apex_iso(a, &bad, b, &m, q);
    EXPECT_EQ(p[0], q[0]);
    EXPECT_EQ(p[1], q[1]);
}

TEST(field_points, ring_walk_meets_every_box_cell_ring_by_ring)
{
    // One vertex per cell (id = cell + 1) of a 9 x 7 grid; boxes at the
    // grid's corners, its edges and inside it, centres anywhere in them.
    const double lo[2] = {0, 0}, hi[2] = {9, 7};
    field_vertex_grid *g = field_vertex_grid_new(lo, hi, 1.0, 63, nullptr);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->nu, 9);
    ASSERT_EQ(g->nv, 7);
    // Vertex ids start at 1 because 0 ends a walk.
    for (int32_t c = 0; c < g->cells; ++c) ASSERT_EQ(field_vertex_grid_add(g, c, c + 1), 0);
    // Each row is the lowest i and j, the highest i and j, then the centre's i and j, all
    // inclusive.
    const int32_t boxes[][6] = {{0, 0, 8, 6, 4, 3}, {0, 0, 2, 2, 0, 0}, {6, 4, 8, 6, 8, 6},
                                {2, 1, 5, 5, 3, 1}, {3, 3, 3, 3, 3, 3}, {1, 0, 7, 2, 7, 2}};
    for (const auto &b : boxes) {
        grid_walk walk;
        walk.grid = g;
        grid_walk_begin(&walk, b[0], b[1], b[2], b[3], b[4], b[5]);
        std::set<int32_t> met;
        std::vector<int32_t> order;
        int32_t ring = 0, first = 0;
        for (int32_t v = grid_walk_next(&walk); v; v = grid_walk_next(&walk)) {
            order.push_back(v);
            if (!first) first = v;
            // Turns the id back into its cell: v = 32 gives 31 / 7 = 4 and 31 % 7 = 3, the centre
            // of the first box.
            const int32_t i = (v - 1) / g->nv, j = (v - 1) % g->nv;
            // A ring is the set of cells at the same larger distance in i or j. In the last box,
            // with its centre at (7, 2), cell (1, 0) is on ring max(6, 2) = 6.
            const int32_t r = std::max(std::abs(i - b[4]), std::abs(j - b[5]));
            EXPECT_GE(r, ring);  // rings in growing order
            ring = r;
            met.insert(v);
        }
        EXPECT_EQ(first, b[4] * g->nv + b[5] + 1);  // the centre first
        // The loop form of the walk meets the same vertices in the same order,
        // and stops where its visit asks.
        std::vector<int32_t> loops;
        EXPECT_FALSE(grid_ring_walk(g, b[0], b[1], b[2], b[3], b[4], b[5], [&](int32_t v) {
            loops.push_back(v);
            return false;
        }));
        EXPECT_EQ(loops, order);
        // A box of one cell has no third vertex to stop at. In the others the visit returns true
        // at the third, which must end the walk at once and be passed on as the result.
        if (order.size() > 2) {
            size_t seen = 0;
            EXPECT_TRUE(grid_ring_walk(g, b[0], b[1], b[2], b[3], b[4], b[5], [&](int32_t v) {
                ++seen;
                return v == order[2];
            }));
            EXPECT_EQ(seen, 3u);
        }
        for (int32_t i = b[0]; i <= b[2]; ++i)
            for (int32_t j = b[1]; j <= b[3]; ++j) EXPECT_EQ(met.count(i * g->nv + j + 1), 1u) << i << " " << j;
    }
    field_vertex_grid_free(g);
}

TEST(field_points, vertex_grid_walk_and_searches)
{
    boundary_mesh bm;
    uv_boundary b;
    b.rectangle(0, 0, 1, 0.001, 4);  // a narrow box
    ASSERT_EQ(bm.build(b, 3), 0);
    field_generator g;
    // The generator is set up by hand; zeroing it leaves its search null, which is what the check
    // for first use below relies on.
    std::memset(&g, 0, sizeof(g));
    g.mesh = bm.mesh;
    ASSERT_EQ(field_generator_build_grid(&g), 0);
    EXPECT_GE(g.grid->nu, 2);
    EXPECT_GE(g.grid->nv, 2);
    // A vertex that is not in its cell's chain: removal changes nothing.
    const int32_t entries = g.grid->count;
    field_vertex_grid_remove(g.grid, 1);
    int32_t found = 0;
    for (int32_t cell = 0; cell < g.grid->cells; ++cell)
        for (int32_t e = g.grid->heads[cell]; e; e = g.grid->next[e]) ++found;
    EXPECT_EQ(found, entries);
    // The point at a boundary vertex finds it; the flood search as well.
    const patch_vertex &p = bm.mesh->vertices[6];
    const double uv[2] = {p.u, p.v}, xyz[3] = {p.x, p.y, p.z};
    vertex_metric metric = {0, 0, 0, 0};
    float size[9];
    ASSERT_EQ(patch_point_size_eval(bm.mesh, bm.mesh->point, uv, &metric, size), 0);
    int32_t v = 0;
    ASSERT_EQ(field_point_find_close_vertex(&g, uv, xyz, &metric, size, &v), 0);
    EXPECT_EQ(v, 6);
    // The flood search is made on first use, once.
    EXPECT_EQ(g.search, nullptr);
    cell_search *search = nullptr;
    ASSERT_EQ(field_generator_search(&g, &search), 0);
    ASSERT_NE(search, nullptr);
    cell_search *again = nullptr;
    ASSERT_EQ(field_generator_search(&g, &again), 0);
    // The second request has to return the stored search; that is why a single free through
    // g.search is enough at the end.
    EXPECT_EQ(again, search);
    cell_search_begin(search, uv, xyz, size, 0.6);
    EXPECT_EQ(cell_search_run(search), 6);
    cell_search_free(g.search);
    field_vertex_grid_free(g.grid);
}

namespace {

// A rectangle [0, 1] x [0, w] with `n` vertices on each side; the edges of a
// side share its reference; vertex references are unique but for the two
// ends of the vertical segment at u = 0.5 (and a third vertex when asked).
int periodic_run(norvane_context *context, double w, int32_t n, bool third, double h, patch_output **out)
{
    // The session keeps pointers to these two records and outlives this call, so they can't be
    // ordinary locals.
    static plane surface = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    static double size;
    size = h;
    patch_mesher_session *s = patch_mesher_session_new(context);
    if (!s) return -5;
    uv_boundary b;
    b.rectangle(0, 0, 1, w, n);
    s->size_function = constant_size;
    s->size_data = &size;
    s->surface = plane_surface;
    s->surface_data = &surface;
    s->umin = 0, s->vmin = 0, s->umax = 1, s->vmax = w;
    patch_mesher_set_option(s, "has_periodicity", "yes");
    patch_mesher_set_boundary_vertex_count(s, b.nb());
    patch_mesher_set_boundary_edge_count(s, b.ne());
    for (int32_t i = 1; i <= b.nb(); ++i) {
        const double xyz[3] = {b.uv[2 * i - 2], b.uv[2 * i - 1], 0};
        int32_t ref = 1000 + i;
        // Vertices run round the rectangle from the origin, n to a side. With n = 10, vertex 6 is
        // the middle of the bottom and vertex 26 the middle of the top, both at u = 0.5; n has to
        // be even for this.
        const int32_t bottom = n / 2 + 1, top = 2 * n + n / 2 + 1;
        // The other references start at 1001 and can't collide with 7. The third carrier, n + 2,
        // lies on the right side.
        if (i == bottom || i == top || (third && i == n + 2)) ref = 7;
        patch_mesher_set_boundary_vertex(s, i, &b.uv[2 * i - 2], xyz, ref);
        // Integer division numbers the sides: with n = 10, edges 1 to 10 get reference 1 and edges
        // 11 to 20 get 2.
        patch_mesher_set_boundary_edge(s, i, b.edges[2 * i - 2], b.edges[2 * i - 1], 0, 1 + (i - 1) / n);
    }
    const int status = patch_mesher_run(s);
    *out = s->output;
    return status;
}

// Whether the output has vertices at 1/3 and 2/3 of the segment at u = 0.5.
bool joined(const patch_output *out, double w)
{
    int hits = 0;
    // The factors are the literal 0.333 and 0.666, not exact thirds. At w = 0.25 the first lies at
    // 0.08325 and a true third at 0.08333, which the tolerance of 1e-9 tells apart.
    for (int32_t v = 0; v < out->nv; ++v)
        for (double f : {0.333, 0.666})
            if (std::fabs(out->vertices[v].u - 0.5) < 1e-9 && std::fabs(out->vertices[v].v - f * w) < 1e-9) ++hits;
    return hits == 2;
}

}  // namespace

TEST_F(run_fixture, seam_pairs_join_close_images_only)
{
    patch_output *out = nullptr;
    ASSERT_EQ(periodic_run(context, 0.25, 10, false, 0.1, &out), 0);
    EXPECT_TRUE(joined(out, 0.25)) << "two images 2.5 apart are joined";
    // The gap is now 0.35 / 0.1 = 3.5 sizes, past the limit of 3, with nothing else changed.
    ASSERT_EQ(periodic_run(context, 0.35, 10, false, 0.1, &out), 0);
    EXPECT_FALSE(joined(out, 0.35)) << "a sampled length above 3";
    ASSERT_EQ(periodic_run(context, 0.25, 10, true, 0.1, &out), 0);
    EXPECT_FALSE(joined(out, 0.25)) << "a reference carried by three vertices";
}

TEST(field_points, memory_failures_propagate_without_leaks)
{
    // Read before the first context is made, so the comparison at the end covers both element
    // kinds and each repeated run.
    const int64_t live = norvane_alloc_test_live_blocks();
    for (const char *elements : {"triangle", "quad_dominant"}) {
        face_case c = flat(0.2);
        c.elements = elements;
        // The callback must build everything anew and report whether the run got through. A failed
        // allocation may surface only as a missing context, a missing session or the status -5,
        // and deleting the context has to release whatever was built by then.
        const int64_t met = for_each_allocation_failure([&]() {
            norvane_context *context = norvane_context_new();
            if (!context) return false;
            patch_mesher_session *s = case_session(context, c);
            int status = s ? patch_mesher_run(s) : -5;
            EXPECT_TRUE(status == 0 || status == -5) << status;
            norvane_context_delete(context);
            return status == 0;
        });
        EXPECT_GT(met, 10);
    }
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}
