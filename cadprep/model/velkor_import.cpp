// Import of the session's CAD model into the pre-processor's model: faces
// with a coarse measure, edge records with their polylines, flags and
// required discretizations, internal points, wires, and the model box whose
// diagonal sets every relative tolerance.
#include <algorithm>
#include <cmath>

#include "cadprep/model/velkor_curves.h"
#include "cadprep/model/velkor_import.h"
#include "common/geom.h"
#include "common/parallel.h"
#include "common/vec3.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "suite/nv_memory.h"

namespace {

// The coarse measure samples each edge at this many even parameters.
constexpr int kCoarseSamples = 5;
// A surface is sampled at the 3 x 3 interior points of a 4 x 4 division of
// its range; an infinite bound of the range is taken as this.
constexpr int kSurfaceDivisions = 4;
constexpr double kInfiniteBound = 1000.0;
// Buckets (and entries) of the compared face pairs: max(11, faces x 0.01).
constexpr int32_t kMinPairBuckets = 11;
constexpr double kPairBucketsPerFace = 0.01;
constexpr int32_t kTraceVerbosity = 100;
constexpr int32_t kWarningVerbosity = 5;
// A polygonal face has at most this many corners.
constexpr int32_t kMaxPolygonSides = 4;
// Faces per chunk of the exact boxes on several threads, and the most chunks.
constexpr int32_t kFacesPerBoxChunk = 4;
constexpr int32_t kMaxBoxChunks = 64;
// Faces per chunk of the coarse measures on several threads, and the most
// chunks.  A face's measure takes a few microseconds: a chunk of fewer faces
// is not worth handing to a waiting worker, and a model of fewer than 256
// faces is measured on the calling thread.
constexpr int32_t kFacesPerMeasureChunk = 128;
constexpr int32_t kMaxMeasureChunks = 128;

velkor_session *session_of(const velkor_model *model) { return model->session; }

bool tracing(const velkor_model *model, int32_t level)
{
    return model->session && model->session->options.verbosity >= level;
}

bool debugging(const velkor_model *model) { return model->session && (model->session->debug_flags & VELKOR_DEBUG_MODE); }

// ---- Boxes ----------------------------------------------------------------------------

template <int N>
void empty_box(double lo[N], double hi[N])
{
    for (int k = 0; k < N; ++k) {
        lo[k] = HUGE_VAL;
        hi[k] = -HUGE_VAL;
    }
}

template <int N>
void grow_box(double lo[N], double hi[N], const double *p)
{
    for (int k = 0; k < N; ++k) {
        lo[k] = std::fmin(lo[k], p[k]);
        hi[k] = std::fmax(hi[k], p[k]);
    }
}

// The box [lo, hi] grows by the box [box_lo, box_hi] (an empty box, with
// +HUGE minima and -HUGE maxima, changes nothing).
void merge_box(double lo[3], double hi[3], const double box_lo[3], const double box_hi[3])
{
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::fmin(lo[k], box_lo[k]);
        hi[k] = std::fmax(hi[k], box_hi[k]);
    }
}

// Extents and diagonal of a 3D box.
double set_extent(const double lo[3], const double hi[3], double extent[3])
{
    vec3_sub(hi, lo, extent);
    return std::sqrt(extent[0] * extent[0] + extent[1] * extent[1] + extent[2] * extent[2]);
}

void set_model_extent(velkor_model *model) { model->size = set_extent(model->box_min, model->box_max, model->extent); }

// ---- Faces --------------------------------------------------------------------------------

int import_all_face_edges(velkor_model *model, bool *measured);

// The coarse measure of a face: its parameter spans and 3D box from five
// points of each of its CAD edges.  Failed evaluations are counted only.
int coarse_measure(velkor_face *face, norvane_cad_face *cad_face, int32_t number)
{
    int32_t edges = 0;
    int status = norvane_cad_face_get_edge_count(cad_face, &edges);
    if (status != 0) return status;
    double uv_lo[2], uv_hi[2];
    empty_box<2>(uv_lo, uv_hi);
    empty_box<3>(face->box_min, face->box_max);
    int32_t failures = 0, successes = 0;
    for (int32_t i = 1; i <= edges; ++i) {
        norvane_cad_edge *edge = nullptr;
        double tmin = 0, tmax = 0;
        status = norvane_cad_face_get_edge(cad_face, i, &edge);
        if (status == 0) status = norvane_cad_edge_get_range(edge, &tmin, &tmax);
        if (status != 0) return status;
        for (int k = 0; k < kCoarseSamples; ++k) {
            velkor_point p;
            if (velkor_edge_eval(&p, cad_face, edge, tmin + k * (tmax - tmin) / (kCoarseSamples - 1)) != 0) {
                ++failures;
                continue;
            }
            ++successes;
            grow_box<2>(uv_lo, uv_hi, p.uv);
            grow_box<3>(face->box_min, face->box_max, p.xyz);
        }
    }
    if (failures > 0 && tracing(face->model, kTraceVerbosity))
        velkor_info(session_of(face->model), "dface coarse discretization partial failure count @%i : %i (%i success) \n",
                    number, failures, successes);
    face->uv_extent[0] = uv_hi[0] - uv_lo[0];
    face->uv_extent[1] = uv_hi[1] - uv_lo[1];
    face->uv_size = std::sqrt(face->uv_extent[0] * face->uv_extent[0] + face->uv_extent[1] * face->uv_extent[1]);
    velkor_raise_thin_spans(face->uv_extent);
    face->xyz_size = set_extent(face->box_min, face->box_max, face->extent);
    return 0;
}

// A face's exact boxes from its records' points.
void measure_face(velkor_face *face)
{
    velkor_face_uv_box(face);
    velkor_face_xyz_box(face);
}

int measure_face_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    const velkor_model *model = static_cast<const velkor_model *>(argument);
    for (int32_t f = begin; f < end; ++f) measure_face(velkor_model_face(model, f));
    return 0;
}

// The exact boxes of every face from its records' points (unless
// `measured`: the threaded import measured each face after its records),
// and the model box from them; the number of points.
int64_t exact_boxes(velkor_model *model, bool measured)
{
    // Each face measures its own records: on the session's threads.
    const int32_t threads = model->session ? model->session->thread_count : 0;
    if (!measured)
        (void)nv_parallel_ranges(threads, model->face_count,
                                 nv_chunk_count(model->face_count, kFacesPerBoxChunk, kMaxBoxChunks), measure_face_range,
                                 model);
    empty_box<3>(model->box_min, model->box_max);
    int64_t points = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (edge->last >= edge->first) points += edge->last - edge->first + 1;
        }
        merge_box(model->box_min, model->box_max, face->box_min, face->box_max);
    }
    set_model_extent(model);
    return points;
}

// ---- Required discretizations ------------------------------------------------------------

// What the import of a face's edge records adds to the model's statistics.
struct face_counts {
    int32_t required_conflicts;
    int32_t required_vertices;
};

void add_counts(velkor_model *model, const face_counts &counts)
{
    model->stats.required_conflicts += counts.required_conflicts;
    model->stats.required_vertices += counts.required_vertices;
}

// Arc length along the record's valid polyline of the required vertices,
// walking on from where the previous vertex left the walk.
struct arc_walk {
    const velkor_edge *edge;
    int32_t at;  // current point
    double sum;  // length up to it
};

double arc_length_at(arc_walk *walk, double t, const double xyz[3])
{
    const velkor_edge *edge = walk->edge;
    const velkor_point *p = edge->points;
    while (walk->at < edge->last && p[walk->at + 1].t < t) {
        walk->sum += vec3_dist(p[walk->at].xyz, p[walk->at + 1].xyz);
        ++walk->at;
    }
    if (t < p[walk->at].t) return walk->sum;
    if (walk->at < edge->last) {
        double lambda = 0;
        point_segment_dist2_3d(xyz, p[walk->at].xyz, p[walk->at + 1].xyz, &lambda);
        return walk->sum + lambda * vec3_dist(p[walk->at].xyz, p[walk->at + 1].xyz);
    }
    return walk->sum + vec3_dist(p[walk->at].xyz, xyz);
}

int import_required(velkor_edge *edge, norvane_dcad_edge_discretization *d, int32_t index, face_counts *counts)
{
    velkor_model *model = edge->face->model;
    const int32_t number = edge->face->number;
    int32_t n = 0;
    int status = norvane_dcad_edge_discretization_get_vertex_count(d, &n);
    if (status != 0) return status;
    if (n < 2) {
        if (tracing(model, kWarningVerbosity))
            velkor_info(model->session, "Warning : discarded a required discretization with only %i vertices @%i \n",
                        n, number);
        counts->required_conflicts += 1;
        return 0;
    }
    if (debugging(model)) {
        int32_t start_ghost = 0, end_ghost = 0;
        status = norvane_dcad_edge_discretization_query_property(d, NORVANE_DCAD_PROPERTY_START_GHOST, &start_ghost);
        if (status == 0)
            status = norvane_dcad_edge_discretization_query_property(d, NORVANE_DCAD_PROPERTY_END_GHOST, &end_ghost);
        if (status != 0) return status;
        velkor_info(model->session, "d_dedc %d %d %d %d %d\n", number, index, n, start_ghost, end_ghost);
    }
    edge->flags |= VELKOR_EDGE_REQUIRED_DISCRETIZATION;
    counts->required_vertices += n;
    velkor_required_discretization *block = velkor_required_discretization_new(n);
    if (!block) return -5;
    edge->required = block;  // released with the record
    block->use_count = 1;
    arc_walk walk = {edge, edge->first, 0.0};
    double previous_xyz[3] = {0, 0, 0};
    for (int32_t j = 1; j <= n; ++j) {
        double t = 0, uv[2], xyz[3];
        status = norvane_dcad_edge_discretization_get_vertex_tag(d, j, &block->tags[j - 1]);
        if (status == 0) status = norvane_dcad_edge_discretization_get_vertex_coordinates(d, j, &t, uv, xyz);
        if (status != 0) return status;
        if (debugging(model))
            velkor_info(model->session, "d_dedp %lf %lf %lf %lf %lf %lf\n", t, uv[0], uv[1], xyz[0], xyz[1], xyz[2]);
        double arc = edge->last >= edge->first ? arc_length_at(&walk, t, xyz) : 0.0;
        if (j > 1 && arc <= block->arc_lengths[j - 2]) {
            if (tracing(model, kWarningVerbosity))
                velkor_info(model->session, "Warning : required discretization with close points @%i (%e / %e)\n",
                            number, vec3_dist(previous_xyz, xyz), edge->xyz_length);
            arc = block->arc_lengths[j - 2];
        }
        block->arc_lengths[j - 1] = arc;
        previous_xyz[0] = xyz[0];
        previous_xyz[1] = xyz[1];
        previous_xyz[2] = xyz[2];
    }
    block->arc_lengths[0] = std::fmax(block->arc_lengths[0], edge->required_start);
    block->arc_lengths[n - 1] = std::fmin(block->arc_lengths[n - 1], edge->required_end);
    return 0;
}

// ---- Edge records --------------------------------------------------------------------------

int edge_flags_from_cad(velkor_edge *edge, const int32_t tags[2])
{
    int32_t internal = 0, required = 0, closed = 0, start = 0, end = 0;
    norvane_cad_edge *cad = edge->cad_edge;
    int status = norvane_cad_edge_get_extremities_required_property(cad, &start, &end);
    if (status == 0) status = norvane_cad_edge_query_property(cad, NORVANE_CAD_EDGE_PROPERTY_INTERNAL, &internal);
    if (status == 0) status = norvane_cad_edge_query_property(cad, NORVANE_CAD_EDGE_PROPERTY_REQUIRED, &required);
    if (status == 0) status = norvane_cad_edge_query_property(cad, NORVANE_CAD_EDGE_PROPERTY_CLOSED_UV, &closed);
    if (status != 0) return status;
    if (start) edge->flags |= VELKOR_EDGE_START_REQUIRED;
    if (end) edge->flags |= VELKOR_EDGE_END_REQUIRED;
    if (!internal) edge->flags |= VELKOR_EDGE_BOUNDARY;
    if (required) edge->flags |= VELKOR_EDGE_REQUIRED;
    if (closed) edge->flags |= VELKOR_EDGE_CLOSED_UV;
    edge->flags &= ~(VELKOR_EDGE_START_TAGGED | VELKOR_EDGE_END_TAGGED);
    const velkor_session *session = edge->face->model->session;
    if (session && (session->options.entity_flags & VELKOR_ENTITY_TAGS_RESPECT)) {
        if (tags[0] != 0) edge->flags |= VELKOR_EDGE_START_TAGGED;
        if (tags[1] != 0) edge->flags |= VELKOR_EDGE_END_TAGGED;
    }
    return 0;
}

// The record of CAD edge i (1-based) of the face, in slot i - 1.
int import_edge(velkor_face *face, norvane_cad_face *cad_face, int32_t i, face_counts *counts)
{
    velkor_model *model = face->model;
    norvane_cad_edge *cad_edge = nullptr;
    int status = norvane_cad_face_get_edge(cad_face, i, &cad_edge);
    if (status != 0) return status;
    velkor_edge *edge = velkor_edge_new(face, cad_edge);
    if (!edge) return -5;
    face->edges->slots[i - 1] = edge;
    edge->index = i - 1;
    int32_t wdef = 0, tags[2] = {0, 0}, supports = 0;
    double tmin = 0, tmax = 0;
    const double *st = nullptr, *suv = nullptr, *sxyz = nullptr;
    status = norvane_cad_edge_get_wdef(cad_edge, &wdef);
    if (status == 0) status = norvane_cad_edge_get_range(cad_edge, &tmin, &tmax);
    if (status == 0) status = norvane_cad_edge_get_extremities_tag(cad_edge, &tags[0], &tags[1]);
    if (status != 0) return status;
    const bool trace = tracing(model, kTraceVerbosity);
    if (norvane_cad_edge_get_support_vertices(edge->cad_edge, &supports, &st, &suv, &sxyz) == 0 && supports != 0) {
        if (trace) velkor_info(model->session, "imp - disc4 @%i : %i\n", face->number, i);
        status = velkor_edge_import_support_vertices(edge);
    } else {
        if (trace) velkor_info(model->session, wdef == 0 ? "disc4 @%i : %i\n" : "disc34 @%i : %i\n", face->number, i);
        status = velkor_discretize_edge(edge, tmin, tmax);
    }
    if (status == 0) status = edge_flags_from_cad(edge, tags);
    if (status != 0) return status;
    face->uv_length_sum += edge->uv_length;
    face->xyz_length_sum += edge->xyz_length;
    edge->required_start = 0;
    edge->required_end = edge->xyz_length;
    if (!model->dcad) return 0;
    norvane_dcad_edge_discretization *d = nullptr;
    int32_t required = 0;
    status = norvane_dcad_query_edge_discretization(model->dcad, cad_edge, &d);
    if (status == 0 && d) status = norvane_dcad_edge_discretization_query_property(d, NORVANE_DCAD_PROPERTY_REQUIRED, &required);
    if (status != 0 || !d || !required) return status;
    return import_required(edge, d, i, counts);
}

// The one-point record of CAD point k (1-based) of the face, after the
// records of its `edges` CAD edges.
int import_point(velkor_face *face, norvane_cad_face *cad_face, int32_t edges, int32_t k)
{
    velkor_model *model = face->model;
    norvane_cad_point *point = nullptr;
    int status = norvane_cad_face_get_point(cad_face, k, &point);
    if (status != 0) return status;
    velkor_edge *edge = velkor_edge_new(face, nullptr);
    if (!edge) return -5;
    face->edges->slots[edges + k - 1] = edge;
    edge->index = edges + k - 1;
    edge->cad_point = point;
    edge->flags = (edge->flags & ~VELKOR_EDGE_BOUNDARY) | VELKOR_EDGE_INTERNAL_POINT;
    edge->points = static_cast<velkor_point *>(norvane_calloc(1, sizeof(velkor_point)));
    if (!edge->points) return -5;
    edge->point_capacity = 1;
    velkor_point &p = edge->points[0];
    status = norvane_cad_point_get_uv(point, p.uv);
    if (status == 0)
        status = norvane_cad_face_surface(cad_face, p.uv, p.xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != 0) return status;
    velkor_edge_compute_lengths(edge);
    if (debugging(model)) velkor_info(model->session, "d_ipt %d %lf %lf\n", face->number, p.uv[0], p.uv[1]);
    return 0;
}

// The CAD face a face record was cloned from: the model's CAD face at the
// record's position (records follow the CAD's order).
norvane_cad_face *host_face(const velkor_face *face, int *status)
{
    norvane_cad_face *cad_face = nullptr;
    *status = norvane_cad_get_face(face->model->cad, face->number, &cad_face);
    return cad_face;
}

// Whether the coarse measures may run on several threads: the CAD model is
// declared thread-safe (its curves and surfaces are evaluated) and no line
// can be sent on the way.
bool measure_on_threads(const velkor_model *model, int32_t count)
{
    const velkor_session *session = model->session;
    return session && session->thread_count > 1 && count > 1 && !tracing(model, kWarningVerbosity) &&
           !debugging(model) && model->cad_thread_safe;
}

int measure_face_range_coarsely(void *argument, int32_t, int32_t begin, int32_t end)
{
    velkor_model *model = static_cast<velkor_model *>(argument);
    for (int32_t f = begin; f < end; ++f) {
        norvane_cad_face *cad_face = nullptr;
        int status = norvane_cad_get_face(model->cad, f + 1, &cad_face);
        if (status == 0) status = coarse_measure(velkor_model_face(model, f), cad_face, f + 1);
        if (status != 0) return status;
    }
    return 0;
}

// The face records in the CAD's order, each coarsely measured.  On several
// threads the records are all made first on the calling thread (their CAD
// faces are cloned there, in order), then measured on the threads, and the
// status is that of the first face whose measure fails.
int import_faces(velkor_model *model, int32_t count)
{
    model->faces = ptr_array_new(count);
    if (!model->faces) return -5;
    const bool threads = measure_on_threads(model, count);
    for (int32_t i = 1; i <= count; ++i) {
        norvane_cad_face *cad_face = nullptr;
        int status = norvane_cad_get_face(model->cad, i, &cad_face);
        if (status != 0) return status;
        velkor_face *face = velkor_face_new(model, cad_face);
        if (!face) return -5;
        model->faces->slots[i - 1] = face;
        model->face_count = i;
        face->flags &= ~VELKOR_FACE_UV_VALID;
        if (threads) continue;
        status = coarse_measure(face, cad_face, i);
        if (status != 0) return status;
        merge_box(model->box_min, model->box_max, face->box_min, face->box_max);
    }
    if (threads) {
        const int status = nv_parallel_ranges(model->session->thread_count, count,
                                              nv_chunk_count(count, kFacesPerMeasureChunk, kMaxMeasureChunks),
                                              measure_face_range_coarsely, model);
        if (status != 0) return status;
        for (int32_t f = 0; f < count; ++f) {
            const velkor_face *face = velkor_model_face(model, f);
            merge_box(model->box_min, model->box_max, face->box_min, face->box_max);
        }
    }
    set_model_extent(model);
    return 0;
}

int import_wires(velkor_model *model, int64_t *points)
{
    int32_t count = 0;
    int status = norvane_cad_get_wire_count(model->cad, &count);
    if (status != 0 || count == 0) return status;
    model->wires = ptr_array_new(count);
    if (!model->wires) return -5;
    for (int32_t i = 1; i <= count; ++i) {
        norvane_cad_wire *cad_wire = nullptr;
        status = norvane_cad_get_wire(model->cad, i, &cad_wire);
        if (status != 0) return status;
        velkor_wire *wire = velkor_wire_new(model, cad_wire);
        if (!wire) return -5;
        model->wires->slots[i - 1] = wire;
        model->wire_count = i;
    }
    for (int32_t i = 1; i <= count; ++i) {
        norvane_cad_wire *cad_wire = nullptr;
        status = norvane_cad_get_wire(model->cad, i, &cad_wire);
        velkor_wire *wire = velkor_model_wire(model, i - 1);
        if (status == 0) status = velkor_wire_import_support_vertices(wire, cad_wire);
        if (status != 0) return status;
        for (int32_t p = wire->first; p <= wire->last; ++p) {
            grow_box<3>(model->box_min, model->box_max, wire->points[p].xyz);
            ++*points;
        }
    }
    set_model_extent(model);
    return 0;
}

// A model whose faces and wires give no points (polygonal faces only, say)
// takes its box from the corners of its polygonal faces.
int polygonal_corners(velkor_model *model, int64_t *points)
{
    int32_t count = 0;
    int status = norvane_cad_get_polygonal_face_count(model->cad, &count);
    for (int32_t i = 1; i <= count && status == 0; ++i) {
        norvane_cad_polygonal_face *face = nullptr;
        int32_t sides = 0;
        double corners[3 * kMaxPolygonSides];
        status = norvane_cad_get_polygonal_face(model->cad, i, &face);
        if (status == 0) status = norvane_cad_polygonal_face_get_side_count(face, &sides);
        if (status == 0 && (sides < 1 || sides > kMaxPolygonSides)) status = -1;
        if (status == 0) status = norvane_cad_polygonal_face_get_points_coordinates(face, corners);
        for (int32_t k = 0; k < sides && status == 0; ++k) {
            grow_box<3>(model->box_min, model->box_max, corners + 3 * k);
            ++*points;
        }
    }
    if (status == 0 && count > 0) set_model_extent(model);
    return status;
}

}  // namespace

// ---- Interface ------------------------------------------------------------------------------

velkor_model *velkor_model_new(velkor_session *session, int *status)
{
    int result = -1;
    velkor_model *model = session ? velkor_model_new_empty(session) : nullptr;
    if (session && !model) result = -5;
    if (model) {
        if (session->progress_max != 0) {
            const double zero = 0.0;
            velkor_data(session, VELKOR_MSG_PROGRESS, nullptr, 0, &zero, 1,
                        "Progress : 0%% (CAD preprocessing progress : 0%%)\n");
        }
        result = velkor_import_cad(model);
        if (result != 0) {
            velkor_model_delete(model);
            model = nullptr;
        }
    }
    if (status) *status = result;
    return model;
}

namespace {

// One end of a boundary record: its CAD edge id, its CAD point id, where it
// lies.
struct record_end {
    int32_t edge_id;
    int32_t point;
    const double *xyz;
    velkor_edge *edge;
    int end;  // 0 start, 1 end
};

// Ends closer than this share a point, and a polyline within this of
// another lies along it, relative to the model's size.
constexpr double kSiblingEndTolerance = 1e-6;
constexpr double kSiblingCurveTolerance = 1e-3;

void set_record_end_point(velkor_edge *edge, int end, int32_t point)
{
    int32_t ids[2] = {0, 0};
    if (norvane_cad_edge_get_extremities(edge->cad_edge, &ids[0], &ids[1]) != 0) return;
    ids[end] = point;
    (void)norvane_cad_edge_set_extremities(edge->cad_edge, ids[0], ids[1]);
    if (edge->pieces && edge->pieces[0].cad_edge)
        (void)norvane_cad_edge_set_extremities(edge->pieces[0].cad_edge, ids[0], ids[1]);
}

// The refusal of an end of a shared edge none of whose uses names a CAD
// point at either end.
int refuse_missing_point(velkor_model *model, const record_end &end)
{
    int32_t face_id = 0;
    (void)norvane_cad_face_get_id(end.edge->face->cad_face, &face_id);
    velkor_error(model->session,
                 "Error : the %s of the edge with id %d of the face with id %d has no CAD point id, and no use "
                 "of that edge names one\n",
                 end.end == 0 ? "start" : "end", end.edge_id, face_id);
    return -1;
}

// Whether a record's polyline lies along another's: same two end points
// (either way round, within `tolerance2` squared) and its middle vertex near
// the other polyline.
bool same_curve(const velkor_edge *a, const velkor_edge *b, double tolerance2, double along2)
{
    const double *a0 = a->points[a->first].xyz, *a1 = a->points[a->last].xyz;
    const double *b0 = b->points[b->first].xyz, *b1 = b->points[b->last].xyz;
    const bool ends = (vec3_dist2(a0, b0) <= tolerance2 && vec3_dist2(a1, b1) <= tolerance2) ||
                      (vec3_dist2(a0, b1) <= tolerance2 && vec3_dist2(a1, b0) <= tolerance2);
    if (!ends) return false;
    const double *mid = a->points[(a->first + a->last) / 2].xyz;
    double best = HUGE_VAL, t = 0.0;
    for (int32_t k = b->first; k < b->last; ++k)
        best = std::fmin(best, point_segment_dist2_3d(mid, b->points[k].xyz, b->points[k + 1].xyz, &t));
    return b->first == b->last ? vec3_dist2(mid, b0) <= along2 : best <= along2;
}

}  // namespace

int velkor_separate_overused_edge_ids(velkor_model *model)
{
    struct record {
        int32_t id;
        int32_t face;
        velkor_edge *edge;
    };
    int64_t count = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        for (int32_t e = 0; face && e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (edge && edge->cad_edge && edge->points && edge->first <= edge->last) ++count;
        }
    }
    nv_scratch<record> records;
    if (!records.allocate(static_cast<size_t>(count))) return -5;
    size_t n = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        for (int32_t e = 0; face && e < face->edge_count; ++e) {
            velkor_edge *edge = velkor_face_edge(face, e);
            int32_t id = 0;
            if (!edge || !edge->cad_edge || !edge->points || edge->first > edge->last ||
                norvane_cad_edge_get_id(edge->cad_edge, &id) != 0)
                continue;
            records[n++] = {id, f, edge};
        }
    }
    std::sort(records.data(), records.data() + n, [](const record &a, const record &b) {
        return a.id != b.id ? a.id < b.id : a.face < b.face;
    });
    // The records of an id used once in the model (free edges), and the
    // groups of an id used more than twice by one face.
    nv_scratch<uint8_t> free_use(n), overused(n);
    if (!free_use.ok() || !overused.ok()) return -5;
    bool any = false;
    for (size_t begin = 0; begin < n;) {
        size_t end = begin;
        while (end < n && records[end].id == records[begin].id) ++end;
        if (end - begin == 1) free_use[begin] = 1;
        for (size_t first = begin; first < end;) {
            size_t last = first;
            while (last < end && records[last].face == records[first].face) ++last;
            if (last - first > 2) {
                any = true;
                for (size_t k = first; k < last; ++k) overused[k] = 1;
            }
            first = last;
        }
        begin = end;
    }
    if (!any) return 0;
    const double tolerance2 = std::pow(kSiblingEndTolerance * model->size, 2);
    const double along2 = std::pow(kSiblingCurveTolerance * model->size, 2);
    int32_t renamed = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!overused[i]) continue;
        for (size_t j = 0; j < n; ++j) {
            if (!free_use[j] || records[j].face == records[i].face ||
                !same_curve(records[i].edge, records[j].edge, tolerance2, along2))
                continue;
            velkor_edge *edge = records[i].edge;
            (void)norvane_cad_edge_set_id(edge->cad_edge, records[j].id);
            if (edge->pieces && edge->pieces[0].cad_edge)
                (void)norvane_cad_edge_set_id(edge->pieces[0].cad_edge, records[j].id);
            free_use[j] = 0;
            ++renamed;
            break;
        }
    }
    if (renamed > 0)
        velkor_info(model->session,
                    "Warning : %d edge uses of ids used more than twice by one face take the id of the edge of "
                    "another face they lie on\n",
                    renamed);
    return 0;
}

int velkor_complete_point_ids(velkor_model *model)
{
    int64_t count = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        for (int32_t e = 0; face && e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (edge && edge->cad_edge && edge->points && edge->first <= edge->last) count += 2;
        }
    }
    nv_scratch<record_end> ends;
    if (!ends.allocate(static_cast<size_t>(count))) return -5;
    size_t n = 0;
    bool missing = false;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        for (int32_t e = 0; face && e < face->edge_count; ++e) {
            velkor_edge *edge = velkor_face_edge(face, e);
            if (!edge || !edge->cad_edge || !edge->points || edge->first > edge->last) continue;
            int32_t id = 0, ids[2] = {0, 0};
            if (norvane_cad_edge_get_id(edge->cad_edge, &id) != 0 ||
                norvane_cad_edge_get_extremities(edge->cad_edge, &ids[0], &ids[1]) != 0)
                continue;
            ends[n++] = {id, ids[0], edge->points[edge->first].xyz, edge, 0};
            ends[n++] = {id, ids[1], edge->points[edge->last].xyz, edge, 1};
            missing = missing || ids[0] == 0 || ids[1] == 0;
        }
    }
    if (!missing) return 0;
    std::sort(ends.data(), ends.data() + n,
              [](const record_end &a, const record_end &b) { return a.edge_id < b.edge_id; });
    const double tolerance2 = std::pow(kSiblingEndTolerance * model->size, 2);
    int32_t completed = 0;
    for (size_t begin = 0; begin < n;) {
        size_t end = begin;
        bool named = false;
        for (; end < n && ends[end].edge_id == ends[begin].edge_id; ++end) named = named || ends[end].point != 0;
        for (size_t i = begin; i < end; ++i) {
            if (ends[i].point != 0) continue;
            int32_t found = 0;
            double best = tolerance2;
            for (size_t j = begin; j < end; ++j) {
                if (ends[j].point == 0 || ends[j].edge == ends[i].edge) continue;
                const double d2 = vec3_dist2(ends[i].xyz, ends[j].xyz);
                if (d2 <= best) best = d2, found = ends[j].point;
            }
            if (!found) {
                // No use of a shared edge names a point at either end: its
                // faces could not be joined.
                if (end - begin > 2 && !named) return refuse_missing_point(model, ends[i]);
                continue;
            }
            set_record_end_point(ends[i].edge, ends[i].end, found);
            ++completed;
        }
        begin = end;
    }
    if (completed > 0)
        velkor_info(model->session,
                    "Warning : %d edge ends without a CAD point id take it from the other uses of their edge\n",
                    completed);
    return 0;
}

namespace {

// The largest coordinate magnitude the mesher takes: differences of two
// coordinates stay below 2^255, so that squared lengths, cross products and
// their squares stay finite.
constexpr double kLargestCoordinate = 0x1p+254;

// -1 with the error naming the first face whose box (its edge records'
// points) is not finite or reaches beyond the largest magnitude, else 0.
int check_face_boxes(velkor_model *model)
{
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        if (!face || face->box_min[0] > face->box_max[0]) continue;
        for (const double *corner : {face->box_min, face->box_max}) {
            bool usable = true;
            for (int k = 0; k < 3; ++k) usable = usable && std::fabs(corner[k]) <= kLargestCoordinate;
            if (usable) continue;
            int32_t id = 0;
            (void)norvane_cad_face_get_id(face->cad_face, &id);
            velkor_error(model->session,
                         "Error : the CAD face with id %d reaches the coordinates (%g, %g, %g), beyond the largest "
                         "magnitude %g the mesher handles\n",
                         id, corner[0], corner[1], corner[2], kLargestCoordinate);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int velkor_import_cad(velkor_model *model)
{
    if (!model || !model->cad) return -1;
    empty_box<3>(model->box_min, model->box_max);
    int32_t face_count = 0;
    int status = norvane_cad_get_face_count(model->cad, &face_count);
    if (status == 0) status = import_faces(model, face_count);
    bool measured = false;
    if (status == 0) status = import_all_face_edges(model, &measured);
    if (status != 0) return status;
    int64_t points = exact_boxes(model, measured);
    if ((status = check_face_boxes(model)) != 0) return status;
    if ((status = velkor_separate_overused_edge_ids(model)) != 0) return status;
    if ((status = velkor_complete_point_ids(model)) != 0) return status;
    status = import_wires(model, &points);
    if (status == 0 && points < 2) status = polygonal_corners(model, &points);
    if (status != 0) return status;
    if (points < 2) {
        status = velkor_sample_face_surfaces(model);
        if (status != 0) return status;
    }
    const int32_t buckets = std::max(kMinPairBuckets, static_cast<int32_t>(model->face_count * kPairBucketsPerFace));
    model->compared_face_pairs = pair_hash_new(buckets, buckets);
    return model->compared_face_pairs ? 0 : -5;
}

namespace {

int import_face_edges(velkor_face *face, face_counts *counts)
{
    int status = 0;
    norvane_cad_face *cad_face = host_face(face, &status);
    if (status != 0) return status;
    if (!cad_face) return -1;
    int32_t edges = 0, points = 0;
    status = norvane_cad_face_get_edge_count(cad_face, &edges);
    if (status == 0) status = norvane_cad_face_get_point_count(cad_face, &points);
    if (status != 0) return status;
    face->edges = ptr_array_new(edges + points);
    if (!face->edges) return -5;
    face->edge_count = edges + points;
    face->uv_length_sum = 0;
    face->xyz_length_sum = 0;
    for (int32_t i = 1; i <= edges && status == 0; ++i) status = import_edge(face, cad_face, i, counts);
    for (int32_t k = 1; k <= points && status == 0; ++k) status = import_point(face, cad_face, edges, k);
    return status;
}

// Faces per chunk of the import of the edge records on several threads, and
// the most chunks.
constexpr int32_t kFacesPerChunk = 2;
constexpr int32_t kMaxFaceChunks = 128;

struct face_import {
    velkor_model *model;
    face_counts *counts;  // per face
};

int import_face_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    const face_import &w = *static_cast<const face_import *>(argument);
    for (int32_t f = begin; f < end; ++f) {
        velkor_face *face = velkor_model_face(w.model, f);
        face->number = f + 1;
        const int status = import_face_edges(face, &w.counts[f]);
        face->number = 0;
        if (status != 0) return status;
        // The exact boxes come from the face's own records only, and no
        // other face's import reads them: measured here, one loop fewer.
        measure_face(face);
    }
    return 0;
}

// Whether every CAD edge of the faces has support vertices: its record then
// takes them, and no edge is discretized (a discretization that struggles
// sends lines at any verbosity).
bool every_edge_supported(const velkor_model *model)
{
    for (int32_t f = 0; f < model->face_count; ++f) {
        norvane_cad_face *cad_face = nullptr;
        int32_t edges = 0;
        if (norvane_cad_get_face(model->cad, f + 1, &cad_face) != 0 || !cad_face ||
            norvane_cad_face_get_edge_count(cad_face, &edges) != 0)
            return false;
        for (int32_t i = 1; i <= edges; ++i) {
            norvane_cad_edge *cad_edge = nullptr;
            int32_t supports = 0;
            if (norvane_cad_face_get_edge(cad_face, i, &cad_edge) != 0 ||
                norvane_cad_edge_get_support_vertices(cad_edge, &supports, nullptr, nullptr, nullptr) != 0 ||
                supports == 0)
                return false;
        }
    }
    return true;
}

// Whether the faces' edge records may be imported on several threads: the
// CAD model is declared thread-safe (its surfaces are evaluated, its edges
// cloned), and no line can be sent on the way (the lines go out in face
// order from the calling thread).
bool import_on_threads(const velkor_model *model)
{
    const velkor_session *session = model->session;
    return session && session->thread_count > 1 && model->face_count > 1 && !tracing(model, kWarningVerbosity) &&
           !debugging(model) && model->cad_thread_safe && every_edge_supported(model);
}

// The edge records of every face, in face order.  On several threads every
// face is imported and measured, *measured set, and the status is that of
// the first face that fails (the model is then deleted: the faces after it
// do not matter).
int import_all_face_edges(velkor_model *model, bool *measured)
{
    if (import_on_threads(model)) {
        auto *counts =
            static_cast<face_counts *>(norvane_calloc(static_cast<size_t>(model->face_count), sizeof(face_counts)));
        if (counts) {
            face_import w{model, counts};
            const int status = nv_parallel_ranges(model->session->thread_count, model->face_count,
                                                  nv_chunk_count(model->face_count, kFacesPerChunk, kMaxFaceChunks),
                                                  import_face_range, &w);
            for (int32_t f = 0; f < model->face_count && status == 0; ++f) add_counts(model, counts[f]);
            norvane_free(counts);
            *measured = status == 0;
            return status;
        }
    }
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        face->number = f + 1;
        face_counts counts{};
        const int status = import_face_edges(face, &counts);
        add_counts(model, counts);
        face->number = 0;
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace

int velkor_face_import_edges(velkor_face *face)
{
    face_counts counts{};
    const int status = import_face_edges(face, &counts);
    add_counts(face->model, counts);
    return status;
}

int velkor_edge_import_support_vertices(velkor_edge *edge)
{
    int32_t n = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    const int status = norvane_cad_edge_get_support_vertices(edge->cad_edge, &n, &t, &uv, &xyz);
    if (status != 0) return status;
    auto *points = static_cast<velkor_point *>(norvane_calloc(static_cast<size_t>(std::max(n, 1)), sizeof(velkor_point)));
    if (!points) return -5;
    for (int32_t i = 0; i < n; ++i) points[i] = velkor_make_point(t[i], uv + 2 * i, xyz + 3 * i);
    velkor_edge_set_polyline(edge, points, n);
    return velkor_edge_compute_lengths(edge);
}

int velkor_wire_import_support_vertices(velkor_wire *wire, norvane_cad_wire *host_wire)
{
    int32_t n = 0;
    const double *t = nullptr, *xyz = nullptr;
    int status = norvane_cad_wire_get_support_vertices(wire->cad_wire, &n, &t, &xyz);
    if (status != 0) return status;
    auto *points =
        static_cast<velkor_wire_point *>(norvane_calloc(static_cast<size_t>(std::max(n, 1)), sizeof(velkor_wire_point)));
    if (!points) return -5;
    for (int32_t i = 0; i < n; ++i) points[i] = velkor_wire_point{t[i], {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}};
    velkor_wire_set_polyline(wire, points, n);
    const velkor_model *model = wire->model;
    if (model && model->dcad && host_wire) {
        norvane_dcad_wire_discretization *d = nullptr;
        int32_t required = 0, count = 0;
        status = norvane_dcad_query_wire_discretization(model->dcad, host_wire, &d);
        if (status == 0 && d) status = norvane_dcad_wire_discretization_query_property(d, NORVANE_DCAD_PROPERTY_REQUIRED, &required);
        if (status == 0 && d && required) status = norvane_dcad_wire_discretization_get_vertex_count(d, &count);
        if (status != 0) return status;
        if (required && count > 1) wire->flags |= VELKOR_WIRE_REQUIRED_DISCRETIZATION;
    }
    return velkor_wire_compute_length(wire);
}

void velkor_surface_sample_uv(const double urange[2], const double vrange[2], int i, int j, double uv[2])
{
    const double u0 = urange[0] == -HUGE_VAL ? -kInfiniteBound : urange[0];
    const double u1 = urange[1] == HUGE_VAL ? kInfiniteBound : urange[1];
    const double v0 = vrange[0] == -HUGE_VAL ? -kInfiniteBound : vrange[0];
    const double v1 = vrange[1] == HUGE_VAL ? kInfiniteBound : vrange[1];
    uv[0] = u0 + i * (u1 - u0) / kSurfaceDivisions;
    uv[1] = v0 + j * (v1 - v0) / kSurfaceDivisions;
}

int velkor_sample_face_surfaces(velkor_model *model)
{
    if (model->face_count == 0) return -1;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        double urange[2], vrange[2];
        int status = norvane_cad_face_get_surface_parametric_range(face->cad_face, urange, vrange);
        if (status != 0) return status;
        int last_failure = 0, successes = 0;
        for (int i = 1; i < kSurfaceDivisions; ++i)
            for (int j = 1; j < kSurfaceDivisions; ++j) {
                double uv[2], xyz[3];
                velkor_surface_sample_uv(urange, vrange, i, j, uv);
                status = norvane_cad_face_surface(face->cad_face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
                if (status != 0) {
                    last_failure = status;
                    continue;
                }
                ++successes;
                grow_box<3>(face->box_min, face->box_max, xyz);
            }
        if (successes == 0) return last_failure;
        face->xyz_size = set_extent(face->box_min, face->box_max, face->extent);
        merge_box(model->box_min, model->box_max, face->box_min, face->box_max);
    }
    set_model_extent(model);
    return 0;
}
