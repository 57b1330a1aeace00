// An owned list of interface references, each with the caller's integer key and a
// running id that is never reused. Items are compared by their pointer value: the same
// object seen through another interface is another item.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ComBase.h"

struct TCLSFrame {
  int32_t Id = 0;
  int32_t Key = 0;
  ComPtr<IUnknown> Item;  // the list's own reference
};

class TGenericClassFrame {
 public:
  // The factory of NewItem: fills in the key and creates the item.
  using TCreateItemEvent = std::function<void(int32_t& key, ComPtr<IUnknown>& item)>;

  TGenericClassFrame() = default;
  TGenericClassFrame(const TGenericClassFrame&) = delete;
  TGenericClassFrame& operator=(const TGenericClassFrame&) = delete;
  ~TGenericClassFrame();

  void SetOnCreateItem(TCreateItemEvent callback) { m_onCreateItem = std::move(callback); }
  // A new item from the factory, appended. Without a factory, or when the factory
  // makes nothing, nothing is added: Item is null and *pIndex -1.
  void NewItem(int32_t* pIndex, ComPtr<IUnknown>& item);
  void Add(int32_t key, IUnknown* item, ComPtr<IUnknown>& added, int32_t* pIndex = nullptr);
  void Add(int32_t key, IUnknown* item) {
    ComPtr<IUnknown> ignored;
    Add(key, item, ignored);
  }
  void GetItem(int32_t index, ComPtr<IUnknown>& item) const;  // null out of range
  // The item as I (QueryInterface); null out of range or when it does not answer.
  template <class I>
  ComPtr<I> ItemAs(int32_t index) const {
    const TCLSFrame* f = Frame(index);
    return f ? ComPtr<I>::QueryFrom(f->Item.Get()) : ComPtr<I>();
  }
  const TCLSFrame* Frame(int32_t index) const;  // null out of range
  bool Delete(int32_t index);                    // false out of range
  bool Clear();                                  // deletes item 0 until none is left
  int32_t Count() const { return static_cast<int32_t>(m_items.size()); }
  bool IsEmpty() const { return m_items.empty(); }
  int32_t IndexOf(const IUnknown* item) const;  // first position; -1 when none
  int32_t IdOf(const IUnknown* item) const;     // id of the first; -1 when none
  int32_t NextId() const { return m_nextId; }

 private:
  int32_t Append(std::unique_ptr<TCLSFrame> frame);

  std::vector<std::unique_ptr<TCLSFrame>> m_items;
  int32_t m_nextId = 0;
  TCreateItemEvent m_onCreateItem;
};
