// Wires: free 3D curves of a model, given by a host callback or as a
// polyline parametrised by 3D arc length.
#include <cmath>
#include <cstring>

#include "suite/cad_internal.h"

namespace {

// Builds curve records that a model lists and that can be evaluated, copied, trimmed to a range
// and traced back to the curve they came from. Both constructors fill a record and append it to
// the model at once, while a copy stays outside any model until it is attached. Evaluation maps
// the public parameter t to an inner parameter s through the record's reparametrisation, then
// calls the host function or the polyline at s. The origin link stores the inverse of that map, so
// a parameter on a copy can be turned into one on its original.
norvane_cad_wire *wire_alloc(int32_t id)
{
    norvane_cad_wire *wire = nv_new_record<norvane_cad_wire>();
    if (!wire) return nullptr;
    if (!nv_cad_original_ids_init(&wire->original_ids, id)) {
        norvane_free(wire);
        return nullptr;
    }
    wire->id = id;
    wire->uid = id;
    wire->reparam_a = 1.0;
    wire->origin.kind = NV_CAD_ORIGIN_SELF;
    return wire;
}

// Appends the wire to the model, or destroys it.
norvane_cad_wire *attach_or_destroy(norvane_cad *cad, norvane_cad_wire *wire)
{
    if (!nv_array_push(&cad->wires, wire)) {
        nv_cad_wire_destroy(wire);
        return nullptr;
    }
    // Set only after the push succeeded, so a non-null cad means the wire is in that model's list.
    // Attaching and deleting both rely on this.
    wire->cad = cad;
    return wire;
}

norvane_cad_wire *wire_copy(const norvane_cad_wire *source)
{
    norvane_cad_wire *wire = nv_new_record<norvane_cad_wire>();
    if (!wire) return nullptr;
    *wire = *source;
    // The struct assignment also duplicated the source's pointers. They are cleared before
    // anything can fail, otherwise destroying a half-made copy would free arrays the source still
    // owns.
    wire->cad = nullptr;
    wire->original_ids = nv_array<int32_t>{};
    wire->polyline = nv_cad_polyline{};
    wire->support = nv_cad_support{};
    wire->user_data = nv_cad_user_data{};
    // A source that is itself a copy keeps its origin through the struct assignment, so a copy of
    // a copy refers straight to the first original and no chain forms.
    if (source->origin.kind == NV_CAD_ORIGIN_SELF) {
        wire->origin.kind = NV_CAD_ORIGIN_AFFINE;
        wire->origin.target = const_cast<norvane_cad_wire *>(source);
        // Inverts s = reparam_a * t + reparam_b. With reparam_a 2 and reparam_b 1, a becomes 0.5
        // and b becomes -0.5, so s = 7 gives t = 3.
        wire->origin.a = 1.0 / source->reparam_a;
        wire->origin.b = -source->reparam_b / source->reparam_a;
        wire->origin.range[0] = source->range[0];
        wire->origin.range[1] = source->range[1];
    }
    bool ok = nv_cad_original_ids_copy(&wire->original_ids, &source->original_ids) &&
              nv_cad_polyline_copy(&wire->polyline, &source->polyline, 3) &&
              nv_cad_support_copy(&wire->support, &source->support);
    if (ok) ok = nv_cad_user_data_copy(&wire->user_data, &source->user_data);
    if (!ok) {
        nv_cad_wire_destroy(wire);
        return nullptr;
    }
    return wire;
}

}  // namespace

// Releases what the wire owns, then the record. It does not touch the model's list, so an attached
// wire must be taken out first; the origin's target is not owned and is left alone.
void nv_cad_wire_destroy(norvane_cad_wire *wire)
{
    nv_array_free(&wire->original_ids);
    nv_cad_user_data_release(&wire->user_data);
    nv_cad_polyline_free(&wire->polyline);
    nv_cad_support_free(&wire->support);
    norvane_free(wire);
}

extern "C" {

norvane_cad_wire *norvane_cad_wire_new(norvane_cad *cad, int32_t id, double tmin, double tmax,
                                       norvane_cad_wire_curve_function function, void *user_data)
{
    if (!nv_cad_valid(cad) || !function || !std::isfinite(tmin) || !std::isfinite(tmax) || !(tmin < tmax))
        return nullptr;
    norvane_cad_wire *wire = wire_alloc(id);
    if (!wire) return nullptr;
    wire->kind = NV_CAD_CURVE_HOST;
    wire->function = function;
    wire->user_data.data = user_data;
    wire->user_data.owned = 1;
    wire->range[0] = tmin;
    wire->range[1] = tmax;
    return attach_or_destroy(cad, wire);
}

norvane_cad_wire *norvane_cad_wire_new_newton1(norvane_cad *cad, int32_t id, int32_t count, const double *xyz)
{
    if (!nv_cad_valid(cad) || count < 2 || !xyz) return nullptr;
    for (int32_t k = 0; k < 3 * count; ++k)
        if (!std::isfinite(xyz[k])) return nullptr;
    norvane_cad_wire *wire = wire_alloc(id);
    if (!wire) return nullptr;
    wire->kind = NV_CAD_CURVE_POLYLINE;
    if (!nv_cad_polyline_init(&wire->polyline, count, xyz, 3) || !nv_cad_support_alloc(&wire->support, count)) {
        nv_cad_wire_destroy(wire);
        return nullptr;
    }
    // The last cumulative length is the whole length. Points (0,0,0), (3,4,0), (3,4,12) give s =
    // 0, 5, 17 and the range [0, 17]. Coincident points give zero and huge coordinates may
    // overflow to infinity; both are refused.
    const double length = wire->polyline.s[count - 1];
    if (!(length > 0.0) || !std::isfinite(length)) {
        nv_cad_wire_destroy(wire);
        return nullptr;
    }
    wire->range[0] = 0.0;
    wire->range[1] = length;
    // The support vertices start as a separate copy of the polyline's vertices, so changing them
    // later does not alter the evaluated curve.
    std::memcpy(wire->support.t, wire->polyline.s, static_cast<size_t>(count) * sizeof(double));
    std::memcpy(wire->support.xyz, xyz, static_cast<size_t>(3 * count) * sizeof(double));
    return attach_or_destroy(cad, wire);
}

norvane_cad_wire *norvane_cad_wire_clone(norvane_cad_wire *wire)
{
    if (!wire) return nullptr;
    return wire_copy(wire);
}

norvane_cad_wire *norvane_cad_wire_new_copy(norvane_cad_wire *wire) { return norvane_cad_wire_clone(wire); }

// Refuses a wire that already belongs to a model. When the list cannot grow it returns -5 and the
// wire stays with the caller, whereas the constructors destroy theirs.
int norvane_cad_wire_attach(norvane_cad_wire *wire, norvane_cad *cad)
{
    if (!wire || !nv_cad_valid(cad) || wire->cad) return -1;
    if (!nv_array_push(&cad->wires, wire)) return -5;
    wire->cad = cad;
    return 0;
}

int norvane_cad_wire_delete(norvane_cad_wire *wire)
{
    if (!wire) return 0;
    // The model's entry goes first, so its list never holds a pointer to a freed wire. A wire
    // without a model skips the search.
    if (norvane_cad *cad = wire->cad) {
        for (int32_t i = 0; i < cad->wires.count; ++i) {
            if (cad->wires.items[i] == wire) {
                nv_array_remove(&cad->wires, i);
                break;
            }
        }
    }
    nv_cad_wire_destroy(wire);
    return 0;
}

NV_CAD_INT_FIELD(wire, id, id)
NV_CAD_INT_FIELD(wire, tag, tag)
NV_CAD_INT_FIELD(wire, uid, uid)
NV_CAD_INT_PAIR_FIELD(wire, extremities, extremities)
NV_CAD_INT_PAIR_FIELD(wire, extremities_tag, extremities_tag)
NV_CAD_INT_PAIR_FIELD(wire, extremities_required_property, extremities_required)

int norvane_cad_wire_get_range(norvane_cad_wire *wire, double *tmin, double *tmax)
{
    return nv_cad_get_range(wire, tmin, tmax);
}

int norvane_cad_wire_set_range(norvane_cad_wire *wire, double tmin, double tmax)
{
    return nv_cad_set_range(wire, tmin, tmax);
}

int norvane_cad_wire_get_original_id_count(norvane_cad_wire *wire, int32_t *count)
{
    return nv_cad_get_original_id_count(wire, count);
}

int norvane_cad_wire_get_original_id(norvane_cad_wire *wire, int32_t index, int32_t *id)
{
    return nv_cad_get_original_id(wire, index, id);
}

int norvane_cad_wire_add_original_id(norvane_cad_wire *wire, int32_t id)
{
    return nv_cad_add_original_id(wire, id);
}

int norvane_cad_wire_reset_original_id(norvane_cad_wire *wire)
{
    return nv_cad_reset_original_id(wire);
}

int norvane_cad_wire_set_delete_function(norvane_cad_wire *wire, norvane_delete_function function)
{
    return nv_cad_set_delete_function(wire, function);
}

int norvane_cad_wire_set_clone_function(norvane_cad_wire *wire, norvane_clone_function function)
{
    return nv_cad_set_clone_function(wire, function);
}

int norvane_cad_wire_curve(norvane_cad_wire *wire, double t, double xyz[3], double d1[3], double d2[3])
{
    if (!wire || !std::isfinite(t)) return -1;
    const double a = wire->reparam_a;
    const double s = nv_cad_inner_parameter(wire, t);
    // Outputs the caller did not ask for stay zero, so the finiteness test below passes for them.
    // For a polyline e2 also stays zero, as its pieces are straight.
    double p[3] = {0.0, 0.0, 0.0};
    double e1[3] = {0.0, 0.0, 0.0};
    double e2[3] = {0.0, 0.0, 0.0};
    if (wire->kind == NV_CAD_CURVE_POLYLINE) {
        nv_cad_polyline_eval(&wire->polyline, 3, s, p, e1);
    } else {
        const int status =
            wire->function(s, xyz ? p : nullptr, d1 ? e1 : nullptr, d2 ? e2 : nullptr, wire->user_data.data);
        // A host failure is passed on unchanged, before any output array is written.
        if (status != 0) return status;
        if (!nv_cad_all_finite(p, 3) || !nv_cad_all_finite(e1, 3) || !nv_cad_all_finite(e2, 3)) return -1;
    }
    for (int c = 0; c < 3; ++c) {
        if (xyz) xyz[c] = p[c];
        // Chain rule for s(t) with slope a: for a = 2, an inner first derivative of 3 becomes 6
        // and an inner second derivative of 1 becomes 4.
        if (d1) d1[c] = a * e1[c];
        if (d2) d2[c] = a * a * e2[c];
    }
    return 0;
}

// Hands out the wire's own arrays, not copies. They become invalid when the vertex count is set
// again or the wire is deleted.
int norvane_cad_wire_get_support_vertices(norvane_cad_wire *wire, int32_t *count, const double **t,
                                          const double **xyz)
{
    if (!wire) return -1;
    if (count) *count = wire->support.count;
    if (t) *t = wire->support.t;
    if (xyz) *xyz = wire->support.xyz;
    return 0;
}

int norvane_cad_wire_set_support_vertex_count(norvane_cad_wire *wire, int32_t count)
{
    if (!wire || count < 0) return -1;
    nv_cad_support support;
    // The new arrays are allocated before the old ones are freed, so a failure leaves the wire
    // unchanged. Old vertices are not carried over.
    if (!nv_cad_support_alloc(&support, count)) return -5;
    nv_cad_support_free(&wire->support);
    wire->support = support;
    return 0;
}

int norvane_cad_wire_set_support_vertex(norvane_cad_wire *wire, int32_t index, double t, const double xyz[3])
{
    // Indices start at 1: index 3 writes t[2] and the coordinates from xyz[6]. A null xyz changes
    // the parameter alone.
    if (!wire || index < 1 || index > wire->support.count) return -1;
    wire->support.t[index - 1] = t;
    if (xyz) std::memcpy(wire->support.xyz + 3 * (index - 1), xyz, 3 * sizeof(double));
    return 0;
}

int norvane_cad_wire_get_original_geometry(norvane_cad_wire *wire, double t, norvane_cad_wire **original,
                                           double *original_t, double original_range[2])
{
    if (!wire || !std::isfinite(t)) return -1;
    norvane_cad_wire *target = wire;
    double result_t = t;
    double range[2] = {wire->range[0], wire->range[1]};
    if (wire->origin.kind == NV_CAD_ORIGIN_AFFINE) {
        target = wire->origin.target;
        // Goes from t to the inner parameter, then to the original's parameter. A wire that is its
        // own origin returns t and its current range instead.
        result_t = wire->origin.a * nv_cad_inner_parameter(wire, t) + wire->origin.b;
        range[0] = wire->origin.range[0];
        range[1] = wire->origin.range[1];
    }
    if (original) *original = target;
    if (original_t) *original_t = result_t;
    if (original_range) {
        original_range[0] = range[0];
        original_range[1] = range[1];
    }
    return 0;
}

// A null original, or the wire itself, makes the wire its own origin again. Otherwise the link
// uses the wire's present reparametrisation, so right after the call t maps to the same t on the
// original; the original's range is stored as it is now and does not follow later changes.
int norvane_cad_wire_set_original_geometry(norvane_cad_wire *wire, norvane_cad_wire *original)
{
    if (!wire) return -1;
    wire->origin = nv_cad_wire_origin{};
    wire->origin.kind = NV_CAD_ORIGIN_SELF;
    if (original && original != wire) {
        wire->origin.kind = NV_CAD_ORIGIN_AFFINE;
        wire->origin.target = original;
        wire->origin.a = 1.0 / wire->reparam_a;
        wire->origin.b = -wire->reparam_b / wire->reparam_a;
        wire->origin.range[0] = original->range[0];
        wire->origin.range[1] = original->range[1];
    }
    return 0;
}

}  // extern "C"
