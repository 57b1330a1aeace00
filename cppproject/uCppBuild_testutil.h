// A project over a folder, its files and a sink that records the log, so that the build
// can be driven without the project object and the window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "TF_CppProject_TLB.h"

// One call to AddText: its text, converted to UTF-8, and its colour, kept in call order.
struct TLogRun {
  std::string Text;
  int32_t Colour;
};

// Records everything the build reports through the sink, namely AddText runs, Notify flags and
// Idle calls, so a test can inspect them afterwards. The OnText and OnIdle hooks let a test act
// while the build is still running.
class TTestSink : public TComObject<IProjectSink> {
 public:
  void Notify(int32_t Flags) override { Notified.push_back(Flags); }
  void AddText(BSTR Text, int32_t Colour) override {
    Log.push_back({BstrToUtf8(Text), Colour});
    // The run is stored before the hook runs, so a hook that reads Log already sees this text as
    // its last run.
    if (OnText) OnText(Log.back().Text);
  }
  void Idle() override {
    ++Idles;
    // The count goes up before the hook runs, so a hook that reads Idles sees the current call
    // included.
    if (OnIdle) OnIdle();
  }
  // Optional callbacks; when either is empty, its event is only recorded.
  std::function<void(const std::string&)> OnText;
  std::function<void()> OnIdle;

  std::string All() const;
  std::string Colour(int32_t colour) const;  // the runs of one colour, joined
  bool Has(const std::string& text, int32_t colour) const;  // a run holding Text in Colour
  std::vector<TLogRun> Log;
  // The flags of each Notify call, in the order of the calls.
  std::vector<int32_t> Notified;
  int Idles = 0;
};

// A file entry with a fixed full name, kind and excluded flag. Only the name, the excluded flag
// and the project can be changed; the other setters ignore their values, and the editor getters
// give zero or null.
class TTestFile : public TComObject<IFileSystem> {
 public:
  // fullName is the absolute path; GetRelativeFileName derives the project-relative form from it.
  TTestFile(IProject* project, std::string fullName, uint8_t kind, bool excluded)
      : m_project(project), m_name(std::move(fullName)), m_kind(kind), m_excluded(excluded) {}
  void CopyTextFrom(IFileSystem*) override {}
  HRESULT QuerySave() override { return 0; }
  void GetFileName(BSTR* r) override { *r = BstrFromUtf8(m_name); }
  uint8_t GetFileKind() override { return m_kind; }
  uint8_t IsExcluded() override { return m_excluded; }
  uint8_t IsInEditor() override { return 0; }
  int32_t GetTopLine() override { return 0; }
  int32_t GetCaretX() override { return 0; }
  int32_t GetCaretY() override { return 0; }
  void GetRelativeFileName(BSTR* r) override;
  // Not owned: the pointer is handed out as it was given, with no reference added.
  IProject* GetProject() override { return m_project; }
  TAdvMemoSource* GetMemoSource() override { return nullptr; }
  void GetEditor(ISourceEditor** r) override { *r = nullptr; }
  uint8_t IsSaved() override { return 1; }
  HRESULT LoadFromFile(BSTR) override { return 1; }
  HRESULT Save() override { return 0; }
  HRESULT SaveAs(BSTR) override { return 0; }
  void SetFileName(BSTR f) override { m_name = BstrToUtf8(f); }
  void SetExcluded(uint8_t v) override { m_excluded = v; }
  void SetInEditor(uint8_t) override {}
  void SetTopLine(int32_t) override {}
  void SetCaretX(int32_t) override {}
  void SetCaretY(int32_t) override {}
  void SetProject(IProject* p) override { m_project = p; }
  void SetEditor(ISourceEditor*) override {}

 private:
  // Set by the constructor or SetProject; the file takes no reference on it.
  IProject* m_project;
  std::string m_name;
  uint8_t m_kind;
  bool m_excluded;
};

// A project file in a folder; files are listed by name relative to that folder.
class TTestProject : public TComObject<IProject> {
 public:
  TTestProject();
  ~TTestProject() override;

  // Opens the project "Folder/Name" (the file need not exist).
  void Open(const std::string& folder, const std::string& name);
  // Kind from the extension, as the source file objects give it.
  void AddSource(const std::string& relative, bool excluded = false);
  // Created in the constructor and pointed at this project; GetBuild hands out a new reference to
  // it.
  ComPtr<IBuild> Build;
  // Created in the constructor; GetSink hands out this sink, and SetSink ignores any replacement,
  // so every report lands here.
  ComPtr<TTestSink> Sink;
  // Counts SaveProject calls, so a test can check whether the build saved the project.
  int Saves = 0;

  TAdvMemo* GetMemo() override { return nullptr; }
  void SetMemo(TAdvMemo*) override {}
  TAdvTabSet* GetTabSet() override { return nullptr; }
  void SetTabSet(TAdvTabSet*) override {}
  // Copying into a temporary ComPtr and detaching it gives the caller a reference of its own.
  void GetBuild(IBuild** r) override { *r = ComPtr<IBuild>(Build).Detach(); }
  TdmodCppProject* GetDataModule() override { return nullptr; }
  void SetDataModule(TdmodCppProject*) override {}
  void GetTemplateFile(IFileSystem** r) override { *r = nullptr; }
  void GetProjectFileName(BSTR* r) override { *r = BstrFromUtf8(m_fileName); }
  void GetFile(int32_t i, IFileSystem** r) override;
  // Reports 0 until Open is called.
  uint8_t IsProjectOpen() override { return m_open; }
  void GetProjectName(BSTR* r) override;
  void GetSink(IProjectSink** r) override { *r = ComPtr<IProjectSink>(Sink.Get()).Detach(); }
  void SetSink(IProjectSink*) override {}
  void GetIniFile(IIniFileReadWriteAccs** r) override { *r = nullptr; }
  void GetIniManager(IIniFileManager** r) override { *r = nullptr; }
  void SetIniFile(IIniFileReadWriteAccs*) override {}
  void SetIniManager(IIniFileManager*) override {}
  void GetRecentProject(int32_t, BSTR* r) override { *r = nullptr; }
  int32_t GetRecentProjectCount() override { return 0; }
  std::string GetActiveFileName() override { return {}; }
  void CloseAll() override {}
  HRESULT AddFile(IFileSystem*) override { return 0; }
  void FindFile(BSTR, IFileSystem** r) override { *r = nullptr; }
  void FileOfTab(TAdvTabSetItem*, IFileSystem** r) override { *r = nullptr; }
  // Each removal call returns 1 and leaves m_files as it is.
  HRESULT RemoveFile(IFileSystem**) override { return 1; }
  HRESULT RemoveFileByName(BSTR) override { return 1; }
  HRESULT RemoveFileAt(int32_t) override { return 1; }
  int32_t IndexOfFile(IFileSystem*) override { return -1; }
  int32_t IndexOfFileName(BSTR) override { return -1; }
  void NewFile(IFileSystem** r) override { *r = nullptr; }
  int32_t GetFileCount() override { return static_cast<int32_t>(m_files.size()); }
  HRESULT ShowFile(IFileSystem*) override { return 0; }
  HRESULT AttachEditor(TAdvTabSetItem*, IFileSystem*) override { return 0; }
  HRESULT SelectFile(IFileSystem*) override { return 1; }
  void LoadSettings() override {}
  void SaveSettings() override {}
  uint8_t AllFilesSaved() override { return 1; }
  void NewProject() override {}
  HRESULT OpenProject(BSTR) override { return 0; }
  void GetProjectDir(BSTR* r) override;
  HRESULT SaveProject() override {
    ++Saves;
    return 0;
  }
  HRESULT SaveProjectAs(BSTR) override { return 0; }
  std::string UniqueFileName(const std::string&, const std::string&) override { return {}; }

 private:
  std::string m_folder;  // with a trailing slash, or empty
  // Folder plus name as given to Open; empty before Open.
  std::string m_fileName;
  bool m_open = false;
  // Kept in AddSource order; GetFile indexes this vector directly.
  std::vector<ComPtr<TTestFile>> m_files;
};
