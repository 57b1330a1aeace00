// The one reader of comma numbers, as the evaluator and the compiler's code each read them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "uKLTString.h"
#include "uMathEvalParser.h"

namespace {

// The value read as text ("-0" for minus zero), or the exception's kind.
std::string Reading(const std::string& text, TCommaNumber how) {
  try {
    const double v = CommaTextToDouble(text, how);
    // Minus zero compares equal to 0, so signbit is what tells "-1E-400" read by cnEvaluate (which
    // gives -0) apart from "1E-400" (which gives 0).
    if (v == 0 && std::signbit(v)) return "-0";
    // std::to_string prints six decimals, so 1,5 reads as "1.500000".
    return std::to_string(v);
  } catch (const EOverflow&) {
    // Only these two kinds are caught; any other exception leaves Reading and fails the test.
    return "EOverflow";
  } catch (const EConvertError&) {
    return "EConvertError";
  }
}

TEST(CommaNumber, EachCallerReadsAsBefore) {
  struct TCase {
    const char* text;
    std::string evaluate;
    std::string code;
  };
  // Each row gives the text, then the cnEvaluate reading, then the cnCode reading. Only cnCode
  // skips a leading "+", and it turns out-of-range texts such as 1E400 or 1E-400 into
  // EConvertError.
  const TCase cases[] = {
      {"1,5", "1.500000", "1.500000"},
      {"-2,25E1", "-22.500000", "-22.500000"},
      {"7", "7.000000", "7.000000"},
      {"+1,5", "EConvertError", "1.500000"},
      {"+", "EConvertError", "EConvertError"},
      {"", "EConvertError", "EConvertError"},
      {"1,5x", "EConvertError", "EConvertError"},
      {"1E400", "EOverflow", "EConvertError"},
      {"1E-400", "0.000000", "EConvertError"},
      {"-1E-400", "-0", "EConvertError"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Reading(c.text, cnEvaluate), c.evaluate) << c.text;
    EXPECT_EQ(Reading(c.text, cnCode), c.code) << c.text;
  }
}

TEST(CommaNumber, TheMessageNamesTheTextAsWritten) {
  try {
    CommaTextToDouble("1,5x", cnCode);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'1,5x' is not a valid floating point value");
  }
}

}  // namespace
