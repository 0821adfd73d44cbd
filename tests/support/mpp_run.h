// The default path up to the output mesh, as the post-processing step runs
// it without its passes: the process prepared as the compute step prepares
// it, the meshing passes, the context built from the process CAD model, the
// preparation, and the conversion into a core mesh, which is read back.
#ifndef NORVANE_TESTS_SUPPORT_MPP_RUN_H
#define NORVANE_TESTS_SUPPORT_MPP_RUN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "norvane/mesh.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_output.h"
#include "postproc/mpp_prepare.h"
#include "session/mpp_input.h"
#include "support/process_fixture.h"

namespace nvtest {

// Everything the output mesh holds.
struct output_mesh {
    std::vector<double> xyz;  // 3 per vertex
    std::vector<int32_t> vertex_tags, vertex_required, vertex_periodic;
    std::vector<int32_t> edges, edge_tags, edge_required, edge_periodic;  // 2 per edge
    std::vector<int32_t> triangles, triangle_tags, triangle_required, triangle_periodic;  // 3 per triangle
    std::vector<int32_t> quads, quad_tags, quad_required;                                // 4 per quadrangle
    int32_t vertex_count() const { return static_cast<int32_t>(xyz.size() / 3); }
    int32_t edge_count() const { return static_cast<int32_t>(edges.size() / 2); }
    int32_t triangle_count() const { return static_cast<int32_t>(triangles.size() / 3); }
    int32_t quad_count() const { return static_cast<int32_t>(quads.size() / 4); }
    bool operator==(const output_mesh &o) const
    {
        return xyz == o.xyz && vertex_tags == o.vertex_tags && vertex_required == o.vertex_required &&
               vertex_periodic == o.vertex_periodic && edges == o.edges && edge_tags == o.edge_tags &&
               edge_required == o.edge_required && edge_periodic == o.edge_periodic && triangles == o.triangles &&
               triangle_tags == o.triangle_tags && triangle_required == o.triangle_required &&
               triangle_periodic == o.triangle_periodic && quads == o.quads && quad_tags == o.quad_tags &&
               quad_required == o.quad_required;
    }
};

inline output_mesh read_output(norvane_mesh *mesh)
{
    output_mesh m;
    int32_t nv = 0, ne = 0, nt = 0, nq = 0;
    norvane_mesh_get_vertex_count(mesh, &nv);
    norvane_mesh_get_edge_count(mesh, &ne);
    norvane_mesh_get_triangle_count(mesh, &nt);
    norvane_mesh_get_quadrangle_count(mesh, &nq);
    m.xyz.resize(3 * static_cast<size_t>(nv));
    m.vertex_tags.resize(nv), m.vertex_required.resize(nv), m.vertex_periodic.resize(nv);
    for (int32_t i = 1; i <= nv; ++i) {
        norvane_mesh_get_vertex_coordinates(mesh, i, &m.xyz[3 * (i - 1)]);
        norvane_mesh_get_vertex_tag(mesh, i, &m.vertex_tags[i - 1]);
        norvane_mesh_get_vertex_required_property(mesh, i, &m.vertex_required[i - 1]);
        norvane_mesh_get_vertex_periodic_id(mesh, i, &m.vertex_periodic[i - 1]);
    }
    m.edges.resize(2 * static_cast<size_t>(ne));
    m.edge_tags.resize(ne), m.edge_required.resize(ne), m.edge_periodic.resize(ne);
    for (int32_t i = 1; i <= ne; ++i) {
        norvane_mesh_get_edge_vertices(mesh, i, &m.edges[2 * (i - 1)]);
        norvane_mesh_get_edge_tag(mesh, i, &m.edge_tags[i - 1]);
        norvane_mesh_get_edge_required_property(mesh, i, &m.edge_required[i - 1]);
        norvane_mesh_get_edge_periodic_id(mesh, i, &m.edge_periodic[i - 1]);
    }
    m.triangles.resize(3 * static_cast<size_t>(nt));
    m.triangle_tags.resize(nt), m.triangle_required.resize(nt), m.triangle_periodic.resize(nt);
    for (int32_t i = 1; i <= nt; ++i) {
        norvane_mesh_get_triangle_vertices(mesh, i, &m.triangles[3 * (i - 1)]);
        norvane_mesh_get_triangle_tag(mesh, i, &m.triangle_tags[i - 1]);
        norvane_mesh_get_triangle_required_property(mesh, i, &m.triangle_required[i - 1]);
        norvane_mesh_get_triangle_periodic_id(mesh, i, &m.triangle_periodic[i - 1]);
    }
    m.quads.resize(4 * static_cast<size_t>(nq));
    m.quad_tags.resize(nq), m.quad_required.resize(nq);
    for (int32_t i = 1; i <= nq; ++i) {
        norvane_mesh_get_quadrangle_vertices(mesh, i, &m.quads[4 * (i - 1)]);
        norvane_mesh_get_quadrangle_tag(mesh, i, &m.quad_tags[i - 1]);
        norvane_mesh_get_quadrangle_required_property(mesh, i, &m.quad_required[i - 1]);
    }
    return m;
}

// A session with a model, meshed by the default path's passes; the context
// built from the result.
struct mpp_run_fixture : process_fixture {
    mpp_context *ctx = nullptr;

    void TearDown() override
    {
        release_context();
        process_fixture::TearDown();
    }
    void release_context()
    {
        mpp_context_free(ctx);
        ctx = nullptr;
    }

    // The process prepared as the compute step prepares it, then the passes.
    int mesh_model(int threads = 1)
    {
        release_process();
        set("max_number_of_threads", std::to_string(threads).c_str());
        int status = prepare(false);
        if (status == 0) status = build_periodicity(model());
        if (status == 0) status = tarnel_check_global_sizes(process());
        if (status == 0) status = process_generate_mesh(process());
        return status;
    }
    // A fresh context filled from the process CAD model (the periodic node
    // ids as the model holds them).
    int build_context()
    {
        release_context();
        ctx = mpp_context_new(session->context);
        if (!ctx) return -5;
        return tarnel_mpp_input_from_model(session, ctx);
    }
    // Builder, preparation and conversion; the mesh read back.
    int convert(output_mesh *out)
    {
        int status = build_context();
        if (status == 0) status = mpp_prepare(ctx);
        norvane_mesh *mesh = nullptr;
        if (status == 0) status = mpp_to_mesh(ctx, &mesh);
        if (status == 0) {
            *out = read_output(mesh);
            norvane_mesh_delete(mesh);
        }
        return status;
    }
};

}  // namespace nvtest

#endif
