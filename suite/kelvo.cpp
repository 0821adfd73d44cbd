// Volume meshing sessions: the Delaunay tetrahedralisation of a surface
// mesh's vertices by incremental (Bowyer-Watson) insertion.
//
// The vertices are snapped to an integer lattice of 2^22 steps over the
// largest extent of their box.  On such coordinates the orientation and
// in-sphere determinants are exact in 128-bit arithmetic, so every decision
// is exact: a tetrahedron is in conflict with a new point only when the point
// lies strictly inside its circumsphere (a point on the sphere is not),
// which keeps each cavity star-shaped from the point and never makes a flat
// tetrahedron.  The outside of the convex hull is covered by "infinite"
// tetrahedra, each a hull face and a vertex at infinity; a point beyond a
// hull face conflicts with its infinite tetrahedron, a point in the plane of
// one conflicts when it lies inside the circumsphere of the finite
// tetrahedron on that face.  So the tetrahedra fill the convex hull exactly.
// The points are inserted in rounds of doubling size drawn by a fixed
// scrambling of their numbers, each round along the Morton curve, each point
// located by a walk from the last finite tetrahedron made (the walk picks
// its first face from a generator with a fixed seed).  A point on the
// lattice place of one with a smaller number is left out.  The same input
// thus gives the same tetrahedra, in the same order.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "norvane/alloc.h"
#include "norvane/context.h"
#include "norvane/kelvo.h"
#include "norvane/mesh.h"
#include "suite/nv_memory.h"
#include "suite/volume_input.h"

struct norvane_kelvo_session {
    nv_volume_session_head head;
    norvane_mesh *surface;
    int32_t verbose;
    int32_t debug;
    int32_t force_output_mesh;
    int32_t meshed;          // a meshing succeeded
    int32_t vertex_count;    // of the meshed surface
    double *xyz;             // its vertex coordinates
    int32_t tetrahedron_count;
    int32_t *tetrahedra;     // 4 vertex numbers (from 1) per tetrahedron
};

namespace {

__extension__ typedef __int128 exact_int;

// Lattice coordinates lie in [0, 2^22]: differences stay below 2^23, which
// keeps the in-sphere determinant below 2^122.
constexpr int64_t lattice_side = int64_t(1) << 22;
constexpr uint32_t walk_seed = 2463534242u;

struct lattice_point {
    int64_t x[3];
};

struct tetrahedron {
    int32_t v[4];  // point numbers from 0, or the vertex at infinity; v[0] < 0 for a free slot
    int32_t n[4];  // the tetrahedron across the face opposite v[k]
};

// The face opposite corner k, ordered so that corner k lies on its positive
// side (orientation of (face, corner) > 0 for a positive tetrahedron).
constexpr int face_corners[4][3] = {{1, 3, 2}, {0, 2, 3}, {0, 3, 1}, {0, 1, 2}};

int sign_of(exact_int value) { return value > 0 ? 1 : (value < 0 ? -1 : 0); }

// The determinants are first evaluated in double precision, where the
// differences and the 2x2 minors of lattice coordinates are exact; a result
// larger than this share of the sum of the magnitudes of its terms has the
// right sign, a smaller one is evaluated exactly.
constexpr double filter_share = 1e-14;

// The sign of det[b - a, c - a, d - a].
int orientation(const lattice_point &a, const lattice_point &b, const lattice_point &c, const lattice_point &d)
{
    int64_t u[3], v[3], w[3];
    for (int i = 0; i < 3; ++i) {
        u[i] = b.x[i] - a.x[i];
        v[i] = c.x[i] - a.x[i];
        w[i] = d.x[i] - a.x[i];
    }
    const int64_t m0 = v[1] * w[2] - v[2] * w[1], m1 = v[0] * w[2] - v[2] * w[0], m2 = v[0] * w[1] - v[1] * w[0];
    const double t0 = static_cast<double>(u[0]) * static_cast<double>(m0);
    const double t1 = static_cast<double>(u[1]) * static_cast<double>(m1);
    const double t2 = static_cast<double>(u[2]) * static_cast<double>(m2);
    const double approx = t0 - t1 + t2;
    const double bound = filter_share * (std::fabs(t0) + std::fabs(t1) + std::fabs(t2));
    if (approx > bound) return 1;
    if (approx < -bound) return -1;
    return sign_of(exact_int(u[0]) * m0 - exact_int(u[1]) * m1 + exact_int(u[2]) * m2);
}

// 1 when e lies strictly inside the circumsphere of the positive tetrahedron
// abcd, 0 on it, -1 outside.
int in_sphere(const lattice_point &a, const lattice_point &b, const lattice_point &c, const lattice_point &d,
              const lattice_point &e)
{
    const lattice_point *p[4] = {&a, &b, &c, &d};
    int64_t r[4][4];  // rows (p - e, |p - e|^2)
    for (int i = 0; i < 4; ++i) {
        int64_t lift = 0;
        for (int k = 0; k < 3; ++k) {
            r[i][k] = p[i]->x[k] - e.x[k];
            lift += r[i][k] * r[i][k];
        }
        r[i][3] = lift;
    }
    // Expansion along the lifted column with the 2x2 minors of the x and y
    // columns (exact in 64 bits).
    auto m2 = [&](int i, int j) { return r[i][0] * r[j][1] - r[j][0] * r[i][1]; };
    const int64_t ab = m2(0, 1), ac = m2(0, 2), ad = m2(0, 3), bc = m2(1, 2), bd = m2(1, 3), cd = m2(2, 3);
    // The xyz minors without row i, in double first.
    const double z[4] = {static_cast<double>(r[0][2]), static_cast<double>(r[1][2]), static_cast<double>(r[2][2]),
                         static_cast<double>(r[3][2])};
    const double l[4] = {static_cast<double>(r[0][3]), static_cast<double>(r[1][3]), static_cast<double>(r[2][3]),
                         static_cast<double>(r[3][3])};
    const double dab = static_cast<double>(ab), dac = static_cast<double>(ac), dad = static_cast<double>(ad);
    const double dbc = static_cast<double>(bc), dbd = static_cast<double>(bd), dcd = static_cast<double>(cd);
    const double fbcd = z[1] * dcd - z[2] * dbd + z[3] * dbc, pbcd = std::fabs(z[1] * dcd) + std::fabs(z[2] * dbd) + std::fabs(z[3] * dbc);
    const double facd = z[0] * dcd - z[2] * dad + z[3] * dac, pacd = std::fabs(z[0] * dcd) + std::fabs(z[2] * dad) + std::fabs(z[3] * dac);
    const double fabd = z[0] * dbd - z[1] * dad + z[3] * dab, pabd = std::fabs(z[0] * dbd) + std::fabs(z[1] * dad) + std::fabs(z[3] * dab);
    const double fabc = z[0] * dbc - z[1] * dac + z[2] * dab, pabc = std::fabs(z[0] * dbc) + std::fabs(z[1] * dac) + std::fabs(z[2] * dab);
    const double approx = -l[0] * fbcd + l[1] * facd - l[2] * fabd + l[3] * fabc;
    const double bound = filter_share * (l[0] * pbcd + l[1] * pacd + l[2] * pabd + l[3] * pabc);
    if (approx > bound) return -1;
    if (approx < -bound) return 1;
    const exact_int bcd = exact_int(r[1][2]) * cd - exact_int(r[2][2]) * bd + exact_int(r[3][2]) * bc;
    const exact_int acd = exact_int(r[0][2]) * cd - exact_int(r[2][2]) * ad + exact_int(r[3][2]) * ac;
    const exact_int abd = exact_int(r[0][2]) * bd - exact_int(r[1][2]) * ad + exact_int(r[3][2]) * ab;
    const exact_int abc = exact_int(r[0][2]) * bc - exact_int(r[1][2]) * ac + exact_int(r[2][2]) * ab;
    const exact_int det = -exact_int(r[0][3]) * bcd + exact_int(r[1][3]) * acd - exact_int(r[2][3]) * abd +
                          exact_int(r[3][3]) * abc;
    // det is the orientation times the sphere's equation at e (negative
    // inside).
    return -sign_of(det);
}

uint64_t spread_bits(uint64_t x)
{
    x &= 0x1fffff;
    x = (x | x << 32) & 0x1f00000000ffffull;
    x = (x | x << 16) & 0x1f0000ff0000ffull;
    x = (x | x << 8) & 0x100f00f00f00f00full;
    x = (x | x << 4) & 0x10c30c30c30c30c3ull;
    x = (x | x << 2) & 0x1249249249249249ull;
    return x;
}

// A point's place in the insertion order: its round, then its Morton code,
// then its number.
struct morton_entry {
    uint64_t key;
    int32_t point;
    int32_t round;
};

// A fixed scrambling of the point numbers (the rounds' draw).
uint64_t scramble(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

struct boundary_face {
    int32_t corners[3];  // the face, positive towards the cavity
    int32_t outside;     // the tetrahedron beyond it
    int32_t back;        // the slot of the cavity in `outside`'s neighbours
};

struct edge_link {
    int32_t a, b;        // the edge's ends, a < b; a = -1 for an empty slot
    int32_t tetrahedron;
    int32_t face;
};

struct triangulation {
    lattice_point *points = nullptr;
    int32_t infinite = 0;  // the vertex at infinity: the number after the last point
    nv_array<tetrahedron> tets = {};
    nv_array<uint32_t> marks = {};  // per tetrahedron: 2s in the cavity of insertion s, 2s + 1 beside it
    nv_array<int32_t> cavity = {};
    nv_array<boundary_face> boundary = {};
    nv_array<edge_link> links = {};
    int32_t free_head = -1;  // free slots, chained through n[0]
    int32_t last = -1;       // the last finite tetrahedron made
    uint32_t stamp = 0;
    uint32_t random = walk_seed;

    ~triangulation()
    {
        norvane_free(points);
        nv_array_free(&tets);
        nv_array_free(&marks);
        nv_array_free(&cavity);
        nv_array_free(&boundary);
        nv_array_free(&links);
    }

    uint32_t next_random()
    {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        return random;
    }

    // The position of the vertex at infinity in t, or -1 for a finite one.
    int infinite_corner(int32_t t) const
    {
        for (int k = 0; k < 4; ++k)
            if (tets.items[t].v[k] == infinite) return k;
        return -1;
    }

    // A slot for a new tetrahedron: -1 when memory runs out.
    int32_t new_slot()
    {
        if (free_head >= 0) {
            const int32_t t = free_head;
            free_head = tets.items[t].n[0];
            return t;
        }
        if (!nv_array_push(&tets, tetrahedron{}) || !nv_array_push(&marks, 0u)) return -1;
        return tets.count - 1;
    }
    void release_slot(int32_t t)
    {
        tets.items[t].v[0] = -1;
        tets.items[t].n[0] = free_head;
        free_head = t;
    }

    const lattice_point &corner(int32_t t, int k) const { return points[tets.items[t].v[k]]; }
    // The orientation of p against the face opposite corner k of a finite
    // tetrahedron, or of the hull face of an infinite one (k its vertex at
    // infinity: positive beyond the hull).
    int face_orientation(int32_t t, int k, const lattice_point &p) const
    {
        const int *f = face_corners[k];
        return orientation(corner(t, f[0]), corner(t, f[1]), corner(t, f[2]), p);
    }
    bool contains(int32_t t, const lattice_point &p) const
    {
        for (int k = 0; k < 4; ++k)
            if (face_orientation(t, k, p) < 0) return false;
        return true;
    }

    // Whether p conflicts with t: strictly inside the circumsphere of a finite
    // one; strictly beyond the hull face of an infinite one, or in its plane
    // and inside the circumsphere of the finite tetrahedron on it.
    bool conflicts(int32_t t, const lattice_point &p) const
    {
        const int k = infinite_corner(t);
        if (k < 0) return in_sphere(corner(t, 0), corner(t, 1), corner(t, 2), corner(t, 3), p) > 0;
        const int side = face_orientation(t, k, p);
        if (side != 0) return side > 0;
        const int32_t u = tets.items[t].n[k];
        return in_sphere(corner(u, 0), corner(u, 1), corner(u, 2), corner(u, 3), p) > 0;
    }

    // A tetrahedron that conflicts with p: the finite one that holds it, or an
    // infinite one whose hull face p lies strictly beyond.  A walk from the
    // last finite tetrahedron made, or a scan when the walk runs too long.
    int32_t locate(const lattice_point &p)
    {
        int32_t t = last;
        const int64_t limit = int64_t(tets.count) + 64;
        for (int64_t step = 0; step < limit; ++step) {
            const int start = static_cast<int>(next_random() & 3u);
            int32_t next = t;
            for (int q = 0; q < 4; ++q) {
                const int k = (start + q) & 3;
                if (face_orientation(t, k, p) < 0) {
                    next = tets.items[t].n[k];
                    break;
                }
            }
            if (next == t) return t;
            if (infinite_corner(next) >= 0) return next;
            t = next;
        }
        for (int32_t s = 0; s < tets.count; ++s) {
            if (tets.items[s].v[0] < 0) continue;
            const int k = infinite_corner(s);
            if (k < 0 ? contains(s, p) : face_orientation(s, k, p) > 0) return s;
        }
        return -1;
    }

    // The neighbour of each new tetrahedron (the list `cavity`, whose last
    // corner is the new point) across each face through that point, found by
    // the face's edge.
    bool link_edges()
    {
        const int32_t count = cavity.count;
        int32_t size = 16;
        while (size < 4 * count) size *= 2;
        if (!nv_array_reserve(&links, size)) return false;
        for (int32_t i = 0; i < size; ++i) links.items[i].a = -1;
        const uint32_t mask = static_cast<uint32_t>(size - 1);
        for (int32_t i = 0; i < count; ++i) {
            const int32_t t = cavity.items[i];
            tetrahedron &nt = tets.items[t];
            for (int k = 0; k < 3; ++k) {
                int32_t a = nt.v[(k + 1) % 3], b = nt.v[(k + 2) % 3];
                if (a > b) std::swap(a, b);
                uint32_t h = (static_cast<uint32_t>(a) * 2654435761u ^ static_cast<uint32_t>(b) * 40503u) & mask;
                for (;; h = (h + 1) & mask) {
                    edge_link &slot = links.items[h];
                    if (slot.a < 0) {
                        slot = edge_link{a, b, t, k};
                        break;
                    }
                    if (slot.a == a && slot.b == b) {
                        nt.n[k] = slot.tetrahedron;
                        tets.items[slot.tetrahedron].n[slot.face] = t;
                        break;
                    }
                }
            }
        }
        return true;
    }

    // The first tetrahedron on points a, b, c, d (not in one plane) and the
    // four infinite ones on its faces: 0 or -5.
    int start(int32_t a, int32_t b, int32_t c, int32_t d)
    {
        if (orientation(points[a], points[b], points[c], points[d]) < 0) std::swap(a, b);
        const int32_t first = new_slot();
        if (first < 0) return NORVANE_STATUS_NOMEM;
        tets.items[first] = tetrahedron{{a, b, c, d}, {-1, -1, -1, -1}};
        cavity.count = 0;
        for (int k = 0; k < 4; ++k) {
            const int32_t t = new_slot();
            if (t < 0 || !nv_array_push(&cavity, t)) return NORVANE_STATUS_NOMEM;
            const int *f = face_corners[k];
            const int32_t *v = tets.items[first].v;
            tets.items[t] = tetrahedron{{v[f[0]], v[f[2]], v[f[1]], infinite}, {-1, -1, -1, first}};
            tets.items[first].n[k] = t;
        }
        if (!link_edges()) return NORVANE_STATUS_NOMEM;
        last = first;
        return 0;
    }

    // Inserts point i: 0, or -1 (not located), -5.
    int insert(int32_t i)
    {
        const lattice_point &p = points[i];
        const int32_t t0 = locate(p);
        if (t0 < 0) return NORVANE_STATUS_ERROR;
        if (infinite_corner(t0) < 0)
            for (int k = 0; k < 4; ++k) {
                const lattice_point &c = corner(t0, k);
                if (c.x[0] == p.x[0] && c.x[1] == p.x[1] && c.x[2] == p.x[2]) return 0;  // a duplicate
            }
        stamp += 2;
        if (stamp < 2 || stamp == UINT32_MAX) {
            std::fill(marks.items, marks.items + marks.count, 0u);
            stamp = 2;
        }
        const uint32_t inside = stamp, beside = stamp + 1;
        cavity.count = 0;
        boundary.count = 0;
        if (!nv_array_push(&cavity, t0)) return NORVANE_STATUS_NOMEM;
        marks.items[t0] = inside;
        for (int32_t c = 0; c < cavity.count; ++c) {
            const int32_t t = cavity.items[c];
            for (int k = 0; k < 4; ++k) {
                const int32_t u = tets.items[t].n[k];
                if (marks.items[u] == inside) continue;
                if (marks.items[u] != beside) {
                    if (conflicts(u, p)) {
                        marks.items[u] = inside;
                        if (!nv_array_push(&cavity, u)) return NORVANE_STATUS_NOMEM;
                        continue;
                    }
                    marks.items[u] = beside;
                }
                boundary_face face = {};
                for (int j = 0; j < 3; ++j) face.corners[j] = tets.items[t].v[face_corners[k][j]];
                face.outside = u;
                for (int j = 0; j < 4; ++j)
                    if (tets.items[u].n[j] == t) face.back = j;
                if (!nv_array_push(&boundary, face)) return NORVANE_STATUS_NOMEM;
            }
        }
        // Room for every new tetrahedron first, so that nothing fails once the
        // cavity is emptied.
        const int32_t spare = boundary.count - cavity.count;
        if (spare > 0 && (!nv_array_reserve(&tets, tets.count + spare) || !nv_array_reserve(&marks, marks.count + spare)))
            return NORVANE_STATUS_NOMEM;
        if (!nv_array_reserve(&cavity, boundary.count)) return NORVANE_STATUS_NOMEM;
        for (int32_t c = 0; c < cavity.count; ++c) release_slot(cavity.items[c]);
        // The new tetrahedra; their slots replace the cavity's list.
        cavity.count = 0;
        for (int32_t f = 0; f < boundary.count; ++f) {
            const boundary_face &face = boundary.items[f];
            const int32_t t = new_slot();
            if (t < 0 || !nv_array_push(&cavity, t)) return NORVANE_STATUS_NOMEM;
            tets.items[t] = tetrahedron{{face.corners[0], face.corners[1], face.corners[2], i}, {-1, -1, -1, face.outside}};
            tets.items[face.outside].n[face.back] = t;
            marks.items[t] = 0;
            if (infinite_corner(t) < 0) last = t;
        }
        return link_edges() ? 0 : NORVANE_STATUS_NOMEM;
    }
};

// The lattice points of the surface's vertices.
int snap_points(const nv_surface &surface, triangulation *dt)
{
    const int32_t n = surface.vertex_count;
    dt->points = static_cast<lattice_point *>(norvane_malloc((static_cast<size_t>(n) + 1) * sizeof(lattice_point)));
    if (!dt->points) return NORVANE_STATUS_NOMEM;
    dt->infinite = n;
    double extent = 0.0;
    for (int c = 0; c < 3; ++c) extent = std::fmax(extent, surface.box_max[c] - surface.box_min[c]);
    const double scale = extent > 0.0 ? static_cast<double>(lattice_side) / extent : 0.0;
    for (int32_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            double q = std::nearbyint((surface.xyz[3 * i + c] - surface.box_min[c]) * scale);
            q = std::min(std::max(q, 0.0), static_cast<double>(lattice_side));
            dt->points[i].x[c] = static_cast<int64_t>(q);
        }
    return 0;
}

bool same_point(const lattice_point &a, const lattice_point &b)
{
    return a.x[0] == b.x[0] && a.x[1] == b.x[1] && a.x[2] == b.x[2];
}

bool collinear(const lattice_point &a, const lattice_point &b, const lattice_point &c)
{
    int64_t u[3], v[3];
    for (int i = 0; i < 3; ++i) {
        u[i] = b.x[i] - a.x[i];
        v[i] = c.x[i] - a.x[i];
    }
    return exact_int(u[1]) * v[2] == exact_int(u[2]) * v[1] && exact_int(u[2]) * v[0] == exact_int(u[0]) * v[2] &&
           exact_int(u[0]) * v[1] == exact_int(u[1]) * v[0];
}

// The positions in `order` of the first four points not in one plane, or
// false when there are none.
bool first_simplex(const triangulation &dt, const morton_entry *order, const uint8_t *twin, int32_t n,
                   int32_t chosen[4])
{
    const lattice_point *p = dt.points;
    int32_t found = 0;
    for (int32_t i = 0; i < n && found < 1; ++i)
        if (!twin[order[i].point]) chosen[found++] = i;
    for (int32_t i = chosen[0] + 1; i < n && found < 4; ++i) {
        if (twin[order[i].point]) continue;
        const lattice_point &q = p[order[i].point];
        const lattice_point &a = p[order[chosen[0]].point];
        if (found == 1 && !same_point(a, q)) chosen[found++] = i;
        else if (found == 2 && !collinear(a, p[order[chosen[1]].point], q)) chosen[found++] = i;
        else if (found == 3 && orientation(a, p[order[chosen[1]].point], p[order[chosen[2]].point], q) != 0)
            chosen[found++] = i;
    }
    return found == 4;
}

int tetrahedralise(const nv_surface &surface, int32_t *count_out, int32_t **tetrahedra_out)
{
    const int32_t n = surface.vertex_count;
    *count_out = 0;
    *tetrahedra_out = nullptr;
    triangulation dt;
    int status = snap_points(surface, &dt);
    if (status) return status;
    // Rounds of doubling size drawn in a fixed scrambled order, each round
    // inserted along the Morton curve: every round refines the one before
    // evenly, which keeps the cavities small, and consecutive points are
    // close, which keeps the walks short.
    nv_scratch<morton_entry> order;
    if (!order.allocate(static_cast<size_t>(n))) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < n; ++i) order[i] = morton_entry{scramble(static_cast<uint64_t>(i)), i, 0};
    std::sort(order.data(), order.data() + n, [](const morton_entry &a, const morton_entry &b) {
        return a.key != b.key ? a.key < b.key : a.point < b.point;
    });
    for (int32_t j = 0; j < n; ++j) {
        int32_t round = 0;
        for (uint32_t v = static_cast<uint32_t>(j) + 1; v > 1; v >>= 1) ++round;
        const int64_t *x = dt.points[order[j].point].x;
        order[j].round = round;
        order[j].key = spread_bits(static_cast<uint64_t>(x[0] >> 2)) << 2 |
                       spread_bits(static_cast<uint64_t>(x[1] >> 2)) << 1 |
                       spread_bits(static_cast<uint64_t>(x[2] >> 2));
    }
    std::sort(order.data(), order.data() + n, [](const morton_entry &a, const morton_entry &b) {
        if (a.round != b.round) return a.round < b.round;
        return a.key != b.key ? a.key < b.key : a.point < b.point;
    });
    // A point on the place of one with a smaller number is left out.
    nv_scratch<uint8_t> twin;
    nv_scratch<int32_t> by_place;
    if (!twin.allocate(static_cast<size_t>(n)) || !by_place.allocate(static_cast<size_t>(n))) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < n; ++i) by_place[i] = i;
    std::sort(by_place.data(), by_place.data() + n, [&](int32_t a, int32_t b) {
        const int64_t *x = dt.points[a].x, *y = dt.points[b].x;
        if (x[0] != y[0]) return x[0] < y[0];
        if (x[1] != y[1]) return x[1] < y[1];
        return x[2] != y[2] ? x[2] < y[2] : a < b;
    });
    for (int32_t i = 1; i < n; ++i)
        if (same_point(dt.points[by_place[i]], dt.points[by_place[i - 1]])) twin[by_place[i]] = 1;
    int32_t chosen[4] = {0, 0, 0, 0};
    if (n < 4 || !first_simplex(dt, order.data(), twin.data(), n, chosen)) return 0;  // all in one plane: no tetrahedron
    status = dt.start(order[chosen[0]].point, order[chosen[1]].point, order[chosen[2]].point, order[chosen[3]].point);
    if (status) return status;
    for (int32_t i = 0; i < n; ++i) {
        if (i == chosen[0] || i == chosen[1] || i == chosen[2] || i == chosen[3] || twin[order[i].point]) continue;
        if ((status = dt.insert(order[i].point))) return status;
    }

    int32_t kept = 0;
    auto real = [&](int32_t t) { return dt.tets.items[t].v[0] >= 0 && dt.infinite_corner(t) < 0; };
    for (int32_t t = 0; t < dt.tets.count; ++t) kept += real(t);
    int32_t *out = static_cast<int32_t *>(norvane_malloc(4 * static_cast<size_t>(kept > 0 ? kept : 1) * sizeof(int32_t)));
    if (!out) return NORVANE_STATUS_NOMEM;
    int32_t j = 0;
    for (int32_t t = 0; t < dt.tets.count; ++t) {
        if (!real(t)) continue;
        for (int k = 0; k < 4; ++k) out[4 * j + k] = dt.tets.items[t].v[k] + 1;
        ++j;
    }
    *count_out = kept;
    *tetrahedra_out = out;
    return 0;
}

void forget_mesh(norvane_kelvo_session *session)
{
    norvane_free(session->xyz);
    norvane_free(session->tetrahedra);
    session->xyz = nullptr;
    session->tetrahedra = nullptr;
    session->vertex_count = session->tetrahedron_count = 0;
    session->meshed = 0;
}

void delete_attached(void *object) { norvane_kelvo_session_delete(static_cast<norvane_kelvo_session *>(object)); }

}  // namespace

norvane_kelvo_session *norvane_kelvo_session_new(norvane_context *context)
{
    if (!context) return nullptr;
    auto *session = nv_new_record<norvane_kelvo_session>();
    if (!session) return nullptr;
    if (nv_volume_session_attach(&session->head, context, session, delete_attached) != 0) {
        norvane_free(session);
        return nullptr;
    }
    return session;
}

int norvane_kelvo_session_delete(norvane_kelvo_session *session)
{
    if (!session) return NORVANE_STATUS_OK;
    nv_volume_session_detach(&session->head, session);
    forget_mesh(session);
    norvane_free(session);
    return NORVANE_STATUS_OK;
}

int norvane_kelvo_set_param(norvane_kelvo_session *session, const char *name, const char *value)
{
    if (!session || !name || !value) return NORVANE_STATUS_ERROR;
    if (!std::strcmp(name, "verbose")) return nv_param_integer(value, &session->verbose);
    if (!std::strcmp(name, "debug")) return nv_param_integer(value, &session->debug);
    if (!std::strcmp(name, "force_output_mesh")) return nv_param_boolean(value, &session->force_output_mesh);
    return NORVANE_STATUS_ERROR;
}

int norvane_kelvo_set_surface_mesh(norvane_kelvo_session *session, norvane_mesh *mesh)
{
    if (!session || !mesh) return NORVANE_STATUS_ERROR;
    session->surface = mesh;
    return NORVANE_STATUS_OK;
}

int norvane_kelvo_mesh_before_boundary_integrity(norvane_kelvo_session *session)
{
    if (!session || !session->surface) return NORVANE_STATUS_ERROR;
    forget_mesh(session);
    nv_surface surface = {};
    int status = nv_surface_read(session->surface, false, &surface);
    if (status == 0) status = tetrahedralise(surface, &session->tetrahedron_count, &session->tetrahedra);
    if (status == 0) {
        session->vertex_count = surface.vertex_count;
        session->xyz = surface.xyz;
        surface.xyz = nullptr;
        session->meshed = 1;
    }
    nv_surface_free(&surface);
    return status;
}

int norvane_kelvo_get_mesh(norvane_kelvo_session *session, norvane_mesh **mesh)
{
    if (!session || !mesh || !session->meshed) return NORVANE_STATUS_ERROR;
    *mesh = nullptr;
    norvane_mesh *out = norvane_mesh_new_in_memory(session->head.context);
    if (!out) return NORVANE_STATUS_NOMEM;
    int status = norvane_mesh_set_vertex_count(out, session->vertex_count);
    if (status == 0) status = norvane_mesh_set_tetrahedron_count(out, session->tetrahedron_count);
    for (int32_t i = 0; i < session->vertex_count && status == 0; ++i)
        status = norvane_mesh_set_vertex_coordinates(out, i + 1, session->xyz + 3 * i);
    for (int32_t t = 0; t < session->tetrahedron_count && status == 0; ++t)
        status = norvane_mesh_set_tetrahedron_vertices(out, t + 1, session->tetrahedra + 4 * t);
    if (status != 0) {
        norvane_mesh_delete(out);
        return status;
    }
    *mesh = out;
    return 0;
}
