"""`varlind.sklearn`: the feature extractor and the relevance selector as
scikit-learn estimators: scikit-learn's own checks, every input shape
against NumPy, imputation with the training columns' values, pandas output,
cloning, pickling, grid search, and `import varlind` without scikit-learn."""

import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("sklearn")

from sklearn.base import clone  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.model_selection import GridSearchCV  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from support import subprocess_env  # noqa: E402

from varlind.sklearn import FeatureExtractor, RelevanceSelector  # noqa: E402

PLAN = [("length", [{}]), ("mean", [{}]), ("maximum", [{}])]
NAMES = ["length", "mean", "maximum"]


def numpy_row(x):
    x = np.asarray(x, dtype=float)
    return [float(len(x)), np.mean(x), np.max(x)]


# Checks that cannot apply to a feature extractor, by name. Both expect
# transform to reject a 2-D array whose rows are shorter than in fit; here a
# row is a series, and series of any length are valid input (as a list of
# series of unequal lengths is), with the same feature columns.
NOT_APPLICABLE = {
    "check_transformer_general": "series of another length than in fit are valid input",
    "check_n_features_in_after_fitting": "series of another length than in fit are valid input",
}


# The checks fit on random data, where no feature is relevant and the
# selector's default is to refuse an empty selection; keeping the feature of
# smallest p-value instead runs every other path of fit and transform.
@parametrize_with_checks([FeatureExtractor(plan="minimal", n_threads=1), RelevanceSelector(fallback_k=1)])
def test_scikit_learn_checks(estimator, check):
    name = getattr(check, "func", check).__name__
    if isinstance(estimator, FeatureExtractor) and name in NOT_APPLICABLE:
        pytest.skip(NOT_APPLICABLE[name])
    check(estimator)


def ragged(rng):
    return [rng.normal(size=n) for n in (5, 12, 1, 30)]


def cube(rng):
    return rng.normal(size=(4, 3, 20))


def long_table(rng):
    """Three ids of two kinds each, rows shuffled, ordered by a time column."""
    lengths = {("b", "x"): 5, ("b", "y"): 9, ("a", "x"): 7, ("a", "y"): 4, ("c", "x"): 12, ("c", "y"): 6}
    rows = [(sid, kind, t, float(v)) for (sid, kind), n in lengths.items()
            for t, v in enumerate(rng.normal(size=n))]
    frame = pd.DataFrame(rows, columns=["sid", "channel", "time", "reading"])
    return frame.sample(frac=1, random_state=1).reset_index(drop=True)


def expected_long(frame):
    """(rows, column names, ids): ids in order of first appearance, kinds
    in order of first appearance, each kind's series ordered by time."""
    ids, kinds = list(pd.unique(frame.sid)), list(pd.unique(frame.channel))
    rows = []
    for sid in ids:
        rows.append([])
        for kind in kinds:
            series = frame[(frame.sid == sid) & (frame.channel == kind)].sort_values("time")["reading"]
            rows[-1].extend(numpy_row(series))
    return rows, [f"{k}__{n}" for k in kinds for n in NAMES], ids


INPUTS = {
    "2-D array": (lambda rng: rng.normal(size=(5, 16)), {}),
    "list of unequal lengths": (ragged, {}),
    "list of lists of equal length": (lambda rng: rng.normal(size=(3, 7)).tolist(), {}),
    "3-D array": (cube, {}),
    "long table with kinds": (long_table, {"id": "sid", "value": "reading", "sort": "time", "kind": "channel"}),
}


@pytest.mark.parametrize("make, options", INPUTS.values(), ids=INPUTS.keys())
def test_inputs_against_numpy(rng, make, options):
    X = make(rng)
    if isinstance(X, pd.DataFrame):
        rows, names, index = expected_long(X)
    elif isinstance(X, np.ndarray) and X.ndim == 3:
        rows = [sum((numpy_row(channel) for channel in series), []) for series in X]
        names = [f"{c}__{n}" for c in range(X.shape[1]) for n in NAMES]
        index = list(range(len(X)))
    else:
        rows, names, index = [numpy_row(x) for x in X], NAMES, list(range(len(X)))
    extractor = FeatureExtractor(plan=PLAN, n_threads=1, **options)
    out = extractor.fit_transform(X)
    assert isinstance(out, np.ndarray)
    np.testing.assert_allclose(out, np.array(rows), rtol=1e-13)
    assert extractor.get_feature_names_out().tolist() == names
    np.testing.assert_array_equal(extractor.transform(X), out)  # fit_transform == fit then transform
    frame = clone(extractor).set_output(transform="pandas").fit_transform(X)
    assert frame.columns.tolist() == names and frame.index.tolist() == index
    np.testing.assert_array_equal(frame.to_numpy(), out)


def test_missing_values_are_kept_with_a_warning_or_dropped(rng):
    X = ragged(rng)
    X[1][[2, 5]] = np.nan
    with pytest.warns(UserWarning, match="1 series holds 2 NaN values"):
        kept = FeatureExtractor(plan=PLAN, n_threads=1, impute=False).fit_transform(X)
    assert np.isnan(kept[1, 1])
    dropped = FeatureExtractor(plan=PLAN, n_threads=1, missing="drop").fit_transform(X)
    np.testing.assert_allclose(dropped, [numpy_row(x[~np.isnan(x)]) for x in X], rtol=1e-13)


def test_series_length_may_change_after_fit(rng):
    extractor = FeatureExtractor(plan=PLAN, n_threads=1).fit(rng.normal(size=(4, 10)))
    shorter = rng.normal(size=(3, 6))
    np.testing.assert_allclose(extractor.transform(shorter), [numpy_row(x) for x in shorter], rtol=1e-13)


def test_imputation_uses_training_values():
    # Training rows (length, mean, maximum; NaN propagates through both):
    # (3, 2, 3), (3, 5, 6), (3, 8, 9), (3, NaN, NaN), (2, inf, inf). So a
    # mean NaN becomes the finite means' median 5 and inf their largest, 8;
    # a maximum NaN becomes 6 and inf 9, whatever the test rows hold.
    train = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0], [np.nan, 0.0, 1.0], [1.0, np.inf]]
    test = [[np.nan, 100.0], [np.inf, 1.0], [-1.0, 3.0]]
    extractor = FeatureExtractor(plan=PLAN, n_threads=1).fit(train)
    assert extractor.transform(test).tolist() == [[2.0, 5.0, 6.0], [2.0, 8.0, 9.0], [2.0, 1.0, 3.0]]
    raw = FeatureExtractor(plan=PLAN, n_threads=1, impute=False).fit(train).transform(test)
    assert np.isnan(raw[0, 1]) and raw[1, 2] == np.inf


def test_unseen_and_missing_kinds(rng):
    train = long_table(rng)
    extractor = FeatureExtractor(plan=PLAN, n_threads=1, id="sid", value="reading", sort="time",
                                 kind="channel").fit(train)
    # Every kind of fit is needed: an absent one would get the training
    # medians in place of its features.
    absent = r"X holds no series of kind\(s\) 'y', which fit saw \(kinds in fit: 'x', 'y'\)"
    with pytest.raises(ValueError, match=absent):
        extractor.transform(train[train.channel == "x"])
    with pytest.raises(ValueError, match="not seen in fit: 'z__length', 'z__mean', 'z__maximum'"):
        extractor.transform(train.assign(channel=train.channel.replace("y", "z")))
    # An id without one kind is no error: its columns of that kind are filled
    # with the training medians, here computed by NumPy.
    without = train[~((train.sid == "a") & (train.channel == "y"))]
    out = extractor.set_output(transform="pandas").transform(without)
    rows, names, ids = expected_long(train)
    medians = np.median(np.array(rows), axis=0)
    y_columns = [j for j, c in enumerate(names) if c.startswith("y__")]
    np.testing.assert_allclose(out.loc["a"].to_numpy()[y_columns], medians[y_columns], rtol=1e-13)


def test_fewer_channels_than_in_fit_are_refused(rng):
    extractor = FeatureExtractor(plan=PLAN, n_threads=1).fit(cube(rng))
    with pytest.raises(ValueError, match=r"kind\(s\) '2', which fit saw \(kinds in fit: '0', '1', '2'\)"):
        extractor.transform(cube(rng)[:, :2])


def test_clone_and_pickle(rng):
    X = rng.normal(size=(6, 25))
    extractor = FeatureExtractor(plan={"mean": [{}], "quantile": [{"q": 0.1}]}, n_threads=1, impute=False)
    twin = clone(extractor)
    assert twin.get_params() == extractor.get_params() and twin is not extractor
    extractor.fit(X)
    restored = pickle.loads(pickle.dumps(extractor))
    np.testing.assert_array_equal(restored.transform(X), extractor.transform(X))
    np.testing.assert_allclose(restored.transform(X)[:, 1], np.quantile(X, 0.1, axis=1), rtol=1e-13)


def labelled_series(rng, n=60, length=40):
    """Series whose level tells the class apart, with the labels."""
    y = rng.integers(0, 2, n)
    return rng.normal(size=(n, length)) + 1.5 * y[:, None], y


def test_grid_search_over_parameters(rng):
    X, y = labelled_series(rng)
    pipeline = make_pipeline(FeatureExtractor(n_threads=1), RelevanceSelector(), LogisticRegression())
    grid = GridSearchCV(pipeline, {
        "featureextractor__plan": ["minimal", {"mean": [{}], "variance": [{}]}],
        "relevanceselector__fdr": [0.01, 0.2],
    }, cv=3, error_score="raise")
    grid.fit(X, y)
    assert len(grid.cv_results_["params"]) == 4
    assert np.all(np.isfinite(grid.cv_results_["mean_test_score"]))
    assert grid.best_score_ > 0.8  # the mean alone separates levels 1.5 standard deviations apart


def test_selector_keeps_the_informative_features(rng):
    X, y = labelled_series(rng)
    plan = [("mean", [{}]), ("median", [{}]), ("length", [{}])]
    steps = make_pipeline(FeatureExtractor(plan=plan, n_threads=1), RelevanceSelector()).set_output(transform="pandas")
    ids = [f"series {i}" for i in range(len(y))]
    long = pd.DataFrame({"id": np.repeat(ids, X.shape[1]), "value": X.ravel()})
    out = steps.fit_transform(long, pd.Series(y, index=ids))
    # The level shift moves mean and median; every series has the same
    # length, a constant column that is never relevant.
    assert out.columns.tolist() == ["mean", "median"]
    assert out.index.tolist() == ids
    selector = steps[-1]
    assert selector.relevance_["test"]["length"] == "constant"
    assert selector.get_feature_names_out().tolist() == ["mean", "median"]


def test_a_reordered_target_is_refused_in_a_pipeline(rng):
    # Extractor, selector and forest, with y a Series of the same ids in
    # another order: the selector would match it by label and the forest by
    # position, so each step would see other targets.
    from sklearn.ensemble import RandomForestClassifier

    X, y = labelled_series(rng)
    ids = [f"s{i:02d}" for i in range(len(y))]
    long = pd.DataFrame({"id": np.repeat(ids, X.shape[1]), "t": np.tile(np.arange(X.shape[1]), len(y)),
                         "value": X.ravel()}).sample(frac=1, random_state=2)
    first_seen = list(pd.unique(long["id"]))
    target = pd.Series(y, index=ids).sample(frac=1, random_state=5)

    def model():
        return make_pipeline(FeatureExtractor(plan="minimal", sort="t", n_threads=1).set_output(transform="pandas"),
                             RelevanceSelector(), RandomForestClassifier(n_estimators=20, random_state=0))

    with pytest.raises(ValueError, match=r"labels of X's rows in another order.*y\.reindex\(X\.index\)"):
        model().fit(long, target)
    # Put in the order of the rows, y fits as an array in that order does.
    ordered = model().fit(long, target.reindex(first_seen))
    positional = model().fit(long, target.reindex(first_seen).to_numpy())
    np.testing.assert_array_equal(ordered[1].support_, positional[1].support_)
    assert ordered.score(long, target.reindex(first_seen)) == positional.score(long, target.reindex(first_seen))


def test_a_target_with_other_labels_is_taken_by_position(rng):
    features = pd.DataFrame({"signal": np.repeat([0.0, 1.0], 20) + rng.normal(size=40) * 0.1,
                             "noise": rng.normal(size=40)}, index=[f"r{i}" for i in range(40)])
    y = pd.Series(np.repeat([0, 1], 20), index=np.arange(100, 140))  # a split's labels
    selector = RelevanceSelector().fit(features, y)
    assert selector.get_feature_names_out().tolist() == ["signal"]


def _by_pvalues(p):
    """The smallest Benjamini-Yekutieli adjusted p-value of `p`, by its
    definition: min over ranks i of m * c(m) * p_(i) / i, c(m) = 1 + 1/2 +
    ... + 1/m, at most 1."""
    p = np.sort(np.asarray(p, dtype=float))
    m = len(p)
    c = sum(1.0 / k for k in range(1, m + 1))
    return min(1.0, float(np.min(m * c * p / np.arange(1, m + 1))))


def test_an_empty_selection_is_the_selectors_own_error(rng):
    from scipy.stats import mannwhitneyu

    features = pd.DataFrame(rng.normal(size=(30, 5)), columns=list("abcde"))
    y = np.repeat([0, 1], 15)
    p = [mannwhitneyu(features[c][y == 1], features[c][y == 0]).pvalue for c in features]
    assert _by_pvalues(p) > 0.05  # nothing relevant in noise
    message = (rf"no feature is relevant at fdr=0\.05 \(the smallest p-value after the Benjamini-Yekutieli "
               rf"correction is {_by_pvalues(p):.3g}\): raise fdr, give more rows, or set fallback_k=K")
    with pytest.raises(ValueError, match=message):
        RelevanceSelector().fit(features, y)
    # fallback_k keeps the features of smallest p-value instead.
    kept = RelevanceSelector(fallback_k=2).fit(features, y).get_feature_names_out().tolist()
    two_smallest = {c for _, c in sorted(zip(p, features.columns))[:2]}
    assert kept == [c for c in features.columns if c in two_smallest]
    constant = pd.DataFrame({"a": np.ones(30), "b": np.zeros(30)})
    with pytest.raises(ValueError, match="every feature is constant"):
        RelevanceSelector(fallback_k=1).fit(constant, y)
    with pytest.raises(ValueError, match="fallback_k must be None or a whole number of at least 1, not 0"):
        RelevanceSelector(fallback_k=0).fit(features, y)


def test_import_without_scikit_learn():
    code = (
        "import sys; sys.modules['sklearn'] = None\n"
        "import varlind\n"
        "assert 'sklearn' not in [m.split('.')[0] for m in sys.modules if sys.modules[m] is not None]\n"
        "try:\n"
        "    import varlind.sklearn\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=subprocess_env())
    assert done.returncode == 0, done.stderr
    assert "pip install 'varlind[sklearn]'" in done.stdout
