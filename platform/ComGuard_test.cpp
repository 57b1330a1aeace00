/*
 * Tests that the guards return the body's result or the failure value, report each escape once,
 * and still end the call when Report throws or is missing.
 */
#include "ComGuard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ComBase.h"

namespace {

struct TReports {
  std::vector<std::string> Lines;
  TComFaultReport Report() {
    // A null message, from an exception that is no std::exception, prints as "?".
    return [this](const char* where, const char* what) { Lines.push_back(std::string(where) + ": " + (what ? what : "?")); };
  }
};

TEST(ComGuard, CalleeReturnsTheBodysResultOrTheFailureValueAndReportsOnce) {
  TReports r;
  EXPECT_EQ(ComGuard("Ok", E_FAIL, [] { return 7; }, r.Report()), 7);
  EXPECT_TRUE(r.Lines.empty());
  EXPECT_EQ(ComGuard("Std", E_FAIL, []() -> int { throw std::runtime_error("disk full"); }, r.Report()), E_FAIL);
  EXPECT_EQ(ComGuard("Other", 1, []() -> int { throw 42; }, r.Report()), 1);
  EXPECT_EQ(r.Lines, (std::vector<std::string>{"Std: disk full", "Other: ?"}));
}

TEST(ComGuard, VoidCalleeAndCallerSwallowWhatEscapes) {
  TReports r;
  int ran = 0;
  ComGuardVoid("Load", [&] { ++ran; }, r.Report());
  ComGuardVoid("Save", [&] { throw std::logic_error("bad"); }, r.Report());
  EXPECT_TRUE(ComCall("Log", [&] { ++ran; }, r.Report()));
  EXPECT_FALSE(ComCall("Status", [] { throw std::bad_alloc(); }, r.Report()));
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(r.Lines.size(), 2u);
  EXPECT_EQ(r.Lines[0], "Save: bad");
  // bad_alloc's message text depends on the library, so only the prefix is checked.
  EXPECT_EQ(r.Lines[1].rfind("Status: ", 0), 0u);
}

TEST(ComGuard, AReportThatThrowsOrNoReportAtAllStillEndsTheCall) {
  TComFaultReport throwing = [](const char*, const char*) { throw std::runtime_error("report broke"); };
  // The report's own exception is dropped; the failure value still comes back.
  EXPECT_EQ(ComGuard("A", -1, []() -> int { throw 1; }, throwing), -1);
  EXPECT_FALSE(ComCall("B", [] { throw 2; }, throwing));
  EXPECT_EQ(ComGuard("C", -2, []() -> int { throw 3; }), -2);
}

}  // namespace
