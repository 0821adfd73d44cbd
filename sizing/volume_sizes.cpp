// Volume gradation edges and volume proximity sizes through the volume
// mesher library.
#include "sizing/volume_sizes.h"

#include <algorithm>
#include <cstdio>

#include "norvane/context.h"
#include "norvane/kelvo.h"
#include "norvane/proximity.h"
#include "sizing/aniso.h"
#include "sizing/model_walk.h"

namespace {

// The model's element sides, as unordered pairs of node numbers from 1,
// handed to `f` (which answers false to stop): the sides of every face's own
// elements, the polygonal faces' sides and the wires' segments.
template <class F>
bool for_each_surface_side(const tarnel_process_cad *model, F f)
{
    // The model's node indices start at 0, but the pair tables hold the volume mesher's vertex
    // numbers, so both ends shift by one: nodes 0 and 4 become the pair {1, 5}.
    auto side = [&](int32_t a, int32_t b) {
        const int32_t pair[2] = {a + 1, b + 1};
        return f(pair);
    };
    const bool elements = for_each_face_element(model, [&](const process_face *, const int32_t *v, int n) {
        // The modulo closes the element: three corners give the sides (0, 1), (1, 2) and (2, 0).
        for (int k = 0; k < n; ++k)
            if (!side(v[k], v[(k + 1) % n])) return false;
        return true;
    });
    // A stop asked for by `f` ends the whole walk, and the false result tells the caller that some
    // sides were not visited.
    if (!elements) return false;
    for (int32_t i = 0; i < model->polygonal_face_count; ++i) {
        const process_polygonal_face *face = model->polygonal_faces[i];
        for (int32_t k = 0; k < face->side_count; ++k)
            if (!side(face->vertex_indices[k], face->vertex_indices[(k + 1) % face->side_count])) return false;
    }
    // Wire segments go through the same `side`, so they get the same shift and can stop the walk
    // in the same way.
    for (int32_t w = 0; w < model->wire_count; ++w)
        if (!for_each_segment(model->wires[w]->node_indices, model->wires[w]->node_count, side)) return false;
    return true;
}

}  // namespace

// Call this before creating anything on the context. The sessions and meshes stay null until the
// caller stores them in the members, from where the destructor deletes them.
int volume_private_context::open()
{
    context = norvane_context_new();
    if (!context) return -5;
    norvane_context_set_banner(context, 0);
    norvane_context_set_message_callback(context, silent_message_callback, nullptr);
    return 0;
}

// The context goes last because the meshes and both sessions were created on it.
volume_private_context::~volume_private_context()
{
    for (norvane_mesh *mesh : meshes) norvane_mesh_delete(mesh);
    norvane_kelvo_session_delete(volume);
    norvane_proximity_session_delete(proximity);
    norvane_context_delete(context);
}

int volume_point_mesh(tarnel_process_cad *model, norvane_context *context, norvane_mesh **out)
{
    return point_cloud_mesh(context, model->node_coordinates, model->node_count, out);
}

// Each step runs only while `status` is 0, so the first failure is the one returned. The caller
// owns the mesh only after a 0; otherwise `*out` stays null.
int point_cloud_mesh(norvane_context *context, const double *xyz, int32_t n, norvane_mesh **out)
{
    *out = nullptr;
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    if (!mesh) return -5;
    // Three extra vertices follow the points: with n = 10 the points are vertices 1 to 10 and the
    // unit points are 11, 12 and 13.
    int status = norvane_mesh_set_vertex_count(mesh, n + 3);
    if (status == 0) status = norvane_mesh_set_triangle_count(mesh, 1);
    for (int32_t k = 0; k < n && status == 0; ++k)
        status = norvane_mesh_set_vertex_coordinates(mesh, k + 1, xyz + 3 * k);
    // The unit points are not on one line, so the single triangle on them has a real area whatever
    // the given points are, and the given points stay free of any element.
    static const double unit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int k = 0; k < 3 && status == 0; ++k) status = norvane_mesh_set_vertex_coordinates(mesh, n + 1 + k, unit[k]);
    const int32_t triangle[3] = {n + 1, n + 2, n + 3};
    if (status == 0) status = norvane_mesh_set_triangle_vertices(mesh, 1, triangle);
    // The half-filled mesh has not reached the caller yet, so it must be released here.
    if (status != 0) {
        norvane_mesh_delete(mesh);
        return status;
    }
    *out = mesh;
    return 0;
}

// Works in two steps: the surface sides go into one table, then the tetrahedra are walked and
// their edges that are missing from that table go into the result. Both tables use vertex numbers
// from 1, so they can be compared directly.
int volume_gradation_pairs(tarnel_process_cad *model, norvane_mesh *volume, pair_hash **pairs)
{
    *pairs = nullptr;
    const int32_t n = model->node_count;
    // Owns both tables, so every early return below releases them.
    struct hashes {
        pair_hash *surface = nullptr, *result = nullptr;
        ~hashes()
        {
            hash_free(surface);
            hash_free(result);
        }
    } h;
    // A closed triangulated surface without handles has 3n - 6 edges, so 3n is a close estimate: a
    // cube of 8 nodes and 12 triangles has 18 edges against 24. The maximum keeps the first
    // argument at 1 or more for an empty model.
    h.surface = pair_hash_new(std::max(3 * n, 1), 3 * n);
    if (!h.surface) return -5;
    // The walk stops early only when an insertion returns 0, so a false result here means a failed
    // insertion.
    if (!for_each_surface_side(model, [&](const int32_t pair[2]) { return pair_hash_insert_unordered(h.surface, pair) != 0; }))
        return -5;
    int32_t T = 0;
    int status = norvane_mesh_get_tetrahedron_count(volume, &T);
    if (status != 0) return status;
    h.result = pair_hash_new(std::max(T, 1), T);
    if (!h.result) return -5;
    // Tetrahedra are numbered from 1, hence the inclusive upper bound.
    for (int32_t t = 1; t <= T; ++t) {
        int32_t v[4];
        if ((status = norvane_mesh_get_tetrahedron_vertices(volume, t, v))) return status;
        for (int k = 0; k < 4; ++k) {
            const int32_t pair[2] = {v[k], v[(k + 1) % 4]};
            // Vertices above n are not nodes of the model, for example the three unit points of
            // point_cloud_mesh. With n = 10 the pair (4, 12) is dropped.
            if (pair[0] < 1 || pair[0] > n || pair[1] < 1 || pair[1] > n) continue;
            // Surface edges are left out, so that the result holds only connections through the
            // volume.
            if (pair_hash_find_unordered(h.surface, pair)) continue;
            if (!pair_hash_insert_unordered(h.result, pair)) return -5;
        }
    }
    *pairs = h.result;
    // Hands the table to the caller: without this the destructor of `h` would free what `*pairs`
    // now points to.
    h.result = nullptr;
    return 0;
}

// Fills the mesher with bare nodes, stops it before the boundary step and reads the connections
// from its mesh. The private context can go at the end because the pairs are plain numbers that
// refer to nothing on it.
int volume_gradation_edges(tarnel_process_cad *model, pair_hash **pairs)
{
    *pairs = nullptr;
    tarnel_process *process = model->process;
    volume_private_context c;
    int status = c.open();
    if (status) return status;
    c.volume = norvane_kelvo_session_new(c.context);
    if (!c.volume) return -5;
    status = norvane_kelvo_set_param(c.volume, "verbose", "0");
    if (status == 0 && process->debug) status = norvane_kelvo_set_param(c.volume, "debug", "1");
    if (status == 0) status = norvane_kelvo_set_param(c.volume, "force_output_mesh", "yes");
    // Stored in `c.meshes` at once, so the mesh outlives its use by the session and is deleted on
    // every return path.
    if (status == 0) status = volume_point_mesh(model, c.context, &c.meshes[0]);
    if (status == 0) status = norvane_kelvo_set_surface_mesh(c.volume, c.meshes[0]);
    if (status != 0) return status;
    status = norvane_kelvo_mesh_before_boundary_integrity(c.volume);
    // Only a failure of the meshing itself prints the message; set-up failures above return their
    // status silently.
    if (status != 0) {
        tarnel_process_messagef(process, 0, "UNABLE TO PROCESS VOLUMIC GRADATION\n");
        return status;
    }
    status = norvane_kelvo_get_mesh(c.volume, &c.meshes[1]);
    if (status == 0) status = volume_gradation_pairs(model, c.meshes[1], pairs);
    return status;
}

// Counts first and fills afterwards, because the mesh is given its entity counts before its
// entities. Both passes must keep the same triangles, or the numbers would not match the declared
// count.
int proximity_surface_mesh(tarnel_process_cad *model, norvane_mesh *mesh)
{
    const int32_t n = model->node_count;
    int32_t edges = 0, triangles = 0;
    for (int32_t w = 0; w < model->wire_count; ++w) edges += segment_count(model->wires[w]->node_indices, model->wires[w]->node_count);
    // The triangles of an element (nodes from 1), reversed on a face of
    // negative orientation; a degenerate one (a repeated node) is dropped.
    auto element_triangles = [](const process_face *face, const int32_t *v, int corners, auto &&f) {
        const int32_t split[2][3] = {{v[0] + 1, v[1] + 1, v[2] + 1}, {v[0] + 1, v[2] + 1, v[3] + 1}};
        for (int k = 0; k < (corners == 4 ? 2 : 1); ++k) {
            const int32_t *t = split[k];
            // A quadrangle with one repeated node can still give one triangle: nodes 0, 1, 2, 2
            // give (1, 2, 3), and (1, 3, 3) is dropped.
            if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
            // Swapping the first and last corner reverses the direction of travel: (1, 2, 3)
            // becomes (3, 2, 1).
            const int32_t turned[3] = {t[2], t[1], t[0]};
            if (!f(face->orientation < 0 ? turned : t)) return false;
        }
        return true;
    };
    for_each_face_element(model, [&](const process_face *face, const int32_t *v, int corners) {
        // The comma expression counts the triangle and then answers true, so the counting pass
        // never stops early.
        return element_triangles(face, v, corners, [&](const int32_t *) { return ++triangles, true; });
    });
    for (int32_t i = 0; i < model->polygonal_face_count; ++i) triangles += model->polygonal_faces[i]->side_count == 4 ? 2 : 1;

    int status = norvane_mesh_set_vertex_count(mesh, n);
    if (status == 0) status = norvane_mesh_set_edge_count(mesh, edges);
    if (status == 0) status = norvane_mesh_set_triangle_count(mesh, triangles);
    for (int32_t k = 0; k < n && status == 0; ++k)
        status = norvane_mesh_set_vertex_coordinates(mesh, k + 1, model->node_coordinates + 3 * k);
    int32_t edge = 0;
    // The lambda stores the status and answers false on a failure; that ends the current wire, and
    // the loop condition then ends the others.
    for (int32_t w = 0; w < model->wire_count && status == 0; ++w)
        for_each_segment(model->wires[w]->node_indices, model->wires[w]->node_count, [&](int32_t a, int32_t b) {
            const int32_t ends[2] = {a + 1, b + 1};
            return (status = norvane_mesh_set_edge_vertices(mesh, ++edge, ends)) == 0;
        });
    int32_t triangle = 0;
    auto put = [&](const int32_t *t) { return (status = norvane_mesh_set_triangle_vertices(mesh, ++triangle, t)) == 0; };
    if (status == 0)
        for_each_face_element(model, [&](const process_face *face, const int32_t *v, int corners) {
            return element_triangles(face, v, corners, put);
        });
    for (int32_t i = 0; i < model->polygonal_face_count && status == 0; ++i) {
        const int32_t *c = model->polygonal_faces[i]->vertex_indices;
        const int32_t first[3] = {c[0] + 1, c[1] + 1, c[2] + 1};
        // The answer of `put` is not needed here, since it also leaves its status in `status`,
        // which the next test reads.
        put(first);
        if (status == 0 && model->polygonal_faces[i]->side_count == 4) {
            const int32_t second[3] = {c[0] + 1, c[2] + 1, c[3] + 1};
            put(second);
        }
    }
    return status;
}

// An isotropic record is changed through `dir1[0]` alone, an anisotropic one through its sizes `h`
// or by an intersection. In both cases `m` is the floor of the new value.
int proximity_lower_size(const tarnel_process_params *params, double p, aniso_size *record)
{
    const double r = params->volume_proximity_ratio, m = params->min_size;
    if (!(params->param_options & PROCESS_PARAM_ANISOTROPIC)) {
        const double h = record->dir1[0];
        // With p = 2, r = 0.5 and m = 0.1 the limit is 1: a size of 3 becomes 1, and a size of 0.8
        // stays. With p = 0 a size of 3 becomes 1.5.
        if (p <= 0.0)
            record->dir1[0] = static_cast<float>(std::max(h / 2.0, m));
        else if (h > p * r)
            record->dir1[0] = static_cast<float>(std::max(p * r, m));
        return 0;
    }
    if (p <= 0.0) {
        for (float &h : record->h) h = static_cast<float>(std::max(h / 2.0, m));
        return 0;
    }
    // The limit is turned into an isotropic record and intersected with the node's own, which is
    // both an input and the output.
    aniso_size bound;
    aniso_set_isotropic(&bound, std::max(p * r, m));
    return aniso_size_intersect(params, record, &bound, record);
}

int model_volume_proximity(tarnel_process_cad *model)
{
    tarnel_process *process = model->process;
    const tarnel_process_params *P = process->params;
    volume_private_context c;
    int status = c.open();
    if (status) return status;
    c.proximity = norvane_proximity_session_new(c.context);
    if (!c.proximity) return -5;
    // The parameters' statuses are not looked at.
    if (process->debug)
        norvane_proximity_set_param(c.proximity, "debug", "5");
    else
        norvane_proximity_set_param(c.proximity, "verbose", "0");
    norvane_proximity_set_param(c.proximity, "holes", "0");
    c.meshes[0] = norvane_mesh_new_in_memory(c.context);
    if (!c.meshes[0]) return -5;
    if ((status = proximity_surface_mesh(model, c.meshes[0]))) return status;
    if ((status = norvane_proximity_set_surface_mesh(c.proximity, c.meshes[0]))) return status;
    if (process->debug) norvane_mesh_write_mesh(c.meshes[0], "debug_new.mesh");
    char text[64];
    // Without a positive gradation the parameter is not set, and the session keeps its own
    // default; the same goes for a layer count of 0 below.
    if (P->gradation > 0.0) {
        std::snprintf(text, sizeof text, "%f", P->gradation);
        norvane_proximity_set_param(c.proximity, "gradation", text);
    }
    if (P->volume_proximity_layers != 0) {
        std::snprintf(text, sizeof text, "%d", P->volume_proximity_layers);
        norvane_proximity_set_param(c.proximity, "nb_layer", text);
    }
    norvane_proximity_set_param(c.proximity, "mark_intersections", "1");
    // Returning here, before the loop, leaves the node sizes as they were, so meshing can go on
    // without proximity.
    if (norvane_proximity_compute(c.proximity) != 0) {
        tarnel_process_messagef(process, 0, "Warning : failure in proximity processing : keep meshing\n");
        return 0;
    }
    if (process->debug) norvane_proximity_write_vertex_sizes(c.proximity, "debug_new.bb");
    // A size that cannot be read leaves its node as it is.
    for (int32_t k = 0; k < model->node_count; ++k) {
        double p = 0.0;
        if (norvane_proximity_get_vertex_size(c.proximity, k + 1, &p) != 0) continue;
        // A failing intersection stops the loop; the nodes before k keep the sizes already
        // lowered.
        if ((status = proximity_lower_size(P, p, &model->node_sizes[k]))) return status;
    }
    return 0;
}
