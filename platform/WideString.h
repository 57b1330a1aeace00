// COM-style wide strings and the UTF-8 <-> UTF-16 conversion used at every boundary.
//
// A BSTR points just behind a uint32 byte-length prefix and ends in a 0 unit; it is
// allocated with malloc by SysAllocStringLen and freed with SysFreeString. A null BSTR
// is the empty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

using BSTR = char16_t*;

BSTR SysAllocStringLen(const char16_t* text, uint32_t len);  // text may be null: zero-filled
void SysFreeString(BSTR s);
uint32_t SysStringLen(const char16_t* s);      // in units; 0 for null
uint32_t SysStringByteLen(const char16_t* s);  // in bytes; 0 for null

// Lossless both ways for any input, and the standard conversion on valid text: every
// byte string survives UTF-8 -> UTF-16 -> UTF-8, every string of units UTF-16 -> UTF-8
// -> UTF-16. A byte that is not part of valid UTF-8 becomes the lone surrogate U+DC00 +
// byte and turns back into that byte; other lone surrogates are written in the
// generalised (WTF-8) three-byte form and read back from it. Where those two would meet
// and mix, the three-byte forms give way (WideString.cpp tells how).
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

std::u16string_view BstrView(const char16_t* s);  // empty for null
std::string BstrToUtf8(const char16_t* s);
BSTR BstrFromUtf8(std::string_view utf8);  // caller frees
BSTR BstrFromUtf16(std::u16string_view text);

// Owns one BSTR.
class WideString {
 public:
  WideString() = default;
  explicit WideString(std::string_view utf8) : m_s(BstrFromUtf8(utf8)) {}
  explicit WideString(std::u16string_view text) : m_s(BstrFromUtf16(text)) {}
  WideString(const WideString& o) : m_s(BstrFromUtf16(o.View())) {}
  WideString(WideString&& o) noexcept : m_s(std::exchange(o.m_s, nullptr)) {}
  WideString& operator=(const WideString& o) {
    WideString(o).Swap(*this);
    return *this;
  }
  WideString& operator=(WideString&& o) noexcept {
    WideString(std::move(o)).Swap(*this);
    return *this;
  }
  ~WideString() { SysFreeString(m_s); }

  static WideString Attach(BSTR s) {
    WideString w;
    w.m_s = s;
    return w;
  }
  BSTR Detach() { return std::exchange(m_s, nullptr); }
  // For BSTR* out-parameters: frees what is held and returns the slot.
  BSTR* Out() {
    SysFreeString(std::exchange(m_s, nullptr));
    return &m_s;
  }
  // For `var` parameters: the callee may free and replace what is held.
  BSTR* InOut() { return &m_s; }

  // Never null, so it can be passed where a real allocated BSTR is required.
  BSTR Get() {
    if (!m_s) m_s = SysAllocStringLen(nullptr, 0);
    return m_s;
  }
  BSTR Raw() const { return m_s; }
  std::u16string_view View() const { return BstrView(m_s); }
  std::string Utf8() const { return BstrToUtf8(m_s); }
  uint32_t Length() const { return SysStringLen(m_s); }
  bool Empty() const { return Length() == 0; }
  void Swap(WideString& o) noexcept { std::swap(m_s, o.m_s); }

 private:
  BSTR m_s = nullptr;
};

// The UTF-8 text that a method returns through its BSTR out-parameter
// ((Object->*Get)(BSTR*)); empty for a null object.
template <class I, class Getter>
std::string Utf8Of(I* Object, Getter Get) {
  WideString text;
  if (Object) (Object->*Get)(text.Out());
  return text.Utf8();
}
