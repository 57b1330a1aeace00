#include "TF_Modal.h"

#include <gtest/gtest.h>

#include <Qsci/qsciscintilla.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <optional>
#include <string>
#include <vector>

#include "TF_Application_testutil.h"
#include "TF_Dialogs.h"
#include "TF_FormSearch.h"

namespace {

// What a dialog opened while a run pumps does: the caller goes on before the dialog is
// answered, and the answer still reaches its place.
struct TAnswerLater {
  bool Answered = false;
  QTimer Timer;
  explicit TAnswerLater(std::function<void(QDialog*)> answer) {
    Timer.setInterval(5);
    QObject::connect(&Timer, &QTimer::timeout, [this, answer = std::move(answer)] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        Timer.stop();
        Answered = true;
        answer(d);
      }
    });
    Timer.start();
  }
};

}  // namespace

TEST(ModalWhileRunPumps, ABoxThatOnlyTellsLetsTheCallerGoOn) {
  TAnswerLater closer([](QDialog* d) { d->reject(); });
  {
    const TPumpedRun run({});
    EXPECT_EQ(MessageDlg(nullptr, "Text not found", mtInformation, mbOK), mrOk);
    EXPECT_FALSE(closer.Answered) << "the box held its caller until it was answered";
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return closer.Answered; }, 20000)) << "the box to open";
  EXPECT_TRUE(QTest::qWaitFor([] { return !QApplication::activeModalWidget(); }, 20000)) << "the box to go";
}

TEST(ModalWhileRunPumps, TheSearchDialogSearchesOnceAnsweredLater) {
  QsciScintilla editor;
  editor.setText("alpha beta\nlast beta");
  TAnswerLater finder([](QDialog* d) {
    Child<QComboBox>(*d, "cbSearchText")->setEditText("last");
    d->accept();
  });
  {
    const TPumpedRun run({});
    TTextSearchDialog::ShowTextSearchDialog(nullptr, &editor);
    EXPECT_FALSE(finder.Answered) << "the dialog held its caller until it was answered";
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return finder.Answered; }, 20000)) << "the search dialog to open";
  EXPECT_TRUE(QTest::qWaitFor([&] { return editor.selectedText() == "last"; }, 20000))
      << "the hit selected; selected: " << editor.selectedText().toStdString();
}

// A question while a run pumps is never shown, nor put to the hook that stands for the
// user: the caller gets at once the answer a closed box gives, and the run's log says so.
TEST(ModalWhileRunPumps, AQuestionIsAnsweredAtOnceWithTheAnswerThatKeepsAll) {
  struct TCase {
    unsigned Buttons;
    int Answer;
    const char* Said;
  };
  const TCase cases[] = {{mbYesNoCancel, mrCancel, "Cancel"}, {mbYesNo, mrNo, "No"}, {mbOK | mbCancel, mrCancel, "Cancel"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Said);
    bool hooked = false;
    const TMessageHook previous = SetMessageHook([&](const TMessageRequest&) {
      hooked = true;
      return static_cast<int>(mrYes);
    });
    std::vector<std::string> told;
    TAnswerLater closer([](QDialog* d) { d->reject(); });
    {
      const TPumpedRun run([&](const std::string& line) { told.push_back(line); });
      EXPECT_EQ(MessageDlg(nullptr, "a.c changed on disk.\r\nOverwrite it?", mtConfirmation, c.Buttons), c.Answer);
    }
    SetMessageHook(previous);
    EXPECT_FALSE(hooked);
    EXPECT_EQ(told, std::vector<std::string>{std::string("\r\nA flash is running: \"a.c changed on disk. Overwrite it?\" "
                                                         "was answered ") +
                                             c.Said + "; try again when it has ended."});
    SetMessageHook({});
    {
      const TPumpedRun run({});
      MessageDlg(nullptr, "Overwrite it?", mtConfirmation, c.Buttons);
    }
    SetMessageHook(previous);
    QApplication::processEvents();
    EXPECT_FALSE(closer.Answered) << "a box opened";
  }
}

// Find with "Selected text only" and no selection asks whether to search the whole text;
// during a run that is No: nothing is searched, and the run's log says so.
TEST(ModalWhileRunPumps, TheSearchDialogsQuestionDuringARunSearchesNothing) {
  QsciScintilla editor;
  editor.setText("alpha beta\nlast beta");
  std::optional<TAnswerLater> box;
  TAnswerLater finder([&](QDialog* d) {
    Child<QComboBox>(*d, "cbSearchText")->setEditText("last");
    Child<QCheckBox>(*d, "cbSearchSelectedOnly")->setChecked(true);
    box.emplace([](QDialog* b) { b->reject(); });
    d->accept();
  });
  std::vector<std::string> told;
  const TPumpedRun run([&](const std::string& line) { told.push_back(line); });
  TTextSearchDialog::ShowTextSearchDialog(nullptr, &editor);
  ASSERT_TRUE(QTest::qWaitFor([&] { return finder.Answered; }, 20000)) << "the search dialog to open";
  EXPECT_TRUE(QTest::qWaitFor([] { return !QApplication::activeModalWidget(); }, 20000)) << "the dialog to go";
  EXPECT_FALSE(box && box->Answered) << "the question's box opened";
  EXPECT_EQ(told, std::vector<std::string>{"\r\nA flash is running: \"The is no selection available, search whole "
                                           "text?\" was answered No; try again when it has ended."});
  EXPECT_FALSE(editor.hasSelectedText()) << editor.selectedText().toStdString();
}
