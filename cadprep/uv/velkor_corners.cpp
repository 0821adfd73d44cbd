// The corners of the surface range in the closing of a face: whether each
// corner is wanted (from the loop directions at the extreme points of the side
// lists of an oriented face, or from the distance of the loops to the sides
// of one that is not), its insertion into the side lists, and, after the
// closing passes, the join of its two points or the removal of the edges left
// hanging at it.  Also the widening of a face's boxes to its surface range.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cadprep/uv/velkor_closing.h"
#include "cadprep/uv/velkor_closing_internal.h"
#include "cadprep/uv/velkor_periods.h"
#include "cadprep/uv/velkor_uv_internal.h"

using namespace velkor_uv;

namespace {

// The widening samples the surface on 5 x 5 points.
constexpr int kWideningSamples = 5;

}  // namespace

namespace velkor_closing {

namespace {

// Loops staying farther than this share of the range from a side need its
// corners.
constexpr double kCornerNeedShare = 0.01;

// The records of a list usable for the corner tests on side s: those with a
// class there holding no internal point.
const closing_record *usable(const closing_state &st, int direction, int s, bool last)
{
    const closing_list &list = st.list[direction];
    for (int32_t n = 0; n < list.count; ++n) {
        const closing_record &r = list.records[last ? list.count - 1 - n : n];
        if (has_class(r, s) && !velkor_uv_point_class_has_internal_point(st.face, r.class_id[s])) return &r;
    }
    return nullptr;
}

struct agreement {
    int32_t result;
    int32_t curve;
};

agreement test(const closing_state &st, int direction, int s, bool last, double du, double dv, double sign)
{
    const closing_record *r = usable(st, direction, s, last);
    if (!r) return {1, 0};
    const double dir[2] = {du, dv};
    agreement a{0, 0};
    a.result = velkor_uv_point_class_loop_agreement(st.face, r->class_id[s], dir, &a.curve, sign);
    return a;
}

int32_t corner_value(const agreement &along_u, const agreement &along_v)
{
    return velkor_closing::corner_value(along_u.result, along_u.curve, along_v.result, along_v.curve);
}

void analyse_oriented(closing_state *state, int32_t *cu, int32_t *cv)
{
    closing_state &st = *state;
    const agreement a0 = test(st, 0, 0, false, 0, 1, 1), a1 = test(st, 0, 0, true, 0, -1, -1);
    const agreement b0 = test(st, 1, 0, false, 1, 0, -1), b1 = test(st, 1, 0, true, -1, 0, 1);
    const agreement c0 = test(st, 0, 1, false, 0, 1, -1), c1 = test(st, 0, 1, true, 0, -1, 1);
    const agreement d0 = test(st, 1, 1, false, 1, 0, 1), d1 = test(st, 1, 1, true, -1, 0, -1);
    int32_t (&c)[2][2] = st.corner_value;
    c[0][0] = corner_value(a0, b0);
    c[0][1] = corner_value(a1, d0);
    c[1][0] = corner_value(c0, b1);
    c[1][1] = corner_value(c1, d1);
    const bool any3 = c[0][0] == 3 || c[0][1] == 3 || c[1][0] == 3 || c[1][1] == 3;
    const bool all2 = c[0][0] == 2 && c[0][1] == 2 && c[1][0] == 2 && c[1][1] == 2;
    const bool accepted = (st.face->flags & VELKOR_FACE_CLOCKWISE) || any3 || all2;
    if (velkor_verbose(st.session, kDetail))
        velkor_info(st.session,
                    " deo : u(%i->%i)(%i->%i) || (%i->%i)(%i->%i) \n       v(%i->%i)(%i->%i) || (%i->%i)(%i->%i) : \n"
                    "       %i  %i \n       %i  %i \n",
                    a0.result, a1.result, c0.result, c1.result, a0.curve, a1.curve, c0.curve, c1.curve, b0.result,
                    b1.result, d0.result, d1.result, b0.curve, b1.curve, d0.curve, d1.curve, c[0][1], c[1][1], c[0][0],
                    c[1][0]);
    const bool any = c[0][0] || c[0][1] || c[1][0] || c[1][1];
    if (!(accepted && any)) {
        c[0][0] = c[0][1] = c[1][0] = c[1][1] = 0;
        const bool u_free = a0.result == 0 && a1.result == 0 && c0.result == 0 && c1.result == 0;
        const bool v_free = b0.result == 0 && b1.result == 0 && d0.result == 0 && d1.result == 0;
        if (u_free) {
            *cu = 1;
            *cv = v_free ? 1 : 0;
        } else if (v_free) {
            *cu = 0;
            *cv = 1;
        }
    }
    int32_t (&x)[2][2] = st.excluded;
    const bool trace = velkor_verbose(st.session, kTrace);
    if (trace) velkor_info(st.session, " cle : %i %i %i %i\n", x[0][0], x[0][1], x[1][0], x[1][1]);
    // A side of a direction that is not periodic is left out of the closing
    // when the loop neither arrives nor leaves along it at either end.
    auto exclude = [&](int direction, int side, bool free, int32_t closing, const char *name) {
        if (st.period[direction] != 0.0 || !free) return;
        x[direction][side] = 1;
        if (trace) velkor_info(st.session, " excluding(%i) %s from closure \n", closing, name);
    };
    exclude(1, 0, a0.result == 0 && c0.result == 0, *cv, "vmin");
    exclude(1, 1, a1.result == 0 && c1.result == 0, *cv, "vmax");
    exclude(0, 0, b0.result == 0 && d0.result == 0, *cu, "umin");
    exclude(0, 1, b1.result == 0 && d1.result == 0, *cu, "umax");
    if (trace) velkor_info(st.session, " cleae : %i %i %i %i\n", x[0][0], x[0][1], x[1][0], x[1][1]);
}

void need_unoriented(closing_state *state)
{
    closing_state &st = *state;
    const velkor_face *face = st.face;
    const double eu = kCornerNeedShare * std::fabs(face->srange_umax - face->srange_umin);
    const double ev = kCornerNeedShare * std::fabs(face->srange_vmax - face->srange_vmin);
    int32_t (&c)[2][2] = st.corner_value;
    if (face->srange_umin + eu < face->uv_min[0]) c[0][0] = c[0][1] = 1;
    if (face->srange_vmin + ev < face->uv_min[1]) c[0][0] = c[1][0] = 1;
    if (face->srange_umax - eu > face->uv_max[0]) c[1][0] = c[1][1] = 1;
    if (face->srange_vmax - ev > face->uv_max[1]) c[0][1] = c[1][1] = 1;
    if (velkor_verbose(st.session, kDetail))
        velkor_info(st.session, " deno :  \n %i  %i \n %i  %i \n", c[0][1], c[1][1], c[0][0], c[1][0]);
}

// The record of a corner in a list: the first or the last one, or null.
closing_record *corner_record(closing_list &list, bool last)
{
    if (list.count == 0) return nullptr;
    return &list.records[last ? list.count - 1 : 0];
}

bool lies_on(const closing_state &st, const closing_record *r, int side, uint32_t mark)
{
    if (!r || !has_class(*r, side)) return false;
    const velkor_uv_point_class *c = velkor_uv_point_class_of(st.face, r->class_id[side]);
    return c && (c->flags & mark);
}

bool holds_internal_point(const closing_state &st, const closing_record *r, int side)
{
    return r && has_class(*r, side) && velkor_uv_point_class_has_internal_point(st.face, r->class_id[side]);
}

// The record for one corner in the list of `direction` (its side `side`):
// the extreme record reused when its other side lies on the corner's line
// (`mark`) or when a corner handled before shares it, else a new one.
closing_record *place_corner(closing_state &st, int direction, int side, bool last, uint32_t mark, bool shared,
                             const char *ouch)
{
    closing_list &list = st.list[direction];
    closing_record *r = corner_record(list, last);
    if (r && (lies_on(st, r, 1 - side, mark) || shared)) {
        if (has_class(*r, side) && velkor_verbose(st.session, kTrace)) velkor_info(st.session, "%s", ouch);
        return r;
    }
    return last ? append(&list) : insert_front(&list);
}

const char *const kCornerName[2][2] = {{"umin,vmin", "umin,vmax"}, {"umax,vmin", "umax,vmax"}};

}  // namespace

int32_t corner_value(int32_t u_result, int32_t u_curve, int32_t v_result, int32_t v_curve)
{
    static const int32_t kTable[3][3] = {{0, 0, 0}, {0, 2, 3}, {0, 3, 1}};
    if (u_result < 0 || u_result > 2 || v_result < 0 || v_result > 2) return 0;
    const int32_t value = kTable[u_result][v_result];
    if (value != 1) return value;
    return u_curve != 0 && u_curve == v_curve ? 0 : 3;
}

int analyse_corners(closing_state *state, int32_t *cu, int32_t *cv)
{
    if (*cu == 0 || *cv == 0) return 0;
    if (state->face->flags & VELKOR_FACE_ORIENTATION_KNOWN) analyse_oriented(state, cu, cv);
    else need_unoriented(state);
    return 0;
}

int insert_corners(closing_state *state)
{
    closing_state &st = *state;
    if (reserve(&st.list[0], 4) != 0 || reserve(&st.list[1], 4) != 0) return kNoMemory;
    int32_t (&c)[2][2] = st.corner_value;
    static const int kOrder[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto &corner : kOrder) {
        const int ui = corner[0], vi = corner[1];
        if (c[ui][vi] == 0) continue;
        // In U (keyed by v) the corner is the first or last record, on side
        // ui; in V (keyed by u) the first or last, on side vi.
        closing_record *in_u = corner_record(st.list[0], vi == 1), *in_v = corner_record(st.list[1], ui == 1);
        if (in_u && in_v && holds_internal_point(st, in_u, ui) && holds_internal_point(st, in_v, vi)) {
            c[ui][vi] = 0;
            if (velkor_verbose(st.session, kTrace))
                velkor_info(st.session, "Cancelling corner insertion on (%s)\n", kCornerName[ui][vi]);
        } else {
            char ouch[16];
            std::snprintf(ouch, sizeof ouch, "ouchu%i%i\n", ui, vi);
            // c10 shares U's first record with c00, c11 U's last with c01.
            const bool u_shared = ui == 1 && c[0][vi] != 0;
            in_u = place_corner(st, 0, ui, vi == 1, vi == 0 ? VELKOR_UV_SIDE_VMIN : VELKOR_UV_SIDE_VMAX, u_shared, ouch);
            std::snprintf(ouch, sizeof ouch, "ouchv%i%i\n", ui, vi);
            // c01 shares V's first record with c00, c11 V's last with c10.
            const bool v_shared = vi == 1 && c[ui][0] != 0;
            in_v = place_corner(st, 1, vi, ui == 1, ui == 0 ? VELKOR_UV_SIDE_UMIN : VELKOR_UV_SIDE_UMAX, v_shared, ouch);
            if (!in_u || !in_v) return kNoMemory;
        }
        for (closing_record *r : {in_u, in_v}) {
            const int side = r == in_u ? ui : vi;
            r->point[side] = st.corner[ui][vi];
            r->corner[side] = 1;
        }
    }
    if (velkor_verbose(st.session, kTrace)) velkor_info(st.session, "cld\n");
    if (c[0][0] && c[0][1] && c[1][0] && c[1][1]) velkor_face_widen_to_surface_range(st.face);
    return 0;
}

int finish_corners(closing_state *state)
{
    closing_state &st = *state;
    static const int kOrder[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto &corner : kOrder) {
        const int ui = corner[0], vi = corner[1];
        if (st.corner_value[ui][vi] == 0) continue;
        closing_record *in_u = corner_record(st.list[0], vi == 1), *in_v = corner_record(st.list[1], ui == 1);
        if (in_u && in_v && has_class(*in_u, ui) && has_class(*in_v, vi)) {
            if (merged(velkor_merge_uv_point_classes(st.face, in_u->class_id[ui], in_v->class_id[vi])) != 0)
                return kNoMemory;
            continue;
        }
        const bool trace = velkor_verbose(st.session, kTrace);
        if (trace) velkor_info(st.session, "war%i%i\n", ui, vi);
        for (closing_record *r : {in_u, in_v}) {
            const int side = r == in_u ? ui : vi;
            if (!r || !has_class(*r, side) || !r->corner[side]) continue;
            if (trace) velkor_info(st.session, "warCOR%i%i\n", ui, vi);
            velkor_uv_point_class_remove_edges(st.face, r->class_id[side]);
        }
    }
    return 0;
}

}  // namespace velkor_closing

int velkor_face_widen_to_surface_range(velkor_face *face)
{
    face->uv_min[0] = std::min(face->uv_min[0], face->srange_umin);
    face->uv_min[1] = std::min(face->uv_min[1], face->srange_vmin);
    face->uv_max[0] = std::max(face->uv_max[0], face->srange_umax);
    face->uv_max[1] = std::max(face->uv_max[1], face->srange_vmax);
    const double du = face->uv_max[0] - face->uv_min[0], dv = face->uv_max[1] - face->uv_min[1];
    face->uv_extent[0] = du;
    face->uv_extent[1] = dv;
    face->uv_size = std::sqrt(du * du + dv * dv);
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    int32_t samples = 0;
    constexpr double kStep = 1.0 / (kWideningSamples - 1);
    for (int i = 0; i < kWideningSamples; ++i)
        for (int j = 0; j < kWideningSamples; ++j) {
            const double uv[2] = {std::min(face->uv_min[0] + i * du * kStep, face->uv_max[0]),
                                  std::min(face->uv_min[1] + j * dv * kStep, face->uv_max[1])};
            double xyz[3];
            if (norvane_cad_face_surface(face->cad_face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
                continue;
            ++samples;
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], xyz[k]);
                hi[k] = std::max(hi[k], xyz[k]);
            }
        }
    // Without any sample the face keeps the 3D box it had.
    if (samples > 0) {
        for (int k = 0; k < 3; ++k) {
            face->box_min[k] = lo[k];
            face->box_max[k] = hi[k];
            face->extent[k] = hi[k] - lo[k];
        }
        face->xyz_size = std::sqrt(face->extent[0] * face->extent[0] + face->extent[1] * face->extent[1] +
                                   face->extent[2] * face->extent[2]);
    }
    if (velkor_verbose(face->model->session, kTrace))
        velkor_info(face->model->session, "  Updated surface min/max @%i : %i %i \n", face->number, samples,
                    kWideningSamples * kWideningSamples);
    return 0;
}
