/*
 * Implements the scanners declared in the header. Each reads through a local copy q and writes
 * value and p only after a number was read, so a failed scan leaves both as they were.
 */
#include "uParseBasic.h"

#include "HexDigit.h"
#include "uKLTString.h"

namespace {

inline const char* SkipBlanks(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

}  // namespace

bool ScanUnsigned(const char*& p, uint32_t& value) {
  const char* q = SkipBlanks(p);
  uint32_t v = 0;
  int digits = 0;
  while (IsDigit(static_cast<unsigned char>(*q))) {
    // Digits are counted before they are added, so an 11th digit fails with p unmoved.
    if (++digits > 10) return false;
    v = v * 10u + static_cast<uint32_t>(*q - '0');
    ++q;
  }
  if (digits == 0) return false;
  value = v;
  p = q;
  return true;
}

bool ScanSigned(const char*& p, int32_t& value) {
  const char* q = SkipBlanks(p);
  const bool negative = *q == '-';
  if (negative) ++q;
  uint32_t u = 0;
  if (!ScanUnsigned(q, u)) return false;
  // Values from 2147483648 up turn negative in the cast and fail, with or without the minus sign.
  if (static_cast<int32_t>(u) < 0) return false;
  value = negative ? -static_cast<int32_t>(u) : static_cast<int32_t>(u);
  p = q;
  return true;
}

bool ScanHex(const char*& p, uint32_t& value) {
  const char* q = SkipBlanks(p);
  uint32_t v = 0;
  int digits = 0;
  while (digits < 8) {
    if (*q == '\0') return false;
    const int h = HexDigit(static_cast<unsigned char>(*q));
    if (h < 0) break;
    v = (v << 4) | static_cast<uint32_t>(h);
    ++digits;
    ++q;
  }
  if (digits == 0) return false;
  value = v;
  p = q;
  return true;
}
