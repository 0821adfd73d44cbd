// The gradation driver of the background map: surface gradation and
// gradation through the volume mesh of the background vertices; and the
// file-based volume gradation along a box mesh of tetrahedra.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "classic/sizes/background.h"
#include "classic/sizes/size_maps.h"
#include "classic/sizes/sizes_internal.h"
#include "classic/tvs_services.h"
#include "classicmodel/gradate_generic.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/meshfiles.h"
#include "common/hash.h"
#include "norvane/alloc.h"
#include "norvane/kelvo.h"
#include "norvane/mesh.h"
#include "sizing/volume_sizes.h"

namespace {

// Limits how fast sizes change between neighbouring background vertices, both along the surface
// and through the volume. gradate_sizes meshes the positioned vertices and free wire points once,
// then alternates surface_step and volume_step over that fixed set of edges until the volume step
// hardly changes a size. The two steps influence each other through the shared backmap, which is
// why they are repeated. gradate_vol is a separate route that makes one pass along the edges of a
// tetrahedral mesh read from a file.
const char *const source_file = "tavor_m";
constexpr int32_t verb_stage = 10;
constexpr int32_t aniso_flag_base = 10;
constexpr int32_t max_cycles = 10;
// Cycling stops once the largest change reported by a volume step is no greater than this.
constexpr double settled_move = 0.05;
constexpr int32_t tet_edge_share = 4;  // tetrahedra share their six edges about four ways
constexpr int32_t edge_margin = 100;
// A closed triangulated surface has about three edges per vertex, which makes this a fair first
// size for the table.
constexpr int32_t surface_edges_per_vertex = 3;
// A vertex with any coordinate at or above this value has no position and is kept out of the point
// mesh.
constexpr double unset_coordinate = 1e38;

// One point of a free wire that is no background vertex.
struct extra_vertex {
    double xyz[3];
    double size;
    int32_t wire, point;  // its first (wire, point) occurrence
};

// The volume gradation of one run of the driver.  Graded vertices 1..NP are
// the background vertices, NP + 1..NP + extra the points of the free wires
// that are none.  Volume mesh vertices 1..count are the graded vertices
// `vertex[1..count]` that have a position (unset ones stay out of the point
// mesh).
struct volume_gradation {
    // Holds the meshing context and session; meshes[0] is the point mesh and meshes[1] the volume
    // mesh made from it.
    volume_private_context c;
    int32_t tetrahedra = 0;
    int32_t NP = 0;
    int32_t count = 0;
    int32_t *vertex = nullptr;  // count + 1
    // Edges of the background patches, in graded vertex numbers. They serve only to keep surface
    // edges out of the volume table.
    pair_hash *surface = nullptr;
    // Edges that volume_step grades along: those of the tetrahedra and of the wires that are not
    // surface edges.
    pair_hash *volume = nullptr;
    int32_t extra = 0;
    extra_vertex *extras = nullptr;  // extra + 1
    int32_t wire_edge_count = 0;
    int32_t *wire_edges = nullptr;   // 2 per edge, from 0
    // Runs on each return of gradate_sizes, including a set-up that failed halfway. The struct
    // must not be copied, since two copies would release the same tables.
    ~volume_gradation()
    {
        norvane_free(vertex);
        hash_free(surface);
        hash_free(volume);
        norvane_free(extras);
        norvane_free(wire_edges);
    }
    const double *position(const tvw *w, int32_t v) const
    {
        // Background coordinates are packed from 0 while extras counts from 1: with NP = 10,
        // vertex 10 reads from offset 27 and vertex 11 is extras[1].
        return v <= NP ? w->tvs_glo.vertices_xyz + 3 * (v - 1) : extras[v - NP].xyz;
    }
};

bool failed(const tvw *w) { return w->err.status != TVW_OK; }

// A status of the set-up as the driver's result: code 2 for -5, else 1.
int setup_failed(tvw *w, int status, const char *what)
{
    // An error recorded nearer to its cause is kept; the general message is written only when
    // there is none.
    if (!failed(w))
        tvw_set_error(w, source_file, __LINE__, status == -5 ? TVW_ERR_MEMORY : 1, "gradate_sizes: %s failed (%d)\n",
                      what, status);
    return status == -5 ? -5 : -1;
}

// The graded vertex of an end of a wire: the background vertex of its CAD
// point, or the extra vertex of that point (made at the first wire that
// reaches it).  0 after a failure (status into *status).
int32_t wire_end(tvw *w, volume_gradation &v, int_map *end_vertices, int32_t wire, int32_t j, int32_t end,
                 int *status)
{
    const tvs_services *s = w->services;
    const int32_t id = s->wire_end_point(s->line_user, wire, end);
    const int32_t b = s->point_background_vertex(s->line_user, id);
    // A negative answer is a failure, 0 means that the point is no background vertex, and a
    // positive answer is used as the graded vertex itself.
    if (b < 0) {
        *status = -1;
        return 0;
    }
    if (b > 0) return b;
    int32_t known = 0;
    // The lookup by CAD point lets wires that meet at a point share one graded vertex; with
    // separate vertices, sizes could not spread from one wire to the next there.
    if (int_map_find(end_vertices, id, &known)) return known;
    const int32_t made = v.NP + ++v.extra;
    if (int_map_set(end_vertices, id, made) == 0) {
        *status = -5;
        return 0;
    }
    extra_vertex &x = v.extras[v.extra];
    *status = s->wire_point(s->line_user, wire, j, x.xyz, &x.size);
    // volume_step uses this pair to hand the graded size back to the line mesher.
    x.wire = wire, x.point = j;
    return made;
}

// The free wires' points and edges (when the line mesher holds wires).
int wire_vertices(tvw *w, volume_gradation &v)
{
    const tvs_services *s = w->services;
    if (!s || s->use_deprecated_lineic_mesher || s->free_wire_count == 0) return 0;
    if (!s->wire_point_count || !s->wire_point || !s->wire_end_point || !s->point_background_vertex ||
        !s->set_wire_point_size) {
        tvw_set_error(w, source_file, __LINE__, 1, "vol_grad_surface_mesh: the free wire services are missing\n");
        return -1;
    }
    int32_t points = 0;
    // An upper bound for both tables: a wire point creates at most one extra vertex and closes at
    // most one edge. Negative counts from the host are taken as 0.
    for (int32_t wire = 1; wire <= s->free_wire_count; ++wire) points += std::max(s->wire_point_count(s->line_user, wire), 0);
    v.extras = static_cast<extra_vertex *>(norvane_calloc(static_cast<size_t>(points) + 1, sizeof(extra_vertex)));
    v.wire_edges = static_cast<int32_t *>(norvane_calloc(2 * static_cast<size_t>(points) + 2, sizeof(int32_t)));
    int_map *end_vertices = int_map_new(std::max(points, 1), std::max(points, 1));
    int status = v.extras && v.wire_edges && end_vertices ? 0 : -5;
    for (int32_t wire = 1; wire <= s->free_wire_count && status == 0; ++wire) {
        const int32_t np = s->wire_point_count(s->line_user, wire);
        int32_t previous = 0;
        for (int32_t j = 1; j <= np && status == 0; ++j) {
            int32_t current;
            // Only the ends may coincide with background vertices or other wires, so interior
            // points get a new vertex without a lookup.
            if (j == 1 || j == np) {
                current = wire_end(w, v, end_vertices, wire, j, j == 1 ? 0 : 1, &status);
            } else {
                current = v.NP + ++v.extra;
                extra_vertex &x = v.extras[v.extra];
                status = s->wire_point(s->line_user, wire, j, x.xyz, &x.size);
                x.wire = wire, x.point = j;
            }
            // Skips the edge of a wire whose two consecutive points are the same vertex, such as a
            // two-point wire that starts and ends at one CAD point.
            if (status == 0 && previous && previous != current) {
                v.wire_edges[2 * v.wire_edge_count] = previous;
                v.wire_edges[2 * v.wire_edge_count + 1] = current;
                ++v.wire_edge_count;
            }
            previous = current;
        }
    }
    int_map_free(end_vertices);
    return status;
}

// The point mesh of the graded vertices that have a position.
int point_mesh(tvw *w, volume_gradation &v)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // Must be set before wire_vertices runs, because the extra vertices are numbered from NP + 1.
    v.NP = g.maxps;
    int status = wire_vertices(w, v);
    if (status != 0) return status;
    const int32_t total = v.NP + v.extra;
    v.vertex = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(total) + 1, sizeof(int32_t)));
    double *xyz = static_cast<double *>(norvane_calloc(3 * static_cast<size_t>(total) + 1, sizeof(double)));
    if (!v.vertex || !xyz) {
        norvane_free(xyz);
        return -5;
    }
    for (int32_t i = 1; i <= total; ++i) {
        const double *p = v.position(w, i);
        if (p[0] >= unset_coordinate || p[1] >= unset_coordinate || p[2] >= unset_coordinate) continue;
        // Closes the gaps left by vertices without a position. If only 1, 2 and 4 have one,
        // vertex[3] is 4, and volume_edges uses this table to get back to the graded numbers.
        v.vertex[++v.count] = i;
        for (int k = 0; k < 3; ++k) xyz[3 * (v.count - 1) + k] = p[k];
    }
    status = point_cloud_mesh(v.c.context, xyz, v.count, &v.c.meshes[0]);
    norvane_free(xyz);
    return status;
}

// The surface edges of the background patches and the tetrahedron edges
// through the volume that are none of them.
int volume_edges(tvw *w, volume_gradation &v)
{
    const int32_t NP = v.NP;
    v.surface = pair_hash_new(std::max(surface_edges_per_vertex * NP, 1), surface_edges_per_vertex * NP);
    if (!v.surface) return -5;
    // The callback cannot leave volume_edges by itself, so it notes a failed insertion here for
    // the test after the walk.
    bool memory = false;
    tvs_background_edges(w, false, source_file, "gradate_surf: unknown element '%s'\n", [&](int32_t a, int32_t b) {
        const int32_t pair[2] = {a, b};
        if (!pair_hash_insert_unordered(v.surface, pair)) memory = true;
    });
    if (memory) return -5;
    int status = norvane_mesh_get_tetrahedron_count(v.c.meshes[1], &v.tetrahedra);
    if (status != 0) return status;
    v.volume = pair_hash_new(std::max(v.tetrahedra, 1), v.tetrahedra);
    if (!v.volume) return -5;
    static const int edges[6][2] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
    for (int32_t t = 1; t <= v.tetrahedra; ++t) {
        int32_t q[4];
        if ((status = norvane_mesh_get_tetrahedron_vertices(v.c.meshes[1], t, q))) return status;
        for (const auto &e : edges) {
            const int32_t a = q[e[0]], b = q[e[1]];
            // Corners outside 1..count match no graded vertex and carry no size, so their edges
            // are ignored.
            if (a < 1 || a > v.count || b < 1 || b > v.count) continue;
            // Translated before the lookup, because the surface table holds graded numbers and not
            // those of the volume mesh.
            const int32_t pair[2] = {v.vertex[a], v.vertex[b]};
            if (pair[0] == pair[1] || pair_hash_find_unordered(v.surface, pair)) continue;
            if (!pair_hash_insert_unordered(v.volume, pair)) return -5;
        }
    }
    // Wire edges are added explicitly, since the tetrahedra need not contain them; sizes can then
    // spread along the whole wire.
    for (int32_t e = 0; e < v.wire_edge_count; ++e) {
        const int32_t *pair = v.wire_edges + 2 * e;
        if (pair_hash_find_unordered(v.surface, pair)) continue;
        if (!pair_hash_insert_unordered(v.volume, pair)) return -5;
    }
    return 0;
}

// Sets up the volume mesh of the points; 1 when the points cannot be
// meshed (volume gradation is off for this run), 0, or a failing status.
int volume_setup(tvw *w, volume_gradation &v)
{
    int status = v.c.open();
    if (status) return status;
    v.c.volume = norvane_kelvo_session_new(v.c.context);
    if (!v.c.volume) return -5;
    status = norvane_kelvo_set_param(v.c.volume, "verbose", "0");
    if (status == 0 && w->debug) status = norvane_kelvo_set_param(v.c.volume, "debug", "1");
    if (status == 0) status = norvane_kelvo_set_param(v.c.volume, "force_output_mesh", "yes");
    if (status == 0) status = point_mesh(w, v);
    if (status == 0) status = norvane_kelvo_set_surface_mesh(v.c.volume, v.c.meshes[0]);
    if (status != 0) return status;
    if (norvane_kelvo_mesh_before_boundary_integrity(v.c.volume) != 0) {
        tvw_send(w, 0, "UNABLE TO PROCESS VOLUMIC GRADATION\n");
        return 1;
    }
    status = norvane_kelvo_get_mesh(v.c.volume, &v.c.meshes[1]);
    if (status == 0) status = volume_edges(w, v);
    return status;
}

// Grades backmap (and the sizes of the wire points) along the volume edges;
// the largest change into *move.
int volume_step(tvw *w, volume_gradation &v, double *move)
{
    *move = 0.0;
    // With nothing to grade the move stays 0, which also ends the cycles in gradate_sizes.
    if (w->tvsenv.gradation_iterations == 0 || v.tetrahedra == 0 || v.volume->count == 0) return 0;
    const int32_t total = v.NP + v.extra;
    // An estimate for the six edges of each tetrahedron: 1000 tetrahedra give 6000 / 4 + 100 =
    // 1600. The real count replaces it below when that is larger.
    const int32_t capacity = (6 * v.tetrahedra) / tet_edge_share + edge_margin;
    if (share_glo_init(w, total, std::max(capacity, v.volume->count)) != 0) return -5;
    const tvw_share_glo &s = w->share_glo;
    // The pairs count from 1, so pair e is found at 2e and 2e + 1.
    for (int32_t e = 1; e <= v.volume->count; ++e) stock_a(w, v.volume->pairs[2 * e], v.volume->pairs[2 * e + 1]);
    double *L = failed(w) ? nullptr : static_cast<double *>(norvane_calloc(static_cast<size_t>(s.count) + 1, sizeof(double)));
    // A joint array is needed only with extra vertices; otherwise backmap is graded in place.
    double *h = L && v.extra ? static_cast<double *>(norvane_calloc(static_cast<size_t>(total) + 1, sizeof(double)))
                             : nullptr;
    if (!L || (v.extra && !h)) {
        norvane_free(L);
        share_glo_free(w);
        if (!failed(w)) tvw_set_malloc_error(w, source_file, __LINE__, "gradate_vol.L", s.count + 1LL);
        return -5;
    }
    for (int32_t e = 1; e <= s.count; ++e) {
        // An entry of the edge list is three integers, of which the second and third are the end
        // vertices.
        const double *p = v.position(w, s.list[3 * (e - 1) + 1]), *q = v.position(w, s.list[3 * (e - 1) + 2]);
        const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
        L[e] = std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    double *sizes = w->tvs_glo.backmap;
    if (h) {
        // the caller's part: gather the wire sizes, grade, write them back
        for (int32_t i = 1; i <= v.NP; ++i) h[i] = sizes[i];
        for (int32_t k = 1; k <= v.extra; ++k) h[v.NP + k] = v.extras[k].size;
        sizes = h;
    }
    gradate_generic_edges(w, sizes, v.NP, v.extra, w->tvs_glo.backflags, L, move);
    int status = failed(w) ? -5 : 0;
    // Results are copied back only after a successful grading, so a failure leaves backmap and the
    // wire sizes as they were.
    if (h && status == 0) {
        const tvs_services *sv = w->services;
        for (int32_t i = 1; i <= v.NP; ++i) w->tvs_glo.backmap[i] = h[i];
        for (int32_t k = 1; k <= v.extra && status == 0; ++k) {
            v.extras[k].size = h[v.NP + k];
            // The line mesher keeps its own copy of the wire sizes, and the next cycle starts from
            // the one stored in extras.
            status = sv->set_wire_point_size(sv->line_user, v.extras[k].wire, v.extras[k].point, h[v.NP + k]);
        }
    }
    norvane_free(h);
    norvane_free(L);
    // The edge list is built and released within each step, so every path after share_glo_init has
    // to get here or free it itself.
    share_glo_free(w);
    return status;
}

// In the anisotropic modes the isotropic gradation runs first, under a flag set to 1 for that call
// only. The real flag is put back before gradate_surf_aniso and also after a failure.
void surface_step(tvw *w)
{
    const int32_t flag = w->tvsenv.hgeo_flag;
    if (flag >= aniso_flag_base) w->tvsenv.hgeo_flag = 1;
    gradate_surf(w);
    w->tvsenv.hgeo_flag = flag;
    if (!failed(w) && flag >= aniso_flag_base) gradate_surf_aniso(w);
}

int result_of(tvw *w)
{
    if (!failed(w)) return 0;
    return w->err.status == TVW_ERR_MEMORY ? -5 : -1;
}

}  // namespace

int gradate_sizes(tvw *w)
{
    w->sizes.first_cycle = 1;
    if (w->tvsenv.gradation_iterations == 0) return 0;
    // Lives through all the cycles: the positions do not change, only the sizes, so the mesh and
    // its edges are built once.
    volume_gradation v;
    bool with_volume = w->sizes.volume_gradation > 0.0;
    if (with_volume) {
        const int status = volume_setup(w, v);
        // Points that cannot be meshed are no error; the run goes on with the surface gradation
        // alone.
        if (status == 1) {
            with_volume = false;
        } else if (status != 0) {
            return setup_failed(w, status, "volume set-up");
        }
    }
    for (int32_t cycle = 1; cycle <= max_cycles; ++cycle) {
        if (cycle > 1) w->sizes.first_cycle = 0;
        surface_step(w);
        // Without the volume part nothing feeds back into the surface sizes, so a single surface
        // pass is enough.
        if (failed(w) || !with_volume) break;
        const int32_t flag = w->tvsenv.hgeo_flag;
        if (flag >= aniso_flag_base) w->tvsenv.hgeo_flag = 1;
        double move = 0.0;
        const int status = volume_step(w, v, &move);
        // Restored before the status is tested, so that a failed step does not leave the settings
        // in isotropic mode.
        w->tvsenv.hgeo_flag = flag;
        if (status != 0) return setup_failed(w, status, "gradate_vol_iso");
        // the anisotropic step reports no move: the isotropic one decides
        if (flag >= aniso_flag_base && v.tetrahedra > 0 && v.volume->count > 0)
            tvs_gradate_vol_aniso(w, v.volume->pairs, v.volume->count);
        if (failed(w)) break;
        // A move of 0.2 leads to another cycle while 0.04 ends the loop. After max_cycles the
        // sizes are taken as they are.
        if (move <= settled_move) break;
    }
    return result_of(w);
}

void gradate_vol(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tvw_sendf(w, 0, "gradate_vol: shockmax %lf\n", w->env.gradation);
    if (w->tvsenv.gradation_iterations == 0) return;
    if (tvw_format_fname(w, source_file, __LINE__, "%s%s.back.noboiteb.mesh", w->prefix, w->tvsenv.prefix) != 0)
        return;
    if (w->env.verb >= 30) tvw_sendf(w, 0, "open %s (mode %s)\n", w->fname, "r");
    FILE *file = std::fopen(w->fname, "r");
    if (!file) {
        tvw_set_fopen_error(w, source_file, __LINE__, w->fname, "r");
        return;
    }
    boite box{};
    read_boite_mesh(w, file, &box);
    std::fclose(file);
    // The counts must agree because point i of the file is graded as entry i of backmap.
    if (!failed(w) && box.np != w->sizes.backmap_count)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "gradate_vol: number of points %d != %d\n", box.np,
                      w->sizes.backmap_count);
    // room for every edge of tetrahedra that share none
    if (!failed(w) && share_glo_init(w, box.np, 6 * box.nsimp + edge_margin) == 0) {
        static const int edges[6][2] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
        for (int32_t t = 1; t <= box.nsimp && !failed(w); ++t)
            for (const auto &e : edges) stock_a(w, box.simp[4 * (t - 1) + e[0]], box.simp[4 * (t - 1) + e[1]]);
        const tvw_share_glo &s = w->share_glo;
        if (!failed(w)) tvw_sendf(w, 0, "gradate_vol: %d edges\n", s.count);
        if (!failed(w) && s.count == 0) tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "gradate_vol: no edge\n");
        // From here on each step tests the error record instead of returning, so that the edge
        // list and the box are released on the common way out.
        double *L = failed(w) ? nullptr
                              : static_cast<double *>(norvane_calloc(static_cast<size_t>(s.count) + 1, sizeof(double)));
        if (!failed(w) && !L) tvw_set_malloc_error(w, source_file, __LINE__, "gradate_vol.L", s.count + 1LL);
        if (L) {
            for (int32_t e = 1; e <= s.count; ++e) {
                // The coordinates are packed from 0 and the vertex numbers start at 1, hence the
                // shift by one.
                const float *p = box.coor + 3 * (s.list[3 * (e - 1) + 1] - 1);
                const float *q = box.coor + 3 * (s.list[3 * (e - 1) + 2] - 1);
                const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
                L[e] = std::sqrt(dx * dx + dy * dy + dz * dz);
            }
            gradate_generic(w, g.backmap, g.backflags, box.np, L);
            norvane_free(L);
        }
        share_glo_free(w);
    }
    clear_boite(&box);
}
