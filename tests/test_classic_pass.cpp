// The classic meshing pass as a whole: tvs_mesh on models built as the
// session's input preparation builds them, with a constant size and the
// classic mesher's own curves; one assembled surface mesh whose curve
// vertices are shared exactly, closed, oriented and counted; the progress
// messages, the stop flag, the refused settings and the allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "classic/mesh/mesh_pass.h"
#include "classic/mesh/surface_orientation.h"
#include "linemesh/dcm.h"
#include "norvane/cad.h"
#include "support/classic_cad_model.h"
#include "support/output_checks.h"
#include "support/test_util.h"
#include "suite/alloc_testing.h"

namespace {

using nvtest::classic_cad_model;

// One call of the message callback, copied by value so that a test can still read it once the pass
// has returned.
struct data_message {
    int32_t code;
    std::vector<int32_t> integers;
    std::vector<double> reals;
    std::string text;
};
// At file scope because record_data ignores its user pointer. prepare empties it, so a test that
// calls prepare in a loop sees only the messages of the current round.
std::vector<data_message> data_messages;

// Copies the two arrays by pointer and count, so a count of zero gives an empty vector. The text
// goes straight into a std::string and must therefore not be null. The result is 0 whatever was
// received.
int record_data(void *, int32_t code, const int32_t *integers, int32_t ni, const double *reals, int32_t nr,
                const char *text)
{
    data_messages.push_back({code, std::vector<int32_t>(integers, integers + ni),
                             std::vector<double>(reals, reals + nr), text});
    return 0;
}

struct model_case {
    const char *name;
    nvtest::model_builder make;
    // When true, a side without its opposite is an error. When false, such sides are allowed
    // between curve vertices and their number is checked.
    bool closed;
};

const model_case models[] = {
    {"box", nvtest::make_box, true},
    {"cylinder", nvtest::make_cylinder, true},
    {"sphere", nvtest::make_sphere, true},
    {"square with a hole", nvtest::make_square_with_hole, false},
};

// The first letter decides: "q1.0" and "q1.1" give 4, "p1" and "p2" give 3.
int32_t corners_of(const char *element) { return element[0] == 'q' ? 4 : 3; }
// The number of entries one element takes in the connectivity array, which is the stride
// elements() needs. Only "p2" has more nodes than corners: 6 against 3.
int32_t nodes_of(const char *element) { return !std::strcmp(element, "p2") ? 6 : corners_of(element); }

struct pass_fixture : classic_cad_model {
    // Reopens the session before building the model, so tests call it first and set their own
    // options afterwards. The element name goes into both tvsenv and env, and the messages are
    // cleared last, which drops whatever the setup sent.
    void prepare(nvtest::model_builder make, const char *element, double h)
    {
        reopen();
        open_cad(make);
        use_constant_size(h);
        std::strcpy(w->tvsenv.element, element);
        std::strcpy(w->env.element, element);
        w->message_with_data = record_data;
        data_messages.clear();
    }

    // The pass made becomes the background of the next one.
    void use_as_background()
    {
        // Ownership moves here, nothing is duplicated. An earlier background would be overwritten
        // without being released, so call this once after a prepare.
        tvw_tvs_glo &g = w->tvs_glo;
        g.BACKTC2D = g.TC2D;
        // Cleared so that the patches are reachable through BACKTC2D alone and the next pass
        // cannot take them for its own.
        g.TC2D = nullptr;
        g.BACKC3D = g.C3D;
        // The assignment above copied the structure with its pointers. Zeroing the source leaves
        // BACKC3D as the one holder of those buffers, and tsmo_patch_init then makes C3D ready for
        // the new curves.
        std::memset(&g.C3D, 0, sizeof g.C3D);
        tsmo_patch_init(w, &g.C3D, 0);
        w->tvsenv.background = 1;
    }

    // The corners of each domain element of the assembled mesh as global
    // vertices, once reversed when its patch is; elements collapsed at a
    // pole (fewer than three distinct corners) are left out.
    std::vector<std::vector<int32_t>> elements() const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        std::vector<std::vector<int32_t>> out;
        for (int32_t is = 1; is <= g.ns; ++is) {
            const tsmo_patch &P = g.TC2D[is];
            // For p2 the two differ: the stride is 6, but only the first 3 entries of an element,
            // its corners, are read.
            const int32_t nodes = nodes_of(P.ms2d.element), corners = corners_of(P.ms2d.element);
            for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
                // An element belongs to the domain when its reference lies in 1..nsubdomain;
                // others in the patch mesh are skipped.
                if (P.ms2d.FRef[e] < 1 || P.ms2d.FRef[e] > P.ms2d.nsubdomain) continue;
                std::vector<int32_t> f;
                for (int32_t c = 0; c < corners; ++c) {
                    // Elements and vertices count from 1 while F is read from 0: corner c = 1 of
                    // p2 element e = 2 is F[6 * 1 + 1] = F[7]. iglops then turns the patch's
                    // vertex number into the global one.
                    const int32_t v = P.iglops[P.ms2d.F[nodes * (e - 1) + c]];
                    // A corner equal to the one before it or to the first is dropped, so a
                    // quadrangle a, b, b, c becomes the triangle a, b, c and a, b, c, a becomes a,
                    // b, c.
                    if (f.empty() || (v != f.back() && v != f.front())) f.push_back(v);
                }
                // A triangle with two equal corners is down to two here and has no area to orient,
                // so its sides must not enter the side counts.
                if (f.size() < 3) continue;
                // Follows the sign held in TSMO, so tests that check orientation run
                // tvs_surforient before calling elements().
                if (g.TSMO[is].surforient < 0) std::reverse(f.begin(), f.end());
                out.push_back(f);
            }
        }
        return out;
    }
};

TEST_F(pass_fixture, a_pass_assembles_one_closed_oriented_counted_mesh_sharing_the_curve_vertices)
{
    constexpr double h = 0.25;
    // Four models times four elements give sixteen independent passes, each on a session prepared
    // anew; SCOPED_TRACE names the pair in a failure.
    for (const auto &m : models)
        for (const char *element : {"p1", "p2", "q1.0", "q1.1"}) {
            SCOPED_TRACE(std::string(m.name) + " " + element);
            prepare(m.make, element, h);
            tvs_mesh(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            const tvw_tvs_glo &g = w->tvs_glo;
            ASSERT_GT(g.maxps, 0);
            ASSERT_NE(g.vertices_xyz, nullptr);
            ASSERT_NE(g.vertices_refp, nullptr);
            // every vertex placed; the curve vertices exactly where the curve put them
            for (int32_t v = 1; v <= g.maxps; ++v) EXPECT_NE(g.vertices_xyz[3 * (v - 1)], tvs_unset_position) << v;
            // Global numbers of the curve points, used further down to tell a patch's inner points
            // from shared ones and to check where free sides lie.
            std::set<int32_t> on_curves;
            for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
                const tsmo_curve &C = g.C3D.TC[igloc];
                for (int32_t k = 1; k <= C.np; ++k) {
                    // Inserted before the pole is skipped, so a pole's vertex also counts as a
                    // curve vertex.
                    on_curves.insert(C.iglopc[k]);
                    if (C.sens == 0) continue;  // a pole: all its points are one vertex
                    // an end is shared with the curves that meet there, each
                    // placing it to within rounding; the first one counts
                    const bool end = k == 1 || k == C.np;
                    for (int c = 0; c < 3; ++c) {
                        // Both arrays are packed triples read from 0 while points count from 1:
                        // the curve's point k = 2 has its coordinates at xyz[3..5].
                        const double x = g.vertices_xyz[3 * (C.iglopc[k] - 1) + c], y = C.xyz[3 * (k - 1) + c];
                        if (end) {
                            EXPECT_NEAR(x, y, 1e-12);
                        } else {
                            EXPECT_EQ(x, y);
                        }
                    }
                }
            }
            // A vertex among the first npglo must carry renump[p] as its reference; both arrays
            // are read from index 1.
            for (int32_t p = 1; p <= g.npglo; ++p) EXPECT_EQ(g.vertices_refp[p], g.renump[p]);
            // the points made inside a patch lie on its face
            for (int32_t is = 1; is <= g.ns; ++is) {
                const tsmo_patch &P = g.TC2D[is];
                EXPECT_EQ(P.status, 0);
                if (P.ms2d.ndegelem) continue;  // re-placed vertices
                // The points up to npb are left out because they are shared with curves, and so
                // are the last four counted in np. With npb = 16 and np = 45, points 17 to 41 are
                // checked.
                for (int32_t k = P.npb + 1; k <= P.ms2d.np - 4; ++k) {
                    const int32_t v = P.iglops[k];
                    EXPECT_EQ(on_curves.count(v), 0u);
                    double xyz[3];
                    // Evaluates the face at the point's two parameters; renums leads from the
                    // patch number to the index of its face. The outputs that are not needed are
                    // passed as null.
                    ASSERT_EQ(norvane_cad_face_surface(faces[g.renums[is]], P.ms2d.P + 2 * (k - 1), xyz, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr),
                              0);
                    // Equality is exact, with no tolerance: the stored position must be the very
                    // result of evaluating the surface at the stored parameters.
                    for (int c = 0; c < 3; ++c) EXPECT_EQ(g.vertices_xyz[3 * (v - 1) + c], xyz[c]);
                }
            }
            // oriented and closed: every side in two elements, once each way;
            // the holed square's free sides are its curves' segments
            w->tvsenv.surforient = 1;
            tvs_surforient(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            // Taken after tvs_surforient, since the reversal of a patch depends on its sign.
            const auto list = elements();
            std::map<std::pair<int32_t, int32_t>, int32_t> runs;
            std::set<int32_t> used;
            for (const auto &f : list)
                for (size_t c = 0; c < f.size(); ++c) {
                    // The key keeps the direction. Triangles 1-2-3 and 2-1-4 give (1,2) and (2,1)
                    // once each. Were the second one turned to 1-2-4, (1,2) would count 2 and
                    // (2,1) would be absent, so one map shows both wrong orientation and gaps.
                    ++runs[{f[c], f[(c + 1) % f.size()]}];
                    used.insert(f[c]);
                }
            int32_t free_sides = 0;
            for (const auto &r : runs) {
                EXPECT_EQ(r.second, 1) << r.first.first << " " << r.first.second;
                // The opposite direction was not run, so a single element has this side. On a
                // closed model that is a failure; on the holed square both ends must be curve
                // vertices.
                if (!runs.count({r.first.second, r.first.first})) {
                    ++free_sides;
                    EXPECT_FALSE(m.closed) << r.first.first << " " << r.first.second;
                    EXPECT_TRUE(on_curves.count(r.first.first) && on_curves.count(r.first.second));
                }
            }
            if (!m.closed) {
                int32_t segments = 0;
                // A p2 curve also carries a point inside each edge, so 9 points make (9 - 1) / 2 =
                // 4 edges, while for the other elements they make 8.
                const int32_t per_edge = element[1] == '2' ? 2 : 1;
                for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) segments += (g.C3D.TC[igloc].np - 1) / per_edge;
                // Together with the check on the ends above, equal counts mean that no free side
                // is missing along the curves and none appears elsewhere.
                EXPECT_EQ(free_sides, segments);
            }
            // counted: the statistics equal the element lists
            assign_tvs_mesh_num(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            // The list leaves out elements outside the domain and collapsed ones, so the
            // statistics must leave them out too.
            EXPECT_EQ(w->mesh_statistics.number_of_elements, static_cast<int32_t>(list.size()));
            EXPECT_EQ(w->mesh_statistics.number_of_nodes, g.maxps);
            EXPECT_EQ(w->mesh_statistics.number_of_unmeshed_patches, 0);
            if (element[1] != '2') {  // quadratic nodes are vertices the corners do not name
                // Each global vertex must be the corner of some element: an orphan vertex would
                // make maxps larger than the set.
                EXPECT_EQ(static_cast<int32_t>(used.size()), g.maxps);
            }
            // progress: from 0, rising, one line per percent step
            ASSERT_FALSE(data_messages.empty());
            EXPECT_EQ(data_messages.front().text, "progress : 0%\n");
            // Starts below zero so that the first message, 0%, passes the strict comparison. The
            // comparison being strict, a percentage sent twice fails.
            double last = -1.0;
            for (const auto &d : data_messages) {
                ASSERT_EQ(d.code, 9001);
                ASSERT_EQ(d.reals.size(), 1u);
                EXPECT_GT(d.reals[0], last);
                last = d.reals[0];
            }
        }
}

TEST_F(pass_fixture, with_decim_every_vertex_keeps_its_size)
{
    constexpr double h = 0.25;
    prepare(nvtest::make_cylinder, "p1", h);
    w->tvsenv.decim = 1;
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const tvw_tvs_glo &g = w->tvs_glo;
    ASSERT_NE(g.sizemap, nullptr);
    // With a constant size the value expected at each vertex is h itself, here to within 2.5e-10.
    for (int32_t v = 1; v <= g.maxps; ++v) EXPECT_NEAR(g.sizemap[v], h, 1e-9 * h) << v;
}

TEST_F(pass_fixture, settings_that_this_version_cannot_honour_refuse_the_pass)
{
    // Each row changes one setting through a lambda without captures, which converts to the plain
    // function pointer. Both the status and the full text are compared, so a change of wording in
    // a message must be made here too.
    const struct {
        const char *name;
        void (*set)(tvw *, tvs_services *);
        int32_t status;
        const char *text;
    } cases[] = {
        {"the line mesher's curves", [](tvw *, tvs_services *s) { s->use_deprecated_lineic_mesher = 0; }, 1,
         "the curves of the line mesher is not available in this version\n"},
        {"the curve-strip mode", [](tvw *w, tvs_services *) { w->tvsenv.direct_curve = 1; }, TVW_ERR_DATA,
         "direct_curve 1\n"},
        {"threads without periodicity", [](tvw *w, tvs_services *) { w->tvsenv.number_of_threads = 2; },
         TVW_ERR_DATA, "number_of_threads = 2\n"},
        {"no size mode", [](tvw *w, tvs_services *) { w->tvsenv.hphy_flag = 0; }, TVW_ERR_DATA,
         "generate_mesh: hphy_flag = hgeo_flag = 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prepare(nvtest::make_unit_square, "p1", 0.5);
        // Applied after prepare, which reopens the session, so the refused setting of one row does
        // not reach the next.
        c.set(w, &services);
        tvs_mesh(w);
        EXPECT_EQ(w->err.status, c.status);
        EXPECT_EQ(std::string(w->err.text), c.text);
    }
}

TEST_F(pass_fixture, a_debug_run_writes_the_patch_meshes_only_under_the_directory_given)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "nv_classic_pass_debug";
    // The directory has a fixed name, so files left by an aborted run would otherwise turn up in
    // `written` and break the comparison.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path cwd = fs::current_path();
    std::set<std::string> before;
    // A snapshot of the working directory by name. The comparison at the end assumes that nothing
    // else creates or deletes files there meanwhile.
    for (const auto &e : fs::directory_iterator(cwd)) before.insert(e.path().filename().string());
    prepare(nvtest::make_box, "p1", 0.5);
    dcm_context line{};  // built three times
    // This number reappears in the expected names, as the 3 in "pm.3.uv" and "pm.3.xyz".
    line.run = 3;
    // The services hold only the address, so `line` has to outlive the pass.
    services.line_mesher_context = &line;
    w->debug = 1;
    // The closing slash matters: it makes the prefix a directory in front of the file name rather
    // than the beginning of that name.
    std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.string().c_str());
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const tvw_tvs_glo &g = w->tvs_glo;
    std::set<std::string> expected, written;
    for (int32_t is = 1; is <= g.ns; ++is) {
        EXPECT_EQ(g.TC2D[is].status, 0);
        char uv[64], xyz[64];
        // Names use the face's id from renums, not the patch number, padded to six digits: id 4
        // gives "pm.3.uv.000004.mesh".
        std::snprintf(uv, sizeof uv, "pm.3.uv.%06d.mesh", g.renums[is]);
        std::snprintf(xyz, sizeof xyz, "pm.3.xyz.%06d.mesh", g.renums[is]);
        expected.insert(uv);
        expected.insert(xyz);
    }
    for (const auto &e : fs::directory_iterator(dir)) {
        written.insert(e.path().filename().string());
        EXPECT_GT(fs::file_size(e.path()), 0u);
    }
    // Comparing whole sets catches a missing file as well as an unexpected one.
    EXPECT_EQ(written, expected);
    std::set<std::string> after;
    for (const auto &e : fs::directory_iterator(cwd)) after.insert(e.path().filename().string());
    EXPECT_EQ(after, before);
    fs::remove_all(dir);
}

// With the intermediate files on, the patch whose face is `refs` writes what
// the triangle mesher was handed and what it made, on the first pass and on
// the passes sized on the previous one, under the directory prefix only.
TEST_F(pass_fixture, the_intermediate_files_of_one_patch_are_written_under_the_prefix)
{
    namespace fs = std::filesystem;
    const fs::path cwd = fs::current_path();
    std::set<std::string> before;
    for (const auto &e : fs::directory_iterator(cwd)) before.insert(e.path().filename().string());
    // 0 makes a single pass; 1 adds a pass sized on the first, which brings three more files.
    for (const int32_t iterations : {0, 1}) {
        SCOPED_TRACE(iterations);
        // A new directory for each round, so files of the first round cannot satisfy the checks of
        // the second.
        nvtest::temp_dir dir;
        prepare(nvtest::make_box, "p1", 0.5);
        w->tvsenv.gradation_iterations = iterations;
        if (iterations) w->env.gradation = 1.5;
        w->tvsenv.intermedfile = 1;
        // Selects the patch by its face id, the 2 in the expected names.
        w->tvsenv.refs = 2;
        std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.path.c_str());
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        std::vector<std::string> names = {"intermed-2-dc-cont-2d.mesh", "intermed-2-dc-cont-3d.mesh",
                                          "intermed-2-ms-2d.mesh", "intermed-2-ms-3d.mesh"};
        if (iterations)
            names.insert(names.end(), {"intermed-2-hs.mesh", "intermed-2-dc-disc-2d.mesh", "intermed-2-dc-disc-3d.mesh"});
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            const nvtest::mesh_file f = nvtest::read_mesh_file(dir.file(name));
            ASSERT_TRUE(f.read);
            EXPECT_TRUE(f.ended);
            EXPECT_FALSE(f["Vertices"].empty());
            // every edge names vertices of the file
            const double nv = static_cast<double>(f["Vertices"].size());
            // Edges hold vertex numbers counted from 1 and are read as reals, hence the bounds as
            // doubles.
            for (const auto &edge : f["Edges"]) {
                ASSERT_GE(edge.size(), 2u);
                EXPECT_GE(edge[0], 1.0);
                EXPECT_LE(edge[1], nv);
            }
        }
        // no other patch writes its files
        for (const auto &e : fs::directory_iterator(dir.path)) {
            const std::string name = e.path().filename().string();
            // rfind with position 0 can match only at the very start, so it serves as a "starts
            // with" test. Only the names containing "-dc-" are held to patch 2.
            if (name.rfind("intermed-", 0) == 0 && name.find("-dc-") != std::string::npos) {
                EXPECT_EQ(name.rfind("intermed-2-", 0), 0u) << name;
            }
        }
    }
    std::set<std::string> after;
    for (const auto &e : fs::directory_iterator(cwd)) after.insert(e.path().filename().string());
    EXPECT_EQ(after, before);
}

TEST_F(pass_fixture, the_stop_flag_ends_the_pass_with_code_1)
{
    prepare(nvtest::make_box, "p1", 0.5);
    // Raised before the pass starts, and the pass itself then returns 1. A stop asked by the
    // callback during the patches, tested further down, leaves the status at 0 instead.
    w->stop = 1;
    tvs_mesh(w);
    EXPECT_EQ(w->err.status, 1);
}

// Asks for a stop from its `stop_at`-th call on (never when 0).
struct stop_counter {
    // Counted even when no stop is wanted, so that a first run can measure how often the pass
    // asks.
    int64_t calls = 0;
    int64_t stop_at = 0;
    static int ask(int32_t *stop, void *user)
    {
        // The user pointer must be the address of a live stop_counter; the cast cannot check it.
        auto *c = static_cast<stop_counter *>(user);
        ++c->calls;
        *stop = c->stop_at && c->calls >= c->stop_at ? 1 : 0;
        return 0;
    }
};

TEST_F(pass_fixture, an_interruption_inside_a_patch_leaves_the_rest_unmeshed_and_assembles_the_others)
{
    // Used for two runs of the same model: the first only counts the calls, the second stops
    // halfway. With 40 calls in the first, the second is stopped from its 20th on.
    stop_counter counter;
    prepare(nvtest::make_box, "p1", 0.25);
    w->interrupt = stop_counter::ask;
    w->interrupt_user_data = &counter;
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // Halving needs at least 2 calls: a single one would give stop_at = 0, which means no stop at
    // all.
    ASSERT_GT(counter.calls, 1);
    counter.stop_at = counter.calls / 2;  // inside a patch past the first
    // The counter outlives the session, so it is restarted by hand; otherwise the second run would
    // be stopped at its first call.
    counter.calls = 0;
    prepare(nvtest::make_box, "p1", 0.25);
    w->interrupt = stop_counter::ask;
    w->interrupt_user_data = &counter;
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(w->stop, 1);
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t meshed = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        SCOPED_TRACE(is);
        const tsmo_patch &P = g.TC2D[is];
        // Accepts meshed patches only as an unbroken run from 1. If 1 and 2 are meshed and 3 is
        // not, `meshed` stays 2, and a patch 4 with status 0 fails the test 4 <= 3 and then the
        // check for the interruption code.
        if (is <= meshed + 1 && P.status == 0) {
            meshed = is;
            EXPECT_NE(P.iglops, nullptr);
            continue;
        }
        EXPECT_EQ(P.status, TVW_ERR_INTERRUPTION);
        EXPECT_EQ(P.iglops, nullptr);
        EXPECT_EQ(P.ms2d.np, 0);
    }
    // At least one patch meshed and at least one not: this shows that the stop really fell between
    // the two ends of the pass.
    EXPECT_GT(meshed, 0);
    EXPECT_LT(meshed, g.ns);
    // the meshed patches are assembled
    for (int32_t v = 1; v <= g.maxps; ++v) EXPECT_NE(g.vertices_xyz[3 * (v - 1)], tvs_unset_position) << v;
    assign_tvs_mesh_num(w);
    EXPECT_EQ(w->mesh_statistics.number_of_unmeshed_patches, g.ns - meshed);
}

TEST_F(pass_fixture, at_verbosity_10_every_tenth_of_the_patches_is_counted)
{
    prepare([](norvane_context *c, const nvtest::model_options &o) { return nvtest::make_square_row(c, 25, o); },
            "p1", 0.5);
    w->tvsenv.verb = w->env.verb = 10;
    // Drops the lines sent while the session was prepared, so that only those of the pass are
    // compared.
    out.lines.clear();
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    std::vector<std::string> counted;
    for (const auto &line : out.lines)
        if (line.find("domain mesh\n") != std::string::npos || line.find("print step") == 0) counted.push_back(line);
    // 25 patches in tenths give a step of 2 in whole numbers, so lines come at 2, 4, up to 24 and
    // none at 25.
    std::vector<std::string> expected{"print step 2   total 25\n"};
    for (int32_t is = 2; is <= 24; is += 2) expected.push_back(std::to_string(is) + "/25 domain mesh\n");
    EXPECT_EQ(counted, expected);
    EXPECT_TRUE(out.sent("Map the 2D meshes to the 3D space\n"));
    // the last progress message is the share of the passes made
    ASSERT_FALSE(data_messages.empty());
    // One pass over 25 patches reaches floor(25 * 100 / (25 * 1.1)) = floor(90.9) = 90; the
    // gradation test below uses the same formula for three passes.
    EXPECT_EQ(data_messages.back().text, "progress : 90.00%\n");
}

TEST_F(pass_fixture, a_face_that_cannot_be_meshed_is_reported_and_the_pass_goes_on)
{
    // each face fails, is reported once with its id, and is left empty
    const struct {
        const char *name, *element;
        int32_t memory;  // the point capacity of a patch, 0: as it is
        int32_t status;
    } causes[] = {
        {"the quadratic quadrangles are not available", "q2.0", 0, TVW_ERR_DATA},
        {"too many points for the capacity", "p1", 4, TVW_ERR_MEMORY},
    };
    for (const auto &c : causes) {
        SCOPED_TRACE(c.name);
        prepare(nvtest::make_box, c.element, 0.5);
        if (c.memory) w->tvsenv.memory = c.memory;
        tvs_mesh(w);
        // The pass as a whole succeeds even though none of its faces does; the reason for each
        // failure is kept in the patch's own status.
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const tvw_tvs_glo &g = w->tvs_glo;
        std::vector<int32_t> reported;
        for (const auto &d : data_messages)
            if (d.code == 8001) {
                ASSERT_EQ(d.integers.size(), 1u);
                EXPECT_EQ(d.text, " The CAD face with id " + std::to_string(d.integers[0]) + " cannot be meshed\n");
                reported.push_back(d.integers[0]);
            }
        std::vector<int32_t> expected;
        for (int32_t is = 1; is <= g.ns; ++is) {
            // Built in patch order, so the comparison below demands one report per face and in
            // that order.
            expected.push_back(g.renums[is]);
            EXPECT_EQ(g.TC2D[is].status, c.status);
            EXPECT_EQ(g.TC2D[is].iglops, nullptr);
            // The element name is set on a patch even when meshing it failed.
            EXPECT_STREQ(g.TC2D[is].ms2d.element, c.element);
        }
        EXPECT_EQ(reported, expected);
        assign_tvs_mesh_num(w);
        if (c.status == TVW_ERR_DATA) {  // the statistics know no such element
            EXPECT_EQ(w->err.status, TVW_ERR_DATA);
            EXPECT_EQ(std::string(w->err.text), "assign_tvs_mesh_num: unknown element q2.0\n");
        } else {
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            EXPECT_EQ(w->mesh_statistics.number_of_unmeshed_patches, g.ns);
        }
    }
}

TEST_F(pass_fixture, every_allocation_failure_of_a_pass_is_code_2_and_leaks_nothing)
{
    for (const char *element : {"p1", "q1.0", "q1.1"}) {
        SCOPED_TRACE(element);
        prepare(nvtest::make_box, element, 0.5);
        // Reset after prepare, so the count covers the allocations of tvs_mesh alone and gives the
        // range of n below.
        norvane_alloc_test_reset();
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const int64_t calls = norvane_alloc_test_call_count();
        ASSERT_GT(calls, 0);
        close();
        norvane_context_delete(context);
        context = nullptr;
        ASSERT_TRUE(open());
        // Repeats the whole pass once for each allocation counted, failing the n-th one, so every
        // place where the pass asks for memory gets its turn.
        for (int64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE(n);
            close();
            // The baseline is read before the session is prepared; after the pass, the release at
            // the end of the round must bring the count back to it.
            const int64_t live = norvane_alloc_test_live_blocks();
            prepare(nvtest::make_box, element, 0.5);
            // Armed only after prepare, so the failure falls in the pass and not in the setup.
            norvane_alloc_test_fail_at(n, 0);
            tvs_mesh(w);
            const int status = w->err.status;
            // Status and failure count are both read before the reset, so that it cannot affect
            // them.
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            // the pass ends with code 2, or goes on: the face that failed
            // keeps the code, or the step that failed had another way (the
            // fine sampling without the edge's support vertices)
            if (failed && status != TVW_ERR_MEMORY) {
                ASSERT_EQ(status, 0) << w->err.text;
                const tvw_tvs_glo &g = w->tvs_glo;
                for (int32_t is = 1; is <= g.ns; ++is)
                    EXPECT_TRUE(g.TC2D[is].status == 0 || g.TC2D[is].status == TVW_ERR_MEMORY) << is;
                ASSERT_NE(g.vertices_xyz, nullptr);
                for (int32_t v = 1; v <= g.maxps; ++v) EXPECT_NE(g.vertices_xyz[3 * (v - 1)], tvs_unset_position);
            }
            close();
            norvane_context_delete(context);
            context = nullptr;
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            // The next round begins by closing a session, so one has to be open again.
            ASSERT_TRUE(open());
        }
    }
}

// The mean length of the sides of the domain elements of the patches.
double mean_side(const tvw_tvs_glo &g, const std::vector<std::vector<int32_t>> &list)
{
    double sum = 0.0;
    int64_t n = 0;
    for (const auto &f : list)
        for (size_t c = 0; c < f.size(); ++c) {
            // The sides are followed cyclically, the last corner joining the first. A side shared
            // by two elements is therefore counted twice, which leaves the mean of a closed mesh
            // unchanged.
            const double *a = g.vertices_xyz + 3 * (f[c] - 1), *b = g.vertices_xyz + 3 * (f[(c + 1) % f.size()] - 1);
            sum += std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                             (a[2] - b[2]) * (a[2] - b[2]));
            ++n;
        }
    // An empty list gives 0 rather than a division by zero.
    return n ? sum / n : 0.0;
}

TEST_F(pass_fixture, gradation_passes_on_the_previous_pass_stay_closed_and_follow_its_sizes)
{
    constexpr double h = 0.25;
    for (const char *element : {"p1", "q1.0"}) {
        SCOPED_TRACE(element);
        prepare(nvtest::make_box, element, h);
        w->tvsenv.gradation_iterations = 2;
        w->env.gradation = 1.5;
        w->tvsenv.verb = w->env.verb = 10;
        out.lines.clear();
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // three passes, the last two on the previous one
        int32_t banners = 0;
        // The comparison adds 0 or 1 for each line.
        for (const auto &line : out.lines) banners += line.find("Creating a mesh with gradation") != std::string::npos;
        EXPECT_EQ(banners, 3);
        EXPECT_EQ(w->tvsenv.background, 1);
        EXPECT_EQ(w->intermediate_pass, 0);
        EXPECT_EQ(services.last_pass, 1);
        const tvw_tvs_glo &g = w->tvs_glo;
        // The pass before the last is still held as the background after the call.
        ASSERT_NE(g.BACKTC2D, nullptr);
        for (int32_t is = 1; is <= g.ns; ++is) {
            EXPECT_EQ(g.TC2D[is].status, 0);
            EXPECT_GT(g.TC2D[is].ms2d.ne, 0);
        }
        for (int32_t v = 1; v <= g.maxps; ++v) EXPECT_NE(g.vertices_xyz[3 * (v - 1)], tvs_unset_position) << v;
        // closed and oriented once more
        w->tvsenv.surforient = 1;
        tvs_surforient(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        std::map<std::pair<int32_t, int32_t>, int32_t> runs;
        for (const auto &f : elements())
            for (size_t c = 0; c < f.size(); ++c) ++runs[{f[c], f[(c + 1) % f.size()]}];
        for (const auto &r : runs) {
            EXPECT_EQ(r.second, 1);
            EXPECT_EQ(runs.count({r.first.second, r.first.first}), 1u) << r.first.first << " " << r.first.second;
        }
        // a constant size stays the size of the sides
        EXPECT_NEAR(mean_side(g, elements()), h, 0.3 * h);
        // the last progress message is the whole of the three passes
        ASSERT_FALSE(data_messages.empty());
        // The number of patches cancels out: 300 / 3.3 = 90.9, so the last message says 90
        // whatever ns is.
        EXPECT_EQ(data_messages.back().reals[0], std::floor(3.0 * g.ns * 100.0 / (3.0 * g.ns * 1.1)));
    }
}

TEST_F(pass_fixture, a_later_pass_adapts_each_patch_to_the_new_sizes_except_one_whose_previous_pass_failed)
{
    constexpr double coarse = 0.5, fine = 0.25;
    prepare(nvtest::make_box, "p1", coarse);
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    tvw_tvs_glo &g = w->tvs_glo;
    // the first pass becomes the background, its patch 2 marked as failed
    use_as_background();
    // Only the status is changed. The mesh of patch 2 is still there, so the refusal checked below
    // can come from the status alone.
    g.BACKTC2D[2].status = TVW_ERR_TOPOLOGY;
    // The size is set in both structures, as the two are kept alike elsewhere in these tests.
    w->tvsenv.hphydef = w->env.hphydef = fine;
    data_messages.clear();
    generate_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    for (int32_t is = 1; is <= g.ns; ++is) {
        // Patch 2 gets a code of its own, not a copy of the TVW_ERR_TOPOLOGY put on its
        // background.
        EXPECT_EQ(g.TC2D[is].status, is == 2 ? TVW_ERR_DATA : 0) << is;
        if (is != 2) {
            // At half the size a patch needs more elements than before; an equal count would mean
            // that the background mesh was merely reused.
            EXPECT_GT(g.TC2D[is].ms2d.ne, g.BACKTC2D[is].ms2d.ne) << is;
        }
    }
    // Lengths do not depend on orientation, so elements() can be used here without tvs_surforient.
    EXPECT_NEAR(mean_side(g, elements()), fine, 0.3 * fine);
    std::vector<int32_t> reported;
    for (const auto &d : data_messages)
        if (d.code == 8001) reported.push_back(d.integers[0]);
    EXPECT_EQ(reported, std::vector<int32_t>{g.renums[2]});
}

// On the cylinder's lateral face: the mean length of the sides closer to
// the axis's direction over that of the sides closer to the circles.
double stretch_along_the_axis(const tvw_tvs_glo &g, const std::vector<std::vector<int32_t>> &list)
{
    double axial = 0.0, around = 0.0;
    int64_t na = 0, nr = 0;
    for (const auto &f : list)
        for (size_t c = 0; c < f.size(); ++c) {
            const double *a = g.vertices_xyz + 3 * (f[c] - 1), *b = g.vertices_xyz + 3 * (f[(c + 1) % f.size()] - 1);
            const double ra = std::hypot(a[0], a[1]), rb = std::hypot(b[0], b[1]);
            // Keeps sides with both ends at radius 1 around the z axis. This drops the inner sides
            // of the two end faces, while sides on the rims stay in.
            if (std::fabs(ra - 1.0) > 1e-6 || std::fabs(rb - 1.0) > 1e-6) continue;  // the lateral face only
            const double dz = std::fabs(a[2] - b[2]), dxy = std::hypot(a[0] - b[0], a[1] - b[1]);
            // The larger component decides: dz = 0.3 and dxy = 0.1 count as axial with length
            // 0.316. A tie goes to the circles.
            if (dz > dxy) {
                axial += std::hypot(dz, dxy), ++na;
            } else {
                around += std::hypot(dz, dxy), ++nr;
            }
        }
    // 0 when one of the two groups is empty, a value that fails the comparisons for the
    // anisotropic runs.
    return na && nr ? (axial / na) / (around / nr) : 0.0;
}

TEST_F(pass_fixture, anisotropic_geometric_sizes_stretch_the_elements_along_the_cylinder)
{
    // isotropic, anisotropic, anisotropic with a gradation pass on the first
    double stretch[3] = {0.0, 0.0, 0.0};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        prepare(nvtest::make_cylinder, "p1", 0.25);
        // Turns the constant size off, so the geometric sizes alone decide. hgeo_flag must then
        // not be 0, or the pass is refused.
        w->tvsenv.hphy_flag = 0;
        w->tvsenv.hgeo_flag = run ? 11 : 1;
        if (run == 2) {
            w->tvsenv.gradation_iterations = 1;
            w->env.gradation = 1.5;
        }
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t is = 1; is <= g.ns; ++is) EXPECT_EQ(g.TC2D[is].status, 0) << is;
        // closed and oriented
        w->tvsenv.surforient = 1;
        tvs_surforient(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        std::map<std::pair<int32_t, int32_t>, int32_t> runs;
        const auto list = elements();
        for (const auto &f : list)
            for (size_t c = 0; c < f.size(); ++c) ++runs[{f[c], f[(c + 1) % f.size()]}];
        for (const auto &r : runs) {
            EXPECT_EQ(r.second, 1);
            EXPECT_EQ(runs.count({r.first.second, r.first.first}), 1u) << r.first.first << " " << r.first.second;
        }
        stretch[run] = stretch_along_the_axis(g, list);
    }
    // An isotropic mesh should have sides of similar length both ways. The other two runs are
    // judged against this measured value: if it is 1.1, they must exceed 1.65.
    EXPECT_LT(stretch[0], 1.5);
    EXPECT_GT(stretch[1], 1.5 * stretch[0]) << stretch[0] << " " << stretch[1];
    EXPECT_GT(stretch[2], 1.5 * stretch[0]) << stretch[0] << " " << stretch[2];
}

TEST_F(pass_fixture, every_allocation_failure_of_a_later_pass_is_code_2_and_leaks_nothing)
{
    // An ASSERT inside a lambda returns from the lambda only, so the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test. After a failed first pass the background is not
    // moved.
    auto first_pass = [this]() {
        prepare(nvtest::make_box, "p1", 0.5);
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        use_as_background();
    };
    auto release = [this]() {
        close();
        norvane_context_delete(context);
        context = nullptr;
    };
    ASSERT_NO_FATAL_FAILURE(first_pass());
    // Counts from here on, so the first pass, which has its own test above, is not part of the
    // range.
    norvane_alloc_test_reset();
    generate_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const int64_t calls = norvane_alloc_test_call_count();
    ASSERT_GT(calls, 0);
    release();
    ASSERT_TRUE(open());
    for (int64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        close();
        const int64_t live = norvane_alloc_test_live_blocks();
        ASSERT_NO_FATAL_FAILURE(first_pass());
        // The first pass has already succeeded, so the failure strikes while a complete background
        // is held as well as a half-made new pass.
        norvane_alloc_test_fail_at(n, 0);
        generate_mesh(w);
        const int status = w->err.status;
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (failed && status != TVW_ERR_MEMORY) {  // a face kept the code, the pass went on
            ASSERT_EQ(status, 0) << w->err.text;
            const tvw_tvs_glo &g = w->tvs_glo;
            for (int32_t is = 1; is <= g.ns; ++is)
                EXPECT_TRUE(g.TC2D[is].status == 0 || g.TC2D[is].status == TVW_ERR_MEMORY) << is;
        }
        release();
        // The release has to free the background and whatever the failed pass had built; a block
        // left by either shows up here.
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        ASSERT_TRUE(open());
    }
}

}  // namespace
