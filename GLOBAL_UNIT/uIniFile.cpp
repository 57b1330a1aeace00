#include "uIniFile.h"

#include <string>

VARIANT TIniDefault::ToVariant() const {
  switch (m_kind) {
    case Kind::Bool:
      return MakeVariantBool(m_int != 0);
    case Kind::Int:
      return MakeVariantI4(m_int);
    case Kind::Float:
      return MakeVariantR8(m_float);
    case Kind::Text:
      break;
  }
  return MakeVariantBstr(Utf8ToUtf16(m_text));
}

HRESULT RegisterValues(IIniFileManager* ini, std::span<const TIniValueDef> defs) {
  if (!ini) return E_POINTER;
  HRESULT first = S_OK;
  for (const TIniValueDef& d : defs) {
    WideString section(d.Section), key(d.Key);
    VARIANT def = d.Default.ToVariant();
    HRESULT hr = ini->RegisterValue(d.Index, d.ValueType, section.Raw(), key.Raw(), def);
    VariantClear(&def);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

HRESULT IniReadString(IIniFileReadAccs* ini, int32_t index, std::string& value) {
  value.clear();
  if (!ini) return E_POINTER;
  WideString w;
  HRESULT hr = ini->ReadString(index, w.Out());
  value = w.Utf8();
  return hr;
}

HRESULT IniWriteString(IIniFileReadWriteAccs* ini, int32_t index, std::string_view value) {
  if (!ini) return E_POINTER;
  WideString w(value);
  return ini->WriteString(index, w.Raw());
}

HRESULT IniReadStringByKey(IIniFileReadAccs* ini, std::string_view section, std::string_view key,
                           std::string_view def, std::string& value) {
  value.clear();
  if (!ini) return E_POINTER;
  WideString s(section), k(key), d(def), w;
  HRESULT hr = ini->ReadStringByKey(s.Raw(), k.Raw(), d.Raw(), w.Out());
  value = w.Utf8();
  return hr;
}

HRESULT IniWriteStringByKey(IIniFileReadWriteAccs* ini, std::string_view section, std::string_view key,
                            std::string_view value) {
  if (!ini) return E_POINTER;
  WideString s(section), k(key), v(value);
  return ini->WriteStringByKey(s.Raw(), k.Raw(), v.Raw());
}

namespace {
std::string DirOf(IIniFileManager* ini, HRESULT (IIniFileManager::*get)(BSTR*)) {
  if (!ini) return {};
  WideString w;
  if (FAILED((ini->*get)(w.Out()))) return {};
  return w.Utf8();
}
}  // namespace

std::string IniDataDir(IIniFileManager* ini) { return DirOf(ini, &IIniFileManager::GetDataDir); }
std::string IniConfigDir(IIniFileManager* ini) { return DirOf(ini, &IIniFileManager::GetConfigDir); }
