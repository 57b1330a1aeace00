/*
 * Drives the flash-config dialog through its public handlers and widgets against fake driver and
 * settings objects. It checks the panel the dialog builds, what reaches the driver and when, and
 * how failures are told. Each test fills the fakes first and then calls Open, because showing the
 * dialog reads the driver list and the active driver's elements. The input and message boxes are
 * lambdas that record their text, so a test can queue answers and read back what the user would
 * have seen. TearDown drops the dialog's references before destroying it, in the order the header
 * gives for the window.
 */
#include "TF_FormFlashConfig.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QToolButton>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "TF_FormFlashConfig_testutil.h"

namespace {

// One message box the dialog raised, kept in order in messages.
struct TMessage {
  std::string Text;
  std::string Caption;
};

// A dialog on fake peers, with its boxes answered from queues.
class FlashConfig : public ::testing::Test {
 protected:
  // The fakes are shared with the dialog through SetDrivers and SetSettings, so tests can change
  // and inspect them while it is open.
  ComPtr<TFakeDrivers> drivers{new TFakeDrivers};
  ComPtr<TFakeSettings> settings{new TFakeSettings};
  std::unique_ptr<TFormFlashConfig> dlg;
  std::vector<TMessage> messages;
  std::deque<std::string> answers;  // what the input box gets; none left: cancelled
  std::vector<std::string> asked;   // what the input box proposed

  // The first entry's driver; tests give it elements because it is the one selected when no index
  // is stored.
  TFakeDriver* plugin = nullptr;

  // Three entries, two plain drivers and one of kind 2: the fake creates scripts with kind 2 and
  // deletes only that kind. The name ending in FLS1 matters to the proposed-name test.
  void SetUp() override {
    plugin = drivers->Add("Good Driver");
    drivers->Add("Other Driver");
    drivers->Add("Good Driver FLS1", 2);
  }

  // Must run after the fakes are set up, since showing selects a driver and builds the panel.
  // ChooseFile is not set here; the tests that click the browse button set it after Open.
  void Open() {
    dlg = std::make_unique<TFormFlashConfig>();
    dlg->SetDrivers(drivers.Get());
    dlg->SetSettings(settings.Get());
    dlg->ShowMessage = [this](const std::string& t, const std::string& c) { messages.push_back({t, c}); };
    // Checks the exact captions and records each proposed value. It returns false once the queue
    // is empty, which the dialog treats as cancel.
    dlg->InputQuery = [this](const std::string& caption, const std::string& prompt, std::string& value) {
      EXPECT_EQ(caption, "Enter the FLS script display name");
      EXPECT_EQ(prompt, "Display name");
      asked.push_back(value);
      if (answers.empty()) return false;
      value = answers.front();
      answers.pop_front();
      return true;
    };
    // show rather than exec, so the test keeps control; the show handler runs from showEvent.
    dlg->show();
  }

  void TearDown() override {
    if (dlg) dlg->ReleaseReferences();
    dlg.reset();
  }

  // A file-name setting is a container holding a line edit and a tool button, so for it the edit
  // is found among the children.
  QLineEdit* EditOf(int i) const {
    QWidget* c = dlg->SettingControl(i);
    if (auto* e = qobject_cast<QLineEdit*>(c)) return e;
    return c->findChild<QLineEdit*>();
  }
};

// Eight elements with driver indices 0 to 7. Only the text, file-name, integer and list ones
// become settings, so there are four, with driver indices 0, 2, 4 and 6. The description element
// fills the description box instead.
std::vector<TFakeElem> AllKinds() {
  return {
      TFakeElem::Edit(ekText, "Name", "the name", "type a name", "Tarvo"),
      TFakeElem::Of(ekNone, "dropped"),
      TFakeElem::Edit(ekFileName, "Image", "image file", "choose one", "/tmp/a.hex"),
      TFakeElem::Of(ekHidden, "hidden"),
      TFakeElem::Int("Retries", 0, 10, 5, "how often"),
      TFakeElem::Of(static_cast<TConfigElemKind>(9), "unknown"),
      TFakeElem::List("Port", "COM1\r\nCOM2\r\nCOM3\r\n", "COM2", "the port"),
      TFakeElem::Of(ekDescription, "<b>Bold text</b>"),
  };
}

// With an empty list the combo holds only the placeholder and is disabled, yet OK still accepts
// and hides the dialog.
TEST_F(FlashConfig, NoDriversAtAll) {
  drivers->Entries.clear();
  Open();
  EXPECT_EQ(dlg->cbFlashConfig()->count(), 1);
  EXPECT_EQ(dlg->cbFlashConfig()->currentText(), "<none>");
  EXPECT_FALSE(dlg->cbFlashConfig()->isEnabled());
  EXPECT_EQ(dlg->SettingCount(), 0);
  EXPECT_FALSE(dlg->btAddFLS()->isEnabled());
  EXPECT_FALSE(dlg->btDelFLS()->isEnabled());
  dlg->btOk()->click();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_FALSE(dlg->isVisible());
}

TEST_F(FlashConfig, BuildsOneControlPerShownElementInOrder) {
  plugin->Elems = AllKinds();
  Open();
  // None, hidden, kind 9 and the description make no setting.
  ASSERT_EQ(dlg->SettingCount(), 4);
  EXPECT_EQ(dlg->windowTitle(), "Flash config");

  auto* text = qobject_cast<QLineEdit*>(dlg->SettingControl(0));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text(), "Tarvo");
  EXPECT_EQ(text->placeholderText(), "type a name");
  EXPECT_EQ(text->toolTip(), "the name");
  EXPECT_EQ(text->width(), 200);
  EXPECT_EQ(dlg->SettingLabel(0)->text(), "Name");

  QLineEdit* file = EditOf(1);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->text(), "/tmp/a.hex");
  EXPECT_EQ(file->placeholderText(), "choose one");
  EXPECT_EQ(dlg->SettingControl(1)->width(), 300);
  EXPECT_TRUE(dlg->SettingControl(1)->findChild<QToolButton*>());

  auto* spin = qobject_cast<QSpinBox*>(dlg->SettingControl(2));
  ASSERT_TRUE(spin);
  EXPECT_EQ(spin->minimum(), 0);
  EXPECT_EQ(spin->maximum(), 10);
  EXPECT_EQ(spin->value(), 5);
  EXPECT_EQ(dlg->SettingLabel(2)->text(), "Retries");

  auto* list = qobject_cast<QComboBox*>(dlg->SettingControl(3));
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->isEditable());
  EXPECT_EQ(list->count(), 3);
  EXPECT_EQ(list->currentText(), "COM2");
  EXPECT_EQ(list->width(), 121);

  // Stacked from the top, 5 pixels apart, all at the same left edge.
  int y = 10;
  for (int i = 0; i < dlg->SettingCount(); ++i) {
    QWidget* c = dlg->SettingControl(i);
    EXPECT_EQ(c->x(), 100) << i;
    EXPECT_EQ(c->y(), y) << i;
    EXPECT_EQ(c->parentWidget(), dlg->pnlConfigUI());
    EXPECT_LE(dlg->SettingLabel(i)->geometry().right(), 100);
    y += c->height() + 5;
  }

  // The description arrives as rich text.
  const QTextDocument* doc = dlg->memoGlobalRTFDescription()->document();
  EXPECT_EQ(doc->toPlainText(), "Bold text");
  // The bold weight is read from the first fragment of the first block.
  const QTextFragment f = doc->begin().begin().fragment();
  EXPECT_EQ(f.charFormat().fontWeight(), QFont::Bold);

  // Building alone tells the driver nothing.
  EXPECT_TRUE(plugin->Sets.empty());
}

// A long caption widens the label column instead of being clipped. Each label fits its text and
// ends left of its control, and all controls share one left edge at 100 or more while staying
// inside the panel.
TEST_F(FlashConfig, LabelsShowTheirWholeCaptions) {
  // The bootloader driver's captions, and one much longer.
  plugin->Elems = {
      TFakeElem::List("COM Port", "COM1\r\n", "COM1", "port"),
      TFakeElem::Int("Connect timeout", 1000, 20000, 10000, "ms"),
      TFakeElem::Int("Page flash delay", 10, 400, 200, "ms"),
      TFakeElem::Edit(ekFileName, "Image file of the program to flash", "file", "", ""),
  };
  Open();
  ASSERT_EQ(dlg->SettingCount(), 4);
  const char* captions[] = {"COM Port", "Connect timeout", "Page flash delay", "Image file of the program to flash"};
  const int left = dlg->SettingControl(0)->x();
  EXPECT_GE(left, 100);
  int y = 10;
  for (int i = 0; i < dlg->SettingCount(); ++i) {
    SCOPED_TRACE(captions[i]);
    QLabel* label = dlg->SettingLabel(i);
    QWidget* c = dlg->SettingControl(i);
    EXPECT_EQ(label->text(), captions[i]);
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
    EXPECT_LT(label->geometry().right(), c->x());
    EXPECT_EQ(c->x(), left) << "one column";
    EXPECT_EQ(c->y(), y) << "rows as before";
    EXPECT_LE(c->geometry().right(), dlg->pnlConfigUI()->width());
    y += c->height() + 5;
  }
}

// Writes a picture of the dialog for a look by eye when TF_SCREENSHOT names a file prefix.
TEST_F(FlashConfig, Screenshot) {
  // Skipped unless the variable is set, so normal runs write no file.
  const char* prefix = std::getenv("TF_SCREENSHOT");
  if (!prefix) GTEST_SKIP() << "TF_SCREENSHOT not set";
  plugin->Elems = {
      TFakeElem::List("COM Port", "COM1 (/dev/ttyS0)\r\nCOM33 (/dev/ttyUSB0)\r\n", "COM33 (/dev/ttyUSB0)", "port"),
      TFakeElem::Int("Connect timeout", 1000, 20000, 10000, "ms"),
      TFakeElem::Int("Flash timeout", 1000, 20000, 10000, "ms"),
      TFakeElem::Int("Max retry", 0, 10, 5, ""),
      TFakeElem::Int("Page flash delay", 10, 400, 200, "ms"),
      TFakeElem::Of(ekDescription, "<FONT name=\"MS Sans Serif\" size=\"10pt\">Select this driver to flash the "
                                   "unmodified Tarvo CPU (ATMEGA 8L).</FONT>"),
  };
  Open();
  // Lets pending layout and paint events run before the grab.
  QApplication::processEvents();
  EXPECT_TRUE(dlg->grab().save(QString("%1-flashconfig.png").arg(prefix)));
}

TEST_F(FlashConfig, ListWhoseSelectionIsNotAnItemShowsNone) {
  // COM7 is not among the items, so nothing is selected and the index is -1.
  plugin->Elems = {TFakeElem::List("Port", "COM1\r\nCOM2", "COM7")};
  Open();
  auto* list = qobject_cast<QComboBox*>(dlg->SettingControl(0));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count(), 2);  // the last line needs no line break
  EXPECT_EQ(list->currentIndex(), -1);
}

TEST_F(FlashConfig, ElementsAfterTheLastOneTheDriverHasAreNotAskedFor) {
  plugin->Elems = {TFakeElem::Of(ekText, "A")};
  // The count claims far more elements than exist. The fake's GetParam fails past the last one,
  // and the dialog ends up with the one real setting.
  plugin->CountOverride = 1000000000;
  Open();
  EXPECT_EQ(dlg->SettingCount(), 1);
}

TEST_F(FlashConfig, ChangesReachTheDriverAtOnceAndCancelKeepsThem) {
  plugin->Elems = AllKinds();
  Open();
  // The browse button passes the element's caption as the title and the current text as the start
  // name.
  dlg->ChooseFile = [](const std::string& title, const std::string& start, std::string& chosen) {
    EXPECT_EQ(title, "Image");
    EXPECT_EQ(start, "/tmp/a.hex");
    chosen = "/tmp/b.hex";
    return true;
  };
  // Each change is sent as it happens. Line breaks are stripped first, so "pas\r\nted" arrives as
  // "pasted".
  qobject_cast<QLineEdit*>(dlg->SettingControl(0))->setText("pas\r\nted");
  dlg->SettingControl(1)->findChild<QToolButton*>()->click();
  qobject_cast<QSpinBox*>(dlg->SettingControl(2))->setValue(7);
  // Index 2 of COM1, COM2, COM3 selects COM3.
  qobject_cast<QComboBox*>(dlg->SettingControl(3))->setCurrentIndex(2);
  ASSERT_EQ(plugin->Sets.size(), 4u);
  // The recorded indices are the driver's element indices, not setting positions: 0, 2, 4 and 6.
  EXPECT_EQ(plugin->Sets[0].Index, 0);
  EXPECT_EQ(plugin->Sets[0].Text, "pasted");
  EXPECT_EQ(plugin->Sets[1].Index, 2);
  EXPECT_EQ(plugin->Sets[1].Text, "/tmp/b.hex");
  EXPECT_EQ(plugin->Sets[2].Index, 4);
  EXPECT_EQ(plugin->Sets[2].Value, 7);
  EXPECT_EQ(plugin->Sets[3].Index, 6);
  EXPECT_EQ(plugin->Sets[3].Selected, "COM3");

  // Cancel neither saves nor reverts the values already sent.
  const int saves = plugin->SaveConfigs;
  dlg->btCancel()->click();
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
  EXPECT_EQ(plugin->SaveConfigs, saves);
  EXPECT_EQ(drivers->Active(), plugin);  // still active: its next save writes the values
}

TEST_F(FlashConfig, CancelledFileDialogChangesNothing) {
  plugin->Elems = {TFakeElem::Edit(ekFileName, "Image", "", "", "/tmp/a.hex")};
  Open();
  dlg->ChooseFile = [](const std::string&, const std::string&, std::string&) { return false; };
  dlg->SettingControl(0)->findChild<QToolButton*>()->click();
  EXPECT_EQ(EditOf(0)->text(), "/tmp/a.hex");
  EXPECT_TRUE(plugin->Sets.empty());
}

// OK resends all four values in setting order, then saves once and raises no message.
TEST_F(FlashConfig, OkSendsEveryValueInOrderThenSaves) {
  plugin->Elems = AllKinds();
  Open();
  const int saves = plugin->SaveConfigs;
  dlg->btOk()->click();
  ASSERT_EQ(plugin->Sets.size(), 4u);
  EXPECT_EQ(plugin->Sets[0].Text, "Tarvo");
  EXPECT_EQ(plugin->Sets[1].Text, "/tmp/a.hex");
  EXPECT_EQ(plugin->Sets[2].Value, 5);
  EXPECT_EQ(plugin->Sets[3].Selected, "COM2");
  EXPECT_EQ(plugin->SaveConfigs, saves + 1);
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_TRUE(messages.empty());
}

TEST_F(FlashConfig, ARefusedValueKeepsTheDialogOpenAndSaysWhich) {
  plugin->Elems = AllKinds();
  plugin->Refuse = {2};  // the file-name element
  Open();
  const int saves = plugin->SaveConfigs;
  dlg->btOk()->click();
  // Name is sent, then Image is sent and refused. The integer and the list are never sent, and
  // nothing is saved.
  ASSERT_EQ(plugin->Sets.size(), 2u);  // the ones after it are not sent
  EXPECT_EQ(plugin->SaveConfigs, saves);
  EXPECT_TRUE(dlg->isVisible());
  ASSERT_EQ(messages.size(), 1u);
  // The message names the refused element by its caption.
  EXPECT_EQ(messages[0].Text, "The driver does not accept the value of \"Image\".");
}

TEST_F(FlashConfig, BadDescriptionIsToldInTheDescriptionBox) {
  // The rich-text reader rejects this description. The error goes into the description box, not a
  // message box, and the text element after it is still built.
  plugin->Elems = {TFakeElem::Of(ekDescription, "<font color=#12>x</font>"), TFakeElem::Of(ekText, "After")};
  Open();
  EXPECT_EQ(dlg->SettingCount(), 1);
  const QString shown = dlg->memoGlobalRTFDescription()->toPlainText();
  EXPECT_TRUE(shown.startsWith("The driver's description cannot be shown: ")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("#12"));
  EXPECT_TRUE(messages.empty());
}

TEST_F(FlashConfig, FailureInsideTheDriverIsToldNotThrown) {
  // The exception thrown inside the driver becomes one message, captioned with the dialog's title.
  plugin->OnGetParamCount = [] { throw std::runtime_error("boom"); };
  Open();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Text, "Opening the flash configuration failed: boom");
  EXPECT_EQ(messages[0].Caption, "Flash config");
}

TEST_F(FlashConfig, ShowingSelectsTheStoredDriver) {
  // Stored index 1 picks the second entry. The combo's tooltip follows the selected driver.
  settings->Ints[FlashToolSelectSetting] = 1;
  Open();
  EXPECT_EQ(dlg->cbFlashConfig()->currentText(), "Other Driver");
  EXPECT_EQ(drivers->Calls.back(), "Select Other Driver");
  EXPECT_EQ(dlg->cbFlashConfig()->toolTip(), "A fake driver");
}

TEST_F(FlashConfig, StoredIndexOutOfRangeSelectsTheFirst) {
  // 7 lies beyond the three entries, so the first entry is selected and 0 is written back to the
  // setting.
  settings->Ints[FlashToolSelectSetting] = 7;
  Open();
  EXPECT_EQ(drivers->Calls.back(), "Select Good Driver");
  EXPECT_EQ(settings->Ints[FlashToolSelectSetting], 0);
}

TEST_F(FlashConfig, ChoosingADriverRebuildsThePanelAndStoresTheIndex) {
  plugin->Elems = {TFakeElem::Of(ekText, "A")};
  drivers->Entries[2].Driver->Elems = {TFakeElem::Int("B", 0, 1, 0), TFakeElem::Int("C", 0, 1, 0)};
  Open();
  EXPECT_EQ(dlg->SettingCount(), 1);
  // setCurrentIndex alone does not emit activated, so the test emits it the way a user's pick
  // would.
  dlg->cbFlashConfig()->setCurrentIndex(2);
  emit dlg->cbFlashConfig()->activated(2);
  EXPECT_EQ(drivers->Calls.back(), "Select Good Driver FLS1");
  EXPECT_EQ(settings->Ints[FlashToolSelectSetting], 2);
  EXPECT_EQ(dlg->SettingCount(), 2);
  EXPECT_EQ(dlg->cbFlashConfig()->currentIndex(), 2);
  // The fake's Deactivate saves the driver being replaced.
  EXPECT_GE(plugin->SaveConfigs, 1);  // the manager saved the one it let go
}

TEST_F(FlashConfig, FailedSelectionKeepsThePanelAndDisablesTheScriptButtons) {
  plugin->Elems = {TFakeElem::Of(ekText, "A")};
  settings->Ints[FlashToolSelectSetting] = 0;
  Open();
  // The fake's SelectDriver deactivates the current driver before failing, so nothing is active.
  // The dialog keeps the old panel and the stored index.
  drivers->FailSelect = true;
  dlg->cbFlashConfig()->setCurrentIndex(1);
  emit dlg->cbFlashConfig()->activated(1);
  EXPECT_EQ(dlg->SettingCount(), 1);
  EXPECT_EQ(settings->Ints[FlashToolSelectSetting], 0);
  EXPECT_FALSE(dlg->btAddFLS()->isEnabled());
  EXPECT_FALSE(dlg->btDelFLS()->isEnabled());
  dlg->btOk()->click();  // nothing active: nothing applied
  EXPECT_TRUE(plugin->Sets.empty());
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

// On the plain first driver Add is enabled and Delete is not; on the kind-2 entry it is the
// reverse.
TEST_F(FlashConfig, ScriptButtonsFollowTheKindOfTheActiveDriver) {
  Open();
  EXPECT_TRUE(dlg->btAddFLS()->isEnabled());
  EXPECT_FALSE(dlg->btDelFLS()->isEnabled());
  dlg->cbFlashConfig()->setCurrentIndex(2);
  emit dlg->cbFlashConfig()->activated(2);
  EXPECT_FALSE(dlg->btAddFLS()->isEnabled());
  EXPECT_TRUE(dlg->btDelFLS()->isEnabled());
}

// The number starts at the entry count and goes up while the name is taken. Three entries give
// FLS3; five, with FLS5 taken, give FLS6; trimmed back to four, FLS4 is free.
TEST_F(FlashConfig, ProposedScriptNameCountsUpToAFreeOne) {
  Open();
  EXPECT_EQ(dlg->ProposeScriptName(), "Good Driver FLS3");
  drivers->Add("Good Driver FLS3", 2);
  drivers->Add("Good Driver FLS5", 2);
  dlg->FillDriverList();  // five entries now
  EXPECT_EQ(dlg->ProposeScriptName(), "Good Driver FLS6");
  drivers->Entries.resize(4);
  dlg->FillDriverList();
  EXPECT_EQ(dlg->ProposeScriptName(), "Good Driver FLS4");
}

TEST_F(FlashConfig, AddingAScriptAsksAgainForATakenName) {
  Open();
  // The first answer is an existing name, so the dialog says so and asks again with the same
  // proposal. The second answer is trimmed and stripped of line breaks to MyScript.
  answers = {"Other Driver", "  My\r\nScript "};
  dlg->btAddFLS()->click();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "Good Driver FLS3");
  EXPECT_EQ(asked[1], "Good Driver FLS3");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Text, "The driver Other Driver already exists!");
  EXPECT_EQ(messages[0].Caption, "Driver");
  // Line breaks and outer blanks would break the driver lists.
  EXPECT_EQ(drivers->Calls[drivers->Calls.size() - 2], "Create MyScript");
  // The fake adds the script without selecting it; the dialog selects it afterwards.
  EXPECT_EQ(drivers->Calls.back(), "Select MyScript");
  EXPECT_EQ(dlg->cbFlashConfig()->currentText(), "MyScript");
  EXPECT_EQ(dlg->cbFlashConfig()->count(), 4);
  EXPECT_TRUE(dlg->btDelFLS()->isEnabled());
}

TEST_F(FlashConfig, AnEmptyScriptNameIsAskedForAgain) {
  Open();
  // A lone blank trims to empty and is refused before any driver call.
  answers = {" ", "S"};
  dlg->btAddFLS()->click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Text, "The display name must not be empty!");
  EXPECT_EQ(drivers->Calls[drivers->Calls.size() - 2], "Create S");
}

TEST_F(FlashConfig, CancellingTheNameAddsNothing) {
  Open();
  const size_t calls = drivers->Calls.size();
  // With no answers queued the first prompt is cancelled, and no Create reaches the fakes.
  dlg->btAddFLS()->click();
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(drivers->Calls.size(), calls);
}

TEST_F(FlashConfig, DeletingAScript) {
  // Index 2 selects the script, so Delete is enabled.
  settings->Ints[FlashToolSelectSetting] = 2;
  Open();
  EXPECT_EQ(dlg->cbFlashConfig()->currentText(), "Good Driver FLS1");
  dlg->btDelFLS()->click();
  EXPECT_NE(std::find(drivers->Calls.begin(), drivers->Calls.end(), "Delete Good Driver FLS1"), drivers->Calls.end());
  EXPECT_EQ(dlg->cbFlashConfig()->count(), 2);
  EXPECT_EQ(drivers->Calls.back(), "Select Good Driver");  // stored index gone: the first
  EXPECT_FALSE(dlg->btDelFLS()->isEnabled());
}

TEST_F(FlashConfig, EnterAnywhereIsOkAndEscapeIsCancel) {
  // Return pressed inside a setting control accepts the dialog as OK does and sends both values;
  // Escape inside an edit rejects it.
  plugin->Elems = {TFakeElem::Of(ekText, "A"), TFakeElem::Int("B", 0, 9, 1)};
  Open();
  dlg->activateWindow();
  QWidget* spin = dlg->SettingControl(1);
  spin->setFocus();
  QTest::keyClick(spin, Qt::Key_Return);
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_EQ(plugin->Sets.size(), 2u);

  // A fresh dialog for the Escape half.
  dlg.reset();
  Open();
  QWidget* edit = dlg->SettingControl(0);
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
  EXPECT_FALSE(dlg->isVisible());
}

TEST(FlashConfigText, StripLineBreaks) {
  // CRLF, lone CR and lone LF are all removed.
  EXPECT_EQ(TFormFlashConfig::StripLineBreaks("a\r\nb\rc\nd"), "abcd");
  EXPECT_EQ(TFormFlashConfig::StripLineBreaks(""), "");
}

}  // namespace
