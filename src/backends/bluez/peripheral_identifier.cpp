/*
 * Derives identifiers by hashing text, so equal inputs give equal UUIDs and nothing has to be
 * stored.
 */
#include "backends/bluez/peripheral_identifier.h"

#include <algorithm>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <string>

namespace morvik::bluez {

Uuid nameBasedUuid(const Uuid& nameSpace, std::string_view name) {
  boost::uuids::uuid boostNamespace;
  std::copy(nameSpace.bytes().begin(), nameSpace.bytes().end(), boostNamespace.begin());
  // The byte-buffer overload hashes the name's bytes as they are; the string
  // overloads would widen each character first.
  const boost::uuids::uuid value =
      boost::uuids::name_generator_sha1(boostNamespace)(name.data(), name.size());
  Uuid::Bytes bytes;
  // Boost's UUID has 16 bytes, so `bytes` must have room for as many.
  std::copy(value.begin(), value.end(), bytes.begin());
  return Uuid(bytes);
}

Uuid peripheralIdentifier(std::string_view adapterAddress, std::string_view deviceAddress,
                          std::string_view addressType) {
  // Parsed once, on the first call; the constant must stay a parseable UUID.
  static const Uuid nameSpace = *Uuid::parse(kPeripheralIdNamespace);
  std::string name;
  // The 2 is for the slashes: two 17-character addresses and "public" need 17 + 17 + 6 + 2 = 42.
  name.reserve(adapterAddress.size() + deviceAddress.size() + addressType.size() + 2);
  name.append(adapterAddress).append("/").append(deviceAddress).append("/").append(addressType);
  return nameBasedUuid(nameSpace, name);
}

}  // namespace morvik::bluez
