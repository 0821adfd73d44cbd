// Nano entities: curves no longer than the nano tolerance collapsed
// everywhere, and sliver faces between two coincident curves collapsed onto
// one curve.
#include <cmath>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_cleanup.h"
#include "cadprep/edit/velkor_distance.h"
#include "cadprep/edit/velkor_edit.h"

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
