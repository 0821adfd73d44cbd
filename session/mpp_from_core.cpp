// The post-processing context from the classic core mesher's result: the
// classic vertex table becomes the context's vertices, every meshed patch
// gives its points face locations and its kept elements, and the imported
// and required curves give the context's edges with their edge locations.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "classic/mesh/surface_orientation.h"
#include "classic/input/periodicity.h"
#include "common/hash.h"
#include "linemesh/dcm.h"
#include "norvane/alloc.h"
#include "norvane/dcad.h"
#include "norvane/mesh.h"
#include "norvane/tags.h"
#include "process/process_cad.h"
#include "session/classic_result.h"
#include "session/post_process.h"
#include "suite/nv_memory.h"

namespace {

constexpr int OK = NORVANE_STATUS_OK;
constexpr int FAILED = NORVANE_STATUS_ERROR;
constexpr int NO_MEMORY = NORVANE_STATUS_NOMEM;

constexpr int32_t EDGE_PROPERTY_REQUIRED = 2;
constexpr uint32_t LEVEL_REQUIRED_EDGE = 1;
constexpr uint32_t LEVEL_GIVEN = MPP_LEVEL_REQUIRED;
constexpr double PERCENT = 100.0;

// Room of the tag set beyond one tag per face.
constexpr int32_t EXTRA_TAGS = 11;

constexpr const char *BEFORE_POST_PROCESSING_DUMP = "tss_bmpp.mesh";

struct core_filler {
    norvane_tarnel_session *session;
    mpp_context *ctx;
    tvw *w;
    int_hash *tags = nullptr;
    uint32_t **patch_locations = nullptr;  // per patch, the face location of each local point
    int_map *point_vertices = nullptr;     // CAD point id -> vertex (wires)
    // periodic model: the first curve of each edge class with the first id
    // of its edges, the element id base of each face class
    bool periodic = false;
    int_map *class_first_curve = nullptr;
    int_map *class_edge_base = nullptr;
    int_map *face_class_base = nullptr;
    int32_t edge_ids = 0;

    ~core_filler()
    {
        if (tags) hash_free(tags);
        int_map_free(point_vertices);
        int_map_free(class_first_curve);
        int_map_free(class_edge_base);
        int_map_free(face_class_base);
        if (patch_locations)
            for (int32_t is = 0; is <= w->tvs_glo.ns; ++is) norvane_free(patch_locations[is]);
        norvane_free(patch_locations);
    }

    const tvw_tvs_glo &glo() const { return w->tvs_glo; }
    int32_t vertex_count() const { return w->mesh_statistics.number_of_nodes; }
    bool patch_meshed(int32_t is) const { return glo().TC2D && glo().TC2D[is].status == 0; }

    int add_tag(int32_t tag) { return tag == 0 || int_hash_insert(tags, tag) ? OK : NO_MEMORY; }

    // The CAD vertex at classic vertex v, or null.
    norvane_cad_vertex *cad_vertex_at(int32_t v) const
    {
        const classic_tables *T = tarnel_classic_tables(session);
        const int32_t r = glo().vertices_refp && v >= 1 && v <= glo().maxps ? glo().vertices_refp[v] : 0;
        if (!T->vertex_point_ids || r < 1 || r > T->vertex_capacity) return nullptr;
        norvane_cad_vertex *vertex = nullptr;
        if (norvane_cad_get_vertex(session->cad, T->vertex_point_ids[r], &vertex) != OK) return nullptr;
        return vertex;
    }

    int make_vertices();
    int make_face_locations();
    int make_curves();
    int curve_locations(int32_t igloc, uint32_t first_edge);
    bool first_use_meshed(int32_t igloc) const;
    int transfer_given(int32_t igloc, norvane_cad_edge *edge, bool *transferred);
    int wire_given_tag(const dcm_wire &W, int32_t j, int32_t *tag);
    int32_t curve_direction(int32_t igloc);
    int edge_periodic_ids(int32_t igloc, uint32_t first, int32_t count);
    int make_point_map();
    uint32_t add_vertex(const double xyz[3], int32_t tag);
    int make_wire(const dcm_wire &W);
    int make_wires();
    int make_elements();
    int make_tag_system();
    int run();
};

int core_filler::make_vertices()
{
    const tvw_tvs_glo &g = glo();
    const classic_tables *T = tarnel_classic_tables(session);
    const int32_t n = vertex_count();
    if (n > g.maxps || (n > 0 && !g.vertices_xyz)) return FAILED;
    if (const int status = mpp_reserve_entities(ctx, n, 0, 0)) return status;
    ctx->vertex_count = n;
    for (int32_t v = 1; v <= n; ++v) {
        mpp_vertex &x = ctx->vertices[v - 1];
        for (int k = 0; k < 3; ++k) {
            const double c = g.vertices_xyz[3 * (v - 1) + k];
            x.xyz[k] = c == TARNEL_CLASSIC_UNSET_COORDINATE ? 0.0 : c;
        }
        const int32_t r = g.vertices_refp ? g.vertices_refp[v] : 0;
        const int32_t tag = T->vertex_tags && r >= 1 && r <= T->vertex_capacity ? T->vertex_tags[r] : 0;
        x.tag = static_cast<uint32_t>(tag);
        if (const int status = add_tag(tag)) return status;
        const tvs_services *s = session->services;
        if (periodic && s->periodic_vertex_ids && v <= g.maxps) {
            const int32_t id = s->periodic_vertex_ids[v - 1];
            x.periodic_id = id > 0 ? static_cast<uint32_t>(id) : 0;
            ctx->max_vertex_periodic_id = std::max(ctx->max_vertex_periodic_id, id);
        }
    }
    return OK;
}

int core_filler::make_face_locations()
{
    const tvw_tvs_glo &g = glo();
    patch_locations = static_cast<uint32_t **>(norvane_calloc(static_cast<size_t>(g.ns) + 1, sizeof(uint32_t *)));
    if (!patch_locations) return NO_MEMORY;
    for (int32_t is = 1; is <= g.ns; ++is) {
        if (!patch_meshed(is)) continue;
        const tsmo_patch &P = g.TC2D[is];
        const int32_t points = P.ms2d.np - TARNEL_CLASSIC_BOX_CORNERS;
        norvane_cad_face *face = tarnel_classic_patch_face(session, is);
        if (points <= 0 || !P.iglops || !P.ms2d.P) continue;
        if (!face) return FAILED;
        patch_locations[is] = static_cast<uint32_t *>(norvane_calloc(static_cast<size_t>(points) + 1, sizeof(uint32_t)));
        if (!patch_locations[is]) return NO_MEMORY;
        const int32_t embedded_from = P.npb + 1, embedded_to = P.npb + g.TSMO[is].np;
        for (int32_t k = 1; k <= points; ++k) {
            const int32_t v = P.iglops[k];
            if (v < 1 || v > ctx->vertex_count) return FAILED;
            patch_locations[is][k] = static_cast<uint32_t>(ctx->vertex_location_count);
            if (const int status = mpp_vertex_add_face_location(ctx, static_cast<uint32_t>(v), face, P.ms2d.P + 2 * (k - 1)))
                return status;
            if (k >= embedded_from && k <= embedded_to) mpp_set_level(&mpp_vertex_of(ctx, v)->flags, MPP_LEVEL_REQUIRED);
        }
    }
    return OK;
}

// The parameter on the CAD edge of the point at arc length s along the
// patch curve r (its abscissa and parameter tables), by bisection.
double parameter_at(const tsmo_curve &r, double s)
{
    int32_t lo = 1, hi = r.np;
    if (s <= r.s3d[1]) return r.t[1];
    if (s >= r.s3d[r.np]) return r.t[r.np];
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        (r.s3d[mid] <= s ? lo : hi) = mid;
    }
    const double d = r.s3d[lo + 1] - r.s3d[lo];
    const double f = d > 0.0 ? (s - r.s3d[lo]) / d : 0.0;
    return r.t[lo] + (r.t[lo + 1] - r.t[lo]) * f;
}

// The locations along every meshed use of global curve igloc whose patch
// curve has a parameter table, on that use's CAD edge: an edge location at
// each point, CAD vertex locations at the ends, an edge location per
// segment (the curve's edges from first_edge on).
int core_filler::curve_locations(int32_t igloc, uint32_t first_edge)
{
    const tvw_tvs_glo &g = glo();
    const tsmo_curve &C = g.C3D.TC[igloc];
    if (!C.s3d) return OK;
    const double total = C.s3d[C.np];
    for (int32_t k = g.curv_head[igloc]; k != 0; k = g.curv_list[3 * (k - 1)]) {
        const int32_t is = g.curv_list[3 * (k - 1) + 1], ic = g.curv_list[3 * (k - 1) + 2];
        if (is < 1 || is > g.ns || !patch_meshed(is)) continue;
        const tsmo_curve &r = g.TSMO[is].TC[ic];
        norvane_cad_edge *edge = tarnel_classic_curve_edge(session, is, ic);  // this use's edge
        if (!r.t || !r.s3d || r.np < 2 || !edge) continue;
        const bool reversed = r.sens < 0;
        const auto locate = [&](int32_t j) {
            const double s = reversed ? total - C.s3d[j] : C.s3d[j];
            return mpp_vertex_add_edge_location(ctx, static_cast<uint32_t>(C.iglopc[j]), edge, parameter_at(r, s));
        };
        const auto newest = [&](int32_t v) {
            const mpp_vertex *x = mpp_vertex_of(ctx, static_cast<uint32_t>(v));
            return x->locations[x->location_count - 1];
        };
        const auto at_cad_vertex = [&](int32_t v) {
            norvane_cad_vertex *cad_vertex = cad_vertex_at(v);
            return cad_vertex ? mpp_vertex_add_vertex_location(ctx, static_cast<uint32_t>(v), cad_vertex) : OK;
        };
        uint32_t id = first_edge;
        for (int32_t j = 1; j < C.np; ++j) {
            const int32_t a = C.iglopc[j], b = C.iglopc[j + 1];
            if (a == b) continue;
            int status = OK;
            if (id == first_edge) {
                status = at_cad_vertex(a);
                if (status == OK) status = locate(j);
            }
            if (status == OK) status = locate(j + 1);
            if (status == OK) status = mpp_edge_add_cad_edge_location(ctx, id++, edge, newest(a), newest(b));
            if (status != OK) return status;
        }
        if (id != first_edge)
            if (const int status = at_cad_vertex(C.iglopc[C.np])) return status;
    }
    return OK;
}

// The first use of global curve igloc is on a meshed patch.
bool core_filler::first_use_meshed(int32_t igloc) const
{
    const tvw_tvs_glo &g = glo();
    if (!g.curv_head || !g.curv_list || igloc < 1 || igloc > g.ncglo) return false;
    const int32_t k = g.curv_head[igloc];
    if (k == 0) return false;
    const int32_t is = g.curv_list[3 * (k - 1) + 1];
    return is >= 1 && is <= g.ns && patch_meshed(is);
}

// The given discretization of `edge` onto the nodes of global curve igloc,
// which hold its vertices (with a node before them at a ghost start and
// one after them at a ghost end): a ghost end node is marked as such and
// keeps its level; the other end nodes get level 3 and, when their tag is
// still 0, the tag of the discretization's end vertex; the interior nodes
// get level 3 and the tag of their discretization vertex.  The curve may
// run against the discretization: the order whose nodes lie on the
// discretization's vertices is taken.  `transferred` false (and nothing
// changed) when the edge has no discretization or the counts disagree.
int core_filler::transfer_given(int32_t igloc, norvane_cad_edge *edge, bool *transferred)
{
    *transferred = false;
    const tsmo_curve &C = glo().C3D.TC[igloc];
    norvane_dcad_edge_discretization *disc = nullptr;
    if (!session->dcad || norvane_dcad_query_edge_discretization(session->dcad, edge, &disc) != OK || !disc)
        return OK;
    int32_t n = 0, ghost[2] = {0, 0};
    int status = norvane_dcad_edge_discretization_get_vertex_count(disc, &n);
    if (status == OK)
        status = norvane_dcad_edge_discretization_query_property(disc, NORVANE_DCAD_PROPERTY_START_GHOST, &ghost[0]);
    if (status == OK)
        status = norvane_dcad_edge_discretization_query_property(disc, NORVANE_DCAD_PROPERTY_END_GHOST, &ghost[1]);
    if (status != OK) return status;
    const int32_t before = ghost[0] ? 1 : 0, after = ghost[1] ? 1 : 0;
    const int32_t np = C.np;
    if (n < 1 || np != n + before + after) return OK;
    // the node at position j along the discretization, in either order
    const auto node = [&](int32_t j, bool reversed) { return C.iglopc[reversed ? np + 1 - j : j]; };
    double gap[2] = {0.0, 0.0};
    for (int32_t j = 1 + before; j <= np - after; ++j) {
        double t = 0.0, uv[2] = {0.0, 0.0}, xyz[3] = {0.0, 0.0, 0.0};
        if ((status = norvane_dcad_edge_discretization_get_vertex_coordinates(disc, j - before, &t, uv, xyz)) != OK)
            return status;
        for (int order = 0; order < 2; ++order) {
            const double *x = mpp_vertex_of(ctx, static_cast<uint32_t>(node(j, order == 1)))->xyz;
            for (int k = 0; k < 3; ++k) gap[order] += (x[k] - xyz[k]) * (x[k] - xyz[k]);
        }
    }
    const bool reversed = gap[1] < gap[0];
    for (int32_t j = 1; j <= np; ++j) {
        mpp_vertex *v = mpp_vertex_of(ctx, static_cast<uint32_t>(node(j, reversed)));
        const int end = j == 1 ? 0 : (j == np ? 1 : -1);
        if (end >= 0 && ghost[end]) {
            v->flags |= MPP_DISCRETIZATION_END;
            continue;
        }
        int32_t tag = 0;
        if ((status = norvane_dcad_edge_discretization_get_vertex_tag(disc, j - before, &tag)) != OK) return status;
        mpp_set_level(&v->flags, MPP_LEVEL_REQUIRED);
        if (end < 0 || v->tag == 0) v->tag = static_cast<uint32_t>(tag);
        if ((status = add_tag(tag)) != OK) return status;
    }
    *transferred = true;
    return OK;
}

int core_filler::make_curves()
{
    const tvw_tvs_glo &g = glo();
    for (int32_t igloc = 1; igloc <= g.C3D.nc && g.C3D.TC; ++igloc) {
        const tsmo_curve &C = g.C3D.TC[igloc];
        int32_t is = 0, ic = 0;
        if (C.np < 2 || !C.iglopc || !tarnel_classic_first_meshed_use(w, igloc, &is, &ic)) continue;
        norvane_cad_edge *edge = tarnel_classic_curve_edge(session, is, ic);
        if (!edge) continue;
        int32_t required = 0, tag = 0;
        (void)norvane_cad_edge_query_property(edge, EDGE_PROPERTY_REQUIRED, &required);
        (void)norvane_cad_edge_get_tag(edge, &tag);
        if (const int status = add_tag(tag)) return status;
        for (int32_t j = 1; j <= C.np; ++j)
            if (C.iglopc[j] < 1 || C.iglopc[j] > ctx->vertex_count) return FAILED;
        // a given discretization whose vertices cannot be paired with the
        // nodes still makes every node and edge of the curve required
        const bool given = C.given && first_use_meshed(igloc);
        bool transferred = false;
        if (given)
            if (const int status = transfer_given(igloc, edge, &transferred)) return status;
        if (given && !transferred)
            for (int32_t j = 1; j <= C.np; ++j)
                mpp_set_level(&mpp_vertex_of(ctx, static_cast<uint32_t>(C.iglopc[j]))->flags, MPP_LEVEL_REQUIRED);
        const uint32_t level = given ? LEVEL_GIVEN : required ? LEVEL_REQUIRED_EDGE : 0;
        const uint32_t first = static_cast<uint32_t>(ctx->edge_count + 1);
        for (int32_t j = 1; j < C.np; ++j) {
            const int32_t a = C.iglopc[j], b = C.iglopc[j + 1];
            if (a == b) continue;
            if (const int status = mpp_reserve_entities(ctx, 0, 1, 0)) return status;
            mpp_edge &e = ctx->edges[ctx->edge_count++];
            e.vertices[0] = static_cast<uint32_t>(a);
            e.vertices[1] = static_cast<uint32_t>(b);
            e.tag = static_cast<uint32_t>(tag);
            mpp_set_level(&e.flags, level);
        }
        if (periodic) {
            const int32_t count = static_cast<int32_t>(ctx->edge_count + 1 - first);
            if (const int status = edge_periodic_ids(igloc, first, count)) return status;
        }
        if (const int status = curve_locations(igloc, first)) return status;
    }
    return OK;
}

// The direction of global curve igloc against its CAD edge, through its
// first meshed use: the use's direction along the global curve times the
// edge's coorientation in the use's face (0 when unknown).
int32_t core_filler::curve_direction(int32_t igloc)
{
    int32_t is = 0, ic = 0;
    if (!tarnel_classic_first_meshed_use(w, igloc, &is, &ic)) return 0;
    const tsmo_curve &r = glo().TSMO[is].TC[ic];
    const int32_t face = glo().renums ? glo().renums[is] : glo().TSMO[is].refs;
    return r.sens * tarnel_coorientation(tarnel_classic_tables(session), face, r.iccad);
}

// The periodic ids of the `count` edges of global curve igloc from `first`
// on: the first curve of an edge class numbers them anew, a later one takes
// the first curve's ids, in the same order when the two curves run alike
// along their periodicity, else in reverse.  A curve outside every class
// keeps none.  -1 when the class's first curve or their relative
// orientation cannot be found.
int core_filler::edge_periodic_ids(int32_t igloc, uint32_t first, int32_t count)
{
    const classic_tables *T = tarnel_classic_tables(session);
    int32_t is = 0, ic = 0, id = 0, number = 0, c = 0;
    if (count <= 0 || !tarnel_classic_first_meshed_use(w, igloc, &is, &ic)) return OK;
    norvane_cad_edge *edge = tarnel_classic_curve_edge(session, is, ic);
    if (!edge || norvane_cad_edge_get_id(edge, &id) != OK || !T->edge_number_map ||
        !int_map_find(T->edge_number_map, id, &number) || !T->edge_class_map || !int_map_find(T->edge_class_map, number, &c))
        return OK;
    int32_t base = 0, reference = 0;
    if (!int_map_find(class_first_curve, c, &reference)) {
        base = edge_ids;
        edge_ids += count;
        if (!int_map_set(class_first_curve, c, igloc) || !int_map_set(class_edge_base, c, base)) return NO_MEMORY;
        for (int32_t j = 0; j < count; ++j) mpp_edge_of(ctx, first + j)->periodic_id = static_cast<uint32_t>(base + j + 1);
        ctx->max_edge_periodic_id = std::max(ctx->max_edge_periodic_id, edge_ids);
        return OK;
    }
    if (!int_map_find(class_edge_base, c, &base)) return FAILED;
    // the relative orientation of the two CAD edges and the curves' own
    // directions against them
    int32_t rs = 0, rc = 0, ref_id = 0, ref_number = 0, relative = 0;
    if (!tarnel_classic_first_meshed_use(w, reference, &rs, &rc)) return FAILED;
    norvane_cad_edge *ref_edge = tarnel_classic_curve_edge(session, rs, rc);
    if (!ref_edge || norvane_cad_edge_get_id(ref_edge, &ref_id) != OK ||
        !int_map_find(T->edge_number_map, ref_id, &ref_number))
        return FAILED;
    if (ref_number == number)
        relative = 1;
    else if (!tarnel_orient_per(T, ref_number, number, &relative) && !tarnel_orient_per(T, number, ref_number, &relative))
        return FAILED;
    const int32_t product = relative * curve_direction(reference) * curve_direction(igloc);
    if (product == 0) return FAILED;
    for (int32_t j = 0; j < count; ++j) {
        const int32_t k = product > 0 ? j : count - 1 - j;
        mpp_edge_of(ctx, first + j)->periodic_id = static_cast<uint32_t>(base + k + 1);
    }
    return OK;
}

// The map from CAD point id to the classic vertex on it.
int core_filler::make_point_map()
{
    const tvw_tvs_glo &g = glo();
    const classic_tables *T = tarnel_classic_tables(session);
    const int32_t n = ctx->vertex_count;
    point_vertices = int_map_new(std::max(n, 1), std::max(n, 1));
    if (!point_vertices) return NO_MEMORY;
    for (int32_t v = 1; v <= n && g.vertices_refp && T->vertex_point_ids; ++v) {
        const int32_t r = g.vertices_refp[v];
        if (r < 1 || r > T->vertex_capacity) continue;
        if (!int_map_set(point_vertices, T->vertex_point_ids[r], v)) return NO_MEMORY;
    }
    return OK;
}

// A new vertex at xyz with its tag; its id, 0 when memory runs out.
uint32_t core_filler::add_vertex(const double xyz[3], int32_t tag)
{
    if (mpp_reserve_entities(ctx, 1, 0, 0)) return 0;
    mpp_vertex &x = ctx->vertices[ctx->vertex_count++];
    for (int k = 0; k < 3; ++k) x.xyz[k] = xyz[k];
    x.tag = static_cast<uint32_t>(tag);
    return add_tag(tag) == OK ? static_cast<uint32_t>(ctx->vertex_count) : 0;
}

// The tag of the discretization vertex at point j (from 1) of a wire's
// chain, which holds a node before its vertices at a ghost start; 0 when the
// wire has no discretization or none at that position.
int core_filler::wire_given_tag(const dcm_wire &W, int32_t j, int32_t *tag)
{
    *tag = 0;
    norvane_dcad_wire_discretization *disc = nullptr;
    if (!session->dcad || norvane_dcad_query_wire_discretization(session->dcad, W.wire, &disc) != OK || !disc)
        return OK;
    int32_t n = 0, start_ghost = 0;
    int status = norvane_dcad_wire_discretization_get_vertex_count(disc, &n);
    if (status == OK)
        status = norvane_dcad_wire_discretization_query_property(disc, NORVANE_DCAD_PROPERTY_START_GHOST, &start_ghost);
    if (status != OK) return status;
    const int32_t index = j - (start_ghost ? 1 : 0);
    if (index < 1 || index > n) return OK;
    return norvane_dcad_wire_discretization_get_vertex_tag(disc, index, tag);
}

// The points of one wire's chain as vertices (its ends shared with the
// vertices on their CAD points), their wire and CAD vertex locations, and
// its segments as edges with their wire locations.
int core_filler::make_wire(const dcm_wire &W)
{
    const dcm_context *line = session->services->line_mesher_context;
    if (W.point_count < 2 || !W.first_segment || !W.wire) return OK;
    int32_t wire_tag = 0, end_tags[2] = {0, 0};
    (void)norvane_cad_wire_get_tag(W.wire, &wire_tag);
    (void)norvane_cad_wire_get_extremities_tag(W.wire, &end_tags[0], &end_tags[1]);
    if (const int status = add_tag(wire_tag)) return status;
    const bool given = (W.flags & DCM_WIRE_GIVEN_DISCRETIZATION) != 0;
    const dcm_segment *segment = W.first_segment;
    uint32_t previous = 0, previous_location = 0;
    for (int32_t j = 1; j <= W.point_count; ++j) {
        if (j > 2) segment = segment ? segment->next : nullptr;
        if (!segment) return FAILED;
        const dcm_point &p = line->points[j == 1 ? segment->point_a : segment->point_b];
        const bool end = j == 1 || j == W.point_count;
        const int32_t point_id = end ? W.extremities[j == 1 ? 0 : 1] : 0;
        int32_t found = 0;
        uint32_t v = 0;
        if (end && int_map_find(point_vertices, point_id, &found)) {
            v = static_cast<uint32_t>(found);
        } else {
            int32_t tag = end ? end_tags[j == 1 ? 0 : 1] : 0;
            if (given && !end)
                if (const int status = wire_given_tag(W, j, &tag)) return status;
            v = add_vertex(p.xyz, tag);
            if (!v) return NO_MEMORY;
            if (end && !int_map_set(point_vertices, point_id, static_cast<int32_t>(v))) return NO_MEMORY;
        }
        if (given) mpp_set_level(&mpp_vertex_of(ctx, v)->flags, MPP_LEVEL_REQUIRED);
        int status = OK;
        norvane_cad_vertex *cad_vertex = nullptr;
        const bool at_vertex = end && norvane_cad_get_vertex(session->cad, point_id, &cad_vertex) == OK && cad_vertex;
        if (at_vertex && j == 1) status = mpp_vertex_add_vertex_location(ctx, v, cad_vertex);
        const uint32_t location = static_cast<uint32_t>(ctx->vertex_location_count);
        if (status == OK) status = mpp_vertex_add_wire_location(ctx, v, W.wire, p.t);
        if (status == OK && j > 1 && previous != v) {
            if ((status = mpp_reserve_entities(ctx, 0, 1, 0)) != OK) return status;
            mpp_edge &e = ctx->edges[ctx->edge_count++];
            e.vertices[0] = previous;
            e.vertices[1] = v;
            e.tag = static_cast<uint32_t>(wire_tag);
            if (given) mpp_set_level(&e.flags, MPP_LEVEL_REQUIRED);
            status = mpp_edge_add_wire_location(ctx, static_cast<uint32_t>(ctx->edge_count), W.wire, previous_location,
                                                location);
        }
        if (status == OK && at_vertex && j == W.point_count) status = mpp_vertex_add_vertex_location(ctx, v, cad_vertex);
        if (status != OK) return status;
        previous = v;
        previous_location = location;
    }
    return OK;
}

int core_filler::make_wires()
{
    const tvs_services *s = session->services;
    const dcm_context *line = s ? s->line_mesher_context : nullptr;
    if (!line || s->use_deprecated_lineic_mesher || line->wire_count == 0 || !line->points) return OK;
    if (const int status = make_point_map()) return status;
    for (int32_t k = 0; k < line->wire_count; ++k)
        if (const int status = make_wire(line->wires[k])) return status;
    return OK;
}

int core_filler::make_elements()
{
    const tvw_tvs_glo &g = glo();
    // The kept elements, counted first.
    int64_t count = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const ms &M = g.TC2D[is].ms2d;
        if (!patch_meshed(is) || !M.F) continue;
        if (tarnel_classic_element_nodes(M.element) == 0) {
            tarnel_messagef(session, 0, "Error : element type %s cannot be post-processed\n", M.element);
            return FAILED;
        }
        for (int32_t k = 1; k <= M.ne; ++k) count += tarnel_classic_element_kept(M, k) ? 1 : 0;
    }
    if (count > INT32_MAX / 2) return NO_MEMORY;
    if (const int status = mpp_set_element_count(ctx, static_cast<int32_t>(count))) return status;
    int32_t made = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        const ms &M = P.ms2d;
        if (!patch_meshed(is) || !M.F || !patch_locations[is]) continue;
        const int32_t nodes = tarnel_classic_element_nodes(M.element);
        const bool reversed = g.TSMO[is].surforient < 0;
        norvane_cad_face *face = tarnel_classic_patch_face(session, is);
        int32_t tag = 0;
        (void)norvane_cad_face_get_tag(face, &tag);
        if (const int status = add_tag(tag)) return status;
        mpp_face_info *info = nullptr;
        // the first patch of a face class sets its base, the others share it
        int32_t base = -1, face_class = 0, kept_count = 0;
        const classic_tables *T = tarnel_classic_tables(session);
        const int32_t face_index = g.renums ? g.renums[is] : g.TSMO[is].refs;
        if (periodic && T->face_class_map && int_map_find(T->face_class_map, face_index, &face_class)) {
            if (!int_map_find(face_class_base, face_class, &base)) {
                base = made;
                if (!int_map_set(face_class_base, face_class, base)) return NO_MEMORY;
            }
        }
        for (int32_t k = 1; k <= M.ne; ++k) {
            if (!tarnel_classic_element_kept(M, k)) continue;
            const int32_t *f = M.F + nodes * (k - 1);
            int32_t v[4] = {0, 0, 0, 0};
            uint32_t loc[4] = {0, 0, 0, 0};
            for (int32_t j = 0; j < nodes; ++j) {
                v[j] = tarnel_classic_global_vertex(P, f[j]);
                if (v[j] < 1) return FAILED;
                loc[j] = patch_locations[is][f[j]];
            }
            int positions[4] = {0, 1, 2, 3};
            int kept = nodes;
            if (nodes == 3 && (v[0] == v[1] || v[1] == v[2] || v[0] == v[2])) kept = 0;
            if (nodes == 4) kept = quad_kept_corners(v, positions);
            if (kept == 0) continue;
            int32_t corners[4];
            uint32_t corner_locations[4];
            for (int i = 0; i < kept; ++i) corners[i] = v[positions[i]], corner_locations[i] = loc[positions[i]];
            if (reversed) {
                std::reverse(corners, corners + kept);
                std::reverse(corner_locations, corner_locations + kept);
            }
            mpp_element &el = ctx->elements[made++];
            for (int i = 0; i < kept; ++i) el.vertices[i] = static_cast<uint32_t>(corners[i]);
            el.vertex_count = static_cast<uint8_t>(kept);
            el.tag = static_cast<uint32_t>(tag);
            ++kept_count;
            if (base >= 0) {
                el.periodic_id = static_cast<uint32_t>(base + kept_count);
                ctx->max_element_periodic_id = std::max(ctx->max_element_periodic_id, base + kept_count);
            }
            const uint32_t id = static_cast<uint32_t>(made);
            int status = mpp_element_add_face_location_cached(ctx, id, face, corner_locations, &info);
            if (status == OK && kept == 4) {
                const uint32_t second[3] = {corner_locations[0], corner_locations[2], corner_locations[3]};
                status = mpp_element_add_face_location_cached(ctx, id, face, second, &info);
            }
            if (status != OK) return status;
        }
    }
    return mpp_set_element_count(ctx, made);
}

int core_filler::make_tag_system()
{
    norvane_tag_system *own = nullptr;
    if (const int status = norvane_cad_get_tag_system(session->cad, &own)) return status;
    if (own) {
        ctx->tag_system = norvane_tag_system_clone(own);
        return ctx->tag_system ? OK : NO_MEMORY;
    }
    ctx->tag_system = norvane_tag_system_new(tags->count + EXTRA_TAGS);
    if (!ctx->tag_system) return NO_MEMORY;
    for (int32_t e = 1; e <= tags->count; ++e)
        if (const int status = norvane_tag_system_add_base_tag(ctx->tag_system, tags->keys[e])) return status;
    return OK;
}

int core_filler::run()
{
    const int32_t room = tarnel_classic_tables(session)->face_count + EXTRA_TAGS;
    tags = int_hash_new(std::max(room / 2, 1), room);
    if (!tags) return NO_MEMORY;
    periodic = tarnel_classic_tables(session)->has_periodicity != 0;
    if (periodic) {
        if (!session->services->periodic_vertex_ids) return FAILED;
        class_first_curve = int_map_new(room, room);
        class_edge_base = int_map_new(room, room);
        face_class_base = int_map_new(room, room);
        if (!class_first_curve || !class_edge_base || !face_class_base) return NO_MEMORY;
    }
    int status = make_vertices();
    if (status == OK) status = make_face_locations();
    if (status == OK) status = make_curves();
    if (status == OK) status = make_wires();
    if (status == OK) status = make_elements();
    if (status == OK) status = make_tag_system();
    return status;
}

// The classic result as a mesh file in the debug directory.
int dump_before_post_processing(norvane_tarnel_session *session)
{
    norvane_mesh *mesh = nullptr;
    const int status = tarnel_build_output_mesh(session, &mesh);
    if (status != OK) return status;
    const size_t capacity = std::strlen(session->debug_directory) + 2 + std::strlen(BEFORE_POST_PROCESSING_DUMP);
    nv_scratch<char> path(capacity);
    if (path.ok()) {
        std::snprintf(path.data(), capacity, "%s/%s", session->debug_directory, BEFORE_POST_PROCESSING_DUMP);
        (void)norvane_mesh_write_mesh(mesh, path.data());
    }
    norvane_mesh_delete(mesh);
    return path.ok() ? OK : NO_MEMORY;
}

}  // namespace

bool tarnel_classic_result_ready(const norvane_tarnel_session *session)
{
    if (!session || !session->workspace) return false;
    if (session->state == TARNEL_STATE_CLASSIC_MESHED || session->state == TARNEL_STATE_CLASSIC_ENDED) return true;
    return session->state == TARNEL_STATE_CLASSIC_RUNNING && session->workspace->tvs_glo.ns == 0;
}

int tarnel_mpp_input_from_core(norvane_tarnel_session *session, mpp_context *ctx)
{
    if (!session || !ctx || !session->workspace || !tarnel_classic_tables(session) || !session->cad) return FAILED;
    if (!tarnel_classic_result_ready(session)) return FAILED;
    tvw *w = session->workspace;
    if ((session->flags & TARNEL_FLAG_DEBUG) && session->state != TARNEL_STATE_CLASSIC_RUNNING)
        if (const int status = dump_before_post_processing(session)) return status;
    if (session->state == TARNEL_STATE_CLASSIC_MESHED) {
        assign_tvs_mesh_num(w);
        session->state = TARNEL_STATE_CLASSIC_ENDED;
    }
    if (w->err.status) return FAILED;
    const bool full_quad = std::strcmp(w->tvsenv.element, "q1.1") == 0;
    const double progress =
        w->progress_total > 0.0 ? std::floor(PERCENT * static_cast<double>(w->progress_count) / w->progress_total) : 0.0;
    if (const int status = tarnel_mpp_set_values(session, ctx, w->tvs_glo.diagonal, progress, full_quad)) return status;
    core_filler filler{session, ctx, w};
    return filler.run();
}
