// A grammar-driven parser for tests: it records every action in order and answers
// as told, and it writes compiled grammar graphs as text.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "uParserGeneric.h"

class TRecordingParser : public TGenericTokenParser {
 public:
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

  int32_t Parse(const std::string& text);  // ParseStream over the text
  std::string LogText() const;             // the log joined by blanks

  std::vector<std::string> Log;
  std::set<std::string> Functions;  // names CheckName calls functions
  std::set<std::string> Refuse;     // action texts answered with 1
  bool ThrowInLiteral = false;      // OnLiteral raises a ParseException 4111
  std::set<std::string> Throw;      // action texts that raise a std::runtime_error

 private:
  int32_t Record(std::string entry);  // logs Entry; 1 when it is to be refused
};

// The graph of one rule record: "name: " and its body, elements separated by blanks.
std::string DumpRule(const TGenericTokenParser& parser, const TGrammarNode* rule);
