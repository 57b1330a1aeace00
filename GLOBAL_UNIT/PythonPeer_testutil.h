// Runs a python3 script on bytes that our writers produced, so that layouts are judged
// by an independent reader (python's struct).
#pragma once

#include <string>

// The script gets the path of a file holding Data as sys.argv[1]; returns its standard
// output. A failing script fails the calling test.
std::string RunPython(const std::string& script, const std::string& data);
