// Helpers shared by the files of the UV stage: the session of a face, the
// surface's periodicity and range as the stage reads them, the two-bit fields
// of the flag words, and small distances.  Not part of the library's
// interface.
#ifndef NORVANE_CADPREP_VELKOR_UV_INTERNAL_H
#define NORVANE_CADPREP_VELKOR_UV_INTERNAL_H

#include <cmath>
#include <cstdint>

#include "cadprep/velkor.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_model.h"
#include "common/hash.h"
#include "norvane/cad.h"

namespace velkor_uv {

// Verbosity levels of the stage's lines.
constexpr int32_t kWarning = 5;
constexpr int32_t kReport = 10;
constexpr int32_t kInfo = 20;
constexpr int32_t kSteps = 50;
constexpr int32_t kDetail = 70;
constexpr int32_t kTrace = 100;

inline velkor_session *session_of(const velkor_face *face) { return face->model ? face->model->session : nullptr; }
inline bool verbose(const velkor_face *face, int32_t level) { return velkor_verbose(session_of(face), level); }
inline bool topology_flag(const velkor_face *face, uint32_t bit)
{
    const velkor_session *session = session_of(face);
    return session && (session->topology_flags & bit) != 0;
}

// The surface's periodicity: per direction (0 u, 1 v) its flag and period as
// the core library gives them; not periodic when the call fails.
struct periodicity {
    int32_t periodic[2] = {0, 0};
    double period[2] = {0.0, 0.0};
    // The period of a periodic direction, else 0.
    double effective(int k) const { return periodic[k] ? period[k] : 0.0; }
    bool any() const { return periodic[0] != 0 || periodic[1] != 0; }
};
inline int read_periodicity(const velkor_face *face, periodicity *p)
{
    *p = periodicity{};
    const int status = norvane_cad_face_get_surface_periodicity(face->cad_face, &p->periodic[0], &p->periodic[1],
                                                                &p->period[0], &p->period[1]);
    if (status != 0) *p = periodicity{};
    return status;
}

// The surface's parameter range: lo and hi per direction (0 u, 1 v); an
// unbounded side is +/-HUGE_VAL.  Both infinite when the call fails.
struct parameter_range {
    double lo[2] = {-HUGE_VAL, -HUGE_VAL};
    double hi[2] = {HUGE_VAL, HUGE_VAL};
};
inline int read_range(const velkor_face *face, parameter_range *r)
{
    *r = parameter_range{};
    double u[2], v[2];
    const int status = norvane_cad_face_get_surface_parametric_range(face->cad_face, u, v);
    if (status != 0) return status;
    r->lo[0] = u[0];
    r->hi[0] = u[1];
    r->lo[1] = v[0];
    r->hi[1] = v[1];
    return 0;
}

// The face's surface range as lo/hi per direction.
inline double srange_lo(const velkor_face *face, int k) { return k == 0 ? face->srange_umin : face->srange_vmin; }
inline double srange_hi(const velkor_face *face, int k) { return k == 0 ? face->srange_umax : face->srange_vmax; }

// Two-bit fields of a flag word at `shift`.
inline uint32_t field(uint32_t word, int shift) { return (word >> shift) & 0x3u; }
inline void set_field(uint32_t *word, int shift, uint32_t value)
{
    *word = (*word & ~(0x3u << shift)) | ((value & 0x3u) << shift);
}

// The four lines of the surface range, in the order umin, umax, vmin, vmax
// (direction line / 2, side line % 2): the shifts of their fields in a
// uv-point class, an edge record and an edge component.
constexpr int kLineCount = 4;
constexpr int kClassLineShift[kLineCount] = {1, 3, 5, 7};
constexpr int kEdgeLineShift[kLineCount] = {9, 11, 13, 15};
constexpr int kComponentLineShift[kLineCount] = {0, 2, 4, 6};
constexpr uint32_t kClassLineMarks = 0x1feu;

// Face flag fields of a side of the range, in the order umin, umax, vmin,
// vmax: touched by the face (degenerate side), and degenerate.
constexpr int kTouchedShift[kLineCount] = {6, 10, 8, 12};
constexpr int kDegenerateShift[kLineCount] = {14, 18, 16, 20};
constexpr uint32_t kTouchedFields = 0x3fc0u;
inline int line_of(int direction, int side) { return 2 * direction + side; }

// Where a record end's point is: its first point for end 0, its last for 1.
inline velkor_point &end_point(velkor_edge *edge, int end) { return edge->points[end == 0 ? edge->first : edge->last]; }
inline const velkor_point &end_point(const velkor_edge *edge, int end)
{
    return edge->points[end == 0 ? edge->first : edge->last];
}
inline int32_t end_uv_id(const velkor_edge *edge, int end) { return end == 0 ? edge->start_uv_id : edge->end_uv_id; }
inline int32_t end_point_id(const velkor_edge *edge, int end)
{
    return end == 0 ? edge->start_point_id : edge->end_point_id;
}

inline double dist2_2d(const double a[2], const double b[2])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]);
}
inline double dist2_3d(const double a[3], const double b[3])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

// A status that stops the stage: memory ran out.
constexpr int kNoMemory = -5;
inline bool out_of_memory(int status) { return status == kNoMemory; }
// A class merge's result as a status: -5 when it ran out of memory, else 0.
inline int merged(int32_t result) { return result < 0 ? kNoMemory : 0; }

// Releases an int_map when it goes out of scope.
struct map_owner {
    int_map *map;
    ~map_owner() { int_map_free(map); }
};

// Calls visit(edge, end, class) for both ends (start first) of every live
// record of the face that has a class there, in array order.
template <class Visit>
void for_each_live_end(velkor_face *face, Visit visit)
{
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge)) continue;
        for (int end = 0; end < 2; ++end)
            if (velkor_uv_point_class *c = velkor_uv_point_class_of(face, end_uv_id(edge, end))) visit(edge, end, c);
    }
}

// Calls visit(edge, index) for every record of the face that is neither
// removed nor an internal point, in array order (the count read once).
template <class Visit>
void for_each_curve(velkor_face *face, Visit visit)
{
    const int32_t n = face->edge_count;
    for (int32_t i = 0; i < n; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (velkor_edge_live(edge) && !(edge->flags & VELKOR_EDGE_INTERNAL_POINT)) visit(edge, i);
    }
}

}  // namespace velkor_uv

#endif
