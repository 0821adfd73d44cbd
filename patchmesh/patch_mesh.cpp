// The patch mesh record: growth of the vertex and triangle arrays with their
// side arrays, the boundary edge hash, visit stamps, adjacency, balls, edge
// searches, compaction and the element list.
#include "patchmesh/patch_mesh.h"

#include <algorithm>
#include <cstring>

#include "norvane/alloc.h"
#include "common/int_array.h"
#include "common/interrupt.h"
#include "suite/nv_memory.h"

namespace {

// Capacity that holds n entries from capacity c.
int32_t grown_capacity(int32_t c, int64_t n)
{
    // The step is a tenth of the capacity but at least 11, and a larger request wins: 50 grows to
    // 61, 200 to 220, and 200 asked for 500 entries gives 500. The sum is taken in 64 bits so that
    // it cannot overflow before the clamp.
    int64_t step = c / 10;
    if (step < 11) step = 11;
    int64_t grown = static_cast<int64_t>(c) + step;
    if (grown < n) grown = n;
    // The clamp leaves room for one more: blocks hold capacity + 1 entries, and an int32_t loop
    // running up to and including the capacity can still step past it and end.
    if (grown > INT32_MAX - 1) grown = INT32_MAX - 1;
    return static_cast<int32_t>(grown);
}

// Entries allocated for a logical capacity past the current allocation: the
// blocks grow geometrically, so that the capacity's small steps copy the
// arrays only now and then.
constexpr int64_t ALLOCATION_GROWTH_DIVISOR = 2;  // grow by half the allocation at least

int32_t grown_allocation(int32_t allocated, int32_t capacity)
{
    // An allocation of 100 asked for 110 becomes 150, while one of 0 becomes just the capacity
    // asked for.
    int64_t grown = static_cast<int64_t>(allocated) + allocated / ALLOCATION_GROWTH_DIVISOR;
    if (grown < capacity) grown = capacity;
    if (grown > INT32_MAX - 1) grown = INT32_MAX - 1;
    return static_cast<int32_t>(grown);
}

// A block holds (allocated + 1) entries of `size` bytes, of which the first
// (capacity + 1) are in use.  Reallocates it when its allocation changes and,
// with `zero`, zeroes the entries that a larger capacity brings into use.
// False (block unchanged) when memory runs out.
bool resize_block(void **block, size_t size, int32_t old_capacity, int32_t capacity, int32_t old_allocated,
                  int32_t allocated, bool zero = true)
{
    // A side array that was never created counts as resized. It is created later at the capacity
    // and allocation that hold then, so all present arrays keep the same size.
    if (!*block) return true;
    if (allocated != old_allocated) {
        void *grown = norvane_realloc(*block, (static_cast<size_t>(allocated) + 1) * size);
        if (!grown) return false;
        *block = grown;
    }
    // Entries 0 to old_capacity were already in use, so clearing starts at old_capacity + 1. Going
    // from 10 to 21 clears entries 11 to 21. This runs even without a reallocation, since the
    // spare entries of a block hold no defined values.
    if (zero && capacity > old_capacity)
        std::memset(static_cast<char *>(*block) + (static_cast<size_t>(old_capacity) + 1) * size, 0,
                    static_cast<size_t>(capacity - old_capacity) * size);
    return true;
}

// The allocation for a new capacity: only a capacity that does not fit
// changes it (a smaller capacity keeps the blocks, which the compaction
// shrinks at the end).
int32_t allocation_for(int32_t allocated, int32_t capacity)
{
    // With 150 entries allocated, a capacity of 121 keeps the blocks where they are, and a
    // capacity of 160 moves them to 225.
    return capacity > allocated ? grown_allocation(allocated, capacity) : allocated;
}

// A block of (allocated + 1) entries of `size` bytes whose first
// (capacity + 1) are zeroed, or null when memory runs out.  The zeros are
// stored rather than left to a fresh block's untouched pages: the arrays are
// read before they are written (flags, stamps, cached values), and a read of
// an untouched page maps the shared zero page, which the first store into it
// must then replace: a second fault, whose flush of the old mapping
// interrupts every other running thread of the process.  The entries beyond
// the capacity are zeroed when the capacity reaches them.
void *zeroed_block(int32_t allocated, int32_t capacity, size_t size)
{
    void *block = norvane_malloc((static_cast<size_t>(allocated) + 1) * size);
    // Only the part in use is cleared. resize_block clears the rest as the capacity reaches it.
    if (block) std::memset(block, 0, (static_cast<size_t>(capacity) + 1) * size);
    return block;
}

// Describes one array of the mesh for the loops that resize or free them all. The block member is
// the address of the mesh's own pointer, so a moved block is written straight back into the mesh.
struct side_array {
    void **block;
    size_t size;
    // Whether the entries that a larger capacity brings into use are zeroed:
    // not for the triangle arrays that every new triangle (an appended one,
    // one of a cavity fill) writes before anything reads them.
    bool zero_grown;
};

// Slot 0 is the vertex record itself and slot 1 + k must be the array of patch_vertex_array value
// k, because the create and free functions index by it. An array added here needs its enum value
// in the same place and larger local tables at the callers.
int vertex_arrays(patch_mesh *m, side_array out[5])
{
    out[0] = {reinterpret_cast<void **>(&m->vertices), sizeof(patch_vertex), true};
    out[1] = {reinterpret_cast<void **>(&m->metrics), sizeof(vertex_metric), true};
    out[2] = {reinterpret_cast<void **>(&m->sizes), sizeof(patch_vertex_size), true};
    out[3] = {reinterpret_cast<void **>(&m->vertex_modified), sizeof(int32_t), true};
    out[4] = {reinterpret_cast<void **>(&m->vertex_visits), sizeof(int32_t), true};
    return 5;
}

// Same slot rule as vertex_arrays, with patch_triangle_array. Arrays marked false are the ones
// that patch_mesh_append_triangle resets for each new id; an array it does not reset must be
// marked true, or a new triangle would read undefined values. Arrays of three per triangle keep
// side s of triangle t at 3 * t + s.
int triangle_arrays(patch_mesh *m, side_array out[11])
{
    out[0] = {reinterpret_cast<void **>(&m->triangles), sizeof(patch_triangle), false};
    out[1] = {reinterpret_cast<void **>(&m->neighbours), 3 * sizeof(int32_t), false};
    out[2] = {reinterpret_cast<void **>(&m->circles), sizeof(triangle_circle), false};
    out[3] = {reinterpret_cast<void **>(&m->quad_pairs), 3 * sizeof(int32_t), false};
    out[4] = {reinterpret_cast<void **>(&m->badness), sizeof(double), false};
    out[5] = {reinterpret_cast<void **>(&m->normal_flags), sizeof(int32_t), false};
    out[6] = {reinterpret_cast<void **>(&m->normals), 3 * sizeof(double), true};
    out[7] = {reinterpret_cast<void **>(&m->triangle_modified), sizeof(int32_t), true};
    out[8] = {reinterpret_cast<void **>(&m->locks), sizeof(uint8_t), false};
    out[9] = {reinterpret_cast<void **>(&m->regions), sizeof(uint16_t), false};
    out[10] = {reinterpret_cast<void **>(&m->triangle_visits), sizeof(int32_t), true};
    return 11;
}

int set_vertex_capacity(patch_mesh *m, int32_t capacity)
{
    side_array arrays[5];
    const int n = vertex_arrays(m, arrays);
    // The main array is created on first use at the capacity already recorded, so that the resize
    // below then treats it like the others.
    if (!m->vertices) {
        m->vertices = static_cast<patch_vertex *>(
            zeroed_block(m->vertex_allocated, m->vertex_capacity, sizeof(patch_vertex)));
        if (!m->vertices) return -5;
    }
    const int32_t allocated = allocation_for(m->vertex_allocated, capacity);
    for (int i = 0; i < n; ++i)
        if (!resize_block(arrays[i].block, arrays[i].size, m->vertex_capacity, capacity, m->vertex_allocated,
                          allocated))
            return -5;
    // Capacity and allocation are stored only after every array was resized. If one fails midway,
    // the earlier ones are merely larger than recorded, and the old numbers still describe entries
    // that all of them have.
    m->vertex_capacity = capacity;
    m->vertex_allocated = allocated;
    return 0;
}

int set_triangle_capacity(patch_mesh *m, int32_t capacity)
{
    side_array arrays[11];
    const int n = triangle_arrays(m, arrays);
    if (!m->triangles) {
        m->triangles = static_cast<patch_triangle *>(
            zeroed_block(m->triangle_allocated, m->triangle_capacity, sizeof(patch_triangle)));
        if (!m->triangles) return -5;
    }
    const int32_t allocated = allocation_for(m->triangle_allocated, capacity);
    // Unlike for vertices, zero_grown decides per array whether the new entries are cleared, which
    // spares a pass over memory that appending writes anyway.
    for (int i = 0; i < n; ++i)
        if (!resize_block(arrays[i].block, arrays[i].size, m->triangle_capacity, capacity, m->triangle_allocated,
                          allocated, arrays[i].zero_grown))
            return -5;
    m->triangle_capacity = capacity;
    m->triangle_allocated = allocated;
    return 0;
}

}  // namespace

// Makes a mesh without vertex or triangle arrays; patch_mesh_reserve creates these on its first
// call, even one that asks for no capacity. Returns null when either record cannot be allocated,
// leaving nothing behind.
patch_mesh *patch_mesh_new(norvane_context *context)
{
    patch_mesh *mesh = nv_new_record<patch_mesh>();
    if (!mesh) return nullptr;
    mesh->context = context;
    mesh->point = nv_new_record<surface_point>();
    if (!mesh->point) {
        norvane_free(mesh);
        return nullptr;
    }
    mesh->anisotropic_ratio = 1.0;
    return mesh;
}

// Callers report the work done since their last call, and the callback is asked only once
// PATCH_INTERRUPT_PERIOD units have gathered, which keeps it cheap in inner loops. A stop is
// remembered: after the callback has agreed once, each later call returns true without asking
// again.
bool patch_mesh_stop_asked(patch_mesh *mesh, int32_t work)
{
    if (mesh->stopped) return true;
    if (!mesh->interrupt) return false;
    mesh->interrupt_work += work;
    if (mesh->interrupt_work < PATCH_INTERRUPT_PERIOD) return false;
    mesh->interrupt_work = 0;
    if (nv_stop_asked(mesh->interrupt, mesh->interrupt_data)) mesh->stopped = 1;
    return mesh->stopped != 0;
}

// Releases the mesh with the arrays, hash, element list and sample lists it owns. A null mesh is
// accepted. The context and the interrupt data are not freed and stay with their owners.
void patch_mesh_free(patch_mesh *mesh)
{
    if (!mesh) return;
    // Sized for the longer triangle table and used for the vertex table first.
    side_array arrays[11];
    int n = vertex_arrays(mesh, arrays);
    for (int i = 0; i < n; ++i) norvane_free(*arrays[i].block);
    n = triangle_arrays(mesh, arrays);
    for (int i = 0; i < n; ++i) norvane_free(*arrays[i].block);
    int_array_free(mesh->work);
    if (mesh->elements) norvane_free(mesh->elements->items);
    norvane_free(mesh->elements);
    patch_edge_hash_free(mesh->edges);
    norvane_free(mesh->point);
    norvane_free(mesh->grid_cells);
    sample_list_free(mesh->samples[0]);
    sample_list_free(mesh->samples[1]);
    norvane_free(mesh);
}

// A capacity of 0 or less leaves that kind alone unless its main array does not exist yet. A
// request below the current count is raised to it, so 25 asked with 40 vertices present gives 40
// and no used entry falls outside. Vertices are done first and stay resized if the triangles then
// fail.
int patch_mesh_reserve(patch_mesh *mesh, int32_t vertex_capacity, int32_t triangle_capacity)
{
    if (vertex_capacity > 0 || !mesh->vertices) {
        const int32_t c = vertex_capacity > 0 ? std::max(vertex_capacity, mesh->vertex_count) : mesh->vertex_capacity;
        if (set_vertex_capacity(mesh, c)) return -5;
    }
    if (triangle_capacity > 0 || !mesh->triangles) {
        const int32_t c =
            triangle_capacity > 0 ? std::max(triangle_capacity, mesh->triangle_count) : mesh->triangle_capacity;
        if (set_triangle_capacity(mesh, c)) return -5;
    }
    return 0;
}

// Makes room for the given numbers of further entries without changing the counts. With 98
// vertices, a capacity of 100 and 5 more wanted, 103 are needed and the capacity becomes 111.
// Growth may move the arrays, so pointers and references into them must be taken again afterwards.
int patch_mesh_grow(patch_mesh *mesh, int32_t more_vertices, int32_t more_triangles)
{
    int32_t vc = 0, tc = 0;
    const int64_t nv = static_cast<int64_t>(mesh->vertex_count) + more_vertices;
    const int64_t nt = static_cast<int64_t>(mesh->triangle_count) + more_triangles;
    if (nv > mesh->vertex_capacity) vc = grown_capacity(mesh->vertex_capacity, nv);
    if (nt > mesh->triangle_capacity) tc = grown_capacity(mesh->triangle_capacity, nt);
    // Zero stands for no growth here and in patch_mesh_reserve. A call that needs no room still
    // goes on when a main array has yet to be created.
    if (!vc && !tc && mesh->vertices && mesh->triangles) return 0;
    return patch_mesh_reserve(mesh, vc, tc);
}

// Creates an optional array, or does nothing when it exists, so callers may ask before each use.
// It gets the shared allocation, so that later resizes treat it like the rest.
int patch_mesh_vertex_array(patch_mesh *mesh, patch_vertex_array which)
{
    side_array arrays[5];
    vertex_arrays(mesh, arrays);
    side_array &a = arrays[1 + static_cast<int>(which)];
    if (*a.block) return 0;
    *a.block = zeroed_block(mesh->vertex_allocated, mesh->vertex_capacity, a.size);
    return *a.block ? 0 : -5;
}

int patch_mesh_triangle_array(patch_mesh *mesh, patch_triangle_array which)
{
    side_array arrays[11];
    triangle_arrays(mesh, arrays);
    side_array &a = arrays[1 + static_cast<int>(which)];
    if (*a.block) return 0;
    *a.block = zeroed_block(mesh->triangle_allocated, mesh->triangle_capacity, a.size);
    if (!*a.block) return -5;
    // Zero would read as a real value of r2, so -1.0 marks a circle that is not cached, as in
    // patch_mesh_append_triangle and vertex_move_valid. Entries past the capacity get their mark
    // when their triangle is appended.
    if (which == PT_CIRCLES)
        for (int32_t t = 0; t <= mesh->triangle_capacity; ++t) mesh->circles[t].r2 = -1.0;
    return 0;
}

void patch_mesh_vertex_array_free(patch_mesh *mesh, patch_vertex_array which)
{
    side_array arrays[5];
    vertex_arrays(mesh, arrays);
    norvane_free(*arrays[1 + static_cast<int>(which)].block);
    *arrays[1 + static_cast<int>(which)].block = nullptr;
    // The next block starts zeroed and stamps start at 1, so the counter can restart without a
    // false match.
    if (which == PV_VISITS) mesh->vertex_visit_counter = 0;
}

void patch_mesh_triangle_array_free(patch_mesh *mesh, patch_triangle_array which)
{
    side_array arrays[11];
    triangle_arrays(mesh, arrays);
    norvane_free(*arrays[1 + static_cast<int>(which)].block);
    *arrays[1 + static_cast<int>(which)].block = nullptr;
    if (which == PT_VISITS) mesh->triangle_visit_counter = 0;
    // Without this, patch_mesh_adjacency would see the flag, return at once and leave its callers
    // with a null array.
    if (which == PT_NEIGHBOURS) mesh->options &= ~PATCH_ADJACENCY_VALID;
}

// Ids start at 1 and 0 means no triangle. The new triangle has no vertices yet, and a zero v[0]
// makes the other functions skip it, so the caller must fill it. The adjacency flag is not
// touched: while it is set, the caller has to link the new neighbours itself.
int patch_mesh_append_triangle(patch_mesh *mesh, int32_t *id)
{
    if (mesh->triangle_count >= mesh->triangle_capacity && patch_mesh_grow(mesh, 0, 1)) return -5;
    const int32_t t = ++mesh->triangle_count;
    std::memset(&mesh->triangles[t], 0, sizeof(patch_triangle));
    if (mesh->neighbours) std::memset(&mesh->neighbours[3 * t], 0, 3 * sizeof(int32_t));
    if (mesh->circles) mesh->circles[t].r2 = -1.0;
    if (mesh->quad_pairs) std::memset(&mesh->quad_pairs[3 * t], 0, 3 * sizeof(int32_t));
    if (mesh->badness) mesh->badness[t] = 0.0;
    if (mesh->normal_flags) mesh->normal_flags[t] = 0;
    if (mesh->locks) mesh->locks[t] = 0;
    if (mesh->regions) mesh->regions[t] = 0;
    *id = t;
    return 0;
}

// Stores a vertex under an id chosen by the caller, who may leave gaps or overwrite. Skipped ids
// lie in zeroed entries without PATCH_VERTEX_USED. Returns -1 for an id below 1 and -5 when memory
// runs out.
int patch_mesh_set_vertex(patch_mesh *mesh, int32_t id, const double uv[2], const double xyz[3],
                          int32_t reference)
{
    if (id < 1) return -1;
    if (id > mesh->vertex_capacity || !mesh->vertices) {
        if (patch_mesh_reserve(mesh, grown_capacity(mesh->vertex_capacity, id), 0)) return -5;
    }
    patch_vertex &v = mesh->vertices[id];
    // The uv is stored scaled and shifted: with su = 2 and ou = -1, an input of 0.75 is stored as
    // 0.5. All uv tests on the mesh work in these units.
    v.u = uv[0] * mesh->su + mesh->ou;
    v.v = uv[1] * mesh->sv + mesh->ov;
    v.x = xyz[0];
    v.y = xyz[1];
    v.z = xyz[2];
    v.reference = reference;
    v.triangle = 0;
    // Other flag bits survive, but the vertex counts as not yet inserted. Until
    // PATCH_VERTEX_INSERTED is set, vertex_move_valid refuses it and patch_mesh_compact drops it.
    v.flags = (v.flags | PATCH_VERTEX_USED) & ~(PATCH_VERTEX_INSERTED | PATCH_VERTEX_REMOVED);
    if (id > mesh->vertex_count) mesh->vertex_count = id;
    return 0;
}

// ---- Boundary edge hash ------------------------------------------------------

patch_edge_hash *patch_edge_hash_new(int32_t n)
{
    if (n < 1) return nullptr;
    patch_edge_hash *hash = nv_new_record<patch_edge_hash>();
    if (!hash) return nullptr;
    // The number of buckets stays fixed for the life of the hash. Only the entries grow, so a hash
    // filled far beyond n still works but has longer chains.
    hash->buckets = n;
    hash->capacity = n;
    // Entry 0 is never used, so that index 0 can mean an empty bucket, the end of a chain and not
    // found. The zeroed heads therefore start as empty buckets.
    hash->entries = static_cast<patch_edge *>(norvane_calloc(static_cast<size_t>(n) + 1, sizeof(patch_edge)));
    hash->heads = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n), sizeof(int32_t)));
    hash->next = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
    if (!hash->entries || !hash->heads || !hash->next) {
        patch_edge_hash_free(hash);
        return nullptr;
    }
    return hash;
}

void patch_edge_hash_free(patch_edge_hash *hash)
{
    if (!hash) return;
    norvane_free(hash->entries);
    norvane_free(hash->heads);
    norvane_free(hash->next);
    norvane_free(hash);
}

static int32_t edge_bucket(const patch_edge_hash *hash, int32_t a, int32_t b)
{
    // The sum is the same for (a, b) and (b, a), so both directions of an edge share a bucket: 7
    // and 12 with 10 buckets give 9. The 64-bit sum cannot overflow, and dropping the sign keeps
    // the remainder a valid index.
    int64_t sum = static_cast<int64_t>(a) + b;
    if (sum < 0) sum = -sum;
    return static_cast<int32_t>(sum % hash->buckets);
}

// Returns the index of the edge in either direction, or 0. The stored entry keeps the direction it
// was inserted with, which a caller that cares must compare itself.
int32_t patch_edge_hash_find(const patch_edge_hash *hash, int32_t a, int32_t b)
{
    for (int32_t e = hash->heads[edge_bucket(hash, a, b)]; e; e = hash->next[e]) {
        const patch_edge &x = hash->entries[e];
        if ((x.a == a && x.b == b) || (x.a == b && x.b == a)) return e;
    }
    return 0;
}

int32_t patch_edge_hash_insert(patch_edge_hash *hash, const patch_edge *edge)
{
    const int32_t found = patch_edge_hash_find(hash, edge->a, edge->b);
    // An edge already present, even reversed, keeps its stored record and the new data is ignored.
    // A return of 0 therefore means only that memory ran out.
    if (found) return found;
    if (hash->count >= hash->capacity) {
        // A capacity of 100 grows by 21 to 121, one of 1000 by 58 to 1058.
        int32_t step = hash->capacity / 17;
        if (step < 21) step = 21;
        const int32_t capacity = hash->capacity + step;
        void *entries = norvane_realloc(hash->entries, (static_cast<size_t>(capacity) + 1) * sizeof(patch_edge));
        if (!entries) return 0;
        // The moved block is stored before the second reallocation, since the old pointer is no
        // longer valid. The capacity rises only once both arrays have grown, so a failure in
        // between leaves a usable hash.
        hash->entries = static_cast<patch_edge *>(entries);
        void *next = norvane_realloc(hash->next, (static_cast<size_t>(capacity) + 1) * sizeof(int32_t));
        if (!next) return 0;
        hash->next = static_cast<int32_t *>(next);
        hash->capacity = capacity;
    }
    const int32_t e = ++hash->count;
    hash->entries[e] = *edge;
    const int32_t bucket = edge_bucket(hash, edge->a, edge->b);
    // The link must end the chain before the entry is attached, because a grown array holds
    // undefined values here.
    hash->next[e] = 0;
    // Appended at the end of its chain.
    if (!hash->heads[bucket]) {
        hash->heads[bucket] = e;
    } else {
        int32_t last = hash->heads[bucket];
        while (hash->next[last]) last = hash->next[last];
        hash->next[last] = e;
    }
    return e;
}

// ---- Stamps ------------------------------------------------------------------

int triangle_stamp_next(patch_mesh *mesh, int32_t *stamp)
{
    // A triangle counts as visited when its entry equals the current stamp, so a new search only
    // takes the next number instead of clearing the array.
    if (!mesh->triangle_visits) {
        if (patch_mesh_triangle_array(mesh, PT_VISITS)) return -5;
        mesh->triangle_visit_counter = 0;
    }
    // Before the counter can overflow, all stamps are cleared and counting restarts, so that no
    // old stamp can equal a new one. Stamps handed out earlier are worthless from then on.
    if (mesh->triangle_visit_counter > 2000000000) {
        std::memset(mesh->triangle_visits, 0, (static_cast<size_t>(mesh->triangle_capacity) + 1) * sizeof(int32_t));
        mesh->triangle_visit_counter = 0;
    }
    *stamp = ++mesh->triangle_visit_counter;
    return 0;
}

// Reserves n consecutive stamps, base to base + n - 1, for a search that tells several states
// apart. With the counter at 40 and n = 3, base is 41 and the counter moves to 43.
int triangle_stamp_block(patch_mesh *mesh, int32_t n, int32_t *base)
{
    if (!mesh->triangle_visits) {
        if (patch_mesh_triangle_array(mesh, PT_VISITS)) return -5;
        mesh->triangle_visit_counter = 0;
    }
    // Subtracting n from the limit, rather than adding it to the counter, avoids overflow in the
    // test itself.
    if (mesh->triangle_visit_counter > 2000000000 - n) {
        std::memset(mesh->triangle_visits, 0, (static_cast<size_t>(mesh->triangle_capacity) + 1) * sizeof(int32_t));
        mesh->triangle_visit_counter = 0;
    }
    *base = mesh->triangle_visit_counter + 1;
    mesh->triangle_visit_counter += n;
    return 0;
}

int vertex_stamp_next_slow(patch_mesh *mesh, int32_t *stamp)
{
    if (!mesh->vertex_visits) {
        if (patch_mesh_vertex_array(mesh, PV_VISITS)) return -5;
        mesh->vertex_visit_counter = 0;
    }
    if (mesh->vertex_visit_counter > PATCH_STAMP_LIMIT) {
        // Clearing up to the capacity is enough, as entries beyond it are zeroed when the capacity
        // grows.
        std::memset(mesh->vertex_visits, 0, (static_cast<size_t>(mesh->vertex_capacity) + 1) * sizeof(int32_t));
        mesh->vertex_visit_counter = 0;
    }
    *stamp = ++mesh->vertex_visit_counter;
    return 0;
}

int32_t patch_mesh_random(patch_mesh *mesh)
{
    // The seed is widened through unsigned 32 bits so that the product is well defined and not
    // sign-extended. The result lies between 0 and 2^31 - 1 and becomes the next seed, so equal
    // seeds give equal sequences: 0 is followed by 12345.
    const uint64_t s = static_cast<uint64_t>(static_cast<uint32_t>(mesh->seed));
    mesh->seed = static_cast<int32_t>((s * 1103515245ull + 12345ull) & 0x7fffffffull);
    return mesh->seed;
}

// ---- Adjacency -------------------------------------------------------------------

int patch_mesh_adjacency(patch_mesh *mesh)
{
    // Rebuilds all neighbours from the triangles unless the flag says they are current. Code that
    // changes triangles must either keep the neighbours up to date or clear the flag.
    if (mesh->options & PATCH_ADJACENCY_VALID) return 0;
    if (patch_mesh_triangle_array(mesh, PT_NEIGHBOURS)) return -5;
    struct side_key {
        int32_t lo, hi, t, s;
    };
    int64_t sides = 0;
    for (int32_t t = 1; t <= mesh->triangle_count; ++t)
        if (mesh->triangles[t].v[0]) sides += 3;
    nv_scratch<side_key> keys;
    if (!keys.allocate(static_cast<size_t>(sides))) return -5;
    size_t n = 0;
    for (int32_t t = 1; t <= mesh->triangle_count; ++t) {
        const patch_triangle &tr = mesh->triangles[t];
        // A zero first vertex marks a deleted triangle. Its neighbour entries are not written
        // here.
        if (!tr.v[0]) continue;
        for (int s = 0; s < 3; ++s) {
            // Side s lies opposite vertex s. Ordering the pair by id makes the two triangles on an
            // edge produce the same key whatever their direction.
            const int32_t p = tr.v[tri_next(s)], q = tr.v[tri_prev(s)];
            keys[n++] = {std::min(p, q), std::max(p, q), t, s};
        }
    }
    // Sorting brings the sides of one edge together. Triangle and side break ties, so the chains
    // below do not depend on the sorting algorithm.
    std::sort(keys.data(), keys.data() + n, [](const side_key &x, const side_key &y) {
        if (x.lo != y.lo) return x.lo < y.lo;
        if (x.hi != y.hi) return x.hi < y.hi;
        if (x.t != y.t) return x.t < y.t;
        return x.s < y.s;
    });
    // The sides of one vertex pair are chained: each one's neighbour is the
    // next one's triangle, the last one's the first one's; a lone side has
    // none.
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && keys[j].lo == keys[i].lo && keys[j].hi == keys[i].hi) ++j;
        for (size_t k = i; k < j; ++k) {
            const side_key &x = keys[k];
            int32_t neighbour = 0;
            // Two triangles on an edge point at each other. Three, say 4, 7 and 9, form the ring 4
            // to 7, 7 to 9, 9 to 4, so following the side reaches each of them, but neighbourhood
            // is then not mutual.
            if (j - i > 1) neighbour = keys[k + 1 < j ? k + 1 : i].t;
            mesh->neighbours[3 * x.t + x.s] = neighbour;
        }
        i = j;
    }
    mesh->options |= PATCH_ADJACENCY_VALID;
    return 0;
}

// ---- Ball, move test, orientation, crossing ----------------------------------------

int vertex_move_valid(patch_mesh *mesh, int32_t vertex, const double uv[2], const int_array *ball)
{
    // Tests whether the vertex could move to uv, given in stored units, without turning over a
    // triangle of its ball; it does not move it. Vertices that are not inserted are refused.
    if (!(mesh->vertices[vertex].flags & PATCH_VERTEX_INSERTED)) return 0;
    // The new uv in locals: the stores into the circles (doubles) would
    // otherwise load it again for every triangle.
    const double cu = uv[0], cv = uv[1];
    for (int32_t i = 0; i < ball->count; ++i) {
        const int32_t t = ball->data[i];
        // The cached circles are dropped ahead of the move. A refused move has dropped some as
        // well, which only costs computing them again.
        if (mesh->circles) mesh->circles[t].r2 = -1.0;
        const int32_t *tv = mesh->triangles[t].v;
        double pu[3], pv[3], nu[3], nv[3];
        for (int k = 0; k < 3; ++k) {
            const patch_vertex &p = mesh->vertices[tv[k]];
            pu[k] = nu[k] = p.u;
            pv[k] = nv[k] = p.v;
            if (tv[k] == vertex) {
                nu[k] = cu;
                nv[k] = cv;
            }
        }
        const double before = uv_area(pu[0], pv[0], pu[1], pv[1], pu[2], pv[2]);
        const double after = uv_area(nu[0], nv[0], nu[1], nv[1], nu[2], nv[2]);
        // Only a change of sign refuses the move: areas 0.5 and -0.1 do, while an area of exactly
        // zero before or after passes.
        if (before * after < 0.0) return 0;
    }
    return 1;
}

// Returns 1 when b directly follows a in the triangle's vertex order. The -1 covers both the
// reverse direction and a triangle that lacks a or b, so callers must know that the edge belongs
// to it.
int triangle_edge_orientation(const patch_mesh *mesh, int32_t t, int32_t a, int32_t b)
{
    const int k = triangle_vertex_index(mesh, t, a);
    if (k < 0) return -1;
    return mesh->triangles[t].v[tri_next(k)] == b ? 1 : -1;
}

int segments_cross_uv(const patch_mesh *mesh, int32_t a1, int32_t a2, int32_t b1, int32_t b2)
{
    // Each segment's ends must not lie strictly on one side of the other's line. A zero area
    // passes, so segments that touch, share an end or lie on one line are reported as crossing.
    if (patch_vertex_area(mesh, a1, a2, b1) * patch_vertex_area(mesh, a1, a2, b2) > 0.0) return 0;
    if (patch_vertex_area(mesh, b1, b2, a1) * patch_vertex_area(mesh, b1, b2, a2) > 0.0) return 0;
    return 1;
}

// Searches breadth first through the triangles around a, starting from the one stored with the
// vertex, for one that also contains b. It needs current neighbours and an existing mesh->work,
// whose contents it overwrites. A result of 0 means not found when status is 0, and out of memory
// when it is -5.
int32_t patch_find_edge_triangle(patch_mesh *mesh, int32_t a, int32_t b, int *status)
{
    *status = 0;
    const int32_t start = mesh->vertices[a].triangle;
    if (!start) return 0;
    int32_t stamp = 0;
    if ((*status = triangle_stamp_next(mesh, &stamp))) return 0;
    int_array *queue = mesh->work;
    queue->count = 0;
    if (!int_array_append(queue, start)) {
        *status = -5;
        return 0;
    }
    mesh->triangle_visits[start] = stamp;
    for (int32_t head = 0; head < queue->count; ++head) {
        const int32_t t = queue->data[head];
        const int k = triangle_vertex_index(mesh, t, a);
        // A triangle without a is not searched further, which also covers a starting triangle that
        // no longer contains the vertex.
        if (k < 0) continue;
        if (triangle_vertex_index(mesh, t, b) >= 0) return t;
        // The sides opposite the other two vertices are the ones that contain a, so the search
        // turns around a. Taking both directions reaches the triangles on either side of the start
        // when a lies on a boundary.
        const int sides[2] = {tri_next(k), tri_prev(k)};
        for (int s : sides) {
            const int32_t n = mesh->neighbours[3 * t + s];
            if (!n || mesh->triangle_visits[n] == stamp) continue;
            // Stamping on entry to the queue, not on removal, keeps a triangle reached from two
            // sides from being queued twice.
            mesh->triangle_visits[n] = stamp;
            if (!int_array_append(queue, n)) {
                *status = -5;
                return 0;
            }
        }
    }
    return 0;
}

int32_t patch_find_oriented_edge_triangle(patch_mesh *mesh, int32_t a, int32_t b, int *status)
{
    const int32_t t = patch_find_edge_triangle(mesh, a, b, status);
    // Also returns here when nothing was found, with status telling why.
    if (!t || triangle_edge_orientation(mesh, t, a, b) == 1) return t;
    const int k = triangle_vertex_index(mesh, t, a);
    const int j = triangle_vertex_index(mesh, t, b);
    // The side through a and b is opposite the third vertex.
    const int side = 3 - k - j;
    // The indices add up to 3, so a at 0 and b at 2 give side 1. The triangle across is returned
    // without checking its direction, and at a boundary the result is 0.
    return mesh->neighbours[3 * t + side];
}

// ---- Compaction and elements ---------------------------------------------------------

int patch_mesh_compact(patch_mesh *mesh)
{
    // Renumbers the mesh without gaps and trims its arrays. The maps take old ids to new ones,
    // with 0 for dropped. All ids and pointers held outside the mesh are stale afterwards.
    nv_scratch<int32_t> vmap, tmap;
    if (!vmap.allocate(static_cast<size_t>(mesh->vertex_count) + 1) ||
        !tmap.allocate(static_cast<size_t>(mesh->triangle_count) + 1))
        return -5;
    int32_t nv = 0, nt = 0;
    for (int32_t v = 1; v <= mesh->vertex_count; ++v) {
        const uint32_t f = mesh->vertices[v].flags;
        // With 2 and 4 of five vertices dropped, 1, 3 and 5 become 1, 2 and 3. A vertex that is
        // used but never inserted is dropped too.
        if ((f & PATCH_VERTEX_INSERTED) && !(f & PATCH_VERTEX_REMOVED)) vmap[v] = ++nv;
    }
    for (int32_t t = 1; t <= mesh->triangle_count; ++t)
        if (mesh->triangles[t].v[0]) tmap[t] = ++nt;
    // Visit stamps and region references do not move with their entities;
    // modification stamps and locks do, and the cached badness and normals
    // are reset.
    patch_mesh_vertex_array_free(mesh, PV_VISITS);
    const patch_triangle_array dropped[] = {PT_REGIONS, PT_VISITS};
    for (patch_triangle_array which : dropped) patch_mesh_triangle_array_free(mesh, which);
    // The moves below store into the mesh's arrays only: its counts and
    // array pointers are read once.
    const int32_t vertex_count = mesh->vertex_count, triangle_count = mesh->triangle_count;
    patch_vertex *vertices = mesh->vertices;
    patch_vertex_size *sizes = mesh->sizes;
    vertex_metric *metrics = mesh->metrics;
    int32_t *vertex_modified = mesh->vertex_modified;
    patch_triangle *triangles = mesh->triangles;
    triangle_circle *circles = mesh->circles;
    int32_t *triangle_modified = mesh->triangle_modified, *neighbours = mesh->neighbours;
    int32_t *quad_pairs = mesh->quad_pairs, *normal_flags = mesh->normal_flags;
    uint8_t *locks = mesh->locks;
    double *badness = mesh->badness;
    if (nv == vertex_count && nt == triangle_count) {
        // Everything stays: both maps are the identity, so that nothing
        // moves, the ids out of range are cleared and the cached badness
        // and normals are reset.
        auto kept = [](int32_t id, int32_t count) { return id >= 1 && id <= count ? id : 0; };
        for (int32_t v = 1; v <= vertex_count; ++v)
            vertices[v].triangle = kept(vertices[v].triangle, triangle_count);
        for (int32_t t = 1; t <= triangle_count; ++t) {
            int32_t *tv = triangles[t].v;
            for (int k = 0; k < 3; ++k) tv[k] = kept(tv[k], vertex_count);
            if (badness) badness[t] = 0.0;
            if (normal_flags) normal_flags[t] = 0;
            for (int k = 0; k < 3; ++k) {
                if (neighbours) neighbours[3 * t + k] = kept(neighbours[3 * t + k], triangle_count);
                if (quad_pairs) quad_pairs[3 * t + k] = kept(quad_pairs[3 * t + k], triangle_count);
            }
        }
    } else {
        // New ids never exceed old ones and are visited in rising order, so moving in place
        // overwrites only entries that were already read.
        for (int32_t v = 1; v <= vertex_count; ++v) {
            const int32_t to = vmap[v];
            if (!to) continue;
            patch_vertex p = vertices[v];
            p.triangle = p.triangle >= 1 && p.triangle <= triangle_count ? tmap[p.triangle] : 0;
            vertices[to] = p;
            if (sizes) sizes[to] = sizes[v];
            if (metrics) metrics[to] = metrics[v];
            if (vertex_modified) vertex_modified[to] = vertex_modified[v];
        }
        for (int32_t t = 1; t <= triangle_count; ++t) {
            const int32_t to = tmap[t];
            if (!to) continue;
            patch_triangle tr = triangles[t];
            for (int k = 0; k < 3; ++k) tr.v[k] = tr.v[k] >= 1 && tr.v[k] <= vertex_count ? vmap[tr.v[k]] : 0;
            triangles[to] = tr;
            if (circles) circles[to] = circles[t];
            if (triangle_modified) triangle_modified[to] = triangle_modified[t];
            if (locks) locks[to] = locks[t];
            if (badness) badness[to] = 0.0;
            // The normals are not moved; clearing their flag is what makes the old values under
            // the new id invalid.
            if (normal_flags) normal_flags[to] = 0;
            for (int k = 0; k < 3; ++k) {
                if (neighbours) {
                    const int32_t n = neighbours[3 * t + k];
                    // A link to a deleted triangle becomes 0, the same as a boundary. As links are
                    // renumbered rather than dropped, the adjacency flag can stay set.
                    neighbours[3 * to + k] = n >= 1 && n <= triangle_count ? tmap[n] : 0;
                }
                if (quad_pairs) {
                    const int32_t q = quad_pairs[3 * t + k];
                    quad_pairs[3 * to + k] = q >= 1 && q <= triangle_count ? tmap[q] : 0;
                }
            }
        }
    }
    mesh->vertex_count = nv;
    mesh->triangle_count = nt;
    // Shrinking a block cannot fail in a way that loses data: a failed
    // shrink keeps the larger block, which is still valid.
    side_array arrays[11];
    int n = vertex_arrays(mesh, arrays);
    for (int i = 0; i < n; ++i)
        resize_block(arrays[i].block, arrays[i].size, mesh->vertex_capacity, nv, mesh->vertex_allocated, nv);
    // No spare room is left, so the next append grows the arrays again. After a failed shrink the
    // recorded allocation is less than the real one, which at worst causes an earlier
    // reallocation.
    mesh->vertex_capacity = nv;
    mesh->vertex_allocated = nv;
    n = triangle_arrays(mesh, arrays);
    for (int i = 0; i < n; ++i)
        resize_block(arrays[i].block, arrays[i].size, mesh->triangle_capacity, nt, mesh->triangle_allocated, nt);
    mesh->triangle_capacity = nt;
    mesh->triangle_allocated = nt;
    return 0;
}

// Builds the list of triangles and quads from the current mesh, in order of triangle id. The old
// list goes first, so after a failure the mesh has none.
int patch_mesh_elements(patch_mesh *mesh)
{
    if (mesh->elements) {
        norvane_free(mesh->elements->items);
        norvane_free(mesh->elements);
        mesh->elements = nullptr;
    }
    patch_element_list *list = nv_new_record<patch_element_list>();
    if (!list) return -5;
    // No triangle yields more than one element, so the triangle count is an upper bound. The extra
    // entry keeps the request above zero for an empty mesh.
    list->items = static_cast<patch_element *>(
        norvane_calloc(static_cast<size_t>(mesh->triangle_count) + 1, sizeof(patch_element)));
    if (!list->items) {
        norvane_free(list);
        return -5;
    }
    int32_t n = 0;
    for (int32_t t = 1; t <= mesh->triangle_count; ++t) {
        const patch_triangle &tr = mesh->triangles[t];
        if (!tr.v[0]) continue;
        int side = -1;
        int32_t partner = 0;
        if (mesh->quad_pairs)
            for (int s = 0; s < 3 && side < 0; ++s)
                if (mesh->quad_pairs[3 * t + s]) {
                    side = s;
                    partner = mesh->quad_pairs[3 * t + s];
                }
        patch_element &e = list->items[n];
        if (side < 0) {
            e.nodes = 3;
            for (int k = 0; k < 3; ++k) e.v[k] = tr.v[k];
            e.v[3] = 0;
            e.flags = tr.flags & PATCH_TRIANGLE_OUTSIDE;
            ++list->triangles;
            ++n;
            continue;
        }
        // A quad is written at the lower id of its pair: for 12 and 30 it appears at 12 and is
        // skipped at 30. This relies on both triangles naming each other. The slot at n is not
        // advanced and serves the next element.
        if (partner < t) continue;  // written with its partner
        const patch_triangle &t2 = mesh->triangles[partner];
        int32_t opposite = 0;
        for (int k = 0; k < 3; ++k)
            if (t2.v[k] != tr.v[tri_next(side)] && t2.v[k] != tr.v[tri_prev(side)]) opposite = t2.v[k];
        e.nodes = 4;
        // The partner's far vertex goes between the ends of the shared side, which keeps the first
        // triangle's direction: (1, 2, 3) joined over side 0 with (3, 2, 4) gives 1, 2, 4, 3.
        e.v[0] = tr.v[side];
        e.v[1] = tr.v[tri_next(side)];
        e.v[2] = opposite;
        e.v[3] = tr.v[tri_prev(side)];
        e.flags = 0;
        ++list->quads;
        ++n;
    }
    mesh->elements = list;
    return 0;
}
