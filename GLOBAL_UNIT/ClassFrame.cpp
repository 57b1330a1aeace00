/*
 * Keeps an ordered list of owned frames, each pairing a counted reference with the caller's key
 * and an id stamped from a counter that only grows. Add and NewItem both enter through Append.
 * Delete and Clear take a frame out of the vector before releasing it, so an item's destructor
 * that reads the list already sees it shortened. Lookups compare raw pointer values.
 */
#include "ClassFrame.h"

TGenericClassFrame::~TGenericClassFrame() { Clear(); }

int32_t TGenericClassFrame::Append(std::unique_ptr<TCLSFrame> frame) {
  // Delete never lowers m_nextId, so after ids 0, 1 and 2 and a delete, the next item gets 3.
  frame->Id = m_nextId++;
  m_items.push_back(std::move(frame));
  return Count() - 1;
}

void TGenericClassFrame::NewItem(int32_t* pIndex, ComPtr<IUnknown>& item) {
  item = nullptr;
  if (pIndex) *pIndex = -1;
  if (!m_onCreateItem) return;
  auto frame = std::make_unique<TCLSFrame>();
  m_onCreateItem(frame->Key, frame->Item);
  // An item the factory left null is dropped here before Append, so it takes no id.
  if (!frame->Item) return;
  item = frame->Item;
  int32_t pos = Append(std::move(frame));
  if (pIndex) *pIndex = pos;
}

void TGenericClassFrame::Add(int32_t key, IUnknown* item, ComPtr<IUnknown>& added, int32_t* pIndex) {
  auto frame = std::make_unique<TCLSFrame>();
  frame->Key = key;
  frame->Item = ComPtr<IUnknown>(item);
  int32_t pos = Append(std::move(frame));
  added = ComPtr<IUnknown>(item);
  if (pIndex) *pIndex = pos;
}

void TGenericClassFrame::GetItem(int32_t index, ComPtr<IUnknown>& item) const {
  const TCLSFrame* f = Frame(index);
  item = f ? f->Item : nullptr;
}

const TCLSFrame* TGenericClassFrame::Frame(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return m_items[static_cast<size_t>(index)].get();
}

bool TGenericClassFrame::Delete(int32_t index) {
  if (index < 0 || index >= Count()) return false;
  // Out of the list first: releasing may destroy an item whose destructor comes back
  // to this list.
  std::unique_ptr<TCLSFrame> frame = std::move(m_items[static_cast<size_t>(index)]);
  // Later items move down one position, so their indexes change.
  m_items.erase(m_items.begin() + index);
  frame.reset();
  return true;
}

bool TGenericClassFrame::Clear() {
  while (!m_items.empty()) Delete(0);
  return true;
}

int32_t TGenericClassFrame::IndexOf(const IUnknown* item) const {
  for (size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i]->Item.Get() == item) return static_cast<int32_t>(i);
  return -1;
}

int32_t TGenericClassFrame::IdOf(const IUnknown* item) const {
  int32_t i = IndexOf(item);
  return i < 0 ? -1 : m_items[static_cast<size_t>(i)]->Id;
}
