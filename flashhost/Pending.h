// PENDING: stand-ins until the text, system and settings branches land. Not to be delivered.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "ComBase.h"

std::string IncludeTrailingBackslash(std::string_view s);
std::string UniqueFileName(std::string_view Dir, std::string_view Prefix, std::string_view Suffix);
std::vector<std::string> ListFilesSorted(std::string_view Dir, std::string_view Ext);

// One read value kept as text; AsInteger converts it when asked.
struct TCsvField {
  std::string Text;
  std::string AsString() const { return Text; }
  int32_t AsInteger() const;
};
class TReginiObj {
 public:
  HRESULT LoadFromFile(const std::string& FileName);
  HRESULT SaveToFile(const std::string& FileName);
  void WriteValue(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteValue(const std::string& Section, const std::string& Key, int32_t Value);
  const TCsvField& ReadValue(const std::string& Section, const std::string& Key, const std::string& Default);
  const TCsvField& ReadValue(const std::string& Section, const std::string& Key, int32_t Default);
 private:
  // Keyed by (section, key). The pair's ordering groups the rows by section for SaveToFile.
  std::map<std::pair<std::string, std::string>, std::string> m_rows;
  // Holds the result of ReadValue and is reused by every call.
  TCsvField m_field;
};
