// Compiled by `tsc --noEmit` only: uses of the client that must type-check,
// and misspellings that the declarations must refuse (each `@ts-expect-error`
// fails the compilation if the line after it is accepted).
import { HelperError, MorvikBleHelper, REQUEST_TIMED_OUT } from "../morvik-ble-helper.mjs";

export async function typedUsage(helper: MorvikBleHelper): Promise<number> {
  const capabilities = await helper.capabilities();
  const state: string = capabilities.state;
  const { devices } = await helper.discover({ timeoutMs: 2000, savedPeripheralIds: [], progress: true });
  const first = devices[0];
  const priority: 0 | 1 | 2 | 3 = first.matchPriority;
  const link = await helper.connect({ peripheralId: first.peripheralId, name: "Till" });
  const kind: "withoutResponse" | "withResponse" = link.writeType;
  helper.on("writeProgress", (event) => void (event.bytesSent / event.totalBytes));
  helper.on("statusChanged", (event) => void event.error?.code);
  try {
    await helper.write({ peripheralId: link.peripheralId, dataBase64: "AA==", chunkBytes: 182, pauseMs: 0 });
  } catch (error) {
    if (error instanceof HelperError && error.code === REQUEST_TIMED_OUT) return 0;
    if (error instanceof HelperError && error.code === "PRINTER_WRITE_FAILED") return error.error?.bytesSent ?? 0;
  }
  const gone = await helper.disconnect(link.peripheralId);
  const no: false = gone.connected;

  // @ts-expect-error: the identifier is peripheralId
  await helper.connect({ peripheralID: first.peripheralId });
  // @ts-expect-error: dataBase64 is required
  await helper.write({ peripheralId: link.peripheralId, data: "AA==" });
  // @ts-expect-error: timeoutMs is a number
  await helper.discover({ timeoutMs: "1000" });
  // @ts-expect-error: no such event
  helper.on("statusChange", () => {});
  // @ts-expect-error: a device has no address member
  void first.address;

  return state.length + priority + kind.length + (no ? 1 : 0);
}
