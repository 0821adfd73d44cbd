// The default path up to the output mesh, as the post-processing step runs
// it without its passes: the process prepared as the compute step prepares
// it, the meshing passes, the context built from the process CAD model, the
// preparation, and the conversion into a core mesh, which is read back.
#ifndef NORVANE_TESTS_SUPPORT_MPP_RUN_H
#define NORVANE_TESTS_SUPPORT_MPP_RUN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "norvane/mesh.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_output.h"
#include "postproc/mpp_prepare.h"
#include "session/post_process.h"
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

// Reads `count` entities of `width` vertices each and the attributes that
// the getters give (a null getter: none).
using mesh_ints_getter = int (*)(norvane_mesh *, int32_t, int32_t *);
inline void read_entities(norvane_mesh *mesh, int32_t count, int width, int (*vertices)(norvane_mesh *, int32_t, int32_t *),
                          std::vector<int32_t> *ids, std::initializer_list<std::pair<mesh_ints_getter, std::vector<int32_t> *>> attributes)
{
    ids->resize(static_cast<size_t>(width) * count);
    for (const auto &a : attributes) a.second->resize(count);
    for (int32_t i = 1; i <= count; ++i) {
        vertices(mesh, i, ids->data() + static_cast<size_t>(width) * (i - 1));
        for (const auto &a : attributes) a.first(mesh, i, a.second->data() + (i - 1));
    }
}

inline output_mesh read_output(norvane_mesh *mesh)
{
    output_mesh m;
    int32_t nv = 0, ne = 0, nt = 0, nq = 0;
    norvane_mesh_get_vertex_count(mesh, &nv);
    norvane_mesh_get_edge_count(mesh, &ne);
    norvane_mesh_get_triangle_count(mesh, &nt);
    norvane_mesh_get_quadrangle_count(mesh, &nq);
    m.xyz.resize(3 * static_cast<size_t>(nv));
    for (int32_t i = 1; i <= nv; ++i) norvane_mesh_get_vertex_coordinates(mesh, i, &m.xyz[3 * (i - 1)]);
    std::vector<int32_t> unused;
    read_entities(mesh, nv, 0, [](norvane_mesh *, int32_t, int32_t *) { return 0; }, &unused,
                  {{norvane_mesh_get_vertex_tag, &m.vertex_tags},
                   {norvane_mesh_get_vertex_required_property, &m.vertex_required},
                   {norvane_mesh_get_vertex_periodic_id, &m.vertex_periodic}});
    read_entities(mesh, ne, 2, norvane_mesh_get_edge_vertices, &m.edges,
                  {{norvane_mesh_get_edge_tag, &m.edge_tags},
                   {norvane_mesh_get_edge_required_property, &m.edge_required},
                   {norvane_mesh_get_edge_periodic_id, &m.edge_periodic}});
    read_entities(mesh, nt, 3, norvane_mesh_get_triangle_vertices, &m.triangles,
                  {{norvane_mesh_get_triangle_tag, &m.triangle_tags},
                   {norvane_mesh_get_triangle_required_property, &m.triangle_required},
                   {norvane_mesh_get_triangle_periodic_id, &m.triangle_periodic}});
    read_entities(mesh, nq, 4, norvane_mesh_get_quadrangle_vertices, &m.quads,
                  {{norvane_mesh_get_quadrangle_tag, &m.quad_tags},
                   {norvane_mesh_get_quadrangle_required_property, &m.quad_required}});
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

    int mesh_model(int threads = 1) { return run_passes(threads); }
    // A fresh context filled from the process object.
    int build_context()
    {
        release_context();
        ctx = mpp_context_new(session->context);
        if (!ctx) return -5;
        return tarnel_mpp_input_from_process(session, ctx);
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
