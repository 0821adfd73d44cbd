// The quadrilateral mesher's output: the mesh and size files of file mode
// read back with read_ms, the orthogonality of an all-quadrangle mesh and its
// solution file, and the history.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>

#include "classicmodel/meshfiles.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_output.h"
#include "support/kvqms_fixture.h"
#include "support/kvtms_fixture.h"
#include "support/test_util.h"

namespace {

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

struct kvqms_output : nvtest::kvtms_workspace {
    nvtest::temp_dir dir;
    std::vector<std::string> messages;
    void SetUp() override
    {
        nvtest::kvtms_workspace::SetUp();
        std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.path.c_str());
        std::snprintf(w->env.prefix, sizeof w->env.prefix, "case");
        w->env.geom = 1;
        w->env.adapt = 0;
        w->message_user = &messages;
        w->message = [](void *user, int32_t, const char *text) {
            static_cast<std::vector<std::string> *>(user)->push_back(text);
            return 0;
        };
    }
    std::string path(const char *extension, int32_t adapt = 0) const
    {
        return dir.file("case.1." + std::to_string(adapt) + "." + extension);
    }
    void write(const char *extension, const std::string &text, int32_t adapt = 0)
    {
        FILE *out = std::fopen(path(extension, adapt).c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(text.c_str(), out);
        std::fclose(out);
    }
    // read_ms on a file; the record is the caller's to clear.
    void read_back(const std::string &file, ms *out)
    {
        std::snprintf(w->fname, sizeof w->fname, "%s", file.c_str());
        *out = ms{};
        read_ms(w, out);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
    bool said(const std::string &text) const
    {
        for (const std::string &s : messages)
            if (s.find(text) != std::string::npos) return true;
        return false;
    }
};

// The unit square in a box ring, for a file-mode run: corners 1 3 5 7, the
// middle nodes 2 4 6 8 of its sides for the quadratic names, size 0.5.
struct square_files {
    std::string mc, ms, hs;
};

square_files square(bool quadratic)
{
    square_files f;
    if (!quadratic) {
        f.mc = "q1.0\n4 4 1\n0 0 1 1\n0 0\n1 0\n1 1\n0 1\n1 1 2\n1 2 3\n1 3 4\n1 4 1\n";
        f.ms = "p1\n8 10 1\n0 0\n1 0\n1 1\n0 1\n-1 -1\n2 -1\n2 2\n-1 2\n"
               "1 2 3 1\n1 3 4 1\n5 6 2 0\n5 2 1 0\n6 7 3 0\n6 3 2 0\n7 8 4 0\n7 4 3 0\n8 5 1 0\n8 1 4 0\n";
        f.hs = "4 1\n0.5\n0.5\n0.5\n0.5\n";
        return f;
    }
    f.mc = "q2.0\n8 4 1\n0 0 1 1\n0 0\n0.5 0\n1 0\n1 0.5\n1 1\n0.5 1\n0 1\n0 0.5\n1 1 2 3\n1 3 4 5\n1 5 6 7\n1 7 8 1\n";
    f.ms = "p1\n12 10 1\n0 0\n0.5 0\n1 0\n1 0.5\n1 1\n0.5 1\n0 1\n0 0.5\n-1 -1\n2 -1\n2 2\n-1 2\n"
           "1 3 5 1\n1 5 7 1\n9 10 3 0\n9 3 1 0\n10 11 5 0\n10 5 3 0\n11 12 7 0\n11 7 5 0\n12 9 1 0\n12 1 7 0\n";
    f.hs = "8 1\n0.5\n0.5\n0.5\n0.5\n0.5\n0.5\n0.5\n0.5\n";
    return f;
}

// `boundary`: vertices up to this number are on the domain's boundary, whose
// edges are met once when the mesh has no box (0: the mesh has its box).
void expect_closed_cover(const ms &m, int32_t nodes, double area, int32_t boundary = 0)
{
    // inside elements (ref 1) counter-clockwise, covering the area, and every
    // directed edge of an element met reversed in another one
    double total = 0;
    std::set<std::pair<int32_t, int32_t>> directed;
    for (int32_t e = 0; e < m.ne; ++e) {
        const int32_t *n = m.F + nodes * e;
        const int32_t corners = n[2] == n[3] ? 3 : 4;
        double a = 0;
        for (int32_t k = 0; k < corners; ++k) {
            const double *p = m.P + 2 * (n[k] - 1), *q = m.P + 2 * (n[(k + 1) % corners] - 1);
            a += 0.5 * (p[0] * q[1] - q[0] * p[1]);
            directed.insert({n[k], n[(k + 1) % corners]});
        }
        EXPECT_GT(a, 0.0) << "element " << e + 1;
        if (m.FRef[e + 1] == 1) total += a;
    }
    EXPECT_NEAR(total, area, 1e-12);
    for (const auto &d : directed) {
        const bool outer = boundary == 0 ? d.first > m.np - 4 && d.second > m.np - 4  // the box sides
                                         : d.first <= boundary && d.second <= boundary;
        if (!outer) {
            EXPECT_TRUE(directed.count({d.second, d.first})) << d.first << "-" << d.second;
        }
    }
}

TEST_F(kvqms_output, file_mode_writes_a_quad_dominant_mesh_and_its_sizes)
{
    const square_files f = square(false);
    write("mc", f.mc);
    write("ms", f.ms);
    write("hs", f.hs);
    w->env.communication = 1;
    w->env.adjacency = 1;
    std::snprintf(w->env.element, sizeof w->env.element, "%s", "q1.0");
    kvqms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // the arrays of a file-mode run are released at its end
    EXPECT_EQ(msh()->quad.qvx, nullptr);
    ms m{};
    ASSERT_NO_FATAL_FAILURE(read_back(path("ms"), &m));
    EXPECT_STREQ(m.element, "q1.0");
    EXPECT_EQ(m.np, 8);
    // the box corners are the last four vertices
    EXPECT_EQ(m.P[2 * 4], -1.0);
    EXPECT_EQ(m.P[2 * 7 + 1], 2.0);
    ASSERT_NE(m.adjacency, nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_closed_cover(m, 4, 1.0));
    int32_t inside_quadrangles = 0;
    for (int32_t e = 0; e < m.ne; ++e) inside_quadrangles += m.FRef[e + 1] == 1 && m.F[4 * e + 2] != m.F[4 * e + 3];
    EXPECT_EQ(inside_quadrangles, 1);
    // neighbours name each other
    for (int32_t e = 0; e < m.ne; ++e)
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t n = m.adjacency[4 * e + k];
            if (n == 0) continue;
            ASSERT_TRUE(n >= 1 && n <= m.ne);
            bool back = false;
            for (int32_t j = 0; j < 4; ++j) back = back || m.adjacency[4 * (n - 1) + j] == e + 1;
            EXPECT_TRUE(back) << e + 1 << " -> " << n;
        }
    clear_ms(&m);
    // the sizes of the input, one per vertex but the box corners
    EXPECT_EQ(nvtest::read_file(path("hs")), "4 1\n0.500000\n0.500000\n0.500000\n0.500000\n");
    // nothing but the files of the run
    std::set<std::string> names;
    for (const std::string &n : files_in(dir.path)) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"case.1.0.mc", "case.1.0.ms", "case.1.0.hs"}));
}

TEST_F(kvqms_output, a_quadratic_mesh_file_has_eight_nodes_and_empty_triangle_slots)
{
    const square_files f = square(true);
    write("mc", f.mc);
    write("ms", f.ms);
    write("hs", f.hs);
    w->env.communication = 1;
    w->env.verb = 50;
    std::snprintf(w->env.element, sizeof w->env.element, "%s", "q2.0");
    kvqms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(said("Q2 MESH GENERATION"));
    EXPECT_TRUE(said("Generation Q2 mesh") || said("CPU TIME"));
    ms m{};
    ASSERT_NO_FATAL_FAILURE(read_back(path("ms"), &m));
    EXPECT_STREQ(m.element, "q2.0");
    ASSERT_NO_FATAL_FAILURE(expect_closed_cover(m, 8, 1.0));
    for (int32_t e = 0; e < m.ne; ++e) {
        const int32_t *n = m.F + 8 * e;
        if (m.FRef[e + 1] == 1) {
            // the square: its four sides carry the middle nodes 2 4 6 8
            std::set<int32_t> mids(n + 4, n + 8);
            EXPECT_EQ(mids, (std::set<int32_t>{2, 4, 6, 8}));
            for (int32_t k = 0; k < 4; ++k) {
                const double *a = m.P + 2 * (n[k] - 1), *b = m.P + 2 * (n[(k + 1) % 4] - 1), *c = m.P + 2 * (n[4 + k] - 1);
                EXPECT_EQ(c[0], 0.5 * (a[0] + b[0]));
                EXPECT_EQ(c[1], 0.5 * (a[1] + b[1]));
            }
        } else if (n[2] == n[3]) {
            EXPECT_EQ(n[6], 0) << "element " << e + 1;
        }
    }
    clear_ms(&m);
    EXPECT_EQ(nvtest::read_file(path("hs")).substr(0, 4), "8 1\n");
}

// A "q1.1" run in file mode: the square subdivided into four quadrangles,
// written as ".ms-" without the box, with a ".bb" of zero defects (a
// perfect 2 x 2 grid) and the halved sizes of every vertex.
TEST_F(kvqms_output, an_all_quadrangle_run_writes_its_mesh_orthogonality_and_sizes)
{
    square_files f = square(true);
    f.mc.replace(0, 4, "q1.1");
    write("mc", f.mc);
    write("ms", f.ms);
    write("hs", f.hs);
    w->env.communication = 1;
    w->env.adjacency = 1;
    std::snprintf(w->env.element, sizeof w->env.element, "%s", "q1.1");
    kvqms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ms m{};
    ASSERT_NO_FATAL_FAILURE(read_back(path("ms-"), &m));
    EXPECT_STREQ(m.element, "q1.1");
    EXPECT_EQ(m.ne, 4);
    ASSERT_NO_FATAL_FAILURE(expect_closed_cover(m, 4, 1.0, 8));
    for (int32_t e = 0; e < m.ne; ++e) EXPECT_NE(m.F[4 * e + 2], m.F[4 * e + 3]);
    for (int32_t k = 0; k < m.np; ++k) {
        EXPECT_GE(m.P[2 * k], 0.0);  // no box corner
        EXPECT_GE(m.P[2 * k + 1], 0.0);
    }
    const int32_t np = m.np;
    clear_ms(&m);
    EXPECT_EQ(nvtest::read_file(path("bb")), "2 1 4 1\n0\n0\n0\n0\n");
    // the size file, read back: one halved size per vertex
    FILE *in = std::fopen(path("hs").c_str(), "r");
    ASSERT_NE(in, nullptr);
    x_h sizes{};
    read_h(w, in, &sizes);
    std::fclose(in);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(sizes.count, np);
    EXPECT_EQ(sizes.imax_carte, 1);
    for (int32_t k = 1; k <= sizes.count; ++k) EXPECT_NEAR(sizes.carte[k], 0.25, 1e-6) << k;
    clear_x_h(&sizes);
}

// ---- All-quadrangle meshes built by hand ------------------------------------------

// An n x n grid of quadrangles (all inside) of the vectors (1, 0) and
// (shear, 1), as the all-quadrangle result of a run.
void grid(tvw *w, int32_t n, double shear)
{
    kvqms_alloc_arrays(w, (n + 1) * (n + 1), n * n);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    std::snprintf(w->env.element, sizeof w->env.element, "%s", "q1.1");
    auto id = [n](int32_t i, int32_t j) { return j * (n + 1) + i + 1; };
    m->nv = (n + 1) * (n + 1);
    m->nsd = 1;
    for (int32_t j = 0; j <= n; ++j)
        for (int32_t i = 0; i <= n; ++i) {
            kvqms_vertex &v = q->qvx[id(i, j)];
            v = kvqms_vertex{};
            v.u = i + shear * j;
            v.v = j;
            v.m11 = v.m22 = 4.0;
        }
    auto cell = [n](int32_t i, int32_t j) { return i < 0 || j < 0 || i >= n || j >= n ? 0 : j * n + i + 1; };
    q->ncbx = n * n;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i) {
            kvqms_complix &x = q->cbx[cell(i, j)];
            x = kvqms_complix{};
            x.v[0] = id(i, j);
            x.v[1] = id(i + 1, j);
            x.v[2] = id(i + 1, j + 1);
            x.v[3] = id(i, j + 1);
            x.adj[0] = cell(i, j - 1);
            x.adj[1] = cell(i + 1, j);
            x.adj[2] = cell(i, j + 1);
            x.adj[3] = cell(i - 1, j);
            x.nvert = 4;
            x.ref = 1;
        }
}

TEST_F(kvqms_output, orthogonality_is_zero_on_a_perfect_grid_and_the_shear_angle_on_a_sheared_one)
{
    for (const double shear : {0.0, 0.5, 1.0}) {
        SCOPED_TRACE(shear);
        ASSERT_NO_FATAL_FAILURE(grid(w, 4, shear));
        kvqms_orthogonality(w);
        const kvqms_share *q = &msh()->quad;
        const double expected = std::atan(shear) * 180.0 / 3.141592653589793;
        double worst = 0;
        for (int32_t b = 1; b <= q->ncbx; ++b) {
            EXPECT_GE(q->cbx[b].quality, -1e-9);
            worst = std::max(worst, q->cbx[b].quality);
        }
        EXPECT_NEAR(worst, expected, 1e-9);
        if (shear != 0.0) continue;
        for (int32_t b = 1; b <= q->ncbx; ++b) EXPECT_NEAR(q->cbx[b].quality, 0.0, 1e-12);
        // every element in the first row of the histogram
        w->env.verb = 50;
        messages.clear();
        kvqms_orthogonality_statistics(w);
        EXPECT_TRUE(said("orthogonality max --> 0.000000"));
        EXPECT_TRUE(said("   0 < Q <   9 -->         16    100.000"));
        EXPECT_TRUE(said("  81 < Q <  90 -->          0     0.000"));
        w->env.verb = 0;
    }
}

TEST_F(kvqms_output, the_orthogonality_file_goes_under_the_prefix_in_file_mode_and_the_debug_directory_only)
{
    ASSERT_NO_FATAL_FAILURE(grid(w, 3, 0.0));
    kvqms_orthogonality(w);
    // memory mode without debug: nothing written anywhere
    w->env.communication = 2;
    w->debug = 0;
    kvqms_write_orthogonality(w);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_TRUE(files_in(dir.path).empty());
    // memory mode with debug: under the debug directory
    nvtest::temp_dir debug;
    w->debug = 1;
    std::snprintf(w->debug_directory, sizeof w->debug_directory, "%s", debug.path.c_str());
    kvqms_write_orthogonality(w);
    EXPECT_EQ(w->err.status, 0);
    std::string text = nvtest::read_file(debug.file("case.1.0.bb"));
    EXPECT_EQ(text.substr(0, 9), "2 1 9 1\n0");
    // one that cannot be written there is a message, not a failure
    std::snprintf(w->debug_directory, sizeof w->debug_directory, "%s", dir.file("none").c_str());
    kvqms_write_orthogonality(w);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_TRUE(said("Q_WriteMesh: file"));
    w->debug = 0;
    // file mode: under the prefix, code 3 when it cannot be opened
    w->env.communication = 1;
    kvqms_write_orthogonality(w);
    EXPECT_EQ(w->err.status, 0);
    text = nvtest::read_file(path("bb"));
    EXPECT_EQ(text, "2 1 9 1\n0\n0\n0\n0\n0\n0\n0\n0\n0\n");
    std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.file("none").c_str());
    kvqms_write_orthogonality(w);
    EXPECT_EQ(w->err.status, 3);
    EXPECT_NE(std::string(w->err.text).find("Q_WriteMesh: file"), std::string::npos);
}

// An all-quadrangle mesh file: ".ms-" with the neighbours and the degenerate
// elements three by three, and a size file of every vertex.
TEST_F(kvqms_output, an_all_quadrangle_mesh_file_reads_back_with_its_degenerate_elements)
{
    ASSERT_NO_FATAL_FAILURE(grid(w, 3, 0.0));
    kvqms_share *q = &msh()->quad;
    q->ndegenerate = 2;
    for (const int32_t b : {2, 5, 7}) q->cbx[b].degenerate = 2;
    for (const int32_t b : {9, 1, 3}) q->cbx[b].degenerate = 1;
    w->env.communication = 1;
    w->env.adjacency = 1;
    w->env.metric_flag = 1;
    q->aniso = 1;
    q->qvx[1].m12 = 0.25;
    Q_WriteMesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ms m{};
    ASSERT_NO_FATAL_FAILURE(read_back(path("ms-"), &m));
    EXPECT_STREQ(m.element, "q1.1");
    EXPECT_EQ(m.np, 16);
    EXPECT_EQ(m.ne, 9);
    ASSERT_EQ(m.ndegelem, 2);
    EXPECT_EQ(std::vector<int32_t>(m.degelem, m.degelem + 6), (std::vector<int32_t>{1, 3, 9, 2, 5, 7}));
    ASSERT_NE(m.adjacency, nullptr);
    EXPECT_EQ(m.adjacency[4 * 4 + 1], 6);  // element 5: its right neighbour
    for (int32_t e = 0; e < m.ne; ++e)
        for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(m.F[4 * e + k], q->cbx[e + 1].v[k]);
    clear_ms(&m);
    // anisotropic sizes: the three metric components of every vertex
    const std::string hs = nvtest::read_file(path("hs"));
    EXPECT_EQ(hs.substr(0, 5), "16 3\n");
    EXPECT_NE(hs.find("\n4.000000 0.250000 4.000000\n"), std::string::npos);
    // isotropic: the size 1/sqrt(m11)
    q->aniso = 0;
    Q_WriteMesh(w);
    EXPECT_EQ(nvtest::read_file(path("hs")).substr(0, 14), "16 1\n0.500000\n");
    // a mesh file that cannot be opened: code 3
    std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.file("none").c_str());
    Q_WriteMesh(w);
    EXPECT_EQ(w->err.status, 3);
    EXPECT_NE(std::string(w->err.text).find("Q_WriteMesh: file " + dir.file("none") + "/case.1.0.ms- error"),
              std::string::npos)
        << w->err.text;
}

// A triangle of a quadratic quad-dominant mesh repeats its third corner and
// lists its mid-nodes as first edge, second edge, 0, third edge.
TEST_F(kvqms_output, a_quadratic_triangle_line_has_an_empty_third_slot)
{
    ASSERT_NO_FATAL_FAILURE(grid(w, 1, 0.0));
    kvqms_share *q = &msh()->quad;
    std::snprintf(w->env.element, sizeof w->env.element, "%s", "q2.0");
    msh()->nv = 13;  // the four corners, five mid-nodes, four box corners
    q->ncx = 2;
    // the square cut along 2-4, whose mid-node 6 both triangles hold
    q->cx[1] = kvqms_complix{{1, 2, 4, 0}, {0, 2, 0, 0}, 3, 1, 0, 1, 0, {5, 6, 7, 0}, {}, 1.0};
    q->cx[2] = kvqms_complix{{2, 3, 4, 0}, {0, 0, 1, 0}, 3, 1, 0, 1, 0, {8, 9, 6, 0}, {}, 1.0};
    w->env.communication = 1;
    Q_WriteMesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const std::string text = nvtest::read_file(path("ms"));
    EXPECT_NE(text.find("\n       1        2        4        4        5        6        0        7        1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("supplement"), std::string::npos);
}

TEST_F(kvqms_output, the_history_lists_the_stages_of_the_element_name)
{
    ASSERT_NO_FATAL_FAILURE(grid(w, 2, 0.0));
    kvqms_share *q = &msh()->quad;
    q->time_total = 2.0;
    q->time_stage[KVQMS_TIME_WRITE_MESH] = 1.0;
    q->quality_min = 0.5;
    q->quality_mean = 0.75;
    w->env.verb = 50;
    const struct {
        const char *element;
        bool bis, q2, q2_bis;
    } cases[] = {{"q1.0", false, false, false}, {"q1.1", true, false, false}, {"q2.0", false, true, false},
                 {"q2.1", true, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.element);
        std::snprintf(w->env.element, sizeof w->env.element, "%s", c.element);
        messages.clear();
        kvqms_mesh_history(w);
        EXPECT_TRUE(said("QUALITY  -->  minimum 0.500000, average 0.750000"));
        EXPECT_TRUE(said("  Write mesh                  -->    1.00000   50.0"));
        EXPECT_EQ(said("Generation Q1 mesh bis"), c.bis);
        EXPECT_EQ(said("Generation Q2 mesh    "), c.q2);
        EXPECT_EQ(said("Generation Q2 mesh bis"), c.q2_bis);
        EXPECT_TRUE(said(c.bis ? "SPEED    -->  2 elements / second" : "SPEED    -->  0 elements / second"));
    }
}

}  // namespace
