/*
 * Implements a test parser whose action callbacks each append a tagged entry to Log and answer
 * from the configured sets, plus text dumps of compiled grammar rules. Record is the shared path
 * for most actions: an entry in Throw raises std::runtime_error before anything is logged, an
 * entry in Refuse is logged and answered with 1, and any other entry is logged and answered with
 * 0. OnRuleEnter and CheckName write to Log directly and never consult Throw or Refuse. DumpRule
 * walks a rule record through Node and Seq, which recurse into nested nodes and check that each
 * Next link is mirrored by Prev.
 */
#include "uParserGeneric_testutil.h"

#include <stdexcept>

#include "Stream.h"

// Throw is checked before the push, so an entry that raises never shows up in Log.
int32_t TRecordingParser::Record(std::string entry) {
  if (Throw.count(entry)) throw std::runtime_error(entry);
  const int32_t answer = Refuse.count(entry) ? 1 : 0;
  Log.push_back(std::move(entry));
  return answer;
}

// Context is set to 7 so OnSectionEnd can tell whether the same context variable reached it; if
// not, its entry gains ":context lost".
int32_t TRecordingParser::OnSectionBegin(const std::string& keyword, TGrammarNode*, int32_t& context) {
  context = 7;
  return Record("begin:" + keyword);
}

int32_t TRecordingParser::OnSectionEnd(const std::string& keyword, TGrammarNode*, int32_t& context) {
  return Record("end:" + keyword + (context == 7 ? "" : ":context lost"));
}

// Logs the rule name with its position and line, bypassing Record, so this action is never refused
// and never throws.
int32_t TRecordingParser::OnRuleEnter(const std::string& ruleName, TGrammarNode*, int32_t, int64_t pos,
                                      int32_t line) {
  Log.push_back("enter:" + ruleName + "@" + std::to_string(pos) + ":" + std::to_string(line));
  return 1;  // ignored
}

// Record still runs so an entry in Throw can raise here, but its 0 or 1 answer is discarded.
int32_t TRecordingParser::OnRuleLeave(const std::string& ruleName, TGrammarNode*, int32_t) {
  Record("leave:" + ruleName);
  return 1;  // ignored
}

int32_t TRecordingParser::OnIdent(const std::string& text, TGrammarNode*, int32_t) {
  return Record("ident:" + text);
}

int32_t TRecordingParser::OnLiteral(const std::string& text, TGrammarNode*, int32_t, int64_t pos, int32_t) {
  // ThrowInLiteral raises before Record, so the literal is not logged.
  if (ThrowInLiteral) throw ParseException(4111, "thrown", 42, 9);
  return Record("lit:" + text + "@" + std::to_string(pos));
}

int32_t TRecordingParser::OnValidIdent(const std::string& text, int32_t) {
  return Record("vident:" + text);
}

int32_t TRecordingParser::OnValidNumber(const std::string& text, int32_t) {
  return Record("num:" + text);
}

int32_t TRecordingParser::OnValidString(const std::string& text, int32_t) {
  return Record("str:" + text);
}

// Logs the name with the kind number, then answers 0 for names in Functions and 1 for any other
// name.
int32_t TRecordingParser::CheckName(const std::string& text, int32_t kind, int32_t) {
  Log.push_back("check:" + text + ":" + std::to_string(kind));
  return Functions.count(text) ? 0 : 1;
}

int32_t TRecordingParser::Parse(const std::string& text) {
  TMemoryStream s(text);
  return ParseStream(s);
}

std::string TRecordingParser::LogText() const {
  std::string r;
  for (const auto& e : Log) r += (r.empty() ? "" : " ") + e;
  return r;
}

namespace {

std::string Seq(const TGenericTokenParser& p, const TGrammarNode* n);

// Resolves each token number in the chain to its text through GetTokenText, then quotes the texts
// and joins them with commas; an empty chain gives "".
std::string List(const TGenericTokenParser& p, const TListNode* l) {
  std::string r;
  for (; l; l = l->Next) {
    std::string t;
    p.GetTokenText(l->Token, t);
    r += (r.empty() ? "\"" : ",\"") + t + "\"";
  }
  return r;
}

// Renders a single node; child sequences are rendered by Seq, so nested blocks, repetitions and
// options recurse.
std::string Node(const TGenericTokenParser& p, const TGrammarNode* n) {
  std::string name;
  switch (n->Kind) {
    case nkLiteral: return "lit(" + List(p, n->List()) + ")";
    case nkSep: return "sep(" + List(p, n->List()) + ")";
    case nkIdent: return "ident";
    case nkEmpty: return "_";
    case nkRuleRef:
      p.GetTokenText(static_cast<int32_t>(n->B), name);
      return "ref(" + name + ")";
    case nkBlock: return "block{" + Seq(p, n->NodeA()) + "}";
    case nkRep: return "rep{" + Seq(p, n->NodeA()) + " | " + Seq(p, n->NodeB()) + "}";
    case nkOptional: return "[" + Seq(p, n->NodeA()) + "]";
    // A block alternative prints its contents bare; any other kind of alternative is printed with
    // a leading "?" so it stands out.
    case nkOr: {
      std::string r;
      for (const TGrammarNode* alt = n->NodeA(); alt; alt = alt->Next)
        r += (r.empty() ? "" : " | ") + (alt->Kind == nkBlock ? Seq(p, alt->NodeA()) : "?" + Node(p, alt));
      return "or{" + r + "}";
    }
    case nkValid: {
      static const char* const names[] = {"?", "validident", "validnumber", "validstring", "validfunct"};
      // A values up to 4 index the name table; larger ones print "valid?".
      return n->A <= 4 ? names[n->A] : "valid?";
    }
    case nkForward: return "forward";
    default: return "kind" + std::to_string(n->Kind);
  }
}

// Follows Next links, appending "<bad prev>" wherever a node's Prev does not point back to the
// node before it; a null start gives "<empty>".
std::string Seq(const TGenericTokenParser& p, const TGrammarNode* n) {
  std::string r;
  const TGrammarNode* prev = nullptr;
  for (; n; prev = n, n = n->Next) {
    r += (r.empty() ? "" : " ") + Node(p, n);
    if (prev && n->Prev != prev) r += "<bad prev>";
  }
  return r.empty() ? "<empty>" : r;
}

}  // namespace

// When A is 1 the head is B printed as a number; otherwise B is a token number whose text becomes
// the head. When A is 2 the body is one node, and if that node is a rule reference, the chain
// under its NodeC is printed instead.
std::string DumpRule(const TGenericTokenParser& p, const TGrammarNode* rule) {
  std::string head;
  if (rule->A == 1) {
    head = std::to_string(rule->B);
  } else {
    p.GetTokenText(static_cast<int32_t>(rule->B), head);
  }
  const TGrammarNode* body = rule->NodeC();
  std::string text;
  if (!body)
    text = "<none>";
  else if (rule->A == 2 && body->Kind == nkRuleRef)
    text = Seq(p, body->NodeC());
  else if (rule->A == 2)
    text = Node(p, body);
  else
    text = Seq(p, body);
  return head + ": " + text;
}
