// The contract between the script machine and a script function library.
//
// A library is an ELF shared object "<name>.vpd" or "<name>.vpm" beside the program. It
// carries the note that VMS_DECLARE_SCRIPT_LIBRARY() emits (owner "mvVM", type 1,
// descriptor "mvVMSl"): the machine reads it from the file as data before it loads the
// library, so a file without it never runs any code here. It exports
//   extern "C" int32_t mvVM(IVMSSandbox* Sandbox, int32_t Reserved, IVMSfnLib** Lib);
// which answers 0 and a function interface of its own (one per call: a library loaded by
// two machines keeps its state per sandbox).
//
// Only the COM-style layer's types cross: BSTR, VARIANT, HRESULT, interface pointers and
// plain integers. A value that the machine answers (an interface, a text, a VARIANT)
// comes back through the last out-parameter. The machine's interfaces count no
// references; their objects live as long as the machine. A method never lets an
// exception escape.
#pragma once

#include <cstdint>

#include "ComBase.h"
#include "ComDispatch.h"
#include "WideString.h"

struct IVMSVariable : IUnknown {
  static constexpr GUID iid = MakeGUID("{7D46CB7D-9FA0-4F96-9A1F-638789C98F98}");
  virtual HRESULT SetFlags(uint8_t flags) = 0;
  virtual HRESULT SetTypeCode(int32_t typeCode) = 0;
  // The caller keeps owning Value.
  virtual HRESULT SetValue(const VARIANT* value) = 0;
  // The caller frees Name with SysFreeString.
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual uint8_t GetFlags() = 0;
  virtual int32_t GetTypeCode() = 0;
  // Value is overwritten (not cleared first); the caller clears it.
  virtual HRESULT GetValue(VARIANT* value) = 0;
};

// Names going in (Add, IndexOf) are NUL-terminated UTF-16 texts, a BSTR or not.
struct IVMSVariables : IUnknown {
  static constexpr GUID iid = MakeGUID("{B9138F58-76A4-43D4-8B8B-9710D0383550}");
  // Appends a variable (flags 1, no value) without testing for a duplicate name.
  virtual HRESULT Add(const char16_t* name, int32_t typeCode, int32_t* pIndex) = 0;
  // Exact name; E_INVALIDARG when absent.
  virtual HRESULT IndexOf(const char16_t* name, int32_t* pIndex) = 0;
  virtual HRESULT GetItem(int32_t index, IVMSVariable** item) = 0;
  // Name: NUL-terminated 8-bit text.
  virtual HRESULT Find(const char* name, IVMSVariable** item) = 0;
  virtual int32_t Count() = 0;
};

struct IVMSSandbox : IUnknown {
  static constexpr GUID iid = MakeGUID("{8E51B289-56F4-4015-9010-E4D40BDFDD46}");
  virtual HRESULT GetGlobals(IVMSVariables** globals) = 0;
  // Null in this program.
  virtual HRESULT GetAttached(IUnknown** attached) = 0;
};

// Kinds of IVMSfnLib::Resolve.
inline constexpr int32_t kVMSResolveProbe = 1;  // is there a function of that name?
inline constexpr int32_t kVMSResolveBind = 2;   // bind it: flags, index, data, parameters

struct IVMSfnLib : IUnknown {
  static constexpr GUID iid = MakeGUID("{AFF4F11D-407E-49FE-96D9-31FD0CBA1678}");
  // The library's own name; the caller frees it.
  virtual HRESULT GetName(BSTR* name) = 0;
  // Slots 2 to 5 are the library's own; the machine never calls them.
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  // Name: NUL-terminated lower-case function name. With kVMSResolveProbe the pointers and
  // Params may be null. 0 means yes / bound.
  virtual HRESULT Resolve(int32_t kind, const char* name, uint8_t* pFlags, int32_t* pIndex, int32_t* pData,
                          IVMSVariables* params) = 0;
  // Args: ArgCount VARIANTs, element i is parameter i (owned by the caller). Result is the
  // function's result: the library may clear and replace it. A failing answer ends the
  // script's run; expected failures (a port that does not open) belong in the result.
  virtual HRESULT Call(int32_t index, const VARIANT* args, int32_t argCount, VARIANT* result, int32_t data) = 0;
};

using TVMSLibraryEntry = int32_t (*)(IVMSSandbox* sandbox, int32_t reserved, IVMSfnLib** lib);
inline constexpr const char* kVMSLibraryEntryName = "mvVM";

// The ELF note that marks a script library.
inline constexpr const char* kVMSNoteOwner = "mvVM";
inline constexpr uint32_t kVMSNoteType = 1;
inline constexpr const char* kVMSNoteText = "mvVMSl";

struct TVMSLibraryNote {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
  char name[8];  // "mvVM" and its NUL, padded to 4
  char desc[8];  // "mvVMSl", padded to 4
};

// Once in one source file of a library: its mark, in a note section of its own.
#define VMS_DECLARE_SCRIPT_LIBRARY()                                                      \
  extern "C" {                                                                            \
  __attribute__((section(".note.mvVM"), used, aligned(4))) const TVMSLibraryNote          \
      vms_script_library_note = {5, 6, kVMSNoteType, {'m', 'v', 'V', 'M', 0, 0, 0, 0}, \
                                 {'m', 'v', 'V', 'M', 'S', 'l', 0, 0}};                   \
  }
