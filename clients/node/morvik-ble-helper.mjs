// A client for morvik-ble-helper: starts the helper as a child process and
// exchanges its newline-delimited JSON with it. Each request gets a promise,
// matched to its answer by id; events are emitted by name; every pending
// promise fails with a HelperError when the helper exits or a request's
// time-out passes. No dependencies beyond Node itself.
import { spawn } from "node:child_process";
import { EventEmitter } from "node:events";

// The codes of failures made by this client rather than by the helper.
export const HELPER_EXITED = "HELPER_EXITED";
export const REQUEST_TIMED_OUT = "REQUEST_TIMED_OUT";

const DEFAULT_TIMEOUT_MS = 60000;
// Writes go at about 1000 bytes a second at the helper's default pace; the
// default time-out of a write allows twice that on top of the usual minute.
const WRITE_MS_PER_BYTE = 2;

export class HelperError extends Error {
  constructor(code, message, { requestId = null, method = null, error = null } = {}) {
    super(message);
    this.name = "HelperError";
    // The helper's error code (e.g. "PRINTER_WRITE_FAILED"), or HELPER_EXITED
    // or REQUEST_TIMED_OUT.
    this.code = code;
    this.requestId = requestId;
    this.method = method;
    // The helper's whole error object, with members such as bytesSent.
    this.error = error;
  }
}

// Standard Base64 of bytes, as `write` takes them.
export function toBase64(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString("base64");
}

export class MorvikBleHelper extends EventEmitter {
  #child;
  #pending = new Map();
  #nextId = 1;
  #buffer = "";
  #exited = null;
  #exitPromise;
  #timeoutMs;

  // Starts the helper. `command` defaults to $MORVIK_BLE_HELPER, else
  // "morvik-ble-helper" on the PATH; `env` is added to this process's
  // environment; `timeoutMs` is the default time-out of a request (null: none).
  constructor({ command, args = [], env = {}, timeoutMs = DEFAULT_TIMEOUT_MS, stderr = "inherit" } = {}) {
    super();
    this.#timeoutMs = timeoutMs;
    const program = command ?? process.env.MORVIK_BLE_HELPER ?? "morvik-ble-helper";
    this.#child = spawn(program, args, {
      env: { ...process.env, ...env },
      stdio: ["pipe", "pipe", stderr === "lines" ? "pipe" : stderr],
    });
    this.#exitPromise = new Promise((resolve) => {
      let settled = false;
      const finish = (exit) => {
        if (settled) return;
        settled = true;
        this.#onExit(exit);
        resolve(exit);
      };
      // "close" comes once the helper's output has ended, so every answer it
      // wrote before exiting has been delivered first.
      this.#child.on("close", (code, signal) => finish({ code, signal }));
      this.#child.on("error", (error) => {
        if (this.#child.pid === undefined) finish({ code: null, signal: null, error });
      });
    });
    // A helper that has gone away makes writes fail; its exit fails the requests.
    this.#child.stdin.on("error", () => {});
    this.#child.stdout.setEncoding("utf8");
    this.#child.stdout.on("data", (text) => this.#onData(text));
    if (stderr === "lines") {
      let rest = "";
      this.#child.stderr.setEncoding("utf8");
      this.#child.stderr.on("data", (text) => {
        const lines = (rest + text).split("\n");
        rest = lines.pop();
        for (const line of lines) this.emit("stderr", line);
      });
    }
  }

  get pid() {
    return this.#child.pid;
  }

  // How the helper ended, once it has: {code, signal}; null while it runs.
  get exited() {
    return this.#exited;
  }

  // Sends one request and resolves with its result, or rejects with a
  // HelperError: the helper's failure, HELPER_EXITED or REQUEST_TIMED_OUT.
  request(method, params = {}, { timeoutMs } = {}) {
    if (this.#exited) {
      return Promise.reject(
        new HelperError(HELPER_EXITED, `The helper has exited (${describeExit(this.#exited)}).`, { method }),
      );
    }
    const id = String(this.#nextId++);
    const limit = timeoutMs === undefined ? this.#defaultTimeout(method, params) : timeoutMs;
    return new Promise((resolve, reject) => {
      const entry = { method, resolve, reject, timer: null };
      if (limit !== null && limit !== undefined) {
        entry.timer = setTimeout(() => {
          this.#pending.delete(id);
          reject(new HelperError(REQUEST_TIMED_OUT, `No answer to ${method} within ${limit} ms.`, { requestId: id, method }));
        }, limit);
      }
      this.#pending.set(id, entry);
      this.#child.stdin.write(JSON.stringify({ id, method, params }) + "\n");
    });
  }

  capabilities(options) {
    return this.request("capabilities", {}, options);
  }
  discover(params = {}, options) {
    return this.request("discover", params, options);
  }
  connect(params, options) {
    return this.request("connect", params, options);
  }
  write(params, options) {
    return this.request("write", params, options);
  }
  disconnect(peripheralId, options) {
    return this.request("disconnect", { peripheralId }, options);
  }

  // Shuts the helper down and resolves with how it exited. Pending requests
  // are answered by the helper (HELPER_SHUTTING_DOWN) before it exits; a
  // helper that does not exit within `timeoutMs` is killed.
  async close({ timeoutMs = 5000 } = {}) {
    if (!this.#exited) {
      this.request("shutdown", {}, { timeoutMs: null }).catch(() => {});
      this.#child.stdin.end();
      const timer = setTimeout(() => this.#child.kill("SIGKILL"), timeoutMs);
      await this.#exitPromise;
      clearTimeout(timer);
    }
    return this.#exited;
  }

  #defaultTimeout(method, params) {
    if (this.#timeoutMs === null) return null;
    if (method === "write" && typeof params?.dataBase64 === "string") {
      return this.#timeoutMs + Math.ceil((params.dataBase64.length * 3) / 4) * WRITE_MS_PER_BYTE;
    }
    return this.#timeoutMs;
  }

  #onData(text) {
    const lines = (this.#buffer + text).split("\n");
    this.#buffer = lines.pop();
    for (const line of lines) {
      if (line === "") continue;
      let record;
      try {
        record = JSON.parse(line);
      } catch {
        this.emit("unexpectedLine", line);
        continue;
      }
      this.#onRecord(record);
    }
  }

  #onRecord(record) {
    if (typeof record.event === "string") {
      this.emit(record.event, record);
      this.emit("event", record);
      return;
    }
    const entry = typeof record.id === "string" ? this.#pending.get(record.id) : undefined;
    if (!entry) {
      // A failure with "id":null, or the late answer to a request that timed out.
      this.emit("unmatched", record);
      return;
    }
    this.#pending.delete(record.id);
    clearTimeout(entry.timer);
    if (record.ok === true) {
      entry.resolve(record.result);
    } else {
      const error = record.error ?? {};
      entry.reject(new HelperError(error.code, error.message, { requestId: record.id, method: entry.method, error }));
    }
  }

  #onExit(exit) {
    this.#exited = { code: exit.code, signal: exit.signal };
    const how = exit.error ? `it could not be started: ${exit.error.message}` : describeExit(exit);
    for (const [id, entry] of this.#pending) {
      clearTimeout(entry.timer);
      entry.reject(
        new HelperError(HELPER_EXITED, `The helper exited before answering ${entry.method} (${how}).`, {
          requestId: id,
          method: entry.method,
        }),
      );
    }
    this.#pending.clear();
    this.emit("exit", this.#exited);
  }
}

function describeExit({ code, signal }) {
  return signal ? `killed by ${signal}` : `exit status ${code}`;
}
