/*
 * Implements the field holder and the table declared in the header. The table keeps each record as
 * one line of text in m_rows. RowOf maps a 1-based record number to a row, either directly or,
 * under a filter, by scanning for rows whose field matches. Field reads and writes go through the
 * single member m_field, which GetField returns by reference and every later read overwrites.
 * Every public operation passes its code through Result, which reports failures when ShowErrors is
 * set.
 */
#include "CsvDatabase.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "uKLTString.h"

namespace {

constexpr char kQuote = '"';

// Only the space character is trimmed, so a tab around the column number still fails to parse.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

double QuietNaN() { return std::bit_cast<double>(uint64_t{0xFFF8000000000000ull}); }

// A conversion that cannot be made gives Fallback.
template <class T, class F>
T Converted(F&& convert, T fallback) {
  // Only EConvertError is turned into the fallback; any other exception passes on.
  try {
    return convert();
  } catch (const EConvertError&) {
    return fallback;
  }
}

}  // namespace

int CompareTextCI(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  // Stops at the shorter length. When all compared bytes match, the shorter text comes first, so
  // "ab" sorts before "abc".
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = LowerAsciiByte(a[i]), y = LowerAsciiByte(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// ---- the value holder -------------------------------------------------------------

std::string TCsvField::StoredForm(std::string_view text, char separator) {
  // Quote encloses what holds a control byte, a blank or a quote; the separator too
  // must not stand bare inside a record.
  const bool hasSep = separator != 0 && text.find(separator) != std::string_view::npos;
  // hasSep makes Quote enclose a text just for holding the separator, as with "x;y" and ';'.
  return Quote(text, kQuote, hasSep);
}

void TCsvField::SetValue(const Variant& v) {
  m_value = v.IsText() ? Variant(StoredForm(v.AsString(), Separator)) : v;
}

Variant TCsvField::GetValue() const {
  return m_value.IsText() ? Variant(Unquote(m_value.AsString(), kQuote)) : m_value;
}

std::string TCsvField::AsString() const {
  std::string s = Converted([&] { return GetValue().AsString(); }, std::string());
  // An exponent form of zero that some writers leave in empty numeric fields.
  if (s == " 0.00000000000000E+0000") s.clear();
  return s;
}

bool TCsvField::AsBoolean() const {
  return Converted([&] { return GetValue().AsBoolean(); }, false);
}

int32_t TCsvField::AsInteger() const {
  return Converted([&] { return GetValue().AsInteger(); }, int32_t{0});
}

double TCsvField::AsFloat() const {
  const Variant v = GetValue();
  // Empty, null and empty text give 0.0 before any conversion, so they never become the NaN that
  // "abc" gives.
  if (v.IsEmpty() || v.IsNull() || (v.IsText() && v.AsString().empty())) return 0.0;
  return Converted([&] { return v.AsDouble(); }, QuietNaN());
}

// ---- the table ----------------------------------------------------------------------

std::string TCsvDB::ErrorText(int code) {
  switch (code) {
    case csvOk:
      return {};
    case csvNoDataToSave:
      return "CSV:No data to save!";
    case csvNotSaved:
      return "CSV:Aktual file not saved!";
    case csvFileNotFound:
      return "CSV:File not found!";
    case csvNotOpen:
      return "CSV:File not open!";
    case csvFileExists:
      return "CSV:File Already Exists!";
    case csvFileLocked:
      return "CSV:File locked!";
    case csvPathNotFound:
      return "CSV:Path does not exist!";
    case csvRecordNotFound:
      return "CSV:Record not found!";
    case csvColumnNotFound:
      return "CSV:Column not found!";
    case csvStreamWriteError:
      return "CSV:Stream write error!";
    case csvStreamReadError:
      return "CSV:Stream read error!";
    default:
      return "CSV:Unknown Error!";
  }
}

void TCsvDB::ShowError(int code) {
  // csvOk never reaches the handler or stderr.
  if (code == csvOk) return;
  const std::string text = ErrorText(code);
  if (OnShowError)
    OnShowError(code, text);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

int TCsvDB::Result(int code) {
  if (ShowErrors) ShowError(code);
  return code;
}

int TCsvDB::Open() {
  m_rows.clear();
  m_active = true;
  m_modified = false;
  return Result(csvOk);
}

int TCsvDB::Close() {
  m_rows.clear();
  m_active = false;
  m_modified = false;
  return Result(csvOk);
}

bool TCsvDB::ParseFilter(int& column, std::string& value) const {
  // With an empty filter, RowOf finds nothing and CountRecords gives 0, so a filtered table with
  // no filter looks empty.
  if (Filter.empty()) return false;
  const std::string col = GetToken('=', Filter, 1, true, kQuote);
  std::string_view t = TrimBlanks(col);
  auto r = std::from_chars(t.data(), t.data() + t.size(), column);
  // The column part must parse in full after trimming, so "two=x" throws.
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
    throw EConvertError("'" + col + "' is not a valid integer value");
  value = GetToken('=', Filter, 2, true, kQuote);
  return true;
}

long TCsvDB::RowOf(int n) {
  if (n < 1) return -1;
  // Without a filter, record n is row n-1 when n is at most the row count.
  if (!Filtered) return static_cast<size_t>(n) <= m_rows.size() ? n - 1 : -1;
  int column = 0;
  std::string value;
  if (!ParseFilter(column, value)) return -1;
  int seen = 0;
  for (size_t i = 0; i < m_rows.size(); ++i)
    if (GetToken(Separator, m_rows[i], column, true, kQuote) == value && ++seen == n) return static_cast<long>(i);
  return -1;
}

int TCsvDB::CountRecords() {
  if (!Filtered) return static_cast<int>(m_rows.size());
  int column = 0;
  std::string value;
  if (!ParseFilter(column, value)) return 0;
  int count = 0;
  for (const std::string& row : m_rows)
    if (GetToken(Separator, row, column, true, kQuote) == value) ++count;
  return count;
}

int TCsvDB::RecordCount() {
  m_recordCount = CountRecords();
  return m_recordCount;
}

int TCsvDB::GetRecord(int n, std::string& text) {
  // Cleared first so that every failure leaves empty text.
  text.clear();
  if (!m_active) {
    m_eof = true;
    return Result(csvNotOpen);
  }
  const long row = RowOf(n);
  // Set before the not-found check, so reading the last record or past it sets Eof.
  m_eof = n >= RecordCount();
  if (row < 0) return Result(csvRecordNotFound);
  text = m_rows[static_cast<size_t>(row)];
  m_recNo = n;
  return Result(csvOk);
}

int TCsvDB::SetRecord(int n, std::string_view text) {
  if (!m_active) return Result(csvNotOpen);
  const long row = RowOf(n);
  if (row < 0) return Result(csvRecordNotFound);
  m_rows[static_cast<size_t>(row)] = text;
  m_recNo = n;
  m_eof = n >= RecordCount();
  m_modified = true;
  return Result(csvOk);
}

int TCsvDB::AppendRecord(std::string_view text) {
  if (!m_active) return Result(csvNotOpen);
  // The filter is off so that RecordCount gives the full row count after the empty row is pushed.
  // With 2 rows, the new row becomes record 3, written at the very end.
  const bool filtered = std::exchange(Filtered, false);
  m_rows.emplace_back();
  const int code = SetRecord(RecordCount(), text);
  Filtered = filtered;
  return code;
}

int TCsvDB::DeleteRecord(int n) {
  if (!m_active) return Result(csvNotOpen);
  const long row = RowOf(n);
  if (row < 0) return Result(csvRecordNotFound);
  m_rows.erase(m_rows.begin() + row);
  m_modified = true;
  return Result(csvOk);
}

TCsvField& TCsvDB::GetField(int n, int column, int& code, const Variant& def) {
  m_field.Separator = Separator;  // so that a text holding it is enclosed
  // Starts from empty text, so a failure without a default leaves the field empty.
  m_field.SetRawValue(Variant(std::string()));
  std::string text;
  code = GetRecord(n, text);
  if (code == csvOk) {
    // The last field is closed with a separator like the others before TokenCount counts them.
    if (!text.empty() && text.back() != Separator) text += Separator;
    if (TokenCount(Separator, text, true, kQuote) < column)
      code = Result(csvColumnNotFound);
    else
      m_field.SetRawValue(Variant(GetToken(Separator, text, column, true, kQuote)));
  }
  // The default replaces the field on any failure, whether of record or column; a Null or Empty
  // default leaves the empty text.
  if (code != csvOk && !def.IsNull() && !def.IsEmpty()) m_field.SetRawValue(def);
  return m_field;
}

int TCsvDB::SetField(int n, int column, const Variant& value) {
  std::string text;
  const int code = GetRecord(n, text);
  // A record that cannot be read is left unchanged and its code returned.
  if (code != csvOk) return code;
  m_field.Separator = Separator;  // so that a text holding it is enclosed
  m_field.SetValue(value);
  // Takes the stored form as text; a value that does not convert writes an empty field.
  const std::string token = Converted([&] { return m_field.GetRawValue().AsString(); }, std::string());
  // Missing fields are added empty: setting field 6 of "a;b;c" to x gives "a;b;c;;;x".
  SetToken(Separator, text, token, column, true);
  return SetRecord(n, text);
}

int TCsvDB::Sort(int column, uint8_t kind) {
  int code = 0;
  {
    const bool show = std::exchange(ShowErrors, false);  // a failed probe is no error
    // Probes record 1. When it has no field Column, or there are no records, Sort moves nothing
    // and still returns csvOk.
    GetField(1, column, code);
    ShowErrors = show;
  }
  if (code != csvOk) return Result(csvOk);

  const int n = RecordCount();
  struct Pair {
    std::string order;  // key text, ";", record text
    std::string record;
  };
  std::vector<Pair> pairs;
  pairs.reserve(static_cast<size_t>(n));
  for (int r = 1; r <= n; ++r) {
    std::string text;
    GetRecord(r, text);
    std::string probe = text;
    if (!probe.empty() && probe.back() != Separator) probe += Separator;
    TCsvField* field = &m_field;
    // A record without the field gets the empty text directly, so no column error is reported for
    // it and it sorts with an empty key.
    if (TokenCount(Separator, probe, true, kQuote) < column)
      m_field.SetValue(Variant(std::string()));
    else
      field = &GetField(r, column);
    std::string key;
    switch (kind) {
      case 0: case 1: case 7: case 9: case 10: case 11: case 16: case 24: case 32:
        key = field->AsString();
        break;
      case 2: case 3: case 4: case 5: case 12: case 25:
        // Zero padding makes text order numeric for non-negative values: "9" becomes "0000000009",
        // which sorts before "0000000010".
        key = PadLeft(std::to_string(field->AsInteger()), 10, "0");
        break;
      case 6: {
        // Fixed notation with 10 decimals; what has no such form keeps its plain text.
        const double d = field->AsFloat();
        // Finite values below 1e18 in size print with 10 decimals, 2.5 as "2.5000000000", before
        // being padded to 30.
        const std::string fixed = std::isfinite(d) && std::fabs(d) < 1e18 ? FormatEx("%.10f", d) : Converted([&] { return Variant(d).AsString(); }, std::string());
        key = PadLeft(fixed, 30, "0");
        break;
      }
      default:
        break;
    }
    // The order text is key, ";", record: key "a" and record "1;b;v;;;a;" give "a;1;b;v;;;a;".
    pairs.push_back({key + ";" + text, std::move(text)});
    // Reads report positions 1 to n out of 2n, and writes follow at n+1 to 2n.
    if (OnProgress) OnProgress(r, 2 * n);
  }
  // Pairs that compare equal ignoring case keep a fixed order by their exact bytes.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    const int c = CompareTextCI(a.order, b.order);
    return c != 0 ? c < 0 : a.order < b.order;
  });
  for (int p = 1; p <= n; ++p) {
    // Writing back through SetRecord marks the table modified.
    SetRecord(p, pairs[static_cast<size_t>(p - 1)].record);
    if (OnProgress) OnProgress(n + p, 2 * n);
  }
  return Result(csvOk);
}
