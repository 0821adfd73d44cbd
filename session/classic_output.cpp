// The output mesh built from the classic core mesher's result, and the
// reading helpers of that result shared with the post-processing input.
#include <cstring>

#include "classic/mesh/surface_orientation.h"
#include "norvane/mesh.h"
#include "session/classic_result.h"

namespace {

// Turns the classic mesher's per-patch result into one output mesh, with vertices, elements and
// edges numbered from 1. tarnel_build_output_mesh drives it: it checks the session state, has the
// global numbers assigned once, runs the writers in turn and gives the mesh to the caller only
// when they have succeeded. Each patch has its own local vertex numbers, and the writers turn them
// into global ones through the patch's iglops table, so neighbouring patches share vertices
// without a merge here. The helpers after the unnamed namespace read the one-based tables and
// return 0, false or null when an index or table does not fit.
constexpr int OK = NORVANE_STATUS_OK;
constexpr int FAILED = NORVANE_STATUS_ERROR;
constexpr int NO_MEMORY = NORVANE_STATUS_NOMEM;

// CAD edge properties that make a curve's edges part of the output.
constexpr int32_t EDGE_PROPERTY_REQUIRED = 2;
constexpr int32_t EDGE_PROPERTY_KEPT = 4;
// Required levels of the output edges.
constexpr int32_t LEVEL_REQUIRED = 1;
// Given curves and curves with the required property get level 1; a curve with only the kept
// property gets this level.
constexpr int32_t LEVEL_KEPT = 2;

int32_t face_tag(const norvane_tarnel_session *session, int32_t is)
{
    // Stays 0 when the patch has no CAD face, so its elements are still written, untagged.
    int32_t tag = 0;
    norvane_cad_face *face = tarnel_classic_patch_face(session, is);
    if (face) (void)norvane_cad_face_get_tag(face, &tag);
    return tag;
}

// The required level and tag of global curve igloc's output edges; false
// when the curve gives no edge.
bool curve_edge_level(const norvane_tarnel_session *session, int32_t igloc, int32_t *level, int32_t *tag)
{
    const tvw *w = session->workspace;
    const tsmo_curve &C = w->tvs_glo.C3D.TC[igloc];
    int32_t is = 0, ic = 0;
    // A curve needs two points, its list of global vertices and a use on a patch meshed with
    // status 0. A curve used by failed patches alone gives no edge, since its vertices would bound
    // no written element.
    if (C.np < 2 || !C.iglopc || !tarnel_classic_first_meshed_use(w, igloc, &is, &ic)) return false;
    norvane_cad_edge *edge = tarnel_classic_curve_edge(session, is, ic);
    *tag = 0;
    // A given curve is output even without a CAD edge, then with tag 0. Other curves need a CAD
    // edge that has one of the two properties.
    if (C.given) {
        *level = LEVEL_REQUIRED;
        if (edge) (void)norvane_cad_edge_get_tag(edge, tag);
        return true;
    }
    if (!edge) return false;
    int32_t required = 0, kept = 0;
    (void)norvane_cad_edge_query_property(edge, EDGE_PROPERTY_KEPT, &kept);
    (void)norvane_cad_edge_query_property(edge, EDGE_PROPERTY_REQUIRED, &required);
    if (!kept && !required) return false;
    *level = required ? LEVEL_REQUIRED : LEVEL_KEPT;
    (void)norvane_cad_edge_get_tag(edge, tag);
    return true;
}

int write_vertices(norvane_tarnel_session *session, norvane_mesh *mesh)
{
    const tvw_tvs_glo &g = session->workspace->tvs_glo;
    const classic_tables *T = tarnel_classic_tables(session);
    const int32_t count = session->workspace->mesh_statistics.number_of_nodes;
    const int status = norvane_mesh_set_vertex_count(mesh, count);
    if (status != OK) return status;
    // Coordinates are packed from index 0, three per vertex, while the references are indexed by
    // the vertex number itself: vertex 5 has its coordinates at 12 to 14 and its reference at 5.
    for (int32_t v = 1; v <= count && v <= g.maxps && g.vertices_xyz; ++v) {
        double xyz[3];
        for (int k = 0; k < 3; ++k) {
            const double x = g.vertices_xyz[3 * (v - 1) + k];
            // The marker is compared exactly and for each coordinate on its own, so only the unset
            // ones become 0.
            xyz[k] = x == TARNEL_CLASSIC_UNSET_COORDINATE ? 0.0 : x;
        }
        (void)norvane_mesh_set_vertex_coordinates(mesh, v, xyz);
        const int32_t r = g.vertices_refp ? g.vertices_refp[v] : 0;
        // The reference is an index into the vertex tag table, not the tag; one outside the table
        // gives tag 0.
        const bool known = T && T->vertex_tags && r >= 1 && r <= T->vertex_capacity;
        (void)norvane_mesh_set_vertex_tag(mesh, v, known ? T->vertex_tags[r] : 0);
    }
    return OK;
}

void write_triangle(norvane_mesh *mesh, int32_t *written, const int32_t t[3], bool reversed, int32_t tag)
{
    // Swapping the two outer corners turns the triangle over: 1, 2, 3 becomes 3, 2, 1.
    const int32_t v[3] = {reversed ? t[2] : t[0], t[1], reversed ? t[0] : t[2]};
    // The counter holds the last number used, so it goes up before the write and the first
    // triangle gets number 1.
    ++*written;
    (void)norvane_mesh_set_triangle_vertices(mesh, *written, v);
    (void)norvane_mesh_set_triangle_tag(mesh, *written, tag);
}

int write_elements(norvane_tarnel_session *session, norvane_mesh *mesh)
{
    const tvw *w = session->workspace;
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvw_mesh_statistics &s = w->mesh_statistics;
    // each patch carries its own element (per-face element generation)
    bool any_triangle_patch = g.ns < 1 || !g.TC2D, any_quadrangle_patch = false;
    // Every patch's element name is checked before a count is set, so an unknown one fails before
    // any element is written.
    for (int32_t is = 1; is <= g.ns && g.TC2D; ++is) {
        const int32_t nodes = tarnel_classic_element_nodes(g.TC2D[is].ms2d.element);
        if (nodes == 0) return FAILED;
        any_triangle_patch = any_triangle_patch || nodes == 3;
        any_quadrangle_patch = any_quadrangle_patch || nodes == 4;
    }
    int status = OK;
    // The triangle count is set even when it is 0 if some patch uses triangles or there is no
    // patch. With quadrangle patches only, it is set just when the statistics hold triangles,
    // which collapsed quadrangles can give.
    if (any_triangle_patch || s.number_of_triangles != 0)
        status = norvane_mesh_set_triangle_count(mesh, s.number_of_triangles);
    if (status == OK && any_quadrangle_patch && s.number_of_quadrilaterals != 0)
        status = norvane_mesh_set_quadrangle_count(mesh, s.number_of_quadrilaterals);
    if (status != OK) return status;
    // Both numberings run on across the patches. The filters below have to keep the same elements
    // as the statistics counted, because those counts sized the mesh above.
    int32_t triangles = 0, quadrangles = 0;
    for (int32_t is = 1; is <= g.ns && g.TC2D; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        const ms &M = P.ms2d;
        const int32_t nodes = tarnel_classic_element_nodes(M.element);
        // The sign is the patch's own, so two neighbouring patches can be written with opposite
        // corner orders to agree as a surface.
        const bool reversed = g.TSMO[is].surforient < 0;
        const int32_t tag = face_tag(session, is);
        for (int32_t k = 1; M.F && k <= M.ne; ++k) {
            if (!tarnel_classic_element_kept(M, k)) continue;
            // Corners are packed from index 0 with a stride of 3 or 4: quadrangle 3 starts at 4 *
            // 2 = 8.
            const int32_t *f = M.F + nodes * (k - 1);
            int32_t q[4] = {0, 0, 0, 0};
            for (int32_t j = 0; j < nodes; ++j) q[j] = tarnel_classic_global_vertex(P, f[j]);
            if (nodes == 3) {
                // A triangle with two corners on the same global vertex has no area and is dropped
                // without using up a number.
                if (q[0] != q[1] && q[1] != q[2] && q[2] != q[0]) write_triangle(mesh, &triangles, q, reversed, tag);
                continue;
            }
            int32_t t[3];
            // A quadrangle may lose an edge when local vertices share a global one; it is then
            // written as a triangle, or dropped when the result is 0.
            const int32_t shape = tarnel_classic_reduce_quadrangle(q, t);
            if (shape == 3) write_triangle(mesh, &triangles, t, reversed, tag);
            if (shape != 4) continue;
            // Reading the corners backwards turns the quadrangle over: 1, 2, 3, 4 becomes 4, 3, 2,
            // 1.
            const int32_t v[4] = {reversed ? q[3] : q[0], reversed ? q[2] : q[1], reversed ? q[1] : q[2],
                                  reversed ? q[0] : q[3]};
            ++quadrangles;
            (void)norvane_mesh_set_quadrangle_vertices(mesh, quadrangles, v);
            (void)norvane_mesh_set_quadrangle_tag(mesh, quadrangles, tag);
        }
    }
    return OK;
}

// The edges of the required and imported curves: counted, then written.
int write_edges(norvane_tarnel_session *session, norvane_mesh *mesh)
{
    const tvw_tvs_glo &g = session->workspace->tvs_glo;
    int32_t count = 0;
    // The mesh needs the edge count before the edges, so the first pass only counts. Both passes
    // go through the same tests; a test added to one alone would make the count and the written
    // edges differ.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            const int status = norvane_mesh_set_edge_count(mesh, count);
            if (status != OK) return status;
            count = 0;
        }
        for (int32_t igloc = 1; igloc <= g.C3D.nc && g.C3D.TC; ++igloc) {
            int32_t level = 0, tag = 0;
            if (!curve_edge_level(session, igloc, &level, &tag)) continue;
            const tsmo_curve &C = g.C3D.TC[igloc];
            for (int32_t k = 1; k < C.np; ++k) {
                // Neighbouring points merged into one vertex give no edge: a curve through 7, 7,
                // 9, 4 gives the edges 7-9 and 9-4.
                if (C.iglopc[k] == C.iglopc[k + 1]) continue;
                ++count;
                if (pass == 0) continue;
                const int32_t v[2] = {C.iglopc[k], C.iglopc[k + 1]};
                (void)norvane_mesh_set_edge_vertices(mesh, count, v);
                (void)norvane_mesh_set_edge_tag(mesh, count, tag);
                (void)norvane_mesh_set_edge_required_property(mesh, count, level);
            }
        }
    }
    return OK;
}

int give_input_dimension(norvane_tarnel_session *session, norvane_mesh *mesh)
{
    if (!session->mesh) return OK;
    int32_t dimension = 3;
    // A failed read may leave any value behind, so the default is set again.
    if (norvane_mesh_get_dimension(session->mesh, &dimension) != OK) dimension = 3;
    return norvane_mesh_set_dimension(mesh, dimension);
}

}  // namespace

int32_t tarnel_classic_element_nodes(const char *element)
{
    // The result is also the stride in the patch's corner table, so a new element name needs its
    // exact corner count here; 0 means unknown.
    if (!std::strcmp(element, "p1")) return 3;
    if (!std::strcmp(element, "q1.0") || !std::strcmp(element, "q1.1")) return 4;
    return 0;
}

int32_t tarnel_classic_global_vertex(const tsmo_patch &P, int32_t p)
{
    // The last TARNEL_CLASSIC_BOX_CORNERS points of a patch are not part of its surface and give
    // 0, as do numbers out of range.
    return P.iglops && p >= 1 && p <= P.ms2d.np - TARNEL_CLASSIC_BOX_CORNERS ? P.iglops[p] : 0;
}

bool tarnel_classic_element_kept(const ms &M, int32_t k)
{
    // An element belongs to the surface when its reference names one of the patch's subdomains;
    // without the table no element is kept.
    return M.FRef && M.FRef[k] >= 1 && M.FRef[k] <= M.nsubdomain;
}

int32_t tarnel_classic_reduce_quadrangle(const int32_t q[4], int32_t out[3])
{
    const int32_t a = q[0], b = q[1], c = q[2], d = q[3];
    // The first equal pair of neighbouring corners is merged: 5, 5, 8, 9 gives the triangle 5, 8,
    // 9. When no neighbours are equal the result is 4 and out is left unset.
    if (a == b) {
        out[0] = a, out[1] = c, out[2] = d;
    } else if (b == c) {
        out[0] = a, out[1] = b, out[2] = d;
    } else if (c == d || d == a) {
        out[0] = a, out[1] = b, out[2] = c;
    } else {
        return 4;
    }
    // A second equal pair leaves no triangle: 5, 5, 8, 8 gives 5, 8, 8 and so 0.
    return out[0] != out[1] && out[1] != out[2] && out[2] != out[0] ? 3 : 0;
}

bool tarnel_classic_first_meshed_use(const tvw *w, int32_t igloc, int32_t *is, int32_t *ic)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!g.curv_head || !g.curv_list || !g.TC2D || igloc < 1 || igloc > g.ncglo) return false;
    // The uses of a curve form a linked list in groups of three: next entry, patch, curve position
    // in the patch. Entry 2 sits at 3 to 5, and 0 ends the list. On false the outputs are left
    // untouched.
    for (int32_t k = g.curv_head[igloc]; k != 0; k = g.curv_list[3 * (k - 1)]) {
        const int32_t patch = g.curv_list[3 * (k - 1) + 1];
        if (patch < 1 || patch > g.ns || g.TC2D[patch].status != 0) continue;
        *is = patch;
        *ic = g.curv_list[3 * (k - 1) + 2];
        return true;
    }
    return false;
}

norvane_cad_face *tarnel_classic_patch_face(const norvane_tarnel_session *session, int32_t is)
{
    const tvw_tvs_glo &g = session->workspace->tvs_glo;
    const classic_tables *T = tarnel_classic_tables(session);
    if (!T || !T->face_table || is < 1 || is > g.ns) return nullptr;
    // The face number comes from renums when that table exists, else from the patch's own
    // reference; the patch number itself is not a face number.
    const int32_t f = g.renums ? g.renums[is] : g.TSMO[is].refs;
    return f >= 1 && f <= T->face_count ? T->face_table[f] : nullptr;
}

norvane_cad_edge *tarnel_classic_curve_edge(const norvane_tarnel_session *session, int32_t is, int32_t ic)
{
    norvane_cad_face *face = tarnel_classic_patch_face(session, is);
    const tsmo_patch &S = session->workspace->tvs_glo.TSMO[is];
    // iccad is the position of the curve's edge within its face, and zero or less means the curve
    // has no CAD edge.
    if (!face || ic < 1 || ic > S.nc || !S.TC || S.TC[ic].iccad <= 0) return nullptr;
    norvane_cad_edge *edge = nullptr;
    return norvane_cad_face_get_edge(face, S.TC[ic].iccad, &edge) == OK ? edge : nullptr;
}

int tarnel_build_output_mesh(norvane_tarnel_session *session, norvane_mesh **out)
{
    // Cleared first, so the caller never finds an old pointer after a failure.
    if (out) *out = nullptr;
    if (!session || !out || !session->workspace) return FAILED;
    tvw *w = session->workspace;
    // the classic data are released with the post-processing step
    if (session->state < TARNEL_STATE_CLASSIC_MESHED || w->stop || !w->tvs_glo.vertices_xyz || !w->tvs_glo.TC2D)
        return FAILED;
    // The numbering runs once: the state moves on, so a later call, such as one after the
    // decimation's debug dump, reuses the numbers.
    if (session->state == TARNEL_STATE_CLASSIC_MESHED) {
        assign_tvs_mesh_num(w);
        if (w->err.status) return FAILED;
        session->state = TARNEL_STATE_CLASSIC_ENDED;
    }
    norvane_mesh *mesh = norvane_mesh_new_in_memory(session->context);
    if (!mesh) return NO_MEMORY;
    int status = write_vertices(session, mesh);
    if (status == OK) status = write_elements(session, mesh);
    if (status == OK) status = write_edges(session, mesh);
    if (status == OK) status = give_input_dimension(session, mesh);
    // A partly written mesh is deleted here; on success the caller owns the mesh and must delete
    // it.
    if (status != OK) {
        norvane_mesh_delete(mesh);
        return status;
    }
    *out = mesh;
    return OK;
}
