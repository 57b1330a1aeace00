/*
 * Tests for the table and field holder: the open requirement and numbering from 1, the error texts
 * shown, fields past the end and defaults, fill-up on SetField, and quoted texts that survive a
 * round trip and match what python3's csv reader reads. Further tests cover the typed getters'
 * fallbacks, the sort kinds, filters and the text order. TOpenTable gives an open table with
 * reporting off.
 */
#include "CsvDatabase.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "PythonPeer_testutil.h"
#include "uKLTString.h"

namespace {

// An open table that tells nobody about its codes.
struct TOpenTable : TCsvDB {
  TOpenTable() {
    // Switched off before any call, so the failures the tests expect print nothing to stderr.
    ShowErrors = false;
    Open();
  }
};

TEST(CsvTable, NeedsOpenAndCountsFromOne) {
  TCsvDB t;
  t.ShowErrors = false;
  std::string text = "x";
  // RecordCount does not check Active; with no rows it is 0 either way.
  EXPECT_EQ(t.RecordCount(), 0);
  EXPECT_EQ(t.GetRecord(1, text), csvNotOpen);
  // The text is cleared even when the table is not open.
  EXPECT_EQ(text, "");
  EXPECT_TRUE(t.Eof());
  EXPECT_EQ(t.AppendRecord("a"), csvNotOpen);
  EXPECT_EQ(t.SetRecord(1, "a"), csvNotOpen);
  EXPECT_EQ(t.DeleteRecord(1), csvNotOpen);

  EXPECT_EQ(t.Open(), csvOk);
  EXPECT_EQ(t.GetRecord(1, text), csvRecordNotFound);
  EXPECT_EQ(t.AppendRecord("a;b"), csvOk);
  EXPECT_EQ(t.AppendRecord("c;d"), csvOk);
  EXPECT_TRUE(t.Modified());
  EXPECT_EQ(t.RecordCount(), 2);
  EXPECT_EQ(t.GetRecord(1, text), csvOk);
  EXPECT_EQ(text, "a;b");
  // Reading record 1 of 2 leaves Eof off; reading record 2, the last one, turns it on.
  EXPECT_FALSE(t.Eof());
  EXPECT_EQ(t.RecNo(), 1);
  EXPECT_EQ(t.GetRecord(2, text), csvOk);
  EXPECT_TRUE(t.Eof());
  // 0 and -1 are below the first record number, and 3 is past the last of two.
  for (int n : {0, -1, 3}) {
    EXPECT_EQ(t.GetRecord(n, text), csvRecordNotFound) << n;
    EXPECT_EQ(t.SetRecord(n, "z"), csvRecordNotFound) << n;
    EXPECT_EQ(t.DeleteRecord(n), csvRecordNotFound) << n;
  }
  // Deleting record 1 makes "c;d" record 1.
  EXPECT_EQ(t.DeleteRecord(1), csvOk);
  EXPECT_EQ(t.GetRecord(1, text), csvOk);
  EXPECT_EQ(text, "c;d");
  EXPECT_EQ(t.Close(), csvOk);
  EXPECT_FALSE(t.Active());
  // Close empties the rows and clears Modified.
  EXPECT_FALSE(t.Modified());
  EXPECT_EQ(t.RecordCount(), 0);
}

TEST(CsvTable, ShowsTheTextOfEveryFailure) {
  TCsvDB t;
  std::vector<std::string> shown;
  t.OnShowError = [&](int, const std::string& text) { shown.push_back(text); };
  std::string text;
  // The table is not open here. Later, after one append, record 2 and column 3 of "a" are missing.
  // Open and AppendRecord show nothing, since their code is csvOk.
  t.GetRecord(1, text);
  t.Open();
  t.AppendRecord("a");
  t.GetRecord(2, text);
  t.GetField(1, 3);
  EXPECT_EQ(shown, (std::vector<std::string>{"CSV:File not open!", "CSV:Record not found!", "CSV:Column not found!"}));
  EXPECT_EQ(TCsvDB::ErrorText(csvStreamReadError), "CSV:Stream read error!");
  EXPECT_EQ(TCsvDB::ErrorText(99), "CSV:Unknown Error!");
  // csvUnknownError has no case of its own and falls to the default text.
  EXPECT_EQ(TCsvDB::ErrorText(csvUnknownError), "CSV:Unknown Error!");
}

TEST(CsvTable, FieldsPastTheEndAndDefaults) {
  TOpenTable t;
  t.AppendRecord("a;\"b c\";d");
  int code = -1;
  // The field holds the stored form with its quotes, and AsString takes them off.
  EXPECT_EQ(t.GetField(1, 2, code).AsString(), "b c");
  EXPECT_EQ(code, csvOk);
  EXPECT_EQ(t.GetField(1, 2, code).GetRawValue().AsString(), "\"b c\"");  // stored form
  EXPECT_EQ(t.GetField(1, 4, code).AsString(), "");
  EXPECT_EQ(code, csvColumnNotFound);
  // The default is used because column 4 is missing, and AsInteger reads it as 42.
  EXPECT_EQ(t.GetField(1, 4, code, Variant(int32_t{42})).AsInteger(), 42);
  // A missing record takes the default too, and code tells which failure happened.
  EXPECT_EQ(t.GetField(7, 1, code, Variant("dflt")).AsString(), "dflt");
  EXPECT_EQ(code, csvRecordNotFound);
}

TEST(CsvTable, SetFieldFillsUpMissingFields) {
  TOpenTable t;
  t.AppendRecord("a;b;c");
  EXPECT_EQ(t.SetField(1, 6, Variant("x")), csvOk);
  std::string text;
  t.GetRecord(1, text);
  EXPECT_EQ(text, "a;b;c;;;x");
  EXPECT_EQ(TokenCount(';', text, true, '"'), 6);
  // Fields 4 and 5 now exist, so they read as empty text without a column error.
  EXPECT_EQ(t.GetField(1, 4).AsString(), "");
  EXPECT_EQ(t.GetField(1, 5).AsString(), "");

  // An empty record takes its fields one by one.
  t.AppendRecord("");
  t.SetField(2, 1, Variant(int32_t{1}));
  t.SetField(2, 2, Variant("k"));
  t.SetField(2, 3, Variant(true));
  t.SetField(2, 6, Variant(""));
  t.GetRecord(2, text);
  // The empty text is stored as two quotes and true as True.
  EXPECT_EQ(text, "1;k;True;;;\"\";");
  EXPECT_EQ(t.SetField(3, 1, Variant("x")), csvRecordNotFound);
}

// Texts that must be quoted inside a record keep their field and come back unchanged.
TEST(CsvTable, TextValuesKeepTheirFields) {
  // These values need quoting for a blank, a quote, the separator, emptiness, a tab or a lone
  // quote; "plain" and the two-byte characters need none.
  const std::vector<std::string> values = {"a b", "say \"hi\"", "x;y", "", "tab\there", "\"", "plain", "\xC3\xA4\xC3\xB6"};
  TOpenTable t;
  t.AppendRecord("");
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(t.SetField(1, static_cast<int>(i) + 1, Variant(values[i])), csvOk);
  std::string record;
  t.GetRecord(1, record);
  EXPECT_EQ(TokenCount(';', record, true, '"'), static_cast<int>(values.size())) << record;
  for (size_t i = 0; i < values.size(); ++i) {
    const TCsvField& f = t.GetField(1, static_cast<int>(i) + 1);
    EXPECT_EQ(f.GetValue().AsString(), values[i]) << i;
    const std::string raw = f.GetRawValue().AsString();
    // Values with no byte 1..32, quote or separator are stored bare, and the rest start with a
    // quote.
    if (values[i] != "plain" && values[i] != "\xC3\xA4\xC3\xB6") {
      EXPECT_EQ(raw.front(), '"') << raw;
    }
  }
}

TEST(CsvTable, AnotherSeparatorIsQuotedToo) {
  TOpenTable t;
  // Changed after Open. GetField and SetField copy it into the field, so "a,b" is quoted for ','.
  t.Separator = ',';
  t.AppendRecord("x,y");
  EXPECT_EQ(t.SetField(1, 1, Variant("a,b")), csvOk);
  std::string record;
  t.GetRecord(1, record);
  EXPECT_EQ(record, "\"a,b\",y");
  EXPECT_EQ(t.GetField(1, 1).AsString(), "a,b");
  EXPECT_EQ(t.GetField(1, 2).AsString(), "y");
}

// python3's csv reader agrees with the table on quoted fields. Records filled field by
// field end in a separator, which csv would read as one more empty field.
TEST(CsvTable, QuotedFieldsReadAsPythonCsvReadsThem) {
  // The rows hold doubled quotes, leading and trailing blanks, separators inside fields, a line
  // break and multibyte text.
  const std::vector<std::vector<std::string>> rows = {
      {"a b", "say \"hi\"", "x;y", "", "plain"},
      {"\"\"\"", "  lead", "trail  ", "semi;colon;;", "\xC3\xA4 \xE2\x82\xAC"},
      {"line\r\nbreak", "tab\t", "=", "'apos'", "123"},
  };
  TOpenTable t;
  for (size_t r = 0; r < rows.size(); ++r) {
    t.AppendRecord("");
    for (size_t c = 0; c < rows[r].size(); ++c)
      t.SetField(static_cast<int>(r) + 1, static_cast<int>(c) + 1, Variant(rows[r][c]));
  }
  std::string data;
  // Each record becomes one line of data for the reader.
  for (int r = 1; r <= t.RecordCount(); ++r) {
    std::string record;
    t.GetRecord(r, record);
    if (record.ends_with(';')) record.pop_back();
    data += record + "\n";
  }
  // One field per line, "h" and its bytes in hex; an empty line ends a record.
  const std::string out = RunPython(
      "import csv, sys\n"
      "for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8'), delimiter=';', quotechar='\"'):\n"
      "    print(''.join('h' + x.encode().hex() + '\\n' for x in row))\n",
      data);
  // Starts with one record, and each empty line opens the next, so the final empty line leaves an
  // extra empty record that is dropped below.
  std::vector<std::vector<std::string>> parsed(1);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      parsed.emplace_back();
      continue;
    }
    std::string bytes;
    // Skips the "h" at index 0 and turns each pair of hex digits into a byte. The "h" keeps an
    // empty field from printing an empty line, which would end the record.
    for (size_t i = 1; i + 1 < line.size(); i += 2) bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    parsed.back().push_back(bytes);
  }
  parsed.pop_back();
  EXPECT_EQ(parsed, rows);
}

TEST(CsvField, TypedGetters) {
  auto field = [](const Variant& v) {
    TCsvField f;
    f.SetValue(v);
    return f;
  };
  const double nan = field(Variant("abc")).AsFloat();
  // "abc" does not convert, so AsFloat gives the quiet NaN named in the header.
  EXPECT_EQ(std::bit_cast<uint64_t>(nan), 0xFFF8000000000000ull);
  EXPECT_EQ(field(Variant("")).AsFloat(), 0.0);
  EXPECT_EQ(field(Variant::Null()).AsFloat(), 0.0);
  EXPECT_EQ(field(Variant("1.25")).AsFloat(), 1.25);
  // Blanks around a number are accepted: " 2.5E3 " gives 2500.
  EXPECT_EQ(field(Variant(" 2.5E3 ")).AsFloat(), 2500.0);

  EXPECT_FALSE(field(Variant("FALSE")).AsBoolean());
  EXPECT_TRUE(field(Variant("tRuE")).AsBoolean());
  EXPECT_TRUE(field(Variant("1")).AsBoolean());
  EXPECT_FALSE(field(Variant("0")).AsBoolean());
  EXPECT_FALSE(field(Variant("abc")).AsBoolean());
  EXPECT_FALSE(field(Variant("")).AsBoolean());
  EXPECT_FALSE(field(Variant::Null()).AsBoolean());
  // A nonzero integer reads as true.
  EXPECT_TRUE(field(Variant(int32_t{-3})).AsBoolean());

  EXPECT_EQ(field(Variant(" 17 ")).AsInteger(), 17);
  EXPECT_EQ(field(Variant("-4")).AsInteger(), -4);
  // "2.5" gives 2, and a number beyond the int32 range gives the fallback 0.
  EXPECT_EQ(field(Variant("2.5")).AsInteger(), 2);
  EXPECT_EQ(field(Variant("abc")).AsInteger(), 0);
  EXPECT_EQ(field(Variant("99999999999")).AsInteger(), 0);
  EXPECT_EQ(field(Variant("")).AsInteger(), 0);
  EXPECT_EQ(field(Variant::Null()).AsInteger(), 0);
  // true reads as the integer -1.
  EXPECT_EQ(field(Variant(true)).AsInteger(), -1);

  // This exponent form of zero reads as the empty text.
  EXPECT_EQ(field(Variant(" 0.00000000000000E+0000")).AsString(), "");
  EXPECT_EQ(field(Variant::Null()).AsString(), "");
  EXPECT_EQ(field(Variant(true)).AsString(), "True");
  EXPECT_EQ(field(Variant(1.5)).AsString(), "1.5");
  EXPECT_EQ(field(Variant(int32_t{-12})).AsString(), "-12");
  // A UTF-16 text comes back as UTF-8 bytes.
  EXPECT_EQ(field(Variant(u"wide \u00e4")).AsString(), "wide \xC3\xA4");
}

// Reads every record the current filter lets through, from 1 to RecordCount.
std::vector<std::string> Records(TCsvDB& t) {
  std::vector<std::string> out;
  std::string text;
  for (int r = 1; r <= t.RecordCount(); ++r) {
    t.GetRecord(r, text);
    out.push_back(text);
  }
  return out;
}

TEST(CsvTable, SortsByAFieldIgnoringCaseThenByRecord) {
  TOpenTable t;
  // Field 6 holds B, a, C and a. "1;short" has no field 6, but record 1 has one, so the probe
  // passes.
  for (const char* r : {"1;k;v;;;B;", "1;z;v;;;a;", "1;k;v;;;C;", "1;b;v;;;a;", "1;short"}) t.AppendRecord(r);
  std::vector<std::pair<int, int>> progress;
  t.OnProgress = [&](int pos, int total) { progress.emplace_back(pos, total); };
  // The keys are B, a, C, a and empty. The two a keys tie, and their order texts put "a;1;b..."
  // before "a;1;z...".
  EXPECT_EQ(t.Sort(6, 1), csvOk);
  // A record without the field sorts with an empty key.
  EXPECT_EQ(Records(t), (std::vector<std::string>{"1;short", "1;b;v;;;a;", "1;z;v;;;a;", "1;k;v;;;B;", "1;k;v;;;C;"}));
  // Five records give ten progress calls, reads 1 to 5 and writes 6 to 10, all with total 10.
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress.front(), std::make_pair(1, 10));
  EXPECT_EQ(progress.back(), std::make_pair(10, 10));

  TOpenTable empty;
  // There is no record 1, so the probe fails and Sort returns csvOk at once.
  EXPECT_EQ(empty.Sort(6, 1), csvOk);
  EXPECT_EQ(empty.RecordCount(), 0);

  // No field in record 1: nothing moves.
  TOpenTable first;
  for (const char* r : {"b", "a;z"}) first.AppendRecord(r);
  // Record 1, "b", has no field 2, so Sort stops even though "a;z" has one.
  EXPECT_EQ(first.Sort(2, 1), csvOk);
  EXPECT_EQ(Records(first), (std::vector<std::string>{"b", "a;z"}));
}

TEST(CsvTable, SortKindsMakeNumericKeys) {
  TOpenTable t;
  for (const char* r : {"10", "9", "-1", "x", "100"}) t.AppendRecord(r);
  t.Sort(1, 2);  // zero-padded integers: "-1" pads to "00000000-1", "x" is 0
  // As text, "10" would come before "9"; padded, the keys run "0000000009" < "0000000010" <
  // "0000000100".
  EXPECT_EQ(Records(t), (std::vector<std::string>{"-1", "x", "9", "10", "100"}));

  TOpenTable f;
  for (const char* r : {"2.5", "10.25", "0.5"}) f.AppendRecord(r);
  // The keys are 0.5, 2.5 and 10.25 with 10 decimals, padded to 30 with zeros.
  f.Sort(1, 6);
  EXPECT_EQ(Records(f), (std::vector<std::string>{"0.5", "2.5", "10.25"}));

  TOpenTable other;  // an unknown kind gives every record the same key: record order
  for (const char* r : {"b", "A", "c"}) other.AppendRecord(r);
  other.Sort(1, 99);
  // Every key is empty, so the order texts ";A", ";b" and ";c" decide, ignoring case.
  EXPECT_EQ(Records(other), (std::vector<std::string>{"A", "b", "c"}));
}

TEST(CsvTable, FilterCountsMatchingRows) {
  TOpenTable t;
  // Field 2 of the last record is "\"x\"" with its quotes, so only rows 1 and 3 match x.
  for (const char* r : {"a;x", "b;y", "c;x", "d;\"x\""}) t.AppendRecord(r);
  t.Filter = "2=x";
  t.Filtered = true;
  EXPECT_EQ(t.RecordCount(), 2);
  std::string text;
  // Filtered record 2 is row 3. It is also the last match, so Eof is set.
  EXPECT_EQ(t.GetRecord(2, text), csvOk);
  EXPECT_EQ(text, "c;x");
  EXPECT_TRUE(t.Eof());
  EXPECT_EQ(t.GetRecord(3, text), csvRecordNotFound);
  // Overwrites row 3, whose new text still matches.
  EXPECT_EQ(t.SetRecord(2, "e;x"), csvOk);
  EXPECT_EQ(t.AppendRecord("f;z"), csvOk);  // appended at the very end, filter kept
  EXPECT_TRUE(t.Filtered);
  // "f;z" does not match, so the filtered count stays 2.
  EXPECT_EQ(t.RecordCount(), 2);
  t.Filtered = false;
  EXPECT_EQ(Records(t), (std::vector<std::string>{"a;x", "b;y", "e;x", "d;\"x\"", "f;z"}));

  t.Filtered = true;
  t.Filter = "";
  // An empty filter matches nothing.
  EXPECT_EQ(t.RecordCount(), 0);
  t.Filter = "two=x";
  // "two" is not a number, so ParseFilter throws through RecordCount.
  EXPECT_THROW(t.RecordCount(), EConvertError);
}

TEST(CompareTextCI, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(CompareTextCI("ABC", "abc"), 0);
  EXPECT_LT(CompareTextCI("a", "B"), 0);
  EXPECT_LT(CompareTextCI("ab", "abc"), 0);
  // ';' sorts before 'a' because bytes compare by value.
  EXPECT_LT(CompareTextCI(";", "a"), 0);
  EXPECT_LT(CompareTextCI("z", "\xC3\xA4"), 0);  // bytes above 127 after ASCII
  // Bytes above 127 are not folded, so these two texts differ.
  EXPECT_NE(CompareTextCI("\xC3\x84", "\xC3\xA4"), 0);
}

}  // namespace
