// The surface mesh export of a classic result, read back: the sections each
// `export_flag` asks for with counts matching their lines and the mesh
// statistics, every vertex index valid, elements on the faces their tags
// name, the orientation of the patches, the size map, the failures, and
// the export driver's surface mesh file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "classic/debug/export_driver.h"
#include "classic/debug/mesh_export.h"
#include "classic/mesh/surface_orientation.h"
#include "norvane/alloc.h"
#include "suite/alloc_testing.h"
#include "support/classic_result_fixture.h"
#include "support/output_checks.h"
#include "support/test_util.h"

namespace {

// Absolute and strict, which suits box coordinates between 0 and 2. Normals and sizes are compared
// with a looser 1e-5 further down.
constexpr double tolerance = 1e-9;

bool near(double a, double b) { return std::fabs(a - b) < tolerance; }

// make_box: [0,2] x [0,1] x [0,1], faces x = 0, x = 2, y = 0, y = 1, z = 0, z = 1
bool on_box_face(int32_t face, const std::vector<double> &p)
{
    // Upper bounds by axis; every lower bound is 0. A change to the box dimensions has to be
    // repeated here and in on_box_curve.
    const double hi[3] = {2.0, 1.0, 1.0};
    if (face < 1 || face > 6) return false;
    // Faces come in pairs per axis, the odd one at 0 and the even one at the upper bound. Face 4
    // gives axis 1 and, being even, requires y = 1. Only the plane is tested, not whether the
    // point lies inside the rectangle.
    const int axis = (face - 1) / 2;
    return near(p[static_cast<size_t>(axis)], face % 2 == 1 ? 0.0 : hi[axis]);
}

// A point is on an edge of the box when at least two of its coordinates sit at a bound: (2, 0.4,
// 1) counts 2 and passes, (2, 0.4, 0.3) counts 1 and is merely on a face. A corner counts 3.
bool on_box_curve(const std::vector<double> &p)
{
    const double hi[3] = {2.0, 1.0, 1.0};
    int bounds = 0;
    for (size_t c = 0; c < 3; ++c) bounds += near(p[c], 0.0) || near(p[c], hi[c]) ? 1 : 0;
    return bounds >= 2;
}

// The reader delivers every field as a double, so indices and tags are rounded to the nearest
// integer rather than truncated.
int32_t as_int(double x) { return static_cast<int32_t>(std::lround(x)); }

struct export_fixture : nvtest::classic_result_fixture {
    nvtest::temp_dir dir;

    // Exports the current mesh of w to a file in the temporary directory and reads it back. The
    // file is closed before reading so that buffered output has reached it. An export error stays
    // in w->err for the caller to check.
    nvtest::mesh_file export_to(const std::string &name)
    {
        const std::string path = dir.file(name);
        std::FILE *file = std::fopen(path.c_str(), "w");
        // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal
        // form; the next line does the early exit.
        EXPECT_NE(file, nullptr);
        if (!file) return {};
        export_mesh_all(w, file);
        std::fclose(file);
        return nvtest::read_mesh_file(path);
    }

    // Sums over the 1-based curves without merging anything, so a point held by two curves counts
    // twice. This is the number of extra vertices expected for flags 1 and 3.
    int32_t curve_points() const
    {
        int32_t n = 0;
        for (int32_t igloc = 1; igloc <= w->tvs_glo.C3D.nc; ++igloc) n += w->tvs_glo.C3D.TC[igloc].np;
        return n;
    }

    int32_t patch_points() const
    {
        int32_t n = 0;
        // Four entries of each patch's np are left out of the expected normals: patches with np 30
        // and 26 give 26 + 22 = 48.
        for (int32_t is = 1; is <= w->tvs_glo.ns; ++is) n += w->tvs_glo.TC2D[is].ms2d.np - 4;
        return n;
    }

    // The elements of a section: vertex indices in range, on the face of
    // their tag.
    void check_elements(const nvtest::mesh_file &f, const char *section, size_t corners, size_t nodes)
    {
        const auto &vertices = f["Vertices"];
        for (const auto &e : f[section]) {
            // The corner indices come first and the face tag last, hence one value more than
            // corners.
            ASSERT_EQ(e.size(), corners + 1);
            for (size_t k = 0; k < corners; ++k) {
                const int32_t v = as_int(e[k]);
                // The range checks are fatal because v is used as a subscript just below. File
                // indices start at 1, so vertex v is at v - 1.
                ASSERT_GE(v, 1);
                ASSERT_LE(static_cast<size_t>(v), nodes);
                EXPECT_TRUE(on_box_face(as_int(e[corners]), vertices[static_cast<size_t>(v) - 1])) << v;
            }
        }
    }
};

TEST_F(export_fixture, each_export_flag_writes_its_sections_with_counts_matching_the_mesh)
{
    for (const char *element : {"p1", "q1.0"}) {
        mesh(nvtest::make_box, element, 0.3);
        const bool p1 = element[0] == 'p';
        // The mesh is built once per element and exported six times, so an export must leave it
        // fit for the next one.
        for (int32_t flag = 0; flag <= 5; ++flag) {
            SCOPED_TRACE(std::string(element) + " flag " + std::to_string(flag));
            w->tvsenv.export_flag = flag;
            const nvtest::mesh_file f = export_to("flag.mesh");
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            ASSERT_TRUE(f.ended);
            const tvw_mesh_statistics &s = w->mesh_statistics;
            const size_t nodes = static_cast<size_t>(s.number_of_nodes);
            // These two flags append the curve points to the vertices, after the mesh nodes.
            const bool ridges = flag == 1 || flag == 3;
            const auto &vertices = f["Vertices"];
            ASSERT_EQ(vertices.size(), nodes + (ridges ? static_cast<size_t>(curve_points()) : 0));
            EXPECT_EQ(f["Triangles"].size(), static_cast<size_t>(s.number_of_triangles));
            EXPECT_EQ(f["Quadrilaterals"].size(), static_cast<size_t>(s.number_of_quadrilaterals));
            // The limit passed is nodes, not vertices.size(), so an element that refers to an
            // appended curve vertex fails.
            check_elements(f, "Triangles", 3, nodes);
            check_elements(f, "Quadrilaterals", 4, nodes);
            // curves: as ridges between the extra vertices, or as edges
            // between the mesh vertices, on the model's edges
            const size_t segments = static_cast<size_t>(s.number_of_edges);
            if (ridges || flag == 5) {
                ASSERT_EQ(f["Edges"].size(), segments);
                for (const auto &e : f["Edges"])
                    for (size_t k = 0; k < 2; ++k) {
                        const int32_t v = as_int(e[k]);
                        // With 100 nodes and 20 curve points, ridge edges must use 101 to 120,
                        // while flag 5 must stay within the mesh nodes 1 to 100.
                        ASSERT_GE(static_cast<size_t>(v), ridges ? nodes + 1 : 1);
                        ASSERT_LE(static_cast<size_t>(v), vertices.size());
                        EXPECT_TRUE(on_box_curve(vertices[static_cast<size_t>(v) - 1])) << v;
                    }
            } else {
                EXPECT_TRUE(f["Edges"].empty());
            }
            // normals: one per patch point ("p1" only), unit, and referenced
            // by every triangle corner
            if (flag == 2 || flag == 3) {
                const size_t normals = p1 ? static_cast<size_t>(patch_points()) : 0;
                ASSERT_EQ(f["Normals"].size(), normals);
                for (const auto &n : f["Normals"]) EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1, 1e-5);
                // One record per triangle corner: the first value is the triangle, the third the
                // normal, both counted from 1.
                ASSERT_EQ(f["NormalAtTriangleVertices"].size(), p1 ? 3 * f["Triangles"].size() : 0);
                for (const auto &c : f["NormalAtTriangleVertices"]) {
                    EXPECT_GE(as_int(c[0]), 1);
                    EXPECT_LE(static_cast<size_t>(as_int(c[0])), f["Triangles"].size());
                    EXPECT_GE(as_int(c[2]), 1);
                    EXPECT_LE(static_cast<size_t>(as_int(c[2])), normals);
                }
                // Averages are per mesh node, whereas the normals above are per patch point.
                EXPECT_EQ(f["AverageNormals"].size(), p1 ? nodes : 0);
            } else {
                EXPECT_TRUE(f["Normals"].empty());
            }
            // tags and status: the vertex tags of a "p1" result, none for
            // quadrangles; every patch meshed
            if (flag == 4) {
                EXPECT_EQ(f["VerticesTags"].size(), p1 ? nodes : 0);
                EXPECT_TRUE(f["EdgesTags"].empty());
                EXPECT_TRUE(f["MeshStatus"].empty());
                for (const auto &t : f["VerticesTags"]) {
                    EXPECT_GE(as_int(t[0]), 1);
                    EXPECT_LE(as_int(t[0]), 3);
                }
            }
        }
    }
}

// The directed element sides of a file, as (from, to) pairs with their count.
std::map<std::pair<int32_t, int32_t>, int32_t> sides_of(const nvtest::mesh_file &f)
{
    std::map<std::pair<int32_t, int32_t>, int32_t> sides;
    for (const char *section : {"Triangles", "Quadrilaterals"})
        for (const auto &e : f[section]) {
            // The last value is the tag and not a corner. The modulo closes the loop: corners 5,
            // 7, 9 give 5-7, 7-9 and 9-5.
            const size_t n = e.size() - 1;
            for (size_t k = 0; k < n; ++k) ++sides[{as_int(e[k]), as_int(e[(k + 1) % n])}];
        }
    return sides;
}

// On a closed surface with consistent orientation, two neighbours run their common side in
// opposite directions. Each directed side then occurs once and its reverse is present too; a
// single flipped element would make some side count 2.
TEST_F(export_fixture, the_closed_box_runs_every_side_both_ways_and_a_negative_orientation_reverses_every_element)
{
    for (const char *element : {"p1", "q1.0"}) {
        SCOPED_TRACE(element);
        mesh(nvtest::make_box, element, 0.3);
        const nvtest::mesh_file kept = export_to("kept.mesh");
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const auto sides = sides_of(kept);
        ASSERT_FALSE(sides.empty());
        for (const auto &[side, count] : sides) {
            EXPECT_EQ(count, 1);
            EXPECT_EQ(sides.count({side.second, side.first}), 1u) << side.first << "-" << side.second;
        }
        w->tvsenv.surforient = -1;
        tvs_surforient(w);
        ASSERT_EQ(w->err.status, 0);
        const auto reversed = sides_of(export_to("reversed.mesh"));
        ASSERT_EQ(reversed.size(), sides.size());
        for (const auto &[side, count] : sides) EXPECT_EQ(reversed.count({side.second, side.first}), 1u);
        // Confirms that the second element really produced quadrangles, so both sections pass
        // through the side checks.
        EXPECT_EQ(kept["Quadrilaterals"].empty(), element[0] == 'p');
    }
}

TEST_F(export_fixture, a_size_map_brings_normals_and_sizes_whatever_the_flag)
{
    mesh(nvtest::make_box, "p1", 0.4);
    tvw_tvs_glo &g = w->tvs_glo;
    // One slot more than maxps, because the map is indexed from 1 and slot 0 stays unused.
    g.sizemap = static_cast<double *>(norvane_calloc(static_cast<size_t>(g.maxps) + 1, sizeof(double)));
    ASSERT_NE(g.sizemap, nullptr);
    // Every point gets its own size, 0.251, 0.252 and so on. The step is a hundred times the 1e-5
    // tolerance below, so values shifted by one point would be noticed.
    for (int32_t i = 1; i <= g.maxps; ++i) g.sizemap[i] = 0.25 + 0.001 * i;
    // Flag 0 writes no normals by itself, so those found here are due to the size map.
    w->tvsenv.export_flag = 0;
    const nvtest::mesh_file f = export_to("sizes.mesh");
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_TRUE(f.ended);
    EXPECT_EQ(f["Normals"].size(), static_cast<size_t>(patch_points()));
    const auto &sizes = f["SizeMap"];
    ASSERT_EQ(sizes.size(), static_cast<size_t>(g.maxps));
    for (int32_t i = 1; i <= g.maxps; ++i) EXPECT_NEAR(sizes[static_cast<size_t>(i) - 1][0], g.sizemap[i], 1e-5);
}

TEST_F(export_fixture, an_unknown_element_or_a_failed_write_is_reported)
{
    mesh(nvtest::make_box, "p1", 0.5);
    std::strcpy(w->tvs_glo.TC2D[1].ms2d.element, "x9");
    // the counts refuse the element before anything is written
    const nvtest::mesh_file f = export_to("unknown.mesh");
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_STREQ(w->err.text, "assign_tvs_mesh_num: unknown element x9\n");
    EXPECT_FALSE(f.ended);
    // Both the error and the element name are restored, so that the second half can fail only
    // through the write.
    tvw_clear_error(w);
    std::strcpy(w->tvs_glo.TC2D[1].ms2d.element, "p1");
    // This device opens normally but refuses written data for lack of space. The result of fclose
    // is ignored, so the status must come from export_mesh_all itself.
    std::FILE *full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    export_mesh_all(w, full);
    std::fclose(full);
    EXPECT_EQ(w->err.status, TVW_ERR_FILE);
}

// A clean run counts the allocations, then the export is repeated with the first, second and each
// later one failing in turn.
TEST_F(export_fixture, every_allocation_failure_of_the_export_is_status_2_and_leaks_nothing)
{
    mesh(nvtest::make_box, "p1", 0.5);
    const std::string path = dir.file("walk.mesh");
    for (int32_t flag : {3, 4}) {
        SCOPED_TRACE(flag);
        w->tvsenv.export_flag = flag;
        // Opening with "w" empties the file on each run, so a complete file from an earlier run
        // cannot be mistaken for this one's output.
        auto run = [&] {
            std::FILE *file = std::fopen(path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            export_mesh_all(w, file);
            std::fclose(file);
        };
        norvane_alloc_test_reset();
        run();
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const int64_t calls = norvane_alloc_test_call_count();
        ASSERT_GT(calls, 0);
        for (int64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE(n);
            // Taken anew before each failing run, as the level that the run must return to.
            const int64_t live = norvane_alloc_test_live_blocks();
            norvane_alloc_test_fail_at(n, 0);
            run();
            // Read before the reset that follows. It proves that the export really reached
            // allocation n.
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            EXPECT_TRUE(failed);
            EXPECT_EQ(w->err.status, TVW_ERR_MEMORY) << w->err.text;
            EXPECT_FALSE(nvtest::read_mesh_file(path).ended);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            // Otherwise the error would carry over into the next round.
            tvw_clear_error(w);
        }
    }
}

TEST_F(export_fixture, the_export_driver_writes_the_surface_mesh_under_the_directory_prefix)
{
    mesh(nvtest::make_box, "p1", 0.4);
    // The prefix ends in a slash because the file name is joined directly to it; the result is
    // read from x.mesh in that directory.
    std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.path.c_str());
    w->tvsenv.export_flag = 3;
    for (const char *option : {"surf3d", "allsurf3d"}) {
        SCOPED_TRACE(option);
        std::strcpy(w->tvsenv.export_option, option);
        tvs_export(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const nvtest::mesh_file f = nvtest::read_mesh_file(dir.file("x.mesh"));
        ASSERT_TRUE(f.ended);
        // Flag 3 includes the ridges, so the curve points are added to the nodes.
        EXPECT_EQ(f["Vertices"].size(), static_cast<size_t>(w->mesh_statistics.number_of_nodes + curve_points()));
        EXPECT_EQ(f["Normals"].size(), static_cast<size_t>(patch_points()));
        EXPECT_EQ(f["Triangles"].size(), static_cast<size_t>(w->mesh_statistics.number_of_triangles));
    }
    // "infos" lists the counts at verbosity 100
    std::strcpy(w->tvsenv.export_option, "infos");
    w->tvsenv.verb = 100;
    tvs_export(w);
    EXPECT_EQ(w->err.status, 0);
    // The padding after the label is part of the expected text, so realigning that message means
    // changing this line too.
    EXPECT_TRUE(out.sent("number of triangles        " + std::to_string(w->mesh_statistics.number_of_triangles) + "\n"));
}

}  // namespace
