// The field vertex grid: a uniform uv bucket grid of vertex ids kept while the
// field points are made, the ring walk that finds a vertex within metric
// distance of a proposed point, and the flood search over grid cells used for
// points whose surface lengths are less reliable.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "norvane/alloc.h"
#include "patchmesh/patch_field.h"
#include "suite/nv_memory.h"

namespace {

// Sorts mesh vertices into uv buckets and finds one near a given point, judging nearness by the
// sizes at both ends and not by uv distance. A bucket is a linked list: heads gives its first
// entry, and next and value are parallel arrays indexed by entry, with entry 0 as the end mark.
// Two searches read these lists. One steps outward in rings inside a fixed index box; the other
// spreads over cells whose centres are within a threshold and keeps the evaluated centres for
// later searches. Each search must be begun before it is stepped or run, and a result of 0 means
// no vertex.
int32_t clamp_index(double x, int32_t n)
{
    if (!(x > 0.0)) return 0;  // also NaN
    // Tested before the cast, because converting a double too large for int32_t is undefined. With
    // n = 8, a point on the upper edge of the box gives x = 8.0 and lands in cell 7.
    if (x >= n) return n - 1;
    const int32_t i = static_cast<int32_t>(x);
    return i < n ? i : n - 1;
}

void cell_indices(const field_vertex_grid *g, double u, double v, int32_t *i, int32_t *j)
{
    *i = clamp_index((u - g->umin) / g->du, g->nu);
    *j = clamp_index((v - g->vmin) / g->dv, g->nv);
}

}  // namespace

// Returns null when h is not positive or memory runs out. The grid keeps a pointer to owner
// without owning it, and reads vertex positions and sizes through it later.
field_vertex_grid *field_vertex_grid_new(const double box_min[2], const double box_max[2], double h,
                                         int32_t capacity, patch_mesh *owner)
{
    if (!(h > 0.0)) return nullptr;
    field_vertex_grid *g = nv_new_record<field_vertex_grid>();
    if (!g) return nullptr;
    g->mesh = owner;
    const double wu = box_max[0] - box_min[0], wv = box_max[1] - box_min[1];
    // The cell counts are bounded so that a tiny h cannot ask for a huge grid.
    const double limit = 16384.0;
    // Rounding down keeps cells at least h wide, except where the minimum of 2 applies: a width of
    // 10 with h = 3 gives 3 cells of 3.33.
    g->nu = static_cast<int32_t>(std::max(2.0, std::min(limit, std::floor(wu / h))));
    g->nv = static_cast<int32_t>(std::max(2.0, std::min(limit, std::floor(wv / h))));
    // A box without extent still needs a non-zero step, since cell_indices divides by it.
    g->du = wu > 0.0 ? wu / g->nu : h;
    g->dv = wv > 0.0 ? wv / g->nv : h;
    g->umin = box_min[0];
    g->vmin = box_min[1];
    // At most 16384 * 16384 = 268435456, which fits int32_t.
    g->cells = g->nu * g->nv;
    g->heads = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(g->cells), sizeof(int32_t)));
    if (!g->heads || field_vertex_grid_reserve(g, capacity > 1 ? capacity : 2)) {
        field_vertex_grid_free(g);
        return nullptr;
    }
    return g;
}

void field_vertex_grid_free(field_vertex_grid *grid)
{
    if (!grid) return;
    norvane_free(grid->heads);
    norvane_free(grid->next);
    norvane_free(grid->value);
    norvane_free(grid);
}

// Sets the room for entries, and returns 0, or -5 when memory runs out. A capacity below 1 empties
// the grid instead: the entry arrays go, and the heads are cleared with them so that no bucket
// points at a freed entry.
int field_vertex_grid_reserve(field_vertex_grid *grid, int32_t capacity)
{
    if (capacity < 1) {
        norvane_free(grid->next);
        norvane_free(grid->value);
        grid->next = grid->value = nullptr;
        grid->capacity = grid->count = 0;
        std::memset(grid->heads, 0, static_cast<size_t>(grid->cells) * sizeof(int32_t));
        return 0;
    }
    // Entries in use are not cut off, so a smaller request is raised to the current count.
    if (capacity < grid->count) capacity = grid->count;
    // One extra slot, because entries are numbered 1 to capacity and slot 0 stands for the end of
    // a list.
    void *next = norvane_realloc(grid->next, (static_cast<size_t>(capacity) + 1) * sizeof(int32_t));
    if (!next) return -5;
    grid->next = static_cast<int32_t *>(next);
    void *value = norvane_realloc(grid->value, (static_cast<size_t>(capacity) + 1) * sizeof(int32_t));
    if (!value) return -5;
    grid->value = static_cast<int32_t *>(value);
    // Set only after both arrays have grown. If the second allocation fails, the old capacity
    // still holds for both.
    grid->capacity = capacity;
    return 0;
}

int32_t field_vertex_grid_cell(const field_vertex_grid *grid, double u, double v)
{
    int32_t i, j;
    cell_indices(grid, u, v, &i, &j);
    return i * grid->nv + j;
}

// Puts the vertex at the front of the bucket's list, so later insertions are met first in a
// search. The cell must come from field_vertex_grid_cell, as it is not checked here, and a vertex
// added twice gets two entries.
int field_vertex_grid_add(field_vertex_grid *grid, int32_t cell, int32_t vertex)
{
    if (grid->count >= grid->capacity) {
        const int64_t c = grid->capacity;
        // Grows by a fifth but by at least 21 entries: a capacity of 2 becomes 23, 100 becomes 121
        // and 200 becomes 240. The sum is done in 64 bits so that the limit below can be applied
        // before narrowing.
        int64_t grown = std::max(static_cast<int64_t>(1.2 * static_cast<double>(c)), c + 21);
        if (grown > INT32_MAX - 1) grown = INT32_MAX - 1;
        if (grown <= c || field_vertex_grid_reserve(grid, static_cast<int32_t>(grown))) return -5;
    }
    // Pre-increment makes the first entry 1, which leaves 0 free as the end mark.
    const int32_t e = ++grid->count;
    grid->value[e] = vertex;
    grid->next[e] = grid->heads[cell];
    grid->heads[cell] = e;
    return 0;
}

int field_vertex_grid_insert(field_vertex_grid *grid, const double uv[2], int32_t vertex)
{
    return field_vertex_grid_add(grid, field_vertex_grid_cell(grid, uv[0], uv[1]), vertex);
}

// Unlinks the first entry that holds the vertex. The bucket is found again from the vertex's
// current u and v, so this must run before those change; otherwise the wrong list is searched and
// nothing is removed. The entry's slot is not reused, and count stays as it is.
void field_vertex_grid_remove(field_vertex_grid *grid, int32_t vertex)
{
    const patch_vertex &p = grid->mesh->vertices[vertex];
    const int32_t cell = field_vertex_grid_cell(grid, p.u, p.v);
    int32_t previous = 0;
    for (int32_t e = grid->heads[cell]; e; previous = e, e = grid->next[e]) {
        if (grid->value[e] != vertex) continue;
        if (previous)
            grid->next[previous] = grid->next[e];
        else
            grid->heads[cell] = grid->next[e];
        return;
    }
}

// ---- Ring walk ------------------------------------------------------------------

void grid_walk_begin(grid_walk *walk, int32_t i0, int32_t j0, int32_t i1, int32_t j1, int32_t ic, int32_t jc)
{
    walk->i0 = i0;
    walk->j0 = j0;
    walk->i1 = i1;
    walk->j1 = j1;
    walk->ic = walk->ci = ic;
    walk->jc = walk->cj = jc;
    walk->entry = 0;
    walk->side = 1;
    for (int k = 0; k < 4; ++k) walk->active[k] = 1;
    walk->r = 1;
    walk->position = 0;
    walk->centre_pending = 1;
    walk->fixed = 0;
    walk->next = 1;
    walk->last = 0;
}

namespace {

// Starts side k (0-based) of ring r: switches it off once its fixed index
// leaves the box, else sets the range of its cells that lie in the grid (the
// cells of the side outside the grid are skipped).
void walk_start_side(grid_walk *w, const field_vertex_grid *g)
{
    const int32_t r = w->r;
    const int k = w->side - 1;
    w->next = 1;
    w->last = 0;
    // A side that is off keeps the empty range 1..0 set just above, so the caller moves straight
    // on to the next side.
    if (!w->active[k]) return;
    const bool off = (k == 0 && w->ic - r < w->i0) || (k == 1 && w->ic + r > w->i1) ||
                     (k == 2 && w->jc - r < w->j0) || (k == 3 && w->jc + r > w->j1);
    if (off) {
        // Larger rings lie further out still, so a side that has left the box can stay off for the
        // rest of the walk.
        w->active[k] = 0;
        return;
    }
    int32_t first, last, fixed, fixed_n, var_n;
    if (k < 2) {
        fixed = k == 0 ? w->ic - r : w->ic + r;
        first = (r == 1 && k == 0) ? w->jc : w->jc - r;
        last = std::min(w->jc + r, w->j1);
        fixed_n = g->nu;
        var_n = g->nv;
    } else {
        fixed = k == 2 ? w->jc - r : w->jc + r;
        first = w->ic - r;
        last = std::min(w->ic + r, w->i1);
        fixed_n = g->nv;
        var_n = g->nu;
    }
    // Leaves the range empty for this ring without switching the side off.
    if (fixed < 0 || fixed >= fixed_n) return;
    w->fixed = fixed;
    w->next = std::max(first, 0);
    w->last = std::min(last, var_n - 1);
}

// The next cell of the ring walk; false at the end.  The cells of a ring
// come side after side (i = ic - r, i = ic + r, j = jc - r, j = jc + r).
bool walk_next_cell(grid_walk *w)
{
    // The centre cell has no sides, so it is handed out once before ring 1 starts.
    if (w->centre_pending) {
        w->centre_pending = 0;
        w->ci = w->ic;
        w->cj = w->jc;
        w->side = 1;
        w->position = 0;
        w->r = 1;
        return true;
    }
    const field_vertex_grid *g = w->grid;
    for (;;) {
        // position is 1 while a side's range is being used up and 0 when the next side has still
        // to be started.
        if (w->position) {
            if (w->next <= w->last) {
                const int32_t var = w->next++;
                const bool row = w->side <= 2;
                w->ci = row ? w->fixed : var;
                w->cj = row ? var : w->fixed;
                return true;
            }
            w->position = 0;
            if (++w->side > 4) {
                w->side = 1;
                ++w->r;
            }
        }
        // The walk ends when all four sides are off, which must come about because r keeps growing
        // while the box is fixed.
        if (!w->active[0] && !w->active[1] && !w->active[2] && !w->active[3]) return false;
        walk_start_side(w, g);
        w->position = 1;
    }
}

}  // namespace

// Returns the next vertex id, or 0 at the end. Ids must therefore be non-zero. A corner cell
// belongs to two sides of its ring, so a vertex can be returned more than once.
int32_t grid_walk_next(grid_walk *walk)
{
    const field_vertex_grid *g = walk->grid;
    for (;;) {
        // Moves past the entry returned by the previous call; when that list is used up, entry
        // becomes 0 and the next cell is taken.
        if (walk->entry) walk->entry = g->next[walk->entry];
        if (walk->entry) return g->value[walk->entry];
        if (!walk_next_cell(walk)) return 0;
        walk->entry = g->heads[walk->ci * g->nv + walk->cj];
        if (walk->entry) return g->value[walk->entry];
    }
}

double field_point_distance(const patch_mesh *mesh, const double xyz[3], const float size[9], int32_t vertex,
                            const float *vertex_size)
{
    const patch_vertex &p = mesh->vertices[vertex];
    const double q[3] = {p.x, p.y, p.z};
    if (mesh->options & PATCH_ANISOTROPIC) return metric_length_aniso(xyz, size, q, vertex_size);
    return metric_length_iso(xyz, size[0], q, vertex_size[0]);
}

// Looks for a vertex within metric distance 0.6 of the point and stores its id, or 0 if there is
// none. The return value is a status: non-zero means a vertex size could not be had, and *vertex
// is then 0.
int field_point_find_close_vertex(field_generator *gen, const double uv[2], const double xyz[3],
                                  const vertex_metric *metric, const float size[9], int32_t *vertex)
{
    *vertex = 0;
    patch_mesh *mesh = gen->mesh;
    field_vertex_grid *g = gen->grid;
    const float det = metric->m11 * metric->m22 - metric->m12 * metric->m12;
    double eu = 0.0, ev = 0.0;
    if (det != 0.0f) {
        // Half-extents in u and v of the ellipse of metric length 1, from the diagonal of the
        // inverse metric. With m11 = 4, m12 = 0, m22 = 1, det is 4, so eu = sqrt(1/4) = 0.5 and ev
        // = sqrt(4/4) = 1.
        const double qu = metric->m22 / det, qv = metric->m11 / det;
        eu = qu > 0.0 ? std::sqrt(qu) : 0.0;
        ev = qv > 0.0 ? std::sqrt(qv) : 0.0;
    }
    // At least half a cell each way, which also gives a usable box when the metric is singular and
    // eu and ev are 0.
    const double hu = std::max(g->du * 0.5, eu), hv = std::max(g->dv * 0.5, ev);
    int32_t i0, j0, i1, j1, ic, jc;
    cell_indices(g, uv[0] - hu, uv[1] - hv, &i0, &j0);
    cell_indices(g, uv[0] + hu, uv[1] + hv, &i1, &j1);
    cell_indices(g, uv[0], uv[1], &ic, &jc);
    const bool first_wins = !std::strcmp(mesh->element_type, "triangle");
    const bool aniso = (mesh->options & PATCH_ANISOTROPIC) != 0;
    double best = 0.6;
    int32_t found = 0;
    int status = 0;
    // The isotropic distance as metric_length_iso takes it, with the point's
    // inverse size taken once.
    const double inverse_h = 1.0 / static_cast<double>(size[0]);
    grid_ring_walk(g, i0, j0, i1, j1, ic, jc, [&](int32_t w) {
        const float *s = nullptr;
        if ((status = patch_vertex_size_get(mesh, w, &s))) return true;
        double d;
        if (aniso) {
            d = field_point_distance(mesh, xyz, size, w, s);
        } else {
            const patch_vertex &p = mesh->vertices[w];
            const double dx = p.x - xyz[0], dy = p.y - xyz[1], dz = p.z - xyz[2];
            // The distance times the mean of the two inverse sizes: a distance of 1 between sizes
            // 1 and 2 gives 1 * (1 + 0.5) * 0.5 = 0.75, too far to count as close.
            d = std::sqrt(dx * dx + dy * dy + dz * dz) * (inverse_h + 1.0 / static_cast<double>(s[0])) * 0.5;
        }
        if (aniso && !std::isfinite(d)) return false;
        // For triangles the first vertex within the limit is enough; for other element types the
        // whole box is searched for the nearest, and on a tie the earlier one is kept.
        if (first_wins) {
            if (d <= 0.6) {
                found = w;
                return true;
            }
        } else if (d <= best && (!found || d < best)) {
            best = d;
            found = w;
        }
        return false;
    });
    if (status) return status;
    *vertex = found;
    return 0;
}

// ---- Flood search -----------------------------------------------------------------------

cell_search *cell_search_new(field_vertex_grid *grid)
{
    cell_search *s = nv_new_record<cell_search>();
    if (!s) return nullptr;
    s->grid = grid;
    s->cells = static_cast<grid_cell *>(norvane_calloc(static_cast<size_t>(grid->cells), sizeof(grid_cell)));
    if (!s->cells) {
        norvane_free(s);
        return nullptr;
    }
    for (int32_t i = 0; i < grid->nu; ++i)
        for (int32_t j = 0; j < grid->nv; ++j) {
            grid_cell &c = s->cells[i * grid->nv + j];
            c.u = (i + 0.5) * grid->du + grid->umin;
            c.v = (j + 0.5) * grid->dv + grid->vmin;
        }
    return s;
}

void cell_search_free(cell_search *search)
{
    if (!search) return;
    norvane_free(search->cells);
    norvane_free(search);
}

void cell_search_begin(cell_search *search, const double uv[2], const double xyz[3], const float size[9],
                       double threshold)
{
    // A cell counts as marked when its stamp equals the search's, so raising the number unmarks
    // the whole table without touching it.
    ++search->stamp;
    if (search->stamp > 2000000000) {
        // Before the number grows too large, old stamps are wiped so that none can match the
        // restarted count.
        for (int32_t c = 0; c < search->grid->cells; ++c) search->cells[c].stamp = 0;
        search->stamp = 1;
    }
    cell_indices(search->grid, uv[0], uv[1], &search->i0, &search->j0);
    search->ci = search->i0;
    search->cj = search->j0;
    search->r = 1;
    for (int k = 0; k < 4; ++k) search->active[k] = 1;
    std::memcpy(search->xyz, xyz, sizeof(search->xyz));
    std::memcpy(search->size, size, sizeof(search->size));
    search->threshold = threshold;
    search->cells[search->i0 * search->grid->nv + search->j0].stamp = search->stamp;
}

namespace {

void stamp_neighbours(cell_search *s, int32_t i, int32_t j)
{
    const field_vertex_grid *g = s->grid;
    for (int32_t di = -1; di <= 1; ++di)
        for (int32_t dj = -1; dj <= 1; ++dj) {
            if (!di && !dj) continue;
            // Clamping folds neighbours beyond the edge back onto border cells: from cell (0, 0),
            // the step (-1, 0) marks (0, 0) itself.
            const int32_t a = std::min(std::max(i + di, 0), g->nu - 1);
            const int32_t b = std::min(std::max(j + dj, 0), g->nv - 1);
            s->cells[a * g->nv + b].stamp = s->stamp;
        }
}

// Visits one cell: a vertex within the threshold, or 0.
int32_t cell_search_visit(cell_search *s, int32_t i, int32_t j)
{
    field_vertex_grid *g = s->grid;
    patch_mesh *mesh = g->mesh;
    const int32_t cell = i * g->nv + j;
    grid_cell &c = s->cells[cell];
    // An occupied cell is judged by its vertices alone: the first one within the threshold is
    // returned, and without a hit the search does not spread from here.
    if (g->heads[cell]) {
        for (int32_t e = g->heads[cell]; e; e = g->next[e]) {
            const int32_t w = g->value[e];
            const float *size = nullptr;
            if (patch_vertex_size_get(mesh, w, &size)) {
                // A failure is recorded on the cell and reported as no vertex, so the search
                // carries on elsewhere.
                c.flags |= GRID_CELL_FAILED;
                return 0;
            }
            const double d = field_point_distance(mesh, s->xyz, s->size, w, size);
            if (!std::isfinite(d)) {
                c.flags |= GRID_CELL_FAILED;
                return 0;
            }
            if (d <= s->threshold) return w;
        }
        return 0;
    }
    if (c.flags & GRID_CELL_FAILED) return 0;
    // The centre of a cell does not move, so its position and size are evaluated once and reused
    // by later searches.
    if (!(c.flags & GRID_CELL_EVALUATED)) {
        const double uv[2] = {c.u, c.v};
        double xyz[3];
        // The size is evaluated first, because surface_point_get_xyz takes no uv and reads
        // mesh->point wherever it currently stands.
        if (patch_point_size_eval(mesh, mesh->point, uv, nullptr, c.size.s) ||
            surface_point_get_xyz(mesh->point, xyz)) {
            c.flags |= GRID_CELL_FAILED;
            return 0;
        }
        c.x = xyz[0];
        c.y = xyz[1];
        c.z = xyz[2];
        c.flags |= GRID_CELL_EVALUATED;
    }
    const double q[3] = {c.x, c.y, c.z};
    const double d = (mesh->options & PATCH_ANISOTROPIC) ? metric_length_aniso(s->xyz, s->size, q, c.size.s)
                                                         : metric_length_iso(s->xyz, s->size[0], q, c.size.s[0]);
    // An empty cell yields no vertex, but if its centre is close enough the search may pass
    // through it to its neighbours.
    if (d <= s->threshold) stamp_neighbours(s, i, j);
    return 0;
}

}  // namespace

// Returns a vertex within the threshold, or 0. On a hit, ci and cj name the cell whose list held
// it.
int32_t cell_search_run(cell_search *s)
{
    const field_vertex_grid *g = s->grid;
    const int32_t i0 = s->i0, j0 = s->j0;
    int32_t found = cell_search_visit(s, i0, j0);
    if (found) return found;
    // Done whatever the first cell gave, so ring 1 is tried even when the start cell is occupied
    // or failed.
    stamp_neighbours(s, i0, j0);
    auto clampi = [&](int32_t i) { return std::min(std::max(i, 0), g->nu - 1); };
    auto clampj = [&](int32_t j) { return std::min(std::max(j, 0), g->nv - 1); };
    for (s->r = 1;; ++s->r) {
        const int32_t r = s->r;
        if (j0 - r < 0) s->active[0] = 0;
        if (j0 + r > g->nv - 1) s->active[1] = 0;
        if (i0 - r < 0) s->active[2] = 0;
        if (i0 + r > g->nu - 1) s->active[3] = 0;
        if (!s->active[0] && !s->active[1] && !s->active[2] && !s->active[3]) return 0;
        bool any = false;
        auto try_cell = [&](int32_t i, int32_t j) -> int32_t {
            if (s->cells[i * g->nv + j].stamp != s->stamp) return 0;
            any = true;
            s->ci = i;
            s->cj = j;
            return cell_search_visit(s, i, j);
        };
        for (int k = 0; k < 2; ++k) {
            if (!s->active[k]) continue;
            const int32_t j = clampj(k == 0 ? j0 - r : j0 + r);
            for (int32_t i = i0 - r; i <= i0 + r; ++i)
                if ((found = try_cell(clampi(i), j))) return found;
        }
        // These two sides leave out their end cells, which the full-width sides above cover.
        for (int k = 2; k < 4; ++k) {
            if (!s->active[k]) continue;
            const int32_t i = clampi(k == 2 ? i0 - r : i0 + r);
            for (int32_t j = j0 - r + 1; j <= j0 + r - 1; ++j)
                if ((found = try_cell(i, clampj(j)))) return found;
        }
        // A ring without a marked cell means the spread has stopped, so larger rings are not
        // tried.
        if (!any) return 0;
    }
}
