// PENDING: stand-in until the settings branch lands. Not to be delivered.
#pragma once
#include "ComBase.h"
#include "WideString.h"
struct IIniFileManager : IUnknown {
  static constexpr GUID iid = MakeGUID("{1E0EB4A7-315E-41F1-AEC3-8F7C605CAC7D}");
  virtual void GetDataDir(BSTR* Result) = 0;
  virtual void GetConfigDir(BSTR* Result) = 0;
  virtual void GetIniFileName(BSTR* Result) = 0;
 protected:
  ~IIniFileManager() = default;
};
