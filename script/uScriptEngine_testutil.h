// The fake runtime module of the host's tests (testengine/FakeEngine.cpp) and its
// controls, reached through the module's own exports.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "uScriptEngine.h"

struct TFakeCall {
  std::string image, function;
  int argCount = -1;
  void* context = nullptr;
  int32_t* running = nullptr;
  int calls = 0;
};

class TFakeEngine {
 public:
  static constexpr const char* kPath = TF_FAKE_ENGINE_DIR "/fakeijl.so";

  TFakeEngine() {
    // The same handle as the host's, since both load the same absolute path.
    m_handle = dlopen(kPath, RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) ADD_FAILURE() << dlerror();
  }
  void SetProgram(const std::string& function, const char* program) {
    using F = void (*)(const char*, const char*);
    reinterpret_cast<F>(Sym("FakeEngineSetProgram"))(function.c_str(), program);
  }
  void Reset() { reinterpret_cast<void (*)()>(Sym("FakeEngineReset"))(); }
  // Releases a program's "hold:Name".
  void SetFlag(const char* name) { reinterpret_cast<void (*)(const char*)>(Sym("FakeEngineSetFlag"))(name); }
  TFakeCall LastCall() {
    using F = int (*)(char*, char*, int*, void**, int32_t**);
    char image[1024], function[1024];
    TFakeCall c;
    c.calls = reinterpret_cast<F>(Sym("FakeEngineLastCall"))(image, function, &c.argCount, &c.context, &c.running);
    c.image = image;
    c.function = function;
    return c;
  }

 private:
  void* Sym(const char* name) {
    void* p = m_handle ? dlsym(m_handle, name) : nullptr;
    if (!p) {
      ADD_FAILURE() << "fake engine lacks " << name;
      std::abort();
    }
    return p;
  }
  void* m_handle = nullptr;
};

inline TFakeEngine& Fake() {
  static TFakeEngine f;
  return f;
}
inline TEngineModule& FakeModule() {
  static TEngineModule m(TFakeEngine::kPath);
  return m;
}
