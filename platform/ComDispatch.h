// Late-bound calls and connection points on top of the COM-style layer: the VARIANT
// record, IDispatch with positional arguments, and a small connection-point container
// that an object embeds to offer outgoing (event) interfaces to listeners.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "ComBase.h"
#include "WideString.h"

using DISPID = int32_t;
using LCID = uint32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr uint16_t DISPATCH_PROPERTYPUTREF = 8;
inline constexpr DISPID DISPID_UNKNOWN = -1;

inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);

struct IDispatch;

// The 16-byte tagged value of late-bound calls. A VT_BSTR owns its string and
// VT_UNKNOWN / VT_DISPATCH own one reference, released by VariantClear.
struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int64_t llVal;
    uint64_t ullVal;
    int32_t lVal;
    uint32_t ulVal;
    int16_t iVal;
    uint16_t uiVal;
    int8_t cVal;
    uint8_t bVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    int64_t cyVal;  // currency: scaled by 10000
    double date;    // days since 30 December 1899
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    void* byref;
  };
};
static_assert(sizeof(VARIANT) == 16 && offsetof(VARIANT, llVal) == 8);
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
// Frees what v owns and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// Deep copy (new string, one more interface reference); dest is cleared first.
// Arrays are not held by this layer: DISP_E_BADVARTYPE.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// Builders for in-arguments; the caller clears what they return.
VARIANT MakeVariantI4(int32_t v);
VARIANT MakeVariantBool(bool v);
VARIANT MakeVariantR8(double v);
VARIANT MakeVariantBstr(std::u16string_view text);

// Arguments of a late-bound call. rgvarg holds the positional arguments in reverse
// order: the last argument at index 0.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  uint32_t cArgs;
  uint32_t cNamedArgs;
};

struct EXCEPINFO {
  uint16_t wCode;
  uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  uint32_t dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  HRESULT scode;
};

// Positional argument Index (from 0, in call order) of a call; null when absent.
const VARIANT* DispArg(const DISPPARAMS* params, uint32_t index);

// Type descriptions are not offered by this layer; the interface exists so that the
// IDispatch signatures stay complete.
struct ITypeInfo : IUnknown {
  static constexpr GUID iid = MakeGUID("{00020401-0000-0000-C000-000000000046}");
};

struct IDispatch : IUnknown {
  static constexpr GUID iid = MakeGUID("{00020400-0000-0000-C000-000000000046}");
  virtual HRESULT GetTypeInfoCount(uint32_t* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(uint32_t iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(const IID& riid, char16_t** rgszNames, uint32_t cNames, LCID lcid,
                                DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, const IID& riid, LCID lcid, uint16_t wFlags,
                         DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                         uint32_t* puArgErr) = 0;
};
inline constexpr GUID IID_NULL{};

// Calls a method by DISPID with the arguments in call order (they are not copied, so
// the caller keeps owning them). Returns the target's result; E_POINTER for no target.
HRESULT InvokeMethod(IDispatch* target, DISPID id, std::span<const VARIANT> args,
                     VARIANT* result = nullptr);

struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;  // one reference, released by the receiver
  uint32_t dwCookie;
};

struct IEnumConnections : IUnknown {
  static constexpr GUID iid = MakeGUID("{B196B287-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT Next(uint32_t cConnections, CONNECTDATA* rgcd, uint32_t* pcFetched) = 0;
  virtual HRESULT Skip(uint32_t cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPoint : IUnknown {
  static constexpr GUID iid = MakeGUID("{B196B286-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT Advise(IUnknown* pUnkSink, uint32_t* pdwCookie) = 0;
  virtual HRESULT Unadvise(uint32_t dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  static constexpr GUID iid = MakeGUID("{B196B285-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT Next(uint32_t cConnections, IConnectionPoint** ppCP, uint32_t* pcFetched) = 0;
  virtual HRESULT Skip(uint32_t cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr GUID iid = MakeGUID("{B196B284-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) = 0;
};

enum class TConnectionKind { ckSingle, ckMulti };

// Told when a sink connects (true) or disconnects (false), with the pointer the
// client passed to Advise.
using TConnectEvent = std::function<void(IUnknown* sink, bool connecting)>;

class TConnectionPoints;

// One outgoing interface. Its references are those of the owning object, so a client
// that holds a connection point keeps the owner alive.
class TConnectionPoint final : public IConnectionPoint {
 public:
  TConnectionPoint(TConnectionPoints& owner, const IID& iid, TConnectionKind kind, TConnectEvent onConnect);
  TConnectionPoint(const TConnectionPoint&) = delete;
  TConnectionPoint& operator=(const TConnectionPoint&) = delete;
  ~TConnectionPoint();

  HRESULT QueryInterface(const GUID& riid, void** ppv) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT GetConnectionInterface(IID* pIID) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT Advise(IUnknown* pUnkSink, uint32_t* pdwCookie) override;
  HRESULT Unadvise(uint32_t dwCookie) override;
  HRESULT EnumConnections(IEnumConnections** ppEnum) override;

  const IID& Iid() const { return m_iid; }
  // The connected sinks in advise order, each with a reference of its own.
  std::vector<ComPtr<IUnknown>> Sinks() const;

 private:
  struct Conn {
    uint32_t cookie;
    ComPtr<IUnknown> sink;
  };
  TConnectionPoints& m_owner;
  IID m_iid;
  TConnectionKind m_kind;
  TConnectEvent m_onConnect;
  std::vector<Conn> m_conns;
  uint32_t m_nextCookie = 1;
};

// Embedded in an object that implements IConnectionPointContainer; that object
// forwards its two methods here.
class TConnectionPoints {
 public:
  explicit TConnectionPoints(IConnectionPointContainer* container) : m_container(container) {}
  TConnectionPoints(const TConnectionPoints&) = delete;
  TConnectionPoints& operator=(const TConnectionPoints&) = delete;

  TConnectionPoint* CreateConnectionPoint(const IID& iid, TConnectionKind kind, TConnectEvent onConnect);
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum);
  HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP);
  IConnectionPointContainer* Container() const { return m_container; }

 private:
  IConnectionPointContainer* m_container;
  std::vector<std::unique_ptr<TConnectionPoint>> m_points;
};
