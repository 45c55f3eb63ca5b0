/*
 * Mirrors bluetoothd's objects in four path-ordered maps, one per interface, so one path may have
 * entries in several of them. Whole answers pass through `reset` or `replaceSubtree` into `add`,
 * while `update` merges into single entries. Parent and child are worked out from the path text
 * each time, and the map order lets a search for children walk one contiguous run of keys.
 */
#include "backends/bluez/object_tree.h"

#include <algorithm>
#include <string_view>

#include "backends/bluez/dbus/bluez_properties.h"

namespace morvik::bluez {
namespace {

// The slash check keeps siblings with a common prefix apart: "/org/bluez/hci10" starts with
// "/org/bluez/hci1" but has '0' where the slash would be. A path is not below itself.
bool isBelow(const ObjectPath& path, const ObjectPath& ancestor) {
  return path.size() > ancestor.size() + 1 && path.compare(0, ancestor.size(), ancestor) == 0 &&
         path[ancestor.size()] == '/';
}

// Leaves the entry of `ancestor` itself alone; callers that want it gone erase it separately.
template <typename Table>
void eraseBelow(Table& table, const ObjectPath& ancestor) {
  std::erase_if(table, [&](const auto& entry) { return isBelow(entry.first, ancestor); });
}

// Calls `visit` for each direct child of `parent` in `table`, in path order,
// until it returns true. Every path below `parent` sorts after `parent`
// itself and before any other path that starts with it, since no character
// of an object path sorts before '/'.
template <typename Table, typename Visit>
bool visitChildren(const Table& table, const ObjectPath& parent, Visit visit) {
  auto it = table.lower_bound(parent);
  // Starting at `parent` instead of `parent + "/"` avoids building a string, but may land on the
  // parent itself.
  if (it != table.end() && it->first == parent) ++it;
  for (; it != table.end() && isBelow(it->first, parent); ++it) {
    // Deeper descendants can lie between two children in path order, so they are skipped rather
    // than ending the walk.
    if (isChildPath(it->first, parent) && visit(*it)) return true;
  }
  return false;
}

template <typename Table>
std::vector<ObjectPath> childrenIn(const Table& table, const ObjectPath& parent) {
  std::vector<ObjectPath> children;
  for (auto it = table.lower_bound(parent + "/"); it != table.end() && isBelow(it->first, parent);
       ++it) {
    if (isChildPath(it->first, parent)) children.push_back(it->first);
  }
  return children;
}

// The index of "/org/bluez/hciN", or nothing for a path of another shape.
std::optional<unsigned long> adapterIndex(std::string_view path) {
  constexpr std::string_view prefix = "/org/bluez/hci";
  // At most nine digits are accepted, so the largest index, 999999999, fits even a 32-bit
  // `unsigned long`.
  if (!path.starts_with(prefix) || path.size() == prefix.size() ||
      path.size() - prefix.size() > 9) {
    return std::nullopt;
  }
  unsigned long index = 0;
  for (const char c : path.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<unsigned long>(c - '0');
  }
  return index;
}

template <typename Table>
const typename Table::mapped_type* find(const Table& table, const ObjectPath& path) {
  const auto found = table.find(path);
  return found == table.end() ? nullptr : &found->second;
}

}  // namespace

// The search starts past the separating slash, so another slash means a deeper descendant: below
// "/a", "/a/b" is a child and "/a/b/c" is not.
bool isChildPath(const ObjectPath& path, const ObjectPath& parent) {
  return isBelow(path, parent) && path.find('/', parent.size() + 1) == ObjectPath::npos;
}

void ObjectTree::reset(const ManagedObjects& objects) {
  // `add` never erases, so without this, objects missing from the new answer would stay.
  clear();
  for (const auto& [path, interfaces] : objects) add(path, interfaces);
}

void ObjectTree::clear() {
  adapters_.clear();
  devices_.clear();
  services_.clear();
  characteristics_.clear();
}

// An interface that is present replaces the stored properties as a whole, unlike `update`; one
// that is absent leaves an existing entry untouched.
void ObjectTree::add(const ObjectPath& path, const ObjectInterfaces& interfaces) {
  if (interfaces.adapter) adapters_[path] = *interfaces.adapter;
  if (interfaces.device) devices_[path] = *interfaces.device;
  if (interfaces.service) services_[path] = *interfaces.service;
  if (interfaces.characteristic) characteristics_[path] = *interfaces.characteristic;
}

void ObjectTree::replaceSubtree(const ObjectPath& root, const ManagedObjects& objects) {
  adapters_.erase(root);
  devices_.erase(root);
  services_.erase(root);
  characteristics_.erase(root);
  eraseBelow(adapters_, root);
  eraseBelow(devices_, root);
  eraseBelow(services_, root);
  eraseBelow(characteristics_, root);
  // The root needs its own lookup because the range below starts at its first descendant. If
  // `objects` holds nothing there, the subtree stays erased.
  if (const auto found = objects.find(root); found != objects.end()) add(root, found->second);
  for (auto it = objects.lower_bound(root + "/"); it != objects.end() && isBelow(it->first, root);
       ++it) {
    add(it->first, it->second);
  }
}

void ObjectTree::remove(const ObjectPath& path, const std::vector<BluezInterface>& interfaces) {
  for (const BluezInterface interface : interfaces) {
    switch (interface) {
      case BluezInterface::Adapter:
        adapters_.erase(path);
        eraseBelow(devices_, path);
        eraseBelow(services_, path);
        eraseBelow(characteristics_, path);
        break;
      case BluezInterface::Device:
        devices_.erase(path);
        eraseBelow(services_, path);
        eraseBelow(characteristics_, path);
        break;
      case BluezInterface::GattService:
        services_.erase(path);
        eraseBelow(characteristics_, path);
        break;
      case BluezInterface::GattCharacteristic:
        characteristics_.erase(path);
        break;
    }
  }
}

void ObjectTree::update(const ObjectPath& path, const AdapterProperties& changed,
                        const InvalidatedProperties& invalidated) {
  AdapterProperties& ours = adapters_[path];
  mergeProperties(ours, changed, invalidated);
}

void ObjectTree::update(const ObjectPath& path, const DeviceProperties& changed,
                        const InvalidatedProperties& invalidated) {
  DeviceProperties& ours = devices_[path];
  // The merge comes first because the check below needs the new connection state; an absent state
  // counts as not connected.
  mergeProperties(ours, changed, invalidated);
  // bluetoothd drops the MTU with the link without signalling it; the next
  // link's MTU comes with that link.
  if (ours.connected != true) {
    for (auto it = characteristics_.lower_bound(path + "/");
         it != characteristics_.end() && isBelow(it->first, path); ++it) {
      it->second.mtu.reset();
    }
  }
}

void ObjectTree::update(const ObjectPath& path, const GattServiceProperties& changed,
                        const InvalidatedProperties& invalidated) {
  GattServiceProperties& ours = services_[path];
  mergeProperties(ours, changed, invalidated);
}

void ObjectTree::update(const ObjectPath& path, const GattCharacteristicProperties& changed,
                        const InvalidatedProperties& invalidated) {
  GattCharacteristicProperties& ours = characteristics_[path];
  mergeProperties(ours, changed, invalidated);
}

std::optional<ObjectPath> ObjectTree::firstAdapter() const {
  std::optional<ObjectPath> first;
  for (const auto& [path, adapter] : adapters_) {
    if (!first) {
      first = path;
      continue;
    }
    // Path order puts "hci10" before "hci2", so the walk holds index 10 first and then moves to 2.
    // With equal indexes the earlier path stays.
    const auto index = adapterIndex(path);
    const auto firstIndex = adapterIndex(*first);
    // Paths are visited in order, so a later one wins only by a lower index.
    if (index && (!firstIndex || *index < *firstIndex)) first = path;
  }
  return first;
}

// Null when the path has no entry. The pointer goes into the map, so it dangles once the entry is
// erased.
const AdapterProperties* ObjectTree::adapter(const ObjectPath& path) const {
  return find(adapters_, path);
}
const DeviceProperties* ObjectTree::device(const ObjectPath& path) const {
  return find(devices_, path);
}
const GattServiceProperties* ObjectTree::service(const ObjectPath& path) const {
  return find(services_, path);
}
const GattCharacteristicProperties* ObjectTree::characteristic(const ObjectPath& path) const {
  return find(characteristics_, path);
}

std::vector<ObjectPath> ObjectTree::devicesOf(const ObjectPath& adapter) const {
  return childrenIn(devices_, adapter);
}
std::vector<ObjectPath> ObjectTree::servicesOf(const ObjectPath& device) const {
  return childrenIn(services_, device);
}
std::vector<ObjectPath> ObjectTree::characteristicsOf(const ObjectPath& service) const {
  return childrenIn(characteristics_, service);
}

std::optional<std::int64_t> ObjectTree::reportedMtu(const ObjectPath& device,
                                                    std::int64_t minimum) const {
  std::optional<std::int64_t> found;
  visitChildren(services_, device, [&](const auto& service) {
    return visitChildren(characteristics_, service.first, [&](const auto& characteristic) {
      const auto& mtu = characteristic.second.mtu;
      // A smaller value does not end the search: with `minimum` 100 and characteristics reporting
      // 23 and then 185, the result is 185. Returning true stops the inner walk and, through its
      // result, the outer one.
      if (mtu && *mtu >= minimum) found = *mtu;
      return found.has_value();
    });
  });
  return found;
}

}  // namespace morvik::bluez
