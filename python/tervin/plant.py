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
import functools
import math
import os
import threading
from dataclasses import dataclass
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Mapping,
                    NamedTuple, Optional, Sequence, Tuple, TypeVar, Union)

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

    def __reduce__(self):
        # Rebuilt from its message and fields, without the library (a Dask
        # client receiving a worker's error may not have loaded it).
        return (_restore_error, (type(self), self.args, dict(self.__dict__)))


def _restore_error(cls: type, args: tuple, state: dict) -> BaseException:
    error = cls.__new__(cls)
    error.args = args
    error.__dict__.update(state)
    return error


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


@dataclass(frozen=True)
class RuntimeDiagnostic:
    """One operation that failed or gave a made-up number while a task ran."""

    file: str
    line: int
    column: int
    severity: str  # "runtime-error" or "runtime-warning"
    code: str  # stable code, e.g. "division-by-zero"
    text: str
    hint: str
    statement: str
    task: int
    instruction: int
    symbol: str  # the point or symbol the statement computes
    a: float  # the operand values
    b: float
    scan: int  # the scan it happened in (1 = the first calculation)
    formatted: str  # "file:line:col: runtime-error: text [code]"

    def __str__(self) -> str:
        return self.formatted


@dataclass(frozen=True)
class RuntimeSummary:
    """Every occurrence of one problem of one instruction, counted."""

    code: str
    severity: str
    task: int
    instruction: int
    file: str
    line: int
    column: int
    symbol: str
    count: int
    first_scan: int
    last_scan: int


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


_INT_MIN, _INT_MAX = -2 ** 31, 2 ** 31 - 1


def _task(t: Any) -> int:
    # A task number reaches the library as a C int: anything that is not a
    # whole number, or does not fit, would arrive as some other task.
    if isinstance(t, bool) or not isinstance(t, (int, np.integer)):
        raise TypeError(f"a task is a whole number 1 to 7, not {t!r}")
    if not _INT_MIN <= int(t) <= _INT_MAX:
        raise ValueError(f"no task {t}: tasks are 1 to 7")
    return int(t)


def _tasks(tasks: Tasks) -> Tuple[int, ...]:
    if tasks is None:
        return ALL_TASKS
    if isinstance(tasks, (int, np.integer)):
        return (_task(tasks),)
    return tuple(_task(t) for t in tasks)


def _path(path: Union[str, os.PathLike], what: str) -> bytes:
    raw = os.fsencode(path)
    if b"\0" in raw:
        # The library sees a C string: it would open the name cut at the NUL.
        raise ValueError(f"{what} {os.fsdecode(raw)!r} holds a NUL character")
    return raw


_NUMERIC_OBJECTS = {"floating", "integer", "mixed-integer-float", "decimal", "empty"}


def _check_numeric(frame: "pd.DataFrame", what: str) -> None:
    """Refuses columns whose cells are not real numbers (or gaps).

    Numeric strings, booleans and complex numbers would otherwise be cast
    silently (True as 1.0, "1.5" as 1.5, 2+3j as 2.0).
    """
    import pandas as pd

    for column in frame.columns:
        dtype = frame[column].dtype
        kind = getattr(dtype, "kind", "O")
        if kind in "fiu":
            continue
        if kind == "O":
            inferred = pd.api.types.infer_dtype(frame[column], skipna=True)
            if inferred in _NUMERIC_OBJECTS:
                continue
            found = inferred
        else:
            found = {"b": "booleans", "c": "complex numbers", "U": "strings", "S": "bytes",
                     "M": "times", "m": "time spans"}.get(kind, str(dtype))
        raise TypeError(f"{what} column {column!r} holds {found}, not numbers")


_F = TypeVar("_F", bound=Callable[..., Any])


def _serialised(method: _F) -> _F:
    """Runs a method of :class:`Plant` under the plant's lock."""

    @functools.wraps(method)
    def locked(self: "Plant", *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            return method(self, *args, **kwargs)

    return locked  # type: ignore[return-value]


# Rows of one library call in a replay of a frame: the inputs of a block are
# converted while the rest of the frame stays as it is, so that the memory a
# replay needs beyond its input and its results stays small, and an interrupt
# is seen between blocks.
_BLOCK_ROWS = 16384


def _is_gap(v: Any) -> bool:
    return v is None or (isinstance(v, str) and not v.strip()) or (
        isinstance(v, float) and math.isnan(v))


def _int_array(values: Sequence[int]) -> Tuple[Any, int]:
    arr = (ctypes.c_int * max(len(values), 1))(*values)
    return arr, len(values)


def _gap_mode(gaps: str) -> int:
    try:
        return _GAPS[gaps]
    except KeyError:
        raise ValueError(f"gaps must be 'hold' or 'bad', not {gaps!r}") from None


def _points_array(points: Sequence[int]) -> np.ndarray:
    out = np.ascontiguousarray(points, dtype=np.int64)
    if out.size and (out.min() < _INT_MIN or out.max() > _INT_MAX):
        raise ValueError("a point number does not fit a C int")
    return np.ascontiguousarray(out, dtype=np.intc)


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
    The calls of one instance are serialised by a lock of its own, so that
    threads sharing a plant take turns (each call whole); distinct instances
    run side by side. :meth:`interrupt` alone never waits for the lock.
    """

    def __init__(self, path: Union[str, os.PathLike], *, console: Optional[int] = 1) -> None:
        self._lib = _native.library()
        self._handle: Optional[int] = None
        self._lock = threading.RLock()
        self.path = os.fspath(path)
        raw = _path(self.path, "plant directory")
        handle = ctypes.c_void_p()
        status = self._lib.tervin_open(raw, ctypes.byref(handle))
        if status != Status.OK or not handle.value:
            raise StatusError("tervin_open", status, f"cannot open plant directory {self.path!r}")
        self._handle = handle.value
        self._diagnostics: List[Diagnostic] = []
        self._compiled = False
        self.set_console(console)

    # ---- life cycle ----

    @_serialised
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
            if getattr(self, "_lock", None) is not None:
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

    @_serialised
    def set_console(self, fd: Optional[int]) -> None:
        """Sends the plant's console output to file descriptor ``fd`` (None discards it)."""
        self._check("tervin_set_console", self._lib.tervin_set_console(self._h, -1 if fd is None else fd))

    @_serialised
    def close_listing(self) -> None:
        """Closes the listing the last compile opened (as ``dLUPCLS``): calculating adds no trace lines to it."""
        self._check("tervin_close_listing", self._lib.tervin_close_listing(self._h))

    # ---- compiling ----

    @_serialised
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
        found errors (status :attr:`Status.ERRORS` in every mode, whether a
        fatal message stopped it or not; a source or value file the source
        list names but that cannot be read is one) or could not read the
        source list; :class:`StatusError` for any other failure. A plant
        with errors is never handed over, and is not calculated until a
        compile succeeds (:meth:`calculate` raises StatusError with
        :attr:`Status.NOT_COMPILED`). Warnings are on :attr:`warnings`
        afterwards.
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

    # ---- run-time diagnostics ----

    @property
    @_serialised
    def runtime_diagnostics(self) -> List[RuntimeDiagnostic]:
        """What failed while the tasks ran, since the last :meth:`clear_runtime`
        (at most 10,000 occurrences; :attr:`runtime_summary` counts them all)."""
        out: List[RuntimeDiagnostic] = []
        record = _native.RuntimeRecord()

        def s(b: Optional[bytes]) -> str:
            return b.decode(errors="replace") if b else ""

        for i in range(self._lib.tervin_runtime_count(self._h)):
            if self._lib.tervin_runtime_get(self._h, i, ctypes.byref(record)) != Status.OK:
                continue
            entry = dict(file=s(record.file), line=record.line, column=record.column,
                         severity="runtime-error" if record.severity == 2 else "runtime-warning",
                         code=s(record.code), text=s(record.text), hint=s(record.hint),
                         statement=s(record.statement), task=record.task,
                         instruction=record.instruction, symbol=s(record.symbol), a=record.a,
                         b=record.b, scan=record.scan)
            size = 1024
            while True:
                buf = ctypes.create_string_buffer(size)
                if self._lib.tervin_runtime_text(self._h, i, buf, size) != Status.TRUNCATED:
                    break
                size *= 4
            out.append(RuntimeDiagnostic(formatted=s(buf.value), **entry))
        return out

    @property
    @_serialised
    def runtime_summary(self) -> List[RuntimeSummary]:
        """One row per instruction and problem since :meth:`reset_runtime`."""
        out: List[RuntimeSummary] = []
        row = _native.RuntimeSummaryRecord()
        for i in range(self._lib.tervin_runtime_summary_count(self._h)):
            if self._lib.tervin_runtime_summary_get(self._h, i, ctypes.byref(row)) != Status.OK:
                continue
            out.append(RuntimeSummary(
                code=(row.code or b"").decode(errors="replace"),
                severity="runtime-error" if row.severity == 2 else "runtime-warning",
                task=row.task, instruction=row.instruction,
                file=(row.file or b"").decode(errors="replace"), line=row.line,
                column=row.column, symbol=(row.symbol or b"").decode(errors="replace"),
                count=row.count, first_scan=row.first_scan, last_scan=row.last_scan))
        return out

    @property
    @_serialised
    def scan_count(self) -> int:
        """Scans calculated since the plant was opened or :meth:`reset_runtime`."""
        return int(self._lib.tervin_scan_count(self._h))

    @_serialised
    def clear_runtime(self) -> None:
        """Forgets the run-time occurrences (the summary stays)."""
        self._lib.tervin_runtime_clear(self._h)

    @_serialised
    def reset_runtime(self) -> None:
        """Forgets the occurrences, the summary and the scan count."""
        self._lib.tervin_runtime_reset(self._h)

    # ---- calculating ----

    @_serialised
    def calculate(self, tasks: Tasks = None) -> None:
        """Executes the given tasks in order: one number, an iterable, or all of 1..7 (None)."""
        ts = _tasks(tasks)
        arr, n = _int_array(ts)
        self._check("tervin_calculate", self._lib.tervin_calculate_tasks(self._h, arr, n))

    @_serialised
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

    def _point(self, key: Key) -> int:
        # The body of point(), for the calls that hold the lock already.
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
        if b"\0" in raw:  # the library would look up the tag cut at the NUL
            raise KeyError(f"no point has the tag {key!r}")
        n = ctypes.c_int()
        status = self._lib.tervin_find(self._h, raw, ctypes.byref(n))
        if status == Status.NOT_FOUND:
            raise KeyError(f"no point has the tag {key!r}")
        self._check("tervin_find", status)
        return n.value

    @_serialised
    def point(self, key: Key) -> int:
        """The number of the point a tag names (the first point with it), or the number checked.

        Raises KeyError naming the tag when no point has it.
        """
        return self._point(key)

    def __contains__(self, key: object) -> bool:
        try:
            self.point(key)  # type: ignore[arg-type]
        except (KeyError, TypeError):
            return False
        return True

    # The point accessors take the lock in place rather than through
    # _serialised: they are called in loops, one point at a time.
    def get(self, key: Key) -> Tuple[float, int]:
        """Value and quality word of a point."""
        with self._lock:
            n = self._point(key)
            v, q = ctypes.c_double(), ctypes.c_int16()
            self._check("tervin_get", self._lib.tervin_get(self._h, n, ctypes.byref(v), ctypes.byref(q)))
            return v.value, q.value

    def set(self, key: Key, value: float, quality: int = 0) -> None:
        """Sets value and quality word of a point (quality 0, good, unless given)."""
        with self._lock:
            n = self._point(key)
            self._check("tervin_set", self._lib.tervin_set(self._h, n, float(value), _quality(quality)))

    def __getitem__(self, key: Key) -> float:
        return self.get(key)[0]

    def __setitem__(self, key: Key, value: Union[float, Tuple[float, int]]) -> None:
        if isinstance(value, tuple):
            self.set(key, *value)
            return
        with self._lock:
            n = self._point(key)
            self._check("tervin_set_value", self._lib.tervin_set_value(self._h, n, float(value)))

    def quality(self, key: Key) -> int:
        """Quality word of a point (0 good; any other value: some input or operation failed)."""
        return self.get(key)[1]

    def set_quality(self, key: Key, quality: int) -> None:
        """Sets only the quality word of a point (as ``dQSETT``)."""
        with self._lock:
            n = self._point(key)
            self._check("tervin_set_quality", self._lib.tervin_set_quality(self._h, n, _quality(quality)))

    @_serialised
    def _string(self, fn: Any, call: str, n: int) -> str:
        buf = ctypes.create_string_buffer(64)
        self._check(call, fn(self._h, n, buf, len(buf)))
        return buf.value.decode(errors="replace")

    def tag(self, key: Key) -> str:
        """Tag of a point."""
        return self._string(self._lib.tervin_tag, "tervin_tag", self._point(key))

    def text(self, key: Key) -> str:
        """Text of a point (up to 54 characters, trailing blanks dropped)."""
        return self._string(self._lib.tervin_text, "tervin_text", self._point(key))

    @property
    @_serialised
    def point_count(self) -> int:
        """Points in use (``VALUE`` of the control file); 0 before the first compile."""
        return int(self._lib.tervin_point_count(self._h))

    @_serialised
    def written_points(self) -> List[int]:
        """Numbers of the points a formula of the compiled tasks writes, ascending."""
        count = ctypes.c_int()
        buf = (ctypes.c_int * MAX_POINTS)()
        self._check("tervin_written_points",
                    self._lib.tervin_written_points(self._h, buf, MAX_POINTS, ctypes.byref(count)))
        return list(buf[: min(count.value, MAX_POINTS)])

    @_serialised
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

    @_serialised
    def save_snapshot(self, path: Union[str, os.PathLike]) -> None:
        """Writes the values of points 1..2048 to a snapshot file (the format of ``dDUMP``)."""
        p = _path(os.path.abspath(os.fspath(path)), "snapshot file")
        self._check("tervin_snapshot_save", self._lib.tervin_snapshot_save(self._h, p))

    @_serialised
    def load_snapshot(self, path: Union[str, os.PathLike]) -> None:
        """Reads the values of points 1..2048 from a snapshot file (the format of ``dLOAD``)."""
        p = _path(os.path.abspath(os.fspath(path)), "snapshot file")
        self._check("tervin_snapshot_load", self._lib.tervin_snapshot_load(self._h, p))

    @_serialised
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

    @_serialised
    def restore_points(self, store: PointStore) -> None:
        """Sets every point's value and quality word from a :class:`PointStore`."""
        put = self._lib.tervin_set
        for i in range(MAX_POINTS):
            self._check("tervin_set", put(self._h, i + 1, float(store.values[i]), int(store.qualities[i])))

    # ---- uncertainty of the results ----

    @_serialised
    def load_instruments(self, path: Union[str, os.PathLike, None] = None) -> None:
        """Reads the instrument table: ``uncertainty.csv`` of the plant directory,
        or ``path`` (a relative path is taken from the plant directory).

        Each line ``tag,systematic,random[,note]`` gives a point's systematic and
        random standard uncertainty, in the point's unit or, with a ``%``, in
        percent of its reading. Raises CompileError (with the file's
        diagnostics) when the file has errors; the table is then unchanged.
        """
        arg = None if path is None else _path(os.fspath(path), "instrument file")
        status = self._lib.tervin_instruments_load(self._h, arg)
        if status == Status.ERRORS:
            detail = self._last_error()
            raise CompileError("tervin_instruments_load", status, detail, self._read_diagnostics())
        self._check("tervin_instruments_load", status)

    @_serialised
    def set_instrument(self, key: Key, systematic: float = 0.0, random: float = 0.0, *,
                       percent: bool = False, note: str = "") -> None:
        """Gives a point its standard uncertainties (in its unit, or in percent
        of its reading with ``percent=True``), in place of any it had."""
        rec = _native.InstrumentRecord(self.point(key), float(systematic), int(percent), float(random),
                                       int(percent), note.encode())
        self._check("tervin_instrument_set", self._lib.tervin_instrument_set(self._h, ctypes.byref(rec)))

    @_serialised
    def clear_instruments(self) -> None:
        """Empties the instrument table."""
        self._check("tervin_instruments_clear", self._lib.tervin_instruments_clear(self._h))

    @_serialised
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

    @_serialised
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

    @_serialised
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
        numbers = [self._point(k) for k in keys]
        return numbers, [k if isinstance(k, str) else self.tag(k) for k in keys]

    def _call_batch(self, ins: np.ndarray, vals: np.ndarray, qual: Optional[np.ndarray], gap_mode: int,
                    tasks: Tuple[int, ...], outs: np.ndarray, out_v: np.ndarray,
                    out_q: np.ndarray) -> Tuple[int, int]:
        """One ``tervin_batch`` over C-contiguous arrays: (status, rows done)."""
        tasks_arr, n_tasks = _int_array(tasks)
        done = ctypes.c_int()

        def ptr(a: Optional[np.ndarray], t: Any) -> Any:
            return None if a is None or a.size == 0 else a.ctypes.data_as(ctypes.POINTER(t))

        status = self._lib.tervin_batch(
            self._h, vals.shape[0], ptr(ins, ctypes.c_int), len(ins), ptr(vals, ctypes.c_double),
            ptr(qual, ctypes.c_int16), gap_mode, tasks_arr, n_tasks, ptr(outs, ctypes.c_int),
            len(outs), ptr(out_v, ctypes.c_double), ptr(out_q, ctypes.c_int16), ctypes.byref(done))
        return status, done.value

    def _batch_error(self, status: int, rows_done: int) -> StatusError:
        err = StatusError("tervin_batch", status, self._last_error())
        err.rows_done = rows_done  # type: ignore[attr-defined]
        return err

    @_serialised
    def batch(self, in_points: Sequence[int], values: np.ndarray,
              qualities: Optional[np.ndarray] = None, *, gaps: str = "hold",
              tasks: Tasks = None, out_points: Sequence[int] = ()) -> Tuple[np.ndarray, np.ndarray]:
        """One library call for a block of scans (the engine of the replays).

        ``values`` is a (rows, len(in_points)) array of float64, NaN for a
        gap; ``qualities`` the same shape in int16 (0 when None). For each
        row the inputs are set, the tasks run, and the values and quality
        words of ``out_points`` stored: returns two (rows, len(out_points))
        arrays, float64 and int16. Raises StatusError naming the row at which
        a calculation failed. It is one call on the calling thread: Ctrl-C
        reaches Python when it returns (:meth:`interrupt` from another thread
        ends it early); the replays turn Ctrl-C into an interrupt.
        """
        return self._batch(in_points, values, qualities, gaps=gaps, tasks=tasks, out_points=out_points,
                           interruptible=False)

    def _batch(self, in_points: Sequence[int], values: np.ndarray,
               qualities: Optional[np.ndarray] = None, *, gaps: str = "hold",
               tasks: Tasks = None, out_points: Sequence[int] = (),
               interruptible: bool = True) -> Tuple[np.ndarray, np.ndarray]:
        # The body of batch(); a replay runs it interruptible by Ctrl-C.
        gap_mode = _gap_mode(gaps)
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
        ins = _points_array(in_points)
        outs = _points_array(out_points)
        out_v = np.empty((rows, len(outs)), dtype=np.float64)
        out_q = np.empty((rows, len(outs)), dtype=np.int16)
        task_list = _tasks(tasks)
        if rows == 0:
            return out_v, out_q

        def work(stop: threading.Event) -> None:
            status, done = self._call_batch(ins, vals, qual, gap_mode, task_list, outs, out_v, out_q)
            if status != Status.OK and not (status == Status.INTERRUPTED and stop.is_set()):
                raise self._batch_error(status, done)

        if interruptible:
            self._interruptible(work)
        else:
            work(threading.Event())
        return out_v, out_q

    def _interruptible(self, work: Callable[[threading.Event], None]) -> None:
        """Runs work, and turns Ctrl-C into an interrupt of the calculation.

        On the main thread (where Python delivers SIGINT) the work runs on a
        thread of its own while this one waits: a KeyboardInterrupt asks the
        running calculation to end (``tervin_interrupt``) and tells the work
        to stop between blocks, and is raised again once the work has ended,
        well within a second.
        """
        stop = threading.Event()
        if threading.current_thread() is not threading.main_thread():
            work(stop)
            return
        failure: List[BaseException] = []
        finished = threading.Event()

        def run() -> None:
            try:
                work(stop)
            except BaseException as e:  # handed to the waiting thread
                failure.append(e)
            finally:
                finished.set()

        worker = threading.Thread(target=run, name="tervin-replay", daemon=True)
        worker.start()
        interrupted = False
        while not finished.is_set():
            try:
                finished.wait(0.05)
            except KeyboardInterrupt:
                interrupted = True
                stop.set()
                self._lib.tervin_interrupt(self._h, 1)
        worker.join()
        if interrupted:
            self._lib.tervin_interrupt(self._h, 0)
            raise KeyboardInterrupt
        if failure:
            raise failure[0]

    @_serialised
    def replay_frame(self, frame: "pd.DataFrame", qualities: Optional["pd.DataFrame"] = None, *,
                     tasks: Tasks = None, show: Optional[Iterable[Key]] = None,
                     gaps: str = "hold") -> Tuple["pd.DataFrame", "pd.DataFrame"]:
        """Replays history held in a DataFrame, one row per scan.

        ``frame`` is indexed by time with a column per input tag; NaN (an
        empty cell of a historian export) is a gap: the point keeps its
        previous value, and with ``gaps="bad"`` its quality word becomes
        :data:`GAP_QUALITY`. Input quality words come from ``qualities``
        (same index, columns named by tag; missing columns or cells are 0)
        or, when it is None, from columns ``TAG.quality`` of ``frame``
        itself, as in the replay CSV; without either they are 0. Every
        column must hold numbers (NaN or None for a gap): a column of
        strings, booleans or complex numbers raises TypeError naming it.

        For each row the inputs are set, ``tasks`` run (all of 1..7 when
        None), and the points of ``show`` (default: every point a formula
        writes) read. Returns ``(values, qualities)``: two frames with the
        index of ``frame`` and a column per shown tag, float64 and int16.
        The numbers are those of ``tervin replay`` on the same data; as it
        does, the listing is closed first (:meth:`close_listing`), so that
        the scans add no trace lines to it. Raises KeyError naming a column
        that is no tag of the plant.

        The rows go to the library in blocks, converted one block at a time,
        so that the memory used stays near that of the frame and the results.
        Ctrl-C interrupts the calculation and raises KeyboardInterrupt within
        a second; the rows of the blocks before are calculated (the plant's
        state is theirs), the results are not returned.

        What failed while the rows ran is attached to the values frame:
        ``values.attrs["runtime_diagnostics"]``, a list of ``(index label,
        RuntimeDiagnostic)`` (at most 10,000), and
        ``values.attrs["runtime_summary"]``, every occurrence counted per
        statement and problem, its scans the frame's row numbers from 1.
        """
        import pandas as pd

        self.close_listing()
        gap_mode = _gap_mode(gaps)
        task_list = _tasks(tasks)
        if qualities is None:
            frame, qualities = _split_quality_columns(frame)
        cols = list(frame.columns)
        if len(set(cols)) != len(cols):
            raise ValueError("the frame has duplicate columns")
        in_points = [self._point(str(c)) for c in cols]
        _check_numeric(frame, "value")
        q: Optional["pd.DataFrame"] = None
        q_integer = False
        if qualities is not None:
            q = qualities.rename(columns=lambda c: str(c)[: -len(QUALITY_SUFFIX)]
                                 if str(c).endswith(QUALITY_SUFFIX) else c)
            extra = [c for c in q.columns if c not in set(cols)]
            if extra:
                raise ValueError(f"quality columns without a value column: {', '.join(map(str, extra))}")
            _check_numeric(q, "quality")
            if not q.index.equals(frame.index):
                q = q.reindex(frame.index, fill_value=0)
            q = q.reindex(columns=cols, fill_value=0)
            # Checked whole before any row is calculated, a column at a time;
            # integer columns, as a historian's quality words are, by one
            # range check on the integers, without a round trip through float64.
            q_integer = all(isinstance(dt, np.dtype) and dt.kind in "iub" for dt in q.dtypes)
            for c in cols:
                if q_integer:
                    qi = q[c].to_numpy()
                    bad = qi.size and (qi.min() < -32768 or qi.max() > 32767)
                else:
                    qc = q[c].to_numpy(dtype=np.float64, na_value=0.0)
                    bad = qc.size and (qc.min() < -32768 or qc.max() > 32767 or np.any(qc != np.trunc(qc)))
                if bad:
                    raise ValueError("quality words must be 16-bit integers")
        out_points, tags = self._outputs(show)
        rows = len(frame)
        ins = _points_array(in_points)
        outs = _points_array(out_points)
        out_v = np.empty((rows, len(outs)), dtype=np.float64)
        out_q = np.empty((rows, len(outs)), dtype=np.int16)
        block = max(1, int(_BLOCK_ROWS))

        def work(stop: threading.Event) -> None:
            for a in range(0, rows, block):
                if stop.is_set():
                    return
                b = min(rows, a + block)
                vals = np.ascontiguousarray(frame.iloc[a:b].to_numpy(dtype=np.float64, na_value=np.nan))
                qual = None
                if q is not None and q_integer:
                    qual = np.ascontiguousarray(q.iloc[a:b].to_numpy().astype(np.int16))
                elif q is not None:
                    qual = np.ascontiguousarray(
                        q.iloc[a:b].to_numpy(dtype=np.float64, na_value=0.0).astype(np.int16))
                status, done = self._call_batch(ins, vals, qual, gap_mode, task_list, outs,
                                                out_v[a:b], out_q[a:b])
                if status == Status.INTERRUPTED and stop.is_set():
                    return
                if status != Status.OK:
                    raise self._batch_error(status, a + done)

        self.reset_runtime()
        if rows > 0:
            self._interruptible(work)
        result = (pd.DataFrame(out_v, index=frame.index, columns=tags, copy=False),
                  pd.DataFrame(out_q, index=frame.index, columns=tags, copy=False))
        # What failed, by row: scan k is row k - 1 of the frame.
        found = self.runtime_diagnostics
        labels = [frame.index[d.scan - 1] if 0 < d.scan <= rows else None for d in found]
        result[0].attrs["runtime_diagnostics"] = list(zip(labels, found))
        result[0].attrs["runtime_summary"] = self.runtime_summary
        self.clear_runtime()
        return result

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
            with self._lock:
                out_v, out_q = self._batch(in_points, vals, qual, gaps=gaps, tasks=tasks,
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
