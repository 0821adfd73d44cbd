// Analytic test models (see models.h for the conventions).
#include "support/models.h"

#include "support/cleanup_models.h"
#include "support/defect_models.h"
#include "support/xyz_models.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "norvane/alloc.h"

namespace nvtest {

// ---- Sampling ----------------------------------------------------------------

std::vector<double> sample_parameters(double tmin, double tmax, int32_t count, bool graded)
{
    std::vector<double> t(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) {
        // The fraction s runs evenly from 0 to 1, and squaring it crowds the samples towards tmin.
        // With tmin 0, tmax 2 and count 5 the result is 0, 0.5, 1, 1.5, 2 evenly spaced, and 0,
        // 0.125, 0.5, 1.125, 2 when graded.
        double s = static_cast<double>(k) / (count - 1);
        if (graded) s *= s;
        // The last sample is tmax itself, because tmin + (tmax - tmin) can round to a neighbouring
        // value, possibly beyond the range. This also covers count 1, where s is 0 / 0 but goes
        // unused and the result is tmax alone.
        t[static_cast<size_t>(k)] = k == count - 1 ? tmax : tmin + (tmax - tmin) * s;
    }
    return t;
}

// Samples one CAD edge through all its handles so that they agree in 3D. The first handle is
// evaluated once at `t`; the others copy its points, in reverse order if their coorientation
// differs, and add the uv of their own pcurves. `handles` must not be empty, and `t` must run from
// the range's start to its end. On false, `out` may be untouched or partly filled.
bool sample_edge(const std::vector<handle_ref> &handles, const std::vector<double> &t,
                    std::vector<edge_samples> *out)
{
    norvane_cad_edge *reference = handles.front().edge;
    const size_t n = t.size();
    std::vector<double> xyz(3 * n);
    for (size_t k = 0; k < n; ++k)
        if (norvane_cad_edge_curve3d(reference, t[k], &xyz[3 * k]) != 0) return false;
    int32_t reference_coorientation = 0;
    double tmin = 0, tmax = 0;
    if (norvane_cad_edge_get_coorientation(reference, &reference_coorientation) != 0) return false;
    if (norvane_cad_edge_get_range(reference, &tmin, &tmax) != 0) return false;
    out->clear();
    for (const handle_ref &handle : handles) {
        int32_t coorientation = 0;
        double hmin = 0, hmax = 0;
        if (norvane_cad_edge_get_coorientation(handle.edge, &coorientation) != 0) return false;
        if (norvane_cad_edge_get_range(handle.edge, &hmin, &hmax) != 0) return false;
        if (hmin != tmin || hmax != tmax) return false;  // one parametrisation per CAD edge
        const bool same = coorientation == reference_coorientation;
        edge_samples samples;
        samples.t.resize(n);
        samples.uv.resize(2 * n);
        samples.xyz.resize(3 * n);
        for (size_t k = 0; k < n; ++k) {
            // A handle of opposite coorientation runs the same curve backwards, so its sample k is
            // the reference's sample n - 1 - k. With t = 0, 0.25, 1 on the range [0, 1], such a
            // handle gets the parameters 0, 0.75, 1 and the reference's points 2, 1, 0.
            const size_t source = same ? k : n - 1 - k;
            // The two ends are set to tmin and tmax directly, since tmin + tmax - t can round away
            // from them. The interior parameters are mirrored, which keeps them increasing for the
            // reversed handle too.
            samples.t[k] = same ? t[k] : (k == 0 ? tmin : (k == n - 1 ? tmax : tmin + tmax - t[source]));
            // The 3D point is copied, not evaluated again, so the handles of one edge hold
            // bit-identical coordinates. An evaluation per handle could differ in the last digits
            // from face to face.
            std::copy(&xyz[3 * source], &xyz[3 * source] + 3, &samples.xyz[3 * k]);
            if (norvane_cad_edge_curve(handle.edge, samples.t[k], &samples.uv[2 * k], nullptr, nullptr) != 0)
                return false;
        }
        out->push_back(std::move(samples));
    }
    return true;
}

namespace {

const double pi = 3.14159265358979323846;

// ---- User data records ---------------------------------------------------

// Parameters of an analytic surface; the meaning of p depends on the
// evaluation function.
struct surface_data {
    // Entries that a caller does not give are 0, because surface() clears the record first.
    // surface({radius}) therefore describes a cylinder about the z axis, and the plane's nine
    // numbers fit with room to spare.
    double p[12];
};

// A pcurve: kind 0 the line uv = a + b t (p = a0 a1 b0 b1); kind 1 the circle
// uv = c + r (cos w t + phase, sin w t + phase) (p = c0 c1 r w phase); kind 2
// the line of kind 0 with u wrapped into [w0, w0 + P) (p = a0 a1 b0 b1 w0 P):
// it jumps back by P where it reaches w0 + P.
struct pcurve_data {
    // analytic_pcurve tests for 0 and 2 and treats other values as the circle. A new kind needs
    // its own branch there, or it is silently evaluated as a circle.
    int32_t kind;
    double p[6];
};

// A helix about the z axis: (r cos t, r sin t, c t) (p = r c); c = 0 is a
// circle.
struct wire_data {
    double p[2];
};

// The plane of the not thread-safe model: origin, e1, e2, and the counters
// its evaluation function updates.
struct counting_plane_data {
    double p[9];
    // Counts the evaluations made with this record. It is a plain integer updated without a lock,
    // so concurrent evaluation of the face would be a data race. make_not_thread_safe declares the
    // model accordingly.
    int64_t calls;
    double last_uv[2];
};

// Copies a record byte by byte into memory from norvane_malloc. It serves as the clone function
// given to faces, edges and wires, and through new_record it makes their first record too, so
// norvane_free is the matching release for both. T has to be trivially copyable. Returns null if
// the allocation fails.
template <class T>
void *clone_record(void *data)
{
    void *copy = norvane_malloc(sizeof(T));
    if (copy) std::memcpy(copy, data, sizeof(T));
    return copy;
}

// The const_cast is needed because the clone signature takes a non-const pointer; the value is
// read, not changed. The caller owns the result until it is handed over together with a delete
// function, and must test it for null.
template <class T>
T *new_record(const T &value)
{
    return static_cast<T *>(clone_record<T>(const_cast<T *>(&value)));
}

// A null output is skipped, so the evaluation functions below can write their whole set of
// derivatives without testing which ones were asked for.
inline void set3(double *out, double x, double y, double z)
{
    if (!out) return;
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

// ---- Surfaces --------------------------------------------------------------

// p = origin, e1, e2: S = o + u e1 + v e2.
int plane_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                  double svv[3], void *user_data)
{
    const double *p = static_cast<const surface_data *>(user_data)->p;
    set3(xyz, p[0] + uv[0] * p[3] + uv[1] * p[6], p[1] + uv[0] * p[4] + uv[1] * p[7],
         p[2] + uv[0] * p[5] + uv[1] * p[8]);
    // The axes are used as given, neither normalised nor made orthogonal, so a caller may stretch
    // or shear the parametrisation; make_stretched_rectangle relies on this. The lengths of e1 and
    // e2 are then the speeds along u and v.
    set3(su, p[3], p[4], p[5]);
    set3(sv, p[6], p[7], p[8]);
    set3(suu, 0, 0, 0);
    set3(suv, 0, 0, 0);
    set3(svv, 0, 0, 0);
    return 0;
}

// Not reentrant: it records its calls in the user data.
int counting_plane_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                           double suv[3], double svv[3], void *user_data)
{
    auto *data = static_cast<counting_plane_data *>(user_data);
    data->calls += 1;
    data->last_uv[0] = uv[0];
    data->last_uv[1] = uv[1];
    // From here on the geometry is that of plane_surface with the same nine numbers. What differs
    // is the record: it is written to on each call, so it cannot be shared between threads.
    const double *p = data->p;
    set3(xyz, p[0] + uv[0] * p[3] + uv[1] * p[6], p[1] + uv[0] * p[4] + uv[1] * p[7],
         p[2] + uv[0] * p[5] + uv[1] * p[8]);
    set3(su, p[3], p[4], p[5]);
    set3(sv, p[6], p[7], p[8]);
    set3(suu, 0, 0, 0);
    set3(suv, 0, 0, 0);
    set3(svv, 0, 0, 0);
    return 0;
}

// p = R, cx, cy, z0: (cx + R cos u, cy + R sin u, z0 + v), a vertical axis
// through (cx, cy) (the z axis when the three are 0).
int cylinder_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                     double svv[3], void *user_data)
{
    const double *p = static_cast<const surface_data *>(user_data)->p;
    const double r = p[0];
    const double c = std::cos(uv[0]), s = std::sin(uv[0]);
    set3(xyz, p[1] + r * c, p[2] + r * s, p[3] + uv[1]);
    // su x sv = (r cos u, r sin u, 0) points away from the axis for a positive radius. A face with
    // orientation 1 therefore has its normal outwards, and orientation -1 turns it towards the
    // axis.
    set3(su, -r * s, r * c, 0);
    set3(sv, 0, 0, 1);
    set3(suu, -r * c, -r * s, 0);
    set3(suv, 0, 0, 0);
    set3(svv, 0, 0, 0);
    return 0;
}

// p = R: R (cos v cos u, cos v sin u, sin v).
int sphere_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                   double svv[3], void *user_data)
{
    const double r = static_cast<const surface_data *>(user_data)->p[0];
    const double cu = std::cos(uv[0]), su_ = std::sin(uv[0]);
    const double cv = std::cos(uv[1]), sv_ = std::sin(uv[1]);
    // At v = -pi/2 and v = pi/2 the factor cos v vanishes, so a whole line of u maps to one pole
    // and su becomes zero up to rounding. That is why the sphere's loop has degenerated edges
    // there. Elsewhere su x sv points outwards.
    set3(xyz, r * cv * cu, r * cv * su_, r * sv_);
    set3(su, -r * cv * su_, r * cv * cu, 0);
    set3(sv, -r * sv_ * cu, -r * sv_ * su_, r * cv);
    set3(suu, -r * cv * cu, -r * cv * su_, 0);
    set3(suv, r * sv_ * su_, -r * sv_ * cu, 0);
    set3(svv, -r * cv * cu, -r * cv * su_, -r * sv_);
    return 0;
}

// p = R, H: ((1 - v) R cos u, (1 - v) R sin u, v H).
int cone_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                 double svv[3], void *user_data)
{
    const double *p = static_cast<const surface_data *>(user_data)->p;
    const double r = p[0], h = p[1];
    // w shrinks the circle linearly from radius R at v = 0 to nothing at v = 1. At the apex su is
    // zero, and the line v = 1 collapses to one point, which build_cone covers with a degenerated
    // edge.
    const double c = std::cos(uv[0]), s = std::sin(uv[0]), w = 1 - uv[1];
    set3(xyz, w * r * c, w * r * s, uv[1] * h);
    set3(su, -w * r * s, w * r * c, 0);
    set3(sv, -r * c, -r * s, h);
    set3(suu, -w * r * c, -w * r * s, 0);
    set3(suv, r * s, -r * c, 0);
    set3(svv, 0, 0, 0);
    return 0;
}

// p = r0, k, cx, cy, z0: a cone about the vertical axis through (cx, cy),
// (cx + (r0 + k v) cos u, cy + (r0 + k v) sin u, z0 + v): radius r0 at
// v = 0, growing by k per unit of height (k = 0: the cylinder).
int frustum_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                    double svv[3], void *user_data)
{
    const double *p = static_cast<const surface_data *>(user_data)->p;
    // The radius is taken at the height v, and k also gives the radial part of sv. For a radius
    // falling from 0.25 to 0.2 over a height of 0.05, k is -1, and v = 0.05 gives 0.25 - 0.05 =
    // 0.2.
    const double k = p[1], r = p[0] + k * uv[1];
    const double c = std::cos(uv[0]), s = std::sin(uv[0]);
    set3(xyz, p[2] + r * c, p[3] + r * s, p[4] + uv[1]);
    set3(su, -r * s, r * c, 0);
    set3(sv, k * c, k * s, 1);
    set3(suu, -r * c, -r * s, 0);
    set3(suv, -k * s, k * c, 0);
    set3(svv, 0, 0, 0);
    return 0;
}

// p = R, r: ((R + r cos v) cos u, (R + r cos v) sin u, r sin v).
int torus_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                  double svv[3], void *user_data)
{
    const double *p = static_cast<const surface_data *>(user_data)->p;
    const double big = p[0], small = p[1];
    const double cu = std::cos(uv[0]), su_ = std::sin(uv[0]);
    const double cv = std::cos(uv[1]), sv_ = std::sin(uv[1]);
    // w is the distance of the point from the z axis. It stays positive when the tube radius is
    // smaller than the ring radius, so su does not vanish and the torus needs no degenerated
    // edges.
    const double w = big + small * cv;
    set3(xyz, w * cu, w * su_, small * sv_);
    set3(su, -w * su_, w * cu, 0);
    set3(sv, -small * sv_ * cu, -small * sv_ * su_, small * cv);
    set3(suu, -w * cu, -w * su_, 0);
    set3(suv, small * sv_ * su_, -small * sv_ * cu, 0);
    set3(svv, -small * cv * cu, -small * cv * su_, -small * sv_);
    return 0;
}

// p = phase: the plane z = 0 in polar parameters (u cos a, u sin a, 0) with
// a = v + phase.
int polar_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                  double svv[3], void *user_data)
{
    const double a = uv[1] + static_cast<const surface_data *>(user_data)->p[0];
    const double c = std::cos(a), s = std::sin(a), r = uv[0];
    set3(xyz, r * c, r * s, 0);
    set3(su, c, s, 0);
    // sv vanishes at u = 0, where every angle gives the origin. For u > 0, su x sv = (0, 0, u), so
    // the normal is +z whatever the phase.
    set3(sv, -r * s, r * c, 0);
    set3(suu, 0, 0, 0);
    set3(suv, -s, c, 0);
    set3(svv, -r * c, -r * s, 0);
    return 0;
}

// p = kind, a: the graph (u, v, z(u, v)) of a bump, kind 0,
// z = a sin(pi u) sin(pi v), or of a dent along v = 0, kind 1,
// z = -a exp(-(u - 0.5)^2 / 0.01) (1 - v)^8.
int height_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                   double svv[3], void *user_data)
{
    const double *p = static_cast<const surface_data *>(user_data)->p;
    const double u = uv[0], v = uv[1], a = p[1];
    double z, zu, zv, zuu, zuv, zvv;
    // The bump is zero on the border of the unit square, up to the rounding of sin(pi), and
    // reaches a at its centre. The four sides therefore stay straight in z = 0, which lets
    // make_bump_over_square share edges with a flat face.
    if (p[0] == 0) {
        const double cu = std::cos(pi * u), sn = std::sin(pi * u), cv = std::cos(pi * v), sv_ = std::sin(pi * v);
        z = a * sn * sv_;
        zu = a * pi * cu * sv_;
        zv = a * pi * sn * cv;
        zuu = -a * pi * pi * sn * sv_;
        zuv = a * pi * pi * cu * cv;
        zvv = -a * pi * pi * sn * sv_;
    } else {
        // The dent is a product of a Gaussian g in u and a power h in v; g1, g2 and h1, h2 are
        // their first and second derivatives. It is deepest at (0.5, 0) with z = -a. At v = 0.5
        // the factor h is already 0.0039, and at the corners u = 0 and 1 the factor g is exp(-25),
        // about 1.4e-11.
        const double w = 0.01, x = u - 0.5, g = std::exp(-x * x / w), g1 = -2 * x / w * g;
        const double g2 = (4 * x * x / (w * w) - 2 / w) * g, m = 1 - v;
        const double h = std::pow(m, 8), h1 = -8 * std::pow(m, 7), h2 = 56 * std::pow(m, 6);
        z = -a * g * h;
        zu = -a * g1 * h;
        zv = -a * g * h1;
        zuu = -a * g2 * h;
        zuv = -a * g1 * h1;
        zvv = -a * g * h2;
    }
    set3(xyz, u, v, z);
    set3(su, 1, 0, zu);
    set3(sv, 0, 1, zv);
    set3(suu, 0, 0, zuu);
    set3(suv, 0, 0, zuv);
    set3(svv, 0, 0, zvv);
    return 0;
}

// ---- Curves ----------------------------------------------------------------

int analytic_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *user_data)
{
    const auto *data = static_cast<const pcurve_data *>(user_data);
    const double *p = data->p;
    if (data->kind == 0 || data->kind == 2) {
        if (uv) {
            uv[0] = p[0] + p[2] * t;
            uv[1] = p[1] + p[3] * t;
            // floor counts the whole periods to take off and works for negative u as well. With w0
            // = 0 and P = 2 pi, u = 3 pi gives floor(1.5) = 1 and becomes pi, while u = 2 pi
            // becomes 0. The shift is constant between jumps, so the derivatives below stay those
            // of the line.
            if (data->kind == 2) uv[0] -= p[5] * std::floor((uv[0] - p[4]) / p[5]);
        }
        if (duv) {
            duv[0] = p[2];
            duv[1] = p[3];
        }
        if (d2uv) d2uv[0] = d2uv[1] = 0;
        return 0;
    }
    // The angle is w t + phase, so each derivative brings down a factor w. With w = 1 / r, as
    // add_circle passes, the speed r w is 1 and t is the arc length in uv.
    const double a = p[3] * t + p[4];
    const double c = std::cos(a), s = std::sin(a), r = p[2], w = p[3];
    if (uv) {
        uv[0] = p[0] + r * c;
        uv[1] = p[1] + r * s;
    }
    if (duv) {
        duv[0] = -r * w * s;
        duv[1] = r * w * c;
    }
    if (d2uv) {
        d2uv[0] = -r * w * w * c;
        d2uv[1] = -r * w * w * s;
    }
    return 0;
}

// The 3D curve of a degenerated edge: one point (static data).
int constant_curve3d(double, double xyz[3], void *user_data)
{
    // The record is a bare array of three doubles that belongs to neither the edge nor this
    // function. t is ignored, so the curve has zero length over any range.
    const double *point = static_cast<const double *>(user_data);
    set3(xyz, point[0], point[1], point[2]);
    return 0;
}

// Besides being the callback of the analytic wires, this is called directly by make_wires, with
// null derivatives, to find the end points. The CAD vertices therefore match the curve's ends
// exactly.
int helix_wire(double t, double xyz[3], double d1[3], double d2[3], void *user_data)
{
    const double *p = static_cast<const wire_data *>(user_data)->p;
    const double c = std::cos(t), s = std::sin(t), r = p[0];
    set3(xyz, r * c, r * s, p[1] * t);
    set3(d1, -r * s, r * c, p[1]);
    set3(d2, -r * c, -r * s, 0);
    return 0;
}

// make_degenerated passes the addresses of these points to the edges as user data. They need
// static storage, because the CAD models built from them go on reading them after the building
// function has returned.
const double sphere_south[3] = {0, 0, -1};
const double sphere_north[3] = {0, 0, 1};
// Shared by the cone's surface, its apex point and the expected area and volume in build_table, so
// changing it here keeps the four consistent.
const double cone_height = 1.5;
const double cone_apex[3] = {0, 0, cone_height};

// Periodicity transformations (static host data).
const double square_translation[3] = {2, 0, 0};
// Both the opening angle of a sector and the rotation that carries the first sector onto the
// second. rotate_point reads it through a pointer, so it has to be an object with static lifetime
// and not a literal.
const double sector_angle = pi / 3;

int translate_point(const double in[3], double out[3], void *user_data)
{
    const double *d = static_cast<const double *>(user_data);
    out[0] = in[0] + d[0];
    out[1] = in[1] + d[1];
    out[2] = in[2] + d[2];
    return 0;
}

// Rotates about the z axis. x and y are read before `out` is written, so `in` and `out` may be the
// same array. With pi/3 the point (1, 0, 0) goes to (0.5, 0.866, 0).
int rotate_point(const double in[3], double out[3], void *user_data)
{
    const double a = *static_cast<const double *>(user_data);
    const double c = std::cos(a), s = std::sin(a);
    const double x = in[0], y = in[1];
    out[0] = c * x - s * y;
    out[1] = s * x + c * y;
    out[2] = in[2];
    return 0;
}

// ---- Building --------------------------------------------------------------

struct builder {
    // The model under construction. finish either hands it to the caller or deletes it, so after a
    // successful begin a building function should leave through finish.
    norvane_cad *cad;
    model_options options;
    // A sticky flag: once set it stays set until the next begin. The add functions test it and do
    // nothing more, so a building function can run straight through and leave the decision to
    // finish.
    bool failed;
    // An id in this list makes sample_edge_supports leave the edge's vertices alone.
    std::vector<int32_t> polylines;  // edge ids whose support is their own polyline
    std::map<int32_t, double> denser;  // edge id -> factor on its support vertex count
};

// Records a failing status without stopping the caller. A later success does not clear the flag,
// so the calls can be chained and judged once at the end.
void check(builder &b, int status)
{
    if (status != 0) b.failed = true;
}

// Must come before the other building functions: a declared builder has neither its CAD nor its
// failure flag set. It also copies the options, which finish reads later when it samples the
// supports. On false the building functions return null at once.
bool begin(builder &b, norvane_context *context, const model_options &options)
{
    b.options = options;
    b.failed = false;
    b.cad = norvane_cad_new(context);
    if (!b.cad) {
        b.failed = true;
        return false;
    }
    check(b, norvane_cad_set_thread_safety(b.cad, options.thread_safe ? 1 : 0));
    return !b.failed;
}

// The record is cleared first, so omitted trailing parameters are 0. At most twelve values may be
// given, the size of p; the copy does not test this.
surface_data surface(std::initializer_list<double> values)
{
    surface_data data;
    std::memset(&data, 0, sizeof data);
    std::copy(values.begin(), values.end(), data.p);
    return data;
}

// A face owning a copy of `data`, with tag id, the given orientation and
// range, and a period of 2 pi in the periodic directions.
norvane_cad_face *add_face_with(builder &b, int32_t id, norvane_cad_surface_function function, void *data,
                                norvane_clone_function clone, int32_t orientation, double u0, double u1, double v0,
                                double v1, bool u_periodic = false, bool v_periodic = false)
{
    // A null record means that new_record could not allocate. Testing it here lets callers pass
    // its result straight on.
    if (!data) {
        b.failed = true;
        return nullptr;
    }
    norvane_cad_face *face = norvane_cad_face_new(b.cad, id, function, data);
    if (!face) {
        // The record is still owned here, as no face has taken it, so it must be freed before
        // leaving.
        norvane_free(data);
        b.failed = true;
        return nullptr;
    }
    if (norvane_cad_face_set_delete_function(face, norvane_free) != 0) {
        // The face exists but has no delete function, so it will not release the record and this
        // function does. The failure flag then makes finish delete the model without evaluating
        // the face again. Once the delete function is set, the record belongs to the face and must
        // not be freed here.
        norvane_free(data);
        b.failed = true;
        return nullptr;
    }
    check(b, norvane_cad_face_set_clone_function(face, clone));
    check(b, norvane_cad_face_set_tag(face, id));
    check(b, norvane_cad_face_set_orientation(face, orientation));
    const double urange[2] = {u0, u1}, vrange[2] = {v0, v1};
    check(b, norvane_cad_face_set_surface_parametric_range(face, urange, vrange));
    // A direction that is not periodic gets the period 0. When neither is periodic the call is
    // left out altogether.
    if (u_periodic || v_periodic)
        check(b, norvane_cad_face_set_surface_periodicity(face, u_periodic ? 1 : 0, v_periodic ? 1 : 0,
                                                          u_periodic ? 2 * pi : 0, v_periodic ? 2 * pi : 0));
    // Null is returned even for an existing face if a setting failed. add_edge takes a null face
    // as a failure, so callers need not test the result before trimming it.
    return b.failed ? nullptr : face;
}

norvane_cad_face *add_face(builder &b, int32_t id, norvane_cad_surface_function function, const surface_data &data,
                           int32_t orientation, double u0, double u1, double v0, double v1, bool u_periodic = false,
                           bool v_periodic = false)
{
    // The test comes before new_record, so a builder that has already failed does not allocate a
    // record that nobody would take over.
    if (b.failed) return nullptr;
    return add_face_with(b, id, function, new_record(data), clone_record<surface_data>, orientation, u0, u1, v0, v1,
                         u_periodic, v_periodic);
}

// The attributes every handle gets: orientation, coorientation, extremities
// with their tags, tag id.
void set_handle_attributes(builder &b, norvane_cad_edge *edge, int32_t id, int32_t orientation,
                           int32_t coorientation, int32_t start, int32_t end)
{
    // start belongs to the handle's tmin and end to its tmax, whichever way the face walks it.
    // Orientation says how the loop walks the handle, coorientation how the handle runs along the
    // CAD edge. Two handles of opposite coorientation therefore swap their ends: edge 2 of the two
    // squares has 2, 3 on one face and 3, 2 on the other.
    check(b, norvane_cad_edge_set_orientation(edge, orientation));
    check(b, norvane_cad_edge_set_coorientation(edge, coorientation));
    check(b, norvane_cad_edge_set_extremities(edge, start, end));
    check(b, norvane_cad_edge_set_extremities_tag(edge, start, end));
    check(b, norvane_cad_edge_set_tag(edge, id));
}

norvane_cad_edge *add_edge(builder &b, norvane_cad_face *face, int32_t id, double tmin, double tmax,
                           const pcurve_data &curve, int32_t orientation, int32_t coorientation, int32_t start,
                           int32_t end)
{
    // A null face marks the model as failed instead of being dereferenced. This is how a failed
    // add_face reaches finish even when its caller does not look at the result.
    if (b.failed || !face) {
        b.failed = true;
        return nullptr;
    }
    pcurve_data *data = new_record(curve);
    if (!data) {
        b.failed = true;
        return nullptr;
    }
    norvane_cad_edge *edge = norvane_cad_edge_new(face, id, tmin, tmax, analytic_pcurve, data);
    if (!edge) {
        // The ownership steps are those of add_face_with: the copy of the pcurve is freed here
        // until the edge has its delete function, and belongs to the edge from then on.
        norvane_free(data);
        b.failed = true;
        return nullptr;
    }
    if (norvane_cad_edge_set_delete_function(edge, norvane_free) != 0) {
        norvane_free(data);
        b.failed = true;
        return nullptr;
    }
    // The clone function makes a separate record for a copied edge, so that each copy can release
    // its own with norvane_free.
    check(b, norvane_cad_edge_set_clone_function(edge, clone_record<pcurve_data>));
    set_handle_attributes(b, edge, id, orientation, coorientation, start, end);
    return b.failed ? nullptr : edge;
}

// A straight pcurve from uv0 to uv1 over t in [0, length].
norvane_cad_edge *add_line(builder &b, norvane_cad_face *face, int32_t id, double u0, double v0, double u1,
                           double v1, double length, int32_t orientation, int32_t coorientation, int32_t start,
                           int32_t end)
{
    // `length` is the parameter range and need not be the uv distance. On a cylinder of radius r
    // the bottom circle goes from u = 0 to 2 pi over 2 pi r, which gives du/dt = 1 / r and makes t
    // the 3D arc length. It must not be 0, as the slopes divide by it.
    pcurve_data curve = {0, {u0, v0, (u1 - u0) / length, (v1 - v0) / length, 0, 0}};
    return add_edge(b, face, id, 0, length, curve, orientation, coorientation, start, end);
}

// The circle of centre (cu, cv) and radius r run counter-clockwise from angle
// 0, by arc length over [0, 2 pi r].
norvane_cad_edge *add_circle(builder &b, norvane_cad_face *face, int32_t id, double cu, double cv, double r,
                             int32_t orientation, int32_t point)
{
    // The angular speed 1 / r makes t the arc length: at t = 2 pi r the angle is 2 pi and the
    // curve closes. Both extremities are `point`, which lies at angle 0, that is at (cu + r, cv).
    pcurve_data curve = {1, {cu, cv, r, 1 / r, 0, 0}};
    return add_edge(b, face, id, 0, 2 * pi * r, curve, orientation, 1, point, point);
}

// Turns an edge from add_line into a degenerated one: the pcurve keeps its uv length while the 3D
// curve becomes the fixed `point`. The edge stores the address, so the point must have static
// storage. A null edge from a failed add_line is accepted and recorded as a failure.
void make_degenerated(builder &b, norvane_cad_edge *edge, const double *point)
{
    if (b.failed || !edge) {
        b.failed = true;
        return;
    }
    check(b, norvane_cad_edge_set_degenerated(edge, 1));
    check(b, norvane_cad_edge_set_curve3d(edge, constant_curve3d, const_cast<double *>(point)));
}

// The coordinates come from the caller and are not compared with the curves that end here. They
// have to match the face's surface at the corner in question.
void add_vertex(builder &b, int32_t id, double x, double y, double z)
{
    if (b.failed) return;
    const double xyz[3] = {x, y, z};
    norvane_cad_vertex *vertex = norvane_cad_vertex_new(b.cad, id, xyz);
    if (!vertex) {
        b.failed = true;
        return;
    }
    check(b, norvane_cad_vertex_set_tag(vertex, id));
}

// A rectangle [0, l1] x [0, l2] of the plane o + u e1 + v e2 trimmed by four
// straight edges run counter-clockwise, each from its corner to the next:
// edges[k] from points[k] to points[(k + 1) % 4], corners (0,0), (l1,0),
// (l1,l2), (0,l2).  The points get CAD vertices.
norvane_cad_face *add_plane_rectangle(builder &b, int32_t face_id, const double o[3], const double e1[3],
                                      const double e2[3], double l1, double l2, const int32_t edges[4],
                                      const int32_t points[4])
{
    // The face is given orientation 1, so its normal is e1 x e2. A caller that needs the other
    // side sets the orientation afterwards, as build_separate_box does.
    norvane_cad_face *face = add_face(
        b, face_id, plane_surface,
        surface({o[0], o[1], o[2], e1[0], e1[1], e1[2], e2[0], e2[1], e2[2]}), 1, 0, l1, 0, l2);
    const double corners[4][2] = {{0, 0}, {l1, 0}, {l1, l2}, {0, l2}};
    for (int k = 0; k < 4; ++k) {
        const double *a = corners[k], *c = corners[(k + 1) % 4];
        // The length is measured in uv. It equals the 3D length for orthonormal e1 and e2; with
        // other axes t would still run over the uv distance.
        const double length = std::hypot(c[0] - a[0], c[1] - a[1]);
        add_line(b, face, edges[k], a[0], a[1], c[0], c[1], length, 1, 1, points[k], points[(k + 1) % 4]);
        add_vertex(b, points[k], o[0] + a[0] * e1[0] + a[1] * e2[0], o[1] + a[0] * e1[1] + a[1] * e2[1],
                   o[2] + a[0] * e1[2] + a[1] * e2[2]);
    }
    return face;
}

// Face points 5 and 6 at the (u, v) of `points` in a face of the plane
// z = 0 with uv = xy, tagged with their ids, required or not, with their CAD
// vertices.
void add_face_points(builder &b, norvane_cad_face *face, const double points[2][2], bool required)
{
    for (int k = 0; k < 2 && !b.failed; ++k) {
        // The ids are fixed at 5 and 6 because the square around them uses the points 1 to 4. A
        // face with more corners would clash with them.
        const int32_t id = 5 + k;
        norvane_cad_point *point = norvane_cad_point_new(face, id, points[k]);
        if (!point) {
            b.failed = true;
            break;
        }
        check(b, norvane_cad_point_set_tag(point, id));
        if (required) check(b, norvane_cad_point_set_required_property(point, 1));
        add_vertex(b, id, points[k][0], points[k][1], 0);
    }
}

// ---- Support vertices --------------------------------------------------------

double distance3(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The number of support vertices for a curve of this length.
int32_t support_count(double length, bool curved, bool degenerated, double size)
{
    // This test comes first because measure reports a curve of no length as curved, which would
    // otherwise give a degenerated edge eight vertices instead of its two ends.
    if (degenerated) return 2;
    // Written as a negation so that a NaN falls back to 0.1 too, along with zero and negative
    // sizes.
    if (!(size > 0)) size = 0.1;
    // The small subtraction keeps rounding from adding a segment: a quotient of 10.0000000001
    // gives 10 segments and not 11. Length 1 with size 0.1 gives 10 segments and so 11 vertices.
    double segments = std::ceil(length / size - 1e-9);
    if (segments < 1) segments = 1;
    // The clamp is applied while the value is still a double, so a huge quotient cannot overflow
    // the conversion to int32_t below. The result is at most 100001 vertices.
    if (segments > 100000) segments = 100000;
    int32_t count = static_cast<int32_t>(segments) + 1;
    // Keeps a short arc from being reduced to a chord or two. An arc of length 0.2 at size 0.1
    // would have 3 vertices and gets 8, while a straight edge of that length keeps 3.
    if (curved && count < 8) count = 8;
    return count;
}

// The 3D length of a curve given by `point`, and whether it is curved.
template <class Point>
bool measure(Point point, double tmin, double tmax, double *length, bool *curved)
{
    // The length is that of a polyline of 128 chords, so for a curve it is slightly below the true
    // value; it is used to choose a vertex count. `point` returns false where the curve cannot be
    // evaluated, and that ends the measurement.
    const int steps = 128;
    double previous[3], first[3], current[3];
    if (!point(tmin, first)) return false;
    std::copy(first, first + 3, previous);
    double sum = 0;
    for (int k = 1; k <= steps; ++k) {
        // The last step uses tmax itself, so rounding cannot put it outside the curve's range.
        if (!point(k == steps ? tmax : tmin + (tmax - tmin) * k / steps, current)) return false;
        sum += distance3(previous, current);
        std::copy(current, current + 3, previous);
    }
    // A curve counts as curved when its polyline is longer than its chord beyond rounding, or when
    // its ends coincide. A half circle of radius 1 has about 3.14 against 2; a full circle is
    // caught by the chord of 0. A single point has chord 0 as well and is reported as curved.
    const double chord = distance3(first, current);
    *length = sum;
    *curved = sum - chord > 1e-9 * (1 + sum) || chord <= 1e-12 * (1 + sum);
    return true;
}

// Gives the handles of each CAD edge the same number of support vertices at the same 3D points.
// The handles are grouped by id, one count is chosen from the first handle's 3D curve, and
// sample_edge distributes the samples. It runs after the whole topology is built, since a handle
// added later would be left without vertices.
bool sample_edge_supports(builder &b)
{
    std::map<int32_t, std::vector<handle_ref>> by_id;
    for (const handle_ref &handle : all_handles(b.cad)) {
        int32_t id = 0;
        if (norvane_cad_edge_get_id(handle.edge, &id) != 0) return false;
        by_id[id].push_back(handle);
    }
    for (const auto &entry : by_id) {
        const std::vector<handle_ref> &handles = entry.second;
        norvane_cad_edge *reference = handles.front().edge;
        // The entry's key is the CAD edge id. An edge built from its own polyline must keep its
        // vertices, because resampling would overwrite the points that define it.
        const bool polyline = std::find(b.polylines.begin(), b.polylines.end(), entry.first) != b.polylines.end();
        if (polyline) continue;  // a polyline edge carries its own
        if (!b.options.support_vertices) {
            // Segments come with their two ends: without support, none.
            for (const handle_ref &handle : handles)
                if (norvane_cad_edge_set_support_vertex_count(handle.edge, 0) != 0) return false;
            continue;
        }
        int32_t degenerated = 0;
        if (norvane_cad_edge_get_degenerated(reference, &degenerated) != 0) return false;
        double tmin = 0, tmax = 0, length = 0;
        bool curved = false;
        if (norvane_cad_edge_get_range(reference, &tmin, &tmax) != 0) return false;
        auto point = [reference](double t, double xyz[3]) { return norvane_cad_edge_curve3d(reference, t, xyz) == 0; };
        if (!measure(point, tmin, tmax, &length, &curved)) return false;
        int32_t count = support_count(length, curved, degenerated == 1, b.options.size);
        // A count set in the options replaces the one derived from size, but for curved edges
        // alone. The degenerated test is needed because an edge shrunk to a point is measured as
        // curved.
        if (curved && degenerated != 1 && b.options.curve_support_count >= 2) count = b.options.curve_support_count;
        const auto factor = b.denser.find(entry.first);
        // Applied last, so it also scales a count taken from the options. For a quarter circle of
        // radius 1 at size 0.1, 1.571 / 0.1 gives 16 segments and 17 vertices; a factor of 1.5
        // makes that ceil(25.5) = 26.
        if (factor != b.denser.end()) count = static_cast<int32_t>(std::ceil(count * factor->second));
        std::vector<edge_samples> samples;
        // One list of parameters serves the whole group. sample_edge mirrors it for the handles
        // that run the other way and fails if their ranges differ.
        if (!sample_edge(handles, sample_parameters(tmin, tmax, count, false), &samples)) return false;
        for (size_t h = 0; h < handles.size(); ++h) {
            norvane_cad_edge *edge = handles[h].edge;
            if (norvane_cad_edge_set_support_vertex_count(edge, count) != 0) return false;
            // Support vertices are numbered from 1 in the library and from 0 in the sample arrays,
            // hence k + 1. The count has to be set before the vertices are filled in.
            for (int32_t k = 0; k < count; ++k)
                if (norvane_cad_edge_set_support_vertex(edge, k + 1, samples[h].t[static_cast<size_t>(k)],
                                                        &samples[h].uv[2 * static_cast<size_t>(k)],
                                                        &samples[h].xyz[3 * static_cast<size_t>(k)]) != 0)
                    return false;
        }
    }
    return true;
}

// The counterpart of sample_edge_supports for wires. A wire has no handles to keep in step, so
// each one is measured and sampled on its own.
bool sample_wire_supports(builder &b)
{
    int32_t wire_count = 0;
    if (norvane_cad_get_wire_count(b.cad, &wire_count) != 0) return false;
    for (int32_t w = 1; w <= wire_count; ++w) {
        norvane_cad_wire *wire = nullptr;
        if (norvane_cad_get_wire(b.cad, w, &wire) != 0) return false;
        int32_t existing = 0;
        const double *st = nullptr, *sxyz = nullptr;
        if (norvane_cad_wire_get_support_vertices(wire, &existing, &st, &sxyz) != 0) return false;
        // A wire that already carries support vertices, such as one built from a polyline, keeps
        // them.
        if (existing > 0) continue;
        double tmin = 0, tmax = 0, length = 0;
        bool curved = false;
        if (norvane_cad_wire_get_range(wire, &tmin, &tmax) != 0) return false;
        auto point = [wire](double t, double xyz[3]) {
            return norvane_cad_wire_curve(wire, t, xyz, nullptr, nullptr) == 0;
        };
        if (!measure(point, tmin, tmax, &length, &curved)) return false;
        // No wire is treated as degenerated, so even one without length goes through the general
        // rule. Closed wires are curved and get at least 8 vertices.
        const int32_t count = support_count(length, curved, false, b.options.size);
        const std::vector<double> t = sample_parameters(tmin, tmax, count, false);
        if (norvane_cad_wire_set_support_vertex_count(wire, count) != 0) return false;
        for (int32_t k = 0; k < count; ++k) {
            double xyz[3];
            if (norvane_cad_wire_curve(wire, t[static_cast<size_t>(k)], xyz, nullptr, nullptr) != 0) return false;
            if (norvane_cad_wire_set_support_vertex(wire, k + 1, t[static_cast<size_t>(k)], xyz) != 0) return false;
        }
    }
    return true;
}

// uv extremity ids per face, and the closed-uv property.
bool number_uv_extremities(builder &b)
{
    int32_t face_count = 0;
    if (norvane_cad_get_face_count(b.cad, &face_count) != 0) return false;
    for (int32_t f = 1; f <= face_count; ++f) {
        norvane_cad_face *face = nullptr;
        int32_t edge_count = 0;
        if (norvane_cad_get_face(b.cad, f, &face) != 0) return false;
        if (norvane_cad_face_get_edge_count(face, &edge_count) != 0) return false;
        // Declared inside the face loop, so the numbering starts again at 1 for each face. Ids
        // from different faces are not comparable.
        std::vector<double> points;  // distinct uv end points of the face
        // Returns the 1-based number of a uv point and appends it if no earlier one lies within
        // 1e-9 in both u and v. The unit square's edges get the pairs 1 2, 2 3, 3 4 and 4 1.
        // Points a period apart stay different, even where they are the same point in 3D.
        auto number = [&points](const double uv[2]) {
            for (size_t k = 0; k < points.size() / 2; ++k)
                if (std::fabs(points[2 * k] - uv[0]) <= 1e-9 && std::fabs(points[2 * k + 1] - uv[1]) <= 1e-9)
                    return static_cast<int32_t>(k + 1);
            points.push_back(uv[0]);
            points.push_back(uv[1]);
            return static_cast<int32_t>(points.size() / 2);
        };
        for (int32_t e = 1; e <= edge_count; ++e) {
            norvane_cad_edge *edge = nullptr;
            double tmin = 0, tmax = 0, a[2], c[2];
            if (norvane_cad_face_get_edge(face, e, &edge) != 0) return false;
            if (norvane_cad_edge_get_range(edge, &tmin, &tmax) != 0) return false;
            if (norvane_cad_edge_curve(edge, tmin, a, nullptr, nullptr) != 0) return false;
            if (norvane_cad_edge_curve(edge, tmax, c, nullptr, nullptr) != 0) return false;
            // The start is numbered before the end, so the numbers follow the order in which the
            // loop first meets its corners.
            const int32_t start = number(a), end = number(c);
            if (norvane_cad_edge_set_uv_extremities(edge, start, end) != 0) return false;
            // This marks edges that close in the parameter plane, such as a circle on a flat face.
            // A cylinder's bottom edge from u = 0 to 2 pi closes in 3D only and is not marked.
            if (start == end && norvane_cad_edge_set_property(edge, NORVANE_CAD_EDGE_PROPERTY_CLOSED_UV) != 0)
                return false;
        }
    }
    return true;
}

// Ends each building function. The uv numbering needs just the pcurves; then the edges are
// sampled, and the wires if supports are wanted. The edge step runs in either case, because
// without supports it has to set the counts to 0. The caller owns the returned model; after a
// failure it is deleted here and null returned.
norvane_cad *finish(builder &b)
{
    if (!b.failed && b.options.uv_extremities && !number_uv_extremities(b)) b.failed = true;
    if (!b.failed && !sample_edge_supports(b)) b.failed = true;
    if (!b.failed && b.options.support_vertices && !sample_wire_supports(b)) b.failed = true;
    if (b.failed) {
        norvane_cad_delete(b.cad);
        return nullptr;
    }
    return b.cad;
}

// Edges 2, 3, 4 of the unit square and its points 1..4: what follows edge 1.
void finish_unit_square(builder &b, norvane_cad_face *face)
{
    // The caller adds edge 1 first, which lets the defect models put a different first side in its
    // place. The vertices of all four corners are made here, so a caller must not add the points 1
    // to 4 again.
    add_line(b, face, 2, 1, 0, 1, 1, 1, 1, 1, 2, 3);
    add_line(b, face, 3, 1, 1, 0, 1, 1, 1, 1, 3, 4);
    add_line(b, face, 4, 0, 1, 0, 0, 1, 1, 1, 4, 1);
    add_vertex(b, 1, 0, 0, 0);
    add_vertex(b, 2, 1, 0, 0);
    add_vertex(b, 3, 1, 1, 0);
    add_vertex(b, 4, 0, 1, 0);
}

// The unit square in z = 0 on `surface_function` and `data`.
void build_unit_square(builder &b, norvane_cad_face *face)
{
    // The corner vertices are placed at fixed positions in z = 0, not evaluated on the face. The
    // face must therefore map (u, v) to (u, v, 0), as the xy plane and the counting plane do.
    add_line(b, face, 1, 0, 0, 1, 0, 1, 1, 1, 1, 2);
    finish_unit_square(b, face);
}

// The box [0, l0] x [0, l1] x [0, l2] (see make_box for its numbering):
// faces 1..6, edges 1..12 and points 1..8 with their vertices.  With a gap,
// the top face (z = l2) is lifted to z = l2 + gap and trimmed by edges and
// points of its own: the ids of its edges and corners plus 12 and plus 8.
// Returns the top face (6, uv = (x, y)), to which a caller may add holes.
// At `origin` (null: the origin), the ids from face_base + 1, edge_base + 1
// and point_base + 1.
norvane_cad_face *add_box(builder &b, const double lengths[3], double gap = 0, const double *origin = nullptr,
                          int32_t face_base = 0, int32_t edge_base = 0, int32_t point_base = 0)
{
    const double zero[3] = {0, 0, 0};
    const double *at = origin ? origin : zero;
    norvane_cad_face *top_face = nullptr;
    const bool lifted = gap > 0;
    // The three corner coordinates are read as bits, x lowest. Corner (1, 0, 1) gets 1 + 1 + 0 + 4
    // = 6, so the bottom corners are 1 to 4 and the top ones 5 to 8, before point_base.
    auto vertex_id = [point_base](const int c[3]) { return point_base + 1 + c[0] + 2 * c[1] + 4 * c[2]; };
    // The CAD edge along axis d through corner c (c[d] ignored), run from the
    // lower corner to the upper one.
    auto edge_id = [edge_base](int d, const int c[3]) {
        // lo and hi are the two axes other than d, in rising order, and four numbers are reserved
        // for each direction. The edge along z through x = 1, y = 0 is 1 + 4 * 2 + 1 + 0 = 10.
        // Both faces beside an edge compute the same number, which is what joins them.
        const int lo = d == 0 ? 1 : 0, hi = d == 2 ? 1 : 2;
        return edge_base + 1 + 4 * d + c[lo] + 2 * c[hi];
    };
    for (int axis = 0; axis < 3; ++axis) {
        for (int side = 0; side < 2; ++side) {
            // Taking the next two axes cyclically makes e1 x e2 the positive axis on each of the
            // six faces. On the faces of z this gives u = x and v = y.
            const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
            const bool top = lifted && axis == 2 && side == 1;
            double o[3] = {at[0], at[1], at[2]}, e1[3] = {0, 0, 0}, e2[3] = {0, 0, 0};
            // Moves the face plane to its side of the box, and the top one further by the gap. The
            // remaining components keep the box's origin.
            o[axis] += side * lengths[axis] + (top ? gap : 0);
            e1[a1] = 1;
            e2[a2] = 1;
            const double l1 = lengths[a1], l2 = lengths[a2];
            // e1 x e2 is +axis: outward on the upper side.
            norvane_cad_face *face =
                add_face(b, face_base + 2 * axis + side + 1, plane_surface,
                         surface({o[0], o[1], o[2], e1[0], e1[1], e1[2], e2[0], e2[1], e2[2]}), side ? 1 : -1, 0, l1,
                         0, l2);
            if (axis == 2 && side == 1) top_face = face;
            // Sides: bottom (along e1 at v = 0), right (along e2 at u = l1),
            // top (along e1 at v = l2), left (along e2 at u = 0).
            struct side_edge {
                int along, at;  // axis of the edge, index of the corner on the other face axis
                double u0, v0, u1, v1;
                int32_t orientation;
            };
            // The four edges run from the lower to the upper corner, so both faces of a CAD edge
            // use the same direction and coorientation 1. The loop is closed by orientation
            // instead: the third and fourth sides are walked backwards, which makes it
            // counter-clockwise in (u, v).
            const side_edge sides[4] = {{a1, 0, 0, 0, l1, 0, 1},
                                        {a2, 1, l1, 0, l1, l2, 1},
                                        {a1, 1, 0, l2, l1, l2, -1},
                                        {a2, 0, 0, 0, 0, l2, -1}};
            for (const side_edge &s : sides) {
                int c[3];
                // Builds the corner: the face's side on its own axis, s.at on the axis across the
                // edge, then 0 and 1 along the edge for its start and end. edge_id ignores the
                // component along the edge, so it does not matter that c is left at the upper
                // corner.
                c[axis] = side;
                const int other = s.along == a1 ? a2 : a1;
                c[other] = s.at;
                c[s.along] = 0;
                const int32_t start = vertex_id(c) + (top ? 8 : 0);
                c[s.along] = 1;
                const int32_t end = vertex_id(c) + (top ? 8 : 0);
                // With a gap the top face's edges 3, 4, 7 and 8 become 15, 16, 19 and 20, and its
                // corners 5 to 8 become 13 to 16. The side walls keep the old numbers, so nothing
                // joins the lifted face to them.
                add_line(b, face, edge_id(s.along, c) + (top ? 12 : 0), s.u0, s.v0, s.u1, s.v1, lengths[s.along],
                         s.orientation, 1, start, end);
            }
        }
    }
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) {
                const int c[3] = {i, j, k};
                // A lifted box keeps the vertices of the side walls' upper rim and gets four more,
                // `gap` above them, for the top face.
                add_vertex(b, vertex_id(c), at[0] + i * lengths[0], at[1] + j * lengths[1], at[2] + k * lengths[2]);
                if (lifted && k == 1)
                    add_vertex(b, vertex_id(c) + 8, at[0] + i * lengths[0], at[1] + j * lengths[1],
                               at[2] + k * lengths[2] + gap);
            }
    return top_face;
}

// The shaft and the bore of make_shaft_in_bore.
constexpr double shaft_radius = 0.5, shaft_length = 1.0, bore_start = 0.3, bore_length = 1.2;

// The lateral face of a cylinder of radius r about the vertical axis through
// (cx, cy), from z0 to z0 + height: u the angle, v = z - z0, outward normal.
// Its bottom circle (edge `bottom`, closed on point `low` at angle 0) runs
// with the face, its top circle (`top`, on `high`) against it, and the seam
// `seam` from `low` to `high` is used at u = 2 pi and, backwards, at u = 0
// (the handle at u = 0 carries the id `seam_back` instead when it is not 0).
norvane_cad_face *add_cylinder_side(builder &b, int32_t face_id, double r, double cx, double cy, double z0,
                                    double height, int32_t bottom, int32_t top, int32_t seam, int32_t low,
                                    int32_t high, int32_t seam_back = 0)
{
    // The order of calls below follows the loop in uv: along v = 0, up at u = 2 pi, back along v =
    // height, down at u = 0. The circles have parameter length 2 pi r, so t is their arc length
    // and agrees with add_circle on a cap.
    norvane_cad_face *side =
        add_face(b, face_id, cylinder_surface, surface({r, cx, cy, z0}), 1, 0, 2 * pi, 0, height, true, false);
    add_line(b, side, bottom, 0, 0, 2 * pi, 0, 2 * pi * r, 1, 1, low, low);
    add_line(b, side, seam, 2 * pi, 0, 2 * pi, height, height, 1, 1, low, high);
    add_line(b, side, top, 0, height, 2 * pi, height, 2 * pi * r, -1, 1, high, high);
    // Both seam handles run from `low` to `high` with coorientation 1, and the orientations 1 and
    // -1 make the face walk them in opposite directions. A seam thus counts as two uses of one
    // edge by the same face.
    add_line(b, side, seam_back != 0 ? seam_back : seam, 0, 0, 0, height, height, -1, 1, low, high);
    return side;
}

// With these axes u is x, v is y and the normal is +z, so uv coordinates can be written as plane
// coordinates in the models below.
const surface_data xy_plane = surface({0, 0, 0, 1, 0, 0, 0, 1, 0});

// The rectangle [0, du] x [0, dv] of a face trimmed as the unit square: edge
// k from point k to point k % 4 + 1, counter-clockwise from (0, 0), the
// points at the face's surface; the ids counted from `first_edge` and
// `first_point` (edge first_edge + k from point first_point + k).  With
// `vertices` off the points get no CAD vertex (another face made them).
void build_rectangle(builder &b, norvane_cad_face *face, double du, double dv, int32_t first_edge = 1,
                     int32_t first_point = 1, bool vertices = true)
{
    // The sides are parametrised by their uv length. On a cylinder of radius other than 1, u is an
    // angle, so t is then not the 3D arc length along the curved sides.
    const double corners[4][2] = {{0, 0}, {du, 0}, {du, dv}, {0, dv}};
    for (int32_t k = 0; k < 4 && !b.failed; ++k) {
        const double *a = corners[k], *c = corners[(k + 1) % 4];
        add_line(b, face, first_edge + k, a[0], a[1], c[0], c[1], std::hypot(c[0] - a[0], c[1] - a[1]), 1, 1,
                 first_point + k, first_point + (k + 1) % 4);
        double xyz[3];
        // The corner is evaluated on the face's own surface, so the function also fits curved
        // faces such as the cylinder patch. The loop condition ensures that the face exists at
        // this point.
        check(b, norvane_cad_face_surface(face, a, xyz, nullptr, nullptr, nullptr, nullptr, nullptr));
        if (vertices) add_vertex(b, first_point + k, xyz[0], xyz[1], xyz[2]);
    }
}

}  // namespace

// ---- Models ------------------------------------------------------------------

norvane_cad *make_unit_square(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The result of add_face is passed on untested. If it is null the failure is already recorded,
    // add_edge leaves the face alone, and finish deletes the model and returns null. The other
    // models rely on the same path.
    build_unit_square(b, add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1));
    return finish(b);
}

norvane_cad *make_bump_square(norvane_context *context, double amplitude, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The first value selects the bump in height_surface, and `amplitude` is its height at the
    // centre (0.5, 0.5).
    build_rectangle(b, add_face(b, 1, height_surface, surface({0, amplitude}), 1, 0, 1, 0, 1), 1, 1);
    return finish(b);
}

norvane_cad *make_dented_square(norvane_context *context, double depth, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // Edge 1 lies on v = 0 and follows the dent: it drops to -depth at u = 0.5. The corners are
    // evaluated on the surface and move by no more than 1.4e-11 of the depth.
    build_rectangle(b, add_face(b, 1, height_surface, surface({1, depth}), 1, 0, 1, 0, 1), 1, 1);
    return finish(b);
}

norvane_cad *make_cylinder_patch(norvane_context *context, double radius, double angle, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The height of the patch equals its radius, while its width is an angle. A patch with radius
    // 2 and angle 0.5 is 1 long around the axis and 2 high.
    build_rectangle(b, add_face(b, 1, cylinder_surface, surface({radius}), 1, 0, angle, 0, radius), angle, radius);
    return finish(b);
}

norvane_cad *make_disc(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    // The circle of radius 0.5 about (0.5, 0.5) touches the four sides of the face's parametric
    // range. Its one edge starts and ends at point 1, at angle 0.
    add_circle(b, face, 1, 0.5, 0.5, 0.5, 1, 1);
    add_vertex(b, 1, 1, 0.5, 0);
    return finish(b);
}

norvane_cad *make_quartered_disc(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    // r * angle is the arc length, so a quarter takes pi r / 2, about 0.785. The four edges share
    // one circular pcurve and differ only in their range: edge 2 covers t from 0.785 to 1.571,
    // from (0.5, 1) to (0, 0.5).
    const double r = 0.5, quarter = pi * r / 2;
    const pcurve_data circle = {1, {0.5, 0.5, r, 1 / r, 0, 0}};
    // Neighbouring ranges meet at a multiple of `quarter`, where edge k + 1 ends on the point from
    // which the next starts. The last edge returns to point 1.
    for (int32_t k = 0; k < 4; ++k) add_edge(b, face, k + 1, k * quarter, (k + 1) * quarter, circle, 1, 1, k + 1, k == 3 ? 1 : k + 2);
    add_vertex(b, 1, 1, 0.5, 0);
    add_vertex(b, 2, 0.5, 1, 0);
    add_vertex(b, 3, 0, 0.5, 0);
    add_vertex(b, 4, 0.5, 0, 0);
    return finish(b);
}

norvane_cad *make_square_with_points(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    build_unit_square(b, face);
    const double points[2][2] = {{0.25, 0.25}, {0.75, 0.5}};
    add_face_points(b, face, points, true);
    return finish(b);
}

norvane_cad *make_square_with_hole(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    build_unit_square(b, face);
    // Orientation -1 makes the loop walk the circle clockwise, so the face lies outside it and the
    // disc is a hole. That leaves the area 1 - pi / 16 listed in build_table.
    add_circle(b, face, 5, 0.5, 0.5, 0.25, -1, 5);
    add_vertex(b, 5, 0.75, 0.5, 0);
    return finish(b);
}

norvane_cad *make_square_with_near_hole(norvane_context *context, double gap, const model_options &options)
{
    constexpr double radius = 0.25;
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    build_unit_square(b, face);
    // The centre lies radius + gap above edge 1, so the lowest point of the hole is exactly `gap`
    // from that side. With gap 0.01 the centre is (0.5, 0.26) and the circle comes down to y =
    // 0.01.
    add_circle(b, face, 5, 0.5, radius + gap, radius, -1, 5);
    add_vertex(b, 5, 0.5 + radius, radius + gap, 0);
    return finish(b);
}

norvane_cad *make_stretched_rectangle(norvane_context *context, const std::array<double, 3> &su,
                                     const std::array<double, 3> &sv, double du, double dv,
                                     const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The vectors su and sv become the constant derivatives of the surface. The sides measure du
    // and dv in uv, but |su| du and |sv| dv in 3D.
    const surface_data plane = surface({0, 0, 0, su[0], su[1], su[2], sv[0], sv[1], sv[2]});
    build_rectangle(b, add_face(b, 1, plane_surface, plane, 1, 0, du, 0, dv), du, dv);
    return finish(b);
}

norvane_cad *make_l_shape(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 2, 0, 2);
    const double corners[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
    for (int32_t k = 0; k < 6 && !b.failed; ++k) {
        // Point ids wrap round: for k = 5 the end is 6 % 6 + 1 = 1, which closes the loop at the
        // first corner.
        const int32_t start = k + 1, end = (k + 1) % 6 + 1;
        // A segment is built from its two uv ends, without an evaluation function or a user
        // record. There is nothing to free if it fails, and no delete or clone function to set.
        norvane_cad_edge *edge = norvane_cad_edge_new_segment(face, k + 1, corners[k], corners[(k + 1) % 6]);
        if (!edge) {
            b.failed = true;
            break;
        }
        set_handle_attributes(b, edge, k + 1, 1, 1, start, end);
        add_vertex(b, start, corners[k][0], corners[k][1], 0);
    }
    return finish(b);
}

norvane_cad *make_thin_strip(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double o[3] = {0, 0, 0}, e1[3] = {1, 0, 0}, e2[3] = {0, 1, 0};
    const int32_t edges[4] = {1, 2, 3, 4}, points[4] = {1, 2, 3, 4};
    add_plane_rectangle(b, 1, o, e1, e2, 100, 0.5, edges, points);
    return finish(b);
}

namespace {

// The two squares of make_two_squares; the second face's handles get
// `right_orientation`.
norvane_cad *build_two_squares(norvane_context *context, const model_options &options, int32_t right_orientation)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    build_unit_square(b, add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1));
    // The right square's origin is (1, 0, 0), so its u is x - 1 and its side u = 0 lies on the
    // shared edge.
    norvane_cad_face *right = add_face(b, 2, plane_surface, surface({1, 0, 0, 1, 0, 0, 0, 1, 0}), 1, 0, 1, 0, 1);
    // The value goes to the second face's four handles. check_topology adds up orientation times
    // face orientation times coorientation for a shared edge: with 1 the uses of edge 2 give 1 and
    // -1, with -1 they give 1 and 1 and both faces walk it the same way.
    const int32_t o = right_orientation;
    add_line(b, right, 5, 0, 0, 1, 0, 1, o, 1, 2, 5);
    add_line(b, right, 6, 1, 0, 1, 1, 1, o, 1, 5, 6);
    add_line(b, right, 7, 1, 1, 0, 1, 1, o, 1, 6, 3);
    // The shared edge, run downwards: against the CAD edge (x = 1, y = t).
    add_line(b, right, 2, 0, 1, 0, 0, 1, o, -1, 3, 2);
    add_vertex(b, 5, 2, 0, 0);
    add_vertex(b, 6, 2, 1, 0);
    return finish(b);
}

}  // namespace

norvane_cad *make_two_squares(norvane_context *context, const model_options &options)
{
    return build_two_squares(context, options, 1);
}

namespace {

// n x n x layers unit squares of pitch p (1.5 by default): square k + 1
// (k = (l n + i) n + j) at (p i, p j, p l), its edges 4k + 1 ... 4k + 4 and
// points 4k + 1 ... 4k + 4 counter-clockwise from its lower left corner.
norvane_cad *build_square_array(norvane_context *context, const model_options &options, int n, int layers,
                                double pitch = 1.5)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    for (int l = 0; l < layers; ++l) {
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                // k counts the squares layer by layer and its multiple of four starts a private
                // block of ids, so no two squares share an edge or a point. For n = 2, l = 1, i =
                // 0, j = 1, k is 5: face 6 with edges and points 21 to 24.
                const int32_t k = (l * n + i) * n + j, e = 4 * k, p = 4 * k;
                const double x = pitch * i, y = pitch * j, z = pitch * l;
                norvane_cad_face *face =
                    add_face(b, k + 1, plane_surface, surface({x, y, z, 1, 0, 0, 0, 1, 0}), 1, 0, 1, 0, 1);
                add_line(b, face, e + 1, 0, 0, 1, 0, 1, 1, 1, p + 1, p + 2);
                add_line(b, face, e + 2, 1, 0, 1, 1, 1, 1, 1, p + 2, p + 3);
                add_line(b, face, e + 3, 1, 1, 0, 1, 1, 1, 1, p + 3, p + 4);
                add_line(b, face, e + 4, 0, 1, 0, 0, 1, 1, 1, p + 4, p + 1);
                add_vertex(b, p + 1, x, y, z);
                add_vertex(b, p + 2, x + 1, y, z);
                add_vertex(b, p + 3, x + 1, y + 1, z);
                add_vertex(b, p + 4, x, y + 1, z);
            }
        }
    }
    return finish(b);
}

}  // namespace

norvane_cad *make_square_grid(norvane_context *context, const model_options &options)
{
    // One layer of 11 x 11 gives 121 separate faces with 484 edges, 0.5 apart at the default
    // pitch.
    return build_square_array(context, options, 11, 1);
}

norvane_cad *make_square_lattice(norvane_context *context, int32_t n, const model_options &options)
{
    // The number of layers is n as well, so the face count grows as n cubed: n = 3 gives 27
    // squares. An n below 1 returns null before a CAD is created.
    return n < 1 ? nullptr : build_square_array(context, options, n, n);
}

norvane_cad *make_square_row(norvane_context *context, int32_t n, const model_options &options)
{
    builder b;
    // n is tested first, so begin does not run and no CAD is allocated for an invalid count.
    if (n < 1 || !begin(b, context, options)) return nullptr;
    const double e1[3] = {1, 0, 0}, e2[3] = {0, 1, 0};
    for (int32_t k = 0; k < n && !b.failed; ++k) {
        // The unit squares start at x = 0, 2, 4 and so on, which leaves a gap of width 1 between
        // neighbours. Each uses one block of four numbers for its edges and its points alike.
        const double o[3] = {2.0 * k, 0, 0};
        const int32_t ids[4] = {4 * k + 1, 4 * k + 2, 4 * k + 3, 4 * k + 4};
        add_plane_rectangle(b, k + 1, o, e1, e2, 1, 1, ids, ids);
    }
    return finish(b);
}

namespace {

// The box [0,2] x [0,1] x [0,1] of make_box, its top face lifted by `gap`
// (see add_box).
norvane_cad *build_box(norvane_context *context, const model_options &options, double gap)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double lengths[3] = {2, 1, 1};
    add_box(b, lengths, gap);
    return finish(b);
}

}  // namespace

norvane_cad *make_box(norvane_context *context, const model_options &options)
{
    return build_box(context, options, 0);
}

norvane_cad *make_scaled_cube(norvane_context *context, double side, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double lengths[3] = {side, side, side};
    add_box(b, lengths);
    return finish(b);
}

norvane_cad *make_boxes_side_by_side(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double lengths[3] = {1, 1, 1}, next[3] = {1, 0, 0};
    add_box(b, lengths);
    // The bases skip the first box's 6 faces, 12 edges and 8 points. Face 2 of the first box and
    // face 7 of the second both lie on x = 1 and coincide, yet they share neither edges nor
    // points.
    add_box(b, lengths, 0, next, 6, 12, 8);
    return finish(b);
}

norvane_cad *make_shaft_in_bore(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // Shaft and bore are lateral faces of the same radius about the same axis. The shaft spans z
    // from 0 to 1 and the bore from 0.3 to 1.5, so the two surfaces coincide for z between 0.3 and
    // 1 with no topology in common.
    add_cylinder_side(b, 1, shaft_radius, 0, 0, 0, shaft_length, 1, 2, 3, 1, 2);
    add_cylinder_side(b, 2, shaft_radius, 0, 0, bore_start, bore_length, 4, 5, 6, 3, 4);
    add_vertex(b, 1, shaft_radius, 0, 0);
    add_vertex(b, 2, shaft_radius, 0, shaft_length);
    add_vertex(b, 3, shaft_radius, 0, bore_start);
    add_vertex(b, 4, shaft_radius, 0, bore_start + bore_length);
    return finish(b);
}

norvane_cad *make_cylinder(norvane_context *context, const model_options &options)
{
    return make_cylinder_of(context, 1, 2, options);
}

norvane_cad *make_cylinder_of(norvane_context *context, double r, double h, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    add_cylinder_side(b, 1, r, 0, 0, 0, h, 1, 2, 3, 1, 2);
    norvane_cad_face *bottom = add_face(b, 2, plane_surface, xy_plane, -1, -r, r, -r, r);
    // add_circle and the side's bottom line both start at angle 0 and use arc length, so equal t
    // gives the same 3D point and both handles can have coorientation 1. The bottom face has
    // orientation -1, which makes its use of the edge cancel the side's.
    add_circle(b, bottom, 1, 0, 0, r, 1, 1);
    norvane_cad_face *top = add_face(b, 3, plane_surface, surface({0, 0, h, 1, 0, 0, 0, 1, 0}), 1, -r, r, -r, r);
    add_circle(b, top, 2, 0, 0, r, 1, 2);
    add_vertex(b, 1, r, 0, 0);
    add_vertex(b, 2, r, 0, h);
    return finish(b);
}

namespace {

// The sphere of make_sphere, with its pole edges or without them.
norvane_cad *build_sphere(norvane_context *context, const model_options &options, bool poles)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // u is the longitude and is declared periodic; v is the latitude from -pi/2 to pi/2. The loop
    // goes along the south pole, up the seam at u = 2 pi, back along the north pole and down the
    // seam at u = 0.
    norvane_cad_face *face = add_face(b, 1, sphere_surface, surface({1}), 1, 0, 2 * pi, -pi / 2, pi / 2, true, false);
    // The pole edges cross the whole width of the uv rectangle and close the loop there. Without
    // them the two seam handles are left alone, and their ends lie 2 pi apart in u.
    if (poles)
        make_degenerated(b, add_line(b, face, 1, 0, -pi / 2, 2 * pi, -pi / 2, 2 * pi, 1, 1, 1, 1), sphere_south);
    add_line(b, face, 2, 2 * pi, -pi / 2, 2 * pi, pi / 2, pi, 1, 1, 1, 2);
    if (poles)
        make_degenerated(b, add_line(b, face, 3, 0, pi / 2, 2 * pi, pi / 2, 2 * pi, -1, 1, 2, 2), sphere_north);
    // The second use of the seam, walked backwards. Its range [0, pi] is the length of the
    // meridian on the unit sphere and must equal that of the first use, since the handles of an
    // edge share one parametrisation.
    add_line(b, face, 2, 0, -pi / 2, 0, pi / 2, pi, -1, 1, 1, 2);
    add_vertex(b, 1, 0, 0, -1);
    add_vertex(b, 2, 0, 0, 1);
    return finish(b);
}

// The cone of make_cone, with its apex edge or without it.
norvane_cad *build_cone(norvane_context *context, const model_options &options, bool apex)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The seam is parametrised by its 3D length, sqrt(1 + 2.25), about 1.803, although v goes only
    // from 0 to 1.
    const double r = 1, h = cone_height, slant = std::sqrt(r * r + h * h);
    norvane_cad_face *side = add_face(b, 1, cone_surface, surface({r, h}), 1, 0, 2 * pi, 0, 1, true, false);
    add_line(b, side, 1, 0, 0, 2 * pi, 0, 2 * pi * r, 1, 1, 1, 1);
    add_line(b, side, 2, 2 * pi, 0, 2 * pi, 1, slant, 1, 1, 1, 2);
    // The apex edge covers u from 0 to 2 pi at v = 1, where the surface is a single point. Like
    // the upper edges of the other revolved faces it is walked backwards.
    if (apex) make_degenerated(b, add_line(b, side, 3, 0, 1, 2 * pi, 1, 2 * pi, -1, 1, 2, 2), cone_apex);
    add_line(b, side, 2, 0, 0, 0, 1, slant, -1, 1, 1, 2);
    norvane_cad_face *base = add_face(b, 2, plane_surface, xy_plane, -1, -r, r, -r, r);
    add_circle(b, base, 1, 0, 0, r, 1, 1);
    add_vertex(b, 1, r, 0, 0);
    add_vertex(b, 2, cone_apex[0], cone_apex[1], cone_apex[2]);
    return finish(b);
}

}  // namespace

norvane_cad *make_sphere(norvane_context *context, const model_options &options)
{
    return build_sphere(context, options, true);
}

norvane_cad *make_cone(norvane_context *context, const model_options &options)
{
    return build_cone(context, options, true);
}

norvane_cad *make_torus(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double big = 2, small = 0.5;
    norvane_cad_face *face =
        add_face(b, 1, torus_surface, surface({big, small}), 1, 0, 2 * pi, 0, 2 * pi, true, true);
    // Edge 1 is the outer circle of radius 2.5 at v = 0 and edge 2 the circle of the tube at u = 2
    // pi. Each is used again on the opposite side of the uv square with orientation -1, so two CAD
    // edges bound the face four times.
    add_line(b, face, 1, 0, 0, 2 * pi, 0, 2 * pi * (big + small), 1, 1, 1, 1);
    add_line(b, face, 2, 2 * pi, 0, 2 * pi, 2 * pi, 2 * pi * small, 1, 1, 1, 1);
    add_line(b, face, 1, 0, 2 * pi, 2 * pi, 2 * pi, 2 * pi * (big + small), -1, 1, 1, 1);
    add_line(b, face, 2, 0, 0, 0, 2 * pi, 2 * pi * small, -1, 1, 1, 1);
    // The four corners of the uv square map to this one point, which is why the whole model has a
    // single vertex.
    add_vertex(b, 1, big + small, 0, 0);
    return finish(b);
}

norvane_cad *make_periodic_squares(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double e1[3] = {1, 0, 0}, e2[3] = {0, 1, 0};
    const double o1[3] = {0, 0, 0};
    const double o2[3] = {square_translation[0], square_translation[1], square_translation[2]};
    const int32_t edges1[4] = {1, 2, 3, 4}, points1[4] = {1, 2, 3, 4};
    const int32_t edges2[4] = {5, 6, 7, 8}, points2[4] = {5, 6, 7, 8};
    add_plane_rectangle(b, 1, o1, e1, e2, 1, 1, edges1, points1);
    add_plane_rectangle(b, 2, o2, e1, e2, 1, 1, edges2, points2);
    // Leaves before the periodicities are declared, because they refer to faces, edges and points
    // that a failed build may lack. finish then deletes the model.
    if (b.failed) return finish(b);
    check(b, norvane_cad_add_face_periodicity(b.cad, 1, 2));
    for (int32_t e = 1; e <= 4; ++e) {
        check(b, norvane_cad_add_edge_periodicity(b.cad, 1, e, 2, e + 4, 1));
        // Edge e runs from point e to the next one, wrapping at 4, and the second square has the
        // same numbering shifted by 4. For e = 4 the points 4 and 1 are paired with 8 and 5.
        const int32_t start = e, end = e % 4 + 1;
        check(b, norvane_cad_add_point_periodicity(b.cad, e, start, e + 4, start + 4));
        check(b, norvane_cad_add_point_periodicity(b.cad, e, end, e + 4, end + 4));
    }
    const int32_t faces1[1] = {1}, faces2[1] = {2};
    // The transformation goes with the address of its translation. The array is static, so it
    // remains readable for the life of the CAD; the cast is there because the user data parameter
    // is not const.
    check(b, norvane_cad_add_face_multiple_periodicity(b.cad, faces1, 1, faces2, 1, translate_point,
                                                       const_cast<double *>(square_translation)));
    return finish(b);
}

norvane_cad *make_parallel_squares(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double e1[3] = {1, 0, 0}, e2[3] = {0, 1, 0};
    // The two unit squares lie one above the other, 0.1 apart. They have the same x and y but
    // separate ids, so nothing connects them.
    const double low[3] = {0, 0, 0}, high[3] = {0, 0, 0.1};
    const int32_t edges1[4] = {1, 2, 3, 4}, points1[4] = {1, 2, 3, 4};
    const int32_t edges2[4] = {5, 6, 7, 8}, points2[4] = {5, 6, 7, 8};
    add_plane_rectangle(b, 1, low, e1, e2, 1, 1, edges1, points1);
    add_plane_rectangle(b, 2, high, e1, e2, 1, 1, edges2, points2);
    return finish(b);
}

norvane_cad *make_sector_pair(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double a = sector_angle;
    // In polar parameters the sector is the plain rectangle [1, 2] x [0, a]: u is the radius and v
    // the angle. The arcs are lines of constant u whose parameter length is radius times angle, 2
    // a outside and a inside.
    norvane_cad_face *first = add_face(b, 1, polar_surface, surface({0}), 1, 1, 2, 0, a);
    add_line(b, first, 1, 1, 0, 2, 0, 1, 1, 1, 1, 2);
    add_line(b, first, 2, 2, 0, 2, a, 2 * a, 1, 1, 2, 3);
    add_line(b, first, 3, 1, a, 2, a, 1, -1, 1, 4, 3);
    add_line(b, first, 4, 1, 0, 1, a, a, -1, 1, 1, 4);
    norvane_cad_face *second = add_face(b, 2, polar_surface, surface({a}), 1, 1, 2, 0, a);
    // The second face has the same uv rectangle but starts at phase a, so its side v = 0 is the
    // first face's side v = a. Both handles of edge 3 run outwards from point 4 to 3, and the
    // orientations -1 and 1 walk them in opposite directions.
    add_line(b, second, 3, 1, 0, 2, 0, 1, 1, 1, 4, 3);
    add_line(b, second, 5, 2, 0, 2, a, 2 * a, 1, 1, 3, 5);
    add_line(b, second, 6, 1, a, 2, a, 1, -1, 1, 6, 5);
    add_line(b, second, 7, 1, 0, 1, a, a, -1, 1, 4, 6);
    for (int32_t k = 0; k < 3; ++k) {
        const double c = std::cos(k * a), s = std::sin(k * a);
        // Inner and outer corners at angle k a: points 1 2, 4 3, 6 5.
        const int32_t inner = k == 0 ? 1 : 2 * k + 2, outer = k == 0 ? 2 : 2 * k + 1;
        add_vertex(b, inner, c, s, 0);
        add_vertex(b, outer, 2 * c, 2 * s, 0);
    }
    if (b.failed) return finish(b);
    check(b, norvane_cad_add_face_periodicity(b.cad, 1, 2));
    // Edge 1 -> 3 (points 1 2 -> 4 3), 2 -> 5 (2 3 -> 3 5), 3 -> 6 (4 3 -> 6 5),
    // 4 -> 7 (1 4 -> 4 6): every edge of face 1 onto its image on face 2.
    const int32_t pairs[4][6] = {{1, 3, 1, 4, 2, 3}, {2, 5, 2, 3, 3, 5}, {3, 6, 4, 6, 3, 5}, {4, 7, 1, 4, 4, 6}};
    for (const auto &p : pairs) {
        check(b, norvane_cad_add_edge_periodicity(b.cad, 1, p[0], 2, p[1], 1));
        check(b, norvane_cad_add_point_periodicity(b.cad, p[0], p[2], p[1], p[3]));
        check(b, norvane_cad_add_point_periodicity(b.cad, p[0], p[4], p[1], p[5]));
    }
    const int32_t faces1[1] = {1}, faces2[1] = {2};
    const int32_t edges1[4] = {1, 2, 3, 4}, edges2[4] = {3, 5, 6, 7};
    // Turning by sector_angle about the z axis carries each edge in edges1 onto the entry at the
    // same position in edges2, so the order of the two arrays matters.
    void *angle = const_cast<double *>(&sector_angle);
    check(b, norvane_cad_add_face_multiple_periodicity(b.cad, faces1, 1, faces2, 1, rotate_point, angle));
    check(b, norvane_cad_add_edge_multiple_periodicity(b.cad, edges1, 4, edges2, 4, rotate_point, angle));
    return finish(b);
}

norvane_cad *make_polygonal(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double p[6][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}};
    struct polygon {
        int32_t id, sides;
        int32_t points[4];
        int32_t edges[4];
    };
    // A triangle leaves the fourth entry of its arrays at 0, and `sides` keeps the loop from
    // reading it. The triangles share edge 7, and the third polygon shares edge 2 with the square,
    // which gives eight edges and a total area of 1 + 0.5 + 0.5 = 2.
    const polygon polygons[3] = {{1, 4, {1, 2, 3, 4}, {1, 2, 3, 4}}, {2, 3, {2, 5, 6, 0}, {5, 6, 7, 0}},
                                 {3, 3, {2, 6, 3, 0}, {7, 8, 2, 0}}};
    for (const polygon &poly : polygons) {
        if (b.failed) break;
        double coordinates[12];
        int32_t point_tags[4], edge_tags[4], point_required[4], edge_required[4];
        for (int32_t k = 0; k < poly.sides; ++k) {
            // Point ids start at 1 and the rows of p at 0, hence the subtraction. Three
            // coordinates are stored per corner, so the twelve entries suffice for the four-sided
            // polygon.
            std::copy(p[poly.points[k] - 1], p[poly.points[k] - 1] + 3, coordinates + 3 * k);
            // Tags are kept apart from ids by an offset: point 5 gets tag 15 and edge 6 gets tag
            // 26. A consumer that confuses the two therefore gets a visibly different number.
            point_tags[k] = 10 + poly.points[k];
            edge_tags[k] = 20 + poly.edges[k];
            // Just point 5 and edge 6 are marked as required. Edge 6 joins the points 5 and 6 and
            // belongs to one triangle.
            point_required[k] = poly.points[k] == 5 ? 1 : 0;
            edge_required[k] = poly.edges[k] == 6 ? 1 : 0;
        }
        norvane_cad_polygonal_face *face = norvane_cad_polygonal_face_new(b.cad, poly.id, poly.sides, coordinates);
        if (!face) {
            b.failed = true;
            break;
        }
        check(b, norvane_cad_polygonal_face_set_tag(face, poly.id));
        check(b, norvane_cad_polygonal_face_set_points_ids(face, poly.points));
        check(b, norvane_cad_polygonal_face_set_points_tags(face, point_tags));
        check(b, norvane_cad_polygonal_face_set_points_required_properties(face, point_required));
        check(b, norvane_cad_polygonal_face_set_edges_ids(face, poly.edges));
        check(b, norvane_cad_polygonal_face_set_edges_tags(face, edge_tags));
        check(b, norvane_cad_polygonal_face_set_edges_required_properties(face, edge_required));
    }
    for (int32_t k = 0; k < 6; ++k) add_vertex(b, k + 1, p[k][0], p[k][1], p[k][2]);
    return finish(b);
}

norvane_cad *make_wires(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    struct analytic {
        int32_t id;
        double r, c, tmax;
        int32_t start, end;
    };
    // The first curve is the closed unit circle on point 1. The second is a helix of radius 0.5
    // that climbs 0.25 per turn; over 4 pi it makes two turns and ends at z = 0.5.
    const analytic curves[2] = {{1, 1, 0, 2 * pi, 1, 1}, {2, 0.5, 0.25 / (2 * pi), 4 * pi, 2, 3}};
    for (const analytic &curve : curves) {
        if (b.failed) break;
        const wire_data value = {{curve.r, curve.c}};
        wire_data *data = new_record(value);
        if (!data) {
            b.failed = true;
            break;
        }
        norvane_cad_wire *wire = norvane_cad_wire_new(b.cad, curve.id, 0, curve.tmax, helix_wire, data);
        if (!wire) {
            norvane_free(data);
            b.failed = true;
            break;
        }
        // Ownership passes as in add_face_with: until this call succeeds the record is freed here,
        // and afterwards it goes with the wire.
        if (norvane_cad_wire_set_delete_function(wire, norvane_free) != 0) {
            norvane_free(data);
            b.failed = true;
            break;
        }
        check(b, norvane_cad_wire_set_clone_function(wire, clone_record<wire_data>));
        check(b, norvane_cad_wire_set_tag(wire, curve.id));
        check(b, norvane_cad_wire_set_extremities(wire, curve.start, curve.end));
        check(b, norvane_cad_wire_set_extremities_tag(wire, curve.start, curve.end));
        double a[3], z[3];
        // `data` now belongs to the wire but is still alive, so it can be read for the end points.
        helix_wire(0, a, nullptr, nullptr, data);
        helix_wire(curve.tmax, z, nullptr, nullptr, data);
        add_vertex(b, curve.start, a[0], a[1], a[2]);
        // The closed circle has one extremity for both ends, and its vertex must not be created
        // twice.
        if (curve.end != curve.start) add_vertex(b, curve.end, z[0], z[1], z[2]);
    }
    const double polyline[5][3] = {{0, 0, 1}, {1, 0, 1}, {1, 1, 1.5}, {2, 1, 1.5}, {2, 2, 2}};
    if (!b.failed) {
        // A wire given by its points alone, with no evaluation function or record to manage. Its
        // extremities are the first and fifth points, whose vertices are added after the block.
        norvane_cad_wire *wire = norvane_cad_wire_new_newton1(b.cad, 3, 5, &polyline[0][0]);
        if (!wire) {
            b.failed = true;
        } else {
            check(b, norvane_cad_wire_set_tag(wire, 3));
            check(b, norvane_cad_wire_set_extremities(wire, 4, 5));
            check(b, norvane_cad_wire_set_extremities_tag(wire, 4, 5));
        }
    }
    add_vertex(b, 4, polyline[0][0], polyline[0][1], polyline[0][2]);
    add_vertex(b, 5, polyline[4][0], polyline[4][1], polyline[4][2]);
    return finish(b);
}

norvane_cad *make_not_thread_safe(norvane_context *context, const model_options &options)
{
    builder b;
    // A copy of the options with thread_safe forced off, whatever the caller asked for, because
    // the evaluation function writes to its record.
    model_options unsafe = options;
    unsafe.thread_safe = false;
    if (!begin(b, context, unsafe)) return nullptr;
    counting_plane_data value;
    std::memset(&value, 0, sizeof value);
    std::copy(xy_plane.p, xy_plane.p + 9, value.p);
    // add_face_with is used directly because the record is not a surface_data. Its clone function
    // copies the counters too, so a cloned face carries on from the count reached at that moment.
    norvane_cad_face *face = add_face_with(b, 1, counting_plane_surface, new_record(value),
                                           clone_record<counting_plane_data>, 1, 0, 1, 0, 1);
    build_unit_square(b, face);
    return finish(b);
}

norvane_cad *make_crossing_faces(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double o1[3] = {-1, -1, 0}, x[3] = {1, 0, 0}, y[3] = {0, 1, 0};
    // Face 1 covers [-1, 1] x [-1, 1] in z = 0. Face 2 stands in x = 0 with y from -0.5 to 0.5 and
    // z from -1 to 1, so the two cross along a segment of length 1 on which neither has an edge.
    const double o2[3] = {0, -0.5, -1}, z[3] = {0, 0, 1};
    const int32_t edges1[4] = {1, 2, 3, 4}, points1[4] = {1, 2, 3, 4};
    const int32_t edges2[4] = {5, 6, 7, 8}, points2[4] = {5, 6, 7, 8};
    add_plane_rectangle(b, 1, o1, x, y, 2, 2, edges1, points1);
    add_plane_rectangle(b, 2, o2, y, z, 1, 2, edges2, points2);
    return finish(b);
}

norvane_cad *make_folded_strip(norvane_context *context, double gap, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double angle = 1.0;
    build_rectangle(b, add_face(b, 1, cylinder_surface, surface({1}), 1, 0, angle, 0, 1), angle, 1, 1, 1);
    // The outer sheet is concentric with the first and `gap` further from the axis. Orientation -1
    // turns its normal towards the axis, so the two sheets face each other. Its edges and points
    // use the numbers 5 to 8.
    build_rectangle(b, add_face(b, 2, cylinder_surface, surface({1 + gap}), -1, 0, angle, 0, 1), angle, 1, 5, 5);
    const double o[3] = {1, 0, 0}, x[3] = {1, 0, 0}, z[3] = {0, 0, 1};
    const int32_t edges[4] = {9, 10, 11, 12}, points[4] = {9, 10, 11, 12};
    // The third face lies in y = 0, where u = 0 on both sheets, and bridges them from x = 1 to 1 +
    // gap. It touches their ends in 3D but has edges and points 9 to 12 of its own.
    add_plane_rectangle(b, 3, o, x, z, gap, 1, edges, points);
    return finish(b);
}

norvane_cad *make_polyline_patch(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double quarter = pi / 2;
    norvane_cad_face *face = add_face(b, 1, cylinder_surface, surface({1}), 1, 0, quarter, 0, 1);
    const double size = options.size > 0 ? options.size : 0.1;
    // The four sides as uv curves of s in [0, 1]: a wavy bottom, then the
    // iso-lines u = pi/2, v = 1 and u = 0.
    auto side_uv = [quarter](int side, double s, double uv[2]) {
        // The parameter s runs along each side in loop order. The bottom rises as 0.1 sin(pi s),
        // which is 0 at both ends and leaves the corners in place. It takes 0.1 off the area pi /
        // 2, as build_table expects.
        switch (side) {
        case 0: uv[0] = quarter * s; uv[1] = 0.1 * std::sin(2 * quarter * s); break;
        case 1: uv[0] = quarter; uv[1] = s; break;
        case 2: uv[0] = quarter * (1 - s); uv[1] = 1; break;
        default: uv[0] = 0; uv[1] = 1 - s; break;
        }
    };
    const double side_length[4] = {quarter, 1, quarter, 1};
    for (int side = 0; side < 4 && !b.failed; ++side) {
        // The spacing rule is that of support_count, with a minimum of 5 vertices. For a side of
        // pi / 2 at size 0.1 that is 16 segments and 17 vertices.
        int32_t count = static_cast<int32_t>(std::ceil(side_length[side] / size - 1e-9)) + 1;
        if (count < 5) count = 5;
        std::vector<double> uv(2 * static_cast<size_t>(count)), xyz(3 * static_cast<size_t>(count));
        for (int32_t k = 0; k < count; ++k) {
            double *p = &uv[2 * static_cast<size_t>(k)];
            side_uv(side, static_cast<double>(k) / (count - 1), p);
            // The 3D points are evaluated on the surface at the uv points, so every vertex of the
            // polyline lies on the face; between the vertices its chords do not.
            check(b, norvane_cad_face_surface(face, p, &xyz[3 * static_cast<size_t>(k)], nullptr, nullptr, nullptr,
                                              nullptr, nullptr));
        }
        if (b.failed) break;
        const int32_t id = side + 1;
        norvane_cad_edge *edge = norvane_cad_edge_new_newton1(face, id, count, uv.data(), xyz.data());
        if (!edge) {
            b.failed = true;
            break;
        }
        set_handle_attributes(b, edge, id, 1, 1, id, id % 4 + 1);
        // Tells sample_edge_supports to keep the vertices the edge was built from.
        b.polylines.push_back(id);
    }
    add_vertex(b, 1, 1, 0, 0);
    // cos(pi / 2) is about 6e-17 in double precision and not 0. Using the same expression as the
    // surface keeps the vertex equal to the polyline's end.
    add_vertex(b, 2, std::cos(quarter), 1, 0);
    add_vertex(b, 3, std::cos(quarter), 1, 1);
    add_vertex(b, 4, 1, 0, 1);
    return finish(b);
}

namespace {

// The two quarter-cylinder patches, their common arc shared (one edge, 3) or
// given twice (edges 3 and 8 with their own points, the copy sampled more
// densely).
norvane_cad *build_stacked_patches(norvane_context *context, const model_options &options, bool sewn)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double quarter = pi / 2;
    // Both patches use the same cylinder with v as the height, so the upper one has the range [1,
    // 2] and the common arc is v = 1 in both.
    norvane_cad_face *lower = add_face(b, 1, cylinder_surface, surface({1}), 1, 0, quarter, 0, 1);
    add_line(b, lower, 1, 0, 0, quarter, 0, quarter, 1, 1, 1, 2);
    add_line(b, lower, 2, quarter, 0, quarter, 1, 1, 1, 1, 2, 3);
    // Edge 3 runs from point 3 at u = pi / 2 back to point 4 at u = 0, and this first use sets the
    // direction of the CAD edge. The upper face runs it the other way, hence the coorientation -1
    // and the swapped points in the sewn model.
    add_line(b, lower, 3, quarter, 1, 0, 1, quarter, 1, 1, 3, 4);
    add_line(b, lower, 4, 0, 1, 0, 0, 1, 1, 1, 4, 1);
    norvane_cad_face *upper = add_face(b, 2, cylinder_surface, surface({1}), 1, 0, quarter, 1, 2);
    // The upper face's bottom arc from (1, 0, 1) to (0, 1, 1).
    const int32_t start = sewn ? 4 : 7, end = sewn ? 3 : 8;
    if (sewn) {
        add_line(b, upper, 3, 0, 1, quarter, 1, quarter, 1, -1, start, end);
    } else {
        add_line(b, upper, 8, 0, 1, quarter, 1, quarter, 1, 1, start, end);
        // Edge 8 gets half as many support vertices again as it would otherwise, so its interior
        // points do not line up with those of edge 3 on the same arc.
        b.denser[8] = 1.5;
    }
    add_line(b, upper, 5, quarter, 1, quarter, 2, 1, 1, 1, end, 5);
    add_line(b, upper, 6, quarter, 2, 0, 2, quarter, 1, 1, 5, 6);
    add_line(b, upper, 7, 0, 2, 0, 1, 1, 1, 1, 6, start);
    add_vertex(b, 1, 1, 0, 0);
    add_vertex(b, 2, 0, 1, 0);
    add_vertex(b, 3, 0, 1, 1);
    add_vertex(b, 4, 1, 0, 1);
    add_vertex(b, 5, 0, 1, 2);
    add_vertex(b, 6, 1, 0, 2);
    // The unsewn model has second vertices at the ends of the arc: 7 coincides with 4 and 8 with
    // 3.
    if (!sewn) {
        add_vertex(b, 7, 1, 0, 1);
        add_vertex(b, 8, 0, 1, 1);
    }
    return finish(b);
}

}  // namespace

norvane_cad *make_sewn_patches(norvane_context *context, const model_options &options)
{
    return build_stacked_patches(context, options, true);
}

norvane_cad *make_unsewn_patches(norvane_context *context, const model_options &options)
{
    return build_stacked_patches(context, options, false);
}

namespace {

// The pin of the pin-on-box models: radius and height.
const double pin_radius = 0.067, pin_height = 0.1;

// The box 2 x 1 x 1 and, standing on its top face, a separate pin about the
// vertical axis through (cx, 0.5).
norvane_cad *build_pin_on_box(norvane_context *context, const model_options &options, double cx)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double lengths[3] = {2, 1, 1}, cy = 0.5, r = pin_radius, top = 1 + pin_height;
    add_box(b, lengths);
    // The pin's numbers follow on from the box's 6 faces, 12 edges and 8 points. It is a closed
    // body of its own: the disc at its foot is face 9, and the box's top face has no hole under
    // it.
    add_cylinder_side(b, 7, r, cx, cy, 1, pin_height, 13, 14, 15, 9, 10);
    norvane_cad_face *upper = add_face(b, 8, plane_surface, surface({0, 0, top, 1, 0, 0, 0, 1, 0}), 1, cx - r,
                                       cx + r, cy - r, cy + r);
    add_circle(b, upper, 14, cx, cy, r, 1, 10);
    // The foot disc lies in the plane of the box's top face, z = 1, with its normal downwards, out
    // of the pin. In that region the two faces overlap with opposite normals.
    norvane_cad_face *lower = add_face(b, 9, plane_surface, surface({0, 0, 1, 1, 0, 0, 0, 1, 0}), -1, cx - r,
                                       cx + r, cy - r, cy + r);
    add_circle(b, lower, 13, cx, cy, r, 1, 9);
    add_vertex(b, 9, cx + r, cy, 1);
    add_vertex(b, 10, cx + r, cy, top);
    return finish(b);
}

}  // namespace

norvane_cad *make_pin_on_box(norvane_context *context, const model_options &options)
{
    return build_pin_on_box(context, options, 1);
}

norvane_cad *make_pin_touching_box_edge(norvane_context *context, const model_options &options)
{
    // The pin's outermost point is at cx + r = 2, so its circle is tangent to the box edge at x =
    // 2.
    return build_pin_on_box(context, options, 2 - pin_radius);
}

norvane_cad *make_pin_over_box_edge(norvane_context *context, const model_options &options)
{
    // The axis is 0.4 of a radius inside the edge, so the pin hangs over it by 0.6 of a radius: cx
    // + r is about 2.04.
    return build_pin_on_box(context, options, 2 - 0.4 * pin_radius);
}

// ---- The holed plate ------------------------------------------------------------------

namespace {

// The holes of the holed plate: from the bottom face up, a chamfer from
// radius hole_chamfer_radius at z = 0 to hole_radius at z = hole_chamfer,
// the bore, and a countersink from hole_radius at z = thickness -
// hole_countersink to hole_countersink_radius at the top face.
const double plate_thickness = 0.5;
const double hole_radius = 0.2, hole_chamfer = 0.05, hole_chamfer_radius = 0.25;
const double hole_countersink = 0.15, hole_countersink_radius = 0.35;

// The wall of a hole between heights z0 and z1 (radii r0 and r1) about the
// axis through (cx, cy): u the angle, v = z - z0, its normal towards the axis
// (out of the plate).  Its lower circle `bottom` (closed on point `low` at
// angle 0) runs with the face, its upper circle `top` (on `high`) against it,
// and the seam from `low` to `high` is used at u = 2 pi and, backwards, at
// u = 0.  The circles are parametrised by arc length, as add_circle's.
void add_hole_wall(builder &b, int32_t face_id, double cx, double cy, double z0, double z1, double r0, double r1,
                   int32_t bottom, int32_t top, int32_t seam, int32_t low, int32_t high)
{
    // The circles and the seam are parametrised by 3D length. For the seam that is the slant of
    // the wall, which equals the height only for the bore, where r0 and r1 agree.
    const double height = z1 - z0, slant = std::hypot(height, r1 - r0);
    // The radius changes by (r1 - r0) / height per unit of v: -1 for the chamfer, 0 for the bore
    // and 1 for the countersink. z1 must be above z0. Orientation -1 makes the normal point to the
    // axis, since the material lies outside the wall.
    norvane_cad_face *wall = add_face(b, face_id, frustum_surface, surface({r0, (r1 - r0) / height, cx, cy, z0}), -1,
                                      0, 2 * pi, 0, height, true, false);
    add_line(b, wall, bottom, 0, 0, 2 * pi, 0, 2 * pi * r0, 1, 1, low, low);
    add_line(b, wall, seam, 2 * pi, 0, 2 * pi, height, slant, 1, 1, low, high);
    add_line(b, wall, top, 0, height, 2 * pi, height, 2 * pi * r1, -1, 1, high, high);
    add_line(b, wall, seam, 0, 0, 0, height, slant, -1, 1, low, high);
}

}  // namespace

norvane_cad *make_holed_plate(norvane_context *context, int32_t n, const model_options &options)
{
    if (n < 1) return nullptr;
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double lengths[3] = {static_cast<double>(n), static_cast<double>(n), plate_thickness};
    norvane_cad_face *top = add_box(b, lengths);
    norvane_cad_face *bottom = nullptr;
    // Faces are fetched by their 1-based position. add_box creates them axis by axis with the
    // lower side first, so the bottom face z = 0 is number 2 * 2 + 0 + 1 = 5.
    if (!b.failed) check(b, norvane_cad_get_face(b.cad, 5, &bottom));
    // The heights and radii at the four circles of a hole, from the bottom up. Consecutive entries
    // bound one wall: 0.25 to 0.2 over z from 0 to 0.05, 0.2 constant up to 0.35, then 0.2 to 0.35
    // at the top.
    const double z[4] = {0, hole_chamfer, plate_thickness - hole_countersink, plate_thickness};
    const double r[4] = {hole_chamfer_radius, hole_radius, hole_radius, hole_countersink_radius};
    for (int32_t i = 0; i < n && !b.failed; ++i)
        for (int32_t j = 0; j < n && !b.failed; ++j) {
            const int32_t h = i * n + j;
            const double cx = i + 0.5, cy = j + 0.5;
            // A hole takes seven edges, four circles and then three seams, and also four points
            // and three faces. Hole h = 1 has the circles 20 to 23, the seams 24 to 26, the points
            // 13 to 16 and the faces 10 to 12. The seam list in build_table depends on this
            // layout.
            const int32_t circle = 13 + 7 * h, seam = circle + 4, point = 9 + 4 * h;
            for (int32_t k = 0; k < 4; ++k) add_vertex(b, point + k, cx + r[k], cy, z[k]);
            // Circle k + 1 is the upper rim of wall k and the lower rim of wall k + 1, so the
            // three walls join along shared edges.
            for (int32_t k = 0; k < 3; ++k)
                add_hole_wall(b, 7 + 3 * h + k, cx, cy, z[k], z[k + 1], r[k], r[k + 1], circle + k, circle + k + 1,
                              seam + k, point + k, point + k + 1);
            // The holes of the two plate faces run clockwise in their (u, v) = (x, y).
            add_circle(b, bottom, circle, cx, cy, r[0], -1, point);
            add_circle(b, top, circle + 3, cx, cy, r[3], -1, point + 3);
        }
    return finish(b);
}

// ---- The pin-fin heat sink ------------------------------------------------------------

namespace {

// The widest sink whose apexes sink_apex keeps.
constexpr int32_t sink_max_pins_per_row = 32;

// p = R, H, cx, cy, z0: a cone about the vertical axis through (cx, cy),
// ((1 - v) R cos u + cx, (1 - v) R sin u + cy, z0 + v H): its base circle of
// radius R at v = 0, its apex (cx, cy, z0 + H) at v = 1.
int apex_cone_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                      double svv[3], void *user_data)
{
    const double *p = static_cast<const surface_data *>(user_data)->p;
    // cone_surface reads the first two parameters and gives the cone about the z axis. Moving it
    // changes the position only, so the derivatives stand as they are and the shift below tests
    // xyz alone for null.
    cone_surface(uv, xyz, su, sv, suu, suv, svv, user_data);
    if (xyz) xyz[0] += p[2], xyz[1] += p[3], xyz[2] += p[4];
    return 0;
}

// The apex of the pointed pin in column i (static data for the apex edges'
// constant 3D curves, which do not own it).
const double *sink_apex(int32_t i)
{
    // The table is filled on the first call and not changed afterwards, so the returned addresses
    // stay valid for the edges that keep them. i must lie in [0, sink_max_pins_per_row). The
    // points are at (i + 0.5, 0.5), the axes of the pins with j = 0.
    static const std::vector<std::array<double, 3>> apexes = [] {
        std::vector<std::array<double, 3>> points(sink_max_pins_per_row);
        for (int32_t k = 0; k < sink_max_pins_per_row; ++k) points[k] = {k + 0.5, 0.5, pin_fin_sink_shape.top};
        return points;
    }();
    return apexes[static_cast<size_t>(i)].data();
}

}  // namespace

norvane_cad *make_pin_fin_sink(norvane_context *context, int32_t n, const model_options &options)
{
    // The upper limit keeps the column index within the table of sink_apex.
    if (n < 1 || n > sink_max_pins_per_row) return nullptr;
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const pin_fin_sink_dimensions &d = pin_fin_sink_shape;
    const double r = d.radius, tip = d.top - d.tip_base, slant = std::hypot(r, tip);
    const double lengths[3] = {static_cast<double>(n), static_cast<double>(n), d.thickness};
    norvane_cad_face *base_top = add_box(b, lengths);
    // Running counters that start after the box's 6 faces, 12 edges and 8 points. They are needed
    // because the pins differ: a pointed one takes 5 edges and 3 points, a flat one 3 edges and 2
    // points, and both take 2 faces.
    int32_t face = 7, edge = 13, point = 9;
    for (int32_t i = 0; i < n && !b.failed; ++i)
        for (int32_t j = 0; j < n && !b.failed; ++j) {
            const double cx = i + 0.5, cy = j + 0.5;
            const bool pointed = j == 0;
            // The cylindrical part of a pointed pin stops at tip_base, where its cone begins; a
            // flat pin's goes up to the top.
            const double side_top = pointed ? d.tip_base : d.top;
            const int32_t bottom = edge, top = edge + 1, seam = edge + 2, low = point, high = point + 1;
            add_vertex(b, low, cx + r, cy, d.thickness);
            add_vertex(b, high, cx + r, cy, side_top);
            add_cylinder_side(b, face, r, cx, cy, d.thickness, side_top - d.thickness, bottom, top, seam, low, high);
            // The hole of the base's top face runs clockwise in its (u, v) = (x, y).
            add_circle(b, base_top, bottom, cx, cy, r, -1, low);
            if (pointed) {
                const int32_t tip_seam = edge + 3, apex_edge = edge + 4, apex = point + 2;
                const double *apex_xyz = sink_apex(i);
                add_vertex(b, apex, apex_xyz[0], apex_xyz[1], apex_xyz[2]);
                norvane_cad_face *cone = add_face(b, face + 1, apex_cone_surface,
                                                  surface({r, tip, cx, cy, d.tip_base}), 1, 0, 2 * pi, 0, 1, true);
                // The cone's base circle is the edge that closes the cylinder below it. The
                // cylinder walks it backwards and the cone forwards, so the two faces join there.
                add_line(b, cone, top, 0, 0, 2 * pi, 0, 2 * pi * r, 1, 1, high, high);
                add_line(b, cone, tip_seam, 2 * pi, 0, 2 * pi, 1, slant, 1, 1, high, apex);
                // The line v = 1 is the apex, so this edge has uv length 2 pi and no 3D length.
                // The point comes from sink_apex because its address must outlast this function.
                make_degenerated(b, add_line(b, cone, apex_edge, 0, 1, 2 * pi, 1, 2 * pi, -1, 1, apex, apex),
                                 apex_xyz);
                add_line(b, cone, tip_seam, 0, 0, 0, 1, slant, -1, 1, high, apex);
                // These steps must match the ids handed out above, and pin_fin_sink_info repeats
                // them to predict the seams and apexes. A change here has to be made there too.
                edge += 5;
                point += 3;
            } else {
                norvane_cad_face *cap = add_face(b, face + 1, plane_surface,
                                                 surface({0, 0, d.top, 1, 0, 0, 0, 1, 0}), 1, cx - r, cx + r, cy - r,
                                                 cy + r);
                add_circle(b, cap, top, cx, cy, r, 1, high);
                edge += 3;
                point += 2;
            }
            face += 2;
        }
    return finish(b);
}

double pin_fin_sink_area(int32_t n)
{
    const pin_fin_sink_dimensions &d = pin_fin_sink_shape;
    const double r = d.radius, tip = d.top - d.tip_base, side = 2 * pi * r;
    // A flat pin adds its lateral face and its top disc. Its foot is not counted here: the same
    // area pi r^2 is taken off the base for each pin below.
    const double flat = side * (d.top - d.thickness) + pi * r * r;
    // A pointed pin has the shorter cylinder and, instead of a disc, a cone with lateral area pi r
    // times its slant length.
    const double pointed = side * (d.tip_base - d.thickness) + pi * r * std::hypot(r, tip);
    // The base: its bottom, its four sides and its top less the pins' feet.
    const double base = 2.0 * n * n + 4.0 * n * d.thickness - n * n * pi * r * r;
    // A row has one pointed pin and n - 1 flat ones, so n = 3 gives 6 flat and 3 pointed pins.
    return base + n * (n - 1) * flat + n * pointed;
}

double pin_fin_sink_volume(int32_t n)
{
    const pin_fin_sink_dimensions &d = pin_fin_sink_shape;
    const double disk = pi * d.radius * d.radius, tip = d.top - d.tip_base;
    const double flat = disk * (d.top - d.thickness);
    // The pointed pin is a cylinder up to tip_base with a cone of a third of the same disc times
    // the tip's height on top.
    const double pointed = disk * (d.tip_base - d.thickness) + disk * tip / 3;
    return n * n * d.thickness + n * (n - 1) * flat + n * pointed;
}

// ---- Models of the 3D topology repairs ------------------------------------------------

namespace {

// The default sewing tolerance of the pre-processor: this share of the
// model size.
constexpr double default_sewing_share = 0.0005;

// A face of the plane o + u e1 + v e2 (uv box [0, l1] x [0, l2]) with the
// given orientation.
norvane_cad_face *add_plane_face(builder &b, int32_t id, const double o[3], const double e1[3], const double e2[3],
                                 int32_t orientation, double l1, double l2)
{
    return add_face(b, id, plane_surface, surface({o[0], o[1], o[2], e1[0], e1[1], e1[2], e2[0], e2[1], e2[2]}),
                    orientation, 0, l1, 0, l2);
}

// A straight edge between two uv points of a face, parametrised by length.
void add_segment(builder &b, norvane_cad_face *face, int32_t id, const double a[2], const double c[2], int32_t start,
                 int32_t end, int32_t coorientation = 1)
{
    // The orientation is fixed at 1, so the corners have to be given in the order of the loop. A
    // handle that runs against its CAD edge is expressed by coorientation -1 with swapped
    // extremities.
    add_line(b, face, id, a[0], a[1], c[0], c[1], std::hypot(c[0] - a[0], c[1] - a[1]), 1, coorientation, start,
             end);
}

// A polyline wire through n points with its extremities (with CAD vertices
// for them unless the model has them already).
void add_polyline_wire(builder &b, int32_t id, const double *points, int32_t n, int32_t start, int32_t end,
                       bool vertices = true)
{
    if (b.failed) return;
    norvane_cad_wire *wire = norvane_cad_wire_new_newton1(b.cad, id, n, points);
    if (!wire) {
        b.failed = true;
        return;
    }
    check(b, norvane_cad_wire_set_tag(wire, id));
    check(b, norvane_cad_wire_set_extremities(wire, start, end));
    check(b, norvane_cad_wire_set_extremities_tag(wire, start, end));
    if (!vertices) return;
    add_vertex(b, start, points[0], points[1], points[2]);
    // The last point starts at index 3 (n - 1). A closed wire, with equal start and end, would
    // need `vertices` off to avoid making the same vertex twice.
    add_vertex(b, end, points[3 * (n - 1)], points[3 * (n - 1) + 1], points[3 * (n - 1) + 2]);
}

// The circular arc of sagitta h over the uv chord from a to c, bulging to
// the right of a -> c, by arc length from a (extremities start at a, end at
// c), walked by its face with `orientation`.
void add_bowed_edge(builder &b, norvane_cad_face *face, int32_t id, const double a[2], const double c[2], double h,
                    int32_t start, int32_t end, int32_t orientation = 1)
{
    const double dx = c[0] - a[0], dy = c[1] - a[1], chord = std::hypot(dx, dy);
    // R follows from the half chord and the sagitta, R^2 = (chord / 2)^2 + (R - h)^2. For chord 1
    // and h 0.5, R is 0.5 and the half angle pi / 2. h must be positive and at most half the
    // chord, because asin yields the smaller arc.
    const double R = (chord * chord / 4 + h * h) / (2 * h), half = std::asin(chord / (2 * R));
    // The right-hand normal of the chord; the centre lies on the other side.
    const double nx = dy / chord, ny = -dx / chord;
    // The centre lies R - h from the middle of the chord, on the side away from the bulge. For the
    // half circle R equals h and the centre is the middle itself.
    const double centre[2] = {(a[0] + c[0]) / 2 - (R - h) * nx, (a[1] + c[1]) / 2 - (R - h) * ny};
    // Used as the phase of the pcurve, so that t = 0 falls on `a`.
    const double start_angle = std::atan2(a[1] - centre[1], a[0] - centre[0]);
    // With the bulge on the right the arc turns counter-clockwise about the
    // centre, whatever the angles of its ends: a half circle, whose ends are
    // pi apart either way, keeps to its side.
    const double w = 1.0 / R;
    const pcurve_data curve = {1, {centre[0], centre[1], R, w, start_angle, 0}};
    // The arc spans twice the half angle, so the range ends at 2 half R, its arc length, where the
    // curve reaches c. Orientation -1 lets a loop walk it from c to a without changing its
    // parametrisation.
    add_edge(b, face, id, 0, 2 * half * R, curve, orientation, 1, start, end);
}

// The six faces of make_box's geometry, each with edges 4f - 3 .. 4f and
// points 4f - 3 .. 4f of its own (f its number), each moved along its normal
// by `jitter` times -1, 0 or 1 (by f).
norvane_cad *build_separate_box(norvane_context *context, const model_options &options, double jitter)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double lengths[3] = {2, 1, 1};
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            const int32_t f = 2 * axis + side + 1;
            const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
            double o[3] = {0, 0, 0}, e1[3] = {0, 0, 0}, e2[3] = {0, 0, 0};
            // (f % 3) - 1 is 0, 1, -1, 0, 1, -1 for the faces 1 to 6. Opposite faces therefore
            // move by different amounts, and neighbouring faces no longer meet exactly when jitter
            // is not 0.
            o[axis] = side * lengths[axis] + jitter * ((f % 3) - 1);
            e1[a1] = 1;
            e2[a2] = 1;
            // Used for both edges and points: face 3 has the numbers 9 to 12. As no block is
            // shared, each face is a separate piece of the model.
            const int32_t ids[4] = {4 * f - 3, 4 * f - 2, 4 * f - 1, 4 * f};
            norvane_cad_face *face = add_plane_rectangle(b, f, o, e1, e2, lengths[a1], lengths[a2], ids, ids);
            // add_plane_rectangle sets orientation 1, the normal along the positive axis. That is
            // outwards on the upper sides and has to be reversed on the lower ones.
            if (face) check(b, norvane_cad_face_set_orientation(face, side ? 1 : -1));
        }
    return finish(b);
}

// The sewing tolerance of a T-junction model with offset d: the model box is
// [0, 2] x [0, 2 + d] x [-1 or 0, 0].
double t_junction_offset(double fraction, bool below)
{
    double d = 0;
    // The offset is a share of the model size, which itself contains the offset, so the equation
    // is solved by repeated substitution. For fraction 1 without the lower face the first pass
    // gives 0.001414 and the next changes it by about 5e-7; 20 passes leave only rounding.
    for (int k = 0; k < 20; ++k) d = fraction * default_sewing_share * std::sqrt(4 + (2 + d) * (2 + d) + (below ? 1 : 0));
    return d;
}

// make_box and face 7, the rectangle o + u (1, 0, 0) + v e2 over [0, 2] x
// [0, l2] with edges 13..16 and points 9..12 of its own.
norvane_cad *build_box_with_face(norvane_context *context, const model_options &options, const double o[3],
                                 const double e2[3], double l2)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double lengths[3] = {2, 1, 1}, ex[3] = {1, 0, 0};
    add_box(b, lengths);
    // The ids follow the box's 12 edges and 8 points. The added face may lie on a face or an edge
    // of the box, but it shares none of its topology.
    const int32_t edges[4] = {13, 14, 15, 16}, points[4] = {9, 10, 11, 12};
    add_plane_rectangle(b, 7, o, ex, e2, 2, l2, edges, points);
    return finish(b);
}

}  // namespace

norvane_cad *make_separate_box(norvane_context *context, const model_options &options)
{
    // sqrt(6) is the diagonal of the 2 x 1 x 1 box, so the faces are displaced by at most 3e-7 of
    // the model size.
    return build_separate_box(context, options, 0.3e-6 * std::sqrt(6.0));
}

norvane_cad *make_t_junction(norvane_context *context, double offset_fraction, bool shared_below,
                             const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The long rectangle ends at y = 1 and the two unit squares start at y = 1 + d. Edge 3 of
    // length 2 thus faces the edges 5 and 9 of length 1 across the offset, and their common corner
    // at x = 1 falls on its middle.
    const double d = t_junction_offset(offset_fraction, shared_below);
    const double ex[3] = {1, 0, 0}, ey[3] = {0, 1, 0};
    const double o_long[3] = {0, 0, 0}, o_left[3] = {0, 1 + d, 0}, o_right[3] = {1, 1 + d, 0};
    const int32_t long_ids[4] = {1, 2, 3, 4}, left_ids[4] = {5, 6, 7, 8}, right_ids[4] = {9, 10, 11, 12};
    add_plane_rectangle(b, 1, o_long, ex, ey, 2, 1, long_ids, long_ids);
    add_plane_rectangle(b, 2, o_left, ex, ey, 1, 1, left_ids, left_ids);
    add_plane_rectangle(b, 3, o_right, ex, ey, 1, 1, right_ids, right_ids);
    if (shared_below) {
        // In the plane y = 1 below the long face, u along x and v along -z:
        // edge 3 run against the long face's direction.
        const double o[3] = {0, 1, 0}, e2[3] = {0, 0, -1};
        norvane_cad_face *face = add_plane_face(b, 4, o, ex, e2, 1, 2, 1);
        const double c[4][2] = {{0, 0}, {2, 0}, {2, 1}, {0, 1}};
        // On the long face edge 3 runs from point 3 at x = 2 to point 4 at x = 0. Here u grows
        // with x, so the handle starts at point 4 and ends at 3 with coorientation -1.
        add_segment(b, face, 3, c[0], c[1], 4, 3, -1);
        add_segment(b, face, 13, c[1], c[2], 3, 13);
        add_segment(b, face, 14, c[2], c[3], 13, 14);
        add_segment(b, face, 15, c[3], c[0], 14, 4);
        add_vertex(b, 13, 2, 1, -1);
        add_vertex(b, 14, 0, 1, -1);
    }
    return finish(b);
}

norvane_cad *make_bowed_pair(norvane_context *context, bool lens, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    build_unit_square(b, add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1));
    // The diagonal of the model box without the tiny bulge: [0, 1] x [0, 1] for the lens and [0,
    // 2] x [0, 1] for the two squares. The sagitta below is 0.3 of the sewing tolerance for that
    // size.
    const double size = lens ? std::sqrt(2.0) : std::sqrt(5.0);
    const double h = 0.3 * default_sewing_share * size;
    const double p2[2] = {1, 0}, p3[2] = {1, 1};
    if (lens) {
        // The second face is the sliver between the chord x = 1 and the arc. The chord, edge 8,
        // coincides with edge 2 of the square but has its own id; they meet at the shared points 2
        // and 3.
        norvane_cad_face *face = add_face(b, 2, plane_surface, xy_plane, 1, 1, 1 + h, 0, 1);
        add_bowed_edge(b, face, 9, p2, p3, h, 2, 3);
        add_segment(b, face, 8, p3, p2, 3, 2);
    } else {
        norvane_cad_face *face = add_face(b, 2, plane_surface, xy_plane, 1, 1, 2, 0, 1);
        const double p5[2] = {2, 0}, p6[2] = {2, 1};
        add_segment(b, face, 5, p2, p5, 2, 5);
        add_segment(b, face, 6, p5, p6, 5, 6);
        add_segment(b, face, 7, p6, p3, 6, 3);
        // The arc bulges to the right of the direction from point 2 to 3, that is into the second
        // square, which lacks the sliver between chord and arc.
        add_bowed_edge(b, face, 8, p2, p3, h, 2, 3, -1);  // walked from point 3 to point 2
        add_vertex(b, 5, 2, 0, 0);
        add_vertex(b, 6, 2, 1, 0);
    }
    return finish(b);
}

norvane_cad *make_square_with_lens(norvane_context *context, double h, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    build_unit_square(b, add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1));
    const double p2[2] = {1, 0}, p3[2] = {1, 1};
    // The sliver is h wide at its middle, so the range in u ends at 1 + h. Square edge 2, chord 5
    // and arc 6 join the same two points.
    norvane_cad_face *face = add_face(b, 2, plane_surface, xy_plane, 1, 1, 1 + h, 0, 1);
    add_bowed_edge(b, face, 6, p2, p3, h, 2, 3);
    add_segment(b, face, 5, p3, p2, 3, 2);
    return finish(b);
}

norvane_cad *make_split_disc(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    const double p1[2] = {1, 0.5}, p2[2] = {0, 0.5};
    // A sagitta of 0.5 on a chord of length 1 gives half circles of radius 0.5. The bulge is on
    // the right of the direction of travel, so the first arc, going left, is the upper half and
    // the second the lower one.
    add_bowed_edge(b, face, 1, p1, p2, 0.5, 1, 2);
    add_bowed_edge(b, face, 2, p2, p1, 0.5, 2, 1);
    add_vertex(b, 1, 1, 0.5, 0);
    add_vertex(b, 2, 0, 0.5, 0);
    return finish(b);
}

norvane_cad *make_box_with_twin_face(norvane_context *context, const model_options &options)
{
    // The added face spans [0, 2] x [0, 1] at z = 1 and coincides with the top face of the box,
    // edge for edge, under ids of its own.
    const double o[3] = {0, 0, 1}, ey[3] = {0, 1, 0};
    return build_box_with_face(context, options, o, ey, 1);
}

norvane_cad *make_twin_cylinder_patches(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double angle = pi / 2;
    build_rectangle(b, add_face(b, 1, cylinder_surface, surface({1}), 1, 0, angle, 0, 1), angle, 1);
    // The second patch repeats the first in surface, range and orientation; the ids starting at 5
    // are what sets it apart.
    build_rectangle(b, add_face(b, 2, cylinder_surface, surface({1}), 1, 0, angle, 0, 1), angle, 1, 5, 5);
    return finish(b);
}

norvane_cad *make_box_with_fin(norvane_context *context, const model_options &options)
{
    // The fin stands in the plane y = 1 and rises 0.5 from the box's top edge at y = 1, z = 1. Its
    // lower side lies on that edge without sharing it.
    const double o[3] = {0, 1, 1}, ez[3] = {0, 0, 1};
    return build_box_with_face(context, options, o, ez, 0.5);
}

norvane_cad *make_split_seam_cylinder(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double r = 1, h = 2;
    // The last argument gives the seam handle at u = 0 the id 4. The seam line is then covered by
    // two CAD edges with one use each, although both join the points 1 and 2.
    add_cylinder_side(b, 1, r, 0, 0, 0, h, 1, 2, 3, 1, 2, 4);
    norvane_cad_face *bottom = add_face(b, 2, plane_surface, xy_plane, -1, -r, r, -r, r);
    add_circle(b, bottom, 1, 0, 0, r, 1, 1);
    norvane_cad_face *top = add_face(b, 3, plane_surface, surface({0, 0, h, 1, 0, 0, 0, 1, 0}), 1, -r, r, -r, r);
    add_circle(b, top, 2, 0, 0, r, 1, 2);
    add_vertex(b, 1, r, 0, 0);
    add_vertex(b, 2, r, 0, h);
    return finish(b);
}

norvane_cad *make_cut_cylinder_side(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double r = 1, h = 2;
    norvane_cad_face *side = add_face(b, 1, cylinder_surface, surface({r, 0, 0, 0}), 1, 0, 2 * pi, 0, h, true, false);
    // The side is cut open along its seam. The points 1 and 2 belong to the end u = 2 pi, and 3
    // and 4 to u = 0, at the same coordinates. The two circles therefore start and end on
    // different points, and the seam lines are the separate edges 3 and 4.
    add_line(b, side, 1, 0, 0, 2 * pi, 0, 2 * pi * r, 1, 1, 3, 1);
    add_line(b, side, 3, 2 * pi, 0, 2 * pi, h, h, 1, 1, 1, 2);
    add_line(b, side, 2, 0, h, 2 * pi, h, 2 * pi * r, -1, 1, 4, 2);
    add_line(b, side, 4, 0, 0, 0, h, h, -1, 1, 3, 4);
    add_vertex(b, 1, r, 0, 0);
    add_vertex(b, 2, r, 0, h);
    add_vertex(b, 3, r, 0, 0);
    add_vertex(b, 4, r, 0, h);
    return finish(b);
}

norvane_cad *make_slot_square(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The full width 2 w is 0.3 of the sewing tolerance for the unit square, about 2.1e-4. The
    // loop goes down one wall of the slot to y = 0.5, across it and up the other wall.
    const double w = 0.3 * default_sewing_share * std::sqrt(2.0) / 2;  // half the slot's width
    const double corners[8][2] = {{0, 0},         {1, 0},         {1, 1},         {0.5 + w, 1},
                                  {0.5 + w, 0.5}, {0.5 - w, 0.5}, {0.5 - w, 1},   {0, 1}};
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    for (int32_t k = 0; k < 8; ++k) {
        add_segment(b, face, k + 1, corners[k], corners[(k + 1) % 8], k + 1, (k + 1) % 8 + 1);
        add_vertex(b, k + 1, corners[k][0], corners[k][1], 0);
    }
    return finish(b);
}

norvane_cad *make_square_with_wires(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    build_unit_square(b, add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1));
    // The model box is [0, 1.2] x [-0.6, 1] x 0: its size is 2.
    const double d = default_sewing_share * 2.0 / 20;
    // With d = 5e-5, a twentieth of the tolerance 0.001, wire 1 ends d below the middle of edge 1.
    // Wire 2 ends d away in x and in y from corner (1, 0), and wire 3 starts d beside the first
    // point of wire 1. No two of these ends share an id.
    const double below_middle[9] = {0.5, -0.3, 0, 0.5, -0.1, 0, 0.5, -d, 0};
    const double near_corner[9] = {1.2, -0.2, 0, 1.1, -0.1, 0, 1 + d, -d, 0};
    const double from_first[9] = {0.5 + d, -0.3, 0, 0.8, -0.5, 0, 1, -0.6, 0};
    add_polyline_wire(b, 1, below_middle, 3, 5, 6);
    add_polyline_wire(b, 2, near_corner, 3, 7, 8);
    add_polyline_wire(b, 3, from_first, 3, 9, 10);
    return finish(b);
}

norvane_cad *make_wired_bump(norvane_context *context, double amplitude, double lift, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const surface_data bump = surface({0, amplitude});
    norvane_cad_face *face = add_face(b, 1, height_surface, bump, 1, 0, 1, 0, 1);
    build_rectangle(b, face, 1, 1);
    const double near[2] = {0.15, 0.15};
    // The formula of the bump in height_surface. It must stay the same as there, so that vertex 5
    // and the end of wire 9 lie on the face.
    const double z = amplitude * std::sin(pi * near[0]) * std::sin(pi * near[1]);
    if (!b.failed) {
        norvane_cad_point *point = norvane_cad_point_new(face, 5, near);
        if (!point) b.failed = true;
        else check(b, norvane_cad_point_set_tag(point, 5));
    }
    add_vertex(b, 5, near[0], near[1], z);
    // Wire 9 from corner 1 to point 5, its middle point lifted off the chord.
    const double along[9] = {0, 0, 0, near[0] / 2, near[1] / 2, z / 2 + lift, near[0], near[1], z};
    // Vertices are off because point 1 came with the rectangle and point 5 just above; adding them
    // again would duplicate their ids.
    add_polyline_wire(b, 9, along, 3, 1, 5, false);
    // Wire 10 straight through the bump at (0.6, 0.6).
    const double through[6] = {0.6, 0.6, -0.5, 0.6, 0.6, 0.5};
    // The wire rises along x = y = 0.6 from z = -0.5 to 0.5. It pierces the face at 0.9045 times
    // the amplitude, so at about 0.09 for an amplitude of 0.1, and has no vertex there.
    add_polyline_wire(b, 10, through, 2, 6, 7);
    return finish(b);
}

norvane_cad *make_unsewn_square_grid(norvane_context *context, int32_t n, const model_options &options)
{
    // With pitch 1 neighbouring squares touch along whole sides, yet each has its own edges and
    // points, so an inner side is present twice.
    return n < 1 ? nullptr : build_square_array(context, options, n, 1, 1.0);
}

norvane_cad *make_cut_square_pair(norvane_context *context, int32_t cuts, const model_options &options)
{
    if (cuts < 0 || cuts > 4) return nullptr;
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double leg = 1e-4;
    // The loop: corner k cut by a tiny edge when k < cuts, side k split in
    // its middle when k >= cuts: 8 edges.
    const double corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Each corner adds two points whether it is cut or not, so the loop has eight for any number
    // of cuts. `tiny` runs parallel to it and must get one entry per point.
    std::vector<std::array<double, 2>> loop;
    std::vector<bool> tiny;  // the edge from loop point i to i + 1
    for (int k = 0; k < 4; ++k) {
        const double *c = corners[k], *next = corners[(k + 1) % 4], *prev = corners[(k + 3) % 4];
        if (k < cuts) {
            // A cut corner is replaced by a point 1e-4 back towards the previous corner and one
            // 1e-4 on towards the next. Corner 0 becomes (0, 1e-4) and (1e-4, 0), joined by an
            // edge about 1.4e-4 long.
            loop.push_back({c[0] + leg * (prev[0] - c[0]), c[1] + leg * (prev[1] - c[1])});
            tiny.push_back(true);
            loop.push_back({c[0] + leg * (next[0] - c[0]), c[1] + leg * (next[1] - c[1])});
        } else {
            loop.push_back({c[0], c[1]});
        }
        tiny.push_back(false);
        if (k >= cuts) {
            loop.push_back({(c[0] + next[0]) / 2, (c[1] + next[1]) / 2});
            tiny.push_back(false);
        }
    }
    const int32_t n = static_cast<int32_t>(loop.size());
    for (int32_t f = 1; f <= 2; ++f) {
        norvane_cad_face *face = add_face(b, f, plane_surface, xy_plane, 1, 0, 1, 0, 1);
        int32_t shared = 0, own = 0;
        for (int32_t i = 0; i < n; ++i) {
            // Ordinary edges are numbered by `shared`, which restarts for each face, so both faces
            // use the same ids. Tiny ones get an id per face: with one cut these are 101 and 201,
            // next to the shared edges 1 to 7.
            const int32_t id = tiny[static_cast<size_t>(i)] ? 100 * f + ++own : ++shared;
            add_segment(b, face, id, loop[static_cast<size_t>(i)].data(), loop[static_cast<size_t>((i + 1) % n)].data(),
                        i + 1, (i + 1) % n + 1);
        }
    }
    // The vertices are made once, after both faces, because the faces use the same eight points.
    for (int32_t i = 0; i < n; ++i)
        add_vertex(b, i + 1, loop[static_cast<size_t>(i)][0], loop[static_cast<size_t>(i)][1], 0);
    return finish(b);
}

norvane_cad *make_bump_over_square(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    build_rectangle(b, add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1), 1, 1);
    // The same edge and point ids as the flat face, so the two are joined along the whole border.
    // The bump is 0 there, so the 3D curves agree. Vertices are off because the first rectangle
    // made them.
    build_rectangle(b, add_face(b, 2, height_surface, surface({0, 0.1}), 1, 0, 1, 0, 1), 1, 1, 1, 1, false);
    return finish(b);
}

norvane_cad *make_micro_arc_sector(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    const double eps = 1e-5, quarter = pi / 2;
    // The inner radius is 1e-5 instead of 0, so the inner side is a real arc of length 1.57e-5 and
    // not a degenerated edge. In uv it is as long as the outer one, pi / 2.
    norvane_cad_face *face = add_face(b, 1, polar_surface, surface({0}), 1, eps, 1, 0, quarter);
    const double c[4][2] = {{eps, 0}, {1, 0}, {1, quarter}, {eps, quarter}};
    for (int32_t k = 0; k < 4; ++k) add_segment(b, face, k + 1, c[k], c[(k + 1) % 4], k + 1, (k + 1) % 4 + 1);
    add_vertex(b, 1, eps, 0, 0);
    add_vertex(b, 2, 1, 0, 0);
    add_vertex(b, 3, 0, 1, 0);
    add_vertex(b, 4, 0, eps, 0);
    return finish(b);
}

norvane_cad *make_short_edge_over_curve(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The model box is [0, 1] x [-1, 0.6]: s = 0.0005 sqrt(3.56).
    const double s = default_sewing_share * std::sqrt(3.56);
    const double below[4][2] = {{0, -1}, {1, -1}, {1, 0}, {0, 0}};
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, -1, 0);
    for (int32_t k = 0; k < 4; ++k) {
        add_segment(b, face, k + 1, below[k], below[(k + 1) % 4], k + 1, (k + 1) % 4 + 1);
        add_vertex(b, k + 1, below[k][0], below[k][1], 0);
    }
    // Edge 5 goes from 0.9 s down to 0.05 s above edge 3, the side y = 0 of the first face. It is
    // 0.85 s long, so both of its ends and its whole length are within the tolerance.
    const double above[4][2] = {{0.3, 0.9 * s}, {0.3, 0.05 * s}, {0.8, 0.4}, {0.3, 0.6}};
    face = add_face(b, 2, plane_surface, xy_plane, 1, 0.3, 0.8, 0, 0.6);
    for (int32_t k = 0; k < 4; ++k) {
        add_segment(b, face, k + 5, above[k], above[(k + 1) % 4], k + 5, (k + 1) % 4 + 5);
        add_vertex(b, k + 5, above[k][0], above[k][1], 0);
    }
    return finish(b);
}

norvane_cad *make_fanned_squares(norvane_context *context, double angle_degrees, double second_length,
                                 const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    build_unit_square(b, add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1));
    // The angle is measured clockwise from the x axis in the plane z = 0, so it is the opening
    // between edge 1 of the square and edge 5 of the parallelogram at point 1.
    const double a = angle_degrees * pi / 180, c = std::cos(a), s = std::sin(a);
    // The parallelogram P, q1 = L (c, -s), q1 + (0, -1), (0, -1) in its own
    // parameters (along (c, -s) by length, and along -y).
    const double o[3] = {0, 0, 0}, e1[3] = {c, -s, 0}, e2[3] = {0, -1, 0};
    // e1 x e2 is (0, 0, -cos a), which points down for angles below 90 degrees. Orientation -1
    // turns the normal up again, to match the square. The axes are not orthogonal unless the angle
    // is 0.
    norvane_cad_face *face = add_face(b, 2, plane_surface, surface({o[0], o[1], o[2], e1[0], e1[1], e1[2], e2[0], e2[1],
                                                                    e2[2]}),
                                      -1, 0, second_length, 0, 1);
    const double corners[4][2] = {{0, 0}, {second_length, 0}, {second_length, 1}, {0, 1}};
    // The parallelogram shares corner 1 with the square and no edge. Its remaining corners
    // continue the numbering at 5.
    const int32_t points[4] = {1, 5, 6, 7};
    for (int32_t k = 0; k < 4; ++k)
        add_segment(b, face, k + 5, corners[k], corners[(k + 1) % 4], points[k], points[(k + 1) % 4]);
    add_vertex(b, 5, second_length * c, -second_length * s, 0);
    add_vertex(b, 6, second_length * c, -second_length * s - 1, 0);
    add_vertex(b, 7, 0, -1, 0);
    return finish(b);
}

// ---- The table of models ---------------------------------------------------------

// ---- Planar polygons ------------------------------------------------------------

namespace {

double dot3(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The orthonormal frame of a planar polygon: origin at its first vertex,
// e1 along its first side, e2 = n x e1 with n its Newell normal.  False for
// a degenerate polygon.
bool polygon_frame(const std::vector<std::array<double, 3>> &points, const std::vector<int32_t> &face, double o[3],
                   double e1[3], double e2[3])
{
    if (face.size() < 3) return false;
    double n[3] = {0, 0, 0};
    // Newell's sum adds a term per side, including the closing one, and so works for concave
    // polygons and for collinear corners. Its length is twice the area: for the unit square listed
    // counter-clockwise n is (0, 0, 2).
    for (size_t k = 0; k < face.size(); ++k) {
        const double *a = points[static_cast<size_t>(face[k] - 1)].data();
        const double *c = points[static_cast<size_t>(face[(k + 1) % face.size()] - 1)].data();
        n[0] += (a[1] - c[1]) * (a[2] + c[2]);
        n[1] += (a[2] - c[2]) * (a[0] + c[0]);
        n[2] += (a[0] - c[0]) * (a[1] + c[1]);
    }
    const double *p0 = points[static_cast<size_t>(face[0] - 1)].data();
    const double *p1 = points[static_cast<size_t>(face[1] - 1)].data();
    for (int k = 0; k < 3; ++k) o[k] = p0[k], e1[k] = p1[k] - p0[k];
    const double ln = std::sqrt(dot3(n, n)), l1 = std::sqrt(dot3(e1, e1));
    // The negated tests also reject NaN. A zero normal means that the corners enclose no area, and
    // a zero first side leaves no direction for e1.
    if (!(ln > 0) || !(l1 > 0)) return false;
    for (int k = 0; k < 3; ++k) n[k] /= ln, e1[k] /= l1;
    // With this order e1 x e2 equals n, so the face normal follows the order in which the corners
    // are listed: counter-clockwise seen from the side it points to.
    e2[0] = n[1] * e1[2] - n[2] * e1[1];
    e2[1] = n[2] * e1[0] - n[0] * e1[2];
    e2[2] = n[0] * e1[1] - n[1] * e1[0];
    return true;
}

void to_plane(const double *p, const double o[3], const double e1[3], const double e2[3], double uv[2])
{
    const double d[3] = {p[0] - o[0], p[1] - o[1], p[2] - o[2]};
    // The component along the normal is dropped, so a point off the plane is projected onto it.
    uv[0] = dot3(d, e1);
    uv[1] = dot3(d, e2);
}

}  // namespace

int32_t planar_polygon_edge(const std::vector<std::vector<int32_t>> &faces, int32_t a, int32_t b)
{
    // Repeats the numbering of make_planar_polygons: a side gets the next number when it is first
    // met, going through the faces in order. The two must stay in step. The id_offset of a model
    // is not included.
    std::map<std::pair<int32_t, int32_t>, int32_t> ids;
    for (const std::vector<int32_t> &face : faces)
        for (size_t k = 0; k < face.size(); ++k) {
            const int32_t p = face[k], q = face[(k + 1) % face.size()];
            const auto key = std::make_pair(std::min(p, q), std::max(p, q));
            // From C++17 on the right side is evaluated before ids[key] inserts the entry, so
            // size() counts the earlier sides and the first one gets 1. For the cut box, sides
            // 1-5, 5-9, 8-9, 4-8 and 1-4 of the first face are 1 to 5.
            if (!ids.count(key)) ids[key] = static_cast<int32_t>(ids.size()) + 1;
        }
    const auto found = ids.find(std::make_pair(std::min(a, b), std::max(a, b)));
    // Edge ids start at 1, so 0 tells that a and b are not neighbours in any polygon. The order of
    // a and b does not matter.
    return found == ids.end() ? 0 : found->second;
}

norvane_cad *make_planar_polygons(norvane_context *context, const std::vector<std::array<double, 3>> &points,
                                  const std::vector<std::vector<int32_t>> &faces,
                                  const std::vector<std::vector<int32_t>> &face_points, const model_options &options)
{
    planar_polygons_model model;
    model.points = points;
    model.faces = faces;
    model.face_points = face_points;
    return make_planar_polygons(context, model, options);
}

norvane_cad *make_planar_polygons(norvane_context *context, const planar_polygons_model &model,
                                  const model_options &options)
{
    const std::vector<std::array<double, 3>> &points = model.points;
    const std::vector<std::vector<int32_t>> &faces = model.faces;
    const int32_t offset = model.id_offset;
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // Where side (p, q) ends at point `at`: a moved end, else the point.
    auto end_of = [&](int32_t p, int32_t q, int32_t at) {
        // A moved end belongs to one side and one of its points and applies whichever way the side
        // is given. The other sides at that point keep the original position. The array is
        // returned by value, so a pointer from data() is good only within the same expression.
        for (const planar_polygon_moved_end &m : model.moved_ends)
            if (m.point == at && ((m.a == p && m.b == q) || (m.a == q && m.b == p))) return m.xyz;
        return points[static_cast<size_t>(at - 1)];
    };
    // The first use of each side fixes its CAD edge's direction.
    std::map<std::pair<int32_t, int32_t>, std::pair<int32_t, int32_t>> edges;  // side -> (id, first point)
    for (size_t f = 0; f < faces.size() && !b.failed; ++f) {
        const std::vector<int32_t> &polygon = faces[f];
        double o[3], e1[3], e2[3];
        // The ids are 1-based. Testing them before polygon_frame runs is necessary, since that
        // function indexes the points without a check.
        for (int32_t id : polygon)
            if (id < 1 || static_cast<size_t>(id) > points.size()) b.failed = true;
        if (b.failed || !polygon_frame(points, polygon, o, e1, e2)) {
            b.failed = true;
            break;
        }
        // The box starts inverted, so the first end point sets both limits. It is taken over the
        // moved ends, which may lie outside the polygon's corners.
        double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
        // Each side's two ends in the plane, the range their box.
        std::vector<double> ends(4 * polygon.size());
        for (size_t k = 0; k < polygon.size(); ++k) {
            const int32_t p = polygon[k], q = polygon[(k + 1) % polygon.size()];
            // Each side stores four numbers, the uv of its start and then of its end. The ends are
            // kept per side and not per corner, because a moved end lets two neighbouring sides
            // stop at different places.
            to_plane(end_of(p, q, p).data(), o, e1, e2, &ends[4 * k]);
            to_plane(end_of(p, q, q).data(), o, e1, e2, &ends[4 * k + 2]);
            // a % 2 is 0 for the two u values and 1 for the two v values.
            for (int a = 0; a < 4; ++a) lo[a % 2] = std::min(lo[a % 2], ends[4 * k + a]), hi[a % 2] = std::max(hi[a % 2], ends[4 * k + a]);
        }
        norvane_cad_face *face = add_face(b, static_cast<int32_t>(f) + 1 + offset, plane_surface,
                                          surface({o[0], o[1], o[2], e1[0], e1[1], e1[2], e2[0], e2[1], e2[2]}), 1,
                                          lo[0], hi[0], lo[1], hi[1]);
        for (size_t k = 0; k < polygon.size() && !b.failed; ++k) {
            const size_t next = (k + 1) % polygon.size();
            const int32_t p = polygon[k], q = polygon[next];
            const auto key = std::make_pair(std::min(p, q), std::max(p, q));
            // The side's key is its sorted pair of points, so both faces find the same entry. The
            // entry remembers the point from which the first face started.
            if (!edges.count(key)) edges[key] = {static_cast<int32_t>(edges.size()) + 1, p};
            // A face that meets the side from its other end runs against the CAD edge. In the cut
            // box face 3 runs from 6 to 5 first, so face 6, which goes from 5 to 6, gets -1.
            const int32_t coorientation = edges[key].second == p ? 1 : -1;
            // The 3D distance of the moved ends, which is the same for both faces of a side, so
            // their handles have equal ranges, as sample_edge requires.
            const double length = distance3(end_of(p, q, p).data(), end_of(p, q, q).data());
            const double *a = &ends[4 * k], *c = &ends[4 * k + 2];
            add_line(b, face, edges[key].first + offset, a[0], a[1], c[0], c[1], length, 1, coorientation,
                     p + offset, q + offset);
        }
        // The list of face points may be shorter than the list of faces; the remaining faces then
        // have none.
        const std::vector<int32_t> inside = f < model.face_points.size() ? model.face_points[f] : std::vector<int32_t>{};
        for (int32_t id : inside) {
            if (b.failed || id < 1 || static_cast<size_t>(id) > points.size()) {
                b.failed = true;
                break;
            }
            double at[2];
            to_plane(points[static_cast<size_t>(id - 1)].data(), o, e1, e2, at);
            norvane_cad_point *point = norvane_cad_point_new(face, id + offset, at);
            if (!point) {
                b.failed = true;
                break;
            }
            check(b, norvane_cad_point_set_tag(point, id + offset));
        }
    }
    // Every point of the list gets a vertex, whether it is a corner, a face point or unused. It
    // keeps the original coordinates, even where a side's end was moved away.
    for (size_t k = 0; k < points.size(); ++k)
        add_vertex(b, static_cast<int32_t>(k) + 1 + offset, points[k][0], points[k][1], points[k][2]);
    return finish(b);
}

namespace {

// The unit cube [0, 1]^3 whose top face is cut by the segment from the
// middle of its x = 0 top side to the corner (1, 1, 1).
const std::vector<std::array<double, 3>> cut_box_points = {
    {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0, 0.5, 1}};
// The corners are listed counter-clockwise seen from outside, so the normals point out of the
// cube. Point 9 is the middle of the top side from 5 to 8, so the face x = 0 has five corners, two
// of its sides being collinear. The cut splits the top into a four-sided face and a triangle.
const std::vector<std::vector<int32_t>> cut_box_faces = {{1, 5, 9, 8, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {4, 8, 7, 3},
                                                         {1, 4, 3, 2},    {5, 6, 7, 9}, {9, 7, 8}};

}  // namespace

norvane_cad *make_cut_top_box(norvane_context *context, const model_options &options)
{
    return make_planar_polygons(context, cut_box_points, cut_box_faces, {}, options);
}

const std::vector<std::vector<int32_t>> &cut_top_box_faces() { return cut_box_faces; }

namespace {

// Clearing the list sets count to 0 and fills the unused places with zeros. The number of values
// must not exceed the fixed capacity of id_list; this is not tested.
id_list ids(std::initializer_list<int32_t> values)
{
    id_list list;
    std::memset(&list, 0, sizeof list);
    for (int32_t id : values) list.ids[list.count++] = id;
    return list;
}

model_info info(int32_t faces, int32_t edges, int32_t vertices, int32_t wires, int32_t polygons, double area,
                double volume, id_list boundary, id_list seams, id_list degenerated, id_list polylines = ids({}),
                id_list polyline_wires = ids({}))
{
    model_info result;
    result.face_count = faces;
    result.edge_count = edges;
    result.vertex_count = vertices;
    result.wire_count = wires;
    result.polygonal_face_count = polygons;
    result.area = area;
    result.volume = volume;
    // A model counts as closed when it has faces and none of its edges is on the boundary. The
    // test on faces keeps the polygonal model and the wires, which have no CAD faces, from being
    // called closed.
    result.closed = boundary.count == 0 && faces > 0;
    result.boundary_edges = boundary;
    result.seam_edges = seams;
    result.degenerated_edges = degenerated;
    result.polyline_edges = polylines;
    result.polyline_wires = polyline_wires;
    return result;
}

// The area and the volume of the n x n holed plate: the slab less the
// holes' openings, with their walls (a cone of radii a and b over a height h
// has the lateral area pi (a + b) sqrt(h^2 + (b - a)^2) and encloses
// pi h (a^2 + a b + b^2) / 3).
double holed_plate_area(int32_t n)
{
    const double a = hole_chamfer_radius, c = hole_countersink_radius, r = hole_radius;
    const double bore = plate_thickness - hole_chamfer - hole_countersink;
    // The change in area per hole: the two openings are lost, and the chamfer, the bore and the
    // countersink are gained.
    const double hole = -pi * (a * a + c * c) + pi * (a + r) * std::hypot(hole_chamfer, a - r) +
                        2 * pi * r * bore + pi * (c + r) * std::hypot(hole_countersink, c - r);
    return 2.0 * n * n + 4.0 * n * plate_thickness + n * n * hole;
}

double holed_plate_volume(int32_t n)
{
    const double a = hole_chamfer_radius, c = hole_countersink_radius, r = hole_radius;
    const double bore = plate_thickness - hole_chamfer - hole_countersink;
    // The bore is a plain cylinder between two truncated cones. With the constants above the three
    // parts are about 0.0080, 0.0377 and 0.0365.
    const double hole = pi * hole_chamfer * (a * a + a * r + r * r) / 3 + pi * r * r * bore +
                        pi * hole_countersink * (c * c + c * r + r * r) / 3;
    // Each hole sits in a unit cell of the n x n plate, so a cell keeps 0.5 - 0.0822, about 0.418,
    // and two by two holes leave about 1.671.
    return n * n * (plate_thickness - hole);
}

// The description of the n x n pin-fin sink (n <= 3: its seams and apexes
// fill an id list).
model_info pin_fin_sink_info(int32_t n)
{
    // Walks the pins in the same order and with the same steps as make_pin_fin_sink, without
    // building anything. The two must be changed together.
    id_list seams = ids({}), apexes = ids({});
    int32_t edge = 13;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            // The seam is the third edge of a pin. A pointed pin also has the seam of its tip as
            // the fourth and its apex edge as the fifth.
            seams.ids[seams.count++] = edge + 2;
            if (j == 0) {
                seams.ids[seams.count++] = edge + 3;
                apexes.ids[apexes.count++] = edge + 4;
            }
            edge += j == 0 ? 5 : 3;
        }
    // Each pin has 2 faces, 3 edges and 2 points, and each of the n pointed ones has 2 further
    // edges and 1 further point. For n = 3 that gives 24 faces, 45 edges, 29 vertices, 12 seams
    // and 3 apex edges.
    return info(6 + 2 * n * n, 12 + 3 * n * n + 2 * n, 8 + 2 * n * n + n, 0, 0, pin_fin_sink_area(n),
                pin_fin_sink_volume(n), ids({}), seams, apexes);
}

std::vector<model_entry> build_table()
{
    const double cone_slant = std::sqrt(1 + cone_height * cone_height);
    // The box's area 10 plus the pin's lateral face and both of its discs. The foot counts in full
    // and nothing is taken off the box, because the two are separate bodies; hence the three pin
    // models share these values.
    const double pin_area = 10 + 2 * pi * pin_radius * (pin_radius + pin_height);
    const double pin_volume = 2 + pi * pin_radius * pin_radius * pin_height;
    const id_list none = ids({});
    const id_list square = ids({1, 2, 3, 4});
    // The arguments of info are the counts of faces, edges, vertices, wires and polygonal faces,
    // then area, volume, and the lists of boundary, seam and degenerated edges. The values are
    // exact for the geometry: the sector pair, for instance, has 2 (4 - 1) (pi / 3) / 2 = pi. A
    // change to a building function has to be carried over here.
    std::vector<model_entry> table = {
        {"unit_square", make_unit_square, info(1, 4, 4, 0, 0, 1, 0, square, none, none)},
        {"square_with_points", make_square_with_points, info(1, 4, 6, 0, 0, 1, 0, square, none, none)},
        {"square_with_hole", make_square_with_hole,
         info(1, 5, 5, 0, 0, 1 - pi / 16, 0, ids({1, 2, 3, 4, 5}), none, none)},
        {"l_shape", make_l_shape, info(1, 6, 6, 0, 0, 3, 0, ids({1, 2, 3, 4, 5, 6}), none, none)},
        {"thin_strip", make_thin_strip, info(1, 4, 4, 0, 0, 50, 0, square, none, none)},
        {"two_squares", make_two_squares, info(2, 7, 6, 0, 0, 2, 0, ids({1, 3, 4, 5, 6, 7}), none, none)},
        {"box", make_box, info(6, 12, 8, 0, 0, 10, 2, none, none, none)},
        {"cylinder", make_cylinder, info(3, 3, 2, 0, 0, 6 * pi, 2 * pi, none, ids({3}), none)},
        {"sphere", make_sphere, info(1, 3, 2, 0, 0, 4 * pi, 4 * pi / 3, none, ids({2}), ids({1, 3}))},
        {"cone", make_cone,
         info(2, 3, 2, 0, 0, pi * cone_slant + pi, pi * cone_height / 3, none, ids({2}), ids({3}))},
        {"torus", make_torus, info(1, 2, 1, 0, 0, 4 * pi * pi, pi * pi, none, ids({1, 2}), none)},
        {"periodic_squares", make_periodic_squares,
         info(2, 8, 8, 0, 0, 2, 0, ids({1, 2, 3, 4, 5, 6, 7, 8}), none, none)},
        {"parallel_squares", make_parallel_squares,
         info(2, 8, 8, 0, 0, 2, 0, ids({1, 2, 3, 4, 5, 6, 7, 8}), none, none)},
        {"sector_pair", make_sector_pair, info(2, 7, 6, 0, 0, pi, 0, ids({1, 2, 4, 5, 6, 7}), none, none)},
        {"polygonal", make_polygonal, info(0, 0, 6, 0, 3, 2, 0, none, none, none)},
        {"wires", make_wires, info(0, 0, 5, 3, 0, 0, 0, none, none, none, none, ids({3}))},
        {"not_thread_safe", make_not_thread_safe, info(1, 4, 4, 0, 0, 1, 0, square, none, none)},
        {"crossing_faces", make_crossing_faces,
         info(2, 8, 8, 0, 0, 6, 0, ids({1, 2, 3, 4, 5, 6, 7, 8}), none, none)},
        {"polyline_patch", make_polyline_patch,
         info(1, 4, 4, 0, 0, pi / 2 - 0.1, 0, square, none, none, square)},
        {"sewn_patches", make_sewn_patches, info(2, 7, 6, 0, 0, pi, 0, ids({1, 2, 4, 5, 6, 7}), none, none)},
        {"unsewn_patches", make_unsewn_patches,
         info(2, 8, 8, 0, 0, pi, 0, ids({1, 2, 3, 4, 5, 6, 7, 8}), none, none)},
        {"pin_on_box", make_pin_on_box, info(9, 15, 10, 0, 0, pin_area, pin_volume, none, ids({15}), none)},
        {"pin_touching_box_edge", make_pin_touching_box_edge,
         info(9, 15, 10, 0, 0, pin_area, pin_volume, none, ids({15}), none)},
        {"pin_over_box_edge", make_pin_over_box_edge,
         info(9, 15, 10, 0, 0, pin_area, pin_volume, none, ids({15}), none)},
        {"holed_plate", [](norvane_context *context, const model_options &options) {
             // The builder takes a size, which the table's signature has no place for, so the
             // lambda fixes it at 2. The description in the same row is computed for the same
             // number.
             return make_holed_plate(context, 2, options);
         },
         info(18, 40, 24, 0, 0, holed_plate_area(2), holed_plate_volume(2), none,
              ids({17, 18, 19, 24, 25, 26, 31, 32, 33, 38, 39, 40}), none)},
        {"pin_fin_sink", [](norvane_context *context, const model_options &options) {
             // Fixed at 3, the largest sink whose seams and apexes fit into an id list.
             return make_pin_fin_sink(context, 3, options);
         },
         pin_fin_sink_info(3)},
    };
    return table;
}

}  // namespace

const std::vector<model_entry> &model_table()
{
    // Built on the first call and kept for the rest of the program, so references to it and the
    // pointers returned by find_model stay valid.
    static const std::vector<model_entry> table = build_table();
    return table;
}

const model_entry *find_model(const std::string &name)
{
    // The names are compared exactly, and an unknown name gives null, which the caller has to test
    // for.
    for (const model_entry &entry : model_table())
        if (name == entry.name) return &entry;
    return nullptr;
}

// ---- Checkers ----------------------------------------------------------------------

std::vector<handle_ref> all_handles(norvane_cad *cad)
{
    // Collects the edge handles in the order of the faces and, within a face, of its loop.
    // Functions that take the front handle of a group as reference therefore get the use by the
    // lowest face position. The positions f and e start at 1. If the faces cannot be counted the
    // result is empty.
    std::vector<handle_ref> handles;
    int32_t face_count = 0;
    if (norvane_cad_get_face_count(cad, &face_count) != 0) return handles;
    for (int32_t f = 1; f <= face_count; ++f) {
        norvane_cad_face *face = nullptr;
        int32_t edge_count = 0;
        // A face or edge that cannot be read is left out and the rest is still returned, so an
        // incomplete list is not reported as an error.
        if (norvane_cad_get_face(cad, f, &face) != 0) continue;
        if (norvane_cad_face_get_edge_count(face, &edge_count) != 0) continue;
        for (int32_t e = 1; e <= edge_count; ++e) {
            norvane_cad_edge *edge = nullptr;
            if (norvane_cad_face_get_edge(face, e, &edge) == 0) handles.push_back({face, edge, f, e});
        }
    }
    return handles;
}

std::vector<handle_ref> edge_handles(norvane_cad *cad, int32_t id)
{
    std::vector<handle_ref> handles;
    // An id that cannot be read is treated as no match. A seam gives two handles of the same face,
    // and an unknown id an empty list.
    for (const handle_ref &handle : all_handles(cad)) {
        int32_t edge_id = 0;
        if (norvane_cad_edge_get_id(handle.edge, &edge_id) == 0 && edge_id == id) handles.push_back(handle);
    }
    return handles;
}

// Finds the handle of edge `id` on the face at position f. If the face uses the edge twice, as for
// a seam, the first in its loop is returned. Null means that the face lacks the edge or could not
// be read.
norvane_cad_edge *handle_of(norvane_cad *cad, int32_t f, int32_t id)
{
    norvane_cad_face *face = nullptr;
    int32_t count = 0;
    if (norvane_cad_get_face(cad, f, &face) != 0 || norvane_cad_face_get_edge_count(face, &count) != 0) return nullptr;
    for (int32_t e = 1; e <= count; ++e) {
        norvane_cad_edge *edge = nullptr;
        int32_t edge_id = 0;
        if (norvane_cad_face_get_edge(face, e, &edge) == 0 && norvane_cad_edge_get_id(edge, &edge_id) == 0 &&
            edge_id == id)
            return edge;
    }
    return nullptr;
}

namespace {

// Returns false so that a checker can report and leave in one statement. `problem` may be null if
// the caller wants just the verdict.
bool fail(std::string *problem, const std::string &text)
{
    if (problem) *problem = text;
    return false;
}

std::map<int32_t, std::vector<handle_ref>> handles_by_id(norvane_cad *cad)
{
    std::map<int32_t, std::vector<handle_ref>> by_id;
    for (const handle_ref &handle : all_handles(cad)) {
        int32_t id = 0;
        // The status is not tested: an unreadable id stays 0 and its handle is grouped under 0.
        norvane_cad_edge_get_id(handle.edge, &id);
        by_id[id].push_back(handle);
    }
    return by_id;
}

int32_t degenerated_of(norvane_cad_edge *edge)
{
    // 0 is also the answer when the query fails, so such an edge is treated as an ordinary one.
    int32_t degenerated = 0;
    norvane_cad_edge_get_degenerated(edge, &degenerated);
    return degenerated;
}

bool internal_of(norvane_cad_edge *edge)
{
    int32_t internal = 0;
    norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_INTERNAL, &internal);
    return internal != 0;
}

}  // namespace

bool check_watertight(norvane_cad *cad, const id_list &boundary, std::string *problem)
{
    // Checks how often each CAD edge is used: once if `boundary` lists it, otherwise exactly
    // twice, where a seam counts as two uses by one face. The first violation is described in
    // `problem`. Positions and directions are not looked at here; that is the work of
    // check_topology.
    const auto by_id = handles_by_id(cad);
    for (int32_t k = 0; k < boundary.count; ++k)
        if (by_id.find(boundary.ids[k]) == by_id.end())
            return fail(problem, "boundary edge " + std::to_string(boundary.ids[k]) + " is not used");
    for (const auto &entry : by_id) {
        const std::string edge = "edge " + std::to_string(entry.first);
        const std::vector<handle_ref> &handles = entry.second;
        bool degenerated = true;
        // An edge is passed over only if all its handles are degenerated. The pole edges of the
        // sphere are used once and would otherwise be reported.
        for (const handle_ref &handle : handles) degenerated = degenerated && degenerated_of(handle.edge) == 1;
        if (degenerated) continue;
        bool internal = true;
        for (const handle_ref &handle : handles) internal = internal && internal_of(handle.edge);
        if (internal) {
            // An internal curve bounds nothing: one handle, inside its face.
            if (handles.size() != 1)
                return fail(problem, edge + " is an internal curve used by " + std::to_string(handles.size()) +
                                         " handles");
            continue;
        }
        if (boundary.contains(entry.first)) {
            if (handles.size() != 1) return fail(problem, edge + " is a boundary used by " +
                                                              std::to_string(handles.size()) + " handles");
            continue;
        }
        if (handles.size() != 2)
            return fail(problem, edge + " is used by " + std::to_string(handles.size()) + " handles");
    }
    return true;
}

bool check_topology(norvane_cad *cad, std::string *problem)
{
    // First compares the handles of each CAD edge with one another, then follows the loops of each
    // face in the parameter plane. Edges may have one or several uses here; the number of uses is
    // left to check_watertight.
    const auto by_id = handles_by_id(cad);
    for (const auto &entry : by_id) {
        const std::string edge = "edge " + std::to_string(entry.first);
        const std::vector<handle_ref> &handles = entry.second;
        norvane_cad_edge *reference = handles.front().edge;
        int32_t rs = 0, re = 0, rc = 0;
        double rmin = 0, rmax = 0;
        norvane_cad_edge_get_extremities(reference, &rs, &re);
        norvane_cad_edge_get_coorientation(reference, &rc);
        norvane_cad_edge_get_range(reference, &rmin, &rmax);
        int32_t walk = 0;
        for (const handle_ref &handle : handles) {
            int32_t s = 0, e = 0, c = 0, o = 0, face_orientation = 0;
            double tmin = 0, tmax = 0;
            norvane_cad_edge_get_extremities(handle.edge, &s, &e);
            norvane_cad_edge_get_coorientation(handle.edge, &c);
            norvane_cad_edge_get_orientation(handle.edge, &o);
            norvane_cad_edge_get_range(handle.edge, &tmin, &tmax);
            norvane_cad_face_get_orientation(handle.face, &face_orientation);
            // Both extremities must have a CAD vertex. An id of 0 stands for none and is refused
            // before the lookup.
            for (int32_t point : {s, e}) {
                norvane_cad_vertex *vertex = nullptr;
                if (point == 0 || norvane_cad_get_vertex(cad, point, &vertex) != 0 || !vertex)
                    return fail(problem, edge + ": extremity " + std::to_string(point) + " has no CAD vertex");
            }
            if (c != 1 && c != -1) return fail(problem, edge + ": coorientation " + std::to_string(c));
            if (o != 1 && o != -1) return fail(problem, edge + ": orientation " + std::to_string(o));
            // Handles of equal coorientation must have the same start and end points, and handles
            // of opposite coorientation must have them swapped. For the shared edge of the two
            // squares that is 2, 3 against 3, 2. The range must agree in either case.
            const bool same = c == rc;
            if ((same && (s != rs || e != re)) || (!same && (s != re || e != rs)))
                return fail(problem, edge + ": handles join different points");
            if (tmin != rmin || tmax != rmax) return fail(problem, edge + ": handles have different ranges");
            if (degenerated_of(handle.edge) != degenerated_of(reference))
                return fail(problem, edge + ": degenerated on one handle only");
            // The product is the direction in which this use walks the CAD edge, once the face's
            // own orientation is taken into account. On the cylinder's bottom edge the side gives
            // 1 * 1 * 1 and the cap 1 * -1 * 1, and the sum is 0.
            walk += o * face_orientation * c;
        }
        // Two uses must cancel, or the faces would be oriented inconsistently across the edge.
        // Edges with one use or more than two are not judged, nor are degenerated ones.
        if (handles.size() == 2 && degenerated_of(reference) != 1 && walk != 0)
            return fail(problem, edge + ": both uses walk it the same way");
    }
    // Loops: every loop end meets one loop start of the same face.
    int32_t face_count = 0;
    norvane_cad_get_face_count(cad, &face_count);
    for (int32_t f = 1; f <= face_count; ++f) {
        norvane_cad_face *face = nullptr;
        int32_t edge_count = 0;
        norvane_cad_get_face(cad, f, &face);
        norvane_cad_face_get_edge_count(face, &edge_count);
        struct end_point {
            double uv[2];
            int32_t point;
            bool used;
        };
        std::vector<end_point> starts, ends;
        for (int32_t e = 1; e <= edge_count; ++e) {
            norvane_cad_edge *edge = nullptr;
            double tmin = 0, tmax = 0, a[2] = {0, 0}, z[2] = {0, 0};
            int32_t o = 0, s = 0, t = 0;
            norvane_cad_face_get_edge(face, e, &edge);
            if (internal_of(edge)) continue;  // bounds nothing: in no loop
            norvane_cad_edge_get_range(edge, &tmin, &tmax);
            norvane_cad_edge_get_orientation(edge, &o);
            norvane_cad_edge_get_extremities(edge, &s, &t);
            if (norvane_cad_edge_curve(edge, tmin, a, nullptr, nullptr) != 0 ||
                norvane_cad_edge_curve(edge, tmax, z, nullptr, nullptr) != 0)
                return fail(problem, "face " + std::to_string(f) + ": a pcurve fails at its ends");
            const end_point first = {{a[0], a[1]}, s, false}, last = {{z[0], z[1]}, t, false};
            // An edge of orientation -1 is walked backwards, so its tmax end is where the loop
            // enters it and its tmin end where it leaves.
            starts.push_back(o == -1 ? last : first);
            ends.push_back(o == -1 ? first : last);
        }
        for (end_point &end : ends) {
            bool found = false;
            for (end_point &start : starts) {
                // Ends and starts are compared in u and v without regard to a period. The line u =
                // 0 of a periodic face therefore does not match u = 2 pi, and a seam has to be
                // present on both sides for the loop to close.
                if (start.used || std::fabs(start.uv[0] - end.uv[0]) > 1e-9 ||
                    std::fabs(start.uv[1] - end.uv[1]) > 1e-9)
                    continue;
                if (start.point != end.point)
                    return fail(problem, "face " + std::to_string(f) + ": loop joins different point ids");
                // A start can be taken once, so two edges that end at the same place need two
                // edges that start there. As there are as many starts as ends, matching all the
                // ends also uses up all the starts.
                start.used = found = true;
                break;
            }
            if (!found) return fail(problem, "face " + std::to_string(f) + ": a loop is open in (u, v)");
        }
    }
    return true;
}

namespace {

double norm(const double *v, int n)
{
    double s = 0;
    for (int i = 0; i < n; ++i) s += v[i] * v[i];
    return std::sqrt(s);
}

// |fd - exact| / max(|exact|, scale).
double relative(const double *fd, const double *exact, int n, double scale)
{
    // The difference has room for three components, so n may be 2 or 3. Dividing by at least
    // `scale` keeps an exact derivative close to zero from turning rounding noise into a large
    // relative error.
    double d[3];
    for (int i = 0; i < n; ++i) d[i] = fd[i] - exact[i];
    const double denominator = std::max(norm(exact, n), scale);
    // With nothing to measure against, equal values count as no error and different ones as an
    // infinite one. The negated test catches a NaN denominator as well.
    if (!(denominator > 0)) return norm(d, n) == 0 ? 0 : std::numeric_limits<double>::infinity();
    return norm(d, n) / denominator;
}

// Central difference (plus - minus) / (2 step).
void central(const double *plus, const double *minus, int n, double step, double *out)
{
    for (int i = 0; i < n; ++i) out[i] = (plus[i] - minus[i]) / (2 * step);
}

}  // namespace

double surface_derivative_error(norvane_cad_face *face, const double uv[2], double step)
{
    const double infinity = std::numeric_limits<double>::infinity();
    double xyz[3], d[5][3];  // su, sv, suu, suv, svv
    // Compares the derivatives a surface returns with central differences at the four neighbours a
    // `step` away in u and v, and returns the largest relative error. The neighbours are not
    // clamped, so close to a range limit the surface is evaluated outside its range. Infinity
    // means that an evaluation failed.
    if (norvane_cad_face_surface(face, uv, xyz, d[0], d[1], d[2], d[3], d[4]) != 0) return infinity;
    double p[2][3], pu[2][3], pv[2][3];  // values, Su, Sv at the +- neighbours
    double fd_u[3], fd_v[3], fd_uu[3], fd_uv[3], fd_vu[3], fd_vv[3];
    for (int direction = 0; direction < 2; ++direction) {
        for (int sign = 0; sign < 2; ++sign) {
            double q[2] = {uv[0], uv[1]};
            q[direction] += sign == 0 ? step : -step;
            if (norvane_cad_face_surface(face, q, p[sign], pu[sign], pv[sign], nullptr, nullptr, nullptr) != 0)
                return infinity;
        }
        if (direction == 0) {
            central(p[0], p[1], 3, step, fd_u);
            // Second derivatives are differences of the returned first derivatives, not second
            // differences of positions, which would divide by step squared and amplify rounding. A
            // wrong first derivative thus shows up in both tests.
            central(pu[0], pu[1], 3, step, fd_uu);
            central(pv[0], pv[1], 3, step, fd_vu);
        } else {
            central(p[0], p[1], 3, step, fd_v);
            // The mixed derivative is obtained twice, from Su along v and from Sv along u, and
            // both are compared with the returned suv.
            central(pu[0], pu[1], 3, step, fd_uv);
            central(pv[0], pv[1], 3, step, fd_vv);
        }
    }
    // Su and Sv are measured against the larger of the two, so a direction that nearly vanishes,
    // such as Su close to a pole, does not blow up the error.
    const double first = std::max(norm(d[0], 3), norm(d[1], 3));
    // The floor of a thousandth of the first derivatives gives flat surfaces, whose second
    // derivatives are zero, something to divide by.
    const double second = std::max({norm(d[2], 3), norm(d[3], 3), norm(d[4], 3), 1e-3 * first});
    return std::max({relative(fd_u, d[0], 3, first), relative(fd_v, d[1], 3, first), relative(fd_uu, d[2], 3, second),
                     relative(fd_uv, d[3], 3, second), relative(fd_vu, d[3], 3, second),
                     relative(fd_vv, d[4], 3, second)});
}

namespace {

// First and second derivatives of a curve in N dimensions against central
// differences; `eval(t, point, d1, d2)` evaluates it (d2 may be null).
template <int N, class Eval>
double curve_derivative_error(Eval eval, double t, double step)
{
    const double infinity = std::numeric_limits<double>::infinity();
    double p[N], d1[N], d2[N], plus[N], plus1[N], minus[N], minus1[N], fd1[N], fd2[N];
    // The neighbours are evaluated without second derivatives. As in the surface test, the second
    // difference is taken from the first derivatives and the scales have the same floor. A failing
    // evaluation at t or on either side gives infinity.
    if (eval(t, p, d1, d2) != 0 || eval(t + step, plus, plus1, nullptr) != 0 ||
        eval(t - step, minus, minus1, nullptr) != 0)
        return infinity;
    central(plus, minus, N, step, fd1);
    central(plus1, minus1, N, step, fd2);
    const double first = norm(d1, N);
    const double second = std::max(norm(d2, N), 1e-3 * first);
    return std::max(relative(fd1, d1, N, first), relative(fd2, d2, N, second));
}

}  // namespace

double pcurve_derivative_error(norvane_cad_edge *edge, double t, double step)
{
    return curve_derivative_error<2>(
        [edge](double s, double *uv, double *d1, double *d2) { return norvane_cad_edge_curve(edge, s, uv, d1, d2); },
        t, step);
}

double wire_derivative_error(norvane_cad_wire *wire, double t, double step)
{
    return curve_derivative_error<3>(
        [wire](double s, double *xyz, double *d1, double *d2) { return norvane_cad_wire_curve(wire, s, xyz, d1, d2); },
        t, step);
}

}  // namespace nvtest

// ---- Defect models -----------------------------------------------------------------

namespace nvtest {

namespace {

// The unit square with its corner (1, 1) replaced by `corner`: edges 2, 5
// (the corner) and 3 run through points 3 and 5.
norvane_cad *square_with_corner(norvane_context *context, const model_options &options, double cut)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    // The diagonal cut takes `cut` off both sides that meet at (1, 1), so edge 5 has the length
    // sqrt(2) cut.
    const double d = std::sqrt(2.0) * cut;
    add_line(b, face, 1, 0, 0, 1, 0, 1, 1, 1, 1, 2);
    add_line(b, face, 2, 1, 0, 1, 1 - cut, 1 - cut, 1, 1, 2, 3);
    // For cut 0 both uv ends coincide. The range is then set to 1, because add_line divides by the
    // length; the slopes become 0 and the pcurve stays at (1, 1). Edge 5 starts and ends on point
    // 3 in that case, and no point 5 is created.
    add_line(b, face, 5, 1, 1 - cut, 1 - cut, 1, cut > 0 ? d : 1, 1, 1, 3, cut > 0 ? 5 : 3);
    add_line(b, face, 3, 1 - cut, 1, 0, 1, 1 - cut, 1, 1, cut > 0 ? 5 : 3, 4);
    add_line(b, face, 4, 0, 1, 0, 0, 1, 1, 1, 4, 1);
    add_vertex(b, 1, 0, 0, 0);
    add_vertex(b, 2, 1, 0, 0);
    add_vertex(b, 3, 1, 1 - cut, 0);
    add_vertex(b, 4, 0, 1, 0);
    if (cut > 0) add_vertex(b, 5, 1 - cut, 1, 0);
    return finish(b);
}

// Edge 1 of the curve-defect squares: a pcurve from (0, 0) to (1, 0), bent
// up to `bump` at t = 0 and straight from t = `width` on (bump 0: straight),
// and a 3D curve (t, 0, z(t)) that is cut off (fails) on (cut_from, cut_to).
struct defect_curve {
    double bump, width;           // the pcurve's bend near the start
    double lift, lift_width;      // z = lift (1 - t / lift_width)^2 before lift_width ...
    double offset;                // ... plus offset everywhere
    double cut_from, cut_to;      // the 3D curve fails in between (cut_from < cut_to)
};

int defect_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *user_data)
{
    const auto *c = static_cast<const defect_curve *>(user_data);
    // s falls linearly from 1 at t = 0 to 0 at t = width and is held there, which gives a pcurve
    // with a kink at width. For bump 0.01 and width 0.05, v is 0.01 at t = 0, 0.005 at t = 0.025
    // and 0 from 0.05 on. A width of 0 means a straight pcurve.
    const double s = c->width > 0 ? std::fmax(0.0, 1 - t / c->width) : 0.0;
    if (uv) {
        uv[0] = t;
        uv[1] = c->bump * s;
    }
    if (duv) {
        duv[0] = 1;
        duv[1] = s > 0 ? -c->bump / c->width : 0;
    }
    if (d2uv) d2uv[0] = d2uv[1] = 0;
    return 0;
}

int defect_curve3d(double t, double xyz[3], void *user_data)
{
    const auto *c = static_cast<const defect_curve *>(user_data);
    // The interval is open, so the curve can still be evaluated at cut_from and cut_to. The
    // default pair 0, 0 is an empty interval and the curve then does not fail.
    if (c->cut_from < c->cut_to && t > c->cut_from && t < c->cut_to) return -1;
    // The lift goes with the square of s, so the curve meets its straight part with the same
    // tangent. For lift 0.01 and lift_width 0.0005, z is 0.0025 at t = 0.00025.
    const double s = c->lift_width > 0 ? std::fmax(0.0, 1 - t / c->lift_width) : 0.0;
    xyz[0] = t;
    xyz[1] = 0;
    xyz[2] = c->offset + c->lift * s * s;
    return 0;
}

// The unit square whose edge 1 has the pcurve and 3D curve of `curve`
// (static data, shared by clones), built without support vertices.
norvane_cad *square_with_defect_curve(norvane_context *context, const model_options &options,
                                      const defect_curve *curve)
{
    // Support vertices are switched off because finish would take them from the 3D curve: the
    // sampling of the cut curve fails between 0.3 and 0.7, and the whole model would be given up.
    model_options bare = options;
    bare.support_vertices = false;
    builder b;
    if (!begin(b, context, bare)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    if (face) {
        norvane_cad_edge *edge =
            norvane_cad_edge_new(face, 1, 0, 1, defect_pcurve, const_cast<defect_curve *>(curve));
        // Neither a delete nor a clone function is set on this edge. Its record is one of the
        // constants below and must not be freed, and a copy of the edge can use the same one.
        if (!edge) b.failed = true;
        else {
            set_handle_attributes(b, edge, 1, 1, 1, 1, 2);
            check(b, norvane_cad_edge_set_curve3d(edge, defect_curve3d, const_cast<defect_curve *>(curve)));
        }
    }
    finish_unit_square(b, face);
    return finish(b);
}

// The values are, in order, bump, width, lift, lift_width, offset, cut_from and cut_to. Each
// record sets one defect and leaves the others at 0, which defect_pcurve and defect_curve3d read
// as absent.
const defect_curve pcurve_miss = {0.01, 0.05, 0, 0, 0, 0, 0};
const defect_curve curve_lift = {0, 0, 0.01, 0.0005, 0, 0, 0};
// The offset is 0.01 of the square's diagonal sqrt(2). The offset 5e-5 of curve_near is, by the
// same measure, about 3.5e-5 of the size.
const defect_curve curve_far = {0, 0, 0, 0, 0.01 * 1.4142135623730951, 0, 0};
const defect_curve curve_cut = {0, 0, 0, 0, 0, 0.3, 0.7};
const defect_curve curve_near = {0, 0, 0, 0, 5e-5, 0, 0};

}  // namespace

norvane_cad *make_pcurve_miss_square(norvane_context *context, const model_options &options)
{
    return square_with_defect_curve(context, options, &pcurve_miss);
}

norvane_cad *make_curve_lift_square(norvane_context *context, const model_options &options)
{
    return square_with_defect_curve(context, options, &curve_lift);
}

norvane_cad *make_curve_far_square(norvane_context *context, const model_options &options)
{
    return square_with_defect_curve(context, options, &curve_far);
}

norvane_cad *make_curve_cut_square(norvane_context *context, const model_options &options)
{
    return square_with_defect_curve(context, options, &curve_cut);
}

norvane_cad *make_curve_near_square(norvane_context *context, const model_options &options)
{
    return square_with_defect_curve(context, options, &curve_near);
}


norvane_cad *make_gap_box(norvane_context *context, double gap_fraction, const model_options &options)
{
    // The fraction refers to the diagonal sqrt(6) of the 2 x 1 x 1 box, so 0.005 lifts the top
    // face by about 0.0122. For a fraction of 0 or less add_box leaves the top in place and the
    // box is an ordinary closed one.
    return build_box(context, options, gap_fraction * std::sqrt(6.0));
}

norvane_cad *make_gap_box_tight(norvane_context *context, const model_options &options)
{
    return make_gap_box(context, 1e-6, options);
}

norvane_cad *make_gap_box_wide(norvane_context *context, const model_options &options)
{
    return make_gap_box(context, 0.005, options);
}

norvane_cad *make_duplicated_edge_square(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    add_line(b, face, 1, 0, 0, 1, 0, 1, 1, 1, 1, 2);
    add_line(b, face, 2, 1, 0, 1, 1, 1, 1, 1, 2, 3);  // listed twice: here and in finish_unit_square
    finish_unit_square(b, face);
    return finish(b);
}

norvane_cad *make_tiny_edge_square(norvane_context *context, const model_options &options)
{
    return square_with_corner(context, options, 1e-7);
}

norvane_cad *make_zero_length_edge_square(norvane_context *context, const model_options &options)
{
    return square_with_corner(context, options, 0);
}

norvane_cad *make_clockwise_two_squares(norvane_context *context, const model_options &options)
{
    return build_two_squares(context, options, -1);
}

const std::vector<defect_model> &defect_model_table()
{
    static const std::vector<defect_model> table = {
        {"gap_box_tight", make_gap_box_tight,
         "top face lifted by 1e-6 of the size, with edges 15 16 19 20 and points 13..16 of its own: "
         "8 free edges in pairs 1e-6 of the size apart"},
        {"gap_box_wide", make_gap_box_wide,
         "top face lifted by 0.005 of the size, with edges 15 16 19 20 and points 13..16 of its own: "
         "8 free edges in pairs 0.005 of the size apart"},
        {"duplicated_edge_square", make_duplicated_edge_square,
         "edge 2 listed twice in the loop (two identical handles)"},
        {"tiny_edge_square", make_tiny_edge_square,
         "corner (1,1) cut by edge 5 of length 1e-7 of the size, from point 3 to point 5"},
        {"zero_length_edge_square", make_zero_length_edge_square,
         "edge 5 of zero length at (1,1) on point 3, not flagged degenerated; its ends are one uv point, so it "
         "carries the closed-uv property"},
        {"clockwise_two_squares", make_clockwise_two_squares,
         "the loop of face 2 runs clockwise (every handle orientation -1): edge 2 is walked the same way by both "
         "faces"},
        {"pcurve_miss_square", make_pcurve_miss_square,
         "edge 1: the pcurve bends 0.01 away from the 3D curve near tmin (up to t = 0.05); the 3D curve lies on "
         "the surface"},
        {"curve_lift_square", make_curve_lift_square,
         "edge 1: the 3D curve rises 0.01 above the surface at tmin and meets it from t = 0.0005 on"},
        {"curve_far_square", make_curve_far_square,
         "edge 1: the 3D curve runs 0.01 of the size above the surface everywhere"},
        {"curve_cut_square", make_curve_cut_square, "edge 1: the 3D curve fails for t in (0.3, 0.7)"},
        {"curve_near_square", make_curve_near_square,
         "edge 1: the 3D curve runs 5e-5 above the surface (3.5e-5 of the size) everywhere"},
    };
    return table;
}


// ---- Defect models of the UV stage ------------------------------------------------

namespace {

// A line pcurve from uv0 to uv1 over t in [0, length] with u wrapped into
// [w0, w0 + period).
norvane_cad_edge *add_wrapped_line(builder &b, norvane_cad_face *face, int32_t id, const double uv0[2],
                                   const double uv1[2], double length, double w0, double period, int32_t orientation,
                                   int32_t start, int32_t end)
{
    // The slopes come from the unwrapped end points, so uv1 may lie beyond the period. From u = pi
    // to 3 pi over the length 2 pi with w0 = 0, the pcurve climbs to 2 pi at t = pi, drops to 0
    // there and ends at pi.
    pcurve_data curve = {2, {uv0[0], uv0[1], (uv1[0] - uv0[0]) / length, (uv1[1] - uv0[1]) / length, w0, period}};
    return add_edge(b, face, id, 0, length, curve, orientation, 1, start, end);
}

// A vertex at the face's surface point (u, v).
void add_surface_vertex(builder &b, norvane_cad_face *face, int32_t id, double u, double v)
{
    // The position is evaluated on the surface, so the same vertex results whether u or u plus a
    // period is given, up to rounding.
    if (b.failed || !face) {
        b.failed = true;
        return;
    }
    const double uv[2] = {u, v};
    double xyz[3];
    check(b, norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr));
    add_vertex(b, id, xyz[0], xyz[1], xyz[2]);
}

// The lateral face of the cylinder of radius 1 and height 2 about z (face 1,
// u the angle, v = z), periodic in u unless `periodic` is false (its
// periodicity then declared 0 and 0).
norvane_cad_face *add_lateral_face(builder &b, bool periodic = true)
{
    norvane_cad_face *face = add_face(b, 1, cylinder_surface, surface({1, 0, 0, 0}), 1, 0, 2 * pi, 0, 2, periodic);
    // The face is a full turn in either case. Here its periodicity is stated explicitly as none,
    // with both periods 0, whereas add_face_with would leave the setting untouched.
    if (face && !periodic) check(b, norvane_cad_face_set_surface_periodicity(face, 0, 0, 0, 0));
    return face;
}

// The unit square whose edge 1 stops `gap` beyond the corner (1, 0), in z = 0:
// edge 1 from point 1 to point 2, or to its own point 5 at (1 + gap, 0).
norvane_cad *uv_gap_square(norvane_context *context, const model_options &options, double gap, bool own_vertex)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The range in u is widened by the gap so that the end of edge 1 stays inside it.
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1 + gap, 0, 1);
    // Edge 1 ends at (1 + gap, 0) while edge 2 still starts at (1, 0). The loop is therefore open
    // by `gap` in uv, whether the two ends carry the same point id or not.
    add_line(b, face, 1, 0, 0, 1 + gap, 0, 1 + gap, 1, 1, 1, own_vertex ? 5 : 2);
    finish_unit_square(b, face);
    if (own_vertex) add_vertex(b, 5, 1 + gap, 0, 0);
    return finish(b);
}

// The uv size of the gap squares.
const double gap_square_size = std::sqrt(2.0);

// The polar sector of make_uv_loops_below_umin: a bulge of its edge 4 below
// u = 0.
const double polar_bulge = 0.001;
const double polar_quarter = pi / 2;

int polar_bulge_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *)
{
    // w is 2, so sin(w t) is 0 at both ends of [0, pi / 2] and 1 in the middle. The pcurve starts
    // at (0, pi / 2), reaches u = -0.001 at v = pi / 4 and ends at (0, 0).
    const double w = pi / polar_quarter;  // t in [0, pi / 2]: s = t / (pi / 2)
    if (uv) {
        uv[0] = -polar_bulge * std::sin(w * t);
        uv[1] = polar_quarter - t;
    }
    if (duv) {
        duv[0] = -polar_bulge * w * std::cos(w * t);
        duv[1] = -1;
    }
    if (d2uv) {
        d2uv[0] = polar_bulge * w * w * std::sin(w * t);
        d2uv[1] = 0;
    }
    return 0;
}

// The bulge in 3D: the polar map of its pcurve, defined below u = 0 too.
int polar_bulge_curve3d(double t, double xyz[3], void *)
{
    // Taking uv from the pcurve keeps the 3D curve consistent with it. A negative u is a negative
    // radius, which puts the point on the far side of the origin, at most 0.001 away from it.
    double uv[2];
    polar_bulge_pcurve(t, uv, nullptr, nullptr, nullptr);
    set3(xyz, uv[0] * std::cos(uv[1]), uv[0] * std::sin(uv[1]), 0);
    return 0;
}

// Moves the support vertices of `edge` one up and puts a first one at its
// start's 3D point with the uv (u, v): a first segment that jumps in uv
// without 3D length.
void prepend_jump(builder &b, norvane_cad_edge *edge, double u, double v)
{
    if (b.failed || !edge) {
        b.failed = true;
        return;
    }
    int32_t n = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    // The edge must already have its support vertices, so this can run only after finish has
    // sampled them. Fewer than two is treated as a failure.
    check(b, norvane_cad_edge_get_support_vertices(edge, &n, &t, &uv, &xyz));
    if (b.failed || n < 2) {
        b.failed = true;
        return;
    }
    // The vertices are copied before the count is changed, because the pointers obtained above
    // need not remain usable once the edge's vertex arrays are resized.
    const std::vector<double> tt(t, t + n), uu(uv, uv + 2 * n), xx(xyz, xyz + 3 * n);
    check(b, norvane_cad_edge_set_support_vertex_count(edge, n + 1));
    const double first_uv[2] = {u, v};
    check(b, norvane_cad_edge_set_support_vertex(edge, 1, tt[0], first_uv, &xx[0]));
    // The former first vertex moves on by a billionth of the range, so the parameters remain
    // strictly increasing after the insertion. On a range of 2 pi that is about 6.3e-9. Its uv and
    // 3D point are unchanged, and the new vertex has the same 3D point.
    const double nudge = 1e-9 * (tt[static_cast<size_t>(n) - 1] - tt[0]);
    for (int32_t k = 0; k < n; ++k) {
        const size_t i = static_cast<size_t>(k);
        check(b, norvane_cad_edge_set_support_vertex(edge, k + 2, tt[i] + (k == 0 ? nudge : 0.0), &uu[2 * i],
                                                     &xx[3 * i]));
    }
}

}  // namespace

norvane_cad *make_uv_gap_square_touch(norvane_context *context, const model_options &options)
{
    // The gap is about 1.41e-9 in u, just above the 1e-9 within which number_uv_extremities merges
    // two points. The ends of edge 1 and the start of edge 2 thus get different uv numbers,
    // although both are on point 2.
    return uv_gap_square(context, options, 1e-9 * gap_square_size, false);
}

norvane_cad *make_uv_gap_square_near(norvane_context *context, const model_options &options)
{
    return uv_gap_square(context, options, 1e-6 * gap_square_size, false);
}

norvane_cad *make_uv_gap_square_wide(norvane_context *context, const model_options &options)
{
    return uv_gap_square(context, options, 0.005 * gap_square_size, false);
}

norvane_cad *make_uv_gap_square_two_vertices(norvane_context *context, const model_options &options)
{
    // The same tiny gap as in the touching square, but edge 1 ends on point 5, so the loop is
    // interrupted in its point ids as well as in uv.
    return uv_gap_square(context, options, 1e-9 * gap_square_size, true);
}

namespace {

// The lateral face of the unit cylinder with its seam (edge 3) on the side
// u = 2 pi only, between the circles 1 (bottom) and 2 (top).
void add_one_sided_seam_side(builder &b)
{
    // Compared with add_cylinder_side the handle at u = 0 is left out. The circles still span the
    // full turn, so the loop starts and ends at the two corners of the line u = 0 without a
    // connection between them.
    norvane_cad_face *side = add_lateral_face(b);
    add_line(b, side, 1, 0, 0, 2 * pi, 0, 2 * pi, 1, 1, 1, 1);
    add_line(b, side, 3, 2 * pi, 0, 2 * pi, 2, 2, 1, 1, 1, 2);
    add_line(b, side, 2, 0, 2, 2 * pi, 2, 2 * pi, -1, 1, 2, 2);
}

}  // namespace

norvane_cad *make_cylinder_one_sided_seam(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    add_one_sided_seam_side(b);
    add_vertex(b, 1, 1, 0, 0);
    add_vertex(b, 2, 1, 0, 2);
    return finish(b);
}

norvane_cad *make_capped_cylinder_one_sided_seam(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    add_one_sided_seam_side(b);
    norvane_cad_face *bottom = add_face(b, 2, plane_surface, xy_plane, -1, -1, 1, -1, 1);
    add_circle(b, bottom, 1, 0, 0, 1, 1, 1);
    norvane_cad_face *top = add_face(b, 3, plane_surface, surface({0, 0, 2, 1, 0, 0, 0, 1, 0}), 1, -1, 1, -1, 1);
    add_circle(b, top, 2, 0, 0, 1, 1, 2);
    add_vertex(b, 1, 1, 0, 0);
    add_vertex(b, 2, 1, 0, 2);
    return finish(b);
}

norvane_cad *make_cylinder_with_defects(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The cylinder fits into a cube of side 2, whose diagonal is sqrt(12). That makes `tiny` about
    // 3.5e-7 and `gap` about 3.5e-6.
    const double size = std::sqrt(12.0), tiny = 1e-7 * size, gap = 1e-6 * size;
    // The circles start at angle pi (t = 0), where the seam is.
    const pcurve_data lateral_tiny = {0, {pi, 0, 1, 0, 0, 0}};
    // u = pi + t brought into [0, 2 pi): the pcurve jumps from 2 pi to 0 at t = pi, although the
    // face's range is [pi, 3 pi]. In 3D it is the same circle as the unwrapped one.
    const pcurve_data lateral_wrapped = {2, {pi, 0, 1, 0, 0, 2 * pi}};
    // The phase pi and the angular speed 1 put the cap's circle at angle pi + t, the same as on
    // the lateral face, so handles on both faces agree in 3D at equal t.
    const pcurve_data cap_circle = {1, {0, 0, 1, 1, pi, 0}};
    norvane_cad_face *side =
        add_face(b, 1, cylinder_surface, surface({1, 0, 0, 0}), 1, pi, 3 * pi, 0, 2, true, false);
    add_edge(b, side, 5, 0, tiny, lateral_tiny, 1, 1, 1, 3);
    // The bottom circle is split at t = tiny: edge 5 covers the first bit and edge 1 the rest, and
    // both use the parameter of the whole circle. They meet at point 3, which is placed at angle
    // pi + tiny.
    add_edge(b, side, 1, tiny, 2 * pi, lateral_wrapped, 1, 1, 3, 1);
    add_line(b, side, 3, 3 * pi, 0, 3 * pi, 2, 2, 1, 1, 1, 2);
    add_line(b, side, 2, pi, 2, 3 * pi, 2, 2 * pi, -1, 1, 2, 2);
    // The seam's handle on the left side drifts from u = pi to pi + gap at its upper end. It
    // misses the corner where edge 2 ends, and its 3D curve differs slightly from that of the
    // right-hand handle.
    add_line(b, side, 3, pi, 0, pi + gap, 2, 2, -1, 1, 1, 2);
    norvane_cad_face *bottom = add_face(b, 2, plane_surface, xy_plane, -1, -1, 1, -1, 1);
    add_edge(b, bottom, 5, 0, tiny, cap_circle, 1, 1, 1, 3);
    add_edge(b, bottom, 1, tiny, 2 * pi, cap_circle, 1, 1, 3, 1);
    const surface_data top_plane = surface({0, 0, 2, 1, 0, 0, 0, 1, 0});
    norvane_cad_face *top = add_face(b, 3, plane_surface, top_plane, 1, -1, 1, -1, 1);
    add_edge(b, top, 2, 0, 2 * pi, cap_circle, 1, 1, 2, 2);
    // A second face with the plane, range, orientation and circle of the top one. Edge 2 is
    // thereby used three times, by the side and by both discs.
    norvane_cad_face *twin = add_face(b, 4, plane_surface, top_plane, 1, -1, 1, -1, 1);
    add_edge(b, twin, 2, 0, 2 * pi, cap_circle, 1, 1, 2, 2);
    add_vertex(b, 1, -1, 0, 0);
    add_vertex(b, 2, -1, 0, 2);
    add_vertex(b, 3, std::cos(pi + tiny), std::sin(pi + tiny), 0);
    return finish(b);
}

norvane_cad *make_sphere_without_poles(norvane_context *context, const model_options &options)
{
    return build_sphere(context, options, false);
}

norvane_cad *make_cone_without_apex(norvane_context *context, const model_options &options)
{
    return build_cone(context, options, false);
}

norvane_cad *make_cylinder_patch_across_period(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *side = add_lateral_face(b);
    const double q = pi / 2, l = 3 * pi / 2, h = 1;
    // Edge 1 ends at u = 2 pi and edge 2 starts at u = 0: one point in 3D, point 2, but a full
    // period apart in uv. The same happens at point 5 between the edges 4 and 5.
    add_line(b, side, 1, l, 0, 2 * pi, 0, q, 1, 1, 1, 2);
    add_line(b, side, 2, 0, 0, q, 0, q, 1, 1, 2, 3);
    add_line(b, side, 3, q, 0, q, h, h, 1, 1, 3, 4);
    add_line(b, side, 4, q, h, 0, h, q, 1, 1, 4, 5);
    add_line(b, side, 5, 2 * pi, h, l, h, q, 1, 1, 5, 6);
    add_line(b, side, 6, l, h, l, 0, h, 1, 1, 6, 1);
    // Each corner is listed once. For the points 2 and 5, which occur in the loop at both u = 0
    // and u = 2 pi, the value 0 is used.
    const double corners[6][2] = {{l, 0}, {0, 0}, {q, 0}, {q, h}, {0, h}, {l, h}};
    for (int32_t k = 0; k < 6; ++k) add_surface_vertex(b, side, k + 1, corners[k][0], corners[k][1]);
    return finish(b);
}

norvane_cad *make_cylinder_patch_period_away(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *side = add_lateral_face(b);
    // `away` is 11 pi / 4, outside the face's range [0, 2 pi]. Edge 2 lies there while its
    // neighbours end and start at 3 pi / 4, so it joins them in 3D but not in uv.
    const double a = pi / 4, c = 3 * pi / 4, w = c - a, away = c + 2 * pi;
    add_line(b, side, 1, a, 0, c, 0, w, 1, 1, 1, 2);
    add_line(b, side, 2, away, 0, away, 1, 1, 1, 1, 2, 3);
    add_line(b, side, 3, c, 1, a, 1, w, 1, 1, 3, 4);
    add_line(b, side, 4, a, 1, a, 0, 1, 1, 1, 4, 1);
    const double corners[4][2] = {{a, 0}, {c, 0}, {c, 1}, {a, 1}};
    for (int32_t k = 0; k < 4; ++k) add_surface_vertex(b, side, k + 1, corners[k][0], corners[k][1]);
    return finish(b);
}

norvane_cad *make_cylinder_band_jumping(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *side = add_lateral_face(b);
    const double bottom0[2] = {pi, 0}, bottom1[2] = {3 * pi, 0}, top0[2] = {pi, 2}, top1[2] = {3 * pi, 2};
    // No seam is added, so the two circles are separate loops. Each starts and ends at u = pi, and
    // its jump from 2 pi to 0 comes halfway, at t = pi.
    add_wrapped_line(b, side, 1, bottom0, bottom1, 2 * pi, 0, 2 * pi, 1, 1, 1);
    add_wrapped_line(b, side, 2, top0, top1, 2 * pi, 0, 2 * pi, -1, 2, 2);
    add_vertex(b, 1, -1, 0, 0);
    add_vertex(b, 2, -1, 0, 2);
    return finish(b);
}

norvane_cad *make_hidden_period_revolution(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *side = add_lateral_face(b, false);
    norvane_cad_edge *bottom = add_line(b, side, 1, 0, 0, 2 * pi, 0, 2 * pi, 1, 1, 1, 1);
    add_line(b, side, 3, 2 * pi, 0, 2 * pi, 2, 2, 1, 1, 1, 2);
    add_line(b, side, 2, 0, 2, 2 * pi, 2, 2 * pi, -1, 1, 2, 2);
    add_line(b, side, 3, 0, 0, 0, 2, 2, -1, 1, 1, 2);
    add_vertex(b, 1, 1, 0, 0);
    add_vertex(b, 2, 1, 0, 2);
    // finish has to come first: it creates the support vertices, and if it ran after prepend_jump
    // it would sample the edge anew and lose the inserted one.
    norvane_cad *cad = finish(b);
    if (!cad) return nullptr;
    // The support vertices exist now: the bottom circle is made to start at
    // u = 2 pi and jump to u = 0 on the spot.
    prepend_jump(b, bottom, 2 * pi, 0);
    // The jump exists in the support vertices alone. Without them prepend_jump fails, the model
    // would lack what sets it apart, and it is deleted and null returned. From here on the CAD is
    // this function's to delete, as finish has already released it.
    if (!b.failed && options.support_vertices) return cad;
    norvane_cad_delete(cad);
    return nullptr;
}

norvane_cad *make_uv_loops_below_umin(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, polar_surface, surface({0}), 1, 0, 1, 0, polar_quarter);
    add_line(b, face, 1, 0, 0, 1, 0, 1, 1, 1, 1, 2);
    pcurve_data arc = {0, {1, 0, 0, 1, 0, 0}};
    // The outer arc is the line u = 1 with v = t, so its parameter is both the angle and, at
    // radius 1, the arc length.
    add_edge(b, face, 2, 0, polar_quarter, arc, 1, 1, 2, 3);
    add_line(b, face, 3, 1, polar_quarter, 0, polar_quarter, 1, 1, 1, 3, 1);
    if (face && !b.failed) {
        // The evaluation functions of this edge use constants and no record, so the user data is
        // null and there is nothing to clone or free. Both extremities are point 1 at the centre,
        // and the edge is not flagged as degenerated.
        norvane_cad_edge *bulge = norvane_cad_edge_new(face, 4, 0, polar_quarter, polar_bulge_pcurve, nullptr);
        if (!bulge) b.failed = true;
        else {
            set_handle_attributes(b, bulge, 4, 1, 1, 1, 1);
            check(b, norvane_cad_edge_set_curve3d(bulge, polar_bulge_curve3d, nullptr));
        }
    }
    add_vertex(b, 1, 0, 0, 0);
    add_vertex(b, 2, 1, 0, 0);
    add_vertex(b, 3, 0, 1, 0);
    return finish(b);
}

norvane_cad *make_sphere_minus_disk(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, sphere_surface, surface({1}), 1, 0, 2 * pi, -pi / 2, pi / 2, true, false);
    const double r = 0.3;
    // The circle has radius 0.3 in uv about (pi, 0) and is walked clockwise, so the face is the
    // sphere outside it. Neither the seam nor the poles appear as edges; this one edge is the
    // whole boundary.
    add_circle(b, face, 1, pi, 0, r, -1, 1);
    add_surface_vertex(b, face, 1, pi + r, 0);
    return finish(b);
}

norvane_cad *make_open_square(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 1, 0, 1);
    if (face) {
        // The reset comes before the two additions, so that the list holds the ids 11 and 12 named
        // in uv_defect_model_table.
        check(b, norvane_cad_face_reset_original_id(face));
        check(b, norvane_cad_face_add_original_id(face, 11));
        check(b, norvane_cad_face_add_original_id(face, 12));
    }
    add_line(b, face, 1, 0, 0, 1, 0, 1, 1, 1, 1, 2);
    add_line(b, face, 2, 1, 0, 1, 1, 1, 1, 1, 2, 3);
    add_line(b, face, 3, 1, 1, 0, 1, 1, 1, 1, 3, 4);
    // The conditions give the corners (0, 0), (1, 0), (1, 1) and (0, 1) for k from 0 to 3. Points
    // 4 and 1 have vertices but no edge between them, which leaves the loop open along x = 0.
    for (int32_t k = 0; k < 4; ++k) add_vertex(b, k + 1, k == 1 || k == 2 ? 1 : 0, k >= 2 ? 1 : 0, 0);
    return finish(b);
}

norvane_cad *make_square_with_stray_points(norvane_context *context, const model_options &options)
{
    builder b;
    if (!begin(b, context, options)) return nullptr;
    // The range in u goes to 2 while the loop stops at 1. Point 5 at (1.5, 0.5) is therefore
    // inside the range but outside the trimmed face, and point 6 lies on edge 2.
    norvane_cad_face *face = add_face(b, 1, plane_surface, xy_plane, 1, 0, 2, 0, 1);
    build_unit_square(b, face);
    const double points[2][2] = {{1.5, 0.5}, {1.0, 0.5}};
    add_face_points(b, face, points, false);
    return finish(b);
}

const std::vector<defect_model> &uv_defect_model_table()
{
    static const std::vector<defect_model> table = {
        {"uv_gap_square_touch", make_uv_gap_square_touch, "edge 1 ends 1e-9 S beyond point 2, on point 2"},
        {"uv_gap_square_near", make_uv_gap_square_near, "edge 1 ends 1e-6 S beyond point 2, on point 2"},
        {"uv_gap_square_wide", make_uv_gap_square_wide, "edge 1 ends 0.005 S beyond point 2, on point 2"},
        {"uv_gap_square_two_vertices", make_uv_gap_square_two_vertices,
         "edge 1 ends 1e-9 S beyond point 2, on its own point 5"},
        {"cylinder_one_sided_seam", make_cylinder_one_sided_seam,
         "lateral face of a cylinder whose seam is given at u = 2 pi only: the loop is open at u = 0"},
        {"sphere_without_poles", make_sphere_without_poles, "the sphere's seam twice, no pole edges"},
        {"cone_without_apex", make_cone_without_apex, "the cone's base circle and seam twice, no apex edge"},
        {"cylinder_patch_across_period", make_cylinder_patch_across_period,
         "patch u in [3 pi / 2, 5 pi / 2] with pcurves in [0, 2 pi): its loop jumps at the period between edges "
         "1 and 2, 4 and 5"},
        {"cylinder_patch_period_away", make_cylinder_patch_period_away,
         "patch u in [pi / 4, 3 pi / 4] whose edge 2 is given one period away (u + 2 pi)"},
        {"cylinder_band_jumping", make_cylinder_band_jumping,
         "lateral face bounded by its two circles only, each starting at u = pi and jumping by the period mid-way"},
        {"hidden_period_revolution", make_hidden_period_revolution,
         "full revolution declared not periodic, whose bottom circle starts with a jump from u = 2 pi to u = 0 "
         "of no 3D length (support vertices only)"},
        {"uv_loops_below_umin", make_uv_loops_below_umin,
         "polar quarter disc u in [0, 1]: edge 4 along the centre (u = 0, degenerate) bulges to u = -0.001"},
        {"sphere_minus_disk", make_sphere_minus_disk, "sphere face bounded by one small circle run clockwise"},
        {"open_square", make_open_square, "unit square without its edge 4; face original ids 11 and 12"},
        {"square_with_stray_points", make_square_with_stray_points,
         "unit square in a face of range [0, 2] x [0, 1], with face point 5 at (1.5, 0.5) outside its loop and 6 "
         "at (1, 0.5) on it"},
    };
    return table;
}

}  // namespace nvtest
