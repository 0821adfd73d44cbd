/*
 * Divides surface area by the area of the triangle that the local size asks for, sums this over
 * the faces, and compares the sum with a limit. driver_check_element_estimate starts the count,
 * driver_estimate_element_count adds up the faces, and face_estimate keeps only the grid points
 * that inside_boundary accepts. The uv box of each face and the support vertices of its edges must
 * be set beforehand, since both the samples and the trimming test come from them.
 */
#include "driver/element_estimate.h"

#include <cmath>

#include "common/vec3.h"
#include "process/process_cad.h"
#include "sizing/curvature.h"
#include "sizing/face_size.h"

namespace {

// The area of the equilateral triangle of side 1.
constexpr double EQUILATERAL_AREA = 0.4330127018922193;

// Whether uv lies inside the face's boundary polylines (the support
// vertices of its edges in uv), by the parity of the crossings of the ray
// from uv towards +u: no orientation of the loops is needed.
bool inside_boundary(const process_face *face, const double uv[2])
{
    bool inside = false;
    for (int32_t p = 0; p < face->edge_count; ++p) {
        const process_face_edge *edge = face->edges[p];
        if (!edge || !edge->support_uv) continue;
        for (int32_t k = 0; k + 1 < edge->support_count; ++k) {
            const double *a = edge->support_uv + 2 * k, *b = a + 2;
            // A segment counts only when exactly one end lies strictly above uv, so a vertex
            // shared by two segments is not counted twice. Horizontal segments are skipped too,
            // which keeps the division below away from zero.
            if ((a[1] > uv[1]) == (b[1] > uv[1])) continue;
            const double u = a[0] + (uv[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1]);
            if (u > uv[0]) inside = !inside;
        }
    }
    return inside;
}

double face_estimate(const process_face *face)
{
    const double du = face->uv_extent[0] / DRIVER_ESTIMATE_SAMPLES;
    const double dv = face->uv_extent[1] / DRIVER_ESTIMATE_SAMPLES;
    double count = 0.0;
    for (int i = 0; i < DRIVER_ESTIMATE_SAMPLES; ++i) {
        for (int j = 0; j < DRIVER_ESTIMATE_SAMPLES; ++j) {
            const double uv[2] = {face->uv_min[0] + (i + 0.5) * du, face->uv_min[1] + (j + 0.5) * dv};
            if (!inside_boundary(face, uv)) continue;
            double xyz[3], su[3], sv[3], n[3];
            if (face_eval_clamped(face->face, uv, xyz, su, sv, nullptr, nullptr, nullptr) != 0) continue;
            vec3_cross(su, sv, n);
            const double area = vec3_norm(n) * du * dv;
            double h = 0.0;
            if (face_size_at(face, uv, xyz, &h) != 0 || !(h > 0.0)) continue;
            // A cell of area 1 with size 0.1 gives 1 / (0.433 * 0.01), about 231 elements.
            const double elements = area / (EQUILATERAL_AREA * h * h);
            // An overflowing quotient makes the count infinite, and it stays so through later
            // additions, so it exceeds any finite limit.
            if (std::isfinite(elements)) count += elements;
            else count = HUGE_VAL;
        }
    }
    return count;
}

}  // namespace

int driver_estimate_element_count(const tarnel_process_cad *model, double *count)
{
    *count = 0.0;
    if (!model || !model->process) return -1;
    for (int32_t f = 0; f < model->face_count; ++f) *count += face_estimate(model->faces[f]);
    return 0;
}

int driver_check_element_estimate(tarnel_process *process)
{
    const double limit = process->params->max_estimated_element_count;
    // Written as a negation so that a NaN limit also means no limit.
    if (!(limit > 0.0)) return 0;
    double count = 0.0;
    if (driver_estimate_element_count(process->cad_model, &count) != 0) return -1;
    if (count <= limit) return 0;
    tarnel_process_messagef(process, 0,
                            "Error : the sizes ask for about %.3g elements, more than max_estimated_element_count "
                            "(%.3g)\n",
                            count, limit);
    return -1;
}
