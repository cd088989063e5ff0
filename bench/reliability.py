#!/usr/bin/env python3
"""Reliability bench: replays hostile cases against a real pivane-service, each on a fresh
simulated machine under a temporary folder, and prints per case whether the service stayed
up, kept its filters, kept serving its pipes and answered a stop within 5 s, with its peak
memory. It reports and does not judge: it exits 0 whatever the rows say. Not part of CI.

usage: bench/reliability.py [BUILD] [--only N,N...]
  BUILD (default build/dev) must hold the built targets pivane-service, pivane-sim and
  pivane-pipe-reader:  cmake --build build/dev --target pivane-service pivane-sim pivane-pipe-reader
"""

import argparse
import copy
import functools
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
FIXTURE_RULES = REPO / "platform/sim/fixtures/home-pc-rules.json"
SERVICE = r"C:\Program Files\Pivane\pivane-service.exe"
APP = r"C:\Program Files\Pivane\pivane.exe"
STATUS_PIPE = r"\\.\pipe\pivane-service"
ACTIVITY_PIPE = r"\\.\pipe\pivane-service-activity"
GIT = r"C:\Program Files\Git\mingw64\bin\git.exe"
STEAM_PID = 4207044

ENFORCED = "driver running, rules enforced"
FAILED = "done ─ FAILED - "
BLOCK_DONE = " done ─ "
REFUSED = "Refused a "
# The service's file watchers look once a second; three periods let a change be seen.
SETTLE = 3.0
STOP_DEADLINE = 5.0
# A stop still going on after this long is ended by the bench, so a hung service costs a
# bounded time.
STOP_CAP = 60.0
RUNNING, STOPPED = 4, 1
STATE_NAMES = {1: "stopped", 2: "start pending", 3: "stop pending", 4: "running"}


def wait_quiet(measure, quiet=1.0, timeout=15):
    """Polls `measure` until its value holds for `quiet` seconds (or `timeout` passes); answers it."""
    end = time.monotonic() + timeout
    value, since = measure(), time.monotonic()
    while time.monotonic() < end and time.monotonic() - since < quiet:
        time.sleep(0.2)
        now = measure()
        if now != value:
            value, since = now, time.monotonic()
    return value


def wait_until(condition, timeout, step=0.1):
    """Polls `condition` until it answers something true or `timeout` seconds pass; answers
    its last value."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def proc_status(pid):
    """The /proc/PID/status fields of a live process, or {}."""
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return {}
    fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
    return {k: v.strip() for k, v in fields.items()}


def kb(field):
    return int(field.split()[0]) if field else 0


def alive(pid):
    return proc_status(pid).get("State", "Z").split()[0] not in ("Z", "X")


def is_regular(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def regular_text(path):
    """The file's text when it is a regular file (a planted FIFO must never block the bench)."""
    try:
        return path.read_bytes().decode("utf-8", "replace") if is_regular(path) else ""
    except OSError:
        return ""


def write_atomically(path, text):
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


@functools.cache
def fixture_rules():
    return json.loads(FIXTURE_RULES.read_text())


def group(gid, app_path, matches=("AllOtherTraffic",), name=None):
    """A divert group shaped like the fixture's, for `app_path`, one rule over `matches`."""
    g = copy.deepcopy(fixture_rules()["rule_groups"][0])
    g["id"], g["name"] = gid, name if name is not None else f"Group {gid}"
    g["group_match_type"] = {"AppPath": app_path}
    g["rules"][0]["action_type"]["DivertAction"]["matches"] = list(matches)
    return g


def rules_text(groups):
    return json.dumps({"version": 4, "rule_groups": groups}, indent=2)


def rules_with_git():
    """The fixture's rules and a second group: a valid file that makes more filters."""
    return rules_text(fixture_rules()["rule_groups"] + [group(2, GIT)])


def plant_sparse(path, size):
    """Puts a sparse file of `size` bytes in place of `path`, in one rename."""
    tmp = path.with_name(path.name + ".big")
    with open(tmp, "wb") as f:
        f.truncate(size)
    os.replace(tmp, path)


def addresses(count):
    return [f"198.18.{i // 250 % 256}.{i % 250 + 1}" for i in range(count)]


def address_matches(count):
    return [{"RemoteIpv4Address": a} for a in addresses(count)]


class Machine:
    """One simulated PC with the programs installed and the fixture's rules, its service, and
    what the bench saw of it: every service instance (pid and supervisor) and the peak memory."""

    def __init__(self, build):
        self.build = build
        self.folder = Path(tempfile.mkdtemp(prefix="pivane-reliability-"))
        self.root = self.folder / "pc"
        self.program = build / "tools" / "pivane-sim"
        self.instances = {}  # service pid -> supervisor pid
        self.peak_kb = 0
        self.first_pid = 0
        self.clients = []
        self.filters_verdict = None
        self.baseline = 0  # the steering filters right after the start
        self._stop_watching = threading.Event()
        self._watcher = threading.Thread(target=self._watch_memory, daemon=True)
        try:
            subprocess.run([str(self.program), "create", str(self.root)], check=True, capture_output=True)
            self.sim("install", "--from", str(build), check=True)
            # The pipe reader stands where the app is installed; an app a full build left to
            # install would stand in its way, as in scripts/demo.
            Path(self.sim("path", APP, check=True).stdout.strip()).unlink(missing_ok=True)
        except subprocess.CalledProcessError:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise
        self.data = Path(self.sim("path", r"C:\ProgramData\Pivane").stdout.strip())
        self.data.mkdir(parents=True, exist_ok=True)
        self.rules = self.data / "rules.json"
        self.settings = self.data / "settings.json"
        self.log_file = self.data / "pivane-service.log"
        shutil.copy(FIXTURE_RULES, self.rules)
        self._watcher.start()

    # -- driving the machine
    def sim(self, *args, timeout=60, check=False):
        return subprocess.run([str(self.program), "--root", str(self.root), *args], capture_output=True,
                              text=True, errors="replace", timeout=timeout, check=check)

    def service(self, word, timeout=60):
        return self.sim("run", SERVICE, word, timeout=timeout)

    def client(self, pipe, *args):
        """A pipe client run from the app's path, so the service serves it."""
        p = subprocess.Popen([str(self.program), "--root", str(self.root), "run", APP, pipe, *args],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.clients.append(p)
        return p

    def play(self, traffic, timeout=60):
        """Plays connection attempts through the sim driver, which reports them to the service."""
        scenario = self.folder / "scenario.json"
        scenario.write_text(json.dumps({"traffic": traffic}))
        self.sim("traffic", "--scenario", str(scenario), timeout=timeout)

    def record(self):
        try:
            return json.loads(self.sim("scm", "show", "PivaneService", timeout=10).stdout)
        except (subprocess.TimeoutExpired, json.JSONDecodeError):
            return {}

    def log(self):
        return regular_text(self.log_file)

    def started(self):
        if self.record().get("state") != RUNNING:
            return False
        if not os.path.lexists(self.log_file):
            return False
        # A log that is no regular file cannot be read: the running state is all there is.
        if not is_regular(self.log_file):
            return True
        text = self.log()
        return ENFORCED in text or FAILED in text

    def start(self, timeout=30):
        self.service("install")
        self.service("start")
        up = wait_until(self.started, timeout)
        self.first_pid = self.record().get("pid", 0)
        self.baseline = self.steering_filters()
        return up

    def steering_filters(self):
        """The filters the rules make (all but the always-on inspection filters)."""
        try:
            shown = self.sim("wfp", "show", "--json", timeout=30)
            return sum(1 for f in json.loads(shown.stdout).get("filters", []) if "INSPECTION" not in f.get("action", ""))
        except (subprocess.TimeoutExpired, json.JSONDecodeError):
            return -1

    def change(self, make, timeout=15):
        """Makes a change and waits for the service to finish a block of work (a rules apply)
        after it; answers whether one finished within `timeout` seconds."""
        before = self.log().count(BLOCK_DONE)
        make()
        return wait_until(lambda: self.log().count(BLOCK_DONE) > before, timeout, step=0.25)

    def wait_for_filters(self, condition, timeout=20):
        return wait_until(lambda: condition(self.steering_filters()), timeout, step=0.5)

    def read_pipe(self, kind="status", timeout=10):
        """One line of a pipe as the app reads it, or None."""
        try:
            r = self.sim("pipe", kind, "--lines", "1", "--from", str(self.build), timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return r.stdout if r.returncode == 0 and r.stdout.strip() else None

    def rss_mb(self):
        return kb(proc_status(self.record().get("pid", 0)).get("VmRSS")) / 1024

    def socket_count(self):
        pid = self.record().get("pid", 0)
        try:
            return sum(1 for fd in os.scandir(f"/proc/{pid}/fd") if os.readlink(fd.path).startswith("socket:"))
        except OSError:
            return 0

    def _ours(self, pid):
        try:
            return str(self.root) in Path(f"/proc/{pid}/cmdline").read_bytes().decode("utf-8", "replace")
        except OSError:
            return False

    def seen_alive(self):
        """Whether any service instance seen so far still runs."""
        return any(alive(p) for p in list(self.instances))

    def _watch_memory(self):
        # The high-water mark covers the peaks between looks; a restart brings a new pid.
        while not self._stop_watching.wait(0.2):
            pid = self.record().get("pid", 0)
            status = proc_status(pid) if pid else {}
            if not status or not self._ours(pid):
                continue
            self.instances.setdefault(pid, int(status.get("PPid", "0")))
            self.peak_kb = max(self.peak_kb, kb(status.get("VmHWM")))

    # -- the columns
    def up(self):
        rec = self.record()
        state, pid = rec.get("state"), rec.get("pid", 0)
        if state == RUNNING and pid == self.first_pid and alive(pid):
            return "yes"
        if pid and pid != self.first_pid:
            return f"no (restarted, {len(self.instances)} instances)"
        return f"no ({STATE_NAMES.get(state, state)})"

    def check_filters(self):
        n = self.steering_filters()
        self.filters_verdict = "yes" if n == self.baseline else f"no ({n} of {self.baseline})"
        return self.filters_verdict

    def pipes(self):
        return "yes" if self.read_pipe() is not None else "no (no line in 10 s)"

    def stop(self):
        begun = time.monotonic()
        try:
            self.service("stop", timeout=STOP_CAP)
        except subprocess.TimeoutExpired:
            pass

        def all_gone():
            return not self.seen_alive() and self.record().get("state") == STOPPED

        gone = wait_until(all_gone, max(0.0, STOP_CAP - (time.monotonic() - begun)))
        took = time.monotonic() - begun
        if not gone:
            return f"no (> {STOP_CAP:.0f} s, ended)"
        return f"{'yes' if took <= STOP_DEADLINE else 'no'} ({took:.1f} s)"

    def close(self):
        self._stop_watching.set()
        self._watcher.join()
        for p in self.clients:
            p.kill()
            p.wait()
        # Supervisors first, so none starts the service again.
        instances = dict(self.instances)
        for pid in [s for s in instances.values() if s > 1] + list(instances):
            if alive(pid) and self._ours(pid):
                os.kill(pid, 9)
        wait_until(lambda: not self.seen_alive(), 10)
        shutil.rmtree(self.folder, ignore_errors=True)


def yes_no(flag):
    return "yes" if flag else "no"


def settle():
    time.sleep(SETTLE)


# -- the cases: each plants its hostile input, answers its notes (texts, or callables read
# after the stop), and may set the filters column itself where the rules change on purpose.

def case_rules_fifo(m):
    m.start()
    m.rules.unlink()
    os.mkfifo(m.rules)
    settle()
    return []


def case_settings_fifo(m):
    m.start()
    os.mkfifo(m.settings)
    settle()
    return []


def case_rules_sparse(m):
    m.start()
    notes = []
    for label, size in (("2 GiB", 2 << 30), ("64 GiB", 64 << 30)):
        m.change(lambda: plant_sparse(m.rules, size))
        notes.append(f"RSS after {label}: {m.rss_mb():.0f} MB")
    m.check_filters()
    write_atomically(m.rules, rules_with_git())
    applied = m.wait_for_filters(lambda n: n > m.baseline)
    notes.append(f"valid file applied: {yes_no(applied)}")
    m.rules.unlink()
    withdrawn = m.wait_for_filters(lambda n: n == 0)
    notes.append(f"removal withdrew: {yes_no(withdrawn)}")
    return notes


def case_settings_sparse(m):
    write_atomically(m.settings, json.dumps({"start_with_windows": True}))
    m.start()
    auto_start = wait_until(lambda: m.record().get("start_type") == 2, 10)
    plant_sparse(m.settings, 64 << 30)
    # The activity pipeline reads its limits again every 15 s.
    time.sleep(15 + SETTLE)
    kept = m.record().get("start_type") == 2
    m.play([{"pid": STEAM_PID, "protocol": "UDP", "remote": "203.0.113.7", "port": 3478}])
    recorded = wait_until(lambda: "203.0.113.7" in (m.read_pipe("activity") or ""), 10, step=0.5)
    write_atomically(m.settings, json.dumps({"start_with_windows": False}))
    followed = wait_until(lambda: m.record().get("start_type") == 3, 10)
    return [f"auto start before: {yes_no(auto_start)}, kept: {yes_no(kept)}",
            f"new activity recorded: {yes_no(recorded)}", f"a later valid file followed: {yes_no(followed)}"]


def case_log_fifo(m):
    os.mkfifo(m.log_file)
    m.start(timeout=15)
    return [f"log a regular file now: {yes_no(is_regular(m.log_file))}"]


def case_log_hard_links(m):
    victim = m.folder / "victim.txt"
    victim.write_text("a local user's file\n")
    before = victim.read_bytes()
    for name in ("pivane-service.log", "pivane-service-command.log"):
        os.link(victim, m.data / name)
    m.start()
    return [lambda: f"victim unchanged after the stop: {yes_no(victim.read_bytes() == before)}"
                    f" ({victim.stat().st_size} bytes)"]


def case_forged_group_name(m):
    forged = "\n 10:00:00.000  ERROR  #99  forged  FORGED RECORD"
    name = f"Missing game{forged}\u0000after NUL"
    write_atomically(m.rules, rules_text(fixture_rules()["rule_groups"] +
                                         [group(2, r"C:\Games\missing.exe", name=name)]))
    m.start()
    logged = wait_until(lambda: "Missing game" in m.log(), 10)
    text = m.log()
    return [f"name logged: {yes_no(logged)}", f"record forged: {yes_no(forged in text)}",
            f"NUL in log: {yes_no(chr(0) in text)}"]


def case_huge_number_unknown_key(m):
    m.start()
    huge = rules_with_git().replace("{", '{\n  "future_limit": 1e999999,', 1)
    m.change(lambda: write_atomically(m.rules, huge))
    applied = m.steering_filters() > m.baseline
    m.filters_verdict = yes_no(m.steering_filters() >= m.baseline)
    return [f"applied: {yes_no(applied)}"]


@functools.cache
def big_rules():
    """About 50 MB: groups of programs the PC does not have, every one left out, as in a big
    shared file."""
    return rules_text(fixture_rules()["rule_groups"] + [
        group(i, rf"C:\Apps\app-{i}\app-{i}.exe", address_matches(4)) for i in range(2, 36000)])


def flip_network(m):
    """A network change: the tunnel goes down or up again, which re-applies the rules."""
    machine = m.root / "machine.json"
    data = json.loads(machine.read_text())
    spare = next(a for a in data["adapters"] if a["friendly_name"] == "Work VPN")
    spare["oper_status"] = 2 if spare.get("oper_status", 1) == 1 else 1
    write_atomically(machine, json.dumps(data, indent=2))


def apply_headers(m):
    return m.log().count(" rules apply ─ ")


def timed_first_line(m, timeout=60):
    begun = time.monotonic()
    line = m.read_pipe(timeout=timeout)
    return time.monotonic() - begun if line else None


def seconds_or_none(took):
    return f"{took:.2f} s" if took is not None else "none in 60 s"


def case_large_rules(m):
    m.start()
    big = big_rules()
    log_before = len(m.log())
    begun = time.monotonic()
    done = m.change(lambda: write_atomically(m.rules, big), timeout=120)
    took = time.monotonic() - begun
    log_growth = (len(m.log()) - log_before) / 1e6
    # The same file again after a network change: what each further apply adds to the log.
    log_before = len(m.log())
    m.change(lambda: flip_network(m), timeout=120)
    again = (len(m.log()) - log_before) / 1e6
    m.change(lambda: write_atomically(m.rules, FIXTURE_RULES.read_text()), timeout=120)
    m.check_filters()
    return [f"{len(big) / 1e6:.0f} MB file applied in {took:.0f} s" if done else "big file: no apply in 120 s",
            f"log +{log_growth:.1f} MB, +{again:.1f} MB per further apply",
            f"RSS after the small file: {m.rss_mb():.0f} MB"]


def case_status_during_large_apply(m):
    m.start()
    # A new client during the apply of the big file, and again during the re-apply a network
    # change makes: each must get the current value at once.
    headers = apply_headers(m)
    write_atomically(m.rules, big_rules())
    wait_until(lambda: apply_headers(m) > headers, 30)
    first = timed_first_line(m)
    m.change(lambda: None, timeout=120)
    headers = apply_headers(m)
    flip_network(m)
    wait_until(lambda: apply_headers(m) > headers, 30)
    after_change = timed_first_line(m)
    m.change(lambda: None, timeout=120)
    m.change(lambda: write_atomically(m.rules, FIXTURE_RULES.read_text()), timeout=120)
    m.check_filters()
    return [f"first status line during the apply: {seconds_or_none(first)}",
            f"after a network change: {seconds_or_none(after_change)}"]


def case_stop_during_large_apply(m):
    m.start()
    headers = apply_headers(m)
    write_atomically(m.rules, big_rules())
    wait_until(lambda: apply_headers(m) > headers, 30)
    time.sleep(2)  # as a user would stop it, well into the apply
    begun = time.monotonic()
    m.stop()
    took = time.monotonic() - begun
    stopped = f"{'yes' if took <= 2.0 else 'no'} ({took:.1f} s, goal 2 s)"
    abandoned = "abandoned - the service is stopping" in m.log()
    # Back to the small file, so the start after sees the set in force before.
    write_atomically(m.rules, FIXTURE_RULES.read_text())
    m.start()
    return [f"stop 2 s into the apply: {stopped}", f"apply abandoned: {yes_no(abandoned)}"]


def case_departing_clients(m):
    m.start()
    m.read_pipe()  # places the reader at the app's path
    served, tried, first_error = 0, 0, ""
    # Ten at a time, each reading its line and leaving; a batch that gets nothing ends it.
    for _ in range(30):
        batch = [m.client(STATUS_PIPE, "--lines", "1") for _ in range(10)]
        end = time.monotonic() + 5
        served_before = served
        for p in batch:
            try:
                err = p.communicate(timeout=max(0.1, end - time.monotonic()))[1].decode("utf-8", "replace")
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                err = "no line in 5 s"
            served += p.returncode == 0
            if p.returncode != 0 and not first_error:
                first_error = err.strip().splitlines()[-1][-60:] if err.strip() else f"exit {p.returncode}"
        tried += len(batch)
        if served == served_before:
            break
    return [f"{served} of {tried} clients served" + (f", then: {first_error}" if first_error else "")]


def case_stalled_clients(m):
    write_atomically(m.settings, json.dumps({"activity_max_records": 200000, "activity_retention_secs": 86400}))
    m.start()
    m.play([{"pid": STEAM_PID, "protocol": "UDP", "remote": a, "port": 443} for a in addresses(20000)],
           timeout=600)
    line_mb = wait_quiet(lambda: len(m.read_pipe("activity", timeout=30) or "") / 1e6, quiet=2, timeout=60)
    before = m.rss_mb()
    sockets = m.socket_count()
    for _ in range(50):
        # Writes into the pipe first and so never reads what the service sends.
        m.client(ACTIVITY_PIPE, "--send", str(1 << 20))
    connected = wait_until(lambda: m.socket_count() >= sockets + 50, 20)
    settle()
    return [f"activity line {line_mb:.1f} MB", f"RSS {before:.0f} MB before,"
            f" {m.rss_mb():.0f} MB with 50 stalled clients" + ("" if connected else " (not all connected)")]


def case_foreign_clients(m):
    m.start()
    before = m.log().count(REFUSED)
    path = str(m.root / "pipes" / "pivane-service")
    begun = time.monotonic()
    # All connected at once, each held until the service closes it.
    clients, failed = [], 0
    for _ in range(500):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.settimeout(5)
        try:
            c.connect(path)
            clients.append(c)
        except OSError:
            c.close()
            failed += 1
    end = time.monotonic() + 20
    for c in clients:
        c.settimeout(max(0.01, end - time.monotonic()))
        try:
            c.recv(1)
        except OSError:
            pass
        c.close()
    took = time.monotonic() - begun
    refusals = wait_quiet(lambda: m.log().count(REFUSED) - before)
    lines = [line for line in m.log().splitlines() if REFUSED in line]
    sample = lines[-1].split(REFUSED, 1)[1][:70] if lines else ""
    return [f"{refusals} refusal lines for 500 connections ({failed} failed) in {took:.1f} s", sample]


def case_rapid_start_stop(m):
    m.start()
    for _ in range(20):
        m.service("start")
        m.service("stop")
    wait_until(lambda: m.record().get("state") == STOPPED and not m.seen_alive(), 60)
    rec = m.record()
    crashed = rec.get("win32_exit_code") == 1067 or rec.get("failure_count", 0) > 0
    notes = [f"1067 recorded: {yes_no(crashed)} (exit code {rec.get('win32_exit_code')},"
             f" failures {rec.get('failure_count', 0)}, {len(m.instances)} instances seen)"]
    m.start()
    return notes


def case_stop_large_rule_set(m):
    # One group whose rule lists many remote addresses compiles to a filter set per address.
    write_atomically(m.rules, rules_text([group(1, fixture_rules()["rule_groups"][0]["group_match_type"]["AppPath"],
                                                address_matches(1520))]))
    begun = time.monotonic()
    up = m.start(timeout=300)
    n = m.steering_filters()
    return [f"{n} steering filters, started in {time.monotonic() - begun:.0f} s" if up else "did not start in 300 s"]


CASES = [
    ("rules-fifo", case_rules_fifo),
    ("settings-fifo", case_settings_fifo),
    ("rules-sparse-2G-64G", case_rules_sparse),
    ("settings-sparse-64G", case_settings_sparse),
    ("log-fifo", case_log_fifo),
    ("log-hard-links", case_log_hard_links),
    ("forged-group-name", case_forged_group_name),
    ("1e999999-unknown-key", case_huge_number_unknown_key),
    ("large-rules-50MB", case_large_rules),
    ("300-departing-clients", case_departing_clients),
    ("50-stalled-clients", case_stalled_clients),
    ("500-foreign-clients", case_foreign_clients),
    ("rapid-start-stop-20", case_rapid_start_stop),
    ("stop-9000-filters", case_stop_large_rule_set),
    ("status-during-large-apply", case_status_during_large_apply),
    ("stop-during-large-apply", case_stop_during_large_apply),
]


def run_case(build, case):
    m = Machine(build)
    try:
        notes = case(m)
        up, pipes = m.up(), m.pipes()
        filters = m.filters_verdict or m.check_filters()
        stopped = m.stop()
        notes = [n() if callable(n) else n for n in notes]
        return [up, filters, pipes, stopped, f"{m.peak_kb / 1024:.0f}", "; ".join(n for n in notes if n)]
    except Exception as e:  # a row that says what went wrong beats a bench that stops
        return ["?", "?", "?", "?", f"{m.peak_kb / 1024:.0f}", f"bench error: {type(e).__name__}: {e}"]
    finally:
        m.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     usage=__doc__.split("usage: ")[1].split("\n")[0])
    parser.add_argument("build", nargs="?", help="the build folder (default: build/dev of this checkout)")
    parser.add_argument("--only", help="the case numbers to run, e.g. 1,3,14")
    args = parser.parse_args()
    build = Path(args.build).resolve() if args.build else REPO / "build/dev"
    for program in ("service/pivane-service", "tools/pivane-sim", "tools/pivane-pipe-reader"):
        if not (build / program).is_file():
            sys.exit(f"{build / program} is not built\nusage: {parser.usage}")
    chosen = {int(n) for n in args.only.split(",")} if args.only else set(range(1, len(CASES) + 1))
    header = ["case", "up", "filters kept", "pipes served", "stop <= 5 s", "peak MB", "notes"]
    rows = []
    for number, (name, case) in enumerate(CASES, 1):
        if number not in chosen:
            continue
        begun = time.monotonic()
        print(f"{number:>2} {name} ...", end="", file=sys.stderr, flush=True)
        rows.append([f"{number:>2} {name}"] + run_case(build, case))
        print(f" {time.monotonic() - begun:.0f} s", file=sys.stderr)
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header) - 1)]
    for r in [header] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
