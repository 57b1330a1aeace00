#include "uReginiObj.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "uKLTString.h"
#include "FileUtil.h"
#include "Stream.h"

namespace {

constexpr char kQuote = '"';
constexpr char kSep = ';';

// A value whose own text holds "{LF}", "{CR}" or "{CRLF}" must not read back with a
// line break. Such a "{" is written as "{123}"; so that a text that already holds
// "{123}LF}" comes back too, every "{" followed by any number of "123}" and then one
// of the three names gains one more "123}", and the reader takes exactly one away.
// Texts without those runs are written as they always were.
size_t BraceRun(std::string_view s, size_t at) {
  size_t j = at + 1;
  size_t codes = 0;
  while (s.substr(j, 4) == "123}") {
    j += 4;
    ++codes;
  }
  const std::string_view rest = s.substr(j);
  if (rest.starts_with("LF}") || rest.starts_with("CR}") || rest.starts_with("CRLF}")) return codes + 1;
  return 0;
}

std::string EscapeLineBreaks(std::string s) {
  if (s.find('{') != std::string::npos) {
    std::string r;
    r.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size(); ++i) {
      r += s[i];
      if (s[i] == '{' && BraceRun(s, i) > 0) r += "123}";
    }
    s = std::move(r);
  }
  ReplaceAll("\r\n", "{CRLF}", s);
  ReplaceAll("\r", "{CR}", s);
  ReplaceAll("\n", "{LF}", s);
  return s;
}

std::string UnescapeLineBreaks(std::string s) {
  if (s.find('{') == std::string::npos) return s;
  ReplaceAll("{CRLF}", "\r\n", s);
  ReplaceAll("{CR}", "\r", s);
  ReplaceAll("{LF}", "\n", s);
  if (s.find("{123}") == std::string::npos) return s;
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    r += s[i];
    if (s[i] == '{' && BraceRun(s, i) > 1) i += 4;
  }
  return r;
}

// A key or section that the text form cannot hold: it would read back as something
// else (a cut key, a section line, a quoted stretch that swallows the "=", a row cut
// by a line break).
bool StorableKey(std::string_view key) {
  return key.find_first_of("\"=\r\n") == std::string_view::npos && !key.starts_with('[');
}
bool StorableSection(std::string_view section) { return section.find_first_of("\r\n") == std::string_view::npos; }

// A whole decimal Int32, blanks before it allowed.
bool ReadDecimal(std::string_view s, int32_t& v) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

struct TRow {
  int32_t type = 1;
  std::string key, value, extra;
  int32_t extraInt = 0;
  bool operator==(const TRow&) const = default;
};

// The name of a row in the store's own indexes.
std::string RowId(std::string_view section, std::string_view key) {
  std::string id(section);
  id += '\0';
  id += key;
  return id;
}

// The line of the text form for a row (without its CR LF); Equals stands between the
// key and the value.
std::string RowLine(const TRow& row, std::string_view equals = "=") {
  std::string out = row.key;
  out += equals;
  out += Quote(row.value, kQuote, true);
  if (row.type != 1) {
    out += kSep;
    out += static_cast<char>((65 + row.type) & 0xFF);
    out += kSep;
    out += row.extra;
    out += kSep;
    out += std::to_string(row.extraInt);
  }
  return out;
}

// The record of a row as the table holds it: every field in its stored form, each one
// followed by the separator.
std::string MakeRecord(const TRow& row, std::string_view section) {
  std::string r;
  r += std::to_string(row.type & 0xFF);
  r += kSep;
  for (std::string_view text : {std::string_view(row.key), std::string_view(row.value), std::string_view(row.extra)}) {
    r += TCsvField::StoredForm(text, kSep);
    r += kSep;
  }
  r += std::to_string(row.extraInt);
  r += kSep;
  r += TCsvField::StoredForm(section, kSep);
  r += kSep;
  return r;
}

// Reads what a load produces, keeping one row per (section, key): a later line for the
// same pair replaces the earlier one in its place.
class TRowCollector {
 public:
  explicit TRowCollector(TCsvDB& table) : m_table(table) {}
  void Add(const TRow& row, const std::string& section) {
    const std::string record = MakeRecord(row, section);
    auto [it, fresh] = m_rows.try_emplace(RowId(section, row.key), 0);
    if (fresh) {
      m_table.AppendRecord(record);
      it->second = m_table.RecordCount();
    } else {
      m_table.SetRecord(it->second, record);
    }
  }

 private:
  TCsvDB& m_table;
  std::unordered_map<std::string, int> m_rows;
};

// A counted text of the binary form: Int32 n, then n bytes; a NUL ends the text early.
bool ReadCounted(std::string_view data, size_t& pos, std::string& text) {
  int32_t n = 0;
  if (data.size() - pos < 4) return false;
  std::memcpy(&n, data.data() + pos, 4);
  pos += 4;
  if (n < 0 || static_cast<size_t>(n) > data.size() - pos) return false;
  std::string_view t = data.substr(pos, static_cast<size_t>(n));
  pos += static_cast<size_t>(n);
  text.assign(t.substr(0, t.find('\0')));
  return true;
}

bool ReadInt32(std::string_view data, size_t& pos, int32_t& v) {
  if (data.size() - pos < 4) return false;
  std::memcpy(&v, data.data() + pos, 4);
  pos += 4;
  return true;
}

void PutInt32(std::string& out, int32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

void PutCounted(std::string& out, std::string_view text) {
  PutInt32(out, static_cast<int32_t>(text.size()));
  out += text;
}

TRow ParseRowLine(const std::string& line, bool olderForm) {
  TRow row;
  row.key = GetToken('=', line, 1, false, kQuote);
  const std::string rest = GetToken('=', line, 2, true, kQuote);
  const int n = TokenCount(kSep, rest, true, kQuote);
  auto token = [&](int i) { return GetToken(kSep, rest, i, true, kQuote); };
  if (n == 1) {
    row.value = Unquote(token(1), kQuote);
    return row;
  }
  int32_t number = 0;
  if (olderForm) {
    row.type = ReadDecimal(token(1), number) ? (number & 0xFF) : 0;
    row.value = Unquote(token(2), kQuote);
  } else {
    row.value = Unquote(token(1), kQuote);
    const std::string letter = token(2);
    const unsigned char code = letter.empty() ? 0 : static_cast<unsigned char>(letter[0]);
    row.type = code >= 'A' ? code - 'A' : 0;
  }
  row.extra = token(3);
  row.extraInt = ReadDecimal(token(4), number) ? number : -1;
  return row;
}

// The last line of a file without its line end, less the blanks, tabs and end marks
// (0x1A, which DOS editors leave) after it: nothing is cut from those.
std::string_view WithoutTail(std::string_view line) {
  const size_t end = line.find_last_not_of(" \t\x1A");
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// Whether a quoted value (Rest starts with its quote) has its closing quote.
bool QuoteCloses(std::string_view rest) {
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] != kQuote) continue;
    if (i + 1 == rest.size() || rest[i + 1] != kQuote) return true;
    ++i;  // a doubled quote inside the value
  }
  return false;
}

// Whether the last line of a file, which has no line end, stops inside its row: inside a
// section name, a key, a quoted value, or before the fields a typed row carries. An
// emptied value ("Key=") and a value without quotes that holds one are rows the reader
// reads whole, as it does with a line end.
bool EndsInsideRow(std::string_view line) {
  if (line.empty()) return false;
  if (line[0] == '[') return line.back() != ']';
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return true;
  const std::string_view rest = line.substr(equals + 1);
  if (rest.empty()) return false;
  if ((rest[0] == kQuote && !QuoteCloses(rest)) || rest.back() == kSep) return true;
  const int n = TokenCount(kSep, rest, true, kQuote);
  if (n == 1) return false;
  int32_t number = 0;
  return n < 4 || !ReadDecimal(GetToken(kSep, rest, 4, true, kQuote), number);
}

// What a row read from Line, whose key or section the writer cannot write as it
// stands, is written back as: Line itself when it reads back as the row in the form
// that is written (an older-form line may not); else the writer's line when that does,
// or, for a key that leaves a quoted stretch open (which would swallow the "="), the
// writer's line with a quote and a second "=" that close the stretch and stand for the
// first; empty when none does.
std::string LineAsRead(const std::string& line, const TRow& row) {
  if (ParseRowLine(line, false) == row) return line;
  TRow written = row;
  if (written.type == 1) written.extra.clear(), written.extraInt = 0;  // dropped from such a line
  for (std::string_view equals : {"=", "=\"="}) {
    std::string made = RowLine(row, equals);
    if (ParseRowLine(made, false) == written) return made;
  }
  return {};
}

}  // namespace

TReginiObj::TReginiObj() {
  m_table.ShowErrors = false;
  m_table.Open();
}

void TReginiObj::Clear() {
  m_table.Close();
  m_table.Open();
  m_asRead.clear();
  m_version = kVersion;
  m_binary = false;
  m_cutShort = false;
}

void TReginiObj::SetBinary(bool binary) {
  if (m_table.RecordCount() == 0) m_binary = binary;
}

int TReginiObj::FindRow(std::string_view section, std::string_view key) {
  const int count = m_table.RecordCount();
  std::string record;
  for (int r = 1; r <= count; ++r) {
    if (m_table.GetRecord(r, record) != csvOk) continue;
    if (Unquote(GetToken(kSep, record, colSection, true, kQuote), kQuote) == section &&
        Unquote(GetToken(kSep, record, colKey, true, kQuote), kQuote) == key)
      return r;
  }
  return 0;
}

HRESULT TReginiObj::WriteValue(std::string_view section, std::string_view key, const Variant& value) {
  if (!StorableKey(key) || !StorableSection(section)) return E_INVALIDARG;
  Variant v = value;
  if (v.IsText()) v = Variant(EscapeLineBreaks(v.AsString()));
  if (const int row = FindRow(section, key)) {
    m_table.SetField(row, colValue, v);
    return S_OK;
  }
  m_table.AppendRecord("");
  const int row = m_table.RecordCount();
  m_table.SetField(row, colType, Variant(int32_t{1}));
  m_table.SetField(row, colKey, Variant(key));
  m_table.SetField(row, colValue, v);
  m_table.SetField(row, colSection, Variant(section));
  return S_OK;
}

TCsvField& TReginiObj::ReadValue(std::string_view section, std::string_view key, const Variant& def, int* status) {
  m_readField.SetValue(Variant(std::string()));
  int code = 1;
  Variant value = def;
  if (const int row = FindRow(section, key)) {
    value = m_table.GetField(row, colValue, code).GetValue();
  }
  if (value.IsText()) value = Variant(UnescapeLineBreaks(value.AsString()));
  if (status) *status = code;
  m_readField.SetValue(value);
  return m_readField;
}

void TReginiObj::DeleteKey(std::string_view section, std::string_view key) {
  if (const int row = FindRow(section, key)) m_table.DeleteRecord(row);
  m_asRead.erase(RowId(section, key));
}

HRESULT TReginiObj::LoadFromText(std::string_view data) {
  // The header runs to the first "]" and must stay on the first line.
  size_t pos = 0;
  std::string header;
  bool binary = false, olderForm = false;
  for (;;) {
    if (pos >= data.size()) return S_FALSE;
    const char c = data[pos++];
    if (c == ']') break;
    if (c == '\r' || c == '\n') return S_FALSE;
    header += c;
    // A binary header holds its version as a counted text, which may hold any byte.
    if (header == "[ZIB" || header == "[RIMB") {
      binary = true;
      std::string rest;
      if (!ReadCounted(data, pos, rest)) return S_FALSE;
      if (!rest.empty() && rest.back() == ']') rest.pop_back();
      header += rest;
      break;
    }
  }
  if (!binary) {
    if (header.starts_with("[RIMA"))
      olderForm = true;
    else if (!header.starts_with("[ZIA"))
      return S_FALSE;
  }

  size_t first = 0;
  while (first < header.size() && header[first] != '\0' && !(header[first] >= '0' && header[first] <= '9')) ++first;
  Clear();
  m_version = header.substr(first);
  m_binary = binary;
  TRowCollector rows(m_table);

  if (binary) {
    while (pos < data.size()) {
      TRow row;
      std::string section;
      if (!ReadInt32(data, pos, row.type) || !ReadCounted(data, pos, row.key) || !ReadCounted(data, pos, row.value) ||
          !ReadCounted(data, pos, row.extra) || !ReadInt32(data, pos, row.extraInt) ||
          !ReadCounted(data, pos, section)) {
        m_cutShort = true;  // a cut-off record ends the file
        break;
      }
      row.type &= 0xFF;
      rows.Add(row, section);
    }
    return S_OK;
  }

  std::string section, line;
  while (pos < data.size()) {
    line.clear();
    while (pos < data.size() && data[pos] != '\n') {
      if (data[pos] != '\r') line += data[pos];
      ++pos;
    }
    const bool lastLine = pos >= data.size();
    ++pos;  // the LF
    if (line.empty()) continue;
    if (lastLine) {
      const std::string_view body = WithoutTail(line);
      const bool cut = EndsInsideRow(body);
      m_cutShort = cut;
      if (m_leaveOutCutEnd && (cut || body.empty())) continue;
    }
    if (line[0] == '[') {
      section = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
      continue;
    }
    const TRow row = ParseRowLine(line, olderForm);
    rows.Add(row, section);
    std::string id = RowId(section, row.key);
    std::string asRead = StorableKey(row.key) && StorableSection(section) ? std::string() : LineAsRead(line, row);
    if (asRead.empty())
      m_asRead.erase(id);
    else
      m_asRead[std::move(id)] = std::move(asRead);
  }
  return S_OK;
}

std::string TReginiObj::SaveToText() {
  m_version = kVersion;
  std::string out;
  if (m_binary) {
    out = "[ZIB";
    PutCounted(out, m_version + "]");
  } else {
    out = "[ZIA" + m_version + "]\r\n";
  }
  m_table.Sort(colSection, 1);
  const int count = m_table.RecordCount();
  std::string previous;
  for (int r = 1; r <= count; ++r) {
    auto text = [&](int column) { return m_table.GetField(r, column).GetValue().AsString(); };
    const int32_t type = m_table.GetField(r, colType).AsInteger() & 0xFF;
    const std::string key = text(colKey), value = text(colValue), extra = text(colExtraText);
    const int32_t extraInt = m_table.GetField(r, colExtraInt).AsInteger();
    const std::string section = text(colSection);
    if (m_binary) {
      PutInt32(out, type);
      PutCounted(out, key);
      PutCounted(out, value);
      PutCounted(out, extra);
      PutInt32(out, extraInt);
      PutCounted(out, section);
      continue;
    }
    // A row that cannot be written and was never read (put straight into the table)
    // would read back as another row, so it is left out.
    const auto asRead = m_asRead.empty() ? m_asRead.end() : m_asRead.find(RowId(section, key));
    if (asRead == m_asRead.end() && !(StorableKey(key) && StorableSection(section))) continue;
    if (section != previous) {
      out += "[" + section + "]\r\n";
      previous = section;
    }
    out += asRead != m_asRead.end() ? asRead->second : RowLine({type, key, value, extra, extraInt});
    out += "\r\n";
  }
  return out;
}

HRESULT TReginiObj::LoadFromStream(TStream* stream) {
  if (!stream) return E_INVALIDARG;
  std::string data;
  char buf[65536];
  for (;;) {
    const int64_t n = stream->Read(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return LoadFromText(data);
}

HRESULT TReginiObj::SaveToStream(TStream* stream) {
  if (!stream) return E_INVALIDARG;
  const std::string data = SaveToText();
  try {
    stream->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  } catch (const EStreamError&) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT TReginiObj::LoadFromFile(const std::string& fileName) {
  std::string data;
  std::error_code error;
  // A FIFO or a device named as a settings file or driver script would block the
  // window for ever on its first read; only a regular file is loaded.
  if (!ReadRegularFile(fileName, std::numeric_limits<int64_t>::max(), data, &error))
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ? E_INVALIDARG
                                                                                                : E_ACCESSDENIED;
  return LoadFromText(data);
}

HRESULT TReginiObj::SaveToFile(const std::string& fileName) {
  std::error_code error;
  if (WriteFileAtomic(fileName, SaveToText(), &error)) return S_OK;
  // Whatever stops the file from being made or replaced, as against a write that
  // failed on the way (a full disk, say).
  for (std::errc e : {std::errc::permission_denied, std::errc::operation_not_permitted,
                      std::errc::read_only_file_system, std::errc::no_such_file_or_directory,
                      std::errc::not_a_directory, std::errc::is_a_directory})
    if (error == e) return E_ACCESSDENIED;
  return E_FAIL;
}
