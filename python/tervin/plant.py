"""One plant instance: compile, calculate, points by tag, snapshots, replay.

A :class:`Plant` owns one ``tervin_plant`` of the library (about 2 MB, its own
value store, task tables and files). Every file of the plant is resolved
against the plant directory; snapshot paths given here are taken relative to
the current directory of the Python process, as any Python file path is.

Failures are exceptions: an unknown tag or point raises :class:`KeyError`
naming it, a compile with errors raises :class:`CompileError` carrying the
diagnostics, every other status raises :class:`StatusError`.
"""
from __future__ import annotations

import ctypes
import enum
import math
import os
from dataclasses import dataclass
from typing import (TYPE_CHECKING, Any, Dict, Iterable, Iterator, List, Mapping, NamedTuple,
                    Optional, Sequence, Tuple, Union)

import numpy as np

from . import _native

if TYPE_CHECKING:  # pandas is imported only by the calls that use it
    import pandas as pd

MAX_POINTS = 5000
"""Points of the value store, numbered 1..MAX_POINTS."""

GAP_QUALITY = 100
"""Quality word a gap sets under ``gaps="bad"`` (TERVIN_GAP_QUALITY)."""

QUALITY_SUFFIX = ".quality"
"""Column suffix of a companion quality column: ``MSPRES.quality`` (a tag holds no dot)."""

ALL_TASKS: Tuple[int, ...] = (1, 2, 3, 4, 5, 6, 7)

Key = Union[str, int]
Tasks = Union[None, int, Iterable[int]]


class Status(enum.IntEnum):
    """Statuses of the library (``TERVIN_*`` of ``tervin_plant.h``)."""

    OK = 0
    ERRORS = 1
    IMAGE_WRITTEN = 2
    NO_SOURCE_LIST = 3
    RELOAD_PENDING = 4
    FATAL = 5
    NOT_FOUND = 6
    BAD_ARGUMENT = 7
    NOT_COMPILED = 8
    IO_ERROR = 9
    INTERRUPTED = 10
    NO_MEMORY = 11
    NO_RELOAD = 12
    TRUNCATED = 13
    INTERNAL = 14


_COMPILE_MODES = {"handover": 0, "memory": 1, "check": 2, "setup": 3}
_GAPS = {"hold": 0, "bad": 1}
_SEVERITIES = {0: "note", 1: "warning", 2: "error"}


class StatusError(RuntimeError):
    """A call of the library returned a status other than success.

    ``status`` is the :class:`Status`, ``call`` the library function and
    ``detail`` the instance's last-error text.
    """

    def __init__(self, call: str, status: int, detail: str = "") -> None:
        self.call = call
        self.status = _status(status)
        self.detail = detail
        meaning = _native.library().tervin_status_text(int(status)).decode(errors="replace")
        text = f"{call}: {meaning}"
        if detail:
            text += f": {detail}"
        super().__init__(text)


@dataclass(frozen=True)
class Diagnostic:
    """One diagnostic of a compile: where, how severe, what."""

    file: str
    line: int
    column: int
    end_column: int
    severity: str  # "note", "warning" or "error"
    code: str  # stable code, e.g. "undefined-name"
    message: int  # the system's message number; 0 for a checker warning
    text: str
    hint: str
    statement: str
    task: int
    formatted: str  # "file:line:col: severity: text [code]"

    def __str__(self) -> str:
        return self.formatted


class CompileError(StatusError):
    """The compile found errors (or could not read its sources).

    ``diagnostics`` holds every diagnostic of the compile, ``errors`` those of
    severity ``"error"``; the message lists the errors.
    """

    def __init__(self, call: str, status: int, detail: str,
                 diagnostics: Sequence[Diagnostic]) -> None:
        self.diagnostics: List[Diagnostic] = list(diagnostics)
        self.errors: List[Diagnostic] = [d for d in self.diagnostics if d.severity == "error"]
        super().__init__(call, status, detail)
        if self.errors:
            lines = [str(d) for d in self.errors[:10]]
            if len(self.errors) > 10:
                lines.append(f"... and {len(self.errors) - 10} more")
            self.args = (self.args[0] + "\n" + "\n".join(lines),)


class Point(NamedTuple):
    """A point of the value store as :meth:`Plant.points` lists it."""

    number: int
    tag: str
    value: float
    quality: int
    text: str


@dataclass
class PointStore:
    """Values and quality words of points 1..MAX_POINTS (index 0 is point 1).

    What carries a plant's state from one period of history to the next:
    see :meth:`Plant.point_store`.
    """

    values: np.ndarray  # float64, MAX_POINTS
    qualities: np.ndarray  # int16, MAX_POINTS


def default_tag(number: int) -> str:
    """The tag a point has when no name file names it: VALUE001..VALU5000."""
    return f"VALUE{number:03d}" if number <= 999 else f"VALU{number:04d}"


def _status(code: int) -> Union[Status, int]:
    try:
        return Status(code)
    except ValueError:
        return code


def _quality(q: Any) -> int:
    qi = int(q)
    if qi != q or not -32768 <= qi <= 32767:
        raise ValueError(f"quality word {q!r} is not a 16-bit integer")
    return qi


def _tasks(tasks: Tasks) -> Tuple[int, ...]:
    if tasks is None:
        return ALL_TASKS
    if isinstance(tasks, (int, np.integer)):
        return (int(tasks),)
    out = tuple(int(t) for t in tasks)
    return out


def _is_gap(v: Any) -> bool:
    return v is None or (isinstance(v, str) and not v.strip()) or (
        isinstance(v, float) and math.isnan(v))


def _int_array(values: Sequence[int]) -> Tuple[Any, int]:
    arr = (ctypes.c_int * max(len(values), 1))(*values)
    return arr, len(values)


def _split_quality_columns(frame: "pd.DataFrame") -> Tuple["pd.DataFrame", Optional["pd.DataFrame"]]:
    qcols = [c for c in frame.columns if isinstance(c, str) and c.endswith(QUALITY_SUFFIX)]
    if not qcols:
        return frame, None
    values = frame.drop(columns=qcols)
    qualities = frame[qcols].rename(columns=lambda c: c[: -len(QUALITY_SUFFIX)])
    return values, qualities


class Plant:
    """A plant directory opened as one instance of the library.

    Use it as a context manager (the instance is closed at the end of the
    block) or call :meth:`close`::

        with tervin.Plant("examples/plant") as plant:
            plant.compile()
            plant["MSPRES"] = 100.0
            plant.calculate()
            print(plant["HMS"], plant.quality("HMS"))

    ``console`` is the file descriptor that receives the plant's console
    output (the steam library's range messages): 1 (standard output) by
    default, ``None`` to discard it.

    Indexing by tag (or by point number) reads and writes values:
    ``plant[tag]`` is the value, ``plant[tag] = v`` sets the value only (as
    ``dVSETT``), ``plant[tag] = (v, q)`` sets value and quality word.
    One instance must not be used from two threads at once; distinct
    instances may.
    """

    def __init__(self, path: Union[str, os.PathLike], *, console: Optional[int] = 1) -> None:
        self._lib = _native.library()
        self._handle: Optional[int] = None
        self.path = os.fspath(path)
        handle = ctypes.c_void_p()
        status = self._lib.tervin_open(os.fsencode(self.path), ctypes.byref(handle))
        if status != Status.OK or not handle.value:
            raise StatusError("tervin_open", status, f"cannot open plant directory {self.path!r}")
        self._handle = handle.value
        self._diagnostics: List[Diagnostic] = []
        self._compiled = False
        self.set_console(console)

    # ---- life cycle ----

    def close(self) -> None:
        """Closes the instance and every file it holds open (idempotent)."""
        if self._handle is not None:
            self._lib.tervin_close(self._handle)
            self._handle = None

    def __enter__(self) -> "Plant":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else (
            "compiled" if self._compiled else "not compiled")
        return f"Plant({self.path!r}, {state})"

    @property
    def _h(self) -> int:
        if self._handle is None:
            raise ValueError(f"plant {self.path!r} is closed")
        return self._handle

    def _last_error(self) -> str:
        text = self._lib.tervin_last_error(self._h)
        return text.decode(errors="replace") if text else ""

    def _check(self, call: str, status: int) -> None:
        if status != Status.OK:
            raise StatusError(call, status, self._last_error())

    def set_console(self, fd: Optional[int]) -> None:
        """Sends the plant's console output to file descriptor ``fd`` (None discards it)."""
        self._check("tervin_set_console", self._lib.tervin_set_console(self._h, -1 if fd is None else fd))

    def close_listing(self) -> None:
        """Closes the listing the last compile opened (as ``dLUPCLS``): calculating adds no trace lines to it."""
        self._check("tervin_close_listing", self._lib.tervin_close_listing(self._h))

    # ---- compiling ----

    def compile(self, mode: str = "check") -> Status:
        """Compiles every task of the plant.

        ``mode``: ``"check"`` (default) compiles into this instance's memory,
        reports every error rather than stopping at the first, and adds the
        checker's warnings (what ``tervin check`` reports); ``"memory"``
        compiles into memory as a plant host would, without the checker;
        ``"handover"`` writes the compiled image and raises the reload flag
        when the source list names them (slots 169 and 170); ``"setup"``
        reads only the source list, control file, initial values and names.

        Returns :attr:`Status.OK` or :attr:`Status.IMAGE_WRITTEN`. Raises
        :class:`CompileError` (with :attr:`diagnostics`) when the compile
        found errors, was stopped by a fatal message or could not read the
        source list; :class:`StatusError` for any other failure. Warnings
        are on :attr:`warnings` afterwards.
        """
        try:
            code = _COMPILE_MODES[mode]
        except KeyError:
            raise ValueError(f"compile mode {mode!r} is not one of {', '.join(_COMPILE_MODES)}") from None
        status = self._lib.tervin_compile_mode(self._h, code)
        self._diagnostics = self._read_diagnostics()
        if status in (Status.ERRORS, Status.FATAL, Status.NO_SOURCE_LIST):
            self._compiled = False
            raise CompileError("tervin_compile", status, self._last_error(), self._diagnostics)
        if status not in (Status.OK, Status.IMAGE_WRITTEN):
            raise StatusError("tervin_compile", status, self._last_error())
        self._compiled = True
        return Status(status)

    def _read_diagnostics(self) -> List[Diagnostic]:
        out: List[Diagnostic] = []
        record = _native.DiagnosticRecord()

        def s(b: Optional[bytes]) -> str:
            return b.decode(errors="replace") if b else ""

        for i in range(self._lib.tervin_diagnostic_count(self._h)):
            if self._lib.tervin_diagnostic_get(self._h, i, ctypes.byref(record)) != Status.OK:
                continue
            size = 1024
            while True:
                buf = ctypes.create_string_buffer(size)
                if self._lib.tervin_diagnostic_text(self._h, i, buf, size) != Status.TRUNCATED:
                    break
                size *= 4
            out.append(Diagnostic(
                file=s(record.file), line=record.line, column=record.column,
                end_column=record.end_column,
                severity=_SEVERITIES.get(record.severity, str(record.severity)),
                code=s(record.code), message=record.message, text=s(record.text),
                hint=s(record.hint), statement=s(record.statement), task=record.task,
                formatted=s(buf.value)))
        return out

    @property
    def diagnostics(self) -> List[Diagnostic]:
        """Every diagnostic of the last compile, in the order found."""
        return list(self._diagnostics)

    @property
    def warnings(self) -> List[Diagnostic]:
        """The warnings of the last compile."""
        return [d for d in self._diagnostics if d.severity == "warning"]

    # ---- calculating ----

    def calculate(self, tasks: Tasks = None) -> None:
        """Executes the given tasks in order: one number, an iterable, or all of 1..7 (None)."""
        ts = _tasks(tasks)
        arr, n = _int_array(ts)
        self._check("tervin_calculate", self._lib.tervin_calculate_tasks(self._h, arr, n))

    def reload(self) -> bool:
        """Loads the tables from the compiled image when the reload flag is raised.

        Returns True when it loaded them, False when the flag was not raised.
        """
        status = self._lib.tervin_reload(self._h)
        if status == Status.NO_RELOAD:
            return False
        self._check("tervin_reload", status)
        self._compiled = True
        return True

    def interrupt(self, on: bool = True) -> None:
        """Asks a running calculation to end (from another thread), or withdraws the request."""
        self._lib.tervin_interrupt(self._h, 1 if on else 0)

    # ---- points ----

    def point(self, key: Key) -> int:
        """The number of the point a tag names (the first point with it), or the number checked.

        Raises KeyError naming the tag when no point has it.
        """
        if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
            n = int(key)
            if not 1 <= n <= MAX_POINTS:
                raise KeyError(f"no point {n}: points are numbered 1 to {MAX_POINTS}")
            return n
        if not isinstance(key, str):
            raise TypeError(f"a point is named by its tag or its number, not {key!r}")
        try:
            raw = key.encode("ascii")
        except UnicodeEncodeError:
            raise KeyError(f"no point has the tag {key!r}") from None
        n = ctypes.c_int()
        status = self._lib.tervin_find(self._h, raw, ctypes.byref(n))
        if status == Status.NOT_FOUND:
            raise KeyError(f"no point has the tag {key!r}")
        self._check("tervin_find", status)
        return n.value

    def __contains__(self, key: object) -> bool:
        try:
            self.point(key)  # type: ignore[arg-type]
        except (KeyError, TypeError):
            return False
        return True

    def get(self, key: Key) -> Tuple[float, int]:
        """Value and quality word of a point."""
        n = self.point(key)
        v, q = ctypes.c_double(), ctypes.c_int16()
        self._check("tervin_get", self._lib.tervin_get(self._h, n, ctypes.byref(v), ctypes.byref(q)))
        return v.value, q.value

    def set(self, key: Key, value: float, quality: int = 0) -> None:
        """Sets value and quality word of a point (quality 0, good, unless given)."""
        n = self.point(key)
        self._check("tervin_set", self._lib.tervin_set(self._h, n, float(value), _quality(quality)))

    def __getitem__(self, key: Key) -> float:
        return self.get(key)[0]

    def __setitem__(self, key: Key, value: Union[float, Tuple[float, int]]) -> None:
        if isinstance(value, tuple):
            self.set(key, *value)
            return
        n = self.point(key)
        self._check("tervin_set_value", self._lib.tervin_set_value(self._h, n, float(value)))

    def quality(self, key: Key) -> int:
        """Quality word of a point (0 good; any other value: some input or operation failed)."""
        return self.get(key)[1]

    def set_quality(self, key: Key, quality: int) -> None:
        """Sets only the quality word of a point (as ``dQSETT``)."""
        n = self.point(key)
        self._check("tervin_set_quality", self._lib.tervin_set_quality(self._h, n, _quality(quality)))

    def _string(self, fn: Any, call: str, n: int) -> str:
        buf = ctypes.create_string_buffer(64)
        self._check(call, fn(self._h, n, buf, len(buf)))
        return buf.value.decode(errors="replace")

    def tag(self, key: Key) -> str:
        """Tag of a point."""
        return self._string(self._lib.tervin_tag, "tervin_tag", self.point(key))

    def text(self, key: Key) -> str:
        """Text of a point (up to 54 characters, trailing blanks dropped)."""
        return self._string(self._lib.tervin_text, "tervin_text", self.point(key))

    @property
    def point_count(self) -> int:
        """Points in use (``VALUE`` of the control file); 0 before the first compile."""
        return int(self._lib.tervin_point_count(self._h))

    def written_points(self) -> List[int]:
        """Numbers of the points a formula of the compiled tasks writes, ascending."""
        count = ctypes.c_int()
        buf = (ctypes.c_int * MAX_POINTS)()
        self._check("tervin_written_points",
                    self._lib.tervin_written_points(self._h, buf, MAX_POINTS, ctypes.byref(count)))
        return list(buf[: min(count.value, MAX_POINTS)])

    def points(self) -> List[Point]:
        """Every named point (its tag is not its default VALUEnnn) and every written point, by number."""
        numbers = set(self.written_points())
        for n in range(1, MAX_POINTS + 1):
            tag = self.tag(n)
            if tag and tag != default_tag(n):
                numbers.add(n)
        out = []
        for n in sorted(numbers):
            v, q = self.get(n)
            out.append(Point(n, self.tag(n), v, q, self.text(n)))
        return out

    # ---- snapshots and state ----

    def save_snapshot(self, path: Union[str, os.PathLike]) -> None:
        """Writes the values of points 1..2048 to a snapshot file (the format of ``dDUMP``)."""
        p = os.path.abspath(os.fspath(path))
        self._check("tervin_snapshot_save", self._lib.tervin_snapshot_save(self._h, os.fsencode(p)))

    def load_snapshot(self, path: Union[str, os.PathLike]) -> None:
        """Reads the values of points 1..2048 from a snapshot file (the format of ``dLOAD``)."""
        p = os.path.abspath(os.fspath(path))
        self._check("tervin_snapshot_load", self._lib.tervin_snapshot_load(self._h, os.fsencode(p)))

    def point_store(self) -> PointStore:
        """Values and quality words of all points 1..5000.

        Unlike a snapshot file (values of points 1..2048) this keeps the
        quality words too; :meth:`restore_points` puts them back. Task
        symbols and the steam library's caches are not part of it.
        """
        values = np.empty(MAX_POINTS, dtype=np.float64)
        qualities = np.empty(MAX_POINTS, dtype=np.int16)
        v, q = ctypes.c_double(), ctypes.c_int16()
        get = self._lib.tervin_get
        for i in range(MAX_POINTS):
            self._check("tervin_get", get(self._h, i + 1, ctypes.byref(v), ctypes.byref(q)))
            values[i], qualities[i] = v.value, q.value
        return PointStore(values, qualities)

    def restore_points(self, store: PointStore) -> None:
        """Sets every point's value and quality word from a :class:`PointStore`."""
        put = self._lib.tervin_set
        for i in range(MAX_POINTS):
            self._check("tervin_set", put(self._h, i + 1, float(store.values[i]), int(store.qualities[i])))

    # ---- uncertainty of the results ----

    def load_instruments(self, path: Union[str, os.PathLike, None] = None) -> None:
        """Reads the instrument table: ``uncertainty.csv`` of the plant directory,
        or ``path`` (a relative path is taken from the plant directory).

        Each line ``tag,systematic,random[,note]`` gives a point's systematic and
        random standard uncertainty, in the point's unit or, with a ``%``, in
        percent of its reading. Raises CompileError (with the file's
        diagnostics) when the file has errors; the table is then unchanged.
        """
        arg = None if path is None else os.fsencode(os.fspath(path))
        status = self._lib.tervin_instruments_load(self._h, arg)
        if status == Status.ERRORS:
            detail = self._last_error()
            raise CompileError("tervin_instruments_load", status, detail, self._read_diagnostics())
        self._check("tervin_instruments_load", status)

    def set_instrument(self, key: Key, systematic: float = 0.0, random: float = 0.0, *,
                       percent: bool = False, note: str = "") -> None:
        """Gives a point its standard uncertainties (in its unit, or in percent
        of its reading with ``percent=True``), in place of any it had."""
        rec = _native.InstrumentRecord(self.point(key), float(systematic), int(percent), float(random),
                                       int(percent), note.encode())
        self._check("tervin_instrument_set", self._lib.tervin_instrument_set(self._h, ctypes.byref(rec)))

    def clear_instruments(self) -> None:
        """Empties the instrument table."""
        self._check("tervin_instruments_clear", self._lib.tervin_instruments_clear(self._h))

    def instruments(self) -> "pd.DataFrame":
        """The instrument table: one row per instrument, indexed by tag, with
        ``point``, ``systematic``, ``systematic_percent``, ``random``,
        ``random_percent`` and ``note``."""
        import pandas as pd

        rec = _native.InstrumentRecord()
        rows = []
        for i in range(self._lib.tervin_instrument_count(self._h)):
            self._check("tervin_instrument_get", self._lib.tervin_instrument_get(self._h, i, ctypes.byref(rec)))
            rows.append({"tag": self.tag(rec.point), "point": rec.point, "systematic": rec.systematic,
                         "systematic_percent": bool(rec.systematic_percent), "random": rec.random,
                         "random_percent": bool(rec.random_percent),
                         "note": (rec.note or b"").decode(errors="replace")})
        columns = ["tag", "point", "systematic", "systematic_percent", "random", "random_percent", "note"]
        return pd.DataFrame(rows, columns=columns).set_index("tag")

    def _crossing_text(self, entry: "_native.SensitivityRecord") -> str:
        if entry.crossing == 0:
            return ""
        buf = ctypes.create_string_buffer(256)
        self._check("tervin_crossing_text", self._lib.tervin_crossing_text(self._h, ctypes.byref(entry), buf, 256))
        return buf.value.decode(errors="replace")

    def sensitivity(self, outputs: Iterable[Key], inputs: Optional[Iterable[Key]] = None, *,
                    tasks: Tasks = None, long: bool = False) -> "pd.DataFrame":
        """Partial derivatives of ``outputs`` by ``inputs`` (default: the
        instruments' points) at the current state, through the plant's own
        tasks; the state is left exactly as it was.

        Returns a frame indexed by output tag with a column per input tag; with
        ``long=True`` one row per (output, input) with ``coefficient``,
        ``step`` and ``crossing`` (where the step crossed a branch of the
        formulas that moves the output, "" when it did not).
        """
        import pandas as pd

        out_numbers, out_tags = self._outputs(outputs)
        if inputs is None:
            in_numbers = [int(n) for n in self.instruments()["point"]]
            in_tags = [self.tag(n) for n in in_numbers]
        else:
            in_numbers, in_tags = self._outputs(inputs)
        n_in, n_out = len(in_numbers), len(out_numbers)
        ins, _ = _int_array(in_numbers)
        outs, _ = _int_array(out_numbers)
        entries = (_native.SensitivityRecord * max(n_in * n_out, 1))()
        tasks_arr, n_tasks = _int_array(_tasks(tasks))
        self._check("tervin_sensitivity", self._lib.tervin_sensitivity(
            self._h, ins, n_in, outs, n_out, tasks_arr, n_tasks, None, entries))
        if not long:
            data = np.array([[entries[k * n_in + j].coefficient for j in range(n_in)] for k in range(n_out)],
                            dtype=np.float64).reshape(n_out, n_in)
            return pd.DataFrame(data, index=pd.Index(out_tags, name="output"),
                                columns=pd.Index(in_tags, name="input"))
        rows = []
        for k in range(n_out):
            for j in range(n_in):
                e = entries[k * n_in + j]
                rows.append({"output": out_tags[k], "input": in_tags[j], "coefficient": e.coefficient,
                             "step": e.step, "crossing": self._crossing_text(e)})
        return pd.DataFrame(rows, columns=["output", "input", "coefficient", "step", "crossing"])

    def uncertainty(self, outputs: Optional[Iterable[Key]] = None, *, tasks: Tasks = None,
                    by_input: bool = False) -> "pd.DataFrame":
        """The measurement uncertainty of ``outputs`` (default: every point a
        formula writes) from the instrument table, after ASME PTC 19.1; the
        state is left exactly as it was.

        Returns a frame indexed by output tag: ``value`` (after one calculation
        from the current state), ``quality``, the standard uncertainties
        ``systematic``, ``random`` and ``combined``, ``expanded`` (k = 2),
        ``expanded_percent`` of the value and ``crossings`` (instruments whose
        step crossed a branch that moves the output). With ``by_input=True``
        one row per (output, input): the input's ``value``, its absolute
        ``systematic`` and ``random`` uncertainty, the ``sensitivity``, the
        ``contribution`` in percent of the output's combined variance and the
        ``crossing``.
        """
        import pandas as pd

        out_numbers, out_tags = self._outputs(outputs)
        table = self.instruments()
        n, n_out = len(table), len(out_numbers)
        outs, _ = _int_array(out_numbers)
        results = (_native.UncertaintyRecord * max(n_out, 1))()
        contributions = (ctypes.c_double * max(n * n_out, 1))()
        entries = (_native.SensitivityRecord * max(n * n_out, 1))()
        tasks_arr, n_tasks = _int_array(_tasks(tasks))
        self._check("tervin_uncertainty", self._lib.tervin_uncertainty(
            self._h, outs, n_out, tasks_arr, n_tasks, results, contributions, entries))
        if not by_input:
            rows = []
            for k in range(n_out):
                r = results[k]
                rel = 100.0 * r.expanded / abs(r.value) if r.value != 0 and math.isfinite(r.value) else math.nan
                rows.append({"output": out_tags[k], "value": r.value, "quality": r.quality,
                             "systematic": r.systematic, "random": r.random, "combined": r.combined,
                             "expanded": r.expanded, "expanded_percent": rel, "crossings": r.crossings})
            columns = ["output", "value", "quality", "systematic", "random", "combined", "expanded",
                       "expanded_percent", "crossings"]
            return pd.DataFrame(rows, columns=columns).set_index("output")
        rows = []
        for k in range(n_out):
            for i, (tag, ins) in enumerate(table.iterrows()):
                x = self[int(ins["point"])]
                b = abs(x) * ins["systematic"] / 100.0 if ins["systematic_percent"] else ins["systematic"]
                s = abs(x) * ins["random"] / 100.0 if ins["random_percent"] else ins["random"]
                e = entries[k * n + i]
                rows.append({"output": out_tags[k], "input": tag, "value": x, "systematic": b, "random": s,
                             "sensitivity": e.coefficient, "contribution": contributions[k * n + i],
                             "crossing": self._crossing_text(e)})
        columns = ["output", "input", "value", "systematic", "random", "sensitivity", "contribution",
                   "crossing"]
        return pd.DataFrame(rows, columns=columns)

    # ---- replay of history ----

    def _outputs(self, show: Optional[Iterable[Key]]) -> Tuple[List[int], List[str]]:
        if show is None:
            numbers = self.written_points()
            return numbers, [self.tag(n) for n in numbers]
        keys = list(show)
        numbers = [self.point(k) for k in keys]
        return numbers, [k if isinstance(k, str) else self.tag(k) for k in keys]

    def batch(self, in_points: Sequence[int], values: np.ndarray,
              qualities: Optional[np.ndarray] = None, *, gaps: str = "hold",
              tasks: Tasks = None, out_points: Sequence[int] = ()) -> Tuple[np.ndarray, np.ndarray]:
        """One library call for a block of scans (the engine of the replays).

        ``values`` is a (rows, len(in_points)) array of float64, NaN for a
        gap; ``qualities`` the same shape in int16 (0 when None). For each
        row the inputs are set, the tasks run, and the values and quality
        words of ``out_points`` stored: returns two (rows, len(out_points))
        arrays, float64 and int16. Raises StatusError naming the row at which
        a calculation failed.
        """
        try:
            gap_mode = _GAPS[gaps]
        except KeyError:
            raise ValueError(f"gaps must be 'hold' or 'bad', not {gaps!r}") from None
        vals = np.ascontiguousarray(values, dtype=np.float64)
        if vals.ndim != 2 or vals.shape[1] != len(in_points):
            raise ValueError(f"values must have shape (rows, {len(in_points)}), not {vals.shape}")
        rows = vals.shape[0]
        if rows > np.iinfo(np.int32).max:
            raise ValueError(f"{rows} rows are too many for one call")
        qual = None
        if qualities is not None:
            qual = np.ascontiguousarray(qualities, dtype=np.int16)
            if qual.shape != vals.shape:
                raise ValueError(f"qualities must have the shape of values {vals.shape}, not {qual.shape}")
        ins = np.ascontiguousarray(in_points, dtype=np.intc)
        outs = np.ascontiguousarray(out_points, dtype=np.intc)
        out_v = np.empty((rows, len(outs)), dtype=np.float64)
        out_q = np.empty((rows, len(outs)), dtype=np.int16)
        task_list = _tasks(tasks)
        tasks_arr, n_tasks = _int_array(task_list)
        done = ctypes.c_int()
        if rows == 0:
            return out_v, out_q

        def ptr(a: Optional[np.ndarray], t: Any) -> Any:
            return None if a is None or a.size == 0 else a.ctypes.data_as(ctypes.POINTER(t))

        status = self._lib.tervin_batch(
            self._h, rows, ptr(ins, ctypes.c_int), len(ins), ptr(vals, ctypes.c_double),
            ptr(qual, ctypes.c_int16), gap_mode, tasks_arr, n_tasks, ptr(outs, ctypes.c_int),
            len(outs), ptr(out_v, ctypes.c_double), ptr(out_q, ctypes.c_int16), ctypes.byref(done))
        if status != Status.OK:
            err = StatusError("tervin_batch", status, self._last_error())
            err.rows_done = done.value  # type: ignore[attr-defined]
            raise err
        return out_v, out_q

    def replay_frame(self, frame: "pd.DataFrame", qualities: Optional["pd.DataFrame"] = None, *,
                     tasks: Tasks = None, show: Optional[Iterable[Key]] = None,
                     gaps: str = "hold") -> Tuple["pd.DataFrame", "pd.DataFrame"]:
        """Replays history held in a DataFrame, one row per scan, in one library call.

        ``frame`` is indexed by time with a column per input tag; NaN (an
        empty cell of a historian export) is a gap: the point keeps its
        previous value, and with ``gaps="bad"`` its quality word becomes
        :data:`GAP_QUALITY`. Input quality words come from ``qualities``
        (same index, columns named by tag; missing columns or cells are 0)
        or, when it is None, from columns ``TAG.quality`` of ``frame``
        itself, as in the replay CSV; without either they are 0.

        For each row the inputs are set, ``tasks`` run (all of 1..7 when
        None), and the points of ``show`` (default: every point a formula
        writes) read. Returns ``(values, qualities)``: two frames with the
        index of ``frame`` and a column per shown tag, float64 and int16.
        The numbers are those of ``tervin replay`` on the same data; as it
        does, the listing is closed first (:meth:`close_listing`), so that
        the scans add no trace lines to it. Raises KeyError naming a column that is no tag of the plant.
        """
        import pandas as pd

        self.close_listing()
        if qualities is None:
            frame, qualities = _split_quality_columns(frame)
        cols = list(frame.columns)
        if len(set(cols)) != len(cols):
            raise ValueError("the frame has duplicate columns")
        in_points = [self.point(str(c)) for c in cols]
        values = frame.to_numpy(dtype=np.float64, na_value=np.nan)
        qual: Optional[np.ndarray] = None
        if qualities is not None:
            q = qualities.rename(columns=lambda c: str(c)[: -len(QUALITY_SUFFIX)]
                                 if str(c).endswith(QUALITY_SUFFIX) else c)
            extra = [c for c in q.columns if c not in set(cols)]
            if extra:
                raise ValueError(f"quality columns without a value column: {', '.join(map(str, extra))}")
            if not q.index.equals(frame.index):
                q = q.reindex(frame.index)
            q = q.reindex(columns=cols)
            qf = q.to_numpy(dtype=np.float64, na_value=0.0)
            if qf.size and (qf.min() < -32768 or qf.max() > 32767 or np.any(qf != np.trunc(qf))):
                raise ValueError("quality words must be 16-bit integers")
            qual = qf.astype(np.int16)
        out_points, tags = self._outputs(show)
        out_v, out_q = self.batch(in_points, values, qual, gaps=gaps, tasks=tasks,
                                  out_points=out_points)
        return (pd.DataFrame(out_v, index=frame.index, columns=tags),
                pd.DataFrame(out_q, index=frame.index, columns=tags))

    def replay(self, rows: Iterable[Mapping[str, Any]], *, time: str = "time",
               tasks: Tasks = None, show: Optional[Iterable[Key]] = None, gaps: str = "hold",
               block: int = 1024) -> Iterator[Dict[str, Any]]:
        """Replays history given as dicts, one per scan, yielding one result dict per row.

        Each row maps tags to values (``None``, ``""`` or NaN: a gap, as an
        empty CSV cell), ``TAG.quality`` to quality words, and ``time`` to
        its time stamp, passed through. Points a row does not name are not
        set. A result holds the time, then for every shown point its value
        under the tag and its quality word under ``TAG.quality``. Rows are
        calculated in blocks of up to ``block`` consecutive rows naming the
        same columns; the semantics are those of :meth:`replay_frame` (the
        listing is closed first).
        """
        self.close_listing()
        out_points, tags = self._outputs(show)
        qtags = [t + QUALITY_SUFFIX for t in tags]
        pending: List[Mapping[str, Any]] = []
        layout: Optional[Tuple[str, ...]] = None
        index = 0

        def flush() -> Iterator[Dict[str, Any]]:
            nonlocal index
            assert layout is not None
            vcols = [c for c in layout if not c.endswith(QUALITY_SUFFIX)]
            qset = {c[: -len(QUALITY_SUFFIX)] for c in layout if c.endswith(QUALITY_SUFFIX)}
            missing = qset - set(vcols)
            if missing:
                raise ValueError(f"quality columns without a value column: {', '.join(sorted(missing))}")
            in_points = [self.point(c) for c in vcols]
            vals = np.empty((len(pending), len(vcols)), dtype=np.float64)
            qual = np.zeros((len(pending), len(vcols)), dtype=np.int16) if qset else None
            for r, row in enumerate(pending):
                for j, c in enumerate(vcols):
                    v = row[c]
                    if _is_gap(v):
                        vals[r, j] = math.nan
                    else:
                        try:
                            vals[r, j] = float(v)
                        except (TypeError, ValueError):
                            raise ValueError(f"row {index + r + 1}, column {c}: {v!r} is not a number") from None
                    if qual is not None and c in qset:
                        qv = row[c + QUALITY_SUFFIX]
                        if not _is_gap(qv):
                            try:
                                qual[r, j] = _quality(float(qv))
                            except (TypeError, ValueError):
                                raise ValueError(f"row {index + r + 1}, column {c}{QUALITY_SUFFIX}: "
                                                 f"{qv!r} is not a quality word") from None
            out_v, out_q = self.batch(in_points, vals, qual, gaps=gaps, tasks=tasks,
                                      out_points=out_points)
            for r, row in enumerate(pending):
                result: Dict[str, Any] = {}
                if time in row:
                    result[time] = row[time]
                for k, (t, qt) in enumerate(zip(tags, qtags)):
                    result[t] = float(out_v[r, k])
                    result[qt] = int(out_q[r, k])
                yield result
            index += len(pending)
            pending.clear()

        for row in rows:
            key = tuple(c for c in row.keys() if c != time)
            if key != layout or len(pending) >= block:
                if pending:
                    yield from flush()
                layout = key
            pending.append(row)
        if pending:
            yield from flush()
