// Multimaps (integer, pair, triple, quadruple values; edge keys), the
// growable integer array and the list append.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "common/int_array.h"
#include "common/list.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "support/leak_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::leak_fixture;
using multimaps = leak_fixture;
using int_arrays = leak_fixture;
using lists = leak_fixture;

// The values of key `key` (integer kinds) as delivered by the iterator,
// each as a vector of value_width integers; the entries in `entries`.
std::vector<std::vector<int32_t>> iterate(multimap *m, int32_t key, std::vector<int32_t> *entries = nullptr)
{
    // The iterator starts zeroed apart from its map, and multimap_iter_begin places it on the key.
    // It returns 0 for a key the map doesn't hold too, as the absent key 4 in the bucket order
    // test shows, so absence shows up as an empty result and not as an error status.
    multimap_iter it = {m, 0, 0, 0};
    EXPECT_EQ(multimap_iter_begin(&it, &key), 0);
    std::vector<std::vector<int32_t>> values;
    // Entries are numbered from 1, which leaves 0 free to mean the end of the iteration.
    while (const int32_t e = multimap_iter_next(&it)) {
        // Entry e starts at e * value_width, so slot 0 of the value array belongs to no entry.
        // With pairs, entry 3 occupies integers 6 and 7. The cast widens the product before it can
        // overflow 32 bits.
        const int32_t *v = m->values + static_cast<size_t>(e) * m->value_width;
        values.emplace_back(v, v + m->value_width);
        if (entries) entries->push_back(e);
    }
    EXPECT_EQ(multimap_iter_next(&it), 0);  // stays at the end
    return values;
}

// The same through multimap_get, which must agree with the iterator.
std::vector<std::vector<int32_t>> get_all(const multimap *m, int32_t r)
{
    std::vector<std::vector<int32_t>> values;
    int32_t *v = nullptr;
    // Positions count from 1 within the row and are not entry numbers: after a removal, position 1
    // can be entry 2. The loop stops at the first position for which multimap_get returns 0.
    for (int32_t i = 1; multimap_get(m, r, i, &v); ++i) values.emplace_back(v, v + m->value_width);
    return values;
}

// ---- shapes ----------------------------------------------------------------

TEST_F(multimaps, constructors_give_their_shapes)
{
    // The maps are built in the initializer of the table, so the ten of them exist together before
    // the first check. Each is freed at the end of its own round.
    struct shape_case {
        const char *name;
        multimap *map;
        int32_t buckets_per_key, capacity, value_width, key_width;
    };
    // The arguments of the sized constructors are key table buckets, keys, buckets per key and
    // values per key. Value capacity is keys times values per key, so (7, 10, 3, 4) gives 10 * 4 =
    // 40. The unsized constructors fix the last two themselves: the triple map takes 20 for both
    // and reaches 10 * 20 = 200.
    const shape_case cases[] = {
        {"multimap_new_sized", multimap_new_sized(7, 10, 3, 4), 3, 40, 1, 1},
        {"pair_multimap_new_sized", pair_multimap_new_sized(7, 10, 1, 2), 1, 20, 2, 1},
        {"multimap_new", multimap_new(7, 10), 2, 20, 1, 1},
        {"pair_multimap_new", pair_multimap_new(7, 10), 2, 20, 2, 1},
        {"quadruple_multimap_new", quadruple_multimap_new(7, 10), 2, 20, 4, 1},
        {"edge_multimap_new", edge_multimap_new(7, 10), 2, 20, 2, 2},
        {"edge_multimap_new3", edge_multimap_new3(7, 10), 3, 30, 2, 2},
        {"triple_multimap_new", triple_multimap_new(7, 10), 20, 200, 3, 1},
        {"pair_multimap_new_single", pair_multimap_new_single(7, 10), 1, 10, 2, 1},
        {"quadruple_multimap_new_single", quadruple_multimap_new_single(7, 10), 1, 10, 4, 1},
    };
    for (const shape_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.map, nullptr);
        EXPECT_EQ(c.map->buckets_per_key, c.buckets_per_key);
        EXPECT_EQ(c.map->capacity, c.capacity);
        EXPECT_EQ(c.map->value_width, c.value_width);
        EXPECT_EQ(c.map->key_width, c.key_width);
        EXPECT_EQ(c.map->rows, 10);
        EXPECT_EQ(c.map->count, 0);
        EXPECT_EQ(c.map->next[0], 0);
        // The key width decides which key table the map carries: integer keys are in keys,
        // two-integer keys in edge_keys. Code that handles both kinds has to choose by this before
        // it touches either pointer.
        if (c.key_width == 1) {
            EXPECT_EQ(c.map->keys->capacity, 10);
            EXPECT_EQ(c.map->keys->buckets, 7);
        } else {
            EXPECT_EQ(c.map->edge_keys->capacity, 10);
            EXPECT_EQ(c.map->edge_keys->buckets, 7);
        }
        multimap_free(c.map);
    }
    // A count of zero buckets, in the key table or per key, is refused with a null map, since a
    // bucket is chosen by a remainder and a remainder by zero is undefined. Zero keys are
    // accepted, as the growth tests below show.
    EXPECT_EQ(multimap_new(0, 4), nullptr);
    EXPECT_EQ(multimap_new_sized(3, 4, 0, 1), nullptr);
    EXPECT_EQ(pair_multimap_new_sized(0, 4, 2, 1), nullptr);
    EXPECT_EQ(edge_multimap_new(0, 4), nullptr);
    EXPECT_EQ(pair_multimap_new_single(0, 4), nullptr);
    multimap_free(nullptr);
}

TEST_F(multimaps, value_capacity_grows_by_a_fifth_or_eleven)
{
    struct growth_case {
        int32_t nkeys, values_per_key, grown;
    };
    // Capacity grows by the larger of a fifth and 11. From 5 * 2 = 10 a fifth is 2, so 11 is added
    // and gives 21; from 10 * 10 = 100 a fifth is 20 and gives 120; from 0 the result is 11.
    for (const growth_case &c : {growth_case{5, 2, 21}, growth_case{10, 10, 120}, growth_case{0, 0, 11}}) {
        multimap *m = multimap_new_sized(7, c.nkeys, 1, c.values_per_key);
        const int32_t initial = m->capacity;
        const int32_t key = 3;
        // The bound is inclusive, so the loop stores one value more than fits and the last
        // insertion forces exactly one growth. Nothing is removed, so entry numbers follow the
        // values: value v gets entry v + 1.
        for (int32_t v = 0; v <= initial; ++v) ASSERT_EQ(multimap_insert(m, &key, &v), v + 1);
        EXPECT_EQ(m->capacity, c.grown);
        EXPECT_EQ(multimap_count(m, 1), initial + 1);
        multimap_free(m);
    }
}

TEST_F(multimaps, rows_follow_the_key_table)
{
    // With zero keys asked for, the key table and the rows start empty, and the first insertion
    // has to grow them before it can store anything.
    multimap *m = multimap_new(5, 0);
    EXPECT_EQ(m->rows, 0);
    const int32_t key = 42, value = 1;
    EXPECT_EQ(multimap_insert(m, &key, &value), 1);
    // Growth of the key table adds the larger of a seventeenth and 21, so 0 becomes 21. The map
    // must raise its rows by the same step, because a key's index in the table is also its row
    // number.
    EXPECT_EQ(m->keys->capacity, 21);
    EXPECT_EQ(m->rows, 21);
    // Key 42 already has row 1, so keys 0 to 19 fill rows 2 to 21 and key 20 is the one that needs
    // row 22 and triggers the second growth. Afterwards 23 keys are stored.
    for (int32_t k = 0; k < 22; ++k) multimap_insert(m, &k, &value);
    EXPECT_EQ(m->keys->capacity, 42);  // 21 + max(21 / 17, 21)
    EXPECT_EQ(m->rows, 42);
    // Looking each key up again after the growth shows that the rows kept their values and that
    // the key table still leads to the right ones.
    for (int32_t k = 0; k < 22; ++k) EXPECT_EQ(multimap_count(m, key_index_find(m->keys, &k)), 1);

    // Resize: rows bring the key table along, new rows are empty.
    EXPECT_EQ(multimap_resize(m, 60, 0), 0);
    EXPECT_EQ(m->keys->capacity, 60);
    for (int32_t r = 24; r <= 60; ++r) EXPECT_EQ(multimap_count(m, r), 0);
    // A zero argument to multimap_resize leaves that dimension as it is: the call above changed
    // the rows alone, this one changes the value capacity alone.
    EXPECT_EQ(multimap_resize(m, 0, 500), 0);
    EXPECT_EQ(m->capacity, 500);
    EXPECT_EQ(m->next[0], 0);
    // The map holds 23 keys and 23 values here, so 10 rows or 5 values would cut off stored data.
    // Both requests get -1, and the row count checked afterwards is still 60.
    EXPECT_EQ(multimap_resize(m, 10, 0), -1);  // fewer rows than keys
    EXPECT_EQ(multimap_resize(m, 0, 5), -1);   // fewer values than stored
    EXPECT_EQ(m->rows, 60);
    multimap_free(m);
}

// ---- values ----------------------------------------------------------------

TEST_F(multimaps, a_value_is_stored_once_per_key)
{
    multimap *m = multimap_new(5, 4);
    const int32_t k1 = 1, k2 = 2, v = 9;
    // Inserting a value the key already has returns the existing entry and leaves count alone. The
    // same value under another key is a separate entry, because the search for duplicates stays
    // within one row.
    const int32_t e = multimap_insert(m, &k1, &v);
    EXPECT_EQ(multimap_insert(m, &k1, &v), e);
    EXPECT_EQ(m->count, 1);
    EXPECT_NE(multimap_insert(m, &k2, &v), e);
    EXPECT_EQ(m->count, 2);
    EXPECT_EQ(multimap_count(m, 1), 1);
    EXPECT_EQ(multimap_count(m, 2), 1);
    multimap_free(m);
}

TEST_F(multimaps, iteration_goes_bucket_by_bucket_in_insertion_order)
{
    // Room is made for 2 * 2 = 4 values but six are inserted, so the order is checked on a map
    // whose value array has grown on the way.
    multimap *m = multimap_new_sized(5, 2, 3, 2);
    const int32_t key = -17;
    // Buckets |v| mod 3: 5 -> 2, 3 -> 0, 1 -> 1, -4 -> 1, 2 -> 2, 6 -> 0.
    for (int32_t v : {5, 3, 1, -4, 2, 6}) multimap_insert(m, &key, &v);
    // The values get entries 1 to 6 in insertion order. Bucket 0 then yields 3 and 6, bucket 1
    // yields 1 and -4, bucket 2 yields 5 and 2. Within a bucket the older entry comes first;
    // across buckets, insertion order is lost.
    const std::vector<std::vector<int32_t>> expected = {{3}, {6}, {1}, {-4}, {5}, {2}};
    EXPECT_EQ(iterate(m, key), expected);
    EXPECT_EQ(get_all(m, key_index_find(m->keys, &key)), expected);
    int32_t *v = nullptr;
    // Six values are stored, so position 7 is past the end and position 0 is before the start;
    // both give 0 and not an entry.
    EXPECT_EQ(multimap_get(m, 1, 7, &v), 0);
    EXPECT_EQ(multimap_get(m, 1, 0, &v), 0);
    // Row 0 is what a failed key lookup returns. Counting it gives 0, so callers can pass the
    // result of a lookup straight to multimap_count without testing it first.
    EXPECT_EQ(multimap_count(m, 0), 0);
    EXPECT_EQ(multimap_count(m, 2), 0);  // a row without a key

    const int32_t absent = 4;
    EXPECT_TRUE(iterate(m, absent).empty());
    multimap_free(m);
}

TEST_F(multimaps, removal_keeps_holes_below_the_highest_entry)
{
    multimap *m = multimap_new(5, 4);
    const int32_t key = 3;
    for (int32_t v : {10, 11, 12}) multimap_insert(m, &key, &v);
    const int32_t v11 = 11, v12 = 12, v13 = 13, v14 = 14;
    // A removal returns the entry it freed, or 0 if there was none. Here count is the highest
    // entry number in use and not the number of values: after 11 goes, two values remain while
    // count is still 3.
    EXPECT_EQ(multimap_remove(m, &key, &v11), 2);  // not the highest: count stays
    EXPECT_EQ(m->count, 3);
    EXPECT_EQ(multimap_insert(m, &key, &v13), 4);  // takes count + 1
    EXPECT_EQ(multimap_remove(m, &key, &v13), 4);  // the highest: count drops
    EXPECT_EQ(m->count, 3);
    // Value 14 takes entry 4 again because removing 13 lowered count to 3. Entry 2, the hole left
    // by 11, isn't reused. A new entry is thus above the live ones, which keeps each bucket in
    // insertion order.
    EXPECT_EQ(multimap_insert(m, &key, &v14), 4);
    EXPECT_EQ(multimap_remove(m, &key, &v11), 0);
    const int32_t other = 8;
    EXPECT_EQ(multimap_remove(m, &other, &v12), 0);
    EXPECT_EQ(iterate(m, key), (std::vector<std::vector<int32_t>>{{10}, {12}, {14}}));

    // The key keeps its row when its last value goes.
    for (int32_t v : {10, 12, 14}) EXPECT_NE(multimap_remove(m, &key, &v), 0);
    EXPECT_EQ(multimap_count(m, 1), 0);
    EXPECT_EQ(key_index_find(m->keys, &key), 1);
    multimap_free(m);
}

TEST_F(multimaps, pair_triple_and_quadruple_values_compare_ordered)
{
    // The map has two buckets per key and the pairs {1, 2} and {2, 1} hold the same numbers, so a
    // comparison that ignored order would merge them. Two different entries show that pair values
    // are compared place by place.
    multimap *p = pair_multimap_new(5, 2);
    const int32_t key = 6, ab[2] = {1, 2}, ba[2] = {2, 1};
    const int32_t e = pair_multimap_insert(p, &key, ab);
    EXPECT_NE(pair_multimap_insert(p, &key, ba), e);
    EXPECT_EQ(pair_multimap_insert(p, &key, ab), e);
    EXPECT_EQ(pair_multimap_find(p, &key, ab), e);
    const int32_t absent_key = 7, absent_value[2] = {0, 3};
    EXPECT_EQ(pair_multimap_find(p, &absent_key, ab), 0);
    EXPECT_EQ(pair_multimap_find(p, &key, absent_value), 0);
    EXPECT_EQ(pair_multimap_remove(p, &key, ab), e);
    EXPECT_EQ(pair_multimap_find(p, &key, ab), 0);
    int32_t *value = nullptr;
    // Position 1 now delivers {2, 1}, which is entry 2, because the pair stored before it has been
    // removed. Positions close up after a removal, entry numbers do not.
    EXPECT_NE(pair_multimap_get(p, 1, 1, &value), 0);
    EXPECT_EQ(value[0], 2);
    EXPECT_EQ(value[1], 1);
    EXPECT_EQ(pair_multimap_resize(p, 30, 40), 0);
    // The entry is still 2 after the resize, so entry numbers held by a caller stay valid when
    // rows and value capacity change.
    EXPECT_EQ(pair_multimap_find(p, &key, ba), 2);
    multimap_free(p);

    multimap *t = triple_multimap_new(5, 1);
    const int32_t t1[3] = {1, 2, 3}, t2[3] = {3, 2, 1};
    EXPECT_EQ(triple_multimap_insert(t, &key, t1), 1);
    EXPECT_EQ(triple_multimap_insert(t, &key, t2), 2);
    EXPECT_EQ(triple_multimap_insert(t, &key, t1), 1);
    EXPECT_EQ(iterate(t, key), (std::vector<std::vector<int32_t>>{{1, 2, 3}, {3, 2, 1}}));
    EXPECT_EQ(triple_multimap_find(t, &key, t2), 2);
    EXPECT_EQ(triple_multimap_find(t, &absent_key, t2), 0);
    EXPECT_EQ(triple_multimap_remove(t, &key, t1), 1);
    EXPECT_EQ(triple_multimap_find(t, &key, t1), 0);
    EXPECT_EQ(triple_multimap_remove(t, &key, t1), 0);
    EXPECT_EQ(iterate(t, key), (std::vector<std::vector<int32_t>>{{3, 2, 1}}));
    EXPECT_EQ(triple_multimap_resize(t, 0, 100), 0);
    multimap_free(t);

    // This kind has a single bucket per key and starts with room for one value, so the second
    // quadruple makes the value array grow.
    multimap *q = quadruple_multimap_new_single(5, 1);
    const int32_t q1[4] = {4, 3, 2, 1}, q2[4] = {1, 2, 3, 4};
    EXPECT_EQ(quadruple_multimap_insert(q, &key, q1), 1);
    EXPECT_EQ(quadruple_multimap_insert(q, &key, q2), 2);
    EXPECT_EQ(quadruple_multimap_insert(q, &key, q1), 1);
    // The first value of a row is fetched by row number, not by key. Row 1 gives the oldest
    // quadruple, and row 2, which no key has taken, gives 0.
    EXPECT_EQ(quadruple_multimap_first(q, 1, &value), 1);
    EXPECT_EQ(std::vector<int32_t>(value, value + 4), std::vector<int32_t>(q1, q1 + 4));
    EXPECT_EQ(quadruple_multimap_first(q, 2, &value), 0);
    EXPECT_EQ(quadruple_multimap_resize(q, 8, 8), 0);
    multimap_free(q);
}

TEST_F(multimaps, edge_keys_are_unordered_and_values_on_request)
{
    // The unordered functions disregard the orientation of both the edge and its value, so {4, 9}
    // with {2, 7} and {9, 4} with {7, 2} are one entry under one key.
    multimap *m = edge_multimap_new(7, 2);
    const int32_t edge[2] = {4, 9}, reversed[2] = {9, 4};
    const int32_t v27[2] = {2, 7}, v72[2] = {7, 2};
    const int32_t e = edge_multimap_insert_unordered(m, edge, v27);
    EXPECT_EQ(edge_multimap_insert_unordered(m, reversed, v72), e);
    EXPECT_EQ(m->edge_keys->count, 1);
    EXPECT_EQ(edge_multimap_find_unordered(m, reversed, v72), e);

    // The ordered insertion stores both orientations.
    multimap *o = edge_multimap_new3(7, 2);
    // With the ordered insertion only the value's order matters; the edge is still matched in
    // either orientation. So f and g differ, yet both sit in row 1, and storing {7, 2} under the
    // unreversed edge finds g again.
    const int32_t f = edge_multimap_insert(o, edge, v27);
    const int32_t g = edge_multimap_insert(o, reversed, v72);
    EXPECT_NE(f, g);
    EXPECT_EQ(edge_multimap_insert(o, edge, v72), g);
    EXPECT_EQ(multimap_count(o, 1), 2);
    // The iteration is started with the reversed edge and still meets both entries, so iterator
    // and insertion agree on which row an edge belongs to.
    multimap_iter it = {o, 0, 0, 0};
    multimap_iter_begin(&it, reversed);
    EXPECT_EQ(multimap_iter_next(&it), f);
    EXPECT_EQ(multimap_iter_next(&it), g);
    EXPECT_EQ(multimap_iter_next(&it), 0);
    EXPECT_EQ(edge_multimap_resize(o, 50, 50), 0);
    EXPECT_EQ(o->edge_keys->capacity, 50);

    multimap *c = edge_multimap_copy(o);
    ASSERT_NE(c, nullptr);
    const int32_t v11[2] = {1, 1};
    // The copy continues the numbering of its source: two entries were taken over, so the new one
    // is 3. The counts that follow, 2 in the source and 3 in the copy, show that the two share no
    // storage.
    EXPECT_EQ(edge_multimap_insert(c, edge, v11), 3);
    EXPECT_EQ(multimap_count(o, 1), 2);
    EXPECT_EQ(multimap_count(c, 1), 3);
    multimap_free(c);
    multimap_free(o);
    multimap_free(m);
}

TEST_F(multimaps, unordered_pair_keys_hold_integer_values)
{
    multimap *m = upair_multimap_new(7, 2);
    EXPECT_EQ(m->buckets_per_key, 2);
    EXPECT_EQ(m->value_width, 1);
    const int32_t side[2] = {4, 9}, reversed[2] = {9, 4}, other[2] = {4, 10};
    // The key is an unordered pair passed as two integers, while the value is a single integer
    // passed directly, not through a pointer.
    const int32_t e = upair_multimap_insert(m, side, 5);
    EXPECT_EQ(upair_multimap_insert(m, reversed, 5), e);  // the same value in either pair order
    EXPECT_NE(upair_multimap_insert(m, reversed, 6), e);
    EXPECT_NE(upair_multimap_insert(m, other, 5), e);
    EXPECT_EQ(m->edge_keys->count, 2);
    EXPECT_EQ(multimap_count(m, 1), 2);
    // Values go to bucket |value| mod 2 of their pair's row: 6 before 5.
    std::vector<std::vector<int32_t>> values = get_all(m, 1);
    EXPECT_EQ(values, (std::vector<std::vector<int32_t>>{{6}, {5}}));
    EXPECT_EQ(upair_multimap_resize(m, 20, 40), 0);
    EXPECT_EQ(m->capacity, 40);
    multimap_free(m);

    // Values under integer keys, looked up directly.
    multimap *n = multimap_new(5, 2);
    const int32_t key = 3, value = 8;
    const int32_t f = multimap_insert(n, &key, &value);
    // multimap_find_value takes key and value directly and returns the entry. A missing value and
    // a missing key both give 0, so the result alone doesn't tell which of the two was absent.
    EXPECT_EQ(multimap_find_value(n, 3, 8), f);
    EXPECT_EQ(multimap_find_value(n, 3, 9), 0);
    EXPECT_EQ(multimap_find_value(n, 4, 8), 0);
    multimap_free(n);
}

TEST_F(multimaps, copies_are_deep)
{
    multimap *m = multimap_new(3, 2);
    // Key k gets the values 0 to k - 1. Key 0 gets none, so it is never inserted, and its lookup
    // below returns row 0 with a count of 0. The 45 insertions also force both tables to grow
    // before the copy is made.
    for (int32_t k = 0; k < 10; ++k)
        for (int32_t v = 0; v < k; ++v) multimap_insert(m, &k, &v);
    multimap *c = multimap_copy(m);
    ASSERT_NE(c, nullptr);
    const int32_t k = 4, v = 100;
    multimap_insert(c, &k, &v);
    for (int32_t key = 0; key < 10; ++key) {
        const int32_t r = key_index_find(m->keys, &key);
        EXPECT_EQ(key_index_find(c->keys, &key), r);
        EXPECT_EQ(multimap_count(m, r), key);
        // Key 4 has one value more in the copy, 5 against 4 in the source. The other keys must
        // match in both maps.
        EXPECT_EQ(multimap_count(c, r), key + (key == 4));
    }
    multimap_free(c);
    multimap_free(m);
}

// ---- randomized --------------------------------------------------------------

TEST_F(multimaps, randomized_against_a_map_of_sets)
{
    // Integer values and ordered pairs with removal; the iteration order must
    // be the bucket order, each bucket by increasing entry (insertion order).
    std::mt19937 rng(7);
    // Room for 4 keys and 8 values against up to 401 different keys makes the tables grow again
    // and again while the operations run.
    multimap *m = multimap_new_sized(61, 4, 3, 2);
    multimap *p = pair_multimap_new(61, 4);
    std::map<int32_t, std::map<int32_t, int32_t>> model;                     // key -> value -> entry
    std::map<int32_t, std::map<std::pair<int32_t, int32_t>, int32_t>> pairs;  // key -> pair -> entry
    // These mirror the maps' count. They are kept separately from the models because after
    // removals count can be larger than the number of values stored.
    int32_t highest = 0, highest_pair = 0;
    for (int op = 0; op < 100000; ++op) {
        const int32_t key = static_cast<int32_t>(rng() % 401) - 200;
        const int32_t value = static_cast<int32_t>(rng() % 61) - 30;
        const int32_t pair[2] = {value, static_cast<int32_t>(rng() % 5)};
        const std::pair<int32_t, int32_t> pkey(pair[0], pair[1]);
        switch (rng() % 5) {
        case 0:
        case 1: {
            // The model is searched before the insertion so that it tells whether the value is
            // new. A known value must return its recorded entry, a new one must get the entry
            // right after the highest.
            auto &values = model[key];
            const auto it = values.find(value);
            const int32_t e = multimap_insert(m, &key, &value);
            if (it != values.end()) {
                ASSERT_EQ(e, it->second);
            } else {
                ASSERT_EQ(e, highest + 1);
                values[value] = e;
                highest = e;
            }
            auto &pvalues = pairs[key];
            const auto pit = pvalues.find(pkey);
            const int32_t f = pair_multimap_insert(p, &key, pair);
            if (pit != pvalues.end()) {
                ASSERT_EQ(f, pit->second);
            } else {
                ASSERT_EQ(f, highest_pair + 1);
                pvalues[pkey] = f;
                highest_pair = f;
            }
            break;
        }
        case 2: {
            auto kit = model.find(key);
            int32_t expected = 0;
            if (kit != model.end()) {
                const auto it = kit->second.find(value);
                if (it != kit->second.end()) {
                    expected = it->second;
                    kit->second.erase(it);
                }
            }
            ASSERT_EQ(multimap_remove(m, &key, &value), expected);
            // Removing the highest entry lowers count by one and no further, even if the entry
            // below is a hole. With 4 removed and then 5, count becomes 4 and the next insertion
            // takes 5.
            if (expected && expected == highest) --highest;
            ASSERT_EQ(m->count, highest);
            break;
        }
        case 3: {
            auto kit = pairs.find(key);
            int32_t expected = 0;
            if (kit != pairs.end()) {
                const auto it = kit->second.find(pkey);
                if (it != kit->second.end()) expected = it->second;
            }
            // The search is checked before any removal. A nonzero expectation means that kit
            // points to a real key, which is what makes the erase below valid.
            ASSERT_EQ(pair_multimap_find(p, &key, pair), expected);
            if (expected && rng() % 2) {
                ASSERT_EQ(pair_multimap_remove(p, &key, pair), expected);
                kit->second.erase(pkey);
                if (expected == highest_pair) --highest_pair;
            }
            break;
        }
        case 4: {
            std::vector<int32_t> entries;
            const auto values = iterate(m, key, &entries);
            const auto kit = model.find(key);
            // A key missing from the model counts as having no values. The loop below then has no
            // rounds, so kit isn't dereferenced while it is the end iterator.
            const size_t expected_count = kit == model.end() ? 0 : kit->second.size();
            ASSERT_EQ(values.size(), expected_count);
            ASSERT_EQ(multimap_count(m, key_index_find(m->keys, &key)), static_cast<int32_t>(expected_count));
            for (size_t i = 0; i < values.size(); ++i) {
                ASSERT_EQ(kit->second.at(values[i][0]), entries[i]);
                if (i) {
                    // The bucket is recomputed from the absolute value, as the map does for
                    // negative numbers: -4 goes to bucket 1 and 6 to bucket 0, so 6 must come out
                    // before -4. Equal buckets must show rising entries.
                    const int32_t b0 = std::abs(values[i - 1][0]) % 3, b1 = std::abs(values[i][0]) % 3;
                    ASSERT_TRUE(b0 < b1 || (b0 == b1 && entries[i - 1] < entries[i]));
                }
            }
            break;
        }
        }
    }
    // Final sweep through multimap_get.
    for (const auto &kv : model) {
        const int32_t r = key_index_find(m->keys, &kv.first);
        std::set<int32_t> got;
        for (const auto &v : get_all(m, r)) got.insert(v[0]);
        std::set<int32_t> expected;
        for (const auto &v : kv.second) expected.insert(v.first);
        ASSERT_EQ(got, expected);
    }
    multimap_free(m);
    multimap_free(p);
}

TEST_F(multimaps, randomized_edge_multimap_against_a_map_of_sets)
{
    std::mt19937 rng(8);
    multimap *m = edge_multimap_new3(53, 1);
    using pair_key = std::pair<int32_t, int32_t>;
    std::map<pair_key, std::map<pair_key, int32_t>> model;  // edge -> unordered value -> entry
    for (int op = 0; op < 100000; ++op) {
        const int32_t edge[2] = {static_cast<int32_t>(rng() % 50), static_cast<int32_t>(rng() % 50)};
        const int32_t value[2] = {static_cast<int32_t>(rng() % 9) - 4, static_cast<int32_t>(rng() % 9) - 4};
        // std::minmax returns references to its arguments; naming the pair type here copies the
        // numbers at once. The smaller end comes first, so {9, 4} and {4, 9} are the same key of
        // the model.
        const pair_key ekey = std::minmax(edge[0], edge[1]);
        const pair_key vkey = std::minmax(value[0], value[1]);
        // This adds an empty set for an edge that is merely searched for, so the model can hold
        // edges the map has never seen. The final sweep copes with that, as such an edge gives row
        // 0 and a count of 0.
        auto &values = model[ekey];
        const auto it = values.find(vkey);
        if (rng() % 2) {
            const int32_t e = edge_multimap_insert_unordered(m, edge, value);
            if (it == values.end()) {
                // Nothing is removed in this test, so a new entry is equal to count after the
                // insertion.
                ASSERT_EQ(e, m->count);
                values[vkey] = e;
            } else {
                ASSERT_EQ(e, it->second);
            }
        } else {
            ASSERT_EQ(edge_multimap_find_unordered(m, edge, value), it == values.end() ? 0 : it->second);
        }
    }
    for (const auto &kv : model) {
        // The key is handed over with the larger end first, the reverse of the model's order, so
        // the sweep also checks that the lookup ignores orientation.
        const int32_t key[2] = {kv.first.second, kv.first.first};
        const int32_t r = pair_hash_find_unordered(m->edge_keys, key);
        ASSERT_EQ(multimap_count(m, r), static_cast<int32_t>(kv.second.size()));
    }
    multimap_free(m);
}

// ---- memory failures -------------------------------------------------------

TEST_F(multimaps, constructors_and_copies_fail_cleanly)
{
    // Each round makes a map while an allocation is made to fail, frees the result and compares
    // the number of live blocks with the number at the start. A constructor that gave up halfway
    // and kept a block would raise it. A failed round frees a null map, which is allowed.
    auto check = [](auto make) {
        const int64_t live = norvane_alloc_test_live_blocks();
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            multimap *made = make();
            multimap_free(made);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            return made != nullptr;
        });
        // At least one failure must have been met; otherwise the checks above would have run on
        // successful calls alone.
        EXPECT_GT(met, 0);
    };
    check([] { return multimap_new(5, 3); });
    check([] { return edge_multimap_new(5, 3); });
    check([] { return triple_multimap_new(5, 3); });
    multimap *m = multimap_new(5, 3);
    multimap *e = edge_multimap_new(5, 3);
    // Five keys go into maps made for three, so the copies below are taken from maps that have
    // already grown.
    for (int32_t k = 0; k < 5; ++k) {
        const int32_t edge[2] = {k, k + 1};
        multimap_insert(m, &k, &k);
        edge_multimap_insert(e, edge, edge);
    }
    check([&] { return multimap_copy(m); });
    check([&] { return edge_multimap_copy(e); });
    multimap_free(m);
    multimap_free(e);
}

TEST_F(multimaps, a_failed_insertion_adds_neither_key_nor_value)
{
    // A full multimap: the next new key needs the key table, the rows and the
    // value array to grow.
    for (const bool edge_kind : {false, true}) {
        SCOPED_TRACE(edge_kind ? "edge" : "integer");
        multimap *m = edge_kind ? edge_multimap_new(5, 2) : multimap_new(5, 2);
        for (int32_t k = 0; k < 2; ++k)
            for (int32_t v = 0; v < 2; ++v) {
                const int32_t pair_key[2] = {k, 100}, pair_value[2] = {v, v};
                ASSERT_NE(edge_kind ? edge_multimap_insert(m, pair_key, pair_value) : multimap_insert(m, &k, &v), 0);
            }
        // Two keys with two values each use up the 2 * 2 slots. This has to hold before the
        // failures start, or the insertion would not need to grow the value array.
        ASSERT_EQ(m->count, m->capacity);
        const int32_t key = 50, value = 7, pair_key[2] = {50, 100}, pair_value[2] = {7, 7};
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            const int32_t e =
                edge_kind ? edge_multimap_insert(m, pair_key, pair_value) : multimap_insert(m, &key, &value);
            if (e == 0) {
                // A failed insertion returns 0 and must leave the map as it was. The key gets its
                // index before the value is stored, so that step has to be undone if a later
                // allocation fails.
                EXPECT_EQ(edge_kind ? m->edge_keys->count : m->keys->count, 2);
                EXPECT_EQ(m->count, 4);
                // The count alone would not show a key still linked in its bucket, so the key is
                // also looked up and must not be found.
                EXPECT_EQ(edge_kind ? pair_hash_find_unordered(m->edge_keys, pair_key) : key_index_find(m->keys, &key),
                          0);
                for (int32_t r = 1; r <= 2; ++r) EXPECT_EQ(multimap_count(m, r), 2);
            }
            return e != 0;
        });
        EXPECT_GE(met, 3);
        // After the failures the same insertion succeeds and takes entry 5 and row 3, the next
        // free ones. The failed attempts used up no numbers.
        EXPECT_EQ(m->count, 5);
        EXPECT_EQ(multimap_count(m, 3), 1);
        multimap_free(m);
    }

    // Room for keys and rows, none for values: only the value array grows,
    // and a failure there still takes the new key back.
    multimap *m = multimap_new(5, 10);
    const int32_t first = 0;
    for (int32_t v = 0; v < 20; ++v) ASSERT_NE(multimap_insert(m, &first, &v), 0);
    const int32_t key = 50, value = 7;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        const int32_t e = multimap_insert(m, &key, &value);
        if (e == 0) {
            EXPECT_EQ(m->keys->count, 1);
            EXPECT_EQ(key_index_find(m->keys, &key), 0);
            EXPECT_EQ(m->capacity, 20);
        }
        return e != 0;
    });
    // Two failures are met, one for each array sized by the value capacity: the values and their
    // next links. More would mean that the key table or the rows had been reallocated without
    // need.
    EXPECT_EQ(met, 2);
    EXPECT_EQ(multimap_count(m, 2), 1);
    multimap_free(m);
}

TEST_F(multimaps, a_failed_resize_changes_nothing)
{
    // Rows and value capacity asked together: the key table, the rows and
    // the values keep their sizes when any allocation fails.
    for (const bool edge_kind : {false, true}) {
        SCOPED_TRACE(edge_kind ? "edge" : "integer");
        multimap *m = edge_kind ? edge_multimap_new(5, 2) : multimap_new(5, 2);
        for (int32_t k = 0; k < 2; ++k) {
            const int32_t pair_key[2] = {k, 100}, pair_value[2] = {k, 1};
            ASSERT_NE(edge_kind ? edge_multimap_insert(m, pair_key, pair_value) : multimap_insert(m, &k, &k), 0);
        }
        // The capacity is read through the map at each call because a resize changes it, and may
        // also replace the array behind it.
        auto key_capacity = [&] { return edge_kind ? m->edge_keys->capacity : m->keys->capacity; };
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            const int32_t status = multimap_resize(m, 30, 50);
            if (status != 0) {
                // Status -5 stands for an allocation that failed, while -1 is used for requests
                // the map refuses. Checking the exact number keeps the two apart.
                EXPECT_EQ(status, -5);
                EXPECT_EQ(key_capacity(), 2);
                EXPECT_EQ(m->rows, 2);
                EXPECT_EQ(m->capacity, 4);
                for (int32_t r = 1; r <= 2; ++r) EXPECT_EQ(multimap_count(m, r), 1);
            }
            return status == 0;
        });
        EXPECT_GE(met, 3);
        EXPECT_EQ(key_capacity(), 30);
        EXPECT_EQ(m->rows, 30);
        EXPECT_EQ(m->capacity, 50);
        // The 28 added rows must start without values. Row heads left unset would make the counts
        // follow links to entries that were never made.
        for (int32_t r = 3; r <= 30; ++r) EXPECT_EQ(multimap_count(m, r), 0);
        EXPECT_EQ(m->next[0], 0);
        multimap_free(m);
    }
}

// ---- filling at once -----------------------------------------------------------

// The pairs of a fill: for value ids 1 .. groups, a few distinct keys each
// (the vertices of elements), keys in [1, key_limit].
struct fill_pairs {
    // Parallel arrays: keys[i] belongs to values[i], and their order is the order in which
    // equivalent single insertions would run.
    std::vector<int32_t> keys, values;
    // The callback that multimap_fill uses to obtain its pairs. It copies both arrays whole, so
    // the pair count given to the fill must equal keys.size(). Returning 0 reports success.
    static int write(void *argument, int32_t *keys, int32_t *values)
    {
        const auto &p = *static_cast<const fill_pairs *>(argument);
        std::copy(p.keys.begin(), p.keys.end(), keys);
        std::copy(p.values.begin(), p.values.end(), values);
        return 0;
    }
};

// Builds the pairs for ids 1 to groups, drawing one to four keys for each id. With groups at 0
// both arrays stay empty.
fill_pairs random_pairs(uint32_t seed, int32_t groups, int32_t key_limit)
{
    std::mt19937 rng(seed);
    fill_pairs p;
    for (int32_t id = 1; id <= groups; ++id) {
        std::set<int32_t> seen;
        const int32_t corners = 1 + static_cast<int32_t>(rng() % 4);
        for (int32_t k = 0; k < corners; ++k) {
            const int32_t key = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(key_limit));
            // A key drawn twice for the same id is skipped, so no pair occurs twice. The fill test
            // relies on this when it expects insertion i to return entry i + 1; a repeated pair
            // would return an older entry.
            if (!seen.insert(key).second) continue;
            p.keys.push_back(key);
            p.values.push_back(id);
        }
    }
    return p;
}

// Every array and size of two integer multimaps, unused slots included.
void expect_same_tables(const multimap *a, const multimap *b)
{
    // Two null arrays count as equal, and a null against a real one as different, so std::equal
    // never gets a null pointer from a mismatch.
    auto same = [](const int32_t *x, const int32_t *y, size_t n) {
        return (!x && !y) || (x && y && std::equal(x, x + n, y));
    };
    // The sizes are compared first because the lengths below are taken from the first map and used
    // to read both. A failed assertion leaves this helper and prevents reading past the end of a
    // smaller array; the calling test goes on.
    ASSERT_EQ(a->rows, b->rows);
    ASSERT_EQ(a->count, b->count);
    ASSERT_EQ(a->capacity, b->capacity);
    ASSERT_EQ(a->buckets_per_key, b->buckets_per_key);
    const key_index *ka = a->keys, *kb = b->keys;
    ASSERT_EQ(ka->count, kb->count);
    ASSERT_EQ(ka->capacity, kb->capacity);
    ASSERT_EQ(ka->buckets, kb->buckets);
    // Keys and entries are numbered from 1, so these arrays have one slot more than their
    // capacity. The bucket heads have no such extra slot.
    const size_t key_slots = static_cast<size_t>(ka->capacity) + 1, slots = static_cast<size_t>(a->capacity) + 1;
    EXPECT_TRUE(same(ka->keys, kb->keys, key_slots));
    EXPECT_TRUE(same(ka->next, kb->next, key_slots));
    EXPECT_TRUE(same(ka->heads, kb->heads, static_cast<size_t>(ka->buckets)));
    EXPECT_TRUE(same(a->heads, b->heads, static_cast<size_t>(a->rows) * a->buckets_per_key));
    // One integer per slot is compared, which covers the whole array only for maps with a value
    // width of 1.
    EXPECT_TRUE(same(a->values, b->values, slots));
    EXPECT_TRUE(same(a->next, b->next, slots));
}

TEST_F(multimaps, a_fill_leaves_the_tables_of_its_inserts)
{
    struct fill_case {
        int32_t buckets, nkeys, buckets_per_key, values_per_key, groups, key_limit;
    };
    // Room for everything; key table, rows and values growing (from none);
    // one bucket per key; keys shared by many values; many values; enough
    // for several entry ranges of the threaded numbering and linking: keys
    // sharing key table buckets, each key alone in its bucket, very few
    // keys, a single one, and far more possible keys than values with the
    // key table growing from few entries.
    for (const fill_case &c :
         {fill_case{101, 400, 5, 6, 500, 300}, fill_case{7, 0, 2, 2, 300, 1000}, fill_case{13, 10, 1, 1, 200, 50},
          fill_case{3, 3, 3, 3, 1000, 4}, fill_case{11, 11, 5, 6, 0, 10}, fill_case{1001, 2000, 5, 6, 8000, 3000},
          fill_case{3001, 6000, 5, 6, 40000, 30000}, fill_case{20000, 100, 5, 6, 40000, 20000},
          fill_case{5, 5, 3, 3, 40000, 3}, fill_case{3, 3, 2, 2, 40000, 1}, fill_case{7, 50, 2, 2, 40000, 2000000}}) {
        SCOPED_TRACE(testing::Message() << "groups " << c.groups << " keys " << c.nkeys);
        // The seed comes from the case itself, so each case gets the same pairs on every run and
        // the three ways of filling work on the same input.
        const fill_pairs p = random_pairs(static_cast<uint32_t>(c.groups + c.key_limit), c.groups, c.key_limit);
        multimap *inserted = multimap_new_sized(c.buckets, c.nkeys, c.buckets_per_key, c.values_per_key);
        multimap *filled = multimap_new_sized(c.buckets, c.nkeys, c.buckets_per_key, c.values_per_key);
        // The reference map is built by single insertions. It defines what a fill must reproduce,
        // down to the capacities reached by growing step by step.
        for (size_t i = 0; i < p.keys.size(); ++i)
            ASSERT_EQ(multimap_insert(inserted, &p.keys[i], &p.values[i]), static_cast<int32_t>(i) + 1);
        // The fill takes the number of pairs, the largest key allowed, the callback and its
        // argument. The const_cast is needed because the argument is a plain void pointer; write
        // only reads through it. The case with 0 groups must succeed as well.
        ASSERT_EQ(multimap_fill(filled, static_cast<int32_t>(p.keys.size()), c.key_limit, fill_pairs::write,
                                const_cast<fill_pairs *>(&p)),
                  0);
        expect_same_tables(inserted, filled);
        // The result must not depend on the number of threads, so entry numbers and links have to
        // equal those of the sequential insertions for 2 and for 8.
        for (int32_t threads : {2, 8}) {
            SCOPED_TRACE(threads);
            multimap *threaded = multimap_new_sized(c.buckets, c.nkeys, c.buckets_per_key, c.values_per_key);
            ASSERT_EQ(multimap_fill_threaded(threaded, static_cast<int32_t>(p.keys.size()), c.key_limit, threads,
                                             fill_pairs::write, const_cast<fill_pairs *>(&p)),
                      0);
            expect_same_tables(inserted, threaded);
            multimap_free(threaded);
        }
        // The filled map goes on like the other.
        const int32_t key = c.key_limit + 1, value = 9;
        EXPECT_EQ(multimap_insert(filled, &key, &value), multimap_insert(inserted, &key, &value));
        expect_same_tables(inserted, filled);
        multimap_free(inserted);
        multimap_free(filled);
    }
}

TEST_F(multimaps, a_map_made_for_a_fill_holds_what_a_cleared_one_holds)
{
    // On one thread and with the threaded linking; then a failing fill (a
    // key out of range, every allocation failing in turn) leaves a map that
    // goes on as an empty one.
    const int32_t key = 3, value = 9;
    for (int32_t groups : {300, 16000}) {
        SCOPED_TRACE(groups);
        fill_pairs p = random_pairs(static_cast<uint32_t>(groups), groups, 500);
        const int32_t n = static_cast<int32_t>(p.keys.size());
        multimap *inserted = multimap_new_sized(101, 400, 5, 6);
        for (size_t i = 0; i < p.keys.size(); ++i) multimap_insert(inserted, &p.keys[i], &p.values[i]);
        // A map from multimap_new_for_fill must end up identical to the inserted one after the
        // fill, whether the linking runs on one thread or on four.
        for (int32_t threads : {1, 4}) {
            multimap *filled = multimap_new_for_fill(101, 400, 5, 6);
            ASSERT_EQ(multimap_fill_threaded(filled, n, 500, threads, fill_pairs::write, &p), 0);
            expect_same_tables(inserted, filled);
            multimap_free(filled);
        }
        // After a failure the map must be usable as an empty one. The row heads are checked
        // directly, since a leftover head would lead a later search into entries of the abandoned
        // fill. The insertion must then get entry 1, as in a new map.
        auto expect_empty_after_failure = [&](multimap *m, int32_t status) {
            EXPECT_NE(status, 0);
            EXPECT_EQ(m->count, 0);
            EXPECT_EQ(m->keys->count, 0);
            const int32_t *heads = m->heads;
            EXPECT_TRUE(std::all_of(heads, heads + static_cast<size_t>(m->rows) * m->buckets_per_key,
                                    [](int32_t h) { return h == 0; }));
            ASSERT_EQ(multimap_insert(m, &key, &value), 1);
            EXPECT_EQ(multimap_find_value(m, key, value), 1);
        };
        const int32_t last_key = p.keys.back();
        // The limit is 500, so 501 is just out of range. It is placed in the last pair, with many
        // valid pairs before it.
        p.keys.back() = 501;
        for (int32_t threads : {1, 4}) {
            multimap *m = multimap_new_for_fill(101, 400, 5, 6);
            expect_empty_after_failure(m, multimap_fill_threaded(m, n, 500, threads, fill_pairs::write, &p));
            multimap_free(m);
        }
        // The original key is put back because the reference map was built with it and the
        // successful rounds below are compared with that map.
        p.keys.back() = last_key;
        nvtest::for_each_allocation_failure([&] {
            multimap *m = multimap_new_for_fill(101, 400, 5, 6);
            // Making the map can be the step that fails; then there is nothing to check or to
            // free.
            if (!m) return;
            const int32_t status = multimap_fill_threaded(m, n, 500, 4, fill_pairs::write, &p);
            // A round may end either way, and both results are fully checked: the tables of the
            // insertions on success, an empty and usable map on failure.
            if (status == 0)
                expect_same_tables(inserted, m);
            else
                expect_empty_after_failure(m, status);
            multimap_free(m);
        });
        multimap_free(inserted);
    }
}

TEST_F(multimaps, a_fill_refuses_what_it_cannot_take_and_fails_cleanly)
{
    fill_pairs p = random_pairs(3, 50, 20);
    const int32_t n = static_cast<int32_t>(p.keys.size());
    multimap *m = multimap_new(7, 4);
    p.keys.back() = 0;  // out of range
    EXPECT_EQ(multimap_fill(m, n, 20, fill_pairs::write, &p), -1);
    EXPECT_EQ(m->count, 0);
    EXPECT_EQ(m->keys->count, 0);
    p.keys.back() = 1;
    const int32_t key = 1, value = 1;
    // A single stored value is enough for the next fill to be refused with -1, even though its
    // pairs are now within range. A fill numbers its entries from 1, which would collide with
    // those already there.
    ASSERT_NE(multimap_insert(m, &key, &value), 0);
    EXPECT_EQ(multimap_fill(m, n, 20, fill_pairs::write, &p), -1);  // not empty
    multimap_free(m);
    // A key out of range at the end of enough values for the threaded
    // linking.
    fill_pairs wide = random_pairs(7, 20000, 5000);
    wide.keys.back() = 5001;
    m = multimap_new(7, 4);
    EXPECT_EQ(multimap_fill_threaded(m, static_cast<int32_t>(wide.keys.size()), 5000, 4, fill_pairs::write, &wide), -1);
    EXPECT_EQ(m->count, 0);
    EXPECT_EQ(m->keys->count, 0);
    multimap_free(m);

    // Every allocation failing in turn, on one thread and with the
    // threaded linking (enough values for it).
    fill_pairs many = random_pairs(5, 16000, 500);
    for (fill_pairs *q : {&p, &many}) {
        // The limit must be the one the pairs were drawn with: 20 for the small set, which is
        // filled on one thread, and 500 for the large one, which is filled on four.
        const int32_t count = static_cast<int32_t>(q->keys.size()), limit = q == &p ? 20 : 500;
        multimap *inserted = multimap_new(7, 4);
        for (size_t i = 0; i < q->keys.size(); ++i) multimap_insert(inserted, &q->keys[i], &q->values[i]);
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            multimap *filled = multimap_new(7, 4);
            if (!filled) return;
            const int32_t status = multimap_fill_threaded(filled, count, limit, q == &p ? 1 : 4, fill_pairs::write, q);
            if (status == 0) {
                expect_same_tables(inserted, filled);
            } else {
                // With valid pairs the only failure left is memory, so the status must be exactly
                // -5, and neither keys nor values may remain counted.
                EXPECT_EQ(status, -5);
                EXPECT_EQ(filled->count, 0);
                EXPECT_EQ(filled->keys->count, 0);
            }
            multimap_free(filled);
        });
        EXPECT_GE(met, 4);
        multimap_free(inserted);
    }
}

// ---- int_array ---------------------------------------------------------------

TEST_F(int_arrays, append_doubles_a_full_array)
{
    EXPECT_EQ(int_array_new(0), nullptr);
    int_array *a = int_array_new(4);
    ASSERT_NE(a, nullptr);
    // The append returns the new number of elements, so 0 is free to report a failure.
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(int_array_append(a, 10 + i), i + 1);
    EXPECT_EQ(a->capacity, 4);
    // The fifth element doesn't fit into 4 slots, so the capacity doubles to 8. Element 4 holds
    // the new value, and the slots from 5 on are zeroed.
    EXPECT_EQ(int_array_append(a, 14), 5);
    EXPECT_EQ(a->capacity, 8);
    for (int32_t i = 5; i < 8; ++i) EXPECT_EQ(a->data[i], 0);  // new slots zeroed
    int_array_free(a);
    int_array_free(nullptr);
}

TEST_F(int_arrays, remove_moves_the_last_element_into_the_hole)
{
    int_array *a = int_array_new(2);
    // The third value exceeds the capacity of 2, so the removals work on an array that has grown.
    for (int32_t v : {5, 6, 7}) int_array_append(a, v);
    // The last element, 7, fills the place of 5, so {5, 6, 7} becomes {7, 6}. Removal doesn't keep
    // the order, and an index held by a caller may refer to another value afterwards. The result
    // is 1 for a removed value and 0 for a missing one.
    EXPECT_EQ(int_array_remove(a, 5), 1);
    EXPECT_EQ(a->count, 2);
    EXPECT_EQ(a->data[0], 7);
    EXPECT_EQ(a->data[1], 6);
    EXPECT_EQ(int_array_remove(a, 5), 0);

    // A value present twice: the first occurrence goes.
    for (int32_t v : {7, 8}) int_array_append(a, v);  // 7 6 7 8
    EXPECT_EQ(int_array_remove(a, 7), 1);              // 8 6 7
    EXPECT_EQ(std::vector<int32_t>(a->data, a->data + a->count), (std::vector<int32_t>{8, 6, 7}));
    int_array_free(a);
}

TEST_F(int_arrays, resize_and_memory_failures)
{
    int_array *a = int_array_new(2);
    int_array_append(a, 1);
    int_array_append(a, 2);
    // int_array_resize returns the capacity in force afterwards, not a status. A caller detects a
    // refusal or a failure by comparing it with the capacity asked for.
    EXPECT_EQ(int_array_resize(a, 6), 6);
    for (int32_t i = 2; i < 6; ++i) EXPECT_EQ(a->data[i], 0);
    EXPECT_EQ(int_array_resize(a, 0), 6);  // refused
    EXPECT_EQ(int_array_resize(a, 1), 1);
    EXPECT_EQ(a->count, 1);  // cut to the capacity
    EXPECT_EQ(a->data[0], 1);

    // Makes the next allocation fail. The resize then reports the old capacity, 1, and the array
    // stays usable.
    norvane_alloc_test_fail_at(1, 0);
    EXPECT_EQ(int_array_resize(a, 10), 1);
    norvane_alloc_test_fail_at(1, 0);
    // The array is full with one element, so this append has to grow and fails with 0. Count and
    // capacity are unchanged, and the same append works right after, since the failure applied to
    // a single allocation.
    EXPECT_EQ(int_array_append(a, 3), 0);
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(a->capacity, 1);
    EXPECT_EQ(int_array_append(a, 3), 2);
    int_array_free(a);

    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        int_array *made = int_array_new(3);
        int_array_free(made);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return made != nullptr;
    });
    // Creating an array meets two failures, and a failed creation must leave no block behind in
    // either case.
    EXPECT_EQ(met, 2);
}

// ---- list --------------------------------------------------------------------

TEST_F(lists, append_links_after_the_tail)
{
    // An empty list is a head and a tail of null with a count of 0, so it needs no constructor and
    // can live on the stack.
    list l = {nullptr, nullptr, 0};
    int payloads[3] = {1, 2, 3};
    list_node *first = list_append(&l, &payloads[0]);
    // The first node becomes head and tail at once and has no neighbours. Later nodes are linked
    // behind the tail in both directions, so the head stays where it is.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(l.head, first);
    EXPECT_EQ(l.tail, first);
    EXPECT_EQ(first->prev, nullptr);
    EXPECT_EQ(first->next, nullptr);
    list_node *second = list_append(&l, &payloads[1]);
    list_node *third = list_append(&l, &payloads[2]);
    EXPECT_EQ(l.count, 3);
    EXPECT_EQ(l.head, first);
    EXPECT_EQ(l.tail, third);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->prev, first);
    EXPECT_EQ(second->next, third);
    EXPECT_EQ(third->prev, second);
    // The node keeps the pointer it was given, not a copy of what it points to. The payloads must
    // therefore outlive the list; here they are local variables and are not freed with the nodes.
    EXPECT_EQ(third->payload, &payloads[2]);

    norvane_alloc_test_fail_at(1, 0);
    // The null result comes from the failed allocation. Count, tail and the last node's next link
    // must be untouched, or a walk through the list would run into a node that doesn't exist.
    EXPECT_EQ(list_append(&l, nullptr), nullptr);
    EXPECT_EQ(l.count, 3);
    EXPECT_EQ(l.tail, third);
    EXPECT_EQ(third->next, nullptr);

    for (list_node *n = l.head; n;) {
        // The link is read before the node is freed, because the node's memory may not be read
        // afterwards.
        list_node *next = n->next;
        norvane_free(n);
        n = next;
    }
}

}  // namespace
