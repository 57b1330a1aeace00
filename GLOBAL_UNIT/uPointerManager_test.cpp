/*
 * Tests TPointerManager's size rules, zero filling, index ranges, callback order and release at
 * destruction. The fixture numbers three blocks in their first byte, and its OnAdd and OnDelete
 * handlers log counts and numbers so the order of calls can be checked.
 */
#include "uPointerManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// calloc must leave every byte zero; checked byte by byte.
bool AllZero(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

TEST(PointerManager, SizeComesFromManagerOrCall) {
  TPointerManager free;
  // A non-null sentinel makes any write to P by a refused Add visible.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(free.Add(p, 0), E_INVALIDARG);
  EXPECT_EQ(free.Add(p, -5), E_INVALIDARG);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1));  // a refused add leaves P alone
  EXPECT_EQ(free.Count(), 0);
  ASSERT_EQ(free.Add(p, 16), S_OK);
  EXPECT_TRUE(AllZero(p, 16));
  std::memset(p, 0xAB, 16);  // the whole block is ours (the sanitizer build checks)

  TPointerManager sized(12);
  char* c = nullptr;
  ASSERT_EQ(sized.Add(c, 1), S_OK);  // the call's size is ignored
  EXPECT_TRUE(AllZero(c, 12));
  std::memset(c, 1, 12);
  ASSERT_EQ(sized.Add(c), S_OK);
  EXPECT_EQ(sized.Count(), 2);

  TPointerManager negative(-3);  // behaves like a manager without size
  EXPECT_EQ(negative.Add(p, 0), E_INVALIDARG);
  EXPECT_EQ(negative.Add(p, 4), S_OK);

  // try/catch rather than EXPECT_THROW so the message text can be checked too.
  try {
    TPointerManager zero(0);
    FAIL() << "a manager of size 0 must not exist";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "TPointerManager.Create: Size must not be null!");
  }
}

// Three blocks numbered 1, 2, 3 in their first byte; the callbacks log the numbers.
struct PointerManagerBlocks : ::testing::Test {
  std::vector<int> added, deleted;  // outlive pm, whose end still calls back
  TPointerManager pm{4};
  void* blocks[3]{};
  void SetUp() override {
    pm.OnAdd = [this](TPointerManager& s, void* p) {
      EXPECT_EQ(&s, &pm);
      // OnAdd runs after the block is appended, so it is the last one.
      EXPECT_EQ(pm.IndexOf(p), pm.Count() - 1);  // already listed
      added.push_back(pm.Count());
    };
    pm.OnDelete = [this](TPointerManager&, void* p) {
      EXPECT_GE(pm.IndexOf(p), 0);  // still listed
      deleted.push_back(*static_cast<unsigned char*>(p));
    };
    // The numbers are written after Add returns, so OnAdd cannot read them and logs the count
    // instead.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(pm.Add(blocks[i]), S_OK);
      *static_cast<unsigned char*>(blocks[i]) = static_cast<unsigned char>(i + 1);
    }
  }
};

TEST_F(PointerManagerBlocks, ClearGoesFromLastToFirst) {
  EXPECT_EQ(added, (std::vector<int>{1, 2, 3}));
  pm.Clear();
  EXPECT_EQ(deleted, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(pm.Count(), 0);
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(pm.First(p), E_FAIL);
  EXPECT_EQ(p, nullptr);
}

TEST_F(PointerManagerBlocks, PositionsAndRanges) {
  void* p = nullptr;
  EXPECT_EQ(pm.Get(3, p), E_FAIL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(pm.Get(-1, p), E_FAIL);
  EXPECT_EQ(pm.Delete(3), E_FAIL);
  EXPECT_EQ(pm.Delete(-1), E_FAIL);
  int outside = 0;
  // An address never added gives E_FAIL and calls no OnDelete.
  EXPECT_EQ(pm.Remove(&outside), E_FAIL);
  EXPECT_TRUE(deleted.empty());

  // Removing the middle block moves blocks[2] down to index 1.
  ASSERT_EQ(pm.Remove(blocks[1]), S_OK);
  EXPECT_EQ(deleted, (std::vector<int>{2}));
  ASSERT_EQ(pm.Get(1, p), S_OK);  // later blocks move down
  EXPECT_EQ(p, blocks[2]);
  ASSERT_EQ(pm.First(p), S_OK);
  EXPECT_EQ(p, blocks[0]);
  ASSERT_EQ(pm.Delete(0), S_OK);
  EXPECT_EQ(pm.Count(), 1);
}

// Nothing is cleared by hand: the destructor's Clear calls OnDelete for both blocks, though P held
// only the second.
TEST(PointerManager, DestructionReleasesEveryBlock) {
  std::vector<void*> seen;
  {
    TPointerManager pm;
    pm.OnDelete = [&](TPointerManager&, void* p) { seen.push_back(p); };
    void* p = nullptr;
    pm.Add(p, 8);
    pm.Add(p, 100);
  }
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
