// Periodicity transformations: the side boxes of a specification and the
// translation between them, and the inversion, composition and comparison of
// transformations.  A transformation is only ever evaluated, at the origin
// and the three unit points, so that a host function and an affine record
// are handled alike.
#include <cmath>

#include "cadprep/periodicity/periodicity_internal.h"
#include "common/geom.h"
#include "common/vec3.h"

namespace {

// The origin and the three unit points.
constexpr double kProbe[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// The moves of the two box corners may differ by this fraction of the
// diagonal of side 2's box for a translation.
constexpr double kTranslationMismatch = 0.01;

// The images of the unit vectors must have a length within this of 1.
constexpr double kIsometryTolerance = 0.15;

// images[k] = T(p_k); false when a call fails.
bool probe(norvane_cad_transformation_function function, void *data, const double in[4][3], double out[4][3])
{
    // Stops at the first failing call, so out is then only partly filled and callers must give up
    // on false.
    for (int k = 0; k < 4; ++k)
        if (function(in[k], out[k], data) != 0) return false;
    return true;
}

// The data pointer is cast only once the function is known to be periodicity_affine_apply, since
// the data of a host function has an unknown layout. A host function that happens to be the
// identity is not recognised here and goes through the probes.
bool is_identity(norvane_cad_transformation_function function, const void *data)
{
    return function == periodicity_affine_apply && data &&
           (static_cast<const affine_transform *>(data)->flags & AFFINE_TRANSFORM_IDENTITY);
}

// Starts each box inverted, so the first point or box passed to widen replaces both bounds. A side
// that receives nothing keeps its infinite corners.
void reset_boxes(periodicity_record *record)
{
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 3; ++k) {
            record->side_max[s][k] = -HUGE_VAL;
            record->side_min[s][k] = HUGE_VAL;
        }
}

void widen(periodicity_record *record, int side, const double lo[3], const double hi[3])
{
    for (int k = 0; k < 3; ++k) {
        // fmin and fmax return the other operand when one is NaN, so a NaN coordinate leaves the
        // bound as it was.
        record->side_min[side][k] = std::fmin(record->side_min[side][k], lo[k]);
        record->side_max[side][k] = std::fmax(record->side_max[side][k], hi[k]);
    }
}

// The boxes stay in the record either way. Without want_translation the result is 0 even when a
// side is empty, because only the translation step tests the boxes.
int finish(velkor_model *model, const periodicity_record *record, double translation[3], int want_translation)
{
    return want_translation ? periodicity_box_translation(model, record, translation) : 0;
}

}  // namespace

// Compares how far the maximum and the minimum corner move from side 1 to side 2 and returns their
// mean. Along one axis, boxes 0..1 and 10..11.01 give moves of 10.01 and 10; the mismatch 0.01 is
// within 1% of the diagonal 1.01, so the translation is 10.005.
int periodicity_box_translation(velkor_model *model, const periodicity_record *record, double translation[3])
{
    double dmax[3], dmin[3], diagonal[3], mismatch[3];
    vec3_sub(record->side_max[1], record->side_max[0], dmax);
    vec3_sub(record->side_min[1], record->side_min[0], dmin);
    vec3_sub(record->side_max[1], record->side_min[1], diagonal);
    vec3_sub(dmax, dmin, mismatch);
    const double diag = vec3_norm(diagonal);
    // Written so that a box left empty (infinite corners, NaN moves) finds
    // no translation.
    if (!(diag > 0) || !std::isfinite(diag) || !(vec3_norm(mismatch) <= diag * kTranslationMismatch)) {
        periodicity_note(model, kPeriodicityRefusalVerbosity,
                         "Wrong periodic specification : cannot find any translation\n");
        return -1;
    }
    for (int k = 0; k < 3; ++k) translation[k] = (dmax[k] + dmin[k]) / 2;
    return 0;
}

int periodicity_face_translation(velkor_model *model, const int32_t *ids1, int32_t count1, const int32_t *ids2,
                                 int32_t count2, periodicity_record *record, double translation[3],
                                 int want_translation)
{
    const periodicity_context *context = periodicity_of(model);
    if (!context || !context->face_index) return -1;
    reset_boxes(record);
    const int32_t *ids[2] = {ids1, ids2};
    const int32_t counts[2] = {count1, count2};
    for (int s = 0; s < 2; ++s)
        for (int32_t i = 0; i < counts[s]; ++i) {
            int32_t number = 0;
            // One unknown face id fails the whole call, with the record's boxes already reset and
            // perhaps partly widened. The index gives numbers from 1, hence number - 1 below.
            if (!int_map_find(context->face_index, ids[s][i], &number)) return -1;
            const velkor_face *face = velkor_model_face(model, number - 1);
            if (!face) return -1;
            widen(record, s, face->box_min, face->box_max);
        }
    return finish(model, record, translation, want_translation);
}

// The id lists in the arguments are ignored: the sides come from record->side_ids, which must be
// filled before the call. An id that no edge carries is not reported by itself.
int periodicity_edge_translation(velkor_model *model, const int32_t *, int32_t, const int32_t *, int32_t,
                                 periodicity_record *record, double translation[3], int want_translation)
{
    reset_boxes(record);
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        // An edge reached through several faces is widened again without effect, as taking a
        // minimum or maximum twice changes nothing.
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            int32_t id = 0;
            if (!edge || !edge->cad_edge || norvane_cad_edge_get_id(edge->cad_edge, &id) != 0) continue;
            // Both sides are tested for each edge, so an id listed on both widens both boxes.
            for (int s = 0; s < 2; ++s) {
                if (!int_hash_find(record->side_ids[s], id)) continue;
                for (int32_t p = edge->first; p <= edge->last; ++p)
                    widen(record, s, edge->points[p].xyz, edge->points[p].xyz);
            }
        }
    }
    return finish(model, record, translation, want_translation);
}

int periodicity_invert_transform(velkor_model *model, norvane_cad_transformation_function function, void *data,
                                 affine_transform *out)
{
    if (!function) return -1;
    if (is_identity(function, data)) return affine_transform_set_identity(out);
    double q[4][3];
    if (!probe(function, data, kProbe, q)) return -1;
    double A[9];
    // T(unit k) - T(origin) removes the translation and leaves column k of the linear part.
    // Lengths from 0.85 to 1.15 pass and are scaled to 1; k = 2 fills A[1], A[4] and A[7], as A is
    // stored by rows.
    for (int k = 1; k <= 3; ++k) {
        double e[3];
        vec3_sub(q[k], q[0], e);
        const double length = vec3_norm(e);
        if (!(length >= 1 - kIsometryTolerance && length <= 1 + kIsometryTolerance)) {
            periodicity_note(model, kPeriodicityRefusalVerbosity, "Non enought isometric transformation\n");
            return -1;
        }
        for (int i = 0; i < 3; ++i) A[3 * i + (k - 1)] = e[i] / length;
    }
    double B[9];
    // Solving A x = unit vector k gives column k of the inverse. The transpose would not do,
    // because the angles between the columns of A are never checked.
    for (int k = 0; k < 3; ++k) {
        const double unit[3] = {k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0};
        double column[3];
        const double det = solve_3x3(A, unit, column);
        if (det == 0 || !std::isfinite(det)) return -1;
        for (int i = 0; i < 3; ++i) B[3 * i + k] = column[i];
    }
    *out = affine_transform{};
    for (int i = 0; i < 9; ++i) out->rotation[i] = B[i];
    for (int i = 0; i < 3; ++i) out->centre[i] = q[0][i];
    return 0;
}

// Applies function1 first and function2 to its images. Shifts of 1 and then 2 along x take the
// origin to 1 and then 3, which becomes the translation.
int periodicity_compose_transforms(norvane_cad_transformation_function function1, void *data1,
                                   norvane_cad_transformation_function function2, void *data2,
                                   affine_transform *out)
{
    if (!function1 || !function2) return -1;
    if (is_identity(function1, data1) && is_identity(function2, data2)) return affine_transform_set_identity(out);
    double a[4][3], b[4][3];
    if (!probe(function1, data1, kProbe, a) || !probe(function2, data2, a, b)) return -1;
    double R[9];
    for (int k = 1; k <= 3; ++k) {
        double v[3];
        vec3_sub(b[k], b[0], v);
        const double length = vec3_norm(v);
        // Any finite positive length is accepted, unlike in the inversion, but the columns are
        // still normalised, so a uniform scale of 2 does not survive in the result.
        if (!(length > 0) || !std::isfinite(length)) return -1;
        for (int i = 0; i < 3; ++i) R[3 * i + (k - 1)] = v[i] / length;
    }
    // Every evaluation is done: out may be data2.
    *out = affine_transform{};
    for (int i = 0; i < 9; ++i) out->rotation[i] = R[i];
    for (int i = 0; i < 3; ++i) out->translation[i] = b[0][i];
    return 0;
}

// Returns 0 when the linear parts agree, 1 when they differ and -1 when a function is null or
// fails. Subtracting the image of the origin drops the translations, so shifts by 5 and by 9
// compare as equal.
int periodicity_same_linear_part(norvane_cad_transformation_function function1, void *data1,
                                 norvane_cad_transformation_function function2, void *data2, double tolerance)
{
    double a[4][3], b[4][3];
    if (!function1 || !function2 || !probe(function1, data1, kProbe, a) || !probe(function2, data2, kProbe, b))
        return -1;
    for (int k = 1; k <= 3; ++k) {
        double ea[3], eb[3];
        vec3_sub(a[k], a[0], ea);
        vec3_sub(b[k], b[0], eb);
        // The negated test makes a NaN distance count as a difference.
        if (!(vec3_dist2(ea, eb) <= tolerance)) return 1;
    }
    return 0;
}
