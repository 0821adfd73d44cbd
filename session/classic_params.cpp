// The names that set single settings of the classic mesher: a setting of
// `tvsenv` of the same name, or one of the relative size fields kept after
// it.  They steer the classic path and the deprecated size management;
// norvane_tarnel_get_param does not know them and asks the pre-processor.
#include <cstring>

#include "session/params_internal.h"

namespace {

constexpr tarnel_param_syntax I = tarnel_param_syntax::integer;

// "use_fp3": any non-zero value stores 1; an unreadable value stores 0 and
// is refused.
int set_use_fp3(norvane_tarnel_session *session, const char *value)
{
    int32_t number = 0;
    const bool ok = param_read_integer(value, &number);
    session->workspace->use_fp3 = (ok && number != 0) ? 1 : 0;
    return ok ? NORVANE_STATUS_OK : NORVANE_STATUS_ERROR;
}

}  // namespace

const tarnel_param_rule tarnel_classic_param_rules[] = {
    tarnel_int_rule("frontal", I, TARNEL_TVS_INT(frontal)),
    tarnel_int_rule("CheckAdjacentEdges", I, TARNEL_TVS_INT(CheckAdjacentEdges)),
    tarnel_int_rule("CheckCloseEdges", I, TARNEL_TVS_INT(CheckCloseEdges)),
    tarnel_int_rule("CheckWellDefined", I, TARNEL_TVS_INT(CheckWellDefined)),
    tarnel_int_rule("clean_boundary", I, TARNEL_TVS_INT(clean_boundary)),
    tarnel_int_rule("hinterpol_flag", I, TARNEL_TVS_INT(hinterpol_flag)),
    tarnel_int_rule("hmean_flag", I, TARNEL_TVS_INT(hmean_flag)),
    tarnel_int_rule("hgeo_flag", I, TARNEL_TVS_INT(hgeo_flag)),
    tarnel_int_rule("hphy_flag", I, TARNEL_TVS_INT(hphy_flag)),
    tarnel_int_rule("surforient", I, TARNEL_TVS_INT(surforient)),
    tarnel_int_rule("topo_points", I, TARNEL_TVS_INT(topo_points)),
    tarnel_int_rule("topo_curves", I, TARNEL_TVS_INT(topo_curves)),
    tarnel_int_rule("topo_project", I, TARNEL_TVS_INT(topo_project)),
    tarnel_int_rule("topo_collapse", I, TARNEL_TVS_INT(topo_collapse)),
    tarnel_int_rule("size_computation", I, TARNEL_TVS_INT(size_computation)),
    tarnel_real_rule("eps_collapse", TARNEL_TVS_REAL(eps_collapse)),
    tarnel_real_rule("eps_ends", TARNEL_TVS_REAL(eps_ends)),
    tarnel_real_rule("eps_pardom", TARNEL_TVS_REAL(eps_pardom)),
    tarnel_real_rule("angle_meshc", TARNEL_TVS_REAL(angle_meshc)),
    tarnel_real_rule("angle_meshs", TARNEL_TVS_REAL(angle_meshs)),
    tarnel_real_rule("hgeomax", TARNEL_TVS_REAL(hgeomax)),
    tarnel_real_rule("hgeomin", TARNEL_TVS_REAL(hgeomin)),
    tarnel_real_rule("hphymax", TARNEL_TVS_REAL(hphymax)),
    tarnel_real_rule("hphy_max", TARNEL_TVS_REAL(hphymax)),
    tarnel_real_rule("hphymin", TARNEL_TVS_REAL(hphymin)),
    tarnel_real_rule("hphy_min", TARNEL_TVS_REAL(hphymin)),
    tarnel_real_rule("hphydef", TARNEL_TVS_REAL(hphydef)),
    tarnel_real_rule("topo_eps1", TARNEL_TVS_REAL(topo_eps1)),
    tarnel_real_rule("topo_eps2", TARNEL_TVS_REAL(topo_eps2)),
    tarnel_real_rule("LSS", TARNEL_TVS_REAL(LSS)),
    tarnel_real_rule("hgeomax_r", TARNEL_TVS_REAL(hgeomax_r)),
    tarnel_real_rule("hgeomin_r", TARNEL_TVS_REAL(hgeomin_r)),
    tarnel_real_rule("hphymin_r", TARNEL_TVS_REAL(hphymin_r)),
    tarnel_real_rule("hphydef_r", TARNEL_TVS_REAL(hphydef_r)),
    // The absolute and relative chordal error of the classic sizes.
    tarnel_real_rule("eps_mesh", TARNEL_TVS_REAL(chordal_error)),
    tarnel_real_rule("eps_mesh_r", TARNEL_TVS_REAL(chordal_error_r)),
    tarnel_special_rule("use_fp3", set_use_fp3),
};

const size_t tarnel_classic_param_rule_count = sizeof(tarnel_classic_param_rules) / sizeof(tarnel_classic_param_rules[0]);

bool tarnel_is_classic_size_name(const char *name)
{
    for (const char *size_name : {"hphy_flag", "hgeo_flag", "hphymin", "hphymax", "hgeomin", "hgeomax"})
        if (std::strcmp(name, size_name) == 0) return true;
    return false;
}
