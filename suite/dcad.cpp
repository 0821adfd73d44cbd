// Discrete CAD models: given discretizations of the edge handles and wires of
// a CAD model.
//
// The discrete CAD borrows its CAD model and never calls it when it is deleted,
// so the two can be deleted in either order.  Discretizations are found by the
// address of their edge handle (wire) in a chained hash table per entity kind;
// lookups only read, so queries may run from several threads while nothing is
// being created.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/dcad.h"
#include "suite/context_internal.h"
#include "suite/nv_memory.h"
#include "suite/nv_ptr_table.h"
#include "suite/object.h"

namespace {

// Stores, for each edge handle and wire asked for, vertices (t, position, tag) and property bits
// that the caller fills in. The first get call for an entity makes an empty record. Later get and
// query calls return the same pointer, and the vertex count must be set before a vertex can be
// written. The edge and wire functions pass through shared templates, which works because both
// record types use the same member names. Records belong to the model and are freed with it, so
// their pointers end there too.
constexpr int32_t NV_DCAD_PROPERTY_MASK =
    NORVANE_DCAD_PROPERTY_REQUIRED | NORVANE_DCAD_PROPERTY_START_GHOST | NORVANE_DCAD_PROPERTY_END_GHOST;

// A vertex of an edge discretization.  A zeroed vertex has t, uv and xyz 0.
struct nv_dcad_edge_vertex {
    double t;
    double uv[2];
    double xyz[3];
    int32_t tag;
    int32_t uv_from_pcurve;  // uv was not given: read from the edge's pcurve at t
};

struct nv_dcad_wire_vertex {
    double t;
    double xyz[3];
    int32_t tag;
};

}  // namespace

struct norvane_dcad_edge_discretization {
    norvane_cad_edge *key;                           // the edge handle
    norvane_dcad_edge_discretization *bucket_next;   // next in the same hash bucket
    int32_t properties;                              // NORVANE_DCAD_PROPERTY_* bits
    // Length of `vertices`; set_vertex_count changes the two together, and a count of 0 goes with
    // a null array.
    int32_t vertex_count;
    nv_dcad_edge_vertex *vertices;
};

struct norvane_dcad_wire_discretization {
    norvane_cad_wire *key;
    norvane_dcad_wire_discretization *bucket_next;
    int32_t properties;
    int32_t vertex_count;
    // Wire vertices carry no uv, so reading them back needs nothing but this array.
    nv_dcad_wire_vertex *vertices;
};

struct norvane_dcad {
    nv_object_header header;
    norvane_cad *cad;  // borrowed
    int32_t attached;  // still attached to header.context
    nv_ptr_table<norvane_dcad_edge_discretization> edges;
    nv_ptr_table<norvane_dcad_wire_discretization> wires;
};

namespace {

// Guards the functions that take a model: null, or an object whose header holds another kind, is
// refused.
bool dcad_ok(const norvane_dcad *dcad) { return dcad && dcad->header.kind == NV_OBJECT_DCAD; }

// Frees a discretization record of either kind.
template <class R>
void release_discretization(R *entry)
{
    // The array goes first, since the only pointer to it is in the record.
    norvane_free(entry->vertices);
    norvane_free(entry);
}

// Goes from the edge to its face and from the face to its CAD model, then compares addresses, so
// no search over the model's edges is needed. An edge without a face is refused, as is one for
// which either call fails.
bool owns_edge(const norvane_dcad *dcad, norvane_cad_edge *edge)
{
    if (!edge) return false;
    norvane_cad_face *face = nullptr;
    if (norvane_cad_edge_get_face(edge, &face) != NORVANE_STATUS_OK || !face) return false;
    norvane_cad *cad = nullptr;
    return norvane_cad_face_get_cad(face, &cad) == NORVANE_STATUS_OK && cad == dcad->cad;
}

// Scans the model's wires by number and compares addresses only. The cost grows with the number of
// wires, but find_discretization pays it only for a wire that has no record yet.
bool owns_wire(const norvane_dcad *dcad, norvane_cad_wire *wire)
{
    if (!wire) return false;
    int32_t count = 0;
    if (norvane_cad_get_wire_count(dcad->cad, &count) != NORVANE_STATUS_OK) return false;
    for (int32_t index = 1; index <= count; ++index) {
        norvane_cad_wire *candidate = nullptr;
        // Wires are numbered from 1. A number that cannot be fetched is skipped and does not end
        // the search.
        if (norvane_cad_get_wire(dcad->cad, index, &candidate) == NORVANE_STATUS_OK && candidate == wire)
            return true;
    }
    return false;
}

// The discretization of `key` (an entity of the model, checked by `owns`),
// created empty when `create` is set.
template <class R, class K>
int find_discretization(norvane_dcad *dcad, nv_ptr_table<R> norvane_dcad::*table_member, K *key,
                        bool (*owns)(const norvane_dcad *, K *), bool create, R **discretization)
{
    // The output pointer is required here, unlike in the plain getters, where a null output is
    // simply not written.
    if (!dcad_ok(dcad) || !key || !discretization) return NORVANE_STATUS_ERROR;
    nv_ptr_table<R> *table = &(dcad->*table_member);
    // The table is searched before ownership is tested: a key in it passed `owns` when its record
    // was made, so repeated lookups skip the test, which for wires is a full scan.
    R *found = nv_ptr_table_find(table, key);
    if (found) {
        *discretization = found;
        return NORVANE_STATUS_OK;
    }
    if (!owns(dcad, key)) return NORVANE_STATUS_ERROR;
    // A query for an entity of the model without a record succeeds and gives null, so callers must
    // test the pointer as well as the status. An entity of another model is an error, and the
    // output is then left as it was.
    if (!create) {
        *discretization = nullptr;
        return NORVANE_STATUS_OK;
    }
    R *entry = nv_new_record<R>();
    if (!entry) return NORVANE_STATUS_NOMEM;
    // The key must be in place before the insertion, because the table is handed nothing but the
    // record.
    entry->key = key;
    // When the insertion fails the table does not own the record, so it is freed here; it has no
    // vertices yet, so freeing the record alone is enough.
    if (!nv_ptr_table_insert(table, entry)) {
        norvane_free(entry);
        return NORVANE_STATUS_NOMEM;
    }
    *discretization = entry;
    return NORVANE_STATUS_OK;
}

// Replaces the vertices of a discretization by `count` zeroed ones.
template <class R>
int set_vertex_count(R *discretization, int32_t count)
{
    // A count of 0 is valid and empties the discretization.
    if (!discretization || count < 0) return NORVANE_STATUS_ERROR;
    using vertex = typename std::remove_pointer<decltype(discretization->vertices)>::type;
    vertex *vertices = nullptr;
    if (count > 0) {
        // The new array is obtained before the old one is freed, so running out of memory leaves
        // the old vertices and count intact.
        vertices = static_cast<vertex *>(norvane_calloc(static_cast<size_t>(count), sizeof(vertex)));
        if (!vertices) return NORVANE_STATUS_NOMEM;
    }
    // The old contents go even when the count stays the same: setting 5 on a record of 5 vertices
    // gives five zeroed ones, with coordinates and tags lost. The properties are kept.
    norvane_free(discretization->vertices);
    discretization->vertices = vertices;
    discretization->vertex_count = count;
    return NORVANE_STATUS_OK;
}

template <class R>
int get_vertex_count(const R *discretization, int32_t *count)
{
    if (!discretization) return NORVANE_STATUS_ERROR;
    if (count) *count = discretization->vertex_count;
    return NORVANE_STATUS_OK;
}

// Vertex `index` (from 1), or null when out of range.
template <class R>
auto vertex_at(R *discretization, int32_t index) -> decltype(discretization->vertices)
{
    // With 3 vertices, indices 1 to 3 give slots 0 to 2, while 0 and 4 give null. A new record has
    // a count of 0, so it refuses every index until a count is set.
    if (!discretization || index < 1 || index > discretization->vertex_count) return nullptr;
    return &discretization->vertices[index - 1];
}

template <class R>
int set_vertex_tag(R *discretization, int32_t index, int32_t tag)
{
    auto *vertex = vertex_at(discretization, index);
    if (!vertex) return NORVANE_STATUS_ERROR;
    // The tag is independent of the coordinates: setting either leaves the other alone.
    vertex->tag = tag;
    return NORVANE_STATUS_OK;
}

template <class R>
int get_vertex_tag(R *discretization, int32_t index, int32_t *tag)
{
    auto *vertex = vertex_at(discretization, index);
    if (!vertex) return NORVANE_STATUS_ERROR;
    if (tag) *tag = vertex->tag;
    return NORVANE_STATUS_OK;
}

// Accepts one flag or several combined, but no bit outside the mask. Zero is refused; in
// query_property it would otherwise count as set on every record, since no bits would be asked
// for.
bool property_ok(int32_t property) { return property != 0 && (property & ~NV_DCAD_PROPERTY_MASK) == 0; }

template <class R>
int set_property(R *discretization, int32_t property)
{
    if (!discretization || !property_ok(property)) return NORVANE_STATUS_ERROR;
    // Adds to the bits already set, so flags can be given one at a time or together.
    discretization->properties |= property;
    return NORVANE_STATUS_OK;
}

template <class R>
int unset_property(R *discretization, int32_t property)
{
    if (!discretization || !property_ok(property)) return NORVANE_STATUS_ERROR;
    // Clears just the given bits; clearing one that is not set succeeds and changes nothing.
    discretization->properties &= ~property;
    return NORVANE_STATUS_OK;
}

template <class R>
int query_property(const R *discretization, int32_t property, int32_t *is_set)
{
    if (!discretization || !property_ok(property)) return NORVANE_STATUS_ERROR;
    // All the given bits must be set: with only START_GHOST set, asking for START_GHOST and
    // END_GHOST together gives 0.
    if (is_set) *is_set = (discretization->properties & property) == property ? 1 : 0;
    return NORVANE_STATUS_OK;
}

// Called by the context for a model still attached when the context is deleted. The context has by
// then set `attached` to 0, so norvane_dcad_delete does not try to detach from it.
void destroy_attached_dcad(void *object) { norvane_dcad_delete(static_cast<norvane_dcad *>(object)); }

}  // namespace

extern "C" {

/* ---- Model ------------------------------------------------------------------ */

norvane_dcad *norvane_dcad_new(norvane_cad *cad)
{
    if (nv_object_kind_of(cad) != NV_OBJECT_CAD) return nullptr;
    norvane_context *context = nullptr;
    // The model joins the context of its CAD model, so without one there is nothing to attach to.
    if (norvane_cad_get_context(cad, &context) != NORVANE_STATUS_OK || !context) return nullptr;
    auto *dcad = nv_new_record<norvane_dcad>();
    if (!dcad) return nullptr;
    // The header is filled in before attaching: norvane_dcad_delete checks the kind, so a model
    // without it would be refused and never freed.
    dcad->header.kind = NV_OBJECT_DCAD;
    dcad->header.context = context;
    dcad->cad = cad;
    // The flag lies inside the model itself, which meets the rule that it outlive the attachment,
    // as deletion detaches before it frees.
    if (nv_context_attach_tracked(context, dcad, destroy_attached_dcad, &dcad->attached) != NORVANE_STATUS_OK) {
        norvane_free(dcad);
        return nullptr;
    }
    return dcad;
}

int norvane_dcad_delete(norvane_dcad *dcad)
{
    if (!dcad) return NORVANE_STATUS_OK;
    if (!dcad_ok(dcad)) return NORVANE_STATUS_ERROR;
    // A discrete model detached by hand may outlive its context.
    if (dcad->attached) norvane_context_detach_object(dcad->header.context, dcad);
    // Done after the detach, so the context no longer holds the model. Each record goes with its
    // vertices, which ends every discretization pointer handed out; the keys belong to the CAD
    // model and are not touched.
    nv_ptr_table_free(&dcad->edges, release_discretization<norvane_dcad_edge_discretization>);
    nv_ptr_table_free(&dcad->wires, release_discretization<norvane_dcad_wire_discretization>);
    dcad->header.kind = NV_OBJECT_NONE;
    norvane_free(dcad);
    return NORVANE_STATUS_OK;
}

int norvane_dcad_get_cad(norvane_dcad *dcad, norvane_cad **cad)
{
    if (!dcad_ok(dcad)) return NORVANE_STATUS_ERROR;
    if (cad) *cad = dcad->cad;
    return NORVANE_STATUS_OK;
}

int norvane_dcad_get_edge_discretization(norvane_dcad *dcad, norvane_cad_edge *edge,
                                         norvane_dcad_edge_discretization **discretization)
{
    // Creates the record if needed, and so may change the table; use the query function to ask
    // whether an edge has a discretization without giving it one.
    return find_discretization(dcad, &norvane_dcad::edges, edge, owns_edge, true, discretization);
}

int norvane_dcad_get_wire_discretization(norvane_dcad *dcad, norvane_cad_wire *wire,
                                         norvane_dcad_wire_discretization **discretization)
{
    return find_discretization(dcad, &norvane_dcad::wires, wire, owns_wire, true, discretization);
}

int norvane_dcad_query_edge_discretization(norvane_dcad *dcad, norvane_cad_edge *edge,
                                           norvane_dcad_edge_discretization **discretization)
{
    return find_discretization(dcad, &norvane_dcad::edges, edge, owns_edge, false, discretization);
}

int norvane_dcad_query_wire_discretization(norvane_dcad *dcad, norvane_cad_wire *wire,
                                           norvane_dcad_wire_discretization **discretization)
{
    // With `create` false the table is only read.
    return find_discretization(dcad, &norvane_dcad::wires, wire, owns_wire, false, discretization);
}

/* ---- Edge discretizations --------------------------------------------------- */

int norvane_dcad_edge_discretization_get_edge(norvane_dcad_edge_discretization *discretization,
                                              norvane_cad_edge **edge)
{
    if (!discretization) return NORVANE_STATUS_ERROR;
    if (edge) *edge = discretization->key;
    return NORVANE_STATUS_OK;
}

int norvane_dcad_edge_discretization_set_vertex_count(norvane_dcad_edge_discretization *discretization,
                                                      int32_t count)
{
    return set_vertex_count(discretization, count);
}

int norvane_dcad_edge_discretization_get_vertex_count(norvane_dcad_edge_discretization *discretization,
                                                      int32_t *count)
{
    return get_vertex_count(discretization, count);
}

int norvane_dcad_edge_discretization_set_vertex_coordinates(norvane_dcad_edge_discretization *discretization,
                                                            int32_t index, double t, const double uv[2],
                                                            const double xyz[3])
{
    nv_dcad_edge_vertex *vertex = vertex_at(discretization, index);
    // A null `xyz` is refused, whereas a null `uv` is a valid request to use the pcurve.
    if (!vertex || !xyz) return NORVANE_STATUS_ERROR;
    vertex->t = t;
    // Only the choice is stored here; the pcurve is evaluated at each read. A vertex that was
    // never set has 0 in this field, so it reads back uv (0, 0) and not a pcurve point.
    vertex->uv_from_pcurve = uv ? 0 : 1;
    vertex->uv[0] = uv ? uv[0] : 0.0;
    vertex->uv[1] = uv ? uv[1] : 0.0;
    // The size is taken from the member, an array of three doubles; `xyz` is a parameter and thus
    // a pointer, whose sizeof would be wrong.
    std::memcpy(vertex->xyz, xyz, sizeof(vertex->xyz));
    return NORVANE_STATUS_OK;
}

int norvane_dcad_edge_discretization_get_vertex_coordinates(norvane_dcad_edge_discretization *discretization,
                                                            int32_t index, double *t, double uv[2], double xyz[3])
{
    const nv_dcad_edge_vertex *vertex = vertex_at(discretization, index);
    if (!vertex) return NORVANE_STATUS_ERROR;
    // Worked out in a local copy, so that a failed evaluation leaves the caller's `uv` untouched.
    double vertex_uv[2] = {vertex->uv[0], vertex->uv[1]};
    // The pcurve is evaluated only when uv is wanted, so reading t and xyz alone does not call the
    // CAD model and cannot fail there.
    if (uv && vertex->uv_from_pcurve) {
        const int status = norvane_cad_edge_curve(discretization->key, vertex->t, vertex_uv, nullptr, nullptr);
        // Returns before any output is written: the caller gets all the requested values or none.
        if (status != NORVANE_STATUS_OK) return status;
    }
    if (t) *t = vertex->t;
    if (uv) std::memcpy(uv, vertex_uv, sizeof(vertex_uv));
    if (xyz) std::memcpy(xyz, vertex->xyz, sizeof(vertex->xyz));
    return NORVANE_STATUS_OK;
}

int norvane_dcad_edge_discretization_set_vertex_tag(norvane_dcad_edge_discretization *discretization,
                                                    int32_t index, int32_t tag)
{
    return set_vertex_tag(discretization, index, tag);
}

int norvane_dcad_edge_discretization_get_vertex_tag(norvane_dcad_edge_discretization *discretization,
                                                    int32_t index, int32_t *tag)
{
    return get_vertex_tag(discretization, index, tag);
}

int norvane_dcad_edge_discretization_set_property(norvane_dcad_edge_discretization *discretization,
                                                  int32_t property)
{
    return set_property(discretization, property);
}

int norvane_dcad_edge_discretization_unset_property(norvane_dcad_edge_discretization *discretization,
                                                    int32_t property)
{
    return unset_property(discretization, property);
}

int norvane_dcad_edge_discretization_query_property(norvane_dcad_edge_discretization *discretization,
                                                    int32_t property, int32_t *is_set)
{
    return query_property(discretization, property, is_set);
}

/* ---- Wire discretizations --------------------------------------------------- */

int norvane_dcad_wire_discretization_get_wire(norvane_dcad_wire_discretization *discretization,
                                              norvane_cad_wire **wire)
{
    if (!discretization) return NORVANE_STATUS_ERROR;
    if (wire) *wire = discretization->key;
    return NORVANE_STATUS_OK;
}

int norvane_dcad_wire_discretization_set_vertex_count(norvane_dcad_wire_discretization *discretization,
                                                      int32_t count)
{
    // Call this before setting coordinates or tags, as it replaces the vertices and discards what
    // they held.
    return set_vertex_count(discretization, count);
}

int norvane_dcad_wire_discretization_get_vertex_count(norvane_dcad_wire_discretization *discretization,
                                                      int32_t *count)
{
    return get_vertex_count(discretization, count);
}

int norvane_dcad_wire_discretization_set_vertex_coordinates(norvane_dcad_wire_discretization *discretization,
                                                            int32_t index, double t, const double xyz[3])
{
    nv_dcad_wire_vertex *vertex = vertex_at(discretization, index);
    // Both checks come before the first write, so a refused call leaves the vertex as it was.
    if (!vertex || !xyz) return NORVANE_STATUS_ERROR;
    vertex->t = t;
    std::memcpy(vertex->xyz, xyz, sizeof(vertex->xyz));
    return NORVANE_STATUS_OK;
}

int norvane_dcad_wire_discretization_get_vertex_coordinates(norvane_dcad_wire_discretization *discretization,
                                                            int32_t index, double *t, double xyz[3])
{
    const nv_dcad_wire_vertex *vertex = vertex_at(discretization, index);
    if (!vertex) return NORVANE_STATUS_ERROR;
    // Each output may be null when it is not wanted. The values come straight from the record,
    // without a call to the CAD model.
    if (t) *t = vertex->t;
    if (xyz) std::memcpy(xyz, vertex->xyz, sizeof(vertex->xyz));
    return NORVANE_STATUS_OK;
}

int norvane_dcad_wire_discretization_set_vertex_tag(norvane_dcad_wire_discretization *discretization,
                                                    int32_t index, int32_t tag)
{
    return set_vertex_tag(discretization, index, tag);
}

int norvane_dcad_wire_discretization_get_vertex_tag(norvane_dcad_wire_discretization *discretization,
                                                    int32_t index, int32_t *tag)
{
    return get_vertex_tag(discretization, index, tag);
}

int norvane_dcad_wire_discretization_set_property(norvane_dcad_wire_discretization *discretization,
                                                  int32_t property)
{
    // The wire's bits are its own; setting them does not affect the discretizations of any edges.
    return set_property(discretization, property);
}

int norvane_dcad_wire_discretization_unset_property(norvane_dcad_wire_discretization *discretization,
                                                    int32_t property)
{
    return unset_property(discretization, property);
}

int norvane_dcad_wire_discretization_query_property(norvane_dcad_wire_discretization *discretization,
                                                    int32_t property, int32_t *is_set)
{
    return query_property(discretization, property, is_set);
}

}  // extern "C"
