/*
 * Builds Qt widgets from a form's markup layout, wires their clicks and edits to the form's
 * dispatch, sizes and places the form on screen, and reads or writes control properties by
 * component name. BuildXulForm first creates the form so that its font can measure texts in
 * BuildXulLayout. It then creates widgets item by item, keeping a map from layout item to widget,
 * so every parent must come before its children. PlaceXulForm later grows the content to cover its
 * controls and centres the window. The property functions find a control with FindComponentByName,
 * branch on its TXulKind, and turn every failure, thrown ones included, into E_INVALIDARG.
 */
#include "uXulUIProcessor.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>

namespace {

// The explicit length is passed, so no terminator is needed and embedded NUL bytes are kept.
QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// The width is the font's horizontal advance of the text; the height is the font's line height,
// whatever the text.
class TFontMeasurer : public IXulTextMeasurer {
 public:
  explicit TFontMeasurer(const QFont& font) : m_metrics(font) {}
  TXulTextSize Measure(std::string_view utf8) const override {
    return {m_metrics.horizontalAdvance(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))),
            m_metrics.height()};
  }

 private:
  // Taken from the font at construction, so later font changes on the form do not affect
  // measurements.
  QFontMetrics m_metrics;
};

}  // namespace

// ---- controls ----

namespace {
// Before a window is shown its frame is not known: the window manager adds it around the
// client area. Room is left for a title bar of 30 pixels and borders of 4.
constexpr int kTitleRoom = 30, kBorderRoom = 4;

// A form is never larger than the screen it may show on, frame and all.
QSize FitToScreen(QSize s) {
  // With no primary screen, only the coordinate limit bounds the size.
  QSize room(kXulMaxCoord, kXulMaxCoord);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    room = screen->availableGeometry().size() - QSize(2 * kBorderRoom, kTitleRoom + kBorderRoom);
  // Each dimension is capped on its own, and the result is at least 1x1. For example, an available
  // area of 1920x1040 gives room 1912x1006, so a request of 2000x500 becomes 1912x500.
  return s.boundedTo(room).expandedTo(QSize(1, 1));
}
}  // namespace

// The content widget is created without a parent; setWidget below hands it to the scroll area.
TXulForm::TXulForm(const TXulItem& item)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint),
      TXulComponent(item),
      m_scroll(new QScrollArea(this)),
      m_content(new QWidget) {
  setObjectName(Q(item.Name));
  SetTitle(Q(item.Caption));
  m_scroll->setObjectName("XulFormScroll");
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setWidget(m_content);  // sized by the controls, never by the window
  // This is only a starting size; BuildXulForm and PlaceXulForm set the real one.
  resize(1, 1);
  // A tool of the script: it never keeps the program going once the main window closed.
  setAttribute(Qt::WA_QuitOnClose, false);
}

// No layout is installed, so the scroll area is stretched over the whole client rect by hand on
// every resize.
void TXulForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_scroll->setGeometry(rect());
}

// Qt treats "[*]" in a window title as the modified marker and shows "[*][*]" as a literal "[*]".
// SetTitle doubles each one and Title undoes it, so "Save [*]" is stored as "Save [*][*]" and read
// back unchanged.
QString TXulForm::Title() const { return windowTitle().replace("[*][*]", "[*]"); }

void TXulForm::SetTitle(const QString& title) { setWindowTitle(QString(title).replace("[*]", "[*][*]")); }

// A sender that is no TXulComponent still reaches the handler, with an empty function name.
void TXulForm::ItemClick(QWidget* sender) {
  if (!OnItemClick) return;
  auto* c = dynamic_cast<TXulComponent*>(sender);
  OnItemClick(sender, c ? c->OnClickFunction() : std::string());
}

void TXulForm::ItemChange(QWidget* sender) {
  if (!OnItemChange) return;
  auto* c = dynamic_cast<TXulComponent*>(sender);
  OnItemChange(sender, c ? c->OnChangeFunction() : std::string());
}

// The base handler leaves the event accepted, so the close goes ahead before OnClose runs.
void TXulForm::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (OnClose) OnClose();
}

TXulBox::TXulBox(const TXulItem& item, QWidget* parent) : QFrame(parent), TXulComponent(item), NextPos(item.NextPos) {
  setObjectName(Q(item.Name));
  setFrameShape(QFrame::NoFrame);
  m_caption = Q(item.Caption);
}

void TXulBox::SetCaption(const QString& caption) {
  m_caption = caption;
  update();
}

// The caption is painted after the frame itself, centred on one line; an empty caption adds
// nothing.
void TXulBox::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (m_caption.isEmpty()) return;
  QPainter p(this);
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, m_caption);
}

TXulLabel::TXulLabel(const TXulItem& item, QWidget* parent) : QLabel(parent), TXulComponent(item) {
  setObjectName(Q(item.Name));
  setTextFormat(Qt::PlainText);
  setText(Q(item.Caption));
}

void TXulLabel::mousePressEvent(QMouseEvent* event) {
  // Only a left-button press arms the click; the event is accepted so it does not pass on to the
  // parent.
  m_pressed = event->button() == Qt::LeftButton;
  event->accept();
}

void TXulLabel::mouseReleaseEvent(QMouseEvent* event) {
  // A click needs a left press and a left release inside the label, so dragging off the label
  // before releasing cancels it.
  const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  m_pressed = false;
  event->accept();
  if (click) emit clicked();
}

TXulCheckBox::TXulCheckBox(const TXulItem& item, QWidget* parent) : QCheckBox(parent), TXulComponent(item) {
  setObjectName(Q(item.Name));
  setText(Q(item.Caption));
  setChecked(item.Checked);
}

TXulButton::TXulButton(const TXulItem& item, QWidget* parent) : QPushButton(parent), TXulComponent(item) {
  setObjectName(Q(item.Name));
  setText(Q(item.Caption));
}

TXulEdit::TXulEdit(const TXulItem& item, QWidget* parent)
    : QWidget(parent), TXulComponent(item), m_label(new QLabel(this)), m_edit(new QLineEdit(this)), m_spacing(item.LabelSpacing) {
  setObjectName(Q(item.Name));
  m_label->setTextFormat(Qt::PlainText);
  m_label->setText(Q(item.Caption));
  m_label->resize(item.LabelWidth, item.LabelHeight);
  m_label->setBuddy(m_edit);
  m_edit->setText(Q(item.Value));
}

// The edit's rect is in this widget's coordinates; adding pos() turns it into the parent's
// coordinates.
QRect TXulEdit::EditGeometry() const { return m_edit->geometry().translated(pos()); }

// Takes the edit box's rect in parent coordinates and puts the label to its left. Example: label
// 60x20, spacing 5, r = (100,40,120,24) gives this widget (35,40,185,24), the label at (0,2) and
// the edit at (65,0,120,24). A label taller than the edit raises the widget's height, and the
// label then sits at y 0.
void TXulEdit::SetEditGeometry(const QRect& r) {
  const int lw = m_label->width();
  const int lh = m_label->height();
  const int h = std::max(r.height(), lh);
  setGeometry(r.left() - lw - m_spacing, r.top(), lw + m_spacing + r.width(), h);
  m_label->move(0, std::max(0, (r.height() - lh) / 2));
  m_edit->setGeometry(lw + m_spacing, 0, r.width(), r.height());
}

// ---- building ----

void BuildXulForm(pugi::xml_node Root, TXulForm*& Form) {
  // For a missing root or a non-"window" element, Form is left as it was.
  if (!Root || Root.type() != pugi::node_element || std::string_view(Root.name()) != "window") return;
  // The form exists first so that its font measures the texts; if the markup fails, the
  // half-built form goes with the exception.
  auto form = std::make_unique<TXulForm>(TXulItem{});
  const std::unique_ptr<TXulItem> layout = BuildXulLayout(Root, TFontMeasurer(form->font()));
  // With no layout, the unique_ptr deletes the form and Form stays unchanged.
  if (!layout) return;
  form->setObjectName(Q(layout->Name));
  form->SetTitle(Q(layout->Caption));

  // Lookups use at(), so a parent met after its child throws std::out_of_range, and the unique_ptr
  // then frees the half-built form.
  std::unordered_map<const TXulItem*, QWidget*> widgets;
  TXulForm* f = form.get();
  ForEachXulItem(*layout, [&](TXulItem& item) {
    QWidget* w = nullptr;
    QWidget* parent = item.Parent ? widgets.at(item.Parent) : nullptr;
    // Children of the window go onto the scrolled content, not onto the form itself.
    if (parent == f) parent = f->Content();
    switch (item.Kind) {
      case TXulKind::Window:
        // The window item reuses the form already created rather than making a new widget.
        w = f;
        break;
      case TXulKind::HBox:
        w = new THBox(item, parent);
        break;
      case TXulKind::VBox:
        w = new TVBox(item, parent);
        break;
      case TXulKind::Label: {
        auto* l = new TXulLabel(item, parent);
        // The form is the connection's context, so the lambda is dropped when the form is
        // destroyed.
        QObject::connect(l, &TXulLabel::clicked, f, [f, l] { f->ItemClick(l); });
        w = l;
        break;
      }
      case TXulKind::CheckBox: {
        auto* c = new TXulCheckBox(item, parent);
        // QCheckBox::clicked fires for user clicks but not for setChecked, so setting Checked from
        // the script does not call the click function.
        QObject::connect(c, &QCheckBox::clicked, f, [f, c] { f->ItemClick(c); });
        w = c;
        break;
      }
      case TXulKind::Button: {
        auto* b = new TXulButton(item, parent);
        QObject::connect(b, &QPushButton::clicked, f, [f, b] { f->ItemClick(b); });
        w = b;
        break;
      }
      case TXulKind::Edit: {
        auto* e = new TXulEdit(item, parent);
        // textEdited fires only for user typing, not for setText. The item's rect describes the
        // edit box, so it goes through SetEditGeometry instead of setGeometry.
        QObject::connect(e->Edit(), &QLineEdit::textEdited, f, [f, e] { f->ItemChange(e); });
        e->SetEditGeometry(QRect(item.Left, item.Top, item.Width, item.Height));
        w = e;
        break;
      }
    }
    if (item.Kind == TXulKind::Window) {
      // The content takes the markup's size while the window is capped to the screen; the scroll
      // area covers the difference.
      f->Content()->resize(item.Width, item.Height);
      f->resize(FitToScreen(QSize(item.Width, item.Height)));
    }
    else if (item.Kind != TXulKind::Edit)
      w->setGeometry(item.Left, item.Top, item.Width, item.Height);
    widgets.emplace(&item, w);
    // The widget's address is stored as an integer; an existing attribute is reused, so building
    // again overwrites it rather than adding a second one.
    pugi::xml_attribute link = item.Node.attribute("INTERN_COMPONENT");
    if (!link) link = item.Node.append_attribute("INTERN_COMPONENT");
    link.set_value(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(w)));
  });
  // Ownership passes to the caller only once every item has been built.
  Form = form.release();
}

namespace {
// The client size for content of Want: the screen's room, and beside it the room of a
// scroll bar in each direction that scrolls, so that the other need not.
QSize ScrolledSize(const QWidget& form, QSize want) {
  // The client room on the primary screen.
  const QSize room = FitToScreen(QSize(kXulMaxCoord, kXulMaxCoord));
  const int bar = form.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &form);
  bool across = want.width() > room.width();
  // Checks each direction again with the other's scroll bar added. Example: room 1912x1006, bar
  // 16, want 1905x1200: the height overflows, which adds a vertical bar; 1905+16 = 1921 is then
  // too wide as well, so both bars are added and the result is capped at 1912x1006.
  const bool down = want.height() + (across ? bar : 0) > room.height();
  across = across || want.width() + (down ? bar : 0) > room.width();
  return FitToScreen(want + QSize(down ? bar : 0, across ? bar : 0));
}
}  // namespace

void PlaceXulForm(TXulForm* Form, const QWidget* Anchor) {
  if (!Form) return;
  // The controls' own extent, with the margin the layout leaves right of and below them;
  // what the screen has no room for scrolls.
  QWidget* content = Form->Content();
  QSize size = content->size();
  // QRect::right() is left+width-1, so +1 gives the far edge, and 5 more adds the margin. A button
  // at (10,10,80,25) asks for at least 95x40.
  for (const QObject* o : content->children())
    if (const auto* w = qobject_cast<const QWidget*>(o); w && !w->isWindow())
      size = size.expandedTo(QSize(w->geometry().right() + 1 + 5, w->geometry().bottom() + 1 + 5));
  content->resize(size);
  // The window is never made smaller than it already is before the screen cap applies.
  Form->resize(ScrolledSize(*Form, size.expandedTo(Form->size())));

  const QScreen* screen = Anchor ? Anchor->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, kXulMaxCoord, kXulMaxCoord);
  // A hidden anchor, or no anchor, centres the form over the screen's available area instead.
  const QRect over = Anchor && Anchor->isVisible() ? Anchor->frameGeometry() : avail;
  // Uses the same frame allowances as FitToScreen.
  const QSize frame = Form->size() + QSize(2 * kBorderRoom, kTitleRoom + kBorderRoom);
  QPoint at = over.center() - QPoint(frame.width() / 2, frame.height() / 2);
  // The max keeps the clamp's upper bound at or above its lower bound. When the frame is wider or
  // taller than the area, the left or top edge wins, keeping the title bar on screen. With area
  // (0,0,1920,1040), a 400x300 frame centred on (100,100) starts at (-100,-50) and is moved to
  // (0,0).
  at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() + 1 - frame.width())));
  at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() + 1 - frame.height())));
  Form->move(at);  // a window's position is that of its frame
}

// Depth-first search with an explicit stack. Children are pushed in reverse so the first one is
// popped first. Root is tested whatever its type, but only children that are TXulComponent are
// searched, so the inner label and line edit of an edit, and the form's scroll area, are skipped.
QWidget* FindComponentByName(QWidget* Root, const std::string& Name) {
  if (!Root) return nullptr;
  const QString name = Q(Name);
  std::vector<QWidget*> todo{Root};
  while (!todo.empty()) {
    QWidget* w = todo.back();
    todo.pop_back();
    if (w->objectName() == name) return w;
    const auto* form = qobject_cast<const TXulForm*>(w);
    // For a form, the search goes into its content rather than its own children.
    const QObjectList& kids = (form ? form->Content() : w)->children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      if (auto* c = qobject_cast<QWidget*>(*it); c && dynamic_cast<TXulComponent*>(c)) todo.push_back(c);
  }
  return nullptr;
}

// ---- properties ----

namespace {

enum class TProp { Name, Caption, Text, Checked, Enabled, Visible, Left, Top, Width, Height };

// Linear search that ignores letter case, so "width" and "WIDTH" both give Width; on false, prop
// is left unset.
bool FindProp(const std::string& name, TProp& prop) {
  static const struct {
    const char* name;
    TProp prop;
  } kProps[] = {{"Name", TProp::Name},       {"Caption", TProp::Caption}, {"Text", TProp::Text},
                {"Checked", TProp::Checked}, {"Enabled", TProp::Enabled}, {"Visible", TProp::Visible},
                {"Left", TProp::Left},       {"Top", TProp::Top},         {"Width", TProp::Width},
                {"Height", TProp::Height}};
  for (const auto& p : kProps)
    if (QString::fromLatin1(p.name).compare(Q(name), Qt::CaseInsensitive) == 0) {
      prop = p.prop;
      return true;
    }
  return false;
}

// Edits expose no Caption property even though they hold a label; their value is Text.
bool HasCaption(TXulKind k) { return k != TXulKind::Edit; }

QRect Geometry(QWidget* w, TXulKind kind) {
  if (kind == TXulKind::Edit) return static_cast<TXulEdit*>(w)->EditGeometry();
  // pos() of a top-level window is its frame's origin, while size() is the client area.
  if (kind == TXulKind::Window) return QRect(w->pos(), w->size());
  return w->geometry();
}

// A window's size is capped to the screen, but its position is not clamped.
void SetGeometry(QWidget* w, TXulKind kind, const QRect& r) {
  if (kind == TXulKind::Edit)
    static_cast<TXulEdit*>(w)->SetEditGeometry(r);
  else if (kind == TXulKind::Window) {
    w->move(r.topLeft());
    w->resize(FitToScreen(r.size()));
  } else
    w->setGeometry(r);
}

// The default branch serves check boxes and buttons; edits never get here because HasCaption
// rejects them first.
QString CaptionOf(QWidget* w, TXulKind kind) {
  switch (kind) {
    case TXulKind::Window: return static_cast<TXulForm*>(w)->Title();
    case TXulKind::HBox:
    case TXulKind::VBox: return static_cast<TXulBox*>(w)->Caption();
    case TXulKind::Label: return static_cast<QLabel*>(w)->text();
    default: return static_cast<QAbstractButton*>(w)->text();
  }
}

void SetCaption(QWidget* w, TXulKind kind, const QString& text) {
  switch (kind) {
    case TXulKind::Window: static_cast<TXulForm*>(w)->SetTitle(text); break;
    case TXulKind::HBox:
    case TXulKind::VBox: static_cast<TXulBox*>(w)->SetCaption(text); break;
    case TXulKind::Label: static_cast<QLabel*>(w)->setText(text); break;
    default: static_cast<QAbstractButton*>(w)->setText(text); break;
  }
}

// Copies the QString's UTF-16 code units; the length counts units, not characters.
Variant Wide(const QString& s) { return Variant(std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), s.size())); }
// Booleans are returned as the texts "True" and "False", not as Boolean Variants.
Variant BoolName(bool b) { return Variant(std::u16string(b ? u"True" : u"False")); }

// A widget's own flag, not what its parents make of it.
bool OwnEnabled(QWidget* w) { return w->isWindow() ? w->isEnabled() : w->isEnabledTo(w->parentWidget()); }
// Judged against the parent, so a control keeps reporting visible or enabled while its form is
// hidden or disabled.
bool OwnVisible(QWidget* w) { return w->isWindow() ? w->isVisible() : w->isVisibleTo(w->parentWidget()); }

}  // namespace

HRESULT SetComponentProperty(QWidget* Root, const std::string& Name, const std::string& PropName, const Variant& Value) {
  try {
    QWidget* w = FindComponentByName(Root, Name);
    auto* c = dynamic_cast<TXulComponent*>(w);
    TProp prop;
    if (!c || !FindProp(PropName, prop)) return E_INVALIDARG;
    const TXulKind kind = c->Kind();
    switch (prop) {
      // Name is read-only.
      case TProp::Name: return E_INVALIDARG;
      case TProp::Caption:
        if (!HasCaption(kind)) return E_INVALIDARG;
        SetCaption(w, kind, Q(Value.AsString()));
        return 0;
      case TProp::Text:
        if (kind != TXulKind::Edit) return E_INVALIDARG;
        static_cast<TXulEdit*>(w)->Edit()->setText(Q(Value.AsString()));
        return 0;
      case TProp::Checked:
        if (kind != TXulKind::CheckBox) return E_INVALIDARG;
        static_cast<QCheckBox*>(w)->setChecked(Value.AsBoolean());
        return 0;
      case TProp::Enabled: w->setEnabled(Value.AsBoolean()); return 0;
      case TProp::Visible: w->setVisible(Value.AsBoolean()); return 0;
      case TProp::Left:
      case TProp::Top:
      case TProp::Width:
      case TProp::Height: {
        // A value that does not convert throws here and is caught below as E_INVALIDARG.
        const int32_t v = Value.AsInteger();
        QRect r = Geometry(w, kind);
        // moveLeft and moveTop shift the rect and keep its size; nothing is applied until
        // SetGeometry, so a rejected value changes nothing.
        if (prop == TProp::Left) r.moveLeft(v);
        if (prop == TProp::Top) r.moveTop(v);
        // Left and Top may range from -kXulMaxCoord to kXulMaxCoord; Width and Height from 0 to
        // kXulMaxCoord, so 0 is accepted and -1 is rejected.
        if (v < (prop == TProp::Width || prop == TProp::Height ? 0 : -kXulMaxCoord) || v > kXulMaxCoord)
          return E_INVALIDARG;
        if (prop == TProp::Width) r.setWidth(v);
        if (prop == TProp::Height) r.setHeight(v);
        SetGeometry(w, kind, r);
        return 0;
      }
    }
    // Reached only for a TProp value that no case covers.
    return E_INVALIDARG;
  } catch (...) {
    return E_INVALIDARG;
  }
}

HRESULT GetComponentProperty(QWidget* Root, const std::string& Name, const std::string& PropName, Variant& Value) {
  try {
    QWidget* w = FindComponentByName(Root, Name);
    auto* c = dynamic_cast<TXulComponent*>(w);
    TProp prop;
    if (!c || !FindProp(PropName, prop)) return E_INVALIDARG;
    const TXulKind kind = c->Kind();
    switch (prop) {
      // Name reads back the object name, the same text FindComponentByName matches.
      case TProp::Name: Value = Wide(w->objectName()); return 0;
      case TProp::Caption:
        if (!HasCaption(kind)) return E_INVALIDARG;
        Value = Wide(CaptionOf(w, kind));
        return 0;
      case TProp::Text:
        if (kind != TXulKind::Edit) return E_INVALIDARG;
        Value = Wide(static_cast<TXulEdit*>(w)->Edit()->text());
        return 0;
      case TProp::Checked:
        if (kind != TXulKind::CheckBox) return E_INVALIDARG;
        Value = BoolName(static_cast<QCheckBox*>(w)->isChecked());
        return 0;
      case TProp::Enabled: Value = BoolName(OwnEnabled(w)); return 0;
      case TProp::Visible: Value = BoolName(OwnVisible(w)); return 0;
      case TProp::Left: Value = Variant(int32_t(Geometry(w, kind).left())); return 0;
      case TProp::Top: Value = Variant(int32_t(Geometry(w, kind).top())); return 0;
      case TProp::Width: Value = Variant(int32_t(Geometry(w, kind).width())); return 0;
      case TProp::Height: Value = Variant(int32_t(Geometry(w, kind).height())); return 0;
    }
    return E_INVALIDARG;
  } catch (...) {
    return E_INVALIDARG;
  }
}

std::string XulComponentName(const QWidget* control) {
  // The object name comes back as UTF-8; a null control gives an empty string.
  return control ? control->objectName().toStdString() : std::string();
}

Variant XulItemValue(const QWidget* control) {
  const auto* c = dynamic_cast<const TXulComponent*>(control);
  if (!c) return Variant();
  // Unlike the Checked property, which reads "True" or "False" as text, a check box passes a
  // Boolean Variant here.
  if (c->Kind() == TXulKind::CheckBox) return Variant(static_cast<const QCheckBox*>(control)->isChecked());
  if (c->Kind() == TXulKind::Edit) return Wide(static_cast<const TXulEdit*>(control)->Edit()->text());
  return Variant();
}
