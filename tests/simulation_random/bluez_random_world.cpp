#include "simulation_random/bluez_random_world.h"

namespace morvik::testing::random_simulation {

using namespace std::chrono_literals;

void BluezRandomWorld::move(const Step& step) {
  // The unknown printer has no device object: nothing of it ever changes.
  const bool known = step.printer < kPrinterCount;
  switch (step.kind) {
    case StepKind::Advertise:
      if (known) bluetoothd_.advertise(step.printer, static_cast<std::int16_t>(-40 - step.variant));
      break;
    case StepKind::StrangerAdvertises:
      bluetoothd_.strangerAdvertises(step.amount, step.variant);
      break;
    case StepKind::DropLink:
      // Reported through Connected=false; half the time the device object
      // goes as well (removed by its user).
      if (known) bluetoothd_.dropLink(step.printer, step.variant % 2 == 1);
      break;
    case StepKind::LoseLinkSilently:
      if (known) bluetoothd_.loseLinkSilently(step.printer);
      break;
    case StepKind::SetAck:
      if (known) {
        auto& conduct = bluetoothd_.conduct(step.printer);
        conduct.acknowledgementDelay = {};
        conduct.acknowledgementRefused = false;
        conduct.acknowledgementNever = false;
        if (step.variant < 4)
          conduct.acknowledgementDelay = std::chrono::milliseconds(step.amount % 50);
        if (step.variant == 4)
          conduct.acknowledgementDelay = std::chrono::milliseconds(4000 + step.amount % 4000);
        if (step.variant == 5) conduct.acknowledgementRefused = true;
        if (step.variant == 6) conduct.acknowledgementNever = true;
        // The MTU the printer negotiates, or now and then none. The write
        // sizes BlueZ reports never fall below a chunk (512 with response,
        // at least 20 without), so the simulated stack's invalid size has no
        // counterpart here.
        if (step.variant == 7)
          conduct.negotiatedMtu =
              step.amount % 4 == 0 ? 0 : static_cast<std::uint16_t>(23 + 97 * step.printer);
      }
      break;
    case StepKind::SetCanSend:
      // Commands have no readiness flag on D-Bus: the backend sends the next
      // one when bluetoothd has queued the last. Not ready to send maps to
      // bluetoothd queueing slowly, ready to queueing at once.
      if (known) {
        bluetoothd_.conduct(step.printer).commandDelay =
            step.variant % 2 == 0 ? Duration::zero()
                                  : std::chrono::milliseconds(30 + step.amount % 200);
      }
      break;
    case StepKind::SetConnectBehavior:
      if (known) {
        using Connection = PrinterConduct::Connection;
        auto& conduct = bluetoothd_.conduct(step.printer);
        conduct.connection = step.variant == 5   ? Connection::Refused
                             : step.variant == 6 ? Connection::NeverAnswered
                                                 : Connection::Made;
        // Failed service discovery: ServicesResolved never comes. Failed
        // characteristic discovery: the service has no characteristic.
        conduct.servicesUnresolved = step.variant == 7;
        conduct.characteristicMissing = step.variant == 4;
        conduct.answerBeforeConnected = step.variant == 1;
        conduct.databaseMoves = step.variant == 2;
      }
      break;
    case StepKind::SetDisconnectDelay:
      if (known) {
        auto& delay = bluetoothd_.conduct(step.printer).disconnectDelay;
        delay = 10ms;
        if (step.variant == 5) delay = 2s;
        if (step.variant == 6) delay.reset();
        if (step.variant == 7) delay = 8s;
      }
      break;
    case StepKind::SetBluetoothState:
      switch (step.variant) {
        case 4:
          bluetoothd_.setPowered(false, step.amount % 2 == 0);
          break;
        case 5:
          // Resetting: bluetoothd leaves the bus, until a later step (or the
          // end of the run) brings it back.
          bluetoothd_.leaveBus();
          break;
        case 6:
          // A refusing bus policy is final for the process: the backend stays
          // unauthorized. Rare, so that most runs keep a working stack.
          if (step.amount % 16 == 0) bluetoothd_.denyAccess();
          break;
        case 7:
          // bluetoothd restarts (org.bluez changes owner), or the adapter is
          // unplugged until a later step brings it back.
          if (step.amount % 2 == 0) {
            bluetoothd_.leaveBus();
            bluetoothd_.returnToBus();
          } else {
            bluetoothd_.unplugAdapter();
          }
          break;
        default:
          bluetoothd_.returnToBus();
          bluetoothd_.plugAdapter();
          bluetoothd_.setPowered(true);
          break;
      }
      break;
    default:
      break;
  }
}

void BluezRandomWorld::settle() {
  for (int printer = 0; printer < kPrinterCount; ++printer) {
    auto& conduct = bluetoothd_.conduct(printer);
    conduct.acknowledgementDelay = {};
    conduct.acknowledgementRefused = false;
    conduct.acknowledgementNever = false;
    conduct.commandDelay = {};
  }
  bluetoothd_.returnToBus();
  bluetoothd_.plugAdapter();
  bluetoothd_.setPowered(true);
}

std::unique_ptr<RandomWorld> makeBluezWorld() {
  return std::make_unique<BluezRandomWorld>();
}

}  // namespace morvik::testing::random_simulation
