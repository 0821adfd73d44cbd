// The output edges: one polyline edge per live edge record with its ids,
// extremities, tags, properties and coorientation, and its required
// discretization re-cut to the part of the curve the record covers.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/uv/velkor_closing.h"
#include "cadprep/output/velkor_output_internal.h"
#include "common/parallel.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "suite/nv_memory.h"

namespace {

constexpr int OK = 0;
constexpr int FAILED = -1;
constexpr int NO_MEMORY = -5;

constexpr int32_t kWarningVerbosity = 5;
constexpr int32_t kRequiredTraceVerbosity = 20;
// A required vertex within this fraction of the face's uv size of the
// record's end is taken as the end.
constexpr double kRequiredEndUvTolerance = 1e-8;

int32_t class_id(const velkor_point_class *c) { return c ? c->id : 0; }
int32_t class_id(const velkor_uv_point_class *c) { return c ? c->id : 0; }

// The way the face's loop walks the record against its points: that of its
// CAD edge (1 without one).
int32_t orientation_of(const velkor_edge *edge)
{
    int32_t o = 1;
    if (!edge->cad_edge || norvane_cad_edge_get_orientation(edge->cad_edge, &o) != 0 || o != -1) o = 1;
    return o;
}

// ---- Polyline ---------------------------------------------------------------------------

// The ends of a face's records whose uv-point classes were merged stay
// where their discretizations put them: the joins of close points and of
// loop ends identify them without moving them, some 1e-7 apart at a gap
// closed in 3D.  The output writes one point per uv-point class instead, so
// that the handles meeting at a uv point end at one (u, v): each end of a
// record is written at the point of its class (that of the class's first
// live member) when that point lies within the largest gap the joins close
// (this fraction of the face's uv size).  An end farther from it (a class
// whose members lie a period apart) keeps its own point.
constexpr double kClassPointSnap = 0.01;

// The point written at end `end` (0 start, 1 end) of the record: its
// class's point when near enough, else its own.
const velkor_point &written_end(const velkor_edge *edge, int end)
{
    const velkor_point &own = edge->points[end == 0 ? edge->first : edge->last];
    const velkor_face *face = edge->face;
    if (!face) return own;
    const velkor_point *shared = velkor_uv_point_class_point(face, end == 0 ? edge->start_uv_id : edge->end_uv_id);
    if (!shared || shared == &own) return own;
    for (int c = 0; c < 2; ++c)
        if (!std::isfinite(shared->uv[c])) return own;
    for (int c = 0; c < 3; ++c)
        if (!std::isfinite(shared->xyz[c])) return own;
    const double gap = std::hypot(shared->uv[0] - own.uv[0], shared->uv[1] - own.uv[1]);
    return gap <= kClassPointSnap * face->uv_size ? *shared : own;
}

// The arrays of the record's valid points: t, uv, xyz, and the input edge
// each point lies on (the CAD edge of the history piece that covers it; none
// for a closing edge, which is not on any input curve).  The two ends are
// written at their classes' points (written_end); the parameters stay the
// record's.
struct polyline_arrays {
    double *t, *uv, *xyz;
    norvane_cad_edge **sources;
};

// The arrays of one record held by the record's own call.
struct polyline_storage {
    nv_scratch<double> t, uv, xyz;
    nv_scratch<norvane_cad_edge *> sources;

    // Left unset: fill_polyline writes every value.
    bool allocate(int32_t n)
    {
        return t.allocate_unset(static_cast<size_t>(n)) && uv.allocate_unset(2 * static_cast<size_t>(n)) &&
               xyz.allocate_unset(3 * static_cast<size_t>(n)) && sources.allocate_unset(static_cast<size_t>(n));
    }
    polyline_arrays arrays() { return polyline_arrays{t.data(), uv.data(), xyz.data(), sources.data()}; }
};

void put_point(polyline_arrays *a, int32_t k, const velkor_point &p)
{
    for (int c = 0; c < 2; ++c) a->uv[2 * k + c] = p.uv[c];
    for (int c = 0; c < 3; ++c) a->xyz[3 * k + c] = p.xyz[c];
}

void fill_polyline(const velkor_edge *edge, int32_t n, polyline_arrays *a)
{
    const bool closing = (edge->flags & VELKOR_EDGE_CLOSING) != 0;
    int32_t piece = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t i = edge->first + k;
        const velkor_point &p = edge->points[i];
        a->t[k] = p.t;
        put_point(a, k, p);
        while (piece < edge->piece_count - 1 && i > edge->pieces[piece].last) ++piece;
        a->sources[k] = !closing && piece < edge->piece_count ? edge->pieces[piece].cad_edge : nullptr;
    }
}

// Moves the two ends onto their classes' points.
void snap_ends(const velkor_edge *edge, int32_t n, polyline_arrays *a)
{
    put_point(a, 0, written_end(edge, 0));
    put_point(a, n - 1, written_end(edge, 1));
}

// Whether the core can make an edge of the polyline: finite points and a
// uv length above 0.
bool usable_polyline(const polyline_arrays &a, int32_t n)
{
    double length = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        for (int c = 0; c < 2; ++c)
            if (!std::isfinite(a.uv[2 * k + c])) return false;
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(a.xyz[3 * k + c])) return false;
        if (k > 0) length += std::hypot(a.uv[2 * k] - a.uv[2 * k - 2], a.uv[2 * k + 1] - a.uv[2 * k - 1]);
    }
    return length > 0.0 && std::isfinite(length);
}

// What write_polyline wrote.
constexpr unsigned char kUnusablePolyline = 0;  // the core cannot make an edge of it
constexpr unsigned char kSnappedPolyline = 1;   // the ends at their classes' points
constexpr unsigned char kOwnEndsPolyline = 2;   // the record's own ends

// The written polyline of a record of n >= 2 valid points: the ends at
// their classes' points, or the record's own ends when they then meet
// (a short record whose ends are one uv point).
unsigned char write_polyline(const velkor_edge *edge, int32_t n, polyline_arrays *a)
{
    fill_polyline(edge, n, a);
    snap_ends(edge, n, a);
    if (usable_polyline(*a, n)) return kSnappedPolyline;
    fill_polyline(edge, n, a);
    return usable_polyline(*a, n) ? kOwnEndsPolyline : kUnusablePolyline;
}

int32_t valid_point_count(const velkor_edge *edge) { return edge->points ? edge->last - edge->first + 1 : 0; }

// ---- Properties ----------------------------------------------------------------------------

int32_t has_property(norvane_cad_edge *edge, int32_t property)
{
    int32_t set = 0;
    if (!edge || norvane_cad_edge_query_property(edge, property, &set) != OK) return 0;
    return set;
}

int set_property(norvane_cad_edge *edge, int32_t property, bool on)
{
    return on ? norvane_cad_edge_set_property(edge, property) : norvane_cad_edge_unset_property(edge, property);
}

int copy_original_ids(const velkor_edge *edge, norvane_cad_edge *out)
{
    int status = norvane_cad_edge_reset_original_id(out);
    for (int32_t p = 0; p < edge->piece_count && status == OK; ++p)
        if (norvane_cad_edge *piece = edge->pieces[p].cad_edge)
            status = velkor_append_original_ids(piece, out, norvane_cad_edge_get_original_id_count,
                                                norvane_cad_edge_get_original_id, norvane_cad_edge_add_original_id);
    return status;
}

// Extremities (point classes, required flags, uv-point classes), the output
// vertices of both ends and their tags, the vertices at `ends_xyz` (the
// points written_end gives).
int set_extremities(velkor_output_build &b, const velkor_edge *edge, norvane_cad_edge *out, const double *ends_xyz[2])
{
    const velkor_model *m = b.model;
    const int32_t ends[2] = {class_id(velkor_point_class_of(m, edge->start_point_id)),
                             class_id(velkor_point_class_of(m, edge->end_point_id))};
    int status = norvane_cad_edge_set_extremities(out, ends[0], ends[1]);
    if (status == OK)
        status = norvane_cad_edge_set_extremities_required_property(out, (edge->flags & VELKOR_EDGE_START_REQUIRED) ? 1 : 0,
                                                                    (edge->flags & VELKOR_EDGE_END_REQUIRED) ? 1 : 0);
    if (status == OK)
        status = norvane_cad_edge_set_uv_extremities(out, class_id(velkor_uv_point_class_of(edge->face, edge->start_uv_id)),
                                                     class_id(velkor_uv_point_class_of(edge->face, edge->end_uv_id)));
    int32_t tag = 0, tags[2] = {0, 0};
    const velkor_curve_class *curve = velkor_curve_class_of(m, edge->curve_id);
    if (status == OK && curve) status = velkor_output_curve_tag(b, curve->id, &tag);
    if (status == OK) status = norvane_cad_edge_set_tag(out, tag);
    for (int end = 0; end < 2 && status == OK; ++end) {
        status = velkor_output_vertex(b, ends[end], ends_xyz[end]);
        if (status == OK) status = velkor_output_point_tag(b, ends[end], &tags[end]);
    }
    if (status == OK) status = norvane_cad_edge_set_extremities_tag(out, tags[0], tags[1]);
    return status;
}

// The representative record of the edge's curve class and the
// coorientation against it: the record itself with +1 when it is the
// representative; `skip` when the representative is no live edge record
// (the record then gets neither coorientation nor required discretization;
// the representative is null and the coorientation 0).  Reads the model
// only: the orientation's trace aside (velkor_curve_orientation), it may run
// on any thread.
struct representative_choice {
    const velkor_edge *record;
    int32_t coorientation;
    bool skip;
};

representative_choice choose_representative(const velkor_model *m, const velkor_edge *edge)
{
    const velkor_curve_class *c = velkor_curve_class_of(m, edge->curve_id);
    const int32_t representative_id = c ? c->id : edge->curve_id;
    if (representative_id == edge->curve_id) return representative_choice{edge, 1, false};
    const velkor_edge *representative = velkor_edge_of(m, representative_id);
    if (!representative) return representative_choice{nullptr, 0, true};
    return representative_choice{representative, velkor_curve_orientation(edge, representative) > 0 ? 1 : -1, false};
}

// ---- One parametrisation per output edge id -----------------------------------------------------

// The handles of one output edge id share the parametrisation of the CAD
// edge: that of the representative record's polyline, the uv arc length in
// its own face from its first valid point.  Each handle made by the core
// runs over the uv arc length of its own polyline instead, which differs
// between faces (a circle's straight line on a cylinder's side against its
// chords on the cap) and between records that were merged.

// The cumulative lengths of the record's valid points: uv (`dimension` 2) or
// 3D (3), from 0 at the first valid point.
void cumulative_lengths(const velkor_edge *e, int dimension, double *s)
{
    const int32_t n = e->last - e->first + 1;
    s[0] = 0.0;
    for (int32_t k = 1; k < n; ++k) {
        const velkor_point &p = e->points[e->first + k - 1], &q = e->points[e->first + k];
        const double *a = dimension == 2 ? p.uv : p.xyz, *c = dimension == 2 ? q.uv : q.xyz;
        double d = 0.0;
        for (int i = 0; i < dimension; ++i) d += (c[i] - a[i]) * (c[i] - a[i]);
        s[k] = s[k - 1] + std::sqrt(d);
    }
}

// The fractions of length at the record's valid points: 3D, or uv where the
// record has no 3D length (a pole), or by index.
void length_fractions(const velkor_edge *e, int32_t n, double *f)
{
    cumulative_lengths(e, 3, f);
    if (!(f[n - 1] > 0.0) || !std::isfinite(f[n - 1])) cumulative_lengths(e, 2, f);
    const double total = f[n - 1];
    for (int32_t k = 0; k < n; ++k)
        f[k] = total > 0.0 && std::isfinite(total) ? f[k] / total : static_cast<double>(k) / (n - 1);
    f[0] = 0.0;
    f[n - 1] = 1.0;
}

// The representative's parameter at the fraction `x` of its length, from its
// fractions `f` and parameters `t` (both of `n` points).
double parameter_at(const double *f, const double *t, int32_t n, double x)
{
    if (x <= 0.0) return t[0];
    if (x >= 1.0) return t[n - 1];
    // The first k below n - 2 with f[k + 1] >= x (n - 2 when none): the
    // fractions never decrease.
    const int32_t k = static_cast<int32_t>(std::lower_bound(f + 1, f + n - 1, x) - (f + 1));
    const double span = f[k + 1] - f[k];
    const double lambda = span > 0.0 ? (x - f[k]) / span : 0.0;
    return t[k] + std::fmin(1.0, std::fmax(0.0, lambda)) * (t[k + 1] - t[k]);
}

// What shared_parametrisation gives a handle.
constexpr unsigned char kShareNotComputed = 0;  // memory ran out: not known yet
constexpr unsigned char kShareNothing = 1;      // the handle keeps its own parametrisation
constexpr unsigned char kShareRange = 2;        // the representative's range (the representative itself)
constexpr unsigned char kShareParameters = 3;   // the range and a parameter per support vertex
constexpr unsigned char kShareSkipped = 4;      // no live representative: nothing shared (choose_representative)

// The parametrisation that record `edge` (n valid points) takes from its
// representative `r` with `coorientation`: the representative's range, and
// at each valid point the representative's parameter at the matching point
// (the same fraction of the length, from the representative's start),
// mirrored into tmin + tmax - t for coorientation -1.  The ends are exact;
// rounding keeps the parameters within the range and increasing.  The range
// goes to `range`, the parameters to `t` (n values); kShareNotComputed when
// memory runs out.  Reads the records only.
unsigned char shared_parametrisation(const velkor_edge *edge, const velkor_edge *r, int32_t coorientation,
                                     double range[2], double *t)
{
    const int32_t m = r && r->points ? r->last - r->first + 1 : 0;
    const int32_t n = edge->last - edge->first + 1;
    if (m < 2 || (coorientation != 1 && coorientation != -1)) return kShareNothing;
    // Left unset: the lengths and fractions write every value.
    nv_scratch<double> rt, rf;
    if (!rt.allocate_unset(static_cast<size_t>(m)) || !rf.allocate_unset(static_cast<size_t>(m)))
        return kShareNotComputed;
    cumulative_lengths(r, 2, rt.data());
    const double tmin = rt[0], tmax = rt[m - 1];
    // A representative that cannot become an edge reports itself.
    if (!(tmax > tmin) || !std::isfinite(tmax)) return kShareNothing;
    range[0] = tmin;
    range[1] = tmax;
    if (r == edge) return kShareRange;
    length_fractions(r, m, rf.data());
    // The fractions are written into `t`, each replaced by its parameter.
    double *f = t;
    length_fractions(edge, n, f);
    for (int32_t k = 0; k < n; ++k) {
        double value = 0.0;
        if (k == 0) value = tmin;
        else if (k == n - 1) value = tmax;
        else if (coorientation == 1) value = parameter_at(rf.data(), rt.data(), m, f[k]);
        else value = tmin + tmax - parameter_at(rf.data(), rt.data(), m, 1.0 - f[k]);
        value = std::fmin(tmax, std::fmax(tmin, value));
        if (k > 0 && k < n - 1) value = std::fmax(value, t[k - 1]);
        t[k] = value;
    }
    return kShareParameters;
}

// Gives the handle `out` of a record of n valid points what
// shared_parametrisation made (`kind`, `range`, `t`).
int apply_parametrisation(norvane_cad_edge *out, int32_t n, unsigned char kind, const double range[2], const double *t)
{
    if (kind != kShareRange && kind != kShareParameters) return OK;
    int32_t count = 0;
    int status = norvane_cad_edge_get_support_vertices(out, &count, nullptr, nullptr, nullptr);
    if (status != OK || count != n) return status;
    status = norvane_cad_edge_set_range(out, range[0], range[1]);
    if (status != OK || kind == kShareRange) return status;
    for (int32_t k = 0; k < n && status == OK; ++k)
        status = norvane_cad_edge_set_support_vertex(out, k + 1, t[k], nullptr, nullptr);
    return status;
}

// Gives the handle `out` of record `edge` the CAD edge's parametrisation
// (shared_parametrisation).
int share_parametrisation(const velkor_edge *edge, norvane_cad_edge *out, const velkor_edge *representative,
                          int32_t coorientation)
{
    const velkor_edge *r = representative;
    if (!r || !r->points || r->last - r->first + 1 < 2 || (coorientation != 1 && coorientation != -1)) return OK;
    const int32_t n = edge->last - edge->first + 1;
    nv_scratch<double> t;  // written by shared_parametrisation before it is read
    if (!t.allocate_unset(static_cast<size_t>(n))) return NO_MEMORY;
    double range[2] = {0.0, 0.0};
    const unsigned char kind = shared_parametrisation(edge, representative, coorientation, range, t.data());
    if (kind == kShareNotComputed) return NO_MEMORY;
    return apply_parametrisation(out, n, kind, range, t.data());
}

// ---- Required discretization -------------------------------------------------------------------

// The 3D length of segment k of the written polyline.
double segment_xyz(const polyline_arrays &a, int32_t k)
{
    const double *p = &a.xyz[3 * k], *q = &a.xyz[3 * (k + 1)];
    return std::sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) + (q[2] - p[2]) * (q[2] - p[2]));
}

// A walk along the record's written polyline (its valid points, the ends at
// their classes' points): the current point with the 3D arc length at it
// (from `required_start`).  `support` holds the output edge's parameters at
// those points (its support vertices).
struct required_walk {
    const polyline_arrays *a;
    int32_t n;
    const double *support;
    int32_t at;  // from 0
    double a_length;
};

// The point of 3D arc length `arc`: uv, xyz and its parameter on the output
// edge (linear between the support vertices, as the uv arc length is on the
// representative's handle).
void walk_to(required_walk *w, double arc, double uv[2], double xyz[3], double *parameter)
{
    const polyline_arrays &a = *w->a;
    while (w->at < w->n - 1 && w->a_length + segment_xyz(a, w->at) < arc) {
        w->a_length += segment_xyz(a, w->at);
        ++w->at;
    }
    const int32_t k = w->at;
    if (k == w->n - 1) {
        for (int c = 0; c < 2; ++c) uv[c] = a.uv[2 * k + c];
        for (int c = 0; c < 3; ++c) xyz[c] = a.xyz[3 * k + c];
        *parameter = w->support[k];
        return;
    }
    const double length = segment_xyz(a, k);
    double lambda = length > 0.0 ? (arc - w->a_length) / length : 0.0;
    lambda = std::fmin(1.0, std::fmax(0.0, lambda));
    for (int c = 0; c < 2; ++c) uv[c] = a.uv[2 * k + c] + lambda * (a.uv[2 * (k + 1) + c] - a.uv[2 * k + c]);
    for (int c = 0; c < 3; ++c) xyz[c] = a.xyz[3 * k + c] + lambda * (a.xyz[3 * (k + 1) + c] - a.xyz[3 * k + c]);
    *parameter = w->support[k] + lambda * (w->support[k + 1] - w->support[k]);
}

// Whether a kept end vertex at `uv` with arc length `arc` is a ghost against
// the record's end (its point and its arc length `bound`); when it is not
// and differs from the bound, the range end takes its parameter.
bool end_is_ghost(velkor_output_build &b, const velkor_edge *e, const double end_uv[2], double arc,
                  double bound, const double uv[2], double parameter, double *range_end, const char *trace)
{
    if (arc == bound) return false;
    const double nano = b.model->session ? b.model->session->options.nano_tolerance : 0.0;
    const double uv_gap = std::hypot(uv[0] - end_uv[0], uv[1] - end_uv[1]);
    if (uv_gap <= kRequiredEndUvTolerance * e->face->uv_size || std::fabs(arc - bound) <= nano) {
        if (velkor_output_tracing(b, kRequiredTraceVerbosity))
            velkor_info(b.model->session, trace, e->face->number, std::fabs(arc - bound), nano);
        *range_end = parameter;
        return false;
    }
    return true;
}

// The kept vertices i0..i1 of the block written to the discretization, with
// their parameters on the output edge (`support`: its parameters at the
// record's valid points); the ghost flags of both ends and the new range.
int write_required_vertices(velkor_output_build &b, const velkor_edge *e, const polyline_arrays &a,
                            const double *support,
                            norvane_dcad_edge_discretization *d, int32_t i0, int32_t i1, bool ghost[2],
                            double range[2])
{
    const velkor_required_discretization *r = e->required;
    const double *arc = r->arc_lengths;
    const int32_t number = e->face->number;
    const double t_first = support[0], t_last = support[e->last - e->first];
    int status = norvane_dcad_edge_discretization_set_vertex_count(d, i1 - i0 + 1);
    if (status != OK) return status;
    b.model->output_required_vertex_count += i1 - i0 + 1;
    const int32_t n = e->last - e->first + 1;
    required_walk walk{&a, n, support, 0, e->required_start};
    double previous = 0.0;
    for (int32_t k = i0; k <= i1 && status == OK; ++k) {
        double uv[2], xyz[3], parameter = 0.0;
        walk_to(&walk, arc[k], uv, xyz, &parameter);
        if (k > i0 && parameter <= previous && velkor_output_tracing(b, kWarningVerbosity))
            velkor_info(b.model->session, "Warning : required discretization with close points @%i (%e / %e)\n", number,
                        arc[k] - arc[k - 1], e->xyz_length);
        parameter = std::fmin(t_last, std::fmax(t_first, parameter));
        if (k == i0)
            ghost[0] = end_is_ghost(b, e, &a.uv[0], arc[k], e->required_start, uv, parameter, &range[0],
                                    "dedgc0 @%i : %e - %e\n");
        if (k == i1)
            ghost[1] = end_is_ghost(b, e, &a.uv[2 * (n - 1)], arc[k], e->required_end, uv, parameter, &range[1],
                                    "dedgc1 @%i : %e - %e\n");
        const int32_t j = k - i0 + 1;
        status = norvane_dcad_edge_discretization_set_vertex_coordinates(d, j, parameter, uv, xyz);
        if (status == OK) status = norvane_dcad_edge_discretization_set_vertex_tag(d, j, r->tags[k]);
        previous = parameter;
    }
    return status;
}

// The record's required discretization re-cut to the part of the curve it
// covers, on the output edge `g`.
int output_required(velkor_output_build &b, const velkor_edge *e, const polyline_arrays &a, norvane_cad_edge *g)
{
    const velkor_required_discretization *r = e->required;
    if (!r || r->count < 1) return OK;
    velkor_session *session = b.model->session;
    const int32_t number = e->face->number;
    if ((e->flags & VELKOR_EDGE_DEGENERATED) && velkor_output_tracing(b, kWarningVerbosity))
        velkor_info(session, "Warning : required discretization on a degenerated edge @%i (%e - %e / %e ) \n", number,
                    e->uv_length, e->xyz_length, b.model->size);
    norvane_dcad_edge_discretization *d = nullptr;
    double old_range[2] = {0.0, 0.0};
    int32_t support_count = 0;
    const double *support = nullptr;
    int status = norvane_dcad_get_edge_discretization(b.dcad, g, &d);
    if (status == OK) status = norvane_cad_edge_get_range(g, &old_range[0], &old_range[1]);
    if (status == OK) status = norvane_cad_edge_get_support_vertices(g, &support_count, &support, nullptr, nullptr);
    if (status != OK) return status;
    if (support_count != e->last - e->first + 1 || !support) return FAILED;
    const int32_t n = r->count;
    int32_t i0 = 0;
    while (i0 < n - 1 && r->arc_lengths[i0] < e->required_start) ++i0;
    int32_t i1 = i0 - 1;
    while (i1 + 1 < n && r->arc_lengths[i1 + 1] <= e->required_end) ++i1;
    bool ghost[2] = {true, true};
    double range[2] = {old_range[0], old_range[1]};
    if (i1 < i0) {
        status = norvane_dcad_edge_discretization_set_vertex_count(d, 0);
    } else {
        status = write_required_vertices(b, e, a, support, d, i0, i1, ghost, range);
    }
    if (status != OK) return status;
    b.ghost_count += (ghost[0] ? 1 : 0) + (ghost[1] ? 1 : 0);
    if (velkor_output_tracing(b, kRequiredTraceVerbosity))
        velkor_info(session, "ded @%i - %i : %i (%i -> %i) (%i||%i)\n", number, e->initial_id, i1 >= i0 ? i1 - i0 + 1 : 0,
                    i0, i1, ghost[0] ? 1 : 0, ghost[1] ? 1 : 0);
    // A range squeezed to one parameter (a single vertex taken as both ends)
    // keeps the edge's own range.
    if (!(range[0] < range[1])) {
        range[0] = old_range[0];
        range[1] = old_range[1];
    }
    status = norvane_cad_edge_set_range(g, range[0], range[1]);
    if (status != OK) return status;
    if ((range[0] != old_range[0] || range[1] != old_range[1]) && velkor_output_tracing(b, kRequiredTraceVerbosity))
        velkor_info(session, "dedprc @%i - %i : (%e,  %e) ->  (%e, %e)\n", number, e->initial_id, old_range[0],
                    old_range[1], range[0], range[1]);
    int32_t property = NORVANE_DCAD_PROPERTY_REQUIRED;
    if (ghost[0]) property |= NORVANE_DCAD_PROPERTY_START_GHOST;
    if (ghost[1]) property |= NORVANE_DCAD_PROPERTY_END_GHOST;
    return norvane_dcad_edge_discretization_set_property(d, property);
}

}  // namespace

namespace {

// What a record's edge takes from its curve class's representative, when
// found ahead (kShareNotComputed: the edge finds it itself).
struct edge_share {
    unsigned char kind;
    int32_t coorientation;
    const double *range, *parameters;
};

// The arrays of slot s's polyline in the block of written polylines.
polyline_arrays slot_arrays(const velkor_output_polylines &w, int32_t s)
{
    const int64_t at = w.offsets[s], n = w.offsets[s + 1] - at;
    double *values = w.values + 6 * at;
    return polyline_arrays{values, values + n, values + 3 * n, w.sources + at};
}

// What slot s takes from its representative (the block has `shares`).
edge_share slot_share(const velkor_output_polylines &w, int32_t s)
{
    return edge_share{w.shares[s], w.coorientations[s], w.ranges + 2 * s, w.parameters + w.offsets[s]};
}

// The fields of the new edge `out` of record `edge` set before its
// extremities: the size map property, the degeneracy, the id and the
// original ids.  They concern the edge alone.
int set_leading_fields(const velkor_model *m, const velkor_edge *edge, norvane_cad_edge *out)
{
    norvane_cad_edge *cad_edge = edge->cad_edge;
    const velkor_curve_class *curve = velkor_curve_class_of(m, edge->curve_id);
    int status = OK;
    if (has_property(cad_edge, NORVANE_CAD_EDGE_PROPERTY_IGNORE_SIZEMAP))
        status = norvane_cad_edge_set_property(out, NORVANE_CAD_EDGE_PROPERTY_IGNORE_SIZEMAP);
    if (status == OK) status = norvane_cad_edge_set_degenerated(out, (edge->flags & VELKOR_EDGE_DEGENERATED) ? 1 : 0);
    if (status == OK) status = norvane_cad_edge_set_id(out, curve ? curve->id : edge->curve_id);
    if (status == OK) status = copy_original_ids(edge, out);
    return status;
}

// The fields set after the extremities: the orientation, the properties,
// and (unless the representative is no live record, *choice.skip) the
// coorientation and the shared parametrisation.  They concern the edge
// alone.
int set_trailing_fields(const velkor_model *m, bool clear_required, const velkor_edge *edge, norvane_cad_edge *out,
                        int32_t n, const edge_share &share, representative_choice *choice)
{
    norvane_cad_edge *cad_edge = edge->cad_edge;
    int status = norvane_cad_edge_set_orientation(out, orientation_of(edge));
    if (status == OK)
        status = set_property(out, NORVANE_CAD_EDGE_PROPERTY_INTERNAL, !(edge->flags & VELKOR_EDGE_BOUNDARY));
    for (int32_t property : {NORVANE_CAD_EDGE_PROPERTY_REQUIRED, NORVANE_CAD_EDGE_PROPERTY_REQUIRED_2})
        if (status == OK) status = set_property(out, property, !clear_required && has_property(cad_edge, property));
    *choice = representative_choice{nullptr, share.coorientation, share.kind == kShareSkipped};
    if (share.kind == kShareNotComputed) *choice = choose_representative(m, edge);
    if (status == OK && !choice->skip) status = norvane_cad_edge_set_coorientation(out, choice->coorientation);
    if (status == OK && !choice->skip)
        status = share.kind != kShareNotComputed
                     ? apply_parametrisation(out, n, share.kind, share.range, share.parameters)
                     : share_parametrisation(edge, out, choice->record, choice->coorientation);
    return status;
}

}  // namespace

int velkor_output_edge(velkor_output_build &b, velkor_edge *edge, norvane_cad_face *face)
{
    const int32_t n = valid_point_count(edge);
    if (n < 2) return OK;
    polyline_storage storage;
    polyline_arrays a{};
    unsigned char written_kind = kUnusablePolyline;
    velkor_output_polylines *written = b.polylines;
    edge_share share{kShareNotComputed, 0, nullptr, nullptr};
    norvane_cad_edge *made = nullptr;  // made ahead, its own fields set
    if (written && written->next < written->count && written->records[written->next] == edge) {
        // Written ahead: the record's slot of the block.
        const int32_t slot = written->next;
        a = slot_arrays(*written, slot);
        written_kind = written->kinds[slot];
        if (written->shares) share = slot_share(*written, slot);
        if (written->made) made = written->made[slot];
        ++written->next;
    } else {
        if (!storage.allocate(n)) return NO_MEMORY;
        a = storage.arrays();
        written_kind = write_polyline(edge, n, &a);
    }
    if (written_kind == kUnusablePolyline) {
        velkor_error(b.model->session,
                     "ERROR : the edge record %i of face @%i cannot become an edge (zero or undefined uv length)\n",
                     edge->curve_id, edge->face->number);
        return FAILED;
    }
    // The ends of a snapped polyline are written_end's points already.
    const bool snapped = written_kind == kSnappedPolyline;
    const double *ends_xyz[2] = {snapped ? &a.xyz[0] : written_end(edge, 0).xyz,
                                 snapped ? &a.xyz[3 * (n - 1)] : written_end(edge, 1).xyz};
    const bool required = b.dcad && (edge->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION);
    if (made) {
        // Its own fields were set with it: the extremities and the required
        // discretization, which go through the output's shared tables.
        int status = set_extremities(b, edge, made, ends_xyz);
        if (status == OK && share.kind != kShareSkipped && required) status = output_required(b, edge, a, made);
        return status;
    }
    norvane_cad_edge *out = norvane_cad_edge_new_newton1_with_ea(face, edge->curve_id, n, a.uv, a.xyz, a.sources, a.t);
    if (!out) return NO_MEMORY;
    int status = set_leading_fields(b.model, edge, out);
    if (status == OK) status = set_extremities(b, edge, out, ends_xyz);
    representative_choice choice{nullptr, 0, false};
    if (status == OK) status = set_trailing_fields(b.model, b.clear_required, edge, out, n, share, &choice);
    if (status == OK && !choice.skip && required) status = output_required(b, edge, a, out);
    return status;
}

namespace {

// Records per chunk of the polyline writing, and the most chunks.
constexpr int32_t kRecordsPerChunk = 16;
constexpr int32_t kMaxRecordChunks = 64;

// Calls `visit(record, n)` for each record the build makes an edge of, in
// the build's order, with its count of valid points (2 or more).
template <class Visit>
void for_each_output_record(const velkor_model *m, Visit visit)
{
    for (int32_t f = 0; f < m->face_count; ++f) {
        const velkor_face *face = velkor_model_face(m, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (!edge || (edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_INTERNAL_POINT))) continue;
            const int32_t n = valid_point_count(edge);
            if (n >= 2) visit(edge, n);
        }
    }
}

int write_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    velkor_output_polylines &w = *static_cast<velkor_output_polylines *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        const int64_t at = w.offsets[i];
        const int32_t n = static_cast<int32_t>(w.offsets[i + 1] - at);
        polyline_arrays a = slot_arrays(w, i);
        w.kinds[i] = write_polyline(w.records[i], n, &a);
        if (!w.shares) continue;
        const representative_choice choice = choose_representative(w.model, w.records[i]);
        w.coorientations[i] = static_cast<signed char>(choice.coorientation);
        w.shares[i] = choice.skip ? kShareSkipped
                                  : shared_parametrisation(w.records[i], choice.record, choice.coorientation,
                                                           w.ranges + 2 * i, w.parameters + at);
    }
    return OK;
}

// Faces per chunk of the edges made ahead, and the most chunks.
constexpr int32_t kFacesPerEdgeChunk = 2;
constexpr int32_t kMaxEdgeChunks = 64;

// Makes the edge of slot s on the copy of its face with the fields that
// concern it alone; false (nothing made) when the record cannot become an
// edge or a call fails: the build then makes it, and the face's later
// slots, itself.
bool make_edge_ahead(velkor_output_polylines &w, int32_t s, norvane_cad_face *copy)
{
    if (w.kinds[s] == kUnusablePolyline) return false;
    const velkor_edge *edge = w.records[s];
    const int32_t n = static_cast<int32_t>(w.offsets[s + 1] - w.offsets[s]);
    const polyline_arrays a = slot_arrays(w, s);
    norvane_cad_edge *out = norvane_cad_edge_new_newton1_with_ea(copy, edge->curve_id, n, a.uv, a.xyz, a.sources, a.t);
    if (!out) return false;
    const edge_share share = slot_share(w, s);
    representative_choice choice{nullptr, 0, false};
    int status = set_leading_fields(w.model, edge, out);
    if (status == OK) status = set_trailing_fields(w.model, w.clear_required, edge, out, n, share, &choice);
    if (status != OK) {
        norvane_cad_edge_delete(out);
        return false;
    }
    if (choice.skip) w.shares[s] = kShareSkipped;
    w.made[s] = out;
    return true;
}

int make_edges_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    velkor_output_polylines &w = *static_cast<velkor_output_polylines *>(argument);
    for (int32_t f = begin; f < end; ++f) {
        if (!w.face_copies[f]) continue;
        for (int32_t s = w.face_slots[f]; s < w.face_slots[f + 1]; ++s)
            if (!make_edge_ahead(w, s, w.face_copies[f])) break;
    }
    return OK;
}

void free_made_edges(velkor_output_polylines *w)
{
    if (w->face_copies)
        for (int32_t f = 0; f < w->face_count; ++f) norvane_cad_face_delete(w->face_copies[f]);
    norvane_free(w->face_copies);
    norvane_free(w->face_slots);
    norvane_free(w->made);
    w->face_copies = nullptr;
    w->face_slots = nullptr;
    w->made = nullptr;
}

// The edges of the build made ahead on `threads` threads, on copies of the
// live faces made here in face order; nothing (each edge is made by the
// build) when memory runs out.
void make_edges_ahead(velkor_output_polylines *w, const velkor_model *m, int32_t threads)
{
    const int32_t faces = m->face_count;
    w->face_count = faces;
    w->face_copies = static_cast<norvane_cad_face **>(norvane_calloc(static_cast<size_t>(faces), sizeof(norvane_cad_face *)));
    w->face_slots = static_cast<int32_t *>(norvane_malloc((static_cast<size_t>(faces) + 1) * sizeof(int32_t)));
    w->made = static_cast<norvane_cad_edge **>(norvane_calloc(static_cast<size_t>(w->count), sizeof(norvane_cad_edge *)));
    if (!w->face_copies || !w->face_slots || !w->made) {
        free_made_edges(w);
        return;
    }
    int32_t slot = 0;
    for (int32_t f = 0; f < faces; ++f) {
        w->face_slots[f] = slot;
        const velkor_face *face = velkor_model_face(m, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        while (slot < w->count && w->records[slot]->face == face) ++slot;
        if (!(w->face_copies[f] = norvane_cad_face_new_copy(face->cad_face))) {
            free_made_edges(w);
            return;
        }
    }
    w->face_slots[faces] = slot;
    if (slot != w->count) {
        // A record that is not on the face that lists it: the build makes
        // every edge itself.
        free_made_edges(w);
        return;
    }
    (void)nv_parallel_ranges(threads, faces, nv_chunk_count(faces, kFacesPerEdgeChunk, kMaxEdgeChunks),
                             make_edges_range, w);
}

// The per-slot room of what the edges take from their representatives, or
// none (each edge then finds it itself) when memory runs out.
void allocate_shares(velkor_output_polylines *w, size_t slots, size_t values)
{
    w->shares = static_cast<unsigned char *>(norvane_malloc(slots));
    w->coorientations = static_cast<signed char *>(norvane_malloc(slots));
    w->ranges = static_cast<double *>(norvane_malloc(2 * slots * sizeof(double)));
    w->parameters = static_cast<double *>(norvane_malloc(values * sizeof(double)));
    if (w->shares && w->coorientations && w->ranges && w->parameters) return;
    norvane_free(w->shares);
    norvane_free(w->coorientations);
    norvane_free(w->ranges);
    norvane_free(w->parameters);
    w->shares = nullptr;
    w->coorientations = nullptr;
    w->ranges = nullptr;
    w->parameters = nullptr;
}

}  // namespace

void velkor_output_free_polylines(velkor_output_build &b)
{
    velkor_output_polylines *w = b.polylines;
    if (!w) return;
    norvane_free(w->records);
    norvane_free(w->offsets);
    norvane_free(w->kinds);
    norvane_free(w->values);
    norvane_free(w->sources);
    norvane_free(w->shares);
    norvane_free(w->coorientations);
    norvane_free(w->ranges);
    norvane_free(w->parameters);
    free_made_edges(w);
    norvane_free(w);
    b.polylines = nullptr;
}

norvane_cad_face *velkor_output_take_face_copy(velkor_output_build &b, int32_t index)
{
    velkor_output_polylines *w = b.polylines;
    if (!w || !w->face_copies || index < 0 || index >= w->face_count) return nullptr;
    norvane_cad_face *copy = w->face_copies[index];
    w->face_copies[index] = nullptr;
    return copy;
}

void velkor_output_write_polylines(velkor_output_build &b, int32_t threads)
{
    if (threads < 2 || b.polylines) return;
    int32_t count = 0;
    int64_t points = 0;
    for_each_output_record(b.model, [&](const velkor_edge *, int32_t n) {
        ++count;
        points += n;
    });
    if (count == 0) return;
    auto *w = static_cast<velkor_output_polylines *>(norvane_calloc(1, sizeof(velkor_output_polylines)));
    if (!w) return;
    b.polylines = w;
    const size_t slots = static_cast<size_t>(count), values = static_cast<size_t>(points);
    w->records = static_cast<const velkor_edge **>(norvane_malloc(slots * sizeof(velkor_edge *)));
    w->offsets = static_cast<int64_t *>(norvane_malloc((slots + 1) * sizeof(int64_t)));
    w->kinds = static_cast<unsigned char *>(norvane_malloc(slots));
    // The points are written before they are read, by the chunk that owns them.
    w->values = static_cast<double *>(norvane_malloc(6 * values * sizeof(double)));
    w->sources = static_cast<norvane_cad_edge **>(norvane_malloc(values * sizeof(norvane_cad_edge *)));
    if (!w->records || !w->offsets || !w->kinds || !w->values || !w->sources) {
        velkor_output_free_polylines(b);
        return;
    }
    w->count = count;
    w->model = b.model;
    w->clear_required = b.clear_required;
    // The representatives' orientations trace from the calling thread, in
    // the build's order: with that trace on, each edge finds its own.
    const velkor_session *session = b.model->session;
    if (!session || session->options.verbosity < VELKOR_ORIENTATION_TRACE_VERBOSITY)
        allocate_shares(w, slots, values);
    int32_t slot = 0;
    int64_t at = 0;
    for_each_output_record(b.model, [&](const velkor_edge *edge, int32_t n) {
        w->records[slot] = edge;
        w->offsets[slot++] = at;
        at += n;
    });
    w->offsets[count] = at;
    (void)nv_parallel_ranges(threads, count, nv_chunk_count(count, kRecordsPerChunk, kMaxRecordChunks), write_range, w);
    if (w->shares) make_edges_ahead(w, b.model, threads);
}
