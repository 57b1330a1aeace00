// The bar between the view and the status log. Unlike QSplitter it asks its owner
// before every move, so the window can refuse a size in a view.
#pragma once

#include <QWidget>
#include <functional>

class TSplitterBar : public QWidget {
  Q_OBJECT

 public:
  // Resized is the control below the bar; its new height is what CanResize is asked.
  TSplitterBar(QWidget* resized, QWidget* parent);

  std::function<bool(int& newSize)> CanResize;
  // Gives the control its new height; without it the bar sets a fixed height itself.
  std::function<void(int newSize)> Apply;
  std::function<void()> Moved;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  QWidget* m_resized;
  int m_pressY = 0;
  int m_pressHeight = 0;
  bool m_dragging = false;
  bool m_moved = false;
};
