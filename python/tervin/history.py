"""History and result files in the CSV layout of ``tervin replay``.

Layout: the first column is the time, passed through as written; then one
column per point headed by its tag; a companion column ``TAG.quality`` holds
that point's quality word (a tag holds no dot, so the header cannot collide
with one). An empty cell is a gap. Results are written the same way, a value
column and its quality column for every shown point.

Numbers are read with pandas' round-trip parser, so that every value is the
double the text denotes, exactly as the replay command reads it; they are
written in the shortest form that reads back to the same double.
"""
from __future__ import annotations

import csv
import os
from typing import List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from .plant import QUALITY_SUFFIX, _split_quality_columns

PathLike = Union[str, os.PathLike]


def _header(path: PathLike) -> list:
    with open(path, newline="") as f:
        return next(csv.reader(f), [])


def read_csv(path: PathLike) -> pd.DataFrame:
    """Reads a replay CSV into one frame indexed by its first (time) column.

    Value columns are float64 with NaN for empty cells; ``TAG.quality``
    columns stay in the frame (``Plant.replay_frame`` takes them from there).
    """
    header = _header(path)
    if not header:
        raise ValueError(f"{os.fspath(path)}: no header line")
    frame = pd.read_csv(path, float_precision="round_trip", keep_default_na=False,
                        na_values=[""], dtype={header[0]: str}, skipinitialspace=True)
    frame = frame.set_index(header[0])
    for c in frame.columns:
        if frame[c].dtype == object:
            column = frame[c]
            bad = np.flatnonzero((pd.to_numeric(column, errors="coerce").isna() & column.notna()).to_numpy())
            row = int(bad[0]) if len(bad) else 0
            raise ValueError(f"{os.fspath(path)}:{row + 2}: column {c}: {column.iloc[row]!r} is not a number")
    return frame


def read_history(path: PathLike) -> pd.DataFrame:
    """A history file for :meth:`Plant.replay_frame` (quality columns included)."""
    return read_csv(path)


def read_results(path: PathLike) -> Tuple[pd.DataFrame, pd.DataFrame]:
    """A replay's output file as ``(values, qualities)`` frames indexed by time.

    A point without a quality column gets quality 0.
    """
    values, qualities = _split_quality_columns(read_csv(path))
    if qualities is None:
        qualities = pd.DataFrame(0, index=values.index, columns=values.columns, dtype=np.int16)
    qualities = qualities.reindex(columns=values.columns).fillna(0).astype(np.int16)
    return values, qualities


def _number_texts(column: np.ndarray) -> List[str]:
    # repr() is the shortest text that reads back to the same double; a
    # whole number drops its ".0", as the replay command writes it.
    return [t[:-2] if t.endswith(".0") else t for t in map(repr, column.tolist())]


def _csv_text(text: str) -> str:
    if any(c in text for c in ',"\r\n') or text != text.strip():
        return '"' + text.replace('"', '""') + '"'
    return text


def write_results(values: pd.DataFrame, qualities: Optional[pd.DataFrame],
                  path: PathLike, *, time: Optional[str] = None) -> None:
    """Writes result frames in the replay's output layout (value, then quality per tag).

    ``time`` heads the first column (default: the index's name, else "time").
    Every value is written in the shortest form that reads back to the same
    double; a value column that ``qualities`` lacks gets quality words 0.
    """
    name = time or values.index.name or "time"
    header = [name]
    columns: List[List[str]] = [[_csv_text(str(t)) for t in values.index]]
    vals = values.to_numpy(dtype=np.float64)
    quals = None if qualities is None else qualities.reindex(columns=values.columns).fillna(0).to_numpy()
    for k, tag in enumerate(values.columns):
        header.append(str(tag))
        columns.append(_number_texts(vals[:, k]))
        if quals is not None:
            header.append(f"{tag}{QUALITY_SUFFIX}")
            columns.append([str(q) for q in quals[:, k].astype(np.int64).tolist()])
    with open(path, "w", newline="") as f:
        f.write(",".join(_csv_text(h) for h in header) + "\n")
        rows = len(columns[0])
        step = 65536
        for start in range(0, rows, step):
            block = zip(*(c[start:start + step] for c in columns))
            f.write("".join(",".join(r) + "\n" for r in block))
