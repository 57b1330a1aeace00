#include "uXulLayout.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "uKLTString.h"

namespace {

// Every byte 7 pixels wide, every line 13 high.
class TFixedMeasurer : public IXulTextMeasurer {
 public:
  TXulTextSize Measure(std::string_view utf8) const override { return {static_cast<int32_t>(7 * utf8.size()), 13}; }
};

struct TParsed {
  pugi::xml_document doc;
  std::unique_ptr<TXulItem> form;
};

std::unique_ptr<TParsed> Build(const std::string& markup) {
  auto p = std::make_unique<TParsed>();
  EXPECT_TRUE(p->doc.load_string(markup.c_str())) << markup.substr(0, 200);
  p->form = BuildXulLayout(p->doc.document_element(), TFixedMeasurer());
  return p;
}

std::map<std::string, const TXulItem*> ByName(TXulItem& form) {
  std::map<std::string, const TXulItem*> m;
  ForEachXulItem(form, [&](TXulItem& i) { m[i.Name] = &i; });
  return m;
}

struct TGeom {
  const char* name;
  int32_t left, top, width, height;
};

struct TPlacementCase {
  const char* what;
  const char* markup;
  std::vector<TGeom> expected;
};

class XulPlacement : public ::testing::TestWithParam<TPlacementCase> {};

TEST_P(XulPlacement, PlacesEveryControl) {
  const TPlacementCase& c = GetParam();
  auto p = Build(c.markup);
  ASSERT_TRUE(p->form);
  auto items = ByName(*p->form);
  for (const TGeom& g : c.expected) {
    SCOPED_TRACE(g.name);
    ASSERT_TRUE(items.count(g.name));
    const TXulItem& i = *items[g.name];
    EXPECT_EQ(i.Left, g.left);
    EXPECT_EQ(i.Top, g.top);
    EXPECT_EQ(i.Width, g.width);
    EXPECT_EQ(i.Height, g.height);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XulPlacement,
    ::testing::Values(
        // One column: 5 pixels between controls; the edit right of its label (4 spacing),
        // its label counted twice in the box's width.
        TPlacementCase{"column",
                       R"(<window id="w" title="T"><vbox id="v"><label id="l" label="Hi"/>
                          <checkbox id="c" label="Check" checked="true"/><button id="b" label="OK"/>
                          <edit id="e" label="Name" value="x"/></vbox></window>)",
                       {{"l", 10, 10, 34, 13},
                        {"c", 10, 28, 55, 17},
                        {"b", 10, 50, 75, 25},
                        {"e", 42, 80, 121, 21},
                        {"v", 0, 0, 200, 106},
                        {"w", 0, 0, 205, 111}}},
        // A row; a caption wider than the default width gets its text width + 20.
        TPlacementCase{"row",
                       R"(<window><hbox id="h"><button id="a"/><button id="b" label="A much longer caption"/>
                          </hbox></window>)",
                       {{"a", 10, 10, 75, 25}, {"b", 90, 10, 167, 25}, {"h", 0, 0, 262, 40}}},
        // A box in a column: the counter grows by the box's size when its subtree is done.
        TPlacementCase{"box in column",
                       R"(<window><vbox id="v"><button id="b1"/><button id="b2"/><hbox id="h"><button id="b3"/>
                          </hbox><button id="b4"/></vbox></window>)",
                       {{"b1", 10, 10, 75, 25},
                        {"b2", 10, 40, 75, 25},
                        {"h", 0, 70, 90, 40},
                        {"b3", 10, 10, 75, 25},
                        {"b4", 10, 110, 75, 25},
                        {"v", 0, 0, 95, 140}}},
        // A column below another control in a column: its own controls start at 10 and
        // follow each other without a gap left by the box's offset.
        TPlacementCase{"column in column",
                       R"(<window><vbox><button id="a"/><vbox id="in"><button id="b"/><button id="c"/></vbox>
                          <button id="d"/></vbox></window>)",
                       {{"in", 0, 40, 90, 70}, {"b", 10, 10, 75, 25}, {"c", 10, 40, 75, 25}, {"d", 10, 110, 75, 25}}},
        // Rows side by side: a box in a row takes the counter as its left edge.
        TPlacementCase{"row in row",
                       R"(<window><hbox><button id="a"/><hbox id="in"><button id="b"/><button id="c"/></hbox>
                          <button id="d"/></hbox></window>)",
                       {{"in", 90, 0, 170, 40}, {"b", 10, 10, 75, 25}, {"c", 90, 10, 75, 25}, {"d", 260, 10, 75, 25}}},
        // Edits in a row: label offset counted on both sides of the counter.
        TPlacementCase{"edits in row",
                       R"(<window><hbox id="h"><edit id="e1" label="ab"/><edit id="e2" label="abcd"/></hbox></window>)",
                       {{"e1", 28, 10, 121, 21}, {"e2", 204, 10, 121, 21}}},
        // Straight in the window a control keeps (0, 0); the window grows around it.
        TPlacementCase{"in the window",
                       R"(<window id="w"><label id="l" label="abc"/></window>)",
                       {{"l", 0, 0, 41, 13}, {"w", 0, 0, 46, 18}}},
        // Controls under an element that builds none, or under a button, go to the
        // nearest container; a window inside the window builds nothing.
        TPlacementCase{"nearest container",
                       R"(<window><vbox id="v"><group><button id="a"/></group><button id="b"><button id="c"/></button>
                          <window id="w2"><label id="l" label="x"/></window><Button id="B"/></vbox></window>)",
                       {{"a", 10, 10, 75, 25}, {"b", 10, 40, 75, 25}, {"c", 10, 70, 75, 25}, {"l", 10, 100, 27, 13}}}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(XulLayout, ReadsTextsStateAndFunctionNames) {
  auto p = Build(R"(<window id="w" title="Robot &amp; me"><vbox>
      <checkbox id="c1" checked="TRUE" onclick="OnC"/><checkbox id="c2" checked="0"/><checkbox id="c3" checked=" 2 "/>
      <edit id="e" label="L" value="v" onchange="Changed" onclick="ignored"/>
      <button id="b" label="Go" onclick="Go" onchange="ignored"/><label id="l"/></vbox></window>)");
  ASSERT_TRUE(p->form);
  auto items = ByName(*p->form);
  EXPECT_EQ(items["w"]->Caption, "Robot & me");
  EXPECT_TRUE(items["c1"]->Checked);
  EXPECT_FALSE(items["c2"]->Checked);
  EXPECT_TRUE(items["c3"]->Checked);
  EXPECT_EQ(items["c1"]->OnClick, "OnC");
  EXPECT_EQ(items["c2"]->Caption, "");
  EXPECT_EQ(items["e"]->Caption, "L");
  EXPECT_EQ(items["e"]->Value, "v");
  EXPECT_EQ(items["e"]->OnChange, "Changed");
  EXPECT_EQ(items["e"]->OnClick, "");
  EXPECT_EQ(items["b"]->OnClick, "Go");
  EXPECT_EQ(items["b"]->OnChange, "");
  EXPECT_EQ(items["l"]->Width, 20);  // an empty label is still 20 wide
  // Items are linked to their elements.
  EXPECT_STREQ(items["b"]->Node.attribute("id").value(), "b");
}

TEST(XulLayout, NoFormWithoutAWindowRoot) {
  for (const char* markup : {"<vbox><button id='a'/></vbox>", "<Window/>", "<root><window/></root>"}) {
    SCOPED_TRACE(markup);
    EXPECT_FALSE(Build(markup)->form);
  }
  EXPECT_FALSE(BuildXulLayout(pugi::xml_node(), TFixedMeasurer()));
}

struct TErrorCase {
  const char* markup;
  const char* message;  // empty: builds
};

class XulLayoutErrors : public ::testing::TestWithParam<TErrorCase> {};

TEST_P(XulLayoutErrors, NamesAndBooleans) {
  const TErrorCase& c = GetParam();
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(c.markup));
  if (!*c.message) {
    EXPECT_TRUE(BuildXulLayout(doc.document_element(), TFixedMeasurer()));
    return;
  }
  try {
    BuildXulLayout(doc.document_element(), TFixedMeasurer());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), std::string(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XulLayoutErrors,
    ::testing::Values(TErrorCase{"<window><button id='1st'/></window>", "''1st'' is not a valid component name"},
                      TErrorCase{"<window id='a b'/>", "''a b'' is not a valid component name"},
                      TErrorCase{"<window><button id='a'/><label id='A'/></window>", "A component named A already exists"},
                      TErrorCase{"<window><vbox id='x'><button id='a'/></vbox><vbox id='y'><button id='a'/></vbox></window>", ""},
                      TErrorCase{"<window><button id=''/><button id=''/><button id='_ok9'/></window>", ""},
                      // Under an element that builds nothing the owner is the container above.
                      TErrorCase{"<window><button id='a'/><g><button id='a'/></g></window>", "A component named a already exists"},
                      TErrorCase{"<window><checkbox checked='yes'/></window>", "'yes' is not a valid boolean value"},
                      TErrorCase{"<window><checkbox checked=''/></window>", "'' is not a valid boolean value"}));

std::string Repeat(const std::string& s, int n) {
  std::string r;
  r.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(XulLayout, HostileMarkupEndsCleanly) {
  {  // 100,000 controls side by side
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(("<window><vbox>" + Repeat("<button/>", 100000) + "</vbox></window>").c_str()));
    EXPECT_THROW(BuildXulLayout(doc.document_element(), TFixedMeasurer()), EXulMarkupError);
  }
  {  // boxes nested 100,000 deep
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(("<window>" + Repeat("<vbox>", 100000) + Repeat("</vbox>", 100000) + "</window>").c_str()));
    EXPECT_THROW(BuildXulLayout(doc.document_element(), TFixedMeasurer()), EXulMarkupError);
  }
  {  // what builds nothing may be as long and deep as it likes
    pugi::xml_document doc;
    const std::string markup = "<window>" + Repeat("<!--c--><x/>text", 100000) + Repeat("<g>", 100000) +
                               "<button id='deep'/>" + Repeat("</g>", 100000) + "</window>";
    ASSERT_TRUE(doc.load_string(markup.c_str()));
    auto form = BuildXulLayout(doc.document_element(), TFixedMeasurer());
    ASSERT_TRUE(form);
    ASSERT_EQ(form->Children.size(), 1u);
    EXPECT_EQ(form->Children[0]->Name, "deep");
  }
  {  // the limits themselves still build
    pugi::xml_document doc;
    std::string markup = "<window>" + Repeat("<vbox>", kXulMaxDepth) + Repeat("</vbox>", kXulMaxDepth) +
                         Repeat("<label/>", kXulMaxControls - kXulMaxDepth) + "</window>";
    ASSERT_TRUE(doc.load_string(markup.c_str()));
    EXPECT_TRUE(BuildXulLayout(doc.document_element(), TFixedMeasurer()));
  }
}

// A text as wide as a measurer can say: sums stop at the largest coordinate.
TEST(XulLayout, HugeTextsStopAtTheLargestCoordinate) {
  class THuge : public IXulTextMeasurer {
   public:
    TXulTextSize Measure(std::string_view) const override { return {INT32_MAX, INT32_MAX}; }
  };
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(("<window><hbox>" + Repeat("<edit label='x'/><label/><button/>", 3) +
                               "</hbox><vbox>" + Repeat("<edit/><checkbox/>", 3) + "</vbox></window>")
                                  .c_str()));
  auto form = BuildXulLayout(doc.document_element(), THuge());
  ASSERT_TRUE(form);
  EXPECT_EQ(form->Width, kXulMaxCoord);
  EXPECT_EQ(form->Height, kXulMaxCoord);
  ForEachXulItem(*form, [](TXulItem& i) {
    for (int32_t v : {i.Left, i.Top, i.Width, i.Height, i.NextPos, i.LabelWidth, i.Extent().Width}) {
      EXPECT_GE(v, 0);
      EXPECT_LE(v, kXulMaxCoord);
    }
  });
}

}  // namespace
