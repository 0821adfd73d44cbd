// Small geometric predicates, triangle measures and normals, point-segment
// distances, 2x2 and 3x3 solves, a heapsort of (id, value) records and a
// bottom-up heapsort of keyed records.
//
// Nothing here allocates or fails: degenerate input gives defined results (a
// zero-length segment, a zero area, a singular system).  Points are arrays of
// doubles: uv points (u, v) and 3D points (x, y, z).
#ifndef NORVANE_COMMON_GEOM_H
#define NORVANE_COMMON_GEOM_H

#include <cstdint>

#include "common/vec3.h"

// 1 when the uv segments pq and rs meet within eps, else 0.  The bounding
// boxes must not be apart by more than eps along u or v; then r and s must not
// lie both beyond eps on the same side of pq, nor p and q on the same side of
// rs, the sides being the signed half-areas compared with eps as they are.
int segments_intersect_2d(const double p[2], const double q[2], const double r[2],
                          const double s[2], double eps);

// Half the signed area of the uv triangle abc, positive counter-clockwise.
// A triangle whose doubled area is below 1.0 and whose shape quality
// (triangle_quality_3d with z = 0) exceeds 1e6 is flat: its area is 0.  The
// threshold is absolute, made for the planar triangulation's frame of about
// 10000 units.
double triangle_area_2d(const double a[2], const double b[2], const double c[2]);

// Half the norm of (b - a) x (c - a).  Inline, as is the unit normal below:
// the mesh improvement's swap tests take both for every candidate pair.
inline double triangle_area_3d(const double a[3], const double b[3], const double c[3])
{
    double ab[3], ac[3], n[3];
    vec3_sub(b, a, ab);
    vec3_sub(c, a, ac);
    vec3_cross(ab, ac, n);
    return 0.5 * vec3_norm(n);
}

// (l1 + l2 + l3) * lmax * sqrt(3) / 12 / area: 1 for an equilateral triangle,
// larger for worse shapes, HUGE_VAL when the area is 0.
double triangle_quality_3d(const double a[3], const double b[3], const double c[3]);

// Cosine of the angle at b between a - b and c - b, clamped to [-1, 1]; 0
// when either vector has zero length.
double angle_cosine_3d(const double a[3], const double b[3], const double c[3]);

// Squared distance from p to the segment ab; *t_out receives the parameter of
// the nearest point: 0 when the projection falls at or before a, 1 when it
// falls at or after b or when the segment has zero length.
double point_segment_dist2_3d(const double p[3], const double a[3], const double b[3],
                              double *t_out);
double point_segment_dist2_2d(const double p[2], const double a[2], const double b[2],
                              double *t_out);

// n_out = (c - a) x (b - a) divided by its norm; returns the norm (twice the
// area).  With a zero norm n_out keeps the raw (zero) cross product.
double triangle_normal_3d(const double a[3], const double b[3], const double c[3],
                          double n_out[3]);

// (c - a) x (b - a) into n, and its norm: the normals above and below
// before they are divided by the norm.
inline double triangle_raw_normal_3d(const double a[3], const double b[3], const double c[3], double n[3])
{
    double ab[3], ac[3];
    vec3_sub(b, a, ab);
    vec3_sub(c, a, ac);
    vec3_cross(ac, ab, n);
    return vec3_norm(n);
}

// The same normal; 1, or 0 when the norm is not positive (n_out then holds
// the raw cross product).
inline int triangle_unit_normal_3d(const double a[3], const double b[3], const double c[3], double n_out[3])
{
    const double norm = triangle_raw_normal_3d(a, b, c, n_out);
    if (!(norm > 0.0)) return 0;
    n_out[0] /= norm;
    n_out[1] /= norm;
    n_out[2] /= norm;
    return 1;
}

// S is a 3x2 matrix by rows: row k = (S[2k], S[2k+1]), the k-th components of
// two tangent vectors Su and Sv.  Solves a S[2i] + b S[2i+1] = w[i] and
// a S[2j] + b S[2j+1] = w[j] for x_out = (a, b).  0 when the determinant is
// exactly 0 (x_out untouched), else 1.
int solve_2x2_from_rows(const double S[6], double x_out[2], const double w[3], int i, int j);

// Expresses the 3D vector w in the basis (Su, Sv) of S (as above) by least
// squares through the normal equations, falling back to the exact solves of
// the row pairs (0, 1), (0, 2), (1, 2).  1, or 0 when every way fails (x_out
// untouched).
int solve_tangent_least_squares_raw(const double S[6], double x_out[2], const double w[3]);

// Solves A x = b, A 3x3 by rows, by Gaussian elimination with partial
// pivoting; returns the determinant (rule of Sarrus).  0 means singular and
// x_out is untouched.
double solve_3x3(const double A[9], const double b[3], double x_out[3]);

// A record of the heapsort: an 8-byte key (one id, or two 32-bit ids; a
// caller with one id leaves id2 alone) and a value.  Its layout is that of a
// plain {int32 id; double value} record with the padding named.
struct id_value {
    int32_t id;
    int32_t id2;
    double value;
};

// Sorts n records in place by increasing value (a heapsort, not stable);
// fewer than 2 records are left as they are.
void heapsort_by_value(int n, id_value *records);

// A record of the keyed heapsort: three 8-byte words, a payload, the sort
// key and an id in the low 32 bits of the last word.
struct keyed_record {
    double payload;
    double key;
    int32_t id;
    int32_t unused;
};

// Sorts n records in place by increasing `key(record)` with a bottom-up
// heapsort on 1-based positions: the hole left at a sift's start sinks
// along the larger children to the bottom (the right child only when its key
// is strictly larger), then rises while the moving record's key is strictly
// larger than its parent's.  Equal keys end in whatever order this gives;
// fewer than 2 records are left as they are.  Callers whose records order
// ties by this procedure use it with their own record type.
template <class Record, class Key>
void bottom_up_heapsort(int n, Record *records, Key key)
{
    if (n < 2) return;
    auto at = [records](int k) -> Record & { return records[k - 1]; };
    // Sifts `moving` into the heap positions start..size, the hole at start.
    auto sift = [&at, &key](int size, int start, const Record moving) {
        int hole = start;
        while (2 * hole < size) {
            int child = 2 * hole;
            if (key(at(child + 1)) > key(at(child))) ++child;
            at(hole) = at(child);
            hole = child;
        }
        if (2 * hole == size) {
            at(hole) = at(size);
            hole = size;
        }
        const double moving_key = key(moving);
        while (hole / 2 >= start && moving_key > key(at(hole / 2))) {
            at(hole) = at(hole / 2);
            hole /= 2;
        }
        at(hole) = moving;
    };
    for (int start = n / 2; start >= 1; --start) sift(n, start, at(start));
    for (int m = n - 1; m >= 1; --m) {
        const Record taken = at(m + 1);
        at(m + 1) = at(1);
        sift(m, 1, taken);
    }
}

// bottom_up_heapsort of keyed records by their key.
void heapsort_keyed_records(int n, keyed_record *records);

#endif
