// The conversion of the context into the output mesh, its reports, and the
// vertex-location queries.
#include "postproc/mpp_output.h"

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "postproc/mpp_internal.h"

namespace {

// Message codes of the conversion's warnings.
constexpr int32_t MPP_CODE_OFF_GEOMETRY = 8111;
constexpr int32_t MPP_CODE_INVALID_QUAD = 8424;
constexpr int32_t MPP_CODE_INVALID_TRIANGLE = 8425;

bool is_output_edge(const mpp_edge &e) { return mpp_edge_live(e) && (mpp_level(e.flags) != 0 || e.tag != 0); }

uint32_t *new_ids(int32_t count)
{
    return static_cast<uint32_t *>(norvane_calloc(static_cast<size_t>(count) + 1, sizeof(uint32_t)));
}

// What an output entity carries besides its vertices.
struct entity_attributes {
    int32_t tag;
    int32_t periodic_id;
    int32_t required;
};

entity_attributes attributes_of(const mpp_context *ctx, uint32_t tag, uint32_t periodic_id, uint32_t flags)
{
    entity_attributes a;
    a.tag = (ctx->option_flags & MPP_CLEAR_TAGS) ? 0 : static_cast<int32_t>(tag);
    a.periodic_id = static_cast<int32_t>(periodic_id);
    a.required = (mpp_level(flags) == MPP_LEVEL_REQUIRED && !(ctx->option_flags & MPP_CLEAR_REQUIRED)) ? 1 : 0;
    return a;
}

// The setters of one kind of output entity.
struct entity_setters {
    int (*tag)(norvane_mesh *, int32_t, int32_t);
    int (*periodic_id)(norvane_mesh *, int32_t, int32_t);
    int (*required)(norvane_mesh *, int32_t, int32_t);
};

const entity_setters vertex_setters = {norvane_mesh_set_vertex_tag, norvane_mesh_set_vertex_periodic_id,
                                       norvane_mesh_set_vertex_required_property};
const entity_setters edge_setters = {norvane_mesh_set_edge_tag, norvane_mesh_set_edge_periodic_id,
                                     norvane_mesh_set_edge_required_property};
const entity_setters triangle_setters = {norvane_mesh_set_triangle_tag, norvane_mesh_set_triangle_periodic_id,
                                         norvane_mesh_set_triangle_required_property};
const entity_setters quadrangle_setters = {norvane_mesh_set_quadrangle_tag, norvane_mesh_set_quadrangle_periodic_id,
                                           norvane_mesh_set_quadrangle_required_property};

// Tag, periodic id (only when periodic ids go out) and required property.
int set_attributes(const mpp_context *ctx, norvane_mesh *mesh, const entity_setters &set, int32_t id,
                   const entity_attributes &a)
{
    int status = set.tag(mesh, id, a.tag);
    if (!status && (ctx->option_flags & MPP_PERIODIC_IDS)) status = set.periodic_id(mesh, id, a.periodic_id);
    if (!status) status = set.required(mesh, id, a.required);
    return status;
}

// Renumbers n nodes; false when one of them is not an output vertex.
bool renumber(const uint32_t *old_to_new, const uint32_t *nodes, int n, int32_t *out)
{
    for (int i = 0; i < n; ++i) {
        if (nodes[i] == 0 || !(out[i] = static_cast<int32_t>(old_to_new[nodes[i]]))) return false;
    }
    return true;
}

// The conversion's working state: the mesh, the old-to-new vertex map and
// the counts.
struct conversion {
    mpp_context *ctx;
    norvane_mesh *mesh;
    uint32_t *old_to_new;
    int32_t vertices = 0, edges = 0, triangles = 0, quadrangles = 0;

    void number_vertices()
    {
        for (int32_t i = 0; i < ctx->vertex_count; ++i)
            if (mpp_vertex_live(ctx->vertices[i])) old_to_new[i + 1] = static_cast<uint32_t>(++vertices);
    }

    int set_counts()
    {
        int32_t e = 0, t = 0, q = 0;
        for (int32_t i = 0; i < ctx->edge_count; ++i) e += is_output_edge(ctx->edges[i]);
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (!mpp_element_live(el)) continue;
            t += el.vertex_count == 3;
            q += el.vertex_count == 4;
        }
        norvane_free(ctx->output_vertex_source);
        ctx->output_vertex_count = 0;
        ctx->output_vertex_source = new_ids(vertices);
        if (!ctx->output_vertex_source) return -5;
        int status = norvane_mesh_set_vertex_count(mesh, vertices);
        if (!status) status = norvane_mesh_set_edge_count(mesh, e);
        if (!status) status = norvane_mesh_set_triangle_count(mesh, t);
        if (!status) status = norvane_mesh_set_quadrangle_count(mesh, q);
        return status;
    }

    int write_vertices()
    {
        for (int32_t i = 0; i < ctx->vertex_count; ++i) {
            const mpp_vertex &v = ctx->vertices[i];
            const int32_t id = static_cast<int32_t>(old_to_new[i + 1]);
            if (!id) continue;
            int status = norvane_mesh_set_vertex_coordinates(mesh, id, v.xyz);
            if (!status) status = set_attributes(ctx, mesh, vertex_setters, id, attributes_of(ctx, v.tag, v.periodic_id, v.flags));
            if (status) return status;
        }
        return 0;
    }

    int write_edges()
    {
        for (int32_t i = 0; i < ctx->edge_count; ++i) {
            const mpp_edge &e = ctx->edges[i];
            if (!is_output_edge(e)) continue;
            const int32_t id = ++edges;
            int32_t ends[2];
            renumber(old_to_new, e.vertices, 2, ends);
            int status = norvane_mesh_set_edge_vertices(mesh, id, ends);
            if (!status && ctx->element_order == 2) {
                uint32_t mid = e.mid_node ? e.mid_node : mpp_edge_mid_node(ctx, e.vertices);
                int32_t node = 0;
                if (mid && renumber(old_to_new, &mid, 1, &node))
                    status = norvane_mesh_set_edge_extra_vertices(mesh, id, NORVANE_MESH_EXTRA_EDGE_P2, &node);
            }
            if (!status) status = set_attributes(ctx, mesh, edge_setters, id, attributes_of(ctx, e.tag, e.periodic_id, e.flags));
            if (status) return status;
        }
        return 0;
    }

    int write_element(const mpp_element &el)
    {
        const bool triangle = el.vertex_count == 3;
        const int32_t id = triangle ? ++triangles : ++quadrangles;
        int32_t corners[4] = {0, 0, 0, 0};
        renumber(old_to_new, el.vertices, el.vertex_count, corners);
        int status = triangle ? norvane_mesh_set_triangle_vertices(mesh, id, corners)
                              : norvane_mesh_set_quadrangle_vertices(mesh, id, corners);
        if (!status && ctx->element_order == 2) {
            uint32_t nodes[5] = {el.mid_nodes[0], el.mid_nodes[1], el.mid_nodes[2], el.mid_nodes[3], el.centre_node};
            if (triangle) nodes[3] = 0;
            int32_t extra[5];
            if (triangle && renumber(old_to_new, nodes, 3, extra))
                status = norvane_mesh_set_triangle_extra_vertices(mesh, id, NORVANE_MESH_EXTRA_TRIANGLE_P2, extra);
            else if (!triangle && renumber(old_to_new, nodes, 5, extra))
                status = norvane_mesh_set_quadrangle_extra_vertices(mesh, id, NORVANE_MESH_EXTRA_QUADRANGLE_Q2, extra);
        }
        if (!status)
            status = set_attributes(ctx, mesh, triangle ? triangle_setters : quadrangle_setters, id,
                                    attributes_of(ctx, el.tag, el.periodic_id, el.flags));
        return status;
    }

    int write_elements()
    {
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (!mpp_element_live(el) || (el.vertex_count != 3 && el.vertex_count != 4)) continue;
            if (const int status = write_element(el)) return status;
        }
        return 0;
    }

    void fill_sources()
    {
        for (int32_t i = 0; i < ctx->vertex_count; ++i)
            if (old_to_new[i + 1]) ctx->output_vertex_source[old_to_new[i + 1]] = static_cast<uint32_t>(i + 1);
        ctx->output_vertex_count = vertices;
    }

    int run()
    {
        number_vertices();
        int status = 0;
        if (ctx->off_geometry_vertices) status = mpp_report_off_geometry_vertices(ctx, old_to_new);
        if (!status) status = set_counts();
        if (!status) status = write_vertices();
        if (!status) status = write_edges();
        if (!status) status = write_elements();
        if (status) return status;
        fill_sources();
        if ((status = mpp_number_output_entities(ctx))) return status;
        if (ctx->invalid_jacobian_elements) status = mpp_report_invalid_jacobians(ctx);
        return status;
    }
};

// The i-th location of `kind` of an output vertex (i from 1), or its count
// when `i` is 0: null with the status on failure.
const mpp_vertex_location *output_location(mpp_context *ctx, int32_t vertex, uint8_t kind, int32_t i,
                                           int32_t *count, int *status)
{
    *status = -1;
    if (!ctx || !ctx->output_vertex_source || vertex < 1 || vertex > ctx->output_vertex_count) return nullptr;
    const mpp_vertex *v = mpp_vertex_of(ctx, ctx->output_vertex_source[vertex]);
    int32_t seen = 0;
    for (int16_t k = 0; k < v->location_count; ++k) {
        const mpp_vertex_location &loc = ctx->vertex_locations[v->locations[k]];
        if (loc.kind != kind) continue;
        if (++seen == i) {
            *status = 0;
            return &loc;
        }
    }
    if (count) {
        *count = seen;
        *status = 0;
    }
    return nullptr;
}

int location_count(mpp_context *ctx, int32_t vertex, uint8_t kind, int32_t *count)
{
    if (!count) return -1;
    int status = -1;
    output_location(ctx, vertex, kind, 0, count, &status);
    return status;
}

// The answer of the i-th location: the entity and parameters on the
// original geometry once the exact projection set them, else the
// location's own with flag 0.  -1 when there is no such location or no
// entity to hand out.
template <class Entity>
int location_answer(mpp_context *ctx, int32_t vertex, uint8_t kind, int32_t i, Entity **entity, double *params,
                    int n_params, int32_t *exact)
{
    if (!entity || !exact || (n_params > 0 && !params) || i < 1) return -1;
    int status = -1;
    const mpp_vertex_location *loc = output_location(ctx, vertex, kind, i, nullptr, &status);
    if (!loc) return -1;
    const bool projected = loc->exact_entity != nullptr;
    void *answer = projected ? loc->exact_entity : loc->entity;
    if (!answer) return -1;
    *entity = static_cast<Entity *>(answer);
    for (int k = 0; k < n_params; ++k) params[k] = projected ? loc->exact_params[k] : loc->params[k];
    *exact = (projected && (loc->flags & MPP_EXACT)) ? 1 : 0;
    return 0;
}

}  // namespace

int mpp_to_mesh(mpp_context *ctx, norvane_mesh **mesh)
{
    if (!mesh) return -1;
    *mesh = nullptr;
    if (!ctx) return -1;
    norvane_mesh *m = norvane_mesh_new_in_memory(ctx->context);
    if (!m) return -5;
    conversion c{ctx, m, new_ids(ctx->vertex_count)};
    const int status = c.old_to_new ? c.run() : -5;
    norvane_free(c.old_to_new);
    if (status) {
        norvane_mesh_delete(m);
        return status;
    }
    *mesh = m;
    return 0;
}

int mpp_number_output_entities(mpp_context *ctx)
{
    uint32_t *triangles = new_ids(ctx->element_count);
    uint32_t *quadrangles = new_ids(ctx->element_count);
    uint32_t *edges = new_ids(ctx->edge_count);
    if (!triangles || !quadrangles || !edges) {
        norvane_free(triangles);
        norvane_free(quadrangles);
        norvane_free(edges);
        return -5;
    }
    uint32_t t = 0, q = 0, e = 0;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el)) continue;
        if (el.vertex_count == 3) triangles[i + 1] = ++t;
        if (el.vertex_count == 4) quadrangles[i + 1] = ++q;
    }
    for (int32_t i = 0; i < ctx->edge_count; ++i)
        if (is_output_edge(ctx->edges[i])) edges[i + 1] = ++e;
    norvane_free(ctx->triangle_output_ids);
    norvane_free(ctx->quadrangle_output_ids);
    norvane_free(ctx->edge_output_ids);
    ctx->triangle_output_ids = triangles;
    ctx->quadrangle_output_ids = quadrangles;
    ctx->edge_output_ids = edges;
    return 0;
}

int mpp_report_off_geometry_vertices(mpp_context *ctx, const uint32_t *old_to_new)
{
    if (!ctx || !ctx->off_geometry_vertices || !old_to_new) return -1;
    int_hash *set = ctx->off_geometry_vertices;
    for (int32_t e = 1; e <= set->count; ++e) {
        const int32_t v = set->keys[e];
        const int32_t id = (v >= 1 && v <= ctx->vertex_count) ? static_cast<int32_t>(old_to_new[v]) : 0;
        mpp_report(ctx, MPP_CODE_OFF_GEOMETRY, id, "Node with id %i is not exactly on the geometry\n", id);
    }
    hash_free(set);
    ctx->off_geometry_vertices = nullptr;
    return 0;
}

int mpp_report_invalid_jacobians(mpp_context *ctx)
{
    if (!ctx || !ctx->invalid_jacobian_elements || !ctx->triangle_output_ids || !ctx->quadrangle_output_ids)
        return -1;
    int_array *list = ctx->invalid_jacobian_elements;
    for (int32_t k = 0; k < list->count; ++k) {
        const int32_t element = list->data[k];
        if (element < 1 || element > ctx->element_count) continue;
        if (mpp_element_of(ctx, static_cast<uint32_t>(element))->vertex_count == 3) {
            const int32_t id = static_cast<int32_t>(ctx->triangle_output_ids[element]);
            mpp_report(ctx, MPP_CODE_INVALID_TRIANGLE, id, "Triangle with id %i has an invalid jacobian\n", id);
        } else {
            const int32_t id = static_cast<int32_t>(ctx->quadrangle_output_ids[element]);
            mpp_report(ctx, MPP_CODE_INVALID_QUAD, id, "Quad with id %i has an invalid jacobian\n", id);
        }
    }
    int_array_free(list);
    ctx->invalid_jacobian_elements = nullptr;
    return 0;
}

// For each live vertex at a ghost end of an imported discretization, each
// live edge around it at level 3, each of the edge's locations from the
// build (the first initial_location_count) on a CAD edge: the CAD edge's
// non-zero original ids.
int mpp_collect_unkept_discretizations(mpp_context *ctx, int_array *list)
{
    if (!ctx || !list || !ctx->vertex_edges) return -1;
    int status = 0;
    for (int32_t i = 0; i < ctx->vertex_count && !status; ++i) {
        const mpp_vertex &v = ctx->vertices[i];
        if (!mpp_vertex_live(v) || !(v.flags & MPP_DISCRETIZATION_END)) continue;
        mpp_detail::any_value(ctx->vertex_edges, i + 1, [&](int32_t id) {
            const mpp_edge &e = *mpp_edge_of(ctx, static_cast<uint32_t>(id));
            if (!mpp_edge_live(e) || mpp_level(e.flags) != MPP_LEVEL_REQUIRED) return false;
            for (int32_t k = 0; k < e.initial_location_count && k < e.location_count && !status; ++k) {
                const mpp_edge_location &loc = ctx->edge_locations[e.locations[k]];
                if (loc.kind != MPP_EDGE_ON_CAD_EDGE) continue;
                auto *edge = static_cast<norvane_cad_edge *>(loc.entity);
                int32_t n = 0;
                if ((status = norvane_cad_edge_get_original_id_count(edge, &n))) break;
                for (int32_t j = 1; j <= n && !status; ++j) {
                    int32_t original = 0;
                    if ((status = norvane_cad_edge_get_original_id(edge, j, &original))) break;
                    if (original != 0 && !int_array_append(list, original)) status = -5;
                }
            }
            return status != 0;
        });
    }
    return status;
}

// ---- Vertex-location queries ------------------------------------------------------

int mpp_get_vertex_location_on_edge_count(mpp_context *ctx, int32_t vertex, int32_t *count)
{
    return location_count(ctx, vertex, MPP_LOCATION_EDGE, count);
}

int mpp_get_vertex_location_on_edge(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_edge **edge, double *t,
                                    int32_t *exact)
{
    return location_answer(ctx, vertex, MPP_LOCATION_EDGE, i, edge, t, 1, exact);
}

int mpp_get_vertex_location_on_wire_count(mpp_context *ctx, int32_t vertex, int32_t *count)
{
    return location_count(ctx, vertex, MPP_LOCATION_WIRE, count);
}

int mpp_get_vertex_location_on_wire(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_wire **wire, double *t,
                                    int32_t *exact)
{
    return location_answer(ctx, vertex, MPP_LOCATION_WIRE, i, wire, t, 1, exact);
}

int mpp_get_vertex_location_on_face_count(mpp_context *ctx, int32_t vertex, int32_t *count)
{
    return location_count(ctx, vertex, MPP_LOCATION_FACE, count);
}

int mpp_get_vertex_location_on_face(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_face **face,
                                    double uv[2], int32_t *exact)
{
    return location_answer(ctx, vertex, MPP_LOCATION_FACE, i, face, uv, 2, exact);
}

int mpp_get_vertex_location_on_vertex_count(mpp_context *ctx, int32_t vertex, int32_t *count)
{
    return location_count(ctx, vertex, MPP_LOCATION_VERTEX, count);
}

int mpp_get_vertex_location_on_vertex(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_vertex **cad_vertex,
                                      int32_t *exact)
{
    return location_answer(ctx, vertex, MPP_LOCATION_VERTEX, i, cad_vertex, nullptr, 0, exact);
}
