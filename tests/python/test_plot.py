"""Trend plots: units from point texts, panels per unit, images of the asked size."""
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import tervin
from conftest import EXAMPLE, SOURCE_DIR, make_history
from tervin import plot


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize("text, unit", [
    ("Main steam pressure at turbine inlet kgf/cm2 g", "kgf/cm2 g"),
    ("Drum pressure kgf/cm2", "kgf/cm2"),
    ("Main steam temperature at turbine inlet deg C", "deg C"),
    ("Oxygen in flue gas at economizer outlet % dry", "% dry"),
    ("Boiler efficiency heat loss method %", "%"),
    ("Generator output MW", "MW"),
    ("Gross heat rate kcal/kWh", "kcal/kWh"),
    ("Cooling water flow m3/h", "m3/h"),
    ("Feed water flow in use: 0 transmitter A, 1 B", None),
    ("Generator power factor", None),
    ("", None),
])
def test_unit_of_a_point_text(text, unit):
    assert plot.unit_of(text) == unit


def test_panels_group_tags_by_unit_in_order():
    units = {"GENMW": "MW", "EFFB": "%", "NETMW": "MW", "PFACT": None, "CFAIR": None}
    assert plot.panels(["GENMW", "EFFB", "NETMW", "PFACT", "CFAIR"], units) == [
        ("MW", ["GENMW", "NETMW"]), ("%", ["EFFB"]), ("", ["PFACT"]), ("", ["CFAIR"])]


def example_results(plant_dir):
    history_csv = EXAMPLE / "history.csv"
    if history_csv.exists():
        values = tervin.read_history(history_csv)
        qualities = None
    else:
        values, qualities = make_history(1440)
    with tervin.Plant(plant_dir) as plant:
        plant.compile()
        out_v, out_q = plant.replay_frame(values, qualities, gaps="bad")
        texts = {p.tag: p.text for p in plant.points()}
    return out_v, out_q, texts


@pytest.mark.parametrize("size, dpi, pixels", [((10, 6), 100, (1000, 600)), ((8, 4.5), 80, (640, 360))])
def test_trend_of_the_example_history_is_an_image_of_the_size_asked(plant_dir, tmp_path, size, dpi, pixels):
    values, qualities, texts = example_results(plant_dir)
    path = tmp_path / "trend.png"
    fig = plot.trend(values, ["GENCOR", "NETMW", "EFFB", "HMS"],
                     qualities, texts=texts, path=path, size=size, dpi=dpi)
    assert png_size(path) == pixels
    assert path.stat().st_size > 10_000
    labels = [ax.get_ylabel() for ax in fig.axes]
    assert labels[:3] == ["MW", "%", "kcal/kg"]
    assert sum(len(ax.patches) for ax in fig.axes) >= 1     # shaded bad quality
    # The picture is not blank: many distinct colours.
    import matplotlib.image
    pixels_rgba = matplotlib.image.imread(str(path))
    assert len(np.unique(pixels_rgba.reshape(-1, pixels_rgba.shape[-1]), axis=0)) > 20


def test_trend_as_svg_and_errors(plant_dir, tmp_path):
    values, qualities, texts = example_results(plant_dir)
    svg = tmp_path / "trend.svg"
    plot.trend(values, ["GENCOR"], qualities, units={"GENCOR": "MW"}, path=svg)
    assert svg.read_text().lstrip().startswith("<?xml") and "<svg" in svg.read_text()
    with pytest.raises(KeyError, match="NOSUCH"):
        plot.trend(values, ["NOSUCH"])
    with pytest.raises(ValueError, match="png or .svg"):
        plot.trend(values, ["GENCOR"], path=tmp_path / "trend.jpg")


def test_plot_command_draws_a_replay_output(plant_dir, tmp_path):
    values, qualities, _ = example_results(plant_dir)
    results = tmp_path / "results.csv"
    tervin.write_results(values, qualities, results)
    out = tmp_path / "trend.png"
    run = [sys.executable, "-m", "tervin", "plot", str(results), "--tags", "GENCOR,NETMW,EFFB",
           "-o", str(out), "--plant", str(plant_dir), "--size", "9x5", "--dpi", "100"]
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"))
    subprocess.run(run, check=True, cwd=tmp_path, env=env)
    assert png_size(out) == (900, 500)
    bad = subprocess.run(run[:6] + ["NOSUCH", "-o", str(out)], capture_output=True, text=True,
                         cwd=tmp_path, env=env)
    assert bad.returncode == 1 and "NOSUCH" in bad.stderr


def test_one_bad_row_is_a_band_one_row_wide():
    x = np.arange(10.0)
    bad = np.zeros(10, dtype=bool)
    bad[4] = True
    assert plot.bad_spans(x, bad) == [(3.5, 4.5)]
    bad[[0, 1, 9]] = True
    assert plot.bad_spans(x, bad) == [(-0.5, 1.5), (3.5, 4.5), (8.5, 9.5)]


@pytest.mark.parametrize("tag, text, unit, label", [
    ("GENCOR", "Generator output corrected to design conditions MW", "MW",
     "GENCOR: Generator output\n  corrected to design\n  conditions MW"),
    ("PFACT", "Generator power factor", None, "PFACT: Generator power\n  factor"),
    ("X1", "Some flow", "t/h", "X1: Some flow [t/h]"),
    ("X2", None, "MW", "X2 [MW]"),
])
def test_legend_labels_carry_text_and_unit(tag, text, unit, label):
    assert plot.legend_label(tag, text, unit, width=26) == label


def test_trend_reads_date_time_and_zone_and_keeps_legends_off_the_data(plant_dir, tmp_path):
    import pandas as pd
    values, qualities, texts = example_results(plant_dir)
    values.index = pd.DatetimeIndex(pd.to_datetime(values.index)).tz_localize("Europe/Berlin")
    qualities.index = values.index
    qualities.loc[:, :] = 0
    qualities.iloc[7, qualities.columns.get_loc("GENCOR")] = 4  # one bad row
    path = tmp_path / "zoned.png"
    fig = plot.trend(values, ["GENCOR", "NETMW", "EFFB"], qualities, texts=texts, path=path)
    ax = fig.axes[0]
    assert len(ax.patches) == 1                                    # the one bad row, shaded
    a, b = ax.patches[0].get_xy()[0][0], ax.patches[0].get_xy()[2][0]
    assert b - a > 0
    fig.canvas.draw()
    ticks = [t.get_text() for t in fig.axes[-1].get_xticklabels() if t.get_text()]
    assert ticks[0] == "08:00\n2026-03-02" and all(":" in t for t in ticks)
    assert fig.axes[-1].get_xlabel() == "time (Europe/Berlin)"
    texts_shown = [t.get_text() for t in ax.get_legend().get_texts()]
    assert texts_shown[0].startswith("GENCOR: Generator output") and texts_shown[0].endswith("MW")
    # Each legend lies right of its panel's data area.
    renderer = fig.canvas.get_renderer()
    for axis in fig.axes:
        assert axis.get_legend().get_window_extent(renderer).x0 >= axis.get_window_extent(renderer).x1


def test_plot_command_without_tags_draws_six_panels_and_says_so(plant_dir, tmp_path):
    values, qualities, _ = example_results(plant_dir)
    results = tmp_path / "results.csv"
    tervin.write_results(values, qualities, results)
    out = tmp_path / "all.png"
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"))
    run = subprocess.run([sys.executable, "-m", "tervin", "plot", str(results), "-o", str(out), "--plant",
                          str(plant_dir)], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert run.returncode == 0, run.stderr
    assert "in 6 of 17 panels drawn" in run.stderr and "--tags" in run.stderr
    assert png_size(out) == (1000, 1050)
