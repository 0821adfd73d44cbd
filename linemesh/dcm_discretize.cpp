// Edge discretization: segment counts from the size integrals, points at
// equal steps of the integral, and the import of the discretizations that a
// discrete CAD model gives.  Every insertion is a group split, so all faces of
// a CAD edge receive the same points.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "linemesh/dcm.h"
#include "linemesh/dcm_internal.h"
#include "norvane/alloc.h"
#include "norvane/status.h"
#include "suite/nv_memory.h"
#include "common/vec3.h"

namespace {

// Segments asked for by an integral x: truncated, one more when the
// fraction is above 0.5 or when `round_up` holds.
int32_t segments_from_integral(double x, bool round_up)
{
    if (!(x > 0.0)) return round_up ? 1 : 0;
    int32_t n = static_cast<int32_t>(x);
    if (x - n > 0.5 || round_up) ++n;
    return n;
}

// Applies `flag` to the face edges of every member of a segment's group.
void flag_group(dcm_segment *segment, int32_t flag)
{
    if (!segment) return;
    if (!segment->group) {
        if (segment->face_edge) segment->face_edge->flags |= flag;
        return;
    }
    for (int32_t i = 0; i < segment->group_count; ++i)
        if (segment->group[i] && segment->group[i]->face_edge) segment->group[i]->face_edge->flags |= flag;
}

int mark_two_segment_edges(dcm_context *context)
{
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        if (face->edge_count <= 0) continue;
        if (face->edge_count == 2) {
            const int32_t *a = face->edges[0].uv_extremities, *b = face->edges[1].uv_extremities;
            if ((a[0] == b[0] && a[1] == b[1]) || (a[0] == b[1] && a[1] == b[0])) {
                flag_group(face->edges[0].first_segment, DCM_EDGE_TWO_SEGMENTS_MIN);
                flag_group(face->edges[1].first_segment, DCM_EDGE_TWO_SEGMENTS_MIN);
            }
            continue;
        }
        pair_map *pairs = pair_map_new(2 * face->edge_count + 1, face->edge_count);
        if (!pairs) return NORVANE_STATUS_NOMEM;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const int32_t *x = face->edges[e].uv_extremities;
            const int32_t key[2] = {std::min(x[0], x[1]), std::max(x[0], x[1])};
            const int32_t *present = pair_map_find(pairs, key);
            if (present) {
                flag_group(face->edges[*present].first_segment, DCM_EDGE_TWO_SEGMENTS_MIN);
                flag_group(face->edges[e].first_segment, DCM_EDGE_TWO_SEGMENTS_MIN);
                continue;
            }
            const int32_t entry = pair_hash_insert(pairs->table, key);
            if (!entry ||
                (pairs->table->capacity > pairs->capacity && pair_map_resize(pairs, pairs->table->capacity) != 0)) {
                pair_map_free(pairs);
                return NORVANE_STATUS_NOMEM;
            }
            pairs->values[entry] = e;
        }
        pair_map_free(pairs);
    }
    return NORVANE_STATUS_OK;
}

bool is_closed(const int32_t extremities[2]) { return extremities[0] == extremities[1]; }

// Twice a segment count, kept within the int range.
int32_t doubled(int32_t n) { return static_cast<int32_t>(std::min<int64_t>(2 * static_cast<int64_t>(n), INT32_MAX)); }

// Points at equal steps of a size integral along one chain, each inserted by
// a group split of the current segment.
int subdivide(dcm_segment *current, int32_t N, int32_t count, const double *P, const double *I, const double *s,
              int32_t support_count, bool classic)
{
    if (N < 2 || count < 2 || !P || !I || !current) return NORVANE_STATUS_OK;
    const double step = I[count - 1] / N;
    int32_t j = 1, m = 0;
    double previous = 0.0;
    for (int32_t k = 1; k < N; ++k) {
        const double target = k * step;
        while (j < count - 1 && I[j] < target) ++j;
        const double span = I[j] - I[j - 1];
        double f = span != 0.0 ? (I[j] - target) / span : 0.0;  // a flat integral: fraction 0
        f = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
        const double p = P[j] - (P[j] - P[j - 1]) * f;
        while (m < support_count && s[m] < p) ++m;
        if (m >= support_count) return NORVANE_STATUS_OK;  // beyond the last support vertex
        dcm_segment *created = nullptr;
        const int status = dcm_split_group_variant(current, p - previous, &created, classic);
        if (status != 0) return status;
        if (!created) return NORVANE_STATUS_OK;
        current = created;
        previous = p;
    }
    return NORVANE_STATUS_OK;
}

int subdivide_face_edge(dcm_face_edge *edge, dcm_segment *first, bool classic)
{
    if (!edge || !first) return NORVANE_STATUS_ERROR;
    const dcm_context *context = edge->face->context;
    const bool closed = is_closed(edge->extremities) && !(edge->flags & DCM_EDGE_DEGENERATE);
    int32_t N;
    if (!classic && edge->required_point_count > 0) {
        N = closed ? edge->required_point_count : edge->required_point_count - 1;
    } else {
        N = edge->segment_count_final;
        if (closed) N = std::max(N, 3);
        if (edge->flags & DCM_EDGE_TWO_SEGMENTS_MIN) N = std::max(N, 2);
        if (dcm_element_type_is(context, "q1.1")) N = doubled(N);
    }
    return subdivide(first, N, edge->size_integral_count, edge->size_positions, edge->size_integral,
                     edge->support_s_xyz, edge->support_count, classic);
}

int subdivide_wire(dcm_wire *wire, bool classic)
{
    if (!wire) return NORVANE_STATUS_ERROR;
    const dcm_context *context = wire->context;
    const bool closed = is_closed(wire->extremities) && !(wire->flags & DCM_WIRE_DEGENERATE);
    int32_t N;
    if (!classic && wire->required_point_count > 0) {
        N = closed ? wire->required_point_count : wire->required_point_count - 1;
    } else {
        N = wire->segment_target;
        if (closed) N = std::max(N, 3);
        if (dcm_element_type_is(context, "q1.1")) N = doubled(N);
    }
    return subdivide(wire->first_segment, N, wire->size_integral_count, wire->size_positions, wire->size_integral,
                     wire->support_s_xyz, wire->support_count, classic);
}

// The imported vertex range: 2 .. n - 1, from 1 with property 2, to n with 4.
void import_range(int32_t n, int32_t start_ghost, int32_t end_ghost, int32_t *first, int32_t *last)
{
    *first = start_ghost ? 1 : 2;
    *last = end_ghost ? n : n - 1;
}

// Splits along a support polyline at the given vertices (t, xyz).
struct import_cursor {
    dcm_segment *current;
    int32_t j;
    double previous;
};

int import_vertex(import_cursor *cursor, double t, const double xyz[3], const double *support_t,
                  const double *support_xyz, const double *s, int32_t support_count, bool classic)
{
    if (!cursor->current) return NORVANE_STATUS_OK;
    while (cursor->j < support_count - 1 && t > support_t[cursor->j]) ++cursor->j;
    const int32_t j = cursor->j;
    const double a = s[j - 1] + vec3_dist(xyz, support_xyz + 3 * (j - 1));
    dcm_segment *created = nullptr;
    const int status = dcm_split_group_variant(cursor->current, a - cursor->previous, &created, classic);
    if (status != 0) return status;
    cursor->current = created;
    cursor->previous = a;
    return NORVANE_STATUS_OK;
}

// Imports the given discretization of an owner (a face edge or a wire, both
// with a support polyline and a first segment); `count`, `property` and
// `coordinates` read the given record.
template <class Owner, class Given, class Count, class Property, class Coordinates>
int import_given(const Owner *owner, Given *given, bool classic, Count count, Property property,
                 Coordinates coordinates)
{
    int32_t n = 0, start_ghost = 0, end_ghost = 0;
    int status = count(given, &n);
    if (status == 0) status = property(given, NORVANE_DCAD_PROPERTY_START_GHOST, &start_ghost);
    if (status == 0) status = property(given, NORVANE_DCAD_PROPERTY_END_GHOST, &end_ghost);
    if (status != 0 || n <= 0) return status;
    int32_t first = 0, last = 0;
    import_range(n, start_ghost, end_ghost, &first, &last);
    import_cursor cursor = {owner->first_segment, 1, 0.0};
    for (int32_t v = first; v <= last && status == 0; ++v) {
        double t = 0.0, xyz[3] = {0.0, 0.0, 0.0};
        status = coordinates(given, v, &t, xyz);
        if (status == 0)
            status = import_vertex(&cursor, t, xyz, owner->support_t, owner->support_xyz, owner->support_s_xyz,
                                   owner->support_count, classic);
    }
    return status;
}

int import_edge(dcm_face_edge *edge, bool classic)
{
    if (!edge) return NORVANE_STATUS_ERROR;
    dcm_context *context = edge->face->context;
    if (!context->dcad) return NORVANE_STATUS_ERROR;
    norvane_dcad_edge_discretization *given = nullptr;
    const int status = norvane_dcad_query_edge_discretization(context->dcad, edge->edge, &given);
    if (status != 0 || !given) return status;
    return import_given(edge, given, classic, norvane_dcad_edge_discretization_get_vertex_count,
                        norvane_dcad_edge_discretization_query_property,
                        [](norvane_dcad_edge_discretization *g, int32_t v, double *t, double xyz[3]) {
                            double uv[2] = {0.0, 0.0};
                            return norvane_dcad_edge_discretization_get_vertex_coordinates(g, v, t, uv, xyz);
                        });
}

int import_wire(dcm_wire *wire, bool classic)
{
    if (!wire) return NORVANE_STATUS_ERROR;
    dcm_context *context = wire->context;
    if (!context->dcad) return NORVANE_STATUS_ERROR;
    norvane_dcad_wire_discretization *given = nullptr;
    const int status = norvane_dcad_query_wire_discretization(context->dcad, wire->wire, &given);
    if (status != 0 || !given) return status;
    return import_given(wire, given, classic, norvane_dcad_wire_discretization_get_vertex_count,
                        norvane_dcad_wire_discretization_query_property,
                        norvane_dcad_wire_discretization_get_vertex_coordinates);
}

void set_direction(dcm_segment *segment)
{
    if (segment && segment->direction == 0) segment->direction = segment->orientation;
}

// Adds the CAD edge ids of every member of the group to the handled set.
bool add_group_ids(int_hash *handled, dcm_segment *first)
{
    if (!first->group) return int_hash_insert(handled, first->face_edge->id) != 0;
    for (int32_t i = 0; i < first->group_count; ++i) {
        dcm_segment *member = first->group[i];
        if (member && !int_hash_insert(handled, member->face_edge->id)) return false;
    }
    return true;
}

int discretize(dcm_context *context, bool classic)
{
    if (!context) return NORVANE_STATUS_ERROR;
    auto considered = [&](const dcm_face_edge *fe) {
        return fe->first_segment && (classic || (fe->flags & DCM_EDGE_ACTIVE));
    };
    // 1. Edges that need two segments.
    int status = 0;
    if (classic || context->run == 1) {
        status = mark_two_segment_edges(context);
        if (status != 0) return status;
    }
    const int32_t n = std::max(4 * context->face_count, 2);
    int_hash *handled = int_hash_new(n, n);
    if (!handled) return NORVANE_STATUS_NOMEM;
    nv_array<dcm_face_edge *> list = {};
    auto finish = [&](int result) {
        hash_free(handled);
        nv_array_free(&list);
        return result;
    };

    // 2. Given discretizations.
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        for (int32_t e = 0; e < face->edge_count; ++e) {
            dcm_face_edge *fe = &face->edges[e];
            if (!considered(fe)) continue;
            dcm_segment *first = fe->first_segment;
            set_direction(first);
            if ((fe->flags & DCM_EDGE_DEGENERATE) || !(fe->flags & DCM_EDGE_GIVEN_DISCRETIZATION)) continue;
            if (int_hash_find(handled, fe->id)) {
                dcm_messagef(context, 0, "Warning : two discretized edge for the same curve\n");
                continue;
            }
            if (!add_group_ids(handled, first)) return finish(NORVANE_STATUS_NOMEM);
            dcm_segment *reference = first;
            for (int32_t i = 0; first->group && i < first->group_count; ++i) set_direction(first->group[i]);
            if (first->group && first->group[0]) reference = first->group[0];
            status = import_edge(reference->face_edge, classic);
            if (status != 0) return finish(status);
        }
    }

    // 3. Segment counts from the integrals.
    const bool round_up = !classic && (context->round_up_point_counts != 0.0 || context->forced_max_size != 0.0);
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        for (int32_t e = 0; e < face->edge_count; ++e) {
            dcm_face_edge *fe = &face->edges[e];
            if (!considered(fe)) continue;
            dcm_segment *first = fe->first_segment;
            set_direction(first);
            if ((fe->flags & (DCM_EDGE_DEGENERATE | DCM_EDGE_GIVEN_DISCRETIZATION)) || !fe->size_positions ||
                !fe->size_integral || fe->size_integral_count < 1 || (first->flags & DCM_SEGMENT_ZERO_LENGTH) ||
                int_hash_find(handled, fe->id))
                continue;
            if (!add_group_ids(handled, first)) return finish(NORVANE_STATUS_NOMEM);
            const double x = fe->size_integral[fe->size_integral_count - 1];
            // A count rounded up from the largest integral would not fit
            // an int either.
            if (!classic && (x > 2147483647.0 || (round_up && x >= 2147483647.0))) {
                dcm_messagef(context, 4202, "WARNING: incoherent size specification\n");
                return finish(NORVANE_STATUS_ERROR);
            }
            int32_t target = segments_from_integral(x, round_up);
            if (is_closed(fe->extremities)) target = std::max(target, 3);
            if (fe->flags & DCM_EDGE_TWO_SEGMENTS_MIN) target = std::max(target, 2);
            fe->segment_target = target;
            if (!nv_array_push(&list, fe)) return finish(NORVANE_STATUS_NOMEM);
        }
    }

    // 4-5. Final counts and subdivisions.
    for (int32_t i = 0; i < list.count; ++i) list.items[i]->segment_count_final = list.items[i]->segment_target;
    for (int32_t i = 0; i < list.count; ++i) {
        status = subdivide_face_edge(list.items[i], list.items[i]->first_segment, classic);
        if (status != 0) return finish(status);
    }

    // 6. Wires.
    for (int32_t j = 0; j < context->wire_count; ++j) {
        dcm_wire *wire = &context->wires[j];
        if (!wire->first_segment || (!classic && !(wire->flags & DCM_WIRE_ACTIVE))) continue;
        const double x = (wire->size_integral && wire->size_integral_count > 0)
                             ? wire->size_integral[wire->size_integral_count - 1]
                             : 0.0;
        int32_t target = segments_from_integral(x, false);
        if (is_closed(wire->extremities) && !(wire->flags & DCM_WIRE_DEGENERATE)) target = std::max(target, 3);
        wire->segment_target = target;
        status = (wire->flags & DCM_WIRE_GIVEN_DISCRETIZATION) ? import_wire(wire, classic)
                                                                : subdivide_wire(wire, classic);
        if (status != 0) return finish(status);
    }
    return finish(NORVANE_STATUS_OK);
}

}  // namespace

int dcm_classic_discretize(dcm_context *context) { return discretize(context, true); }
int dcm_discretize(dcm_context *context) { return discretize(context, false); }
int dcm_classic_mark_two_segment_edges(dcm_context *context) { return context ? mark_two_segment_edges(context) : -1; }
int dcm_mark_two_segment_edges(dcm_context *context) { return context ? mark_two_segment_edges(context) : -1; }
int dcm_classic_subdivide_face_edge(dcm_face_edge *edge, dcm_segment *first) { return subdivide_face_edge(edge, first, true); }
int dcm_subdivide_face_edge(dcm_face_edge *edge, dcm_segment *first) { return subdivide_face_edge(edge, first, false); }
int dcm_classic_subdivide_wire(dcm_wire *wire) { return subdivide_wire(wire, true); }
int dcm_subdivide_wire(dcm_wire *wire) { return subdivide_wire(wire, false); }
int dcm_classic_import_edge(dcm_face_edge *edge) { return import_edge(edge, true); }
int dcm_import_edge(dcm_face_edge *edge) { return import_edge(edge, false); }
int dcm_classic_import_wire(dcm_wire *wire) { return import_wire(wire, true); }
int dcm_import_wire(dcm_wire *wire) { return import_wire(wire, false); }

void dcm_sort_face_edges_by_length(int32_t count, dcm_face_edge **edges)
{
    if (count < 2 || !edges) return;
    auto length = [](const dcm_face_edge *e) {
        return e->support_count > 0 && e->support_s_xyz ? e->support_s_xyz[e->support_count - 1] : 0.0;
    };
    auto less = [&](const dcm_face_edge *a, const dcm_face_edge *b) { return length(a) < length(b); };
    std::make_heap(edges, edges + count, less);
    std::sort_heap(edges, edges + count, less);
}
