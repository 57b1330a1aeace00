// The C/C++ project of the main window's C/C++ view: the list of source files, bound to
// the file tab bar and the one source editor, the ".qprj" project file, the build, the
// template of new files, the last project and the recent projects, every change reported
// to the project sink.
//
// Where a question is answered with Cancel, the operation that asked stops and nothing is
// lost: CloseAll then closes nothing and keeps the project open (GetFileCount tells the
// caller), and NewProject and OpenProject leave the current project as it is.
// RemoveFile asks before it destroys a modified file. SaveProject and SaveProjectAs
// answer E_ABORT when a tab's source was not saved (its save dialog cancelled, its
// write failed, or the user kept a file that changed on disk instead of the tab's
// edits), and 1 when anything else was not saved (a cancelled dialog of the project's
// name, a project file or build configuration that could not be written); each failure
// is told to the user. A file closed in its tab stays listed, unless it was never saved:
// its name was only suggested, so it leaves the project rather than name a file on disk.
//
// Files are told apart by what they are, not by how their names are spelt: FindFile
// finds a file through a linked folder too, a project file that lists one file twice
// opens it once, and the dialog of SaveProjectAs asks again for a name that is a listed
// source.
#pragma once

#include <QObject>
#include <QPointer>
#include <string>
#include <vector>

#include "ClassFrame.h"
#include "TF_CppProject_TLB.h"
#include "uCppProjectUtf8.h"

class TAdvTabSet;
class TAdvMemo;

class TCppProject : public TProjectBase {
 public:
  // Ini: the application settings object; null is refused (std::invalid_argument).
  explicit TCppProject(IIniFileReadWriteAccs* Ini);

  TAdvMemo* GetMemo() override;
  void SetMemo(TAdvMemo* Memo) override;
  TAdvTabSet* GetTabSet() override;
  void SetTabSet(TAdvTabSet* TabSet) override;
  void GetBuild(IBuild** Result) override;
  TdmodCppProject* GetDataModule() override { return m_module; }
  void SetDataModule(TdmodCppProject* Module) override { m_module = Module; }
  void GetTemplateFile(IFileSystem** Result) override;
  std::string ProjectFileName() override { return m_fileName; }
  void GetFile(int32_t Index, IFileSystem** Result) override;
  uint8_t IsProjectOpen() override { return m_open; }
  std::string ProjectName() override;
  void GetSink(IProjectSink** Result) override;
  void SetSink(IProjectSink* Sink) override { m_sink = Sink; }
  void GetIniFile(IIniFileReadWriteAccs** Result) override;
  void GetIniManager(IIniFileManager** Result) override;
  void SetIniFile(IIniFileReadWriteAccs* Ini) override;
  void SetIniManager(IIniFileManager* Ini) override;
  std::string RecentProject(int32_t Index) override { return m_recent[static_cast<size_t>(Index)]; }
  int32_t GetRecentProjectCount() override { return static_cast<int32_t>(m_recent.size()); }
  std::string GetActiveFileName() override;
  void CloseAll() override;
  HRESULT AddFile(IFileSystem* File) override;
  ComPtr<IFileSystem> FileNamed(const std::string& Name) override;
  void FileOfTab(TAdvTabSetItem* Tab, IFileSystem** Result) override;
  HRESULT RemoveFile(IFileSystem** File) override;
  HRESULT RemoveFileNamed(const std::string& Name) override;
  HRESULT RemoveFileAt(int32_t Index) override;
  int32_t IndexOfFile(IFileSystem* File) override;
  int32_t IndexOfFileNamed(const std::string& Name) override;
  void NewFile(IFileSystem** Result) override;
  int32_t GetFileCount() override { return m_files.Count(); }
  HRESULT ShowFile(IFileSystem* File) override;
  HRESULT AttachEditor(TAdvTabSetItem* Tab, IFileSystem* File) override;
  HRESULT SelectFile(IFileSystem* File) override;
  void LoadSettings() override;
  void SaveSettings() override;
  uint8_t AllFilesSaved() override;
  void NewProject() override;
  HRESULT OpenProjectFrom(const std::string& FileName) override;
  std::string ProjectDir() override;
  HRESULT SaveProject() override;
  HRESULT SaveProjectTo(const std::string& FileName) override;
  std::string UniqueFileName(const std::string& Prefix, const std::string& Suffix) override;

  // CloseAll that tells: false when a question was answered with Cancel (nothing closed).
  bool CloseAllFiles();
  const std::vector<std::string>& RecentProjects() const { return m_recent; }

 protected:
  ~TCppProject() override;

 private:
  ComPtr<IFileSystem> FileAt(int32_t index) const;
  ComPtr<IFileSystem> CreateListedFile();
  HRESULT RemoveAt(int32_t index, bool ask);
  void NotifySink(int32_t flags);
  void AddRecent(const std::string& fileName);
  void Box(const std::string& text);
  QWidget* BoxParent() const;
  // The editor shows File's buffer with its styler and kept position.
  void ShowBuffer(IFileSystem* file);
  void KeepPosition(IFileSystem* file);
  void TabChanging(TAdvTabSetItem* from, TAdvTabSetItem* to);
  void TabCanClose(int index);
  std::vector<std::string> TabCaptions() const;

  QPointer<TAdvTabSet> m_tabSet;
  ComPtr<IBuild> m_build;
  TdmodCppProject* m_module = nullptr;
  TdmodCppProject* m_ownModule = nullptr;
  ComPtr<IFileSystem> m_template;
  std::string m_fileName;
  QPointer<TAdvMemo> m_memo;
  TGenericClassFrame m_files;
  bool m_open = false;
  ComPtr<IProjectSink> m_sink;
  ComPtr<IIniFileReadWriteAccs> m_ini;
  ComPtr<IIniFileManager> m_iniManager;
  std::vector<std::string> m_recent;
  QObject m_tabEvents;  // receiver of the tab bar's signals: they end with the project
};

// Creates the project (one reference for the caller).
HRESULT NewCppProject(IIniFileReadWriteAccs* Ini, IProject** Project);
