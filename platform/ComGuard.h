// The two sides of a COM-style boundary, where no exception may pass. The callee side
// runs a method's body and turns what escapes it into the method's failure value; the
// caller side runs a call into another module (a plug-in, or a host's sink) and keeps
// what escapes it from unwinding further. Both report what escaped once, through
// Report; what Report itself throws is dropped.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

// Where: the method or call; What: the exception's message, or null for an exception
// that is no std::exception.
using TComFaultReport = std::function<void(const char* Where, const char* What)>;

namespace tfcom_detail {
// Only inside a catch block: reports the exception being handled.
void ReportCurrent(const TComFaultReport& Report, const char* Where) noexcept;
}  // namespace tfcom_detail

// Callee side of a method with a result: Body's result, or Failure when it threw.
template <class R, class Body>
R ComGuard(const char* Where, R Failure, Body&& body, const TComFaultReport& Report = {}) noexcept {
  static_assert(std::is_convertible_v<std::invoke_result_t<Body&>, R>);
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    tfcom_detail::ReportCurrent(Report, Where);
    return Failure;
  }
}

// Callee side of a method without a result.
template <class Body>
void ComGuardVoid(const char* Where, Body&& body, const TComFaultReport& Report = {}) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    tfcom_detail::ReportCurrent(Report, Where);
  }
}

// Caller side: true when the call ran through, false when something escaped it.
template <class Body>
bool ComCall(const char* Where, Body&& body, const TComFaultReport& Report = {}) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    tfcom_detail::ReportCurrent(Report, Where);
    return false;
  }
}
