// The interfaces through which the C/C++ project, its source files, its build and the
// main window talk to each other. Operations are in slot order.
//
// Wide strings come back through BSTR* out-parameters that the caller frees and go in
// as BSTR (null is the empty text); 8-bit texts are std::string (UTF-8). Interfaces come
// back through out-parameters holding a new reference. Booleans are uint8_t.
//
// The window types are only named here: the C/C++ view provides them, so that the
// project and its build stay free of the user-interface library.
#pragma once

#include <cstdint>
#include <string>

#include "ComBase.h"
#include "WideString.h"
#include "uIniFile.h"

class TAdvMemo;          // the one source editor control
class TAdvTabSet;        // the file tab bar
class TAdvTabSetItem;    // one tab of it
class TAdvMemoSource;    // a file's text buffer
class TdmodCppProject;   // the project's stylers and dialogs
class TStringList;

struct IBuild;
struct IFileSystem;
struct ISourceEditor;
struct IProjectSink;

// Notify codes of the project and its files.
inline constexpr int32_t pnAll = -1;
inline constexpr int32_t pnSavedByDialog = 1;
inline constexpr int32_t pnExcludedChanged = 2;
inline constexpr int32_t pnSavedAs = 3;
inline constexpr int32_t pnRecentChanged = 4;
inline constexpr int32_t pnOpened = 8;

struct IProject : IUnknown {
  static constexpr GUID iid = MakeGUID("{058B3D87-1688-4883-AC36-B41AC71AC87F}");
  virtual TAdvMemo* GetMemo() = 0;
  virtual void SetMemo(TAdvMemo* Memo) = 0;
  virtual TAdvTabSet* GetTabSet() = 0;
  virtual void SetTabSet(TAdvTabSet* TabSet) = 0;
  virtual void GetBuild(IBuild** Result) = 0;
  virtual TdmodCppProject* GetDataModule() = 0;
  virtual void SetDataModule(TdmodCppProject* Module) = 0;
  virtual void GetTemplateFile(IFileSystem** Result) = 0;
  virtual void GetProjectFileName(BSTR* Result) = 0;
  virtual void GetFile(int32_t Index, IFileSystem** Result) = 0;
  virtual uint8_t IsProjectOpen() = 0;
  virtual void GetProjectName(BSTR* Result) = 0;
  virtual void GetSink(IProjectSink** Result) = 0;
  virtual void SetSink(IProjectSink* Sink) = 0;
  virtual void GetIniFile(IIniFileReadWriteAccs** Result) = 0;
  virtual void GetIniManager(IIniFileManager** Result) = 0;
  virtual void SetIniFile(IIniFileReadWriteAccs* Ini) = 0;
  virtual void SetIniManager(IIniFileManager* Ini) = 0;
  virtual void GetRecentProject(int32_t Index, BSTR* Result) = 0;
  virtual int32_t GetRecentProjectCount() = 0;
  virtual std::string GetActiveFileName() = 0;
  virtual void CloseAll() = 0;
  virtual HRESULT AddFile(IFileSystem* File) = 0;
  virtual void FindFile(BSTR Name, IFileSystem** Result) = 0;
  virtual void FileOfTab(TAdvTabSetItem* Tab, IFileSystem** Result) = 0;
  virtual HRESULT RemoveFile(IFileSystem** File) = 0;  // var: the caller's reference is cleared
  virtual HRESULT RemoveFileByName(BSTR Name) = 0;
  virtual HRESULT RemoveFileAt(int32_t Index) = 0;
  virtual int32_t IndexOfFile(IFileSystem* File) = 0;
  virtual int32_t IndexOfFileName(BSTR Name) = 0;
  virtual void NewFile(IFileSystem** Result) = 0;
  virtual int32_t GetFileCount() = 0;
  virtual HRESULT ShowFile(IFileSystem* File) = 0;
  virtual HRESULT AttachEditor(TAdvTabSetItem* Tab, IFileSystem* File) = 0;
  virtual HRESULT SelectFile(IFileSystem* File) = 0;
  virtual void LoadSettings() = 0;
  virtual void SaveSettings() = 0;
  virtual uint8_t AllFilesSaved() = 0;
  virtual void NewProject() = 0;
  virtual HRESULT OpenProject(BSTR FileName) = 0;
  virtual void GetProjectDir(BSTR* Result) = 0;
  virtual HRESULT SaveProject() = 0;
  virtual HRESULT SaveProjectAs(BSTR FileName) = 0;
  virtual std::string UniqueFileName(const std::string& Prefix, const std::string& Suffix) = 0;

 protected:
  ~IProject() = default;
};

struct IBuild : IUnknown {
  static constexpr GUID iid = MakeGUID("{99E22F75-FDF2-49A3-A318-ADC4BA296162}");
  virtual void GetAvrPath(BSTR* Result) = 0;
  // The lists themselves, to be edited in place; owned by the build.
  virtual TStringList* GetMakeAllScript() = 0;
  virtual TStringList* GetMakeCleanScript() = 0;
  virtual TStringList* GetMakefile() = 0;
  // Not counted: the project owns the build.
  virtual IProject* GetProject() = 0;
  virtual TStringList* GetVariables() = 0;
  virtual void GetIniFile(IIniFileReadWriteAccs** Result) = 0;
  virtual void GetIniManager(IIniFileManager** Result) = 0;
  virtual void GetConfigFile(BSTR* Result) = 0;
  virtual int32_t GetExecTimeout() = 0;
  virtual void SetAvrPath(BSTR Path) = 0;
  virtual void SetProject(IProject* Project) = 0;
  virtual void SetIniFile(IIniFileReadWriteAccs* Ini) = 0;
  virtual void SetIniManager(IIniFileManager* Ini) = 0;
  virtual void SetConfigFile(BSTR FileName) = 0;
  virtual void SetExecTimeout(int32_t Seconds) = 0;
  virtual HRESULT SetEnvironment(uint8_t Echo) = 0;
  virtual HRESULT WriteMakeAllCmd(const std::string& FileName) = 0;
  virtual HRESULT WriteMakeCleanCmd(const std::string& FileName) = 0;
  virtual HRESULT WriteMakefile(const std::string& FileName) = 0;
  virtual void LoadSettings() = 0;
  virtual void SaveSettings() = 0;
  virtual HRESULT MakeAll() = 0;
  virtual HRESULT MakeClean() = 0;
  virtual HRESULT SaveConfigFile(BSTR FileName) = 0;
  virtual HRESULT LoadConfigFile(BSTR FileName) = 0;

 protected:
  ~IBuild() = default;
};

// Our own addition to the build, found through IBuild: ends a make that runs now (its
// whole process group), so that MakeAll or MakeClean returns at its next wait step.
// Called on the user-interface thread, from inside the run's wait; nothing when no make
// runs.
struct IBuildStop : IUnknown {
  static constexpr GUID iid = MakeGUID("{C12DE270-912A-4340-96D0-31CF98AD3B6E}");
  virtual void StopMake() = 0;

 protected:
  ~IBuildStop() = default;
};

struct IFileSystem : IUnknown {
  static constexpr GUID iid = MakeGUID("{2334DF74-6EE5-4BB6-A4FC-EE6342DB52D9}");
  virtual void CopyTextFrom(IFileSystem* Source) = 0;
  virtual HRESULT QuerySave() = 0;
  virtual void GetFileName(BSTR* Result) = 0;
  virtual uint8_t GetFileKind() = 0;
  virtual uint8_t IsExcluded() = 0;
  virtual uint8_t IsInEditor() = 0;
  virtual int32_t GetTopLine() = 0;
  virtual int32_t GetCaretX() = 0;
  virtual int32_t GetCaretY() = 0;
  virtual void GetRelativeFileName(BSTR* Result) = 0;
  // Not counted: the project owns its files.
  virtual IProject* GetProject() = 0;
  virtual TAdvMemoSource* GetMemoSource() = 0;
  virtual void GetEditor(ISourceEditor** Result) = 0;
  virtual uint8_t IsSaved() = 0;
  virtual HRESULT LoadFromFile(BSTR FileName) = 0;
  virtual HRESULT Save() = 0;
  virtual HRESULT SaveAs(BSTR FileName) = 0;
  virtual void SetFileName(BSTR FileName) = 0;
  virtual void SetExcluded(uint8_t Value) = 0;
  virtual void SetInEditor(uint8_t Value) = 0;
  virtual void SetTopLine(int32_t Value) = 0;
  virtual void SetCaretX(int32_t Value) = 0;
  virtual void SetCaretY(int32_t Value) = 0;
  virtual void SetProject(IProject* Project) = 0;
  virtual void SetEditor(ISourceEditor* Editor) = 0;

 protected:
  ~IFileSystem() = default;
};

// No interface identifier: reached only through IFileSystem.GetEditor.
struct ISourceEditor : IUnknown {
  static constexpr GUID iid = MakeGUID("{00000000-0000-0000-0000-000000000000}");
  virtual TAdvTabSetItem* GetTab() = 0;

 protected:
  ~ISourceEditor() = default;
};

// Implemented by the main window; called on the user-interface thread only.
struct IProjectSink : IUnknown {
  static constexpr GUID iid = MakeGUID("{00000000-0000-0000-0000-000000000000}");
  virtual void Notify(int32_t Flags) = 0;
  virtual void AddText(BSTR Text, int32_t Colour) = 0;
  virtual void Idle() = 0;

 protected:
  ~IProjectSink() = default;
};

// Source kinds by extension.
inline constexpr uint8_t fkOther = 0, fkC = 1, fkCpp = 2, fkH = 3, fkHpp = 4, fkAsm = 5;
