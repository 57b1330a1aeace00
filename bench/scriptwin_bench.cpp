// How fast a running script stops on the real main window with the real runtime module:
// from the user's request (the stop action, closing the script's form, closing the
// window) to the moment the run has ended, for endless scripts; how a script that
// prints 100,000 lines runs in the window against tfscript running it alone; and a
// script's one line of 16 MiB against the same text in 4,096 lines. Prints
// figures against the 200 ms target and the goal of twice tfscript's time; not a test.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>
#include <Qsci/qsciscintilla.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LuaYardstick.h"
#include "TF_Application.h"
#include "TF_Dialogs.h"
#include "TF_FormMain.h"
#include "TF_ScriptWait_testutil.h"
#include "TF_StatusLog.h"
#include "uXulUIProcessor.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool Pump(const std::function<bool()>& cond, int timeoutMs = 30000) {
  const auto t0 = Clock::now();
  while (!cond()) {
    if (MsBetween(t0, Clock::now()) > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}


const char* kEventScript =
    "uses ScrStandard;\n"
    "function main():integer;\n"
    "begin\n"
    "  result := 0;\n"
    "end;\n"
    "function OnSpin(Name):integer;\n"
    "begin\n"
    "  Status('Spinning'#13#10);\n"
    "  i := 0;\n"
    "  while (1) do begin i := i + 1; end;\n"
    "  result := 0;\n"
    "end;\n";

const char* kForm =
    "<window id=\"BenchForm\" title=\"Bench\"><vbox><button id=\"Spin\" label=\"Spin\" onclick=\"OnSpin\"/>"
    "</vbox></window>";

class TWindow {
 public:
  explicit TWindow(const std::string& driverDir) {
    TFormMainOptions options;
    options.DriverModuleDir = driverDir;
    form = std::make_unique<TFormMain>(std::move(options));
    form->show();
    Pump([&] { return form->StartUpDone(); });
    form->Execute(acScrVelkor);
  }
  void SetTexts(const char* script, const char* markup) {
    auto* tabs = form->findChild<QTabBar*>("AdvTabSetVelkor");
    auto* editor = form->findChild<QsciScintilla*>("ScriptEditor");
    tabs->setCurrentIndex(0);
    editor->setText(script);
    tabs->setCurrentIndex(1);
    editor->setText(markup);
    tabs->setCurrentIndex(0);
  }
  // Counts "Spinning" lines of the status log; a trial waits for one more.
  size_t Spins() const {
    size_t n = 0;
    for (const TLogRun& r : form->findChild<TStatusLog*>("memoStatus")->Runs())
      for (size_t at = r.Text.find("Spinning"); at != std::string::npos; at = r.Text.find("Spinning", at + 1)) ++n;
    return n;
  }
  std::unique_ptr<TFormMain> form;
};

// The wall time of a run of Argv that ends with 0, its output discarded; negative when
// it failed.
double ProcessWallMs(const std::vector<std::string>& argv) {
  rusage ru{};
  double seconds = 0;
  return RunDiscarded(argv, ru, seconds, true) ? seconds * 1000 : -1;
}

struct TFigures {
  std::vector<double> ms;
  void Add(double v) { ms.push_back(v); }
  void Print(const char* what) {
    if (ms.empty()) {
      std::printf("  %-34s no figures (the run did not stop)\n", what);
      return;
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2], worst = ms.back();
    std::printf("  %-34s median %6.1f ms, worst %6.1f ms of %zu: %s the 200 ms target\n", what, median, worst,
                ms.size(), worst <= 200 ? "within" : "OVER");
  }
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("scriptwin_bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "drivers");
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  TApplication app(argc, argv);
  // The start's version history and any other dialog are dismissed; the window's
  // questions are answered: stop the script, do not save it.
  QTimer dismiss;
  QObject::connect(&dismiss, &QTimer::timeout, [] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
  });
  dismiss.start(5);
  SetMessageHook([](const TMessageRequest& r) {
    return r.Text.find("A script is running") != std::string::npos ? static_cast<int>(mrYes) : static_cast<int>(mrNo);
  });

  const int kRounds = 10;
  TFigures byStop, byFormMain, byFormEvent, byWindow, windowGone;
  {
    TWindow w((root / "drivers").string());

    w.SetTexts(kEndlessScript, "");
    for (int i = 0; i < kRounds; ++i) {
      const size_t spins = w.Spins();
      Clock::time_point asked{};
      When([&] { return w.Spins() > spins; }, [&] {
        asked = Clock::now();
        w.form->Execute(acScrStop);
      });
      w.form->Execute(acScrExec);
      if (asked != Clock::time_point{}) byStop.Add(MsBetween(asked, Clock::now()));
    }

    w.SetTexts(kEndlessScript, kForm);
    for (int i = 0; i < kRounds; ++i) {
      const size_t spins = w.Spins();
      Clock::time_point asked{};
      When([&] { return w.Spins() > spins && ScriptForm(); }, [&] {
        asked = Clock::now();
        ScriptForm()->close();
      });
      w.form->Execute(acScrExec);
      if (asked != Clock::time_point{}) byFormMain.Add(MsBetween(asked, Clock::now()));
      Pump([] { return ScriptForm() == nullptr; });
    }

    w.SetTexts(kEventScript, kForm);
    for (int i = 0; i < kRounds; ++i) {
      w.form->Execute(acScrExec);
      TXulForm* f = ScriptForm();
      if (!f) break;
      const size_t spins = w.Spins();
      Clock::time_point asked{};
      When([&] { return w.Spins() > spins; }, [&] {
        asked = Clock::now();
        ScriptForm()->close();
      });
      f->findChild<QPushButton*>("Spin")->click();  // returns when the event's call has ended
      if (asked != Clock::time_point{}) byFormEvent.Add(MsBetween(asked, Clock::now()));
      Pump([] { return ScriptForm() == nullptr; });
    }
  }

  for (int i = 0; i < kRounds / 2; ++i) {
    TWindow w((root / "drivers").string());
    w.SetTexts(kEndlessScript, "");
    const size_t spins = w.Spins();
    Clock::time_point asked{};
    When([&] { return w.Spins() > spins; }, [&] {
      asked = Clock::now();
      w.form->close();
    });
    w.form->Execute(acScrExec);
    if (asked == Clock::time_point{}) continue;
    byWindow.Add(MsBetween(asked, Clock::now()));
    if (Pump([&] { return !w.form->isVisible(); })) windowGone.Add(MsBetween(asked, Clock::now()));
  }

  // Status text from the module through the pipe into the window's status log, against
  // tfscript running the same script with its output discarded.
  double logMs = 1e9, quietMs = 1e9, directMs = 0, toolMs = 1e9, worstGapMs = 0;
  const int kLines = 100000;
  bool allLines = true;
  auto loop = [&](bool status) {
    return std::string("uses ScrStandard;\nfunction main():integer;\nbegin\n  i := 0;\n  while (i < ") +
           std::to_string(kLines) + ") do begin\n" +
           (status ? "    Status('tick ' + i + #13#10);\n" : "    s := 'tick ' + i;\n") +
           "    i := i + 1;\n  end;\n  result := 0;\nend;\n";
  };
  // One line of 16 MiB from a script ('x' doubled 24 times), against the same text in
  // 4,096 lines, and against tfscript printing the line.
  auto script = [](const std::string& body) {
    return "uses ScrStandard;\nfunction main():integer;\nbegin\n" + body + "  result := 0;\nend;\n";
  };
  auto doubled = [](int times) {
    return "  i := 0;\n  while (i < " + std::to_string(times) + ") do begin s := s + s; i := i + 1; end;\n";
  };
  const std::string longLine = script("  s := 'x';\n" + doubled(24) + "  Status(s);\n");
  const std::string manyLines = script("  s := 'x';\n" + doubled(12) + "  s := s + #13#10;\n" + doubled(12) + "  Status(s);\n");
  double longMs = 0, longGapMs = 0, manyMs = 0, manyGapMs = 0, longToolMs = -1;
  size_t longShown = 0;
  {
    TWindow w((root / "drivers").string());
    auto* log = w.form->findChild<TStatusLog*>("memoStatus");
    double lastGapMs = 0;
    auto timed = [&](const std::string& script) {
      w.SetTexts(script.c_str(), "");
      w.form->Execute(acEditClearMemo);
      // How long the window's own thread went without handling its events.
      QElapsedTimer sinceTick;
      sinceTick.start();
      double gap = 0;
      QTimer tick;
      QObject::connect(&tick, &QTimer::timeout, [&] {
        gap = std::max(gap, static_cast<double>(sinceTick.restart()));
      });
      tick.start(5);
      const auto t0 = Clock::now();
      w.form->Execute(acScrExec);
      QApplication::processEvents();  // the log's last batch
      const double ms = MsBetween(t0, Clock::now());
      tick.stop();
      lastGapMs = gap;
      if (script.find("Status('tick") != std::string::npos) {
        worstGapMs = std::max(worstGapMs, gap);
        if (log->LineCount() < kLines) allLines = false;
      }
      return ms;
    };
    for (int round = 0; round < 3; ++round) {
      quietMs = std::min(quietMs, timed(loop(false)));
      logMs = std::min(logMs, timed(loop(true)));
    }
    longMs = timed(longLine);
    longGapMs = lastGapMs;
    for (int i = 0; i < log->LineCount(); ++i) longShown = std::max(longShown, log->LineText(i).size());
    manyMs = timed(manyLines);
    manyGapMs = lastGapMs;
    // The log by itself, written on the user-interface thread as the bubble does.
    w.form->Execute(acEditClearMemo);
    const auto t0 = Clock::now();
    for (int i = 0; i < kLines; ++i) {
      w.form->AddStatusText("tick " + std::to_string(i) + "\r\n", 0x808080);
      if (i % 2000 == 0) QApplication::processEvents();
    }
    QApplication::processEvents();
    directMs = MsBetween(t0, Clock::now());
  }
  const std::string scriptFile = (root / "ticks.pas").string();
  if (FILE* f = std::fopen(scriptFile.c_str(), "w")) {
    const std::string text = loop(true);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const std::string longFile = (root / "longline.pas").string();
  if (FILE* f = std::fopen(longFile.c_str(), "w")) {
    std::fwrite(longLine.data(), 1, longLine.size(), f);
    std::fclose(f);
    longToolMs = ProcessWallMs({std::string(TF_BIN_DIR) + "/tfscript", longFile});
  }
  for (int round = 0; round < 3; ++round) {
    const double ms = ProcessWallMs({std::string(TF_BIN_DIR) + "/tfscript", scriptFile});
    if (ms < 0) {
      toolMs = -1;
      break;
    }
    toolMs = std::min(toolMs, ms);
  }

  std::printf("stop latency of an endless script, request to the run's end (real window, real ijl.so):\n");
  byStop.Print("stop action, endless main");
  byFormMain.Print("form closed, endless main");
  byFormEvent.Print("form closed, endless event");
  byWindow.Print("window closed, endless main");
  windowGone.Print("  ... and the window gone");
  std::printf("a script printing %d lines, wall time, least of 3 (the same loop without text %.0f ms):\n", kLines,
              quietMs);
  std::printf("  in the window %.0f ms (%.0f lines/s%s), the window's events at most %.0f ms apart\n", logMs,
              kLines / (logMs / 1000.0), allLines ? "" : ", LINES MISSING", worstGapMs);
  if (toolMs > 0)
    std::printf("  tfscript alone %.0f ms; window / tfscript: %.2f, %s the goal of 2\n", toolMs, logMs / toolMs,
                logMs / toolMs <= 2 ? "within" : "OVER");
  else
    std::printf("  tfscript could not be run\n");
  std::printf("  the same lines written straight into the log: %.0f ms; through the pipe / straight: %.2f\n",
              directMs, logMs / directMs);
  std::printf("a script's one line of 16 MiB: in the window %.0f ms, the window's events at most %.0f ms apart,\n"
              "  its longest line shown as %zu bytes; the same text in 4,096 lines %.0f ms (at most %.0f ms apart);\n"
              "  tfscript printing the line %.0f ms\n",
              longMs, longGapMs, longShown, manyMs, manyGapMs, longToolMs);
  SetMessageHook(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
