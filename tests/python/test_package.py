"""What the installed package gives a user: NumPy only once arrays are asked for, its metadata,
and type stubs that a type checker finds for this top-level extension module."""

import importlib.metadata
import subprocess
import sys

import pytest

from test_readme import readme_program

ARRAYS = """if True:
    import sys
    {before}
    import vantrel_scheduler_ext as v
    from conftest import make_config, spec
    assert sys.modules.get("numpy") is None  # import creates only the Python names
    scheduler = v.Scheduler(make_config())
    scheduler.submit_requests([spec("a", range(20))])
    (batch,) = scheduler.next_execution_plan().forward
    try:
        print(type(batch.block_tables_arrays()["full"]).__module__)
    except TypeError as error:
        print(error)
"""


@pytest.mark.parametrize("before,printed", [
    ("", "numpy"),
    ("sys.modules['numpy'] = None  # as if NumPy were not installed",
     "could not export nanobind::ndarray: ModuleNotFoundError: import of numpy halted; "
     "None in sys.modules"),
], ids=["with-numpy", "without-numpy"])
def test_numpy_is_imported_only_for_arrays(before, printed):
    here = __file__.rpartition("/")[0]
    result = subprocess.run([sys.executable, "-c", ARRAYS.format(before=before)], cwd=here,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == printed + "\n"


def test_installed_files_and_metadata():
    distribution = importlib.metadata.distribution("vantrel_scheduler_ext")
    files = {str(path) for path in distribution.files}
    stubs = {f"vantrel_scheduler_ext-stubs/{name}" for name in
             ("__init__.pyi", "KVEvent.pyi", "ForwardEvent.pyi", "PD.pyi", "Cache.pyi",
              "Forward.pyi", "py.typed")}
    assert stubs <= files
    assert distribution.metadata["License-Expression"] == "Apache-2.0"
    assert any(path.endswith("licenses/LICENSE") for path in files)
    assert "numpy>=1.26" in distribution.requires
    assert distribution.metadata["Description-Content-Type"] == "text/markdown"


TYPED_USE = """\
import vantrel_scheduler_ext as v

config = v.SchedulerConfig()
plan = v.Scheduler(config).next_execution_plan()
reveal_type(plan)
reveal_type(plan.forward)
reveal_type(plan.cache)
reveal_type(plan.forward[0].block_tables_arrays())
reveal_type(v.ExecutionEvent().add_event(v.ForwardEvent.Finish()))
reveal_type(config.cache_groups)
v.Scheduler(config).advance(plan)
"""

REVEALED = [
    "vantrel_scheduler_ext.ExecutionPlan",
    "list[vantrel_scheduler_ext.Forward.Batch]",
    "list[vantrel_scheduler_ext.Cache.LoadBackOp | vantrel_scheduler_ext.Cache.WriteBackOp]",
    "dict[str, numpy.ndarray[",
    "vantrel_scheduler_ext.ExecutionEvent",
    "list[vantrel_scheduler_ext.CacheGroupConfig]",
]


def test_a_type_checker_sees_the_stubs(tmp_path):
    (tmp_path / "typed_use.py").write_text(TYPED_USE)
    (tmp_path / "serving_loop.py").write_text(readme_program())
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "typed_use.py", "serving_loop.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    lines = result.stdout.splitlines()
    revealed = [line.split('Revealed type is "', 1)[1] for line in lines if "Revealed" in line]
    assert len(revealed) == len(REVEALED), result.stdout
    for seen, expected in zip(revealed, REVEALED):
        assert seen.startswith(expected), seen
    # The one error is the plan passed where an ExecutionEvent belongs; the README's loop and
    # everything else check cleanly.
    (error,) = [line for line in lines if ": error:" in line]
    assert error.startswith('typed_use.py:11: error: Argument 1 to "advance"') and \
        "[arg-type]" in error, result.stdout
