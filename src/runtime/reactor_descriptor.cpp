#include "runtime/reactor_descriptor.h"

#include <boost/asio/detail/reactor_op.hpp>
#include <system_error>
#include <utility>

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "Descriptors are watched through Asio's epoll reactor."
#endif

namespace morvik {

// One operation queued with the reactor. Watching for readable, it runs its
// callback right where the reactor finds the descriptor readable and stays
// queued; waiting for writable, it ends at once and runs its callback from
// the loop. It deletes itself when the loop completes or discards it.
class ReactorDescriptor::Operation : public boost::asio::detail::reactor_op {
 public:
  static Operation* readable(std::weak_ptr<ReactorDescriptor> watched,
                             std::function<bool()> onReadable) {
    auto* operation = new Operation(std::move(watched));
    operation->onReadable_ = std::move(onReadable);
    return operation;
  }

  static Operation* writable(std::weak_ptr<ReactorDescriptor> watched,
                             std::function<void()> onWritable) {
    auto* operation = new Operation(std::move(watched));
    operation->onWritable_ = std::move(onWritable);
    return operation;
  }

 private:
  explicit Operation(std::weak_ptr<ReactorDescriptor> watched)
      : reactor_op(boost::system::error_code(), &Operation::perform, &Operation::complete),
        watched_(std::move(watched)) {}

  static status perform(reactor_op* base) {
    auto* operation = static_cast<Operation*>(base);
    if (!operation->onReadable_ || operation->watched_.expired()) return done;
    return operation->onReadable_() ? not_done : done;
  }

  // `owner` is null when the loop discards the operation unrun.
  static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                       const boost::system::error_code&, std::size_t) {
    auto* operation = static_cast<Operation*>(base);
    const bool run = owner && operation->onWritable_ && !operation->watched_.expired() &&
                     operation->ec_ != boost::asio::error::operation_aborted;
    const auto onWritable = run ? std::move(operation->onWritable_) : nullptr;
    delete operation;
    if (onWritable) onWritable();
  }

  // Expired once the descriptor object is gone.
  std::weak_ptr<ReactorDescriptor> watched_;
  std::function<bool()> onReadable_;
  std::function<void()> onWritable_;
};

ReactorDescriptor::ReactorDescriptor(boost::asio::io_context& context, int descriptor)
    : reactor_(
          boost::asio::use_service<Reactor>(static_cast<boost::asio::execution_context&>(context))),
      descriptor_(descriptor) {
  reactor_.init_task();
  if (const int error = reactor_.register_descriptor(descriptor_, state_)) {
    reactor_.cleanup_descriptor_data(state_);
    throw std::system_error(error, std::generic_category(), "watching a descriptor");
  }
}

ReactorDescriptor::~ReactorDescriptor() {
  weakFactory_.invalidate();
  // Queued operations are completed as aborted, which runs none of them.
  reactor_.deregister_descriptor(descriptor_, state_, false);
  reactor_.cleanup_descriptor_data(state_);
}

void ReactorDescriptor::watchReadable(std::function<bool()> onReadable) {
  start(Reactor::read_op, Operation::readable(weakFactory_.weak(), std::move(onReadable)));
}

void ReactorDescriptor::waitWritable(std::function<void()> onWritable) {
  start(Reactor::write_op, Operation::writable(weakFactory_.weak(), std::move(onWritable)));
}

void ReactorDescriptor::start(int operationType, Operation* operation) {
  // Not speculative: the reactor registers the descriptor with epoll again,
  // which reports it at once if it is readable (or writable) already.
  reactor_.start_op(operationType, descriptor_, state_, operation, false, false);
}

}  // namespace morvik
