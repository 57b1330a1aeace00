// The expression evaluator: parses an arithmetic expression into a tree and evaluates
// it to a Variant. Numbers use "," as decimal mark; ";" separates function arguments;
// angles are in degrees unless Radians is set. The script compiler folds constants
// with it and walks its trees with a walker of its own (EvaluateWith).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "uVariant.h"

// A parse or evaluation error: "ERROR Parsing: (%d) %s".
class MepException : public std::runtime_error {
 public:
  MepException(const std::string& message, int32_t code) : std::runtime_error(message), Code(code) {}
  int32_t Code;
};

// A floating-point fault of a computation: division by zero, an invalid operation (the
// square root of a negative number, the logarithm of a negative number), an overflow.
class EMathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EZeroDivide : public EMathError {
 public:
  EZeroDivide() : EMathError("Floating point division by zero") {}
};
class EInvalidOp : public EMathError {
 public:
  EInvalidOp() : EMathError("Invalid floating point operation") {}
};
class EOverflow : public EMathError {
 public:
  EOverflow() : EMathError("Floating point overflow") {}
};

// How a number text of the evaluator's syntax ("," as the decimal mark) is read.
enum TCommaNumber : uint8_t {
  cnEvaluate,  // as the evaluator computes: too large raises EOverflow, too small is 0
  cnCode,      // as the compiler emits it: a leading "+" is skipped, out of range is no number
};

// The Double of Text with "," as the decimal mark, whatever the locale; a text that is no
// number raises EConvertError.
double CommaTextToDouble(std::string_view text, TCommaNumber how);

// Token and node codes.
enum : int32_t {
  mepOpen = 1,
  mepClose = 2,
  mepAdd = 3,
  mepSub = 4,
  mepMul = 5,
  mepDiv = 6,
  mepEqual = 7,
  mepGreater = 8,
  mepGreaterEqual = 9,
  mepLess = 10,
  mepLessEqual = 11,
  mepNotEqual = 12,
  mepAssign = 30,
  mepNumber = 31,
  mepVariable = 32,
  mepString = 33,
  mepNegate = 34,
  mepNamedValue = 35,
  mepArgument = 36,  // ";", and the chain of further call arguments
  mepOperator = 37,
  mepFunction = 38,
  mepFirstBuiltin = 110,  // "cos"; 110 to 127 in the order of the built-in table
  mepLastBuiltin = 127,
  mepPower = 131,
};

struct TMepNode {
  int32_t Pos = 0;  // where the node's token begins (1-based)
  int32_t Kind = 0;
  std::string Text;
  std::unique_ptr<TMepNode> Left, Right;
  int32_t Depth = 1;  // of the subtree, for the nesting cap

  TMepNode() = default;
  TMepNode(const TMepNode&) = delete;
  TMepNode& operator=(const TMepNode&) = delete;
  ~TMepNode();  // frees long chains without deep recursion
};

struct TMepScanner {
  std::string Text = "0";
  int32_t Brackets = 0;
  int32_t Pos = 1;
  int32_t TokenStart = 1;
  int32_t PrevToken = 0;
  int32_t Token = 0;
  bool LeadingAssign = false;
  std::string TokenText;
};

class TMathEvalParser;

// An evaluation routine: computes Value for Node, records an error in Err and the
// position of the node it is at in Pos.
using TMepWalker = std::function<void(TMepNode* node, int32_t& err, int32_t& pos, Variant& value)>;
// Claims a token: Text is the whole expression, Pos the position just behind the
// scanned name (or behind the character), TokenText the name (empty for a single
// character). The hook may move Pos and change TokenText.
using TMepIsHook = std::function<bool(const std::string& text, int32_t& pos, std::string& tokenText)>;
// Computes the value of a claimed token's node; Value is False on entry.
using TMepEvalHook = std::function<void(TMepNode* node, TMepNode* left, TMepNode* right, int32_t& err, int32_t& pos,
                                        TMathEvalParser& parser, const TMepWalker& walker, Variant& value)>;

class TMathEvalParser {
 public:
  // Brackets (and function calls) nested deeper than this fail with error 4, and so
  // does a tree deeper than kMaxTreeDepth.
  static constexpr int32_t kMaxBrackets = 256;
  static constexpr int32_t kMaxTreeDepth = 1024;

  TMathEvalParser();
  TMathEvalParser(const TMathEvalParser&) = delete;
  TMathEvalParser& operator=(const TMathEvalParser&) = delete;
  ~TMathEvalParser();

  void ResetAll();
  void ResetVariables();
  void ResetScanner();
  // Parses Text unless it is the text parsed last; never raises.
  void ParseText(std::string_view text);
  // MepException for an error; the floating-point and conversion errors of the
  // computation pass on as they are.
  void Evaluate(Variant& value);
  void EvaluateWith(Variant& value, const TMepWalker& walker);
  // Evaluate's value as a Double, without a Variant where the numeric fast path
  // serves; the same errors.
  double EvaluateNumber();
  // The evaluation routine itself, for hooks and walkers that evaluate sub-trees.
  void EvalNode(TMepNode* node, int32_t& err, int32_t& pos, Variant& value);

  void SetVariable(const std::string& name, const Variant& value);
  // A Double by the variable's index, for callers that change values often; an index
  // that names no variable is ignored.
  void SetVariableAt(int32_t index, double value);
  // True when the variable is NOT found (absent, or without a value).
  bool GetVariable(const std::string& name, Variant& value) const;
  int32_t IndexOfVariable(const std::string& name) const;  // -1 when absent
  int32_t VariableCount() const { return static_cast<int32_t>(m_vars.size()); }
  const std::string& VariableName(int32_t index) const { return m_vars[static_cast<size_t>(index)].Name; }

  void RaiseMepError(int32_t code, int32_t pos);
  static std::string ErrorText(int32_t code);

  TMepNode* Tree() const { return m_root.get(); }
  const TMepScanner& Scanner() const { return m_scan; }

  bool Radians = false;
  int32_t LastErrorCode = 0;
  std::string LastErrorText;
  int32_t LastErrorPos = 0;
  bool AutoDeclare = false;

  TMepIsHook OnIsNamedValue;
  TMepEvalHook OnGetNamedValue;
  TMepIsHook OnIsFunction;
  TMepEvalHook OnCallFunction;
  TMepIsHook OnIsOperator;
  TMepEvalHook OnApplyOperator;

 private:
  struct TVarEntry {
    std::string Name;
    bool HasValue = false;  // false for a placeholder that reads as absent
    mutable Variant Value;
    bool IsDouble = false;  // a finite Double, also held in Number for the fast path
    double Number = 0;
    mutable bool Stale = false;  // Value is still to be made from Number
  };

  // A program of the tree over Doubles, used while every leaf is a Double; it gives
  // what the Variant walk gives.
  struct TFastOp {
    int32_t Kind;
    int32_t Arg;  // the variable index, or the constant's index
  };

  void RecordError(int32_t code, int32_t pos);
  void ScanToken();
  // The code of the word or of the symbol c at the scan position; the scan moves past it.
  int32_t ScanWord();
  int32_t ScanSymbol(unsigned char c);
  void ScanNumber();
  void ScanString();
  std::unique_ptr<TMepNode> NewNode(int32_t kind, int32_t pos, std::string_view text = {});
  // Takes a tree apart into m_spare, where NewNode finds its nodes.
  void RecycleTree(std::unique_ptr<TMepNode> root);
  std::unique_ptr<TMepNode> ParseExpression(bool topLevel);
  std::unique_ptr<TMepNode> ParseTerm();
  std::unique_ptr<TMepNode> ParseFactor();
  void BuildFastPath();
  void PrepareFastPath();  // builds it once for the tree parsed last
  bool CompileFast(const TMepNode* n);
  bool EvaluateFast(double& value);

  std::vector<TVarEntry> m_vars;
  std::unordered_map<std::string, int32_t> m_varIndex;
  TMepScanner m_scan;
  std::unique_ptr<TMepNode> m_root;
  std::vector<std::unique_ptr<TMepNode>> m_spare;
  std::vector<std::unique_ptr<TMepNode>> m_recycling;

  std::vector<TFastOp> m_fast;
  std::vector<double> m_fastConst;
  std::vector<int32_t> m_fastVars;
  bool m_fastOk = false;
  bool m_fastPending = false;  // the tree parsed last has no fast path made yet
  std::vector<double> m_fastStack;
};
