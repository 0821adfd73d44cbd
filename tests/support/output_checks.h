// Checks of a computed mesh through the public interface, as a host would
// read it: the output mesh's counts, whether it is closed and consistently
// oriented, its area, enclosed volume, tags and shape quality, and the length
// of its edges against the size asked; a reader of the .mesh text files the
// library writes; and a fixture that computes a model through
// norvane_tarnel_compute_mesh.
#ifndef NORVANE_TESTS_SUPPORT_OUTPUT_CHECKS_H
#define NORVANE_TESTS_SUPPORT_OUTPUT_CHECKS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "norvane/tarnel.h"
#include "support/message_sink.h"
#include "support/models.h"

namespace nvtest {

struct output_stats {
    int32_t vertices = 0, edges = 0, triangles = 0, quadrangles = 0;
    double area = 0.0;
    double volume = 0.0;          // divergence theorem over the oriented elements
    int32_t open_sides = 0;       // directed sides whose reverse no element has
    int32_t repeated_sides = 0;   // directed sides two elements share (orientation faults)
    int32_t crowded_sides = 0;    // undirected sides of more than two elements
    std::set<int32_t> element_tags;
    std::set<int32_t> edge_tags;
    double quality_min = 1.0, quality_mean = 0.0;  // 4 sqrt(3) area / sum of squared sides (triangles)
    double band_share = 0.0;      // share of element sides in [h / sqrt 2, h sqrt 2] (with h > 0)
    bool closed() const { return open_sides == 0 && repeated_sides == 0 && crowded_sides == 0; }
};

// The statistics of a mesh (h: the size the sides are measured against, 0
// for none).
output_stats stats_of(norvane_mesh *mesh, double h = 0.0);

// A side of the mesh that one triangle only holds, by its two end points.
struct open_side {
    double a[3], b[3];
};
// The open sides of a mesh's triangles, in the order of their vertex pairs.
std::vector<open_side> open_sides_of(norvane_mesh *mesh);

// The numbered sections of a .mesh text file: each keyword with its rows of
// numbers (vertices: x y z ref; triangles: a b c ref; required: ids;
// normals: x y z; normals at triangle vertices: triangle corner normal; tags).
struct mesh_file {
    std::map<std::string, std::vector<std::vector<double>>> sections;
    bool read = false;
    bool ended = false;  // the file ends with "End"
    int dimension = 3;   // from "Dimension": vertices have dimension + 1 values
    const std::vector<std::vector<double>> &operator[](const std::string &keyword) const;
};
mesh_file read_mesh_file(const std::string &path);

// A context and a session whose messages are collected; `compute` hands a
// model to the session with a global size and a thread count and runs the
// compute step.
struct compute_fixture : ::testing::Test {
    norvane_context *context = nullptr;
    norvane_tarnel_session *session = nullptr;
    message_inbox inbox;
    std::vector<received_message> &messages = inbox.messages;

    void SetUp() override;
    void TearDown() override;
    // A fresh session (the old one deleted) with the size and threads set.
    void new_session();
    void set(const char *name, const char *value);
    // Sets the model and the global size, computes; the status.
    int compute(norvane_cad *cad, double size, int threads = 1);
    // The same with a surface mesh as the input.
    int compute_mesh(norvane_mesh *mesh, double size, int threads = 1);
    // The lent output mesh (null when there is none).
    norvane_mesh *output();
    bool said(const std::string &part) const;
};

}  // namespace nvtest

#endif
