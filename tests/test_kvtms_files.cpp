// The triangle mesher's file mode: numbered boundary, metric and background
// files read from a temporary prefix, compared with memory mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/process.h"
#include "process/process_cad.h"
#include "sizing/size_mesh.h"
#include "support/kvtms_check.h"
#include "support/kvtms_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::kvtms_domain;

// The boundary file of a domain ("p1" edges) and its size file.
std::string boundary_file(const kvtms_domain &d, int32_t nsd)
{
    // 17 significant digits bring a double back unchanged from text, which the exact comparisons
    // between file and memory mode rely on.
    std::ostringstream s;
    s.precision(17);
    // Order of the file: element word, the counts of vertices and edges with `nsd`, the box, one
    // line per vertex, then one per edge with its reference before the two ends.
    s << "p1\n" << d.u.size() << " " << d.edges.size() << " " << nsd << "\n";
    s << d.umin << " " << d.vmin << " " << d.umax << " " << d.vmax << "\n";
    for (size_t k = 0; k < d.u.size(); ++k) s << d.u[k] << " " << d.v[k] << "\n";
    for (const auto &e : d.edges) s << e.ref << " " << e.a << " " << e.b << "\n";
    return s.str();
}

std::string size_file(const kvtms_domain &d, double h)
{
    std::ostringstream s;
    s.precision(17);
    // The header gives the number of vertices and of values per vertex; the same h follows for
    // each vertex.
    s << d.u.size() << " 1\n";
    for (size_t k = 0; k < d.u.size(); ++k) s << h << "\n";
    return s.str();
}

void write(const std::string &path, const std::string &text)
{
    // The stream is flushed and closed when it goes out of scope, so the file is complete before a
    // reading starts. An existing file of that name is replaced.
    std::ofstream out(path);
    out << text;
}

// Adds a temporary directory to the memory mode workspace `w`, so a test can run a second
// workspace in file mode beside it and compare the two.
struct kvtms_files : nvtest::kvtms_workspace {
    nvtest::temp_dir dir;

    // A workspace in file mode reading "<dir>/x.0.0.*".
    tvw *file_workspace()
    {
        // The caller owns the result and must release it with `tvw_free`.
        tvw *f = tvw_new();
        // Comes first, because the assignments below override some of the defaults.
        kv2d_set_defaults(f);
        // Selects file mode; the input is then looked up under `prefix` instead of being loaded by
        // the test.
        f->env.communication = 1;
        f->env.memory = f->env.maxc = f->env.maxs = 20000;
        // The slash at the end matters: the numbered names such as `x.0.0.mc` are appended
        // directly to the prefix.
        std::snprintf(f->prefix, sizeof(f->prefix), "%s/", dir.path.c_str());
        return f;
    }
    // Runs the stages in their fixed order, each one building on the mesh the previous one left.
    // After the first error the rest are skipped, so its status and text are what the test sees.
    static void first_stages(tvw *f)
    {
        using stage = void (*)(tvw *);
        for (stage s : {kvtms_initialization, kvtms_data_reading, kvtms_boundary_points_insertion,
                        kvtms_boundary_edges_insertion, kvtms_domain_identification})
            if (f->err.status == 0) s(f);
    }
};

TEST_F(kvtms_files, file_mode_gives_the_memory_mode_triangulation)
{
    const kvtms_domain d = nvtest::square_with_hole_domain(0.05);
    // The `.mc` file holds the boundary and the `.hc` file its sizes; both describe the same
    // domain and size that `load` gives to the memory mode workspace below.
    write(dir.file("x.0.0.mc"), boundary_file(d, -1));
    write(dir.file("x.0.0.hc"), size_file(d, 0.05));
    load(d, 0.05);
    stages_until(4);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    tvw *f = file_workspace();
    first_stages(f);
    ASSERT_EQ(f->err.status, 0) << f->err.text;
    nvtest::kvtms_check_mesh(f);
    const kvtms_msh *a = msh(), *b = f->msh;
    EXPECT_EQ(a->nt, b->nt);
    EXPECT_EQ(a->nsd, b->nsd);
    // Bounded by both vertex counts, so that a difference between the meshes shows up as failed
    // expectations and not as a read past the shorter one.
    for (int32_t k = 1; k <= a->nv && k <= b->nv; ++k) {
        // Equality is exact: both modes must arrive at the same frame coordinates and metric, bit
        // for bit.
        EXPECT_EQ(a->vx[k].x, b->vx[k].x);
        EXPECT_EQ(a->vx[k].m11, b->vx[k].m11);
    }
    for (int32_t t = 1; t <= a->nt && t <= b->nt; ++t)
        for (int i = 0; i < 3; ++i) {
            // The same vertex numbers in the same positions: the triangles must also come out in
            // the same order and rotation, not just form the same mesh.
            EXPECT_EQ(a->sx[t].v[i], b->sx[t].v[i]);
            EXPECT_EQ(a->sx[t].flag[i], b->sx[t].flag[i]);
        }
    tvw_free(f);
}

TEST_F(kvtms_files, without_a_size_file_every_vertex_takes_the_mean_length_of_its_edges)
{
    // A square with sides cut in 4 and 2 pieces and a lone vertex.
    kvtms_domain d;
    // Sides of length 1 cut at 0.25 give each boundary vertex two edges of that length, so their
    // mean is 0.25 too.
    d.loop({{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}}, 0.25);
    d.point(0.5, 0.5);
    d.fit_box();
    // Only the boundary file is written; with no `.hc` file beside it, the reading has to derive
    // the sizes itself.
    write(dir.file("x.0.0.mc"), boundary_file(d, -1));
    tvw *f = file_workspace();
    kvtms_initialization(f);
    kvtms_data_reading(f);
    ASSERT_EQ(f->err.status, 0) << f->err.text;
    const kvtms_msh *m = f->msh;
    EXPECT_EQ(m->aniso, 0);
    for (int32_t k = 1; k <= m->nv; ++k) {
        // Inverts the metric: m11 is 1 / (h * scale)^2 in the mesher's frame, so the inverse root
        // gives the scaled size and the division by `scale` the size in the domain's units.
        const double h = 1.0 / std::sqrt(m->vx[k].m11) / m->scale;
        EXPECT_NEAR(h, 0.25, 1e-6) << "vertex " << k;  // the lone vertex: the smallest mean
        EXPECT_EQ(m->vx[k].m12, 0.0);
    }
    tvw_free(f);
}

// `code` is 3 for a file that cannot be found and 4 for one whose content is wrong. `text` need
// only occur somewhere in the message.
struct damage_case {
    const char *name;
    const char *boundary;  // null: no file
    int32_t code;
    const char *text;
};

class kvtms_damaged_files : public kvtms_files, public ::testing::WithParamInterface<damage_case> {};

TEST_P(kvtms_damaged_files, stop_the_reading_with_code_3_or_4)
{
    const damage_case &c = GetParam();
    // For a null boundary nothing is written, so the directory stays without the file.
    if (c.boundary) write(dir.file("x.0.0.mc"), c.boundary);
    tvw *f = file_workspace();
    kvtms_initialization(f);
    // The reading is the last stage run, as the error must arise here and not in a later stage.
    kvtms_data_reading(f);
    EXPECT_EQ(f->err.status, c.code) << f->err.text;
    EXPECT_NE(std::string(f->err.text).find(c.text), std::string::npos) << f->err.text;
    tvw_free(f);
}

// Each text is well formed up to its one defect. In `vertex_out_of_range` the edge line `1 2 4` is
// reference 1 from vertex 2 to vertex 4, with only three vertices declared; `truncated` declares
// three vertices and ends after two.
INSTANTIATE_TEST_SUITE_P(
    cases, kvtms_damaged_files,
    ::testing::Values(
        damage_case{"missing", nullptr, 3, "x.0.0.mc not found"},
        damage_case{"truncated", "p1\n3 3 -1\n0 0 1 1\n0 0\n1 0\n", 4, "damaged (truncated)"},
        damage_case{"not_a_number", "p1\n3 three -1\n", 4, "damaged (integer expected)"},
        damage_case{"over_long_word", "p1.with.a.long.name\n3 3 -1\n", 4, "damaged (word too long)"},
        damage_case{"vertex_out_of_range", "p1\n3 3 -1\n0 0 1 1\n0 0\n1 0\n1 1\n1 1 2\n1 2 4\n1 3 1\n", 4,
                    "vertex 4 out of 1..3"},
        damage_case{"negative_count", "p1\n-3 3 -1\n", 4, "error counts"},
        damage_case{"not_finite", "p1\n3 3 -1\n0 0 1 inf\n", 4, "damaged (real expected)"}),
    [](const ::testing::TestParamInfo<damage_case> &info) { return std::string(info.param.name); });

TEST_F(kvtms_files, memory_mode_never_reads_the_files)
{
    const kvtms_domain d = nvtest::square_domain(0.1);
    // Content that could not pass as a boundary file: were it read, the run would end with an
    // error and not with status 0.
    write(dir.file("x.0.0.mc"), "damaged");
    load(d, 0.1);
    // Points the memory mode workspace at the directory with the damaged file, so that ignoring it
    // is a matter of the mode and not of a missing prefix.
    std::snprintf(w->prefix, sizeof(w->prefix), "%s/", dir.path.c_str());
    triangulate();
    EXPECT_EQ(w->err.status, 0) << w->err.text;
}

// ---- Background mesh ---------------------------------------------------------------

// A background of the unit square: four inner nodes, the four box corners
// last, as quadrangles (element_bms "q1.0") around a centre node.
std::string background_file()
{
    // Nine vertices and four quadrangles: vertex 1 is the centre, 2 to 5 the middles of the sides,
    // 6 to 9 the corners. An element row lists its vertices counter-clockwise, e.g. `6 2 1 5` for
    // the lower left quarter (0,0), (0.5,0), (0.5,0.5), (0,0.5).
    return "q1.0\n9 4 1\n"
           "0.5 0.5\n0.5 0\n1 0.5\n0.5 1\n0 0.5\n0 0\n1 0\n1 1\n0 1\n"
           "6 2 1 5 1\n2 7 3 1 1\n1 3 8 4 1\n5 1 4 9 1\n";
}

std::string background_sizes()
{
    // Five sizes for nine vertices, because the four box corners at the end of the list get none:
    // 0.1 for the centre and 0.2 for each middle of a side.
    return "5 1\n0.1\n0.2\n0.2\n0.2\n0.2\n";
}

TEST_F(kvtms_files, a_background_mesh_is_read_split_and_made_adjacent)
{
    const kvtms_domain d = nvtest::square_domain(0.1);
    // In an adaptation run the new boundary carries the number 1, while the background mesh and
    // its sizes keep the 0 of the pass before.
    write(dir.file("x.0.1.mc"), boundary_file(d, -1));
    write(dir.file("x.0.0.ms"), background_file());
    write(dir.file("x.0.0.h"), background_sizes());
    tvw *f = file_workspace();
    // Turns on the adaptation, with which the reading takes in the background files too; it must
    // be set before the stages run.
    f->env.adapt = 1;
    kvtms_initialization(f);
    kvtms_data_reading(f);
    ASSERT_EQ(f->err.status, 0) << f->err.text;
    const kvtms_msh *m = f->msh;
    EXPECT_EQ(m->nbgv, 9);
    // Each of the four quadrangles is split into two triangles.
    EXPECT_EQ(m->nbgt, 8);
    int32_t null_sides = 0;
    for (int32_t t = 1; t <= m->nbgt; ++t) {
        const kvtms_bg_triangle &x = m->bsx[t];
        const kvtms_bg_vertex &a = m->bvx[x.v[0]], &b = m->bvx[x.v[1]], &c = m->bvx[x.v[2]];
        // Twice the signed area; a positive value means the split kept the triangles
        // counter-clockwise and left none degenerate.
        EXPECT_GT((b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u), 0) << "triangle " << t;
        for (int i = 0; i < 3; ++i) {
            // Triangles count from 1, so 0 is free to mean that there is no neighbour across this
            // side.
            if (x.adj[i] == 0) {
                ++null_sides;
                continue;
            }
            // Adjacency must hold both ways: the neighbour's side `adj_index[i]` has to lead back
            // to this triangle.
            EXPECT_EQ(m->bsx[x.adj[i]].adj[x.adj_index[i]], t);
        }
    }
    // Eight triangles have 24 sides. The four diagonals and the four edges at the centre are
    // shared, which takes 16 and leaves 8.
    EXPECT_EQ(null_sides, 8);  // the square's sides
    // Sizes in the frame: 0.1 at the centre, the corners the identity.
    EXPECT_NEAR(1.0 / std::sqrt(m->bvx[1].m11) / m->scale, 0.1, 1e-12);
    // Vertex 9 is a box corner, for which the size file has no entry.
    EXPECT_EQ(m->bvx[9].m11, 1.0);
    tvw_free(f);
}

TEST_F(kvtms_files, all_quadrangle_output_doubles_the_background_sizes)
{
    // Three-node boundary edges, as "q1.1" elements need.
    const kvtms_domain d = nvtest::square_p2_domain(0.1);
    std::ostringstream text;
    text.precision(17);
    // Written by hand because `boundary_file` produces `p1` edges with two nodes only. Here the
    // middle node stands between the two ends on each edge line.
    text << "q1.1\n" << d.u.size() << " " << d.edges.size() << " -1\n0 0 1 1\n";
    for (size_t k = 0; k < d.u.size(); ++k) text << d.u[k] << " " << d.v[k] << "\n";
    for (const auto &e : d.edges) text << e.ref << " " << e.a << " " << e.mid << " " << e.b << "\n";
    write(dir.file("x.0.1.mc"), text.str());
    write(dir.file("x.0.0.ms"), background_file());
    write(dir.file("x.0.0.h"), background_sizes());
    tvw *f = file_workspace();
    f->env.adapt = 1;
    // The requested output element is what triggers the doubling; the background files are the
    // same as in the test before.
    std::snprintf(f->env.element, sizeof(f->env.element), "q1.1");
    kvtms_initialization(f);
    kvtms_data_reading(f);
    ASSERT_EQ(f->err.status, 0) << f->err.text;
    // The centre has 0.1 in the file and must come out as 0.2.
    EXPECT_NEAR(1.0 / std::sqrt(f->msh->bvx[1].m11) / f->msh->scale, 0.2, 1e-12);
    tvw_free(f);
}

TEST_F(kvtms_files, a_wrong_background_metric_count_is_code_4)
{
    const kvtms_domain d = nvtest::square_domain(0.1);
    write(dir.file("x.0.1.mc"), boundary_file(d, -1));
    write(dir.file("x.0.0.ms"), background_file());
    // One size per vertex, corners included, is one entry too many for each corner: the reading
    // expects 9 - 4 = 5.
    write(dir.file("x.0.0.h"), "9 1\n0.1\n0.2\n0.2\n0.2\n0.2\n0.2\n0.2\n0.2\n0.2\n");
    tvw *f = file_workspace();
    f->env.adapt = 1;
    kvtms_initialization(f);
    kvtms_data_reading(f);
    EXPECT_EQ(f->err.status, 4);
    // The recorded line and the full text, with its leading blanks and line end, are pinned
    // exactly, so rewording the message or changing the number breaks this test.
    EXPECT_EQ(f->err.line, 1749);
    EXPECT_STREQ(f->err.text, "      error file .h --> 9 != 5\n");
    tvw_free(f);
}

}  // namespace

// ---- Background from the process face ---------------------------------------------------

namespace {

// `element_bms` is the element kind asked for the background; the other two fields are the number
// of triangles and the total area that must result from it.
struct background_case {
    const char *element_bms;
    int32_t triangles;
    double area;
};

class kvtms_process_background : public nvtest::kvtms_workspace,
                                 public ::testing::WithParamInterface<background_case> {};

TEST_P(kvtms_process_background, the_previous_mesh_of_the_face_becomes_the_background)
{
    const background_case &c = GetParam();
    // The previous pass's mesh of the unit square: two quadrangles, two
    // triangles, one quadrangle around a centre node; the box corners last.
    const double nodes[9][2] = {{0.5, 0.5}, {0.5, 0}, {1, 0.5}, {0.5, 1}, {0, 0.5}, {0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // A row is the node count, four node slots and a closing 1; a triangle fills its unused fourth
    // slot with 0. Node numbers start at 1.
    int32_t elements[5][6] = {{4, 6, 2, 1, 5, 1}, {4, 2, 7, 3, 1, 1}, {3, 1, 3, 8, 0, 1}, {3, 1, 8, 4, 0, 1},
                              {4, 5, 1, 4, 9, 1}};
    face_mesh mesh{};
    mesh.store.element_count = 5;
    // The store sees the table as one flat run of integers, six to an element.
    mesh.store.elements = &elements[0][0];
    process_face face{};
    std::snprintf(face.element_type, sizeof(face.element_type), "q1.0");
    face.mesh = &mesh;
    process_face *faces[1] = {&face};
    tarnel_process_cad cad{};
    cad.face_count = 1;
    cad.faces = faces;
    tarnel_process process{};
    // Completes the chain the mesher follows: process, CAD model, face 0, its mesh and the element
    // store. Every link is a local object of this test.
    process.cad_model = &cad;
    w->process = &process;
    w->process_mode = 1;
    w->tvsenv.background = 1;
    // Background and adaptation are both switched on in memory mode, so the elements come from the
    // face's mesh and not from files.
    w->env.adapt = 1;
    w->env.is = 0;
    std::snprintf(w->env.element_bms, sizeof(w->env.element_bms), "%s", c.element_bms);
    const nvtest::kvtms_domain d = nvtest::square_domain(0.1);
    // Room for the boundary's vertices and edges, then for nine background vertices and five
    // background elements.
    const kvtms_input_counts counts{static_cast<int32_t>(d.u.size()), static_cast<int32_t>(d.edges.size()), 9, 5};
    kvtms_alloc_input(w, &counts);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // The boundary is loaded after the allocation, into the arrays just sized for it.
    load_again(d, 0.1);
    kvtms_msh *m = msh();
    m->nbgv = 9;
    // Counts the elements on input, quadrangles included; after the reading the same field holds
    // the number of triangles.
    m->nbgt = 5;
    m->nbref = 1;
    for (int32_t i = 1; i <= 9; ++i) {
        m->bvx[i] = kvtms_bg_vertex{};
        m->bvx[i].u = nodes[i - 1][0];
        m->bvx[i].v = nodes[i - 1][1];
        // A size of 0.1 as a metric: 1 / 0.1^2 = 100, still in the domain's units.
        m->bvx[i].m11 = 1.0 / 0.01;
    }
    // Five metrics for nine vertices, as the four box corners at the end do not count.
    m->background_metric_count = 5;
    m->background_metric_components = 1;
    kvtms_initialization(w);
    kvtms_data_reading(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // For `q1.0` the three quadrangles give two triangles each and the two triangles stay, 3 * 2 +
    // 2 = 8. For `p1` each of the five elements gives one.
    EXPECT_EQ(m->nbgt, c.triangles);
    double area = 0;
    for (int32_t t = 1; t <= m->nbgt; ++t) {
        const kvtms_bg_triangle &x = m->bsx[t];
        const double *a = nodes[x.v[0] - 1], *b = nodes[x.v[1] - 1], *cc = nodes[x.v[2] - 1];
        // The area is signed, so a clockwise triangle would lower the sum and not go unnoticed.
        // Each triangle measures 0.125: eight fill the unit square, five cover 0.625.
        area += 0.5 * ((b[0] - a[0]) * (cc[1] - a[1]) - (b[1] - a[1]) * (cc[0] - a[0]));
        for (int i = 0; i < 3; ++i)
            if (x.adj[i] != 0) {
                EXPECT_EQ(m->bsx[x.adj[i]].adj[x.adj_index[i]], t);
            }
    }
    EXPECT_NEAR(area, c.area, 1e-12);
    // The reading has moved the metric into the frame; scaled back, it must still be the 0.1 set
    // above.
    EXPECT_NEAR(1.0 / std::sqrt(m->bvx[1].m11) / m->scale, 0.1, 1e-12);
    // The process and all it points to end with this function while the workspace lives on in the
    // fixture, so the link is removed here.
    w->process = nullptr;
}

INSTANTIATE_TEST_SUITE_P(kinds, kvtms_process_background,
                         ::testing::Values(background_case{"q1.0", 8, 1.0}, background_case{"p1", 5, 0.625}),
                         [](const ::testing::TestParamInfo<background_case> &info) {
                             // `q1.0` itself cannot serve as a test name because of its dot, so
                             // the first letter chooses a word.
                             return std::string(info.param.element_bms[0] == 'q' ? "quadrangles" : "triangles");
                         });

}  // namespace

namespace {

TEST_F(kvtms_files, metric_samples_along_an_edge_follow_the_background_crossings)
{
    const kvtms_domain d = nvtest::square_domain(0.1);
    write(dir.file("x.0.1.mc"), boundary_file(d, -1));
    write(dir.file("x.0.0.ms"), background_file());
    write(dir.file("x.0.0.h"), background_sizes());
    tvw *f = file_workspace();
    f->env.adapt = 1;
    kvtms_initialization(f);
    kvtms_data_reading(f);
    ASSERT_EQ(f->err.status, 0) << f->err.text;
    kvtms_msh *m = f->msh;
    // Builds an end point as the mesher would store it: moved to the box origin, scaled, offset
    // and cut to a whole number. It has a unit metric and no background triangle yet.
    auto vertex = [&](double u, double v) {
        kvtms_vertex x{};
        x.x = std::trunc((u - m->umin) * m->scale + KVTMS_FRAME_OFFSET);
        x.y = std::trunc((v - m->vmin) * m->scale + KVTMS_FRAME_OFFSET);
        x.m11 = x.m22 = 1.0;
        x.h = 1.0;
        return x;
    };
    struct row {
        double u1, v1, u2, v2;
        int32_t samples;
    };
    // Inside one triangle; across a diagonal, the line u = 0.5 and another
    // diagonal; ending exactly on a background edge (its crossing at t = 1
    // is the end point).
    for (const row &r : {row{0.1, 0.05, 0.2, 0.05, 1}, row{0.1, 0.3, 0.9, 0.3, 4}, row{0.1, 0.3, 0.5, 0.3, 2}}) {
        kvtms_vertex p = vertex(r.u1, r.v1), q = vertex(r.u2, r.v2);
        kvtms_edge_metric_samples(f, &p, &q);
        // There is one sample per crossing and one for the end point. From u = 0.1 to 0.9 at v =
        // 0.3 the line meets a diagonal, u = 0.5 and another diagonal, which makes 3 + 1 = 4.
        EXPECT_EQ(m->nsample, r.samples) << r.u1 << " " << r.u2;
        // Starts by comparing with slot 0, the start of the edge. The parameters must grow
        // strictly, so a crossing met twice would fail here.
        for (int32_t k = 1; k <= m->nsample; ++k) EXPECT_GT(m->tabm[k].t, m->tabm[k - 1].t);
        EXPECT_EQ(m->tabm[m->nsample].t, 1.0);
        EXPECT_EQ(m->tabm[m->nsample].m11, 1.0);  // the end point's own metric
        // Both end points were handed over unlocated; the sampling must have written the
        // background triangle of each into them.
        EXPECT_NE(p.bg_simplex, 0);
        EXPECT_NE(q.bg_simplex, 0);
    }
    tvw_free(f);
}

}  // namespace

#include "support/kvtms_field_checks.h"

namespace {

// An adaptation run takes the field points' metric from the background
// mesh (0.1 at the centre, 0.2 at the sides) and, with `length_file`, the
// data reading writes the background's edge efficiencies.
TEST_F(kvtms_files, an_adaptation_run_places_field_points_in_the_background_metric)
{
    const kvtms_domain d = nvtest::square_domain(0.1);
    write(dir.file("x.0.1.mc"), boundary_file(d, -1));
    write(dir.file("x.0.0.ms"), background_file());
    write(dir.file("x.0.0.h"), background_sizes());
    // Both insertion routines run on the same input files, each in a workspace of its own.
    for (const int frontal : {0, 1}) {
        tvw *f = file_workspace();
        f->env.adapt = 1;
        // Makes the data reading write `x.0.0.e.bb`, which is checked below before any point is
        // inserted.
        f->env.length_file = 1;
        f->env.frontal = frontal;
        kvtms_initialization(f);
        kvtms_data_reading(f);
        ASSERT_EQ(f->err.status, 0) << f->err.text;
        std::ifstream in(dir.file("x.0.0.e.bb"));
        ASSERT_TRUE(in.good());
        int32_t head[4] = {0, 0, 0, 0};
        in >> head[0] >> head[1] >> head[2] >> head[3];
        EXPECT_EQ(head[0], 3);
        EXPECT_EQ(head[1], 1);
        // One value for each background vertex except the four box corners, here 9 - 4 = 5.
        EXPECT_EQ(head[2], f->msh->nbgv - 4);
        EXPECT_EQ(head[3], 2);
        for (int32_t k = 0; k < head[2]; ++k) {
            double efficiency = 0;
            ASSERT_TRUE(in >> efficiency);
            EXPECT_TRUE(efficiency > 0 && efficiency <= 1.0) << efficiency;
        }
        // The reading is already done, so the remaining stages are called one by one here instead
        // of through `first_stages`, which would start over.
        kvtms_boundary_points_insertion(f);
        kvtms_boundary_edges_insertion(f);
        kvtms_domain_identification(f);
        ASSERT_EQ(f->err.status, 0) << f->err.text;
        if (frontal) kvtms_field_points_insertion_advancing_front(f);
        else kvtms_field_points_insertion_v1(f);
        ASSERT_EQ(f->err.status, 0) << f->err.text;
        nvtest::kvtms_check_mesh(f);
        const kvtms_msh *m = f->msh;
        EXPECT_EQ(nvtest::kvtms_crowded_field_points(m), 0);
        // Finer near the centre: more field points than the sides' size
        // alone gives (about 2 / (sqrt 3 0.2^2) = 29), located in the
        // background.
        EXPECT_GT(m->nv - m->nbv - 4, 40);
        // Starts behind the boundary vertices and the four that follow them. A zero would mean
        // that a field point was never located in the background.
        for (int32_t k = m->nbv + 5; k <= m->nv; ++k) EXPECT_NE(m->vx[k].bg_simplex, 0) << k;
        tvw_free(f);
        // Removes the output, so that the second round cannot pass on the file left by the first.
        std::remove(dir.file("x.0.0.e.bb").c_str());
    }
}

}  // namespace
