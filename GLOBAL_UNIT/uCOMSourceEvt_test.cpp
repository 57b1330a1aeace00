/*
 * Exercises the multicaster through its event-IID dispatch view, as an owner uses it. The tests
 * cover call order, duplicate advising, unadvising, QueryInterface forwarding, sinks that change
 * the list during a call, an owner that lets go during a call, and use behind a connection point.
 * Sinks log each call into g_log, and sinks and sources count themselves in g_alive so that each
 * test can check that nothing is left alive.
 */
#include "uCOMSourceEvt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr IID kEvents = MakeGUID("{D1901AF0-76FE-4A17-AD2C-000000000001}");
constexpr IID kUnrelated = MakeGUID("{D1901AF0-76FE-4A17-AD2C-000000000002}");

// IExtra is a second interface that only sinks implement; it shows which object answers a
// forwarded QueryInterface.
struct IExtra : IUnknown {
  static constexpr GUID iid = MakeGUID("{D1901AF0-76FE-4A17-AD2C-000000000003}");
};

// g_log holds entries in call order and is cleared at each test's start.
std::vector<std::string> g_log;
// Incremented by every Sink and Source constructor and decremented by the destructor; TearDown
// expects zero.
int g_alive = 0;

// Logs "name:dispid:arg" for every call; an optional hook runs inside the call.
class Sink : public TComObject<IDispatch, IExtra> {
 public:
  explicit Sink(std::string name) : m_name(std::move(name)) { ++g_alive; }
  ~Sink() override { --g_alive; }
  std::function<void()> during;

  HRESULT GetTypeInfoCount(uint32_t* n) override {
    *n = 7;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t n, LCID, DISPID* ids) override {
    for (uint32_t i = 0; i < n; ++i) ids[i] = 201;
    return S_OK;
  }
  HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                 uint32_t*) override {
    // When there is no first argument, the log shows "-" in its place.
    const VARIANT* a = DispArg(p, 0);
    g_log.push_back(m_name + ":" + std::to_string(id) + ":" + (a ? std::to_string(a->lVal) : "-"));
    // Writing the log length into the result slot shows which sink wrote last.
    if (result) *result = MakeVariantI4(static_cast<int32_t>(g_log.size()));
    if (during) during();
    return E_FAIL;  // the caller never sees this
  }

 private:
  std::string m_name;
};

// Gives the sink's IDispatch pointer. Unadvise matches by this exact pointer, so every test
// converts through D.
IDispatch* D(Sink* s) { return s; }

// A listener that knows nothing of late-bound calls.
class Deaf : public TComObject<IExtra> {};

struct Multicaster : ::testing::Test {
  // The fixture holds both the multicaster and its event view. TearDown releases both before
  // checking g_alive.
  ComPtr<TEventMulticasterBase> mc{new TEventMulticasterBase(kEvents)};
  ComPtr<IDispatch> events;
  void SetUp() override {
    g_log.clear();
    ASSERT_EQ(mc->QueryInterface(kEvents, events.PutVoid()), S_OK);
  }
  void TearDown() override {
    events = nullptr;
    mc = nullptr;
    EXPECT_EQ(g_alive, 0);
  }
  void Fire(int32_t arg) {
    VARIANT a = MakeVariantI4(arg);
    // Dispid 201 with one integer argument; the call must give S_OK whatever the sinks return.
    EXPECT_EQ(InvokeMethod(events.Get(), 201, {&a, 1}), S_OK);
  }
};

TEST_F(Multicaster, NoSinkCallsNothing) {
  Fire(1);
  EXPECT_TRUE(g_log.empty());
  uint32_t n = 9;
  EXPECT_EQ(events->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 0u);
  // A non-null marker shows that GetTypeInfo clears the out pointer.
  ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(0x1);
  EXPECT_EQ(events->GetTypeInfo(0, 0, &ti), DISP_E_BADINDEX);
  EXPECT_EQ(ti, nullptr);
  char16_t name[] = u"ValueChanged";
  char16_t* names[] = {name};
  DISPID id = 0;
  EXPECT_EQ(events->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST_F(Multicaster, EachSinkOnceInAdviseOrder) {
  ComPtr<Sink> a(new Sink("a")), b(new Sink("b"));
  int32_t ca = -1, cb = -1;
  EXPECT_EQ(mc->Advise(nullptr, ca), E_INVALIDARG);
  ASSERT_EQ(mc->Advise(D(a.Get()), ca), S_OK);
  ASSERT_EQ(mc->Advise(D(b.Get()), cb), S_OK);
  // Cookies are 0 and 1 because these are the first sinks this multicaster has seen.
  EXPECT_EQ(ca, 0);
  EXPECT_EQ(cb, 1);
  VARIANT a5 = MakeVariantI4(5), result;
  VariantInit(&result);
  EXPECT_EQ(InvokeMethod(events.Get(), 201, {&a5, 1}, &result), S_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"a:201:5", "b:201:5"}));
  EXPECT_EQ(result.lVal, 2);  // every sink writes the same result slot; the last one stays

  // The first sink answers the questions about types and names.
  uint32_t n = 0;
  EXPECT_EQ(events->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 7u);
  char16_t name[] = u"ValueChanged";
  char16_t* names[] = {name};
  DISPID id = 0;
  EXPECT_EQ(events->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 201);
}

TEST_F(Multicaster, TwiceAdvisedTwiceCalledUnadvisedOnce) {
  ComPtr<Sink> a(new Sink("a"));
  ComPtr<Deaf> deaf(new Deaf);
  // The same sink advised twice gets two entries and two calls. Deaf has no IDispatch, so it sits
  // between them unheard.
  mc->Advise(D(a.Get()));
  mc->Advise(deaf.Get());
  mc->Advise(D(a.Get()));
  Fire(1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"a:201:1", "a:201:1"}));
  EXPECT_EQ(mc->SinkCount(), 3);  // the deaf one is passed over and stays
  // Only the first entry holding a's pointer goes, so a is still called once.
  EXPECT_EQ(mc->Unadvise(D(a.Get())), S_OK);
  g_log.clear();
  Fire(2);
  EXPECT_EQ(g_log, (std::vector<std::string>{"a:201:2"}));
  EXPECT_EQ(mc->Unadvise(D(a.Get())), S_OK);
  // Nothing is left to match, so the result is S_FALSE; only the deaf entry remains.
  EXPECT_EQ(mc->Unadvise(D(a.Get())), S_FALSE);
  EXPECT_EQ(mc->SinkCount(), 1);
  int32_t cookie = -1;
  // Three advises used ids 0, 1 and 2, so the next id is 3 although two entries are gone.
  mc->Advise(D(a.Get()), cookie);
  EXPECT_EQ(cookie, 3);  // ids are never reused
}

TEST_F(Multicaster, QueryInterfaceRules) {
  ComPtr<IExtra> extra;
  // Before any sink is advised, an unknown IID has nothing to be forwarded to.
  EXPECT_EQ(mc->QueryInterface(kUnrelated, extra.PutVoid()), E_NOINTERFACE);
  EXPECT_FALSE(extra);
  auto unk = events.As<IUnknown>();
  // IUnknown and IDispatch come from the multicaster itself, with the same pointer.
  EXPECT_EQ(unk.Get(), static_cast<IUnknown*>(events.Get()));
  EXPECT_EQ(events.As<IDispatch>().Get(), events.Get());

  ComPtr<Sink> a(new Sink("a"));
  mc->Advise(D(a.Get()));
  // Other interfaces come from the first sink.
  extra = events.As<IExtra>();
  ASSERT_TRUE(extra);
  // The forwarded answer is the sink's own IExtra.
  EXPECT_EQ(extra.Get(), static_cast<IExtra*>(a.Get()));
  // With a sink present, an IID the sink lacks still gives E_NOINTERFACE, from the sink.
  EXPECT_EQ(mc->QueryInterface(kUnrelated, extra.PutVoid()), E_NOINTERFACE);
}

TEST_F(Multicaster, SinksMayDisconnectDuringTheCall) {
  ComPtr<Sink> a(new Sink("a")), b(new Sink("b")), c(new Sink("c"));
  for (auto* s : {a.Get(), b.Get(), c.Get()}) mc->Advise(D(s));
  // bRaw keeps b's pointer for Unadvise after the ComPtr is reset. The Invoke snapshot still
  // counts b, so the object lives until the round ends.
  IDispatch* bRaw = b.Get();
  // a unadvises itself and b; b is released completely before its turn.
  a->during = [&] {
    mc->Unadvise(D(a.Get()));
    mc->Unadvise(bRaw);
    b = nullptr;
    ComPtr<Sink> late(new Sink("late"));
    mc->Advise(D(late.Get()));  // waits for the next event
  };
  Fire(1);
  // b is skipped because it is no longer listed, c is still called, and late was not in the
  // snapshot.
  EXPECT_EQ(g_log, (std::vector<std::string>{"a:201:1", "c:201:1"}));
  a->during = nullptr;
  g_log.clear();
  Fire(2);
  // On the next event, c and late are called in advise order.
  EXPECT_EQ(g_log, (std::vector<std::string>{"c:201:2", "late:201:2"}));
}

TEST_F(Multicaster, OwnerMayLetGoDuringTheCall) {
  ComPtr<Sink> a(new Sink("a")), b(new Sink("b"));
  mc->Advise(D(a.Get()));
  mc->Advise(D(b.Get()));
  IDispatch* raw = events.Get();
  a->during = [&] {
    // With both test references gone, only Invoke's self reference keeps the multicaster alive,
    // and the round must still reach b.
    events = nullptr;
    mc = nullptr;
  };
  VARIANT v = MakeVariantI4(3);
  // raw is used because the hook resets events during the call.
  EXPECT_EQ(InvokeMethod(raw, 201, {&v, 1}), S_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"a:201:3", "b:201:3"}));
  a->during = nullptr;
  // Releasing the sinks here lets TearDown find g_alive at zero.
  a = nullptr;
  b = nullptr;
}

// An object that offers its event through a connection point and fires it through a
// multicaster, the way a settings object does.
class Source : public TComObject<IConnectionPointContainer> {
 public:
  Source() {
    ++g_alive;
    auto* mc = new TEventMulticasterBase(kEvents);
    mc->QueryInterface(kEvents, m_events.PutVoid());  // keeps the multicaster alive
    // The callback captures the raw multicaster. m_events keeps it alive for as long as the Source
    // exists, which is as long as the connection point can call back.
    m_points.CreateConnectionPoint(kEvents, TConnectionKind::ckMulti, [mc](IUnknown* sink, bool connecting) {
      if (connecting)
        mc->Advise(sink);
      else
        mc->Unadvise(sink);
    });
  }
  ~Source() override { --g_alive; }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override { return m_points.EnumConnectionPoints(e); }
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** cp) override {
    return m_points.FindConnectionPoint(iid, cp);
  }
  void Change(int32_t index) {
    // The index is the first argument and a text the second. The BSTR is freed with VariantClear
    // once the event has gone round.
    VARIANT args[] = {MakeVariantI4(index), MakeVariantBstr(u"new")};
    InvokeMethod(m_events.Get(), 201, args);
    for (VARIANT& a : args) VariantClear(&a);
  }

 private:
  TConnectionPoints m_points{this};
  ComPtr<IDispatch> m_events;
};

TEST(MulticasterBehindAConnectionPoint, ListenersComeAndGo) {
  g_log.clear();
  {
    ComPtr<Source> src(new Source);
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(src->FindConnectionPoint(kEvents, cp.Put()), S_OK);
    ComPtr<Sink> a(new Sink("a")), b(new Sink("b"));
    uint32_t ca = 0, cb = 0;
    // The connection point passes each sink to the multicaster through the callback.
    ASSERT_EQ(cp->Advise(D(a.Get()), &ca), S_OK);
    ASSERT_EQ(cp->Advise(D(b.Get()), &cb), S_OK);
    src->Change(3);
    // Unadvise takes the connection point's cookie; the callback passes the pointer on to the
    // multicaster's Unadvise.
    ASSERT_EQ(cp->Unadvise(ca), S_OK);
    src->Change(4);
    EXPECT_EQ(g_log, (std::vector<std::string>{"a:201:3", "b:201:3", "b:201:4"}));
    cp = nullptr;
    src = nullptr;  // b is still connected: the end of the object lets go of it
    // Only a and b are still alive, held by this block's ComPtrs; the Source is gone.
    EXPECT_EQ(g_alive, 2);
  }
  EXPECT_EQ(g_alive, 0);
}

}  // namespace
