// Placing a 3D point on a face.  On a surface periodic in both u and v the
// Newton inversion could land in any period, so it starts from the nearest
// of samples over one period; on any other face the point is matched with
// the face's boundary polylines and its uv interpolated there.
#include <algorithm>
#include <cmath>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_curves.h"
#include "cadprep/edit/velkor_distance.h"
#include "common/face_invert.h"
#include "common/vec3.h"

namespace {

// Samples per period and direction.
constexpr int32_t kSamplesPerPeriod = 10;
// The inversion stops within this fraction of the smaller period, and never
// below the same absolute value.
constexpr double kInversionTolerance = 1e-4;

int surface_point(norvane_cad_face *face, const double uv[2], double xyz[3])
{
    return norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The tangent matrix of the inversion at uv: the surface's first
// derivatives, or the identity layout when they cannot be had or are not
// finite.
void start_tangent(norvane_cad_face *face, const double uv[2], double tangent[6])
{
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i) tangent[i] = identity[i];
    double xyz[3], su[3], sv[3];
    if (norvane_cad_face_surface(face, uv, xyz, su, sv, nullptr, nullptr, nullptr) != 0) return;
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(su[i]) || !std::isfinite(sv[i])) return;
    for (int i = 0; i < 3; ++i) {
        tangent[2 * i] = su[i];
        tangent[2 * i + 1] = sv[i];
    }
}

// Both directions periodic: the nearest sample, refined by the inversion.
int place_on_periodic_surface(const double xyz[3], velkor_face *face, double u_period, double v_period,
                              double *distance2, double uv[2])
{
    norvane_cad_face *cad_face = face->cad_face;
    // The start is the middle of the parametric range unless a sample
    // evaluates.
    double urange[2], vrange[2];
    int status = norvane_cad_face_get_surface_parametric_range(cad_face, urange, vrange);
    if (status != 0) return status;
    double start[2] = {(urange[0] + urange[1]) / 2, (vrange[0] + vrange[1]) / 2}, sample[3];
    velkor_face_sample_nearest_uv(face, u_period, v_period, kSamplesPerPeriod, xyz, start, sample);
    const double tolerance = std::fmax(kInversionTolerance, kInversionTolerance * std::fmin(u_period, v_period));
    double tangent[6];
    start_tangent(cad_face, start, tangent);
    int32_t steps = 0;
    status = invert_face_point(start, cad_face, xyz, tangent, tolerance, &steps);
    if (status != 0) return status;
    double found[3];
    status = surface_point(cad_face, start, found);
    if (status != 0) return status;
    uv[0] = start[0];
    uv[1] = start[1];
    *distance2 = vec3_dist2(found, xyz);
    return 0;
}

// Any other face: the nearest point of the polylines of the face's edge
// records that carry an original id (the first of equally near ones), its
// uv interpolated on its segment.
int place_on_boundary(const double xyz[3], const velkor_face *face, double *distance2, double uv[2])
{
    double best = HUGE_VAL, foot = 0;
    int32_t segment = 0;
    const velkor_edge *kept = nullptr;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!edge || !edge->initial_id || !edge->points) continue;
        double t = 0;
        int32_t s = 0;
        const double d2 = velkor_edge_point_distance(xyz, edge, HUGE_VAL, &t, &s);
        if (d2 < best) {
            best = d2;
            kept = edge;
            foot = t;
            segment = s;
        }
    }
    *distance2 = best;
    if (!kept) return -1;
    // A record of one valid point is that point.
    const bool single = kept->last <= kept->first;
    const int32_t s = single ? kept->first : std::min(std::max(segment, kept->first), kept->last - 1);
    const velkor_point &a = kept->points[s];
    const velkor_point &b = single ? a : kept->points[s + 1];
    for (int k = 0; k < 2; ++k) uv[k] = a.uv[k] + foot * (b.uv[k] - a.uv[k]);
    return 0;
}

}  // namespace

int velkor_face_sample_nearest_uv(velkor_face *face, double u_period, double v_period, int32_t n,
                                  const double xyz[3], double uv[2], double sample_xyz[3])
{
    if (!face || !face->cad_face || n < 2) return 0;
    double best = HUGE_VAL;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            const double sample[2] = {i * u_period / (n - 1), j * v_period / (n - 1)};
            double point[3];
            if (surface_point(face->cad_face, sample, point) != 0) continue;
            const double d2 = vec3_dist2(point, xyz);
            if (d2 < best) {
                best = d2;
                uv[0] = sample[0];
                uv[1] = sample[1];
                for (int k = 0; k < 3; ++k) sample_xyz[k] = point[k];
            }
        }
    return 0;
}

int velkor_face_point_to_uv(const double xyz[3], velkor_face *face, double *distance2, double uv[2])
{
    if (!xyz || !face || !face->cad_face || !distance2 || !uv) return -1;
    int32_t u_periodic = 0, v_periodic = 0;
    double u_period = 0, v_period = 0;
    const int status =
        norvane_cad_face_get_surface_periodicity(face->cad_face, &u_periodic, &v_periodic, &u_period, &v_period);
    if (status != 0) return status;
    if (u_periodic && v_periodic) return place_on_periodic_surface(xyz, face, u_period, v_period, distance2, uv);
    return place_on_boundary(xyz, face, distance2, uv);
}
