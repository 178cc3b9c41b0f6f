"""Plant instances from Python: compile, calculate, points by tag, errors, snapshots."""
import csv
import io
import subprocess
import threading

import numpy as np
import pandas as pd
import pytest

import tervin


def command_has(cli, *words):
    help_text = subprocess.run([cli, "run", "--help"], capture_output=True, text=True).stdout
    return all(w in help_text for w in words)


def run_csv(cli, plant_dir, *args):
    """Points as `tervin run --format csv` prints them: tag -> (value, quality)."""
    out = subprocess.run([cli, "run", str(plant_dir), "--format", "csv", *args], check=True,
                         capture_output=True, text=True).stdout
    return {r["tag"]: (float(r["value"]), int(r["quality"])) for r in csv.DictReader(io.StringIO(out))}


def test_calculated_points_equal_the_command(cli, plant_dir, tmp_path):
    other = tmp_path / "other"
    import shutil
    shutil.copytree(plant_dir, other)
    expected = run_csv(cli, other)
    with tervin.Plant(plant_dir) as plant:
        assert plant.compile() == tervin.Status.OK
        plant.calculate()
        points = plant.points()
    got = {p.tag: (p.value, p.quality) for p in points}
    assert got == expected
    numbers = [p.number for p in points]
    assert numbers == sorted(numbers)
    hms = next(p for p in points if p.tag == "HMS")
    assert (hms.number, hms.text) == (21, "Main steam enthalpy kcal/kg")


def test_values_set_from_python_reach_the_formulas(cli, plant_dir, tmp_path):
    # {tag: (value, quality)} set before calculating, as `tervin run --set` does.
    cases = [
        {"MSPRES": (120.0, 0)},
        {"MSTEMP": (545.5, 3), "GENMW": (0.5, 0)},      # off line branch, bad quality
        {"FUELHV": (5123.25, 0), "FWSEL": (1.0, 0)},
    ]
    if not command_has(cli, "--set"):
        pytest.skip("this tervin command has no run --set")
    for i, settings in enumerate(cases):
        import shutil
        ref_dir = tmp_path / f"ref{i}"
        shutil.copytree(plant_dir, ref_dir)
        sets = [a for tag, (v, q) in settings.items() for a in ("--set", f"{tag}={v!r}:{q}")]
        expected = run_csv(cli, ref_dir, *sets)
        with tervin.Plant(plant_dir) as plant:
            plant.compile()
            for tag, (v, q) in settings.items():
                plant[tag] = (v, q)
            plant.calculate()
            for tag, (v, q) in expected.items():
                assert plant.get(tag) == (v, q), (settings, tag)


@pytest.mark.parametrize("settings, tag, good", [
    ({}, "HMS", True),
    ({"MSTEMP": (540.0, 3)}, "HMS", False),
    ({"FUELHV": (5500.0, 1)}, "EFFIO", False),
    ({"FUELHV": (5500.0, 1)}, "NETMW", True),
])
def test_quality_words_of_inputs_reach_the_results(plant_dir, settings, tag, good):
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        for t, (v, q) in settings.items():
            plant.set(t, v, q)
        plant.calculate()
        assert (plant.quality(tag) == 0) == good


def test_mapping_access_by_tag_and_number(plant_dir):
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        plant["MSPRES"] = 101.5            # value only: quality stays
        plant.set_quality("MSPRES", 7)
        plant["MSPRES"] = 102.5
        assert plant.get("MSPRES") == (102.5, 7)
        plant["MSPRES"] = (103.5, 0)
        assert plant.get(1) == (103.5, 0)
        assert plant.point("DRMPRES") == 10      # renamed by *VALUE
        assert plant.tag(10) == "DRMPRES"
        assert plant.text("FREQ") == "Grid frequency Hz"
        assert "HMS" in plant and "NOSUCH" not in plant and 5001 not in plant
        assert plant.point_count == 200
        written = plant.written_points()
        assert plant.point("HMS") in written and plant.point("MSPRES") not in written


@pytest.mark.parametrize("call", [
    lambda p: p["NOSUCH"],
    lambda p: p.__setitem__("NOSUCH", 1.0),
    lambda p: p.quality("NOSUCH"),
    lambda p: p.set_quality("NOSUCH", 1),
    lambda p: p.set("NOSUCH", 1.0, 0),
    lambda p: p.text("NOSUCH"),
])
def test_unknown_tag_raises_key_error_naming_it(plant_dir, call):
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        with pytest.raises(KeyError, match="NOSUCH"):
            call(plant)


@pytest.mark.parametrize("call, exc, text", [
    (lambda p: p[0], KeyError, "no point 0"),
    (lambda p: p[5001], KeyError, "no point 5001"),
    (lambda p: p.set("MSPRES", 1.0, 40000), ValueError, "16-bit"),
    (lambda p: p.calculate(8), tervin.StatusError, "TERVIN_BAD_ARGUMENT"),
    (lambda p: p.compile("fast"), ValueError, "compile mode"),
    (lambda p: p.load_snapshot("/nonexistent/snap.bin"), tervin.StatusError, "TERVIN_IO_ERROR"),
])
def test_bad_calls_raise_clear_errors(plant_dir, call, exc, text):
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        with pytest.raises(exc, match=text):
            call(plant)


def test_calculate_before_compile_is_a_status_error(plant_dir):
    with tervin.Plant(plant_dir) as plant:
        with pytest.raises(tervin.StatusError) as info:
            plant.calculate()
        assert info.value.status == tervin.Status.NOT_COMPILED


def test_compile_errors_carry_diagnostics_and_the_plant_stays_usable(plant_dir):
    turbine = plant_dir / "turbine.frm"
    good = turbine.read_text()
    turbine.write_text(good.replace("FWDIFF = ABS(FWFLOWA - FWFLOWB)", "FWDIFF = ABS(FWFLOWA - FWFLWB)"))
    with tervin.Plant(plant_dir) as plant:
        with pytest.raises(tervin.CompileError) as info:
            plant.compile()
        err = info.value
        assert err.status in (tervin.Status.ERRORS, tervin.Status.FATAL)
        assert err.errors and err.errors == [d for d in plant.diagnostics if d.severity == "error"]
        first = err.errors[0]
        assert first.file == "turbine.frm"
        assert first.code and first.message == 18 and "FWFLWB" in first.text
        assert str(first).startswith("turbine.frm:") and str(first) in str(err)
        if first.line:  # source positions, where the library records them
            assert first.line == good.splitlines().index("FWDIFF = ABS(FWFLOWA - FWFLOWB)") + 1
            assert str(first).startswith(f"turbine.frm:{first.line}:{first.column}: error:")
        turbine.write_text(good)
        assert plant.compile() == tervin.Status.OK
        plant.calculate()
        assert plant.quality("GENCOR") == 0


def test_missing_source_list_is_a_compile_error(tmp_path):
    with tervin.Plant(tmp_path) as plant:
        with pytest.raises(tervin.CompileError) as info:
            plant.compile()
        assert info.value.status == tervin.Status.NO_SOURCE_LIST


def test_two_plants_in_one_process_are_independent(plant_dir, tmp_path):
    import shutil
    other = tmp_path / "other"
    shutil.copytree(plant_dir, other)
    with tervin.Plant(plant_dir) as a, tervin.Plant(other) as b:
        a.compile()
        b.compile()
        a["MSPRES"] = 90.0
        a.calculate()
        b.calculate()
        assert a["HMS"] != b["HMS"]
        assert b["MSPRES"] == 100.0


def test_snapshots_and_point_store_round_trip(plant_dir, tmp_path):
    snap = tmp_path / "snap.bin"
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        plant.calculate()
        plant.set("MSFLOW", 301.25, 5)
        plant.save_snapshot(snap)
        store = plant.point_store()
        assert snap.stat().st_size == 2048 * 8
        plant.calculate()
        plant.set("MSFLOW", 1.0, 0)
        plant.load_snapshot(snap)
        assert plant["MSFLOW"] == 301.25            # snapshots hold values only
        assert plant.quality("MSFLOW") == 0
        plant.restore_points(store)
        assert plant.get("MSFLOW") == (301.25, 5)
        assert np.array_equal(plant.point_store().values, store.values)


def test_closed_plant_refuses_calls(plant_dir):
    plant = tervin.Plant(plant_dir)
    plant.close()
    plant.close()
    with pytest.raises(ValueError, match="closed"):
        plant["MSPRES"]


def test_version_matches_the_header():
    header = (tervin._native._HERE.parents[1] / "include" / "tervin_plant.h").read_text()
    assert f'#define TERVIN_VERSION_STRING "{tervin.version()}"' in header


def compiled(plant_dir):
    plant = tervin.Plant(plant_dir)
    plant.compile()
    return plant


@pytest.mark.parametrize("call, exc, text", [
    (lambda d: tervin.Plant(str(d) + "\0x"), ValueError, "NUL"),
    (lambda d: tervin.Plant(d).calculate([2 ** 32 + 3]), ValueError, "no task 4294967299"),
    (lambda d: tervin.Plant(d).calculate([1.9]), TypeError, "whole number"),
    (lambda d: tervin.Plant(d).calculate(True), TypeError, "whole number"),
    (lambda d: compiled(d)["MSPRES\0X"], KeyError, "MSPRES"),
    (lambda d: tervin.Plant(d).load_snapshot(str(d / "snap") + "\0x"), ValueError, "NUL"),
])
def test_arguments_the_library_would_read_differently_are_refused(plant_dir, call, exc, text):
    # A NUL ends a C string early, and a task number past a C int wraps to
    # another task: both would act on something that was not asked for.
    (plant_dir / "snap").write_bytes(b"\0" * 16384)
    with pytest.raises(exc, match=text):
        call(plant_dir)


def test_threads_sharing_one_plant_take_turns(plant_dir):
    # Results of HMS depend on each row's inputs alone, so every thread must
    # get the single-threaded column whatever the order of the calls.
    rows = 600
    t = np.arange(rows)
    frame = pd.DataFrame({"MSPRES": 95.0 + 10.0 * np.sin(t / 50.0),
                          "MSTEMP": 530.0 + 8.0 * np.cos(t / 70.0)},
                         index=pd.Index([f"r{i}" for i in range(rows)], name="time"))
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        want = plant.replay_frame(frame, show=["HMS"])[0]["HMS"].to_numpy()
        wrong = []
        errors = []

        def work():
            try:
                for _ in range(4):
                    got = plant.replay_frame(frame, show=["HMS"])[0]["HMS"].to_numpy()
                    wrong.append(int(np.sum(got != want)))
                    plant.set("MSPRES", 90.0)
                    plant.calculate([1])
                    assert plant.get("MSPRES")[0] in (90.0, frame["MSPRES"].iloc[-1])
            except BaseException as e:  # reported below, on the test's thread
                errors.append(e)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(60)
        assert not any(th.is_alive() for th in threads), "a thread hangs"
        assert errors == []
        assert wrong == [0] * 16
