/*
 * Turns the CAD model into consecutive numbers, counted from 1, and fills one patch record per
 * face with them. A first pass over the faces counts edge uses and points to size the tables; a
 * second pass walks the faces in order and hands out edge, vertex and face-local uv numbers on
 * first sight, storing the id-to-number maps in both directions. The builder carries the running
 * counters, while the tables and patches belong to the workspace and outlive it. The periodicity
 * step comes last, because it works on the finished tables. A rebuild first releases what the
 * previous build left. The two lookups at the end depend on those tables and give up when they are
 * absent.
 */
#include "classic/input/classic_input.h"

#include <algorithm>
#include <cstddef>

#include "classic/input/periodicity.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/classic_tables.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"
#include "common/hash.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/sizemap.h"
#include "norvane/status.h"

namespace {

const char *const source_file = "tarnel_session";

constexpr int OK = NORVANE_STATUS_OK;
constexpr int FAILED = NORVANE_STATUS_ERROR;
// Negative like FAILED, which lets the numbering functions below return either a number or this
// status through one int32_t, the callers testing for a value below 0.
constexpr int NOMEM = NORVANE_STATUS_NOMEM;
constexpr int32_t memory_message = -3000;
constexpr int missing_coorientation = 98;  // error code of a face edge without coorientation
constexpr int32_t uv_map_buckets = 32;   // the face-local uv extremity numbers of one face
constexpr int32_t uv_map_capacity = 64;
constexpr int32_t uv_map_face_share = 5; // faces per bucket row of the point uv map
constexpr int32_t uv_map_min_rows = 2;

// The counts of the first pass over the faces.
struct model_counts {
    // Used as the upper index of the face loop and as the patch count; slot 0 of the tables sized
    // from it stays unused.
    int32_t faces = 0;
    int32_t edges = 0;   // face edge uses
    int32_t points = 0;  // face points
};

// Asks for at least one element, so that an empty table still gets a pointer and a null result
// means only that memory ran out.
template <typename T>
T *zeroed(int64_t count)
{
    return static_cast<T *>(norvane_calloc(static_cast<size_t>(std::max<int64_t>(count, 1)), sizeof(T)));
}

// Keeps the bucket and capacity arguments of the maps above zero for an empty model and narrows
// the 64-bit count to the maps' int32_t.
int32_t at_least_one(int64_t n) { return static_cast<int32_t>(std::max<int64_t>(n, 1)); }

// The working state of one build.
struct core_builder {
    // The first three members are filled by position in tarnel_build_core_input, so their order
    // must stay services, tables, workspace.
    tvs_services *services;
    classic_tables *T;
    tvw *w;
    int_map *uv_numbers = nullptr;  // uv extremity id -> face-local number, one face at a time
    // Counts the uv extremities and then the interior points of the current face in one sequence;
    // set_patch resets it together with uv_numbers.
    int32_t local_count = 0;
    int32_t edge_count = 0;    // edge numbers given
    int32_t vertex_count = 0;  // vertex numbers given
    // Stays 0 when the model cannot answer the query; the tag of an edge end is then its point id.
    int32_t use_vtag = 0;
};

int out_of_memory(core_builder &b)
{
    if (b.w->message_with_data)
        b.w->message_with_data(b.w->message_user, memory_message, nullptr, 0, nullptr, 0, "Not enough memory\n");
    return NOMEM;
}

// Adds up uses, not distinct entities: an edge shared by two faces counts twice. The sums are
// therefore upper bounds for the numbers given later, which is what the table sizes need.
int count_model(norvane_cad *cad, model_counts &n)
{
    int status = norvane_cad_get_face_count(cad, &n.faces);
    for (int32_t i = 1; status == OK && i <= n.faces; ++i) {
        norvane_cad_face *face = nullptr;
        int32_t edges = 0, points = 0;
        status = norvane_cad_get_face(cad, i, &face);
        if (status == OK) status = norvane_cad_face_get_edge_count(face, &edges);
        if (status == OK) status = norvane_cad_face_get_point_count(face, &points);
        n.edges += edges;
        n.points += points;
    }
    return status;
}

// Replaces the maps and tables of an earlier build, so that nothing is lost.
void release_earlier_build(classic_tables *T)
{
    classic_tables_free_input(T);
    tarnel_free_periodicity(T);
    for (int_map **map : {&T->core_vertex_map, &T->point_vertex_map, &T->vertex_point_map, &T->edge_number_map,
                          &T->edge_id_map, &T->face_index_map, &T->face_id_map}) {
        // The next build may stop before it creates these maps again, as it does for a model
        // without faces, so a pointer left here would be freed a second time by the following
        // release.
        int_map_free(*map);
        *map = nullptr;
    }
    for (multimap **map : {&T->edge_use_map, &T->edge_first_use_map, &T->point_uv_vertex_map}) {
        multimap_free(*map);
        *map = nullptr;
    }
}

// Sizes the tables for the worst case, in which no edge or point is shared: two vertices per edge
// use and one per interior point. Six faces of four edges give E = 24 and V = 48, although a
// closed box has only 12 edges and 8 corners. The extra slot in each table is the unused index 0.
bool allocate_tables(core_builder &b, const model_counts &n)
{
    classic_tables *T = b.T;
    const int64_t F = n.faces, E = n.edges, V = 2LL * n.edges + n.points;
    T->face_table = zeroed<norvane_cad_face *>(F + 1);
    T->edge_table = zeroed<norvane_cad_edge *>(E + 1);
    T->vertex_point_ids = zeroed<int32_t>(V + 1);
    T->vertex_tags = zeroed<int32_t>(V + 1);
    if (!T->face_table || !T->edge_table || !T->vertex_point_ids || !T->vertex_tags) return false;
    T->face_count = n.faces;
    T->edge_capacity = n.edges;
    T->vertex_capacity = static_cast<int32_t>(V);
    // Created only for a model with interior points and left empty here. background_vertex in the
    // curve sizes takes an empty map to mean that all vertices are kept.
    if (n.points > 0 && !(T->core_vertex_map = int_map_new(at_least_one(V + 1), at_least_one(V + 1)))) return false;
    const int32_t e = at_least_one(E), v = at_least_one(V), f = at_least_one(F);
    // The chain stops at the first failed allocation. Maps made before it already hang on the
    // tables, where the next release finds them; uv_numbers belongs to the builder and is freed by
    // tarnel_build_core_input.
    return (T->edge_number_map = int_map_new(e, e)) && (T->edge_id_map = int_map_new(e, e)) &&
           (T->edge_use_map = pair_multimap_new_sized(e, e, 1, 1)) && (T->point_vertex_map = int_map_new(v, v)) &&
           (T->vertex_point_map = int_map_new(v, v)) &&
           (b.uv_numbers = int_map_new(uv_map_buckets, uv_map_capacity)) &&
           (T->edge_first_use_map = pair_multimap_new_sized(f, f, 3, 3)) &&
           (T->face_index_map = int_map_new(f, f)) && (T->face_id_map = int_map_new(f, f));
}

// The patch array of the workspace; false with status 2 in its error record.
bool allocate_patches(core_builder &b, int32_t F)
{
    tvw_tvs_glo &g = b.w->tvs_glo;
    g.TSMO = zeroed<tsmo_patch>(static_cast<int64_t>(F) + 1);
    if (!g.TSMO) {
        tvw_set_malloc_error(b.w, source_file, __LINE__, "TSMO", static_cast<long long>(F) + 1);
        return false;
    }
    // Set only once the array exists, so that a loop up to ns does not run over a null array after
    // a failure.
    g.ns = F;
    return true;
}

// The face-local number of a uv extremity id (0 for 0); -5 when memory runs out.
int32_t local_uv_number(core_builder &b, int32_t id)
{
    if (id == 0) return 0;
    int32_t number = 0;
    if (int_map_find(b.uv_numbers, id, &number)) return number;
    // Consecutive in order of first sight: uv ids 40, 17, 40 on one face give 1, 2, 1.
    number = ++b.local_count;
    return int_map_set(b.uv_numbers, id, number) ? number : NOMEM;
}

// The vertex number of CAD point `id` (a new one with `tag` when the id is 0
// or unknown); -5 when memory runs out.
int32_t vertex_number(core_builder &b, int32_t id, int32_t tag)
{
    classic_tables *T = b.T;
    int32_t v = 0;
    // An id of 0 skips the lookup, so such points are not merged with one another. A known id
    // returns early, which means the tag given at the first use is the one that stays.
    if (id != 0 && int_map_find(T->point_vertex_map, id, &v)) return v;
    v = ++b.vertex_count;
    T->vertex_point_ids[v] = id;
    T->vertex_tags[v] = tag;
    if (!int_map_set(T->point_vertex_map, id, v) || !int_map_set(T->vertex_point_map, v, id)) return NOMEM;
    return v;
}

// A discretization in the discrete CAD is looked for first, then the fixed property. A query that
// fails counts as a no and does not end the build.
bool edge_is_given(core_builder &b, norvane_cad_edge *edge)
{
    norvane_dcad *dcad = b.services->dcad;
    if (dcad) {
        norvane_dcad_edge_discretization *given = nullptr;
        if (norvane_dcad_query_edge_discretization(dcad, edge, &given) == OK && given) return true;
    }
    int32_t fixed = 0;
    return norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_FIXED, &fixed) == OK && fixed;
}

// The edge number of the j-th edge of face i; -5 when memory runs out.
int32_t edge_number(core_builder &b, norvane_cad_edge *edge, int32_t id, int32_t i, int32_t j)
{
    classic_tables *T = b.T;
    const int32_t use[2] = {i, j};
    int32_t number = 0;
    // Say edge id 7 is first met as edge 3 of face 1 and gets number 3. Met again as edge 1 of
    // face 2, it keeps number 3; edge_use_map then holds {1,3} and {2,1} under id 7, while
    // edge_first_use_map holds {1,3} under number 3.
    if (id != 0 && int_map_find(T->edge_number_map, id, &number)) {
        if (!pair_multimap_insert(T->edge_use_map, &id, use)) return NOMEM;
        // One number has one handle in the table. The later use takes it over only when it is the
        // given one, so that a discretization attached to that use is found through the table.
        if (edge_is_given(b, edge)) T->edge_table[number] = edge;
    } else {
        number = ++b.edge_count;
        T->edge_table[number] = edge;
        if (!pair_multimap_insert(T->edge_use_map, &id, use) ||
            !pair_multimap_insert(T->edge_first_use_map, &number, use))
            return NOMEM;
    }
    // For a known id this stores the same pair again. Edges of id 0 share one entry, but the test
    // above does not look it up, so they still get separate numbers.
    if (!int_map_set(T->edge_number_map, id, number) || !int_map_set(T->edge_id_map, number, id)) return NOMEM;
    return number;
}

// Runs all the CAD queries before the first number is handed out, so a query that fails leaves the
// counters and maps as they were for this edge.
int set_curve(core_builder &b, int32_t i, int32_t j, norvane_cad_edge *edge, tsmo_curve &c)
{
    int32_t id = 0, degenerated = 0, ends[2] = {0, 0}, uv_ends[2] = {0, 0}, internal = 0, tags[2] = {0, 0};
    int status = norvane_cad_edge_get_id(edge, &id);
    if (status == OK) status = norvane_cad_edge_get_degenerated(edge, &degenerated);
    if (status == OK) status = norvane_cad_edge_get_extremities(edge, &ends[0], &ends[1]);
    if (status == OK) status = norvane_cad_edge_get_uv_extremities(edge, &uv_ends[0], &uv_ends[1]);
    if (status == OK) status = norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_INTERNAL, &internal);
    if (status == OK) status = norvane_cad_edge_get_extremities_tag(edge, &tags[0], &tags[1]);
    if (status != OK) return status;
    const int32_t number = edge_number(b, edge, id, i, j);
    if (number < 0) return number;
    c.refc = number;
    c.typc = internal ? 2 : 1;
    c.degenerated = degenerated ? 1 : 0;
    for (int e = 0; e < 2; ++e) {
        const int32_t local = local_uv_number(b, uv_ends[e]);
        if (local < 0) return local;
        c.ref2d[e] = local;
        // Without vertex tags in the model the point id takes the place of the tag. Interior
        // points, in set_points, pass their own tag in both cases.
        const int32_t v = vertex_number(b, ends[e], b.use_vtag ? tags[e] : ends[e]);
        if (v < 0) return v;
        (e == 0 ? c.refp1 : c.refp2) = v;
        // Ties the CAD point to its uv vertex in this face. visit_aniso_records in the curve sizes
        // follows these pairs from a wire end to the background records of the patches.
        const int32_t value[2] = {i, local};
        if (!pair_multimap_insert(b.T->point_uv_vertex_map, &ends[e], value)) return NOMEM;
    }
    return OK;
}

// The interior points of face i: interior arrays (-5 with status 2 in the
// error record), vertex numbers, the next face-local numbers.
int set_points(core_builder &b, int32_t i, norvane_cad_face *face, tsmo_patch &S)
{
    int32_t np = 0;
    int status = norvane_cad_face_get_point_count(face, &np);
    if (status != OK) return status;
    S.np = np;
    if (np <= 0) return OK;
    // The two arrays are indexed differently: internes_refp counts points from 1 and wastes slot
    // 0, while internes_uv starts at 0 with two doubles per point, so point 3 has its uv in
    // entries 4 and 5.
    S.internes_refp = zeroed<int32_t>(static_cast<int64_t>(np) + 1);
    if (!S.internes_refp) {
        tvw_set_malloc_error(b.w, source_file, __LINE__, "TSMO[is].internes_refp", static_cast<long long>(np) + 1);
        return NOMEM;
    }
    S.internes_uv = zeroed<double>(2LL * np);
    if (!S.internes_uv) {
        tvw_set_malloc_error(b.w, source_file, __LINE__, "TSMO[is].internes_uv", 2LL * np);
        return NOMEM;
    }
    for (int32_t q = 1; q <= np; ++q) {
        norvane_cad_point *point = nullptr;
        int32_t id = 0, tag = 0;
        status = norvane_cad_face_get_point(face, q, &point);
        if (status == OK) status = norvane_cad_point_get_id(point, &id);
        if (status == OK) status = norvane_cad_point_get_uv(point, S.internes_uv + 2 * (q - 1));
        if (status == OK) status = norvane_cad_point_get_tag(point, &tag);
        if (status != OK) return status;
        const int32_t v = vertex_number(b, id, tag);
        if (v < 0) return v;
        S.internes_refp[q] = v;
        // Takes a fresh number without consulting uv_numbers, so interior points follow the uv
        // extremities: on a face whose edges used 1 to 4, the first interior point is 5. This
        // requires that all edges of the face were processed before.
        const int32_t value[2] = {i, ++b.local_count};
        if (!pair_multimap_insert(b.T->point_uv_vertex_map, &id, value)) return NOMEM;
    }
    return OK;
}

int set_patch(core_builder &b, int32_t i, norvane_cad_face *face,
              norvane_element_generation_cad_face_function element_type, void *element_user)
{
    classic_tables *T = b.T;
    int32_t id = 0, nc = 0, orientation = 0;
    int status = norvane_cad_face_get_id(face, &id);
    if (status == OK) status = norvane_cad_face_get_edge_count(face, &nc);
    if (status == OK) status = norvane_cad_face_get_orientation(face, &orientation);
    if (status != OK) return status;
    if (!int_map_set(T->face_index_map, id, i) || !int_map_set(T->face_id_map, i, id)) return NOMEM;
    tsmo_patch &S = b.w->tvs_glo.TSMO[i];
    tsmo_patch_init(b.w, &S, nc);
    // The outcome of the initialisation is read from the workspace's error record, which has to be
    // checked before S is used.
    if (b.w->err.status) return NOMEM;
    S.refs = i;
    S.side = 0;
    S.surforient = orientation == 1 || orientation == -1 ? orientation : 0;
    // Restarts the face-local numbering. Without both resets, uv ids of the previous face would be
    // found again and would return that face's numbers.
    int_hash_clear(b.uv_numbers);
    b.local_count = 0;
    T->face_table[i] = face;
    if (element_type) {
        // The host is asked by CAD face id, but its answer is stored under the patch index.
        status = element_type(id, &T->face_element_types[i], element_user);
        if (status != OK) return status;
    }
    for (int32_t j = 1; j <= nc; ++j) {
        norvane_cad_edge *edge = nullptr;
        status = norvane_cad_face_get_edge(face, j, &edge);
        if (status == OK) status = set_curve(b, i, j, edge, S.TC[j]);
        if (status != OK) return status;
    }
    return set_points(b, i, face, S);
}

// The last step: the periodicity tables and their views in the services
// (-5 adds the memory message).
int periodicity_step(core_builder &b, norvane_cad *cad)
{
    int status = tarnel_build_periodicity(b.w, b.T, cad);
    if (status == OK) status = tarnel_periodicity_services(b.services, b.T);
    return status == NOMEM ? out_of_memory(b) : status;
}

// Sizes, allocates and fills the tables in that order; the early returns leave partly built tables
// for the release function.
int build(core_builder &b)
{
    norvane_cad *cad = b.services->cad;
    tvw_tvs_glo &g = b.w->tvs_glo;
    g.import_input = nullptr;
    model_counts n;
    int status = count_model(cad, n);
    if (status != OK) return status;
    if (norvane_cad_get_use_vtag(cad, &b.use_vtag) != OK) b.use_vtag = 0;
    // One row per five faces and at least two, times four: 6 faces give 2 and so 8 buckets, 50
    // faces give 10 and so 40.
    const int32_t m = std::max(n.faces / uv_map_face_share, uv_map_min_rows);
    if (!(b.T->point_uv_vertex_map = pair_multimap_new_sized(4 * m, 4 * m, 2, 2))) return out_of_memory(b);
    // A model without faces is not an error. It keeps the uv map made above and still runs the
    // periodicity step, but gets no patch array.
    if (n.faces < 1) {
        g.TSMO = nullptr;
        g.ns = 0;
        return periodicity_step(b, cad);
    }
    norvane_element_generation_cad_face_function element_type = nullptr;
    void *element_user = nullptr;
    if (b.services->local_elements) {
        norvane_element_generation_map *map = b.services->element_generation_map;
        if (!map) {
            tvw_sendf(b.w, 0, "WARNING : local element type asked, but no element_generation_map specified\n");
            return FAILED;
        }
        norvane_generic_function function = nullptr;
        status = norvane_element_generation_map_get_user_data(map, &element_user);
        if (status == OK) status = norvane_element_generation_map_get_function(map, &function);
        if (status == NOMEM) out_of_memory(b);
        if (status != OK) return status;
        // The map stores a generic function pointer; calling it through this type is valid only if
        // the host registered a function of exactly that signature.
        element_type = reinterpret_cast<norvane_element_generation_cad_face_function>(function);
    }
    if (!allocate_tables(b, n)) return out_of_memory(b);
    // Exists only with a host function, the same condition under which set_patch writes into it.
    if (element_type && !(b.T->face_element_types = zeroed<int32_t>(static_cast<int64_t>(n.faces) + 1)))
        return out_of_memory(b);
    if (!allocate_patches(b, n.faces)) return out_of_memory(b);
    for (int32_t i = 1; i <= n.faces; ++i) {
        norvane_cad_face *face = nullptr;
        status = norvane_cad_get_face(cad, i, &face);
        if (status == OK) status = set_patch(b, i, face, element_type, element_user);
        // A failure that is already in the error record is returned without the memory message;
        // the maps and multimaps report nothing themselves, so their failures are announced here.
        if (status == NOMEM && b.w->err.status == 0) return out_of_memory(b);
        if (status != OK) return status;
    }
    return periodicity_step(b, cad);
}

// Points the view fields of the services at the tables just built.
void set_views(tvs_services *s)
{
    classic_tables *T = s->tables;
    s->face_table = T->face_table;
    s->face_count = T->face_count;
    s->edge_table = T->edge_table;
    // The edge and point views get the table capacities, not the numbers handed out, so entries
    // past the last number are still null or zero and readers must expect that.
    s->edge_count = T->edge_capacity;
    s->point_ids = T->vertex_point_ids;
    s->point_tags = T->vertex_tags;
    s->point_count = T->vertex_capacity;
    s->has_periodicity = T->has_periodicity;
}

}  // namespace

int tarnel_build_core_input(tvw *w)
{
    tvs_services *services = w ? w->services : nullptr;
    if (!services || !services->cad || !services->tables) return FAILED;
    core_builder b{services, services->tables, w};
    tarnel_free_core_input(w);
    const int status = build(b);
    int_map_free(b.uv_numbers);
    // Done after a failure too, so that the views match the tables that were kept and do not point
    // at released ones.
    set_views(services);
    return status;
}

void tarnel_free_core_input(tvw *w)
{
    if (!w) return;
    tvw_tvs_glo &g = w->tvs_glo;
    // Has to precede the release of the array, since the records it frees are reached through the
    // patches.
    tvs_free(w);
    norvane_free(g.TSMO);
    g.TSMO = nullptr;
    g.ns = 0;
    if (w->services && w->services->tables) {
        release_earlier_build(w->services->tables);
        set_views(w->services);
        (void)tarnel_periodicity_services(w->services, w->services->tables);  // no class left: nothing allocated
    }
}

void tarnel_face_edge_find(tvw *w, int32_t *face, int32_t *edge_number, int32_t *coorientation)
{
    tvs_services *s = w ? w->services : nullptr;
    classic_tables *T = s ? s->tables : nullptr;
    if (!T || !T->face_table || !face || !edge_number || !coorientation || *face < 1 || *face > T->face_count)
        return;
    norvane_cad_face *cad_face = T->face_table[*face];
    int32_t nc = 0;
    if (!cad_face || norvane_cad_face_get_edge_count(cad_face, &nc) != OK) return;
    for (int32_t j = 1; j <= nc; ++j) {
        norvane_cad_edge *edge = nullptr;
        int32_t id = 0, number = 0;
        if (norvane_cad_face_get_edge(cad_face, j, &edge) != OK || norvane_cad_edge_get_id(edge, &id) != OK) continue;
        if (!int_map_find(T->edge_number_map, id, &number) || number != *edge_number) continue;
        // The map is keyed by the face and the position of the edge in it, not by the edge number,
        // because one edge can occur in a face at two positions with opposite directions.
        const int32_t key[2] = {*face, j};
        const int32_t *value = T->coorientation_map ? pair_map_find(T->coorientation_map, key) : nullptr;
        if (value)
            *coorientation = *value;
        else
            tvw_set_error(w, source_file, __LINE__, missing_coorientation, nullptr);
        return;
    }
}

// The position is not range-checked here; the CAD model's own status for it is returned.
int tarnel_edge_size_callback(tvw *w, int32_t *face, int32_t *position, double *t, double *size)
{
    tvs_services *s = w ? w->services : nullptr;
    classic_tables *T = s ? s->tables : nullptr;
    if (!T || !T->face_table || !face || !position || !t || !size || *face < 1 || *face > T->face_count) return FAILED;
    norvane_cad_edge *edge = nullptr;
    int32_t id = 0;
    int status = norvane_cad_face_get_edge(T->face_table[*face], *position, &edge);
    if (status == OK) status = norvane_cad_edge_get_id(edge, &id);
    if (status != OK) return status;
    const tarnel_sizemap_callback *callback = classic_tables_sizemap_callback(T, NORVANE_SIZEMAP_ISO_CAD_EDGE);
    if (!callback || !callback->function) return OK;
    auto function = reinterpret_cast<norvane_sizemap_iso_cad_edge_function>(callback->function);
    // Starts from the current size, so a host that returns success without writing an answer
    // leaves *size as it was.
    double h = *size;
    status = function(id, *t, &h, callback->user_data);
    if (status != OK) return status;
    if (h > 0.0) *size = h;
    return OK;
}
