// Inputs of a session: the model (CAD, discrete CAD or mesh), the size maps
// by kind, the isotropic size functions and the element generation map.
//
// One input model per session, set before the computation: every setter
// answers -1 once the computation has started.  The session never takes
// ownership of what the host hands in.  Each size-map
// kind has at most one object slot and one callback pair (function and user
// data); the two are independent, and a later map of a kind replaces the
// earlier one.
#include "session/session_internal.h"

// A kind's position here is its index in `sizemaps` and `host_sizemaps`: kind 3 uses slot 0, kind
// 5 slot 3. Both arrays depend on this order. Kinds 7, 8 and 9 are absent and so have no object
// slot.
const int32_t tarnel_sizemap_slot_kinds[TARNEL_SIZEMAP_SLOT_COUNT] = {3, 2, 1, 5, 6, 12, 10, 11, 15, 4, 13, 14};

namespace {

// N is deduced from the array, so the loop bound follows the table when entries are added.
template <size_t N>
int index_of(const int32_t (&kinds)[N], int32_t kind)
{
    for (size_t i = 0; i < N; ++i)
        if (kinds[i] == kind) return static_cast<int>(i);
    return -1;
}

// Stores only the callback pair; a size map object already in the kind's slot stays. A null
// function is accepted and makes tarnel_make_iso_sizemaps skip the kind.
int set_iso_function(norvane_tarnel_session *session, int32_t kind, norvane_generic_function function,
                     void *user_data)
{
    if (!session || tarnel_settings_closed(session)) return NORVANE_STATUS_ERROR;
    // The result is used without a null test, so callers must pass a kind that has a callback
    // index.
    tarnel_sizemap_callback *pair = tarnel_sizemap_callback_of(session, kind);
    pair->function = function;
    pair->user_data = user_data;
    return NORVANE_STATUS_OK;
}

}  // namespace

int tarnel_sizemap_slot_index(int32_t kind) { return index_of(tarnel_sizemap_slot_kinds, kind); }

// Returns a pointer into the session, so writing through it changes the stored pair. Null for a
// null session or a kind without a callback index.
tarnel_sizemap_callback *tarnel_sizemap_callback_of(norvane_tarnel_session *session, int32_t kind)
{
    const int index = tarnel_sizemap_callback_index(kind);
    return session && index >= 0 ? &session->sizemap_callbacks[index] : nullptr;
}

// Returns the slot's address rather than its content, so a caller can fill it; a non-null result
// may still point to an empty slot.
norvane_sizemap **tarnel_sizemap_slot_of(norvane_tarnel_session *session, int32_t kind)
{
    const int index = tarnel_sizemap_slot_index(kind);
    return session && index >= 0 ? &session->sizemaps[index] : nullptr;
}

// Gives the functions set without an object a size map of their own, so that they can be found
// through `sizemaps`. `host_sizemaps` is left alone and keeps only what the host passed in.
int tarnel_make_iso_sizemaps(norvane_tarnel_session *session)
{
    if (!session) return NORVANE_STATUS_ERROR;
    for (int32_t kind : {3, 2, 1}) {
        tarnel_sizemap_callback *pair = tarnel_sizemap_callback_of(session, kind);
        norvane_sizemap **slot = tarnel_sizemap_slot_of(session, kind);
        // An occupied slot wins over the function. If norvane_tarnel_set_sizemap stored an object
        // of kind 3, its pair is set too, yet no second map is made here; calling this again
        // likewise makes no duplicates.
        if (!pair->function || *slot) continue;
        *slot = norvane_sizemap_new(session->cad, kind, pair->function, pair->user_data);
        // Maps made for earlier kinds stay in their slots, so a repeated call goes on with the
        // kinds still empty.
        if (!*slot) return NORVANE_STATUS_NOMEM;
    }
    return NORVANE_STATUS_OK;
}

extern "C" {

int norvane_tarnel_set_cad(norvane_tarnel_session *session, norvane_cad *cad)
{
    // A discrete model needs no test of its own here, since norvane_tarnel_set_dcad stores its CAD
    // model in `cad` as well.
    if (!session || tarnel_settings_closed(session) || session->cad || session->mesh) return NORVANE_STATUS_ERROR;
    session->cad = cad;
    return NORVANE_STATUS_OK;
}

int norvane_tarnel_data_set_cad(norvane_tarnel_session *session, norvane_cad *cad)
{
    return norvane_tarnel_set_cad(session, cad);
}

int norvane_tarnel_set_dcad(norvane_tarnel_session *session, norvane_dcad *dcad)
{
    if (!session || !dcad || tarnel_settings_closed(session) || session->cad || session->dcad || session->mesh)
        return NORVANE_STATUS_ERROR;
    norvane_cad *cad = nullptr;
    // The CAD model is taken from the discrete one, and both fields are written only once this
    // lookup succeeds, so a failure leaves the session as it was.
    const int status = norvane_dcad_get_cad(dcad, &cad);
    if (status != NORVANE_STATUS_OK) return status;
    session->dcad = dcad;
    session->cad = cad;
    return NORVANE_STATUS_OK;
}

int norvane_tarnel_data_set_dcad(norvane_tarnel_session *session, norvane_dcad *dcad)
{
    return norvane_tarnel_set_dcad(session, dcad);
}

int norvane_tarnel_set_mesh(norvane_tarnel_session *session, norvane_mesh *mesh)
{
    if (!session || tarnel_settings_closed(session) || session->mesh || session->cad) return NORVANE_STATUS_ERROR;
    session->mesh = mesh;
    return NORVANE_STATUS_OK;
}

int norvane_tarnel_set_sizemap(norvane_tarnel_session *session, norvane_sizemap *sizemap)
{
    if (!session || !sizemap || tarnel_settings_closed(session)) return NORVANE_STATUS_ERROR;
    int32_t kind = 0;
    void *user_data = nullptr;
    norvane_generic_function function = nullptr;
    // Each query runs only if the one before it succeeded, and nothing is stored until the kind
    // has been checked, so a rejected map leaves the earlier one in place.
    int status = norvane_sizemap_get_type(sizemap, &kind);
    if (status == NORVANE_STATUS_OK) status = norvane_sizemap_get_user_data(sizemap, &user_data);
    if (status == NORVANE_STATUS_OK) status = norvane_sizemap_get_function(sizemap, &function);
    if (status != NORVANE_STATUS_OK) return status;
    // Kinds 1 to 7 and 9 to 15; 8 is not a size map the session takes.
    if (kind < 1 || kind > 15 || kind == 8) return NORVANE_STATUS_ERROR;
    // Kinds 7 and 9 pass the range check but get -1 here; the object is then not kept, and the
    // call still returns OK.
    const int slot = tarnel_sizemap_slot_index(kind);
    if (slot >= 0) {
        session->sizemaps[slot] = sizemap;
        session->host_sizemaps[slot] = sizemap;
    }
    // The pair is overwritten along with the slot, so a function set earlier for this kind through
    // an isotropic setter is replaced.
    if (tarnel_sizemap_callback *pair = tarnel_sizemap_callback_of(session, kind)) {
        pair->function = function;
        pair->user_data = user_data;
    }
    return NORVANE_STATUS_OK;
}

int norvane_tarnel_data_set_sizemap(norvane_tarnel_session *session, norvane_sizemap *sizemap)
{
    return norvane_tarnel_set_sizemap(session, sizemap);
}

int norvane_tarnel_set_sizemap_iso_cad_face(norvane_tarnel_session *session,
                                            norvane_sizemap_iso_cad_face_function function, void *user_data)
{
    // The cast only lets one field hold every function type; the pointer must be cast back to its
    // own type before it is called.
    return set_iso_function(session, NORVANE_SIZEMAP_ISO_CAD_FACE, reinterpret_cast<norvane_generic_function>(function),
                            user_data);
}

int norvane_tarnel_data_set_sizemap_iso_cad_face(norvane_tarnel_session *session,
                                                 norvane_sizemap_iso_cad_face_function function, void *user_data)
{
    return norvane_tarnel_set_sizemap_iso_cad_face(session, function, user_data);
}

int norvane_tarnel_set_sizemap_iso_cad_edge(norvane_tarnel_session *session,
                                            norvane_sizemap_iso_cad_edge_function function, void *user_data)
{
    return set_iso_function(session, NORVANE_SIZEMAP_ISO_CAD_EDGE, reinterpret_cast<norvane_generic_function>(function),
                            user_data);
}

int norvane_tarnel_data_set_sizemap_iso_cad_edge(norvane_tarnel_session *session,
                                                 norvane_sizemap_iso_cad_edge_function function, void *user_data)
{
    return norvane_tarnel_set_sizemap_iso_cad_edge(session, function, user_data);
}

int norvane_tarnel_set_sizemap_iso_cad_point(norvane_tarnel_session *session,
                                             norvane_sizemap_iso_cad_point_function function, void *user_data)
{
    return set_iso_function(session, NORVANE_SIZEMAP_ISO_CAD_POINT,
                            reinterpret_cast<norvane_generic_function>(function), user_data);
}

int norvane_tarnel_data_set_sizemap_iso_cad_point(norvane_tarnel_session *session,
                                                  norvane_sizemap_iso_cad_point_function function, void *user_data)
{
    return norvane_tarnel_set_sizemap_iso_cad_point(session, function, user_data);
}

int norvane_tarnel_set_element_generation_map(norvane_tarnel_session *session, norvane_element_generation_map *map)
{
    // A null map is refused, so this call can replace an earlier map but not clear it.
    if (!session || !map || tarnel_settings_closed(session)) return NORVANE_STATUS_ERROR;
    int32_t type = 0;
    const int status = norvane_element_generation_map_get_type(map, &type);
    if (status != NORVANE_STATUS_OK) return status;
    // Only maps defined on CAD faces are accepted; the test comes before both assignments, so
    // another type leaves the current map untouched.
    if (type != NORVANE_ELEMENT_GENERATION_MAP_CAD_FACE) return NORVANE_STATUS_ERROR;
    session->element_generation_map = map;
    // A second reference to the host's map, separate from the working one, which pre-processing
    // re-targets onto its own model.
    session->host_element_generation_map = map;
    return NORVANE_STATUS_OK;
}

}  // extern "C"
