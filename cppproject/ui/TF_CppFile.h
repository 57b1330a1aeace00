// A source file of a C/C++ project and the editor that binds it to its tab.
//
// The file owns its text buffer (TAdvMemoSource: a QsciDocument with its undo history,
// modified flag and styler). The window's one TAdvMemo shows the buffer of the file
// whose tab is selected; the project switches it. A file keeps its bytes: see
// uCppSourceText.h.
#pragma once

#include <memory>
#include <string>

#include "AdvMemo.h"
#include "AdvTabSet.h"
#include "FileUtil.h"
#include "TF_CppProject_TLB.h"
#include "uCppProjectUtf8.h"
#include "uCppSourceText.h"

class TCppFile : public TFileSystemBase {
 public:
  // Named Project folder + Project.UniqueFileName("new", ".c"), unnamed, excluded
  // false, no editor, the C/C++ styler of the project's data module.
  explicit TCppFile(IProject* project);
  ~TCppFile();  // a memo that shows the buffer is emptied and hidden

  void CopyTextFrom(IFileSystem* Source) override;
  // 0 when nothing is lost: the text was saved, or the user answered No. 1 for Cancel,
  // and for a Yes whose save was cancelled or failed.
  HRESULT QuerySave() override;
  std::string FileName() const override { return m_fileName; }
  uint8_t GetFileKind() override;
  uint8_t IsExcluded() override { return m_excluded; }
  uint8_t IsInEditor() override { return m_inEditor; }
  int32_t GetTopLine() override { return m_topLine; }
  int32_t GetCaretX() override { return m_caretX; }
  int32_t GetCaretY() override { return m_caretY; }
  std::string RelativeFileName() override;
  IProject* GetProject() override { return m_project; }
  TAdvMemoSource* GetMemoSource() override { return m_buffer.get(); }
  void GetEditor(ISourceEditor** Result) override;
  uint8_t IsSaved() override;
  // 0 loaded; 1 not loaded (cancelled, not found, unreadable: a red line says which).
  HRESULT LoadFrom(const std::string& FileName) override;
  // 0 saved; 1 the save dialog was cancelled; E_FAIL not written (a red line gives the
  // reason). A file that changed on disk since the editor last read or wrote it is not
  // written over unasked: without edits the tab takes the disk's text (0, and a notice
  // says so); with edits the user is asked, No being the default, and No keeps the
  // disk's file (E_ABORT, a red line says so). The disk is looked at again after the
  // question and right before the file is replaced; a change found there is asked about.
  HRESULT Save() override;
  // 1 when the dialog (of an empty name) was cancelled. Not onto a file that another tab
  // holds (E_FAIL, nothing written, a red line names the tab): the two tabs would each
  // save over the other's text. A listed file without a tab and without edits gives way:
  // it leaves the list, and this file takes its place among the project's members.
  HRESULT SaveTo(const std::string& FileName) override;
  void AssignFileName(const std::string& FileName) override;
  void SetExcluded(uint8_t Value) override;
  void SetInEditor(uint8_t Value) override { m_inEditor = Value != 0; }
  void SetTopLine(int32_t Value) override { m_topLine = Value; }
  void SetCaretX(int32_t Value) override { m_caretX = Value; }
  void SetCaretY(int32_t Value) override { m_caretY = Value; }
  void SetProject(IProject* Project) override { m_project = Project; }
  void SetEditor(ISourceEditor* Editor) override;

  // Whether the user has named the file yet, and the form of its bytes.
  bool IsUnnamed() const { return m_unnamed; }
  const TSourceFormat& Format() const { return m_format; }
  // The file was read or written here and is no longer on disk.
  bool GoneFromDisk() const;
  // The edits are dropped: the text becomes what the disk holds now, not modified (empty
  // when the disk holds nothing to go back to).
  void DropEdits();
  // Without edits, a file that changed on disk since it was last read or written takes
  // the disk's text, and a notice says so.
  void FollowDisk();

 private:
  void UpdateStyler();
  void NotifyOwner(int32_t flags);
  void AddFileText(const std::string& text, int32_t colour);
  std::string ProjectDir();
  enum class TWrite { Written, Failed, DiskChanged };
  // Writes the text to FileName; with Expected, only while the file still has that stamp
  // right before it is replaced (DiskChanged, nothing written, when it has not).
  TWrite WriteTo(const std::string& fileName, const TFileStamp* expected);
  bool PickSaveName(std::string& name);
  HRESULT SaveThroughDialog();
  // The question about a file that changed on disk under the editor's edits.
  bool MayOverwriteDisk();
  // How often a save looks at a disk that keeps changing before it gives up.
  static constexpr int kSaveRounds = 8;
  // FileName's text and format as the disk holds them now, noted as the disk's side.
  bool ReadDisk(const std::string& fileName, std::string& text, TSourceFormat& format,
                std::error_code* error = nullptr);
  // The disk's side of the text: what FileName was when it was last read or written.
  void NoteDisk(const std::string& fileName, const TFileStamp& stamp, const std::string& text,
                const TSourceFormat& format);
  // Whether what was noted is of the file as it is named now.
  bool KnowsDisk() const;
  enum class TDisk { Same, Changed, Unreadable };
  // Whether the file, as Stamp finds it now, differs from what was last read or written;
  // a changed one's text in Text and Format.
  TDisk CompareWithDisk(const TFileStamp& stamp, std::string& text, TSourceFormat& format);
  void TakeDiskText(const std::string& text, const TSourceFormat& format);
  // The disk's newer text, noted as the disk's side, with the notice.
  void TakeDiskChange(const TFileStamp& stamp, const std::string& text, const TSourceFormat& format);

  std::string m_fileName;
  bool m_excluded = false;
  bool m_inEditor = false;
  int32_t m_topLine = 0, m_caretX = 0, m_caretY = 0;
  IProject* m_project;  // not counted: the project owns its files
  std::unique_ptr<TAdvMemoSource> m_buffer;
  ComPtr<ISourceEditor> m_editor;
  bool m_unnamed = true;
  TSourceFormat m_format;
  std::string m_diskName;   // the full name the stamp is of
  TFileStamp m_disk;        // Exists false: never read or written here
  size_t m_diskDigest = 0;  // of the text and format last read or written
};

// A new file of Project (see TCppFile); E_INVALIDARG without a project or its data module.
HRESULT NewCppFile(IProject* project, IFileSystem** file);

// The first file Project lists, other than Besides, that is the file Name means, however
// either is spelt (see SameFile); null when there is none. With NamedOnly, only a file
// that was loaded or saved: a new one merely suggests its name, and a file on disk of
// that name is another file.
ComPtr<IFileSystem> ListedFileLike(IProject* project, const std::string& name, IFileSystem* besides = nullptr,
                                   bool namedOnly = false);

// Binds a file to its tab; releasing the last reference removes the tab.
class TCppSourceEditor : public TComObject<ISourceEditor> {
 public:
  explicit TCppSourceEditor(std::unique_ptr<TAdvTabSetItem> tab) : m_tab(std::move(tab)) {}
  TAdvTabSetItem* GetTab() override { return m_tab.get(); }

 private:
  std::unique_ptr<TAdvTabSetItem> m_tab;
};
