// The evaluation of an edge point of the pre-processor's records.
#include "cadprep/model/velkor_curves.h"
#include "norvane/cad.h"

namespace {

// Evaluates an edge point in two steps: the edge's curve turns t into uv, then the face's surface
// turns uv into xyz. The point is written only when both calls return 0.
int surface_point(norvane_cad_face *face, const double uv[2], double xyz[3])
{
    return norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int velkor_edge_eval(velkor_point *point, norvane_cad_face *face, norvane_cad_edge *edge, double t)
{
    double uv[2], xyz[3];
    int status = norvane_cad_edge_curve(edge, t, uv, nullptr, nullptr);
    if (status == 0) status = surface_point(face, uv, xyz);
    if (status != 0) return status;
    *point = velkor_make_point(t, uv, xyz);
    return 0;
}
