// Finds a receipt printer, connects to it, prints a receipt and disconnects.
// The helper is $MORVIK_BLE_HELPER, else morvik-ble-helper on the PATH.
import { MorvikBleHelper, toBase64 } from "../morvik-ble-helper.mjs";

// ESC/POS: initialise, the lines, feed, cut.
/** @param {string[]} lines */
function receipt(lines) {
  const text = lines.join("\n") + "\n\n";
  const bytes = [0x1b, 0x40];
  for (let i = 0; i < text.length; i++) bytes.push(text.charCodeAt(i) & 0xff);
  bytes.push(0x1d, 0x56, 0x00);
  return new Uint8Array(bytes);
}

const helper = new MorvikBleHelper();
helper.on("statusChanged", (event) => console.log(`${event.peripheralId}: ${event.reason}`));
try {
  const { devices } = await helper.discover({ timeoutMs: 1000 });
  if (devices.length === 0) throw new Error("No printer found.");
  const printer = await helper.connect({ peripheralId: devices[0].peripheralId });
  console.log(`Connected to ${printer.name ?? printer.peripheralId}`);
  const data = receipt(["Morvik demo", "1 x Coffee      2.50", "1 x Croissant   1.90", "Total           4.40"]);
  const { bytesAccepted } = await helper.write({ peripheralId: printer.peripheralId, dataBase64: toBase64(data) });
  console.log(`Printed ${bytesAccepted} bytes`);
  await helper.disconnect(printer.peripheralId);
} finally {
  await helper.close();
}
