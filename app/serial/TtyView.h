// The data terminal: the TTY screen on a widget, and its panel with the receive
// indicator, the colour selectors and the clear action.
#pragma once

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QFont>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <string_view>

#include "uTtyScreen.h"

class QAction;
class QLabel;
class QLineEdit;
class QToolBar;
class TColorSelector;

class TTtyView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit TTtyView(QWidget* parent = nullptr);

  TTtyScreen& Screen() { return m_screen; }
  const TTtyScreen& Screen() const { return m_screen; }
  const TTypedCellStack& TypedCells() const { return m_typed; }

  // Received bytes; the view follows the newest line unless the user scrolled back.
  void Feed(std::string_view bytes);
  // Our own text in fixed colours (the greeting).
  void WriteText(std::string_view text, int32_t fg, int32_t bg);
  void MoveCursor(int col, int row);
  void Clear();

  void SetBackgroundColor(int32_t bgr);
  void SetTextColor(int32_t bgr);
  // The colour that typed cells take when their key is released.
  void SetTypedColor(int32_t bgr) { m_typedColor = static_cast<uint32_t>(bgr) & 0xFFFFFF; }
  int32_t BackgroundColor() const { return static_cast<int32_t>(m_backColor); }
  int32_t TextColor() const { return static_cast<int32_t>(m_textColor); }

  // The bytes a key sends to the port; empty for keys that send nothing (cursor keys
  // move the cursor here only). Characters beyond Latin-1 cannot be sent.
  static QByteArray KeyBytes(const QKeyEvent& e);

 signals:
  void Typed(const QByteArray& bytes);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void Changed();
  void UpdateScrollBars();
  QColor Resolve(uint32_t c) const;
  bool AtBottom() const;

  TTtyScreen m_screen;
  TTypedCellStack m_typed;
  QFont m_font;
  QFont m_boldFont;
  int m_cellW = 8;
  int m_cellH = 16;
  int m_ascent = 12;
  uint32_t m_backColor = 0;
  uint32_t m_textColor = 0x00FFFF;
  uint32_t m_typedColor = 0xFF0000;
  QTimer m_blink;
  bool m_cursorOn = true;
};

// The terminal view's panel: toolbar with clear and the three colour selectors, the
// "Rxd" indicator, and the terminal.
class TTerminalPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TTerminalPanel(QWidget* parent = nullptr);

  TTtyView* Terminal() const { return m_term; }
  QLabel* RxdLabel() const { return m_lblRxd; }
  QTimer* RxdTimer() const { return m_tmrRxdOff; }
  // The window's clear action goes first on the toolbar.
  void AddToolBarAction(QAction* action);
  TColorSelector* BackgroundSelector() const { return m_selBgrnd; }
  TColorSelector* TxdSelector() const { return m_selTxd; }
  TColorSelector* RxdSelector() const { return m_selRxd; }
  QLineEdit* CharFilterEdit() const { return m_edCharFilter; }

  // The three selectors' colours, with the terminal following them.
  void SetColors(int32_t background, int32_t rxd, int32_t txd);
  // The start-up line: bottom row, olive on black.
  void Greet();
  // Received bytes: shown, and the indicator lights for 100 ms.
  void Received(std::string_view bytes);
  // Clears and puts the cursor on the bottom row.
  void ClearTerminal();

 private:
  void RxdOff();

  TTtyView* m_term;
  QLabel* m_lblRxd;
  QTimer* m_tmrRxdOff;
  QToolBar* m_bar;
  TColorSelector* m_selBgrnd;
  TColorSelector* m_selTxd;
  TColorSelector* m_selRxd;
  QLineEdit* m_edCharFilter;
};
