// The triangle mesher's files: the numbered mesh and size files of file
// mode read back by the readers, a two-step adaptation with its
// interpolation files, the debugging outputs that memory mode writes only
// under the debug directory, the medial axis, the size statistics, and the
// degenerate cases of the location in the background.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "classicmodel/meshfiles.h"
#include "domainmesh/kvtms_result.h"
#include "suite/meshfmt.h"
#include "support/kvtms_fixture.h"
#include "support/kvtms_stages.h"
#include "support/test_util.h"

namespace {

using nvtest::kvtms_domain;

// Shared by the fixtures below and only ever appended to, so a test that searches it must clear it
// before the run; otherwise text of an earlier run could satisfy the search.
std::string messages;
int keep_message(void *, int32_t, const char *text)
{
    messages += text;
    return 0;
}

// The entries come in the order readdir gives them, so callers compare a count or a set. A
// directory that cannot be opened yields the same empty list as an empty one.
std::vector<std::string> directory_entries(const std::string &path)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(path.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

// An existing file is replaced. The stream is closed on return, so the mesher can read the whole
// text straight away.
void write(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
}

// Text of a boundary file: the element type, the counts, the parameter box, one line per vertex,
// then the edges with the reference ahead of the two vertex numbers.
std::string boundary_file(const kvtms_domain &d)
{
    std::ostringstream s;
    // 17 significant digits let a double survive the trip through text unchanged, which the exact
    // comparison of the boundary vertices after step 0 depends on.
    s.precision(17);
    s << "p1\n" << d.u.size() << " " << d.edges.size() << " -1\n";
    s << d.umin << " " << d.vmin << " " << d.umax << " " << d.vmax << "\n";
    for (size_t k = 0; k < d.u.size(); ++k) s << d.u[k] << " " << d.v[k] << "\n";
    for (const auto &e : d.edges) s << e.ref << " " << e.a << " " << e.b << "\n";
    return s.str();
}

// The same size h for each boundary vertex, in vertex order; the vertex count in the header has to
// agree with that of the boundary file.
std::string size_file(const kvtms_domain &d, double h)
{
    std::ostringstream s;
    s << d.u.size() << " 1\n";
    for (size_t k = 0; k < d.u.size(); ++k) s << h << "\n";
    return s.str();
}

// Both tests are strict, so a point exactly on the boundary of the square or of the hole counts as
// inside neither.
bool in_square(double u, double v) { return u > 0 && u < 1 && v > 0 && v < 1; }
bool in_hole(double u, double v) { return u > 0.4 && u < 0.6 && v > 0.4 && v < 0.6; }

// The outer loop runs counter-clockwise and the hole clockwise, so the meshed region lies to the
// left of both.
kvtms_domain square_with_small_hole(double h)
{
    kvtms_domain d;
    d.loop({{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}}, h);
    d.loop({{{0.4, 0.4}}, {{0.4, 0.6}}, {{0.6, 0.6}}, {{0.6, 0.4}}}, h);
    d.fit_box();
    return d;
}

struct kvtms_output : ::testing::Test {
    nvtest::temp_dir dir;
    // The workspace keeps a pointer to this table rather than a copy, so the table has to live as
    // long as any workspace made from it.
    kvtms_stage_table stages = nvtest::kvtms_test_stages();
    nvtest::kvtms_field_plan plan;

    void SetUp() override { messages.clear(); }
    // The current plan is a global pointer to this fixture's own member; it is reset here so that
    // it does not dangle once the fixture is destroyed.
    void TearDown() override { nvtest::kvtms_current_plan() = nullptr; }

    // A file-mode workspace on "<dir>/x.0.<adapt>.*" with the stand-in stages.
    tvw *file_workspace(int32_t adapt)
    {
        // The defaults come first because the assignments after them override some of their
        // settings. The caller owns the workspace and releases it with tvw_free.
        tvw *f = tvw_new();
        kv2d_set_defaults(f);
        f->env.communication = 1;
        f->env.memory = f->env.maxc = f->env.maxs = 20000;
        f->env.adapt = adapt;
        f->env.file_h = 1;
        // Verbose enough for the lines the tests look for in the messages: the count of exterior
        // points and the "hmin -->" statistics.
        f->env.verb = 50;
        f->message = keep_message;
        // The prefix ends in a slash, so the files are read and written inside the temporary
        // directory and not in the working directory.
        std::snprintf(f->prefix, sizeof(f->prefix), "%s/", dir.path.c_str());
        kvtms_msh_get(f)->stages = &stages;
        return f;
    }
    // One file-mode run of the domain with field points where `keep` says.
    void run_step(const kvtms_domain &d, int32_t adapt, bool (*keep)(double, double), int32_t ngp)
    {
        // Input and output share the stem "x.0.<adapt>", so each step has its own set of files. A
        // step above 0 also interpolates from the files of the step before, which must already be
        // in the directory.
        const std::string base = "x.0." + std::to_string(adapt);
        write(dir.file(base + ".mc"), boundary_file(d));
        write(dir.file(base + ".hc"), size_file(d, 0.1));
        // Afterwards plan.kept holds the field points that were really inserted, and the step 0
        // test counts them to predict the number of vertices.
        plan.points = nvtest::kvtms_lattice(0, 0, 1, 1, 0.1, keep);
        nvtest::kvtms_current_plan() = &plan;
        tvw *f = file_workspace(adapt);
        f->env.file_interpol = adapt > 0;
        f->env.ngp = ngp;
        kvtms_mesh(f);
        EXPECT_EQ(f->err.status, 0) << f->err.text;
        tvw_free(f);
    }
};

// The .ms file through read_ms.
struct ms_file {
    ms m{};
    // The workspace serves only to carry the file name and the error status. It is freed at once,
    // while the arrays read into m stay valid until the destructor clears them.
    explicit ms_file(const std::string &path)
    {
        tvw *r = tvw_new();
        std::snprintf(r->fname, sizeof(r->fname), "%s", path.c_str());
        read_ms(r, &m);
        EXPECT_EQ(r->err.status, 0) << r->err.text;
        tvw_free(r);
    }
    ~ms_file() { clear_ms(&m); }
    int32_t inside_triangles() const
    {
        int32_t n = 0;
        // FRef is numbered from 1. A reference of 1 or more marks a triangle of a sub-domain, 0 an
        // exterior one.
        for (int32_t e = 1; e <= m.ne; ++e) n += m.FRef[e] >= 1;
        return n;
    }
};

// Row 0 of the result is the first line after the skipped ones. Reading of a line stops at its
// first non-numeric word, and an empty line still gives an empty row, so that row numbers keep
// matching line numbers.
std::vector<std::vector<double>> numeric_lines(const std::string &path, int skip)
{
    std::ifstream in(path);
    std::string line;
    std::vector<std::vector<double>> out;
    for (int k = 0; std::getline(in, line); ++k) {
        if (k < skip) continue;
        std::istringstream s(line);
        std::vector<double> row;
        for (double x; s >> x;) row.push_back(x);
        out.push_back(row);
    }
    return out;
}

TEST_F(kvtms_output, a_two_step_adaptation_writes_mesh_sizes_and_interpolation_files)
{
    // Step 0: the square with a hole; its mesh and sizes are read back.
    const kvtms_domain d0 = square_with_small_hole(0.1);
    run_step(d0, 0, [](double u, double v) { return in_square(u, v) && !in_hole(u, v); }, 1);
    {
        ms_file mesh(dir.file("x.0.0.ms"));
        const int32_t nbv = static_cast<int32_t>(d0.u.size());
        // The 4 are the corner vertices of the enclosing box. They come last in the file, so
        // vertices 1 to np - 4 are the real ones, with the boundary vertices first and in their
        // input order.
        ASSERT_EQ(mesh.m.np, nbv + static_cast<int32_t>(plan.kept.size()) + 4);
        for (int32_t i = 0; i < nbv; ++i) {
            EXPECT_EQ(mesh.m.P[2 * i], d0.u[static_cast<size_t>(i)]);
            EXPECT_EQ(mesh.m.P[2 * i + 1], d0.v[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(mesh.m.nsubdomain, 1);
        FILE *hs = std::fopen(dir.file("x.0.0.hs").c_str(), "r");
        ASSERT_NE(hs, nullptr);
        tvw *r = tvw_new();
        x_h sizes{};
        read_h(r, hs, &sizes);
        std::fclose(hs);
        EXPECT_EQ(r->err.status, 0) << r->err.text;
        EXPECT_EQ(sizes.imax_carte, 1);
        // The size file leaves the four corners out, hence one entry less for each than in the
        // mesh file.
        ASSERT_EQ(sizes.count, mesh.m.np - 4);
        // carte is indexed from 1, like the vertices. With a size of 0.1 on the whole boundary,
        // the field vertices must get 0.1 as well.
        for (int32_t i = 1; i <= sizes.count; ++i) EXPECT_NEAR(sizes.carte[i], 0.1, 1e-9) << "vertex " << i;
        clear_x_h(&sizes);
        tvw_free(r);
    }
    // The sizes become the background metric of step 1.
    write(dir.file("x.0.0.h"), nvtest::read_file(dir.file("x.0.0.hs")));

    // Step 1: the whole square, with boundary points between the old ones
    // and four field points in the old hole.
    kvtms_domain d1;
    // Half the spacing of step 0, so the boundary points alternate: the odd numbers fall on old
    // vertices, the even ones midway between two of them, for instance (0.05, 0) between (0, 0)
    // and (0.1, 0).
    d1.loop({{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}}, 0.05);
    d1.fit_box();
    // Loaded once for both rounds of the loop, since step 1 writes only files named x.0.1.
    ms_file background(dir.file("x.0.0.ms"));
    // ngp sets the sampling of the triangles in the .ie file: 0 gives (0+1)*(0+1) = 1 sample per
    // triangle, 2 gives 9.
    for (int32_t ngp : {0, 2}) {
        SCOPED_TRACE(ngp);
        messages.clear();
        run_step(d1, 1, in_square, ngp);
        // The vertices in the old hole, and any whose walk stopped on the
        // outer side of an old boundary edge, are exterior.
        const size_t at = messages.find(" points in exterior\n");
        ASSERT_NE(at, std::string::npos);
        // The count stands at the start of the message's line, so the number is parsed from just
        // after the preceding newline. If there is none, npos + 1 wraps to 0, the start of the
        // text.
        EXPECT_GE(std::stoi(messages.substr(messages.rfind('\n', at) + 1)), 4);
        ms_file mesh(dir.file("x.0.1.ms"));
        const auto iv = numeric_lines(dir.file("x.0.1.iv"), 1);
        ASSERT_FALSE(iv.empty());
        ASSERT_EQ(iv[0].size(), 1u);
        // Row 0 is the header with the vertex count, which makes iv[i] the row of vertex i without
        // any shift.
        ASSERT_EQ(static_cast<int32_t>(iv[0][0]), mesh.m.np - 4);
        ASSERT_EQ(static_cast<int32_t>(iv.size()), mesh.m.np - 4 + 1);
        int32_t placed_in_hole = 0;
        for (int32_t i = 1; i <= mesh.m.np - 4; ++i) {
            const auto &row = iv[static_cast<size_t>(i)];
            ASSERT_EQ(row.size(), 5u) << "vertex " << i;
            // A row holds three background vertices and only two weights. The third follows from
            // their sum being 1.
            const double wts[3] = {row[3], row[4], 1.0 - row[3] - row[4]};
            std::set<int32_t> corners;
            for (int k = 0; k < 3; ++k) {
                corners.insert(static_cast<int32_t>(row[static_cast<size_t>(k)]));
                // The tolerance admits rounding for a point on an edge or a vertex; a clearly
                // negative weight would mean that the point lies outside the chosen triangle.
                EXPECT_GE(wts[k], -1e-6);
            }
            // The background triangle of the three vertices is a sub-domain one.
            bool found = false;
            // F is indexed from 0 and FRef from 1, hence 3 * e beside e + 1. Comparing sets
            // disregards which corner comes first and the orientation.
            for (int32_t e = 0; e < background.m.ne && !found; ++e) {
                const int32_t *f = background.m.F + 3 * e;
                found = background.m.FRef[e + 1] >= 1 && corners == std::set<int32_t>{f[0], f[1], f[2]};
            }
            EXPECT_TRUE(found) << "vertex " << i;
            const double u = mesh.m.P[2 * (i - 1)], v = mesh.m.P[2 * (i - 1) + 1];
            placed_in_hole += in_hole(u, v);
            // Every second boundary point lies halfway along an old boundary edge.
            if (i <= static_cast<int32_t>(d1.u.size()) && i % 2 == 0) {
                // For a midpoint of an old edge, the weight of the vertex facing that edge is 0
                // and the other two are 0.5. Which of the three is 0 depends on the file's order,
                // so the smallest is taken.
                const double lowest = std::min({wts[0], wts[1], wts[2]});
                EXPECT_NEAR(lowest, 0.0, 1e-6) << "vertex " << i;
                for (double x : wts) {
                    if (x > 1e-6) {
                        EXPECT_NEAR(x, 0.5, 1e-5) << "vertex " << i;
                    }
                }
            }
        }
        // The points in the old hole must have stayed in the new mesh, otherwise the checks above
        // would not have covered the exterior case.
        EXPECT_EQ(placed_in_hole, 4);
        const auto ie = numeric_lines(dir.file("x.0.1.ie"), 1);
        ASSERT_FALSE(ie.empty());
        const size_t samples = static_cast<size_t>((ngp + 1) * (ngp + 1));
        ASSERT_EQ(ie[0].size(), 2u);
        // Only sub-domain triangles get a line in the .ie file, so its header is compared with
        // their number and not with m.ne.
        EXPECT_EQ(static_cast<int32_t>(ie[0][0]), mesh.inside_triangles());
        EXPECT_EQ(static_cast<size_t>(ie[0][1]), samples);
        ASSERT_EQ(static_cast<int32_t>(ie.size()), mesh.inside_triangles() + 1);
        for (size_t k = 1; k < ie.size(); ++k) {
            ASSERT_EQ(ie[k].size(), samples) << "line " << k;
            for (double n : ie[k]) {
                EXPECT_GE(n, 1);
                // The upper bound is the number of inside background triangles, so a sample in the
                // old hole also has to be given a number within that range.
                EXPECT_LE(n, background.inside_triangles());
            }
        }
    }
}

// With insertion off, the mesh goes to an .ems file and not to the .ms file of the other test. It
// is parsed by hand here.
TEST_F(kvtms_output, a_mesh_file_is_named_after_the_insertion_setting_and_lists_p2_nodes)
{
    const kvtms_domain d = nvtest::square_p2_domain(0.25);
    std::ostringstream text;
    text.precision(17);
    text << "p2\n" << d.u.size() << " " << d.edges.size() << " -1\n0 0 1 1\n";
    for (size_t k = 0; k < d.u.size(); ++k) text << d.u[k] << " " << d.v[k] << "\n";
    for (const auto &e : d.edges) text << e.ref << " " << e.a << " " << e.mid << " " << e.b << "\n";
    write(dir.file("x.0.0.mc"), text.str());
    tvw *f = file_workspace(0);
    f->env.insert = 0;
    f->env.optim = 0;
    f->env.adjacency = 1;
    std::snprintf(f->env.element, sizeof(f->env.element), "p2");
    kvtms_mesh(f);
    ASSERT_EQ(f->err.status, 0) << f->err.text;
    tvw_free(f);
    EXPECT_EQ(directory_entries(dir.path).size(), 3u);  // .mc, .ems, .hs
    // Read as text: the exterior triangles list 0 for the nodes they lack.
    std::istringstream in(nvtest::read_file(dir.file("x.0.0.ems")));
    std::string type;
    int32_t np = 0, ne = 0, nsd = 0;
    in >> type >> np >> ne >> nsd;
    EXPECT_EQ(type, "p2");
    EXPECT_EQ(nsd, 1);
    // Strictly more than the boundary nodes and the corners, because the inner edges of a p2 mesh
    // carry nodes of their own.
    ASSERT_GT(np, static_cast<int32_t>(d.u.size()) + 4);
    std::vector<double> uv(2 * static_cast<size_t>(np));
    for (double &x : uv) in >> x;
    for (int32_t e = 0; e < ne; ++e) {
        // Each line has three vertices, the nodes of the three edges, and the reference.
        int32_t n[7];
        for (int32_t &x : n) in >> x;
        ASSERT_TRUE(in) << "element " << e;
        // Skipped only after all seven numbers are read, so that the stream stays aligned on the
        // next element.
        if (n[6] < 1) continue;
        for (int k = 0; k < 3; ++k) {
            // The node of edge (n[k], n[k+1]) lies halfway along it (no optimisation).
            const size_t a = static_cast<size_t>(n[k] - 1), b = static_cast<size_t>(n[(k + 1) % 3] - 1),
                         mid = static_cast<size_t>(n[3 + k] - 1);
            // Has to precede the use of uv: a node number of 0 would turn mid into the largest
            // size_t, and a number above np - 4 would name a corner.
            ASSERT_TRUE(n[3 + k] >= 1 && n[3 + k] <= np - 4) << "element " << e;
            EXPECT_NEAR(uv[2 * mid], 0.5 * (uv[2 * a] + uv[2 * b]), 1e-7);
            EXPECT_NEAR(uv[2 * mid + 1], 0.5 * (uv[2 * a + 1] + uv[2 * b + 1]), 1e-7);
        }
    }
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "");  // no neighbour section for "p2"
}

struct blocked_case {
    const char *name;
    const char *blocked;  // a directory of the file's name is in the way
    int32_t medial_axis, front_file;
    int32_t code;         // 3, or 0 when a message is all
};

class kvtms_blocked_output : public kvtms_output, public ::testing::WithParamInterface<blocked_case> {};

TEST_P(kvtms_blocked_output, is_error_3_in_file_mode_except_for_the_front_file)
{
    const blocked_case &c = GetParam();
    const kvtms_domain d = nvtest::square_domain(0.25);
    write(dir.file("x.0.0.mc"), boundary_file(d));
    // A directory bearing the output's name makes opening it for writing fail whatever the user's
    // rights, which file permissions would not achieve when the tests run as root.
    ASSERT_EQ(mkdir(dir.file(c.blocked).c_str(), 0700), 0);
    tvw *f = file_workspace(0);
    f->env.medial_axis = c.medial_axis;
    f->env.front_file = c.front_file;
    f->env.insert = 0;
    kvtms_mesh(f);
    EXPECT_EQ(f->err.status, c.code) << f->err.text;
    const std::string text = "      file " + dir.file(c.blocked) + " error\n";
    // A fatal case leaves its text in the error record, while the front file's failure is only
    // reported as a message and the run goes on.
    EXPECT_NE((c.code ? std::string(f->err.text) : messages).find(text), std::string::npos) << messages;
    // The two sides are equal when the statistics are absent exactly in the failing cases; the
    // front file case must still print them.
    EXPECT_EQ(messages.find("hmin -->") == std::string::npos, c.code != 0);  // no statistics after a failure
    tvw_free(f);
}

INSTANTIATE_TEST_SUITE_P(files, kvtms_blocked_output,
                         ::testing::Values(blocked_case{"mesh", "x.0.0.ems", 0, 0, 3},
                                           blocked_case{"sizes", "x.0.0.hs", 0, 0, 3},
                                           blocked_case{"medial_axis", "x.0.0.mesh", 1, 0, 3},
                                           blocked_case{"front", "x.0.0.f.bb", 0, 1, 0}),
                         [](const ::testing::TestParamInfo<blocked_case> &info) { return std::string(info.param.name); });

// ---- Memory mode and the debug directory --------------------------------------------------

struct working_directory {
    // Holds the old working directory, to which the destructor returns even when an assertion
    // leaves the test early.
    std::string saved;
    explicit working_directory(const std::string &path)
    {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer)) saved = buffer;
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~working_directory() { EXPECT_EQ(chdir(saved.c_str()), 0); }
};

struct kvtms_memory_output : nvtest::kvtms_workspace {
    kvtms_stage_table stages = nvtest::kvtms_test_stages();
    void run(bool medial)
    {
        // The domain is loaded anew for each run, so one test can call this repeatedly; the
        // outputs are all requested, leaving the debug setting to decide whether files appear.
        load(nvtest::square_domain(0.2), 0.2);
        msh()->stages = &stages;
        w->env.front_file = 1;
        w->env.file_h = 1;
        w->env.medial_axis = medial ? 1 : 0;
        w->tvsenv.intermedfile = 1;
        kvtms_mesh(w);
        EXPECT_EQ(w->err.status, 0) << w->err.text;
    }
};

TEST_F(kvtms_memory_output, debugging_outputs_go_only_to_the_debug_directory_when_debug_is_on)
{
    nvtest::temp_dir cwd, debug;
    // Declared after the temporary directories, so it is destroyed first and the process has left
    // cwd before that directory is removed.
    working_directory here(cwd.path);
    run(false);
    run(true);
    EXPECT_TRUE(directory_entries(cwd.path).empty());
    w->debug = 1;
    std::snprintf(w->debug_directory, sizeof(w->debug_directory), "%s", debug.path.c_str());
    run(false);
    run(true);
    EXPECT_TRUE(directory_entries(cwd.path).empty());
    const std::vector<std::string> written = directory_entries(debug.path);
    // The set is the union of the two runs: x.0.0.mesh comes from the one with the medial axis.
    EXPECT_EQ(std::set<std::string>(written.begin(), written.end()),
              (std::set<std::string>{"uvc_000000.mesh", "x.0.0.f.bb", "x.0.0.mesh"}));
}

TEST_F(kvtms_memory_output, a_debugging_output_that_cannot_be_opened_is_a_message)
{
    w->debug = 1;
    w->message = keep_message;
    messages.clear();
    // run() itself expects status 0, so this also shows that an unopenable medial axis file, error
    // 3 in file mode, is not an error here.
    std::snprintf(w->debug_directory, sizeof(w->debug_directory), "/nonexistent/directory");
    run(true);
    EXPECT_NE(messages.find("      file /nonexistent/directory/x.0.0.mesh error\n"), std::string::npos);
}

TEST_F(kvtms_memory_output, the_medial_axis_of_one_triangle_has_one_centre_and_three_boundary_edges)
{
    nvtest::temp_dir debug;
    kvtms_domain d;
    // A right triangle has its circumcentre at the middle of the hypotenuse, here (0.5, 0.5),
    // which is the centre expected in the file.
    d.point(0, 0);
    d.point(1, 0);
    d.point(0, 1);
    d.edges = {{1, 2, 1}, {2, 3, 1}, {3, 1, 1}};
    d.fit_box();
    load(d, 0.5);
    w->env.medial_axis = 1;
    w->debug = 1;
    std::snprintf(w->debug_directory, sizeof(w->debug_directory), "%s", debug.path.c_str());
    kvtms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    nv_meshfmt_reader r{};
    ASSERT_EQ(nv_meshfmt_reader_open(&r, debug.file("x.0.0.mesh").c_str()), 0);
    char word[64];
    int32_t n = 0;
    ASSERT_EQ(nv_meshfmt_read_word(&r, word, 63), 0);
    EXPECT_STREQ(word, "MeshVersionFormatted");
    ASSERT_EQ(nv_meshfmt_read_int(&r, &n), 0);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(nv_meshfmt_read_word(&r, word, 63), 0);
    EXPECT_STREQ(word, "Dimension");
    ASSERT_EQ(nv_meshfmt_read_int(&r, &n), 0);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(nv_meshfmt_read_word(&r, word, 63), 0);
    EXPECT_STREQ(word, "Vertices");
    ASSERT_EQ(nv_meshfmt_read_int(&r, &n), 0);
    // Three boundary vertices, the four corners of the box, and one centre for the single
    // triangle.
    ASSERT_EQ(n, 3 + 4 + 1);
    int centres = 0;
    for (int32_t i = 0; i < n; ++i) {
        double uv[2];
        int32_t ref = -1;
        ASSERT_EQ(nv_meshfmt_read_reals(&r, uv, 2), 0);
        ASSERT_EQ(nv_meshfmt_read_int(&r, &ref), 0);
        // Reference 1 marks the centres. The other vertices are read too, to keep the reader in
        // step, but not checked.
        if (ref != 1) continue;
        centres += 1;
        EXPECT_NEAR(uv[0], 0.5, 1e-6);
        EXPECT_NEAR(uv[1], 0.5, 1e-6);
    }
    EXPECT_EQ(centres, 1);
    ASSERT_EQ(nv_meshfmt_read_word(&r, word, 63), 0);
    EXPECT_STREQ(word, "Triangles");
    ASSERT_EQ(nv_meshfmt_read_int(&r, &n), 0);
    ASSERT_EQ(n, 1);
    int32_t triangle[4];
    ASSERT_EQ(nv_meshfmt_read_ints(&r, triangle, 4), 0);
    EXPECT_EQ(std::set<int32_t>(triangle, triangle + 3), (std::set<int32_t>{1, 2, 3}));
    ASSERT_EQ(nv_meshfmt_read_word(&r, word, 63), 0);
    EXPECT_STREQ(word, "Edges");
    ASSERT_EQ(nv_meshfmt_read_int(&r, &n), 0);
    ASSERT_EQ(n, 3);
    // Sets of sets, because neither the order of the edges nor the direction of each one matters.
    std::set<std::set<int32_t>> sides;
    for (int32_t k = 0; k < n; ++k) {
        int32_t e[3];
        ASSERT_EQ(nv_meshfmt_read_ints(&r, e, 3), 0);
        EXPECT_EQ(e[2], 3);
        sides.insert({e[0], e[1]});
    }
    EXPECT_EQ(sides, (std::set<std::set<int32_t>>{{1, 2}, {2, 3}, {1, 3}}));
    EXPECT_TRUE(nv_meshfmt_at_end(&r));
    nv_meshfmt_reader_close(&r);
}

// ---- Size statistics -------------------------------------------------------------------------

struct size_case {
    const char *name;
    int32_t aniso, metric_flag, file_h;
    const char *element;
    int32_t size_kind;  // 7: left as it was
};

class kvtms_size_kind : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<size_case> {};

// n vertices with the metric (a, b, c) in the frame, and the four corners.
void fill_vertices(kvtms_msh *m, int32_t n, double a, double b, double c)
{
    // The corners are filled like the others, so their values are valid numbers if the statistics
    // touch them.
    m->nv = n + 4;
    m->scale2 = 4.0;
    for (int32_t i = 1; i <= m->nv; ++i) {
        m->vx[i] = kvtms_vertex{};
        // m11 grows with the vertex number so that the sizes differ: for a = 1 it runs from 1.1 at
        // vertex 1 to 1.5 at vertex 5. With b = 0.2 and c = 3 the determinant at vertex 1 is 3.3 -
        // 0.04 = 3.26, a proper metric. For a = 0 it stays 0 throughout.
        m->vx[i].m11 = a * (1 + 0.1 * i);
        m->vx[i].m12 = b;
        m->vx[i].m22 = c;
        m->vx[i].h = 0.5;
    }
}

TEST_P(kvtms_size_kind, follows_the_metric_kind)
{
    const size_case &c = GetParam();
    kvtms_msh *m = msh();
    fill_vertices(m, 5, 1.0, 0.2, 3.0);
    m->aniso = c.aniso;
    // A value that none of the other cases expects, so an untouched size_kind can be told from one
    // that was set.
    m->size_kind = 7;
    w->env.metric_flag = c.metric_flag;
    w->env.file_h = c.file_h;
    std::snprintf(w->env.element, sizeof(w->env.element), "%s", c.element);
    kvtms_h_variation(w);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(m->size_kind, c.size_kind);
}

// The anisotropic kind 3 drops to 1 when metric_flag is set. With file_h at 0 the kind is still
// set for the quadrangle element "q1.0" but left alone for "p1".
INSTANTIATE_TEST_SUITE_P(kinds, kvtms_size_kind,
                         ::testing::Values(size_case{"isotropic", 0, 0, 1, "p1", 1},
                                           size_case{"anisotropic", 1, 0, 1, "p1", 3},
                                           size_case{"anisotropic_surface_sizes", 1, 1, 1, "p1", 1},
                                           size_case{"quadrangles", 1, 0, 0, "q1.0", 3},
                                           size_case{"no_size_files", 1, 0, 0, "p1", 7}),
                         [](const ::testing::TestParamInfo<size_case> &info) { return std::string(info.param.name); });

struct histogram_case {
    const char *name;
    int32_t vertices;
    int32_t aniso;
    double a;  // m11 of the vertices (the first one's is infinite when `infinite`)
    bool infinite;
};

class kvtms_size_histogram : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<histogram_case> {};

TEST_P(kvtms_size_histogram, prints_finite_statistics)
{
    const histogram_case &c = GetParam();
    kvtms_msh *m = msh();
    fill_vertices(m, c.vertices, c.a, 0.0, c.a);
    if (c.infinite) m->vx[1].m11 = HUGE_VAL;
    m->aniso = c.aniso;
    w->env.verb = 50;
    w->message = keep_message;
    messages.clear();
    kvtms_h_variation(w);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_NE(messages.find("histogram ..."), std::string::npos);
    // A zero metric, an infinite one or an empty vertex range invites a division by zero or a
    // logarithm of 0; these two searches catch any such value that reaches the printed text.
    EXPECT_EQ(messages.find("nan"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("inf"), std::string::npos) << messages;
}

INSTANTIATE_TEST_SUITE_P(inputs, kvtms_size_histogram,
                         ::testing::Values(histogram_case{"all_zero_metric", 6, 0, 0.0, false},
                                           histogram_case{"no_vertex", 0, 0, 1.0, false},
                                           histogram_case{"anisotropic_zero_metric", 6, 1, 0.0, false},
                                           histogram_case{"anisotropic_infinite_metric", 6, 1, 1.0, true}),
                         [](const ::testing::TestParamInfo<histogram_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- Location in the background ----------------------------------------------------------

struct kvtms_background_location : nvtest::kvtms_workspace {
    std::vector<kvtms_bg_vertex> vertices;
    std::vector<kvtms_bg_triangle> triangles;

    // Builds a background by hand: points[i] becomes vertex i + 1, and each entry of tris is three
    // vertex numbers followed by the reference, 0 for exterior.
    void install(const std::vector<std::array<double, 2>> &points, const std::vector<std::array<int32_t, 4>> &tris)
    {
        vertices.assign(points.size() + 1, kvtms_bg_vertex{});
        for (size_t i = 0; i < points.size(); ++i) {
            vertices[i + 1].u = points[i][0];
            vertices[i + 1].v = points[i][1];
        }
        triangles.assign(tris.size() + 1, kvtms_bg_triangle{});
        for (size_t t = 0; t < tris.size(); ++t) {
            for (int k = 0; k < 3; ++k) {
                triangles[t + 1].v[k] = tris[t][static_cast<size_t>(k)];
                // A vertex in several triangles keeps the last one that lists it, so the order of
                // tris decides which triangle it points to.
                vertices[static_cast<size_t>(tris[t][static_cast<size_t>(k)])].simplex = static_cast<int32_t>(t + 1);
            }
            triangles[t + 1].ref = tris[t][3];
        }
        kvtms_msh *m = msh();
        // The workspace only borrows the storage of the two vectors, so they must not be resized
        // while it is in use.
        m->bvx = vertices.data();
        m->bsx = triangles.data();
        m->nbgv = static_cast<int32_t>(points.size());
        m->nbgt = static_cast<int32_t>(tris.size());
        m->nbref = 1;
    }
    void TearDown() override
    {
        // Detached before the base class tears the workspace down, so that it cannot release
        // memory that belongs to the vectors.
        msh()->bvx = nullptr;
        msh()->bsx = nullptr;
        nvtest::kvtms_workspace::TearDown();
    }
};

TEST_F(kvtms_background_location, weights_on_an_edge_and_in_a_flat_triangle)
{
    // Triangle 1 is a right triangle with legs of 4. Triangle 2 joins (1,1), (2,2) and (3,3) and
    // has no area, so its weights cannot come from area ratios.
    install({{0, 0}, {4, 0}, {0, 4}, {1, 1}, {2, 2}, {3, 3}}, {{1, 2, 3, 1}, {4, 5, 6, 1}});
    double w3[3];
    kvtms_barycentric(w, 2, 0, 1, w3);  // on the edge opposite vertex 3
    EXPECT_EQ(w3[2], 0.0);
    EXPECT_DOUBLE_EQ(w3[0], 0.5);
    EXPECT_DOUBLE_EQ(w3[1], 0.5);
    kvtms_barycentric(w, 2.9, 2.9, 2, w3);  // three collinear vertices: the nearest takes it all
    EXPECT_EQ(w3[0], 0.0);
    EXPECT_EQ(w3[1], 0.0);
    EXPECT_EQ(w3[2], 1.0);
    kvtms_barycentric(w, 5, 5, 1, w3);  // outside: drawn onto the triangle
    EXPECT_GE(std::min({w3[0], w3[1], w3[2]}), 0.0);
    EXPECT_DOUBLE_EQ(w3[0] + w3[1] + w3[2], 1.0);
}

TEST_F(kvtms_background_location, segment_distances_and_the_nearest_exterior_vertex)
{
    // Vertices 5 to 8 belong to no triangle and fill the last four places, where a mesh has its
    // corners. Vertex 1 is held only by the inside triangle.
    install({{0, 0}, {4, 0}, {0, 4}, {4, 4}, {9, 9}, {9, 8}, {8, 9}, {8, 8}},
            {{1, 2, 3, 1}, {2, 4, 3, 0}, {4, 2, 3, 0}, {4, 3, 2, 0}});
    struct row {
        int32_t a, b;
        double x, y, expected;
    };
    // The distances are squared. The rows cover a segment shrunk to a point (9 + 16 = 25), a foot
    // inside the segment (3 * 3 = 9), and points before the start and beyond the end, each 3 along
    // and 4 across from the nearer end (25).
    for (const row &r : {row{1, 1, 3, 4, 25}, row{1, 2, 2, 3, 9}, row{1, 2, -3, 4, 25}, row{1, 2, 7, 4, 25}})
        EXPECT_DOUBLE_EQ(kvtms_segment_distance(w, r.a, r.b, r.x, r.y), r.expected) << r.a << r.b << r.x;
    // Vertices 2, 3 and 4 are held by exterior triangles; 4 is the nearest,
    // 2 and 3 tie and the lower number wins.
    EXPECT_EQ(kvtms_nearest_exterior_vertex(w, 5, 5), 4);
    // Vertices 1 to 4 are all at squared distance 8 from (2, 2), but vertex 1 is passed over
    // because its triangle is inside.
    EXPECT_EQ(kvtms_nearest_exterior_vertex(w, 2, 2), 2);
    msh()->nbgv = 4;
    // With nbgv at 4 only the four trailing places are left, so no vertex qualifies and the answer
    // is 0, which is not a valid number.
    EXPECT_EQ(kvtms_nearest_exterior_vertex(w, 5, 5), 0);
}

}  // namespace
