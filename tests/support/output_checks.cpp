// Checks of a computed mesh through the public interface (output_checks.h).
#include "support/output_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "norvane/context.h"
#include "norvane/mesh.h"

namespace nvtest {

namespace {

// Reduces a mesh or a .mesh file to plain values that tests can compare. Mesh vertex ids start at
// 1, so the coordinate arrays here keep an unused slot 0. stats_of gathers triangles and
// quadrangles into one element list, measures them, then sorts their sides to judge closure.
// compute_fixture owns a context and a session: SetUp creates them, compute or compute_mesh feeds
// the session an input and runs it, and output fetches the mesh that the measuring functions take.
struct point {
    double x[3];
};

double dist2(const point &a, const point &b)
{
    double s = 0;
    for (int k = 0; k < 3; ++k) s += (a.x[k] - b.x[k]) * (a.x[k] - b.x[k]);
    return s;
}

}  // namespace

output_stats stats_of(norvane_mesh *mesh, double h)
{
    output_stats s;
    // A null mesh gives the default values, for which closed() is true because no side was
    // counted, so a test should look at the element counts as well.
    if (!mesh) return s;
    norvane_mesh_get_vertex_count(mesh, &s.vertices);
    norvane_mesh_get_edge_count(mesh, &s.edges);
    norvane_mesh_get_triangle_count(mesh, &s.triangles);
    norvane_mesh_get_quadrangle_count(mesh, &s.quadrangles);
    std::vector<point> p(static_cast<size_t>(s.vertices) + 1);
    for (int32_t i = 1; i <= s.vertices; ++i) norvane_mesh_get_vertex_coordinates(mesh, i, p[i].x);
    std::vector<std::pair<int32_t, int32_t>> directed;  // every element side, sorted below
    std::vector<std::vector<int32_t>> elements;
    for (int32_t i = 1; i <= s.triangles; ++i) {
        int32_t v[3], tag = 0;
        norvane_mesh_get_triangle_vertices(mesh, i, v);
        norvane_mesh_get_triangle_tag(mesh, i, &tag);
        s.element_tags.insert(tag);
        elements.push_back({v[0], v[1], v[2]});
    }
    for (int32_t i = 1; i <= s.quadrangles; ++i) {
        int32_t v[4], tag = 0;
        norvane_mesh_get_quadrangle_vertices(mesh, i, v);
        norvane_mesh_get_quadrangle_tag(mesh, i, &tag);
        s.element_tags.insert(tag);
        elements.push_back({v[0], v[1], v[2], v[3]});
    }
    for (int32_t i = 1; i <= s.edges; ++i) {
        int32_t tag = 0;
        norvane_mesh_get_edge_tag(mesh, i, &tag);
        s.edge_tags.insert(tag);
    }
    double quality_sum = 0;
    int64_t sides = 0, in_band = 0;
    for (const auto &c : elements) {
        // The modulo joins the last corner to the first. A side shared by two elements is visited
        // once from each, so it weighs twice in band_share while a border side weighs once. With h
        // = 0.1 the band runs from about 0.0707 to 0.1414.
        for (size_t k = 0; k < c.size(); ++k) {
            const int32_t a = c[k], b = c[(k + 1) % c.size()];
            directed.push_back({a, b});
            if (h > 0) {
                const double l = std::sqrt(dist2(p[a], p[b]));
                ++sides;
                in_band += l >= h / std::sqrt(2.0) && l <= h * std::sqrt(2.0);
            }
        }
        // Fans the element from its first corner: a triangle gives one pass, a quadrangle gives
        // (0,1,2) and (0,2,3).
        for (size_t k = 1; k + 1 < c.size(); ++k) {
            const point &a = p[c[0]], &b = p[c[k]], &d = p[c[k + 1]];
            const double u[3] = {b.x[0] - a.x[0], b.x[1] - a.x[1], b.x[2] - a.x[2]};
            const double v[3] = {d.x[0] - a.x[0], d.x[1] - a.x[1], d.x[2] - a.x[2]};
            const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            const double area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            s.area += area;
            // Signed volume of the tetrahedron from the origin to this triangle, a . (b x d) / 6.
            // The corners (1,0,0), (0,1,0), (0,0,1) add 1/6, and the reverse order subtracts it.
            // The parts outside a closed surface cancel, but for an open one the sum depends on
            // where the origin lies.
            s.volume += (a.x[0] * (b.x[1] * d.x[2] - b.x[2] * d.x[1]) - a.x[1] * (b.x[0] * d.x[2] - b.x[2] * d.x[0]) +
                         a.x[2] * (b.x[0] * d.x[1] - b.x[1] * d.x[0])) /
                        6.0;
            if (c.size() == 3) {
                const double sum = dist2(a, b) + dist2(b, d) + dist2(d, a);
                // An equilateral triangle of side 1 has area 0.433 and sum 3, hence q = 1; a flat
                // one gives 0. The test on sum avoids 0/0 when all corners coincide.
                const double q = sum > 0 ? 4.0 * std::sqrt(3.0) * area / sum : 0.0;
                s.quality_min = std::min(s.quality_min, q);
                quality_sum += q;
            }
        }
    }
    if (s.triangles > 0) s.quality_mean = quality_sum / s.triangles;
    if (sides > 0) s.band_share = static_cast<double>(in_band) / static_cast<double>(sides);
    // Sorted sides: runs of equal directed sides are repeats; a side whose
    // reverse is absent is open; runs of one undirected side count its uses.
    std::sort(directed.begin(), directed.end());
    std::vector<std::pair<int32_t, int32_t>> undirected;
    undirected.reserve(directed.size());
    for (size_t i = 0; i < directed.size(); ++i) {
        const auto &d = directed[i];
        // Only the first side of a run is tested for its reverse. Three copies of (1,2) without
        // (2,1) thus count as two repeated sides and one open side.
        if (i > 0 && directed[i - 1] == d) {
            ++s.repeated_sides;
        } else if (!std::binary_search(directed.begin(), directed.end(), std::make_pair(d.second, d.first))) {
            ++s.open_sides;
        }
        // Ordering the ends makes (7,3) and (3,7) equal, so uses in both directions fall into one
        // run after sorting.
        undirected.push_back({std::min(d.first, d.second), std::max(d.first, d.second)});
    }
    std::sort(undirected.begin(), undirected.end());
    for (size_t i = 0; i < undirected.size();) {
        size_t j = i;
        while (j < undirected.size() && undirected[j] == undirected[i]) ++j;
        // Adds one per crowded side, however many elements beyond two hold it.
        s.crowded_sides += j - i > 2;
        i = j;
    }
    return s;
}

// An absent keyword yields a shared empty list, so callers can ask for its size without checking
// first. A found section is returned by reference and lives as long as the mesh_file.
const std::vector<std::vector<double>> &mesh_file::operator[](const std::string &keyword) const
{
    static const std::vector<std::vector<double>> none;
    const auto found = sections.find(keyword);
    return found == sections.end() ? none : found->second;
}

mesh_file read_mesh_file(const std::string &path)
{
    // Rows per keyword: the number of values of one entry.
    static const std::map<std::string, int> widths = {
        {"Vertices", 4},          {"Edges", 3},          {"Triangles", 4},        {"Quadrilaterals", 5},
        {"RequiredVertices", 1},  {"RequiredEdges", 1},  {"RequiredTriangles", 1}, {"RequiredQuadrilaterals", 1},
        {"Normals", 3},           {"AverageNormals", 3}, {"NormalAtTriangleVertices", 3},
        {"VerticesTags", 2},      {"EdgesTags", 3},
        {"TrianglesP2", 7},       {"MeshStatus", 2},     {"SizeMap", 1},
    };
    mesh_file file;
    std::ifstream in(path);
    if (!in) return file;
    std::string word;
    while (in >> word) {
        if (word == "End") {
            file.ended = true;
            break;
        }
        if (word == "Dimension") {
            in >> file.dimension;
            continue;
        }
        const auto w = widths.find(word);
        // Only the keyword is skipped here. The numbers after it are then read as words, match no
        // keyword and are passed over one by one.
        if (w == widths.end()) continue;
        int64_t count = 0;
        in >> count;
        auto &rows = file.sections[word];
        // "Dimension" has to come before "Vertices" to take effect: with 2, each row is x y ref;
        // without it the default 3 gives four values.
        const int width = word == "Vertices" ? file.dimension + 1 : w->second;
        for (int64_t i = 0; i < count; ++i) {
            std::vector<double> row(static_cast<size_t>(width));
            for (double &x : row) in >> x;
            rows.push_back(std::move(row));
        }
    }
    // Tells only that the file could be opened; `ended` tells whether "End" was reached.
    file.read = true;
    return file;
}

void compute_fixture::SetUp()
{
    context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_context_set_banner(context, 0);
    norvane_context_set_message_callback(context, message_inbox::collect, &inbox);
    new_session();
}

void compute_fixture::TearDown()
{
    // Has to run before the messages are cleared below; a passing test prints nothing.
    if (HasFailure())
        for (const auto &m : messages) std::printf("  message %d: %s", m.code, m.text.c_str());
    norvane_tarnel_session_delete(session);
    norvane_context_delete(context);
    session = nullptr;
    context = nullptr;
    messages.clear();
}

// Collected messages are kept, so `said` also finds those of earlier sessions in the same test.
void compute_fixture::new_session()
{
    if (session) norvane_tarnel_session_delete(session);
    session = norvane_tarnel_session_new(context);
    ASSERT_NE(session, nullptr);
}

// The assertion leaves only this helper: a refused parameter marks the test failed, but its body
// goes on.
void compute_fixture::set(const char *name, const char *value)
{
    ASSERT_EQ(norvane_tarnel_set_param(session, name, value), 0) << name << " " << value;
}

namespace {

// These four parameters are written on every compute, replacing values a test gave them through
// `set`. std::to_string keeps six decimals, so a size of 0.0000001 is passed as "0.000000".
int compute_with_size(norvane_tarnel_session *session, double size, int threads)
{
    norvane_tarnel_set_param(session, "physical_size_mode", "global");
    norvane_tarnel_set_param(session, "geometric_size_mode", "none");
    norvane_tarnel_set_param(session, "global_physical_size", std::to_string(size).c_str());
    norvane_tarnel_set_param(session, "max_number_of_threads", std::to_string(threads).c_str());
    return norvane_tarnel_compute_mesh(session);
}

}  // namespace

// Returns -100 for a null model and -101 when the session refuses it, both before any computing;
// otherwise the status of the compute step.
int compute_fixture::compute(norvane_cad *cad, double size, int threads)
{
    if (!cad) return -100;
    if (norvane_tarnel_set_cad(session, cad) != 0) return -101;
    return compute_with_size(session, size, threads);
}

int compute_fixture::compute_mesh(norvane_mesh *mesh, double size, int threads)
{
    if (!mesh) return -100;
    if (norvane_tarnel_set_mesh(session, mesh) != 0) return -101;
    return compute_with_size(session, size, threads);
}

norvane_mesh *compute_fixture::output()
{
    norvane_mesh *mesh = nullptr;
    norvane_tarnel_get_mesh(session, &mesh);
    return mesh;
}

bool compute_fixture::said(const std::string &part) const
{
    for (const auto &m : messages)
        if (m.text.find(part) != std::string::npos) return true;
    return false;
}

// Counts undirected uses per triangle side, so orientation plays no part. Quadrangles are not
// read: a side between a triangle and a quadrangle is listed as open. Sides of three or more
// triangles are not listed.
std::vector<open_side> open_sides_of(norvane_mesh *mesh)
{
    int32_t nv = 0, nt = 0;
    norvane_mesh_get_vertex_count(mesh, &nv);
    norvane_mesh_get_triangle_count(mesh, &nt);
    std::vector<std::array<double, 3>> x(size_t(nv) + 1);
    for (int32_t v = 1; v <= nv; ++v) norvane_mesh_get_vertex_coordinates(mesh, v, x[size_t(v)].data());
    std::map<std::pair<int32_t, int32_t>, int32_t> uses;
    for (int32_t t = 1; t <= nt; ++t) {
        int32_t v[3];
        norvane_mesh_get_triangle_vertices(mesh, t, v);
        for (int k = 0; k < 3; ++k) ++uses[{std::min(v[k], v[(k + 1) % 3]), std::max(v[k], v[(k + 1) % 3])}];
    }
    std::vector<open_side> out;
    for (const auto &u : uses)
        if (u.second == 1) {
            // `a` is the end with the lower vertex number, whichever way the triangle runs.
            open_side s{};
            std::copy(x[size_t(u.first.first)].begin(), x[size_t(u.first.first)].end(), s.a);
            std::copy(x[size_t(u.first.second)].begin(), x[size_t(u.first.second)].end(), s.b);
            out.push_back(s);
        }
    return out;
}

}  // namespace nvtest
