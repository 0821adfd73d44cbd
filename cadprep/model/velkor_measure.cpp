// Lengths of edge and wire polylines and the parameter and 3D boxes of a
// face, which the later tolerances are fractions of.
#include <cmath>

#include "cadprep/model/velkor_model.h"
#include "common/vec3.h"

namespace {

// A span below this fraction of the other one is thin ...
constexpr double kThinSpanRatio = 1e-5;
// ... and is raised to this fraction of the other one.
constexpr double kThinSpanRaise = 0.01;

double distance_2d(const double a[2], const double b[2])
{
    const double du = a[0] - b[0], dv = a[1] - b[1];
    return std::sqrt(du * du + dv * dv);
}

// Calls `visit` with every valid point of every live edge record of the face.
template <class Visit>
void for_each_live_point(const velkor_face *face, Visit visit)
{
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!edge || (edge->flags & VELKOR_EDGE_REMOVED)) continue;
        for (int32_t i = edge->first; i <= edge->last; ++i) visit(edge->points[i]);
    }
}

template <int N>
void grow_box(double lo[N], double hi[N], const double *p)
{
    for (int k = 0; k < N; ++k) {
        if (p[k] < lo[k]) lo[k] = p[k];
        if (p[k] > hi[k]) hi[k] = p[k];
    }
}

}  // namespace

int velkor_edge_compute_lengths(velkor_edge *edge)
{
    edge->uv_length = 0.0;
    edge->xyz_length = 0.0;
    for (int32_t i = edge->first + 1; i <= edge->last; ++i) {
        edge->uv_length += distance_2d(edge->points[i - 1].uv, edge->points[i].uv);
        edge->xyz_length += vec3_dist(edge->points[i - 1].xyz, edge->points[i].xyz);
    }
    return 0;
}

int velkor_wire_compute_length(velkor_wire *wire)
{
    wire->xyz_length = 0.0;
    for (int32_t i = wire->first + 1; i <= wire->last; ++i)
        wire->xyz_length += vec3_dist(wire->points[i - 1].xyz, wire->points[i].xyz);
    return 0;
}

void velkor_raise_thin_spans(double extent[2])
{
    if (extent[1] * kThinSpanRatio > extent[0]) extent[0] = extent[1] * kThinSpanRaise;
    if (extent[1] < extent[0] * kThinSpanRatio) extent[1] = extent[0] * kThinSpanRaise;
}

int velkor_face_uv_box(velkor_face *face)
{
    face->uv_min[0] = face->uv_min[1] = HUGE_VAL;
    face->uv_max[0] = face->uv_max[1] = -HUGE_VAL;
    for_each_live_point(face, [face](const velkor_point &p) { grow_box<2>(face->uv_min, face->uv_max, p.uv); });
    face->uv_extent[0] = face->uv_max[0] - face->uv_min[0];
    face->uv_extent[1] = face->uv_max[1] - face->uv_min[1];
    face->uv_size = std::sqrt(face->uv_extent[0] * face->uv_extent[0] + face->uv_extent[1] * face->uv_extent[1]);
    velkor_raise_thin_spans(face->uv_extent);
    return 0;
}

int velkor_face_xyz_box(velkor_face *face)
{
    for (int k = 0; k < 3; ++k) {
        face->box_min[k] = HUGE_VAL;
        face->box_max[k] = -HUGE_VAL;
    }
    for_each_live_point(face, [face](const velkor_point &p) { grow_box<3>(face->box_min, face->box_max, p.xyz); });
    vec3_sub(face->box_max, face->box_min, face->extent);
    face->xyz_size = vec3_norm(face->extent);
    return 0;
}
