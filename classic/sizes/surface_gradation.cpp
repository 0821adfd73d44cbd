// Surface gradation of the isotropic background map.
#include <cmath>

#include "classic/sizes/background.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "classicmodel/gradate_generic.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

namespace {

// Limits how fast sizes grow along the edges of the background patch meshes, changing backmap in
// place. gradate_surf first lets the line mesher impose its curve sizes, then gathers the mesh
// edges in the shared edge stack, measures them and hands both to gradate_generic. The edge stack
// lives in the workspace, so it must be filled before the lengths are computed and released on
// every path after it is set up.
const char *const source_file = "tavor_m";
constexpr int32_t verb_stage = 10;
// Room requested for edges: 1000 vertices ask for 6 * 1000 + 100 = 6100.
constexpr int32_t edges_per_vertex = 6;
constexpr int32_t edge_margin = 100;
constexpr int32_t curve_transfer_failed = 97;

}  // namespace

double tvs_vertex_distance(const tvw *w, int32_t a, int32_t b)
{
    // Vertices count from 1 with no spare entry, so vertex 1 starts at offset 0.
    const double *p = w->tvs_glo.vertices_xyz + 3 * (a - 1), *q = w->tvs_glo.vertices_xyz + 3 * (b - 1);
    const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double *tvs_edge_lengths(tvw *w, const char *field)
{
    const tvw_share_glo &s = w->share_glo;
    double *L = static_cast<double *>(norvane_calloc(static_cast<size_t>(s.count) + 1, sizeof(double)));
    if (!L) {
        tvw_set_malloc_error(w, source_file, __LINE__, field, static_cast<long long>(s.count) + 1);
        return nullptr;
    }
    // L[e] follows the order of the edge stack, so the array is valid only while the stack stays
    // unchanged.
    for (int32_t e = 1; e <= s.count; ++e)
        L[e] = tvs_vertex_distance(w, s.list[3 * (e - 1) + 1], s.list[3 * (e - 1) + 2]);
    return L;
}

int tvs_impose_line_sizes(tvw *w, bool aniso)
{
    const tvs_services *s = w->services;
    // Having nothing to impose counts as success, so callers carry on with the sizes they have.
    if (!s || s->use_deprecated_lineic_mesher) return 0;
    if (aniso && s->free_wire_count == 0) return 0;
    int (*f)(void *, tvw *) = aniso ? s->impose_curve_sizes_aniso : s->impose_curve_sizes;
    if (!f) {
        tvw_set_error(w, source_file, __LINE__, 1, "%s: missing service\n",
                      aniso ? "tarnel_impose_curve_sizes_aniso" : "tarnel_impose_curve_sizes");
        return -1;
    }
    return f(s->line_user, w);
}

void gradate_surf(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->env.verb >= verb_stage) tvw_sendf(w, 0, "gradate_surf: gradation %g\n", w->env.gradation);
    if (w->tvsenv.gradation_iterations == 0) return;
    if (tvs_impose_line_sizes(w, false) != 0) {
        // Code 97 is set only if the service recorded nothing itself, which keeps the more precise
        // error, such as a missing service.
        if (w->err.status == 0)
            tvw_set_error(w, source_file, __LINE__, curve_transfer_failed,
                          "gradate_surf: tarnel_impose_curve_sizes failed\n");
        return;
    }
    const int32_t NP = g.maxps;
    // The map must hold one size per background vertex, since edge vertex numbers index it
    // directly.
    if (NP != w->sizes.backmap_count || !g.backmap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "number of points in mesh different from sizemap: %d != %d\n", NP, w->sizes.backmap_count);
        return;
    }
    if (share_glo_init(w, NP, edges_per_vertex * NP + edge_margin) != 0) return;
    tvs_background_edges(w, true, source_file, "gradate_surf: unknown element '%s'\n",
                         [w](int32_t a, int32_t b) { stock_a(w, a, b); });
    // The edge walk returns no status; an unknown element shows only in the error record.
    if (w->err.status) {
        share_glo_free(w);
        return;
    }
    if (w->env.verb >= verb_stage) tvw_sendf(w, 0, "gradate_surf: %d edges\n", w->share_glo.count);
    if (w->share_glo.count == 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "gradate_surf: no edge\n");
        share_glo_free(w);
        return;
    }
    double *L = tvs_edge_lengths(w, "gradate_surf.L");
    // A failed allocation skips the gradation, its error already recorded, and still reaches the
    // release of the stack.
    if (L) gradate_generic(w, g.backmap, g.backflags, NP, L);
    norvane_free(L);
    share_glo_free(w);
}
