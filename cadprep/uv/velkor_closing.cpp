// The closing of a face's loops along the sides of its surface range: the
// side lists of loop ends with their filtering and pairing, the sequence of
// the closing, the queries on uv-point classes, and the clean-up steps that
// follow the closing.
#include "cadprep/uv/velkor_closing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cadprep/uv/velkor_closing_internal.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/uv/velkor_periods.h"
#include "cadprep/uv/velkor_uv_internal.h"
#include "common/geom.h"
#include "norvane/alloc.h"

using namespace velkor_uv;
using namespace velkor_closing;

namespace velkor_closing {

namespace {

// The lists start with this many records and grow by at least as many.
constexpr int32_t kInitialRecords = 11;
constexpr int32_t kMapSize = 21;

}  // namespace

// The strict test keeps one slot free beyond the request, and growth adds at least kInitialRecords
// plus the request. An empty list asked for 0 gets 11 records; one holding 9 of 11 and asked for 2
// grows to 11 + 11 + 2 = 24. Growing can move the block, so record pointers taken earlier must not
// be used afterwards. When it fails, the list's fields are left as they were.
int reserve(closing_list *list, int32_t extra)
{
    if (list->capacity > list->count + extra) return 0;
    const int32_t capacity = list->capacity + std::max(kInitialRecords, list->capacity / 2) + extra;
    void *grown = norvane_realloc(list->records, static_cast<size_t>(capacity) * sizeof(closing_record));
    if (!grown) return kNoMemory;
    list->records = static_cast<closing_record *>(grown);
    std::memset(static_cast<void *>(list->records + list->capacity), 0,
                static_cast<size_t>(capacity - list->capacity) * sizeof(closing_record));
    list->capacity = capacity;
    return 0;
}

namespace {

// The infinite distances let the first edge offered to a side win the comparison in assign_edges,
// whatever its distance.
closing_record empty_record()
{
    closing_record r{};
    r.distance[0] = r.distance[1] = HUGE_VAL;
    return r;
}

}  // namespace

// Every record moves up by one, so indices kept in the class map no longer match afterwards. The
// new record carries no key or class yet; the caller fills them in. Null means the list could not
// grow.
closing_record *insert_front(closing_list *list)
{
    if (reserve(list, 1) != 0) return nullptr;
    std::memmove(static_cast<void *>(list->records + 1), list->records,
                 static_cast<size_t>(list->count) * sizeof(closing_record));
    list->records[0] = empty_record();
    list->count += 1;
    return &list->records[0];
}

// The record goes to the end without regard to the key order. The returned pointer holds only
// until the list grows again.
closing_record *append(closing_list *list)
{
    if (reserve(list, 1) != 0) return nullptr;
    list->records[list->count] = empty_record();
    return &list->records[list->count++];
}

// The key and the drop mark stay, so the record keeps its place and the indices of the others stay
// valid while filters run. A record that loses its last side this way remains in the list until
// remove_empty.
void clear_side(closing_record *r, int s)
{
    r->point[s] = nullptr;
    r->class_id[s] = 0;
    r->edge[s] = nullptr;
    r->distance[s] = HUGE_VAL;
    r->corner[s] = 0;
}

// The key is not copied: a pair made from two records keeps the key of the record that receives
// the side. Point and edge are copied as plain pointers.
void copy_side(closing_record *to, const closing_record *from, int s)
{
    to->point[s] = from->point[s];
    to->class_id[s] = from->class_id[s];
    to->edge[s] = from->edge[s];
    to->distance[s] = from->distance[s];
    to->corner[s] = from->corner[s];
}

bool has_class(const closing_record &r, int s) { return r.class_id[s] != 0; }

bool is_empty(const closing_record &r) { return r.class_id[0] == 0 && r.class_id[1] == 0; }

// Compacts in place and keeps the order, so a sorted list stays sorted. Indices shift, which makes
// the class map stale.
void remove_empty(closing_list *list)
{
    int32_t kept = 0;
    for (int32_t i = 0; i < list->count; ++i)
        if (!is_empty(list->records[i])) list->records[kept++] = list->records[i];
    list->count = kept;
}

}  // namespace velkor_closing

namespace {

// What distinguishes the two directions and their sides.
const char kAxis[2] = {'u', 'v'};
const char *const kSide[2] = {"min", "max"};

// For direction 0 the side lines have constant u, so places along them are ordered by v (uv[1]);
// for direction 1 it is the reverse. across_of gives the other coordinate, the one that tells how
// far out a point lies.
int key_index(int direction) { return 1 - direction; }
double across_of(const double *point, int direction) { return point[direction]; }

// Classes and edges keep their line fields by separate shift tables, so the two functions must not
// be exchanged.
int class_shift(int direction, int side) { return kClassLineShift[line_of(direction, side)]; }
int edge_shift(int direction, int side) { return kEdgeLineShift[line_of(direction, side)]; }

double line_value(const velkor_face *face, int direction, int side)
{
    return side == 0 ? srange_lo(face, direction) : srange_hi(face, direction);
}

bool trace(const closing_state &st) { return velkor_verbose(st.session, kTrace); }

// The record whose side-s class is class `c` (through the map), or -1.
int32_t lookup(const closing_state &st, int32_t c)
{
    int32_t index = 0;
    return int_map_find(st.map, c, &index) ? index : -1;
}

const velkor_uv_point_class *class_at(const closing_state &st, int32_t uv_id)
{
    return velkor_uv_point_class_of(st.face, uv_id);
}

// Uv ids merged into one class give the same id here, so comparing these ids compares classes, not
// single ends. An end without a class gives 0.
int32_t class_id_of(const closing_state &st, int32_t uv_id)
{
    const velkor_uv_point_class *c = class_at(st, uv_id);
    return c ? c->id : 0;
}

// The map holds record indices, so it must be filled again after anything that reorders or
// compacts the list. Only side s is entered; a class on both sides of a direction has separate
// records that would otherwise overwrite each other.
int enter_side_classes(closing_state &st, const closing_list &list, int s)
{
    int_hash_clear(st.map);
    for (int32_t i = 0; i < list.count; ++i)
        if (has_class(list.records[i], s) && !int_map_set(st.map, list.records[i].class_id[s], i)) return kNoMemory;
    return 0;
}

// ---- Side pass: collection, edges, order ------------------------------------------

int collect(closing_state &st, closing_list &list, int direction, int s, bool *added)
{
    velkor_face *face = st.face;
    // Starting from an empty map limits the duplicate test below to this side. A class that also
    // lies on the other side therefore gets a second record here, which the pairing can later join
    // with the first.
    int_hash_clear(st.map);
    *added = false;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        if (!velkor_edge_live(edge)) continue;
        // An edge adds at most two records. Reserving both before the loop over the ends keeps the
        // block from moving while r is in use.
        if (reserve(&list, 2) != 0) return kNoMemory;
        for (int end = 0; end < 2; ++end) {
            const velkor_uv_point_class *c = class_at(st, end_uv_id(edge, end));
            // Only the first end met of each class makes a record, so the key and point of that
            // end stand for the whole class.
            if (!c || field(c->flags, class_shift(direction, s)) == 0 || lookup(st, c->id) >= 0) continue;
            closing_record *r = &list.records[list.count];
            *r = empty_record();
            const velkor_point &p = end_point(edge, end);
            r->key = p.uv[key_index(direction)];
            // The pointer refers to the curve's own coordinates and is not a copy, so those points
            // must outlive the list.
            r->point[s] = p.uv;
            r->class_id[s] = c->id;
            if (!int_map_set(st.map, c->id, list.count)) return kNoMemory;
            list.count += 1;
            *added = true;
        }
    }
    return 0;
}

// Gives each side edge to the record of its end with the lower key, so that one record carries it
// and its other end is found further up the list. It reads the indices that collect entered and
// must therefore run before the list is sorted. Edges whose two ends are one class are left out.
void assign_edges(closing_state &st, closing_list &list, int direction, int s)
{
    velkor_face *face = st.face;
    const double value = line_value(face, direction, s);
    for (int32_t e = 0; e < face->edge_count; ++e) {
        velkor_edge *edge = velkor_face_edge(face, e);
        if (!velkor_edge_live(edge)) continue;
        const int32_t start = class_id_of(st, edge->start_uv_id), end = class_id_of(st, edge->end_uv_id);
        if (start == end || field(edge->flags, edge_shift(direction, s)) < 2) continue;
        const bool start_low = end_point(edge, 0).uv[key_index(direction)] < end_point(edge, 1).uv[key_index(direction)];
        const int32_t L = start_low ? start : end, H = start_low ? end : start;
        const int32_t li = lookup(st, L);
        // Both ends need a record on this side; an edge with only one end on the line cannot bound
        // it.
        if (li < 0 || lookup(st, H) < 0) continue;
        const double d = direction == 0 ? velkor_edge_max_u_distance(edge, value) : velkor_edge_max_v_distance(edge, value);
        closing_record &r = list.records[li];
        // When several edges start at one record, the one whose greatest distance from the line is
        // smallest stays. With distances 0.03 and then 0.01 the second replaces the first; at
        // equal distances the first one stays.
        if (d < r.distance[s]) {
            r.edge[s] = edge;
            r.distance[s] = d;
        }
    }
}

// Sorting brings equal keys next to each other, which filter_duplicates relies on. A heapsort is
// not stable, so records of equal key may come out in either order; filter_points_against_edges
// allows for that.
void sort_list(closing_list &list)
{
    bottom_up_heapsort(list.count, list.records, [](const closing_record &r) { return r.key; });
}

// ---- Side pass: filtering ---------------------------------------------------------------

// (a) Two points of one key: the outer one stays.
int32_t filter_duplicates(closing_state &st, closing_list &list, int direction, int s)
{
    int32_t actions = 0;
    auto next_with_class = [&](int32_t from) {
        for (int32_t j = from; j < list.count; ++j)
            if (has_class(list.records[j], s)) return j;
        return static_cast<int32_t>(-1);
    };
    int32_t i = next_with_class(0);
    while (i >= 0 && i < list.count - 1) {
        const int32_t j = next_with_class(i + 1);
        if (j < 0) break;
        closing_record &ri = list.records[i], &rj = list.records[j];
        // Keys are compared exactly, so points that differ by the smallest amount both stay and
        // are left to the later steps.
        if (ri.key != rj.key) {
            i = j;
            continue;
        }
        ++actions;
        if (trace(st)) {
            if (direction == 1 && s == 1)
                velkor_info(st.session, "  vfiltering dbl max pt %i(%i)/%i %e\n", i, j, list.count, ri.key);
            else
                velkor_info(st.session, "  %cfiltering dbl %s pt %i(%i)/%i \n", kAxis[direction], kSide[s], i, j,
                            list.count);
        }
        const double ai = across_of(ri.point[s], direction), aj = across_of(rj.point[s], direction);
        // On the min side the smaller coordinate across the line is the outer one, on the max side
        // the larger. With u = 0.02 at i and u = 0.00 at j on umin, j wins and i loses its side. A
        // tie keeps i.
        const bool j_wins = s == 0 ? aj < ai : aj > ai;
        if (j_wins) {
            clear_side(&ri, s);
            i = j;
        } else {
            // i stays where it is, so the next round compares it with the following record; a run
            // of three equal keys shrinks to one point this way.
            clear_side(&rj, s);
        }
    }
    return actions;
}

// (b) An edge that runs across the line more than along it is no side edge.
int32_t filter_edge_directions(closing_state &st, closing_list &list, int direction, int s)
{
    int32_t actions = 0, looked_up = 0;
    const int k = key_index(direction);
    for (int32_t i = 0; i < list.count - 1; ++i) {
        closing_record &r = list.records[i];
        velkor_edge *edge = r.edge[s];
        if (!has_class(r, s) || !edge) continue;
        const double *a = end_point(edge, 0).uv, *b = end_point(edge, 1).uv;
        // Only the two ends count, not the points between them. An edge stays when its extent
        // along the line is at least three times its extent across it. On a u side, ends (0, 0)
        // and (0.1, 0.2) give 0.2 < 0.3 and the edge is taken off; ends (0, 0) and (0.1, 0.4) give
        // 0.4 and it stays.
        if (!(std::fabs(a[k] - b[k]) < 3.0 * std::fabs(a[direction] - b[direction]))) continue;
        ++actions;
        if (trace(st)) {
            velkor_info(st.session, "  %ctfiltering %s dea %i(%i)/%i\n", kAxis[direction], kSide[s], i, looked_up,
                        list.count);
            if (!(direction == 1 && s == 0)) {
                const int shown = direction == 0 && s == 0 ? 0 : 1;
                velkor_info(st.session, " %e %e \n", a[shown], b[shown]);
                velkor_info(st.session, " %i %i \n", class_id_of(st, edge->start_uv_id),
                            class_id_of(st, edge->end_uv_id));
            }
        }
        r.edge[s] = nullptr;
        r.distance[s] = HUGE_VAL;
        // The end lying farther inside the domain loses its place.
        const bool take_end = s == 0 ? b[direction] >= a[direction] : b[direction] < a[direction];
        const int32_t inner = class_id_of(st, take_end ? edge->end_uv_id : edge->start_uv_id);
        looked_up = lookup(st, inner);
        // This may clear a record further on, or record i itself. A later record cleared here is
        // skipped by the has_class test even if it still holds an edge. The map is not updated, so
        // lookups can still return records that have lost their side.
        if (looked_up >= 0) clear_side(&list.records[looked_up], s);
    }
    return actions;
}

// (c) The points between the two ends of a side edge: inside its chord they
// do not bound the domain; outside it, the edge does not.
int32_t filter_points_against_edges(closing_state &st, closing_list &list, int direction, int s)
{
    int32_t actions = 0;
    const char axis = kAxis[direction];
    for (int32_t i = 0; i < list.count - 1; ++i) {
        closing_record &ri = list.records[i];
        const velkor_edge *edge = ri.edge[s];
        if (!edge || !has_class(ri, s)) continue;
        const velkor_uv_point_class *own = class_at(st, ri.class_id[s]);
        const velkor_uv_point_class *other =
            class_at(st, class_at(st, edge->start_uv_id) == own ? edge->end_uv_id : edge->start_uv_id);
        // The edge hangs on its lower end, so the other end has the same or a higher key. Records
        // of equal key can stand in front of i after the sort, so the search starts at the first
        // of them.
        int32_t m = i;
        while (m > 0 && list.records[m - 1].key == ri.key) --m;
        int32_t j = -1;
        for (int32_t n = m; n < list.count && j < 0; ++n)
            if (has_class(list.records[n], s) && class_at(st, list.records[n].class_id[s]) == other) j = n;
        // Both ends had a record when the edge was assigned, so a missing one was cleared by a
        // filter of this pass. The edge stays for now and side_pass takes it off once the map is
        // rebuilt.
        if (j < 0) {
            if (trace(st)) velkor_info(st.session, "ouch !sd%c %s\n", axis, kSide[s]);
            continue;
        }
        const int32_t lo = std::min(i, j), hi = std::max(i, j);
        for (int32_t k = lo + 1; k < hi; ++k) {
            closing_record &rk = list.records[k];
            if (!has_class(rk, s)) continue;
            const double *pi = ri.point[s], *pj = list.records[j].point[s], *pk = rk.point[s];
            // A is the signed area of the triangle k, i, j, and its sign tells on which side of
            // the chord k lies. On umin with i = (0, 0), j = (0, 1) and k = (0.1, 0.5) it is 0.5 *
            // (-0.05 - 0.05) = -0.05, which counts as inside. The meaning of the sign flips
            // between min and max and between u and v.
            const double A = 0.5 * ((pi[0] - pk[0]) * (pj[1] - pk[1]) - (pi[1] - pk[1]) * (pj[0] - pk[0]));
            // A point exactly on the chord decides nothing: neither it nor the edge is touched,
            // and no action is counted.
            if (A == 0.0) {
                if (trace(st)) velkor_info(st.session, "  %cpoint/curve overlap detected on %s!\n", axis, kSide[s]);
                continue;
            }
            // The side of the chord the domain lies on: k there leaves.
            const bool inner = (direction == 0) == (s == 0) ? A < 0.0 : A > 0.0;
            ++actions;
            if (inner) {
                if (trace(st)) {
                    if (direction == 1 && s == 0)
                        velkor_info(st.session, "  vfiltering min p %i (%e, %i, %i, %i) \n", k, A, i, k, j);
                    else
                        velkor_info(st.session, "  %cfiltering %s p %i \n", axis, kSide[s], k);
                }
                // On the umax side the point leaves at once.
                if (direction == 0 && s == 1) clear_side(&rk, s);
                else rk.drop[s] = 1;
            } else {
                if (trace(st)) {
                    if (direction == 1 && s == 0)
                        velkor_info(st.session, "  vfiltering min c %i (%e, %i, %i, %i) \n", i, A, i, k, j);
                    else if (direction == 1 && s == 1)
                        velkor_info(st.session, "  vfiltering max c %i (%i -> %i %i ) \n", i,
                                    class_id_of(st, rk.class_id[s]), class_id_of(st, edge->start_uv_id),
                                    class_id_of(st, edge->end_uv_id));
                    else
                        velkor_info(st.session, "  %cfiltering %s c %i \n", axis, kSide[s], i);
                }
                // The local edge pointer and the chord's end points remain usable, so the
                // remaining points of this span are still tested against the same chord.
                ri.edge[s] = nullptr;
            }
        }
    }
    return actions;
}

// Runs twice per direction, min side first, on the same list: the max side's records are added
// behind those already filtered. The order of the steps matters, since each sort or removal
// invalidates the indices that the map holds.
int side_pass(closing_state &st, int direction, int s)
{
    closing_list &list = st.list[direction];
    bool added = false;
    if (collect(st, list, direction, s, &added) != 0) return kNoMemory;
    assign_edges(st, list, direction, s);
    if (direction == 1 && s == 0 && trace(st)) velkor_info(st.session, " ncv : %i \n", list.count);
    // With nothing added on the max side, the list is still in the order the min side's pass left
    // it in, because remove_empty does not reorder.
    if (s == 0 || added) sort_list(list);
    if (enter_side_classes(st, list, s) != 0) return kNoMemory;
    int32_t actions = filter_duplicates(st, list, direction, s);
    actions += filter_edge_directions(st, list, direction, s);
    actions += filter_points_against_edges(st, list, direction, s);
    // Points marked by the chord test leave only now, so that on the sides that use the mark each
    // one could still serve as an end or an inner point for the other edges.
    for (int32_t i = 0; i < list.count; ++i)
        for (int side = 0; side < 2; ++side)
            if (list.records[i].drop[side]) {
                clear_side(&list.records[i], side);
                list.records[i].drop[side] = 0;
            }
    // Without an action no side was cleared, so there can be neither empty records nor edges that
    // have lost an end.
    if (actions == 0) return 0;
    // Classes that have lost their side drop out of the rebuilt map, so the lookups below fail for
    // them and edges ending there are taken off.
    if (enter_side_classes(st, list, s) != 0) return kNoMemory;
    for (int32_t i = 0; i < list.count; ++i) {
        closing_record &r = list.records[i];
        const velkor_edge *edge = r.edge[s];
        if (!has_class(r, s) || !edge) continue;
        if (lookup(st, class_id_of(st, edge->start_uv_id)) < 0 || lookup(st, class_id_of(st, edge->end_uv_id)) < 0) {
            r.edge[s] = nullptr;
            r.distance[s] = HUGE_VAL;
        }
    }
    remove_empty(&list);
    return 0;
}

// ---- Pairing ----------------------------------------------------------------------------------

int side_count(const closing_record &r) { return (has_class(r, 0) ? 1 : 0) + (has_class(r, 1) ? 1 : 0); }

// Joins adjacent records whose classes lie on opposite sides and belong to the same split. The
// side passes give every record a single side, so copying never overwrites a filled one. The
// second record ends up empty, hence the step of two; close removes it after pair_neighbours.
void pair_twins(closing_state &st, closing_list &list)
{
    for (int32_t i = 0; i < list.count - 1;) {
        closing_record &a = list.records[i], &b = list.records[i + 1];
        if (has_class(a, 0) && has_class(b, 1) && velkor_uv_points_same_split(st.face, a.class_id[0], b.class_id[1])) {
            copy_side(&a, &b, 1);
            clear_side(&b, 1);
            i += 2;
        } else if (has_class(a, 1) && has_class(b, 0) &&
                   velkor_uv_points_same_split(st.face, a.class_id[1], b.class_id[0])) {
            copy_side(&a, &b, 0);
            clear_side(&b, 0);
            i += 2;
        } else {
            i += 1;
        }
    }
}

// Pairs what pair_twins has left over by nearness of key alone: a one-sided record takes the
// missing side from the next filled record, if that one has just this side.
void pair_neighbours(closing_state &st, closing_list &list, int direction)
{
    const velkor_face *face = st.face;
    const int k = key_index(direction);
    // The limit is 5% of the face's extent along the line, so a face spanning v = 0 to 1 pairs
    // u-side records only when they are less than 0.05 apart.
    const double window = 0.05 * (face->uv_max[k] - face->uv_min[k]);
    auto next_filled = [&](int32_t from) {
        for (int32_t n = from; n < list.count; ++n)
            if (!is_empty(list.records[n])) return n;
        return static_cast<int32_t>(-1);
    };
    for (int32_t i = 0; i < list.count - 1;) {
        closing_record &ri = list.records[i];
        if (side_count(ri) != 1) {
            i += 1;
            continue;
        }
        const int32_t j = next_filled(i + 1);
        if (j < 0) break;
        closing_record &rj = list.records[j];
        const int side = has_class(ri, 0) ? 1 : 0;  // the side i lacks
        if (side_count(rj) == 1 && has_class(rj, side)) {
            const int32_t m = next_filled(j + 1);
            // g is the distance from the partner to the record after it, whichever side that one
            // has. Keys 0.10, 0.12 and 0.20 give d = 0.02 and g = 0.08, and the first two pair.
            // With 0.13 as the third key g is 0.01, and the partner is left free to pair with it.
            // Without a third record only the window counts.
            const double g = m < 0 ? HUGE_VAL : std::fabs(rj.key - list.records[m].key);
            const double d = std::fabs(ri.key - rj.key);
            if (d <= g && d < window) {
                copy_side(&ri, &rj, side);
                clear_side(&rj, side);
                i = j + 1;
                continue;
            }
        }
        // The rejected partner becomes the next candidate, so it can still pair with its own
        // successor.
        i = j;
    }
}

void trace_lists(closing_state &st)
{
    static const char *const kFormat[2][2] = {{" minu %i/%i : %i  (%e, %e)\n", " maxu %i/%i : %i (%e, %e)\n"},
                                              {" minv %i/%i : %i (%e, %e)\n", " maxv %i/%i : %i (%e, %e)\n"}};
    for (int direction = 0; direction < 2; ++direction) {
        if (!st.active[direction]) continue;
        const closing_list &list = st.list[direction];
        for (int32_t i = 0; i < list.count; ++i) {
            const closing_record &r = list.records[i];
            for (int s = 0; s < 2; ++s) {
                if (!has_class(r, s)) continue;
                velkor_info(st.session, kFormat[direction][s], i, list.count, r.class_id[s], r.point[s][0],
                            r.point[s][1]);
                if (r.edge[s])
                    velkor_info(st.session, "   edge : %i -> %i \n", class_id_of(st, r.edge[s]->start_uv_id),
                                class_id_of(st, r.edge[s]->end_uv_id));
            }
        }
    }
}

void trace_records(closing_state &st)
{
    velkor_face *face = st.face;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!velkor_edge_live(edge)) continue;
        const velkor_edge_component *component = velkor_edge_component_of(face, edge->component_id);
        velkor_info(st.session, " de %i (%i) : u : %i-%i | v : %i-%i | %e %e %e \n", edge->curve_id,
                    component ? component->id : 0, field(edge->flags, kEdgeLineShift[0]),
                    field(edge->flags, kEdgeLineShift[1]), field(edge->flags, kEdgeLineShift[2]),
                    field(edge->flags, kEdgeLineShift[3]), edge->uv_length, face->uv_size,
                    edge->uv_length / face->uv_size);
        for (int end = 0; end < 2; ++end) {
            const velkor_uv_point_class *c = class_at(st, end_uv_id(edge, end));
            const uint32_t f = c ? c->flags : 0;
            velkor_info(st.session, "    pt %i : u : %i-%i | v : %i-%i \n", c ? c->id : 0, field(f, kClassLineShift[0]),
                        field(f, kClassLineShift[1]), field(f, kClassLineShift[2]), field(f, kClassLineShift[3]));
        }
    }
}

void set_corners(closing_state &st)
{
    const velkor_face *face = st.face;
    // Index 0 is the low and 1 the high end of the surface range, so corner[1][0] is (umax, vmin).
    for (int ui = 0; ui < 2; ++ui)
        for (int vi = 0; vi < 2; ++vi) {
            st.corner[ui][vi][0] = ui == 0 ? face->srange_umin : face->srange_umax;
            st.corner[ui][vi][1] = vi == 0 ? face->srange_vmin : face->srange_vmax;
            if (trace(st))
                velkor_info(st.session, "corn%i%i  : (%e, %e) \n", ui, vi, st.corner[ui][vi][0], st.corner[ui][vi][1]);
        }
}

// Steps 6 to 11 of the closing; the outcome of the passes.
pass_outcome close(closing_state &st, int32_t *cu, int32_t *cv)
{
    // Both side passes must be over before pairing, because a pair takes one end from each side of
    // the same list.
    for (int direction = 0; direction < 2; ++direction) {
        if (!st.active[direction]) continue;
        if (side_pass(st, direction, 0) != 0 || side_pass(st, direction, 1) != 0) return kPassNoMemory;
        pair_twins(st, st.list[direction]);
        pair_neighbours(st, st.list[direction], direction);
        remove_empty(&st.list[direction]);
    }
    if (trace(st)) trace_lists(st);
    // cu and cv are passed by pointer and read again afterwards, so the corner analysis can switch
    // a direction off; the active flags then follow.
    if (analyse_corners(&st, cu, cv) != 0) return kPassNoMemory;
    st.active[0] = st.active[0] && *cu != 0;
    st.active[1] = st.active[1] && *cv != 0;
    // Corners matter only where a u side meets a v side, so this step and finish_corners run only
    // when both closings are still on.
    if (*cu != 0 && *cv != 0 && insert_corners(&st) != 0) return kPassNoMemory;
    for (int direction = 0; direction < 2; ++direction) {
        if (!(direction == 0 ? *cu : *cv)) continue;
        const pass_outcome outcome = closing_pass(&st, direction);
        // A refused or failed pass ends the closing at once: the v pass does not follow a failed u
        // pass, and the corners are not finished.
        if (outcome != kPassDone) return outcome;
    }
    if (*cu != 0 && *cv != 0 && finish_corners(&st) != 0) return kPassNoMemory;
    return kPassDone;
}

}  // namespace

// ---- The closing --------------------------------------------------------------------------

int velkor_face_close_loops(velkor_face *face, int32_t u_closing, int32_t v_closing)
{
    // Zeroed so that the list of a direction that is not closed has no records and a count of 0
    // when the clean-up below reaches it.
    closing_state st{};
    st.face = face;
    st.session = session_of(face);
    int32_t cu = u_closing, cv = v_closing;
    if (verbose(face, kSteps))
        velkor_info(st.session, "closing %i(%i) : %i %i \n", face->number,
                    (face->flags & VELKOR_FACE_ORIENTATION_KNOWN) ? 1 : 0, cu, cv);
    periodicity p;
    read_periodicity(face, &p);
    st.period[0] = p.effective(0);
    st.period[1] = p.effective(1);
    set_corners(st);
    st.active[0] = cu != 0;
    st.active[1] = cv != 0;
    st.map = int_map_new(kMapSize, kMapSize);
    bool made = st.map != nullptr;
    for (int direction = 0; direction < 2 && made; ++direction)
        if (st.active[direction]) made = reserve(&st.list[direction], 0) == 0;
    pass_outcome outcome = kPassNoMemory;
    if (made) {
        if (trace(st)) trace_records(st);
        outcome = close(st, &cu, &cv);
    }
    // Every outcome passes through here before the result is judged, so the map and both lists are
    // released on failure as well. The points and edges that the records refer to belong to the
    // face and are not freed.
    int_map_free(st.map);
    norvane_free(st.list[0].records);
    norvane_free(st.list[1].records);
    if (outcome == kPassNoMemory) return kNoMemory;
    if (outcome == kPassRefused) return -1;
    // The boxes are recomputed only after a completed closing; a refusal (-1) or lack of memory
    // returns before this.
    velkor_face_uv_box(face);
    velkor_face_xyz_box(face);
    return 0;
}

// ---- uv-point class queries ------------------------------------------------------------

int32_t velkor_uv_point_class_count_marked(const velkor_face *face, int32_t c)
{
    const velkor_uv_point_class *cls = velkor_uv_point_class_of(face, c);
    if (!cls || !cls->edges) return 0;
    int32_t count = 0;
    for (int32_t i = 0; i < cls->edges->count; ++i)
        if (velkor_edge_is_loop(velkor_edge_of(face->model, cls->edges->data[i]))) ++count;
    return count;
}

// Edges that are no longer live do not count, and an unknown class or one without an edge list
// gives 0.
int velkor_uv_point_class_has_internal_point(const velkor_face *face, int32_t c)
{
    const velkor_uv_point_class *cls = velkor_uv_point_class_of(face, c);
    if (!cls || !cls->edges) return 0;
    for (int32_t i = 0; i < cls->edges->count; ++i) {
        const velkor_edge *edge = velkor_edge_of(face->model, cls->edges->data[i]);
        if (velkor_edge_live(edge) && (edge->flags & VELKOR_EDGE_INTERNAL_POINT)) return 1;
    }
    return 0;
}

// Returns how many edges were removed, 0 for an unknown class. The class itself is looked up once
// and read again after each removal.
int32_t velkor_uv_point_class_remove_edges(velkor_face *face, int32_t c)
{
    const velkor_uv_point_class *cls = velkor_uv_point_class_of(face, c);
    if (!cls || !cls->edges) return 0;
    int32_t removed = 0;
    // The scan starts over after every removal, so it does not depend on the edge list keeping its
    // length or order while edges are taken away. It ends with the first scan that finds no live
    // edge.
    for (bool again = true; again;) {
        again = false;
        for (int32_t i = 0; i < cls->edges->count && !again; ++i) {
            velkor_edge *edge = velkor_edge_of(face->model, cls->edges->data[i]);
            if (!velkor_edge_live(edge)) continue;
            velkor_remove_edge(edge);
            ++removed;
            again = true;
        }
    }
    return removed;
}

// The result points into the curve's own point array, so the caller must neither free it nor keep
// it longer than the edge. A live edge is preferred; null is returned when the class has no edge
// or the chosen edge has no points.
velkor_point *velkor_uv_point_class_point(const velkor_face *face, int32_t c)
{
    const velkor_uv_point_class *cls = velkor_uv_point_class_of(face, c);
    if (!cls || !cls->edges || cls->edges->count == 0) return nullptr;
    velkor_edge *chosen = nullptr;
    for (int32_t i = 0; i < cls->edges->count && !chosen; ++i) {
        velkor_edge *edge = velkor_edge_of(face->model, cls->edges->data[i]);
        if (velkor_edge_live(edge)) chosen = edge;
    }
    // With no live edge left, the last one listed still supplies the position.
    if (!chosen) chosen = velkor_edge_of(face->model, cls->edges->data[cls->edges->count - 1]);
    if (!chosen || !chosen->points) return nullptr;
    // When both ends of the edge are in this class, the start is taken.
    const bool at_start = velkor_uv_point_class_of(face, chosen->start_uv_id) == cls;
    return &end_point(chosen, at_start ? 0 : 1);
}

// ---- After the closing -------------------------------------------------------------------

int velkor_face_clean_closure(velkor_face *face)
{
    const double vanishing = face->model->size * 1e-10;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge) || (edge->flags & (VELKOR_EDGE_DEGENERATED | VELKOR_EDGE_INTERNAL_POINT))) continue;
        bool along = false;
        // A field value of at least 2 on any one of the lines is enough; assign_edges uses the
        // same threshold to accept side edges.
        for (int line = 0; line < kLineCount; ++line) along = along || field(edge->flags, kEdgeLineShift[line]) >= 2;
        if (!along) continue;
        if (velkor_uv_point_class_of(face, edge->start_uv_id) != velkor_uv_point_class_of(face, edge->end_uv_id))
            continue;
        const double L2 = edge->xyz_length * edge->xyz_length;
        const double c2 = dist2_3d(end_point(edge, 0).xyz, end_point(edge, 1).xyz);
        // Collapses edges whose length is at most twice the distance between their ends in space,
        // all compared as squares. With ends 1 apart and length 1.5, 2.25 <= 4 holds; with length
        // 3, 9 <= 4 fails and the edge stays. Where the ends coincide in space c2 is 0, so a real
        // loop stays unless it is shorter than the vanishing length, which is 1e-8 for a model of
        // size 100.
        if (!(L2 <= 0.0 || L2 <= 4.0 * c2 || L2 < vanishing * vanishing)) continue;
        if (verbose(face, kReport)) velkor_info(session_of(face), "cleaning closure @%i : %e %e \n", face->number, L2, c2);
        // An edge that may not be collapsed is left as it is and does not count as an error.
        if (velkor_can_collapse_curve(edge, 0) && velkor_collapse_curve(edge) != 0) return kNoMemory;
    }
    return 0;
}

// An edge that marks an internal point is redundant as soon as another live edge meets either of
// its ends. Such an edge with both ends to itself stays.
int velkor_face_remove_redundant_points(velkor_face *face)
{
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge) || !(edge->flags & VELKOR_EDGE_INTERNAL_POINT)) continue;
        for (int32_t uv : {edge->start_uv_id, edge->end_uv_id}) {
            const velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv);
            bool shared = false;
            for (int32_t m = 0; c && c->edges && m < c->edges->count && !shared; ++m) {
                const velkor_edge *other = velkor_edge_of(face->model, c->edges->data[m]);
                shared = velkor_edge_live(other) && other != edge;
            }
            if (!shared) continue;
            if (verbose(face, kSteps)) velkor_info(session_of(face), "found redundant cad_point @%i\n", face->number);
            velkor_remove_edge(edge);
            // The edge is gone after this, so its other end must not be examined and the edge must
            // not be removed a second time.
            break;
        }
    }
    return 0;
}
