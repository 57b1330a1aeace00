// The call into the script runtime module "ijl.so" and the interfaces it reaches the host
// through.
//
// The host loads the module by absolute path from the program's folder and calls
//   extern "C" int32_t ExecScript(TExecParam* Param, int32_t Size);
// on a worker thread of its own, with Size = sizeof(TExecParam) = 1088. The module answers
// 0 when the function ran (also when it ended with a run-time error: Error tells), or
//   -101  Size is not 1088, or the record cannot be used (no running flag, a name without
//         its NUL)
//   -102  the image cannot be read (Error.Code holds the machine's reason)
//   -103  the function is not in the script
// With an empty ImagePath the module runs the function in the script it loaded last; a
// load that failed leaves no script behind.
//
// The module sets *pRunning to 1 when a run starts and polls it between instructions: the
// host sets it back to 0 to stop every call running (Error.Code E_ABORT, "Script stopped").
// Calls may overlap (form events during a run): each gets its own stack.
//
// Text output reaches the host through the output pipe (uScriptPipe.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ComBase.h"
#include "ComDispatch.h"

// A counted array of variants: Count, a zero word, then Count VARIANTs (8-byte aligned).
struct TExecArgs {
  int32_t Count;
  int32_t Reserved;
};
static_assert(sizeof(TExecArgs) == 8);
inline VARIANT* ExecArgItems(TExecArgs* args) { return reinterpret_cast<VARIANT*>(args + 1); }
inline const VARIANT* ExecArgItems(const TExecArgs* args) { return reinterpret_cast<const VARIANT*>(args + 1); }
// Bytes of an array of Count elements.
inline constexpr size_t ExecArgsSize(int32_t count) {
  return sizeof(TExecArgs) + static_cast<size_t>(count < 0 ? 0 : count) * sizeof(VARIANT);
}

inline constexpr size_t kExecNameSize = 260;  // a NUL-terminated name of at most 259 bytes

struct TExecError {
  int32_t Code;                       // run-time error code; 0 for none
  char FunctionName[kExecNameSize];   // function in which the error arose
  int32_t StackIndex;                 // printed as ESP
  int32_t InstructionIndex;           // printed as EIP
  int32_t Line;                       // source line
  char Message[kExecNameSize];        // error text
};
static_assert(sizeof(TExecError) == 536);
static_assert(offsetof(TExecError, FunctionName) == 4 && offsetof(TExecError, StackIndex) == 264 &&
              offsetof(TExecError, InstructionIndex) == 268 && offsetof(TExecError, Line) == 272 &&
              offsetof(TExecError, Message) == 276);

struct IVMSContext;

struct TExecParam {
  int32_t* pRunning;                   // the host's running flag
  IVMSContext* Context;                // the host's context, or null (event calls)
  char ImagePath[kExecNameSize];       // compiled image; empty: the script loaded last
  char FunctionName[kExecNameSize];    // function to run (found lower-cased)
  TExecArgs* Args;                     // arguments, element i is parameter i+1; null for none
  int32_t Result;                      // the function's result as a 32-bit integer
  TExecError Error;
  int32_t Reserved;
};
static_assert(sizeof(void*) == 8, "the record is laid out for 64-bit pointers");
static_assert(sizeof(TExecParam) == 1088);
static_assert(offsetof(TExecParam, pRunning) == 0 && offsetof(TExecParam, Context) == 8 &&
              offsetof(TExecParam, ImagePath) == 16 && offsetof(TExecParam, FunctionName) == 276 &&
              offsetof(TExecParam, Args) == 536 && offsetof(TExecParam, Result) == 544 &&
              offsetof(TExecParam, Error) == 548 && offsetof(TExecParam, Reserved) == 1084);

inline constexpr int32_t kExecParamSize = 1088;
inline constexpr const char* kExecModuleName = "ijl.so";
inline constexpr const char* kExecEntryName = "ExecScript";
using TExecScriptProc = int32_t (*)(TExecParam* param, int32_t size);

inline constexpr int32_t kExecBadRecord = -101;
inline constexpr int32_t kExecImageRefused = -102;
inline constexpr int32_t kExecNoFunction = -103;

// The text the module puts in Error.Message when the running flag ended a call.
inline constexpr const char* kExecStoppedText = "Script stopped";

// Host call codes (IVMSHostCall::HostCall). Args elements are read at 0 to 3; element 0 is
// not used by the codes below.
//   100  close the script form                         Result: VT_I4 0
//   101  [1] component, [2] property, [3] value: set   Result: VT_I4 0 or E_INVALIDARG
//   102  [1] component, [2] property: get              Result: VT_BSTR (empty when missing)
//   103  message box: [0] owner window handle (ignored), [1] text, [2] caption,
//        [3] MB_* flags (VT_I4); shown modal on the user-interface thread, the call
//        returns when the user has answered.           Result: VT_I4 IDOK, IDCANCEL, IDYES
//        or IDNO (IDCANCEL when the box was closed otherwise)
// A call with fewer than the elements it reads answers E_INVALIDARG; another code E_NOTIMPL.
inline constexpr int32_t kHostCallCloseForm = 100;
inline constexpr int32_t kHostCallSetProperty = 101;
inline constexpr int32_t kHostCallGetProperty = 102;
inline constexpr int32_t kHostCallMessageBox = 103;

inline constexpr int32_t MB_OK = 0;
inline constexpr int32_t MB_OKCANCEL = 1;
inline constexpr int32_t MB_YESNO = 4;
inline constexpr int32_t MB_TOPMOST = 0x40000;
inline constexpr int32_t IDOK = 1;
inline constexpr int32_t IDCANCEL = 2;
inline constexpr int32_t IDYES = 6;
inline constexpr int32_t IDNO = 7;

// The host's side of a run. GetInterface answers IVMSHostCall for its IID.
struct IVMSContext : IUnknown {
  static constexpr GUID iid = MakeGUID("{EA46D1E5-7BFF-4817-8187-1967C5F3F235}");
  virtual HRESULT GetInterface(const GUID& iid, void** obj) = 0;
};

struct IVMSHostCall : IUnknown {
  static constexpr GUID iid = MakeGUID("{C4007B8A-D515-464A-8AD2-C7764C6AA8DB}");
  // Args: the counted array (the caller owns it); Result is cleared and replaced by the
  // host. Reserved is ignored. Called on the module's thread.
  virtual HRESULT HostCall(int32_t code, const TExecArgs* args, VARIANT* result, int32_t reserved) = 0;
};

// Told when a full run (a call with an image) has ended, so that a library lets go of
// what the run held (an open port).
struct IVMSRunEnd : IUnknown {
  static constexpr GUID iid = MakeGUID("{1C6E3A90-8B2D-4F57-A4C1-3E9D0B7F5A62}");
  virtual void RunEnded() = 0;
};

// What the module offers its script libraries besides the host: the sandbox's attached
// object (IVMSSandbox::GetAttached) is the module's IVMSContext, which forwards
// GetInterface to the host's and answers this interface to QueryInterface.
struct IVMSRunControl : IUnknown {
  static constexpr GUID iid = MakeGUID("{5F0B7C52-3C1E-4B8D-9E0A-6A1D2E4C7B31}");
  // 1 while the call on the calling thread may go on; 0 once it is to stop.
  virtual int32_t Running() = 0;
  // The sink is not counted: a library unadvises before it goes.
  virtual HRESULT AdviseRunEnd(IVMSRunEnd* sink) = 0;
  virtual HRESULT UnadviseRunEnd(IVMSRunEnd* sink) = 0;
};
