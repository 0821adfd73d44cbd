// Shared helpers of the tests that run on the analytic models: a fixture with
// a fresh context per test, and small geometric and lookup helpers.
#ifndef NORVANE_TESTS_SUPPORT_MODEL_TEST_H
#define NORVANE_TESTS_SUPPORT_MODEL_TEST_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "norvane/cad.h"
#include "norvane/context.h"
#include "suite/alloc_testing.h"
#include "support/models.h"

namespace nvtest {

// A fresh context per test; models built on it die with it.
class model_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override
    {
        norvane_context_delete(context);
        // Reset after the context is gone, so that allocation failures set by one test do not
        // carry over to the next.
        norvane_alloc_test_reset();
    }

    norvane_cad *build(const std::string &name, const model_options &options = {})
    {
        const model_entry *entry = find_model(name);
        EXPECT_NE(entry, nullptr) << name;
        // EXPECT_NE lets the function go on, so an unknown name must leave here before the entry
        // is dereferenced. Callers can get null and have to allow for it.
        if (!entry) return nullptr;
        norvane_cad *cad = entry->build(context, options);
        EXPECT_NE(cad, nullptr) << name;
        return cad;
    }

    norvane_context *context = nullptr;
};

namespace model_checks {

using nvtest::handle_ref;
using nvtest::model_entry;
using nvtest::model_info;
using nvtest::model_options;

constexpr double pi = 3.14159265358979323846;

inline const model_info &info_of(const std::string &name)
{
    // The name must be one that find_model knows, since the entry is dereferenced directly.
    return nvtest::find_model(name)->info;
}

inline double distance3(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

inline double length3(const double *a)
{
    return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

// `out` must not overlap `a` or `b`: out[0] is written while a[0] and b[0] are still needed by the
// later lines. For a = (1, 0, 0) and b = (0, 1, 0) the result is (0, 0, 1).
inline void cross(const double *a, const double *b, double *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Bitwise equality of two arrays of doubles.
inline bool same_bits(const double *a, const double *b, size_t count)
{
    // This differs from == on two points: 0.0 and -0.0 are unequal here, while two NaNs with the
    // same bits are equal.
    return std::memcmp(a, b, count * sizeof(double)) == 0;
}

inline std::vector<norvane_cad_face *> faces_of(norvane_cad *cad)
{
    std::vector<norvane_cad_face *> faces;
    int32_t count = 0;
    EXPECT_EQ(norvane_cad_get_face_count(cad, &count), 0);
    for (int32_t f = 1; f <= count; ++f) {
        norvane_cad_face *face = nullptr;
        EXPECT_EQ(norvane_cad_get_face(cad, f, &face), 0);
        // Pushed even when the lookup failed, so that face f stays at index f - 1; face 3 is
        // faces[2], for example.
        faces.push_back(face);
    }
    return faces;
}

inline std::vector<norvane_cad_wire *> wires_of(norvane_cad *cad)
{
    std::vector<norvane_cad_wire *> wires;
    int32_t count = 0;
    EXPECT_EQ(norvane_cad_get_wire_count(cad, &count), 0);
    for (int32_t w = 1; w <= count; ++w) {
        norvane_cad_wire *wire = nullptr;
        EXPECT_EQ(norvane_cad_get_wire(cad, w, &wire), 0);
        // As with the faces, wire w lands at wires[w - 1] whatever the lookup answers.
        wires.push_back(wire);
    }
    return wires;
}

// The handles of every edge id.
inline std::map<int32_t, std::vector<handle_ref>> handles_by_id(norvane_cad *cad)
{
    // Handles that share an id keep the order of all_handles, and the map itself runs through the
    // ids in ascending order.
    std::map<int32_t, std::vector<handle_ref>> by_id;
    for (const handle_ref &handle : nvtest::all_handles(cad)) {
        int32_t id = 0;
        EXPECT_EQ(norvane_cad_edge_get_id(handle.edge, &id), 0);
        by_id[id].push_back(handle);
    }
    return by_id;
}

// The support vertices of a handle, as lent by the CAD.
struct support {
    int32_t count = 0;
    // Borrowed pointers: do not free them or keep them past the life of the model.
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
};

inline support support_of(norvane_cad_edge *edge)
{
    support s;
    EXPECT_EQ(norvane_cad_edge_get_support_vertices(edge, &s.count, &s.t, &s.uv, &s.xyz), 0);
    return s;
}

inline int32_t coorientation_of(norvane_cad_edge *edge)
{
    int32_t c = 0;
    EXPECT_EQ(norvane_cad_edge_get_coorientation(edge, &c), 0);
    return c;
}

// ASSERT_EQ needs a function that returns void, hence the output pointers here and in point_of and
// vertex_of. It leaves only this helper, so after a failure the caller runs on with outputs that
// may be unset.
inline void range_of(norvane_cad_edge *edge, double *tmin, double *tmax)
{
    ASSERT_EQ(norvane_cad_edge_get_range(edge, tmin, tmax), 0);
}

inline void point_of(norvane_cad_face *face, const double uv[2], double xyz[3])
{
    ASSERT_EQ(norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

inline void vertex_of(norvane_cad *cad, int32_t id, double xyz[3])
{
    norvane_cad_vertex *vertex = nullptr;
    ASSERT_EQ(norvane_cad_get_vertex(cad, id, &vertex), 0);
    // A good status alone is not enough: the handle is checked too before its coordinates are
    // read.
    ASSERT_NE(vertex, nullptr) << "point " << id;
    ASSERT_EQ(norvane_cad_vertex_get_coordinates(vertex, xyz), 0);
}

}  // namespace model_checks

}  // namespace nvtest

#endif
