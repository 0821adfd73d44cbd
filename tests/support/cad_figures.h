// Figures of a CAD model read through the public CAD interface only (the
// faces, the CAD edge ids and how many handles use each, the CAD vertices,
// the support vertices per edge), and the pre-processor's output of a
// computed session: the CAD model the pre-processor built in the host's
// place, and the times the session kept.
#ifndef NORVANE_TESTS_SUPPORT_CAD_FIGURES_H
#define NORVANE_TESTS_SUPPORT_CAD_FIGURES_H

#include <cstdint>
#include <map>
#include <string>

#include "norvane/cad.h"
#include "norvane/tarnel.h"

namespace nvtest {

struct cad_figures {
    int32_t faces = 0;
    int32_t edge_ids = 0;           // distinct CAD edge ids
    int32_t vertices = 0;           // CAD vertices
    int32_t degenerated_ids = 0;    // edge ids all of whose handles are degenerated
    int32_t free_curves = 0;        // other ids used by one handle
    int32_t internal_curves = 0;    // of them, those whose handle is an internal curve
    int32_t nonmanifold_curves = 0; // other ids used by more than two handles
    int32_t used_twice = 0;         // other ids used by exactly two handles
    // Support vertices per non-degenerated edge id (its first handle).
    double points_mean = 0.0;
    int32_t points_max = 0;
    // Share of the non-degenerated edge ids used exactly twice.
    double share_used_twice() const
    {
        const int32_t n = free_curves + nonmanifold_curves + used_twice;
        return n > 0 ? double(used_twice) / n : 1.0;
    }
};

cad_figures figures_of(norvane_cad *cad);

// The CAD model the pre-processor handed to the meshing of a computed
// session, null when the host's model was meshed as given.  It stays the
// session's.
norvane_cad *preprocessed_cad(norvane_tarnel_session *session);
// The wall-clock time of the pre-processing step of the session's
// computation, in seconds.
double preprocessing_seconds(norvane_tarnel_session *session);

}  // namespace nvtest

#endif
