// Quadratic (P2) triangles of the triangle mesher: the mid-edge nodes, the
// three quality measures of a quadratic triangle, and the optimisation that
// untangles and smooths the nodes inside the parametric domain.
#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "domainmesh/kvtms_result.h"
#include "domainmesh/kvtms_sizes.h"
#include "process/process.h"

namespace {

constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
constexpr int LINE_EDGE_NOT_FOUND = 13007;
constexpr int LINE_NODE_CAPACITY = 13033;
// The four box corners are numbered right after the nbv boundary vertices, so the first vertex
// that may move is nbv + 5.
constexpr int32_t BOX_CORNERS = 4;
// A triangle equilateral in the metric (or in 3D) has the shape value
// sqrt(3) / 6; qualities are scaled so that it counts as 1.
constexpr double QUALITY_SCALE = 3.464102;
// There are two more bins than are printed. A scaled quality of exactly 1 goes to bin 10 and
// larger ones end in bin 11, so the printed rows need not add up to 100 percent.
constexpr int QUALITY_BINS = 12;
constexpr int QUALITY_BINS_PRINTED = 10;
// Histogram bins are tenths of the scaled quality.
constexpr double BIN_WIDTH_INVERSE = 10.0;
constexpr float HISTOGRAM_STARS = 50.0f;
constexpr float PERCENT = 100.0f;
// The mark of mid-edge nodes.
constexpr int32_t MID_STAMP = -1;
// Mean of three metrics divided by their roots: 1 / (2 sqrt(3)).
constexpr double IDEAL_FACTOR = 0.28867513;
// Nodes stay at least this far inside the box's far corner.
constexpr double BOUND_MARGIN = 10001.0;

// Optimisation schedule.
constexpr int UNTANGLE_PASSES = 49;
constexpr int SMOOTHING_CYCLES = 5;
// Each START is the first fraction of the way to the target that is tried, and the STEP is taken
// off after each refusal. Control-point moves start beyond 1 because their target is only the
// point where the corner sign reaches zero.
constexpr double REFLECTION_START = 0.99;
constexpr double CONTROL_START = 1.09;
constexpr double UNTANGLE_STEP = 0.01;
constexpr double SMOOTHING_START = 0.27;
constexpr double SMOOTHING_STEP = 0.03;
constexpr double KEEP_RATIO = 0.99;  // accepted loss on a positive minimum
constexpr double GAIN_RATIO = 1.01;  // required gain on a non-positive minimum
constexpr int FAN_SIZE = 6;

// The edge with local index e lies opposite vertex e and runs from n3(e) to p3(e). Neighbours and
// mid-nodes use the same index, and the whole file depends on that.
inline int n3(int i) { return (i + 1) % 3; }
inline int p3(int i) { return (i + 2) % 3; }

struct pt {
    double x, y;
};

inline pt at(const kvtms_msh *m, int32_t v) { return pt{m->vx[v].x, m->vx[v].y}; }
// Twice the signed area spanned by a and b, positive when b lies to the left of a.
inline double cross(pt a, pt b) { return a.x * b.y - a.y * b.x; }
inline pt sub(pt a, pt b) { return pt{a.x - b.x, a.y - b.y}; }
// The control point of the curved edge (e1, e2) through the node n.
inline pt control(pt n, pt e1, pt e2) { return pt{2.0 * n.x - 0.5 * (e1.x + e2.x), 2.0 * n.y - 0.5 * (e1.y + e2.y)}; }

bool failed(const tvw *w) { return w->err.status != TVW_OK; }

// ---- Sub-triangle values --------------------------------------------------------------

void to_uv(const kvtms_msh *m, pt p, double uv[2])
{
    uv[0] = (p.x - KVTMS_FRAME_OFFSET) / m->scale + m->umin;
    uv[1] = (p.y - KVTMS_FRAME_OFFSET) / m->scale + m->vmin;
}

// Divides twice the area by the sum of the squared edge lengths, both measured in the metric of n.
// An equilateral triangle of side 1 gives 0.866 / 3 = 0.2887, which QUALITY_SCALE brings to 1. A
// reversed triangle gives a negative value and one collapsed to a point gives 0.
double metric_value(const kvtms_vertex &n, pt p, pt q, pt r)
{
    const pt e[3] = {sub(q, p), sub(r, p), sub(r, q)};
    double sum = 0.0;
    for (const pt &d : e) sum += n.m11 * d.x * d.x + 2.0 * n.m12 * d.x * d.y + n.m22 * d.y * d.y;
    const double c = cross(sub(q, p), sub(r, p));
    return sum != 0.0 ? n.sqrtdet * c / sum : 0.0;
}

// The unscaled quality of the sub-triangle (p, q, r) tied to the metrics of
// the nodes a, b, c (the surface quality with isotropic surface sizes).
double sub_value(tvw *w, pt p, pt q, pt r, int32_t a, int32_t b, int32_t c)
{
    const kvtms_msh *m = w->msh;
    // On this path the shape is judged on the surface, and the metrics of a, b and c are not used.
    // The surface functions take parameters, so the points leave the internal frame first.
    if (w->env.metric_flag == 1) {
        double u1[2], u2[2], u3[2], normal[3], quality = 0.0;
        to_uv(m, p, u1);
        to_uv(m, q, u2);
        to_uv(m, r, u3);
        if (w->process_mode)
            uv_triangle_quality_3d(w, w->process ? w->process->cad_model : nullptr, w->env.is, u1, u2, u3, normal,
                                   &quality);
        else
            surface_triangle_quality_uv(w, w->env.is, u1, u2, u3, normal, &quality);
        return quality;
    }
    // The three metrics can disagree where sizes change quickly, and the least favourable one
    // counts.
    return std::min({metric_value(m->vx[a], p, q, r), metric_value(m->vx[b], p, q, r), metric_value(m->vx[c], p, q, r)});
}

// The corner Jacobian sign of triangle s at its vertex k, with the positions
// of its vertices and nodes given (`pos` holds V0, V1, V2, M0, M1, M2).
double corner_sign(const pt pos[6], int k)
{
    const pt v = pos[k];
    // At k = 0 these are the edges 2 and 1, the two that meet at V0.
    const int e1 = p3(k), e2 = n3(k);  // edges v[k]->v[k+1] and v[k+2]->v[k]
    const pt c1 = control(pos[3 + e1], pos[n3(e1)], pos[p3(e1)]);
    const pt c2 = control(pos[3 + e2], pos[n3(e2)], pos[p3(e2)]);
    // The curved edges leave V towards their control points, so this cross product has the sign of
    // the Jacobian there. For the straight triangle (0,0), (2,0), (0,2) the control points at V0
    // are (1,0) and (0,1), which gives 1.
    return cross(sub(c1, v), sub(c2, v));
}

// ---- Quality statistics ------------------------------------------------------------------

struct statistics {
    // The minimum starts at 1, so a mesh whose triangles all rate above 1 reports 1.
    double min = 1.0, sum = 0.0;
    int32_t count = 0, negative = 0;
    int32_t bins[QUALITY_BINS] = {};

    void add(double q)
    {
        min = std::min(min, q);
        sum += q;
        count += 1;
        // Negative triangles enter the count, the sum and the minimum but no bin, so they lower
        // the histogram's total share.
        if (q < 0) {
            negative += 1;
            return;
        }
        bins[std::clamp(static_cast<int>(BIN_WIDTH_INVERSE * q), 0, QUALITY_BINS - 1)] += 1;
    }
};

// Stores the figures in the mesh at any verbosity, and each measure overwrites those of the one
// before. When nothing was measured the earlier figures stay, which also avoids dividing by zero.
void report(tvw *w, const statistics &s, const char *title)
{
    kvtms_msh *m = w->msh;
    if (s.count == 0) return;
    m->quality_min = s.min;
    m->quality_mean = s.sum / s.count;
    m->quality_measured = s.count;
    m->quality_negative = s.negative;
    if (w->env.verb < VERB_DETAIL) return;
    tvw_send(w, 0, title);
    tvw_sendf(w, 0, "      quality min --> %f\n", s.min);
    tvw_send(w, 0, "      Quality histogram ...\n");
    tvw_sendf(w, 0, "      %d negative elements\n", s.negative);
    for (int i = 0; i < QUALITY_BINS_PRINTED; ++i) {
        const float share = static_cast<float>(s.bins[i]) * PERCENT / static_cast<float>(s.count);
        tvw_sendf(w, 0, "       %3.1f < Q < %3.1f --> %10d    %6.3f   ", i / BIN_WIDTH_INVERSE, (i + 1) / BIN_WIDTH_INVERSE, s.bins[i],
                  static_cast<double>(share));
        // Rounds to the nearest star on a scale of 50: 3 triangles of 40 give 3.75 + 0.5, so 4
        // stars.
        const int stars = static_cast<int>(static_cast<float>(s.bins[i]) * HISTOGRAM_STARS / static_cast<float>(s.count) +
                                           0.5f);
        for (int k = 0; k < stars; ++k) tvw_send(w, 0, "*");
        tvw_send(w, 0, "\n");
    }
}

// A triangle that the measures rate: not outside, and with its three nodes.
bool measured(const kvtms_triangle &s)
{
    return s.mark != -1 && s.mid[0] != 0 && s.mid[1] != 0 && s.mid[2] != 0;
}

// ---- Generation ------------------------------------------------------------------------------

// The triangle that holds the edge a -> b, with a at *k; 0 when the turn
// about a comes back without it.
int32_t edge_triangle(const kvtms_msh *m, int32_t a, int32_t b, int *k)
{
    const int32_t start = m->vx[a].simplex;
    int32_t t = start;
    if (t < 1 || t > m->nt) return 0;
    int i = 0;
    while (i < 3 && m->sx[t].v[i] != a) ++i;
    if (i == 3) return 0;
    // The step limit ends the turn even if the adjacency never leads back to the starting
    // triangle.
    for (int32_t steps = 0; steps <= m->nt; ++steps) {
        const kvtms_triangle &s = m->sx[t];
        // Only the direction a -> b matches. The triangle on the other side holds the same edge as
        // b -> a and is passed over.
        if (s.v[n3(i)] == b) {
            *k = i;
            return t;
        }
        // Crosses the edge between a and its previous vertex. The neighbour sees that edge
        // reversed, so a is the vertex after its side index there. From (a, x, p) the turn goes on
        // to (a, p, q), and a missing neighbour ends the search.
        const int32_t next = s.adj[n3(i)];
        if (next == 0) return 0;
        i = n3(s.adj_index[n3(i)]);
        t = next;
        if (t == start) return 0;
    }
    return 0;
}

// Writes the node into both triangles that share the edge, so the second one visited finds it in
// place and creates no duplicate.
void set_pair_mid(kvtms_msh *m, int32_t t, int e, int32_t node)
{
    kvtms_triangle &s = m->sx[t];
    s.mid[e] = node;
    if (s.adj[e] != 0) m->sx[s.adj[e]].mid[s.adj_index[e]] = node;
}

// Gives each boundary edge its existing node edge.mid instead of creating one. It must run before
// interior_nodes, which fills only the edges that still have none.
void boundary_nodes(tvw *w)
{
    kvtms_msh *m = w->msh;
    for (int32_t e = 1; e <= m->ne; ++e) {
        const kvtms_edge &edge = m->ee[e];
        int k = 0;
        const int32_t t = edge_triangle(m, edge.a, edge.b, &k);
        if (t == 0 || m->sx[t].ref < 0) {
            tvw_sendf(w, 0, "      %d %d\n", t, m->sx[t].ref);
            tvw_set_error(w, KVTMS_SOURCE, LINE_EDGE_NOT_FOUND, TVW_ERR_GEOMETRY, "      edge %d is not found (%d %d)\n",
                          e, edge.a, edge.b);
            return;
        }
        // a sits at k and b at n3(k), so their edge is the one opposite p3(k).
        set_pair_mid(m, t, p3(k), edge.mid);
    }
}

// Places the node halfway along the straight edge, with the metric interpolated at 0.5 and the
// mean of the two sizes h. Curving comes later, when the optimisation moves it.
void fill_node(tvw *w, int32_t node, int32_t t, int e)
{
    kvtms_msh *m = w->msh;
    const kvtms_triangle &s = m->sx[t];
    const kvtms_vertex &a = m->vx[s.v[n3(e)]], &b = m->vx[s.v[p3(e)]];
    kvtms_vertex &n = m->vx[node];
    n = kvtms_vertex{};
    n.x = 0.5 * (a.x + b.x);
    n.y = 0.5 * (a.y + b.y);
    const double ma[3] = {a.m11, a.m12, a.m22}, mb[3] = {b.m11, b.m12, b.m22};
    double mm[3];
    kvtms_metric_interpolate(w, 0.5, ma, mb, 1, mm);
    n.m11 = mm[0];
    n.m12 = mm[1];
    n.m22 = mm[2];
    // The root is computed from the interpolated metric, so that it matches the stored
    // coefficients, which averaging the two ends' roots would not ensure.
    const double det = mm[0] * mm[2] - mm[1] * mm[1];
    n.sqrtdet = det > 0 ? std::sqrt(det) : 0.0;
    n.h = 0.5 * (a.h + b.h);
    // make_fan starts its search from this triangle, so it must be one that holds the node.
    n.simplex = t;
    n.stamp = MID_STAMP;
}

void interior_nodes(tvw *w)
{
    kvtms_msh *m = w->msh;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (m->sx[t].ref < 1 || m->sx[t].ref > m->nsd) continue;
        for (int e = 0; e < 3; ++e) {
            if (m->sx[t].mid[e] != 0) continue;
            // Checked before nv grows, so on failure nv still counts only the nodes that were
            // completely filled.
            if (m->nv + 1 > m->vcap) {
                tvw_set_error(w, KVTMS_SOURCE, LINE_NODE_CAPACITY, TVW_ERR_MEMORY,
                              "     error insufficient memory (%d required instead of %d)!\n", m->nv + 1, m->vcap);
                return;
            }
            m->nv += 1;
            set_pair_mid(m, t, e, m->nv);
            fill_node(w, m->nv, t, e);
        }
    }
}

}  // namespace

// Clears the old nodes, assigns the boundary ones and then creates the interior ones. Triangles
// with reference -1 are not cleared.
void kvtms_p2_mesh_generation(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< P2-MESH GENERATION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    for (int32_t t = 1; t <= m->nt; ++t)
        if (m->sx[t].ref != -1) m->sx[t].mid[0] = m->sx[t].mid[1] = m->sx[t].mid[2] = 0;
    boundary_nodes(w);
    if (!failed(w)) {
        // This split must be taken between the two steps. Numbers above nv_p1 are then exactly the
        // nodes created by interior_nodes, and the node sweeps move only those.
        m->nv_p1 = m->nv;
        interior_nodes(w);
    }
    const double time = nv_cpu_clock_seconds() - start;
    m->time_stage[KVTMS_TIME_P2] = time;
    m->time_total += time;
    if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      mesh p2 --> %f s\n", time);
}

namespace {

// The positions V0, V1, V2, M0, M1, M2 of triangle t.
void positions(const kvtms_msh *m, const kvtms_triangle &s, pt pos[6])
{
    for (int k = 0; k < 3; ++k) {
        pos[k] = at(m, s.v[k]);
        pos[3 + k] = at(m, s.mid[k]);
    }
}

}  // namespace

// Rates a quadratic triangle by the worst of its four straight sub-triangles: the central one
// between the mid-nodes and one at each corner. The mesh itself is not changed, only the stored
// quality figures.
void kvtms_p2_mesh_quality(tvw *w, int true_quality)
{
    const kvtms_msh *m = w->msh;
    statistics st;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &s = m->sx[t];
        if (!measured(s)) continue;
        pt pos[6];
        positions(m, s, pos);
        double worst = sub_value(w, pos[3], pos[4], pos[5], s.mid[0], s.mid[1], s.mid[2]);
        for (int k = 0; k < 3; ++k) {
            // corner sub-triangle (Vk, M(k+2), M(k+1))
            double value = sub_value(w, pos[k], pos[3 + p3(k)], pos[3 + n3(k)], s.v[k], s.mid[p3(k)], s.mid[n3(k)]);
            // A strongly curved edge can fold the corner while the straight sub-triangle still
            // looks good. Taking minus the absolute value makes the result negative whichever sign
            // it had.
            if (true_quality == 1 && corner_sign(pos, k) < 0) value = -std::fabs(value);
            worst = std::min(worst, value);
        }
        st.add(QUALITY_SCALE * worst);
    }
    report(w, st,
           true_quality == 1 ? "      ---------- P2 (TRUE) MESH QUALITY ----------\n"
                             : "      ---------- P2 MESH QUALITY ----------\n");
}

// Works like the plain measure but puts the edges' control points in place of the mid-nodes, so
// bending shows up more strongly. Metrics still come from the nodes, as control points have none.
void kvtms_p2_extended_mesh_quality(tvw *w)
{
    const kvtms_msh *m = w->msh;
    statistics st;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &s = m->sx[t];
        if (!measured(s)) continue;
        pt pos[6], c[3];
        positions(m, s, pos);
        for (int k = 0; k < 3; ++k) c[k] = control(pos[3 + k], pos[n3(k)], pos[p3(k)]);
        double worst = sub_value(w, c[0], c[1], c[2], s.mid[0], s.mid[1], s.mid[2]);
        for (int k = 0; k < 3; ++k)
            worst = std::min(worst, sub_value(w, pos[k], c[p3(k)], c[n3(k)], s.v[k], s.mid[p3(k)], s.mid[n3(k)]));
        st.add(QUALITY_SCALE * worst);
    }
    report(w, st, "      ---------- P2 EXTENDED MESH QUALITY ----------\n");
}

// Treats the pairs as endless lines, so the result may lie outside both segments. For (0,0)-(1,0)
// and (3,-1)-(3,1), den is 2 and t is 3, which gives (3, 0).
void kvtms_intersect_lines(const double p0[2], const double p1[2], const double p2[2], const double p3_[2],
                           double out[2])
{
    const double d1x = p1[0] - p0[0], d1y = p1[1] - p0[1];
    const double d2x = p3_[0] - p2[0], d2y = p3_[1] - p2[1];
    const double den = d1x * d2y - d1y * d2x;
    // Parallel lines have no single crossing, so p0 is projected onto the second line instead: (2,
    // 5) against the x axis gives (2, 0). If the second line is a single point, that point is
    // returned.
    if (den == 0.0) {
        const double l2 = d2x * d2x + d2y * d2y;
        const double t = l2 > 0 ? ((p0[0] - p2[0]) * d2x + (p0[1] - p2[1]) * d2y) / l2 : 0.0;
        out[0] = p2[0] + t * d2x;
        out[1] = p2[1] + t * d2y;
        return;
    }
    const double t = ((p2[0] - p0[0]) * d2y - (p2[1] - p0[1]) * d2x) / den;
    out[0] = p0[0] + t * d1x;
    out[1] = p0[1] + t * d1y;
}

// ---- Optimisation -------------------------------------------------------------------------

namespace {

// The fan of a mid-node N: ring B, N_AB, N_CA, C, N_CD, N_DB; the second
// half is missing when the edge's other side is not a domain triangle.
struct fan {
    int32_t node;
    int32_t ring[FAN_SIZE];
    int32_t a, b, c, d;  // S = (A, C, B), T = (D, B, C)
    int size;            // ring nodes used: 4 (one side) or 6
};

// The test on t comes first, so a missing neighbour, numbered 0, is refused without reading the
// array.
bool domain_triangle(const kvtms_msh *m, int32_t t) { return t >= 1 && m->sx[t].ref >= 1 && m->sx[t].ref <= m->nsd; }

// Collects what surrounds a mid-node so that a trial position can be rated without touching the
// mesh. It fails only if the node's own triangle is unusable; an unusable other side merely leaves
// the fan at four nodes.
bool make_fan(const kvtms_msh *m, int32_t node, fan *f)
{
    const int32_t s = m->vx[node].simplex;
    if (s < 1 || s > m->nt) return false;
    const kvtms_triangle &S = m->sx[s];
    int i = 0;
    while (i < 3 && S.mid[i] != node) ++i;
    if (i == 3 || S.mid[n3(i)] == 0 || S.mid[p3(i)] == 0) return false;
    f->node = node;
    f->a = S.v[i];
    f->c = S.v[n3(i)];
    f->b = S.v[p3(i)];
    f->ring[0] = f->b;
    f->ring[1] = S.mid[n3(i)];
    f->ring[2] = S.mid[p3(i)];
    f->ring[3] = f->c;
    // From here the fan is complete for one side. While size is 4, d and the last two ring entries
    // are unset and must not be read.
    f->size = 4;
    const int32_t t = S.adj[i];
    if (!domain_triangle(m, t)) return true;
    const kvtms_triangle &T = m->sx[t];
    const int j = S.adj_index[i];
    if (T.mid[n3(j)] == 0 || T.mid[p3(j)] == 0) return true;
    f->d = T.v[j];
    f->ring[4] = T.mid[n3(j)];
    f->ring[5] = T.mid[p3(j)];
    f->size = 6;
    return true;
}

// Fan sub-triangle k: (N, ring[k], ring[k + 1]); the closing one of a whole
// fan is (N, N_DB, B).
int fan_triangles(const fan &f) { return f.size == FAN_SIZE ? FAN_SIZE : f.size - 1; }
// The wrap matters only for a whole fan, where k = 5 returns to B. A half fan stops at k = 2,
// before reaching the end of its ring.
int32_t ring_next(const fan &f, int k) { return f.ring[(k + 1) % f.size]; }

// The corner sign of the fan's corner sub-triangle k with N at p (0 for
// the central ones, which are never signed).
double fan_corner_sign(const kvtms_msh *m, const fan &f, int k, pt p)
{
    const pt b = at(m, f.b), c = at(m, f.c);
    // Moving N moves this control point, which is shared by the corners at B and C on both sides.
    // The corners at A and D do not depend on N, so they are not checked.
    const pt cn = control(p, b, c);
    switch (k) {
    case 0: return cross(sub(control(at(m, f.ring[1]), at(m, f.a), b), b), sub(cn, b));
    case 2: return cross(sub(cn, c), sub(control(at(m, f.ring[2]), c, at(m, f.a)), c));
    case 3: return cross(sub(control(at(m, f.ring[4]), c, at(m, f.d)), c), sub(cn, c));
    case 5: return cross(sub(cn, b), sub(control(at(m, f.ring[5]), at(m, f.d), b), b));
    default: return 1.0;
    }
}

// The other control point at the fan's corner k (see fan_corner_sign) and
// the corner vertex.
void fan_corner_other(const kvtms_msh *m, const fan &f, int k, pt *corner, pt *other)
{
    // The last case answers for every other k, so call this only where is_corner holds.
    const pt b = at(m, f.b), c = at(m, f.c);
    switch (k) {
    case 0: *corner = b; *other = control(at(m, f.ring[1]), at(m, f.a), b); break;
    case 2: *corner = c; *other = control(at(m, f.ring[2]), c, at(m, f.a)); break;
    case 3: *corner = c; *other = control(at(m, f.ring[4]), c, at(m, f.d)); break;
    default: *corner = b; *other = control(at(m, f.ring[5]), at(m, f.d), b); break;
    }
}

// Sub-triangles 1 and 4 join three mid-nodes and have no vertex of the mesh, hence no corner sign.
bool is_corner(int k) { return k == 0 || k == 2 || k == 3 || k == 5; }

// The smallest fan value with N at p; `signed_corners` applies the corner
// Jacobian signs.
double fan_minimum(tvw *w, const fan &f, pt p, bool signed_corners)
{
    const kvtms_msh *m = w->msh;
    double worst = 0.0;
    bool first = true;
    for (int k = 0; k < fan_triangles(f); ++k) {
        const int32_t x = f.ring[k], y = ring_next(f, k);
        double value = sub_value(w, p, at(m, x), at(m, y), f.node, x, y);
        // Applies the same penalty as the true quality, so a move cannot win by folding a curved
        // corner.
        if (signed_corners && is_corner(k) && fan_corner_sign(m, f, k, p) < 0) value = -std::fabs(value);
        worst = first ? value : std::min(worst, value);
        first = false;
    }
    return worst;
}

// A try at factor `factor` toward `target`: false when outside the bounds.
bool try_position(const kvtms_msh *m, pt from, pt target, double factor, pt *out)
{
    // Positions are rounded to whole units of the frame: from 20000 towards 20010 at 0.27 gives
    // 20002.7, stored as 20003. A very small factor can therefore land on the starting point
    // again.
    const double x = from.x + factor * (target.x - from.x) + 0.5;
    const double y = from.y + factor * (target.y - from.y) + 0.5;
    // Written as a negation so that a coordinate that is not a number is refused as well.
    if (!(x >= BOUND_MARGIN && x <= m->grid_nx - BOUND_MARGIN && y >= BOUND_MARGIN && y <= m->grid_ny - BOUND_MARGIN))
        return false;
    out->x = std::floor(x);
    out->y = std::floor(y);
    return true;
}

// The apex of the ideal triangle on the left of x -> y for the metrics of
// the nodes a, b, c.
pt ideal_point(const kvtms_msh *m, pt x, pt y, int32_t a, int32_t b, int32_t c)
{
    double c11 = 0, c12 = 0, c22 = 0;
    for (int32_t n : {a, b, c}) {
        const kvtms_vertex &v = m->vx[n];
        // Dividing by the root removes the size from each metric and keeps its shape and
        // direction, so small sizes do not outweigh large ones. The root must not be zero.
        c11 += v.m11 / v.sqrtdet;
        c12 += v.m12 / v.sqrtdet;
        c22 += v.m22 / v.sqrtdet;
    }
    c11 *= IDEAL_FACTOR;
    c12 *= IDEAL_FACTOR;
    c22 *= IDEAL_FACTOR;
    const double dx = y.x - x.x, dy = y.y - x.y;
    // With three identity metrics c11 and c22 are 0.866 and c12 is 0, so the segment (0,0)-(1,0)
    // gives (0.5, 0.866), the tip of an equilateral triangle.
    return pt{x.x + (0.5 - c12) * dx - c22 * dy, x.y + c11 * dx + (0.5 + c12) * dy};
}

struct sweep_counts {
    // Counts the nodes that had a target but for which every tried position was refused.
    int32_t failures = 0;
    double distance = 0.0;
};

// Changes the position only. The metric, its root and h stay those computed for the earlier place.
void move_node(kvtms_msh *m, int32_t node, pt p, sweep_counts *counts)
{
    kvtms_vertex &v = m->vx[node];
    counts->distance += std::hypot(p.x - v.x, p.y - v.y);
    v.x = p.x;
    v.y = p.y;
}

void pass_line(tvw *w, int type, int number, int32_t past_last, const sweep_counts &c)
{
    if (w->env.verb < VERB_DETAIL) return;
    // Counts the numbers from nbv + 5 up to past_last - 1: with nbv = 20 and past_last = 101 that
    // is 76. It is a count of numbers, not of nodes actually moved.
    const int32_t nodes = past_last - w->msh->nbv - BOX_CORNERS - 1;  // the first movable number
    if (type == 0)
        tvw_sendf(w, 0, "      move type 0 %2d --> %7d   %7d  %20.2f\n", number, nodes, c.failures, c.distance);
    else
        tvw_sendf(w, 0, "      move type %d %d --> %7d   %7d  %20.2f\n", type, number, nodes, c.failures, c.distance);
}

// ---- Reflection untangling -----------------------------------------------------------------

void reflection_sweep(tvw *w, bool boundary_only, bool *flag, sweep_counts *counts)
{
    kvtms_msh *m = w->msh;
    // Numbers below this are boundary vertices and box corners, which do not move during the
    // optimisation.
    const int32_t boundary_limit = m->nbv + 5;
    for (int32_t node = m->nv_p1 + 1; node <= m->nv; ++node) {
        fan f;
        if (m->vx[node].simplex < 1 || !make_fan(m, node, &f)) continue;
        const pt n = at(m, node);
        pt target{0, 0};
        int candidates = 0;
        for (int k = 0; k < fan_triangles(f); ++k) {
            const int32_t xi = f.ring[k], yi = ring_next(f, k);
            const pt x = at(m, xi), y = at(m, yi);
            // Negative when N lies on the wrong side of the ring segment, so the sub-triangle is
            // reversed. Segments that N sees correctly add nothing to the target.
            if (!(cross(sub(y, x), sub(n, x)) < 0)) continue;
            if (boundary_only && !(xi < boundary_limit && yi < boundary_limit)) continue;
            const double len = std::hypot(x.x - y.x, x.y - y.y);
            if (len == 0) continue;
            const pt d{(x.x - y.x) / len, (x.y - y.y) / len}, wv = sub(n, x);
            const double dot = wv.x * d.x + wv.y * d.y;
            // Mirrors N in the line of the segment by taking off twice its perpendicular offset.
            // For x = (0,0), y = (4,0) and N = (1,-2) the offset is (0,-2) and the image is (1,
            // 2).
            target.x += n.x - 2.0 * (wv.x - dot * d.x);
            target.y += n.y - 2.0 * (wv.y - dot * d.y);
            candidates += 1;
        }
        if (candidates == 0) continue;
        *flag = true;
        target.x /= candidates;
        target.y /= candidates;
        const double old = fan_minimum(w, f, n, false);
        bool moved = false;
        // The longest step is tried first and the first acceptable one is taken, without looking
        // for the best.
        for (double factor = REFLECTION_START; factor > 0 && !moved; factor -= UNTANGLE_STEP) {
            pt p;
            if (!try_position(m, n, target, factor, &p)) continue;
            // The factor works both ways. An old value of 0.5 may drop to 0.495, while an old
            // value of -1 has to rise to at least -0.99.
            if (fan_minimum(w, f, p, false) >= KEEP_RATIO * old) {
                move_node(m, node, p, counts);
                moved = true;
            }
        }
        if (!moved) counts->failures += 1;
    }
}

// Each pass first treats reversals against fixed boundary segments, then all of them, adding both
// to the same counts. It ends when a pass finds no reversed sub-triangle, or at the limit. A
// reversal that could not be repaired also keeps the passes going.
void reflection_untangling(tvw *w)
{
    for (int pass = 1; pass <= UNTANGLE_PASSES; ++pass) {
        bool flag = false;
        sweep_counts counts;
        reflection_sweep(w, true, &flag, &counts);
        reflection_sweep(w, false, &flag, &counts);
        pass_line(w, 0, pass, w->msh->nv + 1, counts);
        if (!flag) break;
    }
}

// ---- Control-point untangling --------------------------------------------------------------

// The threshold a new corner-signed minimum must reach against `old`.
bool keeps(double old, double now) { return now >= (now > 0 ? KEEP_RATIO * old : GAIN_RATIO * old); }

// Handles corners that are folded by curvature though the straight sub-triangles may be sound, so
// it looks at corner signs only and accepts on the signed minimum.
void control_sweep(tvw *w, bool *flag, sweep_counts *counts)
{
    kvtms_msh *m = w->msh;
    for (int32_t node = m->nv_p1 + 1; node <= m->nv; ++node) {
        fan f;
        if (m->vx[node].simplex < 1 || !make_fan(m, node, &f)) continue;
        const pt n = at(m, node), b = at(m, f.b), c = at(m, f.c);
        const pt cn = control(n, b, c);
        pt target{0, 0};
        int candidates = 0;
        for (int k = 0; k < fan_triangles(f); ++k) {
            if (!is_corner(k) || !(fan_corner_sign(m, f, k, n) < 0)) continue;
            pt corner, other;
            fan_corner_other(m, f, k, &corner, &other);
            const double p0[2] = {n.x, n.y}, p1[2] = {cn.x, cn.y}, p2[2] = {corner.x, corner.y},
                         p3_[2] = {other.x, other.y};
            double q[2];
            // Finds where N's control point would lie in line with the folded corner's other
            // tangent, which is where the sign becomes zero. When N is exactly the middle of B and
            // C it equals its control point, and the parallel case projects it onto that tangent.
            kvtms_intersect_lines(p0, p1, p2, p3_, q);
            // Turns the wanted control point back into a node position, the inverse of control().
            // With B = (0,0), C = (4,0) and a control point at (2,2), the node is (2,1).
            target.x += 0.5 * q[0] + 0.25 * (b.x + c.x);
            target.y += 0.5 * q[1] + 0.25 * (b.y + c.y);
            candidates += 1;
        }
        if (candidates == 0) continue;
        *flag = true;
        target.x /= candidates;
        target.y /= candidates;
        const double old = fan_minimum(w, f, n, true);
        bool moved = false;
        for (double factor = CONTROL_START; factor > 0 && !moved; factor -= UNTANGLE_STEP) {
            pt p;
            if (!try_position(m, n, target, factor, &p)) continue;
            if (keeps(old, fan_minimum(w, f, p, true))) {
                move_node(m, node, p, counts);
                moved = true;
            }
        }
        if (!moved) counts->failures += 1;
    }
}

// Has the same stopping rule as the reflection passes, with one sweep per pass.
void control_point_untangling(tvw *w)
{
    for (int pass = 1; pass <= UNTANGLE_PASSES; ++pass) {
        bool flag = false;
        sweep_counts counts;
        control_sweep(w, &flag, &counts);
        pass_line(w, 0, pass, w->msh->nv + 1, counts);
        if (!flag) break;
    }
}

// ---- Smoothing ---------------------------------------------------------------------------------

// The star of an interior vertex: per triangle, P, Q, Ma, Mb.
struct star_entry {
    // ma is the node between V and P, mb the one between Q and V, and mpq the one on the edge
    // opposite V.
    int32_t p, q, ma, mb, mpq;
};

// Turns about v and returns the number of triangles only if the turn closes. It returns 0 at a
// mesh border, at a triangle outside the domain, when a node is missing or when the star exceeds
// the capacity, and the caller then leaves the vertex in place.
int star_of(const kvtms_msh *m, int32_t v, star_entry *out, int capacity)
{
    const int32_t start = m->vx[v].simplex;
    if (start < 1 || start > m->nt) return 0;
    int32_t t = start;
    int count = 0;
    for (int32_t steps = 0; steps < m->nv; ++steps) {
        const kvtms_triangle &s = m->sx[t];
        int k = 0;
        while (k < 3 && s.v[k] != v) ++k;
        if (k == 3 || !domain_triangle(m, t) || count == capacity) return 0;
        out[count++] = star_entry{s.v[n3(k)], s.v[p3(k)], s.mid[p3(k)], s.mid[n3(k)], s.mid[k]};
        if (s.mid[0] == 0 || s.mid[1] == 0 || s.mid[2] == 0) return 0;
        t = s.adj[n3(k)];
        if (t == start) return count;
        if (t == 0) return 0;
    }
    return 0;
}

// Sizes a local array in vertex_sweep. A vertex with more triangles than this is simply not
// smoothed.
constexpr int STAR_MAX = 256;

// Only the corner sub-triangles at V are rated, since the other three of each triangle do not
// contain V.
double star_minimum(tvw *w, int32_t v, const star_entry *star, int count, pt p)
{
    const kvtms_msh *m = w->msh;
    double worst = 0;
    for (int k = 0; k < count; ++k) {
        const double value = sub_value(w, p, at(m, star[k].ma), at(m, star[k].mb), v, star[k].ma, star[k].mb);
        worst = k == 0 ? value : std::min(worst, value);
    }
    return worst;
}

// The corner signs of a star triangle (V, P, Q) with V at v: at V, P, Q.
void star_signs(const kvtms_msh *m, const star_entry &e, pt v, double sign[3])
{
    const pt P = at(m, e.p), Q = at(m, e.q);
    // The edge P-Q does not touch V, so its control point stays put, while the other two follow
    // the trial position.
    const pt ca = control(at(m, e.ma), v, P), cb = control(at(m, e.mb), Q, v), cpq = control(at(m, e.mpq), P, Q);
    sign[0] = cross(sub(ca, v), sub(cb, v));
    sign[1] = cross(sub(cpq, P), sub(ca, P));
    sign[2] = cross(sub(cb, Q), sub(cpq, Q));
}

// A vertex position is valid when every star triangle keeps a non-negative
// corner sign at V, and its corners at P and Q, whose curved edges to V
// move with V, do not turn negative.
bool star_valid(const kvtms_msh *m, const star_entry *star, int count, pt here, pt p)
{
    for (int k = 0; k < count; ++k) {
        double now[3], before[3];
        star_signs(m, star[k], p, now);
        if (now[0] < 0) return false;
        // The old signs are computed only when a far corner is negative. A corner that was already
        // folded may stay so, otherwise no vertex beside a folded triangle could ever move.
        if (!(now[1] < 0) && !(now[2] < 0)) continue;
        star_signs(m, star[k], here, before);
        if ((now[1] < 0 && !(before[1] < 0)) || (now[2] < 0 && !(before[2] < 0))) return false;
    }
    return true;
}

// Moves the interior vertices while the mid-nodes stay where they are, so each move bends the
// edges around the vertex. node_sweep follows and adapts the nodes.
void vertex_sweep(tvw *w, sweep_counts *counts)
{
    kvtms_msh *m = w->msh;
    star_entry star[STAR_MAX];
    for (int32_t v = m->nbv + BOX_CORNERS + 1; v <= m->nv_p1; ++v) {
        if (m->vx[v].simplex < 1) continue;
        const int count = star_of(m, v, star, STAR_MAX);
        if (count == 0) continue;
        const pt here = at(m, v);
        pt target{0, 0};
        for (int k = 0; k < count; ++k) {
            // Each triangle proposes the ideal tip over the segment from Ma to Mb, and the mean of
            // these proposals is the target.
            const pt t = ideal_point(m, at(m, star[k].ma), at(m, star[k].mb), star[k].ma, v, star[k].mb);
            target.x += t.x;
            target.y += t.y;
        }
        target.x /= count;
        target.y /= count;
        const double old = star_minimum(w, v, star, count, here);
        bool moved = false;
        for (double factor = SMOOTHING_START; factor > 0 && !moved; factor -= SMOOTHING_STEP) {
            pt p;
            // The sign test runs before the quality because star_minimum sees only straight
            // sub-triangles and would miss a fold.
            if (!try_position(m, here, target, factor, &p) || !star_valid(m, star, count, here, p)) continue;
            if (star_minimum(w, v, star, count, p) >= KEEP_RATIO * old) {
                move_node(m, v, p, counts);
                moved = true;
            }
        }
        if (!moved) counts->failures += 1;
    }
}

// Moves the nodes towards the mean of the ideal tips over their three or six ring segments. Unlike
// the untangling sweeps it treats every usable fan, not just the faulty ones.
void node_sweep(tvw *w, sweep_counts *counts)
{
    kvtms_msh *m = w->msh;
    for (int32_t node = m->nv_p1 + 1; node <= m->nv; ++node) {
        fan f;
        if (m->vx[node].simplex < 1 || !make_fan(m, node, &f)) continue;
        const pt here = at(m, node);
        pt target{0, 0};
        const int segments = fan_triangles(f);
        for (int k = 0; k < segments; ++k) {
            const int32_t x = f.ring[k], y = ring_next(f, k);
            const pt t = ideal_point(m, at(m, x), at(m, y), x, node, y);
            target.x += t.x;
            target.y += t.y;
        }
        target.x /= segments;
        target.y /= segments;
        const double old = fan_minimum(w, f, here, true);
        bool moved = false;
        for (double factor = SMOOTHING_START; factor > 0 && !moved; factor -= SMOOTHING_STEP) {
            pt p;
            if (!try_position(m, here, target, factor, &p)) continue;
            if (keeps(old, fan_minimum(w, f, p, true))) {
                move_node(m, node, p, counts);
                moved = true;
            }
        }
        if (!moved) counts->failures += 1;
    }
}

// Both sweeps of a cycle add to the same counts, so the type 2 line includes the vertex figures: 4
// failures, then 3 more, print as 4 and 7.
void smoothing_cycles(tvw *w)
{
    for (int cycle = 1; cycle <= SMOOTHING_CYCLES; ++cycle) {
        sweep_counts counts;
        vertex_sweep(w, &counts);
        pass_line(w, 1, cycle, w->msh->nv_p1 + 1, counts);
        node_sweep(w, &counts);
        pass_line(w, 2, cycle, w->msh->nv + 1, counts);
    }
}

}  // namespace

// Reversed sub-triangles are repaired first, then folded corners, and smoothing comes last on a
// mesh that is as untangled as it could be made. The quality calls in between only report and
// store figures, so those left in the mesh come from the last extended measure.
void kvtms_p2_mesh_optimization(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< P2-MESH OPTIMIZATION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    kvtms_p2_mesh_quality(w, 0);
    kvtms_p2_extended_mesh_quality(w);
    reflection_untangling(w);
    kvtms_p2_mesh_quality(w, 0);
    kvtms_p2_mesh_quality(w, 1);
    kvtms_p2_extended_mesh_quality(w);
    control_point_untangling(w);
    kvtms_p2_mesh_quality(w, 1);
    kvtms_p2_extended_mesh_quality(w);
    smoothing_cycles(w);
    kvtms_p2_mesh_quality(w, 1);
    kvtms_p2_extended_mesh_quality(w);
    const double time = nv_cpu_clock_seconds() - start;
    // Added to the time already stored, so the message below shows the linear mesh's point moves
    // together with this stage.
    m->time_stage[KVTMS_TIME_SMOOTHING] += time;
    m->time_total += time;
    if (w->env.verb >= VERB_DETAIL)
        tvw_sendf(w, 0, "      * -- MovePoints --> %20.6f s\n", m->time_stage[KVTMS_TIME_SMOOTHING]);
}
