/*
 * Reads a CAD model's periodicities back into plain vectors: each function asks for the number of
 * partners of an id, then fetches them one by one with a 1-based index.
 */
#include "support/periodicity_checks.h"

#include <gtest/gtest.h>

namespace nvtest {

std::vector<int32_t> face_partners(norvane_cad *cad, int32_t id)
{
    int32_t n = 0;
    std::vector<int32_t> out;
    // EXPECT_EQ records a failure and goes on; the ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(norvane_cad_get_face_id_periodicity_count(cad, id, &n), 0);
    for (int32_t i = 1; i <= n; ++i) {
        int32_t p = 0;
        norvane_cad_get_face_id_periodicity(cad, id, i, &p);
        out.push_back(p);
    }
    return out;
}

std::vector<std::vector<int32_t>> edge_partners(norvane_cad *cad, int32_t id)
{
    int32_t n = 0;
    std::vector<std::vector<int32_t>> out;
    EXPECT_EQ(norvane_cad_get_edge_id_periodicity_count(cad, id, &n), 0);
    for (int32_t i = 1; i <= n; ++i) {
        int32_t f = 0, pf = 0, pe = 0, o = 0;
        // The four values start at 0, so an entry the call does not write reads as zeros.
        norvane_cad_get_edge_id_periodicity(cad, id, i, &f, &pf, &pe, &o);
        out.push_back({f, pf, pe, o});
    }
    return out;
}

std::vector<std::vector<int32_t>> point_partners(norvane_cad *cad, int32_t id)
{
    int32_t n = 0;
    std::vector<std::vector<int32_t>> out;
    EXPECT_EQ(norvane_cad_get_point_id_periodicity_count(cad, id, &n), 0);
    for (int32_t i = 1; i <= n; ++i) {
        int32_t e = 0, pe = 0, pp = 0;
        norvane_cad_get_point_id_periodicity(cad, id, i, &e, &pe, &pp);
        out.push_back({e, pe, pp});
    }
    return out;
}

}  // namespace nvtest
