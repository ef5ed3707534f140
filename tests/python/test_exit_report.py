"""What the binding library reports at exit about instances still alive ("nanobind: leaked N
instances"): nothing where only the interpreter keeps them (a thread alive at exit, a fork from
a process with other threads), and a real reference leak still, also across the test suite's
own runs. Each case runs in a child interpreter, since the report comes as it exits."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(__file__)
REPORT = "nanobind: leaked"

SETUP = """\
import ctypes, os, sys, threading, time
import vantrel_scheduler_ext as v
from conftest import make_config, spec
scheduler = v.Scheduler(make_config())
scheduler.submit_requests([spec("a", range(40))])
plan = scheduler.next_execution_plan()
arrays = plan.forward[0].block_tables_arrays()
"""

IDLE_DAEMON = "threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
# The child exits at once and reports on the same standard error.
FORK = "pid = os.fork()\nif pid == 0:\n    {child}\n    sys.exit(0)\nos.waitpid(pid, 0)\n"
THREAD_THEN_FORK = ("thread = threading.Thread(target=time.sleep, args=(0.5,))\n"
                    "thread.start()\n" + FORK.format(child="pass") + "thread.join()\n")
LEAK = "ctypes.pythonapi.Py_IncRef(ctypes.py_object(scheduler))"


@pytest.mark.parametrize("code,reported", [
    ("", False),
    (IDLE_DAEMON, False),
    (THREAD_THEN_FORK, False),
    (FORK.format(child="pass"), False),
    (LEAK, True),
    ("thread = threading.Thread(target=time.sleep, args=(0.1,))\n"
     "thread.start()\nthread.join()\n" + LEAK, True),
    (FORK.format(child=LEAK), True),
], ids=["clean-exit", "idle-daemon-thread", "fork-while-a-thread-runs", "fork-single-threaded",
        "leaked-reference", "leaked-reference-after-a-thread-ended", "leak-in-forked-child"])
def test_the_report_names_only_real_leaks(code, reported):
    result = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                             SETUP + code], cwd=HERE, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert (REPORT in result.stderr) == reported, result.stderr
    if reported:
        assert 'leaked instance' in result.stderr and \
            '"vantrel_scheduler_ext.Scheduler"' in result.stderr, result.stderr


# These run in the test process itself; the others check their own child interpreters.
IN_PROCESS = sorted(set(name for name in os.listdir(HERE)
                        if name.startswith("test_") and name.endswith(".py")) -
                    {"test_exit_report.py", "test_package.py", "test_readme.py",
                     "test_threads.py"})


def test_the_suite_leaks_no_instance():
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             *IN_PROCESS], cwd=HERE, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout[-3000:]
    assert REPORT not in result.stderr, result.stderr
