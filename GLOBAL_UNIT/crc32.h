// The standard reflected CRC-32 (polynomial $EDB88320) and the start-up check of its table.
#pragma once

#include <cstdint>
#include <string>

extern const uint32_t Crc32Table[256];

// Crc = Table[(Crc xor b) and $FF] xor (Crc shr 8) for each of the first Len bytes (none
// for Len <= 0). No preset, no final inversion: the standard CRC-32 starts from
// $FFFFFFFF and inverts at the end ("123456789" gives $CBF43926).
void Crc32Update(const void* buf, uint32_t& crc, int64_t len);

// The CRC-32 of the 1024 little-endian bytes of Table; empty when it is $6FCF9E13,
// otherwise the text to show: "CRC32 Table CRC32 is 12345678, expecting $6FCF9E13".
std::string Crc32TableCheck(const uint32_t (&table)[256]);
// Crc32TableCheck of the program's own table, computed once per process.
const std::string& Crc32StartupMessage();
