// The programmer's report interface: progress, status text, log lines and message
// pumping while it writes or compares a chip's flash.
#pragma once

#include <cstdint>

#include "ComBase.h"

struct IAvrEvent : IUnknown {
  static constexpr GUID iid = MakeGUID("{2C9918AB-6C94-418A-A3A0-D7992646CDEF}");
  virtual void Progress(int32_t Percent) = 0;
  virtual void Status(const char16_t* Text) = 0;  // zero-terminated
  virtual void Log(const char16_t* Text, int32_t Color) = 0;
  virtual void ProcessMessages() = 0;

 protected:
  ~IAvrEvent() = default;
};
inline constexpr GUID IID_IAvrEvent = IAvrEvent::iid;
