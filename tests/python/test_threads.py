"""Planning with the interpreter lock released: a scheduler refuses calls from other threads
meanwhile, and the interpreter exits cleanly, also in a forked child, while threads plan.

The scenarios run in child interpreters: what they guard against crashes or hangs the process
instead of failing an assertion."""

import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import vantrel_scheduler_ext as v
from conftest import make_config, spec

BUSY = "Scheduler is busy in another thread"


def large_step_scheduler(requests: int = 2000, prompt: int = 512) -> v.Scheduler:
    scheduler = v.Scheduler(make_config(batch=requests, max_tokens=1 << 22,
                                        device_pages=1 + requests * (prompt // 16 + 1)))
    scheduler.submit_requests([spec(f"r{i}", range(i * 1000, i * 1000 + prompt), 4)
                               for i in range(requests)])
    return scheduler


def busy_scenario() -> None:
    other = v.Scheduler(make_config())
    for _ in range(5):
        busy = large_step_scheduler()
        plans = []
        planner = threading.Thread(target=lambda: plans.append(busy.next_execution_plan()))
        refused_ids = []
        other_calls = 0
        planner.start()
        while planner.is_alive():
            late = f"late{len(refused_ids)}"
            try:
                busy.submit_requests([spec(late, [1, 2, 3])])
            except RuntimeError as error:
                assert str(error) == BUSY, error
                refused_ids.append(late)
                # Another scheduler is not held up by this one's planning.
                assert other.waiting_size() == 0
                other_calls += 1
                for call in (busy.waiting_size, busy.drain_kv_events, busy.next_execution_plan,
                             lambda: busy.advance(v.ExecutionEvent()),
                             lambda: busy.cache_group_available_pages("full")):
                    try:
                        call()
                    except RuntimeError as error:
                        assert str(error) == BUSY, error
            else:
                break
        planner.join()
        (plan,) = plans
        (batch,) = plan.forward
        assert len(batch.request_ids) == 2000
        # Refused calls changed nothing; the scheduler works normally afterwards.
        assert all(busy.request_token_size(r) == -1 for r in refused_ids)
        assert busy.waiting_size() in (0, 1)
        if refused_ids:
            assert other_calls == len(refused_ids)
            print("refused", len(refused_ids))
            return
    raise AssertionError("the planning thread was never observed busy")


def test_calls_during_planning_raise_busy_and_change_nothing():
    here = os.path.dirname(__file__)
    result = subprocess.run(
        [sys.executable, "-c", "import test_threads; test_threads.busy_scenario()"],
        cwd=here, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "refused" in result.stdout


class SlowToDelete:
    """Held in a module global, so that it is deleted while the interpreter finalizes."""

    def __del__(self):
        time.sleep(0.5)


def exit_while_a_daemon_thread_plans() -> None:
    """Returns while a daemon thread plans step after step; exit then runs slowly."""
    scheduler = large_step_scheduler(requests=200)

    def plan_forever():
        while True:
            scheduler.next_execution_plan()

    global _held
    _held = (scheduler, SlowToDelete())
    threading.Thread(target=plan_forever, daemon=True).start()
    time.sleep(0.2)


def fork_while_a_thread_plans() -> None:
    """Forks while another thread plans; the child, which has no such thread, exits."""
    for _ in range(5):
        scheduler = large_step_scheduler()
        planner = threading.Thread(target=scheduler.next_execution_plan)
        planner.start()
        while planner.is_alive():
            try:
                scheduler.waiting_size()
            except RuntimeError:
                pid = os.fork()
                if pid == 0:
                    sys.exit(0)
                planner.join()
                assert os.waitpid(pid, 0)[1] == 0
                return
        planner.join()
    raise AssertionError("the planning thread was never observed busy")


@pytest.mark.parametrize("scenario", ["exit_while_a_daemon_thread_plans",
                                      "fork_while_a_thread_plans"])
def test_the_interpreter_exits_while_planning_threads_run(scenario):
    here = os.path.dirname(__file__)
    children = [subprocess.Popen(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c",
         f"import test_threads; test_threads.{scenario}()"],
        cwd=here, stderr=subprocess.PIPE, text=True, start_new_session=True) for _ in range(3)]
    try:
        for child in children:
            _, stderr = child.communicate(timeout=60)
            assert child.returncode == 0 and "terminate called" not in stderr, stderr
            # What a planning thread still holds at exit is no leak of the module's.
            assert "nanobind: leaked" not in stderr, stderr
    finally:
        # The fork scenario's own child is in the same session.
        for child in children:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGKILL)
