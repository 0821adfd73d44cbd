// Size maps and element generation maps.
//
// Both are the same kind of record: a host function of a given kind with its
// user data, on a model (a CAD model, or a mesh for the per-vertex size map),
// attached to the model's context.  The core only stores them and hands them
// back; the per-vertex size map can also be queried and written out.
#include <cstdint>
#include <cstdio>

#include "norvane/context.h"
#include "norvane/mesh.h"
#include "norvane/sizemap.h"
#include "suite/context_internal.h"
#include "suite/nv_memory.h"
#include "suite/object.h"

namespace {

// What both map records hold after their header.
struct nv_function_map {
    int32_t kind;                            // size map kind, or element generation map type
    void *model;                             // the CAD model or mesh it was made on (not owned)
    norvane_generic_function function;       // the host function (may be null)
    void *user_data;                         // the host function's data
    norvane_delete_function delete_function; // called with user_data on delete (may be null)
    int32_t attached;                        // still attached to the context
};

}  // namespace

struct norvane_sizemap {
    nv_object_header header;
    nv_function_map map;
};

struct norvane_element_generation_map {
    nv_object_header header;
    nv_function_map map;
};

namespace {

constexpr int32_t NV_SIZEMAP_LAST_KIND = NORVANE_SIZEMAP_SIZE_SOURCE;
constexpr int32_t NV_ELEMENT_GENERATION_MAP_LAST_TYPE = 3;

bool sizemap_ok(const norvane_sizemap *sizemap)
{
    return sizemap && sizemap->header.kind == NV_OBJECT_SIZEMAP;
}

bool egm_ok(const norvane_element_generation_map *map)
{
    return map && map->header.kind == NV_OBJECT_ELEMENT_GENERATION_MAP;
}

// Creates a map record of type R with header kind `object_kind` on `model` and
// attaches it to the model's context with `destructor`; null on failure
// (nothing left allocated or attached).
template <class R>
R *new_function_map(uint32_t object_kind, void *model, int32_t kind, norvane_generic_function function,
                    void *user_data, norvane_delete_function destructor)
{
    norvane_context *context = nv_object_context_of(model);
    if (!context) return nullptr;
    R *record = nv_new_record<R>();
    if (!record) return nullptr;
    record->header.kind = object_kind;
    record->header.context = context;
    record->map.kind = kind;
    record->map.model = model;
    record->map.function = function;
    record->map.user_data = user_data;
    if (nv_context_attach_tracked(context, record, destructor, &record->map.attached) != NORVANE_STATUS_OK) {
        norvane_free(record);
        return nullptr;
    }
    return record;
}

// Detaches the record, hands the user data to its delete function and frees
// the record.  A map detached by hand may outlive its context.
template <class R>
void delete_function_map(R *record)
{
    if (record->map.attached) norvane_context_detach_object(record->header.context, record);
    const nv_function_map map = record->map;
    record->header.kind = NV_OBJECT_NONE;
    norvane_free(record);
    if (map.delete_function) map.delete_function(map.user_data);
}

void destroy_attached_sizemap(void *object) { norvane_sizemap_delete(static_cast<norvane_sizemap *>(object)); }

void destroy_attached_egm(void *object)
{
    norvane_element_generation_map_delete(static_cast<norvane_element_generation_map *>(object));
}

bool is_vertex_map(const norvane_sizemap *sizemap)
{
    return sizemap->map.kind == NORVANE_SIZEMAP_ISO_MESH_VERTEX;
}

// The size the host gives at `vertex` (checked by the caller), or the failure
// status; `*size` is written only on success.
int query_vertex_size(const norvane_sizemap *sizemap, int32_t vertex, double *size)
{
    if (!sizemap->map.function) return NORVANE_STATUS_ERROR;
    auto function = reinterpret_cast<norvane_sizemap_iso_mesh_vertex_function>(sizemap->map.function);
    double answer = -1.0;
    const int status = function(vertex, &answer, sizemap->map.user_data);
    if (status != NORVANE_STATUS_OK) return status;
    if (!(answer > 0.0)) return NORVANE_STATUS_ERROR;
    *size = answer;
    return NORVANE_STATUS_OK;
}

}  // namespace

extern "C" {

/* ---- Size maps ------------------------------------------------------------ */

norvane_sizemap *norvane_sizemap_new(void *model, int32_t kind, norvane_generic_function function,
                                     void *user_data)
{
    if (kind < 1 || kind > NV_SIZEMAP_LAST_KIND) return nullptr;
    const uint32_t model_kind = kind == NORVANE_SIZEMAP_ISO_MESH_VERTEX ? NV_OBJECT_MESH : NV_OBJECT_CAD;
    if (nv_object_kind_of(model) != model_kind) return nullptr;
    return new_function_map<norvane_sizemap>(NV_OBJECT_SIZEMAP, model, kind, function, user_data,
                                             destroy_attached_sizemap);
}

int norvane_sizemap_delete(norvane_sizemap *sizemap)
{
    if (!sizemap) return NORVANE_STATUS_OK;
    if (!sizemap_ok(sizemap)) return NORVANE_STATUS_ERROR;
    delete_function_map(sizemap);
    return NORVANE_STATUS_OK;
}

int norvane_sizemap_get_type(norvane_sizemap *sizemap, int32_t *kind)
{
    if (!sizemap_ok(sizemap)) return NORVANE_STATUS_ERROR;
    if (kind) *kind = sizemap->map.kind;
    return NORVANE_STATUS_OK;
}

int norvane_sizemap_get_function(norvane_sizemap *sizemap, norvane_generic_function *function)
{
    if (!sizemap_ok(sizemap)) return NORVANE_STATUS_ERROR;
    if (function) *function = sizemap->map.function;
    return NORVANE_STATUS_OK;
}

int norvane_sizemap_get_user_data(norvane_sizemap *sizemap, void **user_data)
{
    if (!sizemap_ok(sizemap)) return NORVANE_STATUS_ERROR;
    if (user_data) *user_data = sizemap->map.user_data;
    return NORVANE_STATUS_OK;
}

int norvane_sizemap_get_model(norvane_sizemap *sizemap, void **model)
{
    if (!sizemap_ok(sizemap)) return NORVANE_STATUS_ERROR;
    if (model) *model = sizemap->map.model;
    return NORVANE_STATUS_OK;
}

int norvane_sizemap_set_delete_function(norvane_sizemap *sizemap, norvane_delete_function delete_function)
{
    if (!sizemap_ok(sizemap)) return NORVANE_STATUS_ERROR;
    sizemap->map.delete_function = delete_function;
    return NORVANE_STATUS_OK;
}

int norvane_sizemap_iso_mesh_vertex_get_size(norvane_sizemap *sizemap, int32_t vertex, double *size)
{
    if (!sizemap_ok(sizemap) || !is_vertex_map(sizemap) || !size) return NORVANE_STATUS_ERROR;
    int32_t count = 0;
    if (norvane_mesh_get_vertex_count(static_cast<norvane_mesh *>(sizemap->map.model), &count) !=
        NORVANE_STATUS_OK)
        return NORVANE_STATUS_ERROR;
    if (vertex < 1 || vertex > count) return NORVANE_STATUS_ERROR;
    return query_vertex_size(sizemap, vertex, size);
}

int norvane_sizemap_write_sol(norvane_sizemap *sizemap, const char *path)
{
    if (!sizemap_ok(sizemap) || !is_vertex_map(sizemap) || !path) return NORVANE_STATUS_ERROR;
    int32_t count = 0;
    if (norvane_mesh_get_vertex_count(static_cast<norvane_mesh *>(sizemap->map.model), &count) !=
        NORVANE_STATUS_OK)
        return NORVANE_STATUS_ERROR;
    FILE *file = std::fopen(path, "w");
    if (!file) return NORVANE_STATUS_ERROR;
    bool written = std::fprintf(file, "MeshVersionFormatted 2\n\nDimension 3\n\nSolAtVertices\n%d\n1 1\n",
                                static_cast<int>(count)) > 0;
    for (int32_t vertex = 1; written && vertex <= count; ++vertex) {
        double size = 0.0;
        if (query_vertex_size(sizemap, vertex, &size) != NORVANE_STATUS_OK) size = 0.0;
        written = std::fprintf(file, "%1.17e\n", size) > 0;
    }
    written = written && std::fprintf(file, "\nEnd\n") > 0;
    written = std::fclose(file) == 0 && written;
    return written ? NORVANE_STATUS_OK : NORVANE_STATUS_ERROR;
}

/* ---- Element generation maps ---------------------------------------------- */

norvane_element_generation_map *norvane_element_generation_map_new(void *model, int32_t type,
                                                                   norvane_generic_function function,
                                                                   void *user_data)
{
    if (type < 1 || type > NV_ELEMENT_GENERATION_MAP_LAST_TYPE) return nullptr;
    if (nv_object_kind_of(model) != NV_OBJECT_CAD) return nullptr;
    return new_function_map<norvane_element_generation_map>(NV_OBJECT_ELEMENT_GENERATION_MAP, model, type,
                                                            function, user_data, destroy_attached_egm);
}

int norvane_element_generation_map_delete(norvane_element_generation_map *map)
{
    if (!map) return NORVANE_STATUS_OK;
    if (!egm_ok(map)) return NORVANE_STATUS_ERROR;
    delete_function_map(map);
    return NORVANE_STATUS_OK;
}

int norvane_element_generation_map_get_type(norvane_element_generation_map *map, int32_t *type)
{
    if (!egm_ok(map)) return NORVANE_STATUS_ERROR;
    if (type) *type = map->map.kind;
    return NORVANE_STATUS_OK;
}

int norvane_element_generation_map_get_function(norvane_element_generation_map *map,
                                                norvane_generic_function *function)
{
    if (!egm_ok(map)) return NORVANE_STATUS_ERROR;
    if (function) *function = map->map.function;
    return NORVANE_STATUS_OK;
}

int norvane_element_generation_map_get_user_data(norvane_element_generation_map *map, void **user_data)
{
    if (!egm_ok(map)) return NORVANE_STATUS_ERROR;
    if (user_data) *user_data = map->map.user_data;
    return NORVANE_STATUS_OK;
}

int norvane_element_generation_map_get_model(norvane_element_generation_map *map, void **model)
{
    if (!egm_ok(map)) return NORVANE_STATUS_ERROR;
    if (model) *model = map->map.model;
    return NORVANE_STATUS_OK;
}

int norvane_element_generation_map_set_delete_function(norvane_element_generation_map *map,
                                                       norvane_delete_function delete_function)
{
    if (!egm_ok(map)) return NORVANE_STATUS_ERROR;
    map->map.delete_function = delete_function;
    return NORVANE_STATUS_OK;
}

}  // extern "C"
