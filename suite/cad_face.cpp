// CAD faces: construction, copies, affine re-parametrisation, attributes,
// ranges, periodicity, their edge and point lists, and face points.
#include <cmath>
#include <cstring>
#include <utility>

#include "suite/cad_internal.h"

namespace {

// ---- Face-id index of a model --------------------------------------------------

// Points the index entry of `id` at the first face of the list with that id,
// or removes it when there is none.  Needs no memory when the entry exists or
// when room was reserved.
void reindex_face_id(norvane_cad *cad, int32_t id)
{
    // The scan runs in list order, so with duplicate ids the earliest face in the list wins. The
    // cost grows with the number of faces, which is why callers come here only when an entry may
    // have changed hands.
    for (int32_t i = 0; i < cad->faces.count; ++i) {
        if (cad->faces.items[i]->id == id) {
            // The call returns the existing slot untouched when the id is already indexed, so the
            // assignment below is what redirects an old entry to this face.
            norvane_cad_face **slot = nv_id_map_get_or_insert(&cad->face_by_id, id, cad->faces.items[i], nullptr);
            if (slot) *slot = cad->faces.items[i];
            return;
        }
    }
    nv_id_map_erase(&cad->face_by_id, id);
}

// Adds the face to the model's list and index, returning -5 with the face still detached when
// memory runs out. Both steps that can fail come before the face is changed.
int attach_face(norvane_cad *cad, norvane_cad_face *face)
{
    // Reserving one extra entry up front means the insertion at the end cannot fail, so a face
    // never sits in the list without its id being findable.
    if (!nv_id_map_reserve(&cad->face_by_id, cad->face_by_id.count + 1)) return -5;
    if (!nv_array_push(&cad->faces, face)) return -5;
    face->cad = cad;
    // An earlier face with the same id stays the one found by id.
    nv_id_map_get_or_insert(&cad->face_by_id, face->id, face, nullptr);
    return 0;
}

// Takes the face out of its model without freeing it, and does nothing for a face that has no
// model. The list is updated before the index, because reindex_face_id scans the list and would
// otherwise find this same face again.
void detach_face(norvane_cad_face *face)
{
    norvane_cad *cad = face->cad;
    if (!cad) return;
    for (int32_t i = 0; i < cad->faces.count; ++i) {
        if (cad->faces.items[i] == face) {
            nv_array_remove(&cad->faces, i);
            break;
        }
    }
    norvane_cad_face **indexed = nv_id_map_find(&cad->face_by_id, face->id);
    // The index changes only if it pointed at this face. With faces A and B both of id 7, removing
    // B leaves the entry on A, while removing A moves it to B.
    if (indexed && *indexed == face) reindex_face_id(cad, face->id);
    face->cad = nullptr;
}

// A null face together with the identity map means the face is its own original. The matrix is
// row-major, so m[0] and m[3] are the diagonal.
void set_identity_origin(nv_cad_face_origin *origin)
{
    origin->face = nullptr;
    origin->m[0] = 1.0;
    origin->m[1] = 0.0;
    origin->m[2] = 0.0;
    origin->m[3] = 1.0;
    origin->c[0] = 0.0;
    origin->c[1] = 0.0;
}

// The origin of a face made from `source` with the same parameters.
nv_cad_face_origin origin_through(norvane_cad_face *source)
{
    nv_cad_face_origin origin = source->origin;
    // A source that is its own original carries the identity map, so filling in the face is
    // enough. A source that already has an origin passes it on, so a copy of a copy refers
    // straight to the first face and chains never build up.
    if (!origin.face) origin.face = source;
    return origin;
}

// A new face record with the defaults of norvane_cad_face_new, not attached.
norvane_cad_face *face_alloc(int32_t id)
{
    // Only the defaults that differ from zero are set below; the empty lists, null pointers and
    // cleared flags rely on the record arriving zeroed.
    norvane_cad_face *face = nv_new_record<norvane_cad_face>();
    if (!face) return nullptr;
    // The list of original ids starts with the face's own id. A later norvane_cad_face_set_id does
    // not touch it.
    if (!nv_cad_original_ids_init(&face->original_ids, id)) {
        norvane_free(face);
        return nullptr;
    }
    face->id = id;
    face->uid = id;
    face->orientation = 1;
    face->fallback_range[1] = 1.0;
    face->fallback_range[3] = 1.0;
    set_identity_origin(&face->origin);
    // Relaxed order is enough because no other thread can see the face yet.
    face->trim.store(nullptr, std::memory_order_relaxed);
    return face;
}

// A copy of the source's surface and attributes without edges and points,
// not attached.  Null on failure.
norvane_cad_face *face_copy(norvane_cad_face *source)
{
    double range[4];
    // The range is taken from the source first because it may depend on the source's edges, which
    // the copy does not receive. Computing it can fail for lack of memory, and at this point there
    // is nothing to undo.
    if (nv_cad_face_effective_range(source, range) != 0) return nullptr;
    norvane_cad_face *face = nv_new_record<norvane_cad_face>();
    if (!face) return nullptr;
    if (!nv_cad_original_ids_copy(&face->original_ids, &source->original_ids)) {
        norvane_free(face);
        return nullptr;
    }
    // With a clone function the copy gets its own data; without one it shares the source's pointer
    // and is marked as not owning it, so the shared data must outlive the copy.
    if (!nv_cad_user_data_copy(&face->user_data, &source->user_data)) {
        nv_array_free(&face->original_ids);
        norvane_free(face);
        return nullptr;
    }
    face->id = source->id;
    face->tag = source->tag;
    face->uid = source->uid;
    face->orientation = source->orientation;
    face->function = source->function;
    face->is_affine = source->is_affine;
    face->affine = source->affine;
    // The affine record repeats the user data pointer, so it has to follow the copy's own data.
    // Keeping the source's pointer would leave the copy evaluating through data that goes away
    // with the source when the data was cloned.
    face->affine.user_data = face->user_data.data;
    face->has_range = source->has_range;
    std::memcpy(face->urange, source->urange, sizeof face->urange);
    std::memcpy(face->vrange, source->vrange, sizeof face->vrange);
    // Without its edges, the copy answers the source's effective range.
    std::memcpy(face->fallback_range, range, sizeof range);
    face->has_periodicity = source->has_periodicity;
    face->u_periodic = source->u_periodic;
    face->v_periodic = source->v_periodic;
    face->u_period = source->u_period;
    face->v_period = source->v_period;
    face->origin = origin_through(source);
    face->trim.store(nullptr, std::memory_order_relaxed);
    return face;
}

// ---- Affine changes of parameters ------------------------------------------------

// Index of the old parameter that new parameter j is made from.
inline int source_index(int32_t swap, int j) { return swap ? 1 - j : j; }

// `outer` after `inner`: new = outer(inner(old)).
nv_cad_surface_affine compose(const nv_cad_surface_affine &inner, const nv_cad_surface_affine &outer)
{
    nv_cad_surface_affine result = outer;
    // Two swaps cancel out, so the result swaps only when exactly one of the maps does.
    result.swap = (inner.swap != outer.swap) ? 1 : 0;
    for (int j = 0; j < 2; ++j) {
        const int m = source_index(outer.swap, j);
        // Example: inner gives (2u + 1, 3v) and outer swaps with scale (10, 1) and offset (5, 0).
        // For j = 0, m is 1, so the scale is 10 * 3 = 30 and the offset 10 * 0 + 5 = 5, that is u'
        // = 30v + 5.
        result.scale[j] = outer.scale[j] * inner.scale[m];
        result.offset[j] = outer.scale[j] * inner.offset[m] + outer.offset[j];
    }
    return result;
}

// The image of the box `box` (umin umax vmin vmax) under the map.
void map_box(const nv_cad_surface_affine &map, const double box[4], double out[4])
{
    for (int j = 0; j < 2; ++j) {
        const int m = source_index(map.swap, j);
        double a = map.scale[j] * box[2 * m] + map.offset[j];
        double b = map.scale[j] * box[2 * m + 1] + map.offset[j];
        // A negative scale reverses the interval, and the bounds must stay ordered. With scale -2
        // and offset 1, [0, 3] maps to 1 and -5, stored as [-5, 1].
        if (a > b) std::swap(a, b);
        out[2 * j] = a;
        out[2 * j + 1] = b;
    }
}

}  // namespace

// ---- Internal services ---------------------------------------------------------

void nv_cad_face_destroy(norvane_cad_face *face)
{
    // Frees everything the face owns: edges, points, id list, owned user data and the boundary
    // cache. It does not touch the model, so an attached face must go through detach_face first or
    // the model keeps a dangling pointer.
    for (int32_t i = 0; i < face->edges.count; ++i) {
        // The owner is cleared first so that the edge no longer counts as held by a list while
        // this loop is still walking that list.
        face->edges.items[i]->owner = nullptr;
        nv_cad_edge_destroy(face->edges.items[i]);
    }
    nv_array_free(&face->edges);
    for (int32_t i = 0; i < face->points.count; ++i) norvane_free(face->points.items[i]);
    nv_array_free(&face->points);
    nv_array_free(&face->original_ids);
    nv_cad_user_data_release(&face->user_data);
    nv_cad_trim_free(face->trim.exchange(nullptr));
    norvane_free(face);
}

extern "C" {

// ---- Construction ----------------------------------------------------------------

norvane_cad_face *norvane_cad_face_new(norvane_cad *cad, int32_t id, norvane_cad_surface_function function,
                                       void *user_data)
{
    if (!nv_cad_valid(cad) || !function) return nullptr;
    norvane_cad_face *face = face_alloc(id);
    if (!face) return nullptr;
    face->function = function;
    face->user_data.data = user_data;
    // The face is marked as owner from the start, but no delete function is set here. The host
    // registers one afterwards with norvane_cad_face_set_delete_function.
    face->user_data.owned = 1;
    if (attach_face(cad, face) != 0) {
        nv_cad_face_destroy(face);
        return nullptr;
    }
    return face;
}

norvane_cad_face *norvane_cad_face_clone(norvane_cad_face *face)
{
    if (!face) return nullptr;
    // The result is detached and belongs to the caller, who either attaches it or deletes it. It
    // has neither edges nor points.
    return face_copy(face);
}

norvane_cad_face *norvane_cad_face_new_copy(norvane_cad_face *face) { return norvane_cad_face_clone(face); }

norvane_cad_face *norvane_cad_face_new_pafftrans(norvane_cad *cad, norvane_cad_face *face, int32_t id,
                                                 const double scale[2], const double offset[2], int32_t swap_uv,
                                                 int32_t reverse_orientation)
{
    // A null model is allowed and yields a detached face, and a null offset counts as zero. A
    // model that is given must be valid.
    if (!face || !scale || (cad && !nv_cad_valid(cad))) return nullptr;
    nv_cad_surface_affine map{};
    map.swap = swap_uv ? 1 : 0;
    for (int j = 0; j < 2; ++j) {
        map.scale[j] = scale[j];
        map.offset[j] = offset ? offset[j] : 0.0;
        // A zero scale would collapse a parameter and make the map impossible to invert, which the
        // origin computation below needs. Checking before the copy leaves nothing to free on
        // rejection.
        if (!std::isfinite(map.scale[j]) || map.scale[j] == 0.0 || !std::isfinite(map.offset[j])) return nullptr;
    }
    norvane_cad_face *result = face_copy(face);
    if (!result) return nullptr;

    // Surface: the base host function through the composed change of parameters.
    nv_cad_surface_affine base{};
    if (face->is_affine) {
        // A face that is already re-parametrised contributes its stored map, so repeated
        // transformations fold into one map over the host function instead of nesting.
        base = face->affine;
    } else {
        base.function = face->function;
        // Offsets and swap are already zero from the initialisation, so unit scales complete the
        // identity map.
        base.scale[0] = base.scale[1] = 1.0;
    }
    nv_cad_surface_affine composed = compose(base, map);
    // compose takes function and user data from the outer map, where they are null, so both are
    // filled in here. The data comes from the result rather than from the base, since it may have
    // been cloned.
    composed.function = base.function;
    composed.user_data = result->user_data.data;
    result->is_affine = 1;
    result->affine = composed;

    result->id = id;
    // The orientation setter accepts any integer, so only the values 1 and -1 are flipped and
    // others are kept as they are.
    if (reverse_orientation && (result->orientation == 1 || result->orientation == -1))
        result->orientation = -result->orientation;

    // Ranges and periods follow the map.
    if (face->has_range) {
        const double box[4] = {face->urange[0], face->urange[1], face->vrange[0], face->vrange[1]};
        double mapped[4];
        map_box(map, box, mapped);
        result->urange[0] = mapped[0];
        result->urange[1] = mapped[1];
        result->vrange[0] = mapped[2];
        result->vrange[1] = mapped[3];
    }
    double fallback[4];
    // The copy's fallback already holds the source's effective range, so mapping it gives the
    // right range even when the source took its range from its edges.
    map_box(map, result->fallback_range, fallback);
    std::memcpy(result->fallback_range, fallback, sizeof fallback);
    if (face->has_periodicity) {
        const int32_t flags[2] = {face->u_periodic, face->v_periodic};
        const double periods[2] = {face->u_period, face->v_period};
        const int mu = source_index(map.swap, 0);
        const int mv = source_index(map.swap, 1);
        result->u_periodic = flags[mu];
        result->v_periodic = flags[mv];
        // A period is a length, so the offset plays no part and the sign of the scale is dropped.
        // Scale -2 turns a period of 3 into 6. With a swap, the flag and the period both come from
        // the other parameter.
        result->u_period = std::fabs(map.scale[0]) * periods[mu];
        result->v_period = std::fabs(map.scale[1]) * periods[mv];
    }

    // Original (u, v) = source origin applied to old (u, v) = P^-1 (u', v').
    double inv_m[4] = {0.0, 0.0, 0.0, 0.0};
    double inv_c[2];
    for (int j = 0; j < 2; ++j) {
        const int m = source_index(map.swap, j);  // old_m = (new_j - offset_j) / scale_j
        // Row m of the inverse yields old parameter m. Example with swap, scale (2, 4) and offset
        // (6, 8): u' = 2v + 6 and v' = 4u + 8, so inv_m is {0, 0.25, 0.5, 0} and inv_c is (-2,
        // -3), giving u = 0.25v' - 2 and v = 0.5u' - 3.
        inv_m[2 * m + j] = 1.0 / map.scale[j];
        inv_c[m] = -map.offset[j] / map.scale[j];
    }
    const nv_cad_face_origin through = origin_through(face);
    nv_cad_face_origin origin = through;
    // Matrix product of the source's origin map with the inverse, followed by its offset applied
    // to inv_c. The order matters: new parameters first go back to the source face, then on to the
    // original.
    origin.m[0] = through.m[0] * inv_m[0] + through.m[1] * inv_m[2];
    origin.m[1] = through.m[0] * inv_m[1] + through.m[1] * inv_m[3];
    origin.m[2] = through.m[2] * inv_m[0] + through.m[3] * inv_m[2];
    origin.m[3] = through.m[2] * inv_m[1] + through.m[3] * inv_m[3];
    origin.c[0] = through.m[0] * inv_c[0] + through.m[1] * inv_c[1] + through.c[0];
    origin.c[1] = through.m[2] * inv_c[0] + through.m[3] * inv_c[1] + through.c[1];
    result->origin = origin;

    if (cad && attach_face(cad, result) != 0) {
        nv_cad_face_destroy(result);
        return nullptr;
    }
    return result;
}

int norvane_cad_face_attach(norvane_cad_face *face, norvane_cad *cad)
{
    // A face belongs to at most one model, so one that is already attached is refused. On any
    // failure the caller still owns the face.
    if (!face || !nv_cad_valid(cad) || face->cad) return -1;
    return attach_face(cad, face);
}

int norvane_cad_face_delete(norvane_cad_face *face)
{
    if (!face) return 0;
    // Detaching must come first, because it reads the id and searches the model for this pointer.
    // It is a no-op for detached faces.
    detach_face(face);
    nv_cad_face_destroy(face);
    return 0;
}

int norvane_cad_face_get_cad(norvane_cad_face *face, norvane_cad **cad)
{
    if (!face) return -1;
    if (cad) *cad = face->cad;
    return 0;
}

// ---- Attributes ----------------------------------------------------------------

int norvane_cad_face_set_id(norvane_cad_face *face, int32_t id)
{
    if (!face) return -1;
    norvane_cad *cad = face->cad;
    // Without a model there is no index to maintain, and an unchanged id leaves the index as it
    // is.
    if (!cad || id == face->id) {
        face->id = id;
        return 0;
    }
    // Room for the new id is secured before anything changes, so a -5 leaves the face and the
    // index as they were.
    if (!nv_id_map_reserve(&cad->face_by_id, cad->face_by_id.count + 1)) return -5;
    const int32_t old = face->id;
    face->id = id;
    // Both ids are reindexed after the field is set, since the scan reads the ids from the faces.
    // The old id passes to the next face that has it or is erased; the new id goes to whichever
    // face comes first in the list, which need not be this one.
    reindex_face_id(cad, old);
    reindex_face_id(cad, id);
    return 0;
}

int norvane_cad_face_get_id(norvane_cad_face *face, int32_t *id)
{
    if (!face) return -1;
    if (id) *id = face->id;
    return 0;
}

NV_CAD_INT_FIELD(face, tag, tag)
NV_CAD_INT_FIELD(face, uid, uid)
NV_CAD_INT_FIELD(face, orientation, orientation)

int norvane_cad_face_get_original_id_count(norvane_cad_face *face, int32_t *count)
{
    return nv_cad_get_original_id_count(face, count);
}

int norvane_cad_face_get_original_id(norvane_cad_face *face, int32_t index, int32_t *id)
{
    // The index is 1-based, and values outside 1 to the count return -1.
    return nv_cad_get_original_id(face, index, id);
}

int norvane_cad_face_add_original_id(norvane_cad_face *face, int32_t id)
{
    return nv_cad_add_original_id(face, id);
}

int norvane_cad_face_reset_original_id(norvane_cad_face *face)
{
    return nv_cad_reset_original_id(face);
}

int norvane_cad_face_set_delete_function(norvane_cad_face *face, norvane_delete_function function)
{
    return nv_cad_set_delete_function(face, function);
}

int norvane_cad_face_set_clone_function(norvane_cad_face *face, norvane_clone_function function)
{
    return nv_cad_set_clone_function(face, function);
}

// ---- Range and periodicity ---------------------------------------------------------

int norvane_cad_face_set_surface_parametric_range(norvane_cad_face *face, const double urange[2],
                                                  const double vrange[2])
{
    if (!face) return -1;
    // Two null pointers withdraw the declared range, so the effective range comes from the edges
    // or the fallback again. A single null pointer is an error.
    if (!urange && !vrange) {
        face->has_range = 0;
        return 0;
    }
    if (!urange || !vrange) return -1;
    for (int k = 0; k < 2; ++k)
        if (!std::isfinite(urange[k]) || !std::isfinite(vrange[k])) return -1;
    // Equal bounds are accepted; only reversed ones are rejected. All checks precede the first
    // write, so a refused call keeps the previous range.
    if (urange[0] > urange[1] || vrange[0] > vrange[1]) return -1;
    face->has_range = 1;
    face->urange[0] = urange[0];
    face->urange[1] = urange[1];
    face->vrange[0] = vrange[0];
    face->vrange[1] = vrange[1];
    return 0;
}

int norvane_cad_face_has_surface_parametric_range(norvane_cad_face *face, int32_t *has_range)
{
    if (!face) return -1;
    if (has_range) *has_range = face->has_range;
    return 0;
}

int norvane_cad_face_get_surface_parametric_range(norvane_cad_face *face, double urange[2], double vrange[2])
{
    if (!face) return -1;
    double range[4];
    // Answers even when no range was declared. It may have to build the boundary cache, so it can
    // fail with -5, in which case the outputs are left unwritten.
    const int status = nv_cad_face_effective_range(face, range);
    if (status != 0) return status;
    if (urange) {
        urange[0] = range[0];
        urange[1] = range[1];
    }
    if (vrange) {
        vrange[0] = range[2];
        vrange[1] = range[3];
    }
    return 0;
}

int norvane_cad_face_set_surface_periodicity(norvane_cad_face *face, int32_t u_periodic, int32_t v_periodic,
                                             double u_period, double v_period)
{
    // Both periods must be finite even for a direction that is not periodic.
    if (!face || !std::isfinite(u_period) || !std::isfinite(v_period)) return -1;
    face->has_periodicity = 1;
    face->u_periodic = u_periodic ? 1 : 0;
    face->v_periodic = v_periodic ? 1 : 0;
    face->u_period = u_period;
    face->v_period = v_period;
    return 0;
}

int norvane_cad_face_has_surface_periodicity(norvane_cad_face *face, int32_t *has_periodicity)
{
    if (!face) return -1;
    if (has_periodicity) *has_periodicity = face->has_periodicity;
    return 0;
}

int norvane_cad_face_get_surface_periodicity(norvane_cad_face *face, int32_t *u_periodic, int32_t *v_periodic,
                                             double *u_period, double *v_period)
{
    if (!face) return -1;
    // Without a declaration the getter still succeeds and reports no periodicity and zero periods.
    const bool declared = face->has_periodicity != 0;
    if (u_periodic) *u_periodic = declared ? face->u_periodic : 0;
    if (v_periodic) *v_periodic = declared ? face->v_periodic : 0;
    if (u_period) *u_period = declared ? face->u_period : 0.0;
    if (v_period) *v_period = declared ? face->v_period : 0.0;
    return 0;
}

// ---- Edge and point lists ------------------------------------------------------------

int norvane_cad_face_get_edge_count(norvane_cad_face *face, int32_t *count)
{
    if (!face) return -1;
    if (count) *count = face->edges.count;
    return 0;
}

int norvane_cad_face_get_edge(norvane_cad_face *face, int32_t index, norvane_cad_edge **edge)
{
    if (!face || index < 1 || index > face->edges.count) return -1;
    // Indices run from 1 to the count. The edge stays owned by the face.
    if (edge) *edge = face->edges.items[index - 1];
    return 0;
}

int norvane_cad_face_get_point_count(norvane_cad_face *face, int32_t *count)
{
    if (!face) return -1;
    if (count) *count = face->points.count;
    return 0;
}

int norvane_cad_face_get_point(norvane_cad_face *face, int32_t index, norvane_cad_point **point)
{
    if (!face || index < 1 || index > face->points.count) return -1;
    if (point) *point = face->points.items[index - 1];
    return 0;
}

// ---- Original geometry ---------------------------------------------------------------

int norvane_cad_face_get_original_geometry(norvane_cad_face *face, const double uv[2],
                                           norvane_cad_face **original, double original_uv[2])
{
    if (!face || !uv) return -1;
    const nv_cad_face_origin &o = face->origin;
    // A face without a recorded origin answers with itself and unchanged parameters.
    if (original) *original = o.face ? o.face : face;
    if (original_uv) {
        const double u = uv[0];
        const double v = uv[1];
        if (o.face) {
            original_uv[0] = o.m[0] * u + o.m[1] * v + o.c[0];
            original_uv[1] = o.m[2] * u + o.m[3] * v + o.c[1];
        } else {
            original_uv[0] = u;
            original_uv[1] = v;
        }
    }
    return 0;
}

int norvane_cad_face_set_original_geometry(norvane_cad_face *face, norvane_cad_face *original)
{
    if (!face) return -1;
    set_identity_origin(&face->origin);
    // Any earlier map is discarded, so the new original is taken to share this face's parameters.
    // Passing null or the face itself makes it its own original again.
    if (original != face) face->origin.face = original;
    return 0;
}

// ---- Face points ---------------------------------------------------------------------

norvane_cad_point *norvane_cad_point_new(norvane_cad_face *face, int32_t id, const double uv[2])
{
    if (!face || !uv || !std::isfinite(uv[0]) || !std::isfinite(uv[1])) return nullptr;
    norvane_cad_point *point = nv_new_record<norvane_cad_point>();
    if (!point) return nullptr;
    // The face's list takes ownership, and nv_cad_face_destroy frees the point with it. If the
    // push fails the point is in no list yet, so it is freed here.
    if (!nv_array_push(&face->points, point)) {
        norvane_free(point);
        return nullptr;
    }
    point->face = face;
    point->id = id;
    point->uv[0] = uv[0];
    point->uv[1] = uv[1];
    return point;
}

int norvane_cad_point_get_face(norvane_cad_point *point, norvane_cad_face **face)
{
    if (!point) return -1;
    if (face) *face = point->face;
    return 0;
}

int norvane_cad_point_get_id(norvane_cad_point *point, int32_t *id)
{
    if (!point) return -1;
    if (id) *id = point->id;
    return 0;
}

int norvane_cad_point_get_uv(norvane_cad_point *point, double uv[2])
{
    if (!point) return -1;
    if (uv) {
        uv[0] = point->uv[0];
        uv[1] = point->uv[1];
    }
    return 0;
}

// The public name required_property maps to the field called required; the value is stored without
// any check.
NV_CAD_INT_FIELD(point, tag, tag)
NV_CAD_INT_FIELD(point, required_property, required)

}  // extern "C"
