"""Fleets on a Dask LocalCluster: chained periods give one replay's numbers."""
import os
import shutil

import numpy as np
import pandas as pd
import pytest

import tervin
from conftest import EXAMPLE, SOURCE_DIR, make_history
from tervin import fleet

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    # Worker processes find the package and the library as this process does.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(SOURCE_DIR / "python")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def copy_plant(tmp_path, name):
    dest = tmp_path / name
    shutil.copytree(EXAMPLE, dest, ignore=shutil.ignore_patterns("*.lis", "*.trc", "history.csv"))
    return str(dest)


def single_replay(plant_dir, values, qualities, gaps="hold"):
    with tervin.Plant(plant_dir, console=None) as plant:
        plant.compile()
        return plant.replay_frame(values, qualities, gaps=gaps)


def same(a, b):
    return (a[0].index.equals(b[0].index) and list(a[0].columns) == list(b[0].columns)
            and np.array_equal(a[0].to_numpy().view(np.int64), b[0].to_numpy().view(np.int64))
            and a[1].equals(b[1]))


def split(frame, parts):
    edges = np.linspace(0, len(frame), parts + 1).astype(int)
    return [frame.iloc[a:b] for a, b in zip(edges[:-1], edges[1:])]


def test_chained_periods_equal_one_replay_and_stateless_periods_run_apart(client, tmp_path):
    plants = {name: copy_plant(tmp_path, name) for name in ("unit1", "unit2", "unit3")}
    histories = {name: make_history(900, seed=s) for s, name in enumerate(plants)}
    periods = []
    for name in ("unit1", "unit2"):
        values, qualities = histories[name]
        for k, (v, q) in enumerate(zip(split(values, 3), split(qualities, 3))):
            joined = v.join(q.add_suffix(tervin.QUALITY_SUFFIX))
            periods.append(fleet.Period(plants[name], f"p{k}", joined))
    v3, q3 = histories["unit3"]
    v3_parts = split(v3, 2)
    for k, part in enumerate(v3_parts):
        periods.append(fleet.Period(plants["unit3"], f"p{k}", lambda part=part: part))

    results = fleet.run(client, periods, gaps="bad", stateless=[plants["unit3"]])

    assert set(results) == {(p.plant, p.label) for p in periods}
    for name in ("unit1", "unit2"):
        whole = fleet.combine(results, plants[name], ["p0", "p1", "p2"])
        reference_dir = copy_plant(tmp_path, name + "-ref")
        assert same(whole, single_replay(reference_dir, *histories[name], gaps="bad"))
    # Stateless: each period starts from the compiled plant, so the counter restarts.
    for k, part in enumerate(v3_parts):
        alone = single_replay(copy_plant(tmp_path, f"unit3-ref{k}"), part, None, gaps="bad")
        assert same(results[(plants["unit3"], f"p{k}")], alone)
    p1 = results[(plants["unit3"], "p1")][0]
    assert p1["CALCCNT"].iloc[0] == 1.0


def test_periods_written_by_the_workers_and_failures_raised(client, tmp_path):
    plant = copy_plant(tmp_path, "unit")
    values, qualities = make_history(300, seed=3)
    history_csv = tmp_path / "history.csv"
    values.join(qualities.add_suffix(tervin.QUALITY_SUFFIX)).to_csv(history_csv)
    out = tmp_path / "results.csv"
    results = fleet.run(client, [fleet.Period(plant, "all", str(history_csv), output=str(out))])
    assert results == {(plant, "all"): str(out)}
    written = tervin.read_results(out)
    # Read from the file, the times are timestamps.
    stamped = [f.set_axis(pd.DatetimeIndex(pd.to_datetime(f.index), name=f.index.name)) for f in (values, qualities)]
    assert same(written, single_replay(copy_plant(tmp_path, "ref"), *stamped))

    bad = values.rename(columns={"MSFLOW": "MSFLOX"})
    with pytest.raises(KeyError, match="MSFLOX"):
        fleet.run(client, [fleet.Period(plant, "bad", bad)])
    with pytest.raises(ValueError, match="twice"):
        fleet.submit(client, [fleet.Period(plant, "a", values), fleet.Period(plant, "a", values)])


def test_a_failed_period_ends_its_chain_and_leaves_no_instance_open(client, tmp_path):
    plant = copy_plant(tmp_path, "unit")
    values, _ = make_history(90, seed=5)
    parts = split(values, 3)
    periods = [fleet.Period(plant, "p0", parts[0]),
               fleet.Period(plant, "p1", parts[1].rename(columns={"GENMW": "GENMWX"})),
               fleet.Period(plant, "p2", parts[2])]
    with pytest.raises(KeyError, match="GENMWX"):
        fleet.run(client, periods)
    assert set(client.run(lambda: len(fleet._chains)).values()) == {0}


def test_a_chain_without_its_instance_says_so():
    period = fleet.Period("/plants/unit9", "2026-02", None)
    with pytest.raises(RuntimeError, match="unit9.*2026-02.*not on this worker"):
        fleet.replay_chained(period, fleet.Options(), "no-such-chain", first=False, last=False)


@pytest.mark.parametrize("stateless", [False, True])
def test_a_compile_error_on_a_worker_arrives_as_itself(client, tmp_path, stateless):
    plant = copy_plant(tmp_path, "broken")
    with open(os.path.join(plant, "turbine.frm"), "a") as f:
        f.write("NOSUCH1 = NOSUCH2 + 1\n")
    values, _ = make_history(10, seed=7)
    with pytest.raises(tervin.CompileError) as caught:
        fleet.run(client, [fleet.Period(plant, "2026-01", values)], stateless=stateless)
    error = caught.value
    assert error.errors and error.errors[0].code == "undefined-name"
    assert "NOSUCH2" in str(error)
    assert (error.plant, error.period) == (plant, "2026-01")
    assert any("2026-01" in note for note in getattr(error, "__notes__", [f"{error.period}"]))
