// Crossing pcurves of a face: the segment grid, the search for crossings
// with their report, the local support enhancement at the crossing's ends
// and, for crossings that stay, the enhanced discretization of the face's
// curves.
#include "cadprep/edit/velkor_uv_xyz.h"

#include <cmath>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_curves.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/uv/velkor_uv_internal.h"
#include "common/face_invert.h"
#include "common/geom.h"
#include "common/parallel.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"

namespace {

constexpr int OK = 0;
constexpr int FAILED = -1;
constexpr int NO_MEMORY = -5;

// Margin of the segment boxes (of the face's uv size) and 3D tolerance of
// the local support enhancement (of the model size).
constexpr double kMarginFraction = 1e-8;
constexpr double kDistanceFraction = 1e-9;
// Room of the grid beyond the segments.
constexpr int32_t kGridExtraItems = 11;
// The set of reported pairs of CAD edges.
constexpr int32_t kPairBuckets = 5;
constexpr int32_t kPairCapacity = 5;

// The local support enhancement: inversion steps, and the bound of the
// squared uv move (of the face's uv size, a length).
constexpr int32_t kInversionSteps = 111;
constexpr double kMoveBoundFraction = 0.01;

// The enhanced discretization: uv and 3D tolerances of a midpoint's
// distance from its chord, tolerance of the uv box (of its extents), the
// point search fractions, and the growth of the arrays.
constexpr double kChordUvFraction = 1e-5;
constexpr double kChordModelFraction = 1e-6;
constexpr double kChordFaceFraction = 5e-6;
constexpr double kBoxTolerance = 1e-4;
constexpr double kSearchLow = 0.3;
constexpr double kSearchMid = 0.5;
constexpr double kSearchHigh = 0.7;
constexpr double kGrowthFactor = 1.2;
constexpr int32_t kGrowthExtra = 11;

// Verbosity of the traces.
constexpr int32_t kCrossingVerbosity = 30;
constexpr int32_t kDetailVerbosity = 100;
constexpr int32_t kSummaryVerbosity = 10;

double square(double x) { return x * x; }

using velkor_uv::dist2_2d;

velkor_session *session_of(const velkor_face *face) { return face->model->session; }

bool verbose(const velkor_face *face, int32_t level) { return velkor_verbose(session_of(face), level); }

bool segment_record(const velkor_edge *edge)
{
    return edge && !(edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_DEGENERATED));
}

// The CAD edge id of a record, through its initial topological id (0 when
// none).
int32_t cad_edge_id(const velkor_edge *edge)
{
    int32_t id = 0;
    const velkor_model *model = edge->face->model;
    if (!edge->initial_id || !model->curve_original_ids ||
        !int_map_find(model->curve_original_ids, edge->initial_id, &id))
        return 0;
    return id;
}

// `send` for each original id of the face's CAD face; a failing core call
// only costs its message.
template <class Send>
void for_each_original_id(const velkor_face *face, Send send)
{
    int32_t count = 0;
    if (norvane_cad_face_get_original_id_count(face->cad_face, &count) != OK) return;
    for (int32_t k = 1; k <= count; ++k) {
        int32_t id = 0;
        if (norvane_cad_face_get_original_id(face->cad_face, k, &id) == OK) send(id);
    }
}

// ---- The segment grid ------------------------------------------------------------

void segment_box(velkor_segment_record *r, double m)
{
    const velkor_point *p = r->edge->points;
    velkor_segment_uv_box(p[r->index].uv, p[r->index + 1].uv, r->lo, r->hi, m);
}

int32_t count_segments(const velkor_face *face)
{
    int32_t n = 0;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (segment_record(edge) && edge->last > edge->first) n += edge->last - edge->first;
    }
    return n;
}

// The face's uv box, or a point at the origin when it is empty.
void grid_box(const velkor_face *face, double lo[2], double hi[2])
{
    for (int k = 0; k < 2; ++k) {
        const bool finite = std::isfinite(face->uv_min[k]) && std::isfinite(face->uv_max[k]) &&
                            face->uv_min[k] <= face->uv_max[k];
        lo[k] = finite ? face->uv_min[k] : 0;
        hi[k] = finite ? face->uv_max[k] : 0;
    }
}

int fill_segments(velkor_face *face, velkor_segment_grid *g, double m)
{
    int32_t k = 0;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        if (!segment_record(edge)) continue;
        for (int32_t i = edge->first; i < edge->last; ++i) {
            velkor_segment_record *r = &g->records[++k];
            r->edge = edge;
            r->index = i;
            segment_box(r, m);
            if (const int status = grid2d_insert_box(g->grid, r->lo, r->hi, k)) return status;
        }
    }
    return OK;
}

// ---- The crossings -----------------------------------------------------------------

struct untangling {
    velkor_face *face;
    velkor_segment_grid *grid;
    double m, m2, dmin2;
    pair_hash *reported;  // null when the input topology is discarded
    bool face_crossed;
    int32_t unresolved;
    // A probe: the walk stops at the first crossing (with face_crossed set)
    // and changes nothing outside the grid.
    bool probing = false;
};

// The status with which a probe's walk stops at a crossing.
constexpr int CROSSING_MET = 1;

const double *uv_at(const velkor_edge *edge, int32_t i) { return edge->points[i].uv; }

bool near_an_end(const velkor_edge *edge, int32_t i, double m2)
{
    const double *p = uv_at(edge, i);
    return dist2_2d(p, uv_at(edge, edge->first)) <= m2 || dist2_2d(p, uv_at(edge, edge->last)) <= m2;
}

// The uv-point class of the end of the record on which segment i lies, for
// each end it touches (null for none).
void end_classes(const velkor_edge *edge, int32_t i, const velkor_uv_point_class *out[2])
{
    out[0] = i == edge->first ? velkor_uv_point_class_of(edge->face, edge->start_uv_id) : nullptr;
    out[1] = i + 1 == edge->last ? velkor_uv_point_class_of(edge->face, edge->end_uv_id) : nullptr;
}

// Segments i of e and i2 of f that meet at an end shared by their records.
bool meet_at_shared_end(const velkor_edge *e, int32_t i, const velkor_edge *f, int32_t i2)
{
    const velkor_uv_point_class *a[2], *b[2];
    end_classes(e, i, a);
    end_classes(f, i2, b);
    for (const velkor_uv_point_class *x : a)
        for (const velkor_uv_point_class *y : b)
            if (x && x == y) return true;
    return false;
}

bool segments_cross(const untangling &u, const velkor_segment_record &r, const velkor_segment_record &s)
{
    return segments_intersect_2d(uv_at(r.edge, r.index), uv_at(r.edge, r.index + 1), uv_at(s.edge, s.index),
                                 uv_at(s.edge, s.index + 1), u.m) != 0;
}

// Steps 1 to 4 of a candidate: whether segments r and s are to be taken as
// crossing.
bool crossing(const untangling &u, const velkor_segment_record &r, const velkor_segment_record &s)
{
    const velkor_edge *e = r.edge, *f = s.edge;
    const int32_t i = r.index, i2 = s.index;
    if (f == e && (i2 == i || i2 == i + 1 || i2 == i - 1)) return false;
    if (meet_at_shared_end(e, i, f, i2)) return false;
    if (near_an_end(f, i2, u.m2)) return false;
    return segments_cross(u, r, s);
}

// 5342 for the pair of CAD edges of a crossing, once per pair and face
// call.  0 or -5.
int report_pair(untangling &u, const velkor_segment_record &r, const velkor_segment_record &s)
{
    if (!u.reported) return OK;
    const int32_t pair[2] = {cad_edge_id(r.edge), cad_edge_id(s.edge)};
    if (pair_hash_find_unordered(u.reported, pair)) return OK;
    if (!pair_hash_insert_unordered(u.reported, pair)) return NO_MEMORY;
    const double *xyz = s.edge->points[s.index].xyz;
    velkor_session *session = session_of(u.face);
    for_each_original_id(u.face, [&](int32_t o) {
        const int32_t integers[3] = {o, pair[0], pair[1]};
        velkor_data(session, VELKOR_MSG_CLOSE_EDGES, integers, 3, xyz, 3, VELKOR_TEXT_CLOSE_EDGES, pair[0], pair[1],
                    o, xyz[0], xyz[1], xyz[2]);
    });
    return OK;
}

// The local support enhancement at the four ends of the crossing; *moved
// when a point moved.
int enhance_ends(untangling &u, const velkor_segment_record &r, const velkor_segment_record &s, bool *moved)
{
    *moved = false;
    const struct {
        velkor_edge *edge;
        int32_t j;
    } ends[4] = {{r.edge, r.index}, {r.edge, r.index + 1}, {s.edge, s.index}, {s.edge, s.index + 1}};
    for (const auto &end : ends) {
        int32_t changed = 0;
        if (const int status = velkor_edge_enhance_local_support(end.edge, end.j, u.dmin2, &changed)) return status;
        if (changed) *moved = true;
    }
    return OK;
}

// The boxes of both records made again and registered anew.  0 or -5.
int register_again(untangling &u, velkor_segment_record &r, int32_t k, velkor_segment_record &s, int32_t k2)
{
    segment_box(&r, u.m);
    segment_box(&s, u.m);
    if (const int status = grid2d_insert_box(u.grid->grid, r.lo, r.hi, k)) return status;
    return grid2d_insert_box(u.grid->grid, s.lo, s.hi, k2);
}

// Steps 5 to 8: a crossing of segment records k and k2.
int resolve(untangling &u, int32_t k, int32_t k2)
{
    velkor_segment_record &r = u.grid->records[k], &s = u.grid->records[k2];
    u.face_crossed = true;
    if (const int status = report_pair(u, r, s)) return status;
    velkor_face *face = u.face;
    if (verbose(face, kCrossingVerbosity))
        velkor_info(session_of(face), "intersection0 @%i : %i %i \n", face->number, k, k2);
    bool moved = false;
    if (const int status = enhance_ends(u, r, s, &moved)) return status;
    if (!moved) {
        ++u.unresolved;
        return OK;
    }
    if (const int status = register_again(u, r, k, s, k2)) return status;
    if (segments_cross(u, r, s)) {
        ++u.unresolved;
        return OK;
    }
    face->model->stats.removed_support_intersections += 1;
    if (verbose(face, kCrossingVerbosity)) velkor_info(session_of(face), "csit0 @%i\n", face->number);
    return OK;
}

// The walk of the grid cells of segment record k; *crossings counts what it
// met.
int examine(untangling &u, int32_t k, int32_t *crossings)
{
    velkor_segment_grid *g = u.grid;
    const uint32_t stamp = ++g->stamp;
    grid2d_box_iter it{};
    it.grid = g->grid;
    const double lo[2] = {g->records[k].lo[0], g->records[k].lo[1]};
    const double hi[2] = {g->records[k].hi[0], g->records[k].hi[1]};
    grid2d_box_iter_begin(&it, lo, hi);
    for (int32_t entry = grid2d_box_iter_next(&it); entry != 0; entry = grid2d_box_iter_next(&it)) {
        const int32_t k2 = g->grid->items[entry];
        velkor_segment_record &s = g->records[k2];
        if ((s.flags & (VELKOR_SEGMENT_EXCLUDED | VELKOR_SEGMENT_CLEAN)) || s.stamp == stamp) continue;
        s.stamp = stamp;
        if (!crossing(u, g->records[k], s)) continue;
        if (u.probing) {
            u.face_crossed = true;
            return CROSSING_MET;
        }
        ++*crossings;
        if (const int status = resolve(u, k, k2)) return status;
    }
    return OK;
}

int walk_segments(untangling &u)
{
    velkor_segment_grid *g = u.grid;
    for (int32_t k = 1; k <= g->count; ++k) {
        velkor_segment_record &r = g->records[k];
        if (r.flags & (VELKOR_SEGMENT_EXCLUDED | VELKOR_SEGMENT_CLEAN)) continue;
        if (near_an_end(r.edge, r.index, u.m2)) continue;
        int32_t crossings = 0;
        if (const int status = examine(u, k, &crossings)) return status;
        if (crossings == 0) r.flags |= VELKOR_SEGMENT_CLEAN;
        else r.flags &= ~VELKOR_SEGMENT_CLEAN;
    }
    return OK;
}

void report_face(const untangling &u)
{
    if (!u.face_crossed) return;
    velkor_session *session = session_of(u.face);
    for_each_original_id(u.face, [session](int32_t o) {
        velkor_data(session, VELKOR_MSG_CLOSE_EDGES_ON_FACE, &o, 1, nullptr, 0, VELKOR_TEXT_CLOSE_EDGES_ON_FACE, o);
    });
}

// ---- The enhanced discretization ------------------------------------------------------

// A growable array of points.
struct point_list {
    velkor_point *points;
    int32_t count, capacity;
};

int reserve(point_list *list, int32_t capacity)
{
    list->points = static_cast<velkor_point *>(norvane_calloc(static_cast<size_t>(capacity), sizeof(velkor_point)));
    list->capacity = capacity;
    list->count = 0;
    return list->points ? OK : NO_MEMORY;
}

int push(point_list *list, const velkor_point &p)
{
    if (list->count >= list->capacity) {
        const auto capacity = static_cast<int32_t>(kGrowthFactor * list->capacity + kGrowthExtra);
        auto *grown = static_cast<velkor_point *>(
            norvane_realloc(list->points, static_cast<size_t>(capacity) * sizeof(velkor_point)));
        if (!grown) return NO_MEMORY;
        list->points = grown;
        list->capacity = capacity;
    }
    list->points[list->count++] = p;
    return OK;
}

struct refinement {
    velkor_edge *edge;
    double h;           // squared uv length of the record
    double tuv, txyz;   // squared chord tolerances
};

// Whether a midpoint stays within the face's uv box (widened by 1e-4 of its
// extents) and within one extent of both ends, direction by direction.
bool midpoint_in_range(const velkor_face *face, const velkor_point &m, const velkor_point &a, const velkor_point &b)
{
    for (int k = 0; k < 2; ++k) {
        const double d = face->uv_extent[k];
        if (m.uv[k] < face->uv_min[k] - kBoxTolerance * d || m.uv[k] > face->uv_max[k] + kBoxTolerance * d)
            return false;
        if (std::fabs(m.uv[k] - a.uv[k]) > d || std::fabs(m.uv[k] - b.uv[k]) > d) return false;
    }
    return true;
}

// Whether the midpoint departs from the chord ab, in uv or in 3D.
bool midpoint_departs(const refinement &c, const velkor_point &m, const velkor_point &a, const velkor_point &b)
{
    double s = 0;
    return point_segment_dist2_2d(m.uv, a.uv, b.uv, &s) >= c.tuv ||
           point_segment_dist2_3d(m.xyz, a.xyz, b.xyz, &s) >= c.txyz;
}

// The midpoint to insert between a and b, if any.
bool midpoint(const refinement &c, const velkor_point &a, const velkor_point &b, velkor_point *m)
{
    if (!velkor_segment_needs_split_fine(&a, &b, c.h, c.edge)) return false;
    if (!velkor_relax_precision_locally(c.edge, &a, &b, m, kSearchLow, kSearchMid, kSearchHigh)) return false;
    return midpoint_in_range(c.edge->face, *m, a, b) && midpoint_departs(c, *m, a, b);
}

// Steps 2 and 3: the refined polyline in *out.
int refine(const refinement &c, point_list *out, point_list *stack)
{
    const velkor_edge *e = c.edge;
    const int32_t capacity = 2 * (e->last - e->first) + 2;
    if (reserve(out, capacity) != OK || reserve(stack, capacity) != OK) return NO_MEMORY;
    for (int32_t i = e->last; i >= e->first; --i) stack->points[stack->count++] = e->points[i];
    out->points[out->count++] = stack->points[--stack->count];
    while (stack->count > 0) {
        const velkor_point a = out->points[out->count - 1];
        const velkor_point b = stack->points[stack->count - 1];
        velkor_point m{};
        if (midpoint(c, a, b, &m)) {
            if (push(stack, m) != OK) return NO_MEMORY;
            continue;
        }
        if (push(out, b) != OK) return NO_MEMORY;
        --stack->count;
    }
    return OK;
}

// Step 5: the refined points in place of the record's.  0 or -5.
int install(velkor_edge *e, point_list *out)
{
    auto *shrunk = static_cast<velkor_point *>(
        norvane_realloc(out->points, static_cast<size_t>(out->count) * sizeof(velkor_point)));
    if (!shrunk) return NO_MEMORY;
    out->points = nullptr;
    velkor_edge_set_polyline(e, shrunk, out->count);
    velkor_edge_compute_lengths(e);
    e->chord_deviation = velkor_edge_chord_deviation(e);
    return OK;
}

}  // namespace

// ---- Segment grid -------------------------------------------------------------------

void velkor_segment_uv_box(const double p[2], const double q[2], double lo[2], double hi[2], double m)
{
    for (int k = 0; k < 2; ++k) {
        lo[k] = std::fmin(p[k], q[k]) - m;
        hi[k] = std::fmax(p[k], q[k]) + m;
    }
}

velkor_segment_grid *velkor_face_build_segment_grid(velkor_face *face, double m)
{
    auto *g = static_cast<velkor_segment_grid *>(norvane_calloc(1, sizeof(velkor_segment_grid)));
    if (!g) return nullptr;
    g->count = count_segments(face);
    g->records = static_cast<velkor_segment_record *>(
        norvane_calloc(static_cast<size_t>(g->count) + 1, sizeof(velkor_segment_record)));
    double lo[2], hi[2];
    grid_box(face, lo, hi);
    const int32_t items = g->count + kGridExtraItems;
    if (g->records) g->grid = grid2d_new(lo, hi, items, items, 0.0);
    if (!g->records || !g->grid || fill_segments(face, g, m) != OK) {
        velkor_segment_grid_free(g);
        return nullptr;
    }
    return g;
}

void velkor_segment_grid_free(velkor_segment_grid *grid)
{
    if (!grid) return;
    grid2d_free(grid->grid);
    norvane_free(grid->records);
    norvane_free(grid);
}

// ---- Crossings ------------------------------------------------------------------------

namespace {

// velkor_face_untangle_close_edges; *rediscretized when the face's curves
// were discretized again.
int untangle(velkor_face *face, velkor_segment_grid *grid, double m, double dmin, bool *rediscretized)
{
    *rediscretized = false;
    if (!grid) return FAILED;
    untangling u{face, grid, m, m * m, dmin * dmin, nullptr, false, 0};
    const velkor_session *session = session_of(face);
    if (!(session->topology_flags & VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY)) {
        u.reported = pair_hash_new(kPairBuckets, kPairCapacity);
        if (!u.reported) return NO_MEMORY;
    }
    int status = walk_segments(u);
    if (status == OK) report_face(u);
    hash_free(u.reported);
    if (status != OK || u.unresolved == 0) return status;
    *rediscretized = true;
    return velkor_face_enhance_curve_discretizations(face);
}

double margin_of(const velkor_face *face) { return face->uv_size * kMarginFraction; }
double distance_of(const velkor_face *face) { return face->model->size * kDistanceFraction; }

// velkor_face_process_uv_xyz_geometry with the report of untangle.
int process_face(velkor_face *face, bool *rediscretized)
{
    *rediscretized = false;
    velkor_segment_grid *grid = velkor_face_build_segment_grid(face, margin_of(face));
    if (!grid) return NO_MEMORY;
    const int status = untangle(face, grid, margin_of(face), distance_of(face), rediscretized);
    velkor_segment_grid_free(grid);
    return status;
}

// Whether the step would do anything on the face: the walk of its segment
// grid up to the first crossing.  Up to that crossing the step's own walk
// sees the same segments and flags (nothing changes before it), so a face
// without one is left exactly as it is, without a message; true as well
// when the grid cannot be made (the step then meets the failure itself).
// Reads the face's records and uv-point classes only.
bool face_needs_step(velkor_face *face)
{
    if (face->edge_count <= 0) return true;
    const double m = margin_of(face), dmin = distance_of(face);
    velkor_segment_grid *grid = velkor_face_build_segment_grid(face, m);
    if (!grid) return true;
    untangling u{face, grid, m, m * m, dmin * dmin, nullptr, false, 0};
    u.probing = true;
    const int status = walk_segments(u);
    velkor_segment_grid_free(grid);
    return status != OK || u.face_crossed;
}

struct probe_pass {
    velkor_model *model;
    int32_t first;         // the first face probed
    unsigned char *needs;  // per face from `first`: 1 when the step has work
};

int probe_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    const probe_pass &pass = *static_cast<const probe_pass *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        velkor_face *face = velkor_model_face(pass.model, pass.first + i);
        const bool live = face && !(face->flags & VELKOR_FACE_REMOVED);
        pass.needs[i] = !live || face_needs_step(face) ? 1 : 0;
    }
    return OK;
}

// The faces from `first` on probed over the session's threads, one face per
// chunk, into `needs` (indexed from `first`).
int probe_faces(velkor_model *model, int32_t first, unsigned char *needs)
{
    probe_pass pass{model, first, needs};
    const int32_t n = model->face_count - first;
    return nv_parallel_ranges(model->session->thread_count, n, n, probe_range, &pass);
}

}  // namespace

int velkor_face_untangle_close_edges(velkor_face *face, velkor_segment_grid *grid, double m, double dmin)
{
    bool rediscretized = false;
    return untangle(face, grid, m, dmin, &rediscretized);
}

int velkor_edge_enhance_local_support(velkor_edge *edge, int32_t j, double tolerance, int32_t *changed)
{
    *changed = 0;
    velkor_face *face = edge->face;
    norvane_cad_curve3d_function curve = nullptr;
    void *data = nullptr;
    if (!edge->cad_edge || norvane_cad_edge_get_curve3d(edge->cad_edge, &curve, &data) != OK || !curve) return OK;
    // Evaluated through the edge, which follows a re-parametrisation.
    velkor_point &p = edge->points[j];
    double target[3];
    if (norvane_cad_edge_curve3d(edge->cad_edge, p.t, target) != OK) return OK;
    double uv[2] = {p.uv[0], p.uv[1]}, surface[3], gain = 0;
    if (velkor_face_invert_point(face->cad_face, target, uv, surface, tolerance, nullptr, nullptr, nullptr, &gain,
                                 kInversionSteps, 1) != OK ||
        !(gain > 0))
        return OK;
    const double s = dist2_2d(uv, p.uv);
    // The squared move is bounded by a length, not by its square.
    const double lim = face->uv_size * kMoveBoundFraction;
    const bool accepted = s <= lim;
    if (verbose(face, kDetailVerbosity))
        velkor_info(session_of(face),
                    accepted ? "Local support enhancement : %e : %e / %e\n"
                             : "Rejecting local support enhancement : %e : %e / %e \n",
                    gain, s, lim);
    if (!accepted) return OK;
    p.uv[0] = uv[0];
    p.uv[1] = uv[1];
    for (int k = 0; k < 3; ++k) p.xyz[k] = target[k];
    *changed = 1;
    return OK;
}

// ---- Enhanced discretization -------------------------------------------------------------

int velkor_face_enhance_curve_discretizations(velkor_face *face)
{
    for (int32_t e = 0; e < face->edge_count; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        if (!edge || (edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_INTERNAL_POINT))) continue;
        if (const int status = velkor_enhance_curve_discretization(edge)) return status;
    }
    velkor_correct_uturn(face);
    return OK;
}

int velkor_enhance_curve_discretization(velkor_edge *e)
{
    velkor_face *face = e->face;
    const velkor_model *model = face->model;
    const refinement c{e, square(e->uv_length), square(face->uv_size * kChordUvFraction),
                       square(std::fmin(model->size * kChordModelFraction, face->xyz_size * kChordFaceFraction))};
    const bool unsplit = (e->flags & VELKOR_EDGE_UNSPLIT_SEGMENT) != 0;
    if (verbose(face, kDetailVerbosity))
        velkor_info(session_of(face), " cde @%i : %i %e %e \n", face->number, unsplit ? 1 : 0, e->merged_deviation,
                    c.txyz);
    if (!unsplit && e->merged_deviation < c.txyz) return OK;
    if (e->last <= e->first) return OK;
    point_list out{}, stack{};
    int status = refine(c, &out, &stack);
    norvane_free(stack.points);
    const int32_t before = e->last - e->first + 1;
    if (status == OK && verbose(face, kSummaryVerbosity))
        velkor_info(session_of(face), " Enhanced curve discretization @%i : %i -> %i (%e %e) \n", face->number,
                    before, out.count, c.tuv, c.txyz);
    if (status == OK) status = install(e, &out);
    norvane_free(out.points);
    return status;
}

// ---- The step -------------------------------------------------------------------------------

int velkor_face_process_uv_xyz_geometry(velkor_face *face)
{
    bool rediscretized = false;
    return process_face(face, &rediscretized);
}

int velkor_process_uv_xyz_geometry(velkor_model *model)
{
    // On several threads the faces are probed first, and the step runs on
    // the faces where it has work, in face order as without the probe.  A
    // face discretized again may collapse null edges, which can reach
    // records of other faces: the faces after it are probed again.
    const bool probing = model->session && model->session->thread_count > 1 && model->face_count > 0;
    unsigned char *needs = nullptr;
    int32_t probed_from = 0;
    if (probing) {
        needs = static_cast<unsigned char *>(norvane_malloc(static_cast<size_t>(model->face_count)));
        if (!needs) return NO_MEMORY;
        if (const int status = probe_faces(model, 0, needs)) {
            norvane_free(needs);
            return status;
        }
    }
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        if (face->edge_count > 0) {
            if (needs && !needs[f - probed_from]) continue;
            bool rediscretized = false;
            if (const int status = process_face(face, &rediscretized)) {
                norvane_free(needs);
                return status;
            }
            if (needs && rediscretized && f + 1 < model->face_count) {
                probed_from = f + 1;
                if (const int status = probe_faces(model, probed_from, needs)) {
                    norvane_free(needs);
                    return status;
                }
            }
            continue;
        }
        velkor_session *session = model->session;
        for_each_original_id(face, [session](int32_t o) {
            velkor_data(session, VELKOR_MSG_FACE_OPTIMIZED_OUT, &o, 1, nullptr, 0, VELKOR_TEXT_FACE_OPTIMIZED_OUT, o);
        });
        face->flags |= VELKOR_FACE_REMOVED;
    }
    norvane_free(needs);
    return OK;
}
