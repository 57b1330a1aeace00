// The script form: Qt widgets built from the form markup, the item events that run the
// script's functions, and property access by component name for the script's host calls.
// Everything here runs on the user-interface thread.
#pragma once

#include <functional>
#include <string>

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <pugixml.hpp>

#include "ComBase.h"
#include "uVariant.h"
#include "uXulLayout.h"

class TXulForm;

// What every control built from markup has: its kind and the script functions the
// markup attached to it. Component names are the widgets' object names (UTF-8).
class TXulComponent {
 public:
  virtual ~TXulComponent() = default;
  TXulKind Kind() const { return m_kind; }
  const std::string& OnClickFunction() const { return m_onClick; }
  const std::string& OnChangeFunction() const { return m_onChange; }

 protected:
  explicit TXulComponent(const TXulItem& item) : m_kind(item.Kind), m_onClick(item.OnClick), m_onChange(item.OnChange) {}

 private:
  TXulKind m_kind;
  std::string m_onClick, m_onChange;
};

// A control and the name of the script function for its event (empty when the markup
// names none).
using TXulItemEvent = std::function<void(QWidget* sender, const std::string& functionName)>;

// The form of a "window" element: a top-level, topmost window without parent. The host
// fills the event slots; OnClose runs when the window closes (by the user or close()),
// inside the close processing: a handler that lets the form go uses deleteLater().
// The controls sit on `Content()`, which scrolls when the window is smaller than they
// need, as on a screen too small for the form.
class TXulForm : public QWidget, public TXulComponent {
  Q_OBJECT
 public:
  explicit TXulForm(const TXulItem& item);
  QWidget* Content() const { return m_content; }
  QScrollArea* ScrollArea() const { return m_scroll; }
  // The caption as the markup and the script see it: "[*]" is no placeholder here.
  QString Title() const;
  void SetTitle(const QString& title);
  TXulItemEvent OnItemClick;
  TXulItemEvent OnItemChange;
  std::function<void()> OnClose;

  // The dispatch of the controls' click and change: nothing without a slot.
  void ItemClick(QWidget* sender);
  void ItemChange(QWidget* sender);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QScrollArea* m_scroll;
  QWidget* m_content;
};

// A panel without bevel whose caption is drawn in its middle; `NextPos` is the placement
// counter it was built with.
class TXulBox : public QFrame, public TXulComponent {
  Q_OBJECT
 public:
  TXulBox(const TXulItem& item, QWidget* parent);
  QString Caption() const { return m_caption; }
  void SetCaption(const QString& caption);
  int32_t NextPos = 10;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_caption;
};
class THBox : public TXulBox {
  Q_OBJECT
 public:
  using TXulBox::TXulBox;
};
class TVBox : public TXulBox {
  Q_OBJECT
 public:
  using TXulBox::TXulBox;
};

class TXulLabel : public QLabel, public TXulComponent {
  Q_OBJECT
 public:
  TXulLabel(const TXulItem& item, QWidget* parent);
 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool m_pressed = false;
};

class TXulCheckBox : public QCheckBox, public TXulComponent {
  Q_OBJECT
 public:
  TXulCheckBox(const TXulItem& item, QWidget* parent);
};

class TXulButton : public QPushButton, public TXulComponent {
  Q_OBJECT
 public:
  TXulButton(const TXulItem& item, QWidget* parent);
};

// A one-line edit with its bound label on the left, both inside this widget; the
// geometry properties speak of the edit box alone.
class TXulEdit : public QWidget, public TXulComponent {
  Q_OBJECT
 public:
  TXulEdit(const TXulItem& item, QWidget* parent);
  QLineEdit* Edit() const { return m_edit; }
  QLabel* BoundLabel() const { return m_label; }
  QRect EditGeometry() const;  // in the parent's coordinates
  void SetEditGeometry(const QRect& r);

 private:
  QLabel* m_label;
  QLineEdit* m_edit;
  int m_spacing;
};

// Builds the form of Root, a "window" element, with all its controls; Form receives it
// (the caller owns it, it is not shown) and stays as it was when Root is missing or no
// "window". A bad "id", a "checked" that is no Boolean or markup past the limits raises
// (EComponentError, EConvertError, EXulMarkupError) and leaves no form behind. Each
// element that built a control carries its address as the attribute "INTERN_COMPONENT".
void BuildXulForm(pugi::xml_node Root, TXulForm*& Form);

// Where a form built from markup opens: at the size the markup asks for (grown to hold
// every control), centred over Anchor (the screen when there is none), moved so that the
// whole frame, its title bar first, lies on the screen's free area.
void PlaceXulForm(TXulForm* Form, const QWidget* Anchor);

// Root itself when its name is Name (exact), else the first of its controls, depth first
// in creation order, with that name; null when none.
QWidget* FindComponentByName(QWidget* Root, const std::string& Name);

// Property access by name for the script: "Name" (read only), "Caption", "Text" (edits),
// "Checked" (check boxes), "Enabled", "Visible", "Left", "Top", "Width", "Height";
// property names ignore letter case. Values convert as Variants do; Booleans read as
// "True"/"False", texts as wide texts, numbers as Integer. Missing component, unknown or
// read-only property, or a value that does not convert: E_INVALIDARG; otherwise 0.
// Never raise.
HRESULT SetComponentProperty(QWidget* Root, const std::string& Name, const std::string& PropName, const Variant& Value);
HRESULT GetComponentProperty(QWidget* Root, const std::string& Name, const std::string& PropName, Variant& Value);

// The component name of a control built from markup (its object name).
std::string XulComponentName(const QWidget* control);
// What an event passes besides the name: a check box's state (Boolean), an edit's text
// (wide text), Empty for other controls.
Variant XulItemValue(const QWidget* control);
