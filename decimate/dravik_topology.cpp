// The first analysis stages: INITIALIZE MESH, SET FACE ADJACENCY, SET FACE
// TOPOLOGY, EDGES TAGS ENCODING and SURFACE COMPUTATION.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "norvane/alloc.h"

namespace {

// One record per vertex serves as a list head and three more go to the free list; a closed
// triangulated surface has about three edges per vertex.
constexpr int32_t HASH_RECORDS_PER_VERTEX = 4;
constexpr double EPSILON_SHARE = 0.001;        // of the largest box extent
constexpr double CELL_WIDENING = 1.002;
constexpr double CELL_SHARE = 0.015625;         // 1 / 64 of the widened extent
constexpr double LEVEL_LENGTH_STEPS = 50.0;
// These numbers are passed to dravik_set_error in place of __LINE__, so they stay the same when
// the code around them moves.
constexpr int32_t LINE_HCODES_MEMORY = 2002;
constexpr int32_t LINE_ADJACENCY = 2125;
constexpr int32_t LINE_TOPOLOGY = 2262;

void banner(const dravik_settings *s, const char *name)
{
    dravik_log(s, 0.0, "<<<<<<<<<< %s >>>>>>>>>>\n", name);
}

// The two ends of edge i of triangle t.
void edge_ends(const dravik_mesh *m, const dravik_triangle &t, int i, int32_t *a, int32_t *b)
{
    *a = t.v[m->mod3[i + 1]];
    *b = t.v[m->mod3[i + 2]];
}

double squared_distance(const dravik_vertex &p, const dravik_vertex &q)
{
    const double dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
    return dx * dx + dy * dy + dz * dz;
}

// ---- INITIALIZE MESH -----------------------------------------------------

void reset_sentinel(dravik_mesh *m)
{
    dravik_triangle &t = m->sx[0];
    for (int k = 0; k < 3; ++k) {
        t.v[k] = t.adj[k] = t.nrm[k] = 0;
        t.adj_edge[k] = 0;
        t.edge_kind[k] = DRAVIK_EDGE_UNCLASSIFIED;
    }
    t.component = t.number = 0;
}

// Must run before reset_triangles, which fills ball again for each vertex a triangle uses. A ball
// still 0 afterwards is how measure_box recognises an unused vertex.
void reset_vertices(dravik_mesh *m)
{
    for (int32_t k = 1; k <= m->nv; ++k) {
        dravik_vertex &v = m->vx[k];
        v.ball = 0;
        v.kind = DRAVIK_KIND_REGULAR;
        v.mark = 1;
        v.work[0] = v.work[1] = 0;
    }
}

void reset_triangles(dravik_mesh *m, const dravik_settings *s, double *hmin, double *hmax)
{
    // Edges start as smooth only when mode is 0, the mesh is not planar and references are kept;
    // verify_adjacency later takes that back for border edges.
    const uint8_t kind =
        s->mode || s->planar || !s->keep_references ? DRAVIK_EDGE_UNCLASSIFIED : DRAVIK_EDGE_SMOOTH;
    // Edge lengths cost a root each and are only reported at a high verbosity. Below it, hmin and
    // hmax keep their starting values.
    const bool lengths = s->verbosity > 1.1;
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        tri.component = 0;
        tri.active = 1;
        tri.number = 0;
        tri.work2[0] = 0;
        tri.deviation = 0.0;
        for (int k = 0; k < 3; ++k) {
            tri.adj_edge[k] = 0;
            tri.edge_kind[k] = kind;
            // The last triangle that uses a vertex wins, so ball ends as the highest triangle
            // number around it. Any one of them will do as the starting point of a walk.
            m->vx[tri.v[k]].ball = t;
            if (lengths) {
                // An edge shared by two triangles is measured twice, which does not matter for a
                // minimum and a maximum.
                const double l = std::sqrt(squared_distance(m->vx[tri.v[k]], m->vx[tri.v[(k + 1) % 3]]));
                *hmin = std::min(*hmin, l);
                *hmax = std::max(*hmax, l);
            }
        }
    }
}

// Needs the ball values of reset_triangles. Unused vertices are counted and kept out of the box,
// so stray points do not enlarge the lengths derived from it. first_unused is nv + 1 when every
// vertex is used.
void measure_box(dravik_mesh *m)
{
    m->nunused = 0;
    m->first_unused = m->nv + 1;
    double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::max()};
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    for (int32_t k = 1; k <= m->nv; ++k) {
        const dravik_vertex &v = m->vx[k];
        if (v.ball == 0) {
            if (m->nunused++ == 0) m->first_unused = k;
            continue;
        }
        const double p[3] = {v.x, v.y, v.z};
        for (int d = 0; d < 3; ++d) {
            lo[d] = std::min(lo[d], p[d]);
            hi[d] = std::max(hi[d], p[d]);
        }
    }
    // Without a single used vertex, lo and hi would still hold the extreme starting values; a box
    // of zeros gives zero lengths instead. An empty mesh takes this branch too, as both counts are
    // 0.
    if (m->nunused == m->nv) std::fill(lo, lo + 3, 0.0), std::fill(hi, hi + 3, 0.0);
    m->xmin = lo[0], m->ymin = lo[1], m->zmin = lo[2];
    m->xmax = hi[0], m->ymax = hi[1], m->zmax = hi[2];
    const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    // A box of 3 by 4 by 0 has extent 4 and diagonal 5: epsilon becomes 0.004, and cell 4 * 1.002
    // / 64 = 0.062625. The slight widening makes 64 cells reach a little past the largest extent.
    m->epsilon = extent * EPSILON_SHARE;
    m->cell = extent * CELL_WIDENING * CELL_SHARE;
    m->dbx = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                       (hi[2] - lo[2]) * (hi[2] - lo[2]));
}

// Turns relative lengths into model units and so must follow measure_box. It multiplies the
// settings in place, so a second call on the same settings would scale them twice, except where an
// absolute value replaces them.
void scale_lengths(dravik_mesh *m, dravik_settings *s)
{
    s->max_distance *= m->dbx;
    s->tolerance *= m->dbx;
    if (s->max_distance_abs > 0.0) s->max_distance = s->max_distance_abs;
    if (s->tolerance_abs > 0.0) s->tolerance = s->tolerance_abs;
    // The absolute level length is turned back into a relative one: a length of 5 with 2 levels
    // and a diagonal of 10 gives 5 / (2 * 50 * 10) = 0.005.
    if (s->level_length_abs > 0.0) s->level_length = s->level_length_abs / (s->levels * LEVEL_LENGTH_STEPS * m->dbx);
    // Without a length limit the square is 0, which is not a usable bound; dravik_swap_test
    // therefore checks max_length before it compares with max_length2.
    m->max_length2 = s->max_length == DRAVIK_NO_MAX_LENGTH ? 0.0 : s->max_length * s->max_length;
}

// ---- SET FACE ADJACENCY ----------------------------------------------------

bool allocate_hash(dravik_mesh *m, dravik_settings *s)
{
    // Counted in 64 bits because four times nv can pass the 32-bit range. From 536870912 vertices
    // on the count exceeds INT32_MAX and is treated like a failed allocation, since record numbers
    // are 32-bit.
    const int64_t records = static_cast<int64_t>(HASH_RECORDS_PER_VERTEX) * m->nv + 1;
    const int64_t bytes = records * static_cast<int64_t>(sizeof(dravik_hash_record));
    if (m->hcodes) norvane_free(m->hcodes);
    m->hcodes = records > INT32_MAX ? nullptr
                                    : static_cast<dravik_hash_record *>(
                                          norvane_calloc(static_cast<size_t>(records), sizeof(dravik_hash_record)));
    if (!m->hcodes) {
        m->hcodes_capacity = 0;
        dravik_set_error(s, DRAVIK_ERROR_MEMORY, LINE_HCODES_MEMORY,
                         "     error --> not enough memory for %d hcodes (%ld bytes)\n",
                         static_cast<int>(records - 1), static_cast<long>(bytes));
        return false;
    }
    m->hcodes_capacity = static_cast<int32_t>(records);
    m->memory += static_cast<uint32_t>(bytes);
    dravik_log(s, 0.5, "       %ld bytes (%7.2f Mbytes) allocated for %d hcodes\n", static_cast<long>(bytes),
               static_cast<double>(bytes) / 1048576.0, static_cast<int>(records - 1));
    // Heads 1..nv empty, the rest one free list.
    m->hfree = 0;
    // Going downwards leaves the list in ascending order. With 3 vertices there are 13 records: 1
    // to 3 are heads, hfree is 4, and the links run from 4 up to 12, whose next is 0.
    for (int32_t r = m->hcodes_capacity - 1; r > m->nv; --r) {
        m->hcodes[r].next = m->hfree;
        m->hfree = r;
    }
    return true;
}

// Inserts every triangle edge; 1 on success.
bool insert_edges(dravik_mesh *m, dravik_settings *s)
{
    int32_t non_manifold = 0;
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        for (int i = 0; i < 3; ++i) {
            int32_t a, b;
            edge_ends(m, tri, i, &a, &b);
            // Cleared just before the insertion, in the triangle's own turn. A link that a later
            // triangle sets in an earlier one is therefore not wiped out.
            tri.adj[i] = 0;
            const int count = dravik_hash_insert_face_edge(m, s, t, i, a, b);
            if (count < 0) return false;
            // The test is for exactly 3, so an edge is counted once, when its third triangle
            // arrives, however many follow.
            if (count == 3) {
                ++non_manifold;
                dravik_log(s, 1.0, "      %d %d non manifold edge\n", a, b);
            }
        }
    }
    if (non_manifold == 0) return true;
    // Triangles whose three edges are all non-manifold are left out.
    int32_t removed = 0;
    // A second loop is needed because the final count of an edge is known only after all triangles
    // have been inserted.
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        int shared = 0;
        for (int i = 0; i < 3; ++i) {
            int32_t a, b;
            edge_ends(m, tri, i, &a, &b);
            const int32_t r = dravik_hash_find(m, a, b);
            if (r && m->hcodes[r].count >= 3) ++shared;
        }
        if (shared == 3) {
            tri.active = 0;
            ++removed;
        }
    }
    // The second character is also the switch that the shell and NASTRAN writers look at: they
    // write elements only when it is '1'.
    if (s->element[0] != '\0') s->element[1] = '1';
    dravik_log(s, 0.5, "     non-manifold surface : %d (%d) edges\n", non_manifold, removed);
    return true;
}

// Checks that each link is returned by the neighbour, and with keep_references also settles the
// edge kinds. All failures are counted before one error is recorded.
void verify_adjacency(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.3, "   ***** adjacency relationship verification *****\n");
    int32_t failures = 0, null_adjacency = 0;
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        for (int i = 0; i < 3; ++i) {
            const int32_t n = tri.adj[i];
            if (n == 0) {
                ++null_adjacency;
                if (s->keep_references) {
                    int32_t a, b;
                    edge_ends(m, tri, i, &a, &b);
                    dravik_log(s, 1.5, "            null adjacency faces %d index %d  (%d  %d)\n", t, i, a, b);
                    // An edge without a neighbour cannot count as smooth, because there is no
                    // second triangle to be smooth with.
                    if (tri.edge_kind[i] == DRAVIK_EDGE_SMOOTH) tri.edge_kind[i] = DRAVIK_EDGE_UNCLASSIFIED;
                } else {
                    dravik_log(s, 1.2, "            null adjacency faces %d index %d\n", t, i);
                }
                continue;
            }
            dravik_triangle &other = m->sx[n];
            const int j = tri.adj_edge[i];
            if (other.adj[j] != t) {
                ++failures;
                if (s->verbosity > 1.2)
                    std::snprintf(s->message, sizeof(s->message), "            error --> adjacency faces %d index %d\n",
                                  t, i);
                continue;
            }
            if (s->keep_references) {
                // Both sides of an edge must carry the same kind. The triangle's own kind wins if
                // it is not 0, otherwise the neighbour's is taken: kinds 0 and 2 give 2 on both
                // sides.
                const uint8_t kind = tri.edge_kind[i] != 0 ? tri.edge_kind[i] : other.edge_kind[j];
                tri.edge_kind[i] = other.edge_kind[j] = kind;
            }
        }
    }
    if (failures) {
        dravik_set_error(s, DRAVIK_ERROR_TOPOLOGY, LINE_ADJACENCY,
                         "   error --> %d adjacency relationship setting failed\n", failures);
        return;
    }
    if (null_adjacency) dravik_log(s, 0.5, "     %d null adjacency\n", null_adjacency);
}

// ---- SET FACE TOPOLOGY -----------------------------------------------------

// Turns triangle n over by exchanging its corners mod3[j + 1] and
// mod3[j + 2]; its edge j stays in place.
void flip_orientation(dravik_mesh *m, const dravik_settings *s, int32_t n, int j)
{
    dravik_triangle &tri = m->sx[n];
    const int p = m->mod3[j + 1], q = m->mod3[j + 2];
    std::swap(tri.v[p], tri.v[q]);
    std::swap(tri.nrm[p], tri.nrm[q]);
    std::swap(tri.adj[p], tri.adj[q]);
    std::swap(tri.adj_edge[p], tri.adj_edge[q]);
    std::swap(tri.edge_kind[p], tri.edge_kind[q]);
    for (const int e : {p, q})
        if (tri.adj[e] != 0) {
            // The neighbours across the two exchanged edges still hold the old edge index of n; it
            // has to be corrected or the back link would point to the wrong edge.
            dravik_triangle &other = m->sx[tri.adj[e]];
            other.adj[tri.adj_edge[e]] = n;
            other.adj_edge[tri.adj_edge[e]] = static_cast<int8_t>(e);
        }
    // Outside mode 0 the sign of the reference records that the triangle was turned over; a second
    // turn restores it.
    if (s->mode != 0) tri.ref = -tri.ref;
}

// Numbers the components by a depth-first walk and orients every triangle
// like the one its component was entered from.
bool orient_components(dravik_mesh *m, dravik_settings *s, int32_t *components, int32_t *modifications)
{
    // One place per triangle is enough: a triangle gets its component number before it is pushed,
    // so it enters the stack only once.
    auto *stack = static_cast<int32_t *>(norvane_malloc(sizeof(int32_t) * (static_cast<size_t>(m->ns) + 1)));
    if (!stack) {
        dravik_set_error(s, DRAVIK_ERROR_MEMORY, __LINE__,
                         "     error --> not enough memory for %d stack entries (%ld bytes)\n", m->ns,
                         static_cast<long>(sizeof(int32_t) * (static_cast<size_t>(m->ns) + 1)));
        return false;
    }
    int32_t c = 0;
    for (int32_t start = 1; start <= m->ns; ++start) {
        // Component 0 means not visited yet, as reset_triangles leaves it. The first triangle
        // found in a component keeps its orientation and sets it for all the others.
        if (!m->sx[start].active || m->sx[start].component != 0) continue;
        m->sx[start].component = ++c;
        int32_t top = 0;
        stack[top++] = start;
        while (top > 0) {
            const int32_t t = stack[--top];
            for (int i = 0; i < 3; ++i) {
                const int32_t n = m->sx[t].adj[i];
                if (n == 0 || m->sx[n].component != 0 || !m->sx[n].active) continue;
                const int j = m->sx[t].adj_edge[i];
                // Two triangles agree when they run along the shared edge in opposite directions.
                // For t = (1, 2, 3) with edge 2-3, the neighbour (4, 3, 2) agrees; (4, 2, 3)
                // compares 2 with 3 and is turned over. Triangles that already have a number are
                // not compared, so a surface that cannot be oriented is left for verify_topology
                // to report.
                if (m->sx[t].v[m->mod3[i + 1]] != m->sx[n].v[m->mod3[j + 2]]) {
                    flip_orientation(m, s, n, j);
                    ++*modifications;
                }
                m->sx[n].component = c;
                stack[top++] = n;
            }
        }
    }
    norvane_free(stack);
    *components = c;
    return true;
}

// Run after orient_components. Here both ends of every shared edge are compared, including the
// edges the walk did not pass through. The back link is tested first, since the comparison of
// corners means nothing without it.
void verify_topology(dravik_mesh *m, dravik_settings *s)
{
    dravik_log(s, 0.3, "   ***** topology verification *****\n");
    bool failed = false;
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        for (int i = 0; i < 3; ++i) {
            const int32_t n = tri.adj[i];
            if (n == 0) continue;
            const dravik_triangle &other = m->sx[n];
            const int j = tri.adj_edge[i];
            const char *what = nullptr;
            if (other.adj[j] != t)
                what = "adjacency";
            else if (tri.v[m->mod3[i + 1]] != other.v[m->mod3[j + 2]] || tri.v[m->mod3[i + 2]] != other.v[m->mod3[j + 1]])
                what = "topology";
            if (!what) continue;
            failed = true;
            if (s->verbosity > 1.2)
                std::snprintf(s->message, sizeof(s->message), "            error --> %s faces %d index %d\n", what, t,
                              i);
        }
    }
    if (failed) dravik_set_error(s, DRAVIK_ERROR_TOPOLOGY, LINE_TOPOLOGY, "   error --> topology setting failed\n");
}

}  // namespace

// The first stage: the later ones rely on the active marks, component numbers and box lengths set
// here. The order inside matters too: vertices, then triangles, then the box, then the lengths
// scaled by it.
void dravik_initialize_mesh(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    banner(s, "INITIALIZE MESH");
    double hmin = std::numeric_limits<double>::max(), hmax = 0.0;
    reset_sentinel(m);
    reset_vertices(m);
    reset_triangles(m, s, &hmin, &hmax);
    if ((s->mode || s->planar) && m->gy)
        for (int32_t k = 1; k <= m->nn; ++k) {
            // A gap of 1 is the tightest bound on a cosine; the margin used by the swap test then
            // still allows cosines down to 0.975.
            m->gy[k].gap = 1.0;
            m->gy[k].turned = -1;
        }
    // Every edge tag starts as kept; dravik_edges_tags_encoding clears the flag of duplicates and
    // the mesh writer skips those.
    if (s->mode >= 2 && m->tg.e)
        for (int32_t k = 1; k <= m->ntg_e; ++k)
            if (m->tg.e[k]) m->tg.e[k]->keep = 1;
    measure_box(m);
    scale_lengths(m, s);
    dravik_log(s, 0.7, "       xmin = %lf    ymin = %lf    zmin = %lf\n", m->xmin, m->ymin, m->zmin);
    dravik_log(s, 0.7, "       xmax = %lf    ymax = %lf    zmax = %lf\n", m->xmax, m->ymax, m->zmax);
    dravik_log(s, 0.7, "       DBX = %lf\n", m->dbx);
    if (m->nunused) {
        dravik_log(s, 0.5, "     %d (%d) not used vertices !\n", m->nunused, m->first_unused);
        dravik_log(s, 0.5, "     %d (used) vertices\n", m->nv - m->nunused);
    }
    dravik_log(s, 1.1, "     hmin = %lf    hmax = %lf\n", hmin, hmax);
    m->t_topology += nv_wall_clock_seconds() - start;
}

void dravik_set_face_adjacency(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    banner(s, "SET FACE ADJACENCY");
    dravik_log(s, 0.3, "   ***** adjacency relationship setting *****\n");
    // The links are verified only when the table was allocated and all edges went in; otherwise
    // the stage ends early, and the time is still recorded.
    if (allocate_hash(m, s) && insert_edges(m, s)) verify_adjacency(m, s);
    m->t_topology += nv_wall_clock_seconds() - start;
}

// Needs the links of dravik_set_face_adjacency. The result is a component number on each active
// triangle and one common orientation within each component, checked at the end.
void dravik_set_face_topology(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    banner(s, "SET FACE TOPOLOGY");
    dravik_log(s, 0.3, "   ***** topology setting *****\n");
    int32_t components = 0, modifications = 0;
    if (orient_components(m, s, &components, &modifications)) {
        dravik_log(s, 0.5, "     %d connected components\n", components);
        dravik_log(s, 0.5, "     %d faces modifications\n", modifications);
        verify_topology(m, s);
    }
    m->t_topology += nv_wall_clock_seconds() - start;
}

// Stores the number of each edge tag in the hash record of its edge, so the hash must exist. It
// has no effect below mode 2 or without edge tags.
void dravik_edges_tags_encoding(dravik_mesh *m, dravik_settings *s)
{
    if (s->mode < 2 || !m->tg.e) return;
    banner(s, "EDGES TAGS ENCODING");
    for (int32_t k = 1; k <= m->ntg_e; ++k) {
        dravik_edge_tag *tag = m->tg.e[k];
        if (!tag || dravik_hash_absent(m, tag->a, tag->b)) continue;
        // The call gives back the number the edge holds afterwards. If that is not k, another tag
        // took the edge first, and this one is marked so that it is not written out.
        if (dravik_hash_tag(m, tag->a, tag->b, k) != k) {
            tag->keep = 0;
            dravik_log(s, 0.5, "   warning --> multiple edge tag %d %d\n", tag->a, tag->b);
        }
    }
}

// Computes the normal of every active triangle. A triangle whose normal cannot be computed is
// counted and reported but stays active.
void dravik_surface_computation(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    banner(s, "SURFACE COMPUTATION");
    int32_t null_surfaces = 0;
    for (int32_t t = 1; t <= m->ns; ++t)
        if (m->sx[t].active && !dravik_triangle_normal(m, s, t)) ++null_surfaces;
    if (null_surfaces) dravik_log(s, 0.5, "     %d null surfaces !\n", null_surfaces);
    m->t_geometry += nv_wall_clock_seconds() - start;
}
