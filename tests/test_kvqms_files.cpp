// The quadrilateral mesher's input in file mode: the boundary (.mc), mesh
// (.ms) and size (.hs) files of a stand-alone run, and the damaged ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "domainmesh/kvqms.h"
#include "support/kvtms_fixture.h"

namespace {

struct file_set {
    std::string mc, ms, hs;
};

// The unit square cut along 1-3 inside a box ring, with size 0.5 at every
// vertex but the box corners.
file_set square_files()
{
    file_set f;
    f.mc = "q1.0\n4 4 1\n0 0 1 1\n0 0\n1 0\n1 1\n0 1\n1 1 2\n1 2 3\n1 3 4\n1 4 1\n";
    f.ms = "p1\n8 10 1\n0 0\n1 0\n1 1\n0 1\n-1 -1\n2 -1\n2 2\n-1 2\n"
           "1 2 3 1\n1 3 4 1\n5 6 2 0\n5 2 1 0\n6 7 3 0\n6 3 2 0\n7 8 4 0\n7 4 3 0\n8 5 1 0\n8 1 4 0\n";
    f.hs = "4 1\n0.5\n0.5\n0.5\n0.5\n";
    return f;
}

struct kvqms_files : nvtest::kvtms_workspace {
    std::string dir;
    std::vector<std::string> messages;
    void SetUp() override
    {
        nvtest::kvtms_workspace::SetUp();
        char name[] = "/tmp/kvqms_files_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.c_str());
        std::snprintf(w->env.prefix, sizeof w->env.prefix, "case");
        w->env.geom = 1;
        w->env.adapt = 0;
        w->env.communication = 1;
        w->message_user = &messages;
        w->message = [](void *user, int32_t, const char *text) {
            static_cast<std::vector<std::string> *>(user)->push_back(text);
            return 0;
        };
    }
    void TearDown() override
    {
        for (const char *e : {"mc", "ms", "hs"}) std::remove(path(e).c_str());
        rmdir(dir.c_str());
        nvtest::kvtms_workspace::TearDown();
    }
    std::string path(const char *extension) const { return dir + "/case.1.0." + extension; }
    void write(const file_set &f)
    {
        const std::pair<const char *, const std::string *> files[] = {{"mc", &f.mc}, {"ms", &f.ms}, {"hs", &f.hs}};
        for (const auto &[extension, text] : files) {
            std::remove(path(extension).c_str());
            if (text->empty()) continue;  // a missing file
            FILE *out = std::fopen(path(extension).c_str(), "w");
            ASSERT_NE(out, nullptr);
            std::fputs(text->c_str(), out);
            std::fclose(out);
        }
    }
    void read()
    {
        tvw_clear_error(w);
        messages.clear();
        kvqms_initialization(w);
        kvqms_read_data(w);
    }
};

TEST_F(kvqms_files, reads_the_three_files_with_halved_sizes)
{
    ASSERT_NO_FATAL_FAILURE(write(square_files()));
    read();
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const kvtms_msh *m = msh();
    const kvqms_share *q = &m->quad;
    EXPECT_EQ(m->nbv, 4);
    EXPECT_EQ(q->nbe, 4);
    EXPECT_EQ(m->nv, 8);
    EXPECT_EQ(m->nt, 10);
    EXPECT_EQ(q->nv_read, 8);
    EXPECT_EQ(q->aniso, 0);
    EXPECT_EQ(m->ee[3].a, 3);
    EXPECT_EQ(m->ee[3].b, 4);
    EXPECT_EQ(q->qvx[7].u, 2.0);
    for (int32_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(q->qvx[i].h, 0.25);
        EXPECT_EQ(q->qvx[i].m11, 16.0);
        EXPECT_EQ(q->qvx[i].complix, -1);
    }
    for (int32_t i = 5; i <= 8; ++i) EXPECT_EQ(q->qvx[i].m11, 1.0);
    EXPECT_EQ(q->qsx[2].state, 1);
    EXPECT_EQ(q->qsx[3].state, 0);
    EXPECT_EQ(q->qvx[1].simplex, 10);  // the last triangle holding it
    // the pairing works on what was read
    Q_SetSimplexAdjacency(w);
    kvqms_constrained_edges(w);
    kvqms_set_edges(w);
    kvqms_edge_quality(w);
    kvqms_pair_triangles(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(q->qsx[1].mate, 2);
    // a run again in memory mode allocates its own arrays
    w->env.communication = 2;
    kvqms_alloc_arrays(w, 8, 10);
    EXPECT_GT(q->alloc_vertices, 0);
}

struct damage_case {
    const char *name;
    std::function<void(file_set &)> damage;
    int32_t code;
    const char *text;  // in the error text, or in a message for code 0
};

class kvqms_damaged_files : public kvqms_files, public ::testing::WithParamInterface<damage_case> {};

TEST_P(kvqms_damaged_files, are_refused_with_their_code)
{
    const damage_case &c = GetParam();
    file_set f = square_files();
    c.damage(f);
    ASSERT_NO_FATAL_FAILURE(write(f));
    read();
    ASSERT_EQ(w->err.status, c.code) << w->err.text;
    if (c.code != 0) {
        EXPECT_NE(std::string(w->err.text).find(c.text), std::string::npos) << w->err.text;
        return;
    }
    bool found = false;
    for (const std::string &s : messages) found = found || s.find(c.text) != std::string::npos;
    EXPECT_TRUE(found) << c.text;
}

const damage_case DAMAGE_CASES[] = {
    {"missing_size_file", [](file_set &f) { f.hs.clear(); }, 3, "case.1.0.hs not found"},
    {"triangle_keyword", [](file_set &f) { f.mc.replace(0, 4, "p1.0"); }, 4, "missing q1 or q2 in file"},
    {"long_keyword", [](file_set &f) { f.mc.replace(0, 4, "q1.0000000000"); }, 4, "word too long"},
    {"quadrangle_mesh", [](file_set &f) { f.ms.replace(0, 2, "q1"); }, 4, "missing p1 in file"},
    {"vertex_out_of_range", [](file_set &f) { f.ms.replace(f.ms.find("8 1 4 0"), 7, "8 1 9 0"); }, 4,
     "vertex 9 out of 1..8"},
    {"negative_count", [](file_set &f) { f.ms.replace(0, 9, "p1\n-8 10 1"); }, 4, "count out of range"},
    {"huge_count", [](file_set &f) { f.ms.replace(0, 9, "p1\n2000000000 10 1"); }, 4, "count out of range"},
    {"truncated_mesh", [](file_set &f) { f.ms.resize(f.ms.size() - 20); }, 4, "truncated"},
    {"short_size_file", [](file_set &f) { f.hs = "3 1\n0.5\n0.5\n0.5\n"; }, 4, "file --> 3 < 4 !!"},
    {"null_size", [](file_set &f) { f.hs = "4 1\n0.5\n0\n0.5\n0.5\n"; }, 4, "invalid size"},
    {"bad_metric", [](file_set &f) { f.hs = "4 3\n1 0 1\n1 0 1\n-1 0 1\n1 0 1\n"; }, 4, "invalid metric"},
    {"extra_sizes_warn", [](file_set &f) { f.hs = "5 1\n0.5\n0.5\n0.5\n0.5\n0.5\n"; }, 0, "warning 5 > 4 !"},
};
INSTANTIATE_TEST_SUITE_P(cases, kvqms_damaged_files, ::testing::ValuesIn(DAMAGE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
