// Internal records of the CAD model.
//
// A model (norvane_cad) owns lists of faces, wires, CAD vertices and
// polygonal faces, plus the periodicity tables.  A face owns its edge handles
// and its embedded points.  Detached objects (clones, copies, affine
// re-parametrisations) are owned by whoever made them until attached.
//
// Parameters.  An edge or a wire is defined by a "base" curve in its own inner
// parameter s; the public parameter t (the one in its range) maps onto it as
// s = reparam_a * t + reparam_b, which is how setting the range re-parametrises
// it.  The ends of the range map exactly onto the ends of the inner range
// (nv_cad_inner_parameter), so that rounding never moves an end.  An edge's base curve gives (u, v) in the base face's space; a uv affine
// map (identity unless made by norvane_cad_edge_new_afftrans) takes it into the
// handle's face.
//
// Evaluation reads records only.  The one lazily built cache, the (u, v)
// boundary of a face used by the inside test and the edge box, is published
// with an atomic pointer: several threads may build it at once, one wins and
// the others free their copy.  Changing the face's edges frees it (building
// and changing a model is done from one thread).
#ifndef NORVANE_SUITE_CAD_INTERNAL_H
#define NORVANE_SUITE_CAD_INTERNAL_H

#include <atomic>
#include <cmath>
#include <cstdint>

#include "norvane/cad.h"
#include "suite/cad_hash.h"
#include "suite/nv_memory.h"
#include "suite/object.h"

// ---- Periodicity tables ----------------------------------------------------

struct nv_cad_edge_periodicity {
    int32_t face;          // face on this edge's side
    int32_t partner_face;  // face on the partner's side
    int32_t partner_edge;
    int32_t orientation;
};

struct nv_cad_point_periodicity {
    int32_t edge;          // edge of this point
    int32_t partner_edge;  // edge of the partner point
    int32_t partner_point;
};

struct nv_cad_multiple_periodicity {
    int32_t *ids1;
    int32_t count1;
    int32_t *ids2;
    int32_t count2;
    norvane_cad_transformation_function function;
    void *user_data;
};

// ---- Model -------------------------------------------------------------------

struct norvane_cad {
    nv_object_header header;  // kind NV_OBJECT_CAD
    int32_t attached;         // still attached to header.context (cleared by the context)
    int32_t thread_safe;
    int32_t use_vtag;
    norvane_tag_system *tag_system;  // owned

    nv_array<norvane_cad_face *> faces;
    nv_id_map<norvane_cad_face *> face_by_id;  // first face (in list order) of each id
    nv_array<norvane_cad_wire *> wires;
    nv_array<norvane_cad_vertex *> vertices;
    nv_id_map<norvane_cad_vertex *> vertex_by_id;
    nv_array<norvane_cad_polygonal_face *> polygonal_faces;

    nv_id_map<nv_array<int32_t>> face_periodicity;
    nv_id_map<nv_array<nv_cad_edge_periodicity>> edge_periodicity;
    nv_id_map<nv_array<nv_cad_point_periodicity>> point_periodicity;
    nv_array<nv_cad_multiple_periodicity> face_multiple_periodicity;
    nv_array<nv_cad_multiple_periodicity> edge_multiple_periodicity;
};

// ---- User data of faces, edges and wires -----------------------------------

// A host callback's user data with its life-cycle functions.  `owned` is 0 for
// a copy that shares the data of its source (no clone function): such a copy
// never deletes it.
struct nv_cad_user_data {
    void *data;
    norvane_delete_function delete_function;
    norvane_clone_function clone_function;
    int32_t owned;
};

// ---- Faces -------------------------------------------------------------------

// A change of surface parameters new = P(old): with swap 0,
// (u', v') = (scale[0] u + offset[0], scale[1] v + offset[1]); with swap 1,
// (u', v') = (scale[0] v + offset[0], scale[1] u + offset[1]).  Together with
// the base host function it is the user data of the trampoline that
// norvane_cad_face_get_surf hands out for a re-parametrised face.
struct nv_cad_surface_affine {
    norvane_cad_surface_function function;  // the base host function
    void *user_data;                        // its user data
    int32_t swap;
    double scale[2];
    double offset[2];
};

// The (u, v) boundary of a face as segments, with a v-slab index.
struct nv_cad_trim {
    int32_t segment_count;
    double *segments;  // u0 v0 u1 v1 per segment
    double box[4];     // umin umax vmin vmax of the segment ends (valid when segment_count > 0)
    int32_t slab_count;
    double slab_vmin;
    double slab_height;   // 0 when the box is flat in v (one slab)
    int32_t *slab_start;  // slab_count + 1 offsets into slab_items
    int32_t *slab_items;  // segment indices
};

// Where a face stands in the input model: original (u, v) = m uv + c on
// `face`; a null `face` means the face itself with the same (u, v).
struct nv_cad_face_origin {
    norvane_cad_face *face;
    double m[4];  // row-major
    double c[2];
};

struct norvane_cad_face {
    norvane_cad *cad;  // the model it is attached to, or null
    int32_t id;
    int32_t tag;
    int32_t uid;
    int32_t orientation;
    nv_array<int32_t> original_ids;

    norvane_cad_surface_function function;  // host function in the face's parameters (not re-parametrised)
    nv_cad_user_data user_data;
    int32_t is_affine;  // evaluates `affine.function` through `affine`
    nv_cad_surface_affine affine;

    int32_t has_range;
    double urange[2];
    double vrange[2];
    double fallback_range[4];  // umin umax vmin vmax when there is neither a declared range nor an edge

    int32_t has_periodicity;
    int32_t u_periodic;
    int32_t v_periodic;
    double u_period;
    double v_period;

    nv_array<norvane_cad_edge *> edges;
    nv_array<norvane_cad_point *> points;
    nv_cad_face_origin origin;

    std::atomic<nv_cad_trim *> trim;  // lazily built boundary; null until needed
};

struct norvane_cad_point {
    norvane_cad_face *face;
    int32_t id;
    double uv[2];
    int32_t tag;
    int32_t required;
};

// ---- Edges -------------------------------------------------------------------

enum nv_cad_curve_kind : int32_t {
    NV_CAD_CURVE_HOST = 0,      // host callback
    NV_CAD_CURVE_POLYLINE = 1,  // linear interpolation of points by arc length
};

// A polyline of `count` points: inner parameters s[count] (arc length, from 0)
// and `dimension` coordinates per point.
struct nv_cad_polyline {
    int32_t count;
    double *s;
    double *points;
};

// Support vertices: t[count], uv[2 count] (edges only), xyz[3 count], all in
// one block.
struct nv_cad_support {
    int32_t count;
    double *t;
    double *uv;
    double *xyz;
};

enum nv_cad_origin_kind : int32_t {
    NV_CAD_ORIGIN_SELF = 0,    // the entity itself, same t, its own range
    NV_CAD_ORIGIN_AFFINE = 1,  // entity `target`, t_original = a s + b (s: inner parameter)
    NV_CAD_ORIGIN_TABLE = 2,   // per polyline point (edges from norvane_cad_edge_new_newton1_with_ea)
};

// One point of an original-geometry table: at inner parameter s the edge lies
// on `edge` (null: unknown) at parameter t, whose range is range.
struct nv_cad_origin_point {
    double s;
    norvane_cad_edge *edge;
    double t;
    double range[2];
};

struct nv_cad_edge_origin {
    int32_t kind;
    norvane_cad_edge *target;
    double a;
    double b;
    double range[2];
    int32_t count;
    nv_cad_origin_point *points;  // kind TABLE
};

struct norvane_cad_edge {
    norvane_cad_face *face;   // the face it evaluates on (null: detached segment)
    norvane_cad_face *owner;  // the face whose edge list holds it, or null (detached handle)
    int32_t id;
    int32_t tag;
    int32_t uid;
    int32_t extremities[2];
    int32_t extremities_tag[2];
    int32_t extremities_required[2];
    int32_t uv_extremities[2];
    int32_t properties;
    int32_t orientation;
    int32_t coorientation;
    int32_t degenerated;
    int32_t wdef;
    nv_array<int32_t> original_ids;

    double range[2];    // public range [tmin, tmax]
    double reparam_a;   // inner s = reparam_a t + reparam_b
    double reparam_b;
    int32_t reparametrised;  // set_range was called: inner_range holds the inner ends
    double inner_range[2];   // inner parameters of range[0] and range[1]
    int32_t kind;       // nv_cad_curve_kind
    norvane_cad_pcurve_function pcurve;
    nv_cad_user_data user_data;
    nv_cad_polyline polyline;  // kind POLYLINE: uv points
    int32_t uv_transformed;    // uv = uv_matrix base_uv + uv_offset
    double uv_matrix[4];
    double uv_offset[2];

    norvane_cad_curve3d_function curve3d;  // explicit 3D curve in the inner parameter, or null
    void *curve3d_data;

    nv_cad_support support;
    nv_cad_edge_origin origin;
};

// ---- Wires -------------------------------------------------------------------

struct nv_cad_wire_origin {
    int32_t kind;  // NV_CAD_ORIGIN_SELF or NV_CAD_ORIGIN_AFFINE
    norvane_cad_wire *target;
    double a;
    double b;
    double range[2];
};

struct norvane_cad_wire {
    norvane_cad *cad;  // attached model, or null
    int32_t id;
    int32_t tag;
    int32_t uid;
    int32_t extremities[2];
    int32_t extremities_tag[2];
    int32_t extremities_required[2];
    nv_array<int32_t> original_ids;

    double range[2];
    double reparam_a;
    double reparam_b;
    int32_t reparametrised;  // as for edges
    double inner_range[2];
    int32_t kind;  // nv_cad_curve_kind
    norvane_cad_wire_curve_function function;
    nv_cad_user_data user_data;
    nv_cad_polyline polyline;  // kind POLYLINE: xyz points

    nv_cad_support support;  // uv unused
    nv_cad_wire_origin origin;
};

// ---- Attributes shared by faces, edges and wires ---------------------------
// The records keep them in fields of the same names; these serve the public
// getters and setters of all three.

template <class R>
int nv_cad_get_original_id_count(R *record, int32_t *count)
{
    if (!record) return -1;
    if (count) *count = record->original_ids.count;
    return 0;
}

template <class R>
int nv_cad_get_original_id(R *record, int32_t index, int32_t *id)
{
    if (!record || index < 1 || index > record->original_ids.count) return -1;
    if (id) *id = record->original_ids.items[index - 1];
    return 0;
}

template <class R>
int nv_cad_add_original_id(R *record, int32_t id)
{
    if (!record) return -1;
    return nv_array_push(&record->original_ids, id) ? 0 : -5;
}

template <class R>
int nv_cad_reset_original_id(R *record)
{
    if (!record) return -1;
    record->original_ids.count = 0;
    return 0;
}

template <class R>
int nv_cad_set_delete_function(R *record, norvane_delete_function function)
{
    if (!record) return -1;
    record->user_data.delete_function = function;
    return 0;
}

template <class R>
int nv_cad_set_clone_function(R *record, norvane_clone_function function)
{
    if (!record) return -1;
    record->user_data.clone_function = function;
    return 0;
}

// Range of an edge or wire, and its affine re-parametrisation: the old range
// is mapped onto [tmin, tmax], support parameters included.
template <class R>
int nv_cad_get_range(R *record, double *tmin, double *tmax)
{
    if (!record) return -1;
    if (tmin) *tmin = record->range[0];
    if (tmax) *tmax = record->range[1];
    return 0;
}

template <class R>
int nv_cad_set_range(R *record, double tmin, double tmax)
{
    if (!record || !std::isfinite(tmin) || !std::isfinite(tmax) || !(tmin < tmax)) return -1;
    const double old0 = record->range[0];
    const double old1 = record->range[1];
    if (!record->reparametrised) {
        // The inner range is the range the record was made with; it does not
        // change when the old range is mapped onto a new one.
        record->inner_range[0] = old0;
        record->inner_range[1] = old1;
        record->reparametrised = 1;
    }
    // Old parameter = alpha * new + beta, mapping [tmin, tmax] onto the old range.
    const double alpha = (old1 - old0) / (tmax - tmin);
    const double beta = old0 - alpha * tmin;
    // Support parameters, with the inverse of the curve's new map (as
    // nv_cad_inner_parameter computes it, from the start of the range): the old
    // ends go to the new ends exactly, the parameters inside the old range
    // stay inside the new one.
    for (int32_t k = 0; k < record->support.count; ++k) {
        const double t = record->support.t[k];
        double mapped = tmin + (t - old0) / alpha;
        if (t == old0) mapped = tmin;
        else if (t == old1) mapped = tmax;
        else if (t > old0 && t < old1) mapped = std::fmin(std::fmax(mapped, tmin), tmax);
        record->support.t[k] = mapped;
    }
    record->reparam_b += record->reparam_a * beta;
    record->reparam_a *= alpha;
    record->range[0] = tmin;
    record->range[1] = tmax;
    return 0;
}

// The inner parameter s = reparam_a t + reparam_b of the public parameter t
// of an edge or wire, computed from the start of the range (which keeps its
// rounding small when the range lies far from 0) and exact at both ends.
template <class R>
inline double nv_cad_inner_parameter(const R *record, double t)
{
    if (!record->reparametrised) return t;
    if (t == record->range[1]) return record->inner_range[1];
    return record->inner_range[0] + (t - record->range[0]) * record->reparam_a;
}

// Getter and setter of one int32 field (NV_CAD_INT_FIELD) or of a pair
// (NV_CAD_INT_PAIR_FIELD) of a record of the interface: they define
// norvane_cad_<record>_set_<name> and norvane_cad_<record>_get_<name>.
#define NV_CAD_INT_FIELD(record, name, field)                                    \
    int norvane_cad_##record##_set_##name(norvane_cad_##record *object, int32_t value) \
    {                                                                            \
        if (!object) return -1;                                                  \
        object->field = value;                                                   \
        return 0;                                                                \
    }                                                                            \
    int norvane_cad_##record##_get_##name(norvane_cad_##record *object, int32_t *value) \
    {                                                                            \
        if (!object) return -1;                                                  \
        if (value) *value = object->field;                                       \
        return 0;                                                                \
    }

#define NV_CAD_INT_PAIR_FIELD(record, name, field)                                                 \
    int norvane_cad_##record##_set_##name(norvane_cad_##record *object, int32_t first, int32_t second) \
    {                                                                                              \
        if (!object) return -1;                                                                    \
        object->field[0] = first;                                                                  \
        object->field[1] = second;                                                                 \
        return 0;                                                                                  \
    }                                                                                              \
    int norvane_cad_##record##_get_##name(norvane_cad_##record *object, int32_t *first, int32_t *second) \
    {                                                                                              \
        if (!object) return -1;                                                                    \
        if (first) *first = object->field[0];                                                      \
        if (second) *second = object->field[1];                                                    \
        return 0;                                                                                  \
    }

// ---- Vertices and polygonal faces ------------------------------------------

struct norvane_cad_vertex {
    norvane_cad *cad;
    int32_t id;
    double xyz[3];
    int32_t tag;
    int32_t uid;
    int32_t required;
    norvane_cad_vertex *original;  // null: itself
};

struct norvane_cad_polygonal_face {
    norvane_cad *cad;
    int32_t id;
    int32_t tag;
    int32_t side_count;
    double coordinates[12];
    int32_t point_ids[4];
    int32_t point_tags[4];
    int32_t point_required[4];
    int32_t edge_ids[4];
    int32_t edge_tags[4];
    int32_t edge_required[4];
};

// ---- Shared internal services ------------------------------------------------

// Whether `cad` is a live model handle.
inline bool nv_cad_valid(const norvane_cad *cad) { return cad && cad->header.kind == NV_OBJECT_CAD; }

// The model an edge handle belongs to through its face (null when detached
// from every model).
inline norvane_cad *nv_cad_edge_model(const norvane_cad_edge *edge)
{
    return edge && edge->face ? edge->face->cad : nullptr;
}

// Original ids: a list holding `id` only.
bool nv_cad_original_ids_init(nv_array<int32_t> *ids, int32_t id);
bool nv_cad_original_ids_copy(nv_array<int32_t> *to, const nv_array<int32_t> *from);

// User data of a copy: cloned with the source's clone function, else shared
// and not owned.  False when the clone function fails.
bool nv_cad_user_data_copy(nv_cad_user_data *to, const nv_cad_user_data *from);
// Calls the delete function on owned data.
void nv_cad_user_data_release(nv_cad_user_data *user_data);

// Polyline from `count` points of `dimension` coordinates, parametrised by
// arc length; false on memory failure.  The total length is polyline->s[count-1].
bool nv_cad_polyline_init(nv_cad_polyline *polyline, int32_t count, const double *points, int32_t dimension);
bool nv_cad_polyline_copy(nv_cad_polyline *to, const nv_cad_polyline *from, int32_t dimension);
void nv_cad_polyline_free(nv_cad_polyline *polyline);
// The point and its first derivative at s (second derivative 0); outside the
// polyline the end segment is extended linearly.
void nv_cad_polyline_eval(const nv_cad_polyline *polyline, int32_t dimension, double s, double *point,
                          double *derivative);

// Support vertices.
bool nv_cad_support_alloc(nv_cad_support *support, int32_t count);
bool nv_cad_support_copy(nv_cad_support *to, const nv_cad_support *from);
void nv_cad_support_free(nv_cad_support *support);

// Face services used by the edge code.
void nv_cad_face_invalidate_trim(norvane_cad_face *face);
// Surface evaluation without the output-preserving wrapper, uv assumed valid.
// Whether the `count` values are all finite numbers.
inline bool nv_cad_all_finite(const double *values, int count)
{
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

int nv_cad_face_eval(const norvane_cad_face *face, const double uv[2], double *xyz, double *su, double *sv,
                     double *suu, double *suv, double *svv);
// The surface point at uv, clamping into the range and retrying once when the
// first evaluation fails.
int nv_cad_face_point_with_retry(norvane_cad_face *face, const double uv[2], double xyz[3]);
// The effective parametric range (declared, else edge box, else fallback):
// umin umax vmin vmax.  -5 when building the edge box runs out of memory.
int nv_cad_face_effective_range(norvane_cad_face *face, double range[4]);
// The boundary cache, built when needed; null when memory runs out.
const nv_cad_trim *nv_cad_face_get_trim(norvane_cad_face *face);
void nv_cad_trim_free(nv_cad_trim *trim);

// Edge evaluation in the handle's face uv, without the output-preserving
// wrapper.
int nv_cad_edge_eval(const norvane_cad_edge *edge, double t, double uv[2], double duv[2], double d2uv[2]);
// Unlinks and frees an edge (its owner's list must already be updated).
void nv_cad_edge_destroy(norvane_cad_edge *edge);
void nv_cad_wire_destroy(norvane_cad_wire *wire);
void nv_cad_face_destroy(norvane_cad_face *face);

// Periodicity tables of a model.
void nv_cad_periodicity_free(norvane_cad *cad);

#endif
