// Re-meshing a surface mesh end to end: the mesh handed to the session, the
// CAD model built from it, its faces meshed by the compute step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "support/output_checks.h"
#include "support/surface_meshes.h"

namespace {

struct RemeshTest : nvtest::compute_fixture {};

TEST_F(RemeshTest, Explore)
{
    for (const char *process : {"1"}) {
        for (int shape = 0; shape < 5; ++shape) {
            new_session();
            messages.clear();
            set("process_topology", process);
            nvtest::surface_mesh m;
            if (false) {
                m = nvtest::cube(false);
                const int a = shape / 6, b = shape % 6;
                std::vector<std::array<int32_t, 3>> t = {m.triangles[2 * a], m.triangles[2 * a + 1], m.triangles[2 * b], m.triangles[2 * b + 1]};
                m.triangles = t;
            } else
            m = shape == 0 ? nvtest::cube(false)
                                     : shape == 1 ? nvtest::capped_cylinder(24, 4, 3)
                                     : shape == 2 ? nvtest::icosphere(3)
                                     : shape == 3 ? nvtest::tessellated_box(4) : nvtest::torus(48, 16);
            
            norvane_mesh *in = nvtest::build_mesh(context, m);
            const int status = compute_mesh(in, 0.2);
            norvane_mesh *out = output();
            std::printf("process %s shape %d: status %d", process, shape, status);
            if (out) {
                const nvtest::output_stats st = nvtest::stats_of(out, 0.2);
                std::printf(" vertices %d triangles %d open %d repeated %d crowded %d qmin %.3f qmean %.3f area %.4f", st.vertices,
                            st.triangles, st.open_sides, st.repeated_sides, st.crowded_sides, st.quality_min,
                            st.quality_mean, st.area);
            }
            std::printf("\n");
            if (false) {
                int32_t nt = 0;
                norvane_mesh_get_triangle_count(out, &nt);
                std::map<int32_t, std::pair<int, double>> per;
                for (int32_t i = 1; i <= nt; ++i) {
                    int32_t v[3], tag = 0;
                    norvane_mesh_get_triangle_vertices(out, i, v);
                    norvane_mesh_get_triangle_tag(out, i, &tag);
                    double p[3][3];
                    for (int k = 0; k < 3; ++k) norvane_mesh_get_vertex_coordinates(out, v[k], p[k]);
                    double a[3] = {p[1][0]-p[0][0],p[1][1]-p[0][1],p[1][2]-p[0][2]}, b[3] = {p[2][0]-p[0][0],p[2][1]-p[0][1],p[2][2]-p[0][2]};
                    double n[3] = {a[1]*b[2]-a[2]*b[1], a[2]*b[0]-a[0]*b[2], a[0]*b[1]-a[1]*b[0]};
                    per[tag].first++;
                    per[tag].second += 0.5*std::sqrt(n[0]*n[0]+n[1]*n[1]+n[2]*n[2]);
                }
                for (auto &e : per) std::printf("   tag %d: %d triangles area %.4f\n", e.first, e.second.first, e.second.second);
            }
            if (status < 0 || !out)
                for (const auto &msg : messages) std::printf("    %d %s", msg.code, msg.text.c_str());
            norvane_mesh_delete(in);
        }
    }
}

}  // namespace
