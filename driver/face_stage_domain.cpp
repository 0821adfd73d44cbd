// The face stage through the 2D domain meshers (triangles).
#include "driver/face_stage_domain.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/face_setup.h"
#include "driver/face_stage.h"
#include "driver/line_sizes.h"
#include "driver/periodic_plan.h"
#include "common/random.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"  // with the classic workspace it runs in
#include "sizing/aniso.h"
#include "sizing/curvature.h"
#include "sizing/face_size.h"
#include "sizing/size_mesh.h"
#include "suite/nv_memory.h"

namespace {

// The settings of the domain meshers for the default path.
constexpr int32_t DOMAIN_CAPACITY = 100000;  // vertices, elements and edges of a run
constexpr int32_t DOMAIN_GRID = 128;         // cells per side of the start grids
constexpr int32_t DOMAIN_SMOOTHING = 8;
constexpr int32_t DOMAIN_COITER = 1500;
constexpr double DOMAIN_EDGE_LENGTH_MAX = 2.05;
constexpr double DOMAIN_EDGE_LENGTH_MIN = 0.45;
constexpr double DOMAIN_LSS = 0.5;
constexpr double DOMAIN_NO_SIZE_LIMIT = 1e38;
constexpr int32_t DOMAIN_IN_MEMORY = 2;
constexpr int32_t DOMAIN_FIND_SUBDOMAINS = -1;
// Metric kinds of the input vertices.
constexpr int32_t METRIC_ISOTROPIC = 1;
constexpr int32_t METRIC_ANISOTROPIC = 6;
// Edge kinds: an edge of the face's boundary, an internal edge.
constexpr int32_t EDGE_KIND_BOUNDARY = 1;
constexpr int32_t EDGE_KIND_INTERNAL = 2;
// The four corners of the mesher's box close its vertex list.
constexpr int32_t BOX_CORNERS = 4;
// The expected point count of a face whose boundary has v nodes: v^2 / 12.
constexpr int64_t BUDGET_DIVISOR = 12;
// A corner triangle whose area is below this share of its two sides'
// product has no direction of its own (a repeated model node at a pole).
constexpr double FLAT_CORNER = 1e-12;

tvw *workspace_of(tarnel_process *process) { return process->workspace; }

bool anisotropic(const tarnel_process *process)
{
    return (process->params->param_options & PROCESS_PARAM_ANISOTROPIC) != 0;
}

void copy_name(char *to, size_t size, const char *name)
{
    size_t k = 0;
    for (; k + 1 < size && name[k]; ++k) to[k] = name[k];
    to[k] = '\0';
}

// The vertex and edge counts of a face's boundary, as the input takes them.
int32_t face_input_size(const process_face *face)
{
    int32_t n = face->point_count;
    for (int32_t p = 0; p < face->edge_count; ++p)
        if (face->edges[p]->node_count > 0) n += face->edges[p]->node_count;
    return n;
}

// The status of an allocation of the meshers' arrays (-5 when memory ran
// out, -1 for another error), the error record cleared for the next faces.
int taken_error(tvw *w)
{
    const int32_t code = w->err.status;
    tvw_clear_error(w);
    return code == TVW_OK ? 0 : (code == TVW_ERR_MEMORY ? -5 : -1);
}

// Settings of the first pass and the work arrays for their capacity.
int first_pass_settings(tarnel_process *process, tvw *w)
{
    kv2d_env &e = w->env;
    w->process = process;
    w->process_mode = 1;
    w->automatic_memory = 0;
    e.communication = DOMAIN_IN_MEMORY;
    w->tvsenv.memory = e.memory = e.maxc = e.maxs = DOMAIN_CAPACITY;
    e.Ng = DOMAIN_GRID;
    e.ngp = 1;
    e.imposed_flag = 1;
    e.formatted = 1;
    e.file_h = 1;
    e.smooth = DOMAIN_SMOOTHING;
    e.subdomains = DOMAIN_FIND_SUBDOMAINS;
    e.edgelengthmax = DOMAIN_EDGE_LENGTH_MAX;
    e.edgelengthmin = DOMAIN_EDGE_LENGTH_MIN;
    copy_name(e.element_bms, sizeof e.element_bms, "p1");
    e.optim = 1;
    e.insert = 1;
    e.LSS = DOMAIN_LSS;
    e.frontal = 1;
    w->tvsenv.edgesizemax = e.edgesizemax = DOMAIN_NO_SIZE_LIMIT;
    e.coiter = DOMAIN_COITER;
    e.gradation = process->params->gradation;
    kvtms_alloc_arrays(w);
    return taken_error(w);
}

// Settings and input arrays of this pass.
int domain_mesher_setup(tarnel_process *process, tvw *w)
{
    if (process->pass <= 1 || !w->msh || !w->msh->vx) {
        if (!kvtms_msh_get(w)) return -5;
        if (const int status = first_pass_settings(process, w)) return status;
    }
    if (process->pass > 1) w->tvsenv.background = 1;
    const tarnel_process_cad *model = process->cad_model;
    int32_t m = 0, background_vertices = 0, background_elements = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        const process_face *face = model->faces[f];
        if (!(face->flags & PROCESS_FACE_TO_MESH)) continue;
        m = std::max(m, face_input_size(face));
        if (process->pass > 1 && face->mesh) {
            background_vertices = std::max(background_vertices, face->mesh->store.node_count + BOX_CORNERS);
            background_elements = std::max(background_elements, face->mesh->store.element_count);
        }
    }
    const kvtms_input_counts counts{m, m, background_vertices, background_elements};
    kvtms_alloc_input(w, &counts);
    return taken_error(w);
}

// The size record of a boundary vertex.  The model nodes of the line meshes
// get their sizes from the line maps after the face stage, so the first pass
// evaluates the sizes at the vertex, as the patch mesher's boundary does;
// later passes take the graded record of the node.  Anisotropic sizes without
// gradation are always evaluated.
int vertex_size_record(const process_face *face, int32_t local, const double uv[2], bool aniso, aniso_size *record)
{
    const tarnel_process_cad *model = face->cad_model;
    const tarnel_process *process = model->process;
    const int32_t node = face->node_indices[local];
    const double *xyz = model->node_coordinates + 3 * node;
    const bool graded = process->params->gradation != 0.0 || process->params->volume_gradation != 0.0;
    if (process->pass > 1 && (graded || !aniso)) {
        *record = model->node_sizes[node];
        return 0;
    }
    if (aniso) {
        int from_sources = 0;
        return face_metric_at(face, uv, xyz, &from_sources, record);
    }
    double h = 0.0;
    if (const int status = face_size_at(face, uv, xyz, &h)) return status;
    *record = aniso_size{};
    record_set_iso_size(record, static_cast<float>(h));
    return 0;
}

// The uv metric (and size) of a boundary vertex.
int vertex_metric(process_face *face, int32_t local, kvtms_vertex *v, bool aniso)
{
    const double uv[2] = {v->x, v->y};
    aniso_size record;
    if (const int status = vertex_size_record(face, local, uv, aniso, &record)) return status;
    double metric[3] = {0, 0, 0};
    if (aniso) {
        float tensor[6];
        if (const int status = aniso_to_tensor(&record, tensor)) return status;
        (void)metric_3d_to_uv(face, 1, uv, tensor, metric);
    } else {
        v->h = record_iso_size(record);
        (void)iso_size_to_uv_metric(face, 1, uv, static_cast<float>(v->h), metric);
    }
    v->m11 = metric[0];
    v->m12 = metric[1];
    v->m22 = metric[2];
    const double det = metric[0] * metric[2] - metric[1] * metric[1];
    v->sqrtdet = det > 0 ? std::sqrt(det) : 0.0;
    return 0;
}

int32_t edge_kind(const process_face_edge *use)
{
    return (use->flags & PROCESS_EDGE_INTERNAL) ? EDGE_KIND_INTERNAL : EDGE_KIND_BOUNDARY;
}

// The face's boundary segments as edges of the input.
int boundary_segments_input(process_face *face, kvtms_msh *m)
{
    int32_t count = 0;
    const int status = face_for_each_boundary_segment(face, [&](int32_t a, int32_t b, const process_face_edge *use) {
        if (a == b) {
            tarnel_process_messagef(face->cad_model->process, 0, "Wrong CAD specifications for face %d\n", face->id);
            return -1;
        }
        if (count + 1 >= m->ee_cap) return -1;
        m->ee[++count] = kvtms_edge{a + 1, b + 1, 0, 0, 0, edge_kind(use)};
        return 0;
    });
    m->ne = count;
    return status;
}

// For all-quadrangle elements an edge covers two consecutive segments of a
// use, its middle node the node between them; every node keeps its number
// of the boundary numbering.  A use of an odd segment count, or a number
// past the vertex count, fails the face with a message; the face's
// middle-node table gets each edge's pair of ends.
int boundary_pairs_input(process_face *face, kvtms_msh *m)
{
    tarnel_process *process = face->cad_model->process;
    const int32_t vertices = m->nv;
    int32_t edges = 0;
    for (int32_t p = 0; p < face->edge_count; ++p)
        if (face_use_has_line(face->edges[p])) edges += (face->edges[p]->node_count - 1) / 2;
    pair_map_free(face->middle_nodes);
    face->middle_nodes = pair_map_new(std::max(edges, 1), std::max(edges, 1));
    if (!face->middle_nodes) return -5;
    int32_t count = 0, first = -1, middle = -1;
    const int status = face_number_boundary(face, face->end_points, false, [&](int32_t p, int32_t k, int32_t n,
                                                                               int32_t number) {
        const process_face_edge *use = face->edges[p];
        if (k == 0 && (n - 1) % 2 != 0) {
            tarnel_process_messagef(process, 0,
                                    "Error : edge %d of face %d has %d segments, an even count is needed for full "
                                    "quadrangles\n",
                                    use->id, face->id, n - 1);
            return -1;
        }
        if (number < 0 || number >= vertices) {
            tarnel_process_messagef(process, 0, "Error : boundary node %d of face %d is past its %d vertices\n",
                                    number + 1, face->id, vertices);
            return -1;
        }
        if (k % 2 == 1) {
            middle = number;
            return 0;
        }
        if (k > 0) {
            if (first == number) {
                tarnel_process_messagef(process, 0, "Wrong CAD specifications for face %d\n", face->id);
                return -1;
            }
            if (count + 1 >= m->ee_cap) return -1;
            m->ee[++count] = kvtms_edge{first + 1, number + 1, middle + 1, 0, 0, edge_kind(use)};
            const int32_t pair[2] = {std::min(first, number), std::max(first, number)};
            if (!pair_map_set(face->middle_nodes, pair, middle)) return -5;
        }
        first = number;
        return 0;
    });
    m->ne = count;
    return status;
}

// The face's vertices, metrics and boundary segments into the input arrays.
int domain_face_input(process_face *face, tvw *w)
{
    kvtms_msh *m = w->msh;
    const face_mesh_store &store = face->mesh_store;
    const bool aniso = anisotropic(face->cad_model->process);
    const int32_t n = store.node_count;
    if (n < 1 || static_cast<int64_t>(n) + 10 > m->vx_cap) return -1;
    m->nv = n;
    m->nsd = -1;
    double lo[2] = {store.nodes[0], store.nodes[1]}, hi[2] = {lo[0], lo[1]};
    for (int32_t i = 1; i <= n; ++i) {
        kvtms_vertex &v = m->vx[i];
        v = kvtms_vertex{};
        v.x = store.nodes[2 * (i - 1)];
        v.y = store.nodes[2 * (i - 1) + 1];
        lo[0] = std::min(lo[0], v.x), lo[1] = std::min(lo[1], v.y);
        hi[0] = std::max(hi[0], v.x), hi[1] = std::max(hi[1], v.y);
        if (const int status = vertex_metric(face, i - 1, &v, aniso)) return status;
    }
    m->umin = lo[0], m->vmin = lo[1], m->umax = hi[0], m->vmax = hi[1];
    m->boundary_metric_count = n;
    m->boundary_metric_components = aniso ? METRIC_ANISOTROPIC : METRIC_ISOTROPIC;

    return std::strcmp(face->element_type, "q1.1") == 0 ? boundary_pairs_input(face, m) : boundary_segments_input(face, m);
}

// Whether the face's size mesh can be the background of the triangle
// mesher: it holds elements and the four corners of the box of the run that
// made it after its nodes (an all-quadrangle result has none).
bool background_usable(const process_face *face)
{
    const face_mesh *mesh = face->mesh;
    if (!mesh || std::strcmp(face->element_type, "q1.1") == 0) return false;
    const face_mesh_store &st = mesh->store;
    return st.node_count > 0 && st.element_count > 0 && st.node_capacity >= st.node_count + BOX_CORNERS;
}

// The face's size mesh (its mesh of the previous pass with the graded sizes
// of its nodes) as the background mesh of the triangle mesher: its vertices
// with the uv metric of their sizes, evaluated exactly on its boundary
// vertices, then the four box corners; the mesher reads the elements from
// the face.  0, -1 for a mesh that does not fit the input arrays, or the
// status of a size record that gives no tensor.
int domain_face_background(process_face *face, tvw *w)
{
    kvtms_msh *m = w->msh;
    const face_mesh *mesh = face->mesh;
    const face_mesh_store &st = mesh->store;
    const bool aniso = anisotropic(face->cad_model->process);
    const int32_t n = st.node_count, boundary = st.boundary_node_count + st.embedded_node_count;
    if (static_cast<int64_t>(n) + BOX_CORNERS + 1 > m->bvx_cap) return -1;
    m->nbgv = n + BOX_CORNERS;
    m->nbgt = st.element_count;
    // The imports number the face's elements 1 and those outside it 0.
    m->nbref = 1;
    for (int32_t i = 1; i <= n + BOX_CORNERS; ++i) {
        kvtms_bg_vertex &v = m->bvx[i];
        v = kvtms_bg_vertex{};
        v.u = st.nodes[2 * (i - 1)];
        v.v = st.nodes[2 * (i - 1) + 1];
        if (i > n) continue;  // a corner carries no size
        const double uv[2] = {v.u, v.v};
        const int evaluate = i <= boundary ? 1 : 0;
        double metric[3] = {0, 0, 0};
        if (aniso) {
            float tensor[6];
            if (const int status = aniso_to_tensor(&mesh->sizes[i - 1], tensor)) {
                tarnel_process_messagef(face->cad_model->process, 0, "OOOOOOOOOOOOO : %d\n", i);
                return status;
            }
            (void)metric_3d_to_uv(face, evaluate, uv, tensor, metric);
        } else {
            v.h = record_iso_size(mesh->sizes[i - 1]);
            (void)iso_size_to_uv_metric(face, evaluate, uv, static_cast<float>(v.h), metric);
        }
        v.m11 = metric[0];
        v.m12 = metric[1];
        v.m22 = metric[2];
        const double det = metric[0] * metric[2] - metric[1] * metric[1];
        v.sqrtdet = det > 0 ? std::sqrt(det) : 0.0;
    }
    m->background_metric_count = n;
    m->background_metric_components = aniso ? METRIC_ANISOTROPIC : METRIC_ISOTROPIC;
    copy_name(w->env.element_bms, sizeof w->env.element_bms, face->element_type);
    return 0;
}

// The per-face settings: later passes adapt to the face's size mesh as their
// background when it has one; a face without (an all-quadrangle result, a
// face that failed before) is meshed from its graded boundary, as in the
// first pass.
void domain_face_settings(tvw *w, const process_face *face, bool aniso)
{
    kv2d_env &e = w->env;
    e.metric_flag = aniso ? 2 : 1;
    e.geom_flag = aniso ? 3 : 2;
    e.file_interpol = 0;
    e.interpol_flag = 0;
    e.is = face->index;
    const bool background = face->cad_model->process->pass > 1 && background_usable(face);
    e.adapt = background ? 1 : 0;
    e.bg = background ? 1 : 0;
}

// The point estimate of a face: v = nmax d + its node count (doubled for
// d >= 2), d its degenerated edge uses and nmax the largest node count of
// its other uses; the budget is v^2 / 12, in 64 bits and clamped.
int32_t point_budget(const process_face *face)
{
    int64_t d = 0, nmax = 0;
    for (int32_t p = 0; p < face->edge_count; ++p) {
        const process_face_edge *use = face->edges[p];
        if (use->flags & PROCESS_EDGE_DEGENERATED)
            ++d;
        else
            nmax = std::max<int64_t>(nmax, use->node_count);
    }
    int64_t v = nmax * d + face->mesh_store.node_count;
    if (d >= 2) v *= 2;
    return static_cast<int32_t>(std::min<int64_t>(v * v / BUDGET_DIVISOR, INT32_MAX));
}

struct triangle_run {
    process_face *face;
};

// One run of the triangle mesher on the face, its input loaded again (a
// reallocation replaces the vertex array).
int run_triangles_once(tvw *w, void *user)
{
    process_face *face = static_cast<triangle_run *>(user)->face;
    if (const int status = domain_face_input(face, w)) {
        // A boundary the mesher cannot take fails the face with a data error.
        if (status == -1 && w->err.status == TVW_OK)
            tvw_set_error(w, KVTMS_SOURCE, __LINE__, TVW_ERR_DATA, "wrong boundary of the face\n");
        return status < 0 ? status : -1;
    }
    kvtms_mesh(w);
    return 0;
}

// The triangle mesher's runs: with the automatic point budget the capacity
// starts from the face's estimate and doubles on a lack of memory (up to ten
// times); the error code is left in the workspace.
int domain_mesh_triangles(process_face *face, tvw *w)
{
    triangle_run run{face};
    w->automatic_memory = (face->cad_model->process->options & PROCESS_AUTOMATIC_POINTS_PER_PATCH) ? 1 : 0;
    const kvtms_retry retry{run_triangles_once, &run, point_budget(face), 1};
    const int status = kvtms_run_with_retries(w, &retry);
    if (status < 0) return status;
    if (w->err.status == TVW_OK) return 0;
    return w->err.status == TVW_ERR_MEMORY ? -5 : -1;
}

// Room in the face's store for the mesher's k new nodes, its `corners` box
// corners and `elements` elements, and the mesher's vertices handed + 1 ..
// np appended to the store's nodes, their (u, v) from uv_of(v, uv).
template <class UvOf>
int append_mesher_nodes(process_face *face, int32_t handed, int32_t np, int32_t k, int32_t corners, int32_t elements,
                        UvOf uv_of)
{
    face_mesh_store &store = face->mesh_store;
    int status = face_int_array_reserve(face, k);
    if (!status) status = face_mesh_reserve(&store, k + corners, elements);
    if (status) return status;
    for (int32_t v = handed + 1; v <= np; ++v) uv_of(v, &store.nodes[2 * (store.node_count + (v - handed - 1))]);
    store.node_count += k;
    face->node_index_count = store.node_count;
    return 0;
}

// The mesher's vertices after the face's and its triangles into the store:
// inside triangles first (marker 1), then the outside ones (marker 0); triangles with a repeated vertex dropped.
int domain_import_triangles(process_face *face, tvw *w)
{
    const kvtms_msh *m = w->msh;
    face_mesh_store &store = face->mesh_store;
    const int32_t handed = store.boundary_node_count + store.embedded_node_count;
    const int32_t np = m->nv, domains = m->nsd;
    const int32_t k = np - handed - BOX_CORNERS;
    if (k < 0 || store.node_count != handed) return -1;
    auto kept = [](const kvtms_triangle &t) { return t.v[0] != t.v[1] && t.v[1] != t.v[2] && t.v[0] != t.v[2]; };
    auto inside = [domains](const kvtms_triangle &t) { return t.ref >= 1 && t.ref <= domains; };
    int32_t in = 0, out = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &x = m->sx[t];
        if (!kept(x)) continue;
        for (int i = 0; i < 3; ++i)
            if (x.v[i] < 1 || x.v[i] > np) return -1;
        ++(inside(x) ? in : out);
    }
    // A face with nothing inside its boundary is not meshed.
    if (in == 0) return -1;
    const int status = append_mesher_nodes(face, handed, np, k, BOX_CORNERS, in + out, [m](int32_t v, double *uv) {
        uv[0] = m->vx[v].x;
        uv[1] = m->vx[v].y;
    });
    if (status) return status;
    int32_t front = 0, back = in;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &x = m->sx[t];
        if (!kept(x)) continue;
        const bool is_inside = inside(x);
        int32_t *record = store.elements + 6 * (is_inside ? front++ : back++);
        record[0] = 3;
        for (int i = 0; i < 3; ++i) record[1 + i] = x.v[i];
        record[4] = 0;
        record[5] = is_inside ? 1 : 0;  // the face's elements, as the patch mesher's
    }
    store.element_count = in + out;
    store.kept_element_count = in;
    return 0;
}

// The quadrilateral mesher on the triangle result.
int domain_mesh_quadrangles(process_face *face, tvw *w)
{
    if (const int status = domain_mesh_triangles(face, w)) return status;
    kvqms_alloc_arrays(w, w->msh->nv, w->msh->nt);
    if (w->err.status == TVW_OK) kvqms_mesh(w);
    if (w->err.status == TVW_OK) return 0;
    return w->err.status == TVW_ERR_MEMORY ? -5 : -1;
}

// The corners an element of the quadrilateral mesher keeps: four different
// ones as a quadrangle; else the repeated one removed, as a triangle when
// the three left differ; none otherwise.  Their count.
int32_t complix_corners(const int32_t v[4], int32_t out[4])
{
    const int32_t a = v[0], b = v[1], c = v[2], d = v[3];
    if (a != b && a != c && a != d && b != c && b != d && c != d) {
        for (int i = 0; i < 4; ++i) out[i] = v[i];
        return 4;
    }
    const int32_t b2 = a != b ? b : c;
    const int32_t c2 = (a != b && b != c) ? c : d;
    if (a == b2 || b2 == c2 || a == c2) return 0;
    out[0] = a, out[1] = b2, out[2] = c2, out[3] = 0;
    return 3;
}

// The points in space of a quadrilateral result's vertices (entries 3 v,
// v = 1 ... np - corners): the model nodes of the face's own vertices, the
// surface at the uv of the created ones.  *surface is the face's surface
// function (null when the face has none, or a created vertex cannot be
// evaluated: then nothing is judged in space).  0 or -5.
int quadrangle_vertices_in_space(const process_face *face, const kvqms_share *q, int32_t handed, int32_t last,
                                 nv_scratch<double> *xyz, norvane_cad_surface_function *surface, void **data)
{
    if (!xyz->allocate(3 * (static_cast<size_t>(last) + 1))) return -5;
    if (norvane_cad_face_get_surf(face->face, surface, data) || !*surface) {
        *surface = nullptr;
        return 0;
    }
    const tarnel_process_cad *model = face->cad_model;
    for (int32_t v = 1; v <= last; ++v) {
        double *p = xyz->data() + 3 * v;
        if (v <= handed) {
            std::memcpy(p, model->node_coordinates + 3 * face->node_indices[v - 1], 3 * sizeof(double));
            continue;
        }
        const double uv[2] = {q->qvx[v].u, q->qvx[v].v};
        if ((*surface)(uv, p, nullptr, nullptr, nullptr, nullptr, nullptr, *data)) {
            *surface = nullptr;
            return 0;
        }
    }
    return 0;
}

// Whether the triangle (a, b, c) of the vertices' points turns to the side
// `normal` points to; a triangle of no area (a repeated model node) does
// not count against it.
bool turns_with(const double *xyz, int32_t a, int32_t b, int32_t c, const double normal[3])
{
    const double *pa = xyz + 3 * a, *pb = xyz + 3 * b, *pc = xyz + 3 * c;
    const double e1[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    const double e2[3] = {pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2]};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double area2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    const double scale =
        (e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]) * (e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
    if (area2 <= FLAT_CORNER * FLAT_CORNER * scale) return true;
    return n[0] * normal[0] + n[1] * normal[1] + n[2] * normal[2] > 0.0;
}

// A quadrangle of the quad-dominant result is a pair of triangles that the
// quadrilateral mesher judged in the face's uv metric; where the surface is
// much distorted (near a pole, on a strongly curved stretch) the pair may be
// valid in uv and folded in space.  The quadrangle (a, b, c, d), counter-
// clockwise in uv, is kept when each of its corner triangles turns to the
// side of the surface's normal at its uv middle; otherwise it is kept as two
// triangles, cut along the diagonal whose two triangles both do (a-c when
// neither does).  Its number of elements (1 or 2), the triangles in out[].
int32_t unfolded_elements(const int32_t v[4], const kvqms_share *q, const double *xyz,
                          norvane_cad_surface_function surface, void *data, int32_t out[2][3])
{
    if (!surface) return 1;
    double uv[2] = {0.0, 0.0};
    for (int i = 0; i < 4; ++i) uv[0] += 0.25 * q->qvx[v[i]].u, uv[1] += 0.25 * q->qvx[v[i]].v;
    double p[3], su[3], sv[3];
    if (surface(uv, p, su, sv, nullptr, nullptr, nullptr, data)) return 1;
    const double normal[3] = {su[1] * sv[2] - su[2] * sv[1], su[2] * sv[0] - su[0] * sv[2],
                              su[0] * sv[1] - su[1] * sv[0]};
    if (!(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2] > 0.0)) return 1;
    bool folded = false;
    for (int k = 0; k < 4 && !folded; ++k) folded = !turns_with(xyz, v[k], v[(k + 1) % 4], v[(k + 3) % 4], normal);
    if (!folded) return 1;
    const bool along_bd = !(turns_with(xyz, v[0], v[1], v[2], normal) && turns_with(xyz, v[0], v[2], v[3], normal)) &&
                          turns_with(xyz, v[0], v[1], v[3], normal) && turns_with(xyz, v[1], v[2], v[3], normal);
    const int32_t cuts[2][2][3] = {{{v[0], v[1], v[2]}, {v[0], v[2], v[3]}}, {{v[0], v[1], v[3]}, {v[1], v[2], v[3]}}};
    std::memcpy(out, cuts[along_bd ? 1 : 0], sizeof cuts[0]);
    return 2;
}

// The quadrilateral mesher's vertices after the face's and its elements
// into the store, as the triangles are; a quad-dominant quadrangle folded
// in space comes in as its two triangles.
int domain_import_quadrangles(process_face *face, tvw *w)
{
    const kvtms_msh *m = w->msh;
    const kvqms_share *q = &m->quad;
    face_mesh_store &store = face->mesh_store;
    const int32_t handed = store.boundary_node_count + store.embedded_node_count;
    const int32_t np = m->nv, domains = m->nsd;
    // An all-quadrangle result is the subdivided mesh, without the box
    // corners.
    const bool all_quadrangles = std::strcmp(face->element_type, "q1.1") == 0;
    const kvqms_complix *mesh = all_quadrangles ? q->cbx : q->cx;
    const int32_t count = all_quadrangles ? q->ncbx : q->ncx;
    const int32_t corners = all_quadrangles ? 0 : BOX_CORNERS;
    const int32_t k = np - handed - corners;
    if (k < 0 || store.node_count != handed || (count > 0 && !mesh)) return -1;
    auto corners_of = [](const kvqms_complix &x, int32_t out[4]) {
        int32_t v[4] = {x.v[0], x.v[1], x.v[2], x.nvert == 4 ? x.v[3] : x.v[2]};
        return complix_corners(v, out);
    };
    auto inside = [domains](const kvqms_complix &x) { return x.ref >= 1 && x.ref <= domains; };
    // The points in space, for the check of the quad-dominant quadrangles.
    nv_scratch<double> xyz;
    norvane_cad_surface_function surface = nullptr;
    void *data = nullptr;
    if (!all_quadrangles) {
        if (const int status = quadrangle_vertices_in_space(face, q, handed, np - corners, &xyz, &surface, &data))
            return status;
    }
    // The elements a kept complix (n corners) gives: 1, or 2 for a folded
    // inside quadrangle.
    auto elements_of = [&](const kvqms_complix &x, const int32_t v[4], int32_t n, int32_t halves[2][3]) -> int32_t {
        if (all_quadrangles || n != 4 || !inside(x)) return 1;
        return unfolded_elements(v, q, xyz.data(), surface, data, halves);
    };
    int32_t in = 0, out = 0;
    for (int32_t c = 1; c <= count; ++c) {
        const kvqms_complix &x = mesh[c];
        int32_t v[4], halves[2][3];
        const int32_t n = x.s == 0 ? 0 : corners_of(x, v);
        if (n == 0) continue;
        for (int i = 0; i < x.nvert; ++i)
            if (x.v[i] < 1 || x.v[i] > np) return -1;
        // The corners of an inside quadrangle lie before the box corners.
        if (n == 4 && inside(x))
            for (int i = 0; i < 4; ++i)
                if (v[i] > np - corners) return -1;
        (inside(x) ? in : out) += elements_of(x, v, n, halves);
    }
    if (in == 0) return -1;
    const int status = append_mesher_nodes(face, handed, np, k, corners, in + out, [q](int32_t v, double *uv) {
        uv[0] = q->qvx[v].u;
        uv[1] = q->qvx[v].v;
    });
    if (status) return status;
    int32_t front = 0, back = in;
    for (int32_t c = 1; c <= count; ++c) {
        const kvqms_complix &x = mesh[c];
        int32_t v[4], halves[2][3];
        const int32_t n = x.s == 0 ? 0 : corners_of(x, v);
        if (n == 0) continue;
        const bool is_inside = inside(x);
        if (elements_of(x, v, n, halves) == 2) {
            for (const int32_t *half : halves) {
                int32_t *record = store.elements + 6 * front++;
                record[0] = 3;
                for (int i = 0; i < 3; ++i) record[1 + i] = half[i];
                record[4] = 0;
                record[5] = 1;
            }
            continue;
        }
        int32_t *record = store.elements + 6 * (is_inside ? front++ : back++);
        record[0] = n;
        for (int i = 0; i < 4; ++i) record[1 + i] = i < n ? v[i] : 0;
        record[5] = is_inside ? 1 : 0;
    }
    store.element_count = in + out;
    store.kept_element_count = in;
    return 0;
}

// One face through the domain meshers: triangles for "p1", quadrangles
// made from them for "q1.0", and all quadrangles subdivided from those for
// "q1.1".
int domain_mesh_face(process_face *face, tvw *w)
{
    tarnel_process *process = face->cad_model->process;
    const bool triangles = std::strcmp(face->element_type, "p1") == 0;
    if (!triangles && std::strcmp(face->element_type, "q1.0") != 0 && std::strcmp(face->element_type, "q1.1") != 0) {
        tarnel_process_messagef(process, 0, "Error : the elements %s of the 2D domain meshers are not available in this version\n",
                                face->element_type);
        tvw_set_error(w, KVTMS_SOURCE, __LINE__, TVW_ERR_DATA, "elements not available\n");
        return -1;
    }
    nv_rand_seed(&w->rng, 1);
    domain_face_settings(w, face, anisotropic(process));
    if (w->env.bg) {
        if (const int status = domain_face_background(face, w)) {
            face_size_mesh_release(face);
            if (w->err.status == TVW_OK) tvw_set_error(w, KVTMS_SOURCE, __LINE__, TVW_ERR_DATA, "background mesh\n");
            return status;
        }
    }
    copy_name(w->env.element, sizeof w->env.element, face->element_type);
    copy_name(w->env.element_mc, sizeof w->env.element_mc, face->element_type);
    int status = triangles ? domain_mesh_triangles(face, w) : domain_mesh_quadrangles(face, w);
    if (!status) status = triangles ? domain_import_triangles(face, w) : domain_import_quadrangles(face, w);
    face_size_mesh_release(face);
    return status;
}

// One 8001 per original id, then the patch line; the face and the model
// are marked failed and the error code cleared.
void report_failed_face(process_face *face, tvw *w)
{
    tarnel_process *process = face->cad_model->process;
    const int32_t e = w->err.status;
    int32_t count = 0;
    if (norvane_cad_face_get_original_id_count(face->face, &count)) count = 0;
    for (int32_t i = 1; i <= count; ++i) {
        int32_t id = 0;
        if (norvane_cad_face_get_original_id(face->face, i, &id)) continue;
        face_stage_message_with_data(process, 8001, &id, 1, nullptr, 0, " The CAD face with id %d cannot be meshed (%d)\n",
                                     id, e);
    }
    tarnel_process_messagef(process, 0, "Cannot generate mesh for patch %d (id : %d | error %d)\n", face->index + 1,
                            face->id, e);
    face->flags |= PROCESS_FACE_FAILED;
    face->cad_model->flags |= PROCESS_CAD_FACE_FAILED;
    tvw_clear_error(w);
}

// The face's imported mesh and the model nodes made for it taken back, the
// face reported failed.
void take_back_face(process_face *face, tvw *w, int32_t model_nodes)
{
    face_mesh_store &store = face->mesh_store;
    const int32_t handed = store.boundary_node_count + store.embedded_node_count;
    face->cad_model->node_count = model_nodes;
    store.node_count = handed;
    store.element_count = 0;
    store.kept_element_count = 0;
    face->node_index_count = handed;
    report_failed_face(face, w);
}

// Whether an element of the face keeps three different model nodes: the two
// sides of a seam, or the nodes of a degenerated edge, are one model node,
// and an element between them collapses.
bool face_keeps_an_element(const process_face *face)
{
    const face_mesh_store &store = face->mesh_store;
    for (int32_t e = 0; e < store.kept_element_count; ++e) {
        const int32_t *record = store.elements + 6 * e;
        const int32_t n = record[0];
        int32_t nodes[4];
        int32_t distinct = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t node = face->node_indices[record[1 + i] - 1];
            bool seen = false;
            for (int32_t j = 0; j < distinct; ++j) seen = seen || nodes[j] == node;
            if (!seen) nodes[distinct++] = node;
        }
        if (distinct >= 3) return true;
    }
    return false;
}

// The model nodes of the imported vertices.  A point where the surface
// cannot be evaluated, or a mesh whose elements all collapse on the model
// nodes, fails the face alone: its imported mesh and the nodes made for it
// are taken back.  Other failures end the stage.  *meshed tells whether the
// face keeps its mesh.
int domain_face_maps(process_face *face, tvw *w, bool *meshed)
{
    *meshed = false;
    tarnel_process_cad *model = face->cad_model;
    const int32_t model_nodes = model->node_count;
    bool surface_failed = false;
    const int status = face_node_xyz_sizes(face, &surface_failed);
    if (status == 0) {
        *meshed = face_keeps_an_element(face);
        if (*meshed) return 0;
        tarnel_process_messagef(model->process, 0, "The elements of patch %d all collapse on the model nodes\n",
                                face->index + 1);
        tvw_set_error(w, KVTMS_SOURCE, __LINE__, TVW_ERR_GEOMETRY, "collapsed face mesh\n");
        take_back_face(face, w, model_nodes);
        return 0;
    }
    if (status == -5 || !surface_failed) {
        tarnel_process_messagef(model->process, 0, "Failure in computing face maps (%d)\n", model->process->pass);
        return status;
    }
    take_back_face(face, w, model_nodes);
    return 0;
}

int debug_dump(process_face *face, bool mesh)
{
    tarnel_process *process = face->cad_model->process;
    if (!process->debug) return 0;
    char prefix[TARNEL_DEBUG_DIRECTORY_MAX + 16];
    if (face_stage_debug_prefix(process, mesh ? "fmsh" : "bdr", prefix, sizeof prefix)) return -1;
    return mesh ? dump_face_mesh(face, prefix) : dump_face_boundary(face, prefix);
}

}  // namespace

namespace {

int mesh_marked_faces(tarnel_process *process)
{
    if (!process || !process->cad_model || !process->params) return -1;
    tvw *w = workspace_of(process);
    if (!w) return -1;
    tarnel_process_cad *model = process->cad_model;
    int status = process->pass > 1 ? model_size_meshes_build(model) : 0;
    if (!status) status = domain_mesher_setup(process, w);
    if (status) return status;
    periodic_plan plan;
    if ((status = plan.start(model))) return status;
    for (int32_t f = 0; f < model->face_count; ++f) {
        process_face *face = model->faces[f];
        if (!(face->flags & PROCESS_FACE_TO_MESH)) continue;
        face_stage_progress(process);
        if (face_stage_interrupted(process)) return -1;
        if ((status = face_prepare_boundary(face))) return status;
        if ((status = debug_dump(face, false))) return status;
        // A later face of a periodic class is a copy of the class's source.
        if (plan.role(face) == face_role::copy) {
            if ((status = plan.copy(face))) return status;
            continue;
        }
        status = domain_mesh_face(face, w);
        if (status == -5 && w->err.status != TVW_ERR_MEMORY) return status;
        if (status) {
            report_failed_face(face, w);
            if ((status = plan.record(face, false))) return status;
            continue;
        }
        bool meshed = false;
        if ((status = domain_face_maps(face, w, &meshed))) return status;
        if ((status = plan.record(face, meshed))) return status;
        if ((status = debug_dump(face, true))) return status;
    }
    return 0;
}

}  // namespace

int face_stage_domain(tarnel_process *process)
{
    const int status = mesh_marked_faces(process);
    // A stage that fails ends the pass before the driver releases the input
    // arrays: they go here.
    if (status) face_stage_domain_release(process);
    return status;
}

void face_stage_domain_release(tarnel_process *process)
{
    if (process && process->workspace && process->workspace->msh) kvtms_free_input(process->workspace);
}
