"""The Python examples of the README run as written."""
import re
import shutil
import subprocess
import sys

from conftest import EXAMPLE, SOURCE_DIR, make_history


def python_blocks():
    text = (SOURCE_DIR / "README.md").read_text()
    section = text[text.index("\n## Python\n"):]
    section = section[: section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_complete_example_runs(tmp_path):
    example = next(b for b in python_blocks() if "replay_frame" in b)
    plant = tmp_path / "examples" / "plant"
    shutil.copytree(EXAMPLE, plant, ignore=shutil.ignore_patterns("*.lis", "*.trc"))
    if not (plant / "history.csv").exists():
        values, qualities = make_history(1440)
        values.join(qualities.add_suffix(".quality")).to_csv(plant / "history.csv")
    script = tmp_path / "example.py"
    script.write_text(example)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                         env={**__import__("os").environ, "PYTHONPATH": str(SOURCE_DIR / "python")})
    assert run.returncode == 0, run.stderr
    assert "GENCOR" in run.stdout
    assert (tmp_path / "trend.png").stat().st_size > 10_000


def test_the_fleet_example_names_a_scheduler_and_compiles():
    fleet_example = next(b for b in python_blocks() if "fleet" in b)
    assert 'Client("tcp://scheduler:8786")' in fleet_example
    compile(fleet_example, "README fleet example", "exec")


def test_the_uncertainty_example_draws_the_chart(tmp_path):
    text = (SOURCE_DIR / "README.md").read_text()
    section = text[text.index("\n## How certain is this number?\n"):]
    section = section[: section.index("\n## ", 1)]
    (example,) = re.findall(r"```python\n(.*?)```", section, re.S)
    shutil.copytree(EXAMPLE, tmp_path / "examples" / "plant", ignore=shutil.ignore_patterns("*.lis", "*.trc"))
    script = tmp_path / "example.py"
    script.write_text(example)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                         env={**__import__("os").environ, "PYTHONPATH": str(SOURCE_DIR / "python")})
    assert run.returncode == 0, run.stderr
    assert "HRGROSS" in run.stdout and "expanded_percent" in run.stdout
    assert (tmp_path / "contributions.png").stat().st_size > 10_000
