// Geometric size settings of one CAD face, edge or wire, as the host's
// geometric size maps (kinds 5 and 6) give them.  Both meshing paths fill
// and normalise them the same way.
#ifndef NORVANE_PROCESS_GEOMETRIC_SIZE_H
#define NORVANE_PROCESS_GEOMETRIC_SIZE_H

#include <cstdint>

#include "norvane/sizemap.h"
#include "norvane/tarnel.h"

struct geometric_size_record {
    double chordal_error;
    double angle;           // degrees
    double chord_factor;    // 2 sin angle
    double sagitta_factor;  // 1 - cos angle
    double min_size;
    double max_size;
};

// Normalises a record after its callback returned `status`: a failure leaves
// no bound (min 0, max +inf, angle and chordal error 0, factors 2 and 1);
// otherwise non-positive bounds become 0 and +inf, a minimum above the
// maximum becomes the maximum, a non-positive angle becomes 0 (factors 2 and
// 1) and a non-positive chordal error 0.
void geometric_size_record_normalise(geometric_size_record *record, int status);

// Asks the geometric callback `function` (kind 5 or 6) for entity `id` and
// normalises the record with its status; the status is returned.
int geometric_size_record_fill(geometric_size_record *record,
                                                  norvane_sizemap_geometric_function function, void *user_data,
                                                  int32_t id);

#endif
