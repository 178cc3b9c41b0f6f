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
    assert sum(len(ax.collections) for ax in fig.axes) >= 1     # shaded bad quality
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
