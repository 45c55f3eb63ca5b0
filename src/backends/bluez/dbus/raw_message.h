#pragma once

#include <sdbus-c++/Message.h>
#include <systemd/sd-bus.h>

namespace morvik::bluez {

// The sd-bus message under an sdbus-c++ message. sdbus-c++ appends an array
// element by element and builds a signature string for every container it
// opens; sd-bus appends a byte array, or a whole dictionary, in one call.
class RawMessage : public sdbus::Message {
 public:
  RawMessage() = delete;

  static sd_bus_message* of(const sdbus::Message& message) {
    // A pointer to the protected member, named through this class, reads it
    // from any message.
    return static_cast<sd_bus_message*>(message.*(&RawMessage::msg_));
  }

  // The sdbus-c++ connection layer a message belongs to, for wrapping
  // another message of the same connection.
  static sdbus::internal::ISdBus* layerOf(const sdbus::Message& message) {
    return message.*(&RawMessage::sdbus_);
  }
};

// A reply that sd-bus handed to a handler of ours, read through sdbus-c++'s
// typed extraction. It holds a reference to the message while it lives.
class RawReply : public sdbus::MethodReply {
 public:
  RawReply(sd_bus_message* message, sdbus::internal::ISdBus* layer)
      : sdbus::MethodReply(message, layer) {}
};

}  // namespace morvik::bluez
