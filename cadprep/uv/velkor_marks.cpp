// Line marks, closing decision and face orientation: which loop ends lie on
// the four lines of the surface range, which chains of curves touch which
// lines, whether the loops run counter-clockwise, and whether the domain must
// be closed in u, in v or in both.
#include <algorithm>
#include <cmath>

#include "cadprep/uv/velkor_closing.h"
#include "cadprep/uv/velkor_periods.h"
#include "cadprep/uv/velkor_uv.h"
#include "cadprep/uv/velkor_uv_internal.h"
#include "common/hash.h"
#include "suite/nv_memory.h"

using namespace velkor_uv;

namespace {

// A loop end on a line lies within this share of the range (or box) extent.
constexpr double kLineShare = 0.005;
// The relative tolerance of the records' near-line fields.
constexpr double kNearLineTolerance = 0.005;

// Gives 1 when the record has no CAD edge or its query fails. A 0 from a successful query passes
// through; the callers compare with -1 alone, so it counts as forward.
int32_t orientation_of(const velkor_edge *edge)
{
    int32_t o = 1;
    if (!edge->cad_edge || norvane_cad_edge_get_orientation(edge->cad_edge, &o) != 0) o = 1;
    return o;
}

// Twice the signed area of the triangle c, a, b, positive when it turns counter-clockwise: c =
// (0,0), a = (1,0), b = (0,1) gives 1 * 1 - 0 * 0 = 1.
double cross_about(const double c[2], const double a[2], const double b[2])
{
    return (a[0] - c[0]) * (b[1] - c[1]) - (a[1] - c[1]) * (b[0] - c[0]);
}

// An input 2D vertex seen by the loops: the point arriving at it, the point
// leaving it, how many were recorded.
struct loop_vertex {
    double arriving[2];
    double leaving[2];
    // Counts the ends recorded on either side, so a vertex where one curve arrives and one leaves
    // reaches 2; velkor_face_orientation skips a vertex with another count.
    int32_t count;
};

// The loops' vertices keyed by input uv vertex, and the closing terms they add.
struct loop_vertices {
    int_map *index = nullptr;  // input uv id -> 1-based entry
    nv_array<loop_vertex> entries{};
    ~loop_vertices()
    {
        int_map_free(index);
        nv_array_free(&entries);
    }
    // Records the point of one end; false when memory runs out.
    bool record(const velkor_face *face, int32_t uv_id, const double point[2], bool arriving)
    {
        int32_t input = 0;
        // A uv id without an input vertex is no failure: it is left out and adds no closing term.
        // False is kept for lack of memory.
        if (!face->uv_id_map || !int_map_find(face->uv_id_map, uv_id, &input)) return true;
        int32_t entry = 0;
        if (!int_map_find(index, input, &entry)) {
            if (!nv_array_push(&entries, loop_vertex{})) return false;
            // The count after the push is the 1-based number of the new entry, hence the - 1 where
            // the entry is read.
            entry = entries.count;
            if (!int_map_set(index, input, entry)) return false;
        }
        // Bound only after the push, since growing the array may move its items.
        loop_vertex &v = entries.items[entry - 1];
        double *slot = arriving ? v.arriving : v.leaving;
        slot[0] = point[0];
        slot[1] = point[1];
        v.count += 1;
        return true;
    }
};

bool is_open_end(const velkor_face *face, int32_t uv_id) { return velkor_uv_point_class_count_marked(face, uv_id) == 1; }

// The representative component of the first curve of the class (0 for none).
int32_t class_component(const velkor_face *face, const velkor_uv_point_class *c)
{
    // The first usable curve settles the answer. That is enough once
    // velkor_face_build_edge_components has merged the components of the curves that meet in one
    // class, so it has to run before this.
    for (int32_t i = 0; i < c->edges->count; ++i) {
        const velkor_edge *edge = velkor_edge_of(face->model, c->edges->data[i]);
        if (!velkor_edge_live(edge) || (edge->flags & VELKOR_EDGE_INTERNAL_POINT)) continue;
        const velkor_edge_component *component = velkor_edge_component_of(face, edge->component_id);
        return component ? component->id : 0;
    }
    return 0;
}

// Step 4 of the filter: the marks of points of a chain that also holds an
// open end marked on the same line, and the near-line fields of records whose
// two ends are not both marked.
void filter_marks(velkor_face *face)
{
    static const char *const kText[kLineCount] = {
        " cmc filtering @%i on umin (%i)\n", " cmc filtering @%i on umax (%i)\n",
        " cmc filtering @%i on vmin (%i)\n", " cmc filtering @%i on vmax (%i)\n"};
    // class_component compares chains below, so the curves must be grouped into components first.
    velkor_face_build_edge_components(face);
    for (int32_t i = 1; i <= face->uv_point_class_count; ++i) {
        const velkor_uv_point_class *ci = velkor_uv_point_class_of(face, i);
        // ci has to be an open end with a mark on some line; cj, in the inner loop, is a marked
        // point of the same chain that is not open.
        if (!ci || !(ci->flags & kClassLineMarks) || !is_open_end(face, ci->id)) continue;
        const int32_t component = class_component(face, ci);
        for (int32_t j = 1; j <= face->uv_point_class_count; ++j) {
            velkor_uv_point_class *cj = velkor_uv_point_class_of(face, j);
            if (!cj || cj == ci || !(cj->flags & kClassLineMarks)) continue;
            if (class_component(face, cj) != component || is_open_end(face, cj->id)) continue;
            for (int line = 0; line < kLineCount; ++line) {
                // Only a provisional mark (1) of cj is cleared, and only on a line where ci is
                // marked too. With ci on umin and cj on umin and vmin, cj loses umin and keeps
                // vmin; a fixed mark (2) stays.
                if (field(ci->flags, kClassLineShift[line]) == 0 || field(cj->flags, kClassLineShift[line]) != 1)
                    continue;
                set_field(&cj->flags, kClassLineShift[line], 0);
                if (verbose(face, kTrace)) velkor_info(session_of(face), kText[line], face->number, component);
            }
        }
    }
    for (int32_t e = 0; e < face->edge_count; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        if (!velkor_edge_live(edge)) continue;
        const velkor_uv_point_class *a = velkor_uv_point_class_of(face, edge->start_uv_id);
        const velkor_uv_point_class *b = velkor_uv_point_class_of(face, edge->end_uv_id);
        for (int line = 0; line < kLineCount; ++line) {
            // Reads the marks left by the loop above, so a mark cleared there also costs the curve
            // its near-line field. A curve with its start on umin and its end unmarked loses the
            // umin field.
            const bool both = a && b && field(a->flags, kClassLineShift[line]) && field(b->flags, kClassLineShift[line]);
            if (!both) set_field(&edge->flags, kEdgeLineShift[line], 0);
        }
    }
}

// Steps 2 and 3: provisional marks of the loop ends and near-line fields.
void mark_lines(velkor_face *face)
{
    constexpr uint32_t kEdgeLineFields = 0x1fe00u;
    // The fields are wiped on dead records too, while the last loop of this function fills them
    // again for live ones only.
    for (int32_t e = 0; e < face->edge_count; ++e)
        if (velkor_edge *edge = velkor_face_edge(face, e)) edge->flags &= ~kEdgeLineFields;
    // A pass of its own, because several ends share one class: clearing while marking would erase
    // what another end of the class had just set. Value 2, set by the hidden periodicity test,
    // survives.
    for_each_live_end(face, [](velkor_edge *, int, velkor_uv_point_class *c) {
        for (int line = 0; line < kLineCount; ++line)
            if (field(c->flags, kClassLineShift[line]) == 1) set_field(&c->flags, kClassLineShift[line], 0);
    });
    // A u range of 0 to 10 gives a band of 0.05, so an end at u = 0.04 is marked on umin and one
    // at 0.06 is not. The comparison is strict, so a range of zero width marks nothing.
    const double band[2] = {kLineShare * (face->srange_umax - face->srange_umin),
                            kLineShare * (face->srange_vmax - face->srange_vmin)};
    for_each_live_end(face, [&](velkor_edge *edge, int end, velkor_uv_point_class *c) {
        const velkor_point &p = end_point(edge, end);
        // Each direction is tested on its own, so an end in a corner of the range gets one u mark
        // and one v mark. The zero test keeps a fixed mark from being lowered to 1.
        for (int k = 0; k < 2; ++k) {
            const int low = line_of(k, 0), high = line_of(k, 1);
            if (std::fabs(p.uv[k] - srange_lo(face, k)) < band[k] && field(c->flags, kClassLineShift[low]) == 0)
                set_field(&c->flags, kClassLineShift[low], 1);
            else if (std::fabs(p.uv[k] - srange_hi(face, k)) < band[k] && field(c->flags, kClassLineShift[high]) == 0)
                set_field(&c->flags, kClassLineShift[high], 1);
        }
    });
    for (int32_t e = 0; e < face->edge_count; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        if (!velkor_edge_live(edge)) continue;
        for (int k = 0; k < 2; ++k) {
            const double range[2] = {srange_lo(face, k), srange_hi(face, k)};
            int32_t low = 0, high = 0;
            // The low and high answers are stored as they come; filter_marks later drops those of
            // curves whose two ends are not both marked on the line.
            if (k == 0) velkor_edge_near_u_bounds(edge, range, kNearLineTolerance, &low, &high);
            else velkor_edge_near_v_bounds(edge, range, kNearLineTolerance, &low, &high);
            set_field(&edge->flags, kEdgeLineShift[line_of(k, 0)], static_cast<uint32_t>(low));
            set_field(&edge->flags, kEdgeLineShift[line_of(k, 1)], static_cast<uint32_t>(high));
        }
    }
}

// Step 6: the open ends at each line of the face's box (n) and those marked
// on each line (m), in line order umin, umax, vmin, vmax.
struct end_counts {
    // Counted by position against the box of the curves, with the fixed marks as a fallback;
    // decide_unoriented works from these.
    int32_t n[kLineCount] = {0, 0, 0, 0};
    // Counted from the class marks alone, which were set against the surface range;
    // decide_oriented works from these.
    int32_t m[kLineCount] = {0, 0, 0, 0};
};

void count_open_ends(velkor_face *face, end_counts *counts)
{
    // The band comes from the extent of the face's box here, not from the surface range as in
    // mark_lines. With curves spanning u 0 to 4 on a range of 0 to 10, an open end at 4 counts in
    // n[umax] although it has no umax mark.
    const double band[2] = {kLineShare * face->uv_extent[0], kLineShare * face->uv_extent[1]};
    for_each_live_end(face, [&](velkor_edge *edge, int end, velkor_uv_point_class *c) {
        if (!is_open_end(face, end_uv_id(edge, end))) return;
        const velkor_point &p = end_point(edge, end);
        for (int k = 0; k < 2; ++k) {
            const int low = line_of(k, 0), high = line_of(k, 1);
            // An end adds to at most one of the two lines of a direction: position decides first,
            // and a fixed mark counts only when the end lies near neither side of the box.
            if (std::fabs(p.uv[k] - face->uv_min[k]) < band[k]) counts->n[low] += 1;
            else if (std::fabs(p.uv[k] - face->uv_max[k]) < band[k]) counts->n[high] += 1;
            else if (field(c->flags, kClassLineShift[low]) == 2) counts->n[low] += 1;
            else if (field(c->flags, kClassLineShift[high]) == 2) counts->n[high] += 1;
            // The two tests are independent, so a class marked on both lines counts on both,
            // whether the mark is provisional or fixed.
            if (field(c->flags, kClassLineShift[low])) counts->m[low] += 1;
            if (field(c->flags, kClassLineShift[high])) counts->m[high] += 1;
        }
    });
}

void trace_decision(velkor_face *face, const char *text)
{
    // The text goes through "%s", so a percent sign in it could not be taken for a format.
    if (verbose(face, kTrace)) velkor_info(session_of(face), "%s", text);
}

// Step 7: the decision when the orientations are not all known.
void decide_unoriented(velkor_face *face, const end_counts &c, const periodicity &p, int32_t start, int32_t *ru,
                       int32_t *rv)
{
    constexpr int umin = 0, umax = 1, vmin = 2, vmax = 3;
    int32_t RU = start, RV = start;
    // Two open ends on each of two opposite lines ask for closing in that direction alone: counts
    // 2, 2, 0, 0 give RU = 1 and leave RV at its start value.
    if (c.n[umin] >= 2 && c.n[umax] >= 2) RU = 1;
    if (c.n[vmin] >= 2 && c.n[vmax] >= 2) RV = 1;
    const bool one_u = (c.n[umin] >= 2) != (c.n[umax] >= 2), one_v = (c.n[vmin] >= 2) != (c.n[vmax] >= 2);
    // Counts that leave the picture incomplete ask for both directions. With 2, 0, 0, 0 only umin
    // has its two ends, so one_u holds while RV is 0 and both become 2; 0, 0, 1, 1 does the same
    // through the single ends on vmin and vmax.
    if ((RV == 0 && one_u) || (RU == 0 && one_v) || (RU == 0 && c.n[vmin] == 1 && c.n[vmax] == 1) ||
        (RV == 0 && c.n[umin] == 1 && c.n[umax] == 1))
        RU = RV = 2;
    // The loop below reads the component of each curve, so the chains must be merged first;
    // filter_marks has done this only in mode 1.
    velkor_face_build_edge_components(face);
    // Refreshes the known flag on the face for later calls. The caller has already picked this
    // branch, so the decision here does not change with it.
    velkor_face_check_orientations(face);
    // Only when both directions are to be closed is there one to rule out; a single choice made
    // above stands.
    if (RU >= 1 && RV >= 1) {
        const double pu = p.effective(0), pv = p.effective(1);
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (!velkor_edge_live(edge)) continue;
            const velkor_edge_component *component = velkor_edge_component_of(face, edge->component_id);
            if (!component) continue;
            const uint32_t sides = component->sides;
            const uint32_t su0 = field(sides, kComponentLineShift[umin]), su1 = field(sides, kComponentLineShift[umax]);
            const uint32_t sv0 = field(sides, kComponentLineShift[vmin]), sv1 = field(sides, kComponentLineShift[vmax]);
            if (verbose(face, kTrace))
                velkor_info(session_of(face), "cc %i : %i %i %i %i \n", component->id, su0, sv0, su1, sv1);
            // The tests are crosswise: a chain running from vmin to vmax already bounds the domain
            // in u, so u needs no closing unless it has a period. The next test is the same with u
            // and v exchanged.
            if (sv0 && sv1 && pu == 0.0) {
                RU = 0;
                trace_decision(face, "not closing u \n");
            }
            if (su0 && su1 && pv == 0.0) {
                RV = 0;
                trace_decision(face, "not closing v \n");
            }
        }
        if (RU == 0 && RV == 0) {
            if (pu != 0.0 && pv == 0.0) {
                RU = 1;
                trace_decision(face, "closing u \n");
            } else if (pv != 0.0 && pu == 0.0) {
                RV = 1;
                trace_decision(face, "closing v \n");
            } else {
                // Chains crossed both ways, so the larger count of open ends on one line decides.
                // Counts 3, 1, 2, 2 give nu = 3 and nv = 2 and close u; equal counts close both.
                const int32_t nu = std::max(c.n[umin], c.n[umax]), nv = std::max(c.n[vmin], c.n[vmax]);
                if (nu > nv) {
                    RU = 1;
                    trace_decision(face, "closing u \n");
                } else if (nv > nu) {
                    RV = 1;
                    trace_decision(face, "closing v \n");
                } else {
                    RU = RV = 1;
                    trace_decision(face, "closing uv \n");
                }
            }
        }
    }
    *ru = RU;
    *rv = RV;
}

// The test of step 8 for direction k: a domain that is direct needs no
// closing in a direction that is neither periodic nor bounded by a
// degenerate side.
void test_direction(velkor_face *face, const periodicity &p, int k, int32_t *r)
{
    const uint32_t degenerate =
        k == 0 ? VELKOR_FACE_DEGENERATE_UMIN | VELKOR_FACE_DEGENERATE_UMAX : VELKOR_FACE_DEGENERATE_VMIN | VELKOR_FACE_DEGENERATE_VMAX;
    // A period or a degenerate side keeps the request as it is, without the cost of an
    // orientation.
    if (p.periodic[k] || (face->flags & degenerate)) return;
    // Clockwise loops do not enclose the domain, so the closing stays. The call also refreshes the
    // clockwise flag of the face.
    if (velkor_face_orientation(face) == 0) return;
    *r = 0;
    if (verbose(face, kDetail))
        velkor_info(session_of(face), k == 0 ? "Not closing u @%i \n" : "Not closing v @%i \n", face->number);
}

// Step 8: the decision when the orientations are known.
void decide_oriented(velkor_face *face, const end_counts &c, const periodicity &p, const bool closable[2],
                     int32_t *ru, int32_t *rv)
{
    constexpr int umin = 0, umax = 1, vmin = 2, vmax = 3;
    int32_t R[2] = {0, 0};
    // One marked open end on either u line is enough. With both directions closable the request is
    // 2 and 2, to be thinned out below; with only u closable it is 1 and 0.
    if ((c.m[umin] >= 1 || c.m[umax] >= 1) && closable[0]) {
        if (closable[1]) R[0] = R[1] = 2;
        else R[0] = 1;
    }
    // The mirror case for v. When both directions are closable it writes the same 2 and 2, so
    // marks on all four lines give no more than marks on one.
    if ((c.m[vmin] >= 1 || c.m[vmax] >= 1) && closable[1]) {
        if (closable[0]) R[0] = R[1] = 2;
        else R[1] = 1;
    }
    if (R[0] != 0 || R[1] != 0) {
        // Only a requested direction is tested, since the test can take a request back but never
        // make one.
        if (R[0] != 0) test_direction(face, p, 0, &R[0]);
        if (R[1] != 0) test_direction(face, p, 1, &R[1]);
    } else if (velkor_face_orientation(face) == 0) {
        // No open end lies on a line, yet the loops run clockwise: they cut a hole, and the outer
        // boundary has to come from the surface range. If one direction cannot be closed, both
        // stay 0 and only the warning is given.
        if (closable[0] && closable[1]) {
            R[0] = R[1] = 2;
            test_direction(face, p, 0, &R[0]);
            if (R[1] != 0) test_direction(face, p, 1, &R[1]);
        } else if (verbose(face, kWarning)) {
            velkor_info(session_of(face), "WARNING : Contradiction between curves orientation and domain definition @%i \n",
                        face->number);
        }
    }
    *ru = R[0];
    *rv = R[1];
}

}  // namespace

// ---- Edge components ----------------------------------------------------------------------

int velkor_face_build_edge_components(velkor_face *face)
{
    // Built from scratch on each call, so the function may run again after the point classes have
    // changed.
    if (face->edge_components) velkor_face_free_edge_components(face);
    if (velkor_face_init_edge_components(face) != 0) return kNoMemory;
    const int32_t n = std::max<int32_t>(2, face->edge_count);
    map_owner first{int_map_new(n, n)};
    if (!first.map) return kNoMemory;
    int status = 0;
    // The map keeps, for each point class, the component of the first curve end met there, and a
    // later end is merged with it. With curves 1-2 and 2-3, class 2 first stores the component of
    // one curve, and the other then joins it.
    for_each_live_end(face, [&](velkor_edge *edge, int, velkor_uv_point_class *c) {
        int32_t component = 0;
        // The walk goes on after a failure, so the remaining ends are passed over and the first
        // status is returned.
        if (status != 0) return;
        if (!int_map_find(first.map, c->id, &component)) {
            if (!int_map_set(first.map, c->id, edge->component_id)) status = kNoMemory;
        } else if (velkor_merge_edge_components(face, edge->component_id, component) < 0) {
            status = kNoMemory;
        }
    });
    return status;
}

// ---- Orientation -------------------------------------------------------------------------------

int velkor_face_check_orientations(velkor_face *face)
{
    // Set first and withdrawn by any curve whose query fails or yields 0. A curve without a CAD
    // edge does not withdraw it, and a face without curves keeps it.
    face->flags |= VELKOR_FACE_ORIENTATION_KNOWN;
    for_each_curve(face, [face](velkor_edge *edge, int32_t) {
        int32_t o = 0;
        if (edge->cad_edge && (norvane_cad_edge_get_orientation(edge->cad_edge, &o) != 0 || o == 0))
            face->flags &= ~VELKOR_FACE_ORIENTATION_KNOWN;
    });
    return 0;
}

// Returns 1 for counter-clockwise, 0 for clockwise and kNoMemory on failure. The signed triangles
// of all loop segments about one centre are summed, and the sign decides. When the orientations
// are not known it answers 1 and leaves the clockwise flag untouched.
int velkor_face_orientation(velkor_face *face)
{
    if (!(face->flags & VELKOR_FACE_ORIENTATION_KNOWN)) return 1;
    // For closed loops the sum does not depend on this point; the middle of the box keeps the
    // products small and the rounding low.
    const double c[2] = {0.5 * (face->uv_min[0] + face->uv_max[0]), 0.5 * (face->uv_min[1] + face->uv_max[1])};
    // Without the input topology no vertex is recorded, the entries stay empty and the closing
    // loop below adds nothing.
    const bool closing_terms = !topology_flag(face, VELKOR_TOPO_DISCARD_INPUT_2D_TOPOLOGY);
    loop_vertices vertices;
    if (closing_terms) {
        const int32_t n = std::max<int32_t>(2, face->uv_point_class_count);
        vertices.index = int_map_new(n, n);
        if (!vertices.index) return kNoMemory;
    }
    double sum = 0.0;
    bool any = false;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!velkor_edge_is_loop(edge)) continue;
        any = true;
        const int32_t o = orientation_of(edge);
        if (closing_terms) {
            // A reversed curve is travelled from its end to its start, so the loop arrives at its
            // start point and leaves from its end point; a forward curve has it the other way
            // round.
            const bool reversed = o == -1;
            if (!vertices.record(face, edge->start_uv_id, end_point(edge, 0).uv, reversed) ||
                !vertices.record(face, edge->end_uv_id, end_point(edge, 1).uv, !reversed))
                return kNoMemory;
        }
        double area = 0.0;
        for (int32_t k = edge->first; k < edge->last; ++k)
            area += cross_about(c, edge->points[k].uv, edge->points[k + 1].uv);
        sum += o == -1 ? -area : area;
    }
    for (int32_t i = 0; i < vertices.entries.count; ++i) {
        const loop_vertex &v = vertices.entries.items[i];
        // Adds the missing segment from the arriving to the leaving point where two curves meet
        // with a gap in uv. Points that coincide add 0, and with more or fewer than two ends there
        // is no single gap to bridge.
        if (v.count == 2) sum += cross_about(c, v.arriving, v.leaving);
    }
    int result = 0;
    if (sum != 0.0) {
        result = sum > 0.0 ? 1 : 0;
    } else if (!any) {
        if (verbose(face, kReport))
            velkor_info(session_of(face), "Empty face %i -> orientation supposed reversed \n", face->number);
    } else {
        if (verbose(face, kReport)) velkor_info(session_of(face), "Cannot determine face %i orientation !\n", face->number);
        result = velkor_face_orientation_by_leftmost(face);
    }
    // The flag follows the result both ways, so an earlier answer does not linger.
    if (result == 0) face->flags |= VELKOR_FACE_CLOCKWISE;
    else face->flags &= ~VELKOR_FACE_CLOCKWISE;
    if (verbose(face, kTrace)) velkor_info(session_of(face), "face orientation @%i! : %i (%e) \n", face->number, result, sum);
    return result;
}

// At the leftmost point of a counter-clockwise loop the curve runs downwards, so the v direction
// of the segment starting there gives the orientation. The face is not changed;
// velkor_face_orientation stores the flag.
int velkor_face_orientation_by_leftmost(const velkor_face *face)
{
    if (!(face->flags & VELKOR_FACE_ORIENTATION_KNOWN)) return 1;
    constexpr int kUndecided = -1;
    double leftmost = HUGE_VAL;
    int result = kUndecided;
    bool any = false;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!velkor_edge_is_loop(edge)) continue;
        any = true;
        const bool reversed = orientation_of(edge) == -1;
        for (int32_t k = edge->first; k < edge->last; ++k) {
            const double *a = edge->points[k].uv, *b = edge->points[k + 1].uv;
            // Strict, so among segments starting at the same u the first one met keeps its
            // verdict.
            if (!(a[0] < leftmost)) continue;
            leftmost = a[0];
            if (b[1] > a[1]) {
                result = reversed ? 1 : 0;
            } else if (b[1] < a[1]) {
                // A forward segment from (0, 1) to (0.2, 0.5) descends and gives 1; the same
                // points on a reversed curve are travelled upwards and give 0.
                result = reversed ? 0 : 1;
            } else {
                result = kUndecided;
                leftmost = HUGE_VAL;
            }
        }
    }
    if (result == kUndecided) {
        // With loops but no verdict the face is taken as direct; without any loop it gives 0, as
        // velkor_face_orientation does.
        result = any ? 1 : 0;
        if (verbose(face, kReport))
            velkor_info(session_of(face), any ? "Cannot determine face %i orientation !\n"
                                              : "Empty face %i -> orientation supposed reversed \n",
                        face->number);
    }
    if (verbose(face, kTrace)) velkor_info(session_of(face), "face orientation @%i! : %i\n", face->number, result);
    return result;
}

// ---- Line-mark filter ------------------------------------------------------------------------

int velkor_face_filter_cmc(velkor_face *face, int32_t mode, int32_t *u_closing, int32_t *v_closing)
{
    periodicity p;
    parameter_range r;
    read_periodicity(face, &p);
    if (read_range(face, &r) != 0) r = parameter_range{};
    bool closable[2];
    // A direction is ruled out only when it is unbounded on both sides and not periodic; one
    // finite bound is enough to keep it closable.
    for (int k = 0; k < 2; ++k) closable[k] = !(std::isinf(r.lo[k]) && std::isinf(r.hi[k]) && !p.periodic[k]);
    // The order matters: the filter works on fresh marks, and the counts below read what the
    // filter has left.
    mark_lines(face);
    if (mode == 1) filter_marks(face);
    // A caller that passes no outputs wants the marks alone, which are complete at this point.
    if (!u_closing || !v_closing) return 0;

    // A face without records starts from closing in both directions.
    const int32_t start = face->edge_count == 0 && closable[0] && closable[1] ? 2 : 0;
    end_counts c;
    count_open_ends(face, &c);
    if (verbose(face, kDetail)) {
        velkor_info(session_of(face), "cnt @%i : %i-%i | %i-%i (%i/%i) \n", face->number, c.n[0], c.n[1], c.n[2],
                    c.n[3], closable[0] ? 1 : 0, closable[1] ? 1 : 0);
        velkor_info(session_of(face), "cntb @%i: %i-%i | %i-%i (%i/%i) \n", face->number, c.m[0], c.m[1], c.m[2],
                    c.m[3], closable[0] ? 1 : 0, closable[1] ? 1 : 0);
    }
    // The flag is read as earlier steps left it; in both branches a result of 0 means no closing
    // in that direction.
    if (!(face->flags & VELKOR_FACE_ORIENTATION_KNOWN)) decide_unoriented(face, c, p, start, u_closing, v_closing);
    else decide_oriented(face, c, p, closable, u_closing, v_closing);
    return 0;
}
