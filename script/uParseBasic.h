// Number scanners of the tokenizer. Each works on a character pointer into a text
// that ends in a NUL, advances it past what it read and answers whether it read a
// number; on failure the pointer stays where it was.
#pragma once

#include <cstdint>

// Blanks (32), then 1 to 10 decimal digits. The value is accumulated in 32 bits, so
// ten digits above 4294967295 wrap; an 11th digit fails.
bool ScanUnsigned(const char*& p, uint32_t& value);
// Blanks, an optional "-", then ScanUnsigned; fails when the value read as a signed
// 32-bit number is negative.
bool ScanSigned(const char*& p, int32_t& value);
// Blanks, then up to 8 hexadecimal digits of either case, shifted in from the left.
// No digit fails, and so does a NUL met before the 8th digit.
bool ScanHex(const char*& p, uint32_t& value);
