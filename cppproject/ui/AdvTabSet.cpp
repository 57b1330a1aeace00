#include "AdvTabSet.h"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>

#include <set>

namespace {
TAdvTabSetItem* ItemOf(const QVariant& data) {
  return static_cast<TAdvTabSetItem*>(data.value<void*>());
}

// A tab's text marks its shortcut with "&"; a file name's own "&" is doubled to show.
QString TabText(const std::string& caption) { return QString::fromStdString(caption).replace('&', "&&"); }
std::string CaptionOf(QString text) { return text.replace("&&", "&").toStdString(); }

// The bars alive now: a drag's data names its bar by address, which is only looked up
// among these.
std::set<const TAdvTabSet*>& LiveBars() {
  static std::set<const TAdvTabSet*> bars;
  return bars;
}
}  // namespace

TAdvTabSetItem::~TAdvTabSetItem() {
  if (!m_set) return;
  if (m_set->m_current == this) m_set->m_current = nullptr;
  const int at = Index();
  if (at >= 0) {
    m_set->setTabData(at, QVariant());
    m_set->removeTab(at);
  }
}

int TAdvTabSetItem::Index() const { return m_set ? m_set->IndexOfItem(this) : -1; }

std::string TAdvTabSetItem::Caption() const {
  const int at = Index();
  return at < 0 ? std::string() : CaptionOf(m_set->tabText(at));
}

void TAdvTabSetItem::SetCaption(const std::string& caption) {
  const int at = Index();
  if (at >= 0) m_set->setTabText(at, TabText(caption));
}

TAdvTabSet::TAdvTabSet(QWidget* parent) : QTabBar(parent) {
  connect(this, &QTabBar::currentChanged, this, &TAdvTabSet::CurrentTabChanged);
  LiveBars().insert(this);
}

TAdvTabSet::~TAdvTabSet() {
  LiveBars().erase(this);
  // QTabBar's own destruction sends no signals to us any more; just let the items go.
  disconnect(this, &QTabBar::currentChanged, this, &TAdvTabSet::CurrentTabChanged);
  for (int i = 0; i < count(); ++i)
    if (TAdvTabSetItem* item = Item(i)) item->m_set = nullptr;
}

std::unique_ptr<TAdvTabSetItem> TAdvTabSet::AddItem(const std::string& caption) {
  std::unique_ptr<TAdvTabSetItem> item(new TAdvTabSetItem(this));
  // The data first: adding the first tab makes it current at once.
  const bool wasBlocked = blockSignals(true);
  const int at = addTab(TabText(caption));
  setTabData(at, QVariant::fromValue(static_cast<void*>(item.get())));
  blockSignals(wasBlocked);
  if (count() == 1) CurrentTabChanged(at);
  return item;
}

TAdvTabSetItem* TAdvTabSet::Item(int index) const {
  return index < 0 || index >= count() ? nullptr : ItemOf(tabData(index));
}

int TAdvTabSet::IndexOfItem(const TAdvTabSetItem* item) const {
  if (!item) return -1;
  for (int i = 0; i < count(); ++i)
    if (ItemOf(tabData(i)) == item) return i;
  return -1;
}

void TAdvTabSet::SetCurrentItem(TAdvTabSetItem* item) {
  const int at = IndexOfItem(item);
  if (at >= 0) setCurrentIndex(at);
}

void TAdvTabSet::CurrentTabChanged(int index) {
  TAdvTabSetItem* to = Item(index);
  if (to && to == m_current) return;
  TAdvTabSetItem* from = m_current;
  m_current = to;
  emit Changing(from, to);
  emit Changed(to);
}

QMimeData* TAdvTabSet::NewDragData() const {
  auto* data = new QMimeData;
  data->setData(DragMimeType(), QByteArray::number(reinterpret_cast<quintptr>(this)));
  return data;
}

TAdvTabSet* TAdvTabSet::FromDragData(const QMimeData* data) {
  if (!data || !data->hasFormat(DragMimeType())) return nullptr;
  bool ok = false;
  const quintptr address = data->data(DragMimeType()).toULongLong(&ok);
  if (!ok) return nullptr;
  for (const TAdvTabSet* bar : LiveBars())
    if (reinterpret_cast<quintptr>(bar) == address) return const_cast<TAdvTabSet*>(bar);
  return nullptr;
}

void TAdvTabSet::mousePressEvent(QMouseEvent* event) {
  m_pressed = event->button() == Qt::LeftButton && tabAt(event->position().toPoint()) >= 0;
  m_pressAt = event->position().toPoint();
  QTabBar::mousePressEvent(event);
}

void TAdvTabSet::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  const int distance = QApplication::startDragDistance();
  // Sideways the tab moves within the bar; pulled out of it, it is dragged elsewhere.
  if (m_pressed && (event->buttons() & Qt::LeftButton) && (at.y() < -distance || at.y() > height() + distance) &&
      CurrentItem()) {
    m_pressed = false;
    // The bar's own move ends first, as if the button had been let go where it was pressed.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(m_pressAt), event->globalPosition(), Qt::LeftButton,
                        Qt::NoButton, event->modifiers());
    QTabBar::mouseReleaseEvent(&release);
    auto* drag = new QDrag(this);
    drag->setMimeData(NewDragData());
    drag->exec(Qt::CopyAction);
    return;
  }
  QTabBar::mouseMoveEvent(event);
}
