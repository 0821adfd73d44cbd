// The patch mesher's kernels: the mesh record, point location and insertion,
// boundary recovery and classification, swaps, collapse, sizes and sampling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/patch_test.h"
#include "support/test_util.h"

using namespace nvtest;

namespace {

// Every interior free side is locally Delaunay (tolerance relative to the
// circle).
bool delaunay(patch_mesh *m)
{
    // Triangle ids run from 1, and a zero first vertex marks a dead slot, so dead slots have to be
    // skipped before their circle is asked for.
    for (int32_t t = 1; t <= m->triangle_count; ++t) {
        if (!m->triangles[t].v[0]) continue;
        // The circle is copied by value, so the loops below work on a snapshot and not on storage
        // that belongs to the mesh.
        const triangle_circle c = *triangle_circle_get(m, t);
        for (int s = 0; s < 3; ++s) {
            const int32_t n = m->neighbours[3 * t + s];
            // A zero neighbour is the outer border. A marked side is a constraint that may rightly
            // break the circle rule, so neither kind is tested.
            if (!n || m->triangles[t].mark[s]) continue;
            // Testing all three vertices of the neighbour avoids searching for the opposite one.
            // The two shared vertices lie on the circle itself, so d2 is about c.r2 for them and
            // only the 1e-9 slack keeps rounding from reporting them as inside.
            for (int k = 0; k < 3; ++k) {
                const patch_vertex &p = m->vertices[m->triangles[n].v[k]];
                const double d2 = (p.u - c.cu) * (p.u - c.cu) + (p.v - c.cv) * (p.v - c.cv);
                if (d2 < c.r2 * (1.0 - 1e-9)) return false;
            }
        }
    }
    return true;
}

// Expects a mesh that has at least been through edge recovery. It uses EXPECT and not ASSERT, so
// one broken property does not hide the others.
void expect_conforming(boundary_mesh &bm)
{
    EXPECT_EQ(check_mesh(bm.mesh), "");
    EXPECT_TRUE(edges_present(bm.mesh));
    // A triangulation of the square with V vertices: 2 V - 6 triangles.
    int32_t v = 0;
    // Vertices that were given a record but never inserted must not count, because no triangle
    // uses them. The four corners of the square do carry the flag and are part of V.
    for (int32_t i = 1; i <= bm.mesh->vertex_count; ++i)
        if (bm.mesh->vertices[i].flags & PATCH_VERTEX_INSERTED) ++v;
    // Euler's formula gives 2 V - 2 - h triangles for h hull vertices, and the hull is the square,
    // so h is 4. One point inside the square gives V = 5 and 4 triangles.
    EXPECT_EQ(live_triangles(bm.mesh), 2 * v - 6);
}

}  // namespace

// A single point has a box without extent, so no scale can be derived from it. The mesh must fall
// back to a fixed scale instead of dividing by zero.
TEST(patch_mesh, square_of_a_degenerate_box_has_half_side_10000)
{
    uv_boundary b;
    b.add(3.0, 4.0);
    boundary_mesh bm;
    // The second argument of build is the last stage to run: 0 sets up the square and the vertex
    // records, 1 also inserts the points, 2 also recovers the edges, 3 also classifies the
    // triangles.
    ASSERT_EQ(bm.build(b, 0), 0);
    EXPECT_DOUBLE_EQ(bm.mesh->su, 0.5);
    // Ids 1 to 4 are the corners of the square, so the first boundary point is vertex 5. The
    // records hold scaled uv, hence 5000 and not 3.
    EXPECT_DOUBLE_EQ(bm.mesh->vertices[5].u, 5000.0);
    EXPECT_DOUBLE_EQ(bm.mesh->vertices[5].v, 5000.0);
    EXPECT_EQ(check_mesh(bm.mesh), "");
    // The point is recorded but not inserted at stage 0, so only the two halves of the square
    // exist: 2 * 4 - 6 = 2.
    EXPECT_EQ(live_triangles(bm.mesh), 2);
}

TEST(patch_mesh, edge_hash_keeps_the_first_entry_of_a_pair)
{
    patch_edge_hash *h = patch_edge_hash_new(3);
    ASSERT_NE(h, nullptr);
    // The same undirected pair, 5-9 and 9-5, with different references and flags, so an overwrite
    // would show in either field.
    const patch_edge e1 = {5, 9, 11, 0}, e2 = {9, 5, 22, 2};
    const int32_t i1 = patch_edge_hash_insert(h, &e1);
    // The second insert returns the index of the existing entry and changes nothing in it. A
    // caller that needs to know whether its own data was stored has to compare the reference.
    EXPECT_EQ(patch_edge_hash_insert(h, &e2), i1);
    EXPECT_EQ(h->entries[i1].reference, 11);
    EXPECT_EQ(h->entries[i1].flags, 0u);
    // With three buckets, 41 entries must share chains, so this exercises growth of the entry
    // array and walking past colliding pairs.
    for (int32_t k = 0; k < 40; ++k) {
        const patch_edge e = {k + 100, k + 200, k, 0};
        ASSERT_GT(patch_edge_hash_insert(h, &e), 0);
    }
    EXPECT_EQ(h->count, 41);
    // The number of buckets stays as requested: more entries lengthen the chains and do not cause
    // a rehash.
    EXPECT_EQ(h->buckets, 3);
    // The lookup uses the reversed order of ends, so it succeeds only if hashing and comparison
    // both ignore direction.
    for (int32_t k = 0; k < 40; ++k) EXPECT_EQ(h->entries[patch_edge_hash_find(h, k + 200, k + 100)].reference, k);
    patch_edge_hash_free(h);
    EXPECT_EQ(patch_edge_hash_new(0), nullptr);
}

// Stamps mark visited items by equality with the current counter, which avoids clearing the array
// before each walk. When the counter restarts, old stamps must be wiped, or a leftover value could
// match a new one and make an item look visited.
TEST(patch_mesh, stamp_counter_wraps_after_two_billion)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 5);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 1), 0);
    int32_t s = 0;
    ASSERT_EQ(triangle_stamp_next(bm.mesh, &s), 0);
    // The slot gets a stale stamp equal to the counter, so the check for 0 below proves that the
    // array was cleared and not just the counter reset.
    bm.mesh->triangle_visits[3] = 2000000001;
    bm.mesh->triangle_visit_counter = 2000000001;
    ASSERT_EQ(triangle_stamp_next(bm.mesh, &s), 0);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(bm.mesh->triangle_visits[3], 0);
    ASSERT_EQ(vertex_stamp_next(bm.mesh, &s), 0);
    // A counter already some way past the limit must restart too, so the limit is a threshold and
    // not one exact value.
    bm.mesh->vertex_visit_counter = 2000000005;
    ASSERT_EQ(vertex_stamp_next(bm.mesh, &s), 0);
    EXPECT_EQ(s, 1);
}

// The sequence must be reproducible, because anything that draws from it would otherwise differ
// between runs. Each mesh starts from state 0, so the first number is 12345.
TEST(patch_mesh, random_generator_keeps_31_bits)
{
    patch_mesh *m = patch_mesh_new(nullptr);
    ASSERT_NE(m, nullptr);
    uint64_t s = 0;
    for (int k = 0; k < 1000; ++k) {
        // The product stays below 2^62, so the 64-bit arithmetic does not overflow. The remainder
        // is below 2^31 and therefore fits a non-negative int32_t.
        s = (s * 1103515245ull + 12345ull) % 2147483648ull;
        ASSERT_EQ(patch_mesh_random(m), static_cast<int32_t>(s));
    }
    patch_mesh_free(m);
}

TEST(patch_mesh, adjacency_rebuild_matches_the_maintained_one)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 40);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 3), 0);
    patch_mesh *m = bm.mesh;
    // Entries are addressed as 3 * t + s with t from 1, so the copy needs triangle_count + 1
    // groups. Group 0 is unused.
    std::vector<int32_t> kept(m->neighbours, m->neighbours + 3 * (m->triangle_count + 1));
    // Without clearing this bit the call could accept the existing table as current, and the
    // comparison would prove nothing.
    m->options &= ~PATCH_ADJACENCY_VALID;
    ASSERT_EQ(patch_mesh_adjacency(m), 0);
    for (int32_t t = 1; t <= m->triangle_count; ++t)
        if (m->triangles[t].v[0]) {
            // Equality per slot is stricter than having the same neighbours: side s of the
            // triangle must hold the same id as before the rebuild.
            for (int s = 0; s < 3; ++s) EXPECT_EQ(m->neighbours[3 * t + s], kept[3 * t + s]);
        }
}

TEST(patch_mesh, boundary_insertion_is_delaunay)
{
    // 200 points, and 3000, whose ids pass the first slots of the request's
    // table of new sides: the table grows, and slots left from earlier fills
    // are not taken for current entries.
    for (int n : {200, 3000}) {
        uv_boundary b;
        // The fractional parts of multiples of two unrelated constants spread the points over the
        // unit square without random numbers, so the input is the same in each run.
        for (int i = 0; i < n; ++i) b.add(std::fmod(i * 0.618034, 1.0), std::fmod(i * 0.414214, 1.0));
        boundary_mesh bm;
        ASSERT_EQ(bm.build(b, 1), 0) << n;
        EXPECT_EQ(check_mesh(bm.mesh), "") << n;
        EXPECT_TRUE(delaunay(bm.mesh)) << n;
        // The four corners join the n points: 200 points give 2 * 204 - 6 = 402 triangles and 3000
        // give 6002. A smaller count would mean that a point was lost.
        EXPECT_EQ(live_triangles(bm.mesh), 2 * (n + 4) - 6) << n;
    }
}

namespace {

// FNV-1a over the eight bytes of x, lowest byte first, whatever the byte order of the machine. The
// mask drops the sign bits that the shift brings in, so negative values hash consistently, and the
// unsigned product wraps by definition.
uint64_t fnv_mix(uint64_t h, int64_t x)
{
    for (int i = 0; i < 8; ++i) {
        h ^= static_cast<uint64_t>(x >> (8 * i)) & 0xffu;
        h *= 1099511628211ull;
    }
    return h;
}

// The triangulation as later stages see it: every triangle slot in id order
// with its vertices, marks and flags, and every vertex's triangle.
uint64_t triangulation_hash(const patch_mesh *m)
{
    uint64_t h = fnv_mix(1469598103934665603ull, m->triangle_count);
    // Dead slots are hashed as well, so two meshes with the same live triangles but different slot
    // numbering give different values.
    for (int32_t t = 1; t <= m->triangle_count; ++t) {
        const patch_triangle &tr = m->triangles[t];
        for (int k = 0; k < 3; ++k) h = fnv_mix(fnv_mix(h, tr.v[k]), tr.mark[k]);
        h = fnv_mix(h, tr.flags);
    }
    for (int32_t v = 1; v <= m->vertex_count; ++v) h = fnv_mix(h, m->vertices[v].triangle);
    return h;
}

// Adds a closed loop of n points whose radius varies between 0.98 and 1.02. The large factor in
// the sine makes neighbouring radii look unrelated, yet the loop is the same on each call. The
// points are therefore not cocircular, unlike those of a regular polygon.
void wobbly_circle(uv_boundary &b, int n)
{
    std::vector<double> pts;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n, r = 1.0 + 0.02 * std::sin(12345.678 * i);
        pts.push_back(r * std::cos(a));
        pts.push_back(r * std::sin(a));
    }
    b.loop(pts);
}

}  // namespace

// Insertion and recovery give exactly the triangulation (ids included) they
// gave before the cavity growth learnt to leave out triangles that the
// visibility check trims again; the hashes were recorded with the full growth.
TEST(patch_mesh, boundary_triangulation_is_unchanged_by_the_cavity_pruning)
{
    struct row {
        const char *name;
        uint64_t hash;
    };
    // The order is tied to the case labels of the switch below: row k names the boundary that case
    // k builds. A new shape needs a row, a case and a larger loop bound.
    static const row rows[] = {
        {"circle of 1000", 0x4b6e6d0e2a6a0f17ull},   {"circle of 50000", 0xcecffe302b2f54c1ull},
        {"wobbly circle of 1000", 0x5ee8686f8d8320feull}, {"wobbly circle of 10000", 0x4cf5d880faac5116ull},
        {"rectangle", 0xeeb9a10e5b2a116dull},        {"square around a circle", 0xf53e08aaad16dafaull},
        {"star", 0x0974562c3f2d09fcull},
    };
    for (int k = 0; k < 7; ++k) {
        SCOPED_TRACE(rows[k].name);
        uv_boundary b;
        switch (k) {
        case 0: b.polygon(0, 0, 1, 1000); break;
        case 1: b.polygon(0, 0, 1, 50000); break;
        case 2: wobbly_circle(b, 1000); break;
        case 3: wobbly_circle(b, 10000); break;
        case 4: b.rectangle(0, 0, 3, 1, 60); break;
        // Two separate loops in one boundary, one inside the other, so recovery has to restore
        // both.
        case 5:
            b.rectangle(-2, -2, 2, 2, 40);
            b.polygon(0, 0, 1, 300);
            break;
        default: {
            std::vector<double> pts;
            for (int i = 0; i < 2000; ++i) {
                // The radius stays between 0.65 and 1.35, so it is never zero and the loop, taken
                // by increasing angle, cannot cross itself.
                const double a = 2 * M_PI * i / 2000, r = 1 + 0.3 * std::sin(7 * a) + 0.05 * std::cos(31 * a);
                pts.push_back(r * std::cos(a));
                pts.push_back(r * std::sin(a));
            }
            b.loop(pts);
        }
        }
        boundary_mesh bm;
        // Stage 2 ends after recovery, so the flags in the hash are those from before
        // classification.
        ASSERT_EQ(bm.build(b, 2), 0);
        // The hash depends on the ids too, so a change that only renumbers triangles or alters the
        // order of insertion also fails here, even if the shape is the same.
        EXPECT_EQ(triangulation_hash(bm.mesh), rows[k].hash);
        EXPECT_EQ(check_mesh(bm.mesh), "");
    }
}

// Covers the ring of triangles around a vertex, the check of a proposed move against that ring,
// and the edge lookups.
TEST(patch_mesh, ball_and_move_test)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 6);
    b.add(0, 0);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 1), 0);
    patch_mesh *m = bm.mesh;
    int_array *ball = int_array_new(4);
    // The six polygon points take ids 5 to 10 after the corners of the square, so the added centre
    // is 11.
    const int32_t centre = 11;
    ASSERT_EQ(vertex_ball(m, centre, ball), 0);
    // The centre of a hexagon is joined to each of its six corners, which gives six triangles.
    EXPECT_EQ(ball->count, 6);
    // Offsets are in scaled uv, as in the vertex record, so 10 is a tiny step while 4000 carries
    // the centre out of its ring.
    const double near[2] = {m->vertices[centre].u + 10, m->vertices[centre].v};
    const double far[2] = {m->vertices[centre].u + 4000, m->vertices[centre].v};
    // The move check works on the ball passed in, so these calls must come before the array is
    // refilled for another vertex.
    EXPECT_EQ(vertex_move_valid(m, centre, near, ball), 1);
    EXPECT_EQ(vertex_move_valid(m, centre, far, ball), 0);
    // A corner of the square has an open ball: the walk stops at the border.
    ASSERT_EQ(vertex_ball(m, 1, ball), 0);
    EXPECT_GE(ball->count, 1);
    int status = 0;
    const int32_t t = patch_find_edge_triangle(m, centre, 5, &status);
    ASSERT_GT(t, 0);
    // Two triangles share the spoke 11-5 and run along it in opposite directions. The oriented
    // lookup must return the one that runs from the first end to the second, so swapping the
    // arguments has to give orientation 1 again.
    EXPECT_EQ(triangle_edge_orientation(m, patch_find_oriented_edge_triangle(m, centre, 5, &status), centre, 5), 1);
    EXPECT_EQ(triangle_edge_orientation(m, patch_find_oriented_edge_triangle(m, 5, centre, &status), 5, centre), 1);
    int_array_free(ball);
}

TEST(patch_mesh, point_on_a_free_edge_seeds_both_triangles)
{
    uv_boundary b;
    b.add(0, 0);
    b.add(1, 1);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 0), 0);
    patch_mesh *m = bm.mesh;
    // On the square's diagonal, the common side of triangles 1 and 2.
    const double uv[2] = {0.5, 0.5}, xyz[3] = {0.5, 0.5, 0};
    // The uv passed in is unscaled, and the vertex record stores it scaled. Ids 5 and 6 are the
    // two boundary points, left uninserted at stage 0, so the new vertex is 7.
    ASSERT_EQ(patch_mesh_set_vertex(m, 7, uv, xyz, 0), 0);
    insertion_request r;
    ASSERT_EQ(insertion_request_init(&r), 0);
    // The predicate decides whether a triangle joins the cavity. This one reads the mesh through
    // predicate_data, so both fields must be set before a cavity is asked for.
    r.predicate = in_circumcircle;
    r.predicate_data = m;
    r.vertex = 7;
    int ok = 0;
    // The fourth argument turns on the robust mode. A refused insertion is not an error: the call
    // still returns 0, and ok and r.result tell what happened.
    ASSERT_EQ(insertion_cavity(m, &r, 1e-5f, 0, &ok), 0);
    EXPECT_EQ(r.result, INSERT_NOT_LOCATED) << "the straight walk alone does not locate it";
    ASSERT_EQ(insertion_cavity(m, &r, 1e-5f, 1, &ok), 0);
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(r.cavity->count, 2);
    // Two distinct ids from 1 upwards that add up to 3 can only be 1 and 2, in whichever order the
    // seeding listed them.
    EXPECT_EQ(r.cavity->data[0] + r.cavity->data[1], 3);
    // On a constrained edge: refused.
    m->triangles[1].mark[1] = PATCH_SIDE_BOUNDARY;
    m->triangles[2].mark[1] = PATCH_SIDE_BOUNDARY;
    ASSERT_EQ(insertion_cavity(m, &r, 1e-5f, 1, &ok), 0);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(r.result, INSERT_ON_CONSTRAINT);
    // Both triangles carry the mark of their common side, so it has to be cleared in both, or the
    // side would be free when seen from one triangle and constrained from the other.
    m->triangles[1].mark[1] = m->triangles[2].mark[1] = 0;
    // The refused attempt left no usable cavity in the request, so it is computed again before the
    // fill.
    ASSERT_EQ(insertion_cavity(m, &r, 1e-5f, 1, &ok), 0);
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(insertion_fill_cavity(m, &r), 0);
    // Filling the cavity changes the triangles only. Setting the inserted flag is left to the
    // caller.
    m->vertices[7].flags |= PATCH_VERTEX_INSERTED;
    EXPECT_EQ(check_mesh(m), "");
    // Two triangles are removed and the four sides of the square each form one with the new
    // vertex.
    EXPECT_EQ(live_triangles(m), 4);
    insertion_request_free(&r);
}

TEST(patch_mesh, cavity_that_is_not_star_shaped)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 30);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 1), 0);
    patch_mesh *m = bm.mesh;
    // Every reachable triangle is accepted: the cavity is the whole mesh,
    // which a point near the border does not see.
    const double uv[2] = {0.9, 0.0}, xyz[3] = {0.9, 0, 0};
    // Takes the next unused id, here 35: four corners, thirty polygon points and one more.
    const int32_t v = m->vertex_count + 1;
    ASSERT_EQ(patch_mesh_set_vertex(m, v, uv, xyz, 0), 0);
    insertion_request r;
    ASSERT_EQ(insertion_request_init(&r), 0);
    // A lambda without captures converts to the plain function pointer that the request stores. It
    // needs no predicate_data.
    r.predicate = [](insertion_request *, const double *, int32_t, void *) { return 1; };
    r.vertex = v;
    // Starts at 1, so the expected 0 proves that the call writes ok when it refuses.
    int ok = 1;
    ASSERT_EQ(insertion_cavity(m, &r, 1e-5f, 0, &ok), 0);
    EXPECT_EQ(ok, 0) << "refused without robust";
    ASSERT_EQ(insertion_cavity(m, &r, 1e-5f, 1, &ok), 0);
    ASSERT_EQ(ok, 1);
    // In robust mode the cavity is trimmed until the point sees its whole border, so some
    // triangles must have been dropped.
    EXPECT_LT(r.cavity->count, live_triangles(m));
    const int32_t before = live_triangles(m);
    ASSERT_EQ(insertion_fill_cavity(m, &r), 0);
    m->vertices[v].flags |= PATCH_VERTEX_INSERTED;
    EXPECT_EQ(check_mesh(m), "");
    // A cavity of k triangles with no vertex inside it has k + 2 border sides, and each becomes a
    // triangle. A larger gain or loss would mean that a vertex was cut off.
    EXPECT_EQ(live_triangles(m), before + 2);
    insertion_request_free(&r);
}

TEST(patch_mesh, circle_point_joins_a_cavity_inclusively)
{
    uv_boundary b;
    b.add(0, 0);
    b.add(1, 1);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 0), 0);
    patch_mesh *m = bm.mesh;
    // A corner lies on the circumcircle of the other triangle of the square.
    const patch_vertex &corner = m->vertices[4];
    // The predicate takes scaled uv, so the coordinates come straight from the record. The
    // distance equals the radius here, and the tie has to count as inside.
    const double p[2] = {corner.u, corner.v};
    EXPECT_EQ(in_circumcircle(nullptr, p, 1, m), 1);
}

// One boundary with the area, in unscaled uv, that the triangles not flagged outside must add up
// to.
struct hard_case {
    const char *name;
    uv_boundary boundary;
    double inside_area;
};

TEST(patch_mesh, hard_boundaries_are_recovered_and_classified)
{
    std::vector<hard_case> cases;
    {
        // A regular polygon on the unit circle consists of n triangles with two sides of length 1,
        // each of area sin(2 pi / n) / 2.
        hard_case c{"1000-gon", {}, 1000 * 0.5 * std::sin(2 * M_PI / 1000)};
        c.boundary.polygon(0, 0, 1, 1000);
        cases.push_back(c);
    }
    {
        // A comb: teeth separated by thin slits.
        hard_case c{"comb", {}, 0};
        std::vector<double> pts;
        const int teeth = 12;
        const double w = 1.0, slit = 0.02, depth = 5.0;
        pts.insert(pts.end(), {0, 0});
        const double width = teeth * w + (teeth - 1) * slit;
        pts.insert(pts.end(), {width, 0});
        // The teeth are added from right to left, so the loop runs along the bottom, up the right
        // side and back over the top without crossing itself. The first tooth adds no slit after
        // it, since the loop then closes down to the origin.
        for (int k = teeth - 1; k >= 0; --k) {
            const double x0 = k * (w + slit);
            pts.insert(pts.end(), {x0 + w, depth + 1.0});
            pts.insert(pts.end(), {x0, depth + 1.0});
            if (k > 0) {
                pts.insert(pts.end(), {x0, 1.0});
                pts.insert(pts.end(), {x0 - slit, 1.0});
            }
        }
        c.boundary.loop(pts);
        // The full rectangle minus the slits: the width is 12 + 11 * 0.02 = 12.22, so the area is
        // 12.22 * 6 - 11 * 0.02 * 5 = 72.22.
        c.inside_area = width * (depth + 1.0) - (teeth - 1) * slit * depth;
        cases.push_back(c);
    }
    {
        // Nearly collinear points along the long sides of a thin strip.
        hard_case c{"nearly collinear", {}, 0};
        std::vector<double> pts;
        const int n = 60;
        // Offsets cycle through -1e-7, 0 and 1e-7 on a strip of length 10, so neighbouring points
        // form triangles with almost no area, where orientation tests are at their most delicate.
        for (int i = 0; i <= n; ++i) pts.insert(pts.end(), {10.0 * i / n, 1e-7 * ((i % 3) - 1)});
        for (int i = n; i >= 0; --i) pts.insert(pts.end(), {10.0 * i / n, 0.05 + 1e-7 * ((i % 2))});
        c.boundary.loop(pts);
        double a = 0;
        const size_t m = pts.size() / 2;
        // The shoelace sum over the closed loop, with j wrapping to the first point, takes the
        // tiny offsets into account. Its sign depends on the direction of the loop, hence the
        // absolute value below.
        for (size_t i = 0; i < m; ++i) {
            const size_t j = (i + 1) % m;
            a += pts[2 * i] * pts[2 * j + 1] - pts[2 * j] * pts[2 * i + 1];
        }
        c.inside_area = std::fabs(a) * 0.5;
        cases.push_back(c);
    }
    {
        hard_case c{"square with a square hole", {}, 100.0 - 16.0};
        // The inner loop needs no hole flag: crossing a second loop from the border inwards makes
        // its interior outside again, so 4 * 4 = 16 is missing from the area.
        c.boundary.rectangle(0, 0, 10, 10, 25);
        c.boundary.rectangle(3, 3, 7, 7, 10);
        cases.push_back(c);
    }
    for (hard_case &c : cases) {
        SCOPED_TRACE(c.name);
        boundary_mesh bm;
        ASSERT_EQ(bm.build(c.boundary, 3), 0);
        expect_conforming(bm);
        // The tolerance is relative for large areas, while the added 1 keeps it from vanishing for
        // small ones.
        EXPECT_NEAR(area_where(bm.mesh, false), c.inside_area, 1e-9 * (1.0 + c.inside_area));
    }
}

TEST(patch_mesh, nested_loops_give_three_regions)
{
    uv_boundary b;
    b.polygon(0, 0, 3, 40);
    b.polygon(0, 0, 1, 20);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 3), 0);
    patch_mesh *m = bm.mesh;
    // The same formula with radius 3, hence the factor 9: about 28.16 for the outer polygon and
    // 3.09 for the inner one, which leaves 25.07.
    const double outer = 40 * 0.5 * 9 * std::sin(2 * M_PI / 40), inner = 20 * 0.5 * std::sin(2 * M_PI / 20);
    EXPECT_NEAR(area_where(m, false), outer - inner, 1e-9);
    // The hole is flagged outside, like the band between the face and the
    // square.
    for (int32_t t = 1; t <= m->triangle_count; ++t) {
        const patch_triangle &tr = m->triangles[t];
        if (!tr.v[0]) continue;
        double cu = 0, cv = 0;
        for (int k = 0; k < 3; ++k) {
            cu += m->vertices[tr.v[k]].u / 3;
            cv += m->vertices[tr.v[k]].v / 3;
        }
        // The centroid is taken in scaled uv and has to be brought back to unscaled uv before it
        // is compared with the radii of the loops.
        const double r = std::hypot(cu * m->inv_su + m->inv_ou, cv * m->inv_sv + m->inv_ov);
        // The limits leave gaps around both loops, because a polygon lies slightly inside its
        // circle. The sides of the inner one come as near as 0.988 to the origin and those of the
        // outer one 2.991, so 0.9, 1.05, 2.9 and 3.05 are clear of them.
        if (r < 0.9) {
            EXPECT_TRUE(tr.flags & PATCH_TRIANGLE_OUTSIDE);
        }
        if (r > 1.05 && r < 2.9) {
            EXPECT_FALSE(tr.flags & PATCH_TRIANGLE_OUTSIDE);
        }
        if (r > 3.05) {
            EXPECT_TRUE(tr.flags & PATCH_TRIANGLE_OUTSIDE);
        }
    }
}

TEST(patch_mesh, internal_constraint_stays_inside_one_region)
{
    uv_boundary b;
    b.rectangle(0, 0, 1, 1, 4);
    // A polyline across the face flagged as not separating regions.
    const int32_t p = b.add(0.3, 0.5), q = b.add(0.7, 0.5);
    // Flag 1 makes this edge an internal constraint: it must exist in the mesh, but classification
    // may pass through it.
    b.edge(p, q, 1u);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 3), 0);
    patch_mesh *m = bm.mesh;
    expect_conforming(bm);
    // If the polyline were treated as a region border, part of the square could change sides and
    // the area would differ from 1.
    EXPECT_NEAR(area_where(m, false), 1.0, 1e-12);
    int marked = 0;
    for (int32_t t = 1; t <= m->triangle_count; ++t)
        for (int s = 0; s < 3; ++s)
            if (m->triangles[t].v[0] && m->triangles[t].mark[s] == PATCH_SIDE_INTERNAL) ++marked;
    // The constraint is one mesh edge and is marked once in each of the two triangles that share
    // it.
    EXPECT_EQ(marked, 2);
}

// The segments cross at (0.5, 0.5), where there is no vertex, so no triangulation of these points
// can hold both. Recovery has to report the failure and still leave a consistent mesh.
TEST(patch_mesh, two_crossing_constraints_cannot_both_be_restored)
{
    uv_boundary b;
    b.rectangle(0, 0, 1, 1, 1);
    const int32_t p = b.add(0.2, 0.5), q = b.add(0.8, 0.5), r = b.add(0.5, 0.2), s = b.add(0.5, 0.8);
    b.edge(p, q, 1u);
    b.edge(r, s, 1u);
    boundary_mesh bm;
    EXPECT_EQ(bm.build(b, 2), -1);
    EXPECT_EQ(check_mesh(bm.mesh), "");
}

TEST(patch_mesh, two_edges_restored_together)
{
    uv_boundary b;
    for (int i = 0; i < 30; ++i) b.add(std::fmod(i * 0.618034, 1.0), std::fmod(i * 0.414214, 1.0));
    const int32_t p = b.add(0.05, 0.5), q = b.add(0.95, 0.5), r = b.add(0.05, 0.9), s = b.add(0.95, 0.95);
    boundary_mesh bm;
    // No edges were given to the boundary, so insertion alone is run and the edges are recovered
    // by the direct call below.
    ASSERT_EQ(bm.build(b, 1), 0);
    // The ids returned by add count from 1 within the boundary. In the mesh they follow the four
    // corners of the square, hence the shift by 4.
    int32_t e1[2] = {p + 4, q + 4}, e2[2] = {r + 4, s + 4};
    int32_t failed = -1;
    ASSERT_EQ(patch_edge_recover(bm.mesh, e1, e2, 0, &failed), 0);
    EXPECT_EQ(failed, 0);
    int status = 0;
    EXPECT_GT(patch_find_edge_triangle(bm.mesh, e1[0], e1[1], &status), 0);
    EXPECT_GT(patch_find_edge_triangle(bm.mesh, e2[0], e2[1], &status), 0);
    EXPECT_EQ(check_mesh(bm.mesh), "");
}

TEST(patch_mesh, swaps_with_every_factor_off_follow_the_area_rule)
{
    uv_boundary b;
    b.add(0, 0);
    b.add(1, 1);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 0), 0);
    patch_mesh *m = bm.mesh;
    swap_criteria c;
    // Zeroing the criteria turns off the factors and modes, so only the fields set afterwards take
    // part in the decision.
    std::memset(&c, 0, sizeof(c));
    c.min_area = 1e-8;
    c.badness = triangle_badness_uv;
    int done = 0;
    // Triangle 1 holds the diagonal as side 1. After this swap it holds the new diagonal as side
    // 2, which is why the next call names another side.
    ASSERT_EQ(edge_swap(m, 1, 1, &c, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(check_mesh(m), "");
    // Circle mode with cocircular points: the circle test cannot refuse.
    c.circle_mode = 1;
    ASSERT_EQ(edge_swap(m, 1, 2, &c, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(check_mesh(m), "");
    // A marked side is never swapped.
    for (int s = 0; s < 3; ++s)
        if (m->neighbours[3 * 1 + s]) {
            // Only one side of triangle 1 has a neighbour in a mesh of two triangles, so the loop
            // finds the diagonal wherever the swap left it. Since done is still 1 here, the
            // expected 0 also shows that a refusal is written.
            m->triangles[1].mark[s] = 1;
            ASSERT_EQ(edge_swap(m, 1, s, &c, &done), 0);
            EXPECT_EQ(done, 0);
        }
}

TEST(patch_mesh, forced_swap_dissolves_a_quad_pair)
{
    uv_boundary b;
    b.add(0, 0);
    b.add(1, 1);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 0), 0);
    patch_mesh *m = bm.mesh;
    // The pair table is optional and has to be allocated before it is written.
    ASSERT_EQ(patch_mesh_triangle_array(m, PT_QUAD_PAIRS), 0);
    // Slot 3 * t + s names the partner of triangle t across side s. The link must be set from both
    // sides, and both copies of the side are marked as well.
    m->quad_pairs[3 * 1 + 1] = 2;
    m->quad_pairs[3 * 2 + 1] = 1;
    m->triangles[1].mark[1] = m->triangles[2].mark[1] = 1;
    ASSERT_EQ(patch_mesh_elements(m), 0);
    EXPECT_EQ(m->elements->quads, 1);
    EXPECT_EQ(m->elements->items[0].nodes, 4);
    int done = 0;
    // An ordinary swap refuses a marked side. The forced one goes ahead, so it must also clear the
    // pair links, which would otherwise refer to a side that no longer exists.
    ASSERT_EQ(edge_swap_forced(m, 1, 1, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(m->quad_pairs[3 * 1 + 1], 0);
    EXPECT_EQ(m->quad_pairs[3 * 2 + 1], 0);
    // The element list is a derived copy, so it has to be rebuilt before it shows that the quad
    // has become two triangles.
    ASSERT_EQ(patch_mesh_elements(m), 0);
    EXPECT_EQ(m->elements->quads, 0);
    EXPECT_EQ(m->elements->triangles, 2);
}

TEST(patch_mesh, collapse_and_compaction_keep_each_vertex_record)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 8);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 3), 0);
    patch_mesh *m = bm.mesh;
    // Vertices up to this id count as boundary and are protected from collapse. It must be set
    // before field vertices are added, or they would be protected too.
    m->boundary_vertex_count = m->vertex_count;
    // Two field vertices near the centre.
    const double uv1[2] = {0.0, 0.0}, uv2[2] = {0.05, 0.01}, x1[3] = {0, 0, 0}, x2[3] = {0.05, 0.01, 0};
    const int32_t f1 = m->vertex_count + 1, f2 = f1 + 1;
    ASSERT_EQ(patch_mesh_set_vertex(m, f1, uv1, x1, 0), 0);
    ASSERT_EQ(patch_mesh_set_vertex(m, f2, uv2, x2, 0), 0);
    insertion_request r;
    ASSERT_EQ(insertion_request_init(&r), 0);
    r.predicate = in_circumcircle;
    r.predicate_data = m;
    // The vertices go in one after the other, because the cavity of the second must be found in
    // the mesh that already holds the first.
    for (int32_t v : {f1, f2}) {
        r.vertex = v;
        int ok = 0;
        ASSERT_EQ(insertion_cavity(m, &r, 1e-6f, 1, &ok), 0);
        ASSERT_EQ(ok, 1);
        ASSERT_EQ(insertion_fill_cavity(m, &r), 0);
        m->vertices[v].flags |= PATCH_VERTEX_INSERTED;
    }
    insertion_request_free(&r);
    for (int32_t v = 5; v <= m->vertex_count; ++v) {
        // Each size record is tagged with the id of its vertex, so a record that ends up with the
        // wrong vertex after compaction can be recognised.
        m->sizes[v].s[0] = static_cast<float>(v);
        m->sizes[v].flags = PATCH_SIZE_KNOWN;
    }
    int done = 0;
    ASSERT_EQ(edge_collapse(m, 5, f1, nullptr, &done), 0);
    EXPECT_EQ(done, 0) << "a boundary vertex is never collapsed";
    // The first vertex is merged into the second: f1 disappears and f2 survives.
    ASSERT_EQ(edge_collapse(m, f1, f2, nullptr, &done), 0);
    ASSERT_EQ(done, 1);
    EXPECT_EQ(check_mesh(m), "");
    ASSERT_EQ(patch_mesh_compact(m), 0);
    // Of ids 13 and 14 only the survivor remains, and compaction moves it from 14 down to 13, so
    // the count equals f1 while the tag is still 14.
    EXPECT_EQ(m->vertex_count, f1);
    EXPECT_EQ(m->sizes[f1].s[0], static_cast<float>(f2)) << "the survivor keeps its own record";
    for (int32_t v = 5; v < f1; ++v) EXPECT_EQ(m->sizes[v].s[0], static_cast<float>(v));
    EXPECT_EQ(check_mesh(m), "");
    ASSERT_EQ(patch_mesh_elements(m), 0);
    EXPECT_EQ(m->elements->triangles, m->triangle_count);
    EXPECT_EQ(m->elements->quads, 0);
    for (int32_t t = 1; t <= m->triangle_count; ++t) {
        // Elements count from 0 and triangles from 1. After compaction there are no dead slots, so
        // triangle t corresponds directly to element t - 1.
        EXPECT_EQ(m->elements->items[t - 1].nodes, 3);
        EXPECT_EQ(m->elements->items[t - 1].v[0], m->triangles[t].v[0]);
    }
}

TEST(patch_mesh, improvement_keeps_the_mesh_valid)
{
    uv_boundary b;
    b.rectangle(0, 0, 3, 1, 12);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 3), 0);
    patch_mesh *m = bm.mesh;
    m->boundary_vertex_count = m->vertex_count;
    // This counts the live triangles both inside and outside, as a total that improvement must not
    // change.
    const int32_t outside_before = live_triangles(m);
    // The band between the face and the square is not part of the surface mesh, so improvement has
    // to leave its triangles alone. They are copied before the call for the comparison.
    std::vector<patch_triangle> outside;
    for (int32_t t = 1; t <= m->triangle_count; ++t)
        if (m->triangles[t].v[0] && (m->triangles[t].flags & PATCH_TRIANGLE_OUTSIDE)) outside.push_back(m->triangles[t]);
    ASSERT_EQ(patch_mesh_improve(m), 0);
    EXPECT_EQ(check_mesh(m), "");
    EXPECT_TRUE(edges_present(m));
    EXPECT_EQ(live_triangles(m), outside_before);
    size_t k = 0;
    for (int32_t t = 1; t <= m->triangle_count; ++t)
        if (m->triangles[t].v[0] && (m->triangles[t].flags & PATCH_TRIANGLE_OUTSIDE)) {
            ASSERT_LT(k, outside.size());
            // Compares the ids bytewise and in order, so even a rotation of the three vertices
            // within an outside triangle is reported.
            EXPECT_EQ(std::memcmp(m->triangles[t].v, outside[k].v, sizeof(outside[k].v)), 0);
            ++k;
        }
}

TEST(patch_mesh, smoothing_pulls_a_field_vertex_to_unit_lengths)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 6);
    boundary_mesh bm;
    // A target size of 1 matches a hexagon of radius 1, whose sides and spokes all measure 1 when
    // the field vertex is at the centre.
    bm.size = 1.0;
    ASSERT_EQ(bm.build(b, 3), 0);
    patch_mesh *m = bm.mesh;
    m->boundary_vertex_count = m->vertex_count;
    const double uv[2] = {0.3, 0.1}, xyz[3] = {0.3, 0.1, 0};
    const int32_t f = m->vertex_count + 1;
    ASSERT_EQ(patch_mesh_set_vertex(m, f, uv, xyz, 0), 0);
    insertion_request r;
    ASSERT_EQ(insertion_request_init(&r), 0);
    r.predicate = in_circumcircle;
    r.predicate_data = m;
    r.vertex = f;
    int ok = 0;
    ASSERT_EQ(insertion_cavity(m, &r, 1e-6f, 1, &ok), 0);
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(insertion_fill_cavity(m, &r), 0);
    m->vertices[f].flags |= PATCH_VERTEX_INSERTED;
    insertion_request_free(&r);
    // The modified arrays exist only after this call, so it must come before the marks are
    // written. They are released again at the end.
    ASSERT_EQ(improvement_arrays_alloc(m), 0);
    // Marking the triangles and vertices with the starting value of the counter makes the whole
    // mesh a candidate for the first pass.
    for (int32_t t = 1; t <= m->triangle_count; ++t) m->triangle_modified[t] = 1;
    for (int32_t v = 1; v <= m->vertex_count; ++v) m->vertex_modified[v] = 1;
    int32_t counter = 1, moves = 0;
    m->quad_pair_ratio = 1.1;
    ASSERT_EQ(vertex_smooth_pass(m, &counter, 1, 50, &moves), 0);
    EXPECT_GT(moves, 0);
    const double fu = m->vertices[f].u * m->inv_su + m->inv_ou, fv = m->vertices[f].v * m->inv_sv + m->inv_ov;
    // The start is about 0.316 from the centre. Only a shorter distance is required, since a pass
    // need not reach the centre exactly.
    EXPECT_LT(std::hypot(fu, fv), std::hypot(0.3, 0.1)) << "towards the centre, where all edges are 1";
    EXPECT_EQ(check_mesh(m), "");
    // Asked after the moves, the vertex's uv metric is the one at its new place.
    const vertex_metric *metric = nullptr;
    // The metric is kept per vertex, so a move has to invalidate it. The comparison uses exact
    // equality because a fresh evaluation at the same point runs the same arithmetic.
    ASSERT_EQ(patch_vertex_metric_get(m, f, &metric), 0);
    vertex_metric there = {0, 0, 0, 0};
    float size[9];
    const double at[2] = {m->vertices[f].u, m->vertices[f].v};
    ASSERT_EQ(patch_point_size_eval(m, m->point, at, &there, size), 0);
    EXPECT_EQ(metric->m11, there.m11);
    EXPECT_EQ(metric->m12, there.m12);
    EXPECT_EQ(metric->m22, there.m22);
    improvement_arrays_free(m);
}

TEST(patch_mesh, metric_of_a_degenerate_point_is_isotropic)
{
    patch_mesh *m = patch_mesh_new(nullptr);
    ASSERT_NE(m, nullptr);
    // A surface collapsed to one point: no regular derivatives anywhere.
    m->point->evaluate = [](const double *, double *xyz, double *su, double *sv, double *suu, double *suv,
                            double *svv, void *) {
        for (double *out : {xyz, su, sv, suu, suv, svv})
            if (out) out[0] = out[1] = out[2] = 0.0;
        return 0;
    };
    const float size[9] = {0.5f};
    vertex_metric metric = {0, 0, 0, 0};
    ASSERT_EQ(surface_point_uv_metric(m, m->point, size, &metric), 0);
    // With no derivatives to measure lengths by, the metric falls back to 1 / h^2 in both
    // directions: h = 0.5 gives 4.
    EXPECT_FLOAT_EQ(metric.m11, 4.0f);
    EXPECT_FLOAT_EQ(metric.m12, 0.0f);
    EXPECT_FLOAT_EQ(metric.m22, 4.0f);
    m->options |= PATCH_ANISOTROPIC;
    const float record[9] = {1, 0, 0, 0, 1, 0, 0.5f, 0.25f, 1};
    ASSERT_EQ(surface_point_uv_metric(m, m->point, record, &metric), 0);
    EXPECT_FLOAT_EQ(metric.m11, 1e30f);
    // Here the seventh value, 0.5 in the record above, is zero. Such a record is refused with an
    // error and does not produce an infinite metric.
    const float bad[9] = {1, 0, 0, 0, 1, 0, 0, 1, 1};
    EXPECT_EQ(surface_point_uv_metric(m, m->point, bad, &metric), -1);
    // With a tilted plane the isotropic metric follows the first fundamental form.
    plane tilted = {{0, 0, 0}, {2, 0, 0}, {0, 1, 1}};
    m->options &= ~PATCH_ANISOTROPIC;
    // The point must be moved after the surface is exchanged, so that it evaluates the plane and
    // does not go on with the zero derivatives of the collapsed surface.
    m->point->evaluate = plane_surface;
    m->point->evaluate_data = &tilted;
    surface_point_move(m->point, 0, 0);
    ASSERT_EQ(surface_point_uv_metric(m, m->point, size, &metric), 0);
    // The derivatives are (2, 0, 0) and (0, 1, 1), so the form is E = 4, F = 0, G = 2. Multiplied
    // by 1 / 0.5^2 = 4 this gives 16, 0 and 8.
    EXPECT_FLOAT_EQ(metric.m11, 16.0f);
    EXPECT_FLOAT_EQ(metric.m12, 0.0f);
    EXPECT_FLOAT_EQ(metric.m22, 8.0f);
    patch_mesh_free(m);
}

TEST(patch_mesh, segment_sampling)
{
    boundary_mesh bm;
    uv_boundary b;
    b.add(0, 0);
    b.add(10, 10);
    bm.size = 1.0;
    ASSERT_EQ(bm.build(b, 0), 0);
    patch_mesh *m = bm.mesh;
    m->sample_length = 0.6;
    m->parameter_tolerance = 0.0005;
    sample_list *list = sample_list_new(m->point);
    ASSERT_NE(list, nullptr);
    list->flags &= ~2u;
    sample_point a, c;
    std::memset(&a, 0, sizeof(a));
    std::memset(&c, 0, sizeof(c));
    a.size[0] = c.size[0] = 1.0f;
    a.uv[0] = m->vertices[5].u;
    a.uv[1] = m->vertices[5].v;
    // Shorter than the sample length: two samples.
    c = a;
    // Sample points carry scaled uv, so a distance in surface units is multiplied by su. The 3D
    // position is set separately and has to match.
    c.uv[0] += 0.3 * m->su;
    c.xyz[0] = 0.3;
    ASSERT_EQ(segment_sample(m, &a, &c, list), 0);
    EXPECT_EQ(list->count, 2);
    EXPECT_FLOAT_EQ(list->length[1], 0.3f);
    // Both ends at one 3D point: split once, the two halves appended.
    c = a;
    // The ends coincide in 3D but differ in uv, as on a closed surface, so the length alone would
    // say there is nothing to sample. One split adds a middle sample, which makes three.
    c.uv[0] += 0.3 * m->su;
    ASSERT_EQ(segment_sample(m, &a, &c, list), 0);
    EXPECT_EQ(list->count, 3);
    // A long segment is refined up to the first unit of length only.
    c = a;
    c.uv[0] += 8.0 * m->su;
    c.xyz[0] = 8.0;
    ASSERT_EQ(segment_sample(m, &a, &c, list), 0);
    EXPECT_GT(list->count, 3);
    // The lengths are cumulative from the first sample, so the last is the whole segment and the
    // sequence must not decrease.
    EXPECT_NEAR(list->length[list->count - 1], 8.0f, 1e-4);
    for (int32_t k = 1; k < list->count; ++k) EXPECT_GE(list->length[k], list->length[k - 1]);
    EXPECT_EQ(list->flags & 1u, 1u) << "splitting allowed again after the call";
    // Without a surface point no new sample can be evaluated, so the call must fail with -1.
    list->point = nullptr;
    EXPECT_EQ(segment_sample(m, &a, &c, list), -1);
    sample_list_free(list);
}

TEST(patch_mesh, boundary_stages_free_everything_when_memory_runs_out)
{
    // Taken before anything is built, as the reference for the leak check at the end.
    const int64_t live = norvane_alloc_test_live_blocks();
    uv_boundary b;
    b.polygon(0, 0, 1, 30);
    b.polygon(0, 0, 0.5, 10);
    const int64_t met = for_each_allocation_failure([&]() {
        // The mesh lives inside the callback, so its destructor runs after each attempt, including
        // those where build stopped halfway.
        boundary_mesh bm;
        const int status = bm.build(b, 3);
        // Only success or the out-of-memory status is acceptable: a failed allocation must not
        // surface as a different error.
        EXPECT_TRUE(status == 0 || status == -5) << status;
        if (status == 0) {
            EXPECT_EQ(check_mesh(bm.mesh), "");
        }
        // Returning true tells the driver that an attempt got through without a failure.
        return status == 0;
    });
    EXPECT_GT(met, 5);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

// Grid cells are counted from the origin of scaled uv with the boundary box's
// cell size (points beyond the last cell are clamped into it): the walks'
// start triangles, and so the triangle ids, depend on that numbering.
TEST(patch_mesh, point_grid_cells_count_from_the_scaled_origin)
{
    uv_boundary b;
    b.polygon(0, 0, 1, 40);
    boundary_mesh bm;
    ASSERT_EQ(bm.build(b, 0), 0);
    patch_mesh *m = bm.mesh;
    ASSERT_NE(m->grid_cells, nullptr);
    // The grid has the same number of cells in both directions, so one count serves for both the
    // clamping and the index i * g + j, in which u selects the row.
    const int32_t g = m->grid_nu;
    for (int32_t v = 5; v <= m->vertex_count; ++v) {
        const patch_vertex &p = m->vertices[v];
        // A point on the far side of the box divides to exactly g, one past the last cell, and is
        // brought back to g - 1.
        const int32_t i = std::min(g - 1, static_cast<int32_t>(std::floor(p.u / m->grid_w)));
        const int32_t j = std::min(g - 1, static_cast<int32_t>(std::floor(p.v / m->grid_h)));
        // The grid is emptied before each placement, so the result does not depend on which
        // vertices were placed in the same cell earlier.
        std::fill(m->grid_cells, m->grid_cells + static_cast<size_t>(g) * g, 0);
        point_grid_place(m, v);
        EXPECT_EQ(m->grid_cells[i * g + j], v) << "vertex " << v;
    }
}

namespace {

// A Delaunay triangulation of 300 scattered points with every third free
// side swapped where the swap keeps the pair valid: sides to swap back.
void scrambled_points(boundary_mesh &bm)
{
    uv_boundary b;
    for (int i = 0; i < 300; ++i) b.add(std::fmod(i * 0.618034, 1.0), std::fmod(i * 0.414214, 1.0));
    ASSERT_EQ(bm.build(b, 1), 0);
    patch_mesh *m = bm.mesh;
    swap_criteria c;
    std::memset(&c, 0, sizeof(c));
    c.min_area = 1e-8;
    c.badness = triangle_badness_uv;
    int32_t swapped = 0;
    // Only side 0 of each third triangle is tried, which spreads the swaps over the mesh. The mesh
    // changes during the loop, but a swap reuses the two triangle ids.
    for (int32_t t = 1; t <= m->triangle_count; t += 3) {
        if (!m->triangles[t].v[0] || !m->neighbours[3 * t]) continue;
        int done = 0;
        ASSERT_EQ(edge_swap(m, t, 0, &c, &done), 0);
        swapped += done;
    }
    // These checks guard against a vacuous result: the sweeps need a valid mesh that really has
    // sides to repair. The ASSERT macros return from the enclosing function, so this helper must
    // return void.
    ASSERT_GT(swapped, 20);
    ASSERT_EQ(check_mesh(m), "");
    ASSERT_FALSE(delaunay(m));
}

}  // namespace

// The sweeps try each side once per sweep: when they end, no side is left
// that the operator would still swap, tried from either triangle.
TEST(patch_mesh, metric_delaunay_sweep_leaves_no_side_to_swap)
{
    boundary_mesh bm;
    scrambled_points(bm);
    patch_mesh *m = bm.mesh;
    ASSERT_EQ(swap_sweep(m, 1), 0);
    EXPECT_EQ(check_mesh(m), "");
    EXPECT_TRUE(delaunay(m));
    swap_criteria c;
    std::memset(&c, 0, sizeof(c));
    c.min_area = 1e-8;
    c.badness = triangle_badness_uv;
    // A refused swap changes nothing, so as long as done stays 0 the whole loop looks at the mesh
    // exactly as the sweep left it.
    for (int32_t t = 1; t <= m->triangle_count; ++t)
        for (int s = 0; s < 3; ++s) {
            if (!m->triangles[t].v[0] || !m->neighbours[3 * t + s]) continue;
            int done = 0;
            ASSERT_EQ(edge_swap_metric_delaunay(m, t, s, &c, &done), 0);
            EXPECT_EQ(done, 0) << t << " " << s;
        }
}

// The optimising pass tries each side once per pass: when the passes end, no
// side is left that the pass would still swap, tried from either triangle.
TEST(patch_mesh, optimising_swap_pass_leaves_no_side_to_swap)
{
    boundary_mesh bm;
    scrambled_points(bm);
    patch_mesh *m = bm.mesh;
    // The pass and the checks below step across sides through the neighbour table, so it has to be
    // current first.
    ASSERT_EQ(patch_mesh_adjacency(m), 0);
    swap_criteria c;
    std::memset(&c, 0, sizeof(c));
    // The same criteria go to the pass and to the single swaps afterwards. With other values the
    // final check could find swaps that the pass was never asked to make.
    c.threshold = 3.0;
    c.force = 150.0;
    c.quality_factor = 1.001;
    c.chordal_factor = 1.001;
    c.length_factor = 1.001;
    c.min_area = 1e-8;
    c.badness = triangle_badness_3d;
    ASSERT_EQ(improvement_arrays_alloc(m), 0);
    // The whole mesh is marked as modified with the counter's starting value, so no triangle is
    // left out of the first pass.
    for (int32_t t = 1; t <= m->triangle_count; ++t) m->triangle_modified[t] = 1;
    for (int32_t v = 1; v <= m->vertex_count; ++v) m->vertex_modified[v] = 1;
    int32_t counter = 1, swaps = 0;
    ASSERT_EQ(edge_swap_pass(m, &c, &counter, 1, 300, &swaps), 0);
    // Shows that the pass had work to do, without which the check for leftover swaps would say
    // little.
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(check_mesh(m), "");
    for (int32_t t = 1; t <= m->triangle_count; ++t)
        for (int s = 0; s < 3; ++s) {
            if (!m->triangles[t].v[0] || !m->neighbours[3 * t + s]) continue;
            int done = 0;
            // Each inner side is tried twice, once from each of its triangles, so a decision that
            // depended on the starting triangle would show up here.
            ASSERT_EQ(edge_swap_optimise(m, t, s, &c, &done), 0);
            EXPECT_EQ(done, 0) << t << " " << s;
        }
    improvement_arrays_free(m);
}
