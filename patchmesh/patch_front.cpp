// Point placement of the advancing front: one point at the apex of the unit
// triangle built on a front side ("triangle" generation), or two points above
// the ends of the side that make a unit cell with it ("quad_dominant"), each
// corrected with metric lengths sampled along uv segments.
#include <cmath>
#include <cstring>

#include "patchmesh/patch_field.h"
#include "common/vec3.h"

// Bounds are inclusive, and the point must lie in the surface's range and in the mesh's box at
// once. A NaN coordinate fails the comparisons and counts as outside. The placements call this
// before evaluating a new uv, so a refused point costs no surface query.
bool inside_boxes(const patch_mesh *mesh, const double uv[2])
{
    const double u = uv[0], v = uv[1];
    return u >= mesh->surf_umin && u <= mesh->surf_umax && v >= mesh->surf_vmin && v <= mesh->surf_vmax &&
           u >= mesh->box_umin && u <= mesh->box_umax && v >= mesh->box_vmin && v <= mesh->box_vmax;
}

int vertex_sample_point(patch_mesh *mesh, int32_t vertex, bool with_metric, sample_point *out)
{
    // Every field is written once (the metric zero without it); on failure
    // the record is left unspecified.
    const float *size = nullptr;
    int status = patch_vertex_size_get(mesh, vertex, &size);
    if (status) return status;
    // Copied out at once, so the record does not depend on the pointer staying good through the
    // metric query below.
    std::memcpy(out->size, size, sizeof(out->size));
    if (with_metric) {
        const vertex_metric *m = nullptr;
        if ((status = patch_vertex_metric_get(mesh, vertex, &m))) return status;
        out->metric = *m;
    } else {
        out->metric = {0.0f, 0.0f, 0.0f, 0u};
    }
    out->level = 0;
    const patch_vertex &p = mesh->vertices[vertex];
    out->uv[0] = p.u;
    out->uv[1] = p.v;
    out->xyz[0] = p.x;
    out->xyz[1] = p.y;
    out->xyz[2] = p.z;
    return 0;
}

// A plain copy with no evaluation: the point must have been through front_point_eval first, or the
// samples would start from stale values.
void front_sample_point(const front_point *p, sample_point *out)
{
    out->uv[0] = p->u;
    out->uv[1] = p->v;
    out->xyz[0] = p->x;
    out->xyz[1] = p->y;
    out->xyz[2] = p->z;
    std::memcpy(out->size, p->size.s, sizeof(out->size));
    out->metric = p->metric;
    out->level = 0;
}

int sample_refined(patch_mesh *mesh, const sample_point *a, const sample_point *b, sample_list *list)
{
    // Bit 1u is forced on for this call only and put back on success and failure alike, so a list
    // shared by several callers keeps its own setting. The other bits, such as the 2u that callers
    // switch, are not touched here.
    const uint32_t split = list->flags & 1u;
    list->flags |= 1u;
    const int status = segment_sample(mesh, a, b, list);
    list->flags = (list->flags & ~1u) | split;
    return status;
}

int front_point_eval(patch_mesh *mesh, front_point *p, const double uv[2])
{
    vertex_metric metric = {0, 0, 0, 0};
    // The order matters: surface_point_get_xyz takes no uv and reads whatever mesh->point holds,
    // so the size evaluation at uv has to come first.
    int status = patch_point_size_eval(mesh, mesh->point, uv, &metric, p->size.s);
    if (status) return status;
    double xyz[3];
    if ((status = surface_point_get_xyz(mesh->point, xyz))) return status;
    // Assigned, not or-ed, so a PATCH_SIZE_PHYSICAL mark from an earlier evaluation is dropped.
    // Whoever wants that mark must set it after the last evaluation.
    p->size.flags = PATCH_SIZE_KNOWN;
    p->metric = metric;
    p->u = uv[0];
    p->v = uv[1];
    p->x = xyz[0];
    p->y = xyz[1];
    p->z = xyz[2];
    return 0;
}

// The size record alone at uv (the metric is kept).
static int front_point_eval_size(patch_mesh *mesh, front_point *p, const double uv[2])
{
    int status = patch_point_size_eval(mesh, mesh->point, uv, nullptr, p->size.s);
    if (status) return status;
    double xyz[3];
    if ((status = surface_point_get_xyz(mesh->point, xyz))) return status;
    p->size.flags = PATCH_SIZE_KNOWN;
    p->u = uv[0];
    p->v = uv[1];
    p->x = xyz[0];
    p->y = xyz[1];
    p->z = xyz[2];
    return 0;
}

// Lengths are cumulative along the samples, so the last entry is the length of the whole segment.
// The list must hold at least one sample.
static inline float last_uv_length(const sample_list *l) { return l->uv_length[l->count - 1]; }
static inline float last_length(const sample_list *l) { return l->length[l->count - 1]; }

// Goes from the middle of ab along the left uv normal by the height of a unit equilateral
// triangle. 1/la and 1/lb are the uv steps that have metric length 1 along the normal at each end,
// and h is their mean. With a = (0,0), b = (1,0) and m11 = m22 = 4 at both ends, la = lb = 2, h =
// 0.5 and p = (0.5, 0.433).
void metric_apex_iso(const double a[2], const vertex_metric *ma, const double b[2], const vertex_metric *mb,
                     double p[2])
{
    const double du = b[0] - a[0], dv = b[1] - a[1];
    const double d = std::sqrt(du * du + dv * dv);
    // When the ends coincide the normal becomes zero and p falls on the common point, without a
    // division by zero.
    const double f = d > 0.0 ? 1.0 / d : 1.0;
    const double nu = -dv * f, nv = du * f;
    const double qa = ma->m11 * nu * nu + 2.0 * ma->m12 * nu * nv + ma->m22 * nv * nv;
    const double qb = mb->m11 * nu * nu + 2.0 * mb->m12 * nu * nv + mb->m22 * nv * nv;
    const double la = qa > 0.0 ? std::sqrt(qa) : 0.0, lb = qb > 0.0 ? std::sqrt(qb) : 0.0;
    const double h = ((lb > 0.0 ? 1.0 / lb : 0.0) + (la > 0.0 ? 1.0 / la : 0.0)) * 0.5;
    p[0] = (a[0] + b[0]) * 0.5 + 0.86602540378 * h * nu;
    p[1] = (a[1] + b[1]) * 0.5 + 0.86602540378 * h * nv;
}

// Each metric is divided by the root of its determinant, so only its shape counts and the height
// follows the length of ab, unlike in metric_apex_iso. For identity metrics and ab from (0,0) to
// (2,0), A = C = 2 and B = 0, which gives (1, 1.732); the iso form would give (1, 0.866).
void metric_apex(const double a[2], const vertex_metric *ma, const double b[2], const vertex_metric *mb,
                 double p[2])
{
    const float det_a = ma->m11 * ma->m22 - ma->m12 * ma->m12;
    const float det_b = mb->m11 * mb->m22 - mb->m12 * mb->m12;
    // Written as negated comparisons so that a NaN determinant also takes the fallback, as do zero
    // and negative ones, whose root could not be used as a divisor.
    if (!(det_a > 0.0f) || !(det_b > 0.0f)) {
        metric_apex_iso(a, ma, b, mb, p);
        return;
    }
    const double sa = std::sqrt(static_cast<double>(det_a)), sb = std::sqrt(static_cast<double>(det_b));
    const double A = ma->m11 / sa + mb->m11 / sb, B = ma->m12 / sa + mb->m12 / sb, C = ma->m22 / sa + mb->m22 / sb;
    // A quarter of the root of 3: half the equilateral height factor, because A, B and C are sums
    // over the two ends rather than means.
    const double k = 0.4330127018922193;
    const double du = b[0] - a[0], dv = b[1] - a[1];
    p[0] = a[0] + (0.5 - k * B) * du - k * C * dv;
    p[1] = a[1] + k * A * du + (0.5 + k * B) * dv;
}

// Finds the uv at cumulative length 1 from the first sample. A shorter segment is extended along
// the straight line from first to last sample: a length of 0.5 gives f = 2, twice the chord. A
// longer one is cut inside the sampled polyline.
static void unit_point(const sample_list *list, const float *cumulative, double p[2])
{
    const int32_t n = list->count;
    const double *x = &list->uv[0], *last = &list->uv[2 * (n - 1)];
    const double L = cumulative[n - 1];
    if (L == 1.0) {
        p[0] = last[0];
        p[1] = last[1];
        return;
    }
    if (L < 1.0) {
        // A zero length leaves f at 1, so the last sample is returned unchanged.
        const double f = L > 0.0 ? 1.0 / L : 1.0;
        p[0] = x[0] + (last[0] - x[0]) * f;
        p[1] = x[1] + (last[1] - x[1]) * f;
        return;
    }
    // Stops at the first sample beyond length 1, and at n - 1 at the latest. For cumulative
    // lengths 0, 0.6, 1.4 it stops at i = 2, and f = 0.4 / 0.8 puts the point halfway between the
    // last two samples.
    int32_t i = 1;
    while (i < n - 1 && !(cumulative[i] > 1.0f)) ++i;
    const double c0 = cumulative[i - 1], c1 = cumulative[i];
    const double f = c1 > c0 ? (1.0 - c0) / (c1 - c0) : 1.0;
    const double *s0 = &list->uv[2 * (i - 1)], *s1 = &list->uv[2 * i];
    p[0] = s0[0] + f * (s1[0] - s0[0]);
    p[1] = s0[1] + f * (s1[1] - s0[1]);
}

void sample_list_unit_point(const sample_list *list, double p[2]) { unit_point(list, list->uv_length, p); }
void sample_list_unit_point_3d(const sample_list *list, double p[2]) { unit_point(list, list->length, p); }

namespace {

// A failing query of a placement only refuses the front side; memory
// exhaustion still ends the stage.
inline int placement_status(int status, int *ok)
{
    *ok = 0;
    // A status of 0 also passes through with *ok at 0; the placements use that to refuse a side
    // whose point leaves the boxes.
    return status == -5 ? -5 : 0;
}

// Cosine of the angle at e between the directions to o and p. A zero-length arm gives 0, which the
// quad placement reads as a right angle and so leaves uncorrected.
double xyz_cosine(const double e[3], const double o[3], const double p[3])
{
    // Not angle_cosine_3d: the front's tests take the quotient unclamped.
    double a[3], b[3];
    vec3_sub(o, e, a);
    vec3_sub(p, e, b);
    const double na = vec3_norm(a), nb = vec3_norm(b);
    if (na == 0.0 || nb == 0.0) return 0.0;
    return vec3_dot(a, b) / (na * nb);
}

// Runs the correction of a "triangle" point on the uv-metric lengths
// (surface = false) or on the surface-metric ones; `finished` tells whether
// the procedure reached its end, `sa`, `sb` the final lengths.
int apex_correct(patch_mesh *mesh, front_edge *e, const sample_point &A, const sample_point &B, bool surface,
                 bool *finished, double *sa, double *sb)
{
    *finished = false;
    front_point &p = e->p[0];
    sample_list *l1 = mesh->samples[0], *l2 = mesh->samples[1];
    double P[2];
    // These lengths steer the loop. The ones handed back through sa and sb are surface-metric in
    // both modes, which lets front_point_place see whether a point that suits the uv metric also
    // suits the surface.
    auto lengths = [&](double *la, double *lb) {
        *la = surface ? last_length(l1) : last_uv_length(l1);
        *lb = surface ? last_length(l2) : last_uv_length(l2);
    };
    auto sample_both = [&]() {
        sample_point X;
        front_sample_point(&p, &X);
        int status = sample_refined(mesh, &A, &X, l1);
        if (!status) status = sample_refined(mesh, &B, &X, l2);
        return status;
    };
    auto eval = [&](const double uv[2]) {
        return surface ? front_point_eval_size(mesh, &p, uv) : front_point_eval(mesh, &p, uv);
    };
    metric_apex(A.uv, &A.metric, B.uv, &B.metric, P);
    // Leaving the boxes is no error: the status is 0 and `finished` stays false, here and inside
    // the loop.
    if (!inside_boxes(mesh, P)) return 0;
    int status = eval(P);
    if (status) return status;
    if ((status = sample_both())) return status;
    double La, Lb;
    lengths(&La, &Lb);
    // Each round takes the points at length 1 from A and from B along the current segments and
    // moves P to their middle, until both lengths are within 0.01 of 1. Using up the 39 rounds
    // still counts as finished, with the last point kept.
    for (int k = 0; k < 39; ++k) {
        if (std::fabs(La - 1.0) <= 0.01 && std::fabs(Lb - 1.0) <= 0.01) break;
        double Q1[2], Q2[2];
        if (surface) {
            sample_list_unit_point_3d(l1, Q1);
            sample_list_unit_point_3d(l2, Q2);
        } else {
            sample_list_unit_point(l1, Q1);
            sample_list_unit_point(l2, Q2);
        }
        P[0] = (Q1[0] + Q2[0]) * 0.5;
        P[1] = (Q1[1] + Q2[1]) * 0.5;
        if (!inside_boxes(mesh, P)) return 0;
        if ((status = eval(P))) return status;
        if ((status = sample_both())) return status;
        lengths(&La, &Lb);
    }
    *sa = last_length(l1);
    *sb = last_length(l2);
    *finished = true;
    return 0;
}

}  // namespace

int front_edge_apex_is_close(patch_mesh *mesh, const front_edge *edge, const sample_point *end_a,
                             const sample_point *end_b, int32_t *vertex)
{
    *vertex = 0;
    const int32_t t = edge->open;
    // The edge's open triangle may be unset, out of range or have no first vertex; there is no
    // apex to test then.
    if (t < 1 || t > mesh->triangle_count || !mesh->triangles[t].v[0]) return 0;
    const int32_t *tv = mesh->triangles[t].v;
    int32_t c = 0;
    int hits = 0;
    for (int k = 0; k < 3; ++k) {
        if (tv[k] == edge->a || tv[k] == edge->b)
            ++hits;
        else
            c = tv[k];
    }
    // Exactly two corners must be the edge's ends, so that c is the single remaining one.
    // Corner-flagged vertices are not offered as an apex.
    if (hits != 2 || !c || (mesh->vertices[c].flags & PATCH_VERTEX_CORNER)) return 0;
    const sample_point &A = *end_a, &B = *end_b;
    sample_point C;
    int status = vertex_sample_point(mesh, c, false, &C);
    if (status) return status == -5 ? -5 : 0;
    sample_list *l1 = mesh->samples[0];
    // Only surface-metric lengths are read here, so bit 2u is switched off for the sampling and
    // its former value put back on each exit below this point.
    const uint32_t uv_flag = l1->flags & 2u;
    l1->flags &= ~2u;
    // The limit is strict: with a maximum size or chordal error set, an apex at length 1 or more
    // from either end is not close; otherwise the limit is the root of 2.
    const double limit = (mesh->max_size != 0.0 || mesh->chordal_error != 0.0) ? 1.0 : 1.4142135623730951;
    // The apex of a long triangle spanning the unmeshed domain is far from
    // both ends: no sampling then.
    if (sample_point_length(mesh, &A, &C) > SAMPLE_FAR_FACTOR * limit) {
        l1->flags = (l1->flags & ~2u) | uv_flag;
        return 0;
    }
    // lb starts at the limit so that skipping the second side makes the final test fail.
    double la = 0.0, lb = limit;
    status = sample_refined(mesh, &A, &C, l1);
    if (!status) {
        la = last_length(l1);
        // A first side already too long decides the test: the second one
        // need not be sampled.
        if (la < limit) {
            // The same list is reused for the second side, so la had to be read out before this
            // call.
            status = sample_refined(mesh, &B, &C, l1);
            lb = last_length(l1);
        }
    }
    l1->flags = (l1->flags & ~2u) | uv_flag;
    if (status) return status == -5 ? -5 : 0;
    if (la < limit && lb < limit) {
        *vertex = c;
        return 1;
    }
    return 0;
}

namespace {

// The correction on the surface-metric lengths from the edge's end points,
// once the apex test has found no close vertex.
int surface_place(patch_mesh *mesh, front_edge *edge, const sample_point &A, const sample_point &B, int *ok)
{
    *ok = 0;
    sample_list *l1 = mesh->samples[0], *l2 = mesh->samples[1];
    const uint32_t f1 = l1->flags, f2 = l2->flags;
    l1->flags &= ~2u;
    l2->flags &= ~2u;
    bool finished = false;
    double sa = 0.0, sb = 0.0;
    // The correction starts afresh from metric_apex and overwrites edge->p[0], so a caller that
    // may want the earlier point must save it. The final samples stay in both lists for the caller
    // to read.
    const int status = apex_correct(mesh, edge, A, B, true, &finished, &sa, &sb);
    l1->flags = f1;
    l2->flags = f2;
    if (status) return status;
    *ok = finished ? 1 : 0;
    return 0;
}

}  // namespace

int front_point_place_surface(patch_mesh *mesh, front_edge *edge, int *ok)
{
    *ok = 0;
    sample_point A, B;
    int status = vertex_sample_point(mesh, edge->a, true, &A);
    if (!status) status = vertex_sample_point(mesh, edge->b, true, &B);
    // Statuses are returned as they are, not passed through placement_status: here a failing query
    // reaches the caller instead of just refusing the side.
    if (status) return status;
    int32_t c = 0;
    status = front_edge_apex_is_close(mesh, edge, &A, &B, &c);
    if (status < 0) return status;
    if (status == 1) return 0;  // the apex test does not finish the procedure
    return surface_place(mesh, edge, A, B, ok);
}

int front_point_place(patch_mesh *mesh, front_edge *edge, int *ok)
{
    *ok = 0;
    front_point &p = edge->p[0];
    p.flags &= ~FRONT_POINT_SURFACE;
    edge->flags &= ~FRONT_EDGE_APEX;
    sample_point A, B;
    int status = vertex_sample_point(mesh, edge->a, true, &A);
    if (!status) status = vertex_sample_point(mesh, edge->b, true, &B);
    if (status) return placement_status(status, ok);
    int32_t c = 0;
    status = front_edge_apex_is_close(mesh, edge, &A, &B, &c);
    if (status < 0) return placement_status(status, ok);
    // The existing vertex is taken as the side's point: only its id is stored, and the
    // coordinates, size and metric in p are not updated.
    if (status == 1) {
        edge->flags |= FRONT_EDGE_APEX;
        p.vertex = c;
        *ok = 1;
        return 0;
    }
    mesh->samples[0]->flags |= 2u;
    mesh->samples[1]->flags |= 2u;
    bool finished = false;
    double sa = 0.0, sb = 0.0;
    status = apex_correct(mesh, edge, A, B, false, &finished, &sa, &sb);
    if (status || !finished) return placement_status(status, ok);
    if ((mesh->options & PATCH_TIGHT_UV) && (std::fabs(sa - 1.0) > 0.01 || std::fabs(sb - 1.0) > 0.01)) {
        p.flags |= FRONT_POINT_SURFACE;
        // Taken after the flag is set, so FRONT_POINT_SURFACE survives even when the uv-metric
        // point is put back.
        const front_point saved = p;
        // The ends and the apex test are those of this placement, which
        // nothing has changed since.
        int done = 0;
        status = surface_place(mesh, edge, A, B, &done);
        if (status) return placement_status(status, ok);
        const double sa2 = last_length(mesh->samples[0]), sb2 = last_length(mesh->samples[1]);
        // The surface point is kept only if it finished and its two lengths sum closer to 2.
        // Lengths 1.3 and 1.1 miss by 0.4, so a result of 1.02 and 1.01 replaces them; a tie or a
        // NaN restores the saved point.
        if (!done || !(std::fabs(sa2 + sb2 - 2.0) < std::fabs(sa + sb - 2.0))) p = saved;
    }
    *ok = 1;
    return 0;
}

// Brings the uv-metric distance between the edge's two points into [1/r, r] by bisecting a scale s
// about their middle. With r = 1.1 the band is about 0.909 to 1.1.
int quad_pair_adjust(patch_mesh *mesh, front_edge *edge)
{
    if (!mesh->point) return -1;
    sample_list *l1 = mesh->samples[0];
    l1->flags |= 2u;
    front_point &p1 = edge->p[0], &p2 = edge->p[1];
    auto measure = [&](double *L) {
        sample_point X, Y;
        front_sample_point(&p1, &X);
        front_sample_point(&p2, &Y);
        const int status = sample_refined(mesh, &X, &Y, l1);
        *L = last_uv_length(l1);
        return status;
    };
    double L = 0.0;
    int status = measure(&L);
    if (status) return status;
    const double r = mesh->quad_pair_ratio;
    if (L >= 1.0 / r && L <= r) return 0;
    // Middle and half-vector are fixed from the starting positions, so s is always relative to
    // them: 1 is the start, below 1 draws the points together, above 1 spreads them.
    const double M[2] = {(p1.u + p2.u) * 0.5, (p1.v + p2.v) * 0.5};
    const double D[2] = {p2.u - M[0], p2.v - M[1]};
    const bool widen = L < 1.0 / r;
    double lo = widen ? 1.0 : 0.0, hi = widen ? 10.0 : 1.0;
    for (int step = 0; step < 10; ++step) {
        if (L >= 1.0 / r && L <= r) break;
        const double s = (lo + hi) * 0.5;
        const double u1[2] = {M[0] - s * D[0], M[1] - s * D[1]}, u2[2] = {M[0] + s * D[0], M[1] + s * D[1]};
        // A spread that leaves the boxes only lowers the upper bound; the points and L stay as
        // they were, but the step is used up. Narrowing needs no such test, since the points stay
        // on the segment between their starting positions.
        if (widen && (!inside_boxes(mesh, u1) || !inside_boxes(mesh, u2))) {
            hi = s;
            continue;
        }
        if ((status = front_point_eval(mesh, &p1, u1))) return status;
        if ((status = front_point_eval(mesh, &p2, u2))) return status;
        if ((status = measure(&L))) return status;
        if (L < 1.0 / r)
            lo = s;
        else
            hi = s;
    }
    // Also reached when ten steps did not get L into the band; the points then keep their last
    // evaluated positions.
    return 0;
}

int quad_front_points_place(patch_mesh *mesh, front_edge *edge, int first_front, int *ok)
{
    *ok = 0;
    sample_list *l1 = mesh->samples[0];
    const patch_vertex &va = mesh->vertices[edge->a], &vb = mesh->vertices[edge->b];
    const double du = vb.u - va.u, dv = vb.v - va.v;
    const double d = std::sqrt(du * du + dv * dv);
    const double f = d > 0.0 ? 1.0 / d : 1.0;
    // Left uv normal of the side from a to b, shared by both points so that they rise on the same
    // side of it.
    const double n[2] = {-dv * f, du * f};
    bool skip_adjust = false;
    for (int k = 0; k < 2; ++k) {
        front_point &p = edge->p[k];
        p.flags &= ~FRONT_POINT_SURFACE;
        edge->flags &= ~FRONT_EDGE_APEX;
        // E is the end the point stands above, O the other end, which gives the direction for the
        // angle test.
        const int32_t E = k == 0 ? edge->a : edge->b, O = k == 0 ? edge->b : edge->a;
        sample_point S;
        int status = vertex_sample_point(mesh, E, true, &S);
        if (status) return placement_status(status, ok);
        const vertex_metric &M = S.metric;
        const double q = M.m11 * n[0] * n[0] + 2.0 * M.m12 * n[0] * n[1] + M.m22 * n[1] * n[1];
        const double l = q > 0.0 ? std::sqrt(q) : 0.0;
        double P[2] = {S.uv[0], S.uv[1]};
        // One unit of metric length along the normal: m11 = m22 = 4 gives l = 2 and a uv step of
        // 0.5. With no positive length the point starts at the end itself.
        if (l > 0.0) {
            P[0] += n[0] / l;
            P[1] += n[1] / l;
        }
        if (!inside_boxes(mesh, P)) return placement_status(0, ok);
        l1->flags |= 2u;
        const patch_vertex &vo = mesh->vertices[O];
        const double xo[3] = {vo.x, vo.y, vo.z};
        const double ouv[2] = {vo.u - S.uv[0], vo.v - S.uv[1]};
        double L = 0.0, c = 0.0;
        auto evaluate = [&]() {
            int st = front_point_eval(mesh, &p, P);
            if (st) return st;
            sample_point X;
            front_sample_point(&p, &X);
            if ((st = sample_refined(mesh, &S, &X, l1))) return st;
            L = last_uv_length(l1);
            const double xp[3] = {p.x, p.y, p.z};
            c = xyz_cosine(S.xyz, xo, xp);
            return 0;
        };
        if ((status = evaluate())) return placement_status(status, ok);
        for (int it = 0; it < 39; ++it) {
            // The goal is length 1 within 0.005 and an angle at S close to 90 degrees, measured in
            // xyz between the side and the new point. Running out of rounds keeps the last point.
            if (std::fabs(L - 1.0) <= 0.005 && std::fabs(c) <= 0.1) break;
            double Q[2], R[2];
            sample_list_unit_point(l1, Q);
            // A negative cosine means the point leans away from O, so R is shifted towards O by
            // 0.13 of the side's uv vector, and the other way for a positive one. Averaging with
            // the unit-length point Q lets half of that shift through. Within the angle band R
            // equals Q, and only the length is corrected.
            if (c < -0.1) {
                R[0] = P[0] + 0.13 * ouv[0];
                R[1] = P[1] + 0.13 * ouv[1];
            } else if (c > 0.1) {
                R[0] = P[0] - 0.13 * ouv[0];
                R[1] = P[1] - 0.13 * ouv[1];
            } else {
                R[0] = Q[0];
                R[1] = Q[1];
            }
            P[0] = (Q[0] + R[0]) * 0.5;
            P[1] = (Q[1] + R[1]) * 0.5;
            if (!inside_boxes(mesh, P)) return placement_status(0, ok);
            if ((status = evaluate())) return placement_status(status, ok);
        }
        // Set only after the loop, since each evaluation resets the size flags. One such point is
        // enough to skip the pair adjustment, which could re-evaluate both points and so clear the
        // mark.
        if (mesh->point->flags & SURFACE_POINT_FROM_SOURCES) {
            p.size.flags |= PATCH_SIZE_PHYSICAL;
            skip_adjust = true;
        }
    }
    // Read by quad_pair_adjust: on the first front the pair may be from 1/3 to 3 apart, later only
    // from about 0.909 to 1.1.
    mesh->quad_pair_ratio = first_front ? 3.0 : 1.1;
    if (!skip_adjust) {
        const int status = quad_pair_adjust(mesh, edge);
        if (status) return placement_status(status, ok);
    }
    *ok = 1;
    return 0;
}
