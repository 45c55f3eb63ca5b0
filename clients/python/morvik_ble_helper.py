"""A client for morvik-ble-helper, for asyncio, using the standard library only.

Starts the helper as a child process and exchanges its newline-delimited
JSON with it. Each request is a coroutine that returns its result, matched to
its answer by id, or raises HelperError: the helper's failure, or
HELPER_EXITED when the helper ends before answering, or REQUEST_TIMED_OUT
when the request's time-out passes. Events go to callbacks registered with
on(), and to every events() iterator.
"""

from __future__ import annotations

import asyncio
import base64
import json
import os
import signal
from typing import Any, AsyncIterator, Callable, Dict, List, Mapping, Optional, Sequence, TypedDict, Union

# The codes of failures made by this client rather than by the helper.
HELPER_EXITED = "HELPER_EXITED"
REQUEST_TIMED_OUT = "REQUEST_TIMED_OUT"

DEFAULT_TIMEOUT = 60.0
# Writes go at about 1000 bytes a second at the helper's default pace; a
# write's default time-out allows twice that on top of the usual minute.
WRITE_SECONDS_PER_BYTE = 0.002
_NO_TIMEOUT_GIVEN: Any = object()

Record = Dict[str, Any]
Listener = Callable[[Record], None]


class CapabilitiesResult(TypedDict, total=False):
    transport: str
    backend: str
    authorization: str
    state: str
    maxPayloadBytes: int
    writeChunkBytes: int
    version: str
    extensions: List[str]


class Device(TypedDict, total=False):
    peripheralId: str
    name: str
    rssi: int
    isConnectable: bool
    serviceUuids: List[str]
    matchPriority: int
    matchReason: str


class DiscoverResult(TypedDict):
    devices: List[Device]


class ConnectResult(TypedDict, total=False):
    peripheralId: str
    connected: bool
    serviceUuid: str
    characteristicUuid: str
    writeType: str
    name: str


class WriteResult(TypedDict):
    bytesAccepted: int


class DisconnectResult(TypedDict):
    peripheralId: str
    connected: bool


class HelperError(Exception):
    """A failed request. `code` is the helper's error code (such as
    "PRINTER_WRITE_FAILED"), or HELPER_EXITED or REQUEST_TIMED_OUT; `error`
    is the helper's whole error object (with "bytesSent" when it has one)."""

    def __init__(self, code: str, message: str, *, request_id: Optional[str] = None,
                 method: Optional[str] = None, error: Optional[Record] = None) -> None:
        super().__init__(message)
        self.code = code
        self.message = message
        self.request_id = request_id
        self.method = method
        self.error = error


def to_base64(data: bytes) -> str:
    """Standard Base64 of bytes, as write takes them."""
    return base64.b64encode(data).decode("ascii")


class _Pending:
    def __init__(self, method: str, future: "asyncio.Future[Any]") -> None:
        self.method = method
        self.future = future
        self.timer: Optional[asyncio.TimerHandle] = None


class MorvikBleHelper:
    """One running helper. Make it with `await MorvikBleHelper.start(...)`,
    or `async with await MorvikBleHelper.start(...) as helper:`."""

    def __init__(self, process: asyncio.subprocess.Process, timeout: Optional[float]) -> None:
        self._process = process
        self._timeout = timeout
        self._pending: Dict[str, _Pending] = {}
        self._next_id = 1
        self._listeners: Dict[str, List[Listener]] = {}
        self._queues: List["asyncio.Queue[Optional[Record]]"] = []
        self._exit_description: Optional[str] = None
        self._ended = asyncio.get_running_loop().create_future()
        self._reader = asyncio.ensure_future(self._read())

    @classmethod
    async def start(cls, command: Optional[str] = None, args: Sequence[str] = (),
                    env: Optional[Mapping[str, str]] = None, timeout: Optional[float] = DEFAULT_TIMEOUT,
                    stderr: Optional[int] = None) -> "MorvikBleHelper":
        """Starts the helper: `command` defaults to $MORVIK_BLE_HELPER, else
        morvik-ble-helper on the PATH; `env` is added to this process's
        environment; `timeout` is a request's default time-out in seconds
        (None: none); `stderr` is passed to the child (default: inherited)."""
        program = command or os.environ.get("MORVIK_BLE_HELPER") or "morvik-ble-helper"
        process = await asyncio.create_subprocess_exec(
            program, *args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=stderr, env={**os.environ, **(env or {})}, limit=64 * 1024 * 1024)
        return cls(process, timeout)

    async def __aenter__(self) -> "MorvikBleHelper":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    @property
    def pid(self) -> int:
        return self._process.pid

    @property
    def returncode(self) -> Optional[int]:
        """The exit status once the helper has ended (negative: killed by that signal)."""
        return self._process.returncode if self._ended.done() else None

    def on(self, event: str, listener: Listener) -> None:
        """Calls `listener` with each record of `event`: "statusChanged",
        "writeProgress", "deviceFound", "event" (any event), or "unmatched"
        (a failure with "id":null, or the late answer to a timed-out request)."""
        self._listeners.setdefault(event, []).append(listener)

    def events(self) -> AsyncIterator[Record]:
        """Every event from this call on, until the helper ends."""
        queue: "asyncio.Queue[Optional[Record]]" = asyncio.Queue()
        self._queues.append(queue)
        if self._ended.done():
            queue.put_nowait(None)
        return self._drain(queue)

    async def _drain(self, queue: "asyncio.Queue[Optional[Record]]") -> AsyncIterator[Record]:
        try:
            while True:
                event = await queue.get()
                if event is None:
                    return
                yield event
        finally:
            self._queues.remove(queue)

    async def request(self, method: str, params: Optional[Mapping[str, Any]] = None, *,
                      timeout: Optional[float] = _NO_TIMEOUT_GIVEN) -> Any:
        """Sends one request and returns its result, or raises HelperError."""
        if self._ended.done():
            raise HelperError(HELPER_EXITED, "The helper has exited (%s)." % self._exit_description,
                              method=method)
        request_id = str(self._next_id)
        self._next_id += 1
        params = dict(params or {})
        limit = self._default_timeout(method, params) if timeout is _NO_TIMEOUT_GIVEN else timeout
        loop = asyncio.get_running_loop()
        pending = _Pending(method, loop.create_future())
        if limit is not None:
            pending.timer = loop.call_later(limit, self._time_out, request_id, limit)
        self._pending[request_id] = pending
        line = json.dumps({"id": request_id, "method": method, "params": params},
                          ensure_ascii=False, separators=(",", ":"))
        assert self._process.stdin is not None
        try:
            self._process.stdin.write(line.encode("utf-8") + b"\n")
            await self._process.stdin.drain()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the helper has gone: its exit fails the request
        return await pending.future

    async def capabilities(self, *, timeout: Optional[float] = _NO_TIMEOUT_GIVEN) -> CapabilitiesResult:
        result: CapabilitiesResult = await self.request("capabilities", timeout=timeout)
        return result

    async def discover(self, timeout_ms: Optional[int] = None, *, saved_peripheral_ids: Sequence[str] = (),
                       allow_permission_prompt: Optional[bool] = None, progress: Optional[bool] = None,
                       timeout: Optional[float] = _NO_TIMEOUT_GIVEN) -> DiscoverResult:
        params: Record = {}
        if timeout_ms is not None:
            params["timeoutMs"] = timeout_ms
        if saved_peripheral_ids:
            params["savedPeripheralIds"] = list(saved_peripheral_ids)
        if allow_permission_prompt is not None:
            params["allowPermissionPrompt"] = allow_permission_prompt
        if progress is not None:
            params["progress"] = progress
        result: DiscoverResult = await self.request("discover", params, timeout=timeout)
        return result

    async def connect(self, peripheral_id: str, *, name: Optional[str] = None, service_uuid: Optional[str] = None,
                      characteristic_uuid: Optional[str] = None, allow_permission_prompt: Optional[bool] = None,
                      timeout: Optional[float] = _NO_TIMEOUT_GIVEN) -> ConnectResult:
        params: Record = {"peripheralId": peripheral_id}
        for key, value in (("name", name), ("serviceUuid", service_uuid),
                           ("characteristicUuid", characteristic_uuid),
                           ("allowPermissionPrompt", allow_permission_prompt)):
            if value is not None:
                params[key] = value
        result: ConnectResult = await self.request("connect", params, timeout=timeout)
        return result

    async def write(self, peripheral_id: str, data: Union[bytes, bytearray, memoryview], *,
                    chunk_bytes: Optional[int] = None, pause_ms: Optional[int] = None,
                    progress: Optional[bool] = None, with_response: Optional[bool] = None,
                    timeout: Optional[float] = _NO_TIMEOUT_GIVEN) -> WriteResult:
        params: Record = {"peripheralId": peripheral_id, "dataBase64": to_base64(bytes(data))}
        for key, value in (("chunkBytes", chunk_bytes), ("pauseMs", pause_ms), ("progress", progress),
                           ("withResponse", with_response)):
            if value is not None:
                params[key] = value
        result: WriteResult = await self.request("write", params, timeout=timeout)
        return result

    async def disconnect(self, peripheral_id: str, *,
                         timeout: Optional[float] = _NO_TIMEOUT_GIVEN) -> DisconnectResult:
        result: DisconnectResult = await self.request("disconnect", {"peripheralId": peripheral_id},
                                                      timeout=timeout)
        return result

    async def close(self, timeout: float = 5.0) -> Optional[int]:
        """Shuts the helper down and returns its exit status. Pending requests
        are answered by the helper (HELPER_SHUTTING_DOWN) before it exits; a
        helper that has not exited within `timeout` seconds is killed."""
        if not self._ended.done():
            shutdown = asyncio.ensure_future(self.request("shutdown", timeout=None))
            shutdown.add_done_callback(lambda task: task.exception())
            assert self._process.stdin is not None
            self._process.stdin.close()
            try:
                await asyncio.wait_for(asyncio.shield(self._ended), timeout)
            except asyncio.TimeoutError:
                self._process.send_signal(signal.SIGKILL)
        await self._ended
        await self._reader
        return self._process.returncode

    def _default_timeout(self, method: str, params: Record) -> Optional[float]:
        if self._timeout is None:
            return None
        data = params.get("dataBase64")
        if method == "write" and isinstance(data, str):
            return self._timeout + len(data) * 3 // 4 * WRITE_SECONDS_PER_BYTE
        return self._timeout

    def _time_out(self, request_id: str, limit: float) -> None:
        pending = self._pending.pop(request_id, None)
        if pending and not pending.future.done():
            pending.future.set_exception(HelperError(
                REQUEST_TIMED_OUT, "No answer to %s within %g s." % (pending.method, limit),
                request_id=request_id, method=pending.method))

    def _emit(self, name: str, record: Record) -> None:
        for listener in list(self._listeners.get(name, [])):
            listener(record)

    async def _read(self) -> None:
        assert self._process.stdout is not None
        try:
            while True:
                line = await self._process.stdout.readline()
                if not line:
                    break
                if line.strip():
                    self._on_line(line)
        finally:
            await self._process.wait()
            self._on_exit()

    def _on_line(self, line: bytes) -> None:
        try:
            record = json.loads(line)
        except ValueError:
            self._emit("unexpectedLine", {"line": line.decode("utf-8", "replace")})
            return
        if not isinstance(record, dict):
            return
        if isinstance(record.get("event"), str):
            self._emit(record["event"], record)
            self._emit("event", record)
            for queue in self._queues:
                queue.put_nowait(record)
            return
        request_id = record.get("id")
        pending = self._pending.pop(request_id, None) if isinstance(request_id, str) else None
        if pending is None:
            self._emit("unmatched", record)
            return
        if pending.timer:
            pending.timer.cancel()
        if pending.future.done():
            return
        if record.get("ok") is True:
            pending.future.set_result(record.get("result"))
        else:
            error = record.get("error") or {}
            pending.future.set_exception(HelperError(
                str(error.get("code")), str(error.get("message")), request_id=request_id,
                method=pending.method, error=error))

    def _on_exit(self) -> None:
        status = self._process.returncode
        if status is not None and status < 0:
            self._exit_description = "killed by %s" % signal.Signals(-status).name
        else:
            self._exit_description = "exit status %s" % status
        for request_id, pending in self._pending.items():
            if pending.timer:
                pending.timer.cancel()
            if not pending.future.done():
                pending.future.set_exception(HelperError(
                    HELPER_EXITED, "The helper exited before answering %s (%s)."
                    % (pending.method, self._exit_description), request_id=request_id, method=pending.method))
        self._pending.clear()
        for queue in self._queues:
            queue.put_nowait(None)
        if not self._ended.done():
            self._ended.set_result(status)
