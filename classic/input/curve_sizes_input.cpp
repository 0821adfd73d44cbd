// The sizes that the classic line mesher reads on the classic road: the size
// integrals along the face edges, the sizes along the wires, the joint edge
// groups of periodic edges, and the wire end sizes imposed on the graded
// background map.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "classic/input/classic_input.h"
#include "classic/input/input_common.h"
#include "classic/sizes/size_maps.h"
#include "classicmodel/classic_tables.h"
#include "classicmodel/kvshare.h"
#include "common/hash.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/sizemap.h"
#include "norvane/status.h"

namespace {

const char *const source_file = "tarnel_session";

constexpr int OK = NORVANE_STATUS_OK;
constexpr int FAILED = NORVANE_STATUS_ERROR;
constexpr int NOMEM = NORVANE_STATUS_NOMEM;
// Stands for "no constraint": since sizes are combined by taking the smaller one, any real size
// wins against it.
constexpr double undefined_size = 1e38;
constexpr int32_t verb_curves = 70;           // "curve %d/%d" lines
constexpr int32_t aniso_geometric_flag = 10;  // `hgeo_flag` from which the end sizes come from BACKC3D
constexpr int32_t aniso_record = 10;          // doubles per vertex of `backmap_aniso`
constexpr int32_t aniso_first_size = 8;       // the two sizes of a record that the wire ends lower
constexpr int32_t aniso_second_size = 9;
constexpr int32_t gradation_rounds = 2;
constexpr int32_t curve_table_buckets = 10;
constexpr int32_t curve_table_value_buckets = 3;

classic_tables *tables_of(const tvw *w) { return w && w->services ? w->services->tables : nullptr; }

// Allocates at least one element, so null means a failed allocation and not an empty request.
template <typename T>
T *zeroed(long long count)
{
    return static_cast<T *>(norvane_calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(T)));
}

// An entry registered without a function is treated like a missing one, which leaves the callers a
// single pointer to test.
const tarnel_sizemap_callback *callback_of(const tvw *w, int32_t kind)
{
    const tarnel_sizemap_callback *c = classic_tables_sizemap_callback(tables_of(w), kind);
    return c && c->function ? c : nullptr;
}

// ---- Periodic curve tables ------------------------------------------------------

int fill_curve_tables(classic_tables *T, dcm_curve_tables *tables)
{
    multimap *classes = T->edge_classes;
    for (int32_t r = 1; classes && r <= classes->keys->count; ++r) {
        const int32_t key = classes->keys->keys[r];
        for (int32_t i = 1; i <= multimap_count(classes, r); ++i) {
            int32_t *number = nullptr, id = 0;
            multimap_get(classes, r, i, &number);
            if (!number || !int_map_find(T->edge_id_map, *number, &id)) return FAILED;
            if (!multimap_insert(tables->curves, &key, &id)) return NOMEM;
        }
    }
    const pair_map *orient = T->orient_per;
    // Entries count from 1, entry e keeping its two edge numbers at 2e and 2e + 1 and its
    // orientation at values[e].
    for (int32_t e = 1; orient && e <= orient->table->count; ++e) {
        const int32_t a = orient->table->pairs[2 * e], b = orient->table->pairs[2 * e + 1];
        int32_t ids[2] = {0, 0};
        if (!int_map_find(T->edge_id_map, a, &ids[0]) || !int_map_find(T->edge_id_map, b, &ids[1])) return FAILED;
        if (!pair_map_set(tables->pairs, ids, orient->values[e])) return NOMEM;
    }
    return OK;
}

// The orientation of `id` against the class reference `ref`: the stored
// value of either ordered pair, else -1.
int32_t pair_orientation(pair_map *pairs, int32_t ref, int32_t id)
{
    const int32_t forward[2] = {ref, id}, backward[2] = {id, ref};
    const int32_t *v = pair_map_find(pairs, forward);
    // A relative orientation is the same seen from either edge, so the reversed pair can answer
    // without a change of sign.
    if (!v) v = pair_map_find(pairs, backward);
    return v ? *v : -1;
}

// Finds the face edge at which an id was first used. Rows and items of the multimap count from 1,
// but the stored face and edge indices count from 0, hence the bounds tests from 0 up to, not
// including, the counts.
dcm_face_edge *first_use_face_edge(dcm_context *context, int32_t id)
{
    const int32_t row = key_index_find(context->edge_uses->keys, &id);
    int32_t *use = nullptr;
    if (row < 1 || !pair_multimap_get(context->edge_uses, row, 1, &use) || !use) return nullptr;
    if (use[0] < 0 || use[0] >= context->face_count) return nullptr;
    dcm_face &face = context->faces[use[0]];
    if (use[1] < 0 || use[1] >= face.edge_count || !face.edges) return nullptr;
    return &face.edges[use[1]];
}

// The edge groups of the CAD edges of one class joined into one group,
// measured from the reference's start.
int join_class_groups(dcm_context *context, const multimap *curves, int32_t row)
{
    const int32_t n = multimap_count(curves, row);
    int32_t total = 0;
    int32_t *ref = nullptr;
    multimap_get(curves, row, 1, &ref);
    if (!ref) return FAILED;
    for (int32_t i = 1; i <= n; ++i) {
        int32_t *id = nullptr;
        multimap_get(curves, row, i, &id);
        const dcm_face_edge *F = id ? first_use_face_edge(context, *id) : nullptr;
        if (!F || !F->first_segment) return FAILED;
        // A segment without a group stands for itself. A class of one edge with a group of 2 and
        // one ungrouped edge gives a total of 3.
        total += F->first_segment->group ? F->first_segment->group_count : 1;
    }
    auto *joint = zeroed<dcm_segment *>(total);
    if (!joint) return NOMEM;
    int32_t count = 0;
    for (int32_t i = 1; i <= n; ++i) {
        int32_t *id = nullptr;
        multimap_get(curves, row, i, &id);
        const int32_t o = i == 1 ? 1 : pair_orientation(context->curve_tables->pairs, *ref, *id);
        dcm_segment *first = first_use_face_edge(context, *id)->first_segment;
        dcm_segment **group = first->group;
        const int32_t members = group ? first->group_count : 1;
        for (int32_t k = 0; k < members; ++k) {
            dcm_segment *member = group ? group[k] : first;
            if (!member) continue;
            // Combines the member's orientation on its own edge with that edge's orientation
            // against the reference: a member of -1 on an edge of -1 runs along the reference and
            // gets 1.
            member->direction = member->orientation * o;
            joint[count++] = member;
        }
        // The old array is about to be freed, so the members just moved must stop pointing at it
        // first.
        for (int32_t k = 0; k < count; ++k)
            if (joint[k]->group == group) joint[k]->group = nullptr;
        norvane_free(group);
    }
    // All members now share one array, so it may be freed only once, after their pointers to it
    // are cleared, as is done for the old groups above. The count can stay below the capacity
    // because null members were skipped.
    for (int32_t k = 0; k < count; ++k) {
        joint[k]->group = joint;
        joint[k]->group_count = count;
        joint[k]->group_capacity = total;
    }
    // Without members nobody points at the array, so it has no owner and is released here.
    if (count == 0) norvane_free(joint);
    return OK;
}

// ---- Wire sizes ----------------------------------------------------------------

double clamp_to_geometric_bounds(const tvw *w, double h)
{
    const double lo = w->tvsenv.hgeomin, hi = w->tvsenv.hgeomax;
    if (lo > 0.0 && h < lo) h = lo;
    if (hi > 0.0 && h > hi) h = hi;
    return h;
}

// The physical size of a wire point by `hphy_flag`.
int physical_wire_size(tvw *w, const dcm_wire &wire, double t, double *h)
{
    switch (w->tvsenv.hphy_flag) {
        case 0: *h = undefined_size; return OK;
        case 1: *h = w->tvsenv.hphydef; return OK;
        case 2: {
            *h = undefined_size;
            const tarnel_sizemap_callback *c = callback_of(w, NORVANE_SIZEMAP_ISO_CAD_EDGE);
            if (!c) return OK;
            // A negative start value lets an answer the host did not write be told from a real
            // size; only positive answers are taken over.
            double s = -1.0;
            const int status =
                reinterpret_cast<norvane_sizemap_iso_cad_edge_function>(c->function)(wire.id, t, &s, c->user_data);
            // A failing edge function ends the sizing of the wire, unlike the point function
            // below, whose failure only leaves the size unchanged.
            if (status != OK) return status;
            if (s > 0.0) *h = s;
            return OK;
        }
        default:
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_hphyc: hphy_flag %d\n", w->tvsenv.hphy_flag);
            return FAILED;
    }
}

// The host's point size at a wire end, when it is positive and not larger.
void point_size_at_end(const tvw *w, int32_t point_id, double *size)
{
    const tarnel_sizemap_callback *c = callback_of(w, NORVANE_SIZEMAP_ISO_CAD_POINT);
    if (!c) return;
    double s = -1.0;
    const int status = reinterpret_cast<norvane_sizemap_iso_cad_point_function>(c->function)(point_id, &s, c->user_data);
    if (status == OK && s > 0.0 && s <= *size) *size = s;
}

// The vertex number of CAD point `id` for the background map: 0 when it has
// none, -1 when the classic core mesher does not keep it (a map of the kept
// vertices that the mesher left empty keeps them all).
int32_t background_vertex(const tvw *w, int32_t id)
{
    classic_tables *T = tables_of(w);
    int32_t v = 0;
    if (!T || !T->point_vertex_map || !int_map_find(T->point_vertex_map, id, &v)) return 0;
    int32_t kept = 0;
    // The map serves only as a membership test. The number returned is v, and the value found in
    // the map is dropped. FAILED is the negative result that callers test for.
    if (T->core_vertex_map && T->core_vertex_map->count > 0 && !int_map_find(T->core_vertex_map, v, &kept))
        return FAILED;
    return v;
}

// Visits the anisotropic background record of every uv vertex of CAD point
// `id` in a meshed background patch.
template <typename Visit>
void visit_aniso_records(tvw *w, int32_t id, Visit visit)
{
    classic_tables *T = tables_of(w);
    tvw_tvs_glo &g = w->tvs_glo;
    if (!T || !T->point_uv_vertex_map || !g.BACKTC2D) return;
    const int32_t row = key_index_find(T->point_uv_vertex_map->keys, &id);
    for (int32_t i = 1; row > 0 && i <= multimap_count(T->point_uv_vertex_map, row); ++i) {
        int32_t *use = nullptr;
        pair_multimap_get(T->point_uv_vertex_map, row, i, &use);
        if (!use || use[0] < 1 || use[0] > g.ns) continue;
        tsmo_patch &P = g.BACKTC2D[use[0]];
        if (P.status != 0 || !P.backmap_aniso || P.ms2d.np < 1) continue;
        const int32_t u = use[1];
        // Converts the face-local number into a vertex of the patch mesh: numbers up to nref2d
        // stay, higher ones move up by npb - nref2d. With nref2d = 4 and npb = 20, number 3 stays
        // 3 and number 6 becomes vertex 22.
        const int32_t vertex = u <= P.nref2d ? u : u + (P.npb - P.nref2d);
        if (vertex < 1 || vertex > P.ms2d.np) continue;
        // Records follow each other from vertex 1, so vertex 22 starts at double 210. The
        // multiplication is done in size_t to keep it from overflowing int32_t on large meshes.
        visit(P.backmap_aniso + static_cast<size_t>(aniso_record) * static_cast<size_t>(vertex - 1));
    }
}

// The background size at a wire end for the later runs.
int lower_to_background(tvw *w, int32_t id, double *size)
{
    const int32_t v = background_vertex(w, id);
    if (v < 0) return FAILED;
    if (v == 0) return OK;
    double b = 0.0;
    if (w->tvsenv.hgeo_flag < aniso_geometric_flag) {
        if (w->tvs_glo.backmap) b = w->tvs_glo.backmap[v];
    } else {
        bool found = false;
        visit_aniso_records(w, id, [&](double *record) {
            // The flag is needed because b starts at 0, which would otherwise beat every positive
            // size in the comparison.
            if (!found || record[aniso_first_size] < b) b = record[aniso_first_size];
            found = true;
        });
    }
    // Zero means that nothing was found, not a size of zero.
    if (b != 0.0 && b < *size) *size = b;
    return OK;
}

// The sizes of one wire at `count` parameters.
int wire_sizes(tvw *w, dcm_wire &wire, int32_t count, const double *t, bool later_run)
{
    geometric_size_record record{};
    const geometric_size_record *geometry = nullptr;
    const tarnel_sizemap_callback *c = callback_of(w, NORVANE_SIZEMAP_GEOMETRIC_CAD_EDGE);
    // If the record cannot be filled, geometry stays null and set_hgeoc_lines falls back on the
    // global chord factor.
    if (c && geometric_size_record_fill(&record, reinterpret_cast<norvane_sizemap_geometric_function>(c->function),
                                        c->user_data, wire.id) == OK)
        geometry = &record;
    // The old sizes go before anything can fail, so the wire does not keep sizes that belong to
    // another set of parameters. A wire without parameters ends with none.
    norvane_free(wire.sizes);
    wire.sizes = nullptr;
    wire.size_count = 0;
    if (count < 1) return OK;
    if (!t) return FAILED;
    wire.sizes = zeroed<double>(count);
    if (!wire.sizes) return NOMEM;
    wire.size_count = count;
    for (int32_t k = 0; k < count; ++k) {
        double physical = 0.0, geometric = 0.0;
        int status = physical_wire_size(w, wire, t[k], &physical);
        if (status == OK) status = set_hgeoc_lines(w, &wire, geometry, t[k], &geometric);
        if (status != OK) return status;
        // With one of the two undefined the other decides: 1e38 and 0.4 give 0.4.
        wire.sizes[k] = std::fmin(physical, geometric);
    }
    for (int end = 0; end < 2; ++end) {
        // With a single parameter both ends refer to the same entry, which then takes the limits
        // of both extremities.
        double &size = wire.sizes[end == 0 ? 0 : count - 1];
        point_size_at_end(w, wire.extremities[end], &size);
        // Applied after the point size, and only downwards: 0.5 lowered to 0.3 by the host stays
        // 0.3 under a background of 0.35.
        if (later_run && lower_to_background(w, wire.extremities[end], &size) != OK) return FAILED;
    }
    return OK;
}

// The two runs differ in where the wire is sampled, since chain points exist only once a run has
// been made. It stops at the first failure, and wires already handled keep their new sizes.
int all_wire_sizes(tvw *w, bool later_run)
{
    dcm_context *context = tvs_line_context(w);
    if (!context) return FAILED;
    for (int32_t k = 0; k < context->wire_count; ++k) {
        dcm_wire &wire = context->wires[k];
        const int status = later_run ? wire_sizes(w, wire, wire.point_count, wire.point_t, true)
                                     : wire_sizes(w, wire, wire.support_count, wire.support_t, false);
        if (status != OK) return status;
    }
    return OK;
}

// ---- Face edge sizes ---------------------------------------------------------------

// Replaces the size integral of F by `count` positions and integrals.
int replace_integral(dcm_face_edge &F, int32_t count, double **positions, double **integral)
{
    norvane_free(F.size_positions);
    norvane_free(F.size_integral);
    F.size_positions = zeroed<double>(count);
    F.size_integral = zeroed<double>(count);
    F.size_integral_count = 0;
    if (!F.size_positions || !F.size_integral) {
        norvane_free(F.size_positions);
        norvane_free(F.size_integral);
        F.size_positions = F.size_integral = nullptr;
        return NOMEM;
    }
    F.size_integral_count = count;
    *positions = F.size_positions;
    *integral = F.size_integral;
    return OK;
}

// The trapezoid step of the integral of 1/size; nothing across a size that
// is not positive.
double trapezoid_step(double ds, double h0, double h1)
{
    return h0 > 0.0 && h1 > 0.0 ? ds * (h0 + h1) / (2.0 * h0 * h1) : 0.0;
}

// Accumulates the integral of 1/size along the curve. Interior points get their size from
// set_hc_min, the two ends from the vertex sizes or, with the anisotropic flags, from the
// background curve. A curve of one point ends with a single zero entry.
int sizes_from_curve(tvw *w, int32_t igloc, int32_t is, const tsmo_curve &C, dcm_face_edge &F)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t n = C.np;
    if (n < 1 || !C.s3d || !C.t) return FAILED;
    double *positions = nullptr, *integral = nullptr;
    if (replace_integral(F, n, &positions, &integral) != OK) return NOMEM;
    const tsmo_curve *back = g.BACKC3D.TC && igloc <= g.BACKC3D.nc ? &g.BACKC3D.TC[igloc] : nullptr;
    const bool geometric_ends = w->tvsenv.hgeo_flag >= aniso_geometric_flag;
    // Here k is the index into the background curve's sizes, 1 for the start and 2 for the end. A
    // result of 0 means that no size is known, and the adjoining step then adds nothing.
    auto end_size = [&](int32_t vertex, int32_t k) {
        if (!geometric_ends) return g.carte_extrem && vertex >= 1 ? g.carte_extrem[vertex] : 0.0;
        return back && back->carte && back->np >= k ? back->carte[k] : 0.0;
    };
    double previous = end_size(C.refp1, 1);
    for (int32_t k = 2; k <= n; ++k) {
        double h = 0.0;
        if (k < n) {
            set_hc_min(w, igloc, C.t[k], &h, g.TSMO[is].nref2d + 1);
            // set_hc_min is judged by the error record alone, so this test has to follow the call
            // before h is used.
            if (w->err.status) return w->err.status == TVW_ERR_MEMORY ? NOMEM : FAILED;
        } else {
            h = end_size(C.refp2, 2);
        }
        // The curve's arrays count from 1 and these from 0; entry 0 of both keeps the zero from
        // the allocation.
        positions[k - 1] = C.s3d[k];
        // Positions 0, 1, 2 with sizes 0.5, 0.25, 0.5 give 0, 3, 6. The last entry is the length
        // of the curve measured in local sizes.
        integral[k - 1] = integral[k - 2] + trapezoid_step(C.s3d[k] - C.s3d[k - 1], previous, h);
        previous = h;
    }
    return OK;
}

// Gives 0 when there is no size, which the caller tests before it divides. Isotropic sizes are
// reached through the global vertex of the curve point, the others through the curve itself.
double back_curve_size(const tvw *w, const tsmo_curve &B, int32_t k)
{
    if (w->tvsenv.hgeo_flag < aniso_geometric_flag) {
        const int32_t v = B.iglopc ? B.iglopc[k] : 0;
        return w->tvs_glo.backmap && v >= 1 ? w->tvs_glo.backmap[v] : 0.0;
    }
    return B.carte ? B.carte[k] : 0.0;
}

// The counterpart of sizes_from_curve when a background exists: it takes positions and sizes from
// the background curve of the same number, ends included, so set_hc_min is not called. A curve
// number beyond the background's count is a failure.
int sizes_from_background(tvw *w, int32_t igloc, dcm_face_edge &F)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!g.BACKC3D.TC || igloc > g.BACKC3D.nc) return FAILED;
    const tsmo_curve &B = g.BACKC3D.TC[igloc];
    const int32_t n = B.np;
    if (n < 1 || !B.s3d) return FAILED;
    double *positions = nullptr, *integral = nullptr;
    if (replace_integral(F, n, &positions, &integral) != OK) return NOMEM;
    positions[0] = B.s3d[1];
    for (int32_t k = 2; k <= n; ++k) {
        positions[k - 1] = B.s3d[k];
        // a step touching a size that is not positive adds nothing, as
        // without background
        const double h0 = back_curve_size(w, B, k - 1), h1 = back_curve_size(w, B, k);
        const double step = h0 > 0.0 && h1 > 0.0 ? inverse_size_integral(w, h0, h1) : 0.0;
        integral[k - 1] = integral[k - 2] + (B.s3d[k] - B.s3d[k - 1]) * step;
    }
    return OK;
}

}  // namespace

// Starts over on each call: earlier tables are freed and new ones filled from the current classes.
// The holding record is created zeroed on first use and kept afterwards.
int tarnel_build_curve_tables(tvw *w)
{
    dcm_context *context = tvs_line_context(w);
    classic_tables *T = tables_of(w);
    if (!context || !T) return FAILED;
    if (!context->curve_tables && !(context->curve_tables = zeroed<dcm_curve_tables>(1))) return NOMEM;
    dcm_curve_tables *tables = context->curve_tables;
    multimap_free(tables->curves);
    pair_map_free(tables->pairs);
    tables->curves = multimap_new_sized(curve_table_buckets, curve_table_buckets, curve_table_value_buckets,
                                        curve_table_value_buckets);
    tables->pairs = pair_map_new(curve_table_buckets, curve_table_buckets);
    if (!tables->curves || !tables->pairs) return NOMEM;
    return fill_curve_tables(T, tables);
}

int tarnel_line_mesh_curve_tables(tvw *w)
{
    dcm_context *context = tvs_line_context(w);
    classic_tables *T = tables_of(w);
    if (!context || !T) return FAILED;
    // Tables of an earlier periodic model must not survive into a model without periodicity. Only
    // the two maps are dropped and nulled, and the record stays for later use.
    if (!T->has_periodicity) {
        if (context->curve_tables) {
            multimap_free(context->curve_tables->curves);
            pair_map_free(context->curve_tables->pairs);
            context->curve_tables->curves = nullptr;
            context->curve_tables->pairs = nullptr;
        }
        return OK;
    }
    // The joining below needs the segments and edge uses that dcm_classic_build creates, so this
    // function cannot run before it.
    if (!(context->options & DCM_BUILT) || !context->edge_uses) return FAILED;
    if (!context->curve_tables || !context->curve_tables->curves || !context->curve_tables->pairs) {
        const int status = tarnel_build_curve_tables(w);
        if (status != OK) return status;
    }
    const multimap *curves = context->curve_tables->curves;
    for (int32_t r = 1; r <= curves->keys->count; ++r) {
        // A class without curves has no reference edge, and joining it would be reported as a
        // failure.
        if (multimap_count(curves, r) < 1) continue;
        const int status = join_class_groups(context, curves, r);
        if (status != OK) return status;
    }
    return OK;
}

// Handles the face edges before the wires and stores the integral only on the face edge where a
// curve is first used, so other uses of that curve carry none from here.
int tarnel_set_curve_sizes(tvw *w)
{
    dcm_context *context = tvs_line_context(w);
    if (!context) return FAILED;
    const tvw_tvs_glo &g = w->tvs_glo;
    const bool background = w->tvsenv.background != 0;
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        if (w->tvsenv.verb >= verb_curves) tvw_sendf(w, 0, "curve %d/%d\n", igloc, g.ncglo);
        int32_t is = 0, ic = 0;
        if (!tvs_first_use(w, igloc, &is, &ic)) return FAILED;
        dcm_face_edge *F = tvs_line_face_edge(w, is, ic);
        if (!F) return FAILED;
        const int status = background ? sizes_from_background(w, igloc, *F)
                                      : sizes_from_curve(w, igloc, is, g.TSMO[is].TC[ic], *F);
        if (status != OK) return status;
    }
    if (context->wire_count < 1) return OK;
    // Without a background the wire sizes are left ungraded; the gradation below applies to runs
    // with one.
    if (!background) return set_hphyc_wires(w);
    // With a volume gradation the wires keep the sizes they already have, which the hooks at the
    // end can read and overwrite; computing them again would discard those values.
    if (w->sizes.volume_gradation <= 0.0) {
        const int status = set_hphyc_lines(w);
        if (status != OK) return status;
    }
    return tarnel_grade_wire_sizes(w);
}

int set_hphyc_wires(tvw *w) { return all_wire_sizes(w, false); }

int set_hphyc_lines(tvw *w) { return all_wire_sizes(w, true); }

// Turns the radius of curvature into a size: radius times the chord factor of the record, or
// lambdac without one, then limited by the record's bounds and last by the workspace's. A circle
// of radius 2 has curvature 0.5, and with lambdac = 0.3 and no active bound it gets 0.6.
int set_hgeoc_lines(tvw *w, dcm_wire *wire, const geometric_size_record *record, double t, double *size)
{
    const int32_t flag = w->tvsenv.hgeo_flag;
    if (flag == 0) {
        *size = undefined_size;
        return OK;
    }
    if (flag != 1 && flag != 2 && flag != 11) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_hgeoc: hgeo_flag=%d\n", flag);
        return FAILED;
    }
    double r = 0.0;
    // With flag 2 the curve is not evaluated and the radius stays 0, so only lower bounds can
    // raise the size above zero.
    if (flag != 2) {
        double xyz[3], d1[3], d2[3];
        if (!wire || norvane_cad_wire_curve(wire->wire, t, xyz, d1, d2) != OK) return FAILED;
        const double speed = std::sqrt(d1[0] * d1[0] + d1[1] * d1[1] + d1[2] * d1[2]);
        const double speed3 = speed * speed * speed;
        // The curvature is |d1 x d2| / |d1|^3 and has no value where the first derivative
        // vanishes.
        if (speed3 == 0.0) return FAILED;
        const double cross[3] = {d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2],
                                 d1[0] * d2[1] - d1[1] * d2[0]};
        // The lower limit on the curvature caps the radius on nearly straight parts. If the limit
        // is 0 as well, a straight part gets the undefined radius, which hgeomax can then bring
        // down.
        const double kappa = std::fmax(
            std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]) / speed3, w->sizes.kappamin);
        r = kappa > 0.0 ? 1.0 / kappa : undefined_size;
    }
    double h = 0.0;
    if (!record) {
        h = r * w->sizes.lambdac;
    } else {
        h = r * record->chord_factor;
        // A size raised to min_size is not compared with max_size any more; the second test only
        // sees sizes that the first left alone.
        if (record->min_size > 0.0 && record->min_size > h)
            h = record->min_size;
        else if (record->max_size > 0.0 && record->max_size < h)
            h = record->max_size;
    }
    *size = clamp_to_geometric_bounds(w, h);
    return OK;
}

// One round is not enough because unifying the shared ends can change an end size after its wire
// was graded; the second round carries that change along the wires.
int tarnel_grade_wire_sizes(tvw *w)
{
    dcm_context *context = tvs_line_context(w);
    if (!context) return FAILED;
    for (int32_t round = 0; round < gradation_rounds; ++round) {
        for (int32_t k = 0; k < context->wire_count; ++k) {
            const int status = dcm_gradate_wire(&context->wires[k], w->tvsenv.gradation);
            if (status != OK) return status;
        }
        const int status = dcm_unify_wire_end_sizes(context);
        if (status != OK) return status;
    }
    return OK;
}

// Only lowers values, so where several wires meet the smallest end size remains whatever the order
// of the wires. Wires without sizes are passed over, and an end at a vertex the mesher does not
// keep fails the whole step.
int tarnel_impose_curve_sizes(tvw *w)
{
    dcm_context *context = tvs_line_context(w);
    if (!context) return FAILED;
    double *backmap = w->tvs_glo.backmap;
    for (int32_t k = 0; k < context->wire_count; ++k) {
        const dcm_wire &wire = context->wires[k];
        if (wire.size_count < 1 || !wire.sizes) continue;
        for (int end = 0; end < 2; ++end) {
            const int32_t v = background_vertex(w, wire.extremities[end]);
            if (v < 0) return FAILED;
            // The sizes follow the wire from its first extremity to its second, so the first and
            // last entries belong to extremities 0 and 1.
            const double e = wire.sizes[end == 0 ? 0 : wire.size_count - 1];
            if (v > 0 && backmap && backmap[v] > e) backmap[v] = e;
        }
    }
    return OK;
}

int tarnel_impose_curve_sizes_aniso(tvw *w)
{
    dcm_context *context = tvs_line_context(w);
    if (!context) return FAILED;
    for (int32_t k = 0; k < context->wire_count; ++k) {
        const dcm_wire &wire = context->wires[k];
        if (wire.size_count < 1 || !wire.sizes) continue;
        for (int end = 0; end < 2; ++end) {
            const int32_t v = background_vertex(w, wire.extremities[end]);
            if (v < 0) return FAILED;
            if (v == 0) continue;
            const double e = wire.sizes[end == 0 ? 0 : wire.size_count - 1];
            // Both sizes are capped separately: with an end size of 0.5, a record of 0.8 and 0.2
            // becomes 0.5 and 0.2. The other eight doubles are not touched.
            visit_aniso_records(w, wire.extremities[end], [&](double *record) {
                record[aniso_first_size] = std::fmin(record[aniso_first_size], e);
                record[aniso_second_size] = std::fmin(record[aniso_second_size], e);
            });
        }
    }
    return OK;
}

namespace {

// The user pointer goes unused in these four because the workspace is passed as an argument; the
// wire hooks below receive it only through that pointer.
int impose_hook(void *, tvw *w) { return tarnel_impose_curve_sizes(w); }
int impose_aniso_hook(void *, tvw *w) { return tarnel_impose_curve_sizes_aniso(w); }
int lines_hook(void *, tvw *w) { return set_hphyc_lines(w); }
int import_hook(void *, tvw *w, int32_t is, int32_t ic) { return tarnel_import_edge_discretization(w, is, ic); }

// The free wires of the volume gradation, wire k (from 1) being wire k - 1
// of the line mesher context and point j (from 1) its j-th chain point.
dcm_wire *hook_wire(void *user, int32_t wire)
{
    dcm_context *context = tvs_line_context(static_cast<tvw *>(user));
    return context && wire >= 1 && wire <= context->wire_count ? &context->wires[wire - 1] : nullptr;
}

int32_t wire_point_count_hook(void *user, int32_t wire)
{
    const dcm_wire *W = hook_wire(user, wire);
    return W ? W->point_count : 0;
}

// Fails unless the wire has a size for chain point j, so the sizes must have been taken at the
// chain points, or at no fewer positions, before this is called.
int wire_point_hook(void *user, int32_t wire, int32_t j, double xyz[3], double *size)
{
    const dcm_wire *W = hook_wire(user, wire);
    if (!W || j < 1 || j > W->point_count || !W->sizes || j > W->size_count) return FAILED;
    const dcm_context *context = W->context ? W->context : tvs_line_context(static_cast<tvw *>(user));
    const dcm_segment *segment = W->first_segment;
    // A point is reached as the end of segment j - 1, except the first, which is the start of
    // segment 1. For j = 4 the loop advances twice, to the third segment, whose point_b is the
    // fourth point; for j = 1 and j = 2 it does not advance.
    for (int32_t k = 1; segment && k < j - 1; ++k) segment = segment->next;
    if (!segment || !context) return FAILED;
    const dcm_point &p = context->points[j == 1 ? segment->point_a : segment->point_b];
    for (int d = 0; d < 3; ++d) xyz[d] = p.xyz[d];
    *size = W->sizes[j - 1];
    return OK;
}

int32_t wire_end_point_hook(void *user, int32_t wire, int32_t end)
{
    const dcm_wire *W = hook_wire(user, wire);
    return W ? W->extremities[end == 0 ? 0 : 1] : 0;
}

int32_t point_background_vertex_hook(void *user, int32_t point_id)
{
    return background_vertex(static_cast<tvw *>(user), point_id);
}

// Checks against the number of sizes, not of chain points, since it writes straight into the array
// that tarnel_grade_wire_sizes reads afterwards.
int set_wire_point_size_hook(void *user, int32_t wire, int32_t j, double size)
{
    dcm_wire *W = hook_wire(user, wire);
    if (!W || !W->sizes || j < 1 || j > W->size_count) return FAILED;
    W->sizes[j - 1] = size;
    return OK;
}

// The workspace's error code for a failed step, unless one is recorded.
int stage_failure(tvw *w, const char *step, int status)
{
    // An error recorded deeper down describes the cause more closely than the step name, so it is
    // kept.
    if (w->err.status == 0) {
        if (status == NOMEM)
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "%s: not enough memory\n", step);
        else
            tvw_set_error(w, source_file, __LINE__, 1, "%s failed: status %d\n", step, status);
    }
    return status;
}

}  // namespace

// The order is forced by the data: the build creates the wires and edge uses, joined periodic
// groups and sizes must be on them before the run, and the global curves are read from the chains
// that the run produces.
int tarnel_line_mesher_curves(tvw *w)
{
    dcm_context *context = tvs_line_context(w);
    if (!context) return stage_failure(w, "the curves of the line mesher", FAILED);
    int status = dcm_classic_build(context);
    if (status != OK) return stage_failure(w, "dcm_classic_build", status);
    // Can be set only now, as the wires come into being in the build; it tells users of the wire
    // hooks the range of wire numbers.
    if (w->services) w->services->free_wire_count = context->wire_count;
    status = tarnel_line_mesh_curve_tables(w);
    if (status != OK) return stage_failure(w, "tarnel_line_mesh_curve_tables", status);
    status = tarnel_set_curve_sizes(w);
    if (status != OK) return stage_failure(w, "tarnel_set_curve_sizes", status);
    status = dcm_classic_run(context);
    if (status != OK) return stage_failure(w, "dcm_classic_run", status);
    status = create_mc3d_dcad(w);
    if (status != OK) return stage_failure(w, "create_mc3d_dcad", status);
    return OK;
}

void tarnel_attach_line_curve_services(tvw *w)
{
    tvs_services *s = w ? w->services : nullptr;
    if (!s) return;
    s->impose_curve_sizes = impose_hook;
    s->impose_curve_sizes_aniso = impose_aniso_hook;
    s->set_hphyc_lines = lines_hook;
    s->import_edge_discretization = import_hook;
    s->wire_point_count = wire_point_count_hook;
    s->wire_point = wire_point_hook;
    s->wire_end_point = wire_end_point_hook;
    s->point_background_vertex = point_background_vertex_hook;
    s->set_wire_point_size = set_wire_point_size_hook;
    // The wire hooks cast this pointer back to the workspace, so it must be w itself, and w must
    // live as long as the hooks may be called.
    s->line_user = w;
}
