// Checks of a classified mesh-to-CAD context, written independently of the
// builder: ownership of the classes, the summary, and the layouts of the
// flat classes (orientation, overlap, distortion, agreement with the input
// faces).
#ifndef NORVANE_TESTS_SUPPORT_CLASSIFY_CHECKS_H
#define NORVANE_TESTS_SUPPORT_CLASSIFY_CHECKS_H

#include <string>
#include <vector>

#include "mesh2cad/mesh2cad.h"

namespace nvtest {

// The distinct classes of a context, in the order of their owner faces.
std::vector<const mesh2cad_class *> owned_classes(const mesh2cad_context *context);

// Every face has a class whose face set holds it, every class exactly one
// owner face; an empty string when they do, else what is wrong.
std::string check_ownership(const mesh2cad_context *context);

// The layout of a flat class: every triangle counter-clockwise, no two
// triangles overlapping (pairwise over a bucket grid), every distortion at
// most `distortion_limit` and equal to the one measured from the layout,
// no side longer in (u, v) than sqrt(1 + distortion_limit) times its 3D
// length,
// each face's triangle made of copies of the face's vertices at their input
// positions.  An empty string when all hold, else the first fault.
std::string check_layout(const mesh2cad_context *context, const mesh2cad_class *klass, double distortion_limit);

// One boundary chain of a class: its CAD edge number and its input vertices
// in order.
struct class_chain {
    int32_t number;
    std::vector<int32_t> vertices;
    int32_t inner;
};
std::vector<class_chain> chains_of(const mesh2cad_class *klass);

// The chains of every plane and flat class: each class's chains cover its
// boundary edges and inner ridges exactly once and no other edge; every
// chain runs from corner to corner through vertices that are not corners;
// the chains that share a CAD edge number run along the same vertices (in
// either direction), no edge belongs to two numbers, and cad_edges gives
// every chain edge its chain's number.  An empty string when all hold.
std::string check_chains(const mesh2cad_context *context);

// The first two triangles of a layout whose interiors overlap ("triangles
// i and j overlap"), or an empty string.
std::string layout_overlap(const flat_surface *surface);

// The largest distortion of a flat class's layout.
double largest_distortion(const mesh2cad_class *klass);

}  // namespace nvtest

#endif
