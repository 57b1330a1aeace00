#include "uReginiObj.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport_testutil.h"

namespace fs = std::filesystem;

// A literal with NUL bytes inside.
#define BIN(lit) std::string(lit, sizeof(lit) - 1)

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Spit(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path Golden(const char* name) { return fs::path(TF_TEST_SOURCE_DIR) / "testdata" / name; }

// Every row as "section|key|value|type|extra|extraInt", in table order.
std::vector<std::string> Rows(TReginiObj& store) {
  std::vector<std::string> out;
  TCsvDB& t = store.Table();
  for (int r = 1; r <= t.RecordCount(); ++r) {
    auto text = [&](int c) { return t.GetField(r, c).GetValue().AsString(); };
    out.push_back(text(TReginiObj::colSection) + "|" + text(TReginiObj::colKey) + "|" + text(TReginiObj::colValue) +
                  "|" + std::to_string(t.GetField(r, TReginiObj::colType).AsInteger()) + "|" +
                  text(TReginiObj::colExtraText) + "|" + std::to_string(t.GetField(r, TReginiObj::colExtraInt).AsInteger()));
  }
  return out;
}

std::string Read(TReginiObj& s, std::string_view section, std::string_view key, int* status = nullptr) {
  return s.ReadValue(section, key, Variant(), status).AsString();
}

class ReginiFile : public ::testing::Test {
 protected:
  TTempDir scratch;
  fs::path dir{scratch.Path()};
};

// Files read and written back byte for byte; files in another form come back in the
// canonical one.
TEST(ReginiGolden, LoadAndSaveGiveTheCanonicalBytes) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"store_example.ini", "store_example.ini"},
      {"store_mixed.ini", "store_mixed.ini"},
      {"store_binary.zib", "store_binary.zib"},
      {"store_rima.ini", "store_rima.expected.ini"},
      {"store_handwritten.ini", "store_handwritten.expected.ini"},
  };
  for (auto [in, expected] : cases) {
    SCOPED_TRACE(in);
    TReginiObj store;
    ASSERT_EQ(store.LoadFromText(Slurp(Golden(in))), S_OK);
    const std::string saved = store.SaveToText();
    EXPECT_EQ(saved, Slurp(Golden(expected)));
    TReginiObj again;
    ASSERT_EQ(again.LoadFromText(saved), S_OK);
    EXPECT_EQ(again.SaveToText(), saved);
  }
}

TEST(ReginiGolden, ExampleFromWrites) {
  TReginiObj store;
  store.WriteValue("TERM", "ColorBgrnd", Variant(int32_t{1}));
  store.WriteValue("MISC", "X", Variant("a b"));
  EXPECT_EQ(store.SaveToText(), Slurp(Golden("store_example.ini")));
  store.SetBinary(true);  // ignored: the store holds rows
  EXPECT_FALSE(store.Binary());
}

TEST(ReginiGolden, WhatTheFilesHold) {
  TReginiObj mixed;
  ASSERT_EQ(mixed.LoadFromText(Slurp(Golden("store_mixed.ini"))), S_OK);
  EXPECT_EQ(Read(mixed, "Alpha", "Multi"), "line1\r\nline2\nend");
  EXPECT_EQ(Read(mixed, "Alpha", "Quote"), "say \"hi\"");
  EXPECT_EQ(Read(mixed, "Alpha", "Special"), "a=b;c");
  EXPECT_EQ(Read(mixed, "", "Top"), "in the empty section");
  EXPECT_EQ(Read(mixed, "beta", "ComPort"), "COM1");
  EXPECT_EQ(Read(mixed, "beta", "comport"), "com2");
  EXPECT_EQ(Read(mixed, "GAMMA", "Tab"), "a\tb");
  int status = -1;
  EXPECT_EQ(Read(mixed, "alpha", "Multi", &status), "");  // sections are exact
  EXPECT_EQ(status, 1);

  TReginiObj binary;
  ASSERT_EQ(binary.LoadFromText(Slurp(Golden("store_binary.zib"))), S_OK);
  EXPECT_TRUE(binary.Binary());
  EXPECT_EQ(binary.Version(), "2.7.15.24");
  EXPECT_EQ(Rows(binary), (std::vector<std::string>{"|Top|t|1||0", "MISC|X|a b|1||0", "TERM|ColorBgrnd|1|1||0",
                                                    "TERM|Drv|v;w|2|e|7"}));

  TReginiObj hand;
  ASSERT_EQ(hand.LoadFromText(Slurp(Golden("store_handwritten.ini"))), S_OK);
  EXPECT_EQ(hand.Version(), "1.0");
  EXPECT_FALSE(hand.Binary());
  EXPECT_EQ(Read(hand, "Sect", "dup"), "new");
  EXPECT_EQ(Read(hand, "Sect", "k", &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Read(hand, "Othe", "y"), "1");
}

TEST(Regini, ValuesComeBackAsTheyWereWritten) {
  const std::vector<std::string> texts = {"line\r\nbreak", "cr\ronly", "lf\nonly", "say \"hi\"", "a=b",  "x;y",
                                          "",              " lead",    "{CR}",    "\xC3\xA4\xE2\x82\xAC", "\"",  "a\\nb",
                                          // brace names as text, next to real line breaks and codes
                                          "{LF}", "{CRLF}", "a{CR}\r{LF}\n{CRLF}b", "{{LF}}", "{123}", "{123}LF}",
                                          "{123}123}CRLF}", "{123}{CR}", "{CR}LF}", "{CR", "{", "}{LF", "{125}"};
  TReginiObj store;
  for (size_t i = 0; i < texts.size(); ++i) store.WriteValue("S", "k" + std::to_string(i), Variant(texts[i]));
  store.WriteValue("S", "b", Variant(true));
  store.WriteValue("S", "d", Variant(0.1));
  store.WriteValue("S", "w", Variant(u"wide"));
  const std::string file = store.SaveToText();
  EXPECT_NE(file.find("k0=\"line{CRLF}break\""), std::string::npos) << file;
  EXPECT_NE(file.find("k6=\"\"\r\n"), std::string::npos);
  EXPECT_NE(file.find("b=\"True\""), std::string::npos);
  EXPECT_NE(file.find("d=\"0.1\""), std::string::npos);
  EXPECT_NE(file.find("k11=\"a\\nb\""), std::string::npos);  // a backslash is no escape
  EXPECT_NE(file.find("k12=\"{123}LF}\""), std::string::npos) << file;
  EXPECT_NE(file.find("k16=\"{123}\""), std::string::npos) << file;  // left as it is
  TReginiObj back;
  ASSERT_EQ(back.LoadFromText(file), S_OK);
  for (size_t i = 0; i < texts.size(); ++i) {
    int status = -1;
    EXPECT_EQ(Read(back, "S", "k" + std::to_string(i), &status), texts[i]) << i;
    EXPECT_EQ(status, 0);
  }
  EXPECT_TRUE(back.ReadValue("S", "b").AsBoolean());
  EXPECT_EQ(back.ReadValue("S", "d").AsFloat(), 0.1);
  EXPECT_EQ(Read(back, "S", "w"), "wide");
}

// Files written before brace names were protected read as they always did.
TEST(Regini, OlderFilesReadAsBefore) {
  TReginiObj old;
  ASSERT_EQ(old.LoadFromText("[ZIA2.7.15.24]\r\n[S]\r\na=\"x{CRLF}y{LF}z{CR}\"\r\nb=\"{123}{59}{LF\"\r\n"
                             "c=\"{123}LF{125}\"\r\n"),
            S_OK);
  EXPECT_EQ(Read(old, "S", "a"), "x\r\ny\nz\r");
  EXPECT_EQ(Read(old, "S", "b"), "{123}{59}{LF");
  EXPECT_EQ(Read(old, "S", "c"), "{123}LF{125}");  // a by-index text that held "{LF}"
}

// Keys and sections the text form cannot hold are refused; the file stays as it was.
TEST_F(ReginiFile, UnstorableKeysAreRefusedAndNeverWritten) {
  const std::string path = (dir / "TarvoFlash.ini").string();
  TReginiObj s;
  ASSERT_EQ(s.WriteValue("MISC", "X", Variant("a b")), S_OK);
  ASSERT_EQ(s.WriteValue("TERM", "ColorBgrnd", Variant(int32_t{1})), S_OK);
  ASSERT_EQ(s.SaveToFile(path), S_OK);
  const std::string before = Slurp(path);
  const struct {
    const char* section;
    const char* key;
  } bad[] = {{"MISC", "a\"b"}, {"MISC", "\""},    {"MISC", "a=b"},  {"MISC", "="},     {"MISC", "a\r\nb"},
             {"MISC", "a\nb"}, {"MISC", "a\r"},   {"MISC", "[x"},   {"MISC", "[MISC]"}, {"A\r\nB", "k"},
             {"A\nB", "k"},    {"A\rB", "k"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.section) + " / " + b.key);
    EXPECT_EQ(s.WriteValue(b.section, b.key, Variant("v")), E_INVALIDARG);
    EXPECT_EQ(s.RowCount(), 2);
    int status = -1;
    s.ReadValue(b.section, b.key, Variant(), &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(s.SaveToFile(path), S_OK);
    EXPECT_EQ(Slurp(path), before);
  }
  // Keys that only look odd stay allowed.
  for (const char* key : {"", "a[b", "a]", "a;b", " k", "a b"}) EXPECT_EQ(s.WriteValue("MISC", key, Variant("v")), S_OK);

  // A row that came in some other way (here: straight into the table) would read back
  // as another row: the text form leaves it out and saves the rest. The binary form
  // holds any key.
  TReginiObj direct;
  ASSERT_EQ(direct.LoadFromFile(path), S_OK);
  ASSERT_EQ(Read(direct, "MISC", "X"), "a b");
  direct.Table().SetField(1, TReginiObj::colKey, Variant("x=y"));
  EXPECT_EQ(direct.SaveToFile(path), S_OK);
  EXPECT_EQ(Slurp(path), "[ZIA2.7.15.24]\r\n[TERM]\r\nColorBgrnd=\"1\"\r\n");
  TReginiObj binary;
  ASSERT_EQ(binary.LoadFromText(BIN("[ZIB\x01\0\0\0]\x01\0\0\0\x03\0\0\0a=b\x01\0\0\0v\0\0\0\0\0\0\0\0\x00\0\0\0")), S_OK);
  ASSERT_EQ(Read(binary, "", "a=b"), "v");
  const std::string zib = (dir / "x.zib").string();
  EXPECT_EQ(binary.SaveToFile(zib), S_OK);
  TReginiObj back;
  ASSERT_EQ(back.LoadFromFile(zib), S_OK);
  EXPECT_EQ(Read(back, "", "a=b"), "v");
}

// A row whose key the writer cannot write (a key holding a double quote, written by
// hand or by an older version) is written back as the line it was read from. It never
// stops the other rows from being saved.
TEST_F(ReginiFile, RowsWithKeysTheWriterCannotWriteAreKeptAsRead) {
  const std::string path = (dir / "TarvoFlash.ini").string();
  const struct {
    const char* name;
    const char* header;
    std::string line;
    std::string row;  // as Rows() shows it
    std::string saved;  // the line it is saved as
  } cases[] = {
      {"quote in the key", "[ZIA2.7.15.24]", "k\"ey=\"v\"", "MISC|k\"ey||0||-1", "k\"ey=\"v\""},
      {"key of one quote", "[ZIA2.7.15.24]", "\"=\"x\"", "MISC|\"||0||-1", "\"=\"x\""},
      {"quoted part in the key", "[ZIA2.7.15.24]", "a\"x\"b=\"v\"", "MISC|a\"x\"b|v|1||0", "a\"x\"b=\"v\""},
      {"and extra columns", "[ZIA2.7.15.24]", "a\"x\"b=\"v\";C;e;4", "MISC|a\"x\"b|v|2|e|4", "a\"x\"b=\"v\";C;e;4"},
      // The older form's line would read otherwise now: the row is written anew.
      {"older form", "[RIMA2.5]", "a\"x\"b=2;\"v\";e;4", "MISC|a\"x\"b|v|2|e|4", "a\"x\"b=\"v\";C;e;4"},
      {"older form, key leaving a quote open", "[RIMA2.5]", "k\"ey=x\"=2;\"v\";e;4", "MISC|k\"ey|v|2|e|4",
       "k\"ey=\"=\"v\";C;e;4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(path, std::string(c.header) + "\r\n[MISC]\r\n" + c.line + "\r\nX=\"a\"\r\n[TERM]\r\nColorBgrnd=\"1\"\r\n");
    TReginiObj s;
    ASSERT_EQ(s.LoadFromFile(path), S_OK);
    ASSERT_EQ(s.WriteValue("TERM", "ColorBgrnd", Variant(int32_t{2})), S_OK);
    ASSERT_EQ(s.WriteValue("MISC", "New", Variant("n")), S_OK);
    const std::vector<std::string> rows = Rows(s);
    EXPECT_NE(std::find(rows.begin(), rows.end(), c.row), rows.end()) << ::testing::PrintToString(rows);
    ASSERT_EQ(s.SaveToFile(path), S_OK);
    const std::string saved = Slurp(path);
    EXPECT_NE(saved.find("\r\n" + c.saved + "\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("ColorBgrnd=\"2\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("New=\"n\""), std::string::npos) << saved;
    // Read again, the file gives the same rows, and saving those gives the same bytes.
    TReginiObj again;
    ASSERT_EQ(again.LoadFromFile(path), S_OK);
    EXPECT_EQ(Rows(again), Rows(s));
    EXPECT_EQ(again.SaveToText(), saved);
  }
  // Such a row can be deleted.
  TReginiObj s;
  ASSERT_EQ(s.LoadFromText("[ZIA2.7.15.24]\r\n[MISC]\r\nq\"=\"1\"\r\nX=\"a\"\r\n"), S_OK);
  s.DeleteKey("MISC", "q\"");
  EXPECT_EQ(s.SaveToText(), "[ZIA2.7.15.24]\r\n[MISC]\r\nX=\"a\"\r\n");
}

TEST(Regini, RowsAreNamedBySectionAndKeyExactly) {
  TReginiObj s;
  s.WriteValue("TERM", "ComPort", Variant(int32_t{1}));
  s.WriteValue("TERM", "comport", Variant(int32_t{2}));
  s.WriteValue("term", "ComPort", Variant(int32_t{3}));
  s.WriteValue("TERM", "ComPort", Variant(int32_t{4}));  // changes the first row in place
  EXPECT_EQ(s.RowCount(), 3);
  EXPECT_EQ(s.ReadValue("TERM", "ComPort").AsInteger(), 4);
  EXPECT_EQ(s.ReadValue("TERM", "comport").AsInteger(), 2);
  EXPECT_EQ(s.ReadValue("term", "ComPort").AsInteger(), 3);

  int status = -1;
  EXPECT_EQ(s.ReadValue("TERM", "none", Variant("a{CR}b"), &status).AsString(), "a\rb");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(s.ReadValue("TERM", "none", Variant(int32_t{9}), &status).AsInteger(), 9);

  s.DeleteKey("TERM", "comport");
  s.DeleteKey("TERM", "never");
  EXPECT_EQ(s.RowCount(), 2);
  s.ReadValue("TERM", "comport", Variant(), &status);
  EXPECT_EQ(status, 1);

  // A row read from a file keeps its type and extra columns when its value changes.
  TReginiObj f;
  ASSERT_EQ(f.LoadFromText("[ZIA]\r\n[P]\r\nx=\"v\";C;more;5\r\n"), S_OK);
  f.WriteValue("P", "x", Variant("w"));
  EXPECT_EQ(f.SaveToText(), "[ZIA2.7.15.24]\r\n[P]\r\nx=\"w\";C;more;5\r\n");
}

TEST(Regini, EmptyStoreWritesTheHeaderOnly) {
  TReginiObj s;
  EXPECT_EQ(s.SaveToText(), "[ZIA2.7.15.24]\r\n");
  s.SetBinary(true);
  EXPECT_EQ(s.SaveToText(), BIN("[ZIB\x0a\0\0\0" "2.7.15.24]"));
  EXPECT_EQ(s.LoadFromStream(nullptr), E_INVALIDARG);
  EXPECT_EQ(s.SaveToStream(nullptr), E_INVALIDARG);
}

// Damaged files load as far as they go and never bring the program down.
struct TDamaged {
  const char* name;
  std::string data;
  HRESULT result;
  std::vector<std::string> rows;  // for result 1: the rows stay those of before
};

TEST(ReginiDamaged, LoadsAsFarAsTheRulesGo) {
  const std::vector<std::string> before = {"OLD|k|v|1||0"};
  const std::string big(1 << 20, 'x');
  const std::vector<TDamaged> cases = {
      {"empty", "", S_FALSE, before},
      {"no bracket", "[ZIA2.7.15.24", S_FALSE, before},
      {"bracket on line 2", "[ZIA\r\n[MISC]\r\nx=1\r\n", S_FALSE, before},
      {"bracket on line 2, LF", "[ZIA\n[MISC]\nx=1\n", S_FALSE, before},
      {"unknown tag", "[FOO2.7.15.24]\r\nx=1\r\n", S_FALSE, before},
      {"lower-case tag", "[zia2.7.15.24]\r\n", S_FALSE, before},
      {"no text at all", std::string(1 << 16, '\0'), S_FALSE, before},
      {"header only", "[ZIA]", S_OK, {}},
      {"rest of the header line", "[ZIA1]junk\r\n", S_OK, {"|junk||0||-1"}},
      {"unclosed quote", "[ZIA]\r\nk=\"abc\r\n", S_OK, {"|k||0||-1"}},  // the quote hides the end
      {"nothing after =", "[ZIA]\r\nk=\r\n", S_OK, {"|k||0||-1"}},
      {"no key", "[ZIA]\r\n=v\r\n", S_OK, {"||v|1||0"}},
      {"second = ends the value", "[ZIA]\r\nk=a=b\r\n", S_OK, {"|k|a|1||0"}},
      {"type letter below A", "[ZIA]\r\nk=\"v\";!;e;3\r\n", S_OK, {"|k|v|0|e|3"}},
      {"type letter \\xFF", "[ZIA]\r\nk=\"v\";\xFF;e;3\r\n", S_OK, {"|k|v|190|e|3"}},
      {"extra integer not a number", "[ZIA]\r\nk=\"v\";C;e;x1\r\n", S_OK, {"|k|v|2|e|-1"}},
      {"extra integer too big", "[ZIA]\r\nk=\"v\";C;e;99999999999\r\n", S_OK, {"|k|v|2|e|-1"}},
      {"older form, bad type", "[RIMA]\r\nk=zz;\"v\";e;4\r\n", S_OK, {"|k|v|0|e|4"}},
      {"older form, type 300", "[RIMA]\r\nk=300;\"v\";e;4\r\n", S_OK, {"|k|v|44|e|4"}},
      {"section without bracket", "[ZIA]\r\n[ab\r\nk=1\r\n[\r\nj=2\r\n", S_OK, {"a|k|1|1||0", "|j|2|1||0"}},
      {"NUL inside a row", BIN("[ZIA]\r\nk=\"a\0b\"\r\n"), S_OK, {BIN("|k|a\0b|1||0")}},
      {"long value", "[ZIA]\r\nk=\"" + big + "\"\r\n", S_OK, {"|k|" + big + "|1||0"}},
      {"long key, no =", "[ZIA]\r\n" + big, S_OK, {"|" + big + "||0||-1"}},
      {"many separators", "[ZIA]\r\nk=" + std::string(1 << 20, ';') + "\r\n", S_OK, {"|k||0||-1"}},
      {"many quotes", "[ZIA]\r\nk=" + std::string((1 << 20) + 2, '"') + "\r\n", S_OK,
       {"|k|" + std::string(1 << 19, '"') + "|1||0"}},
      {"many quotes, unclosed", "[ZIA]\r\nk=" + std::string((1 << 20) + 1, '"') + "\r\n", S_OK, {"|k||0||-1"}},
      {"many =", "[ZIA]\r\n" + std::string(1 << 20, '=') + "\r\n", S_OK, {"|||0||-1"}},
      {"long header", "[ZIA" + std::string(1 << 20, '1') + "]", S_OK, {}},
      {"binary, cut in the version", BIN("[ZIB\x0a\0\0\0" "2.7"), S_FALSE, before},
      {"binary, negative version length", BIN("[ZIB\xff\xff\xff\xff"), S_FALSE, before},
      {"binary, cut in a record", BIN("[ZIB\x01\0\0\0]\x01\0\0\0\x05\0\0\0ab"), S_OK, {}},
      {"binary, huge count", BIN("[ZIB\x01\0\0\0]\x01\0\0\0\xff\xff\xff\x7f"), S_OK, {}},
      {"binary, NUL in a text",
       BIN("[ZIB\x01\0\0\0]\x03\x01\0\0\x02\0\0\0k\0\x01\0\0\0v\x00\0\0\0\x07\0\0\0\x01\0\0\0S"), S_OK,
       {"S|k|v|3||7"}},
  };
  for (const TDamaged& c : cases) {
    SCOPED_TRACE(c.name);
    TReginiObj store;
    store.WriteValue("OLD", "k", Variant("v"));
    ASSERT_EQ(store.LoadFromText(c.data), c.result);
    EXPECT_EQ(Rows(store), c.rows);
    // Whatever was read is written so that it reads back as the same rows.
    const std::string saved = store.SaveToText();
    TReginiObj again;
    EXPECT_EQ(again.LoadFromText(saved), S_OK);
    EXPECT_EQ(Rows(again), Rows(store));
    EXPECT_EQ(again.SaveToText(), saved);
  }
}

// A file that ends inside a row was cut short: the load says so and reads the rows
// before the cut; a last line without its line end that is whole is no cut.
TEST(ReginiCut, AFileThatEndsInsideARowIsCutShort) {
  const struct {
    const char* name;
    std::string data;
    bool cut;
    std::vector<std::string> rows;
  } cases[] = {
      {"inside a quoted value", "[ZIA]\r\n[C]\r\na=\"1\"\r\nMakefile=\"all: robot", true, {"C|a|1|1||0", "C|Makefile||0||-1"}},
      {"inside a key", "[ZIA]\r\na=\"1\"\r\nMake", true, {"|a|1|1||0", "|Make||0||-1"}},
      {"after the equals sign, an emptied value", "[ZIA]\r\nk=", false, {"|k||0||-1"}},
      {"inside a section name", "[ZIA]\r\n[TE", true, {}},
      {"before the type letter", "[ZIA]\r\nk=\"v\";", true, {"|k|v|1||0"}},
      {"before the extra text", "[ZIA]\r\nk=\"v\";C;", true, {"|k|v|2||-1"}},
      {"before the extra integer", "[ZIA]\r\nk=\"v\";C;e;", true, {"|k|v|2|e|-1"}},
      {"inside the extra integer", "[ZIA]\r\nk=\"v\";C;e;-", true, {"|k|v|2|e|-1"}},
      {"zero bytes after the last line", BIN("[ZIA]\r\nk=\"v\"\r\n\0\0\0\0"), true, {"|k|v|1||0", BIN("|\0\0\0\0||0||-1")}},
      {"zero bytes in a value", BIN("[ZIA]\r\nk=\"v\0\0\0"), true, {"|k||0||-1"}},
      {"binary, inside a record", BIN("[ZIB\x01\0\0\0]\x01\0\0\0\x05\0\0\0ab"), true, {}},
      {"whole, with its line end", "[ZIA]\r\nk=\"v\";C;e;-1\r\n", false, {"|k|v|2|e|-1"}},
      {"whole, LF only", "[ZIA]\nk=\"v\"\n[S]\n", false, {"|k|v|1||0"}},
      {"last line whole without its line end", "[ZIA]\r\nk=\"v\";C;e;12", false, {"|k|v|2|e|12"}},
      {"last line a value without quotes", "[ZIA]\r\nk=v", false, {"|k|v|1||0"}},
      {"last line a section", "[ZIA]\r\nk=\"v\"\r\n[S]", false, {"|k|v|1||0"}},
      {"last line a quoted empty value", "[ZIA]\r\nk=\"\"", false, {"|k||1||0"}},
      {"cut after the CR of a whole line", "[ZIA]\r\nk=\"v\"\r", false, {"|k|v|1||0"}},
      {"header only, no line end", "[ZIA2.7.15.24]", false, {}},
      {"binary, whole", BIN("[ZIB\x01\0\0\0]\x03\0\0\0\x01\0\0\0k\x01\0\0\0v\0\0\0\0\x07\0\0\0\x01\0\0\0S"), false,
       {"S|k|v|3||7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TReginiObj store;
    ASSERT_EQ(store.LoadFromText(c.data), S_OK);
    EXPECT_EQ(store.CutShort(), c.cut);
    EXPECT_EQ(Rows(store), c.rows);
    // The next load starts afresh.
    ASSERT_EQ(store.LoadFromText("[ZIA]\r\n"), S_OK);
    EXPECT_FALSE(store.CutShort());
  }
}

// The last line of a settings file, without its line end: blanks, an end mark and rows the
// reader reads whole are no cut; a real cut loses its own row only, and the rows above
// it (one for the same key too) keep their values. A driver script reads the same lines
// as before, its blanks too.
TEST(ReginiCut, OnlyALastLineThatEndsInsideItsRowIsCutAndLeftOut) {
  const std::string above = "[ZIA]\r\n[S]\r\na=\"1\"\r\n";
  const std::string a = "S|a|1|1||0";
  const struct {
    const char* name;
    std::string last;
    bool cut;
    std::vector<std::string> rows;    // read for the settings
    std::vector<std::string> script;  // read for a driver script
  } cases[] = {
      {"blanks", "   ", false, {a}, {a, "S|   ||0||-1"}},
      {"a tab", "\t", false, {a}, {a, "S|\t||0||-1"}},
      {"a DOS end mark", "\x1A", false, {a}, {a, "S|\x1A||0||-1"}},
      {"a blank after a section", "[NOTES] ", false, {a}, {a}},
      {"an end mark after a row", "b=\"2\"\x1A", false, {a, "S|b|2|1||0"}, {a, "S|b|2|1||0"}},
      {"an emptied value", "Key=", false, {a, "S|Key||0||-1"}, {a, "S|Key||0||-1"}},
      {"a value without quotes holding one", "Name=5\" disk", false, {a, "S|Name||0||-1"}, {a, "S|Name||0||-1"}},
      {"inside a section name", "[TE", true, {a}, {a}},
      {"inside a key", "Make", true, {a}, {a, "S|Make||0||-1"}},
      {"inside a quoted value", "b=\"/media/sti", true, {a}, {a, "S|b||0||-1"}},
      {"an odd quote after a doubled one", "b=\"x\"\"y", true, {a}, {a, "S|b||0||-1"}},
      {"after the equals sign, before the type", "b=\"2\";", true, {a}, {a, "S|b|2|1||0"}},
      {"without the extra integer", "b=\"2\";C;note", true, {a}, {a, "S|b|2|2|note|-1"}},
      {"a key above, cut", "a=\"2", true, {a}, {"S|a||0||-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TReginiObj settings;
    settings.SetLeaveOutCutEnd(true);
    ASSERT_EQ(settings.LoadFromText(above + c.last), S_OK);
    EXPECT_EQ(settings.CutShort(), c.cut);
    EXPECT_EQ(Rows(settings), c.rows);
    TReginiObj script;
    ASSERT_EQ(script.LoadFromText(above + c.last), S_OK);
    EXPECT_EQ(script.CutShort(), c.cut);
    EXPECT_EQ(Rows(script), c.script);
  }
}

// Whatever the writer writes is never taken for cut short, nor is any part of it that
// ends at a line end; a cut inside any of its rows before the value's closing quote is.
TEST(ReginiCut, NothingTheWriterWritesIsTakenForCut) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  const std::string keyChars = "abcXYZ09 ;{}'&^`_.-[]\"=\r\n\t\x01\xe4";
  const std::string valueChars = "ab ;\"={}[]\r\n\t,'CRLF\x01\xff";
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    TReginiObj store;
    // Typed rows and rows whose key the writer cannot write come only from files.
    ASSERT_EQ(store.LoadFromText("[ZIA]\r\n[P]\r\nt=\"x;\"\"y\";C;e x;-7\r\nq\"k=\"v\"\r\n"), S_OK);
    const int rows = static_cast<int>(next() % 12);
    for (int r = 0; r < rows; ++r) {
      std::string section, key, value;
      for (int n = static_cast<int>(next() % 4); n > 0; --n) section += keyChars[next() % keyChars.size()];
      for (int n = 1 + static_cast<int>(next() % 6); n > 0; --n) key += keyChars[next() % keyChars.size()];
      for (int n = static_cast<int>(next() % 10); n > 0; --n) value += valueChars[next() % valueChars.size()];
      store.WriteValue(section, key, next() % 4 == 0 ? Variant(static_cast<int32_t>(next()) - 9000) : Variant(value));
    }
    const std::string written = store.SaveToText();
    TReginiObj again;
    ASSERT_EQ(again.LoadFromText(written), S_OK);
    EXPECT_FALSE(again.CutShort()) << written;
    EXPECT_EQ(Rows(again), Rows(store));
    for (size_t end = written.find('\n'); end != std::string::npos; end = written.find('\n', end + 1)) {
      TReginiObj part;
      ASSERT_EQ(part.LoadFromText(written.substr(0, end + 1)), S_OK);
      EXPECT_FALSE(part.CutShort()) << written.substr(0, end + 1);
      // Cut anywhere in the next row up to its value's closing quote.
      const size_t lineEnd = written.find("\r\n", end + 1);
      if (lineEnd == std::string::npos || written[end + 1] == '[') continue;
      const std::string line = written.substr(end + 1, lineEnd - end - 1);
      if (line.find('"') < line.find('=')) continue;  // a key the writer keeps as read
      const size_t valueEnd = line[line.size() - 1] == '"' ? line.size() - 1 : line.rfind("\";");
      for (size_t cut = 1; cut < valueEnd; ++cut) {
        TReginiObj cutPart;
        const std::string data = written.substr(0, end + 1 + cut);
        ASSERT_EQ(cutPart.LoadFromText(data), S_OK);
        // A cut between the two quotes of a doubled one looks like a value's end.
        const std::string head = line.substr(0, cut);
        if (head.back() == '"' && head.size() > line.find('=') + 2) continue;
        // A cut right after the "=" reads as an emptied value, and one inside a key of
        // blanks as blanks after the last row.
        if (cut == line.find('=') + 1 || head.find_first_not_of(" \t") == std::string::npos) continue;
        EXPECT_TRUE(cutPart.CutShort()) << data;
      }
    }
  }
}

TEST_F(ReginiFile, FilesAreReplacedWhole) {
  const std::string path = (dir / "TarvoFlash.ini").string();
  TReginiObj s;
  EXPECT_EQ(s.LoadFromFile(path), E_INVALIDARG);
  EXPECT_EQ(s.LoadFromFile(dir.string()), E_ACCESSDENIED);  // a folder cannot be read
  // A FIFO is refused at once; reading it would wait for a writer that never comes.
  const std::string fifo = (dir / "fifo.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(s.LoadFromFile(fifo), E_ACCESSDENIED);
  EXPECT_EQ(s.LoadFromFile("/dev/zero"), E_ACCESSDENIED);
  s.WriteValue("MISC", "X", Variant("a b"));
  s.WriteValue("TERM", "ColorBgrnd", Variant(int32_t{1}));
  EXPECT_EQ(s.SaveToFile(path), S_OK);
  EXPECT_EQ(Slurp(path), Slurp(Golden("store_example.ini")));

  TReginiObj back;
  EXPECT_EQ(back.LoadFromFile(path), S_OK);
  EXPECT_EQ(back.ReadValue("TERM", "ColorBgrnd").AsInteger(), 1);
  EXPECT_EQ(back.SaveToFile((dir / "no" / "such" / "folder.ini").string()), E_ACCESSDENIED);
  EXPECT_EQ(back.SaveToFile(dir.string()), E_ACCESSDENIED);  // a folder is not replaced
  EXPECT_TRUE(fs::is_directory(dir));
}

// A save that fails half way (here: the file size limit) leaves the old file as it was
// and no temporary file behind.
TEST_F(ReginiFile, FailedSaveKeepsTheOldFile) {
  const std::string path = (dir / "TarvoFlash.ini").string();
  const std::string old = Slurp(Golden("store_mixed.ini"));
  Spit(path, old);
  TReginiObj s;
  ASSERT_EQ(s.LoadFromFile(path), S_OK);
  s.WriteValue("BIG", "v", Variant(std::string(100000, 'x')));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const HRESULT hr = s.SaveToFile(path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(Slurp(path), old);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"TarvoFlash.ini"});
  EXPECT_EQ(s.SaveToFile(path), S_OK);  // and the next save goes through
  EXPECT_NE(Slurp(path), old);
}

// Numbers in the file use "." whatever the user's locale says.
TEST_F(ReginiFile, NumbersIgnoreTheLocale) {
  const fs::path locales = dir / "locales";
  fs::create_directories(locales);
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no de_DE locale can be made here";
  EnvGuard env;
  env.Set("LOCPATH", locales.c_str());
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "the locale does not load";
  const bool comma = std::strcmp(std::localeconv()->decimal_point, ",") == 0;

  TReginiObj s;
  s.WriteValue("N", "f", Variant(1234.5));
  const std::string text = s.SaveToText();
  TReginiObj back;
  back.LoadFromText(text);
  const double read = back.ReadValue("N", "f").AsFloat();
  std::setlocale(LC_ALL, previous.c_str());

  EXPECT_TRUE(comma);
  EXPECT_NE(text.find("f=\"1234.5\""), std::string::npos) << text;
  EXPECT_EQ(read, 1234.5);
}

}  // namespace
