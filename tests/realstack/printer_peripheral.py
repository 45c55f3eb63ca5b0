#!/usr/bin/python3
"""A BLE receipt printer of our own, served by the real bluetoothd on one adapter.

It registers, through bluetoothd's D-Bus API, a GATT application with the
printer service 0x18F0 and two characteristics, and an advertisement of that
service with a local name:

- 0x2AF1 allows write without response and write (the usual printer);
- WRITE_ONLY_UUID allows write with response only, to see a job go as Write
  Requests.

Every value written to either is appended to a JSON-lines log
(time, characteristic, hex value), which the scenario driver reads to compare
what the printer received with what was printed.

The emulated controllers send an advertising report only when advertising or
scanning is switched on, so while nothing is connected the advertisement is
unregistered and registered again about every second. When bluetoothd leaves
the bus and comes back, or the adapter is powered again, everything is
registered again.

SIGUSR1 stops its advertising (the printer goes quiet, its GATT application
stays), SIGUSR2 resumes it.

Its adapter's alias is set to the advertised name, so that the GAP name a
central reads after connecting is that name too (two printers on one
bluetoothd are told apart by it).

    printer_peripheral.py <adapter path> <write log> <ready file> [<name>]
"""

import json
import signal
import sys
import time

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
SERVICE_UUID = "000018f0-0000-1000-8000-00805f9b34fb"
PRINT_UUID = "00002af1-0000-1000-8000-00805f9b34fb"
WRITE_ONLY_UUID = "6e4d0001-3c1a-4f6b-9d2e-7a1b5c0d8e21"
APP_PATH = "/com/morvik/printer"
ADV_PATH = "/com/morvik/printer/advertisement"
local_name = "MORVIK-POS58"

printer = None  # the one Printer, for the advertisement's Release


class Characteristic(dbus.service.Object):
    def __init__(self, bus, path, service_path, uuid, flags, log):
        super().__init__(bus, path)
        self.path = path
        self.service_path = service_path
        self.uuid = uuid
        self.flags = flags
        self.log = log

    def properties(self):
        return {
            "org.bluez.GattCharacteristic1": {
                "Service": dbus.ObjectPath(self.service_path),
                "UUID": self.uuid,
                "Flags": dbus.Array(self.flags, signature="s"),
            }
        }

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="aya{sv}", out_signature="")
    def WriteValue(self, value, options):
        record = {"t": time.time(), "uuid": self.uuid, "hex": bytes(value).hex(),
                  "mtu": int(options.get("mtu", 0))}
        self.log.write(json.dumps(record) + "\n")
        self.log.flush()


class Service(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    def properties(self):
        return {"org.bluez.GattService1": {"UUID": SERVICE_UUID, "Primary": True}}


class Application(dbus.service.Object):
    """The object tree GattManager1 reads through GetManagedObjects."""

    def __init__(self, bus, log):
        super().__init__(bus, APP_PATH)
        service = Service(bus, APP_PATH + "/service0")
        self.objects = [
            service,
            Characteristic(bus, service.path + "/char0", service.path, PRINT_UUID,
                           ["write-without-response", "write"], log),
            Characteristic(bus, service.path + "/char1", service.path, WRITE_ONLY_UUID,
                           ["write"], log),
        ]

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {dbus.ObjectPath(o.path): o.properties() for o in self.objects}


class Advertisement(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ADV_PATH)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "Type": "peripheral",
            "ServiceUUIDs": dbus.Array([SERVICE_UUID], signature="s"),
            "LocalName": local_name,
        }

    @dbus.service.method("org.bluez.LEAdvertisement1")
    def Release(self):
        # bluetoothd dropped it (the adapter went off): register it again.
        printer.adv_registered = False


def already_exists(error):
    # Registrations outlive a power cycle of the adapter in bluetoothd.
    return error.get_dbus_name() == "org.bluez.Error.AlreadyExists"


class Printer:
    def __init__(self, adapter_path, log_path, ready_path):
        self.bus = dbus.SystemBus()
        self.adapter_path = adapter_path
        self.ready_path = ready_path
        self.log = open(log_path, "a", buffering=1)
        self.app = Application(self.bus, self.log)
        self.adv = Advertisement(self.bus)
        self.app_registered = False
        self.adv_registered = False
        self.busy = False  # a registration call is in flight
        self.bluez_up = False
        self.announce = False  # the next advertisement follows a new registration
        self.quiet = False  # advertising stopped on request (SIGUSR1)
        self.bus.watch_name_owner(BLUEZ, self.on_owner)
        GLib.timeout_add(1000, self.tick)

    def on_owner(self, owner):
        # A new bluetoothd knows nothing of the old registrations.
        self.app_registered = False
        self.adv_registered = False
        self.bluez_up = bool(owner)
        if owner:
            self.tick()

    def adapter_powered(self):
        props = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), PROPERTIES)
        return bool(props.Get("org.bluez.Adapter1", "Powered"))

    def connected(self):
        manager = dbus.Interface(self.bus.get_object(BLUEZ, "/"), OBJECT_MANAGER)
        for path, interfaces in manager.GetManagedObjects().items():
            device = interfaces.get("org.bluez.Device1")
            if device and path.startswith(self.adapter_path + "/") and device.get("Connected"):
                return True
        return False

    def tick(self):
        if self.busy or not self.bluez_up:
            return True
        try:
            if not self.adapter_powered():
                self.app_registered = self.adv_registered = False
                return True
            if not self.app_registered:
                props = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), PROPERTIES)
                props.Set("org.bluez.Adapter1", "Alias", local_name)
                self.call("GattManager1", "RegisterApplication", APP_PATH, self.on_app)
                return True
            if self.quiet:
                if self.adv_registered:
                    self.call("LEAdvertisingManager1", "UnregisterAdvertisement", ADV_PATH,
                              self.on_adv_off)
                return True
            if self.adv_registered and not self.connected():
                # Off and on again, so that a scanner hears a fresh report.
                self.call("LEAdvertisingManager1", "UnregisterAdvertisement", ADV_PATH,
                          self.on_adv_off)
            elif not self.adv_registered:
                self.call("LEAdvertisingManager1", "RegisterAdvertisement", ADV_PATH,
                          self.on_adv_on)
        except dbus.exceptions.DBusException as error:
            print("printer: %s" % error.get_dbus_name(), file=sys.stderr)
        return True

    def call(self, interface, method, path, done):
        self.busy = True
        manager = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path),
                                 "org.bluez." + interface)
        args = [dbus.ObjectPath(path)]
        if method.startswith("Register"):
            args.append(dbus.Dictionary({}, signature="sv"))
        getattr(manager, method)(*args, reply_handler=lambda: done(None),
                                 error_handler=done, timeout=10)

    def on_app(self, error):
        self.busy = False
        if error is None or already_exists(error):
            self.app_registered = True
            self.announce = True
        else:
            print("printer: RegisterApplication: %s" % error, file=sys.stderr)

    def on_adv_on(self, error):
        self.busy = False
        if error is None or already_exists(error):
            self.adv_registered = True
            if self.announce:
                # Tells the driver that the printer is back after bluetoothd or
                # the adapter was restarted.
                with open(self.ready_path, "w") as ready:
                    ready.write("advertising\n")
                self.announce = False
        else:
            print("printer: RegisterAdvertisement: %s" % error, file=sys.stderr)

    def on_adv_off(self, error):
        self.busy = False
        self.adv_registered = False
        # Back on at once: the report goes out when advertising is switched on.
        self.tick()

    def set_quiet(self, quiet):
        self.quiet = quiet
        self.tick()
        return True


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    global printer, local_name
    if len(sys.argv) > 4:
        local_name = sys.argv[4]
    printer = Printer(sys.argv[1], sys.argv[2], sys.argv[3])
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, printer.set_quiet, True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, printer.set_quiet, False)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
