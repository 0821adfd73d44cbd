// The surface input, parameter readers and context life of the volume mesher
// library's sessions.
#include "suite/volume_input.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "norvane/context.h"
#include "norvane/mesh.h"
#include "suite/context_internal.h"
#include "suite/nv_memory.h"

// Reads both pointers, so the structure must be zeroed or filled beforehand. Clearing it
// afterwards keeps a second call from freeing the same blocks again.
void nv_surface_free(nv_surface *surface)
{
    norvane_free(surface->xyz);
    norvane_free(surface->triangles);
    std::memset(surface, 0, sizeof *surface);
}

// Builds the result in a local surface and hands it over only once every vertex and triangle has
// been read, so after a failure the caller holds an empty surface, not its former contents.
// Without `triangles` the triangle count stays 0.
int nv_surface_read(norvane_mesh *mesh, bool triangles, nv_surface *surface)
{
    nv_surface_free(surface);
    int32_t n = 0, m = 0;
    int status = norvane_mesh_get_vertex_count(mesh, &n);
    if (status == 0 && triangles) status = norvane_mesh_get_triangle_count(mesh, &m);
    if (status != 0) return status;
    nv_surface s = {};
    // At least one element is requested, so a null pointer can be taken as lack of memory even
    // when the mesh is empty.
    s.xyz = static_cast<double *>(norvane_malloc(3 * static_cast<size_t>(n > 0 ? n : 1) * sizeof(double)));
    s.triangles = static_cast<int32_t *>(norvane_malloc(3 * static_cast<size_t>(m > 0 ? m : 1) * sizeof(int32_t)));
    if (!s.xyz || !s.triangles) {
        nv_surface_free(&s);
        return NORVANE_STATUS_NOMEM;
    }
    s.vertex_count = n;
    s.triangle_count = m;
    for (int c = 0; c < 3; ++c) {
        // The box starts inverted, so the first vertex sets both bounds; with no vertices it
        // collapses to the origin and the diagonal is 0.
        s.box_min[c] = n > 0 ? HUGE_VAL : 0.0;
        s.box_max[c] = n > 0 ? -HUGE_VAL : 0.0;
    }
    for (int32_t i = 0; i < n && status == 0; ++i) {
        double *p = s.xyz + 3 * i;
        status = norvane_mesh_get_vertex_coordinates(mesh, i + 1, p);
        for (int c = 0; c < 3 && status == 0; ++c) {
            if (!std::isfinite(p[c])) status = NORVANE_STATUS_ERROR;
            s.box_min[c] = std::fmin(s.box_min[c], p[c]);
            s.box_max[c] = std::fmax(s.box_max[c], p[c]);
        }
    }
    for (int32_t t = 0; t < m && status == 0; ++t) {
        int32_t *v = s.triangles + 3 * t;
        status = norvane_mesh_get_triangle_vertices(mesh, t + 1, v);
        for (int k = 0; k < 3 && status == 0; ++k) {
            // The mesh numbers vertices from 1 and the flat array from 0: with n = 3, the triangle
            // (1, 2, 3) is stored as (0, 1, 2).
            if (v[k] < 1 || v[k] > n) status = NORVANE_STATUS_ERROR;
            --v[k];
        }
    }
    if (status != 0) {
        nv_surface_free(&s);
        return status;
    }
    // A box of sides 3, 4 and 0 gives a diagonal of 5.
    const double d[3] = {s.box_max[0] - s.box_min[0], s.box_max[1] - s.box_min[1], s.box_max[2] - s.box_min[2]};
    s.diagonal = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    *surface = s;
    return 0;
}

int nv_param_integer(const char *text, int32_t *value)
{
    if (!text || !*text) return NORVANE_STATUS_ERROR;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Text left after the number is refused, so "12" reads as 12 but "12mm" fails; `value` is then
    // untouched. The explicit bounds matter where long is wider than 32 bits.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return NORVANE_STATUS_ERROR;
    *value = static_cast<int32_t>(v);
    return 0;
}

int nv_param_real(const char *text, double *value)
{
    if (!text || !*text) return NORVANE_STATUS_ERROR;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // strtod accepts "inf" and "nan", hence the finite test.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return NORVANE_STATUS_ERROR;
    *value = v;
    return 0;
}

// The comparison is exact and case-sensitive: "Yes" is an error and leaves `value` alone.
int nv_param_boolean(const char *text, int32_t *value)
{
    if (!text) return NORVANE_STATUS_ERROR;
    for (const char *yes : {"yes", "1", "true"})
        if (!std::strcmp(text, yes)) {
            *value = 1;
            return 0;
        }
    for (const char *no : {"no", "0", "false"})
        if (!std::strcmp(text, no)) {
            *value = 0;
            return 0;
        }
    return NORVANE_STATUS_ERROR;
}

int nv_volume_session_attach(nv_volume_session_head *head, norvane_context *context, void *session,
                             norvane_delete_function delete_function)
{
    head->context = context;
    const int status = nv_context_attach_tracked(context, session, delete_function, &head->attached);
    // Every attach failure is reported as out of memory, whatever its cause.
    return status == NORVANE_STATUS_OK ? 0 : NORVANE_STATUS_NOMEM;
}

void nv_volume_session_detach(nv_volume_session_head *head, void *session)
{
    // The flag makes a repeated call do nothing.
    if (head->attached) norvane_context_detach_object(head->context, session);
    head->attached = 0;
}
