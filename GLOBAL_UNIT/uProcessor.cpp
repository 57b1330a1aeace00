/*
 * Reads the processor's brand text: CpuidQuery runs one CPUID query, GetCpuBrandString copies the
 * three brand leaves into 48 bytes, and CpuBrandText turns them into a string.
 */
#include "uProcessor.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define TF_HAVE_CPUID 1
#endif

void CpuidQuery(TCpuidRegs& regs, uint32_t leaf) {
#ifdef TF_HAVE_CPUID
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, regs.ECX, a, b, c, d);
  regs = {a, b, c, d};
#else
  (void)leaf;
  regs = {0, 0, 0, 0};
#endif
}

void GetCpuBrandString(uint8_t* buf, int bufSize) {
  if (!buf || bufSize < 48) return;
  std::memset(buf, 0, 48);
  TCpuidRegs regs{};
  CpuidQuery(regs, 0x80000000u);
  if (regs.EAX < 0x80000004u) return;
  for (uint32_t i = 0; i < 3; ++i) {
    // Resets ECX, which the last query overwrote and CpuidQuery passes on as the sub-leaf.
    regs = {};
    CpuidQuery(regs, 0x80000002u + i);
    std::memcpy(buf + 16 * i, &regs, 16);
  }
}

std::string CpuBrandText() {
  // The 49th byte stays zero, so the text ends even when all 48 brand bytes are filled.
  uint8_t buf[49] = {};
  GetCpuBrandString(buf, sizeof buf);
  return std::string(reinterpret_cast<const char*>(buf));
}
