// The patch mesher run: one face from its boundary discretization to the
// output record of its session.
#include <cstdio>
#include <cstring>

#include "norvane/alloc.h"
#include "patchmesh/patch_field.h"
#include "patchmesh/patch_mesher.h"
#include "common/int_array.h"

namespace {

bool element_type_is(const patch_mesh *mesh, const char *name) { return !std::strcmp(mesh->element_type, name); }

// Field points by an advancing front (they set the boundary vertex count).
int run_field_points(patch_mesh *mesh) { return field_points_generate(mesh); }

// The quad-dominant stage: with optimisation the full improvement, without
// it only the check that dissolves the pairs whose quadrangle is not convex.
int run_quad_dominant(patch_mesh *mesh, bool optimise)
{
    if (optimise) return quad_dominant_improve(mesh);
    const quad_criteria criteria = {1.1, QUAD_CONVEX};
    return quad_pairs_check(mesh, nullptr, &criteria);
}

int copy_input(patch_mesh *mesh, patch_mesher_session *session)
{
    const patch_boundary_input *in = session->boundary;
    const bool aniso = (session->options & PATCH_SESSION_ANISOTROPIC) != 0;
    for (int32_t i = 1; i <= in->nb; ++i) {
        const patch_boundary_vertex &b = in->vertices[i - 1];
        const double uv[2] = {b.u, b.v}, xyz[3] = {b.x, b.y, b.z};
        if (patch_mesh_set_vertex(mesh, i + 4, uv, xyz, b.reference)) return -5;
        patch_vertex_size &size = mesh->sizes[i + 4];
        const float *data = &in->data[9 * (i - 1)];
        std::memset(&size, 0, sizeof(size));
        if (aniso) {
            std::memcpy(size.s, data, 9 * sizeof(float));
            size.flags = PATCH_SIZE_KNOWN;
        } else {
            size.s[0] = data[0];
            if (data[0] != 0.0f) size.flags = PATCH_SIZE_KNOWN;
        }
    }
    for (int32_t j = 0; j < in->ne; ++j) {
        const patch_boundary_edge &e = in->edges[j];
        patch_edge edge = {e.a + 4, e.b + 4, e.reference,
                           (e.flags & PATCH_BOUNDARY_EDGE_INTERNAL) ? PATCH_EDGE_INTERNAL : 0u};
        if (!patch_edge_hash_insert(mesh->edges, &edge)) return -5;
    }
    return 0;
}

int write_output(patch_mesh *mesh, patch_mesher_session *session)
{
    const patch_element_list *list = mesh->elements;
    const int32_t ne = list ? list->triangles + list->quads : mesh->triangle_count;
    int status = patch_mesher_output_new(session, mesh->vertex_count, ne);
    if (status) return status;
    patch_output *out = session->output;
    const bool aniso = (mesh->options & PATCH_ANISOTROPIC) != 0;
    // Every entry of the output's blocks is stored, none read: the blocks are
    // fresh, and a read ahead of the first store into one of their pages
    // would map the shared zero page there, which the store then has to
    // replace.  A corner's size data, and the eight entries after an
    // isotropic size, are zeros.
    for (int32_t v = 1; v <= mesh->vertex_count; ++v) {
        const patch_vertex &p = mesh->vertices[v];
        patch_output_vertex &o = out->vertices[v - 1];
        o.u = p.u * mesh->inv_su + mesh->inv_ou;
        o.v = p.v * mesh->inv_sv + mesh->inv_ov;
        o.x = p.x;
        o.y = p.y;
        o.z = p.z;
        float *data = &out->data[9 * (v - 1)];
        if (p.flags & PATCH_VERTEX_CORNER) {
            std::memset(data, 0, 9 * sizeof(float));
            continue;
        }
        if (!mesh->sizes || !(mesh->sizes[v].flags & PATCH_SIZE_KNOWN)) {
            // No output is left of a failed run.
            patch_mesher_output_free(session->output);
            session->output = nullptr;
            return -1;
        }
        if (aniso) {
            std::memcpy(data, mesh->sizes[v].s, 9 * sizeof(float));
        } else {
            data[0] = mesh->sizes[v].s[0];
            std::memset(data + 1, 0, 8 * sizeof(float));
        }
    }
    for (int32_t k = 0; k < ne; ++k) {
        patch_output_element &o = out->elements[k];
        if (list) {
            const patch_element &e = list->items[k];
            o.nodes = e.nodes;
            std::memcpy(o.v, e.v, sizeof(o.v));
            o.flags = e.flags & PATCH_OUTPUT_OUTSIDE;
        } else {
            const patch_triangle &t = mesh->triangles[k + 1];
            o.nodes = 3;
            o.v[0] = t.v[0];
            o.v[1] = t.v[1];
            o.v[2] = t.v[2];
            o.v[3] = 0;
            o.flags = (t.flags & PATCH_TRIANGLE_OUTSIDE) ? PATCH_OUTPUT_OUTSIDE : 0u;
        }
    }
    return 0;
}

int run_stages(patch_mesh *mesh, patch_mesher_session *session)
{
    const patch_boundary_input *in = session->boundary;
    const int32_t nb = in->nb, ne = in->ne;
    // 1. The box of the input uv points.
    double umin = in->vertices[0].u, umax = umin, vmin = in->vertices[0].v, vmax = vmin;
    for (int32_t i = 1; i < nb; ++i) {
        const patch_boundary_vertex &b = in->vertices[i];
        umin = b.u < umin ? b.u : umin;
        umax = b.u > umax ? b.u : umax;
        vmin = b.v < vmin ? b.v : vmin;
        vmax = b.v > vmax ? b.v : vmax;
    }
    // 2. Room, the edge hash, the box and the surface.
    int status = patch_mesh_reserve(mesh, 3 * nb, 3 * nb);
    if (status) return status;
    mesh->edges = patch_edge_hash_new(ne > 2 ? ne : 2);
    if (!mesh->edges) return -5;
    mesh->box_umin = umin;
    mesh->box_vmin = vmin;
    mesh->box_umax = umax;
    mesh->box_vmax = vmax;
    mesh->du2 = session->du2;
    mesh->dv2 = session->dv2;
    mesh->eval = session->surface;
    mesh->eval_data = session->surface_data;
    // 3. Scaling, square, work list.
    if ((status = patch_mesh_init_square(mesh))) return status;
    mesh->work = int_array_new(111);
    if (!mesh->work) return -5;
    // 4. The surface's uv box in scaled uv.
    mesh->surf_umin = session->umin * mesh->su + mesh->ou;
    mesh->surf_vmin = session->vmin * mesh->sv + mesh->ov;
    mesh->surf_umax = session->umax * mesh->su + mesh->ou;
    mesh->surf_vmax = session->vmax * mesh->sv + mesh->ov;
    surface_point *sp = mesh->point;
    sp->uv_min[0] = session->umin;
    sp->uv_min[1] = session->vmin;
    sp->uv_max[0] = session->umax;
    sp->uv_max[1] = session->vmax;
    sp->uv_extent[0] = session->umax - session->umin;
    sp->uv_extent[1] = session->vmax - session->vmin;
    sp->evaluate = session->surface;
    sp->evaluate_data = session->surface_data;
    sp->ref_u2 = session->du2;
    sp->ref_v2 = session->dv2;
    // 5. Callbacks.
    mesh->message = session->message;
    mesh->message_data = session->message_data;
    mesh->interrupt = session->interrupt;
    mesh->interrupt_data = session->interrupt_data;
    mesh->size_function = session->size_function;
    mesh->size_data = session->size_data;
    if (session->options & PATCH_SESSION_ANISOTROPIC) mesh->options |= PATCH_ANISOTROPIC;
    // 6, 7. Boundary vertices and edges.
    if ((status = copy_input(mesh, session))) return status;
    // 8. Options.
    if (session->options & PATCH_SESSION_OPTIMISE) mesh->options |= PATCH_OPTIMISE;
    if (session->options & PATCH_SESSION_TIGHT_UV) mesh->options |= PATCH_TIGHT_UV;
    if (session->options & PATCH_SESSION_HAS_PERIODICITY) mesh->options |= PATCH_HAS_PERIODICITY;
    mesh->anisotropic_ratio = session->anisotropic_ratio;
    mesh->quadrilateral_equiangle_skew = session->quadrilateral_equiangle_skew;
    std::snprintf(mesh->element_type, sizeof(mesh->element_type), "%s", session->element_generation);
    if (session->max_size != 0.0) {
        mesh->max_size = session->max_size;
        mesh->max_size2 = session->max_size * session->max_size;
    }
    if (session->respect_chordal_error != 0.0) mesh->chordal_error = session->respect_chordal_error;
    // 9. The input is no longer needed.
    patch_mesher_boundary_free(session->boundary);
    session->boundary = nullptr;
    // 10. Boundary insertion, recovery, classification.
    if ((status = boundary_insert(mesh))) return status;
    if ((status = boundary_recover(mesh))) return status;
    if ((status = patch_mesh_classify_domain(mesh))) return status;
    // 11. Field points (next stage).
    if ((status = run_field_points(mesh))) return status;
    // 12. Optimisation and elements.
    const bool optimise = (mesh->options & PATCH_OPTIMISE) != 0;
    const bool triangles = element_type_is(mesh, "triangle");
    if (optimise && triangles)
        status = patch_mesh_improve(mesh);
    else if (!triangles)
        status = run_quad_dominant(mesh, optimise);
    if (status) return status;
    // 13. Compaction.
    patch_mesh_vertex_array_free(mesh, PV_VISITS);
    patch_mesh_triangle_array_free(mesh, PT_VISITS);
    if ((status = patch_mesh_compact(mesh))) return status;
    // 14. Elements of a quad-dominant run.
    if (!triangles && (status = patch_mesh_elements(mesh))) return status;
    // 15. Neighbours and pairing are no longer needed.
    patch_mesh_triangle_array_free(mesh, PT_NEIGHBOURS);
    patch_mesh_triangle_array_free(mesh, PT_QUAD_PAIRS);
    // 16 - 18. Output.
    return write_output(mesh, session);
}

bool input_valid(const patch_boundary_input *in)
{
    if (!in || in->nb <= 0 || in->ne <= 0 || !in->vertices || !in->edges) return false;
    for (int32_t j = 0; j < in->ne; ++j) {
        const patch_boundary_edge &e = in->edges[j];
        if (e.a < 1 || e.a > in->nb || e.b < 1 || e.b > in->nb || e.a == e.b) return false;
    }
    return true;
}

}  // namespace

int patch_mesher_run(patch_mesher_session *session)
{
    if (!session || !input_valid(session->boundary)) return -1;
    patch_mesh *mesh = patch_mesh_new(session->context);
    if (!mesh) return -5;
    const int status = run_stages(mesh, session);
    patch_mesh_free(mesh);
    return status;
}
