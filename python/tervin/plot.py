"""Trend plots of replayed history (one time axis, a panel per unit of measure)
and bar charts of the instruments' contributions to the uncertainty of results.

The figure is drawn on matplotlib's Agg canvas without pyplot, so that
plotting neither needs a display nor changes the backend of a notebook or
script that imports the package. Points of the same unit share a panel (and
so a scale); periods in which any of a panel's points has a non-zero quality
word are shaded; the legends, right of the panels, carry each tag's point
text and unit; a time axis reads the date and the time at every zoom.
"""
from __future__ import annotations

import os
import textwrap
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

# Units of measure recognised at the end of a point text, longest first among
# those sharing an ending ("kgf/cm2 g" before "kgf/cm2").
UNITS: Tuple[str, ...] = (
    "kgf/cm2 g", "kgf/cm2 a", "kgf/cm2", "MPa g", "MPa a", "MPa", "bar g", "bar a", "bar", "mbar",
    "mm H2O", "deg C", "deg F", "% dry", "% wet", "%", "kcal/kWh", "kJ/kWh", "kcal/kg", "kJ/kg",
    "Gcal/h", "GJ/h", "t/h", "kg/s", "kg/h", "MW", "kW", "MVAr", "MVA", "Hz", "rpm", "ppm",
)

BAD_QUALITY_COLOR = "#d62728"


def unit_of(text: str) -> Optional[str]:
    """The unit of measure at the end of a point text, or None.

    ``"Main steam pressure at turbine inlet kgf/cm2 g"`` gives ``"kgf/cm2 g"``,
    ``"Grid frequency Hz"`` gives ``"Hz"``; a last word holding a ``/`` (as
    ``m3/h``) counts as a unit too.
    """
    t = " ".join(text.split())
    for unit in UNITS:
        if t == unit or t.endswith(" " + unit):
            return unit
    last = t.rsplit(" ", 1)[-1] if t else ""
    return last if "/" in last else None


def _time_axis(index: pd.Index) -> Union[pd.Index, np.ndarray]:
    if isinstance(index, pd.DatetimeIndex) or np.issubdtype(index.dtype, np.number):
        return index
    try:
        return pd.DatetimeIndex(pd.to_datetime(index))
    except (ValueError, TypeError):
        return np.arange(len(index))


def _bad_runs_mask(qualities: Optional[pd.DataFrame], tags: Sequence[str], rows: int) -> np.ndarray:
    if qualities is None:
        return np.zeros(rows, dtype=bool)
    present = [t for t in tags if t in qualities.columns]
    if not present:
        return np.zeros(rows, dtype=bool)
    return (qualities[present].to_numpy() != 0).any(axis=1)


def panels(tags: Sequence[str], units: Mapping[str, Optional[str]]) -> List[Tuple[str, List[str]]]:
    """Groups tags by unit, in the order units first appear; a tag without a unit is alone."""
    groups: Dict[str, List[str]] = {}
    order: List[str] = []
    for tag in tags:
        unit = units.get(tag)
        key = unit if unit else f"\0{tag}"
        if key not in groups:
            groups[key] = []
            order.append(key)
        groups[key].append(tag)
    return [(k if not k.startswith("\0") else "", groups[k]) for k in order]


def bad_spans(x: np.ndarray, bad: np.ndarray) -> List[Tuple[float, float]]:
    """The spans to shade for the rows marked bad, on the numeric axis x: each
    run of bad rows reaches half way to the rows around it (so that one bad
    row is a band as wide as a row, not a line of no width)."""
    x = np.asarray(x, dtype=float)
    spans: List[Tuple[float, float]] = []
    if not len(x) or not bad.any():
        return spans
    step = np.diff(x)
    typical = float(np.median(step)) if len(step) else 1.0
    edges = np.concatenate([[x[0] - typical / 2], (x[:-1] + x[1:]) / 2, [x[-1] + typical / 2]])
    padded = np.concatenate([[False], bad, [False]])
    starts = np.flatnonzero(padded[1:] & ~padded[:-1])
    ends = np.flatnonzero(~padded[1:] & padded[:-1])
    return [(float(edges[a]), float(edges[b])) for a, b in zip(starts, ends)]


def choose_tags(tags: Sequence[str], units: Mapping[str, Optional[str]], panels_at_most: int = 6,
                per_panel: int = 3) -> List[str]:
    """The first ``per_panel`` tags of each of the first ``panels_at_most``
    panels (tags grouped by unit, in order): a trend that stays readable."""
    chosen: List[str] = []
    for _, group in panels(tags, units)[:panels_at_most]:
        chosen.extend(group[:per_panel])
    return [t for t in tags if t in set(chosen)]


def legend_label(tag: str, text: Optional[str], unit: Optional[str], width: int = 34) -> str:
    """A legend entry: the tag, its point text and the unit (unless the text
    already ends in it), wrapped to lines of about width characters."""
    words = " ".join((text or "").split())
    label = f"{tag}: {words}" if words else tag
    if unit and not (words == unit or words.endswith(" " + unit)):
        label += f" [{unit}]"
    return textwrap.fill(label, width, subsequent_indent="  ")


def _zone_name(index: pd.Index) -> Optional[str]:
    tz = getattr(index, "tz", None)
    if tz is None:
        return None
    name = str(tz)
    if name.startswith("pytz.FixedOffset(") or "FixedOffset" in name:
        minutes = int(index[0].utcoffset().total_seconds() // 60) if len(index) else 0
        name = "UTC" + ("+" if minutes >= 0 else "-") + f"{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"
    return name


def _date_time_formatter(tz) -> Any:
    """Tick labels that read the date and the time at every zoom: the time on
    every tick (with seconds when a tick has them), the date on the first tick
    and wherever the day changes."""
    import matplotlib.dates as mdates
    from matplotlib.ticker import Formatter

    class DateTime(Formatter):
        def __call__(self, value: float, pos: Any = None) -> str:
            return self.format_ticks([value])[0]

        def format_ticks(self, values: Sequence[float]) -> List[str]:
            stamps = [mdates.num2date(v, tz=tz) for v in values]
            seconds = any(t.second or t.microsecond for t in stamps)
            clock = "%H:%M:%S" if seconds else "%H:%M"
            labels, day = [], None
            for t in stamps:
                text = t.strftime(clock)
                if t.date() != day:
                    text += t.strftime("\n%Y-%m-%d")
                    day = t.date()
                labels.append(text)
            return labels

    return DateTime()


def trend(frame: pd.DataFrame, tags: Optional[Iterable[str]] = None,
          quality: Optional[pd.DataFrame] = None, *, units: Optional[Mapping[str, str]] = None,
          texts: Optional[Mapping[str, str]] = None, path: Union[str, os.PathLike, None] = None,
          title: Optional[str] = None, size: Tuple[float, float] = (10.0, 6.0),
          dpi: int = 100) -> Figure:
    """Draws a trend of ``tags`` (default: every column of ``frame``) over its time index.

    ``quality`` is the quality frame of a replay (same index, columns by
    tag): rows where a panel's point is not good (word not 0) are shaded,
    a single row as a band one row wide. The unit of each tag comes from
    ``units`` (tag -> unit), else from the end of its point text in
    ``texts`` (tag -> text, e.g. from ``{p.tag: p.text for p in
    plant.points()}``); tags of one unit share a panel. Each legend, right of
    its panel and outside the data, names the tags with their point texts
    and units; a time axis shows the date and the time at every zoom, and the
    zone in its label when the index has one. With ``path`` the figure is
    saved, as PNG or SVG by the file's suffix, at ``size`` inches and ``dpi``
    (10 x 6 at 100 dpi: 1000 x 600 pixels). Returns the matplotlib Figure.
    """
    import matplotlib.dates as mdates

    chosen = list(frame.columns if tags is None else tags)
    missing = [t for t in chosen if t not in frame.columns]
    if missing:
        raise KeyError(f"no column for {', '.join(missing)} in the frame")
    if not chosen:
        raise ValueError("no tags to plot")
    unit_map: Dict[str, Optional[str]] = {}
    for t in chosen:
        if units and t in units:
            unit_map[t] = units[t]
        elif texts and t in texts:
            unit_map[t] = unit_of(texts[t])
        else:
            unit_map[t] = None
    groups = panels(chosen, unit_map)

    fig = Figure(figsize=size, dpi=dpi, layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(len(groups), 1, sharex=True, squeeze=False)[:, 0]
    x = _time_axis(frame.index)
    dated = isinstance(x, pd.DatetimeIndex)
    tz = getattr(x, "tz", None)
    # Numbers on the axis: matplotlib's day numbers for timestamps.
    xnum = mdates.date2num(x.to_pydatetime()) if dated else np.asarray(x, dtype=float)
    for ax, (unit, group) in zip(axes, groups):
        for tag in group:
            ax.plot(xnum, frame[tag].to_numpy(), linewidth=1.0,
                    label=legend_label(tag, texts.get(tag) if texts else None, unit_map.get(tag)))
        bad = _bad_runs_mask(quality, group, len(frame))
        for k, (a, b) in enumerate(bad_spans(xnum, bad)):
            ax.axvspan(a, b, color=BAD_QUALITY_COLOR, alpha=0.15, linewidth=0,
                       label="not good (quality word not 0)" if k == 0 else None)
        ax.set_ylabel(unit or group[0])
        ax.grid(True, linewidth=0.3, alpha=0.6)
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, fontsize="small",
                  frameon=False)
    if len(xnum):
        axes[-1].set_xlim(xnum[0], xnum[-1])
    label = frame.index.name or "time"
    if dated:
        axes[-1].xaxis.set_major_locator(mdates.AutoDateLocator(tz=tz, minticks=3, maxticks=7))
        axes[-1].xaxis.set_major_formatter(_date_time_formatter(tz))
        zone = _zone_name(x)
        if zone:
            label += f" ({zone})"
    axes[-1].set_xlabel(label)
    if title:
        fig.suptitle(title)
    if path is not None:
        p = os.fspath(path)
        suffix = os.path.splitext(p)[1].lower()
        if suffix not in (".png", ".svg"):
            raise ValueError(f"{p}: a trend is saved as .png or .svg")
        fig.savefig(p, format=suffix[1:], dpi=dpi)
    return fig


def contributions(frame: pd.DataFrame, outputs: Optional[Iterable[str]] = None, *,
                  summary: Optional[pd.DataFrame] = None, path: Union[str, os.PathLike, None] = None, title: Optional[str] = None,
                  smallest: float = 0.5, size: Tuple[float, float] = (10.0, 5.0),
                  dpi: int = 100) -> Figure:
    """Draws each instrument's share of the uncertainty of results, as bars.

    ``frame`` is ``plant.uncertainty(outputs, by_input=True)``: one panel per
    output (default: every output of the frame), one horizontal bar per
    instrument with its percentage of the output's combined variance, the
    largest on top, so that the transmitter to calibrate first stands out.
    Instruments below ``smallest`` percent are summed into one bar "others"
    (left out when they add up to less than 0.05 %). With ``summary``
    (``plant.uncertainty(outputs)``) each panel's title gives the output's
    value and expanded uncertainty. A bar whose step crossed a branch of the formulas (the frame's
    ``crossing`` column) is hatched.
    With ``path`` the figure is saved as PNG or SVG. Returns the Figure.
    """
    needed = {"output", "input", "contribution"}
    if not needed <= set(frame.columns):
        raise KeyError("the frame needs the columns output, input and contribution "
                       "(plant.uncertainty(..., by_input=True))")
    chosen = list(dict.fromkeys(frame["output"]) if outputs is None else outputs)
    if not chosen:
        raise ValueError("no outputs to plot")
    missing = [o for o in chosen if o not in set(frame["output"])]
    if missing:
        raise KeyError(f"no rows for {', '.join(missing)} in the frame")
    fig = Figure(figsize=size, dpi=dpi)
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, len(chosen), squeeze=False)[0]
    for ax, output in zip(axes, chosen):
        rows = frame[frame["output"] == output].sort_values("contribution", ascending=False)
        big = rows[rows["contribution"] >= smallest]
        rest = rows[rows["contribution"] < smallest]["contribution"].sum()
        labels = list(big["input"])
        values = list(big["contribution"])
        crossed = [bool(c) for c in big.get("crossing", pd.Series([""] * len(big)))]
        if rest >= 0.05:
            labels.append("others")
            values.append(rest)
            crossed.append(False)
        y = np.arange(len(labels))[::-1]
        bars = ax.barh(y, values, color="#1f77b4", height=0.7)
        for bar, c in zip(bars, crossed):
            if c:
                bar.set_hatch("//")
                bar.set_edgecolor(BAD_QUALITY_COLOR)
        for yi, v in zip(y, values):
            ax.text(v + 1.0, yi, f"{v:.1f} %", va="center", fontsize="small")
        ax.set_yticks(y)
        ax.set_yticklabels(labels)
        ax.set_xlim(0, 115)
        ax.set_xlabel("share of the combined variance (%)")
        if summary is not None and output in summary.index:
            r = summary.loc[output]
            ax.set_title(f"{output} = {r['value']:.5g} \u00b1 {r['expanded']:.2g}\n"
                         f"({r['expanded_percent']:.2g} %, k = 2)", fontsize="medium")
        else:
            ax.set_title(output)
        ax.grid(True, axis="x", linewidth=0.3, alpha=0.6)
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    if path is not None:
        p = os.fspath(path)
        suffix = os.path.splitext(p)[1].lower()
        if suffix not in (".png", ".svg"):
            raise ValueError(f"{p}: a chart is saved as .png or .svg")
        fig.savefig(p, format=suffix[1:], dpi=dpi)
    return fig
