"""Finding and loading libtervin.so, and the ctypes signatures of the plant API.

The package is pure Python: every call goes through ctypes to the instance
API of the shared library (``tervin_plant.h``). The library is looked for, in
this order:

1. the path in the environment variable ``TERVIN_LIBRARY`` (when set, only
   that path);
2. ``libtervin.so`` next to the package's own files;
3. the location recorded when ``cmake --install`` installed the package;
4. the build tree of a source checkout (``build/libtervin.so`` beside ``python/``);
5. the system's library search path (``ctypes.util.find_library``).
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import List, Optional

_HERE = Path(__file__).resolve().parent
_LIBRARY_NAME = "libtervin.so"

c_int = ctypes.c_int
c_int16 = ctypes.c_int16
c_double = ctypes.c_double
c_char_p = ctypes.c_char_p
c_void_p = ctypes.c_void_p
P_int = ctypes.POINTER(c_int)
P_int16 = ctypes.POINTER(c_int16)
P_double = ctypes.POINTER(c_double)


class DiagnosticRecord(ctypes.Structure):
    """Mirror of ``tervin_diagnostic``."""

    _fields_ = [
        ("file", c_char_p),
        ("line", ctypes.c_int32),
        ("column", ctypes.c_int32),
        ("end_column", ctypes.c_int32),
        ("severity", ctypes.c_int32),
        ("code", c_char_p),
        ("message", ctypes.c_int32),
        ("text", c_char_p),
        ("hint", c_char_p),
        ("statement", c_char_p),
        ("task", ctypes.c_int32),
    ]


class RuntimeRecord(ctypes.Structure):
    """Mirror of ``tervin_runtime_diagnostic``."""

    _fields_ = [
        ("file", c_char_p),
        ("line", ctypes.c_int32),
        ("column", ctypes.c_int32),
        ("severity", ctypes.c_int32),
        ("code", c_char_p),
        ("text", c_char_p),
        ("hint", c_char_p),
        ("statement", c_char_p),
        ("task", ctypes.c_int32),
        ("instruction", ctypes.c_int32),
        ("symbol", c_char_p),
        ("a", c_double),
        ("b", c_double),
        ("scan", ctypes.c_int64),
    ]


class RuntimeSummaryRecord(ctypes.Structure):
    """Mirror of ``tervin_runtime_summary``."""

    _fields_ = [
        ("code", c_char_p),
        ("severity", ctypes.c_int32),
        ("task", ctypes.c_int32),
        ("instruction", ctypes.c_int32),
        ("file", c_char_p),
        ("line", ctypes.c_int32),
        ("column", ctypes.c_int32),
        ("symbol", c_char_p),
        ("count", ctypes.c_int64),
        ("first_scan", ctypes.c_int64),
        ("last_scan", ctypes.c_int64),
    ]


class InstrumentRecord(ctypes.Structure):
    """Mirror of ``tervin_instrument``."""

    _fields_ = [
        ("point", ctypes.c_int32),
        ("systematic", c_double),
        ("systematic_percent", ctypes.c_int32),
        ("random", c_double),
        ("random_percent", ctypes.c_int32),
        ("note", c_char_p),
    ]


class SensitivityRecord(ctypes.Structure):
    """Mirror of ``tervin_sensitivity_entry``."""

    _fields_ = [
        ("coefficient", c_double),
        ("step", c_double),
        ("crossing", ctypes.c_int32),
        ("task", ctypes.c_int32),
        ("instruction", ctypes.c_int32),
    ]


class UncertaintyRecord(ctypes.Structure):
    """Mirror of ``tervin_uncertainty_result``."""

    _fields_ = [
        ("value", c_double),
        ("quality", ctypes.c_int32),
        ("systematic", c_double),
        ("random", c_double),
        ("combined", c_double),
        ("expanded", c_double),
        ("crossings", ctypes.c_int32),
    ]


P_instrument = ctypes.POINTER(InstrumentRecord)
P_sensitivity = ctypes.POINTER(SensitivityRecord)
P_uncertainty = ctypes.POINTER(UncertaintyRecord)

# name: (result type, argument types). The plant handle is an opaque pointer.
_SIGNATURES = {
    "tervin_open": (c_int, [c_char_p, ctypes.POINTER(c_void_p)]),
    "tervin_close": (None, [c_void_p]),
    "tervin_compile_mode": (c_int, [c_void_p, c_int]),
    "tervin_diagnostic_count": (c_int, [c_void_p]),
    "tervin_error_count": (c_int, [c_void_p]),
    "tervin_warning_count": (c_int, [c_void_p]),
    "tervin_diagnostic_get": (c_int, [c_void_p, c_int, ctypes.POINTER(DiagnosticRecord)]),
    "tervin_diagnostic_text": (c_int, [c_void_p, c_int, c_char_p, c_int]),
    "tervin_calculate": (c_int, [c_void_p, c_int]),
    "tervin_calculate_tasks": (c_int, [c_void_p, P_int, c_int]),
    "tervin_reload": (c_int, [c_void_p]),
    "tervin_interrupt": (None, [c_void_p, c_int]),
    "tervin_find": (c_int, [c_void_p, c_char_p, P_int]),
    "tervin_get": (c_int, [c_void_p, c_int, P_double, P_int16]),
    "tervin_set": (c_int, [c_void_p, c_int, c_double, c_int16]),
    "tervin_set_value": (c_int, [c_void_p, c_int, c_double]),
    "tervin_set_quality": (c_int, [c_void_p, c_int, c_int16]),
    "tervin_tag": (c_int, [c_void_p, c_int, c_char_p, c_int]),
    "tervin_text": (c_int, [c_void_p, c_int, c_char_p, c_int]),
    "tervin_point_count": (c_int, [c_void_p]),
    "tervin_written_points": (c_int, [c_void_p, P_int, c_int, P_int]),
    "tervin_input_points": (c_int, [c_void_p, P_int, c_int, P_int, c_int, P_int]),
    "tervin_read_rows": (
        c_int,
        [c_void_p, ctypes.c_int64, ctypes.c_char, ctypes.c_char, c_int, P_int, ctypes.c_int64, c_void_p, c_int,
         c_void_p, c_void_p, ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_longlong), P_int, c_char_p,
         c_int],
    ),
    "tervin_format_rows": (
        c_int,
        [ctypes.c_int64, c_void_p, c_int, c_int, c_void_p, c_void_p, c_char_p, ctypes.c_int64,
         ctypes.POINTER(ctypes.c_int64)],
    ),
    "tervin_snapshot_save": (c_int, [c_void_p, c_char_p]),
    "tervin_snapshot_load": (c_int, [c_void_p, c_char_p]),
    "tervin_set_console": (c_int, [c_void_p, c_int]),
    "tervin_close_listing": (c_int, [c_void_p]),
    "tervin_batch": (
        c_int,
        [c_void_p, c_int, P_int, c_int, P_double, P_int16, c_int, P_int, c_int, P_int, c_int,
         P_double, P_int16, P_int],
    ),
    "tervin_runtime_count": (c_int, [c_void_p]),
    "tervin_runtime_dropped": (ctypes.c_int64, [c_void_p]),
    "tervin_runtime_get": (c_int, [c_void_p, c_int, ctypes.POINTER(RuntimeRecord)]),
    "tervin_runtime_text": (c_int, [c_void_p, c_int, c_char_p, c_int]),
    "tervin_runtime_clear": (c_int, [c_void_p]),
    "tervin_runtime_reset": (c_int, [c_void_p]),
    "tervin_runtime_summary_count": (c_int, [c_void_p]),
    "tervin_runtime_summary_get": (c_int, [c_void_p, c_int, ctypes.POINTER(RuntimeSummaryRecord)]),
    "tervin_scan_count": (ctypes.c_int64, [c_void_p]),
    "tervin_set_range_messages": (c_int, [c_void_p, c_int]),
    "tervin_instruments_load": (c_int, [c_void_p, c_char_p]),
    "tervin_instrument_count": (c_int, [c_void_p]),
    "tervin_instrument_get": (c_int, [c_void_p, c_int, P_instrument]),
    "tervin_instrument_set": (c_int, [c_void_p, P_instrument]),
    "tervin_instruments_clear": (c_int, [c_void_p]),
    "tervin_sensitivity": (
        c_int, [c_void_p, P_int, c_int, P_int, c_int, P_int, c_int, P_double, P_sensitivity]),
    "tervin_uncertainty": (
        c_int, [c_void_p, P_int, c_int, P_int, c_int, P_uncertainty, P_double, P_sensitivity]),
    "tervin_crossing_text": (c_int, [c_void_p, P_sensitivity, c_char_p, c_int]),
    "tervin_last_error": (c_char_p, [c_void_p]),
    "tervin_status_text": (c_char_p, [c_int]),
    "tervin_version": (c_char_p, []),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def candidates() -> List[str]:
    """The paths tried for the library, in order (existing or not)."""
    paths: List[str] = []
    env = os.environ.get("TERVIN_LIBRARY")
    if env:
        paths.append(env)
    paths.append(str(_HERE / _LIBRARY_NAME))
    try:
        from . import _installed  # written by cmake --install

        paths.append(str((_HERE / _installed.LIBRARY).resolve()))
    except ImportError:
        pass
    paths.append(str(_HERE.parent.parent / "build" / _LIBRARY_NAME))
    found = ctypes.util.find_library("tervin")
    if found:
        paths.append(found)
    return paths


def _bind(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def library() -> ctypes.CDLL:
    """The loaded library, loading it on first use.

    Raises OSError naming every path tried when none holds a usable library.
    """
    global _library, _library_path
    with _lock:
        if _library is not None:
            return _library
        tried = []
        # An explicit choice that fails is reported, never silently replaced.
        env = os.environ.get("TERVIN_LIBRARY")
        for path in [env] if env else candidates():
            # A bare name from find_library is resolved by the loader itself.
            if os.sep in path and not os.path.exists(path):
                tried.append(f"{path} (not found)")
                continue
            try:
                lib = ctypes.CDLL(path)
                _bind(lib)
            except (OSError, AttributeError) as exc:
                tried.append(f"{path} ({exc})")
                continue
            _library, _library_path = lib, path
            return lib
        raise OSError("tervin: no usable libtervin.so; tried:\n  " + "\n  ".join(tried)
                      + "\nset TERVIN_LIBRARY to the library's path")


def library_path() -> str:
    """Path of the loaded library (loading it if needed)."""
    library()
    assert _library_path is not None
    return _library_path
