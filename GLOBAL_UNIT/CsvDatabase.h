// An in-memory table of text records whose fields are joined by a separator and quoted
// with the double quote, and the value holder through which single fields are read
// and written. The table has no file of its own: its owner fills and persists it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "uVariant.h"

// Result codes of the table.
enum : int {
  csvOk = 0,
  csvUnknownError = 1,
  csvNoDataToSave = 2,
  csvNotSaved = 3,
  csvFileNotFound = 4,
  csvNotOpen = 5,
  csvFileExists = 6,
  csvFileLocked = 7,
  csvPathNotFound = 8,
  csvRecordNotFound = 9,
  csvColumnNotFound = 10,
  csvStreamWriteError = 11,
  csvStreamReadError = 12,
};

// Case-insensitive text order of the table and the settings store: bytes compared as
// unsigned with A-Z folded to a-z, the same on every machine whatever its locale.
int CompareTextCI(std::string_view a, std::string_view b);

class TCsvField {
 public:
  char Separator = ';';

  // A text is held in its stored form: enclosed in double quotes (inner ones doubled)
  // when it is empty or holds a byte 1..32, a double quote or the separator. Any other
  // value is held as it is.
  void SetValue(const Variant& v);
  static std::string StoredForm(std::string_view text, char separator);
  // The held value with its quoting undone.
  Variant GetValue() const;
  void SetRawValue(const Variant& v) { m_value = v; }
  const Variant& GetRawValue() const { return m_value; }

  // These never fail: a value that does not convert gives the empty text, false, 0, or
  // the quiet NaN with the bits FFF8000000000000.
  std::string AsString() const;
  bool AsBoolean() const;
  int32_t AsInteger() const;
  double AsFloat() const;

 private:
  Variant m_value;
};

class TCsvDB {
 public:
  // Shows a code's text to the user; without one the text goes to stderr.
  using TShowErrorEvent = std::function<void(int code, const std::string& text)>;
  using TProgressEvent = std::function<void(int position, int total)>;

  TCsvDB() = default;
  explicit TCsvDB(int& code) { code = csvOk; }
  TCsvDB(const TCsvDB&) = delete;
  TCsvDB& operator=(const TCsvDB&) = delete;

  char Separator = ';';
  bool ShowErrors = true;
  std::string Version = "1.0.0.7";
  // "c=v": with Filtered on, record numbers count only the rows whose field c (with its
  // quoting) is exactly v. A column part that is not a number raises EConvertError.
  std::string Filter;
  bool Filtered = false;
  TProgressEvent OnProgress;
  TShowErrorEvent OnShowError;

  bool Active() const { return m_active; }
  bool Modified() const { return m_modified; }
  bool Eof() const { return m_eof; }
  int RecNo() const { return m_recNo; }

  static std::string ErrorText(int code);
  void ShowError(int code);

  int Open();   // active and empty
  int Close();  // inactive and empty
  int RecordCount();
  // Record numbers count from 1.
  int GetRecord(int n, std::string& text);
  int SetRecord(int n, std::string_view text);
  int AppendRecord(std::string_view text);
  int DeleteRecord(int n);
  // Field Column of record N in its stored form; on failure the field holds the empty
  // text, or Def when it is not Null. The field stays the table's and is overwritten by
  // the next read.
  TCsvField& GetField(int n, int column, int& code, const Variant& def = Variant());
  TCsvField& GetField(int n, int column) {
    int code = 0;
    return GetField(n, column, code);
  }
  // A text value gets its stored form; a record with fewer fields is filled up.
  int SetField(int n, int column, const Variant& value);
  // Orders the records by the key that Kind makes of field Column, compared ignoring
  // case, ties by the whole record text.
  int Sort(int column, uint8_t kind);

 private:
  int Result(int code);
  // Position in m_rows of record n, or -1.
  long RowOf(int n);
  int CountRecords();
  bool ParseFilter(int& column, std::string& value) const;

  std::vector<std::string> m_rows;
  TCsvField m_field;
  int m_recordCount = 0;
  int m_recNo = 0;
  bool m_active = false;
  bool m_modified = false;
  bool m_eof = false;
};
