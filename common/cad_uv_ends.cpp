// Numbering of the (u, v) vertices of a face's loops.
#include "common/cad_uv_ends.h"

#include <algorithm>
#include <cmath>

#include "suite/nv_memory.h"

namespace {

struct uv_end {
    double uv[2];
    int32_t id;      // given id, 0 until numbered
    bool closed;     // its handle is closed
};

// Grows the box lo, hi by the point uv.
void take(double lo[2], double hi[2], const double uv[2])
{
    for (int c = 0; c < 2; ++c) {
        lo[c] = std::min(lo[c], uv[c]);
        hi[c] = std::max(hi[c], uv[c]);
    }
}

// Pcurve samples that give the box of a handle without support vertices.
constexpr int PCURVE_BOX_SAMPLES = 8;

// The two end points of a handle, its given ids and whether it is closed;
// its points go into the box lo, hi of the face's loops.
int read_handle_ends(norvane_cad_edge *edge, uv_end *start, uv_end *end, double lo[2], double hi[2])
{
    int status = norvane_cad_edge_get_uv_extremities(edge, &start->id, &end->id);
    if (status != NORVANE_STATUS_OK) return status;
    int32_t count = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    status = norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz);
    if (status != NORVANE_STATUS_OK) return status;
    if (count >= 2 && uv) {
        start->uv[0] = uv[0];
        start->uv[1] = uv[1];
        end->uv[0] = uv[2 * (count - 1)];
        end->uv[1] = uv[2 * (count - 1) + 1];
        for (int32_t i = 0; i < count; ++i) take(lo, hi, uv + 2 * i);
    } else {
        double tmin = 0.0, tmax = 0.0;
        status = norvane_cad_edge_get_range(edge, &tmin, &tmax);
        if (status == NORVANE_STATUS_OK) status = norvane_cad_edge_curve(edge, tmin, start->uv, nullptr, nullptr);
        if (status == NORVANE_STATUS_OK) status = norvane_cad_edge_curve(edge, tmax, end->uv, nullptr, nullptr);
        for (int i = 1; i < PCURVE_BOX_SAMPLES && status == NORVANE_STATUS_OK; ++i) {
            double point[2];
            status = norvane_cad_edge_curve(edge, tmin + (tmax - tmin) * i / PCURVE_BOX_SAMPLES, point, nullptr,
                                            nullptr);
            if (status == NORVANE_STATUS_OK) take(lo, hi, point);
        }
        if (status != NORVANE_STATUS_OK) return status;
        take(lo, hi, start->uv);
        take(lo, hi, end->uv);
    }
    int32_t closed_uv = 0, a = 0, b = 0;
    status = norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_CLOSED_UV, &closed_uv);
    if (status == NORVANE_STATUS_OK) status = norvane_cad_edge_get_extremities(edge, &a, &b);
    if (status != NORVANE_STATUS_OK) return status;
    start->closed = end->closed = closed_uv != 0 || (a != 0 && a == b);
    return NORVANE_STATUS_OK;
}

bool within(const uv_end &a, const uv_end &b, double tolerance)
{
    return std::fabs(a.uv[0] - b.uv[0]) <= tolerance && std::fabs(a.uv[1] - b.uv[1]) <= tolerance &&
           std::hypot(a.uv[0] - b.uv[0], a.uv[1] - b.uv[1]) <= tolerance;
}

}  // namespace

int cad_face_uv_ends(norvane_cad_face *face, int32_t edge_count, int32_t *ends)
{
    if (!face || edge_count < 0 || (edge_count > 0 && !ends)) return NORVANE_STATUS_ERROR;
    if (edge_count == 0) return NORVANE_STATUS_OK;
    const int32_t n = 2 * edge_count;
    nv_scratch<uv_end> end(static_cast<size_t>(n));
    nv_scratch<int32_t> order(static_cast<size_t>(n));
    if (!end.ok() || !order.ok()) return NORVANE_STATUS_NOMEM;

    bool all_given = true;
    int32_t lowest = 0;
    double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
    for (int32_t k = 0; k < edge_count; ++k) {
        norvane_cad_edge *edge = nullptr;
        int status = norvane_cad_face_get_edge(face, k + 1, &edge);
        if (status == NORVANE_STATUS_OK) status = read_handle_ends(edge, &end[2 * k], &end[2 * k + 1], lo, hi);
        if (status != NORVANE_STATUS_OK) return status;
        for (int i = 2 * k; i < 2 * k + 2; ++i) {
            if (end[i].id == 0) all_given = false;
            lowest = std::min(lowest, end[i].id);
        }
    }
    if (!all_given) {
        const double tolerance = CAD_UV_END_TOLERANCE_RELATIVE * std::hypot(hi[0] - lo[0], hi[1] - lo[1]);
        // The ends sorted by u: the candidates of an end lie in a window of
        // width 2 tolerance around its u.
        for (int32_t i = 0; i < n; ++i) order[i] = i;
        std::sort(order.data(), order.data() + n, [&](int32_t a, int32_t b) {
            return end[a].uv[0] < end[b].uv[0] || (end[a].uv[0] == end[b].uv[0] && a < b);
        });
        nv_scratch<int32_t> rank(static_cast<size_t>(n));
        if (!rank.ok()) return NORVANE_STATUS_NOMEM;
        for (int32_t r = 0; r < n; ++r) rank[order[r]] = r;
        int32_t next = lowest - 1;
        for (int32_t i = 0; i < n; ++i) {
            if (end[i].id != 0) continue;
            // The first end in handle order within the tolerance that has an
            // id: given ones, and the ones numbered before this one.
            int32_t best = -1;
            auto consider = [&](int32_t j) {
                if (j == i || end[j].id == 0 || !within(end[i], end[j], tolerance)) return;
                if (j / 2 == i / 2 && !end[i].closed) return;
                if (best < 0 || j < best) best = j;
            };
            for (int32_t r = rank[i] - 1; r >= 0 && end[order[r]].uv[0] >= end[i].uv[0] - tolerance; --r)
                consider(order[r]);
            for (int32_t r = rank[i] + 1; r < n && end[order[r]].uv[0] <= end[i].uv[0] + tolerance; ++r)
                consider(order[r]);
            end[i].id = best >= 0 ? end[best].id : next--;
        }
    }
    for (int32_t i = 0; i < n; ++i) ends[i] = end[i].id;
    return NORVANE_STATUS_OK;
}
