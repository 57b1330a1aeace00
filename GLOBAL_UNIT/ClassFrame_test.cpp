/*
 * Tests for the frame list: ids that keep counting past deletes, lookups by pointer value, null
 * and -1 answers out of range, references held until delete or destruction, the factory path of
 * NewItem, and an item whose destructor reads the list. g_destroyed records the tags of destroyed
 * items in order.
 */
#include "ClassFrame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ITag : IUnknown {
  static constexpr GUID iid = MakeGUID("{5E1F0C10-0C1A-4C2B-9D3E-000000000001}");
  virtual int Tag() = 0;
};
struct IOther : IUnknown {
  static constexpr GUID iid = MakeGUID("{5E1F0C10-0C1A-4C2B-9D3E-000000000002}");
};

std::vector<int> g_destroyed;

class Item : public TComObject<ITag, IOther> {
 public:
  explicit Item(int tag) : m_tag(tag) {}
  ~Item() override { g_destroyed.push_back(m_tag); }
  int Tag() override { return m_tag; }

 private:
  int m_tag;
};

ComPtr<ITag> MakeItem(int tag) { return ComPtr<ITag>(new Item(tag)); }

TEST(ClassFrame, IdsRunOnAndAreNeverReused) {
  TGenericClassFrame list;
  EXPECT_TRUE(list.IsEmpty());
  auto a = MakeItem(1), b = MakeItem(2), c = MakeItem(3);
  ComPtr<IUnknown> added;
  int32_t pos = -1;
  // Three adds get ids 0, 1 and 2; pos and added keep the values from the last one.
  for (auto* i : {a.Get(), b.Get(), c.Get()}) list.Add(10, i, added, &pos);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(added.Get(), c.Get());
  EXPECT_EQ(list.IdOf(b.Get()), 1);
  // c moves from position 2 to 1, so d lands at position 2 with id 3.
  EXPECT_TRUE(list.Delete(1));
  auto d = MakeItem(4);
  list.Add(11, d.Get(), added, &pos);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(list.IdOf(d.Get()), 3);
  EXPECT_EQ(list.Frame(2)->Key, 11);
  EXPECT_EQ(list.IdOf(b.Get()), -1);
  EXPECT_EQ(list.IndexOf(b.Get()), -1);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.ItemAs<ITag>(2)->Tag(), 4);
}

TEST(ClassFrame, SamePointerTwiceAndOtherViews) {
  TGenericClassFrame list;
  auto a = MakeItem(1);
  // other holds a pointer value different from a, so the list treats it as a separate item.
  auto other = a.As<IOther>();
  list.Add(0, other.Get());
  list.Add(0, a.Get());
  list.Add(0, a.Get());
  EXPECT_EQ(list.IndexOf(a.Get()), 1);  // another interface of the same object is another item
  // Of the two entries for a, the first one (position 1, id 1) is found.
  EXPECT_EQ(list.IdOf(a.Get()), 1);
  EXPECT_EQ(list.IndexOf(other.Get()), 0);
  ComPtr<IUnknown> got;
  list.GetItem(2, got);
  EXPECT_EQ(got.Get(), a.Get());
  list.GetItem(3, got);
  EXPECT_FALSE(got);
  list.GetItem(-1, got);
  EXPECT_FALSE(got);
  EXPECT_FALSE(list.ItemAs<ITag>(5));
}

TEST(ClassFrame, ReferencesAreHeldAndReleased) {
  g_destroyed.clear();
  {
    TGenericClassFrame list;
    {
      auto a = MakeItem(1), b = MakeItem(2);
      list.Add(0, a.Get());
      list.Add(0, b.Get());
    }
    EXPECT_TRUE(g_destroyed.empty());  // the list keeps them alive
    EXPECT_FALSE(list.Delete(-1));
    EXPECT_FALSE(list.Delete(list.Count()));
    EXPECT_EQ(list.Count(), 2);
    EXPECT_TRUE(list.Delete(0));
    EXPECT_EQ(g_destroyed, (std::vector<int>{1}));
    auto c = MakeItem(3);
    list.Add(0, c.Get());
  }
  // Destroying the list clears it front to back, so 2 is destroyed before the later 3.
  EXPECT_EQ(g_destroyed, (std::vector<int>{1, 2, 3}));
}

TEST(ClassFrame, NewItemUsesTheFactory) {
  g_destroyed.clear();
  TGenericClassFrame list;
  ComPtr<IUnknown> item;
  int32_t pos = 7;
  list.NewItem(&pos, item);  // no factory yet
  EXPECT_FALSE(item);
  EXPECT_EQ(pos, -1);
  EXPECT_TRUE(list.IsEmpty());

  int made = 0;
  list.SetOnCreateItem([&](int32_t& key, ComPtr<IUnknown>& out) {
    key = 100 + made;
    // The calls run as follows: key 100 with item 1; key 101 with nothing; key 102 with item 3,
    // since made is incremented before the third item is created.
    if (made++ == 1) return;  // the second call makes nothing
    out = ComPtr<IUnknown>(static_cast<ITag*>(new Item(made)));
  });
  list.NewItem(&pos, item);
  ASSERT_TRUE(item);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(list.Frame(0)->Key, 100);
  EXPECT_EQ(list.Frame(0)->Id, 0);
  list.NewItem(&pos, item);
  EXPECT_FALSE(item);
  EXPECT_EQ(list.Count(), 1);
  list.NewItem(nullptr, item);
  EXPECT_EQ(list.Frame(1)->Id, 1);
  EXPECT_EQ(list.Frame(1)->Key, 102);
  // Drops the caller's last reference so that Clear destroys item 3.
  item = nullptr;
  EXPECT_TRUE(list.Clear());
  EXPECT_EQ(g_destroyed, (std::vector<int>{1, 3}));
  // The failed call consumed no id, so three calls leave the counter at 2.
  EXPECT_EQ(list.NextId(), 2);
}

// An item whose end reaches back into the list that held it.
class Clinger : public TComObject<IOther> {
 public:
  explicit Clinger(TGenericClassFrame& list) : m_list(list) {}
  ~Clinger() override { m_count = m_list.Count(); }
  static int m_count;

 private:
  TGenericClassFrame& m_list;
};
int Clinger::m_count = -1;

TEST(ClassFrame, AnItemMayLookAtTheListWhileItDies) {
  TGenericClassFrame list;
  list.Add(0, static_cast<IOther*>(new Clinger(list)));
  list.Add(0, static_cast<IOther*>(new Clinger(list)));
  EXPECT_TRUE(list.Delete(0));
  // The first Clinger dies after its removal and sees one item left; after Clear the second sees
  // none.
  EXPECT_EQ(Clinger::m_count, 1);
  list.Clear();
  EXPECT_EQ(Clinger::m_count, 0);
}

}  // namespace
