/*
 * Converts GUIDs to and from their 36-character text form, with or without braces. Parsing checks
 * every position before MakeGUID builds the value, so MakeGUID never throws here.
 */
#include "ComBase.h"

#include <cstdio>

std::string GuidToString(const GUID& g) {
  char buf[40];
  // The 38 characters with braces plus the terminator fit in 40.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool StringToGuid(std::string_view s, GUID& out) {
  // Only a 38-character text is stripped of its braces; any other length must already be 36.
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  }
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : HexDigit(static_cast<unsigned char>(s[i])) < 0) return false;
  }
  out = MakeGUID(s);
  return true;
}
