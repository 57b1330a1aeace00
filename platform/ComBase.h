// A minimal COM-style layer: GUIDs, HRESULTs, IUnknown, reference-counted object
// bases and a smart pointer. Interfaces declared on it have exactly the vtable of their
// declared methods (no virtual destructor), so they can cross a dlopen boundary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "HexDigit.h"

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;

namespace tfcom_detail {
constexpr uint32_t HexRun(std::string_view s, size_t pos, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = HexDigit(static_cast<unsigned char>(s[pos + i]));
    if (d < 0) throw "bad GUID literal";  // compile-time error in constant evaluation
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}
}  // namespace tfcom_detail

// "{65999CFF-957E-4CC6-8069-B97B466E2FFB}" (braces optional) at compile time.
constexpr GUID MakeGUID(std::string_view s) {
  using namespace tfcom_detail;
  if (!s.empty() && s.front() == '{') s = s.substr(1, s.size() - 2);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    throw "bad GUID literal";
  GUID g{};
  g.Data1 = HexRun(s, 0, 8);
  g.Data2 = static_cast<uint16_t>(HexRun(s, 9, 4));
  g.Data3 = static_cast<uint16_t>(HexRun(s, 14, 4));
  g.Data4[0] = static_cast<uint8_t>(HexRun(s, 19, 2));
  g.Data4[1] = static_cast<uint8_t>(HexRun(s, 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(HexRun(s, 24 + 2 * i, 2));
  return g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GuidToString(const GUID& g);
// Accepts the form above, with or without braces, either case; false on anything else.
bool StringToGuid(std::string_view s, GUID& out);

struct IUnknown {
  static constexpr GUID iid = MakeGUID("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT QueryInterface(const GUID& riid, void** ppv) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};
inline constexpr GUID IID_IUnknown = IUnknown::iid;

namespace tfcom_detail {
template <class T, class = void>
struct HasBase : std::false_type {};
template <class T>
struct HasBase<T, std::void_t<typename T::Base>> : std::true_type {};

// An interface that extends another declares `using Base = Parent;` so that a query
// for the parent's IID finds it too.
template <class I>
constexpr bool Answers(const GUID& riid) {
  if (riid == I::iid) return true;
  if constexpr (HasBase<I>::value) return Answers<typename I::Base>(riid);
  return false;
}

template <class Self, class First, class... Rest>
void* Find(Self* self, const GUID& riid) {
  if (Answers<First>(riid)) return static_cast<First*>(self);
  if constexpr (sizeof...(Rest) > 0) return Find<Self, Rest...>(self, riid);
  return nullptr;
}

// QueryInterface of an object that implements Ifaces: IUnknown is the first of them;
// Other(riid) is asked when none answers. The found interface is counted by AddRef.
template <class Self, class... Ifaces, class Other>
HRESULT Query(Self* self, const GUID& riid, void** ppv, Other&& other) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  using FirstIface = std::tuple_element_t<0, std::tuple<Ifaces...>>;
  void* p = riid == IID_IUnknown ? static_cast<IUnknown*>(static_cast<FirstIface*>(self))
                                 : Find<Self, Ifaces...>(self, riid);
  if (!p) p = other(riid);
  if (!p) return E_NOINTERFACE;
  self->AddRef();
  *ppv = p;
  return S_OK;
}
}  // namespace tfcom_detail

// Implements IUnknown for every listed interface; freed when the last reference goes.
// A new object starts with no reference: the first ComPtr or AddRef takes it. One handed
// out through a raw out-pointer, whose receiver adopts it, is made with a start count
// of 1.
template <class... Ifaces>
class TComObject : public Ifaces... {
 public:
  TComObject() = default;
  explicit TComObject(uint32_t startRefs) : m_refs(startRefs) {}
  TComObject(const TComObject&) = delete;
  TComObject& operator=(const TComObject&) = delete;

  HRESULT QueryInterface(const GUID& riid, void** ppv) override {
    return tfcom_detail::Query<TComObject, Ifaces...>(this, riid, ppv,
                                                      [this](const GUID& id) { return QueryOther(id); });
  }
  uint32_t AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  uint32_t RefCount() const { return m_refs.load(); }

 protected:
  virtual ~TComObject() = default;
  // For interfaces reached through a member rather than a base.
  virtual void* QueryOther(const GUID&) { return nullptr; }

 private:
  std::atomic<uint32_t> m_refs{0};
};

// For interfaces of owned objects: references are not counted and the owner frees.
template <class... Ifaces>
class TComObjectNoRef : public Ifaces... {
 public:
  HRESULT QueryInterface(const GUID& riid, void** ppv) override {
    return tfcom_detail::Query<TComObjectNoRef, Ifaces...>(this, riid, ppv,
                                                           [](const GUID&) -> void* { return nullptr; });
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  virtual ~TComObjectNoRef() = default;
};

// Owning interface pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(T* p) : m_p(p) {  // takes a new reference
    if (m_p) m_p->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.m_p) {}
  ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(const ComPtr& o) {
    ComPtr(o).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(std::move(o)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  // Adopts a reference that the caller already owns.
  static ComPtr Attach(T* p) {
    ComPtr c;
    c.m_p = p;
    return c;
  }
  T* Detach() { return std::exchange(m_p, nullptr); }
  void Reset() {
    if (T* p = std::exchange(m_p, nullptr)) p->Release();
  }
  // For out-parameters: releases what is held and returns the slot.
  T** Put() {
    Reset();
    return &m_p;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  // QueryInterface for I on any interface pointer; null when it does not answer.
  template <class U>
  static ComPtr QueryFrom(U* from) {
    ComPtr c;
    if (from) from->QueryInterface(T::iid, c.PutVoid());
    return c;
  }
  template <class I>
  ComPtr<I> As() const {
    return ComPtr<I>::QueryFrom(m_p);
  }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  void Swap(ComPtr& o) noexcept { std::swap(m_p, o.m_p); }
  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.m_p == b.m_p; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.m_p == nullptr; }

 private:
  T* m_p = nullptr;
};
