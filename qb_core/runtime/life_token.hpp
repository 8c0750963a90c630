#pragma once

// "This coroutine may outlive its owner." The owner holds a LifeToken; each
// coroutine (or callback) it starts takes a view and checks `alive()` after
// every wait before it touches the owner again. Views never keep the owner
// alive. One thread, like everything on the loop: no locks.
//
//   auto life = _life.view();
//   auto result = co_await job.wait();
//   if (!life.alive()) co_return;  // the owner is gone: touch nothing of it
//   _finish(result);

#include <memory>

namespace qb::rt {

class LifeToken {
 public:
  class View {
   public:
    View() = default;  // never alive
    bool alive() const noexcept { return !_life.expired(); }

   private:
    friend class LifeToken;
    explicit View(std::weak_ptr<const char> life) : _life(std::move(life)) {}
    std::weak_ptr<const char> _life;
  };

  LifeToken() = default;
  // One owner: the token is not copied with it.
  LifeToken(const LifeToken&) = delete;
  LifeToken& operator=(const LifeToken&) = delete;

  View view() const { return View(_life); }
  bool alive() const noexcept { return _life != nullptr; }
  // Ends the life before the owner's members go, for a destructor whose body
  // must already count as "gone". The destructor ends it anyway.
  void end() noexcept { _life.reset(); }

 private:
  std::shared_ptr<const char> _life = std::make_shared<const char>('\0');
};

}  // namespace qb::rt
