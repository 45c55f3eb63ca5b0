// The Node client against the built helper on the simulated stack:
//   MORVIK_BLE_HELPER=build/morvik-ble-helper node --test clients/node/tests/client_test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { HELPER_EXITED, HelperError, MorvikBleHelper, REQUEST_TIMED_OUT } from "../morvik-ble-helper.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const HELPER = process.env.MORVIK_BLE_HELPER;
assert.ok(HELPER, "MORVIK_BLE_HELPER must name the helper to test");
const PRINTER = "5E1F0000-0000-4000-8000-00000000C001";

// What the example prints, byte for byte: ESC @, the lines, two line feeds, GS V 0.
const EXPECTED_RECEIPT = Buffer.concat([
  Buffer.from([0x1b, 0x40]),
  Buffer.from("Morvik demo\n1 x Coffee      2.50\n1 x Croissant   1.90\nTotal           4.40\n\n", "latin1"),
  Buffer.from([0x1d, 0x56, 0x00]),
]);

// A scenario with one printer that records what it receives, in a fresh folder.
function world(t, printer = {}) {
  const folder = mkdtempSync(join(tmpdir(), "morvik-node-client-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const output = join(folder, "printed.bin");
  const scenario = join(folder, "world.json");
  writeFileSync(scenario, JSON.stringify({
    peripherals: [{
      id: PRINTER,
      name: "Test Printer",
      advertising: { intervalMs: 20, rssi: -50, localName: "Test Printer", serviceUuids: ["FFE0"], isConnectable: true },
      services: [{ uuid: "FFE0", characteristics: [{ uuid: "FFE1", properties: ["writeWithoutResponse"] }] }],
      outputFile: output,
      ...printer,
    }],
  }));
  const env = { MORVIK_BLE_BACKEND: "simulated", MORVIK_BLE_SIMULATION: scenario };
  return { folder, output, env, control: join(folder, "control.sock") };
}

function run(command, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (text) => (out += text));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, out }));
  });
}

// Turns on the control socket's observations and resolves, once they are on,
// with a promise of the first chunk the simulated printer is sent.
function watchWrites(socketPath) {
  return new Promise((subscribed, reject) => {
    let written;
    const firstWrite = new Promise((resolve) => (written = resolve));
    const socket = createConnection(socketPath, () => socket.write('{"op":"observations","on":true}\n'));
    let rest = "";
    socket.setEncoding("utf8");
    socket.on("error", reject);
    socket.on("data", (text) => {
      const lines = (rest + text).split("\n");
      rest = lines.pop();
      for (const line of lines) {
        const record = JSON.parse(line);
        if (record.ok === true) subscribed({ firstWrite });
        if (record.observed === "write") {
          socket.destroy();
          written();
        }
      }
    });
  });
}

test("the example discovers, connects and prints the receipt byte for byte", async (t) => {
  const { output, env } = world(t);
  const { code, out } = await run(process.execPath, [join(HERE, "..", "examples", "print-receipt.mjs")], {
    ...env,
    MORVIK_BLE_HELPER: HELPER,
  });
  assert.equal(code, 0, out);
  assert.deepEqual(readFileSync(output), EXPECTED_RECEIPT);
  assert.match(out, new RegExp(`Printed ${EXPECTED_RECEIPT.length} bytes`));
});

test("answers are matched to their requests by id, failures reject with the helper's code", async (t) => {
  const { env } = world(t);
  const helper = new MorvikBleHelper({ command: HELPER, env });
  t.after(() => helper.close());
  const events = [];
  helper.on("event", (event) => events.push(event));
  // The scan is answered after a second; the requests sent after it, at once.
  const discovery = helper.discover({ timeoutMs: 1000 });
  const order = [];
  const [found, capabilities, refused, unknown] = await Promise.all([
    discovery.then((result) => (order.push("discover"), result)),
    helper.capabilities().then((result) => (order.push("capabilities"), result)),
    helper.connect({ peripheralId: "not-a-uuid" }).catch((error) => (order.push("connect"), error)),
    helper.request("Capabilities").catch((error) => error),
  ]);
  assert.deepEqual(order, ["capabilities", "connect", "discover"]);
  assert.equal(capabilities.backend, "Simulated");
  assert.deepEqual(found.devices.map((device) => device.peripheralId), [PRINTER]);
  assert.ok(refused instanceof HelperError);
  assert.equal(refused.code, "INVALID_ARGUMENT");
  assert.equal(refused.message, "peripheralId must be a valid UUID string.");
  assert.equal(refused.method, "connect");
  assert.equal(unknown.code, "METHOD_NOT_FOUND");

  // The event follows the answer, maybe in a later read of the pipe.
  const statusChanged = new Promise((resolve) => helper.once("event", resolve));
  await helper.connect({ peripheralId: PRINTER });
  await statusChanged;
  assert.deepEqual(events, [
    { peripheralId: PRINTER, connected: true, reason: "connected", name: "Test Printer", event: "statusChanged" },
  ]);
  assert.deepEqual(await helper.close(), { code: 0, signal: null });
});

test("a request's time-out rejects it, and its late answer is reported as unmatched", async (t) => {
  const { env } = world(t);
  const helper = new MorvikBleHelper({ command: HELPER, env });
  t.after(() => helper.close());
  const late = new Promise((resolve) => helper.once("unmatched", resolve));
  const error = await helper.discover({ timeoutMs: 1000 }, { timeoutMs: 50 }).catch((e) => e);
  assert.ok(error instanceof HelperError);
  assert.equal(error.code, REQUEST_TIMED_OUT);
  const record = await late;
  assert.equal(record.id, error.requestId);
  assert.equal(record.ok, true);
  // The helper goes on serving.
  assert.equal((await helper.capabilities()).transport, "ble");
});

test("a helper killed mid-write fails every pending request, and nothing hangs", async (t) => {
  // Writes with response that are never acknowledged: the write stays pending.
  const { env, control, output } = world(t, {
    services: [{ uuid: "FFE0", characteristics: [{ uuid: "FFE1", properties: ["write"] }] }],
    ack: { never: true },
  });
  const helper = new MorvikBleHelper({ command: HELPER, env: { ...env, MORVIK_BLE_SIMULATION_CONTROL: control } });
  await helper.connect({ peripheralId: PRINTER });
  const { firstWrite } = await watchWrites(control);
  const write = helper.write({ peripheralId: PRINTER, dataBase64: Buffer.alloc(100, 0x41).toString("base64") });
  const discover = helper.discover({ timeoutMs: 30000 });
  const exits = new Promise((resolve) => helper.once("exit", resolve));
  await firstWrite;
  process.kill(helper.pid, "SIGKILL");

  for (const [pending, method] of [[write, "write"], [discover, "discover"]]) {
    const error = await pending.then(() => assert.fail(`${method} resolved`), (e) => e);
    assert.ok(error instanceof HelperError);
    assert.equal(error.code, HELPER_EXITED);
    assert.equal(error.method, method);
    assert.match(error.message, /exited before answering .* \(killed by SIGKILL\)/);
  }
  assert.deepEqual(await exits, { code: null, signal: "SIGKILL" });
  assert.equal(readFileSync(output).length, 20);
  // Later requests fail at once, and closing an ended helper returns its end.
  assert.equal((await helper.capabilities().catch((e) => e)).code, HELPER_EXITED);
  assert.deepEqual(await helper.close(), { code: null, signal: "SIGKILL" });
});

test("a helper that cannot start fails its requests with its exit", async () => {
  const failing = new MorvikBleHelper({ command: HELPER, env: { MORVIK_BLE_BACKEND: "classic" }, stderr: "lines" });
  const logged = [];
  failing.on("stderr", (line) => logged.push(line));
  const error = await failing.capabilities().catch((e) => e);
  assert.equal(error.code, HELPER_EXITED);
  assert.match(error.message, /exit status 1/);
  assert.deepEqual(logged, ['[MorvikBleHelper] Unknown Bluetooth backend in MORVIK_BLE_BACKEND: "classic".']);

  const missing = new MorvikBleHelper({ command: join(HERE, "no-such-helper") });
  const notStarted = await missing.capabilities().catch((e) => e);
  assert.equal(notStarted.code, HELPER_EXITED);
  assert.match(notStarted.message, /could not be started: .*ENOENT/);
});

test("records split anywhere and answered out of order reach their own requests (seeded)", async () => {
  const standIn = join(HERE, "..", "..", "testing", "chunking_helper.py");
  // Multi-byte characters, so that pieces also split UTF-8 sequences.
  const texts = Array.from({ length: 300 }, (_, n) => `${n} Drucker Ü € 😀 ${"x".repeat(n % 50)}`);
  const fails = (n) => n % 7 === 3;
  for (const seed of [1, 2, 3, 4]) {
    const helper = new MorvikBleHelper({ command: "/usr/bin/python3", args: [standIn], env: { CHUNKING_SEED: String(seed) } });
    const echoed = [];
    helper.on("echoed", (event) => echoed.push(event.n));
    const answers = await Promise.all(
      texts.map((text, n) => (fails(n) ? helper.request("fail", { n, text }).catch((e) => e) : helper.request("echo", { n, text }))),
    );
    answers.forEach((answer, n) => {
      if (fails(n)) {
        assert.ok(answer instanceof HelperError, `seed ${seed}, request ${n}`);
        assert.equal(answer.message, texts[n]);
      } else {
        assert.deepEqual(answer, { echo: { n, text: texts[n] } }, `seed ${seed}, request ${n}`);
      }
    });
    // Each event follows its answer; all of them have come once the output ended.
    assert.deepEqual(await helper.close(), { code: 0, signal: null });
    assert.deepEqual([...echoed].sort((a, b) => a - b), texts.map((_, n) => n));
  }
});

test("close kills a helper that does not exit in time and fails what it left unanswered", async () => {
  // A stand-in that reads nothing and never exits by itself.
  const stuck = new MorvikBleHelper({ command: "/bin/sleep", args: ["600"] });
  const pending = stuck.capabilities().catch((e) => e);
  assert.deepEqual(await stuck.close({ timeoutMs: 100 }), { code: null, signal: "SIGKILL" });
  assert.equal((await pending).code, HELPER_EXITED);
});
