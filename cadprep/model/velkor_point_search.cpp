// The search for a new point of an edge record between two of its points,
// relaxing the precision locally where the parametric curve and the 3D curve
// of the edge disagree.
#include <cmath>
#include <cstring>
#include <limits>

#include "cadprep/model/velkor_curves.h"
#include "common/face_invert.h"
#include "common/vec3.h"
#include "norvane/cad.h"

namespace {

constexpr int kIterations = 11;
// Fractions of the precisions: the point precision and the relaxed one of
// the model size or the face diagonal, the intermediate one (only printed).
constexpr double kPrecisionFraction = 1e-5;
constexpr double kIntermediateFraction = 1e-4;
constexpr double kRelaxedFraction = 1e-3;
// The inversion tolerance is at most this fraction of |b - a|^2 (0.3^2).
constexpr double kInversionFraction = 0.09;
// Steps of the quick inversion, of the full one, and of the full one from
// iteration kLongFrom on.
constexpr int32_t kQuickSteps = 1;
constexpr int32_t kFullSteps = 21;
constexpr int32_t kLongSteps = 71;
constexpr int kLongFrom = 7;
// A search whose imbalances both grow by more than this factor oscillates.
constexpr double kOscillation = 1.71;
// When no point is found, the interval's lower end moves up by this fraction.
constexpr double kSkipFraction = 0.1;
// Verbosity of the relaxation lines and of the search traces.
constexpr int32_t kRelaxVerbosity = 20;
constexpr int32_t kTraceVerbosity = 100;

const double kInfinity = std::numeric_limits<double>::infinity();

double dist2_2d(const double a[2], const double b[2])
{
    const double du = a[0] - b[0], dv = a[1] - b[1];
    return du * du + dv * dv;
}

void zero(velkor_point *point) { std::memset(point, 0, sizeof *point); }

// The parametric point E at t and its squared deviation d from the 3D curve
// (0 without a 3D curve, infinity when the 3D curve fails); E takes the 3D
// curve's xyz when there is one.
struct parametric_point {
    bool evaluated;
    velkor_point point;
    double deviation;
};

parametric_point evaluate_parametric(norvane_cad_face *face, norvane_cad_edge *edge, double t,
                                     norvane_cad_curve3d_function curve, void *curve_data)
{
    parametric_point e = {false, {}, kInfinity};
    e.evaluated = velkor_edge_eval(&e.point, face, edge, t) == 0;
    if (!e.evaluated) return e;
    if (!curve) {
        e.deviation = 0;
        return e;
    }
    double xyz[3];
    if (curve(t, xyz, curve_data) != 0) return e;
    e.deviation = vec3_dist2(xyz, e.point.xyz);
    e.point = velkor_make_point(t, e.point.uv, xyz);
    return e;
}

// Saturating increment of an edge's failure counter.
void count_failure(velkor_edge *edge)
{
    if (edge->failure_counter < UINT8_MAX) ++edge->failure_counter;
}

struct search {
    velkor_edge *edge;
    velkor_session *session;
    norvane_cad_face *face;
    norvane_cad_edge *cad_edge;
    norvane_cad_curve3d_function curve;
    void *curve_data;
    bool wdef;
    int32_t number;  // the face's number, printed
    double P, I, K, R;
};

bool tracing(const search &s, int32_t level) { return s.session && s.session->options.verbosity >= level; }

// The point of iteration `it` at t, or false when none is accepted.
bool find_point(const search &s, int it, double t, const velkor_point *a, const velkor_point *b, velkor_point *m)
{
    const parametric_point e = evaluate_parametric(s.face, s.cad_edge, t, s.curve, s.curve_data);
    if (s.wdef && e.evaluated && (!s.curve || e.deviation <= s.P)) {
        *m = e.point;
        return true;
    }
    double q = -1;
    velkor_point quick;
    if (velkor_edge_eval_3d(&quick, s.face, s.cad_edge, t, a, b, s.I, &q, kQuickSteps) == 0 && q <= s.I) {
        *m = quick;
        return true;
    }
    if (e.evaluated && e.deviation <= s.P) {
        *m = e.point;
        return true;
    }
    q = -1;
    velkor_point full;
    const bool obtained = velkor_edge_eval_3d(&full, s.face, s.cad_edge, t, a, b, s.I, &q,
                                              it >= kLongFrom ? kLongSteps : kFullSteps) == 0;
    const double d = e.deviation;
    if (obtained && q <= s.I) {
        if (tracing(s, kRelaxVerbosity)) velkor_info(s.session, " lcrp @%i \n", s.number);
        *m = full;
        return true;
    }
    // A point accepted with the relaxed precision R, and the word of its line.
    const velkor_point *relaxed = nullptr;
    const char *kind = nullptr;
    if (obtained && e.evaluated && q > d) {
        if (d < s.R) relaxed = &e.point, kind = "kr";
    } else if (obtained && e.evaluated) {
        if (q < s.R) relaxed = &full, kind = "rk";
    } else if (obtained) {
        if (q <= s.R) relaxed = &full, kind = "r";
    } else if (e.evaluated && d < s.R) {
        relaxed = &e.point, kind = "";
    }
    if (!relaxed) return false;
    if (tracing(s, kRelaxVerbosity)) {
        if (obtained && !e.evaluated)
            velkor_info(s.session,
                        " locally relaxing rprecision @%i to work around discretization failure : %e : %e -> %e "
                        "%e\n",
                        s.number, q, s.P, s.K, s.R);
        else
            velkor_info(s.session,
                        " locally relaxing %sprecision @%i to work around discretization failure : %e %e : %e -> "
                        "%e %e\n",
                        kind, s.number, d, q, s.P, s.K, s.R);
    }
    *m = *relaxed;
    return true;
}

}  // namespace

int velkor_edge_eval_3d(velkor_point *point, norvane_cad_face *face, norvane_cad_edge *edge, double t,
                        const velkor_point *prev, const velkor_point *next, double tolerance, double *best,
                        int32_t max_steps)
{
    norvane_cad_curve3d_function curve = nullptr;
    void *data = nullptr;
    double xyz[3];
    int status = norvane_cad_edge_get_curve3d(edge, &curve, &data);
    if (status == 0 && !curve) status = -1;
    if (status == 0) status = curve(t, xyz, data);
    if (status == 0 && !prev) status = -1;
    if (status != 0) {
        zero(point);
        return status;
    }
    double uv[2] = {prev->uv[0], prev->uv[1]};
    if (next && next->t - prev->t > 0) {
        const double s = (t - prev->t) / (next->t - prev->t);
        uv[0] = prev->uv[0] + s * (next->uv[0] - prev->uv[0]);
        uv[1] = prev->uv[1] + s * (next->uv[1] - prev->uv[1]);
    }
    double surface[3];
    status = velkor_face_invert_point(face, xyz, uv, surface, tolerance, nullptr, nullptr, best, nullptr, max_steps, 0);
    if (status != 0) {
        zero(point);
        return status;
    }
    *point = velkor_make_point(t, uv, xyz);
    return 0;
}

int velkor_relax_precision_locally(velkor_edge *edge, const velkor_point *a, const velkor_point *b,
                                   velkor_point *m, double lo, double mid, double hi)
{
    if (a->t == b->t) {
        *m = *a;
        return 0;
    }
    const velkor_face *face = edge->face;
    const velkor_model *model = face->model;
    search s = {};
    s.edge = edge;
    s.session = model->session;
    s.face = face->cad_face;
    s.cad_edge = edge->cad_edge;
    s.number = face->number;
    int32_t wdef = 0;
    s.wdef = norvane_cad_edge_get_wdef(edge->cad_edge, &wdef) == 0 && wdef != 0;
    if (norvane_cad_edge_get_curve3d(edge->cad_edge, &s.curve, &s.curve_data) != 0) s.curve = nullptr;
    const double p = std::fmin(face->xyz_size, model->size) * kPrecisionFraction;
    s.P = p * p;
    s.I = std::fmin(kInversionFraction * vec3_dist2(b->xyz, a->xyz), s.P);
    s.K = (model->size * kIntermediateFraction) * (model->size * kIntermediateFraction);
    s.R = (model->size * kRelaxedFraction) * (model->size * kRelaxedFraction);

    double t_lo = a->t, t_hi = b->t;
    bool found = false;
    double previous_uv = kInfinity, previous_xyz = kInfinity;
    velkor_point candidate;
    double A = 0, B = 0, T = 0;
    for (int it = 0; it < kIterations; ++it) {
        const double t = (t_lo + t_hi) / 2;
        if (!find_point(s, it, t, a, b, &candidate)) {
            if (tracing(s, kRelaxVerbosity)) velkor_info(s.session, "Curve discretization failure (%i %i)\n", it, 0);
            if (found) return 1;
            t_lo = t_lo + kSkipFraction * (t_hi - t_lo);
            continue;
        }
        *m = candidate;
        found = true;
        A = vec3_dist2(m->xyz, a->xyz);
        B = vec3_dist2(b->xyz, m->xyz);
        T = A + B;
        const double Au = dist2_2d(m->uv, a->uv), Bu = dist2_2d(b->uv, m->uv);
        const double imbalance_uv = std::fabs(Au - (Au + Bu) * mid);
        const double imbalance_xyz = std::fabs(A - T * mid);
        if (imbalance_uv > kOscillation * previous_uv && imbalance_xyz > kOscillation * previous_xyz) {
            if (tracing(s, kTraceVerbosity))
                velkor_info(s.session, "ada %d :  %e %e | %e %e | %e\n", it, imbalance_uv, previous_uv, imbalance_xyz,
                            previous_xyz, mid);
            count_failure(edge);
            return 1;
        }
        previous_uv = imbalance_uv;
        previous_xyz = imbalance_xyz;
        const bool low = A < T * lo, high = A > T * hi;
        if (!low && !high) return 2;
        if (low) t_lo = m->t;
        else t_hi = m->t;
        if (tracing(s, kTraceVerbosity))
            velkor_info(s.session,
                        " mpoint it %i : (%e | %e, %e | %e, %e, %e) -> (%e | %e, %e | %e, %e, %e) : (%e | %e, %e | "
                        "%e, %e, %e) |  %e %e - %e %e \n",
                        it, a->t, a->uv[0], a->uv[1], a->xyz[0], a->xyz[1], a->xyz[2], b->t, b->uv[0], b->uv[1],
                        b->xyz[0], b->xyz[1], b->xyz[2], m->t, m->uv[0], m->uv[1], m->xyz[0], m->xyz[1], m->xyz[2], A,
                        B, T * lo, T * hi);
    }
    count_failure(edge);
    if (tracing(s, kTraceVerbosity)) {
        const velkor_point &c = found ? *m : *a;
        velkor_info(s.session,
                    " no mpoint found : (%e, %e, %e, %e, %e) -> (%e, %e, %e, %e, %e) : (%e, %e, %e, %e, %e) |  %e %e "
                    "- %e %e \n",
                    a->uv[0], a->uv[1], a->xyz[0], a->xyz[1], a->xyz[2], b->uv[0], b->uv[1], b->xyz[0], b->xyz[1],
                    b->xyz[2], c.uv[0], c.uv[1], c.xyz[0], c.xyz[1], c.xyz[2], A, B, T * lo, T * hi);
    }
    return found ? 1 : 0;
}
