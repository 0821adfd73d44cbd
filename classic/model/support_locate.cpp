// Placing a point relative to a support triangle, in the parameter plane and
// in space.
#include <cmath>

#include "classic/model/supports.h"
#include "classicmodel/kvshare.h"

namespace {

// Measures how far a point lies from a triangle and gives the barycentric weights of the place it
// is matched with. Both functions first try the inside, through three signed areas that become the
// weights once divided by their sum. A point beyond the sides, or a triangle of zero area, goes to
// nearest_edge instead. Distances are squared throughout.
constexpr double no_distance = 1e38;  // start of the nearest-edge search

// Twice the signed area of (p, a, b): positive when they turn counterclockwise, zero when they lie
// on one line.
double cross2(const double a[2], const double b[2], const double p[2])
{
    return (a[0] - p[0]) * (b[1] - p[1]) - (a[1] - p[1]) * (b[0] - p[0]);
}

// The nearest point of the edges (b, c), (a, c), (a, b), in that order; an
// edge replaces the current one only when strictly nearer.
template <typename distance_fn>
void nearest_edge(distance_fn distance, double *d2, double lambda[3])
{
    *d2 = no_distance;
    const int corners[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    for (const auto &e : corners) {
        double tau = 0.0, d = 0.0;
        distance(e[0], e[1], &tau, &d);
        if (d < *d2) {
            *d2 = d;
            // The corner opposite the chosen edge ends up with weight 0.
            lambda[0] = lambda[1] = lambda[2] = 0.0;
            lambda[e[0]] = 1.0 - tau;
            lambda[e[1]] = tau;
        }
    }
}

}  // namespace

void locate_in_triangle_2d(const double p[2], const double a[2], const double b[2], const double c[2], double *d2,
                           double lambda[3])
{
    const double area = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    if (area != 0.0) {
        const double w1 = cross2(b, c, p), w2 = cross2(c, a, p), w3 = cross2(a, b, p);
        // The three values add up to area, so they can all pass only for a counterclockwise
        // triangle. With a (0, 0), b (1, 0), c (0, 1) and p (0.25, 0.25) they are 0.5, 0.25 and
        // 0.25.
        if (w1 >= 0.0 && w2 >= 0.0 && w3 >= 0.0) {
            const double sum = w1 + w2 + w3;
            *d2 = 0.0;
            lambda[0] = w1 / sum;
            lambda[1] = w2 / sum;
            lambda[2] = w3 / sum;
            return;
        }
    }
    const double *corner[3] = {a, b, c};
    nearest_edge([&](int i, int j, double *tau, double *d) { segment_distance2_2d(p, corner[i], corner[j], tau, d); },
                 d2, lambda);
}

void locate_in_triangle_3d(const double p[3], const double a[3], const double b[3], const double c[3], double *d2,
                           double lambda[3])
{
    const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    double n[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0]};
    const double norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (norm != 0.0) {
        for (double &x : n) x /= norm;
        // h is the signed height of p over the plane, and q its foot, on which the inside test
        // runs.
        const double h = (p[0] - a[0]) * n[0] + (p[1] - a[1]) * n[1] + (p[2] - a[2]) * n[2];
        const double q[3] = {p[0] - h * n[0], p[1] - h * n[1], p[2] - h * n[2]};
        // (x - q) x (y - q) . n
        auto triple = [&](const double x[3], const double y[3]) {
            const double u[3] = {x[0] - q[0], x[1] - q[1], x[2] - q[2]};
            const double v[3] = {y[0] - q[0], y[1] - q[1], y[2] - q[2]};
            return (u[1] * v[2] - u[2] * v[1]) * n[0] + (u[2] * v[0] - u[0] * v[2]) * n[1] +
                   (u[0] * v[1] - u[1] * v[0]) * n[2];
        };
        // The normal comes from the triangle itself, so either winding of the corners works.
        const double w1 = triple(b, c), w2 = triple(c, a), w3 = triple(a, b);
        if (w1 >= 0.0 && w2 >= 0.0 && w3 >= 0.0) {
            const double sum = w1 + w2 + w3;
            *d2 = h * h;
            lambda[0] = w1 / sum;
            lambda[1] = w2 / sum;
            lambda[2] = w3 / sum;
            return;
        }
    }
    const double *corner[3] = {a, b, c};
    // Measured from p rather than from q, so the height counts in the distance.
    nearest_edge([&](int i, int j, double *tau, double *d) { segment_distance2_3d(p, corner[i], corner[j], tau, d); },
                 d2, lambda);
}
