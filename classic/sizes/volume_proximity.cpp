// Volume proximity sizes of the background map, and the background patch
// meshes as one core surface mesh.
#include <cmath>
#include <cstdio>

#include "classic/sizes/background.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/mesh.h"
#include "norvane/proximity.h"
#include "process/process.h"
#include "sizing/volume_sizes.h"

namespace {

const char *const source_file = "tavor_m";
// A background coordinate at or above this value marks a point that was never placed;
// tvs_mesh_to_core_mesh replaces it by 0.
constexpr double unset_coordinate = 1e38;
constexpr double halving = 0.5;
// A gradation from here up means none and is not passed on. The 1e30 that tvs_init stores for no
// gradation falls in this range.
constexpr double no_gradation_above = 1e20;

// Resolves patch to face number, then face number to CAD tag. The face table is 1-based, so a
// number outside 1..face_count, or an empty entry, gives tag 0 instead of an error.
int32_t face_tag(const tvw *w, int32_t is)
{
    const tvs_services *s = w->services;
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t face = g.renums ? g.renums[is] : g.TSMO[is].refs;
    int32_t tag = 0;
    if (s && s->face_table && face >= 1 && face <= s->face_count && s->face_table[face])
        norvane_cad_face_get_tag(s->face_table[face], &tag);
    return tag;
}

// Triangle count of the background (a quadrangle gives two); -1 with code 4
// for an element type the core mesh cannot take.
int32_t triangle_count(tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t count = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &B = g.BACKTC2D[is];
        const tvs_element_kind kind = tvs_element_of(B.ms2d.element);
        if (kind == tvs_element_other) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "assign_tvs_mesh_num: unknown element %s\n",
                          B.ms2d.element);
            return -1;
        }
        for (int32_t e = 1; e <= B.ms2d.ne; ++e) {
            int32_t v[4];
            const int32_t n = tvs_background_polygon(B, kind, e, v);
            // This must agree with the filling loop of tvs_mesh_to_core_mesh, because the core
            // mesh is sized from this count before its triangles are set. Two quadrangles, one
            // triangle and one element with fewer than three vertices give 2 + 2 + 1 + 0 = 5.
            count += n == 4 ? 2 : n == 3 ? 1 : 0;
        }
    }
    return count;
}

// Writes the triangle after *next and advances *next, which starts at 0 so that ids run from 1.
// Reversal swaps the first and last vertices: (4, 7, 9) becomes (9, 7, 4), which flips the
// orientation.
int add_triangle(norvane_mesh *mesh, int32_t *next, int32_t a, int32_t b, int32_t c, bool reversed, int32_t tag)
{
    const int32_t t[3] = {reversed ? c : a, b, reversed ? a : c};
    const int32_t id = ++*next;
    int status = norvane_mesh_set_triangle_vertices(mesh, id, t);
    if (status == 0) status = norvane_mesh_set_triangle_tag(mesh, id, tag);
    return status;
}

}  // namespace

// Returns 0, -1 with the error set on the workspace, or the first nonzero status of a core mesh
// call. Each loop tests the status, so nothing more is written after a failure.
int tvs_mesh_to_core_mesh(tvw *w, norvane_mesh *mesh)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_services *s = w->services;
    const int32_t NP = g.maxps;
    if (!g.BACKTC2D || g.ns < 1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number of patches <= 0\n");
        return -1;
    }
    // Counting comes before the first write, so an unknown element type leaves the mesh untouched.
    const int32_t triangles = triangle_count(w);
    if (triangles < 0) return -1;
    int status = norvane_mesh_set_vertex_count(mesh, NP);
    for (int32_t i = 1; i <= NP && status == 0; ++i) {
        double p[3];
        for (int k = 0; k < 3; ++k) {
            // Coordinates are packed from 0 while vertex numbers and vertices_refp start at 1:
            // vertex 2 has its coordinates at entries 3 to 5 but its reference at entry 2.
            p[k] = g.vertices_xyz[3 * (i - 1) + k];
            if (p[k] >= unset_coordinate) p[k] = 0.0;
        }
        status = norvane_mesh_set_vertex_coordinates(mesh, i, p);
        const int32_t ref = g.vertices_refp ? g.vertices_refp[i] : 0;
        const int32_t tag = s && s->point_tags && ref >= 1 && ref <= s->point_count ? s->point_tags[ref] : 0;
        if (status == 0) status = norvane_mesh_set_vertex_tag(mesh, i, tag);
    }
    if (status == 0) status = norvane_mesh_set_triangle_count(mesh, triangles);
    int32_t next = 0;
    for (int32_t is = 1; is <= g.ns && status == 0; ++is) {
        const tsmo_patch &B = g.BACKTC2D[is];
        const tvs_element_kind kind = tvs_element_of(B.ms2d.element);
        // A patch whose surface orientation is negative has its triangles turned, so that the
        // orientation follows the surface and not the parametric mesh.
        const bool reversed = g.TSMO && g.TSMO[is].surforient < 0;
        const int32_t tag = face_tag(w, is);
        for (int32_t e = 1; e <= B.ms2d.ne && status == 0; ++e) {
            int32_t v[4];
            const int32_t n = tvs_background_polygon(B, kind, e, v);
            if (n >= 3) status = add_triangle(mesh, &next, v[0], v[1], v[2], reversed, tag);
            // The quadrangle is cut along the diagonal v[0]-v[2]; both halves keep its direction
            // of travel, so they stay consistently oriented, reversed or not.
            if (n == 4 && status == 0) status = add_triangle(mesh, &next, v[0], v[2], v[3], reversed, tag);
        }
    }
    return status;
}

// Lowers the background sizes in place from the computed proximity. Failures to set up the private
// context or session, or a refused surface, leave an error on the workspace; a failed conversion
// or computation only sends a message, and backmap stays as it was.
void tvs_volume_proximity(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    volume_private_context c;
    c.context = norvane_context_new();
    if (!c.context) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "volume proximity: no private context\n");
        return;
    }
    if (norvane_context_set_banner(c.context, 0) != 0 ||
        norvane_context_set_message_callback(c.context, silent_message_callback, nullptr) != 0) {
        tvw_set_error(w, source_file, __LINE__, 1, "volume proximity: private context set-up failed\n");
        return;
    }
    c.proximity = norvane_proximity_session_new(c.context);
    if (!c.proximity) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "volume proximity: no proximity session\n");
        return;
    }
    if (w->debug)
        norvane_proximity_set_param(c.proximity, "debug", "5");
    else
        norvane_proximity_set_param(c.proximity, "verbose", "0");
    norvane_proximity_set_param(c.proximity, "holes", "0");
    c.meshes[0] = norvane_mesh_new_in_memory(c.context);
    // A mesh that could not be created takes the same path as a failed conversion, through the
    // nonzero value -5.
    const int converted = c.meshes[0] ? tvs_mesh_to_core_mesh(w, c.meshes[0]) : -5;
    if (converted != 0) {
        // a background the core mesh cannot take fails the computation only
        tvw_clear_error(w);
        tvw_send(w, 0, "fail in the proximity process, keep meshing\n");
        return;
    }
    if (norvane_proximity_set_surface_mesh(c.proximity, c.meshes[0]) != 0) {
        tvw_set_error(w, source_file, __LINE__, 1, "volume proximity: the surface mesh was refused\n");
        return;
    }
    if (w->debug && tvw_format_fname(w, source_file, __LINE__, "%sdebug.mesh", w->prefix) == 0)
        norvane_mesh_write_mesh(c.meshes[0], w->fname);
    // The debug file is optional, so an error left by building its name must not stop the meshing.
    tvw_clear_error(w);
    char text[64];
    if (w->env.gradation < no_gradation_above) {
        std::snprintf(text, sizeof text, "%f", w->env.gradation);
        norvane_proximity_set_param(c.proximity, "gradation", text);
    }
    if (w->volume_proximity_layers != 0) {
        std::snprintf(text, sizeof text, "%d", w->volume_proximity_layers);
        norvane_proximity_set_param(c.proximity, "nb_layer", text);
    }
    norvane_proximity_set_param(c.proximity, "mark_intersections", "1");
    if (norvane_proximity_compute(c.proximity) != 0) {
        tvw_send(w, 0, "fail in the proximity process, keep meshing\n");
        return;
    }
    if (w->debug && tvw_format_fname(w, source_file, __LINE__, "%sdebug.bb", w->prefix) == 0)
        norvane_proximity_write_vertex_sizes(c.proximity, w->fname);
    tvw_clear_error(w);
    const double ratio = w->volume_proximity_ratio > 0.0 ? w->volume_proximity_ratio : 1.0;
    const double hgeomin = w->tvsenv.hgeomin;
    // Both bounds matter: the surface mesh has maxps vertices, but the size map may have fewer
    // entries. A vertex without a computed size keeps its present one.
    for (int32_t i = 1; i <= g.maxps && i <= w->sizes.backmap_count; ++i) {
        double h = 0.0;
        if (norvane_proximity_get_vertex_size(c.proximity, i, &h) != 0) continue;
        double &b = g.backmap[i];
        if (w->intermediate_pass && !(h > 0.0)) {
            // On an intermediate pass a size that is not positive gives no usable target, so the
            // present size is halved instead, down to hgeomin: 0.8 becomes 0.4, or 0.5 when
            // hgeomin is 0.5.
            b = std::fmax(b * halving, hgeomin);
            continue;
        }
        const double p = h * ratio;
        // Proximity replaces a size only when it is smaller. With h = 2, ratio 0.5 and hgeomin
        // 0.1, p is 1: a size of 1.5 becomes 1, and a size of 0.7 stays.
        if (p < b) b = std::fmax(p, hgeomin);
    }
}
