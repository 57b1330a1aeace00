#include "TF_CppProject.h"

#include <QWidget>
#include <stdexcept>

#include "AdvMemo.h"
#include "AdvTabSet.h"
#include "CsvDatabase.h"
#include "FileUtil.h"
#include "TF_CppFile.h"
#include "TF_CppPrjDataModule.h"
#include "TF_Dialogs.h"
#include "uCppBuild.h"
#include "uCppProjectFile.h"
#include "uCppSettings.h"
#include "uKLTFile.h"
#include "uKLTString.h"
#include "uLogColors.h"
#include "uStringList.h"

namespace {

// The project's files are all its own kind; null for a stranger.
TCppFile* OwnFile(IFileSystem* file) { return dynamic_cast<TCppFile*>(file); }

TAdvTabSetItem* TabOf(IFileSystem* file) {
  ComPtr<ISourceEditor> editor;
  file->GetEditor(editor.Put());
  return editor ? editor->GetTab() : nullptr;
}

const std::string& DefaultTemplateText() {
  static const std::string text = DefaultCppTemplate();
  return text;
}

}  // namespace

HRESULT NewCppProject(IIniFileReadWriteAccs* Ini, IProject** Project) {
  if (!Project) return E_POINTER;
  *Project = nullptr;
  if (!Ini) return E_INVALIDARG;
  *Project = ComPtr<IProject>(new TCppProject(Ini)).Detach();
  return S_OK;
}

TCppProject::TCppProject(IIniFileReadWriteAccs* Ini) {
  if (!Ini) throw std::invalid_argument("TCppProject.Create() aIniFile must not be nil!");
  m_ini = Ini;
  m_iniManager = ComPtr<IIniFileManager>::QueryFrom(Ini);
  m_ownModule = new TdmodCppProject();
  m_module = m_ownModule;
  m_module->SetIniManager(m_iniManager.Get());
  m_files.SetOnCreateItem([this](int32_t&, ComPtr<IUnknown>& item) {
    ComPtr<IFileSystem> file;
    NewCppFile(this, file.Put());
    item = ComPtr<IUnknown>(file.Get());
  });
  NewCppBuild(m_build.Put());
  m_build->SetIniFile(m_ini.Get());
  m_build->SetIniManager(m_iniManager.Get());
  m_build->SetProject(this);
  NewCppFile(this, m_template.Put());
}

TCppProject::~TCppProject() {
  m_template = nullptr;
  if (m_build) {
    m_build->SetIniManager(nullptr);
    m_build->SetIniFile(nullptr);
    m_build->SetProject(nullptr);
  }
  m_build = nullptr;
  m_sink = nullptr;  // files going now must not report to a window that may be gone
  m_files.Clear();
  delete m_ownModule;
  m_iniManager = nullptr;
  m_ini = nullptr;
}

// ---- plain accessors ----------------------------------------------------------------

TAdvMemo* TCppProject::GetMemo() { return m_memo.data(); }
void TCppProject::SetMemo(TAdvMemo* Memo) { m_memo = Memo; }
TAdvTabSet* TCppProject::GetTabSet() { return m_tabSet.data(); }
void TCppProject::GetBuild(IBuild** Result) { *Result = ComPtr<IBuild>(m_build).Detach(); }
void TCppProject::GetTemplateFile(IFileSystem** Result) { *Result = ComPtr<IFileSystem>(m_template).Detach(); }
void TCppProject::GetFile(int32_t Index, IFileSystem** Result) { *Result = FileAt(Index).Detach(); }
void TCppProject::GetSink(IProjectSink** Result) { *Result = ComPtr<IProjectSink>(m_sink).Detach(); }
void TCppProject::GetIniFile(IIniFileReadWriteAccs** Result) { *Result = ComPtr<IIniFileReadWriteAccs>(m_ini).Detach(); }
void TCppProject::GetIniManager(IIniFileManager** Result) { *Result = ComPtr<IIniFileManager>(m_iniManager).Detach(); }

std::string TCppProject::ProjectName() { return m_open ? BaseNameOf(m_fileName) : std::string(kNoProjectName); }

void TCppProject::SetIniFile(IIniFileReadWriteAccs* Ini) {
  m_ini = Ini;
  if (m_build) m_build->SetIniFile(Ini);
}

void TCppProject::SetIniManager(IIniFileManager* Ini) {
  m_iniManager = Ini;
  if (m_build) m_build->SetIniManager(Ini);
  if (m_module) m_module->SetIniManager(Ini);
}

ComPtr<IFileSystem> TCppProject::FileAt(int32_t index) const { return m_files.ItemAs<IFileSystem>(index); }

void TCppProject::NotifySink(int32_t flags) {
  if (m_sink) m_sink->Notify(flags);
}

QWidget* TCppProject::BoxParent() const {
  if (m_memo) return m_memo->window();
  if (m_tabSet) return m_tabSet->window();
  return nullptr;
}

void TCppProject::Box(const std::string& text) { MessageDlg(BoxParent(), text, mtError, mbOK); }

std::string TCppProject::ProjectDir() {
  if (!ExtractFilePath(m_fileName).empty()) return ExtractFilePath(m_fileName);
  return IncludeTrailingBackslash(IniDataDir(m_iniManager.Get()));
}

// ---- tabs and the editor ------------------------------------------------------------

void TCppProject::SetTabSet(TAdvTabSet* TabSet) {
  if (m_tabSet) QObject::disconnect(m_tabSet, nullptr, &m_tabEvents, nullptr);
  m_tabSet = TabSet;
  if (!TabSet) return;
  // The bar never removes a tab itself: a tab goes with its file's editor.
  TabSet->setTabsClosable(true);
  QObject::connect(TabSet, &QTabBar::tabCloseRequested, &m_tabEvents, [this](int index) { TabCanClose(index); });
  QObject::connect(TabSet, &TAdvTabSet::Changing, &m_tabEvents,
                   [this](TAdvTabSetItem* from, TAdvTabSetItem* to) { TabChanging(from, to); });
  QObject::connect(TabSet, &TAdvTabSet::Changed, &m_tabEvents, [this](TAdvTabSetItem*) { NotifySink(pnAll); });
}

std::vector<std::string> TCppProject::TabCaptions() const {
  std::vector<std::string> captions;
  if (m_tabSet)
    for (int i = 0; i < m_tabSet->count(); ++i)
      if (TAdvTabSetItem* item = m_tabSet->Item(i)) captions.push_back(item->Caption());
  return captions;
}

void TCppProject::KeepPosition(IFileSystem* file) {
  if (!m_memo || !file || m_memo->Source() != file->GetMemoSource()) return;
  int line = 0, index = 0;
  m_memo->getCursorPosition(&line, &index);
  file->SetTopLine(m_memo->firstVisibleLine());
  file->SetCaretX(index);
  file->SetCaretY(line);
}

void TCppProject::ShowBuffer(IFileSystem* file) {
  if (!m_memo) return;
  m_memo->setFolding(QsciScintilla::NoFoldStyle);
  m_memo->ShowSource(file->GetMemoSource());
  m_memo->setCursorPosition(file->GetCaretY(), file->GetCaretX());
  m_memo->setFirstVisibleLine(file->GetTopLine());
  m_memo->setVisible(true);
}

void TCppProject::TabChanging(TAdvTabSetItem* from, TAdvTabSetItem* to) {
  ComPtr<IFileSystem> next;
  FileOfTab(to, next.Put());
  ComPtr<IFileSystem> previous;
  if (from) FileOfTab(from, previous.Put());
  // The file left keeps where its caret stood, also when the new tab has no file yet.
  if (previous) KeepPosition(previous.Get());
  if (next) ShowBuffer(next.Get());
}

void TCppProject::TabCanClose(int index) {
  if (!m_tabSet) return;
  TAdvTabSetItem* tab = m_tabSet->Item(index);
  ComPtr<IFileSystem> file;
  FileOfTab(tab, file.Put());
  if (!file || file->QuerySave() != 0) return;
  TCppFile* own = OwnFile(file.Get());
  // Never saved, the file has nothing on disk: listed on, its suggested name would have
  // the project and make take whatever file comes to bear that name.
  const bool leaves = own && own->IsUnnamed();
  // Still modified: the answer was No, and the edits go. Kept, they would come back with
  // the tab and be written by the next save.
  if (!leaves && own && !file->IsSaved()) own->DropEdits();
  index = tab->Index();  // the question may have let the user move tabs
  const bool wasCurrent = m_tabSet->currentIndex() == index;
  const int count = m_tabSet->count();
  KeepPosition(file.Get());
  file->SetEditor(nullptr);  // frees the editor, and the tab with it
  if (wasCurrent && count >= 2) {
    // The previous tab, or the last one when the first went.
    const int next = index > 0 ? index - 1 : m_tabSet->count() - 1;
    m_tabSet->SetCurrentItem(m_tabSet->Item(next));
  }
  ComPtr<IFileSystem> shown;
  FileOfTab(m_tabSet->CurrentItem(), shown.Put());
  if (m_memo) {
    if (shown)
      ShowBuffer(shown.Get());
    else {
      m_memo->ShowSource(nullptr);
      m_memo->setVisible(false);
    }
  }
  m_tabSet->update();
  if (!leaves) return;
  if (!file->IsExcluded())
    SinkAddText(m_sink.Get(),
                "\r\n" + BaseNameOf(FileNameOf(file.Get())) + " was never saved: closed, it leaves the project.", clBlue);
  RemoveAt(IndexOfFile(file.Get()), false);
}

void TCppProject::FileOfTab(TAdvTabSetItem* Tab, IFileSystem** Result) {
  *Result = nullptr;
  if (!Tab) return;
  for (int32_t i = 0; i < m_files.Count(); ++i) {
    ComPtr<IFileSystem> f = FileAt(i);
    if (f && TabOf(f.Get()) == Tab) {
      *Result = f.Detach();
      return;
    }
  }
}

HRESULT TCppProject::ShowFile(IFileSystem* File) {
  if (!File || !m_tabSet) return E_INVALIDARG;
  std::unique_ptr<TAdvTabSetItem> tab = m_tabSet->AddItem(BaseNameOf(FileNameOf(File)));
  // Selected before the file is attached, so that the file on screen keeps its place.
  m_tabSet->SetCurrentItem(tab.get());
  return AttachEditor(tab.release(), File);
}

HRESULT TCppProject::AttachEditor(TAdvTabSetItem* Tab, IFileSystem* File) {
  if (!Tab || !File) return E_INVALIDARG;
  File->SetEditor(nullptr);  // an earlier editor and its tab go away
  ComPtr<ISourceEditor> editor(new TCppSourceEditor(std::unique_ptr<TAdvTabSetItem>(Tab)));
  File->SetEditor(editor.Get());
  ShowBuffer(File);
  return S_OK;
}

HRESULT TCppProject::SelectFile(IFileSystem* File) {
  if (!File) return E_FAIL;
  if (!m_tabSet) return 1;
  const std::string name = FileNameOf(File);
  for (int32_t i = 0; i < m_files.Count(); ++i) {
    ComPtr<IFileSystem> f = FileAt(i);
    TAdvTabSetItem* tab = f ? TabOf(f.Get()) : nullptr;
    if (tab && FileNameOf(f.Get()) == name) {
      if (m_tabSet->CurrentItem() == tab)
        ShowBuffer(f.Get());
      else
        m_tabSet->SetCurrentItem(tab);
      return S_OK;
    }
  }
  return 1;
}

std::string TCppProject::GetActiveFileName() {
  if (!m_tabSet) return {};
  ComPtr<IFileSystem> file;
  FileOfTab(m_tabSet->CurrentItem(), file.Put());
  return file ? FileNameOf(file.Get()) : std::string();
}

std::string TCppProject::UniqueFileName(const std::string& Prefix, const std::string& Suffix) {
  return UniqueCaptionName(TabCaptions(), Prefix, Suffix);
}

// ---- the file list ------------------------------------------------------------------

ComPtr<IFileSystem> TCppProject::CreateListedFile() {
  int32_t index = -1;
  ComPtr<IUnknown> item;
  m_files.NewItem(&index, item);
  ComPtr<IFileSystem> file = ComPtr<IFileSystem>::QueryFrom(item.Get());
  if (file) file->SetExcluded(1);
  return file;
}

void TCppProject::NewFile(IFileSystem** Result) {
  ComPtr<IFileSystem> file = CreateListedFile();
  if (file) {
    ShowFile(file.Get());
    NotifySink(pnAll);
  }
  *Result = file.Detach();
}

HRESULT TCppProject::AddFile(IFileSystem* File) {
  if (!File) return E_INVALIDARG;
  File->SetExcluded(0);
  NotifySink(pnAll);
  // Every file is created in the list; 1 tells a caller that handed a stranger.
  return IndexOfFile(File) >= 0 ? S_OK : 1;
}

// The file a name means, however it is spelt; names that differ in case only are two
// files here.
ComPtr<IFileSystem> TCppProject::FileNamed(const std::string& Name) { return ListedFileLike(this, Name); }

int32_t TCppProject::IndexOfFile(IFileSystem* File) {
  return File ? m_files.IndexOf(static_cast<IUnknown*>(File)) : -1;
}

int32_t TCppProject::IndexOfFileNamed(const std::string& Name) { return IndexOfFile(FileNamed(Name).Get()); }

HRESULT TCppProject::RemoveFile(IFileSystem** File) {
  if (!File) return E_POINTER;
  const int32_t index = IndexOfFile(*File);
  if (index < 0) return 1;
  if (*File) (*File)->Release();
  *File = nullptr;
  return RemoveFileAt(index);
}

HRESULT TCppProject::RemoveFileNamed(const std::string& Name) {
  const int32_t index = IndexOfFileNamed(Name);
  if (index < 0) return 1;
  return RemoveFileAt(index);
}

HRESULT TCppProject::RemoveFileAt(int32_t Index) { return RemoveAt(Index, true); }

HRESULT TCppProject::RemoveAt(int32_t index, bool ask) {
  ComPtr<IFileSystem> file = FileAt(index);
  if (!file) return 1;
  // Removing destroys the file with its edits: they are asked about first.
  if (ask && file->QuerySave() != 0) return E_ABORT;
  if (TabOf(file.Get())) KeepPosition(file.Get());
  const bool shown = m_memo && m_memo->Source() && m_memo->Source() == file->GetMemoSource();
  file->SetEditor(nullptr);  // its tab goes now, whoever else still holds the file
  if (shown) {
    m_memo->ShowSource(nullptr);
    m_memo->setVisible(false);
  }
  file = nullptr;
  m_files.Delete(index);
  // The editor shows the file of the selected tab; the tab bar has already chosen it.
  if (m_memo && m_tabSet && (!m_memo->Source() || m_memo->isHidden()) && m_tabSet->count() > 0) {
    ComPtr<IFileSystem> next;
    FileOfTab(m_tabSet->CurrentItem(), next.Put());
    if (next) ShowBuffer(next.Get());
  }
  NotifySink(pnAll);
  return S_OK;
}

uint8_t TCppProject::AllFilesSaved() {
  for (int32_t i = 0; i < m_files.Count(); ++i) {
    ComPtr<IFileSystem> f = FileAt(i);
    if (f && !f->IsSaved()) return 0;
  }
  return 1;
}

bool TCppProject::CloseAllFiles() {
  // Every question first, so that a Cancel finds the project as it was.
  for (int32_t i = m_files.Count() - 1; i >= 0; --i) {
    ComPtr<IFileSystem> f = FileAt(i);
    if (f && !f->IsSaved() && f->QuerySave() != 0) {
      NotifySink(pnAll);  // a save on the way may have renamed a file
      return false;
    }
  }
  m_fileName.clear();
  for (int32_t i = m_files.Count() - 1; i >= 0; --i) RemoveAt(i, false);
  m_open = false;
  m_files.Clear();
  NotifySink(pnAll);
  return true;
}

void TCppProject::CloseAll() { CloseAllFiles(); }

// ---- projects -----------------------------------------------------------------------

void TCppProject::NewProject() {
  if (!CloseAllFiles()) return;
  m_fileName.clear();
  m_open = false;
  NotifySink(pnAll);
}

void TCppProject::AddRecent(const std::string& fileName) {
  if (AddRecentProject(m_recent, fileName)) NotifySink(pnRecentChanged);
}

HRESULT TCppProject::OpenProjectFrom(const std::string& FileName) {
  std::string name = FileName;
  if (name.empty()) {
    TFileDialog& od = m_module->ODCpp();
    if (od.InitialDir.empty()) od.InitialDir = IniDataDir(m_iniManager.Get());
    od.Kind = TFileDialog::fdOpen;
    od.FileName = m_fileName;
    od.Filter = kQprjFilter;
    od.OverwritePrompt = false;
    if (od.Execute(BoxParent()) && !od.FileName.empty()) OpenProjectFrom(od.FileName);
    return S_OK;
  }
  name = ExpandFileName(name);
  // The file is read before anything is closed: what cannot be opened changes nothing.
  TQprjContent content;
  switch (ReadProjectFile(name, content)) {
    case TQprjRead::Ok: break;
    case TQprjRead::Missing: return S_OK;
    case TQprjRead::TooLarge:
      Box("File " + name + " is too large for a project file!");
      return S_OK;
    case TQprjRead::NotRegular:
    case TQprjRead::Unreadable:
      Box("File " + name + " cannot be read!");
      return S_OK;
    case TQprjRead::NotProject:
      Box(name + " is not a TarvoFlash project file");
      return S_OK;
  }
  if (!CloseAllFiles()) return S_OK;
  m_fileName = name;
  const std::string folder = ExtractFilePath(name);
  for (const TQprjSource& s : content.Sources) {
    const std::string path = ExpandFileName(folder + s.RelativeName);
    if (!IsRegularFile(path)) {
      Box("File " + folder + s.RelativeName + " does not exist!");
      continue;
    }
    // Two tabs of one file would each save over the other's edits: it opens once.
    if (ComPtr<IFileSystem> listed = ListedFileLike(this, path)) {
      SinkAddText(m_sink.Get(),
                  "\r\n" + BaseNameOf(name) + " lists " + RelativeFileNameOf(listed.Get()) + " twice (also as " +
                      s.RelativeName + "); it is open once.",
                  clBlue);
      continue;
    }
    ComPtr<IFileSystem> file;
    if (QprjViewInEditor(s.View))
      NewFile(file.Put());
    else
      file = CreateListedFile();
    if (!file) continue;
    if (LoadFileFrom(file.Get(), path) != 0) {
      // Not loaded (the file logged why): an empty stand-in would replace the source
      // in the project file at the next save.
      RemoveAt(IndexOfFile(file.Get()), false);
      continue;
    }
    AddFile(file.Get());
  }
  SetConfigFileOf(m_build.Get(), content.ConfigFile);
  LoadBuildConfig(m_build.Get(), ProjectConfigFileName(name));
  AddRecent(name);
  if (IsDirectory(folder)) m_module->ODCpp().InitialDir = ExcludeTrailingBackslash(folder);
  m_open = true;
  NotifySink(pnAll);  // the tree and the configuration list are new too, not only the name
  return S_OK;
}

HRESULT TCppProject::SaveProject() {
  // Only an open project is saved: after start-up the name may be that of the last
  // project while other files are listed.
  if (!m_open || m_fileName.empty()) return 1;
  return SaveProjectTo(m_fileName);
}

HRESULT TCppProject::SaveProjectTo(const std::string& FileName) {
  std::string name = FileName;
  if (name.empty()) {
    TFileDialog& sd = m_module->SDCpp();
    sd.Kind = TFileDialog::fdSave;
    sd.FileName = kNoProjectName;
    sd.Filter = kQprjFilter;
    sd.OverwritePrompt = true;
    std::string chosen;
    for (;;) {
      if (!sd.Execute(BoxParent()) || sd.FileName.empty()) return 1;
      chosen = sd.FileName;
      if (BaseNameOf(chosen).find('.') == std::string::npos) chosen += kQprjExt;
      // Make all would refuse the name: said now, while another can still be picked.
      std::string why = ProjectNameRefusal(chosen);
      // Written over a source that is open, the project file would become its text.
      if (ComPtr<IFileSystem> source = why.empty() ? ListedFileLike(this, chosen) : nullptr)
        why = "File " + chosen + " is open as the source " + BaseNameOf(FileNameOf(source.Get())) +
              ": the project is not saved over it. Choose another name.";
      if (why.empty()) break;
      MessageDlg(BoxParent(), why, mtWarning, mbOK);
      sd.FileName = chosen;
    }
    const HRESULT hr = SaveProjectTo(chosen);
    const std::string folder = ExtractFilePath(ExpandFileName(chosen));
    if (IsDirectory(folder)) sd.InitialDir = ExcludeTrailingBackslash(folder);
    return hr;
  }
  name = ExpandFileName(name);
  m_fileName = name;
  bool sourcesSaved = true, projectSaved = true;
  // A save through the dialog may take the place of a listed file: the list is walked
  // for the members once every tab is saved.
  std::vector<ComPtr<IFileSystem>> files;
  for (int32_t i = 0; i < m_files.Count(); ++i) files.push_back(FileAt(i));
  for (const ComPtr<IFileSystem>& f : files) {
    if (!f || IndexOfFile(f.Get()) < 0) continue;
    const bool inEditor = f->IsInEditor() != 0;
    TCppFile* own = OwnFile(f.Get());
    if (inEditor && f->IsSaved() && own && own->GoneFromDisk()) {
      // Deleted behind a tab without edits: writing it back would undo the deletion.
      SinkAddText(m_sink.Get(),
                  "\r\n" + BaseNameOf(FileNameOf(f.Get())) +
                      " is no longer on disk; it is not written back (Save writes it).",
                  clBlue);
    } else if (!inEditor) {
      // Make builds what the disk holds: shown again, the tab shows that too.
      if (own && !f->IsExcluded()) own->FollowDisk();
    } else {
      const HRESULT hr = f->Save();
      if (hr != 0) sourcesSaved = false;
      // E_ABORT: the user kept the file on disk, and its line said so.
      if (hr == 1) Box(FormatEx("Not saved\r\n%s\r\nThe Save as dialog was cancelled.", FileNameOf(f.Get())));
      if (hr != 0 && hr != 1 && hr != E_ABORT) Box(FormatEx("Could not save\r\n%s !!", FileNameOf(f.Get())));
    }
  }
  std::vector<TQprjMember> members;
  for (int32_t i = 0; i < m_files.Count(); ++i) {
    ComPtr<IFileSystem> f = FileAt(i);
    if (f && !f->IsExcluded()) members.push_back({RelativeFileNameOf(f.Get()), f->IsInEditor() != 0});
  }
  const std::string config = ConfigFileOf(m_build.Get());
  const std::string configFile = ProjectConfigFileName(name);
  if (SaveBuildConfig(m_build.Get(), configFile) != S_OK) {
    projectSaved = false;
    SinkAddText(m_sink.Get(), "\r\nThe build configuration " + configFile + " could not be saved.", clRed);
  }
  std::error_code ec;
  if (!WriteFileAtomic(name, FormatProjectFile(name, members, config), &ec)) {
    projectSaved = false;
    Box(FormatEx("Could not save\r\n%s !!", name) + "\r\n" + ec.message());
  }
  AddRecent(name);
  m_open = true;
  NotifySink(pnAll);
  if (!sourcesSaved) return E_ABORT;
  return projectSaved ? S_OK : 1;
}

// ---- settings -----------------------------------------------------------------------

void TCppProject::LoadSettings() {
  if (!m_iniManager || !m_ini) return;
  // The build's and the configuration dialog's settings too: the subsystem's one table.
  RegisterCppSettings(m_iniManager.Get());
  m_build->LoadSettings();
  std::string text;
  if (IniReadString(m_ini.Get(), kSetCppTemplate, text) != S_OK) text = DefaultTemplateText();
  if (m_template && m_template->GetMemoSource())
    m_template->GetMemoSource()->LoadText(text, DetectLineEnd(text));
  if (IniReadString(m_ini.Get(), kSetLastPrjFileName, m_fileName) != S_OK) m_fileName.clear();
  std::string recent;
  if (IniReadString(m_ini.Get(), kSetRecentProjects, recent) != S_OK) {
    m_recent.clear();
    return;
  }
  m_recent = SplitLines(recent);
  PruneRecentProjects(m_recent, [](const std::string& f) { return IsRegularFile(f); });
  NotifySink(pnRecentChanged);
}

void TCppProject::SaveSettings() {
  if (!m_ini) return;
  m_build->SaveSettings();
  if (m_template && m_template->GetMemoSource()) IniWriteString(m_ini.Get(), kSetCppTemplate, m_template->GetMemoSource()->Text());
  IniWriteString(m_ini.Get(), kSetLastPrjFileName, m_fileName);
  TStringList recent;
  for (const std::string& r : m_recent) recent.Add(r);
  IniWriteString(m_ini.Get(), kSetRecentProjects, recent.Text());
}
