// One late-bound event call repeated on every connected sink. The owner asks the
// multicaster for the event IID, keeps that dispatch interface, and fires every event
// through it as if it were a single sink.
#pragma once

#include <cstdint>

#include "ClassFrame.h"
#include "ComBase.h"
#include "ComDispatch.h"

class TEventMulticasterBase : public TComObject<IDispatch> {
 public:
  explicit TEventMulticasterBase(const IID& eventIID);

  // E_INVALIDARG for a null sink; otherwise the sink is held and Cookie is its running
  // id (0 for the first sink ever advised).
  HRESULT Advise(IUnknown* sink, int32_t& cookie);
  HRESULT Advise(IUnknown* sink) {
    int32_t ignored = 0;
    return Advise(sink, ignored);
  }
  // Drops the first entry holding this very pointer: S_OK; S_FALSE when there is none.
  HRESULT Unadvise(IUnknown* sink);
  int32_t SinkCount() const { return m_sinks.Count(); }
  const IID& EventIID() const { return m_eventIID; }

  // IUnknown and IDispatch are our own; the event IID gives our dispatch view; any
  // other IID is the first sink's answer.
  HRESULT QueryInterface(const GUID& riid, void** ppv) override;

  // The first sink's answers; with no dispatch sink: no type information and unknown
  // names.
  HRESULT GetIDsOfNames(const IID& riid, char16_t** rgszNames, uint32_t cNames, LCID lcid,
                        DISPID* rgDispId) override;
  HRESULT GetTypeInfo(uint32_t iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetTypeInfoCount(uint32_t* pctinfo) override;
  // Repeats the call on every sink that answers for IDispatch, in advise order, with
  // the same arguments; the sinks' results are dropped and the result is S_OK. A sink
  // that disconnects while the call goes round is not called afterwards, and one that
  // connects meanwhile waits for the next event.
  HRESULT Invoke(DISPID dispIdMember, const IID& riid, LCID lcid, uint16_t wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, uint32_t* puArgErr) override;

 protected:
  ~TEventMulticasterBase() override;
  ComPtr<IDispatch> FirstSinkDispatch() const;

 private:
  IID m_eventIID;
  TGenericClassFrame m_sinks;
};
