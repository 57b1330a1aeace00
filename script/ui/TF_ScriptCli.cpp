/*
 * Runs a script from the command line: parses the options, compiles and writes the image, then,
 * unless only compiling, runs the script under a QApplication. Message boxes are answered from
 * --answer, by the user, or without a user, and each answer is printed. After the run's main
 * function returns, the --click controls are pressed in order, and the program then serves events
 * until the form closes or the --stop-after-ms timer stops the run. Form deletions scheduled with
 * deleteLater are flushed before the exit code is formed.
 */
#include "TF_ScriptCli.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Environment.h"
#include "TF_Script.h"
#include "WideString.h"
#include "uXulUIProcessor.h"

namespace {

// Clicks the form's control Name as a user would; false when there is none to click.
bool ClickControl(TScrVelkorBubble& bubble, const std::string& name) {
  TXulForm* form = bubble.Form();
  QWidget* w = form ? FindComponentByName(form, name) : nullptr;
  // qobject_cast of a null widget yields null, so a missing form or name falls through to false.
  if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    if (!button->isEnabled()) return false;
    button->click();
    return true;
  }
  if (auto* label = qobject_cast<TXulLabel*>(w)) {
    if (!label->isEnabled()) return false;
    // Labels have no click() of their own, so their signal is raised directly.
    emit label->clicked();
    return true;
  }
  return false;
}

// Serves the program's events until the bubble's run is over: its form closed or the
// run stopped.
void WaitWhileRunning(TScrVelkorBubble& bubble) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (!bubble.IsRunning()) loop.quit();
  });
  poll.start(20);
  // Checked before exec so that a run already over does not leave the loop waiting for a quit that
  // never comes.
  if (bubble.IsRunning()) loop.exec();
}

}  // namespace

int TfScriptFormsRun(int argc, char** argv) {
  TTfScriptOptions o;
  if (!ParseTfScriptArgs(argc, argv, o)) return TfScriptUsage();

  // A run needs the platform of the windows (forms, message boxes); without a display
  // it runs offscreen.
  std::unique_ptr<QApplication> app;
  int qtArgc = 1;
  // Only the program name reaches Qt, so that tfscript's own arguments are not read as Qt options.
  char* qtArgv[] = {argv[0], nullptr};
  if (!o.compileOnly) {
    // Offscreen is chosen only when no platform and neither an X nor a Wayland display is set.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
      SetEnvValue("QT_QPA_PLATFORM", "offscreen");
    app = std::make_unique<QApplication>(qtArgc, qtArgv);
  }

  TScrVelkorBubble bubble(&TfScriptLogSink());
  if (!FillScriptHost(bubble, o)) return kTfScriptUsage;
  if (bubble.Compile() != S_OK) return kTfScriptNotCompiled;
  if (!WriteTfScriptImage(bubble, o)) return kTfScriptUsage;
  if (o.compileOnly) return kTfScriptOk;

  const QString platform = QGuiApplication::platformName();
  // These platforms have no screen to show a dialog on, so a box there could not be answered.
  const bool canAsk = platform != "offscreen" && platform != "minimal";
  bubble.OnMessageBox = [&](const std::string& text, const std::string& caption, int32_t flags) {
    int32_t id;
    if (o.answer) {
      id = ScriptBoxAnswerFor(flags, *o.answer);
    } else if (canAsk) {
      id = ScriptMessageBox(text, caption, flags);
    } else {
      id = UnansweredScriptBox(caption, flags);
    }
    TfScriptOut(ScriptBoxLine(caption, text, id));
    return id;
  };

  bool stopped = false;
  QTimer stop;
  stop.setSingleShot(true);
  // A timer firing after the run is over does nothing, so stopped only reports a run that this
  // timer actually cut short.
  QObject::connect(&stop, &QTimer::timeout, [&] {
    if (!bubble.IsRunning()) return;
    stopped = true;
    bubble.RequestStop();
  });
  // A negative value means no time limit.
  if (o.stopAfterMs >= 0) stop.start(static_cast<int>(o.stopAfterMs));

  const HRESULT hr = bubble.Execute();
  bool clickFailed = false;
  for (const std::string& name : o.clicks) {
    // Lets the form's pending close happen first, so that a form closed by main is reported as
    // missing instead of being clicked.
    QCoreApplication::processEvents();  // what main's end left for the form (its close)
    if (stopped) break;
    if (!bubble.Form()) {
      std::fprintf(stderr, "tfscript: --click %s: the script has no form open\n", name.c_str());
      clickFailed = true;
      break;
    }
    if (!ClickControl(bubble, name)) {
      std::fprintf(stderr, "tfscript: --click %s: the form has no control of that name that can be clicked\n",
                   name.c_str());
      clickFailed = true;
      break;
    }
  }
  if (clickFailed) {
    // Ends the run, which would otherwise wait on its open form.
    bubble.RequestStop();
    return kTfScriptUsage;
  }
  // Without a user, an answer timer or the script, the wait below would never end, so the user is
  // told why.
  if (bubble.IsRunning() && !canAsk && o.stopAfterMs < 0)
    std::fprintf(stderr,
                 "tfscript: the script's form is open offscreen: only the script itself can close it "
                 "(or --stop-after-ms)\n");
  WaitWhileRunning(bubble);
  stop.stop();
  // No event loop runs after this, so the form's deleteLater would otherwise never destroy it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return ScriptRunExitCode(hr, bubble.LastRun(), stopped);
}
