// Periodic and imported curve discretizations of the classic model: the
// global curves of a periodic class (the services' `edge_classes`, whose
// members are the curves' given references `renumc[igloc]`, or igloc without
// a renumbering table) all get the discretization of one of them, the class
// master, placed at the same fractions of each curve's 3D length, mirrored
// when a curve runs against its master.  A class curve whose discretization
// the discrete CAD gives becomes the master of its class before any curve is
// discretized, so that the others follow it.
//
// Failures go to the workspace's error record (source "tavor_m"): 2 memory
// and a full sample stack, 1 a master of zero length or a missing
// orientation of a class member.
#ifndef NORVANE_CLASSIC_CHECKS_PERIODIC_CURVES_H
#define NORVANE_CLASSIC_CHECKS_PERIODIC_CURVES_H

#include <cstdint>

#include "classicmodel/workspace.h"

struct int_map;  // common/hash.h

// The class masters of one curve discretization (`create_mc3d`), by class
// (1..nclass): the entry (curve reference, curve position ic, patch, igloc)
// of the first master recorded for the class, igloc 0 while it has none;
// and, by global curve, its class (0: none) and its position in the members
// of `edge_classes`.
struct tvs_periodic_curves {
    int32_t nclass;
    int32_t *masters;    // 4 (nclass + 1)
    int32_t *class_of;   // ncglo + 1
    int32_t *member_of;  // ncglo + 1
    int_map *curve_of_reference;  // reference -> igloc (null without `renumc`)
};

// Entries of one master record.
constexpr int32_t tvs_master_fields = 4;

// Fills the record from the services' edge classes and the workspace's
// global curves: 0, or -1 with error code 2 in the record (nothing kept).
int tvs_periodic_curves_build(tvw *w, tvs_periodic_curves *p);

// Releases the record's arrays; the record may be zero-initialised.
void tvs_periodic_curves_free(tvs_periodic_curves *p);

// The global curve igloc of a member reference, 0 when none.
int32_t tvs_periodic_curve_of(const tvs_periodic_curves *p, int32_t reference);

// Records igloc (its representative is, ic) as the master of its class when
// the class has none yet.
void tvs_periodic_record_master(tvw *w, tvs_periodic_curves *p, int32_t igloc, int32_t is, int32_t ic);

// The master igloc of the class of curve igloc, other than igloc itself,
// that has been discretized; 0 when none (or when igloc is in no class).
int32_t tvs_periodic_master_of(const tvw *w, const tvs_periodic_curves *p, int32_t igloc);

// The direction of curve igloc relative to curve master of the same class
// (1 alike, -1 opposite): the product of the pair's periodic sign (the
// services' `edge_pair_orientation`, else the class orientations) and of
// the orientations of both curves in their faces (`edge_orientation`, 1
// without it).  0, with error code 1, when one is missing.
int32_t tvs_periodic_orientation(tvw *w, const tvs_periodic_curves *p, int32_t igloc, int32_t master);

// Imports the given discretizations of class curves (classes of more than
// one curve; through the services' `import_edge_discretization` when the
// discrete CAD of the services holds one for the curve's CAD edge) and
// records each imported curve as a master of its class.  Two imported curves
// in one class are reported: each keeps its own discretization.  0, or -1
// with error code 2.
int import_periodic_curves(tvw *w, tvs_periodic_curves *p);

// `np` and `s3d` of `C3D.TC[refc]` of patch curve (is, ic) from the
// discretization of global curve master: the master's point count, its
// spacing scaled to the curve's own length (measured in size units along
// the patch curve, whose walk stays on the sample stack), mirrored when o is
// -1.  A length that differs from the master's by more than
// `periodic_tolerance` is reported and still scaled.
void discretize_periodic_curve(tvw *w, int32_t is, int32_t ic, int32_t master, int32_t o);

#endif
