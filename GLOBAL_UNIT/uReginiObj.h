// The sectioned key/value store of the settings file and of every driver script: typed
// rows named by a section and a key, kept in a CSV table and persisted as a
// line-oriented text file (or, on request, a binary file).
//
// Text form, every line ending in CR LF:
//   [ZIA2.7.15.24]
//   key="value"                   a plain row (type 1), outside any section first
//   [SECTION]
//   key="value";C;extra;42        a row of another type: letter 'A' + type, extra text,
//                                 extra integer
// Values are always in double quotes (inner ones doubled) with their line breaks as
// "{CRLF}", "{CR}" and "{LF}" (a "{" that would read as one of those is written as
// "{123}"); keys, sections and extra texts are written as they are, so a write of a key
// holding '"', '=' or a line break or starting with "[", or of a section holding a line
// break, is refused. A row read from a file whose key cannot be written so (a key with
// a '"' in it, written by hand or by an older version) is written back as the line it
// was read from; it cannot be changed, only deleted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ComBase.h"
#include "CsvDatabase.h"
#include "Stream.h"
#include "uVariant.h"

class TReginiObj {
 public:
  // Columns of a row.
  enum : int { colType = 1, colKey = 2, colValue = 3, colExtraText = 4, colExtraInt = 5, colSection = 6 };
  static constexpr std::string_view kVersion = "2.7.15.24";

  TReginiObj();
  TReginiObj(const TReginiObj&) = delete;
  TReginiObj& operator=(const TReginiObj&) = delete;

  // The form of the next save; ignored while the store holds rows.
  void SetBinary(bool binary);
  bool Binary() const { return m_binary; }
  // The header's version after a load (from its first digit on), else kVersion.
  const std::string& Version() const { return m_version; }
  int RowCount() { return m_table.RecordCount(); }

  // Section and key are compared exactly. A text value has its line breaks escaped; a
  // Boolean, integer or float is kept as its text. E_INVALIDARG, and nothing stored, for
  // a key or section that the text form cannot hold.
  HRESULT WriteValue(std::string_view section, std::string_view key, const Variant& value);
  // The stored value, or Def (status 1) when the key is absent. The field is the
  // store's and is overwritten by the next read; AsString gives back exactly the text
  // that was written.
  TCsvField& ReadValue(std::string_view section, std::string_view key, const Variant& def = Variant(),
                       int* status = nullptr);
  void DeleteKey(std::string_view section, std::string_view key);

  // 0; 1 for data that is no store file (the rows stay as they were).
  HRESULT LoadFromText(std::string_view data);
  // Whether the data of the last load ended inside a row: a file cut short (a stick
  // pulled while it was written). The rows before the cut are read all the same. The
  // writer ends every line, so nothing it wrote is taken for cut; neither is a last line
  // without its line end that is whole, nor blanks and end marks (0x1A) after the last
  // row.
  bool CutShort() const { return m_cutShort; }
  // Whether a text load leaves out the row of a last line that ends inside it, so that no
  // half value is read (the rows above keep theirs), and a last line of blanks and end
  // marks. Off, as a driver script is read, every line is a row. Kept by Clear and loads.
  void SetLeaveOutCutEnd(bool leaveOut) { m_leaveOutCutEnd = leaveOut; }
  // Empty, as a new store is.
  void Clear();
  std::string SaveToText();  // sorts the rows in place

  // E_INVALIDARG without a stream; otherwise as LoadFromText / 0. A row of the table
  // that the text form cannot hold and that was not read so (put straight into the
  // table) is left out of a text save.
  HRESULT LoadFromStream(TStream* stream);
  HRESULT SaveToStream(TStream* stream);
  // E_INVALIDARG when the file does not exist, E_ACCESSDENIED when it cannot be read.
  HRESULT LoadFromFile(const std::string& fileName);
  // Written to a temporary file beside it and renamed over it, so the old file stays
  // whole when anything fails: E_ACCESSDENIED when the file cannot be created or
  // replaced, E_FAIL when writing fails on the way.
  HRESULT SaveToFile(const std::string& fileName);

  TCsvDB& Table() { return m_table; }

 private:
  // Record number of the row, 0 when there is none; it becomes the current record.
  int FindRow(std::string_view section, std::string_view key);

  TCsvDB m_table;
  // The lines of the rows read from a text file whose key or section the writer cannot
  // write, by section and key.
  std::unordered_map<std::string, std::string> m_asRead;
  std::string m_version{kVersion};
  bool m_binary = false;
  bool m_cutShort = false;
  bool m_leaveOutCutEnd = false;
  TCsvField m_readField;
};
