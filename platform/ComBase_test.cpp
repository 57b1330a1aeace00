/*
 * Tests the GUID text helpers and the query and lifetime rules of TComObject. It uses three small
 * interfaces, with IFooEx extending IFoo through Base, and a counter of live objects.
 */
#include "ComBase.h"

#include <gtest/gtest.h>

namespace {

struct IFoo : IUnknown {
  static constexpr GUID iid = MakeGUID("{11111111-2222-3333-4444-555555555555}");
  virtual int Foo() = 0;
};
struct IFooEx : IFoo {
  using Base = IFoo;
  static constexpr GUID iid = MakeGUID("{11111111-2222-3333-4444-555555555556}");
  virtual int FooEx() = 0;
};
struct IBar : IUnknown {
  static constexpr GUID iid = MakeGUID("{AAAAAAAA-2222-3333-4444-555555555555}");
  virtual int Bar() = 0;
};

// Counts live Obj instances, so the test can see the last Release destroy the object.
int g_alive = 0;
class Obj : public TComObject<IFooEx, IBar> {
 public:
  Obj() { ++g_alive; }
  ~Obj() override { --g_alive; }
  int Foo() override { return 1; }
  int FooEx() override { return 2; }
  int Bar() override { return 3; }
};

TEST(ComBase, GuidTextRoundTrip) {
  constexpr GUID g = MakeGUID("{65999CFF-957E-4CC6-8069-B97B466E2FFB}");
  EXPECT_EQ(g.Data1, 0x65999CFFu);
  EXPECT_EQ(g.Data4[7], 0xFB);
  EXPECT_EQ(GuidToString(g), "{65999CFF-957E-4CC6-8069-B97B466E2FFB}");
  GUID back{};
  ASSERT_TRUE(StringToGuid("65999cff-957e-4cc6-8069-b97b466e2ffb", back));
  EXPECT_EQ(back, g);
  // Rejected in turn: empty, 37 characters, a dash in the wrong place, a non-hex G, and
  // parentheses instead of braces.
  for (const char* bad : {"", "{65999CFF-957E-4CC6-8069-B97B466E2FF}", "65999CFF957E-4CC6-8069-B97B466E2FFBX",
                          "{65999CFG-957E-4CC6-8069-B97B466E2FFB}", "(65999CFF-957E-4CC6-8069-B97B466E2FFB)"})
    EXPECT_FALSE(StringToGuid(bad, back)) << bad;
}

TEST(ComBase, QueryAndLifetime) {
  {
    // The ComPtr's AddRef takes the first reference, since a new TComObject starts at 0.
    ComPtr<IFooEx> foo(new Obj);
    EXPECT_EQ(g_alive, 1);
    auto bar = foo.As<IBar>();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->Bar(), 3);
    auto base = foo.As<IFoo>();  // the parent interface answers through its child
    ASSERT_TRUE(base);
    EXPECT_EQ(base->Foo(), 1);
    auto unk1 = foo.As<IUnknown>();
    auto unk2 = bar.As<IUnknown>();
    // Both queries reach IUnknown through the first listed interface, IFooEx, so the pointers are
    // equal.
    EXPECT_EQ(unk1.Get(), unk2.Get());  // identity holds across interfaces
    // p starts non-null to show that a failed query clears it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(foo->QueryInterface(MakeGUID("{00000000-0000-0000-0000-000000000001}"), &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(foo->QueryInterface(IFoo::iid, nullptr), E_POINTER);
  }
  EXPECT_EQ(g_alive, 0);
}

}  // namespace
