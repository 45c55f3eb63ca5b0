// Types of the morvik-ble-helper client (morvik-ble-helper.mjs) and of the
// records the helper writes. Self-contained: no Node type packages needed.

export declare const HELPER_EXITED: "HELPER_EXITED";
export declare const REQUEST_TIMED_OUT: "REQUEST_TIMED_OUT";

export type ErrorCode =
  | "INVALID_ARGUMENT"
  | "INVALID_JSON"
  | "REQUEST_TOO_LARGE"
  | "METHOD_NOT_FOUND"
  | "INTERNAL_ERROR"
  | "HELPER_SHUTTING_DOWN"
  | "DISCOVERY_IN_PROGRESS"
  | "BLUETOOTH_PERMISSION_NOT_DETERMINED"
  | "BLUETOOTH_PERMISSION_DENIED"
  | "BLUETOOTH_DISABLED"
  | "BLUETOOTH_UNSUPPORTED"
  | "CONNECTION_IN_PROGRESS"
  | "DISCONNECT_IN_PROGRESS"
  | "PRINTER_CONNECTION_FAILED"
  | "PRINTER_NOT_CONNECTED"
  | "PRINTER_WRITE_FAILED"
  | "PRINTER_DISCONNECT_FAILED";

/** A failure's error object as the helper writes it. */
export interface ErrorObject {
  code: ErrorCode;
  message: string;
  /** A write with `progress: true`: the bytes that left the helper. */
  bytesSent?: number;
  totalBytes?: number;
}

export declare class HelperError extends Error {
  /** The helper's code, or HELPER_EXITED / REQUEST_TIMED_OUT made by the client. */
  readonly code: ErrorCode | typeof HELPER_EXITED | typeof REQUEST_TIMED_OUT;
  readonly requestId: string | null;
  readonly method: string | null;
  /** The helper's error object; null for the client's own failures. */
  readonly error: ErrorObject | null;
}

export interface DiscoverParams {
  timeoutMs?: number;
  allowPermissionPrompt?: boolean;
  savedPeripheralIds?: string[];
  /** Opt-in: a `deviceFound` event for each device as it is heard. */
  progress?: boolean;
}
export interface ConnectParams {
  peripheralId: string;
  name?: string;
  serviceUuid?: string;
  characteristicUuid?: string;
  allowPermissionPrompt?: boolean;
}
export interface WriteParams {
  peripheralId: string;
  dataBase64: string;
  /** Opt-in: 1 to 512. */
  chunkBytes?: number;
  /** Opt-in: 0 to 1000. */
  pauseMs?: number;
  /** Opt-in: `writeProgress` events. */
  progress?: boolean;
  /** Opt-in: this job's chunks as writes with response, in order on any link. */
  withResponse?: boolean;
}

export interface CapabilitiesResult {
  transport: "ble";
  backend: "BlueZ" | "Simulated";
  authorization: "allowed" | "denied" | "restricted" | "notDetermined";
  state: "notInitialized" | "poweredOn" | "poweredOff" | "unauthorized" | "unsupported" | "resetting" | "unknown";
  maxPayloadBytes: number;
  writeChunkBytes: number;
  version: string;
  extensions?: string[];
}
export interface Device {
  peripheralId: string;
  name?: string;
  rssi: number;
  isConnectable?: boolean;
  serviceUuids: string[];
  matchPriority: 0 | 1 | 2 | 3;
  matchReason: string;
}
export interface DiscoverResult {
  devices: Device[];
}
export interface ConnectResult {
  peripheralId: string;
  connected: boolean;
  serviceUuid: string;
  characteristicUuid: string;
  writeType: "withoutResponse" | "withResponse";
  name?: string;
}
export interface WriteResult {
  bytesAccepted: number;
}
export interface DisconnectResult {
  peripheralId: string;
  connected: false;
}

export interface StatusChangedEvent {
  event: "statusChanged";
  peripheralId: string;
  connected: boolean;
  reason: "connected" | "disconnected" | "connection_lost" | "write_failed" | "bluetooth_unavailable";
  name?: string;
  error?: { code: ErrorCode; message: string };
}
export interface WriteProgressEvent {
  event: "writeProgress";
  requestId: string;
  peripheralId: string;
  bytesSent: number;
  totalBytes: number;
  chunkBytes: number;
}
export interface DeviceFoundEvent {
  event: "deviceFound";
  requestId: string;
  device: Device;
}
export type HelperEvent = StatusChangedEvent | WriteProgressEvent | DeviceFoundEvent;

/** A record that answers no pending request: a failure with `"id":null`, or a late answer. */
export interface UnmatchedRecord {
  id: string | null;
  ok: boolean;
  result?: unknown;
  error?: ErrorObject;
}

export interface Exit {
  code: number | null;
  signal: string | null;
}

export interface HelperOptions {
  /** The helper's path; default $MORVIK_BLE_HELPER, else "morvik-ble-helper" on the PATH. */
  command?: string;
  args?: string[];
  /** Added to this process's environment. */
  env?: Record<string, string>;
  /** Default time-out of a request in ms (a write's grows with its size); null: none. Default 60000. */
  timeoutMs?: number | null;
  /** The helper's standard error: inherited (default), ignored, or emitted as "stderr" lines. */
  stderr?: "inherit" | "ignore" | "lines";
}
export interface RequestOptions {
  /** This request's time-out in ms; null: none. */
  timeoutMs?: number | null;
}

export interface HelperEvents {
  statusChanged: [StatusChangedEvent];
  writeProgress: [WriteProgressEvent];
  deviceFound: [DeviceFoundEvent];
  event: [HelperEvent];
  unmatched: [UnmatchedRecord];
  unexpectedLine: [string];
  stderr: [string];
  exit: [Exit];
}

export declare class MorvikBleHelper {
  constructor(options?: HelperOptions);
  readonly pid: number | undefined;
  readonly exited: Exit | null;

  on<E extends keyof HelperEvents>(event: E, listener: (...args: HelperEvents[E]) => void): this;
  once<E extends keyof HelperEvents>(event: E, listener: (...args: HelperEvents[E]) => void): this;
  off<E extends keyof HelperEvents>(event: E, listener: (...args: HelperEvents[E]) => void): this;

  request(method: string, params?: object, options?: RequestOptions): Promise<unknown>;
  capabilities(options?: RequestOptions): Promise<CapabilitiesResult>;
  discover(params?: DiscoverParams, options?: RequestOptions): Promise<DiscoverResult>;
  connect(params: ConnectParams, options?: RequestOptions): Promise<ConnectResult>;
  write(params: WriteParams, options?: RequestOptions): Promise<WriteResult>;
  disconnect(peripheralId: string, options?: RequestOptions): Promise<DisconnectResult>;
  /** Shuts the helper down; kills it if it has not exited within timeoutMs (default 5000). */
  close(options?: { timeoutMs?: number }): Promise<Exit>;
}

/** Standard Base64 of bytes, as `write` takes them. */
export declare function toBase64(bytes: Uint8Array): string;
