/*
 * Gives curve ends their point numbers in four alternative ways, each of which overwrites refp1
 * and refp2. They go by distance over the model or within a patch, by a separate number for each
 * end, by the order of the curves, or by the nearest end in the patch. The distance method works
 * on an array of labels indexed by end number, which can also be stored in a file and read back in
 * place of the computation. The methods that fill and apply the labels must therefore walk
 * patches, curves and ends in the same order.
 */
#include "classic/model/topo_points.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"
#include "suite/meshfmt.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_files = 30;   // "open %s (mode %s)"
constexpr int32_t verb_steps = 10;   // "topo_points_1: read/write %s"
constexpr int32_t verb_merges = 50;  // one line per merge of topo_points_5
constexpr int32_t tconf_read = 1;
constexpr int32_t tconf_write = 2;
constexpr int32_t topo_points_patch_only = 2;
// Compared with squared distances, so an end whose squared distance reaches this value is not
// taken as a partner.
constexpr double search_start = 1e38;  // the nearest-end search's first best distance
constexpr int entry_integers = 3;      // patch, curve, end number of a split entry

// ---- shared ---------------------------------------------------------------------

int32_t curve_count(const tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t M = 0;
    for (int32_t is = 1; is <= g.ns; ++is) M += g.TSMO[is].nc;
    return M;
}

// Ends are 1 and 2 here. The curve needs its sampling in place with np at least 1, as nothing is
// tested.
const double *end_position(const tsmo_curve &c, int32_t end)
{
    return end == 1 ? c.xyz : c.xyz + 3 * (c.np - 1);
}

double distance2(const double *a, const double *b)
{
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// The j-th curve over all patches gets 2j - 1 and 2j, so the third has ends 5 and 6. gather_ends
// and apply_labels use the same count, which is how a label finds its curve end again.
void number_ends(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t j = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            ++j;
            g.TSMO[is].TC[ic].refp1 = 2 * j - 1;
            g.TSMO[is].TC[ic].refp2 = 2 * j;
        }
}

// The cache file name in the workspace's file-name buffer; false when it
// does not fit (status 3).
bool cache_name(tvw *w)
{
    return tvw_format_fname(w, source_file, __LINE__, "%s%s-pnt1.tconf", w->prefix, w->tvsenv.prefix) == 0;
}

FILE *open_cache(tvw *w, const char *mode)
{
    if (w->env.verb >= verb_files) tvw_sendf(w, 0, "open %s (mode %s)\n", w->fname, mode);
    FILE *file = std::fopen(w->fname, mode);
    if (!file) tvw_set_fopen_error(w, source_file, __LINE__, w->fname, mode);
    return file;
}

// ---- topo_points_1 ----------------------------------------------------------------

// One curve end for the merging: its patch, end number and position.
struct end_record {
    double x;
    double y;
    double z;
    int32_t is;
    int32_t e;
    // Grid cell, set by assign_cells and zero until then.
    int32_t cell[3];
};

// Halves the path on the way up: with 5 under 4 and 4 under 2, looking for the root of 5 hangs 5
// directly under 2. Later searches get shorter and the root stays the same.
int32_t find_root(int32_t *parent, int32_t e)
{
    while (parent[e] != e) {
        parent[e] = parent[parent[e]];
        e = parent[e];
    }
    return e;
}

// Unites two classes under the smaller root, so that each root is the
// smallest end number of its class.
void unite(int32_t *parent, int32_t a, int32_t b)
{
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a == b) return;
    if (a < b)
        parent[b] = a;
    else
        parent[a] = b;
}

void gather_ends(const tvw *w, end_record *ends)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t j = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[is].TC[ic];
            ++j;
            for (int32_t end = 1; end <= 2; ++end) {
                const double *p = end_position(c, end);
                // Puts end number e at index e - 1: curve 3, end 1 goes to index 4 with e = 5. The
                // sort in merge_close_ends breaks this relation, so the number is kept in the
                // record.
                ends[2 * j - 3 + end] = {p[0], p[1], p[2], is, 2 * j - 2 + end, {0, 0, 0}};
            }
        }
}

// Cells of the end grid: a cell is at least as wide as the larger tolerance,
// so the ends within it of an end lie in its cell or the 26 around it.
constexpr double cells_per_axis_max = 1048576.0;
constexpr double cell_margin = 1e-6;  // cells a little wider than the tolerance, against rounding

// Needs at least one end, as the box starts from ends[0].
void assign_cells(end_record *ends, int32_t N, double tol)
{
    double lo[3] = {ends[0].x, ends[0].y, ends[0].z}, hi[3] = {lo[0], lo[1], lo[2]};
    for (int32_t i = 1; i < N; ++i) {
        const double p[3] = {ends[i].x, ends[i].y, ends[i].z};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
    double cell = std::isfinite(tol) ? tol * (1.0 + cell_margin) : 0.0;
    // Bounds the cell numbers to about a million per axis, so that they fit an int32_t however
    // small the tolerance is. For an extent of 100 and a tolerance of 0.01 the tolerance decides,
    // since 100 / 1048576 is only about 0.0001.
    for (int k = 0; k < 3; ++k) cell = std::max(cell, (hi[k] - lo[k]) / cells_per_axis_max);
    // With a zero tolerance and all ends at one place the width would be 0, and the division below
    // needs a positive one.
    if (!(cell > 0.0)) cell = 1.0;
    for (int32_t i = 0; i < N; ++i) {
        const double p[3] = {ends[i].x, ends[i].y, ends[i].z};
        for (int k = 0; k < 3; ++k) ends[i].cell[k] = static_cast<int32_t>(std::floor((p[k] - lo[k]) / cell));
    }
}

// Must order cells exactly as the sort in merge_close_ends does, first axis first, or the binary
// search would miss cells.
bool cell_less(const end_record &a, const int32_t c[3])
{
    for (int k = 0; k < 3; ++k)
        if (a.cell[k] != c[k]) return a.cell[k] < c[k];
    return false;
}

// Every pair within its tolerance joins its two classes.  Joining is
// transitive and keeps the smallest end number of a class as its root, so
// the labels are those of the pairwise comparison in any order.
void merge_close_ends(tvw *w, end_record *ends, int32_t N, int32_t *labels)
{
    const double eps1 = w->tvsenv.topo_eps1, eps2 = w->tvsenv.topo_eps2;
    const bool patch_only = w->tvsenv.topo_points == topo_points_patch_only;
    const double tol1 = eps1 * eps1, tol2 = eps2 * eps2;
    for (int32_t e = 1; e <= N; ++e) labels[e] = e;
    if (N < 2) return;
    // Ends of different patches are not compared in the patch-only mode, so the cells then need to
    // cover topo_eps1 alone.
    assign_cells(ends, N, std::sqrt(patch_only ? tol1 : std::max(tol1, tol2)));
    std::sort(ends, ends + N, [](const end_record &a, const end_record &b) {
        for (int k = 0; k < 3; ++k)
            if (a.cell[k] != b.cell[k]) return a.cell[k] < b.cell[k];
        return a.e < b.e;
    });
    for (int32_t a = 0; a < N; ++a) {
        const end_record &A = ends[a];
        for (int32_t dz = -1; dz <= 1; ++dz)
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int32_t c[3] = {A.cell[0] + dx, A.cell[1] + dy, A.cell[2] + dz};
                    const end_record *b = std::lower_bound(ends, ends + N, c, cell_less);
                    for (; b < ends + N && b->cell[0] == c[0] && b->cell[1] == c[1] && b->cell[2] == c[2]; ++b) {
                        const end_record &B = *b;
                        // Each pair is met from both sides, because neighbouring cells search each
                        // other; only the visit from the smaller end number counts. This also
                        // leaves out the end itself.
                        if (B.e <= A.e) continue;
                        const bool same_patch = A.is == B.is;
                        if (patch_only && !same_patch) continue;
                        const double tol = same_patch ? tol1 : tol2;
                        const double ddx = B.x - A.x, ddy = B.y - A.y, ddz = B.z - A.z;
                        // The limit itself is included, so ends at the same position join even
                        // with a tolerance of 0. Closeness passes along: ends at 0, 0.9 and 1.8
                        // with a tolerance of 1 become one class, although the outer two are 1.8
                        // apart.
                        if (ddx * ddx + ddy * ddy + ddz * ddz <= tol) unite(labels, A.e, B.e);
                    }
                }
    }
    // Replaces each parent by its root, so that the array holds final labels and no longer links.
    for (int32_t e = 1; e <= N; ++e) labels[e] = find_root(labels, e);
}

bool read_labels(tvw *w, int32_t *labels, int32_t N)
{
    if (!cache_name(w)) return false;
    FILE *file = open_cache(w, "r");
    if (!file) return false;
    if (w->env.verb >= verb_steps) tvw_sendf(w, 0, "topo_points_1: read %s\n", w->fname);
    int32_t entries = 0;
    // N serves both as the expected count and as the largest label allowed. The entry count is not
    // needed here, and the result is judged by the error status.
    read_tconf(w, file, labels, N, N, &entries);
    std::fclose(file);
    return w->err.status == 0;
}

bool write_labels(tvw *w, const int32_t *labels, int32_t N)
{
    if (!cache_name(w)) return false;
    FILE *file = open_cache(w, "w");
    if (!file) return false;
    if (w->env.verb >= verb_steps) tvw_sendf(w, 0, "topo_points_1: write %s\n", w->fname);
    // Layout as read_tconf takes it: the number of ends, one label per line, then the number of
    // split entries, which is 0 here.
    bool ok = std::fprintf(file, "%d\n", N) >= 0;
    for (int32_t e = 1; e <= N && ok; ++e) ok = std::fprintf(file, "%d\n", labels[e]) >= 0;
    ok = ok && std::fprintf(file, "\n%d\n", 0) >= 0;
    // The close stands first in the expression so that it happens after a failed write too; it can
    // itself report a failure of buffered output.
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_FILE, "write failed: filename %s\n", w->fname);
    return ok;
}

void apply_labels(tvw *w, const int32_t *labels)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t j = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            ++j;
            g.TSMO[is].TC[ic].refp1 = labels[2 * j - 1];
            g.TSMO[is].TC[ic].refp2 = labels[2 * j];
        }
}

// ---- topo_points_5 ----------------------------------------------------------------

int32_t &end_number(tsmo_curve &c, int32_t end) { return end == 1 ? c.refp1 : c.refp2; }

// Zero marks an end without a number. Each such end takes the next number and shares it with the
// nearest end still at zero, without a distance limit. For three curves in a loop, the start of
// curve 1 pairs with the end of curve 3, then 1 with 2, then 2 with 3. The counter runs on over
// the patches, so no two patches share a number.
void pair_patch_ends(tsmo_patch &S, int32_t *counter)
{
    for (int32_t ic = 1; ic <= S.nc; ++ic) S.TC[ic].refp1 = S.TC[ic].refp2 = 0;
    for (int32_t ic1 = 1; ic1 <= S.nc; ++ic1)
        for (int32_t e1 = 1; e1 <= 2; ++e1) {
            tsmo_curve &c1 = S.TC[ic1];
            if (end_number(c1, e1) != 0) continue;
            end_number(c1, e1) = ++*counter;
            const double *p = end_position(c1, e1);
            double best = search_start;
            int32_t *partner = nullptr;
            // Ends of earlier curves are all numbered by now, so the search begins at the curve
            // itself, whose other end is also a candidate. A distance of 0 cannot be improved and
            // ends the search.
            for (int32_t ic2 = ic1; ic2 <= S.nc && best > 0.0; ++ic2)
                for (int32_t e2 = 1; e2 <= 2 && best > 0.0; ++e2) {
                    tsmo_curve &c2 = S.TC[ic2];
                    if (end_number(c2, e2) != 0) continue;
                    const double d = distance2(p, end_position(c2, e2));
                    if (d < best) {
                        best = d;
                        partner = &end_number(c2, e2);
                    }
                }
            if (partner) *partner = *counter;
        }
}

// Joins ends of different curves that pairing left with different numbers although they lie within
// topo_eps1. Here the limit is strict, unlike in merge_close_ends, so a tolerance of 0 joins
// nothing.
void merge_patch_ends(tvw *w, int32_t is)
{
    tsmo_patch &S = w->tvs_glo.TSMO[is];
    const double eps = w->tvsenv.topo_eps1;
    for (int32_t ic1 = 1; ic1 < S.nc; ++ic1)
        for (int32_t e1 = 1; e1 <= 2; ++e1) {
            const int32_t p = end_number(S.TC[ic1], e1);
            const double *a = end_position(S.TC[ic1], e1);
            for (int32_t ic2 = ic1 + 1; ic2 <= S.nc; ++ic2)
                for (int32_t e2 = 1; e2 <= 2; ++e2) {
                    const int32_t q = end_number(S.TC[ic2], e2);
                    if (q == p) continue;
                    const double d = distance2(a, end_position(S.TC[ic2], e2));
                    if (!(d < eps * eps)) continue;
                    if (w->env.verb >= verb_merges)
                        tvw_sendf(w, 0,
                                  "topo_points_5: 3D points are merged - patch %d/%d - curve %d/%d ext. %d/2 and "
                                  "curve %d/%d ext. %d/2 - dist %f < topo_eps1 %f\n",
                                  is, w->tvs_glo.ns, ic1, S.nc, e1, ic2, S.nc, e2, std::sqrt(d), eps);
                    // Renumbers all ends that carry q, so that an earlier pairing or merge is not
                    // torn apart. Searching this patch is enough, because numbers are not shared
                    // between patches.
                    for (int32_t ic = 1; ic <= S.nc; ++ic) {
                        if (S.TC[ic].refp1 == q) S.TC[ic].refp1 = p;
                        if (S.TC[ic].refp2 == q) S.TC[ic].refp2 = p;
                    }
                }
        }
}

// ---- read_tconf -------------------------------------------------------------------

void malformed(tvw *w, const char *what) { tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "read_tconf: %s\n", what); }

struct tconf_entry {
    int32_t ijk[entry_integers];
    double a;
    double b;
};

// The fault of one entry, or null when it fits the model.
const char *entry_fault(const tvw *w, const tconf_entry &e, int32_t expected)
{
    // The order of the tests matters: the patch index must be in range before TSMO is read, and
    // the curve index before TC is read.
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t is = e.ijk[0], ic = e.ijk[1], end = e.ijk[2];
    if (is < 1 || is > g.ns) return "patch out of range";
    if (ic < 1 || ic > g.TSMO[is].nc) return "curve out of range";
    if (end < 1 || end > expected) return "end number out of range";
    const tsmo_curve &c = g.TSMO[is].TC[ic];
    // A curve may run with tmin above tmax, so the range is ordered first.
    const double lo = std::min(c.tmin, c.tmax), hi = std::max(c.tmin, c.tmax);
    if (!std::isfinite(e.a) || e.a < lo || e.a > hi) return "curve parameter out of range";
    if (!std::isfinite(e.b)) return "arc length not finite";
    return nullptr;
}

const char *read_fault(int status) { return status == NV_MESHFMT_END ? "the file ends early" : "not a number"; }

}  // namespace

void topo_points_1(tvw *w)
{
    const int32_t N = 2 * curve_count(w);
    number_ends(w);
    const size_t count = static_cast<size_t>(N) + 1;
    int32_t *labels = static_cast<int32_t *>(norvane_calloc(count, sizeof(int32_t)));
    if (!labels) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tconf", static_cast<long long>(count));
        return;
    }
    // Each end starts as its own label; merge_close_ends sets the same start again for itself.
    for (int32_t e = 1; e <= N; ++e) labels[e] = e;
    bool ok = true;
    if (w->tvsenv.tconf == tconf_read) {
        ok = read_labels(w, labels, N);
    } else {
        end_record *ends = static_cast<end_record *>(norvane_calloc(count, sizeof(end_record)));
        if (!ends) {
            tvw_set_malloc_error(w, source_file, __LINE__, "tconf.ends", static_cast<long long>(count));
            ok = false;
        } else {
            gather_ends(w, ends);
            merge_close_ends(w, ends, N, labels);
            norvane_free(ends);
        }
        // Only computed labels are written, and a failed write also keeps them from being applied.
        if (ok && w->tvsenv.tconf == tconf_write) ok = write_labels(w, labels, N);
    }
    // After a failure the ends keep the separate numbers from number_ends; the numbers they had
    // before the call are gone.
    if (ok) apply_labels(w, labels);
    norvane_free(labels);
}

void topo_points_3(tvw *w) { number_ends(w); }

// Takes the curves of a patch as one closed loop in their stored order and does not look at
// positions. Four curves get (1, 2), (2, 3), (3, 4), (4, 1) and the next patch starts at 5; a
// patch with one curve gets the same number at both ends. An empty patch uses no number.
void topo_points_4(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t c = 1;
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &S = g.TSMO[is];
        if (S.nc < 1) continue;
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            S.TC[ic].refp1 = c;
            S.TC[ic].refp2 = c + 1;
            ++c;
        }
        S.TC[S.nc].refp2 = S.TC[1].refp1;
    }
}

void topo_points_5(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t counter = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        // Pairing has to come first, as merge_patch_ends compares and replaces the numbers it
        // gives.
        pair_patch_ends(g.TSMO[is], &counter);
        merge_patch_ends(w, is);
    }
}

// Reads everything into its own arrays and checks it before the first write to labels, the
// workspace's stack arrays or *entry_count, so a malformed file changes none of them. labels is
// filled from index 1 and needs expected + 1 elements.
void read_tconf(tvw *w, FILE *file, int32_t *labels, int32_t expected, int32_t label_max, int32_t *entry_count)
{
    nv_meshfmt_reader reader{};
    nv_meshfmt_reader_attach(&reader, file);
    int32_t count = 0;
    int status = nv_meshfmt_read_int(&reader, &count);
    if (status != NV_MESHFMT_OK) {
        malformed(w, read_fault(status));
        return;
    }
    if (count != expected) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "read_tconf: imax_tconf %d != %d\n", count, expected);
        return;
    }
    // The labels and the entry count after them must still fit in the file; this is tested before
    // memory is taken for them.
    if (!nv_meshfmt_tokens_fit(&reader, static_cast<int64_t>(expected) + 1)) {
        malformed(w, "the file ends early");
        return;
    }
    const size_t label_count = static_cast<size_t>(expected) + 1;
    int32_t *read = static_cast<int32_t *>(norvane_calloc(label_count, sizeof(int32_t)));
    if (!read) {
        tvw_set_malloc_error(w, source_file, __LINE__, "read_tconf.labels", static_cast<long long>(label_count));
        return;
    }
    tconf_entry *entries = nullptr;
    int32_t K = 0;
    const char *fault = nullptr;
    for (int32_t e = 1; e <= expected && !fault; ++e) {
        status = nv_meshfmt_read_int(&reader, &read[e]);
        if (status != NV_MESHFMT_OK)
            fault = read_fault(status);
        else if (read[e] < 1 || read[e] > label_max)
            fault = "label out of range";
    }
    if (!fault) {
        status = nv_meshfmt_read_int(&reader, &K);
        if (status != NV_MESHFMT_OK)
            fault = read_fault(status);
        else if (K < 0 || K > w->tvs_glo.jmax_stack)
            fault = "entry count out of range";
        else if (!nv_meshfmt_tokens_fit(&reader, 5 * static_cast<int64_t>(K)))
            fault = "the file ends early";
    }
    if (!fault && K > 0) {
        entries = static_cast<tconf_entry *>(norvane_calloc(static_cast<size_t>(K), sizeof(tconf_entry)));
        if (!entries) {
            tvw_set_malloc_error(w, source_file, __LINE__, "read_tconf.entries", K);
            // This way out skips the common release at the end, so the labels read so far are
            // freed here.
            norvane_free(read);
            return;
        }
    }
    for (int32_t k = 0; k < K && !fault; ++k) {
        tconf_entry &e = entries[k];
        status = nv_meshfmt_read_ints(&reader, e.ijk, entry_integers);
        if (status == NV_MESHFMT_OK) status = nv_meshfmt_read_real(&reader, &e.a);
        if (status == NV_MESHFMT_OK) status = nv_meshfmt_read_real(&reader, &e.b);
        fault = status != NV_MESHFMT_OK ? read_fault(status) : entry_fault(w, e, expected);
    }
    if (fault) {
        malformed(w, fault);
    } else {
        tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t e = 1; e <= expected; ++e) labels[e] = read[e];
        // The stack counts from 1 in a and b, while its integers are packed from 0: the second
        // entry goes to stack_ijk[3] to stack_ijk[5], stack_a[2] and stack_b[2]. K was checked
        // against jmax_stack above.
        for (int32_t k = 1; k <= K; ++k) {
            for (int i = 0; i < entry_integers; ++i) g.stack_ijk[3 * (k - 1) + i] = entries[k - 1].ijk[i];
            g.stack_a[k] = entries[k - 1].a;
            g.stack_b[k] = entries[k - 1].b;
        }
        *entry_count = K;
    }
    norvane_free(entries);
    norvane_free(read);
}
