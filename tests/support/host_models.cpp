// Models as a new host builds them (see host_models.h).
#include "support/host_models.h"

#include <cmath>
#include <limits>
#include <map>

#include "norvane/alloc.h"

namespace nvtest {

namespace {

// The README's plane z = 0 over its (u, v), word for word.
int plane(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
          double svv[3], void *user_data)
{
    (void)user_data;
    // Each output pointer may be null, and then that quantity is skipped.
    if (xyz) { xyz[0] = uv[0]; xyz[1] = uv[1]; xyz[2] = 0.0; }
    if (su) { su[0] = 1; su[1] = 0; su[2] = 0; }
    if (sv) { sv[0] = 0; sv[1] = 1; sv[2] = 0; }
    if (suu) { suu[0] = suu[1] = suu[2] = 0; }
    if (suv) { suv[0] = suv[1] = suv[2] = 0; }
    if (svv) { svv[0] = svv[1] = svv[2] = 0; }
    return 0;
}

// The parameters of one face, passed to host_plane as user data. Each face owns its own heap
// block. The box is ordered u min, u max, v min, v max.
struct plane_data {
    double scale;
    double offset;
    double offset_y;
    bool nan_inside;
    bool fails_inside;
    double box[4];
};

// The plane z = 0 scaled and moved in x and y; NaN (with status 0) or status -1
// inside the defect box when asked.
int host_plane(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
               double svv[3], void *user_data)
{
    const plane_data *d = static_cast<const plane_data *>(user_data);
    // The comparisons are strict, so points on the border of the box evaluate normally and a box
    // with equal bounds contains nothing.
    const bool in_box = uv[0] > d->box[0] && uv[0] < d->box[1] && uv[1] > d->box[2] && uv[1] < d->box[3];
    // Returns before any output is written, and takes precedence when both defects are requested.
    if (in_box && d->fails_inside) return -1;
    const bool broken = d->nan_inside && in_box;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (xyz) {
        // Only x becomes NaN; y, z and the derivatives stay finite, so a caller that tests just
        // one of those misses the defect.
        xyz[0] = broken ? nan : d->offset + d->scale * uv[0];
        xyz[1] = d->offset_y + d->scale * uv[1];
        xyz[2] = 0.0;
    }
    for (int k = 0; k < 3; ++k) {
        if (su) su[k] = k == 0 ? d->scale : 0.0;
        if (sv) sv[k] = k == 1 ? d->scale : 0.0;
        if (suu) suu[k] = 0.0;
        if (suv) suv[k] = 0.0;
        if (svv) svv[k] = 0.0;
    }
    return 0;
}

// Pairs with the norvane_malloc of the block in make_host_squares.
void free_plane(void *data) { norvane_free(data); }

// Counterclockwise, so the edge from corner k to corner (k + 1) % 4 keeps the square on its left,
// and edge 3 closes the loop.
const double corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

}  // namespace

norvane_cad *make_readme_square(norvane_context *context)
{
    norvane_cad *cad = norvane_cad_new(context);
    norvane_cad_face *face = cad ? norvane_cad_face_new(cad, 1, plane, NULL) : nullptr;
    if (!face) return nullptr;
    for (int k = 0; k < 4; ++k) {
        /* Straight edges in (u, v), joining CAD points 1..4. */
        norvane_cad_edge *edge = norvane_cad_edge_new_segment(face, k + 1, corner[k], corner[(k + 1) % 4]);
        if (!edge) return nullptr;
        // For k = 3 this joins point 4 to (3 + 1) % 4 + 1 = 1.
        norvane_cad_edge_set_extremities(edge, k + 1, (k + 1) % 4 + 1);
    }
    return cad;
}

norvane_cad *make_host_squares(norvane_context *context, const std::vector<host_square> &faces)
{
    norvane_cad *cad = norvane_cad_new(context);
    if (!cad) return nullptr;
    // This rests on host_plane only reading its own block and writing its outputs; a callback that
    // gained mutable state would break it.
    norvane_cad_set_thread_safety(cad, 1);
    // Shared by all the faces, so a point used by several squares gets one CAD vertex, placed by
    // the first face that starts an edge on it.
    std::map<int32_t, bool> has_vertex;
    for (const host_square &spec : faces) {
        auto *data = static_cast<plane_data *>(norvane_malloc(sizeof(plane_data)));
        if (!data) return nullptr;
        *data = {spec.scale, spec.offset, spec.offset_y, spec.nan_inside, spec.fails_inside,
                 {spec.defect_box[0], spec.defect_box[1], spec.defect_box[2], spec.defect_box[3]}};
        norvane_cad_face *face = norvane_cad_face_new(cad, spec.face_id, host_plane, data);
        if (!face) {
            // No delete function is registered yet, so the block still belongs to this function.
            norvane_free(data);
            return nullptr;
        }
        norvane_cad_face_set_delete_function(face, free_plane);
        // edge_count may be below 4, which leaves the loop open, but not above it, since corner
        // has four entries.
        for (int k = 0; k < spec.edge_count; ++k) {
            const double *a = corner[k], *b = corner[(k + 1) % 4];
            norvane_cad_edge *edge = norvane_cad_edge_new_segment(face, spec.edge_ids[k], a, b);
            if (!edge) return nullptr;
            norvane_cad_edge_set_extremities(edge, spec.points[k][0], spec.points[k][1]);
            norvane_cad_edge_set_uv_extremities(edge, spec.uv_points[k][0], spec.uv_points[k][1]);
            // Support vertices sampled by the host along the segment.
            const int32_t n = spec.support_count;
            double tmin = 0, tmax = 0;
            norvane_cad_edge_get_range(edge, &tmin, &tmax);
            norvane_cad_edge_set_support_vertex_count(edge, n);
            for (int32_t i = 0; i < n; ++i) {
                const double s = static_cast<double>(i) / (n - 1);
                // The last sample takes tmax itself, so rounding cannot move it off the end of the
                // range. With n = 5, s runs through 0, 0.25, 0.5 and 0.75 before that. A single
                // sample also lands on tmax and leaves s unused.
                const double t = i == n - 1 ? tmax : tmin + s * (tmax - tmin);
                double uv[2], xyz[3];
                norvane_cad_edge_curve(edge, t, uv, nullptr, nullptr);
                // The host knows its edges' points, whatever its surface answers.
                xyz[0] = spec.offset + spec.scale * uv[0];
                // Repeats the mapping of host_plane without its defects, so a change to one must
                // be made in the other.
                xyz[1] = spec.offset_y + spec.scale * uv[1];
                xyz[2] = 0.0;
                norvane_cad_edge_set_support_vertex(edge, i + 1, t, uv, xyz);
            }
            const int32_t point = spec.points[k][0];
            // Point 0 stands for no vertex. Only the start of each edge is considered, which
            // covers every corner of a closed loop; with three edges, the last end point gets a
            // vertex only if some other edge starts there.
            if (point != 0 && !has_vertex[point]) {
                const double xyz[3] = {spec.offset + spec.scale * a[0], spec.offset_y + spec.scale * a[1], 0.0};
                if (!norvane_cad_vertex_new(cad, point, xyz)) return nullptr;
                has_vertex[point] = true;
            }
        }
    }
    return cad;
}

// Takes four consecutive ids for both edges and points: first_id 5 gives edges 5 to 8 and points
// 5-6, 6-7, 7-8 and 8-5. Squares meant to share nothing need first ids at least 4 apart.
host_square separate_square(int32_t face_id, double offset, int32_t first_id)
{
    host_square s;
    s.face_id = face_id;
    s.offset = offset;
    for (int k = 0; k < 4; ++k) {
        s.edge_ids[k] = first_id + k;
        s.points[k][0] = first_id + k;
        s.points[k][1] = first_id + (k + 1) % 4;
    }
    return s;
}

// Visits face by face, with both indices starting at 1. An edge id used by two faces is therefore
// visited once for each of its handles.
void for_each_handle(norvane_cad *cad, const std::function<void(norvane_cad_face *, norvane_cad_edge *)> &visit)
{
    int32_t faces = 0;
    norvane_cad_get_face_count(cad, &faces);
    for (int32_t f = 1; f <= faces; ++f) {
        norvane_cad_face *face = nullptr;
        int32_t edges = 0;
        norvane_cad_get_face(cad, f, &face);
        norvane_cad_face_get_edge_count(face, &edges);
        for (int32_t e = 1; e <= edges; ++e) {
            norvane_cad_edge *edge = nullptr;
            norvane_cad_face_get_edge(face, e, &edge);
            visit(face, edge);
        }
    }
}

}  // namespace nvtest
