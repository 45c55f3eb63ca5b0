"""A seeded random run of requests and faults against the real stack.

One helper, one printer (the kitchen printer on hci1), and a sequence of steps
drawn from a seed: connect, write (sent without waiting, so jobs queue up),
disconnect, discover, waiting a while, the printer's adapter switched off and
on again, the printer stopping and resuming its advertising; shutdown at the
end. After every step it checks what the helper promises:

- no request is answered twice, and no record answers a request never sent;
- what the printer received is the jobs' bytes in the order they were sent:
  all of a job that succeeded, a prefix (maybe empty) of one that failed;
- at the end, every request was answered exactly once, nothing but the
  failures of the requests still pending came after the shutdown's answer,
  and every completed job arrived byte for byte.

MORVIK_REALSTACK_SEED picks the seed (else one is drawn and printed),
MORVIK_REALSTACK_STEPS the number of steps (a short run by default). A
failure names the seed and the step, and how to run it again. The seed
repeats the draws; which actions they pick also follows whether the helper
last said the printer was connected, so the real stack's timing can still
make two runs of one seed differ.
"""

import base64
import json
import os
import random
import signal
import time

import scenarios as base

DEFAULT_STEPS = 40


class Job:
    def __init__(self, request_id, data):
        self.request_id = request_id
        self.data = data
        self.outcome = None  # None while unanswered, then True (ok) or False


def common_prefix(a, b):
    n = 0
    while n < len(a) and n < len(b) and a[n] == b[n]:
        n += 1
    return n


def walk(stream, jobs, final):
    """Explains the printer's bytes by the jobs in order; the problem, or None.

    A succeeded job must be there whole, a failed or unanswered one as a
    prefix, maybe empty. Jobs start alike (ESC @ and a tag), so every prefix
    length that matches is followed, not just the longest. Before the end
    (`final` False) the printer may still lag behind: the bytes may stop
    short anywhere, even inside a job that succeeded."""
    positions = {0}  # where the stream may stand after the jobs so far
    lagging = False  # the stream ended inside a succeeded job
    for job in jobs:
        after = set()
        for position in positions:
            matched = common_prefix(stream[position:], job.data)
            if job.outcome:
                if matched == len(job.data):
                    after.add(position + matched)
                elif position + matched == len(stream) and not final:
                    lagging = True
            else:
                after.update(position + k for k in range(matched + 1))
        if final and job.outcome is None:
            return "job %s was never answered" % job.request_id
        if not after and not lagging:
            furthest = max(positions)
            return "job %s (%d bytes, %s) is not what the printer received after byte %d%s" % (
                job.request_id, len(job.data), "succeeded" if job.outcome else "failed or pending", furthest,
                base.first_difference(stream[furthest:], job.data))
        positions = after
    if len(stream) in positions or lagging:
        return None
    furthest = max(positions) if positions else 0
    return "the printer received %d bytes that no job explains, from byte %d: %r" % (
        len(stream) - furthest, furthest, stream[furthest:furthest + 40])


class RandomRun:
    def __init__(self, s, seed, steps):
        self.s = s
        self.seed = seed
        self.steps = steps
        self.random = random.Random(seed)
        self.printer = s.printer
        self.helper = s.start_helper()
        self.jobs = []
        self.before = len(self.printer.received())
        self.adapter_off = False
        self.quiet = False
        self.step = 0
        self.log = []  # the steps taken, for the failure message

    def fail(self, problem):
        raise base.ScenarioFailed(
            "random run, seed %d, step %d of %d: %s\n  steps: %s\n  again: MORVIK_REALSTACK_GROUPS=random "
            "MORVIK_REALSTACK_SEED=%d MORVIK_REALSTACK_STEPS=%d" % (
                self.seed, self.step, self.steps, problem, "; ".join(self.log[-15:]), self.seed, self.steps))

    def send(self, method, params=None):
        self.log.append("%d:%s" % (self.step, method))
        return self.helper.send(method, params)

    # --- the actions ---

    def connect(self):
        self.send("connect", {"peripheralId": self.printer.peripheral_id})

    def write(self):
        size = self.random.choice([1, 19, 20, 21, 200, 700, 1500])
        tag = "R%03d" % len(self.jobs)
        data = base.receipt_of(tag, max(size, len(tag) + 2))
        request_id = self.send("write", {"peripheralId": self.printer.peripheral_id,
                                         "dataBase64": base64.b64encode(data).decode()})
        self.jobs.append(Job(request_id, data))

    def disconnect(self):
        self.send("disconnect", {"peripheralId": self.printer.peripheral_id})

    def discover(self):
        self.send("discover", {"timeoutMs": 1000})

    def toggle_adapter(self):
        self.adapter_off = not self.adapter_off
        self.log.append("%d:%s" % (self.step, "hci1 off" if self.adapter_off else "hci1 on"))
        base.run("btmgmt", "--index", "1", "power", "off" if self.adapter_off else "on")

    def toggle_advertising(self):
        self.quiet = not self.quiet
        self.log.append("%d:%s" % (self.step, "quiet" if self.quiet else "advertising"))
        self.printer.process.send_signal(signal.SIGUSR1 if self.quiet else signal.SIGUSR2)

    def pause(self):
        self.log.append("%d:wait" % self.step)

    # Weights while the helper says the printer is connected, and while not:
    # mostly jobs on a link, mostly connects without one, faults now and then.
    ACTIONS = {
        True: [("connect", 1), ("write", 10), ("disconnect", 2), ("discover", 1), ("toggle_adapter", 1),
               ("toggle_advertising", 1), ("pause", 2)],
        False: [("connect", 6), ("write", 3), ("disconnect", 1), ("discover", 1), ("toggle_adapter", 1),
                ("toggle_advertising", 1), ("pause", 1)],
    }

    def connected(self):
        """What the helper's last event about the printer says."""
        events = [e for e in self.helper.events() if e.get("peripheralId") == self.printer.peripheral_id]
        return bool(events) and events[-1].get("connected") is True

    # --- the checks ---

    def collect(self, seconds):
        self.helper.drain(seconds)
        answers = {}
        for _, record in self.helper.records:
            if "id" in record:
                answers.setdefault(record["id"], []).append(record)
        for request_id, records in answers.items():
            if request_id not in self.helper.sent:
                self.fail("a record answers %r, which no request had: %s" % (request_id, json.dumps(records[0])))
            if len(records) > 1:
                self.fail("request %s answered %d times: %s" % (request_id, len(records), json.dumps(records)))
        for job in self.jobs:
            if job.request_id in answers:
                job.outcome = answers[job.request_id][0].get("ok") is True
        return answers

    def check_bytes(self, final):
        problem = walk(self.printer.bytes_since(self.before), self.jobs, final)
        if problem:
            self.fail(problem)

    def run(self):
        names = {state: [name for name, weight in actions for _ in range(weight)]
                 for state, actions in self.ACTIONS.items()}
        for self.step in range(1, self.steps + 1):
            getattr(self, self.random.choice(names[self.connected()]))()
            self.collect(self.random.choice([0.05, 0.3, 1.0, 2.5]))
            self.check_bytes(final=False)
        # The end: the printer back as it was, every job given time to end,
        # then shutdown.
        self.step += 1
        if self.adapter_off:
            self.toggle_adapter()
        if self.quiet:
            self.toggle_advertising()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.collect(1.0)
            if all(job.outcome is not None for job in self.jobs):
                break
        shutdown = self.send("shutdown")
        answers = self.collect(2.0)
        if shutdown not in answers:
            self.fail("shutdown was not answered")
        self.helper.finish(self.s.check)
        records = [r for _, r in self.helper.records]
        after = records[records.index(answers[shutdown][0]) + 1:]
        # After the shutdown's answer come only the failures of the requests
        # still pending then: no event, no success.
        unexpected = [r for r in after if r.get("ok") is not False or
                      r.get("error", {}).get("code") != "HELPER_SHUTTING_DOWN"]
        if unexpected:
            self.fail("records after the shutdown's answer: %s" % json.dumps(unexpected[:5]))
        answers = self.collect(0)
        for request_id in self.helper.sent:
            if request_id not in answers:
                self.fail("request %s was never answered" % request_id)
        # The printer's bluetoothd may still be handing over the last bytes.
        time.sleep(3)
        self.check_bytes(final=True)
        ok = sum(1 for job in self.jobs if job.outcome)
        self.s.notes.append("seed %d, %d steps: %d requests, %d jobs (%d printed), %d bytes at the printer" % (
            self.seed, self.steps, len(self.helper.sent), len(self.jobs), ok,
            len(self.printer.bytes_since(self.before))))


def random_run(s):
    seed = int(os.environ.get("MORVIK_REALSTACK_SEED") or random.SystemRandom().randrange(1, 2 ** 31))
    steps = int(os.environ.get("MORVIK_REALSTACK_STEPS") or DEFAULT_STEPS)
    print("random run: seed %d, %d steps" % (seed, steps), flush=True)
    s.notes.append("seed %d" % seed)
    run = RandomRun(s, seed, steps)
    try:
        run.run()
    finally:
        # Leave the printer as the next group expects it.
        if run.adapter_off:
            base.run("btmgmt", "--index", "1", "power", "on", check=False)
        if run.quiet:
            s.printer.process.send_signal(signal.SIGUSR2)


def run(driver):
    """The group: the kitchen printer served by bluetoothd, one ATT bearer."""
    from scenarios import KITCHEN, discover_finds_printer

    kitchen = driver.printer("kitchen", "hci1", KITCHEN)
    driver.stack.primary = "kitchen"
    driver.one_bearer()
    if kitchen.peripheral_id is None:
        driver.scenario("discover_finds_printer", discover_finds_printer, setup=True)
    driver.scenario("random_run", random_run)
