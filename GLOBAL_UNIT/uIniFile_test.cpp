/*
 * Tests the settings object and its UTF-8 helpers. A recording stub checks what RegisterValues
 * hands to RegisterValue, and the IniFile fixture points XDG_DATA_HOME at a scratch folder,
 * creates a real object and registers four settings (indices 0 to 3) for every test. The object
 * saves only on its last release, so a test drops its reference (SavedFile) before reading the
 * file and calls Open to see what a fresh object loads. Later tests write damaged, cut or
 * hand-made files before Open and check kept copies, listeners, ranges and failing saves.
 */
#include "uIniFile.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "uKLT.h"
#include "TestSupport_testutil.h"

namespace fs = std::filesystem;

namespace {

// Records what a registration table hands to RegisterValue.
class TRecordingManager : public TComObjectNoRef<IIniFileManager> {
 public:
  // One RegisterValue call flattened so its default can be compared by type: num takes a VT_BOOL
  // or VT_I4 default, dbl a VT_R8 one, text a VT_BSTR one as UTF-8.
  struct Call {
    int32_t index;
    uint8_t type;
    std::string section, key;
    VARTYPE vt;
    int64_t num;
    double dbl;
    std::string text;
  };
  // In the order the calls were made, so an entry can be matched to its table row.
  std::vector<Call> calls;
  // The index whose registration answers E_INVALIDARG; -1 refuses nothing as long as no table uses
  // it.
  int32_t refuse = -1;

  // Fixed folders, so IniConfigDir can be checked without a real object; the null BSTR stands for
  // the empty text.
  HRESULT GetDataDir(BSTR* v) override { return *v = BstrFromUtf8("/d"), S_OK; }
  HRESULT GetConfigDir(BSTR* v) override { return *v = BstrFromUtf8("/d/Config"), S_OK; }
  HRESULT GetIniFileName(BSTR* v) override { return *v = nullptr, S_OK; }
  // The call is recorded before the refusal is decided, so a refused entry still shows up in
  // calls; any other VARIANT type leaves num, dbl and text at zero or empty.
  HRESULT RegisterValue(int32_t index, uint8_t type, BSTR section, BSTR key, const VARIANT& def) override {
    Call c{index, type, BstrToUtf8(section), BstrToUtf8(key), def.vt, 0, 0, {}};
    if (def.vt == VT_BOOL) c.num = def.boolVal;
    if (def.vt == VT_I4) c.num = def.lVal;
    if (def.vt == VT_R8) c.dbl = def.dblVal;
    if (def.vt == VT_BSTR) c.text = BstrToUtf8(def.bstrVal);
    calls.push_back(c);
    return index == refuse ? E_INVALIDARG : S_OK;
  }
  // Answers as for an index that is not registered and leaves the out value alone.
  HRESULT GetValueType(int32_t, uint8_t*) override { return 1; }
  HRESULT DeleteValue(int32_t) override { return S_OK; }
  HRESULT DeleteKey(BSTR, BSTR) override { return S_OK; }
};

// One entry for each kind of default; index 3 is refused, so the test shows that RegisterValues
// goes on after a failure and returns it.
TEST(RegisterValues, HandsEveryEntryWithItsTypedDefault) {
  TRecordingManager m;
  m.refuse = 3;
  static const TIniValueDef table[] = {
      {0, ivtBoolean, "TERM", "Echo", true},
      {1, ivtInteger, "TERM", "ColorBgrnd", 0x00FF00},
      {2, ivtFloat, "SCOPE", "Zoom", 1.5},
      {3, ivtString, "MISC", "Path", "%HOME%/\xC3\xA4"},
      {4, ivtString, "MISC", "Empty", ""},
  };
  // Five calls even though the fourth entry was refused.
  EXPECT_EQ(RegisterValues(&m, table), E_INVALIDARG);  // the refusal, but all were made
  ASSERT_EQ(m.calls.size(), 5u);
  EXPECT_EQ(m.calls[0].vt, VT_BOOL);
  // A true bool default arrives as VARIANT_TRUE, not as the 1 that TIniDefault keeps.
  EXPECT_EQ(m.calls[0].num, VARIANT_TRUE);
  EXPECT_EQ(m.calls[1].vt, VT_I4);
  EXPECT_EQ(m.calls[1].num, 0x00FF00);
  EXPECT_EQ(m.calls[1].section, "TERM");
  EXPECT_EQ(m.calls[1].key, "ColorBgrnd");
  EXPECT_EQ(m.calls[2].vt, VT_R8);
  EXPECT_EQ(m.calls[2].dbl, 1.5);
  EXPECT_EQ(m.calls[3].vt, VT_BSTR);
  // The UTF-8 text passes through unchanged; "%HOME%" is not expanded at registration.
  EXPECT_EQ(m.calls[3].text, "%HOME%/\xC3\xA4");
  EXPECT_EQ(m.calls[3].type, ivtString);
  EXPECT_EQ(m.calls[4].vt, VT_BSTR);
  // An empty default is still a VT_BSTR, not VT_EMPTY.
  EXPECT_EQ(m.calls[4].text, "");

  // The initializer_list overload; nothing is refused this time, so S_OK.
  EXPECT_EQ(RegisterValues(&m, {{7, ivtInteger, "A", "B", 7}}), S_OK);
  EXPECT_EQ(m.calls.back().index, 7);
  // IniConfigDir turns the BSTR from GetConfigDir into UTF-8.
  EXPECT_EQ(IniConfigDir(&m), "/d/Config");
}

// The settings object against a data folder of its own.
class IniFile : public ::testing::Test {
 protected:
  // The environment and the command line are set before Open because the object finds its data
  // folder when it is created; a command line of just the program name keeps the folder out of the
  // program's own directory (see the ADAP test).
  void SetUp() override {
    env.Set("XDG_DATA_HOME", home.c_str());
    SetRawCmdLine(std::string("GLOBAL_UNIT_tests"));
    Open();
  }
  // The object is released first, so its save goes into the scratch folder while the environment
  // still points there.
  void TearDown() override {
    ini = nullptr;
    SetRawCmdLine(std::nullopt);
  }
  // Any earlier object is dropped first, so its save is on disk before the new one loads the file;
  // every test relies on these four registrations.
  void Open() {
    ini = nullptr;
    ASSERT_EQ(CreateIniFile(ini.Put()), S_OK);
    ASSERT_EQ(RegisterValues(ini.Get(), {
                                            {0, ivtBoolean, "TERM", "Echo", true},
                                            {1, ivtInteger, "TERM", "ColorBgrnd", 0xFFFFFF},
                                            {2, ivtString, "MISC", "LastHex", "robot.hex"},
                                            {3, ivtFloat, "SCOPE", "Zoom", 2.5},
                                        }),
              S_OK);
  }
  // The release saves the file.
  std::string SavedFile() {
    // Only the release writes the file, so reading while the object is alive would show the older
    // contents.
    ini = nullptr;
    return Slurp(File());
  }
  // The data folder is a subfolder of XDG_DATA_HOME, and Config sits inside it.
  fs::path Config() const { return home / "TarvoFlash" / "Config"; }
  // The file name is the program's file name plus ".ini".
  fs::path File() const { return Config() / (fs::path(ExeName()).filename().string() + ".ini"); }
  // Read in binary so CRLF line ends stay as written; a file that is missing gives the empty
  // string.
  static std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The result code is handed back only when hr is given.
  std::string ReadStr(int32_t index, HRESULT* hr = nullptr) {
    std::string v;
    const HRESULT r = IniReadString(ini.Get(), index, v);
    if (hr) *hr = r;
    return v;
  }

  // Members are destroyed in reverse order, so ini is released before env and the scratch folder
  // go.
  TTempDir scratch;
  fs::path home{scratch.Path()};
  EnvGuard env;
  ComPtr<IIniFileReadWriteAccs> ini;
};

TEST_F(IniFile, FirstStartGivesDefaultsAndWritesTheFile) {
  EXPECT_TRUE(fs::is_directory(Config()));
  EXPECT_EQ(IniDataDir(ini.Get()), (home / "TarvoFlash").string());
  EXPECT_EQ(IniConfigDir(ini.Get()), Config().string());
  WideString name;
  ASSERT_EQ(ini->GetIniFileName(name.Out()), S_OK);
  EXPECT_EQ(name.Utf8(), File().filename().string());

  uint8_t b = 0;
  int32_t i = 0;
  double d = 0;
  // Nothing is stored on a first start, so each read gives its default with S_FALSE; the true
  // default reads as 1.
  EXPECT_EQ(ini->ReadBool(0, &b), S_FALSE);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(ini->ReadInteger(1, &i), S_FALSE);
  EXPECT_EQ(i, 0xFFFFFF);
  HRESULT hr = 0;
  EXPECT_EQ(ReadStr(2, &hr), "robot.hex");
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_EQ(ini->ReadFloat(3, &d), S_FALSE);
  EXPECT_EQ(d, 2.5);
  // Reads alone create no file until the release.
  EXPECT_FALSE(fs::exists(File()));  // nothing is written before the end

  const std::string file = SavedFile();
  // A fresh file holds only the header line and MISC Version, with CRLF line ends and quoted
  // values; settings that only carry their defaults are not written.
  EXPECT_EQ(file, "[ZIA2.7.15.24]\r\n[MISC]\r\nVersion=\"" + GetFileVersionStr() + "\"\r\n");
}

TEST_F(IniFile, ValuesLiveOnInTheFile) {
  EXPECT_EQ(ini->WriteBool(0, 0), S_OK);
  EXPECT_EQ(ini->WriteInteger(1, -7), S_OK);
  EXPECT_EQ(IniWriteString(ini.Get(), 2, "C:\\robot\\new.hex"), S_OK);
  EXPECT_EQ(ini->WriteFloat(3, 0.125), S_OK);
  EXPECT_EQ(IniWriteStringByKey(ini.Get(), "PARAMSETTarvo.flx", "ComPort", "COM3"), S_OK);
  WideString s("MISC"), k("Count");
  EXPECT_EQ(ini->WriteIntegerByKey(s.Raw(), k.Raw(), 12), S_OK);
  const std::string file = SavedFile();
  // Floats and booleans are stored as quoted text, 0.125 as "0.125" and false as "False".
  EXPECT_NE(file.find("Zoom=\"0.125\""), std::string::npos) << file;
  EXPECT_NE(file.find("Echo=\"False\""), std::string::npos) << file;

  // A new object has to read back everything the released one saved.
  Open();
  uint8_t b = 1;
  int32_t i = 0;
  double d = 0;
  EXPECT_EQ(ini->ReadBool(0, &b), S_OK);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(ini->ReadInteger(1, &i), S_OK);
  EXPECT_EQ(i, -7);
  HRESULT hr = 1;
  EXPECT_EQ(ReadStr(2, &hr), "C:\\robot\\new.hex");
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(ini->ReadFloat(3, &d), S_OK);
  EXPECT_EQ(d, 0.125);
  std::string v;
  EXPECT_EQ(IniReadStringByKey(ini.Get(), "PARAMSETTarvo.flx", "ComPort", "COM1", v), S_OK);
  EXPECT_EQ(v, "COM3");
  // A key that was never written gives the caller's default and S_FALSE.
  EXPECT_EQ(IniReadStringByKey(ini.Get(), "PARAMSETTarvo.flx", "Baud", "2400", v), S_FALSE);
  EXPECT_EQ(v, "2400");
  EXPECT_EQ(ini->ReadIntegerByKey(s.Raw(), k.Raw(), 0, &i), S_OK);
  EXPECT_EQ(i, 12);
  WideString none("None");
  // The same holds for booleans read by key.
  EXPECT_EQ(ini->ReadBoolByKey(s.Raw(), none.Raw(), 1, &b), S_FALSE);
  EXPECT_EQ(b, 1);
}

TEST_F(IniFile, IndicesWithoutRegistrationAreRefused) {
  WideString sec("S"), key("K");
  VARIANT def = MakeVariantI4(1);
  // -1, 4, 17 and IniMaxIndex are not registered in this fixture; the other values lie outside 0
  // to IniMaxIndex.
  for (int32_t index : {-1, 4, 17, IniMaxIndex, IniMaxIndex + 1, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(index);
    uint8_t b = 7;
    int32_t i = 7;
    double d = 7;
    WideString w("x");
    EXPECT_EQ(ini->ReadBool(index, &b), E_INVALIDARG);
    EXPECT_EQ(ini->ReadInteger(index, &i), E_INVALIDARG);
    EXPECT_EQ(ini->ReadFloat(index, &d), E_INVALIDARG);
    EXPECT_EQ(ini->ReadString(index, w.Out()), E_INVALIDARG);
    // A refused read leaves the out BSTR empty.
    EXPECT_TRUE(w.Empty());
    EXPECT_EQ(ini->ReadStringExpanded(index, 1, w.Out()), E_INVALIDARG);
    EXPECT_EQ(ini->WriteBool(index, 1), E_INVALIDARG);
    EXPECT_EQ(ini->WriteInteger(index, 1), E_INVALIDARG);
    EXPECT_EQ(ini->WriteFloat(index, 1), E_INVALIDARG);
    EXPECT_EQ(ini->WriteString(index, w.Get()), E_INVALIDARG);
    EXPECT_EQ(ini->DeleteValue(index), E_INVALIDARG);
    // GetValueType is the exception: 1 instead of E_INVALIDARG, and its out value untouched.
    EXPECT_EQ(ini->GetValueType(index, &b), S_FALSE);
    EXPECT_EQ(b, 7);
    // 7 + 7 + 7 = 21 shows that every refused call left b, i and d unchanged.
    EXPECT_EQ(b + i + d, 21);  // untouched
  }
  // Registrations outside 0 to IniMaxIndex are refused; IniMaxIndex itself is accepted.
  for (int32_t index : {-1, IniMaxIndex + 1, INT32_MAX, INT32_MIN})
    EXPECT_EQ(ini->RegisterValue(index, ivtInteger, sec.Raw(), key.Raw(), def), E_INVALIDARG) << index;
  EXPECT_EQ(ini->RegisterValue(IniMaxIndex, ivtInteger, sec.Raw(), key.Raw(), def), S_OK);
  VARIANT unknown = MakeVariantI4(0);
  unknown.vt = VT_UNKNOWN;
  unknown.punkVal = nullptr;
  // A default whose VARIANT type is none of the four is refused.
  EXPECT_EQ(ini->RegisterValue(5, ivtInteger, sec.Raw(), key.Raw(), unknown), E_INVALIDARG);
  uint8_t type = 0;
  EXPECT_EQ(ini->GetValueType(2, &type), S_OK);
  EXPECT_EQ(type, ivtString);
}

TEST_F(IniFile, TextsByIndexAreStoredWithBraceCodes) {
  // The text holds a CRLF, ';', '"', non-ASCII bytes and braces, all of which must come back
  // through ReadString.
  EXPECT_EQ(IniWriteString(ini.Get(), 2, "a\r\nb;c\"d \xC3\xA4{x}"), S_OK);
  EXPECT_EQ(ReadStr(2), "a\r\nb;c\"d \xC3\xA4{x}");
  std::string raw;
  EXPECT_EQ(IniReadStringByKey(ini.Get(), "MISC", "LastHex", "", raw), S_OK);
  // Read raw by key, the stored form codes ';' as {59} and '"' as {34}, each non-ASCII byte as its
  // decimal value (0xC3 as {195}), and the braces themselves as {123} and {125}, so a literal
  // brace is never taken for a code; line breaks stay as they are in memory.
  EXPECT_EQ(raw, "a\r\nb{59}c{34}d {195}{164}{123}x{125}");
  const std::string file = SavedFile();
  // Only in the file is the CRLF written as {CRLF}.
  EXPECT_NE(file.find("LastHex=\"a{CRLF}b{59}c{34}d {195}{164}{123}x{125}\""), std::string::npos) << file;

  // By key only the line breaks are escaped.
  Open();
  // A write by key codes nothing but line breaks: ';' and '"' stay, the file doubles the inner
  // quotes and turns LF into {LF}.
  EXPECT_EQ(IniWriteStringByKey(ini.Get(), "MISC", "Raw", "x;\"y\"\nz"), S_OK);
  EXPECT_EQ(IniReadStringByKey(ini.Get(), "MISC", "Raw", "", raw), S_OK);
  EXPECT_EQ(raw, "x;\"y\"\nz");
  EXPECT_NE(SavedFile().find("Raw=\"x;\"\"y\"\"{LF}z\""), std::string::npos);
}

// A key the settings file cannot hold is refused by every write; the file stays as it was.
TEST_F(IniFile, WritesWithUnstorableKeysAreRefused) {
  // A value that is itself a brace name, written by key.
  ASSERT_EQ(IniWriteStringByKey(ini.Get(), "MISC", "Good", "{LF}x"), S_OK);
  const std::string before = SavedFile();
  Open();
  // Each key breaks one rule of the file format: a '"', a '=', a line break (CRLF or LF), or a
  // leading "[".
  for (const char* key : {"a\"b", "a=b", "a\r\nb", "a\nb", "[MISC]"}) {
    SCOPED_TRACE(key);
    WideString sec("MISC"), k(key), v("v");
    EXPECT_EQ(ini->WriteStringByKey(sec.Raw(), k.Raw(), v.Raw()), E_INVALIDARG);
    EXPECT_EQ(ini->WriteIntegerByKey(sec.Raw(), k.Raw(), 1), E_INVALIDARG);
    EXPECT_EQ(ini->WriteBoolByKey(sec.Raw(), k.Raw(), 1), E_INVALIDARG);
    VARIANT def = MakeVariantI4(0);
    // Registering such a key is accepted; only the write through it is refused.
    ASSERT_EQ(ini->RegisterValue(9, ivtInteger, sec.Raw(), k.Raw(), def), S_OK);
    EXPECT_EQ(ini->WriteInteger(9, 5), E_INVALIDARG);
    EXPECT_EQ(ini->WriteString(9, v.Raw()), E_INVALIDARG);
  }
  // A section name with a line break is refused as well.
  WideString sec("A\nB"), k("k");
  EXPECT_EQ(ini->WriteIntegerByKey(sec.Raw(), k.Raw(), 1), E_INVALIDARG);
  std::string text;
  EXPECT_EQ(IniReadStringByKey(ini.Get(), "MISC", "Good", "", text), S_OK);
  // The brace name comes back as text, so the file keeps a written "{LF}" apart from a coded line
  // break.
  EXPECT_EQ(text, "{LF}x");  // a brace name as text reads back as text
  // The refused writes stored nothing, so the save gives the same bytes.
  EXPECT_EQ(SavedFile(), before);
}

// A settings file holding a row whose key the store cannot write (made by hand) still
// takes every later change, and the row stays as it was.
TEST_F(IniFile, ARowTheStoreCannotWriteDoesNotStopTheSaving) {
  // Released before the file is written by hand, since the release saves and would otherwise
  // replace it.
  ini = nullptr;
  // The key holds a '"', which every write would refuse.
  std::ofstream(File(), std::ios::binary) << "[ZIA2.7.15.24]\r\n[MISC]\r\nHand\"made=\"x\"\r\n"
                                          << "[TERM]\r\nColorBgrnd=\"1\"\r\n";
  Open();
  EXPECT_EQ(ini->WriteInteger(1, -7), S_OK);
  EXPECT_EQ(IniWriteStringByKey(ini.Get(), "PARAMSETTarvo.flx", "ComPort", "COM3"), S_OK);
  const std::string file = SavedFile();
  // Each line is looked for right after a CRLF, so it has to start a row.
  for (const char* line : {"Hand\"made=\"x\"", "ColorBgrnd=\"-7\"", "ComPort=\"COM3\"", "Version="})
    EXPECT_NE(file.find(std::string("\r\n") + line), std::string::npos) << line << " in\n" << file;
}

// No home folder at all: no data folder, so the settings live in memory and nothing is
// written, least of all into "/Config". The real user id is moved to one without a
// passwd entry for the time of the test, which needs root.
TEST_F(IniFile, WithoutADataFolderNothingIsWritten) {
  // Changing the real user id back and forth needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a passwd entry";
  uid_t stranger = 3999999;
  while (::getpwuid(stranger)) --stranger;
  ini = nullptr;
  env.Set("XDG_DATA_HOME", nullptr);
  env.Set("HOME", nullptr);
  const bool rootConfigBefore = fs::exists("/Config");
  const uid_t realUid = ::getuid();
  // Only the real id changes; the effective id stays root, so the old real id can be set again.
  ASSERT_EQ(::setresuid(stranger, static_cast<uid_t>(-1), static_cast<uid_t>(-1)), 0);
  // Confirms that no data folder can be found before the object is made.
  ASSERT_EQ(AppDataDir(), "");
  HRESULT created = CreateIniFile(ini.Put());
  std::string dataDir = "x", configDir = "x";
  int32_t value = 0;
  HRESULT wrote = E_FAIL, read = E_FAIL;
  // Results are only collected while the foreign id is in place and are checked after it is
  // undone, because a failing ASSERT would return early and leave the process under the foreign
  // id.
  if (created == S_OK) {
    RegisterValues(ini.Get(), {{1, ivtInteger, "TERM", "ColorBgrnd", 0xFFFFFF}});
    dataDir = IniDataDir(ini.Get());
    configDir = IniConfigDir(ini.Get());
    wrote = ini->WriteInteger(1, 42);
    read = ini->ReadInteger(1, &value);
    ini = nullptr;  // the release would save
  }
  ::setresuid(realUid, static_cast<uid_t>(-1), static_cast<uid_t>(-1));
  ASSERT_EQ(created, S_OK);
  EXPECT_EQ(dataDir, "");
  EXPECT_EQ(configDir, "");
  EXPECT_EQ(wrote, S_OK);
  EXPECT_EQ(read, S_OK);
  EXPECT_EQ(value, 42);
  // Checked only when /Config did not exist before, since the test cannot tell an old one from a
  // new one.
  if (!rootConfigBefore) {
    EXPECT_FALSE(fs::exists("/Config"));
  }
}

TEST_F(IniFile, ExpandedReadsNeedAStoredValue) {
  // With nothing stored, ReadStringExpanded gives S_FALSE and the empty text, while ReadString
  // gives the default.
  env.Set("TF_INI_TEST_DIR", "/opt/avr");
  WideString w;
  EXPECT_EQ(ini->ReadStringExpanded(2, 1, w.Out()), S_FALSE);
  EXPECT_TRUE(w.Empty());
  EXPECT_EQ(ReadStr(2), "robot.hex");
  // Written by key, so the ';' stays raw; the expanded read replaces only the "%...%" reference.
  IniWriteStringByKey(ini.Get(), "MISC", "LastHex", "%TF_INI_TEST_DIR%/bin;x");
  EXPECT_EQ(ini->ReadStringExpanded(2, 1, w.Out()), S_OK);
  EXPECT_EQ(w.Utf8(), "/opt/avr/bin;x");
  // With Expand 0 the stored text comes back as it is.
  EXPECT_EQ(ini->ReadStringExpanded(2, 0, w.Out()), S_OK);
  EXPECT_EQ(w.Utf8(), "%TF_INI_TEST_DIR%/bin;x");
}

TEST_F(IniFile, TypedReadsWorkOnAnyIndex) {
  uint8_t b = 0;
  double d = 0;
  int32_t i = 0;
  // Index 0 is registered as Boolean; an integer write of 5 reads back as true.
  EXPECT_EQ(ini->WriteInteger(0, 5), S_OK);  // registered as Boolean
  EXPECT_EQ(ini->ReadBool(0, &b), S_OK);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(ini->WriteInteger(0, 0), S_OK);
  EXPECT_EQ(ini->ReadBool(0, &b), S_OK);
  EXPECT_EQ(b, 0);
  // "robot.hex" is no number, so the integer read gives S_FALSE and 0.
  EXPECT_EQ(ini->ReadInteger(2, &i), S_FALSE);  // "robot.hex"
  EXPECT_EQ(i, 0);
  EXPECT_EQ(ini->ReadFloat(2, &d), S_FALSE);
  // The float result is compared bit for bit through bit_cast rather than with ==.
  EXPECT_EQ(std::bit_cast<uint64_t>(d), 0xFFF8000000000000ull);
  // A null out pointer gives E_POINTER.
  EXPECT_EQ(ini->ReadInteger(0, nullptr), E_POINTER);
}

TEST_F(IniFile, DeletingAndRegisteringAgain) {
  ini->WriteInteger(1, 42);
  // DeleteValue also removes the registration, so reading the index is refused afterwards.
  EXPECT_EQ(ini->DeleteValue(1), S_OK);
  int32_t i = 0;
  EXPECT_EQ(ini->ReadInteger(1, &i), E_INVALIDARG);
  WideString sec("TERM"), key("ColorBgrnd"), other("Other");
  VARIANT def = MakeVariantI4(3);
  EXPECT_EQ(ini->RegisterValue(1, ivtInteger, sec.Raw(), key.Raw(), def), S_OK);
  // Registered again, the index finds no stored value and gives its new default of 3.
  EXPECT_EQ(ini->ReadInteger(1, &i), S_FALSE);  // the stored value went with it
  EXPECT_EQ(i, 3);

  ini->WriteInteger(1, 42);
  def = MakeVariantI4(4);
  // Registering again with a different type and default keeps the stored 42.
  EXPECT_EQ(ini->RegisterValue(1, ivtBoolean, sec.Raw(), key.Raw(), def), S_OK);
  EXPECT_EQ(ini->ReadInteger(1, &i), S_OK);  // a new registration keeps the value
  EXPECT_EQ(i, 42);
  uint8_t type = 0;
  ini->GetValueType(1, &type);
  EXPECT_EQ(type, ivtBoolean);
  // A registration under another key reads that key, where nothing is stored, so it gives the
  // default of 4.
  EXPECT_EQ(ini->RegisterValue(1, ivtInteger, sec.Raw(), other.Raw(), def), S_OK);
  EXPECT_EQ(ini->ReadInteger(1, &i), S_FALSE);
  EXPECT_EQ(i, 4);

  EXPECT_EQ(ini->DeleteKey(sec.Raw(), key.Raw()), S_OK);
  // Deleting a key that is already gone still gives S_OK.
  EXPECT_EQ(ini->DeleteKey(sec.Raw(), key.Raw()), S_OK);
  EXPECT_EQ(SavedFile().find("ColorBgrnd"), std::string::npos);
}

TEST_F(IniFile, ARangedIntegerOutsideItsRangeReadsAsItsDefaultAndTheFileKeepsIt) {
  // The range is 1 to 99 with a default of 1.
  ASSERT_EQ(RegisterValues(ini.Get(), {{7, ivtInteger, "TARVO_CONNECTION", "ComPort", int32_t{1}, {1, 99}}}), S_OK);
  // Each case stores a text (or removes the key) and expects the integer read's value and result.
  // "0", "-5", "100" and "2147483647" fall outside 1 to 99; "COM3" reads as 0, which is below 1;
  // every one of them gives the default 1 and S_FALSE.
  struct Case {
    const char* stored;  // nullptr: nothing stored
    int32_t value;
    HRESULT hr;
  } cases[] = {
      {nullptr, 1, S_FALSE}, {"7", 7, S_OK},    {"1", 1, S_OK},         {"99", 99, S_OK},
      {"0", 1, S_FALSE},     {"-5", 1, S_FALSE}, {"100", 1, S_FALSE},   {"2147483647", 1, S_FALSE},
      {"COM3", 1, S_FALSE},  // no number: 0, outside the range
  };
  for (const Case& c : cases) {
    if (c.stored)
      ASSERT_EQ(IniWriteStringByKey(ini.Get(), "TARVO_CONNECTION", "ComPort", c.stored), S_OK);
    else
      ASSERT_EQ(IniDeleteKey(ComPtr<IIniFileManager>::QueryFrom(ini.Get()).Get(), "TARVO_CONNECTION", "ComPort"), S_OK);
    int32_t v = -42;
    EXPECT_EQ(ini->ReadInteger(7, &v), c.hr) << (c.stored ? c.stored : "nothing");
    EXPECT_EQ(v, c.value) << (c.stored ? c.stored : "nothing");
  }
  // Where 0 means something, a text that is no number still means nothing.
  ASSERT_EQ(RegisterValues(ini.Get(), {{8, ivtInteger, "TARVO_CONNECTION", "ComBaud", int32_t{5}, {0, 15}}}), S_OK);
  for (const char* text : {"fast", ""}) {
    ASSERT_EQ(IniWriteStringByKey(ini.Get(), "TARVO_CONNECTION", "ComBaud", text), S_OK);
    int32_t v = -42;
    EXPECT_EQ(ini->ReadInteger(8, &v), S_FALSE) << text;
    EXPECT_EQ(v, 5) << text;
  }
  // A stored "0" is a real number inside the range, so it reads with S_OK.
  ASSERT_EQ(IniWriteStringByKey(ini.Get(), "TARVO_CONNECTION", "ComBaud", "0"), S_OK);
  int32_t zero = -42;
  EXPECT_EQ(ini->ReadInteger(8, &zero), S_OK);
  EXPECT_EQ(zero, 0);

  // Only the integer read judges: the text is what the file holds, and the read kept it.
  ASSERT_EQ(IniWriteStringByKey(ini.Get(), "TARVO_CONNECTION", "ComPort", "-5"), S_OK);
  int32_t v = 0;
  EXPECT_EQ(ini->ReadInteger(7, &v), S_FALSE);
  EXPECT_EQ(ReadStr(7), "-5");
  EXPECT_NE(SavedFile().find("ComPort=\"-5\""), std::string::npos);
}

TEST_F(IniFile, ARangeBelongsToItsRegistration) {
  auto ranges = ComPtr<IIniFileRanges>::QueryFrom(ini.Get());
  ASSERT_TRUE(ranges);
  // An index that is not registered is refused, and so is Min above Max.
  EXPECT_EQ(ranges->SetValueRange(9, 0, 5), E_INVALIDARG) << "not registered";
  EXPECT_EQ(ranges->SetValueRange(1, 6, 5), E_INVALIDARG) << "an empty range";
  ASSERT_EQ(ranges->SetValueRange(1, 0, 0xFFFFFF), S_OK);
  // Writes are not checked against the range, only reads.
  ASSERT_EQ(ini->WriteInteger(1, -1), S_OK);  // a write is not judged
  int32_t v = 0;
  EXPECT_EQ(ini->ReadInteger(1, &v), S_FALSE);
  EXPECT_EQ(v, 0xFFFFFF);
  // Registering again without a range takes the range away.
  ASSERT_EQ(RegisterValues(ini.Get(), {{1, ivtInteger, "TERM", "ColorBgrnd", 0xFFFFFF}}), S_OK);
  EXPECT_EQ(ini->ReadInteger(1, &v), S_OK);
  EXPECT_EQ(v, -1);
  // An object without ranges still takes a table that has them.
  TRecordingManager m;
  EXPECT_EQ(RegisterValues(&m, {{3, ivtInteger, "A", "B", 7, {0, 9}}}), S_OK);
  EXPECT_EQ(m.calls.size(), 1u);
}

TEST_F(IniFile, KeysAreDeletedByPlainNames) {
  ASSERT_EQ(IniWriteStringByKey(ini.Get(), "FLASHSETTINGS", "MaxRetries", "5"), S_OK);
  ASSERT_EQ(IniWriteStringByKey(ini.Get(), "FLASHSETTINGS", "Kept", "1"), S_OK);
  auto manager = ComPtr<IIniFileManager>::QueryFrom(ini.Get());
  EXPECT_EQ(IniDeleteKey(manager.Get(), "FLASHSETTINGS", "MaxRetries"), S_OK);
  std::string value;
  EXPECT_EQ(IniReadStringByKey(ini.Get(), "FLASHSETTINGS", "MaxRetries", "gone", value), S_FALSE);
  EXPECT_EQ(value, "gone");
  EXPECT_EQ(IniReadStringByKey(ini.Get(), "FLASHSETTINGS", "Kept", "", value), S_OK);
  // A null manager gives E_POINTER.
  EXPECT_EQ(IniDeleteKey(nullptr, "FLASHSETTINGS", "Kept"), E_POINTER);
}

TEST_F(IniFile, OneObjectAnswersForEveryInterface) {
  auto manager = ComPtr<IIniFileManager>::QueryFrom(ini.Get());
  auto reader = ComPtr<IIniFileReadAccs>::QueryFrom(ini.Get());
  auto points = ComPtr<IConnectionPointContainer>::QueryFrom(ini.Get());
  auto unknown = ComPtr<IUnknown>::QueryFrom(ini.Get());
  ASSERT_TRUE(manager && reader && points && unknown);
  // The read-write interface derives from these two, so the object answers with the same pointer.
  EXPECT_EQ(static_cast<void*>(manager.Get()), static_cast<void*>(ini.Get()));
  EXPECT_EQ(static_cast<void*>(reader.Get()), static_cast<void*>(ini.Get()));
  // The event interface is the one the object calls on listeners; the object itself does not offer
  // it.
  EXPECT_FALSE(ComPtr<IIniFileEvents>::QueryFrom(ini.Get()));
  ComPtr<IEnumConnectionPoints> list;
  ASSERT_EQ(points->EnumConnectionPoints(list.Put()), S_OK);
  IConnectionPoint* got[2] = {};
  uint32_t fetched = 0;
  // Asking for two points gives S_FALSE with one fetched, so the object has exactly one connection
  // point.
  EXPECT_EQ(list->Next(2, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  IID iid{};
  got[0]->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, IIniFileEvents::iid);
  // Next handed out a reference, which the test releases.
  got[0]->Release();
}

// Records every ValueChanged call as "name:index=value".
class ChangeSink : public TComObject<IIniFileEvents> {
 public:
  // Both sinks share one log by reference, so their calls are recorded in the order they happened.
  ChangeSink(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}
  HRESULT GetTypeInfoCount(uint32_t* n) override { return *n = 0, S_OK; }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  // Each call is logged as name, DISPID, flags, argument count and index=value; a value of any
  // other type, or a missing argument, is logged as "?".
  HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                 uint32_t*) override {
    const VARIANT* index = DispArg(p, 0);
    const VARIANT* value = DispArg(p, 1);
    std::string v = "?";
    if (value && value->vt == VT_I4) v = "i" + std::to_string(value->lVal);
    if (value && value->vt == VT_BOOL) v = value->boolVal ? "true" : "false";
    if (value && value->vt == VT_R8) v = "d" + std::to_string(value->dblVal);
    if (value && value->vt == VT_BSTR) v = "s" + BstrToUtf8(value->bstrVal);
    m_log.push_back(m_name + ":" + std::to_string(id) + ":" + std::to_string(flags) + ":" + std::to_string(p->cArgs) +
                    ":" + (index && index->vt == VT_I4 ? std::to_string(index->lVal) : "?") + "=" + v);
    return S_OK;
  }

 private:
  std::vector<std::string>& m_log;
  std::string m_name;
};

TEST_F(IniFile, WritesByIndexTellEveryListener) {
  std::vector<std::string> log;
  ComPtr<ChangeSink> a(new ChangeSink(log, "a")), b(new ChangeSink(log, "b"));
  auto points = ComPtr<IConnectionPointContainer>::QueryFrom(ini.Get());
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(points->FindConnectionPoint(IIniFileEvents::iid, point.Put()), S_OK);
  uint32_t ca = 0, cb = 0;
  // The sink is handed over through its IDispatch base.
  ASSERT_EQ(point->Advise(static_cast<IDispatch*>(a.Get()), &ca), S_OK);
  ASSERT_EQ(point->Advise(static_cast<IDispatch*>(b.Get()), &cb), S_OK);

  ini->WriteInteger(1, 9);
  IniWriteString(ini.Get(), 2, "x;y");
  ini->WriteBool(0, 1);
  ini->WriteFloat(3, 0.5);
  // A write by key, even to a registered key, fires nothing, and neither does the refused write to
  // index 40.
  IniWriteStringByKey(ini.Get(), "MISC", "LastHex", "quiet");
  ini->WriteInteger(40, 1);  // not registered: nothing happens
  // Each write reaches a before b, the order in which they were advised, with DISPID 201, flag 1
  // (DISPATCH_METHOD) and two arguments; std::to_string prints the 0.5 with six decimals.
  EXPECT_EQ(log, (std::vector<std::string>{"a:201:1:2:1=i9", "b:201:1:2:1=i9", "a:201:1:2:2=sx;y", "b:201:1:2:2=sx;y",
                                           "a:201:1:2:0=true", "b:201:1:2:0=true", "a:201:1:2:3=d0.500000",
                                           "b:201:1:2:3=d0.500000"}));
  log.clear();
  // After its Unadvise, a is no longer called.
  EXPECT_EQ(point->Unadvise(ca), S_OK);
  ini->WriteInteger(1, 10);
  EXPECT_EQ(log, std::vector<std::string>{"b:201:1:2:1=i10"});
  EXPECT_EQ(point->Unadvise(cb), S_OK);
}

TEST_F(IniFile, ADamagedFileIsKeptAside) {
  ini = nullptr;
  // Without the header line the file is damaged and not used at all, so even its whole row reads
  // as the default.
  std::ofstream(File(), std::ios::binary) << "[TERM]\r\nColorBgrnd=\"1\"\r\n";  // no header line
  Open();
  int32_t i = 0;
  EXPECT_EQ(ini->ReadInteger(1, &i), S_FALSE);
  EXPECT_EQ(i, 0xFFFFFF);
  ini->WriteInteger(1, 5);
  const std::string file = SavedFile();
  EXPECT_NE(file.find("ColorBgrnd=\"5\""), std::string::npos);
  // The damaged bytes are kept under ".bad" while the new file is written.
  EXPECT_EQ(Slurp(File().string() + ".bad"), "[TERM]\r\nColorBgrnd=\"1\"\r\n");
}

TEST_F(IniFile, AdapKeepsTheSettingsBesideTheProgram) {
  ini = nullptr;
  // The ADAP argument moves the data folder next to the program.
  SetRawCmdLine(std::string("GLOBAL_UNIT_tests ADAP"));
  const fs::path program = fs::path(ExePath());
  // Remembered so that only a Config folder this test made is removed.
  const bool hadConfig = fs::exists(program / "Config");
  Open();
  // The data folder has no trailing separator, while ExePath ends in one.
  EXPECT_EQ(IniDataDir(ini.Get()) + "/", program.string());
  EXPECT_EQ(IniConfigDir(ini.Get()), (program / "Config").string());
  const std::string file = SavedFile();
  const fs::path written = program / "Config" / File().filename();
  EXPECT_TRUE(fs::exists(written));
  std::error_code ignored;
  fs::remove(written, ignored);
  if (!hadConfig) fs::remove(program / "Config", ignored);  // unless another test put a file there
}

}  // namespace

// A settings file that a pulled stick or a crash cut short loses its cut row only: the
// rows above it keep their values, it is kept aside, and a half value never reaches a
// read.
TEST_F(IniFile, AFileCutShortIsKeptAsideAndOnlyItsCutRowIsLost) {
  // The last row carries extra fields after its quoted value (";C;note;42").
  const std::string whole =
      "[ZIA2.7.15.24]\r\n[MISC]\r\nLastHex=\"/media/stick/robot.hex\"\r\n[TERM]\r\nColorBgrnd=\"5\";C;note;42\r\n";
  const std::string hex = "/media/stick/robot.hex";
  // Each case cuts the whole text at one place. A cut inside the LastHex row (in its value or its
  // key) loses that row, which then reads "robot.hex"; a cut after it, in "[TERM]", in the extra
  // fields, or followed by zero bytes, keeps LastHex. The integer case cuts before "42" and adds a
  // lone "-".
  struct Case {
    const char* name;
    std::string text;
    std::string lastHex;  // "robot.hex" is the default
  } cases[] = {
      {"inside a quoted value", whole.substr(0, whole.find("robot.hex")), "robot.hex"},
      {"inside a key", whole.substr(0, whole.find("Hex=\"")), "robot.hex"},
      {"inside a section name", whole.substr(0, whole.find("RM]")), hex},
      {"before the type fields end", whole.substr(0, whole.find("note")), hex},
      {"inside the extra integer", whole.substr(0, whole.find("42") + 0) + "-", hex},
      {"a tail of zero bytes", whole.substr(0, whole.find("[TERM]")) + std::string(64, '\0'), hex},
  };
  // ColorBgrnd always lies past the cut, so it is lost in every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ini = nullptr;
    std::error_code ignored;
    // Removing the copy from the previous case keeps this case's copy at ".bad" instead of
    // ".bad.1".
    fs::remove(File().string() + ".bad", ignored);
    std::ofstream(File(), std::ios::binary) << c.text;
    Open();
    // The damaged file is reported under its own path.
    EXPECT_EQ(IniDamagedFile(ini.Get()), File().string());
    const TIniKeptCopy kept = IniKeptCopy(ini.Get());
    EXPECT_EQ(kept.File, File().string() + ".bad");
    EXPECT_TRUE(kept.CutEndOnly);
    HRESULT hr = S_OK;
    EXPECT_EQ(ReadStr(2, &hr), c.lastHex);
    EXPECT_EQ(hr, c.lastHex == hex ? S_OK : S_FALSE);
    int32_t colour = 0;
    EXPECT_EQ(ini->ReadInteger(1, &colour), S_FALSE);
    EXPECT_EQ(colour, 0xFFFFFF);
    const std::string file = SavedFile();
    EXPECT_EQ(file.find("/media") != std::string::npos, c.lastHex == hex) << file;
    // The save leaves the lost row out and still writes Version.
    EXPECT_EQ(file.find("ColorBgrnd"), std::string::npos) << file;
    EXPECT_NE(file.find("Version="), std::string::npos) << file;
    // The kept copy holds exactly the cut bytes.
    EXPECT_EQ(Slurp(File().string() + ".bad"), c.text);
  }
}

// Each damaged start keeps its file beside the copies kept before, under the first free
// name, which it tells at once; one made by another copy of the program after the start
// is passed over at the save.
TEST_F(IniFile, ADamagedStartNeverReplacesAnEarlierKeptCopy) {
  const std::string base = File().string();
  const std::string noHeader = "[TERM]\r\nColorBgrnd=\"1\"\r\n";
  const std::string cut = "[ZIA2.7.15.24]\r\n[TERM]\r\nColorBgrnd=\"2\"\r\n[MISC]\r\nLastHex=\"/med";
  const struct {
    std::string text;
    std::string keptAs;
    bool cutEndOnly;
  } starts[] = {{noHeader, base + ".bad", false}, {cut, base + ".bad.1", true}, {noHeader + "x", base + ".bad.3", false}};
  std::error_code ec;
  // fs::create_symlink does not need the target to exist.
  fs::create_symlink(base + ".nowhere", base + ".bad.2", ec);  // a dangling link holds its name too
  ASSERT_FALSE(ec) << ec.message();
  for (const auto& start : starts) {
    SCOPED_TRACE(start.keptAs);
    ini = nullptr;
    std::ofstream(File(), std::ios::binary) << start.text;
    Open();
    const TIniKeptCopy kept = IniKeptCopy(ini.Get());
    EXPECT_EQ(kept.File, start.keptAs);
    EXPECT_EQ(kept.CutEndOnly, start.cutEndOnly);
    // The copy's name is known at Open, but the file itself is made by the save.
    SavedFile();
    EXPECT_EQ(Slurp(start.keptAs), start.text);
  }
  EXPECT_EQ(Slurp(base + ".bad"), noHeader);
  EXPECT_EQ(Slurp(base + ".bad.1"), cut);
  EXPECT_TRUE(fs::is_symlink(base + ".bad.2"));

  ini = nullptr;
  std::ofstream(File(), std::ios::binary) << cut;
  Open();
  // The next free name is chosen and reported at Open.
  EXPECT_EQ(IniKeptCopy(ini.Get()).File, base + ".bad.4");
  // Another file takes ".bad.4" before the save, so the save moves on to ".bad.5", reports it, and
  // leaves that other file alone.
  std::ofstream(base + ".bad.4", std::ios::binary) << "another copy's";
  auto storage = ComPtr<IIniFileStorage>::QueryFrom(ini.Get());
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->SaveNow(), S_OK);
  EXPECT_EQ(IniKeptCopy(ini.Get()).File, base + ".bad.5");
  EXPECT_EQ(Slurp(base + ".bad.4"), "another copy's");
  EXPECT_EQ(Slurp(base + ".bad.5"), cut);
}

// What the writer wrote, and a hand-written file whose last line is whole but has no line
// end, are read as they stand.
TEST_F(IniFile, AWholeFileIsNeverTakenForDamaged) {
  // Values with quotes, brace names, '=' and line breaks; a value of extra fields; an empty
  // section with an empty value.
  IniWriteString(ini.Get(), 2, "a \"quoted\"; {LF} = text\r\nwith a line break");
  IniWriteStringByKey(ini.Get(), "PARAMSETTarvo.flx", "Odd", "x;\"y\"=z;C;;-1");
  IniWriteStringByKey(ini.Get(), "", "Top", "");
  ini->WriteInteger(1, 7);
  const std::string written = SavedFile();
  const std::string lastLineWhole = "[ZIA2.7.15.24]\r\n[TERM]\r\nColorBgrnd=\"7\";C;note;-1";
  const std::string row = "[ZIA2.7.15.24]\r\n[TERM]\r\nColorBgrnd=\"7\"\r\n";
  // Besides what the writer produced, each text ends in a way a hand-edited file may: extra fields
  // without a line end, an unquoted value, a section header with no line end or a trailing space,
  // trailing blanks, a control byte, or a key with an empty value.
  for (const std::string& text : {written, lastLineWhole, std::string("[ZIA2.7.15.24]\r\n[TERM]\r\nColorBgrnd=7"),
                                  row + "[MISC]", row + "[NOTES] ", row + " \t", row + "\x1A", row + "[MISC]\r\nLastHex="}) {
    SCOPED_TRACE(text);
    ini = nullptr;
    std::ofstream(File(), std::ios::binary) << text;
    Open();
    // None of these is taken for damaged, and ColorBgrnd reads 7 in every one.
    EXPECT_EQ(IniDamagedFile(ini.Get()), "");
    int32_t colour = 0;
    EXPECT_EQ(ini->ReadInteger(1, &colour), S_OK);
    EXPECT_EQ(colour, 7);
  }
  ini = nullptr;
  std::ofstream(File(), std::ios::binary) << written;
  Open();
  EXPECT_EQ(ReadStr(2), "a \"quoted\"; {LF} = text\r\nwith a line break");
  std::string odd;
  EXPECT_EQ(IniReadStringByKey(ini.Get(), "PARAMSETTarvo.flx", "Odd", "", odd), S_OK);
  EXPECT_EQ(odd, "x;\"y\"=z;C;;-1");
  // Loading and saving the writer's own file gives the same bytes.
  EXPECT_EQ(SavedFile(), written);
  // No copy is kept for a whole file.
  EXPECT_FALSE(fs::exists(File().string() + ".bad"));
}

// A save that fails on the way (a full disk: here a limit on the file size, which holds
// for root too) says so and leaves the file there whole; the release after a save that
// went through writes nothing more.
TEST_F(IniFile, ASaveThatFailsSaysSoAndKeepsTheOldFile) {
  ini->WriteInteger(1, 3);
  auto storage = ComPtr<IIniFileStorage>::QueryFrom(ini.Get());
  ASSERT_TRUE(storage);
  // The first save goes through, so there is a known good file to compare with later.
  ASSERT_EQ(storage->SaveNow(), S_OK);
  const std::string before = Slurp(File());
  EXPECT_NE(before.find("ColorBgrnd=\"3\""), std::string::npos) << before;

  // 20000 bytes push the next file well beyond the limit set below.
  IniWriteString(ini.Get(), 2, std::string(20000, 'x'));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; ignored, the write
  // fails with an error instead.
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only a little more than the old file may be written, so the new file cannot fit.
  small.rlim_cur = before.size() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const HRESULT full = storage->SaveNow();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(full, E_FAIL);
  // The failed save left the old file whole.
  EXPECT_EQ(Slurp(File()), before);

  // With the limit lifted the same data saves.
  ASSERT_EQ(storage->SaveNow(), S_OK);
  EXPECT_NE(Slurp(File()).find(std::string(20000, 'x')), std::string::npos);
  // The file is removed so that a second write by the release would show; nothing changed after
  // the last save, so the release must not write.
  fs::remove(File());
  storage = nullptr;
  ini = nullptr;
  EXPECT_FALSE(fs::exists(File())) << "saved twice";
}
