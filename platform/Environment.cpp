/*
 * Wraps POSIX setenv with overwriting on; zero from it means success.
 */
#include "Environment.h"

#include <cstdlib>

bool SetEnvValue(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}
