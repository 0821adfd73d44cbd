// The periodicity context of the model: its creation from the CAD's counts,
// the periodicity specification record arrays, the affine records, and its release.
#include <cstdarg>
#include <cstring>

#include "cadprep/periodicity/periodicity_internal.h"
#include "cadprep/periodicity/periodicity_recovery.h"

namespace {

// The largest value the table sizes derived from the counts may reach: the
// biggest of them is 8 x (face count + link capacity) keys.
constexpr int64_t kMaxTableSize = INT32_MAX / 8;

// Multiplier of the face count in the link capacity: the edge uses a face
// specification may bring.
constexpr int64_t kEdgeUsesPerFaceSpec = 5;

// The periodic tolerance as a fraction of the model size when the session
// gives none.
constexpr double kDefaultRelativeTolerance = 1e-5;
// The periodic split tolerance as a multiple of the nano tolerance (whose
// relative default is kDefaultRelativeTolerance too) when the session gives
// none.
constexpr double kSplitTolerancePerNano = 10.0;

// Changes the capacity to exactly n, up or down, and leaves the count to the caller. A size below
// 1 or below the count returns -1, so that live records, which own memory, are never cut off. The
// array may move, so pointers into it must be fetched again after a resize.
int resize_records(periodicity_record **records, int32_t count, int32_t *capacity, int32_t n)
{
    if (n < 1 || n < count) return -1;
    if (n == *capacity) return 0;
    void *grown = norvane_realloc(*records, static_cast<size_t>(n) * sizeof(periodicity_record));
    // The caller's pointer and capacity are written only once the reallocation has succeeded, so
    // -5 leaves both as they were.
    if (!grown) return -5;
    *records = static_cast<periodicity_record *>(grown);
    // Only the added tail is zeroed: growing from 4 to 10 clears slots 4 to 9 and keeps the first
    // four.
    if (n > *capacity) std::memset(*records + *capacity, 0, static_cast<size_t>(n - *capacity) * sizeof(periodicity_record));
    *capacity = n;
    return 0;
}

void clear_records(periodicity_record *records, int32_t count)
{
    for (int32_t i = 0; records && i < count; ++i) periodicity_record_clear(&records[i]);
}

}  // namespace

// True also guarantees a non-null model and session, which periodicity_note relies on.
bool periodicity_verbose(const velkor_model *model, int32_t level)
{
    return model && model->session && model->session->options.verbosity >= level;
}

// The absolute option wins over the relative one, and a value of zero or less counts as not given.
// With neither set, a model of size 200 gets 1e-5 * 200 = 0.002.
double periodicity_tolerance(const velkor_model *model)
{
    if (!model) return 0.0;
    const velkor_options *options = model->session ? &model->session->options : nullptr;
    if (options && options->periodic_tolerance > 0) return options->periodic_tolerance;
    const double relative =
        options && options->periodic_tolerance_relative > 0 ? options->periodic_tolerance_relative : kDefaultRelativeTolerance;
    return relative * model->size;
}

// A split tolerance given by the session, absolute or relative, is used as it stands; only the
// fallback from the nano tolerance is multiplied by ten. With no option set, a size of 200 gives a
// nano tolerance of 0.002 and a result of 0.02.
double periodicity_split_tolerance(const velkor_model *model)
{
    if (!model) return 0.0;
    const velkor_options *options = model->session ? &model->session->options : nullptr;
    if (options && options->periodic_split_tolerance > 0) return options->periodic_split_tolerance;
    if (options && options->periodic_split_tolerance_relative > 0)
        return options->periodic_split_tolerance_relative * model->size;
    const double nano = options && options->nano_tolerance > 0 ? options->nano_tolerance
                        : options && options->nano_tolerance_relative > 0
                            ? options->nano_tolerance_relative * model->size
                            : kDefaultRelativeTolerance * model->size;
    return kSplitTolerancePerNano * nano;
}

void periodicity_note(const velkor_model *model, int32_t level, const char *format, ...)
{
    if (!periodicity_verbose(model, level)) return;
    va_list args;
    va_start(args, format);
    velkor_vinfo(model->session, format, args);
    va_end(args);
}

// Appends to out without emptying it first. A null map counts as having no values, so false means
// only that a push failed, and out may then hold part of the values.
bool periodicity_multimap_values(multimap *map, int32_t key, periodicity_scratch<int32_t> *out)
{
    if (!map) return true;
    multimap_iter it{map, 0, 0, 0};
    multimap_iter_begin(&it, &key);
    // Entry 0 ends the chain. Values lie value_width apart, and just the first integer of each is
    // taken.
    for (int32_t e = multimap_iter_next(&it); e; e = multimap_iter_next(&it))
        if (!out->push(map->values[static_cast<size_t>(e) * map->value_width])) return false;
    return true;
}

// ---- Affine records ---------------------------------------------------------------

int periodicity_affine_apply(const double in[3], double out[3], void *data)
{
    const affine_transform *a = static_cast<const affine_transform *>(data);
    // The input is read in full before out is written, so both may be the same array.
    const double d[3] = {in[0] - a->centre[0], in[1] - a->centre[1], in[2] - a->centre[2]};
    double image[3];
    for (int i = 0; i < 3; ++i)
        image[i] = a->rotation[3 * i] * d[0] + a->rotation[3 * i + 1] * d[1] + a->rotation[3 * i + 2] * d[2] +
                   a->translation[i];
    for (int i = 0; i < 3; ++i) out[i] = image[i];
    return 0;
}

int affine_transform_set_identity(affine_transform *record)
{
    *record = affine_transform{};
    // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix.
    record->rotation[0] = record->rotation[4] = record->rotation[8] = 1.0;
    record->flags = AFFINE_TRANSFORM_IDENTITY;
    return 0;
}

// ---- Context --------------------------------------------------------------------------

int periodicity_new(velkor_model *model)
{
    if (!model || !model->cad) return -1;
    // Any earlier context goes first, so it is lost even when a later step fails or the new counts
    // are zero.
    periodicity_free(model);
    int32_t faces = 0, edges = 0;
    int status = norvane_cad_get_face_multiple_periodicity_count(model->cad, &faces);
    if (status == 0) status = norvane_cad_get_edge_multiple_periodicity_count(model->cad, &edges);
    if (status != 0) return status;
    // Without multiple periodicities the call succeeds but creates no context, so success does not
    // imply that one exists.
    if (faces == 0 && edges == 0) return 0;
    // The 64-bit constant makes this arithmetic 64-bit, so large counts cannot overflow before the
    // check below. With 2 faces and 3 edges the capacity is 3 + 5 * 2 = 13, and the checked sum is
    // 15.
    const int64_t link_capacity = edges + kEdgeUsesPerFaceSpec * faces;
    if (faces < 0 || edges < 0 || faces + link_capacity > kMaxTableSize) {
        velkor_error(model->session,
                     "Unable to size the periodicity tables for %d face and %d edge multiple periodicities\n",
                     faces, edges);
        return -1;
    }
    auto *context = static_cast<periodicity_context *>(norvane_calloc(1, sizeof(periodicity_context)));
    if (!context) return -5;
    context->face_spec_declared = faces;
    context->edge_spec_declared = edges;
    // The narrowing is lossless: the check above bounds the sum, and faces is not negative.
    context->link_capacity = static_cast<int32_t>(link_capacity);
    model->periodicity = context;
    return 0;
}

// The context must stay attached to the model until the end, because the record helpers called
// here look it up through the model.
void periodicity_free(velkor_model *model)
{
    periodicity_context *context = periodicity_of(model);
    if (!context) return;
    periodicity_free_tables(model);
    // What the workspace holds is released before the workspace itself.
    if (context->workspace) periodicity_free_recovery_state(context->workspace);
    norvane_free(context->workspace);
    int_map_free(context->face_index);
    hash_free(context->periodic_face_ids);
    multimap_free(context->edge_pieces);
    hash_free(context->periodic_edge_ids);
    multimap_free(context->split_pieces);
    int_map_free(context->split_origin);
    // The records' own memory goes before the array that holds them; the reverse order would read
    // freed records. The same holds for the face records below.
    periodicity_free_edge_records(model);
    norvane_free(context->edge_records);
    periodicity_free_face_records(model);
    norvane_free(context->face_records);
    norvane_free(context->association_distances);
    norvane_free(context);
    model->periodicity = nullptr;
}

// ---- Records ----------------------------------------------------------------------------

int periodicity_resize_face_records(velkor_model *model, int32_t n)
{
    periodicity_context *c = periodicity_of(model);
    return c ? resize_records(&c->face_records, c->face_record_count, &c->face_record_capacity, n) : -1;
}

int periodicity_resize_edge_records(velkor_model *model, int32_t n)
{
    periodicity_context *c = periodicity_of(model);
    return c ? resize_records(&c->edge_records, c->edge_record_count, &c->edge_record_capacity, n) : -1;
}

// Empties the records but keeps the array, its capacity and the count.
void periodicity_free_face_records(velkor_model *model)
{
    if (periodicity_context *c = periodicity_of(model)) clear_records(c->face_records, c->face_record_count);
}

void periodicity_free_edge_records(velkor_model *model)
{
    if (periodicity_context *c = periodicity_of(model)) clear_records(c->edge_records, c->edge_record_count);
}

// The side tables and the inverse data are released unconditionally, so a record must not share
// them with another.
void periodicity_record_clear(periodicity_record *record)
{
    if (!record) return;
    hash_free(record->side_ids[0]);
    hash_free(record->side_ids[1]);
    norvane_free(record->inverse_data);
    // Transform data is released only when the record owns it; otherwise its owner must outlive
    // the record's use of it. The flag has to be tested before the reset below wipes it.
    if (record->owns_transform_data) norvane_free(record->transform_data);
    *record = periodicity_record{};
}
