// Point-to-polyline distances and the closeness of two edge records.
#include "cadprep/edit/velkor_distance.h"

#include <cmath>

#include "common/geom.h"

namespace {

// A record's polyline in one space: the coordinates of point i (u, v when
// `Uv`, else x, y, z) and the squared distance from a point to segment
// (i, i + 1) or to point i.
template <class Record, bool Uv>
struct polyline_view {
    // Borrowed, not owned: the record must outlive the view and keep its points array in place
    // while it is measured.
    const Record *record;
    const double *at(int32_t i) const
    {
        // Only the chosen branch is instantiated, so a record type needs just the coordinates its
        // view reads.
        if constexpr (Uv) return record->points[i].uv;
        else return record->points[i].xyz;
    }
    double between(const double *p, const double *a, const double *b, double *t) const
    {
        return Uv ? point_segment_dist2_2d(p, a, b, t) : point_segment_dist2_3d(p, a, b, t);
    }
    double segment(const double *p, int32_t i, double *t) const { return between(p, at(i), at(i + 1), t); }
    // Measured as a segment whose two ends coincide, so this rests on the helpers accepting zero
    // length; the parameter they give is dropped.
    double point(const double *p, int32_t i) const
    {
        double t = 0.0;
        return between(p, at(i), at(i), &t);
    }
};

using edge_xyz = polyline_view<velkor_edge, false>;
using edge_uv = polyline_view<velkor_edge, true>;
using wire_xyz = polyline_view<velkor_wire, false>;

template <class View>
double point_distance(const View &view, int32_t first, int32_t last, const double *p, double max, double *foot,
                      int32_t *segment)
{
    *foot = 0.0;
    *segment = 0;
    // Tested before any point is read, because an empty range has no valid index.
    if (first > last || !view.record->points) return HUGE_VAL;
    if (first == last) return view.point(p, first);
    double best = HUGE_VAL, best_foot = 0.0;
    int32_t best_segment = first;
    for (int32_t i = first; i < last; ++i) {
        double t = 0.0;
        const double d = view.segment(p, i, &t);
        // A NaN distance fails this test, so it can't displace a finite best.
        if (d < best) {
            best = d;
            best_foot = t;
            best_segment = i;
        }
    }
    // Both sides are squares: with max 4, a point 3 away has best 9 and is refused, and the zeros
    // written on entry stand. The negated test refuses a NaN max too.
    if (!(best <= max)) return HUGE_VAL;
    *foot = best_foot;
    *segment = best_segment;
    return best;
}

// The distance from p to the other polyline reached by marching from segment
// *current onwards while the distance does not grow; *current follows.
template <class View>
double march(const View &other, int32_t last, const double *p, int32_t *current)
{
    // A local descent, not a search for the nearest segment. With squared distances 4, 1, 3, 0
    // from segment 0, it steps to segment 1, stops because 3 > 1, and returns 1 although segment 3
    // is nearer.
    double t = 0.0;
    int32_t k = *current;
    // Reached only when the other record has a single valid point, since the march stops at
    // segment last - 1.
    if (k >= last) return other.point(p, last);
    double d = other.segment(p, k, &t);
    while (k + 1 < last) {
        const double next = other.segment(p, k + 1, &t);
        // Equal distances don't stop the march, so it passes over repeated points.
        if (next > d) break;
        d = next;
        ++k;
    }
    *current = k;
    return d;
}

// Running totals over both passes; distances are squared.
struct closeness {
    double largest = 0.0;
    double sum = 0.0;
    int64_t count = 0;
};

// One pass: the interior points of `from` against the polyline of `to`.
template <class View>
void measure_pass(const View &from, const View &to, int orientation, closeness *c)
{
    const velkor_edge *a = from.record, *b = to.record;
    if (b->first > b->last || !b->points) {
        // With no interior point in `from` there is nothing to measure, and the totals stay as
        // they are.
        if (a->last - a->first >= 2) c->largest = HUGE_VAL;
        return;
    }
    // Kept across the whole pass, so each point resumes where the previous one stopped.
    int32_t current = b->first;
    const bool forward = orientation == 1;
    for (int32_t n = 1; n < a->last - a->first; ++n) {
        // The walk must follow the direction of `to`, as the march can't back up. For first 2 and
        // last 6 it visits 3, 4, 5 forward, or 5, 4, 3 otherwise.
        const int32_t i = forward ? a->first + n : a->last - n;
        const double d = march(to, b->last, from.at(i), &current);
        c->sum += d;
        // NaN is stored explicitly because it fails every comparison; later finite distances can't
        // replace it, and the tolerance tests then refuse the pair.
        if (d > c->largest || std::isnan(d)) c->largest = d;
        ++c->count;
    }
}

template <class View>
int curves_close(const View &a, const View &b, double tolerance, int orientation, double *largest, double *mean)
{
    closeness c;
    measure_pass(a, b, orientation, &c);
    if (!(c.largest <= tolerance)) {
        *largest = c.largest;
        *mean = c.sum;
        return 0;
    }
    // Needed because a short record lying along part of a long one passes the first test, while
    // the long one's far points fail here. Totals accumulate: 3 and 1 interior points give a mean
    // over 4.
    measure_pass(b, a, orientation, &c);
    *largest = c.largest;
    *mean = c.sum / static_cast<double>(c.count > 1 ? c.count : 1);
    return c.largest <= tolerance ? 1 : 0;
}

}  // namespace

double velkor_edge_point_distance(const double point[3], const velkor_edge *edge, double max, double *foot,
                                  int32_t *segment)
{
    return point_distance(edge_xyz{edge}, edge->first, edge->last, point, max, foot, segment);
}

double velkor_wire_point_distance(const double point[3], const velkor_wire *wire, double max, double *foot,
                                  int32_t *segment)
{
    return point_distance(wire_xyz{wire}, wire->first, wire->last, point, max, foot, segment);
}

double velkor_edge_point_distance_uv(const double point[2], const velkor_edge *edge, double max, double *foot,
                                     int32_t *segment)
{
    return point_distance(edge_uv{edge}, edge->first, edge->last, point, max, foot, segment);
}

int velkor_curves_close(const velkor_edge *a, const velkor_edge *b, double tolerance, int orientation,
                        double *largest, double *mean)
{
    return curves_close(edge_xyz{a}, edge_xyz{b}, tolerance, orientation, largest, mean);
}

// Coordinates are compared as stored, with no period applied: records on opposite sides of a seam
// measure as far apart.
int velkor_curves_close_uv(const velkor_edge *a, const velkor_edge *b, double tolerance, int orientation,
                           double *largest, double *mean)
{
    return curves_close(edge_uv{a}, edge_uv{b}, tolerance, orientation, largest, mean);
}
