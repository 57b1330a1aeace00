/*
 * Compiles grammar rule texts into linked graphs of TGrammarNode, then parses a source stream by
 * walking those graphs and calling the On hooks as elements match. AddRule tokenizes one rule,
 * registers its name and literals as numbered tokens, builds nodes in pooled lists and drops the
 * nodes left empty. The fields A, B and C of a node hold numbers or node pointers, depending on
 * its Kind. ParseStream collects the numbered rules as sections and repeatedly picks one by the
 * keyword at the current token, matching its body through MatchNode, MatchRule and MatchElement.
 */
#include "uParserGeneric.h"

#include <algorithm>
#include <cstring>

#include "WideString.h"
#include "uKLTString.h"

// The grammar: rule texts compiled into graphs of grammar nodes, and the matcher that
// walks a source along them.

// ---------------------------------------------------------------------------------------
// TGenericTokenParser

namespace {

// Keeps the count of nested rule references right however the match ends.
class TDepthGuard {
 public:
  explicit TDepthGuard(int32_t& depth) : m_depth(depth) { ++m_depth; }
  ~TDepthGuard() { --m_depth; }
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;

 private:
  int32_t& m_depth;
};

// Pointers stored in the integer fields A, B and C of grammar nodes go through this cast.
uintptr_t Ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

// Each pool holds blocks of one struct size, and all three route deletions to FreeBlock so that
// the memory a token block owns is released.
TGenericTokenParser::TGenericTokenParser()
    : m_tokens(sizeof(TTokenBlock)), m_listNodes(sizeof(TListNode)), m_nodes(sizeof(TGrammarNode)) {
  const auto onDelete = [this](TPointerManager& list, void* block) { FreeBlock(list, block); };
  m_tokens.OnDelete = onDelete;
  m_listNodes.OnDelete = onDelete;
  m_nodes.OnDelete = onDelete;
}

TGenericTokenParser::~TGenericTokenParser() {
  // The lists are cleared here, while FreeBlock still reaches this object.
  m_nodes.Clear();
  m_listNodes.Clear();
  m_tokens.Clear();
}

// Only token blocks own memory: the NUL-terminated copy of the name made by RegisterToken. List
// and grammar nodes need nothing freed.
void TGenericTokenParser::FreeBlock(TPointerManager& list, void* block) {
  if (&list == &m_tokens) {
    auto* t = static_cast<TTokenBlock*>(block);
    delete[] t->Text;
    t->Text = nullptr;
  }
}

// A token's number is its index in m_tokens, so numbers run from 0 in registration order. The name
// also goes into the name index, the text list and m_tokenShapes, which marks length (capped at
// 31) by first byte, so "begin" sets [5]['b']. An empty name marks no shape.
HRESULT TGenericTokenParser::RegisterToken(const std::string& name, int32_t& number) {
  TTokenBlock* block = nullptr;
  const HRESULT hr = m_tokens.Add(block);
  if (hr != S_OK) return hr;
  block->Text = new char[name.size() + 1];
  std::memcpy(block->Text, name.c_str(), name.size() + 1);
  number = m_tokens.Count() - 1;
  m_tokenIndex.emplace(name, number);
  m_tokenTexts.push_back(name);
  if (!name.empty()) m_tokenShapes[std::min<size_t>(name.size(), 31)][static_cast<unsigned char>(name[0])] = true;
  return S_OK;
}

// Marks a rule key whose OnRuleEnter and OnRuleLeave calls MatchRule skips. The flag vector grows
// to reach the key, and a negative key is ignored.
void TGenericTokenParser::IgnoreRuleEvents(int32_t number) {
  if (number < 0) return;
  if (m_quietRules.size() <= static_cast<size_t>(number)) m_quietRules.resize(static_cast<size_t>(number) + 1);
  m_quietRules[static_cast<size_t>(number)] = true;
}

// Answers 0 when the name is registered and 4097, Token not registered, otherwise; index is
// written only on success.
int32_t TGenericTokenParser::FindToken(std::string_view name, int32_t* index) const {
  const auto it = m_tokenIndex.find(name);
  if (it == m_tokenIndex.end()) return 4097;
  if (index) *index = it->second;
  return 0;
}

// Fails with E_INVALIDARG and an empty text for a negative or unknown number.
HRESULT TGenericTokenParser::GetTokenText(int32_t number, std::string& text) const {
  void* p = nullptr;
  if (number < 0 || m_tokens.Get(number, p) != S_OK) {
    text.clear();
    return E_INVALIDARG;
  }
  text = static_cast<TTokenBlock*>(p)->Text;
  return S_OK;
}

// Rule keys are uintptr_t; a key above INT32_MAX, or any unknown key, gives an empty text.
std::string TGenericTokenParser::TokenText(uintptr_t number) const {
  std::string text;
  if (number <= static_cast<uintptr_t>(INT32_MAX)) GetTokenText(static_cast<int32_t>(number), text);
  return text;
}

// Looks the text up and registers it when it is absent, so every literal in a rule gets a token
// number; -1 remains if registration fails.
int32_t TGenericTokenParser::TokenOf(const std::string& text) {
  int32_t n = -1;
  if (FindToken(text, &n) != 0) RegisterToken(text, n);
  return n;
}

// Searches all rules in order by key, which is the token number of a named rule or the integer of
// a numbered one. When none matches it answers 4101, Semantic element not found, with rule set to
// null.
int32_t TGenericTokenParser::FindRule(uintptr_t key, TGrammarNode*& rule) const {
  for (TGrammarNode* r : m_rules) {
    if (r->B == key) {
      rule = r;
      return 0;
    }
  }
  rule = nullptr;
  return 4101;
}

// A pool failure becomes std::bad_alloc. AddRule does not catch it, while ParseStream turns any
// std::exception into 4103.
TGrammarNode* TGenericTokenParser::NewNode() {
  TGrammarNode* n = nullptr;
  if (m_nodes.Add(n) != S_OK) throw std::bad_alloc();
  return n;
}

// Makes node a container of the given kind whose A points at a new first node, and returns that
// node for the sub-sequence to be compiled into.
TGrammarNode* TGenericTokenParser::SubSequence(TGrammarNode* node, uint8_t kind) {
  node->Kind = kind;
  TGrammarNode* sub = NewNode();
  node->A = Ptr(sub);
  return sub;
}

// Appends a list node after prev, linking both ways; a null prev starts a new list.
TListNode* TGenericTokenParser::NewListNode(TListNode* prev, int32_t token) {
  TListNode* n = nullptr;
  if (m_listNodes.Add(n) != S_OK) throw std::bad_alloc();
  n->Token = token;
  n->Prev = prev;
  if (prev) prev->Next = n;
  return n;
}

// Compiles one rule and stores the outcome in ErrorCode and ErrorToken, plus the position and line
// on failure. Parser errors map to 4100 and conversion errors to E_INVALIDARG. RemoveEmptyNodes
// runs even after a failure, so no node of kind 0 stays in the pool.
int32_t TGenericTokenParser::AddRule(const std::string& ruleText) {
  std::string text = ruleText;
  std::replace(text.begin(), text.end(), '"', '\'');
  TMemoryStream stream(text);
  int32_t result;
  std::unique_ptr<TStreamParser> p;
  try {
    p = std::make_unique<TStreamParser>(stream);
    result = CompileRule(*p);
  } catch (const EParserError&) {
    result = 4100;
  } catch (const EConvertError&) {
    result = E_INVALIDARG;
  }
  RemoveEmptyNodes();
  ErrorCode = result;
  ErrorToken = p ? p->TokenString() : std::string();
  if (result != 0 && p) {
    ErrorPos = p->SourcePos();
    ErrorLine = p->SourceLine();
  }
  return result;
}

// There are two rule forms. An integer before ":" makes a section rule (A = 1, B = the integer)
// whose body is a plain sequence in C. A symbol makes a named rule (A = 2, B = its token number)
// whose body is either a literal list or a nkRuleRef node pointing back to the rule, with the
// sequence in its C.
int32_t TGenericTokenParser::CompileRule(TStreamParser& p) {
  TGrammarNode* rule = nullptr;
  bool named = false;
  if (p.Token() == tkInteger) {
    const int64_t number = p.TokenInt();
    rule = NewNode();
    rule->Kind = nkRule;
    rule->A = 1;
    rule->B = static_cast<uintptr_t>(number);
    m_rules.push_back(rule);
  } else if (p.Token() == tkSymbol) {
    named = true;
    const std::string name = p.TokenString();
    int32_t token = -1;
    TGrammarNode* existing = nullptr;
    // A named rule already defined as forward is reused rather than registered again. Its body
    // reference ends in a nkForward placeholder that CompileSym copied into every reference, so
    // the new definition must be compiled into that same node.
    if (FindToken(name, &token) == 0 && FindRule(static_cast<uintptr_t>(token), existing) == 0 && existing->A == 2 &&
        existing->NodeC() && existing->NodeC()->Kind == nkRuleRef && existing->NodeC()->NodeC() &&
        existing->NodeC()->NodeC()->Kind == nkForward) {
      rule = existing;
    } else {
      RegisterToken(name, token);
      rule = NewNode();
      rule->Kind = nkRule;
      rule->A = 2;
      rule->B = static_cast<uintptr_t>(token);
      m_rules.push_back(rule);
    }
  } else {
    return E_INVALIDARG;
  }
  if (p.NextToken() != ':') return E_INVALIDARG;

  int32_t depth = 0;
  int32_t r;
  if (!named) {
    TGrammarNode* body = NewNode();
    rule->C = Ptr(body);
    r = CompileSequence(p, body, depth);
  } else {
    std::string next;
    // A string right after ":" makes the rule a literal list, as in name: 'a', 'b'.
    const bool literals = p.PeekToken(next) == tkString;
    TGrammarNode* body = rule->NodeC();
    TGrammarNode* target;
    if (body) {
      // A forward rule: its placeholder is filled in place, where references point.
      target = body->NodeC();
      // The nkForward mark is cleared so that the node can take the new content; if nothing is
      // compiled into it, kind 0 gets it removed.
      target->Kind = 0;
    } else {
      body = NewNode();
      rule->C = Ptr(body);
      target = nullptr;
    }
    if (literals) {
      if (!target) target = body;
      r = CompileLiteralList(p, target);
    } else {
      if (!target) {
        // The body is a reference before its sequence is compiled, so the rule can
        // refer to itself.
        body->Kind = nkRuleRef;
        body->A = 2;
        body->B = rule->B;
        target = NewNode();
        body->C = Ptr(target);
      }
      r = CompileSequence(p, target, depth);
    }
  }
  if (r != 0) return r;
  // What follows the body is no part of the rule language.
  if (p.Token() == ')') p.NextToken();
  // After one optional ")" the rule text must end; any other token answers 4100, Unexpected token.
  return p.Token() == tkEnd ? 0 : 4100;
}

// Reads strings separated by "," up to the end of the rule text, registering each as a token, and
// A points at the first list node. A missing string or a separator other than "," answers 4100.
int32_t TGenericTokenParser::CompileLiteralList(TStreamParser& p, TGrammarNode* node) {
  node->Kind = nkLiteral;
  TListNode* last = nullptr;
  for (;;) {
    if (p.NextToken() != tkString) return 4100;
    last = NewListNode(last, TokenOf(p.TokenString()));
    if (!node->A) node->A = Ptr(last);
    const uint8_t t = p.NextToken();
    if (t == tkEnd) return 0;
    if (t != ',') return 4100;
  }
}

// Compiles elements into node and into the nodes chained after it by Next. Each compiled element
// gets an empty successor for the next element to fill; the one left over at the end is unlinked
// and later removed by RemoveEmptyNodes. "," and "]" end the sequence at once and stay current for
// the caller. ")" lowers depth and ends the sequence once depth is back at or below its value on
// entry: rep at depth 0 raises it to 1, and its closing ")" brings it back to 0.
int32_t TGenericTokenParser::CompileSequence(TStreamParser& p, TGrammarNode* node, int32_t& depth) {
  const int32_t startDepth = depth;
  for (;;) {
    const uint8_t t = p.NextToken();
    if (t == tkSymbol || t == '[') {
      // Element names are compared in lower case, so REP and Rep both mean rep.
      const std::string word = t == '[' ? std::string("[") : LowerAscii(p.TokenView());
      // forward marks the node as a placeholder for a rule defined later and ends the sequence,
      // consuming the token after it.
      if (word == "forward") {
        node->Kind = nkForward;
        p.NextToken();
        return 0;
      }
      const int32_t r = CompileElement(p, node, word, depth);
      if (r != 0) return r;
      TGrammarNode* next = NewNode();
      next->Prev = node;
      node->Next = next;
      node = next;
    } else if (t == '(') {
      ++depth;
    } else if (t == ')' || t == ',' || t == ']') {
      // The node waiting to be filled is left empty and dropped afterwards.
      if (node->Prev) node->Prev->Next = nullptr;
      if (t != ')') return 0;
      --depth;
      if (depth <= startDepth) return 0;
    } else if (t == tkEnd) {
      if (node->Prev) node->Prev->Next = nullptr;
      return 0;
    } else {
      ErrorPos = p.SourcePos();
      ErrorLine = p.SourceLine();
      return 4100;
    }
  }
}

// Compiles the element named by word into node. 4098 reports a missing "(" or an unexpected
// parameter, 4099 a missing ")", and 4100 an unknown word.
int32_t TGenericTokenParser::CompileElement(TStreamParser& p, TGrammarNode* node, std::string_view word,
                                            int32_t& depth) {
  if (word == "sym") return CompileSym(p, node);
  // sep('x') stores a list with one literal, which MatchElement matches only against a whole token
  // equal to the text.
  if (word == "sep") {
    if (p.NextToken() != '(') return 4098;
    if (p.NextToken() != tkString) return 4098;
    node->Kind = nkSep;
    node->A = Ptr(NewListNode(nullptr, TokenOf(p.TokenString())));
    return p.NextToken() == ')' ? 0 : 4099;
  }
  if (word == "ident") {
    if (p.NextToken() != '(') return 4098;
    if (p.NextToken() != ')') return 4099;
    node->Kind = nkIdent;
    return 0;
  }
  // rep(item) or rep(item, terminator) puts the item sequence in A and the terminator in B.
  // Without a "," the terminator is a separator on ":", and MatchRepeat compares only the first
  // literal of the terminator.
  if (word == "rep") {
    if (p.NextToken() != '(') return 4098;
    ++depth;
    int32_t r = CompileSequence(p, SubSequence(node, nkRep), depth);
    if (r != 0) return r;
    TGrammarNode* term = NewNode();
    node->B = Ptr(term);
    if (p.Token() == ',') return CompileSequence(p, term, depth);
    term->Kind = nkSep;  // the default terminator
    term->A = Ptr(NewListNode(nullptr, TokenOf(":")));
    return 0;
  }
  if (word == "block") {
    if (p.NextToken() != '(') return 4098;
    ++depth;
    return CompileSequence(p, SubSequence(node, nkBlock), depth);
  }
  // Each alternative of or(a, b, ...) is a nkBlock holding its sequence in A, chained by Next from
  // the node's A. The loop ends when an alternative stops on anything but ",".
  if (word == "or") {
    if (p.NextToken() != '(') return 4098;
    ++depth;
    node->Kind = nkOr;
    TGrammarNode* prev = nullptr;
    for (;;) {
      TGrammarNode* alt = NewNode();
      alt->Kind = nkBlock;
      if (prev) {
        prev->Next = alt;
        alt->Prev = prev;
      } else {
        node->A = Ptr(alt);
      }
      prev = alt;
      const int32_t r = CompileSequence(p, SubSequence(alt, nkBlock), depth);
      if (r != 0) return r;
      if (p.Token() != ',') return 0;
    }
  }
  // A records the check for MatchValid: 1 identifier, 2 number, 3 string, 4 function name. The two
  // following tokens are consumed without being checked.
  if (word == "validident" || word == "validnumber" || word == "validstring" || word == "validfunct") {
    node->Kind = nkValid;
    node->A = word == "validident" ? 1 : word == "validnumber" ? 2 : word == "validstring" ? 3 : 4;
    p.NextToken();
    p.NextToken();
    return 0;
  }
  // An optional sequence ends on "]" without changing depth.
  if (word == "[") return CompileSequence(p, SubSequence(node, nkOptional), depth);
  if (word == "_") {
    node->Kind = nkEmpty;
    return 0;
  }
  return 4100;
}

// sym('a', 'b') inlines a literal list, while sym(name) uses a named rule. A literal-list rule
// lends its list pointer, so the list nodes are shared. A sequence rule becomes a nkRuleRef with
// the rule's key in B and the start of its sequence in C, which is why a forward rule must later
// be filled in that same node. Any other body answers 4106.
int32_t TGenericTokenParser::CompileSym(TStreamParser& p, TGrammarNode* node) {
  if (p.NextToken() != '(') return 4098;
  const uint8_t t = p.NextToken();
  if (t == tkString) {
    node->Kind = nkLiteral;
    TListNode* last = nullptr;
    for (;;) {
      last = NewListNode(last, TokenOf(p.TokenString()));
      if (!node->A) node->A = Ptr(last);
      const uint8_t n = p.NextToken();
      if (n == ')') return 0;
      if (n != ',' || p.NextToken() != tkString) return 4100;
    }
  }
  if (t != tkSymbol) return E_INVALIDARG;
  int32_t token = -1;
  if (FindToken(p.TokenView(), &token) != 0) return 4097;
  TGrammarNode* rule = nullptr;
  if (FindRule(static_cast<uintptr_t>(token), rule) != 0) return 4101;
  TGrammarNode* body = rule->NodeC();
  if (body && body->Kind == nkLiteral) {
    node->Kind = nkLiteral;
    node->A = body->A;
  } else if (body && body->Kind == nkRuleRef) {
    node->Kind = nkRuleRef;
    node->A = 2;
    node->B = static_cast<uintptr_t>(token);
    node->C = body->C;
  } else {
    return 4106;
  }
  return p.NextToken() == ')' ? 0 : 4099;
}

// Unlinks and frees every grammar node still of kind 0, sorting their addresses so each field can
// be tested with a binary search. Only fields that hold node pointers for the node's kind are
// cleared: a rule's A is 1 or 2 and its B a token number, and a literal's A points at a list node,
// so those are never compared.
void TGenericTokenParser::RemoveEmptyNodes() {
  std::vector<TGrammarNode*> empty;
  for (int32_t i = 0; i < m_nodes.Count(); ++i) {
    void* b = nullptr;
    m_nodes.Get(i, b);
    if (static_cast<TGrammarNode*>(b)->Kind == 0) empty.push_back(static_cast<TGrammarNode*>(b));
  }
  if (empty.empty()) return;
  std::sort(empty.begin(), empty.end());
  const auto isEmpty = [&](uintptr_t v) {
    return v && std::binary_search(empty.begin(), empty.end(), reinterpret_cast<TGrammarNode*>(v));
  };
  for (int32_t i = 0; i < m_nodes.Count(); ++i) {
    void* b = nullptr;
    m_nodes.Get(i, b);
    auto* n = static_cast<TGrammarNode*>(b);
    if (isEmpty(Ptr(n->Next))) n->Next = nullptr;
    if (isEmpty(Ptr(n->Prev))) n->Prev = nullptr;
    switch (n->Kind) {
      case nkRule:
      case nkRuleRef:
        if (isEmpty(n->C)) n->C = 0;
        break;
      // rep clears its terminator in B and then, like the other containers, its item sequence in
      // A.
      case nkRep:
        if (isEmpty(n->B)) n->B = 0;
        [[fallthrough]];
      case nkBlock:
      case nkOptional:
      case nkOr:
        if (isEmpty(n->A)) n->A = 0;
        break;
      default:
        break;
    }
  }
  for (TGrammarNode* n : empty) m_nodes.Remove(n);
}

// Repeats while the current token may start a comment and a one-line or block comment was skipped,
// so several comments in a row are all passed.
void TGenericTokenParser::SkipComments(TStreamParser& p) {
  for (;;) {
    if (!m_comments.MayStartWith(p.TokenFirstByte())) return;
    const bool line = m_comments.SkipOneLiner(p, true) == 0;
    const bool block = m_comments.SkipBlockComment(p, true) == 0;
    if (!line && !block) return;
  }
}

namespace {

// The end of a sequence counts as a match, so an empty part never fails its caller.
bool Matched(int32_t r) { return r == 0 || r == TGenericTokenParser::kEndOfSequence; }

}  // namespace

// The elements of a sequence are matched in a loop up to the first rule reference,
// whose rest of the sequence is matched inside it: a rule is left only after the rest
// of the sequence it stands in. The answer is the last one that is not the end of a
// sequence.
int32_t TGenericTokenParser::MatchNode(TStreamParser& p, TGrammarNode* node, TGrammarNode*& failNode,
                                       int32_t context) {
  int32_t result = kEndOfSequence;
  for (; node; node = node->Next) {
    // Comments may stand before any element, so they are skipped at each step.
    if (m_comments.MayStartWith(p.TokenFirstByte())) SkipComments(p);
    if (node->Kind == nkRuleRef || node->Kind == nkRule) {
      const int32_t r = MatchRule(p, node, failNode, context);
      // If the rule and the rest after it were both empty, the earlier element's answer stands.
      return r != kEndOfSequence ? r : result;
    }
    const int32_t r = MatchElement(p, node, failNode, context);
    if (r != kEndOfSequence) result = r;
    if (!Matched(r)) return r;
  }
  return result;
}

// Matches the rule's body from C and then the rest of the calling sequence, between OnRuleEnter
// and OnRuleLeave unless IgnoreRuleEvents marked the key. The guard restores the depth count even
// when a hook or a deeper rule throws.
int32_t TGenericTokenParser::MatchRule(TStreamParser& p, TGrammarNode* node, TGrammarNode*& failNode,
                                       int32_t context) {
  // Hostile nesting stops here rather than on the end of the thread's stack.
  if (m_ruleDepth >= kMaxRuleDepth) throw ParseException(4103, p.TokenString(), p.SourcePos(), p.SourceLine());
  const TDepthGuard guard(m_ruleDepth);
  const std::string& ruleName = TokenTextOf(node->B);
  const bool quiet = node->B < m_quietRules.size() && m_quietRules[node->B];
  if (!quiet) OnRuleEnter(ruleName, node, context, p.SourcePos(), p.SourceLine());
  int32_t r = MatchNode(p, node->NodeC(), failNode, context);
  // An element with an empty sub-sequence answers the end of a sequence; the rest
  // of its own sequence is matched all the same.
  if (Matched(r)) {
    // A failure in the rest makes the whole rule answer that failure, which OnRuleLeave sees
    // through m_afterTaken.
    const int32_t n = MatchNode(p, node->Next, failNode, context);
    if (n != kEndOfSequence) r = n;
  }
  if (!quiet) {
    // A rule that matched is left behind its last token.
    m_afterTaken = Matched(r);
    OnRuleLeave(ruleName, node, context);
    m_afterTaken = false;
  }
  return r;
}

// Answers 0 or a hook's answer when the element matched, 1 when it did not, and kEndOfSequence for
// an empty sub-sequence; failNode receives the node that missed.
int32_t TGenericTokenParser::MatchElement(TStreamParser& p, TGrammarNode* node, TGrammarNode*& failNode,
                                          int32_t context) {
  const auto ok = Matched;
  int32_t r = 1;
  switch (node->Kind) {
    case nkLiteral: {
      const std::string* text = nullptr;
      // The first literal in list order that the current token starts with is taken, so with ":"
      // listed before ":=" a token ":=" gives ":". Only that literal's length is consumed from the
      // token.
      for (const TListNode* l = node->List(); l; l = l->Next) {
        const std::string& t = TokenTextOf(static_cast<uintptr_t>(static_cast<uint32_t>(l->Token)));
        if (p.TokenStartsWith(t)) {
          text = &t;
          break;
        }
      }
      if (!text) {
        failNode = node;
        return 1;
      }
      // Took records the position before the literal is consumed, and OnLiteral runs with
      // m_afterTaken set, so an error stored from the hook is placed at this literal.
      Took(p);
      p.ConsumeLiteral(static_cast<int32_t>(text->size()));
      m_afterTaken = true;
      r = OnLiteral(*text, node, context, p.SourcePos(), p.SourceLine());
      m_afterTaken = false;
      break;
    }
    case nkSep: {
      const std::string* text = nullptr;
      // A string token is a value, never a separator, whatever its text.
      if (p.Token() != tkString && p.Token() != tkWideString) {
        for (const TListNode* l = node->List(); l; l = l->Next) {
          const std::string& t = TokenTextOf(static_cast<uintptr_t>(static_cast<uint32_t>(l->Token)));
          if (p.TokenView() == t) {
            text = &t;
            break;
          }
        }
      }
      if (!text) {
        failNode = node;
        return 1;
      }
      // Unlike a literal, a separator is reported while it is still the current token, and the
      // whole token is consumed afterwards.
      r = OnLiteral(*text, node, context, p.SourcePos(), p.SourceLine());
      Took(p);
      p.NextToken();
      break;
    }
    case nkIdent:
      // Any symbol token is an identifier here, registered or not, and the hook's answer is the
      // result.
      if (p.Token() != tkSymbol) return 1;
      r = OnIdent(p.TokenString(), node, context);
      Took(p);
      p.NextToken();
      break;
    case nkEmpty:
      r = 0;
      break;
    case nkBlock:
      r = MatchNode(p, node->NodeA(), failNode, context);
      break;
    case nkRep:
      r = MatchRepeat(p, node, failNode, context);
      break;
    case nkOptional:
      r = MatchNode(p, node->NodeA(), failNode, context);
      // An optional part answers 0 whatever its content answered, unless that content was empty.
      if (r != kEndOfSequence) r = 0;
      break;
    case nkOr: {
      r = 1;
      // Alternatives are tried in order and the first match wins; when none matches, failNode is
      // the first alternative.
      for (TGrammarNode* alt = node->NodeA(); alt; alt = alt->Next) {
        r = MatchNode(p, alt->NodeA(), failNode, context);
        if (ok(r)) break;
      }
      if (!ok(r)) failNode = node->NodeA();
      break;
    }
    case nkValid:
      r = MatchValid(p, node, context);
      break;
    default:
      r = 1;  // an unresolved forward rule and anything unknown match nothing
      break;
  }
  return r;
}

// A repeated item and the literal that must follow it; 0 when that literal is next.
int32_t TGenericTokenParser::MatchRepeat(TStreamParser& p, TGrammarNode* node, TGrammarNode*& failNode,
                                         int32_t context) {
  for (;;) {
    const int64_t before = p.SourcePos();
    const uint8_t kind = p.Token();
    // The loop ends at the first answer other than 0, including the end of a sequence from an
    // empty item.
    if (MatchNode(p, node->NodeA(), failNode, context) != 0) break;
    // An item that took nothing would repeat for ever.
    if (p.SourcePos() == before && p.Token() == kind) break;
  }
  const TGrammarNode* term = node->NodeB();
  static const std::string kNoLiteral;
  const std::string& lit = term && (term->Kind == nkLiteral || term->Kind == nkSep) && term->List()
                               ? TokenTextOf(static_cast<uintptr_t>(static_cast<uint32_t>(term->List()->Token)))
                               : kNoLiteral;
  // A symbol token is compared by its text, and any other token by its kind byte against a
  // one-character literal, so the default ":" matches a token whose kind is ':'. The terminator is
  // not consumed.
  const bool hit = term && ((p.Token() == tkSymbol && p.TokenView() == lit) ||
                            (p.Token() != tkSymbol && lit.size() == 1 &&
                             static_cast<unsigned char>(lit[0]) == p.Token()));
  if (hit) return 0;
  failNode = node;
  return 1;
}

// The token that a validity check (node A picks which) accepts; 0 when it was taken.
int32_t TGenericTokenParser::MatchValid(TStreamParser& p, TGrammarNode* node, int32_t context) {
  const uint8_t t = p.Token();
  int32_t r = 1;
  switch (node->A) {
    case 1:
      // A name counts as an identifier only if it is not a registered token and CheckName in mode
      // 2 answers non-zero, after which OnValidIdent decides. A name for which CheckName answers 0
      // is refused.
      if (t == tkSymbol && !IsToken(p.TokenView())) {
        const std::string text = p.TokenString();
        if (CheckName(text, 2, context) != 0) r = OnValidIdent(text, context);
      }
      break;
    case 2:
      if (t == tkInteger || t == tkFloat) r = OnValidNumber(p.TokenString(), context);
      break;
    case 3:
      if (t == tkString) r = OnValidString(p.TokenString(), context);
      break;
    case 4:
      if (t == tkSymbol && !IsToken(p.TokenView())) r = CheckName(p.TokenString(), 1, context);
      break;
    default:
      break;
  }
  // Only an accepted token is consumed.
  if (r == 0) {
    Took(p);
    p.NextToken();
  }
  return r;
}

// Rules declared with an integer (A = 1) are the sections that ParseSection can start.
void TGenericTokenParser::BuildSectionList() {
  m_sections.clear();
  for (TGrammarNode* r : m_rules)
    if (r->A == 1) m_sections.push_back(r);
}

// A section's key, the integer it was declared with, is read as a token number, and the section is
// chosen when that token's text equals keyword.
TGrammarNode* TGenericTokenParser::FindSection(std::string_view keyword) const {
  for (TGrammarNode* r : m_sections) {
    std::string text;
    if (r->B <= static_cast<uintptr_t>(INT32_MAX) && GetTokenText(static_cast<int32_t>(r->B), text) == S_OK &&
        text == keyword)
      return r;
  }
  return nullptr;
}

// The Error fields give where parsing stands. The Fault fields point at the last token taken
// instead when a hook reported right after taking it or the input has ended, so a text that stops
// short reports its last token rather than its end.
void TGenericTokenParser::StoreError(TStreamParser& p, int32_t code) {
  ErrorCode = code;
  ErrorToken = p.TokenString();
  ErrorPos = p.SourcePos();
  ErrorLine = p.SourceLine();
  const bool atTaken = m_taken && (m_afterTaken || p.Token() == tkEnd);
  FaultPos = atTaken ? m_takenPos : ErrorPos;
  FaultLine = atTaken ? m_takenLine : ErrorLine;
}

// Matches one section: its keyword token, then its body, with a context that OnSectionBegin may
// set and that every hook receives. It answers 4102 at the end of the input, 4101 for an unknown
// keyword and 4103 for any other failure, including a hook answering non-zero. Every answer except
// 4102 is stored with its position, 0 included.
int32_t TGenericTokenParser::ParseSection(TStreamParser& p) {
  SkipComments(p);
  if (p.Token() == tkEnd) return 4102;
  int32_t r = 4103;  // a section starts with its keyword
  if (p.Token() == tkSymbol) {
    TGrammarNode* rule = FindSection(p.TokenView());
    if (!rule) {
      r = 4101;
    } else {
      const std::string keyword = p.TokenString();
      int32_t context = 0;
      if (OnSectionBegin(keyword, rule, context) != 0) {
        r = 4103;
      } else {
        Took(p);
        p.NextToken();
        TGrammarNode* fail = nullptr;
        const int32_t m = MatchNode(p, rule->NodeC(), fail, context);
        if (m != 0 && m != kEndOfSequence) {
          r = 4103;
        } else {
          m_afterTaken = true;
          r = OnSectionEnd(keyword, rule, context) != 0 ? 4103 : 0;
          m_afterTaken = false;
        }
      }
    }
  }
  StoreError(p, r);
  return r;
}

// Parses sections until one answers non-zero, so a source read to its end returns 4102, whose
// error text is empty. A ParseException keeps the code and position its thrower gave, and any
// other exception becomes 4103 at the current token.
int32_t TGenericTokenParser::ParseStream(TStream& stream) {
  std::unique_ptr<TStreamParser> p;
  int32_t r = 0;
  m_ruleDepth = 0;
  m_taken = m_afterTaken = false;
  try {
    p = std::make_unique<TStreamParser>(stream);
    BuildSectionList();
    do {
      r = ParseSection(*p);
    } while (r == 0);
  } catch (const ParseException& e) {
    ErrorCode = e.Code;
    ErrorToken = e.Token;
    ErrorPos = e.Pos;
    ErrorLine = e.Line;
    // The action placed it.
    FaultPos = e.Pos;
    FaultLine = e.Line;
    r = e.Code;
  } catch (const std::exception& e) {
    r = 4103;
    if (p) {
      StoreError(*p, r);
    } else {
      // The first token already failed.
      ErrorCode = r;
      ErrorToken.clear();
      ErrorPos = stream.Position();
      const auto* pe = dynamic_cast<const EParserError*>(&e);
      // The line comes from an EParserError when the stream parser raised one, and is 1 otherwise.
      ErrorLine = pe ? pe->Line : 1;
      FaultPos = ErrorPos;
      FaultLine = ErrorLine;
    }
  }
  // The section list lives for one parse only; BuildSectionList rebuilds it on the next call.
  ClearSectionList();
  return r;
}

// Elapsed is the wall time of the parse in seconds, measured with a steady clock.
int32_t TGenericTokenParser::ParseTimed(TStream& stream) {
  const auto start = std::chrono::steady_clock::now();
  const int32_t r = ParseStream(stream);
  Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// Answers false for codes without a text; 4102, the normal end of input, has an empty text.
bool TGenericTokenParser::ErrorText(int32_t code, std::string& text) {
  switch (code) {
    case 4097: text = "Token not registered!"; return true;
    case 4098: text = "Invalid param list (bo)!"; return true;
    case 4099: text = "Invalid param list (bc)!"; return true;
    case 4100: text = "Unexpected token!"; return true;
    case 4101: text = "Semantic element not found!"; return true;
    case 4102: text.clear(); return true;
    case 4103: text = "Unspecified syntax fault!"; return true;
    case 4104: text = "No VM connected!"; return true;
    case 4105: text = "More params than expected!"; return true;
    case 4106: text = "SE type not expected here!"; return true;
    case 4107: text = "Expected element not found!"; return true;
    case 4108: text = "Invalid IF statment!"; return true;
    case 4109: text = "Invalid FN statment!"; return true;
    case 4110: text = "Invalid while statment!"; return true;
    case 4111: text = "Invalid const statment!"; return true;
    case 4112: text = "Invalid uses statment!"; return true;
    case 4128: text = "IF jumploc not found!"; return true;
    case 4129: text = "WHILE jumploc not found!"; return true;
    case 4130: text = "Invalid CONST assignment!"; return true;
    case 4131: text = "EXIT jumploc not found!"; return true;
    default: return false;
  }
}
