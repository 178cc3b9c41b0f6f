"""Replays of many (plant, period) pairs as tasks of a Dask distributed cluster.

Each :class:`Period` becomes one task: on its worker it opens its own plant
instance, compiles the plant, replays the period's history and returns the
result frames (or writes them to a CSV on the worker's file system and
returns its path).

Chained periods (the default). A plant carries state from one scan to the
next: a held gap keeps the last value, a counter such as ``CALCCNT =
CALCCNT + 1`` accumulates, and besides its points a plant keeps its task
symbols and the executor's registers, through which a result's quality word
can depend on the scan before. None of that but the points can be handed
from one instance to another, so the periods of one plant run on one plant
instance: the first period's task opens and compiles it on a worker, each
later period's task runs on that same worker (it depends on the one before
and is placed there) and replays on the same instance, and the last one
closes it. The results are those of one replay of the whole history on one
machine, bit for bit. Different plants run in parallel on different
workers. If a worker is lost in the middle of a chain, the later periods of
that plant fail with a clear error instead of silently starting over;
submit the plant's periods again.

Stateless plants. A plant whose results depend only on each row's inputs
(no counters, no held gaps across a period boundary, no quality carried
from scan to scan) may be declared stateless: its periods then run in
parallel, each task opening its own instance, compiled from the initial
values, on a private copy of the plant directory (compiling writes the
plant's listing into it).

The plant directory and a history named by path must be reachable by the
workers at that path (a shared file system), or pass the history as a
DataFrame or as a callable that loads it on the worker (from a historian,
say).
"""
from __future__ import annotations

import os
import shutil
import tempfile
import threading
import uuid
from dataclasses import dataclass, field
from typing import (Any, Callable, Collection, Dict, Hashable, Iterable, List, Optional, Sequence,
                    Tuple, Union)

import pandas as pd

from .history import read_history, write_results
from .plant import Plant, Tasks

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


# Plant instances of chains in progress on this worker process, by chain key.
_chains: Dict[str, Plant] = {}
_chains_lock = threading.Lock()


def _replay(plant: Plant, period: Period, options: Options) -> Result:
    values, qualities = plant.replay_frame(_load(period.history), tasks=options.tasks,
                                           show=options.show, gaps=options.gaps)
    if period.output:
        write_results(values, qualities, period.output)
        return period.output
    return values, qualities


def _named(error: BaseException, period: Period) -> BaseException:
    """The error of a period's task, its type kept, naming the plant and period
    (attributes ``plant`` and ``period``, and a note shown with its traceback)."""
    if getattr(error, "plant", None) is None:
        try:
            error.plant, error.period = period.plant, period.label
        except AttributeError:  # an exception type without attributes of its own
            return error
        if hasattr(error, "add_note"):
            error.add_note(f"in plant {period.plant!r}, period {period.label!r}")
    return error


def replay_period(period: Period, options: Options, private_copy: bool = False) -> Result:
    """The task body of an independent period: its own instance, opened, compiled, closed."""
    workdir = None
    plant_dir = period.plant
    try:
        if private_copy:
            workdir = tempfile.mkdtemp(prefix="tervin-")
            plant_dir = os.path.join(workdir, "plant")
            shutil.copytree(period.plant, plant_dir)
        with Plant(plant_dir, console=None) as plant:
            plant.compile(options.mode)
            return _replay(plant, period, options)
    except Exception as error:
        raise _named(error, period)
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


def replay_chained(period: Period, options: Options, chain: str, first: bool, last: bool,
                   after: Any = None) -> Result:
    """The task body of a period in a chain: replays on the chain's instance on this worker.

    ``after`` is the result of the chain's previous period (on this same
    worker); depending on it orders the chain.
    """
    if first:
        plant = Plant(period.plant, console=None)
        try:
            plant.compile(options.mode)
        except BaseException as error:
            plant.close()
            raise _named(error, period)
        with _chains_lock:
            _chains[chain] = plant
    else:
        with _chains_lock:
            found = _chains.get(chain)
        if found is None:
            raise RuntimeError(f"plant {period.plant!r}, period {period.label!r}: the instance of the "
                               "earlier periods is not on this worker (was a worker lost?); "
                               "submit this plant's periods again")
        plant = found
    try:
        return _replay(plant, period, options)
    except BaseException as error:
        last = True
        raise _named(error, period)
    finally:
        if last:
            with _chains_lock:
                _chains.pop(chain, None)
            plant.close()


def _drop_chains(prefix: str) -> int:
    """Closes the instances of abandoned chains whose key starts with prefix (run on every worker)."""
    with _chains_lock:
        keys = [k for k in _chains if k.startswith(prefix)]
        plants = [_chains.pop(k) for k in keys]
    for plant in plants:
        plant.close()
    return len(plants)


def _is_stateless(plant: str, stateless: Union[bool, Collection[str]]) -> bool:
    if isinstance(stateless, bool):
        return stateless
    return plant in stateless or os.path.abspath(plant) in {os.path.abspath(p) for p in stateless}


def submit(client: Any, periods: Iterable[Period], **kwargs: Any) -> Dict[Tuple[str, Hashable], Any]:
    """Submits every period to ``client`` (a ``distributed.Client``); returns their futures.

    The result of each future is ``(values, qualities)`` or, for a period
    with an ``output``, its path. Keys are ``(plant, label)``. Periods of a
    plant are chained in the order given, on one worker (plants are spread
    over the workers in turn), unless the plant is in ``stateless`` (a
    collection of plant directories, or True for all). ``tasks``, ``show``
    and ``gaps`` are those of :meth:`Plant.replay_frame`, ``mode`` that of
    :meth:`Plant.compile`.
    """
    return _submit(client, periods, f"tervin-{uuid.uuid4().hex[:12]}", **kwargs)


def _submit(client: Any, periods: Iterable[Period], token: str, *,
            stateless: Union[bool, Collection[str]] = False, tasks: Tasks = None,
            show: Optional[Sequence[str]] = None, gaps: str = "hold",
            mode: str = "check") -> Dict[Tuple[str, Hashable], Any]:
    options = Options(tasks=tasks if tasks is None or isinstance(tasks, int) else tuple(tasks),
                      show=None if show is None else tuple(show), gaps=gaps, mode=mode)
    periods = list(periods)
    seen = set()
    by_plant: Dict[str, List[Period]] = {}
    for period in periods:
        key = (period.plant, period.label)
        if key in seen:
            raise ValueError(f"period {period.label!r} of plant {period.plant!r} is given twice")
        seen.add(key)
        by_plant.setdefault(period.plant, []).append(period)
    workers = sorted(client.scheduler_info()["workers"])
    futures: Dict[Tuple[str, Hashable], Any] = {}
    for n, (plant, chain_periods) in enumerate(by_plant.items()):
        name = f"{token}-{n}-{os.path.basename(os.path.normpath(plant))}"
        if _is_stateless(plant, stateless) or len(chain_periods) == 1:
            copy = len(chain_periods) > 1
            for i, period in enumerate(chain_periods):
                futures[(plant, period.label)] = client.submit(
                    replay_period, period, options, copy, key=f"{name}-{i}", pure=False)
            continue
        where = [workers[n % len(workers)]] if workers else None
        previous = None
        for i, period in enumerate(chain_periods):
            previous = client.submit(
                replay_chained, period, options, name, i == 0, i == len(chain_periods) - 1, previous,
                key=f"{name}-{i}", workers=where, allow_other_workers=True, pure=False)
            futures[(plant, period.label)] = previous
    return futures


def run(client: Any, periods: Iterable[Period], **kwargs: Any) -> Dict[Tuple[str, Hashable], Result]:
    """As :func:`submit`, then waits for every period and returns the results by ``(plant, label)``.

    The first failure of a period is raised here (a CompileError, a
    KeyError for a column that is no tag, ...); instances of chains it
    leaves unfinished are closed on the workers.
    """
    token = f"tervin-{uuid.uuid4().hex[:12]}"
    futures = _submit(client, periods, token, **kwargs)
    keys = list(futures)
    try:
        results = client.gather([futures[k] for k in keys])
    except BaseException:
        client.cancel(list(futures.values()))
        client.run(_drop_chains, token)
        raise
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
