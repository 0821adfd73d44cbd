// The triangle mesher's share of the workspace: its record, the work and
// input arrays, and the capacity retries around a run.
#include <cstring>

#include "classicmodel/kvshare.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "norvane/alloc.h"

namespace {

// Report sites of the allocations.
constexpr int LINE_ALLOC_VX = 17907;
constexpr int LINE_ALLOC_ALEA = 17916;
constexpr int LINE_ALLOC_SX = 17925;
constexpr int LINE_ALLOC_SXR = 17934;
constexpr int LINE_ALLOC_GSX = 17943;
constexpr int LINE_ALLOC_GL = 17952;
constexpr int LINE_ALLOC_GLN = 17961;
constexpr int LINE_ALLOC_CL = 17970;
constexpr int LINE_ALLOC_TABM = 17979;
constexpr int LINE_ALLOC_TABM1 = 17988;
constexpr int LINE_ALLOC_TABG = 17997;
constexpr int LINE_REALLOC_VX = 18025;
constexpr int LINE_REALLOC_ALEA = 18034;
constexpr int LINE_REALLOC_SX = 18043;
constexpr int LINE_REALLOC_SXR = 18052;
constexpr int LINE_REALLOC_GSX = 18061;
constexpr int LINE_INPUT_EE = 18090;
constexpr int LINE_INPUT_SD = 18091;
constexpr int LINE_INPUT_BOUND = 18092;
constexpr int LINE_INPUT_PATCHES = 18097;
constexpr int LINE_INPUT_BVX = 18114;
constexpr int LINE_INPUT_BSX = 18115;
constexpr int LINE_INPUT_TABH = 18116;
constexpr int LINE_INPUT_BGL = 18117;
constexpr int LINE_CL_GROW = 870;

// Spare vertex entries beyond the largest vertex number a stage may create.
constexpr int32_t VERTEX_SPARE = 10;
// Must stay below VERTEX_SPARE: with `memory` = 1000, `vcap` is 1004 while `vx` has 1010 entries
// (0 to 1009), so the highest vertex number is still a valid index.
constexpr int32_t VERTEX_CAP_EXTRA = 4;
// Doublings of the capacity retries.
constexpr int RETRY_DOUBLINGS = 10;
// Entries of the sub-domain seeds in memory mode (1-based).
constexpr int64_t MEMORY_SEED_ENTRIES = KVTMS_MEMORY_SEEDS + 1;
// Entries of the background edge hash per background vertex.
constexpr int64_t HASH_PER_VERTEX = 5;
// Verbosity of the allocation lines.
constexpr int32_t VERB_DETAIL = 50;

// A negative setting counts as zero, so the entry counts built from it cannot go negative.
int64_t nonnegative(int64_t v) { return v < 0 ? 0 : v; }

// What an allocation says about itself: the array's name in both messages, and the line number
// stored in the error record in place of the real source line.
struct array_site {
    const char *what;  // "vertices (vx)"
    int line;
    int64_t printed;   // the count the information line prints
};

// One zeroed array of `entries` entries of `size` bytes: the information
// line at verbosity 50, code 2 and the failure text otherwise.
void *allocate(tvw *w, int64_t entries, size_t size, const array_site &site, const char *unit)
{
    const long long bytes = static_cast<long long>(entries) * static_cast<long long>(size);
    // A count of zero or less never reaches the allocator; it gives null and is reported below as
    // a memory failure like any other.
    void *block = entries > 0 ? norvane_calloc(static_cast<size_t>(entries), size) : nullptr;
    if (!block) {
        tvw_set_error(w, KVTMS_SOURCE, site.line, TVW_ERR_MEMORY,
                      "     error --> not enough memory for %s (%lld %s)\n", site.what, bytes, unit);
        return nullptr;
    }
    if (w->env.verb >= VERB_DETAIL)
        tvw_sendf(w, 0, "      %lld %s allocated for %lld %s\n", bytes, unit, static_cast<long long>(site.printed),
                  site.what);
    return block;
}

// Takes the pointer by reference so that the record's own field becomes null and no later release
// sees the old block.
template <typename T>
void release(T *&p)
{
    norvane_free(p);
    p = nullptr;
}

// Installed as `msh_release` by kvtms_msh_get. The arrays go first because both free functions
// reach them through `w->msh`; the record itself can only go after them.
void release_msh(tvw *w)
{
    if (!w->msh) return;
    kvtms_free_arrays(w);
    kvtms_free_input(w);
    norvane_free(w->msh);
    w->msh = nullptr;
    w->msh_release = nullptr;
}

int64_t vertex_entries(const tvw *w) { return nonnegative(w->env.memory) + VERTEX_SPARE; }
// Room for two triangles per vertex, since a planar triangulation of n vertices has fewer than 2n,
// plus `maxc` more. With both settings at 1000 this is 3000 entries.
int64_t triangle_entries(const tvw *w) { return nonnegative(w->env.maxc) + 2 * nonnegative(w->env.memory); }

// The vertex and triangle arrays at the current capacities; 0 or -1.
int allocate_vertex_arrays(tvw *w, kvtms_msh *m, bool again)
{
    const int64_t nvx = vertex_entries(w), nsx = triangle_entries(w);
    m->vx = static_cast<kvtms_vertex *>(allocate(
        w, nvx, sizeof(kvtms_vertex), {"vertices (vx)", again ? LINE_REALLOC_VX : LINE_ALLOC_VX, nvx - 1}, "bytes"));
    if (!m->vx) return -1;
    m->vx_cap = nvx;
    m->alea = static_cast<int32_t *>(allocate(
        w, nvx, sizeof(int32_t), {"vertices (alea)", again ? LINE_REALLOC_ALEA : LINE_ALLOC_ALEA, nvx - 1}, "bytes"));
    if (!m->alea) return -1;
    m->sx = static_cast<kvtms_triangle *>(allocate(
        w, nsx, sizeof(kvtms_triangle), {"simplices (sx)", again ? LINE_REALLOC_SX : LINE_ALLOC_SX, nsx - 1},
        "bytes"));
    if (!m->sx) return -1;
    m->sxr = static_cast<int32_t *>(allocate(
        w, nsx, sizeof(int32_t), {"simplices (sxr)", again ? LINE_REALLOC_SXR : LINE_ALLOC_SXR, nsx - 1}, "bytes"));
    if (!m->sxr) return -1;
    m->gsx = static_cast<int32_t *>(allocate(
        w, nsx, sizeof(int32_t), {"simplices (gsx)", again ? LINE_REALLOC_GSX : LINE_ALLOC_GSX, nsx - 1}, "bytes"));
    if (!m->gsx) return -1;
    // One capacity stands for `sx`, `sxr` and `gsx`, so it is set only once all three exist.
    m->sx_cap = nsx;
    return 0;
}

// Grows one of the edge tables to `entries` (contents kept, new entries
// zeroed); 0 or -1 with code 2.
template <typename T>
int grow(tvw *w, T *&array, int64_t &capacity, int64_t entries, const array_site &site)
{
    // Never shrinks: a smaller or equal request leaves the table and its capacity as they are.
    if (entries <= capacity) return 0;
    void *block = norvane_realloc(array, static_cast<size_t>(entries) * sizeof(T));
    if (!block) {
        tvw_set_error(w, KVTMS_SOURCE, site.line, TVW_ERR_MEMORY,
                      "     error --> not enough memory for %s (%lld bytes)\n", site.what,
                      static_cast<long long>(entries) * static_cast<long long>(sizeof(T)));
        return -1;
    }
    // The block may have moved, so pointers into the old table are stale after a growth. Only the
    // tail is cleared: from 101 to 201 entries, entries 101 to 200 are zeroed and the first 101
    // keep their contents.
    array = static_cast<T *>(block);
    std::memset(static_cast<void *>(array + capacity), 0, static_cast<size_t>(entries - capacity) * sizeof(T));
    capacity = entries;
    return 0;
}

}  // namespace

kvtms_msh *kvtms_msh_get(tvw *w)
{
    // An existing record is returned unchanged, so a stage table set by the caller survives later
    // calls; the default is installed only at creation.
    if (w->msh) return w->msh;
    w->msh = static_cast<kvtms_msh *>(norvane_calloc(1, sizeof(kvtms_msh)));
    if (!w->msh) {
        tvw_set_malloc_error(w, KVTMS_SOURCE, __LINE__, "tvw->msh", 1);
        return nullptr;
    }
    w->msh->stages = kvtms_default_stages();
    w->msh_release = release_msh;
    return w->msh;
}

void kvtms_alloc_arrays(tvw *w)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    // Arrays of an earlier preparation are released, not forgotten, so that
    // preparing twice leaks nothing.
    kvtms_free_arrays(w);
    // The input arrays go too, so kvtms_alloc_input has to run after this function, not before. It
    // also sizes `bgl` from the `ncells` computed here.
    kvtms_free_input(w);

    const int64_t ng = nonnegative(w->env.Ng);
    m->ncells = static_cast<int32_t>(ng * ng);
    m->vcap = w->env.memory + VERTEX_CAP_EXTRA;
    if (allocate_vertex_arrays(w, m, false) != 0) return;
    // Ng = 100 gives 10000 cells and 10002 entries: the unused entry 0, cells 1 to 10000, and one
    // entry past the last cell.
    const int64_t cells = static_cast<int64_t>(m->ncells) + 2;
    m->gl = static_cast<int32_t *>(allocate(w, cells, sizeof(int32_t), {"cells (gl)", LINE_ALLOC_GL, cells - 1}, "bytes"));
    if (!m->gl) return;
    m->gln = static_cast<int32_t *>(allocate(w, cells, sizeof(int32_t), {"cells (gln)", LINE_ALLOC_GLN, cells - 1}, "bytes"));
    if (!m->gln) return;
    m->grid_cap = cells;
    const int64_t ncl = nonnegative(w->env.maxc) + 1;
    m->cl = static_cast<kvtms_ball *>(
        allocate(w, ncl, sizeof(kvtms_ball), {"Delaunay balls (cl)", LINE_ALLOC_CL, ncl - 1}, "bytes"));
    if (!m->cl) return;
    m->cl_cap = ncl;
    const int64_t ns = nonnegative(w->env.maxs) + 1;
    m->tabm = static_cast<kvtms_metric_sample *>(
        allocate(w, ns, sizeof(kvtms_metric_sample), {"metrics (tabm)", LINE_ALLOC_TABM, ns - 1}, "bytes"));
    if (!m->tabm) return;
    m->tabm1 = static_cast<kvtms_point_plan *>(
        allocate(w, ns, sizeof(kvtms_point_plan), {"metrics (tabm1)", LINE_ALLOC_TABM1, ns - 1}, "bytes"));
    if (!m->tabm1) return;
    m->tabg = static_cast<kvtms_graduation *>(
        allocate(w, ns, sizeof(kvtms_graduation), {"graduations (tabg)", LINE_ALLOC_TABG, ns - 1}, "bytes"));
    if (!m->tabg) return;
    // Shared by `tabm`, `tabm1` and `tabg`. An early return above leaves it at the zero set by
    // kvtms_free_arrays, so a partly built set is never advertised as usable.
    m->tabm_cap = ns;
}

void kvtms_free_vertex_arrays(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (!m) return;
    release(m->vx);
    release(m->alea);
    release(m->sx);
    release(m->sxr);
    release(m->gsx);
    m->vx_cap = m->sx_cap = 0;
}

void kvtms_realloc_arrays(tvw *w)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    // `vcap` follows `memory` here as well; left at its old value, it would keep the stages from
    // using the enlarged vertex array.
    m->vcap = w->env.memory + VERTEX_CAP_EXTRA;
    // Releasing before allocating avoids holding the old and new arrays at once, at the price of
    // having no vertex arrays if the allocation fails. resize answers that by allocating again at
    // the fallback value. The start grid is left alone, as it depends on `Ng` and not on these
    // capacities.
    kvtms_free_vertex_arrays(w);
    if (allocate_vertex_arrays(w, m, true) != 0) return;
    // The edge tables follow the capacities, so that every stage can bound
    // its use by what is allocated.
    const int64_t ncl = nonnegative(w->env.maxc) + 1, ns = nonnegative(w->env.maxs) + 1;
    if (grow(w, m->cl, m->cl_cap, ncl, {"Delaunay balls (cl)", LINE_ALLOC_CL, ncl - 1}) != 0) return;
    // grow raises the capacity it is given, so each of the three tables gets a fresh copy of
    // `tabm_cap`. Passing the field itself would raise it with `tabm`, and `tabm1` and `tabg`
    // would then look large enough and stay short.
    int64_t cap = m->tabm_cap;
    if (grow(w, m->tabm, cap, ns, {"metrics (tabm)", LINE_ALLOC_TABM, ns - 1}) != 0) return;
    cap = m->tabm_cap;
    if (grow(w, m->tabm1, cap, ns, {"metrics (tabm1)", LINE_ALLOC_TABM1, ns - 1}) != 0) return;
    cap = m->tabm_cap;
    if (grow(w, m->tabg, cap, ns, {"graduations (tabg)", LINE_ALLOC_TABG, ns - 1}) != 0) return;
    // Raised only after all three tables have grown, and never lowered, because grow keeps a table
    // that is already larger than `ns`.
    if (ns > m->tabm_cap) m->tabm_cap = ns;
}

void kvtms_free_arrays(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (!m) return;
    kvtms_free_vertex_arrays(w);
    release(m->gl);
    release(m->gln);
    release(m->cl);
    release(m->tabm);
    release(m->tabm1);
    release(m->tabg);
    m->cl_cap = m->tabm_cap = m->grid_cap = 0;
}

int kvtms_reserve_ball(tvw *w, int64_t entries)
{
    kvtms_msh *m = w->msh;
    // The record must already exist; unlike the allocation functions, this one does not create it.
    if (entries <= m->cl_cap) return 0;
    // Doubles from the present capacity until the request fits: with 101 entries, a request for
    // 250 goes through 202 to 404. The setting `maxc` is not changed.
    int64_t want = m->cl_cap > 0 ? m->cl_cap : 1;
    while (want < entries) want *= 2;
    return grow(w, m->cl, m->cl_cap, want, {"Delaunay balls (cl)", LINE_CL_GROW, want - 1});
}

void kvtms_alloc_input(tvw *w, const kvtms_input_counts *counts)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    kvtms_free_input(w);
    const int64_t n = counts->vertices, e = counts->edges;
    if (e > 0) {
        // Room for a box run, which cuts every edge in two.
        const int64_t entries = 2 * e + 1;
        m->ee = static_cast<kvtms_edge *>(norvane_calloc(static_cast<size_t>(entries), sizeof(kvtms_edge)));
        if (!m->ee) return tvw_set_malloc_error(w, KVTMS_SOURCE, LINE_INPUT_EE, "tvw->msh.ee", entries);
        m->ee_cap = entries;
    }
    // Allocated even when there are no vertices or edges, with the seeds in entries 1 to
    // KVTMS_MEMORY_SEEDS.
    m->sd = static_cast<kvtms_subdomain *>(norvane_calloc(MEMORY_SEED_ENTRIES, sizeof(kvtms_subdomain)));
    if (!m->sd) return tvw_set_malloc_error(w, KVTMS_SOURCE, LINE_INPUT_SD, "tvw->msh.sd", MEMORY_SEED_ENTRIES);
    m->sd_cap = MEMORY_SEED_ENTRIES;
    if (n > 0) {
        // Two values per boundary vertex after the unused entry 0: 50 vertices take 101 entries.
        const int64_t entries = 2 * n + 1;
        m->bound = static_cast<double *>(norvane_calloc(static_cast<size_t>(entries), sizeof(double)));
        if (!m->bound) return tvw_set_malloc_error(w, KVTMS_SOURCE, LINE_INPUT_BOUND, "tvw->msh.bound", entries);
        m->bound_cap = entries;
    }
    // Without a background the remaining arrays stay null with zero capacities, as
    // kvtms_free_input left them.
    if (w->tvsenv.background == 0) return;
    if (w->process_mode == 0 && w->tvs_glo.ns <= 0) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_INPUT_PATCHES, TVW_ERR_DATA, "number of patches <= 0\n");
        return;
    }
    // Background triangles per element: one for a linear triangle mesh; a
    // quadrangle makes two; the quadratic splits make up to four or eight.
    const int64_t p = counts->background_vertices, q = counts->background_elements;
    int64_t k = 1;
    if (w->process_mode) {
        // The default path's face records: "p1" triangles, else quadrangles.
        const tarnel_process_cad *cad = w->process ? w->process->cad_model : nullptr;
        // The first face alone decides. Without a model or faces the factor is 2, which also has
        // room for linear triangles.
        const bool linear = cad && cad->face_count > 0 && std::strcmp(cad->faces[0]->element_type, "p1") == 0;
        k = linear ? 1 : 2;
    } else {
        int32_t numbers[3] = {0, 0, 0};
        set_element_numbers(w, w->tvsenv.element, numbers);
        if (w->err.status != TVW_OK) return;
        k = numbers[2];
    }
    if (p > 0) {
        m->bvx = static_cast<kvtms_bg_vertex *>(norvane_calloc(static_cast<size_t>(p + 1), sizeof(kvtms_bg_vertex)));
        if (!m->bvx) return tvw_set_malloc_error(w, KVTMS_SOURCE, LINE_INPUT_BVX, "tvw->msh.bvx", p + 1);
        m->bvx_cap = p + 1;
    }
    if (q > 0) {
        m->bsx = static_cast<kvtms_bg_triangle *>(
            norvane_calloc(static_cast<size_t>(k * q + 1), sizeof(kvtms_bg_triangle)));
        if (!m->bsx) return tvw_set_malloc_error(w, KVTMS_SOURCE, LINE_INPUT_BSX, "tvw->msh.bsx", k * q + 1);
        // Counts triangles, not elements: 100 quadrangles at k = 2 give 201 entries, with entry 0
        // unused.
        m->bsx_cap = k * q + 1;
    }
    if (p > 0) {
        m->tabh = static_cast<kvtms_bg_hash *>(
            norvane_calloc(static_cast<size_t>(HASH_PER_VERTEX * p + 1), sizeof(kvtms_bg_hash)));
        if (!m->tabh) return tvw_set_malloc_error(w, KVTMS_SOURCE, LINE_INPUT_TABH, "tvw->msh.tabh", HASH_PER_VERTEX * p + 1);
        m->tabh_cap = HASH_PER_VERTEX * p + 1;
        const int64_t cells = static_cast<int64_t>(m->ncells) + 2;
        m->bgl = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(cells), sizeof(int32_t)));
        if (!m->bgl) return tvw_set_malloc_error(w, KVTMS_SOURCE, LINE_INPUT_BGL, "tvw->msh.bgl", cells);
        m->bgl_cap = cells;
    }
}

void kvtms_free_input(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (!m) return;
    release(m->ee);
    release(m->sd);
    release(m->bound);
    release(m->bvx);
    release(m->bsx);
    release(m->bbounds);
    release(m->tabh);
    release(m->bgl);
    m->ee_cap = m->sd_cap = m->bound_cap = m->bvx_cap = m->bsx_cap = m->tabh_cap = m->bgl_cap = 0;
    // The quadrilateral mesher's arrays are dropped with the input, hence also by
    // kvtms_alloc_arrays and kvtms_alloc_input, which both call this function.
    kvqms_free_arrays(w);
}

namespace {

// Changes the settings only; the arrays keep their size until kvtms_realloc_arrays runs.
void set_capacities(tvw *w, int32_t value)
{
    w->env.memory = value;
    w->env.maxc = value;
    w->env.maxs = value;
    w->tvsenv.memory = value;
}

// Reallocates at `value`; on failure puts `fallback` back, reallocates at it
// and keeps the allocation's code 2.  0 or -1.
int resize(tvw *w, int32_t value, int32_t fallback)
{
    set_capacities(w, value);
    kvtms_realloc_arrays(w);
    if (w->err.status == TVW_OK) return 0;
    // Saved because the error record must be cleared for the second allocation, whose own outcome
    // is then replaced by this first failure.
    const tvw_error failed = w->err;
    set_capacities(w, fallback);
    tvw_clear_error(w);
    kvtms_realloc_arrays(w);
    w->err = failed;
    return -1;
}

// Computed in 64 bits and capped at 536870911, so 400000000 gives the cap and not 800000000. At
// the cap, triangle_entries is 1610612733, which still fits an int32_t.
int32_t doubled(int32_t value)
{
    const int64_t twice = 2 * static_cast<int64_t>(value);
    return twice > INT32_MAX / 4 ? INT32_MAX / 4 : static_cast<int32_t>(twice);
}

}  // namespace

int kvtms_run_with_retries(tvw *w, const kvtms_retry *retry)
{
    const int32_t before = w->tvsenv.memory;
    int status = 0;
    // Pre-sizing from the caller's estimate.
    if (w->automatic_memory && retry->estimate > w->env.memory) {
        const int32_t old = w->env.memory;
        // A failed pre-sizing does not end the protocol: the run starts from the old capacity, and
        // the loop below can still raise it.
        if (resize(w, retry->estimate, old) != 0) tvw_clear_error(w);
    }
    status = retry->run(w, retry->user);
    if (status < 0) goto done;
    status = w->err.status;
    if (status == TVW_ERR_MEMORY && w->automatic_memory) {
        for (int k = 0; k < RETRY_DOUBLINGS && status == TVW_ERR_MEMORY; ++k) {
            // resize judges success by the error record, so the code 2 of the last run has to be
            // gone before it is called.
            tvw_clear_error(w);
            const int32_t old = w->env.memory;
            if (resize(w, doubled(old), old) != 0) {
                // The code that resize kept from the failed allocation, so the caller sees the
                // memory error although the settings are back at `old`.
                status = w->err.status;
                break;
            }
            status = retry->run(w, retry->user);
            if (status < 0) goto done;
            status = w->err.status;
        }
        // Reached after the last doubling and also after a failed resize; in the second case the
        // settings kept are those of the last size that was allocated.
        if (status == TVW_ERR_MEMORY && retry->keep_capacity) return status;
    }
done:
    // Every other exit passes here, success included. Only the settings return to `before`; the
    // arrays stay as large as they became, and `vx_cap` and the other capacities still describe
    // them.
    set_capacities(w, before);
    return status;
}
