// Possible images of the extremity trial points of a periodicity
// specification under recovery: the transformation carries each one to the
// other side, where it may land on an edge end (the nearest trial point) or
// inside an edge, which gets a projected trial point there.  One bucket grid
// per side holds both the segments and the edge ends of its records; each
// distance callback answers infinity for the other kind of item.
#include <algorithm>
#include <cmath>

#include "cadprep/periodicity/periodicity_internal.h"
#include "cadprep/periodicity/periodicity_recovery.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_distance.h"
#include "common/geom.h"
#include "common/vec3.h"

namespace {

// Enlargement of the search box of side 1 and of side 2 (model units).
constexpr double kSideBoxMargin[2] = {0.2, 0.1};
// A projection within this fraction of the first or last segment's end is at
// the end of the edge.
constexpr double kEndFraction = 0.05;

// What the distance callbacks need: the workspace and the side whose grid is
// searched.
struct grid_user {
    periodicity_workspace *workspace;
    int32_t side;
};

// The search box of a side: the periodicity specification's box when it is a box, else
// the box of the side's points; enlarged.
void side_box(const periodicity_record *record, const periodicity_side &s, int32_t side, double lo[3], double hi[3])
{
    bool valid = true;
    for (int k = 0; k < 3; ++k) {
        lo[k] = record->side_min[side][k];
        hi[k] = record->side_max[side][k];
        valid = valid && std::isfinite(lo[k]) && std::isfinite(hi[k]) && lo[k] <= hi[k];
    }
    if (!valid) {
        std::fill(lo, lo + 3, HUGE_VAL);
        std::fill(hi, hi + 3, -HUGE_VAL);
        for (int32_t r = 0; r < s.count; ++r) {
            const velkor_edge *e = s.records[r].edge;
            for (int32_t k = e->first; k <= e->last; ++k)
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], e->points[k].xyz[a]);
                    hi[a] = std::max(hi[a], e->points[k].xyz[a]);
                }
        }
    }
    for (int k = 0; k < 3; ++k) {
        lo[k] -= kSideBoxMargin[side];
        hi[k] += kSideBoxMargin[side];
    }
}

// Inserts the end item of point class `point_class` into the cell of xyz.
int insert_end(periodicity_side *s, int32_t point_class, const double xyz[3])
{
    if (!nv_array_push(&s->end_items, point_class)) return -5;
    int cell[3];
    grid3d_cell_of_point(s->grid, xyz, cell);
    return grid3d_insert_in_cell(s->grid, (cell[0] * s->grid->ny + cell[1]) * s->grid->nz + cell[2],
                                 -s->end_items.count);
}

int build_side_grid(velkor_model *model, periodicity_workspace *workspace, const periodicity_record *record,
                    int32_t side)
{
    periodicity_side &s = workspace->sides[side];
    int64_t n = 0;
    for (int32_t r = 0; r < s.count; ++r) n += s.records[r].edge->last - s.records[r].edge->first + 1;
    const int64_t items = n + 2 * static_cast<int64_t>(s.count);
    if (items < 1 || items > INT32_MAX) return -5;
    double lo[3], hi[3];
    side_box(record, s, side, lo, hi);
    grid3d_free(s.grid);
    nv_array_free(&s.segment_items);
    nv_array_free(&s.end_items);
    s.grid = grid3d_new(lo, hi, static_cast<int>(items), static_cast<int>(items));
    if (!s.grid) return -5;
    if (!nv_array_reserve(&s.segment_items, static_cast<int32_t>(std::max<int64_t>(n, 1))) ||
        !nv_array_reserve(&s.end_items, 2 * s.count))
        return -5;
    for (int32_t r = 0; r < s.count; ++r) {
        const velkor_edge *e = s.records[r].edge;
        for (int32_t k = e->first; k <= e->last; ++k) {
            const double *p = e->points[k].xyz;
            if (k < e->last) {
                const double *q = e->points[k + 1].xyz;
                const double box_lo[3] = {std::min(p[0], q[0]), std::min(p[1], q[1]), std::min(p[2], q[2])};
                const double box_hi[3] = {std::max(p[0], q[0]), std::max(p[1], q[1]), std::max(p[2], q[2])};
                if (!nv_array_push(&s.segment_items, periodicity_grid_segment{r, k})) return -5;
                if (grid3d_insert_box(s.grid, box_lo, box_hi, s.segment_items.count) != 0) return -5;
            }
            if (k == e->first && insert_end(&s, periodicity_point_class(model, e->start_point_id), p) != 0) return -5;
            if (k == e->last && insert_end(&s, periodicity_point_class(model, e->end_point_id), p) != 0) return -5;
        }
    }
    return 0;
}

// Distance to the trial point of an edge-end item; infinity for a segment.
int point_item_distance(const double point[3], int item, double *distance, void *data)
{
    const grid_user *user = static_cast<const grid_user *>(data);
    if (item > 0) {
        *distance = HUGE_VAL;
        return 0;
    }
    const periodicity_side &s = user->workspace->sides[user->side];
    int32_t position = -1;
    if (-item > s.end_items.count || !s.point_class_trial ||
        !int_map_find(s.point_class_trial, s.end_items.items[-item - 1], &position))
        return -1;
    *distance = std::sqrt(vec3_dist2(point, user->workspace->trial_points[position].xyz));
    return 0;
}

// Distance to a segment item; infinity for an edge end.
int segment_item_distance(const double point[3], int item, double *distance, void *data)
{
    const grid_user *user = static_cast<const grid_user *>(data);
    if (item < 0) {
        *distance = HUGE_VAL;
        return 0;
    }
    const periodicity_side &s = user->workspace->sides[user->side];
    if (item > s.segment_items.count) return -1;
    const periodicity_grid_segment &segment = s.segment_items.items[item - 1];
    const velkor_edge *e = s.records[segment.record].edge;
    double t = 0;
    *distance = std::sqrt(point_segment_dist2_3d(point, e->points[segment.point].xyz, e->points[segment.point + 1].xyz, &t));
    return 0;
}

// The nearest item of the other side's grid by `distance`.  0 with *item
// (0 when none) and *d, or -1.
int search_other_side(periodicity_workspace *workspace, const periodicity_trial_point *point,
                      const double position[3], grid3d_distance_fn distance, int *item, double *d)
{
    grid_user user{workspace, 1 - periodicity_trial_side(*point)};
    const grid3d *grid = workspace->sides[user.side].grid;
    int found = 0;
    *item = 0;
    *d = HUGE_VAL;
    if (!grid) return -1;
    if (grid3d_find_nearest(grid, position, -1.0, &found, item, d, distance, &user) != 0) return -1;
    if (!found) *item = 0, *d = HUGE_VAL;
    return 0;
}

// The position on P's edge of P's end, and its image on the other side.
int image_position(velkor_model *model, const periodicity_trial_point &p, const periodicity_record *record,
                   double image[3])
{
    const velkor_edge *e = p.edge;
    const bool at_start = periodicity_point_class(model, e->start_point_id) == p.point_class;
    const double *at = e->points[at_start ? e->first : e->last].xyz;
    if (p.side == 1) return record->transform(at, image, record->transform_data);
    return record->inverse(at, image, record->inverse_data);
}

// Whether every live member of the curve of e can be split at x: the
// projection strictly inside it and a single history piece.  Sends a line
// for each member that cannot.
bool curve_splittable(const velkor_model *model, const velkor_edge *e, const double x[3])
{
    const velkor_curve_class *curve = velkor_curve_class_of(model, e->curve_id);
    bool splittable = true;
    const int32_t n = curve && curve->members ? curve->members->count : 0;
    for (int32_t i = 0; i < n; ++i) {
        const velkor_edge *member = velkor_edge_of(model, curve->members->data[i]);
        if (!velkor_edge_live(member) || (member->flags & VELKOR_EDGE_DEGENERATED)) continue;
        if (periodicity_point_inside_edge(member, x) && member->piece_count <= 1) continue;
        periodicity_note(model, kPeriodicityTraceVerbosity, "Can't split curve %d : associate the point with the nearest pid\n",
                         member->curve_id);
        splittable = false;
    }
    return splittable;
}

void only_image(periodicity_trial_point *p, int32_t pid)
{
    p->image_count = 0;
    if (pid != -1) p->images[p->image_count++] = pid;
}

// The projection of the image x of trial point `p_index` onto record r of
// the other side: a projected trial point when the edge may be split there;
// with `fallback`, the nearest trial point pid alone otherwise.  0 or -5.
int examine_projection(velkor_model *model, periodicity_workspace *workspace, int32_t p_index, int32_t r,
                       const double x[3], int32_t pid, bool fallback)
{
    const int32_t other = 1 - periodicity_trial_side(periodicity_trial(workspace, p_index));
    periodicity_side_record *record = &workspace->sides[other].records[r];
    velkor_edge *e = record->edge;
    double t = 0;
    int32_t s = 0;
    velkor_edge_point_distance(x, e, HUGE_VAL, &t, &s);
    const bool at_end = (s == e->first && t < kEndFraction) || (s == e->last - 1 && t > 1.0 - kEndFraction);
    bool allowed = !at_end;
    if (allowed) allowed = curve_splittable(model, e, x);
    if (allowed) allowed = periodicity_split_is_far_from_ends(model, e, t, s) == 1;
    if (!allowed) {
        if (fallback) only_image(&periodicity_trial(workspace, p_index), pid);
        return 0;
    }
    periodicity_trial_point *n = periodicity_append_trial_point(workspace);
    if (!n) return -5;
    const periodicity_trial_point &p = periodicity_trial(workspace, p_index);
    n->kind = PERIODICITY_PROJECTED_POINT;
    n->edge = e;
    n->segment = s;
    n->parameter = t;
    const velkor_point &a = e->points[s], &b = e->points[s + 1];
    for (int k = 0; k < 2; ++k) n->uv[k] = a.uv[k] + t * (b.uv[k] - a.uv[k]);
    for (int k = 0; k < 3; ++k) n->xyz[k] = a.xyz[k] + t * (b.xyz[k] - a.xyz[k]);
    n->side = -p.side;
    n->image_count = 1;
    n->images[0] = p_index;
    const int32_t projected = n->index;
    periodicity_trial_point &q = periodicity_trial(workspace, p_index);
    q.images[q.image_count++] = projected;
    int32_t done = 0;
    return periodicity_side_insert_trial_point(workspace, record, projected, s, t, &done, PERIODICITY_INSERT_ORDERED);
}

// The images of one extremity trial point.  0, -1 (none), -5 or the
// transformation's status.
int images_of(velkor_model *model, periodicity_workspace *workspace, const periodicity_record *record,
              int32_t p_index)
{
    const periodicity_trial_point p = periodicity_trial(workspace, p_index);
    double x[3];
    int status = image_position(model, p, record, x);
    if (status != 0) return status;
    periodicity_note(model, kPeriodicityTraceVerbosity, "computing nearest pid to f(%d)\n", p_index);
    int32_t pid = -1, violated1 = 0, violated2 = 0;
    double d1 = HUGE_VAL, d2 = HUGE_VAL;
    status = periodicity_nearest_trial_point(model, workspace, &p, x, &pid, &violated1, &d1);
    if (status != 0) return status;
    periodicity_trial_point &q = periodicity_trial(workspace, p_index);
    q.image_count = 0;
    if (!violated1 && pid != -1) q.images[q.image_count++] = pid;
    if (!(p.edge->flags & VELKOR_EDGE_INTERNAL_POINT)) {
        periodicity_note(model, kPeriodicityTraceVerbosity, "computing projection of f(%d)\n", p_index);
        int32_t r = -1;
        status = periodicity_nearest_side_edge(model, workspace, &p, x, &r, &violated2, &d2);
        if (status != 0) return status;
        if (r >= 0 && !violated2)
            status = examine_projection(model, workspace, p_index, r, x, pid, false);
        else if (r >= 0 && violated1 && d2 < d1)
            status = examine_projection(model, workspace, p_index, r, x, pid, true);
        else if (violated1)
            only_image(&periodicity_trial(workspace, p_index), pid);
        if (status != 0) return status;
    }
    periodicity_note(model, kPeriodicityTraceVerbosity, "computing pure image of f(%d)\n", p_index);
    if (periodicity_trial(workspace, p_index).image_count == 0) {
        periodicity_note(model, kPeriodicityRefusalVerbosity, "point %d has no images\n", p_index);
        return -1;
    }
    if (violated1 && violated2) {
        periodicity_note(model, 0, "Warning : non respect of the periodic tolerance for point %d\n", p_index);
        ++periodicity_of(model)->tolerance_conflict_count;
    }
    return 0;
}

}  // namespace

int periodicity_build_side_grids(velkor_model *model, periodicity_workspace *workspace,
                                 const periodicity_record *record)
{
    int status = build_side_grid(model, workspace, record, 0);
    return status == 0 ? build_side_grid(model, workspace, record, 1) : status;
}

namespace {

// The nearest edge end (points) or segment of the other side's grid, with
// the trial point number or record position it stands for (-1 when the grid
// holds none of that kind) and whether it lies beyond the periodic
// tolerance.  0 or -1.
int nearest_of_kind(velkor_model *model, periodicity_workspace *workspace, const periodicity_trial_point *point,
                    const double position[3], bool points, int32_t *index, int32_t *violated, double *distance)
{
    int item = 0;
    double d = HUGE_VAL;
    if (search_other_side(workspace, point, position, points ? point_item_distance : segment_item_distance, &item, &d) != 0)
        return -1;
    const periodicity_side &s = workspace->sides[1 - periodicity_trial_side(*point)];
    *index = -1;
    if (points && item < 0) {
        int32_t trial = -1;
        if (!int_map_find(s.point_class_trial, s.end_items.items[-item - 1], &trial)) return -1;
        *index = trial + 1;
    } else if (!points && item > 0) {
        *index = s.segment_items.items[item - 1].record;
    }
    *violated = d > periodicity_tolerance(model) ? 1 : 0;
    *distance = d;
    return 0;
}

}  // namespace

int periodicity_nearest_trial_point(velkor_model *model, periodicity_workspace *workspace,
                                    const periodicity_trial_point *point, const double position[3], int32_t *index,
                                    int32_t *violated, double *distance)
{
    return nearest_of_kind(model, workspace, point, position, true, index, violated, distance);
}

int periodicity_nearest_side_edge(velkor_model *model, periodicity_workspace *workspace,
                                  const periodicity_trial_point *point, const double position[3], int32_t *index,
                                  int32_t *violated, double *distance)
{
    return nearest_of_kind(model, workspace, point, position, false, index, violated, distance);
}

bool periodicity_point_inside_edge(const velkor_edge *edge, const double x[3])
{
    double t = 0;
    int32_t s = 0;
    velkor_edge_point_distance(x, edge, HUGE_VAL, &t, &s);
    if (s < edge->first || (s == edge->first && t == 0.0)) return false;
    if (s > edge->last - 1 || (s == edge->last - 1 && t == 1.0)) return false;
    return true;
}

int periodicity_split_is_far_from_ends(const velkor_model *model, const velkor_edge *edge, double t, int32_t s)
{
    const double tau = periodicity_split_tolerance(model);
    const velkor_point *pts = edge->points;
    double p[3];
    for (int k = 0; k < 3; ++k) p[k] = pts[s].xyz[k] + t * (pts[s + 1].xyz[k] - pts[s].xyz[k]);
    const double to_first = std::sqrt(vec3_dist2(p, pts[edge->first].xyz));
    const double to_last = std::sqrt(vec3_dist2(p, pts[edge->last].xyz));
    if (to_first > tau && to_last > tau) return 1;
    double before = 0, length = 0;
    for (int32_t k = edge->first; k < edge->last; ++k) {
        const double l = std::sqrt(vec3_dist2(pts[k].xyz, pts[k + 1].xyz));
        if (k < s) before += l;
        if (k == s) before += t * l;
        length += l;
    }
    if (before < tau) return 0;
    return length - before >= tau ? 1 : 0;
}

int periodicity_compute_images(velkor_model *model, periodicity_workspace *workspace,
                               const periodicity_record *record)
{
    int status = 0;
    for (int32_t side = 0; side < 2 && status == 0; ++side) {
        periodicity_side &s = workspace->sides[side];
        int_map_free(s.point_class_trial);
        s.point_class_trial = int_map_new(std::max(2 * s.count, 1), std::max(2 * s.count, 1));
        if (!s.point_class_trial) status = -5;
    }
    for (int32_t k = 0; status == 0 && k < workspace->trial_count; ++k) {
        const periodicity_trial_point &p = workspace->trial_points[k];
        if (p.kind == PERIODICITY_EXTREMITY_POINT && p.point_class &&
            !int_map_set(workspace->sides[periodicity_trial_side(p)].point_class_trial, p.point_class, k))
            status = -5;
    }
    const int32_t extremities = workspace->trial_count;
    for (int32_t k = 1; status == 0 && k <= extremities; ++k) status = images_of(model, workspace, record, k);
    for (periodicity_side &s : workspace->sides) {
        int_map_free(s.point_class_trial);
        s.point_class_trial = nullptr;
    }
    return status;
}

int periodicity_possible_images(velkor_model *model, periodicity_workspace *workspace,
                                const periodicity_record *record)
{
    periodicity_note(model, kPeriodicityTraceVerbosity, "field one extremities\n");
    workspace->trial_count = 0;
    int status = periodicity_add_extremity_trial_points(model, workspace, 0);
    if (status != 0) return status;
    periodicity_note(model, kPeriodicityTraceVerbosity, "field two extremities\n");
    workspace->side1_extremity_count = workspace->trial_count;
    status = periodicity_add_extremity_trial_points(model, workspace, 1);
    if (status != 0) return status;
    periodicity_note(model, kPeriodicityTraceVerbosity, "computing the possible images\n");
    workspace->liberty_count = workspace->trial_count;
    status = periodicity_build_side_grids(model, workspace, record);
    if (status == 0) status = periodicity_compute_images(model, workspace, record);
    if (status == 0) status = periodicity_alloc_slot_flags(workspace);
    return status;
}
