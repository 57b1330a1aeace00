/*
 * Tests of the application object. An exception that escapes an event handler or a timer slot is
 * shown once as an error, captured by TMessageAnswers, and appended to the report file, and the
 * loop keeps delivering events. A modal question joins the stay-on-top layer only when such a
 * window is up, and Return presses a question's default button. The exception tests run in a
 * temporary current folder, because the report file goes there.
 */
#include "TF_Application.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <filesystem>
#include <stdexcept>

#include "TF_Application_testutil.h"
#include "TF_Dialogs.h"

namespace {

class TThrower : public QObject {
 public:
  bool event(QEvent* e) override {
    // The two event types throw two kinds of value: a std::exception with a message, and an int,
    // which has no what().
    if (e->type() == QEvent::User) throw std::runtime_error("port vanished");
    if (e->type() == QEvent::User + 1) throw 42;
    return QObject::event(e);
  }
};

// Runs the test in a temporary current folder, where the report file goes.
class ExceptionHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oldCwd = std::filesystem::current_path();
    // SetUp moves into the temporary folder and TearDown moves back, so each test starts without a
    // report file.
    std::filesystem::current_path(m_dir.Path());
  }
  void TearDown() override { std::filesystem::current_path(m_oldCwd); }
  TTempDir m_dir;
  std::filesystem::path m_oldCwd;
};

}  // namespace

TEST_F(ExceptionHandler, EscapedExceptionIsShownAndReportedAndTheLoopGoesOn) {
  auto* app = static_cast<TApplication*>(QCoreApplication::instance());
  TMessageAnswers answers;
  TThrower thrower;
  thrower.setObjectName("thrower");
  QEvent e(QEvent::User);
  // sendEvent returns false because notify's guard answers false for a delivery that threw.
  EXPECT_FALSE(QCoreApplication::sendEvent(&thrower, &e));

  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].Type, mtError);
  EXPECT_NE(answers.Asked()[0].Text.find("port vanished"), std::string::npos);
  EXPECT_NE(answers.Asked()[0].Text.find("std::runtime_error"), std::string::npos);

  const std::string report = ReadFile(TApplication::ExceptionLogName);
  EXPECT_NE(report.find("Exception class: std::runtime_error"), std::string::npos) << report;
  EXPECT_NE(report.find("Message: port vanished"), std::string::npos);
  EXPECT_NE(report.find("\"thrower\""), std::string::npos) << "names where it escaped";

  // A second failure, of a type that is no std::exception, is appended, and events
  // still flow afterwards.
  QEvent e2(static_cast<QEvent::Type>(QEvent::User + 1));
  QCoreApplication::sendEvent(&thrower, &e2);
  const std::string both = ReadFile(TApplication::ExceptionLogName);
  EXPECT_NE(both.find("Exception class: int"), std::string::npos) << both;
  // The first report sits at offset 0 of the file read after the second failure, so the second
  // block was appended and did not replace it.
  EXPECT_EQ(both.find(report), 0u) << "the first report is kept";
  bool fired = false;
  QTimer::singleShot(0, [&] { fired = true; });
  EXPECT_TRUE(WaitFor([&] { return fired; })) << "the timer after the exceptions";
  // The count is at least 2, not exactly 2, because it belongs to the one application object and
  // goes on across tests.
  EXPECT_GE(app->ExceptionCount(), 2);
}

TEST_F(ExceptionHandler, ExceptionFromATimerSlotDoesNotEndTheLoop) {
  TMessageAnswers answers;
  bool after = false;
  // The throw happens inside the loop that WaitFor runs, and the later timer fires only if that
  // loop kept going.
  QTimer::singleShot(0, [] { throw std::logic_error("slot failed"); });
  QTimer::singleShot(5, [&] { after = true; });
  EXPECT_TRUE(WaitFor([&] { return after; })) << "the timer after the throwing slot";
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_NE(ReadFile(TApplication::ExceptionLogName).find("slot failed"), std::string::npos);
}

TEST(ModalWindows, AQuestionJoinsTheLayerOfAWindowThatStaysOnTop) {
  struct Case {
    const char* what;
    Qt::WindowFlags flags;
    bool lifted;
  } cases[] = {{"a window on top", Qt::Window | Qt::WindowStaysOnTopHint, true},
               {"a plain window", Qt::Window, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget other(nullptr, c.flags);
    other.show();
    bool seen = false, lifted = false;
    TModalWatch watch([&](QWidget* modal) {
      seen = true;
      // The flag is read before the close, which ends MessageDlg.
      lifted = modal->windowHandle() && (modal->windowHandle()->flags() & Qt::WindowStaysOnTopHint);
      modal->close();
    });
    MessageDlg(nullptr, "Save changes?", mtConfirmation, mbYesNo);
    EXPECT_TRUE(seen) << "the question was shown";
    EXPECT_EQ(lifted, c.lifted);
  }
}

TEST(ModalWindows, ReturnInAQuestionPressesItsDefaultButton) {
  struct Case {
    unsigned buttons, defaultButton;
    int result;
  } cases[] = {{mbYesNo, 0, mrYes}, {mbYesNo, mbNo, mrNo}, {mbYesNoCancel, mbCancel, mrCancel}, {mbOK, 0, mrOk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultButton);
    bool seen = false;
    TModalWatch watch([&](QWidget* modal) {
      seen = true;
      // Return is sent to the question from the watch, and MessageDlg must then return the result
      // of the default button.
      QTest::keyClick(modal, Qt::Key_Return);
    });
    EXPECT_EQ(MessageDlg(nullptr, "Overwrite it?", mtConfirmation, c.buttons, {}, c.defaultButton), c.result);
    EXPECT_TRUE(seen) << "the question was shown";
  }
}
