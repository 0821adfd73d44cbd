// Location of a new point in the current mesh or in the background mesh,
// and the metric and size it receives there: interpolated from the vertices
// of the triangle that holds it, or evaluated on the surface.
#include <algorithm>
#include <cmath>

#include "common/random.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_sizes.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "sizing/curvature.h"
#include "sizing/face_size.h"

namespace {

// Rings of start-grid cells searched around the point's cell in the current
// mesh.
constexpr int MESH_SEED_RINGS = 3;
// The current-mesh walk gives up beyond this many steps per triangle.
constexpr int64_t MESH_WALK_STEPS_PER_TRIANGLE = 7;
// Guard of the background walk, which a valid background mesh never reaches.
constexpr int64_t BG_WALK_GUARD_PER_TRIANGLE = 64;
// Keeps the guard generous for tiny meshes: 10 triangles give 64 * 10 + 1024 = 1664 steps.
constexpr int64_t BG_WALK_GUARD_MIN = 1024;
// Below this distance of w0 from 1 the point is on the first vertex.
constexpr double ON_FIRST_VERTEX = 1e-6;

// Values of geom_flag, which choose where kvtms_surface_metric_at takes the size from: physical,
// the smaller of physical and geometric, geometric, or a full tensor.
enum { GEOM_PHYSICAL = 0, GEOM_SMALLER = 1, GEOM_GEOMETRIC = 2, GEOM_ANISOTROPIC = 3 };

int grid_side(const tvw *w) { return w->env.Ng > 0 ? w->env.Ng : 1; }

// The start-grid cell (column, row) of (x, y); false when it lies outside.
bool grid_cell(const tvw *w, double x, double y, int *column, int *row)
{
    const kvtms_msh *m = w->msh;
    const int ng = grid_side(w);
    // Cells count from 1: with a cell width of 1, x = 2.5 falls in column 3. Truncation goes
    // towards zero, so a point less than one cell below zero still counts as column 1.
    const double ci = std::trunc(x / m->cell_dx) + 1.0, cj = std::trunc(y / m->cell_dy) + 1.0;
    // Tested on doubles before the casts, so a huge coordinate cannot overflow int; the negated
    // form also rejects NaN.
    if (!(ci >= 1.0 && ci <= ng && cj >= 1.0 && cj <= ng)) return false;
    *column = static_cast<int>(ci);
    *row = static_cast<int>(cj);
    return true;
}

// Visits the ring at distance k around (c, r), clipped to the grid, side by
// side: the row below left to right, the right column upwards, the row
// above right to left, the left column downwards.  `look` returns a non-zero
// value to stop; that value is returned.
template <typename Look>
int32_t ring(int ng, int c, int r, int k, Look look)
{
    // With ng = 10, c = 2 and k = 3 the columns clip to 1..5, and the left side, at column -1, is
    // skipped below. Corner cells inside the grid are looked at twice, so `look` must tolerate
    // repeats.
    const int lo_c = std::max(1, c - k), hi_c = std::min(ng, c + k);
    const int lo_r = std::max(1, r - k), hi_r = std::min(ng, r + k);
    int32_t found = 0;
    if (r - k >= 1)
        for (int cc = lo_c; cc <= hi_c && !found; ++cc) found = look(cc, r - k);
    if (c + k <= ng)
        for (int rr = lo_r; rr <= hi_r && !found; ++rr) found = look(c + k, rr);
    if (r + k <= ng)
        for (int cc = hi_c; cc >= lo_c && !found; --cc) found = look(cc, r + k);
    if (c - k >= 1)
        for (int rr = hi_r; rr >= lo_r && !found; --rr) found = look(c - k, rr);
    return found;
}

// Twice the signed area of the triangle (p, a, b): positive when p lies to the left of the
// direction a to b, zero when it is on that line.
double cross_at(double px, double py, double ax, double ay, double bx, double by)
{
    return (px - ax) * (py - by) - (py - ay) * (px - bx);
}

// Moves from a (t = 0) to b (t = 1). Without `metric` the tensor fields of `out` are left as they
// were.
void interpolate_pair(const tvw *w, double t, const kvtms_point_plan &a, const kvtms_point_plan &b, bool metric,
                      kvtms_point_plan *out)
{
    if (metric) {
        const double ma[3] = {a.m11, a.m12, a.m22}, mb[3] = {b.m11, b.m12, b.m22};
        double r[3];
        kvtms_metric_interpolate(w, t, ma, mb, 0, r);
        out->m11 = r[0];
        out->m12 = r[1];
        out->m22 = r[2];
    }
    out->h = kvtms_size_interpolate(w, t, a.h, b.h);
}

// The barycentric interpolation of three records with weights w[3] (their
// sum 1): c0 alone when w0 is 1, else c0 with the interpolation of c1, c2.
void interpolate_triangle(const tvw *w, const kvtms_point_plan c[3], const double wt[3], bool metric,
                          kvtms_point_plan *out)
{
    const double rest = std::fabs(1.0 - wt[0]);
    // Besides being a shortcut, this keeps the division by `rest` below away from zero.
    if (rest <= ON_FIRST_VERTEX) {
        if (metric) {
            out->m11 = c[0].m11;
            out->m12 = c[0].m12;
            out->m22 = c[0].m22;
        }
        out->h = c[0].h;
        return;
    }
    kvtms_point_plan s = c[1];
    // First the point on the edge c1-c2, then the step from c0 towards it. Weights 0.5, 0.2, 0.3
    // give rest = 0.5 and t = 0.6; under the linear rule c1 then counts 0.5 * 0.4 = 0.2 and c2
    // counts 0.5 * 0.6 = 0.3, as required.
    interpolate_pair(w, wt[2] / rest, c[1], c[2], metric, &s);
    interpolate_pair(w, rest, c[0], s, metric, out);
}

template <typename V>
kvtms_point_plan plan_of(const V &v)
{
    kvtms_point_plan p{};
    p.m11 = v.m11;
    p.m12 = v.m12;
    p.m22 = v.m22;
    p.h = v.h;
    return p;
}

// The weights from the three cross products; false for a zero sum.
bool weights_of(const double cr[3], double wt[3])
{
    const double sum = cr[0] + cr[1] + cr[2];
    // A triangle of zero area has no weights. The finite test also catches NaN, which passes the
    // `< 0` tests of the walks and would otherwise reach the interpolation.
    if (sum == 0 || !std::isfinite(sum)) return false;
    for (int k = 0; k < 3; ++k) wt[k] = cr[k] / sum;
    return true;
}

// Maps internal mesh coordinates back to surface parameters; the offset has to come off before the
// division, since it is not scaled.
void internal_to_uv(const kvtms_msh *m, double x, double y, double uv[2])
{
    uv[0] = (x - KVTMS_FRAME_OFFSET) / m->scale + m->umin;
    uv[1] = (y - KVTMS_FRAME_OFFSET) / m->scale + m->vmin;
}

double physical_size(tvw *w, const double uv[2])
{
    double h = 0;
    if (!w->process_mode) {
        kvtms_set_hphys(w, w->env.is, uv, &h);
        return h;
    }
    const process_face *face = kvtms_process_face(w, w->env.is);
    if (!face) return h;
    // The face-wide maximum is the starting value, and it stays in force if face_physical_size
    // leaves h unwritten, as its status is ignored.
    h = face->cad_model->process->params->max_size;
    (void)face_physical_size(face, uv, nullptr, &h);
    return h;
}

// In process mode without a face, `out` is not written, so the caller must initialise it.
void uv_metric_of_size(tvw *w, const double uv[2], double h, double out[3])
{
    if (!w->process_mode) {
        surface_metric_iso(w, w->env.is, 0, uv, h, out);
        return;
    }
    const process_face *face = kvtms_process_face(w, w->env.is);
    if (face) (void)iso_size_to_uv_metric(face, 0, uv, static_cast<float>(h), out);
}

void uv_metric_of_tensor(tvw *w, const double uv[2], const double tensor[6], double out[3])
{
    if (!w->process_mode) {
        surface_metric_aniso(w, w->env.is, 0, uv, tensor, out);
        return;
    }
    const process_face *face = kvtms_process_face(w, w->env.is);
    if (!face) return;
    float t[6];
    for (int k = 0; k < 6; ++k) t[k] = static_cast<float>(tensor[k]);
    (void)metric_3d_to_uv(face, 0, uv, t, out);
}

}  // namespace

double kvtms_size_interpolate(const tvw *w, double t, double ha, double hb)
{
    const double r = ha != 0 ? hb / ha : 0.0;
    if (kvtms_size_rule_geometric(w, r)) return ha * std::exp(t * std::log(r));
    return ha + t * (hb - ha);
}

// Finds a triangle from which kvtms_mesh_interpolate can start walking. It need not hold the
// point, but a near one shortens the walk. A point outside the grid gets 0 at once, without the
// fallback to the last vertex.
int32_t kvtms_mesh_seed(tvw *w)
{
    kvtms_msh *m = w->msh;
    const int ng = grid_side(w);
    int c = 0, r = 0;
    if (!grid_cell(w, m->point_x, m->point_y, &c, &r)) return 0;
    auto look = [&](int cc, int rr) -> int32_t {
        // The grid is stored row by row from index 1: with ng = 10, column 3 of row 2 is entry 13.
        // Entry value 0 means an empty cell.
        const int32_t v = m->gl[(rr - 1) * ng + cc];
        return v != 0 && m->vx[v].simplex > 0 ? m->vx[v].simplex : 0;
    };
    if (const int32_t t = look(c, r)) return t;
    for (int k = 1; k <= MESH_SEED_RINGS; ++k)
        if (const int32_t t = ring(ng, c, r, k, look)) return t;
    return m->ilast > 0 ? m->vx[m->ilast].simplex : 0;
}

// Walks from `*triangle` to the triangle holding the current point and interpolates there. On
// return `*triangle` is the triangle found, or 0 when the walk left the mesh, ran too long or met
// a degenerate triangle; `out` is then untouched.
void kvtms_mesh_interpolate(tvw *w, int32_t *triangle, kvtms_point_plan *out)
{
    kvtms_msh *m = w->msh;
    const double px = m->point_x, py = m->point_y;
    const int64_t limit = MESH_WALK_STEPS_PER_TRIANGLE * m->nt;
    int32_t t = *triangle;
    double cr[3] = {0, 0, 0};
    for (int64_t steps = 0;; ++steps) {
        if (t == 0) {
            *triangle = 0;
            return;
        }
        if (steps > limit) {
            tvw_sendf(w, 0, "impossible HB : %i %i (%i) \n", static_cast<int>(steps + 1), m->nt, w->env.is);
            *triangle = 0;
            return;
        }
        const kvtms_triangle &x = m->sx[t];
        // Starting with a random edge keeps the walk from circling for ever through the same
        // triangles. Each step draws from the shared generator, so extra or missing steps change
        // later random results.
        const int r = nv_rand_next(&w->rng) % 3;
        const int i = r, j = (r + 1) % 3, k = (r + 2) % 3;
        const kvtms_vertex &ci = m->vx[x.v[i]], &cj = m->vx[x.v[j]], &ck = m->vx[x.v[k]];
        // cr[i] belongs to the edge opposite vertex i, so it serves twice: a negative value sends
        // the walk across that edge to adj[i], and otherwise it is the unnormalised weight of
        // vertex i. A point exactly on an edge gives 0 and is accepted.
        cr[i] = cross_at(px, py, cj.x, cj.y, ck.x, ck.y);
        if (cr[i] < 0) {
            t = x.adj[i];
            continue;
        }
        cr[j] = cross_at(px, py, ck.x, ck.y, ci.x, ci.y);
        if (cr[j] < 0) {
            t = x.adj[j];
            continue;
        }
        cr[k] = cross_at(px, py, ci.x, ci.y, cj.x, cj.y);
        if (cr[k] < 0) {
            t = x.adj[k];
            continue;
        }
        break;
    }
    *triangle = t;
    const kvtms_triangle &x = m->sx[t];
    // The triangle is reported but nothing is interpolated; kvtms_new_point_metric makes the same
    // test on mark and treats the point as not located.
    if (x.mark == -1) return;
    double wt[3];
    if (!weights_of(cr, wt)) {
        *triangle = 0;
        return;
    }
    const kvtms_point_plan c[3] = {plan_of(m->vx[x.v[0]]), plan_of(m->vx[x.v[1]]), plan_of(m->vx[x.v[2]])};
    // The metric is interpolated whenever the caller keeps it (metric_flag 0
    // or a background mode); the size always.
    const bool metric = w->env.metric_flag == 0 || w->env.bg != 0;
    interpolate_triangle(w, c, wt, metric, out);
}

// Unlike kvtms_mesh_seed, this may search rings out to the whole grid and has no last-vertex
// fallback.
int32_t kvtms_background_seed_bounded(tvw *w, const double p[2])
{
    kvtms_msh *m = w->msh;
    if (!m->bgl || !m->bvx) return 0;
    const int ng = grid_side(w);
    int c = 0, r = 0;
    if (!grid_cell(w, p[0], p[1], &c, &r)) return 0;
    auto look = [&](int cc, int rr) -> int32_t {
        const int32_t v = m->bgl[(rr - 1) * ng + cc];
        return v != 0 ? m->bvx[v].simplex : 0;
    };
    if (const int32_t t = look(c, r)) return t;
    // Rings until a cell with a background vertex; an empty grid gives 0.
    for (int k = 1; k <= ng; ++k)
        if (const int32_t t = ring(ng, c, r, k, look)) return t;
    return 0;
}

void kvtms_background_interpolate(tvw *w, const double p[2], int32_t *triangle, kvtms_point_plan *out)
{
    kvtms_msh *m = w->msh;
    const int64_t guard = BG_WALK_GUARD_PER_TRIANGLE * m->nbgt + BG_WALK_GUARD_MIN;
    int32_t t = *triangle;
    double cr[3] = {0, 0, 0};
    for (int64_t steps = 0;; ++steps) {
        // Checked before bsx is read, so one test covers a bad seed, a step over the outer border
        // and a walk that does not end.
        if (t <= 0 || t > m->nbgt || steps > guard) {
            *triangle = 0;
            return;
        }
        const kvtms_bg_triangle &x = m->bsx[t];
        const int r = nv_rand_next(&w->rng) % 3;
        const int i = r, j = (r + 1) % 3, k = (r + 2) % 3;
        const kvtms_bg_vertex &ci = m->bvx[x.v[i]], &cj = m->bvx[x.v[j]], &ck = m->bvx[x.v[k]];
        // The vertex u, v are compared directly with p, so the background mesh must be in the same
        // frame as the point.
        cr[i] = cross_at(p[0], p[1], cj.u, cj.v, ck.u, ck.v);
        if (cr[i] < 0) {
            t = x.adj[i];
            continue;
        }
        cr[j] = cross_at(p[0], p[1], ck.u, ck.v, ci.u, ci.v);
        if (cr[j] < 0) {
            t = x.adj[j];
            continue;
        }
        cr[k] = cross_at(p[0], p[1], ci.u, ci.v, cj.u, cj.v);
        if (cr[k] < 0) {
            t = x.adj[k];
            continue;
        }
        break;
    }
    double wt[3];
    if (!weights_of(cr, wt)) {
        *triangle = 0;
        return;
    }
    *triangle = t;
    const kvtms_bg_triangle &x = m->bsx[t];
    const kvtms_point_plan c[3] = {plan_of(m->bvx[x.v[0]]), plan_of(m->bvx[x.v[1]]), plan_of(m->bvx[x.v[2]])};
    interpolate_triangle(w, c, wt, true, out);
}

// Evaluates the metric on the surface at internal coordinates (x, y). `h_interpolated` is used
// when interpol_flag is 1, and as the starting value for the purely geometric case.
void kvtms_surface_metric_at(tvw *w, double x, double y, double h_interpolated, double metric[3], double *h)
{
    kvtms_msh *m = w->msh;
    double uv[2];
    internal_to_uv(m, x, y, uv);
    double size = h_interpolated;
    double out[3] = {0, 0, 0};
    const int32_t flag = w->env.geom_flag;
    if (flag == GEOM_ANISOTROPIC) {
        double tensor[6] = {0, 0, 0, 0, 0, 0};
        metric_at_point_select(w, w->env.is, 0, uv, tensor);
        uv_metric_of_tensor(w, uv, tensor, out);
        // The tensor already carries the lengths in each direction, so the scalar size is neutral.
        size = 1.0;
    } else {
        if (flag == GEOM_PHYSICAL || flag == GEOM_SMALLER)
            size = w->env.interpol_flag == 1 ? h_interpolated : physical_size(w, uv);
        if (flag == GEOM_SMALLER || flag == GEOM_GEOMETRIC) {
            double g = size;
            set_hgeos_select(w, w->env.is, 0, uv, &g);
            // With a physical size of 2 and a geometric one of 0.5, GEOM_SMALLER keeps 0.5.
            size = flag == GEOM_GEOMETRIC ? g : std::min(size, g);
        }
        uv_metric_of_size(w, uv, size, out);
    }
    // A metric measures squared lengths, so moving from uv to the frame stretched by scale divides
    // it by the square, which scale2 must hold: at scale 10 a coefficient of 400 becomes 4.
    metric[0] = out[0] / m->scale2;
    metric[1] = out[1] / m->scale2;
    metric[2] = out[2] / m->scale2;
    *h = size;
}

// Fills in the metric and size of the new point, whose point_x, point_y and point_rec must be set
// beforehand. Returns 1 on success; on 0 the record keeps its former metric and size, though
// bg_simplex may have changed.
int kvtms_new_point_metric(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvtms_vertex &v = *m->point_rec;
    kvtms_point_plan s{};
    s.m11 = v.m11;
    s.m12 = v.m12;
    s.m22 = v.m22;
    s.h = v.h;
    bool located = false;
    if (m->adapt_it != 0 && w->env.bg != 0) {
        const double p[2] = {m->point_x, m->point_y};
        int32_t t = kvtms_background_seed_bounded(w, p);
        if (t != 0) kvtms_background_interpolate(w, p, &t, &s);
        // A background triangle whose ref lies outside 1..nbref counts as not found, even though
        // the walk ended in it.
        if (t != 0 && !(m->bsx[t].ref >= 1 && m->bsx[t].ref <= m->nbref)) t = 0;
        v.bg_simplex = t;
        located = t != 0;
    } else {
        int32_t t = kvtms_mesh_seed(w);
        if (t != 0) kvtms_mesh_interpolate(w, &t, &s);
        // The test for 0 must come first, as t indexes sx.
        located = t != 0 && m->sx[t].mark != -1;
    }
    if (!located) return 0;
    // These are the modes in which the tensor was interpolated along with the size; otherwise only
    // s.h is new, and the tensor is evaluated on the surface below.
    if (w->env.metric_flag == 0 || w->env.bg != 0) {
        v.m11 = s.m11;
        v.m12 = s.m12;
        v.m22 = s.m22;
        v.h = s.h;
        return 1;
    }
    double metric[3];
    kvtms_surface_metric_at(w, m->point_x, m->point_y, s.h, metric, &v.h);
    v.m11 = metric[0];
    v.m12 = metric[1];
    v.m22 = metric[2];
    return 1;
}
