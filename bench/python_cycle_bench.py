"""One steady-decode cycle driven from Python, against the C++ cycle measured in the same run.

A cycle is what a serving loop does per step: next_execution_plan, plan.forward,
block_tables_arrays(), an ExecutionEvent of one ExtendResult per request, advance.

    python bench/python_cycle_bench.py [--cxx-bench build/bench/bench/scheduler_step_bench]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

import vantrel_scheduler_ext as v

SIZES = (64, 256, 1024)
PROMPT = 32


def decoding_scheduler(requests: int) -> v.Scheduler:
    config = v.SchedulerConfig()
    config.prefix_granularity = 16
    config.max_scheduled_tokens = 4 * 1024
    config.max_batch_size = requests
    config.num_device_pages = 1 + requests * 64
    config.cache_groups = [v.CacheGroupConfig("full", 16, 1 + requests * 64)]
    scheduler = v.Scheduler(config)
    specs = []
    for i in range(requests):
        spec = v.RequestSpec()
        spec.request_id = f"r{i}"
        spec.tokens = [(i * 131 + t) % 30000 for t in range(PROMPT)]
        spec.max_new_tokens = 900
        specs.append(spec)
    scheduler.submit_requests(specs)
    while scheduler.decoding_size() < requests:
        cycle(scheduler)
    return scheduler


def cycle(scheduler: v.Scheduler) -> float:
    """One cycle; returns the seconds next_execution_plan took."""
    start = time.perf_counter()
    plan = scheduler.next_execution_plan()
    planning = time.perf_counter() - start
    (batch,) = plan.forward
    batch.block_tables_arrays()
    execution = v.ExecutionEvent()
    for request_id in batch.request_ids:
        result = v.ForwardEvent.ExtendResult()
        result.request_id = request_id
        result.tokens = [7]
        execution.add_event(result)
    scheduler.advance(execution)
    return planning


def python_cycle_us(requests: int, steps: int, repeats: int) -> tuple[float, float]:
    """Microseconds per request per step, the best of `repeats` rounds: the whole cycle, and
    next_execution_plan within it."""
    best = (float("inf"), float("inf"))
    for _ in range(repeats):
        scheduler = decoding_scheduler(requests)
        for _ in range(5):
            cycle(scheduler)
        planning = 0.0
        start = time.perf_counter()
        for _ in range(steps):
            planning += cycle(scheduler)
        whole = time.perf_counter() - start
        scale = 1e6 / (steps * requests)
        best = min(best, (whole * scale, planning * scale))
    return best


def cxx_cycle_us(binary: str) -> dict[int, float]:
    """Microseconds per request per step of the C++ benchmark, keyed by request count: the last
    number in each benchmark name is taken as the request count, one iteration as one step."""
    out = subprocess.run([binary, "--benchmark_format=json"], capture_output=True, text=True,
                         check=True)
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    figures = {}
    for bench in json.loads(out.stdout)["benchmarks"]:
        numbers = re.findall(r"\d+", bench["name"])
        if bench.get("run_type", "iteration") != "iteration" or not numbers:
            continue
        requests = int(numbers[-1])
        figures[requests] = bench["real_time"] * scale[bench["time_unit"]] / requests
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cxx-bench", default=os.path.join(
        os.path.dirname(__file__), "..", "build", "bench", "bench", "scheduler_step_bench"))
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    cxx = cxx_cycle_us(args.cxx_bench) if os.path.exists(args.cxx_bench) else {}
    if not cxx:
        print(f"(no C++ cycle benchmark at {args.cxx_bench}: Python figures only)")
    print(f"{'requests':>8} {'python cycle':>14} {'python plan':>13} {'C++ cycle':>11} "
          f"{'ratio':>7}   (microseconds per request per step)")
    for requests in SIZES:
        whole, planning = python_cycle_us(requests, max(50, 20_000 // requests), args.repeats)
        if requests in cxx:
            print(f"{requests:8d} {whole:14.3f} {planning:13.3f} {cxx[requests]:11.3f} "
                  f"{whole / cxx[requests]:6.2f}x")
        else:
            print(f"{requests:8d} {whole:14.3f} {planning:13.3f} {'-':>11} {'-':>7}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
