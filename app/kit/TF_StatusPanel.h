// A panel of the status bar. It asks for the width of its whole text, never less than its
// least width, so a warning shows whole where the bar has room; where it has not, the text
// is cut at the end with "…" and the whole text is the panel's tooltip.
#pragma once

#include <QLabel>

class TStatusPanel : public QLabel {
  Q_OBJECT

 public:
  TStatusPanel(int leastWidth, QWidget* parent = nullptr);

  // Sets the text through this, not QLabel::setText, so that the tooltip follows.
  void SetText(const QString& text);
  // What the panel draws: its text, cut to the room it has.
  QString ShownText() const;

  QSize sizeHint() const override;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QRect TextRect() const;
  void UpdateTip();

  int m_leastWidth;
};
