"""Uncertainty from Python: the propagated uncertainty of the example plant
against a Monte Carlo of the same plant, the data frames, the contribution
chart and the instrument file's errors."""
import numpy as np
import pytest

import tervin
import tervin.plot

RESULTS = ["HRGROSS", "EFFB", "EFFIO"]


@pytest.fixture
def plant(plant_dir):
    with tervin.Plant(plant_dir, console=None) as p:
        p.compile()
        p.close_listing()
        p.load_instruments()
        yield p


def test_propagation_agrees_with_a_monte_carlo_of_the_plant(plant):
    # 10^5 draws of every instrument (systematic and random parts, normal),
    # each row calculated by the plant's own tasks: the spread of each result
    # must be the combined standard uncertainty within 2 %.
    summary = plant.uncertainty(RESULTS)
    table = plant.instruments()
    points = [int(n) for n in table["point"]]
    nominal = np.array([plant[n] for n in points])
    b = np.where(table["systematic_percent"], np.abs(nominal) * table["systematic"] / 100, table["systematic"])
    s = np.where(table["random_percent"], np.abs(nominal) * table["random"] / 100, table["random"])
    rng = np.random.default_rng(25)
    draws = 100_000
    values = nominal + rng.standard_normal((draws, len(points))) * b + rng.standard_normal((draws, len(points))) * s
    outs = [plant.point(t) for t in RESULTS]
    results, qualities = plant.batch(points, values, out_points=outs)
    assert (qualities == 0).all()
    for k, tag in enumerate(RESULTS):
        spread = results[:, k].std(ddof=1)
        u = summary.loc[tag, "combined"]
        assert abs(spread / u - 1) < 0.02, (tag, spread, u)
        assert abs(results[:, k].mean() / summary.loc[tag, "value"] - 1) < 0.01 * u / abs(summary.loc[tag, "value"]) + 1e-3


def test_the_frames_agree_with_each_other_and_leave_the_plant_as_it_was(plant):
    before = plant.point_store()
    summary = plant.uncertainty(RESULTS)
    by_input = plant.uncertainty(RESULTS, by_input=True)
    sens = plant.sensitivity(RESULTS)
    after = plant.point_store()
    assert np.array_equal(before.values, after.values) and np.array_equal(before.qualities, after.qualities)

    assert list(summary.index) == RESULTS
    assert (summary["expanded"] == 2 * summary["combined"]).all()
    n = len(plant.instruments())
    assert len(by_input) == n * len(RESULTS)
    for tag in RESULTS:
        rows = by_input[by_input["output"] == tag]
        assert rows["contribution"].sum() == pytest.approx(100.0)
        # Sensitivities of both frames are the same numbers.
        assert np.array_equal(rows["sensitivity"].to_numpy(), sens.loc[tag, list(rows["input"])].to_numpy())
        # Each contribution is (theta u_i)^2 over u_R^2.
        u2 = summary.loc[tag, "combined"] ** 2
        share = 100 * rows["sensitivity"] ** 2 * (rows["systematic"] ** 2 + rows["random"] ** 2) / u2
        assert np.allclose(share, rows["contribution"])
    # The heat rate is QSTEAM * 1000 / GENMW: its sensitivity to GENMW is -HR / GENMW.
    assert sens.loc["HRGROSS", "GENMW"] == pytest.approx(-summary.loc["HRGROSS", "value"] / plant["GENMW"], rel=1e-5)

    long = plant.sensitivity(["FWFLOW"], ["FWSEL", "FWFLOWA"], long=True)
    assert list(long.columns) == ["output", "input", "coefficient", "step", "crossing"]
    # FWSEL = 0 selects transmitter A; a step up selects B: flagged.
    assert long.loc[0, "crossing"].startswith("SWI in FWFLOW")
    assert long.loc[1, "crossing"] == "" and long.loc[1, "coefficient"] == pytest.approx(1.0)


def test_the_contribution_chart(plant, tmp_path):
    path = tmp_path / "contributions.png"
    frame = plant.uncertainty(RESULTS, by_input=True)
    fig = tervin.plot.contributions(frame, summary=plant.uncertainty(RESULTS), path=path)
    assert path.stat().st_size > 10_000
    axes = fig.get_axes()
    assert [a.get_title().split(" ")[0] for a in axes] == RESULTS
    # The largest contribution is the top bar of its panel.
    top = frame[frame["output"] == "HRGROSS"].sort_values("contribution").iloc[-1]["input"]
    assert axes[0].get_yticklabels()[0].get_text() == top
    with pytest.raises(KeyError):
        tervin.plot.contributions(frame, ["NOSUCH"])
    with pytest.raises(KeyError):
        tervin.plot.contributions(plant.uncertainty(RESULTS))
    with pytest.raises(ValueError):
        tervin.plot.contributions(frame, path=tmp_path / "chart.jpg")


def test_errors_of_the_instrument_file_are_diagnostics(plant, plant_dir):
    (plant_dir / "bad.csv").write_text("MSPRES,0.25%,0.05%\nMSPRESS,1,1\n")
    with pytest.raises(tervin.CompileError) as err:
        plant.load_instruments("bad.csv")
    (d,) = err.value.errors
    assert (d.file, d.line, d.column, d.code) == ("bad.csv", 2, 1, "uncertainty-tag")
    assert "did you mean 'MSPRES'?" in str(d)
    assert len(plant.instruments()) >= 18  # the table loaded before is kept
    plant.clear_instruments()
    plant.set_instrument("GENMW", 0.2, 0.05, percent=True, note="class 0.2")
    table = plant.instruments()
    assert list(table.index) == ["GENMW"] and table.loc["GENMW", "note"] == "class 0.2"
    u = plant.uncertainty(["HRGROSS"]).loc["HRGROSS"]
    assert u["combined"] / u["value"] == pytest.approx(np.hypot(0.002, 0.0005), rel=1e-4)
