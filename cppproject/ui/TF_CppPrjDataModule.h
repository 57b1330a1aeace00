// The C/C++ project's data module: the two source stylers and the open and save dialogs
// that the project and its files share.
#pragma once

#include <QObject>
#include <Qsci/qsciabstractapis.h>
#include <Qsci/qscilexercpp.h>
#include <Qsci/qsciscintilla.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ComBase.h"
#include "uIniFile.h"

class QWidget;
class TAdvAsmMemoStyler;

// How a styler's parameter hints are written: the hint opens at Start and closes at
// End; in an entry the parameters are parted by Delimiter or WrittenDelimiter, in the
// text the user types (and in the hint shown) by WrittenDelimiter.
struct THintParameter {
  char Start, End, Delimiter, WrittenDelimiter;
};

// What a styler offers while the user types: its auto-completion entries ("procedure
// test1(a, b)": a kind, a name, the parameters) give the names of the completion list
// and the parameter hint shown when Start follows a name.
class TStylerHints : public QsciAbstractAPIs {
 public:
  TStylerHints(QsciLexer* styler, std::vector<std::string> entries, THintParameter hint);
  const std::vector<std::string>& Entries() const { return m_entries; }
  void updateAutoCompletionList(const QStringList& context, QStringList& list) override;
  QStringList callTips(const QStringList& context, int commas, QsciScintilla::CallTipsStyle style,
                       QList<int>& shifts) override;

 private:
  struct TEntry {
    QString Name, Hint;  // "test1", "test1(a, b)"
  };
  std::vector<std::string> m_entries;
  std::vector<TEntry> m_parsed;
};

// The C/C++ styler: the C/C++ lexer with our keywords, colours and font.
class TAdvCSharpMemoStyler : public QsciLexerCPP {
  Q_OBJECT
 public:
  explicit TAdvCSharpMemoStyler(QObject* parent = nullptr);
  static constexpr THintParameter HintParameter{'(', ')', ';', ','};
  TStylerHints* Hints() const { return m_hints; }
  // Set 1: the keywords shown in green bold, in their order; no other set.
  const char* keywords(int set) const override;
  // In Qt's form.
  static const char* FileFilter();
  static const char* StylerName();  // "C++ Styler"

 private:
  TStylerHints* m_hints;
};

// An open or save dialog. Execute shows it, or asks the hook in its place (tests name
// the file directly); the file chosen is then in FileName.
struct TFileDialog {
  enum TKind { fdOpen, fdSave };
  TKind Kind = fdOpen;
  std::string Title;
  std::string InitialDir;
  std::string FileName;  // in: the suggestion (may hold a folder); out: the full name chosen
  std::string Filter;    // Qt's form, "C files (*.c *.h);;C++ files (*.cpp *.hpp)"
  bool OverwritePrompt = false;
  bool Execute(QWidget* parent = nullptr);
};
// The hook answers in place of the dialog: true with FileName set, or false for
// Cancel. Returns the previous hook (empty: the real dialog).
using TFileDialogHook = std::function<bool(TFileDialog& dialog)>;
TFileDialogHook SetFileDialogHook(TFileDialogHook hook);

class TdmodCppProject : public QObject {
  Q_OBJECT
 public:
  explicit TdmodCppProject(QObject* parent = nullptr);
  ~TdmodCppProject() override;

  TAdvCSharpMemoStyler* CppStyler() const { return m_cppStyler; }
  TAdvAsmMemoStyler* AsmStyler() const { return m_asmStyler; }
  TFileDialog& ODCpp() { return m_open; }
  TFileDialog& SDCpp() { return m_save; }

  // Keeps Ini (counted); with one, both dialogs start in its data folder.
  void SetIniManager(IIniFileManager* ini);
  IIniFileManager* IniManager() const { return m_ini.Get(); }

 private:
  TAdvCSharpMemoStyler* m_cppStyler;
  TFileDialog m_open, m_save;
  ComPtr<IIniFileManager> m_ini;
  TAdvAsmMemoStyler* m_asmStyler;
};
