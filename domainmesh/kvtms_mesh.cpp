// The triangle mesher's run: initialisation, data reading (memory mode) and
// the stage sequence.
#include <cmath>
#include <cstring>

#include "common/clock.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"

namespace {

constexpr int LINE_INCOMPATIBLE = 731;
constexpr int LINE_INCOMPATIBLE_Q21 = 737;
constexpr int LINE_INCOHERENT_P2_Q11 = 749;
constexpr int LINE_INCOHERENT_P2_Q21 = 756;
constexpr int LINE_INCOHERENT_Q11_P2 = 768;
constexpr int LINE_INCOHERENT_Q11_Q20 = 775;
constexpr int LINE_INCOHERENT_Q20_Q11 = 785;
constexpr int LINE_INCOHERENT_Q20_Q21 = 792;
constexpr int LINE_MEMORY = 823;
constexpr int LINE_BAD_COUNT = 824;
constexpr int LINE_BAD_INDEX = 825;
constexpr int LINE_BOUNDING_BOX = 929;
constexpr int LINE_ZERO_EXTENT = 303;
constexpr int LINE_BAD_SIZE = 642;
constexpr int LINE_METRIC_COUNT = 1263;
constexpr int LINE_NOT_AVAILABLE = 1395;
constexpr int LINE_STAGE_MISSING = 414;
constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
constexpr int32_t SEGMENT_LIMIT = 10;
constexpr int32_t FILE_MODE = 1;
constexpr double NO_EDGE_SIZE = 1e38;

const kvtms_stage_table DEFAULT_STAGES = {};

bool file_mode(const tvw *w) { return w->env.communication == FILE_MODE; }

// Nodes per boundary edge of an element type: 3 for "p2", "q1.1", "q2.0",
// 5 for "q2.1", else 2.
int nodes_per_edge_of(const char *type)
{
    if (type[0] == 'p') return type[1] == '2' ? 3 : 2;
    if (type[0] == 'q' && std::strlen(type) >= 4) {
        if (type[1] == '2' && type[3] == '1') return 5;
        if ((type[1] == '1' && type[3] == '1') || (type[1] == '2' && type[3] == '0')) return 3;
    }
    return 2;
}

// The element type as the compatibility table reads it: "p2", "q1.1", ...
bool is_type(const char *type, const char *what)
{
    if (what[0] == 'p') return type[0] == 'p' && type[1] == what[1];
    return type[0] == 'q' && std::strlen(type) >= 4 && type[1] == what[1] && type[3] == what[3];
}

bool high_order(const char *type)
{
    return is_type(type, "p2") || is_type(type, "q1.1") || is_type(type, "q2.0") || is_type(type, "q2.1");
}

int check_element_types(tvw *w, int nodes)
{
    const char *el = w->env.element, *mc = w->env.element_mc, *name = w->fname;
    struct row {
        const char *element;
        const char *mc;  // null: fewer nodes than needed
        int line;
        const char *text;  // null: a warning
    };
    if ((is_type(el, "p2") || is_type(el, "q1.1") || is_type(el, "q2.0")) && nodes < 3) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_INCOMPATIBLE, TVW_ERR_DATA, "      file %s incompatible\n", name);
        return -1;
    }
    if (is_type(el, "q2.1") && nodes < 5) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_INCOMPATIBLE_Q21, TVW_ERR_DATA, "      file %s incompatible\n", name);
        return -1;
    }
    if (is_type(el, "p1") && high_order(mc)) {
        if (w->env.verb >= VERB_BANNER) tvw_sendf(w, 0, "      warning file %s overload\n", name);
        return 0;
    }
    static const row rows[] = {
        {"p2", "q1.1", LINE_INCOHERENT_P2_Q11, "      file %s incoherent\n"},
        {"p2", "q2.1", LINE_INCOHERENT_P2_Q21, "      file %s incoherent and overload\n"},
        {"q1.1", "p2", LINE_INCOHERENT_Q11_P2, "      file %s incoherent\n"},
        {"q1.1", "q2.0", LINE_INCOHERENT_Q11_Q20, "      file %s incoherent\n"},
        {"q1.1", "q2.1", 0, nullptr},
        {"q2.0", "q1.1", LINE_INCOHERENT_Q20_Q11, "      file %s incoherent\n"},
        {"q2.0", "q2.1", LINE_INCOHERENT_Q20_Q21, "      file %s incoherent and overload\n"},
    };
    if (is_type(el, "q1.0") && high_order(mc)) {
        tvw_sendf(w, 0, "      warning file %s overload\n", name);
        return 0;
    }
    for (const row &r : rows) {
        if (!is_type(el, r.element) || !is_type(mc, r.mc)) continue;
        if (!r.text) {
            tvw_sendf(w, 0, "      warning file %s overload\n", name);
            return 0;
        }
        tvw_set_error(w, KVTMS_SOURCE, r.line, TVW_ERR_DATA, r.text, name);
        return -1;
    }
    return 0;
}

// Counts and vertex numbers of the caller's input, checked before use.
int check_input(tvw *w, int nodes)
{
    kvtms_msh *m = w->msh;
    const bool box = w->env.box == 1;
    const int64_t edge_entries = box ? 2 * static_cast<int64_t>(m->ne) + 1 : static_cast<int64_t>(m->ne) + 1;
    if (m->nv < 1 || m->ne < 0 || (m->ne > 0 && edge_entries > m->ee_cap) || m->nsd > KVTMS_MEMORY_SEEDS ||
        (m->nsd > 0 && m->nsd >= m->sd_cap) || 2 * static_cast<int64_t>(m->nv) + 1 > m->bound_cap) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_COUNT, TVW_ERR_DATA,
                      "      error counts: %d vertices, %d edges, %d subdomains\n", m->nv, m->ne, m->nsd);
        return -1;
    }
    auto bad = [m](int32_t v) { return v < 1 || v > m->nv; };
    for (int32_t k = 1; k <= m->ne; ++k) {
        const kvtms_edge &e = m->ee[k];
        bool wrong = bad(e.a) || bad(e.b);
        if (nodes >= 3) wrong = wrong || bad(e.mid);
        if (nodes >= 5) wrong = wrong || bad(e.q1) || bad(e.q3);
        if (wrong) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_INDEX, TVW_ERR_DATA, "      error edge %d: vertex out of 1..%d\n", k,
                          m->nv);
            return -1;
        }
    }
    for (int32_t k = 1; k <= m->nsd; ++k) {
        if (bad(m->sd[k].a) || bad(m->sd[k].b)) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_INDEX, TVW_ERR_DATA,
                          "      error subdomain %d: vertex out of 1..%d\n", k, m->nv);
            return -1;
        }
    }
    return 0;
}

void set_frame(kvtms_msh *m, int32_t ng)
{
    m->extent = std::max(m->umax - m->umin, m->vmax - m->vmin);
    m->scale = KVTMS_FRAME_SPAN / m->extent;
    m->scale2 = m->scale * m->scale;
    m->grid_nx = std::trunc((m->umax - m->umin) * m->scale + KVTMS_FRAME_GRID_EXTRA);
    m->grid_ny = std::trunc((m->vmax - m->vmin) * m->scale + KVTMS_FRAME_GRID_EXTRA);
    const double cells = ng > 0 ? ng : 1;
    m->cell_dx = (m->grid_nx + 1) / cells;
    m->cell_dy = (m->grid_ny + 1) / cells;
}

// Box run in memory mode: each edge with inner nodes cut at its middle node,
// edge k becoming entries 2k - 1 and 2k.
void cut_box_edges(kvtms_msh *m, int nodes)
{
    if (nodes < 3) return;
    for (int32_t k = m->ne; k >= 1; --k) {
        const kvtms_edge e = m->ee[k];
        kvtms_edge first{}, second{};
        first.a = e.a;
        first.b = e.mid;
        first.ref = e.ref;
        second.a = e.mid;
        second.b = e.b;
        second.ref = e.ref;
        if (nodes >= 5) {
            first.mid = e.q1;
            second.mid = e.q3;
            m->vx[e.q1].stamp = -1;
            m->vx[e.q3].stamp = -1;
        }
        m->ee[2 * k - 1] = first;
        m->ee[2 * k] = second;
    }
    m->ne *= 2;
}

void interpolate_node(const tvw *w, kvtms_vertex *node, const kvtms_vertex &a, const kvtms_vertex &b)
{
    const double ma[3] = {a.m11, a.m12, a.m22}, mb[3] = {b.m11, b.m12, b.m22};
    double out[3];
    kvtms_metric_interpolate(w, 0.5, ma, mb, 1, out);
    node->m11 = out[0];
    node->m12 = out[1];
    node->m22 = out[2];
}

int isotropic_metrics(tvw *w)
{
    kvtms_msh *m = w->msh;
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvtms_vertex &v = m->vx[i];
        if (v.stamp == -1) continue;
        if (!(v.h > 0) || !std::isfinite(v.h)) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_BAD_SIZE, TVW_ERR_DATA, "      error size %g at vertex %d\n", v.h, i);
            return -1;
        }
        const double q = 1.0 / ((v.h * m->scale) * (v.h * m->scale));
        v.m11 = v.m22 = v.sqrtdet = q;
        v.m12 = 0.0;
    }
    return 0;
}

void anisotropic_metrics(kvtms_msh *m)
{
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvtms_vertex &v = m->vx[i];
        v.m11 /= m->scale2;
        v.m12 /= m->scale2;
        v.m22 /= m->scale2;
        const double det = v.m11 * v.m22 - v.m12 * v.m12;
        v.sqrtdet = det < 0 ? 0.0 : std::sqrt(det);
    }
}

void stage_not_available(tvw *w, const char *name)
{
    tvw_set_error(w, KVTMS_SOURCE, LINE_STAGE_MISSING, TVW_ERR_DATA, "      %s is not available in this version\n", name);
}

bool run_stage(tvw *w, kvtms_stage_function f, const char *name)
{
    if (!f) {
        stage_not_available(w, name);
        return false;
    }
    f(w);
    return true;
}

bool failed(const tvw *w) { return w->err.status != TVW_OK; }

}  // namespace

const kvtms_stage_table *kvtms_default_stages(void) { return &DEFAULT_STAGES; }

void kvtms_initialization(tvw *w)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    if (file_mode(w)) {
        if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< INITIALIZATION KVTMS >>>>>>>>>>\n");
        kvtms_alloc_arrays(w);
        if (failed(w)) return;
        nv_rand_seed(&w->rng, 1);
    }
    m->nt = 0;
    m->sxr_top = 0;
    if (m->sxr) m->sxr[0] = 0;
    if (m->sx) {
        kvtms_triangle &s0 = m->sx[0];
        s0 = kvtms_triangle{};
        s0.len[0] = s0.len[1] = s0.len[2] = -1.0;
        s0.alive = 0;
        s0.mark = -1;
    }
    m->adapt_it = w->env.adapt;
    m->rigid_on = w->env.rigid;
    m->insert_on = w->env.insert;
    m->iteration = 0;
    m->edge_stamp = 0;
    m->nduplicate = 0;
    for (int k = 0; k < 3; ++k) m->bg_walk_stats[k] = m->bg_cross_stats[k] = m->piece_stats[k] = 0;
    m->segment_limit = SEGMENT_LIMIT;
    m->time_total = 0.0;
    for (double &t : m->time_stage) t = 0.0;
    if (m->gl) std::memset(m->gl, 0, static_cast<size_t>(m->grid_cap) * sizeof(int32_t));
    if (m->gln) std::memset(m->gln, 0, static_cast<size_t>(m->grid_cap) * sizeof(int32_t));
    m->edgelengthmax2 = w->env.edgelengthmax * w->env.edgelengthmax;
    m->edgesizemax2 = w->env.edgesizemax * w->env.edgesizemax;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) m->rotation[r][k] = (r + k) % 3;
    m->third[0] = 0;
    m->third[1] = 2;
    m->third[2] = 1;
    m->third[3] = 0;
    const int32_t cyclic[5] = {0, 1, 2, 0, 1};
    std::memcpy(m->cyclic, cyclic, sizeof(cyclic));
    m->xyz_valid = 0;
}

void kvtms_data_reading(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< DATA READING >>>>>>>>>>\n");
    if (tvw_format_fname(w, KVTMS_SOURCE, __LINE__, "%s%s.%d.%d.mc", w->prefix, w->env.prefix, w->env.geom,
                         m->adapt_it) != 0)
        return;
    if (file_mode(w)) {
        stage_not_available(w, "the file mode");
        return;
    }
    const int nodes = nodes_per_edge_of(w->env.element_mc);
    if (check_element_types(w, nodes) != 0) return;
    m->nv_input = m->nv;
    if (w->env.verb >= VERB_DETAIL) {
        tvw_sendf(w, 0, "      number of vertices        --> %8d\n", m->nv);
        tvw_sendf(w, 0, "      number of edges           --> %8d\n", m->ne);
        tvw_sendf(w, 0, "      number of subdomains      --> %8d\n", m->nsd);
        tvw_sendf(w, 0, "      number of vertices / edge --> %8d\n", nodes);
    }
    if (m->nv > w->env.memory || static_cast<int64_t>(m->nv) + 10 > m->vx_cap) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_MEMORY, TVW_ERR_MEMORY,
                      "     error insufficient memory (%d required instead of %d)!\n", m->nv, w->env.memory);
        return;
    }
    if (check_input(w, nodes) != 0) return;
    m->nodes_per_edge = nodes - 1;
    m->nbv = m->nv;

    double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvtms_vertex &v = m->vx[i];
        v.bg_simplex = v.cell_next = v.prev = v.next = v.stamp = 0;
        v.simplex = 0;
        v.w = 1.0;
        v.iter = 1;
        m->bound[2 * i - 1] = v.x;
        m->bound[2 * i] = v.y;
        umin = std::min(umin, v.x);
        umax = std::max(umax, v.x);
        vmin = std::min(vmin, v.y);
        vmax = std::max(vmax, v.y);
    }
    if (!std::isfinite(umin) || !std::isfinite(umax) || !std::isfinite(vmin) || !std::isfinite(vmax) ||
        m->umin > umin || umax > m->umax || m->vmin > vmin || vmax > m->vmax) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_BOUNDING_BOX, TVW_ERR_DATA,
                      "      error bounding box: xmin %g < %g   or   xmax %g > %g   or   ymin %g < %g   or   ymax %g > "
                      "%g\n",
                      umin, m->umin, umax, m->umax, vmin, m->vmin, vmax, m->vmax);
        return;
    }
    if (!(std::max(m->umax - m->umin, m->vmax - m->vmin) > 0)) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_ZERO_EXTENT, TVW_ERR_DATA, "      error bounding box: zero extent\n");
        return;
    }
    set_frame(m, w->env.Ng);
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvtms_vertex &v = m->vx[i];
        v.x = std::trunc((v.x - m->umin) * m->scale + KVTMS_FRAME_OFFSET);
        v.y = std::trunc((v.y - m->vmin) * m->scale + KVTMS_FRAME_OFFSET);
    }
    if (w->env.box == 1) {
        cut_box_edges(m, nodes);
    } else if (nodes >= 3) {
        for (int32_t k = 1; k <= m->ne; ++k) {
            const kvtms_edge &e = m->ee[k];
            m->vx[e.mid].stamp = -1;
            if (nodes >= 5) m->vx[e.q1].stamp = m->vx[e.q3].stamp = -1;
        }
    }

    // Boundary metrics: the caller's count and component count.
    if (m->boundary_metric_count < m->nv) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_METRIC_COUNT, TVW_ERR_DATA, "      file %s --> %d < %d !!\n", w->fname,
                      m->boundary_metric_count, m->nv);
        return;
    }
    if (m->boundary_metric_count > m->nv)
        tvw_sendf(w, 0, "      warning file %s --> %d > %d !\n", w->fname, m->boundary_metric_count, m->nv);
    const int32_t comps = m->boundary_metric_components;
    m->aniso = (comps >= 2 || (comps == 1 && w->env.metric_flag == 1)) ? 1 : 0;
    if (w->env.verb >= VERB_DETAIL)
        tvw_send(w, 0, m->aniso ? "      anisotropic specifications\n" : "      isotropic specifications\n");
    if (m->aniso) anisotropic_metrics(m);
    else if (isotropic_metrics(w) != 0) return;
    if (w->env.box != 1 && nodes >= 3) {
        for (int32_t k = 1; k <= m->ne; ++k) {
            const kvtms_edge &e = m->ee[k];
            interpolate_node(w, &m->vx[e.mid], m->vx[e.a], m->vx[e.b]);
            if (nodes >= 5) {
                interpolate_node(w, &m->vx[e.q1], m->vx[e.a], m->vx[e.mid]);
                interpolate_node(w, &m->vx[e.q3], m->vx[e.mid], m->vx[e.b]);
            }
        }
    }
    if (w->env.box != 1 && m->adapt_it != 0 && (w->env.file_interpol != 0 || w->env.bg != 0) && m->insert_on != 0)
        tvw_set_error(w, KVTMS_SOURCE, LINE_NOT_AVAILABLE, TVW_ERR_DATA,
                      "      background mesh is not available in this version\n");
}

void kvtms_restore_coordinates(tvw *w)
{
    kvtms_msh *m = w->msh;
    for (int32_t i = 1; i <= m->nv; ++i) {
        kvtms_vertex &v = m->vx[i];
        if (i <= m->nbv) {
            v.x = m->bound[2 * i - 1];
            v.y = m->bound[2 * i];
        } else {
            v.x = (v.x - KVTMS_FRAME_OFFSET) / m->scale + m->umin;
            v.y = (v.y - KVTMS_FRAME_OFFSET) / m->scale + m->vmin;
        }
    }
}

namespace {

void ordinary_sequence(tvw *w, const kvtms_stage_table &s)
{
    kvtms_msh *m = w->msh;
    if (w->env.optim == 1 && !run_stage(w, s.empty_mesh_optimization, "the empty mesh optimization")) return;
    if (m->insert_on != 0) {
        const bool frontal = w->env.frontal != 0;
        if (!run_stage(w, frontal ? s.field_points_insertion_advancing_front : s.field_points_insertion_v1,
                       "the field points insertion"))
            return;
        if (w->err.status == TVW_ERR_MEMORY && w->automatic_memory) return;
        if (w->env.optim == 1) {
            if (w->use_fp3) {
                if (!run_stage(w, s.field_points_insertion_optimization, "the field points optimization")) return;
                if (failed(w)) return;
            }
            if (!(w->intermediate_pass == 1 && w->tvsenv.hgeo_flag < 10) &&
                !run_stage(w, s.p1_mesh_optimization, "the P1 mesh optimization"))
                return;
        }
    }
    if (w->env.element[0] == 'p' && w->env.element[1] == '2') {
        const int32_t before = w->err.status;
        if (!run_stage(w, s.p2_mesh_generation, "the P2 mesh generation")) return;
        const bool generated = w->err.status == before;
        if (w->env.optim == 1 && generated && before == TVW_OK &&
            !run_stage(w, s.p2_mesh_optimization, "the P2 mesh optimization"))
            return;
    }
    // The compaction runs with the codes of the stages before it left in the
    // record; a missing stage replaces them.
    const tvw_error kept = w->err;
    tvw_clear_error(w);
    if (!run_stage(w, s.compression, "the compression") || failed(w)) return;
    if (!run_stage(w, s.renumbering, "the renumbering") || failed(w)) return;
    if (file_mode(w) && !run_stage(w, s.data_writing, "the data writing")) return;
    if (failed(w)) return;
    w->err = kept;
    if (failed(w)) return;
    if (!run_stage(w, s.h_variation, "the size variation") || failed(w)) return;
    if (w->env.front_file == 1 && !run_stage(w, s.front_file, "the front file")) return;
    if (!run_stage(w, s.interpolation, "the interpolation") || failed(w)) return;
    run_stage(w, s.mesh_history, "the mesh history");
}

}  // namespace

void kvtms_mesh(tvw *w)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    const kvtms_stage_table &s = m->stages ? *m->stages : DEFAULT_STAGES;
    if (w->process_mode == 0 && s.boundary_dump) s.boundary_dump(w);
    kvtms_initialization(w);
    if (!failed(w)) kvtms_data_reading(w);
    if (!failed(w)) kvtms_boundary_points_insertion(w);
    if (!failed(w)) kvtms_boundary_edges_insertion(w);
    if (!failed(w)) kvtms_domain_identification(w);
    if (!failed(w)) {
        if (w->env.medial_axis == 1) {
            if (run_stage(w, s.compression, "the compression") && !failed(w) &&
                run_stage(w, s.renumbering, "the renumbering") && !failed(w))
                run_stage(w, s.write_medial_axis, "the medial axis writer");
        } else if (w->env.medial_axis == 0 && w->env.box == 0) {
            ordinary_sequence(w, s);
        } else if (w->env.box == 1) {
            run_stage(w, s.merge_box_mesh, "the box merge");
        }
    }
    if (file_mode(w)) {
        if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< FINALIZATION >>>>>>>>>>\n");
        kvtms_free_arrays(w);
        kvtms_free_input(w);
        return;
    }
    if (!failed(w)) kvtms_restore_coordinates(w);
    norvane_free(m->bbounds);
    m->bbounds = nullptr;
}
