#include "ComBase.h"

#include <gtest/gtest.h>

#include <cstring>

#include "WideString.h"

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
  for (const char* bad : {"", "{65999CFF-957E-4CC6-8069-B97B466E2FF}", "65999CFF957E-4CC6-8069-B97B466E2FFBX",
                          "{65999CFG-957E-4CC6-8069-B97B466E2FFB}", "(65999CFF-957E-4CC6-8069-B97B466E2FFB)"})
    EXPECT_FALSE(StringToGuid(bad, back)) << bad;
}

TEST(ComBase, QueryAndLifetime) {
  {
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
    EXPECT_EQ(unk1.Get(), unk2.Get());  // identity holds across interfaces
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(foo->QueryInterface(MakeGUID("{00000000-0000-0000-0000-000000000001}"), &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(foo->QueryInterface(IFoo::iid, nullptr), E_POINTER);
  }
  EXPECT_EQ(g_alive, 0);
}

TEST(WideString, BstrLayout) {
  BSTR s = SysAllocStringLen(u"abc", 3);
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR e = SysAllocStringLen(nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SysStringLen(e), 0u);
  SysFreeString(e);
}

TEST(WideString, ConversionIsLossless) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"Hello", u"Hello"},
      {"\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
  // Bytes that are not UTF-8 survive the trip, as do lone surrogates.
  for (std::string raw : {std::string("\xFF\xFE"), std::string("ab\xC3"), std::string("\xE4\xF6\xFC"),
                          std::string("\xED\xB2\x80"), std::string("\xC0\x80")}) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(raw)), raw);
  }
  std::u16string lone = u"x";
  lone.push_back(0xD800);
  lone.push_back(u'y');
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(lone)), lone);
}

TEST(WideString, OwnerOutAndInOut) {
  WideString w("Tarvo");
  EXPECT_EQ(w.Utf8(), "Tarvo");
  WideString copy = w;
  EXPECT_EQ(copy.View(), u"Tarvo");
  auto fill = [](BSTR* out) { *out = BstrFromUtf8("filled"); };
  fill(w.Out());
  EXPECT_EQ(w.Utf8(), "filled");
  auto replace = [](BSTR* io) {
    SysFreeString(*io);
    *io = BstrFromUtf8("replaced");
  };
  replace(w.InOut());
  EXPECT_EQ(w.Utf8(), "replaced");
  WideString empty;
  EXPECT_NE(empty.Get(), nullptr);
  EXPECT_TRUE(empty.Empty());
}

}  // namespace
