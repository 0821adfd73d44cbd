// The search pattern of the regularised derivatives: rings k = 1..10 of
// eight directions at steps of 1 per cent of the uv extent, in the order
// (+du, 0), (-du, 0), (0, +dv), (0, -dv), (-du, -dv), (-du, +dv), (+du, -dv),
// (+du, +dv).  A direction whose candidate leaves the uv box is dropped for
// the rest of the search; after a ring without success the search goes on
// only when the last direction was evaluated in that ring.
#ifndef NORVANE_SIZING_NEIGHBOUR_SEARCH_H
#define NORVANE_SIZING_NEIGHBOUR_SEARCH_H

// Calls visit(candidate uv) until it returns true; true when it did.
template <class Visit>
bool neighbour_search(const double uv[2], const double uv_min[2], const double uv_max[2], const double extent[2],
                      Visit &&visit)
{
    static const int steps[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    const double du = 0.01 * extent[0], dv = 0.01 * extent[1];
    bool dropped[8] = {false, false, false, false, false, false, false, false};
    for (int ring = 1; ring <= 10; ++ring) {
        bool last_evaluated = false;
        for (int d = 0; d < 8; ++d) {
            if (dropped[d]) continue;
            const double candidate[2] = {uv[0] + ring * (steps[d][0] * du), uv[1] + ring * (steps[d][1] * dv)};
            if (candidate[0] > uv_max[0] || candidate[0] < uv_min[0] || candidate[1] > uv_max[1] ||
                candidate[1] < uv_min[1]) {
                dropped[d] = true;
                continue;
            }
            if (d == 7) last_evaluated = true;
            if (visit(candidate)) return true;
        }
        if (!last_evaluated) break;
    }
    return false;
}

#endif
