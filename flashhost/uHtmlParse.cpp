/*
 * Tokenizes description HTML into a THtmlTree without recursion. ScanNode cuts the next text run
 * or tag starting at a position it advances, and ParseHtml links the nodes under a stack of open
 * elements until the first top-level node is complete. Text and attribute text pass through
 * NormalizeHtmlText, which drops control characters and decodes six entities in a fixed order.
 * ParseTagAttributes then splits attribute text into name=value tokens.
 */
#include "uHtmlParse.h"

#include "uKLTString.h"

namespace {

// Only these four count as blanks inside a tag. Other control characters become part of the tag
// name.
bool IsTagBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One node from p on, or null at the end of the text.
THtmlNode* ScanNode(THtmlTree& tree, std::string_view s, size_t& p) {
  const size_t n = s.size();
  const size_t start = p;
  while (p < n && s[p] != '<') ++p;
  // A text run ends at the next "<" or at the end of the text, and p is left on that "<". A "<" as
  // the very last character yields no node, so "<b>x<" ends after x.
  if (p > start) {
    THtmlNode* node = tree.NewHtmlNode(hnText);
    node->Text.assign(s.substr(start, p - start));
    NormalizeHtmlText(node->Text);
    return node;
  }
  if (p >= n) return nullptr;
  ++p;  // "<"
  if (p >= n) return nullptr;
  // The name ends at a blank, a ">" or a further "<". "<>" therefore gives a tag with an empty
  // name.
  const size_t nameStart = p;
  while (p < n && !IsTagBlank(s[p]) && s[p] != '<' && s[p] != '>') ++p;
  THtmlNode* node = tree.NewHtmlNode(hnTag);
  node->Tag.Name.assign(s.substr(nameStart, p - nameStart));
  if (p < n && IsTagBlank(s[p])) {
    while (p < n && IsTagBlank(s[p])) ++p;
    const size_t attrStart = p;
    while (p < n && s[p] != '<' && s[p] != '>') ++p;
    node->Tag.Attributes.assign(s.substr(attrStart, p - attrStart));
    NormalizeHtmlText(node->Tag.Attributes);
  }
  // A "<" is not consumed, so it starts the next node. A tag cut off by the end of the text is
  // still returned.
  if (p < n && s[p] == '>') ++p;
  return node;
}

bool IsOpeningTag(const THtmlNode* node) {
  return node->Kind == hnTag && !node->Tag.Name.empty() && node->Tag.Name[0] != '/';
}

// The comparison is case-sensitive. "</B>" does not close "<b>"; it stays an ordinary child of it.
bool ClosesParent(const THtmlNode* node, const THtmlNode* parent) {
  const std::string& name = node->Tag.Name;
  return node->Kind == hnTag && parent && name.size() == parent->Tag.Name.size() + 1 &&
         name[0] == '/' && name.compare(1, std::string::npos, parent->Tag.Name) == 0;
}

}  // namespace

THtmlNode* THtmlTree::NewHtmlNode(THtmlNodeKind kind) {
  m_nodes.push_back(std::make_unique<THtmlNode>());
  m_nodes.back()->Kind = kind;
  return m_nodes.back().get();
}

THtmlTree ParseHtml(std::string_view Html) {
  THtmlTree tree;
  size_t p = 0;
  // The open elements, innermost last. An element's children run up to its own
  // closing tag or to the end of the text; the closing tag stays its last child.
  std::vector<THtmlNode*> open;
  std::vector<THtmlNode*> lastChild;  // parallel to open: appending stays O(1)
  // Each node is appended as the last child of the innermost open element. The first node, found
  // while nothing is open, becomes the root.
  while (THtmlNode* node = ScanNode(tree, Html, p)) {
    THtmlNode* parent = open.empty() ? nullptr : open.back();
    if (!parent) {
      tree.SetRoot(node);
    } else if (!lastChild.back()) {
      parent->Child = node;
      lastChild.back() = node;
    } else {
      lastChild.back()->Next = node;
      node->Prev = lastChild.back();
      lastChild.back() = node;
    }
    // An empty name or one starting with "/" never opens an element. A text node or an unmatched
    // closing tag stays a leaf.
    if (IsOpeningTag(node)) {
      open.push_back(node);
      lastChild.push_back(nullptr);
      continue;
    }
    if (ClosesParent(node, parent)) {
      open.pop_back();
      lastChild.pop_back();
      parent = open.empty() ? nullptr : open.back();
    }
    // Only the first top-level node is made.
    if (!parent || p >= Html.size()) break;
  }
  return tree;
}

void NormalizeHtmlText(std::string& S) {
  std::string out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(S[i]);
    // Bytes 1 to 31 are dropped, while 0 and bytes from 127 up are kept here. After a CR or LF,
    // the blanks that follow are skipped as well, so "\r\n  x" gives "x".
    if (c >= 1 && c <= 31) {
      if ((c == '\r' || c == '\n') && i + 1 < S.size() && S[i + 1] == ' ') {
        while (i + 1 < S.size() && S[i + 1] == ' ') ++i;
      }
      continue;
    }
    out.push_back(S[i]);
  }
  S = std::move(out);
  // "&quot;" and "&nbsp;" are decoded before "&amp;", so "&amp;quot;" stays "&quot;". "&gt;" and
  // "&lt;" are decoded after it, so "&amp;lt;" becomes "<".
  ReplaceAll("&quot;", "\"", S);
  ReplaceAll("&nbsp;", " ", S);
  // Before "&amp;", so that an escaped "&amp;euro;" stays the text "&euro;".
  ReplaceAll("&euro;", "\xE2\x82\xAC", S);
  ReplaceAll("&amp;", "&", S);
  ReplaceAll("&gt;", ">", S);
  ReplaceAll("&lt;", "<", S);
}

bool BlankBeforeEquals(std::string_view S, size_t Pos) {
  while (Pos < S.size() && S[Pos] == ' ') ++Pos;
  return Pos < S.size() && S[Pos] == '=';
}

std::vector<std::string> ParseTagAttributes(std::string_view Attrs) {
  std::vector<std::string> list;
  std::string token;
  for (size_t i = 0; i < Attrs.size(); ++i) {
    const char c = Attrs[i];
    if (c == '"' || c == '\'') continue;
    if (c == ' ') {
      // A blank is skipped when further blanks lead to "=" or the token already ends in "=", so
      // "size = 10" gives "size=10". Any other blank ends the token, which is why a quoted "MS
      // Sans Serif" splits into three.
      if (BlankBeforeEquals(Attrs, i) || (!token.empty() && token.back() == '=')) continue;
      if (!token.empty()) list.push_back(std::move(token));
      token.clear();
      continue;
    }
    token.push_back(c);
  }
  if (!token.empty()) list.push_back(std::move(token));
  return list;
}
