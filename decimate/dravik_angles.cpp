// ANGLE COMPUTATION with the flips of flat triangles, QUALITY COMPUTATION,
// and the small geometric functions the later stages share.
#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "decimate/dravik.h"
#include "decimate/dravik_vec.h"
#include "norvane/alloc.h"

namespace {

// Measures the mesh's active triangles by largest angle and by shape quality, logs both as
// histograms, and flips edges of nearly flat triangles. The angle stage lists flat triangles while
// it fills its histogram, then walks that list in passes: dravik_flat_test picks an edge, try_flip
// updates the edge hash, and dravik_flip rewires the two triangles. The field surface has two
// meanings in turn: dravik_triangle_normal stores a doubled area in it, and
// dravik_triangle_quality later replaces that with the quality. Triangles, vertices and list
// entries count from 1, so 0 means none.
constexpr double DEGREES_PER_RADIAN = 180.0 / DRAVIK_PI;
constexpr double ANGLE_HISTOGRAM_LOW = 60.0;  // degrees: the smallest largest angle
constexpr double ANGLE_BIN = 10.0;
constexpr int ANGLE_BINS = 12;                // 60 to 180 by 10
constexpr int QUALITY_BINS = 10;
constexpr double BAR_WIDTH = 30.0;

using vec = dravik_vec;

vec sub(vec a, vec b) { return a - b; }
vec unit_or_zero(vec a)
{
    const double l = norm(a);
    return l > 0.0 ? vec{a.x / l, a.y / l, a.z / l} : vec{0.0, 0.0, 0.0};
}
// Rounding can push the cosine of parallel vectors just past 1 or -1, where acos would return NaN.
double clamped_acos(double c) { return std::acos(std::clamp(c, -1.0, 1.0)); }

void bar(const dravik_settings *s, double threshold, int32_t count, int32_t total)
{
    // Rounds to the nearest star: 1 of 4 gives 7.5 + 0.5, so 8 of 30.
    const int stars = total > 0 ? static_cast<int>(count * BAR_WIDTH / total + 0.5) : 0;
    for (int k = 0; k < stars; ++k) dravik_log(s, threshold, "*");
    dravik_log(s, threshold, "\n");
}

double percent(int32_t count, int32_t total) { return total > 0 ? 100.0 * count / total : 0.0; }

// ---- The flat list ---------------------------------------------------------

struct flat_entry {
    int32_t triangle;
    int32_t previous;  // link to the entry before, 0 at the first
    // Cleared for good once the triangle cannot be flipped; if a neighbour's flip reshapes it
    // later, it gets a new entry.
    int32_t active;
};

// Owns the array, so a copy would free it twice; pass it by pointer. Slot 0 is never filled, and
// count must stay below capacity.
struct flat_list {
    flat_entry *entries = nullptr;  // 1-based
    int32_t count = 0;
    int32_t capacity = 0;
    ~flat_list() { norvane_free(entries); }
};

// Appends a triangle; false when the list cannot grow.
bool flat_append(flat_list *list, int32_t triangle)
{
    // The new entry goes to index count + 1: with capacity 5, indices 1 to 4 fit and the fifth
    // append grows the array to 10. Doubling needs a starting capacity above 0.
    if (list->count + 1 >= list->capacity) {
        const int64_t grown = static_cast<int64_t>(list->capacity) * 2;
        if (grown > INT32_MAX) return false;
        auto *entries = static_cast<flat_entry *>(
            norvane_realloc(list->entries, static_cast<size_t>(grown) * sizeof(flat_entry)));
        if (!entries) return false;
        list->entries = entries;
        list->capacity = static_cast<int32_t>(grown);
    }
    const int32_t k = ++list->count;
    list->entries[k] = {triangle, k - 1, 1};
    return true;
}

// The histogram of the largest angles, and the flat triangles listed.
bool gather_angles(dravik_mesh *m, const dravik_settings *s, flat_list *list)
{
    int32_t bins[ANGLE_BINS] = {};
    int32_t counted = 0, degenerate = 0, flat = 0, worst = 0;
    double largest = ANGLE_HISTOGRAM_LOW, sum = 0.0;
    for (int32_t t = 1; t <= m->ns; ++t) {
        if (!m->sx[t].active) continue;
        const double a = dravik_max_angle(m, t) * DEGREES_PER_RADIAN;
        // Tested before the degenerate case, so a 180 degree triangle is still listed for a flip
        // when flat_angle is below 180.
        if (a > s->flat_angle) {
            if (!flat_append(list, t)) return false;
            ++flat;
        }
        if (a < 180.0) {
            // 95 degrees gives 3.5, so bin 3, which covers 90 to 100. The clamp keeps rounding at
            // the ends of the range inside the array.
            const int bin = std::clamp(static_cast<int>((a - ANGLE_HISTOGRAM_LOW) / ANGLE_BIN), 0, ANGLE_BINS - 1);
            ++bins[bin];
            ++counted;
            sum += a;
            if (a > largest) largest = a, worst = t;
        } else {
            ++degenerate;
            dravik_log(s, 1.5, "      warning degenerate angle %d\n", t);
        }
    }
    dravik_log(s, 1.1, "   ***** angle quality histogram *****\n");
    if (degenerate || flat) dravik_log(s, 1.1, "     %d (%d) null quality\n", degenerate, flat);
    const int32_t *v = m->sx[worst].v;
    dravik_log(s, 1.1, "     quality min     --> %lf  %d   %d %d %d\n", largest, worst, v[0], v[1], v[2]);
    dravik_log(s, 1.1, "     quality average --> %lf\n", counted ? sum / counted : 0.0);
    for (int k = 0; k < ANGLE_BINS && s->verbosity > 1.1; ++k) {
        const int low = static_cast<int>(ANGLE_HISTOGRAM_LOW + k * ANGLE_BIN);
        dravik_log(s, 1.1, "      %3d <= A < %3d --> %10d    %6.3f   ", low, low + static_cast<int>(ANGLE_BIN), bins[k],
                   percent(bins[k], counted));
        bar(s, 1.1, bins[k], counted);
    }
    return true;
}

// Flips an entry's triangle across edge i when the new diagonal is not an
// edge yet.  True when it flipped.
bool try_flip(dravik_mesh *m, dravik_settings *s, flat_list *list, int32_t t, int i, bool *list_full)
{
    const dravik_triangle &tri = m->sx[t];
    const int32_t n = tri.adj[i];
    const int32_t p = tri.v[i], q = m->sx[n].v[tri.adj_edge[i]];
    const int32_t b = tri.v[m->mod3[i + 1]], c = tri.v[m->mod3[i + 2]];
    // The insertion doubles as the test: any result but 1 leaves the mesh as it was, since a flip
    // would create an edge (p, q) that exists already.
    if (dravik_hash_insert_tri(m, s, t, p, q) != 1) return false;
    dravik_hash_remove(m, b, c);
    // The neighbour changes shape and needs its own entry, while t keeps the one being visited. A
    // full list does not stop the flip, because the hash already holds the new diagonal and the
    // triangles must match it.
    if (!flat_append(list, n)) *list_full = true;
    dravik_flip(m, t, i);
    return true;
}

// Repeats passes from the newest entry to the oldest until one makes no flip. Entries appended
// during a pass lie above the current index and wait for the next pass.
int32_t flip_flat_triangles(dravik_mesh *m, dravik_settings *s, flat_list *list)
{
    int32_t flips = 0;
    bool list_full = false;
    for (bool flipped = true; flipped && !list_full && s->error == 0;) {
        flipped = false;
        for (int32_t k = list->count; k > 0 && !list_full; k = list->entries[k].previous) {
            // Must not be used after try_flip, whose append may move the array; the loop step
            // indexes the entries afresh.
            flat_entry &entry = list->entries[k];
            if (!entry.active) continue;
            const int i = dravik_flat_test(m, s, entry.triangle);
            // -2 retires the entry, while -1 leaves it active, as a flip nearby may change the
            // neighbour that stood in the way.
            if (i == -2) {
                entry.active = 0;
            } else if (i >= 0 && try_flip(m, s, list, entry.triangle, i, &list_full)) {
                ++flips;
                flipped = true;
            }
        }
    }
    if (list_full && s->log)
        dravik_log(s, -1.0, "     warning --> not enough memory for %d flat-simplices (%ld bytes)\n", list->capacity,
                   static_cast<long>(list->capacity) * static_cast<long>(sizeof(flat_entry)));
    return flips;
}

}  // namespace

// Angle in radians at corner k, between the edges to the other two corners; 0 when either edge is
// null.
double dravik_corner_angle(const dravik_mesh *m, const int32_t v[3], int k)
{
    const vec p = position(m, v[k]);
    const vec a = sub(position(m, v[(k + 1) % 3]), p), b = sub(position(m, v[(k + 2) % 3]), p);
    const double la = norm(a), lb = norm(b);
    if (la == 0.0 || lb == 0.0) return 0.0;
    return clamped_acos(dot(a, b) / (la * lb));
}

// Result in radians. A null edge becomes the zero vector, whose dot product of 0 reads as a right
// angle, so a triangle with one null edge yields 90 degrees here.
double dravik_max_angle(const dravik_mesh *m, int32_t t)
{
    const int32_t *v = m->sx[t].v;
    const vec p[3] = {position(m, v[0]), position(m, v[1]), position(m, v[2])};
    const vec e[3] = {unit_or_zero(sub(p[1], p[0])), unit_or_zero(sub(p[2], p[1])), unit_or_zero(sub(p[0], p[2]))};
    // The angle at corner k + 1 lies between edges k and k + 1.
    double largest = 0.0;
    // The edges run head to tail, hence the minus sign: in an equilateral triangle successive unit
    // edges have dot product -0.5, and acos(0.5) is 60 degrees.
    for (int k = 0; k < 3; ++k) largest = std::max(largest, clamped_acos(-dot(e[k], e[(k + 1) % 3])));
    return largest;
}

// Returns the edge to flip, which is the one opposite the largest angle; -2 when the triangle is
// not flat or that edge is a boundary; -1 when the neighbour's angles forbid the flip.
int dravik_flat_test(const dravik_mesh *m, const dravik_settings *s, int32_t t)
{
    const dravik_triangle &tri = m->sx[t];
    int corner = 0;
    // The largest angle has the smallest cosine. 2 exceeds any cosine, so corner 0 is always taken
    // first.
    double smallest_cos = 2.0;
    for (int k = 0; k < 3; ++k) {
        const double c = std::cos(dravik_corner_angle(m, tri.v, k));
        if (c < smallest_cos) smallest_cos = c, corner = k;
    }
    const double a = dravik_corner_angle(m, tri.v, corner) * DEGREES_PER_RADIAN;
    const int32_t n = tri.adj[corner];
    if (a < s->flat_angle || n == 0) return -2;
    const int j = tri.adj_edge[corner];
    const dravik_triangle &other = m->sx[n];
    // The neighbour's corners j + 1 and j + 2 hold the edge's ends.
    const double at_c = dravik_corner_angle(m, other.v, m->mod3[j + 1]) * DEGREES_PER_RADIAN;
    const double at_b = dravik_corner_angle(m, other.v, m->mod3[j + 2]) * DEGREES_PER_RADIAN;
    // After a flip, the angle at each end of the old edge is the sum of both triangles' angles
    // there. The flat triangle adds little, so the neighbour's angle stands for the new one:
    // against 178, angles of 20 and 30 allow the flip, while 179 refuses it.
    if (at_b >= a || at_c >= a) return -1;
    return corner;
}

// Turns t from (p, bv, c) into (p, bv, q) and n from (q, c, bv) into (q, c, p), which keeps both
// orientations. Edge i must have a neighbour. The hash, the unit normals and surface are left to
// the caller.
void dravik_rewire_diagonal(dravik_mesh *m, int32_t t, int i)
{
    dravik_triangle &a = m->sx[t];
    const int32_t n = a.adj[i];
    dravik_triangle &b = m->sx[n];
    const int j = a.adj_edge[i];
    const int i1 = m->mod3[i + 1], i2 = m->mod3[i + 2], j1 = m->mod3[j + 1], j2 = m->mod3[j + 2];
    const int32_t p = a.v[i], bv = a.v[i1], c = a.v[i2], q = b.v[j];
    const uint8_t diagonal_kind = a.edge_kind[i];
    // The outer edges that change triangle: (B, Q) from n to t, (C, P) from t to n.
    const int32_t bq_adj = b.adj[j1], cp_adj = a.adj[i1];
    const int8_t bq_edge = b.adj_edge[j1], cp_edge = a.adj_edge[i1];
    const uint8_t bq_kind = b.edge_kind[j1], cp_kind = a.edge_kind[i1];
    const int32_t nrm_p = a.nrm[i], nrm_q = b.nrm[j];

    // Each corner's normal reference travels with its vertex.
    a.v[i2] = q;
    a.nrm[i2] = nrm_q;
    b.v[j2] = p;
    b.nrm[j2] = nrm_p;

    // Also writes the link back from the outer neighbour, so adjacency stays symmetric; a boundary
    // has no such link.
    auto set_edge = [&](int32_t tri, int e, int32_t adj, int8_t adj_edge, uint8_t kind) {
        dravik_triangle &x = m->sx[tri];
        x.adj[e] = adj;
        x.adj_edge[e] = adj_edge;
        x.edge_kind[e] = kind;
        if (adj != 0) {
            m->sx[adj].adj[adj_edge] = tri;
            m->sx[adj].adj_edge[adj_edge] = static_cast<int8_t>(e);
        }
    };
    set_edge(t, i, bq_adj, bq_edge, bq_kind);
    set_edge(n, j, cp_adj, cp_edge, cp_kind);
    // The diagonal lies opposite bv in t and opposite c in n, hence slots i1 and j1. Edges i2 and
    // j2 stay where they were.
    a.adj[i1] = n;
    a.adj_edge[i1] = static_cast<int8_t>(j1);
    a.edge_kind[i1] = diagonal_kind;
    b.adj[j1] = t;
    b.adj_edge[j1] = static_cast<int8_t>(i1);
    b.edge_kind[j1] = diagonal_kind;

    // t has lost c and n has lost bv, so balls resting there move to the other triangle. p and q
    // belong to both, so their balls remain valid.
    if (m->vx[c].ball == t) m->vx[c].ball = n;
    if (m->vx[bv].ball == n) m->vx[bv].ball = t;
}

// Names t as the holder of its three edges; after a flip, an outer edge may still name the
// triangle that gave it up.
void dravik_hash_refresh(dravik_mesh *m, int32_t t)
{
    const dravik_triangle &x = m->sx[t];
    for (int e = 0; e < 3; ++e) {
        const int32_t r = dravik_hash_find(m, x.v[m->mod3[e + 1]], x.v[m->mod3[e + 2]]);
        if (r) m->hcodes[r].tri = t;
    }
}

// With a hash present, the caller must already have replaced the old edge by (p, q) in it, as
// try_flip does; here only the holders and the count are updated.
void dravik_flip(dravik_mesh *m, int32_t t, int i)
{
    const int32_t n = m->sx[t].adj[i];
    // Read before the rewiring, which overwrites corners and adjacency.
    const int32_t p = m->sx[t].v[i], q = m->sx[n].v[m->sx[t].adj_edge[i]];
    dravik_rewire_diagonal(m, t, i);
    if (!m->hcodes) return;
    dravik_hash_refresh(m, t);
    dravik_hash_refresh(m, n);
    const int32_t r = dravik_hash_find(m, p, q);
    if (r) m->hcodes[r].count = 2;
}

// The size is the length of the cross product, twice the area: (0,0,0), (1,0,0), (0,1,0) gives 1.
// In planar mode it is the signed z part, so the reverse order gives -1 and a return of 0, though
// the normal is still written.
int dravik_unit_normal(const dravik_settings *s, const double p0[3], const double p1[3], const double p2[3],
                       double normal[3], double *size)
{
    const vec c = cross(vec{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]},
                        vec{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]});
    const double l = norm(c);
    if (l == 0.0) {
        normal[0] = normal[1] = normal[2] = 0.0;
        *size = 0.0;
        return 0;
    }
    normal[0] = c.x / l;
    normal[1] = c.y / l;
    normal[2] = c.z / l;
    *size = s->planar ? c.z : l;
    return s->planar && c.z <= 0.0 ? 0 : 1;
}

// Leaves the doubled area in surface, or 0 for a triangle that is null or, in planar mode, turned
// over.
int dravik_triangle_normal(dravik_mesh *m, const dravik_settings *s, int32_t t)
{
    dravik_triangle &tri = m->sx[t];
    double p[3][3];
    for (int k = 0; k < 3; ++k) {
        const dravik_vertex &v = m->vx[tri.v[k]];
        p[k][0] = v.x, p[k][1] = v.y, p[k][2] = v.z;
    }
    double size = 0.0;
    const int valid = dravik_unit_normal(s, p[0], p[1], p[2], tri.n, &size);
    tri.surface = valid ? size : 0.0;
    return valid;
}

// Divides the doubled area by the sum of squared edge lengths, so scale cancels: an equilateral
// triangle gives 0.866 / 3 = 0.289 at side 1 and 3.464 / 12 = 0.289 at side 2.
double dravik_quality_of(const dravik_settings *s, const double p0[3], const double p1[3], const double p2[3],
                         double area)
{
    if (area == 0.0) return 0.0;
    const double *p[3] = {p0, p1, p2};
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double *a = p[k], *b = p[(k + 1) % 3];
        const double dz = s->planar ? 0.0 : b[2] - a[2];
        sum += (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + dz * dz;
    }
    return sum > 0.0 ? area / sum : 0.0;
}

// Run once after each dravik_triangle_normal: a second call would take the stored quality for an
// area and divide again. A surface of 0 stays 0.
void dravik_triangle_quality(dravik_mesh *m, const dravik_settings *s, int32_t t)
{
    dravik_triangle &tri = m->sx[t];
    if (tri.surface == 0.0) return;
    double p[3][3];
    for (int k = 0; k < 3; ++k) {
        const dravik_vertex &v = m->vx[tri.v[k]];
        p[k][0] = v.x, p[k][1] = v.y, p[k][2] = v.z;
    }
    tri.surface = dravik_quality_of(s, p[0], p[1], p[2], tri.surface);
}

void dravik_angle_computation(dravik_mesh *m, dravik_settings *s)
{
    const double start = nv_wall_clock_seconds();
    flat_list list;
    // A closed surface has about two triangles per vertex; the extra slot is the unused index 0.
    // The list can still grow beyond this.
    const int64_t capacity = 2 * static_cast<int64_t>(m->nv) + 1;
    if (capacity <= INT32_MAX)
        list.entries = static_cast<flat_entry *>(norvane_malloc(static_cast<size_t>(capacity) * sizeof(flat_entry)));
    if (!list.entries) {
        dravik_log(s, -1.0, "     warning --> not enough memory for %d flat-simplices (%ld bytes)\n",
                   static_cast<int>(capacity - 1), static_cast<long>(capacity * 12));
        return;
    }
    list.capacity = static_cast<int32_t>(capacity);
    dravik_log(s, 0.5, "       %ld bytes allocated for %d flat-simplices\n",
               static_cast<long>(capacity * static_cast<int64_t>(sizeof(flat_entry))), static_cast<int>(capacity - 1));
    int32_t flips = 0;
    if (gather_angles(m, s, &list)) flips = flip_flat_triangles(m, s, &list);
    dravik_log(s, 0.5, "      ----- %8d flips\n", flips);
    m->t_geometry += nv_wall_clock_seconds() - start;
}

// A nonzero from_stored means surface already holds qualities; otherwise it must hold doubled
// areas, which are converted here.
void dravik_quality_computation(dravik_mesh *m, dravik_settings *s, int from_stored)
{
    const double start = nv_wall_clock_seconds();
    int32_t bins[QUALITY_BINS] = {};
    int32_t counted = 0, null_quality = 0, worst = 0;
    double minimum = 1.0, sum = 0.0;
    for (int32_t t = 1; t <= m->ns; ++t) {
        if (!m->sx[t].active) continue;
        if (!from_stored) dravik_triangle_quality(m, s, t);
        const double q = m->sx[t].surface * DRAVIK_QUALITY_SCALE;
        // Null triangles are reported apart and kept out of the minimum, the average and the
        // percentages.
        if (q == 0.0) {
            ++null_quality;
            continue;
        }
        ++counted;
        sum += q;
        if (q < minimum) minimum = q, worst = t;
        const int bin = static_cast<int>(q * QUALITY_BINS);
        // A quality of 0.37 falls in bin 3. Values outside the bins still count in the average.
        if (bin >= 0 && bin < QUALITY_BINS) ++bins[bin];
    }
    dravik_log(s, 0.5, "   ***** quality histogram *****\n");
    if (null_quality) dravik_log(s, 0.5, "     %d null quality\n", null_quality);
    const int32_t *v = m->sx[worst].v;
    dravik_log(s, 0.5, "     quality min     --> %lf  %d   %d %d %d\n", minimum, worst, v[0], v[1], v[2]);
    dravik_log(s, 0.5, "     quality average --> %lf\n", counted ? sum / counted : 0.0);
    for (int k = 0; k < QUALITY_BINS && s->verbosity > 0.5; ++k) {
        dravik_log(s, 0.5, "      %3.1f < Q < %3.1f --> %10d    %6.3f   ", k / 10.0, (k + 1) / 10.0, bins[k],
                   percent(bins[k], counted));
        bar(s, 0.5, bins[k], counted);
    }
    m->t_geometry += nv_wall_clock_seconds() - start;
}
