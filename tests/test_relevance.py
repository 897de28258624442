"""`varlind.relevance` and `varlind.select`: every p-value against SciPy's
test called on that one column, the Benjamini-Yekutieli rejections against
statsmodels, the choice of task, the alignment of y, and the false
discovery rate over many random data sets."""

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from statsmodels.stats.multitest import multipletests

import support  # noqa: F401  (makes `varlind` importable from a source tree)

import varlind


def feature_frame(rng, y_effect, n):
    """Columns of every shape the tests tell apart; `y_effect` (n,) shifts
    the informative ones."""
    shift = np.asarray(y_effect, dtype=float)
    spikes = rng.normal(size=n) + shift
    spikes[rng.choice(n, 6, replace=False)] = np.inf
    spikes[rng.choice(n, 3, replace=False)] = -np.inf
    return pd.DataFrame({
        "shifted": rng.normal(size=n) + shift,
        "noise": rng.normal(size=n),
        "small integers (ties)": rng.integers(0, 4, n) + (shift > 0),
        "infinities": spikes,
        "zero-one": (rng.random(n) < 0.3 + 0.4 * (shift > 0)).astype(float),
        "two other values": np.where(rng.random(n) < 0.5, -2.5, 7.0),
        "constant": np.full(n, 3.25),
    }, index=pd.Index([f"s{i}" for i in range(n)], name="id"))


def two_valued(x):
    return len(np.unique(x)) == 2


def class_pvalue(x, member):
    """SciPy's test of one feature for one class against the rest."""
    if len(np.unique(x)) < 2:
        return np.nan
    if two_valued(x):
        high = x == x.max()
        table = [[np.sum(member & high), np.sum(member & ~high)],
                 [np.sum(~member & high), np.sum(~member & ~high)]]
        return stats.fisher_exact(table).pvalue
    return stats.mannwhitneyu(x[member], x[~member]).pvalue


def regression_pvalue(x, y):
    if len(np.unique(x)) < 2:
        return np.nan
    if two_valued(x):
        high = x == x.max()
        return stats.mannwhitneyu(y[high], y[~high]).pvalue
    return stats.kendalltau(x, y).pvalue


def by_rejections(pvalues, fdr):
    """statsmodels' Benjamini-Yekutieli rejections over the tested features."""
    out = np.zeros(len(pvalues), dtype=bool)
    tested = ~np.isnan(pvalues)
    out[tested] = multipletests(pvalues[tested], alpha=fdr, method="fdr_by")[0]
    return out


# Binary targets: the label kinds and class sizes the tests tell apart.
# Five members of one class take the exact distribution of U.
BINARY_TARGETS = {
    "integer labels": lambda rng, n: rng.integers(0, 2, n),
    "text labels": lambda rng, n: np.where(rng.random(n) < 0.4, "yes", "no").astype(object),
    "booleans": lambda rng, n: rng.random(n) < 0.5,
    "five members in one class": lambda rng, n: np.isin(np.arange(n), rng.choice(n, 5, replace=False)),
}


@pytest.mark.parametrize("make_y", BINARY_TARGETS.values(), ids=BINARY_TARGETS.keys())
def test_binary_target_matches_scipy(rng, make_y):
    n = 90
    y = make_y(rng, n)
    second = np.unique(y)[1]
    features = feature_frame(rng, (y == second) * 1.5, n)
    result = varlind.relevance(features, y, fdr=0.1)
    assert result.attrs["task"] == "binary"
    expected = np.array([class_pvalue(features[c].to_numpy(), y == second) for c in features])
    np.testing.assert_allclose(result["p_value"].to_numpy(), expected, rtol=1e-12, atol=0)
    assert result["relevant"].tolist() == by_rejections(expected, 0.1).tolist()
    assert result["relevant"]["shifted"]
    assert result.loc["constant"].tolist()[0] == "constant" and not result["relevant"]["constant"]
    assert result["test"].tolist() == ["mann-whitney"] * 4 + ["fisher"] * 2 + ["constant"]


@pytest.mark.parametrize("split_size", [40, 6], ids=["even split", "six rows on one side"])
def test_regression_target_matches_scipy(rng, split_size):
    n = 80
    y = rng.normal(size=n)
    y[:10] = y[10:20]  # ties in the target
    features = feature_frame(rng, y, n)
    features["six ones"] = np.isin(np.arange(n), rng.choice(n, split_size, replace=False)).astype(float)
    result = varlind.relevance(features, y, fdr=0.05)
    assert result.attrs["task"] == "regression"
    expected = np.array([regression_pvalue(features[c].to_numpy(), y) for c in features])
    np.testing.assert_allclose(result["p_value"].to_numpy(), expected, rtol=1e-12, atol=0)
    assert result["relevant"].tolist() == by_rejections(expected, 0.05).tolist()
    assert result["test"]["shifted"] == "kendall" and result["test"]["zero-one"] == "mann-whitney"


def test_classes_one_against_the_rest(rng):
    n = 150
    y = rng.choice(["ash", "birch", "cedar"], n)
    features = feature_frame(rng, (y == "birch") * 2.0, n)
    features["cedar marker"] = rng.normal(size=n) + (y == "cedar") * 2.0 - (y == "ash") * 2.0
    result = varlind.relevance(features, y)
    assert result.attrs["task"] == "classification"
    count = np.zeros(features.shape[1], dtype=int)
    for c in ("ash", "birch", "cedar"):
        expected = np.array([class_pvalue(features[f].to_numpy(), y == c) for f in features])
        np.testing.assert_allclose(result[f"p_value[{c}]"].to_numpy(), expected, rtol=1e-12, atol=0)
        count += by_rejections(expected, 0.05)
    assert result["relevant_classes"].tolist() == count.tolist()
    assert result["relevant"].tolist() == (count >= 1).tolist()
    assert result["relevant_classes"]["cedar marker"] >= 2  # cedar and ash both differ from the rest
    strict = varlind.relevance(features, y, min_classes=2)
    assert strict["relevant"].tolist() == (count >= 2).tolist()
    with pytest.raises(ValueError, match="more than the 3 classes"):
        varlind.relevance(features, y, min_classes=4)


AUTO_TASKS = {
    "two floats": (np.array([0.5, 1.5] * 15), "binary"),
    "two integers": (np.array([3, 7] * 15), "binary"),
    "text labels": (np.array(["a", "b", "c"] * 10, dtype=object), "classification"),
    "booleans": (np.array([True, False] * 15), "binary"),
    "categorical": (pd.Series(pd.Categorical(["x", "y", "z"] * 10)), "classification"),
    "few integers": (np.arange(30) % 5, "classification"),
    "whole floats": (np.arange(30) % 5 * 1.0, "classification"),
    "many integers": (np.arange(30), "regression"),
    "fractions": (np.linspace(0, 1, 30), "regression"),
    "three fractional values": (np.array([0.1, 0.2, 0.3] * 10), "regression"),
}


@pytest.mark.parametrize("y, task", AUTO_TASKS.values(), ids=AUTO_TASKS.keys())
def test_auto_task(rng, y, task):
    features = pd.DataFrame({"x": rng.normal(size=30)})
    assert varlind.relevance(features, y).attrs["task"] == task


def test_explicit_task(rng):
    features = pd.DataFrame({"x": rng.normal(size=30)})
    y = np.arange(30) % 3
    assert varlind.relevance(features, y, task="regression").attrs["task"] == "regression"
    assert varlind.relevance(features, y % 2, task="classification").attrs["task"] == "binary"
    with pytest.raises(ValueError, match="two classes"):
        varlind.relevance(features, y, task="binary")
    with pytest.raises(TypeError, match="must hold numbers"):
        varlind.relevance(features, np.array(["a", "b", "c"] * 10), task="regression")


def test_series_target_is_aligned_by_label(rng):
    n = 60
    y = pd.Series(rng.integers(0, 2, n), index=[f"s{i}" for i in range(n)])
    features = feature_frame(rng, y.to_numpy() * 1.0, n)
    shuffled = y.sample(frac=1, random_state=3)
    aligned = varlind.relevance(features, y)
    pd.testing.assert_frame_equal(varlind.relevance(features, shuffled), aligned)
    # By position for an array of features, whatever the Series' labels.
    pd.testing.assert_frame_equal(
        varlind.relevance(features.to_numpy(), y).reset_index(drop=True),
        aligned.reset_index(drop=True))


BAD_TARGETS = {
    "label missing from y": (lambda y: y.drop(y.index[4]), ValueError, "no value for 1 row"),
    "label of y that is no row": (lambda y: pd.concat([y, pd.Series([1], index=["t0"])]), ValueError,
                                  r"y has 1 label\(s\) that are no row of features: 't0'"),
    "labels of another table": (lambda y: y.set_axis(range(len(y))), ValueError, "no value for 60 row"),
    "duplicate labels in y": (lambda y: pd.concat([y, y.iloc[:1]]), ValueError, "duplicate"),
    "wrong length": (lambda y: y.to_numpy()[:-1], ValueError, "59 values but features have 60 rows"),
    "missing value": (lambda y: y.where(y.index != "s7"), ValueError, "missing value in row 7"),
    "one class": (lambda y: y * 0, ValueError, "one class only"),
    "two columns": (lambda y: pd.DataFrame({"a": y, "b": y}), ValueError, "one column"),
}


@pytest.mark.parametrize("change, error, message", BAD_TARGETS.values(), ids=BAD_TARGETS.keys())
def test_bad_target(rng, change, error, message):
    n = 60
    y = pd.Series(rng.integers(0, 2, n), index=[f"s{i}" for i in range(n)])
    features = feature_frame(rng, y.to_numpy() * 1.0, n)
    with pytest.raises(error, match=message):
        varlind.relevance(features, change(y))


@pytest.mark.parametrize("options, message", [
    ({"fdr": 0.0}, "fdr must be"), ({"fdr": 1.5}, "fdr must be"), ({"min_classes": 0}, "min_classes"),
    ({"task": "ranking"}, "task must be one of"),
], ids=["fdr zero", "fdr above one", "no classes", "unknown task"])
def test_bad_options(rng, options, message):
    features = pd.DataFrame({"x": rng.normal(size=20)})
    with pytest.raises(ValueError, match=message):
        varlind.relevance(features, np.arange(20) % 2, **options)


def test_nan_in_features_names_the_columns(rng):
    features = pd.DataFrame({"fine": rng.normal(size=20), "gappy": rng.normal(size=20)})
    features.loc[3, "gappy"] = np.nan
    with pytest.raises(ValueError, match=r"NaN in 1 column\(s\) \('gappy'\).*varlind.impute"):
        varlind.relevance(features, np.arange(20) % 2)
    assert varlind.relevance(varlind.impute(features), np.arange(20) % 2).shape[0] == 2


def test_select_keeps_relevant_columns_in_order(rng):
    n = 80
    y = rng.integers(0, 2, n)
    features = feature_frame(rng, y * 2.0, n)
    keep = varlind.relevance(features, y)["relevant"]
    chosen = varlind.select(features, y)
    assert chosen.columns.tolist() == keep.index[keep].tolist()
    assert "shifted" in chosen.columns
    pd.testing.assert_frame_equal(chosen, features[chosen.columns])
    np.testing.assert_array_equal(varlind.select(features.to_numpy(), y), chosen.to_numpy())


FDR_CASES = {
    # 200 data sets of 80 rows, one feature shifted by 1.6 standard
    # deviations between the classes among 99 noise features.
    "binary target": (200, 80, 99, lambda rng, n: rng.integers(0, 2, n), lambda y, rng: 1.6 * y),
    # 100 data sets of 60 rows, one feature correlated with the target
    # among 49 noise features.
    "regression target": (100, 60, 49, lambda rng, n: rng.normal(size=n), lambda y, rng: y),
}


@pytest.mark.parametrize("seeds, n, noise, make_y, signal", FDR_CASES.values(), ids=FDR_CASES.keys())
def test_false_discoveries_stay_rare(seeds, n, noise, make_y, signal):
    fdr = 0.05
    found = any_false = 0
    for seed in range(seeds):
        rng = np.random.default_rng(seed)
        y = make_y(rng, n)
        matrix = rng.normal(size=(n, noise + 1))
        matrix[:, 0] += signal(y, rng)
        relevant = varlind.relevance(matrix, y, fdr=fdr)["relevant"].to_numpy()
        found += relevant[0]
        any_false += relevant[1:].any()
    # The false discovery rate is the mean of V / R over data sets. With at
    # most one true feature, any false discovery makes V / R at least 1/2,
    # so a rate held at fdr bounds the share of data sets with one by 2 * fdr.
    assert found >= 0.95 * seeds
    assert any_false <= 2 * fdr * seeds
