/*
 * Tests for TAdvTabSet. The fixture records every Changing signal as a from/to pair and every
 * Changed target. It also notes how many Changed signals had arrived when the latest Changing
 * came, so a test can check both the order of the two signals and which tab was left. The tests
 * cover switching by code and as a click does, closing tabs by destroying their items, indexes and
 * captions after a move, items that outlive their bar, and ampersands in captions.
 */
#include "AdvTabSet.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct TSwitch {
  TAdvTabSetItem* from;
  TAdvTabSetItem* to;
  bool operator==(const TSwitch&) const = default;
};

class TabSet : public ::testing::Test {
 protected:
  void SetUp() override {
    QObject::connect(&tabs, &TAdvTabSet::Changing, [this](TAdvTabSetItem* from, TAdvTabSetItem* to) {
      switches.push_back({from, to});
      // Changing comes before the switch is announced as done.
      changedBefore = changed.size();
    });
    QObject::connect(&tabs, &TAdvTabSet::Changed, [this](TAdvTabSetItem* to) { changed.push_back(to); });
  }
  TAdvTabSet tabs;
  std::vector<TSwitch> switches;
  std::vector<TAdvTabSetItem*> changed;
  size_t changedBefore = 0;
};

TEST_F(TabSet, EverySwitchIsAnnouncedWithTheTabThatWasCurrent) {
  auto a = tabs.AddItem("a.c");
  auto b = tabs.AddItem("b.c");
  auto c = tabs.AddItem("c.c");
  EXPECT_EQ(tabs.CurrentItem(), a.get());
  EXPECT_EQ(switches, (std::vector<TSwitch>{{nullptr, a.get()}}));

  tabs.SetCurrentItem(c.get());
  tabs.setCurrentIndex(1);  // as a click does
  EXPECT_EQ(switches, (std::vector<TSwitch>{{nullptr, a.get()}, {a.get(), c.get()}, {c.get(), b.get()}}));
  EXPECT_EQ(changed, (std::vector<TAdvTabSetItem*>{a.get(), c.get(), b.get()}));
  // The last Changing (c to b) arrived after two Changed signals (a, then c) and before the third,
  // so each Changing precedes its own Changed.
  EXPECT_EQ(changedBefore, 2u);

  // Closing the current tab: the one that was current is gone, so no file keeps a position.
  switches.clear();
  b.reset();
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].from, nullptr);
  EXPECT_EQ(tabs.CurrentItem(), switches[0].to);
  EXPECT_EQ(tabs.count(), 2);

  // A tab that is not current goes without a switch.
  switches.clear();
  // Which tab QTabBar makes current after b goes is not fixed here, so the test takes whichever of
  // a and c is not current.
  TAdvTabSetItem* other = tabs.CurrentItem() == a.get() ? c.get() : a.get();
  (other == a.get() ? a : c).reset();
  EXPECT_TRUE(switches.empty());
  EXPECT_EQ(tabs.count(), 1);

  // The last one: nothing is current.
  changed.clear();
  // One of a and c is already empty, so one of these two resets does nothing and the other removes
  // the last tab.
  a.reset();
  c.reset();
  EXPECT_EQ(tabs.count(), 0);
  EXPECT_EQ(changed, std::vector<TAdvTabSetItem*>{nullptr});
}

TEST_F(TabSet, ItemsKnowTheirPlaceAndCaptionWhateverMoves) {
  auto a = tabs.AddItem("a.c");
  auto b = tabs.AddItem("b.c");
  auto c = tabs.AddItem("c.c");
  // Moving tab 0 to 2 gives the order b, c, a; the items follow their tabs rather than their old
  // indexes.
  tabs.moveTab(0, 2);
  EXPECT_EQ(a->Index(), 2);
  EXPECT_EQ(b->Index(), 0);
  EXPECT_EQ(tabs.Item(1), c.get());
  EXPECT_EQ(tabs.Item(3), nullptr);
  EXPECT_EQ(tabs.Item(-1), nullptr);
  EXPECT_EQ(tabs.IndexOfItem(nullptr), -1);
  b->SetCaption("renamed.c");
  EXPECT_EQ(tabs.tabText(0), "renamed.c");
  EXPECT_EQ(b->Caption(), "renamed.c");
  b.reset();
  EXPECT_EQ(a->Index(), 1);
  // With b gone, c moves to index 0 and a to index 1.
  EXPECT_EQ(tabs.tabText(0), "c.c");
}

TEST(TabSetLifetime, ItemsOutliveTheirBar) {
  std::unique_ptr<TAdvTabSetItem> item;
  {
    TAdvTabSet tabs;
    item = tabs.AddItem("main.c");
  }
  // The bar was destroyed at the end of the block. The item is still usable: it has no bar, index
  // -1 and an empty caption, and SetCaption and destruction must not fail.
  EXPECT_EQ(item->TabSet(), nullptr);
  EXPECT_EQ(item->Index(), -1);
  EXPECT_EQ(item->Caption(), "");
  item->SetCaption("x");
  item.reset();
}

TEST(TabSetCaption, AnAmpersandInAFileNameIsShownAndReadBackAsItIs) {
  TAdvTabSet tabs;
  auto a = tabs.AddItem("R&D.c");
  EXPECT_EQ(a->Caption(), "R&D.c");
  // QTabBar reads a single '&' as a shortcut mark, so the bar stores it doubled while Caption
  // gives back the file name unchanged.
  EXPECT_EQ(tabs.tabText(0).toStdString(), "R&&D.c");  // not a shortcut mark
  a->SetCaption("A&&B.h");
  // The escaping is reversible for text that already holds "&&", so any file name round-trips.
  EXPECT_EQ(a->Caption(), "A&&B.h");
}

}  // namespace
