// Shared utilities of the 2D domain meshers and the classic core mesher:
// element numbers, sizes along an edge, segment counts, the edge stack, the
// sampling table, cube layers, segment tests, searches and sorting, the error
// report and the time stamp.  Arrays are numbered from 1 (slot 0 unused).
// Failures go to the workspace's error record with the source "kvshare".
#ifndef NORVANE_CLASSICMODEL_KVSHARE_H
#define NORVANE_CLASSICMODEL_KVSHARE_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Nodes per element edge, nodes per element and background triangles per
// element of an element type name (exact match): "p1" 2 3 1, "p2" 3 6 4,
// "q1.0" and "q1.1" 2 4 2, "q2.0" and "q2.1" 3 8 8.  Any other name: status 4
// "set_element_numbers: unknown element '%s'\n" and 0 0 0.
void set_element_numbers(tvw *w, const char *element, int32_t numbers[3]);

// ---- Error report and time stamp ---------------------------------------------

// Sends the error record as the bilingual error report, one message per line:
// the frame, the module, line and status, the English and French names of the
// status, and the detailed text (a newline added when it has none).
void print_error_record(tvw *w);

// Sends "local time dd/mm/yyyy hh:mm:ss - cpu clock %g seconds\n".
void print_local_time(tvw *w);

// ---- Sizes along an edge -----------------------------------------------------

// The size at t in [0, 1] between h1 (t = 0) and h2 (t = 1) by `env`'s
// metric_interpol: 0 linear; 1 geometric, but linear when 0.83 < h2 / h1 <
// 1.2 or when a size is not above 0; 2 cosine; 3 the smaller size; any other
// value linear.
double interpolate_size(tvw *w, double h1, double h2, double t);

// The integral over [0, 1] of 1 / h(t) for the same modes: the length of a
// unit edge measured in sizes.  A size that is not above 0 is no size: the
// edge is measured with the other end's size alone, and 0 is returned when
// neither end has one.
double inverse_size_integral(tvw *w, double h1, double h2);

// The number of segments of an edge of length L in size units: 1 when L <= 1;
// L rounded by comparing squares (or, for elements whose name starts with
// "q", by its fraction).  L above `tvs_glo.jmax_stack` sets status 2 and
// gives 0.
int32_t EntierProche(tvw *w, double L);

// Allocates (once) and fills the sampling table `tvs_glo.echantil`: 0, one
// point drawn from the workspace's random sequence inside each tenth of
// [0, 1], and 1; its count is 20.  Status 2 when memory runs out.
void init_echantil(tvw *w);

// ---- Edge stack ----------------------------------------------------------------

// Sets up the edge stack `share_glo` for points 1..point_count and at most
// `capacity` edges: heads zeroed, no edge.  Arrays held before are released.
// 0, or -5 with status 2 in the error record when memory runs out (the stack
// is then empty with no arrays); negative sizes are a data error (-1).
int share_glo_init(tvw *w, int32_t point_count, int32_t capacity);

// Releases the edge stack's arrays and empties it.
void share_glo_free(tvw *w);

// Stores the edge (min(a, b), max(a, b)) unless it is stored already; a new
// edge heads the chain of its smaller end.  A full stack sets status 2.
// Both ends must lie in 1..point_count.
void stock_a(tvw *w, int32_t a, int32_t b);

// ---- Cube layers -----------------------------------------------------------------

// Lists in `tvs_glo.stack3_ijk` (capacity `tvs_glo.jmax_stack` cells) the
// cells of a grid of dims[0] x dims[1] x dims[2] cells whose Chebyshev
// distance to (i, j, k) is exactly L, face by face (i - L, i + L, j - L,
// j + L, k - L, k + L), each face clipped to the grid.  A layer that could
// hold more cells than the capacity sets status 2 and lists nothing.  L >= 0;
// the list must hold `jmax_stack` cells (3 integers each).
void set_cube_layer(tvw *w, int32_t i, int32_t j, int32_t k, int32_t L, const int32_t dims[3]);

// ---- Segments ----------------------------------------------------------------------

// 1 when the uv segments PQ and RS cross or overlap, 0 otherwise; segments
// that share an end do not count, nor does a segment of zero length.
int AreteCoupe(tvw *w, const double P[2], const double Q[2], const double R[2], const double S[2]);

// The parameter t in [0, 1] of the point of segment ab nearest to p and the
// squared distance to it; a zero-length segment gives t = 0 and |p - a|^2.
void segment_distance2_2d(const double p[2], const double a[2], const double b[2], double *t, double *d2);
void segment_distance2_3d(const double p[3], const double a[3], const double b[3], double *t, double *d2);

// ---- Searches and sorting on arrays numbered from 1 ----------------------------------

// The first position p of v in the sorted a[1..n], 0 when v is absent or
// n < 1.
int32_t int_bsearch(const int32_t *a, int32_t n, int32_t v);

// For sorted a[1..n]: i with a[i] <= x < a[i + 1], by bisection between 1 and
// n (1 below a[2], n - 1 from a[n - 1] on; 1 when n is 2).
int32_t find_interval(double x, const double *a, int32_t n);

// Joins the classes of i and j in the labels a[1..n]: the smallest of i, j,
// a[i], a[j] replaces every entry equal to one of the other three.
void merge_labels(int32_t *a, int32_t n, int32_t i, int32_t j);

// Sorts a[1..n] increasingly by heapsort; n < 2 leaves it unchanged.
void heapsort_int(int32_t *a, int32_t n);

#endif
