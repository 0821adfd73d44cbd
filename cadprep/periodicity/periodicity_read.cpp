// Reading the multiple periodicities of the input CAD into specification
// records: each is checked, its sides get the classes that tie
// specifications sharing a side, a repeat of an earlier one is dropped, and
// its transformation and inverse are found (given by the host, or a
// translation between the side boxes).
#include <algorithm>
#include <cmath>

#include "cadprep/periodicity/periodicity_internal.h"

namespace {

// Keys (and their buckets) of the working map of side occurrences, per
// declared specification of each kind.
constexpr int32_t kFaceOccurrenceKeys = 8;
constexpr int32_t kEdgeOccurrenceKeys = 6;
// Record slots beyond the declared count at the start.
constexpr int32_t kRecordReserve = 7;
// The conflict distance is this fraction of the model size.
constexpr double kConflictDistanceFraction = 1e-5;

// The texts of each kind.
struct spec_texts {
    const char *repeated_id;
    const char *shared_id;
    const char *empty_side;
};

const spec_texts kFaceTexts = {
    "Same face %d appears several times in the same group of periodicity\n",
    "intersection not allowed : face %d belongs to two groups of periodic face\n",
    "Wrong periodic specification : a group of periodic faces is empty\n",
};
const spec_texts kEdgeTexts = {
    "Same edge %d appears several times in the same group of periodicity\n",
    "edge %d belongs to two groups of periodic edge\n",
    "Wrong periodic specification : a group of periodic edges is empty\n",
};

// One specification as the CAD gives it; the id buffers go back to the CAD
// with the record.
struct cad_spec {
    int32_t *ids[2] = {nullptr, nullptr};
    int32_t count[2] = {0, 0};
    norvane_cad_transformation_function function = nullptr;
    void *data = nullptr;

    cad_spec() = default;
    cad_spec(const cad_spec &) = delete;
    cad_spec &operator=(const cad_spec &) = delete;
    ~cad_spec()
    {
        norvane_cad_free_generic_buffer(ids[0]);
        norvane_cad_free_generic_buffer(ids[1]);
    }
};

// Specification `index` (from 1) of the kind.  A side whose count is
// negative or whose list is missing is read as empty.
int fetch_spec(norvane_cad *cad, int32_t kind, int32_t index, cad_spec *spec)
{
    const int status =
        kind == PERIODICITY_FACE_SPEC
            ? norvane_cad_get_face_multiple_periodicity(cad, index, &spec->ids[0], &spec->count[0], &spec->ids[1],
                                                        &spec->count[1], &spec->function, &spec->data)
            : norvane_cad_get_edge_multiple_periodicity(cad, index, &spec->ids[0], &spec->count[0], &spec->ids[1],
                                                        &spec->count[1], &spec->function, &spec->data);
    for (int s = 0; s < 2; ++s)
        if (spec->count[s] < 0 || !spec->ids[s]) spec->count[s] = 0;
    return status;
}

int spec_count(norvane_cad *cad, int32_t kind, int32_t *n)
{
    return kind == PERIODICITY_FACE_SPEC ? norvane_cad_get_face_multiple_periodicity_count(cad, n)
                                         : norvane_cad_get_edge_multiple_periodicity_count(cad, n);
}

periodicity_record *records_of(periodicity_context *context, int32_t kind, int32_t *count)
{
    if (kind == PERIODICITY_FACE_SPEC) {
        if (count) *count = context->face_record_count;
        return context->face_records;
    }
    if (count) *count = context->edge_record_count;
    return context->edge_records;
}

// Enters the ids in the set in list order, each once; the first id met
// twice goes to *repeated (0 when none).  False when memory runs out.
bool fill_set(int_hash *set, const int32_t *ids, int32_t count, int32_t *repeated)
{
    *repeated = 0;
    bool found = false;
    for (int32_t i = 0; i < count; ++i) {
        if (int_hash_find(set, ids[i])) {
            if (!found) *repeated = ids[i];
            found = true;
        } else if (!int_hash_insert(set, ids[i])) {
            return false;
        }
    }
    return true;
}

// Refuses the record: `valid` 0.
int refuse(periodicity_record *record)
{
    record->valid = 0;
    return 0;
}

// The transformation and inverse of the record: a translation between the
// side boxes without a host function, else the host's function and its
// inverse.  0, 1 when the record is refused, -5.
int find_transformation(velkor_model *model, int32_t kind, const int32_t *ids1, int32_t count1, const int32_t *ids2,
                        int32_t count2, periodicity_record *record, norvane_cad_transformation_function function,
                        void *data)
{
    const auto boxes = kind == PERIODICITY_FACE_SPEC ? periodicity_face_translation : periodicity_edge_translation;
    double translation[3] = {0, 0, 0};
    if (boxes(model, ids1, count1, ids2, count2, record, translation, function ? 0 : 1) != 0) return 1;
    record->inverse = periodicity_affine_apply;
    record->inverse_data = static_cast<affine_transform *>(norvane_calloc(1, sizeof(affine_transform)));
    if (!record->inverse_data) return -5;
    if (function) {
        record->transform = function;
        record->transform_data = data;
        record->owns_transform_data = 0;
        return periodicity_invert_transform(model, function, data, record->inverse_data) == 0 ? 0 : 1;
    }
    auto *forward = static_cast<affine_transform *>(norvane_calloc(1, sizeof(affine_transform)));
    if (!forward) return -5;
    affine_transform_set_identity(forward);
    affine_transform_set_identity(record->inverse_data);
    forward->flags = record->inverse_data->flags = 0;
    for (int k = 0; k < 3; ++k) forward->translation[k] = record->inverse_data->centre[k] = translation[k];
    record->transform = periodicity_affine_apply;
    record->transform_data = forward;
    record->owns_transform_data = 1;
    return 0;
}

int store_spec(velkor_model *model, int32_t kind, const int32_t *ids1, int32_t count1, const int32_t *ids2,
               int32_t count2, int32_t record_index, multimap *side_occurrences, int32_t *repeat,
               norvane_cad_transformation_function function, void *data, int32_t *side_class_counter)
{
    periodicity_context *context = periodicity_of(model);
    if (!context || record_index < 0 || !repeat || !side_class_counter) return -1;
    const spec_texts &texts = kind == PERIODICITY_FACE_SPEC ? kFaceTexts : kEdgeTexts;
    const int32_t capacity = kind == PERIODICITY_FACE_SPEC ? context->face_record_capacity : context->edge_record_capacity;
    if (record_index >= capacity) {
        const int64_t doubled = std::max<int64_t>(2 * static_cast<int64_t>(capacity), record_index + 1);
        if (doubled > INT32_MAX) return -5;
        const int status = kind == PERIODICITY_FACE_SPEC
                               ? periodicity_resize_face_records(model, static_cast<int32_t>(doubled))
                               : periodicity_resize_edge_records(model, static_cast<int32_t>(doubled));
        if (status != 0) return status;
    }
    periodicity_record *record = records_of(context, kind, nullptr) + record_index;
    *record = periodicity_record{};
    record->valid = 1;
    record->side_count[0] = count1;
    record->side_count[1] = count2;
    record->side_ids[0] = int_hash_new(std::max(count1, 1), std::max(count1, 1));
    record->side_ids[1] = int_hash_new(std::max(count2, 1), std::max(count2, 1));
    if (!record->side_ids[0] || !record->side_ids[1]) return -5;

    // An empty side would leave its box infinite and its sets nothing to
    // map: refused.
    if (count1 == 0 || count2 == 0) {
        periodicity_note(model, kPeriodicityRefusalVerbosity, "%s", texts.empty_side);
        return refuse(record);
    }
    // Both sets are filled whole, so that a refused record still names all
    // its ids when it is reported.
    int32_t repeated[2] = {0, 0};
    if (!fill_set(record->side_ids[0], ids1, count1, &repeated[0]) ||
        !fill_set(record->side_ids[1], ids2, count2, &repeated[1]))
        return -5;
    for (int s = 0; s < 2; ++s)
        if (repeated[s]) {
            periodicity_note(model, kPeriodicityRefusalVerbosity, texts.repeated_id, repeated[s]);
            return refuse(record);
        }
    const int_hash *set1 = record->side_ids[0];
    for (int32_t i = 1; i <= set1->count; ++i)
        if (int_hash_find(record->side_ids[1], set1->keys[i])) {
            periodicity_note(model, kPeriodicityRefusalVerbosity, texts.shared_id, set1->keys[i]);
            return refuse(record);
        }

    *repeat = 0;
    if (record_index == 0) {
        record->side_class[0] = *side_class_counter + 1;
        record->side_class[1] = *side_class_counter + 2;
        *side_class_counter += 2;
    } else {
        const int status =
            periodicity_side_classes(model, kind, record->side_ids[0], count1, record->side_ids[1], count2,
                                     side_occurrences, repeat, &record->side_class[0], &record->side_class[1],
                                     side_class_counter);
        if (status != 0) return status;
        if (*repeat) {
            periodicity_record_clear(record);
            return 0;
        }
    }
    const int status = find_transformation(model, kind, ids1, count1, ids2, count2, record, function, data);
    if (status < 0) return status;
    return status == 1 ? refuse(record) : 0;
}

// Every id of both sides of an accepted record (index `record_index`) goes
// into the side occurrences.  0 or -5.
int enter_occurrences(multimap *side_occurrences, const cad_spec &spec, int32_t record_index)
{
    for (int s = 0; s < 2; ++s)
        for (int32_t i = 0; i < spec.count[s]; ++i) {
            const int32_t value[2] = {record_index, s + 1};
            if (!pair_multimap_insert(side_occurrences, &spec.ids[s][i], value)) return -5;
        }
    return 0;
}

// The pass that stores the records of one kind.
int store_specs(velkor_model *model, int32_t kind, int32_t n, multimap *side_occurrences)
{
    periodicity_context *context = periodicity_of(model);
    int32_t *count = kind == PERIODICITY_FACE_SPEC ? &context->face_record_count : &context->edge_record_count;
    int32_t *counter = kind == PERIODICITY_FACE_SPEC ? &context->face_side_class_count : &context->edge_side_class_count;
    for (int32_t i = 1; i <= n; ++i) {
        cad_spec spec;
        int status = fetch_spec(model->cad, kind, i, &spec);
        if (status != 0) return status;
        int32_t repeat = 0;
        const int32_t index = *count;
        status = kind == PERIODICITY_FACE_SPEC
                     ? periodicity_store_face_spec(model, spec.ids[0], spec.count[0], spec.ids[1], spec.count[1],
                                                   index, side_occurrences, &repeat, spec.function, spec.data, counter)
                     : periodicity_store_edge_spec(model, spec.ids[0], spec.count[0], spec.ids[1], spec.count[1],
                                                   index, side_occurrences, &repeat, spec.function, spec.data, counter);
        if (status != 0) {
            // The record holds what was made so far: counted, so that it is released.
            if (index < (kind == PERIODICITY_FACE_SPEC ? context->face_record_capacity : context->edge_record_capacity))
                ++*count;
            return status;
        }
        if (repeat) continue;
        ++*count;
        const periodicity_record &record = records_of(context, kind, nullptr)[index];
        if (kind == PERIODICITY_EDGE_SPEC)
            for (int s = 0; s < 2; ++s)
                for (int32_t k = 0; k < spec.count[s]; ++k)
                    if (!int_hash_insert(context->periodic_edge_ids, spec.ids[s][k])) return -5;
        // Only accepted records lend their sides: a refused one must
        // neither give its class nor make a later valid one a repeat.
        if (i < n && record.valid) {
            status = enter_occurrences(side_occurrences, spec, index);
            if (status != 0) return status;
        }
    }
    return 0;
}

// The first pass over the face specifications: every id into
// periodic_face_ids.
int collect_face_ids(velkor_model *model, int32_t n)
{
    periodicity_context *context = periodicity_of(model);
    for (int32_t i = 1; i <= n; ++i) {
        cad_spec spec;
        const int status = fetch_spec(model->cad, PERIODICITY_FACE_SPEC, i, &spec);
        if (status != 0) return status;
        for (int s = 0; s < 2; ++s)
            for (int32_t k = 0; k < spec.count[s]; ++k)
                if (!int_hash_insert(context->periodic_face_ids, spec.ids[s][k])) return -5;
    }
    return 0;
}

// face_index: the CAD id of every face of the CAD -> its position.
int build_face_index(velkor_model *model, int32_t face_count)
{
    periodicity_context *context = periodicity_of(model);
    // At least one bucket, so that specifications with empty lists only are
    // read (and refused) instead of failing; and no fewer buckets than
    // faces, so that filling it stays linear.
    const int32_t buckets = std::max({context->periodic_face_ids->count, face_count, 1});
    context->face_index = int_map_new(buckets, std::max(face_count, 1));
    if (!context->face_index) return -5;
    for (int32_t f = 1; f <= face_count; ++f) {
        norvane_cad_face *face = nullptr;
        int32_t id = 0;
        int status = norvane_cad_get_face(model->cad, f, &face);
        if (status == 0) status = norvane_cad_face_get_id(face, &id);
        if (status != 0) return status;
        if (!int_map_set(context->face_index, id, f)) return -5;
    }
    return 0;
}

int read_kind(velkor_model *model, int32_t kind, int32_t face_count)
{
    periodicity_context *context = periodicity_of(model);
    int32_t n = 0;
    int status = spec_count(model->cad, kind, &n);
    if (status != 0) return status;
    const bool faces = kind == PERIODICITY_FACE_SPEC;
    const int32_t declared = faces ? context->face_spec_declared : context->edge_spec_declared;
    const int32_t keys = std::max(1, (faces ? kFaceOccurrenceKeys : kEdgeOccurrenceKeys) * declared);
    multimap *side_occurrences = pair_multimap_new(keys, keys);
    if (faces) {
        context->face_side_class_count = 0;
        context->periodic_face_ids = int_hash_new(std::max(1, 2 * declared), std::max(1, 2 * declared));
        if (!context->periodic_face_ids) status = -5;
    } else {
        context->edge_side_class_count = 0;
        context->periodic_edge_ids = int_hash_new(std::max(1, declared), std::max(1, declared));
        if (!context->periodic_edge_ids) status = -5;
    }
    if (!side_occurrences) status = -5;
    if (status == 0)
        status = faces ? periodicity_resize_face_records(model, declared + kRecordReserve)
                       : periodicity_resize_edge_records(model, declared + kRecordReserve);
    if (status == 0 && faces) status = collect_face_ids(model, n);
    if (status == 0 && faces) status = build_face_index(model, face_count);
    if (status == 0) status = store_specs(model, kind, n, side_occurrences);
    multimap_free(side_occurrences);
    return status;
}

// Releases the records of both kinds with their arrays.
void release_records(periodicity_context *context, velkor_model *model)
{
    periodicity_free_face_records(model);
    periodicity_free_edge_records(model);
    norvane_free(context->face_records);
    norvane_free(context->edge_records);
    context->face_records = context->edge_records = nullptr;
    context->face_record_count = context->face_record_capacity = 0;
    context->edge_record_count = context->edge_record_capacity = 0;
}

}  // namespace

int periodicity_same_id_set(const int_hash *a, int32_t count, const int_hash *b)
{
    if (!a || !b || b->count != count || count > a->count) return 0;
    for (int32_t i = 1; i <= count; ++i)
        if (!int_hash_find(b, a->keys[i])) return 0;
    return 1;
}

int periodicity_side_classes(velkor_model *model, int32_t kind, const int_hash *set1, int32_t count1,
                             const int_hash *set2, int32_t count2, multimap *side_occurrences, int32_t *repeat,
                             int32_t *class1, int32_t *class2, int32_t *side_class_counter)
{
    periodicity_context *context = periodicity_of(model);
    if (!context || !side_occurrences) return -1;
    int32_t record_count = 0;
    const periodicity_record *records = records_of(context, kind, &record_count);
    const int_hash *sets[2] = {set1, set2};
    const int32_t counts[2] = {count1, count2};
    int32_t *classes[2] = {class1, class2};
    int32_t matched_record[2] = {-1, -1}, matched_side[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
        bool decided = false;
        for (int32_t i = 1; i <= sets[s]->count && !decided; ++i) {
            const int32_t id = sets[s]->keys[i];
            const int32_t row = key_index_find(side_occurrences->keys, &id);
            if (!row) break;
            for (int32_t v = 1; v <= multimap_count(side_occurrences, row) && !decided; ++v) {
                int32_t *value = nullptr;
                if (!pair_multimap_get(side_occurrences, row, v, &value)) return -1;
                const int32_t g = value[0], side = value[1];
                if (g < 0 || g >= record_count || (side != 1 && side != 2)) return -1;
                if (periodicity_same_id_set(sets[s], counts[s], records[g].side_ids[side - 1])) {
                    *classes[s] = records[g].side_class[side - 1];
                    matched_record[s] = g;
                    matched_side[s] = side;
                    decided = true;
                }
            }
        }
        if (!decided) *classes[s] = ++*side_class_counter;
    }
    *repeat = matched_record[0] >= 0 && matched_record[0] == matched_record[1] && matched_side[0] != matched_side[1];
    return 0;
}

int periodicity_store_face_spec(velkor_model *model, const int32_t *ids1, int32_t count1, const int32_t *ids2,
                                int32_t count2, int32_t record_index, multimap *side_occurrences, int32_t *repeat,
                                norvane_cad_transformation_function function, void *data,
                                int32_t *side_class_counter)
{
    return store_spec(model, PERIODICITY_FACE_SPEC, ids1, count1, ids2, count2, record_index, side_occurrences,
                      repeat, function, data, side_class_counter);
}

int periodicity_store_edge_spec(velkor_model *model, const int32_t *ids1, int32_t count1, const int32_t *ids2,
                                int32_t count2, int32_t record_index, multimap *side_occurrences, int32_t *repeat,
                                norvane_cad_transformation_function function, void *data,
                                int32_t *side_class_counter)
{
    return store_spec(model, PERIODICITY_EDGE_SPEC, ids1, count1, ids2, count2, record_index, side_occurrences,
                      repeat, function, data, side_class_counter);
}

int periodicity_read_input(velkor_model *model)
{
    if (!model) return -1;
    periodicity_context *context = periodicity_of(model);
    if (!context) return 0;
    // A second reading starts afresh.
    release_records(context, model);
    int_map_free(context->face_index);
    hash_free(context->periodic_face_ids);
    hash_free(context->periodic_edge_ids);
    context->face_index = nullptr;
    context->periodic_face_ids = context->periodic_edge_ids = nullptr;
    context->split_count = 0;
    context->tolerance_conflict_count = 0;
    const double conflict = std::trunc(model->size * kConflictDistanceFraction);
    context->conflict_distance = conflict >= 0 && conflict < INT32_MAX ? static_cast<int32_t>(conflict) : 0;
    int32_t face_count = 0;
    int status = norvane_cad_get_face_count(model->cad, &face_count);
    if (status == 0 && context->face_spec_declared != 0) status = read_kind(model, PERIODICITY_FACE_SPEC, face_count);
    if (status == 0 && context->edge_spec_declared != 0) status = read_kind(model, PERIODICITY_EDGE_SPEC, face_count);
    if (status != 0) release_records(context, model);
    return status;
}
