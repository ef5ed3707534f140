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
# The workload of the C++ steady-decode benchmark: 2,048-token contexts staggered by up to a
# page, one full-attention group of 16-token pages, host tier off.
PAGE = 16
CONTEXT = 2048
DECODE_STEPS = 512


def decoding_scheduler(requests: int) -> v.Scheduler:
    pages = (CONTEXT + PAGE + DECODE_STEPS) // PAGE + 2
    config = v.SchedulerConfig()
    config.prefix_granularity = PAGE
    config.max_scheduled_tokens = 1 << 16
    config.max_batch_size = requests
    config.num_device_pages = 1 + requests * pages
    config.disable_l2_cache = True
    config.cache_groups = [v.CacheGroupConfig("full", PAGE, 1 << 20)]
    scheduler = v.Scheduler(config)
    specs = []
    for i in range(requests):
        spec = v.RequestSpec()
        spec.request_id = f"2r{i}"
        spec.tokens = [(2 * 7919 + i * 104729 + t) % 150000 for t in range(CONTEXT - i % PAGE)]
        spec.max_new_tokens = DECODE_STEPS + PAGE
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
    prefix_lens = batch.extend_prefix_lens
    input_lengths = batch.input_lengths
    prefill_lengths = batch.prefill_lengths
    for i, request_id in enumerate(batch.request_ids):
        result = v.ForwardEvent.ExtendResult()
        result.request_id = request_id
        # A token for every decode and for a prefill chunk that completes its prompt.
        if i >= len(prefix_lens) or prefix_lens[i] + input_lengths[i] == prefill_lengths[i]:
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
    """Microseconds per request per step of the C++ steady-decode benchmark, by request count
    (the argument in the benchmark's name; one iteration is one step)."""
    out = subprocess.run([binary, "--benchmark_format=json",
                          "--benchmark_filter=^BM_SteadyDecodeCycle/"],
                         capture_output=True, text=True, check=True)
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    figures = {}
    for bench in json.loads(out.stdout)["benchmarks"]:
        match = re.match(r"BM_SteadyDecodeCycle/(\d+)", bench["name"])
        if bench.get("run_type", "iteration") != "iteration" or not match:
            continue
        requests = int(match.group(1))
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
        whole, planning = python_cycle_us(requests, 100, args.repeats)
        if requests in cxx:
            print(f"{requests:8d} {whole:14.3f} {planning:13.3f} {cxx[requests]:11.3f} "
                  f"{whole / cxx[requests]:6.2f}x")
        else:
            print(f"{requests:8d} {whole:14.3f} {planning:13.3f} {'-':>11} {'-':>7}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
