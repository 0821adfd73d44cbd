/*
 * Prints how the topology counts of small CAD models change as the velkor passes run over them;
 * the code here compares nothing with expected values. Each test builds one model and gives it to
 * `run`, which prepares it, prints the counts, and prints them again after each pass. The passes
 * work on the fixture's one model in place, so every printed row shows the state left by the
 * passes before it, and their order matters.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include "cadprep/velkor_classes.h"
#include "cadprep/velkor_xyz.h"
#include "support/xyz_fixture.h"
#include "support/xyz_models.h"
namespace {
using nvtest::xyz_topology_test;
void show(const char *what, const nvtest::topology_counts &c)
{
    std::printf("%-30s free %d man %d nonman %d points %d removed %d live %d\n", what, c.free_curves, c.manifold_curves,
                c.nonmanifold_curves, c.point_classes, c.removed_faces, c.live_records);
}
struct scratch : xyz_topology_test {
    void run(const char *name, norvane_cad *cad, bool input = false, bool fix = true)
    {
        preparation p;
        p.input_topology = input;
        // Nothing is printed for a model that could not be prepared.
        if (!prepare(cad, p)) return;
        show(name, counts());
        int st = velkor_process_xyz_topology(model);
        show("  xyz", counts());
        if (fix) {
            // The two results are merged bit by bit, so the printed status is 0 only if both
            // passes gave 0, and otherwise need not be the code of either one.
            st |= velkor_process_topology(model, 1, 0);
            show("  topo", counts());
        }
        std::printf("  status %d 8003: %d dup %d\n", st, messages_with_code(8003), model->stats.duplicate_faces_removed);
    }
};
TEST_F(scratch, a) { run("separate_box", nvtest::make_separate_box(context)); }
TEST_F(scratch, b) { run("t_junction 0", nvtest::make_t_junction(context, 0, false)); }
TEST_F(scratch, c) { run("t_junction 0 below", nvtest::make_t_junction(context, 0, true), true); }
TEST_F(scratch, d) { run("t_junction 0.5", nvtest::make_t_junction(context, 0.5, false)); }
TEST_F(scratch, e) { run("t_junction 2", nvtest::make_t_junction(context, 2, false)); }
TEST_F(scratch, f) { run("bowed", nvtest::make_bowed_pair(context, false), true); }
TEST_F(scratch, g) { run("lens", nvtest::make_bowed_pair(context, true), true); }
TEST_F(scratch, h) { run("box twin", nvtest::make_box_with_twin_face(context)); }
TEST_F(scratch, i) { run("cyl twin", nvtest::make_twin_cylinder_patches(context)); }
TEST_F(scratch, j) { run("fin", nvtest::make_box_with_fin(context)); }
TEST_F(scratch, k) { run("seam", nvtest::make_split_seam_cylinder(context)); }
TEST_F(scratch, l) { run("slot", nvtest::make_slot_square(context)); }
TEST_F(scratch, m) { run("wires", nvtest::make_square_with_wires(context)); 
  // These two passes start from the model as `run` left it, after both of its own passes, so the
  // row printed here compares with the "topo" row.
  velkor_wire_xyz_topology_by_proximity(model); velkor_wire_xyz_topology_by_projection(model); show("  wires", counts());
  for (int i=0;i<model->wire_count;++i) std::printf("  wire %d flags %x\n", i, velkor_model_wire(model,i)->flags);}
TEST_F(scratch, n) { run("grid 32", nvtest::make_unsewn_square_grid(context, 32)); }
TEST_F(scratch, o) { run("cut 3", nvtest::make_cut_square_pair(context, 3), true); }
TEST_F(scratch, p) { run("cut 2", nvtest::make_cut_square_pair(context, 2), true); }
TEST_F(scratch, q) { run("bump", nvtest::make_bump_over_square(context), true); }
TEST_F(scratch, r) { run("micro", nvtest::make_micro_arc_sector(context)); }
}
