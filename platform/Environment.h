// The process's own environment, which in-process plug-ins and every child inherit.
#pragma once

#include <string>

// Sets Name to Value, replacing what it held; false when the name is not one
// (empty, or holding "=") or memory runs out.
bool SetEnvValue(const std::string& name, const std::string& value);
