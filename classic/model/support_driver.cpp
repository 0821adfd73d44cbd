// The support triangulations of all patches: the driver and its scratch, the
// per-patch sequence with its step dumps, the finished record and the
// writers of the supports.
#include <cstdio>
#include <initializer_list>

#include "classic/debug/debug_writers.h"
#include "classic/model/supports.h"
#include "classic/model/support_work.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

using namespace support_work;

namespace {

// Builds one support triangulation per patch in work arrays that all patches share, and keeps the
// results in the TSMO records. build_supports checks its inputs, switches the communication mode,
// prepares the scratch and the sampling tables, then calls build_support patch by patch until one
// fails. A patch goes through the boundary steps, the triangulation and the refinement, and
// store_support copies the outcome out before the next patch reuses the work arrays. Errors are
// recorded in the tvw and tested with failed() between stages. The writers print either the stored
// supports or the working state of one step.
constexpr int32_t communication_files = 1;
constexpr int32_t communication_memory = 2;
constexpr char subdivision_kind = 'F';  // the supports are never conforming
constexpr int32_t support_degree = 1;   // nor anything but linear
// Values of env.verb from which the whole call, each patch and each opened mesh file are reported.
constexpr int32_t verb_steps = 10;
constexpr int32_t verb_patches = 20;
constexpr int32_t verb_files = 30;

// Step numbers of the dumps of one patch's support.
enum support_step {
    // These numbers become part of the dump file names, so changing one renames its files.
    step_initial = 1,
    step_closed_curves = 2,
    step_boundary_uv = 4,
    step_boundary_3d = 5,
    step_crossings = 6,
    step_ratio = 7,
    step_triangles = 8,
    step_refined = 12,
};

template <typename T>
void release(T *&p)
{
    norvane_free(p);
    // Cleared through the reference, so that later tests of the pointer, such as the comparison in
    // build_support, see that the array is gone.
    p = nullptr;
}

// The work columns of the boundary edges and the sampling table exist.
bool work_stacks_ready(tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // The sampling table needs at least two entries, and jmax_stack must be positive because
    // prepare_mesher sizes its arrays from it.
    if (g.stack2_ijk && g.stack2_a && g.stack2_b && g.echantil && g.echantil_count >= 2 && g.jmax_stack > 0)
        return true;
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "build_supports: work stacks not prepared\n");
    return false;
}

// What the driver holds for one call, released on every exit.
struct driver_scratch {
    // The caller's mode, kept while the build runs in memory mode; release_scratch writes it back.
    int32_t communication = 0;
    bool own_arrays = false;  // the mesher's work arrays were allocated here
    double *xyz = nullptr;
    // Both tables come from support_pattern: three barycentric weights per entry in order_d, one
    // point number per entry in order_c.
    double *order_d = nullptr;
    int32_t *order_c = nullptr;
};

void release_scratch(tvw *w, driver_scratch &s)
{
    release(s.xyz);
    release(s.order_d);
    release(s.order_c);
    // The mode goes back before the early return below, since there may be no mesher record to
    // clean up.
    w->env.communication = s.communication;
    kvtms_msh *m = w->msh;
    if (!m) return;
    // Arrays that existed before the call stay in place; only those requested by prepare_mesher
    // are freed.
    if (s.own_arrays) kvtms_free_arrays(w);
    release(m->ee);
    release(m->bound);
    // A capacity of 0 goes with the freed array, so a range test against it accepts no edge
    // number.
    m->ee_cap = 0;
    m->bound_cap = 0;
}

// The mesher's work arrays (when they are exchanged through files, or not
// there), the boundary-edge and bound arrays.
bool prepare_mesher(tvw *w, driver_scratch &s)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return false;
    // s.communication holds the caller's mode; env.communication has already been switched to
    // memory mode here.
    if (s.communication == communication_files || !m->vx || !m->sx) {
        // Set before the allocation, so that release_scratch also cleans up after one that stopped
        // halfway.
        s.own_arrays = true;
        kvtms_alloc_arrays(w);
        if (failed(w)) return false;
    }
    kvtms_free_input(w);
    // Edges count from 1, hence one slot more than jmax_stack. The sum is made in 64 bits so that
    // it cannot overflow.
    const int64_t edges = static_cast<int64_t>(w->tvs_glo.jmax_stack) + 1;
    m->ee = static_cast<kvtms_edge *>(norvane_calloc(static_cast<size_t>(edges), sizeof(kvtms_edge)));
    if (!m->ee) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tvw->msh.ee", edges);
        return false;
    }
    m->ee_cap = edges;
    // Two values for each of the jmax_stack places and one more: 1000 places give 2001 doubles.
    const int64_t bounds = 2 * static_cast<int64_t>(w->tvs_glo.jmax_stack) + 1;
    m->bound = static_cast<double *>(norvane_calloc(static_cast<size_t>(bounds), sizeof(double)));
    if (!m->bound) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tvw->msh.bound", bounds);
        return false;
    }
    m->bound_cap = bounds;
    return true;
}

// Puts all stored supports in one file whose name ends in intermed-support-F1.mesh. It reads only
// the finished records, so it can run after the scratch is released.
void write_all_supports(tvw *w)
{
    if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-support-%c%d.mesh", w->prefix, subdivision_kind,
                         support_degree) != 0)
        return;
    if (w->env.verb >= verb_files) tvw_sendf(w, 0, "open %s (mode %s)\n", w->fname, "w");
    FILE *file = std::fopen(w->fname, "w");
    if (!file) {
        tvw_set_fopen_error(w, source_file, __LINE__, w->fname, "w");
        return;
    }
    write_support_mesh(w, file);
    std::fclose(file);
}

// ---- One patch ---------------------------------------------------------------------------

bool dumps_on(const tvw *w, int32_t is)
{
    // The patch is chosen by its face reference, not by its number is.
    return w->tvsenv.intermedfile == 1 && face_reference(w, is) == w->tvsenv.refs;
}

// Writes the working state twice, first in the parameter plane, then in space. It does nothing
// after an error, so callers may dump before they test for one. With refs 7 and step 4 the first
// name ends in intermed-7-support-F1-step04-2d.mesh.
void dump_step(tvw *w, int32_t is, const double *xyz, int32_t step)
{
    if (failed(w) || !dumps_on(w, is)) return;
    for (int32_t dimension : {2, 3}) {
        if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-%d-support-%c%d-step%.2d-%dd.mesh", w->prefix,
                             w->tvsenv.refs, subdivision_kind, support_degree, step, dimension) != 0)
            return;
        write_support_step(w, is, support_degree, dimension, xyz);
        if (failed(w)) return;
    }
}

void dump_kv2d_data(tvw *w, int32_t is)
{
    if (failed(w) || !dumps_on(w, is)) return;
    if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-%d-kv2d.data", w->prefix, w->tvsenv.refs) != 0) return;
    write_kv2d_data(w, is);
}

void build_support_boundary(tvw *w, int32_t is, double *xyz)
{
    using step_fn = void (*)(tvw *, int32_t, double *);
    // Run from top to bottom, each step on what the one before left in the work arrays, so the
    // order of the rows matters.
    const struct {
        step_fn run;
        int32_t step;
    } steps[] = {
        {support_initial, step_initial},
        {split_closed_support_curves, step_closed_curves},
        {refine_support_boundary_uv, step_boundary_uv},
        {refine_support_boundary_3d, step_boundary_3d},
        {remove_support_boundary_crossings, step_crossings},
        {support_ratiomax, step_ratio},
    };
    for (const auto &s : steps) {
        s.run(w, is, xyz);
        dump_step(w, is, xyz, s.step);
        // One test covers both the step and its dump, which can fail when its file does not open.
        if (failed(w)) return;
    }
}

void build_support_triangles(tvw *w, int32_t is, double *xyz, const double *order_d, const int32_t *order_c,
                             int32_t last)
{
    // The order is fixed: the points get their sizes, the mesher runs, and its triangles are then
    // compacted and tied to the boundary edges, whose numbers the refinement needs.
    build_support_one_patch(w, is);
    if (failed(w)) return;
    triangulate_support(w, is);
    if (failed(w)) return;
    renumber_support_triangles(w, is, xyz);
    dump_step(w, is, xyz, step_triangles);
    if (failed(w)) return;
    // Read once on purpose. Refinement appends children beyond this count and handles them by its
    // own recursion, so the loop visits only the triangles that came from the mesher.
    const int32_t nt = support(w, is).nt;
    for (int32_t it = 1; it <= nt; ++it) {
        refine_support_triangle(w, is, it, xyz, order_d, order_c, last);
        if (failed(w)) return;
    }
    dump_step(w, is, xyz, step_refined);
}

void write_point(FILE *file, const double *x, int32_t dimension)
{
    // Seventeen decimals are enough to read the same double back; the final 0 is the point's
    // reference.
    if (dimension == 3) std::fprintf(file, "%1.17e %1.17e %1.17e 0\n", x[0], x[1], x[2]);
    else std::fprintf(file, "%1.17e %1.17e 0\n", x[0], x[1]);
}

}  // namespace

double *alloc_support_mem(tvw *w)
{
    // Computed in 64 bits: 800 million points would need 2.4 billion doubles, more than an int32
    // holds. A count of zero or less returns null without setting an error, which build_supports
    // then does.
    const long long count = 3LL * w->env.memory;
    if (count <= 0) return nullptr;
    double *xyz = static_cast<double *>(norvane_calloc(static_cast<size_t>(count), sizeof(double)));
    if (!xyz) tvw_set_malloc_error(w, source_file, __LINE__, "tvw->support_mem.xyz", count);
    return xyz;
}

void build_supports(tvw *w)
{
    if (w->env.verb >= verb_steps) {
        tvw_sendf(w, 0, "\nbuild support: conforming %c degree %d - ", subdivision_kind, support_degree);
        print_local_time(w);
    }
    if (w->tvs_glo.ns <= 0 || !w->tvs_glo.TSMO) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number of patches <= 0\n");
        return;
    }
    if (!work_stacks_ready(w)) return;
    driver_scratch scratch;
    scratch.communication = w->env.communication;
    // The patches are built in memory mode whatever the caller chose.
    w->env.communication = communication_memory;
    if (prepare_mesher(w, scratch)) {
        support_pattern(w, &scratch.order_d, &scratch.order_c);
        if (!failed(w)) scratch.xyz = alloc_support_mem(w);
        // Reached with a null array and no error only when env.memory is zero or less; a failed
        // allocation has already reported itself.
        if (!failed(w) && !scratch.xyz)
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "np %d > max %d\n", 1, w->env.memory);
        // Patches count from 1. The first error ends the loop, and the patches stored before it
        // keep their supports.
        for (int32_t is = 1; is <= w->tvs_glo.ns && !failed(w); ++is)
            build_support(w, is, scratch.xyz, scratch.order_d, scratch.order_c, SUPPORT_PATTERN_LAST);
    }
    // Runs after success and failure alike, also when prepare_mesher stopped halfway.
    release_scratch(w, scratch);
    if (!failed(w) && w->tvsenv.intermedfile == 1) write_all_supports(w);
}

// Builds patch is in the work arrays, then stores it. The tables must come from support_pattern,
// and xyz from alloc_support_mem, with three doubles per point.
void build_support(tvw *w, int32_t is, double *xyz, const double *order_d, const int32_t *order_c, int32_t last)
{
    if (w->env.verb >= verb_patches) tvw_sendf(w, 0, "build_support %d/%d\n", is, w->tvs_glo.ns);
    tsmo_support &s = support(w, is);
    // The running counts replace the finished ones while the patch is built;
    // a build that stops puts them back, so the record keeps matching its
    // arrays.
    const tsmo_support finished = s;
    s.kind = support_degree;
    build_support_boundary(w, is, xyz);
    if (!failed(w)) build_support_triangles(w, is, xyz, order_d, order_c, last);
    dump_kv2d_data(w, is);
    if (!failed(w)) store_support(w, is, xyz);
    // Unchanged pointers mean that the earlier arrays are still in place, so their counts are
    // valid again. If store_support had released them and then ran out of memory, the zero counts
    // it set remain.
    if (failed(w) && s.uv == finished.uv && s.xyz == finished.xyz && s.tt == finished.tt) {
        s.np = finished.np;
        s.ne = finished.ne;
        s.nt = finished.nt;
    }
}

// Replaces the record's arrays by exactly sized copies of the work arrays; s.np and s.nt must
// already be final. Work points count from 1 and the copies from 0, so point 4 goes to uv[6] and
// xyz[9].
void store_support(tvw *w, int32_t is, const double *xyz)
{
    tsmo_support &s = support(w, is);
    release(s.uv);
    release(s.xyz);
    release(s.tt);
    // A copy that cannot be made leaves an empty support.
    auto give_up = [&s]() {
        // tt needs no release here: it was freed above, and its own allocation is the last one
        // that can fail.
        release(s.uv);
        release(s.xyz);
        s.np = s.ne = s.nt = 0;
    };
    if (s.np > 0) {
        s.uv = static_cast<double *>(norvane_calloc(2 * static_cast<size_t>(s.np), sizeof(double)));
        if (!s.uv) {
            tvw_set_malloc_error(w, source_file, __LINE__, "TSMO[is].support.uv", 2LL * s.np);
            return give_up();
        }
        s.xyz = static_cast<double *>(norvane_calloc(3 * static_cast<size_t>(s.np), sizeof(double)));
        if (!s.xyz) {
            tvw_set_malloc_error(w, source_file, __LINE__, "TSMO[is].support.xyz", 3LL * s.np);
            return give_up();
        }
        for (int32_t i = 1; i <= s.np; ++i) {
            get_uv(w, i, s.uv + 2 * (i - 1));
            for (int k = 0; k < 3; ++k) s.xyz[3 * (i - 1) + k] = xyz[3 * (i - 1) + k];
        }
    }
    if (s.nt > 0) {
        s.tt = static_cast<int32_t *>(norvane_calloc(3 * static_cast<size_t>(s.nt), sizeof(int32_t)));
        if (!s.tt) {
            tvw_set_malloc_error(w, source_file, __LINE__, "TSMO[is].support.tt", 3LL * s.nt);
            return give_up();
        }
        // Only the triangle slots shift to 0; the values stored remain point numbers that count
        // from 1.
        for (int32_t t = 1; t <= s.nt; ++t)
            for (int k = 0; k < 3; ++k) s.tt[3 * (t - 1) + k] = triangle(w, t).v[k];
    }
}

void write_support_mesh(tvw *w, FILE *file)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // Totals come from a pass of their own, because the format wants each count ahead of its
    // entries.
    long long points = 0, triangles = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        points += g.TSMO[is].support.np;
        triangles += g.TSMO[is].support.nt;
    }
    std::fprintf(file, "MeshVersionFormatted 2\n");
    std::fprintf(file, "Dimension\n3\n");
    std::fprintf(file, "Vertices\n%lld\n", points);
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_support &s = g.TSMO[is].support;
        for (int32_t i = 0; i < s.np && s.xyz; ++i)
            std::fprintf(file, "%g %g %g %d\n", s.xyz[3 * i], s.xyz[3 * i + 1], s.xyz[3 * i + 2], 0);
    }
    std::fprintf(file, "Triangles\n%lld\n", triangles);
    // Point numbers start at 1 in every patch, so offset adds the points of the patches before.
    // With 5 points in patch 1, point 2 of patch 2 is written as 7. The last column carries the
    // patch number.
    long long offset = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_support &s = g.TSMO[is].support;
        for (int32_t t = 0; t < s.nt && s.tt; ++t)
            std::fprintf(file, "%lld %lld %lld %d\n", s.tt[3 * t] + offset, s.tt[3 * t + 1] + offset,
                         s.tt[3 * t + 2] + offset, is);
        offset += s.np;
    }
    std::fprintf(file, "End\n");
}

// Prints the work arrays of one patch, not its stored record, to the file named in w->fname, which
// the caller must have formatted. Dimension 3 takes the positions from xyz, any other value the uv
// of the work points. Each edge carries its curve number as reference.
void write_support_step(tvw *w, int32_t is, int32_t degree, int32_t dimension, const double *xyz)
{
    if (w->env.verb >= verb_files) tvw_sendf(w, 0, "open %s (mode %s)\n", w->fname, "w");
    FILE *file = std::fopen(w->fname, "w");
    if (!file) {
        tvw_set_fopen_error(w, source_file, __LINE__, w->fname, "w");
        return;
    }
    const tsmo_support &s = support(w, is);
    std::fprintf(file, "MeshVersionFormatted 2\n");
    std::fprintf(file, "Dimension\n%d\n", dimension);
    std::fprintf(file, "Interpolation P%d\n", degree);
    std::fprintf(file, "Vertices\n%d\n", s.np);
    for (int32_t i = 1; i <= s.np; ++i) 
        write_point(file, dimension == 3 ? xyz_of(xyz, i) : uv_of(w, i), dimension);
    std::fprintf(file, "Edges\n%d\n", s.ne);
    for (int32_t e = 1; e <= s.ne; ++e) std::fprintf(file, "%d %d %d\n", edge(w, e).a, edge(w, e).b, edge_curve(w, e));
    std::fprintf(file, "Triangles\n%d\n", s.nt);
    for (int32_t t = 1; t <= s.nt; ++t)
        std::fprintf(file, "%d %d %d 0\n", triangle(w, t).v[0], triangle(w, t).v[1], triangle(w, t).v[2]);
    std::fprintf(file, "End\n");
    std::fclose(file);
}
