// The periodicity stage of the pre-processor: the periodicity context of the
// model, the specifications read from the input CAD, their transformations,
// the association tables that gather periodic faces and edge uses into link
// classes, and the transcription of those classes into the output CAD; the
// placement of a 3D point on a face honouring its surface periodicity.  The
// surface analysis of the faces is in velkor_surface.h.
//
// Prefixes: `periodicity_` for the periodicity context and its operations,
// `affine_transform_` for the affine records, `velkor_` for the face
// queries.
//
// A CAD that declares no face or edge multiple periodicity gets no context
// (the model's `periodicity` stays null) and every periodicity step returns 0
// at once.  Otherwise the driver calls, in order: periodicity_new,
// periodicity_read_input, periodicity_associate_faces (before the topology
// is processed), periodicity_recover (after it); the output builder calls
// periodicity_transcribe_to_cad; the model's delete calls periodicity_free.
//
// Numbering: specification records are 0-based in their arrays; faces in
// the link tables are face numbers (1-based positions in the model, the ids
// of the output faces); edges in the link tables are model edge ids (the
// `curve_id` of the edge records); link classes are numbered 1, 2, ... per
// kind.  Indices in the transformation lists are 0-based.
#ifndef NORVANE_CADPREP_PERIODICITY_H
#define NORVANE_CADPREP_PERIODICITY_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"
#include "cadprep/model/velkor_surface.h"
#include "common/hash.h"
#include "common/multimap.h"
#include "norvane/cad.h"

// ---- Transformations ---------------------------------------------------------

// Bit of `affine_transform::flags`: the record is the identity.
constexpr uint32_t AFFINE_TRANSFORM_IDENTITY = 0x1;

// The data of periodicity_affine_apply: out = R (in - c) + t.
struct affine_transform {
    double rotation[9];     // R, row by row
    double centre[3];       // c, subtracted before R is applied
    double translation[3];  // t, added after
    uint32_t flags;         // AFFINE_TRANSFORM_* bits
};

// out_i = sum_j R[3i + j] (in_j - c_j) + t_i; returns 0.  `data` is an
// affine_transform.
int periodicity_affine_apply(const double in[3], double out[3], void *data);
// R = I, c = t = 0 and the identity bit; returns 0.
int affine_transform_set_identity(affine_transform *record);

// A transformation: a function that writes the image of a point and returns
// 0 on success, and its data.  In the transformation lists of the context an
// entry whose function is periodicity_affine_apply owns its affine record;
// any other entry borrows the host's data.
struct transform_entry {
    norvane_cad_transformation_function function;
    void *data;
};

// ---- Specifications ------------------------------------------------------------

// One face or edge multiple periodicity of the input CAD: the entities of
// side 2 are the images of those of side 1.  Sides are indexed 0 (side 1)
// and 1 (side 2).
struct periodicity_record {
    int32_t valid;          // 1 accepted, 0 refused (kept, counted, reported as failed)
    int32_t side_class[2];  // sides of different records with the same id set share a class (0: none given)
    int_hash *side_ids[2];  // the ids of each side, in the order of the CAD's list
    int32_t side_count[2];
    norvane_cad_transformation_function transform;  // maps side 1 onto side 2
    norvane_cad_transformation_function inverse;    // periodicity_affine_apply
    void *transform_data;                           // the host's (borrowed) or an affine record
    affine_transform *inverse_data;                 // owned
    int32_t owns_transform_data;                    // 1 when transform_data is an affine record of ours
    double side_max[2][3];                          // largest x, y, z of each side
    double side_min[2][3];                          // smallest x, y, z of each side
};

// ---- Context ---------------------------------------------------------------------

// The workspace of the recovery of one periodicity specification
// (periodicity_recovery.h).
struct periodicity_workspace;

struct periodicity_context {
    int32_t recovery_mode;       // 1 once the final recovery starts
    int32_t face_spec_declared;  // face multiple periodicities of the CAD
    int32_t link_capacity;       // edge count + 5 x face count: sizes the edge tables
    int32_t edge_spec_declared;  // edge multiple periodicities of the CAD
    int32_t link_counter, edge_link_class_count, face_link_class_count;

    // Face association tables.
    int_map *face_link_class;     // face number -> its link class
    multimap *face_link_members;  // link class -> member face numbers
    int32_t face_transform_count, face_transform_capacity;
    transform_entry *face_transforms;  // transformations between faces
    pair_map *face_transform_index;    // (face x, face y) -> index of the map of x onto y

    // Edge association tables.  An edge use is (edge, face), face 0 when none.
    pair_map *edge_use_class;             // edge use -> its link class
    multimap *edge_link_uses;             // link class -> (edge, face, orientation) triples
    int_map *edge_link_class;             // edge -> link class
    multimap *edge_link_members;          // link class -> member edges (model edge ids)
    multimap *edge_link_classes_of_edge;  // edge -> link classes of its uses
    int32_t edge_transform_count, edge_transform_capacity;
    transform_entry *edge_transforms;  // transformations between edges
    pair_map *edge_transform_index;    // (edge x, edge y) -> index of the map of x onto y

    int_map *face_index;          // CAD face id -> model face number
    int_hash *periodic_face_ids;  // CAD face ids named by the face specifications
    int_hash *periodic_edge_ids;  // CAD edge ids named by the edge specifications kept
    multimap *edge_pieces;        // specified CAD edge id -> model edges carrying it (recovery)
    multimap *split_pieces;       // original curve class -> classes of its pieces (recovery)
    int_map *split_origin;        // curve class of a piece -> original curve class (recovery)

    int32_t face_record_count, face_record_capacity;
    periodicity_record *face_records;
    int32_t face_side_class_count;  // last side class given to a face side
    int32_t edge_record_count, edge_record_capacity;
    periodicity_record *edge_records;
    int32_t edge_side_class_count;  // last side class given to an edge side

    int32_t conflict_distance;  // model size x 1e-5, truncated
    int32_t harmonise_passes;
    int32_t harmonise_pass_limit;
    int32_t split_count;               // splits made on periodic entities
    int32_t tolerance_conflict_count;  // periodic tolerance conflicts met by the recovery
    double *association_distances;     // best total of each recovery, in order (recovery)
    int32_t association_capacity;      // slots of association_distances: 2 (face_spec_declared + link_capacity), grown
    double association_distance_max;
    int32_t association_count;
    int32_t combination_count;         // covering combinations evaluated by the recovery
    periodicity_workspace *workspace;  // of the recovery of the periodicity specification in hand, or null
    int32_t failed_spec_count;  // specifications reported as failed
    int32_t spec_failed;        // the periodicity specification in hand cannot be respected
};

// ---- Context and records -------------------------------------------------------

// Reads the CAD's counts of face and edge multiple periodicities.  Both 0:
// the model keeps a null context and 0 is returned.  Otherwise a zeroed
// context with the counts and link_capacity is attached (one left from
// before is freed first).  A failing count query: its status, no context;
// counts whose tables could not be sized: an error line and -1; -5.
int periodicity_new(velkor_model *model);

// Frees the context with everything it owns and clears the model's
// pointer; nothing without a context.
void periodicity_free(velkor_model *model);

// Set the capacity of a record array to n > 0 (nothing when it already is);
// the count is unchanged.  0, -1 for n < 1 or below the count, -5 (the array
// unchanged).
int periodicity_resize_face_records(velkor_model *model, int32_t n);
int periodicity_resize_edge_records(velkor_model *model, int32_t n);
// Release what each counted record owns; the arrays stay.
void periodicity_free_face_records(velkor_model *model);
void periodicity_free_edge_records(velkor_model *model);
// The same for one record, which is left zeroed; null is accepted.
void periodicity_record_clear(periodicity_record *record);

// ---- Reading and validating (driver step "Getting input periodicity") --------------

// Reads every face, then every edge multiple periodicity into the records:
// checks each one (an empty side, an id twice in a side, an id on both
// sides refuse it: `valid` 0, a line at verbosity 20), gives its sides their
// classes, drops a repeat of an earlier one, finds its transformation and
// inverse.  Fills face_index, periodic_face_ids, periodic_edge_ids and
// conflict_distance.  0 without a context or when done (refused
// specifications included), -5, or the status of a failing core call (the
// records are then released).
int periodicity_read_input(velkor_model *model);

// Builds and checks one record at `record_index` (the array doubles when
// full).  0 also when the periodicity specification is refused; *repeat set when it
// repeats an earlier one (the record is then released and not to be
// counted); -5.
int periodicity_store_face_spec(velkor_model *model, const int32_t *ids1, int32_t count1, const int32_t *ids2,
                                int32_t count2, int32_t record_index, multimap *side_occurrences, int32_t *repeat,
                                norvane_cad_transformation_function function, void *data,
                                int32_t *side_class_counter);
int periodicity_store_edge_spec(velkor_model *model, const int32_t *ids1, int32_t count1, const int32_t *ids2,
                                int32_t count2, int32_t record_index, multimap *side_occurrences, int32_t *repeat,
                                norvane_cad_transformation_function function, void *data,
                                int32_t *side_class_counter);

// Kinds of specification.
constexpr int32_t PERIODICITY_FACE_SPEC = 0;
constexpr int32_t PERIODICITY_EDGE_SPEC = 1;

// The side classes of a new record from `side_occurrences` (id -> (record
// index, side 1 or 2) of the accepted records read so far): a side with the
// same id set as a side of an earlier record takes its class, else a new one
// (counter + 1).  Sets *repeat when both sides equal the two sides of one
// earlier record.  0, or -1 when the map names a record that does not exist.
int periodicity_side_classes(velkor_model *model, int32_t kind, const int_hash *set1, int32_t count1,
                             const int_hash *set2, int32_t count2, multimap *side_occurrences, int32_t *repeat,
                             int32_t *class1, int32_t *class2, int32_t *side_class_counter);

// 1 when b holds exactly `count` ids and holds the first `count` ids of a.
int periodicity_same_id_set(const int_hash *a, int32_t count, const int_hash *b);

// ---- Transformations -------------------------------------------------------------

// Fill the record's side boxes (from the model faces' boxes through
// face_index; from the discretization points of the live faces' edge
// records whose CAD edge id is in a side set of the record) and, when
// `want_translation`, the translation between the boxes.  0, or -1 for a
// face id the model lacks or when no translation is found (line at
// verbosity 20).
int periodicity_face_translation(velkor_model *model, const int32_t *ids1, int32_t count1, const int32_t *ids2,
                                 int32_t count2, periodicity_record *record, double translation[3],
                                 int want_translation);
int periodicity_edge_translation(velkor_model *model, const int32_t *ids1, int32_t count1, const int32_t *ids2,
                                 int32_t count2, periodicity_record *record, double translation[3],
                                 int want_translation);

// The translation (dmax + dmin) / 2 between the side boxes, or -1 (line at
// verbosity 20) when side 2's box has no finite positive diagonal or the
// moves of the two corners differ by more than a hundredth of it.
int periodicity_box_translation(velkor_model *model, const periodicity_record *record, double translation[3]);

// The inverse of a transformation as an affine record, from its images of
// the origin and the unit points: -1 when a call fails, when the images of
// the unit vectors are not of length 1 within 0.15 (line at verbosity 20) or
// when they are not independent.
int periodicity_invert_transform(velkor_model *model, norvane_cad_transformation_function function, void *data,
                                 affine_transform *out);
// The affine record of transformation 1 followed by transformation 2; -1
// when a call fails or an image vector is zero.  `out` may be data2.
int periodicity_compose_transforms(norvane_cad_transformation_function function1, void *data1,
                                   norvane_cad_transformation_function function2, void *data2,
                                   affine_transform *out);
// 0 when the images of the unit vectors agree within the squared
// `tolerance`, 1 when not, -1 when a call fails.
int periodicity_same_linear_part(norvane_cad_transformation_function function1, void *data1,
                                 norvane_cad_transformation_function function2, void *data2, double tolerance);

// ---- Association tables and links ---------------------------------------------------

// Creates the tables (light mode, full = 0; the final recovery's full mode
// also creates split_pieces, split_origin and association_distances).  0 or
// -5 (what was made stays for periodicity_free_tables).
int periodicity_init_tables(velkor_model *model, int full);
// Frees every association table and both transformation lists, clears the
// references and the three link counters; harmless twice.
void periodicity_free_tables(velkor_model *model);
// Frees the affine records owned by both lists, then the lists.
void periodicity_free_transform_lists(periodicity_context *context);
// After a count was raised: doubles the capacity of the edge list (which =
// 0) or the face list while the count exceeds it, new entries zeroed.  0 or
// -5 (the list keeps its entries and capacity).
int periodicity_grow_transform_list(periodicity_context *context, int32_t which);

// The model face record of a CAD face id, or null.
velkor_face *periodicity_find_face(const velkor_model *model, int32_t cad_face_id);

// The registered map of face (edge) x onto face (edge) y, or null.
const transform_entry *periodicity_face_transform(const periodicity_context *context, int32_t x, int32_t y);
const transform_entry *periodicity_edge_transform(const periodicity_context *context, int32_t x, int32_t y);

// Ties faces a and b with `function` (a onto b) and its inverse, joining or
// merging their link classes so that every two members of a class have
// maps both ways.  Two faces already in one class: 0 when the map agrees
// with the registered one in its linear part, else -1 (cyclic, line at
// verbosity 20).  0, -1 (also a map that cannot be inverted or composed;
// the tables are then unchanged) or -5.
int periodicity_link_faces(velkor_model *model, int32_t a, int32_t b, norvane_cad_transformation_function function,
                           void *data);
int periodicity_merge_face_classes(velkor_model *model, int32_t a, int32_t b, int32_t class_a, int32_t class_b,
                                   norvane_cad_transformation_function function, void *data);

// Ties the uses (edge a, face a) and (edge b, face b) with `function` (a
// onto b); `orientation` +1 when the edges run the same way.  With
// `correct_orientation` it is first corrected against the representative
// records of both curve classes.  A contradicting map between uses of one
// class: in recovery mode a warning at verbosity 5 and 0, tables unchanged;
// otherwise -1 (line at verbosity 20).  0, -1 or -5.
int periodicity_link_edges(velkor_model *model, int32_t edge_a, int32_t face_a, int32_t edge_b, int32_t face_b,
                           norvane_cad_transformation_function function, void *data, int32_t orientation,
                           int32_t correct_orientation);
int periodicity_merge_edge_classes(velkor_model *model, int32_t edge_a, int32_t face_a, int32_t edge_b,
                                   int32_t face_b, int32_t orientation, int32_t class_a, int32_t class_b,
                                   norvane_cad_transformation_function function, void *data);

// After the member edges of link class `link_class` were split: every link
// class of every member is linked again between the edges that now stand
// for its uses' curve classes (`curve_class_map`: curve class -> model
// edge).  0, -1 (a class missing from the map, a missing table entry) or the
// status of a failing link.
int periodicity_relink_edge_class(velkor_model *model, int32_t link_class, const int_map *curve_class_map);

// First association: links the faces of every accepted face specification
// (the first face of side 1 to every face of side 2 by its transformation,
// and to the other faces of side 1 by the identity).  0 without a context;
// -1 or -5, the tables then freed.
int periodicity_associate_faces(velkor_model *model);

// ---- Recovery and output ---------------------------------------------------------------

// The final periodicity step: rebuilds the tables in full mode, maps every
// specified CAD edge to the model edges that now carry it, recovers every
// edge specification, then every face specification (those sharing a side
// class one after the other), reports each one that cannot be respected
// (messages 8006 and 8005 with the ids of both sides; failed_spec_count),
// and sends the report and validation lines.  0 without a context, -5, or
// the first failing table operation's status.
int periodicity_recover(velkor_model *model);

// edge_pieces: every model edge of a live face whose original CAD edge is
// named by an edge specification, under that CAD edge id (not made without
// edge specifications).  0 or -5 (edge_pieces then null).
int periodicity_map_edge_pieces(velkor_model *model);
// The per-specification loops of the final step; 0 or -5.
int periodicity_recover_edge_specs(velkor_model *model);
int periodicity_recover_face_specs(velkor_model *model);
// The report lines (verbosity 10) and validation lines (`valid`).
void periodicity_report(velkor_model *model);

// Recovers one specification on the processed model (exactly one record
// given; `index` its position in its array, -1 for a re-run after the
// sides changed): sides, images, the best covering combination, then the
// model changes and links it needs, which stay whatever the outcome.  0,
// with spec_failed set when the periodicity specification cannot be respected; -1, -5
// or a passed-on status otherwise.
int periodicity_recover_specification(velkor_model *model, const periodicity_record *face_record,
                                      const periodicity_record *edge_record, int32_t index);

// Writes the link classes into the output CAD: every pair of faces of a face
// class, every pair of edge uses of an edge class (output edge ids, with
// their orientation) and their end points.  0 without a context, -1 for a
// class that cannot be walked, or the first failing core call's status.
int periodicity_transcribe_to_cad(velkor_model *model, norvane_cad *cad);

// ---- Faces ---------------------------------------------------------------------------

// The uv of a 3D point on a model face and the squared distance of the
// match.  A surface periodic in both u and v: the nearest of 10 x 10 samples
// over one period, refined by the Newton inversion.  Any other: the nearest
// point of the polylines of the face's edge records that carry an original
// id, its uv interpolated on the segment.  0, -1 when no edge record
// qualifies (distance HUGE_VAL), or a failing call's status.
int velkor_face_point_to_uv(const double xyz[3], velkor_face *face, double *distance2, double uv[2]);

// The nearest of the n x n samples (i P_u / (n - 1), j P_v / (n - 1)) of the
// face's surface: uv and surface point (left as they were when no sample
// evaluates).  Returns 0.
int velkor_face_sample_nearest_uv(velkor_face *face, double u_period, double v_period, int32_t n,
                                  const double xyz[3], double uv[2], double sample_xyz[3]);

#endif
