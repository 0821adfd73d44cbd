// The background map of the classic later passes on hand-built backgrounds:
// the physical map by hphy_flag with good, wrong-kind and short size files,
// one-segment and imported curves, surface gradation ("p1", "q1.0" with a
// degenerate quadrangle, "q2.0" refused), two parallel plates graded through
// the volume (with the fallback when the points cannot be meshed), the
// file-based volume gradation, volume proximity, the periodic equalisation,
// the anisotropic gradation, and a walk over the allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/mesh.h"
#include "support/background_fixture.h"
#include "support/models.h"
#include "support/test_util.h"

namespace {

using nvtest::grid_patch;
using nvtest::point3;

constexpr int32_t n = 11;       // points per side of every grid
// With n = 11 a plate has 121 vertices and 10 x 10 cells, so neighbouring grid points on a unit
// plate lie 0.1 apart. Many distances below rest on that step.
constexpr int32_t grid = n * n;

grid_patch plate(double z, const char *element = "p1")
{
    return {n, [z](double u, double v) { return point3{u, v, z}; }, element};
}

// Each test fills the background and its settings, runs init_mesh_disc on the context w and reads
// the sizes back from w->tvs_glo.backmap. The temporary directory receives the size and mesh
// files, so tests do not see each other's files.
struct background : nvtest::background_fixture {
    nvtest::temp_dir dir;

    // Two parallel plates `gap` apart, sizes by hphy_flag 4 from `sizes`
    // (plate 1 then plate 2), settings finished for the unit box.
    void plates(double gap, double size1, double size2, int32_t extra = 0, const char *element = "p1")
    {
        // The background has to exist before the lines below, which read maxps and first[2] to
        // size and fill the map.
        ASSERT_TRUE(build_background({plate(0.0, element), plate(gap, element)}, extra));
        tvw_tvs_glo &g = w->tvs_glo;
        g.diagonal = std::sqrt(3.0);
        w->tvsenv.hphymax = 10.0;
        compute_env(w);
        w->tvsenv.hphy_flag = 4;
        // Vertices are numbered from 1, so the map has maxps + 1 slots and slot 0 stays unused.
        // backmap is read with the same numbering.
        g.sizemap = static_cast<double *>(norvane_calloc(g.maxps + 1, sizeof(double)));
        ASSERT_NE(g.sizemap, nullptr);
        // Every vertex from first[2] on gets size2, so a test that asks for extra vertices needs
        // no separate fill for them.
        for (int32_t i = 1; i <= g.maxps; ++i) g.sizemap[i] = i < first[2] ? size1 : size2;
        w->tvsenv.gradation_iterations = 2;
        w->env.gradation = 1.2;
        // The directory prefix must end in a slash because the case name is appended to it.
        // Together they give names such as case.back.bb inside dir, the names under which the
        // tests write their input files.
        std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.path.c_str());
        std::snprintf(w->tvsenv.prefix, sizeof w->tvsenv.prefix, "case");
    }
    double size(int32_t is, int32_t i, int32_t j) const { return w->tvs_glo.backmap[vertex(is, n, i, j)]; }
    std::pair<double, double> range(int32_t is) const
    {
        // Only the grid points of the plate are scanned, not extra vertices. Starting from +1e300
        // and -1e300 lets the first value replace both bounds.
        double lo = 1e300, hi = -1e300;
        for (int32_t k = 0; k < grid; ++k) {
            lo = std::min(lo, w->tvs_glo.backmap[first[is] + k]);
            hi = std::max(hi, w->tvs_glo.backmap[first[is] + k]);
        }
        return {lo, hi};
    }
    void write(const std::string &name, const std::string &text) { std::ofstream(dir.file(name)) << text; }
    // A size file of `count` values (the k-th value 0.1 k) of kind `kind`.
    std::string size_file(int32_t count, int32_t kind)
    {
        // The last header number is the kind the reader checks: hphy_flag 3 expects 2, one value
        // per vertex, and hphy_flag 5 expects 1, one value per triangle.
        std::string s = "3 1 " + std::to_string(count) + " " + std::to_string(kind) + "\n";
        // Value k is 0.01 k, so a size found in the map tells which entry of the file it came
        // from. Six decimals are enough to write these values exactly.
        for (int32_t k = 1; k <= count; ++k) s += std::to_string(0.01 * k) + "\n";
        return s;
    }
    // The largest log-growth of the edges of the plates' triangles.
    double worst_growth(int32_t is) const
    {
        // The vertices are read in triples, so this holds for triangle patches only. F starts at 0
        // but contains patch vertex numbers from 1, which iglops turns into background numbers for
        // backmap.
        const tsmo_patch &B = w->tvs_glo.BACKTC2D[is];
        double x = 0;
        for (int32_t t = 1; t <= B.ms2d.ne; ++t)
            for (int k = 0; k < 3; ++k) {
                const int32_t a = B.iglops[B.ms2d.F[3 * (t - 1) + k]];
                const int32_t b = B.iglops[B.ms2d.F[3 * (t - 1) + (k + 1) % 3]];
                const double ha = w->tvs_glo.backmap[a], hb = w->tvs_glo.backmap[b];
                const double H = std::max(ha, hb), h = std::min(ha, hb), r = H / h;
                // Equal sizes would give 0/0 below, since both r - 1 and log(r) vanish. Such an
                // edge has no growth to measure anyway.
                if (r < 1.000001) continue;
                const double L = tvs_vertex_distance(w, a, b);
                // L (r - 1) / (H log r) is the edge length counted in elements when the size goes
                // geometrically from h to H. Example: h = 0.1, H = 0.12, L = 0.1 give r = 1.2, log
                // r = 0.1823 and a length of 0.914, so the growth is 0.1994. That exceeds log(1.2)
                // + 0.001 = 0.1833, and the tests would reject the edge.
                x = std::max(x, std::log(r) / ((r - 1) / H / std::log(r) * L));
            }
        return x;
    }
};

TEST_F(background, physical_map_by_hphy_flag_and_size_files)
{
    plates(1.0, 0.3, 0.3);
    // Without gradation passes the map keeps the values its source gives, so the table can name
    // exact sizes.
    w->tvsenv.gradation_iterations = 0;
    const int32_t NP = w->tvs_glo.maxps;
    // Two plates, two triangles per cell, 10 x 10 cells: 400 triangles.
    const int32_t triangles = 2 * 2 * (n - 1) * (n - 1);
    // first and last are the sizes expected at background vertices 1 and NP. They are not looked
    // at when status is not zero, so the failing rows hold 0 there.
    struct row {
        int32_t flag;
        std::string file, text;
        int32_t status;
        std::string error;
        double first, last;
    };
    // With hphy_flag 5 the file has one value per triangle while the map has one per vertex. The
    // expected last size is that of triangle 399, 3.99, not that of triangle 400, 4.00: the
    // smaller value wins at a shared vertex.
    const row rows[] = {
        {0, "", "", 0, "", 1e38, 1e38},
        {1, "", "", 0, "", w->tvsenv.hphydef, w->tvsenv.hphydef},
        {4, "", "", 0, "", 0.3, 0.3},
        {3, "case.back.bb", size_file(NP, 2), 0, "", 0.01, 0.01 * NP},
        {3, "case.back.bb", size_file(NP, 1), 4, "typec 1 != 2\n", 0, 0},
        {3, "case.back.bb", size_file(NP - 1, 2), 4,
         "init_mesh_disc: number of points in " + dir.file("case.back.bb") + " = " + std::to_string(NP - 1) + " < " +
             std::to_string(NP) + "\n",
         0, 0},
        {5, "case.bb", size_file(triangles, 1), 0, "", 0.01, 0.01 * (triangles - 1)},
        {5, "case.bb", size_file(triangles, 2), 4, "typec 2 != 1\n", 0, 0},
        {5, "case.bb", size_file(triangles - 1, 1), 4,
         "number of triangles in background mesh " + std::to_string(triangles) + " > in metricmap " +
             std::to_string(triangles - 1) + "\n",
         0, 0},
        {6, "", "", 4, "init_mesh_disc: hphy_flag 6\n", 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.flag) + " " + r.error);
        if (!r.file.empty()) write(r.file, r.text);
        // All rows share one context, so the error of a refused row has to be cleared or it would
        // still be there when the next row is checked.
        tvw_clear_error(w);
        w->tvsenv.hphy_flag = r.flag;
        init_mesh_disc(w);
        ASSERT_EQ(w->err.status, r.status);
        if (r.status) {
            EXPECT_EQ(std::string(w->err.text), r.error);
            continue;
        }
        EXPECT_EQ(w->sizes.backmap_count, NP);
        // The tolerance is relative because the expected sizes run from 0.01 to 1e38, where an
        // absolute 1e-9 would mean nothing.
        EXPECT_NEAR(w->tvs_glo.backmap[1], r.first, 1e-9 * r.first);
        EXPECT_NEAR(w->tvs_glo.backmap[NP], r.last, 1e-9 * r.last);
        for (int32_t i = 1; i <= NP; ++i) EXPECT_GT(w->tvs_glo.backmap[i], 0.0);
    }
}

// A one-segment curve lowers its ends to its length, never below hgeomin;
// an imported curve gives its sizes, which gradation keeps.
TEST_F(background, one_segment_and_imported_curves)
{
    plates(1.0, 1.0, 1.0);
    tvw_tvs_glo &g = w->tvs_glo;
    w->tvsenv.size_computation = 1;
    // The curve set from the fixture is released first, then replaced by one with room for three
    // curves, numbered from 1.
    tsmo_patch_free(w, &g.BACKC3D);
    tsmo_patch_init(w, &g.BACKC3D, 3);
    ASSERT_EQ(w->err.status, 0);
    // Fills curve c from plain lists. The curve arrays count from 1, hence np + 1 slots and the
    // shift by one in the copies. A non-empty carte marks the curve as imported and supplies its
    // sizes.
    auto curve = [&](int32_t c, std::vector<int32_t> vertices, std::vector<double> s3d, std::vector<double> carte) {
        tsmo_curve &t = g.BACKC3D.TC[c];
        t.np = static_cast<int32_t>(vertices.size());
        t.iglopc = static_cast<int32_t *>(norvane_calloc(t.np + 1, sizeof(int32_t)));
        t.s3d = static_cast<double *>(norvane_calloc(t.np + 1, sizeof(double)));
        ASSERT_TRUE(t.iglopc && t.s3d);
        for (int32_t j = 1; j <= t.np; ++j) t.iglopc[j] = vertices[j - 1], t.s3d[j] = s3d[j - 1];
        if (carte.empty()) return;
        t.given = 1;
        t.carte = static_cast<double *>(norvane_calloc(t.np + 1, sizeof(double)));
        ASSERT_NE(t.carte, nullptr);
        for (int32_t j = 1; j <= t.np; ++j) t.carte[j] = carte[j - 1];
    };
    const int32_t a = vertex(1, n, 0, 0), b = vertex(1, n, 1, 0), c = vertex(1, n, 5, 5), d = vertex(1, n, 6, 5);
    // One segment of length 0.1 between vertices of size 1.0: both ends should come down to 0.1.
    curve(1, {a, b}, {0, 0.1}, {});
    // A length of 1e-6 would ask for a size below hgeomin, so this curve tests the lower bound.
    curve(2, {c, d}, {0, 1e-6}, {});
    const int32_t e = vertex(2, n, 0, 0), f = vertex(2, n, 1, 0), h = vertex(2, n, 2, 0);
    curve(3, {e, f, h}, {0, 0.1, 0.2}, {0.05, 0.06, 0.07});
    w->tvsenv.gradation_iterations = 0;
    w->tvsenv.hphy_flag = 1;
    w->tvsenv.hphydef = 1.0;
    init_mesh_disc(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_DOUBLE_EQ(g.backmap[a], 0.1);
    EXPECT_DOUBLE_EQ(g.backmap[b], 0.1);
    EXPECT_DOUBLE_EQ(g.backmap[c], w->tvsenv.hgeomin);
    EXPECT_DOUBLE_EQ(g.backmap[e], 0.05);
    EXPECT_DOUBLE_EQ(g.backmap[h], 0.07);
    // The flag marks vertices whose size was imported. Vertex a was lowered by its curve as well,
    // but it is not fixed, so its flag stays 0.
    EXPECT_EQ(g.backflags[f], 1);
    EXPECT_EQ(g.backflags[a], 0);
    // graded: the imported sizes stay, the sizes around them fall
    w->tvsenv.gradation_iterations = 2;
    // The second run starts again from hphydef and the same curves, so its result does not build
    // on the first map.
    init_mesh_disc(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_DOUBLE_EQ(g.backmap[e], 0.05);
    EXPECT_DOUBLE_EQ(g.backmap[f], 0.06);
    // This vertex is one grid step from e, whose size is fixed at 0.05. Starting from 1.0, it can
    // only get below 0.5 through the gradation.
    EXPECT_LT(size(2, 0, 1), 0.5);
    EXPECT_LE(worst_growth(2), std::log(1.2) + 0.001);
    EXPECT_LE(worst_growth(1), std::log(1.2) + 0.001);
}

TEST_F(background, surface_gradation_by_element_type)
{
    for (const char *element : {"p1", "q1.0"}) {
        SCOPED_TRACE(element);
        plates(1.0, 1.0, 1.0, 0, element);
        tvw_tvs_glo &g = w->tvs_glo;
        // A single small size in the centre of plate 1 is the only source of gradation; everything
        // else starts at 1.0.
        g.sizemap[vertex(1, n, 5, 5)] = 0.01;
        if (element[0] == 'q') {
            // a quadrangle with two coincident consecutive vertices counts as
            // the triangle of the other three
            tsmo_patch &B = g.BACKTC2D[1];
            B.ms2d.F[1] = B.ms2d.F[0];
        }
        init_mesh_disc(w);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_DOUBLE_EQ(size(1, 5, 5), 0.01);
        // One step of 0.1 away from a size of 0.01, the growth bound of worst_growth allows about
        // 0.03, so 0.1 leaves a wide margin for both element types.
        EXPECT_LT(size(1, 5, 6), 0.1);
        EXPECT_LT(size(1, 0, 0), 1.0);
        EXPECT_DOUBLE_EQ(range(2).first, 1.0);  // no surface edge reaches the other plate
        if (element[0] == 'p') {
            EXPECT_LE(worst_growth(1), std::log(1.2) + 0.001);
        }
        // The next element type gets a new context. The defaults must be set again, and
        // kv2d_settings_from_tvs comes last because it carries tvs settings over the kv2d
        // defaults. The reference g points into the closed context and must not be used from here
        // on.
        close();
        ASSERT_TRUE(open());
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
    }
    plates(1.0, 1.0, 1.0, 0, "q2.0");
    init_mesh_disc(w);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_EQ(std::string(w->err.text), "gradate_surf: unknown element 'q2.0'\n");
    // the line mesher's curve sizes: a missing service names itself, a
    // failing one is code 97
    services.use_deprecated_lineic_mesher = 0;
    tvw_clear_error(w);
    init_mesh_disc(w);
    // The element is still "q2.0", which the surface gradation refuses with code 4. Getting code 1
    // here shows that the curve sizes are imposed before the surface is graded.
    EXPECT_EQ(w->err.status, 1);
    EXPECT_EQ(std::string(w->err.text), "tarnel_impose_curve_sizes: missing service\n");
    services.impose_curve_sizes = [](void *, tvw *) { return -1; };
    tvw_clear_error(w);
    init_mesh_disc(w);
    EXPECT_EQ(w->err.status, 97);
}

// Two parallel plates: the volume gradation lowers the far plate; when the
// points cannot be meshed, the surface gradation alone runs.
TEST_F(background, volume_gradation_lowers_the_far_plate)
{
    plates(0.1, 0.01, 1.0);
    w->sizes.volume_gradation = 1.2;
    init_mesh_disc(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // The fine plate is the source and must keep its 0.01 exactly, while the coarse plate, 0.1
    // away, falls from 1.0 but stays above 0.01.
    EXPECT_DOUBLE_EQ(range(1).second, 0.01);
    EXPECT_LT(range(2).second, 0.5);
    EXPECT_GT(range(2).first, 0.01);
    close();
    ASSERT_TRUE(open());
    tvs_set_defaults(w);
    kv2d_set_defaults(w);
    kv2d_settings_from_tvs(w);
    w->env.verb = 0;
    // The one extra vertex belongs to neither grid; it is there to be spoiled below without
    // touching the plates.
    plates(0.1, 0.01, 1.0, 1);
    const double nan = std::nan("");
    // Coordinates start at 0 with three per vertex, so the last vertex begins at 3 (maxps - 1).
    // With NaN there, the point set cannot be meshed.
    for (int k = 0; k < 3; ++k) w->tvs_glo.vertices_xyz[3 * (w->tvs_glo.maxps - 1) + k] = nan;
    w->sizes.volume_gradation = 1.2;
    init_mesh_disc(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_TRUE(out.sent("UNABLE TO PROCESS VOLUMIC GRADATION\n"));
    // Each plate has a uniform size, so the surface gradation that runs instead has nothing to
    // lower and plate 2 keeps 1.0. The status stays 0: the fallback is reported by a message, not
    // as an error.
    EXPECT_DOUBLE_EQ(range(2).second, 1.0);
}

// A free wire standing on a plate: its points join the volume gradation as
// extra vertices and get their graded sizes back; without the wire services
// the gradation fails naming them.
struct standing_wire {
    // Slot 0 is unused, so the point number is the index. The service functions below get this
    // object through the user pointer, which is how graded sizes come back to the test.
    std::vector<double> sizes = std::vector<double>(6, 1.0);  // points 1..5
    int32_t end_vertex = 0;  // background vertex of the first end
    static standing_wire *of(void *user) { return static_cast<standing_wire *>(user); }
    static int32_t count(void *, int32_t) { return 5; }
    static int point(void *user, int32_t, int32_t j, double xyz[3], double *size)
    {
        // The points stand above the plate's centre at heights 0.1 to 0.5.
        xyz[0] = 0.5, xyz[1] = 0.5, xyz[2] = 0.1 * j;
        *size = of(user)->sizes[j];
        return 0;
    }
    static int32_t end(void *, int32_t, int32_t e) { return 100 + e; }
    // Only the first end, id 100, can be tied to a background vertex. The answer 0 means that the
    // point has none and enters the gradation as an extra vertex.
    static int32_t vertex(void *user, int32_t id) { return id == 100 ? of(user)->end_vertex : 0; }
    static int set(void *user, int32_t, int32_t j, double size)
    {
        of(user)->sizes[j] = size;
        return 0;
    }
};

TEST_F(background, volume_gradation_grades_the_free_wires)
{
    // The second plate is 2.0 away, so every wire point is closer to plate 1, and the sizes should
    // not decrease from point 1 to point 5.
    plates(2.0, 0.01, 0.01);
    standing_wire wire;
    services.use_deprecated_lineic_mesher = 0;
    services.free_wire_count = 1;
    // The two curve services succeed without doing anything. They are needed so that the run gets
    // as far as the volume gradation, where the wire services are first missed.
    services.impose_curve_sizes = [](void *, tvw *) { return 0; };
    services.set_hphyc_lines = [](void *, tvw *) { return 0; };
    services.line_user = &wire;
    w->sizes.volume_gradation = 1.2;
    init_mesh_disc(w);
    EXPECT_EQ(w->err.status, 1);
    EXPECT_EQ(std::string(w->err.text), "vol_grad_surface_mesh: the free wire services are missing\n");
    services.wire_point_count = standing_wire::count;
    services.wire_point = standing_wire::point;
    services.wire_end_point = standing_wire::end;
    services.point_background_vertex = standing_wire::vertex;
    services.set_wire_point_size = standing_wire::set;
    tvw_clear_error(w);
    init_mesh_disc(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    for (int32_t j = 1; j <= 5; ++j) {
        EXPECT_LT(wire.sizes[j], 1.0) << j;
        if (j > 1) {
            EXPECT_GE(wire.sizes[j], wire.sizes[j - 1]) << j;
        }
    }
    // a first end on the plate's centre vertex is that vertex
    wire.sizes.assign(6, 1.0);
    wire.end_vertex = vertex(1, n, 5, 5);
    init_mesh_disc(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_DOUBLE_EQ(wire.sizes[1], 1.0);  // not an extra vertex: not written
    EXPECT_LT(wire.sizes[2], 1.0);
    // A negative vertex number is neither "none" nor a vertex, and the stage must refuse it.
    wire.end_vertex = -1;
    init_mesh_disc(w);
    EXPECT_EQ(w->err.status, 1);
}

// hphy_flag 3: the map of the size file graded along the box mesh file.
TEST_F(background, file_based_volume_gradation)
{
    plates(0.1, 1.0, 1.0);
    const int32_t NP = w->tvs_glo.maxps;
    write("case.back.bb", size_file(NP, 2));
    w->tvsenv.hphymin = 1e-3;
    w->tvsenv.hphy_flag = 3;
    auto box = [&](int32_t points) {
        std::string s = "MeshVersionFormatted 1\nDimension 3\nVertices\n" + std::to_string(points) + "\n";
        for (int32_t i = 0; i < points; ++i) {
            // The min keeps the read inside the coordinate array should a caller ask for more than
            // NP points.
            const double *p = w->tvs_glo.vertices_xyz + 3 * std::min(i, NP - 1);
            s += std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " 0\n";
        }
        // one tetrahedron per column of the plates
        s += "Tetrahedra\n" + std::to_string(grid - n - 1) + "\n";
        // Tetrahedron k joins k, k + 1 and k + 11 of plate 1 to vertex 121 + k of plate 2. The
        // last one, k = 109, uses vertex 230 at most, so its numbers also exist in the file with
        // NP - 1 points and only the point count is wrong there.
        for (int32_t k = 1; k <= grid - n - 1; ++k)
            s += std::to_string(k) + " " + std::to_string(k + 1) + " " + std::to_string(k + n) + " " +
                 std::to_string(grid + k) + " 1\n";
        return s + "End\n";
    };
    write("case.back.noboiteb.mesh", box(NP - 1));
    init_mesh_disc(w);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_EQ(std::string(w->err.text),
              "gradate_vol: number of points " + std::to_string(NP - 1) + " != " + std::to_string(NP) + "\n");
    // A refused box mesh must leave the map as the size file gave it, value 0.01 i at vertex i.
    for (int32_t i = 1; i <= NP; ++i) EXPECT_NEAR(w->tvs_glo.backmap[i], 0.01 * i, 1e-9) << i;
    write("case.back.noboiteb.mesh", box(NP));
    tvw_clear_error(w);
    init_mesh_disc(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // Vertex 122 starts at 1.22 and shares the first tetrahedron with vertices 1, 2 and 12, of
    // sizes 0.01, 0.02 and 0.12, so it has to come down.
    EXPECT_LT(w->tvs_glo.backmap[grid + 1], 0.01 * (grid + 1));
    EXPECT_FALSE(nvtest::read_file(dir.file("case-metricmap.bb")).empty());
}

// Proximity at gap 0.1: about 0.1 x ratio on both plates, never below hgeomin.
TEST_F(background, volume_proximity_of_two_plates)
{
    // Gap 0.1 times ratio 0.5 gives 0.05. The first hgeomin lies below that and has no effect; the
    // second, 0.07, takes over as the result.
    for (double hgeomin : {1e-4, 0.07}) {
        SCOPED_TRACE(hgeomin);
        plates(0.1, 1.0, 1.0);
        w->tvsenv.gradation_iterations = 0;
        w->use_volume_proximity = 1;
        w->volume_proximity_ratio = 0.5;
        w->tvsenv.hgeomin = hgeomin;
        init_mesh_disc(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        for (int32_t is = 1; is <= 2; ++is) {
            EXPECT_NEAR(range(is).first, std::max(0.05, hgeomin), 0.005);
            EXPECT_NEAR(range(is).second, std::max(0.05, hgeomin), 0.005);
        }
        close();
        ASSERT_TRUE(open());
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
    }
}

// Two plates in one periodic class: equal sizes at every position after
// the stage, graded or not.
TEST_F(background, periodic_faces_get_equal_sizes)
{
    for (int32_t iterations : {0, 2}) {
        SCOPED_TRACE(iterations);
        plates(1.0, 1.0, 1.0);
        tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < n; ++i) {
                // Plate 1 varies along i and plate 2 along j, so the two plates disagree wherever
                // i and j differ. At (3, 7) they hold 0.35 and 0.75, and the class must settle on
                // 0.35.
                g.sizemap[vertex(1, n, i, j)] = 0.05 + 0.1 * i;
                g.sizemap[vertex(2, n, i, j)] = 0.05 + 0.1 * j;
            }
        // Classes count from 1: the members of class c are entries start[c] to start[c + 1] - 1.
        // Here class 1 takes entries 0 and 1, faces 1 and 2, and start[0] is filler.
        static const int32_t start[] = {0, 0, 2}, members[] = {1, 2};
        services.has_periodicity = 1;
        services.face_classes = {1, start, members, nullptr};
        w->tvsenv.gradation_iterations = iterations;
        init_mesh_disc(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text << w->err.line;
        for (int32_t k = 0; k < grid; ++k) EXPECT_DOUBLE_EQ(g.backmap[first[1] + k], g.backmap[first[2] + k]) << k;
        // The exact value is known only without gradation; after it the plates must still agree,
        // but the size may be lower.
        if (iterations == 0) {
            EXPECT_DOUBLE_EQ(size(1, 3, 7), 0.35);
        }
        services = {};
        services.use_deprecated_lineic_mesher = 1;
        close();
        ASSERT_TRUE(open());
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
    }
}

// Two curves of one periodic edge class, the second reversed: position j
// of the first meets position np - j + 1 of the second.
TEST_F(background, periodic_curves_get_equal_sizes_along_their_orientation)
{
    plates(1.0, 1.0, 1.0);
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch_free(w, &g.BACKC3D);
    tsmo_patch_init(w, &g.BACKC3D, 2);
    ASSERT_EQ(w->err.status, 0);
    const double sizes[2][3] = {{0.1, 0.5, 0.9}, {0.3, 0.3, 0.3}};
    for (int32_t c = 1; c <= 2; ++c) {
        tsmo_curve &t = g.BACKC3D.TC[c];
        t.np = 3;
        t.iglopc = static_cast<int32_t *>(norvane_calloc(4, sizeof(int32_t)));
        ASSERT_NE(t.iglopc, nullptr);
        for (int32_t j = 1; j <= 3; ++j) {
            // Curve c runs along the first row of plate c, through its grid points 0, 1 and 2.
            t.iglopc[j] = vertex(c, n, j - 1, 0);
            g.sizemap[t.iglopc[j]] = sizes[c - 1][j - 1];
        }
    }
    static const int32_t start[] = {0, 0, 2}, members[] = {1, 2}, orientation[] = {1, -1};
    services.has_periodicity = 1;
    services.edge_classes = {1, start, members, orientation};
    w->tvsenv.gradation_iterations = 0;
    init_mesh_disc(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // The pairs are (0.1, 0.3), (0.5, 0.3) and (0.9, 0.3), with minima 0.1, 0.3 and 0.3. Curve 2
    // holds the same minima in reverse order.
    const double expected[2][3] = {{0.1, 0.3, 0.3}, {0.3, 0.3, 0.1}};
    for (int32_t c = 1; c <= 2; ++c)
        for (int32_t j = 1; j <= 3; ++j) EXPECT_DOUBLE_EQ(size(c, j - 1, 0), expected[c - 1][j - 1]) << c << " " << j;
}

// Two CAD points inside the plates in one periodic point class: both get
// the smaller size.
TEST_F(background, periodic_points_get_the_smaller_size)
{
    plates(1.0, 1.0, 1.0);
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= 2; ++is) {
        tsmo_patch &S = g.TSMO[is];
        S.np = 1;
        S.internes_refp = static_cast<int32_t *>(norvane_calloc(2, sizeof(int32_t)));
        ASSERT_NE(S.internes_refp, nullptr);
        // The references become 7 and 8, the numbers listed as members of the point class below.
        S.internes_refp[1] = 6 + is;  // the first interior point of the patch
    }
    g.sizemap[vertex(1, n, 0, 0)] = 0.4;
    g.sizemap[vertex(2, n, 0, 0)] = 0.2;
    static const int32_t start[] = {0, 0, 2}, members[] = {7, 8};
    services.has_periodicity = 1;
    services.point_classes = {1, start, members, nullptr};
    w->tvsenv.gradation_iterations = 0;
    init_mesh_disc(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_DOUBLE_EQ(size(1, 0, 0), 0.2);
    EXPECT_DOUBLE_EQ(size(2, 0, 0), 0.2);
    // The neighbouring vertex keeps 1.0: a point class changes its own points and nothing around
    // them.
    EXPECT_DOUBLE_EQ(size(1, 1, 0), 1.0);
}

// The core mesh of a quadrangle background: two triangles per quadrangle,
// reversed on a patch against its face.
TEST_F(background, core_mesh_of_a_quadrangle_background)
{
    plates(0.1, 1.0, 1.0, 0, "q1.0");
    w->tvs_glo.TSMO[2].surforient = -1;
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(tvs_mesh_to_core_mesh(w, mesh), 0);
    int32_t vertices = 0, triangles = 0;
    norvane_mesh_get_vertex_count(mesh, &vertices);
    norvane_mesh_get_triangle_count(mesh, &triangles);
    EXPECT_EQ(vertices, w->tvs_glo.maxps);
    EXPECT_EQ(triangles, 2 * 2 * (n - 1) * (n - 1));
    // the first triangle of each plate: (a, b, c) and, reversed, (c, b, a)
    int32_t t1[3], t2[3];
    norvane_mesh_get_triangle_vertices(mesh, 1, t1);
    // Plate 1 supplies triangles 1 to 200, so the first triangle of plate 2 is number 201.
    norvane_mesh_get_triangle_vertices(mesh, 2 * (n - 1) * (n - 1) + 1, t2);
    EXPECT_EQ(t1[0], vertex(1, n, 0, 0));
    EXPECT_EQ(t1[1], vertex(1, n, 1, 0));
    EXPECT_EQ(t2[0], vertex(2, n, 1, 1));
    EXPECT_EQ(t2[2], vertex(2, n, 0, 0));
    norvane_mesh_delete(mesh);
    norvane_context_delete(context);
}

// The anisotropic gradation on a bump: every edge grows at most G + 0.001
// measured along it, and hgeo_flag is back at the end.
TEST_F(background, anisotropic_gradation_on_a_bump)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_cad *cad = nvtest::make_bump_square(context, 0.3);
    ASSERT_NE(cad, nullptr);
    // Faces count from 1 like the patches, so slot 0 stays null and faces[1] belongs to patch 1.
    std::vector<norvane_cad_face *> faces(2, nullptr);
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &faces[1]), 0);
    services.face_table = faces.data();
    services.face_count = 1;
    // Evaluating the CAD surface itself puts the background vertices on the face that the stage
    // will look up in face_table.
    auto on_bump = [&](double u, double v) {
        point3 p;
        const double uv[2] = {u, v};
        norvane_cad_face_surface(faces[1], uv, p.data(), nullptr, nullptr, nullptr, nullptr, nullptr);
        return p;
    };
    ASSERT_TRUE(build_background({{n, on_bump}}));
    tvw_tvs_glo &g = w->tvs_glo;
    g.TSMO[1].uvmax[0] = g.TSMO[1].uvmax[1] = 1.0;
    g.diagonal = std::sqrt(2.0);
    w->tvsenv.hgeo_flag = 11;
    compute_env(w);
    w->tvsenv.hphy_flag = 1;
    w->tvsenv.hphydef = w->tvsenv.hphymin;
    w->tvsenv.gradation_iterations = 2;
    w->env.gradation = 1.3;
    init_mesh_disc(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(w->tvsenv.hgeo_flag, 11);
    const tsmo_patch &B = g.BACKTC2D[1];
    ASSERT_NE(B.backmap_aniso, nullptr);
    const double G = std::log(1.3);
    double worst = 0, spread = 0;
    for (int32_t t = 1; t <= B.ms2d.ne; ++t)
        for (int k = 0; k < 3; ++k) {
            // Here a and b stay patch numbers, because the anisotropic records are stored per
            // patch. Only the coordinates need the background number from iglops.
            const int32_t a = B.ms2d.F[3 * (t - 1) + k], b = B.ms2d.F[3 * (t - 1) + (k + 1) % 3];
            double e[3];
            const double *p = g.vertices_xyz + 3 * (B.iglops[a] - 1), *q = g.vertices_xyz + 3 * (B.iglops[b] - 1);
            for (int c = 0; c < 3; ++c) e[c] = q[c] - p[c];
            const double L = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
            // The direction is made a unit vector so that the sizes asked for along it are true
            // lengths.
            for (double &c : e) c /= L;
            const double ha = tvs_aniso_size_on(B.backmap_aniso + tvs_frame_size * (a - 1), e);
            const double hb = tvs_aniso_size_on(B.backmap_aniso + tvs_frame_size * (b - 1), e);
            const double H = std::max(ha, hb), h = std::min(ha, hb), r = H / h;
            spread = std::max(spread, r);
            if (r < 1.000001) continue;
            const double l = L * (r - 1) / (H * std::log(r));
            worst = std::max(worst, std::log(r) / l);
        }
    // If all sizes were equal, each edge would be skipped below and worst would stay 0, so the
    // growth check would pass without testing anything.
    EXPECT_GT(spread, 1.01);  // the records do differ
    EXPECT_LE(worst, G + 0.001);
    norvane_context_delete(context);
}

// In the anisotropic mode the volume gradation also grades the records: a
// flat plate above a bump gets records below hgeomax, which it keeps
// without volume gradation.
TEST_F(background, anisotropic_volume_gradation_reaches_the_plate_above_a_bump)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_cad *bump = nvtest::make_bump_square(context, 0.3);
    norvane_cad *square = nvtest::make_unit_square(context);
    ASSERT_TRUE(bump && square);
    std::vector<norvane_cad_face *> faces(3, nullptr);
    ASSERT_EQ(norvane_cad_get_face(bump, 1, &faces[1]), 0);
    ASSERT_EQ(norvane_cad_get_face(square, 1, &faces[2]), 0);
    services.face_table = faces.data();
    services.face_count = 2;
    auto on_bump = [&](double u, double v) {
        point3 p;
        const double uv[2] = {u, v};
        norvane_cad_face_surface(faces[1], uv, p.data(), nullptr, nullptr, nullptr, nullptr, nullptr);
        return p;
    };
    // Slot 0 holds the largest first size on the plate without volume gradation, slot 1 the one
    // with it.
    double largest[2] = {0, 0};
    for (double volume_gradation : {0.0, 1.3}) {
        ASSERT_TRUE(build_background({{n, on_bump}, plate(0.4)}));
        tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t is = 1; is <= 2; ++is) g.TSMO[is].uvmax[0] = g.TSMO[is].uvmax[1] = 1.0;
        // The box is 1 x 1 x 0.4, so its squared diagonal is 1 + 1 + 0.16 = 2.16.
        g.diagonal = std::sqrt(2.16);
        w->tvsenv.hgeo_flag = 11;
        compute_env(w);
        w->tvsenv.hphy_flag = 1;
        w->tvsenv.hphydef = w->tvsenv.hphymin;
        w->tvsenv.gradation_iterations = 2;
        w->env.gradation = 1.3;
        w->sizes.volume_gradation = volume_gradation;
        init_mesh_disc(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        EXPECT_EQ(w->tvsenv.hgeo_flag, 11);
        const tsmo_patch &B = g.BACKTC2D[2];
        ASSERT_NE(B.backmap_aniso, nullptr);
        double &top = largest[volume_gradation > 0];
        for (int32_t k = 1; k <= grid; ++k)
            top = std::max(top, B.backmap_aniso[tvs_frame_size * (k - 1) + tvs_frame_h1]);
    }
    // The flat plate has no curvature to limit its records, and surface gradation cannot reach it
    // from the bump, so hgeomax must remain exactly. The 0.9 below demands a clear drop, not a
    // rounding difference.
    EXPECT_DOUBLE_EQ(largest[0], w->tvsenv.hgeomax);
    EXPECT_LT(largest[1], 0.9 * w->tvsenv.hgeomax);
    norvane_context_delete(context);
}

// Every allocation of the stage may fail: code 2, or a clean run; no leak.
TEST_F(background, allocation_failures_give_code_2_and_no_leak)
{
    for (int proximity = 0; proximity < 2; ++proximity) {
        SCOPED_TRACE(proximity);
        plates(0.1, 0.01, 1.0);
        w->sizes.volume_gradation = 1.2;
        w->use_volume_proximity = proximity;
        static const int32_t start[] = {0, 0, 2}, members[] = {1, 2};
        // Periodicity, volume gradation and, in the second round, proximity are switched on
        // together so that their allocations are among those made to fail.
        services.has_periodicity = 1;
        services.face_classes = {1, start, members, nullptr};
        // The count is taken after the setup, so blocks owned by the background itself do not look
        // like leaks.
        const int64_t live = norvane_alloc_test_live_blocks();
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            tvw_clear_error(w);
            init_mesh_disc(w);
            const int32_t status = w->err.status;
            EXPECT_TRUE(status == 0 || status == TVW_ERR_MEMORY) << status << " " << w->err.text;
            // The two maps outlive init_mesh_disc as its result, so they are released by hand
            // before the blocks are counted. Setting the pointers to null keeps the next run from
            // meeting freed memory.
            norvane_free(w->tvs_glo.backmap);
            norvane_free(w->tvs_glo.backflags);
            w->tvs_glo.backmap = nullptr;
            w->tvs_glo.backflags = nullptr;
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            return status == 0;
        });
        // Guards against a loop that ends at once and would pass while hardly testing an
        // allocation.
        EXPECT_GT(met, 5);
        close();
        ASSERT_TRUE(open());
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
    }
}

}  // namespace
