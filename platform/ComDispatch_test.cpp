/*
 * Tests VARIANT ownership, the argument order of late-bound calls, and connection points from
 * advise to release. Recorder captures every Invoke it receives, and Source offers one outgoing
 * interface whose connect callback writes to a log. Probe and Source count their live instances in
 * g_alive, so a test that ends with zero shows that every reference was released, including those
 * held for connected sinks.
 */
#include "ComDispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Raised by each Probe and Source constructor and lowered by each destructor.
int g_alive = 0;

class Probe : public TComObject<IUnknown> {
 public:
  Probe() { ++g_alive; }
  ~Probe() override { --g_alive; }
};

// Records every late-bound call with its arguments in call order.
class Recorder : public TComObject<IDispatch> {
 public:
  struct Call {
    DISPID id;
    uint16_t flags;
    std::vector<int32_t> ints;
    std::u16string text;
  };
  std::vector<Call> calls;

  HRESULT GetTypeInfoCount(uint32_t* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                 uint32_t*) override {
    Call c{id, flags, {}, {}};
    // DispArg counts in call order and returns null past the last argument, which ends the loop;
    // so args {7, 8, "x"} give ints {7, 8} although rgvarg holds them reversed.
    for (uint32_t i = 0; const VARIANT* v = DispArg(p, i); ++i) {
      if (v->vt == VT_I4) c.ints.push_back(v->lVal);
      if (v->vt == VT_BSTR) c.text = BstrView(v->bstrVal);
    }
    calls.push_back(c);
    // The result is the number of calls so far, so the first call answers 1.
    if (result) *result = MakeVariantI4(static_cast<int32_t>(calls.size()));
    return S_OK;
  }
};

TEST(ComDispatch, VariantOwnsStringsAndReferences) {
  VARIANT s = MakeVariantBstr(u"héllo");
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &s), S_OK);
  EXPECT_NE(copy.bstrVal, s.bstrVal);
  EXPECT_EQ(BstrView(copy.bstrVal), u"héllo");
  EXPECT_EQ(VariantClear(&s), S_OK);
  EXPECT_EQ(s.vt, VT_EMPTY);
  EXPECT_EQ(BstrView(copy.bstrVal), u"héllo");

  {
    ComPtr<IUnknown> probe(new Probe);
    VARIANT u;
    VariantInit(&u);
    u.vt = VT_UNKNOWN;
    u.punkVal = probe.Get();
    probe->AddRef();
    ASSERT_EQ(VariantCopy(&copy, &u), S_OK);  // clears the string copy first
    // Three references: probe's own, the AddRef made for u, and the one VariantCopy added for
    // copy.
    EXPECT_EQ(static_cast<Probe*>(probe.Get())->RefCount(), 3u);
    VariantClear(&u);
    VariantClear(&copy);
    // Clearing both VARIANTs gives back their two references, leaving only probe's.
    EXPECT_EQ(static_cast<Probe*>(probe.Get())->RefCount(), 1u);
  }
  // Leaving the block drops probe's last reference, so the Probe is gone.
  EXPECT_EQ(g_alive, 0);

  VARIANT arr;
  VariantInit(&arr);
  arr.vt = VT_ARRAY | VT_I4;
  // copy is VT_EMPTY here after the clear above; array types are refused rather than copied.
  EXPECT_EQ(VariantCopy(&copy, &arr), DISP_E_BADVARTYPE);
}

TEST(ComDispatch, ArgumentsTravelInReverseAndComeBackInOrder) {
  ComPtr<Recorder> rec(new Recorder);
  VARIANT args[] = {MakeVariantI4(7), MakeVariantI4(8), MakeVariantBstr(u"x")};
  VARIANT result;
  VariantInit(&result);
  // The span is in call order; InvokeMethod hands it to Recorder, which reads it back in order
  // through DispArg.
  EXPECT_EQ(InvokeMethod(rec.Get(), 201, args, &result), S_OK);
  // InvokeMethod does not copy the arguments, so they stay the caller's to clear.
  for (VARIANT& a : args) VariantClear(&a);
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->calls[0].id, 201);
  EXPECT_EQ(rec->calls[0].flags, DISPATCH_METHOD);
  EXPECT_EQ(rec->calls[0].ints, (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(rec->calls[0].text, u"x");
  EXPECT_EQ(result.lVal, 1);
  // A null target fails before any argument is looked at.
  EXPECT_EQ(InvokeMethod(nullptr, 1, {}), E_POINTER);

  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(DispArg(&none, 0), nullptr);
  EXPECT_EQ(DispArg(nullptr, 0), nullptr);
}

constexpr IID kEvents = MakeGUID("{D1901AF0-0000-4A17-AD2C-69688D0E1E6C}");
constexpr IID kOther = MakeGUID("{D1901AF0-0000-4A17-AD2C-69688D0E1E6D}");

// An object that offers one outgoing interface and logs what connects.
class Source : public TComObject<IConnectionPointContainer> {
 public:
  explicit Source(TConnectionKind kind, std::vector<std::string>* log) : m_log(log) {
    ++g_alive;
    // The callback runs only from Advise and Unadvise, after this constructor has stored m_point.
    // It logs the sink count at that moment, so the log shows whether a sink is counted while it
    // connects and while it leaves.
    m_point = m_points.CreateConnectionPoint(kEvents, kind, [this](IUnknown* sink, bool connecting) {
      m_log->push_back((connecting ? "+" : "-") + std::to_string(m_point->Sinks().size()));
      (void)sink;
    });
  }
  ~Source() override { --g_alive; }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override { return m_points.EnumConnectionPoints(e); }
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** cp) override {
    return m_points.FindConnectionPoint(iid, cp);
  }

 private:
  std::vector<std::string>* m_log;
  // Initialized before the constructor body runs, so CreateConnectionPoint there has its
  // container; the Source itself is the container handed back by GetConnectionPointContainer.
  TConnectionPoints m_points{this};
  TConnectionPoint* m_point = nullptr;
};

TEST(ComDispatch, ConnectionPointAdvisesAndTellsItsOwner) {
  std::vector<std::string> log;
  ComPtr<IConnectionPointContainer> src(new Source(TConnectionKind::ckMulti, &log));
  ComPtr<IConnectionPoint> cp;
  // An interface with no point fails and leaves cp null.
  EXPECT_EQ(src->FindConnectionPoint(kOther, cp.Put()), CONNECT_E_NOCONNECTION);
  EXPECT_FALSE(cp);
  ASSERT_EQ(src->FindConnectionPoint(kEvents, cp.Put()), S_OK);
  IID iid{};
  cp->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, kEvents);
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(cp->GetConnectionPointContainer(back.Put()), S_OK);
  EXPECT_EQ(back.Get(), src.Get());

  ComPtr<IUnknown> a(new Probe), b(new Probe);
  uint32_t ca = 0, cb = 0, cc = 0;
  EXPECT_EQ(cp->Advise(nullptr, &ca), E_POINTER);
  ASSERT_EQ(cp->Advise(a.Get(), &ca), S_OK);
  ASSERT_EQ(cp->Advise(b.Get(), &cb), S_OK);
  // Advise does not merge duplicates: a gets a second, distinct cookie.
  ASSERT_EQ(cp->Advise(a.Get(), &cc), S_OK);  // twice is two connections
  EXPECT_NE(ca, 0u);
  EXPECT_NE(ca, cb);
  EXPECT_NE(cb, cc);

  ComPtr<IEnumConnections> en;
  ASSERT_EQ(cp->EnumConnections(en.Put()), S_OK);
  CONNECTDATA cd[4]{};
  uint32_t got = 0;
  // Only three connections exist, so asking for four fills three and returns S_FALSE; each pUnk
  // carries a reference, released below.
  EXPECT_EQ(en->Next(4, cd, &got), S_FALSE);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(cd[0].pUnk, a.Get());
  EXPECT_EQ(cd[1].dwCookie, cb);
  for (uint32_t i = 0; i < got; ++i) cd[i].pUnk->Release();

  EXPECT_EQ(cp->Unadvise(cb), S_OK);
  // A cookie that was already removed, or one never handed out, is refused.
  EXPECT_EQ(cp->Unadvise(cb), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp->Unadvise(0), CONNECT_E_NOCONNECTION);
  // The callback sees the sink while it is connecting and after it is gone.
  EXPECT_EQ(log, (std::vector<std::string>{"+1", "+2", "+3", "-2"}));
  en = nullptr;

  // The point keeps its owner alive, and the owner's end releases every sink.
  src = nullptr;
  back = nullptr;
  // cp still holds Source alive, since a point's references are its owner's; a and b are the other
  // two.
  EXPECT_EQ(g_alive, 3);
  cp = nullptr;
  a = nullptr;
  b = nullptr;
  // Releasing cp ends Source, whose connections drop their sinks; a and b then lose their last
  // references.
  EXPECT_EQ(g_alive, 0);
}

TEST(ComDispatch, SinglePointTakesOneSinkAndEnumeratesPoints) {
  std::vector<std::string> log;
  ComPtr<IConnectionPointContainer> src(new Source(TConnectionKind::ckSingle, &log));
  ComPtr<IEnumConnectionPoints> en;
  ASSERT_EQ(src->EnumConnectionPoints(en.Put()), S_OK);
  IConnectionPoint* raw[2]{};
  uint32_t got = 0;
  // Source has a single point: asking for two yields one and S_FALSE, and raw[0]'s reference is
  // adopted by Attach.
  EXPECT_EQ(en->Next(2, raw, &got), S_FALSE);
  ASSERT_EQ(got, 1u);
  ComPtr<IConnectionPoint> cp = ComPtr<IConnectionPoint>::Attach(raw[0]);
  ComPtr<IEnumConnectionPoints> clone;
  ASSERT_EQ(en->Clone(clone.Put()), S_OK);
  // The clone was taken after en had passed the only point, so it starts at the end too.
  EXPECT_EQ(clone->Next(1, raw, nullptr), S_FALSE);  // the clone keeps the position
  EXPECT_EQ(en->Reset(), S_OK);
  // Skipping two from the start overruns the single point, so S_FALSE.
  EXPECT_EQ(en->Skip(2), S_FALSE);

  ComPtr<IUnknown> a(new Probe);
  uint32_t c1 = 0, c2 = 0;
  ASSERT_EQ(cp->Advise(a.Get(), &c1), S_OK);
  // A ckSingle point refuses a second sink and leaves the cookie at zero.
  EXPECT_EQ(cp->Advise(a.Get(), &c2), CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(c2, 0u);
  ASSERT_EQ(cp->Unadvise(c1), S_OK);
  // Unadvise frees the single slot, so the same sink may connect again.
  EXPECT_EQ(cp->Advise(a.Get(), &c2), S_OK);
}

}  // namespace
