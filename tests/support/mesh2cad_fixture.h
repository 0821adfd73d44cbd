// A fixture for the mesh-to-CAD builder: a context with a pre-processor
// session whose messages are collected, a surface mesh built through the
// public mesh API, and the builder's context on them.
#ifndef NORVANE_TESTS_SUPPORT_MESH2CAD_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_MESH2CAD_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "cadprep/velkor.h"
#include "mesh2cad/mesh2cad.h"
#include "support/leak_fixture.h"
#include "support/message_sink.h"
#include "support/surface_meshes.h"

namespace nvtest {

struct mesh2cad_fixture : leak_fixture {
    norvane_context *context = nullptr;
    velkor_session *session = nullptr;
    message_inbox box;
    norvane_mesh *mesh = nullptr;
    mesh2cad_context *m2c = nullptr;

    void SetUp() override;
    void TearDown() override;

    // Builds the mesh (replacing the previous one) and a fresh builder
    // context on it; false when the mesh cannot be built.
    bool load(const surface_mesh &tables);
    // load, then the import; the import's status (-100 when loading failed).
    int import(const surface_mesh &tables);

    // Sets a pre-processor option by name (the test fails when refused).
    void option(const char *name, const char *value);

    // Whether a message with exactly this text was sent, and how many.
    bool said(const std::string &text);
    int count_said(const std::string &text);

    // Whether edge (a, b) is in a hash of unordered pairs.
    static bool has(const pair_hash *hash, int32_t a, int32_t b);
    // Number of vertices with the corner flag.
    int corner_count() const;
};

}  // namespace nvtest

#endif
