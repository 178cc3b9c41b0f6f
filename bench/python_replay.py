"""Benchmark of the Python package: replay_frame against `tervin replay`, a fleet against one process.

    /usr/bin/python3 bench/python_replay.py [--rows 525600] [--build build] [--workers 4]

1. One year of one-minute rows through the example plant: `tervin replay` on
   the CSV file, then Plant.replay_frame on the same data held in a frame
   (the calculation through the batch call, as a notebook does it), and
   read_history + replay_frame + write_results from file to file. Goal:
   replay_frame within 1.5 times the command. The peak resident set of a
   replay_frame of four times as many rows, against its input and results
   (goal: near their sum).
   Then read_history and write_results alone, with their time per 10^6
   rows (goal: 5 times faster than 3.4 s and 14.5 s).
2. Eight plant-periods (eight copies of the example plant, a quarter of the
   rows each, history read from a CSV file on the worker, result frames
   kept on the workers as futures, then also gathered to the client) on a
   LocalCluster of --workers single-threaded worker processes, against the
   same eight one after the other in this process. Goal: at least 3 times
   faster. The cluster's start-up and one warm-up run are not counted.

Not a test: it prints figures and exits 0.
"""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

INPUTS = {
    "MSPRES": (100.0, 4.0), "MSTEMP": (538.0, 6.0), "MSFLOW": (330.0, 25.0),
    "FWPRES": (118.0, 3.0), "FWTEMP": (235.0, 4.0), "FGTEMP": (138.0, 5.0),
    "AIRTEMP": (25.0, 6.0), "GENMW": (85.0, 8.0), "PFACT": (0.85, 0.03),
    "DRMPRES": (108.0, 3.0), "FREQ": (50.0, 0.08), "DEATEMP": (158.0, 2.0),
    "FWFLOWA": (332.0, 20.0), "FWFLOWB": (329.0, 20.0), "FWSEL": (0.0, 0.0),
    "O2FG": (3.5, 0.6), "CWTEMP": (24.0, 3.0), "FUELFLW": (39.5, 3.0), "FUELHV": (5500.0, 120.0),
}


def history(rows: int, seed: int = 1) -> pd.DataFrame:
    """Minute rows of every input point of the example plant, a few gaps."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    data = {tag: np.round(mean + spread * np.sin(2 * np.pi * t / 1440.0 + k)
                          + rng.normal(0, spread / 10 + 1e-9, rows), 4)
            for k, (tag, (mean, spread)) in enumerate(INPUTS.items())}
    index = pd.date_range("2025-01-01", periods=rows, freq="min").strftime("%Y-%m-%dT%H:%M")
    frame = pd.DataFrame(data, index=pd.Index(index, name="time"))
    return frame.mask(rng.random(frame.shape) < 0.001)


def best_of(n: int, fn) -> float:
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def copy_plant(dest: Path) -> str:
    shutil.copytree(ROOT / "examples" / "plant", dest,
                    ignore=shutil.ignore_patterns("*.lis", "*.trc", "history.csv"))
    return str(dest)


PEAK_SCRIPT = r"""
import resource, sys
sys.path.insert(0, sys.argv[1])
import numpy as np, pandas as pd, tervin
rows = int(sys.argv[3])
with tervin.Plant(sys.argv[2], console=None) as plant:
    plant.compile()
    inputs = [p.tag for p in plant.points() if p.number not in set(plant.written_points())]
    frame = pd.DataFrame(np.random.default_rng(1).normal(100.0, 1.0, (rows, len(inputs))), columns=inputs)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    values, qualities = plant.replay_frame(frame)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(before, peak, frame.to_numpy().nbytes, values.to_numpy().nbytes + qualities.to_numpy().nbytes)
"""


def replay_peak(rows: int, plant_dir: str) -> None:
    """Peak resident set of one replay_frame, against its input and results."""
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(ROOT / "python"), plant_dir, str(rows)],
                         check=True, capture_output=True, text=True).stdout.split()
    before, peak, inp, res = (int(x) for x in out)
    print(f"replay_frame of {rows} rows: input {inp / 2**20:.0f} MiB, results {res / 2**20:.0f} MiB; "
          f"resident set {before / 1024:.0f} MiB before the call, peak {peak / 1024:.0f} MiB "
          f"(goal: near input + results)")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=525_600)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    os.environ.setdefault("TERVIN_LIBRARY", str(Path(args.build) / "libtervin.so"))
    import tervin
    from tervin import fleet

    cli = Path(args.build) / "tervin"
    with tempfile.TemporaryDirectory(prefix="tervin-bench-") as tmp_name:
        tmp = Path(tmp_name)
        frame = history(args.rows)
        csv_in = tmp / "history.csv"
        frame.to_csv(csv_in)
        plant_dir = copy_plant(tmp / "plant")
        print(f"history: {args.rows} rows x {frame.shape[1]} inputs, {csv_in.stat().st_size / 1e6:.1f} MB")

        # ---- 1. replay_frame against the command ----
        t_cli = None
        if "replay" in subprocess.run([str(cli), "--help"], capture_output=True, text=True).stdout:
            t_cli = best_of(args.repeat, lambda: subprocess.run(
                [str(cli), "replay", plant_dir, "--input", str(csv_in), "--output",
                 str(tmp / "cli.csv"), "--quiet"], check=True))
            print(f"tervin replay (file to file):           {t_cli:7.3f} s  {args.rows / t_cli:10.0f} rows/s")
        else:
            print("tervin replay: not in this build")

        with tervin.Plant(plant_dir, console=None) as plant:
            plant.compile()
            t_frame = best_of(args.repeat, lambda: plant.replay_frame(frame))
            # The same scans as one batch call on arrays prepared beforehand:
            # what replay_frame adds around the library's call.
            values_only, qualities_only = tervin.plant._split_quality_columns(frame)
            ins = [plant.point(str(c)) for c in values_only.columns]
            outs, _ = plant._outputs(None)
            arr = values_only.to_numpy(dtype=np.float64)
            qarr = (None if qualities_only is None
                    else qualities_only.reindex(columns=values_only.columns, fill_value=0).to_numpy().astype(np.int16))
            t_batch = best_of(args.repeat, lambda: plant.batch(ins, arr, qarr, out_points=outs))
        print(f"replay_frame (frame in memory):         {t_frame:7.3f} s  {args.rows / t_frame:10.0f} rows/s")
        print(f"the batch call alone (arrays ready):    {t_batch:7.3f} s")
        print(f"ratio replay_frame / batch call:        {t_frame / t_batch:7.2f}  (goal <= 1.10)")

        def file_to_file() -> None:
            with tervin.Plant(plant_dir, console=None) as p:
                p.compile()
                v, q = p.replay_frame(tervin.read_history(csv_in))
                tervin.write_results(v, q, tmp / "py.csv")

        replay_peak(args.rows * 4, plant_dir)

        t_files = best_of(1, file_to_file)
        print(f"read_history+replay_frame+write_results: {t_files:6.3f} s  {args.rows / t_files:10.0f} rows/s")
        if t_cli:
            print(f"ratio replay_frame / tervin replay:     {t_frame / t_cli:7.2f}  (goal <= 1.5)")
            print(f"ratio file to file / tervin replay:     {t_files / t_cli:7.2f}")

        # ---- read_history and write_results alone ----
        t_read = best_of(args.repeat, lambda: tervin.read_history(csv_in))
        values_r = tervin.read_history(csv_in)
        with tervin.Plant(plant_dir, console=None) as plant:
            plant.compile()
            res_v, res_q = plant.replay_frame(values_r)
        t_write = best_of(args.repeat, lambda: tervin.write_results(res_v, res_q, tmp / "write.csv"))
        per_million = 1e6 / args.rows
        print(f"read_history ({frame.shape[1]} inputs):          {t_read:7.3f} s  "
              f"{t_read * per_million:6.2f} s per 10^6 rows (goal <= 0.68: 5 times faster than 3.4)")
        print(f"write_results ({res_v.shape[1]} points, qualities): {t_write:7.3f} s  "
              f"{t_write * per_million:6.2f} s per 10^6 rows (goal <= 2.9: 5 times faster than 14.5)")

        # ---- 2. fleet of eight plant-periods ----
        period_rows = max(args.rows // 4, 1)
        periods = []
        for i in range(8):
            d = copy_plant(tmp / f"unit{i}")
            h = tmp / f"unit{i}.csv"
            history(period_rows, seed=10 + i).to_csv(h)
            periods.append(fleet.Period(d, "q1", str(h)))
        options = fleet.Options()
        t0 = time.perf_counter()
        for p in periods:
            fleet.replay_period(p, options)
        t_seq = time.perf_counter() - t0
        print(f"8 periods of {period_rows} rows one after the other: {t_seq:7.3f} s")

        import distributed
        os.environ["PYTHONPATH"] = os.pathsep.join(
            [str(ROOT / "python")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
        with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None, silence_logs=40) as cluster, \
                distributed.Client(cluster) as client:
            client.run(lambda: __import__("tervin").library_path())  # load the library everywhere
            fleet.run(client, periods)  # warm-up: first use of each worker's imports and caches
            t0 = time.perf_counter()
            futures = fleet.submit(client, periods)
            distributed.wait(list(futures.values()))
            t_kept = time.perf_counter() - t0
            t0 = time.perf_counter()
            fleet.run(client, periods)
            t_fleet = time.perf_counter() - t0
            kpis = ["GENCOR", "HRGROSS", "EFFB"]
            t0 = time.perf_counter()
            fleet.run(client, periods, show=kpis)
            t_kpis = time.perf_counter() - t0
        print(f"8 periods on {args.workers} workers, results kept there: {t_kept:7.3f} s  "
              f"speed-up {t_seq / t_kept:5.2f}  (goal >= 3)")
        print(f"8 periods on {args.workers} workers, frames gathered:    {t_fleet:7.3f} s  "
              f"speed-up {t_seq / t_fleet:5.2f}")
        t0 = time.perf_counter()
        for p in periods:
            fleet.replay_period(p, fleet.Options(show=tuple(kpis)))
        t_seq_kpis = time.perf_counter() - t0
        print(f"the same showing {len(kpis)} KPIs: one after the other {t_seq_kpis:7.3f} s, "
              f"on {args.workers} workers, gathered {t_kpis:7.3f} s  speed-up {t_seq_kpis / t_kpis:5.2f}")
        print(f"load average during the run: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main())
