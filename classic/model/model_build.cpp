/*
 * Runs a fixed table of steps over one shared workspace, turning sampled patch curves into a
 * topology with compact curve and point numbers. Control passes from step to step in
 * init_mesh_cont, which stops as soon as one leaves a nonzero status in w->err; the steps return
 * nothing, so that record is their way to report failure. The steps that rebuild points and curve
 * identities form a smaller table of their own, because given point numbers are noted before them
 * and put back after them. Order matters: sampling comes before the topology steps, and
 * renumbering before check_tsmo, which rejects numbers outside 1..ncglo and 1..npglo. Patches and
 * their curves are indexed from 1.
 */
#include "classic/model/model_build.h"

#include <cstddef>
#include <cstdio>

#include "classic/debug/model_listings.h"
#include "classic/model/boundary_cleaning.h"
#include "classic/model/curve_identity.h"
#include "classic/model/curve_setup.h"
#include "classic/model/import_curves.h"
#include "classic/model/model_check.h"
#include "classic/model/point_refs.h"
#include "classic/model/renumber.h"
#include "classic/model/curve_pairing.h"
#include "classic/model/merge_curves.h"
#include "classic/model/skeleton.h"
#include "classic/model/topo_collapse.h"
#include "classic/model/topo_free_curves.h"
#include "classic/model/topo_points.h"
#include "classic/model/topo_given_points.h"
#include "classic/model/topo_project.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

// Thresholds for env.verb: a message goes out when verb is at least its level, so 70 also brings
// the messages of 10 and 30.
constexpr int32_t verb_steps = 10;    // step names and counts
constexpr int32_t verb_files = 30;    // files opened
constexpr int32_t verb_listing = 70;  // numbering listings and one line per curve
constexpr int32_t hgeo_aniso = 10;    // hgeo_flag from which the geometric sizes are anisotropic
constexpr int32_t hgeo_iso = 1;

// Switch values.
constexpr int32_t topo_points_last = 5;
constexpr int32_t topo_project_curves = 1;
constexpr int32_t topo_project_ends = 5;
constexpr int32_t topo_curves_identify = 1;
constexpr int32_t topo_curves_distinct = 2;
constexpr int32_t topo_curves_middles = 3;
constexpr int32_t topo_curves_free = 4;
constexpr int32_t topo_collapse_on = 1;
constexpr int32_t intermedfile_on = 1;

bool failed(const tvw *w) { return w->err.status != 0; }

void say(tvw *w, int32_t level, const char *text)
{
    if (w->env.verb >= level) tvw_send(w, 0, text);
}

// Releases what the curve holds, not the record itself, which stays in its patch's TC array. Both
// sampling passes call this on the same curve, so the pointer and the count are reset together to
// keep nsub from describing a released block.
void free_curve(tsmo_curve &c)
{
    tsmo_curve_free(&c);
    norvane_free(c.subcurves);
    c.subcurves = nullptr;
    c.nsub = 0;
}

// ---- steps -----------------------------------------------------------------------

void numbering_listing(tvw *w)
{
    if (w->env.verb >= verb_listing) tvs_numbering_listing(w);
}

void given_numbers_listing(tvw *w)
{
    if (w->env.verb < verb_listing) return;
    tvw_send(w, 0, "\n------------------ GIVEN NUMBERS ------------------\n");
    tvs_numbering_listing(w);
}

void compressed_numbers_listing(tvw *w)
{
    if (w->env.verb < verb_listing) return;
    tvw_send(w, 0, "\n--------------- COMPRESSED NUMBERS ----------------\n");
    tvs_numbering_listing(w);
}

// Gives each curve a first sampling ahead of the first boxes_and_settings step. fine_sampling
// later drops these samples curve by curve, so nothing should keep a pointer to them beyond that
// step.
void coarse_sampling(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    say(w, verb_steps, "Create TSMO - coarse discretization\n");
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &S = g.TSMO[is];
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            tsmo_curve &c = S.TC[ic];
            if (w->env.verb >= verb_listing)
                tvw_sendf(w, 0, "- surface %d/%d curve %d/%d igloccad %d iglope %d %d\n", is, g.ns, ic, S.nc,
                          c.igloccad, c.refp1, c.refp2);
            free_curve(c);
            create_smo_coarse(w, is, ic);
            if (failed(w)) return;
        }
    }
}

// Runs twice in the build, after the coarse sampling and again after the topology is final. The
// title is sent only once compute_bb has succeeded; a status left by compute_env is picked up by
// the loop in init_mesh_cont.
void boxes_and_settings(tvw *w, const char *title)
{
    compute_bb(w);
    if (failed(w)) return;
    say(w, verb_steps, title);
    compute_env(w);
}

// A nonzero result from the support vertex query means the host's edge has supplied the curve, and
// the sampling is skipped for it. The old samples are released before the query, since either path
// fills the curve anew.
void fine_sampling(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    say(w, verb_steps, "Create TSMO - fine discretization\n");
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &S = g.TSMO[is];
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            if (w->env.verb >= verb_listing) tvw_sendf(w, 0, "- surface %d/%d curve %d/%d\n", is, g.ns, ic, S.nc);
            tsmo_curve &c = S.TC[ic];
            free_curve(c);
            // the curve's CAD edge is the face's edge at its position iccad
            if (tarnel_get_edge_support_vertices(w, S.refs, c.iccad, &c)) continue;
            create_smo_fine(w, is, ic);
            if (failed(w)) return;
            // Written back only after a successful sampling, so that a failed curve leaves nothing
            // on the CAD edge. A later curve lying on the same edge can then take these vertices
            // instead of being sampled by itself.
            tarnel_set_edge_support_vertices(w, S.refs, c.iccad, &c);
        }
    }
}

// Setting 0 leaves the points as they are, and 1 and 2 go to the same routine. A value outside
// 0..5, negative ones included, sets a data error that ends the build.
void end_point_merging(tvw *w)
{
    const int32_t value = w->tvsenv.topo_points;
    if (w->env.verb >= verb_steps) tvw_sendf(w, 0, "topo_points %d\n", value);
    if (value == 0) return;
    if (value == 1 || value == 2) {
        topo_points_1(w);
        return;
    }
    if (value == 3) {
        topo_points_3(w);
        return;
    }
    if (value == 4) {
        topo_points_4(w);
        return;
    }
    if (value == topo_points_last) {
        topo_points_5(w);
        return;
    }
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "init_mesh_cont: topo_points = %d\n", value);
}

// A null services pointer counts as not periodic. With periodicity the merge is skipped whatever
// merge_curves says.
void curve_merging(tvw *w)
{
    const bool periodic = w->services && w->services->has_periodicity;
    if (!periodic && w->tvsenv.merge_curves != 0) topo_merge_curves(w);
}

// The accepted values are not contiguous: 0, 1 and 5 pass, while 2 to 4 end in the data error like
// any other number.
void projection(tvw *w)
{
    const int32_t value = w->tvsenv.topo_project;
    if (w->env.verb >= verb_steps) tvw_sendf(w, 0, "topo_project %d\n", value);
    if (value == 0) return;
    if (value == topo_project_curves) {
        topo_project_1(w);
        return;
    }
    if (value == topo_project_ends) {
        topo_project_5(w);
        return;
    }
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "init_mesh_cont: topo_project = %d\n", value);
}

// Writes with second argument 0, after the projections and before the curve identification;
// imported_model_files writes with 1 once the user curves are in.
void sampled_curve_files(tvw *w)
{
    if (w->tvsenv.intermedfile == intermedfile_on) write_model_files(w, 0);
}

void imported_model_files(tvw *w)
{
    if (w->tvsenv.intermedfile == intermedfile_on) write_model_files(w, 1);
}

// Every patch curve a global curve of its own, numbered in patch and curve order.
void distinct_curves(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t next = 0;
    // The counter runs on across patches: with 4 curves on patch 1 and 3 on patch 2, refc becomes
    // 1 to 4 and then 5 to 7. Two patches therefore share no curve number afterwards, even along a
    // common edge.
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) g.TSMO[is].TC[ic].refc = ++next;
}

// Setting 0 keeps each refc as it stands; the other accepted values, 1 to 4, select how the global
// curve numbers are assigned.
void curve_identification(tvw *w)
{
    const int32_t value = w->tvsenv.topo_curves;
    if (w->env.verb >= verb_steps) tvw_sendf(w, 0, "topo_curves %d\n", value);
    if (value == 0) return;
    if (value == topo_curves_identify) {
        topo_curves_1(w);
        return;
    }
    if (value == topo_curves_distinct) {
        distinct_curves(w);
        return;
    }
    if (value == topo_curves_middles) {
        topo_curves_3(w);
        return;
    }
    if (value == topo_curves_free) {
        topo_curves_4(w);
        return;
    }
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "init_mesh_cont: topo_curves = %d\n", value);
}

// The point steps and the projections, with the given point numbers taken
// back afterwards where the rebuilt points lie on given ones.
void rebuilt_points(tvw *w)
{
    // Decided once, before the steps run, so that noting and restoring go together.
    const bool renumbered = w->tvsenv.topo_points != 0 || w->tvsenv.topo_project != 0;
    given_points given;
    if (renumbered) note_given_points(w, &given);
    static void (*const steps[])(tvw *) = {end_point_merging, curve_merging, projection, sampled_curve_files,
                                           curve_identification};
    for (auto s : steps) {
        // Leaves the loop rather than the function, because the noted points still have to be
        // released below.
        if (failed(w)) break;
        s(w);
    }
    if (renumbered && !failed(w)) restore_given_points(w, &given);
    // Reached on success, on failure and when nothing was noted, so a freshly constructed
    // given_points must be acceptable to the release.
    release_given_points(&given);
}

void skeleton(tvw *w)
{
    if (w->tvsenv.skeleton[0] == '\0') {
        say(w, verb_steps, "skeleton 0\n");
        return;
    }
    // Joins prefix and skeleton name into w->fname, which the messages and the open below then
    // use.
    if (tvw_format_fname(w, source_file, __LINE__, "%s%s", w->prefix, w->tvsenv.skeleton) != 0) return;
    if (w->env.verb >= verb_steps) tvw_sendf(w, 0, "skeleton %s\n", w->fname);
    if (w->env.verb >= verb_files) tvw_sendf(w, 0, "open %s (mode %s)\n", w->fname, "r");
    FILE *file = std::fopen(w->fname, "r");
    if (!file) {
        tvw_set_fopen_error(w, source_file, __LINE__, w->fname, "r");
        return;
    }
    sk s{};
    read_skeleton(w, file, &s);
    std::fclose(file);
    // The file is already closed here on both paths. A failed read may leave s partly filled, so
    // it is cleared before leaving.
    if (failed(w)) {
        clear_sk(&s);
        return;
    }
    modify_tsmo_using_skeleton(w, &s);
}

// The maxima were first set before the point and curve steps; they are taken again here because
// those steps and the skeleton can change the numbers. A maximum of 0 means no curve or no point
// carries a number, and the build cannot go on.
void topology_maxima(tvw *w)
{
    set_topo_max(w);
    const tvw_tvs_glo &g = w->tvs_glo;
    if (g.topo_iglocmax == 0 || g.topo_iglopemax == 0)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "topology is not defined: topo_iglocmax %d topo_iglopemax %d\n", g.topo_iglocmax,
                      g.topo_iglopemax);
}

void point_references(tvw *w)
{
    for (int32_t is = 1; is <= w->tvs_glo.ns && !failed(w); ++is) set_ref2dpe(w, is);
}

void boundary_cleaning(tvw *w)
{
    if (w->tvsenv.clean_boundary == 0) return;
    const int32_t ns = w->tvs_glo.ns;
    if (w->env.verb >= verb_steps) tvw_sendf(w, 0, "clean_boundary: %d patches\n", ns);
    for (int32_t is = 1; is <= ns; ++is) {
        // Preset to success; a zero left by clean_boundary sends the patch to
        // clean_boundary_single. The status is tested first, so the second routine does not run
        // after an error.
        int32_t ok = 1;
        clean_boundary(w, is, &ok);
        if (failed(w)) return;
        if (!ok) clean_boundary_single(w, is);
        if (failed(w)) return;
    }
}

void null_patches(tvw *w)
{
    find_null_patches(w);
    const int32_t count = w->mesh_statistics.number_of_null_patches;
    if (w->env.verb < verb_steps) return;
    if (count > 0)
        tvw_sendf(w, 0, "Eliminated null patches: %d\n", count);
    else
        tvw_send(w, 0, "No null patch\n");
}

// The patch count was positive when the build began, but the null patch step has run since, so it
// is tested again before curves are inserted.
void import_user_entities(tvw *w)
{
    if (w->tvs_glo.ns == 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "init_mesh_cont: no surface must be meshed\n");
        return;
    }
    if (w->tvs_glo.import_input) insert_tsmo_curves(w);
}

void renumbering(tvw *w)
{
    say(w, verb_steps, "\nRenumber curves and points\n");
    RenumTV(w);
}

// A flag of 10 or more is lowered to 1 while set_point_sizes runs and then put back. For example
// 12 becomes 1, returns to 12, and set_backmaps follows; a flag of 5 stays 5 throughout and ends
// without back maps.
void point_sizes(tvw *w)
{
    tvs_env &t = w->tvsenv;
    const int32_t hgeo_flag = t.hgeo_flag;
    if (hgeo_flag >= hgeo_aniso) t.hgeo_flag = hgeo_iso;
    tvw_tvs_glo &g = w->tvs_glo;
    norvane_free(g.carte_extrem);
    // One entry more than there are points, so that compact numbers 1..npglo index the array
    // directly: 200 points take 201 doubles. The addition is done in 64 bits.
    const long long count = static_cast<long long>(g.npglo) + 1;
    g.carte_extrem = static_cast<double *>(norvane_calloc(static_cast<size_t>(count), sizeof(double)));
    if (!g.carte_extrem) {
        // The lowered flag must not outlive this function, so the failure path restores it too.
        t.hgeo_flag = hgeo_flag;
        tvw_set_malloc_error(w, source_file, __LINE__, "tvw->tvs_glo.carte_extrem", count);
        return;
    }
    set_point_sizes(w);
    t.hgeo_flag = hgeo_flag;
    if (failed(w) || hgeo_flag < hgeo_aniso) return;
    set_backmaps(w);
}

}  // namespace

void init_mesh_cont(tvw *w)
{
    if (w->tvs_glo.ns <= 0 || !w->tvs_glo.TSMO) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "init_mesh_cont: no surface must be meshed\n");
        return;
    }
    using step = void (*)(tvw *);
    // The position in this table is what guarantees each step its input. Lambdas without captures
    // convert to plain function pointers, which lets steps with a condition or an extra argument
    // sit beside the others.
    static const step steps[] = {
        numbering_listing,
        tsmo_curve_setup,
        coarse_sampling,
        [](tvw *v) { boxes_and_settings(v, "\nCoarse bounding box 3D:\n"); },
        fine_sampling,
        [](tvw *v) { set_topo_max(v); },
        rebuilt_points,
        skeleton,
        topology_maxima,
        point_references,
        boundary_cleaning,
        [](tvw *v) {
            if (v->tvsenv.topo_collapse == topo_collapse_on) topo_collapse(v);
        },
        null_patches,
        import_user_entities,
        imported_model_files,
        given_numbers_listing,
        renumbering,
        compressed_numbers_listing,
        set_cycles,
        check_tsmo,
        set_curve_lists,
        [](tvw *v) { boxes_and_settings(v, "\nFine bounding box 3D:\n"); },
        set_curve_directions,
        point_sizes,
    };
    for (step s : steps) {
        s(w);
        if (failed(w)) return;
    }
}
