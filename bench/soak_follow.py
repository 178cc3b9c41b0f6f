#!/usr/bin/env python3
"""Soak of the handover: a `tervin run --follow` calculating every 0.1 s while
`tervin compile` hands it a new compiled image every 100 ms, for a long time
(default 10 minutes). The follower's resident set and open file descriptors
must stay flat: a reload that kept memory or a descriptor would show as a
line that climbs.

Prints one sample per interval (seconds, reloads so far, resident set in KiB,
descriptors) and a summary; exits 1 when the resident set of the last minute
is more than 1 MiB above that of the first, or the descriptors grew at all.

Usage: bench/soak_follow.py [--seconds 600] [--build build] [--sample 10]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=600.0)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--sample", type=float, default=10.0, help="seconds between samples")
    ap.add_argument("--compile-every", type=float, default=0.1, help="seconds between compiles")
    args = ap.parse_args()
    tervin = Path(args.build) / "tervin"
    if not tervin.exists():
        print(f"{tervin} is not built (make build)", file=sys.stderr)
        return 2

    work = Path(tempfile.mkdtemp(prefix="tervin-soak-"))
    try:
        plant = work / "plant"
        shutil.copytree(ROOT / "examples" / "plant", plant,
                        ignore=shutil.ignore_patterns("*.lis", "*.trc", "*.img", "*.flg*"))
        listing = (plant / "plant.lst").read_text()
        (plant / "plant.lst").write_text(listing.replace("! 169", "169").replace("! 170", "170"))
        err = open(work / "follower.err", "w")
        follower = subprocess.Popen(
            [str(tervin), "run", str(plant), "--follow", "--interval", "0.1", "--show", "CALCCNT",
             "--format", "csv", "--quiet"],
            stdout=subprocess.DEVNULL, stderr=err)
        start = time.monotonic()
        next_sample = start
        samples = []  # (seconds, handed over, rss, fds)
        handed = pending = failed = 0
        print("seconds,handed_over,rss_kib,descriptors")
        while time.monotonic() - start < args.seconds and follower.poll() is None:
            now = time.monotonic()
            if now >= next_sample:
                s = (round(now - start), handed, rss_kib(follower.pid), descriptors(follower.pid))
                samples.append(s)
                print(",".join(map(str, s)), flush=True)
                next_sample += args.sample
            # Touch a source so that every compile is a new image.
            with open(plant / "turbine.frm", "a") as f:
                f.write("! soak\n")
            done = subprocess.run([str(tervin), "compile", str(plant), "--quiet"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if done.returncode == 0:
                handed += 1
            elif "still raised" in done.stderr:
                pending += 1  # the follower had not loaded the last image yet
            else:
                failed += 1
                print(done.stderr, file=sys.stderr)
            time.sleep(max(0.0, args.compile_every - (time.monotonic() - now)))
        alive = follower.poll() is None
        if alive:
            samples.append((round(time.monotonic() - start), handed, rss_kib(follower.pid),
                            descriptors(follower.pid)))
            follower.terminate()
            follower.wait(10)
        err.close()
        reloads = (work / "follower.err").read_text().count("reloaded the compiled image")
        minute = max(1, int(60 / args.sample))
        first = samples[1:1 + minute] or samples[:1]  # after the start-up sample
        last = samples[-minute:]
        rss_first = max(s[2] for s in first)
        rss_last = max(s[2] for s in last)
        # The sample at 0 s is taken before the follower has opened its plant.
        fds = [s[3] for s in samples[1:]] or [samples[0][3]]
        print(f"compiles: {handed} handed over, {pending} refused (image not yet loaded), {failed} failed;"
              f" follower reloads: {reloads}")
        print(f"resident set: first minute {rss_first} KiB, last minute {rss_last} KiB,"
              f" peak {max(s[2] for s in samples)} KiB")
        print(f"descriptors: {fds[0]} after start-up, {min(fds)}..{max(fds)} throughout, {fds[-1]} at the end")
        ok = alive and failed == 0 and rss_last - rss_first <= 1024 and max(fds) <= fds[0]
        print("flat" if ok else "NOT FLAT (or the follower ended, or a compile failed)")
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
