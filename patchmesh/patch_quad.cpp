// The quad-dominant stage: quadrangles are pairs of adjacent triangles that
// name each other in the quad pairing.  The stage checks the pairs that the
// field points made, pairs single triangles greedily, and with optimisation
// alternates swaps and smoothing with topological operations under a
// tightening corner-angle limit.
#include <cmath>
#include <cstring>

#include "common/geom.h"
#include "common/int_array.h"
#include "patchmesh/patch_field.h"
#include "patchmesh/patch_quad_internal.h"

using namespace quadx;

// Judges quadrangles by their corners and uses the verdict to make, keep or undo pairs of
// triangles. pair_quad_corners turns two adjacent triangles into corners q0 to q3 with the shared
// side between q1 and q3, the order the split test relies on. quad_dominant_improve drives the
// stage: it prepares the arrays, locks some pairs, then runs rounds of swaps, smoothing and
// quad_operations_sequence that share one change counter and one quad_criteria. The pair tests
// read the neighbour table, so adjacency is brought up to date before them.
double corner_cosine(const patch_mesh *mesh, int32_t p, int32_t a, int32_t b)
{
    double P[3], A[3], B[3];
    xyz_of(mesh, p, P);
    xyz_of(mesh, a, A);
    xyz_of(mesh, b, B);
    const double u[3] = {A[0] - P[0], A[1] - P[1], A[2] - P[2]}, w[3] = {B[0] - P[0], B[1] - P[1], B[2] - P[2]};
    const double nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    const double nw = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    // A side of zero length would divide by zero; 0 is the cosine of a right angle, so such a
    // corner passes the cosine limit.
    if (nu == 0.0 || nw == 0.0) return 0.0;
    return (u[0] * w[0] + u[1] * w[1] + u[2] * w[2]) / (nu * nw);
}

// Takes the worst of the four triangles formed by three consecutive corners, which covers the
// splits along both diagonals. Larger is worse, and quad_pairing_greedy compares the scaled result
// with its fixed limits.
double quad_badness(const patch_mesh *mesh, int32_t q0, int32_t q1, int32_t q2, int32_t q3)
{
    double x[4][3];
    xyz_of(mesh, q0, x[0]);
    xyz_of(mesh, q1, x[1]);
    xyz_of(mesh, q2, x[2]);
    xyz_of(mesh, q3, x[3]);
    double worst = 0.0;
    for (int k = 0; k < 4; ++k) {
        const double q = triangle_quality_3d(x[k], x[(k + 1) % 4], x[(k + 2) % 4]);
        if (q > worst) worst = q;
    }
    return worst * 0.7174389352143008;
}

// s1 and s2 are the areas when split along q1-q3, o1 and o2 along q0-q2. A negative or NaN s area
// refuses the quadrangle; a tiny or negative o area does so only if the q1-q3 split is the better
// one. With s areas 0.4 and 0.4 and o areas -0.2 and 1.0, a dent at q1, the result is 0.
int quad_split_valid(const patch_mesh *mesh, int32_t q0, int32_t q1, int32_t q2, int32_t q3)
{
    const double s1 = patch_vertex_area(mesh, q0, q1, q3), s2 = patch_vertex_area(mesh, q1, q2, q3);
    const double o1 = patch_vertex_area(mesh, q0, q1, q2), o2 = patch_vertex_area(mesh, q0, q2, q3);
    if (!(s1 >= 0.0) || !(s2 >= 0.0)) return 0;
    if ((o1 < 1e-8 || o2 < 1e-8) && std::fmin(s1, s2) > std::fmin(o1, o2)) return 0;
    return 1;
}

// The absolute cosine bounds sharp and flat corners alike: a limit of 0.95 admits angles from
// about 18 to 162 degrees, and a limit above 1 admits all.
int quad_acceptable(patch_mesh *mesh, int32_t q0, int32_t q1, int32_t q2, int32_t q3, const quad_criteria *c)
{
    if ((c->flags & QUAD_CONVEX) && !quad_split_valid(mesh, q0, q1, q2, q3)) return 0;
    const int32_t q[4] = {q0, q1, q2, q3};
    for (int k = 0; k < 4; ++k)
        if (std::fabs(corner_cosine(mesh, q[k], q[(k + 3) % 4], q[(k + 1) % 4])) > c->cosine_limit) return 0;
    if (c->flags & QUAD_SIDE_LENGTH)
        for (int k = 0; k < 4; ++k) {
            double L = 0.0;
            // A side whose length cannot be computed, or is NaN, counts as too long.
            if (patch_vertex_length(mesh, q[k], q[(k + 1) % 4], &L) || !(L <= 2.5)) return 0;
        }
    return 1;
}

// Side k lies opposite vertex k, so q0 is the corner of t away from the shared side and q2 that of
// the neighbour. Returns false at a missing neighbour or one that does not point back to t.
bool pair_quad_corners(const patch_mesh *mesh, int32_t t, int k, int32_t q[4])
{
    const int32_t n = mesh->neighbours[3 * t + k];
    if (!n) return false;
    const int32_t *tv = mesh->triangles[t].v;
    const int j = side_towards(mesh, n, t);
    if (j < 0) return false;
    q[0] = tv[k];
    q[1] = tv[tri_next(k)];
    q[2] = mesh->triangles[n].v[j];
    q[3] = tv[tri_prev(k)];
    return true;
}

int pair_quad_acceptable(patch_mesh *mesh, int32_t t, int32_t n, const quad_criteria *c)
{
    const int k = side_towards(mesh, t, n);
    int32_t q[4];
    if (k < 0 || !pair_quad_corners(mesh, t, k, q)) return 0;
    return quad_acceptable(mesh, q[0], q[1], q[2], q[3], c);
}

// Dissolves the unlocked pairs that are no longer adjacent or no longer meet the criteria. Both
// triangles are stamped with the counter, which marks them as changed for later passes.
int quad_pairs_check(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    if (!mesh->quad_pairs) return 0;
    int status = patch_mesh_adjacency(mesh);
    if (status) return status;
    for (int32_t t = 1; t <= mesh->triangle_count; ++t) {
        if (!inside(mesh, t) || locked(mesh, t)) continue;
        const int32_t p = partner_of(mesh, t);
        if (!p || pair_quad_acceptable(mesh, t, p, c)) continue;
        unpair(mesh, t);
        unpair(mesh, p);
        stamp_triangle(mesh, counter, t);
        stamp_triangle(mesh, counter, p);
    }
    return 0;
}

// Sweeps with a rising badness limit so that good pairs are taken before poor ones. A pair of
// badness 3 is passed over at limit 2 and taken at limit 4, unless one of its triangles has been
// paired meanwhile. Within a sweep the first side that qualifies wins, not the best; marked sides
// are not crossed.
int quad_pairing_greedy(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    static const double limits[5] = {2.0, 4.0, 10.0, 30.0, 1000.0};
    for (double limit : limits) {
        for (int32_t t = 1; t <= mesh->triangle_count; ++t) {
            if (!single(mesh, t) || locked(mesh, t)) continue;
            for (int k = 0; k < 3; ++k) {
                const int32_t n = mesh->neighbours[3 * t + k];
                if (!n || !single(mesh, n) || mesh->triangles[t].mark[k]) continue;
                int32_t q[4];
                if (!pair_quad_corners(mesh, t, k, q)) continue;
                if (!(quad_badness(mesh, q[0], q[1], q[2], q[3]) <= limit)) continue;
                if (!quad_acceptable(mesh, q[0], q[1], q[2], q[3], c)) continue;
                pair_up(mesh, t, n);
                stamp_triangle(mesh, counter, t);
                stamp_triangle(mesh, counter, n);
                break;
            }
        }
    }
    return 0;
}

// Locks a pair when each corner is a boundary vertex or has a size flagged physical, so that
// quad_pairs_check does not dissolve it later. Both halves are locked together.
int quad_lock_boundary_cells(patch_mesh *mesh)
{
    if (!mesh->locks) return 0;
    for (int32_t t = 1; t <= mesh->triangle_count; ++t) {
        if (!inside(mesh, t) || locked(mesh, t)) continue;
        const int32_t p = partner_of(mesh, t);
        if (!p) continue;
        const int k = side_towards(mesh, t, p);
        int32_t q[4];
        if (k < 0 || !pair_quad_corners(mesh, t, k, q) || !quad_split_valid(mesh, q[0], q[1], q[2], q[3])) continue;
        bool all = true;
        for (int i = 0; i < 4 && all; ++i) {
            if (q[i] <= mesh->boundary_vertex_count) continue;
            const float *size = nullptr;
            if (patch_vertex_size_get(mesh, q[i], &size) || !(mesh->sizes[q[i]].flags & PATCH_SIZE_PHYSICAL))
                all = false;
        }
        if (!all) continue;
        mesh->locks[t] = 1;
        mesh->locks[p] = 1;
    }
    return 0;
}

// Runs the operations in table order and stops at the first nonzero status. Greedy pairing recurs
// between them to pair up triangles that the preceding steps left single.
int quad_operations_sequence(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c)
{
    typedef int (*quad_step)(patch_mesh *, const int32_t *, const quad_criteria *);
    static const quad_step steps[] = {
        quad_pairs_check,       quad_remove_valence34,  quad_split_valence6,    quad_pairing_greedy,
        quad_collapse_valence34, quad_exchange_opposite, quad_pairing_greedy,   quad_collapse_valence45,
        quad_exchange_adjacent, quad_move_single,       quad_pairs_check,       quad_pairing_greedy,
        quad_collapse_diamond,  quad_merge_single_pair,
    };
    for (quad_step step : steps) {
        const int status = step(mesh, counter, c);
        if (status) return status;
    }
    return 0;
}

int quad_dominant_improve(patch_mesh *mesh)
{
    int status = patch_mesh_adjacency(mesh);
    if (status) return status;
    if (!mesh->quad_pairs && patch_mesh_triangle_array(mesh, PT_QUAD_PAIRS)) return -5;
    if ((status = improvement_arrays_alloc(mesh))) return status;
    const double s = mesh->quadrilateral_equiangle_skew;
    // cos(pi/2 - s) is sin(s), so s is in radians: 0.5236 gives a limit of 0.5, or corners from 60
    // to 120 degrees. Zero gives 1.1, which no cosine reaches, and so sets no limit.
    const double final_limit = s != 0.0 ? std::cos(1.57079632679 - s) : 1.1;
    quad_criteria criteria = {final_limit, QUAD_CONVEX};
    mesh->quad_pair_ratio = 1.0;
    // Everything starts with stamp 1, equal to the counter and to `since`, so the opening passes
    // treat the whole mesh as changed.
    for (int32_t t = 1; t <= mesh->triangle_count; ++t) mesh->triangle_modified[t] = 1;
    for (int32_t v = 1; v <= mesh->vertex_count; ++v) mesh->vertex_modified[v] = 1;
    int32_t counter = 1;
    criteria.cosine_limit = 0.9999;
    status = quad_lock_boundary_cells(mesh);
    if (!status && (mesh->options & PATCH_ANISOTROPIC)) {
        // The flag stays set for all later rounds. Existing pairs were not held to it here before,
        // hence the check at once; it comes after locking, so locked pairs are kept.
        criteria.flags |= QUAD_SIDE_LENGTH;
        status = quad_pairs_check(mesh, &counter, &criteria);
    }
    swap_criteria sc;
    std::memset(&sc, 0, sizeof(sc));
    sc.threshold = mesh->anisotropic_ratio + 3.0;
    sc.force = mesh->anisotropic_ratio + 150.0;
    sc.chordal_factor = 1.001;
    sc.length_factor = 0.8;
    sc.min_area = 1e-8;
    sc.badness = triangle_badness_3d;
    int32_t swaps = 0, moves = 0;
    if (!status) status = edge_swap_pass(mesh, &sc, &counter, 1, 150, &swaps);
    sc.quality_factor = 1.001;
    sc.length_factor = 1.001;
    if (!status) status = quad_operations_sequence(mesh, &counter, &criteria);
    const double limits[6] = {0.9999, 0.999, 0.99, 0.95, final_limit, final_limit};
    int32_t since = 1;
    for (int r = 1; r <= 6 && !status;) {
        criteria.cosine_limit = limits[r - 1];
        if ((status = edge_swap_pass(mesh, &sc, &counter, since, 10, &swaps))) break;
        if ((status = vertex_smooth_pass(mesh, &counter, since, 5, &moves))) break;
        if ((status = quad_operations_sequence(mesh, &counter, &criteria))) break;
        ++counter;
        // Moves the window of recent changes along: after round 1 the counter is 2 and `since` is
        // -1, after four rounds they are 5 and 2, which is past the initial stamps.
        since = counter - 3;
        const bool idle = swaps == 0 && moves == 0;
        if (r >= 5 && idle) break;
        // An idle round before the fifth jumps to round 6, so the final limit is still applied
        // once; an idle round at the final limit ends the loop.
        r = (r < 5 && idle) ? 6 : r + 1;
    }
    // Errors above leave by `break` or skip the remaining steps instead of returning, so the work
    // arrays are released here in every case.
    improvement_arrays_free(mesh);
    return status;
}
