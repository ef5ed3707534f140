"""What the installed package gives a user: NumPy only once arrays are asked for, its metadata,
and type stubs that a type checker finds for this top-level extension module and that match
the runtime."""

import functools
import importlib.metadata
import os
import subprocess
import sys

import pytest

import vantrel_scheduler_ext as v
from test_readme import readme_programs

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
import numpy as np

import vantrel_scheduler_ext as v

config = v.SchedulerConfig()
plan = v.Scheduler(config).next_execution_plan()
reveal_type(plan)
reveal_type(plan.forward)
reveal_type(plan.cache)
reveal_type(plan.forward[0].block_tables_arrays())
reveal_type(v.ExecutionEvent().add_event(v.ForwardEvent.Finish()))
reveal_type(config.cache_groups)
v.Scheduler(config).advance(plan)  # error: arg-type
request = v.RequestSpec()
request.tokens = np.arange(3)
request.tokens = np.arange(3.0)  # error: assignment
v.ForwardEvent.ExtendResult().tokens = np.array([5], np.uint16)
v.CapacityModel(config).lcm_blocks_needed_for(np.zeros(1, np.int64))
v.Scheduler(config).prefix_hashes_for_tokens(np.arange(4, dtype=np.int32))
v.Forward.Batch()  # error: abstract
v.KVEvent.BlockStored()  # error: abstract
v.KVEvent.BlockRemoved()  # error: abstract
v.Cache.LoadBackOp()  # error: abstract
v.Cache.WriteBackOp()  # error: abstract
v.Cache.WriteBackDoneEvent()
scheduler = v.Scheduler(config)
one_hash = scheduler.prefix_hashes_for_tokens(range(17))[0]
scheduler.expand_prefix_keys(one_hash)  # error: arg-type
scheduler.register_storage_keys([0], one_hash, [0])  # error: arg-type
request.tokens = b"tokens"  # error: assignment
scheduler.submit_requests(request)  # error: arg-type
scheduler.expand_prefix_keys([one_hash])
scheduler.expand_prefix_keys((one_hash,))
scheduler.register_storage_keys((0,), [one_hash], np.zeros(1, np.int32))
request.tokens = (1, 2)
config.cache_groups = (v.CacheGroupConfig(),)
scheduler.submit_requests((request,))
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
    programs = []
    for i, program in enumerate(readme_programs()):
        programs.append(f"readme_program_{i}.py")
        (tmp_path / programs[-1]).write_text(program)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "typed_use.py", *programs],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    lines = result.stdout.splitlines()
    revealed = [line.split('Revealed type is "', 1)[1] for line in lines if "Revealed" in line]
    assert len(revealed) == len(REVEALED), result.stdout
    for seen, expected in zip(revealed, REVEALED):
        assert seen.startswith(expected), seen
    # Exactly the lines marked with an error fail, each with its code: a plan passed where an
    # ExecutionEvent belongs, a float array for tokens, the classes without a constructor, and
    # a str, bytes or single spec where a list belongs. Lists, tuples, ranges and integer arrays
    # pass where the runtime takes them, and the README's programs check cleanly.
    expected = {f"typed_use.py:{n}": line.rpartition("# error: ")[2]
                for n, line in enumerate(TYPED_USE.splitlines(), 1) if "# error: " in line}
    errors = {line.split(": error:")[0]: line.rpartition("[")[2].rstrip("]")
              for line in lines if ": error:" in line}
    assert errors == expected, result.stdout


# Differences that the binding library's types have by their nature. Each class is made by its
# metaclass, nanobind.nb_type, and is a disjoint base; each enumeration carries __nb_enum__ (in
# the allowlist). stubtest reports the first two at the class's own path, where an allowlist
# entry would hide any other difference of the class as well, so disjoint bases are left out
# by stubtest's own switch and the metaclass is passed by its message, for classes of that
# metaclass only.
ALLOWLIST = os.path.join(os.path.dirname(__file__), "stubtest_allowlist.txt")
METACLASS = " is inconsistent, metaclass differs"


def test_the_stubs_match_the_runtime(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vantrel_scheduler_ext", "--concise",
         "--ignore-disjoint-bases", "--allowlist", ALLOWLIST],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    reported = [line for line in result.stdout.splitlines()
                if line and not line.startswith("Found ")]
    # Every class is reported for its metaclass, so an empty report means stubtest never ran.
    assert reported, result
    nanobind_type = type(v.Scheduler)
    for line in reported:
        assert line.endswith(METACLASS), result.stdout
        path = line.removesuffix(METACLASS).split(".")[1:]
        assert type(functools.reduce(getattr, path, v)) is nanobind_type, line
