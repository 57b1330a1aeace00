// The file tab bar of the C/C++ view: a QTabBar whose tabs are objects, so that a file's
// editor can hold its tab whatever the tabs around it do. Destroying an item removes its
// tab.
#pragma once

#include <QPoint>
#include <QTabBar>

#include <memory>
#include <string>

class QMimeData;
class TAdvTabSet;

class TAdvTabSetItem {
 public:
  ~TAdvTabSetItem();  // removes the tab
  TAdvTabSetItem(const TAdvTabSetItem&) = delete;
  TAdvTabSetItem& operator=(const TAdvTabSetItem&) = delete;

  // Null once the tab bar is gone.
  TAdvTabSet* TabSet() const { return m_set; }
  // The tab's position in the bar; -1 without a bar.
  int Index() const;
  std::string Caption() const;
  void SetCaption(const std::string& caption);

 private:
  friend class TAdvTabSet;
  explicit TAdvTabSetItem(TAdvTabSet* set) : m_set(set) {}
  TAdvTabSet* m_set;
};

class TAdvTabSet : public QTabBar {
  Q_OBJECT
 public:
  explicit TAdvTabSet(QWidget* parent = nullptr);
  ~TAdvTabSet() override;  // items still held by others stay valid, without a bar

  // A new tab at the end; the caller owns it. The first tab becomes the current one
  // (Changing and Changed are sent as for any switch).
  std::unique_ptr<TAdvTabSetItem> AddItem(const std::string& caption);
  TAdvTabSetItem* Item(int index) const;  // null outside the tabs
  int IndexOfItem(const TAdvTabSetItem* item) const;
  TAdvTabSetItem* CurrentItem() const { return Item(currentIndex()); }
  void SetCurrentItem(TAdvTabSetItem* item);

  // A tab pulled out of the bar (up or down, past the drag distance) is dragged with
  // this data, which names the bar; the tab dragged is the current one.
  QMimeData* NewDragData() const;
  // The live bar a drag's data names, or null for any other data.
  static TAdvTabSet* FromDragData(const QMimeData* data);
  static const char* DragMimeType() { return "application/x-tarvoflash-tab"; }

 signals:
  // Every switch of the current tab, by the user or by code, sends Changing and then
  // Changed. Changing comes first so that the file that was shown can keep its caret
  // and scroll position while the memo still shows it: From is the tab that was
  // current, null when there was none or it was just removed.
  void Changing(TAdvTabSetItem* from, TAdvTabSetItem* to);
  void Changed(TAdvTabSetItem* to);

 private:
  friend class TAdvTabSetItem;
  void CurrentTabChanged(int index);
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  TAdvTabSetItem* m_current = nullptr;
  QPoint m_pressAt;
  bool m_pressed = false;
};
