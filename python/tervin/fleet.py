"""Replays of many (plant, period) pairs as tasks of a Dask distributed cluster.

Each :class:`Period` becomes one task: on its worker it opens its own plant
instance, compiles the plant, replays the period's history and returns the
result frames (or writes them to a CSV on the worker's file system and
returns its path).

Chained periods (the default). A plant carries values from one scan to the
next: a held gap keeps the last value, a counter such as ``CALCCNT =
CALCCNT + 1`` accumulates, a formula reads what an earlier scan wrote. So
the periods of one plant run one after the other, in the order given, each
task depending on the one before: the earlier task hands on the values and
quality words of all 5000 points at the end of its period, and the next
task puts them into its freshly compiled instance before its first row.
The results are then those of one replay of the whole history on one
machine. What is carried is the point store: a value a formula keeps in a
task symbol from one scan to the next (a symbol read before it is written
within the task) is not; keep such values in points, as the example plant
does with ``CALCCNT``. Different plants run in parallel.

Stateless plants. A plant whose results depend only on each row's inputs
(no counters, no held gaps across a period boundary) may be declared
stateless: its periods then run in parallel, each starting from the
compiled initial values. Each such task works on a private copy of the
plant directory, because compiling writes the plant's listing into it.

The plant directory and a history named by path must be reachable by the
workers at that path (a shared file system), or pass the history as a
DataFrame or as a callable that loads it on the worker (from a historian,
say).
"""
from __future__ import annotations

import operator
import os
import shutil
import tempfile
import uuid
from dataclasses import dataclass, field
from typing import (Any, Callable, Collection, Dict, Hashable, Iterable, List, Optional, Sequence,
                    Tuple, Union)

import pandas as pd

from .history import read_history, write_results
from .plant import Plant, PointStore, Tasks

History = Union[pd.DataFrame, str, os.PathLike, Callable[[], pd.DataFrame]]
Result = Union[Tuple[pd.DataFrame, pd.DataFrame], str]


@dataclass(frozen=True)
class Period:
    """One period of one plant's history.

    ``plant``: the plant directory as the workers see it. ``label`` names the
    period (``"2026-01"``). ``history``: a DataFrame (as for
    :meth:`Plant.replay_frame`), the path of a replay CSV (read on the
    worker) or a callable returning the frame (called on the worker).
    ``output``: when given, the worker writes the results there as a replay
    CSV and the period's result is that path instead of the frames.
    """

    plant: str
    label: Hashable
    history: History = field(compare=False)
    output: Optional[str] = None


@dataclass(frozen=True)
class Options:
    """How every period is replayed (see :meth:`Plant.replay_frame`)."""

    tasks: Tasks = None
    show: Optional[Tuple[str, ...]] = None
    gaps: str = "hold"
    mode: str = "check"


def _load(history: History) -> pd.DataFrame:
    if isinstance(history, pd.DataFrame):
        return history
    if isinstance(history, (str, os.PathLike)):
        return read_history(history)
    return history()


def replay_period(period: Period, carried: Optional[PointStore], options: Options,
                  private_copy: bool = False) -> Tuple[Result, PointStore]:
    """The task body: replays one period; returns its result and the point store at its end."""
    workdir = None
    plant_dir = period.plant
    try:
        if private_copy:
            workdir = tempfile.mkdtemp(prefix="tervin-")
            plant_dir = os.path.join(workdir, "plant")
            shutil.copytree(period.plant, plant_dir)
        with Plant(plant_dir, console=None) as plant:
            plant.compile(options.mode)
            if carried is not None:
                plant.restore_points(carried)
            values, qualities = plant.replay_frame(_load(period.history), tasks=options.tasks,
                                                   show=options.show, gaps=options.gaps)
            store = plant.point_store()
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    if period.output:
        write_results(values, qualities, period.output)
        return period.output, store
    return (values, qualities), store


def _is_stateless(plant: str, stateless: Union[bool, Collection[str]]) -> bool:
    if isinstance(stateless, bool):
        return stateless
    return plant in stateless or os.path.abspath(plant) in {os.path.abspath(p) for p in stateless}


def submit(client: Any, periods: Iterable[Period], *, stateless: Union[bool, Collection[str]] = False,
           tasks: Tasks = None, show: Optional[Sequence[str]] = None, gaps: str = "hold",
           mode: str = "check") -> Dict[Tuple[str, Hashable], Any]:
    """Submits every period to ``client`` (a ``distributed.Client``); returns their futures.

    The result of each future is ``(values, qualities)`` or, for a period
    with an ``output``, its path. Keys are ``(plant, label)``. Periods of a
    plant are chained in the order given unless the plant is in
    ``stateless`` (a collection of plant directories, or True for all).
    """
    options = Options(tasks=tasks if tasks is None or isinstance(tasks, int) else tuple(tasks),
                      show=None if show is None else tuple(show), gaps=gaps, mode=mode)
    token = uuid.uuid4().hex[:8]
    futures: Dict[Tuple[str, Hashable], Any] = {}
    carried: Dict[str, Any] = {}
    for i, period in enumerate(periods):
        key = (period.plant, period.label)
        if key in futures:
            raise ValueError(f"period {period.label!r} of plant {period.plant!r} is given twice")
        name = f"{os.path.basename(os.path.normpath(period.plant))}-{period.label}-{token}-{i}"
        if _is_stateless(period.plant, stateless):
            both = client.submit(replay_period, period, None, options, True, key=f"tervin-replay-{name}")
        else:
            both = client.submit(replay_period, period, carried.get(period.plant), options, False,
                                 key=f"tervin-replay-{name}")
            # Only the small point store travels to the next period's worker.
            carried[period.plant] = client.submit(operator.getitem, both, 1, key=f"tervin-carry-{name}")
        futures[key] = client.submit(operator.getitem, both, 0, key=f"tervin-result-{name}")
    return futures


def run(client: Any, periods: Iterable[Period], **kwargs: Any) -> Dict[Tuple[str, Hashable], Result]:
    """As :func:`submit`, then waits for every period and returns the results by ``(plant, label)``.

    The first failure of a period is raised here (a CompileError, a
    KeyError for a column that is no tag, ...).
    """
    futures = submit(client, periods, **kwargs)
    keys = list(futures)
    results = client.gather([futures[k] for k in keys])
    return dict(zip(keys, results))


def combine(results: Dict[Tuple[str, Hashable], Result], plant: str,
            labels: Optional[Sequence[Hashable]] = None) -> Tuple[pd.DataFrame, pd.DataFrame]:
    """Concatenates the frame results of one plant's periods (in ``labels`` order, else as given)."""
    chosen: List[Hashable] = list(labels) if labels is not None else [
        lab for (p, lab) in results if p == plant]
    parts = [results[(plant, lab)] for lab in chosen]
    if any(isinstance(p, str) for p in parts):
        raise TypeError("periods written to files are not combined here: read them with read_results")
    return (pd.concat([p[0] for p in parts]), pd.concat([p[1] for p in parts]))  # type: ignore[index]
