// What the sources of the periodicity stage share: the verbosity levels of
// their lines, the gated information line, a scratch array, and the walks
// over the records of a specification side.
#ifndef NORVANE_CADPREP_PERIODICITY_INTERNAL_H
#define NORVANE_CADPREP_PERIODICITY_INTERNAL_H

#include <cstdint>

#include "cadprep/periodicity/periodicity.h"
#include "norvane/alloc.h"
#include "suite/nv_memory.h"

// Verbosity levels of the stage's lines.
constexpr int32_t kPeriodicityWarningVerbosity = 5;   // the cyclic edge warning
constexpr int32_t kPeriodicityReportVerbosity = 10;   // counts and report lines
constexpr int32_t kPeriodicityRefusalVerbosity = 20;  // refusals and diagnostics
constexpr int32_t kPeriodicityTraceVerbosity = 100;   // per-item traces

// 1 when the model's session sends lines of that level.
bool periodicity_verbose(const velkor_model *model, int32_t level);

// An information line at `level` or more (velkor_info).
void periodicity_note(const velkor_model *model, int32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The absolute periodic tolerance: the session's, or when it was not
// computed yet its relative form (default 1e-5) times the model size.
double periodicity_tolerance(const velkor_model *model);
// The absolute periodic split tolerance: the session's, or when it was not
// computed yet its relative form times the model size, by default 10 times
// the nano tolerance.
double periodicity_split_tolerance(const velkor_model *model);

// The model's periodicity context (null without one).
inline periodicity_context *periodicity_of(const velkor_model *model) { return model ? model->periodicity : nullptr; }

// A growable array of plain records (the suite's nv_array), released when
// it goes out of scope.
template <class T>
struct periodicity_scratch : nv_array<T> {
    periodicity_scratch() : nv_array<T>{nullptr, 0, 0} {}
    periodicity_scratch(const periodicity_scratch &) = delete;
    periodicity_scratch &operator=(const periodicity_scratch &) = delete;
    ~periodicity_scratch() { nv_array_free(this); }

    // Room for n records; false when memory runs out (nothing changed).
    bool reserve(int32_t n) { return nv_array_reserve(this, n); }
    // Appends a copy; false when memory runs out (nothing changed).
    bool push(const T &value) { return nv_array_push(this, value); }
    T &operator[](int32_t i) { return this->items[i]; }
    const T &operator[](int32_t i) const { return this->items[i]; }
};

// The values of one key of a one-integer multimap, in iteration order,
// appended to `out`; false when memory runs out.
bool periodicity_multimap_values(multimap *map, int32_t key, periodicity_scratch<int32_t> *out);

#endif
