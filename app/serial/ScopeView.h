// The bit oscilloscope: a paint box that draws the model's grid and trace, and its panel
// with the zoom and freeze actions.
#pragma once

#include <QWidget>

#include "uScopeTrace.h"

class QAction;
class QToolBar;

class TScopeView : public QWidget {
  Q_OBJECT

 public:
  explicit TScopeView(TScopeModel& model, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  TScopeModel& m_model;
};

// The oscilloscope's panel: a toolbar for the window's zoom and freeze actions above the
// paint box. The panel owns the model (the ring lives as long as the window).
class TScopePanel : public QWidget {
  Q_OBJECT

 public:
  explicit TScopePanel(QWidget* parent = nullptr);

  TScopeModel& Model() { return m_model; }
  TScopeView* PaintBox() const { return m_paintBox; }
  void AddToolBarAction(QAction* action);

  // Each zoom step repaints at once.
  void ZoomIn();
  void ZoomOut();
  void ZoomAll();
  void SetFrozen(bool frozen);

 signals:
  void FreezeChanged(bool frozen);

 private:
  void Zoomed();

  TScopeModel m_model;
  QToolBar* m_bar;
  TScopeView* m_paintBox;
};
