// The script compiler's element stack and code generation.
//
// While the grammar matcher walks a script, the compiler keeps a stack of elements, one
// for each construct still open: a function, an if, a while, an expression, a constant,
// a uses clause. Each collects what it needs and generates stack-machine code in its
// Finish, called right before it leaves the stack. Jumps are written with the operand -1
// and patched when their target exists.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "uMathEvalParser.h"
#include "uScriptProcessor.h"

class TCompileState;

// Texts that an element collects hold at most this many characters; one more is 4103.
inline constexpr size_t kElementTextMax = 1023;

// The element classes, told apart without run-time type information.
enum class TElementKind : uint8_t { Function, If, While, Expression, ConstAssign, UsesClause };

class TElement {
 public:
  explicit TElement(TElementKind kind) : Kind(kind) {}
  virtual ~TElement() = default;
  virtual void Init(TCompileState& parser) { Owner = &parser; }
  virtual void Finish() {}

  const TElementKind Kind;
  TCompileState* Owner = nullptr;
  uint32_t Flags = 0;

 protected:
  // Appends an instruction to the function being compiled, with the line of the
  // statement entered last.
  TInstruction* Emit(uint8_t opcode);
  // Points Jump at Target; Code when Target is not in the function.
  void PointAt(TInstruction* jump, TInstruction* target, int32_t code, const char* message);
  TFunction* CurrentFunction() const;
};

// Flag bits.
enum : uint32_t {
  fnNamed = 1,
  fnParamsOpen = 2,
  fnParamsClosed = 4,
  fnBody = 8,
  fnInAssign = 0x20,
  ifCondition = 1,
  ifThen = 2,
  whCondition = 1,
  whBody = 2,
};

class TElementFN final : public TElement {
 public:
  static constexpr TElementKind kKind = TElementKind::Function;
  TElementFN() : TElement(kKind) {}
  void Finish() override;
  void AddExit();

  TFunction* Func = nullptr;
  std::vector<TInstruction*> ExitJumps;
};

class TElementIF final : public TElement {
 public:
  static constexpr TElementKind kKind = TElementKind::If;
  TElementIF() : TElement(kKind) {}
  void Finish() override;
  void EmitCondJump();
  void BeginElse();

  TInstruction* CondJump = nullptr;
  TInstruction* ElseJump = nullptr;
};

class TElementWHILE final : public TElement {
 public:
  static constexpr TElementKind kKind = TElementKind::While;
  TElementWHILE() : TElement(kKind) {}
  void Init(TCompileState& parser) override;
  void Finish() override;
  void EmitLoopJump();
  void AddBreak();

  TInstruction* LoopStart = nullptr;
  int32_t LoopStartPos = -1;  // where LoopStart was when the loop began
  TInstruction* CondJump = nullptr;
  std::vector<TInstruction*> BreakJumps;
};

// Appends Piece and Tail to an element's text; a text that would grow beyond
// kElementTextMax fails with 4103 at Token.
void AppendElementText(TCompileState& parser, std::string& text, std::string_view piece, std::string_view token,
                       std::string_view tail = {});

class TElementEXPRESSION final : public TElement {
 public:
  static constexpr TElementKind kKind = TElementKind::Expression;
  TElementEXPRESSION() : TElement(kKind) {}
  void Finish() override;
  // Back to the state of a new element, keeping the text's buffer.
  void Reset() {
    Owner = nullptr;
    Flags = 0;
    Text.clear();
    Depth = 0;
    Assignment = false;
  }
  void IncDepth() { ++Depth; }
  void DecDepth() { --Depth; }
  bool IsOutermost() const { return Depth == 0; }

  std::string Text;
  int32_t Depth = 0;
  // Opened by an assignment statement: only then is a target split off.
  bool Assignment = false;
};

class TElementCONSTASSIGN final : public TElement {
 public:
  static constexpr TElementKind kKind = TElementKind::ConstAssign;
  TElementCONSTASSIGN() : TElement(kKind) {}
  void Finish() override;
  std::string Text;
};

class TElementUSESCLAUSE final : public TElement {
 public:
  static constexpr TElementKind kKind = TElementKind::UsesClause;
  TElementUSESCLAUSE() : TElement(kKind) {}
  void Finish() override;
  std::string Text;
};

// The element stack.
class TElementCollection {
 public:
  template <class T>
  T* Push(TCompileState& parser) {
    std::unique_ptr<TElement> e;
    if constexpr (std::is_same_v<T, TElementEXPRESSION>) {
      // Statements open and drop an expression each, often only to try a rule.
      if (!m_spareExpressions.empty()) {
        e = std::move(m_spareExpressions.back());
        m_spareExpressions.pop_back();
        static_cast<TElementEXPRESSION*>(e.get())->Reset();
      }
    }
    if (!e) e = std::make_unique<T>();
    T* p = static_cast<T*>(e.get());
    TElement*& last = m_last[static_cast<size_t>(T::kKind)];
    m_below.push_back(last);
    try {
      m_items.push_back(std::move(e));
    } catch (...) {
      m_below.pop_back();
      throw;
    }
    last = p;
    Current = p;
    p->Init(parser);
    return p;
  }
  void PopElement();
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(m_items.size()); }

  template <class T>
  T* FindLastElement() const {
    return static_cast<T*>(m_last[static_cast<size_t>(T::kKind)]);
  }
  template <class T>
  bool HasElement() const {
    return FindLastElement<T>() != nullptr;
  }
  template <class T>
  bool CurrentIs() const {
    return Current && Current->Kind == T::kKind;
  }
  // Current as a T, or null.
  template <class T>
  T* CurrentAs() const {
    return CurrentIs<T>() ? static_cast<T*>(Current) : nullptr;
  }
  template <class T>
  bool ElementHasFlag(uint32_t bits) const {
    T* p = FindLastElement<T>();
    return p && (p->Flags & bits) != 0;
  }
  template <class T>
  void SetElementFlag(uint32_t bits) {
    if (T* p = FindLastElement<T>()) p->Flags |= bits;
  }
  template <class T>
  void ClearElementFlag(uint32_t bits) {
    if (T* p = FindLastElement<T>()) p->Flags &= ~bits;
  }

  TElement* Current = nullptr;
  int64_t CurPos = 0;
  int32_t CurLine = 0;

 private:
  std::vector<std::unique_ptr<TElement>> m_items;
  std::vector<std::unique_ptr<TElement>> m_spareExpressions;
  // The topmost element of each kind, and for each element the one of its kind below it:
  // the actions ask for the enclosing function, if and while all the time.
  std::array<TElement*, static_cast<size_t>(TElementKind::UsesClause) + 1> m_last{};
  std::vector<TElement*> m_below;
};

// What the elements work on: the machine being filled, the evaluator that reads the
// expressions, the element stack and the text output. The compiler (TPascalParser) is
// such a state; the elements know it only as this.
class TCompileState {
 public:
  // Installs the code-generation hooks and AutoDeclare, then parses Text.
  void PrepareEvaluator(std::string_view text);
  // The machine's lookups: the first match in list order, or -1 / null.
  int32_t FunctionIndex(std::string_view name) const;
  int32_t GlobalIndex(std::string_view name) const;
  TVariable* Global(std::string_view name) const;
  int32_t ParamIndex(const TFunction& fn, std::string_view name) const;

  [[noreturn]] void Fail(int32_t code, std::string token) const;
  // Forgets the answers the lookups keep; a parse starts with this.
  void ForgetLookups() const;

  TVMSandbox* Machine = nullptr;
  std::unique_ptr<TMathEvalParser> Evaluator = std::make_unique<TMathEvalParser>();
  TElementCollection Elements;
  std::function<void(const std::string&, uint32_t)> TextOutput;

 private:
  // The code-generation hooks: a name of a function is a call, an operator word an operator.
  void InstallHooks(TMathEvalParser& ev);

  int32_t m_parsedWithFunctions = -1;
  // Recent answers of the lookups by a hash of list and name. The functions, globals and
  // parameters of a machine are only added to while a script compiles, so an answer
  // holds while its list's count does.
  struct TLookupAnswer {
    std::string Name;
    int32_t Index = -1;
    int32_t Count = -1;  // the list's count when it was given; -1: none
    const void* List = nullptr;
  };
  template <class Lookup>
  int32_t Remembered(const void* list, int32_t count, std::string_view name, Lookup lookup) const;
  mutable std::array<TLookupAnswer, 512> m_answers;
  const TMathEvalParser* m_hooked = nullptr;  // the evaluator the hooks were installed in
};

// Code generation from the evaluator's tree: Err and Pos receive the first failure as the
// evaluator's own walk reports it.
void GenerateCode(TCompileState& owner, TMepNode* node, int32_t& err, int32_t& pos);
// The evaluator's hooks: a whole name of a function (any case) is a call; "or", "and",
// "xor" and "not" are operators.
bool IsFunctionName(TCompileState& owner, std::string& tokenText);
bool IsOperatorWord(const std::string& tokenText);
// Drops trailing blanks and ";" in any mix.
std::string_view TrimElementText(std::string_view text);
