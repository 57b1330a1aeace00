/*
 * Supports the window tests: scoped objects change process-wide state (the XDG_DATA_HOME variable,
 * the message hook) and put back what they found in their destructors, and timers that poll the
 * active modal widget either answer a dialog or bound how long it may wait. The program's own main
 * builds the application object and installs the modal guard. It then runs either a registered
 * child program or the gtest suite. Nested helpers must be destroyed in reverse order of creation,
 * because each one restores exactly the state it saw when it was made.
 */
#include "TF_Application_testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "TF_Application.h"

TDataHome::TDataHome() {
  // Records whether the variable existed at all, not only its value, so the destructor can unset
  // it instead of leaving it set to an empty string.
  if (const char* old = std::getenv("XDG_DATA_HOME")) {
    m_old = old;
    m_hadOld = true;
  }
  setenv("XDG_DATA_HOME", m_dir.Path().c_str(), 1);
}

TDataHome::~TDataHome() {
  if (m_hadOld)
    setenv("XDG_DATA_HOME", m_old.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TMessageAnswers::TMessageAnswers(std::deque<int> answers) : m_answers(std::move(answers)) {
  // Every request is recorded before it is answered, so Asked() also lists boxes answered by the
  // fallback rules. Queued answers are used in push order. When the queue is empty, a box with
  // Cancel gets mrCancel, a box with only OK gets mrOk, and anything else (mbYesNo, say) gets
  // mrNo.
  m_previous = SetMessageHook([this](const TMessageRequest& r) {
    m_asked.push_back(r);
    if (!m_answers.empty()) {
      const int a = m_answers.front();
      m_answers.pop_front();
      return a;
    }
    if (r.Buttons & mbCancel) return static_cast<int>(mrCancel);
    if (r.Buttons == mbOK) return static_cast<int>(mrOk);
    return static_cast<int>(mrNo);
  });
}

// Restores whichever hook was installed before, so nested instances unwind correctly when they are
// destroyed in reverse order.
TMessageAnswers::~TMessageAnswers() { SetMessageHook(std::move(m_previous)); }

namespace {

// Polls every 5 ms. On the first modal found, the timer stops before f is called, so a nested
// event loop inside f cannot fire it again and f runs at most once. The timer is parented to qApp,
// not to the caller.
QTimer* WatchModal(std::function<void(QWidget* modal)> f) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, f = std::move(f)] {
    if (QWidget* m = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      f(m);
    }
  });
  timer->start();
  return timer;
}

// A modal dialog that nothing answers holds its exec() and the test below it for good:
// once one has been the active modal widget for kModalBoundMs, the running test fails
// with the dialog's name and the dialog is closed, so that the test can end.
class TModalGuard : public QObject {
 public:
  // Checks every 50 ms, and the bound counts from the first check that saw the current modal. A
  // dialog can therefore stay up to about 50 ms past kModalBoundMs.
  TModalGuard() {
    m_timer.setInterval(50);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Check(); });
    m_timer.start();
  }

 private:
  void Check() {
    QWidget* m = QApplication::activeModalWidget();
    // A different modal, or none, restarts the clock, so each dialog gets its own bound. m_seen is
    // a QPointer, so a deleted dialog reads as null rather than dangling.
    if (m != m_seen) {
      m_seen = m;
      m_since.start();
      return;
    }
    if (!m || m_since.elapsed() < kModalBoundMs) return;
    ADD_FAILURE() << "a modal " << m->metaObject()->className() << " \"" << m->windowTitle().toStdString()
                  << "\" waited " << kModalBoundMs << " ms for an answer that no test gave; it is closed now";
    // Cleared so that the next check starts timing whatever is active after the close, instead of
    // failing the same dialog again.
    m_seen = nullptr;
    if (auto* d = qobject_cast<QDialog*>(m))
      d->reject();
    else
      m->close();
  }
  QTimer m_timer;
  QPointer<QWidget> m_seen;
  QElapsedTimer m_since;
};

}  // namespace

// When WatchModal's timer deletes itself after firing, this handler nulls m_timer, so the
// destructor does not delete it a second time.
TModalWatch::TModalWatch(std::function<void(QWidget* modal)> f) : m_timer(WatchModal(std::move(f))) {
  QObject::connect(m_timer, &QObject::destroyed, [this] { m_timer = nullptr; });
}

TModalWatch::~TModalWatch() {
  if (m_timer) {
    // Disconnected first, so deleting the timer does not run the handler that writes into this
    // object while it is being destroyed.
    QObject::disconnect(m_timer, &QObject::destroyed, nullptr, nullptr);
    delete m_timer;
  }
}

// cond is checked before any event is processed, so a condition that already holds returns true at
// once. Each pass processes events for at most 10 ms, so the timeout can be overshot by about that
// much plus the time cond takes.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Missing parent folders are created first. Binary mode writes the text byte for byte, with no
  // newline translation.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// True for anything stat can reach, directories included.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {
// A function-local static, so TChildProgram objects constructed during static initialisation in
// other files find the map already built.
std::map<std::string, std::function<int()>>& ChildPrograms() {
  static std::map<std::string, std::function<int()>> programs;
  return programs;
}
}  // namespace

TChildProgram::TChildProgram(const char* name, std::function<int()> body) {
  // A second registration under the same name replaces the first.
  ChildPrograms()[name] = std::move(body);
}

// The windows need the program's application object, so these tests bring their own main.
int main(int argc, char** argv) {
  // Overwrite flag 0: a platform already set in the environment wins over offscreen.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  TApplication app(argc, argv);
  // Created before the branch, so child programs are watched as well as the tests.
  TModalGuard guard;
  // A child run skips InitGoogleTest entirely; an unregistered name ends the process with 2.
  if (const char* child = std::getenv("TF_TEST_CHILD")) {
    const auto program = ChildPrograms().find(child);
    if (program == ChildPrograms().end()) {
      std::fprintf(stderr, "no child program named %s\n", child);
      return 2;
    }
    return program->second();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
