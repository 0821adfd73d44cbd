// What a CAD model answers about its periodicities, as the tests read it
// back from an output model.
#ifndef NORVANE_TESTS_SUPPORT_PERIODICITY_CHECKS_H
#define NORVANE_TESTS_SUPPORT_PERIODICITY_CHECKS_H

#include <cstdint>
#include <vector>

#include "norvane/cad.h"

namespace nvtest {

// The partners the CAD answers for an id: faces; (face, partner face,
// partner edge, orientation) of edges; (edge, partner edge, partner point)
// of points.
std::vector<int32_t> face_partners(norvane_cad *cad, int32_t id);
std::vector<std::vector<int32_t>> edge_partners(norvane_cad *cad, int32_t id);
std::vector<std::vector<int32_t>> point_partners(norvane_cad *cad, int32_t id);

}  // namespace nvtest

#endif
