// Reports on the pre-processor's model: the topology counters, the summary
// with its validation keys, the micro-curve test and the debug dumps of the
// CAD data and of the model as meshes.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_import.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/mesh.h"

namespace {

// Counts what the model's faces and edge records hold, prints the counts as text or as keys, and
// writes the records out as mesh files. velkor_analyse_topology refills its counters in
// model->stats and velkor_print_summary only reads them, so the analysis has to run first for the
// summary to be current. Printing depends on the session's verbosity and valid option, while
// velkor_dump_model tests neither. The mesh dumps go through write_mesh, which runs one fill
// function twice, once to count and once to store.
constexpr int32_t kSummaryVerbosity = 5;
constexpr int32_t kDetailVerbosity = 10;
constexpr int32_t kCountsVerbosity = 20;
constexpr int32_t kTraceVerbosity = 100;
// A micro curve's 3D length per unit of uv length is below this fraction of
// its face's.
constexpr double kMicroRatio = 0.001;
// Room of a dump file name beyond the base.
constexpr size_t kNameRoom = 21;

// Levels are cumulative because of the >= test: verbosity 10 turns on the summary and detail lines
// but not the counts at 20. A model without a session answers false, so guarded prints are
// skipped.
bool at(const velkor_model *model, int32_t level)
{
    return model->session && model->session->options.verbosity >= level;
}

bool valid(const velkor_model *model) { return model->session && model->session->options.valid != 0; }

const char *prefix(int32_t count) { return count != 0 ? "**" : "  "; }

void key(const velkor_model *model, const char *name, int32_t value)
{
    velkor_info(model->session, "VALID.Velkor.%s = %i\n", name, value);
}

void real_key(const velkor_model *model, const char *name, double value)
{
    velkor_info(model->session, "VALID.Velkor.%s = %e\n", name, value);
}

// The number of CAD edges among the high-order curves, to the nearest
// integer: a sum of n terms 1/n may come out just below the integer.
int32_t high_order_edge_count(const velkor_model_statistics &s)
{
    // A plain cast would truncate: a sum of 2.9999999999999996 would become 2, where lround gives
    // 3.
    return static_cast<int32_t>(std::lround(s.high_order_edges));
}

bool flagged(const velkor_edge *edge, uint32_t bit) { return (edge->flags & bit) != 0; }

// The early returns decide which counters can overlap. Internal points and removed records raise
// one counter and leave, and a record off the boundary never reaches the degenerated, small and
// closed tests. A boundary record can raise micro, small and closed together. An internal point
// that is also flagged removed counts as an internal point.
void count_record(velkor_model *model, const velkor_face *face, const velkor_edge *edge)
{
    velkor_model_statistics &s = model->stats;
    if (flagged(edge, VELKOR_EDGE_INTERNAL_POINT)) {
        ++s.internal_points;
        return;
    }
    if (flagged(edge, VELKOR_EDGE_REMOVED)) {
        ++s.collapsed_curves;
        return;
    }
    if (flagged(edge, VELKOR_EDGE_MICRO)) ++s.micro_curves;
    if (!flagged(edge, VELKOR_EDGE_BOUNDARY)) {
        ++s.internal_curves;
        return;
    }
    const bool degenerated = flagged(edge, VELKOR_EDGE_DEGENERATED);
    if (degenerated) ++s.degenerated_curves;
    if (flagged(edge, VELKOR_EDGE_SMALL)) ++s.small_curves;
    const velkor_point_class *start = velkor_point_class_of(model, edge->start_point_id);
    // Compares classes, not raw point ids, so ends with different ids in one class still close the
    // curve. Without the null test on start, two ends that both lack a class would compare equal
    // and count as closed.
    if (!degenerated && start && start == velkor_point_class_of(model, edge->end_point_id)) {
        ++s.closed_curves;
        if (at(model, kTraceVerbosity)) velkor_info(model->session, "cloc @%i (%i)\n", face->number, start->id);
    }
}

void count_sharing(velkor_model *model, const velkor_edge *edge)
{
    if (flagged(edge, VELKOR_EDGE_REMOVED) || flagged(edge, VELKOR_EDGE_DEGENERATED)) return;
    const velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
    if (!curve) return;
    const int32_t n = curve->live_face_count;
    if (n == 1 && flagged(edge, VELKOR_EDGE_BOUNDARY)) ++model->stats.free_curves;
    if (n > 2) {
        ++model->stats.high_order_curves;
        // Each record adds its share of the CAD edge, so the shares of a curve sum to one when n
        // records refer to it. With n = 3, three records raise high_order_curves by 3 and
        // high_order_edges by 3 * 1/3 = 1.
        model->stats.high_order_edges += 1.0 / n;
    }
}

// ---- Mesh dumps -----------------------------------------------------------------------

// Builds one dump mesh in two passes over the same polylines: the first
// counts the vertices and edges, the second writes them into the mesh.
struct dump_mesh {
    norvane_mesh *mesh = nullptr;  // null while counting
    int32_t vertices = 0, edges = 0;
    // Once false it stays false, and the rest of the fill only counts.
    bool ok = true;

    // A polyline of `count` points, its ends tagged, its segments tagged.
    template <class Point>
    void add_polyline(int32_t count, Point point, int32_t start_tag, int32_t end_tag, int32_t edge_tag)
    {
        // A count of zero or less adds nothing. Vertex and edge numbers start at 1 and run on over
        // all polylines: 5 points added after 10 vertices become vertices 11 to 15, joined by 4
        // edges. Polylines do not share vertices, even where their ends coincide.
        for (int32_t i = 0; i < count; ++i) {
            const int32_t v = ++vertices;
            if (i > 0) ++edges;
            if (!mesh || !ok) continue;
            double p[3];
            point(i, p);
            // The last point is tested first, so a polyline of a single point gets end_tag, not
            // start_tag.
            const int32_t tag = i == count - 1 ? end_tag : i == 0 ? start_tag : 0;
            ok = norvane_mesh_set_vertex_coordinates(mesh, v, p) == 0 && norvane_mesh_set_vertex_tag(mesh, v, tag) == 0;
            if (ok && i > 0) {
                const int32_t ends[2] = {v - 1, v};
                ok = norvane_mesh_set_edge_vertices(mesh, edges, ends) == 0 &&
                     norvane_mesh_set_edge_tag(mesh, edges, edge_tag) == 0;
            }
        }
    }
};

// Counts the polylines that `fill` adds, makes the mesh, fills and writes
// it; -5 when the mesh object cannot be made.  A mesh that cannot be filled
// or written is skipped.
template <class Fill>
int write_mesh(velkor_model *model, const char *path, Fill fill)
{
    // Without a mesh this pass only raises the totals. The fill must add the same polylines on
    // both calls, or the counts set below would not match what is stored.
    dump_mesh counting;
    fill(counting);
    dump_mesh m;
    m.mesh = norvane_mesh_new_in_memory(model->context);
    if (!m.mesh) return -5;
    // The sizes are set before the second pass, which stores vertices and edges by number. If
    // setting them fails, ok is false and the fill stores nothing.
    m.ok = norvane_mesh_set_vertex_count(m.mesh, counting.vertices) == 0 &&
           norvane_mesh_set_edge_count(m.mesh, counting.edges) == 0;
    fill(m);
    // By now ok covers every store of the fill, so a partly filled mesh is not written. The mesh
    // is deleted either way and the result is still 0, which lets the caller go on to its next
    // dump.
    if (m.ok) norvane_mesh_write_mesh(m.mesh, path);
    norvane_mesh_delete(m.mesh);
    return 0;
}

// Returns the id held by the class, not the one passed in, so ends whose points share a class get
// the same vertex tag. 0 means that no class was found.
int32_t point_class_id(const velkor_model *model, int32_t id)
{
    const velkor_point_class *c = velkor_point_class_of(model, id);
    return c ? c->id : 0;
}

int32_t uv_class_id(const velkor_face *face, int32_t id)
{
    const velkor_uv_point_class *c = velkor_uv_point_class_of(face, id);
    return c ? c->id : 0;
}

// The tag of a record's segments in the face dumps: its position, negated
// for a reversed use of its CAD edge; 0 once removed.
int32_t segment_tag(const velkor_edge *edge, int32_t position)
{
    if (flagged(edge, VELKOR_EDGE_REMOVED)) return 0;
    int32_t orientation = 1;
    // Positions must start at 1 for the sign to show: the third record gets 3, or -3 when
    // reversed. A record without a CAD edge, or whose orientation query fails, keeps the positive
    // tag.
    if (edge->cad_edge && norvane_cad_edge_get_orientation(edge->cad_edge, &orientation) == 0 && orientation == -1)
        return -position;
    return position;
}

void copy_xyz(const velkor_point &p, double out[3]) { std::memcpy(out, p.xyz, sizeof p.xyz); }

// The records of a face in 3D (or in its uv plane): all of them for a removed
// face, else the live ones.
void face_polylines(dump_mesh &m, const velkor_model *model, const velkor_face *face, bool in_plane)
{
    const bool all = (face->flags & VELKOR_FACE_REMOVED) != 0;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!all && flagged(edge, VELKOR_EDGE_REMOVED)) continue;
        // The points in use run from first to last inclusive and need not begin at 0. With first =
        // 3 and last = 7, the lambdas index from point 3 and count is 5.
        const velkor_point *points = edge->points + edge->first;
        const int32_t count = edge->last - edge->first + 1, tag = segment_tag(edge, e + 1);
        // In the plane the ends are tagged by uv class, in 3D by point class, so the ends of a
        // curve that closes in 3D can share a tag there and still differ in the uv dump.
        if (in_plane)
            m.add_polyline(
                count, [points](int32_t i, double p[3]) { p[0] = points[i].uv[0], p[1] = points[i].uv[1], p[2] = 0; },
                uv_class_id(face, edge->start_uv_id), uv_class_id(face, edge->end_uv_id), tag);
        else
            m.add_polyline(
                count, [points](int32_t i, double p[3]) { copy_xyz(points[i], p); },
                point_class_id(model, edge->start_point_id), point_class_id(model, edge->end_point_id), tag);
    }
}

}  // namespace

// ---- Analysis and summary -----------------------------------------------------------------

int velkor_analyse_topology(velkor_model *model)
{
    velkor_model_statistics &s = model->stats;
    // Zeroing lets the analysis be repeated without adding up old counts. The duplicate, collapsed
    // and undefined face counts, the support figures and the required conflicts are not reset here
    // and keep their earlier values, though the summary prints them too.
    s.uv_wrong_faces = s.free_curves = s.degenerated_curves = s.internal_curves = s.internal_points = 0;
    s.micro_curves = s.small_curves = s.closed_curves = s.high_order_curves = 0;
    s.high_order_edges = 0.0;
    s.micro_faces = s.uv_tight_faces = s.collapsed_curves = s.removed_faces = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        if (!(face->flags & VELKOR_FACE_UV_VALID)) ++s.uv_wrong_faces;
        if (face->flags & VELKOR_FACE_UV_TIGHT) ++s.uv_tight_faces;
        if (face->flags & VELKOR_FACE_REMOVED) ++s.removed_faces;
        for (int32_t e = 0; e < face->edge_count; ++e) count_record(model, face, velkor_face_edge(face, e));
    }
    // This pass takes live_face_count of the curve classes as it stands, so the classes must be up
    // to date when the analysis is called.
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        for (int32_t e = 0; e < face->edge_count; ++e) count_sharing(model, velkor_face_edge(face, e));
    }
    if (at(model, kCountsVerbosity)) {
        velkor_session *session = model->session;
        velkor_info(session, "degen : %i\n", s.degenerated_curves);
        velkor_info(session, "internal : %i\n", s.internal_curves);
        velkor_info(session, "uv wrong : %i\n", s.uv_wrong_faces);
        velkor_info(session, "collapsed curves : %i\n", s.collapsed_curves);
        velkor_info(session, "free curves : %i\n", s.free_curves);
        velkor_info(session, "high order (>2) curves : %i (%i edges)\n", s.high_order_curves,
                    high_order_edge_count(s));
        velkor_info(session, "closed curves : %i\n", s.closed_curves);
        velkor_info(session, "micro curves : %i\n", s.micro_curves);
        velkor_info(session, "small curves : %i\n", s.small_curves);
        velkor_info(session, "micro faces : %i\n", s.micro_faces);
        velkor_info(session, "uv tight faces : %i\n", s.uv_tight_faces);
        velkor_info(session, "REMOVED faces : %i\n", s.removed_faces);
    }
    return 0;
}

int velkor_print_summary(velkor_model *model)
{
    const velkor_model_statistics &s = model->stats;
    velkor_session *session = model->session;
    // The keys do not depend on the verbosity, so they can be printed with the readable lines
    // switched off.
    const bool summary = at(model, kSummaryVerbosity), detail = at(model, kDetailVerbosity), keys = valid(model);
    const int32_t edges = high_order_edge_count(s);
    if (summary) velkor_info(session, "Summary : \n");
    if (summary) velkor_info(session, "%s Free curves : %i\n", prefix(s.free_curves), s.free_curves);
    if (keys) key(model, "free_curve.count", s.free_curves);
    if (summary)
        velkor_info(session, "%s High order (>2) curves : %i (%i edges)\n", prefix(s.high_order_curves),
                    s.high_order_curves, edges);
    if (keys) {
        key(model, "high_order_curve.count", s.high_order_curves);
        key(model, "high_order_edge.count", edges);
    }
    if (summary) velkor_info(session, "%s Removed faces : %i\n", prefix(s.removed_faces), s.removed_faces);
    if (keys) {
        key(model, "removed_face.count", s.removed_faces);
        key(model, "removed_face_duplicate.count", s.duplicate_faces_removed);
        key(model, "removed_face_collapsed.count", s.collapsed_faces_removed);
        key(model, "removed_face_undefined.count", s.undefined_faces_removed);
        key(model, "suspect_face_definition.count", s.suspect_face_definitions);
        key(model, "support.removed_self_intersection.count", s.removed_support_intersections);
        key(model, "support.remaining_self_intersection.count", s.remaining_support_intersections);
        key(model, "support.filtered_vertex.count", s.filtered_support_vertices);
        real_key(model, "support.filtering_eps", s.support_filtering_tolerance);
        real_key(model, "support.filtering_eps.relative", s.support_filtering_tolerance / model->size);
    }
    if (summary) velkor_info(session, "   Corrected tight faces : %i\n", s.uv_tight_faces);
    if (detail) velkor_info(session, "   Collapsed curves : %i\n", s.collapsed_curves);
    if (keys) key(model, "collapsed_curve.count", s.collapsed_curves);
    if (detail) velkor_info(session, "   Closed curves : %i\n", s.closed_curves);
    if (keys) key(model, "closed_curve.count", s.closed_curves);
    if (detail) velkor_info(session, "   Internal curves : %i\n", s.internal_curves);
    if (keys) key(model, "internal_curve.count", s.internal_curves);
    if (detail) velkor_info(session, "   Degenerated curves : %i\n", s.degenerated_curves);
    if (detail) velkor_info(session, "   Micro curves : %i\n", s.micro_curves);
    if (keys) key(model, "micro_curve.count", s.micro_curves);
    if (detail) velkor_info(session, "   Small curves : %i\n", s.small_curves);
    if (detail) velkor_info(session, "   Internal points : %i\n", s.internal_points);
    if (keys) key(model, "internal_point.count", s.internal_points);
    if (detail) velkor_info(session, "   Micro faces : %i\n", s.micro_faces);
    if (detail) velkor_info(session, "   UV wrong faces : %i\n", s.uv_wrong_faces);
    // Not tied to the summary or detail level: conflicts are reported at any verbosity, but only
    // when there are some.
    if (s.required_conflicts != 0)
        velkor_info(session, "   Required discretization conflicts : %i\n", s.required_conflicts);
    if (keys) key(model, "required_discretization_conflict.count", s.required_conflicts);
    return 0;
}

int velkor_edge_is_micro(const velkor_edge *edge)
{
    if (flagged(edge, VELKOR_EDGE_INTERNAL_POINT)) return 1;
    const velkor_face *face = edge->face;
    // Keeps zero out of both divisors below; such a record is reported as not micro.
    if (edge->uv_length <= 0 || face->uv_size <= 0) return 0;
    const velkor_session *session = face->model->session;
    const double sewing = session ? session->options.sewing_tolerance : 0.0;
    // The negated comparison also turns away a NaN length. Without a session the tolerance is 0,
    // which no length is below, so only internal points are micro then.
    if (!(edge->xyz_length < sewing)) return 0;
    // With a face of xyz_size 10 and uv_size 2 the limit is 0.001 * 5 = 0.005. A curve of 3D
    // length 0.001 and uv length 0.5 has the ratio 0.002 and is micro, while with uv length 0.1
    // the ratio is 0.01 and it is not.
    return kMicroRatio * (face->xyz_size / face->uv_size) > edge->xyz_length / edge->uv_length ? 1 : 0;
}

// ---- Dumps ----------------------------------------------------------------------------------

int velkor_dump_dcad(velkor_model *model)
{
    if (!at(model, kTraceVerbosity)) return 0;
    velkor_session *session = model->session;
    velkor_info(session, "DCAD dump : \n");
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        int32_t face_tag = 0;
        norvane_cad_face_get_tag(face->cad_face, &face_tag);
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            // Such records get one line and skip the queries, so no CAD call below receives a null
            // edge.
            if (flagged(edge, VELKOR_EDGE_INTERNAL_POINT) || !edge->cad_edge) {
                velkor_info(session, "face %d (tag %d) / edge %d : fictive edge \n", f + 1, face_tag, e + 1);
                continue;
            }
            // The statuses of the queries are ignored, so these zeros are what is printed for a
            // value that a query leaves unset.
            int32_t id = 0, tag = 0, required = 0, required2 = 0, ends[2] = {0, 0}, tags[2] = {0, 0}, uv[2] = {0, 0};
            norvane_cad_edge_get_id(edge->cad_edge, &id);
            norvane_cad_edge_get_tag(edge->cad_edge, &tag);
            norvane_cad_edge_query_property(edge->cad_edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED, &required);
            norvane_cad_edge_query_property(edge->cad_edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED_2, &required2);
            norvane_cad_edge_get_extremities(edge->cad_edge, &ends[0], &ends[1]);
            norvane_cad_edge_get_extremities_tag(edge->cad_edge, &tags[0], &tags[1]);
            norvane_cad_edge_get_uv_extremities(edge->cad_edge, &uv[0], &uv[1]);
            for (int end = 0; end < 2; ++end) {
                // The ids and tags come from the CAD edge, but the coordinates come from the
                // record's own polyline. When that has no points, the origin is printed instead of
                // reading outside the range in use.
                const bool has_points = edge->last >= edge->first;
                const double zero[3] = {0, 0, 0};
                const double *p = has_points ? edge->points[end == 0 ? edge->first : edge->last].xyz : zero;
                velkor_info(session,
                            " face %d (tag %d) / edge %d (id %d tag %d req (%d,%d) ) / ext %d (id %d - tag %d) - %d : "
                            "(%e, %e, %e) \n",
                            f + 1, face_tag, e + 1, id, tag, required, required2, end + 1, ends[end], tags[end],
                            uv[end], p[0], p[1], p[2]);
            }
        }
    }
    return 0;
}

int velkor_dump_model(velkor_model *model, const char *base)
{
    // The longest suffix is that of the 3D face dumps: 5 characters, up to 10 digits and 5 more
    // make 20, within kNameRoom. The added 1 is for the terminating zero.
    const size_t room = std::strlen(base) + kNameRoom + 1;
    char *name = static_cast<char *>(norvane_calloc(room, 1));
    if (!name) return -5;
    int status = 0;
    // A failure ends the loops through their conditions instead of returning at once, so control
    // still reaches the norvane_free at the end.
    for (int32_t f = 0; f < model->face_count && status == 0; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        for (bool in_plane : {false, true}) {
            std::snprintf(name, room, in_plane ? "%s.uv.%05i.mesh" : "%s.xyz.%05i.mesh", base, f + 1);
            // The inner loop does not stop on a failure, so this test keeps the uv dump from
            // overwriting the status of the 3D one.
            if (status == 0)
                status = write_mesh(model, name, [&](dump_mesh &m) { face_polylines(m, model, face, in_plane); });
        }
    }
    for (int32_t w = 0; w < model->wire_count && status == 0; ++w) {
        const velkor_wire *wire = velkor_model_wire(model, w);
        std::snprintf(name, room, "%s.w.%05i.mesh", base, w + 1);
        status = write_mesh(model, name, [&](dump_mesh &m) {
            const velkor_wire_point *points = wire->points + wire->first;
            m.add_polyline(
                wire->last - wire->first + 1,
                [points](int32_t i, double p[3]) { std::memcpy(p, points[i].xyz, sizeof points[i].xyz); },
                point_class_id(model, wire->start_point_id), point_class_id(model, wire->end_point_id), w + 1);
        });
    }
    if (status == 0) {
        std::snprintf(name, room, "%s.mesh", base);
        status = write_mesh(model, name, [model](dump_mesh &m) {
            for (int32_t f = 0; f < model->face_count; ++f) {
                const velkor_face *face = velkor_model_face(model, f);
                for (int32_t e = 0; e < face->edge_count; ++e) {
                    const velkor_edge *edge = velkor_face_edge(face, e);
                    // Only the record's own flags are tested here, not those of its face. A curve
                    // used by two faces is written once for each, with the segments tagged by face
                    // number, so the whole-model mesh holds coincident polylines rather than
                    // shared ones.
                    if (flagged(edge, VELKOR_EDGE_REMOVED) || flagged(edge, VELKOR_EDGE_DEGENERATED)) continue;
                    const velkor_point *points = edge->points + edge->first;
                    m.add_polyline(
                        edge->last - edge->first + 1, [points](int32_t i, double p[3]) { copy_xyz(points[i], p); }, 0,
                        0, f + 1);
                }
            }
        });
    }
    norvane_free(name);
    return status;
}
