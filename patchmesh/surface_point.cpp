// Surface points: cached evaluation of a face's surface at one uv point.
#include "patchmesh/surface_point.h"

#include <cmath>
#include <cstdio>

namespace {

// Evaluates a surface at one uv point on demand, and turns anisotropic size records into lengths
// and tensors. Flag bits on the point say which results are stored; moving the point clears them,
// and the getters call the evaluator only for what is lacking. The size functions share one record
// layout: two axes, then three sizes, with the third axis taken as a cross product.
bool derivatives_regular(const double su[3], const double sv[3])
{
    const double n0 = su[1] * sv[2] - su[2] * sv[1];
    const double n1 = su[2] * sv[0] - su[0] * sv[2];
    const double n2 = su[0] * sv[1] - su[1] * sv[0];
    const double cross2 = n0 * n0 + n1 * n1 + n2 * n2;
    const double a2 = su[0] * su[0] + su[1] * su[1] + su[2] * su[2];
    const double b2 = sv[0] * sv[0] + sv[1] * sv[1] + sv[2] * sv[2];
    // Compares squared sines, so the test does not depend on the lengths: the derivatives must be
    // more than about 1e-12 radians from parallel. Zero or NaN derivatives fail.
    return a2 > 0.0 && b2 > 0.0 && cross2 > 1e-24 * a2 * b2;
}

}  // namespace

// Use this to change u and v; writing them directly would leave results of the old position marked
// as current.
void surface_point_move(surface_point *p, double u, double v)
{
    p->u = u;
    p->v = v;
    p->level = 0;
    p->flags &= ~SURFACE_POINT_CACHE_BITS;
}

// Returns -1 without an evaluator, or passes on the evaluator's status. On failure xyz is not
// written and the flag stays clear, so a later call tries again.
int surface_point_get_xyz(surface_point *p, double xyz[3])
{
    if (!(p->flags & SURFACE_POINT_XYZ)) {
        if (!p->eval) return -1;
        const double uv[2] = {p->u, p->v};
        double point[3];
        const int status = p->eval(uv, point, nullptr, nullptr, nullptr, nullptr, nullptr, p->eval_data);
        if (status) return status;
        p->x = point[0];
        p->y = point[1];
        p->z = point[2];
        p->flags |= SURFACE_POINT_XYZ;
    }
    xyz[0] = p->x;
    xyz[1] = p->y;
    xyz[2] = p->z;
    return 0;
}

// Fills in the position and first derivatives, and the second ones when order is 1 or more. A
// return of 0 does not mean usable derivatives: *regular tells that, and it is 0 without an
// evaluator.
int surface_point_evaluate(surface_point *p, int order, int *regular)
{
    *regular = 0;
    if (!p->eval) return 0;
    const uint32_t wanted = SURFACE_POINT_XYZ | SURFACE_POINT_FIRST | (order >= 1 ? SURFACE_POINT_SECOND : 0u);
    if ((p->flags & wanted) == wanted) {
        *regular = derivatives_regular(p->su, p->sv) ? 1 : 0;
        return 0;
    }
    const double uv[2] = {p->u, p->v};
    double point[3];
    const bool second = order >= 1;
    int status = p->eval(uv, point, p->su, p->sv, second ? p->suu : nullptr, second ? p->suv : nullptr,
                         second ? p->svv : nullptr, p->eval_data);
    if (status) return status;
    p->x = point[0];
    p->y = point[1];
    p->z = point[2];
    p->flags |= wanted;
    if (derivatives_regular(p->su, p->sv)) {
        *regular = 1;
        return 0;
    }
    // Degenerate point (a pole, a collapsed side): take the derivatives of
    // the first regular neighbour, ring after ring.
    static const int ring_u[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    static const int ring_v[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    const double step_u = 0.01 * p->du, step_v = 0.01 * p->dv;
    for (int ring = 1; ring <= 10; ++ring) {
        for (int k = 0; k < 8; ++k) {
            // Ring 3 with k = 1 looks at u + 0.03 * du, v + 0.03 * dv. Ten rings of eight points
            // reach a tenth of du and dv.
            const double near_uv[2] = {p->u + ring * ring_u[k] * step_u, p->v + ring * ring_v[k] * step_v};
            double su[3], sv[3], suu[3], suv[3], svv[3];
            status = p->eval(near_uv, nullptr, su, sv, second ? suu : nullptr, second ? suv : nullptr,
                             second ? svv : nullptr, p->eval_data);
            if (status) return status;
            if (!derivatives_regular(su, sv)) continue;
            // Only derivatives are borrowed; the stored position remains that of the point itself.
            for (int i = 0; i < 3; ++i) {
                p->su[i] = su[i];
                p->sv[i] = sv[i];
                if (second) {
                    p->suu[i] = suu[i];
                    p->suv[i] = suv[i];
                    p->svv[i] = svv[i];
                }
            }
            *regular = 1;
            return 0;
        }
    }
    return 0;
}

int surface_point_get_first_derivatives(surface_point *p, double su[3], double sv[3], int *regular)
{
    int ok = 0;
    const int status = surface_point_evaluate(p, 0, &ok);
    if (regular) *regular = ok;
    if (status) return status;
    for (int i = 0; i < 3; ++i) {
        // Zeros are returned when nothing was evaluated, as happens without an evaluator.
        su[i] = (p->flags & SURFACE_POINT_FIRST) ? p->su[i] : 0.0;
        sv[i] = (p->flags & SURFACE_POINT_FIRST) ? p->sv[i] : 0.0;
    }
    return 0;
}

// Gives the size h for which direction * h has metric length 1. The direction should be a unit
// vector, as it is not normalised here. With sizes 1, 2, 4, going along the second axis gives sum
// = (1/2)^2 = 0.25 and a result of 2. Returns 0 for a zero size or direction.
double aniso_size_along(const float record[9], const double direction[3])
{
    const double h1 = record[6], h2 = record[7], h3 = record[8];
    if (h1 == h2 && h2 == h3 && h1 != 0.0) return h1;
    if (h1 == 0.0 || h2 == 0.0 || h3 == 0.0) {
        std::printf("Warning, wrong anisotropic definition\n");
        return 0.0;
    }
    const double e1[3] = {record[0], record[1], record[2]};
    const double e2[3] = {record[3], record[4], record[5]};
    const double e3[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double p1 = (direction[0] * e1[0] + direction[1] * e1[1] + direction[2] * e1[2]) / h1;
    const double p2 = (direction[0] * e2[0] + direction[1] * e2[1] + direction[2] * e2[2]) / h2;
    const double p3 = (direction[0] * e3[0] + direction[1] * e3[1] + direction[2] * e3[2]) / h3;
    const double sum = p1 * p1 + p2 * p2 + p3 * p3;
    if (!(sum > 0.0)) {
        std::printf("Warning, wrong anisotropic definition\n");
        return 0.0;
    }
    return 1.0 / std::sqrt(sum);
}

// Builds the symmetric metric as the sum of e * e^T / h^2 over the axes, stored as xx, xy, xz, yy,
// yz, zz. With sizes 2, 1, 1 along x, y, z, xx is 0.25 and yy and zz are 1. A zero size returns -1
// and leaves tensor unwritten.
int aniso_to_tensor(const float record[9], float tensor[6])
{
    const double h[3] = {record[6], record[7], record[8]};
    if (h[0] == 0.0 || h[1] == 0.0 || h[2] == 0.0) return -1;
    const double e1[3] = {record[0], record[1], record[2]};
    const double e2[3] = {record[3], record[4], record[5]};
    const double e3[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double *e[3] = {e1, e2, e3};
    double m[6] = {0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const double w = 1.0 / (h[k] * h[k]);
        m[0] += w * e[k][0] * e[k][0];
        m[1] += w * e[k][0] * e[k][1];
        m[2] += w * e[k][0] * e[k][2];
        m[3] += w * e[k][1] * e[k][1];
        m[4] += w * e[k][1] * e[k][2];
        m[5] += w * e[k][2] * e[k][2];
    }
    for (int i = 0; i < 6; ++i) tensor[i] = static_cast<float>(m[i]);
    return 0;
}
