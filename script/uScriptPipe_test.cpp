/*
 * Exercises the script pipe from both ends: a TScriptPipeReader that creates this process's FIFO
 * and hands each message to a callback, ScriptPipeWrite that frames and splits text, and
 * DecodePipeMessage that parses one message. TCollector records what the callback receives under a
 * mutex, so a test can wait for a count; once Stop has returned, the tests read the records
 * directly. A message is byte 27, a tag, a 32-bit text length, the text and a NUL; on the pipe it
 * is preceded by its own 32-bit length. Python scripts act as outside writers and readers to check
 * the bytes.
 */
#include "uScriptPipe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileUtil.h"
#include "PythonPeer_testutil.h"

namespace {

// One received message: its raw bytes and, when DecodePipeMessage accepted them, the tag and the
// text.
struct TMessage {
  std::string bytes;
  char tag = 0;
  std::string text;
  bool hasText = false;
};

// Collects what the reader hands on.
class TCollector {
 public:
  // The lambda captures this, so the collector must outlive the reader's last callback.
  TScriptPipeReader::TCallback Callback() {
    return [this](const char* buf, size_t len) {
      TMessage m;
      m.bytes.assign(buf, len);
      // Reads one byte past Len: the reader promises a NUL there, so a receiver may treat the
      // buffer as a C string.
      EXPECT_EQ(buf[len], 0) << "a NUL follows the bytes";
      std::string_view t;
      m.hasText = DecodePipeMessage(buf, len, m.tag, t);
      m.text = std::string(t);
      // The lock covers only the shared vector and the notification; decoding happens outside it.
      std::lock_guard<std::mutex> g(lock);
      messages.push_back(std::move(m));
      changed.notify_all();
    };
  }
  // Waits until N messages came (a stuck reader fails the test after a generous while).
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    // The predicate covers spurious wakeups and messages that arrived before the wait began.
    return changed.wait_for(g, std::chrono::seconds(20), [&] { return messages.size() >= n; });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<TMessage> messages;
};

// Reads four bytes at At in host byte order.
int32_t Int32At(const std::string& s, size_t at) {
  int32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(ScriptPipe, PathIsThisProcessesFifoInThePrivateFolder) {
  // The FIFO name carries the process id, so each process has its own pipe.
  EXPECT_EQ(ScriptPipePath(), PrivateTempDir() + "/RLPIPESINK-" + std::to_string(getpid()));
}

TEST(ScriptPipe, WithoutReaderTextIsDroppedAtOnce) {
  ASSERT_FALSE(ScriptPipePath().empty());
  ::unlink(ScriptPipePath().c_str());
  EXPECT_FALSE(ScriptPipeWrite("nobody listens"));
}

TEST(ScriptPipe, ReaderMakesAPrivateFifoAndRemovesIt) {
  TScriptPipeReader reader;
  TCollector c;
  ASSERT_TRUE(reader.Start(c.Callback()));
  EXPECT_TRUE(reader.Start(c.Callback())) << "a second start keeps the running reader";
  struct stat st;
  // lstat rather than stat: the path itself must be the FIFO, not a link to one.
  ASSERT_EQ(::lstat(ScriptPipePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Only the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  reader.Stop();
  EXPECT_NE(::lstat(ScriptPipePath().c_str(), &st), 0);
  EXPECT_FALSE(reader.Running());
  EXPECT_FALSE(ScriptPipeWrite("after the end"));
}

TEST(ScriptPipe, MessageLayoutAndSplitting) {
  struct TCase {
    size_t textLen;
    size_t messages;
  };
  // Empty text still yields one message; kPipeTextMax fits in one, one byte more needs two, and 3
  // * kPipeTextMax + 7 gives three full chunks plus one of 7 bytes.
  const TCase cases[] = {{0, 1}, {5, 1}, {kPipeTextMax, 1}, {kPipeTextMax + 1, 2}, {3 * kPipeTextMax + 7, 4}};
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.textLen);
    TScriptPipeReader reader;
    TCollector c;
    ASSERT_TRUE(reader.Start(c.Callback()));
    std::string text(tc.textLen, 'x');
    // Cycling letters make a lost or misordered chunk visible in the joined text.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(ScriptPipeWrite(text, kPipeTagStatus));
    // Stop hands on everything queued, so the messages can be checked without waiting.
    reader.Stop();
    ASSERT_EQ(c.messages.size(), tc.messages);
    std::string joined;
    for (const TMessage& m : c.messages) {
      ASSERT_LE(m.bytes.size(), kPipeMessageMax);
      EXPECT_EQ(m.bytes[0], 27);
      EXPECT_EQ(m.bytes[1], 's');
      // Seven bytes of framing: the 27, the tag, four length bytes and the trailing NUL.
      EXPECT_EQ(static_cast<size_t>(Int32At(m.bytes, 2)), m.bytes.size() - 7) << "text length in bytes 2-5";
      EXPECT_EQ(m.bytes.back(), 0);
      EXPECT_TRUE(m.hasText);
      EXPECT_EQ(m.tag, 's');
      joined += m.text;
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(ScriptPipe, DecodeTable) {
  struct TCase {
    std::string bytes;
    bool ok;
    char tag;
    std::string text;
  };
  // Empty and five-byte input are too short for the six-byte header; a zero length decodes to
  // empty text; the length field, not the first NUL, bounds the text, so trailing junk is ignored;
  // a missing NUL is accepted; a first byte other than 27 is refused.
  const TCase cases[] = {
      {"", false, 0, ""},
      {std::string("\x1bs\0\0\0", 5), false, 0, ""},
      {std::string("\x1bs\0\0\0\0", 6), true, 's', ""},
      {std::string("\x1b" "b\3\0\0\0Evt\0junk", 14), true, 'b', "Evt"},
      {std::string("\x1bs\2\0\0\0ab", 8), true, 's', "ab"},  // no NUL: up to the end
      {std::string("xs\2\0\0\0ab\0", 9), false, 0, ""},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.bytes);
    // Starts at 1 so that the table shows decoding resets the tag to 0 on failure.
    char tag = 1;
    std::string_view text;
    EXPECT_EQ(DecodePipeMessage(tc.bytes.data(), tc.bytes.size(), tag, text), tc.ok);
    EXPECT_EQ(tag, tc.tag);
    EXPECT_EQ(std::string(text), tc.text);
  }
}

TEST(ScriptPipe, ManyWritersKeepEachOnesOrderAndMessagesWhole) {
  TScriptPipeReader reader;
  TCollector c;
  ASSERT_TRUE(reader.Start(c.Callback()));
  constexpr int kPer = 1000;
  // Long enough that the FIFO fills and writers must wait for the reader.
  const std::string pad(900, '.');
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([w, &pad] {
      // Each text starts with the writer's digit and a per-writer counter, so the check below can
      // demand each writer's messages whole and in counting order, while writers may interleave.
      for (int i = 0; i < kPer; ++i) ScriptPipeWrite(std::to_string(w) + ":" + std::to_string(i) + pad);
    });
  for (auto& t : writers) t.join();
  reader.Stop();
  ASSERT_EQ(c.messages.size(), 3u * kPer);
  // next[w] is the counter expected next from writer w.
  int next[3] = {0, 0, 0};
  for (const TMessage& m : c.messages) {
    ASSERT_GE(m.text.size(), pad.size() + 3);
    const int w = m.text[0] - '0';
    ASSERT_TRUE(w >= 0 && w < 3);
    EXPECT_EQ(m.text, std::to_string(w) + ":" + std::to_string(next[w]) + pad);
    ++next[w];
  }
}

TEST(ScriptPipe, StopHandsOnWhatIsQueued) {
  TScriptPipeReader reader;
  std::mutex gate;
  std::vector<std::string> got;
  gate.lock();  // the callback is held until every message is written
  ASSERT_TRUE(reader.Start([&](const char* b, size_t n) {
    std::lock_guard<std::mutex> g(gate);
    got.emplace_back(b, n);
  }));
  // All 40 writes must succeed while the callback is blocked, so writing does not wait on the
  // callback.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(ScriptPipeWrite("line " + std::to_string(i)));
  gate.unlock();
  reader.Stop();
  ASSERT_EQ(got.size(), 40u);
  char tag;
  std::string_view t;
  ASSERT_TRUE(DecodePipeMessage(got.back().data(), got.back().size(), tag, t));
  EXPECT_EQ(t, "line 39");
}

TEST(ScriptPipe, ASyncComesBehindEverythingWrittenBeforeIt) {
  // Writers on several threads, each asking for a sync after every few messages: each
  // sync finds every message its thread wrote before it handed on.
  TScriptPipeReader reader;
  std::mutex lock;
  std::vector<int> handed(4, 0);  // messages of each writer handed on
  ASSERT_TRUE(reader.Start([&](const char* b, size_t n) {
    char tag;
    std::string_view t;
    ASSERT_TRUE(DecodePipeMessage(b, n, tag, t));
    std::lock_guard<std::mutex> g(lock);
    // The first character of each text is the writer's digit, used as the index.
    ++handed[t[0] - '0'];
  }));
  std::vector<std::string> faults;
  std::atomic<int> answered{0};
  constexpr int kPer = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kPer; ++i) {
        ASSERT_TRUE(ScriptPipeWrite(std::to_string(w) + ":" + std::to_string(i)));
        // A sync after every tenth message: 4 writers times 300 / 10 gives the 120 answers
        // expected below.
        if (i % 10) continue;
        ASSERT_TRUE(reader.Sync([&, w, i] {
          std::lock_guard<std::mutex> g(lock);
          // A fault is recorded when writer w's sync runs before all i of its messages reached the
          // callback.
          if (handed[w] < i) faults.push_back(std::to_string(w) + ": " + std::to_string(handed[w]) + " of " + std::to_string(i));
          ++answered;
        }));
      }
    });
  for (auto& t : writers) t.join();
  reader.Stop();
  EXPECT_EQ(answered.load(), 4 * kPer / 10) << "every sync is answered, by the end at the latest";
  EXPECT_EQ(faults, std::vector<std::string>{}) << "syncs that came before the text written before them";
  // After Stop, Sync is refused and its callback does not run.
  EXPECT_FALSE(reader.Sync([] {})) << "no reader, no sync";
}

TEST(ScriptPipe, StopHandsOnTheTextOfAWriterThatHadThePipeOpen) {
  // A writer opened the pipe before it was removed and writes only then: its text still
  // reaches the callback before Stop returns.
  TScriptPipeReader reader;
  TCollector c;
  ASSERT_TRUE(reader.Start(c.Callback()));
  const std::string path = reader.Path();
  // A nonblocking write-only open of a FIFO fails when no reader has it open, so success here
  // shows the reader holds its end.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::thread stopper([&] { reader.Stop(); });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::access(path.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  ASSERT_NE(::access(path.c_str(), F_OK), 0) << "waited in vain for the pipe to be removed";
  // The reader keeps its end open for the writer: no hang-up comes.
  pollfd hangUp{fd, 0, 0};
  EXPECT_EQ(::poll(&hangUp, 1, 200), 0) << "the reader let go of a pipe that a writer still holds";
  const std::string text = "late words";
  // Builds the frame by hand in host order: the message length (header, text and NUL), then 27 and
  // the tag, the text length, the text and a NUL.
  std::string frame(4, '\0');
  const int32_t msgLen = static_cast<int32_t>(kPipeHeaderSize + text.size() + 1);
  std::memcpy(frame.data(), &msgLen, 4);
  frame += std::string("\x1bs", 2);
  const int32_t textLen = static_cast<int32_t>(text.size());
  frame.append(reinterpret_cast<const char*>(&textLen), 4);
  frame += text;
  frame += '\0';
  EXPECT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  ::close(fd);
  // Joining the stopper shows the late text was handed on before Stop returned.
  stopper.join();
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].text, "late words");
}

TEST(ScriptPipe, ForeignFramingIsDroppedAndTheReaderGoesOn) {
  TScriptPipeReader reader;
  TCollector c;
  ASSERT_TRUE(reader.Start(c.Callback()));
  // A python3 writer: a well-formed message, then a frame claiming 5,000 bytes.
  const std::string out = RunPython(
      "import os, struct, sys\n"
      "path = open(sys.argv[1]).read()\n"
      "fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)\n"
      "text = b'from python'\n"
      "msg = b'\\x1bs' + struct.pack('<i', len(text)) + text + b'\\0'\n"
      "os.write(fd, struct.pack('<i', len(msg)) + msg)\n"
      "os.write(fd, struct.pack('<i', 5000) + b'z' * 100)\n"
      "os.close(fd)\n"
      "print('ok')\n",
      ScriptPipePath());
  // The second frame promises 5,000 bytes but only 100 follow before the writer closes; the reader
  // must drop it and still accept the next write.
  EXPECT_EQ(out, "ok\n");
  ASSERT_TRUE(c.WaitFor(1));
  ASSERT_TRUE(ScriptPipeWrite("still here"));
  ASSERT_TRUE(c.WaitFor(2));
  reader.Stop();
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0].text, "from python");
  EXPECT_EQ(c.messages[1].text, "still here");
}

TEST(ScriptPipe, PythonReadsOurFraming) {
  // Judge the bytes a writer sends by an independent reader.
  const std::string fifo = ScriptPipePath();
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened read-write and nonblocking, so the FIFO has a reader without blocking, and
  // ScriptPipeWrite succeeds with no TScriptPipeReader running.
  const int keep = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(keep, 0);
  // kPipeTextMax + 3 bytes must split into one full message and one of 3 bytes.
  ASSERT_TRUE(ScriptPipeWrite(std::string(kPipeTextMax + 3, 'q'), kPipeTagEvent));
  const std::string out = RunPython(
      "import os, struct, sys\n"
      "fd = os.open(open(sys.argv[1]).read(), os.O_RDONLY | os.O_NONBLOCK)\n"
      "data = os.read(fd, 65536)\n"
      "at = 0\n"
      "while at < len(data):\n"
      "    (n,) = struct.unpack_from('<i', data, at)\n"
      "    tag, tlen = struct.unpack_from('<2si', data, at + 4)\n"
      "    text = data[at + 10:at + 4 + n]\n"
      "    print(n, tag.decode('latin-1')[1], tlen, len(text.rstrip(b'\\0')), text.endswith(b'\\0'))\n"
      "    at += 4 + n\n",
      fifo);
  ::close(keep);
  ::unlink(fifo.c_str());
  // Per message: the frame length, the tag, the text length, the text length without the NUL, and
  // whether it ends in a NUL. The full message is 1024 bytes holding 1017 text bytes (1017 + 7),
  // the second 10 bytes holding 3.
  EXPECT_EQ(out, "1024 b 1017 1017 True\n10 b 3 3 True\n");
}

}  // namespace
