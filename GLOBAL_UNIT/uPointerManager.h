// An owned list of zero-filled memory blocks. The owner keeps what it likes in a block
// and releases whatever the block refers to in OnDelete; the manager frees only the
// block itself.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ComBase.h"

class TPointerManager {
 public:
  using TBlockEvent = std::function<void(TPointerManager& sender, void* p)>;

  // Every block gets the size passed to Add.
  TPointerManager();
  // Every block gets Size bytes, whatever Add is given; Size 0 throws std::logic_error.
  explicit TPointerManager(int32_t size);
  TPointerManager(const TPointerManager&) = delete;
  TPointerManager& operator=(const TPointerManager&) = delete;
  ~TPointerManager();

  // E_INVALIDARG when the size to use is 0 or less, E_OUTOFMEMORY when no memory is
  // left (P then null); otherwise P is the new block, OnAdd has seen it, and S_OK.
  HRESULT Add(void*& p, int32_t size = 0);
  template <class T>
  HRESULT Add(T*& p, int32_t size = 0) {
    void* v = p;
    HRESULT hr = Add(v, size);
    p = static_cast<T*>(v);
    return hr;
  }
  HRESULT Delete(int32_t index);      // E_FAIL out of range
  HRESULT Remove(const void* p);      // E_FAIL when not held
  void Clear();                       // from the last block to the first
  int32_t Count() const { return static_cast<int32_t>(m_blocks.size()); }
  HRESULT Get(int32_t index, void*& p) const;  // E_FAIL and null out of range
  HRESULT First(void*& p) const;               // E_FAIL and null when empty
  int32_t IndexOf(const void* p) const;        // -1 when not held
  int32_t BlockSize() const { return m_blockSize; }

  TBlockEvent OnAdd;     // after a block was added
  TBlockEvent OnDelete;  // before a block is freed

 private:
  std::vector<void*> m_blocks;
  int32_t m_blockSize = 0;
};
