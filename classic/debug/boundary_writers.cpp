// Debug writers of the boundary and the background sizes handed to the
// triangle mesher.
#include "classic/debug/boundary_writers.h"

#include <cmath>

#include "classic/debug/debug_file.h"
#include "classic/mesh/mesh_common.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/workspace.h"
#include "domainmesh/kvtms.h"
#include "suite/meshfmt.h"

namespace {

const char *const source_file = "tavor_d";

constexpr int32_t exchange_through_files = 1;  // kv2d `communication`
constexpr int32_t box_corners = 4;
constexpr int32_t ellipse_points = 16;
constexpr double pi = 3.14159265358979323846;

// Element edges per sub-edge of the current element type (doubled for the
// full quadrangle types).
int32_t sub_edge_steps(tvw *w)
{
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, w->tvsenv.element, numbers);
    // Callers must test the error status before they divide by the result.
    if (w->err.status) return 0;
    const int32_t k = numbers[0] - 1;
    return tvs_full_quadrangles(w->tvsenv.element) ? 2 * k : k;
}

// The nodes of sub-edge e in order along it (nsa + 1 of them).
void sub_edge_nodes(const kvtms_edge &e, int32_t nsa, int32_t *nodes)
{
    // Fills a, b for 1 step, a, mid, b for 2 and a, q1, mid, q3, b for 4, so the array needs up to
    // five places.
    nodes[0] = e.a;
    if (nsa == 2) nodes[1] = e.mid;
    if (nsa == 4) nodes[1] = e.q1, nodes[2] = e.mid, nodes[3] = e.q3;
    nodes[nsa] = e.b;
}

void write_points(tvw *w, nv_meshfmt_writer *out, const kvtms_msh *m, int32_t is, int32_t dimension)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t face = g.renums ? g.renums[is] : g.TSMO[is].refs;
    // Vertices are stored from index 1, so the capacity test is strict to keep the last read
    // inside the array.
    for (int32_t k = 1; k <= m->nv && k < m->vx_cap; ++k) {
        const double uv[2] = {m->vx[k].x, m->vx[k].y};
        if (dimension == 2) {
            nv_meshfmt_write_text(out, "%1.17e %1.17e %d\n", uv[0], uv[1], 0);
            continue;
        }
        double xyz[3];
        tarnel_face_xyz(w, face, uv, xyz);
        nv_meshfmt_write_text(out, "%1.17e %1.17e %1.17e %d\n", xyz[0], xyz[1], xyz[2], 0);
    }
}

// The sub-edges curve after curve; false (with the message) when the counts
// do not fit.
bool write_sub_edges(tvw *w, nv_meshfmt_writer *out, const kvtms_msh *m, int32_t is, int32_t nsa)
{
    // The counter e runs on across the curves: the sub-edges are expected in curve order, with no
    // curve number of their own to check against.
    const tsmo_patch &P = w->tvs_glo.TC2D[is];
    int32_t e = 0;
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        // A curve of 9 points has 8 element edges, which makes 2 sub-edges when nsa is 4. A
        // remainder would mean that the curve and the handed-over edges disagree.
        const int32_t edges = P.TC[ic].np - 1;
        if (edges % nsa != 0) {
            tvw_sendf(w, 0, "write_intermed_dc: on curve %d, the number of edges %d should be a multiple of %d\n", ic,
                      edges, nsa);
            return false;
        }
        for (int32_t k = 0; k < edges / nsa; ++k) {
            // Tested before ee[e] is read, against both the stated count and the array's capacity.
            if (++e > m->ne || e >= m->ee_cap) {
                tvw_sendf(w, 0, "write_intermed_dc: the total number of edges %d should not exceed %d\n", e, m->ne);
                return false;
            }
            int32_t nodes[5];
            sub_edge_nodes(m->ee[e], nsa, nodes);
            for (int32_t q = 0; q < nsa; ++q) nv_meshfmt_write_text(out, "%d %d %d\n", nodes[q], nodes[q + 1], ic);
        }
    }
    // The loop catches too many sub-edges; this catches too few, which would leave the count
    // already written in the file too high.
    if (e != m->ne) {
        tvw_sendf(w, 0, "write_intermed_dc: the total number of edges %d should equal %d\n", e, m->ne);
        return false;
    }
    return true;
}

double ellipse_radius(const kvtms_bg_vertex &p, double c, double s)
{
    // The radius d in direction (c, s) solves d * d * form = 1. With m11 = 4, m12 = 0 and m22 = 1
    // it is 0.5 along u and 1 along v. A form that is not positive gives 0, which puts the drawn
    // point on the centre.
    const double form = p.m11 * c * c + 2.0 * p.m12 * c * s + p.m22 * s * s;
    return form > 0.0 ? 1.0 / std::sqrt(form) : 0.0;
}

}  // namespace

void write_intermed_dis(tvw *w, int32_t is, int32_t dimension)
{
    if (w->env.communication == exchange_through_files) {
        tvw_send(w, 0, "write_intermed_dis: communication must be different from 1\n");
        return;
    }
    const kvtms_msh *m = w->msh;
    const int32_t nsa = sub_edge_steps(w);
    if (w->err.status) return;
    // Limiting nsa to 1, 2 or 4 also protects the division and the five-place node array in
    // write_sub_edges.
    if (!m || !m->vx || !m->ee || (nsa != 1 && nsa != 2 && nsa != 4)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "write_intermed_dis: no boundary handed over\n");
        return;
    }
    nv_meshfmt_writer out;
    if (!classic_debug::open_for_writing(w, source_file, __LINE__, &out)) return;
    classic_debug::write_header(&out, dimension);
    nv_meshfmt_write_text(&out, "Vertices\n%d\n", m->nv);
    write_points(w, &out, m, is, dimension);
    nv_meshfmt_write_text(&out, "Edges\n%lld\n", static_cast<long long>(m->ne) * nsa);
    if (write_sub_edges(w, &out, m, is, nsa)) nv_meshfmt_write_text(&out, "End\n");
    classic_debug::close_written(w, source_file, __LINE__, &out);
}

void write_intermed_hs(tvw *w, int32_t)
{
    if (w->env.communication == exchange_through_files) {
        tvw_send(w, 0, "write_intermed_hs: communication must be different from 1\n");
        return;
    }
    const kvtms_msh *m = w->msh;
    // A missing array is accepted when its count is 0; the file then has empty sections.
    if (!m || (m->nbgv > 0 && !m->bvx) || (m->nbgt > 0 && !m->bsx)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "write_intermed_hs: no background mesh\n");
        return;
    }
    // The last four background vertices are left out, and n becomes the limit for everything drawn
    // below.
    const int32_t n = m->nbgv > box_corners ? m->nbgv - box_corners : 0;
    nv_meshfmt_writer out;
    if (!classic_debug::open_for_writing(w, source_file, __LINE__, &out)) return;
    classic_debug::write_header(&out, 2);
    nv_meshfmt_write_text(&out, "Vertices\n%lld\n", static_cast<long long>(ellipse_points + 1) * n);
    // The centres take numbers 1 to n. The ellipse points follow in the same vertex order, and the
    // edge numbering below depends on that.
    for (int32_t i = 1; i <= n; ++i) nv_meshfmt_write_text(&out, "%g %g 0\n", m->bvx[i].u, m->bvx[i].v);
    for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = 1; j <= ellipse_points; ++j) {
            // Sixteen steps of pi / 8 make one full turn, without repeating the starting point.
            const double a = (j - 1) * pi / 8.0, c = std::cos(a), s = std::sin(a);
            const double d = ellipse_radius(m->bvx[i], c, s);
            nv_meshfmt_write_text(&out, "%g %g 1\n", m->bvx[i].u + d * c, m->bvx[i].v + d * s);
        }
    nv_meshfmt_write_text(&out, "Edges\n%lld\n", static_cast<long long>(ellipse_points) * n);
    for (int64_t i = 0; i < n; ++i) {
        // With n = 3 the first ellipse holds points 4 to 19 and the second starts at 20. The
        // modulo closes each ring, here with the edge from 19 back to 4.
        const int64_t first = n + ellipse_points * i + 1;
        for (int32_t j = 0; j < ellipse_points; ++j)
            nv_meshfmt_write_text(&out, "%lld %lld 0\n", static_cast<long long>(first + j),
                                  static_cast<long long>(first + (j + 1) % ellipse_points));
    }
    // A triangle that touches a dropped vertex would refer to a number not meant for it, since
    // numbers above n belong to ellipse points.
    auto inside = [m, n](int32_t t) {
        for (int k = 0; k < 3; ++k)
            if (m->bsx[t].v[k] < 1 || m->bsx[t].v[k] > n) return false;
        return true;
    };
    // The count precedes the list in the file, so the triangles are walked twice with the same
    // test.
    int64_t triangles = 0;
    for (int32_t t = 1; t <= m->nbgt; ++t) triangles += inside(t) ? 1 : 0;
    nv_meshfmt_write_text(&out, "Triangles\n%lld\n", static_cast<long long>(triangles));
    for (int32_t t = 1; t <= m->nbgt; ++t)
        if (inside(t))
            nv_meshfmt_write_text(&out, "%d %d %d %d\n", m->bsx[t].v[0], m->bsx[t].v[1], m->bsx[t].v[2], m->bsx[t].ref);
    nv_meshfmt_write_text(&out, "End\n");
    classic_debug::close_written(w, source_file, __LINE__, &out);
}
