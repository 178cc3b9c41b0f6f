"""Fixtures of the Python package's tests: plant copies, histories, the command.

The tests import the package from python/ of the source tree and load the
library named by TERVIN_LIBRARY (ctest passes both); run by hand, they fall
back to the build tree.
"""
import os
import shutil
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

SOURCE_DIR = Path(os.environ.get("TERVIN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY_DIR = Path(os.environ.get("TERVIN_BINARY_DIR", SOURCE_DIR / "build"))
sys.path.insert(0, str(SOURCE_DIR / "python"))
os.environ.setdefault("TERVIN_LIBRARY", str(BINARY_DIR / "libtervin.so"))

EXAMPLE = SOURCE_DIR / "examples" / "plant"

# Input points of the example plant with a typical value and the spread a
# day of operation shows around it.
INPUTS = {
    "MSPRES": (100.0, 4.0), "MSTEMP": (538.0, 6.0), "MSFLOW": (330.0, 25.0),
    "FWPRES": (118.0, 3.0), "FWTEMP": (235.0, 4.0), "FGTEMP": (138.0, 5.0),
    "AIRTEMP": (25.0, 6.0), "GENMW": (85.0, 8.0), "PFACT": (0.85, 0.03),
    "DRMPRES": (108.0, 3.0), "FREQ": (50.0, 0.08), "DEATEMP": (158.0, 2.0),
    "FWFLOWA": (332.0, 20.0), "FWFLOWB": (329.0, 20.0), "O2FG": (3.5, 0.6),
    "CWTEMP": (24.0, 3.0), "FUELFLW": (39.5, 3.0), "FUELHV": (5500.0, 120.0),
}


def make_history(rows: int, seed: int = 7, start: str = "2026-01-01 00:00") -> tuple:
    """A minute history of the example plant's inputs: (values, qualities).

    Values drift smoothly with noise; about 1 % of the cells are gaps (NaN),
    a few stretches carry bad quality words, and the unit trips off line for
    a while (GENMW 0) so that the plant takes its other branch.
    """
    rng = np.random.default_rng(seed)
    index = pd.date_range(start, periods=rows, freq="min").strftime("%Y-%m-%dT%H:%M")
    t = np.arange(rows)
    data = {}
    for k, (tag, (mean, spread)) in enumerate(INPUTS.items()):
        wave = np.sin(2 * np.pi * t / 1440.0 + k) * spread
        data[tag] = np.round(mean + wave + rng.normal(0, spread / 10, rows), 4)
    data["GENMW"][rows // 3: rows // 3 + max(rows // 50, 2)] = 0.0
    values = pd.DataFrame(data, index=pd.Index(index, name="time"))
    gaps = rng.random(values.shape) < 0.01
    values = values.mask(gaps)
    qualities = pd.DataFrame(0, index=values.index, columns=["MSTEMP", "FUELHV"], dtype=np.int16)
    qualities.iloc[rows // 5: rows // 5 + max(rows // 40, 2), 0] = 4
    qualities.iloc[rows // 2: rows // 2 + max(rows // 60, 2), 1] = 1
    return values, qualities


@pytest.fixture
def plant_dir(tmp_path):
    """A private copy of the example plant (compiling writes its listing)."""
    dest = tmp_path / "plant"
    shutil.copytree(EXAMPLE, dest, ignore=shutil.ignore_patterns("*.lis", "*.trc", "history.csv"))
    return dest


@pytest.fixture
def history():
    return make_history(600)


@pytest.fixture
def cli():
    path = os.environ.get("TERVIN_CLI", str(BINARY_DIR / "tervin"))
    if not os.path.exists(path):
        pytest.skip("the tervin command is not built")
    return path
