// The script compiler: registers the script language's grammar with the grammar-driven
// parser and, through its semantic actions, fills a machine with functions, globals,
// constants and libraries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "uMathEvalParser.h"
#include "uParserGeneric.h"
#include "uParserPascalElements.h"
#include "uScriptProcessor.h"

class TPascalParser : public TGenericTokenParser, public TCompileState {
 public:
  // The rule texts of the language, in the order they are registered.
  static const char* const kRuleTexts[24];

  TPascalParser();
  ~TPascalParser() override;

  int32_t ParseTimed(TStream& stream) override;
  int32_t ParseStream(TStream& stream) override;

  int32_t OnSectionBegin(const std::string& keyword, TGrammarNode* rule, int32_t& context) override;
  int32_t OnSectionEnd(const std::string& keyword, TGrammarNode* rule, int32_t& context) override;
  int32_t OnRuleEnter(const std::string& ruleName, TGrammarNode* node, int32_t context, int64_t pos,
                      int32_t line) override;
  int32_t OnRuleLeave(const std::string& ruleName, TGrammarNode* node, int32_t context) override;
  int32_t OnIdent(const std::string& text, TGrammarNode* node, int32_t context) override;
  int32_t OnLiteral(const std::string& text, TGrammarNode* node, int32_t context, int64_t pos,
                    int32_t line) override;
  int32_t OnValidIdent(const std::string& text, int32_t context) override;
  int32_t OnValidNumber(const std::string& text, int32_t context) override;
  int32_t OnValidString(const std::string& text, int32_t context) override;
  int32_t CheckName(const std::string& text, int32_t kind, int32_t context) override;

  // The answers of the AddRule calls of construction, in order (all 0 when the
  // grammar compiled).
  const std::vector<int32_t>& RuleResults() const { return m_ruleResults; }

 private:
  void OpenExpression();
  void CloseExpression();
  TElementFN* Fn() const { return Elements.FindLastElement<TElementFN>(); }
  void AppendToExpression(std::string_view piece, std::string_view token, std::string_view tail = {});
  // A literal that ends a condition ("then", "do"): closes its expression.
  template <class T>
  void CloseCondition(T* owner, const std::string& text);

  // The rules whose entry and exit the compiler acts on, by the number of their name's
  // token: the matcher hands over that number, so no name is compared per rule.
  enum class TRuleKind : uint8_t { None, ConstAssign, VarAssign, FnCall, Call, IfSelect, WhileLoop };
  TRuleKind RuleKindOf(const std::string& ruleName, const TGrammarNode* node) const;

  std::vector<int32_t> m_ruleResults;
  std::vector<TRuleKind> m_ruleKinds;
};
