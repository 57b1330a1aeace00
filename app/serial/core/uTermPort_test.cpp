/*
 * Checks that stored indices map to the expected format or are refused, using one table of cases.
 * Each case gives the indices, the expected baud rate, data bits and stop bits, and an error
 * fragment. When a case carries an error, only the name and a part of the message are compared.
 */
#include "uTermPort.h"

#include <gtest/gtest.h>

namespace {

// The unset optionals in the first row show that nothing stored falls back to 2400 baud, 8 data
// bits and one stop bit.
TEST(TermPort, StoredIndicesMapToTheFormatOrAreRefused) {
  using O = std::optional<int>;
  struct Case {
    TTermPortIndices in;
    uint32_t baud;
    int dataBits;
    TStopBits stop;
    const char* error;  // part of the message, or nullptr when the port can open
  } cases[] = {
      {{1, {}, {}, {}}, 2400, 8, TStopBits::One, nullptr},
      {{3, O(13), O(4), O(0)}, 115200, 8, TStopBits::One, nullptr},
      {{1, O(1), O(1), O(2)}, 110, 5, TStopBits::Two, nullptr},
      {{1, O(15), O(3), {}}, 256000, 7, TStopBits::One, nullptr},
      {{1, O(8), {}, {}}, 14400, 8, TStopBits::One, nullptr},
      {{2, O(0), {}, {}}, 0, 0, TStopBits::One, "Cannot open COM2: the stored baud rate index 0 stands"},
      {{1, O(16), {}, {}}, 0, 0, TStopBits::One, "baud rate index 16 is outside"},
      {{1, O(-1), {}, {}}, 0, 0, TStopBits::One, "baud rate index -1 is outside"},
      {{1, {}, O(0), {}}, 0, 0, TStopBits::One, "data bits index 0 means 4 data bits"},
      {{1, {}, O(5), {}}, 0, 0, TStopBits::One, "data bits index 5 is outside"},
      {{1, {}, {}, O(1)}, 0, 0, TStopBits::One, "stop bits index 1 means 1.5 stop bits"},
      {{1, {}, {}, O(7)}, 0, 0, TStopBits::One, "stop bits index 7 is outside"},
  };
  // Every case checks the "COM" name. Only the accepted cases go on to check the format, including
  // that parity stays None.
  for (const auto& c : cases) {
    TTermPortChoice got = TermPortFromIndices(c.in);
    EXPECT_EQ(got.Name, "COM" + std::to_string(c.in.Port));
    if (c.error) {
      // A substring search keeps each case short while still checking which field and which reason
      // were named.
      EXPECT_NE(got.Error.find(c.error), std::string::npos) << got.Error;
      continue;
    }
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.Format.Baud, c.baud);
    EXPECT_EQ(got.Format.DataBits, c.dataBits);
    EXPECT_EQ(got.Format.StopBits, c.stop);
    EXPECT_EQ(got.Format.Parity, TParity::None);
  }
}

}  // namespace
