/*
 * Tests for building forms from XUL-style markup. Each test parses markup with pugixml and passes
 * the root element to BuildXulForm, which fills a raw TXulForm pointer that the test then owns.
 * Controls are then looked up by id through FindComponentByName, so one helper serves layout
 * checks, event checks and property access by name. The tests cover the control tree and its pixel
 * layout, the click and change callbacks, a table of property reads and writes, the lookup order,
 * and the limits that reject oversized or too deeply nested markup.
 */
#include "uXulUIProcessor.h"

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>


namespace {

// One vbox holding each kind of control. The escaped entities turn into literal tags, so tests can
// check that text is never rendered as rich text. The title keeps a [*] marker. The last button
// has no onclick and a caption longer than the default button width.
const char* kColumn = R"(<window id="w" title="Robot &lt;b&gt; [*]">
  <vbox id="v" label="Box">
    <label id="l" label="&lt;b&gt;Hi&lt;/b&gt;" onclick="LabelClicked"/>
    <checkbox id="c" label="Check" checked="true" onclick="Toggled"/>
    <button id="b" label="OK" onclick="Pressed"/>
    <edit id="e" label="Name" value="x" onchange="Typed"/>
    <button id="silent" label="A caption far wider than any button's default width"/>
  </vbox></window>)";

// Keeps the parsed markup and the built form together. Members are destroyed in reverse order of
// declaration, so the form is destroyed before the document.
struct TForm {
  pugi::xml_document doc;
  std::unique_ptr<TXulForm> form;
  template <class T>
  T* Get(const char* name) {
    // dynamic_cast yields null both for an unknown name and for a control of another type, so
    // callers must check the pointer before using it.
    return dynamic_cast<T*>(FindComponentByName(form.get(), name));
  }
};

// A parse failure is recorded as a non-fatal expectation only. The form pointer can stay null,
// which is why every caller asserts on f->form.
std::unique_ptr<TForm> Build(const char* markup) {
  auto f = std::make_unique<TForm>();
  EXPECT_TRUE(f->doc.load_string(markup));
  TXulForm* form = nullptr;
  BuildXulForm(f->doc.document_element(), form);
  f->form.reset(form);
  return f;
}

TEST(XulForm, BuildsTheControlsOfTheMarkup) {
  auto f = Build(kColumn);
  ASSERT_TRUE(f->form);
  TXulForm& form = *f->form;
  EXPECT_EQ(form.objectName(), "w");
  EXPECT_EQ(form.Title(), "Robot <b> [*]");
  // The form is built to stay on top, but it stays hidden until show() is called.
  EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(form.isVisible());

  auto* v = f->Get<TVBox>("v");
  auto* l = f->Get<TXulLabel>("l");
  auto* c = f->Get<TXulCheckBox>("c");
  auto* b = f->Get<TXulButton>("b");
  auto* e = f->Get<TXulEdit>("e");
  auto* wide = f->Get<TXulButton>("silent");
  ASSERT_TRUE(v && l && c && b && e && wide);
  EXPECT_EQ(v->Caption(), "Box");
  EXPECT_EQ(v->parentWidget(), form.Content());
  EXPECT_EQ(l->parentWidget(), v);
  EXPECT_EQ(l->text(), "<b>Hi</b>");
  // The label holds the decoded tags as plain text rather than bold markup.
  EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_EQ(c->text(), "Check");
  EXPECT_TRUE(c->isChecked());
  EXPECT_EQ(b->text(), "OK");
  EXPECT_EQ(e->Edit()->text(), "x");
  EXPECT_EQ(e->BoundLabel()->text(), "Name");
  EXPECT_EQ(e->BoundLabel()->textFormat(), Qt::PlainText);

  // One column at left 10, 5 pixels apart; the edit right of its label.
  const QFontMetrics fm(form.font());
  const int labelW = fm.horizontalAdvance("Name");
  // A label is its text advance plus 20 pixels wide and one font line high. For example, an
  // advance of 40 gives a label 60 wide at position (10,10).
  EXPECT_EQ(l->geometry(), QRect(10, 10, fm.horizontalAdvance("<b>Hi</b>") + 20, fm.height()));
  EXPECT_EQ(c->geometry().topLeft(), QPoint(10, 10 + fm.height() + 5));
  // A button that has a short caption keeps the default size of 75 by 25, placed 5 pixels below
  // the checkbox.
  EXPECT_EQ(b->geometry(), QRect(10, c->geometry().bottom() + 1 + 5, 75, 25));
  // The edit field is 121 by 21 and starts 4 pixels right of a label that is labelW wide. With
  // labelW 30, its left edge is 10+30+4=44.
  EXPECT_EQ(e->EditGeometry(), QRect(10 + labelW + 4, b->geometry().bottom() + 1 + 5, 121, 21));
  // The bound label's geometry is relative to the TXulEdit, so the edit's own left edge is added
  // to bring it into form coordinates.
  EXPECT_EQ(e->BoundLabel()->geometry().right() + 1 + 4 + e->geometry().left(), e->EditGeometry().left());
  // A caption wider than 75 pixels widens the button to the text advance plus 20.
  EXPECT_EQ(wide->width(), fm.horizontalAdvance("A caption far wider than any button's default width") + 20);
  EXPECT_EQ(wide->y(), e->EditGeometry().bottom() + 1 + 5);
  // The box ends 5 pixels below its lowest control, the form 5 beyond the box.
  EXPECT_EQ(v->height(), wide->geometry().bottom() + 1 + 5);
  // The form's size is the box size plus a 5-pixel margin on the right and at the bottom.
  EXPECT_EQ(form.size(), QSize(v->width() + 5, v->height() + 5));

  // Each element carries its control.
  EXPECT_EQ(f->doc.child("window").child("vbox").child("button").attribute("INTERN_COMPONENT").as_ullong(),
            reinterpret_cast<uintptr_t>(b));
}

TEST(XulForm, MarkupLinkAttributeIsReplaced) {
  // An INTERN_COMPONENT value written in the markup is overwritten by the address of the control
  // actually built.
  auto f = Build(R"(<window><button id="b" INTERN_COMPONENT="12345"/></window>)");
  ASSERT_TRUE(f->form);
  EXPECT_EQ(f->doc.child("window").child("button").attribute("INTERN_COMPONENT").as_ullong(),
            reinterpret_cast<uintptr_t>(f->Get<QWidget>("b")));
}

// Records each callback as a pair of the sender and the function name taken from the markup.
struct TEventLog {
  std::vector<std::pair<QWidget*, std::string>> clicks, changes;
};

void Hook(TXulForm& form, TEventLog& log) {
  // The lambdas hold the log by reference. The test clears both slots before the log goes out of
  // scope.
  form.OnItemClick = [&log](QWidget* s, const std::string& fn) { log.clicks.emplace_back(s, fn); };
  form.OnItemChange = [&log](QWidget* s, const std::string& fn) { log.changes.emplace_back(s, fn); };
}

TEST(XulForm, EventsReportTheControlAndItsFunction) {
  auto f = Build(kColumn);
  ASSERT_TRUE(f->form);
  f->form->show();
  TEventLog log;
  Hook(*f->form, log);
  auto* l = f->Get<TXulLabel>("l");
  auto* c = f->Get<TXulCheckBox>("c");
  auto* b = f->Get<TXulButton>("b");
  auto* e = f->Get<TXulEdit>("e");
  auto* silent = f->Get<TXulButton>("silent");

  QTest::mouseClick(l, Qt::LeftButton);
  QTest::mouseClick(c, Qt::LeftButton);
  QTest::mouseClick(b, Qt::LeftButton);
  // A control with no onclick still reports its clicks, with an empty function name.
  silent->click();
  ASSERT_EQ(log.clicks.size(), 4u);
  EXPECT_EQ(log.clicks[0], std::make_pair(static_cast<QWidget*>(l), std::string("LabelClicked")));
  EXPECT_EQ(log.clicks[1], std::make_pair(static_cast<QWidget*>(c), std::string("Toggled")));
  EXPECT_EQ(log.clicks[2], std::make_pair(static_cast<QWidget*>(b), std::string("Pressed")));
  EXPECT_EQ(log.clicks[3], std::make_pair(static_cast<QWidget*>(silent), std::string()));
  // Clicking toggled the checkbox from the checked state in the markup to unchecked.
  EXPECT_FALSE(c->isChecked());
  EXPECT_EQ(XulItemValue(c), Variant(false));
  EXPECT_TRUE(XulItemValue(b).IsEmpty());
  EXPECT_EQ(XulComponentName(b), "b");

  QTest::keyClicks(e->Edit(), "yz");
  // Each typed character fires one change event. Typing "yz" therefore gives two events and
  // appends to "x", making "xyz".
  ASSERT_EQ(log.changes.size(), 2u);
  EXPECT_EQ(log.changes[1], std::make_pair(static_cast<QWidget*>(e), std::string("Typed")));
  EXPECT_EQ(XulItemValue(e), Variant(u"xyz"));

  // A text the script sets is no user's change; empty slots call nothing.
  EXPECT_EQ(SetComponentProperty(f->form.get(), "e", "Text", Variant("new")), 0);
  EXPECT_EQ(log.changes.size(), 2u);
  // With both slots null, clicks and keystrokes are dropped without calling anything.
  f->form->OnItemClick = nullptr;
  f->form->OnItemChange = nullptr;
  b->click();
  QTest::keyClicks(e->Edit(), "q");
  EXPECT_EQ(log.clicks.size(), 4u);
  EXPECT_EQ(log.changes.size(), 2u);
}

// The [*] markers reach the native window title unchanged, including the adjacent pair, rather
// than being treated as a modified-state placeholder.
TEST(XulForm, TitleShowsAsWritten) {
  auto f = Build(R"(<window title="a [*] b [*][*]"/>)");
  ASSERT_TRUE(f->form);
  f->form->show();
  ASSERT_TRUE(f->form->windowHandle());
  EXPECT_EQ(f->form->windowHandle()->title(), "a [*] b [*][*]");
}

// close() succeeds, runs OnClose exactly once and hides the form.
TEST(XulForm, CloseRunsTheCloseEvent) {
  auto f = Build(kColumn);
  ASSERT_TRUE(f->form);
  int closed = 0;
  f->form->OnClose = [&] { ++closed; };
  f->form->show();
  EXPECT_TRUE(f->form->close());
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(f->form->isVisible());
}

// One row of the property table. An Empty set value means the row only reads. An Empty expected
// value means the read must fail with E_INVALIDARG.
struct TPropCase {
  const char* name;
  const char* prop;
  Variant set;        // Empty: read only
  HRESULT setResult;
  Variant expected;   // what reading gives afterwards (Empty: E_INVALIDARG)
};

TEST(XulForm, PropertyTable) {
  auto f = Build(kColumn);
  ASSERT_TRUE(f->form);
  const Variant none;
  // Property names match regardless of case, while component names must match exactly. Coordinates
  // read back as int32 values, and other properties read back as strings. Name is read only, an
  // edit has Text but no Caption, and a button has neither Text nor Checked. A negative height, a
  // non-numeric height or a height beyond 32 bits is rejected and leaves 25 in place.
  const TPropCase cases[] = {
      {"b", "Caption", none, 0, Variant(u"OK")},
      {"b", "caption", Variant("Go"), 0, Variant(u"Go")},
      {"w", "Caption", none, 0, Variant(u"Robot <b> [*]")},
      {"w", "Caption", Variant(u"New [*][*] title"), 0, Variant(u"New [*][*] title")},
      {"v", "CAPTION", Variant(12), 0, Variant(u"12")},
      {"l", "Caption", Variant("<i>plain</i>"), 0, Variant(u"<i>plain</i>")},
      {"c", "Checked", none, 0, Variant(u"True")},
      {"c", "Checked", Variant("false"), 0, Variant(u"False")},
      {"c", "Checked", Variant(1), 0, Variant(u"True")},
      {"c", "Checked", Variant("perhaps"), E_INVALIDARG, Variant(u"True")},
      {"e", "Text", none, 0, Variant(u"x")},
      {"e", "Text", Variant(3.5), 0, Variant(u"3.5")},
      {"e", "Caption", Variant("x"), E_INVALIDARG, none},
      {"b", "Text", Variant("x"), E_INVALIDARG, none},
      {"b", "Checked", Variant(true), E_INVALIDARG, none},
      {"b", "Enabled", Variant(false), 0, Variant(u"False")},
      {"b", "Visible", Variant("False"), 0, Variant(u"False")},
      {"v", "Visible", none, 0, Variant(u"True")},
      {"b", "Left", Variant(33), 0, Variant(int32_t(33))},
      {"b", "Top", Variant("44"), 0, Variant(int32_t(44))},
      {"b", "Width", Variant(int64_t(99)), 0, Variant(int32_t(99))},
      {"b", "Height", Variant(-1), E_INVALIDARG, Variant(int32_t(25))},
      {"b", "Height", Variant("tall"), E_INVALIDARG, Variant(int32_t(25))},
      {"b", "Height", Variant(int64_t(1) << 40), E_INVALIDARG, Variant(int32_t(25))},
      {"e", "Width", Variant(200), 0, Variant(int32_t(200))},
      {"b", "Name", Variant("other"), E_INVALIDARG, Variant(u"b")},
      {"b", "Color", Variant(1), E_INVALIDARG, none},
      {"nobody", "Caption", Variant("x"), E_INVALIDARG, none},
      {"B", "Caption", Variant("x"), E_INVALIDARG, none},  // names are exact
  };
  // All rows act on one form in order, so each row sees the effects of the rows before it. For
  // example, the Checked rows read True, then set "false" to get False, then set 1 to get True,
  // and finally "perhaps" fails and leaves True.
  for (const TPropCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "." + c.prop);
    if (!c.set.IsEmpty()) {
      EXPECT_EQ(SetComponentProperty(f->form.get(), c.name, c.prop, c.set), c.setResult);
    }
    // The value is preset so that a read reporting success without writing anything fails the
    // comparison.
    Variant v(u"untouched");
    const HRESULT got = GetComponentProperty(f->form.get(), c.name, c.prop, v);
    if (c.expected.IsEmpty()) {
      EXPECT_EQ(got, E_INVALIDARG);
    } else {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(v, c.expected) << v.AsString();
    }
  }
  // An edit moves with its label.
  auto* e = f->Get<TXulEdit>("e");
  // The gap between the label and the edit field is measured in form coordinates before the edit
  // is moved.
  const int labelGap = e->EditGeometry().left() - e->BoundLabel()->mapTo(f->form.get(), QPoint(0, 0)).x();
  // Moving an edit to Left 300 moves its field there and carries the label along at the same gap.
  // The width of 200 set by an earlier row is kept.
  EXPECT_EQ(SetComponentProperty(f->form.get(), "e", "Left", Variant(300)), 0);
  EXPECT_EQ(e->EditGeometry().left(), 300);
  EXPECT_EQ(e->EditGeometry().left() - e->BoundLabel()->mapTo(f->form.get(), QPoint(0, 0)).x(), labelGap);
  EXPECT_EQ(e->EditGeometry().width(), 200);
  // No form: nothing found, nothing raised.
  Variant v;
  // A null form makes both calls return E_INVALIDARG instead of throwing.
  EXPECT_EQ(GetComponentProperty(nullptr, "b", "Caption", v), E_INVALIDARG);
  EXPECT_EQ(SetComponentProperty(nullptr, "b", "Caption", Variant("x")), E_INVALIDARG);
}

// The same id may appear in different branches. The search runs depth-first in creation order, so
// the button inside v1's hbox is found before the one in v2. Starting the search at v2 finds the
// outer button.
TEST(XulForm, FindsDepthFirstInCreationOrder) {
  auto f = Build(R"(<window id="w"><vbox id="v1"><hbox id="h"><button id="twin" label="inner"/></hbox></vbox>
                    <vbox id="v2"><button id="twin" label="outer"/></vbox></window>)");
  ASSERT_TRUE(f->form);
  EXPECT_EQ(FindComponentByName(f->form.get(), "w"), f->form.get());
  auto* twin = f->Get<TXulButton>("twin");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->text(), "inner");
  EXPECT_EQ(f->Get<TXulButton>("twin"), FindComponentByName(f->Get<QWidget>("v1"), "twin"));
  EXPECT_EQ(FindComponentByName(f->Get<QWidget>("v2"), "twin")->property("text").toString(), "outer");
  // An edit's own parts are not components.
  EXPECT_EQ(FindComponentByName(f->form.get(), "qt_spinbox_lineedit"), nullptr);
}

// A duplicate id or an invalid checked value makes the build throw. A root that is not a window,
// or a null node, yields a null form without throwing. The unchanged count of top-level widgets
// shows that partly built forms are not left behind.
TEST(XulForm, FailedOrMissingFormsLeaveNothingBehind) {
  const int before = QApplication::topLevelWidgets().size();
  struct {
    const char* markup;
    bool raises;
  } cases[] = {
      {"<window><button id='a'/><button id='a'/></window>", true},
      {"<window><checkbox checked='maybe'/></window>", true},
      {"<vbox><button id='b'/></vbox>", false},
      {"<root><window/></root>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(c.markup));
    TXulForm* form = nullptr;
    if (c.raises) {
      EXPECT_ANY_THROW(BuildXulForm(doc.document_element(), form));
    } else {
      EXPECT_NO_THROW(BuildXulForm(doc.document_element(), form));
    }
    EXPECT_EQ(form, nullptr);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
  }
  TXulForm* form = nullptr;
  BuildXulForm(pugi::xml_node(), form);
  EXPECT_EQ(form, nullptr);
}

// Concatenates n copies of s. An n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Both 100000 sibling buttons and 100000 nested hboxes are rejected with EXulMarkupError, and no
// form or top-level widget remains afterwards.
TEST(XulForm, HostileMarkupRaisesCleanly) {
  const int before = QApplication::topLevelWidgets().size();
  for (const std::string& markup : {"<window><vbox>" + Repeat("<button/>", 100000) + "</vbox></window>",
                                    "<window>" + Repeat("<hbox>", 100000) + Repeat("</hbox>", 100000) + "</window>"}) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(markup.c_str()));
    TXulForm* form = nullptr;
    EXPECT_THROW(BuildXulForm(doc.document_element(), form), EXulMarkupError);
    EXPECT_EQ(form, nullptr);
  }
  EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
  // A text wider than any screen: the form stays within the screen.
  {
    pugi::xml_document doc;
    // A label 20000 W characters wide would be far wider than the screen, yet the form's width is
    // kept within the available screen area.
    ASSERT_TRUE(doc.load_string(("<window id='w'><label label='" + Repeat("W", 20000) + "'/></window>").c_str()));
    TXulForm* form = nullptr;
    BuildXulForm(doc.document_element(), form);
    std::unique_ptr<TXulForm> owned(form);
    ASSERT_TRUE(form);
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    EXPECT_LE(form->width(), screen.width());
    // kXulMaxCoord is accepted as a height but clamped to the screen, while one more than
    // kXulMaxCoord is refused.
    EXPECT_EQ(SetComponentProperty(form, "w", "Height", Variant(kXulMaxCoord)), 0);
    EXPECT_LE(form->height(), screen.height());
    EXPECT_EQ(SetComponentProperty(form, "w", "Width", Variant(kXulMaxCoord + 1)), E_INVALIDARG);
  }
  // Boxes as deep as allowed still make a working form.
  pugi::xml_document doc;
  // Exactly kXulMaxDepth nested vboxes still build a form that can be shown and searched.
  ASSERT_TRUE(doc.load_string(("<window>" + Repeat("<vbox>", kXulMaxDepth) + "<button id='b'/>" +
                               Repeat("</vbox>", kXulMaxDepth) + "</window>").c_str()));
  TXulForm* form = nullptr;
  BuildXulForm(doc.document_element(), form);
  std::unique_ptr<TXulForm> owned(form);
  ASSERT_TRUE(form);
  form->show();
  EXPECT_TRUE(FindComponentByName(form, "b"));
}

// A form that needs more room than the screen has opens within the screen and scrolls
// to every control; one that fits shows no scroll bars.
TEST(XulForm, AFormLargerThanTheScreenScrollsToEveryControl) {
  // Each button row takes 25 pixels plus a 5-pixel gap, so avail.height()/20 rows need about 1.5
  // times the screen height. The label is Chars W advances plus 20 pixels wide, which passes the
  // screen width once a W is 4 or more pixels wide.
  const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  const struct {
    int Rows;
    int Chars;
    bool Across, Down;  // the scroll bars expected
  } cases[] = {
      {2, 10, false, false},
      {avail.height() / 20, 10, false, true},
      {2, avail.width() / 4, true, false},
      {avail.height() / 20, avail.width() / 4, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Rows) + " rows of " + std::to_string(c.Chars));
    std::string markup = "<window id='w'><vbox id='v'><label id='wide' label='" + Repeat("W", c.Chars) + "'/>";
    for (int i = 0; i < c.Rows; ++i) markup += "<button id='b" + std::to_string(i) + "' label='Row'/>";
    markup += "</vbox></window>";
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(markup.c_str()));
    TXulForm* built = nullptr;
    BuildXulForm(doc.document_element(), built);
    std::unique_ptr<TXulForm> form(built);
    ASSERT_TRUE(form);
    // The form is placed before being shown, so the size checks see its placed geometry.
    PlaceXulForm(form.get(), nullptr);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    QScrollArea* area = form->ScrollArea();
    const QWidget* box = FindComponentByName(form.get(), "v");
    ASSERT_TRUE(area && box);
    // The content keeps its full size, and the scroll area clips it instead of shrinking the
    // controls.
    EXPECT_EQ(form->Content()->size(), QSize(box->width() + 5, box->height() + 5)) << "the controls keep their room";
    EXPECT_LE(form->width(), avail.width());
    EXPECT_LE(form->height(), avail.height());
    if (!c.Across && !c.Down) {
      // A form that fits is exactly its content size, with no room kept for scroll bars.
      EXPECT_EQ(form->size(), form->Content()->size());
    }
    EXPECT_EQ(area->horizontalScrollBar()->isVisible(), c.Across);
    EXPECT_EQ(area->verticalScrollBar()->isVisible(), c.Down);
    // Every part of the controls can be scrolled into the window: their far corner, and
    // the last row whole.
    area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->maximum());
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    const QWidget* content = form->Content();
    EXPECT_TRUE(area->viewport()->rect().contains(
        content->mapTo(area->viewport(), QPoint(content->width() - 1, content->height() - 1))));
    QWidget* last = FindComponentByName(form.get(), "b" + std::to_string(c.Rows - 1));
    ASSERT_TRUE(last);
    // With zero margins, the last row must end up wholly inside the viewport.
    area->ensureWidgetVisible(last, 0, 0);
    EXPECT_TRUE(area->viewport()->rect().contains(QRect(last->mapTo(area->viewport(), QPoint(0, 0)), last->size())));
  }
}

}  // namespace
