// Periodic and imported curve discretizations.
#include "classic/checks/periodic_curves.h"

#include <cmath>

#include "classic/mesh/curve_discretization.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "common/hash.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"

namespace {

const char *const source_file = "tavor_m";
constexpr int32_t error_periodic = 1;      // a missing orientation, a master of zero length
constexpr int32_t corner_geometric_flag = 12;  // hgeo_flag whose extremity sizes are refreshed per curve

// Zero stands for "none" in the tables built here, so calloc is also their initialisation. A null
// result comes with the memory error already set.
int32_t *zeroed_ints(tvw *w, const char *name, long long n)
{
    auto *a = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n), sizeof(int32_t)));
    if (!a) tvw_set_malloc_error(w, source_file, __LINE__, name, n);
    return a;
}

// The renumbering table wins when there is one; otherwise the patch carries its own reference.
int32_t patch_reference(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

int32_t curve_reference(const tvw *w, int32_t igloc)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renumc ? g.renumc[igloc] : igloc;
}

// The CAD edge of patch curve (is, ic) in the services' face table, or null.
norvane_cad_edge *cad_edge_of(const tvw *w, int32_t is, int32_t ic)
{
    const tvs_services *s = w->services;
    const int32_t face = patch_reference(w, is);
    // The face table is indexed from 1 to face_count and may have null slots, so the reference is
    // checked against both before it is used as an index.
    if (!s || !s->face_table || face < 1 || face > s->face_count || !s->face_table[face]) return nullptr;
    const int32_t iccad = w->tvs_glo.TSMO[is].TC[ic].iccad;
    norvane_cad_edge *edge = nullptr;
    // A positive iccad names the edge within the CAD face; without one, the curve's position in
    // the patch is taken as the edge's position. face_orientation makes the same choice.
    if (norvane_cad_face_get_edge(s->face_table[face], iccad > 0 ? iccad : ic, &edge) != 0) return nullptr;
    return edge;
}

// The orientation of the CAD edge of global curve igloc in the face of its
// representative; 1 without the services' function, 0 when not found.
int32_t face_orientation(const tvw *w, int32_t igloc)
{
    const tvs_services *s = w->services;
    // 1 is neutral in the product formed by tvs_periodic_orientation, whereas 0 would be reported
    // there as a missing orientation.
    if (!s->edge_orientation) return 1;
    int32_t is = 0, ic = 0;
    if (!representative(w, igloc, &is, &ic)) return 0;
    const int32_t iccad = w->tvs_glo.TSMO[is].TC[ic].iccad;
    return s->edge_orientation(s->size_user, patch_reference(w, is), iccad > 0 ? iccad : ic);
}

// The periodic sign of members m1 and m2 (positions in the class members):
// the stored value of the pair (either way), else the product of their
// orientations relative to the class's first member.
bool pair_sign(const tvs_services *s, int32_t m1, int32_t m2, int32_t *sign)
{
    const tvs_classes &c = s->edge_classes;
    if (m1 == m2) {
        *sign = 1;
        return true;
    }
    if (!s->edge_pair_orientation) {
        // Both orientations are relative to the same first member, so their product relates the
        // two directly: 1 and -1 give -1, and -1 and -1 give 1. An orientation of 0 makes the
        // product 0, which the next test refuses.
        const int32_t o1 = c.orientation ? c.orientation[m1] : 1, o2 = c.orientation ? c.orientation[m2] : 1;
        *sign = o1 * o2;
        return *sign == 1 || *sign == -1;
    }
    int32_t v = 0;
    const int32_t a = c.members[m1], b = c.members[m2];
    // The pair may be stored in one order only, so the swapped order is asked when the first gives
    // no answer. The sign is used unchanged for either order.
    if (s->edge_pair_orientation(s->size_user, a, b, &v) != 1 && s->edge_pair_orientation(s->size_user, b, a, &v) != 1)
        return false;
    *sign = v < 0 ? -1 : 1;
    return true;
}

// Writes the sizes at parameters 0 and 1 of the curve into the slots of its two end points. An
// error at the first end leaves both slots untouched, and one at the second end leaves only the
// second untouched.
void refresh_extremity_sizes(tvw *w, const tsmo_curve &T, int32_t igloc)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->tvsenv.hgeo_flag != corner_geometric_flag || !g.carte_extrem) return;
    double h = 0.0;
    set_hc_min(w, igloc, 0.0, &h, T.ref2d[0]);
    if (w->err.status) return;
    g.carte_extrem[T.refp1] = h;
    set_hc_min(w, igloc, 1.0, &h, T.ref2d[1]);
    if (!w->err.status) g.carte_extrem[T.refp2] = h;
}

// Steps 4 to 7: the master's spacing on the curve's own length.
void copy_spacing(tvw *w, tsmo_curve &C, const tsmo_curve &M, int32_t o)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t np = M.np;
    // Positions run from 1 to np, hence the extra slot; entry 0 is not used. The new array is
    // obtained before the old one is freed, so a failed allocation leaves the curve as it was. C
    // and M must be different curves, or the master's spacing would be freed before it is read.
    auto *s = static_cast<double *>(norvane_calloc(static_cast<size_t>(np) + 1, sizeof(double)));
    if (!s) return tvw_set_malloc_error(w, source_file, __LINE__, "curve->s3d", static_cast<long long>(np) + 1);
    norvane_free(C.s3d);
    C.s3d = s;
    C.np = np;
    C.s3d[1] = 0.0;
    const double Lm = M.s3d[np];
    // Tested before the division that forms the ratio.
    if (Lm == 0.0)
        return tvw_set_error(w, source_file, __LINE__, error_periodic,
                             "discretize_periodic_curve: master of length 0\n");
    // sample_curve_length must have just run for this curve: the last stack entry is its total
    // length. An empty stack counts as length 0.
    const double Ls = g.stack_n >= 1 ? g.stack_a[g.stack_n] : 0.0;
    const double ratio = Ls / Lm;
    // The tolerance applies to the absolute difference of the lengths, although the message shows
    // their ratio.
    if (std::fabs(Ls - Lm) > w->periodic_tolerance)
        tvw_sendf(w, 0, "Warning : periodic edge sizes too different. Ratio : %lf\n", ratio);
    // Only interior points are scaled. With master positions 0, 1, 4 and an own length of 8 the
    // ratio is 2: a curve running alike gets 2 for its middle point, an opposite one gets 2 * (4 -
    // 1) = 6, stored from the far end to keep positions increasing.
    for (int32_t k = 2; k <= np - 1; ++k) {
        if (o == 1)
            C.s3d[k] = ratio * M.s3d[k];
        else
            C.s3d[np + 1 - k] = ratio * (Lm - M.s3d[k]);
    }
    // Set directly rather than as ratio * Lm, so rounding cannot move the last point off the
    // curve's end.
    C.s3d[np] = Ls;
}

}  // namespace

int tvs_periodic_curves_build(tvw *w, tvs_periodic_curves *p)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_classes &c = w->services->edge_classes;
    *p = tvs_periodic_curves{};
    // Without class tables the class count is 0, but the arrays are still allocated so that
    // lookups by curve find class 0.
    p->nclass = c.start && c.members ? c.count : 0;
    p->masters = zeroed_ints(w, "periodic masters", tvs_master_fields * (p->nclass + 1LL));
    // Each allocation runs only if the one before succeeded, so a single status test below handles
    // a failure at any step. That test also fires on an error already present at entry.
    if (p->masters) p->class_of = zeroed_ints(w, "periodic class_of", g.ncglo + 1LL);
    if (p->class_of) p->member_of = zeroed_ints(w, "periodic member_of", g.ncglo + 1LL);
    if (p->member_of && g.renumc) {
        const int32_t n = g.ncglo > 0 ? g.ncglo : 1;
        p->curve_of_reference = int_map_new(n, n);
        for (int32_t igloc = 1; p->curve_of_reference && igloc <= g.ncglo; ++igloc)
            if (!int_map_set(p->curve_of_reference, g.renumc[igloc], igloc)) {
                // Setting the map to null ends the loop and triggers the memory error after it.
                int_map_free(p->curve_of_reference);
                p->curve_of_reference = nullptr;
            }
        if (!p->curve_of_reference) tvw_set_malloc_error(w, source_file, __LINE__, "periodic curve map", n);
    }
    if (w->err.status) {
        tvs_periodic_curves_free(p);
        return -1;
    }
    // Class k owns members start[k] to start[k + 1] - 1, so start must reach index nclass + 1.
    for (int32_t k = 1; k <= p->nclass; ++k)
        for (int32_t m = c.start[k]; m < c.start[k + 1]; ++m) {
            const int32_t igloc = tvs_periodic_curve_of(p, c.members[m]);
            // Member references that lead to no global curve are ignored, and a curve listed twice
            // keeps its first class and position.
            if (igloc < 1 || igloc > g.ncglo || p->class_of[igloc]) continue;
            p->class_of[igloc] = k;
            p->member_of[igloc] = m;
        }
    return 0;
}

void tvs_periodic_curves_free(tvs_periodic_curves *p)
{
    norvane_free(p->masters);
    norvane_free(p->class_of);
    norvane_free(p->member_of);
    int_map_free(p->curve_of_reference);
    *p = tvs_periodic_curves{};
}

int32_t tvs_periodic_curve_of(const tvs_periodic_curves *p, int32_t reference)
{
    // The reference is returned unchecked here, so callers have to test its range, as the build
    // does.
    if (!p->curve_of_reference) return reference;
    int32_t igloc = 0;
    return int_map_find(p->curve_of_reference, reference, &igloc) ? igloc : 0;
}

void tvs_periodic_record_master(tvw *w, tvs_periodic_curves *p, int32_t igloc, int32_t is, int32_t ic)
{
    const int32_t k = igloc >= 1 && igloc <= w->tvs_glo.ncglo ? p->class_of[igloc] : 0;
    if (k < 1) return;
    // Class k occupies four integers from 4 * k: class 2 uses entries 8 to 11. The igloc field
    // doubles as the "taken" mark, which makes the first recorded master final.
    int32_t *e = p->masters + tvs_master_fields * k;
    if (e[3] != 0) return;
    e[0] = curve_reference(w, igloc), e[1] = ic, e[2] = is, e[3] = igloc;
}

int32_t tvs_periodic_master_of(const tvw *w, const tvs_periodic_curves *p, int32_t igloc)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t k = igloc >= 1 && igloc <= g.ncglo ? p->class_of[igloc] : 0;
    if (k < 1) return 0;
    const int32_t master = p->masters[tvs_master_fields * k + 3];
    if (master == igloc || master < 1 || master > g.C3D.nc) return 0;
    const tsmo_curve &M = g.C3D.TC[master];
    // A recorded master may not have its spacing yet; copy_spacing needs the array and a last
    // point distinct from the first.
    return M.s3d && M.np >= 2 ? master : 0;
}

int32_t tvs_periodic_orientation(tvw *w, const tvs_periodic_curves *p, int32_t igloc, int32_t master)
{
    int32_t sign = 0;
    const int32_t oc = face_orientation(w, igloc), om = face_orientation(w, master);
    // Both curves must belong to a class, since member_of is also 0 for a curve in none. As an
    // example, a pair sign of -1 with face orientations -1 and 1 gives 1: the two reversals
    // cancel.
    if (!pair_sign(w->services, p->member_of[igloc], p->member_of[master], &sign) || oc == 0 || om == 0) {
        tvw_set_error(w, source_file, __LINE__, error_periodic,
                      "create_mc3d: no periodic orientation between curves %d and %d\n", curve_reference(w, igloc),
                      curve_reference(w, master));
        return 0;
    }
    return sign * oc * om;
}

int import_periodic_curves(tvw *w, tvs_periodic_curves *p)
{
    const tvs_services *s = w->services;
    if (!s || !s->dcad || !s->import_edge_discretization) return 0;
    const tvs_classes &c = s->edge_classes;
    for (int32_t k = 1; k <= p->nclass; ++k) {
        if (c.start[k + 1] - c.start[k] <= 1) continue;
        int32_t imported = 0;
        for (int32_t m = c.start[k]; m < c.start[k + 1]; ++m) {
            const int32_t igloc = tvs_periodic_curve_of(p, c.members[m]);
            int32_t is = 0, ic = 0;
            if (!representative(w, igloc, &is, &ic)) continue;
            norvane_cad_edge *edge = cad_edge_of(w, is, ic);
            norvane_dcad_edge_discretization *given = nullptr;
            if (!edge || norvane_dcad_query_edge_discretization(s->dcad, edge, &given) != 0 || !given) continue;
            // A result other than 1 is fatal only if it left an error in the record; otherwise the
            // curve is simply not imported.
            if (s->import_edge_discretization(s->line_user, w, is, ic) != 1) {
                if (w->err.status) return -1;
                continue;
            }
            ++imported;
            w->tvs_glo.C3D.TC[igloc].given = 1;
            tvs_periodic_record_master(w, p, igloc, patch_reference(w, is), ic);
        }
        if (imported > 1)
            tvw_send(w, 0,
                     "Warning : two imported curve in the same period. Assuming they have the same "
                     "discretization\n");
    }
    return 0;
}

// The order matters: the extremity sizes are refreshed before the length is measured, and
// copy_spacing reads that length from the sample stack, so nothing may use the stack in between.
void discretize_periodic_curve(tvw *w, int32_t is, int32_t ic, int32_t master, int32_t o)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &T = g.TSMO[is].TC[ic];
    const int32_t igloc = T.refc;
    refresh_extremity_sizes(w, T, igloc);
    if (w->err.status) return;
    sample_curve_length(w, is, ic);
    if (w->err.status) return;
    copy_spacing(w, g.C3D.TC[igloc], g.C3D.TC[master], o);
}
