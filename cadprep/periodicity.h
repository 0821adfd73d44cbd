// The periodicity stage of the pre-processor, as the model and the driver
// see it: the periodicity context with the fields the other steps read, and
// the calls of the driver.  The surface analysis of the faces is in
// velkor_surface.h.
//
// Prefixes: `periodicity_` for the periodicity context, `velkor_` for the
// point projection onto a face.
//
// The stage itself is not built yet.  Until it is, a CAD model that declares
// multiple periodicities is refused (periodicity_new fails with -1 and an
// error line: meshing it without its periodicity would report a
// non-periodic mesh as a success); with no periodicity the context stays
// null and the other periodicity calls do nothing.  The projection of a
// point onto a face fails with -1 and a line that names the missing stage.
// A context filled by hand is read by the steps that use these fields and
// released by periodicity_free.
#ifndef NORVANE_CADPREP_PERIODICITY_H
#define NORVANE_CADPREP_PERIODICITY_H

#include <cstdint>

#include "cadprep/velkor_model.h"
#include "cadprep/velkor_surface.h"
#include "common/hash.h"
#include "common/multimap.h"
#include "norvane/cad.h"

// A transformation: the image of a 3D point, 0 on success.
struct transform_entry {
    norvane_cad_transformation_function function;
    void *data;
};

struct periodicity_context {
    int32_t recovery_mode;       // 1 once the final recovery starts
    int32_t face_spec_declared;  // face multiple periodicities of the CAD
    int32_t link_capacity;       // edge count + 5 x face count
    int32_t edge_spec_declared;  // edge multiple periodicities of the CAD
    int32_t link_counter, edge_link_class_count, face_link_class_count;
    int_map *face_link_class;       // face number -> its periodicity group
    multimap *face_link_members;    // group -> numbers of the faces linked in it
    int32_t face_transform_count, face_transform_capacity;
    transform_entry *face_transforms;  // transformations between faces
    pair_map *face_transform_index;    // (linked face, face) -> index in face_transforms
    multimap *edge_link_members;       // edge group -> ids of the edges linked in it
    int_hash *periodic_face_ids;       // CAD face ids named by the face specifications
    int_hash *periodic_edge_ids;       // CAD edge ids named by the edge specifications
    int32_t failed_spec_count;         // specifications that could not be re-established
};

// Reads the CAD's counts of face and edge multiple periodicities.  Both 0:
// the model keeps a null context and 0 is returned.  Otherwise an error line
// and -1 (the stage is missing); a failing count query gives its status.
int periodicity_new(velkor_model *model);

// The driver's periodicity steps and the transcription into the output CAD:
// 0 without a context; -1 with an error line when a context exists.
int periodicity_read_input(velkor_model *model);
int periodicity_associate_faces(velkor_model *model);
int periodicity_recover(velkor_model *model);
int periodicity_transcribe_to_cad(velkor_model *model, norvane_cad *cad);

// Frees the model's periodicity context with what it owns (its sets, maps,
// multimaps and transformation table) and clears the model's pointer;
// nothing without a context.
void periodicity_free(velkor_model *model);

// The projection of a point onto a face, of the missing stage: -1 with an
// error line.
int velkor_face_point_to_uv(const double xyz[3], velkor_face *face, double *distance2, double uv[2]);

#endif
