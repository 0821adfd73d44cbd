// The quadrilateral mesher's interpolation on the background mesh of an
// adaptation step: the bilinear local coordinates inverted, the ".iv" and
// ".ie" files of a file-mode run checked against the background's geometry,
// and the damaged backgrounds refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_output.h"
#include "support/kvtms_fixture.h"
#include "support/test_util.h"

namespace {

using point = std::array<double, 2>;

point bilinear(const point q[4], double s, double t)
{
    point p;
    for (int k = 0; k < 2; ++k)
        p[k] = (1 - t) * (q[0][k] + s * (q[1][k] - q[0][k])) + t * (q[3][k] + s * (q[2][k] - q[3][k]));
    return p;
}

TEST(kvqms_local_coordinates, invert_random_points_of_the_bilinear_map)
{
    const point quads[][4] = {
        {{0, 0}, {1, 0}, {1, 1}, {0, 1}},            // square
        {{0, 0}, {4, 0}, {3, 1}, {1, 1}},            // trapezoid
        {{0.2, -0.1}, {2.3, 0.4}, {1.9, 1.7}, {-0.3, 1.1}},  // general convex
        {{5, 5}, {5.001, 5}, {5.001, 5.002}, {5, 5.0015}},   // small and far away
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const auto &q : quads) {
        for (int n = 0; n < 200; ++n) {
            const double s = unit(random), t = unit(random);
            const point p = bilinear(q, s, t);
            double st[2];
            kvqms_quad_local_coordinates(p.data(), q[0].data(), q[1].data(), q[2].data(), q[3].data(), st);
            EXPECT_NEAR(st[0], s, 1e-7) << q[1][0] << " " << s << " " << t;
            EXPECT_NEAR(st[1], t, 1e-7) << q[1][0] << " " << s << " " << t;
        }
        // the corners, within rounding
        const double corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (int k = 0; k < 4; ++k) {
            double st[2];
            kvqms_quad_local_coordinates(q[k].data(), q[0].data(), q[1].data(), q[2].data(), q[3].data(), st);
            EXPECT_NEAR(st[0], corners[k][0], 1e-9) << k;
            EXPECT_NEAR(st[1], corners[k][1], 1e-9) << k;
            EXPECT_TRUE(st[0] >= 0.0 && st[1] >= 0.0) << k;
        }
    }
}

// ---- Background files --------------------------------------------------------------

// An n x n grid of quadrangles over [0, 1] x [0, height] (sub-domain 1, in
// file order the elements 1..n^2), in a box ring of triangles (written as
// quadrangles A B C C, outside), the box corners last.
struct background_mesh {
    std::vector<point> vertices;
    int32_t n = 0;
    double height = 1.0;
    std::string mc, ms;
};

background_mesh background(int32_t n, double height, bool quadratic = false)
{
    background_mesh b;
    b.n = n;
    b.height = height;
    auto id = [n](int32_t i, int32_t j) { return j * (n + 1) + i + 1; };
    for (int32_t j = 0; j <= n; ++j)
        for (int32_t i = 0; i <= n; ++i) b.vertices.push_back({static_cast<double>(i) / n, height * j / n});
    const int32_t c0 = static_cast<int32_t>(b.vertices.size()) + 1;
    for (const point &p : {point{-1, -1}, point{2, -1}, point{2, 2}, point{-1, 2}}) b.vertices.push_back(p);
    std::vector<std::array<int32_t, 5>> elements;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i) elements.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j + 1), 1});
    auto triangle = [&](int32_t a, int32_t c, int32_t d) {
        const point &pa = b.vertices[static_cast<size_t>(a - 1)], &pc = b.vertices[static_cast<size_t>(c - 1)],
                    &pd = b.vertices[static_cast<size_t>(d - 1)];
        const double area = (pc[0] - pa[0]) * (pd[1] - pa[1]) - (pc[1] - pa[1]) * (pd[0] - pa[0]);
        if (area < 0) std::swap(c, d);
        elements.push_back({a, c, d, d, 0});
    };
    for (int32_t i = 0; i < n; ++i) {
        triangle(c0, id(i, 0), id(i + 1, 0));
        triangle(c0 + 1, id(n, i), id(n, i + 1));
        triangle(c0 + 2, id(i, n), id(i + 1, n));
        triangle(c0 + 3, id(0, i), id(0, i + 1));
    }
    triangle(c0, c0 + 1, id(n, 0));
    triangle(c0 + 1, c0 + 2, id(n, n));
    triangle(c0 + 2, c0 + 3, id(0, n));
    triangle(c0 + 3, c0, id(0, 0));
    std::ostringstream mc, ms;
    mc << "q1.0\n" << 4 * n << " " << 4 * n << " 1\n0 0 1 " << height << "\n";
    ms.precision(17);
    // a quadratic background names no mid-node
    ms << (quadratic ? "q2.0\n" : "q1.0\n") << b.vertices.size() << " " << elements.size() << " 1\n";
    for (const point &p : b.vertices) ms << p[0] << " " << p[1] << "\n";
    for (const auto &e : elements)
        ms << e[0] << " " << e[1] << " " << e[2] << " " << e[3] << (quadratic ? " 0 0 0 0 " : " ") << e[4] << "\n";
    b.mc = mc.str();
    b.ms = ms.str();
    return b;
}

// The unit square with an inner vertex, in a box ring, as the input of a
// file-mode run.
const char *const SQUARE_MC = "q1.0\n4 4 1\n0 0 1 1\n0 0\n1 0\n1 1\n0 1\n1 1 2\n1 2 3\n1 3 4\n1 4 1\n";
const char *const SQUARE_MS = "p1\n9 12 1\n0 0\n1 0\n1 1\n0 1\n0.37 0.61\n-1 -1\n2 -1\n2 2\n-1 2\n"
                              "1 2 5 1\n2 3 5 1\n3 4 5 1\n4 1 5 1\n6 7 2 0\n6 2 1 0\n7 8 3 0\n7 3 2 0\n"
                              "8 9 4 0\n8 4 3 0\n9 6 1 0\n9 1 4 0\n";
const char *const SQUARE_HS = "5 1\n0.5\n0.5\n0.5\n0.5\n0.5\n";

struct kvqms_interpolation : nvtest::kvtms_workspace {
    nvtest::temp_dir dir;
    std::vector<std::string> messages;
    void SetUp() override
    {
        nvtest::kvtms_workspace::SetUp();
        std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.path.c_str());
        std::snprintf(w->env.prefix, sizeof w->env.prefix, "case");
        std::snprintf(w->env.element, sizeof w->env.element, "%s", "q1.0");
        w->env.geom = 1;
        w->env.adapt = 1;
        w->env.file_interpol = 1;
        w->env.bg = 1;
        w->env.ngp = 1;
        w->env.Ng = 8;
        w->env.communication = 1;
        w->message_user = &messages;
        w->message = [](void *user, int32_t, const char *text) {
            static_cast<std::vector<std::string> *>(user)->push_back(text);
            return 0;
        };
    }
    std::string path(const char *extension, int32_t adapt) const
    {
        return dir.file("case.1." + std::to_string(adapt) + "." + extension);
    }
    void write(const char *extension, int32_t adapt, const std::string &text)
    {
        FILE *out = std::fopen(path(extension, adapt).c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(text.c_str(), out);
        std::fclose(out);
    }
    bool said(const std::string &text) const
    {
        for (const std::string &s : messages)
            if (s.find(text) != std::string::npos) return true;
        return false;
    }
    // A new mesh of the given vertices (plus four box corners) and no
    // element, for the stage alone.
    void new_vertices(const std::vector<point> &points)
    {
        const int32_t nv = static_cast<int32_t>(points.size()) + 4;
        kvqms_alloc_arrays(w, nv, 10);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        msh()->nv = nv;
        msh()->nsd = 1;
        kvqms_share *q = &msh()->quad;
        q->ncx = 0;
        for (size_t k = 0; k < points.size(); ++k) {
            q->qvx[k + 1] = kvqms_vertex{};
            q->qvx[k + 1].u = points[k][0];
            q->qvx[k + 1].v = points[k][1];
        }
        nv_rand_seed(&w->rng, 1);
    }
};

// The lines of a file after its two header lines, split into numbers.
std::vector<std::vector<double>> body_of(const std::string &file, std::string *element, std::string *counts)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, *element);
    std::getline(in, *counts);
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::vector<double> row;
        double x;
        while (s >> x) row.push_back(x);
        rows.push_back(row);
    }
    return rows;
}

// Where a line of the ".iv" file puts its vertex.
point placed(const background_mesh &b, const std::vector<double> &row)
{
    auto at = [&](double id) { return b.vertices[static_cast<size_t>(id) - 1]; };
    if (row.size() == 6 && row[2] != row[3]) {
        const point q[4] = {at(row[0]), at(row[1]), at(row[2]), at(row[3])};
        return bilinear(q, row[4], row[5]);
    }
    const size_t wa = row.size() - 2;
    const double w0 = row[wa], w1 = row[wa + 1], w2 = 1 - w0 - w1;
    const point a = at(row[0]), c = at(row[1]), d = at(row[2]);
    return {w0 * a[0] + w1 * c[0] + w2 * d[0], w0 * a[1] + w1 * c[1] + w2 * d[1]};
}

TEST_F(kvqms_interpolation, a_run_tells_where_its_vertices_and_elements_lie_in_the_background)
{
    const background_mesh b = background(3, 1.0);
    write("mc", 0, b.mc);
    write("ms", 0, b.ms);
    write("mc", 1, SQUARE_MC);
    write("ms", 1, SQUARE_MS);
    write("hs", 1, SQUARE_HS);
    w->env.verb = 50;
    kvqms_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(said("adjacency relationship succesfull"));
    EXPECT_TRUE(said("      0 points in exterior"));
    // the new mesh, as written
    std::string element, counts;
    std::vector<point> vertices;
    std::vector<std::vector<double>> rows = body_of(path("ms", 1), &element, &counts);
    int32_t nv = 0, ne = 0;
    std::sscanf(counts.c_str(), "%d %d", &nv, &ne);
    ASSERT_GE(nv, 8);
    for (int32_t k = 0; k < nv; ++k) vertices.push_back({rows[static_cast<size_t>(k)][0], rows[static_cast<size_t>(k)][1]});
    std::vector<std::vector<double>> elements(rows.begin() + nv, rows.begin() + nv + ne);

    // every vertex but the box corners lies where its line says, in a
    // background quadrangle
    const std::vector<std::vector<double>> iv = body_of(path("iv", 1), &element, &counts);
    EXPECT_EQ(element, "q1.0");
    EXPECT_EQ(counts, std::to_string(nv - 4));
    ASSERT_EQ(iv.size(), static_cast<size_t>(nv - 4));
    for (size_t k = 0; k < iv.size(); ++k) {
        ASSERT_EQ(iv[k].size(), 6u) << k;
        EXPECT_NE(iv[k][2], iv[k][3]) << "vertex " << k + 1 << " in a quadrangle";
        const point p = placed(b, iv[k]);
        EXPECT_NEAR(p[0], vertices[k][0], 1e-5) << "vertex " << k + 1;
        EXPECT_NEAR(p[1], vertices[k][1], 1e-5) << "vertex " << k + 1;
    }

    // each inside element's four sample points: the background cell holding them
    const std::vector<std::vector<double>> ie = body_of(path("ie", 1), &element, &counts);
    int32_t inside = 0;
    for (const auto &e : elements) inside += e.back() == 1;
    EXPECT_EQ(counts, std::to_string(inside) + " 4");
    ASSERT_EQ(ie.size(), static_cast<size_t>(inside));
    size_t line = 0;
    for (const auto &e : elements) {
        if (e.back() != 1) continue;
        const std::vector<double> &numbers = ie[line++];
        ASSERT_EQ(numbers.size(), 4u);
        const bool triangle = e[2] == e[3];
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_GE(numbers[k], 1);
            EXPECT_LE(numbers[k], 9);
            if (triangle) continue;
            // (lower a, lower b), (lower a, upper b), (upper a, lower b), (upper a, upper b)
            const double a = k < 2 ? 0.25 : 0.75, c = k % 2 == 0 ? 0.25 : 0.75;
            point p = {0, 0};
            const double weights[4] = {(1 - a) * (1 - c), (1 - a) * c, a * c, a * (1 - c)};
            for (int j = 0; j < 4; ++j)
                for (int x = 0; x < 2; ++x) p[x] += weights[j] * vertices[static_cast<size_t>(e[j]) - 1][x];
            const int32_t column = static_cast<int32_t>(p[0] * 3), row = static_cast<int32_t>(p[1] * 3);
            EXPECT_EQ(numbers[k], row * 3 + column + 1) << p[0] << " " << p[1];
        }
    }
}

TEST_F(kvqms_interpolation, random_vertices_get_the_local_coordinates_of_their_background_quadrangle)
{
    for (const bool quadratic : {false, true}) {
        SCOPED_TRACE(quadratic ? "q2.0 background" : "q1.0 background");
        const background_mesh b = background(5, 1.0, quadratic);
        write("mc", 0, b.mc);
        write("ms", 0, b.ms);
        tvw_clear_error(w);
        std::mt19937 random(3);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<point> points;
        for (int k = 0; k < 300; ++k) points.push_back({unit(random), unit(random)});
        ASSERT_NO_FATAL_FAILURE(new_vertices(points));
        Q_Interpolation(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        std::string element, counts;
        const std::vector<std::vector<double>> iv = body_of(path("iv", 1), &element, &counts);
        ASSERT_EQ(iv.size(), points.size());
        for (size_t k = 0; k < iv.size(); ++k) {
            ASSERT_EQ(iv[k].size(), 6u) << k;
            // the cell of the grid holding the point, its corners in the order written
            const int32_t column = static_cast<int32_t>(points[k][0] * 5), row = static_cast<int32_t>(points[k][1] * 5);
            std::set<int32_t> corners(iv[k].begin(), iv[k].begin() + 4);
            const int32_t low = row * 6 + column + 1;
            EXPECT_EQ(corners, (std::set<int32_t>{low, low + 1, low + 6, low + 7})) << k;
            EXPECT_GE(iv[k][4], 0.0);
            EXPECT_LE(iv[k][4], 1.0);
            EXPECT_GE(iv[k][5], 0.0);
            EXPECT_LE(iv[k][5], 1.0);
            const point p = placed(b, iv[k]);
            EXPECT_NEAR(p[0], points[k][0], 1e-5) << k;
            EXPECT_NEAR(p[1], points[k][1], 1e-5) << k;
            EXPECT_GT(msh()->quad.qvx[k + 1].bg_triangle, 0);
        }
        EXPECT_EQ(element, quadratic ? "q2.0" : "q1.0");
    }
}

TEST_F(kvqms_interpolation, vertices_outside_the_background_domain_are_counted_and_placed_by_a_domain_element)
{
    const background_mesh b = background(4, 0.9);
    write("mc", 0, b.mc);
    write("ms", 0, b.ms);
    ASSERT_NO_FATAL_FAILURE(new_vertices({{0.5, 0.5}, {0.3, 0.95}, {0.8, 0.99}, {0.1, 0.2}}));
    w->env.verb = 50;
    Q_Interpolation(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(said("      2 points in exterior"));
    std::string element, counts;
    const std::vector<std::vector<double>> iv = body_of(path("iv", 1), &element, &counts);
    ASSERT_EQ(iv.size(), 4u);
    // the outside ones in a quadrangle of the top row, by its extended map
    const point expected[4] = {{0.5, 0.5}, {0.3, 0.95}, {0.8, 0.99}, {0.1, 0.2}};
    for (size_t k = 0; k < 4; ++k) {
        ASSERT_EQ(iv[k].size(), 6u) << k;
        const point p = placed(b, iv[k]);
        EXPECT_NEAR(p[0], expected[k][0], 1e-5) << k;
        EXPECT_NEAR(p[1], expected[k][1], 1e-5) << k;
        if (k == 1 || k == 2) {
            const bool beyond = iv[k][4] < 0 || iv[k][4] > 1 || iv[k][5] > 1;
            EXPECT_TRUE(beyond) << k;
            EXPECT_GE(*std::min_element(iv[k].begin(), iv[k].begin() + 4), 16) << "a top-row vertex " << k;
        }
    }
    EXPECT_EQ(nvtest::read_file(path("ie", 1)), "q1.0\n0 4\n");
}

struct failure_case {
    const char *name;
    std::function<void(background_mesh &)> damage;
    std::vector<point> vertices;
    int32_t code;
    const char *text;
};

class kvqms_interpolation_failures : public kvqms_interpolation, public ::testing::WithParamInterface<failure_case> {};

TEST_P(kvqms_interpolation_failures, stop_the_stage_with_their_code)
{
    const failure_case &c = GetParam();
    background_mesh b = background(2, 1.0);
    c.damage(b);
    if (!b.mc.empty()) write("mc", 0, b.mc);
    if (!b.ms.empty()) write("ms", 0, b.ms);
    ASSERT_NO_FATAL_FAILURE(new_vertices(c.vertices));
    if (std::string(c.name) == "memory_mode") w->env.communication = 2;
    norvane_alloc_test_reset();
    const int64_t live = norvane_alloc_test_live_blocks();
    Q_Interpolation(w);
    EXPECT_EQ(w->err.status, c.code) << w->err.text;
    EXPECT_NE(std::string(w->err.text).find(c.text), std::string::npos) << w->err.text;
    // a damaged background is refused before anything is allocated, and the
    // stage keeps nothing
    if (c.code == 4) {
        EXPECT_EQ(norvane_alloc_test_call_count(), 0);
    }
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

TEST_F(kvqms_interpolation, an_allocation_failure_is_code_2_and_keeps_nothing)
{
    const background_mesh b = background(2, 1.0);
    write("mc", 0, b.mc);
    write("ms", 0, b.ms);
    ASSERT_NO_FATAL_FAILURE(new_vertices({{0.5, 0.5}, {0.2, 0.7}}));
    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        tvw_clear_error(w);
        Q_Interpolation(w);
        EXPECT_TRUE(w->err.status == 0 || w->err.status == 2) << w->err.text;
        if (w->err.status == 2) {
            EXPECT_NE(std::string(w->err.text).find("not enough memory for background"), std::string::npos);
        }
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return w->err.status == 0;
    });
    EXPECT_EQ(met, 4);  // the four background arrays
    EXPECT_EQ(w->err.status, 0);
}

// Replaces the element line `line` (1-based) of the background mesh.
std::function<void(background_mesh &)> element_line(int32_t line, const char *text)
{
    return [line, text](background_mesh &b) {
        std::istringstream in(b.ms);
        std::ostringstream out;
        std::string l;
        const int32_t target = static_cast<int32_t>(b.vertices.size()) + 2 + line;
        for (int32_t k = 1; std::getline(in, l); ++k) out << (k == target ? text : l) << "\n";
        b.ms = out.str();
    };
}

const failure_case FAILURE_CASES[] = {
    {"memory_mode", [](background_mesh &) {}, {{0.5, 0.5}}, 4, "Q_Interpolation: communication = 2"},
    {"no_boundary_file", [](background_mesh &b) { b.mc.clear(); }, {{0.5, 0.5}}, 3, "case.1.0.mc not found"},
    {"no_mesh_file", [](background_mesh &b) { b.ms.clear(); }, {{0.5, 0.5}}, 3, "case.1.0.ms error"},
    {"flat_box", [](background_mesh &b) { b.mc = "q1.0\n8 8 1\n0 0 0 0\n"; }, {{0.5, 0.5}}, 4, "boundary head"},
    {"negative_count", [](background_mesh &b) { b.ms.replace(5, 1, "-"); }, {{0.5, 0.5}}, 4, "counts"},
    {"huge_count", [](background_mesh &b) { b.ms.replace(5, 0, "99999999"); }, {{0.5, 0.5}}, 4, "counts"},
    {"vertex_out_of_range", element_line(1, "1 2 5 99 1"), {{0.5, 0.5}}, 4, "vertex 99 out of 1..13"},
    {"truncated", [](background_mesh &b) { b.ms.resize(b.ms.size() - 8); }, {{0.5, 0.5}}, 4, "elements"},
    {"repeated_corner", element_line(1, "1 1 5 4 1"), {{0.5, 0.5}}, 5, "adjacency failed"},
    {"three_on_an_edge", element_line(5, "1 2 5 5 0"), {{0.5, 0.5}}, 5, "adjacency failed"},
    {"outside_the_box", [](background_mesh &) {}, {{0.5, 0.5}, {10.0, 0.5}}, 5, "error interpolation point"},
};
INSTANTIATE_TEST_SUITE_P(cases, kvqms_interpolation_failures, ::testing::ValuesIn(FAILURE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
