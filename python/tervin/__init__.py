"""tervin from Python: plant instances, replays of history as data frames, trends, fleets.

A thin layer over the instance API of ``libtervin.so`` through ctypes; every
number comes from the library itself.

    import tervin

    with tervin.Plant("examples/plant") as plant:
        plant.compile()                 # tervin.CompileError on errors
        plant["MSPRES"] = 100.0
        plant.calculate()
        print(plant["HMS"])

Modules: :mod:`tervin.plant` (the instance), :mod:`tervin.history` (replay
CSV files), :mod:`tervin.plot` (trends, matplotlib), :mod:`tervin.fleet`
(replays on a Dask cluster). The last two are imported on use.
"""
from __future__ import annotations

from ._native import library_path
from .history import HistoryError, read_history, read_results, write_results
from .plant import (ALL_TASKS, GAP_QUALITY, MAX_POINTS, QUALITY_SUFFIX, CompileError, Diagnostic,
                    Plant, Point, PointStore, RuntimeDiagnostic, RuntimeSummary, Status, StatusError,
                    default_tag)

__all__ = [
    "ALL_TASKS", "GAP_QUALITY", "MAX_POINTS", "QUALITY_SUFFIX", "CompileError", "Diagnostic", "HistoryError",
    "Plant", "Point", "PointStore", "RuntimeDiagnostic", "RuntimeSummary", "Status", "StatusError",
    "default_tag", "library_path",
    "read_history", "read_results", "version", "write_results",
]


def version() -> str:
    """Version of the library loaded (TERVIN_VERSION_STRING)."""
    from ._native import library

    return library().tervin_version().decode()
