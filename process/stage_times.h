// The wall-clock times of the stages of one computation of the default path,
// in seconds (common/clock.h's monotonic clock).  The meshing driver fills
// its stages on the process object, adding up its passes; the session adds
// the stages around the driver and keeps the whole record after the process
// is released, for the host-side tools that read it (benchmarks, traces).
#ifndef NORVANE_PROCESS_STAGE_TIMES_H
#define NORVANE_PROCESS_STAGE_TIMES_H

struct tarnel_stage_times {
    double preprocess;    // the CAD pre-processor, with the take-over of its result
    // Within `preprocess`, for a mesh input: the steps of the mesh-to-CAD
    // builder.
    double mesh_import;
    double ridges;
    double plane_classes;
    double flat_classes;
    double cad_creation;
    double model_build;   // process parameters, process CAD model, periodicity, global sizes
    double line_stage;    // the line mesher context and the line stage of every pass
    double face_stage;    // the face stage of every pass
    double nodes;         // line maps, end-of-pass marks, node compaction and renumbering
    double gradation;     // the gradation between passes
    double post_process;  // the post-processing into the output mesh
    double total;         // the whole compute step, from its call to its return
};

#endif
