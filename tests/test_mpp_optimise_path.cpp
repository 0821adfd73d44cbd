// The optimisation of the post-processor on the default path's meshes: the
// pass driver's swaps, collapses and removals on the fixture models as
// meshed, and on the same meshes perturbed (vertices moved at random inside
// their faces, diagonals flipped at random), with the figures before and
// after; and end to end through the compute step with the default
// parameters (the pre-processor's topology processing off): the output
// stays closed, conforming and outward, every CAD edge between two faces
// stays a chain of output edges, and line nodes stay on the exact geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/vec3.h"
#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "postproc/mpp_passes.h"
#include "postproc/mpp_prepare.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_perturb.h"
#include "support/mpp_run.h"
#include "support/output_checks.h"

namespace {

// What the report measures on a context: the shape quality 4 sqrt 3
// area / sum of squared sides of the live triangles, the share of the mesh
// sides in [h / sqrt 2, h sqrt 2], the elements below the bad-element limit
// by the library's own quality.
struct figures {
    double quality_min = 1.0, quality_mean = 0.0, band_share = 0.0;
    int32_t bad = 0, triangles = 0;
};

figures measure(const mpp_context *ctx, double h)
{
    figures f;
    std::vector<uint64_t> sides;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el)) continue;
        f.bad += el.quality < 0.3;
        for (int k = 0; k < el.vertex_count; ++k) {
            const uint32_t a = el.vertices[k], b = el.vertices[(k + 1) % el.vertex_count];
            sides.push_back(static_cast<uint64_t>(std::min(a, b)) << 32 | std::max(a, b));
        }
        if (el.vertex_count != 3) continue;
        const double *p[3];
        for (int k = 0; k < 3; ++k) p[k] = ctx->vertices[el.vertices[k] - 1].xyz;
        const double q = nvtest::triangle_shape(p[0], p[1], p[2]);
        f.quality_min = std::min(f.quality_min, q);
        f.quality_mean += q;
        ++f.triangles;
    }
    if (f.triangles) f.quality_mean /= f.triangles;
    std::sort(sides.begin(), sides.end());
    sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
    int64_t in_band = 0;
    for (uint64_t s : sides) {
        const double l2 = vec3_dist2(ctx->vertices[(s >> 32) - 1].xyz, ctx->vertices[(s & 0xffffffffu) - 1].xyz);
        in_band += l2 >= 0.5 * h * h && l2 <= 2.0 * h * h;
    }
    f.band_share = sides.empty() ? 0.0 : static_cast<double>(in_band) / static_cast<double>(sides.size());
    return f;
}

// The shape of a set of edges (vertex pairs): whether no vertex has more
// than two of them, the vertices with one (the ends of an open chain), and
// whether a walk from an end (from any vertex of a loop) reaches them all.
struct chain_shape {
    bool simple = true, connected = false;
    std::vector<int32_t> ends;
    int32_t last = 0;  // where the walk ended
};

chain_shape chain_of(const std::vector<std::pair<int32_t, int32_t>> &edges)
{
    chain_shape c;
    std::map<int32_t, std::vector<int32_t>> next;
    for (const auto &e : edges) {
        next[e.first].push_back(e.second);
        next[e.second].push_back(e.first);
    }
    if (next.empty()) return c;
    for (const auto &n : next) {
        c.simple = c.simple && n.second.size() <= 2;
        if (n.second.size() == 1) c.ends.push_back(n.first);
    }
    const int32_t start = c.ends.empty() ? next.begin()->first : c.ends[0];
    std::set<int32_t> seen = {start};
    int32_t at = start, before = 0;
    while (true) {
        int32_t to = 0;
        for (int32_t w : next[at])
            if (w != before) to = w;
        if (!to || seen.count(to)) break;
        seen.insert(to);
        before = at, at = to;
    }
    c.last = at;
    c.connected = seen.size() == next.size();
    return c;
}

// The live mesh edges of each tag, as vertex pairs.
std::map<uint32_t, std::vector<std::pair<int32_t, int32_t>>> edges_by_tag(const mpp_context *ctx)
{
    std::map<uint32_t, std::vector<std::pair<int32_t, int32_t>>> out;
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (mpp_edge_live(e) && e.tag != 0)
            out[e.tag].push_back({static_cast<int32_t>(e.vertices[0]), static_cast<int32_t>(e.vertices[1])});
    }
    return out;
}

struct optimise_case {
    const char *model;
    double size;
    bool perturbed;
};

struct MppOptimiseModels : nvtest::mpp_run_fixture, ::testing::WithParamInterface<optimise_case> {};

TEST_P(MppOptimiseModels, ThePassesKeepTheMeshValidAndReportTheirFigures)
{
    const optimise_case c = GetParam();
    ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::find_model(c.model)->build(context, {})), 0);
    set_global_size(c.size);
    ASSERT_EQ(mesh_model(1), 0);
    const double h = c.size;
    ASSERT_EQ(build_context(), 0);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    if (c.perturbed) {
        ASSERT_EQ(nvtest::mpp_perturb(ctx, 7), 0);
    }
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const figures before = measure(ctx, h);
    const auto chains_before = edges_by_tag(ctx);
    ASSERT_EQ(mpp_run_passes(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // The CAD edges between two faces keep their chains between the same ends
    // (a seam of one face may go).
    const nvtest::model_info &info = nvtest::find_model(c.model)->info;
    const auto chains_after = edges_by_tag(ctx);
    for (const auto &t : chains_before) {
        if (info.seam_edges.contains(static_cast<int32_t>(t.first))) continue;
        const auto kept = chains_after.find(t.first);
        ASSERT_NE(kept, chains_after.end()) << "CAD edge " << t.first << " lost";
        const chain_shape x = chain_of(t.second), y = chain_of(kept->second);
        EXPECT_TRUE(y.simple && y.connected) << "CAD edge " << t.first;
        EXPECT_EQ(std::set<int32_t>(x.ends.begin(), x.ends.end()), std::set<int32_t>(y.ends.begin(), y.ends.end()))
            << "CAD edge " << t.first;
    }
    const figures after = measure(ctx, h);
    norvane_mesh *mesh = nullptr;
    ASSERT_EQ(mpp_to_mesh(ctx, &mesh), 0);
    const nvtest::output_stats s = nvtest::stats_of(mesh);
    norvane_mesh_delete(mesh);
    EXPECT_TRUE(s.closed());
    EXPECT_GT(s.volume, 0.0);
    EXPECT_LE(after.bad, before.bad);
    if (c.perturbed) {
        // The perturbed meshes get much better; the meshes as meshed are
        // already good (a swap toward the surface may then cost a little
        // quality).  On curved faces a swap that would move the diagonal
        // off the surface is refused whatever the quality gain, so a few
        // poor triangles may stay.
        EXPECT_GT(after.quality_min, before.quality_min);
        EXPECT_LE(20 * after.bad, before.bad);
        EXPECT_GT(after.quality_mean, before.quality_mean + 0.1);
        EXPECT_GT(after.band_share, before.band_share);
    }
    std::printf("[ figures  ] %s h %g%s: %d -> %d triangles; quality min %.4f -> %.4f, mean %.4f -> %.4f; "
                "edges in band %.4f -> %.4f; below 0.3 %d -> %d; swaps %u collapses %u ghosts %u\n",
                c.model, h, c.perturbed ? " perturbed" : "", before.triangles,
                after.triangles, before.quality_min, after.quality_min, before.quality_mean, after.quality_mean,
                before.band_share, after.band_share, before.bad, after.bad, ctx->swap_count, ctx->collapse_count,
                ctx->ghost_removed_count);
}

INSTANTIATE_TEST_SUITE_P(Models, MppOptimiseModels,
                         ::testing::Values(optimise_case{"box", 0.1, false}, optimise_case{"cylinder", 0.1, false},
                                           optimise_case{"sphere", 0.1, false}, optimise_case{"torus", 0.1, false},
                                           optimise_case{"box", 0.1, true}, optimise_case{"cylinder", 0.1, true},
                                           optimise_case{"sphere", 0.1, true}, optimise_case{"torus", 0.1, true}),
                         [](const ::testing::TestParamInfo<optimise_case> &i) {
                             return std::string(i.param.model) + (i.param.perturbed ? "_perturbed" : "");
                         });

// ---- End to end through the compute step -------------------------------------------------

// The value of a statistics line of `valid` mode, -1 when it was not sent.
int32_t statistic(const std::vector<nvtest::received_message> &messages, const std::string &name)
{
    const std::string prefix = "VALID.Tavor.mpp." + name + " = ";
    for (const auto &m : messages)
        if (m.text.compare(0, prefix.size(), prefix) == 0) return std::stoi(m.text.substr(prefix.size()));
    return -1;
}

struct MppOptimiseCompute : nvtest::compute_fixture, ::testing::WithParamInterface<const char *> {
    // The output edges of one tag: a simple chain between the two ends of
    // the CAD edge (a loop for a closed curve), every vertex on its curve
    // where the location query says, exactly.
    void expect_chain(norvane_cad_edge *edge, int32_t tag, double tolerance)
    {
        norvane_mesh *mesh = output();
        int32_t ne = 0;
        norvane_mesh_get_edge_count(mesh, &ne);
        std::vector<std::pair<int32_t, int32_t>> edges;
        std::set<int32_t> vertices;
        for (int32_t i = 1; i <= ne; ++i) {
            int32_t v[2], t = 0;
            norvane_mesh_get_edge_vertices(mesh, i, v);
            norvane_mesh_get_edge_tag(mesh, i, &t);
            if (t != tag) continue;
            edges.push_back({v[0], v[1]});
            vertices.insert(v[0]);
            vertices.insert(v[1]);
        }
        ASSERT_FALSE(edges.empty()) << "CAD edge " << tag << " lost all its output edges";
        const chain_shape c = chain_of(edges);
        EXPECT_TRUE(c.simple && c.connected) << "CAD edge " << tag;
        double t0 = 0, t1 = 0, p0[3], p1[3];
        norvane_cad_edge_get_range(edge, &t0, &t1);
        norvane_cad_edge_curve3d(edge, t0, p0);
        norvane_cad_edge_curve3d(edge, t1, p1);
        const bool loop = vec3_dist(p0, p1) <= tolerance;
        ASSERT_EQ(c.ends.size(), loop ? 0u : 2u) << "CAD edge " << tag << " is not one chain";
        if (!loop) {
            EXPECT_EQ(c.last, c.ends[1]) << "CAD edge " << tag;
            double e0[3], e1[3];
            norvane_mesh_get_vertex_coordinates(mesh, c.ends[0], e0);
            norvane_mesh_get_vertex_coordinates(mesh, c.ends[1], e1);
            EXPECT_LE(std::min(vec3_dist(e0, p0) + vec3_dist(e1, p1), vec3_dist(e0, p1) + vec3_dist(e1, p0)),
                      2 * tolerance)
                << "CAD edge " << tag << " does not run between its ends";
        }
        int32_t uid = 0;
        norvane_cad_edge_get_uid(edge, &uid);
        for (int32_t vertex : vertices) {
            int32_t count = 0;
            ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge_count(session, vertex, &count), 0);
            double x[3], best = 1e300;
            norvane_mesh_get_vertex_coordinates(mesh, vertex, x);
            for (int32_t k = 1; k <= count; ++k) {
                int32_t on = 0, exact = 0;
                double t = 0, p[3];
                ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge(session, vertex, k, &on, &t, &exact), 0);
                if (on != uid) continue;
                EXPECT_EQ(exact, 1) << "vertex " << vertex;
                if (norvane_cad_edge_curve3d(edge, t, p) == 0) best = std::min(best, vec3_dist(p, x));
            }
            EXPECT_LE(best, tolerance) << "vertex " << vertex << " of CAD edge " << tag;
        }
    }
};

TEST_P(MppOptimiseCompute, TheDefaultPathDeliversAClosedOptimisedMeshThatKeepsItsCadEdges)
{
    norvane_cad *cad = nvtest::find_model(GetParam())->build(context, {});
    ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    set("valid", "1");
    // On the default options: the pre-processor identifies the curves and
    // vertices its faces share.
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    const nvtest::output_stats s = nvtest::stats_of(output());
    EXPECT_TRUE(s.closed()) << s.open_sides << " open, " << s.repeated_sides << " repeated, " << s.crowded_sides
                            << " crowded sides";
    EXPECT_GT(s.volume, 0.0);
    EXPECT_EQ(s.quadrangles, 0);
    // The counters of the optimisation, sent once each.
    const int32_t swaps = statistic(messages, "operation.edge_swaped.count");
    const int32_t collapses = statistic(messages, "operation.edge_collapsed.count");
    const int32_t ghosts = statistic(messages, "operation.ghost_removed.count");
    EXPECT_GE(swaps, 0);
    EXPECT_GE(collapses, 0);
    EXPECT_EQ(ghosts, 0);  // no given discretization, no ghost
    // Every CAD edge between two different faces: a chain of output edges
    // on its curve.  (Seams inside one face may go.)
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (int32_t i = 1; i <= s.vertices; ++i) {
        double x[3];
        norvane_mesh_get_vertex_coordinates(output(), i, x);
        for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], x[d]), hi[d] = std::max(hi[d], x[d]);
    }
    const double tolerance = 1e-12 * vec3_dist(lo, hi);
    std::map<int32_t, std::set<int32_t>> faces_of;
    std::map<int32_t, norvane_cad_edge *> edge_of;
    for (const nvtest::handle_ref &h : nvtest::all_handles(cad)) {
        int32_t tag = 0;
        norvane_cad_edge_get_tag(h.edge, &tag);
        faces_of[tag].insert(h.face_index);
        edge_of[tag] = h.edge;
    }
    int32_t chains = 0;
    for (const auto &f : faces_of) {
        if (f.second.size() != 2) continue;
        expect_chain(edge_of[f.first], f.first, tolerance);
        ++chains;
    }
    std::printf("[ figures  ] %s default parameters: %d triangles, quality min %.4f mean %.4f; swaps %d collapses %d "
                "ghosts %d; %d CAD edges between faces kept\n",
                GetParam(), s.triangles, s.quality_min, s.quality_mean, swaps, collapses, ghosts, chains);
}

INSTANTIATE_TEST_SUITE_P(Models, MppOptimiseCompute, ::testing::Values("box", "cylinder", "sphere", "torus"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

}  // namespace
