/*
 * Sends one IDispatch call to every advised sink, using a TGenericClassFrame list of entries, each
 * with an id. Advise and Unadvise add and drop entries. QueryInterface answers IUnknown, IDispatch
 * and the event IID itself and passes any other IID to the first entry. The type and name queries
 * go to the first entry when it offers IDispatch. Invoke first copies the ids and counted sink
 * references, then calls only those entries still listed when their turn comes.
 */
#include "uCOMSourceEvt.h"

#include <vector>

TEventMulticasterBase::TEventMulticasterBase(const IID& eventIID) : m_eventIID(eventIID) {}

TEventMulticasterBase::~TEventMulticasterBase() = default;

HRESULT TEventMulticasterBase::Advise(IUnknown* sink, int32_t& cookie) {
  if (!sink) return E_INVALIDARG;
  ComPtr<IUnknown> added;
  int32_t pos = -1;
  // The cookie is the id of the new entry, read back through the position Add writes into pos.
  m_sinks.Add(0, sink, added, &pos);
  cookie = m_sinks.Frame(pos)->Id;
  return S_OK;
}

HRESULT TEventMulticasterBase::Unadvise(IUnknown* sink) {
  int32_t pos = m_sinks.IndexOf(sink);
  // A sink that is not connected gives S_FALSE, not an error.
  if (pos < 0) return S_FALSE;
  m_sinks.Delete(pos);
  return S_OK;
}

HRESULT TEventMulticasterBase::QueryInterface(const GUID& riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IDispatch::iid || riid == m_eventIID) {
    AddRef();
    *ppv = static_cast<IDispatch*>(this);
    return S_OK;
  }
  // The first entry is asked directly, so a first sink without IDispatch can still answer other
  // IIDs.
  if (const TCLSFrame* first = m_sinks.Frame(0); first && first->Item)
    return first->Item->QueryInterface(riid, ppv);
  return E_NOINTERFACE;
}

ComPtr<IDispatch> TEventMulticasterBase::FirstSinkDispatch() const { return m_sinks.ItemAs<IDispatch>(0); }

HRESULT TEventMulticasterBase::GetIDsOfNames(const IID& riid, char16_t** rgszNames, uint32_t cNames, LCID lcid,
                                             DISPID* rgDispId) {
  if (auto d = FirstSinkDispatch()) return d->GetIDsOfNames(riid, rgszNames, cNames, lcid, rgDispId);
  // With no dispatch sink, each requested name is marked DISPID_UNKNOWN before the error is
  // returned.
  if (rgDispId)
    for (uint32_t i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

HRESULT TEventMulticasterBase::GetTypeInfo(uint32_t iTInfo, LCID lcid, ITypeInfo** ppTInfo) {
  if (auto d = FirstSinkDispatch()) return d->GetTypeInfo(iTInfo, lcid, ppTInfo);
  if (ppTInfo) *ppTInfo = nullptr;
  return DISP_E_BADINDEX;
}

HRESULT TEventMulticasterBase::GetTypeInfoCount(uint32_t* pctinfo) {
  if (auto d = FirstSinkDispatch()) return d->GetTypeInfoCount(pctinfo);
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}

HRESULT TEventMulticasterBase::Invoke(DISPID dispIdMember, const IID& riid, LCID lcid, uint16_t wFlags,
                                      DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                      uint32_t* puArgErr) {
  // A sink may unadvise itself or others, or drop the owner's last reference to us,
  // while it is being called: go round a counted snapshot and hold ourselves.
  ComPtr<IDispatch> self(this);
  struct Entry {
    int32_t id;
    ComPtr<IUnknown> sink;
  };
  std::vector<Entry> round;
  round.reserve(static_cast<size_t>(m_sinks.Count()));
  for (int32_t i = 0; i < m_sinks.Count(); ++i) {
    const TCLSFrame* f = m_sinks.Frame(i);
    round.push_back({f->Id, f->Item});
  }
  for (const Entry& e : round) {
    bool stillConnected = false;
    // The search is by id, not by pointer. A sink that was removed and then advised again during
    // the round has a new id, so its old snapshot entry is skipped.
    for (int32_t i = 0; i < m_sinks.Count() && !stillConnected; ++i) stillConnected = m_sinks.Frame(i)->Id == e.id;
    if (!stillConnected) continue;
    // A sink without IDispatch stays connected but is passed over for every event.
    auto d = ComPtr<IDispatch>::QueryFrom(e.sink.Get());
    if (!d) continue;
    try {
      d->Invoke(dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    } catch (...) {
      // A sink's failure is its own; the others still hear the event.
    }
  }
  return S_OK;
}
