// Domain identification: colours the triangles of the box by flood fills
// that stop at boundary edges of kind 1, decides the sub-domains and marks
// the exterior.
#include "common/clock.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"

namespace {

// These numbers are handed to tvw_set_error as the place of each failure. They are fixed values,
// so moving code in this file does not change what is reported.
constexpr int LINE_STACK = 4547;
constexpr int LINE_SEED = 4572;
constexpr int LINE_EDGE_SEED = 4597;
constexpr int LINE_TWO_COLOUR_LOST = 4639;
constexpr int LINE_TWO_COLOUR_OPEN = 4675;
constexpr int LINE_DEPTH_LOST = 4696;
constexpr int LINE_DEPTH_OPEN = 4740;
constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
// A triangle is pushed at most once per neighbour.
constexpr int64_t PUSHES_PER_TRIANGLE = 3;

struct fill_stack {
    int32_t *items;
    int64_t count;
};

// A triangle takes its colour when it is popped, not when it is pushed, so it can wait in the
// stack up to three times. The bound on pushes holds because the stack is last in, first out:
// everything t pushes is finished before an older copy of t comes up, and that copy finds no
// neighbour left to push. The seed is coloured without a test, so the caller must pass one whose
// ref is still -1.
void colour_region(kvtms_msh *m, fill_stack *stack, int32_t seed, int32_t colour)
{
    stack->count = 0;
    stack->items[stack->count++] = seed;
    while (stack->count > 0) {
        const int32_t t = stack->items[--stack->count];
        kvtms_triangle &x = m->sx[t];
        x.ref = colour;
        for (int e = 0; e < 3; ++e) {
            const int32_t n = x.adj[e];
            if (n != 0 && m->sx[n].ref == -1 && x.flag[e] != KVTMS_FLAG_KIND1) stack->items[stack->count++] = n;
        }
    }
}

// A vertex that has no triangle but has a cell_next is replaced by that vertex. Only one step is
// followed.
int32_t resolve_duplicate(const kvtms_msh *m, int32_t v)
{
    return m->vx[v].simplex == 0 && m->vx[v].cell_next != 0 ? m->vx[v].cell_next : v;
}

// Explicit seeds: sub-domain k on the left of sd[k].  0 or -1.
int explicit_seeds(tvw *w, fill_stack *stack, int32_t *warnings)
{
    kvtms_msh *m = w->msh;
    for (int32_t k = 1; k <= m->nsd; ++k) {
        kvtms_subdomain &s = m->sd[k];
        s.a = resolve_duplicate(m, s.a);
        s.b = resolve_duplicate(m, s.b);
        const int32_t t = kvtms_find_edge_triangle(w, s.a, s.b);
        // The exterior was filled with 0 before any seed is tried, so ref 0 here means that the
        // seed edge faces the outside.
        if (t == 0 || m->sx[t].ref == 0) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_SEED, TVW_ERR_GEOMETRY, "      subdomain %d/%d is not well defined (%d %d)\n",
                          k, m->nsd, s.a, s.b);
            return -1;
        }
        // A second seed in a region keeps the first colour. It only lowers the warning count,
        // which the final report adds to its totals.
        if (m->sx[t].ref == -1) {
            colour_region(m, stack, t, k);
        } else {
            tvw_sendf(w, 0, "      warning: subdomain %d/%d is already defined (%d - %d %d)\n", k, m->nsd, m->sx[t].ref,
                      s.a, s.b);
            *warnings -= 1;
        }
    }
    return 0;
}

// The first edge that finds its region uncoloured gives it the next number; the later edges of the
// same region see a positive ref and pass. An edge whose triangle is in the exterior ends the
// stage with an error.
int per_edge(tvw *w, fill_stack *stack, int32_t *next_colour)
{
    kvtms_msh *m = w->msh;
    for (int32_t k = 1; k <= m->ne; ++k) {
        const kvtms_edge &e = m->ee[k];
        const int32_t t = kvtms_find_edge_triangle(w, e.a, e.b);
        if (t == 0 || m->sx[t].ref == 0) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_EDGE_SEED, TVW_ERR_GEOMETRY,
                          "      subdomain 0 is not well defined (edge %d --> %d %d)\n", k, e.a, e.b);
            return -1;
        }
        if (m->sx[t].ref == -1) colour_region(m, stack, t, (*next_colour)++);
    }
    return 0;
}

// Two colours (depth = false) or nesting depth (depth = true): passes over
// the boundary edges until none is pending.  0 or -1.
int by_crossings(tvw *w, fill_stack *stack, bool depth, int32_t *deepest)
{
    kvtms_msh *m = w->msh;
    bool pending = true;
    while (pending) {
        pending = false;
        bool progress = false;
        for (int32_t k = 1; k <= m->ne; ++k) {
            const kvtms_edge &edge = m->ee[k];
            if (!depth && edge.ref != 1) continue;
            int32_t e = 0;
            const int32_t t = kvtms_find_edge_triangle_index(w, edge.a, edge.b, &e);
            if (t == 0) {
                tvw_set_error(w, KVTMS_SOURCE, depth ? LINE_DEPTH_LOST : LINE_TWO_COLOUR_LOST, TVW_ERR_GEOMETRY,
                              "      subdomain -1 is not well defined (auto-intersection edge %d --> %d %d)\n", k,
                              edge.a, edge.b);
                return -1;
            }
            const int32_t n = m->sx[t].adj[e];
            // A missing neighbour counts as exterior, so an edge on the hull can start the
            // colouring.
            const int32_t l = m->sx[t].ref, r = n != 0 ? m->sx[n].ref : 0;
            if (l == -1 && r == -1) {
                pending = true;
                continue;
            }
            // One side is known, so its colour decides the other. Going inwards through three
            // nested contours from the exterior 0, the two-colour rule gives 1, 0, 1 and the depth
            // rule gives 1, 2, 3. The first edge to reach a region fixes its colour, and later
            // edges only check it.
            if (l == -1 || r == -1) {
                const int32_t from = l == -1 ? t : n, known = l == -1 ? r : l;
                const int32_t colour = depth ? known + 1 : (known == 0 ? 1 : 0);
                colour_region(m, stack, from, colour);
                if (colour > *deepest) *deepest = colour;
                progress = true;
                continue;
            }
            // Both sides are coloured alike, so the edge separates nothing. With depths this is an
            // error only for edges of ref 1.
            if (l == r && (!depth || edge.ref == 1)) {
                if (depth)
                    tvw_set_error(w, KVTMS_SOURCE, LINE_DEPTH_OPEN, TVW_ERR_GEOMETRY,
                                  "      subdomain -1 is not well defined (open-boundary edge %d --> %d %d)\n", k, edge.a,
                                  edge.b);
                else
                    tvw_set_error(w, KVTMS_SOURCE, LINE_TWO_COLOUR_OPEN, TVW_ERR_GEOMETRY,
                                  "      subdomain -1 is not well defined (open-boundary edge %d --> %d %d -- %d %d)\n", k,
                                  edge.a, edge.b, l, r);
                return -1;
            }
        }
        // Edges whose both sides stay uncoloured lie in regions no pass can
        // reach: they are coloured with the leftovers.
        if (pending && !progress) break;
    }
    return 0;
}

}  // namespace

// The exterior is filled first, then the regions are coloured by the rule that the incoming nsd
// selects: at least 1 for seeds, 0 for edges, -1 for two colours, -2 for one colour per region, -3
// or less for depth. On success nsd is overwritten with the resulting number and the exterior is
// marked. On failure neither happens, but the stack is still freed and the time recorded.
void kvtms_domain_identification(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< DOMAIN IDENTIFICATION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    const int64_t entries = PUSHES_PER_TRIANGLE * m->nt + 1;
    fill_stack stack{static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(entries) * sizeof(int32_t))), 0};
    if (!stack.items) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_STACK, TVW_ERR_MEMORY,
                      "     error --> not enough memory for stack (%lld bytes)\n",
                      static_cast<long long>(entries) * static_cast<long long>(sizeof(int32_t)));
        return;
    }
    if (w->env.verb >= VERB_DETAIL)
        tvw_sendf(w, 0, "      %lld bytes allocated for stack of %d simplices\n",
                  static_cast<long long>(entries) * static_cast<long long>(sizeof(int32_t)), m->nt);

    // The exterior is what can be reached from the last vertex's triangle without crossing a kind
    // 1 edge, so that vertex has to lie outside the domain.
    colour_region(m, &stack, m->vx[m->nv].simplex, 0);
    int32_t warnings = 0, next_colour = 1, deepest = 0;
    const int32_t mode = m->nsd;
    int status = 0;
    if (mode >= 1) {
        status = explicit_seeds(w, &stack, &warnings);
        next_colour = m->nsd + 1;
    } else if (mode == 0) {
        status = per_edge(w, &stack, &next_colour);
    } else if (mode == -2) {
        for (int32_t t = 1; t <= m->nt; ++t)
            if (m->sx[t].mark != -1 && m->sx[t].ref == -1) colour_region(m, &stack, t, next_colour++);
    } else {
        status = by_crossings(w, &stack, mode <= -3, &deepest);
    }
    if (status == 0) {
        if (mode >= 0 || mode == -2) m->nsd = next_colour - 1;
        else if (mode == -1) m->nsd = 1;
        else m->nsd = deepest;
        // Leftover regions must end up outside. With seeds they get numbers above nsd: for nsd = 2
        // the first becomes 3, and the next loop marks it because 3 > 2. In the other modes they
        // get 0.
        for (int32_t t = 1; t <= m->nt; ++t)
            if (m->sx[t].mark != -1 && m->sx[t].ref == -1) colour_region(m, &stack, t, mode >= 1 ? next_colour++ : 0);
        for (int32_t t = 1; t <= m->nt; ++t)
            if (m->sx[t].ref == 0 || m->sx[t].ref > m->nsd) m->sx[t].mark = -1;
    }
    norvane_free(stack.items);
    const double time = nv_cpu_clock_seconds() - start;
    m->time_stage[KVTMS_TIME_DOMAIN] = time;
    m->time_total += time;
    if (status == 0 && w->env.verb >= VERB_DETAIL) {
        // With three seeds, two of them in one region, and one unseeded region, next_colour is 5
        // and warnings is -1, which prints 3 regions and 2 (3) subdomains.
        tvw_sendf(w, 0, "      Object = %5d  region(s) -- %5d (%d) subdomains\n", next_colour - 1 + warnings,
                  m->nsd + warnings, m->nsd);
        tvw_sendf(w, 0, "      ExtractRegions --> %f s\n", time);
    }
}
