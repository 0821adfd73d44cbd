/*
 * A host in C: builds a CAD model of the unit square with a square hole through
 * the core library's construction interface, queries it, writes a small
 * triangle mesh of its outer square and cleans up.
 *
 *   square_cad [output.mesh]
 */
#include <stdio.h>

#include <norvane/core.h>

/* The plane z = 0 over its (u, v). */
static int plane(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                 double suv[3], double svv[3], void *user_data)
{
    int k;
    (void)user_data;
    for (k = 0; k < 3; ++k) {
        if (xyz) xyz[k] = k < 2 ? uv[k] : 0.0;
        if (su) su[k] = k == 0 ? 1.0 : 0.0;
        if (sv) sv[k] = k == 1 ? 1.0 : 0.0;
        if (suu) suu[k] = 0.0;
        if (suv) suv[k] = 0.0;
        if (svv) svv[k] = 0.0;
    }
    return 0;
}

/* Adds a closed loop of straight edges through `n` corners. */
static int add_loop(norvane_cad *cad, norvane_cad_face *face, const double (*corner)[2], int n, int first_id)
{
    int k;
    for (k = 0; k < n; ++k) {
        const double *a = corner[k], *b = corner[(k + 1) % n];
        const double xyz[3] = {a[0], a[1], 0.0};
        norvane_cad_edge *edge = norvane_cad_edge_new_segment(face, first_id + k, a, b);
        if (!edge) return NORVANE_STATUS_NOMEM;
        norvane_cad_edge_set_extremities(edge, first_id + k, first_id + (k + 1) % n);
        if (!norvane_cad_vertex_new(cad, first_id + k, xyz)) return NORVANE_STATUS_NOMEM;
    }
    return NORVANE_STATUS_OK;
}

static int print_message(norvane_message *message, void *user_data)
{
    const char *text = "";
    (void)user_data;
    norvane_message_get_text(message, &text);
    fputs(text, stdout);
    return 0;
}

int main(int argc, char **argv)
{
    static const double outer[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    /* The hole runs clockwise. */
    static const double hole[4][2] = {{0.4, 0.4}, {0.4, 0.6}, {0.6, 0.6}, {0.6, 0.4}};
    static const double samples[3][2] = {{0.2, 0.2}, {0.5, 0.5}, {1.0, 0.5}};
    static const double grid_xyz[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    static const int32_t triangles[2][3] = {{1, 2, 3}, {1, 3, 4}};
    const char *path = argc > 1 ? argv[1] : "square.mesh";
    norvane_context *context = norvane_context_new();
    norvane_cad *cad;
    norvane_cad_face *face;
    norvane_mesh *mesh;
    norvane_message *message;
    int32_t count = 0, inside = 0, k;
    int status;

    if (!context) return 1;
    norvane_context_set_message_callback(context, print_message, NULL);
    cad = norvane_cad_new(context);
    face = cad ? norvane_cad_face_new(cad, 1, plane, NULL) : NULL;
    if (!face || add_loop(cad, face, outer, 4, 1) != 0 || add_loop(cad, face, hole, 4, 5) != 0) {
        norvane_context_delete(context);
        return 1;
    }
    norvane_cad_face_get_edge_count(face, &count);
    printf("face 1: %d edges\n", (int)count);
    for (k = 0; k < 3; ++k) {
        norvane_cad_face_check_uv(face, samples[k], 0.0, &inside);
        printf("(%.1f, %.1f) is %s the face\n", samples[k][0], samples[k][1], inside ? "in" : "outside");
    }

    /* Messages carry a code, a text and optional data to the host's callback. */
    message = norvane_message_new(context, 0, "hello from the core library\n", "example");
    if (message) {
        norvane_message_callback send = NULL;
        void *send_data = NULL;
        norvane_context_get_message_callback(context, &send, &send_data);
        if (send) send(message, send_data);
        norvane_message_delete(message);
    }

    mesh = norvane_mesh_new_in_memory(context);
    status = mesh ? 0 : NORVANE_STATUS_NOMEM;
    if (!status) status = norvane_mesh_set_vertex_count(mesh, 4);
    if (!status) status = norvane_mesh_set_triangle_count(mesh, 2);
    for (k = 0; k < 4 && !status; ++k) status = norvane_mesh_set_vertex_coordinates(mesh, k + 1, grid_xyz[k]);
    for (k = 0; k < 2 && !status; ++k) {
        status = norvane_mesh_set_triangle_vertices(mesh, k + 1, triangles[k]);
        if (!status) status = norvane_mesh_set_triangle_tag(mesh, k + 1, 1);
    }
    if (!status) status = norvane_mesh_write_mesh(mesh, path);
    printf("%s %s\n", status ? "could not write" : "wrote", path);

    norvane_context_delete(context); /* deletes the model and the mesh */
    return status ? 1 : 0;
}
