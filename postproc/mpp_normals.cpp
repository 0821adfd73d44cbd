// Normals of the post-processor's triangles and quadrangles.
#include "postproc/mpp_normals.h"

#include "common/geom.h"
#include "common/vec3.h"

namespace {

// Two corner normals of a quadrangle must agree better than this cosine.
constexpr double MPP_QUAD_NORMAL_AGREEMENT = 0.5;

}  // namespace

double mpp_triangle_normal(const double a[3], const double b[3], const double c[3], double n[3])
{
    const double norm = triangle_normal_3d(a, b, c, n);
    // Turning n round leaves its length alone, so the norm taken before it still holds.
    vec3_negate(n);
    return norm;
}

int mpp_quad_unit_normal(const double c0[3], const double c1[3], const double c2[3], const double c3[3],
                         double n[3])
{
    // The first and last triangles split the quadrangle along c0-c2, the middle two along c1-c3,
    // all in the same turning sense. A flat convex quadrangle thus gives four equal normals, while
    // a reflex corner turns one round.
    const double *corners[4][3] = {{c0, c1, c2}, {c1, c2, c3}, {c0, c1, c3}, {c2, c3, c0}};
    double normals[4][3];
    int valid[4];
    for (int k = 0; k < 4; ++k) valid[k] = mpp_triangle_unit_normal(corners[k][0], corners[k][1], corners[k][2], normals[k]);
    // The negated test also rejects a NaN dot product. For (0,0), (4,0), (1,1), (0,4) in a plane,
    // triangle c1 c2 c3 points backwards, its dot product with the first is -1, and the result is
    // 0.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if (!(vec3_dot(normals[i], normals[j]) > MPP_QUAD_NORMAL_AGREEMENT)) return 0;
    double sum[3] = {0.0, 0.0, 0.0};
    int used = 0;
    for (int k = 0; k < 4; ++k) {
        if (!valid[k]) continue;
        for (int d = 0; d < 3; ++d) sum[d] += normals[k][d];
        ++used;
    }
    const double length = vec3_norm(sum);
    if (used == 0 || !(length > 0.0)) return 0;
    // n is written only here, so a return of 0 leaves the caller's values untouched.
    for (int d = 0; d < 3; ++d) n[d] = sum[d] / length;
    return 1;
}
