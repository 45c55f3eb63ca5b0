/*
 * Plays random steps on the simulated Bluetooth stack. The constructor registers the printers with
 * differing write abilities, move() turns a step into a change to the backend or to one printer's
 * scripted behaviour, and settle() restores acknowledgements, room to send and power. The state
 * changed here lives in the backend reached through h_, so a behaviour set by one step lasts until
 * another overwrites it. A step's variant picks the case, and its amount supplies delays and
 * identifiers.
 */
#include "simulation_random/simulated_random_world.h"

#include <cstdio>

namespace morvik::testing::random_simulation {

using namespace std::chrono_literals;

SimulatedRandomWorld::SimulatedRandomWorld() {
  namespace property = characteristic_property;
  // A printer written with response, one without response that only a scan
  // finds and that runs out of room often, and one that offers both.
  const std::uint32_t properties[kPrinterCount] = {
      property::kWrite, property::kWriteWithoutResponse,
      property::kWrite | property::kWriteWithoutResponse};
  for (int i = 0; i < kPrinterCount; ++i) {
    auto& printer = h_.backend.addPeripheral(printerId(i));
    printer.behavior().name = "Printer " + std::to_string(i);
    printer.behavior().retrievable = i != 1;
    printer.behavior().services = {{bt("FFE0"), {{bt("FFE1"), properties[i]}}}};
    // The limits differ per printer and per write type: 20, 117 and 214 bytes with response, 20,
    // 73 and 126 without.
    printer.behavior().maxWriteWithResponse = 20 + 97 * i;
    printer.behavior().maxWriteWithoutResponse = 20 + 53 * i;
    if (i == 1) printer.behavior().withoutResponseBudget = 3;
  }
  // Printer 1 cannot be retrieved, so it gets a standing advertisement here; move() skips it in
  // its Advertise case.
  SimulatedBehavior::AdvertisingSpec advertising;
  advertising.localName = "Printer 1";
  advertising.serviceUuids = {bt("FFE0")};
  advertising.isConnectable = true;
  h_.backend.setAdvertising(printerId(1), advertising);
}

Uuid SimulatedRandomWorld::printerId(int printer) const {
  // The last printer is one the stack has never heard of.
  return testId(printer < kPrinterCount ? printer + 1 : 0x99);
}

// Needs an index below kPrinterCount: the peripheral is dereferenced without a null check.
const std::vector<std::uint8_t>& SimulatedRandomWorld::received(int printer) const {
  return h_.backend.peripheral(printerId(printer))->received();
}

void SimulatedRandomWorld::move(const Step& step) {
  const Uuid peripheral = printerId(step.printer);
  // Null for the identifier that was never registered, which is why the cases below test it before
  // touching a printer.
  const auto simulated = h_.backend.peripheral(peripheral);
  switch (step.kind) {
    case StepKind::Advertise:
      if (simulated && step.printer != 1) {
        SimulatedBehavior::AdvertisingSpec advertising;
        advertising.localName = "Printer " + std::to_string(step.printer);
        advertising.serviceUuids = {bt("FFE0")};
        h_.backend.advertise(peripheral, SimulatedBackend::advertisementData(advertising),
                             -40 - step.variant);
      }
      break;
    // Amounts 1 and 4001 give the same stranger, 0x1001. The range starts well above the printers'
    // identifiers, so the two never collide.
    case StepKind::StrangerAdvertises: {
      // Strangers rotate identifiers, names and 128-bit services.
      const Uuid stranger = testId(0x1000 + static_cast<int>(step.amount % 4000));
      h_.backend.addPeripheral(stranger);
      // Indexed directly by the variant, as kStates is below, so variants must stay within 0 to 7.
      static const char* const kNames[] = {
          "Earbuds", "TV", "Receipt Printer X", "", "  \n ", "POS-58 printer", "\xff\xfe", "Watch"};
      // Variant 3 leaves the name key out altogether instead of sending the empty string.
      AdvertisementData data;
      if (step.variant != 3)
        data[advertisement_key::kLocalName] = std::string(kNames[step.variant]);
      std::vector<BluetoothUuid> services;
      // Sends variant + 1 services; amount 0x10 with variant 1 gives one starting 00000010 and one
      // starting 00000011.
      for (int i = 0; i <= step.variant; ++i) {
        char text[37];
        std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", step.amount + i, i);
        services.push_back(*BluetoothUuid::parse(text));
      }
      data[advertisement_key::kServiceUuids] = std::move(services);
      if (step.variant % 2) data[advertisement_key::kIsConnectable] = 1.0;
      h_.backend.advertise(stranger, std::move(data), step.variant == 0 ? kNoRssiReading : -70);
      break;
    }
    case StepKind::DropLink:
      if (simulated) {
        simulated->dropLink(step.variant % 2 ? std::optional<std::string>("Out of range.")
                                             : std::nullopt);
      }
      break;
    case StepKind::LoseLinkSilently:
      if (simulated) simulated->dropLinkSilently();
      break;
    case StepKind::SetAck:
      if (simulated) {
        auto& ack = simulated->behavior().ack;
        // Starts from the defaults so that an earlier refusal or silence does not linger. Variants
        // 0 to 3 then wait under 50 ms (amount 130 gives 30), and variant 4 waits 4000 to 7999 ms.
        ack = {};
        if (step.variant < 4) ack.delay = std::chrono::milliseconds(step.amount % 50);
        if (step.variant == 4) ack.delay = std::chrono::milliseconds(4000 + step.amount % 4000);
        if (step.variant == 5) ack.error = "Write rejected.";
        if (step.variant == 6) ack.never = true;
        // Now and then the peripheral reports a write size it cannot take.
        const std::int64_t size =
            step.variant == 7 && step.amount % 4 == 0 ? 0 : 20 + 97 * step.printer;
        // Both write types now share one limit, so printer 1 goes from 73 to 117 bytes without
        // response.
        simulated->behavior().maxWriteWithResponse = size;
        simulated->behavior().maxWriteWithoutResponse = size;
      }
      break;
    case StepKind::SetCanSend:
      if (simulated) simulated->setCanSendWriteWithoutResponse(step.variant % 2 == 0);
      break;
    case StepKind::SetConnectBehavior:
      if (simulated) {
        auto& behavior = simulated->behavior();
        // Every field is rewritten on each step, so at most one stage fails at a time:
        // characteristics for 4, connecting for 5 and 6, services for 7. Variants 0 to 3 connect
        // normally.
        behavior.connectResult = step.variant == 5   ? SimulatedBehavior::ConnectResult::Fail
                                 : step.variant == 6 ? SimulatedBehavior::ConnectResult::Never
                                                     : SimulatedBehavior::ConnectResult::Ok;
        behavior.servicesError =
            step.variant == 7 ? std::optional<std::string>("No GATT.") : std::nullopt;
        behavior.characteristicsErrors.clear();
        if (step.variant == 4) behavior.characteristicsErrors = {{bt("FFE0"), "Unreadable."}};
      }
      break;
    case StepKind::SetDisconnectDelay:
      if (simulated) {
        auto& delay = simulated->behavior().disconnectDelay;
        delay = std::chrono::milliseconds(10);
        if (step.variant == 5) delay = 2s;
        // With no delay set, the optional is empty, unlike a delay of zero.
        if (step.variant == 6) delay.reset();
        if (step.variant == 7) delay = 8s;
      }
      break;
    case StepKind::SetBluetoothState: {
      // PoweredOn fills half the table, so half the variants keep or bring back power.
      static const ManagerState kStates[] = {ManagerState::PoweredOn,    ManagerState::PoweredOn,
                                             ManagerState::PoweredOn,    ManagerState::PoweredOn,
                                             ManagerState::PoweredOff,   ManagerState::Resetting,
                                             ManagerState::Unauthorized, ManagerState::Unknown};
      h_.backend.setState(kStates[step.variant]);
      break;
    }
    default:
      break;
  }
}

// Connect behaviour, disconnect delays and write limits stay as the last steps left them.
void SimulatedRandomWorld::settle() {
  for (int printer = 0; printer < kPrinterCount; ++printer) {
    const auto simulated = h_.backend.peripheral(printerId(printer));
    simulated->behavior().ack = {};
    simulated->setCanSendWriteWithoutResponse(true);
  }
  h_.backend.setState(ManagerState::PoweredOn);
}

std::unique_ptr<RandomWorld> makeSimulatedWorld() {
  return std::make_unique<SimulatedRandomWorld>();
}

}  // namespace morvik::testing::random_simulation
