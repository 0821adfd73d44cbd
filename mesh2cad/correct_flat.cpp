// The negative element pass over the layout of a flat class, and the writer
// of a layout as a pair of debug meshes.
#include <cstdio>
#include <cstring>

#include "mesh2cad/mesh2cad_classify.h"
#include "norvane/mesh.h"
#include "suite/nv_memory.h"

namespace {

// Area tolerance of the pass relative to the squared diagonal of the
// layout's uv box.
constexpr double kAreaTolerance = 1e-12;
// Room of the layer list: triangles / 100 + 11.
constexpr int32_t kLayerShare = 100;
constexpr int32_t kLayerMinimum = 11;
// Room a file name needs beyond the name itself.
constexpr size_t kNameSuffixRoom = 21;

// Works the area out afresh from the uv positions flat_vertex_uv gives for the three corners, so
// it follows the layout as it stands. The pass reads a result below zero as a negative element.
double signed_area(const flat_surface *s, int32_t t)
{
    double uv[3][2];
    for (int i = 0; i < 3; ++i) flat_vertex_uv(&s->vertices[s->triangles[t].v[i]], uv[i]);
    return flat_uv_area(uv[0], uv[1], uv[2]);
}

// Squared distance of the uv centroid from the uv origin. It only serves to compare triangles, so
// no root is taken: corners (0,0), (3,0), (0,3) have the centroid (1,1) and give 2.
double centroid_distance2(const flat_surface *s, int32_t t)
{
    double u = 0.0, v = 0.0;
    for (int i = 0; i < 3; ++i) {
        u += s->vertices[s->triangles[t].v[i]].u;
        v += s->vertices[s->triangles[t].v[i]].v;
    }
    u /= 3.0;
    v /= 3.0;
    return u * u + v * v;
}

// The two debug meshes of a layout, deleted on every path.
struct layout_meshes {
    norvane_mesh *uv = nullptr, *xyz = nullptr;
    // The null tests cover the case where only one of the two meshes could be created.
    ~layout_meshes()
    {
        if (uv) norvane_mesh_delete(uv);
        if (xyz) norvane_mesh_delete(xyz);
    }
};

// Both meshes get the same vertex and triangle numbers, counted from 1, so triangle t of one is
// triangle t of the other. The first nonzero status stops the loops and is returned.
int fill_layout_meshes(const flat_surface *s, layout_meshes *m)
{
    int status = norvane_mesh_set_vertex_count(m->uv, s->vertex_count);
    if (!status) status = norvane_mesh_set_vertex_count(m->xyz, s->vertex_count);
    for (int32_t k = 1; k <= s->vertex_count && !status; ++k) {
        const flat_surface_vertex &v = s->vertices[k];
        // The uv mesh is flat: its third coordinate is set to 0.
        const double uv[3] = {v.u, v.v, 0.0}, xyz[3] = {v.x, v.y, v.z};
        status = norvane_mesh_set_vertex_coordinates(m->uv, k, uv);
        if (!status) status = norvane_mesh_set_vertex_coordinates(m->xyz, k, xyz);
    }
    if (!status) status = norvane_mesh_set_triangle_count(m->uv, s->triangle_count);
    if (!status) status = norvane_mesh_set_triangle_count(m->xyz, s->triangle_count);
    for (int32_t t = 1; t <= s->triangle_count && !status; ++t) {
        status = norvane_mesh_set_triangle_vertices(m->uv, t, s->triangles[t].v);
        if (!status) status = norvane_mesh_set_triangle_vertices(m->xyz, t, s->triangles[t].v);
    }
    return status;
}

// Writes the layout under "<prefix><id>" when the debug option is on.
int write_debug_layout(mesh2cad_context *context, const mesh2cad_class *klass, const char *prefix)
{
    if (!context->session || !context->session->options.debug) return 0;
    char name[64];
    // With id 7 and the prefix "t/m0_flatn_" the name is "t/m0_flatn_7"; a name longer than 63
    // characters would be cut.
    std::snprintf(name, sizeof name, "%s%i", prefix, klass->id);
    return flat_surface_write(context, klass, name);
}

}  // namespace

int flat_surface_write(mesh2cad_context *context, const mesh2cad_class *klass, const char *name)
{
    const flat_surface *s = klass->flat;
    if (!s) return 0;
    layout_meshes m;
    m.uv = norvane_mesh_new_in_memory(context->core);
    m.xyz = norvane_mesh_new_in_memory(context->core);
    if (!m.uv || !m.xyz) return -5;
    // The longest suffix, ".xyz.mesh", needs 9 characters and the terminator one more, so both
    // paths fit in the 21 extra.
    const size_t size = std::strlen(name) + kNameSuffixRoom;
    nv_scratch<char> path(size);
    if (!path.ok()) return -5;
    // A mesh that cannot be filled or written is not reported: the files
    // are a debugging aid.
    if (fill_layout_meshes(s, &m) != 0) return 0;
    std::snprintf(path.data(), size, "%s.uv.mesh", name);
    norvane_mesh_write_mesh(m.uv, path.data());
    std::snprintf(path.data(), size, "%s.xyz.mesh", name);
    norvane_mesh_write_mesh(m.xyz, path.data());
    return 0;
}

// Sorts the triangles by signed area, picks one with a clearly positive area as start, and spreads
// from it, layer by layer, over neighbours whose area is below the tolerance. Triangles reached
// get mark 1, the others keep 0. Returns 0 for a class without a layout and -5 when memory runs
// out.
int mesh2cad_correct_flat(mesh2cad_context *context, mesh2cad_class *klass)
{
    flat_surface *s = klass->flat;
    if (!s) return 0;
    const int32_t id = klass->id;
    velkor_session *session = context->session;
    if (mesh2cad_verbose(context, 100)) velkor_info(session, "Correcting negativ elements on flat %i \n", id);
    int status = write_debug_layout(context, klass, "t/m0_flatn_");
    if (status) return status;
    // 250 triangles ask for 2 + 11 = 13 entries.
    int_array *list = int_array_new(s->triangle_count / kLayerShare + kLayerMinimum);
    nv_scratch<uint8_t> vertex_marks(static_cast<size_t>(s->vertex_count) + 1);
    if (!list || !vertex_marks.ok()) {
        int_array_free(list);
        return -5;
    }
    // A mark left from earlier use would make the spreading skip that triangle.
    for (int32_t t = 1; t <= s->triangle_count; ++t) s->triangles[t].mark = 0;
    const double du = s->u_max - s->grid_u0, dv = s->v_max - s->grid_v0;
    // Scaling by the squared diagonal keeps the test independent of the layout's units: a box of 3
    // by 4 gives 25 * 1e-12 = 2.5e-11.
    const double tolerance = kAreaTolerance * (du * du + dv * dv);
    int32_t negative = 0, degenerate = 0, start = 0;
    double best = 0.0;
    for (int32_t t = 1; t <= s->triangle_count; ++t) {
        const double a = signed_area(s, t);
        if (a < 0.0) {
            ++negative;
        } else if (a <= tolerance) {
            ++degenerate;
        } else {
            const double d = centroid_distance2(s, t);
            // The test on start lets the first candidate in although best is still 0. The strict
            // comparison keeps the lower triangle number on a tie.
            if (!start || d < best) start = t, best = d;
        }
    }
    if (mesh2cad_verbose(context, 100))
        velkor_info(session, "  Found  %i + %i / %i negativ elements \n", negative, degenerate, s->triangle_count);
    if (!start) {
        if (mesh2cad_verbose(context, 100)) velkor_info(session, "  No start found !!\n");
        int_array_free(list);
        return 0;
    }
    // Marking a triangle as it is listed keeps it from being listed again through another
    // neighbour.
    const auto take = [&](int32_t t) {
        s->triangles[t].mark = 1;
        for (int i = 0; i < 3; ++i) vertex_marks[static_cast<size_t>(s->triangles[t].v[i])] = 1;
        return int_array_append(list, t) ? 0 : -5;
    };
    status = take(start);
    if (!status && mesh2cad_verbose(context, 100)) velkor_info(session, "  Starting with  %i \n", start);
    for (int32_t layer = 1, begin = 0; !status; ++layer) {
        if (mesh2cad_verbose(context, 100))
            velkor_info(session, "  Next layer %i : %i / %i \n", layer, list->count, s->triangle_count);
        // The end is fixed before the layer runs, so triangles appended meanwhile wait for the
        // next layer. The first layer covers just the start, entries 0 to 1.
        const int32_t end = list->count;
        for (int32_t i = begin; i < end && !status; ++i)
            for (int k = 0; k < 3 && !status; ++k) {
                // The range test must come before the number is used as an index. If the
                // neighbours are 0, 3 with a negative area and 9 with a large positive one, only 3
                // is taken.
                const int32_t n = s->triangles[list->data[i]].nb[k];
                if (n < 1 || n > s->triangle_count || s->triangles[n].mark || !(signed_area(s, n) < tolerance))
                    continue;
                status = take(n);
            }
        // Ends when every triangle is listed or the layer added none. Each triangle enters at most
        // once, so the loop must end.
        if (list->count == s->triangle_count || list->count == end) break;
        begin = end;
    }
    int_array_free(list);
    if (status) return status;
    if (mesh2cad_verbose(context, 70)) velkor_info(session, "Flat %i : corrected %i negative elements \n", id, 0);
    return write_debug_layout(context, klass, "t/m0_flatp_");
}
