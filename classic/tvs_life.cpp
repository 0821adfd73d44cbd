#include "classic/tvs_life.h"

#include <cstddef>

#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "common/random.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr uint32_t random_seed = 1;
constexpr int32_t verb_banner = 10;         // banners and time stamps
constexpr int32_t verb_begin_end = 50;      // begin and end lines of tvs_free
constexpr int32_t min_stack = 1000;         // smallest capacity of the work stacks
constexpr int32_t communication_files = 1;  // the domain meshers exchange numbered files
constexpr double no_gradation = 1e30;       // kv2d gradation: none
constexpr double no_gradation_above = 9e29; // a gradation above this is none
constexpr double min_gradation = 1.1;
constexpr int32_t hphy_constant = 1;        // constant physical size

template <typename T>
void release(T *&pointer)
{
    norvane_free(pointer);
    pointer = nullptr;
}

void banner(tvw *w, const char *text)
{
    if (w->env.verb < verb_banner) return;
    tvw_send(w, 0, text);
    print_local_time(w);
}

// Allocates a zero-filled array of `count` entries into `pointer` (releasing
// what it held); false with the malloc error naming the field on failure.
template <typename T>
bool allocate(tvw *w, T *&pointer, long long count, const char *field)
{
    release(pointer);
    pointer = static_cast<T *>(norvane_calloc(static_cast<size_t>(count), sizeof(T)));
    if (pointer) return true;
    tvw_set_malloc_error(w, source_file, __LINE__, field, count);
    return false;
}

// ---- Shared by both ends of the life cycle -----------------------------------

void free_tables_and_grids(tvw_tvs_glo &g)
{
    release(g.renums);
    release(g.renumc);
    release(g.renump);
    release(g.vertices_refp);
    release(g.curv_head);
    release(g.curv_list);
    release(g.carte_extrem);
    release(g.vertices_xyz);
    release(g.sizemap);
    release(g.backmap);
    release(g.backflags);
    release(g.support_grid_head);
    release(g.support_grid_list);
    release(g.smo3d_grid_head);
    release(g.smo3d_grid_list);
}

// The records of `TC2D` or `BACKTC2D` (ns of them) and the array.
void free_patch_array(tvw *w, tsmo_patch *&patches, int32_t ns)
{
    if (patches)
        for (int32_t is = 1; is <= ns; ++is) tsmo_patch_free(w, &patches[is]);
    release(patches);
}

void free_imported_curves(tvw_tvs_glo &g)
{
    if (g.TI)
        for (int32_t icimp = 1; icimp <= g.nti; ++icimp) ti_free(&g.TI[icimp]);
    release(g.TI);
    g.nti = 0;
}

void free_stacks(tvw_tvs_glo &g)
{
    release(g.PilAretes);
    g.npil = 0;
    release(g.stack_ijk);
    release(g.stack_a);
    release(g.stack_b);
    release(g.stack_uv);
    release(g.stack_xyz);
    g.stack_n = 0;
    release(g.stack2_ijk);
    release(g.stack2_a);
    release(g.stack2_b);
    release(g.stack2_uv);
    release(g.stack2_xyz);
    g.stack2_n = 0;
    release(g.stack3_ijk);
    g.stack3_count = 0;
}

// The triangle domain mesher's work arrays, when the domain meshers work in
// memory (in the file-exchange mode they allocate their own per run).
void alloc_domain_mesher_arrays(tvw *w)
{
    if (w->env.communication == communication_files) return;
    kvtms_alloc_arrays(w);
}

// Null-safe: a workspace whose domain meshers never ran holds no share.
void free_domain_mesher_arrays(tvw *w)
{
    if (w->env.communication == communication_files) return;
    kvtms_free_arrays(w);
}

// ---- tvs_init --------------------------------------------------------------------

void seed_random_sequence(tvw *w) { nv_rand_seed(&w->rng, random_seed); }

void clear_model_data(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    free_tables_and_grids(g);
    free_patch_array(w, g.TC2D, g.ns);
    free_patch_array(w, g.BACKTC2D, g.ns);
    free_imported_curves(g);
    tsmo_patch_free(w, &g.BACKC3D);
    tsmo_patch_init(w, &g.BACKC3D, 0);
    tsmo_patch_free(w, &g.C3D);
    tsmo_patch_init(w, &g.C3D, 0);
}

void allocate_stacks(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    g.jmax_stack = w->env.memory / 2 > min_stack ? w->env.memory / 2 : min_stack;
    const long long n = g.jmax_stack;
    (void)(allocate(w, g.PilAretes, 3 * n, "tvw->tvs_glo.PilAretes") &&
           allocate(w, g.stack_ijk, 3 * n, "tvw->tvs_glo.stack_ijk") &&
           allocate(w, g.stack_a, n + 1, "tvw->tvs_glo.stack_a") &&
           allocate(w, g.stack_b, n + 1, "tvw->tvs_glo.stack_b") &&
           allocate(w, g.stack_uv, 2 * n, "tvw->tvs_glo.stack_uv") &&
           allocate(w, g.stack_xyz, 3 * n, "tvw->tvs_glo.stack_xyz") &&
           allocate(w, g.stack2_ijk, 3 * n, "tvw->tvs_glo.stack2_ijk") &&
           allocate(w, g.stack2_a, n + 1, "tvw->tvs_glo.stack2_a") &&
           allocate(w, g.stack2_b, n + 1, "tvw->tvs_glo.stack2_b") &&
           allocate(w, g.stack2_uv, 2 * n, "tvw->tvs_glo.stack2_uv") &&
           allocate(w, g.stack2_xyz, 3 * n, "tvw->tvs_glo.stack2_xyz") &&
           allocate(w, g.stack3_ijk, 3 * n, "tvw->tvs_glo.stack3_ijk"));
    g.npil = 0;
    g.stack_n = 0;
    g.stack2_n = 0;
    g.stack3_count = 0;
}

// The domain meshers' input arrays (the quadrilateral mesher's with them)
// start empty: what an earlier computation left is released, so that no
// array is forgotten; then the count of null patches.
void clear_mesher_inputs(tvw *w)
{
    kvtms_free_input(w);
    w->mesh_statistics.number_of_null_patches = 0;
}

void normalise_gradation(tvw *w)
{
    tvs_env &t = w->tvsenv;
    kv2d_env &k = w->env;
    if (t.gradation_iterations < 0) t.gradation_iterations = 0;
    if (t.gradation_iterations == 0) k.gradation = no_gradation;
    if (k.gradation > no_gradation_above) t.gradation_iterations = 0;
    if (k.gradation < min_gradation) k.gradation = min_gradation;
}

void constant_size_without_gradation(tvw *w)
{
    const tvs_env &t = w->tvsenv;
    if (t.hphy_flag != hphy_constant || t.hgeo_flag != 0 || w->tvs_glo.import_input ||
        t.gradation_iterations != 0 || w->use_volume_proximity)
        return;
    if (w->env.verb >= verb_banner) tvw_send(w, 0, "constant size mesh => no gradation\n");
    w->env.gradation = no_gradation;
}

void bound_aspect_ratio(tvw *w)
{
    double &ratio = w->tvsenv.aspect_ratio;
    if (ratio > 1.0) ratio = 1.0 / ratio;
}

}  // namespace

void tvs_init(tvw *w)
{
    banner(w, "\n-------- tvs_init - ");
    seed_random_sequence(w);
    init_echantil(w);
    if (w->err.status) return;
    clear_model_data(w);
    if (w->err.status) return;
    allocate_stacks(w);
    if (w->err.status) return;
    alloc_domain_mesher_arrays(w);
    if (w->err.status) return;
    clear_mesher_inputs(w);
    normalise_gradation(w);
    constant_size_without_gradation(w);
    bound_aspect_ratio(w);
}

void tvs_free(tvw *w)
{
    if (!w) return;
    banner(w, "\n-------- tvs_free - ");
    if (w->env.verb >= verb_begin_end) tvw_send(w, 0, "tvs_free: begin\n");
    tvw_tvs_glo &g = w->tvs_glo;
    free_tables_and_grids(g);
    if (g.TSMO)
        for (int32_t is = 1; is <= g.ns; ++is) tsmo_patch_free(w, &g.TSMO[is]);
    free_patch_array(w, g.BACKTC2D, g.ns);
    free_patch_array(w, g.TC2D, g.ns);
    tsmo_patch_free(w, &g.BACKC3D);
    tsmo_patch_free(w, &g.C3D);
    g.ns = 0;
    release(g.echantil);
    g.echantil_count = 0;
    free_stacks(g);
    free_domain_mesher_arrays(w);
    free_imported_curves(g);
    if (w->env.verb >= verb_begin_end) tvw_send(w, 0, "tvs_free: end\n");
}
