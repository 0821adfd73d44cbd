// One run of the line mesher: arc length unification of shared edges, the
// classic variant's wire integrals and wire arrays, discretization, thin
// strips, points near the CAD points of faces, intersection removal, even
// segment counts for full-quadrangle meshes, the validation statistics and
// the debug dumps of the boundary polylines.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/parallel.h"
#include "linemesh/dcm.h"
#include "linemesh/dcm_stage_internal.h"
#include "norvane/alloc.h"
#include "norvane/mesh.h"
#include "norvane/status.h"

namespace {

// Room for "<directory>/<stage>" and for the longest dump name after it
// (".wire.xyz." + a number of any 32-bit size + ".mesh").
constexpr size_t kNameMax = DCM_DEBUG_DIRECTORY_MAX + 64;

// The last entry of the cumulative support arc length is the length of the whole edge. An edge
// without a support table counts as 0.
double total_length(const dcm_face_edge *fe)
{
    return fe->support_count > 0 && fe->support_s_xyz ? fe->support_s_xyz[fe->support_count - 1] : 0.0;
}

// Gives all members of an edge group the same arc length, because split_group later cuts each
// member at the same L, which only hits the same place if their lengths agree. The longest member
// sets the length and the tables of the others are stretched to it. It assumes that each edge is
// still one single segment, so the runs call it only when context->run is 1.
int unify_edge_lengths(dcm_context *context)
{
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        for (int32_t e = 0; e < face->edge_count; ++e) {
            dcm_face_edge *fe = &face->edges[e];
            // The unified flag is set on all members at once, so a group reached again through
            // another face is skipped and not stretched a second time.
            if ((fe->flags & (DCM_EDGE_DEGENERATE | DCM_EDGE_LENGTH_UNIFIED)) || !fe->first_segment) continue;
            dcm_segment *first = fe->first_segment;
            // The reference: the longest member, the first one on ties.
            double Lmax = 0.0;
            // Members without a face edge have no support table here and take no part in the
            // choice.
            dcm_for_each_member(first, [&](dcm_segment *m) {
                if (m->face_edge && total_length(m->face_edge) > Lmax) Lmax = total_length(m->face_edge);
            });
            dcm_for_each_member(first, [&](dcm_segment *m) {
                dcm_face_edge *me = m->face_edge;
                if (!me) return;
                // The flag goes up before the early returns below, so members with nothing to
                // stretch also count as handled.
                me->flags |= DCM_EDGE_LENGTH_UNIFIED;
                if (!(Lmax > 0.0)) return;
                const double L = total_length(me);
                // An exact comparison is enough, since Lmax was copied from one of these very
                // values.
                if (L == Lmax) {
                    me->length_scale = 1.0;
                    return;
                }
                if (!(L > 0.0)) return;  // nothing to stretch
                // The scale is the member's own length over the common one, at most 1. With L = 8
                // and Lmax = 10 it is 0.8, and the table is multiplied by 1.25, so that an entry
                // of 4 becomes 5.
                me->length_scale = L / Lmax;
                for (int32_t k = 1; k < me->support_count; ++k) me->support_s_xyz[k] *= Lmax / L;
                if (me->first_segment) {
                    // Segment length and end point are set to Lmax itself and not to the scaled
                    // last table entry, which may differ by rounding. This treats the first
                    // segment as the whole edge.
                    me->first_segment->length = Lmax;
                    context->points[me->first_segment->point_b].s_xyz = Lmax;
                }
            });
        }
    }
    return NORVANE_STATUS_OK;
}

// Replaces the array by n zeros; the old contents are lost. A count of 0 or less leaves a null
// pointer and is no error.
int realloc_doubles(double **array, int32_t n)
{
    // The pointer is cleared right after the free, so a failed allocation leaves null behind and
    // not a dangling pointer.
    norvane_free(*array);
    *array = nullptr;
    if (n <= 0) return NORVANE_STATUS_OK;
    *array = static_cast<double *>(norvane_calloc(static_cast<size_t>(n), sizeof(double)));
    return *array ? NORVANE_STATUS_OK : NORVANE_STATUS_NOMEM;
}

// Builds for each wire the running integral of 1/h along its arc length by the trapezoidal rule, h
// being the prescribed size. The last entry is thus about the number of segments the sizes ask
// for. Over a length of 1 with sizes 0.1 and 0.2 at the ends, the step is 0.3 / (2 * 0.02) = 7.5,
// the mean of 10 and 5.
int wire_integrals(dcm_context *context)
{
    for (int32_t j = 0; j < context->wire_count; ++j) {
        dcm_wire *wire = &context->wires[j];
        const int32_t n = wire->size_count;
        if (n <= 0 || !wire->sizes) continue;
        // In the first run the sizes belong to the support vertices. Later they belong to the
        // chain points that wire_arrays stored at the end of the run before.
        const bool first_run = context->run == 1;
        const double *P = first_run ? wire->support_s_xyz : wire->point_s_xyz;
        // Later runs: the chain arrays of the previous run hold size_count entries.
        const int32_t available = first_run ? wire->support_count : n;
        // Each size needs a position of its own, so more sizes than positions is an error.
        if (!P || n > available) return NORVANE_STATUS_ERROR;
        // Both new arrays are complete before the old ones are freed, so running out of memory
        // leaves this wire's previous tables intact.
        double *positions = static_cast<double *>(norvane_malloc(static_cast<size_t>(n) * sizeof(double)));
        double *integral = static_cast<double *>(norvane_malloc(static_cast<size_t>(n) * sizeof(double)));
        if (!positions || !integral) {
            norvane_free(positions);
            norvane_free(integral);
            return NORVANE_STATUS_NOMEM;
        }
        const double *h = wire->sizes;
        integral[0] = 0.0;
        positions[0] = P[0];
        for (int32_t i = 1; i < n; ++i) {
            positions[i] = P[i];
            integral[i] = integral[i - 1];
            // A size of 0 stands for "not supplied", as wire_arrays fills it in. Such an interval
            // adds nothing to the integral, which also keeps the division below away from zero.
            if (h[i - 1] != 0.0 && h[i] != 0.0)
                integral[i] += (P[i] - P[i - 1]) * (h[i - 1] + h[i]) / (2.0 * h[i - 1] * h[i]);
        }
        norvane_free(wire->size_positions);
        norvane_free(wire->size_integral);
        wire->size_positions = positions;
        wire->size_integral = integral;
        wire->size_integral_count = n;
    }
    return NORVANE_STATUS_OK;
}

// Copies the final chain of each wire into flat arrays with one entry per point. point_s_xyz and
// sizes are what wire_integrals reads in the next run, so this has to follow the last step that
// changes the chains.
int wire_arrays(dcm_context *context)
{
    for (int32_t j = 0; j < context->wire_count; ++j) {
        dcm_wire *wire = &context->wires[j];
        const int32_t n = wire->point_count;
        int status = realloc_doubles(&wire->point_t, n);
        if (status == 0) status = realloc_doubles(&wire->point_s_xyz, n);
        if (status == 0) status = realloc_doubles(&wire->segment_lengths, n);
        // The sizes of the next run come per chain point: the array gets room
        // for them (the old values kept, new entries 0 until supplied).
        if (status == 0 && n > 0) {
            // Without a sizes array the stored count means nothing, so every entry is then treated
            // as new and zeroed.
            const int32_t old_count = wire->sizes ? wire->size_count : 0;
            void *block = norvane_realloc(wire->sizes, static_cast<size_t>(n) * sizeof(double));
            if (!block) {
                status = NORVANE_STATUS_NOMEM;
            } else {
                double *sizes = static_cast<double *>(block);
                for (int32_t i = std::max(old_count, 0); i < n; ++i) sizes[i] = 0.0;
                wire->sizes = sizes;
            }
        }
        if (status != 0) return status;
        // The size count now equals the point count, which wire_integrals relies on when it takes
        // size_count as the number of stored positions in later runs.
        wire->size_count = n;
        const dcm_segment *s = wire->first_segment;
        if (!s || n <= 0) continue;
        int32_t i = 0;
        const dcm_point *a = &context->points[s->point_a];
        wire->point_t[i] = a->t;
        wire->point_s_xyz[i] = a->s_xyz;
        // Entry i holds the length of the segment that ends at point i, so entry 0 has none.
        // dcm_gradate_wire reads it that way, pairing entry i with the sizes i - 1 and i.
        wire->segment_lengths[i] = 0.0;
        // The bound on i keeps the writes inside the arrays if the chain is longer than
        // point_count; with a shorter chain the remaining entries stay 0.
        for (; s && i + 1 < n; s = s->next) {
            const dcm_point *p = &context->points[s->point_a], *q = &context->points[s->point_b];
            ++i;
            wire->point_t[i] = q->t;
            wire->point_s_xyz[i] = q->s_xyz;
            // This is the straight distance between the two points, not the difference of their
            // arc lengths, which follows the curve.
            wire->segment_lengths[i] = std::sqrt((q->xyz[0] - p->xyz[0]) * (q->xyz[0] - p->xyz[0]) +
                                                 (q->xyz[1] - p->xyz[1]) * (q->xyz[1] - p->xyz[1]) +
                                                 (q->xyz[2] - p->xyz[2]) * (q->xyz[2] - p->xyz[2]));
        }
    }
    return NORVANE_STATUS_OK;
}

// Positive when p lies to the left of the direction from a to b: a = (0, 0), b = (1, 0), p = (0,
// 1) gives 0.5.
double signed_area(const double *a, const double *b, const double *p)
{
    return ((b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])) / 2.0;
}

// Splits segments whose chord would cut P off from the side of the curve it lies on. That is the
// case when P is to the right of the chord but not to the right of any support piece, so that it
// sits between the two. With A = (0, 0), B = (2, 0), a support vertex at (1, -1) and P = (1,
// -0.5), c is 0.5 and both pieces give +0.25, so the segment is split.
int refine_edge_at_point(dcm_face_edge *fe, const double P[2])
{
    const int32_t start = fe->point_count;
    for (dcm_segment *S = fe->first_segment; S;) {
        const double *A = dcm_segment_end_uv(S, 0), *B = dcm_segment_end_uv(S, 1);
        // This is signed_area(A, B, P) with the opposite sign: c is positive when P lies to the
        // right of the chord.
        const double c = ((A[0] * P[1] + B[1] * P[0] + B[0] * A[1]) - A[0] * B[1] - A[1] * P[0] - B[0] * P[1]) / 2.0;
        const double l2 = (B[1] - A[1]) * (B[1] - A[1]) + (B[0] - A[0]) * (B[0] - A[0]);
        // The limit grows with the squared chord length, as the area does, so the test does not
        // depend on the scale of uv. A point to the left of the chord, or practically on it, ends
        // the walk for the whole edge.
        if (c < 1e-12 * l2) return NORVANE_STATUS_OK;
        bool other_side = false;
        // Here c is not negative, so the product is negative just when P is to the right of a
        // support piece, the same side as for the chord. One such piece is enough to leave the
        // segment alone.
        for (int32_t k = S->support_first; k < S->support_last && !other_side; ++k)
            other_side = signed_area(fe->support_uv + 2 * k, fe->support_uv + 2 * (k + 1), P) * c < 0.0;
        // An edge whose points are prescribed (a given discretization or a
        // required point count) never gains one here.
        if (!other_side && !dcm_group_is_fixed(S, false)) {
            dcm_segment *created = nullptr;
            // The whole group is split, so the edges of neighbouring faces get the same point. A
            // segment flagged as zero length comes back with status 0 and no split.
            const int status = dcm_split_group(S, 0.5 * S->length, &created);
            if (status != 0) return status;
        }
        // After a split the next segment is the new far half, which is tested in turn and may be
        // halved again; the near half is not looked at a second time.
        S = S->next;
        // Bounds the repeated halving: an edge that starts with 2 points is left as soon as it has
        // 8.
        if (fe->point_count > start + 5) return NORVANE_STATUS_OK;
    }
    return NORVANE_STATUS_OK;
}

// Tests every CAD point of a face against every edge of that face that is not degenerate. Points
// added for one CAD point are already in the chain when the next one is tested.
int refine_at_face_points(dcm_context *context)
{
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        if (!face->face || face->edge_count <= 0) continue;
        int32_t count = 0;
        int status = norvane_cad_face_get_point_count(face->face, &count);
        if (status != 0) return status;
        // The CAD points are numbered from 1 to count.
        for (int32_t i = 1; i <= count; ++i) {
            norvane_cad_point *point = nullptr;
            double P[2] = {0.0, 0.0};
            status = norvane_cad_face_get_point(face->face, i, &point);
            if (status == 0) status = norvane_cad_point_get_uv(point, P);
            if (status != 0) return status;
            for (int32_t e = 0; e < face->edge_count; ++e) {
                dcm_face_edge *fe = &face->edges[e];
                // The refinement splits at half the length in space, which has no meaning for an
                // edge that is one point there.
                if (fe->flags & DCM_EDGE_DEGENERATE) continue;
                status = refine_edge_at_point(fe, P);
                if (status != 0) return status;
            }
        }
    }
    return NORVANE_STATUS_OK;
}

// A degenerated edge (one point in space, a stretch of the face's boundary
// in uv) has nothing to measure in space: its first segment is split in the
// middle of its uv arc length, the new point at the edge's point in space and
// with its ends' vertex number, so that the edge stays one point.
int split_degenerated_edge(dcm_face_edge *fe)
{
    dcm_segment *S = fe->first_segment;
    dcm_context *context = dcm_segment_context(S);
    // These are copies because the split reserves room in the point array, which may move it, and
    // because it makes S end at the new point.
    const dcm_point a = context->points[S->point_a], b = context->points[S->point_b];
    const int32_t lo = S->support_first, hi = S->support_last;
    // Checked before the split, so that an unusable support range leaves the chain as it was.
    if (!fe->support_s_uv || !fe->support_uv || !fe->support_t || lo < 0 || hi <= lo || hi >= fe->support_count)
        return NORVANE_STATUS_ERROR;
    dcm_segment *N = nullptr;
    // Only this edge is split, not its group. The arc length 0 gives a provisional point whose
    // position is overwritten below, and the last argument 0 keeps the vertex counter from
    // advancing.
    const int status = dcm_split_segment(S, S->direction, 0.0, &N, 0);
    if (status != 0) return status;
    // The support interval [k, k + 1] that holds the middle arc length.
    const double *s = fe->support_s_uv;
    // With support arc lengths 0, 1, 4 and a middle of 2, the search stops at k = 1 and the weight
    // is (2 - 1) / 3, a third of the way along that interval.
    const double middle = 0.5 * (a.s_uv + b.s_uv);
    int32_t k = lo;
    while (k + 1 < hi && s[k + 1] < middle) ++k;
    const double span = s[k + 1] - s[k];
    // An interval of zero length would divide by zero, so it takes its first end.
    const double w = span > 0.0 ? std::min(1.0, std::max(0.0, (middle - s[k]) / span)) : 0.0;
    dcm_point *p = &context->points[S->point_b];
    p->t = fe->support_t[k] + w * (fe->support_t[k + 1] - fe->support_t[k]);
    for (int c = 0; c < 2; ++c)
        p->uv[c] = fe->support_uv[2 * k + c] + w * (fe->support_uv[2 * (k + 1) + c] - fe->support_uv[2 * k + c]);
    p->s_uv = middle;
    for (int c = 0; c < 3; ++c) p->xyz[c] = a.xyz[c];
    p->s_xyz = a.s_xyz;
    // Replaces the number the split gave. The face vertex number from the split stays, so the
    // point is distinct in uv although it is the same vertex in space.
    p->vertex = a.vertex;
    // The point lies inside [k, k + 1], so both halves keep that interval and their ranges overlap
    // by it, as they do after an ordinary split.
    S->support_last = k + 1;
    N->support_first = k;
    N->support_last = hi;
    S->length = 0.0;
    N->length = 0.0;
    return NORVANE_STATUS_OK;
}

// An edge with n points has n - 1 segments, so an even point count means an odd number of segments
// and calls for one more. An edge with 4 points and 3 segments ends with 5 and 4.
int make_segment_counts_even(dcm_context *context)
{
    for (int32_t f = 0; f < context->face_count; ++f) {
        dcm_face *face = &context->faces[f];
        for (int32_t e = 0; e < face->edge_count; ++e) {
            dcm_face_edge *fe = &face->edges[e];
            if (!fe->first_segment || fe->point_count % 2 != 0) continue;
            if (fe->flags & DCM_EDGE_DEGENERATE) {
                const int status = split_degenerated_edge(fe);
                if (status != 0) return status;
                continue;
            }
            dcm_segment *created = nullptr;
            // The group split also raises the point counts of the other members, so a partner edge
            // that had the same count is already even when its own face comes up.
            const int status = dcm_split_group(fe->first_segment, 0.5 * fe->first_segment->length, &created);
            if (status != 0) return status;
        }
    }
    return NORVANE_STATUS_OK;
}

// ---- Statistics lines ------------------------------------------------------------

void int_line(dcm_context *context, const char *key, int32_t value)
{
    dcm_messagef(context, 0, "VALID.Tavor.dcm.%d.%s = %i\n", context->run, key, value);
}

void real_line(dcm_context *context, const char *key, double value)
{
    dcm_messagef(context, 0, "VALID.Tavor.dcm.%d.%s = %e\n", context->run, key, value);
}

// The per-face keys: templates whose leading "%s." is printed as it stands
// (they are arguments of the line format, never formats themselves).
const char *const kFaceNumberKey = "%s.face.number";
const char *const kBcPointKey = "%s.bc_point.count";
const char *const kThinSplitKey = "%s.thin_strip.split_point.count";
const char *const kSplitKey = "%s.split_point.count";
const char *const kDecimKey = "%s.decim_point.count";
const char *const kAcPointKey = "%s.ac_point.count";
const char *const kMaxDiffKey = "%s.max_diff_to_backmap";
const char *const kMinDiffKey = "%s.min_diff_to_backmap";
const char *const kAverageDiffKey = "%s.average_diff_to_backmap";

// The ratios of a face's segments (squared length over backmap value):
// the face's smallest and largest, and their sum and count.
struct face_ratios {
    // Only the sum and the count are returned, for the average; the extremes are stored in the
    // face itself.
    double sum;
    int32_t count;
};

// Writes to nothing but the given face, which is what allows several faces to be measured at the
// same time. A segment of length 2 with a backmap value of 4 has the ratio 4 / 4 = 1.
face_ratios measure_face(dcm_face *face)
{
    const dcm_context *context = face->context;
    double lo = HUGE_VAL, hi = 0.0, sum = 0.0;
    int32_t n = 0;
    for (int32_t i = 0; i < face->segment_count; ++i) {
        const dcm_segment *s = face->segments[i];
        // Removed segments no longer belong to the boundary, and a backmap value of 0 cannot be
        // divided by.
        if (!s || (s->flags & DCM_SEGMENT_REMOVED) || s->backmap_value == 0.0) continue;
        const double *a = context->points[s->point_a].xyz, *b = context->points[s->point_b].xyz;
        const double d2 = (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]);
        const double r = d2 / s->backmap_value;
        lo = std::min(lo, r);
        hi = std::max(hi, r);
        sum += r;
        ++n;
    }
    // A face with no measured segment keeps HUGE_VAL and 0 here, so it can never win the
    // comparisons in statistics.
    face->min_diff_to_backmap = lo;
    face->max_diff_to_backmap = hi;
    return {sum, n};
}

void face_lines(dcm_face *face, const face_ratios &ratios)
{
    dcm_context *context = face->context;
    if (!context->valid || context->verbose < 100) return;
    // The number comes from the position in context->faces, so the face must be an element of that
    // array and not a copy.
    const int32_t number = static_cast<int32_t>(face - context->faces) + 1;
    int_line(context, kFaceNumberKey, number);
    int_line(context, kBcPointKey, face->bc_point_count);
    int_line(context, kThinSplitKey, face->thin_strip_split_point_count);
    int_line(context, kSplitKey, face->split_point_count);
    int_line(context, kDecimKey, face->decim_point_count);
    int_line(context, kAcPointKey, face->uv_vertex_count);
    real_line(context, kMaxDiffKey, face->max_diff_to_backmap);
    real_line(context, kMinDiffKey, face->min_diff_to_backmap);
    real_line(context, kAverageDiffKey, ratios.count > 0 ? ratios.sum / ratios.count : 0.0);
}

int face_statistics(dcm_face *face)
{
    if (!face || !face->context) return NORVANE_STATUS_ERROR;
    // The argument is evaluated before the call, so the extremes that face_lines prints are
    // already stored. They are also stored when nothing is printed.
    face_lines(face, measure_face(face));
    return NORVANE_STATUS_OK;
}

// Faces measured at once: a fixed cut of the faces, at most this many chunks.
constexpr int32_t kMaxStatisticsChunks = 64;

// Worker for one range of faces. Each face writes its own record and its own ratios entry, so no
// lock is needed. An entry skipped for a missing context stays unset, but statistics returns an
// error at that face before reading it.
int measure_faces(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *context = static_cast<dcm_context *>(static_cast<void **>(argument)[0]);
    auto *ratios = static_cast<face_ratios *>(static_cast<void **>(argument)[1]);
    for (int32_t f = begin; f < end; ++f)
        if (context->faces[f].context) ratios[f] = measure_face(&context->faces[f]);
    return NORVANE_STATUS_OK;
}

int statistics(dcm_context *context)
{
    // On several threads the faces are measured first, each on its own; the
    // lines and the extremes then follow in face order.
    const int32_t faces = context->face_count;
    face_ratios *measured = nullptr;
    // Without this table the loop below measures each face itself, just before its lines.
    if (context->thread_count >= 2 && faces >= 2) {
        measured = static_cast<face_ratios *>(norvane_malloc(static_cast<size_t>(faces) * sizeof(face_ratios)));
        if (!measured) return NORVANE_STATUS_NOMEM;
        void *argument[2] = {context, measured};
        nv_parallel_ranges(context->thread_count, faces, nv_chunk_count(faces, 1, kMaxStatisticsChunks), measure_faces,
                           argument);
    }
    int32_t max_thin = 0, max_split = 0, max_decim = 0;
    // The comparisons below are strict, so the first face wins a tie, and face number 1 is
    // reported when every count is 0.
    int32_t thin_face = 0, split_face = 0, decim_face = 0, min_face = 0, max_face = 0;
    double min_diff = HUGE_VAL, max_diff = 0.0;
    for (int32_t f = 0; f < faces; ++f) {
        dcm_face *face = &context->faces[f];
        if (!face->context) {
            norvane_free(measured);
            return NORVANE_STATUS_ERROR;
        }
        face_lines(face, measured ? measured[f] : measure_face(face));
        if (face->thin_strip_split_point_count > max_thin) {
            max_thin = face->thin_strip_split_point_count;
            thin_face = f;
        }
        if (face->split_point_count > max_split) {
            max_split = face->split_point_count;
            split_face = f;
        }
        if (face->decim_point_count > max_decim) {
            max_decim = face->decim_point_count;
            decim_face = f;
        }
        if (face->min_diff_to_backmap < min_diff) {
            min_diff = face->min_diff_to_backmap;
            min_face = f;
        }
        if (face->max_diff_to_backmap > max_diff) {
            max_diff = face->max_diff_to_backmap;
            max_face = f;
        }
    }
    norvane_free(measured);
    if (context->valid) {
        int_line(context, "max_strip_split.count", max_thin);
        int_line(context, "max_strip_split.face.number", thin_face + 1);
        int_line(context, "max_split.count", max_split);
        int_line(context, "max_split.face.number", split_face + 1);
        int_line(context, "max_decim.count", max_decim);
        int_line(context, "max_decim.face.number", decim_face + 1);
        real_line(context, "min_diff_to_backmap", min_diff);
        int_line(context, "min_diff_to_backmap.face.number", min_face + 1);
        real_line(context, "max_diff_to_backmap", max_diff);
        int_line(context, "max_diff_to_backmap.face.number", max_face + 1);
    }
    return NORVANE_STATUS_OK;
}

// ---- Dumps -------------------------------------------------------------------------

// Writes "<prefix><suffix>" formatted with the number into name; -1 when it
// does not fit.
int dump_name(char (&name)[kNameMax], const char *prefix, const char *kind, int32_t number)
{
    // Prefix "out/ggg", kind "xyz" and number 7 give "out/ggg.xyz.00007.mesh".
    const int n = std::snprintf(name, sizeof name, "%s.%s.%05i.mesh", prefix, kind, number);
    // snprintf returns the length without the terminating zero, so a result equal to the buffer
    // size is already cut short.
    return (n < 0 || static_cast<size_t>(n) >= sizeof name) ? NORVANE_STATUS_ERROR : NORVANE_STATUS_OK;
}

// A chain of n segments has n + 1 points, and an empty chain has none.
int32_t chain_point_count(const dcm_segment *first)
{
    if (!first) return 0;
    int32_t n = 1;
    for (const dcm_segment *s = first; s; s = s->next) ++n;
    return n;
}

// Owns up to two meshes and deletes them on every way out of the dump functions, early error
// returns included. It must not be copied, since both copies would delete the same meshes.
// dump_wire leaves the second entry null.
struct mesh_pair {
    norvane_mesh *mesh[2] = {nullptr, nullptr};
    ~mesh_pair()
    {
        norvane_mesh_delete(mesh[0]);
        norvane_mesh_delete(mesh[1]);
    }
};

// Writes the boundary twice with the same numbering, once in space and once in uv with a third
// coordinate of 0. Each edge brings its own end points, so corners appear once per edge: four
// edges of 3 segments give 16 vertices and 12 edges.
int dump_face(dcm_context *context, const dcm_face *face, int32_t number, const char *prefix)
{
    int32_t vertices = 0, edges = 0;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const int32_t n = chain_point_count(face->edges[e].first_segment);
        vertices += n;
        if (n > 0) edges += n - 1;
    }
    mesh_pair meshes;
    for (int k = 0; k < 2; ++k) {
        meshes.mesh[k] = norvane_mesh_new_in_memory(context->context);
        if (!meshes.mesh[k]) return NORVANE_STATUS_NOMEM;
        int status = norvane_mesh_set_vertex_count(meshes.mesh[k], vertices);
        if (status == 0) status = norvane_mesh_set_edge_count(meshes.mesh[k], edges);
        if (status != 0) return status;
    }
    int32_t v = 0, edge_id = 0;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const dcm_face_edge *fe = &face->edges[e];
        if (!fe->first_segment) continue;
        auto add_point = [&](int32_t index) {
            const dcm_point *p = &context->points[index];
            const double *uv = dcm_point_face_uv(p);
            const double flat[3] = {uv[0], uv[1], 0.0};
            // Mesh vertices are numbered from 1, so the counter goes up before it is used.
            ++v;
            int status = norvane_mesh_set_vertex_coordinates(meshes.mesh[0], v, p->xyz);
            if (status == 0) status = norvane_mesh_set_vertex_coordinates(meshes.mesh[1], v, flat);
            return status;
        };
        int status = add_point(fe->first_segment->point_a);
        for (const dcm_segment *s = fe->first_segment; s && status == 0; s = s->next) {
            status = add_point(s->point_b);
            // The previous point of the same chain is always v - 1, because the points of one edge
            // are added without a gap.
            const int32_t ends[2] = {v - 1, v};
            ++edge_id;
            for (int k = 0; k < 2 && status == 0; ++k) {
                status = norvane_mesh_set_edge_vertices(meshes.mesh[k], edge_id, ends);
                if (status == 0) status = norvane_mesh_set_edge_tag(meshes.mesh[k], edge_id, fe->id);
            }
        }
        if (status != 0) return status;
    }
    char name[kNameMax];
    int status = dump_name(name, prefix, "xyz", number);
    if (status == 0) status = norvane_mesh_write_mesh(meshes.mesh[0], name);
    if (status == 0) status = dump_name(name, prefix, "uv", number);
    if (status == 0) status = norvane_mesh_write_mesh(meshes.mesh[1], name);
    return status;
}

// The counterpart of dump_face for a single chain, in space only. Edge v - 1 joins the vertices v
// - 1 and v, so one counter serves both numberings.
int dump_wire(dcm_context *context, const dcm_wire *wire, int32_t number, const char *prefix)
{
    const int32_t vertices = chain_point_count(wire->first_segment);
    mesh_pair meshes;
    meshes.mesh[0] = norvane_mesh_new_in_memory(context->context);
    if (!meshes.mesh[0]) return NORVANE_STATUS_NOMEM;
    norvane_mesh *mesh = meshes.mesh[0];
    int status = norvane_mesh_set_vertex_count(mesh, vertices);
    if (status == 0) status = norvane_mesh_set_edge_count(mesh, vertices > 0 ? vertices - 1 : 0);
    int32_t v = 0;
    if (status == 0 && wire->first_segment) {
        status = norvane_mesh_set_vertex_coordinates(mesh, ++v, context->points[wire->first_segment->point_a].xyz);
        for (const dcm_segment *s = wire->first_segment; s && status == 0; s = s->next) {
            status = norvane_mesh_set_vertex_coordinates(mesh, ++v, context->points[s->point_b].xyz);
            const int32_t ends[2] = {v - 1, v};
            if (status == 0) status = norvane_mesh_set_edge_vertices(mesh, v - 1, ends);
            if (status == 0) status = norvane_mesh_set_edge_tag(mesh, v - 1, wire->id);
        }
    }
    char name[kNameMax];
    if (status == 0) status = dump_name(name, prefix, "wire.xyz", number);
    if (status == 0) status = norvane_mesh_write_mesh(mesh, name);
    return status;
}

// The dump prefix: the debug directory followed by "/<stage>".
int dump_stage(dcm_context *context, const char *stage)
{
    char prefix[kNameMax];
    const int n = std::snprintf(prefix, sizeof prefix, "%s/%s", context->debug_directory, stage);
    // A cut path would send the files somewhere else, so it is an error.
    if (n < 0 || static_cast<size_t>(n) >= sizeof prefix) return NORVANE_STATUS_ERROR;
    return dcm_dump(context, prefix);
}

// dcm_run makes the segment counts even for this element type, while dcm_classic_run leaves out
// the intersection removal for it.
bool is_q11(const dcm_context *context) { return dcm_element_type_is(context, "q1.1"); }

}  // namespace

// ---- Steps --------------------------------------------------------------------------

int dcm_classic_unify_edge_lengths(dcm_context *context) { return context ? unify_edge_lengths(context) : -1; }
// Both names of a step lead to the same code; the variants differ in the steps their run functions
// call. A null context gives -1.
int dcm_unify_edge_lengths(dcm_context *context) { return context ? unify_edge_lengths(context) : -1; }
int dcm_classic_wire_integrals(dcm_context *context) { return context ? wire_integrals(context) : -1; }
int dcm_classic_wire_arrays(dcm_context *context) { return context ? wire_arrays(context) : -1; }
int dcm_refine_at_face_points(dcm_context *context) { return context ? refine_at_face_points(context) : -1; }
int dcm_make_segment_counts_even(dcm_context *context) { return context ? make_segment_counts_even(context) : -1; }
int dcm_classic_face_statistics(dcm_face *face) { return face_statistics(face); }
int dcm_face_statistics(dcm_face *face) { return face_statistics(face); }
int dcm_classic_statistics(dcm_context *context) { return context ? statistics(context) : -1; }
int dcm_statistics(dcm_context *context) { return context ? statistics(context) : -1; }

int dcm_run_lines(dcm_context *context)
{
    if (!context) return NORVANE_STATUS_ERROR;
    int_line(context, "shift.count", context->shift_count);
    int_line(context, "thin.count", context->thin_count);
    for (int32_t f = 0; f < context->face_count; ++f)
        if (context->faces[f].flags & DCM_FACE_REMAINING_INTERSECTION)
            int_line(context, "face_with_remaining_intersection", f + 1);
    return NORVANE_STATUS_OK;
}

int dcm_dump(dcm_context *context, const char *prefix)
{
    if (!context || !prefix) return NORVANE_STATUS_ERROR;
    for (int32_t f = 0; f < context->face_count; ++f) {
        const dcm_face *face = &context->faces[f];
        // A face without segments gets no file, but the numbers still follow the face order, so
        // the file names can have gaps.
        if (face->segment_count <= 0) continue;
        const int status = dump_face(context, face, f + 1, prefix);
        if (status != 0) return status;
    }
    for (int32_t j = 0; j < context->wire_count; ++j) {
        const int status = dump_wire(context, &context->wires[j], j + 1, prefix);
        if (status != 0) return status;
    }
    return NORVANE_STATUS_OK;
}

// ---- Runs ---------------------------------------------------------------------------

int dcm_classic_run(dcm_context *context)
{
    if (!context) return NORVANE_STATUS_ERROR;
    int status = 0;
    if (!(context->options & DCM_BUILT)) status = dcm_classic_build(context);
    // Later runs must not stretch again: the edges are divided by then, and the first segment
    // would wrongly get the length of the whole edge.
    if (status == 0 && context->run == 1) status = unify_edge_lengths(context);
    // The integrals come from the sizes as they stand at the start of the run, so they are made
    // anew before the discretization.
    if (status == 0) status = wire_integrals(context);
    if (status == 0) status = dcm_classic_discretize(context);
    if (status == 0 && context->optimize_thin_strips) status = dcm_classic_thin_strips(context);
    if (status == 0 && !is_q11(context)) status = dcm_classic_remove_intersections(context);
    if (status == 0) status = statistics(context);
    // Runs after the last step that moves or adds points, so that the arrays describe the final
    // chains.
    if (status == 0) status = wire_arrays(context);
    if (status == 0 && context->valid) status = dcm_run_lines(context);
    if (status != 0) return status;
    // Set only when every step has succeeded.
    context->options |= DCM_RUN_DONE;
    return NORVANE_STATUS_OK;
}

int dcm_run(dcm_context *context)
{
    if (!context) return NORVANE_STATUS_ERROR;
    // A stop asked during a step or between two ends the run with -1.
    const auto go_on = [context](int status) { return status == 0 && !dcm_interrupted(context); };
    int status = 0;
    if (context->run == 1) status = unify_edge_lengths(context);
    if (go_on(status)) status = dcm_discretize(context);
    // The dumps test the status alone, so they are still written when a stop has been asked but no
    // step has failed.
    if (status == 0 && context->debug) status = dump_stage(context, "ggg");
    if (go_on(status) && context->optimize_thin_strips) status = dcm_thin_strips(context);
    if (status == 0 && context->debug) status = dump_stage(context, "opt");
    // Comes before the intersection removal, so that the lines changed by the new points are
    // checked as well.
    if (go_on(status)) status = refine_at_face_points(context);
    if (go_on(status)) status = dcm_remove_intersections(context);
    // A step skipped because of a stop leaves the status at 0; without this test the incomplete
    // run would go on and be marked as done.
    if (status == 0 && context->stopped) status = NORVANE_STATUS_ERROR;
    // Has to follow the steps that insert points, since any of them could make a count odd again.
    if (status == 0 && is_q11(context)) status = make_segment_counts_even(context);
    if (status == 0 && context->debug) status = dump_stage(context, "test");
    if (status == 0) status = statistics(context);
    if (status == 0 && context->valid) status = dcm_run_lines(context);
    if (status != 0) return status;
    context->options |= DCM_RUN_DONE;
    return NORVANE_STATUS_OK;
}
