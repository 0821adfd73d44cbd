// The conformation of every face to the input's own 2D topology, which the
// driver runs in place of the UV stage when `process_2d_topology` is off.
#include "cadprep/uv/velkor_uv.h"

namespace {

constexpr int kNoMemory = -5;

}  // namespace

int velkor_import_2d_topology(velkor_model *model)
{
    if (!model || !model->session) return 0;
    velkor_session *session = model->session;
    if (session->topology_flags & VELKOR_TOPO_DISCARD_INPUT_2D_TOPOLOGY) return 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        // A face that cannot be conformed stays as it is; running out of
        // memory ends the step.
        const int status = velkor_face_conform_2d_topology(face);
        if (status == 0) continue;
        velkor_error(session, " unable to import 2d topology @%i\n", face->number);
        if (status == kNoMemory) return kNoMemory;
    }
    return 0;
}
