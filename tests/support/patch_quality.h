// Face meshes through a patch mesher session on synthetic surfaces, and the
// measures of the result: element counts against the ideal count, shape
// quality, metric edge lengths, conformity and orientation.
#ifndef NORVANE_TESTS_SUPPORT_PATCH_QUALITY_H
#define NORVANE_TESTS_SUPPORT_PATCH_QUALITY_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "norvane/context.h"
#include "patchmesh/patch_mesher.h"

namespace nvtest {

// A uv rectangle of a parametric surface with a size field.
struct face_case {
    int (*surface)(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                   double svv[3], void *data) = nullptr;
    double u0 = 0, v0 = 0, u1 = 1, v1 = 1;
    double h = 0.1;          // size at u = u0
    double gradient = 0.0;   // h(u) = h (1 + gradient (u - u0))
    double ratio = 1.0;      // anisotropic: size h along x, ratio h along y
    double radius = 1.0, minor = 0.3;
    const char *elements = "triangle";
    int holes = 0;             // a holes x holes grid of circular holes (flat cases)
    double hole_radius = 0.0;  // as a share of a grid cell's side
};

inline void eval_case(const face_case &c, double u, double v, double xyz[3], double su[3], double sv[3])
{
    const double uv[2] = {u, v};
    double suu[3], suv[3], svv[3];
    c.surface(uv, xyz, su, sv, suu, suv, svv, const_cast<face_case *>(&c));
}

inline double case_size(const face_case &c, double u) { return c.h * (1.0 + c.gradient * (u - c.u0)); }

// Surfaces: user data is the face_case.
inline int flat_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                        double suv[3], double svv[3], void *)
{
    const double p[3] = {uv[0], uv[1], 0}, a[3] = {1, 0, 0}, b[3] = {0, 1, 0}, z[3] = {0, 0, 0};
    if (xyz) std::memcpy(xyz, p, sizeof(p));
    if (su) std::memcpy(su, a, sizeof(a));
    if (sv) std::memcpy(sv, b, sizeof(b));
    if (suu) std::memcpy(suu, z, sizeof(z));
    if (suv) std::memcpy(suv, z, sizeof(z));
    if (svv) std::memcpy(svv, z, sizeof(z));
    return 0;
}

inline void put3(double *p, double x, double y, double z)
{
    if (!p) return;
    p[0] = x;
    p[1] = y;
    p[2] = z;
}

// (R sin v cos u, R sin v sin u, R cos v): v small is near the pole.
inline int sphere_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                          double suv[3], double svv[3], void *data)
{
    const double R = static_cast<const face_case *>(data)->radius;
    const double cu = std::cos(uv[0]), su_ = std::sin(uv[0]), cv = std::cos(uv[1]), sv_ = std::sin(uv[1]);
    put3(xyz, R * sv_ * cu, R * sv_ * su_, R * cv);
    put3(su, -R * sv_ * su_, R * sv_ * cu, 0);
    put3(sv, R * cv * cu, R * cv * su_, -R * sv_);
    put3(suu, -R * sv_ * cu, -R * sv_ * su_, 0);
    put3(suv, -R * cv * su_, R * cv * cu, 0);
    put3(svv, -R * sv_ * cu, -R * sv_ * su_, -R * cv);
    return 0;
}

// (v cos u, v sin u, v): v small is near the apex.
inline int cone_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                        double suv[3], double svv[3], void *)
{
    const double c = std::cos(uv[0]), s = std::sin(uv[0]), v = uv[1];
    put3(xyz, v * c, v * s, v);
    put3(su, -v * s, v * c, 0);
    put3(sv, c, s, 1);
    put3(suu, -v * c, -v * s, 0);
    put3(suv, -s, c, 0);
    put3(svv, 0, 0, 0);
    return 0;
}

inline int torus_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                         double suv[3], double svv[3], void *data)
{
    const face_case *f = static_cast<const face_case *>(data);
    const double R = f->radius, r = f->minor;
    const double cu = std::cos(uv[0]), s_u = std::sin(uv[0]), cv = std::cos(uv[1]), s_v = std::sin(uv[1]);
    const double w = R + r * cv;
    put3(xyz, w * cu, w * s_u, r * s_v);
    put3(su, -w * s_u, w * cu, 0);
    put3(sv, -r * s_v * cu, -r * s_v * s_u, r * cv);
    put3(suu, -w * cu, -w * s_u, 0);
    put3(suv, r * s_v * s_u, -r * s_v * cu, 0);
    put3(svv, -r * cv * cu, -r * cv * s_u, -r * s_v);
    return 0;
}

inline int case_size_iso(surface_point *p, double *out, void *data)
{
    out[0] = case_size(*static_cast<const face_case *>(data), p->uv[0]);
    return 0;
}

inline int case_size_aniso(surface_point *, double *out, void *data)
{
    const face_case &c = *static_cast<const face_case *>(data);
    const double r[9] = {1, 0, 0, 0, 1, 0, c.h, c.h * c.ratio, c.h};
    std::memcpy(out, r, sizeof(r));
    return 0;
}

inline bool case_anisotropic(const face_case &c) { return c.ratio != 1.0; }

// Metric length of a 3D segment under the case's size field.
inline double case_length(const face_case &c, const double a[3], double ua, const double b[3], double ub)
{
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    if (case_anisotropic(c)) {
        const double x = d[0] / c.h, y = d[1] / (c.h * c.ratio), z = d[2] / c.h;
        return std::sqrt(x * x + y * y + z * z);
    }
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return n * (1.0 / case_size(c, ua) + 1.0 / case_size(c, ub)) * 0.5;
}

// The boundary of the rectangle, each side split at unit metric steps.
inline void case_boundary(const face_case &c, std::vector<double> &uv)
{
    uv.clear();
    const double corners[5][2] = {{c.u0, c.v0}, {c.u1, c.v0}, {c.u1, c.v1}, {c.u0, c.v1}, {c.u0, c.v0}};
    for (int s = 0; s < 4; ++s) {
        const int fine = 4000;
        std::vector<double> cum(fine + 1, 0.0);
        double prev[3], su[3], sv[3];
        eval_case(c, corners[s][0], corners[s][1], prev, su, sv);
        double pu = corners[s][0];
        for (int k = 1; k <= fine; ++k) {
            const double t = static_cast<double>(k) / fine;
            const double u = corners[s][0] + t * (corners[s + 1][0] - corners[s][0]);
            const double v = corners[s][1] + t * (corners[s + 1][1] - corners[s][1]);
            double x[3];
            eval_case(c, u, v, x, su, sv);
            cum[k] = cum[k - 1] + case_length(c, prev, pu, x, u);
            std::memcpy(prev, x, sizeof(prev));
            pu = u;
        }
        const int n = std::max(1, static_cast<int>(std::lround(cum[fine])));
        int k = 0;
        for (int i = 0; i < n; ++i) {
            const double target = cum[fine] * i / n;
            while (k < fine && cum[k + 1] < target) ++k;
            const double f = cum[k + 1] > cum[k] ? (target - cum[k]) / (cum[k + 1] - cum[k]) : 0.0;
            const double t = (k + f) / fine;
            uv.push_back(corners[s][0] + t * (corners[s + 1][0] - corners[s][0]));
            uv.push_back(corners[s][1] + t * (corners[s + 1][1] - corners[s][1]));
        }
    }
}

// The loops of the case's holes, clockwise, after the outer boundary in `uv`;
// `loop_starts` gets the first vertex (from 0) of every loop, outer one
// included, and the vertex count at its end.
inline void case_holes(const face_case &c, std::vector<double> &uv, std::vector<int32_t> &loop_starts)
{
    loop_starts.assign(1, 0);
    const double cell_u = (c.u1 - c.u0) / std::max(c.holes, 1), cell_v = (c.v1 - c.v0) / std::max(c.holes, 1);
    const double r = c.hole_radius * std::min(cell_u, cell_v);
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < c.holes; ++i)
        for (int j = 0; j < c.holes; ++j) {
            loop_starts.push_back(static_cast<int32_t>(uv.size() / 2));
            const double cu = c.u0 + (i + 0.5) * cell_u, cv = c.v0 + (j + 0.5) * cell_v;
            const int n = std::max(3, static_cast<int>(std::lround(2.0 * pi * r / case_size(c, cu))));
            for (int k = 0; k < n; ++k) {
                const double a = -2.0 * pi * k / n;
                uv.push_back(cu + r * std::cos(a));
                uv.push_back(cv + r * std::sin(a));
            }
        }
    loop_starts.push_back(static_cast<int32_t>(uv.size() / 2));
}

// Loads the case into a new session on the context (null on failure).
inline patch_mesher_session *case_session(norvane_context *context, face_case &c, bool optimise = true)
{
    patch_mesher_session *s = patch_mesher_session_new(context);
    if (!s) return nullptr;
    std::vector<double> uv;
    std::vector<int32_t> loops;
    case_boundary(c, uv);
    case_holes(c, uv, loops);
    const int32_t nb = static_cast<int32_t>(uv.size() / 2);
    s->surface = c.surface;
    s->surface_data = &c;
    s->umin = c.u0;
    s->vmin = c.v0;
    s->umax = c.u1;
    s->vmax = c.v1;
    if (case_anisotropic(c)) {
        s->options |= PATCH_SESSION_ANISOTROPIC;
        s->size_function = case_size_aniso;
    } else {
        s->size_function = case_size_iso;
    }
    s->size_data = &c;
    patch_mesher_set_option(s, "element_generation", c.elements);
    if (!optimise) patch_mesher_set_option(s, "optimise", "no");
    // A session that cannot take the boundary stays with its context.
    if (!s->boundary || patch_mesher_set_boundary_vertex_count(s, nb) || patch_mesher_set_boundary_edge_count(s, nb))
        return nullptr;
    for (int32_t i = 1; i <= nb; ++i) {
        double xyz[3], su[3], sv[3];
        eval_case(c, uv[2 * i - 2], uv[2 * i - 1], xyz, su, sv);
        patch_mesher_set_boundary_vertex(s, i, &uv[2 * i - 2], xyz, i);
        if (case_anisotropic(c)) {
            // An anisotropic input record is always taken as given.
            double record[9];
            surface_point p;
            std::memset(&p, 0, sizeof(p));
            case_size_aniso(&p, record, &c);
            patch_mesher_set_boundary_vertex_data(s->boundary, i, record);
        }
    }
    for (size_t l = 0; l + 1 < loops.size(); ++l)
        for (int32_t i = loops[l] + 1; i <= loops[l + 1]; ++i)
            patch_mesher_set_boundary_edge(s, i, i, i == loops[l + 1] ? loops[l] + 1 : i + 1, 0, i);
    return s;
}

struct mesh_figures {
    int32_t triangles = 0, quads = 0, vertices = 0;
    double ideal = 0.0;                 // area / (sqrt(3)/4 h^2), summed in the metric
    double min_quality = 1.0, mean_quality = 0.0;
    int32_t histogram[10] = {0};        // quality deciles
    double in_band = 0.0;               // share of edges of metric length in [1/sqrt2, sqrt2]
    double min_uv_area = 0.0;
    std::string fault;                  // "" when conforming and oriented
};

// 4 sqrt(3) area / sum of squared sides, of a triangle in the metric.
inline double shape_quality(const double a[3], const double b[3], const double c[3], double *area)
{
    const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double bc[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
    const double n[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0]};
    *area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double s = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2] + ac[0] * ac[0] + ac[1] * ac[1] + ac[2] * ac[2] +
                     bc[0] * bc[0] + bc[1] * bc[1] + bc[2] * bc[2];
    return s > 0.0 ? 4.0 * std::sqrt(3.0) * *area / s : 0.0;
}

inline mesh_figures measure_output(const face_case &c, const patch_output *out)
{
    mesh_figures f;
    f.vertices = out->nv;
    std::map<std::pair<int32_t, int32_t>, int> sides;  // oriented side -> count
    double qsum = 0.0;
    int32_t qn = 0;
    f.min_uv_area = HUGE_VAL;
    // Shapes are measured in xyz, or in the space where the anisotropic
    // (constant) metric is the identity.
    const bool aniso = case_anisotropic(c);
    auto metric_point = [&](int32_t v, double p[3]) {
        const patch_output_vertex &o = out->vertices[v - 1];
        p[0] = aniso ? o.x / c.h : o.x;
        p[1] = aniso ? o.y / (c.h * c.ratio) : o.y;
        p[2] = aniso ? o.z / c.h : o.z;
    };
    for (int32_t k = 0; k < out->ne; ++k) {
        const patch_output_element &e = out->elements[k];
        if (e.flags & PATCH_OUTPUT_OUTSIDE) continue;
        (e.nodes == 4 ? f.quads : f.triangles)++;
        for (int i = 0; i < e.nodes; ++i) {
            const int32_t a = e.v[i], b = e.v[(i + 1) % e.nodes];
            if (++sides[{a, b}] > 1) f.fault = "a side is used twice in one direction";
        }
        const int splits = e.nodes == 4 ? 2 : 1;
        for (int sidx = 0; sidx < splits; ++sidx) {
            const int32_t i0 = e.v[0], i1 = e.v[1 + sidx], i2 = e.v[2 + sidx];
            const patch_output_vertex &p = out->vertices[i0 - 1], &q = out->vertices[i1 - 1],
                                      &r = out->vertices[i2 - 1];
            const double a2 = ((q.u - p.u) * (r.v - p.v) - (r.u - p.u) * (q.v - p.v)) * 0.5;
            f.min_uv_area = std::min(f.min_uv_area, a2);
            if (!(a2 > 0.0)) f.fault = "an element is inverted in uv";
            double A[3], B[3], C[3], area = 0.0;
            metric_point(i0, A);
            metric_point(i1, B);
            metric_point(i2, C);
            const double q3 = shape_quality(A, B, C, &area);
            const double hc = aniso ? 1.0 : case_size(c, (p.u + q.u + r.u) / 3.0);
            f.ideal += area / (std::sqrt(3.0) / 4.0 * hc * hc);
            if (e.nodes == 3) {
                f.min_quality = std::min(f.min_quality, q3);
                qsum += q3;
                ++qn;
                f.histogram[std::min(9, static_cast<int>(q3 * 10.0))]++;
            }
        }
    }
    f.mean_quality = qn ? qsum / qn : 0.0;
    int32_t edges = 0, band = 0;
    for (const auto &s : sides) {
        const int32_t a = s.first.first, b = s.first.second;
        if (a > b && sides.count({b, a})) continue;  // counted once
        ++edges;
        const patch_output_vertex &p = out->vertices[a - 1], &q = out->vertices[b - 1];
        const double x[3] = {p.x, p.y, p.z}, y[3] = {q.x, q.y, q.z};
        const double L = case_length(c, x, p.u, y, q.u);
        if (L >= 1.0 / std::sqrt(2.0) && L <= std::sqrt(2.0)) ++band;
    }
    f.in_band = edges ? static_cast<double>(band) / edges : 0.0;
    return f;
}

}  // namespace nvtest

#endif
