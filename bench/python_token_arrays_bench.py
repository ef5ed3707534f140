"""Token ids given as NumPy arrays against the same ids given as a list, in one run.

Two calls that take a prompt's tokens: assigning RequestSpec.tokens (the conversion alone) and
prefix_hashes_for_tokens (the conversion, then hashing every full page). Within every round each
form is timed in turn over a few calls in a row, so that the allocator's first touch of a new
vector's pages is not charged to whichever form comes first; the best round of each is kept.

    python bench/python_token_arrays_bench.py [--tokens 100000] [--rounds 15]
"""

import argparse
import sys
import time

import numpy as np

import vantrel_scheduler_ext as v

PAGE = 16


def scheduler() -> v.Scheduler:
    config = v.SchedulerConfig()
    config.prefix_granularity = PAGE
    config.max_scheduled_tokens = 256
    config.max_batch_size = 8
    config.num_device_pages = 65
    config.cache_groups = [v.CacheGroupConfig("full", PAGE, 1 + 4096)]
    return v.Scheduler(config)


def forms(count: int) -> dict:
    """Each way of handing over the same token ids; a thunk where the way includes a step."""
    ids = [(7919 * i) % 150000 for i in range(count)]
    every_second = np.zeros(2 * count, dtype=np.int32)
    every_second[::2] = ids
    int32 = np.array(ids, dtype=np.int32)
    return {
        "list": ids,
        "int32 array": int32,
        "int64 array": np.array(ids, dtype=np.int64),
        "uint32 array": np.array(ids, dtype=np.uint32),
        "int32 every second": every_second[::2],
        "int32 reversed": np.array(ids[::-1], dtype=np.int32)[::-1],
        "int32 .tolist()": lambda: int32.tolist(),
        # A non-native byte order is converted element by element, as every array was before
        # plain ones were read as buffers.
        "int32 big-endian": int32.astype(">i4"),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tokens", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=5, help="calls in a row per timing")
    args = parser.parse_args()

    hashing = scheduler()
    request = v.RequestSpec()

    def assign(tokens):
        request.tokens = tokens

    calls = {"RequestSpec.tokens =": assign,
             "prefix_hashes_for_tokens": hashing.prefix_hashes_for_tokens}
    inputs = forms(args.tokens)
    best = {(call, form): float("inf") for call in calls for form in inputs}
    for _ in range(args.rounds):
        for call_name, call in calls.items():
            for form_name, form in inputs.items():
                start = time.perf_counter()
                for _ in range(args.calls):
                    call(form() if callable(form) else form)
                seconds = (time.perf_counter() - start) / args.calls
                key = (call_name, form_name)
                best[key] = min(best[key], seconds)

    print(f"{args.tokens} tokens, ms per call, best of {args.rounds} rounds of {args.calls} calls; "
          "ratio: time / the list's time")
    for call_name in calls:
        print(f"\n{call_name:<26} {'ms':>9} {'ratio':>8}")
        base = best[(call_name, "list")]
        for form_name in inputs:
            seconds = best[(call_name, form_name)]
            print(f"  {form_name:<24} {seconds * 1e3:9.3f} {seconds / base:7.3f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
