// The process CAD model: its build from the core library's model, the global
// size checks and its release.
#include "process/process_cad.h"
#include "process/process_names.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/cad_uv_ends.h"
#include "common/vec3.h"
#include "suite/nv_memory.h"

namespace {

// Used to turn the approximation angles, which the parameters hold in degrees, into radians in
// tarnel_check_global_sizes.
const double pi = 3.141592653589793;
const double infinity = std::numeric_limits<double>::infinity();

// Makes the box empty by inverting it: lo is above hi in each direction, so the first point passed
// to box_take sets both bounds. box_extent and build_entities recognise a box that took no point
// by this same inversion, so an empty box must not be reset to zeros.
void box_reset(double *lo, double *hi, int dimension)
{
    for (int k = 0; k < dimension; ++k) {
        lo[k] = infinity;
        hi[k] = -infinity;
    }
}

// Grows the box to hold one point. The two tests are independent rather than chained by an else,
// because the first point after a reset has to move both bounds: taking 4 into (inf, -inf) gives
// (4, 4).
void box_take(double *lo, double *hi, const double *point, int dimension)
{
    for (int k = 0; k < dimension; ++k) {
        if (point[k] < lo[k]) lo[k] = point[k];
        if (point[k] > hi[k]) hi[k] = point[k];
    }
}

// Extent and diagonal of a box (dimension 2 or 3); an empty box has extent
// 0.  The diagonal does not overflow for coordinates near the limits of
// doubles.
double box_extent(const double *lo, const double *hi, double *extent, int dimension)
{
    // The test on hi and lo keeps an empty box from giving -infinity as its extent. Only
    // `dimension` entries of extent are written, which is why the third one is read below only for
    // a 3D box.
    for (int k = 0; k < dimension; ++k) extent[k] = hi[k] >= lo[k] ? hi[k] - lo[k] : 0.0;
    return vec3_length_of(extent[0], extent[1], dimension == 3 ? extent[2] : 0.0);
}

// Reduces a host's sign to 1, -1 or 0, so 2 or -7 becomes 0 while -1 stays -1. Later code compares
// and negates coorientations and relies on no other value being stored.
int32_t sign_or_zero(int32_t value) { return value == 1 || value == -1 ? value : 0; }

// Cumulated 3D lengths along `count` points.
double *cumulated_lengths(const double *xyz, int32_t count)
{
    // The caller owns the array and releases it with norvane_free. The zeroed allocation supplies
    // length[0] = 0, so the loop can start at the second point.
    auto *length = static_cast<double *>(norvane_calloc(static_cast<size_t>(count), sizeof(double)));
    if (!length) return nullptr;
    // Points at x = 0, 3 and 7 give 0, 3 and 7. The last entry is therefore the length of the
    // whole polyline, which check_point_positions reads as the length of the curve.
    for (int32_t i = 1; i < count; ++i) {
        length[i] = length[i - 1] + vec3_dist(xyz + 3 * i, xyz + 3 * (i - 1));
    }
    return length;
}

// The size-map callback of `kind` in the parameter block, or null.
template <class F>
F block_callback(const tarnel_process_params *params, int32_t kind, void **user_data)
{
    // A null result leaves *user_data untouched, so callers initialise it and use it only together
    // with a callback that was found.
    const int index = tarnel_sizemap_callback_index(kind);
    if (index < 0 || !params->sizemaps[index].function) return nullptr;
    *user_data = params->sizemaps[index].user_data;
    // The parameter block stores callbacks under one generic function type. The caller must name
    // the type F that belongs to `kind`, since nothing here can check that the two agree.
    return reinterpret_cast<F>(params->sizemaps[index].function);
}

// ---- Faces ------------------------------------------------------------------

int face_edge_build(process_face_edge *record, int32_t face_index, int32_t position, norvane_cad_edge *edge,
                    process_face *face)
{
    // Fills one use of a CAD edge by a face. The record must already be stored in the face's edge
    // array and the face's boxes must be reset, because this function extends those boxes and
    // leaves a partly filled record to free_face when it fails.
    tarnel_process_cad *model = face->cad_model;
    record->face = face;
    record->edge = edge;
    int status = norvane_cad_edge_get_id(edge, &record->id);
    if (status != NORVANE_STATUS_OK) return status;
    // The use is filed under the edge id as the pair (face index, position in the face), both from
    // 0. process_edge_occurrence turns the pair back into a record, so faces and edges must keep
    // their positions once they are filed.
    const int32_t occurrence[2] = {face_index, position};
    if (!pair_multimap_insert(model->edge_faces, &record->id, occurrence)) return NORVANE_STATUS_NOMEM;

    status = norvane_cad_edge_get_extremities(edge, &record->extremities[0], &record->extremities[1]);
    if (status != NORVANE_STATUS_OK) return status;
    // Id 0 stands for a missing CAD point. Vertices are numbered by point id, so accepting 0 would
    // merge unrelated ends into a single vertex.
    if (record->extremities[0] == 0 || record->extremities[1] == 0) {
        const process_name edge_name = process_edge_name(model, record), face_name = process_face_name(model, face);
        tarnel_process_messagef(model->process, 0,
                                "Error : edge %s of face %s has an end without a CAD point id\n", edge_name.text,
                                face_name.text);
        return NORVANE_STATUS_ERROR;
    }
    int32_t count = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    status = norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz);
    if (status != NORVANE_STATUS_OK) return status;
    // Two vertices are the least that give a curve a direction and a length; support_tangent and
    // the reads of the last support vertex depend on this minimum.
    if (count < 2 || !t || !uv || !xyz) return NORVANE_STATUS_ERROR;
    record->support_count = count;
    // These three arrays are borrowed from the core library's edge: free_face releases
    // support_length but not them. The core model therefore has to stay alive as long as this
    // record is used.
    record->support_t = t;
    record->support_uv = uv;
    record->support_xyz = xyz;

    // The face's 3D and parameter boxes come from the support vertices of its edges alone, so a
    // surface that bulges beyond its boundary is not wholly inside bbox_min and bbox_max.
    for (int32_t i = 0; i < count; ++i) {
        box_take(face->bbox_min, face->bbox_max, xyz + 3 * i, 3);
        box_take(face->uv_min, face->uv_max, uv + 2 * i, 2);
    }
    record->support_length = cumulated_lengths(xyz, count);
    if (!record->support_length) return NORVANE_STATUS_NOMEM;

    int32_t value = 0;
    status = norvane_cad_edge_get_coorientation(edge, &value);
    if (status != NORVANE_STATUS_OK) return status;
    // Provisional value: correct_coorientation may change it later, once all uses of the edge are
    // known and one of them has been chosen as the representative.
    record->coorientation = sign_or_zero(value);
    record->flags |= PROCESS_EDGE_TO_DISCRETISE;
    status = norvane_cad_edge_get_degenerated(edge, &value);
    if (status != NORVANE_STATUS_OK) return status;
    if (value) record->flags |= PROCESS_EDGE_DEGENERATED;
    status = norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_INTERNAL, &value);
    if (status != NORVANE_STATUS_OK) return status;
    if (value) record->flags |= PROCESS_EDGE_INTERNAL;

    // With a discretized CAD attached, an edge that already has a discretization there is marked.
    // edge_classes_build prefers such a use as representative, and the flag on the model records
    // that at least one curve has one.
    if (model->dcad) {
        norvane_dcad_edge_discretization *discretization = nullptr;
        status = norvane_dcad_query_edge_discretization(model->dcad, edge, &discretization);
        if (status != NORVANE_STATUS_OK) return status;
        if (discretization) {
            record->flags |= PROCESS_EDGE_DCAD;
            model->flags |= PROCESS_CAD_DISCRETIZED;
        }
    }
    return NORVANE_STATUS_OK;
}

// The squared mean norms of Su and Sv over the central part of the face's
// parameter box.  A sample that fails twice (the second time with its
// parameters brought into range) is skipped; the face fails only when no
// sample succeeds.
int face_sample_derivatives(process_face *face)
{
    // Reads uv_min and uv_extent, so face_build has to compute the parameter extents before it
    // calls this.
    const double du = face->uv_extent[0], dv = face->uv_extent[1];
    double sum_u = 0.0, sum_v = 0.0;
    int32_t n = 0;
    int status = NORVANE_STATUS_OK;
    // Indices 3 to 17 with a step of 0.05 cover 15% to 85% of the box in each direction, 15 by 15
    // = 225 samples. The margin keeps the samples away from the border of the parameter box.
    for (int i = 3; i <= 17; ++i) {
        for (int j = 3; j <= 17; ++j) {
            double uv[2] = {face->uv_min[0] + 0.05 * i * du, face->uv_min[1] + 0.05 * j * dv};
            double su[3], sv[3];
            status = norvane_cad_face_surface(face->face, uv, nullptr, su, sv, nullptr, nullptr, nullptr);
            if (status != NORVANE_STATUS_OK) {
                // The range check may move uv, which is a local copy made for this sample, so the
                // retry works on the adjusted parameters and the next sample is not affected.
                norvane_cad_face_check_point_parametric_range(face->face, uv, nullptr);
                status = norvane_cad_face_surface(face->face, uv, nullptr, su, sv, nullptr, nullptr, nullptr);
            }
            if (status != NORVANE_STATUS_OK) continue;
            sum_u += std::sqrt(su[0] * su[0] + su[1] * su[1] + su[2] * su[2]);
            sum_v += std::sqrt(sv[0] * sv[0] + sv[1] * sv[1] + sv[2] * sv[2]);
            ++n;
        }
    }
    // With no successful sample the means would divide by zero. The status returned is that of the
    // last sample tried.
    if (n == 0) {
        face->mean_su2 = 0.0;
        face->mean_sv2 = 0.0;
        return status != NORVANE_STATUS_OK ? status : NORVANE_STATUS_ERROR;
    }
    // This is the square of the mean norm, not the mean of the squared norms: norms 1 and 3 give a
    // mean of 2 and a stored value of 4, where the mean of squares would be 5.
    face->mean_su2 = (sum_u / n) * (sum_u / n);
    face->mean_sv2 = (sum_v / n) * (sum_v / n);
    return NORVANE_STATUS_OK;
}

// The (u, v) vertex ids of the face's edge ends, those the host left at 0
// numbered from the coincidence of the ends.
int face_number_uv_ends(process_face *face)
{
    // Two entries per edge, laid out as start and end of edge 0, then start and end of edge 1, and
    // so on; the loop below unpacks them in the same order.
    nv_scratch<int32_t> ends(2 * static_cast<size_t>(face->edge_count));
    if (!ends.ok()) return NORVANE_STATUS_NOMEM;
    const int status = cad_face_uv_ends(face->face, face->edge_count, ends.data());
    if (status != NORVANE_STATUS_OK) return status;
    for (int32_t p = 0; p < face->edge_count; ++p) {
        face->edges[p]->uv_extremities[0] = ends[2 * p];
        face->edges[p]->uv_extremities[1] = ends[2 * p + 1];
    }
    return NORVANE_STATUS_OK;
}

// An edge id used twice makes the face a seam face; more than twice, the face
// cannot be meshed (its loops would run through one edge three times).
int face_check_edge_uses(process_face *face)
{
    // Counts the uses in one pass and judges them in a second, so the number in the message is the
    // edge's total in this face and not a running count. The map is released on both the good and
    // the failing path, since errors end the loops instead of returning.
    int_map *uses = int_map_new(face->edge_count, face->edge_count);
    if (!uses) return NORVANE_STATUS_NOMEM;
    int status = NORVANE_STATUS_OK;
    for (int32_t p = 0; p < face->edge_count && status == NORVANE_STATUS_OK; ++p)
        if (!int_map_increment(uses, face->edges[p]->id)) status = NORVANE_STATUS_NOMEM;
    for (int32_t p = 0; p < face->edge_count && status == NORVANE_STATUS_OK; ++p) {
        int32_t count = 0;
        int_map_find(uses, face->edges[p]->id, &count);
        // Two uses are legitimate, as on a cylinder whose side face is closed along one edge that
        // bounds it on both sides in parameter space.
        if (count == 2) face->flags |= PROCESS_FACE_SEAM;
        if (count > 2) {
            const process_name edge_name = process_edge_name(face->cad_model, face->edges[p]);
            const process_name face_name = process_face_name(face->cad_model, face);
            tarnel_process_messagef(face->cad_model->process, 0, "Error : edge %s is used %d times by face %s\n",
                                    edge_name.text, count, face_name.text);
            status = NORVANE_STATUS_ERROR;
        }
    }
    int_map_free(uses);
    return status;
}

// The ends that meet at one (u, v) vertex must name one CAD point: two points
// there would give the corner two nodes, and the mesh would not close.
int face_check_uv_vertices(process_face *face)
{
    // Maps a (u, v) vertex id to the CAD point first seen there, and compares later ends with it.
    // Needs uv_extremities, so face_number_uv_ends must have run. For example, if (u, v) vertex 4
    // was first met with CAD point 12, another end at vertex 4 with point 15 is an error.
    int_map *points = int_map_new(2 * face->edge_count, 2 * face->edge_count);
    if (!points) return NORVANE_STATUS_NOMEM;
    int status = NORVANE_STATUS_OK;
    for (int32_t p = 0; p < face->edge_count && status == NORVANE_STATUS_OK; ++p) {
        const process_face_edge *edge = face->edges[p];
        for (int end = 0; end < 2 && status == NORVANE_STATUS_OK; ++end) {
            int32_t point = 0;
            // The first end at a (u, v) vertex registers its CAD point and cannot conflict. The
            // reverse is not tested: one CAD point may appear at several (u, v) vertices, as it
            // does at the two sides of a seam.
            if (!int_map_find(points, edge->uv_extremities[end], &point)) {
                if (!int_map_set(points, edge->uv_extremities[end], edge->extremities[end]))
                    status = NORVANE_STATUS_NOMEM;
            } else if (point != edge->extremities[end]) {
                const tarnel_process_cad *model = face->cad_model;
                const process_name face_name = process_face_name(model, face);
                const process_name edge_name = process_edge_name(model, edge);
                const process_name_pair points = process_point_pair_name(model, point, edge->extremities[end]);
                tarnel_process_messagef(model->process, 0,
                                        "Error : edges of face %s meet at one (u, v) point with the CAD points %s "
                                        "(edge %s)\n",
                                        face_name.text, points.text, edge_name.text);
                status = NORVANE_STATUS_ERROR;
            }
        }
    }
    int_map_free(points);
    return status;
}

// Fills one face record with its edges, internal points, boxes and flags, and adds it to the
// model's box. The record must already be in model->faces: on failure it returns with the work
// half done, and the release of the model cleans up from the counts and pointers set so far.
int face_build(process_face *record, int32_t index, norvane_cad_face *face, tarnel_process_cad *model)
{
    // The back pointer and the id come first because face_edge_build reaches the model through the
    // face, and the error messages name the face from this record.
    record->cad_model = model;
    record->face = face;
    record->index = index;
    int status = norvane_cad_face_get_id(face, &record->id);
    if (status != NORVANE_STATUS_OK) return status;
    int32_t value = 0;
    status = norvane_cad_face_get_orientation(face, &value);
    if (status != NORVANE_STATUS_OK) return status;
    record->orientation = sign_or_zero(value);
    int32_t edge_count = 0;
    status = norvane_cad_face_get_edge_count(face, &edge_count);
    if (status != NORVANE_STATUS_OK) return status;
    if (edge_count <= 0) {
        const process_name face_name = process_face_name(model, record);
        tarnel_process_messagef(model->process, 0, "Error : face %s has no edges\n", face_name.text);
        return NORVANE_STATUS_ERROR;
    }

    // Must come before the edge loop, since face_edge_build grows these boxes. Starting from zeros
    // would pull the origin into each face's box.
    box_reset(record->bbox_min, record->bbox_max, 3);
    box_reset(record->uv_min, record->uv_max, 2);
    record->edges = static_cast<process_face_edge **>(
        norvane_calloc(static_cast<size_t>(edge_count), sizeof(process_face_edge *)));
    if (!record->edges) return NORVANE_STATUS_NOMEM;
    // Set only once the zeroed array exists, so free_face can walk edge_count entries at any time
    // and skip those still null.
    record->edge_count = edge_count;

    for (int32_t p = 0; p < edge_count && status == NORVANE_STATUS_OK; ++p) {
        norvane_cad_edge *edge = nullptr;
        // The core library counts edges from 1, while positions in this model start at 0. The same
        // shift appears for points, faces, polygonal faces and wires.
        status = norvane_cad_face_get_edge(face, p + 1, &edge);
        if (status != NORVANE_STATUS_OK) break;
        // Stored in the array before it is filled, so that a failure inside face_edge_build still
        // leaves the record reachable for release.
        record->edges[p] = nv_new_record<process_face_edge>();
        if (!record->edges[p]) {
            status = NORVANE_STATUS_NOMEM;
            break;
        }
        status = face_edge_build(record->edges[p], index, p, edge, record);
    }
    // These steps need all edges of the face, and their order matters: the (u, v) end numbers
    // written by face_number_uv_ends are what face_check_uv_vertices reads. The first failure
    // skips the rest.
    if (status == NORVANE_STATUS_OK) status = face_number_uv_ends(record);
    if (status == NORVANE_STATUS_OK) status = face_check_edge_uses(record);
    if (status == NORVANE_STATUS_OK) status = face_check_uv_vertices(record);
    if (status != NORVANE_STATUS_OK) return status;

    // The boxes are complete only now that all edges have been taken in. The parameter extent
    // computed here also sets the sampling grid of face_sample_derivatives.
    record->diagonal = box_extent(record->bbox_min, record->bbox_max, record->bbox_extent, 3);
    record->uv_diagonal = box_extent(record->uv_min, record->uv_max, record->uv_extent, 2);

    int32_t point_count = 0;
    status = norvane_cad_face_get_point_count(face, &point_count);
    if (status != NORVANE_STATUS_OK) return status;
    if (point_count > 0) {
        record->points = static_cast<process_face_point **>(
            norvane_calloc(static_cast<size_t>(point_count), sizeof(process_face_point *)));
        if (!record->points) return NORVANE_STATUS_NOMEM;
        record->point_count = point_count;
        for (int32_t k = 0; k < point_count; ++k) {
            // The record enters the array before its fields are read, for the same reason as with
            // edges: free_face then finds it if a query fails.
            process_face_point *point = record->points[k] = nv_new_record<process_face_point>();
            if (!point) return NORVANE_STATUS_NOMEM;
            point->face = record;
            status = norvane_cad_face_get_point(face, k + 1, &point->point);
            if (status == NORVANE_STATUS_OK) status = norvane_cad_point_get_id(point->point, &point->id);
            if (status == NORVANE_STATUS_OK) status = norvane_cad_point_get_uv(point->point, point->uv);
            if (status != NORVANE_STATUS_OK) return status;
        }
    }

    // Taking the two opposite corners of the face's box merges that whole box into the model's
    // box, without going over the support vertices again.
    box_take(model->bbox_min, model->bbox_max, record->bbox_min, 3);
    box_take(model->bbox_min, model->bbox_max, record->bbox_max, 3);

    // The sampling costs up to two surface evaluations at 225 points per face, so it is done only
    // in the mode that asks for it; otherwise the means are 0.
    if (model->process->options & PROCESS_TIGHT_UV_MODE) {
        status = face_sample_derivatives(record);
        if (status != NORVANE_STATUS_OK) return status;
    } else {
        record->mean_su2 = 0.0;
        record->mean_sv2 = 0.0;
    }
    record->flags |= PROCESS_FACE_TO_MESH;
    record->flags &= ~static_cast<uint32_t>(PROCESS_FACE_FAILED);
    return NORVANE_STATUS_OK;
}

// Builds one polygonal face record; its corners go into the box `lo`, `hi`
// (kept apart from the model's box of support vertices).
int polygonal_face_build(process_polygonal_face *record, norvane_cad_polygonal_face *face, tarnel_process_cad *model,
                         double *lo, double *hi)
{
    record->polygonal_face = face;
    int status = norvane_cad_polygonal_face_get_id(face, &record->id);
    if (status == NORVANE_STATUS_OK) status = norvane_cad_polygonal_face_get_side_count(face, &record->side_count);
    if (status != NORVANE_STATUS_OK) return status;
    // point_ids, edge_ids and coordinates are used with room for at most four corners, and fewer
    // than three make no polygon. The test has to precede the queries that fill those arrays.
    if (record->side_count < 3 || record->side_count > 4) return NORVANE_STATUS_ERROR;
    int32_t edge_ids[4] = {0, 0, 0, 0};
    status = norvane_cad_polygonal_face_get_points_ids(face, record->point_ids);
    if (status == NORVANE_STATUS_OK) status = norvane_cad_polygonal_face_get_edges_ids(face, edge_ids);
    if (status != NORVANE_STATUS_OK) return status;
    // Edge ids of polygonal faces go into a set of their own and not into edge_faces, so
    // edge_classes_build creates no class for them.
    for (int32_t k = 0; k < record->side_count; ++k)
        if (!int_hash_insert(model->polygonal_edges, edge_ids[k])) return NORVANE_STATUS_NOMEM;
    // Room for four corners of three coordinates; for a triangle only the first nine values are
    // taken into the box.
    double coordinates[12];
    status = norvane_cad_polygonal_face_get_points_coordinates(face, coordinates);
    if (status != NORVANE_STATUS_OK) return status;
    for (int32_t k = 0; k < record->side_count; ++k) box_take(lo, hi, coordinates + 3 * k, 3);
    return NORVANE_STATUS_OK;
}

// The counterpart of face_edge_build for a wire, which belongs to no face: it has no parameter
// coordinates or coorientation, and its support vertices go straight into the model's box. As with
// edges, the support arrays stay the core library's and support_length is owned by the record.
int wire_build(process_wire *record, norvane_cad_wire *wire, tarnel_process_cad *model)
{
    record->cad_model = model;
    record->wire = wire;
    int status = norvane_cad_wire_get_id(wire, &record->id);
    if (status == NORVANE_STATUS_OK)
        status = norvane_cad_wire_get_extremities(wire, &record->extremities[0], &record->extremities[1]);
    if (status != NORVANE_STATUS_OK) return status;
    // As for edges, an end with id 0 could not be told apart from other ends without an id when
    // vertices are numbered.
    if (record->extremities[0] == 0 || record->extremities[1] == 0) {
        const process_name name = process_wire_name(model, record);
        tarnel_process_messagef(model->process, 0, "Error : wire %s has an end without a CAD point id\n", name.text);
        return NORVANE_STATUS_ERROR;
    }
    int32_t count = 0;
    const double *t = nullptr, *xyz = nullptr;
    status = norvane_cad_wire_get_support_vertices(wire, &count, &t, &xyz);
    if (status != NORVANE_STATUS_OK) return status;
    if (count < 2 || !t || !xyz) return NORVANE_STATUS_ERROR;
    record->support_count = count;
    record->support_t = t;
    record->support_xyz = xyz;
    for (int32_t i = 0; i < count; ++i) box_take(model->bbox_min, model->bbox_max, xyz + 3 * i, 3);
    record->support_length = cumulated_lengths(xyz, count);
    if (!record->support_length) return NORVANE_STATUS_NOMEM;
    record->flags |= PROCESS_WIRE_TO_DISCRETISE;
    if (model->dcad) {
        norvane_dcad_wire_discretization *discretization = nullptr;
        status = norvane_dcad_query_wire_discretization(model->dcad, wire, &discretization);
        if (status != NORVANE_STATUS_OK) return status;
        if (discretization) {
            record->flags |= PROCESS_WIRE_DCAD;
            model->flags |= PROCESS_CAD_DISCRETIZED;
        }
    }
    return NORVANE_STATUS_OK;
}

// ---- Geometric size settings ----------------------------------------------------

// The host's geometric settings of one entity into a new record; a failing
// callback leaves the documented defaults.  0 or -5.
int geometric_settings(geometric_size_record **out, norvane_sizemap_geometric_function function, void *user_data,
                       int32_t id)
{
    *out = nv_new_record<geometric_size_record>();
    // The new record is already in the caller's field, so it is released with the model even if a
    // later step of the build fails.
    if (!*out) return NORVANE_STATUS_NOMEM;
    (void)geometric_size_record_fill(*out, function, user_data, id);
    return NORVANE_STATUS_OK;
}

// Makes one size entry per face, in face order, and asks the host for geometric settings only in
// the local size mode. Otherwise `geometry` stays null from the zeroed allocation, and null tells
// a reader that the face has no settings of its own.
int face_sizes_build(tarnel_process_cad *model)
{
    if (model->face_count <= 0) return NORVANE_STATUS_OK;
    model->face_sizes = static_cast<process_face_size *>(
        norvane_calloc(static_cast<size_t>(model->face_count), sizeof(process_face_size)));
    if (!model->face_sizes) return NORVANE_STATUS_NOMEM;
    // Set together with the array so that the release can walk the entries after a failure in the
    // loop below.
    model->face_size_count = model->face_count;
    const tarnel_process_params *params = model->process->params;
    void *user_data = nullptr;
    auto callback = block_callback<norvane_sizemap_geometric_function>(params, NORVANE_SIZEMAP_GEOMETRIC_CAD_FACE,
                                                                        &user_data);
    for (int32_t i = 0; i < model->face_count; ++i) {
        process_face *face = model->faces[i];
        // The size entry of a face sits at the face's own position, so the index equals i here;
        // code that holds the face can go through size_index.
        face->size_index = i;
        model->face_sizes[i].face_id = face->id;
        if (params->geometric_size_mode == PROCESS_SIZE_MODE_LOCAL && callback) {
            const int status = geometric_settings(&model->face_sizes[i].geometry, callback, user_data, face->id);
            if (status != NORVANE_STATUS_OK) return status;
        }
    }
    return NORVANE_STATUS_OK;
}

// The host's per-edge (per-wire) settings of one class.  0 or -5; failing
// callbacks leave the documented defaults.
int class_settings(tarnel_process_cad *model, process_edge_class *edge_class)
{
    // Used for edges and wires alike: a wire's id is passed to the callbacks registered for CAD
    // edges. Outside the local size mode the class keeps null settings, and the anisotropic
    // callback is not asked either.
    const tarnel_process_params *params = model->process->params;
    if (params->geometric_size_mode != PROCESS_SIZE_MODE_LOCAL) return NORVANE_STATUS_OK;
    void *user_data = nullptr;
    if (auto geometric = block_callback<norvane_sizemap_geometric_function>(
            params, NORVANE_SIZEMAP_GEOMETRIC_CAD_EDGE, &user_data)) {
        const int status = geometric_settings(&edge_class->geometry, geometric, user_data, edge_class->id);
        if (status != NORVANE_STATUS_OK) return status;
    }
    if (!(params->param_options & PROCESS_PARAM_ANISOTROPIC)) return NORVANE_STATUS_OK;
    if (auto aniso = block_callback<norvane_sizemap_aniso_cad_edge_function>(params, NORVANE_SIZEMAP_ANISO_CAD_EDGE,
                                                                             &user_data)) {
        edge_class->aniso = nv_new_record<process_edge_aniso>();
        if (!edge_class->aniso) return NORVANE_STATUS_NOMEM;
        process_edge_aniso *record = edge_class->aniso;
        // A callback that reports failure may have written one of the two values already, so both
        // are set back to 0. After success a value of 0 or less becomes 0 by itself: -1 and 0.5
        // are stored as 0 and 0.5.
        if (aniso(edge_class->id, &record->first, &record->second, user_data) != 0) {
            record->first = 0.0;
            record->second = 0.0;
        } else {
            if (record->first <= 0.0) record->first = 0.0;
            if (record->second <= 0.0) record->second = 0.0;
        }
    }
    return NORVANE_STATUS_OK;
}

// ---- Edge classes and coorientations --------------------------------------------

// The unit vector from support vertex `from` towards the first support vertex
// (walking by `step`) that differs from it; false when there is none.
bool support_tangent(const process_face_edge *edge, int32_t from, int32_t step, double tangent[3])
{
    const double *origin = edge->support_xyz + 3 * from;
    // Skips support vertices that coincide with the origin, which would give a zero vector to
    // divide by. From the last vertex with step -1 it walks backwards, so the tangent there points
    // into the curve and not out of it.
    for (int32_t k = from + step; k >= 0 && k < edge->support_count; k += step) {
        const double *p = edge->support_xyz + 3 * k;
        const double d[3] = {p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]};
        const double length = vec3_norm(d);
        if (length > 0.0) {
            for (int c = 0; c < 3; ++c) tangent[c] = d[c] / length;
            return true;
        }
    }
    return false;
}

// Makes every occurrence of one CAD edge agree with the representative's
// direction.  0, or -1 for an edge without a direction.
int correct_coorientation(tarnel_process_cad *model, int32_t row, process_face_edge *representative)
{
    // A degenerated edge is collapsed to a point, so it has no tangent to compare and its uses
    // keep their coorientations.
    if (representative->flags & PROCESS_EDGE_DEGENERATED) return NORVANE_STATUS_OK;
    double t0[3], t1[3];
    // t0 points into the curve from its start and t1 into it from its end. Both are computed even
    // for an open edge, so an edge whose support vertices all coincide is refused unless it is
    // flagged degenerated.
    if (!support_tangent(representative, 0, 1, t0) ||
        !support_tangent(representative, representative->support_count - 1, -1, t1))
        return NORVANE_STATUS_ERROR;
    // When both ends are the same CAD point, the end ids cannot tell which way another use runs,
    // and the tangents have to decide.
    const bool closed = representative->extremities[0] == representative->extremities[1];
    const int32_t count = multimap_count(model->edge_faces, row);
    for (int32_t i = 1; i <= count; ++i) {
        process_face_edge *other = process_edge_occurrence(model, row, i);
        if (!other || other == representative) continue;
        bool same_way;
        if (closed) {
            double s[3];
            if (!support_tangent(other, 0, 1, s)) return NORVANE_STATUS_ERROR;
            // The other use starts either like the representative's start or like its end run
            // backwards. The larger dot product picks the closer one: a start along t0 scores
            // about 1 against t0, and on a smooth circle about -1 against t1.
            same_way = vec3_dot(s, t0) > vec3_dot(s, t1);
        } else {
            same_way = other->extremities[0] == representative->extremities[0];
        }
        bool corrected = false;
        // Uses that run the same way must share the representative's coorientation, and uses that
        // run the other way must have the opposite one. With a representative from point 3 to 8
        // and coorientation 1, another use from 8 to 3 that also carries 1 is changed to -1.
        if (same_way && other->coorientation != representative->coorientation) {
            other->coorientation = representative->coorientation;
            corrected = true;
        } else if (!same_way && other->coorientation == representative->coorientation) {
            other->coorientation = -representative->coorientation;
            corrected = true;
        }
        if (corrected)
            tarnel_process_messagef(model->process, 0, "Correcting coorientation on edge with id %d \n", other->id);
    }
    return NORVANE_STATUS_OK;
}

// Groups all uses of one CAD edge id into one class and gives each wire a class of its own, so a
// curve shared by two faces can be treated once. Needs the complete edge_faces map, and therefore
// runs after all faces are built. A model without edges and wires gets no classes.
int edge_classes_build(tarnel_process_cad *model)
{
    const int32_t key_count = model->edge_faces ? model->edge_faces->keys->count : 0;
    // Edge classes come first, then the wires: 12 distinct edges and 2 wires give classes 0 to 11
    // for the edges and 12 and 13 for the wires.
    const int32_t count = key_count + model->wire_count;
    if (count == 0) return NORVANE_STATUS_OK;
    model->edge_classes =
        static_cast<process_edge_class *>(norvane_calloc(static_cast<size_t>(count), sizeof(process_edge_class)));
    if (!model->edge_classes) return NORVANE_STATUS_NOMEM;
    model->edge_class_count = count;

    int32_t c = 0;
    // Rows of the multimap count from 1 and classes from 0, so the two counters advance together
    // with c = row - 1.
    for (int32_t row = 1; row <= key_count; ++row, ++c) {
        process_edge_class *edge_class = &model->edge_classes[c];
        edge_class->id = model->edge_faces->keys->keys[row];
        int status = class_settings(model, edge_class);
        if (status != NORVANE_STATUS_OK) return status;

        // The representative: the last occurrence with a given or fixed
        // discretization, else the last one.
        process_face_edge *representative = nullptr, *last = nullptr;
        const int32_t occurrences = multimap_count(model->edge_faces, row);
        for (int32_t i = 1; i <= occurrences; ++i) {
            process_face_edge *edge = process_edge_occurrence(model, row, i);
            if (!edge) continue;
            // Stored on each use, not just on the representative, so any face can reach the shared
            // class from its own edge.
            edge->class_index = c;
            last = edge;
            int32_t fixed = 0;
            // The property is a preference in the choice of the representative, so a failed query
            // counts as not fixed instead of ending the build.
            if (norvane_cad_edge_query_property(edge->edge, NORVANE_CAD_EDGE_PROPERTY_FIXED, &fixed) !=
                NORVANE_STATUS_OK)
                fixed = 0;
            if ((edge->flags & PROCESS_EDGE_DCAD) || fixed) representative = edge;
        }
        if (!representative) representative = last;
        if (!representative) return NORVANE_STATUS_ERROR;
        representative->flags |= PROCESS_EDGE_REPRESENTATIVE;
        // The class points to the record but does not own it; the face releases it. Exactly one of
        // `edge` and `wire` is set, which tells the two kinds of class apart.
        edge_class->edge = representative;
        edge_class->wire = nullptr;
        // Comes after the choice because the representative's direction and coorientation are the
        // reference for the other uses.
        status = correct_coorientation(model, row, representative);
        if (status != NORVANE_STATUS_OK) return status;
    }
    for (int32_t w = 0; w < model->wire_count; ++w, ++c) {
        process_edge_class *edge_class = &model->edge_classes[c];
        process_wire *wire = model->wires[w];
        edge_class->id = wire->id;
        edge_class->wire = wire;
        edge_class->edge = nullptr;
        const int status = class_settings(model, edge_class);
        if (status != NORVANE_STATUS_OK) return status;
        wire->class_index = c;
    }
    return NORVANE_STATUS_OK;
}

// ---- Vertex numbering -------------------------------------------------------------

// The position of CAD point `id`, numbering it when new; -1 when memory runs
// out.
int32_t vertex_position(tarnel_process_cad *model, int_value_index *index, int32_t id)
{
    // Positions are dense and start at 0, in the order in which ids are first met: the ids 7, 9, 7
    // get 0, 1, 0. The counter moves only after the insertion succeeds, so a failure leaves no
    // gap.
    if (const int32_t *found = int_value_index_find(index, &id)) return *found;
    const int32_t position = model->vertex_count;
    if (!int_value_index_set(index, &id, &position)) return -1;
    ++model->vertex_count;
    return position;
}

// The point of a face point on its surface, brought into range once when the
// first evaluation fails.
int face_point_coordinates(process_face_point *point, double xyz[3])
{
    // Works on a copy because the range check may change the parameters, while point->uv must keep
    // the values the host gave.
    double uv[2] = {point->uv[0], point->uv[1]};
    int status = norvane_cad_face_surface(point->face->face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status == NORVANE_STATUS_OK) return status;
    norvane_cad_face_check_point_parametric_range(point->face->face, uv, nullptr);
    return norvane_cad_face_surface(point->face->face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Works in two phases. The first visits edge ends, face points, polygon corners and wire ends and
// gives each distinct CAD point one position; entities that name the same id thereby share a
// vertex. The second allocates the arrays, whose size is known only then, and writes the
// coordinates of polygon corners and face points.
int number_vertices_with(tarnel_process_cad *model, int_value_index *index)
{
    for (int32_t i = 0; i < model->face_count; ++i) {
        process_face *face = model->faces[i];
        for (int32_t p = 0; p < face->edge_count; ++p) {
            process_face_edge *edge = face->edges[p];
            for (int end = 0; end < 2; ++end) {
                edge->vertex_indices[end] = vertex_position(model, index, edge->extremities[end]);
                if (edge->vertex_indices[end] < 0) return NORVANE_STATUS_NOMEM;
            }
        }
        for (int32_t k = 0; k < face->point_count; ++k) {
            process_face_point *point = face->points[k];
            point->vertex_index = vertex_position(model, index, point->id);
            if (point->vertex_index < 0) return NORVANE_STATUS_NOMEM;
        }
    }
    for (int32_t i = 0; i < model->polygonal_face_count; ++i) {
        process_polygonal_face *face = model->polygonal_faces[i];
        for (int32_t k = 0; k < face->side_count; ++k) {
            face->vertex_indices[k] = vertex_position(model, index, face->point_ids[k]);
            if (face->vertex_indices[k] < 0) return NORVANE_STATUS_NOMEM;
        }
    }
    for (int32_t i = 0; i < model->wire_count; ++i) {
        process_wire *wire = model->wires[i];
        for (int end = 0; end < 2; ++end) {
            wire->vertex_indices[end] = vertex_position(model, index, wire->extremities[end]);
            if (wire->vertex_indices[end] < 0) return NORVANE_STATUS_NOMEM;
        }
    }
    // A model without any CAD point needs no arrays, and the zero-sized allocation, whose null
    // result would look like lack of memory, is avoided.
    if (model->vertex_count == 0) return NORVANE_STATUS_OK;

    model->vertices = static_cast<process_vertex *>(
        norvane_calloc(static_cast<size_t>(model->vertex_count), sizeof(process_vertex)));
    if (!model->vertices) return NORVANE_STATUS_NOMEM;
    const key_index *keys = index->table;
    // Inverts the index: entry e, counted from 1, holds a CAD point id as its key and the position
    // as its value, so the vertex at that position gets the id.
    for (int32_t e = 1; e <= keys->count; ++e) model->vertices[index->values[e]].point_id = keys->keys[e];
    // Makes room for one node per vertex; it must succeed before the loops below write to
    // node_coordinates.
    int status = model_entries_resize(model, model->vertex_count);
    if (status != NORVANE_STATUS_OK) return status;
    // The first vertex_count nodes are the CAD points themselves, so a vertex index is also a
    // valid node index.
    model->node_count = model->vertex_count;

    for (int32_t i = 0; i < model->polygonal_face_count; ++i) {
        process_polygonal_face *face = model->polygonal_faces[i];
        double coordinates[12];
        status = norvane_cad_polygonal_face_get_points_coordinates(face->polygonal_face, coordinates);
        if (status != NORVANE_STATUS_OK) return status;
        // Corners shared by several polygonal faces are written once per face, and the last one
        // written stays.
        for (int32_t k = 0; k < face->side_count; ++k)
            std::memcpy(model->node_coordinates + 3 * face->vertex_indices[k], coordinates + 3 * k,
                        3 * sizeof(double));
    }
    // Runs after the polygon corners, so a CAD point that is both keeps the position evaluated on
    // the surface. Ends of edges and wires receive no coordinates in this function.
    for (int32_t i = 0; i < model->face_count; ++i) {
        process_face *face = model->faces[i];
        for (int32_t k = 0; k < face->point_count; ++k) {
            process_face_point *point = face->points[k];
            double xyz[3];
            status = face_point_coordinates(point, xyz);
            if (status != NORVANE_STATUS_OK) return status;
            std::memcpy(model->node_coordinates + 3 * point->vertex_index, xyz, sizeof xyz);
        }
    }
    return NORVANE_STATUS_OK;
}

// Owns the temporary id index around number_vertices_with, so that function can return from any
// point without leaking it. The initial size is four entries per face and at least 11; this is a
// starting size, for a model of wires alone passes 11 whatever its number of points.
int number_vertices(tarnel_process_cad *model)
{
    const int32_t size = 4 * model->face_count > 11 ? 4 * model->face_count : 11;
    int_value_index *index = int_value_index_new(size, size);
    if (!index) return NORVANE_STATUS_NOMEM;
    const int status = number_vertices_with(model, index);
    pair_map_free(index);
    return status;
}

// ---- Positions of the CAD points --------------------------------------------------

// What the uses of one CAD point say of its position: the first use's
// point, the shortest edge or wire that ends there, and the use farthest
// from the first.
struct point_uses {
    // Position of the first use met, with edges visited before wires. Later uses are measured
    // against this one and not against each other.
    double xyz[3];
    int32_t first_id;      // edge or wire of the first use
    // Together with first_id it selects how the use is named in a message: an edge through its
    // record, a wire through its id.
    const process_face_edge *first_edge;  // its edge handle (null for a wire)
    // Starts at HUGE_VAL at the first use. If only degenerated or zero-length curves end at the
    // point it stays there, and no gap can then count as folding.
    double shortest;       // shortest non-degenerated curve ending at the point
    // Compared with before it is written, so it has to start at 0, just as `seen` has to start
    // false.
    double gap;            // largest distance of a use from the first
    int32_t gap_id;        // edge or wire of that use
    const process_face_edge *gap_edge;
    bool seen;
};

// Records one curve end at a CAD point. The first call fixes the reference position; later ones
// keep the largest distance from it and the curve that caused it. The length is considered on each
// call, the first included, so `shortest` does not depend on the order of the uses.
void take_point_use(point_uses *uses, const double *xyz, int32_t id, const process_face_edge *edge, double length,
                    bool degenerated)
{
    if (!uses->seen) {
        std::memcpy(uses->xyz, xyz, sizeof uses->xyz);
        uses->first_id = id;
        uses->first_edge = edge;
        uses->shortest = HUGE_VAL;
        uses->seen = true;
    } else {
        const double gap = vec3_dist(uses->xyz, xyz);
        if (gap > uses->gap) {
            uses->gap = gap;
            uses->gap_id = id;
            uses->gap_edge = edge;
        }
    }
    // Degenerated and zero-length curves are left out, because half of a zero length would make
    // any reported gap an error.
    if (!degenerated && length > 0.0 && length < uses->shortest) uses->shortest = length;
}

// The name of one use: its edge's, else its wire's from the wire's host id
// (0: a wire the pre-processor made).
process_name use_name(const tarnel_process_cad *model, int32_t wire_id, const process_face_edge *edge)
{
    // The wire id matters only when no edge is given, so a caller may pass any id together with an
    // edge.
    if (edge) return process_edge_name(model, edge);
    process_name name;
    if (wire_id) std::snprintf(name.text, sizeof name.text, "with id %d", wire_id);
    else std::snprintf(name.text, sizeof name.text, "made by the pre-processor");
    return name;
}

// Every use of one CAD point must lie at one place.  Uses farther apart than
// the model's point tolerance are reported; when the gap reaches half of an
// edge that ends there, joining the uses into one node would fold that edge,
// and the model is refused.
int check_point_positions(tarnel_process_cad *model)
{
    // Needs the vertex indices from number_vertices and the model's diagonal from build_entities,
    // so it has to run after both.
    if (model->vertex_count == 0) return NORVANE_STATUS_OK;
    nv_scratch<point_uses> uses(static_cast<size_t>(model->vertex_count));
    if (!uses.ok()) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        for (int32_t p = 0; p < face->edge_count; ++p) {
            const process_face_edge *edge = face->edges[p];
            // Each curve is taken at its first and last support vertex. A closed edge thus counts
            // twice at the same CAD point, which also checks that its two ends meet.
            const int32_t last = edge->support_count - 1;
            const double length = edge->support_length[last];
            const bool degenerated = (edge->flags & PROCESS_EDGE_DEGENERATED) != 0;
            take_point_use(&uses[edge->vertex_indices[0]], edge->support_xyz, edge->id, edge, length, degenerated);
            take_point_use(&uses[edge->vertex_indices[1]], edge->support_xyz + 3 * last, edge->id, edge, length,
                           degenerated);
        }
    }
    for (int32_t i = 0; i < model->wire_count; ++i) {
        const process_wire *wire = model->wires[i];
        const int32_t last = wire->support_count - 1;
        const double length = wire->support_length[last];
        // A wire is named by the host's id (0: one the pre-processor made).
        const int32_t id = process_host_wire_id(model, wire);
        take_point_use(&uses[wire->vertex_indices[0]], wire->support_xyz, id, nullptr, length, false);
        take_point_use(&uses[wire->vertex_indices[1]], wire->support_xyz + 3 * last, id, nullptr, length, false);
    }
    // The tolerance is relative to the diagonal, so scaling the whole model does not change which
    // gaps are reported.
    const double tolerance = PROCESS_POINT_TOLERANCE_RELATIVE * model->diagonal;
    int status = NORVANE_STATUS_OK;
    for (int32_t v = 0; v < model->vertex_count; ++v) {
        const point_uses &u = uses[v];
        // Vertices that come only from face points or polygon corners have no curve end here, stay
        // unseen and are passed over.
        if (!u.seen || !(u.gap > tolerance)) continue;
        const process_name point = process_point_name(model, model->vertices[v].point_id);
        process_name_pair curves;
        // Two edges are named as a pair by a single helper. With at least one wire involved the
        // text is composed here, in a shorter form when both are wires with a host id.
        if (u.first_edge && u.gap_edge) {
            curves = process_edge_pair_name(model, u.first_edge, u.gap_edge);
        } else {
            const process_name a = use_name(model, u.first_id, u.first_edge), b = use_name(model, u.gap_id, u.gap_edge);
            if (!u.first_edge && !u.gap_edge && u.first_id && u.gap_id)
                std::snprintf(curves.text, sizeof curves.text, "with ids %d and %d", u.first_id, u.gap_id);
            else
                std::snprintf(curves.text, sizeof curves.text, "%s and %s", a.text, b.text);
        }
        // With a shortest curve of length 1 a gap of 0.6 is an error, since 0.6 >= 0.5; if the
        // shortest has length 4 the same gap is only a warning. The loop goes on after an error,
        // so one run reports all such points.
        const bool folds = u.gap >= 0.5 * u.shortest;
        tarnel_process_messagef(model->process, 0, "%s : the CAD point %s ends the curves %s at places %g apart\n",
                                folds ? "Error" : "Warning", point.text, curves.text, u.gap);
        if (folds) status = NORVANE_STATUS_ERROR;
    }
    return status;
}

// ---- Element types ------------------------------------------------------------------

int set_element_types(tarnel_process_cad *model)
{
    // Without a generation map all faces get the process's one element type; with a map the host's
    // function is asked face by face. A map that holds no function is an error, as there would be
    // nothing to decide the types.
    tarnel_process *process = model->process;
    if (!(process->options & PROCESS_ELEMENT_GENERATION_MAP)) {
        for (int32_t i = 0; i < model->face_count; ++i)
            std::snprintf(model->faces[i]->element_type, sizeof model->faces[i]->element_type, "%s",
                          process->element_type);
        return NORVANE_STATUS_OK;
    }
    norvane_generic_function generic = nullptr;
    void *user_data = nullptr;
    int status = norvane_element_generation_map_get_function(process->element_generation_map, &generic);
    if (status == NORVANE_STATUS_OK)
        status = norvane_element_generation_map_get_user_data(process->element_generation_map, &user_data);
    if (status != NORVANE_STATUS_OK) return status;
    if (!generic) return NORVANE_STATUS_ERROR;
    auto function = reinterpret_cast<norvane_element_generation_cad_face_function>(generic);
    int result = NORVANE_STATUS_OK;
    for (int32_t i = 0; i < model->face_count; ++i) {
        process_face *face = model->faces[i];
        int32_t type = 0;
        status = function(face->id, &type, user_data);
        // A failing callback ends the step at once, whereas an unknown type below is reported and
        // the remaining faces are still asked.
        if (status != NORVANE_STATUS_OK) return status;
        if (type == NORVANE_ELEMENT_TYPE_TRIANGLE) {
            std::snprintf(face->element_type, sizeof face->element_type, "p1");
        } else if (type == NORVANE_ELEMENT_TYPE_QUAD_DOMINANT) {
            std::snprintf(face->element_type, sizeof face->element_type, "q1.0");
        } else {
            // Leaves an empty type instead of a previous one. The error is kept in `result`,
            // because `status` is overwritten by the next face's call.
            face->element_type[0] = '\0';
            tarnel_process_messagef(process, 0, "Error : unknown element type required\n");
            result = NORVANE_STATUS_ERROR;
        }
    }
    return result;
}

// ---- The build in its order -----------------------------------------------------------

int build_entities(tarnel_process_cad *model)
{
    // Reads faces, polygonal faces and wires from the core model, in this order, and ends with the
    // model's box and diagonal. The reset has to come first because face_build and wire_build
    // extend the box as they go.
    box_reset(model->bbox_min, model->bbox_max, 3);
    int32_t face_count = 0, polygonal_count = 0, wire_count = 0;
    int status = norvane_cad_get_face_count(model->cad, &face_count);
    if (status == NORVANE_STATUS_OK) status = norvane_cad_get_polygonal_face_count(model->cad, &polygonal_count);
    if (status == NORVANE_STATUS_OK) status = norvane_cad_get_wire_count(model->cad, &wire_count);
    if (status != NORVANE_STATUS_OK) return status;

    if (face_count > 0) {
        model->edge_faces = pair_multimap_new(face_count, face_count);
        model->faces =
            static_cast<process_face **>(norvane_calloc(static_cast<size_t>(face_count), sizeof(process_face *)));
        if (!model->edge_faces || !model->faces) return NORVANE_STATUS_NOMEM;
        // For each kind of entity the count is set after its zeroed array exists and before its
        // records are made. Whatever step fails, tarnel_process_cad_free can walk the array and
        // meets either a record or null.
        model->face_count = face_count;
        for (int32_t i = 0; i < face_count; ++i) {
            norvane_cad_face *face = nullptr;
            status = norvane_cad_get_face(model->cad, i + 1, &face);
            if (status != NORVANE_STATUS_OK) return status;
            model->faces[i] = nv_new_record<process_face>();
            if (!model->faces[i]) return NORVANE_STATUS_NOMEM;
            status = face_build(model->faces[i], i, face, model);
            if (status != NORVANE_STATUS_OK) return status;
        }
    }
    // Reset even when there are no polygonal faces, because the fallback at the end may copy this
    // box: for a model without any entity it passes on an empty box, whose diagonal is 0.
    double polygon_min[3], polygon_max[3];
    box_reset(polygon_min, polygon_max, 3);
    if (polygonal_count > 0) {
        model->polygonal_edges = int_hash_new(3 * polygonal_count, 3 * polygonal_count);
        model->polygonal_faces = static_cast<process_polygonal_face **>(
            norvane_calloc(static_cast<size_t>(polygonal_count), sizeof(process_polygonal_face *)));
        if (!model->polygonal_edges || !model->polygonal_faces) return NORVANE_STATUS_NOMEM;
        model->polygonal_face_count = polygonal_count;
        for (int32_t i = 0; i < polygonal_count; ++i) {
            norvane_cad_polygonal_face *face = nullptr;
            status = norvane_cad_get_polygonal_face(model->cad, i + 1, &face);
            if (status != NORVANE_STATUS_OK) return status;
            model->polygonal_faces[i] = nv_new_record<process_polygonal_face>();
            if (!model->polygonal_faces[i]) return NORVANE_STATUS_NOMEM;
            status = polygonal_face_build(model->polygonal_faces[i], face, model, polygon_min, polygon_max);
            if (status != NORVANE_STATUS_OK) return status;
        }
    }
    if (wire_count > 0) {
        model->wires =
            static_cast<process_wire **>(norvane_calloc(static_cast<size_t>(wire_count), sizeof(process_wire *)));
        if (!model->wires) return NORVANE_STATUS_NOMEM;
        model->wire_count = wire_count;
        for (int32_t i = 0; i < wire_count; ++i) {
            norvane_cad_wire *wire = nullptr;
            status = norvane_cad_get_wire(model->cad, i + 1, &wire);
            if (status != NORVANE_STATUS_OK) return status;
            model->wires[i] = nv_new_record<process_wire>();
            if (!model->wires[i]) return NORVANE_STATUS_NOMEM;
            status = wire_build(model->wires[i], wire, model);
            if (status != NORVANE_STATUS_OK) return status;
        }
    }
    // The box is that of the support vertices.  A model of polygonal faces
    // only has none: its corners give it a box, and so a diagonal for the
    // relative sizes.
    if (model->bbox_min[0] > model->bbox_max[0]) {
        std::memcpy(model->bbox_min, polygon_min, sizeof polygon_min);
        std::memcpy(model->bbox_max, polygon_max, sizeof polygon_max);
    }
    model->diagonal = box_extent(model->bbox_min, model->bbox_max, model->bbox_extent, 3);
    return NORVANE_STATUS_OK;
}

// Releases the parameter and value arrays with the record that holds them; edges and wires both
// keep their line data in this form.
void free_line_data(process_line_data *data)
{
    if (!data) return;
    norvane_free(data->parameters);
    norvane_free(data->values);
    norvane_free(data);
}

// Releases a face with all it owns, in any state the build may have left it: a null face or edge
// is skipped and the counts cover allocated arrays only. The core library's face, edges and
// points, and their support arrays, are not released here.
void free_face(process_face *face)
{
    if (!face) return;
    for (int32_t p = 0; p < face->edge_count; ++p) {
        process_face_edge *edge = face->edges[p];
        if (!edge) continue;
        free_line_data(edge->dcm_data);
        norvane_free(edge->node_indices);
        norvane_free(edge->support_length);
        norvane_free(edge);
    }
    norvane_free(face->edges);
    for (int32_t k = 0; k < face->point_count; ++k) norvane_free(face->points[k]);
    norvane_free(face->points);
    norvane_free(face->node_indices);
    norvane_free(face->mesh_store.nodes);
    norvane_free(face->mesh_store.elements);
    pair_map_free(face->end_points);
    pair_map_free(face->middle_nodes);
    // The mesh data and the mesh are opaque here and come with their own release functions, so
    // norvane_free must not be used on them.
    if (face->mesh_data && face->mesh_data_free) face->mesh_data_free(face->mesh_data);
    if (face->mesh && face->mesh_free) face->mesh_free(face->mesh);
    norvane_free(face);
}

}  // namespace

// Fills a model whose process, parameters and core CAD are already set; the discretized CAD is
// optional. The steps run in a fixed order: entities give ids and the edge map, classes use that
// map, vertices are numbered from the point ids, and the position check needs those numbers. The
// first failure stops the build and leaves the partial model to the caller, who releases it with
// tarnel_process_cad_free.
int tarnel_process_cad_build(tarnel_process_cad *model)
{
    if (!model || !model->process || !model->process->params || !model->cad) return NORVANE_STATUS_ERROR;
    int status = build_entities(model);
    if (status == NORVANE_STATUS_OK) status = face_sizes_build(model);
    if (status == NORVANE_STATUS_OK) status = edge_classes_build(model);
    if (status == NORVANE_STATUS_OK) status = number_vertices(model);
    if (status == NORVANE_STATUS_OK) status = check_point_positions(model);
    if (status == NORVANE_STATUS_OK) status = set_element_types(model);
    if (status != NORVANE_STATUS_OK) return status;

    tarnel_process *process = model->process;
    void *user_data = nullptr;
    if (block_callback<norvane_generic_function>(process->params, NORVANE_SIZEMAP_SIZE_SOURCE, &user_data) &&
        !(process->options & PROCESS_USE_PATCH_MESHER))
        tarnel_process_messagef(process, 0, "Sizemap not compatible with deprecated patch mesher\n");
    // The periodicity model, built afterwards by the meshing driver's stage,
    // sets the periodic bit again when the model is periodic.
    model->flags &= ~static_cast<uint32_t>(PROCESS_CAD_PERIODIC);
    return NORVANE_STATUS_OK;
}

// Turns relative sizes into absolute ones with the model's diagonal, checks their bounds and
// derives the curvature factors. Must run after the CAD model is built. It writes into the
// process's parameters, and values set before a failure stay there.
int tarnel_check_global_sizes(tarnel_process *process)
{
    if (!process || !process->params || !process->cad_model) return NORVANE_STATUS_ERROR;
    tarnel_process_params *params = process->params;
    const double d = process->cad_model->diagonal;
    // A size of 0 or less means that none was given, so the relative one applies: with a diagonal
    // of 200 and a relative size of 0.01 the minimum becomes 2. The result is positive, so a
    // second call keeps it and does not follow a changed diagonal.
    if (params->min_size <= 0.0) params->min_size = d * params->min_size_relative;
    if (params->max_size <= 0.0) params->max_size = d * params->max_size_relative;
    // Unlike the others, the forced maximum is optional: without a positive relative value it
    // stays at 0 or less, which means that none is in force.
    if (params->forced_max_size <= 0.0 && params->forced_max_size_relative > 0.0)
        params->forced_max_size = d * params->forced_max_size_relative;
    if (params->global_physical_size <= 0.0) params->global_physical_size = d * params->global_physical_size_relative;
    if (params->chordal_error <= 0.0) params->chordal_error = d * params->chordal_error_relative;
    if (params->periodic_tolerance <= 0.0) params->periodic_tolerance = d * params->periodic_tolerance_relative;

    // Bounds that the host gave both are the host's to choose: a maximum
    // below the minimum is refused rather than one of them moved.
    const double asked_max = params->forced_max_size > 0.0 ? params->forced_max_size : params->max_size;
    if ((params->param_options & PROCESS_PARAM_BOUNDS_GIVEN) && asked_max < params->min_size) {
        tarnel_process_messagef(process, 0, "Error : maximum size %g is below the minimum size %g\n", asked_max,
                                params->min_size);
        return NORVANE_STATUS_ERROR;
    }
    // The physical size is a wish and gets moved into the bounds with a warning, in contrast to
    // the bounds themselves. With bounds 2 and 20, a size of 1 becomes 2 and a size of 30 becomes
    // 20.
    if (params->min_size > params->global_physical_size) {
        tarnel_process_messagef(
            process, 0, "Warning : physical size is less than minimum size : correcting the size accordingly\n");
        params->global_physical_size = params->min_size;
    } else if (params->global_physical_size > params->max_size) {
        tarnel_process_messagef(
            process, 0, "Warning : physical size is more than maximum size : correcting the size accordingly\n");
        params->global_physical_size = params->max_size;
    }
    // A zero diagonal gives no scale for the relative sizes, and the minimum curvature below
    // divides by it.
    if (d == 0.0) return NORVANE_STATUS_ERROR;
    // Node sizes are kept in single precision: a model whose sizes reach
    // beyond that range cannot be meshed (its sizes would become infinite or
    // vanish).
    if (!(params->max_size <= PROCESS_LARGEST_SIZE)) {
        tarnel_process_messagef(process, 0,
                                "Error : maximum size %g is beyond the largest size the mesher keeps (%g)\n",
                                params->max_size, PROCESS_LARGEST_SIZE);
        return NORVANE_STATUS_ERROR;
    }
    if (!(params->min_size >= PROCESS_SMALLEST_SIZE)) {
        tarnel_process_messagef(process, 0,
                                "Error : minimum size %g is below the smallest size the mesher keeps (%g)\n",
                                params->min_size, PROCESS_SMALLEST_SIZE);
        return NORVANE_STATUS_ERROR;
    }

    // On a circle of radius R, a chord that makes the given angle with the tangent at its end has
    // length 2 R sin(angle). The factor is thus the chord length per unit of radius: 30 degrees
    // gives 1, so the chord equals the radius.
    const double c = 2.0 * std::sin(params->geometric_approximation_angle_on_curve * pi / 180.0);
    const double s = 2.0 * std::sin(params->geometric_approximation_angle_on_surface * pi / 180.0);
    params->curve_chord_factor = c;
    params->surface_chord_factor = s;
    // The curvature at which the allowed chord reaches the model's diagonal: radius d / c times
    // the factor c is d, so flatter curves would not restrict sizes within the model. The smaller
    // factor decides, but a factor of 0 means no angle and must not win. Factors 1 and 2 with a
    // diagonal of 10 give 0.1.
    if (c == 0.0 && s == 0.0)
        params->min_curvature = 0.0;
    else if (s == 0.0)
        params->min_curvature = c / d;
    else if (c == 0.0)
        params->min_curvature = s / d;
    else
        params->min_curvature = (c < s ? c : s) / d;
    // Distance between the middle of that chord and its arc, per unit of radius: an angle of 60
    // degrees gives 1 - 0.5 = 0.5.
    params->surface_sagitta_factor = 1.0 - std::cos(params->geometric_approximation_angle_on_surface * pi / 180.0);
    return NORVANE_STATUS_OK;
}

// Releases a complete or partly built model and accepts null. Ownership follows the arrays: faces
// and wires own their records, while the edge classes merely point to them. The core CAD and the
// discretized CAD are borrowed and stay with their owner.
void tarnel_process_cad_free(tarnel_process_cad *model)
{
    if (!model) return;
    for (int32_t i = 0; i < model->face_count; ++i) free_face(model->faces[i]);
    norvane_free(model->faces);
    for (int32_t i = 0; i < model->polygonal_face_count; ++i) norvane_free(model->polygonal_faces[i]);
    norvane_free(model->polygonal_faces);
    for (int32_t i = 0; i < model->wire_count; ++i) {
        process_wire *wire = model->wires[i];
        if (!wire) continue;
        free_line_data(wire->dcm_data);
        norvane_free(wire->node_indices);
        norvane_free(wire->support_length);
        norvane_free(wire);
    }
    norvane_free(model->wires);
    for (int32_t i = 0; i < model->face_size_count; ++i) norvane_free(model->face_sizes[i].geometry);
    norvane_free(model->face_sizes);
    norvane_free(model->vertices);
    norvane_free(model->vertex_data);
    // Releases only the settings and line maps of a class. Its `edge` and `wire` pointers already
    // dangle at this stage, because faces and wires went first, and must not be read here.
    for (int32_t i = 0; i < model->edge_class_count; ++i) {
        process_edge_class *edge_class = &model->edge_classes[i];
        norvane_free(edge_class->geometry);
        norvane_free(edge_class->aniso);
        norvane_free(edge_class->line_map_nodes);
        norvane_free(edge_class->line_map_values);
        norvane_free(edge_class->line_map_sizes);
    }
    norvane_free(model->edge_classes);
    // The per-node arrays are released through the function that sized them, so their list is kept
    // in one place.
    model_entries_resize(model, 0);
    multimap_free(model->edge_faces);
    hash_free(model->polygonal_edges);
    // The periodicity model is opaque here and brings its own release function.
    if (model->periodicity && model->periodicity_free) model->periodicity_free(model->periodicity);
    // The model itself goes too, so the caller's pointer is invalid afterwards.
    norvane_free(model);
}

// Tells which corners of a quadrangle remain when some of them are the same node. Returns 4 for
// four distinct corners, 3 when dropping one repeated corner leaves a triangle, and 0 when fewer
// than three distinct nodes remain. The positions index `corners` and keep their order, so the
// orientation is preserved; with 3, positions[3] is not written.
int quad_kept_corners(const int32_t corners[4], int positions[4])
{
    const int32_t a = corners[0], b = corners[1], c = corners[2], d = corners[3];
    if (a != b && a != c && a != d && b != c && b != d && c != d) {
        for (int i = 0; i < 4; ++i) positions[i] = i;
        return 4;
    }
    // Drops the later corner of the first equal pair found: 5 5 7 8 keeps positions 0, 2, 3, and 5
    // 7 7 8 or 5 7 5 8 keeps 0, 1, 3. In the remaining cases the last corner is the repeated one,
    // as in 5 7 8 5.
    if (a == b)
        positions[0] = 0, positions[1] = 2, positions[2] = 3;
    else if (b == c || a == c)
        positions[0] = 0, positions[1] = 1, positions[2] = 3;
    else
        positions[0] = 0, positions[1] = 1, positions[2] = 2;
    // A second coincidence shows up among the three kept corners: 5 5 7 7 keeps 5, 7, 7, which has
    // no area, so the result is 0.
    const int32_t x = corners[positions[0]], y = corners[positions[1]], z = corners[positions[2]];
    return (x == y || y == z || x == z) ? 0 : 3;
}

// Returns the i-th use of the edge in `row` of the edge map, both counted from 1, or null when
// there is none. It undoes the (face index, position) pair filed by face_edge_build, and the range
// checks keep a pair that does not fit the model from indexing outside its arrays.
process_face_edge *process_edge_occurrence(const tarnel_process_cad *cad_model, int32_t row, int32_t i)
{
    int32_t *value = nullptr;
    if (!cad_model->edge_faces || !pair_multimap_get(cad_model->edge_faces, row, i, &value)) return nullptr;
    if (value[0] < 0 || value[0] >= cad_model->face_count) return nullptr;
    const process_face *face = cad_model->faces[value[0]];
    if (value[1] < 0 || value[1] >= face->edge_count) return nullptr;
    return face->edges[value[1]];
}
