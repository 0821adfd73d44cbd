// Mesh improvement of the patch mesher: swap sweeps (uv quality, metric
// Delaunay, area), the optimising swap passes and the smoothing of field
// vertices, limited by modification stamps to what changed recently.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "norvane/alloc.h"
#include "patchmesh/patch_mesh.h"
#include "common/int_array.h"

namespace {

swap_criteria zero_criteria()
{
    swap_criteria c;
    std::memset(&c, 0, sizeof(c));
    return c;
}

bool has_quad_pair(const patch_mesh *mesh, int32_t t)
{
    if (!mesh->quad_pairs) return false;
    const int32_t *q = &mesh->quad_pairs[3 * t];
    return q[0] || q[1] || q[2];
}

typedef int (*swap_operator)(patch_mesh *, int32_t, int, const swap_criteria *, int *);

// Sweeps over the active triangles until no swap happens (or the sweeps stop
// making progress); a triangle is active while its stamp is the sweep's.
int sweep(patch_mesh *mesh, swap_operator op, const swap_criteria *criteria, int32_t max_sweeps,
          bool skip_outside, bool stop_on_stall)
{
    int status = patch_mesh_adjacency(mesh);
    if (status) return status;
    int32_t active;
    if (triangle_stamp_next(mesh, &active)) return -5;
    for (int32_t t = 1; t <= mesh->triangle_count; ++t) mesh->triangle_visits[t] = active;
    // Per triangle, 2 k + 2 once sweep k tried its sides and 2 k + 3 once a
    // swap of sweep k changed it: a side between two triangles that sweep k
    // left unchanged was tried from the lower one and need not be tried
    // again from the other.
    int32_t *state = static_cast<int32_t *>(
        norvane_calloc(static_cast<size_t>(mesh->triangle_count) + 1, sizeof(int32_t)));
    if (!state) return -5;
    int64_t previous = -1;
    for (int32_t k = 0; k < max_sweeps; ++k) {
        int64_t swaps = 0, activated = 0;
        const int32_t tried = 2 * k + 2, changed = 2 * k + 3;
        for (int32_t t = 1; t <= mesh->triangle_count; ++t) {
            const patch_triangle &tr = mesh->triangles[t];
            if (!tr.v[0] || mesh->triangle_visits[t] != active) continue;
            if (skip_outside && (tr.flags & PATCH_TRIANGLE_OUTSIDE)) continue;
            bool swapped = false;
            for (int s = 0; s < 3; ++s) {
                const int32_t t2 = mesh->neighbours[3 * t + s];
                if (!t2) continue;
                if (t2 < t && state[t2] == tried && state[t] != changed) continue;
                int done = 0;
                status = op(mesh, t, s, criteria, &done);
                if (status) {
                    norvane_free(state);
                    return status;
                }
                if (!done) continue;
                ++swaps;
                swapped = true;
                state[t] = changed;
                state[t2] = changed;
                if (mesh->triangle_visits[t2] != active) ++activated;
                mesh->triangle_visits[t2] = active;
            }
            if (state[t] != changed) state[t] = tried;
            mesh->triangle_visits[t] = swapped ? active : 0;
        }
        if (swaps == 0) break;
        if (stop_on_stall && swaps == previous && activated == 0) break;
        previous = swaps;
    }
    norvane_free(state);
    return 0;
}

}  // namespace

int swap_sweep(patch_mesh *mesh, int mode)
{
    swap_criteria c = zero_criteria();
    c.min_area = 1e-8;
    c.badness = triangle_badness_uv;
    if (mode == 0) c.uv_quality_factor = 1.001;
    return sweep(mesh, mode == 0 ? edge_swap : edge_swap_metric_delaunay, &c, 500, true, true);
}

int swap_sweep_area(patch_mesh *mesh)
{
    swap_criteria c = zero_criteria();
    c.circle_mode = 1;
    c.min_area = 1e-12;
    c.badness = triangle_badness_uv;
    return sweep(mesh, edge_swap, &c, 71, false, false);
}

int improvement_arrays_alloc(patch_mesh *mesh)
{
    if (patch_mesh_triangle_array(mesh, PT_BADNESS) || patch_mesh_triangle_array(mesh, PT_NORMAL_FLAGS) ||
        patch_mesh_triangle_array(mesh, PT_NORMALS) || patch_mesh_triangle_array(mesh, PT_MODIFIED) ||
        patch_mesh_triangle_array(mesh, PT_LOCKS) || patch_mesh_vertex_array(mesh, PV_MODIFIED)) {
        improvement_arrays_free(mesh);
        return -5;
    }
    return 0;
}

void improvement_arrays_free(patch_mesh *mesh)
{
    patch_mesh_triangle_array_free(mesh, PT_BADNESS);
    patch_mesh_triangle_array_free(mesh, PT_NORMAL_FLAGS);
    patch_mesh_triangle_array_free(mesh, PT_NORMALS);
    patch_mesh_triangle_array_free(mesh, PT_MODIFIED);
    patch_mesh_triangle_array_free(mesh, PT_LOCKS);
    patch_mesh_vertex_array_free(mesh, PV_MODIFIED);
}

int edge_swap_pass(patch_mesh *mesh, const swap_criteria *criteria, int32_t *counter, int32_t since,
                   int32_t max_passes, int32_t *swaps)
{
    *swaps = 0;
    int status = patch_mesh_adjacency(mesh);
    if (status) return status;
    for (int32_t pass = 1; pass <= max_passes; ++pass) {
        if (patch_mesh_stop_asked(mesh, mesh->triangle_count / PATCH_SWEEP_WORK_DIVISOR)) return -1;
        const int32_t reference = pass == 1 ? since : *counter;
        const int32_t current = *counter + 1;  // the stamp of this pass's swaps
        // Whether the pass met t, unchanged, and tried its sides.
        auto tried = [&](int32_t t) {
            const patch_triangle &tr = mesh->triangles[t];
            const int32_t m = mesh->triangle_modified[t];
            return tr.v[0] && m >= reference && m != current && !(tr.flags & PATCH_TRIANGLE_OUTSIDE) &&
                   !has_quad_pair(mesh, t) && !mesh->locks[t];
        };
        int32_t made = 0;
        for (int32_t t = 1; t <= mesh->triangle_count; ++t) {
            const patch_triangle &tr = mesh->triangles[t];
            if (!tr.v[0] || mesh->triangle_modified[t] < reference) continue;
            if (tr.flags & PATCH_TRIANGLE_OUTSIDE) continue;
            if (has_quad_pair(mesh, t) || mesh->locks[t]) continue;
            for (int s = 0; s < 3; ++s) {
                const int32_t t2 = mesh->neighbours[3 * t + s];
                if (!t2 || has_quad_pair(mesh, t2)) continue;
                // The side was tried from t2 earlier in this pass, without a
                // swap, and neither triangle changed since.
                if (t2 < t && mesh->triangle_modified[t] != current && tried(t2)) continue;
                int done = 0;
                status = edge_swap_optimise(mesh, t, s, criteria, &done);
                if (status) return status;
                if (!done) continue;
                const int32_t stamp = *counter + 1;
                mesh->triangle_modified[t] = stamp;
                mesh->triangle_modified[t2] = stamp;
                for (int k = 0; k < 3; ++k) {
                    mesh->vertex_modified[mesh->triangles[t].v[k]] = stamp;
                    mesh->vertex_modified[mesh->triangles[t2].v[k]] = stamp;
                }
                ++made;
                ++*swaps;
            }
        }
        if (!made) break;
        ++*counter;
    }
    return 0;
}

namespace {

// A neighbour of the smoothed vertex: its id, its target length, and whether
// it was met through a quadrangle.
struct smooth_target {
    int32_t w;
    double tau;
    bool quad;
};

const double SQRT2 = 1.41421356237;

// The neighbours of v through its ball, each once, with their targets, and
// whether a triangle of the ball is locked.
int collect_targets(patch_mesh *mesh, int32_t v, const int_array *ball, int_array *packed, bool *quad_met,
                    bool *locked)
{
    int32_t stamp;
    if (vertex_stamp_next(mesh, &stamp)) return -5;
    packed->count = 0;
    *quad_met = false;
    mesh->vertex_visits[v] = stamp;
    int32_t *visits = mesh->vertex_visits;
    const uint8_t *locks = mesh->locks;
    if (!mesh->quad_pairs) {
        // Triangles only: every neighbour at length 1, in the order the ball
        // meets them.
        // The counts and data in locals: the stores of the stamps (int32_t)
        // would otherwise make every step load them again.
        bool any = false;
        const int32_t balls = ball->count;
        const int32_t *in = ball->data;
        const patch_triangle *triangles = mesh->triangles;
        int32_t n = 0, capacity = packed->capacity;
        int32_t *out = packed->data;
        for (int32_t i = 0; i < balls; ++i) {
            const int32_t t = in[i];
            any |= locks[t] != 0;
            const int32_t *tv = triangles[t].v;
            for (int k = 0; k < 3; ++k) {
                const int32_t w = tv[k];
                if (visits[w] == stamp) continue;
                visits[w] = stamp;
                if (n >= capacity) {
                    packed->count = n;
                    if (!int_array_grow(packed)) return -5;
                    out = packed->data;
                    capacity = packed->capacity;
                }
                out[n++] = w * 4;
            }
        }
        packed->count = n;
        *locked = any;
        return 0;
    }
    *locked = false;
    for (int32_t i = 0; i < ball->count; ++i)
        if (locks[ball->data[i]]) *locked = true;
    auto add = [&](int32_t w, bool diagonal, bool quad) {
        if (visits[w] == stamp) return true;
        visits[w] = stamp;
        // Packed as 4 w + 2 quad + diagonal.
        return int_array_append(packed, w * 4 + (quad ? 2 : 0) + (diagonal ? 1 : 0)) != 0;
    };
    for (int32_t i = 0; i < ball->count; ++i) {
        const int32_t T = ball->data[i];
        const int32_t *tv = mesh->triangles[T].v;
        int side = -1;
        int32_t partner = 0;
        if (mesh->quad_pairs)
            for (int s = 0; s < 3; ++s)
                if (mesh->quad_pairs[3 * T + s]) {
                    side = s;
                    partner = mesh->quad_pairs[3 * T + s];
                }
        if (side >= 0) *quad_met = true;
        const int iv = triangle_vertex_index(mesh, T, v);
        for (int k = 0; k < 3; ++k) {
            const int32_t w = tv[k];
            if (w == v) continue;
            // On the paired side both: the quadrangle's diagonal.
            const bool diagonal = side >= 0 && iv != side && k != side;
            if (!add(w, diagonal, side >= 0)) return -5;
        }
        if (side >= 0 && iv == side && partner) {
            // v faces the paired side: the partner's far corner closes the
            // other diagonal.
            const int32_t *pv = mesh->triangles[partner].v;
            for (int k = 0; k < 3; ++k) {
                const int32_t y = pv[k];
                if (y != tv[tri_next(side)] && y != tv[tri_prev(side)])
                    if (!add(y, true, true)) return -5;
            }
        }
    }
    return 0;
}

inline smooth_target unpack(int32_t packed)
{
    smooth_target t;
    t.w = packed >> 2;
    t.quad = (packed & 2) != 0;
    t.tau = (packed & 1) ? SQRT2 : 1.0;
    return t;
}

double length_between(const patch_mesh *mesh, const double xa[3], const float *sa, const double xb[3],
                      const float *sb)
{
    return (mesh->options & PATCH_ANISOTROPIC) ? metric_length_aniso(xa, sa, xb, sb)
                                               : metric_length_iso(xa, sa[0], xb, sb[0]);
}

// Marks in `far` the ends of every side of the mesh whose metric length,
// taken from either end as the smoothing takes it, lies outside [1/r, r]:
// only a vertex with such a side can move.  With the adjacency known a side
// shared with a lower triangle is left to that one: the side's length is the
// same from either end (the isotropic length is symmetric to the bit, the
// anisotropic one is taken both ways), so the marks are those of every side
// of every triangle.  The first pass visits only the vertices stamped at
// `since` or later, and a vertex stamped during the pass is marked by the
// move that stamps it: with `filtered`, a side with neither end stamped so is
// skipped.
template <bool filtered, bool anisotropic>
void mark_far_sides_of(const patch_mesh *mesh, double r, int32_t since, uint8_t *far)
{
    const double inverse_r = 1.0 / r;
    auto outside = [r, inverse_r](double L) { return L < inverse_r || L > r; };
    // In locals: the marks (bytes) stored in the loop would otherwise make
    // every step load the mesh's arrays again.
    const patch_triangle *triangles = mesh->triangles;
    const patch_vertex *vertices = mesh->vertices;
    const patch_vertex_size *sizes = mesh->sizes;
    const int32_t *neighbours = (mesh->options & PATCH_ADJACENCY_VALID) ? mesh->neighbours : nullptr;
    const int32_t *modified = mesh->vertex_modified;
    const int32_t count = mesh->triangle_count;
    for (int32_t t = 1; t <= count; ++t) {
        const int32_t *tv = triangles[t].v;
        if (!tv[0]) continue;
        // Bit k: corner k stamped at `since` or later.
        unsigned recent = 7u;
        if (filtered) {
            recent = (modified[tv[0]] >= since ? 1u : 0u) | (modified[tv[1]] >= since ? 2u : 0u) |
                     (modified[tv[2]] >= since ? 4u : 0u);
            if (!recent) continue;
        }
        for (int s = 0; s < 3; ++s) {
            // Side s joins corners next(s) and prev(s): both older, no
            // visit reads its marks.
            if (filtered && !(recent & ~(1u << s))) continue;
            if (neighbours) {
                const int32_t t2 = neighbours[3 * t + s];
                if (t2 && t2 < t && triangles[t2].v[0]) continue;
            }
            const int32_t a = tv[tri_next(s)], b = tv[tri_prev(s)];
            // Both ends marked already (through another side): nothing to
            // learn from this one.
            if (far[a] && far[b]) continue;
            // An end without a known size is left to the whole evaluation.
            if (!sizes || !(sizes[a].flags & PATCH_SIZE_KNOWN) || !(sizes[b].flags & PATCH_SIZE_KNOWN)) {
                far[a] = far[b] = 1;
                continue;
            }
            const float *ha = sizes[a].s, *hb = sizes[b].s;
            const patch_vertex &A = vertices[a], &B = vertices[b];
            const double xa[3] = {A.x, A.y, A.z}, xb[3] = {B.x, B.y, B.z};
            const bool out = anisotropic ? outside(metric_length_aniso(xa, ha, xb, hb)) ||
                                               outside(metric_length_aniso(xb, hb, xa, ha))
                                         : outside(metric_length_iso(xa, ha[0], xb, hb[0]));
            if (out) far[a] = far[b] = 1;
        }
    }
}

// The filter pays only when some vertex is older than `since` (the first
// smoothing of a run has every vertex stamped at its start).
__attribute__((noinline)) void mark_far_sides(const patch_mesh *mesh, double r, int32_t since, uint8_t *far)
{
    bool any_older = false;
    const int32_t *modified = mesh->vertex_modified;
    for (int32_t v = 1; v <= mesh->vertex_count && !any_older; ++v) any_older = modified[v] < since;
    const bool anisotropic = (mesh->options & PATCH_ANISOTROPIC) != 0;
    if (any_older)
        anisotropic ? mark_far_sides_of<true, true>(mesh, r, since, far)
                    : mark_far_sides_of<true, false>(mesh, r, since, far);
    else
        anisotropic ? mark_far_sides_of<false, true>(mesh, r, since, far)
                    : mark_far_sides_of<false, false>(mesh, r, since, far);
}

// The balls and targets met by one smoothing call: the smoothing moves
// vertices without changing a triangle, so a vertex's ball and targets,
// collected on its first visit, serve its later visits.  An entry is the
// ball's count, the targets' count, the flags (BALL_QUAD_MET, BALL_LEFT),
// the ball's triangles and the packed targets.
struct ball_store {
    int32_t *where;  // per vertex, 1 + its entry's offset in `data`, 0 before its first visit
    int32_t *data;
    int64_t count, capacity;
};

// BALL_LEFT: the ball is locked or empty, the vertex stays.
constexpr int32_t BALL_QUAD_MET = 1, BALL_LEFT = 2;
constexpr int32_t BALL_ENTRY_HEAD = 3;
constexpr int64_t BALL_STORE_START = 4096;

int ball_store_init(ball_store *store, int32_t vertex_count)
{
    const size_t n = static_cast<size_t>(vertex_count) + 1;
    store->count = 0;
    store->capacity = BALL_STORE_START;
    store->where = static_cast<int32_t *>(norvane_malloc(n * sizeof(int32_t)));
    store->data = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(store->capacity) * sizeof(int32_t)));
    if (!store->where || !store->data) return -5;
    // Written before it is read (a zeroed allocation read first maps the
    // shared zero page).
    std::memset(store->where, 0, n * sizeof(int32_t));
    return 0;
}

void ball_store_free(ball_store *store)
{
    norvane_free(store->where);
    norvane_free(store->data);
    store->where = nullptr;
    store->data = nullptr;
}

// Appends v's entry; 0 or -5.
int ball_store_add(ball_store *store, int32_t v, const int_array *ball, const int_array *targets, int32_t flags)
{
    const int64_t size = BALL_ENTRY_HEAD + static_cast<int64_t>(ball->count) + targets->count;
    // Offsets are kept in int32_t: a store that would pass them is refused.
    if (store->count + size >= INT32_MAX) return -5;
    if (store->count + size > store->capacity) {
        int64_t capacity = store->capacity;
        while (capacity < store->count + size) capacity *= 2;
        void *grown = norvane_realloc(store->data, static_cast<size_t>(capacity) * sizeof(int32_t));
        if (!grown) return -5;
        store->data = static_cast<int32_t *>(grown);
        store->capacity = capacity;
    }
    int32_t *entry = store->data + store->count;
    entry[0] = ball->count;
    entry[1] = targets->count;
    entry[2] = flags;
    std::memcpy(entry + BALL_ENTRY_HEAD, ball->data, static_cast<size_t>(ball->count) * sizeof(int32_t));
    std::memcpy(entry + BALL_ENTRY_HEAD + ball->count, targets->data,
                static_cast<size_t>(targets->count) * sizeof(int32_t));
    store->where[v] = static_cast<int32_t>(store->count) + 1;
    store->count += size;
    return 0;
}

}  // namespace

int vertex_smooth_pass(patch_mesh *mesh, int32_t *counter, int32_t since, int32_t max_passes, int32_t *moves)
{
    *moves = 0;
    // The lists a first visit collects into, and the views of a visit's
    // entry in the store.
    int_array *walk = int_array_new(32);
    int_array *found = int_array_new(32);
    int_array ball_view = {0, 0, nullptr}, target_view = {0, 0, nullptr};
    int_array *ball = &ball_view, *targets = &target_view;
    ball_store store = {nullptr, nullptr, 0, 0};
    // The first pass meets every vertex: with triangles only (every target
    // at length 1), the vertices without a side out of range are known
    // before their balls are walked.  A vertex whose size or position changes
    // marks its neighbours, whose sides it shares.
    uint8_t *far = nullptr;
    const size_t vertex_slots = static_cast<size_t>(mesh->vertex_count) + 1;
    if (walk && found && !mesh->quad_pairs) {
        // Written before it is read (a zeroed allocation read first maps the
        // shared zero page).
        far = static_cast<uint8_t *>(norvane_malloc(vertex_slots));
        if (far) std::memset(far, 0, vertex_slots);
    }
    if (!walk || !found || (!mesh->quad_pairs && !far) || ball_store_init(&store, mesh->vertex_count)) {
        int_array_free(walk);
        int_array_free(found);
        norvane_free(far);
        ball_store_free(&store);
        return -5;
    }
    int status = 0;
    if (far) mark_far_sides(mesh, mesh->quad_pair_ratio > 0.0 ? mesh->quad_pair_ratio : 1.1, since, far);
    auto mark_targets = [&]() {
        if (!far) return;
        for (int32_t i = 0; i < targets->count; ++i) far[unpack(targets->data[i]).w] = 1;
    };
    const double r = mesh->quad_pair_ratio > 0.0 ? mesh->quad_pair_ratio : 1.1, inverse_r = 1.0 / r;
    // Triangles only and isotropic sizes (the smoothing changes neither).
    const bool plain_targets = !mesh->quad_pairs && !(mesh->options & PATCH_ANISOTROPIC);
    for (int32_t pass = 1; pass <= max_passes && !status; ++pass) {
        if (patch_mesh_stop_asked(mesh, mesh->vertex_count / PATCH_SWEEP_WORK_DIVISOR)) {
            status = -1;
            break;
        }
        const int32_t reference = pass == 1 ? since : *counter;
        int32_t moved = 0;
        for (int32_t v = mesh->boundary_vertex_count + 1; v <= mesh->vertex_count && !status; ++v) {
            patch_vertex &V = mesh->vertices[v];
            if (!(V.flags & PATCH_VERTEX_INSERTED) || (V.flags & PATCH_VERTEX_REMOVED)) continue;
            if (mesh->vertex_modified[v] < reference) continue;
            if (far && pass == 1 && !far[v]) {
                // Its ball is its triangle's fan unless that triangle has
                // lost it: then the whole evaluation.
                const int32_t t = V.triangle;
                if (!t || triangle_vertex_index(mesh, t, v) >= 0) continue;
            }
            if (!store.where[v]) {
                if ((status = vertex_ball(mesh, v, walk))) break;
                // The targets are collected with the ball's locks; a locked
                // ball leaves the vertex (its size untouched).
                bool quad_met = false, locked = false;
                if ((status = collect_targets(mesh, v, walk, found, &quad_met, &locked))) break;
                const int32_t flags = (quad_met ? BALL_QUAD_MET : 0) | (locked || walk->count == 0 ? BALL_LEFT : 0);
                if ((status = ball_store_add(&store, v, walk, found, flags))) break;
            }
            int32_t *entry = store.data + (store.where[v] - 1);
            ball_view.count = ball_view.capacity = entry[0];
            ball_view.data = entry + BALL_ENTRY_HEAD;
            target_view.count = target_view.capacity = entry[1];
            target_view.data = entry + BALL_ENTRY_HEAD + entry[0];
            const bool quad_met = (entry[2] & BALL_QUAD_MET) != 0;
            if (entry[2] & BALL_LEFT) continue;
            const float *hv = nullptr;
            if ((status = patch_vertex_size_get(mesh, v, &hv))) break;
            const double xv[3] = {V.x, V.y, V.z};
            double D = 0.0, dmin2 = HUGE_VAL, su = 0.0, sv = 0.0;
            bool out_of_range = false;
            // The same scan twice: with triangles only every target is at
            // length 1 and the isotropic lengths take v's inverse size once.
            auto scan = [&](auto triangles_only) {
                constexpr bool plain = decltype(triangles_only)::value;
                const double inverse_hv = 1.0 / static_cast<double>(hv[0]);
                // The mesh's arrays, v's uv and the targets in locals: a size
                // computed on demand (a call) would otherwise make every
                // iteration load them again; such a call only fills the size
                // array, read again after it.
                // The size array exists: v's size is in it.
                const int32_t count = targets->count;
                const int32_t *packed = targets->data;
                const patch_vertex *vertices = mesh->vertices;
                const patch_vertex_size *sizes = mesh->sizes;
                const double vu = V.u, vv = V.v;
                for (int32_t i = 0; i < count; ++i) {
                    const smooth_target g = plain ? smooth_target{packed[i] >> 2, 1.0, false} : unpack(packed[i]);
                    const float *hw = sizes[g.w].s;
                    if (!(sizes[g.w].flags & PATCH_SIZE_KNOWN)) {
                        const float *computed = nullptr;
                        if ((status = patch_vertex_size_compute(mesh, g.w, &computed))) return;
                        hw = computed;
                        sizes = mesh->sizes;
                    }
                    const patch_vertex &W = vertices[g.w];
                    const double xw[3] = {W.x, W.y, W.z};
                    double L;
                    if (plain) {
                        const double dx = xw[0] - xv[0], dy = xw[1] - xv[1], dz = xw[2] - xv[2];
                        L = std::sqrt(dx * dx + dy * dy + dz * dz) * (inverse_hv + 1.0 / hw[0]) * 0.5;
                    } else {
                        L = length_between(mesh, xv, mesh->sizes[v].s, xw, hw);
                    }
                    // Both comparisons taken (no branch): a NaN length is in range.
                    if (g.tau == 1.0) out_of_range |= (L < inverse_r) | (L > r);
                    const double f = L == 0.0 ? 1.0 : g.tau / L;
                    // As fmax and fmin (a NaN loses), without the library calls.
                    const double deviation = std::fabs(f - g.tau);
                    if (deviation > D) D = deviation;
                    su += W.u + f * (vu - W.u);
                    sv += W.v + f * (vv - W.v);
                    const double du = vu - W.u, dv = vv - W.v;
                    const double d2 = du * du + dv * dv;
                    if (d2 < dmin2) dmin2 = d2;
                }
            };
            if (plain_targets)
                scan(std::true_type{});
            else
                scan(std::false_type{});
            if (status) break;
            if (targets->count == 0 || !out_of_range) continue;
            const double n = targets->count;
            const double cand[2] = {V.u + 0.4 * (su / n - V.u), V.v + 0.4 * (sv / n - V.v)};
            const double mu = cand[0] - V.u, mv = cand[1] - V.v;
            const double k = quad_met ? 0.001 : 0.01;
            if (mu * mu + mv * mv < k * k * dmin2) continue;
            if (!vertex_move_valid(mesh, v, cand, ball)) continue;
            // The size alone: no stage after the smoothing reads a vertex's
            // uv metric, which is left to be computed again on demand.
            float size[9];
            if ((status = patch_point_size_eval(mesh, mesh->point, cand, nullptr, size))) break;
            double xc[3];
            if ((status = surface_point_get_xyz(mesh->point, xc))) break;
            // The candidate's size replaces the vertex's, also when the move
            // is refused below.
            std::memcpy(mesh->sizes[v].s, size, sizeof(size));
            mesh->sizes[v].flags |= PATCH_SIZE_KNOWN;
            if (mesh->metrics) mesh->metrics[v].flags &= ~PATCH_SIZE_KNOWN;
            // With triangles only the check marks the targets it meets (and
            // all of them when it refuses the move early).
            if (!plain_targets) mark_targets();
            bool refused = false;
            auto check = [&](auto triangles_only) {
                constexpr bool plain = decltype(triangles_only)::value;
                const double inverse_hc = 1.0 / static_cast<double>(size[0]);
                // In locals: the marks (bytes) stored in the loop would
                // otherwise make every step load the arrays, the candidate's
                // position and the limits again.
                const int32_t count = targets->count;
                const int32_t *packed = targets->data;
                const patch_vertex *vertices = mesh->vertices;
                const patch_vertex_size *sizes = mesh->sizes;
                const double max_size = mesh->max_size, max_size2 = mesh->max_size2;
                const double cx = xc[0], cy = xc[1], cz = xc[2];
                uint8_t *marks = far;
                for (int32_t i = 0; i < count && !refused; ++i) {
                    const smooth_target g = plain ? smooth_target{packed[i] >> 2, 1.0, false} : unpack(packed[i]);
                    if (plain) marks[g.w] = 1;
                    const patch_vertex &W = vertices[g.w];
                    const double xw[3] = {W.x, W.y, W.z};
                    const double dx = xw[0] - cx, dy = xw[1] - cy, dz = xw[2] - cz;
                    if (max_size != 0.0) {
                        if (dx * dx + dy * dy + dz * dz > max_size2) {
                            if (g.quad) refused = true;
                            continue;
                        }
                    }
                    const float *hw = sizes[g.w].s;
                    const double L = plain ? std::sqrt(dx * dx + dy * dy + dz * dz) * (inverse_hc + 1.0 / hw[0]) * 0.5
                                           : length_between(mesh, xc, size, xw, hw);
                    const double f = L == 0.0 ? 1.0 : g.tau / L;
                    if (std::fabs(f - g.tau) > D) refused = true;
                }
            };
            if (plain_targets)
                check(std::true_type{});
            else
                check(std::false_type{});
            if (refused) {
                if (plain_targets) mark_targets();
                continue;
            }
            V.u = cand[0];
            V.v = cand[1];
            V.x = xc[0];
            V.y = xc[1];
            V.z = xc[2];
            ++moved;
            ++*moves;
            const int32_t stamp = *counter + 1;
            // In locals: the stamps stored (int32_t) would otherwise make
            // every step load the lists and the arrays again.
            const bool quads = mesh->quad_pairs != nullptr;
            const int32_t balls = ball->count;
            const int32_t *in = ball->data;
            int32_t *triangle_modified = mesh->triangle_modified, *vertex_modified = mesh->vertex_modified;
            double *badness = mesh->badness;
            int32_t *normal_flags = mesh->normal_flags;
            for (int32_t i = 0; i < balls; ++i) {
                const int32_t t = in[i];
                triangle_modified[t] = stamp;
                badness[t] = 0.0;
                normal_flags[t] = 0;
                if (!quads) continue;
                for (int j = 0; j < 3; ++j) vertex_modified[mesh->triangles[t].v[j]] = stamp;
            }
            if (!quads) {
                // Triangles only: the corners of the ball's triangles are v
                // and its targets.
                vertex_modified[v] = stamp;
                const int32_t count = targets->count;
                const int32_t *packed = targets->data;
                for (int32_t i = 0; i < count; ++i) vertex_modified[packed[i] >> 2] = stamp;
            }
        }
        if (status || !moved) break;
        ++*counter;
    }
    int_array_free(walk);
    int_array_free(found);
    norvane_free(far);
    ball_store_free(&store);
    return status;
}

int patch_mesh_improve(patch_mesh *mesh)
{
    int status = patch_mesh_adjacency(mesh);
    if (status) return status;
    if ((status = swap_sweep(mesh, 1))) return status;
    swap_criteria c = zero_criteria();
    c.threshold = mesh->anisotropic_ratio + 3.0;
    c.force = mesh->anisotropic_ratio + 150.0;
    c.quality_factor = 1.001;
    c.uv_quality_factor = 0.0;
    c.chordal_factor = 1.001;
    c.length_factor = 1.001;
    c.min_area = 1e-8;
    c.badness = triangle_badness_3d;
    if ((status = improvement_arrays_alloc(mesh))) return status;
    int32_t counter = 1;
    for (int32_t t = 1; t <= mesh->triangle_count; ++t) mesh->triangle_modified[t] = 1;
    for (int32_t v = 1; v <= mesh->vertex_count; ++v) mesh->vertex_modified[v] = 1;
    const int32_t smoothing = (mesh->max_size != 0.0 || mesh->chordal_error != 0.0) ? 50 : 3;
    for (int cycle = 1; cycle <= 2 && !status; ++cycle) {
        int32_t swaps = 0, moves = 0;
        const int32_t since_swaps = cycle == 1 ? 1 : counter - 3;
        status = edge_swap_pass(mesh, &c, &counter, since_swaps, 300, &swaps);
        if (status) break;
        const int32_t since_moves = cycle == 1 ? 1 : counter - 3;
        status = vertex_smooth_pass(mesh, &counter, since_moves, smoothing, &moves);
        if (status) break;
        ++counter;
        if (!swaps && !moves) break;
    }
    improvement_arrays_free(mesh);
    return status;
}
