/*
 * Generates test surfaces as plain tables and turns such tables into norvane_mesh objects through
 * the public setters. A generator appends vertices, wires triangles or quadrangles with their
 * 1-based numbers and returns the tables by value; build_mesh then passes them to the library
 * entity by entity. Faces are joined only where they use the same vertex numbers, so generators of
 * closed shapes look up, wrap or renumber vertices instead of repeating points. Several shapes
 * build on others: tube, patches and torus map one common grid, while the bumpy sphere and rounded
 * box move the vertices of a simpler mesh and keep its triangles.
 */
#include "support/surface_meshes.h"

#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

namespace nvtest {

namespace {

constexpr double kPi = 3.14159265358979323846;

// An index past the end reads as 0, so with three triangles and the tags {7} the triangles get 7,
// 0 and 0, and an empty table gives 0 throughout.
int32_t entry_or_zero(const std::vector<int32_t> &values, size_t i) { return i < values.size() ? values[i] : 0; }

// Runs the setters of one kind of entity; false at the first failure.
template <class Set>
bool each(size_t count, Set set)
{
    // Entity numbers start at 1 and table entries at 0, so the setter gets both: number 1 goes
    // with entry 0. A count of 0 gives true, so a mesh without edges or quadrangles does not count
    // as a failure.
    for (size_t i = 0; i < count; ++i)
        if (set(static_cast<int32_t>(i + 1), i) != 0) return false;
    return true;
}

// Vertices, tag and required property of one element; the first failing
// status.
template <class SetVertices, class SetValue>
int set_element(norvane_mesh *mesh, int32_t id, const int32_t *vertices, int32_t tag, int32_t required,
                SetVertices set_vertices, SetValue set_tag, SetValue set_required)
{
    // Each later setter runs only while the status is 0, so the first failure is what comes back.
    // The tag and required setters share one template type and must therefore have the same
    // signature.
    int s = set_vertices(mesh, id, vertices);
    if (s == 0) s = set_tag(mesh, id, tag);
    if (s == 0) s = set_required(mesh, id, required);
    return s;
}

// Splits the quadrangle (a, b, c, d) into (a, b, c) and (a, c, d).
void add_square(surface_mesh &m, int32_t a, int32_t b, int32_t c, int32_t d)
{
    // Both halves keep the turning direction of a, b, c, d and run along the diagonal a-c in
    // opposite directions, so a square given counter-clockwise from outside yields two outward
    // triangles.
    m.triangle(a, b, c);
    m.triangle(a, c, d);
}

}  // namespace

// The size after the append is the new vertex's number, as numbering starts at 1: the first call
// returns 1, and vertex v is found at vertices[v - 1].
int32_t surface_mesh::vertex(double x, double y, double z)
{
    vertices.push_back({x, y, z});
    return static_cast<int32_t>(vertices.size());
}

norvane_mesh *build_mesh(norvane_context *context, const surface_mesh &t)
{
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    if (!mesh) return nullptr;
    // The && chain stops at the first failing call. Counts come first so that the numbers used
    // afterwards lie within them, and vertices are filled before the elements that refer to them.
    const bool ok =
        norvane_mesh_set_vertex_count(mesh, static_cast<int32_t>(t.vertices.size())) == 0 &&
        norvane_mesh_set_triangle_count(mesh, static_cast<int32_t>(t.triangles.size())) == 0 &&
        norvane_mesh_set_quadrangle_count(mesh, static_cast<int32_t>(t.quadrangles.size())) == 0 &&
        norvane_mesh_set_edge_count(mesh, static_cast<int32_t>(t.edges.size())) == 0 &&
        each(t.vertices.size(),
             [&](int32_t id, size_t i) {
                 int s = norvane_mesh_set_vertex_coordinates(mesh, id, t.vertices[i].data());
                 if (s == 0) s = norvane_mesh_set_vertex_tag(mesh, id, entry_or_zero(t.vertex_tags, i));
                 if (s == 0)
                     s = norvane_mesh_set_vertex_required_property(mesh, id, entry_or_zero(t.required_vertices, i));
                 return s;
             }) &&
        each(t.triangles.size(),
             [&](int32_t id, size_t i) {
                 return set_element(mesh, id, t.triangles[i].data(), entry_or_zero(t.triangle_tags, i),
                                    entry_or_zero(t.required_triangles, i), norvane_mesh_set_triangle_vertices,
                                    norvane_mesh_set_triangle_tag, norvane_mesh_set_triangle_required_property);
             }) &&
        each(t.quadrangles.size(),
             [&](int32_t id, size_t i) {
                 return set_element(mesh, id, t.quadrangles[i].data(), entry_or_zero(t.quadrangle_tags, i),
                                    entry_or_zero(t.required_quadrangles, i), norvane_mesh_set_quadrangle_vertices,
                                    norvane_mesh_set_quadrangle_tag, norvane_mesh_set_quadrangle_required_property);
             }) &&
        each(t.edges.size(), [&](int32_t id, size_t i) {
            int s = norvane_mesh_set_edge_vertices(mesh, id, t.edges[i].data());
            if (s == 0) s = norvane_mesh_set_edge_tag(mesh, id, entry_or_zero(t.edge_tags, i));
            if (s == 0) s = norvane_mesh_set_edge_required_property(mesh, id, entry_or_zero(t.required_edges, i));
            return s;
        });
    // A partly filled mesh is deleted here, so a null result leaves the caller nothing to release;
    // on success the caller receives the mesh.
    if (!ok) {
        norvane_mesh_delete(mesh);
        return nullptr;
    }
    return mesh;
}

surface_mesh unit_square()
{
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(1, 1, 0);
    m.vertex(0, 1, 0);
    add_square(m, 1, 2, 3, 4);
    return m;
}

surface_mesh bent_pair(double degrees)
{
    const double a = degrees * kPi / 180.0;
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(0.5, 1, 0);
    // At 0 degrees this point is (0.5, -1, 0) and the pair is flat; at 90 it is (0.5, 0, 1). The
    // second normal is (0, sin a, cos a) against (0, 0, 1) for the first, so the turn is exactly
    // a. Listing the shared edge as 2 1 here and 1 2 above keeps the two orientations consistent.
    m.vertex(0.5, -std::cos(a), std::sin(a));
    m.triangle(1, 2, 3);
    m.triangle(2, 1, 4);
    return m;
}

surface_mesh fin(int fins)
{
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(0.5, 1, 0);
    m.vertex(0.5, -1, 0);
    m.triangle(1, 2, 3);
    m.triangle(2, 1, 4);
    // Any value from 3 up adds just one more triangle, and any smaller value leaves two. The third
    // one runs along the edge 1 2 in the same direction as the first, so the three cannot be
    // consistently oriented.
    if (fins >= 3) {
        m.vertex(0.5, 0, 1);
        m.triangle(1, 2, 5);
    }
    return m;
}

surface_mesh open_strip(int n)
{
    surface_mesh m;
    for (int i = 0; i <= n; ++i) {
        m.vertex(i, 0, 0);
        m.vertex(i, 1, 0);
    }
    // Column i holds the vertices 2i + 1 at y = 0 and 2i + 2 at y = 1. For i = 1 the square is 3,
    // 5, 6, 4, counter-clockwise seen from +z.
    for (int i = 0; i < n; ++i) add_square(m, 2 * i + 1, 2 * i + 3, 2 * i + 4, 2 * i + 2);
    return m;
}

surface_mesh cube(bool quadrangles)
{
    surface_mesh m;
    // With x running fastest, the corner (x, y, z) gets the number 1 + x + 2y + 4z, for example 6
    // for (1, 0, 1). The face table below relies on this loop order.
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) m.vertex(x, y, z);
    const int32_t faces[6][4] = {{1, 3, 4, 2}, {5, 6, 8, 7}, {1, 2, 6, 5}, {3, 7, 8, 4}, {1, 5, 7, 3}, {2, 4, 8, 6}};
    for (const auto &f : faces) {
        if (quadrangles)
            m.quadrangle(f[0], f[1], f[2], f[3]);
        else
            add_square(m, f[0], f[1], f[2], f[3]);
    }
    return m;
}

surface_mesh tessellated_box(int n)
{
    surface_mesh m;
    std::unordered_map<int64_t, int32_t> index;
    auto vertex = [&](int x, int y, int z) {
        // Lattice coordinates run from 0 to n, so base n + 1 gives every point its own key: with n
        // = 2, (1, 2, 0) becomes (1 * 3 + 2) * 3 + 0 = 15. Looking points up by integers rather
        // than by coordinates makes neighbouring sides share their edge and corner vertices, which
        // closes the box.
        const int64_t key = (static_cast<int64_t>(x) * (n + 1) + y) * (n + 1) + z;
        auto found = index.find(key);
        if (found != index.end()) return found->second;
        const int32_t id = m.vertex(static_cast<double>(x) / n, static_cast<double>(y) / n, static_cast<double>(z) / n);
        index.emplace(key, id);
        return id;
    };
    // Origin and the two lattice axes of each side, A x B outward.
    const int sides[6][9] = {{0, 0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, n, 1, 0, 0, 0, 1, 0}, {0, 0, 0, 1, 0, 0, 0, 0, 1},
                             {0, n, 0, 0, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 1, 0, 1, 0}, {n, 0, 0, 0, 1, 0, 0, 0, 1}};
    for (const auto &s : sides)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                auto at = [&](int di, int dj) {
                    return vertex(s[0] + (i + di) * s[3] + (j + dj) * s[6], s[1] + (i + di) * s[4] + (j + dj) * s[7],
                                  s[2] + (i + di) * s[5] + (j + dj) * s[8]);
                };
                // C++ does not fix the order in which these four arguments are evaluated, and each
                // may append a vertex, so vertex numbers can differ between compilers. The shape
                // and the orientation do not depend on it.
                add_square(m, at(0, 0), at(1, 0), at(1, 1), at(0, 1));
            }
    return m;
}

surface_mesh capped_cylinder(int m_points, int h, int r)
{
    surface_mesh m;
    // Side rings 0..h, bottom (z = 0) to top (z = 2).
    std::vector<std::vector<int32_t>> side(static_cast<size_t>(h) + 1);
    for (int k = 0; k <= h; ++k)
        for (int i = 0; i < m_points; ++i) {
            const double a = 2.0 * kPi * i / m_points;
            side[static_cast<size_t>(k)].push_back(m.vertex(std::cos(a), std::sin(a), 2.0 * k / h));
        }
    // Maps the column after the last back to 0, so the final square of a ring ends on the ring's
    // first vertices and no seam is left.
    auto wrap = [m_points](int i) { return static_cast<size_t>(i % m_points); };
    for (size_t k = 0; k < static_cast<size_t>(h); ++k)
        for (int i = 0; i < m_points; ++i)
            add_square(m, side[k][wrap(i)], side[k][wrap(i + 1)], side[k + 1][wrap(i + 1)], side[k + 1][wrap(i)]);
    // Caps: rings 1..r - 1 inside the side's end ring, and a centre.
    for (int top = 0; top < 2; ++top) {
        const double z = top ? 2.0 : 0.0;
        const int32_t centre = m.vertex(0, 0, z);
        // rings[0] stays empty because the centre takes its place. r must be at least 1, since
        // rings[1] is read below; with r = 1 that ring is the side's own end ring and the cap is a
        // plain fan.
        std::vector<std::vector<int32_t>> rings(static_cast<size_t>(r) + 1);
        for (int j = 1; j < r; ++j)
            for (int i = 0; i < m_points; ++i) {
                const double a = 2.0 * kPi * i / m_points, rho = static_cast<double>(j) / r;
                rings[static_cast<size_t>(j)].push_back(m.vertex(rho * std::cos(a), rho * std::sin(a), z));
            }
        // Reusing the numbers of the side's end ring, rather than adding points at radius 1, is
        // what joins the cap to the side.
        rings[static_cast<size_t>(r)] = side[top ? static_cast<size_t>(h) : 0];
        for (int i = 0; i < m_points; ++i) {
            const int32_t p = rings[1][wrap(i)], q = rings[1][wrap(i + 1)];
            // The top cap faces +z and the bottom one -z, so the bottom reverses the order of the
            // same points, here and in the squares below.
            if (top)
                m.triangle(centre, p, q);
            else
                m.triangle(centre, q, p);
            for (size_t j = 1; j < static_cast<size_t>(r); ++j) {
                const int32_t a = rings[j][wrap(i)], b = rings[j + 1][wrap(i)];
                const int32_t c = rings[j + 1][wrap(i + 1)], d = rings[j][wrap(i + 1)];
                if (top)
                    add_square(m, a, b, c, d);
                else
                    add_square(m, a, d, c, b);
            }
        }
    }
    return m;
}

surface_mesh icosphere(int level)
{
    surface_mesh m;
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    auto on_sphere = [&m](double x, double y, double z) {
        const double n = std::sqrt(x * x + y * y + z * z);
        return m.vertex(x / n, y / n, z / n);
    };
    // Corners of an icosahedron, with t the golden ratio; on_sphere scales them to length 1. The
    // face list below names them by number, so this order must stay.
    const double base[12][3] = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (const auto &p : base) on_sphere(p[0], p[1], p[2]);
    std::vector<std::array<int32_t, 3>> faces = {
        {1, 12, 6}, {1, 6, 2}, {1, 2, 8}, {1, 8, 11}, {1, 11, 12}, {2, 6, 10}, {6, 12, 5}, {12, 11, 3}, {11, 8, 7}, {8, 2, 9},
        {4, 10, 5}, {4, 5, 3}, {4, 3, 7}, {4, 7, 9}, {4, 9, 10}, {5, 10, 6}, {3, 5, 12}, {7, 3, 11}, {9, 7, 8}, {10, 9, 2}};
    for (int l = 0; l < level; ++l) {
        std::map<std::pair<int32_t, int32_t>, int32_t> middle;
        auto mid = [&](int32_t a, int32_t b) {
            // The two triangles on an edge meet it in opposite directions, so the ends are sorted
            // to find the same midpoint. Without this each would add its own copy and the surface
            // would come apart along the edge.
            const auto key = std::make_pair(std::min(a, b), std::max(a, b));
            auto found = middle.find(key);
            if (found != middle.end()) return found->second;
            const auto &p = m.vertices[static_cast<size_t>(a - 1)];
            const auto &q = m.vertices[static_cast<size_t>(b - 1)];
            // The sum needs no halving because on_sphere normalizes it. p and q refer into the
            // table that this call grows, so they must not be read after it.
            const int32_t id = on_sphere(p[0] + q[0], p[1] + q[1], p[2] + q[2]);
            middle.emplace(key, id);
            return id;
        };
        std::vector<std::array<int32_t, 3>> finer;
        finer.reserve(faces.size() * 4);
        for (const auto &f : faces) {
            const int32_t a = mid(f[0], f[1]), b = mid(f[1], f[2]), c = mid(f[2], f[0]);
            // Three corner triangles and the middle one, all turning like the parent. One level
            // takes 20 triangles and 12 vertices to 80 triangles and 42 vertices, one new vertex
            // per edge.
            finer.push_back({f[0], a, c});
            finer.push_back({f[1], b, a});
            finer.push_back({f[2], c, b});
            finer.push_back({a, b, c});
        }
        faces.swap(finer);
    }
    m.triangles = faces;
    return m;
}

surface_mesh planar_disc(int boundary)
{
    surface_mesh m;
    const int32_t centre = m.vertex(0, 0, 0);
    for (int i = 0; i < boundary; ++i) {
        const double a = 2.0 * kPi * i / boundary;
        m.vertex(std::cos(a), std::sin(a), 0.0);
    }
    // The modulo closes the fan: with 6 boundary points the centre is 1, the circle is 2 to 7, and
    // the last triangle is (1, 7, 2).
    for (int i = 0; i < boundary; ++i) m.triangle(centre, centre + 1 + i, centre + 1 + (i + 1) % boundary);
    return m;
}

namespace {

// A grid of (columns + 1) x (rows + 1) points through `at`, two triangles per
// cell; `wrap` joins the last column to the first.
template <class At>
surface_mesh grid_surface(int columns, int rows, bool wrap, At at)
{
    surface_mesh m;
    // A wrapped grid stores no closing column; id() sends column `columns` back to column 0
    // through i % width. Without wrap the width is one larger and the modulo changes nothing. Rows
    // are never wrapped here.
    const int width = wrap ? columns : columns + 1;
    for (int j = 0; j <= rows; ++j)
        for (int i = 0; i < width; ++i) {
            const std::array<double, 3> p = at(i, j);
            m.vertex(p[0], p[1], p[2]);
        }
    auto id = [&](int i, int j) { return static_cast<int32_t>(j * width + i % width + 1); };
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i) add_square(m, id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j + 1));
    return m;
}

}  // namespace

surface_mesh open_tube(int m, int h)
{
    return grid_surface(m, h, true, [&](int i, int j) {
        const double a = 2.0 * kPi * i / m;
        return std::array<double, 3>{std::cos(a), std::sin(a), 2.0 * j / h};
    });
}

surface_mesh cylinder_patch(double degrees, int m, int h)
{
    return grid_surface(m, h, false, [&](int i, int j) {
        // Columns are not joined even at 360 degrees: the first and last then coincide in space
        // but keep separate vertices, leaving an open seam.
        const double a = degrees * kPi / 180.0 * i / m;
        return std::array<double, 3>{std::cos(a), std::sin(a), static_cast<double>(j) / h};
    });
}

surface_mesh cone_patch(double degrees, int m, int h)
{
    const double half = kPi / 6.0;
    return grid_surface(m, h, false, [&](int i, int j) {
        // s is the distance from the apex, from 1 at row 0 to 2 at row h. With h = 2, row 1 has s
        // = 1.5, hence radius 1.5 * sin 30 = 0.75 and z = 1.5 * cos 30, about 1.299.
        const double a = degrees * kPi / 180.0 * i / m, s = 1.0 + static_cast<double>(j) / h;
        return std::array<double, 3>{s * std::sin(half) * std::cos(a), s * std::sin(half) * std::sin(a),
                                     s * std::cos(half)};
    });
}

surface_mesh torus(int m, int n)
{
    surface_mesh t = grid_surface(m, n, true, [&](int i, int j) {
        const double a = 2.0 * kPi * i / m, b = 2.0 * kPi * j / n;
        const double rho = 2.0 + 0.7 * std::cos(b);
        return std::array<double, 3>{rho * std::cos(a), rho * std::sin(a), 0.7 * std::sin(b)};
    });
    // The grid's last row of points repeats the first: join them.
    const int32_t ring = m, rows = n;
    // The grid wraps around the axis only, so the tube is closed by renumbering. With m = 8 and n
    // = 4 the extra row 33 to 40 becomes 1 to 8; afterwards no triangle uses it and the resize can
    // drop it.
    for (auto &tri : t.triangles)
        for (int32_t &v : tri)
            if (v > ring * rows) v -= ring * rows;
    t.vertices.resize(static_cast<size_t>(ring) * rows);
    return t;
}

surface_mesh bumpy_sphere(int level, double amplitude)
{
    surface_mesh m = icosphere(level);
    for (auto &p : m.vertices) {
        // The factor is computed from the unit position before any coordinate changes, and is the
        // new radius. An amplitude between -1 and 1 keeps it positive, as the product of sines
        // stays within [-1, 1].
        const double r = 1.0 + amplitude * std::sin(3.0 * p[0]) * std::sin(3.0 * p[1]) * std::sin(3.0 * p[2]);
        for (double &x : p) x *= r;
    }
    return m;
}

surface_mesh rounded_box(int n, double r)
{
    surface_mesh m = tessellated_box(n);
    for (auto &p : m.vertices) {
        double q[3], d[3], length2 = 0.0;
        for (int i = 0; i < 3; ++i) {
            // q is the nearest point of the inner box [r, 1 - r]^3, which needs r <= 0.5. The
            // vertex is then placed at distance r from q. With r = 0.25, (0, 0.5, 0.5) stays put,
            // while the corner (0, 0, 0) has q = (0.25, 0.25, 0.25) and moves to about 0.106 on
            // each axis.
            q[i] = std::min(std::max(p[static_cast<size_t>(i)], r), 1.0 - r);
            d[i] = p[static_cast<size_t>(i)] - q[i];
            length2 += d[i] * d[i];
        }
        const double length = std::sqrt(length2);
        // With r = 0 every vertex equals its q; the test avoids dividing by zero and leaves the
        // box sharp.
        if (length > 0.0)
            for (int i = 0; i < 3; ++i) p[static_cast<size_t>(i)] = q[i] + r * d[i] / length;
    }
    return m;
}

surface_mesh two_squares()
{
    surface_mesh m = unit_square();
    // The fixed bound of 4 covers only the original corners, not those appended here; corner i + 1
    // gets its shifted twin as number i + 5.
    for (int i = 0; i < 4; ++i) {
        const auto p = m.vertices[static_cast<size_t>(i)];
        m.vertex(p[0] + 3.0, p[1], p[2]);
    }
    add_square(m, 5, 6, 7, 8);
    return m;
}

}  // namespace nvtest
