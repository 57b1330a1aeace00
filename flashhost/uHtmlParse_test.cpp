/*
 * Checks the tree shape ParseHtml builds, the normalising of tag attributes, and the splitting of
 * attribute text into tokens. Names flattens a sibling list so it can be compared.
 */
#include "uHtmlParse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Names of a node list: text as 'text', tags by name.
std::vector<std::string> Names(const THtmlNode* n) {
  std::vector<std::string> out;
  for (; n; n = n->Next) out.push_back(n->Kind == hnText ? "'" + n->Text + "'" : n->Tag.Name);
  return out;
}

TEST(ParseHtml, ClosingTagIsTheLastChildOfItsElement) {
  THtmlTree tree = ParseHtml("<b>x<i>y</i>z</b>tail");
  const THtmlNode* b = tree.Root();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Tag.Name, "b");
  EXPECT_EQ(b->Next, nullptr);  // nothing after the first top-level element
  EXPECT_EQ(Names(b->Child), (std::vector<std::string>{"'x'", "i", "'z'", "/b"}));
  const THtmlNode* i = b->Child->Next;
  EXPECT_EQ(Names(i->Child), (std::vector<std::string>{"'y'", "/i"}));
  EXPECT_EQ(i->Next->Prev, i);
}

TEST(ParseHtml, TagNameAndNormalisedAttributes) {
  // The CR is dropped, the LF removes the blanks after it, and &quot; is decoded. As a result "pt"
  // and "color" meet with no blank between them.
  THtmlTree tree = ParseHtml("<font   size=10&quot;pt\r\n  color=x>");
  ASSERT_TRUE(tree.Root());
  EXPECT_EQ(tree.Root()->Tag.Name, "font");
  EXPECT_EQ(tree.Root()->Tag.Attributes, "size=10\"ptcolor=x");
}

TEST(ParseHtml, NothingFromAnEmptyTextOrALoneLt) {
  EXPECT_EQ(ParseHtml("").Root(), nullptr);
  EXPECT_EQ(ParseHtml("<").Root(), nullptr);
}

// Quotes are removed before splitting, so a blank inside quotes still ends a token.
TEST(ParseTagAttributes, Tokens) {
  struct {
    const char* attrs;
    std::vector<std::string> tokens;
  } cases[] = {
      {"size=10pt color=#800000", {"size=10pt", "color=#800000"}},
      {"size = 10  color= 'x'", {"size=10", "color=x"}},
      {"name=\"MS Sans Serif\"", {"name=MS", "Sans", "Serif"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTagAttributes(c.attrs), c.tokens) << c.attrs;
}

}  // namespace
