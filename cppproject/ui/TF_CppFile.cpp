/*
 * A source file entry of a project. It owns a TAdvMemoSource text buffer, its full file name,
 * whether it is still unnamed, the editor that shows it, and a record of the disk file as last
 * read or written: the name, the stamp and a digest of the bytes. Loads go through ReadDisk, which
 * fills that record. Save holds the disk's current stamp and bytes against it through
 * CompareWithDisk, asks before writing over outside changes, and writes through WriteTo, which
 * checks once more just before the file is replaced. Messages go to the project sink, each with a
 * colour.
 */
#include "TF_CppFile.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "AdvmASMS.h"
#include "TF_CppPrjDataModule.h"
#include "TF_Colors.h"
#include "TF_Dialogs.h"
#include "uKLTFile.h"

namespace {

// An empty error code still gives the user a reason to read.
std::string Reason(const std::error_code& ec) { return ec ? ec.message() : std::string("unknown error"); }

// Bytes are compared only through this hash; NoteDisk stores 0 when the text cannot be encoded.
size_t DigestOf(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

}  // namespace

TCppFile::TCppFile(IProject* project) : m_project(project) {
  TdmodCppProject* module = project ? project->GetDataModule() : nullptr;
  m_buffer = std::make_unique<TAdvMemoSource>(module ? module->CppStyler() : nullptr);
  // A new file gets a name in the project folder from the project's UniqueFileName("new", ".c"),
  // and starts with the C/C++ styler.
  if (project) m_fileName = ProjectDir() + project->UniqueFileName("new", ".c");
}

TCppFile::~TCppFile() {
  // The memo stops showing this buffer and is hidden before the file goes away.
  if (TAdvMemo* memo = m_buffer->ShownIn()) {
    memo->ShowSource(nullptr);
    memo->hide();
  }
  // The tab goes with the last reference to the editor; the buffer after it.
  m_editor = nullptr;
}

// Returns E_POINTER for a null out parameter and E_INVALIDARG without a project or its data
// module. On success the caller gets the new file with the reference added here.
HRESULT NewCppFile(IProject* project, IFileSystem** file) {
  if (!file) return E_POINTER;
  *file = nullptr;
  if (!project || !project->GetDataModule()) return E_INVALIDARG;
  *file = new TCppFile(project);
  (*file)->AddRef();
  return S_OK;
}

// Searches the project's files in order for one whose name is the same file as 'name', skipping
// 'besides'. With namedOnly, unnamed TCppFile entries are skipped, but other kinds of file are
// always considered. A null project or an empty name finds nothing.
ComPtr<IFileSystem> ListedFileLike(IProject* project, const std::string& name, IFileSystem* besides, bool namedOnly) {
  if (!project || name.empty()) return {};
  for (int32_t i = 0, n = project->GetFileCount(); i < n; ++i) {
    ComPtr<IFileSystem> f;
    project->GetFile(i, f.Put());
    const auto* own = dynamic_cast<const TCppFile*>(f.Get());
    if (namedOnly && own && own->IsUnnamed()) continue;
    // GetFile may leave f null, so f is checked before it is compared.
    if (f && f.Get() != besides && SameFile(FileNameOf(f.Get()), name)) return f;
  }
  return {};
}

std::string TCppFile::ProjectDir() {
  if (!m_project) return {};
  const std::string d = ProjectDirOf(m_project);
  // The trailing separator lets a bare file name be appended directly; an empty folder stays
  // empty.
  return d.empty() ? d : IncludeTrailingBackslash(d);
}

void TCppFile::NotifyOwner(int32_t flags) {
  if (!m_project) return;
  ComPtr<IProjectSink> sink;
  m_project->GetSink(sink.Put());
  if (sink) sink->Notify(flags);
}

void TCppFile::AddFileText(const std::string& text, int32_t colour) {
  if (!m_project) return;
  ComPtr<IProjectSink> sink;
  m_project->GetSink(sink.Put());
  SinkAddText(sink.Get(), text, colour);
}

void TCppFile::CopyTextFrom(IFileSystem* Source) {
  TAdvMemoSource* from = Source ? Source->GetMemoSource() : nullptr;
  // Copying from its own buffer is skipped.
  if (from && from != m_buffer.get()) m_buffer->SetText(from->Text());
}

HRESULT TCppFile::QuerySave() {
  // 0 lets the caller go on and 1 stops it; an unmodified buffer goes on without asking.
  if (!m_buffer->Modified()) return 0;
  switch (MessageDlg(m_project ? m_project->GetMemo() : nullptr, "Save changes of " + BaseNameOf(m_fileName) + "?",
                     mtConfirmation, mbYesNoCancel)) {
    case mrNo: return 0;
    case mrYes:
      // A save that was cancelled or failed leaves the changes unsaved: as Cancel.
      return Save() == 0 && !m_buffer->Modified() ? 0 : 1;
    default: return 1;
  }
}

uint8_t TCppFile::GetFileKind() { return SourceKindOf(m_fileName); }

std::string TCppFile::RelativeFileName() {
  const std::string dir = ProjectDir();
  if (dir.empty()) return m_fileName;
  // Purely lexical: with the folder "C:\prj\" and the file "C:\prj\src\a.c" the result is
  // "src\a.c". An empty result, as for a file on another root, falls back to the full name.
  const std::filesystem::path rel = std::filesystem::path(m_fileName).lexically_relative(dir);
  return rel.empty() ? m_fileName : rel.string();
}

void TCppFile::GetEditor(ISourceEditor** Result) {
  *Result = m_editor.Get();
  // The caller gets its own reference, or null when no editor is set.
  if (*Result) (*Result)->AddRef();
}

// A file without a buffer counts as saved.
uint8_t TCppFile::IsSaved() { return !m_buffer || !m_buffer->Modified(); }

HRESULT TCppFile::LoadFrom(const std::string& FileName) {
  const std::string name = FileName;
  // An empty name opens the open dialog and loads the chosen file through this same method;
  // cancelling returns 1.
  if (name.empty()) {
    TdmodCppProject* module = m_project ? m_project->GetDataModule() : nullptr;
    if (!module) return 1;
    TFileDialog& dlg = module->ODCpp();
    dlg.FileName = m_fileName;
    if (m_fileName.empty()) dlg.InitialDir = ProjectDir();
    dlg.Filter = TAdvCSharpMemoStyler::FileFilter();
    if (!dlg.Execute() || dlg.FileName.empty()) return 1;
    return LoadFrom(dlg.FileName);
  }
  std::error_code ec;
  // Existence is checked before QuerySave, so a missing file never asks about unsaved changes.
  // After Cancel nothing is loaded and nothing changes.
  if (!std::filesystem::exists(name, ec)) {
    AddFileText("\r\nFile " + name + " not found!", clRed);
    return 1;
  }
  if (QuerySave() == 1) return 1;
  std::string text;
  TSourceFormat format;
  if (!ReadDisk(name, text, format, &ec)) {
    AddFileText("\r\nFile " + name + " could not be read: " + Reason(ec), clRed);
    return 1;
  }
  // The name, format, named state and styler change only after the read has succeeded.
  m_buffer->LoadText(text, format.LineEnd);
  m_format = format;
  m_unnamed = false;
  AssignFileName(name);
  UpdateStyler();
  return 0;
}

bool TCppFile::ReadDisk(const std::string& fileName, std::string& text, TSourceFormat& format,
                        std::error_code* error) {
  // Taken before the read: a write while it reads shows as a change later.
  const TFileStamp stamp = FileStampOf(fileName);
  if (!ReadSourceFile(fileName, text, format, error)) return false;
  NoteDisk(fileName, stamp, text, format);
  return true;
}

void TCppFile::NoteDisk(const std::string& fileName, const TFileStamp& stamp, const std::string& text,
                        const TSourceFormat& format) {
  std::string bytes;
  m_diskName = FullPathOf(fileName);
  m_disk = stamp;
  // The digest covers the text encoded back in the given format, which is the bytes the disk is
  // expected to hold.
  m_diskDigest = EncodeSourceText(text, format, bytes) ? DigestOf(bytes) : 0;
}

// Same when there is no disk record or the stamp has not moved. A new stamp leads to a raw read
// (at most kMaxSourceFileBytes). Equal bytes only refresh the stamp, a missing or unreadable file
// gives Unreadable, and different bytes are decoded into text and format as Changed.
TCppFile::TDisk TCppFile::CompareWithDisk(const TFileStamp& stamp, std::string& text, TSourceFormat& format) {
  if (!KnowsDisk()) return TDisk::Same;  // never read or written here: nothing to hold it to
  if (stamp == m_disk) return TDisk::Same;
  std::string bytes;
  if (!stamp.Exists || !ReadRegularFile(m_fileName, kMaxSourceFileBytes, bytes)) return TDisk::Unreadable;
  if (DigestOf(bytes) == m_diskDigest) {
    m_disk = stamp;  // touched, or written back as it was
    return TDisk::Same;
  }
  text = DecodeSourceText(bytes, format);
  return TDisk::Changed;
}

void TCppFile::TakeDiskText(const std::string& text, const TSourceFormat& format) {
  // The editor that shows the text stays where it was, as far as the new text reaches.
  TAdvMemo* memo = m_buffer->ShownIn();
  int line = 0, index = 0, top = 0;
  if (memo) {
    memo->getCursorPosition(&line, &index);
    top = memo->firstVisibleLine();
  }
  m_buffer->LoadText(text, format.LineEnd);
  m_format = format;
  if (memo) {
    // The caret line is clamped to the new last line, and the top line is restored as it was.
    memo->setCursorPosition(std::min(line, std::max(0, memo->lines() - 1)), index);
    memo->setFirstVisibleLine(top);
  }
}

void TCppFile::TakeDiskChange(const TFileStamp& stamp, const std::string& text, const TSourceFormat& format) {
  TakeDiskText(text, format);
  NoteDisk(m_fileName, stamp, text, format);
  AddFileText("\r\n" + BaseNameOf(m_fileName) + " changed on disk; the editor now shows the file's text.", clBlue);
}

void TCppFile::FollowDisk() {
  // Edits in the buffer are never replaced from disk, and a file that is gone from disk is left as
  // it is.
  if (m_buffer->Modified() || !KnowsDisk()) return;
  const TFileStamp stamp = FileStampOf(m_fileName);
  if (!stamp.Exists) return;
  std::string text;
  TSourceFormat format;
  if (CompareWithDisk(stamp, text, format) == TDisk::Changed) TakeDiskChange(stamp, text, format);
}

// The disk record applies only while it was taken under the current name: after a load or save
// under another name it no longer counts.
bool TCppFile::KnowsDisk() const { return !m_unnamed && m_disk.Exists && m_diskName == m_fileName; }

bool TCppFile::GoneFromDisk() const { return KnowsDisk() && !FileStampOf(m_fileName).Exists; }

// Discards the edits by reloading from disk. An unnamed file, or one that cannot be read, gets
// empty text in its current format.
void TCppFile::DropEdits() {
  std::string text;
  TSourceFormat format;
  if (!m_unnamed && ReadDisk(m_fileName, text, format)) {
    TakeDiskText(text, format);
    return;
  }
  TakeDiskText({}, m_format);
}

TCppFile::TWrite TCppFile::WriteTo(const std::string& fileName, const TFileStamp* expected) {
  // The source editor trims trailing blanks: of the lines edited since the last save.
  m_buffer->TrimChangedLines();
  const std::string text = m_buffer->Text();
  // The last look before the file is replaced, after the flush that may take long.
  bool changed = false;
  // WriteSourceFile calls this just before replacing the file. Without an expected stamp it always
  // allows the write; otherwise a moved stamp sets 'changed' and stops the write.
  const std::function<bool()> unchanged = [&] {
    changed = expected && FileStampOf(fileName) != *expected;
    return !changed;
  };
  std::error_code ec;
  if (WriteSourceFile(fileName, text, m_format, &ec, unchanged)) {
    NoteDisk(fileName, FileStampOf(fileName), text, m_format);
    return TWrite::Written;
  }
  // Only an encoding failure under Windows-1252 is retried, as UTF-8; any other failure is final.
  if (ec == std::errc::illegal_byte_sequence && m_format.Encoding == TTextEncoding::Windows1252) {
    // Typed characters that Windows-1252 has no byte for would be lost: UTF-8 keeps them.
    TSourceFormat utf8 = m_format;
    utf8.Encoding = TTextEncoding::Utf8;
    if (WriteSourceFile(fileName, text, utf8, &ec, unchanged)) {
      m_format = utf8;
      NoteDisk(fileName, FileStampOf(fileName), text, m_format);
      AddFileText("\r\nFile " + BaseNameOf(fileName) + " holds characters that Windows-1252 cannot write: it is UTF-8 now.",
                  clNavy);
      return TWrite::Written;
    }
  }
  // A write stopped by the disk check gets no message, because Save looks at the disk again.
  if (changed) return TWrite::DiskChanged;
  AddFileText("\r\nFile " + fileName + " could not be saved: " + Reason(ec), clRed);
  return TWrite::Failed;
}

bool TCppFile::PickSaveName(std::string& name) {
  TdmodCppProject* module = m_project ? m_project->GetDataModule() : nullptr;
  if (!module) return false;
  TFileDialog& dlg = module->SDCpp();
  // An unnamed file starts in the project folder with its base name; a named one starts from its
  // full name.
  if (m_unnamed) {
    dlg.InitialDir = ProjectDir();
    dlg.FileName = BaseNameOf(m_fileName);
  } else {
    dlg.FileName = m_fileName;
  }
  dlg.Filter = TAdvCSharpMemoStyler::FileFilter();
  if (!dlg.Execute() || dlg.FileName.empty()) return false;
  name = dlg.FileName;
  return true;
}

bool TCppFile::MayOverwriteDisk() {
  // No is the default button, so a plain Enter keeps the disk file.
  return MessageDlg(m_project ? m_project->GetMemo() : nullptr,
                    BaseNameOf(m_fileName) + " changed on disk since the editor read or saved it.\r\n"
                                           "Overwrite it with the editor's text?",
                    mtConfirmation, mbYesNo, {}, mbNo) == mrYes;
}

// Returns 0 when saved (or when the disk text was taken), E_FAIL, E_ABORT, or the result of the
// save dialog. An unnamed file, or a named one that is gone from disk, is saved through the
// dialog.
HRESULT TCppFile::Save() {
  // Each round looks at the disk anew: what changed while the question was open, or while
  // the text was on its way to the disk, is asked about rather than written over.
  for (int round = 0; round < kSaveRounds; ++round) {
    // One look at the disk serves both: whether the file is there, and whether it changed.
    const TFileStamp diskStamp = m_unnamed ? TFileStamp{} : FileStampOf(m_fileName);
    if (!diskStamp.Exists) return SaveThroughDialog();
    std::string diskText;
    TSourceFormat diskFormat;
    switch (CompareWithDisk(diskStamp, diskText, diskFormat)) {
      case TDisk::Same: break;
      case TDisk::Unreadable:
        AddFileText("\r\nFile " + m_fileName + " changed on disk and cannot be read: it was not saved.", clRed);
        return E_FAIL;
      case TDisk::Changed:
        if (!m_buffer->Modified()) {
          // Nothing of the editor's to keep: the newer file wins.
          TakeDiskChange(diskStamp, diskText, diskFormat);
          return 0;
        }
        if (!MayOverwriteDisk()) {
          AddFileText("\r\nFile " + BaseNameOf(m_fileName) +
                          " changed on disk and was kept as it is: the editor's changes are not saved.",
                      clRed);
          return E_ABORT;
        }
        // If the stamp moved while the question was open, the next round compares again, and may
        // ask again.
        if (FileStampOf(m_fileName) != diskStamp) continue;  // changed again while the question was open
        break;
    }
    switch (WriteTo(m_fileName, &diskStamp)) {
      case TWrite::Failed: return E_FAIL;
      case TWrite::DiskChanged: continue;
      case TWrite::Written: break;
    }
    // The buffer counts as saved only after a completed write.
    m_buffer->ClearModified();
    AddFileText("\r\nFile " + BaseNameOf(m_fileName) + " saved.", clBlue);
    return 0;
  }
  // Reached after kSaveRounds rounds in which the disk changed each time.
  AddFileText("\r\nFile " + m_fileName + " kept changing on disk while it was saved: it was not saved.", clRed);
  return E_FAIL;
}

HRESULT TCppFile::SaveThroughDialog() {
  std::string name;
  if (!PickSaveName(name)) return 1;
  const HRESULT hr = SaveTo(name);
  // The owner is told only when the dialog save succeeded.
  if (hr == 0) NotifyOwner(pnSavedByDialog);
  return hr;
}

// An empty name asks for one first. The save is refused when another listed file of that name is
// shown in a tab or has unsaved changes. Otherwise the text is written with no disk check, this
// file takes the name, and the other entry is removed from the project.
HRESULT TCppFile::SaveTo(const std::string& FileName) {
  if (FileName.empty()) {
    std::string name;
    if (!PickSaveName(name)) return 1;
    return SaveTo(name);
  }
  const std::string name = FileName;
  ComPtr<IFileSystem> holder = ListedFileLike(m_project, name, this);
  if (holder) {
    ComPtr<ISourceEditor> editor;
    holder->GetEditor(editor.Put());
    if ((editor && editor->GetTab()) || !holder->IsSaved()) {
      AddFileText("\r\nFile " + name + " is open in the tab " + BaseNameOf(FileNameOf(holder.Get())) + ": " +
                      BaseNameOf(m_fileName) + " was not saved as it. Close that tab first or choose another name.",
                  clRed);
      return E_FAIL;
    }
  }
  if (WriteTo(name, nullptr) != TWrite::Written) return E_FAIL;
  m_buffer->ClearModified();
  m_unnamed = false;
  AssignFileName(name);
  if (holder) {
    // Its text is what the disk held before: kept, it would show that again.
    if (!holder->IsExcluded()) SetExcluded(0);
    // RemoveFile gets the reference by address and may clear it; whatever reference is left is
    // released here.
    IFileSystem* raw = holder.Detach();
    m_project->RemoveFile(&raw);
    if (raw) raw->Release();
  }
  NotifyOwner(pnSavedAs);
  UpdateStyler();
  AddFileText("\r\nFile saved as " + name, clBlue);
  return 0;
}

void TCppFile::AssignFileName(const std::string& FileName) {
  m_fileName = FullPathOf(FileName);
  if (!m_editor) return;
  // The tab caption follows the base name of the new full path.
  if (TAdvTabSetItem* tab = m_editor->GetTab()) tab->SetCaption(BaseNameOf(m_fileName));
}

void TCppFile::SetExcluded(uint8_t Value) {
  m_excluded = Value != 0;
  NotifyOwner(pnExcludedChanged);
}

void TCppFile::SetEditor(ISourceEditor* Editor) {
  m_editor = Editor;
  // m_inEditor is true exactly while an editor is set.
  m_inEditor = Editor != nullptr;
}

void TCppFile::UpdateStyler() {
  TdmodCppProject* module = m_project ? m_project->GetDataModule() : nullptr;
  if (!module) return;
  // The file's kind is taken from its name: assembler files get the AVR styler, and every other
  // file gets the C/C++ styler.
  m_buffer->SetStyler(GetFileKind() == fkAsm ? static_cast<QsciLexer*>(module->AsmStyler()) : module->CppStyler());
}
