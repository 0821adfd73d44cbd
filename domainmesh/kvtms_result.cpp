// The triangle mesher's result: compaction of the triangle slots, final
// vertex numbers and the mesh history.
#include "domainmesh/kvtms_result.h"

namespace {

constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
// The box corners sit in slots nbv+1..nbv+4 while the mesh is being built and must come last in
// the result, hence the moves in kvtms_renumbering.
constexpr int32_t BOX_CORNERS = 4;
// Below this total the history gives neither the stage table nor the speed.
constexpr double HISTORY_MIN_TIME = 1e-6;
constexpr double PERCENT = 100.0;

bool quadratic(const tvw *w) { return w->env.element[0] != '\0' && w->env.element[1] == '2'; }

// The new number of vertex `v`: a corner goes through its temporary copy.
int32_t new_number(const kvtms_msh *m, int32_t v)
{
    // The corner slots have no `prev` of their own, so a corner is looked up through its copy
    // behind nv. With nbv = 10 and nv = 16, corner 12 becomes 16 + 2 = 18 and the answer is
    // vx[18].prev.
    if (v >= m->nbv + 1 && v <= m->nbv + BOX_CORNERS) v = m->nv + (v - m->nbv);
    return m->vx[v].prev;
}

// Leaves `prev` and `simplex` alone. The renumbering still needs both under the old numbers while
// it overwrites lower slots with the data of higher ones.
void copy_vertex_data(kvtms_vertex &to, const kvtms_vertex &from)
{
    to.x = from.x;
    to.y = from.y;
    to.h = from.h;
    to.m11 = from.m11;
    to.m12 = from.m12;
    to.m22 = from.m22;
}

}  // namespace

// Works in place: k never passes i, so a slot is overwritten only after it has been read. A live
// triangle's neighbours must be live or 0, because a link to a freed slot would be written into
// whatever triangle has moved there.
void kvtms_compression(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_DETAIL) tvw_send(w, 0, "      compression ...\n");
    if (m->nt < 1) {
        m->nt = 0;
        return;
    }
    int32_t k = 0;
    for (int32_t i = 1; i <= m->nt; ++i) {
        const kvtms_triangle &from = m->sx[i];
        if (from.ref == -1) continue;
        k += 1;
        kvtms_triangle &to = m->sx[k];
        to.ref = from.ref;
        to.mark = from.mark;
        for (int j = 0; j < 3; ++j) {
            to.v[j] = from.v[j];
            to.adj[j] = from.adj[j];
            to.adj_index[j] = from.adj_index[j];
            to.flag[j] = from.flag[j];
            to.mid[j] = from.mid[j];
            // Updates the neighbour's link back to this triangle. If 1 is free and 2 and 3 are
            // neighbours, moving 2 to slot 1 sets the link in slot 3 to 1; when 3 then moves to
            // slot 2 it carries that link along and sets the one in slot 1 to 2.
            if (to.adj[j] != 0) m->sx[to.adj[j]].adj[to.adj_index[j]] = k;
        }
    }
    m->nt = k;
    m->sxr_top = 0;
}

// Run kvtms_compression first, since the triangle loop below does not skip freed slots. The vertex
// array needs room for four entries beyond nv.
void kvtms_renumbering(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_DETAIL) tvw_send(w, 0, "      renumerotation ...\n");
    for (int32_t i = 1; i <= m->nbv; ++i) m->vx[i].prev = i;
    for (int32_t c = 1; c <= BOX_CORNERS; ++c) {
        kvtms_vertex &to = m->vx[m->nv + c];
        const kvtms_vertex &from = m->vx[m->nbv + c];
        copy_vertex_data(to, from);
        to.simplex = from.simplex;
    }
    // Example with nbv = 10, nv = 16 and vertex 15 removed: 16 becomes 11, the corner copies
    // 17..20 become 12..15, and nv ends at 15.
    int32_t k = m->nbv;
    for (int32_t i = m->nbv + BOX_CORNERS + 1; i <= m->nv + BOX_CORNERS; ++i) {
        if (m->vx[i].simplex >= 0) {
            k += 1;
            if (k != i) copy_vertex_data(m->vx[k], m->vx[i]);
            m->vx[i].prev = k;
        } else {
            m->vx[i].prev = -1;
        }
    }
    const bool mids = quadratic(w);
    for (int32_t t = 1; t <= m->nt; ++t) {
        kvtms_triangle &s = m->sx[t];
        for (int j = 0; j < 3; ++j) {
            s.v[j] = new_number(m, s.v[j]);
            // A mid of 0 stays 0: slot 0 is never read.
            if (mids && s.mid[j] != 0) s.mid[j] = new_number(m, s.mid[j]);
        }
    }
    // Must stay behind the triangle loop, because new_number finds the corner copies through the
    // old nv.
    m->nv = k;
}

// Prints the counts as they stand, so freed slots are included unless the compaction has run. Even
// then nv contains the box corners and nt the triangles between domain and box.
void kvtms_mesh_history(tvw *w)
{
    const kvtms_msh *m = w->msh;
    const double total = m->time_total;
    if (w->env.verb >= VERB_BANNER) {
        tvw_send(w, 0, "<<<<<<<<<< MESH HISTORY >>>>>>>>>>\n");
        tvw_sendf(w, 0, "      MESH            -->  %10d points, %10d triangles\n", m->nv, m->nt);
        tvw_sendf(w, 0, "      SHAPE QUALITY   -->  minimum %10f, average %10f\n", m->quality_min, m->quality_mean);
        if (w->env.verb >= VERB_DETAIL && w->env.insert != 0)
            tvw_sendf(w, 0, "      LENGTH QUALITY  -->  minimum %10f, average %10f\n", m->length_quality_min,
                      m->length_quality_mean);
        tvw_sendf(w, 0, "      CPU TIME        -->  %10f seconds\n", total);
    }
    // Protects the divisions by `total` in the percentages and the speed; the summary above has
    // already been printed.
    if (total < HISTORY_MIN_TIME) return;
    if (w->env.verb >= VERB_DETAIL) {
        struct row {
            const char *format;
            int slot;
        };
        static const row rows[] = {
            {"        Boundary points insertion   --> %10.5f   %4.1f\n", KVTMS_TIME_POINTS},
            {"        Boundary edges insertion    --> %10.5f   %4.1f\n", KVTMS_TIME_EDGES},
            {"        Domain identification       --> %10.5f   %4.1f\n", KVTMS_TIME_DOMAIN},
            {"        Field points insertion      --> %10.5f   %4.1f\n", KVTMS_TIME_FIELD_POINTS},
            {"        Mesh smoothing              --> %10.5f   %4.1f\n", KVTMS_TIME_SMOOTHING},
            {"        Mesh optimization           --> %10.5f   %4.1f\n", KVTMS_TIME_OPTIMIZATION},
        };
        const char *rule = "        --------------------------------------------------------\n";
        tvw_send(w, 0, rule);
        for (const row &r : rows)
            tvw_sendf(w, 0, r.format, m->time_stage[r.slot], PERCENT * m->time_stage[r.slot] / total);
        if (m->nodes_per_edge == 2)
            tvw_sendf(w, 0, "        Mesh p2 generation          --> %10.5f   %4.1f\n", m->time_stage[KVTMS_TIME_P2],
                      PERCENT * m->time_stage[KVTMS_TIME_P2] / total);
        tvw_send(w, 0, rule);
    }
    if (w->env.verb >= VERB_BANNER)
        tvw_sendf(w, 0, "      SPEED    -->  %d triangles / second\n", static_cast<int>(m->nt / total));
}
