"""Finding the library: the environment variable, the build tree, an installed copy."""
import os
import subprocess
import sys

import pytest

from conftest import BINARY_DIR, EXAMPLE, SOURCE_DIR

PROBE = """
import tervin
print(tervin.library_path())
with tervin.Plant({plant!r}, console=None) as plant:
    plant.compile("memory")
    plant.calculate()
    print(plant.get("GENCOR"))
"""


def run_probe(cwd, env, plant):
    clean = {k: v for k, v in os.environ.items() if k not in ("TERVIN_LIBRARY", "PYTHONPATH")}
    return subprocess.run([sys.executable, "-c", PROBE.format(plant=str(plant))], cwd=cwd,
                          env={**clean, **env}, capture_output=True, text=True)


def test_installed_package_finds_the_installed_library(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BINARY_DIR), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = prefix / "lib" / "python3" / "dist-packages"
    assert (site / "tervin" / "__init__.py").exists()
    if not list(prefix.rglob("libtervin.so*")):
        pytest.skip("this build installs no library")
    import shutil
    plant = tmp_path / "plant"
    shutil.copytree(EXAMPLE, plant)
    run = run_probe(tmp_path, {"PYTHONPATH": str(site)}, plant)
    assert run.returncode == 0, run.stderr
    lib, gencor = run.stdout.splitlines()
    assert os.path.realpath(lib).startswith(os.path.realpath(prefix))
    assert gencor.startswith("(81.149")


def test_source_tree_finds_the_build_tree(tmp_path):
    if BINARY_DIR != SOURCE_DIR / "build":
        pytest.skip("the build tree is not build/ of the source tree")
    import shutil
    plant = tmp_path / "plant"
    shutil.copytree(EXAMPLE, plant)
    run = run_probe(tmp_path, {"PYTHONPATH": str(SOURCE_DIR / "python")}, plant)
    assert run.returncode == 0, run.stderr
    assert os.path.realpath(run.stdout.splitlines()[0]) == os.path.realpath(BINARY_DIR / "libtervin.so")


def test_a_wrong_library_path_is_named_and_not_replaced(tmp_path):
    missing = tmp_path / "nowhere" / "libtervin.so"
    run = run_probe(tmp_path, {"PYTHONPATH": str(SOURCE_DIR / "python"), "TERVIN_LIBRARY": str(missing)},
                    EXAMPLE)
    assert run.returncode != 0
    assert str(missing) in run.stderr and "TERVIN_LIBRARY" in run.stderr
