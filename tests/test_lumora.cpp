// The classic hand-over record converted into the decimation module's mesh.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classic/handover/lumora.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"
#include "support/dravik_fixture.h"
#include "support/leak_fixture.h"
#include "support/surface_meshes.h"
#include "support/test_util.h"

namespace {

// A record over a surface-mesh table, owning its arrays through vectors;
// `view` fills a `lumora` that points into them.
struct record_tables {
    // All arrays are flat: three entries per triangle in `element_vertices` and `element_normals`,
    // three reals per node or normal, two integers per vertex tag and three per edge tag. Entity
    // numbers stored in them start at 1.
    std::vector<int32_t> node_references, element_vertices, element_references, element_normals, vertex_tags,
        edge_tags;
    std::vector<double> node_xyz, normal_xyz, sizes;

    // Everything is copied out of `m`, so a temporary mesh may be passed; it need only live until
    // the constructor returns. With `normals` false, both normal arrays stay empty.
    explicit record_tables(const nvtest::surface_mesh &m, bool normals)
    {
        for (const auto &p : m.vertices) {
            node_xyz.insert(node_xyz.end(), p.begin(), p.end());
            node_references.push_back(3);
            vertex_tags.insert(vertex_tags.end(), {3, 0});
            sizes.push_back(0.5);
        }
        for (const auto &t : m.triangles) {
            element_vertices.insert(element_vertices.end(), t.begin(), t.end());
            element_references.push_back(1);
            if (!normals) continue;
            // One normal per corner, the triangle's own.
            const auto &a = m.vertices[static_cast<size_t>(t[0] - 1)], &b = m.vertices[static_cast<size_t>(t[1] - 1)],
                       &c = m.vertices[static_cast<size_t>(t[2] - 1)];
            // Edge vectors from the first corner; their cross product, scaled to length one below,
            // is the triangle's normal. The division needs triangles of non-zero area.
            const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            const double l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (double &x : n) x /= l;
            for (int k = 0; k < 3; ++k) {
                normal_xyz.insert(normal_xyz.end(), n, n + 3);
                // Taken after the insert, so the number is already one-based: the first corner of
                // the first triangle gets 3 / 3 = 1, and the third corner of triangle 5 gets 15.
                element_normals.push_back(static_cast<int32_t>(normal_xyz.size() / 3));
            }
        }
        // One edge tag as a triple: the end vertices 1 and 2, then the tag 7.
        edge_tags = {1, 2, 7};
    }

    // The record borrows the vectors' storage. It must not outlive the tables, a vector must not
    // grow while it is in use, and a write through the record changes the tables themselves.
    lumora view()
    {
        lumora r{};
        r.number_of_nodes = static_cast<int32_t>(node_references.size());
        r.node_references = node_references.data();
        r.node_xyz = node_xyz.data();
        r.number_of_elements = static_cast<int32_t>(element_references.size());
        r.number_of_element_vertices = static_cast<int32_t>(element_vertices.size());
        r.element_vertices = element_vertices.data();
        r.element_references = element_references.data();
        r.number_of_element_normals = static_cast<int32_t>(element_normals.size());
        // An empty vector's `data()` need not be null, so the absence of normals is spelled out as
        // a null pointer here and for `normal_xyz`.
        r.element_normals = element_normals.empty() ? nullptr : element_normals.data();
        r.number_of_normals = static_cast<int32_t>(normal_xyz.size() / 3);
        r.normal_xyz = normal_xyz.empty() ? nullptr : normal_xyz.data();
        r.VerticesTags = vertex_tags.data();
        r.number_of_vertex_tags = static_cast<int32_t>(vertex_tags.size() / 2);
        r.EdgesTags = edge_tags.data();
        r.number_of_edge_tags = static_cast<int32_t>(edge_tags.size() / 3);
        r.SizeMap = sizes.data();
        r.size_map_count = static_cast<int32_t>(sizes.size());
        // Only the odd entries are set; the even ones keep the zero from `r{}`. The first test
        // looks for entry 5 in the converted mesh.
        r.box[1] = r.box[3] = r.box[5] = 1.0;
        return r;
    }
};

// A workspace ready for the conversion: the decimation block initialised as
// the session's patch-independent path does.
struct workspace {
    tvw *w = tvw_new();
    std::vector<std::string> lines;
    workspace(int mode, int32_t triangles)
    {
        dravik_set_defaults(&w->dravik);
        w->dravik.standalone = 0;
        w->dravik.mode = mode;
        // Modes 1 and 2 announce normals, mode 0 does not. The conversion may take the flag back
        // when the record has none.
        w->dravik.normals_given = mode >= 1;
        w->dravik.verbosity = 0;
        w->dravik.input_name[0] = '\0';
        // The lambda captures nothing, so it converts to a plain function pointer; the workspace
        // comes back through `user` and the text is stored in `lines`.
        w->message = [](void *user, int32_t, const char *text) {
            static_cast<workspace *>(user)->lines.push_back(text);
            return 0;
        };
        // The address of this object is kept in `w`, so a workspace must stay where it was built
        // and not be copied or moved.
        w->message_user = this;
        dravik_mesh_clear(&w->pmsh);
        dravik_init(&w->pmsh, &w->dravik);
        w->mesh_statistics.number_of_triangles = triangles;
    }
    ~workspace()
    {
        // The decimation mesh is a member of `*w`, so its arrays have to be released before `w`
        // itself goes.
        dravik_free(&w->pmsh);
        tvw_free(w);
    }
};

struct LumoraToDravik : nvtest::leak_fixture {};

// Follows one record through conversion and decimation, checking counts, numbering, sizes,
// references, tags and the box on the way.
TEST_F(LumoraToDravik, CopiesTheRecordAndTheModuleDecimatesIt)
{
    const nvtest::surface_mesh sphere = nvtest::icosphere(3);
    record_tables tables(sphere, true);
    lumora r = tables.view();
    workspace ws(2, r.number_of_elements);
    lumora_to_dravik(ws.w, &r);
    ASSERT_EQ(ws.w->err.status, 0) << ws.w->err.text;
    const dravik_mesh &m = ws.w->pmsh;
    EXPECT_EQ(m.nv, 642);
    EXPECT_EQ(m.ns, 1280);
    EXPECT_EQ(m.nn, 3 * 1280);
    // Triangle 5, third corner: 3 * 4 + 3 = 15. This holds only if triangles are numbered from 1
    // in `sx` and normal numbers are carried over unshifted.
    EXPECT_EQ(m.sx[5].nrm[2], 15);
    EXPECT_EQ(m.vx[7].size, 0.5);
    EXPECT_EQ(m.vx[7].ref, 3);
    ASSERT_EQ(m.ntg_v, 642);
    // Slot 0 of the tag table is empty, because entries are reached by vertex number starting at
    // 1.
    EXPECT_EQ(m.tg.v[0], nullptr);
    EXPECT_EQ(m.tg.v[4]->first, 3);
    ASSERT_EQ(m.ntg_e, 1);
    EXPECT_EQ(m.tg.e[1]->tag, 7);
    EXPECT_EQ(m.tg.e[1]->keep, 0);
    EXPECT_EQ(m.input_box[5], 1.0);
    // The module then runs on it.
    ws.w->dravik.max_distance_abs = -1.0;
    dravik_s(&ws.w->pmsh, &ws.w->dravik);
    EXPECT_EQ(ws.w->dravik.error, 0) << ws.w->dravik.message;
    EXPECT_EQ(nvtest::dravik_check(ws.w->pmsh), "");
    EXPECT_GT(ws.w->pmsh.ns_out, 0);
}

TEST_F(LumoraToDravik, FailureTable)
{
    const nvtest::surface_mesh square = nvtest::planar_grid(2);
    // Each row spoils one thing in a valid record and names the expected status and a piece of the
    // error text; a null text means that only the status is compared.
    struct row {
        const char *name;
        void (*damage)(record_tables &, lumora &);
        int32_t status;
        const char *text;
    };
    // The flat indices decide the triangle named in the message: entry 4 is 4 / 3 = 1 whole
    // triangle in, so corner 2 of triangle 2, and entry 8 is corner 3 of triangle 3. The 8
    // triangles have 3 normals each, hence the 24.
    const std::vector<row> rows = {
        {"repeated vertex", [](record_tables &, lumora &r) { r.element_vertices[4] = r.element_vertices[3]; }, 4,
         "triangle 2 is not valid\n"},
        {"vertex 0", [](record_tables &, lumora &r) { r.element_vertices[0] = 0; }, 4, "triangle 1 is not valid\n"},
        {"vertex above nv", [](record_tables &, lumora &r) { r.element_vertices[8] = 10; }, 4,
         "triangle 3 is not valid\n"},
        {"normal 0", [](record_tables &, lumora &r) { r.element_normals[4] = 0; }, 4,
         "normal is not valid: triangle 2/8 j 2/3 l 0 number_of_normals 24\n"},
        {"bad edge tag", [](record_tables &, lumora &r) { r.EdgesTags[1] = r.EdgesTags[0]; }, 4,
         "edge tag 1 is not valid\n"},
        {"size map above nv", [](record_tables &, lumora &r) { r.size_map_count = r.number_of_nodes + 1; }, 4,
         nullptr},
    };
    for (const row &x : rows) {
        SCOPED_TRACE(x.name);
        // Built afresh for each row, since the damage writes through the record into these vectors
        // and would otherwise carry over to the next row.
        record_tables tables(square, true);
        lumora r = tables.view();
        x.damage(tables, r);
        workspace ws(1, r.number_of_elements);
        lumora_to_dravik(ws.w, &r);
        EXPECT_EQ(ws.w->err.status, x.status);
        if (x.text) {
            EXPECT_NE(std::strstr(ws.w->err.text, x.text), nullptr) << ws.w->err.text;
        }
    }
}

TEST_F(LumoraToDravik, IgnoredNormalsAndNoTags)
{
    record_tables tables(nvtest::planar_grid(2), false);
    // Empty vectors make both tag counts 0 in the view; the pointers are then set to null as well,
    // so the conversion gets no tag array at all.
    tables.vertex_tags.clear();
    tables.edge_tags.clear();
    lumora r = tables.view();
    r.VerticesTags = nullptr;
    r.EdgesTags = nullptr;
    // Mode 1 announces normals that the record lacks. That is not an error: the conversion drops
    // the flag, reports it in a message and goes on.
    workspace ws(1, r.number_of_elements);
    lumora_to_dravik(ws.w, &r);
    ASSERT_EQ(ws.w->err.status, 0) << ws.w->err.text;
    const dravik_mesh &m = ws.w->pmsh;
    EXPECT_EQ(m.nn, 0);
    EXPECT_EQ(m.gy, nullptr);
    EXPECT_EQ(ws.w->dravik.normals_given, 0);
    ASSERT_FALSE(ws.lines.empty());
    EXPECT_EQ(ws.lines.back(), "lumora_to_dravik: 0 normals for 8 triangles => normals are ignored\n");
    EXPECT_EQ(m.ntg_v, 0);
    EXPECT_EQ(m.ntg_e, 0);
    // Even with no tags the two lookup tables exist, so a lookup by vertex number needs no null
    // check on the table itself.
    ASSERT_NE(m.tg.v, nullptr);
    ASSERT_NE(m.tg.e, nullptr);
    EXPECT_EQ(m.tg.v[0], nullptr);
}

TEST_F(LumoraToDravik, EveryAllocationFailureIsStatusTwoWithoutLeaks)
{
    record_tables tables(nvtest::planar_grid(2), true);
    // The callback returns true only for a run that got through, and false when an allocation
    // failed; the helper returns how many failures it met.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        lumora r = tables.view();
        tvw *w = tvw_new();
        if (!w) return false;
        dravik_set_defaults(&w->dravik);
        w->dravik.standalone = 0;
        w->dravik.verbosity = 0;
        dravik_mesh_clear(&w->pmsh);
        dravik_init(&w->pmsh, &w->dravik);
        bool ok = w->dravik.error == 0;
        if (ok) {
            w->mesh_statistics.number_of_triangles = r.number_of_elements;
            lumora_to_dravik(w, &r);
            // A failure in `tvw_new` or `dravik_init` has already kept control from getting here,
            // so a non-zero count means that the conversion itself met it.
            const bool failed = norvane_alloc_test_failure_count() > 0;
            if (failed) {
                EXPECT_EQ(w->err.status, 2);
                EXPECT_NE(std::strstr(w->err.text, "malloc failed: pmsh->"), nullptr) << w->err.text;
            }
            ok = w->err.status == 0;
        }
        // Reached by failed and successful runs alike, including one where `dravik_init` stopped
        // halfway, so nothing from one run is left for the next.
        dravik_free(&w->pmsh);
        tvw_free(w);
        return ok;
    });
    EXPECT_GE(met, 6);
}

}  // namespace
