// The pre-processing run and the hand-over of its result.
//
// The topology processing is not built yet, so the run hands the input on as
// it is, as with `process_topology` off: a CAD or discrete CAD input comes
// back unchanged, a mesh input comes back as the CAD and discrete CAD models
// that the mesh-to-CAD builder makes of it, and the transfers give the
// host's maps new maps of the same type on the result, calling the host's
// functions with the same ids.
#include "cadprep/velkor.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/sizemap.h"
#include "norvane/status.h"

namespace {

// Size-map types whose maps answer per CAD face, edge or point id: 1 to 3,
// 5, 6, 10, 11, 12, 15 (mask 0x9c6e over the types 0 to 15).
constexpr uint32_t CARRIED_SIZEMAP_TYPES = 0x9c6eu;

bool is_mesh_sizemap_type(int32_t type) { return type == 4 || type == 8 || type == 13 || type == 14; }

// The result's thread safety: a CAD made from a mesh is thread-safe; a
// processed CAD is as thread-safe as the input.
void declare_thread_safety(velkor_session *session, norvane_cad *result)
{
    int32_t safe = 1;
    if (!session->mesh && session->cad) norvane_cad_get_thread_safety(session->cad, &safe);
    norvane_cad_set_thread_safety(result, safe ? 1 : 0);
}

}  // namespace

int velkor_run(velkor_session *session)
{
    if (!session) return NORVANE_STATUS_ERROR;
    session->run_status = -1;
    if (!session->cad && !session->mesh) return NORVANE_STATUS_ERROR;
    if (session->debug_flags & VELKOR_DEBUG_MODE) {
        session->options.verbosity = 100;
        session->driver_verbosity = 100;
    }
    if (!session->cad) {
        if (session->driver_verbosity >= 20) velkor_message(session, 0, "Creating CAD from mesh...\n");
        const int status = velkor_mesh2cad_build_cad(session, session->mesh, &session->cad, &session->dcad);
        if (status != NORVANE_STATUS_OK) return status;
        session->topology_flags &= ~(VELKOR_TOPO_PROCESS_2D_TOPOLOGY | VELKOR_TOPO_DISCARD_INPUT_2D_TOPOLOGY);
    }
    session->run_status = 0;
    return NORVANE_STATUS_OK;
}

norvane_cad *velkor_get_cad(velkor_session *session)
{
    if (!session) return nullptr;
    if (session->run_status != 0 || !session->cad) {
        session->result_status = NORVANE_STATUS_ERROR;
        return nullptr;
    }
    session->result_cad = session->cad;
    declare_thread_safety(session, session->cad);
    session->result_status = NORVANE_STATUS_OK;
    return session->cad;
}

norvane_dcad *velkor_get_dcad(velkor_session *session)
{
    if (!session) return nullptr;
    if (session->run_status != 0 || !session->dcad) {
        session->result_status = NORVANE_STATUS_ERROR;
        return nullptr;
    }
    norvane_cad *cad = nullptr;
    const int status = norvane_dcad_get_cad(session->dcad, &cad);
    if (status != NORVANE_STATUS_OK || !cad) {
        session->result_status = status != NORVANE_STATUS_OK ? status : NORVANE_STATUS_ERROR;
        return nullptr;
    }
    session->result_cad = cad;
    declare_thread_safety(session, cad);
    session->result_status = NORVANE_STATUS_OK;
    return session->dcad;
}

norvane_sizemap *velkor_transfer_sizemap(velkor_session *session, norvane_sizemap *sizemap)
{
    if (!session) return nullptr;
    session->result_status = NORVANE_STATUS_ERROR;
    if (!sizemap || !session->result_cad) return nullptr;
    int32_t type = 0;
    int status = norvane_sizemap_get_type(sizemap, &type);
    if (status != NORVANE_STATUS_OK) {
        session->result_status = status;
        return nullptr;
    }
    if (is_mesh_sizemap_type(type)) {
        // Maps of the input mesh answer for the CAD made from it; tag maps
        // only while tags are respected.
        if ((type == 13 || type == 14) && !(session->options.entity_flags & VELKOR_ENTITY_TAGS_RESPECT)) return nullptr;
        norvane_sizemap *out = nullptr;
        status = velkor_mesh2cad_transfer_sizemap(session, sizemap, session->result_cad, &out);
        session->result_status = out ? NORVANE_STATUS_OK : (status != NORVANE_STATUS_OK ? status : -1);
        return out;
    }
    if (type < 0 || type > 15 || !(CARRIED_SIZEMAP_TYPES & (1u << type))) return nullptr;
    norvane_generic_function function = nullptr;
    void *user_data = nullptr;
    status = norvane_sizemap_get_function(sizemap, &function);
    if (status == NORVANE_STATUS_OK) status = norvane_sizemap_get_user_data(sizemap, &user_data);
    if (status != NORVANE_STATUS_OK) {
        session->result_status = status;
        return nullptr;
    }
    norvane_sizemap *out = norvane_sizemap_new(session->result_cad, type, function, user_data);
    session->result_status = out ? NORVANE_STATUS_OK : NORVANE_STATUS_NOMEM;
    return out;
}

norvane_element_generation_map *velkor_transfer_element_generation_map(velkor_session *session,
                                                                       norvane_element_generation_map *map)
{
    if (!session) return nullptr;
    session->result_status = NORVANE_STATUS_ERROR;
    if (!map || !session->result_cad) return nullptr;
    int32_t type = 0;
    norvane_generic_function function = nullptr;
    void *user_data = nullptr;
    int status = norvane_element_generation_map_get_type(map, &type);
    if (status == NORVANE_STATUS_OK && type != NORVANE_ELEMENT_GENERATION_MAP_CAD_FACE) return nullptr;
    if (status == NORVANE_STATUS_OK) status = norvane_element_generation_map_get_function(map, &function);
    if (status == NORVANE_STATUS_OK) status = norvane_element_generation_map_get_user_data(map, &user_data);
    if (status != NORVANE_STATUS_OK) {
        session->result_status = status;
        return nullptr;
    }
    norvane_element_generation_map *out = norvane_element_generation_map_new(session->result_cad, type, function, user_data);
    session->result_status = out ? NORVANE_STATUS_OK : NORVANE_STATUS_NOMEM;
    return out;
}
