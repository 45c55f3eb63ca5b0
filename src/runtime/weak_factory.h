#pragma once

#include <memory>

namespace morvik {

// How the tree drops a callback that arrives after its object is gone: the
// callback captures a std::weak_ptr to the object and locks it first,
//
//   queue.post([weak = weakFactory_.weak()] {
//     auto self = weak.lock();
//     if (!self) return;  // the object went first
//     ...
//   });
//
// An object owned by a shared_ptr hands out weak_from_this(); any other
// object holds a WeakFactory, declared as its last member so that it dies
// first and no callback reaches a half-destroyed object. Both give the same
// std::weak_ptr, so a callback reads alike whoever owns its object. A
// pointer locked from a factory does not keep the object alive: a callback
// must not destroy its own object. When a callback must also be dropped
// because its operation is over (a scan or a link replaced by a newer one),
// it carries a stamp of that operation's Epoch as well (runtime/epoch.h).
// Everything here is touched on the main queue's thread only.
template <typename T>
class WeakFactory {
 public:
  explicit WeakFactory(T* object) : object_(object) {}
  WeakFactory(const WeakFactory&) = delete;
  WeakFactory& operator=(const WeakFactory&) = delete;

  // A pointer that expires when this factory dies or is invalidated.
  std::weak_ptr<T> weak() const { return std::shared_ptr<T>(token_, object_); }

  // Expires every pointer handed out so far, for a destructor that must cut
  // its callbacks off before it tears down the rest of the object.
  void invalidate() { token_ = std::make_shared<Token>(); }

 private:
  struct Token {};

  T* object_;
  std::shared_ptr<Token> token_ = std::make_shared<Token>();
};

}  // namespace morvik
