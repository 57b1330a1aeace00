/*
 * Tests the CPU signature database loader and the lookups and texts built on it. Each test builds
 * a small XML database from string pieces and writes it to its own temporary directory, as
 * UTF-16LE with a byte-order mark or as plain UTF-8. It then loads it through LoadCpuDatabase and
 * checks the return code, ErrText, FailText and the parsed tables. Later tests load the shipped
 * CpuSignatures.xml and compare it with the output of its generator script and of an oracle
 * script.
 */
#include "uAVR_base.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "TestSupport_testutil.h"
#include "WideString.h"
#include "uKLTString.h"
#include "uXmlDB.h"

namespace {

// The file as the database ships: UTF-16LE behind a byte-order mark.
std::string Utf16File(const std::string& xml) {
  // Each UTF-16 code unit goes out low byte first after the FF FE mark, so 'A' (0x0041) becomes
  // the bytes 0x41 0x00.
  const std::u16string w = Utf8ToUtf16(xml);
  std::string out = "\xFF\xFE";
  for (char16_t c : w) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The first Item has an empty Name; this is the entry used for bit slots that no B element
// describes (see the "undescribed bits need an empty name" case). Only LB1 carries text, which is
// read as its Value.
const std::string kLocks =
    "<LocksEnum><Item Name=\"\"/><Item Name=\"LB1\">Lock 1</Item><Item Name=\"LB2\"/></LocksEnum>";
// The comment inside the list must not count as an entry, so FuseNames ends up with four entries
// including the empty one.
const std::string kFuses =
    "<FusesEnum><!-- not an entry --><Item Name=\"\"/><Item Name=\"CKSEL0\"/><Item Name=\"SPIEN\"/>"
    "<Item Name=\"BODLEVEL0\"/></FusesEnum>";

// A complete entry. MemSize Flash is given in hex (0x2000 = 8192) and EEPROM in decimal. No B
// element uses bit 0 of LocksLow, and the entry has no FusesExt table.
const std::string kMega8 =
    "<Cpu><CpuName>ATmega8</CpuName><CpuType>actATmega8</CpuType>"
    "<Sig byte1=\"0x1E\" byte2=\"0x93\" byte3=\"0x07\" byte4=\"0\"/>"
    "<FlashOpt EraseBeforeFlash=\"1\" WriteDelay=\"5\" EraseDelay=\"10\"/>"
    "<MemSize Flash=\"0x2000\" EEPROM=\"512\"/><PageSize Flash=\"64\" EEPROM=\"4\"/>"
    "<PageNo Flash=\"128\" EEPROM=\"128\"/>"
    "<LocksLow><B Bit=\"1\" Name=\"LB1\" Default=\"1\"/><B Bit=\"2\" Name=\"LB2\" Default=\"1\"/></LocksLow>"
    "<FusesLow><B Bit=\"0\" Name=\"CKSEL0\" Default=\"0\"/></FusesLow>"
    "<FusesHigh><B Bit=\"1\" Name=\"SPIEN\" Default=\"0\"/></FusesHigh></Cpu>";

// Passing "" for locks or fuses leaves that list out entirely, which is how the failure cases drop
// a required list. The declaration text is the same whichever encoding LoadText writes.
std::string Db(const std::string& signatures, const std::string& locks = kLocks, const std::string& fuses = kFuses) {
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<CpuDB>" + locks + fuses + "<Signatures>" + signatures +
         "</Signatures></CpuDB>";
}

// Return code, error text and database of one load, kept together so a test can check all three.
struct Loaded {
  int Code;
  std::string ErrText;
  PAvrCpuDatabase Db;
};

// Each call writes CpuSignatures.xml into a new TTempDir and loads it before that directory goes
// out of scope.
Loaded LoadText(const std::string& xml, bool utf16 = true) {
  TTempDir dir;
  const std::string path = dir.Write("CpuSignatures.xml", utf16 ? Utf16File(xml) : xml);
  Loaded l;
  l.Code = LoadCpuDatabase(path, l.ErrText, l.Db);
  return l;
}

}  // namespace

// Hex numbers need a lowercase "0x" and at most eight digits, and they wrap into int32, so
// "0xFFFFFFFF" gives -1. Decimal reading skips leading spaces and stops at the first non-digit, so
// "12abc" gives 12 and "0X1E" gives 0. Both "2147483648" and the eleven-digit "00000000001" fail,
// so length is limited as well as value. Every failure throws EConvertError with the text "Invalid
// value".
TEST(uAVR_base, ParseDbNumberTable) {
  struct Case {
    const char* Text;
    bool Ok;
    int32_t Value;
  };
  const Case cases[] = {
      {"0x1E", true, 30},          {"0x0400", true, 1024},      {"0x1", true, 1},
      {"0x12345678", true, 0x12345678}, {"0xFFFFFFFF", true, -1}, {"0x123456789", false, 0},
      {"0x", false, 0},            {"0x12345", true, 0x12345},  {"0x123", true, 0x123},   {"0x1234567", true, 0x1234567},
      {"131072", true, 131072},    {"12abc", true, 12},         {"-5", true, -5},
      {"  7", true, 7},            {"", false, 0},              {"abc", false, 0},
      {"-", false, 0},             {"2147483647", true, INT32_MAX}, {"2147483648", false, 0},
      {"00000000001", false, 0},   {"0X1E", true, 0},           {"1E", true, 1},
  };
  for (const Case& c : cases) {
    if (c.Ok) {
      EXPECT_EQ(ParseDbNumber(c.Text), c.Value) << c.Text;
    } else {
      // A rejected text must throw, so reaching ADD_FAILURE means it was wrongly accepted.
      try {
        ParseDbNumber(c.Text);
        ADD_FAILURE() << c.Text;
      } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Invalid value") << c.Text;
      }
    }
  }
}

// Name lookup is exact and case-sensitive and returns -1 for unknown names. "actUnknown" is index
// 0, and the checks fix the numeric values of some enumerators.
TEST(uAVR_base, CpuTypeNames) {
  EXPECT_EQ(CpuTypeFromName("actUnknown"), 0);
  EXPECT_EQ(CpuTypeFromName("actATmega8"), actATmega8);
  EXPECT_EQ(actATmega8, 14);
  EXPECT_EQ(actATmega48, 41);
  EXPECT_EQ(CpuTypeFromName("actAT90S0000"), 55);
  EXPECT_EQ(CpuTypeFromName("actatmega8"), -1);
  EXPECT_EQ(CpuTypeFromName(""), -1);
  // Every index converts to a name and back to itself, so no two type names are equal.
  for (int i = 0; i < kAvrCpuTypeCount; ++i) EXPECT_EQ(CpuTypeFromName(CpuTypeName(i)), i);
}

// Covers number formats, defaults for absent optional elements, and bit tables indexed by bit
// number.
TEST(uAVR_base, LoadsEntryFields) {
  const std::string bare = "<Cpu><CpuName>Bare</CpuName><CpuType>noType</CpuType>"
                           "<Sig byte1=\"30\" byte2=\"0x91\" byte3=\"0x0A\" byte4=\"0x1FF\"/></Cpu>";
  // Whitespace and a comment between the two entries must not turn into a third entry.
  Loaded l = LoadText(Db(kMega8 + "\r\n  <!-- c -->\r\n  " + bare));
  ASSERT_EQ(l.Code, 0) << l.ErrText << l.Db->FailText;
  EXPECT_EQ(l.ErrText, "");
  ASSERT_EQ(l.Db->LockNames.size(), 3u);
  EXPECT_EQ(l.Db->LockNames[1].Name, "LB1");
  EXPECT_EQ(l.Db->LockNames[1].Value, "Lock 1");
  EXPECT_EQ(l.Db->FuseNames.size(), 4u);
  ASSERT_EQ(l.Db->CpuTable.size(), 2u);

  const TAvrSigType& m8 = l.Db->CpuTable[0];
  EXPECT_EQ(m8.CpuName, "ATmega8");
  EXPECT_EQ(m8.CpuType, actATmega8);
  EXPECT_EQ(m8.Sig1, 0x1E);
  EXPECT_EQ(m8.Sig2, 0x93);
  EXPECT_EQ(m8.Sig3, 0x07);
  EXPECT_EQ(m8.EraseBeforeFlash, 1);
  EXPECT_EQ(m8.WriteDelay, 5);
  EXPECT_EQ(m8.EraseDelay, 10);
  EXPECT_EQ(m8.FlashSize, 8192);
  EXPECT_EQ(m8.EepromSize, 512);
  EXPECT_EQ(m8.FlashPageSize, 64);
  EXPECT_EQ(m8.EepromPageSize, 4);
  EXPECT_EQ(m8.FlashPages, 128);
  EXPECT_EQ(m8.LocksLow[1].Name, "LB1");
  EXPECT_EQ(m8.LocksLow[1].Bit, 1);
  // No B element names bit 0, so that slot keeps Bit -1.
  EXPECT_EQ(m8.LocksLow[0].Bit, -1);
  EXPECT_EQ(m8.FusesHigh[1].Name, "SPIEN");
  EXPECT_EQ(m8.FusesExt[0].Bit, -1);

  const TAvrSigType& bareCpu = l.Db->CpuTable[1];
  // An unrecognised CpuType name gives kAvrCpuTypeNone rather than failing the load.
  EXPECT_EQ(bareCpu.CpuType, kAvrCpuTypeNone);
  EXPECT_EQ(bareCpu.Sig1, 0x1E);
  EXPECT_EQ(bareCpu.Sig4, 0xFF);  // the low byte of the number
  // Elements that are absent (FlashOpt, MemSize, PageSize, PageNo) leave their fields at -1.
  EXPECT_EQ(bareCpu.EraseBeforeFlash, -1);
  EXPECT_EQ(bareCpu.WriteDelay, -1);
  EXPECT_EQ(bareCpu.FlashSize, -1);
  EXPECT_EQ(bareCpu.EepromSize, -1);
  EXPECT_EQ(bareCpu.FlashPageSize, -1);
  EXPECT_EQ(bareCpu.FlashPages, -1);
}

// The file is written as plain UTF-8 (utf16 false). The entry element is named C rather than Cpu,
// which the loader accepts.
TEST(uAVR_base, ReadsUtf8AndKeepsLongNamesShort) {
  Loaded l = LoadText(Db("<C><CpuName>" + std::string(300, 'x') + "</CpuName>"
                         "<Sig byte1=\"1\" byte2=\"2\" byte3=\"3\" byte4=\"4\"/></C>"),
                      false);
  ASSERT_EQ(l.Code, 0) << l.Db->FailText;
  // A 300-byte name is cut to 255 bytes.
  EXPECT_EQ(l.Db->CpuTable[0].CpuName, std::string(255, 'x'));
  // 256 bytes of two-byte characters: the last one goes whole, not half.
  std::string ae;
  for (int i = 0; i < 128; ++i) ae += "\xC3\xA4";
  l = LoadText(Db("<C><CpuName>" + ae + "</CpuName><Sig byte1=\"1\" byte2=\"2\" byte3=\"3\" byte4=\"4\"/></C>"));
  ASSERT_EQ(l.Code, 0) << l.Db->FailText;
  // 128 two-byte characters make 256 bytes. Keeping 255 would split the 128th character, so it is
  // dropped whole, leaving 254 bytes (127 characters).
  EXPECT_EQ(l.Db->CpuTable[0].CpuName, ae.substr(0, 254));
}

// Text in elements nested far deeper than a call stack could follow is still read.
TEST(uAVR_base, DeeplyNestedTextIsRead) {
  // 100000 levels of <a>, with the single x at the centre.
  constexpr int kDepth = 100000;
  std::string nested;
  nested.reserve(kDepth * 8);
  for (int i = 0; i < kDepth; ++i) nested += "<a>";
  nested += "x";
  for (int i = 0; i < kDepth; ++i) nested += "</a>";
  const std::string locks = "<LocksEnum><Item Name=\"\">L" + nested + "</Item></LocksEnum>";
  Loaded l = LoadText(Db("<C><CpuName>N<b>" + nested + "</b>Z</CpuName>"
                         "<Sig byte1=\"1\" byte2=\"2\" byte3=\"3\" byte4=\"4\"/></C>",
                         locks),
                      false);
  ASSERT_EQ(l.Code, 0) << l.Db->FailText;
  // Text of nested children is joined in document order with the element's own text: N, then x
  // from deep inside b, then Z.
  EXPECT_EQ(l.Db->CpuTable[0].CpuName, "NxZ");
  EXPECT_EQ(l.Db->LockNames[0].Value, "Lx");
}

// A database of twice the entries and twice the names costs about twice as much to
// load, counted in the steps of its reading.
TEST(uAVR_base, LoadCostGrowsWithTheFile) {
  // Every CPU names the last fuse, F(n-1), so each reference has to find the final entry of the
  // list. If a lookup cost grew with the list length, doubling n would roughly quadruple the steps
  // and break the 3x bound.
  auto stepsFor = [](int n) {
    std::string fuses = "<FusesEnum><I Name=\"\"/>", cpus;
    for (int i = 0; i < n; ++i) {
      fuses += "<I Name=\"F" + std::to_string(i) + "\"/>";
      cpus += "<C><CpuName>C" + std::to_string(i) + "</CpuName><Sig byte1=\"1\" byte2=\"2\" byte3=\"3\" byte4=\"4\"/>"
              "<FusesLow><B Bit=\"0\" Name=\"F" + std::to_string(n - 1) + "\" Default=\"1\"/></FusesLow></C>";
    }
    fuses += "</FusesEnum>";
    // XmlSteps is a running counter, so the difference before and after the load is the cost of
    // that one load.
    const uint64_t before = XmlSteps();
    Loaded l = LoadText(Db(cpus, kLocks, fuses), false);
    EXPECT_EQ(l.Code, 0) << l.Db->FailText;
    EXPECT_EQ(l.Db->CpuTable.size(), static_cast<size_t>(n));
    return static_cast<double>(XmlSteps() - before);
  };
  const double n = stepsFor(2000), twice = stepsFor(4000);
  // Linear growth gives about twice the steps; the bound allows up to three times.
  EXPECT_LE(twice, 3 * n) << "2,000 entries: " << n << " steps; 4,000 entries: " << twice;
}

// Each case must fail with the given code, leave ErrText empty and put Detail into FailText.
// ErrText is only filled for file-level problems (see FileFailures).
TEST(uAVR_base, LoadFailuresTable) {
  struct Case {
    const char* Name;
    std::string Xml;
    int Code;
    const char* Detail;  // part of FailText
  };
  const std::string sig = "<Sig byte1=\"1\" byte2=\"2\" byte3=\"3\" byte4=\"4\"/>";
  // The last case has an empty LocksLow slot for bit 0 but a lock list with no empty-named entry,
  // so the load fails on the empty name.
  const Case cases[] = {
      {"no locks list", Db(kMega8, ""), AVR_E_LOCKSENUM, "\"LocksEnum\" is missing"},
      {"empty locks list", Db(kMega8, "<LocksEnum><!-- none --></LocksEnum>"), AVR_E_LOCKSENUM, "no entries"},
      {"no fuses list", Db(kMega8, kLocks, ""), AVR_E_FUSESENUM, "\"FusesEnum\""},
      {"no signatures", "<CpuDB>" + kLocks + kFuses + "</CpuDB>", AVR_E_SIGNATURES, "\"Signatures\" is missing"},
      {"empty signatures", Db(""), AVR_E_SIGNATURES, "no entries"},
      {"no Sig", Db("<C><CpuName>A</CpuName></C>"), AVR_E_SIGNATURES, "\"Sig\" is missing"},
      {"Sig without byte4", Db("<C><Sig byte1=\"1\" byte2=\"2\" byte3=\"3\"/></C>"), AVR_E_SIGNATURES, "\"byte4\""},
      {"MemSize without EEPROM", Db("<C>" + sig + "<MemSize Flash=\"1\"/></C>"), AVR_E_SIGNATURES, "\"EEPROM\""},
      {"PageNo with an empty number", Db("<C>" + sig + "<PageNo Flash=\"\" EEPROM=\"1\"/></C>"), AVR_E_SIGNATURES,
       "Invalid value"},
      {"FlashOpt without its attribute", Db("<C>" + sig + "<FlashOpt/></C>"), AVR_E_SIGNATURES, "EraseBeforeFlash"},
      {"bad WriteDelay", Db("<C>" + sig + "<FlashOpt EraseBeforeFlash=\"1\" WriteDelay=\"x\"/></C>"),
       AVR_E_SIGNATURES, "Invalid value"},
      {"bit 8", Db("<C>" + sig + "<LocksLow><B Bit=\"8\" Name=\"LB1\" Default=\"1\"/></LocksLow></C>"),
       AVR_E_SIGNATURES, "The xml attribute \"Bit\" is out of range!"},
      {"bit -1", Db("<C>" + sig + "<FusesLow><B Bit=\"-1\" Name=\"SPIEN\" Default=\"1\"/></FusesLow></C>"),
       AVR_E_SIGNATURES, "out of range"},
      {"no Default", Db("<C>" + sig + "<FusesLow><B Bit=\"1\" Name=\"SPIEN\"/></FusesLow></C>"), AVR_E_SIGNATURES,
       "\"Default\""},
      {"unknown name", Db("<C>" + sig + "<FusesExt><B Bit=\"1\" Name=\"LB1\" Default=\"1\"/></FusesExt></C>"),
       AVR_E_SIGNATURES, "Invalid enum element \"LB1\"!"},
      {"undescribed bits need an empty name",
       Db("<C>" + sig + "<LocksLow><B Bit=\"1\" Name=\"LB1\" Default=\"1\"/></LocksLow></C>",
          "<LocksEnum><I Name=\"LB1\"/></LocksEnum>"),
       AVR_E_SIGNATURES, "Invalid enum element \"\"!"},
  };
  for (const Case& c : cases) {
    Loaded l = LoadText(c.Xml);
    EXPECT_EQ(l.Code, c.Code) << c.Name;
    EXPECT_EQ(l.ErrText, "") << c.Name;
    EXPECT_NE(l.Db->FailText.find(c.Detail), std::string::npos) << c.Name << ": " << l.Db->FailText;
  }
  // The lists read before the failure stay.
  Loaded l = LoadText(Db(""));
  // Db("") fails on the empty Signatures list, yet the lock and fuse lists read earlier remain in
  // the database.
  EXPECT_EQ(l.Db->LockNames.size(), 3u);
  EXPECT_EQ(l.Db->FuseNames.size(), 4u);
}

// File-level failures report through the return code and ErrText, and the database object is
// created even when the load fails.
TEST(uAVR_base, FileFailures) {
  TTempDir dir;
  std::string err;
  PAvrCpuDatabase db;
  const std::string missing = dir.File("none.xml");
  EXPECT_EQ(LoadCpuDatabase(missing, err, db), E_INVALIDARG);
  EXPECT_NE(err.find(missing), std::string::npos) << err;
  // ErrText carries both the path and the system's error text.
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->CpuTable.empty());

  const std::string bad = dir.Write("bad.xml", Utf16File("<CpuDB><LocksEnum></CpuDB>"));
  // An unclosed LocksEnum is a parse error, not a database-content error.
  EXPECT_EQ(LoadCpuDatabase(bad, err, db), XMLDB_E_PARSE);
  EXPECT_NE(err.find("mismatch"), std::string::npos) << err;

  // An external entity is never fetched; the reference does not resolve.
  const std::string secret = dir.Write("secret.txt", "SECRET");
  // The DOCTYPE declares an entity that points at the secret file, and the entity is used as a CPU
  // name.
  const std::string xxe = dir.Write("xxe.xml", Utf16File("<!DOCTYPE r [<!ENTITY e SYSTEM \"" + secret +
                                                         "\">]><CpuDB>" + kLocks + kFuses +
                                                         "<Signatures><C><CpuName>&e;</CpuName></C></Signatures></CpuDB>"));
  const int code = LoadCpuDatabase(xxe, err, db);
  EXPECT_NE(code, 0);
  // Whatever loaded, no name may contain the file's contents.
  for (const TAvrSigType& c : db->CpuTable) EXPECT_EQ(c.CpuName.find("SECRET"), std::string::npos);
}

// Before any load, both finders return E_NOINTERFACE.
TEST(uAVR_base, XmlDbOperations) {
  ComPtr<IXmlDB> x = NewXmlDB();
  pugi::xml_node n;
  EXPECT_EQ(x->FindRootChild(u"A", &n), E_NOINTERFACE);
  EXPECT_EQ(x->FindChild(pugi::xml_node(), 0, &n), E_NOINTERFACE);
  TTempDir dir;
  const std::string path = dir.Write("a.xml", Utf16File("<R><A/><B><x/>text<!--c--><y/></B><A k=\"2\"/></R>"));
  EXPECT_EQ(x->LoadFromFile(Utf8ToUtf16(path).c_str()), S_OK);
  WideString err;
  EXPECT_EQ(x->GetLastError(err.Out()), S_OK);
  EXPECT_TRUE(err.Empty());
  ASSERT_EQ(x->FindRootChild(u"B", &n), S_OK);
  pugi::xml_node c;
  // The index counts only element children: x is 0 and y is 1, while the text and the comment
  // between them are skipped.
  EXPECT_EQ(x->FindChild(n, 1, &c), S_OK);
  EXPECT_STREQ(c.name(), "y");
  // An index past the last element gives E_INVALIDARG and clears the output node.
  EXPECT_EQ(x->FindChild(n, 2, &c), E_INVALIDARG);
  EXPECT_FALSE(c);
  EXPECT_EQ(x->FindRootChild(u"A", &n), S_OK);
  EXPECT_FALSE(n.attribute("k"));  // the first of that name
  // Root child names are compared case-sensitively.
  EXPECT_EQ(x->FindRootChild(u"a", &n), E_INVALIDARG);
  EXPECT_FALSE(n);

  // A failed load replaces the previous document and records an error naming the file.
  EXPECT_EQ(x->LoadFromFile(Utf8ToUtf16(dir.File("gone.xml")).c_str()), E_INVALIDARG);
  EXPECT_EQ(x->GetLastError(err.Out()), S_OK);
  EXPECT_NE(err.Utf8().find("gone.xml"), std::string::npos);
  EXPECT_EQ(x->FindRootChild(u"B", &n), E_NOINTERFACE);  // the failed load left no document
}

// Twin shares the first three signature bytes with ATmega8, which makes those lookups
// inconclusive.
TEST(uAVR_base, LookupAndTexts) {
  const std::string twin = "<C><CpuName>Twin</CpuName><Sig byte1=\"0x1E\" byte2=\"0x93\" byte3=\"0x07\" byte4=\"9\"/>"
                           "<MemSize Flash=\"8192\" EEPROM=\"512\"/></C>";
  const std::string other = "<C><CpuName>T13</CpuName><Sig byte1=\"0x1E\" byte2=\"0x90\" byte3=\"0x07\" byte4=\"0\"/>"
                            "<MemSize Flash=\"1023\" EEPROM=\"64\"/></C>";
  Loaded l = LoadText(Db(kMega8 + other + twin));
  ASSERT_EQ(l.Code, 0) << l.Db->FailText;
  const TAvrCpuDatabase& db = *l.Db;
  bool conclusive = true;
  // Only three bytes are compared, so the fourth byte 0x55 still finds ATmega8. Conclusive is
  // false because Twin matches too.
  EXPECT_EQ(db.FindCpuIndex({0x1E, 0x93, 0x07, 0x55}, conclusive), 0);
  EXPECT_FALSE(conclusive);
  EXPECT_EQ(db.FindCpuIndex({0x1E, 0x90, 0x07, 0}, conclusive), 1);
  EXPECT_TRUE(conclusive);
  // No match gives -1 and also clears conclusive.
  EXPECT_EQ(db.FindCpuIndex({0x1E, 0x90, 0x08, 0}, conclusive), -1);
  EXPECT_FALSE(conclusive);
  EXPECT_EQ(db.FindCpu({0x1E, 0x93, 0x07, 0}), &db.CpuTable[0]);
  EXPECT_EQ(db.FindCpu({0x1F, 0x93, 0x07, 0}), nullptr);
  EXPECT_EQ(db.FindCpu({0x1E, 0x00, 0x07, 0}), nullptr);

  EXPECT_EQ(db.DescribeCpu({0x1E, 0x93, 0x07, 0}), "ATmega8, 8KB Flash, 512Byte EEPROM (NON CONCLUSIVE!)");
  // Flash is shown in whole KB by integer division, so 1023 bytes shows as 0KB.
  EXPECT_EQ(db.DescribeCpu({0x1E, 0x90, 0x07, 0}), "T13, 0KB Flash, 64Byte EEPROM");
  EXPECT_EQ(db.DescribeCpu({0x1E, 0xA0, 0x0B, 0x0C}), "Unknown Atmel CPU(0x1E:A0:0B:0C)!\r\n");
  // A first byte other than 0x1E selects the second unknown-CPU text.
  EXPECT_EQ(db.DescribeCpu({0x00, 0xFF, 0x01, 0x02}), "This is not a Atmel CPU(0x00:FF:01:02)!\r\n");

  const TAvrSigType* m8 = &db.CpuTable[0];
  const TAvrSigType* bare = &db.CpuTable[1];
  EXPECT_EQ(LockBitsText(nullptr, 0xFF), "");
  // Set bits are listed: 0x06 sets bits 1 and 2, which are LB1 and LB2. 0xF9 clears both, so
  // nothing is listed.
  EXPECT_EQ(LockBitsText(m8, 0x06), "LB1; LB2; ");
  EXPECT_EQ(LockBitsText(m8, 0x04), "LB2; ");
  EXPECT_EQ(LockBitsText(m8, 0xF9), "");
  // A CPU with no lock table gets the message even for value 0.
  EXPECT_EQ(LockBitsText(bare, 0), "<No \"Locks\" section in signature DB!>");
  EXPECT_EQ(FuseBitsText(nullptr, 1), "");
  // The value packs the low fuses in byte 0, high in byte 1 and extended in byte 2. 0x000201 sets
  // low bit 0 (CKSEL0) and high bit 1 (SPIEN).
  EXPECT_EQ(FuseBitsText(m8, 0x000201), "CKSEL0; SPIEN; ");
  EXPECT_EQ(FuseBitsText(m8, 0x00FDFE), "");
  // A set bit in a byte whose table is absent (ATmega8 has no FusesExt) gives the message. For
  // bare with value 0 no bit is set, so the result is empty.
  EXPECT_EQ(FuseBitsText(m8, 0x010000), "<No \"Fuses\" section for queried value in signature DB!>");
  EXPECT_EQ(FuseBitsText(m8, 0x01000000), "");  // a fourth byte has no table
  EXPECT_EQ(FuseBitsText(bare, 0), "");
  EXPECT_EQ(FuseBitsText(bare, 1), "<No \"Fuses\" section for queried value in signature DB!>");
}

// "0x01" and "1" name the same slot, and the later B element overwrites the earlier one.
TEST(uAVR_base, LaterBitReplacesEarlier) {
  Loaded l = LoadText(Db("<C><Sig byte1=\"0x1E\" byte2=\"1\" byte3=\"2\" byte4=\"0\"/><LocksLow>"
                         "<B Bit=\"1\" Name=\"LB1\" Default=\"1\"/><B Bit=\"0x01\" Name=\"LB2\" Default=\"0\"/>"
                         "</LocksLow></C>"));
  ASSERT_EQ(l.Code, 0) << l.Db->FailText;
  EXPECT_EQ(l.Db->CpuTable[0].LocksLow[1].Name, "LB2");
  EXPECT_EQ(l.Db->CpuTable[0].LocksLow[1].Default, 0);
}

// ---------------------------------------------------------------------------------------
// The shipped database

namespace {

// The shipped database sits in the test source directory.
const std::string kSource = std::string(TF_TEST_SOURCE_DIR) + "/CpuSignatures.xml";

// Always returns at least one field: an empty string gives one empty field, and a trailing
// separator gives an empty last field.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// A CpuName may join several chip names with '/', as in "ATmega8/ATmega8A". The name must equal
// one of those parts.
bool HasName(const TAvrSigType& Cpu, const std::string& Name) {
  for (const std::string& n : Split(Cpu.CpuName, '/'))
    if (n == Name) return true;
  return false;
}

// The first six hex characters become the three signature bytes, and the fourth byte is 0.
TAvrSignature SigOf(const std::string& Hex) {
  return {HexToByte(Hex.substr(0, 2)), HexToByte(Hex.substr(2, 2)), HexToByte(Hex.substr(4, 2)), 0};
}

PAvrCpuDatabase LoadShipped(const std::string& Path) {
  std::string err;
  PAvrCpuDatabase db;
  // A failed load is recorded here but the database is still returned, so callers check it with
  // ASSERT_TRUE.
  EXPECT_EQ(LoadCpuDatabase(Path, err, db), 0) << err << (db ? db->FailText : "");
  return db;
}

}  // namespace

// Runs the generator script into a temporary file and requires the shipped file to match it byte
// for byte and start with the UTF-16LE mark.
TEST(uAVR_base, ShippedFileIsWhatItsSourcesGive) {
  TTempDir dir;
  const std::string out = dir.File("CpuSignatures.xml");
  ShellOutput("python3 '" TF_TEST_SOURCE_DIR "/make_cpu_signatures.py' '" + out + "' 2>&1");
  const std::string made = ReadFileText(out);
  ASSERT_FALSE(made.empty()) << "the generator wrote nothing";
  const std::string shipped = ReadFileText(kSource);
  EXPECT_TRUE(made == shipped) << "CpuSignatures.xml differs from what make_cpu_signatures.py makes of the installed "
                                  "avrdude and avr-libc: rerun the script";
  EXPECT_EQ(shipped.substr(0, 2), "\xFF\xFE");
  // The build puts the same file beside the plug-in.
  EXPECT_TRUE(ReadFileText(std::string(TF_BIN_DIR) + "/CpuSignatures.xml") == shipped);
}

// Every oracle line has six '|' fields: kind, name, hex signature and three numbers. For "part"
// lines the numbers are flash, EEPROM and page size, where page size 0 means no paging. For other
// lines they are flash, page size (0 leaves it unchecked) and EEPROM.
TEST(uAVR_base, ShippedFileAgreesWithAvrdudeAndAvrLibc) {
  PAvrCpuDatabase db = LoadShipped(kSource);
  ASSERT_TRUE(db);
  // Chips whose signature in avr-libc's headers is not the one avrdude (and the chip) has.
  const std::set<std::string> libcSigDiffers = {
      "AT90S4434",  "ATmega164P",  "ATmega164A", "ATmega169A", "ATmega329PA", "ATmega3290P",
      "ATmega6490P", "ATmega165", "ATmega325P",  "ATmega645P", "ATmega3250P", "ATmega6450P"};
  const std::string oracle =
      ShellOutput("python3 '" TF_TEST_SOURCE_DIR "/uAVR_base_testutil.py' /etc/avrdude.conf");
  int parts = 0, libc = 0;
  std::set<std::string> differing;
  for (const std::string& line : Split(oracle, '\n')) {
    const std::vector<std::string> f = Split(line, '|');
    ASSERT_EQ(f.size(), 6u) << line;
    const std::string& name = f[1];
    const int a = std::stoi(f[3]), b = std::stoi(f[4]), c = std::stoi(f[5]);
    const TAvrSigType* cpu = db->FindCpu(SigOf(f[2]));
    if (f[0] == "part") {
      ++parts;
      ASSERT_NE(cpu, nullptr) << line;
      EXPECT_TRUE(HasName(*cpu, name)) << line << " found " << cpu->CpuName;
      EXPECT_EQ(cpu->FlashSize, a) << line;
      EXPECT_EQ(cpu->EepromSize, b) << line;
      // A part without pages must have FlashPageSize -1 and EraseBeforeFlash 0.
      EXPECT_EQ(cpu->FlashPageSize, c ? c : -1) << line;
      EXPECT_EQ(cpu->EraseBeforeFlash, c ? 1 : 0) << line;
      if (c) {
        // Pages times page size must give the whole flash.
        EXPECT_EQ(cpu->FlashPages * c, a) << line;
      }
      continue;
    }
    ++libc;
    // Names whose signature finds no entry, or finds an entry without that name, are collected
    // instead of failing.
    if (!cpu || !HasName(*cpu, name)) {
      differing.insert(name);
      continue;
    }
    EXPECT_EQ(cpu->FlashSize, a) << line;
    if (b) {
      EXPECT_EQ(cpu->FlashPageSize, b) << line;
    }
    EXPECT_EQ(cpu->EepromSize, c) << line;
  }
  EXPECT_GT(parts, 150);
  EXPECT_GT(libc, 140);
  // The collected names must equal the listed set exactly, so a new mismatch fails and so does one
  // that disappears.
  EXPECT_EQ(differing, libcSigDiffers);
  // One entry per signature.
  for (size_t i = 0; i < db->CpuTable.size(); ++i) {
    bool conclusive = false;
    const TAvrSigType& c = db->CpuTable[i];
    // Every entry must be found by its own signature with conclusive true, so no two entries share
    // their first three bytes.
    EXPECT_EQ(db->FindCpuIndex({c.Sig1, c.Sig2, c.Sig3, 0}, conclusive), static_cast<int>(i));
    EXPECT_TRUE(conclusive) << c.CpuName;
  }
}

TEST(uAVR_base, ShippedFileDecodesKnownChips) {
  PAvrCpuDatabase db = LoadShipped(kSource);
  ASSERT_TRUE(db);
  const TAvrSigType* m8 = db->FindCpu({0x1E, 0x93, 0x07, 0});
  ASSERT_NE(m8, nullptr);
  EXPECT_EQ(m8->CpuName, "ATmega8/ATmega8A");
  EXPECT_EQ(m8->CpuType, actATmega8);
  EXPECT_EQ(m8->WriteDelay, 5);
  EXPECT_EQ(m8->EraseDelay, 10);
  EXPECT_EQ(db->DescribeCpu({0x1E, 0x93, 0x07, 0}), "ATmega8/ATmega8A, 8KB Flash, 512Byte EEPROM");
  // The factory fuses of an ATmega8: low $E1, high $D9; programmed bits are set here.
  EXPECT_EQ(FuseBitsText(m8, 0x261E), "CKSEL1; CKSEL2; CKSEL3; SUT0; BOOTSZ0; BOOTSZ1; SPIEN; ");
  EXPECT_EQ(LockBitsText(m8, 0x03), "LB1; LB2; ");

  // A chip without a member of its own gets the one that reads it the same way.
  const TAvrSigType* m328p = db->FindCpu({0x1E, 0x95, 0x0F, 0});
  ASSERT_NE(m328p, nullptr);
  EXPECT_NE(m328p->CpuName.find("ATmega328P"), std::string::npos);
  EXPECT_EQ(m328p->CpuType, actATmega162);
  EXPECT_EQ(m328p->FusesExt[0].Name, "BODLEVEL0");
  // Old chips read their lock bits into bits 1 and 2.
  const TAvrSigType* t12 = db->FindCpu({0x1E, 0x90, 0x05, 0});
  ASSERT_NE(t12, nullptr);
  EXPECT_EQ(t12->CpuType, actATtiny12);
  // Bits 1 and 2 of 0x06 map to LB1 and LB2.
  EXPECT_EQ(LockBitsText(t12, 0x06), "LB1; LB2; ");
  EXPECT_EQ(t12->FlashPageSize, -1);  // no pages: writing is refused
}

// Flips, zeroes or truncates the database at every seventh byte. Each load must end in one of the
// listed codes with a database object, and the text functions must run on every entry that did
// load.
TEST(uAVR_base, DamagedDatabaseNeverBreaksTheLoader) {
  const std::string good = Utf16File(Db(kMega8));
  TTempDir dir;
  const std::string path = dir.File("db.xml");
  int loaded = 0;
  // Each byte changed in turn (a stride keeps it quick), and the file cut short there.
  for (size_t i = 0; i < good.size(); i += 7) {
    for (int variant = 0; variant < 3; ++variant) {
      std::string v = good;
      // XOR with 0x20 toggles the case of ASCII letters.
      if (variant == 0) v[i] = static_cast<char>(v[i] ^ 0x20);
      if (variant == 1) v[i] = '\0';
      // Cut the file short at i bytes.
      if (variant == 2) v.resize(i);
      WriteFileText(path, v);
      std::string err;
      PAvrCpuDatabase db;
      const int code = LoadCpuDatabase(path, err, db);
      ASSERT_TRUE(db);
      EXPECT_TRUE(code == 0 || code == XMLDB_E_PARSE || code == AVR_E_LOCKSENUM || code == AVR_E_FUSESENUM ||
                  code == AVR_E_SIGNATURES)
          << code << " at " << i;
      if (code == 0) {
        ++loaded;
        for (const TAvrSigType& c : db->CpuTable) {
          LockBitsText(&c, 0xFF);
          FuseBitsText(&c, 0xFFFFFF);
          db->DescribeCpu({c.Sig1, c.Sig2, c.Sig3, c.Sig4});
        }
      }
    }
  }
  // At least one damaged variant must still load, so the text functions are exercised at least
  // once.
  EXPECT_GT(loaded, 0);
}
