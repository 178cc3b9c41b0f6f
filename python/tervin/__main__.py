"""``python3 -m tervin``: command-line helpers of the package.

    python3 -m tervin plot results.csv --tags GENCOR,NETMW -o trend.png

draws a trend of a replay's output CSV (see :func:`tervin.plot.trend`).
"""
from __future__ import annotations

import argparse
import sys
from typing import Dict, List, Optional


# Panels drawn when no --tags are given.
MAX_PANELS = 6


def _units(spec: Optional[str]) -> Dict[str, str]:
    out: Dict[str, str] = {}
    for item in (spec or "").split(","):
        if not item.strip():
            continue
        tag, sep, unit = item.partition("=")
        if not sep or not tag.strip():
            raise argparse.ArgumentTypeError(f"--units takes TAG=UNIT pairs, not {item!r}")
        out[tag.strip()] = unit.strip()
    return out


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m tervin", description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    plot = sub.add_parser("plot", help="trend plot of a replay's output CSV")
    plot.add_argument("results", help="output CSV of tervin replay (or of write_results)")
    plot.add_argument("--tags", help="comma-separated tags to plot (default: the value columns of the "
                      f"first {MAX_PANELS} panels, one panel per unit, 3 points each)")
    plot.add_argument("-o", "--output", required=True, help="image to write, .png or .svg")
    plot.add_argument("--plant", help="plant directory: units are taken from its point texts")
    plot.add_argument("--units", help="TAG=UNIT pairs, comma-separated (override the texts)")
    plot.add_argument("--title", help="title of the figure")
    plot.add_argument("--size", help="WIDTHxHEIGHT in inches (default 10x6, taller for many panels)")
    plot.add_argument("--dpi", type=int, default=100, help="pixels per inch (default 100)")
    args = parser.parse_args(argv)

    from . import plot as plotting
    from .history import read_results
    from .plant import Plant

    try:
        units = _units(args.units)
        width, _, height = (args.size or "10x6").partition("x")
        size = (float(width), float(height))
        values, qualities = read_results(args.results)
        tags = [t.strip() for t in args.tags.split(",") if t.strip()] if args.tags else None
        texts: Dict[str, str] = {}
        if args.plant:
            with Plant(args.plant, console=None) as plant:
                plant.compile("setup")
                for t in tags or list(values.columns):
                    if t in plant:
                        texts[t] = plant.text(t)
        if tags is None:
            # Every column would give panels too small to read: the first few.
            every = [str(c) for c in values.columns]
            unit_map = {t: units.get(t) or (plotting.unit_of(texts[t]) if t in texts else None) for t in every}
            all_panels = plotting.panels(every, unit_map)
            tags = plotting.choose_tags(every, unit_map, MAX_PANELS)
            drawn = min(len(all_panels), MAX_PANELS)
            if len(tags) < len(every):
                print(f"python3 -m tervin plot: {len(tags)} of {len(every)} points in {drawn} of "
                      f"{len(all_panels)} panels drawn ({', '.join(tags)}); choose others with "
                      "--tags TAG,TAG,...", file=sys.stderr)
            if args.size is None:
                size = (10.0, max(6.0, 1.75 * drawn))
        plotting.trend(values, tags, qualities, units=units, texts=texts, path=args.output,
                       title=args.title, size=size, dpi=args.dpi)
    except (OSError, ValueError, KeyError, argparse.ArgumentTypeError) as exc:
        msg = exc.args[0] if isinstance(exc, KeyError) and exc.args else exc
        print(f"python3 -m tervin plot: {msg}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
