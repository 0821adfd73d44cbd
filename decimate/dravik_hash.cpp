// The edge hash of the decimation module.
//
// Records 1..nv are the chain heads; the edge (a, b) hangs in the chain of
// head (a + b) mod nv + 1 as the record whose `lo` is min(a, b) (with both
// ends in 1..nv, the head and `lo` tell the edge apart).  The other records
// form a free list from `hfree`; when it runs out the table grows.
#include <algorithm>

#include "decimate/dravik.h"
#include "norvane/alloc.h"

namespace {

constexpr uint16_t COUNT_SATURATED = UINT16_MAX;

int32_t head_of(const dravik_mesh *m, int32_t a, int32_t b) { return (a + b) % m->nv + 1; }

// The record of (a, b) in its chain, 0 when absent; `last` receives the last
// record of a non-empty chain.
int32_t find_in_chain(const dravik_mesh *m, int32_t a, int32_t b, int32_t *last)
{
    const int32_t head = head_of(m, a, b);
    const int32_t lo = std::min(a, b);
    *last = 0;
    if (m->hcodes[head].lo == 0) return 0;
    for (int32_t r = head; r != 0; r = m->hcodes[r].next) {
        if (m->hcodes[r].lo == lo) return r;
        *last = r;
    }
    return 0;
}

// Links the records [from, to) into the free list in front of `hfree`.
void link_free(dravik_mesh *m, int32_t from, int32_t to)
{
    for (int32_t r = from; r < to; ++r) m->hcodes[r].next = r + 1 < to ? r + 1 : m->hfree;
    if (from < to) m->hfree = from;
}

// A free record, growing the table by half when none is left; 0 on failure
// (error 2 recorded).
int32_t take_free(dravik_mesh *m, dravik_settings *s)
{
    if (m->hfree == 0) {
        const int64_t capacity = m->hcodes_capacity;
        const int64_t grown = capacity + std::max<int64_t>(capacity / 2, 16);
        if (grown > INT32_MAX) {
            dravik_set_error(s, DRAVIK_ERROR_MEMORY, __LINE__, "     error --> edge hash full (%d records)\n",
                             static_cast<int>(capacity));
            return 0;
        }
        auto *records = static_cast<dravik_hash_record *>(
            norvane_realloc(m->hcodes, static_cast<size_t>(grown) * sizeof(dravik_hash_record)));
        if (!records) {
            dravik_set_error(s, DRAVIK_ERROR_MEMORY, __LINE__,
                             "     error --> not enough memory for %d hcodes (%ld bytes)\n", static_cast<int>(grown),
                             static_cast<long>(grown * static_cast<int64_t>(sizeof(dravik_hash_record))));
            return 0;
        }
        std::fill(records + capacity, records + grown, dravik_hash_record{});
        m->hcodes = records;
        m->hcodes_capacity = static_cast<int32_t>(grown);
        m->memory += static_cast<uint32_t>((grown - capacity) * static_cast<int64_t>(sizeof(dravik_hash_record)));
        link_free(m, static_cast<int32_t>(capacity), static_cast<int32_t>(grown));
    }
    const int32_t r = m->hfree;
    m->hfree = m->hcodes[r].next;
    m->hcodes[r] = dravik_hash_record{};
    return r;
}

// Inserts (a, b) when absent: its record, or 0 after a failure; `inserted`
// says which.
int32_t insert(dravik_mesh *m, dravik_settings *s, int32_t a, int32_t b, bool *inserted)
{
    int32_t last = 0;
    const int32_t found = find_in_chain(m, a, b, &last);
    *inserted = false;
    if (found) return found;
    int32_t r = head_of(m, a, b);
    if (last != 0) {
        r = take_free(m, s);
        if (r == 0) return 0;
        m->hcodes[last].next = r;
    }
    m->hcodes[r] = dravik_hash_record{};
    m->hcodes[r].lo = std::min(a, b);
    *inserted = true;
    return r;
}

// The two triangles sharing a record's edge stop being neighbours there.
void make_non_manifold(dravik_mesh *m, const dravik_hash_record &record, int32_t a, int32_t b)
{
    dravik_triangle &first = m->sx[record.tri];
    const int e = record.edge;
    const int32_t other = first.adj[e];
    if (other != 0) {
        dravik_triangle &second = m->sx[other];
        const int f = first.adj_edge[e];
        second.adj[f] = 0;
        second.adj_edge[f] = 0;
        if (second.edge_kind[f] == DRAVIK_EDGE_SMOOTH) second.edge_kind[f] = DRAVIK_EDGE_UNCLASSIFIED;
    }
    first.adj[e] = 0;
    first.adj_edge[e] = 0;
    if (first.edge_kind[e] == DRAVIK_EDGE_SMOOTH) first.edge_kind[e] = DRAVIK_EDGE_UNCLASSIFIED;
    m->vx[a].kind = DRAVIK_KIND_NON_MANIFOLD;
    m->vx[b].kind = DRAVIK_KIND_NON_MANIFOLD;
}

}  // namespace

int32_t dravik_hash_find(const dravik_mesh *mesh, int32_t a, int32_t b)
{
    int32_t last = 0;
    return find_in_chain(mesh, a, b, &last);
}

int dravik_hash_insert_face_edge(dravik_mesh *m, dravik_settings *s, int32_t t, int i, int32_t a, int32_t b)
{
    bool inserted = false;
    const int32_t r = insert(m, s, a, b, &inserted);
    if (r == 0) return -1;
    dravik_hash_record &record = m->hcodes[r];
    if (inserted) {
        record.tri = t;
        record.edge = i;
        record.count = 1;
        return 1;
    }
    if (record.count < COUNT_SATURATED) ++record.count;
    if (record.count == 2) {
        dravik_triangle &tri = m->sx[t];
        tri.adj[i] = record.tri;
        tri.adj_edge[i] = static_cast<int8_t>(record.edge);
        dravik_triangle &stored = m->sx[record.tri];
        stored.adj[record.edge] = t;
        stored.adj_edge[record.edge] = static_cast<int8_t>(i);
    } else if (record.count == 3) {
        make_non_manifold(m, record, a, b);
    }
    return record.count;
}

int dravik_hash_absent(const dravik_mesh *m, int32_t a, int32_t b) { return dravik_hash_find(m, a, b) == 0; }

int dravik_hash_insert(dravik_mesh *m, dravik_settings *s, int32_t a, int32_t b)
{
    bool inserted = false;
    insert(m, s, a, b, &inserted);
    return inserted ? 1 : 0;
}

int dravik_hash_insert_tri(dravik_mesh *m, dravik_settings *s, int32_t t, int32_t a, int32_t b)
{
    bool inserted = false;
    const int32_t r = insert(m, s, a, b, &inserted);
    if (!inserted) return 0;
    m->hcodes[r].tri = t;
    return 1;
}

void dravik_hash_remove(dravik_mesh *m, int32_t a, int32_t b)
{
    const int32_t head = head_of(m, a, b);
    const int32_t lo = std::min(a, b);
    if (m->hcodes[head].lo == 0) return;
    int32_t previous = 0;
    for (int32_t r = head; r != 0; previous = r, r = m->hcodes[r].next) {
        if (m->hcodes[r].lo != lo) continue;
        if (r == head) {
            const int32_t successor = m->hcodes[head].next;
            if (successor == 0) {
                m->hcodes[head] = dravik_hash_record{};
                return;
            }
            m->hcodes[head] = m->hcodes[successor];
            r = successor;
        } else {
            m->hcodes[previous].next = m->hcodes[r].next;
        }
        m->hcodes[r] = dravik_hash_record{};
        m->hcodes[r].next = m->hfree;
        m->hfree = r;
        return;
    }
}

int32_t dravik_hash_tag(dravik_mesh *m, int32_t a, int32_t b, int32_t k)
{
    const int32_t r = dravik_hash_find(m, a, b);
    if (r == 0) return 0;
    if (m->hcodes[r].tag == 0) m->hcodes[r].tag = k;
    return m->hcodes[r].tag;
}
