#pragma once

#include <cstdint>

namespace morvik {

// Tells the callbacks of an object's current operation of one kind (its
// scan, its link) from those of one that is over. A callback takes a stamp
// when it is made and, once it runs, does nothing unless its stamp is still
// current; advancing the epoch ends the operation in progress, so that what
// it left queued or pending is dropped. It goes with the weak pointer that
// drops callbacks of an object that is gone (runtime/weak_factory.h).
class Epoch {
 public:
  class Stamp {
   public:
    bool operator==(const Stamp&) const = default;

   private:
    friend class Epoch;
    explicit Stamp(std::uint64_t value) : value_(value) {}
    std::uint64_t value_;
  };

  // The stamp of the operation in progress.
  Stamp current() const { return Stamp(value_); }
  // Ends the operation in progress; what comes next is a new one, whose stamp
  // is returned.
  Stamp advance() { return Stamp(++value_); }
  bool isCurrent(Stamp stamp) const { return stamp.value_ == value_; }

 private:
  std::uint64_t value_ = 0;
};

}  // namespace morvik
