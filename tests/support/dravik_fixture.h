// Decimation-module records filled from surface-mesh tables the way the
// classic hand-over fills them (vertices, triangles with their tags as
// references, one normal per vertex and reference), a `.mesh` file writer for
// the reader's tests, and a consistency checker of the record.
#ifndef NORVANE_TESTS_SUPPORT_DRAVIK_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_DRAVIK_FIXTURE_H

#include <string>

#include "decimate/dravik.h"
#include "support/surface_meshes.h"

namespace nvtest {

// The settings and the record of one test, freed at the end of the scope.
struct dravik_case {
    dravik_settings settings;
    dravik_mesh mesh;
    explicit dravik_case(int mode = 0);
    ~dravik_case();
    dravik_case(const dravik_case &) = delete;
    dravik_case &operator=(const dravik_case &) = delete;

    // dravik_init, then the tables into the record.  With `normals`, one
    // normal per vertex and reference (the mean of the triangle normals
    // around it) and `normals_given` set.  False when an allocation fails.
    bool fill(const surface_mesh &tables, bool normals = false);

    // The analysis up to the surfaces (initialisation, adjacency, topology,
    // angles, tags, surfaces), stopping at the first error.
    void analyse_topology();

    // The whole analysis: the topology stages, qualities, ridges and corners
    // (by normals when the record has them, else by angles), the fixed
    // entities and the vertex normals with their gaps.
    void analyse();
};

// An n x n grid of unit squares at z = 0, two triangles each, vertex
// (i, j) numbered j (n + 1) + i + 1.
surface_mesh planar_grid(int n);

// The record's relations hold: adjacency symmetric and consistently oriented,
// the edge hash holding exactly the edges of the active triangles with a
// triangle that has them, every used vertex's ball an active triangle around
// it.  An empty string, or what is wrong.
std::string dravik_check(const dravik_mesh &mesh);

// Euler characteristic of the active triangles: V - E + F over the used
// vertices and the hashed edges.
int dravik_euler_characteristic(const dravik_mesh &mesh);

}  // namespace nvtest

#endif
