// Exact geometry projection of the vertices onto the original geometry.
#include "postproc/mpp_project.h"

#include <algorithm>
#include <cmath>

#include "common/geom.h"
#include "common/parallel.h"
#include "common/vec3.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_relocate.h"

namespace {

// The acceptance parameters of a relocation: quality-minimum ratio,
// quality-maximum ratio, minimum normal cosine, move factor.
struct acceptance {
    double qmin, qmax, cmin, f;
};

// A move onto a curve at its parameter or bisection point, and onto a face.
constexpr acceptance MPP_CURVE_MOVE = {0.95, 0.95, 0.9, 0.001};
constexpr acceptance MPP_SURFACE_MOVE = {0.2, 0.1, 0.5, 0.5};
// A wire vertex moves by at most this share of its shortest wire edge.
constexpr double MPP_WIRE_MOVE_FACTOR = 0.01;
// The bisection over a curve's range makes at most this many steps.
constexpr int MPP_BISECTION_STEPS = 11;
// The relaxation: rounds, and the base of the relaxation factor
// f = base^(rounds - r); the acceptance at round r moves from the curve move
// toward (0.2, 0.1, 0.5, 0.5) by f.
constexpr int MPP_RELAXATION_ROUNDS = 10;
constexpr double MPP_RELAXATION_BASE = 0.6;
// A vertex lies on a location's entity when it is within this distance of
// the entity's point, times `bbox_diagonal`: one point evaluated on two
// curves (the two sides of a seam, two curves ending at one corner) differs
// by rounding.  A location made exact earlier loses its bit when a later
// move takes the vertex farther than that from its point.
constexpr double MPP_EXACT_DRIFT = 1e-12;
// A face or edge location whose parameters evaluate off its vertex once the
// vertex has found its place is brought back under the vertex by at most
// this many Newton steps; the tangent of a curve is taken by central
// differences over this share of its range.
constexpr int MPP_FIT_STEPS = 8;
constexpr double MPP_FIT_DIFFERENCE = 1e-7;
// The threaded run cuts the vertices into chunks of at least this many, and
// at most this many chunks.
constexpr int32_t MPP_PROJECTION_CHUNK_MIN = 1024;
constexpr int32_t MPP_PROJECTION_CHUNK_MAX = 64;
// The vertices that run again with their moves run in waves on the threads
// with at most this many chunks per wave (a vertex each when fewer); their
// earlier neighbours are gathered on chunks of at least this many vertices.
constexpr int32_t MPP_WAVE_CHUNK_MAX = 64;
constexpr int32_t MPP_WAVE_GATHER_CHUNK_MIN = 256;
// The off-geometry list starts with room for this share of the vertices
// (and at least the minimum).
constexpr int32_t MPP_OFF_GEOMETRY_SHARE = 100;
constexpr int32_t MPP_OFF_GEOMETRY_MIN = 11;

const char *const counter_names[MPP_PROJECTION_COUNTER_COUNT] = {
    "original_geometry.curve.2d_projection.count", "original_geometry.curve.2d_search.count",
    "original_geometry.curve.3d_projection.count", "original_geometry.curve.3d_search.count",
    "original_geometry.curve.missing_exact.count", "original_geometry.surface.projection.count",
    "original_geometry.missing_exact.count",       "original_geometry.missing_exact.high_order.count",
};

// A location kind's bit in a set of kinds (the kinds are below 32).
inline uint32_t kind_bit(uint8_t kind) { return 1u << (kind & 31u); }

acceptance relaxed(int round)
{
    const double f = std::pow(MPP_RELAXATION_BASE, MPP_RELAXATION_ROUNDS - round);
    return {0.95 - 0.75 * f, 0.95 - 0.85 * f, 0.9 - 0.4 * f, 0.001 + 0.499 * f};
}

// A point of a curve with its parameter.
struct curve_point {
    double xyz[3];
    double t;
    bool set;
};

// What the run keeps of one location of the vertex at hand (by its position
// in the vertex's list).
struct location_slot {
    curve_point target;  // the curve at the exact parameter
    curve_point last;    // the last bisection point
    bool two_d;          // the curve evaluated through its face
    bool counted;        // counted as made exact
    double exact[3];     // where the location was made exact
};

// An evaluator of a curve of the original geometry: 0 with the point.
struct curve_eval {
    norvane_cad_edge *edge = nullptr;
    norvane_cad_face *face = nullptr;
    norvane_cad_wire *wire = nullptr;
    bool two_d = false;
    int operator()(double t, double xyz[3]) const
    {
        if (wire) return norvane_cad_wire_curve(wire, t, xyz, nullptr, nullptr);
        if (!two_d) return norvane_cad_edge_curve3d(edge, t, xyz);
        double uv[2];
        if (const int status = norvane_cad_edge_curve(edge, t, uv, nullptr, nullptr)) return status;
        return norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
};

// The vertex listed off the geometry.
int list_off_geometry(mpp_context *ctx, uint32_t vertex)
{
    if (!ctx->off_geometry_vertices &&
        !(ctx->off_geometry_vertices = int_hash_new(
              std::max(ctx->vertex_count / MPP_OFF_GEOMETRY_SHARE, MPP_OFF_GEOMETRY_MIN), MPP_OFF_GEOMETRY_MIN)))
        return -5;
    return int_hash_insert(ctx->off_geometry_vertices, static_cast<int32_t>(vertex)) ? 0 : -5;
}

// One vertex, or the run over all: sequential, or a trial.  A trial runs on
// a worker thread and may only touch the vertex's own record and locations:
// it gives up (`aborted`) at the first move that it would try, since a move
// changes the ball that the neighbours' moves check.  A trial, and a run
// of a wave of vertices run again with their moves (`defer_listing`), note
// the vertex off the geometry (`off_geometry`) instead of listing it.
struct projection_run {
    mpp_context *ctx = nullptr;
    location_slot *slots = nullptr;  // owned, `room` of them
    int32_t room = 0;
    uint32_t counts[MPP_PROJECTION_COUNTER_COUNT] = {};
    double drift2 = 0.0;
    uint32_t vertex = 0;
    bool found = false, tried_curve = false;
    bool trial = false, aborted = false, off_geometry = false;
    bool defer_listing = false;  // off_geometry noted instead of listed (a trial, or a wave's run)

    projection_run() = default;
    projection_run(const projection_run &) = delete;
    projection_run &operator=(const projection_run &) = delete;
    ~projection_run() { norvane_free(slots); }

    // Room for the slots of a vertex with n locations (one at least), grown
    // as the vertices ask: a run learns the most that it needs on its way
    // instead of from a pass over every vertex first.  False when memory
    // runs out.
    bool reserve(int n)
    {
        const int32_t wanted = std::max(n, 1);
        if (wanted <= room) return true;
        auto *grown =
            static_cast<location_slot *>(norvane_realloc(slots, static_cast<size_t>(wanted) * sizeof(location_slot)));
        if (!grown) return false;
        slots = grown;
        room = wanted;
        return true;
    }

    mpp_vertex *v() const { return mpp_vertex_of(ctx, vertex); }
    mpp_vertex_location &location(int k) const { return ctx->vertex_locations[v()->locations[k]]; }
    bool coincident(const double p[3]) const { return vec3_dist2(p, v()->xyz) <= drift2; }

    // The location made exact at p (counted once in `counter`); after a move
    // the vertex's other exact locations that it left lose their bit.
    void make_exact(int k, const double p[3], int counter, bool moved)
    {
        location(k).flags |= MPP_EXACT;
        std::copy(p, p + 3, slots[k].exact);
        if (!slots[k].counted) ++counts[counter];
        slots[k].counted = true;
        found = true;
        if (!moved) return;
        for (int j = 0; j < v()->location_count; ++j) {
            mpp_vertex_location &other = location(j);
            if (j != k && (other.flags & MPP_EXACT) && vec3_dist2(slots[j].exact, v()->xyz) > drift2)
                other.flags &= ~MPP_EXACT;
        }
    }
    bool relocate(const double p[3], const acceptance &a)
    {
        if (trial) return !(aborted = true);
        int moved = 0;
        const int status = mpp_relocate_vertex(ctx, vertex, p, a.qmin, a.qmax, a.cmin, a.f, &moved);
        return status == 0 && moved;
    }
    bool move_on_wire(const double p[3])
    {
        if (trial) return !(aborted = true);
        int moved = 0;
        const int status = mpp_move_wire_vertex(ctx, vertex, p, MPP_WIRE_MOVE_FACTOR, &moved);
        return status == 0 && moved;
    }

    // The bisection over [t0, t1]: each middle point is offered to `move`;
    // an accepted one makes the location exact at that parameter.  Else the
    // half nearer to the vertex goes on.  The last point is kept.
    template <class Move>
    void bisect(int k, const curve_eval &curve, const double range[2], int counter, Move &&move)
    {
        double ta = range[0], tb = range[1], Pa[3], Pb[3];
        if (curve(ta, Pa) || curve(tb, Pb)) return;
        for (int step = 0; step < MPP_BISECTION_STEPS; ++step) {
            const double tm = (ta + tb) * 0.5;
            double Pm[3];
            if (curve(tm, Pm)) return;
            std::copy(Pm, Pm + 3, slots[k].last.xyz);
            slots[k].last.t = tm;
            slots[k].last.set = true;
            if (move(Pm)) {
                location(k).exact_params[0] = tm;
                make_exact(k, Pm, counter, true);
                return;
            }
            double s = 0.0;
            const double da = point_segment_dist2_3d(v()->xyz, Pa, Pm, &s);
            const double db = point_segment_dist2_3d(v()->xyz, Pm, Pb, &s);
            if (db <= da) {
                ta = tm;
                std::copy(Pm, Pm + 3, Pa);
            } else {
                tb = tm;
                std::copy(Pm, Pm + 3, Pb);
            }
        }
    }

    // ---- 1. Edge locations ----------------------------------------------------

    int edge_location(int k)
    {
        mpp_vertex_location &loc = location(k);
        norvane_cad_edge *original = nullptr;
        double t = 0.0, range[2] = {0.0, 0.0};
        if (const int status = norvane_cad_edge_get_original_geometry(static_cast<norvane_cad_edge *>(loc.entity),
                                                                      loc.params[0], &original, &t, range))
            return status;
        curve_eval curve;
        curve.edge = original;
        if (const int status = norvane_cad_edge_get_face(original, &curve.face)) return status;
        loc.exact_entity = original;
        loc.exact_params[0] = t;
        if (!curve.face) return 0;
        tried_curve = true;
        location_slot &slot = slots[k];
        if (curve(t, slot.target.xyz)) {
            curve.two_d = true;
            if (curve(t, slot.target.xyz)) return 0;
        }
        slot.target.t = t;
        slot.target.set = true;
        slot.two_d = curve.two_d;
        const int projection = curve.two_d ? MPP_PROJECTION_CURVE_2D : MPP_PROJECTION_CURVE_3D;
        if (coincident(slot.target.xyz)) {
            make_exact(k, slot.target.xyz, projection, false);
            return 0;
        }
        if (found) return 0;
        if (relocate(slot.target.xyz, MPP_CURVE_MOVE)) {
            make_exact(k, slot.target.xyz, projection, true);
            return 0;
        }
        if (aborted) return 0;
        bisect(k, curve, range, curve.two_d ? MPP_SEARCH_CURVE_2D : MPP_SEARCH_CURVE_3D,
               [&](const double *p) { return relocate(p, MPP_CURVE_MOVE); });
        return 0;
    }

    // ---- 2. Relaxation -----------------------------------------------------------

    // The point of an edge location that the relaxation aims at: the nearer
    // of its target and its last bisection point; null when it has none.
    const curve_point *aim(int k) const
    {
        const location_slot &s = slots[k];
        if (!s.target.set) return s.last.set ? &s.last : nullptr;
        if (s.last.set && vec3_dist2(s.last.xyz, v()->xyz) < vec3_dist2(s.target.xyz, v()->xyz)) return &s.last;
        return &s.target;
    }

    void relax_onto_curves()
    {
        bool accepted = false;
        for (int r = 1; r <= MPP_RELAXATION_ROUNDS; ++r) {
            const acceptance a = relaxed(r);
            for (int k = 0; k < v()->location_count; ++k) {
                if (location(k).kind != MPP_LOCATION_EDGE) continue;
                const curve_point *p = aim(k);
                if (!p) continue;
                const curve_point point = *p;
                if (!relocate(point.xyz, a)) {
                    if (aborted) return;
                    continue;
                }
                accepted = true;
                location(k).exact_params[0] = point.t;
                const bool searched = p == &slots[k].last;
                const int counter = slots[k].two_d ? (searched ? MPP_SEARCH_CURVE_2D : MPP_PROJECTION_CURVE_2D)
                                                   : (searched ? MPP_SEARCH_CURVE_3D : MPP_PROJECTION_CURVE_3D);
                make_exact(k, point.xyz, counter, true);
            }
        }
        if (!accepted) ++counts[MPP_MISSING_CURVE];
    }

    // ---- 3. Face locations -------------------------------------------------------

    int face_location(int k)
    {
        mpp_vertex_location &loc = location(k);
        norvane_cad_face *original = nullptr;
        double uv[2] = {0.0, 0.0};
        if (const int status =
                norvane_cad_face_get_original_geometry(static_cast<norvane_cad_face *>(loc.entity), loc.params, &original, uv))
            return status;
        loc.exact_entity = original;
        loc.exact_params[0] = uv[0];
        loc.exact_params[1] = uv[1];
        double target[3];
        if (norvane_cad_face_surface(original, uv, target, nullptr, nullptr, nullptr, nullptr, nullptr)) return 0;
        if (coincident(target))
            make_exact(k, target, MPP_PROJECTION_SURFACE, false);
        else if (!found && relocate(target, MPP_SURFACE_MOVE))
            make_exact(k, target, MPP_PROJECTION_SURFACE, true);
        return 0;
    }

    // ---- 4. Wire locations -------------------------------------------------------

    int wire_location(int k)
    {
        mpp_vertex_location &loc = location(k);
        curve_eval curve;
        double t = 0.0, range[2] = {0.0, 0.0};
        if (const int status = norvane_cad_wire_get_original_geometry(static_cast<norvane_cad_wire *>(loc.entity),
                                                                      loc.params[0], &curve.wire, &t, range))
            return status;
        loc.exact_entity = curve.wire;
        loc.exact_params[0] = t;
        location_slot &slot = slots[k];
        if (curve(t, slot.target.xyz)) return 0;
        slot.target.t = t;
        slot.target.set = true;
        if (coincident(slot.target.xyz)) {
            make_exact(k, slot.target.xyz, MPP_PROJECTION_CURVE_3D, false);
            return 0;
        }
        if (found) return 0;
        if (move_on_wire(slot.target.xyz)) {
            make_exact(k, slot.target.xyz, MPP_PROJECTION_CURVE_3D, true);
            return 0;
        }
        if (aborted) return 0;
        bisect(k, curve, range, MPP_SEARCH_CURVE_3D, [&](const double *p) { return move_on_wire(p); });
        return 0;
    }

    // ---- 5. CAD vertex locations -------------------------------------------------

    int vertex_location(int k)
    {
        mpp_vertex_location &loc = location(k);
        norvane_cad_vertex *original = nullptr;
        if (const int status =
                norvane_cad_vertex_get_original_geometry(static_cast<norvane_cad_vertex *>(loc.entity), &original))
            return status;
        loc.exact_entity = original;
        double target[3];
        if (norvane_cad_vertex_get_coordinates(original, target)) return 0;
        if (coincident(target)) {
            make_exact(k, target, MPP_PROJECTION_CURVE_3D, false);
            return 0;
        }
        for (int r = 1; r <= MPP_RELAXATION_ROUNDS && !aborted; ++r)
            if (relocate(target, relaxed(r))) {
                make_exact(k, target, MPP_PROJECTION_CURVE_3D, true);
                break;
            }
        return 0;
    }

    // ---- 6. Parameters of the locations left off the vertex ---------------------

    // Once the vertex has gone where one location put it (or stayed where a
    // refused move left it), a face or edge location of another entity may
    // still hold parameters that evaluate elsewhere: two handles of one
    // curve parametrised a little differently, a face's (u, v) interpolated
    // along a boundary polyline.  The parameters a host evaluates must give
    // the vertex back, so each such location's parameters move to the
    // entity's point nearest to the vertex, the vertex left where it is (and
    // the location exact when they reach it).
    void fit_left_parameters()
    {
        for (int k = 0; k < v()->location_count; ++k) {
            mpp_vertex_location &loc = location(k);
            if ((loc.flags & MPP_EXACT) || !loc.exact_entity) continue;
            if (loc.kind == MPP_LOCATION_FACE) fit_face_parameters(k, static_cast<norvane_cad_face *>(loc.exact_entity));
            else if (loc.kind == MPP_LOCATION_EDGE) fit_edge_parameter(k, static_cast<norvane_cad_edge *>(loc.exact_entity));
        }
    }

    void fit_exact(int k, const double S[3])
    {
        location(k).flags |= MPP_EXACT;
        std::copy(S, S + 3, slots[k].exact);
    }

    // Gauss-Newton from the location's (u, v), each step kept only when it
    // comes closer; a declared range bounds the steps.
    void fit_face_parameters(int k, norvane_cad_face *face)
    {
        mpp_vertex_location &loc = location(k);
        const double *P = v()->xyz;
        double uv[2] = {loc.exact_params[0], loc.exact_params[1]}, S[3], Su[3], Sv[3];
        int32_t ranged = 0;
        if (norvane_cad_face_has_surface_parametric_range(face, &ranged) ||
            norvane_cad_face_surface(face, uv, S, Su, Sv, nullptr, nullptr, nullptr))
            return;
        const double d0 = vec3_dist2(S, P);
        double d2 = d0;
        for (int step = 0; step < MPP_FIT_STEPS && d2 > drift2; ++step) {
            if (step > 0 && norvane_cad_face_surface(face, uv, S, Su, Sv, nullptr, nullptr, nullptr)) break;
            double J[6], r[3], delta[2];
            for (int c = 0; c < 3; ++c) J[2 * c] = Su[c], J[2 * c + 1] = Sv[c];
            vec3_sub(P, S, r);
            if (!solve_tangent_least_squares_raw(J, delta, r)) break;
            double next[2] = {uv[0] + delta[0], uv[1] + delta[1]}, Q[3];
            if (ranged && norvane_cad_face_check_point_parametric_range(face, next, nullptr)) break;
            if (norvane_cad_face_surface(face, next, Q, nullptr, nullptr, nullptr, nullptr, nullptr)) break;
            const double q2 = vec3_dist2(Q, P);
            if (!(q2 < d2)) break;
            uv[0] = next[0], uv[1] = next[1], d2 = q2;
            std::copy(Q, Q + 3, S);
        }
        if (!(d2 < d0)) return;
        loc.exact_params[0] = uv[0];
        loc.exact_params[1] = uv[1];
        if (d2 <= drift2) fit_exact(k, S);
    }

    // Newton steps on the squared distance along the curve, its tangent by
    // central differences, t kept in the edge's range.
    void fit_edge_parameter(int k, norvane_cad_edge *edge)
    {
        mpp_vertex_location &loc = location(k);
        const double *P = v()->xyz;
        curve_eval curve;
        curve.edge = edge;
        curve.two_d = slots[k].two_d;
        double range[2] = {0.0, 0.0};
        if (norvane_cad_edge_get_face(edge, &curve.face) || !curve.face ||
            norvane_cad_edge_get_range(edge, &range[0], &range[1]) || !(range[1] > range[0]))
            return;
        const double h = MPP_FIT_DIFFERENCE * (range[1] - range[0]);
        double t = loc.exact_params[0], C[3];
        if (curve(t, C)) return;
        const double d0 = vec3_dist2(C, P);
        double d2 = d0;
        for (int step = 0; step < MPP_FIT_STEPS && d2 > drift2; ++step) {
            const double ta = std::max(range[0], t - h), tb = std::min(range[1], t + h);
            double A[3], B[3], T[3], r[3];
            if (!(tb > ta) || curve(ta, A) || curve(tb, B)) break;
            for (int c = 0; c < 3; ++c) T[c] = (B[c] - A[c]) / (tb - ta);
            vec3_sub(P, C, r);
            const double TT = vec3_dot(T, T);
            if (!(TT > 0.0)) break;
            const double next = std::min(range[1], std::max(range[0], t + vec3_dot(r, T) / TT));
            double Q[3];
            if (curve(next, Q)) break;
            const double q2 = vec3_dist2(Q, P);
            if (!(q2 < d2)) break;
            t = next, d2 = q2;
            std::copy(Q, Q + 3, C);
        }
        if (!(d2 < d0)) return;
        loc.exact_params[0] = t;
        if (d2 <= drift2) fit_exact(k, C);
    }

    // ---- One vertex --------------------------------------------------------------

    // The locations of one kind, in list order; none when the vertex's
    // `kinds` (bits of kind_bit) lack it.
    template <class Step>
    int each_location(uint32_t kinds, uint8_t kind, Step &&step)
    {
        if (!(kinds & kind_bit(kind))) return 0;
        for (int k = 0; k < v()->location_count && !aborted; ++k)
            if (location(k).kind == kind)
                if (const int status = step(k)) return status;
        return 0;
    }

    // 6. The outcome: MPP_EXACT_VERTEX, or the vertex counted missing and,
    // with a location on a CAD entity, listed off the geometry.
    int conclude()
    {
        bool on_cad = false;
        for (int k = 0; k < v()->location_count; ++k) {
            const uint8_t kind = location(k).kind;
            on_cad = on_cad || (kind >= MPP_LOCATION_FACE && kind <= MPP_LOCATION_VERTEX);
            if (kind == MPP_LOCATION_STRAIGHT_NODE && (v()->flags & MPP_QUADRATIC_NODE))
                ++counts[MPP_MISSING_EXACT_HIGH_ORDER];
        }
        if (found) {
            v()->flags |= MPP_EXACT_VERTEX;
            return 0;
        }
        ++counts[MPP_MISSING_EXACT];
        if (!on_cad) return 0;
        if (defer_listing) {
            off_geometry = true;
            return 0;
        }
        return list_off_geometry(ctx, vertex);
    }

    int project_vertex(uint32_t id)
    {
        vertex = id;
        found = tried_curve = aborted = off_geometry = false;
        const int n = v()->location_count;
        if (!reserve(n)) return -5;
        std::fill(slots, slots + std::max(n, 1), location_slot{});
        // A vertex that a pass moved since it was last found: its old
        // exactness is judged again.  The kinds of its locations (which
        // its moves keep) spare the passes over them for the absent ones.
        uint32_t kinds = 0;
        for (int k = 0; k < n; ++k) {
            mpp_vertex_location &loc = location(k);
            loc.flags &= ~MPP_EXACT;
            kinds |= kind_bit(loc.kind);
        }
        int status = each_location(kinds, MPP_LOCATION_EDGE, [&](int k) { return edge_location(k); });
        if (!status && !found && tried_curve && !aborted) relax_onto_curves();
        if (!status) status = each_location(kinds, MPP_LOCATION_FACE, [&](int k) { return face_location(k); });
        if (!status) status = each_location(kinds, MPP_LOCATION_WIRE, [&](int k) { return wire_location(k); });
        if (!status) status = each_location(kinds, MPP_LOCATION_VERTEX, [&](int k) { return vertex_location(k); });
        if (!status && !aborted) fit_left_parameters();
        if (!status && !aborted) status = conclude();
        return status;
    }

    int run()
    {
        for (int32_t i = 0; i < ctx->vertex_count; ++i) {
            const mpp_vertex &x = ctx->vertices[i];
            if (!mpp_vertex_live(x) || (x.flags & MPP_EXACT_VERTEX)) continue;
            if (const int status = project_vertex(static_cast<uint32_t>(i + 1))) return status;
        }
        return 0;
    }
};

// ---- The threaded run ---------------------------------------------------------

// What the trials left of a vertex.
enum vertex_outcome : uint8_t {
    OUTCOME_SKIPPED,       // not run: deleted, or exact from an earlier run
    OUTCOME_DONE,          // projected by its trial
    OUTCOME_OFF_GEOMETRY,  // projected by its trial, to be listed off the geometry
    OUTCOME_SEQUENTIAL,    // its trial gave up or failed: run again in order
};

// The trials project every vertex that needs no move on the worker threads
// (CAD evaluations of a thread-safe model, and the vertex's own records);
// the others then run again with the moves, in waves on the threads (see
// wave_run) or one by one in id order, and the calling thread lists the
// vertices off the geometry in id order.  A trial reads only its
// vertex's coordinates and locations, which no other vertex's projection or
// move changes, so every vertex ends as the sequential run leaves it.
// What a chunk of the trial leaves: its counters, and its vertices that
// the id-order pass after the trial visits.
struct trial_tally {
    uint32_t counts[MPP_PROJECTION_COUNTER_COUNT];
    int32_t sequential;    // OUTCOME_SEQUENTIAL
    int32_t off_geometry;  // OUTCOME_OFF_GEOMETRY
};

struct threaded_projection {
    mpp_context *ctx = nullptr;
    uint8_t *outcomes = nullptr;   // per vertex
    trial_tally *tallies = nullptr;  // per chunk
    double drift2 = 0.0;
};

int trial_range(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    threaded_projection *t = static_cast<threaded_projection *>(argument);
    projection_run run;
    run.ctx = t->ctx;
    run.drift2 = t->drift2;
    run.trial = true;
    run.defer_listing = true;
    trial_tally &tally = t->tallies[chunk];
    for (int32_t i = begin; i < end; ++i) {
        const mpp_vertex &x = t->ctx->vertices[i];
        if (!mpp_vertex_live(x) || (x.flags & MPP_EXACT_VERTEX)) {
            t->outcomes[i] = OUTCOME_SKIPPED;
            continue;
        }
        // A trial that fails is run again in order: the room for its slots
        // is made here, so that it fails for its own reasons only.
        if (!run.reserve(x.location_count)) return -5;
        uint32_t before[MPP_PROJECTION_COUNTER_COUNT];
        std::copy(run.counts, run.counts + MPP_PROJECTION_COUNTER_COUNT, before);
        if (run.project_vertex(static_cast<uint32_t>(i + 1)) || run.aborted) {
            std::copy(before, before + MPP_PROJECTION_COUNTER_COUNT, run.counts);
            t->outcomes[i] = OUTCOME_SEQUENTIAL;
            ++tally.sequential;
            continue;
        }
        t->outcomes[i] = run.off_geometry ? OUTCOME_OFF_GEOMETRY : OUTCOME_DONE;
        if (run.off_geometry) ++tally.off_geometry;
    }
    std::copy(run.counts, run.counts + MPP_PROJECTION_COUNTER_COUNT, tally.counts);
    return 0;
}

// The vertices whose trials gave up, run again with their moves in waves.
// A vertex's move reads the positions of the corners of its elements and
// of the ends of its edges, and the qualities of those elements, and writes
// its own position and record and those elements' measures: a vertex thus
// depends on every earlier such vertex that shares an element or an edge
// with it, and takes the wave after the latest of them.  The vertices of
// one wave share nothing, so they run at once on the threads and each sees
// what the run in id order would show it.  The listing of the vertices off
// the geometry is left to the caller, in id order.
struct wave_run {
    mpp_context *ctx = nullptr;
    double drift2 = 0.0;
    int32_t count = 0;             // vertices run again
    uint32_t *ids = nullptr;       // per vertex, in id order
    int32_t *wave = nullptr;       // per vertex (from 1)
    int32_t *order = nullptr;      // positions into ids, by wave then id
    int *statuses = nullptr;       // per position in ids
    uint8_t *off_geometry = nullptr;  // per position in ids
    const int32_t *current = nullptr;  // the positions of the wave being run
    uint32_t chunk_counts[MPP_WAVE_CHUNK_MAX][MPP_PROJECTION_COUNTER_COUNT];

    ~wave_run()
    {
        norvane_free(first);
        norvane_free(earlier);
        norvane_free(ids);
        norvane_free(wave);
        norvane_free(order);
        norvane_free(statuses);
        norvane_free(off_geometry);
    }
    bool allocate(int32_t n)
    {
        const size_t m = static_cast<size_t>(std::max(n, 1));
        ids = static_cast<uint32_t *>(norvane_malloc(m * sizeof(uint32_t)));
        wave = static_cast<int32_t *>(norvane_malloc(m * sizeof(int32_t)));
        order = static_cast<int32_t *>(norvane_malloc(m * sizeof(int32_t)));
        statuses = static_cast<int *>(norvane_malloc(m * sizeof(int)));
        off_geometry = static_cast<uint8_t *>(norvane_malloc(m));
        return ids && wave && order && statuses && off_geometry;
    }
    // The position of vertex id among the first `before` vertices run
    // again, -1 when it is not one of them.
    int32_t position_of(uint32_t id, int32_t before) const
    {
        const uint32_t *at = std::lower_bound(ids, ids + before, id);
        return at != ids + before && *at == id ? static_cast<int32_t>(at - ids) : -1;
    }
    // Calls `take(p)` for the position p of every earlier vertex run again
    // that shares an element or an edge with the vertex at position i (a
    // position may come more than once).
    template <class Take>
    void each_earlier(int32_t i, Take &&take) const
    {
        const uint32_t v = ids[i];
        const auto neighbour = [&](uint32_t u) {
            if (u == v) return;
            const int32_t p = position_of(u, i);
            if (p >= 0) take(p);
        };
        mpp_detail::any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
            const mpp_element &el = ctx->elements[id - 1];
            for (int k = 0; k < el.vertex_count; ++k) neighbour(el.vertices[k]);
            return false;
        });
        mpp_detail::any_value(ctx->vertex_edges, static_cast<int32_t>(v), [&](int32_t id) {
            for (uint32_t end : ctx->edges[id - 1].vertices) neighbour(end);
            return false;
        });
    }

    // The earlier neighbours of every position, gathered on ranges of
    // positions (the reads of the balls): counted into first[i + 1], then
    // written from first[i] on.
    int32_t *first = nullptr;
    int32_t *earlier = nullptr;
    static int count_earlier(void *argument, int32_t, int32_t begin, int32_t end)
    {
        wave_run &w = *static_cast<wave_run *>(argument);
        for (int32_t i = begin; i < end; ++i) {
            int32_t n = 0;
            w.each_earlier(i, [&n](int32_t) { ++n; });
            w.first[i + 1] = n;
        }
        return 0;
    }
    static int write_earlier(void *argument, int32_t, int32_t begin, int32_t end)
    {
        wave_run &w = *static_cast<wave_run *>(argument);
        for (int32_t i = begin; i < end; ++i) {
            int32_t *out = w.earlier + w.first[i];
            w.each_earlier(i, [&out](int32_t p) { *out++ = p; });
        }
        return 0;
    }
    // The waves, in id order: each vertex one after the latest of its
    // earlier neighbours, these gathered on the threads first when they
    // take several chunks (else, or without memory for them, as the waves
    // are assigned).
    void assign_waves()
    {
        const size_t m = static_cast<size_t>(count) + 1;
        const int32_t chunks = nv_chunk_count(count, MPP_WAVE_GATHER_CHUNK_MIN, MPP_WAVE_CHUNK_MAX);
        if (chunks > 1) first = static_cast<int32_t *>(norvane_malloc(m * sizeof(int32_t)));
        int64_t total = 0;
        if (first) {
            first[0] = 0;
            nv_parallel_ranges(ctx->thread_count, count, chunks, count_earlier, this);  // never fails
            for (int32_t i = 0; i < count; ++i) first[i + 1] = static_cast<int32_t>(total += first[i + 1]);
            const size_t room = static_cast<size_t>(std::max<int64_t>(total, 1));
            if (total <= INT32_MAX) earlier = static_cast<int32_t *>(norvane_malloc(room * sizeof(int32_t)));
        }
        if (earlier) {
            nv_parallel_ranges(ctx->thread_count, count, chunks, write_earlier, this);  // never fails
            for (int32_t i = 0; i < count; ++i) {
                int32_t latest = 0;
                for (int32_t k = first[i]; k < first[i + 1]; ++k) latest = std::max(latest, wave[earlier[k]]);
                wave[i] = latest + 1;
            }
            return;
        }
        for (int32_t i = 0; i < count; ++i) {
            int32_t latest = 0;
            each_earlier(i, [&](int32_t p) { latest = std::max(latest, wave[p]); });
            wave[i] = latest + 1;
        }
    }
    static int chunk(void *argument, int32_t c, int32_t begin, int32_t end)
    {
        wave_run &w = *static_cast<wave_run *>(argument);
        projection_run run;
        run.ctx = w.ctx;
        run.drift2 = w.drift2;
        run.defer_listing = true;
        for (int32_t k = begin; k < end; ++k) {
            const int32_t at = w.current[k];
            w.statuses[at] = run.project_vertex(w.ids[at]);
            w.off_geometry[at] = run.off_geometry ? 1 : 0;
        }
        std::copy(run.counts, run.counts + MPP_PROJECTION_COUNTER_COUNT, w.chunk_counts[c]);
        return 0;
    }
    // Runs every wave; the counts added into `counts`.
    void run_waves(uint32_t *counts)
    {
        // The positions by wave, each wave in id order.
        for (int32_t i = 0; i < count; ++i) order[i] = i;
        std::sort(order, order + count,
                  [this](int32_t a, int32_t b) { return wave[a] != wave[b] ? wave[a] < wave[b] : a < b; });
        for (int32_t first = 0; first < count;) {
            int32_t last = first;
            while (last < count && wave[order[last]] == wave[order[first]]) ++last;
            const int32_t n = last - first;
            const int32_t chunks = std::min(n, MPP_WAVE_CHUNK_MAX);
            for (int32_t c = 0; c < chunks; ++c)
                std::fill(chunk_counts[c], chunk_counts[c] + MPP_PROJECTION_COUNTER_COUNT, 0u);
            current = order + first;
            nv_parallel_ranges(ctx->thread_count, n, chunks, chunk, this);  // never fails
            for (int32_t c = 0; c < chunks; ++c)
                for (int k = 0; k < MPP_PROJECTION_COUNTER_COUNT; ++k) counts[k] += chunk_counts[c][k];
            first = last;
        }
    }
};

// The threaded run into `run` (which serves the sequential part).
int run_threaded(projection_run *run)
{
    mpp_context *ctx = run->ctx;
    const int32_t n = ctx->vertex_count;
    const int32_t chunks = nv_chunk_count(n, MPP_PROJECTION_CHUNK_MIN, MPP_PROJECTION_CHUNK_MAX);
    threaded_projection t;
    t.ctx = ctx;
    t.drift2 = run->drift2;
    t.outcomes = static_cast<uint8_t *>(norvane_malloc(static_cast<size_t>(std::max(n, 1))));
    t.tallies = static_cast<trial_tally *>(norvane_calloc(static_cast<size_t>(chunks), sizeof(trial_tally)));
    int status = t.outcomes && t.tallies ? 0 : -5;
    if (!status) status = nv_parallel_ranges(ctx->thread_count, n, chunks, trial_range, &t);
    // The vertices to run again, in waves on the threads (linear elements;
    // quadratic ones read their mid-edge nodes too), else one by one; the
    // passes below visit the chunks that hold some of them (or vertices to
    // list) alone.
    wave_run w;
    w.ctx = ctx;
    w.drift2 = run->drift2;
    for (int32_t c = 0; !status && c < chunks; ++c) {
        for (int k = 0; k < MPP_PROJECTION_COUNTER_COUNT; ++k) run->counts[k] += t.tallies[c].counts[k];
        w.count += t.tallies[c].sequential;
    }
    const bool waves = !status && w.count > 1 && ctx->element_order != 2 && w.allocate(w.count);
    if (waves) {
        int32_t k = 0;
        for (int32_t c = 0; c < chunks; ++c) {
            if (t.tallies[c].sequential == 0) continue;
            for (int32_t i = nv_chunk_begin(n, chunks, c); i < nv_chunk_begin(n, chunks, c + 1); ++i)
                if (t.outcomes[i] == OUTCOME_SEQUENTIAL) w.ids[k++] = static_cast<uint32_t>(i + 1);
        }
        w.assign_waves();
        w.run_waves(run->counts);
    }
    // In id order: the listings, the vertices run one by one, and the first
    // failure of the waves.
    int32_t k = 0;
    for (int32_t c = 0; !status && c < chunks; ++c) {
        if (t.tallies[c].sequential == 0 && t.tallies[c].off_geometry == 0) continue;
        for (int32_t i = nv_chunk_begin(n, chunks, c); !status && i < nv_chunk_begin(n, chunks, c + 1); ++i) {
            const uint32_t id = static_cast<uint32_t>(i + 1);
            if (t.outcomes[i] == OUTCOME_OFF_GEOMETRY) {
                status = list_off_geometry(ctx, id);
            } else if (t.outcomes[i] == OUTCOME_SEQUENTIAL && !waves) {
                status = run->project_vertex(id);
            } else if (t.outcomes[i] == OUTCOME_SEQUENTIAL) {
                status = w.statuses[k];
                if (!status && w.off_geometry[k]) status = list_off_geometry(ctx, id);
                ++k;
            }
        }
    }
    norvane_free(t.outcomes);
    norvane_free(t.tallies);
    return status;
}

}  // namespace

int mpp_project_exact_geometry(mpp_context *ctx) { return mpp_project_exact_geometry_counted(ctx, nullptr); }

int mpp_project_exact_geometry_counted(mpp_context *ctx, mpp_projection_counts *counts)
{
    if (!ctx) return -1;
    hash_free(ctx->off_geometry_vertices);
    ctx->off_geometry_vertices = nullptr;
    projection_run run;
    run.ctx = ctx;
    const double drift = MPP_EXACT_DRIFT * ctx->bbox_diagonal;
    run.drift2 = drift * drift;
    const int status = ctx->thread_count > 1 ? run_threaded(&run) : run.run();
    if (counts) std::copy(run.counts, run.counts + MPP_PROJECTION_COUNTER_COUNT, counts->counts);
    if (!status && (ctx->mode_flags & MPP_VALID))
        for (int c = 0; c < MPP_PROJECTION_COUNTER_COUNT; ++c)
            mpp_send_statistic(ctx, counter_names[c], run.counts[c]);
    return status;
}
