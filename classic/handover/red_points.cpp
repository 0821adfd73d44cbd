// Red point removal from the hand-over record and the restoration of the
// longest edge size.
//
// The record's triangles are `element_vertices` read three at a time; a
// triangle whose vertices are 0 is deleted, a curve segment or edge tag
// whose first vertex is 0 likewise.  The triangles containing a vertex are
// found through a vertex-to-triangle table made once per imported curve,
// completed by the triangles changed since (each is checked against the
// record), so that a red point costs the size of its neighbourhood.
#include "classic/handover/red_points.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "classic/handover/result_elements.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_r";

constexpr int32_t verb_counts = 10;
constexpr int32_t verb_details = 20;
// A removed point gets the next state, so announce counts it as already done and the removal loop
// passes over it.
constexpr int32_t red_point = 4;          // `pcsori` of a point to remove
constexpr int32_t red_point_removed = 5;  // `pcsori` of a point removed
constexpr int32_t kind_inside_patch = 3;  // vertex tag kind of a point inside a patch
constexpr double no_edge_size = 1e38;     // `edgesizemax` unset
// Slightly below 1, so that rounding does not leave the shortened edge above the limit: for a
// limit of 2 the target length is 1.999998.
constexpr double final_fraction = 0.999999;
constexpr int32_t entry_width = 3;        // integers per work stack entry

bool failed(const tvw *w) { return w->err.status != 0; }
bool details(const tvw *w) { return w->env.verb >= verb_details; }

// ---- growable integer arrays (suite allocation) ----

struct int_array {
    // There is no destructor: whoever holds the array must call release. The size may be reset to
    // 0 to reuse the memory, as query does.
    int32_t *data = nullptr;
    int64_t size = 0;
    int64_t capacity = 0;

    bool push(int32_t v)
    {
        if (size == capacity) {
            // Doubles the room from 64 to 128 to 256 and so on. If the reallocation fails, the old
            // block and its contents stay in place and release can still free them.
            const int64_t c = capacity > 0 ? 2 * capacity : 64;
            auto *d = static_cast<int32_t *>(norvane_realloc(data, static_cast<size_t>(c) * sizeof(int32_t)));
            if (!d) return false;
            data = d;
            capacity = c;
        }
        data[size++] = v;
        return true;
    }
    void release()
    {
        norvane_free(data);
        data = nullptr;
        size = capacity = 0;
    }
};

// Items of `width` vertices, item i (from 0) at data[stride i].
struct item_view {
    // The pointer is borrowed, and the count is a copy. Views are therefore made afresh for each
    // call, as compaction changes the counts.
    const int32_t *data;
    int32_t count;
    int stride;
    // The width can be less than the stride: an edge tag takes three integers, but only the first
    // two are vertices, and the CAD edge number must not be matched as one.
    int width;
    bool has(int32_t i, int32_t x) const
    {
        for (int k = 0; k < width; ++k)
            if (data[static_cast<int64_t>(stride) * i + k] == x) return true;
        return false;
    }
};

// The items at each vertex when the table was made (CSR over the vertices
// 1..nodes), completed by a chain per vertex of the items changed since
// (each item is chained to the vertices it holds after its change): a query
// checks every candidate against the data, so the answer is exact.
struct vertex_index {
    // The items recorded for vertex x are items[start[x]] up to, but not including, items[start[x
    // + 1]].
    int32_t *start = nullptr;
    int32_t *items = nullptr;
    int32_t *chain = nullptr;  // per vertex, the last chain node (1-based), 0 none
    int32_t nodes = 0;
    int_array chain_item;
    int_array chain_next;

    // Fills the table with a counting sort in two passes over the data. It releases the old
    // contents first, so the same object can be built again for each imported curve. If it fails,
    // whatever was allocated stays until release.
    bool build(tvw *w, int32_t n, const item_view &v)
    {
        release();
        nodes = n;
        // Two entries more than there are vertices, because start[n + 1] is used and the indices
        // begin at 1.
        start = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n) + 2, sizeof(int32_t)));
        chain = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n) + 2, sizeof(int32_t)));
        const int64_t slots = static_cast<int64_t>(v.width) * (v.count > 0 ? v.count : 1);
        items = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(slots) * sizeof(int32_t)));
        if (!start || !items || !chain) {
            tvw_set_malloc_error(w, source_file, __LINE__, "remove_redpts: vertex table", slots);
            return false;
        }
        for (int32_t i = 0; i < v.count; ++i)
            for (int k = 0; k < v.width; ++k) {
                const int32_t x = v.data[static_cast<int64_t>(v.stride) * i + k];
                // The count for x goes one place higher, so that the running sum turns it into the
                // start of x + 1. Vertex 0, which marks deleted items, is left out. Items (1,2)
                // and (2,3) give 1, 2, 1 at places 2 to 4, and the sum makes the starts 0, 1, 3,
                // 4.
                if (x >= 1 && x <= n) ++start[x + 1];
            }
        for (int32_t x = 1; x <= n; ++x) start[x + 1] += start[x];
        for (int32_t i = 0; i < v.count; ++i)
            for (int k = 0; k < v.width; ++k) {
                const int32_t x = v.data[static_cast<int64_t>(v.stride) * i + k];
                // Uses start[x] as the writing position, so after this loop it holds the end of
                // x's range.
                if (x >= 1 && x <= n) items[start[x]++] = i;
            }
        // Each end is the start of the next vertex, so moving the values up by one restores the
        // starts: 1, 3, 4 becomes 0, 1, 3 in the example above. It runs downwards because going
        // upwards would copy one value over all the others.
        for (int32_t x = n; x >= 1; --x) start[x] = start[x - 1];
        start[1] = 0;
        return true;
    }

    // Item i has just changed: chained to the vertices it holds now.
    bool touch(tvw *w, const item_view &v, int32_t i)
    {
        // Must be called after the data was changed, since it reads the new vertices. The old
        // records of the item stay, and query drops them when they no longer match. A deleted item
        // holds only zeros and is chained nowhere.
        for (int k = 0; k < v.width; ++k) {
            const int32_t x = v.data[static_cast<int64_t>(v.stride) * i + k];
            if (x < 1 || x > nodes) continue;
            // The new node links to the previous head of x's chain, read before the line below
            // replaces it.
            if (!chain_item.push(i) || !chain_next.push(chain[x])) {
                tvw_set_malloc_error(w, source_file, __LINE__, "remove_redpts: changed items", chain_item.size + 1);
                return false;
            }
            // Node numbers count from 1, so the size after the push is the number of the new node
            // and 0 can end a chain.
            chain[x] = static_cast<int32_t>(chain_item.size);
        }
        return true;
    }

    // The items holding x now, ascending, into `found`.
    bool query(tvw *w, const item_view &v, int32_t x, int_array &found) const
    {
        // The array is reused, so an earlier answer held in `found` is lost. A vertex out of range
        // gives an empty answer and success.
        found.size = 0;
        if (x < 1 || x > nodes) return true;
        bool ok = true;
        // The table may name items that have changed since it was built, so each is checked
        // against the present data before it is taken.
        for (int32_t k = start[x]; k < start[x + 1] && ok; ++k)
            if (v.has(items[k], x)) ok = found.push(items[k]);
        for (int32_t c = chain[x]; c != 0 && ok; c = chain_next.data[c - 1])
            if (v.has(chain_item.data[c - 1], x)) ok = found.push(chain_item.data[c - 1]);
        if (!ok) {
            tvw_set_malloc_error(w, source_file, __LINE__, "remove_redpts: items at a vertex", found.size + 1);
            return false;
        }
        // An item can be in the table and several times in the chain, so duplicates are removed.
        // The ascending order matters to the callers that merge two answers or take the first
        // match.
        std::sort(found.data, found.data + found.size);
        found.size = std::unique(found.data, found.data + found.size) - found.data;
        return true;
    }

    // Leaves an empty table behind, so calling it again, or on one never built, is harmless.
    void release()
    {
        norvane_free(start);
        norvane_free(items);
        norvane_free(chain);
        start = items = chain = nullptr;
        chain_item.release();
        chain_next.release();
    }
};

// ---- the state of one removal ----

struct redpts {
    tvw *w = nullptr;
    lumora *r = nullptr;
    // Kept apart from the record's own count because the triangle view needs it; compact_triangles
    // updates both.
    int32_t triangles = 0;  // triangles of the record (deleted ones included) until compaction
    // vertex tables of the triangles, the curve segments and the edge tags,
    // made once per imported curve
    vertex_index triangle_ix;
    vertex_index segment_ix;
    vertex_index tag_ix;
    // Overwritten by each call of triangles_at, so an answer needed beyond the next call has to be
    // copied.
    int_array found;        // the answer of triangles_at
    int_array found_edges;  // segments or edge tags at a vertex
    // incidence list: the workspace stack, (triangle, patch or flag) entries
    int32_t *list = nullptr;
    // The list lies in the workspace stack and is not owned here: count is the number of entries,
    // not of integers.
    int32_t count = 0;
    int32_t capacity = 0;

    // Triangles are numbered from 1 in this state, while the items of the vertex tables start at
    // 0.
    int32_t *tri(int32_t t) { return r->element_vertices + 3 * static_cast<int64_t>(t - 1); }
    item_view triangles_view() const { return {r->element_vertices, triangles, 3, 3}; }
    item_view segments_view() const { return {r->edge_vertices, r->number_of_edges, 2, 2}; }
    // Without edge tags the view is empty, so tables can be built and queried without special
    // cases.
    item_view tags_view() const { return {r->EdgesTags, r->EdgesTags ? r->number_of_edge_tags : 0, 3, 2}; }
};

bool push_entry(redpts &s, int32_t a, int32_t b)
{
    // The last entry of the stack is never filled: with a capacity of 100 the list takes 99
    // entries.
    if (s.count >= s.capacity - 1) {
        tvw_set_error(s.w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", s.count);
        return false;
    }
    s.list[entry_width * s.count] = a;
    s.list[entry_width * s.count + 1] = b;
    s.list[entry_width * s.count + 2] = 0;
    ++s.count;
    return true;
}

// Compaction renumbers triangles, segments and tags, so the tables must be made again before the
// next imported curve is handled.
bool make_tables(redpts &s)
{
    const int32_t n = s.r->number_of_nodes;
    return s.triangle_ix.build(s.w, n, s.triangles_view()) && s.segment_ix.build(s.w, n, s.segments_view()) &&
           s.tag_ix.build(s.w, n, s.tags_view());
}

// Must follow each change of a triangle that stays in the record, otherwise triangles_at would
// miss it at its new vertices. It turns the number from 1 into the item from 0.
bool changed(redpts &s, int32_t t) { return s.triangle_ix.touch(s.w, s.triangles_view(), t - 1); }

int position_in(const int32_t *v, int32_t x)
{
    for (int k = 0; k < 3; ++k)
        if (v[k] == x) return k;
    return -1;
}

// The triangles that contain x now, ascending, into s.found.
bool triangles_at(redpts &s, int32_t x)
{
    if (!s.triangle_ix.query(s.w, s.triangles_view(), x, s.found)) return false;
    // Query answers with items from 0; adding 1 gives triangle numbers.
    for (int64_t k = 0; k < s.found.size; ++k) ++s.found.data[k];
    return true;
}

// The patch whose range of element positions holds triangle t.
int32_t patch_of(const lumora *r, int32_t t)
{
    // Finds the first patch start beyond the triangle's position; its index from 0 is the patch
    // number from 1. With starts 0, 12, 30, triangle 5 is at position 12 and the search gives 2.
    // An empty patch shares its start with the next one and is passed over.
    const int32_t pos = 3 * (t - 1);
    const int32_t *p = r->element_patchindices;
    const int32_t *end = std::upper_bound(p, p + r->number_of_patches, pos);
    return static_cast<int32_t>(end - p);
}

// ---- curve ends ----

// The first global curve (1-based) whose first segment is (R, o) or whose
// last segment is (o, R); 0 when there is none.
int32_t curve_with_end(redpts &s, int32_t R, int32_t o)
{
    const lumora *r = s.r;
    if (!s.segment_ix.query(s.w, s.segments_view(), R, s.found_edges)) return 0;
    const int32_t *ends = r->edge_indices;
    for (int64_t k = 0; k < s.found_edges.size; ++k) {
        const int32_t e = s.found_edges.data[k];
        // The same search on the curve starts: the result is the curve c, from 1, whose segments
        // run from ends[c - 1] to ends[c] - 1.
        const int32_t c = static_cast<int32_t>(std::upper_bound(ends, ends + r->number_of_curves + 1, e) - ends);
        if (c < 1 || c > r->number_of_curves) continue;
        const int32_t *v = r->edge_vertices + 2 * e;
        // The direction counts: R must be the first vertex of the first segment or the second
        // vertex of the last one. A segment in the middle of a curve does not match.
        if ((e == ends[c - 1] && v[0] == R && v[1] == o) || (e == ends[c] - 1 && v[0] == o && v[1] == R)) return c;
    }
    return 0;
}

// Looks up the first use of the global curve in a patch and reads the flag there; further uses are
// not compared. Anything out of range or missing counts as not a cycle.
bool curve_is_cycle(const tvw *w, int32_t c)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!g.curv_head || !g.curv_list || c < 1 || c > g.ncglo) return false;
    const int32_t k = g.curv_head[c];
    if (k == 0) return false;
    const int32_t is = g.curv_list[3 * (k - 1) + 1], ic = g.curv_list[3 * (k - 1) + 2];
    if (is < 1 || is > g.ns || !g.TSMO || ic < 1 || ic > g.TSMO[is].nc) return false;
    return g.TSMO[is].TC[ic].cycle != 0;
}

// ---- the triangle operations ----

double len2(const lumora *r, int32_t a, int32_t b)
{
    // Squared length, so comparisons need no root.
    const double *p = r->node_xyz + 3 * static_cast<int64_t>(a - 1), *q = r->node_xyz + 3 * static_cast<int64_t>(b - 1);
    double d = 0.0;
    for (int c = 0; c < 3; ++c) d += (p[c] - q[c]) * (p[c] - q[c]);
    return d;
}

// The swap of edge (a, b) shared by t1 = (a, b, c1) and t2 = (b, a, c2):
// t1 becomes (a, c2, c1) and t2 (b, c1, c2), each corner keeping the normal
// number its vertex had.
void swap_triangles(lumora *r, int32_t t1, int32_t t2, int32_t a, int32_t b, int32_t c1, int32_t c2)
{
    int32_t *v1 = r->element_vertices + 3 * static_cast<int64_t>(t1 - 1);
    int32_t *v2 = r->element_vertices + 3 * static_cast<int64_t>(t2 - 1);
    int32_t *n1 = r->element_normals ? r->element_normals + 3 * static_cast<int64_t>(t1 - 1) : nullptr;
    int32_t *n2 = r->element_normals ? r->element_normals + 3 * static_cast<int64_t>(t2 - 1) : nullptr;
    // The normal numbers are worked out before the vertices are overwritten, because `at` finds a
    // corner by its old vertex.
    if (n1 && n2) {
        auto at = [](const int32_t *v, const int32_t *n, int32_t x) {
            for (int k = 0; k < 3; ++k)
                if (v[k] == x) return n[k];
            return 0;
        };
        // c1's normal comes from t1 and c2's from t2, and each is then used in both triangles; a
        // keeps the number it had in t1 and b the one it had in t2.
        const int32_t na = at(v1, n1, a), nc1 = at(v1, n1, c1), nb = at(v2, n2, b), nc2 = at(v2, n2, c2);
        n1[0] = na, n1[1] = nc2, n1[2] = nc1;
        n2[0] = nb, n2[1] = nc1, n2[2] = nc2;
    }
    // With a = 1, b = 2, c1 = 3 and c2 = 4, the triangles (1,2,3) and (2,1,4) become (1,4,3) and
    // (2,3,4). The new common edge runs in opposite directions in the two, so the orientation is
    // kept.
    v1[0] = a, v1[1] = c2, v1[2] = c1;
    v2[0] = b, v2[1] = c1, v2[2] = c2;
}

// Tells whether edge j of list entry i can be taken away from R. It must touch R and must not be
// the end segment of a curve at R, as those edges are needed by read_fan later.
int redpt_edge_removable(redpts &s, int32_t i, int32_t j, int32_t R)
{
    const int32_t *v = s.tri(s.list[entry_width * i]);
    const int32_t a = v[j], b = v[(j + 1) % 3];
    if (a != R && b != R) return 0;
    const int32_t o = a == R ? b : a;
    return curve_with_end(s, R, o) != 0 ? 0 : 1;
}

// Swaps edge j of entry i with a neighbour from the list. Returns 1 after a swap, and 0 when there
// is no neighbour, when a new triangle would be invalid, or on failure, so callers also check the
// error status.
int redpt_swap(redpts &s, int32_t i, int32_t j)
{
    const int32_t t1 = s.list[entry_width * i];
    int32_t *v1 = s.tri(t1);
    const int32_t a = v1[j], b = v1[(j + 1) % 3], c1 = v1[(j + 2) % 3];
    // Only later entries are searched; as the callers try the entries in ascending order, a pair
    // is met at its first member.
    for (int32_t e = i + 1; e < s.count; ++e) {
        const int32_t t2 = s.list[entry_width * e];
        int32_t *v2 = s.tri(t2);
        for (int k = 0; k < 3; ++k) {
            // The neighbour must run the edge from b to a, the opposite direction, which
            // swap_triangles requires.
            if (v2[k] != b || v2[(k + 1) % 3] != a) continue;
            const int32_t c2 = v2[(k + 2) % 3];
            // Both new triangles are checked before anything is written, so a refused swap changes
            // nothing.
            if (!triangle_valid(s.r, a, c2, c1) || !triangle_valid(s.r, b, c1, c2)) return 0;
            swap_triangles(s.r, t1, t2, a, b, c1, c2);
            // Both triangles stay in the list, even if one of them no longer holds R. Later steps
            // test for R before they use an entry.
            return changed(s, t1) && changed(s, t2) ? 1 : 0;
        }
    }
    return 0;
}

// Merges the vertex o at the other end of the edge into R, used when no swap works. It returns 1
// with a new incidence list. On 0 nothing was merged, but swaps made in step 1 remain in the
// record.
int redpt_collapse_neighbour(redpts &s, int32_t i, int32_t j, int32_t R)
{
    const int32_t *v = s.tri(s.list[entry_width * i]);
    const int32_t o = v[j] == R ? v[(j + 1) % 3] : v[j];
    // Entries from here on are temporary and lie above the incidence list, which stays intact in
    // case the merge is refused.
    const int32_t kept = s.count;
    // 1. swaps of the edges from o to vertices other than R
    if (!triangles_at(s, o)) return 0;
    for (int64_t k = 0; k < s.found.size; ++k)
        if (!push_entry(s, s.found.data[k], 0)) return 0;
    for (int32_t e = kept; e < s.count && !failed(s.w); ++e)
        for (int32_t p = 0; p < 3; ++p) {
            // Read again for each position, because a swap rewrites the vertices of this triangle.
            const int32_t *t = s.tri(s.list[entry_width * e]);
            const int32_t x = t[p], y = t[(p + 1) % 3];
            if ((x == o && y != R) || (y == o && x != R)) redpt_swap(s, e, p);
        }
    s.count = kept;
    if (failed(s.w)) return 0;
    // 2. the triangles at R or o in triangle order, flagged 1, or 0 when they
    // hold both
    if (!triangles_at(s, R)) return 0;
    // The triangles at R are moved to the second buffer, since asking for those at o overwrites
    // s.found.
    s.found_edges.size = 0;
    for (int64_t k = 0; k < s.found.size; ++k)
        if (!s.found_edges.push(s.found.data[k])) {
            tvw_set_malloc_error(s.w, source_file, __LINE__, "remove_redpts: triangles at a vertex", s.found.size);
            return 0;
        }
    if (!triangles_at(s, o)) return 0;
    // Merges two ascending lists, so a triangle at both R and o is taken once: 3, 7, 9 at R and 7,
    // 8 at o give 3, 7, 8, 9, with 7 flagged 0.
    for (int64_t a = 0, b = 0; a < s.found_edges.size || b < s.found.size;) {
        const bool from_R = b >= s.found.size || (a < s.found_edges.size && s.found_edges.data[a] <= s.found.data[b]);
        const int32_t t = from_R ? s.found_edges.data[a] : s.found.data[b];
        if (from_R) {
            ++a;
            if (b < s.found.size && s.found.data[b] == t) ++b;
        } else {
            ++b;
        }
        const int32_t *v = s.tri(t);
        if (!push_entry(s, t, position_in(v, R) >= 0 && position_in(v, o) >= 0 ? 0 : 1)) return 0;
    }
    // A trial run: each triangle that holds o but not R is tested with R in its place. All must
    // pass before the first one is changed.
    for (int32_t e = kept; e < s.count; ++e) {
        const int32_t *t = s.tri(s.list[entry_width * e]);
        if (s.list[entry_width * e + 1] != 1 || position_in(t, R) >= 0) continue;
        int32_t u[3] = {t[0], t[1], t[2]};
        u[position_in(t, o)] = R;
        if (!triangle_valid(s.r, u[0], u[1], u[2])) {
            s.count = kept;
            return 0;
        }
    }
    // 3. o becomes R; the triangles holding both go; the others are the new list
    int32_t n = 0;
    // The new list is written from the start of the stack over the old one. n never passes e, so
    // no entry is overwritten before it has been read.
    for (int32_t e = kept; e < s.count; ++e) {
        const int32_t t = s.list[entry_width * e];
        int32_t *u = s.tri(t);
        if (s.list[entry_width * e + 1] == 0) {
            // A deleted triangle needs no call of changed, as the check against the record already
            // drops it from every answer.
            u[0] = u[1] = u[2] = 0;
            continue;
        }
        const int p = position_in(u, o);
        if (p >= 0) u[p] = R;
        if (!changed(s, t)) return 0;
        s.list[entry_width * n] = t;
        s.list[entry_width * n + 1] = s.list[entry_width * e + 1];
        ++n;
    }
    s.count = n;
    return 1;
}

// ---- the steps of one red point ----

bool list_incidence(redpts &s, int32_t R)
{
    // Starts the list afresh, with one entry per triangle at R in ascending order.
    s.count = 0;
    if (!triangles_at(s, R)) return false;
    for (int64_t k = 0; k < s.found.size; ++k)
        if (!push_entry(s, s.found.data[k], patch_of(s.r, s.found.data[k]))) return false;
    return true;
}

// false when the red point stays (reported as case 1) or on failure.
bool swap_away(redpts &s, int32_t R)
{
    // Limits the loop in case swaps and merges never settle: with 6 triangles at R there are at
    // most 56 rounds.
    const int32_t max_rounds = 4 * (s.count + 8);  // each round removes an edge from R or a vertex
    for (int32_t round = 0; round < max_rounds; ++round) {
        bool removable = false, swapped = false;
        for (int32_t i = 0; i < s.count; ++i)
            for (int32_t j = 0; j < 3; ++j) {
                if (!redpt_edge_removable(s, i, j, R)) continue;
                removable = true;
                if (redpt_swap(s, i, j)) swapped = true;
                if (failed(s.w)) return false;
            }
        // After a swap the edges at R are different, so all of them are looked at again before a
        // merge is considered.
        if (swapped) continue;
        // Only the edges on curve ends are left at R, which is the state read_fan expects.
        if (!removable) return true;
        bool collapsed = false;
        // Stops at the first merge that works, because it has replaced the list being walked.
        for (int32_t i = 0; i < s.count && !collapsed; ++i)
            for (int32_t j = 0; j < 3 && !collapsed; ++j)
                if (redpt_edge_removable(s, i, j, R)) collapsed = redpt_collapse_neighbour(s, i, j, R) != 0;
        if (failed(s.w)) return false;
        // Neither a swap nor a merge was possible, and another round would find the same state.
        if (!collapsed) break;
    }
    tvw_sendf(s.w, 0, "remove_redpts: red point %d has NOT been removed - case 1\n", R);
    return false;
}

struct fan {
    int32_t n = 0;          // triangles at R
    int32_t ring[4] = {};   // the vertices around R
    int32_t ring_size = 0;
    // Sorted, so B0 is the lower vertex number. R is merged into B1, and its segment from B0 then
    // ends at B1.
    int32_t B0 = 0, B1 = 0; // line neighbours
    int32_t A[2] = {};      // cycle neighbours
    int32_t normal_of_A[2] = {};
};

// Checks that the triangles left around R have one of the two expected shapes and sorts the
// vertices around it by the kind of curve leading to them. It changes nothing in the record, so a
// refusal here leaves the triangles as swap_away made them.
bool read_fan(redpts &s, int32_t R, fan &f)
{
    constexpr int32_t ring_max = 16;  // two per triangle, at most five triangles read
    int32_t ring[ring_max];
    int32_t m = 0;
    for (int32_t i = 0; i < s.count; ++i) {
        const int32_t *t = s.tri(s.list[entry_width * i]);
        const int p = position_in(t, R);
        // Triangles swapped away from R are still in the list and are passed over.
        if (p < 0) continue;
        // The count reaches 5 before the loop ends, so too many triangles are refused below as
        // case 2.
        if (++f.n > 4 || m + 2 > ring_max) break;
        ring[m++] = t[(p + 1) % 3];
        ring[m++] = t[(p + 2) % 3];
    }
    if (f.n != 2 && f.n != 4) {
        tvw_sendf(s.w, 0, "remove_redpts: red point %d has NOT been removed - case 2\n", R);
        return false;
    }
    std::sort(ring, ring + m);
    m = static_cast<int32_t>(std::unique(ring, ring + m) - ring);
    // Two triangles sharing an edge have 3 different vertices around R, while four that close
    // around it have 4. Triangles (R,5,8) and (R,8,9) give 5, 8, 8, 9, and so 5, 8, 9.
    if (m != (f.n == 2 ? 3 : 4)) {
        tvw_sendf(s.w, 0, "remove_redpts: red point %d has NOT been removed - case 3\n", R);
        return false;
    }
    int32_t lines[4], cycles[4], nl = 0, nc = 0;
    for (int32_t k = 0; k < m; ++k) {
        const int32_t c = curve_with_end(s, R, ring[k]);
        if (failed(s.w)) return false;
        if (c == 0) {
            tvw_sendf(s.w, 0, "remove_redpts: red point %d has NOT been removed - case 4\n", R);
            // Goes on so that every such vertex is reported. The point is then refused as case 5,
            // since lines and cycles together fall short of the number of vertices.
            continue;
        }
        if (curve_is_cycle(s.w, c))
            cycles[nc++] = ring[k];
        else
            lines[nl++] = ring[k];
    }
    // There must be exactly two line neighbours, plus one cycle neighbour for two triangles or two
    // for four.
    if (nl != 2 || nc != (f.n == 2 ? 1 : 2)) {
        tvw_sendf(s.w, 0, "remove_redpts: warning, red point %d has NOT been removed - case 5\n", R);
        return false;
    }
    f.B0 = lines[0], f.B1 = lines[1];  // the ring is sorted
    f.A[0] = cycles[0], f.A[1] = nc > 1 ? cycles[1] : 0;
    return true;
}

// The normal number at the corner of B1 in the triangle of R, A and B1.
bool fan_normals(redpts &s, int32_t R, fan &f)
{
    // These numbers must be read before the collapse, which deletes the triangles they come from.
    // On each side the triangle holding B0 will get B1 as a vertex and takes this normal for that
    // corner.
    for (int a = 0; a < (f.n == 2 ? 1 : 2); ++a) {
        int32_t found = 0;
        for (int32_t i = 0; i < s.count; ++i) {
            const int32_t t = s.list[entry_width * i];
            const int32_t *v = s.tri(t);
            if (position_in(v, R) < 0 || position_in(v, f.A[a]) < 0) continue;
            const int p = position_in(v, f.B1);
            if (p < 0) continue;
            if (++found == 1) f.normal_of_A[a] = s.r->element_normals[3 * (t - 1) + p];
        }
        // Exactly one triangle must hold R, B1 and this cycle neighbour, otherwise the choice of
        // the normal would not be clear.
        if (found != 1) {
            tvw_sendf(s.w, 0, "remove_redpts: warning, red point %d has NOT been removed - case 6\n", R);
            return false;
        }
    }
    return true;
}

// Takes R out by moving it onto B1 in triangles, segments and edge tags. With B0 = 5, B1 = 9 and
// cycle neighbour 8, (R,5,8) becomes (9,5,8) and (R,8,9) is deleted. All the checks come earlier;
// from here on the record changes and is not restored if a step fails.
bool collapse_onto_B1(redpts &s, int32_t R, const fan &f)
{
    lumora *r = s.r;
    for (int32_t i = 0; i < s.count; ++i) {
        const int32_t t = s.list[entry_width * i];
        int32_t *v = s.tri(t);
        const int p = position_in(v, R);
        if (p < 0) continue;
        int a = -1;
        for (int k = 0; k < (f.n == 2 ? 1 : 2); ++k)
            if (position_in(v, f.A[k]) >= 0) a = k;
        if (a < 0) continue;
        if (position_in(v, f.B0) >= 0) {
            v[p] = f.B1;
            r->element_normals[3 * (t - 1) + p] = f.normal_of_A[a];
        } else if (position_in(v, f.B1) >= 0) {
            v[0] = v[1] = v[2] = 0;
        }
        if (!changed(s, t)) return false;
    }
    // The triangles are finished, so only segments are looked for here, those that still name R.
    if (!s.segment_ix.query(s.w, s.segments_view(), R, s.found_edges)) return false;
    for (int64_t k = 0; k < s.found_edges.size; ++k) {
        const int32_t e = s.found_edges.data[k];
        int32_t *v = r->edge_vertices + 2 * e;
        const int32_t other = v[0] == R ? v[1] : v[0];
        // The segment between B0 and R is stretched to B1. The others at R, to B1 and to the cycle
        // neighbours, are marked deleted by zeros.
        if (other == f.B0)
            v[v[0] == R ? 0 : 1] = f.B1;
        else
            v[0] = v[1] = 0;
        // Makes the stretched segment known at B1, so curve_with_end finds it if B1 is a red point
        // handled later.
        if (!s.segment_ix.touch(s.w, s.segments_view(), e)) return false;
    }
    if (!s.tag_ix.query(s.w, s.tags_view(), R, s.found_edges)) return false;
    for (int64_t k = 0; k < s.found_edges.size; ++k) {
        const int32_t e = s.found_edges.data[k];
        // The same treatment as for the segments. The third integer, the CAD edge, is left alone
        // so the stretched tag keeps its edge.
        int32_t *v = r->EdgesTags + 3 * e;
        const int32_t other = v[0] == R ? v[1] : v[0];
        if (other == f.B0)
            v[v[0] == R ? 0 : 1] = f.B1;
        else
            v[0] = v[1] = 0;
        if (!s.tag_ix.touch(s.w, s.tags_view(), e)) return false;
    }
    return true;
}

// Removes one red point; true when it went.
bool remove_one(redpts &s, int32_t R)
{
    // The steps depend on this order: list the triangles, reduce them to the curve edges, read the
    // shape, save the normals, then collapse. False can mean that the point stays or that an error
    // occurred, so the caller checks the status.
    if (!list_incidence(s, R) || !swap_away(s, R)) return false;
    fan f;
    if (!read_fan(s, R, f) || !fan_normals(s, R, f) || !collapse_onto_B1(s, R, f)) return false;
    if (details(s.w)) tvw_sendf(s.w, 0, "remove_redpts: red point %d has been successfully removed\n", R);
    return true;
}

// ---- compaction ----

void compact_triangles(redpts &s)
{
    // Closes the gaps left by deleted triangles, in place and in order. Vertices are not
    // renumbered: a removed red point keeps its place in node_xyz.
    lumora *r = s.r;
    int32_t kept = 0, dropped = 0;
    for (int32_t is = 0; is < r->number_of_patches; ++is) {
        // Both bounds are read before this patch's start is overwritten, and the next start still
        // has its old value. Starts 0 and 12 give the triangles 1 to 4.
        const int32_t first = r->element_patchindices[is] / 3 + 1, last = r->element_patchindices[is + 1] / 3;
        r->element_patchindices[is] = 3 * kept;
        for (int32_t t = first; t <= last; ++t) {
            const int32_t *v = s.tri(t);
            if (v[0] == 0) {
                ++dropped;
                continue;
            }
            // kept is never ahead of the triangle being read, so copying downwards loses nothing.
            // Normal numbers and references move with the vertices to stay in step.
            for (int k = 0; k < 3; ++k) {
                r->element_vertices[3 * kept + k] = v[k];
                r->element_normals[3 * kept + k] = r->element_normals[3 * (t - 1) + k];
            }
            r->element_references[kept] = r->element_references[t - 1];
            ++kept;
        }
    }
    r->element_patchindices[r->number_of_patches] = 3 * kept;
    // Every remaining element is a triangle, so the starts are simply multiples of 3.
    for (int32_t e = 0; e <= kept; ++e) r->element_indices[e] = 3 * e;
    r->number_of_elements = kept;
    r->number_of_element_normals = 3 * kept;
    r->number_of_element_vertices -= 3 * dropped;
    // The mesh statistics are brought in line with the record, as tavor_to_lumora_elements takes
    // its counts from them.
    s.w->mesh_statistics.number_of_triangles = kept;
    s.w->mesh_statistics.number_of_elements = kept;
    s.triangles = kept;
}

// Closes the gaps among segments and edge tags in the same way. The curve count does not change: a
// curve that lost all its segments remains with equal start and end.
void compact_segments(lumora *r)
{
    int32_t kept = 0;
    for (int32_t c = 1; c <= r->number_of_curves; ++c) {
        // Read before the next line replaces the start; the end of this curve is still the old
        // start of the following one.
        const int32_t first = r->edge_indices[c - 1], last = r->edge_indices[c];
        r->edge_indices[c - 1] = kept;
        for (int32_t e = first; e < last; ++e) {
            if (r->edge_vertices[2 * e] == 0) continue;
            r->edge_vertices[2 * kept] = r->edge_vertices[2 * e];
            r->edge_vertices[2 * kept + 1] = r->edge_vertices[2 * e + 1];
            r->edge_references[kept] = r->edge_references[e];
            ++kept;
        }
    }
    r->edge_indices[r->number_of_curves] = kept;
    r->number_of_edges = kept;
    int32_t tags = 0;
    for (int32_t e = 0; e < r->number_of_edge_tags; ++e) {
        if (r->EdgesTags[3 * e] == 0) continue;
        for (int k = 0; k < 3; ++k) r->EdgesTags[3 * tags + k] = r->EdgesTags[3 * e + k];
        ++tags;
    }
    r->number_of_edge_tags = tags;
}

// The vertex of point k of imported curve ti.
int32_t red_vertex(const tvw *w, const tsmo_import &ti, int32_t k)
{
    // The point is an end of a patch curve: pcs 0 selects the first end, any other value the
    // second. Indices out of range give 0, which remove_redpts passes over.
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t is = ti.is[k], ic = ti.ic[k];
    if (!g.TSMO || is < 1 || is > g.ns || ic < 1 || ic > g.TSMO[is].nc) return 0;
    const tsmo_curve &c = g.TSMO[is].TC[ic];
    return ti.pcs[k] == 0 ? c.refp1 : c.refp2;
}

// Reports and counts the red points. False means there is nothing to do, and remove_redpts then
// returns at once, without restoring edge sizes or freeing the imported curves.
bool announce(tvw *w, int32_t *to_remove)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const bool talk = w->env.verb >= verb_counts;
    if (talk) tvw_send(w, 0, "\nremove_redpts\n");
    if (!g.TI) {
        if (talk) tvw_send(w, 0, "remove_redpts: TI = NULL (no action)\n");
        return false;
    }
    if (talk) tvw_sendf(w, 0, "remove_redpts: %d imported curves\n", g.nti);
    if (g.nti <= 0) return false;
    int32_t red = 0, done = 0;
    for (int32_t i = 1; i <= g.nti; ++i)
        for (int32_t k = 1; k <= g.TI[i].count && g.TI[i].pcsori; ++k) {
            red += g.TI[i].pcsori[k] == red_point ? 1 : 0;
            done += g.TI[i].pcsori[k] == red_point_removed ? 1 : 0;
        }
    if (talk) tvw_sendf(w, 0, "remove_redpts: %d red points will be removed (%d red points already done)\n", red, done);
    *to_remove = red;
    return red > 0;
}

// The contents of each curve are freed before the array that holds them. The null pointer makes a
// later call of remove_redpts end with "no action".
void forget_imported_curves(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t i = 1; i <= g.nti; ++i) ti_free(&g.TI[i]);
    norvane_free(g.TI);
    g.TI = nullptr;
    g.nti = 0;
}

// Both stacks are demanded at once: the removal needs the integers only, but restore_edgesizemax
// also keeps its lengths in stack2_a.
bool have_work_stack(tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (g.stack2_ijk && g.stack2_a && g.jmax_stack > 0) return true;
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", 0);
    return false;
}

// ---- restore_edgesizemax ----

struct long_edges {
    tvw *w = nullptr;
    lumora *r = nullptr;
    // Both list and length2 lie in the workspace stacks, so release leaves them alone. An entry
    // names a directed edge by its triangle and the position 0 to 2 where it starts.
    int32_t *list = nullptr;  // (triangle, position) entries
    // Zero means that the entry has been handled; swap_long_edge sets it back to a length when the
    // new edge is still too long.
    double *length2 = nullptr;
    int32_t count = 0;
    // max-heap of (length2, entry) with stale entries skipped
    double *heap_len = nullptr;
    int32_t *heap_entry = nullptr;
    int64_t heap_size = 0;
    int64_t heap_capacity = 0;
    // the triangles at each vertex and the entries of each triangle
    vertex_index triangle_ix;
    vertex_index entry_ix;
    int_array found_triangles;
    int_array found_entries;
    int_array moved;

    int32_t *tri(int32_t t) { return r->element_vertices + 3 * static_cast<int64_t>(t - 1); }
    int32_t t_of(int32_t e) const { return list[entry_width * e]; }
    int32_t j_of(int32_t e) const { return list[entry_width * e + 1]; }
    item_view triangles_view() const { return {r->element_vertices, r->number_of_elements, 3, 3}; }
    // Here the "vertex" of an item is the triangle number, so the same table type answers which
    // entries belong to a triangle.
    item_view entries_view() const { return {list, count, entry_width, 1}; }
    void set_entry(int32_t e, int32_t t, int32_t j)
    {
        list[entry_width * e] = t;
        list[entry_width * e + 1] = j;
    }
    void release()
    {
        norvane_free(heap_len);
        norvane_free(heap_entry);
        heap_len = nullptr;
        heap_entry = nullptr;
        triangle_ix.release();
        entry_ix.release();
        found_triangles.release();
        found_entries.release();
        moved.release();
    }
};

// Of equal lengths the lower entry comes first, so the order of the swaps does not depend on how
// the heap is arranged.
bool before(const long_edges &h, int64_t x, int64_t y)  // x comes out of the heap first
{
    return h.heap_len[x] > h.heap_len[y] || (h.heap_len[x] == h.heap_len[y] && h.heap_entry[x] < h.heap_entry[y]);
}

void heap_swap(long_edges &h, int64_t x, int64_t y)
{
    std::swap(h.heap_len[x], h.heap_len[y]);
    std::swap(h.heap_entry[x], h.heap_entry[y]);
}

// Adds a copy of the entry's present length, so length2[e] must be set before the call.
bool heap_push(long_edges &h, int32_t e)
{
    if (h.heap_size == h.heap_capacity) {
        const int64_t c = h.heap_capacity > 0 ? 2 * h.heap_capacity : 64;
        auto *l = static_cast<double *>(norvane_realloc(h.heap_len, static_cast<size_t>(c) * sizeof(double)));
        // Stored at once, since the old block is gone even if the second reallocation fails. The
        // capacity is raised only when both arrays have grown.
        if (l) h.heap_len = l;
        auto *n = l ? static_cast<int32_t *>(norvane_realloc(h.heap_entry, static_cast<size_t>(c) * sizeof(int32_t)))
                    : nullptr;
        if (!l || !n) {
            tvw_set_malloc_error(h.w, source_file, __LINE__, "restore_edgesizemax: heap", c);
            return false;
        }
        h.heap_entry = n;
        h.heap_capacity = c;
    }
    int64_t x = h.heap_size++;
    h.heap_len[x] = h.length2[e];
    h.heap_entry[x] = e;
    // Moves the new pair up while it belongs before its parent; the parent of place 4 is place 1.
    while (x > 0 && before(h, x, (x - 1) / 2)) {
        heap_swap(h, x, (x - 1) / 2);
        x = (x - 1) / 2;
    }
    return true;
}

// The entry with the largest remaining squared length (the first of equal
// ones), -1 when none is left.
int32_t heap_pop(long_edges &h)
{
    while (h.heap_size > 0) {
        const int32_t e = h.heap_entry[0];
        const double l = h.heap_len[0];
        // The top goes to the end, outside the reduced heap, and the pair that replaces it sinks
        // to its place below.
        heap_swap(h, 0, --h.heap_size);
        for (int64_t x = 0;;) {
            int64_t best = x;
            for (int64_t c = 2 * x + 1; c <= 2 * x + 2 && c < h.heap_size; ++c)
                if (before(h, c, best)) best = c;
            if (best == x) break;
            heap_swap(h, x, best);
            x = best;
        }
        // The heap is never searched to remove or update a pair. An old copy is recognised because
        // its length differs from length2 or the entry is at 0. The exact comparison works since
        // the value was copied unchanged.
        if (h.length2[e] > 0.0 && h.length2[e] == l) return e;  // not handled, not changed since pushed
    }
    return -1;
}

void edge_of(long_edges &h, int32_t e, int32_t *a, int32_t *b, int32_t *c)
{
    // a to b is the edge, in the triangle's own direction, and c the vertex opposite.
    const int32_t *v = h.tri(h.t_of(e));
    const int32_t j = h.j_of(e);
    *a = v[j], *b = v[(j + 1) % 3], *c = v[(j + 2) % 3];
}

// Lists every triangle side longer than L. A side shared by two triangles is therefore listed
// twice, once from each of them.
bool list_long_edges(long_edges &h, double L)
{
    lumora *r = h.r;
    const int32_t capacity = h.w->tvs_glo.jmax_stack;
    for (int32_t t = 1; t <= r->number_of_elements; ++t)
        for (int32_t j = 0; j < 3; ++j) {
            const int32_t *v = h.tri(t);
            const double l2 = len2(r, v[j], v[(j + 1) % 3]);
            // Compares squares: for L = 2 a side of 2.5 is listed because 6.25 > 4, while one of
            // exactly 2 is not.
            if (l2 <= L * L) continue;
            if (h.count >= capacity - 1) {
                tvw_set_error(h.w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", h.count);
                return false;
            }
            h.list[entry_width * h.count] = t;
            h.list[entry_width * h.count + 1] = j;
            h.list[entry_width * h.count + 2] = 0;
            h.length2[h.count] = l2;
            // Pushed before the count goes up, as the entry number is the old count and its length
            // has just been stored.
            if (!heap_push(h, h.count)) return false;
            ++h.count;
        }
    if (details(h.w)) {
        tvw_send(h.w, 0, "\n");
        for (int32_t e = 0; e < h.count; ++e) {
            int32_t a, b, c;
            edge_of(h, e, &a, &b, &c);
            tvw_sendf(h.w, 0, "restore_edgesizemax: %d %d %d edge %d-%d %g\n", e + 1, h.t_of(e), h.j_of(e), a, b,
                      std::sqrt(h.length2[e]));
        }
        tvw_send(h.w, 0, "\n");
    }
    return true;
}

// The entry (other than e, not handled) whose triangle holds the edge
// {a, b}, -1 when none; *same when it runs a -> b too.
// The first entry (other than e, not handled, on another triangle) whose
// triangle holds the edge {a, b}, -1 when none, -2 on failure; *same when
// that triangle runs a -> b too.
int32_t adjacent_entry(long_edges &h, int32_t e, int32_t a, int32_t b, bool *same)
{
    // Every triangle that holds the edge also holds a, so looking at the triangles of one end is
    // enough.
    if (!h.triangle_ix.query(h.w, h.triangles_view(), a, h.found_triangles)) return -2;
    int32_t best = -1;
    for (int64_t i = 0; i < h.found_triangles.size; ++i) {
        const int32_t t = h.found_triangles.data[i] + 1;
        if (t == h.t_of(e)) continue;
        const int32_t *v = h.tri(t);
        const int p = position_in(v, a), q = position_in(v, b);
        if (p < 0 || q < 0) continue;
        if (!h.entry_ix.query(h.w, h.entries_view(), t, h.found_entries)) return -2;
        for (int64_t n = 0; n < h.found_entries.size; ++n) {
            const int32_t k = h.found_entries.data[n];
            if (k == e || h.length2[k] <= 0.0) continue;
            // The lowest entry number over all matching triangles wins. Normally the neighbour
            // runs the edge from b to a, so a followed directly by b means it is inverted.
            if (best < 0 || k < best) best = k, *same = (p + 1) % 3 == q;
            break;  // ascending: the first one left is this triangle's first
        }
    }
    return best;
}

// The remaining entries of t1 or t2 that named a moved edge follow it.
bool repoint(long_edges &h, int32_t t1, int32_t t2, const int32_t old1[3], const int32_t old2[3])
{
    // A swap moves two outer edges to the other triangle. From (a,b,c1) and (b,a,c2), edge b to c1
    // goes to t2 and edge a to c2 goes to t1, while the other two stay. Entries are matched by
    // their end vertices, taken from the triangles as they were before the swap.
    h.moved.size = 0;
    for (int32_t t : {t1, t2}) {
        if (!h.entry_ix.query(h.w, h.entries_view(), t, h.found_entries)) return false;
        // All entries are collected before any is changed, since changing them also changes the
        // table being asked.
        for (int64_t n = 0; n < h.found_entries.size; ++n)
            if (!h.moved.push(h.found_entries.data[n])) {
                tvw_set_malloc_error(h.w, source_file, __LINE__, "restore_edgesizemax: moved entries", h.moved.size + 1);
                return false;
            }
    }
    for (int64_t m = 0; m < h.moved.size; ++m) {
        const int32_t k = h.moved.data[m];
        if (h.length2[k] <= 0.0) continue;
        const int32_t t = h.t_of(k);
        const int32_t *old = t == t1 ? old1 : old2;
        const int32_t j = h.j_of(k), x = old[j], y = old[(j + 1) % 3];
        for (int32_t n : {t1, t2}) {
            const int32_t *v = h.tri(n);
            for (int32_t p = 0; p < 3; ++p)
                if (v[p] == x && v[(p + 1) % 3] == y) h.set_entry(k, n, p);
        }
        // Only an entry that went to the other triangle has to be made known there; a new position
        // in the same triangle does not affect the table.
        if (h.t_of(k) != t && !h.entry_ix.touch(h.w, h.entries_view(), k)) return false;
    }
    return true;
}

// Handles the longest remaining edge: finds its neighbour and swaps the edge if the new one is
// shorter and both triangles are valid. A refused swap also returns true; false is kept for
// failures.
bool swap_long_edge(long_edges &h, int32_t e, double L)
{
    int32_t a, b, c1;
    edge_of(h, e, &a, &b, &c1);
    const double ab = std::sqrt(h.length2[e]);
    // Marked as handled before anything else, so an edge that cannot be swapped does not come
    // back.
    h.length2[e] = 0.0;
    bool same = false;
    const int32_t k = adjacent_entry(h, e, a, b, &same);
    if (k == -2) return false;
    if (k < 0) {
        if (details(h.w)) tvw_sendf(h.w, 0, "restore_edgesizemax: edge %d-%d %g, no adjacent triangle\n", a, b, ab);
        return true;
    }
    const int32_t t1 = h.t_of(e), t2 = h.t_of(k);
    int32_t *v1 = h.tri(t1), *v2 = h.tri(t2);
    if (same) {
        if (details(h.w)) tvw_sendf(h.w, 0, "restore_edgesizemax: edge %d-%d %g, inverted adjacent triangle\n", a, b, ab);
        const int pa = position_in(v2, a), pb = position_in(v2, b);
        // Exchanging a and b, with their normals, turns the neighbour round so that it runs b to a
        // as swap_triangles needs. This stays even if the swap is refused below.
        std::swap(v2[pa], v2[pb]);
        if (h.r->element_normals) {
            int32_t *n2 = h.r->element_normals + 3 * static_cast<int64_t>(t2 - 1);
            std::swap(n2[pa], n2[pb]);
        }
    }
    h.length2[k] = 0.0;
    // The vertex of the neighbour that is neither a nor b.
    const int32_t c2 = v2[0] != a && v2[0] != b ? v2[0] : v2[1] != a && v2[1] != b ? v2[1] : v2[2];
    const double cc = std::sqrt(len2(h.r, c1, c2));
    // Accepting only a strictly shorter edge keeps the same pair of triangles from being swapped
    // back and forth.
    if (cc >= ab) {
        if (details(h.w))
            tvw_sendf(h.w, 0, "restore_edgesizemax: swap edges %d-%d %g and %d-%d %g rejected, size would increase\n",
                      a, b, ab, c1, c2, cc);
        return true;
    }
    if (!triangle_valid(h.r, a, c2, c1) || !triangle_valid(h.r, b, c1, c2)) {
        if (details(h.w))
            tvw_sendf(h.w, 0,
                      "restore_edgesizemax: swap edges %d-%d %g and %d-%d %g rejected, a triangle would be invalid\n", a,
                      b, ab, c1, c2, cc);
        return true;
    }
    // Copied because the swap overwrites v1 and v2, while repoint needs the old edges.
    const int32_t old1[3] = {v1[0], v1[1], v1[2]}, old2[3] = {v2[0], v2[1], v2[2]};
    swap_triangles(h.r, t1, t2, a, b, c1, c2);
    if (!h.triangle_ix.touch(h.w, h.triangles_view(), t1 - 1) ||
        !h.triangle_ix.touch(h.w, h.triangles_view(), t2 - 1) || !repoint(h, t1, t2, old1, old2))
        return false;
    // The new edge is still too long, so both entries are used again for it. It starts at position
    // 1 in both triangles, (a,c2,c1) and (b,c1,c2).
    if (cc > L) {
        h.set_entry(e, t1, 1);
        h.set_entry(k, t2, 1);
        if (!h.entry_ix.touch(h.w, h.entries_view(), e) || !h.entry_ix.touch(h.w, h.entries_view(), k)) return false;
        // Set before the pushes, which copy it. The pair of k pushed earlier with its old length
        // stays in the heap and is skipped by heap_pop.
        h.length2[e] = h.length2[k] = cc * cc;
        if (details(h.w))
            tvw_sendf(h.w, 0,
                      "restore_edgesizemax: swap edges %d-%d %g and %d-%d %g accepted, size > edgesizemax %g => new edge "
                      "added\n",
                      a, b, ab, c1, c2, cc, L);
        return heap_push(h, e) && heap_push(h, k);
    }
    if (details(h.w))
        tvw_sendf(h.w, 0, "restore_edgesizemax: swap edges %d-%d %g and %d-%d %g accepted (size OK)\n", a, b, ab, c1,
                  c2, cc);
    return true;
}

// Moves vertex m to `to` when it lies inside a patch and every triangle at
// it stays valid; false (nothing moved) otherwise.
bool move_inner_vertex(long_edges &h, int32_t m, const double to[3])
{
    lumora *r = h.r;
    // Vertices on points or curves must not move, as that would change the boundary. Without
    // vertex tags nothing moves.
    if (!r->VerticesTags || m < 1 || m > r->number_of_vertex_tags || r->VerticesTags[2 * (m - 1)] != kind_inside_patch)
        return false;
    double *p = r->node_xyz + 3 * static_cast<int64_t>(m - 1);
    const double was[3] = {p[0], p[1], p[2]};
    if (!h.triangle_ix.query(h.w, h.triangles_view(), m, h.found_triangles)) return false;
    // The move is made first, because triangle_valid reads the coordinates from the record; one
    // invalid triangle puts the old position back.
    for (int c = 0; c < 3; ++c) p[c] = to[c];
    for (int64_t i = 0; i < h.found_triangles.size; ++i) {
        const int32_t *v = h.tri(h.found_triangles.data[i] + 1);
        if (!triangle_valid(r, v[0], v[1], v[2])) {
            for (int c = 0; c < 3; ++c) p[c] = was[c];
            return false;
        }
    }
    return true;
}

// Last resort for edges that swaps could not shorten. It goes through all entries, including the
// handled ones, and measures each edge again, because swaps and earlier moves have changed lengths
// since the list was made.
void shorten_remaining(long_edges &h, double L)
{
    lumora *r = h.r;
    for (int32_t e = 0; e < h.count; ++e) {
        int32_t a, b, c;
        edge_of(h, e, &a, &b, &c);
        const double l = std::sqrt(len2(r, a, b));
        if (l <= L) continue;
        // The end with the higher number is moved, and the other stays fixed.
        const int32_t m = a > b ? a : b, o = a > b ? b : a;
        const double *q = r->node_xyz + 3 * static_cast<int64_t>(o - 1), *p = r->node_xyz + 3 * static_cast<int64_t>(m - 1);
        double to[3];
        // Puts the vertex on the same line at just under L from the fixed end. For L = 2 and l = 4
        // the factor is 0.4999995, which gives a length of 1.999998.
        for (int k = 0; k < 3; ++k) to[k] = q[k] + (p[k] - q[k]) * (final_fraction * L / l);
        const bool moved = move_inner_vertex(h, m, to);
        // A false result can be a refusal or a failed query; only the latter ends the loop.
        if (failed(h.w)) return;
        if (moved) {
            if (details(h.w)) tvw_sendf(h.w, 0, "restore_edgesizemax: edge %d-%d %g post-processed\n", a, b, l);
        } else {
            tvw_sendf(h.w, 0, "restore_edgesizemax: edge %d-%d %g kept\n", a, b, l);
        }
    }
}

}  // namespace

// Returns 1 when the triangle's normal points to the same side as the average normal at all three
// vertices. For (0,0,0), (1,0,0), (0,1,0) it is (0,0,1), valid against averages of (0,0,1); with
// two vertices exchanged the product is -1. A triangle without area gives 0 and is refused too.
int triangle_valid(const lumora *r, int32_t p1, int32_t p2, int32_t p3)
{
    // Without average normals no triangle is valid, so no swap or merge takes place.
    if (!r->AverageNormals) return 0;
    const int32_t n = r->number_of_nodes;
    // Also turns away vertex 0, the mark of a deleted triangle.
    if (p1 < 1 || p1 > n || p2 < 1 || p2 > n || p3 < 1 || p3 > n) return 0;
    const double *a = r->node_xyz + 3 * static_cast<int64_t>(p1 - 1), *b = r->node_xyz + 3 * static_cast<int64_t>(p2 - 1);
    const double *c = r->node_xyz + 3 * static_cast<int64_t>(p3 - 1);
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double nrm[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    for (int32_t p : {p1, p2, p3}) {
        const double *m = r->AverageNormals + 3 * static_cast<int64_t>(p - 1);
        if (nrm[0] * m[0] + nrm[1] * m[1] + nrm[2] * m[2] <= 0.0) return 0;
    }
    return 1;
}

// Removes the red points one imported curve after another, compacting the record after each, then
// restores the edge size limit. A point that cannot go is reported and left, and only an error
// stops the work.
void remove_redpts(tvw *w, lumora *r)
{
    int32_t to_remove = 0;
    if (!announce(w, &to_remove)) return;
    // The checks need average normals, so they are built here if the record has none. The old
    // arrays are freed first because the two builders set the pointers to null.
    if (!r->AverageNormals) {
        // rebuilt from the workspace: the arrays held so far are released first
        for (int32_t **a : {&r->element_references, &r->element_indices, &r->element_patchindices,
                            &r->element_vertices, &r->element_normals}) {
            norvane_free(*a);
            *a = nullptr;
        }
        norvane_free(r->normal_xyz);
        r->normal_xyz = nullptr;
        tavor_to_lumora_elements(w, r);
        if (!failed(w)) tavor_to_lumora_normals(w, r);
        // For elements other than "p1" no normals are made and no error is set, so the pointer
        // itself has to be tested.
        if (failed(w) || !r->AverageNormals) return;
    }
    if (!have_work_stack(w)) return;
    tvw_tvs_glo &g = w->tvs_glo;
    redpts s{};
    s.w = w;
    s.r = r;
    s.triangles = r->number_of_elements;
    s.list = g.stack2_ijk;
    s.capacity = g.jmax_stack;
    for (int32_t i = 1; i <= g.nti && !failed(w); ++i) {
        tsmo_import &ti = g.TI[i];
        if (!ti.pcsori || !ti.pcs || !ti.is || !ti.ic) continue;
        // On failure the loop is left by break, so that the releases below still run.
        if (!make_tables(s)) break;
        for (int32_t k = 1; k <= ti.count && !failed(w); ++k) {
            if (ti.pcsori[k] != red_point) continue;
            const int32_t R = red_vertex(w, ti, k);
            // The state changes only for a point that really went, so one that stayed is still
            // marked as red.
            if (R >= 1 && R <= r->number_of_nodes && remove_one(s, R)) ti.pcsori[k] = red_point_removed;
        }
        // After an error the record is not compacted and may still hold triangles and segments
        // marked by zeros.
        if (failed(w)) break;
        compact_triangles(s);
        compact_segments(r);
    }
    s.triangle_ix.release();
    s.segment_ix.release();
    s.tag_ix.release();
    s.found.release();
    s.found_edges.release();
    if (failed(w)) return;
    // Runs after the last compaction, because its list and tables cover number_of_elements
    // triangles and expect no deleted ones.
    if (w->tvsenv.edgesizemax != no_edge_size) restore_edgesizemax(w, r);
    if (!failed(w)) forget_imported_curves(w);
}

void restore_edgesizemax(tvw *w, lumora *r)
{
    const double L = w->tvsenv.edgesizemax;
    // A limit at or above the unset value means that there is nothing to restore.
    if (L >= no_edge_size || !r->element_vertices) return;
    if (!have_work_stack(w)) return;
    tvw_tvs_glo &g = w->tvs_glo;
    long_edges h{};
    h.w = w;
    h.r = r;
    h.list = g.stack2_ijk;
    h.length2 = g.stack2_a;
    // The order counts: the entry table is built from the list, and its "vertices" are the
    // triangle numbers, hence number_of_elements as its range.
    if (list_long_edges(h, L) && h.triangle_ix.build(w, r->number_of_nodes, h.triangles_view()) &&
        h.entry_ix.build(w, r->number_of_elements, h.entries_view())) {
        // Takes the longest edge first. The loop ends when the heap has no valid entry left or a
        // step fails.
        for (int32_t e = heap_pop(h); e >= 0 && !failed(w); e = heap_pop(h))
            if (!swap_long_edge(h, e, L)) break;
        if (!failed(w)) shorten_remaining(h, L);
    }
    h.release();
}
