// Helpers for the tests of the program's windows: a temporary folder, a data folder
// pointed away from the home folder, answering modal dialogs and message boxes.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TF_Dialogs.h"
#include "TestSupport_testutil.h"

class QTimer;
class QWidget;

// The temporary folder shared by the tests of every folder; "dir / name" is a path in it.
inline std::string operator/(const TTempDir& dir, const std::string& name) { return dir.File(name); }

// Points XDG_DATA_HOME at a temporary folder for its lifetime.
class TDataHome {
 public:
  TDataHome();
  ~TDataHome();
  std::string DataDir() const { return m_dir / "TarvoFlash"; }
  std::string ConfigDir() const { return DataDir() + "/Config"; }
  const TTempDir& Root() const { return m_dir; }

 private:
  TTempDir m_dir;
  std::string m_old;
  bool m_hadOld = false;
};

// Answers message boxes from a queue of results while it lives and records every box.
// A box with no answer left is answered with mrCancel (or the box's only button).
class TMessageAnswers {
 public:
  explicit TMessageAnswers(std::deque<int> answers = {});
  ~TMessageAnswers();
  void Push(int answer) { m_answers.push_back(answer); }
  const std::vector<TMessageRequest>& Asked() const { return m_asked; }

 private:
  std::deque<int> m_answers;
  std::vector<TMessageRequest> m_asked;
  TMessageHook m_previous;
};

// Runs f on the next modal widget that appears (checked every few milliseconds), once,
// while it lives. It has no time limit of its own: a dialog that opens late is still
// answered as long as the watch is in scope. A modal that nothing answers fails its test
// after kModalBoundMs and is closed (the test programs' main watches for it).
class TModalWatch {
 public:
  explicit TModalWatch(std::function<void(QWidget* modal)> f);
  ~TModalWatch();
  TModalWatch(const TModalWatch&) = delete;
  TModalWatch& operator=(const TModalWatch&) = delete;

 private:
  QTimer* m_timer;
};

// The child of root (a window, say) with that object name and type: tests find a
// window's controls this way rather than through accessors of its class. A control that
// is not there throws, which fails the test that asked.
template <class T = QWidget>
T* Child(const QObject& root, const char* name) {
  if (T* c = root.findChild<T*>(QString::fromUtf8(name))) return c;
  throw std::logic_error(std::string("no control named ") + name + " of the type asked for");
}

inline constexpr int kModalBoundMs = 60000;

// Processes events until cond is true or timeoutMs passed; the result of cond. Callers
// say what they waited for in the message of the assertion around it.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 20000);

// A test program started again by one of its own tests, as a child process: when the
// environment's TF_TEST_CHILD names a child program registered here (by a static
// TChildProgram), the test program's main runs it instead of the tests and ends with its
// result. The program's application object is there already.
class TChildProgram {
 public:
  TChildProgram(const char* name, std::function<int()> body);
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
