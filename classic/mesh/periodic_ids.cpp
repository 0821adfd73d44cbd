// Periodic vertex ids of the classic result.
#include "classic/mesh/periodic_ids.h"

#include "classic/tvs_services.h"
#include "norvane/alloc.h"

namespace {

constexpr int32_t box_corners = 4;
constexpr int status_ok = 0;
constexpr int status_bad = -1;
constexpr int status_memory = -5;

// The inverse of a renumbering table: entry r the compressed number whose
// reference is r.  Without a table the references are used as they are.
struct inverse_table {
    int32_t *at = nullptr;
    int32_t size = 0;

    bool build(const int32_t *table, int32_t count)
    {
        if (!table) return true;
        int32_t largest = 0;
        for (int32_t k = 1; k <= count; ++k) largest = table[k] > largest ? table[k] : largest;
        size = largest + 1;
        at = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(size), sizeof(int32_t)));
        if (!at) return false;
        for (int32_t k = 1; k <= count; ++k)
            if (table[k] >= 0) at[table[k]] = k;
        return true;
    }
    int32_t find(int32_t reference) const
    {
        if (!at) return reference;
        return reference >= 0 && reference < size ? at[reference] : 0;
    }
    ~inverse_table() { norvane_free(at); }
};

struct id_work {
    tvw *w;
    tvs_services *s;
    int32_t *ids;  // entry g - 1 for global vertex g
    int32_t maxps;
    inverse_table patch, curve, point;

    bool valid_vertex(int32_t v) const { return v >= 1 && v <= maxps; }
    int32_t new_id() { return ++s->periodic_vertex_count; }
};

// Face classes: the interior points of the master's mesh and the points of
// the same local numbers in every member's mesh share one id each.
int number_faces(id_work &k)
{
    const tvs_classes &c = k.s->face_classes;
    const tvw_tvs_glo &g = k.w->tvs_glo;
    if (!c.start || !c.members) return status_ok;
    for (int32_t cl = 1; cl <= c.count; ++cl) {
        const int32_t first = c.start[cl], end = c.start[cl + 1];
        if (end <= first) return status_bad;
        const int32_t master = k.patch.find(c.members[first]);
        if (master < 1 || master > g.ns) return status_bad;
        const tsmo_patch &M = g.TC2D[master];
        for (int32_t p = M.npb + 1; p <= M.ms2d.np - box_corners; ++p) {
            const int32_t id = k.new_id();
            for (int32_t m = first; m < end; ++m) {
                const int32_t is = k.patch.find(c.members[m]);
                if (is < 1 || is > g.ns) return status_bad;
                const tsmo_patch &P = g.TC2D[is];
                if (P.npb != M.npb || P.ms2d.np != M.ms2d.np || !P.iglops) return status_bad;
                const int32_t v = P.iglops[p];
                if (!k.valid_vertex(v) || k.ids[v - 1] != 0) return status_bad;
                k.ids[v - 1] = id;
            }
        }
    }
    return status_ok;
}

// The orientation value of global curve igloc in the face of the first
// patch that uses it, 0 when not found.
int32_t orientation_in_face(const id_work &k, int32_t igloc)
{
    const tvw_tvs_glo &g = k.w->tvs_glo;
    if (!k.s->edge_orientation || !g.curv_head || igloc < 1 || igloc > g.ncglo || g.curv_head[igloc] == 0) return 0;
    const int32_t e = g.curv_head[igloc];
    const int32_t is = g.curv_list[3 * (e - 1) + 1], ic = g.curv_list[3 * (e - 1) + 2];
    const int32_t face = g.renums ? g.renums[is] : g.TSMO[is].refs;
    return k.s->edge_orientation(k.s->size_user, face, g.TSMO[is].TC[ic].iccad);
}

// The stored orientation of the pair (member m, the first member), looked up
// both ways; false when neither is stored.
bool pair_orientation(const id_work &k, const tvs_classes &c, int32_t m, int32_t first, int32_t *p)
{
    if (!k.s->edge_pair_orientation) {
        *p = c.orientation ? c.orientation[m] : 1;
        return true;
    }
    void *user = k.s->size_user;
    return k.s->edge_pair_orientation(user, c.members[m], c.members[first], p) == 1 ||
           k.s->edge_pair_orientation(user, c.members[first], c.members[m], p) == 1;
}

// Edge classes: the interior points of the members' global curves, paired
// through the orientations, share one id each.
int number_edges(id_work &k)
{
    const tvs_classes &c = k.s->edge_classes;
    const tvw_tvs_glo &g = k.w->tvs_glo;
    if (!c.start || !c.members) return status_ok;
    for (int32_t cl = 1; cl <= c.count; ++cl) {
        const int32_t first = c.start[cl], end = c.start[cl + 1];
        if (end <= first) continue;
        const int32_t c1 = k.curve.find(c.members[first]);
        if (c1 < 1 || c1 > g.C3D.nc) return status_bad;
        const int32_t n = g.C3D.TC[c1].np;
        const int32_t o1 = orientation_in_face(k, c1);
        if (o1 == 0) return status_bad;
        for (int32_t i = 2; i <= n - 1; ++i) {
            const int32_t id = k.new_id();
            bool given = false;
            for (int32_t m = first; m < end; ++m) {
                const int32_t cj = k.curve.find(c.members[m]);
                if (cj < 1 || cj > g.C3D.nc || !g.C3D.TC[cj].iglopc) return status_bad;
                const int32_t nj = g.C3D.TC[cj].np;
                int32_t position = i;
                if (m != first) {
                    int32_t p = 0;
                    if (!pair_orientation(k, c, m, first, &p)) return status_bad;
                    const int32_t oj = orientation_in_face(k, cj);
                    if (oj == 0) return status_bad;
                    position = p * oj * o1 == 1 ? i : nj - i + 1;
                }
                if (position < 1 || position > nj) return status_bad;
                const int32_t v = g.C3D.TC[cj].iglopc[position];
                if (k.valid_vertex(v) && k.ids[v - 1] == 0) {
                    k.ids[v - 1] = id;
                    given = true;
                }
            }
            if (!given) --k.s->periodic_vertex_count;  // no point took it: the id is free again
        }
    }
    return status_ok;
}

// Point classes: one id for every member point, replacing any id it had.
void number_points(id_work &k)
{
    const tvs_classes &c = k.s->point_classes;
    if (!c.start || !c.members) return;
    for (int32_t cl = 1; cl <= c.count; ++cl) {
        const int32_t id = k.new_id();
        for (int32_t m = c.start[cl]; m < c.start[cl + 1]; ++m) {
            const int32_t v = k.point.find(c.members[m]);
            if (v != 0 && k.valid_vertex(v)) k.ids[v - 1] = id;
        }
    }
}

}  // namespace

int assign_periodic_vertex_ids(tvw *w)
{
    tvs_services *s = w->services;
    if (!s) return status_bad;
    const tvw_tvs_glo &g = w->tvs_glo;
    norvane_free(s->periodic_vertex_ids);
    s->periodic_vertex_count = 0;
    s->periodic_vertex_ids = static_cast<int32_t *>(
        norvane_calloc(static_cast<size_t>(g.maxps > 0 ? g.maxps : 1), sizeof(int32_t)));
    if (!s->periodic_vertex_ids) return status_memory;
    id_work k{w, s, s->periodic_vertex_ids, g.maxps, {}, {}, {}};
    if (!k.patch.build(g.renums, g.ns) || !k.curve.build(g.renumc, g.ncglo) || !k.point.build(g.renump, g.npglo))
        return status_memory;
    int status = number_faces(k);
    if (status == status_ok) status = number_edges(k);
    if (status == status_ok) number_points(k);
    return status;
}
