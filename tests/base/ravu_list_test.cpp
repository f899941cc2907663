/*
 * Tests the intrusive lists. Each Item embeds both a LIST_HEAD and an HLIST_NODE, and
 * ravu_list_entry maps a link back to its Item. Each case builds lists from a local array and
 * reads them back through the values helpers, which also check the links that a forward walk alone
 * would not use.
 */
#include "base/util/ravu_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

struct Item {
    int value;
    LIST_HEAD link;
    HLIST_NODE hnode;
};

// Reads the values front to back, then rebuilds them from the prev links, walking back from
// head->prev. The test fails if the two orders differ, so a stale prev pointer shows up in every
// check.
std::vector<int> values(LIST_HEAD* head)
{
    std::vector<int> out;
    LIST_HEAD* pos;
    ravu_list_for_each(pos, head)
    {
        out.push_back(ravu_list_entry(pos, Item, link)->value);
    }
    // The backward links must tell the same story.
    std::vector<int> back;
    for (pos = head->prev; pos != head; pos = pos->prev) {
        back.insert(back.begin(), ravu_list_entry(pos, Item, link)->value);
    }
    EXPECT_EQ(out, back);
    return out;
}

// The hlist has no backward walk, so each node's pprev is checked instead: the first must point at
// head->first, and each later one at the next field of the node before it.
std::vector<int> values(HLIST_HEAD* head)
{
    std::vector<int> out;
    HLIST_NODE* pos;
    HLIST_NODE** expected_pprev = &head->first;
    ravu_hlist_for_each(pos, head)
    {
        EXPECT_EQ(pos->pprev, expected_pprev);
        expected_pprev = &pos->next;
        out.push_back(ravu_list_entry(pos, Item, hnode)->value);
    }
    return out;
}

TEST(List, AddSpliceAndDelete)
{
    Item it[6] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, {}, {}}, {5, {}, {}}};
    LIST_HEAD a;
    LIST_HEAD b;
    INIT_LIST_HEAD(&a);
    INIT_LIST_HEAD(&b);
    EXPECT_TRUE(ravu_list_empty(&a));
    ravu_list_add(&it[1].link, &a);      // front
    ravu_list_add(&it[0].link, &a);      // front
    ravu_list_add_tail(&it[2].link, &a); // back
    EXPECT_EQ(values(&a), (std::vector<int>{0, 1, 2}));

    ravu_list_add_tail(&it[3].link, &b);
    ravu_list_add_tail(&it[4].link, &b);
    // Splice puts b's nodes in front of a's first node, giving 3, 4 and then 0, 1, 2.
    ravu_list_splice(&b, &a);
    EXPECT_EQ(values(&a), (std::vector<int>{3, 4, 0, 1, 2}));
    // b still points at the moved nodes: the caller re-initialises it.
    EXPECT_EQ(b.next, &it[3].link);
    INIT_LIST_HEAD(&b);
    ravu_list_splice(&b, &a); // empty list: nothing
    EXPECT_EQ(values(&a), (std::vector<int>{3, 4, 0, 1, 2}));

    ravu_list_del(&it[0].link);
    EXPECT_EQ(it[0].link.next, &it[1].link); // own links left as they were
    ravu_list_del_init(&it[4].link);
    EXPECT_TRUE(ravu_list_empty(&it[4].link));
    EXPECT_EQ(values(&a), (std::vector<int>{3, 1, 2}));

    LIST_HEAD* pos;
    LIST_HEAD* n;
    // The safe form keeps the next node in n before the body runs, so deleting pos does not cut
    // the walk short.
    ravu_list_for_each_safe(pos, n, &a)
    {
        ravu_list_del(pos);
    }
    EXPECT_TRUE(ravu_list_empty(&a));
}

TEST(HList, AddBeforeAfterAndDelete)
{
    Item it[4] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}}};
    HLIST_HEAD h{nullptr};
    for (auto& i : it) {
        ravu_init_hlist_node(&i.hnode);
        EXPECT_TRUE(ravu_hlist_unhashed(&i.hnode));
    }
    EXPECT_TRUE(ravu_hlist_empty(&h));
    ravu_hlist_add_head(&it[2].hnode, &h);
    ravu_hlist_add_head(&it[0].hnode, &h);
    ravu_hlist_add_after(&it[0].hnode, &it[1].hnode);  // 1 after 0
    ravu_hlist_add_before(&it[3].hnode, &it[0].hnode); // 3 before 0 (at the head)
    EXPECT_EQ(values(&h), (std::vector<int>{3, 0, 1, 2}));

    // Deleting the head node must move h.first on to node 0, which the pprev check in values then
    // sees.
    ravu_hlist_del(&it[3].hnode); // the head node
    EXPECT_EQ(values(&h), (std::vector<int>{0, 1, 2}));
    ravu_hlist_del_init(&it[2].hnode); // the tail node
    EXPECT_TRUE(ravu_hlist_unhashed(&it[2].hnode));
    ravu_hlist_del_init(&it[2].hnode); // unhashed: nothing
    EXPECT_EQ(values(&h), (std::vector<int>{0, 1}));
    ravu_hlist_del_init(&it[0].hnode);
    ravu_hlist_del_init(&it[1].hnode);
    EXPECT_TRUE(ravu_hlist_empty(&h));
}

} // namespace
