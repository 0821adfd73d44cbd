// What is left around degenerate sides and seams once a face's loops are
// placed: loop ends that stop short of each other along a degenerate side
// are cut at the crossing of their curves and joined there; the points where
// closing edges meet the face's curves are kept as seam points, by the CAD
// edge they lie on, for the choice of the period origin of later faces.
#include <algorithm>
#include <cmath>

#include "cadprep/uv/velkor_uv.h"
#include "cadprep/uv/velkor_uv_internal.h"
#include "common/geom.h"
#include "common/multimap.h"
#include "norvane/alloc.h"

using namespace velkor_uv;

namespace {

// The walks from the two ends search this share of each record's squared
// 3D length.
constexpr double kCrossingRatio = 0.1;
// A cut keeps at least this share of the cut segment.
constexpr double kCutMargin = 0.0001;

// The segments of a record walked from one end: from `first` forwards (end
// 0) or from `last` - 1 backwards (end 1).
struct segment_walk {
    const velkor_edge *edge;
    bool backwards;
    int32_t count() const { return edge->last - edge->first; }
    int32_t at(int32_t n) const { return backwards ? edge->last - 1 - n : edge->first + n; }
    double length2(int32_t i) const { return dist2_3d(edge->points[i].xyz, edge->points[i + 1].xyz); }
    // The segment index handed to the cut: one more for a segment walked
    // backwards that is not the record's last one.
    int32_t cut_index(int32_t i) const { return backwards && i != edge->last - 1 ? i + 1 : i; }
};

// Line of a class marked on a touched side shared with another class, or -1.
int shared_touched_line(const velkor_face *face, const velkor_uv_point_class *a, const velkor_uv_point_class *b)
{
    for (int line = 0; line < kLineCount; ++line)
        if (field(a->flags, kClassLineShift[line]) && field(b->flags, kClassLineShift[line]) &&
            field(face->flags, kTouchedShift[line]))
            return line;
    return -1;
}

bool chords_cross(const velkor_edge *a, const velkor_edge *b)
{
    return segments_intersect_2d(a->points[a->first].uv, a->points[a->last].uv, b->points[b->first].uv,
                                 b->points[b->last].uv, 0.0) != 0;
}

// Joins the ends (i, a) and (j, b) when their records cross near them.
int try_join(velkor_face *face, int32_t i, int a, int32_t j, int b)
{
    velkor_edge *ei = velkor_face_edge(face, i), *ej = velkor_face_edge(face, j);
    velkor_session *session = session_of(face);
    const int32_t A = end_uv_id(ei, a), B = end_uv_id(ej, b);
    if (verbose(face, kReport)) velkor_info(session, " dgaf candidate found @%i : %i %i \n", face->number, A, B);
    if (!chords_cross(ei, ej)) return 0;
    if (verbose(face, kReport))
        velkor_info(session, " dgaf strong candidate found @%i : %i %i (%i %i - %i %i) \n", face->number, A, B, i, a,
                    j, b);
    int32_t k1 = 0, k2 = 0;
    double t1 = 0.0, t2 = 0.0;
    if (!velkor_edges_find_end_crossing(ei, a, ej, b, kCrossingRatio, &k1, &t1, &k2, &t2)) return 0;
    if (verbose(face, kReport))
        velkor_info(session, " dgaf found @%i : %i %i : %i %i %e - %i %i %e\n", face->number, A, B, a, k1, t1, b, k2, t2);
    velkor_edge_cut_at(ei, a, k1, t1);
    velkor_edge_cut_at(ej, b, k2, t2);
    if (merged(velkor_merge_uv_point_classes(face, A, B)) != 0) return kNoMemory;
    return merged(velkor_merge_point_classes(face->model, end_point_id(ei, a), end_point_id(ej, b)));
}

bool gap_curve(const velkor_edge *edge)
{
    return velkor_edge_live(edge) && !(edge->flags & VELKOR_EDGE_INTERNAL_POINT);
}

// Makes the model's seam records when it has none.
int create_seam_records(velkor_model *model)
{
    if (model->seam_points && model->seam_map) return 0;
    const int32_t n = std::max<int32_t>(1, model->face_count);
    if (!model->seam_points) {
        model->seam_points = static_cast<double *>(norvane_calloc(3 * static_cast<size_t>(n), sizeof(double)));
        if (!model->seam_points) return kNoMemory;
        model->seam_point_count = 0;
        model->seam_point_capacity = n;
    }
    if (!model->seam_map) {
        constexpr int32_t kSubBuckets = 2, kValuesPerKey = 2;
        model->seam_map = multimap_new_sized(n, n, kSubBuckets, kValuesPerKey);
        if (!model->seam_map) return kNoMemory;
    }
    return 0;
}

int add_seam_point(velkor_model *model, const double xyz[3], int32_t cad_edge_id)
{
    if (model->seam_point_count + 1 > model->seam_point_capacity) {
        const int32_t capacity = 2 * std::max<int32_t>(1, model->seam_point_capacity);
        void *grown = norvane_realloc(model->seam_points, 3 * static_cast<size_t>(capacity) * sizeof(double));
        if (!grown) return kNoMemory;
        model->seam_points = static_cast<double *>(grown);
        model->seam_point_capacity = capacity;
    }
    const int32_t number = model->seam_point_count + 1;
    std::copy(xyz, xyz + 3, model->seam_points + 3 * (number - 1));
    if (multimap_insert(model->seam_map, &cad_edge_id, &number) == 0) return kNoMemory;
    model->seam_point_count = number;
    if (velkor_verbose(model->session, kTrace))
        velkor_info(model->session, "Seam c3d !! : (%lf, %lf, %lf) -> %d\n", xyz[0], xyz[1], xyz[2], cad_edge_id);
    return 0;
}

}  // namespace

int velkor_edges_find_end_crossing(const velkor_edge *e1, int32_t a1, const velkor_edge *e2, int32_t a2,
                                   double ratio, int32_t *k1, double *t1, int32_t *k2, double *t2)
{
    const segment_walk w1{e1, a1 == 1}, w2{e2, a2 == 1};
    const double budget1 = ratio * e1->xyz_length * e1->xyz_length;
    const double budget2 = ratio * e2->xyz_length * e2->xyz_length;
    double s1 = 0.0, s2 = 0.0;
    for (int32_t n1 = 0; n1 < w1.count(); ++n1) {
        const int32_t i = w1.at(n1);
        for (int32_t n2 = 0; n2 < w2.count(); ++n2) {
            const int32_t j = w2.at(n2);
            const bool neighbours = e1 == e2 && std::abs(i - j) <= 1;
            if (!neighbours && segments_intersect_2d(e1->points[i].uv, e1->points[i + 1].uv, e2->points[j].uv,
                                                     e2->points[j + 1].uv, 0.0)) {
                if (k1) *k1 = w1.cut_index(i);
                if (k2) *k2 = w2.cut_index(j);
                if (t1) *t1 = 0.0;
                if (t2) *t2 = 0.0;
                return 1;
            }
            s2 += w2.length2(j);
            if (s2 >= budget2) break;
        }
        s1 += w1.length2(i);
        if (s1 >= budget1) return 0;
    }
    return 0;
}

int velkor_edge_cut_at(velkor_edge *edge, int32_t end, int32_t k, double t)
{
    if ((end != 0 && end != 1) || k < edge->first || k >= edge->last) return -1;
    const velkor_point a = edge->points[k], b = edge->points[k + 1];
    int32_t target = k;
    if (end == 0) {
        edge->first = k;
        t = std::min(t, 1.0 - kCutMargin);
    } else {
        edge->last = k + 1;
        target = k + 1;
        t = std::max(t, kCutMargin);
    }
    velkor_point &p = edge->points[target];
    p.t = a.t + t * (b.t - a.t);
    for (int c = 0; c < 2; ++c) p.uv[c] = a.uv[c] + t * (b.uv[c] - a.uv[c]);
    for (int c = 0; c < 3; ++c) p.xyz[c] = a.xyz[c] + t * (b.xyz[c] - a.xyz[c]);
    velkor_edge_compute_lengths(edge);
    return 0;
}

int velkor_face_fill_degenerate_gaps(velkor_face *face)
{
    if (!(face->flags & kTouchedFields) || face->edge_count == 0) return 0;
    velkor_face_filter_cmc(face, 0, nullptr, nullptr);
    // A class stays a candidate while it holds its single uv point (a join
    // merges it).
    auto alone = [face](const velkor_edge *edge, int end) -> const velkor_uv_point_class * {
        const velkor_uv_point_class *c = velkor_uv_point_class_of(face, end_uv_id(edge, end));
        return c && c->member_count == 1 ? c : nullptr;
    };
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *ei = velkor_face_edge(face, i);
        for (int a = 0; a < 2 && gap_curve(ei); ++a) {
            for (int32_t j = i; j < face->edge_count; ++j) {
                const velkor_uv_point_class *A = alone(ei, a);
                if (!A || !(A->flags & kClassLineMarks)) break;
                const velkor_edge *ej = velkor_face_edge(face, j);
                for (int b = 0; b < 2 && gap_curve(ej); ++b) {
                    if (j == i && b == a) continue;
                    const velkor_uv_point_class *B = alone(ej, b);
                    if (!B || !(A = alone(ei, a)) || shared_touched_line(face, A, B) < 0) continue;
                    const int status = try_join(face, i, a, j, b);
                    if (status != 0) return status;
                }
            }
        }
    }
    return 0;
}

int velkor_face_record_seam_points(velkor_face *face)
{
    if (topology_flag(face, VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY)) return 0;
    velkor_model *model = face->model;
    int status = create_seam_records(model);
    if (status != 0) return status;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *closing = velkor_face_edge(face, i);
        if (!velkor_edge_live(closing) || !(closing->flags & VELKOR_EDGE_CLOSING)) continue;
        for (int end = 0; end < 2; ++end) {
            const velkor_uv_point_class *end_class = velkor_uv_point_class_of(face, end_uv_id(closing, end));
            const velkor_uv_point_class *c = end_class ? velkor_uv_point_class_of(face, end_class->id) : nullptr;
            if (!c) continue;
            for (int32_t m = 0; m < c->edges->count; ++m) {
                const velkor_edge *other = velkor_edge_of(model, c->edges->data[m]);
                if (!velkor_edge_live(other) || (other->flags & VELKOR_EDGE_CLOSING)) continue;
                int32_t cad_edge_id = 0;
                if (!model->curve_original_ids ||
                    !int_map_find(model->curve_original_ids, other->initial_id, &cad_edge_id) || cad_edge_id == 0)
                    continue;
                status = add_seam_point(model, end_point(closing, end).xyz, cad_edge_id);
                if (status != 0) return status;
            }
        }
    }
    return 0;
}
