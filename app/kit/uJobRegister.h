// Which jobs run and what each holds. A job (a flash, a build, a script, a form's event)
// pumps the window's messages while its code is on the stack, so the window stays live
// under it; every action and control that could start another job or change what a
// running one uses asks here first, and the window greys it while the answer is no.
#pragma once

#include <cstdint>
#include <optional>

// The jobs that pump messages while the window's own code is on the stack.
enum TRunKind : int { rkFlash = 0, rkBuild = 1, rkScript = 2, rkFormEvent = 3 };
inline constexpr int kRunKindCount = 4;

// What a running job holds; an action or control names what it needs free.
enum TJobHold : uint32_t {
  jhNone = 0,
  // The job's code is on the stack: no other job may start, and the window may not go.
  jhTurn = 1u << 0,
  // The flash file box: a build sets it when it ends.
  jhFlashFile = 1u << 1,
  // The port the flash driver talks through.
  jhPort = 1u << 2,
  // The driver list and the active driver.
  jhDrivers = 1u << 3,
  // The open project: its name, folder and files.
  jhProject = 1u << 4,
  // The script bubble.
  jhBubble = 1u << 5,
};

// What a job of a kind holds for its whole length.
uint32_t HoldsOf(TRunKind kind);
// The kind in a sentence: "flash", "build", "script", "form's event".
const char* RunKindName(TRunKind kind);

// What the controls outside the action table need free.
inline constexpr uint32_t kFlashFileBoxNeeds = jhFlashFile;
inline constexpr uint32_t kDriverComboNeeds = jhTurn | jhDrivers;
// The terminal's and oscilloscope's port: they wait while a job holds it.
inline constexpr uint32_t kSerialViewsNeeds = jhPort;

class TJobRegister {
 public:
  // A job may nest in another's wait (a form's event in a script's); each Begin has its End.
  void Begin(TRunKind kind);
  void End(TRunKind kind);

  bool IsRunning() const;
  bool IsRunning(TRunKind kind) const { return m_runs[kind] > 0; }
  // Everything the running jobs hold.
  uint32_t Held() const;
  bool Free(uint32_t needs) const { return (Held() & needs) == 0; }
  // A running job that holds some of Needs (the flash first, then in kind order); none
  // when all of it is free.
  std::optional<TRunKind> Holder(uint32_t needs) const;

 private:
  int m_runs[kRunKindCount] = {};
};
