"""Type information: the stubs of `_varlind_rs` and the typed `varlind`
package, as mypy sees them from user code."""

import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import _varlind_rs
from support import subprocess_env

import varlind

pytest.importorskip("mypy")

SOURCE = Path(__file__).resolve().parents[1] / "python"

GOOD = """
    import numpy as np
    import numpy.typing as npt
    import pandas as pd

    import _varlind_rs
    import varlind
    from varlind.plans import Plan


    def features(frame: pd.DataFrame) -> pd.DataFrame:
        return varlind.extract(frame, id="id", value="value", sort="t",
                               plan={"quantile": [{"q": 0.1}]}, n_threads=2, progress=False)


    x: npt.NDArray[np.float64] = np.array([1.0, 2.0, 3.0])
    offsets = np.array([0, 3], dtype=np.int64)
    plan: Plan = [("mean", [{}]), ("quantile", [{"q": 0.5}])]
    one: list[float] | None = _varlind_rs.compute_feature("mean", x, [{}])
    trend: list[float] = _varlind_rs.compute_linear_trend_timewise(x, x, [{"attr": "slope"}])
    flat, n_series, width = _varlind_rs.extract_batch(x, offsets, plan, n_threads=2)
    cells: list[float] = flat
    timed = _varlind_rs.extract_batch_timed(values=x, offsets=offsets, plan=plan)
    nanos: list[int] = timed[3]
    first: int = nanos[0] + n_series + width
    names: list[str] = _varlind_rs.implemented_calculators()
    version: str = _varlind_rs.__version__
    try:
        table = varlind.extract({"a": x}, plan="minimal")
    except _varlind_rs.InternalFailure as exc:
        reason: str = str(exc)
"""

# Each line is wrong in a way the stubs must catch.
BAD = """
    import numpy as np
    import _varlind_rs
    import varlind

    x = np.array([1.0, 2.0])
    count: int = _varlind_rs.compute_feature("mean", x, [{}])
    _varlind_rs.extract_batch_timed(x, np.array([0, 2]), [("mean", [{}])], 2)
    _varlind_rs.extract_batch(x, np.array([0, 2]), {"mean": [{}]})
    wrong: str = varlind.extract([x])
"""


def installed(module):
    """Whether `module` was imported from an installed location."""
    where = Path(module.__file__).resolve().parent
    places = {Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    return where in places or where.parent in places


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def run_mypy(tmp_path, cache, source):
    example = tmp_path / "example.py"
    example.write_text(textwrap.dedent(source))
    env = subprocess_env()
    # From a source tree, mypy finds the stubs and the package in python/;
    # an installed build carries both itself.
    if not (installed(_varlind_rs) and installed(varlind)):
        env["MYPYPATH"] = str(SOURCE)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache),
         "--no-error-summary", "--hide-error-context", str(example)],
        capture_output=True, text=True, cwd=tmp_path, env=env,
    )


def test_user_code_type_checks_strictly(tmp_path, mypy_cache):
    result = run_mypy(tmp_path, mypy_cache, GOOD)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_catch_wrong_use(tmp_path, mypy_cache):
    result = run_mypy(tmp_path, mypy_cache, BAD)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in errors] == [7, 8, 9, 10], result.stdout


def test_stubs_match_the_module(tmp_path):
    env = subprocess_env()
    if not installed(_varlind_rs):
        env["MYPYPATH"] = str(SOURCE)
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_varlind_rs", "--mypy-config-file", str(tmp_path / "none.ini")],
        capture_output=True, text=True, cwd=tmp_path, env=env,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_are_installed_beside_the_module():
    if not installed(_varlind_rs):
        pytest.skip("a source-tree build; the stubs are installed with the package")
    site = Path(_varlind_rs.__file__).resolve().parent
    assert (site / "_varlind_rs.pyi").is_file()
    assert (site / "_varlind_rs-stubs" / "__init__.pyi").is_file()
    assert (Path(varlind.__file__).parent / "py.typed").is_file()
