#include "uScriptEngine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ComDispatch.h"
#include "uScriptEngine_testutil.h"
#include "uScriptPipe.h"
#include "uVariant.h"

namespace {

// Collects the pipe's status texts in the order they arrive.
class EngineCall : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Reset();
    SetPipeCallback([this](const char* buffer, size_t len) {
      char tag;
      std::string_view text;
      ASSERT_TRUE(DecodePipeMessage(buffer, len, tag, text));
      ASSERT_EQ(buffer[len], 0);
      texts.push_back(std::string(1, tag) + std::string(text));
      EXPECT_EQ(std::this_thread::get_id(), testThread);
      if (onText) onText(texts.back());
    });
  }
  // The reader is the process's; a test process that ends with it running would leave
  // its FIFO behind in the private temp folder, as a host that never ended would.
  void TearDown() override {
    SetPipeCallback(nullptr);
    StopEnginePipe();
    EXPECT_FALSE(std::filesystem::exists(ScriptPipePath())) << ScriptPipePath();
  }

  int32_t Run(const std::string& image, const std::string& function, const TExecArgs* args = nullptr,
              const TEngineIdle& idle = {}) {
    return RunInEngine(FakeModule(), &running, nullptr, image, function, args, result, error, idle);
  }

  int32_t running = 0;
  int32_t result = -7;
  TExecError error{};
  std::vector<std::string> texts;
  std::function<void(const std::string&)> onText;
  std::thread::id testThread = std::this_thread::get_id();
};

TEST_F(EngineCall, AnswersAndTheirTexts) {
  struct TCase {
    TEngineModule* module;
    std::string function;
    int32_t answer;
    const char* text;
  };
  TEngineModule missing(std::string(TF_FAKE_ENGINE_DIR) + "/none.so");
  TEngineModule noEntry(std::string(TF_FAKE_ENGINE_DIR) + "/noentry.so");
  Fake().SetProgram("m101", "answer:-101");
  Fake().SetProgram("m102", "answer:-102");
  Fake().SetProgram("m103", "answer:-103");
  Fake().SetProgram("fine", "result:5");
  const std::vector<TCase> cases = {
      {&missing, "fine", -1, "Could not load script engine module!"},
      {&noEntry, "fine", -2, "Could not load specified script engine module routine!"},
      {&FakeModule(), "m101", -101, "Could not create VMS script engine!"},
      {&FakeModule(), "m102", -102, "Could not load VMS script!"},
      {&FakeModule(), "m103", -103, "Specified function is not defined in your script!"},
      {&FakeModule(), "nothing", -103, "Specified function is not defined in your script!"},
      {&FakeModule(), std::string(260, 'f'), -4, "Script image path or function name is longer than 259 characters!"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.answer);
    result = -7;
    error.Code = 99;
    EXPECT_EQ(RunInEngine(*c.module, &running, nullptr, "/img.vmp", c.function, nullptr, result, error, {}), c.answer);
    EXPECT_EQ(EngineErrorText(c.answer), c.text);
    if (c.answer > -100) {
      EXPECT_EQ(result, -7);  // not filled by the module
      EXPECT_EQ(error.Code, 99);
    }
  }
  EXPECT_FALSE(missing.LoadError().empty());
  EXPECT_EQ(EngineErrorText(-3), "Could not start script engine worker thread!");
  EXPECT_EQ(EngineErrorText(12345), "Unknown thread fault!");

  SetEngineThreadHook([] { return false; });
  EXPECT_EQ(Run("/img.vmp", "fine"), -3);
  SetEngineThreadHook(nullptr);
  EXPECT_EQ(result, -7);
  EXPECT_EQ(Run("/img.vmp", "fine"), 0);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(ActiveEngineWorkers(), 0);
}

TEST_F(EngineCall, TheRecordCarriesNamesFlagContextAndArgs) {
  Fake().SetProgram("main", "error;result:-9");
  // 259 characters fit; the function name is passed as written.
  const std::string image = "/" + std::string(258, 'i');
  std::vector<unsigned char> block(ExecArgsSize(2));
  auto* args = reinterpret_cast<TExecArgs*>(block.data());
  args->Count = 2;
  ExecArgItems(args)[0] = VariantToOle(Variant("Button1"));
  ExecArgItems(args)[1] = VariantToOle(Variant(true));
  ASSERT_EQ(Run(image, "main", args), 0);
  VariantClear(&ExecArgItems(args)[0]);
  const TFakeCall last = Fake().LastCall();
  EXPECT_EQ(last.image, image);
  EXPECT_EQ(last.function, "main");
  EXPECT_EQ(last.argCount, 2);
  EXPECT_EQ(last.running, &running);
  EXPECT_EQ(last.context, nullptr);
  EXPECT_EQ(result, -9);
  EXPECT_EQ(error.Code, 0x30000001);
  EXPECT_STREQ(error.FunctionName, "main");
  EXPECT_EQ(error.StackIndex, 3);
  EXPECT_EQ(error.InstructionIndex, 7);
  EXPECT_EQ(error.Line, 12);
  EXPECT_STREQ(error.Message, "DIVISION BY ZERO");

  // An event call has no image path; the module runs in the script loaded last.
  ASSERT_EQ(RunEngineFunction(FakeModule(), &running, nullptr, "main", nullptr, result, error, {}), 0);
  EXPECT_EQ(Fake().LastCall().image, "");
  EXPECT_EQ(Fake().LastCall().argCount, -1);
}

TEST_F(EngineCall, EveryTextArrivesInOrderBeforeTheCallEnds) {
  Fake().SetProgram("main", "say:first;count:1000;big:2500;event:Evt~x;say:last");
  ASSERT_EQ(Run("/img.vmp", "main"), 0);
  ASSERT_EQ(texts.size(), 1000u + 6u);  // the big text comes as three messages
  EXPECT_EQ(texts[0], "sfirst");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(texts[1 + i], "s" + std::to_string(i) + "\n");
  std::string big;
  for (int i = 1001; i < 1004; ++i) {
    ASSERT_EQ(texts[i][0], 's');
    big += texts[i].substr(1);
  }
  ASSERT_EQ(big.size(), 2500u);
  for (size_t i = 0; i < big.size(); ++i) ASSERT_EQ(big[i], static_cast<char>('0' + i % 10));
  EXPECT_EQ(texts[1004], "bEvt;x");
  EXPECT_EQ(texts[1005], "slast");
  EXPECT_TRUE(EnginePipeRunning());
}

TEST_F(EngineCall, IdleRunsWhileTheTextNeverPauses) {
  // A script that prints without a pause: the waiting thread still lets its platform
  // handle its messages, long before the text ends.
  constexpr size_t kTexts = 100000;
  Fake().SetProgram("main", ("count:" + std::to_string(kTexts)).c_str());
  int idles = 0;
  size_t textsAtFirstIdle = 0;
  ASSERT_EQ(Run("/img.vmp", "main", nullptr, [&] {
              if (idles++ == 0) textsAtFirstIdle = texts.size();
            }),
            0);
  EXPECT_EQ(texts.size(), kTexts);
  EXPECT_GE(idles, 1);
  EXPECT_LT(textsAtFirstIdle, kTexts) << "texts handed on before the first idle step";
}

TEST_F(EngineCall, AMissingModuleStartsNoReader) {
  StopEnginePipe();
  TEngineModule missing(std::string(TF_FAKE_ENGINE_DIR) + "/none.so");
  EXPECT_EQ(RunInEngine(missing, &running, nullptr, "/i.vmp", "main", nullptr, result, error, {}), -1);
  EXPECT_FALSE(EnginePipeRunning());
  // A pipe that is gone is made again by the next call that reaches the module.
  Fake().SetProgram("main", "say:again");
  ASSERT_EQ(Run("/img.vmp", "main"), 0);
  EXPECT_EQ(texts, std::vector<std::string>{"sagain"});
}

TEST_F(EngineCall, ClearingTheFlagEndsAnEndlessRun) {
  Fake().SetProgram("main", "running;say:before;loop;say:never");
  int idles = 0;
  // The flag is cleared from the waiting thread once the module has set it.
  const int32_t answer = Run("/img.vmp", "main", nullptr, [&] {
    ++idles;
    if (__atomic_load_n(&running, __ATOMIC_SEQ_CST) == 1) __atomic_store_n(&running, 0, __ATOMIC_SEQ_CST);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_GE(idles, 1);
  EXPECT_EQ(error.Code, E_ABORT);
  EXPECT_STREQ(error.Message, "Script stopped");
  EXPECT_EQ(texts, std::vector<std::string>{"sbefore"});
}

TEST_F(EngineCall, ACallFromInsideTheWaitNestsAndBothEnd) {
  // The outer call waits for a flag that only the nested call sets, as a form event
  // during a run does.
  Fake().SetProgram("main", "running;say:outer;wait:clicked;say:outer done");
  Fake().SetProgram("OnClick", "say:inner;set:clicked");
  bool nested = false;
  int32_t innerAnswer = 1;
  onText = [&](const std::string& text) {
    if (text != "souter") return;
    nested = true;
    int32_t r = 0;
    TExecError e{};
    innerAnswer = RunEngineFunction(FakeModule(), &running, nullptr, "OnClick", nullptr, r, e, {});
  };
  ASSERT_EQ(Run("/img.vmp", "main"), 0);
  EXPECT_TRUE(nested);
  EXPECT_EQ(innerAnswer, 0);
  EXPECT_EQ(error.Code, 0);
  EXPECT_EQ(texts, (std::vector<std::string>{"souter", "sinner", "souter done"}));
  EXPECT_EQ(ActiveEngineWorkers(), 0);
}

// A context that answers its host calls on the waiting thread.
class TTestContext final : public TComObjectNoRef<IVMSContext, IVMSHostCall> {
 public:
  HRESULT GetInterface(const GUID& iid, void** obj) override { return QueryInterface(iid, obj); }
  HRESULT HostCall(int32_t code, const TExecArgs* args, VARIANT* result, int32_t) override {
    CallOnEngineWaiter([&] {
      if (onCall) onCall();
      threads.push_back(std::this_thread::get_id());
      std::string t = std::to_string(code);
      for (int i = 1; i < args->Count; ++i) t += "," + VariantFromOle(ExecArgItems(args)[i]).AsString();
      VariantClear(result);
      *result = VariantToOle(Variant(t));
    });
    return S_OK;
  }
  std::vector<std::thread::id> threads;
  std::function<void()> onCall;
};

TEST_F(EngineCall, HostCallsRunOnTheWaitingThreadBetweenTheTexts) {
  TTestContext context;
  Fake().SetProgram("main", "say:a;host:101:Label1|Caption|Hi;say:b;host:102:Label1|Caption");
  ASSERT_EQ(RunInEngine(FakeModule(), &running, &context, "/img.vmp", "main", nullptr, result, error, {}), 0);
  EXPECT_EQ(Fake().LastCall().context, static_cast<IVMSContext*>(&context));
  EXPECT_EQ(texts, (std::vector<std::string>{"sa", "shost 0 101,Label1,Caption,Hi", "sb",
                                             "shost 0 102,Label1,Caption"}));
  ASSERT_EQ(context.threads.size(), 2u);
  for (auto id : context.threads) EXPECT_EQ(id, testThread);
}

TEST_F(EngineCall, AHostCallRunsAfterTheTextWrittenBeforeIt) {
  // What the host call does (a message box, a changed label) must not run ahead of the
  // text that leads to it.
  TTestContext context;
  std::vector<size_t> seen;
  context.onCall = [&] { seen.push_back(texts.size()); };
  std::string program;
  for (int i = 0; i < 30; ++i) program += "say:t;host:102:x;";
  Fake().SetProgram("main", program.c_str());
  ASSERT_EQ(RunInEngine(FakeModule(), &running, &context, "/img.vmp", "main", nullptr, result, error, {}), 0);
  ASSERT_EQ(seen.size(), 30u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 2 * i + 1) << i;  // each "t" and "host" before
  // Without a reader the call is handed over as it is.
  StopEnginePipe();
  seen.clear();
  std::vector<unsigned char> block(ExecArgsSize(1));
  auto* args = reinterpret_cast<TExecArgs*>(block.data());
  args->Count = 1;
  VARIANT r;
  VariantInit(&r);
  std::thread worker([&] { context.HostCall(102, args, &r, 0); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.empty() && std::chrono::steady_clock::now() < until) ServeEngineQueue();
  EXPECT_EQ(seen.size(), 1u);
  worker.join();
  VariantClear(&r);
}

TEST_F(EngineCall, WaitingForWorkersServesTheirHostCalls) {
  // A frame below the one that waits (here: a task inside the call) stops the run and
  // waits for every worker, as the bubble's destructor does.
  TTestContext context;
  Fake().SetProgram("main", "running;host:100;loop");
  bool waited = false;
  const int32_t answer = RunInEngine(FakeModule(), &running, &context, "/img.vmp", "main", nullptr, result, error,
                                     [&] {
                                       if (waited || __atomic_load_n(&running, __ATOMIC_SEQ_CST) != 1) return;
                                       waited = true;
                                       __atomic_store_n(&running, 0, __ATOMIC_SEQ_CST);
                                       WaitForEngineWorkers({});
                                       EXPECT_EQ(ActiveEngineWorkers(), 0);
                                     });
  EXPECT_TRUE(waited);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(error.Code, E_ABORT);
}

}  // namespace
