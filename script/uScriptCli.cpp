/*
 * Implements the tfscript command line. It parses the options and refuses to run when a written
 * file is the same as any other named file. When windows are needed it hands the whole command
 * line to a form layer loaded at run time; otherwise it compiles and runs the script headless. In
 * the headless run, log text and message boxes go to stdout as one "LOG" or "BOX" line each, and
 * the exit code tells usage or file errors, compile failure and run failure or stop apart. An
 * optional timer thread posts a stop request to the engine's waiter, and the main thread serves
 * that queue once Execute returns.
 */
#include "uScriptCli.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "DynLib.h"
#include "FileUtil.h"
#include "WideString.h"
#include "uKLT.h"
#include "uKLTString.h"
#include "uScriptBubble.h"
#include "uScriptHost.h"

// The low four bits of flags choose the button set. With flags 3 (yes/no/cancel), No gives IDNO.
// With yes/no, Cancel also gives IDNO, and OK/Cancel gives IDOK only for Yes. Any other set gives
// IDOK.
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

// Unknown ids print as their number.
std::string ScriptBoxAnswerName(int32_t id) {
  switch (id) {
    case IDOK: return "IDOK";
    case IDCANCEL: return "IDCANCEL";
    case IDYES: return "IDYES";
    case IDNO: return "IDNO";
    default: return std::to_string(id);
  }
}

// CR, LF and backslash become two-character escapes, and other control bytes and DEL become \xHH
// in uppercase. Bytes from 128 up pass unchanged, so UTF-8 text survives. Every LOG or BOX entry
// stays on one output line, and doubled backslashes keep the escapes unambiguous.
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
  // The colour is masked to its low 24 bits, so -1 prints as FFFFFF. "LOG " plus six digits, a
  // space and NUL take 12 bytes and fit the buffer.
  std::snprintf(head, sizeof head, "LOG %06X ", static_cast<unsigned>(colour) & 0xFFFFFFu);
  return head + EscapeLogText(text) + "\n";
}

std::string ScriptBoxLine(std::string_view caption, std::string_view text, int32_t answer) {
  return "BOX " + EscapeLogText(caption) + ": " + EscapeLogText(text) + " -> " + ScriptBoxAnswerName(answer) + "\n";
}

int ScriptRunExitCode(int32_t executeResult, const TScrRunOutcome& outcome, bool stopped) {
  // Being stopped, a failed Execute, main never called or a failed outcome all map to the one
  // run-failure code.
  if (stopped || executeResult != S_OK || !outcome.Called || outcome.Failed()) return kTfScriptRunFailed;
  return kTfScriptOk;
}

void TfScriptOut(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);  // a long run shows its lines as they come
}

int TfScriptUsage() {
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

// The value lambda advances i past the option's argument and fails when none is left. A lone "-"
// is taken as the script name but refused at the end, and a second positional argument is refused.
bool ParseTfScriptArgs(int argc, char** argv, TTfScriptOptions& o) {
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
      // Only 1 to 9 digits are accepted, so stoll cannot overflow and the value is below one
      // billion milliseconds.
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

// Every pair of non-empty names is checked when at least one of the two is written, so the script
// and --markup may be the same file. The first clash found is reported.
bool TfScriptFilesClash(const TTfScriptOptions& o) {
  struct TNamed {
    const char* what;
    const std::string& name;
    bool written;
  };
  const TNamed files[] = {{"the script", o.script, false},
                          {"--markup", o.markup, false},
                          {"--image", o.image, true},
                          {"--save", o.save, true}};
  for (size_t i = 0; i < std::size(files); ++i)
    for (size_t j = i + 1; j < std::size(files); ++j) {
      const TNamed &a = files[i], &b = files[j];
      if (a.name.empty() || b.name.empty() || !(a.written || b.written)) continue;
      if (!SameFile(a.name, b.name)) continue;
      std::fprintf(stderr, "tfscript: %s (%s) and %s (%s) are the same file: nothing is written\n", a.what,
                   a.name.c_str(), b.what, b.name.c_str());
      return true;
    }
  return false;
}

namespace {

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && SameTextAscii(s.substr(s.size() - tail.size()), tail);
}

// The HRESULT as "0x" followed by eight hex digits.
std::string HresultText(HRESULT hr) { return FormatEx("0x%0.8x", static_cast<int32_t>(hr)); }

}  // namespace

IProjectSink& TfScriptLogSink() {
  // The status log of the program, on standard output.
  class TStdoutSink final : public TComObjectNoRef<IProjectSink> {
   public:
    void Notify(int32_t) override {}
    void AddText(BSTR text, int32_t colour) override { TfScriptOut(ScriptLogLine(BstrToUtf8(text), colour)); }
    void Idle() override {}
  };
  static TStdoutSink sink;
  return sink;
}

bool FillScriptHost(TScriptHost& host, const TTfScriptOptions& o) {
  std::string data;
  std::error_code ec;
  // The read is capped at kBubbleMaxBody bytes. For a bubble the host then loads from the path, so
  // this read serves the size limit and the magic check.
  if (!ReadRegularFile(o.script, static_cast<int64_t>(kBubbleMaxBody), data, &ec)) {
    std::fprintf(stderr, "tfscript: cannot read %s: %s\n", o.script.c_str(), ec.message().c_str());
    return false;
  }
  // A file is a bubble when its name ends in ".psb" in any letter case, or when its first four
  // bytes are the magic.
  if (EndsWithNoCase(o.script, ".psb") || data.compare(0, 4, std::string(kBubbleMagic, 4)) == 0) {
    const HRESULT hr = host.LoadFromFile(o.script);
    if (hr != S_OK) {
      std::fprintf(stderr, "tfscript: %s is no script bubble that can be loaded (%s)\n", o.script.c_str(),
                   HresultText(hr).c_str());
      return false;
    }
  } else {
    host.SetScriptText(Utf8ToUtf16(data));  // lossless for any bytes
  }
  if (!o.markup.empty()) {
    std::string markup;
    if (!ReadRegularFile(o.markup, static_cast<int64_t>(kBubbleMaxBody / 2), markup, &ec)) {
      std::fprintf(stderr, "tfscript: cannot read %s: %s\n", o.markup.c_str(), ec.message().c_str());
      return false;
    }
    host.SetUiText(Utf8ToUtf16(markup));
  }
  // The save comes after any --markup override and before compiling, so the saved bubble holds the
  // script with the given markup even when compilation then fails.
  if (!o.save.empty()) {
    const HRESULT hr = host.SaveToFile(o.save);
    if (hr != S_OK) {
      std::fprintf(stderr, "tfscript: cannot save %s (%s)\n", o.save.c_str(), HresultText(hr).c_str());
      return false;
    }
  }
  return true;
}


// The text before ':' in QT_QPA_PLATFORM is the platform name. "offscreen" and "minimal" count as
// no display, and any other named platform counts as one. Without that variable, DISPLAY or
// WAYLAND_DISPLAY decides.
bool TfScriptHasDisplay() {
  // As the windows' platform would be chosen: the one named, else a display's, else none.
  if (const char* platform = std::getenv("QT_QPA_PLATFORM")) {
    const std::string name = std::string(platform).substr(0, std::string(platform).find(':'));
    return name != "offscreen" && name != "minimal";
  }
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

bool WriteTfScriptImage(const TScriptHost& host, const TTfScriptOptions& o) {
  if (o.image.empty()) return true;
  std::error_code ec;
  // Called only after a successful compile, so a script that fails to compile leaves the image
  // file untouched.
  if (WriteFileAtomic(o.image, host.Image().Bytes(), &ec)) return true;
  std::fprintf(stderr, "tfscript: cannot write %s: %s\n", o.image.c_str(), ec.message().c_str());
  return false;
}

int32_t UnansweredScriptBox(const std::string& caption, int32_t flags) {
  // Answered like Cancel: yes/no boxes get IDNO, and boxes with one OK button get IDOK.
  const int32_t id = ScriptBoxAnswerFor(flags, TScriptBoxAnswer::Cancel);
  std::fprintf(stderr, "tfscript: no display to show the message box \"%s\": answered as cancelled (%s)\n",
               caption.c_str(), ScriptBoxAnswerName(id).c_str());
  return id;
}

namespace {

// What the script and its markup are, read as the run will read them; empty when they
// cannot be read (the run then says why).
void PeekScript(const TTfScriptOptions& o, std::string& script, std::string& markup) {
  std::string data;
  // Reads the same files with the same limits as the run, but quietly, because the run reports any
  // read error itself.
  if (!ReadRegularFile(o.script, static_cast<int64_t>(kBubbleMaxBody), data)) return;
  if (EndsWithNoCase(o.script, ".psb") || data.compare(0, 4, std::string(kBubbleMagic, 4)) == 0) {
    TBubbleContent content;
    if (DecodeBubble(data, content) != TBubbleDecode::Ok) return;
    script = std::move(content.Script);
    markup = Utf16ToUtf8(content.Markup);
  } else {
    script = std::move(data);
  }
  // --markup replaces the bubble's markup; if it cannot be read, the markup counts as empty.
  if (!o.markup.empty() && !ReadRegularFile(o.markup, static_cast<int64_t>(kBubbleMaxBody / 2), markup)) markup.clear();
}

// Whether the run needs a window: a form (markup, clicks), or a message box that asks
// the user. Message boxes come from script libraries, which only a uses clause names.
bool NeedsWindows(const TTfScriptOptions& o) {
  if (o.compileOnly) return false;
  if (!o.clicks.empty()) return true;
  std::string script, markup;
  PeekScript(o, script, markup);
  if (!markup.empty()) return true;
  // With no clicks and no markup, a window is needed only for message boxes the user must answer:
  // no --answer, a display present, and "uses" anywhere in the text. It is a plain substring test,
  // so it also matches inside comments or strings.
  return !o.answer && TfScriptHasDisplay() && script.find("uses") != std::string::npos;
}

// The form layer's module runs the whole command line.
int RunWithWindows(int argc, char** argv) {
  // Kept loaded to the program's end: the windows' libraries are not made to be unloaded.
  auto* forms = new TDynLib;
  const std::string path = ExePath() + "tfscriptforms.so";
  if (!forms->Open(path)) {
    std::fprintf(stderr, "tfscript: the script needs windows, and the form layer %s cannot be loaded: %s\n",
                 path.c_str(), forms->Error().c_str());
    return kTfScriptUsage;
  }
  using TFormsMain = int (*)(int, char**);
  // The entry gets the original argc and argv and parses the options again itself.
  auto entry = reinterpret_cast<TFormsMain>(forms->Symbol("TfScriptFormsMain"));
  if (!entry) {
    std::fprintf(stderr, "tfscript: %s has no entry TfScriptFormsMain\n", path.c_str());
    return kTfScriptUsage;
  }
  return entry(argc, argv);
}

}  // namespace

int TfScriptMain(int argc, char** argv) {
  TTfScriptOptions o;
  if (!ParseTfScriptArgs(argc, argv, o)) return TfScriptUsage();
  if (TfScriptFilesClash(o)) return kTfScriptUsage;
  // Decided before any file is read for the headless path, so a windowed run does all of its
  // reading in the form layer.
  if (NeedsWindows(o)) return RunWithWindows(argc, argv);

  TScriptHost host(&TfScriptLogSink());
  if (!FillScriptHost(host, o)) return kTfScriptUsage;
  if (host.Compile() != S_OK) return kTfScriptNotCompiled;
  if (!WriteTfScriptImage(host, o)) return kTfScriptUsage;
  if (o.compileOnly) return kTfScriptOk;

  // Each box is answered from --answer, or as cancelled when none was given, and logged as a BOX
  // line before the id is returned to the script.
  host.OnMessageBox = [&](const std::string& text, const std::string& caption, int32_t flags) {
    const int32_t id = o.answer ? ScriptBoxAnswerFor(flags, *o.answer) : UnansweredScriptBox(caption, flags);
    TfScriptOut(ScriptBoxLine(caption, text, id));
    return id;
  };

  // The stop is handed to the waiting thread, which serves it at once.
  bool stopped = false;
  std::mutex lock;
  std::condition_variable wake;
  bool over = false;
  std::thread timer;
  // The timer waits up to N ms. The predicate returns early once over is set at the end of the
  // run. Otherwise it posts a closure that sets stopped and requests the stop only while the host
  // is still running.
  if (o.stopAfterMs >= 0)
    timer = std::thread([&] {
      std::unique_lock<std::mutex> l(lock);
      if (wake.wait_for(l, std::chrono::milliseconds(o.stopAfterMs), [&] { return over; })) return;
      PostToEngineWaiter([&] {
        if (!host.IsRunning()) return;
        stopped = true;
        host.RequestStop();
      });
    });
  const HRESULT hr = host.Execute();
  // over is set under the lock and then notified, so the timer wakes at once instead of waiting
  // out its time. It is joined before the queue is served, so any closure it posted is already
  // queued.
  if (timer.joinable()) {
    {
      std::lock_guard<std::mutex> l(lock);
      over = true;
    }
    wake.notify_all();
    timer.join();
    ServeEngineQueue();  // a stop that came after the run finds it over
  }
  // stopped is read only after the timer has been joined and the queue served, so a stop posted at
  // any time before then is counted.
  return ScriptRunExitCode(hr, host.LastRun(), stopped);
}
