// Rediscretization of the region of an edge record's polyline next to one of
// its ends, after a cut or a trim left that end with a long segment or with
// points crowded against it.
#include <cmath>
#include <cstring>

#include "cadprep/model/velkor_curves.h"
#include "common/geom.h"
#include "common/vec3.h"
#include "norvane/alloc.h"

namespace {

// The near-end distance (fraction of the larger of the face's diagonal and
// the model size); the merge tolerances (fractions of the smaller of both,
// and of the face's uv diagonal).
constexpr double kNearFraction = 1e-3;
constexpr double kMergeFraction = 1e-5;
// A region with this many points already is fine.
constexpr int32_t kFineRegion = 4;
// Room added to the polyline, and the first room of the work stack.
constexpr int32_t kExtraRoom = 10;
constexpr int32_t kStackRoom = 20;
constexpr double kSearchLo = 0.3, kSearchMid = 0.5, kSearchHi = 0.7;

double square(double x) { return x * x; }

// A growable array of points from the allocation library.
struct point_buffer {
    velkor_point *data = nullptr;
    int32_t count = 0, capacity = 0;

    point_buffer() = default;
    point_buffer(const point_buffer &) = delete;
    point_buffer &operator=(const point_buffer &) = delete;
    ~point_buffer() { norvane_free(data); }

    bool reserve(int32_t n)
    {
        if (n <= capacity) return true;
        auto *grown = static_cast<velkor_point *>(norvane_realloc(data, static_cast<size_t>(n) * sizeof(velkor_point)));
        if (!grown) return false;
        data = grown;
        capacity = n;
        return true;
    }
    velkor_point *release()
    {
        velkor_point *out = data;
        data = nullptr;
        count = capacity = 0;
        return out;
    }
};

bool push(point_buffer &stack, const velkor_point &p)
{
    if (stack.count == stack.capacity && !stack.reserve(stack.capacity + stack.capacity / 2)) return false;
    stack.data[stack.count++] = p;
    return true;
}

double uv_length(const velkor_edge *edge)
{
    double length = 0;
    for (int32_t i = edge->first + 1; i <= edge->last; ++i)
        length += std::sqrt(square(edge->points[i].uv[0] - edge->points[i - 1].uv[0]) +
                            square(edge->points[i].uv[1] - edge->points[i - 1].uv[1]));
    return length;
}

// The mean of two points in all six coordinates.
velkor_point midpoint(const velkor_point &a, const velkor_point &b)
{
    velkor_point m;
    m.t = (a.t + b.t) / 2;
    for (int k = 0; k < 2; ++k) m.uv[k] = (a.uv[k] + b.uv[k]) / 2;
    for (int k = 0; k < 3; ++k) m.xyz[k] = (a.xyz[k] + b.xyz[k]) / 2;
    return m;
}

struct rebuild {
    velkor_edge *edge;
    double near2;  // D^2
    double merge_xyz, merge_uv;
    double h;      // (L / 2)^2
    velkor_point p_first, p_last;
};

// Rebuilds the points after out.data[w] up to the points of the stack;
// false when memory runs out.  w ends at the last point written.
bool rebuild_region(const rebuild &r, point_buffer &out, int32_t *w_io, point_buffer &stack)
{
    int32_t w = *w_io, written = 0;
    double deviation_xyz = 0, deviation_uv = 0;
    bool settled = false;
    velkor_edge *edge = r.edge;
    const bool linear = (edge->flags & VELKOR_EDGE_NOT_ON_CURVE) != 0;
    while (stack.count > 0) {
        const velkor_point cur = out.data[w];
        const velkor_point top = stack.data[stack.count - 1];
        bool settle = true;
        if (!settled && velkor_segment_needs_split(&cur, &top, r.h, edge)) {
            velkor_point m;
            if (linear) {
                settle = cur.t == top.t;
                m = midpoint(cur, top);
            } else {
                settle = velkor_relax_precision_locally(edge, &cur, &top, &m, kSearchLo, kSearchMid, kSearchHi) == 0;
            }
            if (!settle && !push(stack, m)) return false;
        }
        settled = settle;
        if (!settle) continue;
        bool after = written < 2 || vec3_dist2(top.xyz, r.p_first.xyz) < r.near2 ||
                     vec3_dist2(cur.xyz, r.p_last.xyz) < r.near2;
        if (!after) {
            const velkor_point &before = out.data[w - 1];
            double s;
            deviation_xyz += point_segment_dist2_3d(cur.xyz, top.xyz, before.xyz, &s);
            if (deviation_xyz <= r.merge_xyz) deviation_uv += point_segment_dist2_2d(cur.uv, top.uv, before.uv, &s);
            after = !(deviation_xyz <= r.merge_xyz && deviation_uv <= r.merge_uv);
        }
        if (after) {
            ++written;
            ++w;
            deviation_xyz = deviation_uv = 0;
            if (w >= out.capacity && !out.reserve(2 * out.capacity)) return false;
        }
        out.data[w] = top;
        --stack.count;
    }
    *w_io = w;
    return true;
}

void set_first_piece(velkor_edge *edge)
{
    if (edge->piece_count > 0) {
        edge->pieces[0].first = edge->first;
        edge->pieces[0].last = edge->last;
    }
}

}  // namespace

int velkor_rediscretize_edge(velkor_edge *edge, int32_t end)
{
    const int32_t first = edge->first, last = edge->last;
    if (last <= first) return 0;
    const velkor_face *face = edge->face;
    const double size = face->model->size;
    rebuild r = {};
    r.edge = edge;
    r.near2 = square(kNearFraction * std::fmax(face->xyz_size, size));
    r.merge_xyz = square(std::fmin(face->xyz_size, size) * kMergeFraction);
    r.merge_uv = square(face->uv_size * kMergeFraction);
    const bool linear = (edge->flags & VELKOR_EDGE_NOT_ON_CURVE) != 0;

    // The first point clearly away from the end.
    int32_t j;
    if (end == 0) {
        j = first + 1;
        while (j < last && vec3_dist2(edge->points[j].xyz, edge->points[first].xyz) < r.near2) ++j;
        if (j - first >= kFineRegion) return 0;
    } else {
        j = last - 1;
        while (j > first && vec3_dist2(edge->points[j].xyz, edge->points[last].xyz) < r.near2) --j;
        if (last - j >= kFineRegion) return 0;
    }
    if ((end == 0 ? j == last : j == first) && !linear) {
        const int status = velkor_discretize_edge(edge, edge->points[first].t, edge->points[last].t);
        return status == -5 ? -5 : 0;
    }

    r.p_first = edge->points[first];
    r.p_last = edge->points[last];
    r.h = square(uv_length(edge) / 2);
    point_buffer out, stack;
    if (!out.reserve(edge->point_capacity + kExtraRoom) || !stack.reserve(kStackRoom)) return -5;
    int32_t w;
    if (end == 0) {
        out.data[0] = edge->points[first];
        w = 0;
        stack.data[stack.count++] = edge->points[j];
    } else {
        std::memcpy(out.data, edge->points, static_cast<size_t>(j + 1) * sizeof(velkor_point));
        w = j;
        stack.data[stack.count++] = edge->points[last];
    }
    if (!rebuild_region(r, out, &w, stack)) return -5;
    if (end == 0) {
        const int32_t rest = last - j;
        if (!out.reserve(w + 1 + rest)) return -5;
        std::memcpy(out.data + w + 1, edge->points + j + 1, static_cast<size_t>(rest) * sizeof(velkor_point));
        w += rest;
        edge->first = 0;
    }
    // The block keeps its room past the last point: shrinking it in place
    // would hand the tail back to the allocator, which, when the block ends
    // the heap, returns that memory to the system only to ask for it again
    // at the next edge.
    const int32_t count = w + 1;
    norvane_free(edge->points);
    edge->points = out.release();
    edge->last = w;
    edge->point_capacity = count;
    set_first_piece(edge);
    return 0;
}
