// The size mesh of a face: build, quadrangle split, point location and the
// two interpolation rules.
#include "sizing/size_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/multimap.h"
#include "common/vec3.h"
#include "sizing/aniso.h"
#include "suite/nv_memory.h"

namespace {

// The visit marks are cleared when the mark passes this count.
constexpr int32_t stamp_limit = 10000000;
// Tolerance of the containment test, as a share of the box diagonal.
constexpr double locate_tolerance = 1e-6;

// Counts the outside triangles at the corners too, not just the face's own.
int32_t triangle_count(const face_size_mesh *mesh) { return mesh->store.element_count; }

// Six integers per element: the corner count, up to four node numbers from 1, then the tag. t
// counts from 1, so t = 0 would point before the array.
const int32_t *element(const face_size_mesh *mesh, int32_t t) { return mesh->store.elements + 6 * (t - 1); }

const double *node_uv(const face_size_mesh *mesh, int32_t node) { return mesh->store.nodes + 2 * (node - 1); }

bool is_corner(const face_size_mesh *mesh, int32_t node) { return node > mesh->store.node_count; }

// The signed area of (a, b, p) in the parameter plane.
double signed_area(const double a[2], const double b[2], const double p[2])
{
    // Positive when a, b, p turn counter-clockwise: (0, 0), (1, 0), (0, 1) gives 0.5.
    return 0.5 * ((b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]));
}

// One walk from t0 trying the local edges in `order`: the triangle, 0 when
// the walk reached the border, -1 when it came back to a triangle it had
// visited.
int32_t walk(face_size_mesh *mesh, const double p[2], int32_t t0, const int order[3], int32_t *steps)
{
    // A new stamp for each walk makes all older marks stale at once, so the array is cleared only
    // at the limit. Zero is the cleared value and must not be used as a stamp.
    if (++mesh->stamp > stamp_limit) {
        std::fill(mesh->stamps, mesh->stamps + triangle_count(mesh) + 1, 0);
        mesh->stamp = 1;
    }
    // Negative, so a point on an edge or a hair outside still counts as inside; without the slack,
    // rounding could send it back and forth between two neighbours.
    const double eps = -locate_tolerance * mesh->uv_diagonal;
    int32_t t = t0;
    while (t > 0) {
        // Returning to a triangle means that the walk is going round in circles. Without this test
        // it would not end.
        if (mesh->stamps[t] == mesh->stamp) return -1;
        mesh->stamps[t] = mesh->stamp;
        ++*steps;
        const int32_t *e = element(mesh, t);
        const double *corner[3] = {node_uv(mesh, e[1]), node_uv(mesh, e[2]), node_uv(mesh, e[3])};
        int crossed = -1;
        for (int q = 0; q < 3 && crossed < 0; ++q) {
            const int k = order[q];
            // Local edge k lies opposite corner k, and a negative area puts p beyond it; this
            // takes triangles to be counter-clockwise in uv. The first such edge in `order` is
            // crossed, so another order can give another path.
            if (signed_area(corner[(k + 1) % 3], corner[(k + 2) % 3], p) < eps) crossed = k;
        }
        if (crossed < 0) return t;
        // A border edge has neighbour 0, which ends the loop and gives the answer 0.
        t = mesh->neighbours[3 * t + crossed];
    }
    return 0;
}

int32_t cell_of(const face_size_mesh *mesh, double u, double v)
{
    auto index = [](double x, double lo, double d, int32_t side) {
        const double q = std::trunc((x - lo) / d);
        // Written as a negation so that NaN lands in cell 0 as well as values below the box.
        if (!(q > 0.0)) return 0;
        // Clamped before the cast, since a far-off value would not fit an int32_t. With 4 cells of
        // width 0.25 from 0, x = 1.0 gives q = 4 and so the last cell, 3.
        return q >= side - 1 ? side - 1 : static_cast<int32_t>(q);
    };
    const int32_t i = index(u, mesh->uv_min[0], mesh->cell_du, mesh->side_u);
    const int32_t j = index(v, mesh->uv_min[1], mesh->cell_dv, mesh->side_v);
    // Cells of equal u lie together: with side_v = 4, i = 2 and j = 1 give cell 9.
    // size_mesh_seed_vertex takes the number apart again by this rule.
    return mesh->side_v * i + j;
}

}  // namespace

void face_mesh_free(face_mesh *mesh)
{
    if (!mesh) return;
    norvane_free(mesh->store.nodes);
    norvane_free(mesh->store.elements);
    norvane_free(mesh->sizes);
    norvane_free(mesh->xyz);
    norvane_free(mesh->cells);
    norvane_free(mesh->neighbours);
    norvane_free(mesh->vertex_triangle);
    norvane_free(mesh->stamps);
    norvane_free(mesh);
}

void face_size_mesh_release(process_face *face)
{
    // Freed through the pointer stored with the mesh. Clearing the slot afterwards makes a second
    // release harmless.
    if (face->mesh && face->mesh_free) face->mesh_free(face->mesh);
    face->mesh = nullptr;
}

int face_size_mesh_build(process_face *face)
{
    // Comes before the checks, so a face that gets no new size mesh doesn't keep its old one
    // either.
    face_size_mesh_release(face);
    const tarnel_process_cad *model = face->cad_model;
    const bool patch_mesher = (model->process->options & PROCESS_USE_PATCH_MESHER) != 0;
    const face_mesh_store &store = face->mesh_store;
    const int32_t n = store.node_count;
    if (store.element_count < 1 || !store.elements || !store.nodes || face->node_index_count < n) return 0;
    // The four box corners sit just behind the counted nodes, so a store with less room than n + 4
    // can't hold them.
    if (patch_mesher && store.node_capacity < n + 4) return 0;

    face_size_mesh *mesh = nv_new_record<face_size_mesh>();
    if (!mesh) return -5;
    // At least one record is requested, because calloc may return null for size zero and that
    // would look like a failure.
    mesh->sizes = static_cast<aniso_size *>(norvane_calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(aniso_size)));
    mesh->xyz = static_cast<double *>(norvane_calloc(3 * static_cast<size_t>(n > 0 ? n : 1), sizeof(double)));
    if (!mesh->sizes || !mesh->xyz) {
        face_mesh_free(mesh);
        return -5;
    }
    // Sizes and coordinates are copied from the node table in store order, so store node k + 1
    // finds its data at index k without going through node_indices.
    for (int32_t k = 0; k < n; ++k) {
        const int32_t q = face->node_indices[k];
        mesh->sizes[k] = model->node_sizes[q];
        std::memcpy(mesh->xyz + 3 * k, model->node_coordinates + 3 * q, 3 * sizeof(double));
    }
    // Copies pointers, not arrays: until the face's store is cleared below, both structs refer to
    // the same memory and only one of them may free it.
    mesh->store = store;
    if (patch_mesher) {
        const int status = size_mesh_split_quads(mesh);
        if (status) {
            // The face keeps its store (the split only adds triangles).
            face->mesh_store = mesh->store;
            // The split may have moved the element array, so the face first gets the current
            // pointers back. The mesh's store is then emptied, or face_mesh_free would free arrays
            // the face still uses.
            mesh->store = face_mesh_store{};
            face_mesh_free(mesh);
            return status;
        }
    }
    // Completes the handover: from here face_mesh_free alone releases the arrays.
    std::memset(&face->mesh_store, 0, sizeof face->mesh_store);
    face->mesh = mesh;
    face->mesh_free = face_mesh_free;
    return 0;
}

int model_size_meshes_build(tarnel_process_cad *model)
{
    for (int32_t i = 0; i < model->face_count; ++i) {
        process_face *face = model->faces[i];
        if (!(face->flags & PROCESS_FACE_TO_MESH)) continue;
        // On a failure, faces already handled keep their size meshes and have given up their
        // stores.
        const int status = face_size_mesh_build(face);
        if (status) return status;
    }
    return 0;
}

int size_mesh_split_quads(face_size_mesh *mesh)
{
    face_mesh_store &store = mesh->store;
    // The count grows while the loop runs; the appended elements are triangles, so they are passed
    // over when reached.
    for (int32_t e = 0; e < store.element_count; ++e) {
        if (store.elements[6 * e] != 4) continue;
        if (store.element_count >= store.element_capacity) {
            // Half the count again keeps reallocations rare; the minimum of 1 matters for a single
            // element, where half is 0.
            const int status = face_mesh_reserve(&store, 0, std::max(store.element_count / 2, 1));
            if (status) return status;
        }
        // Both pointers are taken after the reserve, which may move the array.
        int32_t *quad = store.elements + 6 * e;
        int32_t *added = store.elements + 6 * store.element_count;
        // The new triangle is filled before the quadrangle is cut down, because it needs the
        // fourth corner. (4, 7, 8, 9, 10, tag) becomes (3, 7, 8, 9, 0, tag) and (3, 7, 9, 10, 0,
        // tag).
        added[0] = 3;
        added[1] = quad[1];
        added[2] = quad[3];
        added[3] = quad[4];
        added[4] = 0;
        added[5] = quad[5];
        quad[0] = 3;
        quad[4] = 0;
        ++store.element_count;
    }
    return 0;
}

int patch_background_sizes(face_size_mesh *mesh, double uv_min[2], double uv_max[2])
{
    face_mesh_store &store = mesh->store;
    const int32_t E = store.element_count, own = std::min(store.kept_element_count, E);
    const int32_t n = store.node_count;
    // Tested before the old arrays are freed, so a refused call leaves the mesh as it was.
    if (store.node_capacity < n + 4) return -1;
    norvane_free(mesh->neighbours);
    norvane_free(mesh->vertex_triangle);
    norvane_free(mesh->stamps);
    // Triangles and nodes are numbered from 1, hence the spare entry in each array. The zero fill
    // means "no neighbour", "no triangle" and "not visited".
    mesh->neighbours = static_cast<int32_t *>(norvane_calloc(3 * (static_cast<size_t>(E) + 1), sizeof(int32_t)));
    mesh->vertex_triangle = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(n) + 5, sizeof(int32_t)));
    mesh->stamps = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(E) + 1, sizeof(int32_t)));
    mesh->stamp = 0;
    multimap *sides = edge_multimap_new(std::max(2 * E, 1), 2 * E);
    // The local guard frees the multimap on each way out of the function.
    struct release {
        multimap *map;
        ~release() { multimap_free(map); }
    } hold{sides};
    if (!mesh->neighbours || !mesh->vertex_triangle || !mesh->stamps || !sides) return -5;

    // 1-2. Every triangle's local edges under their vertex pairs, the outside
    // triangles first; each node keeps the last triangle registered on it.
    auto add = [&](int32_t t) {
        const int32_t *e = element(mesh, t);
        if (e[0] != 3) return true;
        for (int k = 0; k < 3; ++k) {
            // Key for local edge k, the two corners other than corner k; for k = 0 of (A, B, C)
            // that is (B, C). The value says whose edge it is.
            const int32_t key[2] = {e[1 + (k + 1) % 3], e[1 + (k + 2) % 3]};
            const int32_t value[2] = {t, k};
            if (!edge_multimap_insert(sides, key, value)) return false;
            const int32_t v = e[1 + k];
            if (v >= 1 && v <= n + 4) mesh->vertex_triangle[v] = t;
        }
        return true;
    };
    // The order matters: a later triangle overwrites vertex_triangle, so a node shared by both
    // groups ends up with a triangle from the kept range.
    for (int32_t t = own + 1; t <= E; ++t)
        if (!add(t)) return -5;
    for (int32_t t = 1; t <= own; ++t)
        if (!add(t)) return -5;

    // 3. Around each edge the registered (triangle, edge) pairs form a cycle
    // of neighbours.
    for (int32_t row = 1; row <= sides->edge_keys->count; ++row) {
        const int32_t *heads = sides->heads + static_cast<size_t>(row - 1) * sides->buckets_per_key;
        int32_t first = 0, previous = 0, count = 0;
        for (int32_t b = 0; b < sides->buckets_per_key; ++b)
            for (int32_t entry = heads[b]; entry; entry = sides->next[entry]) {
                // Each pair's neighbour is the triangle registered next on the same edge. Two
                // triangles point at each other; three give the cycle 1 to 2, 2 to 3, 3 to 1.
                if (previous) {
                    const int32_t *p = sides->values + 2 * previous;
                    mesh->neighbours[3 * p[0] + p[1]] = sides->values[2 * entry];
                } else {
                    first = entry;
                }
                previous = entry;
                ++count;
            }
        if (previous) {
            const int32_t *p = sides->values + 2 * previous;
            // The last pair closes the cycle with the first. An edge with a single triangle is a
            // border and gets 0.
            mesh->neighbours[3 * p[0] + p[1]] = count >= 2 ? sides->values[2 * first] : 0;
        }
    }

    // 4. The corner box.
    for (int c = 0; c < 2; ++c) {
        mesh->uv_min[c] = HUGE_VAL;
        mesh->uv_max[c] = -HUGE_VAL;
    }
    for (int32_t k = 1; k <= 4; ++k) {
        const double *uv = node_uv(mesh, n + k);
        for (int c = 0; c < 2; ++c) {
            mesh->uv_min[c] = std::fmin(mesh->uv_min[c], uv[c]);
            mesh->uv_max[c] = std::fmax(mesh->uv_max[c], uv[c]);
        }
    }
    const double du = mesh->uv_max[0] - mesh->uv_min[0], dv = mesh->uv_max[1] - mesh->uv_min[1];
    mesh->uv_diagonal = std::sqrt(du * du + dv * dv);

    // 5. The seed grid.
    const int status = size_mesh_build_seed_grid(mesh, mesh->uv_min, mesh->uv_max);
    if (status) return status;
    for (int c = 0; c < 2; ++c) {
        uv_min[c] = mesh->uv_min[c];
        uv_max[c] = mesh->uv_max[c];
    }
    return 0;
}

int size_mesh_build_seed_grid(face_size_mesh *mesh, const double uv_min[2], const double uv_max[2])
{
    const int32_t E = mesh->store.element_count;
    // Half the rounded-up square root plus one, cut to an integer: E = 99 gives 10 * 0.5 + 1 = 6
    // cells a side, E = 8 gives 2.5 and so 2.
    const int32_t side = static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(E) + 1.0)) * 0.5 + 1.0);
    mesh->side_u = mesh->side_v = side;
    mesh->cell_du = (uv_max[0] - uv_min[0]) / side;
    mesh->cell_dv = (uv_max[1] - uv_min[1]) / side;
    // A box without extent in one direction would otherwise make cell_of divide by zero.
    if (!(mesh->cell_du > 0.0)) mesh->cell_du = 1.0;
    if (!(mesh->cell_dv > 0.0)) mesh->cell_dv = 1.0;
    // patch_background_sizes passes the mesh's own arrays, which need no copying. For other
    // callers the box must be stored before the nodes are sorted in, as cell_of reads it.
    if (&mesh->uv_min[0] != uv_min) {
        mesh->uv_min[0] = uv_min[0];
        mesh->uv_min[1] = uv_min[1];
        mesh->uv_max[0] = uv_max[0];
        mesh->uv_max[1] = uv_max[1];
    }
    norvane_free(mesh->cells);
    mesh->cells = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(side) * side, sizeof(int32_t)));
    if (!mesh->cells) return -5;
    for (int32_t v = 1; v <= mesh->store.node_count + 4; ++v) {
        const double *uv = node_uv(mesh, v);
        // A cell keeps the last node that falls in it. The corners have the highest numbers, so
        // they replace any other node in their cell.
        mesh->cells[cell_of(mesh, uv[0], uv[1])] = v;
    }
    return 0;
}

int32_t size_mesh_seed_vertex(const face_size_mesh *mesh, const double uv[2])
{
    if (!mesh->cells) return 0;
    const int32_t s = mesh->side_v;
    const int32_t cell = cell_of(mesh, uv[0], uv[1]);
    if (mesh->cells[cell]) return mesh->cells[cell];
    const int32_t i = cell / s, j = cell % s;
    // Each round scans the whole square around the cell, whose inner cells are already known to be
    // empty. The first hit in scan order wins, so it need not be the closest node. With s = 6 the
    // search ends after 3 rings.
    for (int32_t r = 1; r <= s / 2; ++r)
        for (int32_t a = std::max(i - r, 0); a <= std::min(i + r, mesh->side_u - 1); ++a)
            for (int32_t b = std::max(j - r, 0); b <= std::min(j + r, s - 1); ++b)
                if (mesh->cells[s * a + b]) return mesh->cells[s * a + b];
    return 0;
}

int size_mesh_locate(face_size_mesh *mesh, const double uv[2], int32_t start, int32_t *triangle, int32_t *steps)
{
    *triangle = 0;
    *steps = 0;
    if (!mesh->neighbours || !mesh->stamps) return 0;
    int32_t t0 = start;
    // A start outside 1..E, such as 0, falls back to the seed node's triangle; a usable start
    // skips the grid.
    if (t0 < 1 || t0 > triangle_count(mesh)) {
        const int32_t seed = size_mesh_seed_vertex(mesh, uv);
        t0 = seed ? mesh->vertex_triangle[seed] : 0;
    }
    if (t0 < 1) return 0;
    static const int forward[3] = {0, 1, 2};
    const int32_t found = walk(mesh, uv, t0, forward, steps);
    // An answer of 0 is final too: the walk left through the border. Only -1, a walk in circles,
    // leads to the second attempt.
    if (found >= 0) {
        *triangle = found;
        return 0;
    }
    int32_t more = 0;
    // Starts again from the same triangle under a new stamp, so marks of the first walk don't stop
    // it. Its steps are added to the total.
    size_mesh_walk_reverse(mesh, uv, t0, triangle, &more);
    *steps += more;
    return 0;
}

int size_mesh_walk_reverse(face_size_mesh *mesh, const double uv[2], int32_t start, int32_t *triangle,
                           int32_t *steps)
{
    *triangle = 0;
    *steps = 0;
    if (!mesh->neighbours || !mesh->stamps || start < 1 || start > triangle_count(mesh)) return 0;
    static const int reverse[3] = {2, 1, 0};
    // A second circle is reported as 0, the same as a point outside; there is no third attempt.
    const int32_t found = walk(mesh, uv, start, reverse, steps);
    *triangle = found > 0 ? found : 0;
    return 0;
}

bool size_mesh_triangle_has_nodes(const face_size_mesh *mesh, int32_t triangle)
{
    if (triangle < 1 || triangle > triangle_count(mesh)) return false;
    const int32_t *e = element(mesh, triangle);
    for (int k = 0; k < 3; ++k)
        if (e[1 + k] >= 1 && !is_corner(mesh, e[1 + k])) return true;
    return false;
}

float size_mesh_iso_size_at(const face_size_mesh *mesh, const tarnel_process_params *params, const double X[3],
                            int32_t triangle)
{
    const float cap = static_cast<float>(params->max_size);
    if (!size_mesh_triangle_has_nodes(mesh, triangle)) return cap;
    const int32_t *e = element(mesh, triangle);
    float result = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const int32_t w = e[1 + k];
        if (w < 1 || is_corner(mesh, w)) continue;
        // Linear growth with distance: a node size of 0.5, a log_gradation of 0.2 and a distance
        // of 3 give 0.5 + 0.2 * 3 = 1.1.
        const double grown =
            mesh->sizes[w - 1].dir1[0] + params->log_gradation * vec3_dist(mesh->xyz + 3 * (w - 1), X);
        const float s = static_cast<float>(grown);
        // Zero stands for "no node seen yet", so the first node's value is taken whatever it is.
        if (result == 0.0f || s < result) result = s;
    }
    return result > cap ? cap : result;
}

int size_mesh_metric_at(const face_size_mesh *mesh, const tarnel_process_params *params, const double X[3],
                        int32_t triangle, aniso_size *m, aniso_size *copy)
{
    // A triangle number out of range is no error: m stays the metric evaluated at the point and is
    // copied as it is.
    if (triangle >= 1 && triangle <= triangle_count(mesh)) {
        const int32_t *e = element(mesh, triangle);
        for (int k = 0; k < 3; ++k) {
            const int32_t w = e[1 + k];
            if (w < 1 || is_corner(mesh, w)) continue;
            // Worked on as a copy, so the stored record stays unchanged for later queries. All
            // three sizes grow by the same length and the directions are kept.
            aniso_size grown = mesh->sizes[w - 1];
            const double d = params->log_gradation * vec3_dist(mesh->xyz + 3 * (w - 1), X);
            for (float &h : grown.h) h = static_cast<float>(h + d);
            // m is both input and result, so the nodes' records build up in it one after another.
            // If this fails, `copy` is not written and m holds whatever the call left.
            const int status = aniso_size_intersect(params, m, &grown, m);
            if (status) return status;
        }
    }
    *copy = *m;
    return 0;
}
