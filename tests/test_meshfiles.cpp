// Skeleton, box mesh, 2D mesh and size files: round trips, the format's edge
// cases, damaged files and running out of memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classicmodel/meshfiles.h"
#include "norvane/alloc.h"
#include "norvane/context.h"
#include "norvane/mesh.h"
#include "support/message_sink.h"
#include "support/test_util.h"

namespace {

// Gives each test a workspace `w` and a message sink `out`, both inherited, plus a temporary
// directory for input and output files. Readers of an open stream are driven through read_text;
// functions that take their path from `w->fname` are set up with put_file.
struct MeshFiles : nvtest::workspace_fixture {
    nvtest::temp_dir dir;

    // Writes `text` to a file of the test directory and names it in the
    // workspace's file-name buffer.
    std::string put_file(const std::string &name, const std::string &text)
    {
        // The path matters more than the text for tests of writers: they call this with an empty
        // text just to point the workspace at a file, which the writer then fills.
        const std::string path = dir.file(name);
        std::FILE *file = std::fopen(path.c_str(), "w");
        EXPECT_NE(file, nullptr);
        if (file) {
            std::fputs(text.c_str(), file);
            std::fclose(file);
        }
        // snprintf bounds the copy to the size of the buffer, so a path longer than `fname` would
        // be cut and no longer name the file just written.
        std::snprintf(w->fname, sizeof w->fname, "%s", path.c_str());
        return path;
    }

    // Needed between two cases of one test, because the error state and the collected messages
    // would otherwise carry over into the next check. It leaves `w->env` alone, so a verbosity or
    // adjacency setting made earlier in the test stays in force.
    void reset()
    {
        tvw_clear_error(w);
        w->err.text[0] = '\0';
        out.lines.clear();
    }

    bool sent(const std::string &line) const { return out.sent(line); }
};

// Runs a reader of an open file on `text`.
template <class Record>
void read_text(tvw *w, nvtest::temp_dir &dir, const std::string &text, void (*reader)(tvw *, FILE *, Record *),
               Record *record)
{
    const std::string path = dir.file("input.txt");
    // Mode w+ empties the file left by an earlier call and allows reading back on the same stream.
    // The rewind after fputs is required: C does not allow input directly after output without
    // repositioning.
    std::FILE *file = std::fopen(path.c_str(), "w+");
    // A fatal assertion in a helper returns from the helper only. The calling test goes on, with
    // the record not read.
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::rewind(file);
    reader(w, file, record);
    // The stream belongs to this helper; the readers get it open and are not expected to close it.
    std::fclose(file);
}

// ---- Skeleton ------------------------------------------------------------------

const char *const FULL_SKELETON =
    "MeshVersionFormatted 2\n"
    "Dimension 3\n"
    "Vertices\n4\n0 0 0 11\n1 0 0 12\n1 1 0 13\n0 1 0.5 14\n"
    "Triangles\n3\n1 2 1 1\n2 3 2 1\n4 1 4 2\n"
    "Edges\n1\n1 2 7\n"
    "Additional_Vertices\n1\n3 1 2\n"
    "Additional_Curves\n1\n1 2 3 4 5\n"
    "Null_Curves\n1\n1 2\n"
    "Link_Vertices\n1\n2 1 3\n"
    "Link_Curves\n2\n1 1 1\n0 1 2\n"
    "End\n";

// Checks how each section lands in memory and that the messages come in file order. Coordinates
// and index tuples start at slot 0, while the reference arrays PRef, ERef and BERef start at slot
// 1.
TEST_F(MeshFiles, SkeletonWithEveryKeyword)
{
    sk k;
    read_text(w, dir, FULL_SKELETON, read_skeleton, &k);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_EQ(k.nP, 4);
    // Vertex 4 has its coordinates at 3 * (4 - 1) = 9 to 11, so these two checks are its x and z.
    EXPECT_EQ(k.P[9], 0.0);
    EXPECT_EQ(k.P[11], 0.5);
    EXPECT_EQ(std::vector<int32_t>(k.PRef + 1, k.PRef + 5), (std::vector<int32_t>{11, 12, 13, 14}));
    ASSERT_EQ(k.nE, 3);
    // A skeleton edge is stored in the file as a triangle whose third vertex repeats the first: "4
    // 1 4 2" gives the pair 4, 1 with reference 2. The array has room for one pair more than nE,
    // and that pair is zero.
    EXPECT_EQ(std::vector<int32_t>(k.E, k.E + 8), (std::vector<int32_t>{1, 2, 2, 3, 4, 1, 0, 0}));
    // Slots 1 to 3 hold the references of the three edges. Slot nE + 1 = 4 is also filled, with 1,
    // so the array needs nE + 2 = 5 entries.
    EXPECT_EQ(std::vector<int32_t>(k.ERef + 1, k.ERef + 5), (std::vector<int32_t>{1, 1, 2, 1}));
    ASSERT_EQ(k.nBE, 1);
    EXPECT_EQ(std::vector<int32_t>({k.BE[0], k.BE[1], k.BERef[1]}), (std::vector<int32_t>{1, 2, 7}));
    ASSERT_EQ(k.nAV, 1);
    EXPECT_EQ(std::vector<int32_t>(k.AV, k.AV + 3), (std::vector<int32_t>{3, 1, 2}));
    ASSERT_EQ(k.nAC, 1);
    EXPECT_EQ(std::vector<int32_t>(k.AC, k.AC + 5), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(k.nNC, 1);
    EXPECT_EQ(std::vector<int32_t>(k.NC, k.NC + 2), (std::vector<int32_t>{1, 2}));
    ASSERT_EQ(k.nLV, 1);
    // A group is kept flat, its count first: 2, then the vertices 1 and 3.
    EXPECT_EQ(std::vector<int32_t>(k.LV, k.LV + 3), (std::vector<int32_t>{2, 1, 3}));
    ASSERT_EQ(k.nLC, 2);
    EXPECT_EQ(std::vector<int32_t>(k.LC, k.LC + 6), (std::vector<int32_t>{1, 1, 1, 0, 1, 2}));
    // The whole list is compared, so an added, missing or reordered message fails the test. Two
    // curves are counted because edge 4-1 neither starts at vertex 3, where 2-3 ended, nor has its
    // reference. The LV and LC sizes agree with groups + 2 * curves + 1: 1 + 4 + 1 = 6 and 2 + 4 +
    // 1 = 7.
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "read_skeleton: MeshVersionFormatted\n",
                             "read_skeleton: Dimension         3\n",
                             "read_skeleton: Vertices          4\n",
                             "read_skeleton: Triangles (interface edges) 3\n",
                             "read_skeleton: number of curves  2\n",
                             "read_skeleton: Edges (boundary edges) 1\n",
                             "read_skeleton: Additional_Vertices 1\n",
                             "read_skeleton: Additional_Curves 1\n",
                             "read_skeleton: Null_Curves    1\n",
                             "read_skeleton: Link_Vertices     1\n",
                             "read_skeleton: LV allocated 6 used 3\n",
                             "read_skeleton: Link_Curves       2\n",
                             "read_skeleton: LC allocated 7 used 6\n",
                         }));
    // Releasing must also null the pointers and zero the counts, so that a cleared record cannot
    // be mistaken for a filled one.
    clear_sk(&k);
    EXPECT_EQ(k.P, nullptr);
    EXPECT_EQ(k.nLC, 0);
}

TEST_F(MeshFiles, SkeletonCurvesAndLinkGroups)
{
    sk k;
    // 1-2, 2-3 form one chain, 5-6 another; a Link_Curves group of count 0
    // holds one pair, a negative count none.
    read_text(w, dir,
              "Vertices 6 0 0 0 1 0 0 0 2 0 0 0 3 0 0 0 4 0 0 0 5 0 0 0 6\n"
              "Triangles 3 1 2 1 1 2 3 2 1 5 6 5 2\n"
              "Link_Curves 3 0 4 5 -1 1 1 1\n",
              read_skeleton, &k);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(sent("read_skeleton: number of curves  2\n"));
    ASSERT_EQ(k.nLC, 3);
    // The three groups take 3 + 1 + 3 = 7 slots: count 0 with the pair 4 5, count -1 alone, and
    // count 1 with the pair 1 1. With three groups and two curves, 3 + 4 + 1 = 8 slots are
    // allocated.
    EXPECT_EQ(std::vector<int32_t>(k.LC, k.LC + 7), (std::vector<int32_t>{0, 4, 5, -1, 1, 1, 1}));
    EXPECT_TRUE(sent("read_skeleton: LC allocated 8 used 7\n"));
    // The text has no End keyword. Running out of input between sections is a normal stop that is
    // only announced, unlike running out inside a section.
    EXPECT_TRUE(sent("read_skeleton: end of file (code -1)\n"));
    clear_sk(&k);
}

TEST_F(MeshFiles, SkeletonStopsWithoutErrorOnDimensionTwoAndUnknownKeywords)
{
    sk k;
    // The reader leaves as soon as it has announced dimension 2, so the Vertices section behind it
    // is never reached and P stays null.
    read_text(w, dir, "MeshVersionFormatted 1 Dimension 2 Vertices 1 0 0 0 1 End", read_skeleton, &k);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(k.P, nullptr);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"read_skeleton: MeshVersionFormatted\n",
                                                   "read_skeleton: Dimension         2\n"}));
    clear_sk(&k);

    reset();
    // An unknown keyword ends the reading but keeps what came before: the vertex is there, while
    // the Edges section after Corners is not read.
    read_text(w, dir, "Vertices 1 0 0 0 1 Corners 1 1 Edges 1 1 1 1", read_skeleton, &k);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(k.nP, 1);
    EXPECT_EQ(k.BE, nullptr);
    EXPECT_EQ(out.lines.back(), "read_skeleton: unknown keyword 'Corners' => break\n");
    clear_sk(&k);

    // A keyword is read with a bound of 80 characters.
    reset();
    // Of the 100 letters the first 80 come back as one word. That word is unknown and stops the
    // reader, so the other 20 are not looked at.
    read_text(w, dir, std::string(100, 'K') + " End", read_skeleton, &k);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(out.lines.back(), "read_skeleton: unknown keyword '" + std::string(80, 'K') + "' => break\n");
    clear_sk(&k);
}

TEST_F(MeshFiles, DamagedSkeletonsAreDataErrors)
{
    const std::string vertices = "Vertices 3 0 0 0 1 1 0 0 2 0 1 0 3\n";
    // A count is refused at once when its entries could not fit in the rest of the file even as
    // one-character tokens. Three vertices are 12 tokens and need 12 + 11 = 23 bytes, but
    // "Vertices 3 0 0 0 1 1 0 0 2" leaves fewer, so the count is called wrong. Two vertices need
    // 15 bytes; "1.5e+00" and the blanks make the text long enough to pass, and the missing values
    // are found only while reading.
    struct {
        std::string text;
        // An empty message marks a text that must be read without error. The one such case puts
        // Triangles before Vertices, which is why vertex numbers can be checked only once the
        // vertex count is known; with no vertices at all the range in the message becomes 1..0.
        const char *message;
    } const cases[] = {
        {vertices + "Triangles 2 1 2 1 1 2 3 1 1\n",
         "read_skeleton: interface edge 2: third vertex 1 differs from the first 2\n"},
        {"Vertices -1\n", "read_skeleton: wrong count -1 in Vertices\n"},
        {"Vertices 2000000000\n0 0 0 1\n", "read_skeleton: wrong count 2000000000 in Vertices\n"},
        {"Vertices 3 0 0 0 1 1 0 0 2\n", "read_skeleton: wrong count 3 in Vertices\n"},  // cannot fit
        {"Vertices 2 0 0 0 1 1.5e+00 2 ", "read_skeleton: file ends inside Vertices\n"},
        {"Vertices 1 0 0 zero 1\n", "read_skeleton: bad number in Vertices\n"},
        {"Dimension\n", "read_skeleton: file ends inside Dimension\n"},
        {vertices + "Triangles 1 1 4 1 1\n", "read_skeleton: vertex 4 out of range 1..3 in Triangles\n"},
        {"Triangles 1 1 2 1 1\n" + vertices + "End", ""},  // sections in any order
        {"Triangles 1 1 2 1 1\nEnd", "read_skeleton: vertex 1 out of range 1..0 in Triangles\n"},
        {vertices + "Edges 1 0 1 1\n", "read_skeleton: vertex 0 out of range 1..3 in Edges\n"},
        {vertices + "Additional_Vertices 1 9 1 1\n",
         "read_skeleton: vertex 9 out of range 1..3 in Additional_Vertices\n"},
        {vertices + "Triangles 1 1 2 1 1 Link_Vertices 1 2 1 -3\n",
         "read_skeleton: vertex -3 out of range 1..3 in Link_Vertices\n"},
        // one group and one curve: 1 + 2 + 1 slots
        {vertices + "Triangles 1 1 2 1 1 Link_Vertices 1 4 1 2 3 1\n",
         "read_skeleton: LV overflow: 4 allocated\n"},
        {vertices + "Link_Curves 1 2000000000 1 1\n", "read_skeleton: LC overflow: 2 allocated\n"},
        {vertices + "Null_Curves 2 1 1\n", "read_skeleton: wrong count 2 in Null_Curves\n"},
        {vertices + "Null_Curves 1 1 1 Null_Curves 1 1 1\n", "read_skeleton: section Null_Curves given twice\n"},
    };
    for (const auto &c : cases) {
        reset();
        sk k;
        read_text(w, dir, c.text, read_skeleton, &k);
        // Status 4 is the code for bad data, as opposed to 2 for a failed allocation and 3 for a
        // file that cannot be opened or written.
        EXPECT_EQ(w->err.status, c.message[0] ? 4 : 0) << c.text;
        if (c.message[0]) {
            EXPECT_STREQ(w->err.text, c.message) << c.text;
            // The error is filed under this fixed name, not under the reader that found it; the
            // reader's own name is at the start of the text.
            EXPECT_STREQ(w->err.file, "kvshare");
        }
        // A failed read may leave arrays already allocated in the record, so it is cleared after
        // errors too.
        clear_sk(&k);
    }
}

// ---- Box mesh ------------------------------------------------------------------

TEST_F(MeshFiles, BoxMeshWrittenByTheCoreLibraryReadsBack)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    ASSERT_NE(mesh, nullptr);
    // The coordinates are sums of powers of two, so they survive both the decimal text and the
    // narrowing to float without rounding, and can be compared with EXPECT_EQ.
    const double xyz[5][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.125, 0.25, -0.5}};
    const int32_t tetrahedra[2][4] = {{1, 2, 3, 4}, {2, 3, 4, 5}};
    ASSERT_EQ(norvane_mesh_set_vertex_count(mesh, 5), 0);
    ASSERT_EQ(norvane_mesh_set_tetrahedron_count(mesh, 2), 0);
    // The core library numbers vertices and tetrahedra from 1, the local arrays from 0, hence the
    // i - 1.
    for (int32_t i = 1; i <= 5; ++i) ASSERT_EQ(norvane_mesh_set_vertex_coordinates(mesh, i, xyz[i - 1]), 0);
    for (int32_t i = 1; i <= 2; ++i) {
        ASSERT_EQ(norvane_mesh_set_tetrahedron_vertices(mesh, i, tetrahedra[i - 1]), 0);
        // Tags 21 and 22 differ from each other and from the vertex numbers, so a shifted or
        // mixed-up column would show when ref_simp is checked.
        ASSERT_EQ(norvane_mesh_set_tetrahedron_tag(mesh, i, 20 + i), 0);
    }
    const std::string path = dir.file("box.mesh");
    ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);
    // The reader below works from the file alone, so nothing of the in-memory mesh is needed past
    // this point.
    norvane_context_delete(context);

    std::FILE *file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    boite b;
    read_boite_mesh(w, file, &b);
    std::fclose(file);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_EQ(b.np, 5);
    // The box mesh keeps its coordinates in single precision, three per vertex from slot 0.
    for (int i = 0; i < 5; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(b.coor[3 * i + c], static_cast<float>(xyz[i][c]));
    ASSERT_EQ(b.nsimp, 2);
    EXPECT_EQ(std::vector<int32_t>(b.simp, b.simp + 8), (std::vector<int32_t>{1, 2, 3, 4, 2, 3, 4, 5}));
    EXPECT_EQ(b.ref_simp[1], 21);
    EXPECT_EQ(b.ref_simp[2], 22);
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "read_boite_mesh: MeshVersionFormatted\n",
                             "read_boite_mesh: Dimension      3\n",
                             "read_boite_mesh: Vertices       5\n",
                             "read_boite_mesh: Tetrahedra     2\n",
                         }));
    clear_boite(&b);
    EXPECT_EQ(b.coor, nullptr);
}

TEST_F(MeshFiles, BoxMeshMessagesAndDamagedFiles)
{
    boite b;
    // Tetrahedra come before the vertices they refer to, which is accepted as in a skeleton. Edges
    // is not a keyword of this reader and ends the reading without error, and its message starts
    // with read_mesh, not read_boite_mesh.
    read_text(w, dir, "Dimension 2 Tetrahedra 1 1 2 3 4 0 Vertices 4 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 Edges 0",
              read_boite_mesh, &b);
    EXPECT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(out.lines.front(), "read_boite_mesh: Dimension      3\n");  // whatever the value
    EXPECT_EQ(out.lines.back(), "read_mesh: unknown keyword 'Edges' => break\n");
    EXPECT_EQ(b.nsimp, 1);
    clear_boite(&b);

    // The count 1073741824 is 2 to the power 30. At four tokens per vertex the product is 2 to the
    // power 32, which would wrap to 0 in 32-bit arithmetic and slip past a size check, yet it must
    // be refused.
    struct {
        const char *text;
        const char *message;
    } const cases[] = {
        {"Vertices 1 0 0 0 0 Tetrahedra 1 1 1 1 2 0", "read_boite_mesh: vertex 2 out of range 1..1 in Tetrahedra\n"},
        {"Tetrahedra -4", "read_boite_mesh: wrong count -4 in Tetrahedra\n"},
        {"Vertices 1073741824 0 0 0", "read_boite_mesh: wrong count 1073741824 in Vertices\n"},
        {"Vertices 2 0.0 0.0 0.0 0 1.0 1.0", "read_boite_mesh: file ends inside Vertices\n"},
    };
    for (const auto &c : cases) {
        reset();
        read_text(w, dir, c.text, read_boite_mesh, &b);
        EXPECT_EQ(w->err.status, 4) << c.text;
        EXPECT_STREQ(w->err.text, c.message) << c.text;
        clear_boite(&b);
    }
    reset();
    // A count of zero is valid, in contrast to the negative counts above, and the reader goes on
    // to the end of the file.
    read_text(w, dir, "Vertices 0", read_boite_mesh, &b);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(out.lines.back(), "read_boite_mesh: end of file (code -1)\n");
    clear_boite(&b);
}

// ---- 2D mesh file --------------------------------------------------------------

// A small mesh of `element` with `elements` elements over 2 × nodes points.
void fill_ms(ms *m, const char *element, int32_t nodes, int32_t elements)
{
    *m = ms{};
    // The name decides how many nodes an element has, so `nodes` must agree with it: 3 for p1, 6
    // for p2, 4 for q1.0 and q1.1.
    std::snprintf(m->element, sizeof m->element, "%s", element);
    m->dimension = 2;
    // The highest node number used below is elements + nodes - 1, so this many points keep the
    // numbers in range. For p1 with three elements there are 6 points and the highest node is 5.
    m->np = nodes + elements;
    m->ne = elements;
    m->nsubdomain = 1;
    // The arrays come from the library's allocator because clear_ms releases them later.
    m->P = static_cast<double *>(norvane_calloc(2 * static_cast<size_t>(m->np), sizeof(double)));
    m->F = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(nodes * elements), sizeof(int32_t)));
    // One entry more than there are elements, since references are stored from slot 1.
    m->FRef = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(elements) + 1, sizeof(int32_t)));
    ASSERT_TRUE(m->P && m->F && m->FRef);
    // The first values are 1/3, then 0.25 - 0.25 = 0, then 0.2 - 0.5, about -0.3. A third has no
    // finite binary or decimal form, so a writer that drops digits fails the exact comparison.
    for (int32_t i = 0; i < 2 * m->np; ++i) m->P[i] = 1.0 / (i + 3) - 0.25 * i;  // every digit matters
    for (int32_t e = 0; e < elements; ++e) {
        // Each element is shifted by one node: with three nodes, 1 2 3, then 2 3 4, with
        // references 10 and 11.
        for (int32_t k = 0; k < nodes; ++k) m->F[nodes * e + k] = e + k + 1;
        m->FRef[e + 1] = 10 + e;
    }
}

TEST_F(MeshFiles, MsFileRoundTrip)
{
    struct {
        const char *element;
        int32_t nodes;
        int32_t adjacency;
    } const cases[] = {
        {"p1", 3, 0}, {"p2", 6, 0}, {"q1.0", 4, 0}, {"q1.1", 4, 0},
        {"p1", 3, 1}, {"q1.1", 4, 1},
    };
    for (const auto &c : cases) {
        reset();
        ms written;
        fill_ms(&written, c.element, c.nodes, 3);
        // Creates an empty file just to set `w->fname`; write_ms then writes to that path.
        const std::string path = put_file("mesh.ms", "");
        write_ms(w, &written);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // The writer stops after the elements; the adjacency and the
        // degenerate elements follow in files written by the 2D meshers.
        std::string tail;
        // The values run from -2 to 3 * nodes - 3, for p1 from -2 to 6. Negative entries must be
        // accepted here, unlike in the element lists, where a vertex below 1 is an error.
        if (c.adjacency) {
            tail += "adjacency\n";
            for (int32_t i = 0; i < c.nodes * 3; ++i) tail += std::to_string(i - 2) + " ";
        }
        if (std::strcmp(c.element, "q1.1") == 0) tail += "\ndegelem\n2\n1 2 3\n4 5 6\n";
        std::FILE *file = std::fopen(path.c_str(), "a");
        ASSERT_NE(file, nullptr);
        std::fputs(tail.c_str(), file);
        std::fclose(file);

        // The reader learns from this setting, not from the element name, whether to look for an
        // adjacency section.
        w->env.adjacency = c.adjacency;
        ms read;
        // read_ms first releases what the record holds, so its pointers must be null or valid
        // before the call.
        std::memset(&read, 0, sizeof read);
        read_ms(w, &read);
        ASSERT_EQ(w->err.status, 0) << c.element << ": " << w->err.text;
        EXPECT_STREQ(read.element, c.element);
        EXPECT_EQ(read.dimension, 2);
        EXPECT_EQ(read.np, written.np);
        EXPECT_EQ(read.ne, written.ne);
        EXPECT_EQ(read.nsubdomain, 1);
        // Exact equality is intended: the writer prints 17 digits after the point, enough for a
        // double to come back unchanged.
        EXPECT_EQ(std::vector<double>(read.P, read.P + 2 * read.np),
                  std::vector<double>(written.P, written.P + 2 * written.np));
        EXPECT_EQ(std::vector<int32_t>(read.F, read.F + c.nodes * 3),
                  std::vector<int32_t>(written.F, written.F + c.nodes * 3));
        EXPECT_EQ(std::vector<int32_t>(read.FRef + 1, read.FRef + 4), (std::vector<int32_t>{10, 11, 12}));
        if (c.adjacency) {
            ASSERT_NE(read.adjacency, nullptr);
            EXPECT_EQ(read.adjacency[0], -2);
            EXPECT_EQ(read.adjacency[c.nodes * 3 - 1], c.nodes * 3 - 3);
        } else {
            EXPECT_EQ(read.adjacency, nullptr);
        }
        if (std::strcmp(c.element, "q1.1") == 0) {
            // Degenerate elements are stored as three numbers each from slot 0, so two of them
            // fill six entries.
            ASSERT_EQ(read.ndegelem, 2);
            EXPECT_EQ(std::vector<int32_t>(read.degelem, read.degelem + 6), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
        }
        EXPECT_TRUE(out.lines.empty());  // nothing announced below verbosity 30
        clear_ms(&written);
        clear_ms(&read);
        // After clearing, even the element name and the dimension are back to empty, not just the
        // arrays.
        EXPECT_EQ(read.P, nullptr);
        EXPECT_EQ(read.element[0], '\0');
        EXPECT_EQ(read.dimension, 0);
    }
}

TEST_F(MeshFiles, MsFileLayout)
{
    ms m;
    fill_ms(&m, "q1.0", 4, 1);
    m.P[0] = 0.5;
    put_file("layout.ms", "");
    // Verbosity 30 is the level at which opening a file is announced; the round trip above runs
    // below it and expects silence.
    w->env.verb = 30;
    write_ms(w, &m);
    ASSERT_EQ(w->err.status, 0);
    const std::string text = nvtest::read_file(w->fname);
    // The nested find locates the second line break, so the substring is the first two lines: the
    // element name padded to eight characters, then 4 + 1 = 5 points, one element and one
    // subdomain.
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1), "    q1.0\n5 1 1\n");
    EXPECT_NE(text.find("5.00000000000000000e-01 "), std::string::npos);
    // The search starts before the final line break and so finds the start of the last line: four
    // nodes followed by the reference.
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "1 2 3 4 10\n");
    EXPECT_EQ(out.lines, (std::vector<std::string>{"open " + std::string(w->fname) + " (mode w)\n"}));
    clear_ms(&m);
}

TEST_F(MeshFiles, MsFileWithoutAdjacencyOrDegelemWord)
{
    ms m{};
    // For q1.1 the reader looks for the degelem word after the elements. Its absence gives a
    // message but no error, and the array stays null.
    put_file("nodeg.ms", "q1.1\n4 1 1\n0 0 1 0 1 1 0 1\n1 2 3 4 7\n");
    read_ms(w, &m);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(m.ne, 1);
    EXPECT_EQ(m.FRef[1], 7);
    EXPECT_EQ(m.degelem, nullptr);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"read_ms: no degelem\n"}));

    // A record that already holds a mesh is released before it is read into.
    reset();
    w->env.adjacency = 1;
    // Adjacency is asked for, but the word after the element is another one. The reader reports
    // that and leaves the array null instead of failing.
    put_file("noadj.ms", "p1 3 1 0 0 0 1 0 0 1 1 2 3 0 degelem");
    read_ms(w, &m);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_STREQ(m.element, "p1");
    EXPECT_EQ(m.adjacency, nullptr);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"read_ms: no adjacency\n"}));
    clear_ms(&m);
}

TEST_F(MeshFiles, DamagedMsFiles)
{
    struct {
        const char *text;
        int32_t adjacency;
        const char *message;
    } const cases[] = {
        {"p1 3 1 0 0 0 1 0 0 1 1 2 4 0", 0, "read_ms: vertex 4 out of range 1..3 in element 1\n"},
        {"p1 3 1 0 0 0 1 0 0 1 0 2 3 0", 0, "read_ms: vertex 0 out of range 1..3 in element 1\n"},
        {"p1 -3 1 0", 0, "read_ms: wrong counts -3 1 0\n"},
        {"p1 3 -1 0", 0, "read_ms: wrong counts 3 -1 0\n"},
        {"p1 3 1 -2", 0, "read_ms: wrong counts 3 1 -2\n"},
        {"p2 3 2000000000 0 0 0 0 0 0 0", 0, "read_ms: wrong counts 3 2000000000 0\n"},
        {"p1 3 1 0 0 0 1 0", 0, "read_ms: wrong counts 3 1 0\n"},  // cannot fit
        {"p1 3 1 0 0.000 0.000 1.000 0.000", 0, "read_ms: file ends inside the points\n"},
        {"p1 3 1 0 0 0 1 0 0 1 1 2      ", 0, "read_ms: file ends inside the elements\n"},
        {"p1 3 1 0 0 0 1 0 0 1 1 2 x 0", 0, "read_ms: bad number in the elements\n"},
        {"p1 3", 0, "read_ms: file ends inside the header\n"},
        {"", 0, "read_ms: file ends inside the element name\n"},
        {"p3 3 1 0", 0, "set_element_numbers: unknown element 'p3'\n"},
        {"p1.0.0.0 3 1 0", 0, "set_element_numbers: unknown element 'p1.0.0.'\n"},
        {"p1 3 1 0 0 0 1 0 0 1 1 2 3 0 adj 1 2", 1, "read_ms: file ends inside the adjacency\n"},
        {"q1.1 4 1 0 0 0 1 0 1 1 0 1 1 2 3 4 0 degelem -1", 0, "read_ms: wrong count -1 in degelem\n"},
        {"q1.1 4 1 0 0 0 1 0 1 1 0 1 1 2 3 4 0 degelem 2 1 2 3 4", 0, "read_ms: wrong count 2 in degelem\n"},
    };
    for (const auto &c : cases) {
        reset();
        w->env.adjacency = c.adjacency;
        put_file("bad.ms", c.text);
        // A fresh, zeroed record for each case, so that read_ms finds nothing to release.
        ms m{};
        read_ms(w, &m);
        EXPECT_EQ(w->err.status, 4) << c.text;
        EXPECT_STREQ(w->err.text, c.message) << c.text;
        clear_ms(&m);
    }
}

TEST_F(MeshFiles, MsFilesThatCannotBeOpenedOrWritten)
{
    w->env.verb = 30;
    std::snprintf(w->fname, sizeof w->fname, "%s", dir.file("missing/x.ms").c_str());
    ms m{};
    read_ms(w, &m);
    EXPECT_EQ(w->err.status, 3);
    EXPECT_EQ(std::string(w->err.text), "fopen failed: filename " + std::string(w->fname) + " (mode r)\n");
    // The opening is announced before it is tried, so the message is there although the file is
    // not.
    EXPECT_EQ(out.lines, (std::vector<std::string>{"open " + std::string(w->fname) + " (mode r)\n"}));
    // The record has already been given these default values when the opening fails; they do not
    // come from a file.
    EXPECT_STREQ(m.element, "p1");
    EXPECT_EQ(m.dimension, 2);

    reset();
    // `w->fname` still names the missing directory, so the writer fails with the same status and
    // reports mode w.
    fill_ms(&m, "p1", 3, 1);
    write_ms(w, &m);
    EXPECT_EQ(w->err.status, 3);
    EXPECT_EQ(std::string(w->err.text), "fopen failed: filename " + std::string(w->fname) + " (mode w)\n");

    reset();
    // An element name the writer does not know is bad data, status 4, and is not reported as a
    // file error.
    std::snprintf(m.element, sizeof m.element, "t4");
    put_file("unknown.ms", "");
    std::remove(w->fname);
    write_ms(w, &m);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_EQ(nvtest::read_file(w->fname), "");  // nothing written
    // Puts a known name back; otherwise the write to the full device below would stop at the
    // element check and not reach the output error.
    std::snprintf(m.element, sizeof m.element, "p1");

    // On Linux this device can be opened but refuses the data. The probe skips the block where the
    // device does not exist. A small output may sit in the stream's buffer until it is flushed, so
    // the writer sees the failure only if it also checks the flush or close.
    if (std::FILE *probe = std::fopen("/dev/full", "w")) {
        std::fclose(probe);
        reset();
        std::snprintf(w->fname, sizeof w->fname, "/dev/full");
        write_ms(w, &m);
        EXPECT_EQ(w->err.status, 3);
        EXPECT_STREQ(w->err.text, "write failed: filename /dev/full (mode w)\n");
        reset();
        const double values[3] = {0, 1, 2};
        write_carte(w, values, 2);
        EXPECT_EQ(w->err.status, 3);
    }
    clear_ms(&m);
}

// ---- Size files ----------------------------------------------------------------

TEST_F(MeshFiles, SizeMaps)
{
    x_h h{};
    read_text(w, dir, "3 1\n0.5\n1.5\n2.5\n", read_h, &h);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(h.count, 3);
    EXPECT_EQ(h.imax_carte, 1);
    // With one value per entry the data start at slot 1.
    EXPECT_EQ(std::vector<double>(h.carte + 1, h.carte + 4), (std::vector<double>{0.5, 1.5, 2.5}));

    // Read again into the same record: the first array is released.
    read_text(w, dir, "2 3\n1 2 3\n4 5 6\n", read_h, &h);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(h.count, 2);
    EXPECT_EQ(h.imax_carte, 3);
    // With three values per entry the data start at slot 0 and are packed, entry after entry: 2 *
    // 3 = 6 numbers.
    EXPECT_EQ(std::vector<double>(h.carte, h.carte + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    // A width of 2 is refused. The record still held the previous map, and after the error it is
    // empty, not left with the old values.
    read_text(w, dir, "2 2\n1 2 3 4\n", read_h, &h);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_STREQ(w->err.text, "read_h: wrong imax_carte 2\n");
    EXPECT_EQ(h.carte, nullptr);
    EXPECT_EQ(h.count, 0);

    struct {
        const char *text;
        const char *message;
    } const cases[] = {
        {"-1 1", "read_h: wrong count -1 in the header\n"},
        {"1000000 3 1 2 3", "read_h: wrong count 1000000 in the header\n"},
        {"3 1 1.0 2.0", "read_h: file ends inside the values\n"},
        {"3", "read_h: file ends inside the header\n"},
    };
    for (const auto &c : cases) {
        reset();
        read_text(w, dir, c.text, read_h, &h);
        EXPECT_EQ(w->err.status, 4) << c.text;
        EXPECT_STREQ(w->err.text, c.message) << c.text;
        clear_x_h(&h);
    }
}

TEST_F(MeshFiles, ScalarSizeFileRoundTrip)
{
    const double values[6] = {-1, 0.5, 1.25, 3, 100, 0.001};  // slot 0 is not written
    put_file("sizes.bb", "");
    w->env.verb = 30;
    // The header holds the dimension 3, one value per point, the number of points and the type 2,
    // in the order that the error messages of read_metricmap name them.
    write_carte(w, values, 5);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(nvtest::read_file(w->fname), "3 1 5 2\n0.5\n1.25\n3\n100\n0.001\n");
    double *carte = nullptr;
    int32_t n = 0, type = 0;
    read_metricmap(w, &carte, &n, &type);
    ASSERT_EQ(w->err.status, 0);
    ASSERT_NE(carte, nullptr);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(std::vector<double>(carte + 1, carte + 6), std::vector<double>(values + 1, values + 6));
    // The array returned by read_metricmap belongs to the caller, who releases it with the
    // library's allocator.
    norvane_free(carte);
    const std::string open = std::string(" ") + w->fname + " (mode ";
    EXPECT_EQ(out.lines, (std::vector<std::string>{"open" + open + "w)\n", "open" + open + "r)\n"}));

    struct {
        const char *text;
        int status;
        const char *message;
    } const cases[] = {
        {"2 1 5 2 1 2 3 4 5", 4, "read_metricmap: ndim=2 nbmet=1 np=5 typec=2\n"},
        {"3 2 5 1", 4, "read_metricmap: ndim=3 nbmet=2 np=5 typec=1\n"},
        {"3 1 5 2 1.000 2.000", 4, "read_metricmap: file ends inside the values\n"},
        {"3 1 -5 2", 4, "read_metricmap: wrong count -5 in the header\n"},
        {"3 1", 4, "read_metricmap: file ends inside the header\n"},
    };
    for (const auto &c : cases) {
        reset();
        put_file("bad.bb", c.text);
        static double kept = 0.0;
        // The pointer is output only. Releasing the address of a static variable would be invalid,
        // so this also requires that the old value is not freed, just replaced by null when the
        // read fails.
        carte = &kept;  // overwritten
        read_metricmap(w, &carte, &n, &type);
        EXPECT_EQ(w->err.status, c.status) << c.text;
        EXPECT_STREQ(w->err.text, c.message) << c.text;
        EXPECT_EQ(carte, nullptr);
        EXPECT_EQ(n, 0);
    }
    reset();
    std::snprintf(w->fname, sizeof w->fname, "%s", dir.file("none.bb").c_str());
    read_metricmap(w, &carte, &n, &type);
    EXPECT_EQ(w->err.status, 3);
    std::snprintf(w->fname, sizeof w->fname, "%s", dir.file("no/dir.bb").c_str());
    write_carte(w, values, 5);
    EXPECT_EQ(w->err.status, 3);
    EXPECT_EQ(std::string(w->err.text), "fopen failed: filename " + std::string(w->fname) + " (mode w)\n");
}

// ---- Running out of memory -----------------------------------------------------

// Runs `read` with the N-th allocation failing for every N: each failure is
// status 2 with the text of the N-th allocation, and releasing the record
// leaves nothing behind.
template <class Read>
void expect_clean_failures(tvw *w, const std::vector<std::string> &allocations, Read read)
{
    // The count is taken before the first run, so blocks that the fixture already holds are not
    // mistaken for a leak.
    const int64_t live = norvane_alloc_test_live_blocks();
    size_t n = 0;
    // The function is run again and again, each time with a later allocation failing, until a run
    // gets through. The result is the number of failures met.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        tvw_clear_error(w);
        read();
        if (norvane_alloc_test_failure_count() > 0) {
            EXPECT_EQ(w->err.status, 2);
            // The guard keeps a reader with more allocations than listed from indexing past the
            // list; the comparison of the totals at the end then reports the difference.
            if (n < allocations.size()) {
                EXPECT_EQ(w->err.text, "malloc failed: " + allocations[n] + "\n");
            }
            ++n;
        } else {
            EXPECT_EQ(w->err.status, 0) << w->err.text;
        }
        // Checked after failing and successful runs alike. `read` must therefore close its file
        // and clear its record itself.
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return w->err.status == 0;
    });
    EXPECT_EQ(met, static_cast<int64_t>(allocations.size()));
}

TEST_F(MeshFiles, AllocationFailuresAreReportedWithTheArrayAndLeaveNothingAfterRelease)
{
    const std::string skeleton = put_file("full.sk", FULL_SKELETON);
    // The names must be listed in the order in which the reader allocates. The sizes follow from
    // the text: 3 * 4 coordinates, 4 + 1 vertex references, 2 * (3 + 1) edge ends and 3 + 2 edge
    // references.
    expect_clean_failures(w,
                          {"sk->P[12]", "sk->PRef[5]", "sk->E[8]", "sk->ERef[5]", "sk->BE[2]", "sk->BERef[2]",
                           "sk->AV[3]", "sk->AC[5]", "sk->NC[2]", "sk->LV[6]", "sk->LC[7]"},
                          [&] {
                              // Opened anew on each run, because a failed read leaves the stream
                              // somewhere in the middle.
                              std::FILE *file = std::fopen(skeleton.c_str(), "r");
                              sk k;
                              read_skeleton(w, file, &k);
                              std::fclose(file);
                              clear_sk(&k);
                          });

    const std::string box = put_file("box.mesh", "Vertices 2 0 0 0 0 1 1 1 0 Tetrahedra 1 1 2 1 2 0 End");
    expect_clean_failures(w, {"boite->coor[6]", "boite->simp[4]", "boite->ref_simp[2]"}, [&] {
        std::FILE *file = std::fopen(box.c_str(), "r");
        boite b;
        read_boite_mesh(w, file, &b);
        std::fclose(file);
        clear_boite(&b);
    });

    put_file("q11.ms", "q1.1 4 1 1 0 0 1 0 1 1 0 1 1 2 3 4 1 adjacency 0 0 0 0 degelem 1 1 2 3");
    // Without this setting the adjacency array would not be allocated and the list of expected
    // failures would be one too long.
    w->env.adjacency = 1;
    expect_clean_failures(w, {"ms->P[8]", "ms->F[4]", "ms->FRef[2]", "ms->adjacency[4]", "ms->degelem[3]"}, [&] {
        ms m{};
        read_ms(w, &m);
        clear_ms(&m);
    });

    const std::string sizes = put_file("sizes.h", "2 3 1 2 3 4 5 6");
    expect_clean_failures(w, {"x_h->carte[6]"}, [&] {
        std::FILE *file = std::fopen(sizes.c_str(), "r");
        x_h h{};
        read_h(w, file, &h);
        std::fclose(file);
        clear_x_h(&h);
    });

    // Must come right before its runs, since read_metricmap takes the path from `w->fname` and
    // each put_file replaces it. Two values need 2 + 1 = 3 slots, slot 0 being unused.
    put_file("sizes.bb", "3 1 2 2 0.5 0.25");
    expect_clean_failures(w, {"carte[3]"}, [&] {
        double *carte = nullptr;
        int32_t n = 0, type = 0;
        read_metricmap(w, &carte, &n, &type);
        norvane_free(carte);
    });
}

}  // namespace
