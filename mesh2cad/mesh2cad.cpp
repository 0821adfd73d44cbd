// The builder's entry, its context and class records, the visit stamps and
// the releases.
#include "mesh2cad/mesh2cad.h"

#include <cmath>
#include <cstring>

#include "common/clock.h"
#include "mesh2cad/mesh2cad_classify.h"
#include "mesh2cad/mesh2cad_create.h"
#include "mesh2cad/mesh2cad_import.h"
#include "mesh2cad/mesh2cad_sizemap.h"
#include "norvane/alloc.h"
#include "suite/nv_memory.h"

namespace {

// The context goes into the session's slot, which the session releases with
// its free hook (set here when the hooks were not installed); a context left
// there by an earlier build is released first.
void store_in_session(velkor_session *session, mesh2cad_context *context)
{
    // The old context goes through the hook still in the slot, so this has to run before that hook
    // is replaced below. The identity test keeps a context that is already in the slot from being
    // freed and then stored again.
    if (session->mesh2cad && session->mesh2cad != context && session->mesh2cad_hooks.free)
        session->mesh2cad_hooks.free(session->mesh2cad);
    session->mesh2cad = context;
    session->mesh2cad_hooks.free = mesh2cad_free;
}

// Whether a key table holds so many keys per bucket that it should get more
// buckets (and can: the new count stays in range).
template <class T>
bool crowded(const T *table)
{
    // With 8 buckets, 7 keys are not crowded but 8 are, and the callers then ask for 2 x 8 + 1 =
    // 17 buckets. The second test keeps that sum far below the int32 limit: at most 2 x 536870910
    // + 1.
    return table->count >= kMesh2cadKeysPerBucket * table->buckets && table->count < INT32_MAX / 4;
}

// The seconds since *since, which restarts now.
double lap(double *since)
{
    // One clock reading ends this lap and starts the next, so no time is lost between consecutive
    // laps.
    const double now = nv_wall_clock_seconds();
    const double seconds = now - *since;
    *since = now;
    return seconds;
}

// Leaves the pointers of the class as they are, so the record must not be used afterwards;
// mesh2cad_class_free frees it right after this call.
void free_class_work_sets(mesh2cad_class *klass)
{
    hash_free(klass->boundary);
    hash_free(klass->inner_ridges);
    hash_free(klass->boundary_count);
    hash_free(klass->uv_boundary);
    int_array_free(klass->chain_vertices);
    int_array_free(klass->chain_lengths);
    int_array_free(klass->chain_edges);
    int_array_free(klass->chain_flags);
    int_array_free(klass->chain_inner);
    hash_free(klass->ridge_edges);
    pair_map_free(klass->added_faces);
}

}  // namespace

bool mesh2cad_verbose(const mesh2cad_context *context, int32_t level)
{
    // Without a session no level is reached, not even 0, so such a context stays silent.
    return context->session && context->session->options.verbosity >= level;
}

bool mesh2cad_tags_respected(const mesh2cad_context *context)
{
    return context->session && (context->session->options.entity_flags & VELKOR_ENTITY_TAGS_RESPECT);
}

bool mesh2cad_required_respected(const mesh2cad_context *context)
{
    return context->session && (context->session->options.entity_flags & VELKOR_ENTITY_REQUIRED_RESPECT);
}

// The rounded pi is slightly too large, so 90 degrees gives about -1.7e-7 instead of 0. Replacing
// the constant can move edges that lie right at a threshold to the other side.
double mesh2cad_cosine_degrees(double angle) { return std::cos(angle * kMesh2cadPi / 180.0); }

void mesh2cad_install_hooks(velkor_session *session)
{
    velkor_mesh2cad_hooks hooks{};
    hooks.build_cad = mesh2cad_build_cad;
    hooks.transfer_sizemap = mesh2cad_transfer_sizemap;
    hooks.free = mesh2cad_free;
    velkor_session_set_mesh2cad_hooks(session, &hooks);
}

mesh2cad_context *mesh2cad_new(velkor_session *session, norvane_mesh *mesh)
{
    if (!session) return nullptr;
    auto *context = nv_new_record<mesh2cad_context>();
    if (!context) return nullptr;
    context->core = session->context;
    context->session = session;
    context->mesh = mesh;
    // The angle is copied, so a later change of the session's option does not reach a context that
    // already exists.
    context->ridge_angle = session->options.ridge_angle;
    context->cad_edge_count = 0;
    return context;
}

int mesh2cad_build_cad(norvane_mesh *mesh, velkor_session *session, norvane_cad **cad_out,
                       norvane_dcad **dcad_out)
{
    // The outputs are nulled before the arguments are checked, so a caller that passes only one of
    // them still gets null in it.
    if (cad_out) *cad_out = nullptr;
    if (dcad_out) *dcad_out = nullptr;
    if (!session || !mesh || !cad_out || !dcad_out) return -1;
    // Once the context exists there is no early return: a failing step only makes the later ones
    // be skipped, and control still reaches store_in_session, which hands the context over to the
    // session.
    mesh2cad_context *context = mesh2cad_new(session, mesh);
    if (!context) return -5;
    velkor_mesh2cad_times *times = &session->mesh2cad_times;
    *times = velkor_mesh2cad_times{};
    double since = nv_wall_clock_seconds();
    int status = mesh2cad_read_mesh(context);
    times->import = lap(&since);
    if (status == 0) status = mesh2cad_detect_lines(context);
    // Laps are taken whatever the status, so a skipped step is recorded with a time close to zero.
    times->ridges = lap(&since);
    if (status == 0) {
        // Classification starts with every stamp at 0, so marks left by the steps before it cannot
        // pass for visits of its own.
        mesh2cad_clear_stamps(context);
        status = mesh2cad_classify(context);
    }
    // The clock restarts here, which keeps the classification out of the CAD creation time.
    since = nv_wall_clock_seconds();
    if (status == 0) status = mesh2cad_create_cad(context, cad_out, dcad_out);
    times->cad_creation = lap(&since);
    if (status == 0) context->cad = *cad_out;
    store_in_session(session, context);
    return status;
}

int32_t mesh2cad_next_stamp(mesh2cad_context *context)
{
    // At 10000000 the next stamp is 10000001; the call after that wipes the faces and returns 1.
    // Without the wipe, old marks could equal the small numbers handed out again. A caller must
    // not rely on an older stamp across this call, since the wipe removes its marks too.
    if (context->stamp >= kMesh2cadStampLimit) {
        for (int32_t f = 1; f <= context->face_count; ++f) context->faces[f].stamp = 0;
        context->stamp = 1;
        return 1;
    }
    return ++context->stamp;
}

void mesh2cad_clear_stamps(mesh2cad_context *context)
{
    if (context->faces)
        for (int32_t f = 1; f <= context->face_count; ++f) context->faces[f].stamp = 0;
    // The next stamp is then 1, so 0 always reads as not visited.
    context->stamp = 0;
}

int mesh2cad_reserve_wires(mesh2cad_context *context, int32_t n)
{
    if (n <= context->wire_capacity) return 0;
    // Keeps capacity + 1 within int32: the largest accepted n, 1073741823, gives 2147483646 + 1.
    if (n > (INT32_MAX - 1) / 2) return -5;
    const int32_t capacity = 2 * n;
    // The context is updated only after the reallocation succeeded. The array may move, so
    // pointers to wire records must be fetched again after this call.
    void *block = norvane_realloc(context->wires, (static_cast<size_t>(capacity) + 1) * sizeof(mesh2cad_wire));
    if (!block) return -5;
    auto *wires = static_cast<mesh2cad_wire *>(block);
    // Slot 0 is zeroed too when the array is new.
    const int32_t first = context->wires ? context->wire_capacity + 1 : 0;
    // With capacity 10 and n = 11 the capacity becomes 22 and slots 11 to 22 are zeroed.
    // mesh2cad_free_wires depends on this, because it frees the points of every slot.
    std::memset(static_cast<void *>(wires + first), 0,
                static_cast<size_t>(capacity + 1 - first) * sizeof(mesh2cad_wire));
    context->wires = wires;
    context->wire_capacity = capacity;
    return 0;
}

void mesh2cad_free_wires(mesh2cad_context *context)
{
    // Runs to the capacity, not to the wire count, so points held by a slot beyond the count are
    // released as well.
    if (context->wires)
        for (int32_t w = 0; w <= context->wire_capacity; ++w) norvane_free(context->wires[w].points);
    norvane_free(context->wires);
    context->wires = nullptr;
    context->wire_count = 0;
    context->wire_capacity = 0;
}

int mesh2cad_spread_keys(int_hash *table) { return crowded(table) ? int_hash_rehash(table, 2 * table->count + 1) : 0; }

int mesh2cad_spread_keys(key_index *table)
{
    return crowded(table) ? key_index_rehash(table, 2 * table->count + 1) : 0;
}

int mesh2cad_spread_keys(pair_hash *table)
{
    return crowded(table) ? pair_hash_rehash(table, 2 * table->count + 1) : 0;
}

int mesh2cad_spread_keys(edge_record_hash *table)
{
    return crowded(table) ? edge_record_hash_rehash(table, 2 * table->count + 1) : 0;
}

int32_t mesh2cad_class_add_face(mesh2cad_class *klass, int32_t face)
{
    if (mesh2cad_spread_keys(klass->faces) != 0) return 0;
    return int_hash_insert(klass->faces, face);
}

void mesh2cad_class_backup_free(mesh2cad_backup_record *backup)
{
    if (!backup) return;
    multimap_free(backup->vertex_map);
    multimap_free(backup->edge_map);
    hash_free(backup->faces);
    norvane_free(backup->vertices);
    norvane_free(backup);
}

// Pointers and counts are reset together, so the call can be repeated: mesh2cad_class_free makes
// it again for a class whose check work is already gone.
void mesh2cad_class_free_check_work(mesh2cad_class *klass)
{
    norvane_free(klass->candidates);
    klass->candidates = nullptr;
    klass->candidate_count = klass->candidate_capacity = 0;
    d2d_free(klass->triangulation);
    klass->triangulation = nullptr;
    norvane_free(klass->d2d_vertex_of);
    klass->d2d_vertex_of = nullptr;
    klass->d2d_vertex_count = klass->d2d_vertex_capacity = 0;
}

void mesh2cad_class_free(mesh2cad_class *klass)
{
    if (!klass) return;
    multimap_free(klass->vertex_map);
    multimap_free(klass->edge_map);
    // After the hand-over the CAD face holds the layout, and deleting it here would leave that
    // face with a dangling pointer.
    if (!(klass->flags & MESH2CAD_CLASS_FLAT_HANDED_OVER)) flat_surface_delete(klass->flat);
    mesh2cad_class_free_check_work(klass);
    mesh2cad_class_backup_free(klass->backup);
    hash_free(klass->faces);
    free_class_work_sets(klass);
    norvane_free(klass);
}

void mesh2cad_clear(mesh2cad_context *context)
{
    if (!context) return;
    norvane_free(context->vertices);
    norvane_free(context->on_required_edge);
    // Classes are reached only through their owning face, so this must come before the face array
    // is freed. As one face per class carries the bit, each class is freed once.
    if (context->faces)
        for (int32_t f = 1; f <= context->face_count; ++f)
            if (context->faces[f].flags & MESH2CAD_FACE_OWNS_CLASS) mesh2cad_class_free(context->faces[f].klass);
    norvane_free(context->faces);
    norvane_free(context->group_flags);
    int_array_free(context->pending_corners);
    int_map_free(context->edge_first_vertex);
    int_map_free(context->edge_second_vertex);
    hash_free(context->ridges);
    hash_free(context->required_edges);
    hash_free(context->soft_ridges);
    hash_free(context->aniso_ridges);
    hash_free(context->followed_lines);
    hash_free(context->required_face_edges);
    hash_free(context->wire_edges);
    int_map_free(context->quad_partner);
    multimap_free(context->free_edges);
    multimap_free(context->vertex_graph);
    pair_map_free(context->cad_edges);
    pair_map_free(context->edge_tags);
    norvane_free(context->on_ridge);
    norvane_free(context->on_soft_ridge);
    norvane_free(context->on_aniso_ridge);
    norvane_free(context->on_followed_line);
    mesh2cad_free_wires(context);
    int_map_free(context->required_edge_tags);
    // The borrowed pointers and the angle are saved because the assignment below wipes the whole
    // record. The CAD model is not freed, as the session owns it; the context merely forgets it.
    norvane_context *core = context->core;
    velkor_session *session = context->session;
    norvane_mesh *mesh = context->mesh;
    const double ridge_angle = context->ridge_angle;
    *context = mesh2cad_context{};
    context->core = core;
    context->session = session;
    context->mesh = mesh;
    context->ridge_angle = ridge_angle;
}

void mesh2cad_free(mesh2cad_context *context)
{
    mesh2cad_clear(context);
    norvane_free(context);
}

int mesh2cad_edge_map_set(pair_map *map, int32_t a, int32_t b, int32_t value)
{
    const int32_t pair[2] = {a, b};
    const int32_t entry = pair_hash_insert_unordered(map->table, pair);
    if (!entry) return -5;
    // The table can grow on insertion while the value array does not, so the array catches up
    // here: with room for 4 values, entry 5 resizes it to the table's capacity. If that fails, the
    // pair stays in the table without a value.
    if (entry > map->capacity && pair_map_resize(map, map->table->capacity) != 0) return -5;
    // Setting an edge again, in either orientation, overwrites its value.
    map->values[entry] = value;
    return 0;
}

bool mesh2cad_edge_map_get(const pair_map *map, int32_t a, int32_t b, int32_t *value_out)
{
    if (!map) return false;
    const int32_t pair[2] = {a, b};
    const int32_t entry = pair_hash_find_unordered(map->table, pair);
    // An entry beyond the value array has no value to read, as after a failed resize in
    // mesh2cad_edge_map_set, and counts as absent. The output is then left untouched.
    if (!entry || entry > map->capacity) return false;
    if (value_out) *value_out = map->values[entry];
    return true;
}

bool mesh2cad_edge_in(const pair_hash *hash, int32_t a, int32_t b)
{
    const int32_t pair[2] = {a, b};
    // Entries are numbered from 1, so 0 means the pair was not found.
    return hash && pair_hash_find_unordered(hash, pair) != 0;
}
