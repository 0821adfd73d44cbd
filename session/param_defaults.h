// Defaults of the session's size parameters that depend on the model's size.
//
// A new session leaves the absolute and the relative field of each of these
// sizes at 0, which means "not given"; norvane_tarnel_get_param then answers
// the default's text, and the copy into the process object takes its
// relative value (a fraction of the model's diagonal).
#ifndef NORVANE_SESSION_PARAM_DEFAULTS_H
#define NORVANE_SESSION_PARAM_DEFAULTS_H

// A default relative to the model's diagonal, and its text form.
struct tarnel_relative_default {
    double relative;
    const char *text;
};

// The value of both fields of a size the host has not given.
constexpr double TARNEL_SIZE_NOT_GIVEN = 0.0;

constexpr tarnel_relative_default TARNEL_DEFAULT_GLOBAL_PHYSICAL_SIZE = {1e-2, "1e-2r"};
constexpr tarnel_relative_default TARNEL_DEFAULT_MAX_SIZE = {0.2, "0.2r"};
constexpr tarnel_relative_default TARNEL_DEFAULT_MIN_SIZE = {1e-3, "1e-3r"};
constexpr tarnel_relative_default TARNEL_DEFAULT_MIN_SIZE_ANISOTROPIC = {1e-5, "1e-5r"};
constexpr tarnel_relative_default TARNEL_DEFAULT_CHORDAL_ERROR = {1.0, "1r"};

// The largest element count the sizes may ask for (2^31): beyond it the
// computation is refused before meshing.
constexpr double TARNEL_DEFAULT_MAX_ESTIMATED_ELEMENT_COUNT = 2147483648.0;

// The aspect ratio of the equilateral triangle, the ideal element: the
// smallest bad_surface_element_aspect_ratio taken (0 aside, which is off).
constexpr double TARNEL_IDEAL_ELEMENT_ASPECT_RATIO = 1.0;

// The periodic tolerance, relative to the diagonal, when the host gives none.
constexpr double TARNEL_DEFAULT_PERIODIC_TOLERANCE_RELATIVE = 1e-5;

#endif
