// The key queue: first in, first out across the ring's wrap and its growth, each element wiped as
// it is taken, a bound it refuses to pass, and pages kept out of core dumps.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "util/key_memory.h"

namespace {

struct item {
    unsigned n;
    char text[8];
};

// Whether /proc/self/smaps marks the mapping holding p as left out of dumps ("dd" in VmFlags).
bool dump_excluded(const void *p) {
    FILE *f = fopen("/proc/self/smaps", "r");
    if (!f) return false;
    char line[512];
    bool inside = false, excluded = false;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2) {
            inside = (unsigned long)p >= lo && (unsigned long)p < hi;
            continue;
        }
        if (inside && strncmp(line, "VmFlags:", 8) == 0) excluded = strstr(line, " dd") != nullptr;
    }
    fclose(f);
    return excluded;
}

} // namespace

TEST(KeyQueueTest, OrderSurvivesWrapAndGrowth) {
    key_queue<item> q(4096);
    unsigned in = 0, out = 0;
    // Taking some before each push moves the head, so the growths copy a wrapped ring.
    for (int round = 0; round < 40; round++) {
        for (int i = 0; i < 100; i++)
            ASSERT_TRUE(q.push(item{in++, "k"}));
        for (int i = 0; i < 60; i++) {
            item got{};
            ASSERT_TRUE(q.take(&got));
            ASSERT_EQ(got.n, out++);
        }
    }
    EXPECT_EQ(q.size(), (size_t)(in - out));
    for (size_t i = 0; i < q.size(); i++)
        ASSERT_EQ(q[i].n, out + i);
    item got{};
    while (q.take(&got))
        ASSERT_EQ(got.n, out++);
    EXPECT_EQ(out, in);
    EXPECT_TRUE(q.empty());
}

TEST(KeyQueueTest, TakenElementsAreWipedInPlace) {
    key_queue<item> q;
    ASSERT_TRUE(q.push(item{1, "secret"}));
    ASSERT_TRUE(q.push(item{2, "other"}));
    item *slot = &q.front();
    item got{};
    ASSERT_TRUE(q.take(&got));
    EXPECT_STREQ(got.text, "secret");
    const char zeros[sizeof(item)] = {};
    EXPECT_EQ(memcmp(slot, zeros, sizeof(item)), 0) << "the slot still holds the key";
    item *rest = &q.front();
    q.clear();
    EXPECT_EQ(memcmp(rest, zeros, sizeof(item)), 0);
}

TEST(KeyQueueTest, RefusesPastItsBound) {
    key_queue<item> q(300);
    size_t pushed = 0;
    while (q.push(item{(unsigned)pushed, ""}))
        pushed++;
    EXPECT_EQ(pushed, 300u);
    item got{};
    ASSERT_TRUE(q.take(&got));
    EXPECT_EQ(got.n, 0u);
    EXPECT_TRUE(q.push(item{999, ""})) << "room freed by a take is used again";
}

TEST(KeyQueueTest, PagesAreLeftOutOfDumps) {
    void *p = key_memory_alloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(dump_excluded(p));
    key_memory_free(p, 100);
}
