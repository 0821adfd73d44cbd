// Surface analysis of the pre-processor's faces: the plane deviation of
// every face and the boundary triangulation of a face in its uv plane.
#include "cadprep/model/velkor_surface.h"

#include <cmath>
#include <cstdio>

#include "cadprep/model/velkor_classes.h"
#include "common/geom.h"
#include "common/parallel.h"
#include "common/vec3.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"

namespace {

constexpr int32_t kCountVerbosity = 10;   // counts of refused points and missing edges
constexpr int32_t kTraceVerbosity = 100;  // aborted analyses, each refused point and edge
constexpr uint32_t kPlaneSkippedEdges = VELKOR_EDGE_REMOVED | VELKOR_EDGE_DEGENERATED;
// Faces per range of the analyses on several threads, and the most ranges.
// An analysis takes a couple of microseconds: a range of fewer faces is not
// worth handing to a waiting worker, and a model of fewer than 256 faces is
// analysed on the calling thread.
constexpr int32_t kFacesPerAnalysisChunk = 128;
constexpr int32_t kMaxAnalysisChunks = 64;
// The frame-corner vertices of a new triangulation come first.
constexpr int32_t kFrameCorners = 4;

velkor_session *session_of(const velkor_face *face) { return face->model ? face->model->session : nullptr; }

bool verbose_at(const velkor_face *face, int32_t level)
{
    const velkor_session *session = session_of(face);
    return session && session->options.verbosity >= level;
}

// ---- Plane deviation --------------------------------------------------------------

// Calls f on every point of the records that take part in the plane
// analysis (a point shared by two records counts twice).
template <class F>
void for_each_plane_point(const velkor_face *face, F f)
{
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!edge || (edge->flags & kPlaneSkippedEdges) || !edge->points) continue;
        for (int32_t i = edge->first; i <= edge->last; ++i) f(edge->points[i]);
    }
}

// Sets the deviation to 0 and sends the abort line of that stage.
int abort_plane_analysis(velkor_face *face, int stage)
{
    face->surface_analysis->deviation = 0.0;
    if (verbose_at(face, kTraceVerbosity)) velkor_info(session_of(face), "Plane analysis aborted%d @ %i\n", stage, face->number);
    return 0;
}

}  // namespace

void velkor_surface_analysis_free(velkor_surface_analysis *analysis)
{
    if (!analysis) return;
    d2d_free(analysis->triangulation);
    norvane_free(analysis);
}

int velkor_surface_analysis_new(velkor_face *face)
{
    if (face->surface_analysis) return 0;
    velkor_surface_analysis *analysis =
        static_cast<velkor_surface_analysis *>(norvane_calloc(1, sizeof(velkor_surface_analysis)));
    if (!analysis) return -5;
    analysis->face = face;
    face->surface_analysis = analysis;
    return 0;
}

int velkor_face_plane_analysis(velkor_face *face)
{
    if (velkor_surface_analysis_new(face) != 0) return -5;
    // Centroid and mean (u, v).
    int64_t n = 0;
    double c[3] = {0, 0, 0}, mean_uv[2] = {0, 0};
    for_each_plane_point(face, [&](const velkor_point &p) {
        ++n;
        for (int k = 0; k < 3; ++k) c[k] += p.xyz[k];
        mean_uv[0] += p.uv[0];
        mean_uv[1] += p.uv[1];
    });
    if (n == 0) return abort_plane_analysis(face, 1);
    for (double &x : c) x /= static_cast<double>(n);
    mean_uv[0] /= static_cast<double>(n);
    mean_uv[1] /= static_cast<double>(n);

    // The farthest point from the centroid, then the point of the largest
    // triangle with it (the first of equal ones).
    const double *p1 = nullptr, *p2 = nullptr;
    double farthest = -1.0, largest = -1.0;
    for_each_plane_point(face, [&](const velkor_point &p) {
        const double d = vec3_dist2(p.xyz, c);
        if (d > farthest) farthest = d, p1 = p.xyz;
    });
    if (p1)
        for_each_plane_point(face, [&](const velkor_point &p) {
            const double a = triangle_area_3d(c, p1, p.xyz);
            if (a > largest) largest = a, p2 = p.xyz;
        });
    if (!p1 || !p2) return abort_plane_analysis(face, 2);

    double a[3], b[3], normal[3];
    vec3_sub(p2, c, a);
    vec3_sub(p1, c, b);
    vec3_cross(a, b, normal);
    const double length = vec3_norm(normal);
    if (length > 0.0)
        for (double &x : normal) x /= length;

    // The largest distance from the plane.  Taken unsigned: the centroid
    // keeps the signed distances summing to zero, but not their two extremes
    // equal, so a far point on the side the normal does not point to would
    // otherwise be missed.
    bool any = false;
    double d_max = 0.0;
    for_each_plane_point(face, [&](const velkor_point &p) {
        double d[3];
        vec3_sub(p.xyz, c, d);
        const double distance = std::fabs(vec3_dot(normal, d));
        if (!(distance == distance)) return;  // not a number
        d_max = any ? std::fmax(d_max, distance) : distance;
        any = true;
    });
    if (!any) return abort_plane_analysis(face, 3);

    double s[3];
    const int status = norvane_cad_face_surface(face->cad_face, mean_uv, s, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != 0 || !std::isfinite(s[0]) || !std::isfinite(s[1]) || !std::isfinite(s[2])) {
        // A surface that fails there is no plane; the face is the mesher's
        // to report, the other faces go on.
        face->surface_analysis->deviation = HUGE_VAL;
        return status == NORVANE_STATUS_NOMEM ? status : 0;
    }
    double d[3];
    vec3_sub(s, c, d);
    face->surface_analysis->deviation = std::fmax(d_max, std::fabs(vec3_dot(normal, d)));
    return 0;
}

namespace {

bool live_face(const velkor_face *face) { return face && !(face->flags & VELKOR_FACE_REMOVED); }

// The analyses of a range of faces, each with its record; the status of the
// first face that fails.
int analyse_face_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    const velkor_model *model = static_cast<const velkor_model *>(argument);
    for (int32_t f = begin; f < end; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!live_face(face)) continue;
        int status = velkor_surface_analysis_new(face);
        if (!status) status = velkor_face_plane_analysis(face);
        if (status) return status;
    }
    return 0;
}

}  // namespace

int velkor_analyse_surfaces(velkor_model *model)
{
    if (!model) return -1;
    const bool one_by_one = model->cad_thread_safe && model->face_count > 2;
    // Each face analyses its own records (and evaluates its surface once):
    // on the session's threads, unless the aborted analyses are traced.  The
    // status is that of the first face that fails, as one by one.
    const velkor_session *session = model->session;
    if (one_by_one && session && session->thread_count > 1 && session->options.verbosity < kTraceVerbosity)
        return nv_parallel_ranges(session->thread_count, model->face_count,
                                  nv_chunk_count(model->face_count, kFacesPerAnalysisChunk, kMaxAnalysisChunks),
                                  analyse_face_range, model);
    if (one_by_one) return analyse_face_range(model, 0, 0, model->face_count);
    // Every record first, then every analysis.
    int first_failure = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!live_face(face)) continue;
        const int status = velkor_surface_analysis_new(face);
        if (status && !first_failure) first_failure = status;
    }
    if (first_failure) return first_failure;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!live_face(face)) continue;
        const int status = velkor_face_plane_analysis(face);
        if (status) return status;
    }
    return 0;
}

// ---- Boundary triangulation ----------------------------------------------------------

namespace {

// The vertices of the boundary points: the uv-point class of each edge end
// gets one vertex, shared by the ends in the class.
struct boundary_builder {
    velkor_face *face;
    d2d_triangulation *t;
    int_map *class_vertex;  // uv-point class id -> vertex
    int32_t last;           // the last vertex set

    int set_point(const velkor_point &p, int32_t *vertex)
    {
        *vertex = ++last;
        return d2d_set_vertex(t, last, p.uv, p.xyz);
    }

    // The vertex of the end uv_id of a record at point p.
    int end_vertex(int32_t uv_id, const velkor_point &p, int32_t *vertex)
    {
        const velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv_id);
        if (c && int_map_find(class_vertex, c->id, vertex)) return 0;
        const int status = set_point(p, vertex);
        if (status) return status;
        if (c && !int_map_set(class_vertex, c->id, *vertex)) return -5;
        return 0;
    }

    int constrain(int32_t a, int32_t b, int32_t flags)
    {
        if (a == b) return 0;  // a record closed on one vertex without interior points
        const int32_t record[6] = {a, b, flags, 0, 0, 0};
        return edge_record_hash_insert(t->edges, record) ? 0 : -5;
    }

    int add_record(const velkor_edge *edge)
    {
        if (!edge->points || edge->last < edge->first) return 0;
        const int32_t flags = (edge->flags & VELKOR_EDGE_BOUNDARY) ? 0 : D2D_EDGE_NON_SEPARATING;
        int32_t previous = 0;
        int status = end_vertex(edge->start_uv_id, edge->points[edge->first], &previous);
        // A record of one point (a face point) gives its vertex only.
        if (status || edge->last == edge->first) return status;
        for (int32_t i = edge->first + 1; i < edge->last; ++i) {
            int32_t vertex = 0;
            if ((status = set_point(edge->points[i], &vertex))) return status;
            if ((status = constrain(previous, vertex, flags))) return status;
            previous = vertex;
        }
        int32_t end = 0;
        if ((status = end_vertex(edge->end_uv_id, edge->points[edge->last], &end))) return status;
        return constrain(previous, end, flags);
    }
};

int32_t interior_point_count(const velkor_face *face)
{
    int64_t n = 0;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!edge || (edge->flags & VELKOR_EDGE_REMOVED) || edge->last - edge->first < 2) continue;
        n += edge->last - edge->first - 1;
    }
    return n > INT32_MAX - 8 ? INT32_MAX - 8 : static_cast<int32_t>(n);
}

void report_rejected(const velkor_face *face, const d2d_triangulation *t)
{
    if (t->rejected_count == 0 || !verbose_at(face, kCountVerbosity)) return;
    velkor_session *session = session_of(face);
    velkor_info(session, "  Rejected vertices @ %i : %i \n", face->number, t->rejected_count);
    if (!verbose_at(face, kTraceVerbosity)) return;
    for (int32_t k = 0; k < t->rejected_count; ++k)
        velkor_info(session, "      %i with %i\n", t->rejected[2 * k], t->rejected[2 * k + 1]);
}

void report_failed_edges(const velkor_face *face, const d2d_triangulation *t)
{
    if (t->failed_edge_count == 0 || !verbose_at(face, kCountVerbosity)) return;
    velkor_session *session = session_of(face);
    velkor_info(session, "  Rejected edges @ %i : %i \n", face->number, t->failed_edge_count);
    if (!verbose_at(face, kTraceVerbosity)) return;
    for (int32_t k = 0; k < t->failed_edge_count; ++k) {
        const int32_t *q = t->failed_edges + 4 * k;
        velkor_info(session, "      (%i, %i) with (%i, %i) \n", q[0], q[1], q[2], q[3]);
    }
}

// The debug meshes of the face and the check of its triangles, whose
// results are not used.
void write_debug_meshes(const velkor_face *face, d2d_triangulation *t)
{
    char uv_path[64], xyz_path[64];
    std::snprintf(uv_path, sizeof uv_path, "t/d2d.uv.%05i.mesh", face->number);
    std::snprintf(xyz_path, sizeof xyz_path, "t/d2d.xyz.%05i.mesh", face->number);
    d2d_write_meshes(t, uv_path, xyz_path);
    d2d_check_triangles(t);
}

// The triangulation over the face's uv box with every boundary point set
// and every polyline constrained.
int set_boundary(velkor_face *face, d2d_triangulation *t)
{
    double lo[2] = {face->uv_min[0], face->uv_min[1]}, hi[2] = {face->uv_max[0], face->uv_max[1]};
    if (!(lo[0] <= hi[0] && lo[1] <= hi[1])) lo[0] = lo[1] = hi[0] = hi[1] = 0.0;  // no valid point
    int status = d2d_init_box(t, lo, hi);
    // Counting the frame corners keeps them vertices however few points follow.
    if (!status) status = d2d_set_vertex_count(t, t->vertex_count + interior_point_count(face));
    if (status) return status;
    boundary_builder b = {face, t, int_map_new(face->edge_count + 1, face->edge_count + 1), kFrameCorners};
    if (!b.class_vertex) return -5;
    for (int32_t e = 0; e < face->edge_count && !status; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (edge && !(edge->flags & VELKOR_EDGE_REMOVED)) status = b.add_record(edge);
    }
    int_map_free(b.class_vertex);
    return status;
}

}  // namespace

int velkor_triangulate_face_boundary(velkor_face *face)
{
    if (!face) return -1;
    if (velkor_surface_analysis_new(face) != 0) return -5;
    norvane_cad_surface_function surface = nullptr;
    void *surface_data = nullptr;
    int status = norvane_cad_face_get_surf(face->cad_face, &surface, &surface_data);
    if (status) return status;
    const int32_t n = interior_point_count(face);
    velkor_surface_analysis *analysis = face->surface_analysis;
    d2d_free(analysis->triangulation);
    analysis->triangulation = d2d_new(n, n, n, surface, surface_data);
    d2d_triangulation *t = analysis->triangulation;
    if (!t) return -5;
    if ((status = set_boundary(face, t))) return status;
    if ((status = d2d_insert_vertices(t))) return status;
    report_rejected(face, t);
    const velkor_session *session = session_of(face);
    if (session && session->options.debug) write_debug_meshes(face, t);
    if ((status = d2d_recover_edges(t))) return status;
    report_failed_edges(face, t);
    if ((status = d2d_identify_domains(t))) return status;
    return d2d_compact_triangles(t);
}
