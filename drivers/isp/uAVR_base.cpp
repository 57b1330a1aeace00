/*
 * Loads the CPU signature database from an XML file and answers questions from it. The load reads
 * the lock and fuse name lists first. Then it reads each CPU entry, checking every bit table
 * against those names, and stops at the first entry that fails, recording where in FailText. The
 * resulting database finds a record by the first three signature bytes and builds a chip's
 * description and the names of set lock and fuse bits. A small parser reads the file's decimal and
 * "0x" numbers.
 */
#include "uAVR_base.h"

#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "WideString.h"
#include "uKLTString.h"
#include "uXmlDB.h"

namespace {

// Indexed by TeAvrCpuType value, so the order must match the enumeration exactly; the
// static_assert pins the last member to the end of the table.
constexpr std::string_view kCpuTypeNames[kAvrCpuTypeCount] = {
    "actUnknown", "actAT90S1200", "actAT90S2313", "actAT90S4414", "actAT90S8515", "actATmega603",
    "actATmega103", "actAT90S2323", "actAT90S2343", "actAT90S4434", "actAT90S8535", "actAT90S2333",
    "actAT90S4433", "actAT90S8534", "actATmega8", "actATmega8515", "actATmega8535", "actATmega161",
    "actATmega163", "actATmega16", "actATmega162", "actATmega169", "actATmega323", "actATmega32",
    "actATmega128", "actATmega64", "actATtiny10", "actATtiny11", "actATtiny12", "actATtiny13",
    "actATtiny15", "actATtiny22", "actATtiny26", "actATtiny28", "actATtiny2313", "actATtiny25",
    "actATtiny45", "actATtiny85", "actATtiny261", "actATtiny461", "actATtiny861", "actATmega48",
    "actATmega88", "actATmega168", "actATmega164", "actATmega324", "actATmega644", "actAT90CAN32",
    "actAT90CAN64", "actAT90CAN128", "actATmega640", "actATmega1280", "actATmega1281", "actATmega2560",
    "actATmega2561", "actAT90S0000",
};
static_assert(actAT90S0000 == kAvrCpuTypeCount - 1);

// A section that cannot be read; the text says where and why.
class ELoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of an element: all the character data below it, in document order. The walk
// climbs back up by the parents, so no depth of nesting can exhaust the stack.
std::string TextOf(pugi::xml_node Node) {
  std::string s;
  for (pugi::xml_node c = XmlFirstChild(Node); c;) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
    if (c.type() == pugi::node_element) {
      if (const pugi::xml_node first = XmlFirstChild(c)) {
        c = first;
        continue;
      }
    }
    pugi::xml_node next = XmlNextSibling(c);
    // With no next sibling the walk climbs parent by parent until one has a sibling. Reaching Node
    // itself ends the walk, so nodes after Node are never visited.
    while (!next) {
      c = XmlParent(c);
      if (c == Node) return s;
      next = XmlNextSibling(c);
    }
    c = next;
  }
  return s;
}

// The element children of Parent in order, each reached from the one before.
template <class F>
void ForEachElement(pugi::xml_node Parent, F&& Body) {
  for (pugi::xml_node c = XmlFirstChild(Parent); c; c = XmlNextSibling(c))
    if (c.type() == pugi::node_element) Body(c);
}

// The first element child named Name, or a null node, which callers test before use.
pugi::xml_node FirstElement(pugi::xml_node Parent, const char* Name) {
  for (pugi::xml_node c = XmlFirstChild(Parent); c; c = XmlNextSibling(c))
    if (c.type() == pugi::node_element && std::strcmp(c.name(), Name) == 0) return c;
  return {};
}

// A bit table with text but no element children counts as absent.
bool HasElementChild(pugi::xml_node Node) {
  for (pugi::xml_node c = XmlFirstChild(Node); c; c = XmlNextSibling(c))
    if (c.type() == pugi::node_element) return true;
  return false;
}

// Turns both a missing attribute and an unparsable value into ELoadError naming the attribute and
// element, so the entry loop can report it.
int32_t NumberAttr(pugi::xml_node Node, const char* Attr) {
  const pugi::xml_attribute a = Node.attribute(Attr);
  if (!a) throw ELoadError(std::string("the attribute \"") + Attr + "\" of \"" + Node.name() + "\" is missing");
  try {
    return ParseDbNumber(a.value());
  } catch (const EConvertError& e) {
    throw ELoadError(std::string(e.what()) + " \"" + a.value() + "\" in the attribute \"" + Attr + "\" of \"" +
                     Node.name() + "\"");
  }
}

// The pair of numbers of element Name, both -1 without it.
void ReadPair(pugi::xml_node Entry, const char* Name, int32_t& Flash, int32_t& Eeprom) {
  const pugi::xml_node n = FirstElement(Entry, Name);
  if (!n) return;
  Flash = NumberAttr(n, "Flash");
  Eeprom = NumberAttr(n, "EEPROM");
}

// Every slot is first reset to undescribed, so bits the table omits stay Bit -1. Each child lands
// in the slot of its own Bit, so a repeated Bit overwrites the earlier child. Bit outside 0 to 7
// throws, and so do a missing Bit or Default.
bool LoadBitTable(pugi::xml_node Entry, const char* Name, TAvrFeatures& Table) {
  Table.fill(TAvrFeature{});
  const pugi::xml_node t = FirstElement(Entry, Name);
  if (!t || !HasElementChild(t)) return false;
  for (pugi::xml_node c = XmlFirstChild(t); c; c = XmlNextSibling(c)) {
    if (c.type() != pugi::node_element) continue;
    const int32_t bit = NumberAttr(c, "Bit");
    if (bit < 0 || bit > 7) throw ELoadError("The xml attribute \"Bit\" is out of range!");
    TAvrFeature f;
    f.Name = c.attribute("Name").value();
    f.Bit = bit;
    f.Default = NumberAttr(c, "Default");
    Table[static_cast<size_t>(bit)] = std::move(f);
  }
  return true;
}

// The names of an enumeration list, for the checks of every entry's bit tables.
using TNameSet = std::unordered_set<std::string_view>;

// The set holds views into the strings of Names, so Names must outlive the set and stay unchanged
// while it is used.
TNameSet NameSet(const std::vector<TAbbrevMapEntry>& Names) {
  TNameSet set;
  for (const TAbbrevMapEntry& e : Names) set.insert(e.Name);
  return set;
}

void CheckBitTableNames(const TAvrFeatures& Table, const TNameSet& Names) {
  for (const TAvrFeature& f : Table) {
    XmlCountSteps(1);
    if (!Names.contains(f.Name)) throw ELoadError("Invalid enum element \"" + f.Name + "\"!");
  }
}

// Each element child gives its Name attribute and its text. A missing section or one with no
// element children fails with a reason in Fail.
bool LoadEnumList(TXmlDB& Xml, const char16_t* Section, std::vector<TAbbrevMapEntry>& Table, std::string& Fail) {
  Table.clear();
  pugi::xml_node list;
  if (Xml.FindRootChild(Section, &list) != S_OK) {
    Fail = "The section \"" + Utf16ToUtf8(Section) + "\" is missing";
    return false;
  }
  ForEachElement(list, [&](pugi::xml_node child) { Table.push_back({child.attribute("Name").value(), TextOf(child)}); });
  if (Table.empty()) {
    Fail = "The section \"" + Utf16ToUtf8(Section) + "\" has no entries";
    return false;
  }
  return true;
}

// CpuName is set first so that, if a later element throws, the failure text can still name the
// entry. An unknown CpuType becomes kAvrCpuTypeNone. Sig and its four bytes are required. Inside a
// FlashOpt element EraseBeforeFlash is required and the two delays are optional.
void LoadCpuEntry(pugi::xml_node Entry, const TNameSet& LockNames, const TNameSet& FuseNames, TAvrSigType& Cpu) {
  Cpu.CpuName = CutUtf8(TextOf(FirstElement(Entry, "CpuName")), 255);
  const int type = CpuTypeFromName(TextOf(FirstElement(Entry, "CpuType")));
  Cpu.CpuType = type < 0 ? kAvrCpuTypeNone : static_cast<uint8_t>(type);

  const pugi::xml_node sig = FirstElement(Entry, "Sig");
  if (!sig) throw ELoadError("the element \"Sig\" is missing");
  Cpu.Sig1 = static_cast<uint8_t>(NumberAttr(sig, "byte1"));
  Cpu.Sig2 = static_cast<uint8_t>(NumberAttr(sig, "byte2"));
  Cpu.Sig3 = static_cast<uint8_t>(NumberAttr(sig, "byte3"));
  Cpu.Sig4 = static_cast<uint8_t>(NumberAttr(sig, "byte4"));

  if (const pugi::xml_node opt = FirstElement(Entry, "FlashOpt")) {
    Cpu.EraseBeforeFlash = NumberAttr(opt, "EraseBeforeFlash");
    if (opt.attribute("WriteDelay")) Cpu.WriteDelay = NumberAttr(opt, "WriteDelay");
    if (opt.attribute("EraseDelay")) Cpu.EraseDelay = NumberAttr(opt, "EraseDelay");
  }
  ReadPair(Entry, "MemSize", Cpu.FlashSize, Cpu.EepromSize);
  ReadPair(Entry, "PageSize", Cpu.FlashPageSize, Cpu.EepromPageSize);
  ReadPair(Entry, "PageNo", Cpu.FlashPages, Cpu.EepromPages);

  if (LoadBitTable(Entry, "LocksLow", Cpu.LocksLow)) CheckBitTableNames(Cpu.LocksLow, LockNames);
  if (LoadBitTable(Entry, "FusesLow", Cpu.FusesLow)) CheckBitTableNames(Cpu.FusesLow, FuseNames);
  if (LoadBitTable(Entry, "FusesHigh", Cpu.FusesHigh)) CheckBitTableNames(Cpu.FusesHigh, FuseNames);
  if (LoadBitTable(Entry, "FusesExt", Cpu.FusesExt)) CheckBitTableNames(Cpu.FusesExt, FuseNames);
}

// The name sets are built only after both enumeration lists are loaded, which is why
// LoadCpuDatabase loads them first.
bool LoadCpuList(TXmlDB& Xml, TAvrCpuDatabase& Db) {
  Db.CpuTable.clear();
  pugi::xml_node list;
  if (Xml.FindRootChild(u"Signatures", &list) != S_OK) {
    Db.FailText = "The section \"Signatures\" is missing";
    return false;
  }
  const TNameSet lockNames = NameSet(Db.LockNames), fuseNames = NameSet(Db.FuseNames);
  bool failed = false;
  ForEachElement(list, [&](pugi::xml_node entry) {
    // ForEachElement cannot break, so this flag skips every entry after the first failure.
    if (failed) return;
    TAvrSigType cpu;
    try {
      LoadCpuEntry(entry, lockNames, fuseNames, cpu);
    } catch (const ELoadError& e) {
      // The entry number is 1-based among the entries loaded so far; the table keeps those earlier
      // entries.
      Db.FailText = "Entry " + std::to_string(Db.CpuTable.size() + 1) + " of \"Signatures\" (\"" + cpu.CpuName +
                    "\"): " + e.what();
      failed = true;
      return;
    }
    Db.CpuTable.push_back(std::move(cpu));
  });
  if (failed) return false;
  if (Db.CpuTable.empty()) {
    Db.FailText = "The section \"Signatures\" has no entries";
    return false;
  }
  return true;
}

// True when no slot has a bit number, that is, the table was missing in the file.
bool Undescribed(const TAvrFeatures& Table) {
  for (const TAvrFeature& f : Table)
    if (f.Bit >= 0) return false;
  return true;
}

// Appends the name of each described bit set in Bits, in slot order. For example, Bits $05 with
// slots 0 and 2 named "A" and "B" gives "A; B; ".
void AddSetNames(std::string& Out, const TAvrFeatures& Table, uint32_t Bits) {
  for (const TAvrFeature& f : Table)
    if (f.Bit >= 0 && f.Bit <= 7 && (Bits & (1u << f.Bit)) != 0) Out += f.Name + "; ";
}

}  // namespace

std::string_view CpuTypeName(int Type) {
  return Type >= 0 && Type < kAvrCpuTypeCount ? kCpuTypeNames[Type] : std::string_view();
}

int CpuTypeFromName(std::string_view Name) {
  for (int i = 0; i < kAvrCpuTypeCount; ++i)
    if (kCpuTypeNames[i] == Name) return i;
  return -1;
}

// Hex chooses its parser by total length including "0x": 7 to 10 characters as an int, 5 to 6 as a
// word, 3 to 4 as a byte, so "0x1E" (4) is read as a byte.
int32_t ParseDbNumber(std::string_view Value) {
  const EConvertError invalid("Invalid value");
  if (Value.substr(0, 2) == "0x") {
    const size_t n = Value.size();
    if (n > 10 || n < 3) throw invalid;
    if (n >= 7) return HexToInt(Value, true);
    if (n >= 5) return HexToWord(Value, true);
    return HexToByte(Value);
  }
  size_t i = 0;
  while (i < Value.size() && (Value[i] == ' ' || Value[i] == '\t')) ++i;
  bool negative = false;
  if (i < Value.size() && Value[i] == '-') {
    negative = true;
    ++i;
  }
  const size_t first = i;
  int64_t v = 0;
  while (i < Value.size() && Value[i] >= '0' && Value[i] <= '9') {
    // Stops an eleventh digit, leading zeros included, before v can overflow.
    if (i - first >= 10) throw invalid;
    v = v * 10 + (Value[i] - '0');
    ++i;
  }
  // No digits, or a value above INT32_MAX, throws. Because the sign is applied afterwards,
  // "-2147483648" throws too, as its 2147483648 exceeds INT32_MAX.
  if (i == first || v > INT32_MAX) throw invalid;
  return static_cast<int32_t>(negative ? -v : v);
}

// Sections load in the order the checks need: the lock names, the fuse names, then the CPU
// entries. Each failure returns its own code and leaves Db holding what was loaded, with FailText
// saying why.
int LoadCpuDatabase(const std::string& FileName, std::string& ErrText, PAvrCpuDatabase& Db) {
  ErrText.clear();
  Db = std::make_shared<TAvrCpuDatabase>();
  ComPtr<IXmlDB> xml = NewXmlDB();
  auto& doc = static_cast<TXmlDB&>(*xml);
  const HRESULT hr = doc.Load(FileName);
  if (hr != S_OK) {
    ErrText = doc.LastError();
    return hr;
  }
  if (!LoadEnumList(doc, u"LocksEnum", Db->LockNames, Db->FailText)) return AVR_E_LOCKSENUM;
  if (!LoadEnumList(doc, u"FusesEnum", Db->FuseNames, Db->FailText)) return AVR_E_FUSESENUM;
  if (!LoadCpuList(doc, *Db)) return AVR_E_SIGNATURES;
  return 0;
}

// All entries are scanned so that the count can tell whether the match is unique; only the first
// index is returned.
int TAvrCpuDatabase::FindCpuIndex(const TAvrSignature& Signature, bool& Conclusive) const {
  int first = -1, count = 0;
  for (size_t i = 0; i < CpuTable.size(); ++i) {
    const TAvrSigType& c = CpuTable[i];
    if (c.Sig1 == Signature[0] && c.Sig2 == Signature[1] && c.Sig3 == Signature[2]) {
      if (first < 0) first = static_cast<int>(i);
      ++count;
    }
  }
  Conclusive = count == 1;
  return first;
}

// A non-$1E first byte never matches. Among several matches the first is returned, whether
// conclusive or not.
const TAvrSigType* TAvrCpuDatabase::FindCpu(const TAvrSignature& Signature) const {
  if (Signature[0] != 0x1E) return nullptr;
  bool conclusive = false;
  const int i = FindCpuIndex(Signature, conclusive);
  return i < 0 ? nullptr : &CpuTable[static_cast<size_t>(i)];
}

std::string TAvrCpuDatabase::DescribeCpu(const TAvrSignature& Signature) const {
  const auto& s = Signature;
  if (s[0] != 0x1E)
    return FormatEx("This is not a Atmel CPU(0x%0.2x:%0.2x:%0.2x:%0.2x)!\r\n", s[0], s[1], s[2], s[3]);
  bool conclusive = false;
  const int i = FindCpuIndex(Signature, conclusive);
  if (i < 0) return FormatEx("Unknown Atmel CPU(0x%0.2x:%0.2x:%0.2x:%0.2x)!\r\n", s[0], s[1], s[2], s[3]);
  const TAvrSigType& c = CpuTable[static_cast<size_t>(i)];
  // The KB figure is whole kilobytes, truncated: 8192 bytes gives 8.
  std::string text = FormatEx("%s, %dKB Flash, %dByte EEPROM", c.CpuName, c.FlashSize / 1024, c.EepromSize);
  if (!conclusive) text += " (NON CONCLUSIVE!)";
  return text;
}

std::string LockBitsText(const TAvrSigType* Cpu, uint8_t Locks) {
  if (!Cpu) return {};
  if (Undescribed(Cpu->LocksLow)) return "<No \"Locks\" section in signature DB!>";
  std::string s;
  AddSetNames(s, Cpu->LocksLow, Locks);
  return s;
}

// A non-zero fuse byte whose table is undescribed yields the placeholder text, while a zero byte
// never needs a table. For instance $00261E needs only the low and high tables.
std::string FuseBitsText(const TAvrSigType* Cpu, uint32_t Fuses) {
  if (!Cpu) return {};
  const TAvrFeatures* tables[3] = {&Cpu->FusesLow, &Cpu->FusesHigh, &Cpu->FusesExt};
  for (int b = 0; b < 3; ++b)
    if (((Fuses >> (8 * b)) & 0xFF) != 0 && Undescribed(*tables[b]))
      return "<No \"Fuses\" section for queried value in signature DB!>";
  std::string s;
  for (int b = 0; b < 3; ++b) AddSetNames(s, *tables[b], (Fuses >> (8 * b)) & 0xFF);
  return s;
}
