'''A fake bluetoothd for the tests: python3-dbusmock's bluez5 template, made
to behave like bluetoothd 5.66 for a BLE central.

Start it with `python3 -m dbusmock --system -t <this file>` on a private bus.
Beyond the stock template it has:
- LE adapters with Roles, discovery sessions per client (InProgress on a
  second StartDiscovery, "No discovery started", NotReady when powered off,
  SetDiscoveryFilter's key checks), powering off that drops every link,
  session and filter;
- peripherals in range that advertise while a discovery runs: a new address
  appears with InterfacesAdded carrying RSSI and advertising data, a known one
  with PropertiesChanged; the end of the last discovery invalidates the RSSI
  of the devices found in it and removes the never-connected ones whose last
  advertisement was not connectable; a never-connected device goes
  TemporaryTimeoutMs (30 s) after it was last heard;
- StartDiscovery refused by the kernel (RefuseDiscovery): InProgress, as for
  a second session, but the client is left without one;
- powering an adapter off ends its links PowerOffLinkLeadMs (50 ms) before
  Powered=false is signalled;
- StartupAdapters: adapters registered after the name is taken (once a
  client has read the empty tree), in the order given, unpowered and powered
  shortly after;
- a GATT database per peripheral, exported at the first connection (and kept
  afterwards, as bluetoothd's cache does), with Flags and an MTU that exists
  only while connected;
- Connect stores Connected=true before its reply, ServicesResolved follows;
  Disconnect tears the link down after a delay; failures carry bluetoothd's
  error names; per device, Connected=true stored without a signal
  (SetSilentConnected), ServicesResolved signalled before the services'
  InterfacesAdded with the MTU only in the objects (SetLateServices), a
  Connect left unanswered while the link comes up, or answered success
  without a link (SetConnectMode);
- pending signals are sent before GetManagedObjects answers, as gdbus does
  before any message;
- WriteValue that records every value with its "type" option and answers at
  once, late, with an error, or never;
- AcquireWrite as bluetoothd's: one end of a SOCK_SEQPACKET socketpair and
  the ATT MTU; every datagram read from it is recorded as a write of type
  "acquired" in the order read (a datagram longer than MTU - 3 is dropped, as
  bluetoothd's queue refuses it); WriteValue answers NotPermitted "Write
  acquired" while it is held; the socket is closed when the link goes, and
  released when the client closes it. Reading can be paused (PauseSocket) so
  that the client's end fills up, and AcquireWrite refused (SetAcquireWrite).
Control methods are on org.bluez.Mock at "/" (see the functions below).
'''

import socket

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates.bluez5 import *  # noqa: F401,F403 (the stock template)
from dbusmock.templates import bluez5

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = 'org.bluez.Mock'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHARACTERISTIC_IFACE = 'org.bluez.GattCharacteristic1'

ADVERTISING_INTERVAL_MS = 100
FILTER_KEYS = {'UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable',
               'Pattern'}


def _error(name, message):
    return dbus.exceptions.DBusException(message, name='org.bluez.Error.' + name)


class Fake:
    '''State that is not a D-Bus property.'''

    def __init__(self, parameters):
        self.bus = None
        self.connect_delay_ms = int(parameters.get('ConnectDelayMs', 30))
        self.resolve_delay_ms = int(parameters.get('ResolveDelayMs', 50))
        self.disconnect_delay_ms = int(parameters.get('DisconnectDelayMs', 2000))
        self.late_write_ms = int(parameters.get('LateWriteMs', 300))
        # bluetoothd's TemporaryTimeout (main.conf), 30 s by default.
        self.temporary_timeout_ms = int(parameters.get('TemporaryTimeoutMs', 30000))
        # The kernel reports the links down before the new power setting.
        self.power_off_lead_ms = int(parameters.get('PowerOffLinkLeadMs', 50))
        self.startup_adapters = [(str(n), str(a)) for n, a in parameters.get('StartupAdapters', [])]
        self.startup_delay_ms = int(parameters.get('StartupDelayMs', 2000))
        self.adapter_power_delay_ms = int(parameters.get('AdapterPowerDelayMs', 20))
        self.startup_done = not self.startup_adapters
        self.startup_ready = not self.startup_adapters
        self.startup_waiters = []  # replies of WaitForAdapters calls
        self.pending_signals = []  # signals queued as gdbus queues them, sent in order
        self.adapters = {}     # adapter path -> AdapterState
        self.peripherals = {}  # device path -> Peripheral
        self.log = []          # "<path> <Method> <details>" of every bluetoothd call
        # The helper's property tables: interface -> name -> (D-Bus type,
        # whether bluetoothd always has it). Every object this fake exports
        # and every change it signals is held against them.
        self.properties = {}
        for iface, name, signature, always in parameters.get('Properties', []):
            self.properties.setdefault(str(iface), {})[str(name)] = (str(signature), bool(always))
        self.faults = []       # where the fake said what bluetoothd would not


class AdapterState:
    def __init__(self):
        self.sessions = set()  # unique names of clients with a discovery session
        self.filters = {}      # unique name -> filter dict
        self.watches = {}      # unique name -> name-owner watch
        self.timer = None
        self.found = set()     # device paths heard since the discovery started
        self.refusals = 0      # StartDiscovery calls the kernel will refuse
        self.powering_off = False


class Peripheral:
    def __init__(self, adapter, address, address_type, name):
        self.adapter = adapter
        self.address = address
        self.address_type = address_type
        self.name = name
        self.uuids = []
        self.service_data = {}
        self.manufacturer_data = {}
        self.rssi = -50
        self.in_range = True
        self.mtu = 23
        self.services = []         # (handle, uuid)
        self.characteristics = []  # (service handle, handle, uuid, flags)
        self.exported = False
        self.connect_mode = 'ok'   # ok | fail | never | unanswered | aborted
        self.pending_connect = None
        self.connecting = False
        self.connected = False
        self.disconnect_timer = None
        self.silent_connected = False  # Connected=true stored without a signal
        self.late_services = False     # ServicesResolved before the services
        self.connectable = True        # the kind of its last advertisement
        # Every device is temporary until a Connect (private addresses stay
        # so); a temporary one goes TemporaryTimeoutMs after it was last heard.
        self.temporary = True
        self.expiry_timer = None


class CharacteristicState:
    def __init__(self):
        self.mode = 'ok'  # ok | late | fail | never
        self.error_name = 'org.bluez.Error.Failed'
        self.error_message = 'Operation failed with ATT error: 0x0e'
        self.writes = []            # (bytes, type)
        self.pending_requests = []  # error callbacks of unanswered requests
        self.waiters = []           # (count, reply) of WaitForWrites calls
        self.acquire_offered = True
        self.socket = None          # our end of the AcquireWrite socket
        self.socket_mtu = 23
        self.socket_watch = None
        self.socket_paused = False


FAKE = None
CHARACTERISTICS = {}  # characteristic path -> CharacteristicState


def load(mock, parameters):
    global FAKE
    bluez5.load(mock, parameters)
    FAKE = Fake(parameters or {})
    FAKE.bus = mock.connection
    method = dbus.service.method(OBJECT_MANAGER_IFACE, in_signature='',
                                 out_signature='a{oa{sa{sv}}}')(_get_managed_objects)
    mock.methods[OBJECT_MANAGER_IFACE]['GetManagedObjects'] = ('', 'a{oa{sa{sv}}}', method, method)
    if FAKE.startup_adapters:
        # The name is taken; the adapters follow as the kernel answers.
        GLib.timeout_add(FAKE.startup_delay_ms, _register_startup_adapters)


def _get_managed_objects(root):
    # gdbus sends every pending signal before any message, replies included.
    _flush_signals()
    objects = {dbus.ObjectPath(k): o.props for k, o in mockobject.objects.items() if k != '/'}
    if not FAKE.startup_done:
        GLib.idle_add(_register_startup_adapters)
    return objects


def _is_private(address_type, address):
    # Non-resolvable (00) and resolvable (01) private addresses by their top bits.
    return address_type == 'random' and (int(address.split(':')[0], 16) >> 6) in (0, 1)


def _queue_signal(emit):
    '''Queues a signal to be sent from an idle callback or before the next
    reply, whichever comes first, in the order queued.'''
    FAKE.pending_signals.append(emit)
    if len(FAKE.pending_signals) == 1:
        GLib.idle_add(_flush_signals)


def _flush_signals():
    pending, FAKE.pending_signals = FAKE.pending_signals, []
    for emit in pending:
        emit()
    return False


def _register_startup_adapters():
    '''Registers StartupAdapters in the order given, unpowered, and powers each
    AdapterPowerDelayMs later, as bluetoothd does after a (re)start.'''
    if FAKE.startup_done:
        return False
    FAKE.startup_done = True
    for name, address in FAKE.startup_adapters:
        _add_adapter(name, address, powered=False)

    def power_on(index=0):
        if index < len(FAKE.startup_adapters):
            SetPowered(None, FAKE.startup_adapters[index][0], True)
            GLib.timeout_add(FAKE.adapter_power_delay_ms, power_on, index + 1)
        else:
            FAKE.startup_ready = True
            waiters, FAKE.startup_waiters = FAKE.startup_waiters, []
            for reply in waiters:
                reply()
        return False
    GLib.timeout_add(FAKE.adapter_power_delay_ms, power_on)
    return False


def _root():
    return mockobject.objects['/']


def _object(path):
    return mockobject.objects[path]


_SCALAR_SIGNATURES = [(dbus.Boolean, 'b'), (dbus.Byte, 'y'), (dbus.Int16, 'n'),
                      (dbus.UInt16, 'q'), (dbus.Int32, 'i'), (dbus.UInt32, 'u'),
                      (dbus.ObjectPath, 'o'), (dbus.String, 's')]


def _signature(value):
    '''The D-Bus type a dbus-python value is sent as.'''
    if isinstance(value, dbus.Array):
        return 'a' + (value.signature or '?')
    if isinstance(value, dbus.Dictionary):
        return 'a{' + (value.signature or '??') + '}'
    for kind, signature in _SCALAR_SIGNATURES:
        if isinstance(value, kind):
            return signature
    return '?'


def _check(path, iface, props, complete):
    '''Notes a property of another type than the tables give, and, for a
    whole object, one that bluetoothd always has and the object lacks.'''
    for name, (signature, always) in FAKE.properties.get(iface, {}).items():
        if name in props:
            if _signature(props[name]) != signature:
                FAKE.faults.append(f'{path} {iface}.{name} is {_signature(props[name])}, '
                                   f'not {signature}')
        elif complete and always:
            FAKE.faults.append(f'{path} {iface} lacks {name}')


def _set(obj, iface, changed, invalidated=()):
    '''Stores properties and signals them in one PropertiesChanged.'''
    _check(obj.path, iface, changed, complete=False)
    for name, value in changed.items():
        obj.props[iface][name] = value
    for name in invalidated:
        obj.props[iface].pop(name, None)
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        iface, dbus.Dictionary(changed, signature='sv'), dbus.Array(invalidated, signature='s')])


def _export(path, iface, props, methods, announce=lambda emit: emit()):
    '''Adds an object and announces it like bluetoothd's ObjectManager;
    `announce` sends the InterfacesAdded now or queues it.'''
    _check(path, iface, props, complete=True)
    _root().AddObject(path, iface, props, [])
    obj = _object(path)
    for name, signature in methods.items():
        in_sig, function = signature[0], signature[1]
        out_sig = signature[2] if len(signature) > 2 else ''
        # Registered directly (not through AddMethod) so that the method can
        # answer later and see its caller.
        method = dbus.service.method(iface, in_signature=in_sig, out_signature=out_sig,
                                     sender_keyword='sender', path_keyword='path',
                                     async_callbacks=('reply', 'error'))(function)
        obj.methods.setdefault(iface, {})[name] = (in_sig, out_sig, method, method)
    announce(lambda: _root().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(path), dbus.Dictionary({iface: obj.props[iface]}, signature='sa{sv}')]))
    return obj


def _log(path, text):
    FAKE.log.append(f'{path} {text}')


def _bytes(values):
    return dbus.Array([dbus.Byte(v) for v in values], signature='y')


def _powered(adapter_path):
    return bool(_object(adapter_path).props[ADAPTER_IFACE]['Powered'])


# Adapter1 ------------------------------------------------------------------
# bluetoothd's methods take the caller and path and answer through `reply` or
# `error` (or by raising), so that they can answer later.

def _set_discovery_filter(adapter, discovery_filter, sender=None, path=None, reply=None,
                          error=None):
    _log(path, 'SetDiscoveryFilter ' + ','.join(
        f'{key}={discovery_filter[key]}' for key in sorted(discovery_filter)))
    if not _powered(path):
        raise _error('NotReady', 'Resource Not Ready')
    if any(key not in FILTER_KEYS for key in discovery_filter):
        raise _error('InvalidArguments', 'Invalid arguments in method call')
    if 'RSSI' in discovery_filter and 'Pathloss' in discovery_filter:
        raise _error('InvalidArguments', 'Invalid arguments in method call')
    state = FAKE.adapters[path]
    if discovery_filter:
        state.filters[sender] = dict(discovery_filter)
    else:
        state.filters.pop(sender, None)
    reply()


def _start_discovery(adapter, sender=None, path=None, reply=None, error=None):
    _log(path, 'StartDiscovery')
    if not _powered(path):
        raise _error('NotReady', 'Resource Not Ready')
    state = FAKE.adapters[path]
    if sender in state.sessions:
        raise _error('InProgress', 'Operation already in progress')
    if state.refusals > 0:
        # The kernel refused to start: bluetoothd answers with the same error
        # as for a second session, and the client has none.
        state.refusals -= 1
        GLib.idle_add(_refuse_discovery, path, error)
        return
    state.sessions.add(sender)
    # A client that leaves the bus loses its session and filter.
    state.watches[sender] = FAKE.bus.watch_name_owner(
        sender, lambda owner, s=sender, p=path: owner or _end_session(p, s))
    reply()
    if len(state.sessions) == 1:
        # bluetoothd signals Discovering after the reply.
        GLib.idle_add(_discovery_started, path)


def _refuse_discovery(path, error):
    error(_error('InProgress', 'Operation already in progress'))
    state = FAKE.adapters.get(path)
    if state and not state.sessions:
        _discovery_cleanup(path)
    return False


def _discovery_started(path):
    state = FAKE.adapters.get(path)
    if not state or not state.sessions:
        return False
    _set(_object(path), ADAPTER_IFACE, {'Discovering': dbus.Boolean(True)})
    _advertise_all(path)
    state.timer = GLib.timeout_add(ADVERTISING_INTERVAL_MS, _advertise_all, path)
    return False


def _stop_discovery(adapter, sender=None, path=None, reply=None, error=None):
    _log(path, 'StopDiscovery')
    if sender not in FAKE.adapters[path].sessions:
        raise _error('Failed', 'No discovery started')
    reply()
    GLib.idle_add(_end_session, path, sender)


def _end_session(path, sender):
    state = FAKE.adapters.get(path)
    if not state or sender not in state.sessions:
        return False
    state.sessions.discard(sender)
    state.filters.pop(sender, None)
    watch = state.watches.pop(sender, None)
    if watch:
        watch.cancel()
    if not state.sessions:
        _discovery_stopped(path)
    return False


def _discovery_stopped(path):
    state = FAKE.adapters[path]
    if state.timer:
        GLib.source_remove(state.timer)
        state.timer = None
    _set(_object(path), ADAPTER_IFACE, {'Discovering': dbus.Boolean(False)})
    _discovery_cleanup(path)


def _discovery_cleanup(path):
    '''The end of the last discovery invalidates the RSSI of the devices found
    in it (only those), and removes the temporary devices whose last
    advertisement was not connectable.'''
    state = FAKE.adapters[path]
    found, state.found = state.found, set()
    for device_path in sorted(found):
        if device_path in mockobject.objects:
            if 'RSSI' in _object(device_path).props[DEVICE_IFACE]:
                _set(_object(device_path), DEVICE_IFACE, {}, ['RSSI'])
    for device_path, peripheral in list(FAKE.peripherals.items()):
        if (peripheral.adapter == path and peripheral.temporary and not peripheral.connectable
                and not peripheral.connected and not peripheral.connecting):
            _remove_device(device_path, peripheral)


def _advertise_all(path):
    state = FAKE.adapters.get(path)
    if not state or not state.sessions:
        return False
    duplicates = any(f.get('DuplicateData', False) for f in state.filters.values())
    for device_path, peripheral in list(FAKE.peripherals.items()):
        if peripheral.adapter == path and peripheral.in_range and not peripheral.connected:
            _advertise(device_path, peripheral, duplicates)
    return True


def _advertisement(peripheral):
    props = {'RSSI': dbus.Int16(peripheral.rssi)}
    if peripheral.name:
        props['Name'] = dbus.String(peripheral.name)
        props['Alias'] = dbus.String(peripheral.name)
    if peripheral.uuids:
        props['UUIDs'] = dbus.Array(peripheral.uuids, signature='s')
    if peripheral.service_data:
        props['ServiceData'] = dbus.Dictionary(
            {k: _bytes(v) for k, v in peripheral.service_data.items()}, signature='sv')
    if peripheral.manufacturer_data:
        props['ManufacturerData'] = dbus.Dictionary(
            {dbus.UInt16(k): _bytes(v) for k, v in peripheral.manufacturer_data.items()},
            signature='qv')
    return props


def _advertise(device_path, peripheral, duplicates):
    FAKE.adapters[peripheral.adapter].found.add(device_path)
    _heard(device_path, peripheral)
    props = _advertisement(peripheral)
    if device_path not in mockobject.objects:
        _export_device(device_path, peripheral, props)
        return
    device = _object(device_path)
    known = device.props[DEVICE_IFACE]
    if duplicates:
        # Advertising data is cleared and set again with every report.
        changed = props
    else:
        changed = {k: v for k, v in props.items() if known.get(k) != v}
    if changed:
        _set(device, DEVICE_IFACE, changed)


def _heard(device_path, peripheral):
    '''Restarts a temporary device's time to live.'''
    if peripheral.expiry_timer:
        GLib.source_remove(peripheral.expiry_timer)
        peripheral.expiry_timer = None
    if peripheral.temporary:
        peripheral.expiry_timer = GLib.timeout_add(
            FAKE.temporary_timeout_ms, _expire, device_path)


def _expire(device_path):
    peripheral = FAKE.peripherals.get(device_path)
    if not peripheral:
        return False
    peripheral.expiry_timer = None
    # bluetoothd stops the timer while a device is connected.
    if peripheral.temporary and not peripheral.connected and not peripheral.connecting:
        _remove_device(device_path, peripheral)
    return False


def _remove_device(device_path, peripheral):
    '''bluetoothd forgets the device: its objects go, GATT ones first.'''
    if peripheral.expiry_timer:
        GLib.source_remove(peripheral.expiry_timer)
        peripheral.expiry_timer = None
    if device_path not in mockobject.objects:
        return
    removed = sorted((p for p in mockobject.objects if p.startswith(device_path + '/')),
                     key=len, reverse=True) + [device_path]
    peripheral.exported = False
    for path in removed:
        interfaces = list(_object(path).props.keys())
        _root().RemoveObject(path)
        _root().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
            dbus.ObjectPath(path), dbus.Array(interfaces, signature='s')])


def _export_device(device_path, peripheral, extra):
    props = {
        'Address': dbus.String(peripheral.address),
        'AddressType': dbus.String(peripheral.address_type),
        'Alias': dbus.String(peripheral.address.replace(':', '-')),
        'Paired': dbus.Boolean(False),
        'Bonded': dbus.Boolean(False),
        'Trusted': dbus.Boolean(False),
        'Blocked': dbus.Boolean(False),
        'LegacyPairing': dbus.Boolean(False),
        'Connected': dbus.Boolean(False),
        'ServicesResolved': dbus.Boolean(False),
        'UUIDs': dbus.Array([], signature='s'),
        'Adapter': dbus.ObjectPath(peripheral.adapter),
    }
    props.update(extra)
    _export(device_path, DEVICE_IFACE, props, {
        'Connect': ('', _connect),
        'Disconnect': ('', _disconnect),
    })


# Device1 -------------------------------------------------------------------

def _connect(device, sender=None, path=None, reply=None, error=None):
    _log(path, 'Connect')
    peripheral = FAKE.peripherals[path]
    if not _powered(peripheral.adapter):
        error(_error('NotReady', 'Resource Not Ready'))
    elif peripheral.connected:
        reply()
    elif peripheral.connecting:
        error(_error('Failed', 'Operation already in progress'))
    else:
        # A Connect makes the device one bluetoothd keeps, unless its address
        # is private.
        if not _is_private(peripheral.address_type, peripheral.address):
            peripheral.temporary = False
        _heard(path, peripheral)
        peripheral.connecting = True
        if peripheral.connect_mode == 'unanswered':
            # A public address advertised without "BR/EDR not supported":
            # bluetoothd tries BR/EDR first, keeping the message only in its
            # service-browse request; when the page times out it falls back
            # to LE and drops the message unanswered, while the LE link comes
            # up as usual.
            peripheral.pending_connect = (lambda: None, lambda e: None)
        else:
            peripheral.pending_connect = (reply, error)
        if peripheral.connect_mode != 'never':
            GLib.timeout_add(FAKE.connect_delay_ms, _finish_connect, path)


def _finish_connect(path):
    peripheral = FAKE.peripherals[path]
    if not peripheral.connecting:
        return False
    reply, error = peripheral.pending_connect
    peripheral.connecting = False
    peripheral.pending_connect = None
    if peripheral.connect_mode == 'fail' or not peripheral.in_range:
        error(_error('Failed', 'le-connection-abort-by-local'))
        return False
    if peripheral.connect_mode == 'aborted':
        # The ATT channel's connection was aborted (ECONNABORTED): bluetoothd
        # answers the Connect with success although no link came up.
        reply()
        return False
    peripheral.connected = True
    if peripheral.silent_connected:
        # The ATT channel came up before the kernel's Device Connected event,
        # which then finds the device connected and signals nothing.
        _object(path).props[DEVICE_IFACE]['Connected'] = dbus.Boolean(True)
    else:
        # Signals go out before the reply.
        _set(_object(path), DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
    reply()
    GLib.idle_add(_attach_gatt, path)
    return False


def _attach_gatt(path):
    peripheral = FAKE.peripherals[path]
    if not peripheral.connected:
        return False
    if not peripheral.late_services:
        if not peripheral.exported:
            peripheral.exported = True
            _export_gatt(path, peripheral)
        for characteristic in _characteristic_paths(path, peripheral):
            _set(_object(characteristic), CHARACTERISTIC_IFACE,
                 {'MTU': dbus.UInt16(peripheral.mtu)})
    GLib.timeout_add(FAKE.resolve_delay_ms, _resolve, path)
    return False


def _resolve(path):
    peripheral = FAKE.peripherals.get(path)
    if not peripheral or not peripheral.connected:
        return False
    if peripheral.late_services:
        # bluetoothd registers the objects and queues their InterfacesAdded
        # behind the device's own pending changes, so ServicesResolved=true
        # goes out first. The MTU exchange ran before the characteristics
        # existed: the value is only in the objects, never signalled.
        if not peripheral.exported:
            peripheral.exported = True
            _export_gatt(path, peripheral, announce=_queue_signal)
        for characteristic in _characteristic_paths(path, peripheral):
            if characteristic in mockobject.objects:
                _object(characteristic).props[CHARACTERISTIC_IFACE]['MTU'] = \
                    dbus.UInt16(peripheral.mtu)
    _set(_object(path), DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})
    return False


def _service_path(device_path, handle):
    return f'{device_path}/service{handle:04x}'


def _characteristic_paths(device_path, peripheral):
    return [f'{_service_path(device_path, s)}/char{h:04x}'
            for (s, h, _, _) in peripheral.characteristics]


def _export_gatt(device_path, peripheral, announce=lambda emit: emit()):
    for handle, uuid in peripheral.services:
        _export(_service_path(device_path, handle), SERVICE_IFACE, {
            'UUID': dbus.String(uuid), 'Primary': dbus.Boolean(True),
            'Device': dbus.ObjectPath(device_path), 'Includes': dbus.Array([], signature='o'),
        }, {}, announce)
    for service_handle, handle, uuid, flags in peripheral.characteristics:
        service = _service_path(device_path, service_handle)
        path = f'{service}/char{handle:04x}'
        CHARACTERISTICS.setdefault(path, CharacteristicState())
        props = {
            'UUID': dbus.String(uuid), 'Service': dbus.ObjectPath(service),
            'Flags': dbus.Array(flags, signature='s'),
        }
        if peripheral.late_services:
            props['MTU'] = dbus.UInt16(peripheral.mtu)
        _export(path, CHARACTERISTIC_IFACE, props, {
            'WriteValue': ('aya{sv}', _write_value),
            'AcquireWrite': ('a{sv}', _acquire_write, 'hq'),
        }, announce)


def _disconnect(device, sender=None, path=None, reply=None, error=None):
    _log(path, 'Disconnect')
    peripheral = FAKE.peripherals[path]
    if peripheral.connecting:
        _, connect_error = peripheral.pending_connect
        peripheral.connecting = False
        peripheral.pending_connect = None
        connect_error(_error('Failed', 'br-connection-canceled'))
        reply()
    elif peripheral.connected and not peripheral.disconnect_timer:
        # bluetoothd tears the link down when its disconnect timer fires.
        peripheral.disconnect_timer = GLib.timeout_add(
            FAKE.disconnect_delay_ms, _finish_disconnect, path, reply)
    else:
        reply()


def _finish_disconnect(path, reply):
    peripheral = FAKE.peripherals[path]
    peripheral.disconnect_timer = None
    if peripheral.connected:
        _set(_object(path), DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False)})
        reply()
        _link_down(path, peripheral, signal_resolved=False)
    else:
        reply()
    return False


def _link_down(path, peripheral, signal_resolved=True):
    '''The link is gone: pending writes fail, MTU goes silently.'''
    peripheral.connected = False
    for characteristic in _characteristic_paths(path, peripheral):
        state = CHARACTERISTICS.get(characteristic)
        if state:
            pending, state.pending_requests = state.pending_requests, []
            for fail in pending:
                fail(_error('Failed', 'Operation failed'))
            _release_socket(state)
        if characteristic in mockobject.objects:
            _object(characteristic).props[CHARACTERISTIC_IFACE].pop('MTU', None)
    changed = {'Connected': dbus.Boolean(False)}
    if signal_resolved:
        changed = {'ServicesResolved': dbus.Boolean(False), 'Connected': dbus.Boolean(False)}
    _set(_object(path), DEVICE_IFACE, changed)


# GattCharacteristic1 --------------------------------------------------------

def _write_value(characteristic, value, options, sender=None, path=None, reply=None,
                 error=None):
    write_type = str(options.get('type', ''))
    _log(path, f'WriteValue {len(value)} {write_type}')
    state = CHARACTERISTICS[path]
    device_path = path.rsplit('/', 2)[0]
    peripheral = FAKE.peripherals[device_path]
    if not peripheral.connected:
        error(_error('Failed', 'Not connected'))
        return
    if state.socket is not None:
        error(_error('NotPermitted', 'Write acquired'))
        return
    if state.pending_requests:
        error(_error('InProgress', 'In Progress'))
        return
    if write_type not in ('', 'request', 'command', 'reliable'):
        error(_error('InvalidArguments', 'Invalid arguments in method call'))
        return
    if write_type == 'command' and len(value) > peripheral.mtu - 3:
        error(_error('Failed', 'Failed to initiate write'))
        return
    state.writes.append((bytes(value), write_type))
    _wake_waiters(state)
    if state.mode == 'fail':
        error(dbus.exceptions.DBusException(state.error_message, name=state.error_name))
    elif state.mode == 'never':
        state.pending_requests.append(error)
    elif write_type == 'command':
        reply()
    else:
        # A request is answered when the peer's Write Response arrives.
        delay = FAKE.late_write_ms if state.mode == 'late' else 2
        state.pending_requests.append(error)
        GLib.timeout_add(delay, _answer_write, path, error, reply)


def _acquire_write(characteristic, options, sender=None, path=None, reply=None, error=None):
    _log(path, 'AcquireWrite')
    state = CHARACTERISTICS[path]
    peripheral = FAKE.peripherals[path.rsplit('/', 2)[0]]
    if not peripheral.connected:
        error(_error('Failed', 'Not connected'))
        return
    if state.socket is not None:
        error(_error('NotPermitted', 'Write acquired'))
        return
    flags = _object(path).props[CHARACTERISTIC_IFACE]['Flags']
    if not state.acquire_offered or 'write-without-response' not in flags:
        error(_error('NotSupported', 'Operation is not supported'))
        return
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ours.setblocking(False)
    state.socket = ours
    state.socket_mtu = peripheral.mtu
    _watch_socket(path, state)
    handed = dbus.types.UnixFd(theirs.fileno())  # a duplicate, sent with the reply
    theirs.close()
    reply(handed, dbus.UInt16(peripheral.mtu))


def _watch_socket(path, state):
    if state.socket is not None and state.socket_watch is None and not state.socket_paused:
        state.socket_watch = GLib.io_add_watch(
            state.socket.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, _socket_ready, path)


def _socket_ready(fd, condition, path):
    state = CHARACTERISTICS[path]
    if state.socket is None or state.socket.fileno() != fd:
        return False
    while not state.socket_paused:
        try:
            data = state.socket.recv(512)
        except BlockingIOError:
            return True
        except OSError:
            data = b''
        if not data:
            # The client closed its end: the characteristic is free again.
            state.socket_watch = None
            _release_socket(state)
            return False
        if len(data) <= state.socket_mtu - 3:
            state.writes.append((bytes(data), 'acquired'))
            _wake_waiters(state)
    state.socket_watch = None
    return False


def _release_socket(state):
    if state.socket_watch is not None:
        GLib.source_remove(state.socket_watch)
        state.socket_watch = None
    if state.socket is not None:
        state.socket.close()
        state.socket = None


def _answer_write(path, error, reply):
    state = CHARACTERISTICS[path]
    if error in state.pending_requests:
        state.pending_requests.remove(error)
        reply()
    return False


def _wake_waiters(state):
    waiting, state.waiters = state.waiters, []
    for count, reply in waiting:
        if len(state.writes) >= count:
            reply(dbus.UInt32(len(state.writes)))
        else:
            state.waiters.append((count, reply))


# Control -------------------------------------------------------------------

@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='s')
def AddLeAdapter(self, device_name, address):
    '''Adds a powered LE adapter /org/bluez/<device_name>.'''
    return _add_adapter(device_name, address, powered=True)


def _add_adapter(device_name, address, powered):
    path = '/org/bluez/' + device_name
    _export(path, ADAPTER_IFACE, {
        'Address': dbus.String(address), 'AddressType': dbus.String('public'),
        'Name': dbus.String('fake-host'), 'Alias': dbus.String('fake-host'),
        'Class': dbus.UInt32(0x10c), 'Powered': dbus.Boolean(powered),
        'Discoverable': dbus.Boolean(False), 'DiscoverableTimeout': dbus.UInt32(180),
        'Pairable': dbus.Boolean(True), 'PairableTimeout': dbus.UInt32(0),
        'Discovering': dbus.Boolean(False),
        'UUIDs': dbus.Array(['00001800-0000-1000-8000-00805f9b34fb',
                             '00001801-0000-1000-8000-00805f9b34fb'], signature='s'),
        'Modalias': dbus.String('usb:v1D6Bp0246d0542'),
        'Roles': dbus.Array(['central', 'peripheral'], signature='s'),
    }, {
        'SetDiscoveryFilter': ('a{sv}', _set_discovery_filter),
        'StartDiscovery': ('', _start_discovery),
        'StopDiscovery': ('', _stop_discovery),
    })
    FAKE.adapters[path] = AdapterState()
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(self, device_name, powered):
    '''Powers an adapter on or off; off drops every link at once, then, after
    PowerOffLinkLeadMs, every session and filter, and signals Powered=false.'''
    path = '/org/bluez/' + device_name
    adapter = _object(path)
    state = FAKE.adapters[path]
    if bool(adapter.props[ADAPTER_IFACE]['Powered']) == bool(powered) or state.powering_off:
        return
    if powered:
        _set(adapter, ADAPTER_IFACE, {'Powered': dbus.Boolean(True)})
        return
    state.powering_off = True
    for device_path, peripheral in FAKE.peripherals.items():
        if peripheral.adapter != path:
            continue
        if peripheral.connecting:
            _, fail = peripheral.pending_connect
            peripheral.connecting = False
            fail(_error('Failed', 'le-connection-abort-by-local'))
        if peripheral.connected:
            _link_down(device_path, peripheral)
    if FAKE.power_off_lead_ms > 0:
        GLib.timeout_add(FAKE.power_off_lead_ms, _powered_off, path)
    else:
        _powered_off(path)


def _powered_off(path):
    state = FAKE.adapters.get(path)
    if not state:
        return False
    state.powering_off = False
    for sender in list(state.sessions):
        watch = state.watches.pop(sender, None)
        if watch:
            watch.cancel()
    had_sessions = bool(state.sessions)
    state.sessions.clear()
    state.filters.clear()
    if had_sessions:
        _discovery_stopped(path)
    _set(_object(path), ADAPTER_IFACE, {'Powered': dbus.Boolean(False)})
    return False


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveLeAdapter(self, device_name):
    '''The adapter goes (unplugged): its objects are unexported at once, so a
    call already on its way finds nothing, and InterfacesRemoved follows from
    an idle callback, devices without Connected=false first.'''
    adapter = '/org/bluez/' + device_name
    removed = sorted((p for p in mockobject.objects if p.startswith(adapter + '/')),
                     key=len, reverse=True) + [adapter]
    interfaces = {p: list(_object(p).props.keys()) for p in removed}
    for path, peripheral in FAKE.peripherals.items():
        if peripheral.adapter == adapter:
            peripheral.connected = peripheral.connecting = False
            peripheral.exported = False
            if peripheral.expiry_timer:
                GLib.source_remove(peripheral.expiry_timer)
                peripheral.expiry_timer = None
    for path in removed:
        _root().RemoveObject(path)
    FAKE.adapters.pop(adapter, None)
    for path in [p for p, peripheral in FAKE.peripherals.items() if peripheral.adapter == adapter]:
        del FAKE.peripherals[path]

    def announce():
        for path in removed:
            _root().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
                dbus.ObjectPath(path), dbus.Array(interfaces[path], signature='s')])
        return False
    GLib.idle_add(announce)


@dbus.service.method(MOCK_IFACE, in_signature='ssssasa{sv}', out_signature='o')
def AddPeripheral(self, device_name, address, address_type, name, uuids, service_data):
    '''A peripheral in range of the adapter; it advertises during discovery.
    `service_data` maps UUID strings to byte arrays.'''
    adapter = '/org/bluez/' + device_name
    path = f'{adapter}/dev_{address.upper().replace(":", "_")}'
    peripheral = FAKE.peripherals.get(path) or Peripheral(adapter, address, address_type, name)
    peripheral.name = name
    peripheral.uuids = [str(u) for u in uuids]
    peripheral.service_data = {str(k): bytes(v) for k, v in service_data.items()}
    peripheral.in_range = True
    FAKE.peripherals[path] = peripheral
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='oqs', out_signature='o')
def AddGattService(self, device, handle, uuid):
    FAKE.peripherals[device].services.append((int(handle), str(uuid)))
    return dbus.ObjectPath(_service_path(device, int(handle)))


@dbus.service.method(MOCK_IFACE, in_signature='oqqsas', out_signature='o')
def AddGattCharacteristic(self, device, service_handle, handle, uuid, flags):
    FAKE.peripherals[device].characteristics.append(
        (int(service_handle), int(handle), str(uuid), [str(f) for f in flags]))
    return dbus.ObjectPath(f'{_service_path(device, int(service_handle))}/char{int(handle):04x}')


@dbus.service.method(MOCK_IFACE, in_signature='oq', out_signature='')
def SetMtu(self, device, mtu):
    FAKE.peripherals[device].mtu = int(mtu)


@dbus.service.method(MOCK_IFACE, in_signature='on', out_signature='')
def SetRssi(self, device, rssi):
    FAKE.peripherals[device].rssi = int(rssi)


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetInRange(self, device, in_range):
    FAKE.peripherals[device].in_range = bool(in_range)


@dbus.service.method(MOCK_IFACE, in_signature='os', out_signature='')
def SetConnectMode(self, device, mode):
    '''"ok", "fail" (le-connection-abort-by-local), "never" (no answer, no
    link), "unanswered" (no answer, the link comes up) or "aborted" (success
    answered, no link).'''
    FAKE.peripherals[device].connect_mode = str(mode)


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetSilentConnected(self, device, silent):
    '''Whether Connect stores Connected=true without signalling it.'''
    FAKE.peripherals[device].silent_connected = bool(silent)


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetLateServices(self, device, late):
    '''Whether ServicesResolved=true is signalled before the InterfacesAdded
    of the services first found, and the MTU is never signalled.'''
    FAKE.peripherals[device].late_services = bool(late)


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetConnectable(self, device, connectable):
    '''Whether the peripheral's advertisements are connectable.'''
    FAKE.peripherals[device].connectable = bool(connectable)


@dbus.service.method(MOCK_IFACE, in_signature='su', out_signature='')
def RefuseDiscovery(self, device_name, count):
    '''The kernel refuses the adapter's next `count` discovery starts.'''
    FAKE.adapters['/org/bluez/' + device_name].refusals = int(count)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='',
                     async_callbacks=('reply', 'error'))
def WaitForAdapters(self, reply=None, error=None):
    '''Answers once every StartupAdapters adapter is registered and powered.'''
    if FAKE.startup_ready:
        reply()
    else:
        FAKE.startup_waiters.append(reply)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def DropLink(self, device):
    '''The peer goes away: an unrequested disconnection.'''
    peripheral = FAKE.peripherals[device]
    if peripheral.connected:
        _link_down(device, peripheral)


@dbus.service.method(MOCK_IFACE, in_signature='osss', out_signature='')
def SetWriteMode(self, characteristic, mode, error_name, error_message):
    '''"ok", "late" (requests answered after LateWriteMs), "fail" (with the
    given error) or "never".'''
    state = CHARACTERISTICS.setdefault(str(characteristic), CharacteristicState())
    state.mode = str(mode)
    if error_name:
        state.error_name = str(error_name)
        state.error_message = str(error_message)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='a(ays)')
def GetWrites(self, characteristic):
    state = CHARACTERISTICS.get(str(characteristic), CharacteristicState())
    return dbus.Array([dbus.Struct((dbus.ByteArray(v), t)) for (v, t) in state.writes],
                      signature='(ays)')


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetAcquireWrite(self, characteristic, offered):
    '''Whether AcquireWrite hands out a socket (else NotSupported).'''
    CHARACTERISTICS.setdefault(str(characteristic), CharacteristicState()).acquire_offered = \
        bool(offered)


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def PauseSocket(self, characteristic, paused):
    '''Stops or resumes reading the AcquireWrite socket.'''
    path = str(characteristic)
    state = CHARACTERISTICS.setdefault(path, CharacteristicState())
    state.socket_paused = bool(paused)
    if paused and state.socket_watch is not None:
        GLib.source_remove(state.socket_watch)
        state.socket_watch = None
    _watch_socket(path, state)


@dbus.service.method(MOCK_IFACE, in_signature='ouu', out_signature='u',
                     async_callbacks=('reply', 'error'))
def WaitForWrites(self, characteristic, count, timeout_ms, reply=None, error=None):
    '''Answers with the number of values written once it reaches `count`, or
    when `timeout_ms` has passed.'''
    state = CHARACTERISTICS.setdefault(str(characteristic), CharacteristicState())
    entry = (int(count), reply)
    state.waiters.append(entry)
    _wake_waiters(state)

    def give_up():
        if entry in state.waiters:
            state.waiters.remove(entry)
            reply(dbus.UInt32(len(state.writes)))
        return False
    GLib.timeout_add(int(timeout_ms), give_up)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetCallLog(self):
    '''Every call bluetoothd received, in order: "<path> <Method> <details>".'''
    return dbus.Array(FAKE.log, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetFaults(self):
    '''Where this fake exported or signalled a property unlike bluetoothd.'''
    return dbus.Array(FAKE.faults, signature='s')
