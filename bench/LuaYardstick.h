// Lua 5.4 as the script engine's yardstick: a Lua script run in its own process, and
// whole processes timed by their CPU time.
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Runs a Lua 5.4 yardstick script that prints "name seconds" lines and collects them;
// empty when lua5.4 is not installed.
inline std::map<std::string, double> RunLuaYardstick(const std::string& script) {
  std::map<std::string, double> out;
  const std::string path = "/tmp/tf_lua_yardstick_" + std::to_string(getpid()) + ".lua";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  if (FILE* p = popen(("lua5.4 '" + path + "' 2>&1").c_str(), "r")) {
    char name[64];
    double t = 0;
    while (std::fscanf(p, "%63s %lf", name, &t) == 2) out[name] = t;
    pclose(p);
  }
  std::remove(path.c_str());
  return out;
}

// Runs Argv with its output discarded and waits for it: its rusage and its wall time in
// seconds; false when it could not be started or was killed by a signal, or (ZeroOnly)
// when it exited with another code than 0.
inline bool RunDiscarded(const std::vector<std::string>& argv, rusage& ru, double& wallSeconds, bool zeroOnly) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  ru = {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127) return false;
  if (zeroOnly && WEXITSTATUS(status) != 0) return false;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  wallSeconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
  return true;
}

// The CPU time (user and system, all its threads) of one run of Argv with its output
// discarded; negative when it could not be started or was killed by a signal.
inline double ProcessCpuSeconds(const std::vector<std::string>& argv) {
  rusage ru{};
  double wall = 0;
  if (!RunDiscarded(argv, ru, wall, false)) return -1;
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The least CPU time of up to Rounds runs; fewer once the runs took Budget seconds.
inline double BestProcessCpuSeconds(const std::vector<std::string>& argv, int rounds, double budget = 10) {
  double best = -1, spent = 0;
  for (int i = 0; i < rounds && spent < budget; ++i) {
    const double t = ProcessCpuSeconds(argv);
    if (t < 0) return -1;
    best = best < 0 ? t : std::min(best, t);
    spent += t;
  }
  return best;
}

inline bool WriteTextFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// One line of a figures table: ours against Lua, the ratio and the goal (0: none).
inline void PrintRatioRow(const std::string& what, double ours, double lua, double goal) {
  char ratio[32] = "-", goalText[16] = "-", luaText[32] = "not run";
  if (lua > 0) {
    std::snprintf(luaText, sizeof luaText, "%.2f", lua * 1000);
    std::snprintf(ratio, sizeof ratio, "%.2f", ours / lua);
  }
  if (goal > 0) std::snprintf(goalText, sizeof goalText, "%.0f", goal);
  std::printf("%-34s %11.2f %11s %8s %6s%s\n", what.c_str(), ours * 1000, luaText, ratio, goalText,
              lua > 0 && goal > 0 ? (ours / lua <= goal ? "  reached" : "  missed") : "");
}

inline void PrintRatioHeader(const char* title, const char* yardstick = "lua5.4") {
  std::printf("%s\n%-34s %11s %11s %8s %6s\n", title, "", "ours ms", (std::string(yardstick) + " ms").c_str(), "ratio",
              "goal");
}
