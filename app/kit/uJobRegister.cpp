#include "uJobRegister.h"

uint32_t HoldsOf(TRunKind kind) {
  switch (kind) {
    // The flash read its file when it began: a file chosen meanwhile is for the next one.
    case rkFlash: return jhTurn | jhPort | jhDrivers;
    case rkBuild: return jhTurn | jhProject | jhFlashFile;
    case rkScript:
    case rkFormEvent: return jhTurn | jhBubble;
  }
  return jhNone;
}

const char* RunKindName(TRunKind kind) {
  switch (kind) {
    case rkFlash: return "flash";
    case rkBuild: return "build";
    case rkScript: return "script";
    case rkFormEvent: return "form's event";
  }
  return "job";
}

void TJobRegister::Begin(TRunKind kind) { ++m_runs[kind]; }

void TJobRegister::End(TRunKind kind) {
  // Ends come from destructors too: a stray one must not make a count that frees early.
  if (m_runs[kind] > 0) --m_runs[kind];
}

bool TJobRegister::IsRunning() const {
  for (int n : m_runs)
    if (n > 0) return true;
  return false;
}

uint32_t TJobRegister::Held() const {
  uint32_t held = jhNone;
  for (int k = 0; k < kRunKindCount; ++k)
    if (m_runs[k] > 0) held |= HoldsOf(static_cast<TRunKind>(k));
  return held;
}

std::optional<TRunKind> TJobRegister::Holder(uint32_t needs) const {
  for (int k = 0; k < kRunKindCount; ++k)
    if (m_runs[k] > 0 && (HoldsOf(static_cast<TRunKind>(k)) & needs) != 0) return static_cast<TRunKind>(k);
  return std::nullopt;
}
