// The output of the pre-processor: the new CAD model (and discrete CAD model)
// built from the processed model, and the host's size maps and element
// generation map re-targeted onto it.
//
// Output ids come from the identification classes: an output edge, wire,
// vertex or uv extremity is named by the representative id of its class, a
// face by its 1-based position in the model (removed faces leave gaps).
// Every output entity keeps the original ids of the input entities it stems
// from, so that the mesh can be reported against the input.
//
// A re-targeted map answers for an output id by asking the host's function
// for every input id the output entity stands for and combining the answers;
// its user data is a `velkor_id_wrapper`, owned by the map.  The wrappers
// copy what they need: they outlive the pre-processor's model.
#ifndef NORVANE_CADPREP_VELKOR_OUTPUT_H
#define NORVANE_CADPREP_VELKOR_OUTPUT_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"
#include "common/multimap.h"
#include "norvane/types.h"

// ---- Output model --------------------------------------------------------------

// Builds a new CAD model from the processed model on the model's context
// and, when `dcad_out` is given, a discrete CAD model on it (either out
// pointer may be null, not both: -1).  Faces are copies of the face clones without range
// or periodicity; each live edge record with two valid points or more
// becomes a polyline edge with support vertices; internal points, vertices
// of the input's vertices (unless the input topology is discarded), wires
// and polygonal faces follow, with tags carried over (composite tags when
// the options ask for them) and required discretizations re-cut to the
// records.  On success the models are written out and 0 is returned; on
// failure both outputs are null, everything built is deleted and the status
// is returned: -5 when memory runs out, -1 for a record the core refuses as
// an edge, an unusable polygonal face or lost required vertices (with an
// error line), or the core library's status.
int velkor_build_output_cad(velkor_model *model, norvane_cad **cad_out, norvane_dcad **dcad_out);

// Copies the input CAD's polygonal faces into `cad`, their point and edge
// ids mapped to output ids (ids unknown to the model get fresh ids above the
// class counts, entered in the original-id maps so that shared sides share
// them).  0; -1 for a side count outside 3 to 4, an id mapped to 0 or two
// consecutive corners on one id; -5; or a failing read's status.
int velkor_output_polygonal_faces(velkor_model *model, norvane_cad *cad);

// ---- Re-targeted maps -------------------------------------------------------------

// The user data of a re-targeted map: the host's function and user data and,
// per output id, the set of input ids it stands for (one value bucket per
// key: a set is visited in the order its ids were added).  Only read once
// built, so the map's callbacks may run on several threads at once.
struct velkor_id_wrapper {
    norvane_generic_function function;
    void *user_data;
    multimap *ids;
};

// Wrappers with their id sets filled: faces (a face and the faces it
// absorbed as duplicates, every face of a periodicity group with the ids of
// the whole group), edges (the CAD edges of every history piece of the
// records of a curve class, the CAD wires of the wires, periodicity groups
// as for faces) and points (the original id of every point id under its
// point class).  Null when memory runs out (nothing left allocated).
velkor_id_wrapper *velkor_face_id_wrapper_new(const velkor_model *model, norvane_generic_function function,
                                              void *user_data);
velkor_id_wrapper *velkor_edge_id_wrapper_new(const velkor_model *model, norvane_generic_function function,
                                              void *user_data);
velkor_id_wrapper *velkor_point_id_wrapper_new(const velkor_model *model, norvane_generic_function function,
                                               void *user_data);

// Frees a wrapper with its id sets; null is accepted.  The delete function
// of every re-targeted map.
void velkor_id_wrapper_free(void *wrapper);

// A new size map of the host map's type on `cad` whose callback answers for
// the model's output ids; *out receives it or null.  0; -1 for a type that
// is not carried over (only 1, 2, 3, 5, 6, 10, 11, 12 and 15 are); -5; or
// the core library's status when the host map cannot be read or the new map
// cannot be set up.
int velkor_transfer_cad_sizemap(const velkor_model *model, norvane_sizemap *sizemap, norvane_cad *cad,
                                norvane_sizemap **out);
// The same for an element generation map, of type 2 only (per CAD face).
int velkor_transfer_cad_element_generation_map(const velkor_model *model, norvane_element_generation_map *map,
                                               norvane_cad *cad, norvane_element_generation_map **out);

// The callbacks of the re-targeted maps.  Each presets its outputs to 0 and
// calls the host's function once per input id of its output id, every
// output of that call preset to 0; a call that fails is ignored.  The
// smallest positive answer wins for sizes (types 1, 2, 3, each value apart
// for 5, 6 and 12); the last input id that answers gives every value for
// types 10, 11, 15 and the element type.  The size callbacks return 0; the
// element type callback the status of its last host call (0 without one).
int velkor_point_size_callback(int32_t point_id, double *size, void *user_data);
int velkor_edge_size_callback(int32_t edge_id, double t, double *size, void *user_data);
int velkor_face_size_callback(int32_t face_id, const double uv[2], double *size, void *user_data);
int velkor_four_values_callback(int32_t id, double *first, double *second, double *third, double *fourth,
                                void *user_data);
int velkor_point_two_values_callback(int32_t point_id, double *first, double *second, void *user_data);
int velkor_edge_two_values_callback(int32_t edge_id, double *first, double *second, void *user_data);
int velkor_edge_value_set_callback(int32_t edge_id, int32_t *count, double *first, double *second,
                                   double *third, void *user_data);
int velkor_edge_integer_callback(int32_t edge_id, int32_t *value, void *user_data);
int velkor_face_element_type_callback(int32_t face_id, int32_t *element_type, void *user_data);

#endif
