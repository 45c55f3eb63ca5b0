// A BLE receipt printer whose Bluetooth stack is not bluetoothd: @stoprocent/bleno
// drives its controller itself over a raw HCI user channel, as a cheap printer's
// firmware would. It advertises the printer service 18F0 with a local name and
// serves characteristic 2AF1 (write without response and write), appending
// every value written to a JSON-lines log (time, characteristic, hex value),
// as printer_peripheral.py does.
//
// The emulated controllers send an advertising report only when advertising
// is switched on, so while nothing is connected advertising is stopped and
// started again about every second. The ready file is written once it
// advertises.
//
// SIGTERM is the printer switched off: its stack ends every link with an HCI
// Disconnect, then the process exits (the kernel hands the controller back).
//
//   BLENO_HCI_DEVICE_ID=<n> HCI_CHANNEL_USER=1 node own_stack_printer.js \
//     <node_modules folder> <write log> <ready file> <name>
'use strict';

const fs = require('fs');
const path = require('path');

const [modules, logPath, readyPath, name] = process.argv.slice(2);
const bleno = require(path.join(modules, '@stoprocent', 'bleno'));

const SERVICE = '18f0';
const PRINT = '2af1';
const log = fs.openSync(logPath, 'a');
const connections = new Set();
let advertising = false;
let busy = false;

const printCharacteristic = new bleno.Characteristic({
  uuid: PRINT,
  properties: ['writeWithoutResponse', 'write'],
  onWriteRequest(handle, data, offset, withoutResponse, callback) {
    fs.writeSync(log, JSON.stringify({
      t: Date.now() / 1000, uuid: PRINT, hex: data.toString('hex'), withoutResponse, offset,
    }) + '\n');
    callback(bleno.Characteristic.RESULT_SUCCESS);
  },
});

function note(text) {
  console.log(`${new Date().toISOString()} ${text}`);
}

function startAdvertising() {
  busy = true;
  bleno.startAdvertising(name, [SERVICE], (error) => {
    busy = false;
    if (error) {
      note(`startAdvertising: ${error}`);
      return;
    }
    if (!advertising) {
      advertising = true;
      fs.writeFileSync(readyPath, 'advertising\n');
    }
  });
}

// Off and on again while unconnected, so that a scanner hears a fresh report.
function tick() {
  if (busy || bleno.state !== 'poweredOn' || connections.size > 0) return;
  if (!advertising) {
    startAdvertising();
    return;
  }
  busy = true;
  bleno.stopAdvertising(() => {
    busy = false;
    startAdvertising();
  });
}

bleno.on('stateChange', (state) => {
  note(`state ${state}`);
  if (state !== 'poweredOn') return;
  bleno.setServices([new bleno.PrimaryService({uuid: SERVICE, characteristics: [printCharacteristic]})],
    (error) => {
      if (error) note(`setServices: ${error}`);
      startAdvertising();
    });
});
bleno.on('accept', (address, handle) => {
  note(`accepted ${address} handle ${handle}`);
  connections.add(handle);
  // One central at a time, as a printer has.
  bleno.stopAdvertising();
});
bleno.on('disconnect', (address, handle) => {
  note(`disconnected ${address} handle ${handle}`);
  connections.delete(handle);
});
bleno.on('mtuChange', (mtu) => note(`mtu ${mtu}`));

setInterval(tick, 1000);

process.on('SIGTERM', () => {
  note('switched off');
  bleno.stopAdvertising();
  bleno.disconnect();
  // Time for the Disconnect to reach the controller before the socket closes.
  setTimeout(() => process.exit(0), 500);
});
