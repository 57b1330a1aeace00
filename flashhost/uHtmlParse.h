// A tiny HTML tokenizer for driver descriptions: it turns the text into a tree of text
// and tag nodes. It knows nothing about the meaning of tags; uHtml2RTF does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct THtmlTag {
  std::string Name;        // as written; a closing tag keeps its leading "/"
  std::string Attributes;  // the normalised text between the name and ">"
};

enum THtmlNodeKind : uint8_t { hnText = 0, hnTag = 1 };

struct THtmlNode {
  THtmlNodeKind Kind = hnText;
  std::string Text;  // text nodes
  THtmlTag Tag;      // tag nodes
  THtmlNode* Child = nullptr;
  THtmlNode* Prev = nullptr;
  THtmlNode* Next = nullptr;
};

// Owns every node of one parse. Nodes are kept flat so that neither building nor
// freeing a deeply nested or very long text recurses.
class THtmlTree {
 public:
  THtmlNode* Root() const { return m_root; }
  THtmlNode* NewHtmlNode(THtmlNodeKind kind);
  void SetRoot(THtmlNode* n) { m_root = n; }

 private:
  std::vector<std::unique_ptr<THtmlNode>> m_nodes;
  THtmlNode* m_root = nullptr;
};

// Parses from the start of Html. Only the first top-level node is made, with its
// subtree: text after the first top-level element (or after leading text) is ignored.
THtmlTree ParseHtml(std::string_view Html);

// Removes control characters (a line break swallows the blanks that follow it) and
// replaces the six known entities.
void NormalizeHtmlText(std::string& S);

// Splits the attribute text of a tag into tokens such as "size=10pt"; blanks and quote
// characters are dropped, blanks around "=" are skipped.
std::vector<std::string> ParseTagAttributes(std::string_view Attrs);

// True when blanks from Pos lead to an equals sign.
bool BlankBeforeEquals(std::string_view S, size_t Pos);
