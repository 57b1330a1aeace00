/*
 * Rethrows the exception being handled so that std::exception messages can be reported; whatever
 * Report throws is swallowed.
 */
#include "ComGuard.h"

#include <exception>

namespace tfcom_detail {

void ReportCurrent(const TComFaultReport& Report, const char* Where) noexcept {
  if (!Report) return;
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      Report(Where, e.what());
    } catch (...) {
      Report(Where, nullptr);
    }
  } catch (...) {
  }
}

}  // namespace tfcom_detail
