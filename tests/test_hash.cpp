// Chained integer hash tables, maps and value tables: numbering, chains,
// growth, removal with relocation, copies, memory failures, and randomized
// comparisons against the standard containers.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "norvane/alloc.h"
#include "support/leak_fixture.h"
#include "support/test_util.h"

namespace {

// Entries of the chain of bucket b, in chain order.
template <class T>
std::vector<int32_t> chain(const T *t, int32_t b)
{
    // Entry numbers start at 1, so 0 can serve as the end of a chain and as the head of an empty
    // bucket. The walk has no other stop: a chain that links back to itself would never end here.
    std::vector<int32_t> entries;
    for (int32_t e = t->heads[b]; e; e = t->next[e]) entries.push_back(e);
    return entries;
}

// Every entry 1..count is on exactly one chain, link 0 is 0.
template <class T>
void expect_chains_cover_entries(const T *t)
{
    // One counter per entry, indexed by the entry number itself, hence count + 1 slots with slot 0
    // left at zero.
    std::vector<int> seen(static_cast<size_t>(t->count) + 1, 0);
    for (int32_t b = 0; b < t->buckets; ++b)
        for (int32_t e : chain(t, b)) {
            // These two bounds protect the index into seen. A failed ASSERT leaves only this
            // helper, so the calling test goes on.
            ASSERT_GE(e, 1);
            ASSERT_LE(e, t->count);
            ++seen[static_cast<size_t>(e)];
        }
    // A count of 0 is an entry that was lost from the chains, a count of 2 one that is linked
    // twice. Comparing with exactly 1 catches both.
    for (int32_t e = 1; e <= t->count; ++e) EXPECT_EQ(seen[static_cast<size_t>(e)], 1) << "entry " << e;
    EXPECT_EQ(t->next[0], 0);
}


using hash_fixture = nvtest::leak_fixture;
using growth = hash_fixture;
using int_hash_test = hash_fixture;
using key_tables = hash_fixture;
using value_tables = hash_fixture;
using randomized = hash_fixture;
using memory_failure = hash_fixture;

// ---- growth ----------------------------------------------------------------

// Fills a table of the given initial capacity, one insertion past full, and
// returns the capacity it grew to.
struct growth_case {
    // Compared as text in grown_capacity; a kind that matches no branch there gives the result -1.
    const char *kind;
    int32_t initial;
    // Capacity after one growth, reached by the insertion of key number initial + 1.
    int32_t expected;
};

// Uses EXPECT rather than ASSERT throughout, since ASSERT needs a function returning void. Each
// branch inserts initial + 1 distinct keys and reads the capacity before the table is freed.
int32_t grown_capacity(const std::string &kind, int32_t initial)
{
    int32_t result = -1;
    if (kind == "int_hash" || kind == "int_map") {
        // Exactly one of h and m is created, and both share the loop below. The other stays null
        // and is still passed to its free function at the end.
        int_hash *h = kind == "int_hash" ? int_hash_new(13, initial) : nullptr;
        int_map *m = kind == "int_map" ? int_map_new(13, initial) : nullptr;
        // The bound is inclusive: keys 0 to initial are initial + 1 keys, so the last one finds
        // the table full. With initial = 0 the very first key already forces the growth.
        for (int32_t k = 0; k <= initial; ++k) {
            if (h) {
                EXPECT_EQ(int_hash_insert(h, k), k + 1);
            }
            if (m) {
                EXPECT_EQ(int_map_set(m, k, -k), k + 1);
            }
        }
        result = h ? h->capacity : m->capacity;
        hash_free(h);
        int_map_free(m);
    } else if (kind == "key_index") {
        key_index *t = key_index_new(13, initial);
        for (int32_t k = 0; k <= initial; ++k) EXPECT_EQ(key_index_insert(t, &k), k + 1);
        result = t->capacity;
        hash_free(t);
    } else if (kind == "pair_hash") {
        pair_hash *t = pair_hash_new(13, initial);
        for (int32_t k = 0; k <= initial; ++k) {
            // Both members cancel out, so each pair has the sum 0. With the bucket taken from the
            // sum, as the key table tests check, all entries land in bucket 0, and the growth has
            // to preserve one long chain.
            const int32_t pair[2] = {k, -k};
            EXPECT_EQ(pair_hash_insert(t, pair), k + 1);
        }
        result = t->capacity;
        hash_free(t);
    } else if (kind == "edge_record_hash") {
        edge_record_hash *t = edge_record_hash_new(13, initial);
        for (int32_t k = 0; k <= initial; ++k) {
            // The first two integers are the edge, here (k, k + 1), which differs for each k; the
            // other four are payload.
            const int32_t record[6] = {k, k + 1, 0, 0, 0, 0};
            EXPECT_EQ(edge_record_hash_insert(t, record), k + 1);
        }
        result = t->capacity;
        hash_free(t);
    }
    return result;
}

TEST_F(growth, follows_the_rule_of_each_kind)
{
    // The int tables fit a step of max(capacity / 3, 21): 100 gives 100 + 33 = 133, while 10 and
    // 11 get the minimum step and give 31 and 32. The key tables fit max(capacity / 17, 21): 400
    // gives 400 + 23 = 423, and 0 gives 21. Changing either rule means changing these numbers.
    const growth_case cases[] = {
        {"int_hash", 100, 133},       {"int_hash", 10, 31},          {"int_hash", 11, 32},
        {"int_map", 100, 133},        {"int_map", 10, 31},           {"key_index", 400, 423},
        {"key_index", 10, 31},        {"key_index", 0, 21},          {"pair_hash", 400, 423},
        {"pair_hash", 0, 21},         {"edge_record_hash", 400, 423}, {"edge_record_hash", 0, 21},
    };
    for (const growth_case &c : cases) EXPECT_EQ(grown_capacity(c.kind, c.initial), c.expected) << c.kind << " " << c.initial;
}

TEST_F(growth, constructors_refuse_bad_shapes)
{
    // The two families differ on capacity 0: int_hash and int_map refuse it, whereas the key
    // tables accept it and allocate on demand. A bucket count of zero or less is refused by each
    // constructor tried here, as the bucket is found by a modulo.
    EXPECT_EQ(int_hash_new(7, 0), nullptr);
    EXPECT_EQ(int_hash_new(0, 10), nullptr);
    EXPECT_EQ(int_map_new(7, 0), nullptr);
    EXPECT_EQ(int_map_new(-1, 10), nullptr);
    EXPECT_EQ(key_index_new(0, 10), nullptr);
    EXPECT_EQ(pair_hash_new(0, 0), nullptr);
    EXPECT_EQ(edge_record_hash_new(0, 0), nullptr);
    EXPECT_EQ(pair_map_new(0, 4), nullptr);
    EXPECT_EQ(triple_map_new(0), nullptr);
    EXPECT_EQ(int_value_index_new(0, 4), nullptr);

    // The default constructor takes only the bucket count, 5; the capacity of 11 is its own
    // choice.
    int_hash *h = int_hash_new_default(5);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->capacity, 11);
    EXPECT_EQ(h->buckets, 5);
    EXPECT_EQ(h->count, 0);
    hash_free(h);

    // A key table of capacity 0 has its entry arrays only after the first
    // insertion.
    key_index *k = key_index_new(5, 0);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->keys, nullptr);
    const int32_t key = 9;
    // A lookup has to answer 0 while the entry arrays are still null, so it must not read them for
    // an empty bucket.
    EXPECT_EQ(key_index_find(k, &key), 0);
    EXPECT_EQ(key_index_insert(k, &key), 1);
    EXPECT_EQ(k->capacity, 21);
    hash_free(k);
}

// ---- int_hash and int_map --------------------------------------------------

TEST_F(int_hash_test, numbers_keys_in_insertion_order_and_chains_them_in_order)
{
    // Capacity 3 for six keys: the fourth insertion grows the table, so the numbering and the
    // chains are also checked across a growth.
    int_hash *h = int_hash_new(4, 3);
    // 1, 5, -9 and 13 share bucket 1; 2 and -6 bucket 2.
    const int32_t keys[] = {1, 2, 5, -9, -6, 13};
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(int_hash_insert(h, keys[i]), i + 1);
    EXPECT_EQ(int_hash_insert(h, 5), 3);  // present: same entry, count unchanged
    EXPECT_EQ(h->count, 6);
    // The numbers rise along each chain because a new entry is appended at the tail. An insertion
    // at the head would give 6, 4, 3, 1 here.
    EXPECT_EQ(chain(h, 1), (std::vector<int32_t>{1, 3, 4, 6}));
    EXPECT_EQ(chain(h, 2), (std::vector<int32_t>{2, 5}));
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(int_hash_find(h, keys[i]), i + 1);
        // Entry e keeps its key at keys[e], so the key inserted at position i is found one slot
        // further on.
        EXPECT_EQ(h->keys[i + 1], keys[i]);
    }
    // 3 % 4 = 3 and no key falls into that bucket, so the lookup ends at once. 17 % 4 = 1 has to
    // walk all four entries of bucket 1 before it gives up.
    EXPECT_EQ(int_hash_find(h, 3), 0);
    EXPECT_EQ(int_hash_find(h, 17), 0);  // non-empty bucket, absent key
    hash_free(h);
}

// Removal keeps the entries numbered 1 to count without gaps: the last entry is renumbered into
// the freed slot. Entry numbers held by a caller are therefore not stable across a removal.
TEST_F(int_hash_test, removal_moves_the_last_entry_into_the_hole)
{
    int_hash *h = int_hash_new(3, 8);
    for (int32_t k : {10, 20, 30, 40, 50}) int_hash_insert(h, k);

    // The last entry: only the count changes.
    EXPECT_EQ(int_hash_remove(h, 50), 1);
    EXPECT_EQ(h->count, 4);
    EXPECT_EQ(int_hash_find(h, 50), 0);
    for (int32_t e = 1; e <= 4; ++e) EXPECT_EQ(int_hash_find(h, 10 * e), e);

    // An earlier entry: the former last key takes its number.
    EXPECT_EQ(int_hash_remove(h, 20), 1);
    EXPECT_EQ(h->count, 3);
    // 40 was entry 4 and becomes entry 2. It shares bucket 1 with 10 (10 % 3 = 40 % 3 = 1), so the
    // link that led from entry 1 to entry 4 must now lead to entry 2, or 40 could not be found any
    // more.
    EXPECT_EQ(int_hash_find(h, 40), 2);
    EXPECT_EQ(h->keys[2], 40);
    EXPECT_EQ(int_hash_find(h, 10), 1);
    EXPECT_EQ(int_hash_find(h, 30), 3);
    expect_chains_cover_entries(h);

    // Removing an absent key returns 0 and must not move any entry or lower the count.
    EXPECT_EQ(int_hash_remove(h, 20), 0);
    EXPECT_EQ(h->count, 3);
    // The next key takes count + 1.
    EXPECT_EQ(int_hash_insert(h, 70), 4);
    hash_free(h);
}

TEST_F(int_hash_test, removal_within_one_chain_relinks_predecessors)
{
    // Every key in one bucket: the moved entry's predecessor is found in the
    // chain just unlinked.
    int_hash *h = int_hash_new(1, 4);
    // Six keys with a single bucket form the chain 1, 2, 3, 4, 5, 6, in which entry and key are
    // equal at first. The fifth key also grows the table past its capacity of 4.
    for (int32_t k : {1, 2, 3, 4, 5, 6}) int_hash_insert(h, k);
    EXPECT_EQ(int_hash_remove(h, 5), 1);  // 6 moves to entry 5, right after 4
    EXPECT_EQ(chain(h, 0), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    // Unlinking the head leaves 2, 3, 4, 5. Entry 5 then becomes entry 1 but keeps its place at
    // the tail, giving 2, 3, 4, 1. From here on chain order and entry order differ.
    EXPECT_EQ(int_hash_remove(h, 1), 1);  // the head: 6 (entry 5) moves to entry 1
    EXPECT_EQ(h->keys[1], 6);
    EXPECT_EQ(chain(h, 0), (std::vector<int32_t>{2, 3, 4, 1}));
    EXPECT_EQ(int_hash_remove(h, 4), 1);  // 4 is entry 4 = count: the last one
    EXPECT_EQ(chain(h, 0), (std::vector<int32_t>{2, 3, 1}));
    // Key 6 is now entry 1; it has moved twice and must still be reachable through the last link
    // of the chain.
    for (int32_t k : {2, 3, 6}) EXPECT_NE(int_hash_find(h, k), 0);
    hash_free(h);
}

TEST_F(int_hash_test, extreme_keys_are_hashed_without_overflow)
{
    int_hash *h = int_hash_new(7, 4);
    // The first two keys have the same absolute value. INT32_MIN has no positive counterpart in 32
    // bits, so negating it as a signed integer would overflow. 0 and -7 both go to bucket 0.
    const int32_t keys[] = {INT32_MAX, INT32_MIN + 1, INT32_MIN, 0, -7};
    for (int32_t k : keys) EXPECT_NE(int_hash_insert(h, k), 0);
    for (int32_t k : keys) EXPECT_EQ(h->keys[int_hash_find(h, k)], k);
    // |INT32_MIN + 1| = INT32_MAX; INT32_MIN is taken as 2^31.
    EXPECT_EQ(chain(h, INT32_MAX % 7), (std::vector<int32_t>{1, 2}));
    // The modulo is computed unsigned because 2^31 does not fit into int32_t. It gives 2, while
    // INT32_MAX % 7 gives 1, so the neighbouring extremes land in different buckets.
    EXPECT_EQ(chain(h, static_cast<int32_t>(2147483648u % 7u)), (std::vector<int32_t>{3}));
    hash_free(h);
}

TEST_F(int_hash_test, clear_and_copy)
{
    int_hash *h = int_hash_new(5, 2);
    // Twenty multiples of 3, from -30 to 27. Key 3k becomes entry k + 11: k = -10 is entry 1 and k
    // = 9 is entry 20. The copy is checked by the same formula.
    for (int32_t k = -10; k < 10; ++k) int_hash_insert(h, k * 3);
    int_hash *c = int_hash_copy(h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->capacity, h->capacity);
    EXPECT_EQ(c->buckets, h->buckets);
    EXPECT_EQ(c->count, h->count);

    const int32_t capacity = h->capacity;
    int_hash_clear(h);
    EXPECT_EQ(h->count, 0);
    // Clearing drops the entries but keeps the arrays, so that the table can be refilled without
    // allocating. Numbering restarts at 1, as the insertion of 99 shows.
    EXPECT_EQ(h->capacity, capacity);
    // 3 was a key before the clear, so this would fail if a bucket head had survived it.
    EXPECT_EQ(int_hash_find(h, 3), 0);
    EXPECT_EQ(int_hash_insert(h, 99), 1);

    // The copy is untouched by the clear.
    for (int32_t k = -10; k < 10; ++k) EXPECT_EQ(int_hash_find(c, k * 3), k + 11);
    expect_chains_cover_entries(c);
    hash_free(h);
    hash_free(c);
}

TEST_F(int_hash_test, resize_keeps_entries_and_refuses_losing_them)
{
    int_hash *h = int_hash_new(5, 4);
    for (int32_t k = 0; k < 4; ++k) int_hash_insert(h, k);
    // int_hash_resize returns the capacity in force afterwards, not a status. A refused request
    // shows only in that the result differs from what was asked, as with 3 and 0 below, where 10
    // comes back.
    EXPECT_EQ(int_hash_resize(h, 50), 50);
    EXPECT_EQ(h->capacity, 50);
    EXPECT_EQ(int_hash_resize(h, 10), 10);
    EXPECT_EQ(int_hash_resize(h, 3), 10);  // below the count
    EXPECT_EQ(int_hash_resize(h, 0), 10);
    for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(int_hash_find(h, k), k + 1);
    // The links are part of what a resize moves; link 0 must still be 0 afterwards.
    EXPECT_EQ(h->next[0], 0);
    hash_free(h);
}

TEST_F(int_hash_test, int_map_set_find_increment_and_clear)
{
    // 7 and -7 are distinct keys that share bucket 1 (7 % 3 = 1), and the capacity of 2 makes the
    // third key, 100, grow the keys and the values together.
    int_map *m = int_map_new(3, 2);
    EXPECT_EQ(int_map_set(m, 7, 40), 1);
    EXPECT_EQ(int_map_set(m, -7, 41), 2);
    EXPECT_EQ(int_map_set(m, 7, 42), 1);  // overwrite
    int32_t value = -1;
    EXPECT_EQ(int_map_find(m, 7, &value), 1);
    EXPECT_EQ(value, 42);
    // Reset to a value that is not stored, so that a write by the failing lookup would show.
    value = -1;
    EXPECT_EQ(int_map_find(m, 8, &value), 0);
    EXPECT_EQ(value, -1);  // untouched

    // A new key: returns 1 and stores 1.  A key holding 4: returns 4 and
    // stores 5.  A key holding 1: returns 1 like a new one.
    EXPECT_EQ(int_map_increment(m, 100), 1);
    EXPECT_EQ(int_map_find(m, 100, &value), 3);
    EXPECT_EQ(value, 1);
    // The stored 1 becomes 2, yet the call returns 1, just as for a new key: the result is the
    // count before the increment, with a new key counted as 1. A caller cannot tell the two cases
    // apart by it. 0 stays free to report a failed allocation.
    EXPECT_EQ(int_map_increment(m, 100), 1);
    int_map_set(m, 5, 4);
    EXPECT_EQ(int_map_increment(m, 5), 4);
    int_map_find(m, 5, &value);
    EXPECT_EQ(value, 5);

    // int_hash_clear empties a map too.
    const int32_t capacity = m->capacity;
    int_hash_clear(m);
    EXPECT_EQ(m->count, 0);
    EXPECT_EQ(m->capacity, capacity);
    EXPECT_EQ(int_map_find(m, 7, &value), 0);
    EXPECT_EQ(int_map_set(m, 8, 1), 1);

    // The resize must carry the values over along with the keys, which the lookup of 8 checks
    // next.
    EXPECT_EQ(int_map_resize(m, 40), 40);
    EXPECT_EQ(int_map_find(m, 8, &value), 1);
    EXPECT_EQ(value, 1);
    int_map_free(m);
    int_map_free(nullptr);
}

// ---- key tables --------------------------------------------------------------

TEST_F(key_tables, ordered_and_unordered_pairs)
{
    pair_hash *unordered = pair_hash_new(11, 2);
    const int32_t p35[2] = {3, 5}, p53[2] = {5, 3};
    EXPECT_EQ(pair_hash_insert_unordered(unordered, p35), 1);
    // The sum of a pair does not depend on its order, so (3, 5) and (5, 3) reach the same bucket.
    // Whether they are one key is decided by the comparison, and that is where the ordered and the
    // unordered functions differ.
    EXPECT_EQ(pair_hash_insert_unordered(unordered, p53), 1);
    EXPECT_EQ(pair_hash_find_unordered(unordered, p53), 1);
    EXPECT_EQ(unordered->count, 1);
    // Entry e occupies pairs[2e] and pairs[2e + 1], so entry 1 starts at index 2 and the first two
    // integers belong to no entry.
    EXPECT_EQ(unordered->pairs[2], 3);  // stored as first inserted
    EXPECT_EQ(unordered->pairs[3], 5);

    pair_hash *ordered = pair_hash_new(11, 2);
    EXPECT_EQ(pair_hash_insert(ordered, p35), 1);
    EXPECT_EQ(pair_hash_insert(ordered, p53), 2);
    EXPECT_EQ(pair_hash_insert(ordered, p35), 1);
    EXPECT_EQ(chain(ordered, 8), (std::vector<int32_t>{1, 2}));  // |3 + 5| mod 11

    // Sums are 32-bit: (INT32_MAX, 1) wraps to INT32_MIN, hashed as 2^31;
    // (-4, 1) gives |-3|.
    const int32_t wrap[2] = {INT32_MAX, 1}, negative[2] = {-4, 1};
    // These are entries 3 and 4. 2^31 mod 11 is 2 and |-3| mod 11 is 3, so each of them is alone
    // in its bucket.
    const int32_t ew = pair_hash_insert(ordered, wrap), en = pair_hash_insert(ordered, negative);
    EXPECT_EQ(chain(ordered, static_cast<int32_t>(2147483648u % 11u)), (std::vector<int32_t>{ew}));
    EXPECT_EQ(chain(ordered, 3), (std::vector<int32_t>{en}));

    pair_hash *c = pair_hash_copy(ordered);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->count, 4);
    EXPECT_EQ(pair_hash_insert(c, p53), 2);
    // An unordered lookup works on a table filled by ordered insertions, because both use the same
    // bucket.
    EXPECT_EQ(pair_hash_find_unordered(c, wrap), ew);
    hash_free(c);
    hash_free(ordered);
    hash_free(unordered);
}

TEST_F(key_tables, key_index_numbers_keys_once)
{
    key_index *k = key_index_new(7, 4);
    const int32_t keys[] = {5, -5, 12, 5, 19, -5};
    const int32_t numbers[] = {1, 2, 3, 1, 4, 2};
    // The number belongs to the first occurrence of a key: the second 5 returns 1 again and uses
    // up no number, so 19 becomes entry 4 although it is the fifth key given.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(key_index_insert(k, &keys[i]), numbers[i]);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(key_index_find(k, &keys[i]), numbers[i]);
    EXPECT_EQ(k->count, 4);
    key_index *c = key_index_copy(k);
    ASSERT_NE(c, nullptr);
    const int32_t added = 33;
    EXPECT_EQ(key_index_insert(c, &added), 5);
    // The original must not see 33, which shows that the copy shares no array with it.
    EXPECT_EQ(key_index_find(k, &added), 0);
    hash_free(c);
    hash_free(k);
}

TEST_F(key_tables, resize_sets_capacity_then_buckets)
{
    key_index *k = key_index_new(3, 0);
    // The arguments are the bucket count, then the capacity, and 0 leaves that one as it is.
    // Unlike int_hash_resize, the key tables return a status: 0 for success, -1 for a refused
    // request.
    EXPECT_EQ(key_index_resize(k, 0, 0), 0);  // nothing asked
    EXPECT_EQ(k->keys, nullptr);
    EXPECT_EQ(key_index_set_capacity(k, 6), 0);
    EXPECT_EQ(k->capacity, 6);
    EXPECT_EQ(k->next[0], 0);
    EXPECT_EQ(key_index_resize(k, 9, 0), 0);
    EXPECT_EQ(k->buckets, 9);
    // The table is still empty, so each new bucket must start with the end mark 0; otherwise an
    // insertion would follow a stray head.
    for (int32_t b = 0; b < 9; ++b) EXPECT_EQ(k->heads[b], 0);
    for (int32_t key = 0; key < 6; ++key) EXPECT_EQ(key_index_insert(k, &key), key + 1);
    EXPECT_EQ(k->capacity, 6);
    // Six entries are stored, so a capacity of 3 is refused as a whole and the table keeps its
    // capacity of 6.
    EXPECT_EQ(key_index_set_capacity(k, 3), -1);  // would drop entries
    EXPECT_EQ(key_index_resize(k, -2, 0), -1);
    EXPECT_EQ(k->capacity, 6);
    hash_free(k);

    pair_hash *p = pair_hash_new(2, 0);
    EXPECT_EQ(pair_hash_set_capacity(p, 30), 0);
    EXPECT_EQ(pair_hash_resize(p, 4, 40), 0);
    EXPECT_EQ(p->capacity, 40);
    EXPECT_EQ(p->buckets, 4);
    hash_free(p);
}

TEST_F(key_tables, a_zeroed_edge_record_table_becomes_one_by_resize)
{
    // All fields are zero: no buckets, no capacity, null arrays. The resize has to build each
    // array from nothing, where a table from the constructor already has its buckets.
    auto *t = static_cast<edge_record_hash *>(norvane_calloc(1, sizeof(edge_record_hash)));
    ASSERT_EQ(edge_record_hash_resize(t, 5, 8), 0);
    EXPECT_EQ(t->capacity, 8);
    EXPECT_EQ(t->buckets, 5);
    const int32_t record[6] = {4, 9, 1, 2, 3, 4};
    EXPECT_EQ(edge_record_hash_insert(t, record), 1);
    hash_free(t);
}

TEST_F(key_tables, edge_records_are_copied_whole_and_relocated_on_removal)
{
    edge_record_hash *t = edge_record_hash_new(4, 2);
    const int32_t r1[6] = {1, 2, 10, 11, 12, 13};
    const int32_t r2[6] = {2, 3, 20, 21, 22, 23};
    const int32_t r3[6] = {3, 1, 30, 31, 32, 33};
    // The same edge as r1 with its ends swapped. The payload of 99s must not reach the table,
    // since an insertion that finds its edge only reports the entry.
    const int32_t r1_again[6] = {2, 1, 99, 99, 99, 99};
    EXPECT_EQ(edge_record_hash_insert(t, r1), 1);
    EXPECT_EQ(edge_record_hash_insert(t, r2), 2);
    EXPECT_EQ(edge_record_hash_insert(t, r3), 3);
    EXPECT_EQ(edge_record_hash_insert(t, r1_again), 1);  // existing: not modified
    // A record takes six integers, so entry 1 starts at index 6: its ends are at offsets 0 and 1
    // and its payload at offsets 2 to 5.
    EXPECT_EQ(t->records[6 + 2], 10);
    EXPECT_EQ(t->records[6 + 0], 1);

    // Taken before any removal, so the checks at the end can tell whether the copy is independent
    // of the original.
    edge_record_hash *c = edge_record_hash_copy(t);
    ASSERT_NE(c, nullptr);

    const int32_t key12[2] = {2, 1}, key13[2] = {1, 3};
    // Only the two ends are needed to remove a record, in either order. Entry 3 is the last one
    // and fills the hole at entry 1; entry 2 stays where it is.
    EXPECT_EQ(edge_record_hash_remove(t, key12), 1);
    EXPECT_EQ(t->count, 2);
    // Record 3 moved into slot 1, payload included.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t->records[6 + i], r3[i]);
    EXPECT_EQ(edge_record_hash_insert(t, r3), 1);
    EXPECT_EQ(edge_record_hash_remove(t, key12), 0);
    // The edge (3, 1) is now entry 1, so this removal moves entry 2, the former last one, into
    // slot 1.
    EXPECT_EQ(edge_record_hash_remove(t, key13), 1);
    EXPECT_EQ(t->count, 1);
    expect_chains_cover_entries(t);

    // The copy kept everything.
    EXPECT_EQ(c->count, 3);
    EXPECT_EQ(edge_record_hash_insert(c, r1_again), 1);
    EXPECT_EQ(c->records[6 * 3 + 5], 33);
    hash_free(c);
    hash_free(t);
}

// ---- value tables ------------------------------------------------------------

TEST_F(value_tables, absent_keys_have_no_value_slot)
{
    pair_map *pm = pair_map_new(7, 0);
    int_value_index *vi = int_value_index_new(7, 0);
    // Both maps start with no value slots at all, so the lookups must return null without reading
    // the values array.
    const int32_t pair[2] = {1, 2}, key = 3;
    EXPECT_EQ(pair_map_find(pm, pair), nullptr);
    EXPECT_EQ(int_value_index_find(vi, &key), nullptr);

    // A key inserted in the table without its value slot is not given one.
    ASSERT_EQ(pair_hash_insert(pm->table, pair), 1);
    EXPECT_EQ(pair_map_find(pm, pair), nullptr);
    pair_map_free(pm);
    pair_map_free(vi);
    // pair_map_free is called with several map types in this test, so a bare null pointer has to
    // be given one of them.
    pair_map_free(static_cast<pair_map *>(nullptr));
}

TEST_F(value_tables, pair_and_triple_maps_store_by_the_insertion_protocol)
{
    // Insert into the table, resize the map to the table's capacity when the
    // entry is beyond it, write the value.
    pair_map *pm = pair_map_new(5, 2);
    // Takes a bucket count only; the capacity of the map and that of its table both come out as 5.
    triple_map *tm = triple_map_new(5);
    EXPECT_EQ(tm->capacity, 5);
    EXPECT_EQ(tm->table->capacity, 5);
    for (int32_t i = 0; i < 40; ++i) {
        const int32_t pair[2] = {i, 2 * i}, triple[3] = {i, -i, 7};
        const int32_t e = pair_hash_insert(pm->table, pair);
        ASSERT_NE(e, 0);
        // The comparison is with the capacity of the map, which lags behind after the table has
        // grown. Starting from 2, entry 3 finds the table at 23 and the map follows; entry 24
        // takes both to 44. Writing the value before this step would go past the end of the
        // values.
        if (e > pm->capacity) {
            ASSERT_EQ(pair_map_resize(pm, pm->table->capacity), 0);
        }
        pm->values[e] = 100 + i;
        const int32_t f = triple_hash_insert(tm->table, triple);
        ASSERT_NE(f, 0);
        if (f > tm->capacity) {
            ASSERT_EQ(triple_map_resize(tm, tm->table->capacity), 0);
        }
        tm->values[f] = 200 + i;
    }
    EXPECT_EQ(pm->capacity, pm->table->capacity);
    for (int32_t i = 0; i < 40; ++i) {
        const int32_t pair[2] = {i, 2 * i}, reversed[2] = {2 * i, i};
        ASSERT_NE(pair_map_find(pm, pair), nullptr);
        EXPECT_EQ(*pair_map_find(pm, pair), 100 + i);
        // (0, 0) is its own reverse, so for i = 0 the reversed lookup would rightly succeed. For
        // any other i, (2i, i) was never inserted.
        if (i) {
            EXPECT_EQ(pair_map_find(pm, reversed), nullptr);  // ordered
        }
        EXPECT_EQ(pair_hash_find_unordered(pm->table, reversed), i + 1);
        const int32_t triple[3] = {i, -i, 7};
        // Insertion serves as the lookup here: the triple is present, so its entry comes back and
        // nothing is added.
        EXPECT_EQ(tm->values[triple_hash_insert(tm->table, triple)], 200 + i);
    }
    // A larger capacity also enlarges the table; 0 changes nothing.
    EXPECT_EQ(pair_map_resize(pm, 100), 0);
    EXPECT_EQ(pm->table->capacity, 100);
    EXPECT_EQ(pair_map_resize(pm, 0), 0);
    EXPECT_EQ(pm->capacity, 100);
    EXPECT_EQ(pair_map_resize(pm, 10), -1);  // fewer than the 40 entries
    // This resizes the key table alone, with the bucket count kept. The map may have fewer slots
    // than its table; the insertion protocol makes up for that when an entry needs one.
    EXPECT_EQ(triple_hash_resize(tm->table, 0, 80), 0);
    EXPECT_EQ(tm->table->capacity, 80);
    pair_map_free(pm);
    pair_map_free(tm);
}

TEST_F(value_tables, int_value_index_grows_values_with_its_keys)
{
    int_value_index *vi = int_value_index_new(3, 1);
    for (int32_t k = 0; k < 30; ++k) {
        const int32_t key = 5 * k, value = -k;
        EXPECT_EQ(int_value_index_set(vi, &key, &value), k + 1);
        // int_value_index_set does the whole protocol in one call, so the two capacities must
        // agree after each insertion, and not just at the end.
        EXPECT_EQ(vi->capacity, vi->table->capacity);
    }
    const int32_t key = 10, value = 77;
    EXPECT_EQ(int_value_index_set(vi, &key, &value), 3);  // existing key: overwrite
    for (int32_t k = 0; k < 30; ++k) {
        const int32_t probe = 5 * k;
        ASSERT_NE(int_value_index_find(vi, &probe), nullptr);
        // Key 10 is 5 * 2, so k = 2 is the one entry whose value was overwritten. The others must
        // still hold -k after several growths.
        EXPECT_EQ(*int_value_index_find(vi, &probe), k == 2 ? 77 : -k);
    }
    EXPECT_EQ(int_value_index_resize(vi, 200), 0);
    EXPECT_EQ(vi->table->capacity, 200);
    pair_map_free(vi);
}

// ---- keys of the post-processor ---------------------------------------------

using post_keys = hash_fixture;

TEST_F(post_keys, one_key_whatever_the_order_of_the_corners)
{
    triangle_set *t = triangle_set_new(7, 2);
    const int32_t a[3] = {1, 2, 3}, b[3] = {3, 1, 2}, c[3] = {2, 1, 3}, d[3] = {1, 2, 4};
    EXPECT_EQ(triangle_set_insert(t, a), 1);
    EXPECT_EQ(triangle_set_insert(t, b), 1);
    EXPECT_EQ(triangle_set_insert(t, c), 1);
    EXPECT_EQ(triangle_set_find(t, c), 1);
    EXPECT_EQ(triangle_set_insert(t, d), 2);
    // Repeated corners compare as multisets: (1, 1, 2) and (1, 2, 2) differ
    // although they hold the same distinct integers.
    const int32_t e[3] = {1, 1, 2}, f[3] = {1, 2, 2}, g[3] = {2, 1, 1};
    EXPECT_EQ(triangle_set_insert(t, e), 3);
    EXPECT_EQ(triangle_set_find(t, f), 0);
    EXPECT_EQ(triangle_set_find(t, g), 3);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(t->triples[3 + i], a[i]);  // stored as first inserted
    hash_free(t);

    quad_set *q = quad_set_new(7, 2);
    // A quad is a closed walk around its corners, and start and direction do not matter: q2 starts
    // two corners later, while q3, q5 and q6 run backwards. In q4 corner 1 lies opposite 2 instead
    // of 3, so it is another quad with the same four corners.
    const int32_t q1[4] = {1, 2, 3, 4}, q2[4] = {3, 4, 1, 2}, q3[4] = {1, 4, 3, 2}, q4[4] = {1, 3, 2, 4},
                  q5[4] = {4, 3, 2, 1}, q6[4] = {2, 1, 4, 3};
    EXPECT_EQ(quad_set_insert(q, q1), 1);
    for (const int32_t *same : {q2, q3, q5, q6}) EXPECT_EQ(quad_set_find(q, same), 1);
    EXPECT_EQ(quad_set_find(q, q4), 0);
    EXPECT_EQ(quad_set_insert(q, q4), 2);
    // A bucket count of 0 keeps the buckets; only the capacity becomes 40.
    EXPECT_EQ(quad_set_resize(q, 0, 40), 0);
    EXPECT_EQ(q->capacity, 40);
    EXPECT_EQ(quad_set_find(q, q2), 1);
    hash_free(q);
}

TEST_F(post_keys, handles_compare_on_all_64_bits)
{
    ptr_hash *h = ptr_hash_new(5, 1);
    // Made-up addresses, used as keys and never dereferenced. The 64-bit one has bits set above
    // the low half, and both are multiples of 8, so the shift by 3 drops only zero bits.
    const uintptr_t base = sizeof(void *) == 8 ? static_cast<uintptr_t>(0x1234567800ull) : 0x12345678u;
    const void *p = reinterpret_cast<const void *>(base);
    const void *next = reinterpret_cast<const void *>(base + 8);
    EXPECT_EQ(ptr_hash_insert(h, p), 1);
    EXPECT_EQ(ptr_hash_insert(h, p), 1);
    EXPECT_EQ(ptr_hash_insert(h, next), 2);
    if (sizeof(void *) == 8) {
        // Same low 32 bits, so the same bucket: still two keys.
        const void *high = reinterpret_cast<const void *>(base + (static_cast<uintptr_t>(1) << 40));
        EXPECT_EQ(ptr_hash_find(h, high), 0);
        EXPECT_EQ(ptr_hash_insert(h, high), 3);
        EXPECT_EQ(ptr_hash_find(h, p), 1);
        // A handle is stored as two integers, entry e at keys[2e] and keys[2e + 1]. Entries 1 and
        // 3 agree in the low half and differ only in the high one, so a comparison of the low half
        // alone would merge them.
        EXPECT_EQ(h->keys[2 * 3], h->keys[2 * 1]);
        EXPECT_NE(h->keys[2 * 3 + 1], h->keys[2 * 1 + 1]);
    }
    // The bucket is the low half shifted by 3: consecutive 8-byte handles
    // fall into consecutive buckets.
    const int32_t b1 = static_cast<int32_t>((static_cast<uint32_t>(base) >> 3) % 5);
    EXPECT_EQ(h->heads[b1], 1);
    EXPECT_EQ(h->heads[(b1 + 1) % 5], 2);
    EXPECT_EQ(ptr_hash_resize(h, 0, 60), 0);
    EXPECT_EQ(h->capacity, 60);
    hash_free(h);
}

TEST_F(post_keys, maps_hold_values_and_grow_with_their_keys)
{
    // Growth of a full table: capacity + max(capacity / 17, 21).
    triangle_map *tm = triangle_map_new(3, 1);
    // Capacity 200 tests the minimum step on a larger table: 200 / 17 is 11, less than 21, so key
    // number 201 takes it to 221. The triangle map goes from 1 to 22 with its second key.
    quad_map *qm = quad_map_new(3, 200);
    for (int32_t i = 0; i < 2; ++i) {
        const int32_t corners[3] = {i, i + 1, i + 2};
        EXPECT_EQ(triangle_map_set(tm, corners, 10 + i), i + 1);
    }
    EXPECT_EQ(tm->table->capacity, 22);
    EXPECT_EQ(tm->capacity, 22);
    for (int32_t i = 0; i <= 200; ++i) {
        const int32_t corners[4] = {i, i + 1, i + 2, i + 3};
        ASSERT_EQ(quad_map_set(qm, corners, -i), i + 1);
    }
    EXPECT_EQ(qm->table->capacity, 221);
    // (2, 0, 1) is the triangle inserted for i = 0, with value 10. (8, 7, 6, 5) is the quad of i =
    // 5 walked backwards, with value -5.
    const int32_t turned[3] = {2, 0, 1}, quad_turned[4] = {8, 7, 6, 5};
    ASSERT_NE(triangle_map_find(tm, turned), nullptr);
    EXPECT_EQ(*triangle_map_find(tm, turned), 10);
    ASSERT_NE(quad_map_find(qm, quad_turned), nullptr);
    EXPECT_EQ(*quad_map_find(qm, quad_turned), -5);
    EXPECT_EQ(quad_map_resize(qm, 300), 0);
    EXPECT_EQ(qm->table->capacity, 300);
    pair_map_free(tm);
    pair_map_free(qm);

    ptr_map *pm = ptr_map_new(20, 20);
    // The keys are the addresses of the elements, so the vector gets its full size up front; a
    // later reallocation would turn them into other keys.
    std::vector<int> objects(60);
    for (size_t i = 0; i < objects.size(); ++i) ASSERT_EQ(ptr_map_set(pm, &objects[i], &objects[i]), static_cast<int32_t>(i + 1));
    EXPECT_EQ(pm->capacity, pm->table->capacity);
    for (size_t i = 0; i < objects.size(); ++i) {
        void **slot = ptr_map_find(pm, &objects[i]);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(*slot, &objects[i]);
    }
    // Its address is not among the keys yet. Later it serves as a replacement value, which shows
    // that keys and values are independent.
    int other = 0;
    EXPECT_EQ(ptr_map_find(pm, &other), nullptr);
    EXPECT_EQ(ptr_map_set(pm, &objects[3], &other), 4);  // a present key: its value replaced
    EXPECT_EQ(*ptr_map_find(pm, &objects[3]), &other);
    // The map holds 60 entries, so a capacity of 10 is refused with -1 before anything is changed.
    EXPECT_EQ(ptr_map_resize(pm, 10), -1);
    EXPECT_EQ(ptr_map_resize(pm, 200), 0);
    EXPECT_EQ(pm->capacity, 200);
    ptr_map_free(pm);
    ptr_map_free(nullptr);
}

TEST_F(post_keys, randomized_against_canonical_keys)
{
    // A fixed seed gives the same sequence of draws in each run, so a failure can be repeated.
    std::mt19937 rng(17);
    triangle_set *t = triangle_set_new(31, 0);
    quad_set *q = quad_set_new(31, 0);
    std::map<std::vector<int32_t>, int32_t> triangles, quads;
    // The canonical quad: the smallest of its eight walks.
    auto canonical_quad = [](const int32_t *c) {
        std::vector<int32_t> best;
        for (int start = 0; start < 4; ++start)
            for (int step : {1, -1}) {
                std::vector<int32_t> walk;
                // Adding 8 keeps the index from being negative when walking backwards: for start
                // 0, step -1 and i = 3 it is (0 - 3 + 8) % 4 = 1, whereas -3 % 4 would be -3 in
                // C++.
                for (int i = 0; i < 4; ++i) walk.push_back(c[(start + step * i + 8) % 4]);
                if (best.empty() || walk < best) best = walk;
            }
        return best;
    };
    for (int n = 0; n < 20000; ++n) {
        int32_t c[4];
        // Corners from 0 to 6 only. There are then just 84 different triangles and 406 different
        // quads, so most of the 20000 insertions meet a key that is present, often in another
        // order and with repeated corners.
        for (int32_t &x : c) x = static_cast<int32_t>(rng() % 7);
        std::vector<int32_t> sorted(c, c + 3);
        std::sort(sorted.begin(), sorted.end());
        // A new key must get the next free number, which is the size of the model plus one. This
        // has to be worked out before the emplace below changes that size.
        const int32_t expected_t = triangles.count(sorted) ? triangles[sorted] : static_cast<int32_t>(triangles.size()) + 1;
        ASSERT_EQ(triangle_set_insert(t, c), expected_t);
        triangles.emplace(sorted, expected_t);
        const std::vector<int32_t> key = canonical_quad(c);
        const int32_t expected_q = quads.count(key) ? quads[key] : static_cast<int32_t>(quads.size()) + 1;
        ASSERT_EQ(quad_set_insert(q, c), expected_q);
        quads.emplace(key, expected_q);
    }
    expect_chains_cover_entries(t);
    expect_chains_cover_entries(q);
    hash_free(t);
    hash_free(q);
}

TEST_F(post_keys, a_failed_insertion_keeps_the_map)
{
    // A full map: the new key needs the table and the values to grow.
    int objects[2];
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        // The map is rebuilt in each round, so a failure may also hit its construction or the
        // first insertion. Such rounds return false and the next allocation is tried; only a round
        // that stores both keys ends the loop.
        ptr_map *pm = ptr_map_new(3, 1);
        if (!pm) return false;
        bool ok = ptr_map_set(pm, &objects[0], &objects[0]) == 1;
        const int32_t e = ok ? ptr_map_set(pm, &objects[1], &objects[1]) : 0;
        // Here the first key is in and the second has failed. If the table had already taken the
        // key when the values could not grow, it must be taken out again: the count has to be 1
        // and not 2.
        if (ok && e == 0) {
            EXPECT_EQ(pm->table->count, 1);
            EXPECT_EQ(ptr_map_find(pm, &objects[1]), nullptr);
            EXPECT_EQ(*ptr_map_find(pm, &objects[0]), &objects[0]);
        }
        ok = ok && e == 2;
        ptr_map_free(pm);
        return ok;
    });
    // Without this the test would pass even if no allocation had ever been made to fail.
    EXPECT_GT(met, 0);
}

// ---- randomized comparisons ------------------------------------------------

// Keys in a range small enough for frequent hits, with negative ones and the
// extremes of the key domain.
int32_t draw_key(std::mt19937 &rng)
{
    // One draw decides everything: its low six bits pick an extreme once in 64 times, and the next
    // bit chooses which. Otherwise the remainder modulo 6001 is shifted to the range -3000 to
    // 3000, after the cast, as an unsigned subtraction would wrap.
    const uint32_t r = rng();
    if (r % 64 == 0) return (r & 64) ? INT32_MAX : INT32_MIN + 1;
    return static_cast<int32_t>(r % 6001) - 3000;
}

constexpr int operations = 100000;

TEST_F(randomized, int_hash_matches_a_model_with_relocation)
{
    std::mt19937 rng(1);
    // Up to 6003 different keys share 97 buckets, so the chains get long and removals often have
    // to relink in the middle of one. The initial capacity of 1 makes the table grow many times.
    int_hash *h = int_hash_new(97, 1);
    std::unordered_map<int32_t, int32_t> entry_of;
    // Slot 0 is a dummy, so that the index is the entry number and the size of the vector is the
    // number the next new key must get.
    std::vector<int32_t> key_of(1, 0);
    for (int op = 0; op < operations; ++op) {
        const int32_t key = draw_key(rng);
        const auto it = entry_of.find(key);
        // Copied out of the iterator here, because the removal case changes the map it points
        // into.
        const int32_t expected = it == entry_of.end() ? 0 : it->second;
        switch (rng() % 4) {
        case 0:
        case 1: {
            const int32_t e = int_hash_insert(h, key);
            if (expected) {
                ASSERT_EQ(e, expected);
            } else {
                ASSERT_EQ(e, static_cast<int32_t>(key_of.size()));
                entry_of[key] = e;
                key_of.push_back(key);
            }
            break;
        }
        case 2:
            ASSERT_EQ(int_hash_find(h, key), expected);
            break;
        case 3:
            ASSERT_EQ(int_hash_remove(h, key), expected ? 1 : 0);
            if (expected) {
                // The model repeats the relocation. The order matters when the removed key is
                // itself the last one: entry_of[last_key] then writes to that same key, and the
                // erase after it takes it out. Erasing first would let the assignment put it back.
                const int32_t last_key = key_of.back();
                key_of[static_cast<size_t>(expected)] = last_key;
                entry_of[last_key] = expected;
                entry_of.erase(key);
                key_of.pop_back();
            }
            break;
        }
        ASSERT_EQ(h->count, static_cast<int32_t>(entry_of.size()));
    }
    for (int32_t e = 1; e <= h->count; ++e) ASSERT_EQ(h->keys[e], key_of[static_cast<size_t>(e)]);
    expect_chains_cover_entries(h);
    hash_free(h);
}

TEST_F(randomized, int_map_matches_an_unordered_map)
{
    std::mt19937 rng(2);
    int_map *m = int_map_new(101, 1);
    std::unordered_map<int32_t, std::pair<int32_t, int32_t>> model;  // key -> (entry, value)
    for (int op = 0; op < operations; ++op) {
        const int32_t key = draw_key(rng);
        auto it = model.find(key);
        // Read before any case adds to the model, since model[key] raises the size.
        const int32_t next_entry = static_cast<int32_t>(model.size()) + 1;
        switch (rng() % 3) {
        case 0: {
            const int32_t value = static_cast<int32_t>(rng() % 1000);
            const int32_t e = int_map_set(m, key, value);
            ASSERT_EQ(e, it == model.end() ? next_entry : it->second.first);
            model[key] = {e, value};
            break;
        }
        case 1: {
            const int32_t before = int_map_increment(m, key);
            if (it == model.end()) {
                // For a new key the result is the 1 just stored, not a previous value of 0. For a
                // known key it is the value before the increment.
                ASSERT_EQ(before, 1);
                model[key] = {next_entry, 1};
            } else {
                ASSERT_EQ(before, it->second.second);
                ++it->second.second;
            }
            break;
        }
        case 2: {
            // Stored values start between 0 and 999 and are only incremented, so this negative
            // number can survive only if the lookup did not write.
            int32_t value = -12345;
            const int32_t e = int_map_find(m, key, &value);
            if (it == model.end()) {
                ASSERT_EQ(e, 0);
                ASSERT_EQ(value, -12345);
            } else {
                ASSERT_EQ(e, it->second.first);
                ASSERT_EQ(value, it->second.second);
            }
            break;
        }
        }
    }
    ASSERT_EQ(m->count, static_cast<int32_t>(model.size()));
    for (const auto &kv : model) {
        ASSERT_EQ(m->keys[kv.second.first], kv.first);
        ASSERT_EQ(m->values[kv.second.first], kv.second.second);
    }
    int_map_free(m);
}

using pair_key = std::pair<int32_t, int32_t>;

pair_key draw_pair(std::mt19937 &rng)
{
    // The members of a braced list are evaluated from left to right, so the two draws always go to
    // the same members and the sequence stays repeatable. Both lie between -150 and 150, with
    // negative sums among them.
    return {static_cast<int32_t>(rng() % 301) - 150, static_cast<int32_t>(rng() % 301) - 150};
}

TEST_F(randomized, ordered_pair_map_matches_a_map)
{
    std::mt19937 rng(3);
    pair_map *pm = pair_map_new(1009, 0);
    std::map<pair_key, std::pair<int32_t, int32_t>> model;  // pair -> (entry, value)
    for (int op = 0; op < operations; ++op) {
        const pair_key p = draw_pair(rng);
        const int32_t pair[2] = {p.first, p.second};
        const auto it = model.find(p);
        if (rng() % 2) {
            const int32_t value = static_cast<int32_t>(rng());
            const int32_t e = pair_hash_insert(pm->table, pair);
            ASSERT_EQ(e, it == model.end() ? static_cast<int32_t>(model.size()) + 1 : it->second.first);
            // The map starts with capacity 0, so already the first entry needs this step;
            // afterwards it runs only when the table has grown past the values.
            if (e > pm->capacity) {
                ASSERT_EQ(pair_map_resize(pm, pm->table->capacity), 0);
            }
            pm->values[e] = value;
            model[p] = {e, value};
        } else {
            const int32_t *slot = pair_map_find(pm, pair);
            if (it == model.end()) {
                ASSERT_EQ(slot, nullptr);
            } else {
                ASSERT_NE(slot, nullptr);
                // The distance from the start of the values is the entry number, so this checks
                // that the slot belongs to the right key, even where two values happen to be
                // equal.
                ASSERT_EQ(slot - pm->values, it->second.first);
                ASSERT_EQ(*slot, it->second.second);
            }
        }
    }
    ASSERT_EQ(pm->table->count, static_cast<int32_t>(model.size()));
    for (const auto &kv : model) {
        ASSERT_EQ(pm->table->pairs[2 * kv.second.first], kv.first.first);
        ASSERT_EQ(pm->table->pairs[2 * kv.second.first + 1], kv.first.second);
    }
    expect_chains_cover_entries(pm->table);
    pair_map_free(pm);
}

TEST_F(randomized, unordered_pair_hash_matches_a_set_of_edges)
{
    std::mt19937 rng(4);
    pair_hash *h = pair_hash_new(1013, 0);
    std::map<pair_key, int32_t> model;  // (min, max) -> entry
    std::vector<pair_key> first_inserted(1);
    for (int op = 0; op < operations; ++op) {
        const pair_key p = draw_pair(rng);
        // std::minmax returns references to its arguments; the declared type turns them into a
        // copy. The model uses this sorted form as its key, so both orders of an edge meet.
        const pair_key edge = std::minmax(p.first, p.second);
        const int32_t pair[2] = {p.first, p.second};
        const auto it = model.find(edge);
        if (rng() % 2) {
            const int32_t e = pair_hash_insert_unordered(h, pair);
            if (it == model.end()) {
                ASSERT_EQ(e, static_cast<int32_t>(first_inserted.size()));
                model[edge] = e;
                first_inserted.push_back(p);
            } else {
                ASSERT_EQ(e, it->second);
            }
        } else {
            ASSERT_EQ(pair_hash_find_unordered(h, pair), it == model.end() ? 0 : it->second);
        }
    }
    for (int32_t e = 1; e <= h->count; ++e) {
        // Compares the stored order as well: the table has to keep the pair as it was first given,
        // and later hits with swapped ends must not rewrite it.
        ASSERT_EQ(h->pairs[2 * e], first_inserted[static_cast<size_t>(e)].first);
        ASSERT_EQ(h->pairs[2 * e + 1], first_inserted[static_cast<size_t>(e)].second);
    }
    hash_free(h);
}

TEST_F(randomized, triple_hash_matches_a_set_of_triples)
{
    std::mt19937 rng(5);
    // Only the inner key table is exercised. No value is written, so the map itself needs no
    // resize while its table grows.
    triple_map *tm = triple_map_new(997);
    std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> model;
    for (int op = 0; op < operations; ++op) {
        const int32_t triple[3] = {static_cast<int32_t>(rng() % 41) - 20, static_cast<int32_t>(rng() % 41) - 20,
                                   static_cast<int32_t>(rng() % 41) - 20};
        const auto key = std::make_tuple(triple[0], triple[1], triple[2]);
        const auto it = model.find(key);
        const int32_t e = triple_hash_insert(tm->table, triple);
        ASSERT_EQ(e, it == model.end() ? static_cast<int32_t>(model.size()) + 1 : it->second);
        model.emplace(key, e);
    }
    for (const auto &kv : model) {
        // Entry e occupies three integers from triples[3e] on, in the order in which they were
        // given, as the triple is an ordered key.
        const int32_t *t = tm->table->triples + 3 * kv.second;
        ASSERT_EQ(std::make_tuple(t[0], t[1], t[2]), kv.first);
    }
    expect_chains_cover_entries(tm->table);
    pair_map_free(tm);
}

TEST_F(randomized, edge_record_hash_matches_a_model_with_relocation)
{
    std::mt19937 rng(6);
    edge_record_hash *t = edge_record_hash_new(661, 0);
    std::map<pair_key, int32_t> entry_of;
    std::vector<std::vector<int32_t>> record_of(1);
    for (int op = 0; op < operations; ++op) {
        const pair_key p = draw_pair(rng);
        const pair_key edge = std::minmax(p.first, p.second);
        const auto it = entry_of.find(edge);
        const int32_t expected = it == entry_of.end() ? 0 : it->second;
        if (rng() % 3) {
            // The payload carries the number of the operation, so two records of the same edge can
            // be told apart. An insertion that overwrote a present record would show in the final
            // comparison.
            const std::vector<int32_t> record = {p.first, p.second, op, -op, op % 7, 1};
            const int32_t e = edge_record_hash_insert(t, record.data());
            if (expected) {
                ASSERT_EQ(e, expected);
            } else {
                ASSERT_EQ(e, static_cast<int32_t>(record_of.size()));
                entry_of[edge] = e;
                record_of.push_back(record);
            }
        } else {
            // The ends are swapped on purpose: a removal must find the edge whichever way round it
            // was stored.
            const int32_t key[2] = {p.second, p.first};
            ASSERT_EQ(edge_record_hash_remove(t, key), expected ? 1 : 0);
            if (expected) {
                const std::vector<int32_t> last = record_of.back();
                record_of[static_cast<size_t>(expected)] = last;
                // The same order as in the int_hash model: renumber the last record first, then
                // erase the edge, so that removing the last record itself leaves no trace of it.
                entry_of[std::minmax(last[0], last[1])] = expected;
                entry_of.erase(edge);
                record_of.pop_back();
            }
        }
        ASSERT_EQ(t->count, static_cast<int32_t>(entry_of.size()));
    }
    for (int32_t e = 1; e <= t->count; ++e)
        for (int i = 0; i < 6; ++i) ASSERT_EQ(t->records[6 * e + i], record_of[static_cast<size_t>(e)][i]);
    expect_chains_cover_entries(t);
    hash_free(t);
}

// ---- memory failures -------------------------------------------------------

TEST_F(memory_failure, constructors_and_copies_leave_nothing)
{
    auto check = [](auto make, auto release) {
        // Taken anew for each call of check, so source tables that are still alive, as in the copy
        // checks below, count as part of the baseline.
        const int64_t live = norvane_alloc_test_live_blocks();
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            auto *made = make();
            // made is null in the rounds where the constructor failed, so the release functions
            // must accept null. The block count afterwards shows whether a half-built table was
            // given back by the constructor itself.
            release(made);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            return made != nullptr;
        });
        EXPECT_GT(met, 0);
    };
    check([] { return int_hash_new(7, 5); }, [](int_hash *t) { hash_free(t); });
    check([] { return int_map_new(7, 5); }, [](int_map *t) { int_map_free(t); });
    check([] { return key_index_new(7, 5); }, [](key_index *t) { hash_free(t); });
    check([] { return pair_hash_new(7, 5); }, [](pair_hash *t) { hash_free(t); });
    check([] { return edge_record_hash_new(7, 5); }, [](edge_record_hash *t) { hash_free(t); });
    check([] { return pair_map_new(7, 5); }, [](pair_map *t) { pair_map_free(t); });
    check([] { return triple_map_new(7); }, [](triple_map *t) { pair_map_free(t); });
    check([] { return int_value_index_new(7, 5); }, [](int_value_index *t) { pair_map_free(t); });

    int_hash *h = int_hash_new(7, 5);
    key_index *k = key_index_new(7, 5);
    pair_hash *p = pair_hash_new(7, 5);
    edge_record_hash *r = edge_record_hash_new(7, 5);
    for (int32_t i = 0; i < 5; ++i) {
        // One record serves two tables: pair_hash_insert reads only its first two integers. Five
        // entries fill the capacity of 5 exactly, so the copies are made from full tables.
        const int32_t record[6] = {i, i + 1, 0, 0, 0, 0};
        int_hash_insert(h, i);
        key_index_insert(k, &i);
        pair_hash_insert(p, record);
        edge_record_hash_insert(r, record);
    }
    check([&] { return int_hash_copy(h); }, [](int_hash *t) { hash_free(t); });
    check([&] { return key_index_copy(k); }, [](key_index *t) { hash_free(t); });
    check([&] { return pair_hash_copy(p); }, [](pair_hash *t) { hash_free(t); });
    check([&] { return edge_record_hash_copy(r); }, [](edge_record_hash *t) { hash_free(t); });
    hash_free(h);
    hash_free(k);
    hash_free(p);
    hash_free(r);
}

// Runs `insert` with each of its allocations failing in turn until it
// succeeds; after every failure `unchanged` must hold.
template <class Insert, class Check>
void expect_failed_insertions_change_nothing(Insert insert, Check unchanged)
{
    // The insertion has to return 0 for failure and nothing but failure. The last round succeeds,
    // so the new key is in the table when this function returns.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        const int32_t e = insert();
        if (e == 0) unchanged();
        return e != 0;
    });
    EXPECT_GT(met, 0);
}

TEST_F(memory_failure, a_failed_growth_keeps_the_table)
{
    // Full tables: the next new key needs a growth.
    int_hash *h = int_hash_new(5, 4);
    int_map *m = int_map_new(5, 4);
    // With capacity 0 the empty table counts as full, so its first insertion has to allocate the
    // entry arrays.
    key_index *k = key_index_new(5, 0);
    edge_record_hash *r = edge_record_hash_new(5, 3);
    for (int32_t i = 0; i < 4; ++i) {
        int_hash_insert(h, i);
        int_map_set(m, i, 10 * i);
    }
    for (int32_t i = 0; i < 3; ++i) {
        const int32_t record[6] = {i, i + 1, i, i, i, i};
        edge_record_hash_insert(r, record);
    }
    auto hash_unchanged = [&] {
        EXPECT_EQ(h->count, 4);
        // The capacity may rise only once each array has its new size; if it rose after a partial
        // growth, a later insertion would write past the end of an array.
        EXPECT_EQ(h->capacity, 4);
        EXPECT_EQ(int_hash_find(h, 99), 0);
        for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(int_hash_find(h, i), i + 1);
    };
    auto map_unchanged = [&] {
        EXPECT_EQ(m->count, 4);
        for (int32_t i = 0; i < 4; ++i) {
            int32_t value = -1;
            EXPECT_EQ(int_map_find(m, i, &value), i + 1);
            EXPECT_EQ(value, 10 * i);
        }
    };
    expect_failed_insertions_change_nothing([&] { return int_hash_insert(h, 99); }, hash_unchanged);
    EXPECT_EQ(int_hash_find(h, 99), 5);
    // An increment can be used here because it returns 1 for a new key, which is different from
    // the 0 of a failure.
    expect_failed_insertions_change_nothing([&] { return int_map_increment(m, 99); }, map_unchanged);
    // A null value pointer is allowed where only the entry number is wanted.
    EXPECT_EQ(int_map_find(m, 99, nullptr), 5);

    const int32_t seven = 7;
    expect_failed_insertions_change_nothing([&] { return key_index_insert(k, &seven); }, [&] {
        EXPECT_EQ(k->count, 0);
        EXPECT_EQ(key_index_find(k, &seven), 0);
    });
    EXPECT_EQ(key_index_find(k, &seven), 1);

    const int32_t record[6] = {8, 9, 1, 1, 1, 1};
    expect_failed_insertions_change_nothing([&] { return edge_record_hash_insert(r, record); }, [&] {
        EXPECT_EQ(r->count, 3);
        EXPECT_EQ(r->capacity, 3);
        expect_chains_cover_entries(r);
    });
    EXPECT_EQ(r->count, 4);

    // A failed capacity resize keeps the old capacity.
    norvane_alloc_test_fail_at(1, 1);
    // Refused growth reads differently in the two families: the int tables return the capacity
    // they still have, the key tables return -5, the status for failed memory, as opposed to -1
    // for a bad request.
    EXPECT_EQ(int_hash_resize(h, 400), h->capacity);
    EXPECT_EQ(int_map_resize(m, 400), m->capacity);
    EXPECT_EQ(key_index_resize(k, 9, 400), -5);
    // Ends the forced failures before the tables are used and released.
    norvane_alloc_test_reset();
    // Needed besides the comparison above, which would hold after a successful resize too.
    EXPECT_NE(h->capacity, 400);
    EXPECT_NE(k->capacity, 400);
    EXPECT_EQ(h->count, 5);
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(int_hash_find(h, i), i + 1);
    hash_free(h);
    int_map_free(m);
    hash_free(k);
    hash_free(r);
}

TEST_F(memory_failure, a_failed_resize_changes_neither_capacity_nor_buckets)
{
    // Capacity and bucket count asked together: a failure at any of the
    // allocations leaves both as they were.
    key_index *k = key_index_new(7, 4);
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        // The same table is used in each round, so a failed round that left one half of the change
        // behind would also be seen by the next one.
        const int32_t status = key_index_resize(k, 11, 40);
        if (status != 0) {
            EXPECT_EQ(status, -5);
            EXPECT_EQ(k->capacity, 4);
            EXPECT_EQ(k->buckets, 7);
        }
        return status == 0;
    });
    // Capacity and buckets each need memory of their own, so at least two different failures must
    // have been met for the joint resize to be tested.
    EXPECT_GE(met, 2);
    EXPECT_EQ(k->capacity, 40);
    EXPECT_EQ(k->buckets, 11);
    // Key number 41 goes one past the new capacity, so the table has to fill, chain by the new
    // bucket count and then grow again.
    for (int32_t key = 0; key < 41; ++key) EXPECT_EQ(key_index_insert(k, &key), key + 1);
    hash_free(k);
}

TEST_F(memory_failure, a_failed_shrink_keeps_every_array)
{
    pair_map *pm = pair_map_new(5, 50);
    for (int32_t i = 0; i < 10; ++i) {
        const int32_t pair[2] = {i, i};
        pm->values[pair_hash_insert(pm->table, pair)] = i;
    }
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        // The target depends on the current capacity, so that a round asks for a real change even
        // if a failed one has left the map at 20.
        const int32_t status = pair_map_resize(pm, pm->capacity == 50 ? 20 : 50);
        EXPECT_TRUE(status == 0 || status == -5);
        // After a failure the map may stand at either size, but it and its table must agree, and
        // the ten values must be found in both cases.
        EXPECT_EQ(pm->capacity, pm->table->capacity);
        for (int32_t i = 0; i < 10; ++i) {
            const int32_t pair[2] = {i, i};
            const int32_t *slot = pair_map_find(pm, pair);
            EXPECT_TRUE(slot && *slot == i);
        }
        return status == 0;
    });
    EXPECT_GT(met, 0);
    pair_map_free(pm);
}

TEST_F(memory_failure, pair_map_set_overwrites_and_does_not_keep_a_pair_without_value)
{
    pair_map *pm = pair_map_new(5, 1);
    const int32_t p1[2] = {1, 2}, p2[2] = {2, 1};
    ASSERT_EQ(pair_map_set(pm, p1, 5), 1);
    ASSERT_EQ(pair_map_set(pm, p1, 6), 1);
    EXPECT_EQ(*pair_map_find(pm, p1), 6);
    // The reversed pair is another key; it needs both arrays to grow.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        const int32_t e = pair_map_set(pm, p2, 7);
        if (e == 0) {
            // The table may have grown and taken p2 before the values failed to grow. The pair
            // must then be withdrawn, or it would stay as a key without a value.
            EXPECT_EQ(pm->table->count, 1);
            EXPECT_EQ(pair_map_find(pm, p2), nullptr);
        }
        return e != 0;
    });
    EXPECT_GT(met, 0);
    EXPECT_EQ(*pair_map_find(pm, p2), 7);
    EXPECT_EQ(*pair_map_find(pm, p1), 6);
    pair_map_free(pm);
}

TEST_F(memory_failure, int_value_index_set_does_not_keep_a_key_without_value)
{
    int_value_index *vi = int_value_index_new(5, 1);
    const int32_t k1 = 1, k2 = 2, v = 5;
    ASSERT_EQ(int_value_index_set(vi, &k1, &v), 1);
    // k2 needs the key table and then the value array to grow.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        const int32_t e = int_value_index_set(vi, &k2, &v);
        if (e == 0) {
            // The same rule as for pair_map_set: a key stays only together with its value, so
            // after a failure the count is back at 1.
            EXPECT_EQ(vi->table->count, 1);
            EXPECT_EQ(int_value_index_find(vi, &k2), nullptr);
        }
        return e != 0;
    });
    EXPECT_GT(met, 0);
    ASSERT_NE(int_value_index_find(vi, &k2), nullptr);
    EXPECT_EQ(*int_value_index_find(vi, &k2), 5);
    // The growth for k2 moves the values, so the value of the first key is read once more at the
    // end.
    EXPECT_EQ(*int_value_index_find(vi, &k1), 5);
    pair_map_free(vi);
}

}  // namespace
