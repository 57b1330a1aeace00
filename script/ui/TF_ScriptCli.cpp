#include "TF_ScriptCli.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "FileUtil.h"
#include "TF_Script.h"
#include "WideString.h"
#include "uKLTString.h"
#include "uScriptBubble.h"
#include "uXulUIProcessor.h"

int32_t ScriptBoxAnswerFor(int32_t flags, TScriptBoxAnswer answer) {
  // The buttons as the program's box shows them.
  switch (flags & 0xF) {
    case MB_OKCANCEL: return answer == TScriptBoxAnswer::Yes ? IDOK : IDCANCEL;
    case 3:  // MB_YESNOCANCEL
      return answer == TScriptBoxAnswer::Yes ? IDYES : answer == TScriptBoxAnswer::No ? IDNO : IDCANCEL;
    case MB_YESNO: return answer == TScriptBoxAnswer::Yes ? IDYES : IDNO;
    default: return IDOK;
  }
}

std::string ScriptBoxAnswerName(int32_t id) {
  switch (id) {
    case IDOK: return "IDOK";
    case IDCANCEL: return "IDCANCEL";
    case IDYES: return "IDYES";
    case IDNO: return "IDNO";
    default: return std::to_string(id);
  }
}

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 32 || c == 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

std::string ScriptLogLine(std::string_view text, int32_t colour) {
  char head[16];
  std::snprintf(head, sizeof head, "LOG %06X ", static_cast<unsigned>(colour) & 0xFFFFFFu);
  return head + EscapeLogText(text) + "\n";
}

std::string ScriptBoxLine(std::string_view caption, std::string_view text, int32_t answer) {
  return "BOX " + EscapeLogText(caption) + ": " + EscapeLogText(text) + " -> " + ScriptBoxAnswerName(answer) + "\n";
}

int ScriptRunExitCode(int32_t executeResult, const TScrRunOutcome& outcome, bool stopped) {
  if (stopped || executeResult != S_OK || !outcome.Called || outcome.Failed()) return kTfScriptRunFailed;
  return kTfScriptOk;
}

// ---------------------------------------------------------------------------------------

namespace {

void Out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);  // a long run shows its lines as they come
}

// The status log of the program, on standard output.
class TStdoutSink final : public TComObjectNoRef<IProjectSink> {
 public:
  void Notify(int32_t) override {}
  void AddText(BSTR text, int32_t colour) override { Out(ScriptLogLine(BstrToUtf8(text), colour)); }
  void Idle() override {}
};

struct TOptions {
  bool compileOnly = false;
  std::string image, markup, save, script;
  std::optional<TScriptBoxAnswer> answer;
  int64_t stopAfterMs = -1;
  std::vector<std::string> clicks;
};

int Usage() {
  std::fprintf(stderr,
               "usage: tfscript [--compile-only] [--image FILE] [--markup FILE] [--answer yes|no]\n"
               "                [--stop-after-ms N] [--save FILE] [--click NAME]... SCRIPT\n"
               "  SCRIPT             a script source file or a \".psb\" script bubble\n"
               "  --compile-only     compile only, run nothing\n"
               "  --image FILE       write the compiled image to FILE\n"
               "  --markup FILE      the script's form markup (UTF-8), in place of the bubble's\n"
               "  --save FILE        save script and markup as the bubble FILE before running\n"
               "  --answer yes|no    answer the script's message boxes so (default: ask the user;\n"
               "                     without a display: as if the box was cancelled)\n"
               "  --stop-after-ms N  stop the script N ms after it started\n"
               "  --click NAME       once main has returned, click the form's control NAME\n"
               "                     (a button, check box or label); repeatable, in order\n"
               "exit: 0 ran (or compiled) without error, 1 did not compile, 2 usage or file error,\n"
               "      3 run-time error, refused by the runtime module, or stopped\n");
  return kTfScriptUsage;
}

bool ParseArgs(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& to) {
      if (++i >= argc) return false;
      to = argv[i];
      return true;
    };
    std::string v;
    if (a == "--compile-only") {
      o.compileOnly = true;
    } else if (a == "--image") {
      if (!value(o.image)) return false;
    } else if (a == "--markup") {
      if (!value(o.markup)) return false;
    } else if (a == "--save") {
      if (!value(o.save)) return false;
    } else if (a == "--answer") {
      if (!value(v)) return false;
      if (v == "yes")
        o.answer = TScriptBoxAnswer::Yes;
      else if (v == "no")
        o.answer = TScriptBoxAnswer::No;
      else
        return false;
    } else if (a == "--stop-after-ms") {
      if (!value(v) || v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return false;
      o.stopAfterMs = std::stoll(v);
    } else if (a == "--click") {
      if (!value(v) || v.empty()) return false;
      o.clicks.push_back(v);
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return false;
    } else if (o.script.empty()) {
      o.script = a;
    } else {
      return false;
    }
  }
  return !o.script.empty() && o.script != "-";
}

// Tail in lower case.
bool EndsWithNoCase(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = s[s.size() - tail.size() + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != tail[i]) return false;
  }
  return true;
}

std::string HresultText(HRESULT hr) { return FormatEx("0x%0.8x", static_cast<int32_t>(hr)); }

// Script, markup and the save into the bubble; false after the message on stderr.
bool FillBubble(TScrVelkorBubble& bubble, const TOptions& o) {
  std::string data;
  std::error_code ec;
  if (!ReadRegularFile(o.script, static_cast<int64_t>(kBubbleMaxBody), data, &ec)) {
    std::fprintf(stderr, "tfscript: cannot read %s: %s\n", o.script.c_str(), ec.message().c_str());
    return false;
  }
  if (EndsWithNoCase(o.script, ".psb") || data.compare(0, 4, std::string(kBubbleMagic, 4)) == 0) {
    const HRESULT hr = bubble.LoadFromFile(o.script);
    if (hr != S_OK) {
      std::fprintf(stderr, "tfscript: %s is no script bubble that can be loaded (%s)\n", o.script.c_str(),
                   HresultText(hr).c_str());
      return false;
    }
  } else {
    bubble.SetScriptText(Utf8ToUtf16(data));  // lossless for any bytes
  }
  if (!o.markup.empty()) {
    std::string markup;
    if (!ReadRegularFile(o.markup, static_cast<int64_t>(kBubbleMaxBody / 2), markup, &ec)) {
      std::fprintf(stderr, "tfscript: cannot read %s: %s\n", o.markup.c_str(), ec.message().c_str());
      return false;
    }
    bubble.SetUiText(Utf8ToUtf16(markup));
  }
  if (!o.save.empty()) {
    const HRESULT hr = bubble.SaveToFile(o.save);
    if (hr != S_OK) {
      std::fprintf(stderr, "tfscript: cannot save %s (%s)\n", o.save.c_str(), HresultText(hr).c_str());
      return false;
    }
  }
  return true;
}

// Clicks the form's control Name as a user would; false when there is none to click.
bool ClickControl(TScrVelkorBubble& bubble, const std::string& name) {
  TXulForm* form = bubble.Form();
  QWidget* w = form ? FindComponentByName(form, name) : nullptr;
  if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    if (!button->isEnabled()) return false;
    button->click();
    return true;
  }
  if (auto* label = qobject_cast<TXulLabel*>(w)) {
    if (!label->isEnabled()) return false;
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
  if (bubble.IsRunning()) loop.exec();
}

}  // namespace

int TfScriptMain(int argc, char** argv) {
  TOptions o;
  if (!ParseArgs(argc, argv, o)) return Usage();

  // A run needs the platform of the windows (forms, message boxes); without a display
  // it runs offscreen.
  std::unique_ptr<QApplication> app;
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  if (!o.compileOnly) {
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = std::make_unique<QApplication>(qtArgc, qtArgv);
  }

  TStdoutSink sink;
  TScrVelkorBubble bubble(&sink);
  if (!FillBubble(bubble, o)) return kTfScriptUsage;
  if (bubble.Compile() != S_OK) return kTfScriptNotCompiled;
  if (!o.image.empty()) {
    std::error_code ec;
    if (!WriteFileAtomic(o.image, bubble.Image().Bytes(), &ec)) {
      std::fprintf(stderr, "tfscript: cannot write %s: %s\n", o.image.c_str(), ec.message().c_str());
      return kTfScriptUsage;
    }
  }
  if (o.compileOnly) return kTfScriptOk;

  const QString platform = QGuiApplication::platformName();
  const bool canAsk = platform != "offscreen" && platform != "minimal";
  bubble.OnMessageBox = [&](const std::string& text, const std::string& caption, int32_t flags) {
    int32_t id;
    if (o.answer) {
      id = ScriptBoxAnswerFor(flags, *o.answer);
    } else if (canAsk) {
      id = ScriptMessageBox(text, caption, flags);
    } else {
      id = ScriptBoxAnswerFor(flags, TScriptBoxAnswer::Cancel);
      std::fprintf(stderr, "tfscript: no display to show the message box \"%s\": answered as cancelled (%s)\n",
                   caption.c_str(), ScriptBoxAnswerName(id).c_str());
    }
    Out(ScriptBoxLine(caption, text, id));
    return id;
  };

  bool stopped = false;
  QTimer stop;
  stop.setSingleShot(true);
  QObject::connect(&stop, &QTimer::timeout, [&] {
    if (!bubble.IsRunning()) return;
    stopped = true;
    bubble.RequestStop();
  });
  if (o.stopAfterMs >= 0) stop.start(static_cast<int>(o.stopAfterMs));

  const HRESULT hr = bubble.Execute();
  bool clickFailed = false;
  for (const std::string& name : o.clicks) {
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
    bubble.RequestStop();
    return kTfScriptUsage;
  }
  if (bubble.IsRunning() && !canAsk && o.stopAfterMs < 0)
    std::fprintf(stderr,
                 "tfscript: the script's form is open offscreen: only the script itself can close it "
                 "(or --stop-after-ms)\n");
  WaitWhileRunning(bubble);
  stop.stop();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return ScriptRunExitCode(hr, bubble.LastRun(), stopped);
}
