#pragma once

// Registered callbacks with RAII removal. Callers iterate a snapshot and skip
// entries cancelled meanwhile, so a callback may cancel itself or add others.

#include <memory>
#include <vector>

#include "qb_core/runtime/subscription.hpp"

namespace qb::rt {

template <class Fn>
class ListenerList {
 public:
  struct Entry {
    Fn fn;
    bool active = true;
  };
  using Snapshot = std::vector<std::shared_ptr<Entry>>;

  ListenerList() : _entries(std::make_shared<Snapshot>()) {}

  Subscription add(Fn fn) {
    auto e = std::make_shared<Entry>(Entry{std::move(fn)});
    _entries->push_back(e);
    std::weak_ptr<Snapshot> wl = _entries;
    std::weak_ptr<Entry> we = e;
    return Subscription([wl, we] {
      auto e = we.lock();
      if (!e) return;
      e->active = false;
      if (auto l = wl.lock()) std::erase(*l, e);
    });
  }

  Snapshot snapshot() const { return *_entries; }

  // Calls every entry of the snapshot that is still active.
  template <class... A>
  static void call(const Snapshot& snapshot, const A&... args) {
    for (const auto& e : snapshot)
      if (e->active) e->fn(args...);
  }

  std::size_t size() const noexcept { return _entries->size(); }
  bool empty() const noexcept { return _entries->empty(); }

 private:
  std::shared_ptr<Snapshot> _entries;
};

}  // namespace qb::rt
