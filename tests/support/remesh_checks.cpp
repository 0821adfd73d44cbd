/*
 * Measures how well one surface follows another and builds the test surfaces to be measured.
 * Distances go from the vertices of one mesh to the exact nearest triangle of the other, found
 * through a uniform grid. For ridges, the sharp edges of the input are listed first, then chained
 * into lines, and the output's triangle sides lying along each line are added up and compared with
 * its length. The surface builders draw their irregularities from a generator with a fixed start,
 * so a test sees the same surface on every run. Vertex numbers are 1-based throughout, hence the -
 * 1 at each table access.
 */
#include "support/remesh_checks.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace nvtest {

namespace {

using point = std::array<double, 3>;

constexpr double kPi = 3.14159265358979323846;

point sub(const point &a, const point &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const point &a, const point &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
point cross(const point &a, const point &b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const point &a) { return std::sqrt(dot(a, a)); }

// Projects p onto the line through a and b and clamps the parameter to [0, 1], so that beyond an
// end the distance is to that end. A segment of zero length takes t = 0 and gives the distance to
// a.
double segment_distance(const point &p, const point &a, const point &b)
{
    const point d = sub(b, a), w = sub(p, a);
    const double dd = dot(d, d);
    double t = dd > 0 ? dot(w, d) / dd : 0.0;
    t = std::min(1.0, std::max(0.0, t));
    const point q = {a[0] + t * d[0], a[1] + t * d[1], a[2] + t * d[2]};
    return norm(sub(p, q));
}

// Distance from p to the triangle (a, b, c).
double triangle_distance(const point &p, const point &a, const point &b, const point &c)
{
    // The normal is left unnormalised, so s below is a multiple of n and the height is |s| * |n|.
    // With a = (0, 0, 0), b = (2, 0, 0), c = (0, 2, 0) and p = (0.5, 0.5, 3), n = (0, 0, 4), s =
    // 12 / 16 = 0.75 and the distance is 0.75 * 4 = 3.
    const point n = cross(sub(b, a), sub(c, a));
    const double nn = dot(n, n);
    if (nn > 0) {
        const double s = dot(sub(p, a), n) / nn;
        const point q = {p[0] - s * n[0], p[1] - s * n[1], p[2] - s * n[2]};
        // Inside when q is on the inner side of the three edges.
        const bool inside = dot(cross(sub(b, a), sub(q, a)), n) >= 0 && dot(cross(sub(c, b), sub(q, b)), n) >= 0 &&
                            dot(cross(sub(a, c), sub(q, c)), n) >= 0;
        if (inside) return std::fabs(s) * std::sqrt(nn);
    }
    // When the projection falls outside, the nearest point lies on a side. A triangle without area
    // has no usable normal and comes here too.
    return std::min({segment_distance(p, a, b), segment_distance(p, b, c), segment_distance(p, c, a)});
}

point vertex_of(norvane_mesh *mesh, int32_t v)
{
    point p{};
    norvane_mesh_get_vertex_coordinates(mesh, v, p.data());
    return p;
}

// The input triangles in a uniform grid of their boxes.
struct triangle_grid {
    // Held by reference, so the input must outlive the grid and keep its tables unchanged.
    const surface_mesh &m;
    point lo{}, hi{};
    double cell = 1.0;
    std::unordered_map<int64_t, std::vector<size_t>> cells;

    // A first pass finds the bounding box and the total side length, which fix the origin and the
    // cell size; only then can the triangles be put into cells.
    explicit triangle_grid(const surface_mesh &input) : m(input)
    {
        lo = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
        hi = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        double edges = 0.0;
        for (const auto &t : m.triangles)
            for (int k = 0; k < 3; ++k) {
                const point &a = m.vertices[static_cast<size_t>(t[k] - 1)];
                const point &b = m.vertices[static_cast<size_t>(t[(k + 1) % 3] - 1)];
                edges += norm(sub(a, b));
                for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], a[i]), hi[i] = std::max(hi[i], a[i]);
            }
        // Twice the mean side length, so that a typical triangle touches few cells: two triangles
        // with sides adding up to 6 have a mean of 1 and a cell of 2. The lower bound keeps the
        // cell from being zero, as index() divides by it.
        cell = std::max(2.0 * edges / (3.0 * std::max<size_t>(m.triangles.size(), 1)), 1e-12);
        for (size_t t = 0; t < m.triangles.size(); ++t) {
            point tl = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, th = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
            for (int k = 0; k < 3; ++k) {
                const point &a = m.vertices[static_cast<size_t>(m.triangles[t][k] - 1)];
                for (int i = 0; i < 3; ++i) tl[i] = std::min(tl[i], a[i]), th[i] = std::max(th[i], a[i]);
            }
            // A triangle is entered in every cell its box overlaps, so a search may test it
            // several times; this costs time but does not change the minimum.
            for (int64_t i = index(tl, 0); i <= index(th, 0); ++i)
                for (int64_t j = index(tl, 1); j <= index(th, 1); ++j)
                    for (int64_t k = index(tl, 2); k <= index(th, 2); ++k) cells[key(i, j, k)].push_back(t);
        }
    }
    int64_t index(const point &p, int axis) const
    {
        // Rounding down, not towards zero, matters for points below the box: half a cell below
        // gives -1, where a plain cast would give 0 and merge two cells.
        return static_cast<int64_t>(std::floor((p[axis] - lo[axis]) / cell));
    }
    // Distinct cells can share a key. Their lists then merge, which only adds candidates to a
    // lookup: distance() computes the true distance of each one, so its minimum stays right.
    static int64_t key(int64_t i, int64_t j, int64_t k) { return (i * 100003 + j) * 100019 + k; }

    // The distance to the nearest triangle: the rings of cells around the
    // point's cell, shell by shell, until no triangle of a farther shell can
    // be nearer (a cell of shell r + 1 lies at least r cells away).
    double distance(const point &p) const
    {
        double best = HUGE_VAL;
        const int64_t ci = index(p, 0), cj = index(p, 1), ck = index(p, 2);
        // Cells of shell r lie at least r - 1 cells away. If shell 0 gives a distance of 0.8
        // cells, shell 1 is still searched, since 0.8 > 0, and shell 2 is not, since 0.8 < 1.
        for (int64_t r = 0; r < kMaxRings && best > static_cast<double>(r - 1) * cell; ++r)
            for (int64_t i = ci - r; i <= ci + r; ++i)
                for (int64_t j = cj - r; j <= cj + r; ++j)
                    for (int64_t k = ck - r; k <= ck + r; ++k) {
                        const bool shell = i == ci - r || i == ci + r || j == cj - r || j == cj + r ||
                                           k == ck - r || k == ck + r;
                        // The inner cells were looked up at smaller r. For r = 2, the loops pass
                        // 125 cells and look up the 98 outer ones.
                        if (!shell) continue;
                        const auto found = cells.find(key(i, j, k));
                        if (found == cells.end()) continue;
                        for (size_t t : found->second) {
                            const auto &tri = m.triangles[t];
                            best = std::min(best, triangle_distance(p, m.vertices[static_cast<size_t>(tri[0] - 1)],
                                                                    m.vertices[static_cast<size_t>(tri[1] - 1)],
                                                                    m.vertices[static_cast<size_t>(tri[2] - 1)]));
                        }
                    }
        return best;
    }
    // Bounds the search for far points: when shells 0 to 63 hold no triangle, distance() returns
    // HUGE_VAL.
    static constexpr int64_t kMaxRings = 64;
};

// A small deterministic generator.
struct lcg {
    // The fixed start makes each new generator repeat the same sequence.
    uint64_t state = 12345;
    double next()
    {
        // The product wraps modulo 2^64, as unsigned arithmetic does, and the wrap is part of the
        // recurrence.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the upper 53 bits, which a double holds exactly; dividing by 2^53 gives
        // a value from 0 up to but not including 1.
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

// Splits triangle t of m at a new point of barycentric coordinates (a, b, c).
void split(surface_mesh &m, size_t t, double a, double b, double c)
{
    // A copy, because slot t is overwritten below while the old corners are still needed.
    const std::array<int32_t, 3> tri = m.triangles[t];
    const point &p = m.vertices[static_cast<size_t>(tri[0] - 1)], &q = m.vertices[static_cast<size_t>(tri[1] - 1)],
                &r = m.vertices[static_cast<size_t>(tri[2] - 1)];
    // The new coordinates are computed in full before vertex() runs, as p, q and r refer into the
    // vertex table that it extends. The weights must add up to 1 for the point to lie in the
    // triangle's plane.
    const int32_t x = m.vertex(a * p[0] + b * q[0] + c * r[0], a * p[1] + b * q[1] + c * r[1],
                               a * p[2] + b * q[2] + c * r[2]);
    // The first part takes over slot t and the other two are appended, so existing triangle
    // numbers stay valid. Each part keeps one side of the old triangle in its direction, which
    // preserves the orientation.
    m.triangles[t] = {tri[0], tri[1], x};
    m.triangle(tri[1], tri[2], x);
    m.triangle(tri[2], tri[0], x);
}

}  // namespace

// The diagonal of the box around all vertices, including those no triangle uses. An input without
// vertices gives infinity.
double diagonal_of(const surface_mesh &input)
{
    point lo = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const point &p : input.vertices)
        for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
    return norm(sub(hi, lo));
}

// This looks one way and at vertices only: it does not see an input part the output leaves
// uncovered, nor the inside of an output triangle cutting across a curve.
double largest_distance_to_input(norvane_mesh *output, const surface_mesh &input)
{
    const triangle_grid grid(input);
    int32_t n = 0;
    norvane_mesh_get_vertex_count(output, &n);
    double worst = 0.0;
    for (int32_t v = 1; v <= n; ++v) worst = std::max(worst, grid.distance(vertex_of(output, v)));
    return worst;
}

distance_figures distances_to(const surface_mesh &from, const surface_mesh &to, double limit)
{
    const triangle_grid grid(to);
    distance_figures f;
    for (const point &p : from.vertices) {
        const double d = grid.distance(p);
        f.largest = std::max(f.largest, d);
        f.sum += d;
        ++f.count;
        // A distance equal to the limit is not counted as beyond it.
        f.beyond += d > limit;
    }
    return f;
}

// Sums and counts are added rather than averaged, so sum / count afterwards is the mean over the
// vertices of both surfaces, and the finer one weighs more.
distance_figures two_sided_distances(const surface_mesh &a, const surface_mesh &b, double limit)
{
    distance_figures f = distances_to(a, b, limit);
    const distance_figures g = distances_to(b, a, limit);
    f.largest = std::max(f.largest, g.largest);
    f.sum += g.sum;
    f.count += g.count;
    f.beyond += g.beyond;
    return f;
}

surface_mesh tables_of(norvane_mesh *mesh)
{
    surface_mesh m;
    int32_t nv = 0, nt = 0;
    norvane_mesh_get_vertex_count(mesh, &nv);
    norvane_mesh_get_triangle_count(mesh, &nt);
    m.vertices.reserve(static_cast<size_t>(nv));
    for (int32_t v = 1; v <= nv; ++v) m.vertices.push_back(vertex_of(mesh, v));
    // The tables get their full size first because the calls below write straight into their
    // elements.
    m.triangles.resize(static_cast<size_t>(nt));
    m.triangle_tags.resize(static_cast<size_t>(nt));
    for (int32_t t = 1; t <= nt; ++t) {
        norvane_mesh_get_triangle_vertices(mesh, t, m.triangles[static_cast<size_t>(t - 1)].data());
        norvane_mesh_get_triangle_tag(mesh, t, &m.triangle_tags[static_cast<size_t>(t - 1)]);
    }
    return m;
}

std::vector<std::array<int32_t, 2>> input_ridges(const surface_mesh &input, double ridge_angle)
{
    // The smaller vertex number comes first in the key, so the triangles on both sides of an edge
    // meet in one entry whatever their direction. The ordered map also fixes the order of the
    // result.
    std::map<std::pair<int32_t, int32_t>, std::vector<size_t>> edges;
    for (size_t t = 0; t < input.triangles.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            const int32_t a = input.triangles[t][k], b = input.triangles[t][(k + 1) % 3];
            edges[{std::min(a, b), std::max(a, b)}].push_back(t);
        }
    const auto normal = [&](size_t t) {
        const auto &tri = input.triangles[t];
        const point n = cross(sub(input.vertices[static_cast<size_t>(tri[1] - 1)], input.vertices[static_cast<size_t>(tri[0] - 1)]),
                              sub(input.vertices[static_cast<size_t>(tri[2] - 1)], input.vertices[static_cast<size_t>(tri[0] - 1)]));
        const double l = norm(n);
        // A triangle without area gets a zero normal; its dot product of 0 makes its edges ridges
        // for angles below 90 degrees.
        return l > 0 ? point{n[0] / l, n[1] / l, n[2] / l} : point{0, 0, 0};
    };
    // The dot product of unit normals falls as the angle between them grows. At 45 degrees the
    // limit is about 0.707: a cube's edge, with 0, is a ridge and a flat one, with 1, is not. This
    // needs the input's triangles oriented alike.
    const double limit = std::cos(ridge_angle * kPi / 180.0);
    std::vector<std::array<int32_t, 2>> out;
    for (const auto &e : edges) {
        // Edges with one triangle, or more than two, are ridges at any angle. This test must come
        // first, as the second normal may not exist.
        const bool ridge = e.second.size() != 2 || dot(normal(e.second[0]), normal(e.second[1])) <= limit;
        if (ridge) out.push_back({e.first.first, e.first.second});
    }
    return out;
}

double worst_ridge_coverage(norvane_mesh *output, const surface_mesh &input,
                            const std::vector<std::array<int32_t, 2>> &ridges, double tolerance)
{
    return ridge_coverage_of(output, input, ridges, tolerance).worst;
}

ridge_coverage ridge_coverage_of(norvane_mesh *output, const surface_mesh &input,
                                 const std::vector<std::array<int32_t, 2>> &ridges, double tolerance)
{
    // The ridge lines: chains of ridge edges between vertices where the
    // ridges do not meet in twos.
    std::map<int32_t, std::vector<int32_t>> around;
    for (const auto &r : ridges) {
        around[r[0]].push_back(r[1]);
        around[r[1]].push_back(r[0]);
    }
    std::set<std::pair<int32_t, int32_t>> used;
    std::vector<std::vector<int32_t>> lines;
    // Follows ridges from start through vertices with exactly two of them, and stops at an end, at
    // a branching, on returning to start or before an edge already used. Each edge passed is
    // entered in used, so it belongs to one line only.
    const auto walk = [&](int32_t start, int32_t next) {
        std::vector<int32_t> line{start};
        int32_t previous = start, current = next;
        for (;;) {
            used.insert({std::min(previous, current), std::max(previous, current)});
            line.push_back(current);
            const std::vector<int32_t> &n = around[current];
            if (n.size() != 2 || current == start) break;
            const int32_t following = n[0] == previous ? n[1] : n[0];
            if (used.count({std::min(current, following), std::max(current, following)})) break;
            previous = current;
            current = following;
        }
        lines.push_back(line);
    };
    for (int pass = 0; pass < 2; ++pass)
        for (const auto &v : around)
            if (pass == 1 || v.second.size() != 2)
                for (int32_t w : v.second)
                    if (!used.count({std::min(v.first, w), std::max(v.first, w)})) walk(v.first, w);
    int32_t nt = 0;
    norvane_mesh_get_triangle_count(output, &nt);
    // A set, so that a side shared by two triangles adds its length once.
    std::set<std::pair<int32_t, int32_t>> sides;
    for (int32_t t = 1; t <= nt; ++t) {
        int32_t v[3];
        norvane_mesh_get_triangle_vertices(output, t, v);
        for (int k = 0; k < 3; ++k) sides.insert({std::min(v[k], v[(k + 1) % 3]), std::max(v[k], v[(k + 1) % 3])});
    }
    ridge_coverage figures;
    double all_length = 0.0, all_covered = 0.0;
    for (const std::vector<int32_t> &line : lines) {
        const auto near = [&](const point &p) {
            for (size_t i = 0; i + 1 < line.size(); ++i)
                if (segment_distance(p, input.vertices[static_cast<size_t>(line[i] - 1)],
                                     input.vertices[static_cast<size_t>(line[i + 1] - 1)]) <= tolerance)
                    return true;
            return false;
        };
        double length = 0.0, covered = 0.0;
        for (size_t i = 0; i + 1 < line.size(); ++i)
            length += norm(sub(input.vertices[static_cast<size_t>(line[i + 1] - 1)],
                               input.vertices[static_cast<size_t>(line[i] - 1)]));
        for (const auto &s : sides) {
            const point a = vertex_of(output, s.first), b = vertex_of(output, s.second);
            // Only the ends are tested against the line. Sides running beside each other within
            // the tolerance all count, so the covered length can exceed the line's.
            if (near(a) && near(b)) covered += norm(sub(b, a));
        }
        const double ratio = length > 0 ? covered / length : 1.0;
        // Keeps the ratio farthest from 1 on either side: 1.2 replaces 0.95, because 0.2 is more
        // than 0.05.
        if (std::fabs(ratio - 1.0) > std::fabs(figures.worst - 1.0)) figures.worst = ratio;
        all_length += length;
        all_covered += covered;
    }
    figures.lines = static_cast<int32_t>(lines.size());
    figures.total = all_length > 0 ? all_covered / all_length : 1.0;
    return figures;
}

surface_mesh sliver_box(int n)
{
    surface_mesh box = tessellated_box(n);
    surface_mesh m;
    m.vertices = box.vertices;
    // Each square is two triangles (a, b, c), (a, c, d): a point close to
    // the side a-b cuts the square into four.
    for (size_t t = 0; t + 1 < box.triangles.size(); t += 2) {
        // Relies on the box listing the two triangles of a square one after the other, both
        // starting at a; d is the last corner of the second.
        const int32_t a = box.triangles[t][0], b = box.triangles[t][1], c = box.triangles[t][2],
                      d = box.triangles[t + 1][2];
        const point &pa = m.vertices[static_cast<size_t>(a - 1)], &pb = m.vertices[static_cast<size_t>(b - 1)],
                    &pc = m.vertices[static_cast<size_t>(c - 1)], &pd = m.vertices[static_cast<size_t>(d - 1)];
        point x{};
        // The weights 0.49, 0.49, 0.01 and 0.01 add up to 1. In the unit square with a = (0, 0)
        // and b = (1, 0), the point is (0.5, 0.02), so triangle (a, b, e) has a base of 1 and a
        // height of only 0.02.
        for (int i = 0; i < 3; ++i) x[i] = 0.49 * (pa[i] + pb[i]) + 0.01 * (pc[i] + pd[i]);
        const int32_t e = m.vertex(x[0], x[1], x[2]);
        m.triangle(a, b, e);
        m.triangle(b, c, e);
        m.triangle(c, d, e);
        m.triangle(d, a, e);
    }
    return m;
}

// Vertices are laid out row by row, m_points around the axis in each of n_points rows around the
// tube, and id() depends on that order.
surface_mesh irregular_torus(int m_points, int n_points)
{
    surface_mesh m;
    lcg random;
    const double R = 2.0, r = 0.7;
    const auto at = [&](double a, double b) {
        const double rho = R + r * std::cos(b);
        return point{rho * std::cos(a), rho * std::sin(a), r * std::sin(b)};
    };
    for (int j = 0; j < n_points; ++j)
        for (int i = 0; i < m_points; ++i) {
            // The shift is at most 0.15 of a step either way, so neighbouring points stay at least
            // 0.7 of a step apart in the angle and keep their order.
            const double a = 2.0 * kPi * (i + 0.3 * (random.next() - 0.5)) / m_points;
            const double b = 2.0 * kPi * (j + 0.3 * (random.next() - 0.5)) / n_points;
            const point p = at(a, b);
            m.vertex(p[0], p[1], p[2]);
        }
    // Both indices wrap to close the surface: with 10 by 5 points, id(10, 4) is 41, the start of
    // the last row, and id(9, 5) is 10, the end of the first.
    const auto id = [&](int i, int j) { return static_cast<int32_t>((j % n_points) * m_points + i % m_points + 1); };
    for (int j = 0; j < n_points; ++j)
        for (int i = 0; i < m_points; ++i) {
            m.triangle(id(i, j), id(i + 1, j), id(i + 1, j + 1));
            m.triangle(id(i, j), id(i + 1, j + 1), id(i, j + 1));
        }
    // Slivers and needles: one triangle in seven split at a point next to a
    // side, one in eleven at a point next to a corner.
    const size_t count = m.triangles.size();
    for (size_t t = 0; t < count; ++t) {
        // Where both remainders match, as for t = 38, the sliver wins and the triangle is split
        // once.
        if (t % 7 == 3) split(m, t, 0.495, 0.495, 0.01);
        else if (t % 11 == 5) split(m, t, 0.98, 0.01, 0.01);
    }
    return m;
}

namespace {

// Appends the triangle (a, b, c), turned round when its normal points away
// from `out`.
void oriented_triangle(surface_mesh &m, int32_t a, int32_t b, int32_t c, const point &out)
{
    const point &pa = m.vertices[static_cast<size_t>(a - 1)], &pb = m.vertices[static_cast<size_t>(b - 1)],
                &pc = m.vertices[static_cast<size_t>(c - 1)];
    // Only the sign counts, so the direction need not have unit length; a zero product keeps the
    // order given.
    if (dot(cross(sub(pb, pa), sub(pc, pa)), out) >= 0)
        m.triangle(a, b, c);
    else
        m.triangle(a, c, b);
}

}  // namespace

// A closed 2 by 2 plate of thickness 0.5 with a round hole through it, built from its two faces,
// four outer walls and the hole's wall. segments may be at most 512, the size of the hole table.
surface_mesh holed_plate(int segments)
{
    constexpr double kHalf = 1.0, kThickness = 0.5, kRadius = 0.4;
    surface_mesh m;
    const int n = segments;
    // Per level (bottom 0, top 1): the four corners, then the hole's points.
    int32_t corner[2][4], hole[2][512];
    for (int level = 0; level < 2; ++level) {
        const double z = level * kThickness;
        for (int q = 0; q < 4; ++q) {
            // Corners lie on the diagonals at distance sqrt(2), so q = 0 gives (1, 1) and q = 1
            // gives (-1, 1).
            const double a = kPi / 4 + q * kPi / 2;
            corner[level][q] = m.vertex(std::sqrt(2.0) * kHalf * std::cos(a), std::sqrt(2.0) * kHalf * std::sin(a), z);
        }
        for (int i = 0; i < n; ++i) {
            const double a = 2.0 * kPi * i / n;
            hole[level][i] = m.vertex(kRadius * std::cos(a), kRadius * std::sin(a), z);
        }
    }
    for (int level = 0; level < 2; ++level) {
        const point out = {0, 0, level ? 1.0 : -1.0};
        for (int q = 0; q < 4; ++q) {
            // Corner q sees the hole's quarter q; the side towards corner
            // q + 1 closes on the hole's point between the two quarters.
            for (int i = q * n / 4; i < (q + 1) * n / 4; ++i)
                oriented_triangle(m, corner[level][q], hole[level][i], hole[level][(i + 1) % n], out);
            // With n = 8, corner 0 fans over hole points 0, 1 and 2, and this triangle joins
            // corner 0, hole point 2 and corner 1. For q = 3, the index 8 wraps to point 0.
            oriented_triangle(m, corner[level][q], hole[level][((q + 1) * n / 4) % n], corner[level][(q + 1) % 4], out);
        }
    }
    for (int q = 0; q < 4; ++q) {
        const int32_t a = corner[0][q], b = corner[0][(q + 1) % 4], c = corner[1][(q + 1) % 4], d = corner[1][q];
        // The outward direction of the wall from corner q to the next: q = 0 gives 90 degrees, the
        // wall at y = 1.
        const double mid = kPi / 2 + q * kPi / 2;
        const point out = {std::cos(mid), std::sin(mid), 0};
        oriented_triangle(m, a, b, c, out);
        oriented_triangle(m, a, c, d, out);
    }
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        const double mid = 2.0 * kPi * (i + 0.5) / n;
        const point out = {-std::cos(mid), -std::sin(mid), 0};  // into the hole
        oriented_triangle(m, hole[0][i], hole[0][j], hole[1][j], out);
        oriented_triangle(m, hole[0][i], hole[1][j], hole[1][i], out);
    }
    return m;
}

// Extrudes an L-shaped profile along x, so that step sets the height of the wall between the two
// upper faces. It must be positive for the six corners to be distinct.
surface_mesh stepped_block(double step)
{
    constexpr double kLength = 2.0, kMiddle = 0.5;
    surface_mesh m;
    // Per end x = 0 and x = kLength, the six corners of the profile (y, z):
    // (0, 0), (1, 0), (1, 1), (0.5, 1), (0.5, 1 + step), (0, 1 + step).
    const double profile[6][2] = {{0, 0}, {1, 0}, {1, 1}, {kMiddle, 1}, {kMiddle, 1 + step}, {0, 1 + step}};
    int32_t v[2][6];
    for (int end = 0; end < 2; ++end)
        for (int k = 0; k < 6; ++k) v[end][k] = m.vertex(end * kLength, profile[k][0], profile[k][1]);
    // The ends: fans from the profile's first corner (it sees the others).
    for (int end = 0; end < 2; ++end)
        for (int k = 1; k + 1 < 6; ++k) oriented_triangle(m, v[end][0], v[end][k], v[end][k + 1], {end ? 1.0 : -1.0, 0, 0});
    // The long faces: one rectangle per side of the profile, two triangles.
    for (int k = 0; k < 6; ++k) {
        const int l = (k + 1) % 6;
        const double dy = profile[l][0] - profile[k][0], dz = profile[l][1] - profile[k][1];
        // A side's direction (dy, dz) turned clockwise points outwards: the first side, (1, 0),
        // gives (0, -1), which is down.
        const point out = {0, dz, -dy};  // the profile runs counter-clockwise in (y, z)
        oriented_triangle(m, v[0][k], v[0][l], v[1][l], out);
        oriented_triangle(m, v[0][k], v[1][l], v[1][k], out);
    }
    return m;
}

// Moves each vertex of a bumpy sphere along its ray from the origin by at most noise, leaving the
// triangles as they are.
surface_mesh noisy_sphere(int level, double noise)
{
    constexpr double kBumps = 0.1;
    surface_mesh m = bumpy_sphere(level, kBumps);
    lcg random;
    for (auto &p : m.vertices) {
        // The random value in [0, 1) becomes a shift in [-noise, noise): with r = 1, noise = 0.02
        // and a draw of 0.75, the vertex moves to radius 1.01.
        const double r = norm(p), moved = r + noise * (2.0 * random.next() - 1.0);
        for (double &x : p) x *= moved / r;
    }
    return m;
}

}  // namespace nvtest
