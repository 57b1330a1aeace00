// The runtime module as the host sees it: dlopen'ed from the program's folder, called with
// images compiled by our compiler.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "uScriptExec.h"

// The compiled image of Source written to Path; fails the test when it does not compile.
void CompileImage(const std::string& source, const std::string& path);

// "ijl.so" from the program's folder, loaded once.
TExecScriptProc ExecScriptEntry();

// One call's record, zero-filled, with the names copied in.
struct TExecCall {
  TExecCall(const std::string& image, const std::string& function, int32_t* running);
  TExecParam Param{};
  int32_t Run(int32_t size = kExecParamSize) { return ExecScriptEntry()(&Param, size); }
};

// Owns a counted argument array.
class TArgs {
 public:
  explicit TArgs(const std::vector<VARIANT>& items);  // takes the items
  ~TArgs();
  TArgs(const TArgs&) = delete;
  TArgs& operator=(const TArgs&) = delete;
  TExecArgs* Get() { return reinterpret_cast<TExecArgs*>(m_block.data()); }

 private:
  std::vector<uint64_t> m_block;
};

// A host context that answers host calls from a table and records them.
class TFakeHost final : public IVMSContext, public IVMSHostCall {
 public:
  struct TCallRecord {
    int32_t Code;
    std::vector<std::string> Args;  // elements 1 to 3 as text
  };
  HRESULT QueryInterface(const GUID& iid, void** obj) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetInterface(const GUID& iid, void** obj) override;
  HRESULT HostCall(int32_t code, const TExecArgs* args, VARIANT* result, int32_t reserved) override;

  int32_t MessageBoxAnswer = IDYES;
  std::string PropertyValue = "prop";
  std::mutex Lock;
  std::vector<TCallRecord> Calls;
};
