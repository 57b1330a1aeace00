/*
 * Turns an XML tree into a tree of TXulItem controls with sizes and positions. Build accepts only
 * a "window" root and walks its descendants depth-first with an explicit stack. Create makes a
 * control for each recognised element, applies its attributes, sizes it from its measured caption
 * and places it. Place uses the parent box's NextPos counter and then widens every ancestor to
 * fit. When an element is unknown, no control is made for it, but its children are still visited
 * and attached to the nearest container.
 */
#include "uXulLayout.h"

#include <algorithm>
#include <cstring>

#include "uKLTString.h"
#include "uVariant.h"

namespace {
// Sums are formed in 64 bits and then limited to 0..kXulMaxCoord, so negative sizes become 0 and
// adding coordinates cannot overflow int32.
int32_t Clamp(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, kXulMaxCoord)); }
}  // namespace

TXulTextSize TXulItem::Extent() const {
  // An edit's extent includes its caption label and spacing, so with LabelWidth 40 and Width 100
  // it is 140 plus LabelSpacing wide.
  if (Kind == TXulKind::Edit) return {Clamp(int64_t(LabelWidth) + Width + LabelSpacing), Height};
  return {Width, Height};
}

namespace {

bool IsIdentStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Names are ASCII only: "_a1" passes, "1a" and "a-b" fail.
bool IsValidComponentName(std::string_view name) {
  if (name.empty()) return true;  // an empty name is no name, and always allowed
  if (!IsIdentStart(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return IsIdentChar(static_cast<unsigned char>(c)); });
}

void SetName(TXulItem& item, std::string_view name) {
  if (!IsValidComponentName(name)) throw EComponentError("''" + std::string(name) + "'' is not a valid component name");
  // Duplicates are only sought among the same parent's children, and the item itself is skipped
  // because Create attaches it before its attributes are applied. The window has no parent, so its
  // name is never checked.
  if (!name.empty() && item.Parent) {
    for (const auto& sibling : item.Parent->Children)
      if (sibling.get() != &item && SameTextAscii(sibling->Name, name))
        throw EComponentError("A component named " + std::string(name) + " already exists");
  }
  item.Name = name;
}

bool TextToBoolean(const char* text) {
  try {
    return Variant(std::string_view(text)).AsBoolean();
  } catch (const EConvertError&) {
    // Rethrows the conversion error with the offending text in its message.
    throw EConvertError("'" + std::string(text) + "' is not a valid boolean value");
  }
}

bool KindOf(const pugi::xml_node& node, TXulKind& kind) {
  // Text, comment and other non-element nodes are not controls, and tag names must match exactly,
  // case included.
  if (node.type() != pugi::node_element) return false;
  static const struct {
    const char* name;
    TXulKind kind;
  } kKinds[] = {{"window", TXulKind::Window}, {"hbox", TXulKind::HBox},         {"vbox", TXulKind::VBox},
                {"label", TXulKind::Label},   {"checkbox", TXulKind::CheckBox}, {"button", TXulKind::Button},
                {"edit", TXulKind::Edit}};
  for (const auto& k : kKinds)
    if (std::strcmp(node.name(), k.name) == 0) {
      kind = k.kind;
      return true;
    }
  return false;
}

// Grows P so that C fits with 5 pixels to spare, then P's parent around P, to the top.
void GrowAround(TXulItem& c) {
  // Walks to the root and never shrinks a parent: a child at Left 10 with extent width 140 makes
  // its parent at least 155 wide.
  for (TXulItem* child = &c; child->Parent; child = child->Parent) {
    TXulItem& p = *child->Parent;
    const TXulTextSize e = child->Extent();
    p.Width = std::max(p.Width, Clamp(int64_t(e.Width) + child->Left + 5));
    p.Height = std::max(p.Height, Clamp(int64_t(e.Height) + child->Top + 5));
  }
}

void Place(TXulItem& c) {
  TXulItem* p = c.Parent;
  if (!p) return;
  const TXulTextSize e = c.Extent();
  const int32_t offset = c.LabelOffset();
  // In an hbox, boxes abut each other, while other controls sit at Top 10 with a 5 pixel gap after
  // them. With NextPos 0, offset 0 and width 75, the control lands at Left 0 and NextPos becomes
  // 80. A parent that is neither kind of box leaves the position untouched.
  if (p->Kind == TXulKind::HBox) {
    if (c.IsBox()) {
      c.Left = p->NextPos;
      p->NextPos = Clamp(int64_t(p->NextPos) + e.Width + offset);
    } else {
      c.Top = 10;
      c.Left = Clamp(int64_t(p->NextPos) + offset);
      p->NextPos = Clamp(int64_t(p->NextPos) + e.Width + offset + 5);
    }
  } else if (p->Kind == TXulKind::VBox) {
    if (c.IsBox()) {
      c.Top = p->NextPos;
      p->NextPos = Clamp(int64_t(p->NextPos) + e.Height);
    } else {
      c.Top = p->NextPos;
      p->NextPos = Clamp(int64_t(p->NextPos) + e.Height + 5);
      c.Left = Clamp(int64_t(offset) + 10);
    }
  }
  GrowAround(c);
}

// After a child's subtree the box's counter covers at least that child, which may have
// grown since it was placed.
void UpdateParentBox(TXulItem& c) {
  TXulItem* p = c.Parent;
  if (!p) return;
  // A nested box has grown since it was placed, so the counter moves past its final edge and the
  // next sibling starts after it.
  if (p->Kind == TXulKind::HBox) p->NextPos = std::max(p->NextPos, Clamp(int64_t(c.Left) + c.Width));
  if (p->Kind == TXulKind::VBox) p->NextPos = std::max(p->NextPos, Clamp(int64_t(c.Top) + c.Height));
}

class TBuilder {
 public:
  explicit TBuilder(const IXulTextMeasurer& m) : m_measure(m) {}

  std::unique_ptr<TXulItem> Build(pugi::xml_node root) {
    TXulKind kind;
    // Returns null unless the root is a "window" element.
    if (!KindOf(root, kind) || kind != TXulKind::Window) return nullptr;
    auto form = std::make_unique<TXulItem>();
    form->Node = root;
    ApplyAttributes(*form);

    // Siblings are walked in a loop and descendants with a stack of our own, so neither
    // long nor deep markup can exhaust the thread's stack.
    struct TFrame {
      pugi::xml_node node;
      TXulItem* container;  // where this node's own control went
      TXulItem* built;      // the control of this node, or none
      bool childrenDone;
    };
    std::vector<TFrame> stack{{root, nullptr, form.get(), false}};
    while (!stack.empty()) {
      TFrame& f = stack.back();
      // The first visit to a frame descends to its first child, and the second visit moves on to
      // its next sibling.
      if (!f.childrenDone) {
        f.childrenDone = true;
        if (pugi::xml_node child = f.node.first_child()) {
          // Children of unknown elements and of non-container controls go to the enclosing
          // container.
          TXulItem* inner = f.built && f.built->IsContainer() ? f.built : f.container;
          stack.push_back({child, inner, Create(child, inner), false});
          continue;
        }
      }
      if (f.built) UpdateParentBox(*f.built);
      // These are copied because pop_back destroys the frame that f refers to.
      const pugi::xml_node next = f.node.next_sibling();
      TXulItem* container = f.container;
      stack.pop_back();
      if (stack.empty()) break;  // the root's siblings are not part of the form
      if (next) stack.push_back({next, container, Create(next, container), false});
    }
    return form;
  }

 private:
  TXulItem* Create(const pugi::xml_node& node, TXulItem* parent) {
    TXulKind kind;
    if (!KindOf(node, kind) || kind == TXulKind::Window) return nullptr;
    // Only recognised non-window elements count toward the limit, and so do nested windows'
    // children.
    if (++m_count > kXulMaxControls)
      throw EXulMarkupError("The form has more than " + std::to_string(kXulMaxControls) + " controls");
    auto owned = std::make_unique<TXulItem>();
    TXulItem& item = *owned;
    item.Kind = kind;
    item.Node = node;
    item.Parent = parent;
    item.Depth = parent->Depth + 1;
    // Only boxes are limited in depth, and a child's depth is its parent's depth plus one.
    if (item.IsBox() && item.Depth > kXulMaxDepth)
      throw EXulMarkupError("The form's boxes are nested deeper than " + std::to_string(kXulMaxDepth) + " levels");
    parent->Children.push_back(std::move(owned));

    switch (kind) {
      case TXulKind::Button:
        item.Width = kXulButtonSize.Width;
        item.Height = kXulButtonSize.Height;
        break;
      case TXulKind::CheckBox:
        item.Width = kXulCheckBoxSize.Width;
        item.Height = kXulCheckBoxSize.Height;
        break;
      case TXulKind::Edit:
        item.Width = kXulEditSize.Width;
        item.Height = kXulEditSize.Height;
        break;
      default:
        break;
    }
    ApplyAttributes(item);
    const TXulTextSize text = Measure(item.Caption);
    if (kind == TXulKind::Label) {  // a label sizes itself to its text
      item.Width = text.Width;
      item.Height = text.Height;
    }
    if (kind == TXulKind::Edit) {
      item.LabelWidth = text.Width;
      item.LabelHeight = text.Height;
    }
    // Non-box controls are at least 20 pixels wider than their caption. A label therefore ends up
    // as its text width plus 20.
    if (!item.IsBox()) item.Width = std::max(item.Width, Clamp(int64_t(text.Width) + 20));
    if (kind == TXulKind::Edit) item.LabelSpacing = kXulLabelSpacing;
    Place(item);
    return &item;
  }

  TXulTextSize Measure(std::string_view text) const {
    // The measurer's results are clamped, so out-of-range sizes cannot spread into the layout.
    const TXulTextSize t = m_measure.Measure(text);
    return {Clamp(t.Width), Clamp(t.Height)};
  }

  static void ApplyAttributes(TXulItem& item) {
    const pugi::xml_node& n = item.Node;
    if (auto a = n.attribute("id")) SetName(item, a.value());
    // The window takes its caption from "title", and every other kind, boxes included, takes it
    // from "label".
    if (auto a = n.attribute(item.Kind == TXulKind::Window ? "title" : "label")) item.Caption = a.value();
    if (item.Kind == TXulKind::CheckBox)
      if (auto a = n.attribute("checked")) item.Checked = TextToBoolean(a.value());
    if (item.Kind == TXulKind::Edit)
      if (auto a = n.attribute("value")) item.Value = a.value();
    if (item.Kind == TXulKind::Label || item.Kind == TXulKind::CheckBox || item.Kind == TXulKind::Button)
      item.OnClick = n.attribute("onclick").value();
    if (item.Kind == TXulKind::Edit) item.OnChange = n.attribute("onchange").value();
  }

  const IXulTextMeasurer& m_measure;
  int m_count = 0;
};

}  // namespace

std::unique_ptr<TXulItem> BuildXulLayout(pugi::xml_node root, const IXulTextMeasurer& measurer) {
  return TBuilder(measurer).Build(root);
}
