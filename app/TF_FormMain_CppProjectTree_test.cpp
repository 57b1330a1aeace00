// The C/C++ project's tree on the real window: its pop-up menu, adding, opening and
// removing files, and a build whose tool chain folder is missing.
#include "TF_FormMain_Cpp_testutil.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <functional>

#include "TF_Application_testutil.h"
#include "TF_Dialogs.h"
#include "TF_FormCppConfig.h"
#include "uCppProjectFile.h"

namespace {

class CppProjectTree : public CppView {
 protected:
  // A saved project in proj/ with main.c and util.c.
  void SetUp() override {
    CppView::SetUp();
    fs::create_directories(dir / "proj");
    ASSERT_TRUE(form->Execute(acCppPrjNew));
    NewFile("int main(void) { return 0; }\n");
    NewFile("int util;\n");
    files.Push(dir / "proj/robot.qprj");
    files.Push(dir / "proj/main.c");
    files.Push(dir / "proj/util.c");
    ASSERT_TRUE(form->Execute(acCppPrjSaveAs));
    ASSERT_EQ(TreeFiles(), (std::vector<std::string>{"main.c", "util.c"}));
  }
  QTreeWidgetItem* Node(const std::string& name) const {
    QTreeWidgetItem* root = Tree()->topLevelItem(0);
    if (name.empty()) return root;
    for (int i = 0; i < root->childCount(); ++i)
      if (root->child(i)->text(0).toStdString() == name) return root->child(i);
    return nullptr;
  }
  // Opens the tree's pop-up menu over the node (the root for "", empty room for
  // nullptr) and runs f while it is open; rulesAgain applies the window's rules once
  // more while it is open.
  void Popup(const char* node, std::function<void(QMenu*)> f = [](QMenu*) {}, bool rulesAgain = false) {
    QPoint at;
    if (node) {
      QTreeWidgetItem* item = Node(node);
      ASSERT_TRUE(item) << node;
      at = Tree()->visualItemRect(item).center();
    } else {
      Tree()->setCurrentItem(nullptr);
      at = QPoint(5, Tree()->viewport()->height() - 3);
      ASSERT_EQ(Tree()->itemAt(at), nullptr);
    }
    TPopupWatch watch(std::move(f));
    emit Tree()->customContextMenuRequested(at);
    EXPECT_FALSE(watch.Seen) << "the menu held its opener until it closed";
    if (rulesAgain) form->UpdateActions();
    ASSERT_TRUE(WaitFor([&] { return watch.Seen; })) << "the pop-up menu to open";
  }
};

TEST_F(CppProjectTree, ThePopupOffersAddOnTheRootAndRemoveOnAFile) {
  Tree()->topLevelItem(0)->setExpanded(true);
  struct TCase {
    const char* Node;
    bool Add, Remove;
  };
  const TCase cases[] = {{"", true, false}, {"util.c", false, true}, {nullptr, false, false}, {"main.c", false, true}};
  // The menu leaves the window's events running, so the window's rules may come again
  // while it is open (the previous menu's close queues them): the node still decides.
  for (const bool rulesAgain : {false, true})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Node ? c.Node : "(nothing)") + (rulesAgain ? ", rules applied again" : ""));
      bool add = !c.Add, remove = !c.Remove;
      Popup(
          c.Node,
          [&](QMenu*) {
            add = form->Action(acCppPrjAddFile)->isEnabled();
            remove = form->Action(acCppPrjRemoveFile)->isEnabled();
          },
          rulesAgain);
      EXPECT_EQ(add, c.Add);
      EXPECT_EQ(remove, c.Remove);
    }
  // A disabled entry does nothing even when triggered.
  const size_t asked = files.Asked.size();
  Popup("main.c", [&](QMenu*) { form->Action(acCppPrjAddFile)->trigger(); });
  EXPECT_EQ(files.Asked.size(), asked) << "no open dialog from a file node";
}

TEST_F(CppProjectTree, AddFileMakesTheChosenFileAMemberAndACancelLeavesNothing) {
  WriteFile(dir / "proj/extra.c", "int extra;\n");
  const int tabs = Tabs()->count();
  files.Push("");  // Cancel
  Popup("", [&](QMenu*) { form->Action(acCppPrjAddFile)->trigger(); });
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(Tabs()->count(), tabs) << "a cancelled dialog leaves no tab behind";
  files.Push(dir / "proj/extra.c");
  Popup("", [&](QMenu*) { form->Action(acCppPrjAddFile)->trigger(); });
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"extra.c", "main.c", "util.c"}));
  EXPECT_EQ(Node("extra.c")->text(1).toStdString(), dir / "proj/extra.c");
  EXPECT_EQ(TabCaptions().back(), "extra.c");
  EXPECT_EQ(Memo()->text().toStdString(), "int extra;\n");
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  EXPECT_TRUE(Contains(ReadFile(dir / "proj/robot.qprj"), "=extra.c")) << ReadFile(dir / "proj/robot.qprj");
}

TEST_F(CppProjectTree, AFileThatIsOpenAlreadyIsShownNotLoadedASecondTime) {
  // Two buffers of one file would each save over the other's edits.
  Tabs()->setCurrentIndex(0);
  ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  Memo()->append("int edited;\n");
  const std::string edited = Memo()->text().toStdString();
  files.Push(dir / "proj/util.c");
  Popup("", [&](QMenu*) { form->Action(acCppPrjAddFile)->trigger(); });
  files.Push(dir / "proj/main.c");
  ASSERT_TRUE(form->Execute(acCppFileLoad));
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(Tabs()->currentIndex(), 0) << "the open file is shown";
  EXPECT_EQ(Memo()->text().toStdString(), edited) << "with its edit";
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  const std::string qprj = ReadFile(dir / "proj/robot.qprj");
  EXPECT_EQ(qprj.find("main.c"), qprj.rfind("main.c")) << qprj;
  EXPECT_TRUE(Contains(ReadFile(dir / "proj/main.c"), "int edited;"));
}

TEST_F(CppProjectTree, ADoubleClickOnAFileShowsItsTabOrOpensOne) {
  Tree()->topLevelItem(0)->setExpanded(true);
  QApplication::processEvents();
  auto doubleClick = [&](const std::string& name) {
    QTreeWidgetItem* item = Node(name);
    ASSERT_TRUE(item) << name;
    // As a mouse gives it: a click, then the second press as a double-click.
    const QPoint at = Tree()->visualItemRect(item).center();
    QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(Tree()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(Tree()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  };
  ASSERT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  Tabs()->setCurrentIndex(1);
  doubleClick("main.c");
  EXPECT_EQ(Tabs()->currentIndex(), 0);
  EXPECT_EQ(Memo()->text().toStdString(), "int main(void) { return 0; }\n");
  // A member whose tab was closed opens in a new tab.
  QAbstractButton* close = qobject_cast<QAbstractButton*>(Tabs()->tabButton(1, QTabBar::RightSide));
  ASSERT_TRUE(close);
  close->click();
  ASSERT_EQ(TabCaptions(), std::vector<std::string>{"main.c"});
  doubleClick("util.c");
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
  EXPECT_EQ(Tabs()->currentIndex(), 1);
  EXPECT_EQ(Memo()->text().toStdString(), "int util;\n");
  // The project's own node opens nothing.
  doubleClick("");
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c", "util.c"}));
}

TEST_F(CppProjectTree, MakeAllWithAMissingAvrFolderSaysSoAndOpensTheConfigurationOnVariables) {
  const std::string missing = dir / "no-avr";
  {
    TModalWatch watch([&](QWidget* m) {
      auto* dlg = qobject_cast<TFormCppConfig*>(m);
      ASSERT_TRUE(dlg);
      dlg->edAVRPath->setText(QString::fromStdString(missing));
      dlg->btOK->click();
    });
    ASSERT_TRUE(form->Execute(acCppConfig));
  }
  const size_t asked = boxes->Asked().size();
  std::string page;
  int32_t stored = -1;
  {
    TModalWatch watch([&](QWidget* m) {
      auto* dlg = qobject_cast<TFormCppConfig*>(m);
      ASSERT_TRUE(dlg);
      page = dlg->pcPages->tabText(dlg->pcPages->currentIndex()).toStdString();
      form->Settings()->ReadInteger(kSetConfigActiveTab, &stored);
      dlg->reject();
    });
    ASSERT_TRUE(form->Execute(acCppCplMake));
  }
  ASSERT_EQ(boxes->Asked().size(), asked + 1);
  const TMessageRequest& box = boxes->Asked().back();
  EXPECT_EQ(box.Text, "WinAvr directory " + missing + " does not exist!");
  EXPECT_EQ(box.Title, "Hint");
  EXPECT_EQ(box.Buttons, static_cast<unsigned>(mbOK));
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(page, "Variables");
  EXPECT_FALSE(Contains(LogOf(*form), "default flash file")) << "nothing was built";
  EXPECT_FALSE(FileExists(dir / "proj/robot.hex"));
}

TEST_F(CppProjectTree, RemoveFileAsksForItsEditsAndTakesItOutOfTheProjectOnly) {
  Tree()->topLevelItem(0)->setExpanded(true);
  // util.c is edited: removing it asks first (answered No: the edit goes).
  Tabs()->setCurrentIndex(1);
  ASSERT_EQ(TabCaptions()[1], "util.c");
  Memo()->append("int more;\n");
  Popup("util.c", [&](QMenu*) { form->Action(acCppPrjRemoveFile)->trigger(); });
  EXPECT_EQ(questions.Asked, (std::vector<std::string>{"Save changes of util.c?"}));
  EXPECT_EQ(TreeFiles(), (std::vector<std::string>{"main.c"}));
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"main.c"}));
  ASSERT_TRUE(form->Execute(acCppPrjSave));
  const std::string qprj = ReadFile(dir / "proj/robot.qprj");
  EXPECT_FALSE(Contains(qprj, "util.c")) << qprj;
  EXPECT_TRUE(Contains(qprj, "main.c")) << qprj;
  // The file itself stays on the disk, as it was saved.
  EXPECT_EQ(ReadFile(dir / "proj/util.c"), "int util;\n");
}

}  // namespace
