// Periodic copies of face meshes: boundary link, fitted transformation,
// element copy and the Broyden placement of the interior nodes.
#include "driver/periodic_link.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/geom.h"
#include "common/multimap.h"
#include "common/vec3.h"
#include "driver/face_setup.h"
#include "norvane/alloc.h"
#include "process/process.h"
#include "suite/nv_memory.h"

namespace {

// Points closer than this (model units) to the origin node give no direction.
constexpr double DIRECTION_MIN_LENGTH = 1e-8;
// A second direction whose |cosine| with the first is at most this is taken
// at once.
constexpr double ORTHOGONAL_ENOUGH = 0.1;
// A third direction whose |det(u, w, d)| exceeds this is taken at once; a
// best value at most FLAT_DETERMINANT means a flat boundary (cross products).
constexpr double SPATIAL_ENOUGH = 0.5;
constexpr double FLAT_DETERMINANT = 0.1;
// The placement tolerance, relative to the model's diagonal.
constexpr double RECOVERY_TOLERANCE = 1e-5;
// A Broyden step smaller than this in both parameters is pushed by
// STALLED_STEP_PUSH in each.
constexpr double STALLED_STEP = 1e-15;
constexpr double STALLED_STEP_PUSH = 0.01;
// The verbosity from which the layers are traced.
constexpr int32_t TRACE_VERBOSITY = 100;

const char periodicity_error[] = "Error : periodicity error...\n";

tarnel_process *process_of(const process_face *face) { return face->cad_model->process; }

const double *node_xyz(const process_face *face, int32_t local)
{
    return face->cad_model->node_coordinates + 3 * face->node_indices[local];
}

// Scales v to unit length unless it is zero; its length before.
double normalize(double v[3])
{
    const double length = vec3_norm(v);
    if (length > 0.0)
        for (int c = 0; c < 3; ++c) v[c] /= length;
    return length;
}

// unit(a - b) into out; the length of a - b.
double unit_difference(const double a[3], const double b[3], double out[3])
{
    vec3_sub(a, b, out);
    return normalize(out);
}

// unit(a x b) into out; the length of a x b.
double unit_cross(const double a[3], const double b[3], double out[3])
{
    vec3_cross(a, b, out);
    return normalize(out);
}

// A fresh end-point table for the face, sized by its edge uses.
int rebuild_end_points(process_face *face)
{
    pair_map_free(face->end_points);
    const int32_t slots = std::max(2 * face->edge_count, 1);
    face->end_points = int_value_index_new(slots, slots);
    return face->end_points ? 0 : -5;
}

// S's boundary numbers by edge use: the numbers of use p's n nodes start at
// numbers[offset[p]]; `taken` marks the positions that a T node has linked;
// `uses` lists, for each CAD edge id of S, its uses in order as (position of
// the use in S, its offset).
struct source_positions {
    nv_scratch<int32_t> offset;
    nv_scratch<int32_t> numbers;
    nv_scratch<uint8_t> taken;
    multimap *uses = nullptr;
    ~source_positions() { multimap_free(uses); }
};

int number_source(process_face *source, source_positions *table)
{
    int32_t total = 0;
    if (!table->offset.allocate(static_cast<size_t>(std::max(source->edge_count, 1)))) return -5;
    for (int32_t p = 0; p < source->edge_count; ++p) {
        table->offset[p] = total;
        if (face_use_has_line(source->edges[p])) total += source->edges[p]->node_count;
    }
    const int32_t keys = std::max(source->edge_count, 1);
    table->uses = pair_multimap_new_single(keys, keys);
    if (!table->numbers.allocate(static_cast<size_t>(total)) || !table->taken.allocate(static_cast<size_t>(total)) ||
        !table->uses)
        return -5;
    int status = rebuild_end_points(source);
    if (status) return status;
    return face_number_boundary(source, source->end_points, true, [&](int32_t p, int32_t k, int32_t, int32_t number) {
        if (k == 0) {
            const int32_t value[2] = {p, table->offset[p]};
            if (!pair_multimap_insert(table->uses, &source->edges[p]->id, value)) return -5;
        }
        table->numbers[table->offset[p] + k] = number;
        return 0;
    });
}

// The CAD edge of S that is the periodic image of T's use `use` (the first
// edge periodicity of the use's edge with T on its side and S on the
// partner's side), or 0.
int32_t partner_edge(const process_face *target, const process_face *source, const process_face_edge *use)
{
    norvane_cad *cad = target->cad_model->cad;
    int32_t count = 0;
    if (norvane_cad_get_edge_id_periodicity_count(cad, use->id, &count)) return 0;
    for (int32_t i = 1; i <= count; ++i) {
        int32_t side = 0, partner_side = 0, partner = 0, orientation = 0;
        if (norvane_cad_get_edge_id_periodicity(cad, use->id, i, &side, &partner_side, &partner, &orientation))
            continue;
        if (side == target->id && partner_side == source->id) return partner;
    }
    return 0;
}

// The first use of CAD edge `id` on the face, in the model's edge -> uses
// map, or null.
const process_face_edge *use_on_face(const process_face *face, int32_t id)
{
    const tarnel_process_cad *model = face->cad_model;
    if (!model->edge_faces) return nullptr;
    const int32_t row = key_index_find(model->edge_faces->keys, &id);
    for (int32_t i = 1; row && i <= multimap_count(model->edge_faces, row); ++i) {
        int32_t *value = nullptr;
        if (!pair_multimap_get(model->edge_faces, row, i, &value)) break;
        if (value[0] == face->index) return model->faces[value[0]]->edges[value[1]];
    }
    return nullptr;
}

// The partner of one use of T: the row of S's uses of the partner edge and
// the direction of the walk along them.
struct use_partner {
    int32_t row = 0;
    int32_t sigma = 1;
};

int find_partner(const process_face *target, const process_face *source, const source_positions &table,
                 const process_face_edge *use, use_partner *out)
{
    const int32_t p = partner_edge(target, source, use);
    const process_face_edge *image = p ? use_on_face(source, p) : nullptr;
    const int32_t row = p ? key_index_find(table.uses->keys, &p) : 0;
    // A copy needs the line meshes of both sides node for node.
    if (!image || !row || image->node_count != use->node_count) return -1;
    out->row = row;
    out->sigma = image->line_direction == use->line_direction ? 1 : -1;
    return 0;
}

// Links one T node (position k of n on its use) to the S node at the matching
// position of the first S use of the partner row that has not given it yet.
int link_node(const process_face *source, source_positions &table, const use_partner &partner, int32_t k,
              int32_t n, int32_t number, int32_t *link)
{
    const int32_t position = partner.sigma > 0 ? k : n - 1 - k;
    for (int32_t i = 1; i <= multimap_count(table.uses, partner.row); ++i) {
        int32_t *value = nullptr;
        if (!pair_multimap_get(table.uses, partner.row, i, &value)) break;
        const int32_t slot = value[1] + position;
        if (position >= source->edges[value[0]]->node_count || table.taken[slot]) continue;
        table.taken[slot] = 1;
        int32_t &image = link[table.numbers[slot]];
        if (image >= 0 && image != number) return -1;  // one S node, two T nodes
        image = number;
        return 0;
    }
    return 0;
}

// Every S boundary node linked, to distinct T boundary nodes.
bool one_to_one(const int32_t *link, int32_t count)
{
    nv_scratch<uint8_t> seen;
    if (!seen.allocate(static_cast<size_t>(count))) return false;
    for (int32_t s = 0; s < count; ++s) {
        if (link[s] < 0 || link[s] >= count || seen[link[s]]) return false;
        seen[link[s]] = 1;
    }
    return true;
}

// ---- Layers of the placement ------------------------------------------------------

// The state of one placement: T's and S's records, the fit, the marks
// (0 not placed, L for a node known in layer L: the boundary in layer 1, the
// nodes placed in layer L in layer L + 1) and the element lists.
struct placement {
    process_face *target;
    const process_face *source;
    const double *R, *P0, *Q0;
    double tolerance;
    double geometric_tolerance;
    periodic_copy_stats *stats;
    nv_scratch<int32_t> mark;
    nv_scratch<int32_t> lists[2];
    int32_t *current = nullptr, *next = nullptr;  // the two lists, swapped after each layer
    int32_t current_count = 0, next_count = 0;
};

// The image of S's local node v (1-based) under the fit.
void image_of(const placement &w, int32_t v, double X[3])
{
    const double *x = node_xyz(w.source, v - 1);
    const double d[3] = {x[0] - w.P0[0], x[1] - w.P0[1], x[2] - w.P0[2]};
    for (int i = 0; i < 3; ++i) X[i] = w.Q0[i] + w.R[3 * i] * d[0] + w.R[3 * i + 1] * d[1] + w.R[3 * i + 2] * d[2];
}

// Places local node v from `uv` (updated to the node's uv): a new model node
// at the surface point that the Broyden inverse finds for its image.
int place_node(placement &w, int32_t v, double uv[2])
{
    process_face *T = w.target;
    tarnel_process_cad *model = T->cad_model;
    face_mesh_store &store = T->mesh_store;
    const int32_t id = model->node_count++;
    T->node_indices[v - 1] = id;
    ++T->node_index_count;
    ++store.node_count;
    double *xyz = model->node_coordinates + 3 * id;
    image_of(w, v, xyz);
    const double X[3] = {xyz[0], xyz[1], xyz[2]};

    double point[3], su[3], sv[3];
    int status = norvane_cad_face_surface(T->face, uv, point, su, sv, nullptr, nullptr, nullptr);
    if (status) return status;
    double J[6] = {su[0], sv[0], su[1], sv[1], su[2], sv[2]};
    int32_t count = 0;
    status = broyden_surface_inverse(T->face, uv, X, J, w.tolerance, &count);
    const char *failure = "ERROR : periodicity : broyden did not converged\n";
    if (status) {
        tarnel_process_messagef(model->process, 0, failure);
        return status;
    }
    norvane_cad_face_check_point_parametric_range(T->face, uv, nullptr);
    if ((status = norvane_cad_face_surface(T->face, uv, point, nullptr, nullptr, nullptr, nullptr, nullptr)))
        return status;
    const double gap = vec3_dist(point, X);
    // Out of evaluations away from the image: accepted within the geometric
    // distance tolerance only (none when it is not set).
    if (count >= BROYDEN_EVALUATION_BUDGET && gap > w.tolerance &&
        (w.geometric_tolerance < 0.0 || gap > w.geometric_tolerance)) {
        tarnel_process_messagef(model->process, 0, failure);
        return -1;
    }
    store.nodes[2 * (v - 1)] = uv[0];
    store.nodes[2 * (v - 1) + 1] = uv[1];
    std::memcpy(xyz, point, sizeof point);
    if (w.stats) {
        ++w.stats->nodes;
        w.stats->evaluations += count;
        w.stats->max_evaluations = std::max(w.stats->max_evaluations, count);
        w.stats->max_image_gap = std::max(w.stats->max_image_gap, gap);
    }
    return 0;
}

// One element of the current layer: kept for the next layer, dropped, or
// processed (its nodes not yet placed are placed from its first known node).
int process_element(placement &w, int32_t e, int32_t layer, int32_t *placed)
{
    const int32_t *record = w.target->mesh_store.elements + 6 * e;
    const int32_t n = record[0];
    int32_t first_known = 0, known = 0;
    for (int i = 0; i < n; ++i)
        if (w.mark[record[1 + i] - 1] == layer) {
            if (!known++) first_known = record[1 + i];
        }
    if (known == 0) {
        w.next[w.next_count++] = e;
        return 0;
    }
    if (known == n) return 0;
    double uv[2] = {w.target->mesh_store.nodes[2 * (first_known - 1)],
                    w.target->mesh_store.nodes[2 * (first_known - 1) + 1]};
    for (int i = 0; i < n; ++i) {
        const int32_t v = record[1 + i];
        if (w.mark[v - 1] != 0) continue;
        w.mark[v - 1] = layer + 1;
        const int status = place_node(w, v, uv);
        if (status) return status;
        ++*placed;
    }
    return 0;
}

}  // namespace

bool periodic_copy_refused(const process_face *target, const process_face *source)
{
    const int32_t nb = target->mesh_store.boundary_node_count;
    return target->point_count > 0 || source->point_count > 0 || nb != source->mesh_store.boundary_node_count ||
           nb < 3;
}

int broyden_surface_inverse(norvane_cad_face *face, double uv[2], const double X[3], double J[6], double tolerance,
                            int32_t *count)
{
    *count = 0;
    norvane_cad_face_check_point_parametric_range(face, uv, nullptr);
    double point[3];
    int status = norvane_cad_face_surface(face, uv, point, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status) return status;
    *count = 1;
    double r[3];
    vec3_sub(point, X, r);
    if (vec3_norm(r) <= tolerance) return 0;
    for (;;) {
        if (*count >= BROYDEN_EVALUATION_BUDGET) return 0;
        const double minus_r[3] = {-r[0], -r[1], -r[2]};
        double delta[2];
        if (!solve_tangent_least_squares_raw(J, delta, minus_r)) return -1;
        if (std::fabs(delta[0]) < STALLED_STEP && std::fabs(delta[1]) < STALLED_STEP) {
            delta[0] += STALLED_STEP_PUSH;
            delta[1] += STALLED_STEP_PUSH;
        }
        uv[0] += delta[0];
        uv[1] += delta[1];
        norvane_cad_face_check_point_parametric_range(face, uv, nullptr);
        if ((status = norvane_cad_face_surface(face, uv, point, nullptr, nullptr, nullptr, nullptr, nullptr)))
            return status;
        ++*count;
        double r_new[3];
        vec3_sub(point, X, r_new);
        if (vec3_norm(r_new) <= tolerance) return 0;
        // Broyden's rank-one update: J += ((r' - r) - J delta) delta^T / (delta . delta).
        const double dd = delta[0] * delta[0] + delta[1] * delta[1];
        const double scale = dd == 0.0 ? 1.0 : dd;
        for (int i = 0; i < 3; ++i) {
            const double y = (r_new[i] - r[i]) - (J[2 * i] * delta[0] + J[2 * i + 1] * delta[1]);
            J[2 * i] += y * delta[0] / scale;
            J[2 * i + 1] += y * delta[1] / scale;
        }
        std::memcpy(r, r_new, sizeof r);
    }
}

int periodic_boundary_link(process_face *target, process_face *source, int32_t *link)
{
    if (!target || !source || !link) return -1;
    const int32_t count = source->mesh_store.boundary_node_count;
    std::fill(link, link + count, -1);

    // 1. S's boundary numbers by use.
    source_positions table;
    int status = number_source(source, &table);
    if (status) return status;

    // 2. T's boundary numbers, each linked along the partner of its use.
    if ((status = rebuild_end_points(target))) return status;
    use_partner partner;
    status = face_number_boundary(target, target->end_points, true,
                                  [&](int32_t q, int32_t k, int32_t n, int32_t number) {
                                      if (k == 0) {
                                          const int s = find_partner(target, source, table, target->edges[q], &partner);
                                          if (s) return s;
                                      }
                                      if (number >= count) return -1;
                                      return link_node(source, table, partner, k, n, number, link);
                                  });
    if (status == 0 && !one_to_one(link, count)) status = -1;
    if (status == -1) tarnel_process_messagef(process_of(target), 0, periodicity_error);
    return status;
}

int periodic_transform(const process_face *target, const process_face *source, const int32_t *link, double R[9],
                       double P0[3], double Q0[3])
{
    tarnel_process *process = process_of(target);
    const int32_t linked = source->mesh_store.boundary_node_count;
    const int32_t N = target->node_index_count;
    auto image = [&](int32_t k) -> const double * {
        return k < linked && link[k] >= 0 ? node_xyz(target, link[k]) : nullptr;
    };
    if (N < 2 || !image(0) || !image(1)) return -1;
    std::memcpy(P0, node_xyz(source, 0), 3 * sizeof(double));
    std::memcpy(Q0, image(0), 3 * sizeof(double));

    // 1. First direction: node 0 to node 1.
    double u[3], u2[3];
    if (unit_difference(node_xyz(source, 1), P0, u) == 0.0 || unit_difference(image(1), Q0, u2) == 0.0) {
        tarnel_process_messagef(process, 0, "ERROR : two duplicate point - periodic meshing\n");
        return -1;
    }

    // 2. Second direction: the node most nearly orthogonal to u.
    int32_t second = -1;
    double best_cosine = HUGE_VAL;
    for (int32_t k = 2; k < N; ++k) {
        double d[3];
        const double length = unit_difference(node_xyz(source, k), P0, d);
        if (length < DIRECTION_MIN_LENGTH) continue;
        const double c = std::fabs(vec3_dot(d, u));
        if (c <= best_cosine) {
            best_cosine = c;
            second = k;
        }
        if (c <= ORTHOGONAL_ENOUGH) break;
    }
    if (second < 0) second = 2;
    if (second >= N || !image(second)) return -1;
    double w[3], w2[3];
    if (unit_difference(node_xyz(source, second), P0, w) < DIRECTION_MIN_LENGTH ||
        unit_difference(image(second), Q0, w2) < DIRECTION_MIN_LENGTH) {
        tarnel_process_messagef(process, 0, "ERROR : internal periodic meshing error\n");
        return -1;
    }

    // 3. Third direction: the node farthest out of the plane (u, w), or the
    // normal of that plane for a flat boundary.
    int32_t third = -1;
    double best_det = 0.0;
    for (int32_t k = 2; k < N; ++k) {
        double d[3];
        const double length = unit_difference(node_xyz(source, k), P0, d);
        if (length < DIRECTION_MIN_LENGTH) continue;
        double uw[3];
        vec3_cross(u, w, uw);
        const double det = std::fabs(vec3_dot(uw, d));
        if (det > best_det) {
            best_det = det;
            third = k;
        }
        if (det > SPATIAL_ENOUGH) break;
    }
    double d[3], d2[3];
    if (N < 3 || best_det <= FLAT_DETERMINANT) {
        if (unit_cross(u, w, d) == 0.0 || unit_cross(u2, w2, d2) == 0.0) {
            tarnel_process_messagef(process, 0, "ERROR : periodic : should not happen\n");
            return -1;
        }
    } else {
        if (!image(third)) return -1;
        if (unit_difference(node_xyz(source, third), P0, d) == 0.0 || unit_difference(image(third), Q0, d2) == 0.0) {
            tarnel_process_messagef(process, 0, "ERROR : periodicity null vector...");
            return -1;
        }
    }

    // 4. R = [u' w' d'] [u w d]^-1, the inverse column by column.
    const double M[9] = {u[0], w[0], d[0], u[1], w[1], d[1], u[2], w[2], d[2]};
    double inverse[9];
    for (int i = 0; i < 3; ++i) {
        const double e[3] = {i == 0 ? 1.0 : 0.0, i == 1 ? 1.0 : 0.0, i == 2 ? 1.0 : 0.0};
        double column[3];
        if (solve_3x3(M, e, column) == 0.0) {
            tarnel_process_messagef(process, 0, "ERROR : periodic : non inversible matrix\n");
            return -1;
        }
        for (int r = 0; r < 3; ++r) inverse[3 * r + i] = column[r];
    }
    const double *images[3] = {u2, w2, d2};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int m = 0; m < 3; ++m) sum += images[m][i] * inverse[3 * m + j];
            R[3 * i + j] = sum;
        }
    return 0;
}

int periodic_recover_uv(process_face *target, const process_face *source, const double R[9], const double P0[3],
                        const double Q0[3], periodic_copy_stats *stats)
{
    tarnel_process_cad *model = target->cad_model;
    tarnel_process *process = model->process;
    const int32_t nodes = source->mesh_store.node_count;
    const int32_t boundary = target->mesh_store.boundary_node_count;
    const int32_t elements = target->mesh_store.element_count;
    placement w{target, source, R, P0, Q0, RECOVERY_TOLERANCE * model->diagonal,
                process->params ? process->params->periodic_tolerance : -1.0, stats, {}, {}};
    if (!w.mark.allocate(static_cast<size_t>(std::max(nodes, 1))) ||
        !w.lists[0].allocate(static_cast<size_t>(std::max(elements, 1))) ||
        !w.lists[1].allocate(static_cast<size_t>(std::max(elements, 1))))
        return -5;
    w.current = w.lists[0].data();
    w.next = w.lists[1].data();
    for (int32_t v = 0; v < boundary && v < nodes; ++v) w.mark[v] = 1;
    for (int32_t e = 0; e < elements; ++e) {
        const int32_t *record = target->mesh_store.elements + 6 * e;
        if (record[0] != 3 && record[0] != 4) return -1;
        for (int i = 0; i < record[0]; ++i)
            if (record[1 + i] < 1 || record[1 + i] > nodes) return -1;
        w.current[e] = e;
    }
    w.current_count = elements;

    const int32_t wanted = nodes - boundary;
    int32_t placed = 0;
    for (int32_t layer = 1; placed < wanted; ++layer) {
        if (process->verbose >= TRACE_VERBOSITY) tarnel_process_messagef(process, 0, "nb_couche : %d\n", layer);
        const int32_t before = placed;
        w.next_count = 0;
        for (int32_t i = 0; i < w.current_count; ++i) {
            const int status = process_element(w, w.current[i], layer, &placed);
            if (status) return status;
        }
        if (placed == before) {
            tarnel_process_messagef(process, 0, "ERROR : periodic meshing : %d nodes out of reach of the boundary\n",
                                    wanted - placed);
            return -1;
        }
        // The next list (elements without a node known in this layer) is
        // walked against the nodes placed in this layer.
        std::swap(w.current, w.next);
        w.current_count = w.next_count;
    }
    return 0;
}

// Twice the signed (u, v) area of the first `count` elements of a face mesh
// store (a quadrangle as its two triangles).
double signed_uv_area(const face_mesh_store &store, int32_t count)
{
    double sum = 0.0;
    for (int32_t e = 0; e < count; ++e) {
        const int32_t *record = store.elements + 6 * e;
        const double *p0 = store.nodes + 2 * (record[1] - 1);
        for (int i = 1; i + 1 < record[0]; ++i) {
            const double *p1 = store.nodes + 2 * (record[1 + i] - 1), *p2 = store.nodes + 2 * (record[2 + i] - 1);
            sum += (p1[0] - p0[0]) * (p2[1] - p0[1]) - (p1[1] - p0[1]) * (p2[0] - p0[0]);
        }
    }
    return sum;
}

// The copied elements run the way the source's run in the source's (u, v);
// when the target's parameters are mirrored against the source's under the
// transformation (the copy then runs clockwise in the target's (u, v)), every
// element is turned around so that it runs as the target's own mesh would.
void orient_copied_elements(face_mesh_store &target, const face_mesh_store &source, int32_t count)
{
    const double in_source = signed_uv_area(source, count), in_target = signed_uv_area(target, count);
    if (!(in_source * in_target < 0.0)) return;
    for (int32_t e = 0; e < count; ++e) {
        int32_t *record = target.elements + 6 * e;
        std::reverse(record + 2, record + 1 + record[0]);
    }
}

int periodic_link_face(process_face *target, process_face *source, periodic_copy_stats *stats)
{
    if (!target || !source || !target->cad_model || periodic_copy_refused(target, source)) return -1;
    tarnel_process_cad *model = target->cad_model;
    tarnel_process *process = model->process;
    face_mesh_store &T = target->mesh_store;
    const face_mesh_store &S = source->mesh_store;
    const int32_t first = T.boundary_node_count + T.embedded_node_count;

    // 1. The link.
    nv_scratch<int32_t> link;
    if (!link.allocate(static_cast<size_t>(S.boundary_node_count))) return -5;
    // 2. The boundary link.
    int status = periodic_boundary_link(target, source, link.data());
    if (status) {
        if (status != -5)
            tarnel_process_messagef(process, 0, "ERROR : failure in computing link for periodic meshing\n");
        return status;
    }
    // 3. The fit.
    double R[9], P0[3], Q0[3];
    if ((status = periodic_transform(target, source, link.data(), R, P0, Q0))) {
        tarnel_process_messagef(process, 0,
                                "ERROR : failure in computing the matrix and vector for periodic meshing\n");
        return status;
    }
    // 4. The fit in the debug trace.
    if (process->debug) {
        for (int i = 0; i < 3; ++i)
            tarnel_process_messagef(process, 0, "%e   %e   %e\n", R[3 * i], R[3 * i + 1], R[3 * i + 2]);
        tarnel_process_messagef(process, 0, "\n");
        tarnel_process_messagef(process, 0, "(%e,%e,%e)\n", P0[0], P0[1], P0[2]);
        tarnel_process_messagef(process, 0, "\n");
        tarnel_process_messagef(process, 0, "(%e,%e,%e)\n", Q0[0], Q0[1], Q0[2]);
        tarnel_process_messagef(process, 0, "\n");
    }

    // 5. Room for S's interior nodes and its own elements.
    const int32_t extra = S.node_count - S.boundary_node_count;
    const int32_t elements = S.kept_element_count;
    status = face_int_array_reserve(target, extra);
    if (!status) status = face_mesh_reserve(&T, extra, elements);
    if (!status) status = model_entries_reserve(model, extra);
    if (status) return status;

    // 6. S's elements in T's numbering; the last integer stays 0.
    for (int32_t e = 0; e < elements; ++e) {
        const int32_t *from = S.elements + 6 * e;
        int32_t *to = T.elements + 6 * e;
        std::memset(to, 0, 6 * sizeof(int32_t));
        const int32_t n = from[0];
        if (n != 3 && n != 4) status = -1;
        to[0] = n;
        for (int32_t i = 0; status == 0 && i < n; ++i) {
            const int32_t v = from[1 + i];
            if (v < 1 || v > S.node_count) status = -1;
            else to[1 + i] = v - 1 < S.boundary_node_count ? link[v - 1] + 1 : v;
        }
        if (status) break;
    }
    if (!status) {
        T.element_count = T.kept_element_count = elements;
        // 7. The interior nodes.
        status = periodic_recover_uv(target, source, R, P0, Q0, stats);
        if (!status) orient_copied_elements(T, S, elements);
    }
    if (status) {
        // No partial copy: the face keeps its boundary only.
        T.node_count = first;
        target->node_index_count = first;
        T.element_count = T.kept_element_count = 0;
    }
    return status;
}
