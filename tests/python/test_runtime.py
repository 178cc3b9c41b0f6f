"""Run-time diagnostics in the Python package: the plant's records with their
place, and replay_frame's records by row with the summary counting them all."""
import numpy as np
import pandas as pd

from tervin import Plant, RuntimeDiagnostic


def boiler(tmp_path):
    d = tmp_path / "boiler"
    d.mkdir()
    (d / "EXFORM.DAT").write_text("plant.lst\n")
    (d / "plant.lst").write_text("152,names.dat\n154,boiler.frm\n")
    (d / "names.dat").write_text("1,T\n2,R1\n3,P\n4,H\n")
    (d / "boiler.frm").write_text("*FORM\nS = 0\nR1 = 5 / T\nH = HPT(P, 540)\n")
    return d


def test_records_name_the_statement_and_the_values(tmp_path):
    with Plant(boiler(tmp_path), console=None) as p:
        p.compile("memory")
        p["T"], p["R1"], p["P"] = 0.0, 5.0, 10.0
        p.calculate(1)
        found = p.runtime_diagnostics
        assert [d.code for d in found] == ["division-by-zero"]
        d = found[0]
        assert isinstance(d, RuntimeDiagnostic)
        assert (d.file, d.line, d.column, d.severity) == ("boiler.frm", 3, 10, "runtime-error")
        assert (d.symbol, d.a, d.b, d.scan) == ("R1", 5.0, 0.0, 1)
        assert str(d).startswith("boiler.frm:3:10: runtime-error: division by zero: T is 0.0; R1 keeps 5.0")
        assert p["R1"] == 5.0
        p.clear_runtime()
        assert p.runtime_diagnostics == []
        assert [r.count for r in p.runtime_summary] == [1]


def test_replay_frame_attaches_the_records_by_row(tmp_path):
    index = pd.Index(["00:00", "00:01", "00:02", "00:03"], name="time")
    frame = pd.DataFrame({"T": [1.0, 0.0, 2.0, 0.0], "P": [10.0, 10.0, 1700.0, 10.0]}, index=index)
    with Plant(boiler(tmp_path), console=None) as p:
        p.compile("memory")
        values, _ = p.replay_frame(frame)
        found = values.attrs["runtime_diagnostics"]
        assert [(row, d.code) for row, d in found] == [
            ("00:01", "division-by-zero"), ("00:02", "steam-input-clamped"), ("00:03", "division-by-zero")]
        summary = {r.code: (r.count, r.first_scan, r.last_scan) for r in values.attrs["runtime_summary"]}
        assert summary == {"division-by-zero": (2, 2, 4), "steam-input-clamped": (1, 3, 3)}
        # The plant keeps none of them after the replay.
        assert p.runtime_diagnostics == []
        assert np.isfinite(values["H"]).all()
