"""Checks an embedding host against the `tervin` command.

    host_check.py TERVIN PLANT_DIR HOST_COMMAND...

Copies the plant twice into a scratch directory, misspells a tag in task 1
of the first copy, and runs HOST_COMMAND BROKEN GOOD TAG... for every tag
that `tervin run GOOD --format csv` prints. The host must exit 0, print the
broken plant's diagnostics (naming boiler.frm) on stderr and, for every tag,
exactly the value the command printed.
"""
import csv
import io
import pathlib
import shutil
import subprocess
import sys
import tempfile

OUTPUTS = (".lis", ".trc", ".flg", ".img")


def copy_plant(source, target):
    target.mkdir()
    for f in source.iterdir():
        if f.is_file() and f.name != ".gitignore" and f.suffix not in OUTPUTS:
            shutil.copy(f, target / f.name)


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    tervin, plant, host = argv[1], pathlib.Path(argv[2]), argv[3:]
    with tempfile.TemporaryDirectory(prefix="tervin-host-") as scratch:
        broken, good = pathlib.Path(scratch) / "broken", pathlib.Path(scratch) / "good"
        copy_plant(plant, broken)
        copy_plant(plant, good)
        source = broken / "boiler.frm"
        text = source.read_text()
        assert "HPT(FWPRES, FWTEMP)" in text
        source.write_text(text.replace("HPT(FWPRES, FWTEMP)", "HPT(FWPP, FWTEMP)"))

        run = subprocess.run([tervin, "run", str(good), "--format", "csv"], capture_output=True, text=True,
                             cwd=scratch)
        if run.returncode != 0:
            print("tervin run failed:", run.stderr, file=sys.stderr)
            return 1
        expected = {row["tag"]: float(row["value"]) for row in csv.DictReader(io.StringIO(run.stdout))}
        if len(expected) < 20:
            print("tervin run printed too few points:", run.stdout, file=sys.stderr)
            return 1

        # Started elsewhere, so that nothing is found through the current directory.
        got = subprocess.run(host + [str(broken), str(good)] + sorted(expected), capture_output=True, text=True,
                             cwd=scratch)
        sys.stderr.write(got.stderr)
        if got.returncode != 0:
            print(f"host exited with {got.returncode}", file=sys.stderr)
            return 1
        if "boiler.frm" not in got.stderr:
            print("host printed no diagnostic of boiler.frm", file=sys.stderr)
            return 1
        values = {}
        for line in got.stdout.splitlines():
            if line.startswith("#"):
                continue
            tag, value, _quality = line.split()
            values[tag] = float(value)
        wrong = [f"{tag}: host {values.get(tag)!r}, tervin run {v!r}" for tag, v in expected.items()
                 if values.get(tag) != v]
        if wrong:
            print("values differ:\n  " + "\n  ".join(wrong), file=sys.stderr)
            return 1
        print(f"{len(expected)} values equal to tervin run")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
