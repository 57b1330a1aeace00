// The processor's brand text through the CPUID instruction.
#pragma once

#include <cstdint>
#include <string>

// One CPUID query: EAX holds the leaf and ECX the sub-leaf before, the answer after.
struct TCpuidRegs {
  uint32_t EAX;
  uint32_t EBX;
  uint32_t ECX;
  uint32_t EDX;
};
static_assert(sizeof(TCpuidRegs) == 16);

// Executes CPUID with EAX = Leaf and ECX = Regs.ECX. Where there is no CPUID (not x86)
// the record comes back all zeros.
void CpuidQuery(TCpuidRegs& regs, uint32_t leaf);

// Fills the first 48 bytes of Buf with the brand text of the leaves $80000002 to
// $80000004 (zeros when the processor has none); nothing for a null Buf or a BufSize
// below 48. Writes no terminator behind the 48 bytes.
void GetCpuBrandString(uint8_t* buf, int bufSize);

// The brand text as the start-up line shows it: up to its NUL, leading blanks kept;
// empty where there is none.
std::string CpuBrandText();
