// Building the line mesher context from the CAD model or the discrete CAD
// model (faces, face edges, wires, points, edge groups with their numbers and
// orientation), the classic variant's clear before a rebuild, and the
// default variant's reduction before a later pass.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/cad_uv_ends.h"
#include "common/parallel.h"
#include "linemesh/dcm.h"
#include "linemesh/dcm_internal.h"
#include "norvane/alloc.h"
#include "norvane/status.h"
#include "suite/nv_memory.h"
#include "common/vec3.h"

namespace {

// Distance in 2D or 3D, safe for coordinates near the limits of doubles.
double distance(const double *a, const double *b, int width)
{
    // The third coordinate is read only when width is 3, so a uv pair of two doubles can be passed
    // without reading past its end; its third difference is then plain 0.
    return vec3_length_of(a[0] - b[0], a[1] - b[1], width == 3 ? a[2] - b[2] : 0.0);
}

// The box starts inverted, low at plus infinity and high at minus infinity, so the first point
// added sets both bounds without a special case. A box that never received a point keeps low above
// high, which is what build tests to recognise an empty model.
void box_reset(double *lo, double *hi, int width)
{
    for (int c = 0; c < width; ++c) {
        lo[c] = HUGE_VAL;
        hi[c] = -HUGE_VAL;
    }
}

void box_add(double *lo, double *hi, const double *p, int width)
{
    for (int c = 0; c < width; ++c) {
        lo[c] = std::min(lo[c], p[c]);
        hi[c] = std::max(hi[c], p[c]);
    }
}

// Global vertex number of a CAD vertex id, numbering a new id; 0 when memory
// runs out.  *is_new tells whether the id was new.
int32_t vertex_number(dcm_context *context, int32_t id, bool *is_new)
{
    int32_t number = 0;
    *is_new = false;
    // Numbers start at 1 and follow the order in which ids are first met, which leaves 0 free to
    // mean failure. An id already in the map returns its old number and leaves *is_new false.
    if (int_map_find(context->vertex_numbers, id, &number)) return number;
    number = context->vertex_count + 1;
    if (!int_map_set(context->vertex_numbers, id, number)) return 0;
    // The count moves only after the map has taken the id, so a failed insertion uses up no
    // number.
    context->vertex_count = number;
    *is_new = true;
    return number;
}

// Cumulative lengths of a polyline (width 2 or 3).
int cumulative(int32_t count, const double *v, int width, double **out)
{
    // Entry i holds the length from the first vertex to vertex i, so the last entry is the total.
    // The points (0,0), (3,4), (3,10) give 0, 5, 11. The count must be at least 1; the callers
    // here check for at least 2 vertices first.
    double *s = static_cast<double *>(norvane_malloc(static_cast<size_t>(count) * sizeof(double)));
    if (!s) return NORVANE_STATUS_NOMEM;
    s[0] = 0.0;
    for (int32_t i = 1; i < count; ++i) s[i] = s[i - 1] + distance(v + width * (i - 1), v + width * i, width);
    // The previous array is released only once the new one is complete, so when memory runs out
    // *out still points to what it held before.
    norvane_free(*out);
    *out = s;
    return NORVANE_STATUS_OK;
}

// Whether a support polyline has zero length: the classic variant looks at
// the first piece already, the default variant at the totals.
bool zero_length(const double *s_xyz, const double *s_uv, int32_t count, bool classic)
{
    // With cumulative lengths 0, 0, 4 the classic test reads entry 1 and reports zero length,
    // while the default test reads the total 4 and does not. The comparison is exact, so a tiny
    // but nonzero length passes. At least two entries are needed; wires pass a null s_uv and are
    // judged in space alone.
    const int32_t at = classic ? 1 : count - 1;
    return s_xyz[at] == 0.0 || (s_uv && s_uv[at] == 0.0);
}

// The face's boxes in uv and in space, and their diagonals, from its edges'
// supports.
void face_boxes(dcm_face *face)
{
    // The supports of all edges must be in place before this runs. Only support vertices count, so
    // a part of the surface that bulges beyond its border is not covered by the box.
    box_reset(face->uv_box_min, face->uv_box_max, 2);
    box_reset(face->box_min, face->box_max, 3);
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const dcm_face_edge *fe = &face->edges[i];
        for (int32_t v = 0; v < fe->support_count; ++v) {
            box_add(face->uv_box_min, face->uv_box_max, fe->support_uv + 2 * v, 2);
            box_add(face->box_min, face->box_max, fe->support_xyz + 3 * v, 3);
        }
    }
    face->uv_diagonal = distance(face->uv_box_min, face->uv_box_max, 2);
    face->diagonal = distance(face->box_min, face->box_max, 3);
}

// ---- The faces' own data, on the threads ----------------------------------------
//
// On a first build on several threads, each face first gets, on the threads,
// what depends on its CAD face alone: its edge records with their supports
// and cumulative lengths, the uv vertex ids of its edge ends and its boxes.
// The faces are then built in face order as before, without redoing that
// part.  A face whose CAD data does not give all of it keeps none of it and
// is built from nothing, which meets the same failure at the same place;
// memory running out there fails the build.

// Chunks of the faces' own data: a fixed cut of the faces, at most this many.
constexpr int32_t kMaxFaceChunks = 64;

// The uv vertex ids of the edge ends of every face made on the threads
// (owned; null: the face is built from nothing).
struct face_ends {
    int32_t **ends;
    int32_t count;
    ~face_ends()
    {
        // The count is set only after the outer array exists, and the loop also tests the array,
        // so an object that was never filled is destroyed without touching anything.
        for (int32_t f = 0; f < count && ends; ++f) norvane_free(ends[f]);
        norvane_free(ends);
    }
};

// Face f's own data: 0 when made, -5 when memory runs out, another status
// when the CAD face does not give all of it (nothing is kept then).
int face_own_data(dcm_context *context, int32_t f, int32_t **ends_out)
{
    dcm_face *face = &context->faces[f];
    norvane_cad_face *handle = nullptr;
    int32_t edge_count = 0;
    // Faces and edges are indexed from 0 in the context's arrays but from 1 in the CAD interface,
    // hence the + 1 here and in the other get calls.
    if (norvane_cad_get_face(context->cad, f + 1, &handle) != 0 ||
        norvane_cad_face_get_edge_count(handle, &edge_count) != 0 || edge_count <= 0)
        return NORVANE_STATUS_ERROR;
    // Supports first: the uv ends of an edge without one come from its curve.
    for (int32_t i = 0; i < edge_count; ++i) {
        // This pass only looks at the supports. It runs before the first allocation, so a face
        // with an unusable edge returns without cleanup and without having changed the face.
        norvane_cad_edge *edge = nullptr;
        int32_t count = 0;
        const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
        if (norvane_cad_face_get_edge(handle, i + 1, &edge) != 0 ||
            norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz) != 0 || count < 2 || !t || !uv || !xyz)
            return NORVANE_STATUS_ERROR;
    }
    int32_t *ends = static_cast<int32_t *>(norvane_malloc(2 * static_cast<size_t>(edge_count) * sizeof(int32_t)));
    // The records are zeroed so that the cleanup below can go over every edge, including those the
    // loop did not reach before a failure.
    auto *edges = static_cast<dcm_face_edge *>(norvane_calloc(static_cast<size_t>(edge_count), sizeof(dcm_face_edge)));
    int status = ends && edges ? cad_face_uv_ends(handle, edge_count, ends) : NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < edge_count && status == 0; ++i) {
        dcm_face_edge *fe = &edges[i];
        status = norvane_cad_face_get_edge(handle, i + 1, &fe->edge);
        if (status == 0)
            status = norvane_cad_edge_get_support_vertices(fe->edge, &fe->support_count, &fe->support_t,
                                                           &fe->support_uv, &fe->support_xyz);
        if (status == 0) status = cumulative(fe->support_count, fe->support_xyz, 3, &fe->support_s_xyz);
        if (status == 0) status = cumulative(fe->support_count, fe->support_uv, 2, &fe->support_s_uv);
    }
    // Everything so far lives in local arrays, so a failure releases them and leaves the face
    // untouched.
    if (status != 0) {
        for (int32_t i = 0; i < edge_count && edges; ++i) {
            norvane_free(edges[i].support_s_xyz);
            norvane_free(edges[i].support_s_uv);
        }
        norvane_free(edges);
        norvane_free(ends);
        // Only running out of memory keeps its own status. Any other failure becomes the general
        // error, which own_data_range passes over; build_face then repeats the calls for this face
        // and returns the status of the call that fails.
        return status == NORVANE_STATUS_NOMEM ? status : NORVANE_STATUS_ERROR;
    }
    // The face is written only after every step has succeeded. A non-null ends array therefore
    // tells build_face that the handle, edges, supports, lengths and boxes are all there. Each
    // call writes to face f and its own ends entry alone, which lets different ranges run at the
    // same time.
    face->face = handle;
    face->edges = edges;
    face->edge_count = edge_count;
    face_boxes(face);
    *ends_out = ends;
    return NORVANE_STATUS_OK;
}

// The faces of [begin, end): -5 when memory ran out for one of them.
int own_data_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *context = static_cast<dcm_context *>(static_cast<void **>(argument)[0]);
    auto *ends = static_cast<int32_t **>(static_cast<void **>(argument)[1]);
    int status = NORVANE_STATUS_OK;
    // A failure does not stop the range: the remaining faces are still tried, and the memory
    // status, once set, is not overwritten by later successes.
    for (int32_t f = begin; f < end; ++f)
        if (face_own_data(context, f, &ends[f]) == NORVANE_STATUS_NOMEM) status = NORVANE_STATUS_NOMEM;
    return status;
}

// The faces' own data on the context's threads; 0 or -5.  ends->ends stays
// null (every face built from nothing) on one thread.
int faces_own_data(dcm_context *context, face_ends *ends)
{
    const int32_t n = context->face_count;
    // With one thread or a single face there is nothing to share out, and build_face does the
    // whole work itself from null ends.
    if (context->thread_count < 2 || n < 2) return NORVANE_STATUS_OK;
    ends->ends = static_cast<int32_t **>(norvane_calloc(static_cast<size_t>(n), sizeof(int32_t *)));
    if (!ends->ends) return NORVANE_STATUS_NOMEM;
    ends->count = n;
    void *argument[2] = {context, ends->ends};
    // The cut into ranges is computed from the number of faces and not from the number of threads.
    return nv_parallel_ranges(context->thread_count, n, nv_chunk_count(n, 1, kMaxFaceChunks), own_data_range, argument);
}

// `own_ends`: the uv vertex ids of the face's edge ends when its own data
// was made on the threads (see face_own_data), else null.
int build_face(dcm_context *context, int32_t f, bool rebuild, bool classic, const int32_t *own_ends)
{
    // There are three ways through this function. A first build without own_ends reads everything
    // from the CAD face; a first build with own_ends skips the handle, edge array, supports,
    // lengths and boxes; a rebuild reuses the face's edge records with their ids and supports. All
    // three make the segments, points, edge uses and vertex numbers, and they share the twin step.
    dcm_face *face = &context->faces[f];
    int status = 0;
    norvane_cad_face *handle = face->face;
    if (!rebuild && !own_ends) {
        status = norvane_cad_get_face(context->cad, f + 1, &handle);
        if (status != 0) return status;
        face->face = handle;
    }
    // 1. The face's CAD points (the classic variant keeps their ids).
    if (!rebuild && classic) {
        int32_t point_count = 0;
        status = norvane_cad_face_get_point_count(handle, &point_count);
        if (status != 0) return status;
        for (int32_t i = 1; i <= point_count; ++i) {
            norvane_cad_point *point = nullptr;
            int32_t id = 0;
            status = norvane_cad_face_get_point(handle, i, &point);
            if (status == 0) status = norvane_cad_point_get_id(point, &id);
            if (status != 0) return status;
            // These ids let build_wire tell a vertex that belongs to a face from a free one, so
            // all faces have to be built before the first wire.
            if (!int_hash_insert(context->face_point_ids, id)) return NORVANE_STATUS_NOMEM;
        }
    }
    // 2. The edges.
    int32_t edge_count = 0;
    status = norvane_cad_face_get_edge_count(handle, &edge_count);
    if (status != 0) return status;
    // A face without edges is accepted. It gets no segments, is not marked valid here, and is left
    // out of the context box because its edge count is 0.
    if (edge_count <= 0) return NORVANE_STATUS_OK;
    // A rebuild writes into the existing edge records, so the CAD face must still have as many
    // edges as when they were made; otherwise the indices below would not fit the array.
    if (rebuild && (face->edge_count != edge_count || !face->edges)) return NORVANE_STATUS_ERROR;
    if (!rebuild && !own_ends) {
        face->edges = static_cast<dcm_face_edge *>(norvane_calloc(static_cast<size_t>(edge_count), sizeof(dcm_face_edge)));
        if (!face->edges) return NORVANE_STATUS_NOMEM;
        face->edge_count = edge_count;
    }
    // One segment per edge is made to start with, and segment i belongs to edge i until later
    // passes split or merge the chains.
    status = dcm_face_resize_segments(face, edge_count);
    if (status != 0) return status;
    face->segment_count = edge_count;
    // The (u, v) vertex ids of the edge ends, numbered where the host gave 0.
    nv_scratch<int32_t> own_uv_ends;
    const int32_t *uv_ends = own_ends;
    if (!uv_ends) {
        if (!own_uv_ends.allocate(2 * static_cast<size_t>(edge_count))) return NORVANE_STATUS_NOMEM;
        status = cad_face_uv_ends(handle, edge_count, own_uv_ends.data());
        if (status != 0) return status;
        uv_ends = own_uv_ends.data();
    }
    // This map turns the uv vertex ids into numbers 1, 2, 3 within this face. It has room for two
    // distinct ids per edge, the largest number the ends can supply.
    int_map *uv_numbers = int_map_new(2 * edge_count, 2 * edge_count);
    if (!uv_numbers) return NORVANE_STATUS_NOMEM;
    bool found_zero_length = false;

    for (int32_t i = 0; i < edge_count && status == 0; ++i) {
        dcm_face_edge *fe = &face->edges[i];
        // 3. Handle, id, use, extremities, degenerate flag, support.
        norvane_cad_edge *edge = fe->edge;
        int32_t id = fe->id;
        if (!rebuild) {
            status = norvane_cad_face_get_edge(handle, i + 1, &edge);
            if (status == 0) status = norvane_cad_edge_get_id(edge, &id);
            if (status != 0) break;
        }
        const int32_t use[2] = {f, i};
        // The table is keyed by the CAD edge id, and its values are pairs of face index and edge
        // index, both from 0. An edge with id 17 that is the third edge of face 0 and the first of
        // face 4 ends up with the uses (0, 2) and (4, 0). build_edge_groups turns each such list
        // into one group.
        if (!pair_multimap_insert(context->edge_uses, &id, use)) {
            status = NORVANE_STATUS_NOMEM;
            break;
        }
        dcm_segment *segment = face->segments[i];
        fe->first_segment = segment;
        fe->edge = edge;
        fe->face = face;
        fe->id = id;
        int32_t degenerated = 0;
        fe->uv_extremities[0] = uv_ends[2 * i];
        fe->uv_extremities[1] = uv_ends[2 * i + 1];
        status = norvane_cad_edge_get_extremities(edge, &fe->extremities[0], &fe->extremities[1]);
        if (status == 0) status = norvane_cad_edge_get_degenerated(edge, &degenerated);
        if (status != 0) break;
        if (degenerated)
            fe->flags |= DCM_EDGE_DEGENERATE;
        else
            fe->flags &= ~DCM_EDGE_DEGENERATE;
        // Room is reserved before any pointer into the point array is taken, because reserving may
        // move the array. Segments refer to their points by index for the same reason.
        if (dcm_classic_reserve_points(context, 5) != 0) {
            status = NORVANE_STATUS_NOMEM;
            break;
        }
        if (!rebuild && !own_ends) {
            int32_t count = 0;
            const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
            status = norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz);
            if (status != 0) break;
            if (count < 2 || !t || !uv || !xyz) {
                status = NORVANE_STATUS_ERROR;
                break;
            }
            // The support arrays are kept by pointer, not copied, so they must stay readable for
            // as long as the context uses the edge. Only the cumulative lengths computed below are
            // the edge's own.
            fe->support_count = count;
            fe->support_t = t;
            fe->support_uv = uv;
            fe->support_xyz = xyz;
        }
        // 4. The first segment and the coorientation.
        segment->face_edge = fe;
        segment->wire = nullptr;
        segment->edge_index = i;
        // The two indices lie just past the current count. The count itself moves only after both
        // points are filled in, so leaving the loop early adds no half-written points.
        segment->point_a = context->point_count;
        segment->point_b = context->point_count + 1;
        int32_t coorientation = 0;
        status = norvane_cad_edge_get_coorientation(edge, &coorientation);
        if (status != 0) break;
        // Any value other than 1 and -1 is treated as unknown and stored as 0, which is the mark
        // orient_edge_groups looks for when it works out an orientation from the geometry.
        if (coorientation != 1 && coorientation != -1) coorientation = 0;
        segment->orientation = coorientation;
        fe->coorientation = coorientation;
        // 5. Cumulative lengths and the zero-length test.
        const int32_t n = fe->support_count;
        if (!rebuild && !own_ends) {
            status = cumulative(n, fe->support_xyz, 3, &fe->support_s_xyz);
            if (status == 0) status = cumulative(n, fe->support_uv, 2, &fe->support_s_uv);
            if (status != 0) break;
        }
        // A degenerate edge is expected to shrink to a point in space, so it is exempt. Any other
        // edge of zero length, in space or in uv, marks its segment and later costs the face its
        // valid flag.
        if (!degenerated && zero_length(fe->support_s_xyz, fe->support_s_uv, n, classic)) {
            segment->flags |= DCM_SEGMENT_ZERO_LENGTH;
            found_zero_length = true;
        }
        // 6. The two end points.
        segment->length = fe->support_s_xyz[n - 1];
        fe->point_count = 2;
        for (int end = 0; end < 2; ++end) {
            const int32_t v = end == 0 ? 0 : n - 1;
            dcm_point *p = &context->points[context->point_count + end];
            // The reserved storage may hold old contents, so the point is cleared first; fields
            // not set below, such as the flags, then start at zero.
            std::memset(static_cast<void *>(p), 0, sizeof *p);
            p->t = fe->support_t[v];
            p->uv[0] = fe->support_uv[2 * v];
            p->uv[1] = fe->support_uv[2 * v + 1];
            for (int c = 0; c < 3; ++c) p->xyz[c] = fe->support_xyz[3 * v + c];
            p->s_uv = fe->support_s_uv[v];
            p->s_xyz = fe->support_s_xyz[v];
            int32_t local = 0;
            // Local numbers follow the order of first meeting. A triangle whose edges have the uv
            // ends (7, 9), (9, 4), (4, 7) gets 7 as 1, 9 as 2 and 4 as 3, and so a uv vertex count
            // of 3.
            if (!int_map_find(uv_numbers, fe->uv_extremities[end], &local)) {
                local = face->uv_vertex_count + 1;
                if (!int_map_set(uv_numbers, fe->uv_extremities[end], local)) {
                    status = NORVANE_STATUS_NOMEM;
                    break;
                }
                face->uv_vertex_count = local;
            }
            p->face_vertex = local;
            bool is_new = false;
            // Here the CAD extremity is numbered over the whole context, unlike the face vertex
            // above. On a seam, two points can thus have different face vertices but the same
            // global vertex.
            p->vertex = vertex_number(context, fe->extremities[end], &is_new);
            if (p->vertex == 0) {
                status = NORVANE_STATUS_NOMEM;
                break;
            }
        }
        // The breaks above leave only the loop over the two ends. This one leaves the loop over
        // the edges before the unfinished points are counted.
        if (status != 0) break;
        context->point_count += 2;
        segment->support_first = 0;
        segment->support_last = n - 1;
        segment->next = nullptr;
        segment->prev = nullptr;
        segment->group_number = 0;
        // 7. A given discretization in the discrete model.
        fe->flags &= ~DCM_EDGE_GIVEN_DISCRETIZATION;
        if (context->dcad) {
            norvane_dcad_edge_discretization *given = nullptr;
            status = norvane_dcad_query_edge_discretization(context->dcad, edge, &given);
            if (status != 0) break;
            if (given) fe->flags |= DCM_EDGE_GIVEN_DISCRETIZATION;
        }
    }
    int_map_free(uv_numbers);
    // A failure releases the face's data as a whole, so no face is left with only some of its
    // edges set up.
    if (status != 0) {
        dcm_face_free_data(face);
        return status;
    }

    // 8. Twins: end points that meet at one uv vertex, last edge first.
    nv_scratch<int32_t> first_met(static_cast<size_t>(face->uv_vertex_count) + 1);
    if (!first_met.ok()) {
        dcm_face_free_data(face);
        return NORVANE_STATUS_NOMEM;
    }
    // Entry 0 stays unused because the local vertex numbers start at 1; -1 means that no point has
    // been met at that vertex yet.
    for (int32_t i = 0; i <= face->uv_vertex_count; ++i) first_met[i] = -1;
    for (int32_t i = edge_count - 1; i >= 0; --i) {
        const dcm_segment *segment = face->edges[i].first_segment;
        // The walk goes backwards, last edge first and end before start. Take the triangle above
        // with points 0 to 5: points 5, 4 and 2 are met first at vertices 1, 3 and 2. Point 3 then
        // pairs with 4, point 1 with 2, and point 0 with 5, so only 3, 1 and 0 carry the twin
        // mark.
        const int32_t ends[2] = {segment->point_b, segment->point_a};
        for (int32_t index : ends) {
            dcm_point *p = &context->points[index];
            const int32_t local = p->face_vertex;
            if (first_met[local] < 0) {
                first_met[local] = index;
                p->flags &= ~DCM_POINT_HAS_TWIN;
                p->twin_uv[0] = p->twin_uv[1] = 0.0;
                p->twin_gap = 0.0;
            } else {
                // Every later point is paired with the first one met at the vertex, even when more
                // than two meet there. The gap is the uv distance between the two support ends,
                // and it is 0 when they coincide exactly.
                const dcm_point *q = &context->points[first_met[local]];
                p->twin_uv[0] = q->uv[0];
                p->twin_uv[1] = q->uv[1];
                p->twin_gap = distance(p->uv, q->uv, 2);
                p->flags |= DCM_POINT_HAS_TWIN;
            }
        }
    }

    // 9. Boxes and validity.
    if (!rebuild && !own_ends) face_boxes(face);
    // The flag is set and then withdrawn if needed, so that a rebuild decides it afresh rather
    // than inheriting the earlier result.
    face->flags |= DCM_FACE_VALID;
    if (found_zero_length) face->flags &= ~DCM_FACE_VALID;
    return NORVANE_STATUS_OK;
}

int build_wire(dcm_context *context, int32_t j, bool rebuild, bool classic)
{
    // A wire goes through the same steps as a face edge but has no uv data, no uses table and no
    // twins. A rebuild keeps the handle, supports and lengths, yet reads the id and extremities
    // again. Any failure releases the wire's data.
    dcm_wire *wire = &context->wires[j];
    int status = dcm_wire_resize_segments(wire, 1);
    if (status != 0) return status;
    norvane_cad_wire *handle = wire->wire;
    if (!rebuild) {
        status = norvane_cad_get_wire(context->cad, j + 1, &handle);
        if (status != 0) return status;
    }
    wire->wire = handle;
    status = norvane_cad_wire_get_id(handle, &wire->id);
    dcm_segment *segment = wire->segments[0];
    wire->first_segment = segment;
    if (status == 0) status = norvane_cad_wire_get_extremities(handle, &wire->extremities[0], &wire->extremities[1]);
    // As for the edges, the room comes before the pointers into the point array are taken below.
    if (status == 0 && dcm_classic_reserve_points(context, 2) != 0) status = NORVANE_STATUS_NOMEM;
    if (status == 0 && !rebuild) {
        int32_t count = 0;
        const double *t = nullptr, *xyz = nullptr;
        status = norvane_cad_wire_get_support_vertices(handle, &count, &t, &xyz);
        if (status == 0 && (count < 2 || !t || !xyz)) status = NORVANE_STATUS_ERROR;
        if (status == 0) {
            wire->support_count = count;
            wire->support_t = t;
            wire->support_xyz = xyz;
            status = cumulative(count, xyz, 3, &wire->support_s_xyz);
        }
    }
    if (status != 0) {
        dcm_wire_free_data(wire);
        return status;
    }
    const int32_t n = wire->support_count;
    segment->wire = wire;
    segment->face_edge = nullptr;
    segment->edge_index = 0;
    segment->point_a = context->point_count;
    segment->point_b = context->point_count + 1;
    // A wire is the only member of its group, so there is nothing to orient it against and it
    // simply runs forward.
    segment->orientation = 1;
    wire->coorientation = 1;
    if (!(wire->flags & DCM_WIRE_DEGENERATE) && zero_length(wire->support_s_xyz, nullptr, n, classic))
        segment->flags |= DCM_SEGMENT_ZERO_LENGTH;
    segment->length = wire->support_s_xyz[n - 1];
    wire->point_count = 2;
    for (int end = 0; end < 2 && status == 0; ++end) {
        const int32_t v = end == 0 ? 0 : n - 1;
        dcm_point *p = &context->points[context->point_count + end];
        std::memset(static_cast<void *>(p), 0, sizeof *p);
        p->t = wire->support_t[v];
        for (int c = 0; c < 3; ++c) p->xyz[c] = wire->support_xyz[3 * v + c];
        p->s_xyz = wire->support_s_xyz[v];
        bool is_new = false;
        p->vertex = vertex_number(context, wire->extremities[end], &is_new);
        if (p->vertex == 0) status = NORVANE_STATUS_NOMEM;
        // Faces are built first, so an id that is new here lies on no face edge. If it is not
        // among the CAD points of a face either, it counts as free. Only the classic variant
        // collects those point ids, hence the test on it first.
        if (classic && is_new && !int_hash_find(context->face_point_ids, wire->extremities[end]))
            ++context->free_vertex_count;
    }
    if (status == 0) {
        context->point_count += 2;
        segment->support_first = 0;
        segment->support_last = n - 1;
        wire->segment_count = 1;
        wire->flags &= ~DCM_WIRE_GIVEN_DISCRETIZATION;
        if (context->dcad) {
            norvane_dcad_wire_discretization *given = nullptr;
            status = norvane_dcad_query_wire_discretization(context->dcad, handle, &given);
            if (status == 0 && given) wire->flags |= DCM_WIRE_GIVEN_DISCRETIZATION;
        }
    }
    if (status != 0) {
        dcm_wire_free_data(wire);
        return status;
    }
    return NORVANE_STATUS_OK;
}

// Whether a face edge is fixed: a given discretization or the fixed property.
int edge_is_fixed(const dcm_context *context, dcm_face_edge *fe, bool *fixed)
{
    *fixed = (fe->flags & DCM_EDGE_GIVEN_DISCRETIZATION) != 0;
    // A given discretization settles the matter without asking the CAD edge for its property.
    if (*fixed) return NORVANE_STATUS_OK;
    int32_t is_set = 0;
    const int status = norvane_cad_edge_query_property(fe->edge, NORVANE_CAD_EDGE_PROPERTY_FIXED, &is_set);
    if (status != 0) return status;
    *fixed = is_set != 0;
    (void)context;
    return NORVANE_STATUS_OK;
}

// A use whose indices fall outside the current faces or edges gives null rather than a wild
// pointer. build_edge_groups treats that as an error, while the numbering just leaves such a use
// out of its estimate.
dcm_face_edge *face_edge_of(dcm_context *context, const int32_t *use)
{
    if (use[0] < 0 || use[0] >= context->face_count) return nullptr;
    dcm_face *face = &context->faces[use[0]];
    if (use[1] < 0 || use[1] >= face->edge_count || !face->edges) return nullptr;
    return &face->edges[use[1]];
}

// Each CAD edge id gets one array holding the first segment of every use, and all members point to
// that same array rather than to copies. Changing it through one member is seen by all, and it has
// to be released once only. Wires are not in the uses table; build gives them their groups later.
int build_edge_groups(dcm_context *context)
{
    multimap *uses = context->edge_uses;
    for (int32_t r = 1; r <= uses->keys->count; ++r) {
        const int32_t k = multimap_count(uses, r);
        if (k < 1) return NORVANE_STATUS_ERROR;
        dcm_segment **group = static_cast<dcm_segment **>(norvane_calloc(static_cast<size_t>(k), sizeof(dcm_segment *)));
        if (!group) return NORVANE_STATUS_NOMEM;
        int status = 0;
        for (int32_t i = 0; i < k && status == 0; ++i) {
            int32_t *use = nullptr;
            pair_multimap_get(uses, r, i + 1, &use);
            dcm_face_edge *fe = use ? face_edge_of(context, use) : nullptr;
            if (!fe || !fe->first_segment) {
                status = NORVANE_STATUS_ERROR;
                break;
            }
            group[i] = fe->first_segment;
            bool fixed = false;
            status = edge_is_fixed(context, fe, &fixed);
            // A fixed member moves to the front, where orient_edge_groups takes its reference.
            // With several fixed members the last one wins: for A, B, C with B and C fixed, the
            // order becomes B, A and then C, A, B.
            if (status == 0 && fixed && i > 0) std::swap(group[0], group[i]);
        }
        if (status != 0) {
            norvane_free(group);
            return status;
        }
        // The members are linked only after the array is complete, so the failure path above can
        // free it without leaving a segment that points to it.
        for (int32_t i = 0; i < k; ++i) {
            group[i]->group = group;
            group[i]->group_count = k;
            group[i]->group_capacity = k;
        }
    }
    return NORVANE_STATUS_OK;
}

// Each CAD edge id is handled once, through the first of its segments met in face order. If that
// segment already has an orientation the group is left as it is; otherwise the front member
// becomes the reference with 1 and the others get 1 or -1 by comparing where they start. The
// groups must exist before this runs.
int orient_edge_groups(dcm_context *context)
{
    int_hash *met = int_hash_new_default(11);
    if (!met) return NORVANE_STATUS_NOMEM;
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        for (int32_t e = 0; e < face->segment_count; ++e) {
            dcm_segment *segment = face->segments[e];
            if (!segment || !segment->face_edge) continue;
            const int32_t id = segment->face_edge->id;
            if (int_hash_find(met, id)) continue;
            if (!int_hash_insert(met, id)) {
                hash_free(met);
                return NORVANE_STATUS_NOMEM;
            }
            if (!segment->group || segment->group_count < 1 || segment->orientation != 0) continue;
            dcm_segment *reference = segment->group[0];
            if (!reference) continue;
            reference->orientation = 1;
            const dcm_face_edge *ref = reference->face_edge;
            // The ends of a closed edge coincide and could not tell the two directions apart, so
            // the comparison moves one support vertex inwards. With 5 support vertices an open
            // edge compares against vertices 0 and 4, a closed one against 1 and 3.
            const bool closed = ref->extremities[0] == ref->extremities[1];
            const int32_t ia = closed ? 1 : 0;
            const int32_t ib = closed ? ref->support_count - 2 : ref->support_count - 1;
            const double *A = ref->support_xyz + 3 * ia;
            const double *B = ref->support_xyz + 3 * ib;
            for (int32_t i = 1; i < segment->group_count; ++i) {
                dcm_segment *member = segment->group[i];
                if (!member) continue;
                const double *P = member->face_edge->support_xyz + 3 * (closed ? 1 : 0);
                // A member that starts nearer the reference's start runs the same way. With A at
                // (0,0,0), B at (10,0,0) and a member starting at (9.9,0,0), the squared distances
                // are 98.01 and 0.01, so it gets -1. A tie also gives -1.
                member->orientation = vec3_dist2(A, P) < vec3_dist2(B, P) ? 1 : -1;
            }
        }
    }
    hash_free(met);
    return NORVANE_STATUS_OK;
}

// The order of the steps matters: faces fill the uses table, groups are made from it, numbers and
// orientations are spread over the groups, and wires come last because they rely on the faces'
// vertex numbers and point ids. After a failure the context keeps what was made so far and is not
// marked as built.
int build(dcm_context *context, bool classic)
{
    if (!context) return NORVANE_STATUS_ERROR;
    // 1-2. A classic run done before: clear, then rebuild on the records.
    if (classic && (context->options & DCM_RUN_DONE)) dcm_classic_clear(context);
    // The default variant builds once; its later passes go through dcm_update.
    if (!classic && (context->faces || context->wires)) return NORVANE_STATUS_ERROR;
    ++context->run;
    grid3d_free(context->intersection_work);
    context->intersection_work = nullptr;
    // Clearing keeps the face and wire arrays, so their presence is what tells a classic rebuild
    // from a first build.
    const bool rebuild = classic && (context->faces || context->wires);
    int status = 0;

    // 3. The model and its face and wire arrays.
    if (!rebuild) {
        if (!context->cad && context->dcad) {
            status = norvane_dcad_get_cad(context->dcad, &context->cad);
            if (status != 0) return status;
        }
        if (!context->cad) return NORVANE_STATUS_ERROR;
        int32_t face_count = 0, wire_count = 0;
        status = norvane_cad_get_face_count(context->cad, &face_count);
        if (status == 0) status = norvane_cad_get_wire_count(context->cad, &wire_count);
        if (status != 0) return status;
        if (face_count < 0 || wire_count < 0) return NORVANE_STATUS_ERROR;
        if (face_count > 0) {
            context->faces = static_cast<dcm_face *>(norvane_calloc(static_cast<size_t>(face_count), sizeof(dcm_face)));
            if (!context->faces) return NORVANE_STATUS_NOMEM;
        }
        // The count is stored only once the array exists, so a failed allocation leaves no count
        // that promises faces that are not there. The wires follow the same rule.
        context->face_count = face_count;
        if (wire_count > 0) {
            context->wires = static_cast<dcm_wire *>(norvane_calloc(static_cast<size_t>(wire_count), sizeof(dcm_wire)));
            if (!context->wires) return NORVANE_STATUS_NOMEM;
        }
        context->wire_count = wire_count;
        if (classic && !context->face_point_ids) {
            context->face_point_ids = int_hash_new_default(11);
            if (!context->face_point_ids) return NORVANE_STATUS_NOMEM;
        }
    }

    // 4. Counters and the use and vertex tables.
    context->edge_group_count = 0;
    dcm_release_group_masters(context);
    context->shift_count = 0;
    context->thin_count = 0;
    // The tables start with room for five entries per face and at least 2: 12 faces give 60, and a
    // model of wires alone gives 2.
    const int32_t n = std::max(5 * context->face_count, 2);
    multimap_free(context->edge_uses);
    context->edge_uses = pair_multimap_new(n, n);
    int_map_free(context->vertex_numbers);
    context->vertex_numbers = int_map_new(n, n);
    if (!context->edge_uses || !context->vertex_numbers) return NORVANE_STATUS_NOMEM;

    // 5. Faces.
    face_ends own = {};
    if (!rebuild) {
        status = faces_own_data(context, &own);
        if (status != 0) return status;
    }
    // This loop stays on one thread because point indices, vertex numbers and uses are handed out
    // as the faces go by. Their order is therefore the same however many threads prepared the
    // faces' own data.
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        face->context = context;
        status = build_face(context, f, rebuild, classic, own.ends ? own.ends[f] : nullptr);
        if (status != 0) return status;
        face->built_uv_vertex_count = face->uv_vertex_count;
    }

    // 6-7. Edge groups and their numbers.
    status = build_edge_groups(context);
    if (status == 0) status = dcm_number_edge_groups_variant(context, classic);
    if (status != 0) return status;

    // 8. The context box from the face boxes.
    if (!rebuild) {
        // The supports do not change in a rebuild, so the box from the first build still holds.
        // Adding the wires again further down cannot enlarge it, since the same points are already
        // inside.
        box_reset(context->box_min, context->box_max, 3);
        for (int32_t f = 0; f < context->face_count; ++f) {
            const dcm_face *face = &context->faces[f];
            if (face->edge_count <= 0) continue;  // an empty face has no box
            box_add(context->box_min, context->box_max, face->box_min, 3);
            box_add(context->box_min, context->box_max, face->box_max, 3);
        }
    }

    // 9. Orientation of the groups without coorientation.
    status = orient_edge_groups(context);
    if (status != 0) return status;

    // 10. Wires, each first segment a group of one.
    for (int32_t j = 0; j < context->wire_count; ++j) {
        dcm_wire *wire = &context->wires[j];
        wire->context = context;
        status = build_wire(context, j, rebuild, classic);
        if (status != 0) return status;
        // Each wire gets an array of its own with one entry, so code that walks a segment's group
        // needs no special case for wires.
        dcm_segment **own = static_cast<dcm_segment **>(norvane_calloc(1, sizeof(dcm_segment *)));
        if (!own) return NORVANE_STATUS_NOMEM;
        own[0] = wire->first_segment;
        wire->first_segment->group = own;
        wire->first_segment->group_count = 1;
        wire->first_segment->group_capacity = 1;
        for (int32_t v = 0; v < wire->support_count; ++v)
            box_add(context->box_min, context->box_max, wire->support_xyz + 3 * v, 3);
    }

    // 11. Diagonal, built mark, tiny edge length.
    bool empty = false;
    // One inverted axis is enough to show that nothing was added. The diagonal is then 0 instead
    // of the infinite value the start bounds would give.
    for (int c = 0; c < 3; ++c) empty = empty || context->box_min[c] > context->box_max[c];
    context->diagonal = empty ? 0.0 : distance(context->box_min, context->box_max, 3);
    // The mark comes after every step that can fail. A positive relative length then replaces the
    // absolute one: 0.00001 with a diagonal of 200 gives 0.002. Without it, the absolute value
    // stays as it was set.
    context->options |= DCM_BUILT;
    if (context->tiny_edge_length_relative > 0.0)
        context->tiny_edge_length = context->tiny_edge_length_relative * context->diagonal;
    return NORVANE_STATUS_OK;
}

}  // namespace

// ---- Group numbering and orientation ----------------------------------------------

int dcm_number_edge_groups_variant(dcm_context *context, bool classic)
{
    // Segments are visited in face order, and each one still numbered 0 opens a new group number.
    // Numbers already given are left alone, so a further call numbers only what is new. To number
    // everything again, the caller must first reset the segments' numbers and the counter and
    // release the masters.
    if (!context) return NORVANE_STATUS_ERROR;
    if (!context->edge_group_masters) {
        int64_t capacity = 0;
        if (classic) {
            // In the classic variant the first guess is one master for each distinct CAD edge id,
            // plus a small reserve.
            capacity = (context->edge_uses ? context->edge_uses->keys->count : 0) + 3;
        } else {
            multimap *uses = context->edge_uses;
            // The default variant estimates from the points on the first use of each edge, since a
            // split edge can have a group for each of its segments. Edges with 2, 2 and 6 points
            // give 10, and 13 with the reserve.
            for (int32_t r = 1; uses && r <= uses->keys->count; ++r) {
                int32_t *use = nullptr;
                if (!pair_multimap_get(uses, r, 1, &use)) continue;
                const dcm_face_edge *fe = face_edge_of(context, use);
                if (fe) capacity += fe->point_count;
            }
            capacity += 3;
        }
        capacity = std::max<int64_t>(capacity, 5);
        // The sum is kept in 64 bits so that it cannot wrap before this test; the capacity itself
        // is stored in 32 bits.
        if (capacity > INT32_MAX) return NORVANE_STATUS_NOMEM;
        context->edge_group_masters =
            static_cast<dcm_segment **>(norvane_calloc(static_cast<size_t>(capacity), sizeof(dcm_segment *)));
        if (!context->edge_group_masters) return NORVANE_STATUS_NOMEM;
        context->edge_group_master_capacity = static_cast<int32_t>(capacity);
        context->edge_group_master_count = 0;
    }
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        for (int32_t e = 0; e < face->segment_count; ++e) {
            dcm_segment *segment = face->segments[e];
            if (!segment || segment->group_number != 0) continue;
            if (context->edge_group_master_count >= context->edge_group_master_capacity) {
                const int32_t capacity = context->edge_group_master_capacity;
                // Growth takes the larger of a fifth more and 50 more: 100 becomes 150, 1000
                // becomes 1200. The fixed step keeps small arrays from being enlarged again and
                // again.
                const int64_t grown =
                    std::max<int64_t>(static_cast<int64_t>(1.2 * capacity), static_cast<int64_t>(capacity) + 50);
                void *block =
                    norvane_realloc(context->edge_group_masters, static_cast<size_t>(grown) * sizeof(dcm_segment *));
                // When this fails the old array is still valid and still belongs to the context,
                // because the pointer is replaced only on success.
                if (!block) return NORVANE_STATUS_NOMEM;
                context->edge_group_masters = static_cast<dcm_segment **>(block);
                context->edge_group_master_capacity = static_cast<int32_t>(grown);
            }
            const int32_t number = ++context->edge_group_count;
            // The segment gets its number directly, so one without a group is numbered too.
            // Passing the number on to the group makes the other uses of the edge fail the test
            // for 0 when their faces come up.
            segment->group_number = number;
            for (int32_t i = 0; segment->group && i < segment->group_count; ++i)
                if (segment->group[i]) segment->group[i]->group_number = number;
            // The master is the segment met first in face order, which need not be the group's
            // front member when a fixed one was moved there.
            context->edge_group_masters[context->edge_group_master_count++] = segment;
        }
    }
    return NORVANE_STATUS_OK;
}

int dcm_classic_number_edge_groups(dcm_context *context) { return dcm_number_edge_groups_variant(context, true); }
int dcm_number_edge_groups(dcm_context *context) { return dcm_number_edge_groups_variant(context, false); }
int dcm_classic_orient_edge_groups(dcm_context *context) { return context ? orient_edge_groups(context) : -1; }
int dcm_orient_edge_groups(dcm_context *context) { return context ? orient_edge_groups(context) : -1; }

// ---- Build, clear, update ---------------------------------------------------------

int dcm_classic_build(dcm_context *context) { return build(context, true); }
int dcm_build(dcm_context *context) { return build(context, false); }

// This drops what a run produces, namely segments, points, tables, grids and size data, and keeps
// the face, edge and wire records with their handles, ids, supports and lengths. The rebuild path
// of build depends on exactly those. The ids of the faces' points stay as well, because a rebuild
// does not collect them again.
int dcm_classic_clear(dcm_context *context)
{
    if (!context) return NORVANE_STATUS_ERROR;
    // The vertex count has to go back to 0 together with the map, since the next number is always
    // taken from the count.
    context->vertex_count = 0;
    context->free_vertex_count = 0;
    multimap_free(context->edge_uses);
    context->edge_uses = nullptr;
    int_map_free(context->vertex_numbers);
    context->vertex_numbers = nullptr;
    dcm_release_group_masters(context);
    grid3d_free(context->intersection_work);
    context->intersection_work = nullptr;
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        // build_face continues from this count when it numbers uv vertices and sizes its twin
        // table by it, so it must start again from 0.
        face->uv_vertex_count = 0;
        face->built_uv_vertex_count = 0;
        dcm_face_resize_segments(face, 0);
        grid2d_free(face->segment_grid);
        face->segment_grid = nullptr;
        for (int k = 0; k < 2; ++k) {
            norvane_free(face->classic_arrays[k]);
            face->classic_arrays[k] = nullptr;
            face->classic_array_count[k] = 0;
        }
        for (int32_t e = 0; e < face->edge_count; ++e) {
            dcm_face_edge *fe = &face->edges[e];
            // The segments went with the resize above, so the pointer would otherwise refer to
            // released memory.
            fe->first_segment = nullptr;
            norvane_free(fe->size_positions);
            norvane_free(fe->size_integral);
            fe->size_positions = nullptr;
            fe->size_integral = nullptr;
            fe->size_integral_count = 0;
            // The mark is withdrawn because the next build asks the discrete model again, and the
            // answer may differ.
            fe->flags &= ~DCM_EDGE_GIVEN_DISCRETIZATION;
        }
    }
    for (int32_t j = 0; j < context->wire_count; ++j) {
        dcm_wire *wire = &context->wires[j];
        dcm_wire_resize_segments(wire, 0);
        wire->flags &= ~DCM_WIRE_GIVEN_DISCRETIZATION;
        wire->first_segment = nullptr;
    }
    norvane_free(context->points);
    context->points = nullptr;
    context->point_count = 0;
    context->point_capacity = 0;
    // With the run mark gone, the next classic build does not clear a second time.
    context->options &= ~(DCM_RUN_DONE | DCM_BUILT);
    return NORVANE_STATUS_OK;
}

// Active edges and wires go back to a single segment over their whole support, while inactive ones
// keep their chains. The points in use are packed into a new array and the face groups are
// numbered again. Up to the first counter change, a failure leaves the context as it was.
int dcm_update(dcm_context *context)
{
    if (!context) return NORVANE_STATUS_ERROR;
    // Everything that can fail comes first: the direction map, the new point
    // array and the new pools of the faces with an active edge.
    const int32_t face_count = context->face_count;
    int32_t use_count = 0;
    // Counting every use gives an upper bound on the number of distinct CAD edge ids, as an edge
    // shared by two faces is counted twice.
    for (int32_t f = 0; f < face_count; ++f) use_count += context->faces[f].edge_count;
    // Room for every CAD edge id at once, so that recording never grows it.
    int_map *directions = int_map_new(2 * face_count + 1, std::max(use_count, 1));
    if (!directions) return NORVANE_STATUS_NOMEM;
    // The old point count is room enough: a chain that stays copies each of its points once, and a
    // collapsed one copies only its two ends.
    dcm_point *points =
        static_cast<dcm_point *>(norvane_calloc(static_cast<size_t>(std::max(context->point_count, 1)), sizeof(dcm_point)));
    nv_scratch<dcm_segment **> pools(static_cast<size_t>(std::max(face_count, 1)));
    bool ok = points && pools.ok();
    // Only faces with an active edge get a new pool. From here on a null entry means that the face
    // keeps its own pool and its segments stay in their places.
    for (int32_t f = 0; ok && f < face_count; ++f) {
        const dcm_face *face = &context->faces[f];
        bool active = false;
        for (int32_t e = 0; e < face->edge_count; ++e) active = active || (face->edges[e].flags & DCM_EDGE_ACTIVE);
        if (!active) continue;
        pools[f] = static_cast<dcm_segment **>(
            norvane_calloc(static_cast<size_t>(std::max(face->segment_capacity, 1)), sizeof(dcm_segment *)));
        ok = pools[f] != nullptr;
    }
    if (!ok) {
        for (int32_t f = 0; pools.ok() && f < face_count; ++f) norvane_free(pools[f]);
        norvane_free(points);
        int_map_free(directions);
        return NORVANE_STATUS_NOMEM;
    }

    // 1. Counters and the tables of the previous pass.
    ++context->run;
    // The map is not made again here, because the copied points carry their vertex numbers with
    // them.
    int_map_free(context->vertex_numbers);
    context->vertex_numbers = nullptr;
    context->edge_group_count = 0;
    dcm_release_group_masters(context);
    grid3d_free(context->intersection_work);
    context->intersection_work = nullptr;

    int32_t copied = 0;
    auto copy_point = [&](int32_t index) {
        // Points get their new index in the order they are copied, and those that are not copied
        // disappear. The argument must be an index into the old array, so each stored index may be
        // translated only once.
        points[copied] = context->points[index];
        return copied++;
    };

    // 2-3. Faces.
    for (int32_t f = 0; f < face_count; ++f) {
        dcm_face *face = &context->faces[f];
        dcm_segment **pool = pools[f];
        int32_t kept = 0;
        // When the pool is rebuilt, every segment that moves to the new pool
        // or is freed leaves the old one; what stays there afterwards belongs
        // to no chain (spare entries, segments removed from their chain).
        auto leave_old_pool = [&](dcm_segment *s) {
            if (!pool) return;
            // The segment's own index is tried first because it normally names its slot. It is
            // trusted only if the slot really holds this segment; otherwise the whole pool is
            // searched.
            const int32_t i = s->edge_index;
            if (i >= 0 && i < face->segment_capacity && face->segments[i] == s) {
                face->segments[i] = nullptr;
                return;
            }
            for (int32_t k = 0; k < face->segment_capacity; ++k)
                if (face->segments[k] == s) face->segments[k] = nullptr;
        };
        for (int32_t e = 0; e < face->edge_count; ++e) {
            dcm_face_edge *fe = &face->edges[e];
            dcm_segment *first = fe->first_segment;
            if (!first) continue;
            if (!(fe->flags & DCM_EDGE_ACTIVE)) {
                // The chain stays as the driver took it.
                first->point_a = copy_point(first->point_a);
                // Each inner point is copied once, as the end of one segment, and the next segment
                // takes over that index as its start. A chain over the points 10, 11, 12, 13 with
                // 4 points already copied becomes 4, 5, 6, 7.
                for (dcm_segment *s = first; s; s = s->next) {
                    s->point_b = copy_point(s->point_b);
                    if (s->next) s->next->point_a = s->point_b;
                    s->group_number = 0;
                    if (pool) {
                        // Once the face has a new pool, its unchanged chains must move there too,
                        // since the old pool is released below with whatever is left in it.
                        leave_old_pool(s);
                        s->edge_index = kept;
                        pool[kept++] = s;
                    }
                }
                continue;
            }
            // One segment from the first end point to the last, at the end of
            // the edge where the first use of this CAD edge starts.
            dcm_segment *last = first;
            while (last->next) last = last->next;
            int32_t recorded = 0;
            dcm_segment *keep = first;
            // The first use records its direction and keeps its first segment. A later use with
            // the same direction does likewise; with 1 recorded and -1 here the product is -1 and
            // the last segment is kept. The segments kept for one CAD edge thus lie at the same
            // end of it.
            if (!int_map_find(directions, fe->id, &recorded)) {
                int_map_set(directions, fe->id, first->direction);
            } else if (recorded * first->direction != 1) {
                keep = last;
            }
            // Both end points are read now, because the loop below frees the segments that hold
            // them.
            const int32_t a = first->point_a, b = last->point_b;
            for (dcm_segment *s = first; s;) {
                dcm_segment *next = s->next;
                // Every segment leaves the old pool before it is freed or moved, so the final
                // sweep over that pool cannot free it a second time. The link to the next segment
                // was read first for the same reason.
                leave_old_pool(s);
                if (s != keep) dcm_segment_free(s);
                s = next;
            }
            // The kept segment spans the whole edge even when it was the last of the chain, so
            // both of its ends are set anew.
            keep->point_a = copy_point(a);
            keep->point_b = copy_point(b);
            keep->support_first = 0;
            keep->support_last = fe->support_count - 1;
            keep->length = fe->support_s_xyz[fe->support_count - 1];
            keep->group_number = 0;
            keep->flags &= ~(DCM_SEGMENT_ZERO_LENGTH | DCM_SEGMENT_NO_SPLIT | DCM_SEGMENT_REMOVED);
            // The marks of the last run go; the zero length of the support
            // polyline stays true, so that the group is still never split.
            if (!(fe->flags & DCM_EDGE_DEGENERATE) &&
                zero_length(fe->support_s_xyz, fe->support_s_uv, fe->support_count, false))
                keep->flags |= DCM_SEGMENT_ZERO_LENGTH;
            keep->next = nullptr;
            keep->prev = nullptr;
            keep->edge_index = kept;
            // The pool cannot be null here: an active edge is exactly what made the face receive
            // one.
            pool[kept++] = keep;
            fe->first_segment = keep;
            fe->point_count = 2;
        }
        if (pool) {
            // The slots of moved and freed segments are null by now, so this releases just the
            // segments that were in no chain.
            for (int32_t i = 0; i < face->segment_capacity; ++i) dcm_segment_free(face->segments[i]);
            norvane_free(face->segments);
            // The pool is cut down to the entries in use. If that fails, the larger block is kept
            // and serves equally well, so this step cannot fail the update. At least one entry is
            // asked for, to avoid a request of size zero.
            void *block = norvane_realloc(pool, static_cast<size_t>(std::max(kept, 1)) * sizeof(dcm_segment *));
            face->segments = block ? static_cast<dcm_segment **>(block) : pool;
            // The pool now belongs to the face, so the local entry gives it up.
            pools[f] = nullptr;
            face->segment_count = kept;
            face->segment_capacity = kept;
            face->flags |= DCM_FACE_REBUILT;
            // The grid was made for the previous segments, some of which have just been freed, so
            // it cannot be kept.
            grid2d_free(face->segment_grid);
            face->segment_grid = nullptr;
        }
    }

    // 4. Wires.
    for (int32_t j = 0; j < context->wire_count; ++j) {
        dcm_wire *wire = &context->wires[j];
        dcm_segment *first = wire->first_segment;
        if (!first) continue;
        // Wires follow the same two cases, but each keeps its own pool, so an inactive wire only
        // needs its point indices translated.
        if (!(wire->flags & DCM_WIRE_ACTIVE)) {
            first->point_a = copy_point(first->point_a);
            for (dcm_segment *s = first; s; s = s->next) {
                s->point_b = copy_point(s->point_b);
                if (s->next) s->next->point_a = s->point_b;
            }
            continue;
        }
        dcm_segment *last = first;
        while (last->next) last = last->next;
        // These are read before the resize, which frees the last segment whenever the wire has
        // more than one.
        const int32_t a = first->point_a, b = last->point_b;
        // The first segment is entry 0 of the pool: the resize frees the others
        // (a smaller pool never fails).
        dcm_wire_resize_segments(wire, 1);
        first->point_a = copy_point(a);
        first->point_b = copy_point(b);
        first->support_first = 0;
        first->support_last = wire->support_count - 1;
        first->length = wire->support_s_xyz[wire->support_count - 1];
        first->next = nullptr;
        first->prev = nullptr;
        // The mark for zero length set by the build is left alone, as the support it was judged on
        // has not changed.
        first->flags &= ~DCM_SEGMENT_REMOVED;
        wire->point_count = 2;
        wire->segment_count = 1;
    }
    int_map_free(directions);

    // 5. The new points, counters and group numbers.
    norvane_free(context->points);
    // From the first copied point until here, the segments already hold indices into the new array
    // while the context still has the old one. Nothing in between may look up a segment's point
    // through the context.
    context->points = points;
    context->point_count = copied;
    context->point_capacity = std::max(context->point_count, 1);
    context->shift_count = 0;
    context->thin_count = 0;
    // The masters were released and the numbers in the chains set to 0 above, so the list is sized
    // afresh from the current point counts and every group gets a new number. If memory runs out
    // here, the segments and points are already in their new state.
    return dcm_number_edge_groups_variant(context, false);
}
