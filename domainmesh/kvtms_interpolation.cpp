// Interpolation on the background mesh: where every vertex and element of
// the new mesh of an adaptation step lies in the previous mesh (".iv" and
// ".ie" files), with the fallback for points outside the background's
// sub-domains.
#include <cmath>
#include <cstdio>

#include "domainmesh/kvtms_result.h"

namespace {

constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
constexpr int32_t FILE_MODE = 1;
// The last four vertices of the mesh and of the background are left out of the vertex loops below,
// so this count is taken off both nv and nbgv.
constexpr int32_t BOX_CORNERS = 4;
constexpr int LINE_IV_OPEN = 21040;
constexpr int LINE_IE_OPEN = 21075;
constexpr int LINE_NOT_PLACED = 21130;
constexpr double FAR_AWAY = 1e20;

bool file_mode(const tvw *w) { return w->env.communication == FILE_MODE; }
// Background references are checked against nbref, references of the new mesh against nsd in
// inside(); the two ranges are not interchangeable. A reference outside 1..nbref makes a
// background triangle exterior.
bool inside_background(const kvtms_msh *m, int32_t ref) { return ref >= 1 && ref <= m->nbref; }
bool inside(const kvtms_msh *m, int32_t ref) { return ref >= 1 && ref <= m->nsd; }

// The failure travels through w->err.status, because the locating routine returns nothing; its
// callers test that status after each call.
void not_placed(tvw *w, double x, double y)
{
    tvw_set_error(w, KVTMS_SOURCE, LINE_NOT_PLACED, TVW_ERR_TOPOLOGY, "      error interpolation point %g %g\n", x, y);
}

inline double cross(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

int local_index(const kvtms_bg_triangle &t, int32_t v)
{
    for (int k = 0; k < 3; ++k)
        if (t.v[k] == v) return k;
    return -1;
}

// One turning step about v from triangle t: across the edge from v to the
// vertex after the next one; *far receives that vertex.  0 when there is
// no triangle there.
int32_t turn(const kvtms_msh *m, int32_t t, int32_t v, int32_t *far)
{
    // With v at corner 0, *far is corner 2 and the neighbour taken is adj[1], the one across the
    // edge joining corners 2 and 0. Repeated steps therefore turn in one constant sense about v.
    const int k = local_index(m->bsx[t], v);
    // Here *far keeps what the caller put in it, which is why callers preset it to 0.
    if (k < 0) return 0;
    *far = m->bsx[t].v[(k + 2) % 3];
    return m->bsx[t].adj[(k + 1) % 3];
}

// An open numbered file; null when it is not to be written or cannot be
// opened (error 3 in file mode, a message otherwise).
FILE *open_output(tvw *w, const char *extension, int error_line, bool announce)
{
    if (!kvtms_debug_output_name(w, extension, w->msh->adapt_it)) return nullptr;
    if (announce && w->env.verb >= VERB_DETAIL)
        tvw_sendf(w, 0, "   ********** write interpolation -- %s **********\n", w->fname);
    FILE *f = std::fopen(w->fname, "w");
    if (f) return f;
    // In both cases the null result makes write_vertices return false, so a failed ".iv" file also
    // means that no ".ie" file is attempted.
    if (file_mode(w)) tvw_set_error(w, KVTMS_SOURCE, error_line, TVW_ERR_FILE, "      file %s error\n", w->fname);
    else tvw_sendf(w, 0, "      file %s error\n", w->fname);
    return nullptr;
}

void close_output(tvw *w, FILE *f, int32_t exterior)
{
    if (w->env.verb >= VERB_DETAIL) {
        tvw_sendf(w, 0, "      %d points in exterior\n", exterior);
        tvw_sendf(w, 0, "      %s --> disque\n", w->fname);
    }
    std::fclose(f);
}

bool write_vertices(tvw *w)
{
    kvtms_msh *m = w->msh;
    FILE *f = open_output(w, "iv", LINE_IV_OPEN, true);
    if (!f) return false;
    // A mesh of 104 vertices gives 100 lines; one with four or fewer gives a count of 0 and an
    // empty list.
    const int32_t n = m->nv > BOX_CORNERS ? m->nv - BOX_CORNERS : 0;
    std::fprintf(f, "%s\n%d\n", w->env.element_bms, n);
    if (w->env.verb >= VERB_DETAIL) tvw_send(w, 0, "      vertices interpolation ...\n");
    int32_t exterior = 0;
    for (int32_t i = 1; i <= n; ++i) {
        int32_t t = 0;
        double weights[3];
        kvtms_locate_in_background(w, m->vx[i].x, m->vx[i].y, &t, weights, &exterior);
        // The file is closed here directly, without the closing report, and the lines already
        // written stay in it.
        if (w->err.status != TVW_OK) {
            std::fclose(f);
            return false;
        }
        // Besides writing the file, this loop records in the new mesh the background triangle of
        // each vertex.
        m->vx[i].bg_simplex = t;
        const kvtms_bg_triangle &b = m->bsx[t];
        // Two weights are enough: they are normalised to a sum of 1, so the third is 1 minus the
        // other two.
        std::fprintf(f, "%d %d %d %f %f\n", b.v[0], b.v[1], b.v[2], weights[0], weights[1]);
    }
    close_output(w, f, exterior);
    return true;
}

// The number of the background element under the point of barycentric
// corners (w0, w1) of the sub-triangle's three corners.
bool sample(tvw *w, FILE *f, const kvtms_triangle &s, const double corners[3][2], int32_t *exterior)
{
    const kvtms_msh *m = w->msh;
    const kvtms_vertex &p0 = m->vx[s.v[0]], &p1 = m->vx[s.v[1]], &p2 = m->vx[s.v[2]];
    double x = 0, y = 0;
    // Each corner contributes a third, so (x, y) is the centroid of the sub-triangle. Its corners
    // are barycentric in s, with the third coordinate obtained as 1 - w0 - w1.
    for (int k = 0; k < 3; ++k) {
        const double w0 = corners[k][0], w1 = corners[k][1], w2 = 1.0 - w0 - w1;
        x += (w0 * p0.x + w1 * p1.x + w2 * p2.x) / 3.0;
        y += (w0 * p0.y + w1 * p1.y + w2 * p2.y) / 3.0;
    }
    int32_t t = 0;
    double weights[3];
    kvtms_locate_in_background(w, x, y, &t, weights, exterior);
    if (w->err.status != TVW_OK) return false;
    std::fprintf(f, "%d ", m->bsx[t].number);
    return true;
}

bool write_elements(tvw *w)
{
    const kvtms_msh *m = w->msh;
    FILE *f = open_output(w, "ie", LINE_IE_OPEN, false);
    if (!f) return false;
    // Each side of a triangle is cut into n segments, which gives n * n sub-triangles: ngp = 0
    // samples the whole triangle once, ngp = 1 gives n = 2 and four samples.
    const int32_t n = w->env.ngp + 1;
    int32_t count = 0;
    // The header holds the number of element lines, so the triangles are counted first, with the
    // same test as the writing loop.
    for (int32_t t = 1; t <= m->nt; ++t)
        if (inside(m, m->sx[t].ref)) count += 1;
    std::fprintf(f, "%s\n%d %d\n", w->env.element_bms, count, n * n);
    if (w->env.verb >= VERB_DETAIL) tvw_send(w, 0, "      simplices interpolation ...\n");
    int32_t exterior = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &s = m->sx[t];
        if (!inside(m, s.ref)) continue;
        for (int32_t i = 0; i < n; ++i) {
            // Row i, counted from corner v[0], holds i + 1 upright and i inverted sub-triangles.
            // For n = 2, row 0 gives one sample with corners (1, 0), (0.5, 0.5), (0.5, 0), and row
            // 1 gives three, four in all. The order of the numbers on a line follows these loops,
            // so changing them changes the file's meaning.
            const double a = static_cast<double>(n - i) / n, a1 = static_cast<double>(n - i - 1) / n;
            for (int32_t j = i; j >= 0; --j) {
                const double up[3][2] = {{a, static_cast<double>(j) / n},
                                         {a1, static_cast<double>(j + 1) / n},
                                         {a1, static_cast<double>(j) / n}};
                bool ok = sample(w, f, s, up, &exterior);
                if (ok && j > 0) {
                    const double down[3][2] = {{a, static_cast<double>(j - 1) / n},
                                               {a, static_cast<double>(j) / n},
                                               {a1, static_cast<double>(j) / n}};
                    ok = sample(w, f, s, down, &exterior);
                }
                if (!ok) {
                    std::fclose(f);
                    return false;
                }
            }
        }
        std::fprintf(f, "\n");
    }
    close_output(w, f, exterior);
    return true;
}

}  // namespace

void INTERPOLATION(tvw *w)
{
    const kv2d_env &e = w->env;
    // All four settings must be nonzero; otherwise no file is opened and bg_simplex is left as it
    // was.
    if (e.file_interpol == 0 || e.adapt == 0 || e.insert == 0 || e.bg == 0) return;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< INTERPOLATION >>>>>>>>>>\n");
    if (write_vertices(w)) write_elements(w);
}

void kvtms_barycentric(const tvw *w, double x, double y, int32_t triangle, double weights[3])
{
    const kvtms_msh *m = w->msh;
    const kvtms_bg_triangle &t = m->bsx[triangle];
    const kvtms_bg_vertex &a = m->bvx[t.v[0]], &b = m->bvx[t.v[1]], &c = m->bvx[t.v[2]];
    // Each weight is twice the signed area of the triangle formed by the point and the two other
    // corners. For corners (0,0), (1,0), (0,1) and the point (0.25, 0.25) they are 0.5, 0.25 and
    // 0.25.
    weights[0] = cross(b.u - x, b.v - y, c.u - x, c.v - y);
    weights[1] = cross(c.u - x, c.v - y, a.u - x, a.v - y);
    weights[2] = cross(a.u - x, a.v - y, b.u - x, b.v - y);
    double sum = 0;
    for (int k = 0; k < 3; ++k) {
        // A point beyond an edge has a negative weight there. Clamping it and dividing by the new
        // sum keeps the weights in 0..1: at (-0.25, 0.5) in the same triangle, 0.75, -0.25, 0.5
        // become 0.6, 0, 0.4.
        if (weights[k] < 0) weights[k] = 0;
        sum += weights[k];
    }
    if (sum > 0) {
        for (int k = 0; k < 3; ++k) weights[k] /= sum;
        return;
    }
    // Collinear vertices: all on the nearest one.
    const kvtms_bg_vertex *v[3] = {&a, &b, &c};
    int best = 0;
    double best_d = 0;
    for (int k = 0; k < 3; ++k) {
        const double d = (v[k]->u - x) * (v[k]->u - x) + (v[k]->v - y) * (v[k]->v - y);
        if (k == 0 || d < best_d) {
            best = k;
            best_d = d;
        }
    }
    for (int k = 0; k < 3; ++k) weights[k] = k == best ? 1.0 : 0.0;
}

int32_t kvtms_nearest_exterior_vertex(const tvw *w, double x, double y)
{
    const kvtms_msh *m = w->msh;
    if (m->nbgv < BOX_CORNERS + 1) return 0;
    int32_t best = 0;
    double best_d = FAR_AWAY;
    for (int32_t i = 1; i <= m->nbgv - BOX_CORNERS; ++i) {
        const kvtms_bg_vertex &v = m->bvx[i];
        // A vertex qualifies when its own recorded triangle is exterior. That triangle is where
        // the turn in kvtms_locate_in_background starts, so both must rely on the same field.
        if (v.simplex < 1 || v.simplex > m->nbgt || inside_background(m, m->bsx[v.simplex].ref)) continue;
        const double d = (v.u - x) * (v.u - x) + (v.v - y) * (v.v - y);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

double kvtms_segment_distance(const tvw *w, int32_t a, int32_t b, double x, double y)
{
    const kvtms_msh *m = w->msh;
    const kvtms_bg_vertex &pa = m->bvx[a], &pb = m->bvx[b];
    const double dx = pb.u - pa.u, dy = pb.v - pa.v, length = std::hypot(dx, dy);
    const double pa2 = (x - pa.u) * (x - pa.u) + (y - pa.v) * (y - pa.v);
    // Coincident ends would divide by zero below. The result is a squared distance in every
    // branch.
    if (length == 0) return pa2;
    // t is a length along the segment measured from a, not a fraction, hence the comparison with
    // length. From (0,0) to (4,0) and the point (1,3), pa2 is 10, t is 1 and the result is 9.
    const double t = ((x - pa.u) * dx + (y - pa.v) * dy) / length;
    if (t < 0) return pa2;
    if (t > length) return (x - pb.u) * (x - pb.u) + (y - pb.v) * (y - pb.v);
    return pa2 - t * t;
}

void kvtms_locate_in_background(tvw *w, double x, double y, int32_t *triangle, double weights[3], int32_t *exterior)
{
    kvtms_msh *m = w->msh;
    m->bg_walk_stats[2] += 1;
    // Without triangles, or without the bsx or bgl arrays, there is no seed and the point ends as
    // not placed.
    int32_t t = m->nbgt >= 1 && m->bsx && m->bgl ? kvtms_background_seed(w, x, y) : 0;
    if (t == 0 || kvtms_background_walk(w, x, y, &t) != 0 || t < 1) {
        not_placed(w, x, y);
        return;
    }
    if (inside_background(m, m->bsx[t].ref)) {
        *triangle = t;
        kvtms_barycentric(w, x, y, t, weights);
        return;
    }
    *exterior += 1;
    const int32_t v = kvtms_nearest_exterior_vertex(w, x, y);
    if (v == 0) {
        not_placed(w, x, y);
        return;
    }
    // Turn about v from its exterior triangle to the first sub-domain one.
    const int32_t t0 = m->bvx[v].simplex;
    int32_t cur = t0, a = 0, t1 = 0;
    // The step limit ends the turn even if the neighbour links never lead back to t0.
    for (int32_t steps = 0; steps <= m->nbgt; ++steps) {
        int32_t far = 0;
        const int32_t next = turn(m, cur, v, &far);
        if (next == 0 || next == t0) break;
        if (inside_background(m, m->bsx[next].ref)) {
            // The edge from v to a separates the exterior from t1, so it is one of the two border
            // edges compared at the end.
            t1 = next;
            a = far;
            break;
        }
        cur = next;
    }
    if (t1 == 0) {
        not_placed(w, x, y);
        return;
    }
    // Go on while the triangles are in a sub-domain: the last is left across
    // the edge from v to b.
    int32_t t2 = t1, b = 0;
    for (int32_t steps = 0; steps <= m->nbgt; ++steps) {
        int32_t far = 0;
        const int32_t next = turn(m, t2, v, &far);
        // b is stored before the test so that, on leaving the loop, it is the far vertex of the
        // edge by which the turn would leave t2.
        b = far;
        if (next == 0 || !inside_background(m, m->bsx[next].ref) || next == t1) break;
        t2 = next;
    }
    double w1[3], w2[3];
    kvtms_barycentric(w, x, y, t1, w1);
    kvtms_barycentric(w, x, y, t2, w2);
    // Edges v-a and v-b bound the sub-domain fan around v. The triangle behind the nearer one is
    // chosen, t1 on a tie, and its clamped weights keep the interpolation inside that triangle.
    const double d1 = kvtms_segment_distance(w, v, a, x, y), d2 = kvtms_segment_distance(w, v, b, x, y);
    const bool first = d1 <= d2;
    *triangle = first ? t1 : t2;
    for (int k = 0; k < 3; ++k) weights[k] = first ? w1[k] : w2[k];
}
