/*
 * Re-derives the properties of a classified mesh-to-CAD context from its stored arrays and reports
 * the first violation as text, an empty string meaning none was found. Classes are reached through
 * the owner flags of the faces, so the chain check relies on the one-owner rule that
 * check_ownership tests. A layout is compared with the input faces, then measured triangle by
 * triangle, and last searched for overlaps through a grid in (u, v). Chains are unpacked from flat
 * arrays and compared with edge counts taken from the faces. The context is only read; its faces
 * and the layout triangles are numbered from 1, the chain arrays from 0.
 */
#include "support/classify_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

namespace nvtest {

namespace {

using uv = std::array<double, 2>;

// Twice the signed area of triangle o, a, b, positive when it turns counter-clockwise: (0,0),
// (1,0), (0,1) gives 1.
double cross(const uv &o, const uv &a, const uv &b)
{
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// Whether the open segments pq and rs cross (a proper crossing, beyond a
// tolerance relative to their lengths).
bool segments_cross(const uv &p, const uv &q, const uv &r, const uv &s, double eps)
{
    // Each segment must have its ends on opposite sides of the other's line, by more than eps.
    // Segments that merely touch, share an end or lie on one line give a value near zero and do
    // not count, so neighbouring triangles pass. eps is compared with a cross product, so it is an
    // area, not a length.
    const double d1 = cross(r, s, p), d2 = cross(r, s, q), d3 = cross(p, q, r), d4 = cross(p, q, s);
    return ((d1 > eps && d2 < -eps) || (d1 < -eps && d2 > eps)) && ((d3 > eps && d4 < -eps) || (d3 < -eps && d4 > eps));
}

// Whether the point lies strictly inside the counter-clockwise triangle.
bool strictly_inside(const uv &p, const std::array<uv, 3> &t, double eps)
{
    return cross(t[0], t[1], p) > eps && cross(t[1], t[2], p) > eps && cross(t[2], t[0], p) > eps;
}

// A triangle in (u, v) with its layout vertex indices. These are not input vertices: two copies of
// one input vertex have different indices here.
struct layout_triangle {
    std::array<uv, 3> corner;
    std::array<int32_t, 3> vertex;
};

// Whether two layout triangles overlap in their interiors.
bool overlap(const layout_triangle &a, const layout_triangle &b, double eps)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (segments_cross(a.corner[i], a.corner[(i + 1) % 3], b.corner[j], b.corner[(j + 1) % 3], eps))
                return true;
    // A shared vertex lies on the boundary of the other triangle, so the containment test below
    // skips it.
    const auto shares = [](const layout_triangle &t, int32_t v) {
        return t.vertex[0] == v || t.vertex[1] == v || t.vertex[2] == v;
    };
    // Without crossing sides, one triangle can still lie wholly inside the other; both directions
    // are tested because either may be the inner one.
    for (int i = 0; i < 3; ++i) {
        if (!shares(b, a.vertex[i]) && strictly_inside(a.corner[i], b.corner, eps)) return true;
        if (!shares(a, b.vertex[i]) && strictly_inside(b.corner[i], a.corner, eps)) return true;
    }
    // Two triangles on the same three vertices.
    std::array<int32_t, 3> x = a.vertex, y = b.vertex;
    // Triangles with identical corners have no proper crossing and no unshared corner, so the two
    // tests above miss them; sorting makes the comparison independent of the starting corner and
    // the direction.
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

// Treats the triangle as an affine map from (u, v) to space and returns how far the squared length
// of either partial derivative is from 1. A layout true to scale gives 0; a right triangle with
// unit legs laid out with legs of 0.5 has derivatives of length 2, so |1 - 4| = 3. The (u, v) area
// must not be zero, since det divides.
double measured_distortion(const flat_surface *s, int32_t t)
{
    const flat_surface_triangle &tri = s->triangles[t];
    const flat_surface_vertex &a = s->vertices[tri.v[0]], &b = s->vertices[tri.v[1]], &c = s->vertices[tri.v[2]];
    const double ub = b.u - a.u, vb = b.v - a.v, uc = c.u - a.u, vc = c.v - a.v;
    const double det = ub * vc - uc * vb;
    double gu2 = 0.0, gv2 = 0.0;
    const double fb[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, fc[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
    for (int i = 0; i < 3; ++i) {
        // Cramer's rule, one coordinate at a time, for fb = du * ub + dv * vb and fc = du * uc +
        // dv * vc.
        const double du = (fb[i] * vc - fc[i] * vb) / det, dv = (fc[i] * ub - fb[i] * uc) / det;
        gu2 += du * du;
        gv2 += dv * dv;
    }
    return std::max(std::fabs(1.0 - gu2), std::fabs(1.0 - gv2));
}

}  // namespace

// The list is free of duplicates only as long as each class has a single owner face; a class with
// two owners would appear twice.
std::vector<const mesh2cad_class *> owned_classes(const mesh2cad_context *context)
{
    std::vector<const mesh2cad_class *> out;
    for (int32_t f = 1; f <= context->face_count; ++f)
        if (context->faces[f].flags & MESH2CAD_FACE_OWNS_CLASS) out.push_back(context->faces[f].klass);
    return out;
}

std::string check_ownership(const mesh2cad_context *context)
{
    std::ostringstream out;
    std::map<const mesh2cad_class *, int> owners;
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face &face = context->faces[f];
        if (!face.klass) {
            out << "face " << f << " has no class";
            return out.str();
        }
        if (!int_hash_find(face.klass->faces, f)) {
            out << "face " << f << " is not in its class's face set";
            return out.str();
        }
        if (face.flags & MESH2CAD_FACE_OWNS_CLASS) ++owners[face.klass];
    }
    // Classes are collected from the faces, not from the owner counts, so a class without an owner
    // is also visited; owners[k] then creates a count of 0 and the test fails.
    std::set<const mesh2cad_class *> seen;
    for (int32_t f = 1; f <= context->face_count; ++f) seen.insert(context->faces[f].klass);
    for (const mesh2cad_class *k : seen)
        if (owners[k] != 1) {
            out << "class " << k->id << " has " << owners[k] << " owners";
            return out.str();
        }
    return "";
}

// Reads the stored distortions, not measured ones, and needs a class with a layout; a layout
// without triangles gives 0.
double largest_distortion(const mesh2cad_class *klass)
{
    double worst = 0.0;
    for (int32_t t = 1; t <= klass->flat->triangle_count; ++t)
        worst = std::max(worst, klass->flat->triangles[t].distortion);
    return worst;
}

std::string check_layout(const mesh2cad_context *context, const mesh2cad_class *klass, double distortion_limit)
{
    std::ostringstream out;
    const flat_surface *s = klass->flat;
    if (!s) return "no layout";
    // Equal counts, together with the distinct in-range triangle numbers required below, make the
    // faces and triangles correspond one to one.
    if (s->triangle_count != klass->faces->count) {
        out << "class " << klass->id << ": " << s->triangle_count << " triangles for " << klass->faces->count
            << " faces";
        return out.str();
    }
    // Each face's triangle: copies of its vertices at their positions.
    std::set<int32_t> triangles;
    for (int32_t e = 1; e <= klass->faces->count; ++e) {
        const int32_t f = klass->faces->keys[e];
        const mesh2cad_face &face = context->faces[f];
        if (face.triangle < 1 || face.triangle > s->triangle_count || !triangles.insert(face.triangle).second) {
            out << "face " << f << " has triangle " << face.triangle;
            return out.str();
        }
        // The face's vertices sit in v[1] to v[3]. Multisets ignore the order, so the triangle may
        // start at another corner; its orientation is tested separately.
        std::multiset<int32_t> want(face.v + 1, face.v + 4), got;
        for (int32_t k : s->triangles[face.triangle].v) {
            const flat_surface_vertex &v = s->vertices[k];
            got.insert(v.input_vertex);
            const double *p = context->vertices[v.input_vertex].xyz;
            // Exact comparison is intended, since layout positions are copies of the input
            // coordinates and not computed values.
            if (v.x != p[0] || v.y != p[1] || v.z != p[2]) {
                out << "layout vertex " << k << " is not at its input vertex";
                return out.str();
            }
        }
        if (want != got) {
            out << "face " << f << " is not the face of its triangle";
            return out.str();
        }
    }
    // Orientation and distortion.
    for (int32_t t = 1; t <= s->triangle_count; ++t) {
        std::array<uv, 3> corner;
        for (int i = 0; i < 3; ++i) {
            const flat_surface_vertex &v = s->vertices[s->triangles[t].v[i]];
            corner[static_cast<size_t>(i)] = {v.u, v.v};
        }
        // Written as a negation so that a NaN area fails too, as with the distortion limit below.
        // Passing it also guarantees the nonzero determinant measured_distortion divides by.
        if (!(cross(corner[0], corner[1], corner[2]) > 0.0)) {
            out << "class " << klass->id << " triangle " << t << " is not counter-clockwise";
            return out.str();
        }
        const double d = s->triangles[t].distortion;
        if (!(d <= distortion_limit)) {
            out << "class " << klass->id << " triangle " << t << " distortion " << d;
            return out.str();
        }
        // The tolerance is absolute for small distortions and relative for large ones: 1e-9 near d
        // = 0, 4e-9 at d = 3.
        if (std::fabs(d - measured_distortion(s, t)) > 1e-9 * (1.0 + d)) {
            out << "class " << klass->id << " triangle " << t << " stores distortion " << d;
            return out.str();
        }
        for (int i = 0; i < 3; ++i) {
            const flat_surface_vertex &a = s->vertices[s->triangles[t].v[i]];
            const flat_surface_vertex &b = s->vertices[s->triangles[t].v[(i + 1) % 3]];
            const double uv2 = (b.u - a.u) * (b.u - a.u) + (b.v - a.v) * (b.v - a.v);
            const double xyz2 = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y) + (b.z - a.z) * (b.z - a.z);
            // Squares are compared to avoid roots: with a limit of 0.21 a side may be at most 1.1
            // times its 3D length. Sides of zero 3D length are skipped, which also keeps the ratio
            // in the message defined.
            if (xyz2 > 0.0 && !(uv2 <= (1.0 + distortion_limit) * xyz2)) {
                out << "class " << klass->id << " triangle " << t << " side " << i << " is "
                    << std::sqrt(uv2 / xyz2) << " times longer in (u, v)";
                return out.str();
            }
        }
    }
    const std::string overlap = layout_overlap(s);
    if (!overlap.empty()) out << "class " << klass->id << ": " << overlap;
    return out.str();
}

std::string layout_overlap(const flat_surface *s)
{
    std::ostringstream out;
    std::vector<layout_triangle> tris(static_cast<size_t>(s->triangle_count) + 1);
    double lo[2] = {HUGE_VAL, HUGE_VAL}, longest = 0.0, total = 0.0;
    for (int32_t t = 1; t <= s->triangle_count; ++t) {
        layout_triangle &lt = tris[static_cast<size_t>(t)];
        for (int i = 0; i < 3; ++i) {
            const flat_surface_vertex &v = s->vertices[s->triangles[t].v[i]];
            lt.corner[static_cast<size_t>(i)] = {v.u, v.v};
            lt.vertex[static_cast<size_t>(i)] = s->triangles[t].v[i];
            lo[0] = std::min(lo[0], v.u), lo[1] = std::min(lo[1], v.v);
        }
        for (int i = 0; i < 3; ++i) {
            const uv &a = lt.corner[static_cast<size_t>(i)], &b = lt.corner[static_cast<size_t>((i + 1) % 3)];
            const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
            longest = std::max(longest, length);
            total += length;
        }
    }
    // Overlaps, pairwise within the cells of a grid of cells of the mean
    // edge length.
    const double eps = 1e-9 * longest * longest;
    // Each triangle adds three sides, a shared side counting twice. The lower bound avoids a
    // division by zero when every side has zero length.
    const double cell = std::max(total / (3.0 * s->triangle_count), 1e-300);
    const auto index = [&](double x, double origin) { return static_cast<int64_t>(std::floor((x - origin) / cell)); };
    // The standard library has no hash for pairs; collisions only cost time, because the map still
    // compares the keys.
    struct pair_hasher {
        size_t operator()(const std::pair<int64_t, int64_t> &p) const
        {
            return std::hash<int64_t>()(p.first * 1000003 + p.second);
        }
    };
    std::unordered_map<std::pair<int64_t, int64_t>, std::vector<int32_t>, pair_hasher> grid;
    for (int32_t t = 1; t <= s->triangle_count; ++t) {
        const layout_triangle &lt = tris[static_cast<size_t>(t)];
        double tl[2] = {HUGE_VAL, HUGE_VAL}, th[2] = {-HUGE_VAL, -HUGE_VAL};
        for (const uv &c : lt.corner) {
            tl[0] = std::min(tl[0], c[0]), tl[1] = std::min(tl[1], c[1]);
            th[0] = std::max(th[0], c[0]), th[1] = std::max(th[1], c[1]);
        }
        // A triangle is entered in each cell its bounding box touches, so two overlapping
        // triangles meet in at least one. With cell size 1 and origin 0, a box from (0.4, 0.1) to
        // (1.2, 0.8) goes into cells (0, 0) and (1, 0).
        for (int64_t i = index(tl[0], lo[0]); i <= index(th[0], lo[0]); ++i)
            for (int64_t j = index(tl[1], lo[1]); j <= index(th[1], lo[1]); ++j) grid[{i, j}].push_back(t);
    }
    // Cells come in hash order, so with several overlaps the reported pair need not have the
    // lowest numbers. Within a cell the triangles are in ascending order.
    for (const auto &cell_entry : grid) {
        const std::vector<int32_t> &in = cell_entry.second;
        for (size_t i = 0; i < in.size(); ++i)
            for (size_t j = i + 1; j < in.size(); ++j)
                if (overlap(tris[static_cast<size_t>(in[i])], tris[static_cast<size_t>(in[j])], eps)) {
                    out << "triangles " << in[i] << " and " << in[j] << " overlap";
                    return out.str();
                }
    }
    return "";
}

// The vertices of the chains lie end to end in one array and `at` is the start of the current one:
// lengths 3 and 2 give entries 0 to 2 and 3 to 4. A class without chain arrays yields no chains.
std::vector<class_chain> chains_of(const mesh2cad_class *klass)
{
    std::vector<class_chain> out;
    if (!klass->chain_lengths) return out;
    int32_t at = 0;
    for (int32_t k = 0; k < klass->chain_lengths->count; ++k) {
        class_chain c;
        c.number = klass->chain_edges->data[k];
        c.inner = klass->chain_inner->data[k];
        const int32_t n = klass->chain_lengths->data[k];
        c.vertices.assign(klass->chain_vertices->data + at, klass->chain_vertices->data + at + n);
        at += n;
        out.push_back(c);
    }
    return out;
}

namespace {

using edge_key = std::pair<int32_t, int32_t>;

// Puts the smaller vertex first so both directions of an edge share one key: (7, 3) and (3, 7)
// give {3, 7}.
edge_key key_of(int32_t a, int32_t b) { return a < b ? edge_key{a, b} : edge_key{b, a}; }

bool corner(const mesh2cad_context *context, int32_t v)
{
    return (context->vertices[v].flags & MESH2CAD_VERTEX_CORNER) != 0;
}

bool is_ridge(const mesh2cad_context *context, int32_t a, int32_t b)
{
    const int32_t pair[2] = {a, b};
    return pair_hash_find_unordered(context->ridges, pair) != 0;
}

}  // namespace

std::string check_chains(const mesh2cad_context *context)
{
    std::ostringstream out;
    // These two maps outlive the class loop, so chains on either side of a border between classes
    // are held to the same number and vertices.
    std::map<int32_t, std::vector<int32_t>> by_number;
    std::map<edge_key, int32_t> number_of_edge;
    for (const mesh2cad_class *k : owned_classes(context)) {
        if (k->kind != MESH2CAD_CLASS_PLANE && k->kind != MESH2CAD_CLASS_FLAT) continue;
        std::map<edge_key, int> uses;
        for (int32_t e = 1; e <= k->faces->count; ++e) {
            const mesh2cad_face &f = context->faces[k->faces->keys[e]];
            // i % 3 + 1 closes the triangle over the 1-based vertices: 1-2, 2-3, 3-1.
            for (int i = 1; i <= 3; ++i) ++uses[key_of(f.v[i], f.v[i % 3 + 1])];
        }
        std::set<edge_key> expected;
        // An edge used by one face of the class is on its boundary; a ridge is expected even when
        // two faces of the class share it.
        for (const auto &u : uses)
            if (u.second == 1 || is_ridge(context, u.first.first, u.first.second)) expected.insert(u.first);
        std::multiset<edge_key> got;
        for (const class_chain &c : chains_of(k)) {
            // The length is tested first because front and back need a non-empty chain. A closed
            // chain passes if it starts and ends at the same corner.
            if (c.vertices.size() < 2 || !corner(context, c.vertices.front()) || !corner(context, c.vertices.back())) {
                out << "class " << k->id << ": chain " << c.number << " does not run from corner to corner";
                return out.str();
            }
            for (size_t i = 1; i + 1 < c.vertices.size(); ++i)
                if (corner(context, c.vertices[i])) {
                    out << "class " << k->id << ": chain " << c.number << " passes corner " << c.vertices[i];
                    return out.str();
                }
            for (size_t i = 0; i + 1 < c.vertices.size(); ++i) {
                const edge_key e = key_of(c.vertices[i], c.vertices[i + 1]);
                got.insert(e);
                // emplace keeps an existing entry, so the comparison is with the number the edge
                // received first.
                const auto placed = number_of_edge.emplace(e, c.number);
                if (placed.first->second != c.number) {
                    out << "edge " << e.first << "-" << e.second << " in chains " << placed.first->second << " and "
                        << c.number;
                    return out.str();
                }
                int32_t value = 0;
                if (!mesh2cad_edge_map_get(context->cad_edges, e.first, e.second, &value) || value != c.number) {
                    out << "cad_edges does not give edge " << e.first << "-" << e.second << " number " << c.number;
                    return out.str();
                }
            }
            std::vector<int32_t> forward = c.vertices, backward(c.vertices.rbegin(), c.vertices.rend());
            // The lexicographically smaller direction stands for both: 5, 8, 2 and 2, 8, 5 are
            // each stored as 2, 8, 5.
            const std::vector<int32_t> &canonical = std::min(forward, backward);
            const auto known = by_number.emplace(c.number, canonical);
            if (known.first->second != canonical) {
                out << "chains numbered " << c.number << " run along different vertices";
                return out.str();
            }
        }
        // Set equality finds missing and surplus edges; the size comparison finds an edge covered
        // twice, which the set would hide.
        if (std::set<edge_key>(got.begin(), got.end()) != expected || got.size() != expected.size()) {
            out << "class " << k->id << ": the chains do not cover its boundary and inner ridges once";
            return out.str();
        }
    }
    return "";
}

}  // namespace nvtest
