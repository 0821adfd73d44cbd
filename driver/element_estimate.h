// The estimate of the element count that the sizes ask for, made before any
// meshing: a computation whose sizes would give an absurd mesh (a size far
// below the model, a chordal error near 0) is refused before it spends the
// memory and the time.
//
// Each face is sampled on a grid of its parameter box: every sample inside
// the trimmed domain (the polygon of its edges' support vertices in uv)
// stands for its cell's area on the surface, which the
// size there fills with equilateral triangles.  Samples where the surface or
// the sizes cannot be evaluated count for nothing (those faces fail later on
// their own).
#ifndef NORVANE_DRIVER_ELEMENT_ESTIMATE_H
#define NORVANE_DRIVER_ELEMENT_ESTIMATE_H

#include "process/process.h"

// Samples per parameter direction of a face.
constexpr int DRIVER_ESTIMATE_SAMPLES = 4;

// The estimated element count of the model's faces.  0, or -1 for a
// model without process.
int driver_estimate_element_count(const tarnel_process_cad *model, double *count);

// 0 when the estimate stays within the parameter block's
// max_estimated_element_count (0 or below: no limit), else -1 with the
// error sent.
int driver_check_element_estimate(tarnel_process *process);

#endif
