// Equal sizes across the periodic faces, curves and points of the
// background map.
#include <algorithm>
#include <cmath>

#include "classic/sizes/background.h"
#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "classic/sizes/sizes_internal.h"
#include "classic/tvs_services.h"
#include "common/hash.h"
#include "norvane/alloc.h"

namespace {

// Gives the members of each periodic class the smallest size found among them, for faces, then
// curves, then points. Class members carry session numbers, which inverse_tables turns into patch
// and curve numbers. Isotropic sizes are read and written in backmap; anisotropic ones live in the
// frame records of the patches and the carte of the curves. Writes to sizes go through one
// change_tracker, whose largest relative change goes back to the caller to decide on another
// gradation cycle.
const char *const source_file = "tavor_m";
// Must stay equal to the constant of the same name in init_mesh_disc.cpp, since both test the same
// hgeo_flag.
constexpr int32_t aniso_flag_base = 10;
constexpr int32_t edge_not_in_face = 98;

// From the numbers the session uses to patch, curve and point numbers.
struct inverse_tables {
    int_map *patch = nullptr, *curve = nullptr, *point = nullptr;
    ~inverse_tables()
    {
        int_map_free(patch);
        int_map_free(curve);
        int_map_free(point);
    }
    // Maps renum[i] back to i, so renum[3] = 17 makes find return 3 for 17. Without a renumbering
    // each number maps to itself. A null result means that memory ran out.
    static int_map *build(const int32_t *renum, int32_t n)
    {
        // An empty table still asks for room for one entry, so that null keeps meaning failure.
        int_map *m = int_map_new(n > 0 ? n : 1, n > 0 ? n : 1);
        if (!m) return nullptr;
        for (int32_t i = 1; i <= n; ++i)
            if (int_map_set(m, renum ? renum[i] : i, i) == 0) {
                int_map_free(m);
                return nullptr;
            }
        return m;
    }
    // Returns 0 for an unknown key, which cannot be mistaken for a result because the stored
    // numbers start at 1.
    static int32_t find(const int_map *m, int32_t key)
    {
        int32_t v = 0;
        return m && int_map_find(m, key, &v) ? v : 0;
    }
};

// Writes sizes and remembers the largest relative change: 2.0 replaced by 1.5 counts as 0.25.
struct change_tracker {
    double largest = 0.0;
    void set(double &size, double value)
    {
        if (size == value) return;
        const double old = size;
        // An old size of 0 cannot be divided by, so it counts as a change of tvs_no_size.
        largest = std::fmax(largest, old == 0.0 ? tvs_no_size : std::fabs(old - value) / old);
        size = value;
    }
};

// Calls f with the range [first, end) of members of each class. Classes count from 1 and start[k +
// 1] closes class k, so start needs count + 2 entries. A class of one member has nothing to
// equalise.
template <typename F>
void for_classes(const tvs_classes &c, F f)
{
    if (!c.start || !c.members) return;
    for (int32_t k = 1; k <= c.count; ++k) {
        const int32_t first = c.start[k], end = c.start[k + 1];
        if (end - first > 1) f(first, end);
    }
}

// Treats zero and negative values as no size: (0, 3) gives 3, (2, 0) gives 2 and (2, 3) gives 2.
double positive_min(double a, double b)
{
    if (!(b > 0.0)) return a;
    return a > 0.0 ? std::fmin(a, b) : b;
}

// Equalises the interior vertices of periodic faces. Vertices are matched by their index k alone,
// so the background meshes of a class must number their interiors alike.
void equalise_faces(tvw *w, const inverse_tables &t, bool aniso, change_tracker &ch)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tvs_classes &c = w->services->face_classes;
    for_classes(c, [&](int32_t first, int32_t end) {
        // The first known member with interior vertices serves as the reference; without one the
        // class is left alone.
        int32_t ref = 0;
        for (int32_t m = first; m < end && ref == 0; ++m) {
            const int32_t is = inverse_tables::find(t.patch, c.members[m]);
            if (is && g.BACKTC2D[is].ms2d.np - tvs_box_corners > g.BACKTC2D[is].npb) ref = is;
        }
        if (ref == 0) return;
        const tsmo_patch &R = g.BACKTC2D[ref];
        for (int32_t k = R.npb + 1; k <= R.ms2d.np - tvs_box_corners; ++k) {
            double size[2] = {0.0, 0.0};
            // A member whose mesh has another number of points cannot be matched by index and is
            // skipped, both when reading and when writing.
            auto same = [&](int32_t is) { return is && g.BACKTC2D[is].ms2d.np == R.ms2d.np; };
            for (int32_t m = first; m < end; ++m) {
                const int32_t is = inverse_tables::find(t.patch, c.members[m]);
                if (!same(is)) continue;
                if (aniso) {
                    const double *M = g.BACKTC2D[is].backmap_aniso;
                    if (!M) continue;
                    size[0] = positive_min(size[0], M[tvs_frame_size * (k - 1) + tvs_frame_h1]);
                    size[1] = positive_min(size[1], M[tvs_frame_size * (k - 1) + tvs_frame_h2]);
                } else {
                    const int32_t v = tvs_background_vertex(g.BACKTC2D[is], k);
                    if (v >= 1 && v <= w->sizes.backmap_count) size[0] = positive_min(size[0], g.backmap[v]);
                }
            }
            // No member has a usable size here, and writing 0 would destroy the map.
            if (!(size[0] > 0.0)) continue;
            for (int32_t m = first; m < end; ++m) {
                const int32_t is = inverse_tables::find(t.patch, c.members[m]);
                if (!same(is)) continue;
                if (aniso) {
                    double *M = g.BACKTC2D[is].backmap_aniso;
                    if (!M) continue;
                    ch.set(M[tvs_frame_size * (k - 1) + tvs_frame_h1], size[0]);
                    // The second size has its own minimum and may be missing although the first
                    // one exists.
                    if (size[1] > 0.0) ch.set(M[tvs_frame_size * (k - 1) + tvs_frame_h2], size[1]);
                } else {
                    const int32_t v = tvs_background_vertex(g.BACKTC2D[is], k);
                    if (v >= 1 && v <= w->sizes.backmap_count) ch.set(g.backmap[v], size[0]);
                }
            }
        }
    });
}

// The orientation of global curve igloc relative to its class's first.
int32_t relative_orientation(tvw *w, const tvs_classes &c, int32_t m, int32_t first, int32_t igloc)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tvs_services *s = w->services;
    const int32_t pair = m == first || !c.orientation ? 1 : c.orientation[m];
    if (!g.curv_head || g.curv_head[igloc] == 0 || !s->edge_orientation) return pair;
    const int32_t k = g.curv_head[igloc];
    const int32_t is = g.curv_list[3 * (k - 1) + 1], ic = g.curv_list[3 * (k - 1) + 2];
    const int32_t o = s->edge_orientation(s->size_user, g.TSMO[is].refs, g.TSMO[is].TC[ic].iccad);
    if (o == 0) {
        tvw_set_error(w, source_file, __LINE__, edge_not_in_face, "CAD edge of curve %d not found in its face\n",
                      igloc);
        return 0;
    }
    return pair * o;
}

// The background vertex at global vertex v of patch is (its `iglops`).
int32_t local_point(const tsmo_patch &B, int32_t v)
{
    for (int32_t k = 1; k <= B.ms2d.np - tvs_box_corners; ++k)
        if (B.iglops[k] == v) return k;
    return 0;
}

// Equalises periodic curves point by point. The first member fixes the number of points, and
// members with another number are left out.
void equalise_edges(tvw *w, const inverse_tables &t, bool aniso, change_tracker &ch)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tvs_classes &c = w->services->edge_classes;
    for_classes(c, [&](int32_t first, int32_t end) {
        if (w->err.status) return;
        const int32_t c0 = inverse_tables::find(t.curve, c.members[first]);
        if (c0 < 1 || c0 > g.BACKC3D.nc) return;
        const int32_t np = g.BACKC3D.TC[c0].np;
        const int32_t n = end - first;
        // Frees the orientations on every way out of the lambda, including the return on an
        // orientation error.
        struct owned {
            int32_t *p;
            ~owned() { norvane_free(p); }
        } orientations{static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n), sizeof(int32_t)))};
        int32_t *orient = orientations.p;
        if (!orient) {
            tvw_set_malloc_error(w, source_file, __LINE__, "edge class orientations", n);
            return;
        }
        for (int32_t m = first; m < end; ++m) {
            const int32_t igloc = inverse_tables::find(t.curve, c.members[m]);
            // Worked out once per member, as the loops below need it at each point. The 0 of an
            // unknown curve is not used, because curve() returns null for it.
            orient[m - first] = igloc ? relative_orientation(w, c, m, first, igloc) : 0;
            if (w->err.status) return;
        }
        for (int32_t j = 1; j <= np; ++j) {
            double size = 0.0;
            // Reversed curves are read from their far end: with np = 5, j = 2 becomes point 4.
            auto position = [&](int32_t m) { return orient[m - first] == 1 ? j : np - j + 1; };
            auto curve = [&](int32_t m) -> tsmo_curve * {
                const int32_t igloc = inverse_tables::find(t.curve, c.members[m]);
                if (igloc < 1 || igloc > g.BACKC3D.nc || g.BACKC3D.TC[igloc].np != np) return nullptr;
                return &g.BACKC3D.TC[igloc];
            };
            for (int32_t m = first; m < end; ++m) {
                tsmo_curve *cv = curve(m);
                if (!cv) continue;
                if (aniso) {
                    if (cv->carte) size = positive_min(size, cv->carte[position(m)]);
                } else {
                    const int32_t v = tvs_curve_vertex(*cv, position(m));
                    if (v >= 1 && v <= w->sizes.backmap_count) size = positive_min(size, g.backmap[v]);
                }
            }
            if (!(size > 0.0)) continue;
            for (int32_t m = first; m < end; ++m) {
                tsmo_curve *cv = curve(m);
                if (!cv) continue;
                if (!aniso) {
                    const int32_t v = tvs_curve_vertex(*cv, position(m));
                    if (v >= 1 && v <= w->sizes.backmap_count) ch.set(g.backmap[v], size);
                    continue;
                }
                if (cv->carte) ch.set(cv->carte[position(m)], size);
                // the records of the background vertices on the curve
                const int32_t v = tvs_curve_vertex(*cv, position(m));
                // A vertex on a curve can belong to several patches, each with its own record, so
                // all patches are searched. A vertex number of 0 ends the loop at once.
                for (int32_t is = 1; is <= g.ns && v; ++is) {
                    tsmo_patch &B = g.BACKTC2D[is];
                    if (!B.backmap_aniso || !B.iglops) continue;
                    const int32_t k = local_point(B, v);
                    if (k == 0) continue;
                    // The size along the curve is put in both directions of the frame, so the
                    // record becomes isotropic in size.
                    ch.set(B.backmap_aniso[tvs_frame_size * (k - 1) + tvs_frame_h1], size);
                    ch.set(B.backmap_aniso[tvs_frame_size * (k - 1) + tvs_frame_h2], size);
                }
            }
        }
    });
}

// Equalises the interior points of patches that belong to point classes. Unlike for faces and
// curves, classes of one member take part too.
void equalise_points(tvw *w, const inverse_tables &t, change_tracker &ch)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tvs_classes &c = w->services->point_classes;
    if (!c.start || !c.members || c.count < 1) return;
    int_map *class_of = int_map_new(c.count, std::max(c.start[c.count + 1], 1));
    double *smallest = static_cast<double *>(norvane_calloc(static_cast<size_t>(c.count) + 1, sizeof(double)));
    if (!class_of || !smallest) {
        int_map_free(class_of);
        norvane_free(smallest);
        tvw_set_malloc_error(w, source_file, __LINE__, "point classes", c.count + 1LL);
        return;
    }
    bool memory = false;
    // Inverts the class lists so that each point finds its class directly. A failed insertion
    // cancels both passes before any size has changed.
    for (int32_t k = 1; k <= c.count; ++k)
        for (int32_t m = c.start[k]; m < c.start[k + 1]; ++m)
            if (int_map_set(class_of, c.members[m], k) == 0) memory = true;
    for (int32_t k = 0; k <= c.count; ++k) smallest[k] = tvs_no_size;
    (void)t;
    // The first pass collects the minimum of each class over all patches and the second writes it.
    // One pass would give early members a minimum that is not final.
    for (int pass = 0; pass < 2 && !memory; ++pass)
        for (int32_t is = 1; is <= g.ns; ++is) {
            const tsmo_patch &S = g.TSMO[is];
            const tsmo_patch &B = g.BACKTC2D[is];
            for (int32_t j = 1; j <= S.np && S.internes_refp; ++j) {
                // Interior point j of the patch is background vertex npb + j, the same layout that
                // creer_cartephy relies on.
                const int32_t v = tvs_background_vertex(B, B.npb + j);
                if (v < 1 || v > w->sizes.backmap_count) continue;
                const int32_t id = g.renump ? g.renump[S.internes_refp[j]] : S.internes_refp[j];
                int32_t k = 0;
                if (!int_map_find(class_of, id, &k)) continue;
                if (pass == 0)
                    smallest[k] = std::fmin(smallest[k], g.backmap[v]);
                else
                    ch.set(g.backmap[v], smallest[k]);
            }
        }
    if (memory) tvw_set_malloc_error(w, source_file, __LINE__, "point classes", c.count + 1LL);
    int_map_free(class_of);
    norvane_free(smallest);
}

}  // namespace

// Sets *change to 0 first, so a return without work looks settled to the caller. On failure the
// error is in w->err.
void tvs_periodic_equalise(tvw *w, double *change)
{
    *change = 0.0;
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!w->services || !g.BACKTC2D) return;
    inverse_tables t;
    t.patch = inverse_tables::build(g.renums, g.ns);
    t.curve = inverse_tables::build(g.renumc, g.BACKC3D.nc);
    t.point = inverse_tables::build(g.renump, g.npglo);
    if (!t.patch || !t.curve || !t.point) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tvw->tvs_glo.renums", g.ns + 1LL);
        return;
    }
    const bool aniso = w->tvsenv.hgeo_flag >= aniso_flag_base;
    change_tracker ch;
    equalise_faces(w, t, aniso, ch);
    if (w->err.status == 0) equalise_edges(w, t, aniso, ch);
    // Point sizes are equalised only in backmap, which the anisotropic case does not use here.
    if (w->err.status == 0 && !aniso) equalise_points(w, t, ch);
    *change = ch.largest;
}
