// The periodicity calls of the driver while that stage is missing: a model
// without periodicity passes through, a model with periodicity is refused,
// and the point projection reports the missing stage.
#include "cadprep/periodicity.h"

#include "norvane/alloc.h"

namespace {

velkor_session *session_of(const velkor_model *model) { return model ? model->session : nullptr; }

// The answer of a periodicity step while the stage is missing: nothing to do
// without a context, a refusal with a context.
int without_stage(velkor_model *model, const char *step)
{
    if (!model) return -1;
    if (!model->periodicity) return 0;
    velkor_error(session_of(model), "Unable to %s: the periodicity stage is not available\n", step);
    return -1;
}

int missing_surface_analysis(velkor_face *face, const char *query)
{
    velkor_session *session = face && face->model ? face->model->session : nullptr;
    velkor_error(session, "Unable to %s: the surface analysis is not available\n", query);
    return -1;
}

}  // namespace

int periodicity_new(velkor_model *model)
{
    if (!model || !model->cad) return -1;
    int32_t faces = 0, edges = 0;
    int status = norvane_cad_get_face_multiple_periodicity_count(model->cad, &faces);
    if (status == 0) status = norvane_cad_get_edge_multiple_periodicity_count(model->cad, &edges);
    if (status != 0) return status;
    if (faces == 0 && edges == 0) return 0;
    velkor_error(session_of(model),
                 "Unable to process the %d face and %d edge multiple periodicities of the input CAD: the "
                 "periodicity stage is not available\n",
                 faces, edges);
    return -1;
}

int periodicity_read_input(velkor_model *model) { return without_stage(model, "read the input periodicity"); }

int periodicity_associate_faces(velkor_model *model) { return without_stage(model, "associate the periodic faces"); }

int periodicity_recover(velkor_model *model) { return without_stage(model, "recover the periodicities"); }

int periodicity_transcribe_to_cad(velkor_model *model, norvane_cad *)
{
    return without_stage(model, "transcribe the periodicities");
}

void periodicity_free(velkor_model *model)
{
    if (!model || !model->periodicity) return;
    periodicity_context *context = model->periodicity;
    int_map_free(context->face_link_class);
    multimap_free(context->face_link_members);
    norvane_free(context->face_transforms);
    pair_map_free(context->face_transform_index);
    multimap_free(context->edge_link_members);
    hash_free(context->periodic_face_ids);
    hash_free(context->periodic_edge_ids);
    norvane_free(context);
    model->periodicity = nullptr;
}

int velkor_face_point_to_uv(const double *, velkor_face *face, double *, double *)
{
    return missing_surface_analysis(face, "place a point on the face");
}
