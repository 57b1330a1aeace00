/*
 * Keeps the blocks as a vector of pointers from calloc. Add allocates and appends; Delete, Remove
 * and Clear all free through Delete, which calls OnDelete first, and the destructor runs Clear.
 */
#include "uPointerManager.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

TPointerManager::TPointerManager() = default;

// Only exactly 0 throws; a negative size is accepted, and Add then uses the call's size because
// m_blockSize is not positive.
TPointerManager::TPointerManager(int32_t size) : m_blockSize(size) {
  if (size == 0) throw std::logic_error("TPointerManager.Create: Size must not be null!");
}

TPointerManager::~TPointerManager() { Clear(); }

HRESULT TPointerManager::Add(void*& p, int32_t size) {
  // The manager's size wins when positive, else the call's: a manager of -3 given Add(p, 4)
  // allocates 4 bytes.
  int32_t n = m_blockSize > 0 ? m_blockSize : size;
  if (n <= 0) return E_INVALIDARG;
  // Reserving before calloc means a throwing reserve leaves nothing allocated, and the push_back
  // below then needs no reallocation, so the block cannot leak.
  m_blocks.reserve(m_blocks.size() + 1);  // so that push_back below cannot fail
  void* block = std::calloc(1, static_cast<size_t>(n));
  if (!block) {
    p = nullptr;
    return E_OUTOFMEMORY;
  }
  m_blocks.push_back(block);
  p = block;
  // OnAdd runs after the block is listed and P set.
  if (OnAdd) OnAdd(*this, block);
  return S_OK;
}

HRESULT TPointerManager::Delete(int32_t index) {
  if (index < 0 || index >= Count()) return E_FAIL;
  void* block = m_blocks[static_cast<size_t>(index)];
  // OnDelete sees the block still listed.
  if (OnDelete) OnDelete(*this, block);
  // The callback may have changed the list; take the block out wherever it is now.
  auto it = std::find(m_blocks.begin(), m_blocks.end(), block);
  if (it != m_blocks.end()) {
    m_blocks.erase(it);
    std::free(block);
  }
  return S_OK;
}

HRESULT TPointerManager::Remove(const void* p) {
  int32_t i = IndexOf(p);
  return i < 0 ? E_FAIL : Delete(i);
}

// Deleting the last block each time shifts nothing and gives the order last to first.
void TPointerManager::Clear() {
  while (!m_blocks.empty()) Delete(Count() - 1);
}

HRESULT TPointerManager::Get(int32_t index, void*& p) const {
  if (index < 0 || index >= Count()) {
    p = nullptr;
    return E_FAIL;
  }
  p = m_blocks[static_cast<size_t>(index)];
  return S_OK;
}

HRESULT TPointerManager::First(void*& p) const { return Get(0, p); }

int32_t TPointerManager::IndexOf(const void* p) const {
  auto it = std::find(m_blocks.begin(), m_blocks.end(), p);
  // Linear search; the first match wins.
  return it == m_blocks.end() ? -1 : static_cast<int32_t>(it - m_blocks.begin());
}
