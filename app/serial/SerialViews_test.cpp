// The terminal and oscilloscope against a pseudo terminal whose other end the test plays.
#include "SerialViews.h"

#include <gtest/gtest.h>
#include <QImage>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "ColorSelector.h"
#include "ScopeView.h"
#include "SerialPort.h"
#include "FakeSerialPort_testutil.h"
#include "SerialPort_testutil.h"
#include "TF_Application_testutil.h"
#include "TF_Colors.h"
#include "TtyView.h"

namespace {

constexpr int kPort = 57;  // TF_COM57 names the pseudo terminal

struct TLogged {
  std::string Text;
  int32_t Color;
};

// One pass of the event loop: a notifier that still watched a readable port would fire in
// it. What a test asserts did not happen, it asserts after this.
void PassEventLoop() { QCoreApplication::processEvents(); }

// Counts the palette changes of a widget: the terminal's "Rxd" label changes colour for
// every delivery of received bytes.
class TPaletteChanges : public QObject {
 public:
  // The filter only counts and passes every event on, so the label still changes colour.
  explicit TPaletteChanges(QWidget* w) { w->installEventFilter(this); }
  int Count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::PaletteChange) ++Count;
    return false;
  }
};

class SerialViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TF_COM57 is pointed at the slave end of a fresh pseudo terminal before the views exist, so
    // opening COM57 opens it.
    setenv("TF_COM57", pty.SlavePath().c_str(), 1);
    TSerialViews::THost host;
    // The host callbacks record log entries and the two status panels, and answer indices and
    // flash state from fields each test may change.
    host.AddStatusText = [this](std::string_view t, int32_t c) { log.push_back({std::string(t), c}); };
    host.SetStatusText = [this](std::string_view t, int panel) { status[panel] = std::string(t); };
    host.PortIndices = [this] { return indices; };
    host.FlashHoldsPort = [this] { return flashRunning; };
    host.FlashDriverName = [this] { return flashDriver; };
    // A real TSerialPort is used here, unlike the fake-port fixture further down.
    views = std::make_unique<TSerialViews>(host, &terminal, &scope, std::make_unique<TSerialPort>());
    terminal.resize(700, 500);
    scope.resize(500, 216);
    terminal.show();
    scope.show();
  }
  void TearDown() override {
    // The views and their port are destroyed before the variable that names the port is removed.
    views.reset();
    unsetenv("TF_COM57");
  }

  std::string LogText() const {
    std::string s;
    for (const auto& l : log) s += l.Text;
    return s;
  }
  std::vector<TLogged> RedLines() const {
    std::vector<TLogged> red;
    for (const auto& l : log)
      if (l.Color == clRed) red.push_back(l);
    return red;
  }
  TTtyScreen& Screen() { return terminal.Terminal()->Screen(); }
  // Searches every screen row, so the test does not depend on where the cursor or scrolling left
  // the text.
  bool ScreenHas(const std::string& text) {
    for (int r = 0; r < Screen().Rows(); ++r)
      if (Screen().RowText(r).find(text) != std::string::npos) return true;
    return false;
  }

  TPtyPair pty;
  // Only the port index is set; the empty indices give the format whose baud rate the first test
  // expects to be 2400.
  TTermPortIndices indices{kPort, {}, {}, {}};
  TTerminalPanel terminal;
  TScopePanel scope;
  std::unique_ptr<TSerialViews> views;
  std::vector<TLogged> log;
  std::string status[2];
  bool flashRunning = false;
  std::string flashDriver;
};

// Another program that holds a port as the serial layer does, with an exclusive flock.
class TOtherProgramHolds {
 public:
  explicit TOtherProgramHolds(const std::string& device) {
    int pipeFds[2];
    // If the pipe fails, m_out stays -1 and Holds returns false.
    if (::pipe(pipeFds) != 0) return;
    TSpawnOptions o({"python3", "-c",
                     "import fcntl, os, sys, time\n"
                     "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                     "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                     "print('held', flush=True)\n"
                     "time.sleep(600)\n",
                     device});
    // The parent closes its copy of the write end, so only the child can write to the pipe.
    o.StdOut = pipeFds[1];
    m_child.Spawn(o);
    ::close(pipeFds[1]);
    m_out = pipeFds[0];
  }
  ~TOtherProgramHolds() {
    // Ending the child's process group releases its lock on the device.
    m_child.TerminateGroup(1000);
    if (m_out >= 0) ::close(m_out);
  }
  // Waits (at most 20 s) for the other program to say that it holds the port.
  bool Holds() {
    pollfd p{m_out, POLLIN, 0};
    char buf[8] = {};
    // Reads exactly the four bytes of held; the zeroed eight-byte buffer keeps the string
    // terminated.
    return m_out >= 0 && ::poll(&p, 1, 20000) == 1 && ::read(m_out, buf, 4) == 4 && std::string(buf) == "held";
  }

 private:
  TChildProcess m_child;
  int m_out = -1;
};

TEST_F(SerialViewsTest, TerminalShowsWhatArrivesAndLightsRxdFor100ms) {
  ASSERT_TRUE(views->OpenTerminal()) << LogText();
  EXPECT_EQ(views->Port().Format().Baud, 2400u);
  // Mixes plain text, a line break and colour escape sequences, so the screen must parse rather
  // than show raw bytes.
  pty.PeerWrite("Hello\r\n\x1b[31mrobot\x1b[0m");
  ASSERT_TRUE(WaitFor([&] { return ScreenHas("robot"); })) << "\"robot\" on the terminal screen";
  EXPECT_TRUE(ScreenHas("Hello"));
  // While the receive timer runs, the Rxd label is red; after it stops, the label returns to the
  // default window text colour.
  EXPECT_EQ(terminal.RxdLabel()->palette().color(QPalette::WindowText), ColorFromBgr(0xFF0000));
  EXPECT_TRUE(terminal.RxdTimer()->isActive());
  EXPECT_EQ(terminal.RxdTimer()->interval(), 100);
  ASSERT_TRUE(WaitFor([&] { return !terminal.RxdTimer()->isActive(); })) << "the terminal's receive timer to stop";
  EXPECT_EQ(terminal.RxdLabel()->palette().color(QPalette::WindowText),
            QPalette().color(QPalette::WindowText));
  // Unlike the scope, the terminal writes nothing to the log.
  EXPECT_TRUE(log.empty()) << "the terminal does not echo to the log";
}

TEST_F(SerialViewsTest, TypedKeysReachThePeerExceptCursorMoves) {
  ASSERT_TRUE(views->OpenTerminal());
  TTtyView* term = terminal.Terminal();
  QTest::keyClicks(term, "ab");
  QTest::keyClick(term, Qt::Key_Left);
  QTest::keyClick(term, Qt::Key_Up);
  QTest::keyClick(term, Qt::Key_Return);
  QTest::keyClick(term, Qt::Key_C, Qt::ControlModifier);
  // Left and Up produce no bytes, Return gives CR and Ctrl+C gives 0x03, so exactly four bytes
  // reach the peer.
  EXPECT_EQ(pty.PeerRead(4), "ab\r\x03");
}

TEST_F(SerialViewsTest, TheRobotsEchoOfATypedKeyTakesTheTxdColour) {
  // The third colour, 0xFF0000, is the one that typed cells take once their key is released.
  terminal.SetColors(0x000000, 0x00FFFF, 0xFF0000);
  ASSERT_TRUE(views->OpenTerminal());
  TTtyView* term = terminal.Terminal();
  pty.PeerWrite("> ");
  ASSERT_TRUE(WaitFor([&] { return Screen().CursorCol() == 2; })) << "the cursor at column 2 after the prompt";
  const int row = Screen().CursorRow();
  QTest::keyPress(term, Qt::Key_X, Qt::NoModifier);
  ASSERT_EQ(pty.PeerRead(1), "x");
  // The echo is written while the key is still down: the cell has the text colour until the
  // release recolours it.
  pty.PeerWrite("x");  // the echo lands before the key comes up
  ASSERT_TRUE(WaitFor([&] { return Screen().Cell(2, row).Ch == U'x'; })) << "the echoed x on the screen";
  EXPECT_EQ(Screen().Cell(2, row).Fg, kTtyTextColor);
  QTest::keyRelease(term, Qt::Key_X, Qt::NoModifier);
  EXPECT_EQ(Screen().Cell(2, row).Fg, 0xFF0000u);
  EXPECT_EQ(Screen().Cell(0, row).Fg, kTtyTextColor) << "received text keeps the text colour";

  // The TXD selector decides the colour of later typed cells; RXD sets the text colour.
  terminal.TxdSelector()->Choose(0x00FF00);
  terminal.RxdSelector()->Choose(0xFFFFFF);
  // Choosing RXD changes the text colour at once, while the TXD choice applies only to cells typed
  // later.
  EXPECT_EQ(term->TextColor(), 0xFFFFFF);
  QTest::keyPress(term, Qt::Key_Y, Qt::NoModifier);
  QTest::keyRelease(term, Qt::Key_Y, Qt::NoModifier);
  EXPECT_EQ(Screen().Cell(3, row).Fg, 0x00FF00u);
  terminal.BackgroundSelector()->Choose(0x800000);
  EXPECT_EQ(term->BackgroundColor(), 0x800000);
}

TEST_F(SerialViewsTest, ScopeEchoesBytesDrawsTheirBitsAndShowsTheLastCode) {
  ASSERT_TRUE(views->OpenScope());
  pty.PeerWrite("A");
  // Each byte adds eight samples to the model.
  ASSERT_TRUE(WaitFor([&] { return scope.Model().WriteIndex() == 8; })) << "8 samples of 'A' in the scope";
  // The first byte starts a pass over the ring, so its echo begins with a line break.
  EXPECT_EQ(LogText(), "\r\nA") << "the first byte of a pass begins a log line";
  // The status shows the last byte's code in decimal, padded to three digits.
  EXPECT_EQ(status[0], "#065");
  // Bits of 'A' from the top: 1 bits are drawn at 78 and 0 bits at 178, the same mapping that the
  // hang-up test computes.
  const std::vector<int> want = {178, 78, 178, 178, 178, 178, 178, 78};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(scope.Model().Sample(i), want[i]) << i;

  pty.PeerWrite("\x01");
  ASSERT_TRUE(WaitFor([&] { return scope.Model().WriteIndex() == 16; })) << "16 samples in the scope";
  // The second byte continues the same pass, so its echo follows without a new line.
  EXPECT_EQ(LogText(), "\r\nA\xC2\xB7");
  EXPECT_EQ(status[0], "#001");
  for (const auto& l : log) EXPECT_EQ(l.Color, clBlack);
}

TEST_F(SerialViewsTest, FreezeStopsReadingUntilUnfrozen) {
  ASSERT_TRUE(views->OpenScope());
  scope.SetFrozen(true);
  EXPECT_EQ(views->Reader(), TSerialViews::TReader::None);
  pty.PeerWrite("AB");
  // While frozen, the bytes stay unread at the port; BytesWaiting sees both.
  ASSERT_TRUE(WaitFor([&] { return views->Port().BytesWaiting() == 2; })) << "2 bytes waiting at the port";
  // Any notifier still watching would fire during this pass, so the zero write index proves that
  // nothing read.
  PassEventLoop();
  EXPECT_EQ(scope.Model().WriteIndex(), 0u) << "nothing is read while frozen";
  EXPECT_EQ(views->Port().BytesWaiting(), 2u);
  EXPECT_TRUE(views->IsOpen());
  scope.SetFrozen(false);
  ASSERT_TRUE(WaitFor([&] { return scope.Model().WriteIndex() == 16; })) << "16 samples in the scope after the thaw";
  // After the thaw both bytes are read, and the status shows the last one, 'B'.
  EXPECT_EQ(status[0], "#066");

  // A visit that opens the scope again reads even when it was left frozen.
  scope.SetFrozen(true);
  // OpenScope unfreezes the scope before opening, so a scope left frozen reads again.
  ASSERT_TRUE(views->OpenScope());
  EXPECT_FALSE(scope.Model().Frozen());
  EXPECT_EQ(views->Reader(), TSerialViews::TReader::Scope);
}

TEST_F(SerialViewsTest, StoredSettingsChooseTheFormat) {
  // Indices for baud rate, data bits and stop bits; the asserts below show what these indices
  // resolve to.
  indices = {kPort, 13, 3, 2};
  ASSERT_TRUE(views->OpenTerminal());
  TSerialFormat f = views->Port().Format();
  EXPECT_EQ(f.Baud, 115200u);
  EXPECT_EQ(f.DataBits, 7);
  EXPECT_EQ(f.StopBits, TStopBits::Two);
  EXPECT_EQ(f.Parity, TParity::None);
}

TEST_F(SerialViewsTest, ABadSettingOrAMissingPortGivesOneRedLineAndTheViewStaysUsable) {
  struct Case {
    TTermPortIndices in;
    const char* says;
  } cases[] = {
      {{kPort, 0, {}, {}}, "Cannot open COM57: the stored baud rate index 0"},
      {{kPort, {}, 0, {}}, "Cannot open COM57: the stored data bits index 0"},
      {{kPort, {}, {}, 1}, "Cannot open COM57: the stored stop bits index 1"},
      {{0, {}, {}, {}}, "Cannot open COM0"},
      {{100, {}, {}, {}}, "Cannot open COM100"},
  };
  for (const auto& c : cases) {
    log.clear();
    indices = c.in;
    EXPECT_FALSE(views->OpenTerminal());
    EXPECT_FALSE(views->IsOpen());
    ASSERT_EQ(RedLines().size(), 1u) << c.says;
    // rfind at position 0 checks that the red line begins with the expected text.
    EXPECT_EQ(RedLines()[0].Text.rfind(c.says, 0), 0u) << RedLines()[0].Text;
  }
  // Typing into the view without a port sends nothing and breaks nothing.
  QTest::keyClicks(terminal.Terminal(), "zz");
  // Received is called directly, bypassing the port, to show that the screen still works.
  terminal.Received("still shows");
  EXPECT_TRUE(ScreenHas("still shows"));
}

TEST_F(SerialViewsTest, APortInUseSaysWhoHoldsIt) {
  const std::string cannot = "Cannot open COM57 (" + pty.SlavePath() + "): ";
  struct Case {
    const char* Name;
    bool Ours;  // a flash driver of this program holds the port, or another program
    bool Running;
    const char* Driver;
    std::string Says;
  };
  const Case cases[] = {
      {"another program", false, false, "ISP serial/parallel Flasher", "the port is in use by another program."},
      {"a driver after its flash", true, false, "ISP serial/parallel Flasher",
       "the port is in use by the flash driver \"ISP serial/parallel Flasher\"."},
      {"a driver, no flash yet", true, false, "", "the port is in use by one of this program's flash drivers."},
      {"a port of another program during a flash", false, true, "Standard Tarvo Flasher",
       "the port is in use by another program."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    log.clear();
    flashRunning = c.Running;
    flashDriver = c.Driver;
    std::unique_ptr<TOtherProgramHolds> other;
    // Declared inside the loop, so each case ends with the port free again.
    TSerialPort driverPort;
    if (c.Ours) {
      // A second port in this same process takes COM57 first, standing for one of this program's
      // flash drivers.
      driverPort.Open("COM57", DefaultTermFormat());
    } else {
      // Otherwise a child process locks the device with flock.
      other = std::make_unique<TOtherProgramHolds>(pty.SlavePath());
      ASSERT_TRUE(other->Holds()) << "the other program never took the port";
    }
    EXPECT_FALSE(views->OpenTerminal());
    EXPECT_FALSE(views->IsOpen());
    ASSERT_EQ(RedLines().size(), 1u);
    // The red line matches exactly, including the line break that Report adds. In the last case a
    // flash is running, yet a port held by another program still gives an error and no wait.
    EXPECT_EQ(RedLines()[0].Text, cannot + c.Says + "\r\n");
  }
}

// The running flash's port: the view says that it waits, and opens it when the flash
// gives it back; a view left meanwhile opens nothing.
TEST_F(SerialViewsTest, APortTheRunningFlashHoldsOpensWhenTheFlashHasEnded) {
  const std::string port = "COM57 (" + pty.SlavePath() + ")";
  struct Case {
    TSerialViews::TReader View;
    const char* Word;
    std::string StatusAfter;
  };
  const Case cases[] = {{TSerialViews::TReader::Terminal, "terminal", kTerminalTypingText},
                        {TSerialViews::TReader::Scope, "oscilloscope", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Word);
    // Each view is tried twice: once waiting through the flash, and once closed by ClosePort
    // before the flash ends.
    for (bool leftMeanwhile : {false, true}) {
      log.clear();
      // Held through a pointer so it can be released before FlashEnded, letting the reopen
      // succeed.
      auto driverPort = std::make_unique<TSerialPort>();
      driverPort->Open("COM57", DefaultTermFormat());
      flashRunning = true;
      const bool terminalView = c.View == TSerialViews::TReader::Terminal;
      EXPECT_FALSE(terminalView ? views->OpenTerminal() : views->OpenScope());
      // Waiting is logged in blue only; no red line is written.
      EXPECT_TRUE(RedLines().empty()) << LogText();
      EXPECT_EQ(LogText(), "The flash that is running uses " + port + ": the " + c.Word +
                               " opens it when the flash has ended.\r\n");
      EXPECT_EQ(log.back().Color, clBlue);
      EXPECT_EQ(status[1], "Waiting for the flash to end: then " + port + " opens.");
      EXPECT_EQ(views->Waiting(), c.View);
      // ClosePort clears the pending wait, so FlashEnded then opens nothing.
      if (leftMeanwhile) views->ClosePort();
      driverPort.reset();
      flashRunning = false;
      views->FlashEnded();
      EXPECT_EQ(views->IsOpen(), !leftMeanwhile) << LogText();
      EXPECT_EQ(views->Waiting(), TSerialViews::TReader::None);
      if (leftMeanwhile) continue;
      EXPECT_EQ(views->Reader(), c.View);
      // The success message follows the earlier blue line in the same log.
      EXPECT_TRUE(LogText().ends_with("The flash has ended: " + port + " is open.\r\n")) << LogText();
      EXPECT_EQ(status[1], c.StatusAfter);
      // Closing resets the state before the next case.
      views->ClosePort();
    }
  }
}

// The peer says its last bytes and hangs up: the views get those bytes and no more, then
// the one message that the port is closed.
TEST_F(SerialViewsTest, AVanishedPeerClosesThePortWithOneMessage) {
  for (bool scopeView : {false, true}) {
    // Each pass uses a fresh pseudo terminal and points TF_COM57 at it, since the previous master
    // has been closed.
    TPtyPair peer;
    setenv("TF_COM57", peer.SlavePath().c_str(), 1);
    log.clear();
    ASSERT_TRUE(scopeView ? views->OpenScope() : views->OpenTerminal());
    peer.PeerWrite("bye");
    // A pseudo terminal drops what its slave has not read when the master goes, so the
    // bytes are seen to arrive first.
    if (scopeView)
      ASSERT_TRUE(WaitFor([&] { return scope.Model().WriteIndex() == 24; })) << "the 24 samples of \"bye\" in the scope";
    else
      ASSERT_TRUE(WaitFor([&] { return ScreenHas("bye") && !terminal.RxdTimer()->isActive(); }))
          << "\"bye\" on the terminal and its receive indicator off again";
    // Installed only after "bye" is shown and the receive timer is off, so it counts just later
    // deliveries.
    const TPaletteChanges rxd(terminal.RxdLabel());
    peer.CloseMaster();
    // Waits up to 5000 for the hang-up to surface as a failed read.
    ASSERT_TRUE(WaitFor([&] { return !views->IsOpen(); }, 5000)) << "the port closed after the hang-up, " << scopeView;
    PassEventLoop();
    if (scopeView) {
      EXPECT_EQ(scope.Model().WriteIndex(), 24u) << "nothing after \"bye\" was drawn";
      // Recomputes each expected sample from the bits of "bye", most significant first: 1 maps to
      // 78 and 0 to 178.
      for (size_t i = 0; i < 24; ++i) EXPECT_EQ(scope.Model().Sample(i), (("bye"[i / 8] >> (7 - i % 8)) & 1) ? 78 : 178) << i;
    } else {
      EXPECT_EQ(rxd.Count, 0) << "the terminal received nothing after \"bye\"";
    }
    ASSERT_EQ(RedLines().size(), 1u) << LogText();
    if (scopeView) {
      // Exact equality proves that no echo came between "bye" and the red line.
      EXPECT_EQ(LogText(), "\r\nbye" + RedLines()[0].Text) << "the echo holds \"bye\" alone";
    }
    EXPECT_NE(RedLines()[0].Text.find("reading failed: Input/output error. The port COM57 is closed."), std::string::npos)
        << RedLines()[0].Text;
    EXPECT_NE(RedLines()[0].Text.find("COM57"), std::string::npos) << RedLines()[0].Text;
    EXPECT_NE(RedLines()[0].Text.find("closed"), std::string::npos) << RedLines()[0].Text;
    EXPECT_EQ(views->Reader(), TSerialViews::TReader::None);
  }
}

TEST_F(SerialViewsTest, ClosingStopsReadingAndWriting) {
  ASSERT_TRUE(views->OpenTerminal());
  views->ClosePort();
  EXPECT_FALSE(views->IsOpen());
  // A key typed after the close must not reach the peer.
  QTest::keyClicks(terminal.Terminal(), "q");
  pty.PeerWrite("late");
  // A separate reader on the slave checks that "late" stays unread: FIONREAD reports all four
  // bytes still waiting.
  const int slave = ::open(pty.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(slave, 0) << errno;
  auto waiting = [slave] {
    int n = 0;
    return ::ioctl(slave, FIONREAD, &n) == 0 ? n : -1;
  };
  EXPECT_TRUE(WaitFor([&] { return waiting() == 4; })) << "\"late\" waiting at the pseudo terminal";
  ::close(slave);
  // A notifier left behind would fire here and show "late" on the screen.
  PassEventLoop();
  EXPECT_FALSE(ScreenHas("late"));
  EXPECT_TRUE(log.empty());
}

TEST(TtyViewKeys, KeysToBytes) {
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    QString text;
    QByteArray bytes;
  } cases[] = {
      {Qt::Key_A, Qt::NoModifier, "a", "a"},
      {Qt::Key_A, Qt::ShiftModifier, "A", "A"},
      {Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
      {Qt::Key_Enter, Qt::KeypadModifier, "\r", "\r"},
      {Qt::Key_Backspace, Qt::NoModifier, "\b", "\b"},
      {Qt::Key_Escape, Qt::NoModifier, "\x1b", "\x1b"},
      {Qt::Key_Delete, Qt::NoModifier, "", "\x7f"},
      {Qt::Key_C, Qt::ControlModifier, "", "\x03"},
      {Qt::Key_Left, Qt::NoModifier, "", ""},
      {Qt::Key_Home, Qt::NoModifier, "", ""},
      {Qt::Key_PageUp, Qt::NoModifier, "", ""},
      {Qt::Key_Shift, Qt::ShiftModifier, "", ""},
      {Qt::Key_Adiaeresis, Qt::NoModifier, QString::fromUtf8("\xC3\xA4"), "\xE4"},
      {Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("\xE2\x82\xAC"), ""},  // beyond Latin-1
  };
  for (const auto& c : cases) {
    QKeyEvent e(QEvent::KeyPress, c.key, c.mods, c.text);
    EXPECT_EQ(TTtyView::KeyBytes(e), c.bytes) << c.key;
  }
}

TEST(TtyViewKeys, CursorKeysMoveTheCursorOnTheScreenOnly) {
  TTtyView view;
  // Leaves the cursor at row 1, column 3.
  view.Feed("abc\r\ndef");
  QTest::keyClick(&view, Qt::Key_Left);
  QTest::keyClick(&view, Qt::Key_Up);
  // Left moved to column 2, and Up kept that column while moving to row 0.
  EXPECT_EQ(view.Screen().CursorCol(), 2);
  EXPECT_EQ(view.Screen().CursorRow(), 0);
  QTest::keyClick(&view, Qt::Key_Home);
  EXPECT_EQ(view.Screen().CursorCol(), 0);
  for (int i = 0; i < 5; ++i) QTest::keyClick(&view, Qt::Key_Up);
  // Extra Up presses stop at the top row.
  EXPECT_EQ(view.Screen().CursorRow(), 0);
}

TEST(TerminalPanel, GreetingAndClearUseTheBottomRow) {
  TTerminalPanel panel;
  panel.Greet();
  const TTtyScreen& s = panel.Terminal()->Screen();
  // The greeting sits on the second-to-last row with the cursor on the last row, and clearing
  // keeps the cursor there at column 0.
  EXPECT_EQ(s.RowText(s.Rows() - 2), "Have fun with the ANSI Term");
  EXPECT_EQ(s.Cell(0, s.Rows() - 2).Fg, 0x8080u);
  EXPECT_EQ(s.Cell(0, s.Rows() - 2).Bg, 0u);
  EXPECT_EQ(s.CursorRow(), s.Rows() - 1);
  panel.ClearTerminal();
  EXPECT_EQ(s.RowText(s.Rows() - 2), "");
  EXPECT_EQ(s.CursorRow(), s.Rows() - 1);
  EXPECT_EQ(s.CursorCol(), 0);
}

}  // namespace

namespace {

// A port that goes away once it has handed out what was fed: every read after that fails,
// as a pulled adapter's does.
class TVanishingPort : public TFakeSerialPort {
 public:
  using TFakeSerialPort::TFakeSerialPort;
  // Set after the last Feed; reads fail only once the fed bytes are used up.
  bool Gone = false;
  size_t Read(void* buf, size_t max) override {
    const size_t n = TFakeSerialPort::Read(buf, max);
    // Throws only on an empty read, so every fed byte is handed out before the failure.
    if (n == 0 && Gone) throw ESerialError(Name() + ": reading failed: Input/output error.", EIO);
    return n;
  }
};

// A port without a descriptor: read on a timer instead of a notifier.
class SerialViewsFakePortTest : public ::testing::Test {
 protected:
  // The fake port has no descriptor, so the views read it on the poll timer.
  SerialViewsFakePortTest() {
    auto p = std::make_unique<TVanishingPort>(clock);
    port = p.get();
    TSerialViews::THost host;
    host.AddStatusText = [this](std::string_view t, int32_t c) { log.push_back({std::string(t), c}); };
    host.SetStatusText = [](std::string_view, int) {};
    // Index 4 names the port COM4, as the first test checks.
    host.PortIndices = [] { return TTermPortIndices{4, {}, {}, {}}; };
    views = std::make_unique<TSerialViews>(host, &terminal, &scope, std::move(p));
  }
  TFakeClock clock;
  TVanishingPort* port;
  TTerminalPanel terminal;
  TScopePanel scope;
  std::unique_ptr<TSerialViews> views;
  std::vector<std::pair<std::string, int32_t>> log;
};

TEST_F(SerialViewsFakePortTest, LineErrorsAreLoggedAsTheirMask) {
  ASSERT_TRUE(views->OpenScope());
  EXPECT_EQ(port->Name(), "COM4");
  // The two flags together are logged as E10, in red, after the echo.
  port->LineErrors = kLineErrOverrun | kLineErrFrame;
  port->Feed("x");
  ASSERT_TRUE(WaitFor([&] { return log.size() >= 2; })) << "two log lines of the line errors";
  EXPECT_EQ(log[0], std::make_pair(std::string("\r\nx"), clBlack));
  EXPECT_EQ(log[1], std::make_pair(std::string("E10"), clRed));
}

TEST_F(SerialViewsFakePortTest, ABurstLargerThanASweepStillShowsATrace) {
  scope.resize(520, 260);
  scope.show();
  QApplication::processEvents();
  ASSERT_TRUE(views->OpenScope());
  std::string burst;
  // 200 bytes of 0x55 alternate their bits, giving a square wave in the trace.
  for (int i = 0; i < 200; ++i) burst.push_back(static_cast<char>(0x55));
  port->Feed(burst);
  ASSERT_TRUE(WaitFor([&] { return !log.empty(); })) << "a log line of the burst";
  // The paint kept the newest complete sweep: a full screen of samples, not a blank.
  TScopeView* box = scope.PaintBox();
  const size_t shown = scope.Model().WriteIndex();
  EXPECT_GT(shown, 0u);
  // Fewer than the 1600 samples fed, so the sweep has wrapped and the model keeps only its newest
  // part.
  EXPECT_LT(shown, 1600u);
  // The trace has 2 × shown − 1 points.
  EXPECT_EQ(scope.Model().Trace(box->width(), box->height()).size(), 2 * shown - 1);
  const QImage picture = box->grab().toImage();
  int traced = 0;
  for (int x = 0; x < picture.width(); ++x)
    for (int y = 0; y < picture.height(); ++y) traced += picture.pixelColor(x, y) == ColorFromBgr(kScopeTraceColor);
  // More trace-coloured pixels than the box is wide show a drawn wave, not a blank box.
  EXPECT_GT(traced, box->width()) << "the square wave crosses the whole box";
  // Setting TF_SCREENSHOT saves a picture of the panel for inspection.
  if (const char* shots = std::getenv("TF_SCREENSHOT")) {
    EXPECT_TRUE(scope.grab().save(QString("%1-scope-burst.png").arg(shots)));
  }
}

TEST_F(SerialViewsFakePortTest, AFailedWriteClosesThePortWithOneMessage) {
  ASSERT_TRUE(views->OpenTerminal());
  port->WriteError = "COM4: writing failed: Input/output error.";
  // The first key's write fails and closes the port, so the second key is dropped and only one
  // line is logged.
  QTest::keyClicks(terminal.Terminal(), "ab");
  EXPECT_FALSE(views->IsOpen());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, "\r\nCOM4: writing failed: Input/output error. The port COM4 is closed.\r\n");
  EXPECT_EQ(log[0].second, clRed);
}

// Bytes read in the same wake-up as the failure are delivered, and nothing else: however
// the bytes fall into the reads, no byte that was never sent follows them.
TEST_F(SerialViewsFakePortTest, BytesReadJustBeforeTheFailureAreAllThatArrive) {
  // Sizes around the 4096-byte chunk edge and beyond two chunks, so the failure lands at different
  // points of the read loop.
  for (size_t n : {1u, 640u, 4095u, 4096u, 4097u, 8192u, 9000u}) {
    log.clear();
    port->Gone = false;
    ASSERT_TRUE(views->OpenScope());
    port->Feed(std::string(n, 'x'));
    // Set after the feed, so reads fail only after every fed byte has been read.
    port->Gone = true;
    ASSERT_TRUE(WaitFor([&] { return !views->IsOpen(); })) << "the port closed after the failed read, " << n;
    std::string echo;
    for (const auto& [text, color] : log)
      if (color == clBlack) echo += text;
    size_t xs = 0;
    for (char c : echo) xs += c == 'x';
    // Every fed byte arrives in the echo exactly once.
    EXPECT_EQ(xs, n);
    // Searches for the text that the echo gives byte 0x01, which was never sent.
    EXPECT_EQ(echo.find("\xC2\xB7"), std::string::npos) << n << ": a byte that was never sent";
    ASSERT_FALSE(log.empty());
    // The last log entry is the single red message for the closed port.
    EXPECT_EQ(log.back(), std::make_pair(std::string("\r\nCOM4: reading failed: Input/output error. The port COM4 is closed.\r\n"), clRed));
  }
}

}  // namespace
