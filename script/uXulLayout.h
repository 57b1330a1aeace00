// The script form's items and their placement, without any window: the markup is read
// into a tree of items whose positions and sizes are final, so that the widgets only copy
// them. Texts are measured through an interface, so tests place forms with a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

// A bad "id": not a component name, or a name its owner already has.
class EComponentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Markup no form should have: more controls than kXulMaxControls, or containers nested
// deeper than kXulMaxDepth.
class EXulMarkupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kXulMaxControls = 4096;
inline constexpr int kXulMaxDepth = 64;
// Positions and sizes stop here, so that no text is too long to place.
inline constexpr int32_t kXulMaxCoord = 32767;

enum class TXulKind { Window, HBox, VBox, Label, CheckBox, Button, Edit };

struct TXulTextSize {
  int32_t Width = 0;
  int32_t Height = 0;
};

class IXulTextMeasurer {
 public:
  virtual ~IXulTextMeasurer() = default;
  virtual TXulTextSize Measure(std::string_view utf8) const = 0;
};

// Sizes of a control before its width is fitted to its text.
inline constexpr TXulTextSize kXulButtonSize{75, 25};
inline constexpr TXulTextSize kXulCheckBoxSize{17, 17};
inline constexpr TXulTextSize kXulEditSize{121, 21};
inline constexpr int32_t kXulLabelSpacing = 4;

struct TXulItem {
  TXulKind Kind = TXulKind::Window;
  std::string Name;      // "id"
  std::string Caption;   // title, caption or label; an edit's bound label
  std::string Value;     // an edit's text
  bool Checked = false;
  std::string OnClick;   // script function names
  std::string OnChange;
  // Position inside the parent (an edit: its box, right of the bound label) and size;
  // a window's size is its client size.
  int32_t Left = 0, Top = 0, Width = 1, Height = 1;
  int32_t LabelWidth = 0, LabelHeight = 0, LabelSpacing = 0;  // edits only
  int32_t NextPos = 10;  // boxes: next free position along the axis
  int Depth = 0;         // containers above this item
  TXulItem* Parent = nullptr;
  std::vector<std::unique_ptr<TXulItem>> Children;
  pugi::xml_node Node;   // the element the item was built for

  bool IsBox() const { return Kind == TXulKind::HBox || Kind == TXulKind::VBox; }
  bool IsContainer() const { return Kind == TXulKind::Window || IsBox(); }
  // (width, height) that the item takes, an edit's bound label and spacing included.
  TXulTextSize Extent() const;
  // How far right of its extent's left edge the item's own Left lies.
  int32_t LabelOffset() const { return Kind == TXulKind::Edit ? LabelWidth + LabelSpacing : 0; }
};

// The items of a "window" root element and its descendants, placed. Null when Root is
// not a "window" element (no form). Elements that are no control, and controls that
// cannot hold others, pass their children on to the nearest container above them; a
// "window" below the root builds nothing. Raises EComponentError for a bad "id",
// EConvertError for a "checked" that is no Boolean and EXulMarkupError past the limits.
std::unique_ptr<TXulItem> BuildXulLayout(pugi::xml_node root, const IXulTextMeasurer& measurer);

// Depth first, the root first, children in document order.
template <class F>
void ForEachXulItem(TXulItem& root, F&& f) {
  std::vector<TXulItem*> todo{&root};
  while (!todo.empty()) {
    TXulItem* it = todo.back();
    todo.pop_back();
    f(*it);
    for (auto c = it->Children.rbegin(); c != it->Children.rend(); ++c) todo.push_back(c->get());
  }
}
