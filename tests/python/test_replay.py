"""Replays of history: frames and dict rows through the batch call, the same
numbers as setting each row through the API, and as `tervin replay`."""
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import tervin
from conftest import make_history


def reference(plant_dir, values, qualities, gaps, tasks=None, show=None):
    """Row by row through set / calculate / get, the way a host would do it."""
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        tags = show or [plant.tag(n) for n in plant.written_points()]
        out_v = np.empty((len(values), len(tags)))
        out_q = np.empty((len(values), len(tags)), dtype=np.int16)
        for r, (_, row) in enumerate(values.iterrows()):
            for tag, v in row.items():
                q = 0 if qualities is None or tag not in qualities else int(qualities[tag].iloc[r])
                if math.isnan(v):
                    if gaps == "bad":
                        plant.set_quality(tag, tervin.GAP_QUALITY)
                else:
                    plant.set(tag, v, q)
            plant.calculate(tasks)
            for k, tag in enumerate(tags):
                out_v[r, k], out_q[r, k] = plant.get(tag)
    return (pd.DataFrame(out_v, index=values.index, columns=tags),
            pd.DataFrame(out_q, index=values.index, columns=tags))


def same_bits(a: pd.DataFrame, b: pd.DataFrame) -> bool:
    return (list(a.columns) == list(b.columns) and a.index.equals(b.index)
            and np.array_equal(a.to_numpy().view(np.int64), b.to_numpy().view(np.int64)))


@pytest.mark.parametrize("gaps, tasks, show", [
    ("hold", None, None),
    ("bad", None, None),
    ("hold", [1, 3], ["GENCOR", "NETMW", "HMS", "CALCCNT"]),
])
def test_replay_frame_equals_setting_each_row(plant_dir, history, gaps, tasks, show):
    values, qualities = history
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        got_v, got_q = plant.replay_frame(values, qualities, gaps=gaps, tasks=tasks, show=show)
    exp_v, exp_q = reference(plant_dir, values, qualities, gaps, tasks, show)
    assert same_bits(got_v, exp_v)
    assert got_q.equals(exp_q)
    assert got_q.dtypes.eq(np.int16).all()
    if gaps == "bad" and show is None:
        assert (got_q["HMS"] != 0).any()   # the gaps reach the results
    if show:
        assert list(got_v.columns) == show
        assert got_v["CALCCNT"].iloc[-1] == got_v["CALCCNT"].iloc[0] + len(values) - 1


def test_quality_columns_inside_the_frame_are_companions(plant_dir, history):
    values, qualities = history
    joined = values.join(qualities.add_suffix(tervin.QUALITY_SUFFIX))
    with tervin.Plant(plant_dir) as a:
        a.compile()
        sep = a.replay_frame(values, qualities)
    with tervin.Plant(plant_dir) as b:
        b.compile()
        inside = b.replay_frame(joined)
    assert same_bits(sep[0], inside[0]) and sep[1].equals(inside[1])


def test_replays_leave_the_listing_as_the_compile_wrote_it(plant_dir, history):
    values, _ = history
    with tervin.Plant(plant_dir) as plant:
        plant.compile("memory")  # the checking compile writes no listing
        plant.close_listing()
        compiled = (plant_dir / "plant.lis").read_text()
        assert compiled
        plant.replay_frame(values)
        list(plant.replay([{"MSPRES": 100.0}] * 5))
        assert (plant_dir / "plant.lis").read_text() == compiled


def test_dict_rows_give_the_frame_results(plant_dir, history):
    values, qualities = history
    rows = []
    for r, (time, row) in enumerate(values.iterrows()):
        d = {"time": time}
        for tag, v in row.items():
            d[tag] = None if math.isnan(v) else (repr(v) if r % 2 else v)   # text cells as from csv
        for tag in qualities:
            d[tag + tervin.QUALITY_SUFFIX] = int(qualities[tag].iloc[r])
        rows.append(d)
    with tervin.Plant(plant_dir) as a:
        a.compile()
        frame_v, frame_q = a.replay_frame(values, qualities, gaps="bad")
    with tervin.Plant(plant_dir) as b:
        b.compile()
        results = list(b.replay(iter(rows), gaps="bad", block=7))
    assert [r["time"] for r in results] == list(values.index)
    got_v = pd.DataFrame([{t: r[t] for t in frame_v.columns} for r in results], index=values.index)
    got_q = pd.DataFrame([{t: r[t + ".quality"] for t in frame_v.columns} for r in results],
                         index=values.index).astype(np.int16)
    assert same_bits(got_v, frame_v) and got_q.equals(frame_q)


def test_rows_naming_different_points_set_only_those(plant_dir):
    rows = [{"time": "a", "MSPRES": 90.0}, {"time": "b", "GENMW": 80.0}, {"time": "c"}]
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        out = list(plant.replay(rows, show=["MSPRES", "GENMW", "CALCCNT"]))
    assert [(r["MSPRES"], r["GENMW"]) for r in out] == [(90.0, 85.0), (90.0, 80.0), (90.0, 80.0)]
    assert [r["CALCCNT"] for r in out] == [1.0, 2.0, 3.0]


def test_quality_words_of_any_numeric_column_type_agree(plant_dir, history):
    """Integer columns of any width, float columns and a column left out
    (words 0) give the same results."""
    values, qualities = history
    dropped = qualities.drop(columns=[qualities.columns[0]])
    forms = [qualities.astype(np.int16), qualities.astype(np.int64), qualities.astype(np.float64),
             dropped.astype(np.int32), dropped.astype(np.float64)]
    results = []
    for q in forms:
        with tervin.Plant(plant_dir) as plant:
            plant.compile()
            results.append(plant.replay_frame(values, q, gaps="bad"))
    for got in results[1:3]:
        assert same_bits(got[0], results[0][0]) and got[1].equals(results[0][1])
    assert same_bits(results[3][0], results[4][0]) and results[3][1].equals(results[4][1])


@pytest.mark.parametrize("make, exc, text", [
    (lambda v: v.rename(columns={"MSPRES": "MSPRESS"}), KeyError, "MSPRESS"),
    (lambda v: v.assign(**{"NOSUCH.quality": 0}), ValueError, "NOSUCH"),
    (lambda v: v.assign(**{"MSTEMP.quality": 70000}), ValueError, "16-bit"),
    (lambda v: v.assign(**{"MSTEMP.quality": -32769}), ValueError, "16-bit"),
    (lambda v: v.assign(**{"MSTEMP.quality": 1.5}), ValueError, "16-bit"),
])
def test_bad_frames_are_refused_before_any_row(plant_dir, history, make, exc, text):
    values, _ = history
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        before = plant["CALCCNT"]
        with pytest.raises(exc, match=text):
            plant.replay_frame(make(values))
        assert plant["CALCCNT"] == before


@pytest.mark.parametrize("rows, exc, text", [
    ([{"time": 1, "NOSUCH": 1.0}], KeyError, "NOSUCH"),
    ([{"time": 1, "MSPRES": "1,5"}], ValueError, "row 1, column MSPRES"),
])
def test_bad_dict_rows_name_row_and_column(plant_dir, rows, exc, text):
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        with pytest.raises(exc, match=text):
            list(plant.replay(rows))


def replay_command_available(cli):
    help_text = subprocess.run([cli, "--help"], capture_output=True, text=True).stdout
    return "replay" in help_text


@pytest.mark.parametrize("gaps", ["hold", "bad"])
def test_replay_frame_is_bit_identical_to_the_command(cli, plant_dir, tmp_path, gaps):
    if not replay_command_available(cli):
        pytest.skip("this tervin command has no replay")
    values, qualities = make_history(2000, seed=11)
    history_csv = tmp_path / "history.csv"
    joined = values.join(qualities.add_suffix(tervin.QUALITY_SUFFIX))
    joined.to_csv(history_csv)
    import shutil
    cmd_dir = tmp_path / "cmd"
    shutil.copytree(plant_dir, cmd_dir)
    out_csv = tmp_path / "results.csv"
    subprocess.run([cli, "replay", str(cmd_dir), "--input", str(history_csv), "--output", str(out_csv),
                    "--gaps", gaps, "--allow-missing", "--quiet"], check=True)
    cmd_v, cmd_q = tervin.read_results(out_csv)
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        got_v, got_q = plant.replay_frame(tervin.read_history(history_csv), gaps=gaps)
    assert same_bits(got_v, cmd_v)
    assert got_q.equals(cmd_q)


@pytest.mark.parametrize("text, message, place", [
    ("time,MSPRES\n1,100\n2,1O0\n", "history.csv:3:3: error: MSPRES: '1O0' is not a number", (3, 3, "MSPRES")),
    ("time;MSPRES;GENMW\n1;100,5;80\n2;100,5;Bad\n", "history.csv:3:9: error: GENMW: 'Bad' is not a number",
     (3, 9, "GENMW")),
    ("time,MSPRES\n1,inf\n", "history.csv:2:3: error: MSPRES: 'inf' is infinite", (2, 3, "MSPRES")),
    ("time,MSPRES\n1,100\n2,55", "history.csv:3:5: error: the last line has no line end", (3, 5, None)),
    ("time,MSPRES\n1,100,7\n", "history.csv:2:7: error: the row has 3 fields, the header 2", (2, 7, None)),
    ("", "no header line", (1, 1, None)),
])
def test_history_files_with_text_for_numbers_are_refused(tmp_path, text, message, place):
    path = tmp_path / "history.csv"
    path.write_text(text)
    with pytest.raises(tervin.HistoryError, match=message) as caught:
        tervin.read_history(path)
    assert (caught.value.line, caught.value.column, caught.value.tag) == place


def test_history_files_read_back_every_double_exactly(tmp_path):
    # Texts whose nearest double a fast parser can miss by one unit.
    texts = ["0.1", "2.2250738585072011e-308", "9007199254740993", "1.7976931348623157e308",
             "5e-324", "0.30000000000000004", "123456.78901234567", "-0"]
    path = tmp_path / "history.csv"
    path.write_text("time,MSPRES\n" + "".join(f"{i},{t}\n" for i, t in enumerate(texts)))
    got = tervin.read_history(path)["MSPRES"].to_numpy()
    assert [v.hex() for v in got.tolist()] == [float(t).hex() for t in texts]


def test_results_files_round_trip_every_double(tmp_path):
    vals = [0.1, 5e-324, 1.7976931348623157e308, -0.0, 1e16, 1e15, 100.0, float("inf"), -2.5e-7]
    index = pd.Index([f"t{i}" for i in range(len(vals))], name="stamp")
    values = pd.DataFrame({"HMS": vals, "NETMW": vals[::-1]}, index=index)
    qualities = pd.DataFrame({"HMS": range(len(vals)), "NETMW": [-32768] * len(vals)},
                             index=index).astype(np.int16)
    path = tmp_path / "results.csv"
    tervin.write_results(values, qualities, path)
    assert path.read_text().splitlines()[0] == "stamp,HMS,HMS.quality,NETMW,NETMW.quality"
    back_v, back_q = tervin.read_results(path)
    assert same_bits(back_v, values) and back_q.equals(qualities)

    # A quality frame without a column of the values: that column's words are 0.
    tervin.write_results(values, qualities[["HMS"]], path)
    rows = [line.split(",") for line in path.read_text().splitlines()[1:]]
    assert [r[4] for r in rows] == ["0"] * len(vals)
    assert [r[2] for r in rows] == [str(i) for i in range(len(vals))]


@pytest.mark.parametrize("text, kwargs", [
    ("time,MSPRES,GENMW\n2026-03-02T08:00:00,100.5,80\n2026-03-02T08:01:00,100.75,81\n", {}),
    ("\ufefftime;MSPRES;GENMW\r\n2026-03-02T08:00:00;100,5;80\r\n2026-03-02T08:01:00;100,75;81\r\n", {}),
    ("time\tMSPRES\tGENMW\n02.03.2026 08:00\t100.5\t80\n02.03.2026 08:01\t100.75\t81\n", {}),
    ('"time";"MSPRES";"GENMW"\n"3/2/2026 8:00 AM";"100,5";"80"\n"3/2/2026 8:01 AM";"100,75";"81"\n', {}),
    ("time;MSPRES;GENMW\n02-03-2026 08:00;100,5;80\n02-03-2026 08:01;100,75;81\n",
     {"time_format": "%d-%m-%Y %H:%M"}),
])
def test_history_dialects_give_one_frame(tmp_path, text, kwargs):
    """Spreadsheet and historian exports: one frame, times as a DatetimeIndex."""
    path = tmp_path / "history.csv"
    path.write_text(text, encoding="utf-8", newline="")
    frame = tervin.read_history(path, **kwargs)
    assert list(frame.columns) == ["MSPRES", "GENMW"]
    assert frame.index.name == "time"
    assert isinstance(frame.index, pd.DatetimeIndex)
    assert list(frame.index) == [pd.Timestamp("2026-03-02 08:00"), pd.Timestamp("2026-03-02 08:01")]
    assert frame["MSPRES"].tolist() == [100.5, 100.75]


def test_history_times_keep_their_zone_and_text_stays_text(tmp_path):
    path = tmp_path / "history.csv"
    path.write_text("time,MSPRES\n2026-03-29T01:30:00+01:00,1\n2026-03-29T03:30:00+02:00,2\n")
    index = tervin.read_history(path).index
    assert isinstance(index, pd.DatetimeIndex) and index.tz is not None
    assert index[1] - index[0] == pd.Timedelta(hours=1)
    path.write_text("time,MSPRES\n2026-03-02T08:00:00+01:00,1\n")
    index = tervin.read_history(path).index
    assert index[0] == pd.Timestamp("2026-03-02T07:00:00Z")
    # Written back with its offset, and read back equal.
    values = pd.DataFrame({"HMS": [1.5]}, index=index)
    tervin.write_results(values, None, tmp_path / "r.csv")
    assert (tmp_path / "r.csv").read_text().splitlines()[1] == "2026-03-02T08:00:00+01:00,1.5"
    assert tervin.read_results(tmp_path / "r.csv")[0].index.equals(index)
    path.write_text("time,MSPRES\nshift A,1\nshift B,2\n")
    assert list(tervin.read_history(path).index) == ["shift A", "shift B"]


@pytest.mark.parametrize("column, found", [
    (["1.5"] * 600, "string"),
    ([True, False] * 300, "booleans"),
    ([1 + 2j] * 600, "complex"),
    ([1.5, "2.5"] * 300, "mixed"),
])
def test_columns_that_hold_no_numbers_are_refused(plant_dir, history, column, found):
    values, _ = history
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        before = plant["CALCCNT"]
        with pytest.raises(TypeError, match=f"'MSPRES' holds {found}"):
            plant.replay_frame(values.assign(MSPRES=pd.Series(column, index=values.index, dtype=object)
                                             if found != "booleans" else column))
        assert plant["CALCCNT"] == before


def test_object_columns_of_numbers_and_gaps_replay_as_floats(plant_dir, history):
    values, qualities = history
    objects = values.astype(object).where(values.notna(), None)
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        want = plant.replay_frame(values, qualities)
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        got = plant.replay_frame(objects, qualities.astype(object))
    assert same_bits(got[0], want[0]) and got[1].equals(want[1])


def test_blocks_of_any_size_give_the_same_replay(plant_dir, history, monkeypatch):
    values, qualities = history
    results = []
    for rows in (tervin.plant._BLOCK_ROWS, 1, 7, 599, 600):
        monkeypatch.setattr(tervin.plant, "_BLOCK_ROWS", rows)
        with tervin.Plant(plant_dir) as plant:
            plant.compile()
            results.append(plant.replay_frame(values, qualities, gaps="bad"))
    for got in results[1:]:
        assert same_bits(got[0], results[0][0]) and got[1].equals(results[0][1])


INTERRUPTED_REPLAY = r"""
import os, signal, sys, threading, time
sys.path[:0] = [sys.argv[2], sys.argv[3]]
import tervin
from conftest import make_history
values, _ = make_history(50)
with tervin.Plant(sys.argv[1], console=None) as plant:
    plant.compile()
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        if sys.argv[4] == "frame":
            plant.replay_frame(values, tasks=[1, 4])
        else:
            list(plant.replay(({"MSPRES": 100.0} for _ in range(10)), tasks=[1, 4]))
    except KeyboardInterrupt:
        print(f"interrupted after {time.monotonic() - start - 0.5:.2f}")
        plant.set("MSPRES", 1.0)      # the plant is still usable
        plant.calculate([1])
"""


@pytest.mark.parametrize("how", ["frame", "rows"])
def test_ctrl_c_interrupts_a_replay_inside_a_looping_task(plant_dir, tmp_path, how):
    (plant_dir / "loop.frm").write_text("*FORM\nK = 0\nAGAIN: K = K + 1\nK2 = K * 2\nGOTO AGAIN\n")
    with open(plant_dir / "plant.lst", "a") as f:
        f.write("157,loop.frm\n")
    script = tmp_path / "interrupt.py"
    script.write_text(INTERRUPTED_REPLAY)
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, str(script), str(plant_dir), str(tervin._native._HERE.parent), here, how],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("interrupted after "), done.stdout + done.stderr
