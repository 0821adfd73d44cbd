/*
 * Turns surface_mesh tables into a dravik_mesh, runs the decimation module's analysis stages on it
 * and checks the outcome. A dravik_case is constructed, filled, then analysed; settings.error
 * carries failures between the stages, so a caller reads it after analysing. Vertices, triangles
 * and normals are numbered from 1 in the record, while the tables and local vectors start at 0,
 * hence the shifts by one. The two functions at the end only read the mesh, and they skip
 * triangles that are not active.
 */
#include "support/dravik_fixture.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "norvane/alloc.h"

namespace nvtest {

dravik_case::dravik_case(int mode)
{
    dravik_set_defaults(&settings);
    settings.standalone = 0;
    settings.verbosity = 0.0;
    settings.mode = mode;
    settings.input_name[0] = '\0';
    // The destructor hands the record to dravik_free even when fill was never called, so it is
    // cleared here first.
    dravik_mesh_clear(&mesh);
}

dravik_case::~dravik_case() { dravik_free(&mesh); }

// On failure the arrays already allocated stay in the record, and the destructor releases them
// with it.
bool dravik_case::fill(const surface_mesh &tables, bool normals)
{
    dravik_init(&mesh, &settings);
    if (settings.error) return false;
    const int32_t nv = static_cast<int32_t>(tables.vertices.size());
    const int32_t ns = static_cast<int32_t>(tables.triangles.size());
    mesh.vx = static_cast<dravik_vertex *>(norvane_calloc(static_cast<size_t>(nv) + 1, sizeof(dravik_vertex)));
    mesh.sx = static_cast<dravik_triangle *>(norvane_calloc(static_cast<size_t>(ns) + 1, sizeof(dravik_triangle)));
    if (!mesh.vx || !mesh.sx) return false;
    // The capacities count the unused slot 0 but nv and ns do not: 4 vertices give a capacity of 5
    // and nv = 4.
    mesh.vx_capacity = nv + 1;
    mesh.sx_capacity = ns + 1;
    mesh.nv = nv;
    mesh.ns = ns;
    for (int32_t k = 1; k <= nv; ++k) {
        const auto &p = tables.vertices[static_cast<size_t>(k - 1)];
        mesh.vx[k].x = p[0];
        mesh.vx[k].y = p[1];
        mesh.vx[k].z = p[2];
    }
    for (int32_t t = 1; t <= ns; ++t) {
        const auto &v = tables.triangles[static_cast<size_t>(t - 1)];
        for (int c = 0; c < 3; ++c) mesh.sx[t].v[c] = v[static_cast<size_t>(c)];
        const size_t k = static_cast<size_t>(t - 1);
        // The tag list may be shorter than the triangle list; triangles beyond its end get
        // reference 0.
        mesh.sx[t].ref = k < tables.triangle_tags.size() ? tables.triangle_tags[k] : 0;
    }
    if (!normals) return true;
    // One normal per (vertex, reference): the sum of the triangle normals.
    std::map<std::pair<int32_t, int32_t>, int32_t> index;
    std::vector<std::array<double, 3>> sums;
    for (int32_t t = 1; t <= ns; ++t) {
        const dravik_triangle &tri = mesh.sx[t];
        const dravik_vertex &a = mesh.vx[tri.v[0]], &b = mesh.vx[tri.v[1]], &c = mesh.vx[tri.v[2]];
        const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, w[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
        // The cross product is left unnormalised, so its length is twice the triangle's area and
        // larger triangles weigh more in the sum. Edges (1, 0, 0) and (1, 1, 0) give (0, 0, 1).
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        for (int corner = 0; corner < 3; ++corner) {
            // emplace keeps the number of a known pair and otherwise assigns the next one, so a
            // vertex lying between two references ends up with two separate normals.
            auto found = index.emplace(std::make_pair(tri.v[corner], tri.ref), static_cast<int32_t>(sums.size()) + 1);
            if (found.second) sums.push_back({0.0, 0.0, 0.0});
            // This reference must be taken after push_back, which may move the vector's storage.
            auto &s = sums[static_cast<size_t>(found.first->second - 1)];
            for (int d = 0; d < 3; ++d) s[static_cast<size_t>(d)] += n[d];
            mesh.sx[t].nrm[corner] = found.first->second;
        }
    }
    mesh.nn = static_cast<int32_t>(sums.size());
    mesh.gy = static_cast<dravik_normal *>(norvane_calloc(sums.size() + 1, sizeof(dravik_normal)));
    if (!mesh.gy) return false;
    for (int32_t k = 1; k <= mesh.nn; ++k) {
        const auto &s = sums[static_cast<size_t>(k - 1)];
        // A sum of length zero, from flat triangles or cancelling normals, is stored as the zero
        // vector instead of being divided by zero.
        const double l = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        mesh.gy[k].x = l > 0 ? s[0] / l : 0.0;
        mesh.gy[k].y = l > 0 ? s[1] / l : 0.0;
        mesh.gy[k].z = l > 0 ? s[2] / l : 0.0;
    }
    // Set only once the normals are in place, because analyse chooses its route from this flag.
    settings.normals_given = 1;
    return true;
}

void dravik_case::analyse_topology()
{
    dravik_initialize_mesh(&mesh, &settings);
    dravik_set_face_adjacency(&mesh, &settings);
    if (settings.error) return;
    dravik_set_face_topology(&mesh, &settings);
    if (settings.error) return;
    dravik_angle_computation(&mesh, &settings);
    dravik_edges_tags_encoding(&mesh, &settings);
    dravik_surface_computation(&mesh, &settings);
}

void dravik_case::analyse()
{
    analyse_topology();
    if (settings.error) return;
    dravik_quality_computation(&mesh, &settings, 0);
    // In mode 0, given normals are used only if settings.planar is set; otherwise the dihedral
    // route runs. The same choice governs the ridge step and the closing normal step, so the two
    // stay paired.
    const bool given = (settings.mode != 0 || settings.planar) && settings.normals_given;
    if (given)
        dravik_ridge_corner_computation(&mesh, &settings);
    else
        dravik_ridge_corner_dihedral(&mesh, &settings);
    if (settings.error) return;
    dravik_fixed_entities(&mesh, &settings);
    if (settings.error) return;
    if (given)
        dravik_normal_corrections(&mesh, &settings);
    else
        dravik_normal_gap_computation(&mesh, &settings);
}

surface_mesh planar_grid(int n)
{
    surface_mesh m;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) m.vertex(i, j, 0);
    // Relies on the vertices having been added row by row. For n = 2, id(1, 1) = 1 * 3 + 1 + 1 =
    // 5, and the first square becomes (1, 2, 5) and (1, 5, 4), both counterclockwise.
    auto id = [n](int i, int j) { return j * (n + 1) + i + 1; };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            m.triangle(id(i, j), id(i + 1, j), id(i + 1, j + 1));
            m.triangle(id(i, j), id(i + 1, j + 1), id(i, j + 1));
        }
    return m;
}

// Problems are appended to one string and the walk goes on, so a single call can report several.
std::string dravik_check(const dravik_mesh &m)
{
    std::ostringstream out;
    std::set<std::pair<int32_t, int32_t>> edges;
    for (int32_t t = 1; t <= m.ns; ++t) {
        const dravik_triangle &tri = m.sx[t];
        if (!tri.active) continue;
        for (int i = 0; i < 3; ++i) {
            // Edge i faces corner i and joins the two corners after it: edge 2 joins corners 0 and
            // 1.
            const int32_t a = tri.v[m.mod3[i + 1]], b = tri.v[m.mod3[i + 2]];
            edges.insert({std::min(a, b), std::max(a, b)});
            const int32_t r = dravik_hash_find(&m, a, b);
            if (r == 0) {
                out << "edge " << a << "-" << b << " of triangle " << t << " not hashed; ";
                continue;
            }
            const int32_t h = m.hcodes[r].tri;
            bool holds = false;
            // The stored triangle number is itself under test, so its range is checked before it
            // is used as an index.
            if (h >= 1 && h <= m.ns && m.sx[h].active)
                for (int e = 0; e < 3; ++e) {
                    const int32_t c = m.sx[h].v[m.mod3[e + 1]], d = m.sx[h].v[m.mod3[e + 2]];
                    holds = holds || (std::min(c, d) == std::min(a, b) && std::max(c, d) == std::max(a, b));
                }
            if (!holds) out << "hash triangle of " << a << "-" << b << " wrong; ";
            const int32_t n = tri.adj[i];
            // Zero marks an edge without a neighbour, which is accepted as a border.
            if (n == 0) continue;
            const dravik_triangle &other = m.sx[n];
            const int j = tri.adj_edge[i];
            // The neighbour must point back with both its triangle and its edge number. Triangles
            // oriented alike walk their common edge in opposite directions: (1, 2, 5) has 5 to 1
            // where (1, 5, 4) has 1 to 5.
            if (!other.active || other.adj[j] != t || other.adj_edge[j] != i)
                out << "adjacency " << t << ":" << i << " not symmetric; ";
            else if (other.v[m.mod3[j + 1]] != b || other.v[m.mod3[j + 2]] != a)
                out << "triangles " << t << " and " << n << " not oriented alike; ";
        }
        for (int c = 0; c < 3; ++c) {
            const dravik_vertex &v = m.vx[tri.v[c]];
            const dravik_triangle &ball = m.sx[v.ball];
            if (v.ball < 1 || v.ball > m.ns || !ball.active ||
                (ball.v[0] != tri.v[c] && ball.v[1] != tri.v[c] && ball.v[2] != tri.v[c]))
                out << "ball of vertex " << tri.v[c] << " wrong; ";
        }
    }
    // The hash holds no other edge (free records have no `lo`).
    int32_t hashed = 0;
    for (int32_t r = 1; r < m.hcodes_capacity; ++r)
        if (m.hcodes[r].lo != 0) ++hashed;
    // Each triangle edge was looked up above, so equal counts leave no room for a surplus record.
    if (hashed != static_cast<int32_t>(edges.size()))
        out << "hash holds " << hashed << " edges, the triangles " << edges.size() << "; ";
    return out.str();
}

// Edges are collected from the triangles, not from the hash, so the result does not depend on it.
// The sets count shared vertices and edges once: planar_grid(1) gives 4 - 5 + 2 = 1.
int dravik_euler_characteristic(const dravik_mesh &m)
{
    std::set<int32_t> vertices;
    std::set<std::pair<int32_t, int32_t>> edges;
    int faces = 0;
    for (int32_t t = 1; t <= m.ns; ++t) {
        const dravik_triangle &tri = m.sx[t];
        if (!tri.active) continue;
        ++faces;
        for (int i = 0; i < 3; ++i) {
            vertices.insert(tri.v[i]);
            const int32_t a = tri.v[i], b = tri.v[(i + 1) % 3];
            edges.insert({std::min(a, b), std::max(a, b)});
        }
    }
    return static_cast<int>(vertices.size()) - static_cast<int>(edges.size()) + faces;
}

}  // namespace nvtest
