// Nano entities: curves no longer than the nano tolerance collapsed
// everywhere, and sliver faces between two coincident curves collapsed onto
// one curve.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_cleanup.h"
#include "cadprep/edit/velkor_distance.h"
#include "cadprep/edit/velkor_edit.h"
#include "norvane/cad.h"

namespace {

constexpr int OK = 0;
constexpr int NO_MEMORY = -5;

constexpr int32_t kCollapseVerbosity = 70;
constexpr int32_t kTraceVerbosity = 100;
constexpr int32_t kInfoVerbosity = 20;

bool verbose(const velkor_model *model, int32_t level) { return velkor_verbose(model->session, level); }

double nano_tolerance(const velkor_model *model) { return model->session->options.nano_tolerance; }

bool nano_candidate(const velkor_edge *e, double tolerance)
{
    return velkor_edge_live(e) && !(e->flags & (VELKOR_EDGE_DEGENERATED | VELKOR_EDGE_INTERNAL_POINT)) &&
           e->xyz_length <= tolerance;
}

// The face's records that are neither removed nor degenerated: how many, and
// the first two.
int32_t sliver_sides(const velkor_face *face, velkor_edge *sides[2])
{
    int32_t n = 0;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *e = velkor_face_edge(face, i);
        if (!velkor_edge_live(e) || (e->flags & VELKOR_EDGE_DEGENERATED)) continue;
        if (n < 2) sides[n] = e;
        ++n;
    }
    return n;
}

int32_t curve_class_id(const velkor_model *model, int32_t curve_id)
{
    const velkor_curve_class *c = velkor_curve_class_of(model, curve_id);
    return c ? c->id : 0;
}

// 1 when the face is a sliver between two coincident curves and was
// collapsed onto one, 0 when not, -5 when the merge of the curves runs out
// of memory.
int collapse_sliver(velkor_face *face, double tolerance)
{
    velkor_model *model = face->model;
    velkor_edge *sides[2] = {nullptr, nullptr};
    if (sliver_sides(face, sides) != 2) return 0;
    velkor_edge *a = sides[0], *b = sides[1];
    if (curve_class_id(model, a->curve_id) == curve_class_id(model, b->curve_id)) return 0;
    double largest = 0.0, mean = 0.0;
    if (velkor_curves_close(a, b, tolerance * tolerance, velkor_curve_orientation(a, b), &largest, &mean) != 1) return 0;
    if (velkor_edges_identifiable(a, b) != 1) return 0;
    if (velkor_merge_curve_classes(model, a->curve_id, b->curve_id) == NO_MEMORY) return NO_MEMORY;
    for (int32_t i = 0; i < face->edge_count; ++i)
        if (velkor_edge *e = velkor_face_edge(face, i)) velkor_remove_edge(e);
    return 1;
}

}  // namespace

int32_t velkor_face_collapse_nano_edges(velkor_face *face)
{
    velkor_model *model = face->model;
    if (std::isinf(model->size)) return 0;
    const double tolerance = nano_tolerance(model);
    int32_t collapsed = 0;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *e = velkor_face_edge(face, i);
        if (!nano_candidate(e, tolerance)) continue;
        if (!velkor_try_collapse_curve(e)) {
            if (verbose(model, kTraceVerbosity)) velkor_info(model->session, "clpsnano trej @%i\n", face->number);
            continue;
        }
        if (verbose(model, kCollapseVerbosity))
            velkor_info(model->session, "clpsnano @%i : %e %e \n", face->number, e->xyz_length, tolerance);
        if (velkor_collapse_curve_everywhere(e) == NO_MEMORY) return NO_MEMORY;
        ++collapsed;
    }
    return collapsed;
}

namespace {

// A curve no longer than the nano tolerance is collapsed when its ends and
// the ends of the other curves at one of its CAD points lie at least this
// share of its length apart: joining them into one node would fold it.
constexpr double kFoldingShare = 0.5;

double dist(const double a[3], const double b[3]) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// The largest distance from the end of `e` at `point_id` to the ends of the
// other live records at that point's class.
double largest_end_gap(const velkor_model *model, const velkor_edge *e, int32_t point_id, const double at[3])
{
    const velkor_point_class *c = velkor_point_class_of(model, point_id);
    if (!c || !c->curves) return 0.0;
    double gap = 0.0;
    for (int32_t k = 1; k <= c->curves->count; ++k) {
        const velkor_edge *r = velkor_edge_of(model, c->curves->keys[k]);
        if (!velkor_edge_live(r) || r == e || (r->flags & VELKOR_EDGE_INTERNAL_POINT) || !r->points ||
            r->last < r->first)
            continue;
        if (velkor_point_class_of(model, r->start_point_id) == c) gap = std::max(gap, dist(at, r->points[r->first].xyz));
        if (velkor_point_class_of(model, r->end_point_id) == c) gap = std::max(gap, dist(at, r->points[r->last].xyz));
    }
    return gap;
}

int32_t original_of(const int_map *map, int32_t id)
{
    int32_t original = 0;
    return map && int_map_find(map, id, &original) ? original : 0;
}

// The input's ids of the curve and of its end point, for the warning (a
// curve or point the pre-processor made has none and is named so).
void warn_mended(velkor_model *model, const velkor_edge *e, int32_t point_id, double gap)
{
    if (!verbose(model, 0)) return;
    const velkor_point_class *c = velkor_point_class_of(model, point_id);
    const int32_t edge_id = original_of(model->curve_original_ids, e->initial_id);
    const int32_t point = c ? original_of(model->point_original_ids, c->id) : 0;
    char edge_name[48], point_name[48];
    if (edge_id) std::snprintf(edge_name, sizeof edge_name, "with id %d", edge_id);
    else std::snprintf(edge_name, sizeof edge_name, "made by the pre-processor");
    if (point) std::snprintf(point_name, sizeof point_name, "with id %d", point);
    else std::snprintf(point_name, sizeof point_name, "made by the pre-processor");
    velkor_info(model->session,
                "Warning : the CAD edge %s, %g long, ends %g away from the other curves at the CAD point %s: it has "
                "been collapsed into that point\n",
                edge_name, e->xyz_length, gap, point_name);
}

// The tiny-edge message once per original id of each face that a live
// record of the curve of `e` bounds.
void send_tiny_edge_removed(velkor_model *model, const velkor_edge *e)
{
    const velkor_curve_class *curve = velkor_curve_class_of(model, e->curve_id);
    if (!curve || !curve->members) return;
    for (int32_t i = 0; i < curve->members->count; ++i) {
        const velkor_edge *member = velkor_edge_of(model, curve->members->data[i]);
        if (!velkor_edge_live(member) || !member->face) continue;
        int32_t count = 0;
        if (norvane_cad_face_get_original_id_count(member->face->cad_face, &count) != 0) continue;
        for (int32_t k = 1; k <= count; ++k) {
            int32_t id = 0;
            if (norvane_cad_face_get_original_id(member->face->cad_face, k, &id) != 0) continue;
            velkor_data(model->session, VELKOR_MSG_TINY_EDGE_REMOVED, &id, 1, nullptr, 0,
                        VELKOR_TEXT_TINY_EDGE_REMOVED, id);
        }
    }
}

}  // namespace

int velkor_mend_folding_points(velkor_model *model)
{
    if (std::isinf(model->size)) return OK;
    const double nano = nano_tolerance(model), sewing = model->session->options.sewing_tolerance;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        for (int32_t i = 0; i < face->edge_count; ++i) {
            velkor_edge *e = velkor_face_edge(face, i);
            if (!nano_candidate(e, nano) || !e->points || e->last <= e->first) continue;
            const double start_gap = largest_end_gap(model, e, e->start_point_id, e->points[e->first].xyz);
            const double end_gap = largest_end_gap(model, e, e->end_point_id, e->points[e->last].xyz);
            const double gap = std::max(start_gap, end_gap);
            if (!(gap > 0.0) || gap < kFoldingShare * e->xyz_length || gap > sewing) continue;
            if (!velkor_try_collapse_curve(e)) continue;
            warn_mended(model, e, start_gap >= end_gap ? e->start_point_id : e->end_point_id, gap);
            send_tiny_edge_removed(model, e);
            if (velkor_collapse_curve_everywhere(e) == NO_MEMORY) return NO_MEMORY;
        }
    }
    return OK;
}

int velkor_collapse_nano_edges(velkor_model *model)
{
    int32_t total = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        const int32_t collapsed = velkor_face_collapse_nano_edges(face);
        if (collapsed == NO_MEMORY) return NO_MEMORY;
        total += collapsed;
    }
    if (verbose(model, kInfoVerbosity)) velkor_info(model->session, "  number of nano edges collapsed : %i\n", total);
    return OK;
}

int velkor_collapse_nano_faces(velkor_model *model)
{
    const double tolerance = nano_tolerance(model);
    int32_t collapsed = 0;
    int status = OK;
    for (int32_t f = 0; f < model->face_count && status == OK; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        const int outcome = collapse_sliver(face, tolerance);
        if (outcome == NO_MEMORY) status = NO_MEMORY;
        else collapsed += outcome;
    }
    if (verbose(model, kInfoVerbosity)) velkor_info(model->session, "  number of nano faces collapsed : %i\n", collapsed);
    model->stats.collapsed_faces_removed += collapsed;
    return status;
}
