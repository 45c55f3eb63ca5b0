/*
 * Turns each reported fault into a non-fatal GoogleTest failure, so the test continues.
 */
#include <gtest/gtest.h>

#include "support/fake_bluetoothd.h"

namespace morvik::testing {

void reportFakeBluetoothdFault(const std::string& fault) {
  ADD_FAILURE() << "the fake bluetoothd: " << fault;
}

}  // namespace morvik::testing
