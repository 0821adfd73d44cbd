// The quadrilateral mesher's run: its arrays, the stage sequence and the small
// stages that frame it (initialisation, metric restoration, validation,
// renumbering, the complix validity step).
#include <cstring>
#include <initializer_list>

#include "common/clock.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_output.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"

namespace {

constexpr int LINE_ALLOC = 3398;
constexpr int LINE_STAGE_MISSING = 2700;
constexpr int LINE_ELEMENT = 2701;
constexpr int LINE_INVALID = 2812;
constexpr int LINE_NUMBERS = 2703;
constexpr int32_t FILE_MODE = 1;
constexpr int32_t BOX_CORNERS = 4;
constexpr double RESTORE_SIZE = 2.0;
// A metric entry goes as the inverse square of a size, so doubling the size means a quarter of the
// metric. The two RESTORE constants must change together.
constexpr double RESTORE_METRIC = 0.25;
// Inside quadrangles at or below this quality are split by kvqms_complix_validity.
constexpr double POOR_QUADRANGLE = 0.05;
// The element names this version meshes.
constexpr const char *SUPPORTED_ELEMENTS[] = {"q1.0", "q1.1", "q2.0", "q2.1"};

// Second character of the element name: '2' for the quadratic names.
bool quadratic(const tvw *w) { return w->env.element[1] == '2'; }

kvqms_stage_table default_stages()
{
    // Value initialisation leaves an entry that is not assigned below null, which the stages
    // detect before calling it.
    kvqms_stage_table s{};
    s.simplex_validity = kvqms_simplex_validity;
    s.set_complix = kvqms_set_complix;
    s.complix_degree = kvqms_complix_degree;
    s.complix_degree_at = kvqms_complix_degree_at;
    s.complix_quality_setting = kvqms_complix_quality_setting;
    s.complix_quality_stats = kvqms_complix_quality_stats;
    s.topology_optimization = kvqms_topology_optimization;
    s.topology_renumbering = kvqms_topology_renumbering;
    s.split_complix = kvqms_split_complix;
    s.geometry_optimization = kvqms_geometry_optimization;
    return s;
}

const kvqms_stage_table DEFAULT_STAGES = default_stages();

bool failed(const tvw *w) { return w->err.status != TVW_OK; }
bool file_mode(const tvw *w) { return w->env.communication == FILE_MODE; }

// A table set on the share replaces the defaults as a whole; a null entry in it is not filled from
// DEFAULT_STAGES.
const kvqms_stage_table &stages_of(kvqms_share *q) { return q->stages ? *q->stages : DEFAULT_STAGES; }

// Raises the error itself, so callers only have to skip their work. In a chain of these tests the
// first null entry ends the chain and is the one reported.
bool missing(tvw *w, const void *entry, const char *name)
{
    if (entry) return false;
    tvw_set_error(w, KVQMS_SOURCE, LINE_STAGE_MISSING, TVW_ERR_DATA, "      %s is not available in this version\n", name);
    return true;
}

void banner(tvw *w, const char *text)
{
    if (w->env.verb >= KVQMS_VERB_BANNER) tvw_send(w, 0, text);
}

// Adds the same interval to the stage slot and to the total. Timed stages must therefore not nest,
// or the total would count the inner one twice.
void stop_clock(kvqms_share *q, int slot, double start)
{
    const double elapsed = nv_cpu_clock_seconds() - start;
    q->time_stage[slot] += elapsed;
    q->time_total += elapsed;
}

template <typename T>
void release(T *&p)
{
    norvane_free(p);
    // The null pointer is what lets kvqms_alloc_arrays see that nothing is held any more.
    p = nullptr;
}

// Allocates `entries` zeroed records into p; false with code 2 on failure.
template <typename T>
bool allocate(tvw *w, T *&p, int64_t &cap, int64_t entries, const char *field)
{
    p = static_cast<T *>(norvane_calloc(static_cast<size_t>(entries), sizeof(T)));
    if (!p) {
        tvw_set_malloc_error(w, KVQMS_ALLOC_SOURCE, LINE_ALLOC, field, entries);
        cap = 0;
        return false;
    }
    cap = entries;
    return true;
}

// Subdomain references run from 1 to nsd; anything else, 0 included, lies outside the meshed
// domain.
bool inside(const kvtms_msh *m, int32_t ref) { return ref >= 1 && ref <= m->nsd; }

// An all-quadrangle name: fourth character '1'.
bool all_quadrangle(const tvw *w) { return w->env.element[0] == 'q' && w->env.element[3] == '1'; }

bool supported_element(const tvw *w)
{
    // The comparison is bounded by the size of the field, so a name that fills it without a
    // terminator is not read past its end.
    for (const char *name : SUPPORTED_ELEMENTS)
        if (std::strncmp(w->env.element, name, sizeof w->env.element) == 0) return true;
    return false;
}

// ---- RENUMEROTATION steps ------------------------------------------------------

void copy_position(kvqms_vertex &to, const kvqms_vertex &from)
{
    // Moves the position and the metric only; the other fields, h among them, stay with their
    // slot.
    to.u = from.u;
    to.v = from.v;
    to.m11 = from.m11;
    to.m12 = from.m12;
    to.m22 = from.m22;
}

// Moves the box corners behind the mid-nodes. With nv = 12 and nv_read = 10, corners 7..10 are
// first copied to 13..16, then 11..16 slide down by four: the mid-nodes become 7 and 8, the
// corners 9..12. The ascending order reads each slot before it is overwritten, and qvx needs four
// free slots past nv.
void move_box_corners_last(kvtms_msh *m, kvqms_share *q)
{
    const int32_t nv = m->nv, read = q->nv_read;
    for (int32_t j = 0; j < BOX_CORNERS; ++j) copy_position(q->qvx[nv + 1 + j], q->qvx[read - 3 + j]);
    for (int32_t v = read + 1; v <= nv + BOX_CORNERS; ++v) copy_position(q->qvx[v - BOX_CORNERS], q->qvx[v]);
}

// Mirrors move_box_corners_last for a vertex number: with nv = 12 and nv_read = 10, 11 becomes 7,
// 7 becomes 9 and 3 stays. It relies on m->nv still including the box corners.
int32_t renumbered(const kvtms_msh *m, const kvqms_share *q, int32_t v)
{
    if (v < 1) return v;  // an empty mid-node slot
    if (v > q->nv_read) return v - BOX_CORNERS;
    if (v >= q->nv_read - 3) return m->nv - q->nv_read + v;
    return v;
}

void renumber_complixes(kvtms_msh *m, kvqms_share *q, kvqms_complix *mesh, int32_t count, bool mid_nodes)
{
    for (int32_t c = 1; c <= count; ++c) {
        kvqms_complix &x = mesh[c];
        for (int32_t k = 0; k < x.nvert; ++k) x.v[k] = renumbered(m, q, x.v[k]);
        if (mid_nodes)
            for (int32_t k = 0; k < x.nvert; ++k) x.mid[k] = renumbered(m, q, x.mid[k]);
    }
}

// All-quadrangle result: the inside bis complixes numbered in order (kept in
// `s`), their neighbours renumbered (an outside one becomes 0), then moved
// down to their numbers.
void keep_inside_bis_complixes(kvtms_msh *m, kvqms_share *q)
{
    int32_t kept = 0;
    // The new numbers are fixed before anything moves: references 1, 0, 2 with two subdomains give
    // s = 1, 0, 2.
    for (int32_t b = 1; b <= q->ncbx; ++b) q->cbx[b].s = inside(m, q->cbx[b].ref) ? ++kept : 0;
    // Neighbours must be translated while the complixes are still in their old slots, because adj
    // holds old numbers used to look up s.
    for (int32_t b = 1; b <= q->ncbx; ++b) {
        kvqms_complix &x = q->cbx[b];
        if (x.s == 0) continue;
        for (int32_t k = 0; k < x.nvert; ++k) x.adj[k] = x.adj[k] > 0 ? q->cbx[x.adj[k]].s : 0;
    }
    // A new number is never larger than the old one, so moving upwards through b writes only to
    // slots already dealt with. In the example above, complix 3 goes to slot 2.
    for (int32_t b = 1; b <= q->ncbx; ++b) {
        const kvqms_complix &x = q->cbx[b];
        if (x.s == 0 || x.s == b) continue;
        kvqms_complix &to = q->cbx[x.s];
        for (int32_t k = 0; k < 4; ++k) {
            to.v[k] = x.v[k];
            to.adj[k] = x.adj[k];
            to.mid[k] = x.mid[k];
        }
        to.nvert = x.nvert;
        to.ref = x.ref;
        to.degenerate = x.degenerate;
        to.quality = x.quality;
        to.s = x.s;
    }
    q->ncbx = kept;
}

}  // namespace

kvqms_share *kvqms_share_of(tvw *w) { return w->msh ? &w->msh->quad : nullptr; }

const kvqms_stage_table *kvqms_default_stages(void) { return &DEFAULT_STAGES; }

// ---- Arrays ----------------------------------------------------------------------------

void kvqms_free_arrays(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    if (!q) return;
    release(q->qvx);
    release(q->fx);
    release(q->qtabh);
    release(q->qsx);
    release(q->hp);
    release(q->cx);
    release(q->cbx);
    release(q->tabv);
    release(q->tabq);
    release(q->boundary_node);
    // Capacities and allocated sizes go back to zero with the pointers, so that the next
    // kvqms_alloc_arrays does not take its early return.
    q->qvx_cap = q->fx_cap = q->qtabh_cap = q->qsx_cap = q->hp_cap = q->cx_cap = q->cbx_cap = q->tabv_cap =
        q->tabq_cap = q->boundary_node_cap = 0;
    q->alloc_vertices = q->alloc_triangles = 0;
}

// Negative counts are treated as zero. On failure every array is released again and the error
// stays set in w, which is how the caller learns of it.
void kvqms_alloc_arrays(tvw *w, int32_t nv, int32_t nt)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    kvqms_share *q = &m->quad;
    if (nv < 0) nv = 0;
    if (nt < 0) nt = 0;
    // alloc_vertices and alloc_triangles already include KVQMS_ROOM, so arrays made for 100
    // vertices serve 80 again but not 101. Reused arrays keep their old contents; they are not
    // zeroed a second time.
    if (q->qvx && nv + KVQMS_ROOM <= q->alloc_vertices && nt + KVQMS_ROOM <= q->alloc_triangles) return;
    kvqms_free_arrays(w);
    // The sizes are 64-bit because multiples such as 4 * V could overflow 32 bits.
    const int64_t V = static_cast<int64_t>(nv) + KVQMS_ROOM, S = static_cast<int64_t>(nt) + KVQMS_ROOM;
    // The chain stops at the first failed allocation, so its error is the one kept. The extra
    // record in the sizes makes room for numbering from 1.
    const bool ok = allocate(w, q->qvx, q->qvx_cap, 4 * V + S + 1, "tvw->msh.qvx") &&
                    allocate(w, q->fx, q->fx_cap, 3 * V + 1, "tvw->msh.fx") &&
                    allocate(w, q->qtabh, q->qtabh_cap, 5 * V + 1, "tvw->msh.qtabh") &&
                    allocate(w, q->qsx, q->qsx_cap, S + 1, "tvw->msh.qsx") &&
                    allocate(w, q->hp, q->hp_cap, 2 * S + 1, "tvw->msh.hp") &&
                    allocate(w, q->cx, q->cx_cap, S + 1, "tvw->msh.cx") &&
                    allocate(w, q->cbx, q->cbx_cap, 3 * S + 1, "tvw->msh.cbx") &&
                    allocate(w, q->tabv, q->tabv_cap, V + 1, "tvw->msh.tabv") &&
                    allocate(w, q->tabq, q->tabq_cap, S + 1, "tvw->msh.tabq") &&
                    allocate(w, q->boundary_node, q->boundary_node_cap, V + 1, "tvw->msh.boundary_node");
    if (!ok) {
        kvqms_free_arrays(w);
        return;
    }
    q->alloc_vertices = static_cast<int32_t>(V);
    q->alloc_triangles = static_cast<int32_t>(S);
}

// Fills boundary_node with the global number of each curve point of patch is, indexed by its local
// number. An out-of-range point stops the walk with an error, leaving the entries written so far
// in place.
void set_kvqms_boundary_numbers(tvw *w, int32_t is)
{
    kvqms_share *q = kvqms_share_of(w);
    tvw_tvs_glo &g = w->tvs_glo;
    if (!q || !q->boundary_node || !g.TC2D || is < 1 || is > g.ns) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_NUMBERS, TVW_ERR_DATA, "set_kvqms_boundary_numbers: no patch %d\n", is);
        return;
    }
    const tsmo_patch &p = g.TC2D[is];
    int32_t counter = p.nref2d;
    for (int32_t ic = 1; ic <= p.nc; ++ic) {
        const tsmo_curve &c = p.TC[ic];
        for (int32_t k = 1; k <= c.np; ++k) {
            // Curve ends take their numbers from ref2d, while interior points count on from nref2d
            // across the curves. With nref2d = 4 and a first curve of 5 points, the interior ones
            // get 5, 6, 7 and the next curve starts at 8. A corner shared by two curves is simply
            // written twice.
            const int32_t local = k == 1 ? c.ref2d[0] : (k == c.np ? c.ref2d[1] : ++counter);
            if (local < 1 || local >= q->boundary_node_cap || !c.iglopc) {
                tvw_set_error(w, KVQMS_SOURCE, LINE_NUMBERS, TVW_ERR_DATA,
                              "set_kvqms_boundary_numbers: vertex %d of curve %d out of range\n", local, ic);
                return;
            }
            q->boundary_node[local] = c.iglopc[k];
        }
    }
}

// ---- Small stages -----------------------------------------------------------------

void kvqms_initialization(tvw *w)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    kvqms_share *q = &m->quad;
    banner(w, "<<<<<<<<<< INITIALIZATION >>>>>>>>>>\n");
    // A second run on the same share must start from empty counts; the arrays themselves are left
    // alone.
    q->nedges = q->ncx = q->ncbx = q->nheap = 0;
    q->ndegenerate = 0;
    q->topology_passes = 0;
    // Cyclic index tables for the local corners: for k = 0 the triangle gives next 1 and previous
    // 2, the quadrangle next 1, previous 3 and opposite 2.
    for (int32_t k = 0; k < 3; ++k) {
        q->next3[k] = (k + 1) % 3;
        q->prev3[k] = (k + 2) % 3;
    }
    for (int32_t k = 0; k < 4; ++k) {
        q->next4[k] = (k + 1) % 4;
        q->prev4[k] = (k + 3) % 4;
        q->opp4[k] = (k + 2) % 4;
    }
    q->time_total = 0.0;
    for (double &t : q->time_stage) t = 0.0;
    // The fixed seed makes each run start from the same point of the random sequence, so results
    // can be repeated.
    nv_rand_seed(&w->rng, 1);
}

// Builds the edge data in dependency order: validity, adjacency, constrained edges, then degrees,
// edges and their quality. An error skips the steps behind the next check, but the clock is still
// stopped. Like the later stages it uses the share without a null test, so the mesh must exist.
void kvqms_edge_definition(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    const kvqms_stage_table &s = stages_of(q);
    banner(w, "<<<<<<<<<< EDGE DEFINITION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    if (!missing(w, reinterpret_cast<const void *>(s.simplex_validity), "the simplex validity setting")) {
        s.simplex_validity(w);
        if (!failed(w)) Q_SetSimplexAdjacency(w);
        if (!failed(w)) kvqms_constrained_edges(w);
        if (!failed(w)) {
            kvqms_simplex_degree(w);
            kvqms_set_edges(w);
            kvqms_edge_quality(w);
            kvqms_edge_quality_stats(w);
        }
    }
    stop_clock(q, KVQMS_TIME_EDGE_DEFINITION, start);
}

void kvqms_q1_generation(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    const kvqms_stage_table &s = stages_of(q);
    banner(w, "<<<<<<<<<< Q1 MESH GENERATION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    kvqms_pair_triangles(w);
    // All four entries are tested before the first is called, so a table with a gap does not leave
    // the complixes half set up.
    if (!missing(w, reinterpret_cast<const void *>(s.set_complix), "the complix setting") &&
        !missing(w, reinterpret_cast<const void *>(s.complix_degree), "the complix degree setting") &&
        !missing(w, reinterpret_cast<const void *>(s.complix_quality_setting), "the complix quality setting") &&
        !missing(w, reinterpret_cast<const void *>(s.complix_quality_stats), "the complix quality statistics")) {
        s.set_complix(w);
        if (!failed(w)) s.complix_degree(w, 1);
        if (!failed(w)) s.complix_quality_setting(w);
        if (!failed(w)) s.complix_quality_stats(w);
    }
    stop_clock(q, KVQMS_TIME_Q1_GENERATION, start);
}

void kvqms_q1_optimization(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    const kvqms_stage_table &s = stages_of(q);
    banner(w, "<<<<<<<<<< Q1 MESH OPTIMIZATION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    if (!missing(w, reinterpret_cast<const void *>(s.topology_optimization), "the topology optimization") &&
        !missing(w, reinterpret_cast<const void *>(s.topology_renumbering), "the topology renumbering") &&
        !missing(w, reinterpret_cast<const void *>(s.complix_degree), "the complix degree setting") &&
        !missing(w, reinterpret_cast<const void *>(s.complix_quality_stats), "the complix quality statistics")) {
        s.topology_optimization(w);
        if (!failed(w)) s.topology_renumbering(w);
        if (!failed(w)) s.complix_degree(w, 0);
        if (!failed(w)) s.complix_quality_stats(w);
        // The geometry optimisation moves nothing while its entry is empty.
        if (!failed(w) && s.geometry_optimization) s.geometry_optimization(w);
        if (!failed(w)) {
            // Splitting changes the mesh after the geometry pass, so that pass is repeated, but
            // only when something was split.
            const int32_t split = kvqms_complix_validity(w);
            if (!failed(w) && split > 0 && s.geometry_optimization) s.geometry_optimization(w);
        }
        // The statistics are taken again because the geometry passes and the splitting come after
        // the earlier ones.
        if (!failed(w)) s.complix_quality_stats(w);
    }
    stop_clock(q, KVQMS_TIME_Q1_OPTIMIZATION, start);
}

// Splits what the optimisation left in poor shape and returns the split count, which
// kvqms_q1_optimization uses to decide on another geometry pass. Complixes outside the domain are
// passed over.
int32_t kvqms_complix_validity(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    const kvqms_stage_table &s = stages_of(q);
    if (w->env.verb >= KVQMS_VERB_DETAIL) tvw_send(w, 0, "********** complix validity setting **********\n");
    int32_t count = 0;
    // ncx is read afresh on each turn, so complixes appended by a split are examined as well.
    for (int32_t c = 1; c <= q->ncx && !failed(w); ++c) {
        const kvqms_complix &x = q->cx[c];
        if (!inside(m, x.ref)) continue;
        // The bound is inclusive; a quadrangle with an inverted corner has quality 0 and therefore
        // falls in here.
        if (x.nvert == 4 && x.quality <= POOR_QUADRANGLE) {
            if (missing(w, reinterpret_cast<const void *>(s.split_complix), "the complix splitting")) break;
            s.split_complix(w, c);
            ++count;
        } else if (x.nvert == 3 && x.degenerate != 0) {
            // Looks for the first corner numbered above nbv; a triangle whose three corners are
            // all within nbv is left as it is.
            int32_t k = 0;
            while (k < 3 && q->cx[c].v[k] <= m->nbv) ++k;
            if (k == 3) continue;
            if (missing(w, reinterpret_cast<const void *>(s.complix_degree_at), "the complix degree walk") ||
                missing(w, reinterpret_cast<const void *>(s.split_complix), "the complix splitting"))
                break;
            int32_t quadrangles = 0, triangles = 0;
            s.complix_degree_at(w, q->cx[c].v[k], &quadrangles, &triangles);
            // The corner qualifies only with exactly two quadrangles and one triangle around it;
            // any other surrounding leaves the triangle unsplit.
            if (quadrangles != 2 || triangles != 1) continue;
            // the two edges of c that meet at v[k]: the one leaving it and the one entering it
            const int32_t order[2] = {q->cx[c].adj[k], q->cx[c].adj[(k + 2) % 3]};
            // Both neighbour numbers were copied beforehand, so whatever the first split does to
            // adj cannot change which complix is split second. A number of 0 or less means there
            // is no neighbour to split.
            for (int32_t a : order)
                if (a > 0 && !failed(w)) s.split_complix(w, a);
            count += 2;
        }
    }
    if (w->env.verb >= KVQMS_VERB_DETAIL) tvw_sendf(w, 0, "%d complix splitting\n", count);
    return count;
}

// Scales in place, so it must run once per run. It must also precede kvqms_renumerotation, because
// it finds the box corners by their position up to nv_read.
void kvqms_restore_metric(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    banner(w, "<<<<<<<<<< RESTORE METRIC >>>>>>>>>>\n");
    // The box corners are the last four vertices read; the mid-nodes added
    // after them carry the halved sizes of their edges too.
    for (int32_t i = 1; i <= m->nv; ++i) {
        // With nv = 12 and nv_read = 10, vertices 7..10 keep their values while 1..6, 11 and 12
        // are scaled.
        if (i > q->nv_read - BOX_CORNERS && i <= q->nv_read) continue;
        kvqms_vertex &v = q->qvx[i];
        v.h *= RESTORE_SIZE;
        v.m11 *= RESTORE_METRIC;
        v.m12 *= RESTORE_METRIC;
        v.m22 *= RESTORE_METRIC;
    }
}

// Checks the stored qualities without recomputing them, in cbx for an all-quadrangle name and in
// cx otherwise. Earlier stages must have left them up to date.
void kvqms_mesh_validation(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    banner(w, "<<<<<<<<<< MESH VALIDATION >>>>>>>>>>\n");
    int32_t invalid = 0;
    const bool bis = all_quadrangle(w);
    const kvqms_complix *mesh = bis ? q->cbx : q->cx;
    const int32_t count = bis ? q->ncbx : q->ncx;
    for (int32_t c = 1; c <= count; ++c) {
        const kvqms_complix &x = mesh[c];
        // Complixes outside the domain or marked degenerate are exempt: their quality does not
        // fail the run.
        if (inside(m, x.ref) && x.degenerate == 0 && x.quality <= 0.0) ++invalid;
    }
    // An invalid complix is never handed on as a success.
    if (invalid != 0)
        tvw_set_error(w, KVQMS_SOURCE, LINE_INVALID, TVW_ERR_GEOMETRY,
                      "     error --> mesh not valid (%d invalid complix)\n", invalid);
}

// Moves the vertices first, then rewrites the numbers that refer to them. A result in cx keeps its
// box corners and outside complixes; an all-quadrangle one loses both.
void kvqms_renumerotation(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    banner(w, "<<<<<<<<<< RENUMEROTATION >>>>>>>>>>\n");
    move_box_corners_last(m, q);
    const bool mid_nodes = quadratic(w);
    if (!all_quadrangle(w)) {
        renumber_complixes(m, q, q->cx, q->ncx, mid_nodes);
        return;
    }
    renumber_complixes(m, q, q->cbx, q->ncbx, mid_nodes);
    // Dropping the corners is just a smaller count, as they are now the last four vertices. It has
    // to wait until the complixes are renumbered, because renumbered computes with the old nv.
    m->nv -= BOX_CORNERS;
    keep_inside_bis_complixes(m, q);
}

// ---- The run ----------------------------------------------------------------------------

namespace {

// The stages after the renumbering: the orthogonality of an all-quadrangle
// result (its error does not stop the run), the files of file mode, the
// interpolation, the history and the finalisation.
void finish_run(tvw *w)
{
    // Errors raised here are not tested at once: outside file mode the run goes on to the
    // interpolation with the status still set.
    if (all_quadrangle(w)) {
        kvqms_orthogonality(w);
        kvqms_orthogonality_statistics(w);
        kvqms_write_orthogonality(w);
    }
    if (file_mode(w)) {
        // An orthogonality file that could not be written stops the run after
        // the mesh files, with its own code.
        const int32_t kept = w->err.status;
        // With the status cleared, the test after Q_WriteMesh sees only the outcome of the
        // writing.
        tvw_clear_error(w);
        Q_WriteMesh(w);
        // A successful write brings the earlier status back, so the next test stops the run for
        // it; a failed write keeps its own code instead.
        if (!failed(w)) w->err.status = kept;
        if (failed(w)) return;
    }
    Q_Interpolation(w);
    kvqms_mesh_history(w);
    kvqms_finalization(w);
}

}  // namespace

// Runs the stages in a fixed order and returns at the first error, leaving the status in w for the
// caller. Without a mesh it returns before any stage.
void kvqms_mesh(tvw *w)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    kvqms_initialization(w);
    // The name is checked before any data is read, since later stages choose their path from
    // single characters of it.
    if (!supported_element(w)) {
        // One zeroed byte beyond the field guarantees a terminator for the message, even when the
        // name fills the field.
        char name[sizeof w->env.element + 1] = {};
        std::memcpy(name, w->env.element, sizeof w->env.element);
        tvw_set_error(w, KVQMS_SOURCE, LINE_ELEMENT, TVW_ERR_DATA, "kvqms_mesh: element %s not available\n", name);
        return;
    }
    using stage = void (*)(tvw *);
    const stage sequence[] = {kvqms_read_data, kvqms_edge_definition, kvqms_q1_generation, kvqms_q1_optimization};
    for (stage f : sequence) {
        f(w);
        if (failed(w)) return;
    }
    // The bis stages work from the finished first mesh; from here on an all-quadrangle result
    // lives in cbx instead of cx.
    if (all_quadrangle(w)) {
        for (stage f : {kvqms_q1_bis_generation, kvqms_q1_bis_optimization}) {
            f(w);
            if (failed(w)) return;
        }
    }
    // Mid-nodes come after the optimisation stages, so they are created on the final corner
    // positions and connections.
    if (quadratic(w)) {
        if (all_quadrangle(w)) kvqms_q2_bis_generation(w);
        else kvqms_q2_generation(w);
        if (failed(w)) return;
    }
    if (!all_quadrangle(w)) kvqms_restore_metric(w);
    // Validation comes before the renumbering, so an invalid mesh is neither renumbered nor
    // written out.
    kvqms_mesh_validation(w);
    if (failed(w)) return;
    kvqms_renumerotation(w);
    finish_run(w);
}
