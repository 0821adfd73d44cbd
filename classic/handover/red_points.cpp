// Red point removal from the hand-over record.
#include "classic/handover/red_points.h"

namespace {
const char *const source_file = "tavor_r";
}

void remove_redpts(tvw *w, lumora *)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t i = 1; i <= g.nti; ++i)
        for (int32_t k = 1; k <= g.TI[i].count; ++k)
            if (g.TI[i].pcsori && g.TI[i].pcsori[k] == 4) {
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                              "remove_redpts: the red point removal is not available in this version\n");
                return;
            }
}
