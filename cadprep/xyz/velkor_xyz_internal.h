// Small helpers shared by the files of the xyz topology operators
// (velkor_xyz.h): the sewing tolerance, the status-mark test, free curves
// and the point classes of record ends.
#ifndef NORVANE_CADPREP_VELKOR_XYZ_INTERNAL_H
#define NORVANE_CADPREP_VELKOR_XYZ_INTERNAL_H

#include <cstdint>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"

namespace velkor_xyz {

// The session's absolute sewing tolerance (0 without a session).
inline double sewing_tolerance(const velkor_model *model)
{
    return model->session ? model->session->options.sewing_tolerance : 0.0;
}

inline bool verbose(const velkor_model *model, int32_t level) { return velkor_verbose(model->session, level); }

// Whether required entities are respected (`required_entities` "respect").
inline bool respecting_required(const velkor_model *model)
{
    return model->session && (model->session->options.entity_flags & VELKOR_ENTITY_REQUIRED_RESPECT);
}

// A class is treated when its mark asks for a retry, or when it is neither
// done in this call nor carries a bit of the caller's skip mask.
inline bool mark_allows(uint32_t mark, uint32_t skip_mask)
{
    return (mark & VELKOR_CLASS_RETRY) || !(mark & (VELKOR_CLASS_DONE | skip_mask));
}

// Neither removed nor degenerated.
inline bool sound(const velkor_edge *edge)
{
    return edge && !(edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_DEGENERATED));
}

// The live record count of the record's curve (0 without a class).
inline int32_t live_faces(const velkor_model *model, const velkor_edge *edge)
{
    const velkor_curve_class *c = velkor_curve_class_of(model, edge->curve_id);
    return c ? c->live_face_count : 0;
}

// A free curve: its class counts exactly one live record.
inline bool free_curve(const velkor_model *model, const velkor_edge *edge) { return live_faces(model, edge) == 1; }

// The point class of one end (0 start, 1 end) of an edge record.
inline velkor_point_class *end_class(const velkor_model *model, const velkor_edge *edge, int end)
{
    return velkor_point_class_of(model, end == 0 ? edge->start_point_id : edge->end_point_id);
}

inline const velkor_point &end_point(const velkor_edge *edge, int end)
{
    return edge->points[end == 0 ? edge->first : edge->last];
}

// Both ends of a and b in the same two point classes, in either order.
inline bool same_end_classes(const velkor_model *model, const velkor_edge *a, const velkor_edge *b)
{
    const velkor_point_class *a0 = end_class(model, a, 0), *a1 = end_class(model, a, 1);
    const velkor_point_class *b0 = end_class(model, b, 0), *b1 = end_class(model, b, 1);
    return (a0 == b0 && a1 == b1) || (a0 == b1 && a1 == b0);
}

// A block of records from the allocation library that grows on demand and
// is freed with its owner: the candidate lists of the operators.
template <class T>
struct record_buffer {
    T *data = nullptr;
    int32_t room = 0, count = 0;

    record_buffer() = default;
    record_buffer(const record_buffer &) = delete;
    record_buffer &operator=(const record_buffer &) = delete;
    ~record_buffer() { norvane_free(data); }

    // Room for n records (n >= 1), the records kept; false when memory runs
    // out (the block is then as it was).
    bool reserve(int32_t n)
    {
        if (n <= room) return true;
        void *grown = norvane_realloc(data, static_cast<size_t>(n) * sizeof(T));
        if (!grown) return false;
        data = static_cast<T *>(grown);
        room = n;
        return true;
    }
    T &operator[](int32_t i) { return data[i]; }
    const T &operator[](int32_t i) const { return data[i]; }
};

}  // namespace velkor_xyz

#endif
