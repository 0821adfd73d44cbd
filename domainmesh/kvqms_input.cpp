// READ DATA of the quadrilateral mesher: the triangle mesher's result, left in
// the workspace, becomes the mesher's vertices and input triangles, with the
// sizes stored halved (metrics times four).
#include <cmath>

#include "common/clock.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"

namespace {

constexpr int LINE_FILE_MODE = 2820;
constexpr int LINE_KEYWORD = 2840;
constexpr int LINE_CAPACITY = 2850;
constexpr int LINE_TRIANGLE = 2860;
constexpr int LINE_METRIC = 2886;
constexpr int32_t FILE_MODE = 1;
constexpr int32_t BOX_CORNERS = 4;
constexpr double HALF = 0.5;
constexpr double METRIC_FACTOR = 4.0;

bool failed(const tvw *w) { return w->err.status != TVW_OK; }
bool detail(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }

void check_keyword(tvw *w)
{
    const char *k = w->env.element_mc;
    if (k[0] != 'q' || (k[1] != '1' && k[1] != '2'))
        tvw_set_error(w, KVQMS_SOURCE, LINE_KEYWORD, TVW_ERR_DATA, "missing q1 or q2 in file %s\n", w->fname);
}

void copy_counts(tvw *w, kvtms_msh *m, kvqms_share *q)
{
    m->nbv = m->nv_input;
    q->nbe = m->ne;
    q->box_umin = m->umin;
    q->box_vmin = m->vmin;
    q->box_umax = m->umax;
    q->box_vmax = m->vmax;
    if (!detail(w)) return;
    tvw_sendf(w, 0, "boundary vertices --> %d\n", m->nbv);
    tvw_sendf(w, 0, "boundary edges    --> %d\n", q->nbe);
    tvw_sendf(w, 0, "bounding box      --> %lf %lf %lf %lf\n", q->box_umin, q->box_vmin, q->box_umax, q->box_vmax);
    tvw_sendf(w, 0, "vertices    --> %d\n", m->nv);
    tvw_sendf(w, 0, "triangles   --> %d\n", m->nt);
    tvw_sendf(w, 0, "subdomains  --> %d\n", m->nsd);
}

// The arrays must hold the triangle result, with room for what the later
// stages add; a result larger than the allocation is code 2, never an overrun.
bool check_capacity(tvw *w, const kvtms_msh *m, const kvqms_share *q)
{
    const int64_t nv = m->nv, nt = m->nt;
    const struct {
        bool ok;
        const char *field;
        int64_t entries;
    } checks[] = {
        {q->qvx && q->alloc_vertices >= nv + KVQMS_ROOM && nv <= m->vx_cap - 1 && nv >= BOX_CORNERS, "tvw->msh.qvx",
         4 * (nv + KVQMS_ROOM) + nt + KVQMS_ROOM + 1},
        {q->qsx && q->alloc_triangles >= nt + KVQMS_ROOM && nt <= m->sx_cap - 1, "tvw->msh.qsx", nt + KVQMS_ROOM + 1},
    };
    for (const auto &c : checks)
        if (!c.ok) {
            tvw_set_malloc_error(w, KVQMS_SOURCE, LINE_CAPACITY, c.field, c.entries);
            return false;
        }
    return true;
}

void read_vertices(kvtms_msh *m, kvqms_share *q)
{
    q->nv_read = m->nv;
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvqms_vertex &v = q->qvx[i];
        v = kvqms_vertex{};
        v.u = m->vx[i].x;
        v.v = m->vx[i].y;
        v.complix = -1;
        v.simplex = 0;
    }
}

void read_triangles(tvw *w, kvtms_msh *m, kvqms_share *q)
{
    q->qsx[0] = kvqms_simplex{};
    for (int32_t s = 1; s <= m->nt; ++s) {
        const kvtms_triangle &t = m->sx[s];
        kvqms_simplex &x = q->qsx[s];
        x = kvqms_simplex{};
        for (int k = 0; k < 3; ++k) {
            if (t.v[k] < 1 || t.v[k] > m->nv) {
                tvw_set_error(w, KVQMS_SOURCE, LINE_TRIANGLE, TVW_ERR_DATA, "triangle %d: vertex %d out of 1..%d\n", s,
                              t.v[k], m->nv);
                return;
            }
            x.v[k] = t.v[k];
        }
        x.ref = t.ref;
        x.state = (x.ref >= 1 && x.ref <= m->nsd) ? 1 : 0;
        for (int k = 0; k < 3; ++k) q->qvx[x.v[k]].simplex = s;
    }
}

bool valid_metric(double m11, double m12, double m22)
{
    return std::isfinite(m11) && std::isfinite(m12) && std::isfinite(m22) && m11 > 0.0;
}

void read_sizes(tvw *w, kvtms_msh *m, kvqms_share *q)
{
    const int32_t kind = m->size_kind;
    q->aniso = (kind >= 2 || (kind == 1 && w->env.metric_flag == 1)) ? 1 : 0;
    if (detail(w)) tvw_send(w, 0, q->aniso ? "anisotropic specification\n" : "isotropic specification\n");
    const double s2 = m->scale2;
    for (int32_t i = 1; i <= m->nv - BOX_CORNERS; ++i) {
        const kvtms_vertex &t = m->vx[i];
        kvqms_vertex &v = q->qvx[i];
        if (!valid_metric(t.m11 * s2, t.m12 * s2, t.m22 * s2)) {
            tvw_set_error(w, KVQMS_SOURCE, LINE_METRIC, TVW_ERR_DATA, "vertex %d: invalid metric %g %g %g\n", i,
                          t.m11 * s2, t.m12 * s2, t.m22 * s2);
            return;
        }
        if (q->aniso == 0) {
            v.h = HALF / std::sqrt(t.m11 * s2);
            v.m11 = v.m22 = 1.0 / (v.h * v.h);
            v.m12 = 0.0;
        } else {
            if (w->env.metric_flag == 1) v.h = HALF * t.h;
            v.m11 = t.m11 * s2 * METRIC_FACTOR;
            v.m12 = t.m12 * s2 * METRIC_FACTOR;
            v.m22 = t.m22 * s2 * METRIC_FACTOR;
        }
    }
    for (int32_t i = m->nv - 3; i <= m->nv; ++i) {
        q->qvx[i].m11 = 1.0;
        q->qvx[i].m12 = 0.0;
        q->qvx[i].m22 = 1.0;
    }
}

}  // namespace

void kvqms_read_data(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    const double start = nv_cpu_clock_seconds();
    if (w->env.verb >= KVQMS_VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< READ DATA >>>>>>>>>>\n");
    if (w->env.communication == FILE_MODE) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_FILE_MODE, TVW_ERR_DATA,
                      "      the file reading is not available in this version\n");
    } else {
        check_keyword(w);
        if (!failed(w)) {
            copy_counts(w, m, q);
            if (check_capacity(w, m, q)) {
                read_vertices(m, q);
                read_triangles(w, m, q);
                if (!failed(w)) read_sizes(w, m, q);
            }
        }
    }
    const double elapsed = nv_cpu_clock_seconds() - start;
    q->time_stage[KVQMS_TIME_READ_DATA] += elapsed;
    q->time_total += elapsed;
}
