// The swap sweeps as they run without their scan: every neighbour looked up
// in the balls as the sweep reaches it, every swap tried.  The reference that
// the sweep's scans (neighbours, refusals, on any thread count) must match.
#ifndef NORVANE_TESTS_SUPPORT_MPP_REFERENCE_SWEEP_H
#define NORVANE_TESTS_SUPPORT_MPP_REFERENCE_SWEEP_H

#include <cstdint>
#include <vector>

#include "postproc/mpp_context.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_swap.h"

namespace nvtest {

inline int reference_sweeps(mpp_context *ctx, int32_t second_run)
{
    if (const int status = mpp_ensure_intersection_grid(ctx)) return status;
    for (int sweep = 1; sweep <= MPP_MAX_SWEEPS; ++sweep) {
        const uint32_t since = ctx->sweep_stamp++;
        std::vector<uint32_t> stack;
        for (int32_t i = 0; i < ctx->element_count; ++i)
            if (mpp_element_live(ctx->elements[i]) && ctx->elements[i].stamp >= since)
                stack.push_back(static_cast<uint32_t>(i + 1));
        int32_t swaps = 0;
        while (!stack.empty()) {
            const uint32_t e = stack.back();
            stack.pop_back();
            for (int32_t k = 1; k <= 3; ++k) {
                const mpp_element &el = ctx->elements[e - 1];
                if (!mpp_element_live(el) || el.vertex_count != 3) break;
                const uint32_t n = mpp_triangle_neighbour(ctx, e, k);
                if (!n || (el.stamp == ctx->sweep_stamp && ctx->elements[n - 1].stamp == ctx->sweep_stamp)) continue;
                int32_t swapped = 0;
                if (const int status = mpp_try_swap_edge(ctx, e, k, n, MPP_SWEEP_NORMAL_LIMIT, MPP_SWEEP_QUALITY_LIMIT,
                                                         MPP_SWEEP_QUALITY_RATIO, MPP_SWEEP_GAP_RATIO, second_run, 0.0,
                                                         nullptr, &swapped, second_run))
                    return status;
                if (!swapped) continue;
                ++swaps;
                stack.push_back(e);
                stack.push_back(n);
                break;
            }
        }
        if (swaps == 0) break;
    }
    return 0;
}

}  // namespace nvtest

#endif
