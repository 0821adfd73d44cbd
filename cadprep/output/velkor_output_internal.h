// The working state of one output build, shared by the parts of the build
// (faces and wires, edges with their required discretizations).
#ifndef NORVANE_CADPREP_VELKOR_OUTPUT_INTERNAL_H
#define NORVANE_CADPREP_VELKOR_OUTPUT_INTERNAL_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"
#include "common/hash.h"
#include "common/int_array.h"
#include "common/multimap.h"
#include "norvane/types.h"

// The written polylines of the records velkor_output_edge makes edges of,
// made ahead on the session's threads: one slot per record of two valid
// points or more, in the order of the build (live faces, then their live
// records that are not internal points).  A slot of n points holds its
// parameters, uv and xyz at 6 x offset in `values` (n, 2n and 3n values)
// and its input edges at offset in `sources`.  With `shares`, each slot also
// holds the coorientation against its curve class's representative and the
// parametrisation its edge takes from the representative: what it takes in
// `shares`, the range in `ranges` (2 per slot) and the parameters of its
// support vertices at offset in `parameters`.  With `made`, the edges of a
// prefix of each face's slots are made ahead too, on copies of the faces
// (`face_copies`, by face index, until the build takes them): each with the
// fields that concern it alone; the build then sets the rest.  The slots of
// face f are face_slots[f] to face_slots[f + 1] - 1.
struct velkor_output_polylines {
    const velkor_model *model;
    const velkor_edge **records;
    int64_t *offsets;
    unsigned char *kinds;  // per slot: unusable, ends snapped, or the record's own ends
    double *values;
    norvane_cad_edge **sources;
    unsigned char *shares;         // per slot, or null when not made ahead
    signed char *coorientations;   // per slot
    double *ranges;
    double *parameters;
    norvane_cad_face **face_copies;  // per face, or null when no edge is made ahead
    int32_t *face_slots;             // face count + 1
    norvane_cad_edge **made;         // per slot: the edge made ahead, or null
    int32_t face_count;
    bool clear_required;  // the build's
    int32_t count;
    int32_t next;  // the slot of the next record met
};

struct velkor_output_build {
    velkor_model *model;
    norvane_cad *cad;     // the output, deleted unless handed out
    norvane_dcad *dcad;   // the output discrete CAD, or null
    norvane_tag_system *tag_system;  // the output's, until handed to `cad`
    bool want_dcad;
    bool composite;        // composite tags (create or propagate tags)
    bool input_has_tag_system;
    bool clear_tags;       // `tags` "clear": every tag 0
    bool clear_required;   // `required_entities` "clear"
    bool keep_vertices;    // vertices of the input's vertices (input topology kept)
    int_map *vertex_tags;  // input vertex id -> its first non-zero tag
    multimap *face_tags, *edge_tags, *point_tags;  // output id -> input tags
    int_map *curve_tag_cache, *point_tag_cache;    // class id -> its output tag
    int_array *tag_list;   // the tags of one entity
    int32_t ghost_count;   // ghost extremities inserted by this build
    int32_t first_fresh_uid;  // above every uid and id of the input's vertices
    int32_t last_vertex_uid;  // the last fresh uid given
    velkor_output_polylines *polylines;  // written ahead, or null
};

// Appends the original ids of `from` to those of `to`, in order; the
// statuses of the reads are not checked (a failed read adds id 0).  0 or the
// status of a failing addition.
template <class From, class To>
int velkor_append_original_ids(From *from, To *to, int (*count)(From *, int32_t *),
                               int (*get)(From *, int32_t, int32_t *), int (*add)(To *, int32_t))
{
    int32_t n = 0;
    (void)count(from, &n);
    int status = 0;
    for (int32_t i = 1; i <= n && status == 0; ++i) {
        int32_t id = 0;
        (void)get(from, i, &id);
        status = add(to, id);
    }
    return status;
}

// Whether the session's verbosity reaches `level`.
bool velkor_output_tracing(const velkor_output_build &b, int32_t level);

// The output tag of key `key` from a tag multimap: the composite tag of its
// tags with composite tags, else its first tag (0 for none); 0 when tags are
// cleared.  0 or a failing status.
int velkor_output_tag(velkor_output_build &b, multimap *tags, int32_t key, int32_t *tag);
// The same for a curve class and a point class, through their caches.
int velkor_output_curve_tag(velkor_output_build &b, int32_t class_id, int32_t *tag);
int velkor_output_point_tag(velkor_output_build &b, int32_t class_id, int32_t *tag);

// The output vertex of a point class, made while the input topology is kept:
// when its representative has an original id that names an input vertex,
// the input vertex's coordinates and uid; otherwise (a point the repairs
// made, such as a pole or a seam end where a seam was moved) once per class,
// at `xyz` (the end met, null for none), with a fresh uid above those of the
// input's vertices.  0 or -5.
int velkor_output_vertex(velkor_output_build &b, int32_t class_id, const double *xyz);

// The output edge of an edge record in the output face: its polyline, id,
// original ids, extremities, tags, properties, coorientation and required
// discretization.  0 also for a record of fewer than two valid points (no
// edge); -1 for a polyline the core cannot make an edge of; -5; or the
// core's status.
int velkor_output_edge(velkor_output_build &b, velkor_edge *edge, norvane_cad_face *face);

// On `threads` threads (2 or more), the written polylines of the build's
// records ahead of the build, into b.polylines; the edges are then made
// from them, in the same order and with the same results.  Nothing is made
// (each record's call writes its own) when memory runs out.
void velkor_output_write_polylines(velkor_output_build &b, int32_t threads);
void velkor_output_free_polylines(velkor_output_build &b);

// The copy of model face `index` made ahead, handed over to the caller (it
// is the caller's from then on); null when none was made.
norvane_cad_face *velkor_output_take_face_copy(velkor_output_build &b, int32_t index);

#endif
