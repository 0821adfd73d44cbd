// Surface midpoint search over a uv grid around two points of a face.
#include "postproc/mpp_midpoint.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/vec3.h"
#include "norvane/cad.h"
#include "suite/nv_memory.h"

namespace {

// Grid nodes per side of the square around the two points (the finer axis
// gets this many times the aspect ratio k of the two points' uv offsets, k
// at most MPP_GRID_MAX_RATIO).
constexpr int32_t MPP_GRID_NODES = 15;
constexpr int32_t MPP_GRID_MAX_RATIO = 20;
// The half-side of the grid square, times the uv distance of the two points.
constexpr double MPP_GRID_HALF_SIDE = 0.7;
// The result lies within this share of the two points' 3D distance from the
// first point.
constexpr double MPP_MIDPOINT_SHARE = 0.5;

constexpr double infinity = std::numeric_limits<double>::infinity();

// The square grid of nodes around the two points: node (i, j), i and j from
// 1, is number i + (j - 1) nu.
struct surface_grid {
    int32_t nu = 0, nv = 0;
    double u0 = 0.0, v0 = 0.0, du = 0.0, dv = 0.0;
    int32_t node_count() const { return nu * nv; }
    int32_t number(int32_t i, int32_t j) const { return i + (j - 1) * nu; }
    void uv_of(int32_t node, double uv[2]) const
    {
        const int32_t i = (node - 1) % nu + 1, j = (node - 1) / nu + 1;
        uv[0] = u0 + (i - 1) * du;
        uv[1] = v0 + (j - 1) * dv;
    }
};

// The search's working state: the usable nodes numbered as a graph (grid
// nodes 1 to m, the source m + 1 standing at a, the target m + 2 at b),
// their surface points, and the shortest-path records.
struct surface_search {
    const mpp_face_info *info;
    double a[2], b[2];
    surface_grid grid;
    nv_scratch<int32_t> graph_of;  // grid node -> graph node, 0 when unusable
    nv_scratch<int32_t> grid_of;   // graph node -> grid node
    nv_scratch<uint8_t> in_end;    // graph node -> 1 when in the end list
    int32_t start[4] = {}, start_count = 0, end[4] = {}, end_count = 0;
    int32_t m = 0;
    nv_scratch<double> xyz;       // 3 per graph node
    nv_scratch<uint8_t> evaluated;  // 0 not yet, 1 done, 2 failed
    nv_scratch<double> distance;
    nv_scratch<int32_t> predecessor;
    nv_scratch<uint8_t> visited;
    nv_scratch<int32_t> heap, heap_position;  // an indexed min-heap of graph nodes
    int32_t heap_size = 0;
    nv_scratch<int32_t> path;  // graph nodes from the target back to the source
    int32_t path_length = 0;

    int32_t source() const { return m + 1; }
    int32_t target() const { return m + 2; }

    void graph_uv(int32_t g, double uv[2]) const
    {
        if (g == source()) {
            uv[0] = a[0], uv[1] = a[1];
        } else if (g == target()) {
            uv[0] = b[0], uv[1] = b[1];
        } else {
            grid.uv_of(grid_of[static_cast<size_t>(g)], uv);
        }
    }
    // The surface point of a graph node; null when its evaluation fails.
    const double *point_of(int32_t g)
    {
        const size_t s = static_cast<size_t>(g);
        if (evaluated[s] == 0) {
            double uv[2];
            graph_uv(g, uv);
            evaluated[s] = norvane_cad_face_surface(info->face, uv, &xyz[3 * s], nullptr, nullptr, nullptr, nullptr,
                                                    nullptr)
                               ? 2
                               : 1;
        }
        return evaluated[s] == 1 ? &xyz[3 * s] : nullptr;
    }
};

// ---- Grid ------------------------------------------------------------------------

// The number of nodes per axis from the points' uv offsets: k = 0 leaves an
// axis without nodes.
void surface_grid_size(const double a[2], const double b[2], int32_t *nu, int32_t *nv)
{
    const double du = std::fabs(b[0] - a[0]), dv = std::fabs(b[1] - a[1]);
    const double larger = std::max(du, dv), smaller = std::min(du, dv);
    const double r = smaller > 0.0 ? larger / smaller : larger;
    const int32_t k = static_cast<int32_t>(std::min(std::trunc(r + 0.5), static_cast<double>(MPP_GRID_MAX_RATIO)));
    *nu = du < dv ? MPP_GRID_NODES * k : MPP_GRID_NODES;
    *nv = du < dv ? MPP_GRID_NODES : MPP_GRID_NODES * k;
}

int surface_grid_init(surface_search *s, int32_t nu, int32_t nv)
{
    const double length = std::hypot(s->b[0] - s->a[0], s->b[1] - s->a[1]);
    if (length == 0.0) return -1;
    const double half = MPP_GRID_HALF_SIDE * length, side = 2.0 * half;
    surface_grid &g = s->grid;
    g.nu = nu, g.nv = nv;
    g.u0 = 0.5 * (s->a[0] + s->b[0]) - half;
    g.v0 = 0.5 * (s->a[1] + s->b[1]) - half;
    g.du = side / (nu - 1);
    g.dv = side / (nv - 1);
    return s->graph_of.allocate(static_cast<size_t>(g.node_count()) + 1) ? 0 : -5;
}

// Usable nodes (inside the face's uv box, bounds included) marked by 1 in
// graph_of, for now.
void mark_usable(surface_search *s)
{
    const double *box = s->info->uv_box;
    for (int32_t node = 1; node <= s->grid.node_count(); ++node) {
        double uv[2];
        s->grid.uv_of(node, uv);
        s->graph_of[static_cast<size_t>(node)] =
            uv[0] >= box[0] && uv[0] <= box[2] && uv[1] >= box[1] && uv[1] <= box[3];
    }
}

// The usable corners of the grid cell holding p, or of the first neighbour
// cell that has some.
int32_t cell_nodes(const surface_search &s, const double p[2], int32_t out[4])
{
    const surface_grid &g = s.grid;
    const int32_t ci = std::min(std::max(static_cast<int32_t>((p[0] - g.u0) / g.du) + 1, 1), g.nu - 1);
    const int32_t cj = std::min(std::max(static_cast<int32_t>((p[1] - g.v0) / g.dv) + 1, 1), g.nv - 1);
    static const int32_t around[9][2] = {{0, 0}, {-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}};
    for (const auto &o : around) {
        const int32_t i = ci + o[0], j = cj + o[1];
        if (i < 1 || j < 1 || i > g.nu - 1 || j > g.nv - 1) continue;
        int32_t n = 0;
        const int32_t corners[4] = {g.number(i, j), g.number(i + 1, j), g.number(i, j + 1), g.number(i + 1, j + 1)};
        for (int32_t c : corners)
            if (s.graph_of[static_cast<size_t>(c)]) out[n++] = c;
        if (n > 0) return n;
    }
    return 0;
}

// The start nodes (around a) and the end nodes (around b); false when
// either list stays empty.
bool surface_grid_mark(surface_search *s)
{
    mark_usable(s);
    s->start_count = cell_nodes(*s, s->a, s->start);
    s->end_count = cell_nodes(*s, s->b, s->end);
    return s->start_count > 0 && s->end_count > 0;
}

// Numbers the usable nodes 1 to m in grid order, with the source and the
// target after them.
int surface_grid_graph_new(surface_search *s)
{
    int32_t m = 0;
    for (int32_t node = 1; node <= s->grid.node_count(); ++node)
        if (s->graph_of[static_cast<size_t>(node)]) s->graph_of[static_cast<size_t>(node)] = ++m;
    s->m = m;
    const size_t n = static_cast<size_t>(m) + 3;
    if (!s->grid_of.allocate(n) || !s->in_end.allocate(n) || !s->xyz.allocate(3 * n) || !s->evaluated.allocate(n) ||
        !s->distance.allocate(n) || !s->predecessor.allocate(n) || !s->visited.allocate(n) || !s->heap.allocate(n) ||
        !s->heap_position.allocate(n) || !s->path.allocate(n))
        return -5;
    for (int32_t node = 1; node <= s->grid.node_count(); ++node)
        if (const int32_t g = s->graph_of[static_cast<size_t>(node)]) s->grid_of[static_cast<size_t>(g)] = node;
    for (int32_t k = 0; k < s->start_count; ++k) s->start[k] = s->graph_of[static_cast<size_t>(s->start[k])];
    for (int32_t k = 0; k < s->end_count; ++k) {
        s->end[k] = s->graph_of[static_cast<size_t>(s->end[k])];
        s->in_end[static_cast<size_t>(s->end[k])] = 1;
    }
    return 0;
}

// ---- Shortest path --------------------------------------------------------------

// The neighbours of a graph node: the start nodes for the source; the
// usable grid nodes at i + 1, i - 1, j + 1, j - 1 and, for an end node, the
// target.
template <class F>
void surface_grid_neighbours(const surface_search &s, int32_t g, F &&visit)
{
    if (g == s.source()) {
        for (int32_t k = 0; k < s.start_count; ++k) visit(s.start[k]);
        return;
    }
    const surface_grid &grid = s.grid;
    const int32_t node = s.grid_of[static_cast<size_t>(g)];
    const int32_t i = (node - 1) % grid.nu + 1, j = (node - 1) / grid.nu + 1;
    const int32_t steps[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto &d : steps) {
        const int32_t ni = i + d[0], nj = j + d[1];
        if (ni < 1 || nj < 1 || ni > grid.nu || nj > grid.nv) continue;
        if (const int32_t n = s.graph_of[static_cast<size_t>(grid.number(ni, nj))]) visit(n);
    }
    if (s.in_end[static_cast<size_t>(g)]) visit(s.target());
}

// The 3D distance between the surface points of a link's ends; 0 when one
// cannot be evaluated.
double surface_grid_link_length(surface_search *s, int32_t g, int32_t h)
{
    const double *p = s->point_of(g), *q = s->point_of(h);
    return p && q ? vec3_dist(p, q) : 0.0;
}

// The indexed heap orders graph nodes by distance, then by number, so that
// the unvisited node taken first is the nearest with the lowest number.
bool heap_before(const surface_search &s, int32_t x, int32_t y)
{
    const double dx = s.distance[static_cast<size_t>(x)], dy = s.distance[static_cast<size_t>(y)];
    return dx < dy || (dx == dy && x < y);
}

void heap_place(surface_search *s, int32_t slot, int32_t g)
{
    s->heap[static_cast<size_t>(slot)] = g;
    s->heap_position[static_cast<size_t>(g)] = slot;
}

void heap_up(surface_search *s, int32_t slot)
{
    const int32_t g = s->heap[static_cast<size_t>(slot)];
    while (slot > 1) {
        const int32_t parent = slot / 2, pg = s->heap[static_cast<size_t>(parent)];
        if (!heap_before(*s, g, pg)) break;
        heap_place(s, slot, pg);
        slot = parent;
    }
    heap_place(s, slot, g);
}

void heap_down(surface_search *s, int32_t slot)
{
    const int32_t g = s->heap[static_cast<size_t>(slot)];
    for (;;) {
        int32_t child = 2 * slot;
        if (child > s->heap_size) break;
        if (child < s->heap_size &&
            heap_before(*s, s->heap[static_cast<size_t>(child + 1)], s->heap[static_cast<size_t>(child)]))
            ++child;
        const int32_t cg = s->heap[static_cast<size_t>(child)];
        if (!heap_before(*s, cg, g)) break;
        heap_place(s, slot, cg);
        slot = child;
    }
    heap_place(s, slot, g);
}

// The unvisited node with the smallest distance (the lowest number among
// equal ones), 0 when none is left.
int32_t surface_grid_nearest_unvisited(surface_search *s)
{
    if (s->heap_size == 0) return 0;
    const int32_t g = s->heap[1];
    s->heap_position[static_cast<size_t>(g)] = 0;
    const int32_t last = s->heap[static_cast<size_t>(s->heap_size--)];
    if (s->heap_size > 0) {
        heap_place(s, 1, last);
        heap_down(s, 1);
    }
    return g;
}

// Dijkstra from the source; the path from the target back to the source
// through the predecessors.  false when the target cannot be reached.
bool surface_shortest_path(surface_search *s)
{
    const int32_t n = s->m + 2;
    for (int32_t g = 1; g <= n; ++g) {
        s->distance[static_cast<size_t>(g)] = infinity;
        heap_place(s, g, g);
    }
    s->heap_size = n;
    s->distance[static_cast<size_t>(s->source())] = 0.0;
    heap_up(s, s->heap_position[static_cast<size_t>(s->source())]);
    while (const int32_t g = surface_grid_nearest_unvisited(s)) {
        s->visited[static_cast<size_t>(g)] = 1;
        if (g == s->target()) break;
        const double dg = s->distance[static_cast<size_t>(g)];
        if (dg == infinity) break;  // the rest cannot be reached
        surface_grid_neighbours(*s, g, [&](int32_t h) {
            if (s->visited[static_cast<size_t>(h)]) return;
            const double through = dg + surface_grid_link_length(s, g, h);
            if (!(s->distance[static_cast<size_t>(h)] > through)) return;
            s->distance[static_cast<size_t>(h)] = through;
            s->predecessor[static_cast<size_t>(h)] = g;
            heap_up(s, s->heap_position[static_cast<size_t>(h)]);
        });
    }
    if (s->distance[static_cast<size_t>(s->target())] == infinity) return false;
    s->path_length = 0;
    for (int32_t g = s->target(); g; g = g == s->source() ? 0 : s->predecessor[static_cast<size_t>(g)])
        s->path[static_cast<size_t>(s->path_length++)] = g;
    return true;
}

// The first grid node of the path, walked from the target, within half the
// two points' distance of a's surface point.  0 with uv, -1 when none
// qualifies, or a failing evaluation's status.
int surface_path_midpoint(surface_search *s, double uv[2])
{
    double pa[3], pb[3];
    if (const int status = norvane_cad_face_surface(s->info->face, s->a, pa, nullptr, nullptr, nullptr, nullptr, nullptr))
        return status;
    if (const int status = norvane_cad_face_surface(s->info->face, s->b, pb, nullptr, nullptr, nullptr, nullptr, nullptr))
        return status;
    const double reach = MPP_MIDPOINT_SHARE * vec3_dist(pa, pb);
    for (int32_t k = 0; k < s->path_length; ++k) {
        const int32_t g = s->path[static_cast<size_t>(k)];
        if (g == s->source() || g == s->target()) continue;
        const double *p = s->point_of(g);
        if (p && vec3_dist(p, pa) <= reach) {
            s->graph_uv(g, uv);
            return 0;
        }
    }
    return -1;
}

// The sum of the absolute components of a derivative.
double manhattan(const double d[3]) { return std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2]); }

}  // namespace

int surface_midpoint_search(const mpp_face_info *info, const double a[2], const double b[2], double uv[2],
                            int *not_found)
{
    *not_found = 0;
    int32_t nu = 0, nv = 0;
    surface_grid_size(a, b, &nu, &nv);
    if (nu < 2 || nv < 2) {
        *not_found = 1;
        return 0;
    }
    surface_search s;
    s.info = info;
    s.a[0] = a[0], s.a[1] = a[1], s.b[0] = b[0], s.b[1] = b[1];
    if (const int status = surface_grid_init(&s, nu, nv)) return status;
    if (!surface_grid_mark(&s)) {
        *not_found = 1;
        return 0;
    }
    if (const int status = surface_grid_graph_new(&s)) return status;
    if (!surface_shortest_path(&s)) {
        *not_found = 1;
        return 0;
    }
    return surface_path_midpoint(&s, uv);
}

int mpp_surface_midpoint_vertex(mpp_context *ctx, const uint32_t locations[2], int *degenerate, int *created,
                                int *not_found)
{
    *degenerate = 0;
    *created = 0;
    const mpp_vertex_location &la = ctx->vertex_locations[locations[0]];
    const mpp_vertex_location &lb = ctx->vertex_locations[locations[1]];
    auto *face = static_cast<norvane_cad_face *>(lb.entity);
    if (!face) return -1;
    void **slot = ptr_map_find(ctx->face_infos, face);
    const mpp_face_info *info = slot ? static_cast<const mpp_face_info *>(*slot) : nullptr;
    if (!info) return -1;
    for (const mpp_vertex_location *loc : {&la, &lb}) {
        double xyz[3], su[3], sv[3];
        if (const int status = norvane_cad_face_surface(face, loc->params, xyz, su, sv, nullptr, nullptr, nullptr))
            return status;
        if (manhattan(su) < info->degeneracy_threshold || manhattan(sv) < info->degeneracy_threshold) *degenerate = 1;
    }
    if (!*degenerate) return 0;
    *not_found = 0;
    double uv[2];
    const int found = surface_midpoint_search(info, la.params, lb.params, uv, not_found);
    if (found == -1 || (found == 0 && *not_found)) return 0;  // the caller places the point itself
    if (found) return found;
    double xyz[3];
    if (norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr)) return 0;
    const uint32_t id = static_cast<uint32_t>(ctx->vertex_count + 1);
    mpp_vertex &v = ctx->vertices[ctx->vertex_count++];
    v = mpp_vertex{};
    std::copy(xyz, xyz + 3, v.xyz);
    *created = 1;
    if (const int status = mpp_vertex_add_face_location(ctx, id, face, uv)) {
        // No vertex without its location.
        mpp_vertex_clear_locations(&v);
        --ctx->vertex_count;
        *created = 0;
        return status;
    }
    return 0;
}
