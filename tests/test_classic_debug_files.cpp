// The debug files of the classic mesher on hand-built patch records: the
// patch listing and the parametric domain diagram of the model build, the
// boundary description in the 2D mesher's data format, the patch meshes in
// 2D and 3D, the size frames of a background patch and the global curves,
// read back as files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "classic/debug/debug_writers.h"
#include "classic/debug/export_driver.h"
#include "classic/debug/model_listings.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/patch_model_fixture.h"

namespace {

using nvtest::point3;

// std::getline drops the line end and the loop puts "\n" back, so the expected lines can be
// written whole. A last line without its line end reads the same as one with it, and a file that
// does not open gives an empty vector.
std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line + "\n");
    return lines;
}

// Base fixture of the tests here. Each test builds patch records in the workspace `w`, names an
// output file in its own directory, runs one writer and reads the file back. `context`, `cad` and
// `faces` stay empty unless the test calls use_two_squares(), which is needed when points are put
// on a surface.
struct debug_files : nvtest::patch_model_fixture {
    std::filesystem::path dir;
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    std::vector<norvane_cad_face *> faces;

    void SetUp() override
    {
        nvtest::patch_model_fixture::SetUp();
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name in the path keeps tests of this suite from sharing files. Removing the
        // directory first drops leftovers of an interrupted run, which matters because some tests
        // compare the whole directory listing.
        dir = std::filesystem::temp_directory_path() / (std::string("nv_debug_files_") + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        // The workspace is closed before the context goes, since services.face_table points into
        // `faces`, whose entries were taken from a model made in that context.
        close();
        if (context) norvane_context_delete(context);
        std::filesystem::remove_all(dir);
        nvtest::patch_model_fixture::TearDown();
    }

    // The file-name buffer names `name` in the test's directory.
    std::string name_file(const std::string &name)
    {
        const std::string path = (dir / name).string();
        // The writers take their file name from w->fname, not as an argument. The path must fit in
        // that buffer, as snprintf cuts a longer one while the returned string keeps it whole.
        // Nothing is created on disk here.
        std::snprintf(w->fname, sizeof w->fname, "%s", path.c_str());
        return path;
    }

    // The (u, v) of every curve point: its (x, y).
    void set_uv_from_xyz()
    {
        // Patches and curves are counted from 1, so both loops include their upper bound. The
        // points within a curve are counted from 0.
        for (int32_t is = 1; is <= w->tvs_glo.ns; ++is)
            for (int32_t ic = 1; ic <= w->tvs_glo.TSMO[is].nc; ++ic) {
                tsmo_curve &c = curve(is, ic);
                // One double more than the pairs need, so a curve with np = 0 still asks for a
                // nonzero size. The assertion after it leaves only this helper, so callers wrap
                // the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
                c.uv = static_cast<double *>(norvane_calloc(2 * static_cast<size_t>(c.np) + 1, sizeof(double)));
                ASSERT_NE(c.uv, nullptr);
                // xyz has a stride of 3 and uv a stride of 2: point j = 1 copies xyz[3] and xyz[4]
                // to uv[2] and uv[3], and z is dropped.
                for (int32_t j = 0; j < c.np; ++j) c.uv[2 * j] = c.xyz[3 * j], c.uv[2 * j + 1] = c.xyz[3 * j + 1];
            }
    }

    // The faces of the two unit squares as the face table; patch is on face is.
    void use_two_squares()
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        cad = nvtest::make_two_squares(context);
        ASSERT_NE(cad, nullptr);
        // Slot 0 stays null so that faces[i] is CAD face i. The vector must not grow after this,
        // because services.face_table keeps its data pointer; face_count is the 2 faces, not the 3
        // slots.
        faces.assign(3, nullptr);
        for (int32_t i = 1; i <= 2; ++i) ASSERT_EQ(norvane_cad_get_face(cad, i, &faces[i]), 0);
        services.face_table = faces.data();
        services.face_count = 2;
    }

    // `TC2D` (or `BACKTC2D`) for the patches, patch 1 holding a mesh of the
    // element `element` on the points `uv` (the four box corners last) with
    // the vertices `F` (nodes per element) and references 7.
    tsmo_patch *set_patch_mesh(tsmo_patch **array, const char *element, const std::vector<double> &uv,
                               const std::vector<int32_t> &F, int32_t nodes)
    {
        *array = static_cast<tsmo_patch *>(norvane_calloc(static_cast<size_t>(w->tvs_glo.ns) + 1, sizeof(tsmo_patch)));
        // The array has ns + 1 entries so that the index is the patch number, which means build()
        // must have set ns before. Patches other than 1 stay zeroed, without element name, points
        // or elements.
        if (!*array) return nullptr;
        tsmo_patch &B = (*array)[1];
        ms &m = B.ms2d;
        std::snprintf(m.element, sizeof m.element, "%s", element);
        // uv holds pairs and F holds `nodes` numbers per element. Eighteen values in uv make 9
        // points, and fifteen in F with 3 nodes make 5 elements. The box corners are included in
        // np.
        m.np = static_cast<int32_t>(uv.size() / 2);
        m.ne = static_cast<int32_t>(F.size()) / nodes;
        m.P = static_cast<double *>(norvane_calloc(uv.size() + 1, sizeof(double)));
        m.F = static_cast<int32_t *>(norvane_calloc(F.size() + 1, sizeof(int32_t)));
        // P and F are filled from index 0 but FRef from index 1, hence the extra entry here. The
        // vertex numbers stored in F count from 1.
        m.FRef = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(m.ne) + 1, sizeof(int32_t)));
        if (!m.P || !m.F || !m.FRef) return nullptr;
        std::copy(uv.begin(), uv.end(), m.P);
        std::copy(F.begin(), F.end(), m.F);
        for (int32_t e = 1; e <= m.ne; ++e) m.FRef[e] = 7;
        return &B;
    }

    // Evaluates the CAD face at `uv` and measures the distance to the first three numbers of a
    // vertex row, ignoring the reference that follows them. Needs use_two_squares(), and `face`
    // counts from 1.
    double surface_distance(int32_t face, const std::vector<double> &uv, const std::vector<double> &row)
    {
        double xyz[3];
        // A failed evaluation returns a huge distance, so the caller's EXPECT_LT fails instead of
        // comparing with unset coordinates.
        if (norvane_cad_face_surface(faces[face], uv.data(), xyz, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
            return 1e300;
        return std::hypot(xyz[0] - row[0], xyz[1] - row[1], xyz[2] - row[2]);
    }
};

// Six loops at point 1: twelve ends, the last two beyond the ten slots.
TEST_F(debug_files, diagram_ends_beyond_ten_at_one_point_take_vertex_1)
{
    // Both ends of every curve carry point reference 1, though they lie at y = 0 and y = 1. Curve
    // k + 1 stands at x = 0.1 k, so the coordinates in a slot tell which curve filled it.
    std::vector<nvtest::curve_desc> loops;
    for (int32_t k = 0; k < 6; ++k)
        loops.push_back({k + 1, 1, 1, nvtest::segment_points({0.1 * k, 0, 0}, {0.1 * k, 1, 0}, 3)});
    ASSERT_TRUE(build({{1, loops}}));
    ASSERT_NO_FATAL_FAILURE(set_uv_from_xyz());
    const std::string path = name_file("diagram.mesh");
    write_pardom_diagram(w, 1);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const nvtest::mesh_file f = nvtest::read_mesh_file(path);
    ASSERT_TRUE(f.ended);
    EXPECT_EQ(f.dimension, 2);
    const auto &v = f["Vertices"];
    // Vertices 10 to 19 are the ten slots of point 1, and 1 to 9 come before them.
    ASSERT_EQ(v.size(), 19u);  // 10 P + 9 with P = 1
    const auto &e = f["Edges"];
    ASSERT_EQ(e.size(), 6u);
    for (int32_t ic = 1; ic <= 5; ++ic) {
        SCOPED_TRACE(ic);
        const auto &row = e[static_cast<size_t>(ic - 1)];
        // Curve ic takes two slots in turn: ic = 3 gives vertices 14 and 15, and ic = 5 takes the
        // last pair, 18 and 19.
        EXPECT_EQ(row[0], 10.0 + 2 * (ic - 1));
        EXPECT_EQ(row[1], 11.0 + 2 * (ic - 1));
        EXPECT_EQ(row[2], ic);
        // the slots hold the curve's first and last (u, v)
        const auto &a = v[static_cast<size_t>(row[0]) - 1], &b = v[static_cast<size_t>(row[1]) - 1];
        EXPECT_DOUBLE_EQ(a[0], 0.1 * (ic - 1));
        EXPECT_DOUBLE_EQ(a[1], 0.0);
        EXPECT_DOUBLE_EQ(b[1], 1.0);
    }
    // The sixth curve finds no slot for either end, so its edge runs from vertex 1 to vertex 1 and
    // keeps only its reference 6.
    EXPECT_EQ(e[5], (std::vector<double>{1, 1, 6}));
    // unused and leading vertices sit at the first point of curve 1
    EXPECT_EQ(v[0], (std::vector<double>{0, 0, 0}));
    // The overflow is reported as a message while the status stays 0. The curve is at u = 0.1 * 5
    // = 0.5, which gives the two (u, v) pairs in the text.
    EXPECT_TRUE(out.sent("diagram: ic 6 ref2d 0 0 iglop 1 1 t 0 0 uv 0.5 0 uv 0.5 1\n"));
}

TEST_F(debug_files, a_missing_directory_is_status_3_for_every_writer)
{
    ASSERT_TRUE(build({{1, {{1, 1, 2, nvtest::segment_points({0, 0, 0}, {1, 0, 0}, 3)},
                            {2, 2, 1, nvtest::segment_points({1, 0, 0}, {0, 0, 0}, 3)}}}}));
    ASSERT_NO_FATAL_FAILURE(set_uv_from_xyz());
    // The input is made complete so that opening the file is what fails. Without (u, v) on the
    // curves, for example, write_kv2d_data stops with a data error before it gets to the file.
    ASSERT_NE(set_patch_mesh(&w->tvs_glo.TC2D, "p1", {0, 0, 1, 0, 0, 1, 1, 1}, {1, 2, 3}, 3), nullptr);
    const struct {
        const char *name;
        // Lambdas without captures convert to this plain function pointer, which lets writers with
        // different arguments share one loop.
        void (*write)(tvw *);
    } cases[] = {
        {"diagram", [](tvw *v) { write_pardom_diagram(v, 1); }},
        {"kv2d data", [](tvw *v) { write_kv2d_data(v, 1); }},
        {"patch mesh", [](tvw *v) { write_ms2d(v, 1, 2); }},
        {"global curves", [](tvw *v) { write_mc3d_mesh(v, v->tvs_glo.TSMO[1].TC, 2); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The subdirectory "missing" is not created, and fopen in mode "w" does not create
        // directories, so each open fails.
        name_file("missing/file.mesh");
        c.write(w);
        EXPECT_EQ(w->err.status, TVW_ERR_FILE);
        EXPECT_EQ(std::string(w->err.text), "fopen failed: filename " + (dir / "missing/file.mesh").string() +
                                                 " (mode w)\n");
        // The error stays in the workspace until cleared. Clearing it here makes the status
        // checked in the next round come from that round's writer.
        tvw_clear_error(w);
    }
}

TEST_F(debug_files, curves_without_their_points_are_refused_before_any_file)
{
    // the curves hold points in space only
    ASSERT_TRUE(build({{1, {{1, 1, 2, nvtest::segment_points({0, 0, 0}, {1, 0, 0}, 3)}}}}));
    const std::string path = name_file("intermed-1-kv2d.data");
    // build() fills xyz but not uv, and this test leaves out set_uv_from_xyz(), so curve 1 has
    // nothing to write in the plane. The check comes before the open, so no empty file is left
    // behind.
    write_kv2d_data(w, 1);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_STREQ(w->err.text, "write_kv2d_data: curve 1 has no points\n");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(debug_files, patch_listing_with_and_without_interior_points)
{
    // A curve is given as reference, first and last point reference, points and an optional type.
    // The listing puts the type first: {1, 1, 2, ..., 1} becomes "1 1 1 2", and the curve of the
    // second patch, with no type given, is listed with type 1.
    ASSERT_TRUE(build({{4, {{1, 1, 2, nvtest::segment_points({0, 0, 0}, {1, 0, 0}, 2), 1},
                            {2, 2, 1, nvtest::segment_points({1, 0, 0}, {0, 0, 0}, 2), 2}}},
                       {9, {{3, 3, 3, nvtest::segment_points({0, 0, 0}, {0, 0, 0}, 2)}}}}));
    tsmo_patch &S = w->tvs_glo.TSMO[1];
    S.side = 1;
    S.np = 1;
    // References of interior points count from 1 and their (u, v) pairs from 0, so entry 1 here
    // belongs to internes_uv[0] and internes_uv[1].
    S.internes_refp = static_cast<int32_t *>(norvane_calloc(2, sizeof(int32_t)));
    S.internes_uv = static_cast<double *>(norvane_calloc(2, sizeof(double)));
    ASSERT_TRUE(S.internes_refp && S.internes_uv);
    S.internes_refp[1] = 12;
    S.internes_uv[0] = 0.25, S.internes_uv[1] = 0.5;
    const std::string path = name_file("intermed-pardom.txt");
    std::FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    write_pardom(w, file);
    // This writer gets an open file and leaves it open. It has to be closed before lines_of()
    // reads it, or buffered text could be missing.
    std::fclose(file);
    ASSERT_EQ(w->err.status, 0);
    // The column names follow only the first curve of a patch. The second patch shows the zero
    // case: side 0, and an interior count of 0 with no point lines after it.
    EXPECT_EQ(lines_of(path), (std::vector<std::string>{
                                  "2   # ns (number of surfaces)\n", "\n", "4   # refs (reference of the surface)\n",
                                  "1   # parametric domain side\n", "2   # nc (number of curves)\n",
                                  "1 1 1 2   # typc refc refp1 refp2\n", "2 2 2 1\n",
                                  "1   # np (number of interior points)\n", "12 0.250000 0.500000   # refp u v\n",
                                  "\n", "9   # refs (reference of the surface)\n", "0   # parametric domain side\n",
                                  "1   # nc (number of curves)\n", "1 3 3 3   # typc refc refp1 refp2\n",
                                  "0   # np (number of interior points)\n"}));
}

TEST_F(debug_files, kv2d_data_names_each_end_after_the_first_curve_at_its_2d_point)
{
    // a closed boundary of two curves: 12 points along the bottom, 3 back
    ASSERT_TRUE(build({{1, {{1, 1, 2, nvtest::segment_points({0, 0, 0}, {1.1, 0, 0}, 12)},
                            {2, 2, 1, {{1.1, 0, 0}, {0.5, 0.4, 0}, {0, 0, 0}}}}}}));
    ASSERT_NO_FATAL_FAILURE(set_uv_from_xyz());
    tsmo_patch &S = w->tvs_glo.TSMO[1];
    // The ends are tied by their 2D point numbers: curve 1 runs from 2D point 1 to 2, and curve 2
    // from 2 back to 1. This is what lets the writer close the boundary with shared names.
    S.TC[1].ref2d[0] = 1, S.TC[1].ref2d[1] = 2;
    S.TC[2].ref2d[0] = 2, S.TC[2].ref2d[1] = 1;
    // The box is 3 by 4, so the diagonal is 5 and the expected size of 0.1 is one fiftieth of it.
    S.uvmin[0] = 0, S.uvmin[1] = 0, S.uvmax[0] = 3, S.uvmax[1] = 4;  // diagonal 5: sizes 0.1
    const std::string path = name_file("intermed-1-kv2d.data");
    write_kv2d_data(w, 1);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const std::vector<std::string> lines = lines_of(path);
    // In order: the count line, 15 points (12 + 3), a separator, three lines for the two curves,
    // four fixed lines, two size lines and the closing ";".
    ASSERT_EQ(lines.size(), 1u + 15 + 1 + 3 + 4 + 2 + 1);
    EXPECT_EQ(lines[0], "25 12 11\n");
    EXPECT_EQ(lines[1], "1.1 0 0\n");
    EXPECT_EQ(lines[14], "2.2 0.5 0.4\n");
    EXPECT_EQ(lines[16], "; ;\n");
    // A curve line breaks after ten point names, so the twelve points of curve 1 take two lines,
    // with 1.11 and 1.12 on the second.
    EXPECT_EQ(lines[17], "1 NULL 1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.9 1.10\n");
    EXPECT_EQ(lines[18], " 1.11 1.12 NULL ;\n");
    // Curve 2 starts at 2D point 2, already written as 1.12, and ends at 2D point 1, written as
    // 1.1. Those names replace 2.1 and 2.3 here, while the size lines further down still use 2.1
    // and 2.3.
    EXPECT_EQ(lines[19], "2 NULL 1.12 2.2 1.1 NULL ;\n");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 20, lines.end()),
              (std::vector<std::string>{"; ; ;\n", "1 1 0\n", ";\n", "isotropic\n", " 1.1 0.1 1.12 0.1\n",
                                        " 2.1 0.1 2.3 0.1\n", ";\n"}));
}

TEST_F(debug_files, patch_meshes_in_the_plane_and_on_the_face)
{
    ASSERT_NO_FATAL_FAILURE(use_two_squares());
    ASSERT_TRUE(build({{1, {}}}));
    // five mesh points, then the box corners
    const std::vector<double> uv = {0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0.5, -1, -1, 2, -1, 2, 2, -1, 2};
    // `triangles` and `quads` are the counts expected in space. In "q1.0" the element 1 2 5 5
    // repeats its last node and is written as a triangle, leaving one quadrilateral. The six-node
    // "p2" element gives no element at all, yet the vertices are written and the status is 0.
    const struct {
        const char *element;
        std::vector<int32_t> F;
        int32_t nodes;
        size_t triangles;
        size_t quads;
    } cases[] = {
        // the last triangle uses a box corner: left out in space
        {"p1", {1, 2, 5, 2, 3, 5, 3, 4, 5, 4, 1, 5, 1, 6, 2}, 3, 4, 0},
        {"q1.0", {1, 2, 3, 4, 1, 2, 5, 5}, 4, 1, 1},
        {"p2", {1, 2, 5, 1, 1, 1}, 6, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.element);
        ASSERT_NE(set_patch_mesh(&w->tvs_glo.TC2D, c.element, uv, c.F, c.nodes), nullptr);
        for (int32_t dimension : {2, 3}) {
            SCOPED_TRACE(dimension);
            const std::string path = name_file("pm.mesh");
            write_ms2d(w, 1, dimension);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            const nvtest::mesh_file f = nvtest::read_mesh_file(path);
            ASSERT_TRUE(f.ended);
            EXPECT_EQ(f.dimension, dimension);
            // The plane keeps all 9 points. In space the last four, the box corners, are dropped,
            // leaving 5.
            ASSERT_EQ(f["Vertices"].size(), dimension == 2 ? 9u : 5u);
            for (size_t k = 0; k < f["Vertices"].size(); ++k)
                if (dimension == 3)
                    EXPECT_LT(surface_distance(1, {uv[2 * k], uv[2 * k + 1]}, f["Vertices"][k]), 1e-12);
                else
                    EXPECT_EQ(f["Vertices"][k], (std::vector<double>{uv[2 * k], uv[2 * k + 1], 0}));
            // In the plane the "p1" triangle 1 6 2 is kept too, as its corner vertex 6 is in the
            // file: 5 triangles against 4 in space.
            const size_t triangles = c.triangles + (dimension == 2 && c.nodes == 3 ? 1 : 0);
            ASSERT_EQ(f["Triangles"].size(), triangles);
            for (const auto &t : f["Triangles"]) {
                EXPECT_EQ(t[3], 7);
                // Guards the collapsed quadrilateral: 1 2 5 5 has to come out as 1 2 5, without
                // the repeated vertex.
                EXPECT_TRUE(t[0] != t[1] && t[1] != t[2] && t[0] != t[2]);
            }
            EXPECT_EQ(f["Quadrilaterals"].size(), c.quads);
        }
        // set_patch_mesh() overwrites the TC2D pointer without freeing what it held, so each case
        // starts from a new workspace. build() has to run again because ns sizes the array.
        close();
        ASSERT_TRUE(open());
        ASSERT_TRUE(build({{1, {}}}));
    }
    // only the four box corners: nothing in space, the corners in the plane
    ASSERT_NE(set_patch_mesh(&w->tvs_glo.TC2D, "p1", {-1, -1, 2, -1, 2, 2, -1, 2}, {}, 3), nullptr);
    for (int32_t dimension : {2, 3}) {
        const std::string path = name_file("corners.mesh");
        write_ms2d(w, 1, dimension);
        ASSERT_EQ(w->err.status, 0);
        // With np = 4 and four corners left out, the vertex count in space is 0, and the writer
        // still reports success.
        EXPECT_EQ(nvtest::read_mesh_file(path)["Vertices"].size(), dimension == 2 ? 4u : 0u);
    }
}

TEST_F(debug_files, patch_files_carry_the_build_counter_and_the_face_in_six_digits)
{
    ASSERT_NO_FATAL_FAILURE(use_two_squares());
    ASSERT_TRUE(build({{1, {}}, {2, {}}}));
    // patch 2 stands for CAD face 12 (the face table is not read: the mesh
    // has only its box corners)
    w->tvs_glo.renums = static_cast<int32_t *>(norvane_calloc(3, sizeof(int32_t)));
    ASSERT_NE(w->tvs_glo.renums, nullptr);
    // renums gives the CAD face of each patch, and 12 differs from the patch number 2, so the
    // names show which of the two is used.
    w->tvs_glo.renums[1] = 1, w->tvs_glo.renums[2] = 12;
    tsmo_patch *T = set_patch_mesh(&w->tvs_glo.TC2D, "p1", {-1, -1, 2, -1, 2, 2, -1, 2}, {}, 3);
    ASSERT_NE(T, nullptr);
    // set_patch_mesh() fills patch 1, so the mesh is swapped over to patch 2. Only ms2d moves, and
    // patch 1 is left with the zeroed one.
    std::swap(w->tvs_glo.TC2D[1].ms2d, w->tvs_glo.TC2D[2].ms2d);
    // The writers join file names directly to this prefix, so it needs the trailing slash to place
    // them in the directory.
    std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.string().c_str());
    // `debug` alone turns on the pair of "pm" files. `intermedfile` works together with `refs`:
    // face 12 matches patch 2 and gives the "intermed" pair, while refs 1 does not match and gives
    // nothing.
    const struct {
        int32_t debug, intermedfile, refs;
        std::vector<std::string> files;
    } cases[] = {
        {0, 0, 0, {}},
        {1, 0, 0, {"pm.2.uv.000012.mesh", "pm.2.xyz.000012.mesh"}},
        {0, 1, 12, {"intermed-12-ms-2d.mesh", "intermed-12-ms-3d.mesh"}},
        {0, 1, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.files.size());
        w->debug = c.debug;
        w->tvsenv.intermedfile = c.intermedfile;
        w->tvsenv.refs = c.refs;
        write_patch_debug_meshes(w, 2, 2);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // directory_iterator gives entries in no set order, so the names are sorted before the
        // comparison.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.files);
        for (const std::string &name : names) {
            const nvtest::mesh_file f = nvtest::read_mesh_file((dir / name).string());
            EXPECT_TRUE(f.ended);
            const bool in_space = name.find("xyz") != std::string::npos || name.find("3d") != std::string::npos;
            EXPECT_EQ(f["Vertices"].size(), in_space ? 0u : 4u);
            // Each case compares the complete directory, so its files are removed before the next
            // one starts.
            std::filesystem::remove(dir / name);
        }
    }
}

TEST_F(debug_files, patch_metric_mesh_draws_each_size_frame)
{
    ASSERT_NO_FATAL_FAILURE(use_two_squares());
    ASSERT_TRUE(build({{1, {}}}));
    // three points: a 2D extremity point, a boundary point, an interior point
    const std::vector<double> uv = {0, 0, 0.5, 0, 0.5, 0.5, -1, -1, 2, -1, 2, 2, -1, 2};
    tsmo_patch *B = set_patch_mesh(&w->tvs_glo.BACKTC2D, "p1", uv, {1, 2, 3}, 3);
    ASSERT_NE(B, nullptr);
    // The two counts sort the points: number 1 is within nref2d, number 2 is beyond it but within
    // npb, and number 3 is beyond npb. The edge references 0, 1 and 2 checked below follow from
    // this.
    B->nref2d = 1;
    B->npb = 2;
    const std::string path = name_file("aniso.mesh");
    write_patch_metric_mesh(w, 1);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);  // no frames
    tvw_clear_error(w);
    // Ten doubles for each of the three real points; the four box corners have no frame.
    B->backmap_aniso = static_cast<double *>(norvane_calloc(30, sizeof(double)));
    ASSERT_NE(B->backmap_aniso, nullptr);
    for (int32_t k = 0; k < 3; ++k) {
        double *f = B->backmap_aniso + 10 * k;
        // Index 0 is the x of the first direction and index 4 the y of the second. f[8] is the
        // size along the first and f[9] along the second, which makes ellipses with half axes 0.2
        // and 0.1.
        f[0] = 1, f[4] = 1;  // d1 = x, d2 = y
        f[8] = 0.2, f[9] = 0.1;
    }
    write_patch_metric_mesh(w, 1);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const nvtest::mesh_file f = nvtest::read_mesh_file(path);
    ASSERT_TRUE(f.ended);
    const auto &v = f["Vertices"];
    // Three centres come first, then 16 ellipse points per centre: 3 + 48 = 51 = 3 * 17.
    ASSERT_EQ(v.size(), 3u * 17);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_LT(surface_distance(1, {uv[2 * k], uv[2 * k + 1]}, v[k]), 1e-12);
        EXPECT_EQ(v[k][3], 0);
        for (size_t j = 0; j < 16; ++j) {
            const auto &p = v[3 + 16 * k + j];
            // Dividing by the two sizes turns the ellipse into a unit circle, so every drawn point
            // must satisfy a * a + b * b = 1.
            const double a = (p[0] - v[k][0]) / 0.2, b = (p[1] - v[k][1]) / 0.1;
            EXPECT_NEAR(a * a + b * b, 1.0, 1e-4);
            EXPECT_EQ(p[3], 1);
        }
    }
    const auto &e = f["Edges"];
    ASSERT_EQ(e.size(), 48u);
    for (size_t k = 0; k < 3; ++k)
        for (size_t j = 0; j < 16; ++j) {
            const auto &row = e[16 * k + j];
            EXPECT_EQ(row[0], 4.0 + 16 * k + j);
            // The modulo closes each ellipse: for k = 0 the last edge, j = 15, runs from vertex 19
            // back to vertex 4.
            EXPECT_EQ(row[1], 4.0 + 16 * k + (j + 1) % 16);
            EXPECT_EQ(row[2], static_cast<double>(k));  // extremity 0, boundary 1, interior 2
        }
    EXPECT_EQ(f["Triangles"], (std::vector<std::vector<double>>{{1, 2, 3, 7}}));
}

TEST_F(debug_files, free_curve_entries_carry_their_position_and_status)
{
    ASSERT_TRUE(build({{1, {{1, 1, 2, nvtest::segment_points({0, 0, 0}, {1, 0, 0}, 3)},
                            {2, 2, 3, nvtest::segment_points({1, 0, 0}, {1, 1, 0}, 2)}}},
                       {2, {{5, 3, 1, nvtest::segment_points({1, 1, 0}, {0, 0, 0}, 4)}}}}));
    // Five numbers per entry, the second and third being patch and curve; the count passed to the
    // writer is entries, not numbers. Curve 2 of patch 1 is not listed and must not show up in the
    // file.
    const int32_t list[] = {-1, 2, 1, 3, 1, 0, 1, 1, 1, 2};  // patch 2 curve 1, then patch 1 curve 1
    const std::string path = name_file("intermed-smo4-1.mesh");
    write_intermed_smo4(w, list, 2);
    ASSERT_EQ(w->err.status, 0);
    const nvtest::mesh_file f = nvtest::read_mesh_file(path);
    ASSERT_TRUE(f.ended);
    const auto &v = f["Vertices"];
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[0], (std::vector<double>{1, 1, 0, 1}));
    EXPECT_EQ(v[4], (std::vector<double>{0, 0, 0, 2}));
    // The file follows the list order: 4 points of the first entry, then 3 of the second. No edge
    // joins vertices 4 and 5, which belong to different curves.
    EXPECT_EQ(f["Edges"], (std::vector<std::vector<double>>{{1, 2, 2}, {2, 3, 2}, {3, 4, 2}, {5, 6, 3}, {6, 7, 3}}));
}

TEST_F(debug_files, global_curves_as_one_polyline_mesh)
{
    ASSERT_TRUE(build({{1, {{1, 1, 2, nvtest::segment_points({0, 0, 0}, {1, 0, 0}, 4)},
                            {2, 2, 3, nvtest::segment_points({1, 0, 0}, {1, 1, 1}, 2)}}}}));
    const std::string path = name_file("mc3d.mesh");
    write_mc3d_mesh(w, w->tvs_glo.TSMO[1].TC, 2);
    ASSERT_EQ(w->err.status, 0);
    const nvtest::mesh_file f = nvtest::read_mesh_file(path);
    ASSERT_TRUE(f.ended);
    ASSERT_EQ(f["Vertices"].size(), 6u);
    EXPECT_EQ(f["Vertices"][5], (std::vector<double>{1, 1, 1, 0}));
    // The corner shared by the two curves is written twice, as vertices 4 and 5, so the polylines
    // stay separate: 4 + 2 vertices and 3 + 1 edges.
    EXPECT_EQ(f["Edges"], (std::vector<std::vector<double>>{{1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {5, 6, 2}}));
}

// Two patches on the two unit squares, each bounded by two curves of three
// points in (u, v) = (x, y), patch 2 with a meshed domain of one triangle;
// the export settings as the classic mesher starts them.
struct export_files : debug_files {
    void SetUp() override
    {
        // The base SetUp must come first, as it makes the workspace and the directory used below.
        debug_files::SetUp();
        ASSERT_NO_FATAL_FAILURE(use_two_squares());
        ASSERT_TRUE(build({{1, {{1, 1, 2, nvtest::segment_points({0, 0, 0}, {1, 0, 0}, 3)},
                                {2, 2, 1, nvtest::segment_points({1, 0, 0}, {0, 0, 0}, 3)}}},
                           {2, {{3, 3, 4, nvtest::segment_points({0, 0, 0}, {1, 1, 0}, 3)},
                                {4, 4, 3, nvtest::segment_points({1, 1, 0}, {0, 0, 0}, 3)}}}}));
        ASSERT_NO_FATAL_FAILURE(set_uv_from_xyz());
        tvw_tvs_glo &g = w->tvs_glo;
        g.renums = static_cast<int32_t *>(norvane_calloc(3, sizeof(int32_t)));
        ASSERT_NE(g.renums, nullptr);
        g.renums[1] = 1, g.renums[2] = 2;
        ASSERT_NE(set_patch_mesh(&g.TC2D, "p1", {0, 0, 1, 0, 1, 1, -1, -1, 2, -1, 2, 2, -1, 2}, {1, 2, 3}, 3),
                  nullptr);
        // Patch 2 gets the mesh and patch 1 keeps an empty element name. The exports over all
        // patches therefore stop at patch 1 with "unknown element" and nothing after it.
        std::swap(g.TC2D[1].ms2d, g.TC2D[2].ms2d);
        g.TC2D[2].ms2d.nsubdomain = 1;
        g.TC2D[2].ms2d.FRef[1] = 1;
        // The two prefixes add up: the directory with its slash from here and the "x" from tvsenv
        // give names such as "x-smo3d.mesh" in the test directory.
        std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.string().c_str());
        std::strcpy(w->tvsenv.prefix, "x");
        std::strcpy(w->tvsenv.export_format, "mesh");
        w->tvsenv.gridnu = 2;
        w->tvsenv.gridnv = 3;
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(export_files, each_option_writes_its_file_or_says_why_not)
{
    // With refs 0 the curve exports cover both patches; a nonzero refs picks one patch and is
    // added to the file name. A reference that is not found and an unavailable export only send a
    // message and keep status 0, while an unknown option or a missing metric map sets status 4.
    const struct {
        const char *option;
        const char *format;
        int32_t refs;
        int32_t status;
        std::vector<std::string> files;
        const char *text;  // error text, or a message sent
    } cases[] = {
        {"smo3d", "mesh", 0, 0, {"x-smo3d.mesh"}, nullptr},
        {"smo3d", "mesh", 2, 0, {"x-smo3d-2.mesh"}, nullptr},
        {"smo2d", "mesh", 2, 0, {"x-smo2d-2.mesh"}, nullptr},
        {"onesurf2d", "mesh", 2, 0, {"x-ms2d-2.mesh"}, nullptr},
        {"onesurf2d", "mesh", 5, 0, {}, "export: patch reference not found: refs 5\n"},
        {"onesurf2d", "ms", 2, 0, {"x.ms"}, nullptr},
        {"onesurf3d", "ucd", 2, 0, {"x-ms3d-2.mesh"}, nullptr},
        {"grid3d", "mesh", 0, 0, {"x-grid3d.mesh"}, nullptr},
        {"grid2d", "mesh", 1, 0, {"x-grid2d-1.mesh"}, nullptr},
        {"surf2d", "mesh", 0, 0, {}, "tvs_export: the export surf2d is not available in this version\n"},
        {"metricmap", "mesh", 0, 4, {}, "export: no metricmap\n"},
        {"SURF3D", "mesh", 0, 4, {}, "export: unknown option: SURF3D\n"},
        // patch 1 holds no mesh: the file stops before its elements
        {"surf3d", "mesh", 0, 4, {"x.mesh"}, "export_mesh_all: unknown element \n"},
        {"allsurf3d", "mesh", 0, 4, {"x.mesh"}, "export_mesh_all: unknown element \n"},
        {"surf3d", "ucd", 0, 0, {}, "tvs_export: the export ucd is not available in this version\n"},
        {"infos", "mesh", 0, 0, {}, "\nSURFACE MESH INFOS\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.format + " " + std::to_string(c.refs));
        // Messages pile up in out.lines, so they are emptied to make sent() answer for this case
        // alone.
        out.lines.clear();
        std::strcpy(w->tvsenv.export_option, c.option);
        std::strcpy(w->tvsenv.export_format, c.format);
        w->tvsenv.refs = c.refs;
        tvs_export(w);
        EXPECT_EQ(w->err.status, c.status) << w->err.text;
        if (c.text && c.status) {
            EXPECT_STREQ(w->err.text, c.text);
        }
        if (c.text && !c.status) {
            EXPECT_TRUE(out.sent(c.text));
        }
        EXPECT_EQ(files(), c.files);
        for (const std::string &name : c.files) {
            if (name == "x.ms") continue;
            const nvtest::mesh_file f = nvtest::read_mesh_file((dir / name).string());
            // An export that fails midway leaves its file without the end mark, so `ended` must
            // agree with the status.
            EXPECT_EQ(f.ended, c.status == 0);
            if (name.find("smo") == std::string::npos) continue;
            // every curve point once, a segment per curve step
            const size_t patches = c.refs == 0 ? 2 : 1;
            // A patch has two curves of three points, which makes 6 vertices and 2 * 2 = 4 edges;
            // both patches together give 12 and 8.
            EXPECT_EQ(f["Vertices"].size(), 6 * patches);
            EXPECT_EQ(f["Edges"].size(), 4 * patches);
            EXPECT_EQ(f.dimension, name.find("2d") != std::string::npos ? 2 : 3);
        }
        for (const std::string &name : c.files) std::filesystem::remove(dir / name);
        tvw_clear_error(w);
    }
    // no patch: nothing to export
    const int32_t ns = w->tvs_glo.ns;
    w->tvs_glo.ns = 0;
    tvs_export(w);
    // The count is put back right after the call, so the workspace describes its two patches again
    // when it is torn down.
    w->tvs_glo.ns = ns;
    EXPECT_TRUE(out.sent("tvs_export: empty mesh\n"));
}

TEST_F(export_files, one_patch_mesh_carries_point_references_and_lies_on_the_face)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &T = g.TC2D[2];
    T.npb = 2;
    T.iglops = static_cast<int32_t *>(norvane_calloc(4, sizeof(int32_t)));
    g.renump = static_cast<int32_t *>(norvane_calloc(3, sizeof(int32_t)));
    tsmo_patch &S = g.TSMO[2];
    S.np = 1;
    S.internes_refp = static_cast<int32_t *>(norvane_calloc(2, sizeof(int32_t)));
    S.internes_uv = static_cast<double *>(norvane_calloc(2, sizeof(double)));
    ASSERT_TRUE(T.iglops && g.renump && S.internes_refp && S.internes_uv);
    g.npglo = 2;
    g.renump[1] = 31, g.renump[2] = 32;
    // Point 1 goes through iglops to global point 2 and gets renump[2] = 32. Point 2 names global
    // point 7, beyond npglo = 2, so renump is not used and its reference is 0. Point 3 comes after
    // the npb = 2 boundary points and takes the first interior reference, 44.
    T.iglops[1] = 2, T.iglops[2] = 7;  // the second beyond the global points
    S.internes_refp[1] = 44;           // the third point is the imposed interior point
    for (int32_t dimension : {2, 3}) {
        SCOPED_TRACE(dimension);
        const std::string path = name_file("one.mesh");
        std::FILE *file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        export_mesh_one(w, file, 2, dimension);
        std::fclose(file);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const nvtest::mesh_file f = nvtest::read_mesh_file(path);
        ASSERT_TRUE(f.ended);
        const auto &v = f["Vertices"];
        ASSERT_EQ(v.size(), 3u);
        const double refs[] = {32, 0, 44};
        for (size_t k = 0; k < 3; ++k) {
            // The reference is the last number of a row in either dimension, so back() serves
            // both.
            EXPECT_EQ(v[k].back(), refs[k]);
            if (dimension == 3) {
                const double *uv = T.ms2d.P + 2 * k;
                EXPECT_LT(surface_distance(2, {uv[0], uv[1]}, v[k]), 1e-12);
            }
        }
        // The last number is the reference 2 written for this patch, although FRef holds 1 for the
        // triangle.
        EXPECT_EQ(f["Triangles"], (std::vector<std::vector<double>>{{1, 2, 3, 2}}));
    }
    // An element name the exporter does not know must give a data error that quotes it. The file
    // is still closed here, since export_mesh_one works on a file its caller opened.
    std::strcpy(T.ms2d.element, "x1");
    std::FILE *file = std::fopen(name_file("bad.mesh").c_str(), "w");
    ASSERT_NE(file, nullptr);
    export_mesh_one(w, file, 2, 2);
    std::fclose(file);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_STREQ(w->err.text, "export_mesh_one: unknown element x1\n");
}

}  // namespace
