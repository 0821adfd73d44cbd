// MESH ENCODING and MESHES COMPARISON: how far the result lies from the mesh
// the run started from.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "norvane/alloc.h"

namespace {

// Cells per axis. Cell numbers run from 1 to 64 x 64 x 64 = 262144, so an array indexed by cell
// needs 262145 entries, entry 0 staying unused.
constexpr int GRID_SIDE = 64;
constexpr int32_t LINE_CVERTICES_MEMORY = 12367;
constexpr int32_t LINE_CSIMPLICES_MEMORY = 12397;
constexpr int32_t LINE_COMPARISON_FILE = 13542;
constexpr double TOLERANCE_SCALE = 50.0;   // tau = 50 x levels x level_length
// Distances end up as percentages of dbx, so 166 in place of 100 starts the exact search at about
// 60% of tau: with tau = 1, from a distance of roughly 0.6% of dbx.
constexpr double FALLBACK_SCALE = 166.0;   // the exact search starts when sqrt(d) x 166 / dbx > tau
// Applied to squared distances. A neighbour has to be nearer by this factor before the descent
// moves to it, so rounding noise between almost equal triangles cannot make it go round in
// circles.
constexpr double DESCENT_MARGIN = 1.00001;
constexpr int BINS = 10;
constexpr double BAR_WIDTH = 30.0;

int cell_index(const dravik_mesh *m, double value, double low)
{
    const double c = m->cell > 0.0 ? m->cell : 1.0;
    return std::clamp(static_cast<int>((value - low + m->epsilon) / c), 0, GRID_SIDE - 1);
}

void cell_of(const dravik_mesh *m, const double p[3], int ijk[3])
{
    ijk[0] = cell_index(m, p[0], m->xmin);
    ijk[1] = cell_index(m, p[1], m->ymin);
    ijk[2] = cell_index(m, p[2], m->zmin);
}

// Cells are numbered with i running fastest: (1, 2, 3) gives 1 + 1 + 128 + 12288 = 12418. Encoding
// and searches must share this numbering, since one fills the lists that the other reads.
int32_t cell_number(const int ijk[3]) { return 1 + ijk[0] + GRID_SIDE * ijk[1] + GRID_SIDE * GRID_SIDE * ijk[2]; }

// Visits the cells at Chebyshev distance r from `centre`, clipped to the grid.
template <class Visit>
void visit_shell(const int centre[3], int r, Visit visit)
{
    const int lo[3] = {std::max(0, centre[0] - r), std::max(0, centre[1] - r), std::max(0, centre[2] - r)};
    const int hi[3] = {std::min(GRID_SIDE - 1, centre[0] + r), std::min(GRID_SIDE - 1, centre[1] + r),
                       std::min(GRID_SIDE - 1, centre[2] + r)};
    for (int k = lo[2]; k <= hi[2]; ++k)
        for (int j = lo[1]; j <= hi[1]; ++j)
            for (int i = lo[0]; i <= hi[0]; ++i) {
                // The loops run over the full clipped box, and this test drops its inside, which
                // smaller radii have already covered. Calling with r = 0, 1, 2 and so on therefore
                // visits a cell once at most.
                const int d = std::max({std::abs(i - centre[0]), std::abs(j - centre[1]), std::abs(k - centre[2])});
                if (d != r) continue;
                const int ijk[3] = {i, j, k};
                visit(cell_number(ijk));
            }
}

// t is 1-based. The encoding holds triangles whose three vertices were all kept, so the vertex
// numbers read here are nonzero.
void corners(const dravik_encoding *e, int32_t t, double p[3][3])
{
    for (int k = 0; k < 3; ++k) {
        const dravik_cvertex &v = e->cvertices[e->csimplices[t].v[k]];
        p[k][0] = v.x, p[k][1] = v.y, p[k][2] = v.z;
    }
}

double distance_to(const dravik_encoding *e, int32_t t, const double p[3])
{
    double c[3][3];
    corners(e, t, c);
    return dravik_point_triangle_distance(p, c[0], c[1], c[2]);
}

// A's triangles bucketed by their centroids, for the exact search.
struct triangle_grid {
    std::vector<int32_t> head, next;
    double reach = 0.0;  // the largest distance from a centroid to its triangle's corners
};

// Expects a fresh g, because reach only grows from its starting value. Cells come from the box of
// m, the same one used to place the query points, so shells around a point match these buckets.
void build_triangle_grid(const dravik_mesh *m, const dravik_encoding *a, triangle_grid *g)
{
    g->head.assign(static_cast<size_t>(DRAVIK_GRID_ENTRIES), 0);
    g->next.assign(static_cast<size_t>(a->ncs) + 1, 0);
    for (int32_t t = 1; t <= a->ncs; ++t) {
        double c[3][3], centroid[3];
        corners(a, t, c);
        for (int d = 0; d < 3; ++d) centroid[d] = (c[0][d] + c[1][d] + c[2][d]) / 3.0;
        for (int k = 0; k < 3; ++k) {
            const double dx = c[k][0] - centroid[0], dy = c[k][1] - centroid[1], dz = c[k][2] - centroid[2];
            g->reach = std::max(g->reach, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
        int ijk[3];
        cell_of(m, centroid, ijk);
        const int32_t cell = cell_number(ijk);
        g->next[static_cast<size_t>(t)] = g->head[static_cast<size_t>(cell)];
        g->head[static_cast<size_t>(cell)] = t;
    }
}

// The squared distance of p to the surface of A.
double distance_to_surface(const dravik_mesh *m, const dravik_settings *s, const dravik_encoding *a,
                           const triangle_grid &g, const double p[3], double tau)
{
    double d = 0.0;
    const int32_t c = dravik_nearest_cvertex(m, a, p, &d);
    // No vertex lies closer than dbx, so the answer is dbx squared, which the caller turns into
    // 100%.
    if (c == 0) return m->dbx * m->dbx;
    int32_t best = a->cvertices[c].triangle;
    // A vertex without a kept triangle has best = 0. The distance to the vertex itself then
    // stands, and both the fan and the descent are skipped.
    d = best ? distance_to(a, best, p) : d;
    // The fan of the nearest vertex.
    for (int32_t t = best, steps = 0; t && steps <= a->ncs; ++steps) {
        const dravik_csimplex &x = a->csimplices[t];
        int k = 0;
        while (k < 3 && x.v[k] != c) ++k;
        if (k == 3) break;
        const int32_t n = x.adj[(k + 1) % 3];
        if (n == 0 || n == a->cvertices[c].triangle) break;
        const double dn = distance_to(a, n, p);
        if (dn < d) d = dn, best = n;
        t = n;
    }
    // Descent.
    for (bool moved = best != 0; moved;) {
        moved = false;
        for (int k = 0; k < 3; ++k) {
            const int32_t n = a->csimplices[best].adj[k];
            if (!n) continue;
            const double dn = distance_to(a, n, p);
            if (dn * DESCENT_MARGIN < d) {
                d = dn, best = n, moved = true;
                break;
            }
        }
    }
    // The exact search, near the violation limit only.
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    // Captures d by reference, so the shell loop below rechecks it as d shrinks and ends once the
    // point is well inside the limit.
    auto near_limit = [&] { return std::sqrt(d) * FALLBACK_SCALE / dbx > tau; };
    // Smoothing runs do without the exact search and accept the result of the descent.
    if (s->smoothing || !near_limit()) return d;
    int centre[3];
    const double shifted[3] = {p[0], p[1], p[2]};
    cell_of(m, shifted, centre);
    const double cell = m->cell > 0.0 ? m->cell : 1.0;
    for (int r = 0; r < GRID_SIDE && near_limit(); ++r) {
        // A centroid in shell r is at least (r - 1) cells from p, and its triangle comes at most
        // reach closer. With cell = 1, reach = 0.5 and a current distance of 2, shell 3 is
        // searched (1.5) but shell 4 is not (2.5). Without reach, large triangles with far
        // centroids would be missed.
        if ((r - 1) * cell - g.reach > std::sqrt(d)) break;  // nothing nearer beyond this shell
        visit_shell(centre, r, [&](int32_t cellno) {
            for (int32_t t = g.head[static_cast<size_t>(cellno)]; t; t = g.next[static_cast<size_t>(t)]) {
                const double dt = distance_to(a, t, p);
                if (dt < d) d = dt;
            }
        });
    }
    return d;
}

void bar(const dravik_settings *s, int32_t count, int32_t total)
{
    // Rounds to the nearest star out of 30: 1 of 4 gives 7.5 + 0.5 = 8 stars. A total of zero
    // prints an empty bar.
    const int stars = total > 0 ? static_cast<int>(count * BAR_WIDTH / total + 0.5) : 0;
    for (int k = 0; k < stars; ++k) dravik_log(s, 0.5, "*");
    dravik_log(s, 0.5, "\n");
}

}  // namespace

// Clears the pointers as well as the counts, since dravik_meshes_comparison tells a missing
// encoding by its null arrays.
void dravik_encoding_free(dravik_encoding *e)
{
    norvane_free(e->cvertices);
    norvane_free(e->csimplices);
    e->cvertices = nullptr;
    e->csimplices = nullptr;
    e->ncv = e->ncs = 0;
}

// Copies the kept part of m into compact, 1-based arrays. Vertices with a nonzero ball and active
// triangles on such vertices get new numbers, stored in vx.number and sx.work2[1], whose old
// contents are lost. The old arrays of e are freed first, so e must be initialised on entry. If
// memory runs out, the error is set and e is left empty.
void dravik_mesh_encoding(dravik_mesh *m, dravik_settings *s, dravik_encoding *e, int copy)
{
    const double start = nv_wall_clock_seconds();
    dravik_log(s, 0.0, "<<<<<<<<<< MESH ENCODING >>>>>>>>>>\n");
    dravik_encoding_free(e);
    int32_t nc = 0;
    // Balls 5, 0, 7 give the numbers 1, 0, 2; number 0 marks a vertex left out.
    for (int32_t v = 1; v <= m->nv; ++v) m->vx[v].number = m->vx[v].ball ? ++nc : 0;
    const int64_t vbytes = (static_cast<int64_t>(nc) + 1) * static_cast<int64_t>(sizeof(dravik_cvertex));
    // One extra entry, because index 0 means none. The zero fill also leaves next and distance at
    // 0.
    e->cvertices = static_cast<dravik_cvertex *>(norvane_calloc(static_cast<size_t>(nc) + 1, sizeof(dravik_cvertex)));
    if (!e->cvertices) {
        dravik_set_error(s, DRAVIK_ERROR_MEMORY, LINE_CVERTICES_MEMORY,
                         "     error --> not enough memory for %d cvertices (%ld bytes)\n", nc, static_cast<long>(vbytes));
        return;
    }
    m->memory += static_cast<uint32_t>(vbytes);
    dravik_log(s, 0.5, "       %ld bytes (%7.2f Mbytes) allocated for %d cvertices\n", static_cast<long>(vbytes),
               vbytes / 1048576.0, nc);
    m->sx[0].active = 0;
    int32_t ns = 0;
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        if (tri.active && m->vx[tri.v[0]].ball && m->vx[tri.v[1]].ball && m->vx[tri.v[2]].ball)
            tri.work2[1] = ++ns;  // the triangle's number for the encoding
        else
            tri.work2[1] = 0;
    }
    const int64_t sbytes = (static_cast<int64_t>(ns) + 1) * static_cast<int64_t>(sizeof(dravik_csimplex));
    e->csimplices = static_cast<dravik_csimplex *>(norvane_calloc(static_cast<size_t>(ns) + 1, sizeof(dravik_csimplex)));
    if (!e->csimplices) {
        dravik_encoding_free(e);
        dravik_set_error(s, DRAVIK_ERROR_MEMORY, LINE_CSIMPLICES_MEMORY,
                         "     error --> not enough memory for %d csimplices (%ld bytes)\n", ns, static_cast<long>(sbytes));
        return;
    }
    m->memory += static_cast<uint32_t>(sbytes);
    dravik_log(s, 0.5, "       %ld bytes (%7.2f Mbytes) allocated for %d csimplices\n", static_cast<long>(sbytes),
               sbytes / 1048576.0, ns);
    e->ncv = nc;
    e->ncs = ns;
    for (int32_t v = 1; v <= m->nv; ++v) {
        const dravik_vertex &x = m->vx[v];
        if (!x.ball) continue;
        dravik_cvertex &c = e->cvertices[x.number];
        c.x = x.x, c.y = x.y, c.z = x.z;
        // A negative ball keeps the vertex but gives it no triangle. The result is also 0 when the
        // ball's triangle was not kept.
        c.triangle = x.ball > 0 ? m->sx[x.ball].work2[1] : 0;
    }
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.work2[1]) continue;
        dravik_csimplex &c = e->csimplices[tri.work2[1]];
        for (int k = 0; k < 3; ++k) {
            c.v[k] = m->vx[tri.v[k]].number;
            // A neighbour that was not kept becomes 0, the same as a border, so walks over the
            // encoding stay within it.
            c.adj[k] = tri.adj[k] ? m->sx[tri.adj[k]].work2[1] : 0;
            c.adj_edge[k] = tri.adj_edge[k];
        }
    }
    // Copy 1 fills grid1, the grid that dravik_nearest_cvertex reads, so the reference mesh has to
    // be encoded with copy 1.
    uint32_t *grid = copy == 1 ? m->grid1 : m->grid2;
    if (grid)
        for (int32_t v = 1; v <= nc; ++v) {
            dravik_cvertex &c = e->cvertices[v];
            const double p[3] = {c.x, c.y, c.z};
            int ijk[3];
            cell_of(m, p, ijk);
            const int32_t cell = cell_number(ijk);
            // Puts v at the front of its cell's list. The grid is not cleared here: its entries
            // must be zero beforehand, or the list would run on into numbers from an earlier
            // encoding.
            c.next = static_cast<int32_t>(grid[cell]);
            grid[cell] = static_cast<uint32_t>(v);
        }
    m->t_comparison += nv_wall_clock_seconds() - start;
}

// Searches shells of cells outwards from the point, using grid1 and the next links of a. Returns 0
// with dbx squared when the grid or the vertices are absent, or when no vertex is strictly nearer
// than dbx.
int32_t dravik_nearest_cvertex(const dravik_mesh *m, const dravik_encoding *a, const double point[3], double *squared)
{
    double best = m->dbx * m->dbx;
    int32_t found = 0;
    if (!m->grid1 || !a->cvertices) {
        *squared = best;
        return 0;
    }
    int centre[3];
    cell_of(m, point, centre);
    int found_at = -1;
    for (int r = 0; r <= GRID_SIDE; ++r) {
        // One more shell is searched after the first hit, because a vertex at the far corner of
        // one cell can be farther away than one just across the cell's face. A first hit in shell
        // 2 ends the search after shell 3.
        if (found_at >= 0 && r > found_at + 1) break;
        visit_shell(centre, r, [&](int32_t cell) {
            for (int32_t v = static_cast<int32_t>(m->grid1[cell]); v; v = a->cvertices[v].next) {
                const dravik_cvertex &c = a->cvertices[v];
                const double dx = c.x - point[0], dy = c.y - point[1], dz = c.z - point[2];
                const double d = dx * dx + dy * dy + dz * dz;
                if (d < best) best = d, found = v;
            }
        });
        if (found && found_at < 0) found_at = r;
    }
    *squared = best;
    return found;
}

// Returns the squared distance. The point is projected onto the triangle's plane, and the signs of
// three sub-areas decide whether the inside or an edge is nearest.
double dravik_point_triangle_distance(const double p[3], const double a[3], const double b[3], const double c[3])
{
    const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0]};
    const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    auto sq = [](const double x[3], const double y[3]) {
        const double d[3] = {x[0] - y[0], x[1] - y[1], x[2] - y[2]};
        return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    };
    // Without an area there is no normal to divide by, so the distance to corner a is returned.
    if (nn == 0.0) return sq(p, a);
    // The projection onto the plane.
    const double ap[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
    // n is not normalised, and dividing by nn makes up for it. For corners (0,0,0), (2,0,0),
    // (0,2,0) and p = (0,0,3), n = (0,0,4) and h = 12 / 16 = 0.75, so h x n takes off the full
    // height of 3.
    const double h = (ap[0] * n[0] + ap[1] * n[1] + ap[2] * n[2]) / nn;
    const double q[3] = {p[0] - h * n[0], p[1] - h * n[1], p[2] - h * n[2]};
    const double *v[3] = {a, b, c};
    // Signs of the sub-areas of q with the edges (opposite each corner).
    double area[3];
    for (int k = 0; k < 3; ++k) {
        const double *x = v[(k + 1) % 3], *y = v[(k + 2) % 3];
        const double e[3] = {y[0] - x[0], y[1] - x[1], y[2] - x[2]}, w[3] = {q[0] - x[0], q[1] - x[1], q[2] - x[2]};
        const double c2[3] = {e[1] * w[2] - e[2] * w[1], e[2] * w[0] - e[0] * w[2], e[0] * w[1] - e[1] * w[0]};
        // The dot product with n makes the sign independent of the corner order: negative means q
        // lies beyond the edge opposite corner k.
        area[k] = c2[0] * n[0] + c2[1] * n[1] + c2[2] * n[2];
    }
    auto to_segment = [&](const double *x, const double *y) {
        const double e[3] = {y[0] - x[0], y[1] - x[1], y[2] - x[2]}, w[3] = {p[0] - x[0], p[1] - x[1], p[2] - x[2]};
        const double ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        // Clamping t keeps the foot point between the two ends; an edge of zero length falls back
        // to its first end.
        const double t = ee > 0.0 ? std::clamp((w[0] * e[0] + w[1] * e[1] + w[2] * e[2]) / ee, 0.0, 1.0) : 0.0;
        const double r[3] = {x[0] + t * e[0], x[1] + t * e[1], x[2] + t * e[2]};
        return sq(p, r);
    };
    // The three areas add up to nn, which is positive, so at most two are negative. The nearest
    // point lies on an edge that has q on its outer side, so edges with a nonnegative area need no
    // test.
    const int negative = (area[0] < 0) + (area[1] < 0) + (area[2] < 0);
    if (negative == 0) return sq(p, q);
    if (negative == 1)
        for (int k = 0; k < 3; ++k)
            if (area[k] < 0) return to_segment(v[(k + 1) % 3], v[(k + 2) % 3]);
    // Two negative: the corner between those two edges, or the nearer edge.
    double best = 1e300;
    for (int k = 0; k < 3; ++k)
        if (area[k] < 0) best = std::min(best, to_segment(v[(k + 1) % 3], v[(k + 2) % 3]));
    return best;
}

// Measures b against a in one direction, storing the results in b's vertices. The distances are
// squared until the third loop turns them into percentages of dbx, so the order of the loops
// matters. Returns without output if either encoding is missing.
void dravik_meshes_comparison(dravik_mesh *m, dravik_settings *s, dravik_encoding *a, dravik_encoding *b)
{
    if (!a->cvertices || !a->csimplices || !b->cvertices || !b->csimplices) return;
    const double start = nv_wall_clock_seconds();
    dravik_log(s, 0.0, "<<<<<<<<<< MESHES COMPARISON >>>>>>>>>>\n");
    // A percentage of dbx: 2 levels of length 0.01 give tau = 50 x 2 x 0.01 = 1%.
    const double tau = TOLERANCE_SCALE * s->levels * s->level_length;
    triangle_grid g;
    build_triangle_grid(m, a, &g);
    for (int32_t v = 1; v <= b->ncv; ++v) {
        dravik_cvertex &c = b->cvertices[v];
        const double p[3] = {c.x, c.y, c.z};
        c.distance = distance_to_surface(m, s, a, g, p, tau);
    }
    for (int32_t t = 1; t <= b->ncs; ++t) {
        double corner[3][3], centroid[3];
        corners(b, t, corner);
        for (int d = 0; d < 3; ++d) centroid[d] = (corner[0][d] + corner[1][d] + corner[2][d]) / 3.0;
        // Centroids catch triangles that cut across a curve while their corners lie on the
        // surface. All three corners take over the centroid's distance if it is larger, so a
        // vertex value can come from a triangle around it.
        const double d = distance_to_surface(m, s, a, g, centroid, tau);
        for (int k = 0; k < 3; ++k) {
            dravik_cvertex &c = b->cvertices[b->csimplices[t].v[k]];
            c.distance = std::max(c.distance, d);
        }
    }
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    int32_t bins[BINS] = {}, violations = 0, worst = 0;
    // Starting below zero lets the first vertex become the worst one even when all distances are
    // 0.
    double maximum = -1.0, sum = 0.0;
    for (int32_t v = 1; v <= b->ncv; ++v) {
        dravik_cvertex &c = b->cvertices[v];
        c.distance = 100.0 * std::sqrt(c.distance) / dbx;
        if (c.distance > tau) {
            ++violations;
            dravik_log(s, 1.2, "            warning --> violated distance (%d) = %lf\n", v, c.distance);
        } else if (tau > 0.0) {
            // With tau = 2, a distance of 0.5 falls in bin 2 (0.5 x 10 / 2 = 2.5). A distance
            // equal to tau would give 10 and is clamped into the last bin. When tau is 0 nothing
            // is binned, which avoids dividing by zero.
            ++bins[std::clamp(static_cast<int>(c.distance * BINS / tau), 0, BINS - 1)];
        }
        if (c.distance > maximum) maximum = c.distance, worst = v;
        sum += c.distance;
    }
    m->t_comparison += nv_wall_clock_seconds() - start;
    const int32_t n = b->ncv;
    dravik_log(s, 0.5, "   ***** distance histogram *****\n");
    dravik_log(s, 0.5, "     distance max     --> %lf  %d\n", maximum, worst);
    dravik_log(s, 0.5, "     distance average --> %lf\n", n ? sum / n : 0.0);
    for (int k = 0; k < BINS && s->verbosity > 0.5; ++k) {
        dravik_log(s, 0.5, "    %6.2f <= DIS < %6.2f --> %10d    %6.3f   ", k * tau / BINS, (k + 1) * tau / BINS, bins[k],
                   n ? 100.0 * bins[k] / n : 0.0);
        bar(s, bins[k], n);
    }
    if (s->verbosity > 0.5) {
        dravik_log(s, 0.5, "    %6.2f <= DIS          --> %10d    %6.3f   ", tau, violations, n ? 100.0 * violations / n : 0.0);
        bar(s, violations, n);
    }
    // The distances file, under the caller's directory only.
    const double writing = nv_wall_clock_seconds();
    const bool named = s->smoothing ? dravik_file_name(s, "%s%s_s.BB", s->directory, s->input_name)
                                    : dravik_file_name(s, "%s%s_h%d.BB", s->directory, s->input_name,
                                                       dravik_run_number(s));
    // A run that is not standalone and has no directory set writes no file.
    if (!named || (!s->standalone && s->directory[0] == '\0')) return;
    dravik_log(s, 0.3, "   ***** write comparison mesh BB -- %s *****\n", s->file_name);
    FILE *file = std::fopen(s->file_name, "w");
    if (!file) {
        dravik_set_error(s, DRAVIK_ERROR_FILE, LINE_COMPARISON_FILE, "   error --> file %s not found\n", s->file_name);
        return;
    }
    // The header carries the number of vertices; one distance per line follows, in the order of
    // b's numbering.
    bool ok = std::fprintf(file, "3 1 1 %d 2\n", n) > 0;
    for (int32_t v = 1; v <= n && ok; ++v) ok = std::fprintf(file, "%lf\n", b->cvertices[v].distance) > 0;
    // fclose comes first in the condition so that the file is closed even after a failed write.
    // Its result counts too, because buffered data may fail to reach the disk only at this point.
    if (std::fclose(file) != 0 || !ok)
        dravik_set_error(s, DRAVIK_ERROR_FILE, LINE_COMPARISON_FILE, "   error --> file %s not written\n", s->file_name);
    m->t_writing += nv_wall_clock_seconds() - writing;
}
