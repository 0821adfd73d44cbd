// Merging of close points and joining of loop ends in a face's uv plane: the
// ends of curves that are one point by their position (a hair apart, or a
// loop end stopping short of the next one) get one uv-point class and one
// point class.  Faces of fewer than 10 records compare every end with every
// other; larger faces look only at the records registered in the proximity
// grid cell of the end's 3D point.
#include <algorithm>
#include <cmath>

#include "cadprep/edit/velkor_grid.h"
#include "cadprep/uv/velkor_uv.h"
#include "cadprep/uv/velkor_uv_internal.h"
#include "common/geom.h"

using namespace velkor_uv;

namespace {

// Faces with at least this many records search the proximity grid.
constexpr int32_t kExhaustiveLimit = 10;
// Radii of the merges, shares of the face's uv size: any ends, single ends
// with no nearer neighbour, ends on one vertex or with crossing curves.
constexpr double kCloseRadius = 0.01;
constexpr double kNearRadius = 1e-5;
constexpr double kTouchRadius = 1e-8;
// Ends on one vertex differ by less than this share of the face's extents.
constexpr double kExtentShare = 0.01;
// A record whose ends merge is tiny below this share of the uv size.
constexpr double kTinyShare = 1e-7;
// Loop ends are joined within this share of the uv size; a joined class has
// its loop-end joining field (0x600) set to 1.
constexpr double kJoinRadius = 0.01;
constexpr int kLoopEndJoinShift = 9;

// A record end: the record and 0 (start) or 1 (end).
struct end_ref {
    velkor_edge *edge;
    int end;
    const velkor_point &point() const { return end_point(edge, end); }
    int32_t uv() const { return end_uv_id(edge, end); }
    int32_t point_id() const { return end_point_id(edge, end); }
    bool operator==(const end_ref &o) const { return edge == o.edge && end == o.end; }
};

// Calls visit(end) for the ends the search of `at` looks at: every end of
// the face's live records (small faces), or those of the face's live records
// registered in the grid cell of `at` (larger faces); starts before ends.
// visit returns false to stop.
template <class Visit>
void for_each_searched_end(velkor_face *face, const double at[3], Visit visit)
{
    auto both_ends = [&](velkor_edge *edge) { return visit(end_ref{edge, 0}) && visit(end_ref{edge, 1}); };
    if (face->edge_count < kExhaustiveLimit) {
        for (int32_t i = 0; i < face->edge_count; ++i) {
            velkor_edge *edge = velkor_face_edge(face, i);
            if (velkor_edge_live(edge) && !both_ends(edge)) return;
        }
        return;
    }
    const int_hash *ids = velkor_proximity_grid_cell_ids(face->model, velkor_proximity_grid_cell(face->model, at));
    if (!ids) return;
    for (int32_t k = 1; k <= ids->count; ++k) {
        velkor_edge *edge = velkor_edge_of(face->model, ids->keys[k]);
        if (velkor_edge_live(edge) && edge->face == face && !both_ends(edge)) return;
    }
}

// The input vertex of a point class (its representative's original id), 0
// when it stands for none.
int32_t input_vertex(const velkor_model *model, int32_t point_id, bool *found)
{
    const velkor_point_class *c = velkor_point_class_of(model, point_id);
    int32_t vertex = 0;
    *found = c && model->point_original_ids && int_map_find(model->point_original_ids, c->id, &vertex);
    return vertex;
}

// The input uv vertex of a uv id, 0 when none.
int32_t input_uv_vertex(const velkor_face *face, int32_t uv_id)
{
    int32_t vertex = 0;
    if (face->uv_id_map) int_map_find(face->uv_id_map, uv_id, &vertex);
    return vertex;
}

int32_t live_ends(const velkor_face *face, int32_t uv_id)
{
    const velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv_id);
    return c ? c->live_end_count : 0;
}

// The closeness tests of one pair (step 3): 0 no merge, else the merge with
// `crossing` set as traced (1 crossing curves, -1 one vertex, 0 otherwise).
struct closeness {
    velkor_face *face;
    double S, r1, r2, r3, du, dv;
    bool keep_topology;  // the input topology is respected
};

bool no_nearer_third(const closeness &c, const end_ref &p1, const end_ref &p2)
{
    const velkor_uv_point_class *c1 = velkor_uv_point_class_of(c.face, p1.uv());
    const double d2 = dist2_3d(p1.point().xyz, p2.point().xyz);
    bool alone = true;
    for_each_searched_end(c.face, p1.point().xyz, [&](const end_ref &p3) {
        if (p3 == p1 || p3 == p2 || velkor_uv_point_class_of(c.face, p3.uv()) == c1) return true;
        alone = dist2_3d(p3.point().xyz, p1.point().xyz) >= d2 && dist2_3d(p3.point().xyz, p2.point().xyz) >= d2;
        return alone;
    });
    return alone;
}

bool close_enough(const closeness &c, const end_ref &p1, const end_ref &p2, bool same_vertex, int *crossing)
{
    *crossing = 0;
    const double *a = p1.point().uv, *b = p2.point().uv;
    const double d = std::sqrt(dist2_2d(a, b));
    if (d < c.r3) return true;
    if (d < c.r2 && (live_ends(c.face, p1.uv()) == 1 || live_ends(c.face, p2.uv()) == 1) &&
        no_nearer_third(c, p1, p2))
        return true;
    if (!(d < c.r1)) return false;
    if (std::fabs(a[0] - b[0]) < c.du && std::fabs(a[1] - b[1]) < c.dv && c.keep_topology && same_vertex) {
        *crossing = -1;
        return true;
    }
    if (velkor_uv_point_edges_cross(c.face, p1.uv(), p2.uv(), c.r3 * c.r3, c.r2 * c.r2)) {
        *crossing = 1;
        return true;
    }
    return false;
}

// Whether close_enough refuses the pair on its uv distance alone.
bool beyond_radii(const closeness &c, const end_ref &p1, const end_ref &p2)
{
    const double d = std::sqrt(dist2_2d(p1.point().uv, p2.point().uv));
    return !(d < c.r3) && !(d < c.r2) && !(d < c.r1);
}

// A curve leaving its end at uv-point class C: walked from that end.
struct leaving_curve {
    const velkor_edge *edge;
    bool forwards;
    int32_t points() const { return edge->last - edge->first + 1; }
    const double *at(int32_t n) const { return edge->points[forwards ? edge->first + n : edge->last - n].uv; }
};

// Calls visit(curve) for every live record leaving class C whose other end
// is not in class `other`.
template <class Visit>
bool for_each_leaving_curve(const velkor_face *face, const velkor_uv_point_class *C,
                            const velkor_uv_point_class *other, Visit visit)
{
    for (int32_t i = 0; i < C->edges->count; ++i) {
        const velkor_edge *edge = velkor_edge_of(face->model, C->edges->data[i]);
        if (!velkor_edge_live(edge) || edge->first >= edge->last) continue;
        const bool forwards = velkor_uv_point_class_of(face, edge->start_uv_id) == C;
        const velkor_uv_point_class *far = velkor_uv_point_class_of(face, forwards ? edge->end_uv_id : edge->start_uv_id);
        if (far == other) continue;
        if (visit(leaving_curve{edge, forwards})) return true;
    }
    return false;
}

// Whether two curves leaving their points cross within rad2 of them.
bool curves_cross_near(const leaving_curve &c1, const leaving_curve &c2, double eps, double rad2)
{
    const double *o1 = c1.at(0), *o2 = c2.at(0);
    for (int32_t i = 0; i + 1 < c1.points() && dist2_2d(c1.at(i), o1) <= rad2; ++i)
        for (int32_t j = 0; j + 1 < c2.points() && dist2_2d(c2.at(j), o2) <= rad2; ++j)
            if (segments_intersect_2d(c1.at(i), c1.at(i + 1), c2.at(j), c2.at(j + 1), eps)) return true;
    return false;
}

// The nearest end to `p1` among the searched ends, (p1 excluded): false when
// there is none.
bool nearest_end(velkor_face *face, const end_ref &p1, end_ref *best, double *best2)
{
    bool found = false;
    *best2 = HUGE_VAL;
    for_each_searched_end(face, p1.point().xyz, [&](const end_ref &p) {
        if (p == p1) return true;
        const double d2 = dist2_2d(p.point().uv, p1.point().uv);
        if (!found || d2 < *best2) {
            found = true;
            *best = p;
            *best2 = d2;
        }
        return true;
    });
    return found;
}

// The reflex check of a join: the first third end strictly nearer in uv to
// p2 than b, or false.
bool nearer_to_partner(velkor_face *face, const end_ref &p1, const end_ref &p2, double b, end_ref *third,
                       double *third2)
{
    bool found = false;
    for_each_searched_end(face, p2.point().xyz, [&](const end_ref &p3) {
        if (p3 == p1 || p3 == p2) return true;
        const double d2 = dist2_2d(p3.point().uv, p2.point().uv);
        if (!(d2 < b)) return true;
        found = true;
        *third = p3;
        *third2 = d2;
        return false;
    });
    return found;
}

int32_t split_number(const velkor_face *face, int32_t uv_id)
{
    const velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv_id);
    return c ? c->split_number : 0;
}

// Whether the join of p1 to its nearest end p2 (squared distance b) is refused.
bool join_refused(velkor_face *face, const end_ref &p1, const end_ref &p2, double b)
{
    velkor_session *session = session_of(face);
    const bool logged = verbose(face, kInfo);
    end_ref third{nullptr, 0};
    double third2 = 0.0;
    const bool small = face->edge_count < kExhaustiveLimit;
    if (nearer_to_partner(face, p1, p2, b, &third, &third2)) {
        if (logged && small) {
            velkor_info(session, "reflexrejs @%i \n", face->number);
        } else if (logged) {
            velkor_info(session, "reflexrejl @%i : %e %e  : %i %i | %i %i | %i %i \n", face->number, third2, b,
                        p1.edge->curve_id, p1.end, p2.edge->curve_id, p2.end, third.edge->curve_id, third.end);
            velkor_info(session, "reflexrejl @%i \n", face->number);
        }
        return true;
    }
    if (!small && p2.edge == p1.edge && !(p1.edge->flags & VELKOR_EDGE_BOUNDARY)) {
        if (logged) {
            velkor_info(session, "irejl @%i \n", face->number);
            velkor_info(session, "reflexrejl @%i \n", face->number);
        }
        return true;
    }
    return false;
}

}  // namespace

int velkor_merge_close_points(velkor_face *face)
{
    velkor_model *model = face->model;
    const velkor_session *session = model->session;
    const double S = face->uv_size;
    const bool keep_topology = !topology_flag(face, VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY);
    const bool small = face->edge_count < kExhaustiveLimit;
    const bool keep_2d = keep_topology && !topology_flag(face, VELKOR_TOPO_DISCARD_INPUT_2D_TOPOLOGY) &&
                         (small || !topology_flag(face, VELKOR_TOPO_REMOVE_TINY_UV_EDGES));
    const closeness c{face,
                      S,
                      kCloseRadius * S,
                      kNearRadius * S,
                      kTouchRadius * S,
                      kExtentShare * face->uv_extent[0],
                      kExtentShare * face->uv_extent[1],
                      keep_topology};
    int status = 0;
    for (int32_t i = 0; i < face->edge_count && status == 0; ++i) {
        velkor_edge *e1 = velkor_face_edge(face, i);
        for (int k1 = 0; k1 < 2 && velkor_edge_live(e1) && status == 0; ++k1) {
            const end_ref p1{e1, k1};
            for_each_searched_end(face, p1.point().xyz, [&](const end_ref &p2) {
                if (p2 == p1 || velkor_uv_point_class_of(face, p2.uv()) == velkor_uv_point_class_of(face, p1.uv()))
                    return true;
                // Ends beyond every radius of close_enough are never merged:
                // the vertex tests are left out for them.
                if (beyond_radii(c, p1, p2)) return true;
                bool found1 = true, found2 = true;
                const int32_t v1 = input_vertex(model, p1.point_id(), &found1);
                const int32_t v2 = input_vertex(model, p2.point_id(), &found2);
                const bool same_vertex = found1 && found2 && v1 != 0 && v1 == v2;
                if (keep_topology && !same_vertex && (found1 || found2)) return true;
                int crossing = 0;
                if (!close_enough(c, p1, p2, same_vertex, &crossing)) return true;
                if (keep_2d) {
                    const int32_t a = input_uv_vertex(face, p1.uv()), b = input_uv_vertex(face, p2.uv());
                    if (a != 0 && b != 0 && a != b) return true;
                }
                const double d = std::sqrt(dist2_2d(p1.point().uv, p2.point().uv));
                if (velkor_verbose(session, kInfo)) {
                    if (small)
                        velkor_info(model->session, "Merging close points @%i : %e : %e %e %e | %i %i | %i %i | %i \n",
                                    face->number, d, c.r1, c.r2, c.r3, live_ends(face, p1.uv()),
                                    live_ends(face, p2.uv()), 0, 0, crossing);
                    else
                        velkor_info(model->session, "Merging close points2 @%i : %e : %e %e | %i %i | %i %i | %i \n",
                                    face->number, d, c.r2, c.r3, live_ends(face, p1.uv()), live_ends(face, p2.uv()),
                                    0, 0, crossing);
                }
                if (merged(velkor_merge_uv_point_classes(face, p1.uv(), p2.uv())) != 0 ||
                    merged(velkor_merge_point_classes(model, p1.point_id(), p2.point_id())) != 0) {
                    status = kNoMemory;
                    return false;
                }
                if (p1.edge == p2.edge && p1.edge->uv_length < kTinyShare * S) p1.edge->flags |= VELKOR_EDGE_MICRO;
                return true;
            });
        }
    }
    return status;
}

int velkor_uv_point_edges_cross(const velkor_face *face, int32_t a, int32_t b, double eps, double rad2)
{
    const velkor_uv_point_class *A = velkor_uv_point_class_of(face, a), *B = velkor_uv_point_class_of(face, b);
    if (!A || !B) return 0;
    const bool cross = for_each_leaving_curve(face, A, B, [&](const leaving_curve &c1) {
        return for_each_leaving_curve(face, B, A, [&](const leaving_curve &c2) {
            return curves_cross_near(c1, c2, eps, rad2);
        });
    });
    return cross ? 1 : 0;
}

int velkor_join_close_loop_ends(velkor_face *face)
{
    velkor_model *model = face->model;
    const double radius = kJoinRadius * face->uv_size, R = radius * radius;
    const double du = kExtentShare * face->uv_extent[0], dv = kExtentShare * face->uv_extent[1];
    for (int32_t i = 0; i < face->edge_count; ++i)
        if (const velkor_edge *edge = velkor_face_edge(face, i))
            for (int end = 0; end < 2; ++end)
                if (velkor_uv_point_class *c = velkor_uv_point_class_of(face, end_uv_id(edge, end)))
                    c->flags &= ~VELKOR_UV_LOOP_END_JOIN;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *e1 = velkor_face_edge(face, i);
        for (int k1 = 0; k1 < 2 && velkor_edge_live(e1); ++k1) {
            const end_ref p1{e1, k1};
            const velkor_uv_point_class *c1 = velkor_uv_point_class_of(face, p1.uv());
            if (!c1 || c1->split_number != 0 || (c1->flags & VELKOR_UV_LOOP_END_JOIN)) continue;
            end_ref p2{nullptr, 0};
            double b = HUGE_VAL;
            if (!nearest_end(face, p1, &p2, &b) || !(b < R) || split_number(face, p2.uv()) != 0) continue;
            const double *u1 = p1.point().uv, *u2 = p2.point().uv;
            if (!(std::fabs(u1[0] - u2[0]) < du && std::fabs(u1[1] - u2[1]) < dv)) continue;
            if (join_refused(face, p1, p2, b)) continue;
            if (merged(velkor_merge_uv_point_classes(face, p2.uv(), p1.uv())) != 0 ||
                merged(velkor_merge_point_classes(model, p2.point_id(), p1.point_id())) != 0)
                return kNoMemory;
            if (velkor_uv_point_class *joined = velkor_uv_point_class_of(face, p1.uv()))
                set_field(&joined->flags, kLoopEndJoinShift, 1);
        }
    }
    return 0;
}

int velkor_face_merge_flag24_edge_ends(velkor_face *face)
{
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge) || !(edge->flags & VELKOR_EDGE_INTERNAL_POINT)) continue;
        if (merged(velkor_merge_uv_point_classes(face, edge->start_uv_id, edge->end_uv_id)) != 0 ||
            merged(velkor_merge_point_classes(face->model, edge->start_point_id, edge->end_point_id)) != 0)
            return kNoMemory;
    }
    return 0;
}
