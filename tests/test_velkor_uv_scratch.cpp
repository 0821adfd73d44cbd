/*
 * Prints a tally of edge records for the first three faces of each model after the UV stage, with
 * no expectations of its own, so a changed count shows only in the output. The environment picks
 * the models and the message level.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include "cadprep/velkor_classes.h"
#include "cadprep/velkor_uv.h"
#include "support/defect_models.h"
#include "support/velkor_records.h"

struct scratch : nvtest::velkor_records_test {};

TEST_F(scratch, clean)
{
    std::vector<std::string> names = {"square_with_hole", "cylinder", "sphere", "cone", "torus"};
    for (auto &d : nvtest::uv_defect_model_table()) names.push_back(d.name);
    // ONLY replaces the whole list and goes to run_uv_stage as given, so it may name a model
    // outside the list.
    if (getenv("ONLY")) names = {getenv("ONLY")};
    for (const std::string &name : names) {
        inbox.messages.clear();
        if (getenv("V")) velkor_session_set_verbosity(session, atoi(getenv("V")));
        velkor_model *m = run_uv_stage(name);
        if (!m) { printf("%s: FAILED import %d\n", name.c_str(), import_status); continue; }
        for (int32_t f = 0; f < m->face_count && f < 3; ++f) {
            velkor_face *face = velkor_model_face(m, f);
            int closing = 0, live = 0, removed = 0, appended = 0;
            for (int32_t e = 0; e < face->edge_count; ++e) {
                velkor_edge *edge = velkor_face_edge(face, e);
                // A record with both flags counts as closing only. Removed records are counted
                // here too, so closing plus split can exceed live.
                if (edge->flags & VELKOR_EDGE_CLOSING) ++closing;
                else if (edge->flags & VELKOR_EDGE_SPLIT_PIECE) ++appended;
                if (edge->flags & VELKOR_EDGE_REMOVED) ++removed; else ++live;
            }
            printf("%s face %d: status %d flags %x valid %d records %d live %d removed %d closing %d split %d\n", name.c_str(), f + 1,
                   uv_statuses[f], face->flags, (face->flags & 2) ? 1 : 0, face->edge_count, live, removed, closing, appended);
        }
        if (getenv("V")) for (auto &msg : inbox.messages) printf("  [%d] %s", msg.code, msg.text.c_str());
    }
}
