// The debug dump of the process CAD model's mesh after the meshing driver.
#include <cstring>

#include "common/multimap.h"
#include "driver/face_stage.h"
#include "norvane/alloc.h"
#include "norvane/mesh.h"

namespace {

// A face element as written: 3 or 4 corners in `out`, 0 when dropped.  A
// quadrangle with a repeated corner loses it and becomes a triangle.
int element_corners(const int32_t *record, int32_t out[4])
{
    // The first integer of a record is its corner count and the corners follow from index 1. Every
    // count other than 3 takes the quadrangle path below.
    if (record[0] == 3) {
        std::memcpy(out, record + 1, 3 * sizeof(int32_t));
        return 3;
    }
    // The positions are 0-based among the four corners, hence the 1 added to skip the count:
    // positions 0, 1, 3 pick record[1], record[2] and record[4].
    int positions[4];
    const int n = quad_kept_corners(record + 1, positions);
    for (int i = 0; i < n; ++i) out[i] = record[1 + positions[i]];
    return n;
}

// The first use of the CAD edge of key number r.
const process_face_edge *first_use(const tarnel_process_cad *model, int32_t r)
{
    int32_t *value = nullptr;
    // The value is a pair: the face's index in the model, then the edge's place in that face. Both
    // are range-checked before use, and a failed check skips the edge.
    if (!pair_multimap_get(model->edge_faces, r, 1, &value)) return nullptr;
    if (value[0] < 0 || value[0] >= model->face_count) return nullptr;
    const process_face *face = model->faces[value[0]];
    if (value[1] < 0 || value[1] >= face->edge_count) return nullptr;
    return face->edges[value[1]];
}

// Walks every entity in file order; `write` false only counts.
struct model_writer {
    const tarnel_process_cad *model;
    norvane_mesh *mesh;
    bool write;
    // Each counter is raised before it is used, so it is also the 1-based number of the entity
    // being written. A walk must therefore start from zero.
    int32_t triangles = 0, quads = 0, edges = 0;

    // Any other n, such as 0 for a dropped element, takes no number, so the numbering stays
    // without gaps.
    void element(int32_t n, const int32_t *corners, int32_t tag)
    {
        if (n == 3) {
            ++triangles;
            if (write) norvane_mesh_set_triangle_vertices(mesh, triangles, corners);
            if (write) norvane_mesh_set_triangle_tag(mesh, triangles, tag);
        } else if (n == 4) {
            ++quads;
            if (write) norvane_mesh_set_quadrangle_vertices(mesh, quads, corners);
            if (write) norvane_mesh_set_quadrangle_tag(mesh, quads, tag);
        }
    }
    void segments(int32_t count, const int32_t *nodes, int32_t tag, bool tagged)
    {
        if (!nodes) return;
        // A chain of 4 nodes gives 3 segments; a chain of 0 or 1 gives none.
        for (int32_t k = 0; k + 1 < count; ++k) {
            ++edges;
            if (!write) continue;
            const int32_t ends[2] = {nodes[k] + 1, nodes[k + 1] + 1};
            norvane_mesh_set_edge_vertices(mesh, edges, ends);
            if (tagged) norvane_mesh_set_edge_tag(mesh, edges, tag);
        }
    }
    void run()
    {
        for (int32_t f = 0; f < model->face_count; ++f) {
            const process_face *face = model->faces[f];
            const face_mesh_store &store = face->mesh_store;
            for (int32_t e = 0; e < store.kept_element_count; ++e) {
                int32_t local[4], corners[4];
                const int n = element_corners(store.elements + 6 * e, local);
                // Two numberings meet here: the element holds 1-based positions in the face's node
                // list, which holds 0-based model nodes. Local corner 5 reads node_indices[4]; if
                // that is 17, the mesh vertex is 18.
                for (int i = 0; i < n; ++i) corners[i] = face->node_indices[local[i] - 1] + 1;
                element(n, corners, face->id);
            }
        }
        for (int32_t p = 0; p < model->polygonal_face_count; ++p) {
            const process_polygonal_face *face = model->polygonal_faces[p];
            int32_t corners[4];
            const int n = face->side_count == 4 ? 4 : 3;
            for (int i = 0; i < n; ++i) corners[i] = face->vertex_indices[i] + 1;
            element(n, corners, face->id);
        }
        for (int32_t w = 0; w < model->wire_count; ++w)
            segments(model->wires[w]->node_count, model->wires[w]->node_indices, 0, false);
        const int32_t keys = model->edge_faces ? model->edge_faces->keys->count : 0;
        for (int32_t r = 1; r <= keys; ++r) {
            // Going by key rather than by face writes an edge shared by several faces once, from
            // its first use.
            const process_face_edge *use = first_use(model, r);
            if (use) segments(use->node_count, use->node_indices, use->id, true);
        }
    }
};

}  // namespace

int write_model_mesh(tarnel_process_cad *model, const char *prefix)
{
    if (!model || !model->process || !prefix) return -1;
    const size_t size = std::strlen(prefix) + 21;
    char *name = static_cast<char *>(norvane_malloc(size));
    if (!name) return -5;
    const int n = std::snprintf(name, size, "%s.mesh", prefix);
    // snprintf returns the length without the terminator, so a result equal to size already means
    // a cut name.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        norvane_free(name);
        return -1;
    }
    norvane_mesh *mesh = norvane_mesh_new_in_memory(model->process->context);
    if (!mesh) {
        norvane_free(name);
        return -5;
    }
    // The first walk only counts, because the mesh needs its entity counts set before entities are
    // filled in.
    model_writer count{model, mesh, false};
    count.run();
    norvane_mesh_set_vertex_count(mesh, model->node_count);
    norvane_mesh_set_edge_count(mesh, count.edges);
    norvane_mesh_set_triangle_count(mesh, count.triangles);
    norvane_mesh_set_quadrangle_count(mesh, count.quads);
    // Every model node is written in model order, so node i becomes vertex i + 1, the number the
    // corners and segment ends use.
    for (int32_t i = 0; i < model->node_count; ++i)
        norvane_mesh_set_vertex_coordinates(mesh, i + 1, model->node_coordinates + 3 * i);
    // A fresh writer restarts the counters at zero. It repeats the same walk over the unchanged
    // model, so its numbers end exactly at the counts set above.
    model_writer write{model, mesh, true};
    write.run();
    norvane_mesh_write_mesh(mesh, name);
    norvane_mesh_delete(mesh);
    norvane_free(name);
    return 0;
}
