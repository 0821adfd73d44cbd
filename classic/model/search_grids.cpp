/*
 * Builds uniform cell grids over the boundary segments of each patch in its parameter plane, over
 * the 3D segments of all patch curves, and over the support triangles, and writes a sampled mesh
 * of a range of patches. The three builders share one path: a `grid_fields` points at the grid's
 * place in the model, size_grid sets cells and corners, and fill_grid runs the builder's item
 * lister twice, once to count and once to store. An item is entered in every cell that its
 * bounding box touches, so a reader can meet it several times. The curves, boxes and supports must
 * be ready before the builds.
 */
#include "classic/model/search_grids.h"

#include <cstddef>

#include "classic/tvs_services.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "sharesmo";

constexpr int32_t max_cells = 64;        // cells along the longest axis, and at most along any
constexpr double grid_margin = 1.2;      // the grid spans 1.2 times the box along its longest axis
constexpr double unit_cell = 1.0;        // cell size of a box with no extent
// Without any vertex the lower corner stays above the upper one, which size_grid treats as a box
// with no extent.
constexpr double empty_box = 1e38;       // start of the support box
constexpr int32_t verb_steps = 10;       // the name of each build
constexpr int32_t verb_grid_3d = 20;     // the description of a 3D grid
constexpr int32_t verb_grid_2d = 50;     // the description of each patch grid, the export's boxes

// Where a grid lives: its fields in a patch record or in `tvs_glo`.
struct grid_fields {
    int32_t dimension;  // 2 or 3
    // A record holds 1-based numbers that lead back to the item: curve and segment in a patch
    // grid, patch, curve and segment in the 3D curve grid, patch and triangle in the support grid.
    int32_t record;     // ints per list record
    int32_t *n;
    // Cell c owns the records head[c] to head[c + 1] - 1, hence one entry more than there are
    // cells.
    int32_t **head;
    // Null when no item was entered, while `head` still exists.
    int32_t **list;
    double *min;
    double *max;
    // The inverse of the cell size, the same along each axis, so that locating a point takes a
    // multiplication.
    double *scale;
    const char *head_name;
    const char *list_name;
};

template <typename T>
void release(T *&pointer)
{
    norvane_free(pointer);
    pointer = nullptr;
}

// Cell counts, corners and inverse cell size of the grid over [lo, hi].
void size_grid(grid_fields &f, const double lo[], const double hi[])
{
    double extent[3] = {0.0, 0.0, 0.0};
    double longest = 0.0;
    for (int32_t d = 0; d < f.dimension; ++d) {
        // An inverted or flat axis counts as zero extent, so it cannot produce a negative number
        // of cells.
        extent[d] = hi[d] - lo[d] > 0.0 ? hi[d] - lo[d] : 0.0;
        if (extent[d] > longest) longest = extent[d];
    }
    // Cells are cubes sized by the longest axis. For extents 10 and 2, delta is 12 / 64 = 0.1875;
    // the first axis gets 64 cells and the second 2.4 / 0.1875 = 12.8, cut to 12, plus 1 = 13.
    const double delta = longest > 0.0 ? grid_margin * longest / max_cells : unit_cell;
    for (int32_t d = 0; d < f.dimension; ++d) {
        int32_t cells = 1;
        if (longest > 0.0) {
            const int32_t fit = static_cast<int32_t>(grid_margin * extent[d] / delta);
            // Capping before the 1 is added keeps the longest axis at 64 cells whether rounding
            // makes its quotient 63 or 64.
            cells = (fit < max_cells - 1 ? fit : max_cells - 1) + 1;
        }
        f.n[d] = cells;
        // The grid is centred on the box, so the margin is shared between both sides; an inverted
        // box is centred on 0.
        const double centre = lo[d] <= hi[d] ? 0.5 * (lo[d] + hi[d]) : 0.0;
        f.min[d] = centre - cells * delta * 0.5;
        f.max[d] = centre + cells * delta * 0.5;
    }
    *f.scale = 1.0 / delta;
}

// Positions outside the grid fall into the border cells, so an item beyond the box is still
// entered somewhere.
int32_t cell_index(const grid_fields &f, int32_t d, double x)
{
    const double v = (x - f.min[d]) * *f.scale;
    // Tested before the conversion, because a double too large for int32_t must not be cast.
    if (v >= f.n[d] - 1) return f.n[d] - 1;
    // Written as a negated comparison so that a NaN also ends in cell 0.
    if (!(v > 0.0)) return 0;
    return static_cast<int32_t>(v);
}

// Calls visit(c) for every cell c of the range of the box [lo, hi].
template <typename Visit>
void for_cells(const grid_fields &f, const double lo[], const double hi[], Visit visit)
{
    int32_t from[3] = {0, 0, 0}, to[3] = {0, 0, 0};
    for (int32_t d = 0; d < f.dimension; ++d) {
        from[d] = cell_index(f, d, lo[d]);
        to[d] = cell_index(f, d, hi[d]);
    }
    // The first axis varies fastest. In a grid of 4 x 3 x 2 cells, cell (1, 2, 1) has the number
    // (3 * 1 + 2) * 4 + 1 = 21. In 2D, k stays 0 and the middle factor has no effect.
    const int32_t ny = f.dimension == 3 ? f.n[1] : 1;
    for (int32_t k = from[2]; k <= to[2]; ++k)
        for (int32_t j = from[1]; j <= to[1]; ++j)
            for (int32_t i = from[0]; i <= to[0]; ++i) visit((ny * k + j) * f.n[0] + i);
}

// Builds the grid over [lo, hi] of the items that `items` lists: items(add)
// calls add(record, item_lo, item_hi) for every item in order.  False on a
// failed allocation (malloc error in the record, no grid).
template <typename Items>
bool fill_grid(tvw *w, grid_fields &f, const double lo[], const double hi[], Items items)
{
    // The old grid goes first, so a failed allocation leaves no grid rather than one that
    // disagrees with the new sizes.
    release(*f.head);
    release(*f.list);
    size_grid(f, lo, hi);
    int32_t cells = 1;
    for (int32_t d = 0; d < f.dimension; ++d) cells *= f.n[d];
    int32_t *head = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(cells) + 1, sizeof(int32_t)));
    if (!head) {
        tvw_set_malloc_error(w, source_file, __LINE__, f.head_name, static_cast<long long>(cells) + 1);
        return false;
    }
    // counting pass, then the start of each cell
    items([&](const int32_t *, const double *item_lo, const double *item_hi) {
        // Counts are stored one place ahead, so the running sum below turns them directly into
        // starts: counts 2, 0, 3 give head 0, 2, 2, 5.
        for_cells(f, item_lo, item_hi, [&](int32_t c) { ++head[c + 1]; });
    });
    for (int32_t c = 1; c <= cells; ++c) head[c] += head[c - 1];
    const int32_t total = head[cells];
    int32_t *list = nullptr;
    // A grid without items keeps its zeroed `head` and a null list, and counts as built.
    if (total > 0) {
        const long long ints = static_cast<long long>(total) * f.record;
        list = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(ints), sizeof(int32_t)));
        if (!list) {
            norvane_free(head);
            tvw_set_malloc_error(w, source_file, __LINE__, f.list_name, ints);
            return false;
        }
        // filling pass in item order: head[c] runs as the cell's next free
        // position and ends at the start of cell c + 1
        items([&](const int32_t *record, const double *item_lo, const double *item_hi) {
            for_cells(f, item_lo, item_hi, [&](int32_t c) {
                int32_t *slot = list + static_cast<ptrdiff_t>(head[c]) * f.record;
                for (int32_t r = 0; r < f.record; ++r) slot[r] = record[r];
                ++head[c];
            });
        });
        // Moves the starts back by one place, from the last cell down so that no value is
        // overwritten before it is read: 2, 2, 5, 5 becomes 0, 2, 2, 5 again.
        for (int32_t c = cells; c >= 1; --c) head[c] = head[c - 1];
        head[0] = 0;
    }
    *f.head = head;
    *f.list = list;
    return true;
}

// The box of the points a and b (dimension 2 or 3).
void segment_box(int32_t dimension, const double *a, const double *b, double lo[3], double hi[3])
{
    for (int32_t d = 0; d < dimension; ++d) {
        lo[d] = a[d] < b[d] ? a[d] : b[d];
        hi[d] = a[d] < b[d] ? b[d] : a[d];
    }
}

double inverse_or_zero(double x) { return x != 0.0 ? 1.0 / x : 0.0; }

void describe_2d(tvw *w, const grid_fields &f)
{
    tvw_sendf(w, 0, "  min point                 = %g %g\n", f.min[0], f.min[1]);
    tvw_sendf(w, 0, "  max point                 = %g %g\n", f.max[0], f.max[1]);
    tvw_sendf(w, 0, "  (max point) - (min point) = %g %g\n", f.max[0] - f.min[0], f.max[1] - f.min[1]);
    tvw_sendf(w, 0, "  delta = %g     %d * %d = %d cells\n", inverse_or_zero(*f.scale), f.n[0], f.n[1],
              f.n[0] * f.n[1]);
}

void describe_3d(tvw *w, const grid_fields &f)
{
    tvw_sendf(w, 0, "  min point                 = %g %g %g\n", f.min[0], f.min[1], f.min[2]);
    tvw_sendf(w, 0, "  max point                 = %g %g %g\n", f.max[0], f.max[1], f.max[2]);
    tvw_sendf(w, 0, "  (max point) - (min point) = %g %g %g\n", f.max[0] - f.min[0], f.max[1] - f.min[1],
              f.max[2] - f.min[2]);
    tvw_sendf(w, 0, "  delta = %g     %d * %d * %d = %d cells\n", inverse_or_zero(*f.scale), f.n[0], f.n[1], f.n[2],
              f.n[0] * f.n[1] * f.n[2]);
}

// Gives 0 when there is no patch array, which lets the loops over patches run without a test of
// their own.
int32_t patch_count(const tvw *w) { return w->tvs_glo.TSMO ? w->tvs_glo.ns : 0; }

// Vertex positions of the support triangles: three per triangle for a
// linear support, six for a quadratic one (the corners first).
int32_t support_stride(const tsmo_support &s) { return s.kind == 1 ? 3 : 6; }

// Every support triangle names vertices of its patch's support.
bool supports_valid(tvw *w)
{
    for (int32_t is = 1; is <= patch_count(w); ++is) {
        const tsmo_support &s = w->tvs_glo.TSMO[is].support;
        if (s.nt > 0 && (!s.tt || !s.xyz)) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "build_support_grid: patch %d: no support arrays\n",
                          is);
            return false;
        }
        for (int32_t it = 1; it <= s.nt; ++it)
            for (int32_t v = 0; v < 3; ++v) {
                // Tests the three corners, the numbers with which build_support_grid indexes
                // `xyz`. In a quadratic support the corners of triangle 3 start at tt[12].
                const int32_t vertex = s.tt[support_stride(s) * (it - 1) + v];
                if (vertex < 1 || vertex > s.np) {
                    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                                  "build_support_grid: triangle %d of patch %d: vertex %d not in 1..%d\n", it, is,
                                  vertex, s.np);
                    return false;
                }
            }
    }
    return true;
}

}  // namespace

void build_smo2d_grid(tvw *w)
{
    if (w->env.verb >= verb_steps) tvw_send(w, 0, "build_smo2d_grid\n");
    const int32_t ns = patch_count(w);
    if (ns <= 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number of patches <= 0\n");
        return;
    }
    for (int32_t is = 1; is <= ns; ++is) {
        tsmo_patch &S = w->tvs_glo.TSMO[is];
        // The fields point into the patch record itself, so fill_grid writes its results in place.
        grid_fields f{2, 2, S.grid_n, &S.grid_head, &S.grid_list, S.grid_min, S.grid_max, &S.grid_scale,
                      "TSMO[is].grid_head", "TSMO[is].grid_list"};
        const bool built = fill_grid(w, f, S.uvmin, S.uvmax, [&](auto add) {
            for (int32_t ic = 1; ic <= S.nc && S.TC; ++ic) {
                const tsmo_curve &c = S.TC[ic];
                if (!c.uv) continue;
                // Segment k joins points k and k + 1, stored from 2(k - 1) and 2k; a curve with a
                // single point adds nothing.
                for (int32_t k = 1; k < c.np; ++k) {
                    const int32_t record[2] = {ic, k};
                    double lo[3], hi[3];
                    segment_box(2, c.uv + 2 * (k - 1), c.uv + 2 * k, lo, hi);
                    add(record, lo, hi);
                }
            }
        });
        // Patches before the failing one keep their new grids.
        if (!built) return;
        if (w->env.verb >= verb_grid_2d) {
            tvw_sendf(w, 0, "\nGrid containing smo2d %d:\n", is);
            describe_2d(w, f);
        }
    }
}

void build_smo3d_grid(tvw *w)
{
    if (w->env.verb >= verb_steps) tvw_send(w, 0, "build_smo3d_grid\n");
    tvw_tvs_glo &g = w->tvs_glo;
    grid_fields f{3, 3, g.smo3d_grid_n, &g.smo3d_grid_head, &g.smo3d_grid_list, g.smo3d_grid_min, g.smo3d_grid_max,
                  &g.smo3d_grid_scale, "tvw->tvs_glo.smo3d_grid_head", "tvw->tvs_glo.smo3d_grid_list"};
    const bool built = fill_grid(w, f, g.bb_min, g.bb_max, [&](auto add) {
        for (int32_t is = 1; is <= patch_count(w); ++is) {
            const tsmo_patch &S = g.TSMO[is];
            for (int32_t ic = 1; ic <= S.nc && S.TC; ++ic) {
                const tsmo_curve &c = S.TC[ic];
                // Curves without 3D points are skipped, such as the copies whose points
                // set_curve_directions dropped; their representative still enters the shared
                // curve.
                if (!c.xyz) continue;
                for (int32_t k = 1; k < c.np; ++k) {
                    const int32_t record[3] = {is, ic, k};
                    double lo[3], hi[3];
                    segment_box(3, c.xyz + 3 * (k - 1), c.xyz + 3 * k, lo, hi);
                    add(record, lo, hi);
                }
            }
        }
    });
    if (built && w->env.verb >= verb_grid_3d) {
        tvw_send(w, 0, "\nGrid containing smo3d:\n");
        describe_3d(w, f);
    }
}

void build_support_grid(tvw *w)
{
    if (w->env.verb >= verb_steps) tvw_send(w, 0, "build_support_grid\n");
    // Checked before fill_grid releases anything, so bad support data leaves an earlier support
    // grid in place.
    if (!supports_valid(w)) return;
    tvw_tvs_glo &g = w->tvs_glo;
    double lo[3] = {empty_box, empty_box, empty_box}, hi[3] = {-empty_box, -empty_box, -empty_box};
    for (int32_t is = 1; is <= patch_count(w); ++is) {
        const tsmo_support &s = g.TSMO[is].support;
        // Takes in all vertices of the support, including those of a quadratic one that are not
        // corners, whereas the triangle boxes below use the corners alone.
        for (int32_t v = 0; v < s.np && s.xyz; ++v)
            for (int32_t d = 0; d < 3; ++d) {
                const double x = s.xyz[3 * v + d];
                if (x < lo[d]) lo[d] = x;
                if (x > hi[d]) hi[d] = x;
            }
    }
    grid_fields f{3, 2, g.support_grid_n, &g.support_grid_head, &g.support_grid_list, g.support_grid_min,
                  g.support_grid_max, &g.support_grid_scale, "tvw->tvs_glo.support_grid_head",
                  "tvw->tvs_glo.support_grid_list"};
    const bool built = fill_grid(w, f, lo, hi, [&](auto add) {
        for (int32_t is = 1; is <= patch_count(w); ++is) {
            const tsmo_support &s = g.TSMO[is].support;
            for (int32_t it = 1; it <= s.nt; ++it) {
                const int32_t record[2] = {is, it};
                // `tt` is read from 0 but holds vertex numbers from 1, hence the - 1 on both the
                // triangle and its corners.
                const int32_t *corners = s.tt + support_stride(s) * (it - 1);
                double tlo[3], thi[3];
                segment_box(3, s.xyz + 3 * (corners[0] - 1), s.xyz + 3 * (corners[1] - 1), tlo, thi);
                const double *c = s.xyz + 3 * (corners[2] - 1);
                for (int32_t d = 0; d < 3; ++d) {
                    if (c[d] < tlo[d]) tlo[d] = c[d];
                    if (c[d] > thi[d]) thi[d] = c[d];
                }
                add(record, tlo, thi);
            }
        }
    });
    if (built && w->env.verb >= verb_grid_3d) {
        tvw_send(w, 0, "\nGrid containing support:\n");
        describe_3d(w, f);
    }
}

void export_grid(tvw *w, FILE *file, int32_t first, int32_t last, int32_t dimension)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t nu = w->tvsenv.gridnu, nv = w->tvsenv.gridnv;
    if (!file || first < 1 || last > patch_count(w) || first > last || (dimension != 2 && dimension != 3) || nu < 1 ||
        nv < 1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "export_grid: bad arguments (patches %d..%d of %d, dimension %d, grid %d x %d)\n", first, last,
                      patch_count(w), dimension, nu, nv);
        return;
    }
    const int32_t patches = last - first + 1;
    // nu x nv cells need one more row and column of vertices: nu = 2 and nv = 3 give 12 per patch.
    const int32_t per_patch = (nu + 1) * (nv + 1);
    std::fprintf(file, "MeshVersionFormatted 2\n");
    std::fprintf(file, "Dimension\n%d\n", dimension);
    std::fprintf(file, "Vertices\n%d\n", per_patch * patches);
    for (int32_t is = first; is <= last; ++is) {
        const tsmo_patch &S = g.TSMO[is];
        if (w->env.verb >= verb_grid_2d)
            tvw_sendf(w, 0, "export_grid: is %d uvmin %g %g uvmax %g %g\n", is, S.uvmin[0], S.uvmin[1], S.uvmax[0],
                      S.uvmax[1]);
        // After RenumTV `refs` is only the patch's position, so the face is looked up by the given
        // reference kept in `renums`.
        const int32_t face = g.renums ? g.renums[is] : S.refs;
        for (int32_t i = 0; i <= nu; ++i)
            for (int32_t j = 0; j <= nv; ++j) {
                // The cast prevents an integer division, which would give 0 for every i below nu;
                // at i = nu the fraction is exactly 1.
                const double uv[2] = {S.uvmin[0] + (static_cast<double>(i) / nu) * (S.uvmax[0] - S.uvmin[0]),
                                      S.uvmin[1] + (static_cast<double>(j) / nv) * (S.uvmax[1] - S.uvmin[1])};
                if (dimension == 2) {
                    std::fprintf(file, "%g %g %d\n", uv[0], uv[1], i);
                    continue;
                }
                double xyz[3];
                // The vertex count is already written, so a failure here leaves a partial mesh in
                // the file. The file stays open in either case, for the caller to close.
                if (tarnel_face_xyz(w, face, uv, xyz) != 0) {
                    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                                  "export_grid: face %d of patch %d is not in the face table\n", face, is);
                    return;
                }
                std::fprintf(file, "%g %g %g %d\n", xyz[0], xyz[1], xyz[2], i);
            }
    }
    std::fprintf(file, "Quadrilaterals\n%d\n", nu * nv * patches);
    for (int32_t p = 0; p < patches; ++p) {
        const int32_t refs = g.TSMO[first + p].refs;
        for (int32_t i = 0; i < nu; ++i)
            for (int32_t j = 0; j < nv; ++j) {
                // Vertices were written with j running fastest, and each patch follows the
                // previous one's block. With nu = 2 and nv = 3, cell i = 1, j = 2 of the first
                // patch has v00 = 4 + 2 + 1 = 7 and v10 = 11.
                const int32_t v00 = p * per_patch + i * (nv + 1) + j + 1;
                const int32_t v10 = v00 + (nv + 1);
                // The corners go around the cell, 7 11 12 8 in that example; the two middle ones
                // swapped with the last would make the quadrilateral cross itself.
                std::fprintf(file, "%d %d %d %d %d\n", v00, v10, v10 + 1, v00 + 1, refs);
            }
    }
    std::fprintf(file, "End\n");
}
