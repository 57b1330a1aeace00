/*
 * Test helpers that drive a main window: they show it and wait for its start-up sequence, resize
 * it and wait for the window system, check whether a status panel draws its whole text or a cut
 * one with the whole text as its tooltip, and type and run a script. Each waiting helper reports
 * its own failure through ADD_FAILURE and returns false, so a caller only has to stop. The status
 * checks return an AssertionResult whose failure message describes the panel. They force both
 * layouts first, so the panel's room matches the window's present size.
 */
#include "TF_FormMain_testutil.h"

#include <gtest/gtest.h>

#include <Qsci/qsciscintilla.h>

#include <QFontMetrics>
#include <QLayout>
#include <QStatusBar>
#include <QTabBar>
#include <QTest>

#include "TF_Application_testutil.h"
#include "TF_FormAbout.h"
#include "TF_FormMain.h"
#include "TF_ScriptWait_testutil.h"
#include "TF_StatusPanel.h"

bool ShowAndStart(TFormMain& form) {
  // The history opens from the start timer with exec(), some time after show(): the
  // watch stays until the sequence has returned, however late the dialog comes.
  TModalWatch history([](QWidget* m) {
    if (auto* about = qobject_cast<TFormAbout*>(m)) about->accept();
  });
  form.show();
  // StartUpDone is polled while events are processed, so the start timer and the dialog it opens
  // run inside this wait.
  if (QTest::qWaitFor([&] { return form.StartUpDone(); }, kStartUpMs)) return true;
  ADD_FAILURE() << "the start timer's sequence (version history, first view) did not return within " << kStartUpMs
                << " ms";
  return false;
}

bool ResizeShown(TFormMain& form, int width, int height) {
  form.resize(width, height);
  // The window system applies a resize later, so the size is compared until it matches, for
  // example 1024 x 768, for up to 10 s.
  if (QTest::qWaitFor([&] { return form.size() == QSize(width, height); }, 10000)) return true;
  ADD_FAILURE() << "the window did not take the size " << width << " x " << height << " within 10 s";
  return false;
}

namespace {

// The panel after the window's layout and then the bar's have placed it.
TStatusPanel& LaidOutPanel(TFormMain& form, int index) {
  // The window's layout runs before the status bar's: the outer one gives the bar its width, and
  // the bar's own layout then places the panels, so contentsRect is current without waiting for a
  // paint.
  for (QLayout* l : {form.layout(), form.statusBar()->layout()}) {
    l->invalidate();
    l->activate();
  }
  return *Child<TStatusPanel>(form, index == 0 ? "StatusPanel0" : "StatusPanel1");
}

std::string Described(const TStatusPanel& panel) {
  // The width the text needs in the panel's own font stands beside the room inside the frame, so a
  // failure shows how far it missed.
  const int need = QFontMetrics(panel.font()).horizontalAdvance(panel.text());
  return "\"" + panel.text().toStdString() + "\" needs " + std::to_string(need) + " px; the panel has " +
         std::to_string(panel.contentsRect().width()) + " px inside its frame, draws \"" +
         panel.ShownText().toStdString() + "\" and offers the tooltip \"" + panel.toolTip().toStdString() + "\"";
}

}  // namespace

::testing::AssertionResult DrawsWholeStatus(TFormMain& form, int index) {
  const TStatusPanel& panel = LaidOutPanel(form, index);
  const QFontMetrics metrics(panel.font());
  // The text fits only when its advance is within the room and elidedText at that width returns it
  // unchanged. For example, text needing 120 px in a 100 px room fails the first test.
  const bool fits = metrics.horizontalAdvance(panel.text()) <= panel.contentsRect().width() &&
                    metrics.elidedText(panel.text(), Qt::ElideRight, panel.contentsRect().width()) == panel.text();
  // A hidden window's panels hear of their size only when shown: no tip to look at yet.
  const bool noTip = panel.toolTip().isEmpty() || !panel.isVisible();
  if (fits && panel.ShownText() == panel.text() && noTip) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Described(panel);
}

::testing::AssertionResult DrawsStatusCutWithTip(TFormMain& form, int index) {
  const TStatusPanel& panel = LaidOutPanel(form, index);
  const QString shown = panel.ShownText();
  // A proper cut differs from the full text, ends with the ellipsis, is a prefix of the full text
  // once the ellipsis is chopped off, and itself fits the room.
  const bool cut = shown != panel.text() && shown.endsWith(QChar(0x2026)) &&
                   panel.text().startsWith(shown.chopped(1)) &&
                   QFontMetrics(panel.font()).horizontalAdvance(shown) <= panel.contentsRect().width();
  // The tooltip must hold exactly the whole text, not the cut one.
  if (cut && panel.toolTip() == panel.text()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Described(panel);
}

bool RunScriptWithForm(TFormMain& form, const char* script, const char* markup) {
  // The script view has to be shown before its editor and tab bar are looked up.
  if (!form.Execute(acScrVelkor)) {
    ADD_FAILURE() << "the script view did not show";
    return false;
  }
  auto* editor = Child<QsciScintilla>(form, "ScriptEditor");
  auto* tabs = Child<QTabBar>(form, "AdvTabSetVelkor");
  // The same editor is written after each switch of tab, so it holds the text of the current tab:
  // tab 0 takes the script and tab 1 the markup. Tab 0 is selected again before the run starts.
  tabs->setCurrentIndex(0);
  editor->setText(script);
  tabs->setCurrentIndex(1);
  editor->setText(markup);
  tabs->setCurrentIndex(0);
  if (!form.Execute(acScrExec)) {
    ADD_FAILURE() << "the script did not start";
    return false;
  }
  // ScriptForm turns non-null once the run has opened its form.
  if (WaitFor([] { return ScriptForm() != nullptr; })) return true;
  ADD_FAILURE() << "waited in vain for the script's form";
  return false;
}
