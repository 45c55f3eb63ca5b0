#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backends/bluez/dbus/bluez_types.h"

namespace morvik::bluez {

// bluetoothd's objects as the backend last heard of them: the answer of
// GetManagedObjects, kept current by InterfacesAdded/Removed and
// PropertiesChanged. Objects are found by path; children by path prefix
// (".../dev_X/service000c/char000d"), which holds whatever the properties say.
class ObjectTree {
 public:
  void reset(const ManagedObjects& objects);
  void clear();

  void add(const ObjectPath& path, const ObjectInterfaces& interfaces);
  // Replaces the object at `root` and everything below it with what
  // `objects` (a whole GetManagedObjects answer) holds there.
  void replaceSubtree(const ObjectPath& root, const ManagedObjects& objects);
  // Removing the adapter or device interface removes everything below the
  // object too: bluetoothd may not say so in the order we need.
  void remove(const ObjectPath& path, const std::vector<BluezInterface>& interfaces);

  // Merges a PropertiesChanged: changed values replace ours, invalidated ones
  // are forgotten. Unknown objects are created: a signal can outrun its
  // InterfacesAdded on a busy bus, and the values are still true. A device
  // that is not connected has no MTU.
  void update(const ObjectPath& path, const AdapterProperties& changed,
              const InvalidatedProperties& invalidated);
  void update(const ObjectPath& path, const DeviceProperties& changed,
              const InvalidatedProperties& invalidated);
  void update(const ObjectPath& path, const GattServiceProperties& changed,
              const InvalidatedProperties& invalidated);
  void update(const ObjectPath& path, const GattCharacteristicProperties& changed,
              const InvalidatedProperties& invalidated);

  // The adapter with the lowest index ("/org/bluez/hci0" before
  // "/org/bluez/hci1" before "/org/bluez/hci10"); paths of another shape
  // come after those, in path order.
  std::optional<ObjectPath> firstAdapter() const;

  const AdapterProperties* adapter(const ObjectPath& path) const;
  const DeviceProperties* device(const ObjectPath& path) const;
  const GattServiceProperties* service(const ObjectPath& path) const;
  const GattCharacteristicProperties* characteristic(const ObjectPath& path) const;

  // The devices of an adapter, the services of a device and the
  // characteristics of a service, in path order.
  std::vector<ObjectPath> devicesOf(const ObjectPath& adapter) const;
  std::vector<ObjectPath> servicesOf(const ObjectPath& device) const;
  std::vector<ObjectPath> characteristicsOf(const ObjectPath& service) const;

  // The first MTU of at least `minimum` that a characteristic of the device
  // reports, services and characteristics in path order. Allocates nothing:
  // a print asks for it before every chunk.
  std::optional<std::int64_t> reportedMtu(const ObjectPath& device, std::int64_t minimum) const;

 private:
  std::map<ObjectPath, AdapterProperties> adapters_;
  std::map<ObjectPath, DeviceProperties> devices_;
  std::map<ObjectPath, GattServiceProperties> services_;
  std::map<ObjectPath, GattCharacteristicProperties> characteristics_;
};

// Whether `path` is a direct child of `parent`.
bool isChildPath(const ObjectPath& path, const ObjectPath& parent);

}  // namespace morvik::bluez
