/* A host written in C, built against the installed package. */
#include <stdio.h>
#include <string.h>

#include <norvane/tarnel.h>

/* Each failing step returns its own exit code, 1 to 5, so the code alone tells which step broke:
   3, for instance, means the vertex count did not read back as 3. */
int main(void)
{
    norvane_context *context = norvane_context_new();
    norvane_mesh *mesh;
    int32_t count = 0;
    if (!context) return 1;
    mesh = norvane_mesh_new_in_memory(context);
    if (!mesh || norvane_mesh_set_vertex_count(mesh, 3) != NORVANE_STATUS_OK) return 2;
    if (norvane_mesh_get_vertex_count(mesh, &count) != 0 || count != 3) return 3;
    if (strcmp(norvane_tarnel_get_version_string(), "TarNel 2.4-5") != 0) return 4;
    {
        norvane_tarnel_session *session;
        norvane_context_set_banner(context, 0);
        session = norvane_tarnel_session_new(context);
        if (!session || norvane_tarnel_set_mesh(session, mesh) != NORVANE_STATUS_OK) return 5;
        /* The session goes before the context it was created on, and before the mesh it was given. */
        norvane_tarnel_session_delete(session);
    }
    printf("%s, %s\n", norvane_tarnel_get_version_string(), norvane_core_get_version_string());
    norvane_context_delete(context); /* deletes the mesh too */
    return 0;
}
