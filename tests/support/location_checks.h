// How far the vertex locations that a computation answers lie from the
// vertices, read through the public queries as a host would: each face
// location's (u, v) evaluated on the host's face of that uid, each edge
// location's t on the host's edge of that uid (its 3D curve; the nearest of
// its handles when several faces share it).
#ifndef NORVANE_TESTS_SUPPORT_LOCATION_CHECKS_H
#define NORVANE_TESTS_SUPPORT_LOCATION_CHECKS_H

#include <cstdint>

#include "norvane/cad.h"
#include "norvane/tarnel.h"

namespace nvtest {

struct location_gaps {
    int32_t vertices = 0;          // output vertices walked
    int32_t face_locations = 0, edge_locations = 0;
    double face = 0.0, edge = 0.0;  // the largest distance of each kind
    int32_t face_vertex = 0, edge_vertex = 0;  // where it is (0: no location of that kind)
    double face_uv[2] = {0.0, 0.0};             // the worst face location's parameters
    int32_t face_uid = 0, edge_uid = 0;
    // Locations whose uid names no host entity of that kind, or whose
    // evaluation failed (the curves that the pre-processor makes, such as a
    // seam it moves, are no host's).
    int32_t unknown_faces = 0, unknown_edges = 0;
    double largest() const { return face > edge ? face : edge; }
};

// The gaps of the session's output mesh against the host model `host`
// (zero gaps and no vertex when the session holds no mesh).
location_gaps location_gaps_of(norvane_tarnel_session *session, norvane_cad *host);

}  // namespace nvtest

#endif
