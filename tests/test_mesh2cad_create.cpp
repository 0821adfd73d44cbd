// The CAD model built from the classes of a surface mesh.
#include <gtest/gtest.h>

#include <cstdio>

#include "mesh2cad/mesh2cad_create.h"
#include "support/mesh2cad_fixture.h"

namespace {

struct CreateTest : nvtest::mesh2cad_fixture {};

TEST_F(CreateTest, Dump)
{
    ASSERT_TRUE(load(nvtest::cube(false)));
    session->options.verbosity = 0;
    norvane_cad *cad = nullptr;
    norvane_dcad *dcad = nullptr;
    ASSERT_EQ(mesh2cad_build_cad(mesh, session, &cad, &dcad), 0);
    int32_t nf = 0;
    norvane_cad_get_face_count(cad, &nf);
    for (int32_t i = 1; i <= nf; ++i) {
        norvane_cad_face *f = nullptr;
        norvane_cad_get_face(cad, i, &f);
        int32_t id = 0, orient = 0, ne = 0;
        norvane_cad_face_get_id(f, &id);
        norvane_cad_face_get_orientation(f, &orient);
        norvane_cad_face_get_edge_count(f, &ne);
        std::printf("face %d id %d orientation %d edges %d\n", i, id, orient, ne);
        for (int32_t e = 1; e <= ne; ++e) {
            norvane_cad_edge *edge = nullptr;
            norvane_cad_face_get_edge(f, e, &edge);
            int32_t eid = 0, a = 0, b = 0, ua = 0, ub = 0, n = 0;
            norvane_cad_edge_get_id(edge, &eid);
            norvane_cad_edge_get_extremities(edge, &a, &b);
            norvane_cad_edge_get_uv_extremities(edge, &ua, &ub);
            const double *t, *uv, *xyz;
            norvane_cad_edge_get_support_vertices(edge, &n, &t, &uv, &xyz);
            std::printf("   edge %d ends %d %d uv ends %d %d:", eid, a, b, ua, ub);
            for (int32_t k = 0; k < n; ++k) std::printf(" (%.2f %.2f | %.2f %.2f %.2f)", uv[2*k], uv[2*k+1], xyz[3*k], xyz[3*k+1], xyz[3*k+2]);
            std::printf("\n");
        }
    }
    norvane_dcad_delete(dcad);
    norvane_cad_delete(cad);
}

}  // namespace
