/*
 * Checks the memory pools, containers and sort against exact addresses and byte counts, a std::map
 * model and hand-worked orders. The hash table and the tree run twice, on the heap and on an Arena
 * that is destroyed first. The tree test applies random operations to tree and model alike and
 * compares lookups, walks and memory use as it goes. Static state, such as the debug counters and
 * the thread's queue identity, is put back by the test that changes it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/hash_table.h"
#include "base/intrusive_list.h"
#include "base/rb_tree.h"
#include "base/slab.h"
#include "base/stable_sort.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

TEST(Arena, SharesBlocksAmongSmallRequestsOnly) {
  Arena arena;
  EXPECT_EQ(arena.Allocate(0), nullptr);
  EXPECT_EQ(arena.AllocateAligned(0), nullptr);

  char* start = arena.Allocate(3);
  // The three bytes before it are padded to 8, so the next request starts at 16 and ends at 4016.
  EXPECT_EQ(arena.AllocateAligned(8), start + 8);
  EXPECT_EQ(arena.Allocate(4000), start + 16);
  // More than the 80 bytes left in the block, so it gets one of exactly its size. The first block
  // stays in use, and the 73 bytes after it still go there, at 4016.
  arena.Allocate(1025);
  EXPECT_EQ(arena.MemoryUsage(), 4096u + 1025);
  EXPECT_EQ(arena.Allocate(73), start + 4016);

  // Seven bytes are left, all of them padding.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.AllocateAligned(1)) % 8, 0u);
  // The aligned byte could not use the seven left, so a second block of 4096 was added.
  EXPECT_EQ(arena.MemoryUsage(), 2 * 4096u + 1025);
}

TEST(Arena, BlockSizeIsCappedAndEndsWithFreeMem) {
  const struct {
    // A block size of 10000 is cut to 4096 and one of 512 is kept. Requests larger than the block,
    // 600 over 512 and 1 over 0, get a block of their own size.
    size_t block_size, request, usage;
  } cases[] = {{10000, 1024, 4096}, {512, 100, 512}, {512, 600, 600}, {0, 1, 1}};
  for (const auto& c : cases) {
    Arena arena(ArenaDbg::TagMisc, c.block_size);
    arena.Allocate(c.request);
    EXPECT_EQ(arena.MemoryUsage(), c.usage);
    // Also forgets the block size given to the constructor: the next byte brings a block of 4096
    // in each case.
    arena.FreeMem();
    arena.Allocate(1);
    EXPECT_EQ(arena.MemoryUsage(), 4096u);
  }
}

TEST(Arena, DebugCountersBalance) {
  // Allocates before counting is on. When it goes in the middle of the counted span, its block
  // must not be subtracted, or the counters would come out one block short.
  auto older = std::make_unique<Arena>(ArenaDbg::TagSpill);
  older->Allocate(1);
  ArenaDbg::MemDebugEnabled = true;
  {
    Arena arena(ArenaDbg::TagSpill);
    arena.Allocate(5000);
    older.reset();
    EXPECT_EQ(ArenaDbg::AllocCnt[ArenaDbg::TagSpill], 1u);
    EXPECT_EQ(ArenaDbg::AllocByteCnt[ArenaDbg::TagSpill], 5000u);
  }
  ArenaDbg::MemDebugEnabled = false;
  EXPECT_EQ(ArenaDbg::AllocCnt[ArenaDbg::TagSpill], 0u);
  EXPECT_EQ(ArenaDbg::AllocByteCnt[ArenaDbg::TagSpill], 0u);
}

// Runs on the heap, and on an arena that goes before the container does.
class ContainerTest : public testing::TestWithParam<bool> {
 protected:
  // Null in the heap run, where resetting it does nothing. In the other run the container's memory
  // goes with it, so the container's destructor must not touch its entries afterwards.
  std::unique_ptr<Arena> arena_ = GetParam() ? std::make_unique<Arena>() : nullptr;
};
INSTANTIATE_TEST_SUITE_P(OnArena, ContainerTest, testing::Bool());

TEST_P(ContainerTest, HashTableStacksEqualKeys) {
  HashTable<int, int> table(7, IntHash, eqint, arena_.get());
  table.Insert(-3, 10);
  table.Insert(-10, 99);  // The same bucket.
  table.Insert(-3, 20);
  EXPECT_EQ(table.size(), 3u);
  // Equal keys come off newest first, 20 and then 10. The third round finds nothing, reads 0, and
  // its Remove must leave the other key in the bucket alone.
  for (int expected : {20, 10, 0}) {
    EXPECT_EQ(table.Lookup(-3), expected);
    table.Remove(-3);
  }
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.Lookup(-10), 99);
  arena_.reset();
}

TEST_P(ContainerTest, HashTableWalkSurvivesRemovalOfTheCurrentEntry) {
  HashTable<int, int> table(7, IntHash, eqint, arena_.get());
  // With 7 buckets, 0, 7 and 14 share bucket 0, and 6 and 13 share bucket 6. The walk takes
  // buckets in order and the newest entry first, hence 114, 107, 100, 113, 106.
  for (int key : {6, 0, 7, 14, 13}) table.Insert(key, key + 100);

  std::vector<int> values;
  HashTable<int, int>::Iterator it;
  for (it.Init(&table); it.IsValid(); it.Next()) {
    values.push_back(it.Value());
    // The entry the iterator stands on is gone before Next(), so the iterator has to know its
    // successor by then.
    table.Remove(it.Key());
  }
  EXPECT_THAT(values, ElementsAre(114, 107, 100, 113, 106));
  it.Init(&table);
  EXPECT_FALSE(it.IsValid());
}

// Keyed by unsigned bytes, so that the order does not come from the comparison under test.
using ModelKey = std::vector<uint8_t>;
using Model = std::map<ModelKey, void*>;

std::string ToString(const ModelKey& key) { return {key.begin(), key.end()}; }

// Holds the three kinds of lookup against the model: exact, next at or above, and previous at or
// below. The key need not be in the tree.
void ExpectSameLookups(const RBTree& tree, const Model& model, const ModelKey& key) {
  const std::string text = ToString(key);
  EXPECT_EQ(tree.Get(text), model.contains(key) ? model.at(key) : nullptr);
  RBTree::RBTreeIterator it(&tree);
  it.Seek(text);
  EXPECT_EQ(it.IsValid(), model.contains(key));

  // The first key not below the one asked for, which is the key itself when present. NGet writes
  // the key it found into its argument and leaves that as it was when there is none.
  const auto next = model.lower_bound(key);
  StringRef found = text;
  EXPECT_EQ(tree.NGet(found), next == model.end() ? nullptr : next->second);
  EXPECT_EQ(found, next == model.end() ? text : ToString(next->first));
  it.NSeek(text);
  EXPECT_EQ(it.IsValid() ? it.Key() : text, found);

  // Reversing the upper bound gives the last key not above the one asked for.
  const auto previous = std::make_reverse_iterator(model.upper_bound(key));
  found = text;
  EXPECT_EQ(tree.PGet(found), previous == model.rend() ? nullptr : previous->second);
  EXPECT_EQ(found, previous == model.rend() ? text : ToString(previous->first));
}

void ExpectSameWalks(const RBTree& tree, const Model& model) {
  EXPECT_EQ(tree.Min(), model.empty() ? "" : ToString(model.begin()->first));
  RBTree::RBTreeIterator it(&tree);
  it.MinSeek();
  for (const auto& [key, value] : model) {
    ASSERT_TRUE(it.IsValid());
    EXPECT_EQ(it.Key(), ToString(key));
    // A stored key has a zero byte after its end, beyond its size; the empty key is exempt.
    EXPECT_TRUE(key.empty() || it.Key().data()[key.size()] == '\0');
    it.Next();
  }
  EXPECT_FALSE(it.IsValid());

  it.MaxSeek();
  void* value = it.IsValid() ? it.Value() : nullptr;
  // Prev() returns the value of the entry it steps to, so each round compares what the last step
  // returned. The step past the first entry leaves the iterator invalid.
  for (auto entry = model.rbegin(); entry != model.rend(); ++entry, value = it.Prev()) {
    ASSERT_EQ(value, entry->second);
  }
  EXPECT_FALSE(it.IsValid());
}

TEST_P(ContainerTest, RBTreeAgreesWithAModel) {
  // The zero byte would end a C string, and 0xff would sort first if bytes were compared as
  // signed. Keys have 0 to 3 bytes, 85 possible ones, so 3000 steps meet the same keys again and
  // again.
  constexpr std::array<uint8_t, 4> kAlphabet = {0x00, 'a', 0x7f, 0xff};
  std::mt19937 random(1);
  RBTree tree(arena_.get());
  Model model;
  uint64_t usage = 0;
  for (uintptr_t step = 1; step <= 3000 && !HasFailure(); ++step) {
    ModelKey key(random() % 4);
    std::ranges::generate(key, [&] { return kAlphabet[random() % kAlphabet.size()]; });
    // Whole walks are dear, so they run on one step in fifty, beginning with step 1 on the empty
    // tree.
    if (step % 50 == 1) ExpectSameWalks(tree, model);
    ExpectSameLookups(tree, model, key);

    void* value = reinterpret_cast<void*>(step);
    if (random() % 2) {
      tree.Remove(ToString(key));
      // An entry counts as its key's length plus 56 bytes. On an arena, removal gives no memory
      // back, so the usage stays.
      if (model.erase(key) && !arena_) usage -= key.size() + 56;
    } else {
      if (random() % 2) {
        // Putting a key that is already there must keep its old value, because emplace on the
        // model does not replace it either. The other branch writes the slot only while it is
        // null.
        tree.Put(ToString(key), value);
      } else if (void** slot = tree.GetOrInsert(ToString(key)); !*slot) {
        *slot = value;
      }
      if (model.emplace(key, value).second) usage += key.size() + 56;
    }
    EXPECT_EQ(tree.GetMemUsage(), usage);
  }
  arena_.reset();
}

// Each base holds the links for one list, told apart by its tag, so an item can be in a FirstTag
// list and a SecondTag list at once.
struct Item : ListNode<struct FirstTag>, ListNode<struct SecondTag> {
  int id = 0;
};

// The ids from front to back, checked against the walk the other way.
template <typename List>
std::vector<int> Ids(const List& list) {
  std::vector<int> forward, backward;
  for (const Item& item : list) forward.push_back(item.id);
  for (Item* item = list.back(); item; item = list.Previous(item)) {
    backward.insert(backward.begin(), item->id);
  }
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward.size(), list.size());
  return forward;
}

TEST(IntrusiveList, KeepsAnItemInTwoListsApart) {
  std::array<Item, 5> items;
  for (int i = 0; i < 5; ++i) items[i].id = i;
  IntrusiveList<Item, FirstTag> first, odd;
  IntrusiveList<Item, SecondTag> second;
  for (Item& item : items) first.PushBack(&item);
  second.PushFront(&items[2]);
  // The position comes first, then the new item: 2 becomes 4, 2, then 4, 2, 0, and moving 0 to the
  // front gives 0, 4, 2.
  second.InsertBefore(&items[2], &items[4]);
  second.InsertAfter(&items[2], &items[0]);
  second.MoveToFront(&items[0]);

  for (Item& item : first) {
    if (item.id % 2 == 0) continue;
    // Removes the item the loop stands on, so the iterator must not need its links any more. Items
    // 1 and 3 pushed to the front of odd make 3, 1, and Append moves them over and leaves odd
    // empty.
    first.Remove(&item);
    odd.PushFront(&item);
  }
  EXPECT_FALSE(first.Contains(&items[1]));
  first.Append(odd);

  EXPECT_THAT(Ids(first), ElementsAre(0, 2, 4, 3, 1));
  EXPECT_THAT(Ids(second), ElementsAre(0, 4, 2));
  EXPECT_EQ(odd.PopFront(), nullptr);
}

// Four of these fill a slab's free list.
struct Record : StackNode {
  // Counting constructions shows what the slab keeps, since a freed record on its free list is
  // still constructed. The payload brings each record to 256 KiB.
  Record() { ++live; }
  ~Record() { --live; }

  static inline int live = 0;
  char payload[256 * 1024 - sizeof(StackNode)];
};

TEST(StableSort, KeepsTheOrderOfEqualItems) {
  std::vector<std::pair<int, char>> items = {{2, 'a'}, {1, 'b'}, {2, 'c'}, {0, 'd'}, {1, 'e'}};
  // Compares the numbers alone, so the letters show whether equal ones kept their order.
  StableSort(items, [](const auto& x, const auto& y) { return x.first < y.first; });
  EXPECT_THAT(items, ElementsAre(std::pair(0, 'd'), std::pair(1, 'b'), std::pair(1, 'e'),
                                 std::pair(2, 'a'), std::pair(2, 'c')));
}

// Under an order in which 0 is neither less nor greater than anything, a sort that partitions may
// run past its range; this one keeps every item and stays inside.
TEST(StableSort, StaysInsideTheRangeUnderAnOrderThatIsNotStrictWeak) {
  std::mt19937 random(7);
  std::vector<std::unique_ptr<int>> items;
  for (int i = 0; i < 500; ++i) {
    items.push_back(std::make_unique<int>(i % 4 == 0 ? 0 : static_cast<int>(random() % 100) + 1));
  }
  std::vector<int> before;
  for (const auto& item : items) before.push_back(*item);
  // Under this order 0 is equivalent to both 1 and 2, yet 1 is less than 2, so equivalence does
  // not carry over. No particular result can be expected, and the test compares only which values
  // are there.
  StableSort(items, [](const auto& x, const auto& y) { return *x != 0 && *y != 0 && *x < *y; });
  std::vector<int> after;
  for (const auto& item : items) after.push_back(*item);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

TEST(Slab, ReusesTheLastFreedAndKeepsAtMostAMebibyte) {
  Slab<Record> slab("Record");
  std::array<Record*, 6> records;
  for (Record*& record : records) record = slab.Alloc();
  for (Record* record : records) slab.Free(record);
  // The first four freed fill the list and the last two are destroyed. The most recent one kept is
  // records[3], which the next Alloc returns.
  EXPECT_EQ(Record::live, 4);

  EXPECT_EQ(slab.Alloc(), records[3]);
  slab.Shrink();
  // Shrink drops the three free records and leaves the one in use. Freeing that one brings the
  // active count to 0, so a second free trips the check.
  EXPECT_EQ(Record::live, 1);
  slab.Free(records[3]);
  EXPECT_DEATH(slab.Free(records[3]), "activeCount_ > 0");
}

TEST(Slab, EachInstanceHasItsOwnWhicheverComesFirst) {
  static constinit ISlab<Record> slabs("Record");
  // The higher instance goes first, so making the slab of instance 0 later must not depend on the
  // order.
  for (int iid : {3, 0}) {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc, iid);
    Slab<Record>& slab = slabs.Get();
    EXPECT_EQ(slab.name(), "Record." + std::to_string(iid));
    EXPECT_THAT(BaseSlab::SlabsOf(iid, GlobalDispatch::CpuQ_Rpc), ElementsAre(&slab));
  }
  // The identity belongs to the thread and would carry over into the next test.
  GlobalDispatch::SetMyCpuQid(0, 0);
}

}  // namespace
}  // namespace vesk::fs
