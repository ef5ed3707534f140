"""A scheduler planning with the interpreter lock released refuses calls from other threads.

The scenario runs in a child interpreter: without the refusal it would be a data race in
native code, which may crash the process instead of failing an assertion."""

import os
import subprocess
import sys
import threading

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
