"""History and result files in the CSV layout of ``tervin replay``.

Layout: the first column is the time; then one column per point headed by
its tag; a companion column ``TAG.quality`` holds that point's quality word
(a tag holds no dot, so the header cannot collide with one). An empty cell is
a gap. Results are written the same way, a value column and its quality
column for every shown point.

Files are read as the replay command reads them: the field separator (``,``
``;`` or a tab) and the decimal mark are found from the header and the first
rows unless given, a byte-order mark is skipped, fields may be quoted, lines
end in LF or CR LF, and the last line must end too (a file still being
written may be cut inside its last number). A cell that is not a number is a
:class:`HistoryError` naming its line and column. The time column becomes a
``DatetimeIndex`` when it holds timestamps (ISO 8601, its zone kept, or the
common spreadsheet forms; ``time_format`` for others), else it stays text.

The numbers themselves are read and written by the library in bulk
(``tervin_read_rows``, ``tervin_format_rows``), on several threads: every
value is the double the text denotes, exactly as the replay command reads
it, and is written in the shortest form that reads back to the same double.
"""
from __future__ import annotations

import codecs
import csv
import ctypes
import mmap
import os
import re
from concurrent.futures import ThreadPoolExecutor
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from . import _native
from .plant import QUALITY_SUFFIX, _split_quality_columns

PathLike = Union[str, os.PathLike]

# Kinds of cells for tervin_read_rows (TERVIN_CELL_* of tervin_plant.h).
_SKIP, _TIME, _VALUE, _QUALITY, _RESULT = 0, 1, 2, 3, 4
_OK, _BAD_ARGUMENT, _TRUNCATED = 0, 7, 13
# Bytes of input per piece read on a thread of its own; pieces at most.
_PIECE_BYTES = 1 << 20
_MAX_THREADS = 8
# Rows per block of written text.
_WRITE_ROWS = 1 << 15
# Rows read ahead to find the decimal mark of a file not separated by commas.
_LOOKAHEAD = 32


class HistoryError(ValueError):
    """A history or result file that cannot be read as one.

    ``path``, ``line`` and ``column`` (1-based; 0 when the fault has no
    column) say where, ``tag`` names the column's heading (``None`` when the
    fault is not in a cell); the message reads like the replay command's,
    ``"history.csv:3:8: error: GENMW: '8O' is not a number"``.
    """

    def __init__(self, path: str, line: int, column: int, text: str, tag: Optional[str] = None):
        where = f"{path}:{line}" + (f":{column}" if column else "")
        super().__init__(f"{where}: error: {tag + ': ' if tag else ''}{text}")
        self.path, self.line, self.column, self.tag = path, line, column, tag


def _fields(line: str, delimiter: str) -> int:
    n, quoted = 1, False
    for c in line:
        if c == '"':
            quoted = not quoted
        elif c == delimiter and not quoted:
            n += 1
    return n


_DECIMAL = {".": re.compile(r"^[+-]?\d+\.\d+([eE][+-]?\d+)?$"), ",": re.compile(r"^[+-]?\d+,\d+([eE][+-]?\d+)?$")}


def detect_dialect(header: str, rows: Sequence[str]) -> Tuple[str, str]:
    """``(delimiter, decimal)`` of a history, as the replay command finds them.

    The separator that cuts the header into the most fields (outside quotes;
    a comma when none does); for a separator other than the comma, a decimal
    comma when some cell of the rows reads as a number with one and none with
    a point.
    """
    delimiter, best = ",", 1
    for c in (",", ";", "\t"):
        n = _fields(header, c)
        if n > best:
            delimiter, best = c, n
    if delimiter == ",":
        return delimiter, "."
    points = commas = 0
    for row in csv.reader(rows, delimiter=delimiter):
        for cell in row[1:]:
            cell = cell.strip(" ")
            points += bool(_DECIMAL["."].match(cell))
            commas += bool(_DECIMAL[","].match(cell))
    return delimiter, "," if commas and not points else "."


def _pieces(data: bytes, start: int) -> List[Tuple[int, int]]:
    """Pieces of data[start:] that end at line ends (the last at the end)."""
    count = max(1, min(_MAX_THREADS, (len(data) - start) // _PIECE_BYTES))
    step = (len(data) - start) // count
    pieces, at = [], start
    for k in range(1, count):
        cut = data.find(b"\n", start + k * step)
        if cut < 0:
            break
        if cut + 1 > at:
            pieces.append((at, cut + 1))
            at = cut + 1
    pieces.append((at, len(data)))
    return pieces


# Fixed-width ISO timestamps: "YYYY-MM-DDTHH:MM[:SS]", read with numpy when
# every row has that form (pandas' parser takes half a second a million).
_ISO_SHAPES = {16: b"0000-00-00T00:00", 19: b"0000-00-00T00:00:00"}


def _iso_fast(times: np.ndarray) -> Optional[pd.DatetimeIndex]:
    if not len(times):
        return None
    b = times.view(np.uint8).reshape(len(times), times.dtype.itemsize)
    lengths = (b != 0).sum(axis=1)
    width = int(lengths[0])
    shape = _ISO_SHAPES.get(width)
    if shape is None or (lengths != width).any():
        return None
    b = b[:, :width]
    digits = np.frombuffer(shape, np.uint8) == ord("0")
    seps = ~digits
    if not (b[:, seps] == np.frombuffer(shape, np.uint8)[seps]).all():
        # A blank instead of the T is ISO too.
        alt = np.frombuffer(shape.replace(b"T", b" "), np.uint8)
        if not (b[:, seps] == alt[seps]).all():
            return None
    d = b[:, digits] - np.uint8(ord("0"))  # wraps below '0': caught as above 9
    if (d > 9).any():
        return None

    def num(a: int, n: int) -> np.ndarray:
        v = d[:, a].astype(np.int64)
        for k in range(a + 1, a + n):
            v = v * 10 + d[:, k]
        return v

    year, month, day, hour, minute = num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2)
    second = num(12, 2) if width == 19 else np.zeros(len(d), np.int64)
    if ((month < 1) | (month > 12) | (day < 1) | (hour > 23) | (minute > 59) | (second > 59)).any():
        return None
    months = ((year - 1970) * 12 + month - 1).astype("datetime64[M]")
    dates = months.astype("datetime64[D]") + (day - 1).astype("timedelta64[D]")
    if (dates.astype("datetime64[M]") != months).any():  # a day beyond its month
        return None
    stamps = (dates.astype("datetime64[s]") + (hour * 3600 + minute * 60 + second).astype("timedelta64[s]"))
    return pd.DatetimeIndex(stamps.astype("datetime64[ns]"))


def _time_index(texts: np.ndarray, name: str, time_format: Optional[str]) -> pd.Index:
    """The time column as a DatetimeIndex when it holds timestamps, else as text."""
    strings = None

    def as_text() -> np.ndarray:
        nonlocal strings
        if strings is None:
            try:
                strings = texts.astype(str)
            except UnicodeDecodeError:
                strings = np.array([t.decode("utf-8", "replace") for t in texts.tolist()], dtype=object)
        return strings

    if time_format:
        try:
            return pd.DatetimeIndex(pd.to_datetime(as_text(), format=time_format), name=name)
        except (ValueError, TypeError) as exc:
            raise ValueError(f"the times do not match the time format {time_format!r}: {exc}") from None
    if not len(texts):
        return pd.Index(as_text(), name=name)
    fast = _iso_fast(texts)
    if fast is not None:
        return fast.rename(name)
    first = as_text()[0]
    kwargs = {}
    if re.match(r"^\d{4}-\d{2}-\d{2}([T ]\d{1,2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?$", first):
        pass
    elif m := re.match(r"^(\d{1,2})([./])(\d{1,2})[./]\d{4}( \d{1,2}:\d{2}(:\d{2})?( ?[AaPp][Mm])?)?$", first):
        kwargs["dayfirst"] = m.group(2) == "." or int(m.group(1)) > 12
    elif re.match(r"^\d{4}/\d{1,2}/\d{1,2}( \d{1,2}:\d{2}(:\d{2})?)?$", first):
        pass
    else:
        return pd.Index(as_text(), name=name)
    try:
        stamps = pd.to_datetime(as_text(), **kwargs)
    except (ValueError, TypeError, OverflowError):
        return pd.Index(as_text(), name=name)
    if not isinstance(stamps, pd.DatetimeIndex):
        # Offsets that change (summer time): the instants, in UTC.
        try:
            stamps = pd.to_datetime(as_text(), utc=True, **kwargs)
        except (ValueError, TypeError, OverflowError):
            return pd.Index(as_text(), name=name)
    return pd.DatetimeIndex(stamps, name=name)


def read_csv(path: PathLike, *, delimiter: Optional[str] = None, decimal: Optional[str] = None,
             time_format: Optional[str] = None, results: bool = False) -> pd.DataFrame:
    """Reads a replay CSV into one frame indexed by its first (time) column.

    Value columns are float64 with NaN for empty cells; ``TAG.quality``
    columns are int16 (0 for empty cells) and stay in the frame
    (``Plant.replay_frame`` takes them from there). ``delimiter`` (``","``,
    ``";"`` or ``"\\t"``) and ``decimal`` (``"."`` or ``","``) are found from
    the file unless given; ``time_format`` (strptime directives) reads times
    in another form. NaN and infinities are refused as no measurement is
    such, unless ``results`` (a replay's output may hold them). Raises
    :class:`HistoryError` with the line and column of the first fault.
    """
    name = os.fspath(path)
    with open(path, "rb") as f:
        # Mapped, not read: the threads read the pages they parse.
        try:
            data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        except (ValueError, OSError):  # an empty file, a pipe: read instead
            data = f.read()
    start = 3 if data[:3] == codecs.BOM_UTF8 else 0
    # The header: the first line that is not blank.
    line = 1
    while True:
        end = data.find(b"\n", start)
        raw = data[start:] if end < 0 else data[start:end]
        if raw.strip(b" \t\r") or end < 0:
            break
        start, line = end + 1, line + 1
    header_text = raw.rstrip(b"\r").decode("utf-8", "replace")
    if not header_text.strip(" \t"):
        raise HistoryError(name, line, 1, "the input has no header line")
    if end < 0:
        raise HistoryError(name, line, len(header_text) + 1,
                           "the header line has no line end: the input may be cut short")
    body = end + 1
    if delimiter is None or decimal is None:
        ahead = data[body:body + 64 * 1024].decode("utf-8", "replace").splitlines()[:_LOOKAHEAD]
        found_delimiter, found_decimal = detect_dialect(header_text, ahead)
        delimiter = delimiter or found_delimiter
        if decimal is None:
            decimal = "." if delimiter == "," else (found_decimal if delimiter == found_delimiter else ".")
    if delimiter not in (",", ";", "\t") or decimal not in (".", ",") or delimiter == decimal:
        raise ValueError(f"delimiter {delimiter!r} and decimal {decimal!r}: the delimiter is one of , ; and tab, "
                         "the decimal mark . or , and the two differ")
    header = next(csv.reader([header_text], delimiter=delimiter, skipinitialspace=True))
    header = [h.strip(" ") for h in header]
    number = _RESULT if results else _VALUE
    kinds = [_TIME] + [_QUALITY if h.endswith(QUALITY_SUFFIX) else number for h in header[1:]]
    value_cols = [h for h, k in zip(header, kinds) if k == number]
    quality_cols = [h for h, k in zip(header, kinds) if k == _QUALITY]

    lib = _native.library()
    buffer = np.frombuffer(data, dtype=np.uint8)
    base = buffer.ctypes.data
    kinds_c = (ctypes.c_int * len(kinds))(*kinds)
    pieces = _pieces(data, body)
    line_ends = [int(np.count_nonzero(buffer[a:b] == 10)) for a, b in pieces]
    first_lines = [line + 1]
    for n in line_ends[:-1]:
        first_lines.append(first_lines[-1] + n)

    def read(piece: Tuple[int, int], width: int):
        a, b = piece
        capacity = line_ends[pieces.index(piece)] + 1
        values = np.empty((capacity, len(value_cols)), np.float64)
        qualities = np.empty((capacity, len(quality_cols)), np.int16)
        times = np.zeros(capacity, dtype=f"S{width}")
        rows, fault_line, fault_column = ctypes.c_int64(0), ctypes.c_longlong(0), ctypes.c_int(0)
        why = ctypes.create_string_buffer(256)
        status = lib.tervin_read_rows(
            base + a, b - a, delimiter.encode(), decimal.encode(), len(kinds), kinds_c, capacity,
            times.ctypes.data, width, values.ctypes.data, qualities.ctypes.data, ctypes.byref(rows),
            ctypes.byref(fault_line), ctypes.byref(fault_column), why, len(why))
        n = rows.value
        return status, values[:n], qualities[:n], times[:n], fault_line.value, fault_column.value, why.value

    width = 32
    with ThreadPoolExecutor(max_workers=len(pieces)) as pool:
        results = list(pool.map(lambda p: read(p, width), pieces))
        # Times longer than the first guess: those pieces again, wider.
        wider = max((r[5] for r in results if r[0] == _TRUNCATED), default=0)
        if wider:
            width = wider
            results = [read(p, width) if r[0] == _TRUNCATED else r for p, r in zip(pieces, results)]
    for (status, _, _, _, fline, fcol, why), first, (a, b) in zip(results, first_lines, pieces):
        if status == _OK:
            continue
        if status != _BAD_ARGUMENT:
            raise MemoryError(f"{name}: reading the rows: {lib.tervin_status_text(status).decode()}")
        text = why.decode("utf-8", "replace")
        tag = None
        if fcol and text.startswith("'"):
            # A cell: its column's heading, from the fields before it.
            row_text = data[a:b].split(b"\n")[fline - 1][: fcol - 1].decode("utf-8", "replace")
            k = len(next(csv.reader([row_text + "x"], delimiter=delimiter))) - 1
            tag = header[k] if k < len(header) else None
        raise HistoryError(name, first + fline - 1, fcol, text, tag)
    values = np.concatenate([r[1] for r in results]) if len(results) > 1 else results[0][1]
    qualities = np.concatenate([r[2] for r in results]) if len(results) > 1 else results[0][2]
    times = np.concatenate([r[3].astype(f"S{width}") for r in results]) if len(results) > 1 else results[0][3]
    index = _time_index(times, header[0], time_format)
    frame = pd.DataFrame(values, index=index, columns=value_cols, copy=False)
    if quality_cols:
        q = pd.DataFrame(qualities, index=index, columns=quality_cols, copy=False)
        frame = pd.concat([frame, q], axis=1)[header[1:]]
    return frame


def read_history(path: PathLike, **kwargs) -> pd.DataFrame:
    """A history file for :meth:`Plant.replay_frame` (quality columns included).

    Keywords as :func:`read_csv` (``delimiter``, ``decimal``, ``time_format``).
    """
    return read_csv(path, **kwargs)


def read_results(path: PathLike, **kwargs) -> Tuple[pd.DataFrame, pd.DataFrame]:
    """A replay's output file as ``(values, qualities)`` frames indexed by time.

    A point without a quality column gets quality 0.
    """
    values, qualities = _split_quality_columns(read_csv(path, results=True, **kwargs))
    if qualities is None:
        qualities = pd.DataFrame(0, index=values.index, columns=values.columns, dtype=np.int16)
    qualities = qualities.reindex(columns=values.columns).fillna(0).astype(np.int16)
    return values, qualities


def _csv_text(text: str) -> str:
    if any(c in text for c in ',"\r\n') or text != text.strip(" \t"):
        return '"' + text.replace('"', '""') + '"'
    return text


def _time_texts(index: pd.Index) -> np.ndarray:
    """The index as fixed-width UTF-8 texts: ISO 8601 for timestamps (with
    the offset when the index has a zone), else each label as text."""
    if isinstance(index, pd.DatetimeIndex):
        wall = index.tz_localize(None) if index.tz is not None else index
        whole = (wall.asi8 % 1_000_000_000 == 0).all() if len(wall) else True
        texts = np.datetime_as_string(wall.values, unit="s" if whole else "ns")
        if index.tz is not None:
            offsets = ((wall.asi8 - index.tz_convert("UTC").tz_localize(None).asi8) // 60_000_000_000)
            kinds, where = np.unique(offsets, return_inverse=True)
            zones = np.array([("+" if m >= 0 else "-") + f"{abs(m) // 60:02d}:{abs(m) % 60:02d}" for m in kinds])
            texts = np.char.add(texts, zones[where])
        return texts.astype("S")
    labels = index.astype(str)
    try:
        return np.array(labels, dtype="S")
    except UnicodeEncodeError:
        return np.array([t.encode("utf-8") for t in labels], dtype="S")


def write_results(values: pd.DataFrame, qualities: Optional[pd.DataFrame],
                  path: PathLike, *, time: Optional[str] = None) -> None:
    """Writes result frames in the replay's output layout (value, then quality per tag).

    ``time`` heads the first column (default: the index's name, else "time").
    Timestamps are written in ISO 8601 (with their offset when the index has
    a zone), every value in the shortest form that reads back to the same
    double; a value column that ``qualities`` lacks gets quality words 0.
    """
    name = time or values.index.name or "time"
    header = [_csv_text(str(name))]
    for tag in values.columns:
        header.append(_csv_text(str(tag)))
        if qualities is not None:
            header.append(_csv_text(f"{tag}{QUALITY_SUFFIX}"))
    vals = np.ascontiguousarray(values.to_numpy(dtype=np.float64, na_value=np.nan))
    quals = None
    if qualities is not None:
        if list(qualities.columns) != list(values.columns):
            qualities = qualities.reindex(columns=values.columns)
        q = qualities.to_numpy()
        if q.dtype.kind == "f":
            q = np.nan_to_num(q, nan=0.0)
        quals = np.ascontiguousarray(q, dtype=np.int16)
    times = _time_texts(values.index)
    width = max(times.dtype.itemsize, 1)
    times = np.ascontiguousarray(times.astype(f"S{width}"))
    rows, n = vals.shape
    lib = _native.library()

    def block(start: int) -> memoryview:
        stop = min(rows, start + _WRITE_ROWS)
        count = stop - start
        capacity = count * (3 + 2 * width + 32 * n)
        out = np.empty(capacity, np.uint8)
        written = ctypes.c_int64(0)
        status = lib.tervin_format_rows(
            count, times.ctypes.data + start * width, width, n, vals.ctypes.data + start * n * 8,
            None if quals is None else quals.ctypes.data + start * n * 2,
            ctypes.cast(out.ctypes.data, ctypes.c_char_p), capacity, ctypes.byref(written))
        if status != _OK:
            raise RuntimeError(f"formatting the results: {lib.tervin_status_text(status).decode()}")
        return memoryview(out)[: written.value]

    with open(path, "wb") as f:
        f.write((",".join(header) + "\n").encode("utf-8"))
        starts = list(range(0, rows, _WRITE_ROWS))
        with ThreadPoolExecutor(max_workers=_MAX_THREADS) as pool:
            # Blocks are formatted on the threads a few ahead of the one
            # written, in order; the memory stays a few blocks.
            for at in range(0, len(starts), _MAX_THREADS):
                for text in pool.map(block, starts[at:at + _MAX_THREADS]):
                    f.write(text)
