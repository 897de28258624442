"""What the bench scripts that measure in worker processes share.

A measurement that may hold a process for minutes, or that must see another
build's `_varlind_rs`, runs in a child process of the same script: the
parent picks the module by the child's PYTHONPATH (`worker_env`) and reads
the child's JSON lines, either all at the end (`run_json`) or as they come,
with a time limit on each unit of work (`stream_json`).
"""

from __future__ import annotations

import json
import os
import selectors
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# Until the package names it, the comprehensive plan is a file beside the checkout.


def worker_env(module_dir: Optional[str]) -> Dict[str, str]:
    """The environment of a child that imports `_varlind_rs` from
    `module_dir` (or as this process would, when None) and `varlind` from
    this checkout."""
    env = dict(os.environ)
    path = [str(ROOT / "python")]
    if module_dir:
        path.insert(0, module_dir)
    env["PYTHONPATH"] = os.pathsep.join(path + [p for p in [env.get("PYTHONPATH")] if p])
    # NumPy's BLAS threads would otherwise wait on the CPUs the batches use.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    return env


def named_plan(name: str, plan_file: Optional[str] = None) -> List[Any]:
    """A named plan of the package, as the module in use can run it; a plan
    file given for "comprehensive" is timed in its place."""
    import _varlind_rs as vr
    from varlind import plans

    if name == "comprehensive" and plan_file:
        return plans.load(plan_file)
    return plans.get_plan(name, vr.implemented_calculators())


def pack(series: Sequence[np.ndarray]) -> Tuple[np.ndarray, np.ndarray]:
    """The flat values and offsets that the batch entry points take."""
    values = np.concatenate(series) if len(series) else np.empty(0)
    offsets = np.concatenate([[0], np.cumsum([len(s) for s in series])]).astype(np.int64)
    return values, offsets


def peak_rss_mb() -> float:
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def fmt_s(v: Optional[float]) -> str:
    if v is None:
        return "—"
    if v >= 1:
        return f"{v:.2f} s"
    if v >= 1e-3:
        return f"{v * 1e3:.1f} ms"
    return f"{v * 1e6:.0f} µs"


def run_json(argv: List[str], module_dir: Optional[str], timeout: float) -> Dict[str, Any]:
    """Runs a child to its end and returns the JSON object on its last line
    of output, or {"error": ...} when it failed or ran out of time."""
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, env=worker_env(module_dir),
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"over {timeout:.0f} s"}
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def stream_json(argv: List[str], module_dir: Optional[str], unit_timeout: float,
                stdin: bytes = b"") -> Tuple[List[Dict[str, Any]], bool, Optional[str]]:
    """Runs a child, with `stdin` as its standard input (a job too long for
    a command line), that prints one JSON object per line and announces each
    unit of work by a line with "ev": "start"; any other line ends the unit.
    A unit still open `unit_timeout` seconds after its start has the child
    killed. Returns the lines read, whether the child was killed for that
    (the last "start" line is then the unit that overran), and an error
    message when the child failed on its own."""
    lines: List[Dict[str, Any]] = []
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                env=worker_env(module_dir))
        assert proc.stdin is not None and proc.stdout is not None
        # The child reads all of its input before it prints anything.
        try:
            proc.stdin.write(stdin)
        except BrokenPipeError:
            pass
        proc.stdin.close()
        fd = proc.stdout.fileno()
        sel = selectors.DefaultSelector()
        sel.register(fd, selectors.EVENT_READ)
        buf, deadline, overran = b"", None, False
        try:
            while True:
                wait = None if deadline is None else max(0.0, deadline - time.monotonic())
                if not sel.select(wait):
                    overran = True
                    proc.kill()
                    break
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    raw, buf = buf.split(b"\n", 1)
                    if not raw.strip():
                        continue
                    msg = json.loads(raw)
                    lines.append(msg)
                    deadline = time.monotonic() + unit_timeout if msg.get("ev") == "start" else None
        finally:
            sel.close()
            proc.stdout.close()
            proc.wait()
        if overran or proc.returncode == 0:
            return lines, overran, None
        err.seek(0)
        text = err.read().decode(errors="replace").strip().splitlines()
        return lines, False, (text or [f"exit status {proc.returncode}"])[-1]
