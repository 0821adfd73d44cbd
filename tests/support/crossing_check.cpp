/*
 * Counts the pairs of mesh triangles that cross and the triangles that face against their
 * neighbours. census_of copies the mesh into arrays, sweeps the bounding boxes along x to pick
 * candidate pairs, and hands them to triangles_cross_exactly, which tries the sides of both
 * triangles against each other. Those tests rest on the signs of exact_orient3d, which computes in
 * plain doubles first and turns to expansions, sums of doubles without rounding error, when the
 * result is too close to zero. The arithmetic needs strict IEEE rounding, so value-changing
 * floating-point optimisation would break it.
 */
#include "support/crossing_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace nvtest {

namespace {

// A nonoverlapping expansion, components by increasing magnitude.
using expansion = std::vector<double>;

// x is the rounded sum and y its rounding error, so x + y equals a + b exactly, whichever is
// larger. For a = 1 and b = 2^-60, x is 1 and y is 2^-60. The inputs are taken by value, so x may
// point at the caller's own a.
void two_sum(double a, double b, double *x, double *y)
{
    *x = a + b;
    const double bv = *x - a, av = *x - bv;
    *y = (a - av) + (b - bv);
}

// Adds b to e (Shewchuk's grow-expansion), dropping zero components.
void grow(expansion &e, double b)
{
    // q carries the running sum up through the components, smallest first, and leaves the rounding
    // error of each step behind in out. The increasing order of e is what keeps the result
    // nonoverlapping.
    double q = b;
    expansion out;
    out.reserve(e.size() + 1);
    for (double c : e) {
        double h = 0.0;
        two_sum(q, c, &q, &h);
        if (h != 0.0) out.push_back(h);
    }
    // Without zeros, an empty expansion means exactly 0 and the last component is the largest,
    // which sign_of relies on.
    if (q != 0.0) out.push_back(q);
    e.swap(out);
}

expansion product(const expansion &e, const expansion &f)
{
    expansion out;
    for (double x : e)
        for (double y : f) {
            // The fused multiply-add rounds once, so err is the exact error of p as long as
            // nothing underflows or overflows; p + err is then the true product.
            const double p = x * y, err = std::fma(x, y, -p);
            grow(out, err);
            grow(out, p);
        }
    return out;
}

expansion difference(double a, double b)
{
    // Holds at most two components, and none when a equals b.
    expansion e;
    grow(e, a);
    grow(e, -b);
    return e;
}

void add(expansion &e, const expansion &f, double sign)
{
    // f must not be e itself, because grow swaps e's storage while this loop reads f.
    for (double c : f) grow(e, sign * c);
}

// In a nonoverlapping expansion the largest component outweighs all the others together, so its
// sign is the sign of the sum.
int sign_of(const expansion &e) { return e.empty() ? 0 : (e.back() > 0.0 ? 1 : -1); }

}  // namespace

int exact_orient3d(const double a[3], const double b[3], const double c[3], const double d[3])
{
    // The floating filter.
    const double adx = a[0] - d[0], ady = a[1] - d[1], adz = a[2] - d[2];
    const double bdx = b[0] - d[0], bdy = b[1] - d[1], bdz = b[2] - d[2];
    const double cdx = c[0] - d[0], cdy = c[1] - d[1], cdz = c[2] - d[2];
    const double det = adx * (bdy * cdz - bdz * cdy) + bdx * (cdy * adz - cdz * ady) + cdx * (ady * bdz - adz * bdy);
    // The determinant's terms with absolute values, a scale for its rounding error. When all of
    // them are 0 the strict comparison below fails, and the exact branch decides.
    const double permanent = std::fabs(adx) * (std::fabs(bdy * cdz) + std::fabs(bdz * cdy)) +
                             std::fabs(bdx) * (std::fabs(cdy * adz) + std::fabs(cdz * ady)) +
                             std::fabs(cdx) * (std::fabs(ady * bdz) + std::fabs(adz * bdy));
    const double eps = std::numeric_limits<double>::epsilon();
    // Well above the classical bound (7 + 56 eps) eps / 2.
    if (std::fabs(det) > 8.0 * eps * permanent) return det > 0.0 ? 1 : -1;
    // The differences are formed anew as expansions, because adx and the others may already be
    // rounded. m1, m2 and m3 are the same three minors as in det.
    const expansion ax = difference(a[0], d[0]), ay = difference(a[1], d[1]), az = difference(a[2], d[2]);
    const expansion bx = difference(b[0], d[0]), by = difference(b[1], d[1]), bz = difference(b[2], d[2]);
    const expansion cx = difference(c[0], d[0]), cy = difference(c[1], d[1]), cz = difference(c[2], d[2]);
    expansion m1 = product(by, cz), m2 = product(cy, az), m3 = product(ay, bz);
    add(m1, product(bz, cy), -1.0);
    add(m2, product(cz, ay), -1.0);
    add(m3, product(az, by), -1.0);
    expansion sum = product(ax, m1);
    add(sum, product(bx, m2), 1.0);
    add(sum, product(cx, m3), 1.0);
    return sign_of(sum);
}

namespace {

bool side_pierces(const double *p, const double *q, const double *const t[3])
{
    // The plane of t must separate p and q. For t = (0,0,0), (1,0,0), (0,1,0), a point above at z
    // = 1 gives -1 and one below at z = -1 gives 1. A sign of 0 means an end in the plane or a
    // degenerate t, and counts as no crossing.
    const int sp = exact_orient3d(t[0], t[1], t[2], p), sq = exact_orient3d(t[0], t[1], t[2], q);
    if (sp == 0 || sq == 0 || sp == sq) return false;
    // The line pq passes through the interior when it sees the three sides of t turn the same way.
    // A 0 means that it meets the line of a side, which is touching.
    const int o1 = exact_orient3d(p, q, t[0], t[1]);
    if (o1 == 0) return false;
    return exact_orient3d(p, q, t[1], t[2]) == o1 && exact_orient3d(p, q, t[2], t[0]) == o1;
}

}  // namespace

bool triangles_cross_exactly(const double *const a[3], const double *const b[3])
{
    // Both directions are needed, since one triangle may be pierced by two sides of the other
    // while its own sides pierce nothing. Triangles with a common corner can still cross, through
    // the side opposite that corner.
    for (int k = 0; k < 3; ++k) {
        if (side_pierces(a[k], a[(k + 1) % 3], b)) return true;
        if (side_pierces(b[k], b[(k + 1) % 3], a)) return true;
    }
    return false;
}

crossing_census census_of(norvane_mesh *mesh)
{
    crossing_census out;
    int32_t nv = 0, nt = 0;
    norvane_mesh_get_vertex_count(mesh, &nv);
    norvane_mesh_get_triangle_count(mesh, &nt);
    // Slot 0 stays unused so that the mesh's vertex ids, counted from 1, index x directly.
    // Triangles are stored from 0, hence the t + 1 in the calls.
    std::vector<std::array<double, 3>> x(static_cast<size_t>(nv) + 1);
    for (int32_t v = 1; v <= nv; ++v) norvane_mesh_get_vertex_coordinates(mesh, v, x[static_cast<size_t>(v)].data());
    std::vector<std::array<int32_t, 3>> tri(static_cast<size_t>(nt));
    std::vector<int32_t> tag(static_cast<size_t>(nt));
    std::vector<std::array<double, 6>> box(static_cast<size_t>(nt));
    std::vector<std::array<double, 3>> normal(static_cast<size_t>(nt));
    for (int32_t t = 0; t < nt; ++t) {
        norvane_mesh_get_triangle_vertices(mesh, t + 1, tri[static_cast<size_t>(t)].data());
        norvane_mesh_get_triangle_tag(mesh, t + 1, &tag[static_cast<size_t>(t)]);
        std::array<double, 6> &b = box[static_cast<size_t>(t)];
        // Lows are in 0..2 and highs in 3..5, starting from an empty box that the first corner
        // replaces.
        for (int d = 0; d < 3; ++d) b[d] = std::numeric_limits<double>::infinity(), b[d + 3] = -b[d];
        for (int32_t v : tri[static_cast<size_t>(t)])
            for (int d = 0; d < 3; ++d) {
                b[d] = std::min(b[d], x[static_cast<size_t>(v)][d]);
                b[d + 3] = std::max(b[d + 3], x[static_cast<size_t>(v)][d]);
            }
        const double *p = x[static_cast<size_t>(tri[static_cast<size_t>(t)][0])].data();
        const double *q = x[static_cast<size_t>(tri[static_cast<size_t>(t)][1])].data();
        const double *r = x[static_cast<size_t>(tri[static_cast<size_t>(t)][2])].data();
        const double u[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]}, w[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
        // Not normalised: only the sign of a dot product of two normals is used.
        normal[static_cast<size_t>(t)] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    }
    // Every pair whose boxes meet, found by a sweep along x: the triangles
    // by their lowest x, each against those that start before it ends.
    std::vector<int32_t> order(static_cast<size_t>(nt));
    for (int32_t t = 0; t < nt; ++t) order[static_cast<size_t>(t)] = t;
    std::sort(order.begin(), order.end(), [&box](int32_t p, int32_t q) {
        return box[static_cast<size_t>(p)][0] < box[static_cast<size_t>(q)][0];
    });
    for (size_t oi = 0; oi < order.size(); ++oi) {
        const int32_t i = order[oi];
        const std::array<double, 6> &bi = box[static_cast<size_t>(i)];
        const double *a[3];
        for (int k = 0; k < 3; ++k) a[k] = x[static_cast<size_t>(tri[static_cast<size_t>(i)][k])].data();
        for (size_t oj = oi + 1; oj < order.size(); ++oj) {
            const int32_t j = order[oj];
            const std::array<double, 6> &bj = box[static_cast<size_t>(j)];
            // Later triangles start no further left, so none of them can reach triangle i either.
            // The comparison is strict, so boxes that just touch are still tested.
            if (bj[0] > bi[3]) break;
            if (bi[1] > bj[4] || bj[1] > bi[4] || bi[2] > bj[5] || bj[2] > bi[5]) continue;
            const double *b[3];
            for (int k = 0; k < 3; ++k) b[k] = x[static_cast<size_t>(tri[static_cast<size_t>(j)][k])].data();
            if (triangles_cross_exactly(a, b)) ++out.crossing_pairs;
        }
    }
    // Inverted: every neighbour of its tag (across a side) faces the other way.
    std::map<std::pair<int32_t, int32_t>, std::vector<int32_t>> sides;
    for (int32_t t = 0; t < nt; ++t)
        for (int k = 0; k < 3; ++k) {
            const int32_t u = tri[static_cast<size_t>(t)][k], w = tri[static_cast<size_t>(t)][(k + 1) % 3];
            // The smaller vertex id comes first, so triangles that run along a side in opposite
            // directions share one key.
            sides[{std::min(u, w), std::max(u, w)}].push_back(t);
        }
    std::vector<int32_t> against(static_cast<size_t>(nt), 0), along(static_cast<size_t>(nt), 0);
    for (const auto &s : sides)
        for (size_t m = 0; m < s.second.size(); ++m)
            for (size_t n = m + 1; n < s.second.size(); ++n) {
                const int32_t p = s.second[m], q = s.second[n];
                if (tag[static_cast<size_t>(p)] != tag[static_cast<size_t>(q)]) continue;
                const auto &np = normal[static_cast<size_t>(p)], &nq = normal[static_cast<size_t>(q)];
                // A dot product of 0, from a right angle or a triangle without area, counts as
                // facing the same way.
                const bool turned = np[0] * nq[0] + np[1] * nq[1] + np[2] * nq[2] < 0.0;
                ++(turned ? against : along)[static_cast<size_t>(p)];
                ++(turned ? against : along)[static_cast<size_t>(q)];
            }
    // If one triangle is flipped among three good neighbours, it has against = 3 and along = 0 and
    // is counted; a good neighbour is spared by any other neighbour that agrees with it. A
    // triangle without neighbours of its tag has 0 in both and is not counted.
    for (int32_t t = 0; t < nt; ++t)
        if (against[static_cast<size_t>(t)] > 0 && along[static_cast<size_t>(t)] == 0) ++out.inverted;
    return out;
}

}  // namespace nvtest
