// A build configuration: the tool-chain folder, the user variables, the two command
// scripts and the makefile, kept together in a ".tfcfg" file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ComBase.h"
#include "WideString.h"

inline constexpr uint32_t kCppConfigMagic = 0x46434654;  // "TFCF" read as one integer
inline constexpr int32_t kCppConfigVersion = 100;
// The longest text a file can hold: its count (length + 1) must stay within 65,535.
inline constexpr size_t kCppConfigMaxText = 65534;

struct ICppConfig : IUnknown {
  static constexpr GUID iid = MakeGUID("{D4903AD1-CE46-4BA6-88B1-A03C66330B76}");
  virtual void GetAvrPath(BSTR* Result) = 0;
  virtual void SetAvrPath(BSTR Value) = 0;
  virtual void GetVariables(BSTR* Result) = 0;
  virtual void SetVariables(BSTR Value) = 0;
  virtual void GetMakeAll(BSTR* Result) = 0;
  virtual void SetMakeAll(BSTR Value) = 0;
  virtual void GetMakeClean(BSTR* Result) = 0;
  virtual void SetMakeClean(BSTR Value) = 0;
  virtual void GetMakefile(BSTR* Result) = 0;
  virtual void SetMakefile(BSTR Value) = 0;
  // 0; E_INVALIDARG for a file that is missing, cannot be opened or is no regular file
  // (a FIFO would block); E_UNEXPECTED for a wrong magic or version, a file too short
  // for them, or a text whose count is out of range. On a failure the object keeps its
  // texts.
  virtual HRESULT LoadFromFile(BSTR FileName) = 0;
  // 0 when written (atomically: an old file is replaced whole or not at all);
  // E_INVALIDARG, writing nothing, when a text is longer than a file can hold; E_FAIL
  // when the file cannot be written.
  virtual HRESULT SaveToFile(BSTR FileName) = 0;

 protected:
  ~ICppConfig() = default;
};

void NewCppConfig(ICppConfig** Config);

// UTF-8 conveniences for callers inside the program.
struct TCppConfigTexts {
  std::string AvrPath, Variables, MakeAll, MakeClean, Makefile;
};
TCppConfigTexts GetConfigTexts(ICppConfig* c);
void SetConfigTexts(ICppConfig* c, const TCppConfigTexts& t);
// LoadFromFile and SaveToFile with a UTF-8 name; E_POINTER without a configuration.
HRESULT ReadConfigFile(ICppConfig* c, std::string_view FileName);
HRESULT WriteConfigFile(ICppConfig* c, std::string_view FileName);
