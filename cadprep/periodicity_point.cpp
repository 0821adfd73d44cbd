// Placing a 3D point on a face.  For a surface periodic in u and v the start
// of the inversion is the nearest of samples over one period.  The
// placement itself needs the Newton inversion of a point onto a face and
// the point-to-polyline distance of the edge records, which are not built
// yet: until then it fails with -1 and a line that names what is missing.
#include <cmath>

#include "cadprep/periodicity.h"
#include "common/vec3.h"

int velkor_face_sample_nearest_uv(velkor_face *face, double u_period, double v_period, int32_t n,
                                  const double xyz[3], double uv[2], double sample_xyz[3])
{
    if (!face || !face->cad_face || n < 2) return 0;
    double best = HUGE_VAL;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            const double sample[2] = {i * u_period / (n - 1), j * v_period / (n - 1)};
            double point[3];
            if (norvane_cad_face_surface(face->cad_face, sample, point, nullptr, nullptr, nullptr, nullptr, nullptr) !=
                0)
                continue;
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

int velkor_face_point_to_uv(const double *, velkor_face *face, double *, double *)
{
    velkor_session *session = face && face->model ? face->model->session : nullptr;
    velkor_error(session,
                 "Unable to place a point on the face: the point inversion and the edge point distance are not "
                 "available\n");
    return -1;
}
