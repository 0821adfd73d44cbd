// The triangle mesher's run: initialisation, data reading (memory mode) and
// the stage sequence.
#include <cmath>
#include <cstring>

#include "common/clock.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_optimize.h"
#include "domainmesh/kvtms_result.h"
#include "norvane/alloc.h"

namespace {

constexpr int LINE_STAGE_MISSING = 414;
constexpr int32_t VERB_BANNER = 30;
constexpr int32_t SEGMENT_LIMIT = 10;
constexpr int32_t FILE_MODE = 1;

// The stages this library provides, one line each, grouped by the folder
// files that build them.
kvtms_stage_table default_stages()
{
    // Value-initialised, so a stage that gets no assignment stays null and run_stage reports it as
    // unavailable instead of calling it.
    kvtms_stage_table s{};
    // field points
    s.field_points_insertion_advancing_front = kvtms_field_points_insertion_advancing_front;
    s.field_points_insertion_v1 = kvtms_field_points_insertion_v1;
    // optimisation
    s.empty_mesh_optimization = kvtms_empty_mesh_optimization;
    s.field_points_insertion_optimization = kvtms_field_points_insertion_optimization;
    s.p1_mesh_optimization = kvtms_p1_mesh_optimization;
    // quadratic elements and result
    s.p2_mesh_generation = kvtms_p2_mesh_generation;
    s.p2_mesh_optimization = kvtms_p2_mesh_optimization;
    s.compression = kvtms_compression;
    s.renumbering = kvtms_renumbering;
    s.data_writing = kvtms_data_writing;
    s.h_variation = kvtms_h_variation;
    s.front_file = kvtms_write_front;
    s.interpolation = INTERPOLATION;
    s.mesh_history = kvtms_mesh_history;
    s.write_medial_axis = kvtms_write_data;
    s.boundary_dump = kvtms_dump_uv_boundary;
    s.merge_box_mesh = kvtms_merge_box_mesh;
    return s;
}

const kvtms_stage_table DEFAULT_STAGES = default_stages();

// In file mode kvtms_initialization allocates the arrays and kvtms_mesh frees them at its end. In
// memory mode the arrays stay in place after the run, with the coordinates restored.
bool file_mode(const tvw *w) { return w->env.communication == FILE_MODE; }

void stage_not_available(tvw *w, const char *name)
{
    tvw_set_error(w, KVTMS_SOURCE, LINE_STAGE_MISSING, TVW_ERR_DATA, "      %s is not available in this version\n", name);
}

// True means that the stage was called, not that it succeeded; callers test failed(w) themselves
// where a stage's own error must stop them.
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
        // The fixed seed makes random draws, such as the edge order in kvtms_background_walk,
        // repeat from one file-mode run to the next.
        nv_rand_seed(&w->rng, 1);
    }
    m->nt = 0;
    m->sxr_top = 0;
    if (m->sxr) m->sxr[0] = 0;
    // Triangles count from 1. Entry 0 stands for "no neighbour" and is kept dead, with mark -1 and
    // negative lengths.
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
    m->recovery_swaps = 0;
    for (int k = 0; k < 3; ++k) m->bg_walk_stats[k] = m->bg_cross_stats[k] = m->piece_stats[k] = m->seg_stats[k] = 0;
    m->segment_limit = SEGMENT_LIMIT;
    m->time_total = 0.0;
    for (double &t : m->time_stage) t = 0.0;
    if (m->gl) std::memset(m->gl, 0, static_cast<size_t>(m->grid_cap) * sizeof(int32_t));
    // Zero ends a cell's vertex list in kvtms_check_point_proximity, so clearing the heads empties
    // the grid whatever it held before.
    if (m->gln) std::memset(m->gln, 0, static_cast<size_t>(m->grid_cap) * sizeof(int32_t));
    // Kept squared so that length tests such as those of split_pass need no square root.
    m->edgelengthmax2 = w->env.edgelengthmax * w->env.edgelengthmax;
    m->edgesizemax2 = w->env.edgesizemax * w->env.edgesizemax;
    // Row r is the order 0, 1, 2 rotated by r, so row 1 is 1, 2, 0. kvtms_background_walk picks
    // one of the rows at random.
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) m->rotation[r][k] = (r + k) % 3;
    // For two different local indices i and j, third[i + j] is the remaining one: 0 + 2 gives 1,
    // and 1 + 2 gives 0.
    m->third[0] = 0;
    m->third[1] = 2;
    m->third[2] = 1;
    m->third[3] = 0;
    // The two extra entries let cyclic[i + 1] and cyclic[i + 2] wrap around without a modulo.
    const int32_t cyclic[5] = {0, 1, 2, 0, 1};
    std::memcpy(m->cyclic, cyclic, sizeof(cyclic));
    m->xyz_valid = 0;
}

// Boundary vertices take their exact input values from `bound`, where vertex i has entries 2i - 1
// and 2i. The others undo the internal offset, scale and shift, so a second call would transform
// them again.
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
        // With automatic memory a memory error ends the sequence at once, before the compaction;
        // other codes do not stop it here.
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
        // An older code may still be in the record, so generation counts as successful when the
        // status has not changed. The P2 optimisation also needs that older status to be clean.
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
    // With the record cleared, the failed(w) tests below react to the compaction and the writer,
    // not to what came before.
    tvw_clear_error(w);
    if (!run_stage(w, s.compression, "the compression") || failed(w)) return;
    if (!run_stage(w, s.renumbering, "the renumbering") || failed(w)) return;
    if (file_mode(w) && !run_stage(w, s.data_writing, "the data writing")) return;
    if (failed(w)) return;
    // The earlier error comes back once the mesh is compacted, and then ends the run before the
    // size variation.
    w->err = kept;
    if (failed(w)) return;
    if (!run_stage(w, s.h_variation, "the size variation") || failed(w)) return;
    if (w->env.front_file == 1 && !run_stage(w, s.front_file, "the front file")) return;
    if (!run_stage(w, s.interpolation, "the interpolation") || failed(w)) return;
    run_stage(w, s.mesh_history, "the mesh history");
}

// The field-point stages drop the edge size bound of a run without surface
// sizes; the setting itself is the caller's and is given back after the run.
struct edge_size_bound_kept {
    tvw *w;
    double value;
    explicit edge_size_bound_kept(tvw *workspace) : w(workspace), value(workspace->env.edgesizemax) {}
    // Being a destructor, this also runs on the early return of file mode.
    ~edge_size_bound_kept() { w->env.edgesizemax = value; }
};

}  // namespace

void kvtms_mesh(tvw *w)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    const edge_size_bound_kept kept(w);
    const kvtms_stage_table &s = m->stages ? *m->stages : DEFAULT_STAGES;
    // The dump is optional: a null entry is skipped without an error, unlike in run_stage.
    if (w->process_mode == 0 && s.boundary_dump) s.boundary_dump(w);
    kvtms_initialization(w);
    // Each step needs the result of the one before, so the first error skips the rest and leads
    // straight to the clean-up below.
    if (!failed(w)) kvtms_data_reading(w);
    if (!failed(w)) kvtms_boundary_points_insertion(w);
    if (!failed(w)) kvtms_boundary_edges_insertion(w);
    if (!failed(w)) kvtms_domain_identification(w);
    if (!failed(w)) {
        // medial_axis 1 wins over the box setting and only compacts and writes. The ordinary
        // sequence needs both settings at 0; the box merge is reached when box is 1.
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
    // Reached after errors too, so the arrays are released whatever the outcome. The coordinates
    // are not restored here because the vertices are gone.
    if (file_mode(w)) {
        if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< FINALIZATION >>>>>>>>>>\n");
        kvtms_free_arrays(w);
        kvtms_free_input(w);
        return;
    }
    if (!failed(w)) kvtms_restore_coordinates(w);
    norvane_free(m->bbounds);
    // Cleared so that a later run on the same workspace cannot free the old block again.
    m->bbounds = nullptr;
}
