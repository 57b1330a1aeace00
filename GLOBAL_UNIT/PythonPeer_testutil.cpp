/*
 * Runs python3 on a script and a data file written into a fresh temporary folder, and returns
 * everything the script printed. A failed start or a nonzero exit becomes a non-fatal test
 * failure, and the folder is removed in every case.
 */
#include "PythonPeer_testutil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

std::string RunPython(const std::string& script, const std::string& data) {
  namespace fs = std::filesystem;
  std::string dirTemplate = (fs::temp_directory_path() / "tfpyXXXXXX").string();
  const fs::path dir = mkdtemp(dirTemplate.data());
  const fs::path scriptPath = dir / "peer.py", dataPath = dir / "data.bin";
  std::ofstream(scriptPath, std::ios::binary) << script;
  std::ofstream(dataPath, std::ios::binary) << data;
  const std::string cmd = "python3 '" + scriptPath.string() + "' '" + dataPath.string() + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose runs only after reading to end of file, so the child never blocks on a full pipe
    // while this side waits for it to exit.
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 failed: " << out;
  } else {
    ADD_FAILURE() << "cannot run python3";
  }
  fs::remove_all(dir);
  return out;
}
