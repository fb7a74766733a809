#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace net {

// Objects kept for reuse across connections: at most `MaxIdle` wait here, and more go back to
// the allocator, so a burst does not pin its memory. `Tag` keeps unrelated lists apart.
template <class Tag, class T, std::size_t MaxIdle>
class FreeList {
 public:
  static std::optional<T> Take() {
    List& list = The();
    std::lock_guard lock(list.m);
    if (list.items.empty()) return std::nullopt;
    std::optional<T> item(std::move(list.items.back()));
    list.items.pop_back();
    return item;
  }

  static void Give(T&& item) {
    List& list = The();
    std::lock_guard lock(list.m);
    if (list.items.size() < MaxIdle) list.items.push_back(std::move(item));
  }

 private:
  struct List {
    std::mutex m;
    std::vector<T> items;
  };
  static List& The() {
    static List* list = new List;  // outlives connections that end during exit
    return *list;
  }
};

}  // namespace net
