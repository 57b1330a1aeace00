// The C/C++ view part's class, shared by the view's two files: TF_CppView.cpp lays the
// view out and follows the window, the project and its files; TF_CppView_Source.cpp
// builds, jumps to the build's messages, searches and serves the editor's pop-up menu.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "AdvMemo.h"
#include "TF_CppProject_TLB.h"
#include "TF_ViewPart.h"

class QCheckBox;
class QComboBox;
class QEvent;
class QMenu;
class QObject;
class QPoint;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class QWidget;

class TCppViewPart : public TViewPart {
 public:
  ~TCppViewPart() override { Unbind(); }

  void Build(TViewPartHost& host) override;
  void Step(TPartStep step) override;
  void ViewChanging() override;
  void ViewShown(int mode) override;
  void UpdateActions() override;
  void UpdateCaptions() override;
  std::string CaptionSuffix() const override;
  bool CloseQuery() override;
  bool FlashQuery(const std::string& file) override;
  void StopForClose(TRunKind kind) override;
  void BeforeFlash() override;
  void ProjectNotify(int32_t flags) override;

 private:
  // The editor's squiggle under the line a build message names.
  static constexpr int kErrorIndicator = 9;

  // The steps of Build: the widgets top down, then what joins them to the window.
  QToolBar* BuildToolBar(TViewPartHost& host, QWidget* panel);
  QWidget* BuildProjectTree(QWidget* split);
  QVBoxLayout* BuildSourcePanel(QWidget* split);
  void BuildSearchBar(QVBoxLayout* il);
  void BuildMenus(TViewPartHost& host);
  void ConnectSignals(TViewPartHost& host);
  void InstallHandlers(TViewPartHost& host);

  // The window's places
  void CreateProject();
  void Unbind();
  ComPtr<IBuild> Build() const {
    ComPtr<IBuild> b;
    if (m_project) m_project->GetBuild(b.Put());
    return b;
  }
  std::string ProjectDir() const;
  std::string ProjectName() const;
  std::string ProjectFileName() const;
  // When each member file was last written (its stamp's ModifiedNs), by its full name.
  std::map<std::string, int64_t> MemberTimes() const;
  // The full name of the first member whose edits are not saved; empty when none.
  std::string UnsavedMember() const;
  QWidget* Owner() const { return m_host->Window(); }
  void FocusEditor() {
    if (m_memo->isVisible()) m_memo->setFocus();
  }
  bool EditorShowsFile() const { return m_memo->Source() != nullptr && m_memo->isVisible(); }

  // The actions
  void acCppEditExecute();
  void acCppConfigExecute();
  void cbCppConfigChange(int index);
  void ListBuildConfigs();
  void SelectConfigEntry(const std::string& name);
  void acCppFileNewExecute(bool fromTemplate);
  void acCppFileLoadExecute();
  void acCppFileSaveExecute(bool as);
  void acCppFilePrintExecute();
  void acCppPrjOpenRecentExecute();
  void acCppPrjAddFileExecute();
  // A new file loaded from Path, or through the open dialog when Path is empty; null
  // (and no file left behind) when that failed or was cancelled.
  ComPtr<IFileSystem> LoadNewFile(const std::string& path = {});
  void acCppPrjRemoveFileExecute();
  void acCppCplMakeExecute();
  void acCppCplCleanExecute();
  void acCppSearchExecute();
  void acCppReplaceExecute();
  void acCppGotoLnExecute();
  void acSredOpenExecute();
  void acEditCopyExecute();
  void acEditPasteExecute();

  int JumpToMessageLine(int index, bool withWarnings);
  void JumpToFirstError(int fromLine);
  void ClearErrorMarks();
  void GotoLine(int line);
  void SearchNext(bool fromStart);
  void SearchPrevious();
  void SearchResult(bool found);
  void ShowProjectFile(IFileSystem* file);
  void OpenOrShow(const std::string& path);
  void RefreshProjectTree();
  void RefreshRecentProjects();
  bool TabHint(QEvent* e);
  void SourceEditPopup(const QPoint& pos);
  void TreePopup(const QPoint& pos);
  // Add file on the root, Remove file on a file: the node under the tree's menu decides.
  void TreeNodeActions();
  void TreeDoubleClick(QTreeWidgetItem* item);
  bool TreeViewportEvent(QEvent* e);
  // The path column takes the room the name column leaves.
  void FitTreeColumns();
  bool SearchComboKey(QObject* watched, QEvent* e);

  TViewPartHost* m_host = nullptr;
  ComPtr<IProject> m_project;
  QComboBox* m_cbCppConfig = nullptr;
  QTreeWidget* m_tree = nullptr;
  QWidget* m_pnlCppInner = nullptr;
  TAdvTabSet* m_tabs = nullptr;
  TAdvMemo* m_memo = nullptr;
  QWidget* m_pnlSearch = nullptr;
  QComboBox* m_cbSearchText = nullptr;
  QCheckBox* m_cbCase = nullptr;
  QCheckBox* m_cbWhole = nullptr;
  QMenu* m_pmSourceEdit = nullptr;
  QMenu* m_pmProject = nullptr;
  std::string m_lastSearchText, m_lastReplaceText;
  bool m_includeFound = false;
  int m_menuSelStart = 0, m_menuSelLength = 0, m_menuCaretLine = 0, m_menuCaretIndex = 0;
  std::unique_ptr<QObject> m_filter;
  std::unique_ptr<QObject> m_treeDrop;
  std::unique_ptr<QObject> m_tabHints;
  // The last Make all: the project file it failed for, or, after a success, the
  // project and its members' times then (what make judged its HEX to be built from).
  std::string m_failedBuild, m_builtProject;
  std::map<std::string, int64_t> m_builtTimes;
  // A request to close came during the build that runs now.
  bool m_closeWaitsForBuild = false;
};
