// Geometric size records of the host's per-face and per-edge size maps.
#include "process/geometric_size.h"

#include <cmath>
#include <limits>

namespace {

// The factor pi / 180 below turns the record's angle from degrees into the radians that std::sin
// and std::cos take.
const double pi = 3.141592653589793;

}  // namespace

void geometric_size_record_normalise(geometric_size_record *record, int status)
{
    const double infinity = std::numeric_limits<double>::infinity();
    if (status != 0) {
        // The callback may have written some fields before it failed, so each one is overwritten
        // and nothing it left behind survives.
        record->min_size = 0.0;
        record->chordal_error = 0.0;
        record->angle = 0.0;
        record->max_size = infinity;
        record->chord_factor = 2.0;
        record->sagitta_factor = 1.0;
        return;
    }
    if (record->min_size <= 0.0) record->min_size = 0.0;
    if (record->max_size <= 0.0) record->max_size = infinity;
    // Comes after both bounds are cleaned: min 5 with max 2 gives 2 and 2, while a max of 0 is
    // already infinite and cannot pull the minimum down.
    if (record->min_size > record->max_size) record->min_size = record->max_size;
    if (record->angle <= 0.0) {
        record->angle = 0.0;
        record->chord_factor = 2.0;
        record->sagitta_factor = 1.0;
    } else {
        const double radians = record->angle * pi / 180.0;
        // At 30 degrees the factors are 1 and about 0.134; the 2 and 1 used without an angle are
        // the values at 90 degrees.
        record->chord_factor = 2.0 * std::sin(radians);
        record->sagitta_factor = 1.0 - std::cos(radians);
    }
    if (record->chordal_error <= 0.0) record->chordal_error = 0.0;
}

int geometric_size_record_fill(geometric_size_record *record, norvane_sizemap_geometric_function function,
                               void *user_data, int32_t id)
{
    const int status = function(id, &record->angle, &record->chordal_error, &record->min_size, &record->max_size,
                                user_data);
    geometric_size_record_normalise(record, status);
    return status;
}
