/*
 * Implements VARIANT helpers, by-position argument access and a method call wrapper for IDispatch,
 * and connection points with their enumerators. TConnectionPoints owns the points it creates. A
 * point keeps no reference count of its own but forwards AddRef and Release to the owner's
 * container. It holds each advised sink through a ComPtr under a cookie. Enumerators copy the list
 * when they are made, so a later Advise or Unadvise does not change what an existing enumerator
 * hands out.
 */
#include "ComDispatch.h"

#include <algorithm>
#include <cstring>

void VariantInit(VARIANT* v) {
  if (v) std::memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_POINTER;
  // A by-reference value points into storage it does not own, so nothing is released; arrays are
  // refused with DISP_E_BADVARTYPE and the variant is left as it was.
  if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR:
        SysFreeString(v->bstrVal);
        break;
      case VT_UNKNOWN:
        if (v->punkVal) v->punkVal->Release();
        break;
      case VT_DISPATCH:
        if (v->pdispVal) v->pdispVal->Release();
        break;
      default:
        if (v->vt & VT_ARRAY) return DISP_E_BADVARTYPE;
        break;
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_POINTER;
  // A self-copy returns at once, because clearing dest would free the value being copied.
  if (dest == src) return S_OK;
  if ((src->vt & VT_ARRAY) && !(src->vt & VT_BYREF)) return DISP_E_BADVARTYPE;
  // The bitwise copy is made deep below: a BSTR is duplicated and an interface gains a reference,
  // while a by-reference value shares its pointer.
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt == VT_BSTR && src->bstrVal)
      copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    else if (src->vt == VT_UNKNOWN && src->punkVal)
      src->punkVal->AddRef();
    else if (src->vt == VT_DISPATCH && src->pdispVal)
      src->pdispVal->AddRef();
  }
  // dest is cleared only after the copy is complete; if clearing fails, the copy gives back its
  // own string or reference.
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

VARIANT MakeVariantI4(int32_t v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}

VARIANT MakeVariantBool(bool v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BOOL;
  r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}

VARIANT MakeVariantR8(double v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R8;
  r.dblVal = v;
  return r;
}

VARIANT MakeVariantBstr(std::u16string_view text) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BSTR;
  r.bstrVal = BstrFromUtf16(text);
  return r;
}

const VARIANT* DispArg(const DISPPARAMS* params, uint32_t index) {
  if (!params || !params->rgvarg || index >= params->cArgs) return nullptr;
  // DISPPARAMS stores arguments last first: with cArgs 3, index 0 reads rgvarg[2].
  return &params->rgvarg[params->cArgs - 1 - index];
}

HRESULT InvokeMethod(IDispatch* target, DISPID id, std::span<const VARIANT> args, VARIANT* result) {
  if (!target) return E_POINTER;
  // In-arguments are lent to the callee: a shallow, reversed copy owns nothing.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                    static_cast<uint32_t>(reversed.size()), 0};
  uint32_t argErr = 0;
  return target->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, &argErr);
}

namespace {

// An enumerator over a snapshot taken when it was made; Emit hands out one item with
// a reference of its own.
template <class EnumI, class Item, class Out, void (*Emit)(const Item&, Out&)>
class TSnapshotEnum final : public TComObject<EnumI> {
 public:
  explicit TSnapshotEnum(std::vector<Item> items, size_t pos = 0) : m_items(std::move(items)), m_pos(pos) {}

  // fetched may be null only when count is 1. With 3 items, position 2 and count 2, one item is
  // emitted, fetched is 1 and the result is S_FALSE.
  HRESULT Next(uint32_t count, Out* out, uint32_t* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    uint32_t n = 0;
    for (; n < count && m_pos < m_items.size(); ++n, ++m_pos) Emit(m_items[m_pos], out[n]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  // Clamps at the end: with 2 items left and count 5, the position moves to the end and the result
  // is S_FALSE.
  HRESULT Skip(uint32_t count) override {
    size_t left = m_items.size() - m_pos;
    m_pos += std::min<size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    m_pos = 0;
    return S_OK;
  }
  // The clone copies the items and the current position; AddRef from 0 gives the caller its single
  // reference.
  HRESULT Clone(EnumI** out) override {
    if (!out) return E_POINTER;
    auto* copy = new TSnapshotEnum(m_items, m_pos);
    copy->AddRef();
    *out = copy;
    return S_OK;
  }

 private:
  std::vector<Item> m_items;
  size_t m_pos;
};

// Each pointer handed out carries its own reference, which the receiver must release.
void EmitPoint(const ComPtr<IConnectionPoint>& p, IConnectionPoint*& out) {
  out = p.Get();
  out->AddRef();
}
using TPointEnum = TSnapshotEnum<IEnumConnectionPoints, ComPtr<IConnectionPoint>, IConnectionPoint*, EmitPoint>;

// The ComPtr keeps each sink alive for as long as the snapshot holds it.
struct ConnItem {
  uint32_t cookie;
  ComPtr<IUnknown> sink;
};
void EmitConn(const ConnItem& c, CONNECTDATA& out) {
  out.pUnk = c.sink.Get();
  out.pUnk->AddRef();
  out.dwCookie = c.cookie;
}
using TConnEnum = TSnapshotEnum<IEnumConnections, ConnItem, CONNECTDATA, EmitConn>;

}  // namespace

TConnectionPoint::TConnectionPoint(TConnectionPoints& owner, const IID& iid, TConnectionKind kind,
                                   TConnectEvent onConnect)
    : m_owner(owner), m_iid(iid), m_kind(kind), m_onConnect(std::move(onConnect)) {}

TConnectionPoint::~TConnectionPoint() = default;

HRESULT TConnectionPoint::QueryInterface(const GUID& riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IConnectionPoint::iid) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<IConnectionPoint*>(this);
  return S_OK;
}

// Forwarding keeps the point alive exactly as long as its container; without a container the call
// returns 1 and counts nothing.
uint32_t TConnectionPoint::AddRef() {
  IConnectionPointContainer* c = m_owner.Container();
  return c ? c->AddRef() : 1;
}

uint32_t TConnectionPoint::Release() {
  IConnectionPointContainer* c = m_owner.Container();
  return c ? c->Release() : 1;
}

HRESULT TConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = m_iid;
  return S_OK;
}

HRESULT TConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  *ppCPC = m_owner.Container();
  // Without a container the result is E_UNEXPECTED and *ppCPC is null.
  if (!*ppCPC) return E_UNEXPECTED;
  (*ppCPC)->AddRef();
  return S_OK;
}

HRESULT TConnectionPoint::Advise(IUnknown* pUnkSink, uint32_t* pdwCookie) {
  // The cookie is zeroed first, so every failure leaves it 0.
  if (pdwCookie) *pdwCookie = 0;
  if (!pUnkSink || !pdwCookie) return E_POINTER;
  // A ckSingle point takes one sink; a second Advise gets CONNECT_E_ADVISELIMIT.
  if (m_kind == TConnectionKind::ckSingle && !m_conns.empty()) return CONNECT_E_ADVISELIMIT;
  uint32_t cookie = m_nextCookie++;
  // The sink is listed before the callback runs, so the callback already sees it; if the callback
  // throws, the entry is erased, its reference goes with it and the caller gets E_FAIL.
  m_conns.push_back({cookie, ComPtr<IUnknown>(pUnkSink)});
  try {
    if (m_onConnect) m_onConnect(pUnkSink, true);
  } catch (...) {
    std::erase_if(m_conns, [&](const Conn& c) { return c.cookie == cookie; });
    return E_FAIL;
  }
  *pdwCookie = cookie;
  return S_OK;
}

HRESULT TConnectionPoint::Unadvise(uint32_t dwCookie) {
  auto it = std::find_if(m_conns.begin(), m_conns.end(), [&](const Conn& c) { return c.cookie == dwCookie; });
  // An unknown cookie, or one already unadvised, gives CONNECT_E_NOCONNECTION.
  if (it == m_conns.end()) return CONNECT_E_NOCONNECTION;
  // Out of the list before anyone is told, so that a callback that comes back here
  // sees a consistent state; the reference lives until the callback has returned.
  ComPtr<IUnknown> sink = std::move(it->sink);
  m_conns.erase(it);
  try {
    if (m_onConnect) m_onConnect(sink.Get(), false);
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT TConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  std::vector<ConnItem> items;
  for (const Conn& c : m_conns) items.push_back({c.cookie, c.sink});
  auto* e = new TConnEnum(std::move(items));
  e->AddRef();
  *ppEnum = e;
  return S_OK;
}

// Returns counted copies, so the caller can call the sinks while Advise or Unadvise change the
// list.
std::vector<ComPtr<IUnknown>> TConnectionPoint::Sinks() const {
  std::vector<ComPtr<IUnknown>> r;
  for (const Conn& c : m_conns) r.push_back(c.sink);
  return r;
}

TConnectionPoint* TConnectionPoints::CreateConnectionPoint(const IID& iid, TConnectionKind kind,
                                                           TConnectEvent onConnect) {
  // The unique_ptr owns the point; the raw pointer returned stays valid as long as this owner,
  // since nothing here removes points.
  m_points.push_back(std::make_unique<TConnectionPoint>(*this, iid, kind, std::move(onConnect)));
  return m_points.back().get();
}

HRESULT TConnectionPoints::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (!ppEnum) return E_POINTER;
  std::vector<ComPtr<IConnectionPoint>> items;
  // Building a ComPtr from the raw pointer calls AddRef, which the point forwards to the
  // container.
  for (const auto& p : m_points) items.emplace_back(p.get());
  auto* e = new TPointEnum(std::move(items));
  e->AddRef();
  *ppEnum = e;
  return S_OK;
}

HRESULT TConnectionPoints::FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  // The first point with a matching IID wins, so a later point with the same IID is never found.
  for (const auto& p : m_points) {
    if (p->Iid() == riid) {
      p->AddRef();
      *ppCP = p.get();
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}
