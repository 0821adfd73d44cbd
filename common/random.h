// A small deterministic pseudo-random generator with a 15-bit range.
//
// The meshers' results depend on the sequence: it is the classic linear
// congruential generator (state = state * 214013 + 2531011, value = bits
// 16..30 of the state), values 0..NV_RAND_MAX.  Every owner (a workspace, a
// session) keeps its own state; nothing uses the C library's rand().
#ifndef NORVANE_COMMON_RANDOM_H
#define NORVANE_COMMON_RANDOM_H

#include <cstdint>

#define NV_RAND_MAX 32767

struct nv_rand {
    uint32_t state;
};

inline void nv_rand_seed(nv_rand *r, uint32_t seed) { r->state = seed; }

inline int nv_rand_next(nv_rand *r)
{
    r->state = r->state * 214013u + 2531011u;
    return static_cast<int>((r->state >> 16) & 0x7fffu);
}

#endif
