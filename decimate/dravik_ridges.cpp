// RIDGE-CORNER COMPUTATION in its two forms, FIXED ENTITIES and the
// interface normals.
//
// Every edge ends up smooth (`edge_kind` 0) or a ridge (non-zero); a vertex's
// `kind` counts its ridge edges, then corners (254) and vertices whose fan is
// not one connected fan (255) are marked, and the `ball` of a boundary or
// ridge vertex is left on a triangle from which its whole fan can be walked.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/clock.h"
#include "common/vec3.h"
#include "decimate/dravik.h"
#include "decimate/dravik_fan.h"
#include "norvane/alloc.h"

namespace {

constexpr int32_t LINE_TAG_NOT_FOUND = 3142;
constexpr int32_t LINE_FIXED_EDGE = 3832;
// Added rather than or-ed in: a live triangle's `active` is taken to be 1, so after the walks
// `active - 1` is the set of corners seen, from 0 to 7.
constexpr int32_t FIRST_CORNER_BIT = 1;  // corner k adds 1 << k to `active`
constexpr int D_BINS = 21;
constexpr int ALPHA_BINS = 21;
constexpr double BAR_WIDTH = 30.0;

// `classified` and `interior` count edges, so their difference is the number of boundary edges
// that finish() prints.
struct ridge_counts {
    int32_t classified = 0;
    int32_t interior = 0;
    int32_t interface_ridges = 0;
    int32_t tag_ridges = 0;
    int32_t multiple = 0;
};

void banner(const dravik_settings *s) { dravik_log(s, 0.0, "<<<<<<<<<< RIDGE-CORNER COMPUTATION >>>>>>>>>>\n"); }

// Counting goes on only below DRAVIK_KIND_CORNER, so the corner and multiple marks are never
// stepped past. With `keep_non_manifold` set, which the normals form does, a non-manifold mark is
// left as it is too.
void increment_kind(dravik_vertex &v, bool keep_non_manifold)
{
    if (keep_non_manifold && v.kind == DRAVIK_KIND_NON_MANIFOLD) return;
    if (v.kind < DRAVIK_KIND_CORNER) ++v.kind;
}

// Edge i of t becomes a ridge on both sides.
void make_ridge(dravik_mesh *m, int32_t t, int i, bool normals_form)
{
    dravik_triangle &tri = m->sx[t];
    // Edge i lies opposite corner i, so its ends are the two following corners. `mod3` saves the
    // modulo: for i = 2, mod3[3] = 0 and mod3[4] = 1.
    const int32_t a = tri.v[m->mod3[i + 1]], b = tri.v[m->mod3[i + 2]];
    const int32_t n = tri.adj[i];
    ++m->nridge;
    tri.edge_kind[i] = DRAVIK_EDGE_RIDGE;
    // Triangles are numbered from 1, and a neighbour of 0 means that the edge is on the boundary.
    if (n) m->sx[n].edge_kind[tri.adj_edge[i]] = DRAVIK_EDGE_RIDGE;
    increment_kind(m->vx[a], normals_form);
    increment_kind(m->vx[b], normals_form);
    // Fans are walked one way round from `ball`. In t the edge runs from a to b, so t is the
    // triangle at which a walk around a starts on this ridge; seen from n the edge runs the other
    // way, which makes n the start for b. Without a neighbour, b keeps its ball.
    m->vx[a].ball = t;
    if (n) m->vx[b].ball = n;
}

// Both sides are written, so that each_unclassified_edge() does not meet the edge again from the
// neighbour.
void make_smooth(dravik_mesh *m, int32_t t, int i)
{
    dravik_triangle &tri = m->sx[t];
    tri.edge_kind[i] = DRAVIK_EDGE_SMOOTH;
    if (tri.adj[i]) m->sx[tri.adj[i]].edge_kind[tri.adj_edge[i]] = DRAVIK_EDGE_SMOOTH;
}

// The unit normal record at vertex v of triangle t.
dravik_normal &corner_normal(dravik_mesh *m, int32_t t, int32_t v)
{
    const dravik_triangle &tri = m->sx[t];
    return m->gy[tri.nrm[dravik_corner_of(tri, v)]];
}

// ---- Normals form -------------------------------------------------------------

// A normal given at a vertex goes to every corner of its fan (both ways
// round, so that a boundary vertex's fan is covered whatever its `ball`).
void spread_vertex_normals(dravik_mesh *m, dravik_settings *s)
{
    for (int32_t v = 1; v <= m->nv && s->error == 0; ++v) {
        dravik_vertex &vertex = m->vx[v];
        // `number` holds the index of the given normal in `gy`, and 0 means that none was given.
        if (vertex.ball == 0 || vertex.number == 0) continue;
        const int32_t normal = vertex.number;
        auto give = [&](int32_t t, int k, uint8_t) {
            m->sx[t].nrm[k] = normal;
            return true;
        };
        const dravik_fan_end end = dravik_walk_fan(m, s, v, vertex.ball, give);
        // An open fan is walked only from the ball to one end, so the triangles on the other side
        // of the ball need a second walk in reverse. A closed fan has been covered already.
        if (!end.closed && !end.failed) dravik_walk_fan(m, s, v, vertex.ball, give, true);
        // The index is used up here; a later call then leaves the corners of this vertex alone.
        vertex.number = 0;
    }
}

// Must run before classify_by_normals(), which compares references for equality and takes dot
// products of the normals: references -3 and 3 would otherwise count as different regions.
void unflip_references(dravik_mesh *m)
{
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        if (!tri.active || tri.ref >= 0) continue;
        tri.ref = -tri.ref;
        for (int k = 0; k < 3; ++k) {
            dravik_normal &n = m->gy[tri.nrm[k]];
            // Several corners can name the same record. Setting `turned` to 0 after the first
            // negation keeps a second corner from turning the normal back.
            if (n.turned != -1) continue;
            n.x = -n.x, n.y = -n.y, n.z = -n.z;
            n.turned = 0;
        }
    }
}

// Every active corner must name a normal.
bool normals_complete(dravik_mesh *m, dravik_settings *s)
{
    for (int32_t t = 1; t <= m->ns; ++t) {
        if (!m->sx[t].active) continue;
        for (int k = 0; k < 3; ++k) {
            const int32_t n = m->sx[t].nrm[k];
            // Normal indices run from 1 to nn. The range is checked here because the later steps
            // index `gy` with `nrm` directly.
            if (m->gy && n >= 1 && n <= m->nn) continue;
            dravik_set_error(s, DRAVIK_ERROR_DATA, __LINE__, "normal missing at triangle %d corner %d\n", t, k);
            return false;
        }
    }
    return true;
}

// The two normals at vertex v (of t and of its neighbour) merged into their
// normalised sum.
void merge_normals(dravik_mesh *m, int32_t t, int32_t n, int32_t v)
{
    // These are references into `gy`, so the result reaches every corner that names either record.
    // The sum is complete before anything is written, which also keeps the case right where a and
    // b are one record.
    dravik_normal &a = corner_normal(m, t, v), &b = corner_normal(m, n, v);
    double sum[3] = {a.x + b.x, a.y + b.y, a.z + b.z};
    const double l = std::sqrt(vec3_dot(sum, sum));
    // Opposite normals cancel to a zero sum, which is stored undivided. Otherwise (1,0,0) and
    // (0,1,0) give about (0.707, 0.707, 0).
    if (l > 0.0) sum[0] /= l, sum[1] /= l, sum[2] /= l;
    a.x = b.x = sum[0];
    a.y = b.y = sum[1];
    a.z = b.z = sum[2];
}

// Visits every unclassified edge once: a boundary edge becomes a ridge, an
// interior one goes to `interior(t, i, n)`.
template <class Interior>
void each_unclassified_edge(dravik_mesh *m, ridge_counts *c, bool normals_form, Interior interior)
{
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        for (int i = 0; i < 3; ++i) {
            // The callback has to end in make_ridge() or make_smooth(): they set the kind on both
            // sides, and that is what makes an edge count once. Edges that already have a kind are
            // passed over and enter neither counter.
            if (tri.edge_kind[i] != DRAVIK_EDGE_UNCLASSIFIED) continue;
            ++c->classified;
            const int32_t n = tri.adj[i];
            if (n == 0) {
                make_ridge(m, t, i, normals_form);
                continue;
            }
            ++c->interior;
            interior(t, i, n);
        }
    }
}

void classify_by_normals(dravik_mesh *m, const dravik_settings *s, ridge_counts *c)
{
    each_unclassified_edge(m, c, true, [&](int32_t t, int i, int32_t n) {
        const dravik_triangle &tri = m->sx[t];
        const bool same_ref = tri.ref == m->sx[n].ref;
        // Normals are not read in this branch. References alone decide, and from mode 4 on not
        // even they do, so every interior edge handled here becomes smooth.
        if (s->planar || s->mode >= 3) {
            if (same_ref || s->mode >= 4) {
                make_smooth(m, t, i);
            } else {
                make_ridge(m, t, i, true);
                ++c->interface_ridges;
            }
            return;
        }
        const int32_t a = tri.v[m->mod3[i + 1]], b = tri.v[m->mod3[i + 2]];
        const dravik_normal &na = corner_normal(m, t, a), &na2 = corner_normal(m, n, a);
        const dravik_normal &nb = corner_normal(m, t, b), &nb2 = corner_normal(m, n, b);
        const double da = na.x * na2.x + na.y * na2.y + na.z * na2.z;
        const double db = nb.x * nb2.x + nb.y * nb2.y + nb.z * nb2.z;
        // One end is enough to make a ridge. When `normal_cos` starts as 1 degree, dravik_init()
        // turns it into about 0.99985 in mode 2, so normals 2 degrees apart (0.99939) give a
        // ridge, while a dot product equal to the limit does not.
        if (da < s->normal_cos || db < s->normal_cos) {
            make_ridge(m, t, i, true);
            ++c->interface_ridges;
            return;
        }
        make_smooth(m, t, i);
        // Two regions whose normals agree at both ends still get a ridge between them, but share
        // one normal at each end. Later edges that name the same records are compared with the
        // merged values.
        if (!same_ref) {
            make_ridge(m, t, i, true);
            ++c->interface_ridges;
            merge_normals(m, t, n, a);
            merge_normals(m, t, n, b);
        }
    });
}

// Tagged edges become ridges; a tag on no edge of the mesh is dropped.
void ridges_from_tags(dravik_mesh *m, dravik_settings *s, ridge_counts *c)
{
    // Needs the classification to be done: only edges already marked smooth are changed further
    // down.
    if (s->mode < 2 || !m->tg.e) return;
    for (int32_t k = 1; k <= m->ntg_e; ++k) {
        dravik_edge_tag *tag = m->tg.e[k];
        if (!tag) continue;
        const int32_t r = dravik_hash_find(m, tag->a, tag->b);
        // Entry 0 of the hash means not found. That is no error here; the tag is only marked as
        // not kept.
        if (r == 0) {
            tag->keep = 0;
            continue;
        }
        const int32_t t = m->hcodes[r].tri;
        int edge = -1;
        // The range test on t sits in the loop condition, so a triangle number out of range leaves
        // `edge` at -1 and ends in the error below.
        for (int i = 0; i < 3 && t >= 1 && t <= m->ns; ++i) {
            const int32_t a = m->sx[t].v[m->mod3[i + 1]], b = m->sx[t].v[m->mod3[i + 2]];
            // Smaller and larger ends are compared separately, so a tag (7, 4) matches an edge
            // running from 4 to 7.
            if (std::min(a, b) == std::min(tag->a, tag->b) && std::max(a, b) == std::max(tag->a, tag->b)) edge = i;
        }
        if (edge < 0) {
            dravik_set_error(s, DRAVIK_ERROR_DATA, LINE_TAG_NOT_FOUND, "error: edge %d %d not found (n = %d)\n", tag->a,
                             tag->b, t);
            return;
        }
        // An edge that is a ridge already is skipped; a second make_ridge() would raise `nridge`
        // and the `kind` of both ends twice for the same edge.
        if (m->sx[t].edge_kind[edge] == DRAVIK_EDGE_SMOOTH) {
            make_ridge(m, t, edge, true);
            ++c->tag_ridges;
        }
    }
}

// ---- Shared ends of both forms -------------------------------------------------

void boundary_balls(dravik_mesh *m)
{
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        // Of the two ends of a boundary edge, only the one at which a forward walk starts is given
        // t. This overrides the balls left by make_ridge(): from a ridge inside an open fan, a
        // one-way walk would miss the triangles before it.
        for (int i = 0; i < 3; ++i)
            if (tri.adj[i] == 0) m->vx[tri.v[m->mod3[i + 1]]].ball = t;
    }
}

// The far ends of the ridge (and boundary) edges at v, in fan order.
int ridge_ends(const dravik_mesh *m, dravik_settings *s, int32_t v, std::vector<int32_t> *ends)
{
    ends->clear();
    auto visit = [&](int32_t t, int k, uint8_t) {
        const dravik_triangle &tri = m->sx[t];
        const int e = m->mod3[k + 2];  // from v to the corner after it
        // Each triangle reports only the edge on its starting side, so an inner edge is not listed
        // twice. Boundary edges count whatever their kind.
        if (tri.edge_kind[e] != DRAVIK_EDGE_SMOOTH || tri.adj[e] == 0) ends->push_back(tri.v[m->mod3[k + 1]]);
        return true;
    };
    const dravik_fan_end end = dravik_walk_fan(m, s, v, m->vx[v].ball, visit);
    if (end.failed) return -1;
    // An open fan has one edge more than it has triangles, and the closing one is added here. Two
    // triangles with a smooth edge between them give two ends, one for each boundary edge.
    if (!end.closed) ends->push_back(m->sx[end.last].v[m->mod3[end.corner + 2]]);
    return static_cast<int>(ends->size());
}

void unit_direction(const dravik_mesh *m, int32_t from, int32_t to, double d[3])
{
    const dravik_vertex &a = m->vx[from], &b = m->vx[to];
    d[0] = b.x - a.x, d[1] = b.y - a.y, d[2] = b.z - a.z;
    const double l = std::sqrt(vec3_dot(d, d));
    // Coincident points leave a zero vector instead of dividing by 0.
    if (l > 0.0) d[0] /= l, d[1] /= l, d[2] /= l;
}

// Relies on boundary_balls() having run, since ridge_ends() walks one way only. `ncorner` takes in
// every vertex with a ball whose kind is neither regular nor 2, but only vertices of kind 2 can be
// changed to DRAVIK_KIND_CORNER here.
void find_corners(dravik_mesh *m, dravik_settings *s)
{
    m->ncorner = 0;
    std::vector<int32_t> ends;
    for (int32_t v = 1; v <= m->nv && s->error == 0; ++v) {
        dravik_vertex &vertex = m->vx[v];
        if (vertex.ball == 0 || vertex.kind == DRAVIK_KIND_REGULAR) continue;
        if (vertex.kind != 2) {
            ++m->ncorner;
            continue;
        }
        const int met = ridge_ends(m, s, v, &ends);
        if (met < 0) return;
        // The walk can meet more ridges than `kind` counted, because fix_edge_kind() marks edges
        // without raising the count.
        bool corner = met >= 3;
        if (met == 2) {
            double d1[3], d2[3];
            unit_direction(m, v, ends[0], d1);
            unit_direction(m, v, ends[1], d2);
            // The directions point away from v, so a straight ridge gives -1 and a sharper bend a
            // larger value. With a corner angle of 135 degrees the limit is -0.707: ridges at 90
            // degrees (0) make a corner, ridges at 150 degrees (-0.866) do not.
            corner = vec3_dot(d1, d2) > s->corner_cos;
        }
        if (!corner) continue;
        vertex.kind = DRAVIK_KIND_CORNER;
        dravik_log(s, 1.2, "            corner %d --> %d   %d\n", v, -2, met - 1);
        ++m->ncorner;
    }
}

// A vertex whose walk from its ball misses one of its triangles has a fan in
// several pieces.
void find_multiple_vertices(dravik_mesh *m, dravik_settings *s, ridge_counts *c)
{
    for (int32_t v = 1; v <= m->nv && s->error == 0; ++v) {
        if (m->vx[v].ball == 0) continue;
        dravik_walk_fan(m, s, v, m->vx[v].ball, [&](int32_t t, int k, uint8_t) {
            // Seeing all three corners takes `active` from 1 to 8. The sums are left in place
            // afterwards, so from here on `active` may only be tested for being non-zero.
            m->sx[t].active += FIRST_CORNER_BIT << k;
            return true;
        });
    }
    for (int32_t t = 1; t <= m->ns; ++t) {
        const dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        const int32_t bits = tri.active - 1;
        for (int k = 0; k < 3; ++k) {
            if (bits & (FIRST_CORNER_BIT << k)) continue;
            dravik_vertex &vertex = m->vx[tri.v[k]];
            // Several missed triangles can share the vertex; it is marked, logged and counted
            // once.
            if (vertex.kind == DRAVIK_KIND_MULTIPLE) continue;
            vertex.kind = DRAVIK_KIND_MULTIPLE;
            dravik_log(s, 1.2, "            multiple vertex -- %d\n", tri.v[k]);
            ++c->multiple;
        }
    }
}

// The order matters: the balls must start open fans before anything is walked, and the multiple
// mark comes last because it replaces a count or a corner mark in `kind`.
void finish(dravik_mesh *m, dravik_settings *s, ridge_counts *c, bool interface_line)
{
    boundary_balls(m);
    find_corners(m, s);
    if (s->error == 0) find_multiple_vertices(m, s, c);
    if (interface_line)
        dravik_log(s, 0.5, "     %d (%d) interface edges --> %d ridges\n", c->interface_ridges, c->tag_ridges,
                   c->interface_ridges);
    dravik_log(s, 0.5, "     %d (%d  %6.3f) ridges\n", m->nridge, c->classified,
               c->classified ? 100.0 * m->nridge / c->classified : 0.0);
    dravik_log(s, 0.5, "     %d corners\n", m->ncorner);
    if (c->multiple) dravik_log(s, 0.5, "     %d multiple vertices\n", c->multiple);
    int32_t active = 0;
    // Counts non-zero values instead of adding them up, since find_multiple_vertices() has left
    // corner bits in `active`.
    for (int32_t t = 1; t <= m->ns; ++t) active += m->sx[t].active != 0;
    // `classified` stands for the number of edges. A lone triangle gives 3 - 3 + 1 = 1, with 3
    // boundary edges.
    dravik_log(s, 0.5, "     Euler   nv - ne + ns = %d (%d boundary edges)\n",
               m->nv - m->nunused - c->classified + active, c->classified - c->interior);
}

// ---- Dihedral form ---------------------------------------------------------------

struct dihedral_statistics {
    // The angle limits start outside the range 0 to 2 pi, so the first edge measured always sets
    // `amin` and `amax` along with their triangles.
    double dmin = 1.0, dmax = -1.0, amin = 4.0 * DRAVIK_PI, amax = -1.0;
    int32_t tmin = 0, tmax = 0, count = 0;
    int32_t d_bins[D_BINS] = {};
    int32_t alpha_bins[ALPHA_BINS] = {};
};

void measure_dihedral(const dravik_mesh *m, int32_t t, int i, dihedral_statistics *st)
{
    const dravik_triangle &tri = m->sx[t], &other = m->sx[tri.adj[i]];
    // Rounding can push the product of two unit normals just past 1, where acos() would give NaN.
    const double d = std::clamp(vec3_dot(tri.n, other.n), -1.0, 1.0);
    const dravik_vertex &far = m->vx[other.v[tri.adj_edge[i]]], &first = m->vx[tri.v[0]];
    const double to_far[3] = {far.x - first.x, far.y - first.y, far.z - first.z};
    // The neighbour's far vertex tells which way the fold goes: on the side the normal points to,
    // the angle is below pi, otherwise pi or more. A flat pair gives pi, and a right-angled fold
    // gives pi/2 or 3 pi/2.
    const double alpha = vec3_dot(to_far, tri.n) > 0.0 ? DRAVIK_PI - std::acos(d) : DRAVIK_PI + std::acos(d);
    if (d < st->dmin) st->dmin = d;
    if (d > st->dmax) st->dmax = d;
    if (alpha < st->amin) st->amin = alpha, st->tmin = t;
    if (alpha > st->amax) st->amax = alpha, st->tmax = t;
    ++st->count;
    // Adding 0.5 centres the bins on multiples of 0.1: d = -1 falls in bin 0, d = 0 in bin 10 and
    // d = 1 in bin 20.
    ++st->d_bins[std::clamp(static_cast<int>((d + 1.0) * 10.0 + 0.5), 0, D_BINS - 1)];
    // Twenty steps cover the full turn, so each bin is 18 degrees wide around 18 * k. A flat edge
    // (180 degrees) lands in bin 10.
    ++st->alpha_bins[std::clamp(static_cast<int>(alpha / (2.0 * DRAVIK_PI) * 20.0 + 0.5), 0, ALPHA_BINS - 1)];
}

void bar(const dravik_settings *s, int32_t count, int32_t total)
{
    // Rounded to the nearest star: 50 edges out of 200 give 7.5 and print as 8. With no edges the
    // bar is empty.
    const int stars = total > 0 ? static_cast<int>(count * BAR_WIDTH / total + 0.5) : 0;
    for (int k = 0; k < stars; ++k) dravik_log(s, 1.1, "*");
    dravik_log(s, 1.1, "\n");
}

void print_dihedral(const dravik_settings *s, const dihedral_statistics &st)
{
    // dravik_log() would drop these lines anyway; leaving early saves formatting both tables.
    if (!(s->verbosity > 1.1) || !s->log) return;
    const double to_degrees = 180.0 / DRAVIK_PI;
    const char *rule = "   ------------------------------------------------\n";
    dravik_log(s, 1.1, "   Dmin = %lf   Dmax = %lf\n", st.dmin, st.dmax);
    dravik_log(s, 1.1, "   alphamin = %d (%d)  alphamax = %d (%d)\n", static_cast<int>(st.amin * to_degrees), st.tmin,
               static_cast<int>(st.amax * to_degrees), st.tmax);
    dravik_log(s, 1.1, "%s", rule);
    for (int k = 0; k < D_BINS; ++k) {
        // Lower bound of the bin as measure_dihedral() fills it: bin 0 starts at -1.05, and bin 20
        // starts at 0.95 and is printed without an upper bound.
        const double low = k / 10.0 - 1.05;
        if (k + 1 < D_BINS)
            dravik_log(s, 1.1, "    %5.2f <= D < %5.2f --> %10d    %6.3f   ", low, low + 0.1, st.d_bins[k],
                       st.count ? 100.0 * st.d_bins[k] / st.count : 0.0);
        else
            dravik_log(s, 1.1, "    %5.2f <= D         --> %10d    %6.3f   ", low, st.d_bins[k],
                       st.count ? 100.0 * st.d_bins[k] / st.count : 0.0);
        bar(s, st.d_bins[k], st.count);
    }
    dravik_log(s, 1.1, "%s", rule);
    for (int k = 0; k < ALPHA_BINS; ++k) {
        // The end bins are cut to the real range of the angle: bin 0 prints as 0 to 9 and bin 20
        // as 351 to 360.
        const int low = std::max(0, k * 18 - 9), high = std::min(360, k * 18 + 9);
        dravik_log(s, 1.1, "    %3d <= alpha < %3d --> %10d    %6.3f   ", low, high, st.alpha_bins[k],
                   st.count ? 100.0 * st.alpha_bins[k] / st.count : 0.0);
        bar(s, st.alpha_bins[k], st.count);
    }
    dravik_log(s, 1.1, "%s", rule);
}

// Triangles with references and normals of their own (mode 1 and more).
void classify_by_angles(dravik_mesh *m, const dravik_settings *s, ridge_counts *c, dihedral_statistics *st)
{
    constexpr double to_degrees = 180.0 / DRAVIK_PI;
    each_unclassified_edge(m, c, false, [&](int32_t t, int i, int32_t n) {
        measure_dihedral(m, t, i, st);
        const dravik_triangle &tri = m->sx[t], &other = m->sx[n];
        // Mode 1 ignores differing references and lets the angle decide alone.
        if (tri.ref != other.ref && s->mode != 1) {
            make_ridge(m, t, i, false);
            return;
        }
        // A fold counts only between triangles of non-zero surface with every angle below
        // `flat_angle_max`, as the normal of a degenerate triangle says little. With a ridge angle
        // of 45 degrees the limit is 0.707, so a 90 degree fold is a ridge and a 30 degree one is
        // smooth.
        const bool sharp = tri.surface != 0.0 && other.surface != 0.0 && vec3_dot(tri.n, other.n) < s->ridge_cos &&
                           dravik_max_angle(m, t) * to_degrees < s->flat_angle_max &&
                           dravik_max_angle(m, n) * to_degrees < s->flat_angle_max;
        if (sharp)
            make_ridge(m, t, i, false);
        else
            make_smooth(m, t, i);
    });
}

// Plain meshes (mode 0): references and the kinds the edges came with decide;
// each edge is handled from its triangle of lower number.
void classify_by_references(dravik_mesh *m, ridge_counts *c, dihedral_statistics *st)
{
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        if (!tri.active) continue;
        for (int i = 0; i < 3; ++i) {
            const int32_t n = tri.adj[i];
            // The neighbour of lower number has handled this edge already. Kinds cannot serve as
            // the visited mark here, because the edges come with kinds that must be kept.
            if (n != 0 && n < t) continue;
            ++c->classified;
            const uint8_t kind = tri.edge_kind[i];
            if (n == 0) {
                make_ridge(m, t, i, false);
                // make_ridge() is called for its counts and balls; the kind that it wrote is put
                // back.
                tri.edge_kind[i] = kind;
                continue;
            }
            ++c->interior;
            measure_dihedral(m, t, i, st);
            dravik_triangle &other = m->sx[n];
            const bool different = tri.ref != other.ref;
            // With equal references, any kind other than smooth is treated as a ridge.
            if (!different && kind == DRAVIK_EDGE_SMOOTH) continue;
            // Read before make_ridge() overwrites both sides, since the two sides may carry
            // different kinds and each gets its own back.
            const uint8_t other_kind = other.edge_kind[tri.adj_edge[i]];
            make_ridge(m, t, i, false);
            tri.edge_kind[i] = different ? uint8_t{DRAVIK_EDGE_REFERENCE_RIDGE} : kind;
            other.edge_kind[tri.adj_edge[i]] = different ? uint8_t{DRAVIK_EDGE_REFERENCE_RIDGE} : other_kind;
        }
    }
}

// ---- Fixed entities ----------------------------------------------------------------

void fix_edge_kind(dravik_mesh *m, int32_t t, int i)
{
    // Unlike make_ridge(), this leaves `nridge`, the vertex kinds and the balls untouched.
    dravik_triangle &tri = m->sx[t];
    tri.edge_kind[i] = DRAVIK_EDGE_RIDGE;
    if (tri.adj[i]) m->sx[tri.adj[i]].edge_kind[tri.adj_edge[i]] = DRAVIK_EDGE_RIDGE;
}

// The triangle and edge of (a, b) found by turning around a from its ball;
// false when the turn ends without it.
bool find_edge_around(dravik_mesh *m, dravik_settings *s, int32_t a, int32_t b, int32_t *t_out, int *i_out)
{
    // A vertex with ball 0 has no triangle to start from, so the balls must be set before edges
    // are looked up.
    if (a < 1 || a > m->nv || b < 1 || b > m->nv || m->vx[a].ball == 0) return false;
    bool found = false;
    auto look = [&](int32_t t, int k, uint8_t) {
        const dravik_triangle &tri = m->sx[t];
        // b can be the corner after a or the one before it. Corner numbers add up to 3, so a at
        // corner 0 and b at corner 1 give edge 2.
        for (const int other : {m->mod3[k + 1], m->mod3[k + 2]})
            if (tri.v[other] == b) {
                *t_out = t;
                *i_out = 3 - k - other;  // the edge opposite the third corner
                found = true;
            }
        return !found;
    };
    const dravik_fan_end end = dravik_walk_fan(m, s, a, m->vx[a].ball, look);
    // The ball may lie in the middle of an open fan, so the part behind it is searched too.
    if (!found && !end.closed && !end.failed) dravik_walk_fan(m, s, a, m->vx[a].ball, look, true);
    return found;
}

void release_fixed_lists(dravik_mesh *m)
{
    norvane_free(m->fixed_v);
    norvane_free(m->fixed_e);
    norvane_free(m->fixed_t);
    // Cleared pointers and counts keep dravik_free() from releasing the lists again and make a
    // repeated dravik_fixed_entities() find nothing to do.
    m->fixed_v = m->fixed_e = m->fixed_t = nullptr;
    m->nfixed_v = m->nfixed_e = m->nfixed_t = 0;
}

}  // namespace

// Normals are spread and checked before anything reads them. Classification then sets the vertex
// kinds that dravik_interface_normals() selects by, and tags follow because they only promote
// smooth edges. After an error the remaining steps are skipped, but the time is still added.
void dravik_ridge_corner_computation(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    banner(s);
    ridge_counts c;
    m->nridge = 0;
    spread_vertex_normals(m, s);
    if (s->error == 0 && normals_complete(m, s)) {
        unflip_references(m);
        classify_by_normals(m, s, &c);
        dravik_interface_normals(m, s);
        ridges_from_tags(m, s, &c);
        if (s->error == 0) finish(m, s, &c, true);
    }
    m->t_geometry += nv_wall_clock_seconds() - start;
}

void dravik_ridge_corner_dihedral(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    banner(s);
    ridge_counts c;
    dihedral_statistics st;
    m->nridge = 0;
    // dravik_init() clears `keep_references` in every mode but 0, so those modes take the angle
    // form.
    if (s->keep_references)
        classify_by_references(m, &c, &st);
    else
        classify_by_angles(m, s, &c, &st);
    print_dihedral(s, st);
    finish(m, s, &c, false);
    m->t_geometry += nv_wall_clock_seconds() - start;
}

void dravik_fixed_entities(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    dravik_log(s, 0.0, "<<<<<<<<<< FIXED ENTITIES >>>>>>>>>>\n");
    for (int32_t k = 0; k < m->nfixed_v; ++k) m->vx[m->fixed_v[k]].fixed = 1;
    for (int32_t k = 0; k < m->nfixed_e && s->error == 0; ++k) {
        const int32_t a = m->fixed_e[2 * k], b = m->fixed_e[2 * k + 1];
        int32_t t = 0;
        int i = 0;
        if (!find_edge_around(m, s, a, b, &t, &i)) {
            // The walk may have reported an error of its own, which is not overwritten. The
            // message numbers edges from 1.
            if (s->error == 0)
                dravik_set_error(s, DRAVIK_ERROR_DATA, LINE_FIXED_EDGE, "   error --> fixed edge %d is not valid\n", k + 1);
            break;
        }
        m->vx[a].fixed = m->vx[b].fixed = 1;
        fix_edge_kind(m, t, i);
    }
    for (int32_t k = 0; k < m->nfixed_t && s->error == 0; ++k) {
        const int32_t t = m->fixed_t[k];
        for (int i = 0; i < 3; ++i) {
            m->vx[m->sx[t].v[i]].fixed = 1;
            fix_edge_kind(m, t, i);
        }
    }
    // The lists are given up after an error as well, so a caller cannot try them a second time.
    release_fixed_lists(m);
    m->t_geometry += nv_wall_clock_seconds() - start;
}

void dravik_interface_normals(dravik_mesh *m, dravik_settings *s)
{
    if (s->mode != 2 || !m->gy) return;
    std::vector<int32_t> fan;
    for (int32_t v = 1; v <= m->nv && s->error == 0; ++v) {
        // Vertices on a ridge are passed over, since their normals may rightly differ from one
        // side to the other.
        if (m->vx[v].ball == 0 || m->vx[v].kind != DRAVIK_KIND_REGULAR) continue;
        fan.clear();
        bool mixed = false;
        const int32_t ref = m->sx[m->vx[v].ball].ref;
        double sum[3] = {0.0, 0.0, 0.0};
        dravik_walk_fan(m, s, v, m->vx[v].ball, [&](int32_t t, int k, uint8_t) {
            const dravik_triangle &tri = m->sx[t];
            mixed = mixed || tri.ref != ref;
            // Weighting by the corner angle makes the result independent of how a flat part is
            // cut: one 90 degree corner adds as much as two 45 degree corners with the same
            // normal.
            const double w = dravik_corner_angle(m, tri.v, k);
            for (int d = 0; d < 3; ++d) sum[d] += w * tri.n[d];
            // Whether references differ is known only after the whole walk, so the triangles are
            // remembered and written afterwards.
            fan.push_back(t);
            return true;
        });
        if (!mixed) continue;
        const double l = std::sqrt(vec3_dot(sum, sum));
        if (l > 0.0) sum[0] /= l, sum[1] /= l, sum[2] /= l;
        for (const int32_t t : fan) {
            const dravik_triangle &tri = m->sx[t];
            const int32_t k = tri.nrm[dravik_corner_of(tri, v)];
            // This function does not rely on normals_complete(); a corner without a valid index is
            // left out.
            if (k < 1 || k > m->nn) continue;
            m->gy[k].x = sum[0], m->gy[k].y = sum[1], m->gy[k].z = sum[2];
        }
    }
}
