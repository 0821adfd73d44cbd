// Checks of a surface mesh re-meshed from an input mesh, measured against
// the input: the distance of the output vertices to the input surface, and
// whether the ridges of the input are kept as chains of output edges.
#ifndef NORVANE_TESTS_SUPPORT_REMESH_CHECKS_H
#define NORVANE_TESTS_SUPPORT_REMESH_CHECKS_H

#include <array>
#include <vector>

#include "norvane/mesh.h"
#include "support/surface_meshes.h"

namespace nvtest {

// The diagonal of the input's bounding box.
double diagonal_of(const surface_mesh &input);

// The largest distance from an output vertex to the input triangles.
double largest_distance_to_input(norvane_mesh *output, const surface_mesh &input);

// The distances from the vertices of `from` to the triangles of `to`: the
// largest, their sum and count (for means), and how many exceed `limit`.
struct distance_figures {
    double largest = 0.0, sum = 0.0;
    int64_t count = 0, beyond = 0;
    double mean() const { return count ? sum / static_cast<double>(count) : 0.0; }
};
distance_figures distances_to(const surface_mesh &from, const surface_mesh &to, double limit);

// Both ways between two surfaces: the vertices of each to the other.
distance_figures two_sided_distances(const surface_mesh &a, const surface_mesh &b, double limit);

// The vertices and triangles (with their tags) of a core library mesh.
surface_mesh tables_of(norvane_mesh *mesh);

// The input edges where the surface turns by `ridge_angle` degrees or more
// between the two triangles on them (and the edges of one triangle only).
std::vector<std::array<int32_t, 2>> input_ridges(const surface_mesh &input, double ridge_angle);

// For every ridge line (a chain of ridges between the vertices where they do
// not meet in twos), the total length of the output triangle sides whose
// both ends lie on it (within `tolerance`) over its length; the ratio
// farthest from 1 (1 when there is no ridge).
double worst_ridge_coverage(norvane_mesh *output, const surface_mesh &input,
                            const std::vector<std::array<int32_t, 2>> &ridges, double tolerance);

// The same figures for every ridge line: the worst ratio, and the covered
// length of all lines over their total length.
struct ridge_coverage {
    double worst = 1.0, total = 1.0;
    int32_t lines = 0;
};
ridge_coverage ridge_coverage_of(norvane_mesh *output, const surface_mesh &input,
                                 const std::vector<std::array<int32_t, 2>> &ridges, double tolerance);

// A box [0, 1]^3 of n x n squares per side, each square cut into four
// triangles by a point close to one of its sides (slivers).
surface_mesh sliver_box(int n);

// A torus whose vertices are moved at random along the surface, some of its
// triangles split by a point very close to a side (slivers) or to a corner
// (needles).
surface_mesh irregular_torus(int m, int n);

// A coarse tessellation of a machined part as a CAD exporter writes it: the
// plate [-1, 1]^2 x [0, 0.5] with a round hole of radius 0.4 through it
// (`segments` sides, a multiple of 4, at most 512).  The top and bottom are fans from the
// plate's corners to the hole (long thin triangles), the hole's wall one
// band of tall thin triangles, each side two triangles; outward oriented.
surface_mesh holed_plate(int segments);

// The block [0, 2] x [0, 1] x [0, 1] whose half y < 0.5 is raised by
// `step`: a riser strip `step` high between the two large top faces, every
// face cut into as few triangles as a CAD exporter would; outward oriented.
surface_mesh stepped_block(double step);

// A scanned-like closed surface: the bumpy sphere of `level` (amplitude 0.1)
// with every vertex moved along its radius by a random amount in
// [-noise, noise].
surface_mesh noisy_sphere(int level, double noise);

}  // namespace nvtest

#endif
