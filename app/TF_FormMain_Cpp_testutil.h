// What the C/C++ view's window tests share: the window with its dialogs and questions
// answered, a project made and saved through it, and the watches of its pop-up menus.
#pragma once

#include <gtest/gtest.h>

#include <Qsci/qsciscintilla.h>

#include <QMenu>
#include <QPoint>
#include <QTimer>
#include <QTreeWidget>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AdvMemo.h"
#include "AdvTabSet.h"
#include "TF_Application_testutil.h"
#include "TF_CppPrjDataModule.h"
#include "TF_Dialogs.h"
#include "TF_FormMain.h"
#include "TF_FormMain_testutil.h"
#include "TestSupport_testutil.h"

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part);
// The status log's whole text.
std::string LogOf(const TFormMain& form);
// Whether the status log holds Text in the colour Colour (within one run of it).
bool LoggedIn(const TFormMain& form, const std::string& text, int32_t colour);

// Names the files that the open and save dialogs would ask for, in order; an empty
// name is Cancel.
class TDialogAnswers {
 public:
  TDialogAnswers() {
    m_previous = SetFileDialogHook([this](TFileDialog& d) {
      Asked.push_back(d.Title + "|" + d.Filter);
      if (m_names.empty()) return false;
      std::string n = m_names.front();
      m_names.pop_front();
      if (n.empty()) return false;
      d.FileName = n;
      return true;
    });
  }
  ~TDialogAnswers() { SetFileDialogHook(m_previous); }
  void Push(const std::string& name) { m_names.push_back(name); }
  std::vector<std::string> Asked;

 private:
  std::deque<std::string> m_names;
  TFileDialogHook m_previous;
};

// Answers the source files' save questions ("Save changes of x.c?") with No; every
// other box goes on to the answers queued before it.
class TSaveQuestions {
 public:
  TSaveQuestions() {
    m_previous = SetMessageHook([this](const TMessageRequest& r) {
      if (r.Text.rfind("Save changes of ", 0) != 0) return m_previous ? m_previous(r) : static_cast<int>(mrCancel);
      Asked.push_back(r.Text);
      return static_cast<int>(mrNo);
    });
  }
  ~TSaveQuestions() { SetMessageHook(m_previous); }
  std::vector<std::string> Asked;

 private:
  TMessageHook m_previous;
};

class CppView : public ::testing::Test {
 protected:
  TDataHome home;
  TTempDir dir;
  bool dirsMade = fs::create_directories(dir / "drivers");
  std::unique_ptr<TMessageAnswers> boxes = std::make_unique<TMessageAnswers>();
  TSaveQuestions questions;
  TDialogAnswers files;
  std::unique_ptr<TFormMain> form;

  void SetUp() override { Open(); }
  void TearDown() override { form.reset(); }

  void Open() {
    TFormMainOptions options;
    options.DriverModuleDir = dir / "drivers";
    form = std::make_unique<TFormMain>(std::move(options));
    form->resize(1024, 768);
    ASSERT_TRUE(ShowAndStart(*form));
  }
  void Close() {
    form->close();
    form.reset();
  }

  TAdvMemo* Memo() const { return form->findChild<TAdvMemo*>("memoCppSource"); }
  TAdvTabSet* Tabs() const { return form->findChild<TAdvTabSet*>("AdvTabSetCppFiles"); }
  QTreeWidget* Tree() const { return form->findChild<QTreeWidget*>("AdvTreeListProject"); }
  std::vector<std::string> TabCaptions() const {
    std::vector<std::string> c;
    for (int i = 0; i < Tabs()->count(); ++i) c.push_back(Tabs()->tabText(i).toStdString());
    return c;
  }
  std::vector<std::string> TreeFiles() const {
    std::vector<std::string> c;
    if (Tree()->topLevelItemCount() == 0) return c;
    for (int i = 0; i < Tree()->topLevelItem(0)->childCount(); ++i)
      c.push_back(Tree()->topLevelItem(0)->child(i)->text(0).toStdString());
    return c;
  }
  int Marked(int line) const {
    const int pos = Memo()->positionFromLineIndex(line, 0);
    return static_cast<int>(Memo()->SendScintilla(QsciScintilla::SCI_INDICATORVALUEAT, 9, static_cast<long>(pos)));
  }
  int CaretLine() const {
    int line = 0, index = 0;
    Memo()->getCursorPosition(&line, &index);
    return line;
  }
  // A new file with Text in the editor, saved as Name by the save question's dialog.
  void NewFile(const std::string& text) {
    ASSERT_TRUE(form->Execute(acCppFileNew));
    Memo()->setText(QString::fromStdString(text));
  }
};

class CppBuild : public CppView {
 protected:
  // A project saved by the program: main.c and src/Util.c with its header.
  void MakeProject(const std::string& mainText) {
    fs::create_directories(dir / "proj/src");
    ASSERT_TRUE(form->Execute(acCppPrjNew));
    NewFile(mainText);
    NewFile("#include \"Util.h\"\nint twice(int x) { return 2 * x; }\n");
    WriteFile(dir / "proj/src/Util.h", "int twice(int x);\n");
    files.Push(dir / "proj/robot.qprj");
    files.Push(dir / "proj/main.c");
    files.Push(dir / "proj/src/Util.c");
    ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
  }
};

// Runs f on the next pop-up menu that opens, after closing it (f may trigger one of its
// entries, as a click would); gives up after timeoutMs.
class TPopupWatch {
 public:
  explicit TPopupWatch(std::function<void(QMenu*)> f, int timeoutMs = 20000);
  ~TPopupWatch() { delete m_timer; }
  TPopupWatch(const TPopupWatch&) = delete;
  TPopupWatch& operator=(const TPopupWatch&) = delete;
  bool Seen = false;

 private:
  QTimer* m_timer;
};

// Sets the working folder for its lifetime.
class TWorkDir {
 public:
  explicit TWorkDir(const std::string& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
  ~TWorkDir() { fs::current_path(m_old); }

 private:
  fs::path m_old;
};
