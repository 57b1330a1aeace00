/*
 * Sets, reads back through getenv, replaces with an empty value, then tries an empty name and one
 * holding '='; the variable is unset at the end.
 */
#include "Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Environment, AValueIsSetReplacedAndSeenByGetenvAndABadNameIsRefused) {
  ASSERT_TRUE(SetEnvValue("TF_ENV_TEST", "a=b c"));
  ASSERT_NE(std::getenv("TF_ENV_TEST"), nullptr);
  EXPECT_EQ(std::string(std::getenv("TF_ENV_TEST")), "a=b c");
  ASSERT_TRUE(SetEnvValue("TF_ENV_TEST", ""));
  EXPECT_EQ(std::string(std::getenv("TF_ENV_TEST")), "");
  EXPECT_FALSE(SetEnvValue("", "x"));
  EXPECT_FALSE(SetEnvValue("TF=ENV", "x"));
  ::unsetenv("TF_ENV_TEST");
}

}  // namespace
