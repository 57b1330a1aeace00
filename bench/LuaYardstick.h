// Runs a Lua 5.4 yardstick script that prints "name seconds" lines and collects them;
// empty when lua5.4 is not installed.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

inline std::map<std::string, double> RunLuaYardstick(const char* script) {
  std::map<std::string, double> out;
  const std::string path = "/tmp/tf_lua_yardstick_" + std::to_string(getpid()) + ".lua";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script, f);
    std::fclose(f);
  }
  if (FILE* p = popen(("lua5.4 '" + path + "' 2>&1").c_str(), "r")) {
    char name[32];
    double t = 0;
    while (std::fscanf(p, "%31s %lf", name, &t) == 2) out[name] = t;
    pclose(p);
  }
  std::remove(path.c_str());
  return out;
}
