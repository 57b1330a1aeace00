/*
 * Tests the configuration file format. It checks that a round trip keeps texts and line ends, and
 * checks the exact bytes of an empty configuration. It exchanges files with a separate Python
 * reader and writer. It checks that bad files are refused with the object's texts left unchanged,
 * that arbitrary bytes survive a load and save, and that the length limit holds when saving. Every
 * file lives in a temporary folder.
 */
#include "uCppConfigFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestSupport_testutil.h"

namespace {

ComPtr<ICppConfig> NewConfig() {
  ComPtr<ICppConfig> c;
  NewCppConfig(c.Put());
  return c;
}

HRESULT Load(ICppConfig* c, const std::string& path) { return c->LoadFromFile(WideString(path).Raw()); }
HRESULT Save(ICppConfig* c, const std::string& path) { return c->SaveToFile(WideString(path).Raw()); }

// Writes the script into the folder, runs it with python3 on one argument, and returns the command
// output that ShellOutput gives.
std::string Python(const TTempDir& dir, const std::string& script, const std::string& arg) {
  const std::string py = dir.Write("peer.py", script);
  return ShellOutput("python3 '" + py + "' '" + arg + "'");
}

// Covers a non-ASCII character, CR LF endings, a blank line, a variable reference, and a makefile
// that mixes LF with CR LF and has text after its last line end.
const TCppConfigTexts kSample = {"/opt/avr tools/ü", "A=1\r\nB=%TF_AVRDIR%/x\r\n", "make all\r\n\r\n",
                                 "make clean\r\n", std::string("all:\n\techo\r\n") + "x"};

TEST(CppConfig, RoundTripKeepsTextsAndLineEnds) {
  TTempDir dir;
  auto c = NewConfig();
  SetConfigTexts(c.Get(), kSample);
  ASSERT_EQ(Save(c.Get(), dir.File("a.tfcfg")), S_OK);
  auto d = NewConfig();
  ASSERT_EQ(Load(d.Get(), dir.File("a.tfcfg")), S_OK);
  const TCppConfigTexts t = GetConfigTexts(d.Get());
  EXPECT_EQ(t.AvrPath, kSample.AvrPath);
  EXPECT_EQ(t.Variables, kSample.Variables);
  EXPECT_EQ(t.MakeAll, kSample.MakeAll);
  EXPECT_EQ(t.MakeClean, kSample.MakeClean);
  EXPECT_EQ(t.Makefile, kSample.Makefile);
}

// An empty configuration is 4 bytes of magic, 4 of version, and five texts, each a 4-byte count of
// 1 and one NUL: 8 + 5 × 5 = 33.
TEST(CppConfig, EmptyFileIs33Bytes) {
  TTempDir dir;
  ASSERT_EQ(Save(NewConfig().Get(), dir.File("e.tfcfg")), S_OK);
  const std::string bytes = ReadFileText(dir.File("e.tfcfg"));
  std::string expected = "TFCF" + std::string("\x64\0\0\0", 4);
  for (int i = 0; i < 5; ++i) expected += std::string("\x01\0\0\0\0", 5);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 33u);
}

TEST(CppConfig, PythonReadsOursAndWritesOnesWeRead) {
  TTempDir dir;
  auto c = NewConfig();
  SetConfigTexts(c.Get(), kSample);
  ASSERT_EQ(Save(c.Get(), dir.File("ours.tfcfg")), S_OK);
  // Parses the file on its own terms. Each count includes a trailing NUL, which is checked, and
  // the file must end exactly after the fifth text. Texts are printed escaped, so line ends and
  // non-ASCII stay comparable on one line.
  const std::string reader = R"PY(
import struct, sys
d = open(sys.argv[1], 'rb').read()
magic, version = struct.unpack_from('<4si', d, 0)
pos = 8
out = [magic.decode(), str(version)]
for i in range(5):
    (n,) = struct.unpack_from('<i', d, pos)
    pos += 4
    text = d[pos:pos + n]
    assert text[-1:] == b'\0'
    out.append(text[:-1].decode('utf-8').encode('unicode_escape').decode())
    pos += n
assert pos == len(d)
print('|'.join(out))
)PY";
  // unicode_escape prints the non-ASCII character of the first text as a backslash escape.
  EXPECT_EQ(Python(dir, reader, dir.File("ours.tfcfg")),
            "TFCF|100|/opt/avr tools/\\xfc|A=1\\r\\nB=%TF_AVRDIR%/x\\r\\n|make all\\r\\n\\r\\n|make clean\\r\\n|"
            "all:\\n\\techo\\r\\nx");

  // Builds a file with Python's own packing, so loading it checks that our reader accepts the
  // layout written independently.
  const std::string writer = R"PY(
import struct, sys
texts = ['/usr', 'V=1\r\n', 'make all\r\n', 'make clean\r\n', 'all:\r\n']
d = b'TFCF' + struct.pack('<i', 100)
for t in texts:
    b = t.encode('utf-8')
    d += struct.pack('<i', len(b) + 1) + b + b'\0'
open(sys.argv[1], 'wb').write(d)
)PY";
  Python(dir, writer, dir.File("theirs.tfcfg"));
  auto d = NewConfig();
  ASSERT_EQ(Load(d.Get(), dir.File("theirs.tfcfg")), S_OK);
  const TCppConfigTexts t = GetConfigTexts(d.Get());
  EXPECT_EQ(t.AvrPath, "/usr");
  EXPECT_EQ(t.Variables, "V=1\r\n");
  EXPECT_EQ(t.MakeAll, "make all\r\n");
  EXPECT_EQ(t.MakeClean, "make clean\r\n");
  EXPECT_EQ(t.Makefile, "all:\r\n");
}

// Copies the int in memory order; this gives the file's little-endian layout on a little-endian
// host, which the Python reader assumes.
std::string Header(const char* magic, int32_t version) {
  std::string s(magic, 4);
  s.append(reinterpret_cast<const char*>(&version), 4);
  return s;
}
// A text as the file holds it: a count of length plus 1, the bytes, then a NUL.
std::string Str(const std::string& t) {
  const int32_t n = static_cast<int32_t>(t.size() + 1);
  return std::string(reinterpret_cast<const char*>(&n), 4) + t + std::string(1, '\0');
}
// A bare count with no text after it, for forging counts that are out of range or too large for
// the data.
std::string Count(int32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }

TEST(CppConfig, LoadRefusals) {
  TTempDir dir;
  // A valid five-text file; the cases reuse its tail after the 8 header bytes.
  const std::string good = Header("TFCF", 100) + Str("p") + Str("v") + Str("a") + Str("c") + Str("m");
  // Each case pairs file bytes with the expected result. A count of 65536 or a negative count is
  // refused. A count of 50 with only 3 bytes left loads: that text and every later one read as
  // empty.
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT result;
  } cases[] = {
      {"wrong magic", Header("TFCX", 100) + good.substr(8), E_UNEXPECTED},
      {"version 99", Header("TFCF", 99) + good.substr(8), E_UNEXPECTED},
      {"version 101", Header("TFCF", 101) + good.substr(8), E_UNEXPECTED},
      {"too short", "TFCF", E_UNEXPECTED},
      {"empty", "", E_UNEXPECTED},
      {"count over 65535", Header("TFCF", 100) + Str("p") + Count(65536) + std::string(10, 'x'), E_UNEXPECTED},
      {"negative count", Header("TFCF", 100) + Count(-2), E_UNEXPECTED},
      {"cut short reads empty", Header("TFCF", 100) + Str("p") + Count(50) + "abc", S_OK},
  };
  // Each configuration starts filled with kSample, so texts that still equal it after a refusal
  // show that nothing was replaced.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(std::string(c.name) + ".tfcfg", c.bytes);
    auto cfg = NewConfig();
    SetConfigTexts(cfg.Get(), kSample);
    EXPECT_EQ(Load(cfg.Get(), path), c.result);
    const TCppConfigTexts t = GetConfigTexts(cfg.Get());
    if (c.result == S_OK) {
      EXPECT_EQ(t.AvrPath, "p");
      EXPECT_EQ(t.Variables, "");
      EXPECT_EQ(t.Makefile, "");
    } else {
      EXPECT_EQ(t.AvrPath, kSample.AvrPath);  // unchanged
      EXPECT_EQ(t.Makefile, kSample.Makefile);
    }
  }
  auto cfg = NewConfig();
  SetConfigTexts(cfg.Get(), kSample);
  // A missing file, a folder and an empty path are each refused before anything is read.
  EXPECT_EQ(Load(cfg.Get(), dir.File("missing.tfcfg")), E_INVALIDARG);
  EXPECT_EQ(Load(cfg.Get(), dir.Path()), E_INVALIDARG);
  EXPECT_EQ(Load(cfg.Get(), ""), E_INVALIDARG);
  // A FIFO is refused before it is read: without a writer its open would block the
  // window. This one has a writer that has put a whole configuration in already, so a
  // reader that takes it would load it instead of refusing.
  const std::string fifo = dir.File("pipe.tfcfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening read-write does not block and keeps a writer on the pipe, so the data written next
  // stays readable.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, good.data(), good.size()), static_cast<ssize_t>(good.size()));
  EXPECT_EQ(Load(cfg.Get(), fifo), E_INVALIDARG);
  EXPECT_EQ(GetConfigTexts(cfg.Get()).AvrPath, kSample.AvrPath);
  ::close(writer);
}

// Texts are kept as bytes: whatever a file holds is saved back as it was read, valid
// UTF-8 or not.
TEST(CppConfig, LoadAndSaveKeepEveryByte) {
  TTempDir dir;
  // None of these is valid UTF-8, so a conversion that altered such input would show up in the
  // saved bytes.
  const std::string texts[] = {
      "\xED\xA0\x80\x80",          // a lone high surrogate's form and a stray byte
      "\xED\xA0\x80\xED\xB0\x80",  // a high and a low surrogate's forms
      "\xED\xB3\x83\xA4",          // an escape's form before a byte it would pair with
      "Gr\xFC\xDF" "e \xC3\xA4",    // Windows-1252 beside UTF-8
      std::string("\x00\xFF\xC0\x80", 4),
  };
  std::string file = Header("TFCF", 100);
  for (const std::string& t : texts) file += Str(t);
  const std::string path = dir.Write("odd.tfcfg", file), saved = dir.File("saved.tfcfg");
  auto cfg = NewConfig();
  ASSERT_EQ(Load(cfg.Get(), path), S_OK);
  ASSERT_EQ(Save(cfg.Get(), saved), S_OK);
  // The saved file must equal the loaded one byte for byte, header included.
  EXPECT_EQ(ReadFileText(saved), file);
}

TEST(CppConfig, SaveRefusesWhatLoadWouldRefuse) {
  TTempDir dir;
  const std::string path = dir.File("big.tfcfg");
  auto cfg = NewConfig();
  SetConfigTexts(cfg.Get(), kSample);
  ASSERT_EQ(Save(cfg.Get(), path), S_OK);
  const std::string before = ReadFileText(path);

  // One byte over the limit is refused.
  cfg->SetMakefile(WideString(std::string(kCppConfigMaxText + 1, 'm')).Raw());
  EXPECT_EQ(Save(cfg.Get(), path), E_INVALIDARG);
  EXPECT_EQ(ReadFileText(path), before);  // the old file stays whole

  // Exactly the limit is accepted and reads back at full length.
  cfg->SetMakefile(WideString(std::string(kCppConfigMaxText, 'm')).Raw());
  ASSERT_EQ(Save(cfg.Get(), path), S_OK);
  auto back = NewConfig();
  ASSERT_EQ(Load(back.Get(), path), S_OK);
  EXPECT_EQ(GetConfigTexts(back.Get()).Makefile.size(), kCppConfigMaxText);

  // A path in a folder that does not exist cannot be written and gives E_FAIL.
  EXPECT_EQ(Save(cfg.Get(), dir.File("no/such/folder/x.tfcfg")), E_FAIL);
}

}  // namespace
