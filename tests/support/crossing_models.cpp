// Models with crossing pcurves (see crossing_models.h).
#include "support/crossing_models.h"

#include <cmath>
#include <vector>

#include "support/cad_callbacks.h"
#include "support/models.h"

namespace nvtest {

namespace {

const double pi = 3.14159265358979323846;

// The 3D curve of the strip's edge 1: (t, 0, 0).
int strip_bottom_curve(double t, double xyz[3], void *)
{
    // The parameter is x itself, as for the pcurve of edge 1, so both describe the same point at
    // the same t.
    xyz[0] = t;
    xyz[1] = 0;
    xyz[2] = 0;
    return 0;
}

// Static geometry of the channel sector (user data is not owned by the CAD).
struct channel_geometry {
    plane surface;
    line2 rays[4];     // edges 1, 3, 4, 6
    circle2 outer;     // edge 2
    circle2 inner;     // edge 5
};

// The CAD's callbacks read this through the pointers given to them, so it has to outlive the
// builder. Another make_channel_sector rewrites the rays and arcs under a CAD built earlier:
// finish with one before building the next with a different gap.
channel_geometry channel;

// A handle with its orientation, extremities (and tags) and tag.
norvane_cad_edge *add_handle(norvane_cad_face *face, int32_t id, double tmin, double tmax,
                             norvane_cad_pcurve_function pcurve, void *data, int32_t orientation, int32_t start,
                             int32_t end, bool *ok)
{
    // ok is only ever lowered, so a run of calls can be checked once at the end. After an earlier
    // failure the handle is still created, but its setters are skipped.
    norvane_cad_edge *edge = norvane_cad_edge_new(face, id, tmin, tmax, pcurve, data);
    if (!edge) {
        *ok = false;
        return nullptr;
    }
    *ok = *ok && norvane_cad_edge_set_orientation(edge, orientation) == 0 &&
          norvane_cad_edge_set_coorientation(edge, 1) == 0 && norvane_cad_edge_set_extremities(edge, start, end) == 0 &&
          norvane_cad_edge_set_extremities_tag(edge, start, end) == 0 && norvane_cad_edge_set_tag(edge, id) == 0 &&
          norvane_cad_edge_set_uv_extremities(edge, start, end) == 0;
    // May be non-null although a setter failed, so callers test ok as well.
    return edge;
}

bool add_vertex(norvane_cad *cad, int32_t id, const double uv[2])
{
    // The surfaces here are the plane z = 0 with u = x and v = y, so uv gives the point directly.
    const double xyz[3] = {uv[0], uv[1], 0};
    norvane_cad_vertex *vertex = norvane_cad_vertex_new(cad, id, xyz);
    return vertex && norvane_cad_vertex_set_tag(vertex, id) == 0;
}

}  // namespace

norvane_cad *make_bumped_strip(norvane_context *context, bool with_curve3d)
{
    model_options options;
    options.size = 10;
    norvane_cad *cad = make_thin_strip(context, options);
    if (!cad) return nullptr;
    norvane_cad_edge *bottom = handle_of(cad, 1, 1);
    int32_t count = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    // The count of 11 is checked before t[5] is read below; it follows from size 10 on a side 100
    // long.
    bool ok = bottom && norvane_cad_edge_get_support_vertices(bottom, &count, &t, &uv, &xyz) == 0 && count == 11;
    const double bumped[2] = {50, 0.8};
    // t counts from 0 and the setter from 1, so t[5] is support vertex 6. Going from (40, 0) to
    // (50, 0.8), edge 1 reaches v = 0.5, the opposite side, at x = 40 + 10 * 0.5 / 0.8 = 46.25.
    ok = ok && std::fabs(t[5] - 50) < 1e-9 && norvane_cad_edge_set_support_vertex(bottom, 6, 50, bumped, nullptr) == 0;
    // The surface reaches beyond the strip, so that the bumped point lies on
    // it.
    norvane_cad_face *face = nullptr;
    const double urange[2] = {0, 100}, vrange[2] = {-1, 1.5};
    ok = ok && norvane_cad_get_face(cad, 1, &face) == 0 &&
         norvane_cad_face_set_surface_parametric_range(face, urange, vrange) == 0;
    if (ok && with_curve3d) ok = norvane_cad_edge_set_curve3d(bottom, strip_bottom_curve, nullptr) == 0;
    if (!ok) {
        norvane_cad_delete(cad);
        return nullptr;
    }
    return cad;
}

namespace {

// The square beside the bumped strip: [0, 10] x [-20, -10] in z = 0.
struct beside_geometry {
    plane surface;
    line2 sides[4];
};

// Kept apart from the builder's locals because the CAD goes on reading it. The values are the same
// on every call, so several models can share it.
beside_geometry beside;

}  // namespace

norvane_cad *make_bumped_strip_beside_square(norvane_context *context)
{
    norvane_cad *cad = make_bumped_strip(context, false);
    if (!cad) return nullptr;
    const double corners[4][2] = {{0, -20}, {10, -20}, {10, -10}, {0, -10}};
    beside.surface = xy_plane();
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 2; ++c) {
            // Side k runs from corner k to the next, and the modulo closes the loop: side 3 goes
            // from (0, -10) back to (0, -20).
            beside.sides[k].a[c] = corners[k][c];
            beside.sides[k].b[c] = corners[(k + 1) % 4][c];
        }
    norvane_cad_face *face = norvane_cad_face_new(cad, 2, plane_surface, &beside.surface);
    bool ok = face != nullptr && norvane_cad_face_set_tag(face, 2) == 0;
    const double urange[2] = {0, 10}, vrange[2] = {-20, -10};
    ok = ok && norvane_cad_face_set_surface_parametric_range(face, urange, vrange) == 0;
    // Ids start at 11 to stay clear of the strip's. Edge 14 runs from point 14 to 11 + 4 % 4 = 11.
    for (int32_t k = 0; ok && k < 4; ++k)
        add_handle(face, 11 + k, 0, 1, line_pcurve, &beside.sides[k], 1, 11 + k, 11 + (k + 1) % 4, &ok);
    for (int32_t k = 0; ok && k < 4; ++k) ok = add_vertex(cad, 11 + k, corners[k]);
    if (!ok) {
        norvane_cad_delete(cad);
        return nullptr;
    }
    return cad;
}

norvane_cad *make_channel_sector(norvane_context *context, double gap, int inner_supports)
{
    // For gap = 0.1 the inner arc has radius 0.9, with Q1 near (0.45, 0.779) and Q0 near (0.779,
    // 0.45).
    const double r = 1 - gap;
    const double q1[2] = {r * std::cos(pi / 3), r * std::sin(pi / 3)};
    const double q0[2] = {r * std::cos(pi / 6), r * std::sin(pi / 6)};
    // The position in this table plus 1 is the point id used as extremity below, so Q1 is 5 and Q0
    // is 6. The ends of the rays must agree with it.
    const double points[6][2] = {{0.5, 0}, {1, 0}, {0, 1}, {0, 0.5}, {q1[0], q1[1]}, {q0[0], q0[1]}};
    channel.surface = xy_plane();
    channel.rays[0] = line2{{0.5, 0}, {1, 0}};
    channel.rays[1] = line2{{0, 1}, {0, 0.5}};
    channel.rays[2] = line2{{0, 0.5}, {q1[0], q1[1]}};
    channel.rays[3] = line2{{q0[0], q0[1]}, {0.5, 0}};
    channel.outer = circle2{{0, 0}, 1};
    channel.inner = circle2{{0, 0}, r};
    norvane_cad *cad = norvane_cad_new(context);
    if (!cad) return nullptr;
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, plane_surface, &channel.surface);
    bool ok = face != nullptr && norvane_cad_set_thread_safety(cad, 1) == 0 && norvane_cad_face_set_tag(face, 1) == 0;
    const double urange[2] = {0, 1}, vrange[2] = {0, 1};
    ok = ok && norvane_cad_face_set_surface_parametric_range(face, urange, vrange) == 0;
    if (ok) {
        // The edges chain points 1 to 6 and back to 1. Edge 5 names its ends in the order of its
        // parameter, 6 then 5, and its orientation of -1 makes the loop pass from 5 to 6.
        add_handle(face, 1, 0, 1, line_pcurve, &channel.rays[0], 1, 1, 2, &ok);
        add_handle(face, 2, 0, pi / 2, circle_pcurve, &channel.outer, 1, 2, 3, &ok);
        add_handle(face, 3, 0, 1, line_pcurve, &channel.rays[1], 1, 3, 4, &ok);
        add_handle(face, 4, 0, 1, line_pcurve, &channel.rays[2], 1, 4, 5, &ok);
        // Run against its parameter: from 60 degrees down to 30.
        norvane_cad_edge *inner = add_handle(face, 5, pi / 6, pi / 3, circle_pcurve, &channel.inner, -1, 6, 5, &ok);
        add_handle(face, 6, 0, 1, line_pcurve, &channel.rays[3], 1, 6, 1, &ok);
        ok = ok && inner && norvane_cad_edge_set_support_vertex_count(inner, inner_supports) == 0;
        for (int k = 0; ok && k < inner_supports; ++k) {
            // Needs inner_supports of at least 2, since the step divides by inner_supports - 1.
            // With 3 the angles are 30, 45 and 60 degrees, so the first and last support vertices
            // fall on Q0 and Q1.
            const double s = pi / 6 + (pi / 6) * k / (inner_supports - 1);
            const double uv[2] = {r * std::cos(s), r * std::sin(s)}, xyz[3] = {uv[0], uv[1], 0};
            ok = norvane_cad_edge_set_support_vertex(inner, k + 1, s, uv, xyz) == 0;
        }
        for (int32_t p = 0; ok && p < 6; ++p) ok = add_vertex(cad, p + 1, points[p]);
    }
    if (!ok) {
        norvane_cad_delete(cad);
        return nullptr;
    }
    return cad;
}

norvane_cad *make_square_with_empty_face(norvane_context *context)
{
    norvane_cad *cad = norvane_cad_new(context);
    if (!cad) return nullptr;
    // Shares the channel's static plane, which both builders set to the same value. This model
    // uses nothing else of channel.
    channel.surface = xy_plane();
    norvane_cad_face *empty = norvane_cad_face_new(cad, 1, plane_surface, &channel.surface);
    // The reset comes before the additions, so that it cannot drop ids 11 and 12.
    bool ok = empty && norvane_cad_face_reset_original_id(empty) == 0 &&
              norvane_cad_face_add_original_id(empty, 11) == 0 && norvane_cad_face_add_original_id(empty, 12) == 0;
    norvane_cad_face *face = ok ? norvane_cad_face_new(cad, 2, plane_surface, &channel.surface) : nullptr;
    ok = ok && face && norvane_cad_set_thread_safety(cad, 1) == 0;
    const double urange[2] = {0, 1}, vrange[2] = {0, 1};
    ok = ok && norvane_cad_face_set_surface_parametric_range(face, urange, vrange) == 0;
    // Static because the pcurve callbacks read the sides after this function has returned; nothing
    // here changes them, so repeated calls can share them.
    static line2 sides[4] = {{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 1}}, {{0, 1}, {0, 0}}};
    for (int32_t k = 0; ok && k < 4; ++k)
        add_handle(face, k + 1, 0, 1, line_pcurve, &sides[k], 1, k + 1, (k + 1) % 4 + 1, &ok);
    // Side k starts at its point a, so vertex k + 1 is the start of edge k + 1. The empty face
    // gets no edges or vertices.
    for (int32_t k = 0; ok && k < 4; ++k) ok = add_vertex(cad, k + 1, sides[k].a);
    // Deleting the CAD here leaves the caller with either a complete model or null.
    if (!ok) {
        norvane_cad_delete(cad);
        return nullptr;
    }
    return cad;
}

}  // namespace nvtest
