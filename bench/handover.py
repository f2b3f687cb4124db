#!/usr/bin/env python3
"""The handover under load: vesk-server upgraded in place (SIGUSR2) while
live viewers watch one room's event stream, a poster posts a line every
POST_MS ms, a prober opens a new connection every millisecond (any that fails is
counted and named), and
build/room_load offers the user list on new connections at SHARE of the
rate the server sustains (measured first, closed loop).

  bench/handover.py [BUILD]      (default: build)

Environment: VIEWERS (40), POST_MS (20), UPGRADES (3), SHARE (0.8),
SERVER_CPUS (0-1), LOAD_CPUS (2-4).

Prints, for the run and for each upgrade: the longest a new connection
waited for its answer (the pause in accepting, as a client sees it; the
prober's longest answer outside the upgrades for comparison), post to
display (from sending a post to each viewer's `line` event carrying it)
p50/p99/max for the posts around the upgrades and for all, the lines a
viewer never saw, and the time from SIGUSR2 until the old process exited.
Every viewer reconnects from its last id, as the live page does, when the
server ends its stream. The server runs on SERVER_CPUS with 2 threads, the
load on LOAD_CPUS; timings are as busy as the machine is.
"""
import asyncio
import ctypes
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
VIEWERS = int(os.environ.get("VIEWERS", "40"))
POST_MS = int(os.environ.get("POST_MS", "20"))
UPGRADES = int(os.environ.get("UPGRADES", "3"))
SHARE = float(os.environ.get("SHARE", "0.8"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-1")
LOAD_CPUS = os.environ.get("LOAD_CPUS", "2-4")
PR_SET_CHILD_SUBREAPER = 36


def die(message):
    print(f"handover.py: {message}", file=sys.stderr)
    sys.exit(1)


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


async def exchange(port, request, source="127.0.0.1"):
    """One request on a new connection; the status and body."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    writer.write(request.encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    body = await reader.readexactly(length)
    writer.close()
    return int(head[9:12]), body.decode("latin-1")


def get(target):
    return f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def post(target, body):
    return (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n{body}")


async def enter(port, nick, source):
    status, body = await exchange(port, post("/vesk.dll?Default", f"nick={nick}&color=red"), source)
    key = re.search(r"ODefault\?nick=" + nick + r"&wtorg=(\d+)", body)
    if status != 200 or not key:
        die(f"{nick} could not enter: {status}")
    await exchange(port, get(f"/vesk.dll?ODefault?nick={nick}&wtorg={key.group(1)}"), source)
    return key.group(1)


class Run:
    def __init__(self):
        self.sent = {}          # token: time sent
        self.seen = {}          # token: [receipt times]
        self.probes = []        # (start, wait)
        self.stop = False
        self.viewer_faults = []
        self.probe_faults = []


async def viewer(run, port, nick, key, source):
    last = 0
    while not run.stop:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError as error:
            run.viewer_faults.append(f"{nick}: connect: {error}")
            return
        extra = f"Last-Event-ID: {last}\r\n" if last else ""
        writer.write(f"GET /vesk.dll?OStream?nick={nick}&wtorg={key}&last={last} HTTP/1.1\r\n"
                     f"Host: 127.0.0.1\r\n{extra}\r\n".encode())
        await writer.drain()
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 200"):
                run.viewer_faults.append(f"{nick}: {head[:40]!r}")
                return
            events = b""
            while not run.stop:
                size = int((await reader.readuntil(b"\r\n")).strip(), 16)
                if size == 0:
                    break
                events += await reader.readexactly(size + 2)
                events = events[:-2] if events.endswith(b"\r\n") else events
                while b"\n\n" in events:
                    event, events = events.split(b"\n\n", 1)
                    if b"event: line\n" not in event:
                        continue
                    now = time.monotonic()
                    found = re.search(rb"id: (\d+)", event)
                    if found:
                        last = int(found.group(1))
                    for token in re.findall(rb"bench(\d+)x", event):
                        run.seen.setdefault(int(token), []).append(now)
        except (asyncio.IncompleteReadError, ConnectionError) as error:
            if not run.stop:
                run.viewer_faults.append(f"{nick}: the stream was cut: {error!r}")
            return
        finally:
            writer.close()


async def poster(run, port, key, source):
    n = 0
    while not run.stop:
        n += 1
        started = time.monotonic()
        run.sent[n] = started
        body = f"nick=poster&wt=1&wtorg={key}&color=red&talk=bench{n}x&talk2="
        status, _ = await exchange(port, post("/vesk.dll?ODefault2", body), source)
        if status != 200:
            die(f"a post answered {status}")
        await asyncio.sleep(max(0, POST_MS / 1000 - (time.monotonic() - started)))


async def prober(run, port):
    while not run.stop:
        started = time.monotonic()
        try:
            status, _ = await exchange(port, get("/healthz"), "127.0.18.1")
            if status != 200:
                run.probe_faults.append(f"answered {status}")
        except (OSError, asyncio.IncompleteReadError) as error:
            run.probe_faults.append(repr(error))
        run.probes.append((started, time.monotonic() - started))
        await asyncio.sleep(max(0, 0.001 - (time.monotonic() - started)))


def room_load(mode, port, seconds, *extra):
    command = ["taskset", "-c", LOAD_CPUS, os.path.join(BUILD, "room_load"), mode, "--threads", "3", "--warmup", "0",
               "--port", str(port), "--connections", "32", "--seconds", str(seconds), "--close", "--spread", *extra,
               "--req", "1", "GET", "/vesk.dll?OWho", "-", "-"]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def field(line, name):
    found = re.search(rf"\b{name}=([0-9.]+)", line)
    return float(found.group(1)) if found else float("nan")


async def main():
    for tool in ("vesk-server", "vesk.so", "room_load"):
        if not os.path.exists(os.path.join(BUILD, tool)):
            die(f"no {BUILD}/{tool}; build with the default preset")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        die("cannot become a subreaper: the old processes could not be waited for")
    work = tempfile.mkdtemp(prefix="vesk-handover-bench-")
    program = os.path.join(work, "vesk-server")
    shutil.copy(os.path.join(BUILD, "vesk-server"), program)
    out = open(os.path.join(work, "out"), "w+")
    server = subprocess.Popen(["taskset", "-c", SERVER_CPUS, program, "--port", "0", "--threads", "2",
                               "--module", os.path.join(BUILD, "vesk.so"), "--site", os.path.join(BUILD, "site"),
                               "--flood-lines", "0", "--capacity", "60", "--max-connections-per-address", "4096",
                               "--max-connections", "20000"],
                              cwd=work, stdout=out, stderr=subprocess.STDOUT)
    pid = server.pid
    port = 0
    for _ in range(600):
        out.seek(0)
        found = re.search(r"listening on http://[^:]+:(\d+)/", out.read())
        if found:
            port = int(found.group(1))
            break
        await asyncio.sleep(0.01)
    if not port:
        die("the server did not start")
    try:
        users = min(VIEWERS, 59)
        keys = [await enter(port, f"view{i}", f"127.0.{20 + i // 200}.{1 + i % 200}") for i in range(users)]
        poster_key = await enter(port, "poster", "127.0.19.1")

        # The rate it sustains, closed loop, on new connections.
        closed = room_load("closed", port, 3)
        peak = field(closed.communicate()[0], "rps")
        rate = int(peak * SHARE)
        print(f"(vesk-server --threads 2 --flood-lines 0 on cores {SERVER_CPUS}; load on {LOAD_CPUS})")
        print(f"user list on new connections: closed-loop peak {peak:.0f}/s; offered {rate}/s ({SHARE:.0%}) during the run")
        print(f"{VIEWERS} live viewers over {users} stays, a post every {POST_MS} ms, a probe connection every ms, "
              f"{UPGRADES} upgrades 3 s apart")

        run = Run()
        seconds = 3 * UPGRADES + 4
        background = room_load("open", port, seconds, "--rate", str(rate))
        tasks = [asyncio.create_task(viewer(run, port, f"view{i % users}", keys[i % users],
                                            f"127.0.{20 + (i % users) // 200}.{1 + (i % users) % 200}"))
                 for i in range(VIEWERS)]
        await asyncio.sleep(0.5)
        tasks.append(asyncio.create_task(poster(run, port, poster_key, "127.0.19.1")))
        tasks.append(asyncio.create_task(prober(run, port)))
        await asyncio.sleep(2)
        upgrades = []
        for _ in range(UPGRADES):
            out.seek(0)
            before = out.read().count("handed over to process")
            sent = time.monotonic()
            os.kill(pid, signal.SIGUSR2)
            # The old process is this one's child (a subreaper's, after the
            # first): its exit is waited for off the loop.
            await asyncio.get_running_loop().run_in_executor(None, os.waitpid, pid, 0)
            exited = time.monotonic() - sent
            out.seek(0)
            said = out.read()
            if said.count("handed over to process") <= before:
                die(f"the handover failed:\n{said[-2000:]}")
            pid = int(re.findall(r"handed over to process (\d+)", said)[-1])
            upgrades.append((sent, exited))
            await asyncio.sleep(3)
        await asyncio.sleep(1)
        run.stop = True
        await asyncio.sleep(0.3)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        load_line = background.communicate()[0].strip()
    finally:
        try:
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        shutil.rmtree(work, ignore_errors=True)

    for fault in run.viewer_faults:
        print(f"  viewer fault: {fault}")
    print(f"probe connections failed: {len(run.probe_faults)} {sorted(set(run.probe_faults))[:3]}")
    delays = {n: [(t - run.sent[n]) * 1000 for t in times] for n, times in run.seen.items() if n in run.sent}
    missed = sum(max(0, VIEWERS - len(run.seen.get(n, []))) for n in run.sent if n < max(run.sent))
    twice = sum(max(0, len(run.seen.get(n, [])) - VIEWERS) for n in run.sent)

    def window(sent):
        return [n for n, at in run.sent.items() if sent - 0.5 <= at <= sent + 1.5]

    print(f"background load: {load_line}")
    quiet = [wait for start, wait in run.probes
             if all(not (sent - 0.5 <= start <= sent + 1.5) for sent, _ in upgrades)]
    print(f"probe connections: {len(run.probes)}, longest answer outside the upgrades {max(quiet) * 1000:.1f} ms")
    for i, (sent, exited) in enumerate(upgrades, 1):
        waits = [wait for start, wait in run.probes if sent - 0.5 <= start <= sent + 1.5]
        around = [d for n in window(sent) for d in delays.get(n, [])]
        print(f"upgrade {i}: longest new-connection answer {max(waits) * 1000:.1f} ms; "
              f"post to display p50 {percentile(around, 0.5):.1f} ms p99 {percentile(around, 0.99):.1f} ms "
              f"max {max(around):.1f} ms ({len(around)} receipts); SIGUSR2 to old exit {exited * 1000:.1f} ms")
    all_delays = [d for values in delays.values() for d in values]
    around = [d for sent, _ in upgrades for n in window(sent) for d in delays.get(n, [])]
    print(f"post to display, posts within -0.5/+1.5 s of an upgrade: p50 {percentile(around, 0.5):.1f} ms "
          f"p99 {percentile(around, 0.99):.1f} ms")
    print(f"post to display, all {len(run.sent)} posts: p50 {percentile(all_delays, 0.5):.1f} ms "
          f"p99 {percentile(all_delays, 0.99):.1f} ms max {max(all_delays):.1f} ms; "
          f"receipts missed {missed}, shown twice {twice}")
    print(f"SIGUSR2 to old exit: median {statistics.median(e for _, e in upgrades) * 1000:.1f} ms")


asyncio.run(main())
