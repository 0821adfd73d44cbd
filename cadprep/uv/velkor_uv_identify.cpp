// Identification of the loop ends still open at the end of the UV stage: a
// dangling end (a uv point reached by one loop edge) either trims the nearest
// other curve at its foot, or is identified with the nearest loop point; a
// pass that can do neither for some end removes the dangling edge with the
// widest rejected gap, and the passes repeat.
#include <cmath>

#include "cadprep/uv/velkor_closing.h"
#include "cadprep/edit/velkor_distance.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/uv/velkor_uv.h"
#include "cadprep/uv/velkor_uv_internal.h"

using namespace velkor_uv;

namespace {

// Faces with at least this many records search the proximity grid.
constexpr int32_t kExhaustiveLimit = 10;
// Radius of a trim, share of the face's uv size (squared into R).
constexpr double kTrimRadius = 0.01;
// A foot this close to the partner's ends (as a fraction of the end
// segment) is not a trim.
constexpr double kFootEndShare = 0.01;
// The foot and the dangling end differ by less than this share of the
// face's u and v extents.
constexpr double kExtentShare = 0.01;

// A record end: the record and 0 (start) or 1 (end).
struct end_ref {
    velkor_edge *edge = nullptr;
    int end = 0;
    const velkor_point &point() const { return end_point(edge, end); }
    int32_t uv() const { return end_uv_id(edge, end); }
};

// One run of the operator on a face.
struct identify_run {
    velkor_face *face;
    velkor_session *session;
    double R;         // squared trim radius
    int32_t rejections = 0;
    velkor_edge *worst = nullptr;
    double worst_gap = -HUGE_VAL;
    int32_t changes = 0;  // merges, trims and removals of the pass
};

// Whether the face, at its current record count, searches the proximity grid.
bool grid_search(const identify_run &r) { return r.face->edge_count >= kExhaustiveLimit; }

int32_t boundary_count(const identify_run &r, int32_t uv_id)
{
    return velkor_uv_point_class_count_marked(r.face, uv_id);
}

const velkor_uv_point_class *class_at(const identify_run &r, const end_ref &e)
{
    return velkor_uv_point_class_of(r.face, e.uv());
}

// Calls visit(end) for every candidate end of the search around `at`: the
// ends of the face's live records (small faces), or of those registered in
// the grid cell of `at` (larger faces); starts before ends.
template <class Visit>
void for_each_candidate(const identify_run &r, const double at[3], Visit visit)
{
    velkor_face *face = r.face;
    auto both_ends = [&](velkor_edge *edge) {
        visit(end_ref{edge, 0});
        visit(end_ref{edge, 1});
    };
    if (!grid_search(r)) {
        for (int32_t i = 0; i < face->edge_count; ++i) {
            velkor_edge *edge = velkor_face_edge(face, i);
            if (velkor_edge_live(edge)) both_ends(edge);
        }
        return;
    }
    const int_hash *ids = velkor_proximity_grid_cell_ids(face->model, velkor_proximity_grid_cell(face->model, at));
    if (!ids) return;
    for (int32_t k = 1; k <= ids->count; ++k) {
        velkor_edge *edge = velkor_edge_of(face->model, ids->keys[k]);
        if (velkor_edge_live(edge) && edge->face == face) both_ends(edge);
    }
}

// The nearest candidate of the dangling end p1 by uv distance, with its
// squared uv and xyz gaps; false without one.
bool nearest_partner(const identify_run &r, const end_ref &p1, end_ref *p2, double *g, double *gx)
{
    const velkor_uv_point_class *other = velkor_uv_point_class_of(r.face, end_uv_id(p1.edge, 1 - p1.end));
    bool found = false;
    double best = HUGE_VAL;
    for_each_candidate(r, p1.point().xyz, [&](const end_ref &c) {
        if (c.edge == p1.edge) return;  // also (e1, k1) itself
        if (boundary_count(r, c.uv()) == 0) return;
        if (class_at(r, c) == other) return;
        const double d = dist2_2d(c.point().uv, p1.point().uv);
        if (found && !(d < best)) return;
        found = true;
        best = d;
        *p2 = c;
        *g = d;
        *gx = dist2_3d(c.point().xyz, p1.point().xyz);
    });
    return found;
}

// The trim test: the foot of p1 on p2's record, inside it and close to p1.
bool trim_allowed(const identify_run &r, const end_ref &p1, const end_ref &p2, int32_t *seg, double *t)
{
    const velkor_edge *e2 = p2.edge;
    const double *uv1 = p1.point().uv;
    *seg = 0;
    *t = 0.0;
    const double d2 = velkor_edge_point_distance_uv(uv1, e2, r.R, t, seg);
    if (!(d2 <= r.R)) return false;
    if (*seg < e2->first || *seg > e2->last) return false;
    if (*seg == e2->first && *t < kFootEndShare) return false;
    if (*seg == e2->last - 1 && *t > 1.0 - kFootEndShare) return false;
    // The foot point F on segment seg.
    const double *a = e2->points[*seg].uv;
    const double *b = *seg < e2->last ? e2->points[*seg + 1].uv : a;
    const double F[2] = {a[0] + *t * (b[0] - a[0]), a[1] + *t * (b[1] - a[1])};
    if (!(dist2_2d(F, uv1) < r.R)) return false;
    const velkor_face *face = r.face;
    if (!(std::fabs(F[0] - uv1[0]) < kExtentShare * face->uv_extent[0])) return false;
    if (!(std::fabs(F[1] - uv1[1]) < kExtentShare * face->uv_extent[1])) return false;
    return boundary_count(r, p2.uv()) % 2 == 1;
}

// Whether velkor_split_curve takes this cut (it returns no record at the
// very start or end of the polyline): a null result on a taken cut means
// that memory ran out.
bool split_taken(const velkor_edge *edge, int32_t seg, double t)
{
    return !(seg < edge->first || (seg == edge->first && t == 0.0) || seg > edge->last - 1 ||
             (seg == edge->last - 1 && t == 1.0));
}

// Trims p2's record at the foot (seg, t) of p1: the two ends become one
// point and the piece between the foot and p2's end is collapsed.  0 or -5.
int trim_at_foot(identify_run &r, const end_ref &p1, const end_ref &p2, int32_t seg, double t)
{
    velkor_face *face = r.face;
    velkor_edge *e2 = p2.edge;
    if (verbose(face, kDetail))
        velkor_info(r.session,
                    grid_search(r) ? "trimmingg curve for uv topo @%i (%i %i-%i-%i %e : %i)\n"
                           : "trimming curve for uv topo @%i (%i %i-%i-%i %e : %i)\n",
                    face->number, p2.end, e2->first, seg, e2->last, t,
                    (p1.edge->flags & VELKOR_EDGE_REQUIRED) ? 1 : 0);
    const int32_t m = velkor_merge_uv_point_classes(face, p1.uv(), p2.uv());
    if (m < 0) return kNoMemory;
    if (m > 0) r.changes += 1;
    // Room for the piece first, so that a split never makes a record the face
    // cannot hold.
    if (velkor_face_reserve_edge(face) != 0) return kNoMemory;
    velkor_edge *piece = velkor_split_curve(e2, seg, 0, t, 0, 0);
    if (!piece) return split_taken(e2, seg, t) ? kNoMemory : 0;
    velkor_face_append_edge(face, piece);
    r.changes += 1;
    return velkor_collapse_curve(p2.end == 0 ? e2 : piece) == 0 ? 0 : kNoMemory;
}

// Steps 3 to 6 for one dangling end.  0 or -5.
int settle_end(identify_run &r, const end_ref &p1)
{
    velkor_face *face = r.face;
    end_ref p2;
    double g = 0.0, gx = 0.0;
    if (!nearest_partner(r, p1, &p2, &g, &gx)) return 0;
    int32_t seg = 0;
    double t = 0.0;
    if (trim_allowed(r, p1, p2, &seg, &t)) return trim_at_foot(r, p1, p2, seg, t);
    const int32_t count2 = boundary_count(r, p2.uv());
    const velkor_edge *e1 = p1.edge;
    if ((g < e1->uv_length * e1->uv_length || gx < e1->xyz_length * e1->xyz_length) && count2 % 2 == 1) {
        if (verbose(face, kDetail))
            velkor_info(r.session, grid_search(r) ? "iduvidd for uv topo @%i (%i %i)\n" : "iduvid for uv topo @%i (%i %i)\n",
                        face->number, p1.uv(), p2.uv());
        const int32_t m = velkor_merge_uv_point_classes(face, p1.uv(), p2.uv());
        if (m < 0) return kNoMemory;
        if (m > 0) r.changes += 1;
        return 0;
    }
    if (verbose(face, kDetail))
        velkor_info(r.session,
                    grid_search(r) ? "iduvidd lrej for uv topo @%i (%i %i) %i\n" : "iduvid lrej for uv topo @%i (%i %i) %i\n",
                    face->number, p1.uv(), p2.uv(), count2);
    r.rejections += 1;
    if (g > r.worst_gap) {
        r.worst = p1.edge;
        r.worst_gap = g;
    }
    return 0;
}

// Steps 1 to 6: one pass over the dangling ends.  0 or -5.
int identify_pass(identify_run &r)
{
    velkor_face *face = r.face;
    r.rejections = 0;
    r.worst = nullptr;
    r.worst_gap = -HUGE_VAL;
    r.changes = 0;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *e1 = velkor_face_edge(face, i);
        for (int k1 = 0; k1 < 2; ++k1) {
            if (!velkor_edge_live(e1)) break;
            if (boundary_count(r, end_uv_id(e1, k1)) != 1) continue;
            const int status = settle_end(r, end_ref{e1, k1});
            if (status != 0) return status;
        }
    }
    return 0;
}

// Step 7: the widest rejected dangling edge goes.
void remove_worst_edge(identify_run &r)
{
    velkor_face *face = r.face;
    velkor_edge *w = r.worst;
    if (!w) return;
    if (velkor_edge_live(w) &&
        (boundary_count(r, w->start_uv_id) == 1 || boundary_count(r, w->end_uv_id) == 1)) {
        if (verbose(face, kDetail))
            velkor_info(r.session, "iduvid lccr @%i : (%i, %i) \n", face->number, w->start_uv_id, w->end_uv_id);
        velkor_remove_edge(w);
        r.changes += 1;
    }
    if (verbose(face, kDetail))
        velkor_info(r.session, "iduvid r&r @%i : %i (%i %i)\n", face->number, r.rejections,
                    boundary_count(r, w->start_uv_id), boundary_count(r, w->end_uv_id));
}

}  // namespace

int velkor_identify_uv_topology(velkor_face *face)
{
    identify_run r{face, session_of(face), (kTrimRadius * face->uv_size) * (kTrimRadius * face->uv_size)};
    for (;;) {
        const int status = identify_pass(r);
        if (status != 0) return status;
        if (r.rejections == 0) return 0;
        remove_worst_edge(r);
        // A pass that changed nothing would repeat itself.
        if (r.changes == 0) return 0;
    }
}
