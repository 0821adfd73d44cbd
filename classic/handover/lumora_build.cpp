// The hand-over record built from the classic result: vertices, curve
// segments, elements, normals, tag tables, size map and unmeshed patches.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "classic/handover/lumora.h"
#include "classic/handover/red_points.h"
#include "classic/handover/result_elements.h"
#include "classic/mesh/point_normals.h"
#include "classic/mesh/surface_orientation.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"

namespace {

// Passed with __LINE__ to each tvw_set_error and tvw_set_malloc_error call below, so a reported
// error names its place.
const char *const source_file = "tavor_l";

using namespace classic_result;

constexpr int32_t verb_counts = 10;     // banner and counts
constexpr int32_t verb_entries = 100;   // entry lines of the element and normal builders
// The unplaced vertices numbered 1 to 10 get a line each, the eleventh prints "...", and later
// ones are only counted.
constexpr int32_t unset_reports = 10;   // unplaced vertices reported one by one, then "..."
constexpr int32_t normals_surface = 1;  // the tavor setting `normals`
constexpr int32_t normals_mesh = 2;
constexpr int32_t normals_combined = 3;

// Nothing here clears err.status, so one check after a group of steps catches a failure in any of
// them.
bool failed(const tvw *w) { return w->err.status != 0; }

// Allocates `count` zeroed items of T. A count of 0 still asks for one item, so a null result
// means failure and never an empty array. A negative count also gives null and is recorded as an
// allocation error with that count. Callers need only test the pointer.
template <class T>
T *zeroed(tvw *w, int64_t count, const char *field, int line)
{
    T *block = count >= 0 ? static_cast<T *>(norvane_calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(T)))
                          : nullptr;
    if (!block) tvw_set_malloc_error(w, source_file, line, field, count);
    return block;
}

// A zero orientation on patch 1 stands for "not computed yet" for all patches, so repeated calls
// do the work once. Both callers first make sure that there is at least one patch, since TSMO[1]
// is read without a test.
bool patches_oriented(tvw *w)
{
    if (w->tvs_glo.TSMO[1].surforient == 0) tvs_surforient(w);
    return !failed(w);
}

// ---- tavor_to_lumora steps ----

void null_arrays(lumora *r)
{
    // Every array starts null, so after an early return the pointers not yet reached are null and
    // not left over from before. Nothing is freed here: a record that still owns arrays must be
    // released by its owner first.
    r->node_references = nullptr, r->node_xyz = nullptr;
    r->edge_references = nullptr, r->edge_indices = nullptr, r->edge_vertices = nullptr;
    r->element_references = nullptr, r->element_indices = nullptr, r->element_patchindices = nullptr;
    r->element_vertices = nullptr, r->element_normals = nullptr, r->normal_xyz = nullptr;
    r->unmeshed = nullptr, r->VerticesTags = nullptr, r->EdgesTags = nullptr;
    r->AverageNormals = nullptr, r->SizeMap = nullptr;
}

// These counts size the arrays allocated next and bound the copy loops, so they are taken after
// assign_tvs_mesh_num has run and before any allocation.
void copy_counts(const tvw *w, lumora *r)
{
    const tvw_mesh_statistics &s = w->mesh_statistics;
    r->number_of_nodes = s.number_of_nodes;
    r->number_of_edges = s.number_of_edges;
    r->number_of_curves = w->tvs_glo.C3D.nc;
    r->number_of_patches = w->tvs_glo.ns;
    r->number_of_unmeshed = s.number_of_unmeshed_patches;
}

bool allocate_vertex_and_curve_arrays(tvw *w, lumora *r)
{
    const int64_t n = r->number_of_nodes, e = r->number_of_edges;
    // Rejected before the counts are multiplied or used as loop bounds. number_of_unmeshed is not
    // tested here, but zeroed refuses a negative size for it.
    if (n < 0 || e < 0 || r->number_of_curves < 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "tavor_to_lumora: %d nodes %d edges %d curves\n",
                      r->number_of_nodes, r->number_of_edges, r->number_of_curves);
        return false;
    }
    // The && chain stops at the first failed allocation, whose error zeroed has already recorded;
    // the remaining pointers keep their null. edge_indices has one entry more than there are
    // curves, for the closing position.
    return (r->node_references = zeroed<int32_t>(w, n, "lumora->node_references", __LINE__)) &&
           (r->node_xyz = zeroed<double>(w, 3 * n, "lumora->node_xyz", __LINE__)) &&
           (r->edge_references = zeroed<int32_t>(w, e, "lumora->edge_references", __LINE__)) &&
           (r->edge_indices = zeroed<int32_t>(w, r->number_of_curves + 1, "lumora->edge_indices", __LINE__)) &&
           (r->edge_vertices = zeroed<int32_t>(w, 2 * e, "lumora->edge_vertices", __LINE__)) &&
           (r->unmeshed = zeroed<int32_t>(w, 2 * static_cast<int64_t>(r->number_of_unmeshed), "lumora->unmeshed",
                                          __LINE__));
}

// The box is interleaved as minimum then maximum per axis: for c = 1 the values go to box[2] and
// box[3].
void copy_box(const tvw *w, lumora *r)
{
    for (int c = 0; c < 3; ++c) {
        r->box[2 * c] = w->tvs_glo.bb_min[c];
        r->box[2 * c + 1] = w->tvs_glo.bb_max[c];
    }
}

// Copies tag and coordinates of each vertex. vertices_refp is read from index 1 while vertices_xyz
// starts at index 0, hence the two ways of indexing for the same vertex i.
void copy_vertices(tvw *w, lumora *r)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t unset = 0;
    for (int32_t i = 1; i <= r->number_of_nodes; ++i) {
        // Without a reference table the reference is 0, which result_point_tag turns into tag 0.
        const int32_t tag = result_point_tag(w, g.vertices_refp ? g.vertices_refp[i] : 0);
        r->node_references[i - 1] = tag;
        for (int c = 0; c < 3; ++c) r->node_xyz[3 * (i - 1) + c] = g.vertices_xyz[3 * (i - 1) + c];
        // An x coordinate at or above unset_x marks a vertex that was not placed. It has already
        // been copied and keeps its number; the lines below only report it.
        if (g.vertices_xyz[3 * (i - 1)] < unset_x) continue;
        if (unset == 0) tvw_send(w, 0, "\n");
        if (unset < unset_reports) tvw_sendf(w, 0, "tavor_to_lumora: unconnected vertex %d %d\n", i, tag);
        if (unset == unset_reports) tvw_send(w, 0, "tavor_to_lumora: ...\n");
        ++unset;
    }
}

// Flattens the global curves into segments. A curve of np points gives np - 1 segments, and
// edge_indices holds where each curve starts: curves of 4 and 3 points give 0, 3, 5.
// curve_with_end in the red point removal relies on this layout to recognise the first and last
// segment of a curve.
void copy_segments(tvw *w, lumora *r)
{
    const tsmo_patch &C = w->tvs_glo.C3D;
    const int32_t *renumc = w->tvs_glo.renumc;
    int32_t e = 0;
    for (int32_t igloc = 1; igloc <= C.nc; ++igloc) {
        const tsmo_curve &c = C.TC[igloc];
        r->edge_indices[igloc - 1] = e;
        for (int32_t k = 1; k < c.np; ++k) {
            // Keeps the writes inside the arrays, which were sized from the mesh statistics and
            // not from the curves walked here.
            if (e >= r->number_of_edges) break;
            // When a renumbering table exists, its value for the curve replaces the curve's own
            // reference.
            r->edge_references[e] = renumc ? renumc[igloc] : c.refc;
            r->edge_vertices[2 * e] = c.iglopc[k];
            r->edge_vertices[2 * e + 1] = c.iglopc[k + 1];
            ++e;
        }
    }
    r->edge_indices[C.nc] = e;
    if (e != r->number_of_edges)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "tavor_to_lumora: %d curve segments for %d edges\n", e,
                      r->number_of_edges);
}

// Tag tables are made for "p1" elements. For other elements the counts are 0 and the two pointers
// keep the null given by null_arrays.
void build_tag_tables(tvw *w, lumora *r)
{
    if (!std::strcmp(w->tvsenv.element, "p1")) {
        build_vertices_tags(w, &r->VerticesTags, &r->number_of_vertex_tags);
        if (!failed(w)) build_edges_tags(w, &r->EdgesTags, &r->number_of_edge_tags);
    } else {
        r->number_of_vertex_tags = r->number_of_edge_tags = 0;
    }
    if (failed(w) || w->env.verb < verb_counts) return;
    tvw_sendf(w, 0, "%10d vertices tags\n", r->number_of_vertex_tags);
    tvw_sendf(w, 0, "%10d edges tags (<= number of edges)\n", r->number_of_edge_tags);
}

// The workspace size map is read from index 1 and the record's from index 0, hence the shift.
// Without a size map the pointer stays null and the count is 0.
void copy_size_map(tvw *w, lumora *r)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    r->size_map_count = 0;
    if (g.sizemap) {
        r->SizeMap = zeroed<double>(w, g.maxps, "lumora->SizeMap", __LINE__);
        if (!r->SizeMap) return;
        for (int32_t i = 1; i <= g.maxps; ++i) r->SizeMap[i - 1] = g.sizemap[i];
        r->size_map_count = g.maxps;
    }
    if (w->env.verb >= verb_counts) tvw_sendf(w, 0, "%10d size map\n", r->size_map_count);
}

// Writes one (face, status) pair for each patch whose status is not zero, in patch order.
void list_unmeshed(tvw *w, lumora *r)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t k = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        if (g.TC2D[is].status == 0) continue;
        tvw_sendf(w, 0, "tavor_to_lumora: nonzero status for patch %d\n", is);
        // Goes on instead of stopping, so that every patch with a nonzero status is still reported
        // once the array is full.
        if (k >= r->number_of_unmeshed) continue;
        r->unmeshed[2 * k] = face_of(w, is);
        r->unmeshed[2 * k + 1] = g.TC2D[is].status;
        ++k;
    }
}

// ---- normals ----

int32_t patch_points(const tvw *w, int32_t is)
{
    // The point count of a patch mesh includes the box corners, which get no normal. A patch with
    // no more points than that counts as 0, so the running offsets never go backwards.
    const int32_t n = w->tvs_glo.TC2D[is].ms2d.np - box_corners;
    return n > 0 ? n : 0;
}

// Fills one block of normals per patch, placed one after the other in patch order.
// fill_element_normals advances its offset by the same patch_points, which is what makes the
// normal numbers point into the right block.
bool fill_point_normals(tvw *w, lumora *r)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int64_t offset = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        // The offset counts points, and each point takes three doubles.
        double *block = r->normal_xyz + 3 * offset;
        switch (w->tvsenv.normals) {
        case normals_surface: set_normals_cont(w, is, block); break;
        case normals_mesh: set_normals_disc(w, is, block); break;
        case normals_combined: set_normals_comb(w, is, block); break;
        // Any other setting leaves the block at the zeros it was allocated with.
        default: break;
        }
        if (failed(w)) return false;
        offset += patch_points(w, is);
    }
    if (offset != r->number_of_normals) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "tavor_to_lumora_normals: number_of_normals %d %lld\n",
                      r->number_of_normals, static_cast<long long>(offset));
        return false;
    }
    return true;
}

// Gives each triangle corner the number of its normal, counted from 1 over all patches: the patch
// offset plus the local point number. If patch 1 has 10 points, local point 3 of patch 2 has
// normal 13. The patch order, the orientation and the elements skipped must match
// tavor_to_lumora_elements, because entry n here belongs to entry n of element_vertices.
bool fill_element_normals(tvw *w, lumora *r)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int64_t n = 0, offset = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        const bool reversed = g.TSMO[is].surforient < 0;
        for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
            element el;
            if (!read_element(P, family_p1, reversed, e, &el)) continue;
            // n keeps counting when the array is full, so the error below can give the real number
            // of corners.
            for (int k = 0; k < 3; ++k, ++n)
                if (n < r->number_of_element_normals)
                    r->element_normals[n] = static_cast<int32_t>(offset + el.local[k]);
        }
        offset += patch_points(w, is);
    }
    if (n != r->number_of_element_normals) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "tavor_to_lumora_normals: number_of_element_normals %d %lld\n", r->number_of_element_normals,
                      static_cast<long long>(n));
        return false;
    }
    return true;
}

// Sums at each vertex the normals of the corners that meet there, weighted by the corner's
// vertex_angle, then scales the sum to length 1. It adds to AverageNormals, so that array must be
// zero on entry. triangle_valid later tests every triangle against these vectors.
bool fill_average_normals(tvw *w, lumora *r)
{
    double *avg = r->AverageNormals;
    for (int32_t e = 0; e < r->number_of_elements; ++e) {
        const int32_t first = r->element_indices[e], n = r->element_indices[e + 1] - first;
        if (n > 4) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                          "tavor_to_lumora_normals: element %d has %d > 4 vertices\n", e + 1, n);
            return false;
        }
        for (int32_t j = 0; j < n; ++j) {
            // The corner before and the corner after wrap around the element: for n = 3 and j = 0
            // they are at positions 2 and 1.
            const int32_t a = r->element_vertices[first + (j + n - 1) % n], b = r->element_vertices[first + j];
            const int32_t c = r->element_vertices[first + (j + 1) % n];
            const int32_t l = r->element_normals[first + j];
            // A corner whose vertex or normal number is out of range adds nothing, instead of
            // reaching outside the arrays.
            if (b < 1 || b > r->number_of_average_normals || l < 1 || l > r->number_of_normals) continue;
            const double angle = vertex_angle(w, a, b, c);
            for (int k = 0; k < 3; ++k) avg[3 * (b - 1) + k] += angle * r->normal_xyz[3 * (l - 1) + k];
        }
    }
    for (int32_t i = 0; i < r->number_of_average_normals; ++i) {
        double *v = avg + 3 * i;
        const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // A zero sum stays zero, which avoids a division by zero. triangle_valid then rejects any
        // triangle at that vertex, since the product with it is not positive.
        if (len > 0.0)
            for (int k = 0; k < 3; ++k) v[k] /= len;
    }
    return true;
}

// ---- tag tables ----

const tsmo_curve *global_curve(const tvw *w, int32_t igloc) { return &w->tvs_glo.C3D.TC[igloc]; }

// Walks the linked list of uses of a curve: curv_head gives a node number from 1, and each node
// holds the next node, the patch and the curve's number in that patch. Node 0 ends the list. One
// use by a patch of status 0 is enough.
bool used_by_meshed_patch(const tvw *w, int32_t igloc)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!g.curv_head || !g.curv_list) return false;
    for (int32_t k = g.curv_head[igloc]; k != 0; k = g.curv_list[3 * (k - 1)]) {
        const int32_t is = g.curv_list[3 * (k - 1) + 1];
        if (is >= 1 && is <= g.ns && g.TC2D[is].status == 0) return true;
    }
    return false;
}

// Edge numbers count from 1. A missing table, a number out of range, an empty slot or a failed
// query all count as not required.
bool edge_required(const tvw *w, int32_t edge)
{
    const tvs_services *s = w->services;
    if (!s || !s->edge_table || edge < 1 || edge > s->edge_count || !s->edge_table[edge]) return false;
    int32_t required = 0;
    return norvane_cad_edge_query_property(s->edge_table[edge], NORVANE_CAD_EDGE_PROPERTY_REQUIRED, &required) ==
               NORVANE_STATUS_OK &&
           required != 0;
}

// A curve gets edge tags when it has a CAD edge, bounds at least one meshed patch, and is either
// given or marked as required in the CAD model. Both passes of build_edges_tags use this test, so
// they choose the same curves.
bool curve_tagged(const tvw *w, int32_t igloc)
{
    const tsmo_curve &c = *global_curve(w, igloc);
    return c.igloccad != -1 && used_by_meshed_patch(w, igloc) && (c.given || edge_required(w, c.igloccad));
}

}  // namespace

// Point references count from 1. Without services or a tag table, or for a reference out of range,
// the tag is 0.
int32_t result_point_tag(const tvw *w, int32_t refp)
{
    const tvs_services *s = w->services;
    return s && s->point_tags && refp >= 1 && refp <= s->point_count ? s->point_tags[refp] : 0;
}

// Goes from patch to face number to CAD face handle. The tag stays 0 when no handle is found.
int32_t result_face_tag(const tvw *w, int32_t is)
{
    const tvs_services *s = w->services;
    const int32_t face = face_of(w, is);
    int32_t tag = 0;
    if (s && s->face_table && face >= 1 && face <= s->face_count && s->face_table[face])
        norvane_cad_face_get_tag(s->face_table[face], &tag);
    return tag;
}

// Builds the element arrays from the patch meshes. The pointers are overwritten without being
// freed, so a caller rebuilding them, as remove_redpts does, must free the old arrays first.
void tavor_to_lumora_elements(tvw *w, lumora *r)
{
    if (w->env.verb >= verb_entries) tvw_send(w, 0, "tavor_to_lumora_elements\n");
    r->number_of_elements = r->number_of_element_vertices = 0;
    r->element_references = r->element_indices = r->element_patchindices = r->element_vertices = nullptr;
    const tvw_tvs_glo &g = w->tvs_glo;
    // No patches gives an empty result without an error; tavor_to_lumora turns that case into an
    // error before it calls this.
    if (g.ns <= 0) return;
    const tvw_mesh_statistics &s = w->mesh_statistics;
    r->number_of_elements = s.number_of_elements;
    r->number_of_element_vertices = s.number_of_element_vertices;
    r->number_of_patches = g.ns;
    if (!(r->element_references = zeroed<int32_t>(w, r->number_of_elements, "lumora->element_references", __LINE__)) ||
        !(r->element_indices = zeroed<int32_t>(w, r->number_of_elements + 1, "lumora->element_indices", __LINE__)) ||
        !(r->element_patchindices = zeroed<int32_t>(w, g.ns + 1, "lumora->element_patchindices", __LINE__)) ||
        !(r->element_vertices =
              zeroed<int32_t>(w, r->number_of_element_vertices, "lumora->element_vertices", __LINE__)))
        return;
    // The element name of patch 1 decides the family for all patches.
    const char *name = g.TC2D[1].ms2d.element;
    const element_family f = family_of(name);
    if (f != family_p1 && f != family_quad) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "tavor_to_lumora_elements: unknown element %s\n", name);
        return;
    }
    int32_t pos = 0, count = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        // Patch starts are positions in element_vertices, not element numbers: after a first patch
        // of 4 triangles the second starts at 12. patch_of and compact_triangles depend on this.
        r->element_patchindices[is - 1] = pos;
        const tsmo_patch &P = g.TC2D[is];
        // Triangles carry the CAD tag of the face, other elements the face number itself.
        const int32_t ref = f == family_p1 ? result_face_tag(w, is) : face_of(w, is);
        const bool reversed = g.TSMO[is].surforient < 0;
        for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
            element el;
            if (!read_element(P, f, reversed, e, &el)) continue;
            // Tested before writing, since the arrays were sized from the mesh statistics and the
            // patches could hold more.
            if (count >= r->number_of_elements || pos + el.count > r->number_of_element_vertices) {
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                              "tavor_to_lumora_elements: more elements than the mesh statistics count (%d)\n",
                              r->number_of_elements);
                return;
            }
            r->element_references[count] = ref;
            r->element_indices[count++] = pos;
            for (int32_t k = 0; k < el.count; ++k) r->element_vertices[pos++] = el.v[k];
        }
    }
    // The closing entries let a size be read as the next start minus this one, as
    // fill_average_normals does for the last element.
    r->element_indices[r->number_of_elements] = pos;
    r->element_patchindices[g.ns] = pos;
}

// Builds the normals per point, their numbers per corner and the averages per vertex. It needs
// element_vertices and element_indices, so tavor_to_lumora_elements must have run on the same
// record.
void tavor_to_lumora_normals(tvw *w, lumora *r)
{
    if (w->env.verb >= verb_entries) tvw_send(w, 0, "tavor_to_lumora_normals\n");
    r->number_of_normals = r->number_of_element_normals = r->number_of_average_normals = 0;
    r->normal_xyz = nullptr, r->element_normals = nullptr, r->AverageNormals = nullptr;
    const tvw_tvs_glo &g = w->tvs_glo;
    if (g.ns <= 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number of patches <= 0\n");
        return;
    }
    // Other elements get no normals: the counts stay 0 and the arrays null, with no error set.
    // Callers must therefore test AverageNormals as well as the status.
    if (std::strcmp(g.TC2D[1].ms2d.element, "p1") != 0) {
        tvw_sendf(w, 0, "tavor_to_lumora_normals: element %s\n", g.TC2D[1].ms2d.element);
        return;
    }
    int64_t normals = 0;
    for (int32_t is = 1; is <= g.ns; ++is) normals += patch_points(w, is);
    r->number_of_normals = static_cast<int32_t>(normals);
    r->number_of_element_normals = 3 * r->number_of_elements;
    r->number_of_average_normals = r->number_of_nodes;
    if (!(r->normal_xyz = zeroed<double>(w, 3 * normals, "lumora->normal_xyz", __LINE__)) ||
        !(r->element_normals = zeroed<int32_t>(w, r->number_of_element_normals, "lumora->element_normals", __LINE__)) ||
        !(r->AverageNormals =
              zeroed<double>(w, 3 * static_cast<int64_t>(r->number_of_nodes), "lumora->AverageNormals", __LINE__)))
        return;
    // The order is fixed: the corner numbers refer to the point normals, and the averages read
    // both.
    if (!patches_oriented(w) || !fill_point_normals(w, r) || !fill_element_normals(w, r)) return;
    fill_average_normals(w, r);
}

// Makes one (kind, tag) pair per vertex, with kind 1 for a point, 2 for a curve and 3 for the
// inside of a patch. The passes run in that order and mostly fill empty pairs, so a vertex on a
// curve is not taken for one inside a patch.
void build_vertices_tags(tvw *w, int32_t **tags, int32_t *count)
{
    *tags = nullptr;
    *count = 0;
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t n = g.maxps;
    if (n <= 0) return;
    int32_t *t = zeroed<int32_t>(w, 2 * static_cast<int64_t>(n), "VerticesTags", __LINE__);
    if (!t) return;
    // Ignores vertex numbers out of range. Without `always` an existing kind is kept.
    auto set = [t, n](int32_t v, int32_t kind, int32_t tag, bool always) {
        if (v < 1 || v > n || (!always && t[2 * (v - 1)] != 0)) return;
        t[2 * (v - 1)] = kind;
        t[2 * (v - 1) + 1] = tag;
    };
    for (int32_t v = 1; v <= n && g.vertices_refp; ++v) {
        const int32_t refp = g.vertices_refp[v];
        if (refp != 0 && refp <= g.topo_iglopemax) set(v, 1, refp, false);
    }
    for (int32_t igloc = 1; igloc <= g.C3D.nc; ++igloc) {
        const tsmo_curve &c = g.C3D.TC[igloc];
        if (c.igloccad == -1 || c.np < 1 || !c.iglopc) continue;
        // Inner curve points overwrite what is there, while the two ends only fill an empty pair.
        // With np = 5, points 2 to 4 always become kind 2, and points 1 and 5 keep kind 1 if they
        // have it.
        for (int32_t k = 1; k <= c.np; ++k) set(c.iglopc[k], 2, c.igloccad, k != 1 && k != c.np);
    }
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        const element_family f = family_of(P.ms2d.element);
        if (f == family_unknown) continue;
        for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
            element el;
            // The orientation does not matter here, because only the set of vertices is used.
            if (!read_element(P, f, false, e, &el)) continue;
            for (int32_t k = 0; k < el.count; ++k) set(el.v[k], 3, face_of(w, is), false);
        }
    }
    // Marks the end vertices of given curves by a negative tag. Taking minus the absolute value,
    // instead of changing the sign, keeps the mark on a vertex shared by two given curves.
    for (int32_t igloc = 1; igloc <= g.C3D.nc; ++igloc) {
        const tsmo_curve &c = g.C3D.TC[igloc];
        if (!c.given) continue;
        for (int32_t v : {c.refp1, c.refp2})
            if (v >= 1 && v <= n) t[2 * (v - 1) + 1] = -std::abs(t[2 * (v - 1) + 1]);
    }
    *tags = t;
    *count = n;
}

// Counts first and fills second, so the array is allocated once at its exact size. Each entry is
// first vertex, second vertex and CAD edge. With no tagged curve the array is still allocated and
// the count is 0.
void build_edges_tags(tvw *w, int32_t **tags, int32_t *count)
{
    *tags = nullptr;
    *count = 0;
    const tsmo_patch &C = w->tvs_glo.C3D;
    int64_t n = 0;
    for (int32_t igloc = 1; igloc <= C.nc; ++igloc) {
        if (!curve_tagged(w, igloc)) continue;
        const tsmo_curve &c = C.TC[igloc];
        // A segment whose two ends are the same vertex gets no tag; the filling pass skips it by
        // the same test.
        for (int32_t k = 1; k < c.np; ++k) n += c.iglopc[k] != c.iglopc[k + 1] ? 1 : 0;
    }
    int32_t *t = zeroed<int32_t>(w, 3 * n, "EdgesTags", __LINE__);
    if (!t) return;
    int64_t m = 0;
    for (int32_t igloc = 1; igloc <= C.nc; ++igloc) {
        if (!curve_tagged(w, igloc)) continue;
        const tsmo_curve &c = C.TC[igloc];
        for (int32_t k = 1; k < c.np; ++k) {
            if (c.iglopc[k] == c.iglopc[k + 1]) continue;
            t[3 * m] = c.iglopc[k];
            t[3 * m + 1] = c.iglopc[k + 1];
            t[3 * m + 2] = c.igloccad;
            ++m;
        }
    }
    *tags = t;
    *count = static_cast<int32_t>(n);
}

// Builds the whole record in an order where each step uses the ones before it, and stops at the
// first error. The arrays made until then stay in the record for its owner to release.
void tavor_to_lumora(tvw *w, lumora *r)
{
    if (w->env.verb >= verb_counts) {
        tvw_send(w, 0, "\n-------- tavor_to_lumora - ");
        print_local_time(w);
    }
    null_arrays(r);
    assign_tvs_mesh_num(w);
    if (failed(w)) return;
    copy_counts(w, r);
    if (!allocate_vertex_and_curve_arrays(w, r)) return;
    copy_box(w, r);
    copy_vertices(w, r);
    copy_segments(w, r);
    if (failed(w)) return;
    if (w->tvs_glo.ns <= 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number of patches <= 0\n");
        return;
    }
    // The patch orientations must be known before the elements are read, since they decide whether
    // a patch's elements are reversed.
    if (!patches_oriented(w)) return;
    tavor_to_lumora_elements(w, r);
    if (failed(w)) return;
    tavor_to_lumora_normals(w, r);
    if (failed(w)) return;
    build_tag_tables(w, r);
    if (failed(w)) return;
    copy_size_map(w, r);
    if (failed(w)) return;
    list_unmeshed(w, r);
    // Comes last because the removal edits the triangles, normals, segments and edge tags in
    // place, and the restoring of the edge size reads the vertex tags.
    if (w->tvs_glo.TI) remove_redpts(w, r);
}
